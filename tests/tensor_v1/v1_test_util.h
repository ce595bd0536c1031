// Shared helpers of the tensor library v1 tests.
#pragma once

#include "ggml_v1.h"
#include "ggml_v1_internal.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace v1test {

// The regular expression that matches the library's assertion line for check text.
inline std::string assert_re(const std::string & check) {
    std::string re = "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: ";
    for (char c : check) {
        if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re;
}

// Owns one context for the duration of a test.
struct Ctx {
    ggml_v1_context * ctx;
    explicit Ctx(size_t mem = 16u << 20) : ctx(ggml_v1_init({ mem, nullptr })) {}
    ~Ctx() { ggml_v1_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
    operator ggml_v1_context *() const { return ctx; }
};

// A zero-filled graph record on the heap (the record is large).
struct Graph {
    std::unique_ptr<ggml_v1_cgraph> g;
    explicit Graph(int n_threads = 1) : g(new ggml_v1_cgraph) {
        memset(g.get(), 0, sizeof(ggml_v1_cgraph));
        g->n_threads = n_threads;
    }
    ggml_v1_cgraph * operator->() const { return g.get(); }
    ggml_v1_cgraph * get() const { return g.get(); }
};

inline void compute(ggml_v1_context * ctx, ggml_v1_tensor * out, int n_threads = 1) {
    Graph gf(n_threads);
    ggml_v1_build_forward_expand(gf.get(), out);
    ggml_v1_graph_compute(ctx, gf.get());
    ASSERT_FALSE(gf->failed);
}

inline float * f32(const ggml_v1_tensor * t) { return (float *) t->data; }

inline void fill_uniform(std::vector<float> & v, std::mt19937 & rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    for (auto & x : v) x = d(rng);
}

inline ggml_v1_tensor * f32_tensor(ggml_v1_context * ctx, std::vector<int> ne, const std::vector<float> & values) {
    ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, (int) ne.size(), ne.data());
    memcpy(t->data, values.data(), values.size()*sizeof(float));
    return t;
}

// Hardware half-precision rounding, independent of the library's tables.
inline uint16_t to_half(float x) { return (uint16_t) _cvtss_sh(x, 0); }
inline float from_half(uint16_t h) { return _cvtsh_ss(h); }
inline float round_half(float x) { return from_half(to_half(x)); }

} // namespace v1test
