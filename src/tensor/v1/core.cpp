// Tensor core of tensor library v1: element types, half-precision tables,
// the context pool and arena placement, fills and element access, clocks.
#include "ggml_v1_internal.h"

#include <immintrin.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace qmre_v1 {

// Elements per storage block, indexed by ggml_v1_type. Plain types have blocks of one element,
// which lets the size formulas below treat all types alike.
const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT] = {
    GGML_V1_QK, // Q4_0
    GGML_V1_QK, // Q4_1
    1,          // I8
    1,          // I16
    1,          // I32
    1,          // F16
    1,          // F32
};

// Bytes per block, not per element: a Q4_0 row of 64 elements is two blocks of 20 bytes, 40 in
// all.
const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT] = {
    sizeof(float)     + GGML_V1_QK/2, // Q4_0: scale + 16 code bytes
    sizeof(float) * 2 + GGML_V1_QK/2, // Q4_1: minimum, scale + 16 code bytes
    sizeof(int8_t),
    sizeof(int16_t),
    sizeof(int32_t),
    sizeof(ggml_v1_fp16_t),
    sizeof(float),
};

// Both sizes are multiples of 16, so tensor data placed 32 + 160 = 192 bytes after an object's
// start keeps the pool's 16-byte steps.
static_assert(sizeof(ggml_v1_object) == 32, "object header is 32 bytes");
static_assert(sizeof(ggml_v1_tensor) == 160, "tensor record is 160 bytes");

// The three tables are indexed by the raw bits of a half float. They hold zeros until the first
// ggml_v1_init fills them.
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];
float          ggml_v1_table_f32_f16[1 << 16];

// Uses the CPU's F16C conversion and no table, so it can be used to build the tables.
float fp16_to_fp32_hw(ggml_v1_fp16_t h) { return _cvtsh_ss(h); }
// Rounding mode 0 is round to nearest, ties to even.
ggml_v1_fp16_t fp32_to_fp16_hw(float f) { return (ggml_v1_fp16_t) _cvtss_sh(f, 0); }

namespace {

constexpr size_t OBJECT_SIZE = sizeof(ggml_v1_object);
constexpr size_t TENSOR_SIZE = sizeof(ggml_v1_tensor);
constexpr size_t MEM_ALIGN   = 16;

// Byte length of data for extents ne[0..n_dims), or -1 when the element
// count or the byte length does not fit the library's 32-bit counts.
int64_t data_bytes_for(ggml_v1_type type, int n_dims, const int * ne) {
    // Checking after every factor keeps the 64-bit product from overflowing: 65536 x 65536 is
    // 2^32, above INT32_MAX, and gives -1. A zero extent is allowed and leads to a size of 0.
    int64_t nelem = 1;
    for (int i = 0; i < n_dims; ++i) {
        if (ne[i] < 0) return -1;
        nelem *= ne[i];
        if (nelem > INT32_MAX) return -1;
    }
    // Dimension 0 is measured in whole blocks and the others in rows: Q4_0 of 64 x 3 needs 20 * 2
    // * 3 = 120 bytes.
    int64_t size = (int64_t) GGML_V1_TYPE_SIZE[type] * (ne[0] / GGML_V1_BLCK_SIZE[type]);
    for (int i = 1; i < n_dims; ++i) size *= ne[i];
    return size;
}

} // namespace

} // namespace qmre_v1

using namespace qmre_v1;

// A bump allocator over one memory pool. Each tensor is an object header followed by its record
// and, unless the data lives elsewhere, its data; single objects are never released, just the pool
// as a whole.
struct ggml_v1_context {
    size_t mem_size;
    void * mem_buffer;
    // True when ggml_v1_init allocated the buffer itself, which makes ggml_v1_free release it.
    bool   mem_buffer_owned;

    int n_objects;

    // Singly linked list in creation order, which is also address order. The last entry marks
    // where the next object starts.
    ggml_v1_object * objects_begin;
    ggml_v1_object * objects_end;

