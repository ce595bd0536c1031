// GGUF models offloaded to one Vulkan device (the CPU driver's where there is no GPU):
// the text and logits of the CPU at every offload count, the products on the device only
// when layers are offloaded, the load and context lines with the cache thresholds, and
// state images moved between an offloaded context and one on the CPU.
#include <cstdlib>
#include <cstring>

#include "decode_support.h"
#include "gpu_offload_support.h"
#include "runtime/files/llama_state.h"

namespace {

// Before any backend loads: one Vulkan device, and its log of the operations it ran.
const bool env_ready = [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    setenv("GGML_VK_PERF_LOGGER", "1", 1);
    return true;
}();

// Measured here (F32 weights, 16-bit cache), relative to the largest logit: 8e-7 with the
// blocks offloaded and the cache on the CPU, 1.5e-3 with the cache and attention on the
// device too (its attention keeps 16-bit intermediates). The bound leaves room for other
// drivers.
constexpr double LOGIT_TOLERANCE = 5e-3;

class GpuOffload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(env_ready);
        qmre::ggml_bridge::init();
        file = new rt_test::temp_file("gpu_offload");
        ASSERT_TRUE(fixtures::write_model(file->path, gpu_test::tiny_llama(2)));
    }
    static void TearDownTestSuite() {
        delete file;
        file = nullptr;
    }
    static rt_test::temp_file *file;
};
rt_test::temp_file *GpuOffload::file = nullptr;

TEST_F(GpuOffload, GreedyTextAndLogitsAreTheCpusAtEveryCount) {
    REQUIRE_GPU_DEVICES(1);
    llama_model *cpu = gpu_test::load(file->path, {0});
    ASSERT_NE(cpu, nullptr);
    const gpu_test::greedy_run ref = gpu_test::greedy(cpu, 8);
    ASSERT_TRUE(ref.ok);
    // nothing offloaded: the CPU path, the device untouched
    EXPECT_EQ(ref.device_log.find("Vulkan Timings"), std::string::npos) << ref.device_log;
    llama_free_model(cpu);

    for (int n_gpu : {1, 2, 5}) {
        SCOPED_TRACE("n_gpu_layers " + std::to_string(n_gpu));
        llama_model *m = gpu_test::load(file->path, {n_gpu});
        ASSERT_NE(m, nullptr);
        const gpu_test::greedy_run run = gpu_test::greedy(m, 8);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.tokens, ref.tokens);
        const double err = gpu_test::max_error(ref, run);
        EXPECT_LT(err, LOGIT_TOLERANCE);
        printf("n_gpu_layers %d: largest logit difference %.3g\n", n_gpu, err);
        // the offloaded layers' products ran on the device
        EXPECT_NE(run.device_log.find("MUL_MAT"), std::string::npos) << run.device_log;
        llama_free_model(m);
    }
}

// Every architecture, offloaded as far as it may be (Persimmon: the blocks and the output
// group), runs on the device what the device runs and gives the CPU's text.
TEST_F(GpuOffload, EveryArchitectureGivesTheCpusText) {
    REQUIRE_GPU_DEVICES(1);
    for (const char *arch :
         {"llama", "falcon", "baichuan", "mpt", "starcoder", "persimmon", "refact", "bloom", "stablelm"}) {
        SCOPED_TRACE(arch);
        const fixtures::model_recipe recipe = decode_test::tiny_recipe(arch, GGML_TYPE_F32);
        rt_test::temp_file f(std::string("gpu_arch_") + arch);
        ASSERT_TRUE(fixtures::write_model(f.path, recipe));
        const int all = std::string(arch) == "persimmon" ? (int)recipe.n_layer + 1 : 999;
        llama_model *cpu = gpu_test::load(f.path, {0});
        llama_model *dev = gpu_test::load(f.path, {all});
        ASSERT_TRUE(cpu && dev);
        const gpu_test::greedy_run ref = gpu_test::greedy(cpu, 4);
        const gpu_test::greedy_run run = gpu_test::greedy(dev, 4);
        ASSERT_TRUE(ref.ok && run.ok);
        EXPECT_EQ(run.tokens, ref.tokens);
        const double err = gpu_test::max_error(ref, run);
        EXPECT_LT(err, LOGIT_TOLERANCE);
        printf("%s: largest logit difference %.3g\n", arch, err);
        EXPECT_NE(run.device_log.find("MUL_MAT"), std::string::npos);
        llama_free_model(cpu);
        llama_free_model(dev);
    }
}

struct threshold_case {
    int n_gpu_layers;
    int repeating;      // "offloading %d repeating layers"
    int offloaded;      // "offloaded %d/5 layers"
    bool output;        // output group on the device
    bool v_cache, k_cache;
    bool one_thread;
};

class GpuThresholds : public GpuOffload, public ::testing::WithParamInterface<threshold_case> {};

