// The backward graph of tensor library v2: for every node with a gradient, from the last to the first,
// the rule of its operation adds the node's gradient, transformed, to the gradients of its operands; the
// accumulation of every parameter's gradient then joins the graph after the forward nodes. A context
// without room for a node fails the build: the forward graph's gradients are put back as they were and
// the result is marked failed (it is then not computed).
#include <stdio.h>

#include <vector>

#include "ggml_v2_checks.h"
#include "ggml_v2_internal.h"

namespace qmre_v2 {
namespace {

// The builder's state: the accumulation mode and whether a node could not be placed in the context.
struct builder {
    ggml_v2_context* ctx;
    bool inplace;
    bool failed = false;

    // a's gradient becomes sum, the new root of its accumulation; a NULL sum (no room in the context for
    // it or for a tensor it is built from) fails the build and leaves the gradient as it was
    void replace(ggml_v2_tensor* a, ggml_v2_tensor* sum) {
        if (sum == nullptr)
            failed = true;
        else if (!failed)
            a->grad = sum;
    }
    // a's gradient += x (or -= x), as a view that writes into it when the accumulation is in place
    void add_to(ggml_v2_tensor* a, ggml_v2_tensor* x) { replace(a, ggml_v2_add_impl(ctx, a->grad, x, inplace)); }
    void sub_from(ggml_v2_tensor* a, ggml_v2_tensor* x) { replace(a, ggml_v2_sub_impl(ctx, a->grad, x, inplace)); }
};

// The five parameters of an ACC or SET node: nb1, nb2, nb3, offset (bytes) and the in-place flag.
struct view_params {
    size_t nb1, nb2, nb3, offset;
};
view_params view_params_of(const ggml_v2_tensor* tensor) {
    GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
    GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
    const int32_t* p = (const int32_t*)tensor->opt[0]->data;
    return view_params{(size_t)p[0], (size_t)p[1], (size_t)p[2], (size_t)p[3]};
}

// The region of g that an ACC or SET node wrote b into, with b's extents.
ggml_v2_tensor* written_region(ggml_v2_context* ctx, ggml_v2_tensor* g, const ggml_v2_tensor* b, const view_params& v) {
    return ggml_v2_view_4d(ctx, g, b->ne[0], b->ne[1], b->ne[2], b->ne[3], v.nb1, v.nb2, v.nb3, v.offset);
}

// The first three int32 of a node's parameter tensor (n_past, n_dims, mode).
void rope_params(const ggml_v2_tensor* tensor, int* n_past, int* n_dims, int* mode) {
    const int32_t* p = (const int32_t*)tensor->src1->data;
    *n_past = p[0];
    *n_dims = p[1];
    *mode = p[2];
}

void compute_backward(builder& bd, ggml_v2_tensor* tensor) {
    ggml_v2_context* const ctx = bd.ctx;
    const bool inplace = bd.inplace;
    ggml_v2_tensor* src0 = tensor->src0;
    ggml_v2_tensor* src1 = tensor->src1;
    ggml_v2_tensor* g = tensor->grad;

    switch (tensor->op) {
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP:
            break;
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            if (src0->grad) bd.add_to(src0, g);
            break;
        case GGML_V2_OP_ADD:
            if (src0->grad) bd.add_to(src0, g);
            if (src1->grad) bd.add_to(src1, g);
            break;
        case GGML_V2_OP_ADD1:
            if (src0->grad) bd.add_to(src0, g);
            // b[0] was added to every element: its gradient is the sum of g
            if (src1->grad) bd.add_to(src1, ggml_v2_sum(ctx, g));
            break;
        case GGML_V2_OP_ACC:
            if (src0->grad) bd.add_to(src0, g);
            if (src1->grad) {
                const view_params v = view_params_of(tensor);
                ggml_v2_tensor* region = written_region(ctx, g, src1->grad, v);
                bd.add_to(src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, region), src1->grad));
            }
            break;
        case GGML_V2_OP_SUB:
            if (src0->grad) bd.add_to(src0, g);
            if (src1->grad) bd.sub_from(src1, g);
            break;
        case GGML_V2_OP_MUL:
            if (src0->grad) bd.add_to(src0, ggml_v2_mul(ctx, src1, g));
            if (src1->grad) bd.add_to(src1, ggml_v2_mul(ctx, src0, g));
            break;
        case GGML_V2_OP_DIV:
            if (src0->grad) bd.add_to(src0, ggml_v2_div(ctx, g, src1));
            if (src1->grad)
                bd.sub_from(src1, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, tensor, src1)));
            break;
        case GGML_V2_OP_SQR:
            if (src0->grad)
                bd.add_to(src0, ggml_v2_scale(ctx, ggml_v2_mul(ctx, src0, g), ggml_v2_new_f32(ctx, 2.0f)));
            break;
        case GGML_V2_OP_SQRT:
            if (src0->grad)
                bd.add_to(src0, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor), tensor)));
            break;
        case GGML_V2_OP_LOG:
            if (src0->grad) bd.add_to(src0, ggml_v2_div(ctx, g, src0));
            break;
        case GGML_V2_OP_SUM:
            if (src0->grad) bd.replace(src0, ggml_v2_add1_impl(ctx, src0->grad, g, inplace));
            break;
        case GGML_V2_OP_SUM_ROWS:
            if (src0->grad) bd.add_to(src0, ggml_v2_repeat(ctx, g, src0->grad));
            break;
        case GGML_V2_OP_REPEAT:
            if (src0->grad) {
                GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
                const int nc = (int)tensor->ne[0], nr = (int)tensor->ne[1];
                const int nc0 = (int)src0->ne[0], nr0 = (int)src0->ne[1];
                const int ncr = nc / nc0, nrr = nr / nr0;
                // every element of a, summed over all its repetitions
                ggml_v2_tensor* shape = ggml_v2_new_tensor_4d(ctx, g->type, nc0, ncr, nr0, nrr);
                ggml_v2_tensor* x = ggml_v2_reshape(ctx, g, shape);
                x = ggml_v2_cont(ctx, ggml_v2_permute(ctx, x, 0, 2, 1, 3));
                x = ggml_v2_reshape_2d(ctx, x, nc0 * nr0, ncr * nrr);
                x = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, x));
                x = ggml_v2_sum_rows(ctx, x);
                x = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, x));
                bd.add_to(src0, ggml_v2_reshape(ctx, x, src0->grad));
            }
            break;
        case GGML_V2_OP_ABS:
            if (src0->grad) bd.add_to(src0, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), g));
            break;
        case GGML_V2_OP_NEG:
            if (src0->grad) bd.sub_from(src0, g);
            break;
        case GGML_V2_OP_RELU:
            if (src0->grad)
                bd.add_to(src0, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), g));
            break;
        case GGML_V2_OP_SILU:
            if (src0->grad) bd.add_to(src0, ggml_v2_silu_back(ctx, src0, g));
            break;
        case GGML_V2_OP_RMS_NORM:
            if (src0->grad) bd.add_to(src0, ggml_v2_rms_norm_back(ctx, src0, g));
            break;
        case GGML_V2_OP_MUL_MAT:
            if (src0->grad) {
                ggml_v2_tensor* gt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, g));
                ggml_v2_tensor* bt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
                bd.add_to(src0, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, gt, bt))));
            }
            if (src1->grad)
                bd.add_to(src1, ggml_v2_mul_mat(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0)), g));
            break;
        case GGML_V2_OP_SCALE:
            if (src0->grad) bd.add_to(src0, ggml_v2_scale_impl(ctx, g, src1, false));
            if (src1->grad)
                bd.add_to(src1, ggml_v2_sum(ctx, ggml_v2_mul_impl(ctx, g, src0, false)));
            break;
        case GGML_V2_OP_SET: {
            const view_params v = view_params_of(tensor);
            if (!src0->grad && !src1->grad) break;
            GGML_V2_ASSERT(src0->type == tensor->type);
            GGML_V2_ASSERT(tensor->grad->type == tensor->type);
            if (src1->grad) GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
            ggml_v2_tensor* region = written_region(ctx, g, src1, v);
            if (src0->grad)
                bd.add_to(src0, ggml_v2_acc_impl(ctx, g, ggml_v2_neg(ctx, region), v.nb1, v.nb2, v.nb3, v.offset, false));
            if (src1->grad)
                bd.add_to(src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, region), src1->grad));
        } break;
        case GGML_V2_OP_CONT:
            if (src0->grad) {
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                bd.add_to(src0, g);
            }
            break;
        case GGML_V2_OP_RESHAPE:
            if (src0->grad) bd.add_to(src0, ggml_v2_reshape(ctx, g, src0->grad));
            break;
        case GGML_V2_OP_VIEW:
            if (src0->grad) {
                size_t offset;
                memcpy(&offset, tensor->padding, sizeof(offset));
                size_t nb1 = tensor->nb[1], nb2 = tensor->nb[2], nb3 = tensor->nb[3];
                if (src0->type != src0->grad->type) {
                    // the view's byte strides count elements of a; the gradient's elements have their own size
                    const size_t n0 = ggml_v2_element_size(src0);
                    const size_t ng = ggml_v2_element_size(src0->grad);
                    GGML_V2_ASSERT(offset % n0 == 0);
                    GGML_V2_ASSERT(nb1 % n0 == 0);
                    GGML_V2_ASSERT(nb2 % n0 == 0);
                    GGML_V2_ASSERT(nb3 % n0 == 0);
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }
                bd.replace(src0, ggml_v2_acc_impl(ctx, src0->grad, g, nb1, nb2, nb3, offset, inplace));
            }
            break;
        case GGML_V2_OP_PERMUTE:
            if (src0->grad) {
                int axes[4], inv[4] = {0, 0, 0, 0};
                for (int i = 0; i < 4; i++) axes[i] = (unsigned char)tensor->padding[i] % 4;
                for (int i = 0; i < 4; i++) inv[axes[i]] = i;
                bd.add_to(src0, ggml_v2_permute(ctx, g, inv[0], inv[1], inv[2], inv[3]));
            }
            break;
        case GGML_V2_OP_TRANSPOSE:
            if (src0->grad) bd.add_to(src0, ggml_v2_transpose(ctx, g));
            break;
        case GGML_V2_OP_GET_ROWS:
            if (src0->grad) bd.add_to(src0, ggml_v2_get_rows_back(ctx, g, src1, src0->grad));
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (src0->grad) {
                const int n_past = ((const int32_t*)src1->data)[0];
                bd.add_to(src0, ggml_v2_diag_mask_zero_impl(ctx, g, n_past, false));
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            if (src0->grad) {
                // each row's Jacobian diag(y) - y y^T applied to its gradient
                const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
                ggml_v2_tensor* T = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, ne1 * ne2, ne3));
                ggml_v2_tensor* G = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, g), ne0, 1, ne1 * ne2, ne3));
                ggml_v2_tensor* Tt = ggml_v2_cont(ctx, ggml_v2_permute(ctx, T, 1, 0, 2, 3));
                ggml_v2_tensor* J = ggml_v2_sub(ctx, ggml_v2_diag(ctx, T), ggml_v2_mul_mat(ctx, Tt, Tt));
                bd.add_to(src0, ggml_v2_reshape(ctx, ggml_v2_mul_mat(ctx, J, G), src0->grad));
            }
            break;
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            if (src0->grad) {
                // each rotation's gradient is the other one
                int n_past, n_dims, mode;
                rope_params(tensor, &n_past, &n_dims, &mode);
                ggml_v2_tensor* x = tensor->op == GGML_V2_OP_ROPE ? ggml_v2_rope_back(ctx, g, n_past, n_dims, mode)
                                                                  : ggml_v2_rope(ctx, g, n_past, n_dims, mode);
                bd.add_to(src0, x);
            }
            break;
        case GGML_V2_OP_MEAN:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_ALIBI:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_GET_ROWS_BACK:
        case GGML_V2_OP_DIAG:
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S:
        case GGML_V2_OP_FLASH_ATTN:
        case GGML_V2_OP_FLASH_FF:
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false);  // no gradient for this operation
            break;
        default:
            break;
    }
}

}  // namespace
}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

