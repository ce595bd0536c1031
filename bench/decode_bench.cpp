// Decoding speed of a llama-shaped model of realistic size (random weights: speed does not
// depend on their values) through the runtime: a 512-token prompt and single-token decodes,
// for Q4_0 and Q8_0, at 1, 4 and 8 threads, with the cache at 512 and 2048 tokens. Each
// figure stands next to its ceiling, measured in the same iteration with the same thread
// count: ggml's own time for the same weight products (the same weights in the same buffer
// types) plus ggml's own fused attention over the same cells of the same cache, for the
// batch's rows. A decode token's time is broken down into weight products, attention and
// the rest. BM_DecodeAttention and BM_PromptAttention set our attention (one row, or the
// prompt's 512, over every layer) beside ggml's fused attention alone on the same keys,
// values and mask.
//
// Environment: QMRE_BENCH_THREADS (one thread count instead of 1, 4 and 8),
// QMRE_BENCH_LAYERS (default 22), QMRE_BENCH_F32_KV=1 (a 32-bit cache instead of the
// default 16-bit one; its attention has no fused ceiling, the graph's own stands in).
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
#include "backend/ggml_bridge.h"
#include "runtime/llama.h"
#include "runtime/graph/llama_context.h"
#include "runtime/graph/llama_kv_cache.h"
#include "runtime/model/llama_model.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 16;
constexpr int MAX_CACHE = 2048;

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
    const fixtures::model_recipe desc = llama_1b_recipe(type);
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
    cp.n_ctx = MAX_CACHE + 64;
    cp.n_batch = N_PROMPT;
    cp.seed = 1;
    cp.f16_kv = env_int("QMRE_BENCH_F32_KV", 0) == 0;
    m->ctx = llama_new_context_with_model(m->model, cp);
    if (!m->ctx) return nullptr;
    bench_model *raw = m.get();
    models[type] = std::move(m);
    return raw;
}

// A prompt of 512 tokens that ends at `cache` cells (the cells before it held).
void BM_Prompt(benchmark::State &state, ggml_type type, int n_threads, int cache) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    llama_set_n_threads(m->ctx, (uint32_t)n_threads, (uint32_t)n_threads);
    weight_products products(llama_products(*m->model, N_PROMPT, 1));
    attention_only fused(*m->ctx, cache, N_PROMPT, attention_kind::ggml_fused);
    std::vector<llama_token> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[i] = 3 + (i * 7919) % 31000;
    double ours = 0.0, theirs = 0.0, attn = 0.0;
    for (auto _ : state) {
        occupy_cells(m->ctx, cache - N_PROMPT);
        const auto t0 = clock_type::now();
        if (llama_decode(m->ctx, llama_batch_get_one(tokens.data(), N_PROMPT, cache - N_PROMPT, 0)) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        const double s = seconds_since(t0);
        ours += s;
        theirs += products.seconds(n_threads);
        attn += fused.seconds(n_threads);
        state.SetIterationTime(s);
    }
    report_against_ceiling(state, N_PROMPT, ours, theirs, attn, n_threads);
    state.counters["cache"] = cache;
}

// Single-token decodes with the cache at `cache` cells, and where their time goes.
void BM_Decode(benchmark::State &state, ggml_type type, int n_threads, int cache) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    llama_set_n_threads(m->ctx, (uint32_t)n_threads, (uint32_t)n_threads);
    weight_products products(llama_products(*m->model, 1, 1));
    attention_only attention(*m->ctx, cache, 1);
    attention_only fused(*m->ctx, cache, 1, attention_kind::ggml_fused);
    double ours = 0.0, theirs = 0.0, attn = 0.0, fused_attn = 0.0;
    for (auto _ : state) {
        occupy_cells(m->ctx, cache - N_GEN);
        const auto t0 = clock_type::now();
        for (int i = 0; i < N_GEN; ++i) {
            llama_token t = 3 + (i * 31) % 31000;
            if (llama_decode(m->ctx, llama_batch_get_one(&t, 1, cache - N_GEN + i, 0)) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
        }
        const double s = seconds_since(t0);
        ours += s;
        for (int i = 0; i < N_GEN; ++i) {
            theirs += products.seconds(n_threads);
            attn += attention.seconds(n_threads);
            fused_attn += fused.seconds(n_threads);
        }
        state.SetIterationTime(s);
    }
    report_against_ceiling(state, N_GEN, ours, theirs, fused_attn, n_threads);
    const double per_token = 1e3 / (N_GEN * (double)state.iterations());
    state.counters["cache"] = cache;
    state.counters["ms_per_token"] = ours * per_token;
    state.counters["ms_products"] = theirs * per_token;
    state.counters["ms_attention"] = attn * per_token;
    state.counters["ms_ggml_attention"] = fused_attn * per_token;
    state.counters["ms_rest"] = (ours - theirs - attn) * per_token;
    state.counters["weights_GB_per_s"] = m->weight_bytes * (N_GEN * state.iterations() / ours) / 1e9;
}

