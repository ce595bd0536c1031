// Copy, 1-D convolution and fused attention kernels of tensor library v1.
#include "ggml_v1_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace qmre_v1 {

namespace {

// Ceiling division hands out blocks of equal size, with the last one cut at n: n = 10 over 4
// threads gives [0,3), [3,6), [6,9), [9,10). With more threads than items i0 can exceed i1 (n = 2,
// nth = 4, ith = 3 gives 3 and 2), which callers' `<` loops treat as empty.
inline void split(int64_t n, int ith, int nth, int64_t & i0, int64_t & i1) {
    const int64_t d = (n + nth - 1)/nth;
    i0 = d*ith;
    i1 = std::min(i0 + d, n);
}

// Rounds a non-negative x up to a multiple of m: up(33, 32) is 64, up(32, 32) stays 32.
inline int64_t up(int64_t x, int64_t m) { return (x + m - 1)/m*m; }

// One element from src type S to dst type D.
template <typename S, typename D> D convert(S x);
// The primary template has no body, so each S/D pair used by copy_elements needs its own
// specialization. The identity pairs are needed too, because the strided path calls convert even
// when S and D match.
template <> inline float convert<float, float>(float x) { return x; }
template <> inline ggml_v1_fp16_t convert<float, ggml_v1_fp16_t>(float x) { return fp32_to_fp16_hw(x); }
// The half's raw 16 bits are the table index. The table is filled by the first ggml_v1_init, so a
// context must have been created before this runs.
template <> inline float convert<ggml_v1_fp16_t, float>(ggml_v1_fp16_t x) { return ggml_v1_table_f32_f16[x]; }
template <> inline ggml_v1_fp16_t convert<ggml_v1_fp16_t, ggml_v1_fp16_t>(ggml_v1_fp16_t x) { return x; }

// Walks src in index order, dimension 0 fastest, and writes dst as one packed run. The strides of
// dst are never read, which is why dup_impl insists on a contiguous dst. Shapes may differ as long
// as the element counts agree.
template <typename S, typename D>
void copy_elements(const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nb00 = (int64_t) src0->nb[0], nb01 = (int64_t) src0->nb[1], nb02 = (int64_t) src0->nb[2], nb03 = (int64_t) src0->nb[3];
    const char * s = (const char *) src0->data;
    D * d = (D *) dst->data;

    // Only the innermost stride matters here; rows themselves may lie anywhere, since each row
    // start is computed from nb01 to nb03.
    if (nb00 == (int64_t) sizeof(S)) {
        // rows are contiguous
        int64_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const S * row = (const S *) (s + i01*nb01 + i02*nb02 + i03*nb03);
                    // Same type on both sides needs no conversion, so a whole row is copied at
                    // once and id advances by ne00.
                    if constexpr (sizeof(S) == sizeof(D) && std::is_same<S, D>::value) {
                        memcpy(d + id, row, ne00*sizeof(S));
                        id += ne00;
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) d[id++] = convert<S, D>(row[i00]);
                    }
                }
            }
        }
        return;
    }

    // Elements of a row are not adjacent, as in a transposed view, so each one is located through
    // all four byte strides.
    int64_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    const S x = *(const S *) (s + i00*nb00 + i01*nb01 + i02*nb02 + i03*nb03);
                    d[id++] = convert<S, D>(x);
                }
            }
        }
    }
}

// S and stype must describe the same type, that of src0: S drives the typed reads and stype the
// byte count of the bulk copy.
template <typename S>
void dup_impl(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst, ggml_v1_type stype) {
    // The work is not divided among threads, so just thread 0 may enter.
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));

    if (params->type == GGML_V1_TASK_INIT || params->type == GGML_V1_TASK_FINALIZE) return;

    // Two packed tensors of one type have identical byte layouts even if their shapes differ, so a
    // single memcpy is enough.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t) ggml_v1_nelements(dst)*GGML_V1_TYPE_SIZE[stype]);
        return;
    }

    // Here dst may be F16 or F32; another destination type trips the assert.
    switch (dst->type) {
        case GGML_V1_TYPE_F16: copy_elements<S, ggml_v1_fp16_t>(src0, dst); break;
        case GGML_V1_TYPE_F32: copy_elements<S, float>(src0, dst); break;
        default: GGML_V1_ASSERT(false); break;
    }
}

} // namespace

// The source element type is fixed to F16 by the caller's choice of function; the destination type
// is still picked at run time from dst.
void ggml_v1_compute_forward_dup_f16(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    dup_impl<ggml_v1_fp16_t>(params, src0, dst, GGML_V1_TYPE_F16);
}

