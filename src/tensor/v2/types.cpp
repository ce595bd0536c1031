// Element types, their traits, the two tables of row functions and the layout switch.
#include "ggml_v2_internal.h"

#include <stdio.h>
#include <stdlib.h>

// The layout switch: false selects the shuffled family (table A), true the unshuffled one (table B).
extern "C" {
// The blocks carry no mark of their layout, so a row must be read under the same setting it was
// written with. A Q4_0 row packed in one family and decoded in the other has its values in the
// wrong order.
bool quants_unshuffled = false;

// Affects lookups made from now on; a function pointer fetched earlier still belongs to the family
// that was live at that time.
void SetQuantsUnshuffled(bool unshuffled) { quants_unshuffled = unshuffled; }
bool GetQuantsUnshuffled(void) { return quants_unshuffled; }
}

namespace qmre_v2 {

// The flush comes first because abort need not write out buffered streams. The function does not
// return, and missing_row_function relies on that.
void assert_fail(int line, const char* cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", "otherarch/ggml_v2", line, cond);
    fflush(stderr);
    abort();
}

// Indexed directly by the type number, like the three trait tables and both function tables. The
// order must be the same in all of them; note that q8_1b comes last, after the integer types, not
// beside q8_1.
const char* const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT] = {
    "f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0", "q8_1", "i8", "i16", "i32", "q8_1b",
};

// Number of values in one block. Plain types count as blocks of one, which lets the size formulas
// treat them like the quantised types.
const int GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT] = {1, 1, 32, 32, 16, 16, 32, 32, 32, 32, 1, 1, 1, 32};

// Bytes per block, not per value: an entry has to be divided by the matching block size to get the
// cost of one value.
const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT] = {
    sizeof(float),       sizeof(ggml_v2_fp16_t), sizeof(block_q4_0), sizeof(block_q4_1), sizeof(block_q4_2),
    sizeof(block_q4_3),  sizeof(block_q5_0),     sizeof(block_q5_1), sizeof(block_q8_0), sizeof(block_q8_1),
    sizeof(int8_t),      sizeof(int16_t),        sizeof(int32_t),    sizeof(block_q8_1b),
};

// True for exactly the types whose block size is above 1, so a new block format must be entered in
// both tables.
const bool GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT] = {
    false, false, true, true, true, true, true, true, true, true, false, false, false, true,
};

