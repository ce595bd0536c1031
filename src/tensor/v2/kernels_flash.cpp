// Fused attention (FLASH_ATTN) and fused feed-forward (FLASH_FF), one output row at a time.
//
// Each thread keeps the intermediates of one row in its own slice of the work buffer; the full score
// matrix never exists. The soft-max takes its exponentials from the half-precision table and sums them
// in four interleaved double-precision partial sums.
#include <math.h>
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

// Thread ith's slice of `floats` floats at `start` floats; refused when it would pass the buffer's end.
float* slice(params_t params, size_t start, size_t floats) {
    // start and floats count floats while wsize counts bytes, hence the multiplication. The test
    // covers the end of this thread's slice, not just its start.
    if (params->wdata == nullptr || (start + floats) * sizeof(float) > params->wsize) {
        char msg[128];
        snprintf(msg, sizeof(msg), "work buffer of %zu bytes has no room for the row slice of thread %d",
                 params->wsize, params->ith);
        assert_fail(__LINE__, msg);
    }
    return (float*)params->wdata + start;
}

template <class T>
void flash_attn(params_t params, tensor_t q, tensor_t k, tensor_t v, bool masked, ggml_v2_tensor* dst) {
    const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1];
    const int64_t nev1 = v->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // D is the length of a query or key row, N the number of query rows per plane, and M the
    // number of keys each query is scored against. P is how many keys come before those that pair
    // up with the queries: with N = 4 and 10 keys, P = 6 and M = 10.
    const int64_t D = neq0;
    const int64_t N = neq1;
    const int64_t P = nek1 - N;
    const int64_t M = P + N;
    const bool f16 = sizeof(T) == 2;

    GGML_V2_ASSERT(ne0 == D);
    GGML_V2_ASSERT(ne1 == N);
    GGML_V2_ASSERT(P >= 0);
    // T only says how q, k and v are stored; the scores and dst are float either way. The dot
    // products take packed rows, so the element strides must equal the element size.
    if (f16) {
        GGML_V2_ASSERT(nbq0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbk0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbv0 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(nbq0 == sizeof(float));
        GGML_V2_ASSERT(nbk0 == sizeof(float));
        GGML_V2_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V2_ASSERT(nek0 == D);
    // v is laid out the other way round from k: it has D rows, each holding one value per key.
    // That lets an output element be a single dot product with the weights.
    GGML_V2_ASSERT(nev1 == D);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    // The checks above run in every phase, so a bad shape can stop the node before COMPUTE.
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const float scale = 1.0f / sqrtf((float)D);
    const int nr = (int)(N * neq2 * neq3);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // A thread without rows leaves before asking for a slice, so the work buffer needs no room for
    // it.
    if (ir0 >= ir1) return;

    // Rounds M up to a multiple of 4 for the soft-max loop: M = 10 gives 12.
    const int64_t Mup = (M + 3) / 4 * 4;
    // Distance between the slices of neighbouring threads, in floats. It exceeds what a slice uses
    // by at least 16 floats (64 bytes). For F16 and M = 10 it is 2 * 12 + 16 = 40, while the slice
    // takes 12 + 5 = 17: the padded scores, then 10 halves in the space of 5 floats. Any change
    // here must agree with the size reserved for the work buffer.
    const size_t per_thread = f16 ? (size_t)(2 * Mup + 16) : (size_t)(Mup + 16);
    float* S = slice(params, per_thread * (size_t)params->ith, f16 ? (size_t)(Mup + (M + 1) / 2) : (size_t)Mup);
    ggml_v2_fp16_t* S16 = (ggml_v2_fp16_t*)(S + Mup);

    for (int ir = ir0; ir < ir1; ir++) {
        // Splits the flat row number with iq1 fastest. With N = 4 and neq2 = 2, row 13 gives iq3 =
        // 1, iq2 = 1 and iq1 = 1.
        const int64_t iq3 = ir / (neq2 * N);
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = ir - iq3 * neq2 * N - iq2 * N;

        // Has to be done again for each row: the soft-max below turns these entries into 0, and a
        // leftover 0 would count as a real score in the next row's sum.
        for (int64_t i = M; i < Mup; i++) S[i] = -INFINITY;

        const char* qrow = (const char*)q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3];
        for (int64_t j = 0; j < M; j++) {
            const char* krow = (const char*)k->data + j * k->nb[1] + iq2 * k->nb[2] + iq3 * k->nb[3];
            if (f16)
                ggml_v2_vec_dot_f16((int)D, &S[j], (const ggml_v2_fp16_t*)krow, (const ggml_v2_fp16_t*)qrow);
            else
                ggml_v2_vec_dot_f32((int)D, &S[j], (const float*)krow, (const float*)qrow);
        }
        for (int64_t j = 0; j < M; j++) S[j] *= scale;
        // Query iq1 may look at the P earlier keys and at keys up to its own position. With P = 6,
        // M = 10 and iq1 = 1, keys 0 to 7 stay and 8 and 9 are masked. This must come before the
        // maximum is taken, so that a masked score cannot set it.
        if (masked)
            for (int64_t j = P + iq1 + 1; j < M; j++) S[j] = -INFINITY;

        float max = -INFINITY;
        for (int64_t j = 0; j < M; j++) max = S[j] > max ? S[j] : max;

        double part[4] = {0.0, 0.0, 0.0, 0.0};
        // Subtracting the maximum keeps the exponents at or below 0, so the exponentials cannot
        // overflow. Masked and padding entries are caught first and get a weight of exactly 0;
        // this also avoids minus infinity less minus infinity, a NaN, when the whole row is
        // masked.
        for (int64_t i = 0; i < Mup; i++) {
            if (S[i] == -INFINITY) {
                S[i] = 0.0f;
            } else {
                const float e = fp16_to_fp32(ggml_v2_table_exp_f16[fp32_to_fp16(S[i] - max)]);
                S[i] = e;
                part[i % 4] += (double)e;
            }
        }
        const double sum = (part[0] + part[1]) + (part[2] + part[3]);
        // a row whose every score is masked keeps weights 0 (and an output of zeros)
        if (sum != 0.0) {
            // The reciprocal is formed in double and narrowed once, then scales the weights so
            // that they add up to about 1.
            const float f = (float)(1.0 / sum);
            for (int64_t j = 0; j < M; j++) S[j] *= f;
        }

        char* out = (char*)dst->data + iq1 * nb1 + iq2 * nb2 + iq3 * nb3;
        if (f16) {
            // v's rows are halves here and the F16 dot product wants both operands in that form,
            // so the weights are converted once per row and reused for all D outputs.
            for (int64_t j = 0; j < M; j++) S16[j] = fp32_to_fp16(S[j]);
        }
        for (int64_t c = 0; c < D; c++) {
            const char* vrow = (const char*)v->data + c * v->nb[1] + iq2 * v->nb[2] + iq3 * v->nb[3];
            float* o = (float*)(out + c * nb0);
            if (f16)
                ggml_v2_vec_dot_f16((int)M, o, (const ggml_v2_fp16_t*)vrow, S16);
            else
                ggml_v2_vec_dot_f32((int)M, o, (const float*)vrow, S);
        }
    }
}

}  // namespace

