// Element-wise and reduction kernels on F32 tensors.
#include "ggml_v2_checks.h"
#include "kernels.h"

namespace qmre_v2 {

// z = x * y, rows interleaved over the threads (ith, ith + nth, ...).
void ggml_v2_compute_forward_mul(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (params->type == GGML_V2_TASK_INIT || params->type == GGML_V2_TASK_FINALIZE) return;

    const int ith = params->ith;
    const int nth = params->nth;
    const int nr = ggml_v2_nrows(src0);
    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];
    const size_t nb10 = src1->nb[0];

    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    for (int ir = ith; ir < nr; ir += nth) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float* d = (float*)((char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        const char* y = (const char*)src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
        if (nb10 == sizeof(float)) {
            const float* yf = (const float*)y;
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] * yf[i];
        } else {
            for (int64_t i = 0; i < ne0; i++) d[i] = x[i] * *(const float*)(y + i * nb10);
        }
    }
}

}  // namespace qmre_v2
