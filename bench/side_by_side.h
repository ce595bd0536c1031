// Side-by-side timing of a runtime against a reference in one run: the runtime's step and
// the reference's (ggml's own products, ggml's fused attention over the same cells, or
// another runtime) are timed in turn, the order rotating, several repetitions each, and
// compared by their medians, so that a burst of load on a shared machine falls on both
// alike and moves the figure little. The run ends with a table of the ratios.
//
// Environment: QMRE_BENCH_THREADS (one thread count instead of 1, 4 and 8),
// QMRE_BENCH_REPS (repetitions of each side, default 5), QMRE_BENCH_SIDE (run only the side
// of that name, e.g. under a profiler; the others count as taking no time).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "backend/ggml_bridge.h"
#include "bench_support.h"

namespace side_by_side {

using bench::clock_type;
using bench::seconds_since;

// A positive count from the environment; unset, empty or not above 0 gives the fallback.
inline int env_int(const char *name, int fallback) {
    const int n = bench::env_int(name, fallback);
    return n > 0 ? n : fallback;
}

// QMRE_BENCH_THREADS alone when set, otherwise 1, 4 and 8 (those the machine has).
inline std::vector<int> thread_counts() {
    const int one = env_int("QMRE_BENCH_THREADS", 0);
    if (one > 0) return {one};
    const int hw = std::max(1, (int)std::thread::hardware_concurrency());
    std::vector<int> out;
    for (int n : {1, 4, 8}) {
        if (n <= hw) out.push_back(n);
    }
    return out;
}

inline int repetitions() { return env_int("QMRE_BENCH_REPS", 5); }

inline double fastest(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One side of a comparison: a name and a step that answers its seconds (negative on failure).
struct side {
    std::string name;
    std::function<double()> step;
};

// Runs every side once per repetition, the first side of each round rotating, after one
// untimed warm-up round. Returns each side's seconds per repetition, or an empty list when
// a step failed.
inline std::vector<std::vector<double>> interleave(std::vector<side> sides, int reps) {
    const char *only = getenv("QMRE_BENCH_SIDE");
    if (only && *only) {
        for (side &s : sides) {
            if (s.name != only) s.step = [] { return 0.0; };
        }
    }
    std::vector<std::vector<double>> times(sides.size());
    for (const side &s : sides) {
        if (s.step() < 0) return {};
    }
    for (int r = 0; r < reps; ++r) {
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t i = (k + size_t(r)) % sides.size();
            const double t = sides[i].step();
            if (t < 0) return {};
            times[i].push_back(t);
        }
    }
    return times;
}

// Times a callable that answers false on failure: its seconds, or -1.
template <class F>
double timed(F &&f) {
    const auto t0 = clock_type::now();
    return f() ? seconds_since(t0) : -1.0;
}

// A row of the closing table.
struct row {
    std::string runtime, type, phase;
    int cells = 0, threads = 0;
    double ours_ms = 0.0, ref_ms = 0.0;         // medians per step
    double ours_min_ms = 0.0, ref_min_ms = 0.0; // the fastest steps (what a quiet machine would show)
    std::string ref_name;
    std::string note; // further figures
};

inline std::vector<row> &table() {
    static std::vector<row> rows;
    return rows;
}

// Records the row and sets the state's counters: the median times and ours' speed as a
// fraction of the reference's (1: as fast as the reference).
inline void report(benchmark::State &state, const row &r) {
    state.counters["ours_ms"] = r.ours_ms;
    state.counters["ref_ms"] = r.ref_ms;
    state.counters["ratio"] = r.ref_ms / r.ours_ms;
    state.counters["ratio_fastest"] = r.ref_min_ms / r.ours_min_ms;
    state.counters["threads"] = r.threads;
    state.counters["cells"] = r.cells;
    table().push_back(r);
}

inline void print_table(const char *title) {
    printf("\n%s\n(ratio = reference time / our time, from the medians; fastest: the same from the fastest"
           " steps; 1 = as fast as the reference)\n",
           title);
    printf("%-12s %-5s %-8s %5s %3s %10s %10s %7s %8s  %-24s %s\n", "runtime", "type", "phase", "cells", "thr",
           "ours ms", "ref ms", "ratio", "fastest", "reference", "notes");
    for (const row &r : table()) {
        printf("%-12s %-5s %-8s %5d %3d %10.2f %10.2f %7.3f %8.3f  %-24s %s\n", r.runtime.c_str(), r.type.c_str(),
               r.phase.c_str(), r.cells, r.threads, r.ours_ms, r.ref_ms, r.ref_ms / r.ours_ms,
               r.ref_min_ms / r.ours_min_ms, r.ref_name.c_str(), r.note.c_str());
    }
    // where more threads do worse
    std::map<std::string, std::map<int, double>> by_case;
    for (const row &r : table()) {
        by_case[r.runtime + " " + r.type + " " + r.phase + " " + std::to_string(r.cells)][r.threads] = r.ours_ms;
    }
    for (const auto &c : by_case) {
        const auto four = c.second.find(4), eight = c.second.find(8);
        if (four != c.second.end() && eight != c.second.end() && eight->second > four->second) {
            printf("slower at 8 threads than at 4: %s (%.2f ms against %.2f ms)\n", c.first.c_str(), eight->second,
                   four->second);
        }
    }
}

// A graph of ggml's own operations in a context of its own, allocated once and computed on
// the CPU backend.
struct ggml_graph_run {
    ggml_context *ctx = nullptr;
    ggml_gallocr_t alloc = nullptr;
    ggml_cgraph *graph = nullptr;

