// The split of a model's offloaded parts over GPU devices: whole blocks in the proportions
// of tensor_split, the output group and the caches on the main device, and defined answers
// for every bad input.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_model.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// One call to the split and its whole expected placement. Device numbers are indexes into memory,
// and -1 means the part is on no device.
struct split_case {
    const char *what;
    int n_layer;
    int n_gpu_layers;
    int main_gpu;
    std::vector<float> split; // empty: null
    // One entry per device, so an empty list means there is none; 0 is a device whose memory is
    // unknown.
    std::vector<size_t> memory;
    // expected
    std::vector<int> layers;
    // main_device is -1 only when there is no device; an out-of-range main_gpu gives 0 here and
    // false in main_valid.
    int output, v_cache, k_cache, main_device;
    bool main_valid;
};

const size_t G = 1u << 30;

// Blocks are offloaded from the last one back, then the output group, V and K take one count each:
// with 4 blocks, 5 adds the output, 6 adds V and 7 adds K. Shares are dealt over the offloaded
// blocks only: 6 blocks with a count of 3 and a split of 1 to 2 leave blocks 0 to 2 on the CPU,
// put block 3 on device 0 and blocks 4 and 5 on device 1.
const split_case cases[] = {
    {"no device", 4, 999, 0, {}, {}, {-1, -1, -1, -1}, -1, -1, -1, -1, true},
    {"nothing offloaded", 4, 0, 0, {}, {G}, {-1, -1, -1, -1}, -1, -1, -1, 0, true},
    {"negative count", 4, -3, 0, {}, {G}, {-1, -1, -1, -1}, -1, -1, -1, 0, true},
    {"the last blocks", 4, 2, 0, {}, {G}, {-1, -1, 0, 0}, -1, -1, -1, 0, true},
    {"all blocks", 4, 4, 0, {}, {G}, {0, 0, 0, 0}, -1, -1, -1, 0, true},
    {"and the output", 4, 5, 0, {}, {G}, {0, 0, 0, 0}, 0, -1, -1, 0, true},
    {"and V", 4, 6, 0, {}, {G}, {0, 0, 0, 0}, 0, 0, -1, 0, true},
    {"and K", 4, 7, 0, {}, {G}, {0, 0, 0, 0}, 0, 0, 0, 0, true},
    {"more layers than the model", 4, 1000, 0, {}, {G}, {0, 0, 0, 0}, 0, 0, 0, 0, true},
    {"one to three", 4, 4, 1, {1, 3}, {G, G}, {0, 1, 1, 1}, -1, -1, -1, 1, true},
    {"one to three, all on", 4, 7, 1, {1, 3}, {G, G}, {0, 1, 1, 1}, 1, 1, 1, 1, true},
    {"by memory without a split", 4, 4, 0, {}, {G, 3 * G}, {0, 1, 1, 1}, -1, -1, -1, 0, true},
    {"equal shares", 4, 7, 0, {1, 1}, {G, 3 * G}, {0, 0, 1, 1}, 0, 0, 0, 0, true},
    {"partial over two", 6, 3, 0, {1, 2}, {G, G}, {-1, -1, -1, 0, 1, 1}, -1, -1, -1, 0, true},
    {"a device with no share", 4, 4, 0, {0, 1}, {G, G}, {1, 1, 1, 1}, -1, -1, -1, 0, true},
    {"negative and NaN entries count as 0", 4, 4, 0, {-1, NaN, 1}, {G, G, G}, {2, 2, 2, 2}, -1, -1, -1, 0, true},
    {"infinite entries count as 0", 4, 4, 0, {Inf, 1}, {G, G}, {1, 1, 1, 1}, -1, -1, -1, 0, true},
    {"all zero takes memory", 4, 4, 0, {0, 0}, {G, G}, {0, 0, 1, 1}, -1, -1, -1, 0, true},
    {"all bad takes memory", 4, 4, 0, {-1, NaN}, {3 * G, G}, {0, 0, 0, 1}, -1, -1, -1, 0, true},
    {"unknown memory: equal", 4, 4, 0, {}, {0, 0}, {0, 0, 1, 1}, -1, -1, -1, 0, true},
    {"entries past the devices", 4, 4, 0, {1, 1, 100}, {G, G}, {0, 0, 1, 1}, -1, -1, -1, 0, true},
    {"main_gpu beyond the devices", 4, 7, 5, {}, {G, G}, {0, 0, 1, 1}, 0, 0, 0, 0, false},
    {"negative main_gpu", 4, 7, -1, {}, {G, G}, {0, 0, 1, 1}, 0, 0, 0, 0, false},
    {"no blocks", 0, 3, 0, {}, {G}, {}, 0, 0, 0, 0, true},
};

TEST(GpuSplit, EveryCaseHasItsPlacement) {
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The split is passed as a bare pointer without a length, so zeros pad it past the entries
        // and devices of every case.
        std::vector<float> split(16, 0.0f);
        for (size_t i = 0; i < c.split.size(); ++i) split[i] = c.split[i];
        // Null and a split of zeros are different inputs that both fall back to memory; null is
        // passed only for an empty list.
        const llama_gpu_placement p = llama_gpu_split(c.n_layer, c.n_gpu_layers, c.main_gpu,
                                                      c.split.empty() ? nullptr : split.data(), c.memory);
        EXPECT_EQ(p.layer_device, c.layers);
        EXPECT_EQ(p.output_device, c.output);
        EXPECT_EQ(p.v_cache_device, c.v_cache);
        EXPECT_EQ(p.k_cache_device, c.k_cache);
        EXPECT_EQ(p.main_device, c.main_device);
        EXPECT_EQ(p.main_gpu_valid, c.main_valid);
    }
}

} // namespace

namespace {

// A fully offloaded model runs the CPU's share of its graph on one thread, except Persimmon
// and Bloom; without a GPU device the count is never lowered.
TEST(GpuSplit, OneThreadWhenFullyOffloaded) {
    struct row {
        llm_arch arch;
        int n_gpu_layers;
        bool with_device;
        bool one_thread;
    };
    // The models have 2 blocks, so full offload starts at 2 + 3 = 5, counting the output group, V
    // and K; 4 leaves K on the CPU and keeps the threads.
    const row rows[] = {
        {LLM_ARCH_LLAMA, 5, true, true},      {LLM_ARCH_LLAMA, 4, true, false},
        {LLM_ARCH_LLAMA, 999, true, true},    {LLM_ARCH_LLAMA, 5, false, false},
        {LLM_ARCH_FALCON, 5, true, true},     {LLM_ARCH_BAICHUAN, 5, true, true},
        {LLM_ARCH_MPT, 5, true, true},        {LLM_ARCH_STARCODER, 5, true, true},
        {LLM_ARCH_REFACT, 5, true, true},     {LLM_ARCH_STABLELM, 5, true, true},
        {LLM_ARCH_PERSIMMON, 5, true, false}, {LLM_ARCH_BLOOM, 5, true, false},
    };
    for (const row &r : rows) {
        // The fields set by hand are enough for the answer, so no model file or backend is loaded.
        llama_model m;
        m.arch = r.arch;
        m.hparams.n_layer = 2;
        m.n_gpu_layers = r.n_gpu_layers;
        // a registered device (only counted, never used here)
        if (r.with_device) m.gpu_devs.push_back(reinterpret_cast<ggml_backend_dev_t>(&m));
        EXPECT_EQ(llama_runs_on_one_thread(m), r.one_thread) << (int)r.arch << " " << r.n_gpu_layers;
    }
}

} // namespace
