// Stand-ins for the kernel families that this build does not carry yet. Each stops the process with
// a message that names the operation; a family's real source file replaces its lines here.
#include "kernels.h"

namespace qmre_v2 {

#define V2_PENDING_1(name, label) \
    void ggml_v2_compute_forward_##name(params_t, tensor_t, ggml_v2_tensor*) { kernel_not_built(label); }
#define V2_PENDING_2(name, label) \
    void ggml_v2_compute_forward_##name(params_t, tensor_t, tensor_t, ggml_v2_tensor*) { kernel_not_built(label); }
#define V2_PENDING_3(name, label)                                                                       \
    void ggml_v2_compute_forward_##name(params_t, tensor_t, tensor_t, tensor_t, ggml_v2_tensor*) {      \
        kernel_not_built(label);                                                                        \
    }

// copy, conversion and addition (ADD of F32 tensors is built, in kernels_copy_add.cpp)
V2_PENDING_1(dup, "DUP/CPY/CONT")
V2_PENDING_2(add1, "ADD1")

// element-wise and reductions (MUL is built, in kernels_elementwise.cpp)
V2_PENDING_2(sub, "SUB")
V2_PENDING_2(div, "DIV")
V2_PENDING_1(sqr, "SQR")
V2_PENDING_1(sqrt, "SQRT")
V2_PENDING_1(log, "LOG")
V2_PENDING_1(sum, "SUM")
V2_PENDING_1(sum_rows, "SUM_ROWS")
V2_PENDING_1(mean, "MEAN")
V2_PENDING_1(abs, "ABS")
V2_PENDING_1(sgn, "SGN")
V2_PENDING_1(neg, "NEG")
V2_PENDING_1(step, "STEP")
V2_PENDING_1(relu, "RELU")
V2_PENDING_1(gelu, "GELU")
V2_PENDING_1(silu, "SILU")
V2_PENDING_2(scale, "SCALE")
void ggml_v2_compute_forward_map_unary(params_t, tensor_t, ggml_v2_tensor*, ggml_v2_map_unary_fn) {
    kernel_not_built("MAP_UNARY");
}
void ggml_v2_compute_forward_map_binary(params_t, tensor_t, tensor_t, ggml_v2_tensor*, ggml_v2_map_binary_fn) {
    kernel_not_built("MAP_BINARY");
}

// normalisation, soft-max, rows, ALiBi
V2_PENDING_1(norm, "NORM")
V2_PENDING_1(rms_norm, "RMS_NORM")
V2_PENDING_1(soft_max, "SOFT_MAX")
V2_PENDING_2(get_rows, "GET_ROWS")
V2_PENDING_2(alibi, "ALIBI")

// shape and gradient kernels
V2_PENDING_3(acc, "ACC")
V2_PENDING_1(repeat, "REPEAT")
V2_PENDING_2(silu_back, "SILU_BACK")
V2_PENDING_2(rms_norm_back, "RMS_NORM_BACK")
V2_PENDING_3(set, "SET")
V2_PENDING_3(get_rows_back, "GET_ROWS_BACK")
V2_PENDING_1(diag, "DIAG")
void ggml_v2_compute_forward_diag_mask(params_t, tensor_t, tensor_t, ggml_v2_tensor*, float) {
    kernel_not_built("DIAG_MASK_INF/DIAG_MASK_ZERO");
}

// matrix products
V2_PENDING_2(mul_mat_f32, "MUL_MAT (f32)")
V2_PENDING_2(mul_mat_f16_f32, "MUL_MAT (f16 x f32)")
V2_PENDING_2(mul_mat_q_f32, "MUL_MAT (quantised x f32)")

// rotary embedding, convolution
V2_PENDING_2(rope, "ROPE")
V2_PENDING_2(rope_back, "ROPE_BACK")
V2_PENDING_2(conv_1d_1s, "CONV_1D_1S")
V2_PENDING_2(conv_1d_2s, "CONV_1D_2S")

// fused attention and feed-forward
void ggml_v2_compute_forward_flash_attn_f32(params_t, tensor_t, tensor_t, tensor_t, bool, ggml_v2_tensor*) {
    kernel_not_built("FLASH_ATTN (f32)");
}
void ggml_v2_compute_forward_flash_attn_f16(params_t, tensor_t, tensor_t, tensor_t, bool, ggml_v2_tensor*) {
    kernel_not_built("FLASH_ATTN (f16)");
}
void ggml_v2_compute_forward_flash_ff(params_t, tensor_t, tensor_t, tensor_t, tensor_t, tensor_t, ggml_v2_tensor*) {
    kernel_not_built("FLASH_FF");
}

}  // namespace qmre_v2
