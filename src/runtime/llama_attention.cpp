// Attention of a few query rows over a 16-bit cache: the kernel of the custom operation and
// its vector forms (AVX2 where the processor has it, plain loops otherwise).
#include "runtime/llama_attention.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr int MAX_GROUP = 8; // query heads that share one pass over a key-value head
constexpr int64_t VCHUNK = 64; // cached values converted at a time

// --- plain forms

void to_f32_plain(const ggml_fp16_t *x, float *y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = ggml_fp16_to_fp32(x[i]);
}

float dot_plain(const float *a, const float *b, int64_t n) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void axpy_plain(float a, const float *x, float *y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// s[i] = exp(s[i] - max), 0 where s[i] is -inf; returns the sum.
float exp_sum_plain(float *s, int64_t n, float max) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        s[i] = s[i] == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(s[i] - max);
        sum += s[i];
    }
    return sum;
}

// --- AVX2 forms

#define QMRE_AVX2 __attribute__((target("avx2,fma,f16c")))

QMRE_AVX2 inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// exp(x) for x <= 0: x = n ln 2 + r, a polynomial for exp(r), 2^n from the exponent bits
// (relative error about 2e-7).
QMRE_AVX2 inline __m256 exp_avx2(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 fx = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
    const __m256i n = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

QMRE_AVX2 float exp_sum_avx2(float *s, int64_t n, float max) {
    const __m256 vmax = _mm256_set1_ps(max);
    const __m256 neg_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 sum = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(s + i);
        const __m256 keep = _mm256_cmp_ps(x, neg_inf, _CMP_NEQ_OQ);
        const __m256 e = _mm256_and_ps(exp_avx2(_mm256_sub_ps(x, vmax)), keep);
        _mm256_storeu_ps(s + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    float total = hsum(sum);
    for (; i < n; ++i) {
        s[i] = s[i] == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(s[i] - max);
        total += s[i];
    }
    return total;
}

const char *row(const ggml_tensor *t, int64_t i1, int64_t i2) {
    return (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2];
}

// The parts of one run: query heads h0 .. h0 + m - 1 of token t, all of key-value head kvh.
struct run {
    const ggml_tensor *q, *k, *v, *mask;
    ggml_tensor *dst;
    int64_t t, h0, kvh;
    int m;
    float scale;
};

// Soft-max of each head's scores in place (m rows of n_kv); returns 1 / sum per head.
template <typename ExpSum>
void soft_max_rows(float *scores, int m, int64_t n_kv, float *inv_sum, ExpSum exp_sum) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int j = 0; j < m; ++j) {
        float *s = scores + j * n_kv;
        const float max = *std::max_element(s, s + n_kv);
        if (max == neg_inf) {
            // nothing to attend to: the head's result is zero
            std::fill(s, s + n_kv, 0.0f);
            inv_sum[j] = 0.0f;
            continue;
        }
        const float sum = exp_sum(s, n_kv, max);
        inv_sum[j] = sum > 0.0f ? 1.0f / sum : 0.0f;
    }
}

void attend_run_plain(const run &r, std::vector<float> &work) {
    const int64_t d = r.q->ne[0], n_kv = r.k->ne[1];
    const int m = r.m;
    work.resize((size_t)(m * n_kv + d + m * d));
    float *scores = work.data(), *vals = scores + m * n_kv, *acc = vals + d;
    const ggml_fp16_t *mrow = (const ggml_fp16_t *)row(r.mask, r.t, 0);
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int64_t c = 0; c < n_kv; ++c) {
        const float mv = ggml_fp16_to_fp32(mrow[c]);
        if (mv == neg_inf) {
            for (int j = 0; j < m; ++j) scores[j * n_kv + c] = neg_inf;
            continue;
        }
        to_f32_plain((const ggml_fp16_t *)row(r.k, c, r.kvh), vals, d);
        for (int j = 0; j < m; ++j) {
            scores[j * n_kv + c] = dot_plain((const float *)row(r.q, r.h0 + j, r.t), vals, d) * r.scale + mv;
        }
    }
    float inv_sum[MAX_GROUP];
    soft_max_rows(scores, m, n_kv, inv_sum, exp_sum_plain);
    std::fill(acc, acc + m * d, 0.0f);
    for (int64_t c = 0; c < n_kv; ++c) {
        to_f32_plain((const ggml_fp16_t *)row(r.v, c, r.kvh), vals, d);
        for (int j = 0; j < m; ++j) {
            const float p = scores[j * n_kv + c];
            if (p != 0.0f) axpy_plain(p, vals, acc + j * d, d);
        }
    }
    for (int j = 0; j < m; ++j) {
        float *out = (float *)((char *)r.dst->data + (r.h0 + j) * r.dst->nb[1] + r.t * r.dst->nb[2]);
        for (int64_t i = 0; i < d; ++i) out[i] = acc[j * d + i] * inv_sum[j];
    }
}

