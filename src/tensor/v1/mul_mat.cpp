// Matrix product of tensor library v1 and the row kernels it is built from:
// dot products, scaled accumulations and the two 4-bit row quantisers.
//
// Accumulation orders are part of the contract of these kernels; this file
// is compiled without floating-point reassociation and without contraction,
// so every fused multiply-add below is written out.
#include "ggml_v1_internal.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qmre_v1 {

namespace {

// Sum of the eight lanes: (acc0 + acc1) + (acc2 + acc3) first, then lane i
// plus lane i+4, then the four results pairwise.
inline float reduce_accumulators(__m256 sum[4]) {
    const __m256 s01 = _mm256_add_ps(sum[0], sum[1]);
    const __m256 s23 = _mm256_add_ps(sum[2], sum[3]);
    const __m256 s = _mm256_add_ps(s01, s23);
    // The 256-bit register is folded onto its low half, so t holds lanes 0+4, 1+5, 2+6 and 3+7.
    // The two horizontal adds that follow finish the pairwise order; another order could round
    // differently.
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 u = _mm_hadd_ps(t, t);  // t0+t1, t2+t3, ..
    const __m128 w = _mm_hadd_ps(u, u);  // (t0+t1)+(t2+t3)
    return _mm_cvtss_f32(w);
}

// Widens eight adjacent halves to floats. The conversion is exact, since a float can hold any half
// value, and p needs no alignment.
inline __m256 load_f16x8(const ggml_v1_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}

// Rounds eight floats to the nearest half and writes 16 bytes, with no alignment required.
// Precision is lost here, so kernels that store through it round once per step.
inline void store_f16x8(ggml_v1_fp16_t * p, __m256 v) {
    _mm_storeu_si128((__m128i *) p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

// The code of a rounded value, kept within [lo, hi] (only non-finite input
// can leave that range).
inline uint8_t clamp_code(float r, float lo, float hi) {
    // The negated comparison is also true for NaN, which therefore becomes lo. Written as r < lo,
    // NaN would pass both tests and reach the integer cast, where its conversion is undefined.
    if (!(r >= lo)) r = lo;
    if (r > hi) r = hi;
    return (uint8_t) (int) r;
}

} // namespace

// Splits the row into whole groups of 32 for the vector loop and a scalar tail. With n = 70, np is
// 64 and the last 6 elements go through the tail. An n of 0 or less runs neither loop and stores
// 0.
void ggml_v1_vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np = n & ~(32 - 1);
    __m256 sum[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        // Accumulator k takes elements 8k to 8k+7 of each group, so the four sums stay independent
        // until reduce_accumulators joins them.
        for (int k = 0; k < 4; ++k) {
            sum[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8*k), _mm256_loadu_ps(y + i + 8*k), sum[k]);
        }
    }
    double sumf = reduce_accumulators(sum);
    for (int i = np; i < n; ++i) {
        // The tail product is rounded to float first and only then widened and added in double.
        // The vector loop fuses its multiply and add, so moving an element between the two parts
        // can change the last bits.
        sumf += (double) (x[i]*y[i]);
    }
    *s = (float) sumf;
}

// Same grouping and reduction order as ggml_v1_vec_dot_f32, with both inputs widened from half as
// they are loaded. The sums themselves are kept in float, so no rounding back to half takes place.
void ggml_v1_vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    const int np = n & ~(32 - 1);
    __m256 sum[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            sum[k] = _mm256_fmadd_ps(load_f16x8(x + i + 8*k), load_f16x8(y + i + 8*k), sum[k]);
        }
    }
    double sumf = reduce_accumulators(sum);
    for (int i = np; i < n; ++i) {
        // The raw 16-bit pattern of a half is the index into the table, which yields its float
        // value. As in the float kernel, the product is a float and the running sum a double.
        sumf += (double) (ggml_v1_table_f32_f16[x[i]]*ggml_v1_table_f32_f16[y[i]]);
    }
    *s = (float) sumf;
}

