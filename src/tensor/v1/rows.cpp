// Element-wise, reduction and row kernels of tensor library v1.
#include "ggml_v1_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qmre_v1 {

namespace {

// Gives thread ith its slice of n rows, using the share rounded up. Seven rows on three threads
// give 0..3, 3..6 and 6..7, ends excluded. Late threads may receive i0 >= i1, which the callers'
// loops treat as no work.
inline void split(int64_t n, int ith, int nth, int64_t & i0, int64_t & i1) {
    const int64_t d = (n + nth - 1)/nth;
    i0 = d*ith;
    i1 = std::min(i0 + d, n);
}

// The offset is in bytes, so callers multiply indices by nb and cast the result. The pointer is
// writable even though the tensor is const, which lets the same helper serve sources and
// destinations.
inline char * at(const ggml_v1_tensor * t, int64_t off) { return (char *) t->data + off; }

// Applies f to matching elements, with thread 0 doing the whole job in the COMPUTE phase. The
// extents come from src0 and are not compared with the others, so callers must pass equal shapes.
// Row i is found at i*nb[1], so rows of higher dimensions must continue at that same spacing. An
// element is read before its result is stored, so dst may share its data with a source.
template <typename F>
void binary_rows(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst, F f) {
    if (params->type != GGML_V1_TASK_COMPUTE || params->ith != 0) return;
    const int64_t n  = ggml_v1_nrows(src0);
    const int64_t nc = src0->ne[0];
    for (int64_t i = 0; i < n; ++i) {
        float * d = (float *) at(dst, i*(int64_t) dst->nb[1]);
        const float * x = (const float *) at(src0, i*(int64_t) src0->nb[1]);
        const float * y = (const float *) at(src1, i*(int64_t) src1->nb[1]);
        for (int64_t j = 0; j < nc; ++j) d[j] = f(x[j], y[j]);
    }
}

} // namespace

void ggml_v1_compute_forward_add_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    // Placed ahead of the phase test, so a shape mismatch is caught in whichever phase comes
    // first.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));

    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t n  = ggml_v1_nrows(src0);
    const int64_t nc = src0->ne[0];

    const int64_t nb00 = (int64_t) src0->nb[0];
    const int64_t nb01 = (int64_t) src0->nb[1];
    const int64_t nb10 = (int64_t) src1->nb[0];
    const int64_t nb11 = (int64_t) src1->nb[1];
    const int64_t nb0  = (int64_t) dst->nb[0];
    const int64_t nb1  = (int64_t) dst->nb[1];

    // dst and src0 must be packed along dimension 0, since both branches below index them as float
    // arrays. src1 is free of this rule and decides which branch runs.
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    if (nb10 == sizeof(float)) {
        // Each thread takes n/nth whole rows and the last one also takes the remainder. Ten rows
        // on four threads are divided 2, 2, 2 and 4; with fewer rows than threads the last thread
        // does them all.
        const int64_t j0 = (n/nth)*ith;
        const int64_t j1 = ith == nth - 1 ? n : (n/nth)*(ith + 1);
        for (int64_t j = j0; j < j1; ++j) {
            float * d = (float *) at(dst, j*nb1);
            const float * x = (const float *) at(src0, j*nb01);
            const float * y = (const float *) at(src1, j*nb11);
            for (int64_t i = 0; i < nc; ++i) d[i] = x[i] + y[i];
        }
    } else {
        // src1 is not contiguous
        for (int64_t j = ith; j < n; j += nth) {
            // Rows are dealt out in turn here: thread ith handles ith, ith + nth, and so on. No
            // row is shared, so the threads need no locking.
            float * d = (float *) at(dst, j*nb1);
            const float * x = (const float *) at(src0, j*nb01);
            for (int64_t i = 0; i < nc; ++i) {
                // Elements of src1 are reached one by one through nb10, so a transposed or
                // otherwise spread-out src1 is added correctly.
                d[i] = x[i] + *(const float *) at(src1, j*nb11 + i*nb10);
            }
        }
    }
}

