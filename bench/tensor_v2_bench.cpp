// Benchmark of tensor library v2's matrix products and executor next to the ggml dependency's CPU
// backend, on the same shapes and thread counts in the same run.
//
//   mat-vec:  8 distinct weight matrices of 4096 x 4096 (ne00 x ne01), each times one column, in one
//             graph (as a runner's token graph reads one weight after another; 8 weights do not fit
//             in the last-level cache, so the figure is a memory-bandwidth figure). Reported as weight
//             bytes read per second, each library counting its own block bytes.
//   mat-mul:  one 4096 x 4096 weight times 128 columns, reported as FLOP/s (2 * 4096 * 4096 * 128).
//   hand-off: a graph of 256 multi-thread nodes on single-element tensors (no work in any node), as
//             time per node; the same for tensor library v1 and for ggml.
//
// Types Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and F16 run on both block layouts (F16 has one row layout, so it
// runs once); Q4_2 and Q4_3 exist only in the shuffled layout and are set beside the nearest type
// ggml has (Q4_0 and Q4_1). ggml's weights sit in its plain CPU buffer, so both libraries read the
// quantised rows as stored. A summary table with the ratios follows the benchmark output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#ifndef QMRE_GGML_BACKEND_DIR
#define QMRE_GGML_BACKEND_DIR ""
#endif

namespace {

const int K = 4096;
const int ROWS = 4096;
const int N_WEIGHTS = 8;
const int MATMUL_COLS = 128;
const int HANDOFF_NODES = 256;
const int THREADS[] = {1, 4, 8};

enum Kind { MATVEC = 0, MATMUL = 1 };

struct TypeCase {
    const char* name;
    ggml_v2_type v2;
    ggml_type dep;
    bool shuffled_only;
};

const TypeCase CASES[] = {
    {"Q4_0", GGML_V2_TYPE_Q4_0, GGML_TYPE_Q4_0, false}, {"Q4_1", GGML_V2_TYPE_Q4_1, GGML_TYPE_Q4_1, false},
    {"Q5_0", GGML_V2_TYPE_Q5_0, GGML_TYPE_Q5_0, false}, {"Q5_1", GGML_V2_TYPE_Q5_1, GGML_TYPE_Q5_1, false},
    {"Q8_0", GGML_V2_TYPE_Q8_0, GGML_TYPE_Q8_0, false}, {"F16", GGML_V2_TYPE_F16, GGML_TYPE_F16, false},
    {"Q4_2", GGML_V2_TYPE_Q4_2, GGML_TYPE_Q4_0, true},  {"Q4_3", GGML_V2_TYPE_Q4_3, GGML_TYPE_Q4_1, true},
};
const int N_CASES = (int)(sizeof(CASES) / sizeof(CASES[0]));

// layout argument: 1 = unshuffled (current), 0 = shuffled, 2 = the type has one layout only (F16)
const char* layout_name(int layout) { return layout == 1 ? "unshuffled" : layout == 0 ? "shuffled" : "-"; }

const std::vector<float>& weight_floats() {
    static const std::vector<float> v = [] {
        std::vector<float> f((size_t)K * ROWS);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& x : f) x = d(rng);
        return f;
    }();
    return v;
}

std::vector<float> random_floats(size_t n, unsigned seed) {
    std::vector<float> v(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float& f : v) f = d(rng);
    return v;
}

// Seconds per call of `compute` under the benchmark loop, after one call that sizes buffers and
// starts threads.
template <class F>
double seconds_per_call(benchmark::State& state, F compute) {
    compute();
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        compute();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return total / (double)state.iterations();
}

// Results for the summary: key -> the values of every repetition. Keys: "v2|case|layout|kind|thr",
// "dep|deptype|kind|thr", "handoff|lib|thr". The summary shows the median of the repetitions: run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on a shared machine, so that
// both libraries see the same drift of its load.
std::map<std::string, std::vector<double>> g_result;

void record_rate(const std::string& key, double v) { g_result[key].push_back(v); }
void record_time(const std::string& key, double v) { g_result[key].push_back(v); }