// Table B: the unshuffled family.
const ggml_v2_quantize_fns ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* F16   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_0  */
    {ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0_reference, ggml_v2_quantize_row_q4_0_reference,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q4_1  */
    {ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1_reference, ggml_v2_quantize_row_q4_1_reference,
     ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q4_2  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_3  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q5_0  */
    {ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0_reference, ggml_v2_quantize_row_q5_0_reference,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q5_1  */
    {ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1_reference, ggml_v2_quantize_row_q5_1_reference,
     ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q8_0  */
    {ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q8_1  */
    {nullptr, ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_reference, ggml_v2_quantize_row_q8_1, nullptr,
     GGML_V2_TYPE_Q8_1},
    /* I8    */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I16   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I32   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q8_1B */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
};

// Table A: the shuffled family.
const ggml_v2_quantize_fns ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* F16   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_0  */
    {ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_reference_v2,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q4_1  */
    {ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_reference_v2,
     ggml_v2_quantize_row_q8_1b_v2, ggml_v2_vec_dot_q4_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B},
    /* Q4_2  */
    {ggml_v2_dequantize_row_q4_2_v2, ggml_v2_quantize_row_q4_2_reference_v2, ggml_v2_quantize_row_q4_2_reference_v2,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_2_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q4_3  */
    {ggml_v2_dequantize_row_q4_3_v2, ggml_v2_quantize_row_q4_3_reference_v2, ggml_v2_quantize_row_q4_3_reference_v2,
     ggml_v2_quantize_row_q8_1b_v2, ggml_v2_vec_dot_q4_3_q8_1b_v2, GGML_V2_TYPE_Q8_1B},
    /* Q5_0  */
    {ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_reference_v2, ggml_v2_quantize_row_q5_0_reference_v2,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q5_1  */
    {ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_reference_v2, ggml_v2_quantize_row_q5_1_reference_v2,
     ggml_v2_quantize_row_q8_1b_v2, ggml_v2_vec_dot_q5_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B},
    /* Q8_0  */
    {ggml_v2_dequantize_row_q8_0_v2, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
     ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q8_1  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I8    */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I16   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I32   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q8_1B */
    {nullptr, ggml_v2_quantize_row_q8_1b_v2, ggml_v2_quantize_row_q8_1b_reference_v2, ggml_v2_quantize_row_q8_1b_v2,
     nullptr, GGML_V2_TYPE_Q8_1B},
};

// Returns a copy of the entry for the live layout, and null members come through unchanged. The
// caller must pass a valid type and test the pointers; the require_ functions do both.
ggml_v2_quantize_fns ggml_v2_get_quantize_fn_table(ggml_v2_type type) {
    return quants_unshuffled ? ggml_v2_quantize_fns_unshuffled[type] : ggml_v2_quantize_fns_shuffled[type];
}

namespace {
[[noreturn]] void missing_row_function(ggml_v2_type type, const char* what) {
    char msg[160];
    // The type is range-checked again because live_entry also comes here with numbers outside the
    // name table; those print as "?".
    snprintf(msg, sizeof(msg), "type %s has no %s in the %s block layout", (unsigned)type < GGML_V2_TYPE_COUNT ? GGML_V2_TYPE_NAME[type] : "?",
             what, quants_unshuffled ? "unshuffled" : "shuffled");
    assert_fail(__LINE__, msg);
}
// The cast to unsigned makes a negative type fail the same single comparison. The reference points
// into a constant table, so it stays valid after the switch changes.
const ggml_v2_quantize_fns& live_entry(ggml_v2_type type) {
    if ((unsigned)type >= GGML_V2_TYPE_COUNT) missing_row_function(type, "row functions");
    return quants_unshuffled ? ggml_v2_quantize_fns_unshuffled[type] : ggml_v2_quantize_fns_shuffled[type];
}
}  // namespace

// Stops with a message instead of handing out a null pointer, for example for Q8_1, which has no
// dequantiser in either layout.
ggml_v2_dequantize_row_q_t require_dequantize_row(ggml_v2_type type) {
    const auto f = live_entry(type).dequantize_row_q;
    if (!f) missing_row_function(type, "row dequantiser");
    return f;
}
// The function returned may be the reference quantiser itself, as for Q4_2, whose entry lists it
// in both places.
ggml_v2_quantize_row_q_t require_quantize_row(ggml_v2_type type) {
    const auto f = live_entry(type).quantize_row_q;
    if (!f) missing_row_function(type, "row quantiser");
    return f;
}
// Gives the converter for the right operand, not for the type itself: for Q4_1 it writes Q8_1 rows
// in the unshuffled layout and Q8_1B rows in the shuffled one. Its output must match what the
// function from require_vec_dot reads.
ggml_v2_quantize_row_q_t require_quantize_row_dot(ggml_v2_type type) {
    const auto f = live_entry(type).quantize_row_q_dot;
    if (!f) missing_row_function(type, "dot-product quantiser");
    return f;
}
// Having a dot-product quantiser does not imply a dot product: unshuffled Q8_1 has the first but
// stops here.
ggml_v2_vec_dot_q_t require_vec_dot(ggml_v2_type type) {
    const auto f = live_entry(type).vec_dot_q;
    if (!f) missing_row_function(type, "dot product");
    return f;
}

// ---- shape predicates ----
bool is_contiguous(const ggml_v2_tensor* t) {
    // Strides are in bytes but ne[0] counts values, so the row size is divided by the block size.
    // A Q4_0 row of 64 values must have nb[1] equal to two blocks.
    const uint64_t bs = (uint64_t)GGML_V2_BLCK_SIZE[t->type];
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] && t->nb[1] == (t->nb[0] * t->ne[0]) / bs &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}
// Leaves nb[1] unchecked, so rows may be followed by padding, while planes and volumes must still
// be packed from whole padded rows.
bool is_padded_1d(const ggml_v2_tensor* t) {
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}
// Compares sizes only; type and strides may differ.
bool are_same_shape(const ggml_v2_tensor* a, const ggml_v2_tensor* b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}
bool is_scalar(const ggml_v2_tensor* t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
// The three tests are nested: a scalar also passes as a vector, and a vector as a matrix.
bool is_vector(const ggml_v2_tensor* t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool is_matrix(const ggml_v2_tensor* t) { return t->ne[2] == 1 && t->ne[3] == 1; }
// Each size of b must be a whole multiple of the size in a, so sizes {4, 1, 1, 1} repeat into {4,
// 3, 1, 1} but {4, 2, 1, 1} do not. The sizes of a must not be zero, as they are divisors.
bool can_repeat(const ggml_v2_tensor* a, const ggml_v2_tensor* b) {
    return (b->ne[0] % a->ne[0] == 0) && (b->ne[1] % a->ne[1] == 0) && (b->ne[2] % a->ne[2] == 0) &&
           (b->ne[3] % a->ne[3] == 0);
}
// The shared dimension is the row length ne[0], because rows are multiplied with rows. ne[1] is
// free on both sides: {64, 10} and {64, 7} match.
bool can_mul_mat(const ggml_v2_tensor* a, const ggml_v2_tensor* b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}
// Judged by strides alone: in an ordinary tensor a step along a row is no larger than a step
// between rows, and swapping the first two dimensions reverses that.
bool is_transposed(const ggml_v2_tensor* t) { return t->nb[0] > t->nb[1]; }

}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

int ggml_v2_blck_size(ggml_v2_type type) { return GGML_V2_BLCK_SIZE[type]; }
size_t ggml_v2_type_size(ggml_v2_type type) { return GGML_V2_TYPE_SIZE[type]; }
// Bytes per value as a fraction, since a quantised value can take less than one byte; for F32 it
// is 4 / 1 = 4.
float ggml_v2_type_sizef(ggml_v2_type type) {
    return ((float)GGML_V2_TYPE_SIZE[type]) / (float)GGML_V2_BLCK_SIZE[type];
}
const char* ggml_v2_type_name(ggml_v2_type type) { return GGML_V2_TYPE_NAME[type]; }
// For a quantised tensor this is the size of a whole block, not of one value.
size_t ggml_v2_element_size(const ggml_v2_tensor* tensor) { return GGML_V2_TYPE_SIZE[tensor->type]; }
bool ggml_v2_is_quantized(ggml_v2_type type) { return GGML_V2_IS_QUANTIZED[type]; }

// Reads the unshuffled table whatever the switch says, unlike ggml_v2_get_quantize_fn_table.
// Members may be null, for instance for Q4_2.
ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return ggml_v2_quantize_fns_unshuffled[i];
}

// Build features of this library (constants, nothing is probed).
int ggml_v2_cpu_has_avx(void) { return 1; }
// A fixed answer, so a 1 here says nothing about the machine the program is running on.
int ggml_v2_cpu_has_avx2(void) { return 1; }
int ggml_v2_cpu_has_avx512(void) { return 0; }
int ggml_v2_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v2_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v2_cpu_has_fma(void) { return 1; }
int ggml_v2_cpu_has_neon(void) { return 0; }
int ggml_v2_cpu_has_arm_fma(void) { return 0; }
int ggml_v2_cpu_has_f16c(void) { return 1; }
int ggml_v2_cpu_has_fp16_va(void) { return 0; }
int ggml_v2_cpu_has_wasm_simd(void) { return 0; }
// The GPU matrix products count as a BLAS and as a GPU BLAS; a machine without a device computes them on
// the CPU through the same library.
int ggml_v2_cpu_has_blas(void) { return 1; }
int ggml_v2_cpu_has_cublas(void) { return 1; }
int ggml_v2_cpu_has_clblast(void) { return 0; }
// Derived from the two back ends above, so it follows if either constant changes; at present it is
// 1.
int ggml_v2_cpu_has_gpublas(void) { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
int ggml_v2_cpu_has_sse3(void) { return 1; }
int ggml_v2_cpu_has_vsx(void) { return 0; }

}  // extern "C"
