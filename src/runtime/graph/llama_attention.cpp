// Attention of query rows over a 16-bit cache: the kernels of the two custom operations
// and their vector forms (AVX2 where the processor has it, plain loops otherwise).
//
// The cells are cut into splits that depend on the shape alone (the cell count, the rows
// and the key-value heads), never on the thread count. The first operation gives, for each
// query row, split and head, the sum of exp(score - max) * value with that max and the sum
// of the weights; the second merges the splits of each row and head. A unit is a (row,
// split, key-value head), and the heads that share a key-value head go through its keys
// and values together, eight at a time, as the lanes of one vector. With one split (a
// prompt's rows) the first operation writes the result itself.
#include "runtime/graph/llama_attention.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr int ROWS = 8;                 // query heads that go through a key-value head together
constexpr int64_t MIN_SPLIT = 32;       // cells of a split, at the least
constexpr int64_t MAX_SPLITS = 16;      // splits of a row, at the most
constexpr int64_t MAX_SPLIT = 4096;     // cells of a split, at the most
constexpr int64_t WANTED_UNITS = 64;    // (row, split, key-value head) units an operation wants, at the least
constexpr int64_t CHUNK = 32;           // cells whose values are converted at a time
constexpr int64_t PREFETCH = 8;         // cells read ahead
constexpr int64_t MERGE_HERE = 256;     // (row, head) results the first operation merges itself, at the most
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
// The count of threads done with a first operation that merges itself lives in the last
// word of its parameters (ggml keeps the custom operation's own record before it).
constexpr int DONE_PARAM = GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1;

// The cells of a split, from the shape alone (the cell count, and the rows times the
// key-value heads): a decode step's few rows cut the cells into up to MAX_SPLITS splits
// so that every thread has work; a prompt's many rows need no cut but the one that keeps
// a split's weights small.
int64_t split_size(int64_t n_kv, int64_t lanes) {
    const int64_t wanted = std::min(MAX_SPLITS, std::max<int64_t>(1, (WANTED_UNITS + lanes - 1) / lanes));
    return std::min(MAX_SPLIT, std::max(MIN_SPLIT, (n_kv + wanted - 1) / wanted));
}

int64_t split_count(int64_t n_kv, int64_t lanes) {
    const int64_t size = split_size(n_kv, lanes);
    return (n_kv + size - 1) / size;
}

const char *at(const ggml_tensor *t, int64_t i1, int64_t i2) {
    return (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2];
}

// The kernels work on a run of ROWS heads: qs holds their queries (ROWS rows of d floats,
// those past the run zero) and w their scores, then their weights, a cell's ROWS lanes side
// by side (w[c * ROWS + j]).

// --- plain forms

// w[c][j] = q_j . k_c * scale + mask_c, -inf where the mask is.
void score_cells_plain(const float *qs, const char *k, size_t k_stride, const float *mask, int64_t nc, int64_t d,
                       float scale, float *w) {
    for (int64_t c = 0; c < nc; ++c) {
        if (mask[c] == NEG_INF) {
            std::fill(w + c * ROWS, w + (c + 1) * ROWS, NEG_INF);
            continue;
        }
        const ggml_fp16_t *kr = (const ggml_fp16_t *)(k + c * k_stride);
        for (int j = 0; j < ROWS; ++j) {
            float s = 0.0f;
            for (int64_t i = 0; i < d; ++i) s += qs[j * d + i] * ggml_fp16_to_fp32(kr[i]);
            w[c * ROWS + j] = s * scale + mask[c];
        }
    }
}

// Scores to weights exp(score - max), 0 where the score is -inf; max and sum per lane (a
// lane with nothing to attend to keeps max -inf and sum 0).
void soft_max_lanes_plain(float *w, int64_t nc, float *max, float *sum) {
    for (int j = 0; j < ROWS; ++j) {
        max[j] = NEG_INF;
        sum[j] = 0.0f;
        for (int64_t c = 0; c < nc; ++c) max[j] = std::max(max[j], w[c * ROWS + j]);
        for (int64_t c = 0; c < nc; ++c) {
            float &x = w[c * ROWS + j];
            x = x == NEG_INF ? 0.0f : std::exp(x - max[j]);
            sum[j] += x;
        }
    }
}