std::string key_of(const char* a, const std::string& b, int c, int d, int e) {
    char s[128];
    snprintf(s, sizeof(s), "%s|%s|%d|%d|%d", a, b.c_str(), c, d, e);
    return s;
}

// ---------------- tensor library v2 ----------------

// The weights of one type and layout, kept across the thread counts of that type.
struct V2Weights {
    int type_case = -1, layout = -1;
    ggml_v2_context* ctx = nullptr;
    ggml_v2_tensor* w[N_WEIGHTS] = {};
    size_t wbytes = 0;
    ~V2Weights() {
        if (ctx) ggml_v2_free(ctx);
    }
};

V2Weights& v2_weights(int type_case, int layout) {
    static V2Weights cache;
    if (cache.type_case == type_case && cache.layout == layout) return cache;
    if (cache.ctx) ggml_v2_free(cache.ctx);
    cache.ctx = nullptr;
    const TypeCase& tc = CASES[type_case];
    SetQuantsUnshuffled(layout != 0);
    cache.wbytes = (size_t)ROWS * K / (size_t)ggml_v2_blck_size(tc.v2) * ggml_v2_type_size(tc.v2);
    const size_t work = (size_t)K * MATMUL_COLS * 4 * 3;
    ggml_v2_init_params ip = {cache.wbytes * N_WEIGHTS + work + (32u << 20), nullptr, false};
    cache.ctx = ggml_v2_init(ip);
    const std::vector<float>& f = weight_floats();
    for (int i = 0; i < N_WEIGHTS; i++) {
        cache.w[i] = ggml_v2_new_tensor_2d(cache.ctx, tc.v2, K, ROWS);
        int64_t hist[16] = {0};
        if (tc.v2 == GGML_V2_TYPE_F16)
            ggml_v2_fp32_to_fp16_row(f.data(), (ggml_v2_fp16_t*)cache.w[i]->data, f.size());
        else if (layout == 0)
            ggml_v2_quantize_chunk_v2(tc.v2, f.data(), cache.w[i]->data, 0, (int)f.size(), hist);
        else
            ggml_v2_quantize_chunk(tc.v2, f.data(), cache.w[i]->data, 0, (int)f.size(), hist);
    }
    cache.type_case = type_case;
    cache.layout = layout;
    return cache;
}

void BM_v2(benchmark::State& state) {
    const int type_case = (int)state.range(0), layout = (int)state.range(1), kind = (int)state.range(2),
              threads = (int)state.range(3);
    V2Weights& W = v2_weights(type_case, layout);
    SetQuantsUnshuffled(layout != 0);
    const int cols = kind == MATVEC ? 1 : MATMUL_COLS;
    const int n_nodes = kind == MATVEC ? N_WEIGHTS : 1;

    // the graph's tensors go into a small context of their own, freed at the end
    const size_t gbytes = (size_t)K * cols * 4 * 3 + (size_t)ROWS * cols * 4 * n_nodes + (4u << 20);
    ggml_v2_init_params ip = {gbytes, nullptr, false};
    ggml_v2_context* ctx = ggml_v2_init(ip);
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, cols);
    {
        const std::vector<float> f = random_floats((size_t)K * cols, 2);
        memcpy(x->data, f.data(), f.size() * sizeof(float));
    }
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph());
    for (int i = 0; i < n_nodes; i++) ggml_v2_build_forward_expand(g.get(), ggml_v2_mul_mat(ctx, W.w[i], x));
    g->n_threads = threads;
    const double per_compute = seconds_per_call(state, [&] { ggml_v2_graph_compute(ctx, g.get()); });
    const double value = kind == MATVEC ? (double)W.wbytes * n_nodes / per_compute / 1e9
                                        : 2.0 * K * ROWS * cols / per_compute / 1e9;
    state.counters[kind == MATVEC ? "weight_GB/s" : "GFLOP/s"] = value;
    record_rate(key_of("v2", CASES[type_case].name, layout, kind, threads), value);
    ggml_v2_free(ctx);
}

