// Shape and gradient kernels: DIAG, REPEAT, RMS_NORM_BACK, GET_ROWS_BACK, SILU_BACK, the diagonal
// masks, ACC and SET.
#include <math.h>
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

// Fills dst from its sources in phases: checks come first, COMPUTE does the arithmetic, and for
// ACC, SET and the diagonal mask INIT first copies src0 unless the node works in place. That copy
// has to be finished before any thread starts COMPUTE, which touches only part of dst.
// RMS_NORM_BACK and the mask deal rows out in turn, while SILU_BACK, ACC and SET take consecutive
// blocks from blocked_range. DIAG, REPEAT and GET_ROWS_BACK insist on thread 0 and do all the work
// there. ACC and SET decode their target window through the same helper.
inline bool is_compute(params_t params) { return params->type == GGML_V2_TASK_COMPUTE; }

// These kernels have an F32 form only.
inline void require_f32(tensor_t t) {
    if (t->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
}

// Splits nr rows into blocks of the rounded-up size dr, end excluded. 10 rows on 4 threads give
// 0-3, 3-6, 6-9 and 9-10. With few rows a late thread can get a start beyond its end (5 rows,
// thread 3: 6 and 5), so callers must loop with ir < ir1 and not use the difference as a count.
inline void blocked_range(params_t params, int nr, int* ir0, int* ir1) {
    const int dr = (nr + params->nth - 1) / params->nth;
    *ir0 = dr * params->ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

// The five int32 view parameters of ACC and SET, the first four widened with their sign.
struct ViewParams {
    // Byte distances, not element counts: the strides of dimensions 1 to 3 inside dst and the
    // start of the window from dst's first byte. The stride of dimension 0 is not stored; ACC and
    // SET take it from the element size of src0.
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};
// Reads five int32 values without checking, so the caller must first have asserted the type and
// element count of opt0, as ACC and SET do.
ViewParams read_view_params(tensor_t opt0) {
    const int32_t* p = (const int32_t*)opt0->data;
    ViewParams v;
    v.nb1 = (size_t)(int64_t)p[0];
    v.nb2 = (size_t)(int64_t)p[1];
    v.nb3 = (size_t)(int64_t)p[2];
    v.offset = (size_t)(int64_t)p[3];
    v.inplace = p[4] != 0;
    return v;
}

}  // namespace

// Turns each source row into a square matrix with that row on its diagonal: {5, 7} becomes the
// rows {5, 0} and {0, 7}. The shape checks demand one source row per matrix and a square result of
// the same width.
void ggml_v2_compute_forward_diag(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    require_f32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; i3++)
        for (int64_t i2 = 0; i2 < ne2; i2++)
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float* d = (float*)((char*)dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);
                // No i1 term: ne01 is 1, so all rows of one result matrix draw on the same source
                // row.
                const float* s = (const float*)((const char*)src0->data + i3 * src0->nb[3] + i2 * src0->nb[2]);
                // Together with the loop after the diagonal this writes every cell of the row, so
                // dst needs no clearing beforehand.
                for (int64_t i0 = 0; i0 < i1; i0++) d[i0] = 0;
                memcpy(&d[i1], &s[i1], sizeof(float));  // the value's bit pattern
                for (int64_t i0 = i1 + 1; i0 < ne0; i0++) d[i0] = 0;
            }
}

// Tiles src0 over dst. In the loops, i1 to i3 count tiles and k1 to k3 count rows, planes and
// volumes within the source, so a dst index is tile * source size + source index. A source row {1,
// 2} with a dst of 4 by 2 gives {1, 2, 1, 2} twice.
void ggml_v2_compute_forward_repeat(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    require_f32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Whole numbers of tiles, which rests on the can_repeat check above: a remainder would be
    // dropped here and leave the end of dst unwritten.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    for (int64_t i3 = 0; i3 < nr3; i3++)
        for (int64_t k3 = 0; k3 < ne03; k3++)
            for (int64_t i2 = 0; i2 < nr2; i2++)
                for (int64_t k2 = 0; k2 < ne02; k2++)
                    for (int64_t i1 = 0; i1 < nr1; i1++)
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char* s =
                                (const char*)src0->data + k3 * src0->nb[3] + k2 * src0->nb[2] + k1 * src0->nb[1];
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                char* d = (char*)dst->data + (i3 * ne03 + k3) * nb3 + (i2 * ne02 + k2) * nb2 +
                                          (i1 * ne01 + k1) * nb1 + i0 * ne00 * nb0;
                                memcpy(d, s, (size_t)ne00 * sizeof(float));
                            }
                        }
}