void ggml_v1_compute_forward_sub_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x - y; });
}

void ggml_v1_compute_forward_mul_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x*y; });
}

void ggml_v1_compute_forward_div_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    // Zero divisors are not filtered out, so they produce infinities or NaN by the usual
    // floating-point rules.
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x/y; });
}

// Applies one operation, chosen by op, to each element. Thread 0 does the work alone, and dst
// takes its extents from src0, so dst must be at least as large. Rows are addressed by nb[1] and
// read as packed floats.
void ggml_v1_compute_forward_unary_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        ggml_v1_tensor * dst, ggml_v1_op op) {
    if (params->type != GGML_V1_TASK_COMPUTE || params->ith != 0) return;
    const int64_t n  = ggml_v1_nrows(src0);
    const int64_t nc = src0->ne[0];
    for (int64_t i = 0; i < n; ++i) {
        float * d = (float *) at(dst, i*(int64_t) dst->nb[1]);
        const float * x = (const float *) at(src0, i*(int64_t) src0->nb[1]);
        for (int64_t j = 0; j < nc; ++j) {
            const float v = x[j];
            float r = 0.0f;
            switch (op) {
                case GGML_V1_OP_SQR:  r = v*v; break;
                case GGML_V1_OP_SQRT: r = sqrtf(v); break;
                case GGML_V1_OP_ABS:  r = fabsf(v); break;
                // Both zeros give 0, and so does NaN, because neither comparison holds for it.
                case GGML_V1_OP_SGN:  r = v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); break;
                case GGML_V1_OP_NEG:  r = -v; break;
                case GGML_V1_OP_STEP: r = v > 0.0f ? 1.0f : 0.0f; break;
                // Testing v > 0 sends NaN to 0 as well, where a comparison the other way round
                // would let it through.
                case GGML_V1_OP_RELU: r = v > 0.0f ? v : 0.0f; break;
                // The operation is looked at per element, so an unsupported op is noticed when the
                // first element is processed and not for an empty tensor.
                default: GGML_V1_ASSERT(false); break;
            }
            d[j] = r;
        }
    }
}

void ggml_v1_compute_forward_sum_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    // The work is not divided, so the kernel has to be scheduled on a single thread. The check
    // comes before the phase test and so applies to each phase.
    GGML_V1_ASSERT(params->ith == 0);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    double sum = 0.0;
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = (const float *) at(src0, i01*(int64_t) src0->nb[1] + i02*(int64_t) src0->nb[2] + i03*(int64_t) src0->nb[3]);
                // Rows are summed separately in double and then added to the total. The result is
                // narrowed to float once at the end, which keeps small terms from being lost
                // against a large running sum. An empty tensor yields 0.
                double row = 0.0;
                for (int64_t i00 = 0; i00 < src0->ne[0]; ++i00) row += (double) x[i00];
                sum += row;
            }
        }
    }
    ((float *) dst->data)[0] = (float) sum;
}

// Writes one float per src0 row, the average of that row, at the start of the matching dst row.
// The indices i01, i02 and i03 are used for both tensors, so dst needs the same extents as src0 in
// those dimensions.
void ggml_v1_compute_forward_mean_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = (const float *) at(src0, i01*(int64_t) src0->nb[1] + i02*(int64_t) src0->nb[2] + i03*(int64_t) src0->nb[3]);
                double row = 0.0;
                for (int64_t i00 = 0; i00 < ne00; ++i00) row += (double) x[i00];
                // The row sum is narrowed to float before it is multiplied by a float reciprocal.
                // Dividing in double and narrowing afterwards could give a different last bit.
                float * d = (float *) at(dst, i01*(int64_t) dst->nb[1] + i02*(int64_t) dst->nb[2] + i03*(int64_t) dst->nb[3]);
                *d = (float) row * (1.0f/(float) ne00);
            }
        }
    }
}

