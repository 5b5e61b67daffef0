// The row phase of the CPU SGA forward: left then right over blocks of 8
// rows, the rows transposed into buffers so that they are the lanes, folded
// into output and mask with up's wins from the column phase, left's values
// stored into temp_out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_forward/sga_phases.h"

namespace lumora {
namespace host {
namespace {

// Buffers of the row phase for 8 rows, in chunks of 16 columns (full cache
// lines), transposed so that rows are the lanes: element (d, column j, row l)
// of a chunk at (d*16 + j)*8 + l, chunk q at q*depth*128. `x` holds the rows'
// input and then right's new values, `left` left's new values, `w` one chunk
// of guidance; `stage` one depth slice of the rows' temp_out.
struct RowChunk {
    std::vector<float> x, left, w, stage;
};
constexpr int kChunkCols = 2 * kVec;
constexpr int kChunkStep = kChunkCols * kVec;

// Copies `planes` planes (`step` apart) of a chunk of `rows` x `cols` floats of
// a tensor (rows `width` apart) into a transposed chunk buffer through 8 x 8
// register transposes, zero-padding the missing rows and columns. When
// `next` is not 0, the line `next` floats along each row is fetched into cache.
// kFull: all 8 rows are real.
template <bool kFull>
LUMORA_INLINE void chunk_in(float* buf, int buf_step, const float* src, int planes,
                            ptrdiff_t step, ptrdiff_t width, int rows, int cols, ptrdiff_t next) {
    if (cols == kChunkCols) {
        for (int k = 0; k < planes; ++k, src += step, buf += buf_step) {
            Vec r[2][kVec];
            const float* row = src;
            for (int l = 0; l < kVec; ++l, row += width) {
                if (!kFull && l >= rows) {
                    r[0][l] = r[1][l] = splat(0.0f);
                    continue;
                }
                if (next != 0) __builtin_prefetch(row + next, 0);
                r[0][l] = load(row);
                r[1][l] = load(row + kVec);
            }
            for (int h = 0; h < 2; ++h) {
                transpose8(r[h]);
                for (int j = 0; j < kVec; ++j) store(buf + (h * kVec + j) * kVec, r[h][j]);
            }
        }
        return;
    }
    // A chunk narrower than 16 columns (a plane's last): the same, through
    // vectors padded with zeros.
    const bool long_rows = width >= kVec;
    for (int k = 0; k < planes; ++k, src += step, buf += buf_step) {
        Vec r[2][kVec];
        const float* row = src;
        for (int l = 0; l < kVec; ++l, row += width) {
            const bool real = kFull || l < rows;
            r[0][l] = real ? load_part(row, cols, long_rows) : splat(0.0f);
            r[1][l] = real ? load_part(row + kVec, cols - kVec, long_rows) : splat(0.0f);
        }
        for (int h = 0; h < 2; ++h) {
            transpose8(r[h]);
            for (int j = 0; j < kVec; ++j) store(buf + (h * kVec + j) * kVec, r[h][j]);
        }
    }
}

// One vector's fold: mask takes code 1 where up won (bit i of `up` for lane
// i), then right's and left's values go into output and mask, in that order.
struct Folded {
    Vec out, mask;
};
LUMORA_INLINE Folded fold_vec(const Vec& rv, const Vec& lv, Vec ov, Vec mv, unsigned up) {
    const Vec code_u = splat(1.0f), code_r = splat(2.0f), code_l = splat(3.0f);
    mv = bit_lanes(up) ? code_u : mv;
    const auto win_r = rv > ov;
    ov = win_r ? rv : ov;
    mv = win_r ? code_r : mv;
    const auto win_l = lv > ov;
    return {win_l ? lv : ov, win_l ? code_l : mv};
}

// Folds one depth of a chunk's right and left values (transposed buffers,
// column j in slot j) into output and mask, in that order, and stores the left
// values in temp (rows `width` apart, as in output); 8 x 8 blocks through
// registers, then row by row. Before that, mask takes code 1 where up won:
// `wins` points at the chunk's first byte in row 0 of the plane's depth slice,
// and row l's bytes are row_wins[l] further (see UpWins). kWide: the chunk is
// 16 columns wide (`cols` is ignored). kStream: its rows are also whole cache
// lines of temp, stored past the caches. `next` as for chunk_in, for output
// and mask.
template <bool kFull, bool kWide, bool kStream, SgaKeep kKeep>
LUMORA_INLINE void chunk_fold(const float* rvals, const float* lvals, ptrdiff_t width, int rows,
                              int cols_, float* out, float* mask, float* temp,
                              const uint8_t* wins, const ptrdiff_t* row_wins, ptrdiff_t next) {
    static_assert(kWide || !kStream, "streamed chunks are whole lines");
    constexpr bool kMask = kKeep != SgaKeep::kOutput, kReadMask = kKeep == SgaKeep::kAll;
    const int cols = kWide ? kChunkCols : cols_;
    Vec r[2][kVec], lr[2][kVec];
    for (int h = 0; h < cols; h += kVec) {
        for (int j = 0; j < kVec; ++j) {
            r[h / kVec][j] = load(rvals + (h + j) * kVec);
            lr[h / kVec][j] = load(lvals + (h + j) * kVec);
        }
        transpose8(r[h / kVec]);
        transpose8(lr[h / kVec]);
    }
    // A chunk narrower than 16 columns is a plane's last, and its rows end
    // inside a vector. On rows of at least 8 floats that vector is read and
    // stored as the 8 floats that end where the row ends; the store then
    // writes again the final values of the columns before it, from the row's
    // vector before it (or from memory, where that lies in the chunk before).
    const bool long_rows = width >= kVec;
    for (int l = 0; l < (kFull ? kVec : rows); ++l) {
        if (next != 0) {
            __builtin_prefetch(out + l * width + next, 1);
            if (kReadMask) __builtin_prefetch(mask + l * width + next, 1);
        }
        Folded f[2];
        for (int h = 0; h < cols; h += kVec) {
            const int n = cols - h;
            const ptrdiff_t e = h + l * width;
            const Vec lv = lr[h / kVec][l];
            // The last byte of a row holds its last 8 columns.
            const unsigned up = wins[row_wins[l] + h / kVec];
            if (kWide) {
                const Folded v = fold_vec(r[h / kVec][l], lv, load(out + e),
                                          kReadMask ? load(mask + e) : Vec{}, up);
                store(out + e, v.out);
                if (kMask) {
                    store(mask + e, v.mask);
                    if (kStream)
                        store_stream(temp + e, lv);
                    else
                        store(temp + e, lv);
                }
                continue;
            }
            f[h / kVec] = fold_vec(r[h / kVec][l], lv, load_part(out + e, n, long_rows),
                                   kReadMask ? load_part(mask + e, n, long_rows) : Vec{},
                                   n >= kVec ? up : up >> (kVec - n));
        }
        if (kWide) continue;
        // Stored once the row's loads are done: the last vector's load covers
        // floats that the store of the vector before it writes, and a load
        // that overlaps a store still in flight waits for it.
        for (int h = 0; h < cols; h += kVec) {
            const int n = cols - h;
            const ptrdiff_t e = h + l * width;
            const Vec lv = lr[h / kVec][l];
            const Folded& v = f[h / kVec];
            if (n >= kVec) {
                store(out + e, v.out);
                if (kMask) {
                    store(mask + e, v.mask);
                    store(temp + e, lv);
                }
            } else if (long_rows) {
                const bool first = h == 0;
                store_end(out + e, first ? load(out + e - kVec) : f[0].out, v.out, n);
                if (kMask) {
                    store_end(mask + e, first ? load(mask + e - kVec) : f[0].mask, v.mask, n);
                    store_end(temp + e, first ? load(temp + e - kVec) : lr[0][l], lv, n);
                }
            } else {
                store_n(out + e, v.out, n);
                if (kMask) {
                    store_n(mask + e, v.mask, n);
                    store_n(temp + e, lv, n);
                }
            }
        }
    }
}

// Right (kRight) or left over 8 rows (`rows` of them real) of a plane, chunk
// by chunk of 16 columns on the transposed row buffers: left reads `x` and
// keeps its values in `left`; right then replaces x with its values, column by
// column (a column's input is read before its values are stored).
template <bool kRight, bool kFull>
LUMORA_INLINE void row_pass(const SgaDims& s, RowChunk& c, int fbase, int rows, const float* g) {
    const int step = s.step(), W = s.width, D = s.depth;
    float* w = c.w.data();
    const int chunks = (W + kChunkCols - 1) / kChunkCols;
    const size_t chunk_floats = size_t(D) * kChunkStep;
    // From a chunk's first column, the far end of the next chunk.
    const int ahead = kRight ? 2 * kChunkCols - 1 : -kChunkCols;
    Vec best[1] = {};
    for (int q = 0; q < chunks; ++q) {
        const int k = kRight ? q : chunks - 1 - q, c0 = k * kChunkCols;
        const int cols = std::min(kChunkCols, W - c0);
        const int next = q + 1 < chunks ? ahead : 0;
        float* x = c.x.data() + k * chunk_floats;
        float* lv = c.left.data() + k * chunk_floats;
        chunk_in<kFull>(w, kChunkStep, g + fbase + c0, 5, step, W, rows, cols, next);
        for (int i = 0; i < cols; ++i) {
            // A column's predecessor is the column before it in scan order,
            // in the neighbouring chunk at a chunk's edge.
            const int j = kRight ? i : cols - 1 - i;
            const float* pred = kRight ? (j > 0 ? x + (j - 1) * kVec
                                                : x - chunk_floats + (kChunkCols - 1) * kVec)
                                       : (j + 1 < cols ? lv + (j + 1) * kVec : lv + chunk_floats);
            const bool first = q == 0 && i == 0;
            float* dst = kRight ? x + j * kVec : lv + j * kVec;
            const PixelRefs r{x + j * kVec, kChunkStep, first ? nullptr : pred, kChunkStep,
                              dst, kChunkStep, w + j * kVec, kChunkStep,
                              nullptr, nullptr, 0, 0, false, nullptr, 0};
            pixel_lanes<1, kNoFold, false, false>(r, D, best);
        }
    }
}

// Left then right over 8 rows (`rows` of them real) of a plane. The rows'
// input is first copied into the transposed buffer depth by depth, and the
// results folded out of it depth by depth at the end: each depth slice of the
// 8 rows is one contiguous stretch of every tensor, so the tensors are read
// and written in long runs rather than a cache line per row at a time.
template <bool kFull, SgaKeep kKeep>
LUMORA_INLINE void row_block_rows(const SgaDims& s, RowChunk& c, int plane, int row0, int rows,
                                  const float* input, const float* g_right,
                                  const float* g_left, float* output, float* mask, float* temp,
                                  const UpWins& wins) {
    const int base = plane * s.depth * s.step() + row0 * s.width;
    const int fbase = plane * s.wsize * s.step() + row0 * s.width;
    const int step = s.step(), W = s.width, D = s.depth;
    const int chunks = (W + kChunkCols - 1) / kChunkCols;
    const size_t chunk_floats = size_t(D) * kChunkStep;
    // Fetch the same chunk of the next depth slice.
    const ptrdiff_t next = step;
    for (int d = 0; d < D; ++d)
        for (int k = 0; k < chunks; ++k) {
            const int c0 = k * kChunkCols, cols = std::min(kChunkCols, W - c0);
            chunk_in<kFull>(c.x.data() + k * chunk_floats + d * kChunkStep, kChunkStep,
                            input + base + ptrdiff_t(d) * step + c0, 1, step, W, rows, cols,
                            next);
        }
    row_pass<false, kFull>(s, c, fbase, rows, g_left);
    row_pass<true, kFull>(s, c, fbase, rows, g_right);
    // Left's values are final in temp_out, which is not read again: it is
    // stored past the caches, straight from the fold where the rows are whole
    // cache lines, else through a buffer of one depth slice of the rows (laid
    // out as in the tensor) that is then copied out.
    constexpr bool kTemp = kKeep != SgaKeep::kOutput;
    const bool lines =
        kTemp && W % kChunkCols == 0 && reinterpret_cast<uintptr_t>(temp) % 64 == 0;
    ptrdiff_t row_wins[kVec];
    for (int l = 0; l < rows; ++l) row_wins[l] = wins.row_offset(row0 + l);
    float* stage = c.stage.data();
    for (int d = 0; d < D; ++d) {
        const ptrdiff_t at_d = base + ptrdiff_t(d) * step;
        for (int k = 0; k < chunks; ++k) {
            const int c0 = k * kChunkCols, cols = std::min(kChunkCols, W - c0);
            const size_t at = k * chunk_floats + d * kChunkStep;
            const ptrdiff_t e = at_d + c0;
            const float *rv = c.x.data() + at, *lv = c.left.data() + at;
            const uint8_t* wb = wins.at(plane, c0 / kVec, d, 0);
            if (lines)
                chunk_fold<kFull, true, true, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                              temp + e, wb, row_wins, next);
            else if (cols == kChunkCols)
                chunk_fold<kFull, true, false, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                               stage + c0, wb, row_wins, next);
            else
                chunk_fold<kFull, false, false, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                                stage + c0, wb, row_wins, next);
        }
        if (kTemp && !lines) copy_stream(temp + at_d, stage, ptrdiff_t(rows) * W);
    }
}

