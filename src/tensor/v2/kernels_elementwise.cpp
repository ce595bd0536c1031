// Element-wise and reduction kernels on F32 tensors.
//
// Rows are found through each tensor's own strides (row (i1, i2, i3) at i1*nb1 + i2*nb2 + i3*nb3), and
// elements within a row at the tensor's nb0, so that views (transposed, permuted, in place) give the
// same values as packed copies of them.
#include <math.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

// The kernels below write results in the COMPUTE phase alone; a call in another phase returns with
// dst untouched, though some still run their shape checks first.
inline bool is_compute(params_t params) { return params->type == GGML_V2_TASK_COMPUTE; }

// Strides are in bytes, so the offset is added to a char pointer before the caller casts to float.
// The result points at element 0 of the row, and no index is checked against ne.
inline const char* row_ptr(const ggml_v2_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}
// Same offset rule as row_ptr, for the destination. The two must stay in step, because callers
// pass the same indices to both.
inline char* row_ptr_w(ggml_v2_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Row r of src0's row order as (i1, i2, i3).
struct RowIndex {
    int64_t i1, i2, i3;
};
// Splits a flat row number with i1 running fastest. With ne01 = 3 and ne02 = 2, row 10 gives i3 =
// 10 / 6 = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1. It divides by ne01 and ne02, so
// neither may be 0; the callers reach it from inside their row loops, which an empty tensor does
// not enter.
inline RowIndex row_index(int64_t r, const ggml_v2_tensor* src0) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    RowIndex ri;
    ri.i3 = r / (ne02 * ne01);
    ri.i2 = (r - ri.i3 * ne02 * ne01) / ne01;
    ri.i1 = r - ri.i3 * ne02 * ne01 - ri.i2 * ne01;
    return ri;
}

// Applies `f` to every element of src0 into the element at the same index of dst, rows ir0..ir1-1.
template <class F>
void unary_rows(tensor_t src0, ggml_v2_tensor* dst, int64_t ir0, int64_t ir1, F f) {
    // Length and row order come from src0, so dst must have the same shape; only some of the
    // callers assert that.
    const int64_t nc = src0->ne[0];
    const size_t s0 = src0->nb[0], d0 = dst->nb[0];
    for (int64_t r = ir0; r < ir1; r++) {
        const RowIndex ri = row_index(r, src0);
        const char* x = row_ptr(src0, ri.i1, ri.i2, ri.i3);
        char* y = row_ptr_w(dst, ri.i1, ri.i2, ri.i3);
        // The packed case gets its own loop with plain indexing, which a compiler can vectorise.
        // Both loops give the same values. Working in place is fine when the strides agree, since
        // an element is read before its own slot is written.
        if (s0 == sizeof(float) && d0 == sizeof(float)) {
            const float* xf = (const float*)x;
            float* yf = (float*)y;
            for (int64_t i = 0; i < nc; i++) yf[i] = f(xf[i]);
        } else {
            for (int64_t i = 0; i < nc; i++) *(float*)(y + i * d0) = f(*(const float*)(x + i * s0));
        }
    }
}

// Runs the whole tensor as one share: ith and nth are not consulted, so the node is meant to be
// given to a single thread.
template <class F>
void unary_all_rows(params_t params, tensor_t src0, ggml_v2_tensor* dst, F f) {
    if (!is_compute(params)) return;
    unary_rows(src0, dst, 0, ggml_v2_nrows(src0), f);
}

// z = f(x, y) for the 4-D rows of src0, src1 and dst; src1's elements at nb10.
template <class F>
void binary_rows(tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, int ir0, int ir1, int step, F f) {
    // src0's indices and row length are used for src1 and dst too. Nothing is broadcast: src1
    // needs a row, and an element in it, for each one of src0.
    const int64_t ne0 = src0->ne[0];
    const size_t nb10 = src1->nb[0];
    for (int ir = ir0; ir < ir1; ir += step) {
        const RowIndex ri = row_index(ir, src0);
        // d and x are indexed as packed floats, which is why the callers assert nb[0] of dst and
        // src0 before coming here. Only src1 may have spaced elements.
        float* d = (float*)row_ptr_w(dst, ri.i1, ri.i2, ri.i3);
        const float* x = (const float*)row_ptr(src0, ri.i1, ri.i2, ri.i3);
        const char* y = row_ptr(src1, ri.i1, ri.i2, ri.i3);
        if (nb10 == sizeof(float)) {
            const float* yf = (const float*)y;
            for (int64_t i = 0; i < ne0; i++) d[i] = f(x[i], yf[i]);
        } else {
            for (int64_t i = 0; i < ne0; i++) d[i] = f(x[i], *(const float*)(y + i * nb10));
        }
    }
}

