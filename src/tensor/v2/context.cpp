// Contexts, the arena, tensor records and element access.
#include "ggml_v2_internal.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace qmre_v2 {
namespace {

const size_t TENSOR_SIZE = sizeof(ggml_v2_tensor);
const size_t OBJECT_SIZE = sizeof(ggml_v2_object);
static_assert(sizeof(ggml_v2_tensor) == 224, "tensor record is 224 bytes");
static_assert(sizeof(ggml_v2_object) == GGML_V2_OBJECT_HEADER_SIZE, "object header is 32 bytes");
// Element data starts right behind the record (result + 1), so a record size that is a multiple of
// the alignment makes the data as aligned as the record itself.
static_assert(sizeof(ggml_v2_tensor) % GGML_V2_MEM_ALIGN == 0, "tensor record keeps the arena aligned");

// The context is stored inside the slot, so the pointer handed out by ggml_v2_init is an address
// in the static array, and ggml_v2_free finds the slot again by comparing addresses.
struct context_slot {
    bool used;
    ggml_v2_context context;
};

// Zero means unlocked. The holder accounts for one count, and waiting threads add to it only
// briefly while they try.
std::atomic<int> ggml_v2_critical_section{0};
bool ggml_v2_is_first_init = true;
context_slot ggml_v2_context_slots[GGML_V2_MAX_CONTEXTS];

// Spin lock around context creation and release: yields while another thread holds it.
void critical_section_start() {
    // fetch_add returns the value before the addition, so 0 means this thread took the lock. If a
    // holder has it at 1, a second thread reads 1, leaves the counter at 2, takes its own count
    // back and tries again.
    int processing = ggml_v2_critical_section.fetch_add(1);
    while (processing > 0) {
        // The failed attempt has to be undone before yielding; a count left behind would keep the
        // counter above zero after the holder releases, and no thread could enter again.
        ggml_v2_critical_section.fetch_sub(1);
        sched_yield();
        processing = ggml_v2_critical_section.fetch_add(1);
    }
}
void critical_section_end() { ggml_v2_critical_section.fetch_sub(1); }

// Rounds x up to a multiple of n, which need not be a power of two but must not be zero: with n =
// 16, 20 gives 32, 32 stays 32 and 0 stays 0.
size_t pad_to(size_t x, size_t n) { return (x + n - 1) / n * n; }

}  // namespace

// Switches scratch off for the allocations that follow, because a null scratch.data sends
// ggml_v2_new_tensor_impl to the arena. There is a single saved copy, so pairs of save and load
// must not nest: a second save would overwrite it with the switched-off state.
void scratch_save(ggml_v2_context* ctx) {
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
}
void scratch_load(ggml_v2_context* ctx) { ctx->scratch = ctx->scratch_save; }

}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

// Claims a free slot, attaches a buffer and resets the bookkeeping, all under the lock. Returns
// null when the slots are used up or the buffer cannot be allocated; each of these early returns
// must release the lock first.
ggml_v2_context* ggml_v2_init(ggml_v2_init_params params) {
    critical_section_start();

    // Runs once per process and has to precede the slot search: the loop inside wipes the slots,
    // so a second run would forget contexts that are still live.
    if (ggml_v2_is_first_init) {
        ggml_v2_time_init();
        fill_fp16_tables();
        for (int i = 0; i < GGML_V2_MAX_CONTEXTS; ++i) {
            memset(&ggml_v2_context_slots[i], 0, sizeof(context_slot));
            ggml_v2_context_slots[i].used = false;
        }
        // GPU set-up of the live layout family (the other family sets itself up on first use)
        if (quants_unshuffled)
            ggml_v2_init_cublas();
        else
            ggml_v2_init_cublas_legacy();
        // Set while the lock is still held, so a thread that waited during the first call finds
        // the set-up complete.
        ggml_v2_is_first_init = false;
    }

    ggml_v2_context* ctx = nullptr;
    int slot = -1;
    // The lowest free slot wins, so the address of a freed context can come back as a new one;
    // pointers to a freed context must not be kept.
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        if (!ggml_v2_context_slots[i].used) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        critical_section_end();
        return nullptr;
    }
    ggml_v2_context_slots[slot].used = true;
    ctx = &ggml_v2_context_slots[slot].context;

    const size_t mem_size = pad_to(params.mem_size, GGML_V2_MEM_ALIGN);
    void* buffer = params.mem_buffer;
    bool owned = false;
    if (buffer == nullptr) {
        // posix_memalign of 0 bytes may give NULL; ask for at least one aligned unit
        if (posix_memalign(&buffer, GGML_V2_MEM_ALIGN, mem_size ? mem_size : GGML_V2_MEM_ALIGN) != 0) buffer = nullptr;
        if (buffer == nullptr) {
            // The slot was claimed before the allocation, so it is given back here; otherwise each
            // failed call would use one up for good.
            ggml_v2_context_slots[slot].used = false;
            critical_section_end();
            return nullptr;
        }
        // Tells ggml_v2_free to release the buffer. One supplied by the caller stays the caller's
        // to free.
        owned = true;
    }

    // A reused slot still holds the previous context's values, since ggml_v2_free clears just the
    // used flag, so the fields are all set anew.
    ctx->mem_size = mem_size;
    ctx->mem_buffer = buffer;
    ctx->mem_buffer_owned = owned;
    ctx->no_alloc = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
    ctx->scratch = ggml_v2_scratch{0, 0, nullptr};
    ctx->scratch_save = ggml_v2_scratch{0, 0, nullptr};

    // Object offsets inside the arena are multiples of the alignment, so the alignment of the
    // tensor records rests on the buffer's start. This matters for a buffer supplied by the
    // caller.
    GGML_V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0);

    critical_section_end();
    return ctx;
}

