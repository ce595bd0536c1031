// Benchmark of tensor library v2's quantised matrix products next to the ggml dependency's CPU
// backend on the same shapes and thread counts.
//
//   mat-vec: Q4_0 and Q8_0 weights of 4096 x 4096 and 4096 x 11008 (ne00 x ne01) times one column,
//            reported as weight bytes read per second (each library's own block size);
//   mat-mul: the same weights times 512 columns, reported as FLOP/s (2 * ne00 * ne01 * 512).
//
// ggml runs once with its weights in a plain CPU buffer (the same job as ours: the quantised rows
// read as stored) and once in the best buffer type the CPU device offers for the product (an extra
// buffer type that repacks the weights), for reference. Each compute holds REPEAT independent product
// nodes over the same operands, so that the per-compute start of worker threads (tensor library v2
// creates its workers in every graph computation) is spread over several nodes, in both libraries.
// A summary with the ratios follows the benchmark table.
#include <benchmark/benchmark.h>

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
#include "ggml_v2.h"

#ifndef QMRE_GGML_BACKEND_DIR
#define QMRE_GGML_BACKEND_DIR ""
#endif

namespace {

const int K = 4096;
const int REPEAT_MATVEC = 16;
const int MATMUL_COLS = 512;

std::vector<float> random_floats(size_t n, unsigned seed) {
    std::vector<float> v(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float& f : v) f = d(rng);
    return v;
}

// name -> (library -> value): GB/s for mat-vec, GFLOP/s for mat-mul
std::map<std::string, std::map<std::string, double>> g_summary;

std::string shape_key(int type, int rows, int cols, int threads) {
    char b[96];
    snprintf(b, sizeof(b), "%s %dx%d x %d col%s, %d thr", type == 0 ? "Q4_0" : "Q8_0", K, rows, cols,
             cols == 1 ? "" : "s", threads);
    return b;
}

struct Timer {
    double total = 0;
    std::chrono::steady_clock::time_point t0;
    void start() { t0 = std::chrono::steady_clock::now(); }
    void stop() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
};

// ---------------- tensor library v2 ----------------

ggml_v2_type v2_type(int t) { return t == 0 ? GGML_V2_TYPE_Q4_0 : GGML_V2_TYPE_Q8_0; }
ggml_type dep_type(int t) { return t == 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_Q8_0; }

void BM_v2(benchmark::State& state) {
    const int type = (int)state.range(0);
    const int rows = (int)state.range(1);
    const int cols = (int)state.range(2);
    const int threads = (int)state.range(3);
    const int repeat = cols == 1 ? REPEAT_MATVEC : 1;
    SetQuantsUnshuffled(true);  // the current block layout

    const ggml_v2_type t = v2_type(type);
    const size_t wbytes = (size_t)rows * K / 32 * ggml_v2_type_size(t);
    const size_t xbytes = (size_t)K * cols * 4;
    const size_t work = (size_t)K * cols / 32 * 40 * (size_t)repeat + (size_t)rows * cols * 4 * repeat;
    ggml_v2_init_params ip = {wbytes + xbytes + work + (64u << 20), nullptr, false};
    ggml_v2_context* ctx = ggml_v2_init(ip);

    ggml_v2_tensor* w = ggml_v2_new_tensor_2d(ctx, t, K, rows);
    {
        const std::vector<float> f = random_floats((size_t)K * rows, 1);
        int64_t hist[16] = {0};
        ggml_v2_quantize_chunk(t, f.data(), w->data, 0, (int)f.size(), hist);
    }
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, cols);
    {
        const std::vector<float> f = random_floats((size_t)K * cols, 2);
        memcpy(x->data, f.data(), f.size() * sizeof(float));
    }
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph());
    for (int r = 0; r < repeat; r++) ggml_v2_build_forward_expand(g.get(), ggml_v2_mul_mat(ctx, w, x));
    g->n_threads = threads;
    ggml_v2_graph_compute(ctx, g.get());  // sizes the work buffer once

    Timer tm;
    for (auto _ : state) {
        tm.start();
        ggml_v2_graph_compute(ctx, g.get());
        tm.stop();
    }
    const double nodes = (double)state.iterations() * repeat;
    if (cols == 1) {
        const double gbs = (double)wbytes * nodes / tm.total / 1e9;
        state.counters["weight_GB/s"] = gbs;
        g_summary[shape_key(type, rows, cols, threads)]["v2"] = gbs;
    } else {
        const double gflops = 2.0 * K * rows * cols * nodes / tm.total / 1e9;
        state.counters["GFLOP/s"] = gflops;
        g_summary[shape_key(type, rows, cols, threads)]["v2"] = gflops;
    }
    state.counters["ms/product"] = tm.total / nodes * 1e3;
    g_summary[shape_key(type, rows, cols, threads)]["v2_ms"] = tm.total / nodes * 1e3;
    ggml_v2_free(ctx);
}

