// The per-node dispatcher: runs one phase of one node on one thread by the node's operation.
#include "kernels.h"

#include <math.h>

using namespace qmre_v2;

namespace {

// Stops the process for a source that is not F32, before its kernel is entered. Only the type is
// read, so the tensor must not be null, and the cases below apply it to src0 alone: a wrong type
// in src1 is not caught here.
inline void require_f32(const ggml_v2_tensor* t) {
    if (t->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
}

}  // namespace

// Hands params unchanged to exactly one kernel and does not look at the phase or thread itself, so
// the type checks below run again on every call for the same node. The tensor must not be null,
// since its fields are read straight away.
extern "C" void ggml_v2_compute_forward(const ggml_v2_compute_params* params, ggml_v2_tensor* tensor) {
    GGML_V2_ASSERT(params);
    // Sources are only copied here and may be null for operations that take fewer inputs; a case
    // dereferences them only where it needs their type.
    const ggml_v2_tensor* src0 = tensor->src0;
    const ggml_v2_tensor* src1 = tensor->src1;

    // A new operation needs its own case: without one it lands in the default branch, which
    // returns without an error and leaves the tensor's data as it was.
    switch (tensor->op) {
        // These nodes only describe existing data with another shape or other strides, so there is
        // nothing to compute.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE:
            break;
        // Three operations share one copying kernel. It is not given src1, so the destination of a
        // CPY is known to it only through the tensor itself.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT:
            ggml_v2_compute_forward_dup(params, src0, tensor);
            break;
        // No F32 check for ADD and ADD1: src0 goes on with whatever type it has, and telling the
        // types apart is left to the kernel.
        case GGML_V2_OP_ADD: ggml_v2_compute_forward_add(params, src0, src1, tensor); break;
        case GGML_V2_OP_ADD1: ggml_v2_compute_forward_add1(params, src0, src1, tensor); break;
        case GGML_V2_OP_ACC:
            require_f32(src0);
            ggml_v2_compute_forward_acc(params, src0, src1, tensor->opt[0], tensor);
            break;
        case GGML_V2_OP_SUB: require_f32(src0); ggml_v2_compute_forward_sub(params, src0, src1, tensor); break;
        case GGML_V2_OP_MUL: require_f32(src0); ggml_v2_compute_forward_mul(params, src0, src1, tensor); break;
        case GGML_V2_OP_DIV: require_f32(src0); ggml_v2_compute_forward_div(params, src0, src1, tensor); break;
        case GGML_V2_OP_SQR: require_f32(src0); ggml_v2_compute_forward_sqr(params, src0, tensor); break;
        case GGML_V2_OP_SQRT: require_f32(src0); ggml_v2_compute_forward_sqrt(params, src0, tensor); break;
        case GGML_V2_OP_LOG: require_f32(src0); ggml_v2_compute_forward_log(params, src0, tensor); break;
        case GGML_V2_OP_SUM: require_f32(src0); ggml_v2_compute_forward_sum(params, src0, tensor); break;
        case GGML_V2_OP_SUM_ROWS: require_f32(src0); ggml_v2_compute_forward_sum_rows(params, src0, tensor); break;
        case GGML_V2_OP_MEAN: require_f32(src0); ggml_v2_compute_forward_mean(params, src0, tensor); break;
        case GGML_V2_OP_ABS: require_f32(src0); ggml_v2_compute_forward_abs(params, src0, tensor); break;
        case GGML_V2_OP_SGN: require_f32(src0); ggml_v2_compute_forward_sgn(params, src0, tensor); break;
        case GGML_V2_OP_NEG: require_f32(src0); ggml_v2_compute_forward_neg(params, src0, tensor); break;
        case GGML_V2_OP_STEP: require_f32(src0); ggml_v2_compute_forward_step(params, src0, tensor); break;
        case GGML_V2_OP_RELU: require_f32(src0); ggml_v2_compute_forward_relu(params, src0, tensor); break;
        case GGML_V2_OP_GELU: require_f32(src0); ggml_v2_compute_forward_gelu(params, src0, tensor); break;
        case GGML_V2_OP_SILU: require_f32(src0); ggml_v2_compute_forward_silu(params, src0, tensor); break;
        case GGML_V2_OP_SCALE: require_f32(src0); ggml_v2_compute_forward_scale(params, src0, src1, tensor); break;
        // The callback travels as raw bytes in the data of opt[0], which must hold at least
        // sizeof(fun) bytes. Copying them with memcpy avoids casting a data pointer to a function
        // pointer type and needs no alignment. The stored address has meaning only within the
        // process that wrote it.
        case GGML_V2_OP_MAP_UNARY: {
            ggml_v2_map_unary_fn fun;
            memcpy(&fun, tensor->opt[0]->data, sizeof(fun));
            require_f32(src0);
            ggml_v2_compute_forward_map_unary(params, src0, tensor, fun);
        } break;
        case GGML_V2_OP_MAP_BINARY: {
            ggml_v2_map_binary_fn fun;
            memcpy(&fun, tensor->opt[0]->data, sizeof(fun));
            require_f32(src0);
            ggml_v2_compute_forward_map_binary(params, src0, src1, tensor, fun);
        } break;
        case GGML_V2_OP_NORM: require_f32(src0); ggml_v2_compute_forward_norm(params, src0, tensor); break;
        case GGML_V2_OP_RMS_NORM: require_f32(src0); ggml_v2_compute_forward_rms_norm(params, src0, tensor); break;
        case GGML_V2_OP_SOFT_MAX: require_f32(src0); ggml_v2_compute_forward_soft_max(params, src0, tensor); break;
        // This check excludes types instead of listing the allowed ones: I8, I16 and I32 abort,
        // while F32, F16 and the quantized types pass, as would a type added later.
        case GGML_V2_OP_GET_ROWS:
            if (src0->type == GGML_V2_TYPE_I8 || src0->type == GGML_V2_TYPE_I16 || src0->type == GGML_V2_TYPE_I32)
                GGML_V2_ASSERT(false);
            ggml_v2_compute_forward_get_rows(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_ALIBI:
            if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
            ggml_v2_compute_forward_alibi(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_REPEAT: ggml_v2_compute_forward_repeat(params, src0, tensor); break;
        case GGML_V2_OP_SILU_BACK: ggml_v2_compute_forward_silu_back(params, src0, src1, tensor); break;
        case GGML_V2_OP_RMS_NORM_BACK: ggml_v2_compute_forward_rms_norm_back(params, src0, src1, tensor); break;
        case GGML_V2_OP_SET: ggml_v2_compute_forward_set(params, src0, src1, tensor->opt[0], tensor); break;
        case GGML_V2_OP_GET_ROWS_BACK:
            ggml_v2_compute_forward_get_rows_back(params, src0, src1, tensor->opt[0], tensor);
            break;
        case GGML_V2_OP_DIAG: ggml_v2_compute_forward_diag(params, src0, tensor); break;
        // Both mask operations use one kernel and differ only in the fill value. With minus
        // infinity a following soft max gives the masked entries weight zero: scores 1, 1, -inf
        // become 0.5, 0.5, 0.
        case GGML_V2_OP_DIAG_MASK_INF:
            require_f32(src0);
            ggml_v2_compute_forward_diag_mask(params, src0, src1, tensor, -INFINITY);
            break;
        case GGML_V2_OP_DIAG_MASK_ZERO:
            require_f32(src0);
            ggml_v2_compute_forward_diag_mask(params, src0, src1, tensor, 0.0f);
            break;
        // The type of src0 alone picks the kernel; src1 is not checked here. Quantized types are
        // listed one by one and share a kernel, so a new one must be added to the list or its
        // products abort in the inner default.
        case GGML_V2_OP_MUL_MAT:
            switch (src0->type) {
                case GGML_V2_TYPE_F32: ggml_v2_compute_forward_mul_mat_f32(params, src0, src1, tensor); break;
                case GGML_V2_TYPE_F16: ggml_v2_compute_forward_mul_mat_f16_f32(params, src0, src1, tensor); break;
                case GGML_V2_TYPE_Q4_0:
                case GGML_V2_TYPE_Q4_1:
                case GGML_V2_TYPE_Q4_2:
                case GGML_V2_TYPE_Q4_3:
                case GGML_V2_TYPE_Q5_0:
                case GGML_V2_TYPE_Q5_1:
                case GGML_V2_TYPE_Q8_0:
                case GGML_V2_TYPE_Q8_1:
                case GGML_V2_TYPE_Q8_1B:
                    ggml_v2_compute_forward_mul_mat_q_f32(params, src0, src1, tensor);
                    break;
                default: GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_ROPE: ggml_v2_compute_forward_rope(params, src0, src1, tensor); break;
        case GGML_V2_OP_ROPE_BACK: ggml_v2_compute_forward_rope_back(params, src0, src1, tensor); break;
        case GGML_V2_OP_CONV_1D_1S: ggml_v2_compute_forward_conv_1d_1s(params, src0, src1, tensor); break;
        case GGML_V2_OP_CONV_1D_2S: ggml_v2_compute_forward_conv_1d_2s(params, src0, src1, tensor); break;
        // The mask switch is the first element of opt[1] and must be exactly 0 or 1; a 2 aborts
        // instead of counting as true. opt[0] is the third input beside src0 and src1.
        case GGML_V2_OP_FLASH_ATTN: {
            const int32_t t = ggml_v2_get_i32_1d(tensor->opt[1], 0);
            GGML_V2_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            if (src0->type == GGML_V2_TYPE_F32)
                ggml_v2_compute_forward_flash_attn_f32(params, src0, src1, tensor->opt[0], masked, tensor);
            else if (src0->type == GGML_V2_TYPE_F16)
                ggml_v2_compute_forward_flash_attn_f16(params, src0, src1, tensor->opt[0], masked, tensor);
            else
                GGML_V2_ASSERT(false);
        } break;
        // Here the type check is on src1, not on src0 as in the other cases. With opt[0] to opt[2]
        // the kernel takes five inputs.
        case GGML_V2_OP_FLASH_FF:
            if (src1->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
            ggml_v2_compute_forward_flash_ff(params, src0, src1, tensor->opt[0], tensor->opt[1], tensor->opt[2],
                                             tensor);
            break;
        // COUNT marks the end of the enumeration and is no operation, so a node that carries it
        // was built wrongly and aborts.
        case GGML_V2_OP_COUNT: GGML_V2_ASSERT(false); break;
        default: break;  // values past the last operation do nothing
    }
}