// Looks ctx up by address among the used slots, so null or a pointer that matches none does
// nothing. The tensor records live in the buffer and go with it when it is owned; scratch memory
// is not released here.
void ggml_v2_free(ggml_v2_context* ctx) {
    critical_section_start();
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        if (&ggml_v2_context_slots[i].context == ctx && ggml_v2_context_slots[i].used) {
            ggml_v2_context_slots[i].used = false;
            if (ctx->mem_buffer_owned) free(ctx->mem_buffer);
            break;
        }
    }
    critical_section_end();
}

// Objects are appended without gaps, so the end of the last one is the total. offs already skips
// the object's own header: a single tensor without data has offs 32 and size 224, giving 256. Data
// placed in scratch is not counted.
size_t ggml_v2_used_mem(const ggml_v2_context* ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how many bytes of the outgoing scratch were in use, or 0 if none was set. The new offs
// is taken as given, so passing 0 for the same memory reuses it under older tensors, whose records
// remain in the arena. Null data turns scratch off.
size_t ggml_v2_set_scratch(ggml_v2_context* ctx, ggml_v2_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

void ggml_v2_print_object(const ggml_v2_object* obj) {
    printf(" - ggml_v2_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size, (const void*)obj->next);
}

void ggml_v2_print_objects(const ggml_v2_context* ctx) {
    const ggml_v2_object* obj = ctx->objects_begin;
    printf("%s: objects in context %p:\n", "ggml_v2_print_objects", (const void*)ctx);
    while (obj != nullptr) {
        ggml_v2_print_object(obj);
        obj = obj->next;
    }
    printf("%s: --- end ---\n", "ggml_v2_print_objects");
}

// Dimensions beyond n_dims are stored as 1, so the product holds for any rank.
int64_t ggml_v2_nelements(const ggml_v2_tensor* tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int ggml_v2_nrows(const ggml_v2_tensor* tensor) {
    return (int)(tensor->ne[1] * tensor->ne[2] * tensor->ne[3]);
}

// A blocked type's size is that of a whole block, hence the division: 64 elements at 20 bytes per
// block of 32 take 64 * 20 / 32 = 40 bytes. Strides are ignored, so for a view with gaps this is
// less than the span it covers.
size_t ggml_v2_nbytes(const ggml_v2_tensor* tensor) {
    return ((size_t)ggml_v2_nelements(tensor) * GGML_V2_TYPE_SIZE[tensor->type]) /
           (size_t)GGML_V2_BLCK_SIZE[tensor->type];
}

ggml_v2_tensor* ggml_v2_new_tensor_impl(ggml_v2_context* ctx, ggml_v2_type type, int n_dims, const int64_t* ne,
                                        void* data) {
    // A row of a blocked type must consist of whole blocks; otherwise the arena reservation and
    // ggml_v2_nbytes would disagree about the tensor's size.
    if (ne[0] % GGML_V2_BLCK_SIZE[type] != 0)
        assert_fail(__LINE__, "row length (ne[0]) is not a multiple of the type's block size");

    // The arena only grows: a new object begins where the last one ends, and single tensors cannot
    // be released.
    ggml_v2_object* obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    // Counts data bytes only, and stays 0 when the caller passes data or the context has no_alloc.
    // An F32 tensor of 5 x 3 needs 4 * 5 * 3 = 60 bytes, which an alignment of 16 pads to 64 so
    // that the next header is aligned.
    size_t size_needed = 0;
    if (data == nullptr && !ctx->no_alloc) {
        size_needed += GGML_V2_TYPE_SIZE[type] * (size_t)(ne[0] / GGML_V2_BLCK_SIZE[type]);
        for (int i = 1; i < n_dims; i++) size_needed *= (size_t)ne[i];
        size_needed = pad_to(size_needed, GGML_V2_MEM_ALIGN);
    }

    char* const mem_buffer = (char*)ctx->mem_buffer;
    // Just an address so far; nothing is written there until the room has been checked, so a
    // failed call leaves the object list and the scratch offset unchanged.
    ggml_v2_object* const obj_new = (ggml_v2_object*)(mem_buffer + cur_end);

    // Arena path: header, record and any data lie in one piece. Tensors over existing data come
    // here even with scratch active, as they need no data bytes. The 5 x 3 example takes 32 + 224
    // + 64 = 320 bytes.
    if (ctx->scratch.data == nullptr || data != nullptr) {
        size_needed += TENSOR_SIZE;
        if (cur_end + OBJECT_SIZE + size_needed > ctx->mem_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                   "ggml_v2_new_tensor_impl", cur_end + OBJECT_SIZE + size_needed, ctx->mem_size);
            return nullptr;
        }
        *obj_new = ggml_v2_object{cur_end + OBJECT_SIZE, size_needed, nullptr, {0}};
    } else {
        if (ctx->scratch.offs + size_needed > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", "ggml_v2_new_tensor_impl");
            return nullptr;
        }
        // With scratch in use, the header and record still go into the arena, so both pools must
        // have room before either is changed.
        if (cur_end + OBJECT_SIZE + TENSOR_SIZE > ctx->mem_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                   "ggml_v2_new_tensor_impl", cur_end + OBJECT_SIZE + TENSOR_SIZE, ctx->mem_size);
            return nullptr;
        }
        // A non-null data from here on makes the record point into scratch instead of right behind
        // itself.
        data = (char*)ctx->scratch.data + ctx->scratch.offs;
        *obj_new = ggml_v2_object{cur_end + OBJECT_SIZE, TENSOR_SIZE, nullptr, {0}};
        ctx->scratch.offs += size_needed;
    }

    if (obj_cur != nullptr)
        obj_cur->next = obj_new;
    else
        ctx->objects_begin = obj_new;
    ctx->objects_end = obj_new;

    ggml_v2_tensor* const result = (ggml_v2_tensor*)(mem_buffer + obj_new->offs);
    GGML_V2_ASSERT(((uintptr_t) (result))%GGML_V2_MEM_ALIGN == 0);

    // Arena memory is not cleared when the context is created, so this is what makes the gradient,
    // operand and name fields start empty. The element data is left uninitialised.
    memset(result, 0, sizeof(*result));
    result->type = type;
    result->backend = GGML_V2_BACKEND_CPU;
    result->n_dims = n_dims;
    result->op = GGML_V2_OP_NONE;
    // Points behind the record when the data was reserved there; otherwise takes the caller's or
    // the scratch address, or null when no_alloc is set and neither was given.
    result->data = (data == nullptr && !ctx->no_alloc) ? (void*)(result + 1) : data;

    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) result->ne[i] = i < n_dims ? ne[i] : 1;
    // Strides are in bytes, with nb[0] the size of a whole block for blocked types. F32 of 5 x 3
    // gives nb = 4, 20, 60, 60: rows are packed, and only the total reservation is padded.
    result->nb[0] = GGML_V2_TYPE_SIZE[type];
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / GGML_V2_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V2_MAX_DIMS; i++) result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];

    ctx->n_objects++;
    return result;
}

