// Internal declarations of tensor library v2: assertions, block records, half-precision tables,
// the row functions of both layout families and helpers shared by the kernels.
#pragma once

#include "ggml_v2.h"

#include <string.h>

#if defined(__F16C__)
#include <immintrin.h>
#endif

// Assertion of the library's own contract: prints the condition and aborts.
#define GGML_V2_ASSERT(x)                                                                                          \
    do {                                                                                                           \
        if (!(x)) ::qmre_v2::assert_fail(__LINE__, #x);                                                            \
    } while (0)

#define GGML_V2_UNUSED(x) (void)(x)


// A context: a fixed arena of objects (header + tensor record [+ data]) in one of 64 process-wide slots.
struct ggml_v2_context {
    size_t mem_size;
    void* mem_buffer;
    bool mem_buffer_owned;
    bool no_alloc;
    int32_t n_objects;
    struct ggml_v2_object* objects_begin;
    struct ggml_v2_object* objects_end;
    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch scratch_save;
};

namespace qmre_v2 {

// Prints "GGML_V2_ASSERT: otherarch/ggml_v2:<line>: <cond>" on standard error and aborts.
[[noreturn]] void assert_fail(int line, const char* cond);

// Values per block of the quantised types.
constexpr int QK4_0 = 32;
constexpr int QK4_1 = 32;
constexpr int QK4_2 = 16;
constexpr int QK4_3 = 16;
constexpr int QK5_0 = 32;
constexpr int QK5_1 = 32;
constexpr int QK8_0 = 32;
constexpr int QK8_1 = 32;
constexpr int QK8_1B = 32;

// ---- block records (packed, little-endian; identical in both layout families) ----
struct block_q4_0 {
    float d;
    uint8_t qs[16];
};
struct block_q4_1 {
    float d;
    float m;
    uint8_t qs[16];
};
struct block_q4_2 {
    ggml_v2_fp16_t d;
    uint8_t qs[8];
};
struct block_q4_3 {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint8_t qs[8];
};
struct block_q5_0 {
    ggml_v2_fp16_t d;
    uint8_t qh[4];  // 32-bit word, not 4-byte aligned inside an array of blocks
    uint8_t qs[16];
};
struct block_q5_1 {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint8_t qh[4];
    uint8_t qs[16];
};
struct block_q8_0 {
    float d;
    int8_t qs[32];
};
struct block_q8_1 {
    float d;
    float s;
    int8_t qs[32];
};
struct block_q8_1b {
    float d;
    float s0;
    float s1;
    int8_t qs[32];
};
static_assert(sizeof(block_q4_0) == 20, "block_q4_0 size");
static_assert(sizeof(block_q4_1) == 24, "block_q4_1 size");
static_assert(sizeof(block_q4_2) == 10, "block_q4_2 size");
static_assert(sizeof(block_q4_3) == 12, "block_q4_3 size");
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 size");
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 size");
static_assert(sizeof(block_q8_0) == 36, "block_q8_0 size");
static_assert(sizeof(block_q8_1) == 40, "block_q8_1 size");
static_assert(sizeof(block_q8_1b) == 44, "block_q8_1b size");

static inline uint32_t load_qh(const uint8_t* qh) {
    uint32_t v;
    memcpy(&v, qh, 4);
    return v;
}
static inline void store_qh(uint8_t* qh, uint32_t v) { memcpy(qh, &v, 4); }

// ---- type traits ----
extern const char* const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT];
extern const int GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT];
extern const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT];
extern const bool GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT];

extern const char* const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT];
extern const char* const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT];

// ---- half precision ----
extern float ggml_v2_table_f32_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

// Fills the four tables; called once from the first ggml_v2_init.
void fill_fp16_tables();

static inline float fp16_to_fp32(ggml_v2_fp16_t h) { return ggml_v2_table_f32_f16[h]; }
static inline ggml_v2_fp16_t fp32_to_fp16(float f) {
    return (ggml_v2_fp16_t)_cvtss_sh(f, 0);  // round to nearest, ties to even
}
// Exact conversion by instruction (used to fill the table).
static inline float fp16_to_fp32_exact(ggml_v2_fp16_t h) { return _cvtsh_ss(h); }

// ---- the two function tables ----
extern const ggml_v2_quantize_fns ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_COUNT];  // table B
extern const ggml_v2_quantize_fns ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_COUNT];    // table A

// The entry of the family that the layout switch selects now.
ggml_v2_quantize_fns ggml_v2_get_quantize_fn_table(ggml_v2_type type);

// Live-table row functions that must exist: a type without them in the live family stops the process
// with a message naming the type, the function and the family (never a call through NULL).
ggml_v2_dequantize_row_q_t require_dequantize_row(ggml_v2_type type);
ggml_v2_quantize_row_q_t require_quantize_row(ggml_v2_type type);
ggml_v2_quantize_row_q_t require_quantize_row_dot(ggml_v2_type type);
ggml_v2_vec_dot_q_t require_vec_dot(ggml_v2_type type);

