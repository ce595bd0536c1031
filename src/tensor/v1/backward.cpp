// The backward graph of tensor library v1: for every node with a gradient, from the last to the first,
// the rule of its operation adds the node's gradient, transformed, to its operands' gradients; each
// parameter's accumulated gradient then joins the graph. A gradient that cannot be formed, or a node that
// cannot be placed in the context, marks the result failed (it is then not computed).
#include "ggml_v1_internal.h"

using namespace qmre_v1;

namespace {

struct builder {
    ggml_v1_context * ctx;
    bool inplace;
    bool failed = false;

    // A new node, or NULL when an earlier one already failed; a NULL from a constructor fails the build.
    ggml_v1_tensor * made(ggml_v1_tensor * t) {
        if (t == nullptr) failed = true;
        return t;
    }
    // a's gradient += x (or -= x); a failed step leaves the gradient as it was
    void accumulate(ggml_v1_tensor * a, ggml_v1_tensor * x, bool subtract) {
        if (failed || x == nullptr) { failed = true; return; }
        ggml_v1_tensor * sum = made(subtract ? ggml_v1_sub_impl(ctx, a->grad, x, inplace)
                                             : ggml_v1_add_impl(ctx, a->grad, x, inplace));
        if (sum) a->grad = sum;
    }
    void add_to(ggml_v1_tensor * a, ggml_v1_tensor * x) { accumulate(a, x, false); }
    void sub_from(ggml_v1_tensor * a, ggml_v1_tensor * x) { accumulate(a, x, true); }

    void rule(ggml_v1_tensor * tensor) {
        ggml_v1_tensor * src0 = tensor->src0;
        ggml_v1_tensor * src1 = tensor->src1;
        ggml_v1_tensor * g = tensor->grad;
        ggml_v1_context * c = ctx;

        switch (tensor->op) {
            case GGML_V1_OP_NONE:
            case GGML_V1_OP_SGN:
            case GGML_V1_OP_STEP:
                break;
            case GGML_V1_OP_DUP:
                if (src0->grad) add_to(src0, g);
                break;
            case GGML_V1_OP_ADD:
                if (src0->grad) add_to(src0, g);
                if (src1->grad) add_to(src1, g);
                break;
            case GGML_V1_OP_SUB:
                if (src0->grad) add_to(src0, g);
                if (src1->grad) sub_from(src1, g);
                break;
            case GGML_V1_OP_MUL:
                if (src0->grad) add_to(src0, made(ggml_v1_mul(c, src1, g)));
                if (src1->grad) add_to(src1, made(ggml_v1_mul(c, src0, g)));
                break;
            case GGML_V1_OP_DIV:
                if (src0->grad) add_to(src0, made(ggml_v1_div(c, g, src1)));
                if (src1->grad) sub_from(src1, made(ggml_v1_mul(c, g, made(ggml_v1_div(c, tensor, src1)))));
                break;
            case GGML_V1_OP_SQR:
                if (src0->grad) {
                    ggml_v1_tensor * two = made(ggml_v1_repeat(c, made(ggml_v1_new_f32(c, 2.0f)), src0));
                    add_to(src0, made(ggml_v1_mul(c, made(ggml_v1_mul(c, src0, g)), two)));
                }
                break;
            case GGML_V1_OP_SQRT:
                if (src0->grad) {
                    ggml_v1_tensor * half = made(ggml_v1_repeat(c, made(ggml_v1_new_f32(c, 0.5f)), tensor));
                    add_to(src0, made(ggml_v1_mul(c, g, made(ggml_v1_div(c, half, tensor)))));
                }
                break;
            case GGML_V1_OP_SUM:
                if (src0->grad) add_to(src0, made(ggml_v1_repeat(c, g, src0->grad)));
                break;
            case GGML_V1_OP_REPEAT:
                if (src0->grad) {
                    // the sum of g is the gradient of one value repeated; a larger operand has no rule
                    if (ggml_v1_nelements(src0) != 1) {
                        fprintf(stderr, "%s: no gradient for the repetition of a tensor of %d values\n",
                                "ggml_v1_build_backward", ggml_v1_nelements(src0));
                        failed = true;
                        break;
                    }
                    add_to(src0, made(ggml_v1_sum(c, g)));
                }
                break;
            case GGML_V1_OP_ABS:
                if (src0->grad) add_to(src0, made(ggml_v1_mul(c, made(ggml_v1_sgn(c, src0)), g)));
                break;
            case GGML_V1_OP_NEG:
                if (src0->grad) sub_from(src0, g);
                break;
            case GGML_V1_OP_RELU:
                if (src0->grad) add_to(src0, made(ggml_v1_mul(c, made(ggml_v1_step(c, src0)), g)));
                break;
            case GGML_V1_OP_MUL_MAT:
                if (src0->grad) {
                    GGML_V1_ASSERT(false); // no gradient for the first operand of a product
                }
                if (src1->grad) add_to(src1, made(ggml_v1_mul_mat(c, made(ggml_v1_transpose(c, src0)), g)));
                break;
            case GGML_V1_OP_MEAN:
            case GGML_V1_OP_GELU:
            case GGML_V1_OP_NORM:
            case GGML_V1_OP_SCALE:
            case GGML_V1_OP_CPY:
            case GGML_V1_OP_RESHAPE:
            case GGML_V1_OP_VIEW:
            case GGML_V1_OP_PERMUTE:
            case GGML_V1_OP_TRANSPOSE:
            case GGML_V1_OP_GET_ROWS:
            case GGML_V1_OP_DIAG_MASK_INF:
            case GGML_V1_OP_SOFT_MAX:
            case GGML_V1_OP_ROPE:
            case GGML_V1_OP_CONV_1D_1S:
            case GGML_V1_OP_CONV_1D_2S:
            case GGML_V1_OP_FLASH_ATTN:
            case GGML_V1_OP_FLASH_FF:
            case GGML_V1_OP_COUNT:
                GGML_V1_ASSERT(false); // no gradient for this operation
                break;
            default:
                break;
        }
    }
};

} // namespace

ggml_v1_cgraph ggml_v1_build_backward(ggml_v1_context * ctx, ggml_v1_cgraph * gf, bool keep) {
    ggml_v1_cgraph result = *gf;
    GGML_V1_ASSERT(gf->n_nodes > 0);

    builder b{ctx, keep};
    if (keep) {
        for (int i = 0; i < gf->n_nodes && !b.failed; ++i) {
            ggml_v1_tensor * node = gf->nodes[i];
            ggml_v1_tensor * fresh = node->grad ? b.made(ggml_v1_dup_tensor(ctx, node)) : nullptr;
            if (fresh) {
                node->grad = fresh;
                gf->grads[i] = fresh;
            }
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0 && !b.failed; --i) {
        ggml_v1_tensor * node = gf->nodes[i];
        if (node->grad) b.rule(node);
    }

    for (int i = gf->n_nodes - 1; i >= 0 && !b.failed; --i) {
        ggml_v1_tensor * node = gf->nodes[i];
        if (node->is_param) ggml_v1_build_forward_expand(&result, node->grad);
    }
    if (b.failed) result.failed = true;
    return result;
}