ggml_v2_tensor* ggml_v2_new_tensor(ggml_v2_context* ctx, ggml_v2_type type, int n_dims, const int64_t* ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

// The address of the parameter is enough, because just n_dims extents are read and they are copied
// into the record.
ggml_v2_tensor* ggml_v2_new_tensor_1d(ggml_v2_context* ctx, ggml_v2_type type, int64_t ne0) {
    return ggml_v2_new_tensor(ctx, type, 1, &ne0);
}

ggml_v2_tensor* ggml_v2_new_tensor_2d(ggml_v2_context* ctx, ggml_v2_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

ggml_v2_tensor* ggml_v2_new_tensor_3d(ggml_v2_context* ctx, ggml_v2_type type, int64_t ne0, int64_t ne1,
                                      int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

ggml_v2_tensor* ggml_v2_new_tensor_4d(ggml_v2_context* ctx, ggml_v2_type type, int64_t ne0, int64_t ne1,
                                      int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

// The constant is written at build time and must still be there when the graph is computed, so it
// is kept out of scratch, which may be reused. Scratch is restored before the null check, so a
// failed allocation does not leave it switched off.
ggml_v2_tensor* ggml_v2_new_i32(ggml_v2_context* ctx, int32_t value) {
    scratch_save(ctx);
    ggml_v2_tensor* result = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    scratch_load(ctx);
    if (result) ggml_v2_set_i32(result, value);
    return result;
}

ggml_v2_tensor* ggml_v2_new_f32(ggml_v2_context* ctx, float value) {
    scratch_save(ctx);
    ggml_v2_tensor* result = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    scratch_load(ctx);
    if (result) ggml_v2_set_f32(result, value);
    return result;
}

// Copies type and shape, not values or strides: the result is packed even if src is a view with
// gaps.
ggml_v2_tensor* ggml_v2_dup_tensor(ggml_v2_context* ctx, const ggml_v2_tensor* src) {
    return ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
}

// Shares src's data and adds only a record, so the view is valid no longer than that data.
ggml_v2_tensor* ggml_v2_view_tensor(ggml_v2_context* ctx, const ggml_v2_tensor* src) {
    ggml_v2_tensor* result = ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    if (result == nullptr) return nullptr;
    // The constructor has filled in packed strides, which would address the wrong elements when
    // src is transposed or has gaps.
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) result->nb[i] = src->nb[i];
    return result;
}

// Clears one contiguous run from the start of the data, so the tensor must be packed.
ggml_v2_tensor* ggml_v2_set_zero(ggml_v2_tensor* tensor) {
    memset(tensor->data, 0, ggml_v2_nbytes(tensor));
    return tensor;
}

}  // extern "C"

namespace {

// Visits every element of every row (rows at nb[1], elements packed at the type's size).
template <class T, class F>
void for_each_element(ggml_v2_tensor* t, F f) {
    // Rows are stepped by nb[1] alone, which requires packed higher dimensions: with ne = 5 x 3 x
    // 2, row 4 at 4 * nb[1] is the same as nb[2] + nb[1] only if nb[2] is 3 * nb[1].
    const int nr = ggml_v2_nrows(t);
    const int64_t nc = t->ne[0];
    const size_t n1 = t->nb[1];
    char* const data = (char*)t->data;
    for (int i = 0; i < nr; i++) {
        T* row = (T*)(data + (size_t)i * n1);
        for (int64_t j = 0; j < nc; j++) f(row[j]);
    }
}

}  // namespace

extern "C" {

// Fills the tensor with one value, narrowed by a cast where the type is smaller, and returns it
// for chaining. Types outside the listed ones, such as blocked ones, hit the assertion.
ggml_v2_tensor* ggml_v2_set_i32(ggml_v2_tensor* tensor, int32_t value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8: for_each_element<int8_t>(tensor, [&](int8_t& e) { e = (int8_t)value; }); break;
        case GGML_V2_TYPE_I16: for_each_element<int16_t>(tensor, [&](int16_t& e) { e = (int16_t)value; }); break;
        case GGML_V2_TYPE_I32: for_each_element<int32_t>(tensor, [&](int32_t& e) { e = value; }); break;
        case GGML_V2_TYPE_F16: {
            const ggml_v2_fp16_t h = fp32_to_fp16((float)value);
            for_each_element<ggml_v2_fp16_t>(tensor, [&](ggml_v2_fp16_t& e) { e = h; });
            break;
        }
        case GGML_V2_TYPE_F32: for_each_element<float>(tensor, [&](float& e) { e = (float)value; }); break;
        default: GGML_V2_ASSERT(false);
    }
    return tensor;
}

ggml_v2_tensor* ggml_v2_set_f32(ggml_v2_tensor* tensor, float value) {
    switch (tensor->type) {
        // The step through int32 gives defined narrowing where a direct cast from an out-of-range
        // float would not: 300.7 becomes 300, then 44.
        case GGML_V2_TYPE_I8: for_each_element<int8_t>(tensor, [&](int8_t& e) { e = (int8_t)(int32_t)value; }); break;
        case GGML_V2_TYPE_I16:
            for_each_element<int16_t>(tensor, [&](int16_t& e) { e = (int16_t)(int32_t)value; });
            break;
        case GGML_V2_TYPE_I32: for_each_element<int32_t>(tensor, [&](int32_t& e) { e = (int32_t)value; }); break;
        case GGML_V2_TYPE_F16: {
            const ggml_v2_fp16_t h = fp32_to_fp16(value);
            for_each_element<ggml_v2_fp16_t>(tensor, [&](ggml_v2_fp16_t& e) { e = h; });
            break;
        }
        case GGML_V2_TYPE_F32: for_each_element<float>(tensor, [&](float& e) { e = value; }); break;
        default: GGML_V2_ASSERT(false);
    }
    return tensor;
}

// i is a flat index over packed elements. The assertion on nb[0] rejects views whose neighbours
// are not adjacent, but nb[1] to nb[3] and the range of i are left to the caller.
int32_t ggml_v2_get_i32_1d(const ggml_v2_tensor* tensor, int i) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t)); return ((int8_t*)(tensor->data))[i];
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return ((int16_t*)(tensor->data))[i];
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            return ((int32_t*)(tensor->data))[i];
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            return (int32_t)fp16_to_fp32(((ggml_v2_fp16_t*)(tensor->data))[i]);
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            // The subscript binds before the cast, so element i is read as a float and then
            // truncated toward zero: 2.9 gives 2 and -1.5 gives -1.
            return (int32_t)((float*)(tensor->data))[i];
        default: GGML_V2_ASSERT(false);
    }
    return 0;
}