void ggml_v1_compute_forward_dup_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    dup_impl<float>(params, src0, dst, GGML_V1_TYPE_F32);
}

//
// 1-D convolution
//

namespace {

// Works in two phases over the shared buffer wdata. INIT packs kernel and input with all channels
// of one tap or position side by side; COMPUTE threads then just read that buffer and write their
// own dst rows. INIT must therefore finish before any COMPUTE call begins.
template <typename K>
void conv_1d_impl(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst, int stride) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const int64_t nb00 = (int64_t) src0->nb[0], nb01 = (int64_t) src0->nb[1], nb02 = (int64_t) src0->nb[2];
    const int64_t nb10 = (int64_t) src1->nb[0], nb11 = (int64_t) src1->nb[1];
    const int64_t nb1 = (int64_t) dst->nb[1];
    (void) nb10;

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t nk = ne00;
    // Half width of the window: nk = 3 gives nh = 1, so taps run from -1 to 1.
    const int64_t nh = nk/2;
    // Channel runs are padded to a multiple of 32, so 80 channels take 96 places. The padding is
    // zero in both operands and adds nothing to the dot product.
    const int64_t ew0 = up(ne01, 32); // channels per slot, C

    K * const wdata = (K *) params->wdata;
    K * const kernel_area = wdata;
    // The input follows ne02 kernels of ne00 taps, each tap ew0 values long. With stride 1 the
    // input needs ne10 + 2*nh slots, so wsize must cover both areas.
    K * const input_area = wdata + ne02*ne00*ew0;

    if (params->type == GGML_V1_TASK_INIT) {
        // The zeros are part of the result: they fill the channel padding and the nh empty slots
        // on each side of the input, so windows that hang over an edge see zeros.
        memset(params->wdata, 0, params->wsize);

        // kernel: tap i00 of output channel i02 is a run of ew0 channel values
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                const K * src = (const K *) ((const char *) src0->data + i02*nb02 + i01*nb01);
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    // Transposes the kernel from tap-major to channel-major order, so one dot
                    // product can cover all channels of a tap.
                    kernel_area[(i02*ne00 + i00)*ew0 + i01] = *(const K *) ((const char *) src + i00*nb00);
                }
            }
        }

        // input: position i10 in slot i10 + nh, channel i11
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            const float * src = (const float *) ((const char *) src1->data + i11*nb11);
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                if constexpr (std::is_same<K, float>::value) {
                    input_area[(i10 + nh)*ew0 + i11] = src[i10];
                } else {
                    // The F16 dot product takes two half-precision operands, so the float input is
                    // converted once here rather than in the inner loop.
                    input_area[(i10 + nh)*ew0 + i11] = fp32_to_fp16_hw(src[i10]);
                }
            }
        }
        return;
    }

    if (params->type == GGML_V1_TASK_FINALIZE) return;

    int64_t ir0, ir1;
    // Threads divide the output channels, which are the rows of dst, so no two threads write the
    // same row.
    split(ne02, ith, nth, ir0, ir1);

    // Stride 1 yields one output per input position; for a larger stride the length is taken from
    // dst.
    const int64_t n_out = stride == 1 ? ne10 : (int64_t) dst->ne[0];
    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float * dst_row = (float *) ((char *) dst->data + i1*nb1);
        for (int64_t o = 0; o < n_out; ++o) {
            // Input position at the centre of the window: with stride 2, output 3 is centred on
            // input 6.
            const int64_t c = o*stride;
            float acc = 0.0f;
            // Tap index nh + k runs from 0 to nk - 1, while slot c + nh + k holds input position c
            // + k. For nk = 3 and c = 0 the slots are 0, 1, 2: a zero slot, then positions 0 and
            // 1.
            for (int64_t k = -nh; k <= nh; ++k) {
                float v = 0.0f;
                const K * tap = kernel_area + (i1*ne00 + nh + k)*ew0;
                const K * in  = input_area + (c + nh + k)*ew0;
                if constexpr (std::is_same<K, float>::value) {
                    ggml_v1_vec_dot_f32((int) ew0, &v, tap, in);
                } else {
                    ggml_v1_vec_dot_f16((int) ew0, &v, tap, in);
                }
                acc += v;
            }
            dst_row[o] = acc;
        }
    }
}

