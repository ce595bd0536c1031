// Copy, conversion and addition kernels.
#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

namespace {

void forward_add_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (params->type == GGML_V2_TASK_INIT || params->type == GGML_V2_TASK_FINALIZE) return;

    const int ith = params->ith;
    const int nth = params->nth;
    const int nr = ggml_v2_nrows(src0);
    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];

    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    // rows per thread
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float* d = (float*)((char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        const char* y = (const char*)src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
        if (nb10 == sizeof(float)) {
            const float* yf = (const float*)y;
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] + yf[i];
        } else {
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] + *(const float*)(y + i * nb10);
        }
    }
}

}  // namespace

void ggml_v2_compute_forward_add(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F32: forward_add_f32(params, src0, src1, dst); break;
        case GGML_V2_TYPE_F16: kernel_not_built("ADD of an F16 tensor");
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0: kernel_not_built("ADD of a quantised tensor");
        default: GGML_V2_ASSERT(false);
    }
}

}  // namespace qmre_v2
