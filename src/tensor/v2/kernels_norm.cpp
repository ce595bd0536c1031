// Normalisation, soft-max, row gathering and ALiBi kernels.
#include <math.h>
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

// Runs five kernels that do their arithmetic in the COMPUTE phase and return early in any other.
// The two normalisations give a thread every nth row of each plane, soft-max gives it one block of
// consecutive rows, and the last two kernels ignore the thread index and do the whole job in one
// call. Tensors are walked by the byte strides in nb, so an address is a sum of index times
// stride. In the threaded kernels no row depends on another, so threads write dst without locking.
inline bool is_compute(params_t params) { return params->type == GGML_V2_TASK_COMPUTE; }

// Both constants are added under the square root, so a row whose variance or mean square is 0 gets
// a finite scale instead of a division by zero.
const float NORM_EPS = 1e-5f;
const float RMS_NORM_EPS = 1e-6f;

}  // namespace

// Layer normalisation of every row: mean 0, variance 1 (epsilon 1e-5). Rows interleaved per plane.
void ggml_v2_compute_forward_norm(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float* x =
                    (const float*)((const char*)src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float* y = (float*)((char*)dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);

                double sum = 0.0;
                for (int64_t i00 = 0; i00 < ne00; i00++) sum += (double)x[i00];
                const float mean = (float)(sum / ne00);

                double sum2 = 0.0;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    const float v = x[i00] - mean;
                    // x[i00] has been read and is not needed again, so the loop also works when
                    // dst shares src0's memory.
                    y[i00] = v;
                    sum2 += (double)(v * v);
                }
                const float variance = (float)(sum2 / ne00);
                // For the row {1, 3}: mean 2, centred values -1 and 1, variance 1, scale just
                // under 1, result about {-1, 1}. A row of equal values centres to zeros and stays
                // so.
                const float scale = 1.0f / sqrtf(variance + NORM_EPS);
                for (int64_t i00 = 0; i00 < ne00; i00++) y[i00] *= scale;
            }
        }
    }
}

// Root-mean-square normalisation of every row (epsilon 1e-6). Rows interleaved per plane.
void ggml_v2_compute_forward_rms_norm(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float* x =
                    (const float*)((const char*)src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float* y = (float*)((char*)dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);

                double sum = 0.0;
                for (int64_t i00 = 0; i00 < ne00; i00++) sum += (double)(x[i00] * x[i00]);
                const float mean = (float)(sum / ne00);

                // memmove rather than memcpy, because y and x are the same memory when the node
                // works in place. The mean square is already taken, so scaling y cannot disturb
                // it.
                memmove(y, x, (size_t)ne00 * sizeof(float));
                // For the row {3, 4}: mean square 12.5, scale about 0.283, result about {0.849,
                // 1.131}. No mean is subtracted, unlike in the layer normalisation.
                const float scale = 1.0f / sqrtf(mean + RMS_NORM_EPS);
                for (int64_t i00 = 0; i00 < ne00; i00++) y[i00] *= scale;
            }
        }
    }
}