// const covers the record, not the memory its data pointer leads to, so writing elements is
// allowed. The index follows the same rules as in ggml_v2_get_i32_1d.
void ggml_v2_set_i32_1d(const ggml_v2_tensor* tensor, int i, int32_t value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            ((int8_t*)(tensor->data))[i] = (int8_t)value;
            break;
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            ((int16_t*)(tensor->data))[i] = (int16_t)value;
            break;
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            ((int32_t*)(tensor->data))[i] = value;
            break;
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            ((ggml_v2_fp16_t*)(tensor->data))[i] = fp32_to_fp16((float)value);
            break;
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            ((float*)(tensor->data))[i] = (float)value;
            break;
        default: GGML_V2_ASSERT(false);
    }
}

float ggml_v2_get_f32_1d(const ggml_v2_tensor* tensor, int i) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t)); return ((int8_t*)(tensor->data))[i];
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return ((int16_t*)(tensor->data))[i];
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            // A float holds integers exactly up to 2^24, so larger values may be rounded: 16777217
            // reads as 16777216.
            return (float)((int32_t*)(tensor->data))[i];
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            return fp16_to_fp32(((ggml_v2_fp16_t*)(tensor->data))[i]);
        case GGML_V2_TYPE_F32: GGML_V2_ASSERT(tensor->nb[0] == sizeof(float)); return ((float*)(tensor->data))[i];
        default: GGML_V2_ASSERT(false);
    }
    return 0.0f;
}

