// Kernels of the compute dispatcher, one family per source file. Each takes the phase parameters
// first, then its operands, then the destination node.
#pragma once

#include "ggml_v2_internal.h"

namespace qmre_v2 {

using params_t = const ggml_v2_compute_params*;
using tensor_t = const ggml_v2_tensor*;

// Copy, conversion and addition (kernels_copy_add.cpp).
void ggml_v2_compute_forward_dup_same_cont(params_t params, tensor_t src0, ggml_v2_tensor* dst);
// Two contiguous tensors of one type are copied block by block whatever that type is; otherwise
// the source must be F16 or F32. Shapes may differ as long as the element counts agree.
void ggml_v2_compute_forward_dup(params_t params, tensor_t src0, ggml_v2_tensor* dst);
// There is no broadcasting: both operands and dst must have the same shape. The type of src0
// selects the kernel, and an F16 or quantized src0 requires a dst of that same type.
void ggml_v2_compute_forward_add(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
// Here src1 must be a scalar, which is added to each element of src0. Only src0 and dst have to
// agree in shape.
void ggml_v2_compute_forward_add1(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);

// Element-wise and reduction kernels on F32 (kernels_elementwise.cpp).
void ggml_v2_compute_forward_sub(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
// The const in tensor_t protects the fields of an operand's node, not the memory its data pointer
// leads to. The node a kernel may modify is dst, passed without const.
void ggml_v2_compute_forward_mul(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_div(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sqr(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sqrt(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_log(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sum(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sum_rows(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mean(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_abs(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sgn(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_neg(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_step(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_relu(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_gelu(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_silu(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_scale(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
// The callback follows dst, after the usual operands, so the caller must hand it over separately
// from the tensors.
void ggml_v2_compute_forward_map_unary(params_t params, tensor_t src0, ggml_v2_tensor* dst,
                                       ggml_v2_map_unary_fn fun);
void ggml_v2_compute_forward_map_binary(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst,
                                        ggml_v2_map_binary_fn fun);

// Normalisation, soft-max, row gathering and ALiBi (kernels_norm.cpp).
void ggml_v2_compute_forward_norm(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_rms_norm(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_soft_max(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_get_rows(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_alibi(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);

// Shape and gradient kernels (kernels_shape.cpp).
void ggml_v2_compute_forward_acc(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_repeat(params_t params, tensor_t src0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_silu_back(params_t params, tensor_t src0, tensor_t grad, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_rms_norm_back(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_set(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_get_rows_back(params_t params, tensor_t src0, tensor_t src1, tensor_t opt0,
                                           ggml_v2_tensor* dst);
void ggml_v2_compute_forward_diag(params_t params, tensor_t src0, ggml_v2_tensor* dst);
// The trailing value is a plain float, passed by the caller beside the tensor operands.
void ggml_v2_compute_forward_diag_mask(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst,
                                       float value);

// Matrix products (kernels_mul_mat.cpp) and the plain-row dot products they share with the
// convolution and fused kernels.
void ggml_v2_vec_dot_f32(int n, float* s, const float* x, const float* y);
// The result is written through s as F32 although both rows are F16, and n counts elements. The
// convolution passes an uninitialised float as s, so an implementation has to overwrite it and not
// accumulate into it.
void ggml_v2_vec_dot_f16(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y);
// s[0] = dot of y with the row at x, s[1] = dot of y with the row xs bytes further.
void ggml_v2_vec_dot_f16_unroll(int n, int xs, float* s, const void* x, const ggml_v2_fp16_t* y);
// Addition switches on the type of src0 inside one entry point. The matrix product is declared as
// separate functions instead, which leaves the choice between them to the caller.
void ggml_v2_compute_forward_mul_mat_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mul_mat_f16_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mul_mat_q_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);

// Rotary position embedding (kernels_rope.cpp).
void ggml_v2_compute_forward_rope(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
// It has the same parameter list as the forward rotation, so the compiler will not notice if a
// caller mixes up the two.
void ggml_v2_compute_forward_rope_back(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);

// One-dimensional convolution (kernels_conv.cpp).
void ggml_v2_compute_forward_conv_1d_1s(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);
// Output i is centred on input sample 2 * i. With 3 taps, output 1 combines samples 1, 2 and 3;
// samples beyond either end count as zero. The INIT phase must have finished before COMPUTE
// starts, because COMPUTE reads only the data repacked into the work buffer. The kernel src0 is
// F16 or F32 with an odd number of taps, while src1 and dst are F32.
void ggml_v2_compute_forward_conv_1d_2s(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst);

// Fused attention and feed-forward (kernels_flash.cpp).
void ggml_v2_compute_forward_flash_attn_f32(params_t params, tensor_t q, tensor_t k, tensor_t v, bool masked,
                                            ggml_v2_tensor* dst);
// Its signature equals that of the F32 variant, so here too the caller selects the function. The
// masked flag is a plain bool passed between the operands and dst.
void ggml_v2_compute_forward_flash_attn_f16(params_t params, tensor_t q, tensor_t k, tensor_t v, bool masked,
                                            ggml_v2_tensor* dst);
// Takes five operands ahead of dst, more than any other kernel declared here, so their order
// deserves care at the call.
void ggml_v2_compute_forward_flash_ff(params_t params, tensor_t a, tensor_t b0, tensor_t b1, tensor_t c0,
                                      tensor_t c1, ggml_v2_tensor* dst);

}  // namespace qmre_v2