void BM_v2_handoff(benchmark::State& state) {
    const int threads = (int)state.range(0);
    ggml_v2_init_params ip = {(size_t)HANDOFF_NODES * 1024 + (1u << 20), nullptr, false};
    ggml_v2_context* ctx = ggml_v2_init(ip);
    ggml_v2_tensor* t = ggml_v2_new_f32(ctx, 1.0f);
    ggml_v2_tensor* one = ggml_v2_new_f32(ctx, 1.0f);
    for (int i = 0; i < HANDOFF_NODES; i++) t = ggml_v2_mul(ctx, t, one);  // MUL runs on every thread
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph());
    ggml_v2_build_forward_expand(g.get(), t);
    g->n_threads = threads;
    const double us = seconds_per_call(state, [&] { ggml_v2_graph_compute(ctx, g.get()); }) / HANDOFF_NODES * 1e6;
    state.counters["us/node"] = us;
    record_time(key_of("handoff", "v2", 0, 0, threads), us);
    ggml_v2_free(ctx);
}

void BM_v1_handoff(benchmark::State& state) {
    const int threads = (int)state.range(0);
    ggml_v1_init_params ip = {(size_t)HANDOFF_NODES * 1024 + (1u << 20), nullptr};
    ggml_v1_context* ctx = ggml_v1_init(ip);
    ggml_v1_tensor* t = ggml_v1_new_f32(ctx, 1.0f);
    ggml_v1_tensor* zero = ggml_v1_new_f32(ctx, 0.0f);
    for (int i = 0; i < HANDOFF_NODES; i++) t = ggml_v1_add(ctx, t, zero);  // ADD runs on every thread
    std::unique_ptr<ggml_v1_cgraph> g(new ggml_v1_cgraph());
    ggml_v1_build_forward_expand(g.get(), t);
    g->n_threads = threads;
    const double us = seconds_per_call(state, [&] { ggml_v1_graph_compute(ctx, g.get()); }) / HANDOFF_NODES * 1e6;
    state.counters["us/node"] = us;
    record_time(key_of("handoff", "v1", 0, 0, threads), us);
    ggml_v1_free(ctx);
}

// ---------------- the ggml dependency ----------------

struct Dep {
    ggml_backend_dev_t dev = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_set_n_threads_t set_threads = nullptr;
    bool ok = false;
};