// Gradient of RMS normalisation: src0 = x, src1 = dz. Rows interleaved per plane.
void ggml_v2_compute_forward_rms_norm_back(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (!is_compute(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    // dz and dx are read and written as packed rows too
    GGML_V2_ASSERT(src1->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; i03++)
        for (int64_t i02 = 0; i02 < ne02; i02++)
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float* x =
                    (const float*)((const char*)src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                const float* dz =
                    (const float*)((const char*)src1->data + i01 * src1->nb[1] + i02 * src1->nb[2] + i03 * src1->nb[3]);
                float* dx = (float*)((char*)dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);

                // Both sums must be complete before any dx is written, since every output depends
                // on the whole row.
                double sum_xx = 0.0, sum_xdz = 0.0;
                for (int64_t i = 0; i < ne00; i++) {
                    sum_xx += (double)(x[i] * x[i]);
                    sum_xdz += (double)(x[i] * dz[i]);
                }
                // Both epsilon forms agree: sum_eps is ne00 times mean_eps. The constant equals
                // the one in the forward RMS normalisation and has to change together with it. A
                // row of zeros gives k = 0 and rrms = 1000, so dx is dz * 1000 and not a division
                // by zero.
                const float mean_eps = (float)sum_xx / ne00 + 1e-6f;
                const float sum_eps = (float)sum_xx + 1e-6f * ne00;
                const float rrms = 1.0f / sqrtf(mean_eps);
                // k removes from dz its part along x, because scaling x as a whole barely changes
                // the normalised row. For x = {3, 4} and dz = {1, 0}: sums 25 and 3, k = -0.12, v
                // = {0.64, -0.48}, rrms about 0.283, dx about {0.181, -0.136}.
                const float k = (-(float)sum_xdz) / sum_eps;
                for (int64_t i = 0; i < ne00; i++) {
                    // x[i] and dz[i] are both read before dx[i] is stored, so dst may occupy the
                    // memory of either source.
                    float v = x[i];
                    v *= k;
                    v += dz[i];
                    dx[i] = v * rrms;
                }
            }
}

// Gradient of GET_ROWS: dst = opt0, then src0 row i is added to dst row src1[i]. One thread.
void ggml_v2_compute_forward_get_rows_back(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0,
                                           ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));

    // Called ahead of the phase check, so the copy routine sees every phase and decides for itself
    // what to do. It has to precede the additions below, which build on opt0's values already
    // being in dst.
    ggml_v2_compute_forward_dup_same_cont(params, opt0, dst);
    if (!is_compute(params)) return;

    const int nc = (int)src0->ne[0];
    const int nr = (int)ggml_v2_nelements(src1);
    GGML_V2_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_V2_TYPE_F16)
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    else if (src0->type == GGML_V2_TYPE_F32)
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    else
        GGML_V2_ASSERT(false);

    for (int i = 0; i < nr; i++) {
        const int32_t r = ((const int32_t*)src1->data)[i];
        // Must come before the row pointer is formed: r is cast to size_t there, and a negative
        // value would become a huge offset.
        if (r < 0 || r >= dst->ne[1]) {
            char msg[128];
            snprintf(msg, sizeof(msg), "get_rows_back: index %d of entry %d is outside the %lld rows of the result",
                     (int)r, i, (long long)dst->ne[1]);
            assert_fail(__LINE__, msg);
        }
        // Indices may repeat, and the rows then add up: with src1 = {2, 0, 2}, dst row 2 receives
        // src0 rows 0 and 2. Splitting the loop by i would let two threads update the same row,
        // hence the demand for thread 0.
        float* d = (float*)((char*)dst->data + (size_t)r * dst->nb[1]);
        const char* s = (const char*)src0->data + (size_t)i * src0->nb[1];
        if (src0->type == GGML_V2_TYPE_F16) {
            for (int j = 0; j < nc; j++) d[j] += fp16_to_fp32(((const ggml_v2_fp16_t*)s)[j]);
        } else {
            for (int j = 0; j < nc; j++) d[j] += ((const float*)s)[j];
        }
    }
}

// Gradient of SiLU at the half-precision value of x (the forward table's point). Blocked rows.
void ggml_v2_compute_forward_silu_back(params_t params, tensor_t src0, tensor_t grad, ggml_v2_tensor* dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (!is_compute(params)) return;

    const int nc = (int)src0->ne[0];
    int ir0, ir1;
    blocked_range(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; i1++) {
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        const float* dy = (const float*)((const char*)grad->data + i1 * grad->nb[1]);
        float* dx = (float*)((char*)dst->data + i1 * dst->nb[1]);
        for (int i = 0; i < nc; i++) {
            // Rounding to half precision and back gives the gradient at the same point that a
            // half-precision table lookup uses, not at the exact x.
            const float xt = fp16_to_fp32(fp32_to_fp16(x[i]));
            const float s = 1.0f / (1.0f + expf(-xt));
            // The derivative of x * s(x) is s * (1 + x * (1 - s)), s being the sigmoid; fmaf forms
            // the bracket with a single rounding. At x = 0 the factor is 0.5, at x = 1 about
            // 0.928, and for large x it tends to 1.
            dx[i] = (s * dy[i]) * fmaf(xt, 1.0f - s, 1.0f);
        }
    }
}

