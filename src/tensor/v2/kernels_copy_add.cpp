// Copy, conversion and addition kernels.
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

// The kernels in this file do their work in the COMPUTE phase and return early in the others.
// Checks placed before this test run in every phase, those after it only in COMPUTE.
inline bool is_compute(params_t params) { return params->type == GGML_V2_TASK_COMPUTE; }

// Thread ith's scratch row of n floats in the work buffer; stops the process when the buffer is too
// small for it (a node the plan sized for a shorter row).
float* scratch_row(params_t params, int64_t n) {
    // Rows of neighbouring threads are 16 floats (64 bytes) apart, so they never overlap and do
    // not share a 64-byte cache line. For n = 100, thread 2 starts at float 232.
    const size_t first = (size_t)(n + 16) * (size_t)params->ith;
    // Counts up to the end of this thread's own row, without the gap after it. In the example
    // above that is 332 floats, or 1328 bytes.
    const size_t need = (first + (size_t)n) * sizeof(float);
    if (params->wdata == nullptr || need > params->wsize) {
        char msg[160];
        snprintf(msg, sizeof(msg), "work buffer of %zu bytes has no room for the %lld-float row of thread %d",
                 params->wsize, (long long)n, params->ith);
        assert_fail(__LINE__, msg);
    }
    return (float*)params->wdata + first;
}

// Destination position as four counters in dst's logical order.
struct Cursor {
    // The walk starts at the first element, and the extents are copied from the tensor on
    // construction.
    int64_t j[4] = {0, 0, 0, 0};
    int64_t ne[4];
    explicit Cursor(const ggml_v2_tensor* t) {
        for (int k = 0; k < 4; k++) ne[k] = t->ne[k];
    }
    // Moves m elements forward like an odometer, carrying overflow into the higher dimensions.
    // With extents 4 and 3, going 7 on from (2, 0) gives j[0] = 9, which becomes 1 with a carry of
    // 2, so the position is (1, 2). A carry out of the last dimension is dropped, so stepping past
    // the final element returns to the start.
    void advance(int64_t m) {
        j[0] += m;
        // Staying within the row needs no division, which is the usual case when advancing by 1.
        if (j[0] < ne[0]) return;
        int64_t carry = j[0] / ne[0];
        j[0] %= ne[0];
        for (int k = 1; k < 4 && carry; k++) {
            j[k] += carry;
            carry = j[k] / ne[k];
            j[k] %= ne[k];
        }
    }
    // Applies the byte strides of t, so permuted or padded layouts are handled. The tensor must
    // have the extents the cursor was built from.
    size_t offset(const ggml_v2_tensor* t) const {
        return j[0] * t->nb[0] + j[1] * t->nb[1] + j[2] * t->nb[2] + j[3] * t->nb[3];
    }
};

// Any type other than F16 is read as F32, so callers must have excluded the rest. The same holds
// for store_from_f32.
inline float load_as_f32(const char* p, ggml_v2_type t) {
    return t == GGML_V2_TYPE_F16 ? fp16_to_fp32(*(const ggml_v2_fp16_t*)p) : *(const float*)p;
}
inline void store_from_f32(char* p, ggml_v2_type t, float v) {
    if (t == GGML_V2_TYPE_F16)
        *(ggml_v2_fp16_t*)p = fp32_to_fp16(v);
    else
        *(float*)p = v;
}
// One element of an F16 or F32 source into an F16 or F32 destination (same types copy the bits).
inline void convert_element(const char* s, ggml_v2_type ts, char* d, ggml_v2_type td) {
    if (ts == td)
        memcpy(d, s, ts == GGML_V2_TYPE_F16 ? 2 : 4);
    else
        store_from_f32(d, td, load_as_f32(s, ts));
}

