// GPU offload of the version-3 LLaMA runtime, the version-3 GPT-J, GPT-2, GPT-NeoX and MPT
// runners and the RWKV runtime on a real GPU-type device: the distribution's Vulkan backend
// over Mesa's CPU driver, one device (GGML_VK_VISIBLE_DEVICES=0) whose operation log
// (GGML_VK_PERF_LOGGER=1) shows what ran on it. Offloading no layer, one layer or all of
// them gives the CPU's greedy text and its logits within a small tolerance, the matrix
// products run on the device exactly when layers are offloaded, the load messages report
// the device memory really used, and an adapter on offloaded F16 weights gives the CPU's
// logits. Its own executable: the variables must be set before the backends load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "gpt_v3_fixtures.h"
#include "llama_v3_test_support.h"
#include "logit_compare.h"
#include "lora_fixtures.h"
#include "rwkv_fixtures.h"
#include "runners/v3/gpt2.h"
#include "runners/v3/gpt_common.h"
#include "runners/v3/gpt_neox.h"
#include "runners/v3/gptj.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runners/v3/mpt.h"
#include "runners/v3/rwkv/rwkv.h"

namespace {

// Largest difference of two logit rows relative to the largest logit of the CPU's row (the
// device multiplies in its own order and rounds the activations of some products through
// half precision); each run prints what it measured.
constexpr double kTolF32 = 2e-3;
constexpr double kTolF16 = 5e-3;
// Q8_0 weights: the device and the CPU quantise the activations of a product differently
constexpr double kTolQ8 = 2e-2;

double max_rel(const std::vector<float> &got, const std::vector<float> &want) {
    double diff = 0, scale = 1e-12;
    for (size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, (double)std::fabs(got[i] - want[i]));
        scale = std::max(scale, (double)std::fabs(want[i]));
    }
    return got.size() == want.size() ? diff / scale : 1e9;
}

int argmax(const std::vector<float> &v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// Matrix products in the device's operation log.
int device_products(const std::string &log) {
    int n = 0;
    for (size_t at = log.find("MUL_MAT"); at != std::string::npos; at = log.find("MUL_MAT", at + 1)) n++;
    return n;
}

void require_device() {
    ASSERT_TRUE(qmre::ggml_bridge::has_gpu_device())
        << "no GPU device registered: this test needs ggml's Vulkan backend (libggml-vulkan.so in the backend folder "
        << qmre::ggml_bridge::backend_dir() << ", set with QMRE_GGML_BACKEND_DIR) and a Vulkan driver "
        << "(Mesa's mesa-vulkan-drivers and libvulkan1)";
}

// One run: the first logits of the prompt, the greedy continuation, what the device ran and
// what the load printed.
struct run {
    std::vector<float> logits;
    std::vector<int> text;
    std::string device_log;
    std::string load_log;
};

void expect_same_as_cpu(const run &cpu, const run &dev, double tol, bool offloaded) {
    EXPECT_EQ(dev.text, cpu.text);
    const double d = max_rel(dev.logits, cpu.logits);
    printf("relative logit difference to the CPU: %.3g\n", d);
    EXPECT_LT(d, tol);
    if (offloaded) {
        EXPECT_GT(device_products(dev.device_log), 0) << dev.device_log;
    } else {
        EXPECT_EQ(device_products(dev.device_log), 0) << dev.device_log;
    }
}

const std::vector<int> kPrompt = {1, 17, 40, 42, 5};
constexpr int kSteps = 6;

// --- the version-3 LLaMA runtime

using v3_test::context_ptr;

run llama_v3_run(const std::string &path, int gpu_layers, const std::string &adapter = "") {
    run r;
    llama_v3_context_params p = v3_test::params(64, 64);
    p.n_gpu_layers = gpu_layers;
    context_ptr ctx;
    {
        v3_test::log_capture cap;
        ctx.reset(llama_v3_init_from_file(path.c_str(), p));
        r.load_log = cap.text();
    }
    EXPECT_NE(ctx, nullptr) << r.load_log;
    if (!ctx) return r;
    if (!adapter.empty()) {
        v3_test::log_capture cap;
        EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), adapter.c_str(), nullptr, 2), 0) << cap.text();
    }
    const int n_vocab = llama_v3_n_vocab(ctx.get());
    testing::internal::CaptureStderr();
    std::vector<int32_t> prompt(kPrompt.begin(), kPrompt.end());
    EXPECT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    const float *l = llama_v3_get_logits(ctx.get());
    r.logits.assign(l, l + n_vocab);
    int n_past = (int)prompt.size();
    int32_t next = argmax(r.logits);
    for (int i = 0; i < kSteps; ++i) {
        r.text.push_back(next);
        EXPECT_EQ(llama_v3_eval(ctx.get(), &next, 1, n_past++, 2), 0);
        const float *s = llama_v3_get_logits(ctx.get());
        next = argmax(std::vector<float>(s, s + n_vocab));
    }
    r.device_log = testing::internal::GetCapturedStderr();
    return r;
}