    explicit ggml_graph_run(size_t n_nodes) {
        ggml_init_params p = {ggml_tensor_overhead() * (n_nodes + 8) + ggml_graph_overhead_custom(n_nodes, false),
                              nullptr, true};
        ctx = ggml_init(p);
        graph = ggml_new_graph_custom(ctx, n_nodes, false);
    }
    ggml_graph_run(const ggml_graph_run &) = delete;
    ggml_graph_run &operator=(const ggml_graph_run &) = delete;
    virtual ~ggml_graph_run() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }

    bool allocate() {
        alloc = ggml_gallocr_new(qmre::ggml_bridge::cpu_buffer_type());
        return alloc && ggml_gallocr_alloc_graph(alloc, graph);
    }

    double seconds(int n_threads) {
        const auto t0 = clock_type::now();
        if (!qmre::ggml_bridge::graph_compute(graph, n_threads)) return -1.0;
        return seconds_since(t0);
    }
};

inline void fill_input(ggml_tensor *t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// The shape of a model's attention.
struct attention_shape {
    int n_layer = 0, n_head = 0, n_head_kv = 0, head_dim = 0;
    float max_bias = 0.0f; // ALiBi
};

// The dependency's own computation of what a runtime's step must at least do, in one graph:
// the products of a list of weights, each with `columns` activations (the runtime's own
// weight tensors in the buffers the runtime put them in), and, when a shape is given, ggml's
// fused attention (ggml_flash_attn_ext, accumulated in single precision) of n_tokens queries
// per layer over n_kv cells of a 16-bit cache of its own, laid out as the operation wants it
// (keys and values one row per cell), with a causal mask: the cheapest attention the
// dependency offers over the same cells.
struct ceiling : ggml_graph_run {
    ggml_context *cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buf = nullptr;

    ceiling(const std::vector<std::pair<ggml_tensor *, int>> &list, const attention_shape *s, int n_tokens, int n_kv)
        : ggml_graph_run(2 * list.size() + (s ? 4 * size_t(s->n_layer) : 0) + 16) {
        std::map<std::pair<int64_t, int>, ggml_tensor *> inputs; // one per row length and column count
        for (const auto &p : list) {
            ggml_tensor *&x = inputs[{p.first->ne[0], p.second}];
            if (!x) {
                x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.first->ne[0], p.second);
                ggml_set_input(x);
            }
            ggml_build_forward_expand(graph, ggml_mul_mat(ctx, p.first, x));
        }
        ggml_tensor *q = nullptr, *mask = nullptr;
        if (s) {
            ggml_init_params cp = {ggml_tensor_overhead() * (2 * size_t(s->n_layer) + 4), nullptr, true};
            cache_ctx = ggml_init(cp);
            std::vector<ggml_tensor *> ks, vs;
            for (int il = 0; il < s->n_layer; ++il) {
                ks.push_back(ggml_new_tensor_3d(cache_ctx, GGML_TYPE_F16, s->head_dim, n_kv, s->n_head_kv));
                vs.push_back(ggml_new_tensor_3d(cache_ctx, GGML_TYPE_F16, s->head_dim, n_kv, s->n_head_kv));
            }
            cache_buf = ggml_backend_alloc_ctx_tensors_from_buft(cache_ctx, qmre::ggml_bridge::cpu_buffer_type());
            if (!cache_buf) return;
            ggml_backend_buffer_clear(cache_buf, 0);
            q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s->head_dim, n_tokens, s->n_head);
            mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, n_tokens);
            ggml_set_input(q);
            ggml_set_input(mask);
            const float scale = 1.0f / sqrtf(float(s->head_dim));
            for (int il = 0; il < s->n_layer; ++il) {
                ggml_tensor *out =
                    ggml_flash_attn_ext(ctx, q, ks[size_t(il)], vs[size_t(il)], mask, scale, s->max_bias, 0.0f);
                ggml_prec_set_acc(out, GGML_PREC_F32);
                ggml_build_forward_expand(graph, out);
            }
        }
        if (!allocate()) return;
        for (const auto &in : inputs) fill_input(in.second);
        if (q) {
            fill_input(q);
            std::vector<ggml_fp16_t> mv(size_t(n_kv) * size_t(n_tokens));
            for (int j = 0; j < n_tokens; ++j) {
                const int pos = n_kv - n_tokens + j; // the query's own position
                for (int i = 0; i < n_kv; ++i) {
                    const float allowed = s->max_bias > 0.0f ? float(i - pos) : 0.0f;
                    mv[size_t(j) * size_t(n_kv) + size_t(i)] = ggml_fp32_to_fp16(i <= pos ? allowed : -INFINITY);
                }
            }
            ggml_backend_tensor_set(mask, mv.data(), 0, ggml_nbytes(mask));
        }
    }
    ~ceiling() override {
        if (cache_buf) ggml_backend_buffer_free(cache_buf);
        if (cache_ctx) ggml_free(cache_ctx);
    }
};

// Registers a case run once (its repetitions are inside), its time that of our medians.
inline void register_case(const std::string &name, std::function<void(benchmark::State &)> fn) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State &state) { fn(state); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

// The main of a bench whose cases `register_all` registers at run time; prints the table.
inline int main_with_table(int argc, char **argv, void (*register_all)(), const char *title) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table(title);
    return 0;
}

// printf into a string, for the notes of a row.
inline std::string strf(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string strf(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

} // namespace side_by_side