// ---------------- the ggml dependency ----------------

struct Dep {
    ggml_backend_dev_t dev = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_set_n_threads_t set_threads = nullptr;
    std::vector<ggml_backend_buffer_type_t> extra;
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
        auto get_extra =
            (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts");
        if (get_extra)
            for (ggml_backend_buffer_type_t* p = get_extra(r.dev); p && *p; p++) r.extra.push_back(*p);
        r.ok = r.backend != nullptr && r.set_threads != nullptr;
        return r;
    }();
    return d;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// A weight tensor of ggml placed in `buft`, filled with quantised rows.
struct DepWeight {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor* w = nullptr;
    ~DepWeight() {
        if (buf) ggml_backend_buffer_free(buf);
        if (ctx) ggml_free(ctx);
    }
};

std::unique_ptr<DepWeight> make_weight(ggml_type t, int rows, ggml_backend_buffer_type_t buft, bool fill = true) {
    std::unique_ptr<DepWeight> dw(new DepWeight());
    ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
    dw->ctx = ggml_init(p);
    dw->w = ggml_new_tensor_2d(dw->ctx, t, K, rows);
    dw->buf = ggml_backend_alloc_ctx_tensors_from_buft(dw->ctx, buft);
    if (!dw->buf) return nullptr;
    ggml_backend_buffer_set_usage(dw->buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (!fill) return dw;  // a repacking buffer type takes data only for products it supports
    const std::vector<float> f = random_floats((size_t)K * rows, 1);
    std::vector<uint8_t> q(ggml_nbytes(dw->w));
    ggml_quantize_chunk(t, f.data(), q.data(), 0, rows, K, nullptr);
    ggml_backend_tensor_set(dw->w, q.data(), 0, q.size());
    return dw;
}

// The buffer type for the weights: plain CPU, or the first extra type whose device takes the product.
ggml_backend_buffer_type_t pick_buft(bool best, ggml_type t, int rows, int cols, std::string* name) {
    ggml_backend_buffer_type_t plain = ggml_backend_dev_buffer_type(dep().dev);
    if (best) {
        for (ggml_backend_buffer_type_t b : dep().extra) {
            std::unique_ptr<DepWeight> dw = make_weight(t, rows, b, false);
            if (!dw) continue;
            ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
            ggml_context* c = ggml_init(p);
            ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, K, cols);
            ggml_tensor* y = ggml_mul_mat(c, dw->w, x);
            const bool ok = ggml_backend_dev_supports_op(dep().dev, y);
            ggml_free(c);
            if (ok) {
                *name = ggml_backend_buft_name(b);
                return b;
            }
        }
    }
    *name = ggml_backend_buft_name(plain);
    return plain;
}

void BM_dep(benchmark::State& state, bool best) {
    const int type = (int)state.range(0);
    const int rows = (int)state.range(1);
    const int cols = (int)state.range(2);
    const int threads = (int)state.range(3);
    const int repeat = cols == 1 ? REPEAT_MATVEC : 1;
    if (!dep().ok) {
        state.SkipWithError("the ggml CPU backend could not be loaded");
        return;
    }
    const ggml_type t = dep_type(type);
    std::string buft_name;
    ggml_backend_buffer_type_t buft = pick_buft(best, t, rows, cols, &buft_name);
    std::unique_ptr<DepWeight> dw = make_weight(t, rows, buft);

    ggml_init_params p = {ggml_tensor_overhead() * (size_t)(repeat + 8) + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, cols);
    ggml_set_input(x);
    ggml_cgraph* g = ggml_new_graph(ctx);
    for (int r = 0; r < repeat; r++) {
        ggml_tensor* y = ggml_mul_mat(ctx, dw->w, x);
        ggml_set_output(y);
        ggml_build_forward_expand(g, y);
    }
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(dep().backend));
    ggml_gallocr_alloc_graph(galloc, g);
    {
        const std::vector<float> f = random_floats((size_t)K * cols, 2);
        ggml_backend_tensor_set(x, f.data(), 0, f.size() * sizeof(float));
    }
    dep().set_threads(dep().backend, threads);
    ggml_backend_graph_compute(dep().backend, g);