// Half-precision table lookup of an activation.
inline float table_lookup(const ggml_v2_fp16_t* table, float x) { return fp16_to_fp32(table[fp32_to_fp16(x)]); }

// Rounds the block size up, so the last blocks may be short or empty. With nr = 10 and nth = 4, dr
// is 3 and the ranges are 0-3, 3-6, 6-9 and 9-10 (end excluded). With nr = 5, dr is 2 and thread 3
// gets ir0 = 6 and ir1 = 5, so users must loop with ir0 < ir1 and not take the difference as a
// count.
void blocked_range(params_t params, int nr, int* ir0, int* ir1) {
    const int dr = (nr + params->nth - 1) / params->nth;
    *ir0 = dr * params->ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

}  // namespace

// ---------------- binary element-wise ----------------

void ggml_v2_compute_forward_sub(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // Start 0 and step 1 cover every row in one call, unlike mul, which splits its rows by thread.
    binary_rows(src0, src1, dst, 0, ggml_v2_nrows(src0), 1, [](float x, float y) { return x - y; });
}

// z = x * y, rows interleaved over the threads (ith, ith + nth, ...).
void ggml_v2_compute_forward_mul(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // Starting at ith with step nth gives disjoint shares that differ by at most one row. With 10
    // rows and 4 threads, thread 1 takes rows 1, 5 and 9, and thread 3 takes rows 3 and 7. A
    // thread whose ith is not below the row count does nothing.
    binary_rows(src0, src1, dst, params->ith, ggml_v2_nrows(src0), params->nth,
                [](float x, float y) { return x * y; });
}

void ggml_v2_compute_forward_div(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // A zero divisor is not special-cased: under IEEE rules x / 0 gives an infinity and 0 / 0
    // gives NaN, and both go into dst.
    binary_rows(src0, src1, dst, 0, ggml_v2_nrows(src0), 1, [](float x, float y) { return x / y; });
}

// ---------------- unary element-wise (one thread) ----------------

void ggml_v2_compute_forward_sqr(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    unary_all_rows(params, src0, dst, [](float x) { return x * x; });
}
void ggml_v2_compute_forward_sqrt(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    // Negative inputs give NaN, which is passed on to dst.
    unary_all_rows(params, src0, dst, [](float x) { return sqrtf(x); });
}
void ggml_v2_compute_forward_log(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    // These two checks stand before the phase test, so they also hold in phases that compute
    // nothing. The stride checks further down apply in COMPUTE alone.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    // logf gives minus infinity for 0 and NaN for negative input; neither is clamped.
    unary_rows(src0, dst, 0, ggml_v2_nrows(src0), [](float x) { return logf(x); });
}
void ggml_v2_compute_forward_abs(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    unary_all_rows(params, src0, dst, [](float x) { return fabsf(x); });
}
void ggml_v2_compute_forward_sgn(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    // NaN fails both comparisons and so gives 0, as do both signed zeros.
    unary_all_rows(params, src0, dst, [](float x) { return (x > 0.f) ? 1.f : ((x < 0.f) ? -1.f : 0.f); });
}
void ggml_v2_compute_forward_neg(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    unary_all_rows(params, src0, dst, [](float x) { return -x; });
}
void ggml_v2_compute_forward_step(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    // The comparison is strict, so an input of exactly 0 gives 0, and so does NaN.
    unary_all_rows(params, src0, dst, [](float x) { return (x > 0.f) ? 1.f : 0.f; });
}
void ggml_v2_compute_forward_relu(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    // NaN fails the comparison and comes out as 0, so this kernel does not pass NaN on.
    unary_all_rows(params, src0, dst, [](float x) { return (x > 0.f) ? x : 0.f; });
}

// ---------------- activations and scaling (blocked rows, all threads) ----------------

void ggml_v2_compute_forward_gelu(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    int ir0, ir1;
    blocked_range(params, ggml_v2_nrows(src0), &ir0, &ir1);
    // The lookup indexes the table by the bit pattern of x in half precision, for example 0x3C00
    // for 1.0. Inputs that round to the same half therefore get the same output, and the result
    // has no more than half precision although dst holds floats.
    unary_rows(src0, dst, ir0, ir1, [](float x) { return table_lookup(ggml_v2_table_gelu_f16, x); });
}

void ggml_v2_compute_forward_silu(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    int ir0, ir1;
    // The threads' ranges do not overlap, so they write separate rows of dst and need no locking.
    blocked_range(params, ggml_v2_nrows(src0), &ir0, &ir1);
    unary_rows(src0, dst, ir0, ir1, [](float x) { return table_lookup(ggml_v2_table_silu_f16, x); });
}

