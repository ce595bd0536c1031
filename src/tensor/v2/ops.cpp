// Operation labels and symbols, and the graph-node constructors. Constructors only record the
// operation and its operands; nothing is computed until the executor runs the graph.
#include "ggml_v2_internal.h"

#include "ggml_v2_checks.h"

namespace qmre_v2 {

// Indexed by the operation's enum value, so the strings must stand in exactly the enum's order. A
// new operation needs its label at the matching position here and its symbol at the same position
// in the table below; a string put in the wrong slot still compiles and mislabels everything after
// it.
const char* const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT] = {
    "NONE",      "DUP",        "ADD",          "ADD1",          "ACC",           "SUB",        "MUL",
    "DIV",       "SQR",        "SQRT",         "LOG",           "SUM",           "SUM_ROWS",   "MEAN",
    "REPEAT",    "ABS",        "SGN",          "NEG",           "STEP",          "RELU",       "GELU",
    "SILU",      "SILU_BACK",  "NORM",         "RMS_NORM",      "RMS_NORM_BACK", "MUL_MAT",    "SCALE",
    "SET",       "CPY",        "CONT",         "RESHAPE",       "VIEW",          "PERMUTE",    "TRANSPOSE",
    "GET_ROWS",  "GET_ROWS_BACK", "DIAG",      "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX",  "ROPE",
    "ROPE_BACK", "ALIBI",      "CONV_1D_1S",   "CONV_1D_2S",    "FLASH_ATTN",    "FLASH_FF",   "MAP_UNARY",
    "MAP_BINARY",
};

// Parallel to the label table, with one formula for each operation. Entries need not be unique:
// ADD and ADD1 both read x+y. Upper case X*Y marks the matrix product, while x*y is the
// elementwise one. The root and sum signs are written as UTF-8 bytes. A hex escape runs on until a
// character that is not a hex digit, so the x that follows ends it, where a letter from a to f
// would be swallowed into the escape.
const char* const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xe2\x88\x9ax",  // √x
    "log(x)",
    "\xce\xa3x",  // Σx
    "\xce\xa3x_k",
    "\xce\xa3x/n",
    "repeat(x)",
    "abs(x)",
    "sgn(x)",
    "-x",
    "step(x)",
    "relu(x)",
    "gelu(x)",
    "silu(x)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "conv_1d_1s(x)",
    "conv_1d_2s(x)",
    "flash_attn(x)",
    "flash_ff(x)",
    "f(x)",
    "f(x,y)",
};

// Stops the build when the enum grows or shrinks, as a reminder to update both tables. It compares
// the count alone: a table with too few strings would still compile and leave null pointers in its
// last slots, and a wrong order goes unnoticed.
static_assert(GGML_V2_OP_COUNT == 50, "fifty operations");

namespace {

// Chooses where the result lives. In place it is a view of the operand, so running the operation
// writes over the operand's data; otherwise it is a new tensor modelled on the operand. Either
// call can give NULL, which callers test before they write any field.
ggml_v2_tensor* result_of(ggml_v2_context* ctx, ggml_v2_tensor* a, bool inplace) {
    return inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
}

// Every constructor gives NULL when the context has no room for its result, its gradient or its
// parameter tensor, and when an operand is NULL (an earlier constructor that found no room), so
// that a chain of constructors ends in NULL rather than writing through one.
ggml_v2_tensor* with_grad(ggml_v2_context* ctx, ggml_v2_tensor* result, bool is_node) {
    // A non-null grad is what marks a tensor as taking part in differentiation. Later constructors
    // look at the grad of their operands, so the mark spreads from the parameters through the
    // graph. The result must not be NULL here, and on failure the result already created is
    // dropped in favour of NULL.
    result->grad = is_node ? ggml_v2_dup_tensor(ctx, result) : nullptr;
    return is_node && result->grad == nullptr ? nullptr : result;
}

// A small I32 parameter tensor created outside the scratch buffer.
ggml_v2_tensor* params_i32(ggml_v2_context* ctx, const int32_t* values, int n) {
    // The values must last until the graph runs, so the scratch buffer is set aside during this
    // one allocation. The restore comes before any test of p, so that a failed allocation does not
    // leave the context without its scratch buffer.
    scratch_save(ctx);
    ggml_v2_tensor* p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, n);
    scratch_load(ctx);
    // In a context without allocation the tensor has no data. It is still returned, so the graph
    // keeps its structure, but the values are not stored.
    if (p && p->data) memcpy(p->data, values, sizeof(int32_t) * (size_t)n);
    return p;
}