// Checks types and strides, then picks the kernel element type. The checks run on each call,
// whatever the task phase.
template <int STRIDE>
void conv_1d(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    const int64_t ne00 = src0->ne[0];
    const int64_t nb00 = (int64_t) src0->nb[0];
    const int64_t nb10 = (int64_t) src1->nb[0];
    switch (src0->type) {
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
            GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
            // The window is symmetric about its centre tap. An even count such as 4 would give nh
            // = 2 and five taps, the last one belonging to the next output channel.
            GGML_V1_ASSERT(ne00 % 2 == 1);
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
            // The packing step indexes src1 rows as plain float arrays, so their elements must be
            // adjacent.
            GGML_V1_ASSERT(nb10 == sizeof(float));
            conv_1d_impl<ggml_v1_fp16_t>(params, src0, src1, dst, STRIDE);
            break;
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
            GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
            GGML_V1_ASSERT(ne00 % 2 == 1);
            GGML_V1_ASSERT(nb00 == sizeof(float));
            GGML_V1_ASSERT(nb10 == sizeof(float));
            conv_1d_impl<float>(params, src0, src1, dst, STRIDE);
            break;
        default:
            GGML_V1_ASSERT(false);
            break;
    }
}

} // namespace

void ggml_v1_compute_forward_conv_1d_1s(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    conv_1d<1>(params, src0, src1, dst);
}

// Output length comes from dst->ne[0], so the caller's shape decides how many positions are
// computed.
void ggml_v1_compute_forward_conv_1d_2s(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    conv_1d<2>(params, src0, src1, dst);
}

//
// fused attention
//