// Our attention (a decode step's row, or a prompt's rows that end at the last cell, over
// every layer's cells) beside ggml's fused attention on the same keys, values and mask,
// timed in turns in each iteration. The cache is one of the 1.1B model's shape (22 layers,
// 4 key-value heads of 64 channels, 32 query heads) with pseudo-random keys and values.
void BM_Attention(benchmark::State &state, int rows, int n_threads, int cache) {
    constexpr int64_t D = 64, N_HEAD = 32, N_HEAD_KV = 4, N_CTX = MAX_CACHE + 64;
    const int64_t n_layer = env_int("QMRE_BENCH_LAYERS", 22);
    static ggml_context *cache_ctx = nullptr;
    static cache_view kv{};
    if (!cache_ctx) {
        if (!qmre::ggml_bridge::init()) {
            state.SkipWithError("no CPU backend");
            return;
        }
        ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
        cache_ctx = ggml_init(p);
        ggml_tensor *k = ggml_new_tensor_1d(cache_ctx, GGML_TYPE_F16, D * N_HEAD_KV * N_CTX * n_layer);
        ggml_tensor *v = ggml_new_tensor_1d(cache_ctx, GGML_TYPE_F16, D * N_HEAD_KV * N_CTX * n_layer);
        // kept for the process: every case reads the same cache
        ggml_backend_alloc_ctx_tensors_from_buft(cache_ctx, qmre::ggml_bridge::cpu_buffer_type());
        fill_pseudo_random(k);
        fill_pseudo_random(v);
        kv = {k, v, false, N_CTX, n_layer, D, N_HEAD, N_HEAD_KV};
    }
    attention_only ours(kv, cache, rows, attention_kind::ours);
    attention_only theirs(kv, cache, rows, attention_kind::ggml_fused);
    double t_ours = 0.0, t_theirs = 0.0;
    for (auto _ : state) {
        const double a = ours.seconds(n_threads);
        const double b = theirs.seconds(n_threads);
        t_ours += a;
        t_theirs += b;
        state.SetIterationTime(a);
    }
    const double it = (double)state.iterations();
    state.counters["threads"] = n_threads;
    state.counters["cache"] = cache;
    state.counters["rows"] = rows;
    state.counters["ms_ours"] = t_ours * 1e3 / it;
    state.counters["ms_ggml_fused"] = t_theirs * 1e3 / it;
    state.counters["ratio_vs_ggml"] = t_theirs / t_ours;
}

void register_all() {
    for (int n_threads : bench_thread_counts()) {
        for (int cache : {N_PROMPT, MAX_CACHE}) {
            const std::string tail = "threads:" + std::to_string(n_threads) + "/cache:" + std::to_string(cache);
            benchmark::RegisterBenchmark(("BM_DecodeAttention/" + tail).c_str(), BM_Attention, 1, n_threads, cache)
                ->UseManualTime()
                ->Iterations(n_threads == 1 ? 20 : 50)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_PromptAttention/" + tail).c_str(), BM_Attention, N_PROMPT, n_threads,
                                         cache)
                ->UseManualTime()
                ->Iterations(n_threads == 1 ? 2 : 5)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0}) {
        for (int n_threads : bench_thread_counts()) {
            for (int cache : {N_PROMPT, MAX_CACHE}) {
                const std::string tail = std::string(ggml_type_name(type)) + "/threads:" + std::to_string(n_threads) +
                                         "/cache:" + std::to_string(cache);
                const int iters = n_threads == 1 ? 1 : 3;
                benchmark::RegisterBenchmark(("BM_Prompt/" + tail).c_str(), BM_Prompt, type, n_threads, cache)
                    ->UseManualTime()
                    ->Iterations(iters)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("BM_Decode/" + tail).c_str(), BM_Decode, type, n_threads, cache)
                    ->UseManualTime()
                    ->Iterations(iters)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) { return bench::run_registered(argc, argv, register_all); }