// Fills dst with copies of src0 laid side by side and one below the other. Extents of dst must be
// multiples of those of src0, since a remainder would be left unwritten.
void ggml_v1_compute_forward_repeat_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    // only two dimensions are repeated
    const int64_t nc  = dst->ne[0];
    const int64_t nr  = dst->ne[1];
    const int64_t nc0 = src0->ne[0];
    const int64_t nr0 = src0->ne[1];
    // Leaves before the divisions below, which an empty source would turn into divisions by zero.
    if (nc0 == 0 || nr0 == 0) return;
    const int64_t ncr = nc/nc0; // guaranteed to be an integer by can_repeat
    const int64_t nrr = nr/nr0;

    for (int64_t i = 0; i < nrr; ++i) {
        for (int64_t j = 0; j < ncr; ++j) {
            for (int64_t k = 0; k < nr0; ++k) {
                // Copies row k of the source into tile (i, j). With a source of 2 columns and 3
                // rows and a dst of 4 by 6, tile (1, 1) puts source row 2 into dst row 5, starting
                // at column 2. Source rows must be packed floats.
                memcpy(at(dst, (i*nr0 + k)*(int64_t) dst->nb[1] + j*nc0*(int64_t) dst->nb[0]),
                       at(src0, k*(int64_t) src0->nb[1]), nc0*sizeof(float));
            }
        }
    }
}

// Evaluates the activation through lookup tables, with rows divided among the threads by split.
// The three checks run in each phase, before the phase test.
void ggml_v1_compute_forward_gelu_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v1_nrows(src0);
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float * d = (float *) at(dst, i1*(int64_t) dst->nb[1]);
        const float * x = (const float *) at(src0, i1*(int64_t) src0->nb[1]);
        for (int64_t i = 0; i < nc; ++i) {
            // The input is rounded to half and its 16 bits index the activation table, whose entry
            // is again a half; the second table widens it to float. Precision is therefore that of
            // a half, even though source and destination are floats.
            d[i] = ggml_v1_table_f32_f16[ggml_v1_table_gelu_f16[fp32_to_fp16_hw(x[i])]];
        }
    }
}

// Shifts each row to mean 0 and scales it to a variance of about 1. A row 1, 3 has mean 2,
// deviations -1 and 1 and variance 1, so it comes out very close to -1, 1.
void ggml_v1_compute_forward_norm_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) return;
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nb01 = (int64_t) src0->nb[1], nb02 = (int64_t) src0->nb[2], nb03 = (int64_t) src0->nb[3];
    const int64_t nb1 = (int64_t) dst->nb[1], nb2 = (int64_t) dst->nb[2], nb3 = (int64_t) dst->nb[3];

    // The constant is the float nearest to 1e-5, widened. Writing it as a double literal would be
    // a slightly different number and could change results.
    const double eps = (double) 1e-5f;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // Threads take every nth row within each matrix, starting at their own index, so a row
            // is handled by exactly one thread.
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float * x = (const float *) at(src0, i01*nb01 + i02*nb02 + i03*nb03);

                double mean = 0.0;
                for (int64_t i00 = 0; i00 < ne00; ++i00) mean += (double) x[i00];
                mean *= 1.0/(double) ne00;

                float * y = (float *) at(dst, i01*nb1 + i02*nb2 + i03*nb3);
                double sum2 = 0.0;
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    const double v = (double) x[i00] - mean;
                    // The deviation is stored as a float, while the sum of squares uses the
                    // unrounded double. Each x is read before y is written at the same place, and
                    // the mean is already known, so the two may share their data.
                    y[i00] = (float) v;
                    sum2 += v*v;
                }

                // The variance divides by the row length, not by one less. For a row of equal
                // values the deviations are 0, and eps keeps the root from being 0, so the row
                // becomes zeros and not NaN.
                const float scale = (float) (1.0/sqrt(sum2*(1.0/(double) ne00) + eps));
                for (int64_t i00 = 0; i00 < ne00; ++i00) y[i00] *= scale;
            }
        }
    }
}

