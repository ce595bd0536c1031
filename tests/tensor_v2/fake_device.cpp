/*
 * Implements the entry points of a device_api table on host memory, so that offload code runs
 * without a GPU. Apart from the device-count and error queries, a call passes first through
 * device::enter, which counts it and may answer an armed error. Device pointers are bounds-checked
 * at the time of the call, while copies, products, kernels and event operations are queued as
 * closures on a stream. The closures run when device::synchronize drains the queues, so the
 * buffers they name must stay alive until then. State lives in the one object behind device::get,
 * except the pending launch error and the BLAS handles.
 */
#include "fake_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "cuda/dequant_kernels.h"

namespace fake_gpu {

using namespace qmre_v2::cuda;

// Ops leave from the front. One that answers false stays there, blocks those behind it and is
// called again later, so it must change nothing until it can run.
struct device::stream {
    std::deque<std::function<bool()>> ops;  // an op answers false while it cannot run yet
};

namespace {

constexpr int FAKE_ERROR_NO_DRIVER = 35;

// Holds the stream that the next product is queued on. It starts null and enqueue refuses a null
// stream, so blas_set_stream has to come before a handle's first product.
struct blas_handle {
    void* stream = nullptr;
};

device& dev() { return device::get(); }

const char* error_string(int error) {
    switch (error) {
        case 0: return "no error";
        case 2: return "out of memory";
        case FAKE_ERROR_NO_DRIVER: return "CUDA driver version is insufficient for CUDA runtime version";
        default: return "fake device error";
    }
}

// The answer comes from two public fields rather than from enter, so this query is not counted and
// fail() does not affect it. An error forces the count to 0 whatever device_count holds.
int get_device_count(int* count) {
    *count = dev().device_count_error ? 0 : dev().device_count;
    return dev().device_count_error;
}

// Launches return void, so their error waits here for get_last_error, whose read resets it to 0. A
// second failed launch before that read overwrites the first.
int last_error = 0;
int get_last_error() {
    const int e = last_error;
    last_error = 0;
    return e;
}

// Both kinds of memory share one implementation, and the flag picks the table that records the
// block. Pinned blocks stay out of the table that check searches, so a pinned pointer passed as
// device memory is a test failure.
int device_malloc(void** ptr, size_t size) { return dev().malloc(ptr, size, false); }
int device_free(void* ptr) { return dev().free(ptr, false); }
int pinned_malloc(void** ptr, size_t size) { return dev().malloc(ptr, size, true); }
int pinned_free(void* ptr) { return dev().free(ptr, true); }

int stream_create(stream_t* s) {
    if (const int e = dev().enter(call::stream_create)) return e;
    *s = dev().new_stream();
    return 0;
}

int event_create(event_t* e) {
    if (const int r = dev().enter(call::event_create)) return r;
    *e = dev().new_event();
    return 0;
}

int event_record(event_t e, stream_t s) {
    if (const int r = dev().enter(call::event_record)) return r;
    device::event* ev = (device::event*)e;
    // The sequence number is taken at the call, but done follows when the queued op runs: after a
    // first record, recorded is 1 and done stays 0 until synchronize gets here.
    const uint64_t seq = ++ev->recorded;
    dev().enqueue(s, [ev, seq] {
        ev->done = seq;
        return true;
    });
    return 0;
}

int stream_wait_event(stream_t s, event_t e) {
    if (const int r = dev().enter(call::stream_wait_event)) return r;
    device::event* ev = (device::event*)e;
    const uint64_t target = ev->recorded;  // the record made last before this call
    // A wait with target 1 keeps it even if the event is recorded again as 2 before the queues
    // run. An event with no record yet gives target 0, which lets the stream pass at once.
    dev().enqueue(s, [ev, target] { return ev->done >= target; });
    return 0;
}

int memcpy_async(void* dst, const void* src, size_t size, copy_kind kind, stream_t s) {
    if (const int r = dev().enter(call::memcpy_async)) return r;
    if (kind == COPY_HOST_TO_DEVICE) {
        dev().check(dst, size);
        dev().log_upload(upload{false, size, 1, 0});
    } else {
        dev().check(src, size);
    }
    // The pointers are captured, not the bytes: a host buffer rewritten before synchronize
    // delivers its new contents.
    dev().enqueue(s, [=] {
        memcpy(dst, src, size);
        return true;
    });
    return 0;
}

int memcpy_2d_async(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                    copy_kind kind, stream_t s) {
    if (const int r = dev().enter(call::memcpy_2d_async)) return r;
    EXPECT_EQ(kind, COPY_HOST_TO_DEVICE);
    EXPECT_GE(dpitch, width);
    EXPECT_GE(spitch, width);
    // The last row needs its width, not a full pitch: width 20, height 3 and dpitch 32 reach 2 *
    // 32 + 20 = 84 bytes. Height 0 is skipped because the subtraction would wrap.
    if (height > 0) dev().check(dst, (height - 1) * dpitch + width);
    dev().log_upload(upload{true, width, height, spitch});
    dev().enqueue(s, [=] {
        for (size_t r = 0; r < height; r++) memcpy((char*)dst + r * dpitch, (const char*)src + r * spitch, width);
        return true;
    });
    return 0;
}

int device_synchronize() { return dev().synchronize(); }

int blas_create(blas_t* h) {
    if (const int r = dev().enter(call::blas_create)) return r;
    static blas_handle handles[4];
    static int n = 0;
    *h = &handles[n++ % 4];
    return 0;
}

int blas_set_tf32_math(blas_t) { return dev().enter(call::blas_set_tf32_math); }

int blas_set_stream(blas_t h, stream_t s) {
    if (const int r = dev().enter(call::blas_set_stream)) return r;
    ((blas_handle*)h)->stream = s;
    return 0;
}

// Column-major C = alpha op(A) op(B) + beta C, summed in double.
template <class T, class Load>
int gemm(call c, blas_t h, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha, const T* a, int lda,
         const T* b, int ldb, const float* beta, float* cm, int ldc, Load load) {
    if (const int r = dev().enter(c)) return r;
    // These are the stored shapes, before op is applied. A transposed A with m = 2 and k = 3 is
    // kept as 3 rows by 2 columns, so lda must be at least 3.
    const size_t a_cols = op_a == BLAS_OP_T ? (size_t)m : (size_t)k, a_rows = op_a == BLAS_OP_T ? (size_t)k : (size_t)m;
    const size_t b_cols = op_b == BLAS_OP_T ? (size_t)k : (size_t)n, b_rows = op_b == BLAS_OP_T ? (size_t)n : (size_t)k;
    EXPECT_GE((size_t)lda, a_rows);
    EXPECT_GE((size_t)ldb, b_rows);
    EXPECT_GE(ldc, m);
    // The last column ends after its rows: a_rows 3, a_cols 2 and lda 4 span (2 - 1) * 4 + 3 = 7
    // elements. The dimensions are expected to be at least 1.
    dev().check(a, sizeof(T) * ((a_cols - 1) * lda + a_rows));
    dev().check(b, sizeof(T) * ((b_cols - 1) * ldb + b_rows));
    dev().check(cm, sizeof(float) * ((size_t)(n - 1) * ldc + m));
    // Copied now, so the caller's alpha and beta need not outlive the call. The handle's stream is
    // also read now, and a later blas_set_stream leaves this product where it is.
    const float al = *alpha, be = *beta;
    dev().enqueue(((blas_handle*)h)->stream, [=] {
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                double s = 0;
                for (int l = 0; l < k; l++) {
                    // An element sits at row + column * leading dimension; a transpose swaps which
                    // loop index acts as the row.
                    const T av = op_a == BLAS_OP_T ? a[l + (size_t)i * lda] : a[i + (size_t)l * lda];
                    const T bv = op_b == BLAS_OP_T ? b[j + (size_t)l * ldb] : b[l + (size_t)j * ldb];
                    s += (double)load(av) * (double)load(bv);
                }
                float& out = cm[i + (size_t)j * ldc];
                // With beta 0 the old value is not read, so NaN or uninitialised memory in C
                // cannot reach the result.
                out = (float)(al * s + (be != 0.0f ? be * out : 0.0f));
            }
        return true;
    });
    return 0;
}

int blas_sgemm(blas_t h, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha, const float* a, int lda,
               const float* b, int ldb, const float* beta, float* c, int ldc) {
    return gemm(call::blas_sgemm, h, op_a, op_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc,
                [](float v) { return v; });
}

int blas_gemm_f16(blas_t h, blas_op op_a, blas_op op_b, int m, int n, int k, const float* alpha, const void* a, int lda,
                  const void* b, int ldb, const float* beta, float* c, int ldc) {
    return gemm(call::blas_gemm_f16, h, op_a, op_b, m, n, k, alpha, (const uint16_t*)a, lda, (const uint16_t*)b, ldb,
                beta, c, ldc, [](uint16_t v) { return half_to_float(v); });
}

// A launch that the test asked to fail leaves its error for get_last_error and runs nothing.
bool launch_fails(call c) {
    if (const int r = dev().enter(c)) {
        last_error = r;
        return true;
    }
    return false;
}

// Multiplies before dividing, since bytes per value is a fraction: with 20 bytes for 32 values, n
// = 64 gives 1280 / 32 = 40, whereas 20 / 32 would truncate to 0.
size_t bytes_of(ggml_v2_type type, int64_t n) { return ggml_v2_type_size(type) * (size_t)n / (size_t)ggml_v2_blck_size(type); }

// The unshuffled kernels on the processor: every (block, thread) of the launch grid.
template <ggml_v2_type TYPE, class D>
void unshuffled_to_fp32(const void* vx, float* y, int k, stream_t s) {
    if (launch_fails(call::to_fp32)) return;
    dev().check(vx, bytes_of(TYPE, k));
    dev().check(y, sizeof(float) * (size_t)k);
    dev().enqueue(s, [=] {
        for (int b = 0; b < unshuffled::dequantize_grid(k); b++)
            for (int t = 0; t < CUDA_DEQUANTIZE_BLOCK_SIZE; t++)
                unshuffled::dequantize_pair<D>(vx, y, k, unshuffled::dequantize_index(CUDA_DEQUANTIZE_BLOCK_SIZE, b, t));
        return true;
    });
}

template <ggml_v2_type TYPE, class D>
void unshuffled_mul_mat_vec(const void* vx, const float* y, float* dst, int ncols, int nrows, stream_t s) {
    if (launch_fails(call::mul_mat_vec)) return;
    // The count is widened before the multiplication, so a large matrix does not overflow int.
    dev().check(vx, bytes_of(TYPE, (int64_t)ncols * nrows));
    dev().check(y, sizeof(float) * (size_t)ncols);
    dev().check(dst, sizeof(float) * (size_t)nrows);
    dev().enqueue(s, [=] {
        // The threads of a row each leave a partial sum in tmp, and the fold needs the whole
        // array, so the inner loop has to finish before dst gets its one float.
        for (int row = 0; row < nrows; row++) {
            float tmp[CUDA_DMMV_BLOCK_SIZE];
            for (int t = 0; t < CUDA_DMMV_BLOCK_SIZE; t++)
                tmp[t] = unshuffled::mul_mat_vec_partial<D>(vx, y, ncols, row, t);
            dst[row] = unshuffled::fold_partials(tmp);
        }
        return true;
    });
}

template <ggml_v2_type TYPE, class D>
void shuffled_to_fp32(const void* vx, float* y, int k, stream_t s) {
    if (launch_fails(call::to_fp32)) return;
    dev().check(vx, bytes_of(TYPE, k));
    dev().check(y, sizeof(float) * (size_t)k);
    dev().enqueue(s, [=] {
        // The division drops a partial block: if D::n is 32, k = 70 runs b = 0 and 1, so k should
        // be a multiple of D::n.
        for (int b = 0; b < k / D::n; b++) D::block(vx, y, b);
        return true;
    });
}

device_api make_api() {
    // Zero-initialised, so an entry that is not assigned below stays null, including the kernel
    // slots of types that neither list names.
    device_api api = {};
    api.get_device_count = get_device_count;
    api.get_error_string = error_string;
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
// The list macro expands this once for each type it names. The type number is the array index, and
// TYPE and D must describe the same block format, since one sizes the bounds check and the other
// reads the data.
#define FAKE_UNSHUFFLED(TYPE, name, D)                                 \
    api.unshuffled.to_fp32[TYPE] = unshuffled_to_fp32<TYPE, D>;        \
    api.unshuffled.mul_mat_vec[TYPE] = unshuffled_mul_mat_vec<TYPE, D>;
    QMRE_V2_CUDA_UNSHUFFLED_TYPES(FAKE_UNSHUFFLED)
#undef FAKE_UNSHUFFLED
#define FAKE_SHUFFLED(TYPE, name, D) api.shuffled.to_fp32[TYPE] = shuffled_to_fp32<TYPE, D>;
    QMRE_V2_CUDA_SHUFFLED_TYPES(FAKE_SHUFFLED)
#undef FAKE_SHUFFLED
    return api;
}

}  // namespace

