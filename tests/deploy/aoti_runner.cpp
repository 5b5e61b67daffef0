// Runs an AOTInductor package in a process without Python: loads the operator
// library lumora_ops._C (the one file a C++ user of the package needs), then
// the package, feeds it the tensors that Python saved and saves its outputs.
//
//   aoti_runner OP_LIBRARY|- MODEL.pt2 INPUTS.pt OUTPUTS.pt
//
// OP_LIBRARY "-" loads no operator library (the package then cannot find the
// operators' schemas). INPUTS.pt is a list of tensors written by torch.save,
// OUTPUTS.pt the tuple of outputs, readable by torch.load.
#include <dlfcn.h>

#include <torch/csrc/inductor/aoti_package/model_package_loader.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: aoti_runner OP_LIBRARY|- MODEL.pt2 INPUTS.pt OUTPUTS.pt\n";
        return 2;
    }
    const std::string library = argv[1];
    // RTLD_NOW: every symbol the library needs must resolve here, in a process
    // that has no Python interpreter.
    if (library != "-" && dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::cerr << "aoti_runner: cannot load " << library << ": " << dlerror() << "\n";
        return 1;
    }
    try {
        std::vector<at::Tensor> inputs;
        for (const auto& v : torch::pickle_load(read_file(argv[3])).toList())
            inputs.push_back(v.get().toTensor());
        torch::inductor::AOTIModelPackageLoader loader(argv[2]);
        const std::vector<at::Tensor> outputs = loader.run(inputs);
        // A tuple of tensors, which torch.load(weights_only=True) accepts.
        std::vector<c10::IValue> saved(outputs.begin(), outputs.end());
        const std::vector<char> bytes =
            torch::pickle_save(c10::ivalue::Tuple::create(std::move(saved)));
        std::ofstream(argv[4], std::ios::binary).write(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        std::cerr << "aoti_runner: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
