// Device code of the GPU matrix products for the shuffled block layouts: one single-thread block per quant
// block decodes it whole. The host side is in offload.cpp.
#include <cuda_runtime.h>

#include "cuda/dequant_kernels.h"
#include "cuda/device_api.h"

namespace qmre_v2 {
namespace cuda {
namespace {

#define V2_CUDA_LEGACY_LAUNCHER(TYPE, name, D)                                                               \
    __global__ void dequantize_block_##name(const void* vx, float* y) { D::block(vx, y, blockIdx.x); }        \
    void dequantize_row_##name##_cuda(const void* vx, float* y, int k, stream_t stream) {                     \
        dequantize_block_##name<<<k / D::n, 1, 0, (cudaStream_t)stream>>>(vx, y);                             \
    }
QMRE_V2_CUDA_SHUFFLED_QUANT_TYPES(V2_CUDA_LEGACY_LAUNCHER)
#undef V2_CUDA_LEGACY_LAUNCHER

__global__ void convert_fp16_to_fp32(const void* vx, float* y) { shuffled::f16::block(vx, y, blockIdx.x); }

void convert_fp16_to_fp32_cuda(const void* vx, float* y, int k, stream_t stream) {
    convert_fp16_to_fp32<<<k, 1, 0, (cudaStream_t)stream>>>(vx, y);
}

}  // namespace

kernel_table shuffled_kernels() {
    kernel_table table = {};
#define V2_CUDA_LEGACY_ENTRY(TYPE, name, D) table.to_fp32[TYPE] = dequantize_row_##name##_cuda;
    QMRE_V2_CUDA_SHUFFLED_QUANT_TYPES(V2_CUDA_LEGACY_ENTRY)
#undef V2_CUDA_LEGACY_ENTRY
    table.to_fp32[GGML_V2_TYPE_F16] = convert_fp16_to_fp32_cuda;
    return table;
}

}  // namespace cuda
}  // namespace qmre_v2