// Causal mask: in every matrix, row j keeps columns up to n_past + j and gets `value` after them.
void ggml_v2_compute_forward_diag_mask(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst,
                                       float value) {
    // Read before the phase check because INIT already needs the in-place flag.
    const int n_past = ((const int32_t*)src1->data)[0];
    const bool inplace = ((const int32_t*)src1->data)[1] != 0;

    // COMPUTE writes masked cells only, so the kept cells must get their values here. In place,
    // dst already holds them.
    if (params->type == GGML_V2_TASK_INIT && !inplace) {
        GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (!is_compute(params)) return;

    const int ith = params->ith, nth = params->nth;
    const int64_t nc = dst->ne[0], nr = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    for (int64_t i3 = 0; i3 < ne3; i3++)
        for (int64_t i2 = 0; i2 < ne2; i2++)
            for (int64_t j = ith; j < nr; j += nth) {
                char* row = (char*)dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + j * dst->nb[1];
                // With n_past = 2 and 5 columns, row 0 masks columns 3 and 4, row 1 masks column
                // 4, and from row 2 on first is at least 5, so nothing is masked.
                int64_t first = (int64_t)n_past + j + 1;
                if (first < 0) first = 0;  // a negative n_past masks from the row's start, never before it
                for (int64_t i = first; i < nc; i++) *(float*)(row + i * dst->nb[0]) = value;
            }
}

void ggml_v2_compute_forward_acc(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);

    const ViewParams vp = read_view_params(opt0);
    // Supplies the cells outside the window, which the COMPUTE loop does not touch.
    if (params->type == GGML_V2_TASK_INIT && !vp.inplace) memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    if (!is_compute(params)) return;

    const size_t nb0 = ggml_v2_element_size(src0);
    const size_t nb1 = vp.nb1, nb2 = vp.nb2, nb3 = vp.nb3, offset = vp.offset;
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;  // src0 is viewed the same way
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];
    // The byte where the last element of the window starts must lie inside dst; an empty dimension
    // counts as index 0. A 3 by 2 block with nb0 = 4, nb1 = 16 and offset 8 gives 8 + 2*4 + 1*16 =
    // 32. The next check repeats this for src0, which is read at the same offsets.
    GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst));
    GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v2_nbytes(src0));
    GGML_V2_ASSERT(nb10 == sizeof(float));

    int ir0, ir1;
    blocked_range(params, ggml_v2_nrows(src1), &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ir++) {
        // Unfolds the flat row number into indices of src1. With ne11 = 3 and ne12 = 2, ir = 10
        // gives i3 = 10/6 = 1, i2 = (10-6)/3 = 1 and i1 = 10-6-3 = 1.
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        const size_t o = offset + i3 * nb3 + i2 * nb2 + i1 * nb1;
        float* d = (float*)((char*)dst->data + o);
        const float* x = (const float*)((const char*)src0->data + o);
        const float* y = (const float*)((const char*)src1->data + i3 * src1->nb[3] + i2 * src1->nb[2] + i1 * src1->nb[1]);
        // Adds to the value in src0, not to the one in dst, so the result is the same whether dst
        // is a copy or shares src0's memory.
        for (int64_t i = 0; i < ne10; i++) d[i] = x[i] + y[i];
    }
}

void ggml_v2_compute_forward_set(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0, ggml_v2_tensor* dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);

    const ViewParams vp = read_view_params(opt0);
    // Cells outside the window keep src0's values through this copy; those inside it are
    // overwritten in COMPUTE.
    if (params->type == GGML_V2_TASK_INIT && !vp.inplace) memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    if (!is_compute(params)) return;

    const size_t nb0 = ggml_v2_element_size(src0);
    const size_t nb1 = vp.nb1, nb2 = vp.nb2, nb3 = vp.nb3, offset = vp.offset;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];
    const int im0 = (int)(ne10 == 0 ? 0 : ne10 - 1);
    const int im1 = (int)(ne11 == 0 ? 0 : ne11 - 1);
    const int im2 = (int)(ne12 == 0 ? 0 : ne12 - 1);
    const int im3 = (int)(ne13 == 0 ? 0 : ne13 - 1);
    // Same bound as in ACC, from the last index in each dimension. One check is enough, because
    // COMPUTE writes to dst and does not read src0.
    GGML_V2_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst));
    GGML_V2_ASSERT(nb10 == sizeof(float));

    int ir0, ir1;
    blocked_range(params, ggml_v2_nrows(src1), &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ir++) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        float* d = (float*)((char*)dst->data + offset + i3 * nb3 + i2 * nb2 + i1 * nb1);
        const float* y = (const float*)((const char*)src1->data + i3 * src1->nb[3] + i2 * src1->nb[2] + i1 * src1->nb[1]);
        // Replaces the row without reading the old values. memcpy requires that the src1 row and
        // its target in dst do not overlap.
        memcpy(d, y, (size_t)ne10 * sizeof(float));
    }
}

}  // namespace qmre_v2