// Eight sums of eight vectors each, as one vector.
QMRE_AVX2 inline __m256 hsum8(const __m256 *a) {
    const __m256 s01 = _mm256_hadd_ps(a[0], a[1]), s23 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 s45 = _mm256_hadd_ps(a[4], a[5]), s67 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
    // lanes: [0 1 2 3 | 0 1 2 3] of the low and high halves
    const __m256 lo = _mm256_permute2f128_ps(s0123, s4567, 0x20);
    const __m256 hi = _mm256_permute2f128_ps(s0123, s4567, 0x31);
    return _mm256_add_ps(lo, hi);
}

// Head dimension a multiple of 8: the query heads padded to eight, each cached key
// converted once and multiplied with all eight, the values converted once per run.
QMRE_AVX2 void attend_run_avx2(const run &r, std::vector<float> &work) {
    const int64_t d = r.q->ne[0], n_kv = r.k->ne[1];
    const int m = r.m;
    work.resize((size_t)(MAX_GROUP * n_kv + MAX_GROUP * d + VCHUNK * d + MAX_GROUP * d));
    float *scores = work.data();           // [MAX_GROUP][n_kv]
    float *qs = scores + MAX_GROUP * n_kv; // [MAX_GROUP][d], the missing heads zero
    float *vals = qs + MAX_GROUP * d;      // [VCHUNK][d], values in 32 bits
    for (int j = 0; j < MAX_GROUP; ++j) {
        if (j < m) memcpy(qs + j * d, row(r.q, r.h0 + j, r.t), sizeof(float) * d);
        else std::fill(qs + j * d, qs + (j + 1) * d, 0.0f);
    }
    const ggml_fp16_t *mrow = (const ggml_fp16_t *)row(r.mask, r.t, 0);
    const float neg_inf = -std::numeric_limits<float>::infinity();
    const __m256 vscale = _mm256_set1_ps(r.scale);
    for (int64_t c = 0; c < n_kv; ++c) {
        const float mv = ggml_fp16_to_fp32(mrow[c]);
        if (mv == neg_inf) {
            for (int j = 0; j < MAX_GROUP; ++j) scores[j * n_kv + c] = neg_inf;
            continue;
        }
        const ggml_fp16_t *krow = (const ggml_fp16_t *)row(r.k, c, r.kvh);
        __m256 acc[MAX_GROUP];
#pragma GCC unroll 8
        for (int j = 0; j < MAX_GROUP; ++j) acc[j] = _mm256_setzero_ps();
        for (int64_t i = 0; i < d; i += 8) {
            const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(krow + i)));
#pragma GCC unroll 8
            for (int j = 0; j < MAX_GROUP; ++j) acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(qs + j * d + i), kv, acc[j]);
        }
        float sums[MAX_GROUP];
        _mm256_storeu_ps(sums, _mm256_fmadd_ps(hsum8(acc), vscale, _mm256_set1_ps(mv)));
        for (int j = 0; j < MAX_GROUP; ++j) scores[j * n_kv + c] = sums[j];
    }
    float inv_sum[MAX_GROUP];
    soft_max_rows(scores, m, n_kv, inv_sum, exp_sum_avx2);

    // The values in chunks of cells small enough to stay in the first-level cache once
    // converted; each head's sums wait in acc between chunks.
    float *acc = vals + VCHUNK * d; // [MAX_GROUP][d]
    std::fill(acc, acc + m * d, 0.0f);
    for (int64_t c0 = 0; c0 < n_kv; c0 += VCHUNK) {
        const int64_t nc = std::min<int64_t>(VCHUNK, n_kv - c0);
        for (int64_t c = 0; c < nc; ++c) {
            const ggml_fp16_t *vrow = (const ggml_fp16_t *)row(r.v, c0 + c, r.kvh);
            for (int64_t i = 0; i < d; i += 8) {
                _mm256_storeu_ps(vals + c * d + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(vrow + i))));
            }
        }
        for (int j = 0; j < m; ++j) {
            const float *p = scores + j * n_kv + c0;
            float *aj = acc + j * d;
            int64_t i0 = 0;
            for (; i0 + 64 <= d; i0 += 64) {
                // 64 channels in eight registers
                __m256 a8[8];
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) a8[u] = _mm256_loadu_ps(aj + i0 + 8 * u);
                for (int64_t c = 0; c < nc; ++c) {
                    const __m256 pc = _mm256_set1_ps(p[c]);
                    const float *vr = vals + c * d + i0;
#pragma GCC unroll 8
                    for (int u = 0; u < 8; ++u) a8[u] = _mm256_fmadd_ps(pc, _mm256_loadu_ps(vr + 8 * u), a8[u]);
                }
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) _mm256_storeu_ps(aj + i0 + 8 * u, a8[u]);
            }
            for (; i0 < d; i0 += 8) {
                __m256 a1 = _mm256_loadu_ps(aj + i0);
                for (int64_t c = 0; c < nc; ++c) {
                    a1 = _mm256_fmadd_ps(_mm256_set1_ps(p[c]), _mm256_loadu_ps(vals + c * d + i0), a1);
                }
                _mm256_storeu_ps(aj + i0, a1);
            }
        }
    }
    for (int j = 0; j < m; ++j) {
        float *out = (float *)((char *)r.dst->data + (r.h0 + j) * r.dst->nb[1] + r.t * r.dst->nb[2]);
        const __m256 inv = _mm256_set1_ps(inv_sum[j]);
        for (int64_t i = 0; i < d; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(acc + j * d + i), inv));
    }
}

