// The stereo tool's hand-set guidance (see stereo_guidance.h).
#include "ops/stereo_guidance.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/checks.h"

namespace lumora_ops {
namespace {

void check_image(const char* fn, const at::Tensor& image, int64_t smooth) {
    lumora::check_dim(fn, "image", image, 3);
    TORCH_CHECK(image.device().is_cpu() && image.scalar_type() == at::kFloat, fn,
                ": image must be a CPU float32 tensor, got ", image.scalar_type(), " on ",
                image.device().str());
    TORCH_CHECK(image.size(0) >= 1 && image.size(1) >= 1 && image.size(2) >= 1, fn,
                ": image must not be empty, got ", image.sizes());
    TORCH_CHECK(smooth >= 1 && smooth % 2 == 1, fn, ": smooth must be odd, got ", smooth);
}

// The mean over each size x size window's pixels on the image (size // 2 on
// each side), per channel: a horizontal then a vertical running window.
at::Tensor box_smooth(const at::Tensor& image, int64_t size) {
    const at::Tensor src = image.contiguous();
    if (size <= 1) return src;
    const int64_t c = src.size(0), h = src.size(1), w = src.size(2), r = size / 2;
    at::Tensor rows = at::empty_like(src), out = at::empty_like(src);
    const float* in = src.data_ptr<float>();
    float* mid = rows.data_ptr<float>();
    float* o = out.data_ptr<float>();
    at::parallel_for(0, c * h, 16, [&](int64_t b, int64_t e) {
        for (int64_t row = b; row < e; ++row) {
            const float* s = in + row * w;
            float* d = mid + row * w;
            for (int64_t x = 0; x < w; ++x) {
                float sum = 0.0f;
                for (int64_t k = std::max<int64_t>(0, x - r); k <= std::min(w - 1, x + r); ++k)
                    sum += s[k];
                d[x] = sum;
            }
        }
    });
    at::parallel_for(0, c * h, 16, [&](int64_t b, int64_t e) {
        for (int64_t row = b; row < e; ++row) {
            const int64_t ch = row / h, y = row % h;
            const int64_t y0 = std::max<int64_t>(0, y - r), y1 = std::min(h - 1, y + r);
            float* d = o + row * w;
            std::fill(d, d + w, 0.0f);
            for (int64_t yy = y0; yy <= y1; ++yy) {
                const float* s = mid + (ch * h + yy) * w;
                for (int64_t x = 0; x < w; ++x) d[x] += s[x];
            }
            const float rows_in = static_cast<float>(y1 - y0 + 1);
            for (int64_t x = 0; x < w; ++x) {
                const float cols = static_cast<float>(std::min(w - 1, x + r) -
                                                      std::max<int64_t>(0, x - r) + 1);
                d[x] /= rows_in * cols;
            }
        }
    });
    return out;
}

}  // namespace

std::vector<at::Tensor> hand_sga_weights(const at::Tensor& image, int64_t smooth, double sigma,
                                         double same, double neighbour, double best) {
    constexpr const char* fn = "hand_sga_weights";
    check_image(fn, image, smooth);
    TORCH_CHECK(sigma > 0, fn, ": sigma must be positive, got ", sigma);
    const at::Tensor g = box_smooth(image, smooth);
    const int64_t c = g.size(0), h = g.size(1), w = g.size(2);
    const float* gp = g.data_ptr<float>();
    // Predecessor offsets (dy, dx) of down, up, right, left.
    const int64_t pred[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const float inv_c = 1.0f / static_cast<float>(c), fs = static_cast<float>(sigma);
    const float w1s = static_cast<float>(same), w23s = static_cast<float>(neighbour),
                w4s = static_cast<float>(best);
    std::vector<at::Tensor> out;
    for (int k = 0; k < 4; ++k) out.push_back(at::empty({1, 1, 5, h, w}, image.options()));
    at::parallel_for(0, 4 * h, 8, [&](int64_t b, int64_t e) {
        for (int64_t item = b; item < e; ++item) {
            const int k = int(item / h);
            const int64_t y = item % h;
            const int64_t py = (y + pred[k][0] + h) % h;
            float* planes = out[k].data_ptr<float>();
            float* p0 = planes + y * w;
            for (int64_t x = 0; x < w; ++x) {
                const int64_t px = (x + pred[k][1] + w) % w;
                float diff = 0.0f;
                for (int64_t ch = 0; ch < c; ++ch)
                    diff += std::abs(gp[(ch * h + y) * w + x] - gp[(ch * h + py) * w + px]);
                const float a = std::exp(-(diff * inv_c) / fs);
                const float w1 = w1s * a, w23 = w23s * a, w4 = w4s * a;
                p0[x] = 1.0f - (w1 + 2.0f * w23 + w4);
                p0[x + h * w] = w1;
                p0[x + 2 * h * w] = w23;
                p0[x + 3 * h * w] = w23;
                p0[x + 4 * h * w] = w4;
            }
        }
    });
    return out;
}

at::Tensor hand_lga_filters(const at::Tensor& image, int64_t smooth, int64_t radius,
                            double lga_sigma, double lga_side) {
    constexpr const char* fn = "hand_lga_filters";
    check_image(fn, image, smooth);
    TORCH_CHECK(radius >= 0 && radius <= 16, fn, ": radius must lie in 0..16, got ", radius);
    TORCH_CHECK(lga_sigma > 0, fn, ": lga_sigma must be positive, got ", lga_sigma);
    const at::Tensor g = box_smooth(image, smooth);
    const int64_t c = g.size(0), h = g.size(1), w = g.size(2);
    const int64_t size = 2 * radius + 1, window = size * size;
    at::Tensor out = at::empty({1, 3 * window, h, w}, image.options());
    const float* gp = g.data_ptr<float>();
    float* o = out.data_ptr<float>();
    const float inv_c = 1.0f / static_cast<float>(c), fs = static_cast<float>(lga_sigma),
                side = static_cast<float>(lga_side);
    const int64_t plane = h * w;
    at::parallel_for(0, h, 4, [&](int64_t b, int64_t e) {
        std::vector<float> weights(window * w), total(w);
        for (int64_t y = b; y < e; ++y) {
            std::fill(total.begin(), total.end(), 0.0f);
            for (int64_t k = 0; k < window; ++k) {
                const int64_t yy = std::clamp<int64_t>(y + k / size - radius, 0, h - 1);
                float* wk = weights.data() + k * w;
                for (int64_t x = 0; x < w; ++x) {
                    const int64_t xx = std::clamp<int64_t>(x + k % size - radius, 0, w - 1);
                    float diff = 0.0f;
                    for (int64_t ch = 0; ch < c; ++ch)
                        diff += std::abs(gp[(ch * h + yy) * w + xx] - gp[(ch * h + y) * w + x]);
                    wk[x] = std::exp(-(diff * inv_c) / fs);
                    total[x] += (2.0f * side + 1.0f) * wk[x];
                }
            }
            for (int64_t k = 0; k < window; ++k) {
                const float* wk = weights.data() + k * w;
                float* prev = o + k * plane + y * w;
                float* same = o + (window + k) * plane + y * w;
                float* next = o + (2 * window + k) * plane + y * w;
                for (int64_t x = 0; x < w; ++x) {
                    same[x] = wk[x] / total[x];
                    prev[x] = next[x] = side * wk[x] / total[x];
                }
            }
        }
    });
    return out;
}

}  // namespace lumora_ops