// acc[j][i] = sum over c of w[c][j] * v_c[i], for the m lanes in use. The values of masked
// cells are not read: whatever they hold weighs nothing.
void accumulate_plain(const float *w, int m, const char *v, size_t v_stride, const float *, int64_t nc, int64_t d,
                      float *acc, float *) {
    std::fill(acc, acc + m * d, 0.0f);
    for (int64_t c = 0; c < nc; ++c) {
        const ggml_fp16_t *vr = (const ggml_fp16_t *)(v + c * v_stride);
        for (int j = 0; j < m; ++j) {
            const float p = w[c * ROWS + j];
            if (p == 0.0f) continue;
            for (int64_t i = 0; i < d; ++i) acc[j * d + i] += p * ggml_fp16_to_fp32(vr[i]);
        }
    }
}

// --- AVX2 forms (head sizes that are multiples of 8)

#define QMRE_AVX2 __attribute__((target("avx2,fma,f16c")))

QMRE_AVX2 inline void prefetch_row(const char *p, int64_t d) {
    for (int64_t b = 0; b < d * (int64_t)sizeof(ggml_fp16_t); b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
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

// Each cached key converted once for all eight rows. The cells lie a row of all heads apart,
// so the processor's own prefetch does not run ahead of these reads: a later cell's key is
// asked for while this one is used (a hint past the end of the cache reads nothing).
QMRE_AVX2 void score_cells_avx2(const float *qs, const char *k, size_t k_stride, const float *mask, int64_t nc,
                                int64_t d, float scale, float *w) {
    const __m256 vscale = _mm256_set1_ps(scale);
    for (int64_t c = 0; c < nc; ++c) {
        if (mask[c] == NEG_INF) {
            _mm256_storeu_ps(w + c * ROWS, _mm256_set1_ps(NEG_INF));
            continue;
        }
        const ggml_fp16_t *kr = (const ggml_fp16_t *)(k + c * k_stride);
        prefetch_row(k + (c + PREFETCH) * k_stride, d);
        __m256 acc[ROWS];
#pragma GCC unroll 8
        for (int j = 0; j < ROWS; ++j) acc[j] = _mm256_setzero_ps();
        for (int64_t i = 0; i < d; i += 8) {
            const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(kr + i)));
#pragma GCC unroll 8
            for (int j = 0; j < ROWS; ++j) acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(qs + j * d + i), kv, acc[j]);
        }
        _mm256_storeu_ps(w + c * ROWS, _mm256_fmadd_ps(hsum8(acc), vscale, _mm256_set1_ps(mask[c])));
    }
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