template <SgaKeep kKeep>
LUMORA_INLINE void row_block_keep(const SgaDims& s, int plane, int row0, int rows,
                                  const float* input, const float* g_right, const float* g_left,
                                  float* output, float* mask, float* temp, const UpWins& wins) {
    static thread_local RowChunk c;
    const int W = s.width, D = s.depth;
    const size_t row_floats = size_t((W + kChunkCols - 1) / kChunkCols) * D * kChunkStep;
    c.x.resize(row_floats);
    c.left.resize(row_floats);
    c.w.resize(size_t(5) * kChunkStep);
    c.stage.resize(size_t(kVec) * W);
    if (rows == kVec)
        row_block_rows<true, kKeep>(s, c, plane, row0, rows, input, g_right, g_left, output, mask,
                                    temp, wins);
    else
        row_block_rows<false, kKeep>(s, c, plane, row0, rows, input, g_right, g_left, output,
                                     mask, temp, wins);
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores are complete before the caller goes on
#endif
}

}  // namespace

LUMORA_WIDE_SIMD void row_block(const SgaDims& s, int plane, int row0, int rows,
                                const float* input, const float* g_right, const float* g_left,
                                float* output, float* mask, float* temp, const UpWins& wins,
                                SgaKeep keep) {
    switch (keep) {
        case SgaKeep::kAll:
            row_block_keep<SgaKeep::kAll>(s, plane, row0, rows, input, g_right, g_left, output,
                                          mask, temp, wins);
            break;
        case SgaKeep::kFreshMask:
            row_block_keep<SgaKeep::kFreshMask>(s, plane, row0, rows, input, g_right, g_left,
                                                output, mask, temp, wins);
            break;
        case SgaKeep::kOutput:
            row_block_keep<SgaKeep::kOutput>(s, plane, row0, rows, input, g_right, g_left,
                                             output, mask, temp, wins);
            break;
    }
}

}  // namespace host
}  // namespace lumora