// Shared body of the one-operand operations that need no parameters and no shape check. The result
// takes its type and shape from the operand.
ggml_v2_tensor* unary(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_op op, bool inplace) {
    if (a == nullptr) return nullptr;
    // An in-place result gets no gradient, even when the operand has one. With a->grad set, the
    // plain form returns a node with its own gradient, while the in-place form returns a view
    // whose grad is null, so differentiation does not continue through it.
    const bool is_node = !inplace && a->grad;
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = op;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* binary(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, ggml_v2_op op, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The shapes must be equal, as there is no broadcasting. A smaller operand has to go through
    // ggml_v2_repeat first, and a scalar through ggml_v2_add1 or ggml_v2_scale.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // One operand with a gradient is enough to make the result a node. A constant added to a
    // parameter therefore still gives a differentiable result.
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = op;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

// A function pointer kept in the 8 data bytes of a 2-element I32 tensor (outside the scratch buffer,
// so that reuse of the scratch memory cannot overwrite it).
template <class F>
ggml_v2_tensor* function_holder(ggml_v2_context* ctx, F fun) {
    // The holder has sizeof(void*) / sizeof(int32_t) elements, which is 8 / 4 = 2 with 64-bit
    // pointers. Where function pointers have another size the build stops here, instead of the
    // copy below running past the tensor or filling it in part.
    static_assert(sizeof(F) == 2 * sizeof(int32_t), "function pointer fits two I32 elements");
    scratch_save(ctx);
    ggml_v2_tensor* holder = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, sizeof(void*) / sizeof(int32_t));
    scratch_load(ctx);
    // The pointer is stored as raw bytes, so whoever calls the function has to copy them back into
    // a variable of the same function type. Without data in the holder nothing is stored.
    if (holder && holder->data) memcpy(holder->data, &fun, sizeof(F));
    return holder;
}

}  // namespace
}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

// Shows the pattern used by most operations below: an _impl function takes the inplace flag, and
// two public wrappers fix it to false or true.
ggml_v2_tensor* ggml_v2_dup_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, bool inplace) {
    return unary(ctx, a, GGML_V2_OP_DUP, inplace);
}
ggml_v2_tensor* ggml_v2_dup(ggml_v2_context* ctx, ggml_v2_tensor* a) { return ggml_v2_dup_impl(ctx, a, false); }
ggml_v2_tensor* ggml_v2_dup_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a) { return ggml_v2_dup_impl(ctx, a, true); }

// Defines three functions for each elementwise operation by joining the name into theirs: add
// gives ggml_v2_add_impl, ggml_v2_add and ggml_v2_add_inplace. A search for a full name such as
// ggml_v2_sub_inplace finds no definition, since it exists only after expansion.
#define V2_BINARY(name, OP)                                                                                        \
    ggml_v2_tensor* ggml_v2_##name##_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b,             \
                                          bool inplace) {                                                         \
        return binary(ctx, a, b, OP, inplace);                                                                     \
    }                                                                                                              \
    ggml_v2_tensor* ggml_v2_##name(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {                  \
        return ggml_v2_##name##_impl(ctx, a, b, false);                                                            \
    }                                                                                                              \
    ggml_v2_tensor* ggml_v2_##name##_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {        \
        return ggml_v2_##name##_impl(ctx, a, b, true);                                                             \
    }
// The operand order matters for sub and div: a is the left operand, goes to src0 and gives the
// result its shape; b goes to src1. In the in-place forms it is a that is overwritten.
V2_BINARY(add, GGML_V2_OP_ADD)
V2_BINARY(sub, GGML_V2_OP_SUB)
V2_BINARY(mul, GGML_V2_OP_MUL)
V2_BINARY(div, GGML_V2_OP_DIV)
#undef V2_BINARY

ggml_v2_tensor* ggml_v2_add1_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The operands differ in shape here, so the shared binary helper with its equal-shape check
    // cannot be used. The scalar is a tensor rather than a plain number, which means its value is
    // read when the graph runs and that it can carry a gradient of its own.
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_ADD1;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_add1(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_add1_impl(ctx, a, b, false);
}
ggml_v2_tensor* ggml_v2_add1_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_add1_impl(ctx, a, b, true);
}

