// Device code of the GPU matrix products for the unshuffled block layouts: the dequantising kernel and
// the matrix-vector kernel, one launcher of each per type. The host side is in offload.cpp.
#include <cuda_runtime.h>

#include "cuda/dequant_kernels.h"
#include "cuda/device_api.h"

namespace qmre_v2 {
namespace cuda {
namespace {

// Each thread decodes one pair of values; 256 threads per block.
template <class D>
__global__ void dequantize_block(const void* vx, float* y, const int k) {
    unshuffled::dequantize_pair<D>(vx, y, k, unshuffled::dequantize_index(blockDim.x, blockIdx.x, threadIdx.x));
}

// One block of 32 threads per output row, decoding the weights on the fly.
template <class D>
__global__ void dequantize_mul_mat_vec(const void* vx, const float* y, float* dst, const int ncols) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;
    __shared__ float tmp[CUDA_DMMV_BLOCK_SIZE];
    tmp[tid] = unshuffled::mul_mat_vec_partial<D>(vx, y, ncols, row, tid);
    __syncthreads();
    for (int s = CUDA_DMMV_BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) tmp[tid] += tmp[tid + s];
        __syncthreads();
    }
    if (tid == 0) dst[row] = tmp[0];
}

#define V2_CUDA_LAUNCHERS(TYPE, name, D)                                                                        \
    void ggml_v2_cuda_dequantize_row_##name(const void* vx, float* y, int k, stream_t stream) {                  \
        dequantize_block<D><<<unshuffled::dequantize_grid(k), CUDA_DEQUANTIZE_BLOCK_SIZE, 0, (cudaStream_t)stream>>>( \
            vx, y, k);                                                                                           \
    }                                                                                                            \
    void ggml_v2_cuda_dequantize_mul_mat_vec_##name(const void* vx, const float* y, float* dst, int ncols,       \
                                                    int nrows, stream_t stream) {                                \
        dequantize_mul_mat_vec<D><<<nrows, CUDA_DMMV_BLOCK_SIZE, 0, (cudaStream_t)stream>>>(vx, y, dst, ncols);  \
    }
QMRE_V2_CUDA_UNSHUFFLED_TYPES(V2_CUDA_LAUNCHERS)
#undef V2_CUDA_LAUNCHERS

}  // namespace

kernel_table unshuffled_kernels() {
    kernel_table table = {};
#define V2_CUDA_ENTRY(TYPE, name, D)                                 \
    table.to_fp32[TYPE] = ggml_v2_cuda_dequantize_row_##name;        \
    table.mul_mat_vec[TYPE] = ggml_v2_cuda_dequantize_mul_mat_vec_##name;
    QMRE_V2_CUDA_UNSHUFFLED_TYPES(V2_CUDA_ENTRY)
#undef V2_CUDA_ENTRY
    return table;
}

}  // namespace cuda
}  // namespace qmre_v2