// Integer types drop the fraction, so -2.7 is stored as -2; F16 rounds to its own precision.
void ggml_v2_set_f32_1d(const ggml_v2_tensor* tensor, int i, float value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            ((int8_t*)(tensor->data))[i] = (int8_t)(int32_t)value;
            break;
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            ((int16_t*)(tensor->data))[i] = (int16_t)(int32_t)value;
            break;
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            ((int32_t*)(tensor->data))[i] = (int32_t)value;
            break;
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            ((ggml_v2_fp16_t*)(tensor->data))[i] = fp32_to_fp16(value);
            break;
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            ((float*)(tensor->data))[i] = value;
            break;
        default: GGML_V2_ASSERT(false);
    }
}

void* ggml_v2_get_data(const ggml_v2_tensor* tensor) { return tensor->data; }
// The type is not checked; the caller must know that the tensor holds F32.
float* ggml_v2_get_data_f32(const ggml_v2_tensor* tensor) { return (float*)(tensor->data); }
const char* ggml_v2_get_name(const ggml_v2_tensor* tensor) { return tensor->name; }

void ggml_v2_set_name(ggml_v2_tensor* tensor, const char* name) {
    strncpy(tensor->name, name, sizeof(tensor->name));
    // strncpy adds no terminator when the name fills the field, so the last byte is forced to zero
    // and longer names are cut.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
}

}  // extern "C"
