// A stand-in GPU for the offload tests of tensor library v2: device memory is host memory that the fake
// tracks and bounds-checks, streams are queues that run only when the host waits for the device, the
// kernels are the shared kernel bodies run on the processor, and the cuBLAS products are plain loops.
//
// Queued work runs lowest stream first, as far as each stream can go, so that work on a compute stream
// overtakes the upload stream it should wait for unless an event orders them: a missing wait shows as
// wrong results. Calls can be made to fail, to reach the error paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "cuda/device_api.h"

namespace fake_gpu {

enum class call {
    malloc,
    free,
    malloc_host,
    free_host,
    stream_create,
    event_create,
    event_record,
    stream_wait_event,
    memcpy_async,
    memcpy_2d_async,
    device_synchronize,
    blas_create,
    blas_set_tf32_math,
    blas_set_stream,
    blas_sgemm,
    blas_gemm_f16,
    to_fp32,
    mul_mat_vec,
    count_
};

// One host-to-device copy as the offload asked for it.
struct upload {
    bool two_d;
    size_t width;   // bytes per row (the whole size for a plain copy)
    size_t height;  // rows (1 for a plain copy)
    size_t spitch;  // source pitch (0 for a plain copy)
};

class device {
public:
    static device& get();

    const qmre_v2::cuda::device_api* api() const { return &api_; }

    // What the device answers when asked how many devices there are.
    int device_count = 1;
    int device_count_error = 0;

    // The call of this kind after `skip` further calls answers `code` (once).
    void fail(call c, int code, int skip = 0);
    void clear_failures();

    int calls(call c) const { return calls_[(int)c]; }
    void reset_calls();
    const std::vector<upload>& uploads() const { return uploads_; }

    // Checks that [ptr, ptr + bytes) lies in one live device allocation (a test failure otherwise).
    bool check(const void* ptr, size_t bytes) const;
    size_t live_allocations() const { return allocations_.size(); }

    // internal: the entry points behind the api table
    int enter(call c);
    struct stream;
    struct event {
        uint64_t recorded = 0;
        uint64_t done = 0;
    };
    void enqueue(void* stream, std::function<bool()> op);
    int synchronize();
    int malloc(void** ptr, size_t size, bool pinned);
    int free(void* ptr, bool pinned);
    void* new_stream();
    void* new_event();
    void log_upload(const upload& u) { uploads_.push_back(u); }

private:
    device();
    qmre_v2::cuda::device_api api_;
    int calls_[(int)call::count_] = {};
    struct failure {
        int skip;
        int code;
    };
    std::map<int, failure> failures_;
    std::map<uintptr_t, size_t> allocations_;
    std::map<uintptr_t, size_t> pinned_;
    std::vector<std::unique_ptr<stream>> streams_;
    std::vector<std::unique_ptr<event>> events_;
    std::vector<upload> uploads_;
};

}  // namespace fake_gpu