// Copy of an F16 or F32 source into any destination of the same number of elements.
void dup_float_source(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (!is_compute(params)) return;

    const ggml_v2_type ts = src0->type, td = dst->type;
    const size_t S = GGML_V2_TYPE_SIZE[ts];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    const int ith = params->ith, nth = params->nth;
    // Each thread takes the same range of i01 in every (i02, i03) plane. The division rounds up so
    // that no row is left over: 10 rows on 4 threads give the ranges 0-3, 3-6, 6-9 and 9-10, ends
    // excluded.
    const int dr = (int)((ne01 + nth - 1) / nth);
    const int ir0 = dr * ith;
    // With more threads than rows, ir0 can lie beyond ne01. The range is then empty and the thread
    // writes nothing.
    const int ir1 = ir0 + dr < ne01 ? ir0 + dr : (int)ne01;

    const bool float_dst = td == GGML_V2_TYPE_F32 || td == GGML_V2_TYPE_F16;
    const bool quant_dst = ggml_v2_is_quantized(td);
    if (!float_dst && !quant_dst) GGML_V2_ASSERT(false);  // integer destinations

    // path 1: rows of one type and shape
    if (ts == td && ggml_v2_are_same_shape(src0, dst) && nb00 == S && dst->nb[0] == GGML_V2_TYPE_SIZE[td]) {
        // Only the elements inside a row have to be adjacent. The outer strides are applied to
        // each side separately, so the rows may be spaced differently in src0 and dst.
        for (int64_t i03 = 0; i03 < ne03; i03++)
            for (int64_t i02 = 0; i02 < ne02; i02++)
                for (int64_t i01 = ir0; i01 < ir1; i01++)
                    memcpy((char*)dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3],
                           (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03, (size_t)ne00 * nb00);
        return;
    }

    // Since dst has no gaps, it is addressed by a running offset and not by coordinates. This is
    // why its shape may differ from that of src0.
    if (ggml_v2_is_contiguous(dst)) {
        // path 2: rows written one after another
        if (quant_dst) {
            // whole blocks from element-contiguous source rows only
            if (nb00 != S) GGML_V2_ASSERT(false);
            const int blck = GGML_V2_BLCK_SIZE[td];
            // Each quantize call receives exactly one source row, so a block cannot continue into
            // the next row. With blocks of 32, a row of 96 values passes as 3 blocks, while a row
            // of 100 is refused.
            if (ne00 % blck != 0) {
                char msg[128];
                snprintf(msg, sizeof(msg), "copy into %s: source rows of %lld values are not whole blocks of %d",
                         GGML_V2_TYPE_NAME[td], (long long)ne00, blck);
                assert_fail(__LINE__, msg);
            }
            const ggml_v2_quantize_row_q_t quantize = require_quantize_row(td);
            // Bytes of one quantized row. For a quantized type nb[0] is the size of a block, not
            // of a single value.
            const size_t rs = dst->nb[0] * (size_t)(ne00 / blck);
            // The quantizer reads F32 values. An F32 row is passed to it directly, so only an F16
            // source needs room in the work buffer, and the null pointer is never read otherwise.
            float* scratch = ts == GGML_V2_TYPE_F16 ? scratch_row(params, ne00) : nullptr;
            size_t id = 0;
            for (int64_t i03 = 0; i03 < ne03; i03++)
                for (int64_t i02 = 0; i02 < ne02; i02++) {
                    // Skips the output rows of lower-numbered threads. With 10 rows and the range
                    // 3-6, the offset moves by 3 here, by 3 in the loop and by 4 after it, which
                    // puts it at the start of the next plane.
                    id += rs * ir0;
                    for (int64_t i01 = ir0; i01 < ir1; i01++) {
                        const char* s = (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                        if (ts == GGML_V2_TYPE_F16) {
                            for (int64_t i = 0; i < ne00; i++) scratch[i] = fp16_to_fp32(((const ggml_v2_fp16_t*)s)[i]);
                            quantize(scratch, (char*)dst->data + id, (int)ne00);
                        } else {
                            quantize((const float*)s, (char*)dst->data + id, (int)ne00);
                        }
                        id += rs;
                    }
                    id += rs * (ne01 - ir1);
                }
            return;
        }
        const size_t D = GGML_V2_TYPE_SIZE[td];
        size_t id = 0;  // destination elements
        for (int64_t i03 = 0; i03 < ne03; i03++)
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                // The same skipping as in the quantized case, but counted in elements and scaled
                // by D when the address is formed.
                id += (size_t)ne00 * ir0;
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    const char* s = (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    char* d = (char*)dst->data + id * D;
                    // Packed rows of the same type are copied whole. The element loop covers a
                    // strided src0 as well as conversion between F16 and F32.
                    if (ts == td && nb00 == S) {
                        memcpy(d, s, (size_t)ne00 * S);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; i00++) convert_element(s + i00 * nb00, ts, d + i00 * D, td);
                    }
                    id += ne00;
                }
                id += (size_t)ne00 * (ne01 - ir1);
            }
        return;
    }

    // path 3: any destination layout, element by element
    if (quant_dst) GGML_V2_ASSERT(false);
    // The loops follow the order of src0 while the cursor follows that of dst, so element k of one
    // lands on element k of the other even if the shapes differ. Copying 6 x 1 into 2 x 3 puts
    // element 4 at position (0, 2).
    Cursor c(dst);
    for (int64_t i03 = 0; i03 < ne03; i03++)
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            // Passes over the elements that lower-numbered threads write in this plane. The
            // matching call after the row loop passes over those of the higher-numbered ones, so
            // the next plane starts at the right place.
            c.advance(ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const char* s = (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    convert_element(s + i00 * nb00, ts, (char*)dst->data + c.offset(dst), td);
                    c.advance(1);
                }
            }
            c.advance(ne00 * (ne01 - ir1));
        }
}

