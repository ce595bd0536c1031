// Operation constructors and forward graph building of tensor library v1.
#include "ggml_v1_internal.h"

#include <cstring>
#include <vector>

using namespace qmre_v1;

namespace {

// A new gradient tensor for result when is_node holds; NULL otherwise.
// Answers false when the gradient could not be placed.
bool attach_grad(ggml_v1_context * ctx, ggml_v1_tensor * result, bool is_node) {
    // A null grad is how later constructors recognise a result that no gradient flows through.
    // Setting a gradient here makes is_node true for the plain forms built on this result, so the
    // property spreads from the parameters towards the final output.
    if (!is_node) {
        result->grad = nullptr;
        return true;
    }
    result->grad = ggml_v1_dup_tensor(ctx, result);
    return result->grad != nullptr;
}

// Shared body of the one-operand constructors. Nothing is computed here: the result just records
// op and operand, and the values appear when a graph holding it is executed. The in-place form
// views a and gets no gradient even if a has one, so the gradient chain ends there.
ggml_v1_tensor * unary_op(ggml_v1_context * ctx, ggml_v1_tensor * a, bool inplace, ggml_v1_op op) {
    // A null operand means an earlier constructor failed. Passing the null on lets callers nest
    // constructors without checking each step; ggml_v1_build_forward_expand finally turns it into
    // a failed graph.
    if (a == nullptr) return nullptr;
    const bool is_node = !inplace && a->grad != nullptr;
    ggml_v1_tensor * result = inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op   = op;
    // Even for a view, a must be recorded as an operand, because the graph walk follows these
    // pointers to place a's computation before this one.
    result->src0 = a;
    result->src1 = nullptr;
    if (!attach_grad(ctx, result, is_node)) return nullptr;
    return result;
}

// Two-operand counterpart of unary_op. One operand with a gradient is enough to give the result
// one. The result is shaped after a, and in the in-place form it shares a's memory, so b is never
// the destination.
ggml_v1_tensor * binary_op(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b, bool inplace, ggml_v1_op op) {
    if (a == nullptr || b == nullptr) return nullptr;
    // There is no broadcasting: a smaller operand has to go through ggml_v1_repeat first. A
    // mismatch aborts the process, unlike a failed placement, which returns null.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));
    const bool is_node = !inplace && (a->grad != nullptr || b->grad != nullptr);
    ggml_v1_tensor * result = inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    if (!attach_grad(ctx, result, is_node)) return nullptr;
    return result;
}

} // namespace

// ggml_v1_dup

ggml_v1_tensor * ggml_v1_dup_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, bool inplace) {
    return unary_op(ctx, a, inplace, GGML_V1_OP_DUP);
}
ggml_v1_tensor * ggml_v1_dup(ggml_v1_context * ctx, ggml_v1_tensor * a) { return ggml_v1_dup_impl(ctx, a, false); }
ggml_v1_tensor * ggml_v1_dup_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a) { return ggml_v1_dup_impl(ctx, a, true); }

// binary element-wise ops

#define GGML_V1_BINARY_DEF(name, OP)                                                                          \
    ggml_v1_tensor * ggml_v1_##name##_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b, bool inplace) { \
        return binary_op(ctx, a, b, inplace, OP);                                                             \
    }                                                                                                         \
    ggml_v1_tensor * ggml_v1_##name(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {          \
        return ggml_v1_##name##_impl(ctx, a, b, false);                                                       \
    }                                                                                                         \
    ggml_v1_tensor * ggml_v1_##name##_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) { \
        return ggml_v1_##name##_impl(ctx, a, b, true);                                                        \
    }

// Each use defines three functions. This one yields ggml_v1_add_impl, ggml_v1_add and
// ggml_v1_add_inplace, the last two differing just in the flag they pass on.
GGML_V1_BINARY_DEF(add, GGML_V1_OP_ADD)
GGML_V1_BINARY_DEF(sub, GGML_V1_OP_SUB)
GGML_V1_BINARY_DEF(mul, GGML_V1_OP_MUL)
GGML_V1_BINARY_DEF(div, GGML_V1_OP_DIV)

#undef GGML_V1_BINARY_DEF

// unary element-wise ops

