// The CUDA build's device: the seam of device_api.h bound to the CUDA runtime, cuBLAS and the kernels
// of the two CUDA sources.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include "cuda/device_api.h"

namespace qmre_v2 {
namespace cuda {
namespace {

cudaMemcpyKind kind_of(copy_kind kind) {
    return kind == COPY_HOST_TO_DEVICE ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
}
cublasOperation_t op_of(blas_op op) { return op == BLAS_OP_T ? CUBLAS_OP_T : CUBLAS_OP_N; }

int get_device_count(int* count) { return (int)cudaGetDeviceCount(count); }
const char* get_error_string(int error) { return cudaGetErrorString((cudaError_t)error); }
int get_last_error() { return (int)cudaGetLastError(); }
int device_malloc(void** ptr, size_t size) { return (int)cudaMalloc(ptr, size); }
int device_free(void* ptr) { return (int)cudaFree(ptr); }
int pinned_malloc(void** ptr, size_t size) { return (int)cudaMallocHost(ptr, size); }
int pinned_free(void* ptr) { return (int)cudaFreeHost(ptr); }

int stream_create(stream_t* stream) {
    cudaStream_t s = nullptr;
    const cudaError_t error = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    *stream = s;
    return (int)error;
}

int event_create(event_t* event) {
    cudaEvent_t e = nullptr;
    const cudaError_t error = cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
    *event = e;
    return (int)error;
}

int event_record(event_t event, stream_t stream) { return (int)cudaEventRecord((cudaEvent_t)event, (cudaStream_t)stream); }
int stream_wait_event(stream_t stream, event_t event) {
    return (int)cudaStreamWaitEvent((cudaStream_t)stream, (cudaEvent_t)event, 0);
}

int memcpy_async(void* dst, const void* src, size_t size, copy_kind kind, stream_t stream) {
    return (int)cudaMemcpyAsync(dst, src, size, kind_of(kind), (cudaStream_t)stream);
}

int memcpy_2d_async(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                    copy_kind kind, stream_t stream) {
    return (int)cudaMemcpy2DAsync(dst, dpitch, src, spitch, width, height, kind_of(kind), (cudaStream_t)stream);
}

int device_synchronize() { return (int)cudaDeviceSynchronize(); }

int blas_create(blas_t* handle) {
    cublasHandle_t h = nullptr;
    const cublasStatus_t status = cublasCreate(&h);
    *handle = h;
    return (int)status;
}

int blas_set_tf32_math(blas_t handle) { return (int)cublasSetMathMode((cublasHandle_t)handle, CUBLAS_TF32_TENSOR_OP_MATH); }
int blas_set_stream(blas_t handle, stream_t stream) {
    return (int)cublasSetStream((cublasHandle_t)handle, (cudaStream_t)stream);
}

int blas_sgemm(blas_t handle, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha, const float* a,
               int lda, const float* b, int ldb, const float* beta, float* c, int ldc) {
    return (int)cublasSgemm((cublasHandle_t)handle, op_of(op_a), op_of(op_b), m, n, k, alpha, a, lda, b, ldb, beta, c,
                            ldc);
}

int blas_gemm_f16(blas_t handle, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha, const void* a,
                  int lda, const void* b, int ldb, const float* beta, float* c, int ldc) {
    return (int)cublasGemmEx((cublasHandle_t)handle, op_of(op_a), op_of(op_b), m, n, k, alpha, a, CUDA_R_16F, lda, b,
                             CUDA_R_16F, ldb, beta, c, CUDA_R_32F, ldc, CUBLAS_COMPUTE_32F_FAST_16F,
                             CUBLAS_GEMM_DEFAULT);
}

device_api make_runtime_api() {
    device_api api = {};
    api.get_device_count = get_device_count;
    api.get_error_string = get_error_string;
    api.get_last_error = get_last_error;
    api.malloc = device_malloc;
    api.free = device_free;
    api.malloc_host = pinned_malloc;
    api.free_host = pinned_free;
    api.stream_create = stream_create;
    api.event_create = event_create;
    api.event_record = event_record;
    api.stream_wait_event = stream_wait_event;
    api.memcpy_async = memcpy_async;
    api.memcpy_2d_async = memcpy_2d_async;
    api.device_synchronize = device_synchronize;
    api.blas_create = blas_create;
    api.blas_set_tf32_math = blas_set_tf32_math;
    api.blas_set_stream = blas_set_stream;
    api.blas_sgemm = blas_sgemm;
    api.blas_gemm_f16 = blas_gemm_f16;
    api.unshuffled = unshuffled_kernels();
    api.shuffled = shuffled_kernels();
    return api;
}

}  // namespace

const device_api* platform_device_api() {
    static const device_api api = make_runtime_api();
    return &api;
}

}  // namespace cuda
}  // namespace qmre_v2
