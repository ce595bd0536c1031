// Decoding speed of a llama-shaped model of realistic size (random weights: speed does not
// depend on their values): prompt processing of 512 tokens and generation of 128 tokens,
// each next to ggml's own time for the same weight products (the same weights in the same
// buffer types, the same thread count), and the machine's memory read bandwidth.
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS (default 22),
// QMRE_BENCH_F32_KV=1 (a 32-bit cache instead of the default 16-bit one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gguf_fixtures.h"
#include "runtime/ggml_bridge.h"
#include "runtime/llama.h"
#include "runtime/llama_context.h"
#include "runtime/llama_model.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 128;

void quiet_log(int level, const char *text, void *) {
    if (level == LLAMA_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// One loaded model of a weight type, written once per process.
struct bench_model {
    std::string path;
    llama_model *model = nullptr;
    llama_context *ctx = nullptr;
    size_t weight_bytes = 0;

    ~bench_model() {
        llama_free(ctx);
        llama_free_model(model);
        if (!path.empty()) std::remove(path.c_str());
    }
};

bench_model *get_model(ggml_type type) {
    static std::map<ggml_type, std::unique_ptr<bench_model>> models;
    auto it = models.find(type);
    if (it != models.end()) return it->second.get();

    llama_log_set(quiet_log, nullptr);
    auto m = std::make_unique<bench_model>();
    const fixtures::model_spec desc = llama_1b_spec(type);
    m->path = fixtures::gguf_temp_path(std::string("bench_") + ggml_type_name(type));
    fprintf(stderr, "writing a %u-layer %s model to %s ...\n", desc.n_layer, ggml_type_name(type), m->path.c_str());
    if (!fixtures::write_model(m->path, desc)) {
        fprintf(stderr, "cannot write %s\n", m->path.c_str());
        return nullptr;
    }
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback = [](float, void *) {};
    m->model = llama_load_model_from_file(m->path.c_str(), mp);
    if (!m->model) return nullptr;
    std::map<std::string, int> placement;
    for (const auto &t : m->model->named_tensors) {
        m->weight_bytes += ggml_nbytes(t.second);
        placement[t.second->buffer ? ggml_backend_buffer_name(t.second->buffer) : "host"]++;
    }
    for (const auto &p : placement) fprintf(stderr, "  %d weights in %s\n", p.second, p.first.c_str());

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = N_PROMPT + N_GEN + 64;
    cp.n_batch = N_PROMPT;
    cp.n_threads = cp.n_threads_batch = (uint32_t)bench_threads();
    cp.seed = 1;
    cp.f16_kv = env_int("QMRE_BENCH_F32_KV", 0) == 0;
    m->ctx = llama_new_context_with_model(m->model, cp);
    if (!m->ctx) return nullptr;
    bench_model *raw = m.get();
    models[type] = std::move(m);
    return raw;
}

// ggml's own computation of the model's weight products for n_tokens activations: every
// matrix of every layer and the output matrix, on the same weights and threads.
std::vector<std::pair<ggml_tensor *, int>> model_products(const llama_model &model, int n_tokens) {
    std::vector<std::pair<ggml_tensor *, int>> out;
    for (const llama_layer &l : model.layers) {
        for (ggml_tensor *w : {l.attn_q, l.attn_k, l.attn_v, l.attn_output, l.ffn_gate, l.ffn_up, l.ffn_down}) {
            out.emplace_back(w, n_tokens);
        }
    }
    out.emplace_back(model.output, n_tokens);
    return out;
}

// Memory read bandwidth in GB/s with n_threads readers over a 1 GiB block.
double read_bandwidth_gbs(int n_threads) {
    static double cached = 0.0;
    if (cached > 0.0) return cached;
    const size_t n = (size_t)1 << 27; // 2^27 words of 8 bytes
    std::vector<uint64_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = i;
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<uint64_t> sums((size_t)n_threads);
        std::vector<std::thread> th;
        const auto t0 = clock_type::now();
        for (int t = 0; t < n_threads; ++t) {
            th.emplace_back([&, t] {
                const size_t b = n * t / n_threads, e = n * (t + 1) / n_threads;
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t i = b; i + 3 < e; i += 4) {
                    s0 += data[i];
                    s1 += data[i + 1];
                    s2 += data[i + 2];
                    s3 += data[i + 3];
                }
                sums[t] = s0 + s1 + s2 + s3;
            });
        }
        for (auto &t : th) t.join();
        best = std::min(best, seconds_since(t0));
        benchmark::DoNotOptimize(sums.data());
    }
    cached = n * sizeof(uint64_t) / best / 1e9;
    return cached;
}

void BM_Prompt(benchmark::State &state, ggml_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = bench_threads();
    bench::weight_products products(model_products(*m->model, N_PROMPT));
    std::vector<llama_token> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[i] = 3 + (i * 7919) % 31000;
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        llama_kv_cache_clear(m->ctx);
        const auto t0 = clock_type::now();
        if (llama_decode(m->ctx, llama_batch_get_one(tokens.data(), N_PROMPT, 0, 0)) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        const double s = seconds_since(t0);
        ours += s;
        theirs += products.seconds(n_threads);
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_PROMPT, ours, theirs, n_threads);
}

void BM_Generate(benchmark::State &state, ggml_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = bench_threads();
    bench::weight_products products(model_products(*m->model, 1));
    std::vector<llama_token> prompt(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) prompt[i] = 3 + (i * 7919) % 31000;
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        llama_kv_cache_clear(m->ctx);
        if (llama_decode(m->ctx, llama_batch_get_one(prompt.data(), N_PROMPT, 0, 0)) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        for (int i = 0; i < N_GEN; ++i) {
            llama_token t = 3 + (i * 31) % 31000;
            if (llama_decode(m->ctx, llama_batch_get_one(&t, 1, N_PROMPT + i, 0)) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
        }
        const double s = seconds_since(t0);
        ours += s;
        for (int i = 0; i < N_GEN; ++i) theirs += products.seconds(n_threads);
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_GEN, ours, theirs, n_threads);
    state.counters["weights_GB_per_s"] = m->weight_bytes * (N_GEN * state.iterations() / ours) / 1e9;
    state.counters["mem_read_GB_per_s"] = read_bandwidth_gbs(n_threads);
}

BENCHMARK_CAPTURE(BM_Prompt, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prompt, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