// Adds b into a region of a. The region starts offset bytes into the data and is walked with the
// byte strides nb1, nb2 and nb3, just as a view of a would be.
ggml_v2_tensor* ggml_v2_acc_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                 size_t nb3, size_t offset, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // This compares element counts, not positions. The caller has to choose strides and an offset
    // that keep the whole of b inside a.
    GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    // The order of these five values is a contract with the code that runs the operation. For an
    // F32 tensor of 4 by 3 elements, a region starting at row 1, column 2 has offset 16 + 2 * 4 =
    // 24, which gives {16, 48, 48, 24, 0}. The values are stored as I32, so strides and offset
    // must stay below 2^31 bytes.
    const int32_t params[5] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    // One test covers both allocations: c is NULL when the result could not be created and also
    // when the parameters could not. The fields of the result are filled in only once both exist,
    // so no half-built node is returned.
    ggml_v2_tensor* c = result ? params_i32(ctx, params, 5) : nullptr;
    if (c == nullptr) return nullptr;
    result->op = GGML_V2_OP_ACC;
    result->src0 = a;
    result->src1 = b;
    // Both source slots are taken by the operands, so the parameters go into the first optional
    // slot. Operations with a single operand keep theirs in src1 instead.
    result->opt[0] = c;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_acc(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1, size_t nb2,
                            size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_v2_tensor* ggml_v2_acc_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1,
                                    size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// The one-operand counterpart of V2_BINARY, again giving an _impl, a plain and an _inplace
// function for each name.
#define V2_UNARY(name, OP)                                                                                         \
    ggml_v2_tensor* ggml_v2_##name##_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, bool inplace) {                \
        return unary(ctx, a, OP, inplace);                                                                         \
    }                                                                                                              \
    ggml_v2_tensor* ggml_v2_##name(ggml_v2_context* ctx, ggml_v2_tensor* a) {                                     \
        return ggml_v2_##name##_impl(ctx, a, false);                                                               \
    }                                                                                                              \
    ggml_v2_tensor* ggml_v2_##name##_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a) {                           \
        return ggml_v2_##name##_impl(ctx, a, true);                                                                \
    }
// This list suits operations that follow the common gradient rule, where a node arises only out of
// place. Normalisation and soft-max are written out below because their rules differ.
V2_UNARY(sqr, GGML_V2_OP_SQR)
V2_UNARY(sqrt, GGML_V2_OP_SQRT)
V2_UNARY(log, GGML_V2_OP_LOG)
V2_UNARY(abs, GGML_V2_OP_ABS)
V2_UNARY(sgn, GGML_V2_OP_SGN)
V2_UNARY(neg, GGML_V2_OP_NEG)
V2_UNARY(step, GGML_V2_OP_STEP)
V2_UNARY(relu, GGML_V2_OP_RELU)
V2_UNARY(gelu, GGML_V2_OP_GELU)
V2_UNARY(silu, GGML_V2_OP_SILU)
V2_UNARY(rms_norm, GGML_V2_OP_RMS_NORM)
V2_UNARY(cont, GGML_V2_OP_CONT)
#undef V2_UNARY

ggml_v2_tensor* ggml_v2_norm_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, bool inplace) {
    if (a == nullptr) return nullptr;
    // The assertion fails only for the plain form with an operand that has a gradient. The
    // in-place form accepts such an operand and returns a result without a gradient, so
    // differentiation ends there.
    if (!inplace && a->grad) GGML_V2_ASSERT(false);  // no gradient for normalisation
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_NORM;
    result->src0 = a;
    result->grad = nullptr;
    return result;
}
ggml_v2_tensor* ggml_v2_norm(ggml_v2_context* ctx, ggml_v2_tensor* a) { return ggml_v2_norm_impl(ctx, a, false); }
ggml_v2_tensor* ggml_v2_norm_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a) { return ggml_v2_norm_impl(ctx, a, true); }

ggml_v2_tensor* ggml_v2_soft_max_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, bool inplace) {
    if (a == nullptr) return nullptr;
    // Unlike the shared unary helper, this leaves the inplace flag out of the test. An in-place
    // soft-max of a tensor with a gradient is a view of that tensor and still gets a gradient
    // tensor of its own.
    const bool is_node = a->grad != nullptr;  // in place too
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_SOFT_MAX;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_soft_max(ggml_v2_context* ctx, ggml_v2_tensor* a) { return ggml_v2_soft_max_impl(ctx, a, false); }
ggml_v2_tensor* ggml_v2_soft_max_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    return ggml_v2_soft_max_impl(ctx, a, true);
}