// Row (i1, i2, i3) of row number ir, in the extents of t.
inline void row_of(int64_t ir, const ggml_v2_tensor* t, int64_t* i1, int64_t* i2, int64_t* i3) {
    // Dimension 1 varies fastest. With ne1 = 4 and ne2 = 3, row 17 gives i3 = 17 / 12 = 1, i2 = 5
    // / 4 = 1 and i1 = 1.
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    *i3 = ir / (ne2 * ne1);
    *i2 = (ir - *i3 * ne2 * ne1) / ne1;
    *i1 = ir - *i3 * ne2 * ne1 - *i2 * ne1;
}
// Address of the first element of a row, computed from byte strides so that the rows need not be
// adjacent. The writable version for dst is at_w.
inline const char* at(const ggml_v2_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}
inline char* at_w(ggml_v2_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Blocked split of all rows of src0.
inline void row_range(params_t params, tensor_t src0, int* ir0, int* ir1) {
    // Counts the rows over all the outer dimensions together, unlike the copy kernel, which splits
    // dimension 1 alone. For 5 rows on 4 threads dr is 2, giving 0-2, 2-4 and 4-5; the last thread
    // gets 6 to 5, for which the callers' loops do not run.
    const int nr = ggml_v2_nrows(src0);
    const int dr = (nr + params->nth - 1) / params->nth;
    *ir0 = dr * params->ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

// The rows of src0 and dst must be packed, but src1 may have any element stride, for instance when
// it is a transposed view.
void add_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    const int64_t ne0 = src0->ne[0];
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        float* d = (float*)at_w(dst, i1, i2, i3);
        const float* x = (const float*)at(src0, i1, i2, i3);
        const char* y = at(src1, i1, i2, i3);
        // The packed case is a plain array loop; the other one steps through src1 by its byte
        // stride.
        if (nb10 == sizeof(float)) {
            const float* yf = (const float*)y;
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] + yf[i];
        } else {
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] + *(const float*)(y + i * nb10);
        }
    }
}