namespace {

// Softmax over S[0..M4) in place (entries at -inf become 0); returns nothing,
// S[0..M) ends normalised.
void softmax_scores(float * S, int64_t M, int64_t M4) {
    // Subtracting the maximum makes the largest exponent 0, so every exponential lies between 0
    // and 1 and cannot overflow.
    double max_d = -INFINITY;
    for (int64_t i = 0; i < M; ++i) max_d = std::max(max_d, (double) S[i]);
    const float max = (float) max_d;

    // Four running sums cover the lanes i, i+1, i+2, i+3, so M4 must be a multiple of 4. Scores 1,
    // 1, -inf, -inf become 1, 1, 0, 0 with total 2, and end as 0.5, 0.5, 0, 0.
    double sum[4] = { 0.0, 0.0, 0.0, 0.0 };
    for (int64_t i = 0; i < M4; i += 4) {
        for (int j = 0; j < 4; ++j) {
            if (S[i + j] == -INFINITY) {
                S[i + j] = 0.0f;
            } else {
                // The shifted score is rounded to half precision because its bit pattern indexes
                // the exp table.
                const ggml_v1_fp16_t s = fp32_to_fp16_hw(S[i + j] - max);
                const float val = ggml_v1_table_f32_f16[ggml_v1_table_exp_f16[s]];
                sum[j] += (double) val;
                S[i + j] = val;
            }
        }
    }

    float total = 0.0f;
    // The total is rounded to float after each addition; changing the order or the precision can
    // change the low bits of the result.
    for (int j = 0; j < 4; ++j) total = (float) ((double) total + sum[j]);

    const float inv = 1.0f/total;
    for (int64_t i = 0; i < M; ++i) S[i] *= inv;
}

// For each query row: dot it with every key, scale, optionally mask, apply softmax, then use the
// weights to combine the values. The scores live in a slice of wdata that belongs to the calling
// thread.
template <typename T>
void flash_attn_impl(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * q, const ggml_v1_tensor * k, const ggml_v1_tensor * v, bool masked, ggml_v1_tensor * dst) {
    const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1];
    const int64_t nev1 = v->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];

    const int64_t nbq0 = (int64_t) q->nb[0], nbq1 = (int64_t) q->nb[1], nbq2 = (int64_t) q->nb[2], nbq3 = (int64_t) q->nb[3];
    const int64_t nbk0 = (int64_t) k->nb[0], nbk1 = (int64_t) k->nb[1], nbk2 = (int64_t) k->nb[2], nbk3 = (int64_t) k->nb[3];
    const int64_t nbv0 = (int64_t) v->nb[0], nbv1 = (int64_t) v->nb[1], nbv2 = (int64_t) v->nb[2], nbv3 = (int64_t) v->nb[3];
    const int64_t nb0 = (int64_t) dst->nb[0], nb1 = (int64_t) dst->nb[1], nb2 = (int64_t) dst->nb[2], nb3 = (int64_t) dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t D = neq0;
    const int64_t N = neq1;
    // Keys that precede the first query, such as those kept from earlier steps. With N = 3 queries
    // and 5 keys, P is 2 and M is 5.
    const int64_t P = nek1 - N;
    const int64_t M = P + N;
    const int64_t M4 = up(M, 4);

    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    GGML_V1_ASSERT(P >= 0);

    if constexpr (std::is_same<T, float>::value) {
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    } else {
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    }

    GGML_V1_ASSERT(nek0 == D);
    // v is stored transposed relative to k: row ic of v holds feature ic for all M keys, so one
    // dot product with the weights gives one output feature.
    GGML_V1_ASSERT(nev1 == D);

    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V1_TASK_COMPUTE) return;

    // Rows of all three outer dimensions are numbered in one sequence, so threads can share work
    // even when one dimension is small.
    const int64_t nr = neq1*neq2*neq3;
    int64_t ir0, ir1;
    split(nr, ith, nth, ir0, ir1);

    const float scale = (float) (1.0/sqrt((double) D));

    // Counted in floats. The F16 case needs a second area for the half-precision weights; the
    // extra 16 floats keep neighbouring slices 64 bytes apart. M = 5 gives M4 = 8 and strides of
    // 24 or 32.
    const int64_t stride = std::is_same<T, float>::value ? M4 + 16 : 2*M4 + 16;
    float * const S = (float *) params->wdata + ith*stride;
    ggml_v1_fp16_t * const S16 = (ggml_v1_fp16_t *) (S + M4);

    const char * qd = (const char *) q->data;
    const char * kd = (const char *) k->data;
    const char * vd = (const char *) v->data;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Unpacks the flat row number: with neq1 = 4 and neq2 = 2, ir = 13 gives iq3 = 1, iq2 = 1,
        // iq1 = 1.
        const int64_t iq3 = ir/(neq2*neq1);
        const int64_t iq2 = (ir - iq3*neq2*neq1)/neq1;
        const int64_t iq1 = ir - iq3*neq2*neq1 - iq2*neq1;

        // Must be redone for each row, because the softmax of the previous row turned these
        // entries into 0, which would count as real scores.
        for (int64_t i = M; i < M4; ++i) S[i] = -INFINITY;

        const T * qrow = (const T *) (qd + iq1*nbq1 + iq2*nbq2 + iq3*nbq3);
        for (int64_t ic = 0; ic < nek1; ++ic) {
            const T * krow = (const T *) (kd + ic*nbk1 + iq2*nbk2 + iq3*nbk3);
            if constexpr (std::is_same<T, float>::value) {
                ggml_v1_vec_dot_f32((int) D, S + ic, krow, qrow);
            } else {
                ggml_v1_vec_dot_f16((int) D, S + ic, krow, qrow);
            }
        }

        for (int64_t i = 0; i < M; ++i) S[i] *= scale;

        if (masked) {
            // Query iq1 stands at key position P + iq1 and may look no further than itself. With P
            // = 2, M = 5 and iq1 = 1, just key 4 is hidden.
            for (int64_t i = P + iq1 + 1; i < M; ++i) S[i] = -INFINITY;
        }

        softmax_scores(S, M, M4);

        if constexpr (!std::is_same<T, float>::value) {
            // The F16 dot product needs half-precision weights to match the value rows.
            for (int64_t i = 0; i < M; ++i) S16[i] = fp32_to_fp16_hw(S[i]);
        }

        float * out = (float *) ((char *) dst->data + iq1*nb1 + iq2*nb2 + iq3*nb3);
        for (int64_t ic = 0; ic < nev1; ++ic) {
            const T * vrow = (const T *) (vd + ic*nbv1 + iq2*nbv2 + iq3*nbv3);
            if constexpr (std::is_same<T, float>::value) {
                ggml_v1_vec_dot_f32((int) M, out + ic, vrow, S);
            } else {
                ggml_v1_vec_dot_f16((int) M, out + ic, vrow, S16);
            }
        }
    }
}

} // namespace

void ggml_v1_compute_forward_flash_attn_f32(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * q, const ggml_v1_tensor * k, const ggml_v1_tensor * v, bool masked, ggml_v1_tensor * dst) {
    flash_attn_impl<float>(params, q, k, v, masked, dst);
}

// q, k and v must hold F16 data, but dst is still written as float.
void ggml_v1_compute_forward_flash_attn_f16(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * q, const ggml_v1_tensor * k, const ggml_v1_tensor * v, bool masked, ggml_v1_tensor * dst) {
    flash_attn_impl<ggml_v1_fp16_t>(params, q, k, v, masked, dst);
}

} // namespace qmre_v1
