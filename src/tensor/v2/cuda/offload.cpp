// Host side of the GPU matrix products of tensor library v2: device set-up, the buffer pool, slice
// uploads, the single-precision, half-precision and dequantising product routes, weight transfer and
// pinned host memory. Every device call goes through the seam of device_api.h.
#include "cuda/offload.h"

#include <stdio.h>
#include <stdlib.h>

#include "cuda/dequant_kernels.h"
#include "ggml_v2_internal.h"

namespace qmre_v2 {
namespace cuda {

// ---------------- the device layer ----------------

namespace {
// Null means that nothing is bound, in which case device() falls back to the platform's table.
std::atomic<const device_api*> bound_api{nullptr};
}  // namespace

const device_api* device() {
    // The acquire load pairs with the release store in bind_device_api, so a thread that sees the
    // new pointer also sees the table entries written before it was bound.
    const device_api* api = bound_api.load(std::memory_order_acquire);
    return api ? api : platform_device_api();
}

// Only the pointer is stored, so the table must outlive its use. A file that has already run init
// keeps the address in its own api_, and binding another table later does not change it.
void bind_device_api(const device_api* api) { bound_api.store(api, std::memory_order_release); }

// Asks a device table once whether it has a device and remembers the answer, so both files can
// call this during set-up and the message about computing on the CPU is not printed twice for the
// same table.
bool device_present(const device_api& api) {
    static std::mutex probe_mutex;
    static const device_api* probed = nullptr;
    static bool present = false;
    std::lock_guard<std::mutex> lock(probe_mutex);
    // The answer is kept for the last table probed, by address. Another table is probed afresh,
    // but changing the entries of the same table after the first call has no effect here.
    if (probed == &api) return present;
    int count = 0;
    const int error = api.get_device_count(&count);
    // A failed call and a successful call that counts zero devices both mean absent. The message
    // tells them apart by printing the runtime's text or "no device".
    present = error == 0 && count > 0;
    probed = &api;
    if (!present) {
        fprintf(stderr, "%s: no CUDA device found (%s); tensor library v2 computes on the CPU\n", "ggml_v2_init_cublas",
                error ? api.get_error_string(error) : "no device");
        fflush(stderr);
    }
    return present;
}

// ---------------- buffer pool ----------------

buffer_pool::buffer_pool(int n_slots) : n_slots_(n_slots < MAX_CUDA_BUFFERS ? n_slots : MAX_CUDA_BUFFERS) {
    // A null ptr marks an empty slot, and this is the state that both malloc and free test for.
    // All slots are cleared, even those beyond n_slots_ that the loops below do not visit.
    for (slot& s : slots_) s = slot{nullptr, 0};
}

// Spins until the flag was clear. The acquire order makes slot changes by the previous holder
// visible. malloc and free keep the lock across their device call, and it is not recursive, so
// neither may be called while it is held.
void buffer_pool::lock() {
    while (lock_.test_and_set(std::memory_order_acquire)) {
    }
}

// Counts buffers waiting for reuse. One that has been handed out is not counted, since malloc
// empties its slot.
int buffer_pool::n_kept() const {
    int n = 0;
    for (int i = 0; i < n_slots_; i++) n += slots_[i].ptr != nullptr;
    return n;
}

// Takes the first kept buffer that is large enough, not the closest fit, and asks the device only
// when none fits. With kept sizes 400 and 100, a request for 80 gets the 400-byte buffer and
// *actual = 400. The caller must hand that figure back to free, or the slot would record the wrong
// capacity. On a device error *ptr is null and *actual is 0.
int buffer_pool::malloc(const device_api& api, size_t size, void** ptr, size_t* actual) {
    lock();
    for (int i = 0; i < n_slots_; i++) {
        slot& s = slots_[i];
        if (s.ptr != nullptr && s.size >= size) {
            *ptr = s.ptr;
            *actual = s.size;
            // Emptying the slot passes ownership to the caller, so no other product can be given
            // the same buffer until it comes back through free.
            s.ptr = nullptr;
            s.size = 0;
            unlock();
            return 0;
        }
    }
    void* p = nullptr;
    const int error = api.malloc(&p, size);
    *ptr = error ? nullptr : p;
    *actual = error ? 0 : size;
    unlock();
    return error;
}

// Keeps the buffer in the first empty slot instead of releasing it, so size must be its real
// capacity, as reported by malloc. Device work that uses the buffer must have finished, because
// the next malloc may hand it out at once.
int buffer_pool::free(const device_api& api, void* ptr, size_t size) {
    lock();
    for (int i = 0; i < n_slots_; i++) {
        slot& s = slots_[i];
        if (s.ptr == nullptr) {
            s.ptr = ptr;
            s.size = size;
            unlock();
            return 0;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    // With every slot taken the buffer goes back to the device, and this is the only path on which
    // free can return an error.
    const int error = api.free(ptr);
    unlock();
    return error;
}

// ---------------- messages ----------------

void offload_file::report_runtime(int line, int error) const {
    fprintf(stderr, "\nCUDA error %d at %s:%d: %s\n", error, traits_.path, line, api_->get_error_string(error));
    fflush(stderr);
}

// For failures in the middle of a product, where the result cannot be completed: the process ends
// with status 1 and the caller never gets control back.
void offload_file::fail_runtime(int line, int error) const {
    report_runtime(line, error);
    exit(1);
}

// The status is printed as a bare number, because get_error_string is for the runtime's codes and
// cuBLAS has its own.
void offload_file::fail_blas(int line, int status) const {
    fprintf(stderr, "\ncuBLAS error %d at %s:%d\n", status, traits_.path, line);
    fflush(stderr);
    exit(1);
}

// Does not return, so code after a failed check may rely on the condition. It aborts where the
// device errors exit.
void offload_file::fail_assert(int line, const char* cond) const {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", traits_.path, line, cond);
    fflush(stderr);
    abort();
}

// site is the name of a field in traits_.lines, which gives each call its own number in the
// message. The call is evaluated once, and the do-while makes the macro a single statement, so it
// can follow an if without braces.
#define RUNTIME_CHECK(site, call)                                        \
    do {                                                                 \
        const int error_ = (call);                                       \
        if (error_ != 0) fail_runtime(traits_.lines.site, error_);       \
    } while (0)

#define BLAS_CHECK(site, call)                                           \
    do {                                                                 \
        const int status_ = (call);                                      \
        if (status_ != 0) fail_blas(traits_.lines.site, status_);        \
    } while (0)

// ---------------- set-up ----------------

bool offload_file::init() {
    // Held for the whole set-up, so that of two threads calling init together, one does the work
    // and the other waits and then reads its result.
    std::lock_guard<std::mutex> lock(init_mutex_);
    const int s = state_.load(std::memory_order_acquire);
    // The first attempt is final: after a failure later calls return false without trying again,
    // and after a success they create nothing new.
    if (s != UNTRIED) return s == READY;
    const device_api* api = device();
    if (api == nullptr || !device_present(*api)) {  // no device layer (a build without CUDA), or no device
        state_.store(FAILED, std::memory_order_release);
        return false;
    }
    // Set before anything can fail, because report_runtime reads the error text through api_.
    api_ = api;

    // A device that cannot be set up leaves this file on the CPU; the process goes on.
    int line = 0, error = 0;
    // The loops stop at the first error, and line then holds the site that failed. Each later step
    // runs only while error is still 0, so the first failure is the one reported.
    for (int i = 0; i < N_STREAMS && error == 0; i++) {
        if ((error = api->stream_create(&streams_[i])) != 0) line = traits_.lines.init_stream;
        else if ((error = api->stream_create(&memcpy_streams_[i])) != 0) line = traits_.lines.init_memcpy_stream;
    }
    for (int i = 0; i < N_EVENTS && error == 0; i++)
        if ((error = api->event_create(&events_[i])) != 0) line = traits_.lines.init_event;
    if (error != 0) {
        report_runtime(line, error);
    } else {
        // Here error holds a cuBLAS status, not a runtime code, which is why this branch prints
        // its own message instead of calling report_runtime.
        if ((error = api->blas_create(&handle_)) != 0) line = traits_.lines.init_handle;
        else if ((error = api->blas_set_tf32_math(handle_)) != 0) line = traits_.lines.init_math;
        if (error != 0) fprintf(stderr, "\ncuBLAS error %d at %s:%d\n", error, traits_.path, line);
    }
    if (error != 0) {
        fprintf(stderr, "%s: the GPU could not be set up; tensor library v2 computes on the CPU\n", traits_.path);
        fflush(stderr);
        handle_ = nullptr;
        state_.store(FAILED, std::memory_order_release);
        return false;
    }
    // Stored last and with release order: a thread that reads READY with acquire order also sees
    // api_, the streams, the events and the handle.
    state_.store(READY, std::memory_order_release);
    return true;
}

// ---------------- slices ----------------

int offload_file::h2d_tensor_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2, stream_t stream) {
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1];
    const size_t nb0 = src->nb[0], nb1 = src->nb[1], nb2 = src->nb[2], nb3 = src->nb[3];
    const size_t ts = GGML_V2_TYPE_SIZE[src->type];
    const size_t bs = (size_t)GGML_V2_BLCK_SIZE[src->type];
    const char* x = (const char*)src->data + (size_t)i2 * nb2 + (size_t)i3 * nb3;
    // Bytes of one row without padding. The product is taken before the division so that block
    // types come out whole: 64 values of a type with 20-byte blocks of 32 give 64 * 20 / 32 = 40
    // bytes.
    const size_t row = (size_t)ne0 * ts / bs;
    // No gaps between elements or rows, so the slice goes up as one copy.
    if (nb0 == ts && nb1 == row) return api_->memcpy_async(dst, x, (size_t)ne1 * nb1, COPY_HOST_TO_DEVICE, stream);
    // Elements are adjacent but rows are padded or spaced out. A pitched copy reads every nb1
    // bytes and writes every row bytes, so the slice arrives packed, as the kernels and products
    // expect.
    if (nb0 == ts) return api_->memcpy_2d_async(dst, row, x, nb1, row, (size_t)ne1, COPY_HOST_TO_DEVICE, stream);
    // Elements themselves are spread out, so each row becomes a pitched copy whose lines are
    // single elements. For floats with nb0 = 16 and ne0 = 3, the 4 bytes at offsets 0, 16 and 32
    // land at 0, 4 and 8.
    for (int64_t i1 = 0; i1 < ne1; i1++) {
        const char* rx = x + (size_t)i1 * nb1;
        char* rd = (char*)dst + (size_t)i1 * row;
        const int error = api_->memcpy_2d_async(rd, ts / bs, rx, nb0, ts / bs, (size_t)ne0, COPY_HOST_TO_DEVICE, stream);
        if (error != 0) return error;
    }
    // Success means the copies are queued, not finished: src's data must stay in place until the
    // stream has been synchronised.
    return 0;
}

namespace {

// Extents of a product and of its slices.
struct product_shape {
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    size_t nb2, nb3;  // dst
    int64_t n_mat;
    int64_t x_ne, y_ne, d_ne;  // values per slice of src0, src1 and dst