#define GGML_V1_UNARY_DEF(name, OP)                                                                           \
    ggml_v1_tensor * ggml_v1_##name##_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, bool inplace) {         \
        return unary_op(ctx, a, inplace, OP);                                                                 \
    }                                                                                                         \
    ggml_v1_tensor * ggml_v1_##name(ggml_v1_context * ctx, ggml_v1_tensor * a) {                              \
        return ggml_v1_##name##_impl(ctx, a, false);                                                          \
    }                                                                                                         \
    ggml_v1_tensor * ggml_v1_##name##_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a) {                    \
        return ggml_v1_##name##_impl(ctx, a, true);                                                           \
    }

GGML_V1_UNARY_DEF(sqr, GGML_V1_OP_SQR)
GGML_V1_UNARY_DEF(sqrt, GGML_V1_OP_SQRT)
GGML_V1_UNARY_DEF(abs, GGML_V1_OP_ABS)
GGML_V1_UNARY_DEF(sgn, GGML_V1_OP_SGN)
GGML_V1_UNARY_DEF(neg, GGML_V1_OP_NEG)
GGML_V1_UNARY_DEF(step, GGML_V1_OP_STEP)
GGML_V1_UNARY_DEF(relu, GGML_V1_OP_RELU)
GGML_V1_UNARY_DEF(gelu, GGML_V1_OP_GELU)

#undef GGML_V1_UNARY_DEF

// ggml_v1_norm: the plain form refuses an operand with a gradient

ggml_v1_tensor * ggml_v1_norm_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, bool inplace) {
    if (a == nullptr) return nullptr;
    // The in-place form skips this check and goes on with a null gradient, so an operand that has
    // a gradient is accepted there but nothing propagates back through the result.
    if (!inplace && a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    ggml_v1_tensor * result = inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_NORM;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}
ggml_v1_tensor * ggml_v1_norm(ggml_v1_context * ctx, ggml_v1_tensor * a) { return ggml_v1_norm_impl(ctx, a, false); }
ggml_v1_tensor * ggml_v1_norm_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a) { return ggml_v1_norm_impl(ctx, a, true); }

// ggml_v1_sum

ggml_v1_tensor * ggml_v1_sum(ggml_v1_context * ctx, ggml_v1_tensor * a) {
    if (a == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    // The whole tensor collapses to one element that keeps a's type, in contrast to ggml_v1_mean,
    // which works per row and produces F32.
    ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, a->type, 1);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_SUM;
    result->src0 = a;
    result->src1 = nullptr;
    if (!attach_grad(ctx, result, is_node)) return nullptr;
    return result;
}

// ggml_v1_mean

ggml_v1_tensor * ggml_v1_mean(ggml_v1_context * ctx, ggml_v1_tensor * a) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // Only the first dimension is reduced, so each row gives one value: an a of 4 x 3 yields 1 x
    // 3. The number of dimensions stays that of a.
    const int ne[GGML_V1_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_MEAN;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_repeat

ggml_v1_tensor * ggml_v1_repeat(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));

    const bool is_node = a->grad != nullptr;
    // With equal shapes and no gradient there is nothing to repeat, and the caller gets a itself
    // back, not a copy. An in-place op on the returned tensor then writes to a's data. With a
    // gradient a separate node is still made.
    if (ggml_v1_are_same_shape(a, b) && !is_node) return a;

    // b supplies the target shape and a the type, so a 2 x 1 tensor repeated against a 2 x 3 one
    // gives 2 x 3. A gradient on b has no influence on the result.
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, a->type, b->n_dims, b->ne);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_REPEAT;
    result->src0 = a;
    // Recording b as an operand also brings it, and whatever computes it, into the graph.
    result->src1 = b;
    if (!attach_grad(ctx, result, is_node)) return nullptr;
    return result;
}

// ggml_v1_mul_mat

ggml_v1_tensor * ggml_v1_mul_mat(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));

    const bool is_node = a->grad != nullptr || b->grad != nullptr;
    // The second dimensions of both operands become the result's first two: a of 4 x 3 and b of 4
    // x 5 give 3 x 5. The order matters, as swapping the operands would give 5 x 3. The result is
    // F32 whatever the operand types are.
    const int ne[4] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    // The smaller dimension count is used, so a 2-D operand paired with a 3-D one gives a 2-D
    // result and the later entries of ne are not part of it.
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_MUL_MAT;
    result->src0 = a;
    result->src1 = b;
    if (!attach_grad(ctx, result, is_node)) return nullptr;
    return result;
}

// ggml_v1_scale: a is scaled in place in both forms