// Multiplies src0 by the single float in src1, with rows divided among the threads. Both tensors
// must be contiguous and equal in shape.
void ggml_v1_compute_forward_scale_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const float v = *(const float *) src1->data;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v1_nrows(src0);
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float * d = (float *) at(dst, i1*(int64_t) dst->nb[1]);
        const float * x = (const float *) at(src0, i1*(int64_t) src0->nb[1]);
        for (int64_t i = 0; i < nc; ++i) d[i] = x[i]*v;
    }
}

// Copies the src0 rows named by the int32 indices in src1 into consecutive dst rows, expanding
// half and 4-bit rows to float. Thread 0 does the work alone. The loop ends at the shorter of the
// index count and the dst row count.
void ggml_v1_compute_forward_get_rows(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE || params->ith != 0) return;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v1_nelements(src1);
    const int64_t n_rows = src0->ne[1];
    const int64_t nb01 = (int64_t) src0->nb[1];
    const int64_t nb1  = (int64_t) dst->nb[1];
    const int32_t * ids = (const int32_t *) src1->data;

    for (int64_t i = 0; i < nr && i < dst->ne[1]; ++i) {
        const int64_t r = ids[i];
        float * d = (float *) at(dst, i*nb1);
        // The index is tested before it is turned into an address. For a bad one the dst row is
        // cleared, so it holds no leftover data, the refusal is signalled, and the remaining rows
        // are still processed.
        if (r < 0 || r >= n_rows) {
            fprintf(stderr, "%s: row index %lld outside 0 .. %lld\n", "ggml_v1_compute_forward_get_rows",
                    (long long) r, (long long) n_rows - 1);
            memset(d, 0, nc*sizeof(float));
            ggml_v1_kernel_refuse();
            continue;
        }
        const char * row = at(src0, r*nb01);
        switch (src0->type) {
            case GGML_V1_TYPE_F32:
                memcpy(d, row, nc*sizeof(float));
                break;
            case GGML_V1_TYPE_F16: {
                const ggml_v1_fp16_t * h = (const ggml_v1_fp16_t *) row;
                for (int64_t j = 0; j < nc; ++j) d[j] = ggml_v1_table_f32_f16[h[j]];
            } break;
            case GGML_V1_TYPE_Q4_0: {
                // A row starts with its nb scales, followed by the codes, the same layout the Q4_0
                // kernels of the matrix product use. nc should be a multiple of GGML_V1_QK,
                // otherwise the end of the dst row is not written.
                const int64_t nb = nc/GGML_V1_QK;
                const float * dd = (const float *) row;
                const uint8_t * q = (const uint8_t *) (dd + nb);
                for (int64_t k = 0; k < nb; ++k) {
                    for (int j = 0; j < GGML_V1_QK/2; ++j) {
                        const uint8_t b = q[k*GGML_V1_QK/2 + j];
                        // Codes are stored with an offset of 8 and the low nibble is the even
                        // position. A byte 0xA5 under scale 0.5 gives (5 - 8)*0.5 = -1.5 and then
                        // (10 - 8)*0.5 = 1.0.
                        d[k*GGML_V1_QK + 2*j + 0] = (float) ((b & 0x0F) - 8)*dd[k];
                        d[k*GGML_V1_QK + 2*j + 1] = (float) ((b >> 4) - 8)*dd[k];
                    }
                }
            } break;
            case GGML_V1_TYPE_Q4_1: {
                const int64_t nb = nc/GGML_V1_QK;
                // Minimums come before the steps, and both before the codes; the step array
                // therefore starts nb floats into the row.
                const float * mm = (const float *) row;
                const float * dd = mm + nb;
                const uint8_t * q = (const uint8_t *) (dd + nb);
                for (int64_t k = 0; k < nb; ++k) {
                    for (int j = 0; j < GGML_V1_QK/2; ++j) {
                        const uint8_t b = q[k*GGML_V1_QK/2 + j];
                        // Decoded with the same fused step as ggml_v1_vec_dot_q4_1, so both see
                        // identical float values for the same code.
                        d[k*GGML_V1_QK + 2*j + 0] = fmaf((float) (b & 0x0F), dd[k], mm[k]);
                        d[k*GGML_V1_QK + 2*j + 1] = fmaf((float) (b >> 4),   dd[k], mm[k]);
                    }
                }
            } break;
            default:
                GGML_V1_ASSERT(false);
                break;
        }
    }
}