// F16 + (F32 or F16) into F16, row by row; the sum is formed in F32.
inline float as_f32(float v) { return v; }
// Overload resolution on the element type of src1 picks the conversion, which lets one template
// body serve both F32 and F16.
inline float as_f32(ggml_v2_fp16_t v) { return fp16_to_fp32(v); }

// T1 determines how src1 is read, while type1 is only compared with the type stored in the tensor.
// The two must describe the same type, and the two wrappers below pair them.
template <class T1>
void add_f16_rows(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, ggml_v2_type type1) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(src1->type == type1);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    // Rows of src1 are indexed as arrays of T1, so the strided src1 that add_f32 accepts is
    // refused here.
    if (nb10 != sizeof(T1)) GGML_V2_ASSERT(false);
    const int64_t ne0 = src0->ne[0];
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        ggml_v2_fp16_t* d = (ggml_v2_fp16_t*)at_w(dst, i1, i2, i3);
        const ggml_v2_fp16_t* x = (const ggml_v2_fp16_t*)at(src0, i1, i2, i3);
        const T1* y = (const T1*)at(src1, i1, i2, i3);
        for (int64_t i = 0; i < ne0; i++) d[i] = fp32_to_fp16(fp16_to_fp32(x[i]) + as_f32(y[i]));
    }
}

void add_f16_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    add_f16_rows<float>(params, src0, src1, dst, GGML_V2_TYPE_F32);
}

void add_f16_f16(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    add_f16_rows<ggml_v2_fp16_t>(params, src0, src1, dst, GGML_V2_TYPE_F16);
}

// Quantized values cannot be added in place, so each row is unpacked to F32 in the thread's
// scratch row, summed and quantized again. The result carries the rounding of that second
// quantization. A row of src0 is unpacked completely before the same row of dst is written, so the
// two may share memory if their layouts match.
void add_q_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (!is_compute(params)) return;
    const ggml_v2_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2],
                 nb3 = dst->nb[3];
    GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb10 == sizeof(float));
    // Strides must not decrease from one dimension to the next, which rules out a dst whose
    // dimensions were swapped into another order.
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    GGML_V2_ASSERT(dst->type == src0->type);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    const ggml_v2_dequantize_row_q_t dequantize = require_dequantize_row(type);
    const ggml_v2_quantize_row_q_t quantize = require_quantize_row(type);

    const int64_t ne00 = src0->ne[0];
    // One row is enough, because it is refilled for each row the thread handles.
    float* wdata = scratch_row(params, ne00);
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        const float* y = (const float*)at(src1, i1, i2, i3);
        dequantize(at(src0, i1, i2, i3), wdata, (int)ne00);
        for (int64_t i = 0; i < ne00; i++) wdata[i] += y[i];
        quantize(wdata, at_w(dst, i1, i2, i3), (int)ne00);
    }
}

// The scalar is loaded once per thread before the loop. Both src0 and dst need packed rows.
void add1_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (!is_compute(params)) return;
    const float v = *(const float*)src1->data;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    const int64_t ne0 = src0->ne[0];
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        float* d = (float*)at_w(dst, i1, i2, i3);
        const float* x = (const float*)at(src0, i1, i2, i3);
        for (int64_t i = 0; i < ne0; i++) d[i] = x[i] + v;
    }
}

// The dispatcher passes the type of src1 as t1. It decides only how the scalar is decoded: v is
// F32 either way, so both cases share the loop, and each sum is rounded to F16 just once.
void add1_f16(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, ggml_v2_type t1) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (!is_compute(params)) return;
    const float v = t1 == GGML_V2_TYPE_F16 ? fp16_to_fp32(*(const ggml_v2_fp16_t*)src1->data)
                                           : *(const float*)src1->data;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
    if (t1 == GGML_V2_TYPE_F16)
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
    else
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    const int64_t ne0 = src0->ne[0];
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        ggml_v2_fp16_t* d = (ggml_v2_fp16_t*)at_w(dst, i1, i2, i3);
        const ggml_v2_fp16_t* x = (const ggml_v2_fp16_t*)at(src0, i1, i2, i3);
        for (int64_t i = 0; i < ne0; i++) d[i] = fp32_to_fp16(v + fp16_to_fp32(x[i]));
    }
}