ggml_v2_cgraph ggml_v2_build_backward(ggml_v2_context* ctx, ggml_v2_cgraph* gf, bool keep) {
    ggml_v2_cgraph result = *gf;
    GGML_V2_ASSERT(gf->n_nodes > 0);

    // what a failed build puts back: the nodes' gradients and gf's record of them, as they were on entry
    const int n = gf->n_nodes;
    std::vector<ggml_v2_tensor*> entry_grads((size_t)n), entry_recorded(gf->grads, gf->grads + n);
    for (int i = 0; i < n; i++) entry_grads[(size_t)i] = gf->nodes[i]->grad;

    builder bd{ctx, keep};
    // with keep, the gradients start from fresh tensors and the forward graph records them
    if (keep) {
        for (int i = 0; i < n && !bd.failed; i++) {
            ggml_v2_tensor* node = gf->nodes[i];
            if (!node->grad) continue;
            ggml_v2_tensor* fresh = ggml_v2_dup_tensor(ctx, node);
            if (fresh == nullptr) {
                bd.failed = true;
                break;
            }
            node->grad = fresh;
            gf->grads[i] = fresh;
        }
    }

    for (int i = n - 1; i >= 0 && !bd.failed; i--) {
        ggml_v2_tensor* node = gf->nodes[i];
        if (node->grad) compute_backward(bd, node);
    }

    if (bd.failed) {
        for (int i = 0; i < n; i++) {
            gf->nodes[i]->grad = entry_grads[(size_t)i];
            gf->grads[i] = entry_recorded[(size_t)i];
        }
        fprintf(stderr, "%s: no room in the context for the backward graph; the graph is marked failed\n",
                "ggml_v2_build_backward");
        result.failed = true;
        return result;
    }

    for (int i = n - 1; i >= 0; i--) {
        ggml_v2_tensor* node = gf->nodes[i];
        if (node->is_param) ggml_v2_build_forward_expand(&result, node->grad);
    }
    return result;
}

}  // extern "C"