Dep& dep() {
    static Dep d = [] {
        Dep r;
        const char* env = getenv("QMRE_GGML_BACKEND_DIR");
        ggml_backend_load_all_from_path(env && *env ? env : QMRE_GGML_BACKEND_DIR);
        r.dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (!r.dev) return r;
        r.backend = ggml_backend_dev_init(r.dev, nullptr);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(r.dev);
        r.set_threads = (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
        r.ok = r.backend != nullptr && r.set_threads != nullptr;
        return r;
    }();
    return d;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// ggml's weights of one type in the plain CPU buffer, kept across thread counts.
struct DepWeights {
    ggml_type type = GGML_TYPE_COUNT;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor* w[N_WEIGHTS] = {};
    void clear() {
        if (buf) ggml_backend_buffer_free(buf);
        if (ctx) ggml_free(ctx);
        buf = nullptr;
        ctx = nullptr;
    }
    ~DepWeights() { clear(); }
};

DepWeights& dep_weights(ggml_type t) {
    static DepWeights cache;
    if (cache.type == t) return cache;
    cache.clear();
    ggml_init_params p = {ggml_tensor_overhead() * (N_WEIGHTS + 2), nullptr, true};
    cache.ctx = ggml_init(p);
    for (int i = 0; i < N_WEIGHTS; i++) cache.w[i] = ggml_new_tensor_2d(cache.ctx, t, K, ROWS);
    cache.buf = ggml_backend_alloc_ctx_tensors_from_buft(cache.ctx, ggml_backend_dev_buffer_type(dep().dev));
    ggml_backend_buffer_set_usage(cache.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const std::vector<float>& f = weight_floats();
    std::vector<uint8_t> q(ggml_nbytes(cache.w[0]));
    ggml_quantize_chunk(t, f.data(), q.data(), 0, ROWS, K, nullptr);
    for (int i = 0; i < N_WEIGHTS; i++) ggml_backend_tensor_set(cache.w[i], q.data(), 0, q.size());
    cache.type = t;
    return cache;
}

// Computes graph `g` (inputs already set) under the benchmark loop; returns seconds per compute.
double dep_time(benchmark::State& state, ggml_cgraph* g, int threads) {
    dep().set_threads(dep().backend, threads);
    return seconds_per_call(state, [&] { ggml_backend_graph_compute(dep().backend, g); });
}

void BM_dep(benchmark::State& state) {
    const ggml_type t = (ggml_type)state.range(0);
    const int kind = (int)state.range(1), threads = (int)state.range(2);
    if (!dep().ok) {
        state.SkipWithError("the ggml CPU backend could not be loaded");
        return;
    }
    DepWeights& W = dep_weights(t);
    const int cols = kind == MATVEC ? 1 : MATMUL_COLS;
    const int n_nodes = kind == MATVEC ? N_WEIGHTS : 1;

    ggml_init_params p = {ggml_tensor_overhead() * (size_t)(n_nodes + 8) + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, cols);
    ggml_set_input(x);
    ggml_cgraph* g = ggml_new_graph(ctx);
    for (int i = 0; i < n_nodes; i++) {
        ggml_tensor* y = ggml_mul_mat(ctx, W.w[i], x);
        ggml_set_output(y);
        ggml_build_forward_expand(g, y);
    }
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(dep().backend));
    ggml_gallocr_alloc_graph(galloc, g);
    {
        const std::vector<float> f = random_floats((size_t)K * cols, 2);
        ggml_backend_tensor_set(x, f.data(), 0, f.size() * sizeof(float));
    }
    const double per_compute = dep_time(state, g, threads);
    const double value = kind == MATVEC ? (double)ggml_nbytes(W.w[0]) * n_nodes / per_compute / 1e9
                                        : 2.0 * K * ROWS * cols / per_compute / 1e9;
    state.counters[kind == MATVEC ? "weight_GB/s" : "GFLOP/s"] = value;
    state.SetLabel(ggml_backend_buft_name(ggml_backend_dev_buffer_type(dep().dev)));
    record_rate(key_of("dep", ggml_type_name(t), 0, kind, threads), value);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
}

void BM_dep_handoff(benchmark::State& state) {
    const int threads = (int)state.range(0);
    if (!dep().ok) {
        state.SkipWithError("the ggml CPU backend could not be loaded");
        return;
    }
    ggml_init_params p = {ggml_tensor_overhead() * (size_t)(HANDOFF_NODES + 8) + ggml_graph_overhead(), nullptr,
                          true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_input(t);
    ggml_set_input(one);
    ggml_tensor* y = t;
    for (int i = 0; i < HANDOFF_NODES; i++) y = ggml_mul(ctx, y, one);
    ggml_set_output(y);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(dep().backend));
    ggml_gallocr_alloc_graph(galloc, g);
    const float v = 1.0f;
    ggml_backend_tensor_set(t, &v, 0, sizeof(v));
    ggml_backend_tensor_set(one, &v, 0, sizeof(v));
    const double us = dep_time(state, g, threads) / HANDOFF_NODES * 1e6;
    state.counters["us/node"] = us;
    record_time(key_of("handoff", "ggml", 0, 0, threads), us);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
}

// ---------------- registration and summary ----------------

// Each v2 benchmark is followed by ggml's on the same shape and thread count, so that the two run
// close together on a machine whose load drifts; the summary takes the median of each one's runs.
void register_all() {
    for (int c = 0; c < N_CASES; c++) {
        std::vector<int> layouts;
        if (CASES[c].v2 == GGML_V2_TYPE_F16)
            layouts = {2};
        else if (CASES[c].shuffled_only)
            layouts = {0};
        else
            layouts = {1, 0};
        for (int layout : layouts)
            for (int kind : {MATVEC, MATMUL})
                for (int thr : THREADS) {
                    const std::string shape = std::string(kind == MATVEC ? "/matvec" : "/matmul") + "/threads:" +
                                              std::to_string(thr);
                    benchmark::RegisterBenchmark(
                        (std::string("v2/") + CASES[c].name + "/" + layout_name(layout) + shape).c_str(), BM_v2)
                        ->Args({c, layout, kind, thr})
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond)
                        ->MinTime(0.3);
                    benchmark::RegisterBenchmark((std::string("ggml_plain/") + ggml_type_name(CASES[c].dep) + shape).c_str(),
                                                 BM_dep)
                        ->Args({(int)CASES[c].dep, kind, thr})
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond)
                        ->MinTime(0.3);
                }
    }
    for (int thr : THREADS) {
        benchmark::RegisterBenchmark(("handoff/v2/threads:" + std::to_string(thr)).c_str(), BM_v2_handoff)
            ->Arg(thr)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("handoff/v1/threads:" + std::to_string(thr)).c_str(), BM_v1_handoff)
            ->Arg(thr)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("handoff/ggml/threads:" + std::to_string(thr)).c_str(), BM_dep_handoff)
            ->Arg(thr)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
    }
}