void ggml_v2_compute_forward_flash_attn_f32(params_t params, tensor_t q, tensor_t k, tensor_t v, bool masked,
                                            ggml_v2_tensor* dst) {
    // Needs Mup + 16 floats of work buffer per thread; the F16 form also stores the weights as
    // halves and needs 2 * Mup + 16.
    flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn_f16(params_t params, tensor_t q, tensor_t k, tensor_t v, bool masked,
                                            ggml_v2_tensor* dst) {
    flash_attn<ggml_v2_fp16_t>(params, q, k, v, masked, dst);
}

// For each row of a, computes c0 * gelu(b0 * a + b1) + c1 through an intermediate of M values. The
// operands a, b0 and c0 are halves, while the two biases and dst are floats.
void ggml_v2_compute_forward_flash_ff(params_t params, tensor_t a, tensor_t b0, tensor_t b1, tensor_t c0,
                                      tensor_t c1, ggml_v2_tensor* dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_V2_ASSERT(ne0 == nea0);
    GGML_V2_ASSERT(ne1 == nea1);
    GGML_V2_ASSERT(ne2 == nea2);
    GGML_V2_ASSERT(nba0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb10 == sizeof(float));
    GGML_V2_ASSERT(nbc00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbc10 == sizeof(float));
    // The shapes chain together: b0 takes D values to M, c0 takes M back to D, and each bias is a
    // single row as long as the result it is added to.
    GGML_V2_ASSERT(neb00 == D);
    GGML_V2_ASSERT(neb10 == M);
    GGML_V2_ASSERT(neb11 == 1);
    GGML_V2_ASSERT(nec00 == M);
    GGML_V2_ASSERT(nec01 == D);
    GGML_V2_ASSERT(nec10 == D);
    GGML_V2_ASSERT(nec11 == 1);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int nr = (int)(nea1 * nea2 * nea3);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    if (ir0 >= ir1) return;

    // The slice holds M float sums followed by M halves, with (M + 1) / 2 rounding up for odd M: 5
    // halves take the space of 3 floats. Slices start 2 * M + 16 floats apart, so they do not
    // overlap.
    float* S = slice(params, (size_t)(2 * M + 16) * (size_t)params->ith, (size_t)(M + (M + 1) / 2));
    ggml_v2_fp16_t* S16 = (ggml_v2_fp16_t*)(S + M);
    const float* bias1 = (const float*)b1->data;
    const float* bias2 = (const float*)c1->data;

    for (int ir = ir0; ir < ir1; ir++) {
        const int64_t ia3 = ir / (nea2 * nea1);
        const int64_t ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int64_t ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;

        const ggml_v2_fp16_t* arow =
            (const ggml_v2_fp16_t*)((const char*)a->data + ia1 * a->nb[1] + ia2 * a->nb[2] + ia3 * a->nb[3]);
        for (int64_t j = 0; j < M; j++) {
            const ggml_v2_fp16_t* brow =
                (const ggml_v2_fp16_t*)((const char*)b0->data + j * b0->nb[1] + ia2 * b0->nb[2] + ia3 * b0->nb[3]);
            ggml_v2_vec_dot_f16((int)D, &S[j], brow, arow);
        }
        // The bias is added after the loop because the dot product overwrites S[j] rather than
        // adding to it. The same bias row serves every plane.
        for (int64_t j = 0; j < M; j++) S[j] += bias1[j];
        // The table's entries are already halves, so they go straight into the second product
        // without a trip through float.
        for (int64_t j = 0; j < M; j++) S16[j] = ggml_v2_table_gelu_f16[fp32_to_fp16(S[j])];

        // out is indexed as packed floats, which the check of nb0 above allows.
        float* out = (float*)((char*)dst->data + ia1 * nb1 + ia2 * nb2 + ia3 * nb3);
        for (int64_t c = 0; c < D; c++) {
            const ggml_v2_fp16_t* crow =
                (const ggml_v2_fp16_t*)((const char*)c0->data + c * c0->nb[1] + ia2 * c0->nb[2] + ia3 * c0->nb[3]);
            ggml_v2_vec_dot_f16((int)M, &out[c], crow, S16);
        }
        for (int64_t c = 0; c < D; c++) out[c] += bias2[c];
    }
}

}  // namespace qmre_v2