device::device() : api_(make_api()) {}

// One object serves the whole process, so counters, armed failures and allocations carry over from
// test to test until something clears them.
device& device::get() {
    static device d;
    return d;
}

// Holds one failure per kind of call; arming the same kind again replaces the earlier code and
// skip count.
void device::fail(call c, int code, int skip) { failures_[(int)c] = failure{skip, code}; }
void device::clear_failures() { failures_.clear(); }

// Armed failures, allocations and queued work are left as they are.
void device::reset_calls() {
    for (int& n : calls_) n = 0;
    uploads_.clear();
}

int device::enter(call c) {
    calls_[(int)c]++;
    auto it = failures_.find((int)c);
    if (it == failures_.end()) return 0;
    // With skip = 2, the first two calls take the counter to 1 and 0 and succeed; the third finds
    // 0, answers the code and disarms the entry. Failed calls are counted too.
    if (it->second.skip-- > 0) return 0;
    const int code = it->second.code;
    failures_.erase(it);
    return code;
}

bool device::check(const void* ptr, size_t bytes) const {
    const uintptr_t p = (uintptr_t)ptr;
    // upper_bound finds the first block starting after p, so the one before it is the only
    // candidate. For a block of 64 bytes at 1000, p = 1040 with 24 bytes ends at 1064 and passes;
    // 25 bytes fail.
    auto it = allocations_.upper_bound(p);
    if (it != allocations_.begin()) {
        --it;
        if (p >= it->first && p + bytes <= it->first + it->second) return true;
    }
    ADD_FAILURE() << "device access of " << bytes << " bytes at " << ptr << " outside any device allocation";
    return false;
}