TEST(GpuOffload, LlamaV3LayersOnTheDeviceComputeWhatTheCpuComputes) {
    require_device();
    fixtures::llama_v3_recipe recipe;
    v3_test::temp_file f("gpu");
    ASSERT_TRUE(fixtures::make_llama_v3_file(recipe).save(f.path));
    const int n_layer = (int)recipe.n_layer;
    const run cpu = llama_v3_run(f.path, 0);
    EXPECT_NE(cpu.load_log.find("offloaded 0/5 layers to GPU"), std::string::npos) << cpu.load_log;
    EXPECT_NE(cpu.load_log.find("total VRAM used: 0 MB"), std::string::npos) << cpu.load_log;
    EXPECT_EQ(device_products(cpu.device_log), 0);
    for (int gpu_layers : {1, n_layer + 3}) {
        SCOPED_TRACE("gpu_layers " + std::to_string(gpu_layers));
        const run dev = llama_v3_run(f.path, gpu_layers);
        expect_same_as_cpu(cpu, dev, kTolF32, true);
        EXPECT_NE(dev.load_log.find("offloaded " + std::to_string(gpu_layers) + "/5 layers to GPU"),
                  std::string::npos)
            << dev.load_log;
        // a few hundred KB of weights: whole MiB rounded up
        EXPECT_NE(dev.load_log.find("total VRAM used: 1 MB"), std::string::npos) << dev.load_log;
        if (gpu_layers > n_layer) {
            EXPECT_NE(dev.load_log.find("offloading v cache to GPU"), std::string::npos);
            EXPECT_NE(dev.load_log.find("offloading k cache to GPU"), std::string::npos);
        }
    }
}

TEST(GpuOffload, LlamaV3AdapterOnOffloadedWeightsMatchesTheCpu) {
    require_device();
    fixtures::llama_v3_recipe recipe;
    recipe.weight_type = GGML_TYPE_F16;
    v3_test::temp_file f("gpu-f16"), adapter("gpu-lora");
    ASSERT_TRUE(fixtures::make_llama_v3_file(recipe).save(f.path));
    fixtures::lora_recipe lora;
    lora.r = 2;
    lora.alpha = 4;
    lora.records = fixtures::lora_pair("layers.0.attention.wq.weight", 2, 64, 64, 3);
    const int32_t n_ff = (int32_t)fixtures::llama_v3_n_ff(recipe.n_embd, recipe.n_mult);
    for (auto &r : fixtures::lora_pair("layers.1.feed_forward.w2.weight", 2, n_ff, 64, 5)) lora.records.push_back(r);
    ASSERT_TRUE(fixtures::write_lora(adapter.path, lora));

    const run cpu = llama_v3_run(f.path, 0, adapter.path);
    const run plain = llama_v3_run(f.path, 0);
    EXPECT_GT(max_rel(plain.logits, cpu.logits), 1e-3); // the adapter changes the model
    const run dev = llama_v3_run(f.path, (int)recipe.n_layer + 3, adapter.path);
    expect_same_as_cpu(cpu, dev, kTolF16, true);

    // weights of another type on the device are refused, the model unchanged
    fixtures::llama_v3_recipe f32 = recipe;
    f32.weight_type = GGML_TYPE_F32;
    v3_test::temp_file g("gpu-f32");
    ASSERT_TRUE(fixtures::make_llama_v3_file(f32).save(g.path));
    llama_v3_context_params p = v3_test::params(64, 64);
    p.n_gpu_layers = 1;
    context_ptr ctx;
    {
        v3_test::log_capture quiet;
        ctx.reset(llama_v3_init_from_file(g.path.c_str(), p));
    }
    ASSERT_NE(ctx, nullptr);
    v3_test::log_capture cap;
    testing::internal::CaptureStdout();
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), adapter.path.c_str(), nullptr, 2), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("only supported for f16 models"), std::string::npos) << out;
    // layer 0 stays on the CPU with one offloaded layer, layer 1's weight is refused
    EXPECT_NE(cap.text().find("dest_t->type: 0"), std::string::npos) << cap.text();
}

