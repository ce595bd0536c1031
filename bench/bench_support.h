// What the benchmarks share: wall-clock timing, the environment's settings, the 1.1B-shaped
// LLaMA they run (random weights: speed does not depend on their values), and the counters
// that set a runner's time beside ggml's own time for the same weight products.
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_fixtures.h"
#include "runtime/ggml_bridge.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

inline int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// QMRE_BENCH_THREADS, by default min(8, cores).
inline int bench_threads() {
    const int hw = (int)std::thread::hardware_concurrency();
    return env_int("QMRE_BENCH_THREADS", std::max(1, std::min(8, hw)));
}

// 22 layers (QMRE_BENCH_LAYERS), n_embd 2048, 32 heads over 4 key/value heads, ffn 5632,
// vocab 32000, the matrices of `type`.
inline fixtures::model_spec llama_1b_spec(ggml_type type) {
    fixtures::model_spec desc;
    desc.arch = "llama";
    desc.n_ctx_train = 2048;
    desc.n_embd = 2048;
    desc.n_head = 32;
    desc.n_head_kv = 4;
    desc.n_layer = (uint32_t)env_int("QMRE_BENCH_LAYERS", 22);
    desc.n_ff = 5632;
    desc.weight_type = type;
    for (int i = (int)desc.vocab.tokens.size(); i < 32000; ++i) desc.vocab.add("x" + std::to_string(i), 0.0f, 1);
    return desc;
}

// Tokens per second of ours and of ggml's products over the state's iterations, and their
// ratio (1: as fast as the products alone).
inline void report_against_products(benchmark::State &state, int tokens_per_iteration, double ours, double theirs,
                                    int n_threads) {
    const double iters = (double)state.iterations();
    state.counters["tok_per_s"] = tokens_per_iteration * iters / ours;
    state.counters["ggml_products_tok_per_s"] = tokens_per_iteration * iters / theirs;
    state.counters["ratio_vs_ggml"] = theirs / ours;
    state.counters["threads"] = n_threads;
}

// A graph of ggml's own operations, allocated once and computed on the CPU backend.
struct ggml_run {
    ggml_context *ctx = nullptr;
    ggml_gallocr_t alloc = nullptr;
    ggml_cgraph *graph = nullptr;

    explicit ggml_run(size_t n_nodes) {
        ggml_init_params p = {ggml_tensor_overhead() * (n_nodes + 8) + ggml_graph_overhead_custom(n_nodes, false),
                              nullptr, true};
        ctx = ggml_init(p);
        graph = ggml_new_graph_custom(ctx, n_nodes, false);
    }
    ggml_run(const ggml_run &) = delete;
    ggml_run &operator=(const ggml_run &) = delete;
    ~ggml_run() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }

    // Allocates the graph built so far.
    void allocate() {
        alloc = ggml_gallocr_new(qmre::ggml_bridge::cpu_buffer_type());
        ggml_gallocr_alloc_graph(alloc, graph);
    }

    double seconds(int n_threads) {
        const auto t0 = clock_type::now();
        qmre::ggml_bridge::graph_compute(graph, n_threads);
        return seconds_since(t0);
    }
};

// ggml's own computation of a list of weight products, each weight with `columns`
// activations: the same weights in the same buffer types as the runner multiplies them.
struct weight_products : ggml_run {
    explicit weight_products(const std::vector<std::pair<ggml_tensor *, int>> &products)
        : ggml_run(2 * products.size() + 16) {
        // one activation matrix per row length and column count
        std::map<std::pair<int64_t, int>, ggml_tensor *> inputs;
        for (const auto &prod : products) {
            ggml_tensor *&x = inputs[{prod.first->ne[0], prod.second}];
            if (!x) {
                x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, prod.first->ne[0], prod.second);
                ggml_set_input(x);
            }
            ggml_build_forward_expand(graph, ggml_mul_mat(ctx, prod.first, x));
        }
        allocate();
        for (const auto &in : inputs) {
            ggml_tensor *t = in.second;
            std::vector<float> v((size_t)ggml_nelements(t));
            for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
};

} // namespace bench