// Writes -INFINITY to the entries above a shifted diagonal of each matrix. Other entries are left
// as they are and nothing is copied from src0, which supplies just the extents, so dst must
// already hold the values to be masked.
void ggml_v1_compute_forward_diag_mask_inf_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t n_past = ((const int32_t *) src1->data)[0];

    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    // Guards the division that follows, which counts the matrices across dimensions 2 and 3. They
    // are all reached as k*nb2, so they must follow each other at that spacing.
    if (nr == 0) return;
    const int64_t nz = ggml_v1_nrows(src0)/nr;

    const int64_t nb0 = (int64_t) dst->nb[0];
    const int64_t nb1 = (int64_t) dst->nb[1];
    const int64_t nb2 = (int64_t) dst->nb[2];

    // columns before 0 do not exist, whatever n_past says
    const int64_t i_begin = std::max<int64_t>(n_past, 0);
    for (int64_t k = 0; k < nz; ++k) {
        for (int64_t j = 0; j < nr; ++j) {
            for (int64_t i = i_begin; i < nc; ++i) {
                // Row j keeps columns up to n_past + j. With n_past = 2, row 0 keeps columns 0 ..
                // 2 and row 1 keeps 0 .. 3. A negative n_past of -2 masks rows 0 and 1 completely,
                // and row 2 keeps column 0.
                if (i > n_past + j) {
                    *(float *) at(dst, k*nb2 + j*nb1 + i*nb0) = -INFINITY;
                }
            }
        }
    }
}

// Normalises the rows of dst in place. src0 is used for its extents and checks, but its values are
// not read, so dst must already contain the input, for instance by sharing its data.
void ggml_v1_compute_forward_soft_max_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v1_nrows(src0);
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float * p = (float *) at(dst, i1*(int64_t) dst->nb[1]);

        double max_d = -INFINITY;
        // With this argument order a NaN compares false and leaves the running maximum unchanged.
        for (int64_t i = 0; i < nc; ++i) max_d = std::max(max_d, (double) p[i]);
        const float max = (float) max_d;

        double sum = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            // Entries set to -INFINITY, as the diagonal mask does, become exactly 0 and are left
            // out of the sum. They also skip the table lookup.
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                // Subtracting the row maximum makes the argument at most 0, so the exponential
                // cannot overflow the half range. The common factor this removes cancels in the
                // division by the sum.
                const ggml_v1_fp16_t s = fp32_to_fp16_hw(p[i] - max);
                const float val = ggml_v1_table_f32_f16[ggml_v1_table_exp_f16[s]];
                sum += (double) val;
                p[i] = val;
            }
        }

        // Two equal largest entries and one masked entry come out as 0.5, 0.5 and 0. A row needs
        // at least one entry above -INFINITY, since sum would otherwise be 0.
        const float scale = (float) (1.0/sum);
        for (int64_t i = 0; i < nc; ++i) p[i] *= scale;
    }
}