ggml_v1_tensor * ggml_v1_scale_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));
    // This check is the one difference between the two forms, since the view below is made
    // regardless of inplace.
    if (!inplace && (a->grad || b->grad)) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The result shares a's memory, so executing this node overwrites a. Another node that reads a
    // directly sees scaled or unscaled values depending on which of the two runs first; use the
    // returned tensor to fix the order.
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_SCALE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}
ggml_v1_tensor * ggml_v1_scale(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) { return ggml_v1_scale_impl(ctx, a, b, false); }
ggml_v1_tensor * ggml_v1_scale_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) { return ggml_v1_scale_impl(ctx, a, b, true); }

// ggml_v1_cpy: a's values land in b's memory

ggml_v1_tensor * ggml_v1_cpy_impl(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // Only the element counts have to agree, not the shapes: 6 x 4 values may be copied into a
    // vector of 24.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (!inplace && (a->grad || b->grad)) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // Later ops should take the returned view and not b itself. The walk reaches the copy through
    // this result alone, so an op that uses b directly does not pull the copy into the graph. A
    // copy that nothing consumes has to be passed to ggml_v1_build_forward_expand itself.
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, b);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_CPY;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}
ggml_v1_tensor * ggml_v1_cpy(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) { return ggml_v1_cpy_impl(ctx, a, b, false); }
ggml_v1_tensor * ggml_v1_cpy_inplace(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) { return ggml_v1_cpy_impl(ctx, a, b, true); }

// ggml_v1_reshape

ggml_v1_tensor * ggml_v1_reshape(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The new tensor gets packed strides over the same data, which addresses the right elements
    // only if a has no gaps and no permuted dimensions. A transposed or permuted tensor must first
    // be copied into a contiguous one.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (a->grad || b->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    ggml_v1_tensor * result = ggml_v1_new_tensor_impl(ctx, a->type, b->n_dims, b->ne, a->data);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    // b served as a shape template and is not recorded, so reshaping does not draw b into the
    // graph.
    result->src1 = nullptr;
    return result;
}

ggml_v1_tensor * ggml_v1_reshape_2d(ggml_v1_context * ctx, ggml_v1_tensor * a, int ne0, int ne1) {
    if (a == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    // The sizes must cover the elements exactly: 12 values can become 4 x 3 but not 5 x 2.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1);
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    const int ne[2] = { ne0, ne1 };
    // Passing a->data makes the result an alias, so writes through either tensor are visible in
    // the other.
    ggml_v1_tensor * result = ggml_v1_new_tensor_impl(ctx, a->type, 2, ne, a->data);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

ggml_v1_tensor * ggml_v1_reshape_3d(ggml_v1_context * ctx, ggml_v1_tensor * a, int ne0, int ne1, int ne2) {
    if (a == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1*ne2);
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    const int ne[3] = { ne0, ne1, ne2 };
    ggml_v1_tensor * result = ggml_v1_new_tensor_impl(ctx, a->type, 3, ne, a->data);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_view_1d, ggml_v1_view_2d

ggml_v1_tensor * ggml_v1_view_1d(ggml_v1_context * ctx, ggml_v1_tensor * a, int ne0, size_t offset) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The offset counts bytes, not elements: to skip 10 F32 values pass 40. The caller must keep
    // offset plus the viewed length within a's data.
    ggml_v1_tensor * result = ggml_v1_new_tensor_impl(ctx, a->type, 1, &ne0, (char *) a->data + offset);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_VIEW;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

ggml_v1_tensor * ggml_v1_view_2d(ggml_v1_context * ctx, ggml_v1_tensor * a, int ne0, int ne1, size_t nb1, size_t offset) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    const int ne[GGML_V1_MAX_DIMS] = { ne0, ne1, 1, 1 };
    ggml_v1_tensor * result = ggml_v1_new_tensor_impl(ctx, a->type, 2, ne, (char *) a->data + offset);
    if (result == nullptr) return nullptr;
    // The constructor assumed packed rows, so the strides are replaced to allow a window on wider
    // rows. For a 4 x 3 window on F32 rows of 10 values, nb1 is 40, nb[2] becomes 120, and nb[3]
    // is 120 too because the third dimension is 1.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1]*ne1;
    result->nb[3] = result->nb[2];
    result->op   = GGML_V1_OP_VIEW;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_permute

ggml_v1_tensor * ggml_v1_permute(ggml_v1_context * ctx, ggml_v1_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    if (a == nullptr) return nullptr;
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);

    // Four distinct axes within range form a true permutation. Without that, some slots of the
    // local ne and nb arrays below would be read without having been set.
    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);

    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }

    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;

    int    ne[GGML_V1_MAX_DIMS];
    size_t nb[GGML_V1_MAX_DIMS];
    // axis0 says where a's dimension 0 goes, not where the result's dimension 0 comes from. With
    // axes 1, 2, 0, 3 an F32 tensor of 2 x 3 x 4 x 5 becomes 4 x 2 x 3 x 5, and its strides 4, 8,
    // 24, 96 become 24, 4, 8, 96. The data does not move.
    ne[axis0] = a->ne[0]; nb[axis0] = a->nb[0];
    ne[axis1] = a->ne[1]; nb[axis1] = a->nb[1];
    ne[axis2] = a->ne[2]; nb[axis2] = a->nb[2];
    ne[axis3] = a->ne[3]; nb[axis3] = a->nb[3];
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }

    result->op   = GGML_V1_OP_PERMUTE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_transpose

