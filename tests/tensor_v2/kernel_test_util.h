// Small helpers shared by the kernel tests of tensor library v2.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v2_internal.h"

namespace v2test {

struct Ctx {
    ggml_v2_context* ctx;
    explicit Ctx(size_t mem = 32u << 20) {
        ggml_v2_init_params p = {mem, nullptr, false};
        ctx = ggml_v2_init(p);
    }
    ~Ctx() { ggml_v2_free(ctx); }
    // The destructor frees the context, so a copy would free it twice. Tensors made in the
    // context, and pointers to their data, end with it.
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    operator ggml_v2_context*() const { return ctx; }
};

// Create it before the first SetQuantsUnshuffled: it saves the current setting and puts it back on
// scope exit, also when a failed ASSERT returns early.
struct LayoutGuard {
    bool saved = GetQuantsUnshuffled();
    ~LayoutGuard() { SetQuantsUnshuffled(saved); }
};

// Builds the graph of `out` and computes it on n_threads threads.
inline void compute(ggml_v2_context* ctx, ggml_v2_tensor* out, int n_threads) {
    // The empty parentheses value-initialise the record, so the graph starts without nodes.
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph());
    ggml_v2_build_forward_expand(g.get(), out);
    g->n_threads = n_threads;
    ggml_v2_graph_compute(ctx, g.get());
}

// The same seed gives the same values. Elements are written in memory order, which assumes
// contiguous storage, and types other than F32 and F16 are left untouched.
inline void fill_uniform(ggml_v2_tensor* t, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    const int64_t n = ggml_v2_nelements(t);
    if (t->type == GGML_V2_TYPE_F32) {
        float* d = (float*)t->data;
        for (int64_t i = 0; i < n; i++) d[i] = dist(rng);
    } else if (t->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_t* d = (ggml_v2_fp16_t*)t->data;
        for (int64_t i = 0; i < n; i++) d[i] = ggml_v2_fp32_to_fp16(dist(rng));
    }
}

inline ggml_v2_tensor* f32_1d(ggml_v2_context* ctx, std::initializer_list<float> v) {
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)v.size());
    std::copy(v.begin(), v.end(), (float*)t->data);
    return t;
}

inline std::vector<float> floats_of(const ggml_v2_tensor* t) {
    // logical order, any strides (F32 or F16)
    std::vector<float> out;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
                    // Strides are in bytes, so permuted views and gaps between rows read
                    // correctly.
                    const char* p = (const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    out.push_back(t->type == GGML_V2_TYPE_F16 ? ggml_v2_fp16_to_fp32(*(const ggml_v2_fp16_t*)p)
                                                              : *(const float*)p);
                }
    return out;
}

// Gives the raw storage, for exact comparison.
inline std::vector<uint8_t> bytes_of(const ggml_v2_tensor* t) {
    const uint8_t* p = (const uint8_t*)t->data;
    return std::vector<uint8_t>(p, p + ggml_v2_nbytes(t));
}

inline float h2f(ggml_v2_fp16_t h) { return ggml_v2_fp16_to_fp32(h); }
// Shows what a value becomes once stored in half precision: 0.1 comes back as 0.0999755859375.
inline float round_h(float x) { return ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x)); }

}  // namespace v2test
