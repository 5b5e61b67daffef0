// The launchers' grid arithmetic at the largest counts the argument checks
// admit, where a 32-bit round-up wrapped and the launch was refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "common/grid.h"

namespace {

struct GridCase {
    int count;
    unsigned blocks;
};

TEST(LaunchGrid, BlocksCoverTheCountWithoutWrapping) {
    constexpr int threads = 256;
    const GridCase cases[] = {
        {1, 1},
        {255, 1},
        {256, 1},
        {257, 2},
        {INT_MAX - 256, 8388607},  // 2^31 - 257
        {INT_MAX - 255, 8388607},  // 2^31 - 256, the last count whose 32-bit sum fits
        {INT_MAX - 254, 8388608},
        {INT_MAX, 8388608},
    };
    for (const GridCase& c : cases) {
        const unsigned blocks = lumora::blocks_for(c.count, threads);
        EXPECT_EQ(blocks, c.blocks) << "count " << c.count;
        // Every work item has a thread and no block is wholly idle.
        EXPECT_GE(int64_t(blocks) * threads, c.count) << "count " << c.count;
        EXPECT_LT((int64_t(blocks) - 1) * threads, c.count) << "count " << c.count;
        // The largest thread index of the grid still fits in an int.
        EXPECT_LE(int64_t(blocks) * threads - 1, int64_t(INT_MAX)) << "count " << c.count;
    }
}

}  // namespace