// Dot product of two rows in the layout ggml_v1_quantize_row_q4_0 writes: nb float scales first,
// then QK/2 code bytes per block. A value is (code - 8) times its block's scale. n should be a
// multiple of GGML_V1_QK, because values past the last whole block are not read.
void ggml_v1_vec_dot_q4_0(int n, float * s, const void * x, const void * y) {
    const int nb = n / GGML_V1_QK;

    const float * dx = (const float *) x;
    const float * dy = (const float *) y;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);

    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i eight = _mm_set1_epi8(8);

    float sumf = 0.0f;
    for (int k = 0; k < nb; ++k) {
        // 16 code bytes each: low nibbles hold the even values, high nibbles the odd ones
        const __m128i bx = _mm_loadu_si128((const __m128i *) (qx + k*GGML_V1_QK/2));
        const __m128i by = _mm_loadu_si128((const __m128i *) (qy + k*GGML_V1_QK/2));
        // Subtracting 8 turns the stored codes 0 .. 15 into signed values -8 .. 7, which must
        // happen before the widening to 16 bits sign-extends them.
        const __m128i xl = _mm_sub_epi8(_mm_and_si128(bx, mask), eight);
        // There is no byte-wise shift, so 16-bit lanes are shifted and bits of the neighbouring
        // byte slide in. The mask removes them: the byte pair 0xAB, 0xCD ends as 0x0A, 0x0C.
        const __m128i xh = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(bx, 4), mask), eight);
        const __m128i yl = _mm_sub_epi8(_mm_and_si128(by, mask), eight);
        const __m128i yh = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(by, 4), mask), eight);

        // int32 lane i: products of bytes 2i and 2i+1 (exact)
        const __m256i pl = _mm256_madd_epi16(_mm256_cvtepi8_epi16(xl), _mm256_cvtepi8_epi16(yl));
        const __m256i ph = _mm256_madd_epi16(_mm256_cvtepi8_epi16(xh), _mm256_cvtepi8_epi16(yh));
        // group g (values 8g .. 8g+7, bytes 4g .. 4g+3) is lanes 2g and 2g+1 of both
        const __m256i p = _mm256_add_epi32(pl, ph);
        // The horizontal add works inside each 128-bit half and repeats its results there. Groups
        // 0 and 1 therefore land in lanes 0 and 1, groups 2 and 3 in lanes 4 and 5, which is why
        // the picks below skip 2 and 3.
        const __m256i h = _mm256_hadd_epi32(p, p); // groups 0, 1 low; 2, 3 high
        int32_t g[8];
        _mm256_storeu_si256((__m256i *) g, h);
        const int32_t isum[4] = { g[0], g[1], g[4], g[5] };

        float block = 0.0f;
        for (int j = 0; j < 4; ++j) {
            // A group adds eight products of at most 64 in size, so its sum is at most 512 and
            // converts to float exactly. Rounding begins with the multiplication by dx[k],
            // followed by the one by dy[k]; swapping the two could alter the result.
            const float scaled = ((float) isum[j]*dx[k])*dy[k];
            block = j == 0 ? scaled : block + scaled;
        }
        // The four group terms are joined within the block before they reach sumf. Adding them to
        // sumf one by one would be a different accumulation order.
        sumf += block;
    }
    *s = sumf;
}

// Dot product of two rows in the layout of ggml_v1_quantize_row_q4_1: nb block minimums, nb steps,
// then the packed codes. A value is minimum + code*step. Both sides are decoded to floats and
// multiplied, unlike the Q4_0 kernel, which sums integers first.
void ggml_v1_vec_dot_q4_1(int n, float * s, const void * x, const void * y) {
    const int nb = n / GGML_V1_QK;

    const float * mx = (const float *) x;
    const float * my = (const float *) y;
    const float * dx = mx + nb;
    const float * dy = my + nb;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);

    float sumf = 0.0f;
    for (int k = 0; k < nb; ++k) {
        const uint8_t * bx = qx + k*GGML_V1_QK/2;
        const uint8_t * by = qy + k*GGML_V1_QK/2;
        float block = 0.0f;
        // Group g covers code bytes 4g .. 4g+3, which are values 8g .. 8g+7 of the block. Each
        // group has its own sum, and the groups are then added in order, the same nesting the Q4_0
        // kernel uses.
        for (int g = 0; g < 4; ++g) {
            float gsum = 0.0f;
            for (int j = 4*g; j < 4*g + 4; ++j) {
                // The decode is fused and rounds once. The products added to gsum below are not
                // fused: each is rounded to float before its addition.
                const float x0 = fmaf((float) (bx[j] & 0x0F), dx[k], mx[k]);
                const float x1 = fmaf((float) (bx[j] >> 4),   dx[k], mx[k]);
                const float y0 = fmaf((float) (by[j] & 0x0F), dy[k], my[k]);
                const float y1 = fmaf((float) (by[j] >> 4),   dy[k], my[k]);
                gsum += x0*y0;
                gsum += x1*y1;
            }
            block = g == 0 ? gsum : block + gsum;
        }
        sumf += block;
    }
    *s = sumf;
}