QMRE_AVX2 void soft_max_lanes_avx2(float *w, int64_t nc, float *max, float *sum) {
    const __m256 neg_inf = _mm256_set1_ps(NEG_INF);
    __m256 vmax = neg_inf;
    for (int64_t c = 0; c < nc; ++c) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(w + c * ROWS));
    __m256 vsum = _mm256_setzero_ps();
    for (int64_t c = 0; c < nc; ++c) {
        const __m256 x = _mm256_loadu_ps(w + c * ROWS);
        // -inf scores weigh nothing (and a lane whose max is -inf has nothing but those)
        const __m256 keep = _mm256_cmp_ps(x, neg_inf, _CMP_NEQ_OQ);
        const __m256 e = _mm256_and_ps(exp_avx2(_mm256_sub_ps(x, vmax)), keep);
        _mm256_storeu_ps(w + c * ROWS, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    _mm256_storeu_ps(max, vmax);
    _mm256_storeu_ps(sum, vsum);
}

// The values of a chunk of cells converted once into vals (CHUNK rows of d floats) while
// they stay in the first-level cache, zeros for masked cells; then each head's sums, 64
// channels in eight registers.
QMRE_AVX2 void accumulate_avx2(const float *w, int m, const char *v, size_t v_stride, const float *mask, int64_t nc,
                               int64_t d, float *acc, float *vals) {
    std::fill(acc, acc + m * d, 0.0f);
    for (int64_t c0 = 0; c0 < nc; c0 += CHUNK) {
        const int64_t n = std::min<int64_t>(CHUNK, nc - c0);
        for (int64_t c = 0; c < n; ++c) {
            if (mask[c0 + c] == NEG_INF) {
                std::fill(vals + c * d, vals + (c + 1) * d, 0.0f);
                continue;
            }
            const char *vr = v + (c0 + c) * v_stride;
            prefetch_row(vr + PREFETCH * v_stride, d);
            for (int64_t i = 0; i < d; i += 8) {
                _mm256_storeu_ps(vals + c * d + i,
                                 _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)((const ggml_fp16_t *)vr + i))));
            }
        }
        const float *wc = w + c0 * ROWS;
        for (int j = 0; j < m; ++j) {
            float *aj = acc + j * d;
            int64_t i0 = 0;
            for (; i0 + 64 <= d; i0 += 64) {
                __m256 a8[8];
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) a8[u] = _mm256_loadu_ps(aj + i0 + 8 * u);
                for (int64_t c = 0; c < n; ++c) {
                    const __m256 p = _mm256_broadcast_ss(wc + c * ROWS + j);
                    const float *vr = vals + c * d + i0;
#pragma GCC unroll 8
                    for (int u = 0; u < 8; ++u) a8[u] = _mm256_fmadd_ps(p, _mm256_loadu_ps(vr + 8 * u), a8[u]);
                }
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) _mm256_storeu_ps(aj + i0 + 8 * u, a8[u]);
            }
            for (; i0 < d; i0 += 8) {
                __m256 a1 = _mm256_loadu_ps(aj + i0);
                for (int64_t c = 0; c < n; ++c) {
                    a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(wc + c * ROWS + j), _mm256_loadu_ps(vals + c * d + i0), a1);
                }
                _mm256_storeu_ps(aj + i0, a1);
            }
        }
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

struct kernels {
    void (*score_cells)(const float *, const char *, size_t, const float *, int64_t, int64_t, float, float *);
    void (*soft_max_lanes)(float *, int64_t, float *, float *);
    void (*accumulate)(const float *, int, const char *, size_t, const float *, int64_t, int64_t, float *, float *);
};

const kernels &kernels_for(int64_t d) {
    static const kernels plain = {score_cells_plain, soft_max_lanes_plain, accumulate_plain};
    static const kernels avx2 = {score_cells_avx2, soft_max_lanes_avx2, accumulate_avx2};
    return use_avx2(d) ? avx2 : plain;
}

float scale_of(void *userdata) {
    // The scale travels in the bits of the user pointer.
    const uint32_t bits = (uint32_t)(uintptr_t)userdata;
    float scale;
    memcpy(&scale, &bits, sizeof(scale));
    return scale;
}

void merge_rows(const float *part, ggml_tensor *dst, int64_t n_splits, int64_t u0, int64_t u1);