// Follows the same unpack, add and quantize cycle as add_q_f32, with one constant in place of a
// row of src1. It needs the same scratch row, so the work buffer must be sized for it as well.
void add1_q_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (!is_compute(params)) return;
    const float v = *(const float*)src1->data;
    const ggml_v2_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    GGML_V2_ASSERT(dst->type == src0->type);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    const ggml_v2_dequantize_row_q_t dequantize = require_dequantize_row(type);
    const ggml_v2_quantize_row_q_t quantize = require_quantize_row(type);

    const int64_t ne00 = src0->ne[0];
    float* wdata = scratch_row(params, ne00);
    int ir0, ir1;
    row_range(params, src0, &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, src0, &i1, &i2, &i3);
        dequantize(at(src0, i1, i2, i3), wdata, (int)ne00);
        for (int64_t i = 0; i < ne00; i++) wdata[i] += v;
        quantize(wdata, at_w(dst, i1, i2, i3), (int)ne00);
    }
}

}  // namespace

// Copy between two contiguous tensors of one type, split among the threads by block.
void ggml_v2_compute_forward_dup_same_cont(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (!is_compute(params)) return;

    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    // Work is divided in blocks so that a thread boundary never cuts through one. With blocks of
    // 32, 320 elements are 10 blocks, and 4 threads copy 3, 3, 3 and 1 of them.
    const int n = (int)(ggml_v2_nelements(dst) / GGML_V2_BLCK_SIZE[dst->type]);
    const int dr = (n + params->nth - 1) / params->nth;
    const int ib0 = dr * params->ith;
    const int ib1 = ib0 + dr < n ? ib0 + dr : n;
    // The test is needed when threads outnumber blocks. For 2 blocks on 4 threads, the last thread
    // has ib0 = 3 and ib1 = 2, and the negative difference would turn into a huge size_t length.
    if (ib0 < ib1)
        memcpy((char*)dst->data + ib0 * nb0, (const char*)src0->data + ib0 * nb00,
               (size_t)(ib1 - ib0) * GGML_V2_TYPE_SIZE[src0->type]);
}

// The contiguous case must be tested first: it is the only route for quantized and integer
// sources, since the switch below accepts just F16 and F32.
void ggml_v2_compute_forward_dup(params_t params, tensor_t src0, ggml_v2_tensor* dst) {
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        ggml_v2_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F16:
        case GGML_V2_TYPE_F32: dup_float_source(params, src0, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}

// Chooses by the type of src0, and for F16 also by that of src1. The remaining type and stride
// conditions are asserted in the chosen kernel, once the COMPUTE phase is reached.
void ggml_v2_compute_forward_add(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F32: add_f32(params, src0, src1, dst); break;
        case GGML_V2_TYPE_F16:
            if (src1->type == GGML_V2_TYPE_F16)
                add_f16_f16(params, src0, src1, dst);
            else if (src1->type == GGML_V2_TYPE_F32)
                add_f16_f32(params, src0, src1, dst);
            else
                GGML_V2_ASSERT(false);
            break;
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0: add_q_f32(params, src0, src1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}

// The quantized types accepted differ from those of the addition above: Q8_1 is taken here, while
// Q4_2 and Q4_3 end in the failing default. A type added to one switch is therefore not available
// in the other.
void ggml_v2_compute_forward_add1(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F32: add1_f32(params, src0, src1, dst); break;
        case GGML_V2_TYPE_F16:
            if (src1->type == GGML_V2_TYPE_F16 || src1->type == GGML_V2_TYPE_F32)
                add1_f16(params, src0, src1, dst, src1->type);
            else
                GGML_V2_ASSERT(false);
            break;
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1: add1_q_f32(params, src0, src1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}

}  // namespace qmre_v2