ggml_v1_tensor * ggml_v1_transpose(ggml_v1_context * ctx, ggml_v1_tensor * a) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;

    // Swapping sizes and strides together transposes without touching data: F32 of 4 x 3 with
    // strides 4 and 16 becomes 3 x 4 with strides 16 and 4. Elements along a row are then no
    // longer adjacent, so contiguity checks have to be satisfied by a copy.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op   = GGML_V1_OP_TRANSPOSE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_get_rows

ggml_v1_tensor * ggml_v1_get_rows(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The index values themselves are not examined here, since b may be the output of an op that
    // has not run yet; a bad row index is reported by the kernel at execution.
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);
    if (a->grad || b->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // One output row per index: 5 indices into a matrix with rows of 8 values give 8 x 5, whatever
    // number of rows a has. Rows come out as F32 even if a is stored in another type.
    ggml_v1_tensor * result = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_GET_ROWS;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// ggml_v1_diag_mask_inf

ggml_v1_tensor * ggml_v1_diag_mask_inf(ggml_v1_context * ctx, ggml_v1_tensor * a, int n_past) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The mask is written over a's own data, so the unmasked values are gone once this node has
    // run.
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    // Operands are tensors, so the integer parameter is wrapped in a one-element I32 tensor to
    // reach the kernel through src1.
    ggml_v1_tensor * b = ggml_v1_new_i32(ctx, n_past);
    if (b == nullptr) return nullptr;
    result->op   = GGML_V1_OP_DIAG_MASK_INF;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// ggml_v1_soft_max

ggml_v1_tensor * ggml_v1_soft_max(ggml_v1_context * ctx, ggml_v1_tensor * a) {
    if (a == nullptr) return nullptr;
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The result overwrites a, as with the mask above. Chaining the returned tensors keeps mask
    // and soft max in the intended order.
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op   = GGML_V1_OP_SOFT_MAX;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;
    return result;
}

// ggml_v1_rope

ggml_v1_tensor * ggml_v1_rope(ggml_v1_context * ctx, ggml_v1_tensor * a, int n_past, int n_dims, int mode) {
    if (a == nullptr) return nullptr;
    GGML_V1_ASSERT(n_past >= 0);
    if (a->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // Too wide a rotation is an ordinary failure that returns null instead of aborting. An odd
    // n_dims is rounded up to a pair, so 5 needs rows of at least 6 values, while zero or less
    // rotates nothing and passes.
    if (!ggml_v1_rope_fits(n_dims, a->ne[0])) {
        fprintf(stderr, "%s: cannot rotate %d values in rows of %d values\n", __func__, n_dims, a->ne[0]);
        return nullptr;
    }
    ggml_v1_tensor * result = ggml_v1_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;

    // The slot order n_past, n_dims, mode is a contract with the code that reads src1, so both
    // sides must change together.
    ggml_v1_tensor * b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3);
    if (b == nullptr) return nullptr;
    ((int32_t *) b->data)[0] = n_past;
    ((int32_t *) b->data)[1] = n_dims;
    ((int32_t *) b->data)[2] = mode;

    result->op   = GGML_V1_OP_ROPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// ggml_v1_conv_1d_1s, ggml_v1_conv_1d_2s

namespace {

// Builds both convolutions. The stride only shapes the result here; the executor learns it from
// op, so callers must pass a matching pair.
ggml_v1_tensor * conv_1d(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b, int stride, ggml_v1_op op) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_is_matrix(b));
    // The second dimension is the channel count that filter and input have in common.
    GGML_V1_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V1_ASSERT(a->ne[3] == 1);
    if (a->grad || b->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The length depends on the input and stride, not on the filter width. A filter of 3 x 80 x
    // 512 over an input of 100 x 80 gives 100 x 512 at stride 1 and 50 x 512 at stride 2. Integer
    // division drops the remainder, so a length of 101 also gives 50.
    const int ne[4] = { b->ne[0]/stride, a->ne[2], 1, 1 };
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 2, ne);
    if (result == nullptr) return nullptr;
    result->op   = op;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

} // namespace

ggml_v1_tensor * ggml_v1_conv_1d_1s(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    return conv_1d(ctx, a, b, 1, GGML_V1_OP_CONV_1D_1S);
}

ggml_v1_tensor * ggml_v1_conv_1d_2s(ggml_v1_context * ctx, ggml_v1_tensor * a, ggml_v1_tensor * b) {
    return conv_1d(ctx, a, b, 2, GGML_V1_OP_CONV_1D_2S);
}

// ggml_v1_flash_attn

ggml_v1_tensor * ggml_v1_flash_attn(ggml_v1_context * ctx, ggml_v1_tensor * q, ggml_v1_tensor * k, ggml_v1_tensor * v, bool masked) {
    if (q == nullptr || k == nullptr || v == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(k, q));
    if (q->grad || k->grad || v->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    // The output has q's full four-dimensional shape, so it can stand in for q in the following
    // op.
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, q->ne);
    if (result == nullptr) return nullptr;
    ggml_v1_tensor * flag = ggml_v1_new_i32(ctx, masked ? 1 : 0);
    if (flag == nullptr) return nullptr;
    result->op     = GGML_V1_OP_FLASH_ATTN;
    result->grad   = nullptr;
    result->src0   = q;
    result->src1   = k;
    // A node has two src slots, so further operands go to opt, which the graph walk visits as
    // well. The executor has to find v in slot 0 and the mask flag in slot 1.
    result->opt[0] = v;
    result->opt[1] = flag;
    return result;
}

// ggml_v1_flash_ff

ggml_v1_tensor * ggml_v1_flash_ff(ggml_v1_context * ctx, ggml_v1_tensor * a,
        ggml_v1_tensor * b0, ggml_v1_tensor * b1, ggml_v1_tensor * c0, ggml_v1_tensor * c1) {
    if (a == nullptr || b0 == nullptr || b1 == nullptr || c0 == nullptr || c1 == nullptr) return nullptr;
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(b0, a));
    if (a->grad || b0->grad || b1->grad || c0->grad || c1->grad) {
        GGML_V1_ASSERT(false); // no backward pass for this op
    }
    ggml_v1_tensor * result = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, a->ne);
    if (result == nullptr) return nullptr;
    result->op     = GGML_V1_OP_FLASH_FF;
    result->grad   = nullptr;
    // The five inputs are spread over src and opt in parameter order: a, b0, b1, c0, c1.
    // Exchanging slots would hand the kernel the wrong tensors without any error at this point.
    result->src0   = a;
    result->src1   = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