// Soft-max of every row through the half-precision exponential table. Masked values (-inf) give 0;
// a row that is masked everywhere gives zeros rather than 0/0.
void ggml_v2_compute_forward_soft_max(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;

    const int nc = (int)src0->ne[0];
    const int nr = ggml_v2_nrows(src0);
    // Rounded up so that the blocks cover every row: 5 rows on 4 threads give dr = 2 and the
    // ranges 0-2, 2-4 and 4-5 (ends excluded). The last thread gets start 6 and end 5, so its loop
    // does not run.
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    for (int i1 = ir0; i1 < ir1; i1++) {
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        float* y = (float*)((char*)dst->data + i1 * dst->nb[1]);

        // Subtracting the row's maximum keeps finite exponents at or below 0, so the exponentials
        // cannot overflow; the common factor cancels in the division by the sum.
        float max = -INFINITY;
        for (int i = 0; i < nc; i++) max = x[i] > max ? x[i] : max;

        double sum = 0.0;
        for (int i = 0; i < nc; i++) {
            if (x[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                // The bits of the half value serve as the table index. For {1, 3, -inf} the
                // differences are -2 and 0, the exponentials about 0.135 and 1, and the final row
                // about {0.119, 0.881, 0}.
                const ggml_v2_fp16_t d = fp32_to_fp16(x[i] - max);
                const float e = fp16_to_fp32(ggml_v2_table_exp_f16[d]);
                y[i] = e;
                sum += (double)e;
            }
        }
        if (sum == 0.0) continue;  // every value masked: the row stays all zeros

        const float f = (float)(1.0 / sum);
        for (int i = 0; i < nc; i++) y[i] *= f;
    }
}

// Embedding lookup: dst row i = src0 row src1[i], converted to F32. One thread.
void ggml_v2_compute_forward_get_rows(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;

    const int n = (int)ggml_v2_nelements(src1);
    const int nc = (int)src0->ne[0];
    const int64_t nrows = src0->ne[1];
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));

    ggml_v2_dequantize_row_q_t dequantize = nullptr;
    if (ggml_v2_is_quantized(src0->type)) {
        GGML_V2_ASSERT(src0->nb[0] == GGML_V2_TYPE_SIZE[src0->type]);
        dequantize = require_dequantize_row(src0->type);
    } else if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }

    // The indices come from the caller's tokens: every one must name a row of src0.
    for (int i = 0; i < n; i++) {
        // Checked in a pass of its own, ahead of the first copy. The copy loop casts r to size_t,
        // where a negative index would turn into a huge offset.
        const int32_t r = ((const int32_t*)src1->data)[i];
        if (r < 0 || r >= nrows) {
            char msg[128];
            snprintf(msg, sizeof(msg), "get_rows: index %d of entry %d is outside the %lld rows of the source",
                     (int)r, i, (long long)nrows);
            assert_fail(__LINE__, msg);
        }
    }

    const size_t nb00 = src0->nb[0];
    for (int i = 0; i < n; i++) {
        // An index may repeat: src1 = {2, 0, 2} yields source rows 2, 0 and 2, in that order.
        const int32_t r = ((const int32_t*)src1->data)[i];
        const char* x = (const char*)src0->data + (size_t)r * src0->nb[1];
        float* y = (float*)((char*)dst->data + (size_t)i * dst->nb[1]);
        switch (src0->type) {
            case GGML_V2_TYPE_F32:
                if (nb00 == sizeof(float))
                    memcpy(y, x, (size_t)nc * sizeof(float));
                else
                    for (int j = 0; j < nc; j++) y[j] = *(const float*)(x + j * nb00);
                break;
            case GGML_V2_TYPE_F16:
                for (int j = 0; j < nc; j++) y[j] = fp16_to_fp32(*(const ggml_v2_fp16_t*)(x + j * nb00));
                break;
            // Only quantised types arrive here, since the type check above refuses the rest, so
            // dequantize has been set.
            default: dequantize(x, y, nc); break;
        }
    }
}

// Attention bias of ALiBi: element (i, j) of head k gains i * m_k. One thread; dst is a view of src0.
void ggml_v2_compute_forward_alibi(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;

    const int n_head = ((const int32_t*)src1->data)[1];
    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];
    const int n_heads_total = ggml_v2_nrows(src0) / (int)ne1;

    // The largest power of two not above n_head: 8 for 8 heads and also 8 for 12.
    const int n_heads_log2_floor = 1 << (int)floor(log2((double)n_head));
    // slopes: powers of two of the multiples of two base exponents
    const float e0 = -8.0f / n_heads_log2_floor;
    // With n_head = 12, e0 is -1 and e1 is -0.5. Heads 0 to 7 get 1/2, 1/4 and so on down to
    // 1/256; heads 8 to 11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, the odd multiples of e1 that
    // fall halfway between the multiples of e0.
    const float e1 = -4.0f / n_heads_log2_floor;

    for (int k = 0; k < n_heads_total; k++) {
        float m_k;
        if (k < n_heads_log2_floor)
            m_k = powf(2.0f, (float)(k + 1) * e0);
        else
            m_k = powf(2.0f, (float)(2 * (k - n_heads_log2_floor) + 1) * e1);
        const int64_t i2 = k % ne2, i3 = k / ne2;
        for (int64_t j = 0; j < ne1; j++) {
            for (int64_t i = 0; i < ne0; i++) {
                const size_t o = i * src0->nb[0] + j * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                if (src0->type == GGML_V2_TYPE_F32) {
                    *(float*)((char*)dst->data + o) = (float)i * m_k + *(const float*)((const char*)src0->data + o);
                } else {
                    // an F16 node is a view of its F16 source: the sum is stored back as a half value
                    const float x = fp16_to_fp32(*(const ggml_v2_fp16_t*)((const char*)src0->data + o));
                    *(ggml_v2_fp16_t*)((char*)dst->data + o) = fp32_to_fp16((float)i * m_k + x);
                }
            }
        }
    }
}

}  // namespace qmre_v2
