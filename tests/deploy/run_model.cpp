// Runs a model in a process without Python: loads the operator library
// lumora_ops._C (the one file a C++ user of the package needs), then the
// model, an AOTInductor package (.pt2) or a TorchScript archive (.pt), feeds it
// the tensors that Python saved and saves its outputs.
//
//   run_model OP_LIBRARY|- MODEL INPUTS.pt OUTPUTS.pt
//
// OP_LIBRARY "-" loads no operator library (the model then cannot find the
// operators). INPUTS.pt is a list of tensors written by torch.save,
// OUTPUTS.pt the tuple of outputs, readable by torch.load.
#include <dlfcn.h>

#include <torch/csrc/inductor/aoti_package/model_package_loader.h>
#include <torch/script.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<at::Tensor> run(const std::string& model, const std::vector<at::Tensor>& inputs) {
    if (ends_with(model, ".pt2")) {
        torch::inductor::AOTIModelPackageLoader loader(model);
        return loader.run(inputs);
    }
    torch::jit::script::Module module = torch::jit::load(model);
    const c10::IValue result = module.forward(std::vector<c10::IValue>(inputs.begin(), inputs.end()));
    std::vector<at::Tensor> outputs;
    if (result.isTuple()) {
        for (const auto& v : result.toTupleRef().elements()) outputs.push_back(v.toTensor());
    } else {
        outputs.push_back(result.toTensor());
    }
    return outputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: run_model OP_LIBRARY|- MODEL.pt2|MODEL.pt INPUTS.pt OUTPUTS.pt\n";
        return 2;
    }
    const std::string library = argv[1];
    // RTLD_NOW: every symbol the library needs must resolve here, in a process
    // that has no Python interpreter.
    if (library != "-" && dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::cerr << "run_model: cannot load " << library << ": " << dlerror() << "\n";
        return 1;
    }
    try {
        std::vector<at::Tensor> inputs;
        for (const auto& v : torch::pickle_load(read_file(argv[3])).toList())
            inputs.push_back(v.get().toTensor());
        const std::vector<at::Tensor> outputs = run(argv[2], inputs);
        // A tuple of tensors, which torch.load(weights_only=True) accepts.
        std::vector<c10::IValue> saved(outputs.begin(), outputs.end());
        const std::vector<char> bytes =
            torch::pickle_save(c10::ivalue::Tuple::create(std::move(saved)));
        std::ofstream(argv[4], std::ios::binary).write(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        std::cerr << "run_model: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