//
// graphs
//

void ggml_v1_set_param(ggml_v1_context * ctx, ggml_v1_tensor * tensor) {
    // Call this before building ops on the tensor: constructors look at grad when they run, so a
    // result built earlier stays without a gradient. The graph walk also reads grad, to sort the
    // tensor under nodes or leafs. A second call on the same tensor aborts at the check below.
    tensor->is_param = true;
    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v1_dup_tensor(ctx, tensor);
}

namespace qmre_v1 {

namespace {

// Membership is by pointer, so two views of the same data count as different tensors. The scan is
// linear and runs for each operand met, which makes building cost grow roughly with the square of
// the graph size.
bool graph_holds(const ggml_v1_cgraph * cgraph, const ggml_v1_tensor * t) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i] == t) return true;
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (cgraph->leafs[i] == t) return true;
    }
    return false;
}

// Numbers the operands in one sequence so the walk can resume by index: 0 and 1 are the src slots,
// 2 is opt[0], and so on. k must stay below N_OPERANDS.
ggml_v1_tensor * operand(const ggml_v1_tensor * t, int k) {
    switch (k) {
        case 0: return t->src0;
        case 1: return t->src1;
        default: return t->opt[k - 2];
    }
}

constexpr int N_OPERANDS = 2 + GGML_V1_MAX_OPT;

} // namespace