bool is_contiguous(const ggml_v2_tensor* t);
bool is_padded_1d(const ggml_v2_tensor* t);
bool are_same_shape(const ggml_v2_tensor* a, const ggml_v2_tensor* b);
bool is_scalar(const ggml_v2_tensor* t);
bool is_vector(const ggml_v2_tensor* t);
bool is_matrix(const ggml_v2_tensor* t);
bool can_repeat(const ggml_v2_tensor* a, const ggml_v2_tensor* b);
bool can_mul_mat(const ggml_v2_tensor* a, const ggml_v2_tensor* b);
bool is_transposed(const ggml_v2_tensor* t);

// Tensor library v2's acceptance rule for GPU matrix products, from types and shapes alone;
// ggml_v2_cuda_can_mul_mat answers it when the process has a device (cuda/product_rules.cpp).
bool cuda_product_accepted(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, const ggml_v2_tensor* dst);

// Executor steps: plans every node (n_tasks) and returns the largest work-buffer need; then makes sure
// the graph has a work buffer for that need plus 64 bytes per extra thread.
size_t graph_plan(ggml_v2_cgraph* cgraph, int n_threads);
void graph_prepare_work(ggml_v2_context* ctx, ggml_v2_cgraph* cgraph, int n_threads, size_t need);

// Scratch save/load around parameter tensors.
void scratch_save(ggml_v2_context* ctx);
void scratch_load(ggml_v2_context* ctx);

// ---- row functions (names of the layout families: `_v2` marks the shuffled, older layout) ----
// Dequantisers.
void ggml_v2_dequantize_row_q4_0(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_1(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_0(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_1(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q8_0(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_0_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_1_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_2_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_3_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_0_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_1_v2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q8_0_v2(const void* x, float* y, int k);

// Reference quantisers (scalar; these write model files).
void ggml_v2_quantize_row_q4_0_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_0_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_1_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_0_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_0_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_2_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_3_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_0_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_1_reference_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1b_reference_v2(const float* x, void* y, int k);

// Run-time quantisers that differ from their references.
void ggml_v2_quantize_row_q8_0(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1b_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_0_v2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_v2(const float* x, void* y, int k);

// Dot products.
void ggml_v2_vec_dot_q4_0_q8_0(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q8_0_q8_0(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_0_q8_0_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1b_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_2_q8_0_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_3_q8_1b_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1b_v2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q8_0_q8_0_v2(int n, float* s, const void* x, const void* y);

// Two-column forms of the dot products for matrix products: the dot products of one left row with
// two right rows, each bit for bit what the one-column function gives, the left blocks unpacked
// once for both. vec_dot2_of returns the form of a table's dot product, or NULL when it has none.
typedef void (*ggml_v2_vec_dot2_q_t)(int n, float* s0, float* s1, const void* x, const void* y0, const void* y1);
ggml_v2_vec_dot2_q_t vec_dot2_of(ggml_v2_vec_dot_q_t vec_dot);

// Portable scalar forms of every function that has a vector form above; the vector forms give the
// same bits (the tests hold them to it).
namespace scalar {
void dequantize_row_q4_0(const void* x, float* y, int k);
void dequantize_row_q4_1(const void* x, float* y, int k);
void dequantize_row_q5_0(const void* x, float* y, int k);
void dequantize_row_q5_1(const void* x, float* y, int k);
void dequantize_row_q8_0(const void* x, float* y, int k);
void dequantize_row_q4_0_v2(const void* x, float* y, int k);
void dequantize_row_q4_1_v2(const void* x, float* y, int k);
void dequantize_row_q4_2_v2(const void* x, float* y, int k);
void dequantize_row_q4_3_v2(const void* x, float* y, int k);
void dequantize_row_q5_0_v2(const void* x, float* y, int k);
void dequantize_row_q5_1_v2(const void* x, float* y, int k);

void quantize_row_q8_0(const float* x, void* y, int k);
void quantize_row_q8_1(const float* x, void* y, int k);
void quantize_row_q8_1b_v2(const float* x, void* y, int k);
void quantize_row_q4_0_v2(const float* x, void* y, int k);
void quantize_row_q4_1_v2(const float* x, void* y, int k);

void vec_dot_q4_0_q8_0(int n, float* s, const void* x, const void* y);
void vec_dot_q4_1_q8_1(int n, float* s, const void* x, const void* y);
void vec_dot_q5_0_q8_0(int n, float* s, const void* x, const void* y);
void vec_dot_q5_1_q8_1(int n, float* s, const void* x, const void* y);
void vec_dot_q8_0_q8_0(int n, float* s, const void* x, const void* y);
void vec_dot_q4_0_q8_0_v2(int n, float* s, const void* x, const void* y);
void vec_dot_q4_1_q8_1b_v2(int n, float* s, const void* x, const void* y);
void vec_dot_q4_2_q8_0_v2(int n, float* s, const void* x, const void* y);
void vec_dot_q4_3_q8_1b_v2(int n, float* s, const void* x, const void* y);
void vec_dot_q5_0_q8_0_v2(int n, float* s, const void* x, const void* y);
void vec_dot_q5_1_q8_1b_v2(int n, float* s, const void* x, const void* y);
}  // namespace scalar

}  // namespace qmre_v2
