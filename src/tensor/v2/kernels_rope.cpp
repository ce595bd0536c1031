// Rotary position embedding (ROPE) and its inverse rotation (ROPE_BACK), for F32 and F16 tensors.
//
// Every row (one head of one position) is rotated pairwise by angles p * theta_scale^k, with
// theta_scale = 10000^(-2 / n_dims). Normal pairing rotates values (2k, 2k + 1); NeoX pairing (mode
// bit 1) rotates, within each block of n_dims values, value i with value i + n_dims / 2. Mode bit 0
// skips the rows before n_past and takes the row index itself as the position.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

struct RopeParams {
    int n_past, n_dims, mode;
};

RopeParams read_params(tensor_t src1) {
    const int32_t* p = (const int32_t*)src1->data;
    return RopeParams{p[0], p[1], p[2]};
}

// Parameters that would divide by zero or reach past a row are refused.
void check_rope_limits(const RopeParams& rp, tensor_t dst) {
    if (rp.n_dims <= 0) {
        char msg[96];
        snprintf(msg, sizeof(msg), "rope: n_dims %d must be positive", rp.n_dims);
        assert_fail(__LINE__, msg);
    }
    if (!(rp.mode & 2) && (dst->ne[0] % 2) != 0) {
        char msg[96];
        snprintf(msg, sizeof(msg), "rope: row length %lld is odd: its last pair would reach past the row",
                 (long long)dst->ne[0]);
        assert_fail(__LINE__, msg);
    }
}

template <class T>
inline float load(const T* p);
template <>
inline float load<float>(const float* p) {
    return *p;
}
template <>
inline float load<ggml_v2_fp16_t>(const ggml_v2_fp16_t* p) {
    return fp16_to_fp32(*p);
}
inline void store(float* p, float v) { *p = v; }
inline void store(ggml_v2_fp16_t* p, float v) { *p = fp32_to_fp16(v); }

template <class T, bool BACK>
void rope_rows(params_t params, tensor_t src0, const RopeParams& rp, ggml_v2_tensor* dst) {
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int n_dims = rp.n_dims, n_past = rp.n_past, mode = rp.mode;

    const int nr = (int)(ne1 * ne2 * ne3);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const float theta_scale = expf(-18.420681f / (float)n_dims);
    const bool skip_past = (mode & 1) != 0;
    const bool is_neox = (mode & 2) != 0;

    // cosines and sines of the angles of one row, in the order the rotations take them
    const int64_t n_angles = is_neox ? (ne0 / n_dims) * (n_dims / 2) : ne0 / 2;
    std::vector<float> table((size_t)(2 * n_angles));
    int64_t table_p = INT64_MIN;

    int ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = skip_past ? n_past : 0; i2 < ne2; i2++) {
            const int64_t p = skip_past ? i2 : n_past + i2;
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                if (ir++ < ir0) continue;
                if (ir > ir1) break;

                const char* src = (const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                char* out = (char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                const T* x = (const T*)src;
                T* y = (T*)out;
                if (p != table_p) {
                    // the rows of one position (its heads) share their angles
                    float theta = (float)p;
                    for (int64_t k = 0; k < n_angles; k++) {
                        table[(size_t)(2 * k)] = cosf(theta);
                        table[(size_t)(2 * k + 1)] = sinf(theta);
                        theta *= theta_scale;
                    }
                    table_p = p;
                }
                const float* angle = table.data();

                auto rotate = [&](int64_t a, int64_t b) {
                    const float cos_theta = angle[0];
                    const float sin_theta = angle[1];
                    angle += 2;
                    const float x0 = load<T>(x + a);
                    const float x1 = load<T>(x + b);
                    if (!BACK) {
                        store(y + a, x0 * cos_theta - x1 * sin_theta);
                        store(y + b, x0 * sin_theta + x1 * cos_theta);
                    } else {
                        store(y + a, x0 * cos_theta + x1 * sin_theta);
                        store(y + b, -x0 * sin_theta + x1 * cos_theta);
                    }
                };

                if (!is_neox) {
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) rotate(i0, i0 + 1);
                } else {
                    for (int64_t ib = 0; ib < ne0 / n_dims; ib++)
                        for (int64_t ic = 0; ic < n_dims; ic += 2) {
                            const int64_t i0 = ib * n_dims + ic / 2;
                            rotate(i0, i0 + n_dims / 2);
                        }
                }
            }
        }
    }
}

}  // namespace

void ggml_v2_compute_forward_rope(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const RopeParams rp = read_params(src1);
    const int n_dims = rp.n_dims;
    const int64_t ne0 = dst->ne[0];
    if (src0->type == GGML_V2_TYPE_F32) {
        const size_t nb00 = src0->nb[0];
        GGML_V2_ASSERT(nb00 == sizeof(float));
    } else {
        const size_t nb0 = dst->nb[0];
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    }
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    check_rope_limits(rp, dst);
    // values within a row are read and written as packed elements
    GGML_V2_ASSERT(src0->nb[0] == dst->nb[0]);

    if (src0->type == GGML_V2_TYPE_F32)
        rope_rows<float, false>(params, src0, rp, dst);
    else
        rope_rows<ggml_v2_fp16_t, false>(params, src0, rp, dst);
}

void ggml_v2_compute_forward_rope_back(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    // the inverse rotation has the forward rotation's limits
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32 && ggml_v2_nelements(src1) == 3);
    const RopeParams rp = read_params(src1);
    GGML_V2_ASSERT(rp.n_dims <= dst->ne[0] && rp.n_dims % 2 == 0);
    check_rope_limits(rp, dst);
    GGML_V2_ASSERT(src0->nb[0] == GGML_V2_TYPE_SIZE[src0->type] && dst->nb[0] == src0->nb[0]);

    if (src0->type == GGML_V2_TYPE_F32)
        rope_rows<float, true>(params, src0, rp, dst);
    else
        rope_rows<ggml_v2_fp16_t, true>(params, src0, rp, dst);
}

}  // namespace qmre_v2