// Rotates neighbouring pairs of values by an angle that grows with the position and shrinks along
// the row. src1 carries three int32 settings: the past length, the number of values to rotate, and
// the mode. It must run on thread 0 alone.
void ggml_v1_compute_forward_rope(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0,
        const ggml_v1_tensor * src1, ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int32_t n_past = ((const int32_t *) src1->data)[0];
    const int32_t n_dims = ((const int32_t *) src1->data)[1];
    const int32_t mode   = ((const int32_t *) src1->data)[2];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nb00 = (int64_t) src0->nb[0], nb01 = (int64_t) src0->nb[1], nb02 = (int64_t) src0->nb[2], nb03 = (int64_t) src0->nb[3];

    // Settings are tested before any output is written. On refusal dst is left untouched, the
    // reason is printed, and the failure is signalled through ggml_v1_kernel_refuse.
    if (n_past < 0 || !ggml_v1_rope_fits(n_dims, (int) ne00)) {
        fprintf(stderr, "%s: cannot rotate %d values from position %d in rows of %lld values\n",
                "ggml_v1_compute_forward_rope", n_dims, n_past, (long long) ne00);
        ggml_v1_kernel_refuse();
        return;
    }

    const bool is_f16 = src0->type == GGML_V1_TYPE_F16;
    const double ln_10000 = 9.210340371976184;

    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        // In mode 0 all slices are rotated and slice 0 has position n_past. In other modes the
        // slice index is itself the position, and slices before n_past are skipped. With n_past =
        // 5, position 5 is thus slice 0 in the first case and slice 5 in the second.
        for (int64_t i2 = (mode == 0 ? 0 : n_past); i2 < ne02; ++i2) {
            const int64_t p = mode == 0 ? n_past + i2 : i2;
            for (int64_t i1 = 0; i1 < ne01; ++i1) {
                // Just the first n_dims values of a row are written. Values after them, and
                // skipped slices, are not copied, so dst must already hold them if they matter.
                for (int64_t i0 = 0; i0 < n_dims; i0 += 2) {
                    // Equals 10000 to the power -i0/n_dims. With n_dims = 4, the first pair has 1
                    // and the second 0.01, so later pairs turn more slowly with the position.
                    const double theta = exp(-(double) i0*(1.0/(double) n_dims)*ln_10000);
                    const double cos_theta = cos((double) p*theta);
                    const double sin_theta = sin((double) p*theta);

                    // One offset, built from the strides of src0, serves both tensors, so dst must
                    // be laid out in the same way.
                    const int64_t off = i3*nb03 + i2*nb02 + i1*nb01 + i0*nb00;
                    if (is_f16) {
                        const ggml_v1_fp16_t * src = (const ggml_v1_fp16_t *) at(src0, off);
                        ggml_v1_fp16_t * d = (ggml_v1_fp16_t *) at(dst, off);
                        // Both values of the pair are read before either is written. In an
                        // in-place rotation, reading x1 or x0 later would pick up a result already
                        // rotated.
                        const double x0 = ggml_v1_table_f32_f16[src[0]];
                        const double x1 = ggml_v1_table_f32_f16[src[1]];
                        d[0] = fp32_to_fp16_hw((float) (x0*cos_theta - x1*sin_theta));
                        d[1] = fp32_to_fp16_hw((float) (x0*sin_theta + x1*cos_theta));
                    } else {
                        // Any type other than F16 is treated as float here. The rotation is
                        // computed in double and narrowed when stored.
                        const float * src = (const float *) at(src0, off);
                        float * d = (float *) at(dst, off);
                        const double x0 = src[0];
                        const double x1 = src[1];
                        d[0] = (float) (x0*cos_theta - x1*sin_theta);
                        d[1] = (float) (x0*sin_theta + x1*cos_theta);
                    }
                }
            }
        }
    }
}