// The first operation. dst is the result itself when there is one split or when it merges
// the splits itself (the partial sums then in the scratch of src[4]), else the partial sums:
// [d + 2, n_head, n_tokens, n_splits], a head's sums, then max and sum.
void attend_splits(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const float scale = scale_of(userdata);
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    const int64_t d = q->ne[0], n_tokens = q->ne[2];
    const int64_t n_kv = k->ne[1], n_head_kv = k->ne[2], group = q->ne[1] / n_head_kv;
    const int64_t size = split_size(n_kv, n_tokens * n_head_kv), n_splits = split_count(n_kv, n_tokens * n_head_kv);
    const bool final = n_splits == 1;
    const kernels &kn = kernels_for(d);
    // The partial sums, [d + 2, n_head, n_tokens, n_splits]: dst itself, or (merged here)
    // the shared scratch of src[4].
    const ggml_tensor *scratch = dst->src[4];
    char *part = scratch ? (char *)scratch->data : (char *)dst->data;
    const size_t part_nb1 = sizeof(float) * (d + 2), part_nb2 = part_nb1 * q->ne[1];
    const size_t part_nb3 = part_nb2 * n_tokens;

    // The units in the order (row, split, key-value head). One row's units cost the same,
    // and a thread takes a run of them; a batch's rows attend to more cells the later they
    // stand, and a thread takes every nth (row, split) with all its key-value heads.
    const int64_t units = n_tokens * n_splits * n_head_kv;
    const bool one_row = n_tokens == 1;
    const int64_t u0 = one_row ? units * ith / nth : (int64_t)ith * n_head_kv;
    const int64_t u1 = one_row ? units * (ith + 1) / nth : units;

    thread_local std::vector<float> work;
    work.resize((size_t)(ROWS * d + ROWS * size + ROWS * d + size + CHUNK * d));
    float *qs = work.data();      // [ROWS][d]
    float *w = qs + ROWS * d;     // [size][ROWS]
    float *acc = w + ROWS * size; // [ROWS][d]
    float *mrow = acc + ROWS * d; // [size]
    float *vals = mrow + size;    // [CHUNK][d]

    int64_t mask_of = -1;  // the (row, split) whose mask mrow holds
    int64_t lo = 0, hi = 0; // its cells from the first to the last one attended, [lo, hi)
    for (int64_t u = u0; u < u1;) {
        const int64_t kvh = u % n_head_kv, s = u / n_head_kv % n_splits, t = u / (n_head_kv * n_splits);
        const int64_t c0 = s * size, nc = std::min(size, n_kv - c0);
        if (u / n_head_kv != mask_of) {
            const ggml_fp16_t *m16 = (const ggml_fp16_t *)at(mask, t, 0) + c0;
            for (int64_t c = 0; c < nc; ++c) mrow[c] = ggml_fp16_to_fp32(m16[c]);
            mask_of = u / n_head_kv;
            lo = 0;
            hi = nc;
            while (lo < hi && mrow[lo] == NEG_INF) ++lo;
            while (hi > lo && mrow[hi - 1] == NEG_INF) --hi;
        }
        for (int64_t j0 = 0; j0 < group; j0 += ROWS) {
            const int m = (int)std::min<int64_t>(ROWS, group - j0);
            const int64_t h0 = kvh * group + j0;
            float max[ROWS], sum[ROWS];
            if (lo < hi) {
                for (int j = 0; j < ROWS; ++j) {
                    if (j < m) memcpy(qs + j * d, at(q, h0 + j, t), sizeof(float) * d);
                    else std::fill(qs + j * d, qs + (j + 1) * d, 0.0f);
                }
                kn.score_cells(qs, at(k, c0 + lo, kvh), k->nb[1], mrow + lo, hi - lo, d, scale, w);
                kn.soft_max_lanes(w, hi - lo, max, sum);
                kn.accumulate(w, m, at(v, c0 + lo, kvh), v->nb[1], mrow + lo, hi - lo, d, acc, vals);
            } else {
                // nothing attended in this split: no weight, no sum
                std::fill(max, max + ROWS, NEG_INF);
                std::fill(sum, sum + ROWS, 0.0f);
                std::fill(acc, acc + m * d, 0.0f);
            }
            for (int j = 0; j < m; ++j) {
                const float *aj = acc + j * d;
                char *row = (char *)dst->data + (h0 + j) * dst->nb[1] + t * dst->nb[2];
                if (final) {
                    float *out = (float *)row;
                    const float inv = sum[j] > 0.0f ? 1.0f / sum[j] : 0.0f;
                    for (int64_t i = 0; i < d; ++i) out[i] = aj[i] * inv;
                } else {
                    float *out = (float *)(part + (h0 + j) * part_nb1 + t * part_nb2 + s * part_nb3);
                    memcpy(out, aj, sizeof(float) * d);
                    out[d] = max[j];
                    out[d + 1] = sum[j];
                }
            }
        }
        // the next unit: the next of the run, or the first of the thread's next (row, split)
        ++u;
        if (!one_row && u % n_head_kv == 0) u += (int64_t)(nth - 1) * n_head_kv;
    }

    // Merged here: the last thread to finish merges every row and head (in the same order
    // whoever it is), then sets the count back for the next computation.
    if (scratch) {
        int32_t *done = &dst->op_params[DONE_PARAM];
        if (__atomic_add_fetch(done, 1, __ATOMIC_ACQ_REL) == nth) {
            merge_rows((const float *)part, dst, n_splits, 0, q->ne[1] * n_tokens);
            __atomic_store_n(done, 0, __ATOMIC_RELEASE);
        }
    }
}