ggml_v2_tensor* ggml_v2_sum(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    if (a == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    // The sum runs over the whole tensor whatever its rank, so the result is a single element in
    // the operand's type.
    ggml_v2_tensor* result = ggml_v2_new_tensor_1d(ctx, a->type, 1);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_SUM;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_sum_rows(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    if (a == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    // The first dimension collapses to 1 and the others stay, so each row gives one number: an
    // operand of {5, 3, 1, 1} becomes {1, 3, 1, 1}. The rank is kept even though the first
    // dimension now has one element.
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, a->type, a->n_dims, ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_SUM_ROWS;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_mean(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    if (a == nullptr) return nullptr;
    // There is no in-place form, so an operand with a gradient always fails the assertion here.
    if (a->grad) GGML_V2_ASSERT(false);  // no gradient for the mean
    // The shape follows the same rule as sum_rows, giving one mean for each row rather than one
    // for the whole tensor. The type does not follow the operand: the result is F32 in every case.
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims, ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_MEAN;
    result->src0 = a;
    result->grad = nullptr;
    return result;
}

ggml_v2_tensor* ggml_v2_repeat(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    // Only the gradient of a counts. The second operand serves as a template for the target shape,
    // and its values have no influence on the result.
    const bool is_node = a->grad != nullptr;
    // With equal shapes and no gradient there is nothing to do, and the operand itself comes back
    // instead of a new tensor. A caller that renames or alters the result then changes a. When a
    // has a gradient a node is recorded even for equal shapes.
    if (ggml_v2_are_same_shape(a, b) && !is_node) return a;
    // The shape comes from b and the type from a. An operand of {4, 1} repeated like a tensor of
    // {4, 3} gives {4, 3}, with its single row laid down three times.
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, a->type, b->n_dims, b->ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_REPEAT;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_silu_back(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    // Here a gradient on either operand makes the result a node. In rms_norm_back below, only the
    // gradient of a does.
    const bool is_node = a->grad || b->grad;
    ggml_v2_tensor* result = ggml_v2_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_SILU_BACK;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_rms_norm_back(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    ggml_v2_tensor* result = ggml_v2_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_RMS_NORM_BACK;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_mul_mat(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // A transposed left operand is refused. Passing it through ggml_v2_cont first gives a copy in
    // the normal layout.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    const bool is_node = a->grad || b->grad;
    // Both operands share their first dimension, which the product sums over and which therefore
    // vanishes. With a of {4, 2} and b of {4, 3} the result is {2, 3}: one column for each row of
    // a and one row for each row of b. The result is F32 whatever the operand types are.
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    ggml_v2_tensor* result =
        ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_MUL_MAT;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_scale_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The factor is a one-element tensor, as in add1, so it can be changed between runs without
    // building the graph again.
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_SCALE;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_scale(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_scale_impl(ctx, a, b, false);
}
ggml_v2_tensor* ggml_v2_scale_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_scale_impl(ctx, a, b, true);
}

ggml_v2_tensor* ggml_v2_set_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                 size_t nb3, size_t offset, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // Works like acc and takes the same region description, but the elements of b replace those of
    // a instead of being added to them. The caller again has to keep the region inside a.
    GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    // Same five values in the same order as for acc, with the same I32 range for strides and
    // offset.
    const int32_t params[5] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    ggml_v2_tensor* c = result ? params_i32(ctx, params, 5) : nullptr;
    if (c == nullptr) return nullptr;
    result->op = GGML_V2_OP_SET;
    result->src0 = a;
    result->src1 = b;
    result->opt[0] = c;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_set(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1, size_t nb2,
                            size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_v2_tensor* ggml_v2_set_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1,
                                    size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}
ggml_v2_tensor* ggml_v2_set_1d(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t offset) {
    // The test is needed here although set_impl repeats it, because the strides are read from a
    // before that call. A NULL b is left to set_impl.
    if (a == nullptr) return nullptr;
    // A one-dimensional b uses no row stride of its own, so those of a are passed on. The offset
    // is in bytes: writing from element 10 of an F32 tensor takes an offset of 40.
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
ggml_v2_tensor* ggml_v2_set_1d_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t offset) {
    if (a == nullptr) return nullptr;
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
ggml_v2_tensor* ggml_v2_set_2d(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1,
                               size_t offset) {
    // The 2d forms let the caller set the distance between rows and take the outer strides from a.
    // Passing a->nb[1] as nb1 puts successive rows of b into successive rows of a.
    if (a == nullptr) return nullptr;
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
ggml_v2_tensor* ggml_v2_set_2d_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, size_t nb1,
                                       size_t offset) {
    if (a == nullptr) return nullptr;
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

ggml_v2_tensor* ggml_v2_cpy_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // Only the number of elements has to match. Six elements in one row can be copied into a
    // tensor of {2, 3}, and the types may differ as well, since they are not compared.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    const bool is_node = !inplace && (a->grad || b->grad);
    // The result is a view of the destination b, not of a. Running the node fills b's data, and
    // the returned tensor has b's type and shape. The inplace flag changes nothing about this; it
    // only suppresses the gradient.
    ggml_v2_tensor* result = ggml_v2_view_tensor(ctx, b);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_CPY;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_cpy(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_cpy_impl(ctx, a, b, false);
}
ggml_v2_tensor* ggml_v2_cpy_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_cpy_impl(ctx, a, b, true);
}

// Gives a new header over the same data, so a write through the result is seen in a. The operand
// is used without a NULL test, which the public functions below make beforehand.
static ggml_v2_tensor* reshape_to(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_dims, const int64_t* ne) {
    const bool is_node = a->grad != nullptr;
    ggml_v2_tensor* result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, a->data);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_RESHAPE;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_reshape(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The result's strides are worked out from its shape alone, which is right only when the
    // elements lie back to back. A transposed or permuted tensor has to go through ggml_v2_cont
    // first. The tensor b provides just the shape; its data and gradient are not used.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return reshape_to(ctx, a, b->n_dims, b->ne);
}
ggml_v2_tensor* ggml_v2_reshape_1d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // The sizes must multiply to the exact element count. No dimension is inferred, so a
    // placeholder such as -1 fails the assertion.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return reshape_to(ctx, a, 1, ne);
}
ggml_v2_tensor* ggml_v2_reshape_2d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // Twelve elements can become 3 by 4 or 2 by 6, for example, but not 5 by 2. The 3d and 4d
    // forms apply the same rule to more factors.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0 * ne1);
    const int64_t ne[2] = {ne0, ne1};
    return reshape_to(ctx, a, 2, ne);
}
ggml_v2_tensor* ggml_v2_reshape_3d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0 * ne1 * ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_to(ctx, a, 3, ne);
}
ggml_v2_tensor* ggml_v2_reshape_4d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                   int64_t ne3) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0 * ne1 * ne2 * ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_to(ctx, a, 4, ne);
}

// The view's strides are set by the caller, which must test for NULL first.
static ggml_v2_tensor* view_of(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_dims, const int64_t* ne, size_t offset) {
    // Tested here on behalf of the four view functions, which pass their operand on unchecked.
    if (a == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    // A tensor without data (a context without allocation) keeps its views without data as well.
    void* data = a->data ? (void*)((char*)a->data + offset) : nullptr;
    ggml_v2_tensor* result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, data);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_VIEW;
    result->src0 = a;
    // The offset is otherwise present only as a difference between two data pointers, and not at
    // all when there is no data. For results with a gradient it is therefore kept, in bytes, in
    // the padding of the tensor.
    if (is_node) memcpy(result->padding, &offset, sizeof(offset));
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_view_1d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, size_t offset) {
    // A single row needs no strides from the caller, so the defaults worked out from the shape
    // stay. The address of ne0 serves as a shape array with one element.
    return view_of(ctx, a, 1, &ne0, offset);
}
ggml_v2_tensor* ggml_v2_view_2d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1, size_t nb1,
                                size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    ggml_v2_tensor* result = view_of(ctx, a, 2, ne, offset);
    if (result == nullptr) return nullptr;
    // The default row stride would assume packed rows of ne0 elements, so it is replaced by that
    // of the parent. Take an F32 parent of {8, 4} with 32-byte rows: a view of 4 columns and 2
    // rows from row 1 has ne0 = 4, ne1 = 2, nb1 = 32 and offset = 32. The default would have been
    // 16, half a parent row.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * (size_t)ne1;
    // The dimensions beyond the second have size 1, so their strides just span the whole view: 32
    // * 2 = 64 in the example above, for both.
    result->nb[3] = result->nb[2];
    return result;
}
ggml_v2_tensor* ggml_v2_view_3d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    ggml_v2_tensor* result = view_of(ctx, a, 3, ne, offset);
    if (result == nullptr) return nullptr;
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // Only the outermost stride is derived here, as the view has a single block in the fourth
    // dimension. The caller supplies the row and plane strides, normally those of the parent.
    result->nb[3] = result->nb[2] * (size_t)ne2;
    return result;
}
ggml_v2_tensor* ggml_v2_view_4d(ggml_v2_context* ctx, ggml_v2_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    ggml_v2_tensor* result = view_of(ctx, a, 4, ne, offset);
    if (result == nullptr) return nullptr;
    // With four dimensions nothing is left to derive. Only nb[0] keeps its default, so the
    // elements of a row are taken to be adjacent.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return result;
}

ggml_v2_tensor* ggml_v2_permute(ggml_v2_context* ctx, ggml_v2_tensor* a, int axis0, int axis1, int axis2,
                                int axis3) {
    if (a == nullptr) return nullptr;
    // Together these checks make the axes a permutation of 0 to 3. The loop below depends on it: a
    // repeated axis would write one slot twice and leave another uninitialised.
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);

    const bool is_node = a->grad != nullptr;
    ggml_v2_tensor* result = ggml_v2_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;

    int ne[GGML_V2_MAX_DIMS];
    int nb[GGML_V2_MAX_DIMS];
    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int k = 0; k < 4; k++) {
        // The argument at position k says where dimension k of the operand goes, not where the
        // result's dimension k comes from. With axes 1, 2, 0, 3 an F32 operand of {4, 3, 2, 1} and
        // strides {4, 16, 48, 96} gives {2, 4, 3, 1} and {48, 4, 16, 96}. No data moves; sizes and
        // strides merely trade places.
        ne[axes[k]] = (int)a->ne[k];
        nb[axes[k]] = (int)a->nb[k];
    }
    for (int k = 0; k < 4; k++) {
        result->ne[k] = ne[k];
        result->nb[k] = (size_t)nb[k];
    }
    result->op = GGML_V2_OP_PERMUTE;
    result->src0 = a;
    // The axes are kept as four single bytes when there is a gradient, so that the rearrangement
    // can be undone for it.
    if (is_node)
        for (int k = 0; k < 4; k++) result->padding[k] = (char)axes[k];
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_transpose(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    if (a == nullptr) return nullptr;
    const bool is_node = a->grad != nullptr;
    ggml_v2_tensor* result = ggml_v2_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    // Swaps the first two dimensions of the header over the same data, the same layout that
    // permute gives for axes 1, 0, 2, 3. The sizes and strides are read from a rather than from
    // the result, so the second assignment does not pick up an overwritten value.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op = GGML_V2_OP_TRANSPOSE;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_get_rows(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = a->grad || b->grad;
    // Each entry of b names a row of a, and the chosen rows are stacked in that order. A table of
    // {8, 100} and three indices give {8, 3}. The result is F32 whatever the type of a is.
    ggml_v2_tensor* result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0]);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_GET_ROWS;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_get_rows_back(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b,
                                      ggml_v2_tensor* c) {
    if (a == nullptr || b == nullptr || c == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    // The reverse of get_rows: a holds the selected rows, b their indices and c the full table
    // whose shape the result takes. With a of {8, 3} and c of {8, 100} the result is {8, 100}. The
    // row length has to agree; the number of rows may differ.
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = a->grad || b->grad;
    ggml_v2_tensor* result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_GET_ROWS_BACK;
    result->src0 = a;
    result->src1 = b;
    result->opt[0] = c;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_diag(ggml_v2_context* ctx, ggml_v2_tensor* a) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(a->ne[1] == 1);
    const bool is_node = a->grad != nullptr;
    const int64_t ne[4] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    // A one-dimensional operand of 5 elements becomes a 5 by 5 matrix, so the rank is raised to at
    // least 2. Higher ranks stay, giving one matrix for each vector in the outer dimensions.
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, a->type, a->n_dims > 2 ? a->n_dims : 2, ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_DIAG;
    result->src0 = a;
    return with_grad(ctx, result, is_node);
}

// Shared by both masks, which differ only in the operation recorded and in whether the parameter
// tensor gets a name.
static ggml_v2_tensor* diag_mask(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, bool inplace, ggml_v2_op op,
                                 const char* param_name) {
    if (a == nullptr) return nullptr;
    // As with soft-max, an in-place result still gets a gradient when the operand has one.
    const bool is_node = a->grad != nullptr;  // in place too
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    const int32_t params[2] = {n_past, inplace ? 1 : 0};
    ggml_v2_tensor* b = params_i32(ctx, params, 2);
    // This test has to come before the naming step, which writes into b.
    if (b == nullptr) return nullptr;
    if (param_name) ggml_v2_set_name(b, param_name);
    result->op = op;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}

ggml_v2_tensor* ggml_v2_diag_mask_inf_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, bool inplace) {
    return diag_mask(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_INF, nullptr);
}
ggml_v2_tensor* ggml_v2_diag_mask_inf(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, false);
}
ggml_v2_tensor* ggml_v2_diag_mask_inf_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, true);
}
ggml_v2_tensor* ggml_v2_diag_mask_zero_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, bool inplace) {
    return diag_mask(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_ZERO, "n_past, inplace");
}
ggml_v2_tensor* ggml_v2_diag_mask_zero(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, false);
}
ggml_v2_tensor* ggml_v2_diag_mask_zero_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, true);
}