// Adds v times x to y in place. Vector loop and tail both use a fused step, so an element gets the
// same result whichever part handles it.
void ggml_v1_vec_mad_f32(int n, float * y, const float * x, float v) {
    const int np = n & ~(32 - 1);
    const __m256 vx = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const __m256 r = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8*k), vx, _mm256_loadu_ps(y + i + 8*k));
            _mm256_storeu_ps(y + i + 8*k, r);
        }
    }
    for (int i = np; i < n; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
}

// Adds v times x to y in place, with y kept in half precision. The sum is rounded back to half on
// every call, so the outcome of several calls on one y depends on their order.
void ggml_v1_vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v) {
    const int np = n & ~(32 - 1);
    const __m256 vx = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const __m256 r = _mm256_fmadd_ps(load_f16x8(x + i + 8*k), vx, load_f16x8(y + i + 8*k));
            store_f16x8(y + i + 8*k, r);
        }
    }
    // rows that are not whole groups of 32 finish one element at a time,
    // with the same half-precision step
    for (int i = np; i < n; ++i) {
        y[i] = fp32_to_fp16_hw(fmaf(fp16_to_fp32_hw(x[i]), v, fp16_to_fp32_hw(y[i])));
    }
}

void ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v) {
    const int nb = n / GGML_V1_QK;
    const float * d = (const float *) x;
    const uint8_t * q = (const uint8_t *) (d + nb);
    for (int k = 0; k < nb; ++k) {
        // Scale and factor are merged once per block with one rounding, and the signed code is
        // then applied by a fused step. Multiplying code and scale first would round differently.
        const float w = d[k]*v;
        const uint8_t * b = q + k*GGML_V1_QK/2;
        float * yb = y + k*GGML_V1_QK;
        for (int j = 0; j < GGML_V1_QK/2; ++j) {
            // The low nibble belongs to the even position and the high nibble to the odd one,
            // matching how the quantisers pack b[l/2]. Subtracting 8 as an int allows a negative
            // result before the conversion.
            yb[2*j + 0] = fmaf((float) ((b[j] & 0x0F) - 8), w, yb[2*j + 0]);
            yb[2*j + 1] = fmaf((float) ((b[j] >> 4) - 8),   w, yb[2*j + 1]);
        }
    }
}

// Adds v times a Q4_1 row to y. With a minimum in the format the scales cannot be merged up front
// as in the Q4_0 version, so a value is first decoded by one fused step and then accumulated by
// another.
void ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v) {
    const int nb = n / GGML_V1_QK;
    const float * m = (const float *) x;
    const float * d = m + nb;
    const uint8_t * q = (const uint8_t *) (d + nb);
    for (int k = 0; k < nb; ++k) {
        const uint8_t * b = q + k*GGML_V1_QK/2;
        float * yb = y + k*GGML_V1_QK;
        for (int j = 0; j < GGML_V1_QK/2; ++j) {
            const float v0 = fmaf((float) (b[j] & 0x0F), d[k], m[k]);
            const float v1 = fmaf((float) (b[j] >> 4),   d[k], m[k]);
            yb[2*j + 0] = fmaf(v0, v, yb[2*j + 0]);
            yb[2*j + 1] = fmaf(v1, v, yb[2*j + 1]);
        }
    }
}