// Runs a two-layer feed-forward step on each row of a: multiply by b0, add b1, apply the
// activation table, multiply by c0, add c1. Rows are divided among the threads, and intermediate
// values live in the work buffer.
void ggml_v1_compute_forward_flash_ff_f16(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * a, const ggml_v1_tensor * b0, const ggml_v1_tensor * b1,
        const ggml_v1_tensor * c0, const ggml_v1_tensor * c1, ggml_v1_tensor * dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];

    const int64_t nba0 = (int64_t) a->nb[0], nba1 = (int64_t) a->nb[1], nba2 = (int64_t) a->nb[2], nba3 = (int64_t) a->nb[3];
    const int64_t nbb00 = (int64_t) b0->nb[0], nbb01 = (int64_t) b0->nb[1], nbb02 = (int64_t) b0->nb[2], nbb03 = (int64_t) b0->nb[3];
    const int64_t nbb10 = (int64_t) b1->nb[0];
    const int64_t nbc00 = (int64_t) c0->nb[0], nbc01 = (int64_t) c0->nb[1], nbc02 = (int64_t) c0->nb[2], nbc03 = (int64_t) c0->nb[3];
    const int64_t nbc10 = (int64_t) c1->nb[0];
    const int64_t nb0 = (int64_t) dst->nb[0], nb1 = (int64_t) dst->nb[1], nb2 = (int64_t) dst->nb[2], nb3 = (int64_t) dst->nb[3];

    // D is the row length of a and of the result, M the number of intermediate values. The checks
    // below tie the matrices to them: b0 has M rows of D values, and c0 has D rows of M values.
    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);

    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));

    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    GGML_V1_ASSERT(neb11 == 1);

    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);

    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t nr = nea1*nea2*nea3;
    int64_t ir0, ir1;
    split(nr, params->ith, params->nth, ir0, ir1);

    // Each thread has 2*M + 16 floats of the work buffer to itself, so the buffer needs nth times
    // that. S takes the first M floats and S16 the M halves after them, which fill no more than
    // another M/2 floats, rounded up.
    float * const S = (float *) params->wdata + params->ith*(2*M + 16);
    ggml_v1_fp16_t * const S16 = (ggml_v1_fp16_t *) (S + M);
    const float * bias1 = (const float *) b1->data;
    const float * bias2 = (const float *) c1->data;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t ia3 = ir/(nea2*nea1);
        const int64_t ia2 = (ir - ia3*nea2*nea1)/nea1;
        const int64_t ia1 = ir - ia3*nea2*nea1 - ia2*nea1;

        const ggml_v1_fp16_t * arow = (const ggml_v1_fp16_t *) at(a, ia1*nba1 + ia2*nba2 + ia3*nba3);
        for (int64_t ic = 0; ic < M; ++ic) {
            // Both inputs are halves, while the result is a float. The weights are taken from the
            // same batch (ia2, ia3) as the row of a, so b0 needs a matrix for each batch.
            ggml_v1_vec_dot_f16((int) D, S + ic, (const ggml_v1_fp16_t *) at(b0, ic*nbb01 + ia2*nbb02 + ia3*nbb03), arow);
        }
        // The bias is added while the values are still floats; rounding to half first would add a
        // further rounding error.
        for (int64_t ic = 0; ic < M; ++ic) S[ic] += bias1[ic];
        for (int64_t ic = 0; ic < M; ++ic) S16[ic] = fp32_to_fp16_hw(S[ic]);
        // The bits of the rounded value index the table, and the half it returns replaces them in
        // place. The values stay halves because the second product also takes halves on both
        // sides.
        for (int64_t ic = 0; ic < M; ++ic) S16[ic] = ggml_v1_table_gelu_f16[S16[ic]];

        float * out = (float *) at(dst, ia1*nb1 + ia2*nb2 + ia3*nb3);
        for (int64_t ic = 0; ic < D; ++ic) {
            ggml_v1_vec_dot_f16((int) M, (float *) ((char *) out + ic*nb0),
                    (const ggml_v1_fp16_t *) at(c0, ic*nbc01 + ia2*nbc02 + ia3*nbc03), S16);
        }
        // The bias can be added only after the dot products have stored their results. Like bias1,
        // it is one vector shared by all rows and batches.
        for (int64_t ic = 0; ic < D; ++ic) out[ic] += bias2[ic];
    }
}

} // namespace qmre_v1