    // While scratch.data is set, new tensor data goes there and just headers and records use the
    // pool.
    ggml_v1_scratch scratch;
    // Holds the scratch setting while ggml_v1_new_i32 and ggml_v1_new_f32 switch it off for a
    // moment.
    ggml_v1_scratch scratch_save;
};

namespace qmre_v1 {
namespace {

// Contexts are handed out as pointers into this fixed array, so a slot must not move while it is
// in use.
struct context_slot {
    bool used;
    ggml_v1_context context;
};

context_slot ggml_v1_context_slots[GGML_V1_MAX_CONTEXTS];
// Counter used as a spin lock: 0 means free. It guards the slot array and the first-time setup.
std::atomic<int32_t> ggml_v1_critical_section{0};
bool ggml_v1_is_first_init = true;

void critical_section_start() {
    // fetch_add returns the previous value, so 0 means this thread made the step from 0 to 1 and
    // owns the lock.
    int processing = ggml_v1_critical_section.fetch_add(1);
    while (processing > 0) {
        // another thread holds the lock: back off and retry
        ggml_v1_critical_section.fetch_sub(1);
        // The failed increment has been taken back first; if it stayed, the counter could not
        // return to 0 and no thread would get in.
        sched_yield();
        processing = ggml_v1_critical_section.fetch_add(1);
    }
}

void critical_section_end() { ggml_v1_critical_section.fetch_sub(1); }

} // namespace
} // namespace qmre_v1

//
// types and sizes
//

int ggml_v1_nelements(const ggml_v1_tensor * tensor) {
    // Unused dimensions hold 1, so all four can be multiplied. The extent check at creation keeps
    // the product within int.
    return tensor->ne[0]*tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

int ggml_v1_nrows(const ggml_v1_tensor * tensor) {
    return tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

size_t ggml_v1_nbytes(const ggml_v1_tensor * tensor) {
    // Multiplies before dividing so that block types come out whole: 64 elements of Q4_0 give 64 *
    // 20 / 32 = 40. The strides are not consulted, so this is the packed size.
    return ((size_t) ggml_v1_nelements(tensor) * GGML_V1_TYPE_SIZE[tensor->type]) / GGML_V1_BLCK_SIZE[tensor->type];
}

int ggml_v1_blck_size(ggml_v1_type type) { return GGML_V1_BLCK_SIZE[type]; }

// For the quantised types this is the size of a whole block; ggml_v1_type_sizef gives the share of
// one element.
size_t ggml_v1_type_size(ggml_v1_type type) { return GGML_V1_TYPE_SIZE[type]; }

// Can be fractional: Q4_0 takes 20 / 32 = 0.625 bytes per element.
float ggml_v1_type_sizef(ggml_v1_type type) {
    return ((float) GGML_V1_TYPE_SIZE[type]) / GGML_V1_BLCK_SIZE[type];
}

size_t ggml_v1_element_size(const ggml_v1_tensor * tensor) { return GGML_V1_TYPE_SIZE[tensor->type]; }

// Reads the lookup table, so a context must have been created first; the opposite conversion below
// does not depend on that.
float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x) { return ggml_v1_table_f32_f16[x]; }

ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x) { return fp32_to_fp16_hw(x); }

//
// shape predicates
//