// Quantises blocks of GGML_V1_QK floats symmetrically around zero. Scales for the whole row come
// first in y and the codes after them, so the position of the codes depends on k. Values beyond
// the last whole block are dropped.
void ggml_v1_quantize_row_q4_0(const float * x, void * y, int k) {
    const int nb = k / GGML_V1_QK;
    float * pd = (float *) y;
    uint8_t * pb = (uint8_t *) (pd + nb);

    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i*GGML_V1_QK;
        float amax = 0.0f; // absolute max
        for (int l = 0; l < GGML_V1_QK; ++l) {
            amax = std::max(amax, fabsf(xb[l]));
        }
        // The largest magnitude maps to 7, so finite values normally use codes 1 .. 15. With amax
        // = 3.5, d is 0.5 and id is 2: the value 1.2 gives 2.4, rounds to 2, is stored as 10 and
        // decodes to 1.0, while -3.5 is stored as 1.
        const float d  = amax / ((1 << 3) - 1);
        // A block of zeros has d = 0. Using 0 in place of the reciprocal gives each value code 8,
        // which decodes to 0.
        const float id = d ? 1.0f/d : 0.0f;
        pd[i] = d;

        uint8_t * b = pb + i*GGML_V1_QK/2;
        for (int l = 0; l < GGML_V1_QK; l += 2) {
            const float v0 = roundf(xb[l + 0]*id) + 8.0f;
            const float v1 = roundf(xb[l + 1]*id) + 8.0f;
            const uint8_t c0 = clamp_code(v0, 0.0f, 15.0f);
            const uint8_t c1 = clamp_code(v1, 0.0f, 15.0f);
            // Two codes share a byte, the even position in the low four bits. clamp_code keeps
            // both within 0 .. 15, so c1 cannot lose bits in the shift and c0 cannot spill into
            // the high nibble.
            b[l/2] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

// Quantises blocks over their own range from min to max, so codes are unsigned and need no offset
// of 8. The row stores the minimums, then the steps, then the codes, in the order the Q4_1 kernels
// expect.
void ggml_v1_quantize_row_q4_1(const float * x, void * y, int k) {
    const int nb = k / GGML_V1_QK;
    float * pm = (float *) y;
    float * pd = pm + nb;
    uint8_t * pb = (uint8_t *) (pd + nb);

    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i*GGML_V1_QK;
        float min = INFINITY;
        float max = -INFINITY;
        for (int l = 0; l < GGML_V1_QK; ++l) {
            // Both comparisons are false for NaN, so a NaN does not affect the range of its block.
            if (xb[l] < min) min = xb[l];
            if (xb[l] > max) max = xb[l];
        }
        // Sixteen codes span fifteen steps. With min = -1 and max = 6.5, d is 0.5 and id is 2: the
        // value 1.2 gives 2.2*2 = 4.4, is stored as 4 and decodes to -1 + 4*0.5 = 1.0.
        const float d  = (max - min) / ((1 << 4) - 1);
        // When the values of a block are equal, d is 0, the codes become 0, and decoding returns
        // the minimum, which is that value.
        const float id = d ? 1.0f/d : 0.0f;
        pm[i] = min;
        pd[i] = d;

        uint8_t * b = pb + i*GGML_V1_QK/2;
        for (int l = 0; l < GGML_V1_QK; l += 2) {
            const float v0 = roundf((xb[l + 0] - min)*id);
            const float v1 = roundf((xb[l + 1] - min)*id);
            const uint8_t c0 = clamp_code(v0, 0.0f, 15.0f);
            const uint8_t c1 = clamp_code(v1, 0.0f, 15.0f);
            b[l/2] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

namespace {

// Extents (ne, in elements) and strides (nb, in bytes) of the three tensors. A first digit 0
// belongs to src0 and 1 to src1, while names with a single digit belong to dst. Strides are signed
// here so that offset arithmetic stays in int64_t.
struct mm_shape {
    int64_t ne00, ne01, ne02, ne03;
    int64_t ne10, ne11, ne12, ne13;
    int64_t ne0, ne1, ne2, ne3;
    int64_t nb00, nb01, nb02, nb03;
    int64_t nb10, nb11, nb12, nb13;
    int64_t nb0, nb1, nb2, nb3;
};

mm_shape shape_of(const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, const ggml_v1_tensor * dst) {
    mm_shape s;
    s.ne00 = src0->ne[0]; s.ne01 = src0->ne[1]; s.ne02 = src0->ne[2]; s.ne03 = src0->ne[3];
    s.ne10 = src1->ne[0]; s.ne11 = src1->ne[1]; s.ne12 = src1->ne[2]; s.ne13 = src1->ne[3];
    s.ne0  = dst->ne[0];  s.ne1  = dst->ne[1];  s.ne2  = dst->ne[2];  s.ne3  = dst->ne[3];
    s.nb00 = (int64_t) src0->nb[0]; s.nb01 = (int64_t) src0->nb[1]; s.nb02 = (int64_t) src0->nb[2]; s.nb03 = (int64_t) src0->nb[3];
    s.nb10 = (int64_t) src1->nb[0]; s.nb11 = (int64_t) src1->nb[1]; s.nb12 = (int64_t) src1->nb[2]; s.nb13 = (int64_t) src1->nb[3];
    s.nb0  = (int64_t) dst->nb[0];  s.nb1  = (int64_t) dst->nb[1];  s.nb2  = (int64_t) dst->nb[2];  s.nb3  = (int64_t) dst->nb[3];
    return s;
}

// The checks every phase of the F16 and 4-bit products makes; the
// orientation check is made by the caller between "ne3 == ne13" and the
// destination checks.
#define GGML_V1_MM_CHECK_BATCH()        \
    GGML_V1_ASSERT(ne02 == ne12);       \
    GGML_V1_ASSERT(ne03 == ne13);       \
    GGML_V1_ASSERT(ne2  == ne12);       \
    GGML_V1_ASSERT(ne3  == ne13)

// Requires dst to hold floats packed along dimension 0, with strides that do not decrease. Its
// extents follow from the product: one entry along dimension 0 per src0 row and one along
// dimension 1 per src1 row.
#define GGML_V1_MM_CHECK_DST()          \
    GGML_V1_ASSERT(nb0 == sizeof(float)); \
    GGML_V1_ASSERT(nb0 <= nb1);         \
    GGML_V1_ASSERT(nb1 <= nb2);         \
    GGML_V1_ASSERT(nb2 <= nb3);         \
    GGML_V1_ASSERT(ne0 == ne01);        \
    GGML_V1_ASSERT(ne1 == ne11)

// Declares the extents and strides as locals. The check macros above refer to these names, so this
// one has to be expanded first. The void casts silence unused-variable warnings in functions that
// need just some of them.
#define GGML_V1_MM_UNPACK(s)                                                              \
    const int64_t ne00 = s.ne00, ne01 = s.ne01, ne02 = s.ne02, ne03 = s.ne03;             \
    const int64_t ne10 = s.ne10, ne11 = s.ne11, ne12 = s.ne12, ne13 = s.ne13;             \
    const int64_t ne0 = s.ne0, ne1 = s.ne1, ne2 = s.ne2, ne3 = s.ne3;                     \
    const int64_t nb00 = s.nb00, nb01 = s.nb01, nb02 = s.nb02, nb03 = s.nb03;             \
    const int64_t nb10 = s.nb10, nb11 = s.nb11, nb12 = s.nb12, nb13 = s.nb13;             \
    const int64_t nb0 = s.nb0, nb1 = s.nb1, nb2 = s.nb2, nb3 = s.nb3;                     \
    (void) ne00; (void) ne01; (void) ne02; (void) ne03;                                   \
    (void) ne10; (void) ne11; (void) ne12; (void) ne13;                                   \
    (void) ne0; (void) ne1; (void) ne2; (void) ne3;                                       \
    (void) nb00; (void) nb01; (void) nb02; (void) nb03;                                   \
    (void) nb10; (void) nb11; (void) nb12; (void) nb13;                                   \
    (void) nb0; (void) nb1; (void) nb2; (void) nb3

// Divides n items into ranges of the rounded-up share. For n = 10 and nth = 4 the share is 3,
// giving 0..3, 3..6, 6..9 and 9..10, ends excluded. For n = 5 the last thread gets i0 = 6 and i1 =
// 5, which a loop on i < i1 treats as empty.
inline void split(int64_t n, int ith, int nth, int64_t & i0, int64_t & i1) {
    const int64_t d = (n + nth - 1)/nth;
    i0 = d*ith;
    i1 = std::min(i0 + d, n);
}

// FINALIZE of the column-accumulate path: dst = sum of the per-thread partials.
template <typename P>
void finalize_partials(const ggml_v1_compute_params * params, ggml_v1_tensor * dst) {
    const int ith = params->ith;
    const int nth = params->nth;
    // Elements of dst are shared out among the threads, not the partials. A thread adds up all nth
    // partials for its own range, so no two threads write the same element. dst is addressed as
    // one flat array here.
    const int64_t ne = (int64_t) dst->ne[0]*dst->ne[1]*dst->ne[2]*dst->ne[3];
    int64_t i0, i1;
    split(ne, ith, nth, i0, i1);

    const P * wdata = (const P *) params->wdata;
    float * d = (float *) dst->data;
    for (int64_t i = i0; i < i1; ++i) {
        float v;
        if constexpr (sizeof(P) == sizeof(float)) {
            v = wdata[i];
            // Partial k begins (ne + 16)*k elements into the work buffer, the spacing
            // accumulate_columns writes with; the two must change together. Partials are added in
            // thread order, and their number is nth, so the rounding can depend on the thread
            // count.
            for (int k = 1; k < nth; ++k) v += wdata[(ne + 16)*k + i];
        } else {
            // Partials kept in half precision are widened through the table, and the sum across
            // threads is then formed in float.
            v = ggml_v1_table_f32_f16[wdata[i]];
            for (int k = 1; k < nth; ++k) v += ggml_v1_table_f32_f16[wdata[(ne + 16)*k + i]];
        }
        d[i] = v;
    }
}

// COMPUTE of the column-accumulate path: each src1 value scales a src0
// column, accumulated into this thread's partial.
template <typename P, typename MAD>
void accumulate_columns(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, const mm_shape & s, MAD mad) {
    GGML_V1_MM_UNPACK(s);
    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t ne = ne0*ne1*ne2*ne3;

    int64_t ic0, ic1;
    // The shared dimension is ne10, so different threads contribute to the same dst elements. That
    // is why each has a partial of its own instead of writing to dst.
    split(ne10, ith, nth, ic0, ic1);

    // This thread's partial must be zero on entry, because the mad kernels add to what is there.
    // The callers clear the work buffer in the INIT phase.
    P * const wo = (P *) params->wdata + (ne + 16)*ith;
    const char * s0 = (const char *) src0->data;
    const char * s1 = (const char *) src1->data;

    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                // A row of the partial holds the ne0 results for one src1 row, packed without gaps
                // whatever the strides of dst are.
                P * row = wo + i13*ne2*ne1*ne0 + i12*ne1*ne0 + i11*ne0;
                for (int64_t ic = ic0; ic < ic1; ++ic) {
                    const float v = *(const float *) (s1 + ic*nb10 + i11*nb11 + i12*nb12 + i13*nb13);
                    // In this orientation nb00 is the distance between src0 columns, and the ne01
                    // values within a column lie next to each other, so the kernel can read them
                    // as one row.
                    mad((int) ne01, row, s0 + ic*nb00 + i12*nb02 + i13*nb03, v);
                }
            }
        }
    }
}

void mul_mat_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    const mm_shape s = shape_of(src0, src1, dst);
    GGML_V1_MM_UNPACK(s);
    // A smaller stride along dimension 1 means that src0 is packed along its columns. Dot products
    // need packed rows, so this case goes through accumulate_columns, and the INIT and FINALIZE
    // phases have work to do only then.
    const bool transposed = nb01 < nb00;

    if (params->type == GGML_V1_TASK_INIT) {
        if (transposed && params->wdata) memset(params->wdata, 0, params->wsize);
        return;
    }
    if (params->type == GGML_V1_TASK_FINALIZE) {
        if (transposed) finalize_partials<float>(params, dst);
        return;
    }

    if (transposed) {
        accumulate_columns<float>(params, src0, src1, s, [](int n, float * y, const char * x, float v) {
            ggml_v1_vec_mad_f32(n, y, (const float *) x, v);
        });
        return;
    }

    const int64_t nr = ne01*ne02*ne03;
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    const char * s0 = (const char *) src0->data;
    const char * s1 = (const char *) src1->data;
    char * d = (char *) dst->data;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Recovers the three indices from the flat row number. With ne01 = 4 and ne02 = 3, row 17
        // gives i03 = 1, i02 = 1 and i01 = 1. Zero extents cause no division, since the range is
        // then empty.
        const int64_t i03 = ir/(ne02*ne01);
        const int64_t i02 = (ir - i03*ne02*ne01)/ne01;
        const int64_t i01 = ir - i03*ne02*ne01 - i02*ne01;
        const float * row0 = (const float *) (s0 + i01*nb01 + i02*nb02 + i03*nb03);
        for (int64_t ic = 0; ic < ne11; ++ic) {
            // One src0 row is combined with each src1 row of the same batch, giving dst entry
            // (i01, ic). Rows of both sources are read as packed floats. Threads own different
            // src0 rows, so their writes do not meet.
            ggml_v1_vec_dot_f32((int) ne00,
                    (float *) (d + i01*nb0 + ic*nb1 + i02*nb2 + i03*nb3),
                    row0,
                    (const float *) (s1 + ic*nb11 + i02*nb12 + i03*nb13));
        }
    }
}