    // The number of slices comes from src0 alone, so src1 and dst must have the same third and
    // fourth extents. The result of one slice is ne01 by ne11 values.
    product_shape(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, const ggml_v2_tensor* dst)
        : ne00(src0->ne[0]), ne01(src0->ne[1]), ne02(src0->ne[2]), ne03(src0->ne[3]), ne10(src1->ne[0]),
          ne11(src1->ne[1]), nb2(dst->nb[2]), nb3(dst->nb[3]), n_mat(ne02 * ne03), x_ne(ne00 * ne01),
          y_ne(ne10 * ne11), d_ne(ne01 * ne11) {}

    // Bytes of one packed slice of src0.
    size_t src0_slice_bytes(ggml_v2_type type) const {
        return (size_t)x_ne * GGML_V2_TYPE_SIZE[type] / (size_t)GGML_V2_BLCK_SIZE[type];
    }
    // Slice i of weights already in device memory, packed slice after slice.
    const void* src0_slice(const ggml_v2_tensor* src0, int64_t i) const {
        // Uses packed sizes and ignores src0's own strides, which matches the layout that
        // transform_tensor writes: slice i3 * ne02 + i2, with no gaps.
        return (const char*)src0->data + (size_t)i * src0_slice_bytes(src0->type);
    }
    // Follows dst's strides between slices. Within a slice the copy back is one run of
    // dst_slice_bytes, so the rows of dst must be packed.
    void* dst_slice(ggml_v2_tensor* dst, int64_t i02, int64_t i03) const {
        return (char*)dst->data + (size_t)i02 * nb2 + (size_t)i03 * nb3;
    }
    size_t dst_slice_bytes() const { return sizeof(float) * (size_t)d_ne; }
};

// Named constants because the product entries take alpha and beta by address. With beta zero the
// old contents of a reused result buffer do not enter the product.
const float ONE = 1.0f;
const float ZERO = 0.0f;

}  // namespace

// Gets a device buffer from the pool and notes it in buffers with its real capacity, which
// give_all later returns. Failure ends the process, so the routes do not check for null.
void* offload_file::take(product_buffers& buffers, size_t size) {
    void* ptr = nullptr;
    size_t actual = 0;
    const int error = pool_.malloc(*api_, size, &ptr, &actual);
    if (error != 0) fail_runtime(traits_.lines.pool_alloc, error);
    buffers.ptr[buffers.n] = ptr;
    buffers.size[buffers.n++] = actual;
    return ptr;
}

void offload_file::give(void* ptr, size_t size) {
    // a failed release loses the buffer, nothing else: reported, not fatal
    const int error = pool_.free(*api_, ptr, size);
    if (error != 0) report_runtime(traits_.lines.pool_free, error);
}

void offload_file::give_all(product_buffers& buffers) {
    for (int i = 0; i < buffers.n; i++) give(buffers.ptr[i], buffers.size[i]);
    // Resetting the count makes a second call harmless: no buffer can enter the pool twice.
    buffers.n = 0;
}

namespace {

// Slice by slice, slice i = i03 ne02 + i02.
template <class F>
void each_slice(const product_shape& p, F body) {
    // Slices are numbered without gaps, so i also serves as the offset into the packed device
    // buffers. With ne02 = 3, the slice i03 = 1, i02 = 2 is number 5.
    for (int64_t i03 = 0; i03 < p.ne03; i03++)
        for (int64_t i02 = 0; i02 < p.ne02; i02++) body(i02, i03, i03 * p.ne02 + i02);
}

}  // namespace

// ---------------- product routes ----------------

void offload_file::mul_mat(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst, void* wdata,
                           size_t wsize) {
    // The caller must have settled beforehand that the product is accepted and that set-up
    // succeeded. There is no way back to the CPU from here, so a wrong call aborts.
    if (!(cuda_product_accepted(src0, src1, dst) && ready()))
        fail_assert(traits_.lines.assert_accepted, "ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
    if (src0->backend != GGML_V2_BACKEND_CPU && src0->backend != GGML_V2_BACKEND_CUDA)
        fail_assert(traits_.lines.assert_backend, "false");

    const ggml_v2_type type = src0->type;
    // the half-precision route converts src1 into the host work buffer; without room for it the F16
    // weights take the dequantising route, which needs none
    const bool room_for_halves = wdata != nullptr && wsize >= sizeof(uint16_t) * (size_t)ggml_v2_nelements(src1);
    if (type == GGML_V2_TYPE_F32) {
        // Weights that are already single precision need no decoding and go straight to the
        // product.
        mul_mat_f32(src0, src1, dst);
    } else if (type == GGML_V2_TYPE_F16 && ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst) && room_for_halves) {
        mul_mat_f16(src0, src1, dst, wdata);
    } else if (type == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(type)) {
        mul_mat_q_f32(src0, src1, dst);
    } else {
        fail_assert(traits_.lines.assert_type, "false");
    }
}

void offload_file::mul_mat_f32(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    const device_api& api = *api_;
    const product_shape p(src0, src1, dst);
    // True for weights that transform_tensor has moved. They are read where they lie, with no
    // buffer and no upload.
    const bool in_place = src0->backend == GGML_V2_BACKEND_CUDA;

    product_buffers buffers;
    float* d_X = in_place ? nullptr : (float*)take(buffers, sizeof(float) * (size_t)(p.x_ne * p.n_mat));
    float* d_Y = (float*)take(buffers, sizeof(float) * (size_t)(p.y_ne * p.n_mat));
    float* d_D = (float*)take(buffers, sizeof(float) * (size_t)(p.d_ne * p.n_mat));

    each_slice(p, [&](int64_t i02, int64_t i03, int64_t i) {
        // Slices are spread over the streams in turn and may overlap in time, which is why each
        // has its own part of every buffer. Within a slice all steps share one stream and so run
        // in order.
        stream_t stream = streams_[i % N_STREAMS];
        const float* X = in_place ? (const float*)p.src0_slice(src0, i) : d_X + i * p.x_ne;
        float* Y = d_Y + i * p.y_ne;
        float* D = d_D + i * p.d_ne;
        if (!in_place) RUNTIME_CHECK(f32_src0, h2d_tensor_2d(d_X + i * p.x_ne, src0, i03, i02, stream));
        RUNTIME_CHECK(f32_src1, h2d_tensor_2d(Y, src1, i03, i02, stream));
        // The handle is shared by all slices, and a product is queued on the stream last set, so
        // it must be set again before each product.
        BLAS_CHECK(f32_stream, api.blas_set_stream(handle_, stream));
        // cuBLAS is column-major, so a row of ne00 values in src0 is a column to it. Transposing
        // gives (ne01 x ne00) times (ne10 x ne11), hence ne00 must equal ne10, and D has ne01
        // values per column, which is dst's row layout.
        BLAS_CHECK(f32_product, api.blas_sgemm(handle_, BLAS_OP_T, BLAS_OP_N, (int)p.ne01, (int)p.ne11, (int)p.ne10, &ONE,
                                               X, (int)p.ne00, Y, (int)p.ne10, &ZERO, D, (int)p.ne01));
        RUNTIME_CHECK(f32_copy_back, api.memcpy_async(p.dst_slice(dst, i02, i03), D, p.dst_slice_bytes(),
                                                      COPY_DEVICE_TO_HOST, stream));
    });
    // Everything above was only queued. Without this wait dst could be incomplete on return, and
    // the buffers could be given to another product while still in use.
    RUNTIME_CHECK(f32_sync, api.device_synchronize());
    give_all(buffers);
}

void offload_file::mul_mat_f16(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst,
                               void* wdata) {
    const device_api& api = *api_;
    const product_shape p(src0, src1, dst);
    const bool in_place = src0->backend == GGML_V2_BACKEND_CUDA;
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    product_buffers buffers;
    uint16_t* d_X = in_place ? nullptr : (uint16_t*)take(buffers, sizeof(uint16_t) * (size_t)(p.x_ne * p.n_mat));
    uint16_t* d_Y = (uint16_t*)take(buffers, sizeof(uint16_t) * (size_t)(p.y_ne * p.n_mat));
    float* d_D = (float*)take(buffers, sizeof(float) * (size_t)(p.d_ne * p.n_mat));

    each_slice(p, [&](int64_t i02, int64_t i03, int64_t i) {
        stream_t stream = streams_[i % N_STREAMS];
        const uint16_t* X = in_place ? (const uint16_t*)p.src0_slice(src0, i) : d_X + i * p.x_ne;
        uint16_t* Y = d_Y + i * p.y_ne;
        float* D = d_D + i * p.d_ne;
        if (!in_place) RUNTIME_CHECK(f16_src0, h2d_tensor_2d(d_X + i * p.x_ne, src0, i03, i02, stream));

        // src1's slice converted to halves on this thread, in the slice's own part of the work buffer
        ggml_v2_fp16_t* tmp = (ggml_v2_fp16_t*)wdata + i * p.y_ne;
        const char* x = (const char*)src1->data + (size_t)i02 * nb12 + (size_t)i03 * nb13;
        // Three cases by src1's strides: the whole slice in one run, packed rows with gaps between
        // them, or scattered single values. All leave tmp packed, with row i11 starting at i11 *
        // ne10, as the product's leading dimension requires.
        if (nb10 == sizeof(float) && nb11 == sizeof(float) * (size_t)p.ne10) {
            ggml_v2_fp32_to_fp16_row((const float*)x, tmp, (size_t)p.y_ne);
        } else if (nb10 == sizeof(float)) {
            for (int64_t i11 = 0; i11 < p.ne11; i11++)
                ggml_v2_fp32_to_fp16_row((const float*)(x + (size_t)i11 * nb11), tmp + i11 * p.ne10, (size_t)p.ne10);
        } else {
            for (int64_t i11 = 0; i11 < p.ne11; i11++)
                for (int64_t i10 = 0; i10 < p.ne10; i10++)
                    tmp[i11 * p.ne10 + i10] =
                        ggml_v2_fp32_to_fp16(*(const float*)(x + (size_t)i11 * nb11 + (size_t)i10 * nb10));
        }
        // The copy may still be reading tmp when the next slice is converted, so that part of
        // wdata must not be touched again before the synchronise at the end.
        RUNTIME_CHECK(f16_src1,
                      api.memcpy_async(Y, tmp, sizeof(uint16_t) * (size_t)p.y_ne, COPY_HOST_TO_DEVICE, stream));
        BLAS_CHECK(f16_stream, api.blas_set_stream(handle_, stream));
        // The operands are halves but D is single precision, so the result is copied back without
        // conversion.
        BLAS_CHECK(f16_product, api.blas_gemm_f16(handle_, BLAS_OP_T, BLAS_OP_N, (int)p.ne01, (int)p.ne11, (int)p.ne10,
                                                  &ONE, X, (int)p.ne00, Y, (int)p.ne10, &ZERO, D, (int)p.ne01));
        RUNTIME_CHECK(f16_copy_back, api.memcpy_async(p.dst_slice(dst, i02, i03), D, p.dst_slice_bytes(),
                                                      COPY_DEVICE_TO_HOST, stream));
    });
    RUNTIME_CHECK(f16_sync, api.device_synchronize());
    give_all(buffers);
}

void offload_file::mul_mat_q_f32(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    const device_api& api = *api_;
    // traits_.kernels is a pointer to a member of device_api, so the same route picks the table of
    // its own block layout.
    const kernel_table& kernels = api.*(traits_.kernels);
    const product_shape p(src0, src1, dst);
    const ggml_v2_type type = src0->type;
    const bool in_place = src0->backend == GGML_V2_BACKEND_CUDA;
    // A src1 with a single column can use the kernel that multiplies while decoding, if the family
    // has one. Otherwise the weights are decoded to floats and cuBLAS multiplies.
    const bool one_column = traits_.matrix_vector && p.ne11 == 1;

    const to_fp32_launcher to_fp32_cuda = kernels.to_fp32[type];
    const mul_mat_vec_launcher mul_mat_vec_cuda = kernels.mul_mat_vec[type];
    if (to_fp32_cuda == nullptr || (one_column && mul_mat_vec_cuda == nullptr))
        fail_assert(traits_.lines.assert_to_fp32, "to_fp32_cuda != nullptr");
    // mul_mat_vec_partial takes the block from row * ncols + col but the place inside it from col
    // alone, which agree only if each row starts a new block. With ncols = 48, row 1 would begin
    // at value 48, in block 1 at place 16, yet be read from place 0.
    if (one_column && p.ne00 % CUDA_DMMV_BLOCK_SIZE != 0)
        fail_assert(traits_.lines.assert_ncols, "ncols % CUDA_DMMV_BLOCK_SIZE == 0");

    const size_t q_sz = p.src0_slice_bytes(type);
    product_buffers buffers;
    // The matrix-vector kernel reads the encoded weights directly, so no space for decoded floats
    // is taken.
    float* d_X = one_column ? nullptr : (float*)take(buffers, sizeof(float) * (size_t)(p.x_ne * p.n_mat));
    float* d_Y = (float*)take(buffers, sizeof(float) * (size_t)(p.y_ne * p.n_mat));
    float* d_D = (float*)take(buffers, sizeof(float) * (size_t)(p.d_ne * p.n_mat));
    char* d_Q = in_place ? nullptr : (char*)take(buffers, q_sz * (size_t)p.n_mat);

    each_slice(p, [&](int64_t i02, int64_t i03, int64_t i) {
        stream_t stream = streams_[i % N_STREAMS];
        stream_t stream2 = memcpy_streams_[i % N_STREAMS];
        event_t event = events_[i % N_EVENTS];
        float* Y = d_Y + i * p.y_ne;
        float* D = d_D + i * p.d_ne;
        const char* Q = in_place ? (const char*)p.src0_slice(src0, i) : d_Q + (size_t)i * q_sz;

        // the weights go up and are decoded on the upload stream; the product waits for that
        if (!in_place) RUNTIME_CHECK(q_src0, h2d_tensor_2d(d_Q + (size_t)i * q_sz, src0, i03, i02, stream2));
        if (one_column) {
            // Recorded after the upload on stream2, so the event marks the arrival of the weights.
            // Meanwhile src1 can go up on the other stream.
            RUNTIME_CHECK(vec_event, api.event_record(event, stream2));
            RUNTIME_CHECK(vec_src1, h2d_tensor_2d(Y, src1, i03, i02, stream));
            // Holds back only what is queued on stream after this point. The wait refers to the
            // event's latest record, so reusing the event for a later slice does not disturb it.
            RUNTIME_CHECK(vec_wait, api.stream_wait_event(stream, event));
            mul_mat_vec_cuda(Q, Y, D, (int)p.ne00, (int)p.ne01, stream);
            // Launchers return nothing, so a failed launch shows up only here. The check must
            // follow directly, before another call can be taken for the cause.
            RUNTIME_CHECK(vec_kernel, api.get_last_error());
        } else {
            float* X = d_X + i * p.x_ne;
            to_fp32_cuda(Q, X, (int)p.x_ne, stream2);
            RUNTIME_CHECK(q_kernel, api.get_last_error());
            // Must come after the decoding kernel is queued: recorded earlier, it would let the
            // product read X before all of it is written.
            RUNTIME_CHECK(q_event, api.event_record(event, stream2));
            RUNTIME_CHECK(q_src1, h2d_tensor_2d(Y, src1, i03, i02, stream));
            RUNTIME_CHECK(q_wait, api.stream_wait_event(stream, event));
            BLAS_CHECK(q_stream, api.blas_set_stream(handle_, stream));
            BLAS_CHECK(q_product, api.blas_sgemm(handle_, BLAS_OP_T, BLAS_OP_N, (int)p.ne01, (int)p.ne11, (int)p.ne10,
                                                 &ONE, X, (int)p.ne00, Y, (int)p.ne10, &ZERO, D, (int)p.ne01));
        }
        // Queued on the product's stream, so it runs after the product has filled D.
        RUNTIME_CHECK(q_copy_back, api.memcpy_async(p.dst_slice(dst, i02, i03), D, p.dst_slice_bytes(),
                                                    COPY_DEVICE_TO_HOST, stream));
    });
    RUNTIME_CHECK(q_sync, api.device_synchronize());
    give_all(buffers);
}

#undef RUNTIME_CHECK
#undef BLAS_CHECK

// ---------------- weights ----------------

bool offload_file::transform_tensor(ggml_v2_tensor* tensor) {
    if (!ready()) return false;
    const device_api& api = *api_;
    // Only the src0 figures are used. Passing the tensor three times is just a way to get its
    // slice size and count.
    const product_shape p(tensor, tensor, tensor);
    const size_t slice = p.src0_slice_bytes(tensor->type);
    const size_t size = slice * (size_t)p.n_mat;

    void* buffer = nullptr;
    size_t actual = 0;
    // Unlike take, a failed allocation is not fatal here: the tensor keeps its host data and its
    // backend, and the caller gets false.
    int error = pool_.malloc(api, size, &buffer, &actual);
    if (error != 0) {
        report_runtime(traits_.lines.pool_alloc, error);
        return false;
    }
    // every slice, so that tensors of three and four dimensions arrive whole
    for (int64_t i3 = 0; i3 < p.ne03 && error == 0; i3++)
        for (int64_t i2 = 0; i2 < p.ne02 && error == 0; i2++)
            error = h2d_tensor_2d((char*)buffer + (size_t)(i3 * p.ne02 + i2) * slice, tensor, i3, i2, memcpy_streams_[0]);
    const int line = error ? traits_.lines.transform_upload : traits_.lines.transform_sync;
    // Runs even when an upload failed, since earlier copies may still be writing to the buffer,
    // which must be idle before it returns to the pool. The first error is the one reported.
    const int sync_error = api.device_synchronize();
    if (error == 0) error = sync_error;
    if (error != 0) {
        report_runtime(line, error);
        give(buffer, actual);
        return false;
    }
    // Changed only once all data has arrived. The backend value makes later products read the
    // weights in place. The pool no longer tracks this buffer, and the former host pointer is not
    // freed here.
    tensor->data = buffer;
    tensor->backend = GGML_V2_BACKEND_CUDA;
    return true;
}

// ---------------- the two files ----------------

namespace {

family_traits unshuffled_traits() {
    // Starts from zero, so any line number not set below reads as 0. The numbers are printed
    // beside path in the messages, and no product step depends on them.
    family_traits t = {};
    t.path = "otherarch/ggml_v2-cuda";
    t.pool_slots = MAX_CUDA_BUFFERS;
    t.matrix_vector = true;
    t.kernels = &device_api::unshuffled;
    call_lines& l = t.lines;
    l.pool_alloc = 430, l.pool_free = 447;
    l.init_stream = 461, l.init_memcpy_stream = 462, l.init_event = 466, l.init_handle = 470, l.init_math = 471;
    l.host_free = 495;
    l.f32_src0 = 560, l.f32_src1 = 561, l.f32_stream = 564, l.f32_product = 565, l.f32_copy_back = 574;
    l.f32_sync = 578;
    l.f16_src0 = 626, l.f16_src1 = 652, l.f16_stream = 655, l.f16_product = 656, l.f16_copy_back = 667;
    l.f16_sync = 671;
    l.q_src0 = 725;
    l.vec_event = 732, l.vec_src1 = 735, l.vec_wait = 738, l.vec_kernel = 742;
    l.q_kernel = 749, l.q_event = 750, l.q_src1 = 753, l.q_wait = 756, l.q_stream = 759, l.q_product = 760;
    l.q_copy_back = 770, l.q_sync = 774;
    l.transform_upload = 861, l.transform_sync = 862;
    l.assert_ncols = 348, l.assert_to_fp32 = 710, l.assert_backend = 729, l.assert_accepted = 816;
    l.assert_type = 833;
    return t;
}

family_traits shuffled_traits() {
    family_traits t = {};
    t.path = "otherarch/ggml_v2-cuda-legacy";
    t.pool_slots = 16;
    // Sends products with one column down the decoding route too, so the vec_* and assert_ncols
    // entries stay unset for this family.
    t.matrix_vector = false;
    t.kernels = &device_api::shuffled;
    call_lines& l = t.lines;
    l.pool_alloc = 426, l.pool_free = 443;
    l.init_stream = 457, l.init_memcpy_stream = 458, l.init_event = 462, l.init_handle = 466, l.init_math = 467;
    l.f32_src0 = 538, l.f32_src1 = 539, l.f32_stream = 542, l.f32_product = 543, l.f32_copy_back = 552;
    l.f32_sync = 556;
    l.f16_src0 = 604, l.f16_src1 = 630, l.f16_stream = 633, l.f16_product = 634, l.f16_copy_back = 645;
    l.f16_sync = 649;
    l.q_src0 = 698;
    l.q_kernel = 700, l.q_event = 701, l.q_src1 = 704, l.q_wait = 707, l.q_stream = 710, l.q_product = 711;
    l.q_copy_back = 720, l.q_sync = 724;
    l.assert_to_fp32 = 683, l.assert_backend = 764, l.assert_accepted = 747, l.assert_type = 764;
    return t;
}

}  // namespace

offload_file& unshuffled_file() {
    // Built on the first call, which C++ makes safe between threads, and kept for the whole
    // process together with its pool, streams and handle.
    static offload_file file(unshuffled_traits());
    return file;
}

offload_file& shuffled_file() {
    static offload_file file(shuffled_traits());
    return file;
}

// Looks only at the file that matches the current block layout; the other may be ready or not
// without changing the answer.
bool live_file_ready() { return (quants_unshuffled ? unshuffled_file() : shuffled_file()).ready(); }

}  // namespace cuda
}  // namespace qmre_v2