ggml_v2_tensor* ggml_v2_rope_impl(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, int n_dims, int mode,
                                  bool inplace) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(n_past >= 0);
    // Here the in-place form gets no gradient, in contrast to the two masks above.
    const bool is_node = !inplace && a->grad;
    ggml_v2_tensor* result = result_of(ctx, a, inplace);
    if (result == nullptr) return nullptr;
    // The order is fixed for whoever reads the tensor. Unlike the masks, no inplace flag is
    // stored.
    const int32_t params[3] = {n_past, n_dims, mode};
    ggml_v2_tensor* b = params_i32(ctx, params, 3);
    if (b == nullptr) return nullptr;
    result->op = GGML_V2_OP_ROPE;
    result->src0 = a;
    result->src1 = b;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_rope(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, false);
}
ggml_v2_tensor* ggml_v2_rope_inplace(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, true);
}

ggml_v2_tensor* ggml_v2_rope_back(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, int n_dims, int mode) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(n_past >= 0);
    // The rotation back has no in-place form, so any operand with a gradient fails here.
    if (a->grad) GGML_V2_ASSERT(false);  // no gradient for the inverse rotation
    ggml_v2_tensor* result = ggml_v2_dup_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    const int32_t params[3] = {n_past, n_dims, mode};
    ggml_v2_tensor* b = params_i32(ctx, params, 3);
    if (b == nullptr) return nullptr;
    // The name spells out the order of the three values, which helps when the graph is printed or
    // inspected.
    ggml_v2_set_name(b, "n_past, n_dims, mode");
    result->op = GGML_V2_OP_ROPE_BACK;
    result->src0 = a;
    result->src1 = b;
    result->grad = nullptr;
    return result;
}