void ggml_v2_compute_forward_scale(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    // Contiguity is needed by the loop below, which steps through the rows of all planes with
    // nb[1] alone.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (!is_compute(params)) return;
    // The factor is read once, before this thread changes a row.
    const float v = *(const float*)src1->data;
    const int64_t nc = src0->ne[0];
    int ir0, ir1;
    blocked_range(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; i1++) {
        float* y = (float*)((char*)dst->data + i1 * dst->nb[1]);
        // Scaling happens in dst, so the row is copied there first. When both tensors share their
        // data the copy is skipped: the values are already in place, and memcpy must not be given
        // overlapping ranges.
        if (dst->data != src0->data) memcpy(y, (const char*)src0->data + i1 * src0->nb[1], nc * sizeof(float));
        for (int64_t i = 0; i < nc; i++) y[i] *= v;
    }
}

// ---------------- reductions (one thread, double-precision sums) ----------------

namespace {
// Adds in double so that small terms survive beside a large sum. In float, 16777216 + 1 stays
// 16777216; in double it is exact. The stride is in bytes, and n = 0 gives 0.
double row_sum(const char* x, int64_t n, size_t stride) {
    double s = 0.0;
    for (int64_t i = 0; i < n; i++) s += (double)*(const float*)(x + i * stride);
    return s;
}
}  // namespace

void ggml_v2_compute_forward_sum(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;
    // The total stays in double across all rows and is narrowed to float once at the end, so no
    // rounding to float builds up row by row. An empty tensor gives 0.
    double total = 0.0;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++)
                total += row_sum(row_ptr(src0, i1, i2, i3), src0->ne[0], src0->nb[0]);
    ((float*)dst->data)[0] = (float)total;
}

void ggml_v2_compute_forward_sum_rows(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(params->ith == 0);
    if (!is_compute(params)) return;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    // dst holds one value per src0 row, so its first dimension is 1 and the others match src0. The
    // literal stride 4 in the loop below relies on the check that src0's elements are packed
    // floats.
    GGML_V2_ASSERT(ne0 == 1);
    GGML_V2_ASSERT(ne1 == ne01);
    GGML_V2_ASSERT(ne2 == ne02);
    GGML_V2_ASSERT(ne3 == ne03);
    for (int64_t i3 = 0; i3 < ne03; i3++)
        for (int64_t i2 = 0; i2 < ne02; i2++)
            for (int64_t i1 = 0; i1 < ne01; i1++)
                *(float*)row_ptr_w(dst, i1, i2, i3) = (float)row_sum(row_ptr(src0, i1, i2, i3), src0->ne[0], 4);
}

void ggml_v2_compute_forward_mean(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                // The sum is narrowed to float before the division, so the mean is rounded twice.
                // A row of 1, 2, 3, 4 gives 10 / 4 = 2.5. An empty row stores 0, where the plain
                // division would give NaN.
                const float s = (float)row_sum(row_ptr(src0, i1, i2, i3), ne00, src0->nb[0]);
                *(float*)row_ptr_w(dst, i1, i2, i3) = ne00 == 0 ? 0.0f : s / (float)ne00;
            }
}

// ---------------- caller-mapped functions (one thread, one call per row) ----------------
// The caller's function sees rows of packed floats; rows themselves may lie anywhere (4-D strides).

void ggml_v2_compute_forward_map_unary(params_t params, tensor_t src0, ggml_v2_tensor* dst,
                                       ggml_v2_map_unary_fn fun) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    // The callback receives bare float pointers and a count, with no stride, so elements must be
    // packed in both tensors.
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    const int n = ggml_v2_nrows(src0);
    const int nc = (int)src0->ne[0];
    for (int r = 0; r < n; r++) {
        const RowIndex ri = row_index(r, src0);
        // The callback takes the count first, then the output row, then the input row. When dst is
        // a view of src0's data the two pointers can be equal.
        fun(nc, (float*)row_ptr_w(dst, ri.i1, ri.i2, ri.i3), (const float*)row_ptr(src0, ri.i1, ri.i2, ri.i3));
    }
}

void ggml_v2_compute_forward_map_binary(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst,
                                        ggml_v2_map_binary_fn fun) {
    if (!is_compute(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(src1->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    // src0 sets the row count, the row order and the length for all three tensors; src1 and dst
    // must cover the same indices, as their shapes are not compared here.
    const int n = ggml_v2_nrows(src0);
    const int nc = (int)src0->ne[0];
    for (int r = 0; r < n; r++) {
        const RowIndex ri = row_index(r, src0);
        fun(nc, (float*)row_ptr_w(dst, ri.i1, ri.i2, ri.i3), (const float*)row_ptr(src0, ri.i1, ri.i2, ri.i3),
            (const float*)row_ptr(src1, ri.i1, ri.i2, ri.i3));
    }
}

}  // namespace qmre_v2
