// Internal declarations of tensor library v1, shared by its source files and
// its tests. Nothing here has C linkage: everything lives in namespace qmre_v1.
#pragma once

#include "ggml_v1.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define GGML_V1_SOURCE_PATH "otherarch/ggml_v1"

#define GGML_V1_ASSERT(x)                                                                   \
    do {                                                                                    \
        if (!(x)) {                                                                         \
            fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", GGML_V1_SOURCE_PATH, __LINE__, #x); \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

#define GGML_V1_QK 32 // values per quantised block

namespace qmre_v1 {

extern const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT];
extern const size_t  GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT];

extern const char * GGML_V1_OP_LABEL[GGML_V1_OP_COUNT];
extern const char * GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT];

// Half-precision lookup tables, filled by the first ggml_v1_init.
extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];
extern float          ggml_v1_table_f32_f16[1 << 16];

inline float fp16_to_fp32_table(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }

// Hardware conversions (F16C), rounding to nearest even.
float          fp16_to_fp32_hw(ggml_v1_fp16_t h);
ggml_v1_fp16_t fp32_to_fp16_hw(float f);

// Shape predicates.
bool ggml_v1_is_scalar(const ggml_v1_tensor * tensor);
bool ggml_v1_is_vector(const ggml_v1_tensor * tensor);
bool ggml_v1_is_matrix(const ggml_v1_tensor * tensor);
bool ggml_v1_can_mul_mat(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1);
bool ggml_v1_is_contiguous(const ggml_v1_tensor * tensor);
bool ggml_v1_is_padded_1d(const ggml_v1_tensor * tensor);
bool ggml_v1_are_same_shape(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1);
bool ggml_v1_can_repeat(const ggml_v1_tensor * t0, const ggml_v1_tensor * t1);

// Graph building (shared with the backward builder).
// Returns false (graph marked failed) when the graph has no room left.
bool ggml_v1_graph_add_recursive(ggml_v1_cgraph * cgraph, ggml_v1_tensor * node);

// A kernel that refuses its operands (bad row index, rotation wider than the
// row) reports it here; the executor then stops the graph. Kernels that can
// refuse run as one task on the calling thread.
void ggml_v1_kernel_refuse();
bool ggml_v1_kernel_take_refusal();

// Op dispatcher.
void ggml_v1_compute_forward(const ggml_v1_compute_params * params, ggml_v1_tensor * tensor);

// Row kernels.
void ggml_v1_vec_dot_f32(int n, float * s, const float * x, const float * y);
void ggml_v1_vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y);
void ggml_v1_vec_dot_q4_0(int n, float * s, const void * x, const void * y);
void ggml_v1_vec_dot_q4_1(int n, float * s, const void * x, const void * y);
void ggml_v1_vec_mad_f32(int n, float * y, const float * x, float v);
void ggml_v1_vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v);
void ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v);
void ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v);
void ggml_v1_quantize_row_q4_0(const float * x, void * y, int k);
void ggml_v1_quantize_row_q4_1(const float * x, void * y, int k);

// Forward kernels.
void ggml_v1_compute_forward_mul_mat(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);

void ggml_v1_compute_forward_dup_f16(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_dup_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_1s(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_2s(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f32(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * q, const ggml_v1_tensor * k, const ggml_v1_tensor * v, bool masked, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f16(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * q, const ggml_v1_tensor * k, const ggml_v1_tensor * v, bool masked, ggml_v1_tensor * dst);

// Element-wise and row kernels (F32 unless the name says otherwise).
void ggml_v1_compute_forward_add_f32 (const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_sub_f32 (const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_mul_f32 (const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_div_f32 (const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_unary_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst, ggml_v1_op op);
void ggml_v1_compute_forward_sum_f32 (const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_mean_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_repeat_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_gelu_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_norm_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_scale_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_get_rows(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_diag_mask_inf_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_soft_max_f32(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_rope(const ggml_v1_compute_params * params, const ggml_v1_tensor * src0, const ggml_v1_tensor * src1, ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_ff_f16(const ggml_v1_compute_params * params,
        const ggml_v1_tensor * a, const ggml_v1_tensor * b0, const ggml_v1_tensor * b1,
        const ggml_v1_tensor * c0, const ggml_v1_tensor * c1, ggml_v1_tensor * dst);

// True when a rotation over n_dims values stays inside rows of ne0 values.
inline bool ggml_v1_rope_fits(int n_dims, int ne0) {
    if (n_dims <= 0) return true; // rotates nothing
    const int64_t last = ((int64_t) n_dims + 1) / 2 * 2; // one past the last element touched
    return last <= ne0;
}

} // namespace qmre_v1