ggml_v2_tensor* ggml_v2_alibi(ggml_v2_context* ctx, ggml_v2_tensor* a, int n_past, int n_head) {
    if (a == nullptr) return nullptr;
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad) GGML_V2_ASSERT(false);  // no gradient for ALiBi
    // The result is always a view, although the function name does not say so. Running the node
    // works on the data of a, so a caller that still needs the original values must copy them
    // first.
    ggml_v2_tensor* result = ggml_v2_view_tensor(ctx, a);
    if (result == nullptr) return nullptr;
    const int32_t params[2] = {n_past, n_head};
    ggml_v2_tensor* b = params_i32(ctx, params, 2);
    if (b == nullptr) return nullptr;
    result->op = GGML_V2_OP_ALIBI;
    result->src0 = a;
    result->src1 = b;
    result->grad = nullptr;
    return result;
}

// Common part of both convolutions, which differ in the operation and the output length. The
// callers test the operands for NULL before they read the length from b.
static ggml_v2_tensor* conv_1d(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b, ggml_v2_op op,
                               int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(b));
    GGML_V2_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V2_ASSERT(a->ne[3] == 1);
    if (a->grad || b->grad) GGML_V2_ASSERT(false);  // no gradient for convolutions
    // In the signal b the first dimension is the length and the second the channels; the kernel a
    // has its output channels in the third. A kernel of {3, 80, 512} over a signal of {3000, 80}
    // gives {3000, 512} in the 1s form and {1500, 512} in the 2s form.
    ggml_v2_tensor* result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, a->ne[2]);
    if (result == nullptr) return nullptr;
    result->op = op;
    result->src0 = a;
    result->src1 = b;
    result->grad = nullptr;
    return result;
}
ggml_v2_tensor* ggml_v2_conv_1d_1s(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    return conv_1d(ctx, a, b, GGML_V2_OP_CONV_1D_1S, b->ne[0]);
}
ggml_v2_tensor* ggml_v2_conv_1d_2s(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The division rounds down, so a signal of length 5 gives an output of length 2.
    return conv_1d(ctx, a, b, GGML_V2_OP_CONV_1D_2S, b->ne[0] / 2);
}