namespace qmre_v1 {

bool ggml_v1_is_scalar(const ggml_v1_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// ne[0] is free, so a scalar also passes, and a vector also passes as a matrix.
bool ggml_v1_is_vector(const ggml_v1_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_v1_is_matrix(const ggml_v1_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// Rows of both operands must have equal length and the two outer dimensions must match, while
// ne[1] is free on each side: 64 x 8 and 64 x 5 are compatible.
bool ggml_v1_can_mul_mat(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// True when each stride equals the packed size of the dimension below. The division by block size
// turns elements into blocks: Q4_0 with ne[0] = 64 needs nb[1] = 20 * 64 / 32 = 40.
bool ggml_v1_is_contiguous(const ggml_v1_tensor * tensor) {
    return tensor->nb[0] == GGML_V1_TYPE_SIZE[tensor->type] &&
           tensor->nb[1] == (tensor->nb[0]*tensor->ne[0])/GGML_V1_BLCK_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

// Like the contiguous test but without a condition on nb[1], so rows may be spaced apart as long
// as the outer dimensions follow on from them.
bool ggml_v1_is_padded_1d(const ggml_v1_tensor * tensor) {
    return tensor->nb[0] == GGML_V1_TYPE_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

bool ggml_v1_are_same_shape(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// check if t1 can be represented as a repetition of t0
bool ggml_v1_can_repeat(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1) {
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        // Guards the modulo below against division by zero: an empty extent can repeat just into
        // an empty one. Otherwise t1's extent must be a multiple, so 4 x 1 repeats into 4 x 6 but
        // 4 x 4 does not.
        if (t0->ne[i] == 0) {
            if (t1->ne[i] != 0) return false;
        } else if (t1->ne[i] % t0->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace qmre_v1

//
// contexts
//

ggml_v1_context * ggml_v1_init(ggml_v1_init_params params) {
    // Held until return, so two threads can neither claim the same slot nor fill the tables at
    // once. Every exit path must release it.
    critical_section_start();

    if (ggml_v1_is_first_init) {
        // Visits all 65536 half-precision bit patterns, so later lookups need no range check.
        for (int i = 0; i < (1 << 16); ++i) {
            const ggml_v1_fp16_t h = (ggml_v1_fp16_t) i;
            const float f = fp16_to_fp32_hw(h);
            ggml_v1_table_f32_f16[i] = f;
            const double x = f;
            // The tanh approximation of GELU, evaluated in double before rounding: x = 0 gives 0
            // and x = 1 gives about 0.841.
            const double g = 0.5*x*(1.0 + tanh(0.7978845608028654*x*(1.0 + 0.044715*x*x)));
            ggml_v1_table_gelu_f16[i] = fp32_to_fp16_hw((float) g);
            // Results above the half range become infinity, for example for an input of 12.
            ggml_v1_table_exp_f16[i]  = fp32_to_fp16_hw(expf(f));
        }
        for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
            ggml_v1_context_slots[i].used = false;
            memset(&ggml_v1_context_slots[i].context, 0, sizeof(ggml_v1_context));
        }
        ggml_v1_is_first_init = false;
    }

    ggml_v1_context * ctx = nullptr;
    int slot = -1;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        if (!ggml_v1_context_slots[i].used) {
            slot = i;
            break;
        }
    }
    // Every slot is taken; the caller gets null and nothing has been changed.
    if (slot < 0) {
        critical_section_end();
        return nullptr;
    }

    // A buffer passed in stays the caller's property and must outlive the context.
    void * buffer = params.mem_buffer;
    if (buffer == nullptr) {
        // malloc(0) may return null, so at least one byte is requested and null can be read as
        // failure.
        buffer = malloc(params.mem_size > 0 ? params.mem_size : 1);
        if (buffer == nullptr) {
            // the slot stays free
            critical_section_end();
            return nullptr;
        }
    }

    // Claimed after the buffer is secured, so a failed allocation has nothing to undo.
    ggml_v1_context_slots[slot].used = true;
    ctx = &ggml_v1_context_slots[slot].context;
    *ctx = ggml_v1_context{};
    ctx->mem_size         = params.mem_size;
    ctx->mem_buffer       = buffer;
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;

    critical_section_end();
    return ctx;
}

// Finds the context by address, so null, a foreign pointer or a context already freed is ignored.
// Tensor records live in the pool, so with an owned buffer all tensor pointers from this context
// become invalid.
void ggml_v1_free(ggml_v1_context * ctx) {
    critical_section_start();
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        if (&ggml_v1_context_slots[i].context == ctx && ggml_v1_context_slots[i].used) {
            ggml_v1_context_slots[i].used = false;
            if (ctx->mem_buffer_owned) free(ctx->mem_buffer);
            ctx->mem_buffer = nullptr;
            break;
        }
    }
    critical_section_end();
}

size_t ggml_v1_used_mem(const ggml_v1_context * ctx) {
    // The end of the last object is the number of pool bytes in use, headers included. Data placed
    // in scratch memory is not counted.
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how far the outgoing scratch buffer was filled, or 0 if there was none. Passing a
// scratch with null data sends later tensor data back to the pool.
size_t ggml_v1_set_scratch(ggml_v1_context * ctx, ggml_v1_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

//
// tensors
//

ggml_v1_tensor * ggml_v1_new_tensor_impl(ggml_v1_context * ctx, ggml_v1_type type, int n_dims, const int * ne, void * data) {
    // Must come first, because type indexes the size tables and n_dims bounds the reads from ne.
    if (n_dims < 1 || n_dims > GGML_V1_MAX_DIMS || (int) type < 0 || type >= GGML_V1_TYPE_COUNT) {
        printf("%s: invalid tensor (type %d, n_dims %d)\n", __func__, (int) type, n_dims);
        return nullptr;
    }

    // Extents are checked before the pool is touched, so a rejected shape leaves the context as it
    // was.
    const int64_t bytes = data_bytes_for(type, n_dims, ne);
    if (bytes < 0) {
        printf("%s: tensor extents out of range\n", __func__);
        return nullptr;
    }

    // always insert objects at the end of the context's memory pool
    ggml_v1_object * obj_cur = ctx->objects_end;
    // First free byte of the pool, as an offset from its start.
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    size_t size_needed = 0;
    if (data == nullptr) {
        // Data length rounded up to 16, so the next header starts on a 16-byte step: 20 bytes take
        // 32. Data supplied by the caller takes no room at all.
        size_needed = ((size_t) bytes + (MEM_ALIGN - 1)) / MEM_ALIGN * MEM_ALIGN;
    }

    char * const mem_buffer = (char *) ctx->mem_buffer;
    void * tensor_data = data;

    if (data == nullptr && ctx->scratch.data != nullptr) {
        // Both the scratch and the pool limit are tested before scratch.offs moves, so a failure
        // consumes neither.
        if (ctx->scratch.offs + size_needed > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", __func__);
            return nullptr;
        }
        if (cur_end + OBJECT_SIZE + TENSOR_SIZE > ctx->mem_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                    __func__, cur_end + OBJECT_SIZE + TENSOR_SIZE, ctx->mem_size);
            return nullptr;
        }
        tensor_data = (char *) ctx->scratch.data + ctx->scratch.offs;
        ctx->scratch.offs += size_needed;
        // The data is in scratch memory, so the pool object covers just the tensor record.
        size_needed = TENSOR_SIZE;
    } else {
        // Record plus data, the latter 0 for caller-supplied memory. Five F32 values give 160 + 32
        // = 192, and with the header the pool advances by 224 bytes.
        size_needed += TENSOR_SIZE;
        if (cur_end + OBJECT_SIZE + size_needed > ctx->mem_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                    __func__, cur_end + OBJECT_SIZE + size_needed, ctx->mem_size);
            return nullptr;
        }
        // In the pool, data follows directly after the header and record; a pointer supplied by
        // the caller is kept as it is.
        if (data == nullptr) tensor_data = mem_buffer + cur_end + OBJECT_SIZE + TENSOR_SIZE;
    }

    ggml_v1_object * const obj_new = (ggml_v1_object *) (mem_buffer + cur_end);
    memset(obj_new, 0, OBJECT_SIZE);
    // offs points past the header to the tensor record, so offs + size is where the next object
    // begins.
    obj_new->offs = cur_end + OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;

    // Appends to the list; the first object of a context also becomes its head.
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    ggml_v1_tensor * const result = (ggml_v1_tensor *) (mem_buffer + obj_new->offs);
    memset((void *) result, 0, TENSOR_SIZE);
    result->type   = type;
    result->n_dims = n_dims;
    result->op     = GGML_V1_OP_NONE;
    result->data   = tensor_data;
    // Dimensions beyond n_dims are set to 1, so code that multiplies or loops over all four works
    // for any rank.
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) result->ne[i] = 1;
    for (int i = 0; i < n_dims; ++i) result->ne[i] = ne[i];

    result->nb[0] = GGML_V1_TYPE_SIZE[type];
    // Strides describe a packed layout, with dimension 0 counted in blocks: F32 of 3 x 4 gets nb =
    // 4, 12, 48, 48.
    result->nb[1] = result->nb[0]*(result->ne[0]/GGML_V1_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V1_MAX_DIMS; ++i) result->nb[i] = result->nb[i - 1]*result->ne[i - 1];

    ctx->n_objects++;
    return result;
}

// Null data means that memory is reserved for the tensor, from scratch if one is set and otherwise
// from the pool. The contents are not initialised.
ggml_v1_tensor * ggml_v1_new_tensor(ggml_v1_context * ctx, ggml_v1_type type, int n_dims, const int * ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

ggml_v1_tensor * ggml_v1_new_tensor_1d(ggml_v1_context * ctx, ggml_v1_type type, int ne0) {
    // Taking the address of the parameter is fine because the extents are copied into the record
    // before the call returns.
    return ggml_v1_new_tensor(ctx, type, 1, &ne0);
}

ggml_v1_tensor * ggml_v1_new_tensor_2d(ggml_v1_context * ctx, ggml_v1_type type, int ne0, int ne1) {
    const int ne[2] = { ne0, ne1 };
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

ggml_v1_tensor * ggml_v1_new_tensor_3d(ggml_v1_context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2) {
    const int ne[3] = { ne0, ne1, ne2 };
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

ggml_v1_tensor * ggml_v1_new_tensor_4d(ggml_v1_context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2, int ne3) {
    const int ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

ggml_v1_tensor * ggml_v1_new_i32(ggml_v1_context * ctx, int32_t value) {
    // Switches scratch off so that the single value is stored in the pool, where a later reuse of
    // the scratch buffer cannot overwrite it.
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
    ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 1);
    // Restored before the null test, so the caller's scratch setting survives a failed allocation
    // too.
    ctx->scratch = ctx->scratch_save;
    if (result == nullptr) return nullptr;
    ggml_v1_set_i32(result, value);
    return result;
}

ggml_v1_tensor * ggml_v1_new_f32(ggml_v1_context * ctx, float value) {
    // The same temporary switch to the pool as in ggml_v1_new_i32, sharing the scratch_save field.
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
    ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ctx->scratch = ctx->scratch_save;
    if (result == nullptr) return nullptr;
    ggml_v1_set_f32(result, value);
    return result;
}

// Copies type and shape but not the contents; the new tensor has its own memory.
ggml_v1_tensor * ggml_v1_dup_tensor(ggml_v1_context * ctx, const ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
}

// Shares the data of src, so writes through either are seen by both, and that memory must outlive
// the view. Just the record takes pool space.
ggml_v1_tensor * ggml_v1_view_tensor(ggml_v1_context * ctx, const ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
}

//
// contents
//

ggml_v1_tensor * ggml_v1_set_zero(ggml_v1_tensor * tensor) {
    // All-zero bytes mean 0 in the integer and floating-point types alike, so no switch on type is
    // needed.
    memset(tensor->data, 0, ggml_v1_nbytes(tensor));
    return tensor;
}

namespace {

// Steps from row to row by nb[1] alone, so the outer dimensions must follow on without gaps, and
// the elements of a row must be adjacent. Gaps between rows are left untouched.
template <typename T, typename V>
void fill_rows(ggml_v1_tensor * tensor, V value) {
    const int n  = ggml_v1_nrows(tensor);
    const int nc = tensor->ne[0];
    const size_t n1 = tensor->nb[1];
    char * const data = (char *) tensor->data;
    for (int i = 0; i < n; ++i) {
        T * row = (T *) (data + (size_t) i*n1);
        for (int j = 0; j < nc; ++j) row[j] = (T) value;
    }
}

// float to integer, truncating toward zero; values outside the integer's
// range (and NaN) give 0 instead of undefined behaviour
template <typename T>
T float_to_int(float v) {
    // Written as a negated range test because comparisons with NaN are false, so NaN also lands
    // here. In range, 2.9 becomes 2 and -2.9 becomes -2.
    if (!(v > -2147483649.0f && v < 2147483648.0f)) return 0;
    return (T) (int32_t) v;
}

} // namespace

ggml_v1_tensor * ggml_v1_set_i32(ggml_v1_tensor * tensor, int32_t value) {
    switch (tensor->type) {
        // Narrowing keeps the low bits rather than clamping: 300 is stored as 44 in an I8 tensor.
        case GGML_V1_TYPE_I8:  fill_rows<int8_t>(tensor, (int8_t) value); break;
        case GGML_V1_TYPE_I16: fill_rows<int16_t>(tensor, (int16_t) value); break;
        case GGML_V1_TYPE_I32: fill_rows<int32_t>(tensor, value); break;
        case GGML_V1_TYPE_F16: fill_rows<ggml_v1_fp16_t>(tensor, fp32_to_fp16_hw((float) value)); break;
        case GGML_V1_TYPE_F32: fill_rows<float>(tensor, (float) value); break;
        // Quantised data is stored in blocks, so there is no single element to write.
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
    return tensor;
}

ggml_v1_tensor * ggml_v1_set_f32(ggml_v1_tensor * tensor, float value) {
    switch (tensor->type) {
        // Goes through int32 because converting an out-of-range float straight to int8 is
        // undefined: 300.7 becomes 300, then 44.
        case GGML_V1_TYPE_I8:  fill_rows<int8_t>(tensor, (int8_t) float_to_int<int32_t>(value)); break;
        case GGML_V1_TYPE_I16: fill_rows<int16_t>(tensor, (int16_t) float_to_int<int32_t>(value)); break;
        case GGML_V1_TYPE_I32: fill_rows<int32_t>(tensor, float_to_int<int32_t>(value)); break;
        case GGML_V1_TYPE_F16: fill_rows<ggml_v1_fp16_t>(tensor, fp32_to_fp16_hw(value)); break;
        case GGML_V1_TYPE_F32: fill_rows<float>(tensor, value); break;
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
    return tensor;
}

// i is a flat index from the start of the data, not a coordinate. Just nb[0] is checked, so i
// matches the element order across rows when the tensor is contiguous. No bounds check is made on
// i.
int32_t ggml_v1_get_i32_1d(const ggml_v1_tensor * tensor, int i) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t));
            return ((int8_t *) tensor->data)[i];
        case GGML_V1_TYPE_I16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return ((int16_t *) tensor->data)[i];
        case GGML_V1_TYPE_I32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t));
            return ((int32_t *) tensor->data)[i];
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t));
            // Halves are widened to float and then truncated; NaN and infinity give 0.
            return float_to_int<int32_t>(fp16_to_fp32_table(((ggml_v1_fp16_t *) tensor->data)[i]));
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(float));
            return float_to_int<int32_t>(((float *) tensor->data)[i]);
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
    return 0;
}

// const covers the record, not the memory its data pointer refers to, so the element can still be
// written. Indexing follows ggml_v1_get_i32_1d.
void ggml_v1_set_i32_1d(const ggml_v1_tensor * tensor, int i, int32_t value) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t));
            ((int8_t *) tensor->data)[i] = (int8_t) value;
            break;
        case GGML_V1_TYPE_I16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t));
            ((int16_t *) tensor->data)[i] = (int16_t) value;
            break;
        case GGML_V1_TYPE_I32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t));
            ((int32_t *) tensor->data)[i] = value;
            break;
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t));
            ((ggml_v1_fp16_t *) tensor->data)[i] = fp32_to_fp16_hw((float) value);
            break;
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(float));
            ((float *) tensor->data)[i] = (float) value;
            break;
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
}