void mul_mat_f16(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    const mm_shape s = shape_of(src0, src1, dst);
    GGML_V1_MM_UNPACK(s);

    GGML_V1_MM_CHECK_BATCH();
    // One of the first two dimensions must be packed halves, because both the dot and the mad
    // kernel read adjacent elements.
    GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
    GGML_V1_MM_CHECK_DST();

    const bool transposed = nb01 < nb00;

    if (params->type == GGML_V1_TASK_INIT) {
        if (transposed) {
            if (params->wdata) memset(params->wdata, 0, params->wsize);
            return;
        }
        // src1 to half precision, i10 fastest
        const int64_t id = ne10*ne11*ne12*ne13;
        // The buffer must hold a half for each src1 element. The conversion below is not divided
        // by ith, so one INIT call fills the whole of it, and it has to finish before any COMPUTE
        // call reads it.
        GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
        ggml_v1_fp16_t * const wdata = (ggml_v1_fp16_t *) params->wdata;
        const char * s1 = (const char *) src1->data;
        int64_t k = 0;
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    for (int64_t i10 = 0; i10 < ne10; ++i10) {
                        // src1 is read through its strides and may have gaps; the copy has none.
                        // Row i11 of batch (i12, i13) starts at ((i13*ne12 + i12)*ne11 +
                        // i11)*ne10, the offset the dot product loop relies on.
                        wdata[k++] = fp32_to_fp16_hw(*(const float *) (s1 + i10*nb10 + i11*nb11 + i12*nb12 + i13*nb13));
                    }
                }
            }
        }
        return;
    }
    if (params->type == GGML_V1_TASK_FINALIZE) {
        if (transposed) finalize_partials<ggml_v1_fp16_t>(params, dst);
        return;
    }

    if (transposed) {
        // Partials are halves in this case, so finalize_partials must be instantiated with the
        // same type to find them at the right spacing.
        accumulate_columns<ggml_v1_fp16_t>(params, src0, src1, s, [](int n, ggml_v1_fp16_t * y, const char * x, float v) {
            ggml_v1_vec_mad_f16(n, y, (const ggml_v1_fp16_t *) x, v);
        });
        return;
    }

    const int64_t nr = ne01*ne02*ne03;
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    const ggml_v1_fp16_t * const wdata = (const ggml_v1_fp16_t *) params->wdata;
    const char * s0 = (const char *) src0->data;
    char * d = (char *) dst->data;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i03 = ir/(ne02*ne01);
        const int64_t i02 = (ir - i03*ne02*ne01)/ne01;
        const int64_t i01 = ir - i03*ne02*ne01 - i02*ne01;
        const ggml_v1_fp16_t * row0 = (const ggml_v1_fp16_t *) (s0 + i01*nb01 + i02*nb02 + i03*nb03);
        float * dcol = (float *) (d + i02*nb2 + i03*nb3);
        for (int64_t ic = 0; ic < ne11; ++ic) {
            // Finds the converted src1 row by the order INIT wrote it in. The offset uses ne00 as
            // the row length, so ne00 and ne10 must be equal.
            ggml_v1_vec_dot_f16((int) ne00, dcol + ic*ne0 + i01, row0, wdata + ((i03*ne12 + i02)*ne11 + ic)*ne00);
        }
    }
}