// --- the GPT family

struct gpt_case {
    fixtures::gpt_v3_arch arch;
    const char *name;
};

run gpt_run(const gpt_case &c, const std::string &path, int gpu_layers) {
    using fixtures::gpt_v3_arch;
    run r;
    gptj_model j;
    gpt2_model g;
    gpt_neox_model n;
    mpt_model m;
    gpt_vocab vocab;
    testing::internal::CaptureStderr();
    bool ok = false;
    switch (c.arch) {
    case gpt_v3_arch::gptj: j.hparams.n_ctx = 32, ok = gptj_model_load(path, j, vocab, gpu_layers) == LOAD_OK; break;
    case gpt_v3_arch::gpt2: g.hparams.n_ctx = 32, ok = gpt2_model_load(path, g, vocab, FF_GPT2_V3, gpu_layers); break;
    case gpt_v3_arch::neox:
        n.hparams.n_ctx = 32, ok = gpt_neox_model_load(path, n, vocab, FF_NEOX_V3_PAR_RES, gpu_layers) == LOAD_OK;
        break;
    case gpt_v3_arch::mpt: m.hparams.n_ctx = 32, ok = mpt_model_load(path, m, vocab, gpu_layers); break;
    }
    r.load_log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << r.load_log;
    if (ok) {
        testing::internal::CaptureStderr();
        auto eval = [&](int n_past, const std::vector<int> &tokens, std::vector<float> &logits) {
            size_t mem = 0;
            switch (c.arch) {
            case gpt_v3_arch::gptj: return gptj_eval(j, 2, n_past, tokens, logits, mem, true);
            case gpt_v3_arch::gpt2: return gpt2_eval(g, 2, n_past, tokens, logits, mem, true);
            case gpt_v3_arch::neox: return gpt_neox_eval(n, 2, n_past, tokens, logits, mem, true);
            case gpt_v3_arch::mpt: return mpt_eval(m, 2, n_past, tokens, logits, false, mem, true);
            }
            return false;
        };
        EXPECT_TRUE(eval(0, kPrompt, r.logits));
        int n_past = (int)kPrompt.size();
        std::vector<float> step;
        int next = argmax(r.logits);
        for (int i = 0; i < kSteps; ++i) {
            r.text.push_back(next);
            EXPECT_TRUE(eval(n_past++, {next}, step));
            next = argmax(step);
        }
        r.device_log = testing::internal::GetCapturedStderr();
    }
    gpt_v3::release_model(j);
    gpt_v3::release_model(g);
    gpt_v3::release_model(n);
    gpt_v3::release_model(m);
    return r;
}