    Timer tm;
    for (auto _ : state) {
        tm.start();
        ggml_backend_graph_compute(dep().backend, g);
        tm.stop();
    }
    const double nodes = (double)state.iterations() * repeat;
    const std::string key = shape_key(type, rows, cols, threads);
    const std::string lib = best ? "ggml best (" + buft_name + ")" : "ggml plain (" + buft_name + ")";
    if (cols == 1) {
        const double gbs = (double)ggml_nbytes(dw->w) * nodes / tm.total / 1e9;
        state.counters["weight_GB/s"] = gbs;
        g_summary[key][best ? "best" : "plain"] = gbs;
    } else {
        const double gflops = 2.0 * K * rows * cols * nodes / tm.total / 1e9;
        state.counters["GFLOP/s"] = gflops;
        g_summary[key][best ? "best" : "plain"] = gflops;
    }
    g_summary[key][best ? "best_name:" + buft_name : "plain_name:" + buft_name] = 0;
    state.counters["ms/product"] = tm.total / nodes * 1e3;
    g_summary[key][best ? "best_ms" : "plain_ms"] = tm.total / nodes * 1e3;
    state.SetLabel(lib);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
}

void BM_dep_plain(benchmark::State& state) { BM_dep(state, false); }
void BM_dep_best(benchmark::State& state) { BM_dep(state, true); }

// type (0 = Q4_0, 1 = Q8_0), rows, columns, threads
void shapes(benchmark::internal::Benchmark* b) {
    for (int type : {0, 1})
        for (int rows : {4096, 11008}) {
            for (int threads : {1, 4, 8}) b->Args({type, rows, 1, threads});
            b->Args({type, rows, MATMUL_COLS, 8});
        }
    b->ArgNames({"type", "rows", "cols", "threads"});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);
}

BENCHMARK(BM_v2)->Apply(shapes);
BENCHMARK(BM_dep_plain)->Apply(shapes);
BENCHMARK(BM_dep_best)->Apply(shapes);

void print_summary() {
    printf("\nSummary (mat-vec: weight GB/s; mat-mul: GFLOP/s). v2 = tensor library v2, current block layout.\n");
    printf("%-48s %9s %10s %9s %9s %9s %9s  %s\n", "shape", "v2", "ggml plain", "ggml best", "v2/plain",
           "v2/best", "speed/pl", "best buffer");
    for (auto& [key, m] : g_summary) {
        std::string best_name;
        for (auto& [k, v] : m)
            if (k.rfind("best_name:", 0) == 0) best_name = k.substr(10);
        const double v2 = m.count("v2") ? m["v2"] : 0, pl = m.count("plain") ? m["plain"] : 0,
                     be = m.count("best") ? m["best"] : 0;
        const double v2ms = m.count("v2_ms") ? m["v2_ms"] : 0, plms = m.count("plain_ms") ? m["plain_ms"] : 0;
        printf("%-48s %9.2f %10.2f %9.2f %8.1f%% %8.1f%% %8.1f%%  %s\n", key.c_str(), v2, pl, be,
               pl > 0 ? 100 * v2 / pl : 0.0, be > 0 ? 100 * v2 / be : 0.0, v2ms > 0 ? 100 * plms / v2ms : 0.0,
               best_name.c_str());
    }
    printf("(type 0 = Q4_0: 20-byte blocks in v2, 18 in ggml; type 1 = Q8_0: 36 and 34 bytes. v2/plain and v2/best\n"
           " compare each library's own weight bytes per second; speed/pl is ggml-plain time over v2 time)\n");
}

}  // namespace

int main(int argc, char** argv) {
    ggml_log_set(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