void mul_mat_q4(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    const mm_shape s = shape_of(src0, src1, dst);
    GGML_V1_MM_UNPACK(s);
    const ggml_v1_type type = src0->type;

    GGML_V1_MM_CHECK_BATCH();
    if (type == GGML_V1_TYPE_Q4_0) {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
    } else {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
    }
    GGML_V1_MM_CHECK_DST();

    const bool transposed = nb01 < nb00;
    // bytes of one quantised src1 row
    const int64_t row_size = (int64_t) GGML_V1_TYPE_SIZE[type]*(ne10/GGML_V1_QK);

    if (params->type == GGML_V1_TASK_INIT) {
        if (transposed) {
            if (params->wdata) memset(params->wdata, 0, params->wsize);
            return;
        }
        char * const wdata = (char *) params->wdata;
        const char * s1 = (const char *) src1->data;
        int64_t r = 0;
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    // The quantisers read ne10 adjacent floats, so src1 must be packed along
                    // dimension 0; unlike the F16 conversion, nb10 plays no part here.
                    const float * x = (const float *) (s1 + i11*nb11 + i12*nb12 + i13*nb13);
                    if (type == GGML_V1_TYPE_Q4_0) {
                        ggml_v1_quantize_row_q4_0(x, wdata + r*row_size, (int) ne10);
                    } else {
                        ggml_v1_quantize_row_q4_1(x, wdata + r*row_size, (int) ne10);
                    }
                    r++;
                }
            }
        }
        return;
    }
    if (params->type == GGML_V1_TASK_FINALIZE) {
        if (transposed) finalize_partials<float>(params, dst);
        return;
    }

    if (transposed) {
        if (type == GGML_V1_TYPE_Q4_0) {
            // The source column is quantised, but the partial it is added to is float, which is
            // why finalize_partials is used with float for both 4-bit types.
            accumulate_columns<float>(params, src0, src1, s, [](int n, float * y, const char * x, float v) {
                ggml_v1_vec_mad_q4_0(n, y, x, v);
            });
        } else {
            accumulate_columns<float>(params, src0, src1, s, [](int n, float * y, const char * x, float v) {
                ggml_v1_vec_mad_q4_1(n, y, x, v);
            });
        }
        return;
    }

    const int64_t nr = ne01*ne02*ne03;
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    const char * const wdata = (const char *) params->wdata;
    const char * s0 = (const char *) src0->data;
    char * d = (char *) dst->data;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i03 = ir/(ne02*ne01);
        const int64_t i02 = (ir - i03*ne02*ne01)/ne01;
        const int64_t i01 = ir - i03*ne02*ne01 - i02*ne01;
        const char * row0 = s0 + i01*nb01 + i02*nb02 + i03*nb03;
        float * dcol = (float *) (d + i02*nb2 + i03*nb3);
        for (int64_t ic = 0; ic < ne11; ++ic) {
            // Rows were quantised in the order r counted them in INIT, and the same order is
            // rebuilt here from the batch indices and ic. Both operands of the dot product are
            // then in the type of src0.
            const char * row1 = wdata + ((i03*ne12 + i02)*ne11 + ic)*row_size;
            if (type == GGML_V1_TYPE_Q4_0) {
                ggml_v1_vec_dot_q4_0((int) ne00, dcol + ic*ne0 + i01, row0, row1);
            } else {
                ggml_v1_vec_dot_q4_1((int) ne00, dcol + ic*ne0 + i01, row0, row1);
            }
        }
    }
}

} // namespace

// Selects the implementation by the type of src0 alone. It is entered for each phase: INIT
// prepares the work buffer, COMPUTE uses it, and FINALIZE merges the partials if src0 is
// transposed. The phases must run in that order, with the same nth for COMPUTE and FINALIZE.
void ggml_v1_compute_forward_mul_mat(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    switch (src0->type) {
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
            mul_mat_q4(params, src0, src1, dst);
            break;
        case GGML_V1_TYPE_F16:
            mul_mat_f16(params, src0, src1, dst);
            break;
        case GGML_V1_TYPE_F32:
            mul_mat_f32(params, src0, src1, dst);
            break;
        default:
            GGML_V1_ASSERT(false);
            break;
    }
}

} // namespace qmre_v1
