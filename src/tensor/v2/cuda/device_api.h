// The seam between tensor library v2's GPU offload and the device: every CUDA runtime call, cuBLAS
// call and kernel launch of the offload goes through one table of plain function pointers. The CUDA
// build binds the table to the runtime and to the kernels of the two CUDA sources; the tests bind a
// device of their own; a build without CUDA binds nothing, and then every product stays on the CPU.
//
// Codes: 0 is success; any other value is the runtime's error code (or cuBLAS's status for the blas_*
// entries), printed as it is in the offload's messages.
#pragma once

#include <stddef.h>

#include "ggml_v2.h"

namespace qmre_v2 {
namespace cuda {

typedef void* stream_t;
typedef void* event_t;
typedef void* blas_t;

enum copy_kind {
    COPY_HOST_TO_DEVICE = 1,
    COPY_DEVICE_TO_HOST = 2,
};

enum blas_op {
    BLAS_OP_N = 0,
    BLAS_OP_T = 1,
};

// Kernel launchers: queued on the stream, errors read back with get_last_error.
typedef void (*to_fp32_launcher)(const void* vx, float* y, int k, stream_t stream);
typedef void (*mul_mat_vec_launcher)(const void* vx, const float* y, float* dst, int ncols, int nrows,
                                     stream_t stream);

// The device code of one layout family, by src0 type; an empty entry means the family cannot decode it.
struct kernel_table {
    to_fp32_launcher to_fp32[GGML_V2_TYPE_COUNT];
    mul_mat_vec_launcher mul_mat_vec[GGML_V2_TYPE_COUNT];  // matrix-vector products (unshuffled family only)
};

struct device_api {
    // runtime
    int (*get_device_count)(int* count);
    const char* (*get_error_string)(int error);
    int (*get_last_error)(void);
    int (*malloc)(void** ptr, size_t size);
    int (*free)(void* ptr);
    int (*malloc_host)(void** ptr, size_t size);
    int (*free_host)(void* ptr);
    int (*stream_create)(stream_t* stream);  // a non-blocking stream
    int (*event_create)(event_t* event);     // an event without timing
    int (*event_record)(event_t event, stream_t stream);
    int (*stream_wait_event)(stream_t stream, event_t event);
    int (*memcpy_async)(void* dst, const void* src, size_t size, copy_kind kind, stream_t stream);
    int (*memcpy_2d_async)(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                           copy_kind kind, stream_t stream);
    int (*device_synchronize)(void);

    // cuBLAS (column-major products C = alpha op(A) op(B) + beta C)
    int (*blas_create)(blas_t* handle);
    int (*blas_set_tf32_math)(blas_t handle);
    int (*blas_set_stream)(blas_t handle, stream_t stream);
    int (*blas_sgemm)(blas_t handle, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha,
                      const float* a, int lda, const float* b, int ldb, const float* beta, float* c, int ldc);
    // A and B half precision, C single precision, computed in single precision with fast half math
    int (*blas_gemm_f16)(blas_t handle, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha,
                         const void* a, int lda, const void* b, int ldb, const float* beta, float* c, int ldc);

    // device code of the unshuffled and the shuffled block layouts
    kernel_table unshuffled;
    kernel_table shuffled;
};

// The platform's device: the CUDA runtime in a CUDA build, none otherwise.
const device_api* platform_device_api();

// The device code of the CUDA build (ggml_v2_cuda.cu and ggml_v2_cuda_legacy.cu).
kernel_table unshuffled_kernels();
kernel_table shuffled_kernels();

// The device the offload uses: the bound one, else the platform's. NULL: there is none.
const device_api* device();

// Replaces the platform's device (a test's own); NULL goes back to the platform's. Call it before the
// first matrix product or tensor-library context of the process.
void bind_device_api(const device_api* api);

}  // namespace cuda
}  // namespace qmre_v2
