// GPU offload of tensor library v2's matrix products: the host side of the two CUDA files, one for the
// unshuffled and one for the shuffled block layouts. Each has its own streams, events, cuBLAS handle and
// device buffer pool, and reaches the device only through the seam of device_api.h.
#pragma once

#include <atomic>
#include <mutex>

#include "cuda/device_api.h"

namespace qmre_v2 {
namespace cuda {

constexpr int N_STREAMS = 8;
constexpr int N_EVENTS = 64;
constexpr int MAX_CUDA_BUFFERS = 256;

// Device buffers kept for reuse: first fit, under a spin flag that is held for the whole allocation.
class buffer_pool {
public:
    explicit buffer_pool(int n_slots);

    // A kept buffer of at least `size` bytes (the first that fits; *actual is its size), else a new one of
    // exactly `size` bytes. Returns the device's code (0: success).
    int malloc(const device_api& api, size_t size, void** ptr, size_t* actual);
    // Keeps the buffer in the first empty slot; with every slot taken it warns and frees the buffer, and
    // returns the code of that release.
    int free(const device_api& api, void* ptr, size_t size);

    int n_slots() const { return n_slots_; }
    int n_kept() const;

private:
    struct slot {
        void* ptr;
        size_t size;
    };
    void lock();
    void unlock() { lock_.clear(std::memory_order_release); }

    slot slots_[MAX_CUDA_BUFFERS];
    int n_slots_;
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

// Line values of each call site in the messages of one file.
struct call_lines {
    int pool_alloc, pool_free;
    int init_stream, init_memcpy_stream, init_event, init_handle, init_math;
    int host_free;
    int f32_src0, f32_src1, f32_stream, f32_product, f32_copy_back, f32_sync;
    int f16_src0, f16_src1, f16_stream, f16_product, f16_copy_back, f16_sync;
    int q_src0;
    int vec_event, vec_src1, vec_wait, vec_kernel;                  // one-column products
    int q_kernel, q_event, q_src1, q_wait, q_stream, q_product;      // several columns
    int q_copy_back, q_sync;
    int transform_upload, transform_sync;
    int assert_ncols, assert_to_fp32, assert_backend, assert_accepted, assert_type;
};

struct family_traits {
    const char* path;          // source path in the messages
    int pool_slots;
    bool matrix_vector;        // one-column products run the matrix-vector kernel
    kernel_table device_api::*kernels;
    call_lines lines;
};

class offload_file {
public:
    explicit offload_file(const family_traits& traits) : traits_(traits), pool_(traits.pool_slots) {}

    // Creates the streams, events and cuBLAS handle once. False when there is no usable device: the
    // products then stay on the CPU for the rest of the process (a device error here is reported and
    // leads there too).
    bool init();
    bool ready() {
        const int s = state_.load(std::memory_order_acquire);
        return s == READY || (s == UNTRIED && init());
    }

    // dst = src0 x src1 slice by slice on the GPU; returns when the device has finished. Device errors end
    // the process: the product has been handed over and the CPU will not compute it.
    void mul_mat(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst, void* wdata,
                 size_t wsize);

    // Moves a tensor's data into device memory for good (data then points there, backend 1). On a device
    // error the error is reported and the tensor stays in host memory; false then, and without a device.
    bool transform_tensor(ggml_v2_tensor* tensor);

    // Asynchronous upload of slice (i2, i3) of a host tensor into packed device memory.
    int h2d_tensor_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2, stream_t stream);

    const device_api* api() const { return api_; }
    const family_traits& traits() const { return traits_; }
    buffer_pool& pool() { return pool_; }

private:
    enum { UNTRIED = 0, READY = 1, FAILED = 2 };

    void mul_mat_f32(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst);
    void mul_mat_f16(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst, void* wdata);
    void mul_mat_q_f32(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst);

    // The device buffers of one product, back to the pool together once the device has finished.
    struct product_buffers {
        void* ptr[4];
        size_t size[4];
        int n = 0;
    };
    void* take(product_buffers& buffers, size_t size);  // a pool buffer for a product, or the end of the process
    void give(void* ptr, size_t size);
    void give_all(product_buffers& buffers);
    [[noreturn]] void fail_runtime(int line, int error) const;
    [[noreturn]] void fail_blas(int line, int status) const;
    [[noreturn]] void fail_assert(int line, const char* cond) const;
    void report_runtime(int line, int error) const;

    const family_traits traits_;
    buffer_pool pool_;
    std::atomic<int> state_{UNTRIED};
    std::mutex init_mutex_;
    const device_api* api_ = nullptr;
    blas_t handle_ = nullptr;
    stream_t streams_[N_STREAMS] = {};
    stream_t memcpy_streams_[N_STREAMS] = {};
    event_t events_[N_EVENTS] = {};
};

offload_file& unshuffled_file();
offload_file& shuffled_file();

// The file that computes products under the layout switch as it is now, when it has a device.
bool live_file_ready();

// Whether the device layer has a device; the first answer of "none" prints one message.
bool device_present(const device_api& api);

}  // namespace cuda
}  // namespace qmre_v2
