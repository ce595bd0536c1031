// Which matrix products go to the GPU, whether F16 weights take the half-precision route, and the host
// work buffer a GPU product needs. The rules read only types and shapes; the exported acceptance test
// also asks whether the file of the live layout family has a device, so that a machine without one
// computes every product on the CPU.
#include "cuda/offload.h"
#include "ggml_v2_internal.h"

namespace qmre_v2 {

bool cuda_product_accepted(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, const ggml_v2_tensor* dst) {
    const ggml_v2_type t0 = src0->type;
    if (!(t0 == GGML_V2_TYPE_F32 || t0 == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(t0))) return false;
    if (src1->type != GGML_V2_TYPE_F32) return false;
    if (dst->type != GGML_V2_TYPE_F32) return false;
    if (dst->ne[0] >= 32 && dst->ne[1] >= 32 && src1->ne[0] >= 32) return true;
    return src0->backend == GGML_V2_BACKEND_CUDA;  // small products of weights already on the GPU
}

}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

bool ggml_v2_cuda_can_mul_mat(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    return cuda_product_accepted(src0, src1, dst) && cuda::live_file_ready();
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    if (ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst)) return (size_t)ggml_v2_nelements(src1) * sizeof(ggml_v2_fp16_t);
    return 0;
}

}  // extern "C"

bool ggml_v2_cuda_mul_mat_use_f16(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    GGML_V2_UNUSED(dst);
    const size_t src0_sz = ggml_v2_nbytes(src0);
    const size_t src1_sz = ggml_v2_nbytes(src1);
    // bytes uploaded with src1 converted to half values against those with src1 as it is
    return src0_sz + sizeof(ggml_v2_fp16_t) * (size_t)ggml_v2_nelements(src1) < src0_sz + src1_sz;
}