using namespace qmre_v2;
using namespace qmre_v2::cuda;

extern "C" {

// The result is dropped: a failure has already been printed, and the file remembers it as its
// state.
void ggml_v2_init_cublas(void) { unshuffled_file().init(); }
void ggml_v2_init_cublas_legacy(void) { shuffled_file().init(); }

void ggml_v2_cuda_mul_mat(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst, void* wdata,
                          size_t wsize) {
    unshuffled_file().mul_mat(src0, src1, dst, wdata, wsize);
}

void ggml_v2_cuda_mul_mat_legacy(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst,
                                 void* wdata, size_t wsize) {
    shuffled_file().mul_mat(src0, src1, dst, wdata, wsize);
}

// On failure the tensor is left as it was, so its weights are uploaded anew for each product.
void ggml_v2_cuda_transform_tensor(ggml_v2_tensor* tensor) { unshuffled_file().transform_tensor(tensor); }

void* ggml_v2_cuda_host_malloc(size_t size) {
    // The variable switches pinned memory off by being present, whatever its value, even an empty
    // one.
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr) return nullptr;
    offload_file& file = unshuffled_file();
    if (!file.ready()) return nullptr;  // no device: the caller takes ordinary memory
    void* ptr = nullptr;
    const int error = file.api()->malloc_host(&ptr, size);
    if (error != 0) {
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                file.api()->get_error_string(error));
        return nullptr;
    }
    return ptr;
}

// Takes only buffers from ggml_v2_cuda_host_malloc. Null is accepted, and without a ready device
// nothing is done, since no pinned buffer can have been handed out.
void ggml_v2_cuda_host_free(void* buffer) {
    offload_file& file = unshuffled_file();
    if (buffer == nullptr || !file.ready()) return;
    const int error = file.api()->free_host(buffer);
    if (error != 0) {
        // the buffer is lost; nothing else is
        fprintf(stderr, "\nCUDA error %d at %s:%d: %s\n", error, file.traits().path, file.traits().lines.host_free,
                file.api()->get_error_string(error));
    }
}

}  // extern "C"