TEST_P(GpuThresholds, LoadLinesAndPlacementFollowTheCount) {
    REQUIRE_GPU_DEVICES(1);
    const threshold_case c = GetParam();
    std::string log;
    llama_model *m = gpu_test::load(file->path, {c.n_gpu_layers}, &log);
    ASSERT_NE(m, nullptr) << log;
    const int n_layer = 2;
    EXPECT_NE(log.find("offloading " + std::to_string(c.repeating) + " repeating layers to GPU\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("offloaded " + std::to_string(c.offloaded) + "/5 layers to GPU\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("offloading non-repeating layers to GPU") != std::string::npos, c.output) << log;
    EXPECT_EQ(log.find("VRAM used: 0.00 MiB") == std::string::npos, c.repeating > 0) << log;

    for (int il = 0; il < n_layer; ++il) {
        const bool offloaded = il >= n_layer - c.n_gpu_layers;
        EXPECT_EQ(gpu_test::on_device(m->layers[il].attn_q), offloaded) << il;
        EXPECT_EQ(gpu_test::on_device(m->layers[il].attn_norm), offloaded) << il;
    }
    EXPECT_FALSE(gpu_test::on_device(m->token_embd));
    EXPECT_EQ(gpu_test::on_device(m->output), c.output);
    EXPECT_EQ(gpu_test::on_device(m->output_norm), c.output);
    size_t device_bytes = 0;
    for (const auto &nt : m->named_tensors) {
        if (gpu_test::on_device(nt.second)) device_bytes += ggml_nbytes(nt.second);
    }
    EXPECT_EQ(m->vram_weights, device_bytes);

    rt_test::log_capture cap;
    llama_context *ctx = llama_new_context_with_model(m, gpu_test::ctx_params());
    ASSERT_NE(ctx, nullptr) << cap.text();
    EXPECT_EQ(gpu_test::on_device(ctx->kv_self.v), c.v_cache);
    EXPECT_EQ(gpu_test::on_device(ctx->kv_self.k), c.k_cache);
    EXPECT_EQ(cap.has("offloading v cache to GPU"), c.v_cache) << cap.text();
    EXPECT_EQ(cap.has("offloading k cache to GPU"), c.k_cache) << cap.text();
    EXPECT_EQ(cap.has("VRAM kv self = "), c.v_cache || c.k_cache) << cap.text();
    EXPECT_EQ(cap.has("(model: 0.00 MiB"), c.repeating <= 0) << cap.text();
    EXPECT_EQ(llama_runs_on_one_thread(*m), c.one_thread);
    llama_free(ctx);
    llama_free_model(m);
}

INSTANTIATE_TEST_SUITE_P(Counts, GpuThresholds,
                         ::testing::Values(threshold_case{2, 2, 2, false, false, false, false},
                                           threshold_case{3, 2, 3, true, false, false, false},
                                           threshold_case{4, 2, 4, true, true, false, false},
                                           threshold_case{5, 2, 5, true, true, true, true},
                                           threshold_case{999, 2, 5, true, true, true, true},
                                           threshold_case{-1, -1, -1, false, false, false, false}),
                         [](const ::testing::TestParamInfo<threshold_case> &info) {
                             const int n = info.param.n_gpu_layers;
                             return (n < 0 ? "minus_" : "") + std::to_string(n < 0 ? -n : n) + "_layers";
                         });

// Saves the state of `from` after the prompt and one token, restores it into `to`, and
// checks that both then compute the same next logits.
void move_state(llama_context *from, llama_context *to) {
    llama_token prompt[] = {1, 2, 3, 4, 7};
    ASSERT_EQ(llama_decode(from, llama_batch_get_one(prompt, 5, 0, 0)), 0);
    std::vector<uint8_t> state(llama_get_state_size(from));
    const size_t n = llama_copy_state_data(from, state.data());
    ASSERT_GT(n, 0u);
    ASSERT_EQ(llama_set_state_data(to, state.data()), n);
    const int n_vocab = llama_n_vocab(llama_get_model(from));
    EXPECT_EQ(std::vector<float>(llama_get_logits(from), llama_get_logits(from) + n_vocab),
              std::vector<float>(llama_get_logits(to), llama_get_logits(to) + n_vocab));
    llama_token next = 9;
    ASSERT_EQ(llama_decode(from, llama_batch_get_one(&next, 1, 5, 0)), 0);
    ASSERT_EQ(llama_decode(to, llama_batch_get_one(&next, 1, 5, 0)), 0);
    const std::vector<float> a(llama_get_logits(from), llama_get_logits(from) + n_vocab);
    const std::vector<float> b(llama_get_logits(to), llama_get_logits(to) + n_vocab);
    EXPECT_LT(gpu_test::row_error(a, b), LOGIT_TOLERANCE);
}

TEST_F(GpuOffload, StateImagesMoveBetweenDeviceAndCpu) {
    REQUIRE_GPU_DEVICES(1);
    llama_model *cpu = gpu_test::load(file->path, {0});
    llama_model *dev = gpu_test::load(file->path, {999});
    ASSERT_TRUE(cpu && dev);
    rt_test::log_capture quiet;
    for (bool f16 : {true, false}) {
        SCOPED_TRACE(f16 ? "16-bit cache" : "32-bit cache");
        llama_context_params p = gpu_test::ctx_params();
        p.f16_kv = f16;
        llama_context *c = llama_new_context_with_model(cpu, p);
        llama_context *d = llama_new_context_with_model(dev, p);
        ASSERT_TRUE(c && d);
        ASSERT_TRUE(gpu_test::on_device(d->kv_self.k) && gpu_test::on_device(d->kv_self.v));
        {
            SCOPED_TRACE("device to CPU");
            move_state(d, c);
        }
        llama_kv_cache_clear(c);
        llama_kv_cache_clear(d);
        {
            SCOPED_TRACE("CPU to device");
            move_state(c, d);
        }
        llama_free(c);
        llama_free(d);
    }
    llama_free_model(cpu);
    llama_free_model(dev);
}

} // namespace