// The (row, head) results u0 .. u1 - 1 of dst from the splits in part, each split weighted
// by exp(its max - the max), the splits taken in order.
void merge_rows(const float *part, ggml_tensor *dst, int64_t n_splits, int64_t u0, int64_t u1) {
    const int64_t d = dst->ne[0], n_head = dst->ne[1], n_tokens = dst->ne[2];
    const int64_t split_stride = (d + 2) * n_head * n_tokens;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t t = u / n_head, h = u % n_head;
        auto split = [&](int64_t s) { return part + s * split_stride + (t * n_head + h) * (d + 2); };
        float max = NEG_INF;
        for (int64_t s = 0; s < n_splits; ++s) max = std::max(max, split(s)[d]);
        float *out = (float *)((char *)dst->data + h * dst->nb[1] + t * dst->nb[2]);
        std::fill(out, out + d, 0.0f);
        if (max == NEG_INF) continue; // nothing to attend to: the head's result is zero
        float sum = 0.0f;
        for (int64_t s = 0; s < n_splits; ++s) {
            const float *ps = split(s);
            if (ps[d] == NEG_INF) continue;
            const float wt = std::exp(ps[d] - max);
            sum += wt * ps[d + 1];
            for (int64_t i = 0; i < d; ++i) out[i] += wt * ps[i];
        }
        const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (int64_t i = 0; i < d; ++i) out[i] *= inv;
    }
}

// The second operation, for many rows: the merge spread over the threads.
void merge_splits(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *part = dst->src[0];
    const int64_t units = dst->ne[1] * dst->ne[2];
    merge_rows((const float *)part->data, dst, part->ne[3], units * ith / nth, units * (ith + 1) / nth);
}

} // namespace

ggml_tensor *llm_attention_few_rows(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                    ggml_tensor *mask, float kq_scale) {
    uint32_t bits;
    memcpy(&bits, &kq_scale, sizeof(bits));
    void *userdata = (void *)(uintptr_t)bits;
    const int64_t d = q->ne[0], n_head = q->ne[1], n_tokens = q->ne[2];
    const int64_t n_splits = split_count(k->ne[1], n_tokens * k->ne[2]);
    ggml_tensor *args[5] = {q, k, v, mask, nullptr};
    if (n_splits == 1) {
        return ggml_custom_4d(ctx, GGML_TYPE_F32, d, n_head, n_tokens, 1, args, 4, attend_splits, GGML_N_TASKS_MAX,
                              userdata);
    }
    if (n_head * n_tokens <= MERGE_HERE) {
        // A decode step: one operation. The partial sums go to a scratch that every layer of
        // the graph shares (the layers run one after the other), made once per graph.
        const int64_t n_part = (d + 2) * n_head * n_tokens * n_splits;
        char name[GGML_MAX_NAME];
        snprintf(name, sizeof(name), "attn_partials_%lld", (long long)n_part);
        ggml_tensor *scratch = ggml_get_tensor(ctx, name);
        if (!scratch || scratch->type != GGML_TYPE_F32 || ggml_nelements(scratch) != n_part) {
            scratch = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_part);
            ggml_set_name(scratch, name);
        }
        args[4] = scratch;
        ggml_tensor *out = ggml_custom_4d(ctx, GGML_TYPE_F32, d, n_head, n_tokens, 1, args, 5, attend_splits,
                                          GGML_N_TASKS_MAX, userdata);
        out->op_params[DONE_PARAM] = 0;
        return out;
    }
    ggml_tensor *part = ggml_custom_4d(ctx, GGML_TYPE_F32, d + 2, n_head, n_tokens, n_splits, args, 4, attend_splits,
                                       GGML_N_TASKS_MAX, userdata);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, n_head, n_tokens, 1, &part, 1, merge_splits, GGML_N_TASKS_MAX,
                          nullptr);
}