// Depth-first post-order over src0, src1, opt[0..3]. Iterative, so that a
// long dependency chain cannot exhaust the stack.
bool ggml_v1_graph_add_recursive(ggml_v1_cgraph * cgraph, ggml_v1_tensor * node) {
    if (graph_holds(cgraph, node)) return true;

    // A frame is a suspended visit: next is the operand to look at when the walk comes back to t.
    struct frame { ggml_v1_tensor * t; int next; };
    std::vector<frame> stack;
    stack.push_back({ node, 0 });

    // A tensor is added once its operands are done, so nodes end up in an order that can be
    // executed front to back. For c = mul(a, b) and d = add(c, b) with plain inputs, leafs become
    // a, b and nodes become c, d; b is found already held on its second use.
    while (!stack.empty()) {
        frame & f = stack.back();
        if (f.next < N_OPERANDS) {
            // The index must advance before the push below, because push_back may reallocate the
            // vector and leave f dangling. For the same reason f is not touched again in this
            // pass.
            ggml_v1_tensor * child = operand(f.t, f.next++);
            if (child != nullptr && !graph_holds(cgraph, child)) {
                stack.push_back({ child, 0 });
            }
            continue;
        }

        // The pointer is copied out first, as pop_back ends the life of the frame f refers to.
        ggml_v1_tensor * t = f.t;
        stack.pop_back();
        if (graph_holds(cgraph, t)) continue; // reached along another path meanwhile

        // A tensor without an op but with a gradient, such as one from ggml_v1_set_param, goes to
        // nodes instead, so that its gradient is listed in grads.
        if (t->op == GGML_V1_OP_NONE && t->grad == nullptr) {
            // leaf: not computed
            if (cgraph->n_leafs >= GGML_V1_MAX_NODES) {
                fprintf(stderr, "%s: graph cannot hold more than %d leafs\n", __func__, GGML_V1_MAX_NODES);
                cgraph->failed = true;
                return false;
            }
            cgraph->leafs[cgraph->n_leafs++] = t;
        } else {
            if (cgraph->n_nodes >= GGML_V1_MAX_NODES) {
                fprintf(stderr, "%s: graph cannot hold more than %d nodes\n", __func__, GGML_V1_MAX_NODES);
                // Nodes and leafs each have their own limit of GGML_V1_MAX_NODES. What was added
                // before the limit stays in the graph, so failed has to be checked before the
                // graph is used.
                cgraph->failed = true;
                return false;
            }
            cgraph->nodes[cgraph->n_nodes] = t;
            // grads runs parallel to nodes: the same index belongs to the same tensor, and the
            // entry is null when it has no gradient.
            cgraph->grads[cgraph->n_nodes] = t->grad;
            cgraph->n_nodes++;
        }
    }
    return true;
}

} // namespace qmre_v1

void ggml_v1_build_forward_expand(ggml_v1_cgraph * cgraph, ggml_v1_tensor * tensor) {
    if (tensor == nullptr) {
        // an earlier constructor could not place its result
        fprintf(stderr, "%s: no tensor to add (its construction failed)\n", __func__);
        cgraph->failed = true;
        return;
    }
    // Failure is sticky: later calls add nothing, so a caller can make several expansions and test
    // the flag once at the end.
    if (cgraph->failed) return;

    const int n0 = cgraph->n_nodes;
    if (!ggml_v1_graph_add_recursive(cgraph, tensor)) return;

    // Zero new nodes is normal when the tensor was already in the graph or is itself a leaf.
    // Otherwise post-order puts the requested tensor last.
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node should always be the starting point
        GGML_V1_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

ggml_v1_cgraph ggml_v1_build_forward(ggml_v1_tensor * tensor) {
    ggml_v1_cgraph result;
    // Zeroing sets both counters to 0, which the walk relies on for its lookups, and clears
    // failed, without which the expansion below could return at once.
    memset(&result, 0, sizeof(result));
    ggml_v1_build_forward_expand(&result, tensor);
    return result;
}

// Clears gradient values, not the graph structure, so the same graph can be used again without old
// gradients adding in. Leafs need no pass because they were sorted there for having no gradient.
void ggml_v1_graph_reset(ggml_v1_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_v1_tensor * grad = cgraph->grads[i];
        if (grad) ggml_v1_set_zero(grad);
    }
}