bool use_avx2(int64_t d) {
    static const bool has = [] {
        __builtin_cpu_init();
        // not every compiler's __builtin_cpu_supports knows "f16c": its CPUID bit is read here
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    }();
    return has && d % 8 == 0;
}

void attend(ggml_tensor *dst, int ith, int nth, void *userdata) {
    // The scale travels in the bits of the user pointer.
    const uint32_t bits = (uint32_t)(uintptr_t)userdata;
    float scale;
    memcpy(&scale, &bits, sizeof(scale));

    const ggml_tensor *q = dst->src[0], *k = dst->src[1];
    const int64_t n_head = q->ne[1], n_tokens = q->ne[2], n_head_kv = k->ne[2];
    const int64_t group = n_head / n_head_kv;
    const int64_t units = n_head * n_tokens;
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    thread_local std::vector<float> work;
    for (int64_t u = u0; u < u1;) {
        const int64_t t = u / n_head, h0 = u % n_head, kvh = h0 / group;
        // the heads of this key-value head that are this thread's, at most MAX_GROUP
        const int64_t end = std::min({u1 - u + h0, (kvh + 1) * group, h0 + (int64_t)MAX_GROUP});
        const int m = (int)(end - h0);
        const run r = {q, k, dst->src[2], dst->src[3], dst, t, h0, kvh, m, scale};
        if (use_avx2(q->ne[0])) attend_run_avx2(r, work);
        else attend_run_plain(r, work);
        u += m;
    }
}

} // namespace

ggml_tensor *llm_attention_few_rows(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                    ggml_tensor *mask, float kq_scale) {
    uint32_t bits;
    memcpy(&bits, &kq_scale, sizeof(bits));
    ggml_tensor *args[4] = {q, k, v, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], 1, args, 4, attend, GGML_N_TASKS_MAX,
                          (void *)(uintptr_t)bits);
}
