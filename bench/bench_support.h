// What the benchmarks share: wall-clock timing, the environment's settings, the 1.1B-shaped
// LLaMA they run (random weights: speed does not depend on their values), and the counters
// that set a runner's time beside ggml's own time for the same weight products.
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_fixtures.h"
#include "backend/ggml_bridge.h"
#include "runtime/graph/llama_attention.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_model.h"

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
inline fixtures::model_recipe llama_1b_recipe(ggml_type type) {
    fixtures::model_recipe desc;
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

// The same with the ceiling of a long cache: ggml's products plus ggml's own attention over
// the same cells (`attention` seconds), and our ratio to it (1: as fast as the dependency).
inline void report_against_ceiling(benchmark::State &state, int tokens_per_iteration, double ours, double products,
                                   double attention, int n_threads) {
    report_against_products(state, tokens_per_iteration, ours, products, n_threads);
    const double iters = (double)state.iterations();
    state.counters["ggml_ceiling_tok_per_s"] = tokens_per_iteration * iters / (products + attention);
    state.counters["ratio_vs_ceiling"] = (products + attention) / ours;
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

// The main of a benchmark whose cases register_all registers at run time.
inline int run_registered(int argc, char **argv, void (*register_all)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The thread counts a benchmark runs at: QMRE_BENCH_THREADS alone when set, otherwise 1,
// 4 and 8 (those the machine has).
inline std::vector<int> bench_thread_counts() {
    if (env_int("QMRE_BENCH_THREADS", 0) > 0) return {env_int("QMRE_BENCH_THREADS", 0)};
    const int hw = std::max(1, (int)std::thread::hardware_concurrency());
    std::vector<int> out;
    for (int n : {1, 4, 8}) {
        if (n <= hw) out.push_back(n);
    }
    return out;
}

// The weight products of one batch of a GGUF llama model: every matrix of every layer with
// n_tokens activations, and the output matrix with n_out (the rows the batch keeps).
inline std::vector<std::pair<ggml_tensor *, int>> llama_products(const llama_model &model, int n_tokens, int n_out) {
    std::vector<std::pair<ggml_tensor *, int>> out;
    for (const llama_layer &l : model.layers) {
        for (ggml_tensor *w : {l.attn_q, l.attn_k, l.attn_v, l.attn_output, l.ffn_gate, l.ffn_up, l.ffn_down}) {
            out.emplace_back(w, n_tokens);
        }
    }
    out.emplace_back(model.output, n_out);
    return out;
}

// Marks the context's first n cells as holding positions 0 .. n - 1 of sequence 0, so that
// the next batch attends to n cells. Their keys and values stay as they are: attention
// costs the same whatever they hold.
inline void occupy_cells(llama_context *ctx, int n) {
    llama_kv_cache &kv = ctx->kv_self;
    llama_kv_cache_clear_cells(kv);
    for (int i = 0; i < n && i < (int)kv.size; ++i) {
        kv.cells[(size_t)i].pos = i;
        kv.cells[(size_t)i].seq_id.insert(0);
    }
    kv.head = (uint32_t)std::min<int>(n, (int)kv.size - 1);
}

// Which attention a benchmark graph computes: the one the context's graph takes for the
// batch (our decode operation under 32 rows, ggml's fused attention above, on a 16-bit
// cache), or ggml's own fused attention whatever the rows (the dependency's ceiling).
enum class attention_kind { as_the_graph, ggml_fused, ours };

// Small pseudo-random values, the same every run.
inline void fill_pseudo_random(ggml_tensor *t) {
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> v((size_t)n);
        for (int64_t i = 0; i < n; ++i) v[(size_t)i] = ggml_fp32_to_fp16((float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<float> v((size_t)n);
        for (int64_t i = 0; i < n; ++i) v[(size_t)i] = (float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

// The shape of a cache: its keys and values (a cell's heads side by side, layer after
// layer; values transposed when v_trans) and the heads of the model that reads it.
struct cache_view {
    ggml_tensor *k, *v;
    bool v_trans;
    int64_t n_ctx, n_layer, d, n_head, n_head_kv;

    static cache_view of(const llama_context &lctx) {
        const llama_hparams &hp = lctx.model.hparams;
        return {lctx.kv_self.k, lctx.kv_self.v, lctx.kv_self.v_trans, (int64_t)lctx.kv_self.size, (int64_t)hp.n_layer,
                (int64_t)hp.n_embd_head(), (int64_t)hp.n_head, (int64_t)hp.n_head_kv};
    }
};

// The attention of a batch of n_tokens rows over n_kv cells of a cache, and nothing else:
// every layer's attention operations on its cached keys and values, the rows the last
// n_tokens positions of one sequence (each row allows the cells up to its own), the
// queries small pseudo-random values.
struct attention_only : ggml_run {
    attention_only(const llama_context &lctx, int n_kv, int n_tokens,
                   attention_kind kind = attention_kind::as_the_graph)
        : attention_only(cache_view::of(lctx), n_kv, n_tokens, kind) {}

    attention_only(const cache_view &kv, int n_kv, int n_tokens, attention_kind kind = attention_kind::as_the_graph)
        : ggml_run(8 * kv.n_layer + 16) {
        const int64_t d = kv.d, n_head = kv.n_head, n_head_kv = kv.n_head_kv, gqa = d * n_head_kv;
        const int64_t n_ctx = kv.n_ctx;
        const float scale = 1.0f / std::sqrt((float)d);
        const size_t esk = ggml_element_size(kv.k), esv = ggml_element_size(kv.v);
        ggml_tensor *mask = ggml_new_tensor_2d(ctx, kv.v_trans ? GGML_TYPE_F32 : GGML_TYPE_F16, n_kv, n_tokens);
        ggml_set_input(mask);
        std::vector<ggml_tensor *> queries;
        for (int64_t il = 0; il < kv.n_layer; ++il) {
            ggml_tensor *q_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n_head, n_tokens);
            ggml_set_input(q_in);
            queries.push_back(q_in);
            ggml_tensor *q = ggml_permute(ctx, q_in, 0, 2, 1, 3);
            ggml_tensor *k = ggml_view_3d(ctx, kv.k, d, n_kv, n_head_kv, esk * gqa, esk * d, esk * gqa * n_ctx * il);
            ggml_tensor *out = nullptr;
            if (!kv.v_trans) {
                ggml_tensor *v = ggml_view_3d(ctx, kv.v, d, n_kv, n_head_kv, esv * gqa, esv * d, esv * gqa * n_ctx * il);
                if ((n_tokens < 32 && kind == attention_kind::as_the_graph) || kind == attention_kind::ours) {
                    out = llm_attention_few_rows(ctx, q_in, k, v, mask, scale);
                } else {
                    out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
                    ggml_prec_set_acc(out, GGML_PREC_F32);
                }
            } else {
                ggml_tensor *kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
                ggml_tensor *v = ggml_view_3d(ctx, kv.v, n_kv, d, n_head_kv, esv * n_ctx, esv * n_ctx * d,
                                              esv * n_ctx * gqa * il);
                out = ggml_cont_2d(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v, kq), 0, 2, 1, 3), d * n_head, n_tokens);
            }
            ggml_build_forward_expand(graph, out);
        }
        allocate();
        for (ggml_tensor *t : queries) fill_pseudo_random(t);
        const float neg_inf = -std::numeric_limits<float>::infinity();
        std::vector<float> m((size_t)(n_kv * n_tokens));
        for (int64_t j = 0; j < n_tokens; ++j) {
            for (int64_t c = 0; c < n_kv; ++c) m[(size_t)(j * n_kv + c)] = c <= n_kv - n_tokens + j ? 0.0f : neg_inf;
        }
        if (mask->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(m.size());
            ggml_fp32_to_fp16_row(m.data(), h.data(), (int64_t)m.size());
            ggml_backend_tensor_set(mask, h.data(), 0, ggml_nbytes(mask));
        } else {
            ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));
        }
    }
};

} // namespace bench