// Flat indexing as in the integer getter, with every supported type widened to float.
float ggml_v1_get_f32_1d(const ggml_v1_tensor * tensor, int i) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t));
            return ((int8_t *) tensor->data)[i];
        case GGML_V1_TYPE_I16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return ((int16_t *) tensor->data)[i];
        case GGML_V1_TYPE_I32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t));
            // A float holds integers exactly up to 2^24, so 16777217 reads back as 16777216.
            return (float) ((int32_t *) tensor->data)[i];
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t));
            return fp16_to_fp32_table(((ggml_v1_fp16_t *) tensor->data)[i]);
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(float));
            return ((float *) tensor->data)[i];
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
    return 0.0f;
}

// Integer targets truncate toward zero through float_to_int, so a NaN is stored as 0; F16 targets
// round to the nearest half.
void ggml_v1_set_f32_1d(const ggml_v1_tensor * tensor, int i, float value) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t));
            ((int8_t *) tensor->data)[i] = (int8_t) float_to_int<int32_t>(value);
            break;
        case GGML_V1_TYPE_I16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t));
            ((int16_t *) tensor->data)[i] = (int16_t) float_to_int<int32_t>(value);
            break;
        case GGML_V1_TYPE_I32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t));
            ((int32_t *) tensor->data)[i] = float_to_int<int32_t>(value);
            break;
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t));
            ((ggml_v1_fp16_t *) tensor->data)[i] = fp32_to_fp16_hw(value);
            break;
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(float));
            ((float *) tensor->data)[i] = value;
            break;
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT:
            GGML_V1_ASSERT(false);
            break;
        default: break;
    }
}