TEST(GpuOffload, GptFamilyLayersOnTheDeviceComputeWhatTheCpuComputes) {
    require_device();
    using fixtures::gpt_v3_arch;
    for (const gpt_case &c : {gpt_case{gpt_v3_arch::gptj, "GPT-J"}, gpt_case{gpt_v3_arch::gpt2, "GPT-2"},
                              gpt_case{gpt_v3_arch::neox, "GPT-NeoX"}, gpt_case{gpt_v3_arch::mpt, "MPT"}}) {
        SCOPED_TRACE(c.name);
        fixtures::gpt_v3_options opt;
        opt.arch = c.arch;
        const std::string path = fixtures::save_temp(std::string("gpu-") + c.name + ".bin",
                                                     fixtures::gpt_v3_file(fixtures::make_gpt_v3(opt)));
        const run cpu = gpt_run(c, path, 0);
        EXPECT_EQ(device_products(cpu.device_log), 0);
        EXPECT_EQ(cpu.load_log.find("[CUDA]"), std::string::npos) << cpu.load_log;
        for (int gpu_layers : {1, opt.n_layer + 5}) {
            SCOPED_TRACE("gpu_layers " + std::to_string(gpu_layers));
            const run dev = gpt_run(c, path, gpu_layers);
            expect_same_as_cpu(cpu, dev, kTolF32, true);
            const int n_gpu = std::min(gpu_layers, opt.n_layer);
            EXPECT_NE(dev.load_log.find("[CUDA] offloading " + std::to_string(n_gpu) + " layers to GPU"),
                      std::string::npos)
                << dev.load_log;
            // tens of KB of matrices: 0 whole MiB
            EXPECT_NE(dev.load_log.find("[CUDA] total VRAM used: 0 MB"), std::string::npos) << dev.load_log;
        }
        std::remove(path.c_str());
    }
}

// --- the RWKV runtime

run rwkv_run(const std::string &path, uint32_t offload, bool *offloaded, bool *again) {
    run r;
    rwkv_context *ctx = rwkv_init_from_file(path.c_str(), 2);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return r;
    testing::internal::CaptureStdout();
    if (offload > 0) {
        *offloaded = rwkv_gpu_offload_layers(ctx, offload);
        *again = rwkv_gpu_offload_layers(ctx, offload);
    }
    r.load_log = testing::internal::GetCapturedStdout();
    std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
    testing::internal::CaptureStderr();
    std::vector<uint32_t> prompt(kPrompt.begin(), kPrompt.end());
    EXPECT_TRUE(rwkv_eval_sequence(ctx, 2, prompt.data(), prompt.size(), nullptr, state.data(), logits.data()));
    r.logits = logits;
    uint32_t next = (uint32_t)argmax(logits);
    for (int i = 0; i < kSteps; ++i) {
        r.text.push_back((int)next);
        EXPECT_TRUE(rwkv_eval(ctx, 2, next, state.data(), state.data(), logits.data()));
        next = (uint32_t)argmax(logits);
    }
    r.device_log = testing::internal::GetCapturedStderr();
    rwkv_free(ctx);
    return r;
}

// F32 matrices are read back from host memory; Q8_0 ones sit in the CPU's repacking buffer
// on machines that have one, and the offload reads them from the file again.
TEST(GpuOffload, RwkvBlocksOnTheDeviceComputeWhatTheCpuComputes) {
    require_device();
    for (uint32_t type : {fixtures::rwkv_fp32, fixtures::rwkv_q8_0}) {
        SCOPED_TRACE(type == fixtures::rwkv_fp32 ? "F32" : "Q8_0");
        fixtures::rwkv_options opt;
        opt.matrix_type = type;
        const std::string path = fixtures::temp_path("gpu-rwkv.bin");
        ASSERT_TRUE(fixtures::write_rwkv_file(path, fixtures::make_rwkv(opt)));
        bool offloaded = false, again = false;
        const run cpu = rwkv_run(path, 0, &offloaded, &again);
        EXPECT_EQ(device_products(cpu.device_log), 0);
        for (uint32_t blocks : {1u, 100u}) {
            SCOPED_TRACE("blocks " + std::to_string(blocks));
            offloaded = false, again = true;
            const run dev = rwkv_run(path, blocks, &offloaded, &again);
            EXPECT_TRUE(offloaded);
            EXPECT_FALSE(again); // nothing more to offload
            EXPECT_NE(dev.load_log.find("\nOffloading " + std::to_string(blocks) + " (or fewer) layers..."),
                      std::string::npos);
            expect_same_as_cpu(cpu, dev, type == fixtures::rwkv_fp32 ? kTolF32 : kTolQ8, true);
        }
        std::remove(path.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    // one device of type GPU, and the log of what ran on it; before the backends load
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);
    setenv("GGML_VK_PERF_LOGGER", "1", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
