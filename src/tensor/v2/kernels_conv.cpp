// One-dimensional convolution with stride 1 or 2 and zero padding of K / 2 samples on each side.
//
// INIT (thread 0) repacks the kernel bank (filter, tap, channel innermost) and the padded signal
// (sample, channel innermost) into the work buffer, channels rounded up to a multiple of 32, so that
// each tap is one dot product over contiguous channel values. COMPUTE splits the filters among threads.
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

template <class T>
inline T to_elem(float v);
template <>
inline float to_elem<float>(float v) {
    return v;
}
template <>
inline ggml_v2_fp16_t to_elem<ggml_v2_fp16_t>(float v) {
    return fp32_to_fp16(v);
}

inline float dot(int n, const float* x, const float* y) {
    float r;
    ggml_v2_vec_dot_f32(n, &r, x, y);
    return r;
}
inline float dot(int n, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    float r;
    ggml_v2_vec_dot_f16(n, &r, x, y);
    return r;
}

template <class T>
void conv_1d(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, int stride) {
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F32);
    const int64_t ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_V2_ASSERT(ne00 % 2 == 1);
    if (sizeof(T) == 2)
        GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    else
        GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb10 == sizeof(float));

    const int64_t K = ne00, C = src0->ne[1], F = src0->ne[2], L = src1->ne[0];
    const int64_t h = K / 2;
    const int64_t C32 = (C + 31) / 32 * 32;
    const size_t need = (size_t)((F * K + L + 2 * h) * C32) * sizeof(T);

    if (params->type == GGML_V2_TASK_INIT) {
        // the plan reserves this much; a caller's smaller buffer is refused before anything is written
        if (need > params->wsize) {
            char msg[128];
            snprintf(msg, sizeof(msg), "conv_1d: work buffer of %zu bytes holds less than the %zu bytes repacked",
                     params->wsize, need);
            assert_fail(__LINE__, msg);
        }
        memset(params->wdata, 0, params->wsize);
        T* w = (T*)params->wdata;
        for (int64_t f = 0; f < F; f++)
            for (int64_t c = 0; c < C; c++)
                for (int64_t k = 0; k < K; k++)
                    memcpy(&w[f * K * C32 + k * C32 + c],
                           (const char*)src0->data + f * src0->nb[2] + c * src0->nb[1] + k * sizeof(T), sizeof(T));
        T* sig = w + F * K * C32;
        for (int64_t c = 0; c < C; c++) {
            const float* x = (const float*)((const char*)src1->data + c * src1->nb[1]);
            for (int64_t t = 0; t < L; t++) sig[(t + h) * C32 + c] = to_elem<T>(x[t]);
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const T* w = (const T*)params->wdata;
    const T* sig = w + F * K * C32;
    const int dr = (int)((F + params->nth - 1) / params->nth);
    const int64_t f0 = (int64_t)dr * params->ith;
    const int64_t f1 = f0 + dr < F ? f0 + dr : F;
    const int64_t n_out = dst->ne[0];
    for (int64_t f = f0; f < f1; f++) {
        float* out = (float*)((char*)dst->data + f * dst->nb[1]);
        for (int64_t i = 0; i < n_out; i++) {
            const int64_t t = stride * i;
            float acc = 0.0f;
            for (int64_t j = -h; j <= h; j++)
                acc += dot((int)C32, w + f * K * C32 + (h + j) * C32, sig + (t + h + j) * C32);
            out[i] = acc;
        }
    }
}

}  // namespace

void ggml_v2_compute_forward_conv_1d_1s(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16: conv_1d<ggml_v2_fp16_t>(params, src0, src1, dst, 1); break;
        case GGML_V2_TYPE_F32: conv_1d<float>(params, src0, src1, dst, 1); break;
        default: GGML_V2_ASSERT(false);
    }
}

void ggml_v2_compute_forward_conv_1d_2s(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16: conv_1d<ggml_v2_fp16_t>(params, src0, src1, dst, 2); break;
        case GGML_V2_TYPE_F32: conv_1d<float>(params, src0, src1, dst, 2); break;
        default: GGML_V2_ASSERT(false);
    }
}

}  // namespace qmre_v2