void * ggml_v1_get_data(const ggml_v1_tensor * tensor) { return tensor->data; }

// Casts without looking at the type, so the result is meaningful just for F32 tensors.
float * ggml_v1_get_data_f32(const ggml_v1_tensor * tensor) { return (float *) tensor->data; }

//
// clocks
//

void ggml_v1_time_init(void) {}

// The monotonic clock has an arbitrary start, so use differences, not absolute values. 2 s and
// 345678901 ns give 2345.
int64_t ggml_v1_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec*1000 + (int64_t) ts.tv_nsec/1000000;
}

int64_t ggml_v1_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening to 64 bits before the multiplication keeps the product from overflowing a narrower
    // time type.
    return (int64_t) ts.tv_sec*1000000 + (int64_t) ts.tv_nsec/1000;
}

// clock() reports processor time used by the whole process, not hardware cycles or elapsed time,
// so several busy threads can make it run faster than the wall clock.
int64_t ggml_v1_cycles(void) { return (int64_t) clock(); }

// Matches the unit of ggml_v1_cycles: POSIX fixes CLOCKS_PER_SEC at 1000000, so this is 1000.
int64_t ggml_v1_cycles_per_ms(void) { return CLOCKS_PER_SEC/1000; }

//
// debug listing
//

void ggml_v1_print_object(const ggml_v1_object * obj) {
    printf(" - ggml_v1_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size, (const void *) obj->next);
}

void ggml_v1_print_objects(const ggml_v1_context * ctx) {
    // Follows the list from the oldest object to the newest; an empty context prints just the two
    // framing lines.
    const ggml_v1_object * obj = ctx->objects_begin;
    printf("%s: objects in context %p:\n", __func__, (const void *) ctx);
    while (obj != nullptr) {
        ggml_v1_print_object(obj);
        obj = obj->next;
    }
    printf("%s: --- end ---\n", __func__);
}
