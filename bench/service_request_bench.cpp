// The generation service's own cost per token: a request through the exported interface
// on a llama-shaped model of realistic size (random weights), next to the bare decode
// loop on the same context (one decode and an argmax per token).
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS (default 22).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gguf_fixtures.h"
#include "qmre.h"
#include "runtime/llama.h"
#include "service/generation.h"
#include "service/service_state.h"

namespace {

using namespace bench;

constexpr int N_GEN = 128;

struct temp_file {
    std::string path;
    ~temp_file() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

const std::string &model_path() {
    static temp_file file;
    std::string &path = file.path;
    if (path.empty()) {
        const fixtures::model_spec desc = llama_1b_spec(GGML_TYPE_Q4_0);
        path = fixtures::gguf_temp_path("bench_service_q4_0");
        fprintf(stderr, "writing a %u-layer Q4_0 model to %s ...\n", desc.n_layer, path.c_str());
        if (!fixtures::write_model(path, desc)) path.clear();
    }
    return path;
}

bool loaded() {
    static int state = -1;
    if (state < 0) {
        const std::string &path = model_path();
        load_model_inputs li{};
        li.threads = li.blas_threads = bench_threads();
        li.context_size = 512;
        li.batch_size = 512;
        li.blas_batch_size = 512;
        li.kv_cache_f16 = true;
        li.executable_path = li.lora_filename = li.lora_base = "";
        li.model_filename = path.c_str();
        li.use_mmap = true;
        li.debug_mode = -1;
        for (auto &b : li.banned_texts) b = "";
        state = !path.empty() && load_model(li) ? 1 : 0;
    }
    return state == 1;
}

generation_inputs request() {
    generation_inputs gi{};
    gi.seed = 1;
    gi.prompt = "Hello world";
    gi.memory = "";
    gi.context_size = 512;
    gi.n_predict = N_GEN;
    gi.temperature = 0.7f;
    gi.top_k = 40;
    gi.top_p = 0.95f;
    gi.min_p = 0.05f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    gi.repeat_penalty = 1.1f;
    gi.repeat_last_n = 64;
    gi.stream_tokens = true;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    return gi;
}

generation_outputs result;

// A whole request; the counter is the service's milliseconds per generated token.
void BM_ServiceRequest(benchmark::State &state) {
    if (!loaded()) {
        state.SkipWithError("model not loaded");
        return;
    }
    const generation_inputs gi = request();
    double ms = 0;
    for (auto _ : state) {
        // a fresh context each time: nothing of the previous request is reused
        qmre::current_context_tokens->clear();
        result = generate(gi);
        ms += get_last_eval_time();
    }
    state.counters["ms_per_token"] = ms / (double)state.iterations();
}

// The same number of single-token decodes with an argmax each, on the service's context.
void BM_BareDecodeLoop(benchmark::State &state) {
    if (!loaded()) {
        state.SkipWithError("model not loaded");
        return;
    }
    llama_context *ctx = qmre::llama_ctx_gguf;
    const int n_vocab = llama_n_vocab(llama_get_model(ctx));
    // warm-up: the first decodes touch the mapped weights for the first time
    generation_inputs warm = request();
    warm.n_predict = 16;
    result = generate(warm);
    double ms = 0;
    for (auto _ : state) {
        llama_kv_cache_clear(ctx);
        std::vector<llama_token> prompt = {1, 100, 200};
        llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t)prompt.size(), 0, 0));
        const auto t0 = clock_type::now();
        for (int i = 0; i < N_GEN; ++i) {
            const float *logits = llama_get_logits(ctx);
            llama_token best = (llama_token)(std::max_element(logits, logits + n_vocab) - logits);
            llama_decode(ctx, llama_batch_get_one(&best, 1, 3 + i, 0));
        }
        ms += std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() / N_GEN;
    }
    state.counters["ms_per_token"] = ms / (double)state.iterations();
}

// The sampler chain alone, default order and settings, on a 32000-entry vocabulary: the
// largest part of the service's own work per token.
void BM_SamplerChain(benchmark::State &state) {
    std::vector<float> logits(32000);
    std::mt19937 gen(5);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    for (float &l : logits) l = nd(gen);
    qmre::last_n_tokens->assign(64, 0);
    for (int i = 0; i < 64; ++i) (*qmre::last_n_tokens)[(size_t)i] = (int32_t)(gen() % 32000);
    const std::vector<int32_t> order = {6, 0, 1, 3, 4, 2, 5};
    std::mt19937 rng(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmre::SampleLogits(logits.data(), 512, 32000, 64, 1.1f, 40, 0.0f, 0.95f, 0.05f, 1.0f,
                                                    1.0f, 0.7f, rng, 0, 5.0f, 0.1f, order, nullptr));
    }
}

BENCHMARK(BM_SamplerChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecodeLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServiceRequest)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