ggml_v2_tensor* ggml_v2_flash_attn(ggml_v2_context* ctx, ggml_v2_tensor* q, ggml_v2_tensor* k, ggml_v2_tensor* v,
                                   bool masked) {
    if (q == nullptr || k == nullptr || v == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(k, q));
    if (q->grad || k->grad || v->grad) GGML_V2_ASSERT(false);  // no gradient for fused attention
    // The output has the shape of the queries. The rank is given as 4 so that all four sizes of q
    // are taken over, even when q has a lower rank.
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, q->ne);
    if (result == nullptr) return nullptr;
    ggml_v2_tensor* mask_flag = ggml_v2_new_i32(ctx, masked ? 1 : 0);
    if (mask_flag == nullptr) return nullptr;
    result->op = GGML_V2_OP_FLASH_ATTN;
    result->src0 = q;
    result->src1 = k;
    // The values and the mask flag sit in the optional slots, in this order, because the queries
    // and keys fill both source slots.
    result->opt[0] = v;
    result->opt[1] = mask_flag;
    result->grad = nullptr;
    return result;
}

ggml_v2_tensor* ggml_v2_flash_ff(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b0, ggml_v2_tensor* b1,
                                 ggml_v2_tensor* c0, ggml_v2_tensor* c1) {
    if (a == nullptr || b0 == nullptr || b1 == nullptr || c0 == nullptr || c1 == nullptr) return nullptr;
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(b0, a));
    // Five operands are fused into one node without a backward form, so a gradient on any of them
    // is refused, biases and weights alike.
    if (a->grad || b0->grad || b1->grad || c0->grad || c1->grad) GGML_V2_ASSERT(false);
    ggml_v2_tensor* result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, a->ne);
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_FLASH_FF;
    result->src0 = a;
    // The slots follow the argument order: the first weight in src1, then its partner and the
    // second pair in opt[0] to opt[2].
    result->src1 = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    result->grad = nullptr;
    return result;
}