void device::enqueue(void* s, std::function<bool()> op) {
    if (s == nullptr) {
        ADD_FAILURE() << "work queued on the default stream";
        return;
    }
    ((stream*)s)->ops.push_back(std::move(op));
}

int device::synchronize() {
    if (const int e = enter(call::device_synchronize)) return e;
    for (;;) {
        bool progress = false;
        for (auto& s : streams_) {
            // the lowest stream that can move runs as far as it can before any other gets a turn
            while (!s->ops.empty() && s->ops.front()()) {
                s->ops.pop_front();
                progress = true;
            }
            // The scan restarts at the first stream because a later one may have freed it. If
            // stream 0 waits for a record on stream 1, pass one runs stream 1 and pass two
            // finishes stream 0.
            if (progress) break;
        }
        if (progress) continue;
        bool pending = false;
        for (auto& s : streams_) pending = pending || !s->ops.empty();
        if (!pending) return 0;
        {
            ADD_FAILURE() << "streams wait on each other for ever";
            // Emptying the queues keeps stuck work out of the next synchronize; the failure is
            // already reported, so the call itself answers 0.
            for (auto& s : streams_) s->ops.clear();
            return 0;
        }
    }
}

int device::malloc(void** ptr, size_t size, bool pinned) {
    if (const int e = enter(pinned ? call::malloc_host : call::malloc)) return e;
    // A request for 0 bytes still asks for one, to get an address of its own, but is recorded as
    // size 0, so check rejects an access of even one byte.
    void* p = std::malloc(size ? size : 1);
    (pinned ? pinned_ : allocations_)[(uintptr_t)p] = size;
    *ptr = p;
    return 0;
}

int device::free(void* ptr, bool pinned) {
    if (const int e = enter(pinned ? call::free_host : call::free)) return e;
    auto& m = pinned ? pinned_ : allocations_;
    // The lookup needs the exact start address and the same kind of memory, so an interior
    // pointer, a second release or a pinned block passed to the device release ends in the failure
    // below.
    auto it = m.find((uintptr_t)ptr);
    if (it == m.end()) {
        ADD_FAILURE() << "release of " << ptr << ", which the device did not allocate";
        return 1;
    }
    m.erase(it);
    std::free(ptr);
    return 0;
}

void* device::new_stream() {
    // Creation order is the running order that synchronize follows. The handle points at the
    // stream itself, not into the vector, so it survives the vector's growth.
    streams_.emplace_back(new stream());
    return streams_.back().get();
}

void* device::new_event() {
    // Queued ops keep raw pointers to events, which stay valid because events are held until the
    // device itself goes.
    events_.emplace_back(new event());
    return events_.back().get();
}

}  // namespace fake_gpu
