// Sizes of an SGA or LGA call, read once from the tensors and narrowed to 32
// bits, for the host routines and the CUDA launchers alike. The argument checks
// (common/checks.h) make sure that every count derived here fits in an int.
#pragma once

#include <ATen/ATen.h>

namespace lumora {

// SGA: `num`, `channel`, `depth`, `height`, `width` of `input`, and `wsize`,
// the weight planes per pixel of the guidance tensors.
struct SgaDims {
    int num, channel, depth, height, width, wsize;

    // Elements of one depth slice of a plane, and the distance between weight planes.
    int step() const { return height * width; }
    int planes() const { return num * channel; }
    int pixels() const { return num * channel * height * width; }
    // Scan lines of a direction: columns for down (0) and up (1), rows for right
    // (2) and left (3).
    int lines(int direction) const { return num * channel * (direction < 2 ? width : height); }
};

// Dimensions 0 to 4 of `input`, then dimension 2 of `guidance_down`; a tensor
// with too few dimensions raises the tensor library's index error here.
inline SgaDims read_sga_dims(const at::Tensor& input, const at::Tensor& guidance_down) {
    SgaDims s;
    s.num = int(input.size(0));
    s.channel = int(input.size(1));
    s.depth = int(input.size(2));
    s.height = int(input.size(3));
    s.width = int(input.size(4));
    s.wsize = int(guidance_down.size(2));
    return s;
}

// An SGA forward call's sizes and data, read as both modules' forwards read
// them: the sizes, then output, temp_out, mask, input and the guidance down,
// up, right, left (a tensor of another dtype fails at its turn).
struct SgaForwardArgs {
    SgaDims dims;
    float* output;
    float* temp;
    float* mask;
    const float* input;
    const float* guidance[4];
};

inline SgaForwardArgs read_sga_forward(const at::Tensor& input, const at::Tensor (&guidance)[4],
                                       const at::Tensor& temp_out, const at::Tensor& output,
                                       const at::Tensor& mask) {
    SgaForwardArgs a;
    a.dims = read_sga_dims(input, guidance[0]);
    a.output = output.data_ptr<float>();
    a.temp = temp_out.data_ptr<float>();
    a.mask = mask.data_ptr<float>();
    a.input = input.data_ptr<float>();
    for (int k = 0; k < 4; ++k) a.guidance[k] = guidance[k].data_ptr<float>();
    return a;
}

// LGA: the extent of the slice dimension (`channel`), `height` and `width`.
struct LgaDims {
    int channel, height, width;
};

// `form_dims` is 4 for the 2-D form (slice dimension 1) and 5 for the 3-D form
// (slice dimension 2).
inline LgaDims read_lga_dims(const at::Tensor& input, int form_dims) {
    const int off = form_dims - 4;
    return {int(input.size(1 + off)), int(input.size(2 + off)), int(input.size(3 + off))};
}

}  // namespace lumora