ggml_v2_tensor* ggml_v2_map_unary_impl_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_map_unary_fn fun,
                                           bool inplace) {
    if (a == nullptr) return nullptr;
    const bool is_node = !inplace && a->grad;
    // The holder is created before the result, so that a failure here ends the call before a
    // result is allocated.
    ggml_v2_tensor* addr = function_holder(ctx, fun);
    ggml_v2_tensor* result = addr ? result_of(ctx, a, inplace) : nullptr;
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_MAP_UNARY;
    result->src0 = a;
    result->opt[0] = addr;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_map_unary_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, false);
}
ggml_v2_tensor* ggml_v2_map_unary_inplace_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, true);
}

ggml_v2_tensor* ggml_v2_map_binary_impl_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b,
                                            ggml_v2_map_binary_fn fun, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    // The callback walks both operands together, so their shapes have to be equal, as in the other
    // elementwise operations.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    const bool is_node = !inplace && (a->grad || b->grad);
    ggml_v2_tensor* addr = function_holder(ctx, fun);
    ggml_v2_tensor* result = addr ? result_of(ctx, a, inplace) : nullptr;
    if (result == nullptr) return nullptr;
    result->op = GGML_V2_OP_MAP_BINARY;
    result->src0 = a;
    result->src1 = b;
    result->opt[0] = addr;
    return with_grad(ctx, result, is_node);
}
ggml_v2_tensor* ggml_v2_map_binary_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b,
                                       ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, false);
}
ggml_v2_tensor* ggml_v2_map_binary_inplace_f32(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b,
                                               ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, true);
}

// Without room for the gradient the tensor stays as it was (no parameter) and the result is NULL.
ggml_v2_tensor* ggml_v2_set_param(ggml_v2_context* ctx, ggml_v2_tensor* tensor) {
    if (tensor == nullptr) return nullptr;
    tensor->is_param = true;
    // A tensor can be marked once. A second call fails here, and so does a call on a result that
    // already received a gradient from its operands.
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v2_dup_tensor(ctx, tensor);
    if (tensor->grad == nullptr) tensor->is_param = false;
    // The gradient is returned, not the tensor. Mark parameters before building expressions from
    // them: constructors look at grad when they are called, so a node made earlier from this
    // tensor keeps no gradient.
    return tensor->grad;
}

}  // extern "C"