double result(const std::string& key) {
    auto it = g_result.find(key);
    if (it == g_result.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The 1-minute load average: the figures mean little on a machine that is busy with other work.
std::string load_average() {
    char buf[64] = {0};
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(buf, sizeof(buf), f)) buf[0] = 0;
        fclose(f);
    }
    std::string s(buf);
    return s.substr(0, s.find(' '));
}

void print_summary(const std::string& load_before) {
    printf("\nSummary: tensor library v2 beside ggml's CPU backend (weights in its plain CPU buffer), the median\n"
           "of the repetitions of each benchmark; load average %s before the run, %s after\n",
           load_before.c_str(), load_average().c_str());
    for (int kind : {MATVEC, MATMUL}) {
        if (kind == MATVEC)
            printf("\nmat-vec: %d weights of %d x %d times one column, weight GB/s (each library's own block bytes)\n",
                   N_WEIGHTS, K, ROWS);
        else
            printf("\nmat-mul: %d x %d times %d columns, GFLOP/s\n", K, ROWS, MATMUL_COLS);
        printf("%-5s %-10s %4s %9s %9s %8s  %-6s %s\n", "type", "layout", "thr", "v2", "ggml", "v2/ggml", "ggml", "note");
        for (int c = 0; c < N_CASES; c++)
            for (int layout : {1, 0, 2}) {
                if (result(key_of("v2", CASES[c].name, layout, kind, 1)) == 0) continue;
                for (int thr : THREADS) {
                    const double v = result(key_of("v2", CASES[c].name, layout, kind, thr));
                    const double d = result(key_of("dep", ggml_type_name(CASES[c].dep), 0, kind, thr));
                    const double v4 = result(key_of("v2", CASES[c].name, layout, kind, 4));
                    const char* note = thr == 8 && v4 > 0 && v < v4 ? "slower on 8 threads than on 4" : "";
                    printf("%-5s %-10s %4d %9.2f %9.2f %7.1f%%  %-6s %s\n", CASES[c].name, layout_name(layout), thr,
                           v, d, d > 0 ? 100 * v / d : 0.0, ggml_type_name(CASES[c].dep), note);
                }
            }
    }
    printf("\nhand-off: empty graph of %d multi-thread nodes, microseconds per node\n", HANDOFF_NODES);
    printf("%4s %9s %9s %9s\n", "thr", "v2", "v1", "ggml");
    for (int thr : THREADS)
        printf("%4d %9.3f %9.3f %9.3f\n", thr, result(key_of("handoff", "v2", 0, 0, thr)),
               result(key_of("handoff", "v1", 0, 0, thr)), result(key_of("handoff", "ggml", 0, 0, thr)));
    printf("(Q4_0 blocks are 20 bytes in v2 and 18 in ggml, Q4_1 24 and 20, Q8_0 36 and 34; Q5_0, Q5_1 and F16 are\n"
           " the same size in both. Q4_2 and Q4_3 are set beside ggml's Q4_0 and Q4_1.)\n");
}

}  // namespace

int main(int argc, char** argv) {
    ggml_log_set(quiet_log, nullptr);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string load_before = load_average();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(load_before);
    return 0;
}
