// Graph construction: result rules of the constructors, views, graph order
// and limits, and the constructor checks (death tests).
#include "v1_test_util.h"

using namespace v1test;

namespace {

// Death tests in this fixture re-run the binary up to the statement under test, so the lines
// before that statement are executed again in each child and must give the same state there.
class GraphDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Graph, RepeatReturnsOperandOrNode) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 4);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 4);
    // With equal shapes and no gradient there is nothing to repeat, so the operand itself comes
    // back and no node is made.
    EXPECT_EQ(ggml_v1_repeat(ctx, a, b), a);

    ggml_v1_tensor * bias = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 1);
    ggml_v1_tensor * r = ggml_v1_repeat(ctx, bias, b);
    EXPECT_EQ(r->op, GGML_V1_OP_REPEAT);
    EXPECT_EQ(r->src0, bias);
    // The second operand is kept as a source although it only supplies the target shape.
    EXPECT_EQ(r->src1, b);
    EXPECT_EQ(r->ne[0], 8);
    EXPECT_EQ(r->ne[1], 4);

    // with a gradient, even the same shape makes a node (and a gradient)
    ggml_v1_set_param(ctx, a);
    // Returning a itself here would leave the repeat out of the gradient chain, so a separate node
    // with its own gradient is required.
    ggml_v1_tensor * ra = ggml_v1_repeat(ctx, a, b);
    EXPECT_NE(ra, a);
    EXPECT_NE(ra->grad, nullptr);
}

TEST(Graph, MulMatShapeAndGradientLinks) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 10);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 7);
    // The operands must agree in ne[0], here 64, which disappears; the result takes ne[1] of each,
    // giving 10 by 7. It is F32 even though a is F16, and has no gradient because neither operand
    // has one.
    ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, a, b);
    EXPECT_EQ(c->type, GGML_V1_TYPE_F32);
    EXPECT_EQ(c->n_dims, 2);
    EXPECT_EQ(c->ne[0], 10);
    EXPECT_EQ(c->ne[1], 7);
    EXPECT_EQ(c->grad, nullptr);

    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 10);
    ggml_v1_set_param(ctx, w);
    EXPECT_TRUE(w->is_param);
    ASSERT_NE(w->grad, nullptr);
    // One operand with a gradient is enough for the result to get one, and that gradient has the
    // shape of the result, not of w.
    ggml_v1_tensor * d = ggml_v1_mul_mat(ctx, w, b);
    ASSERT_NE(d->grad, nullptr);
    EXPECT_EQ(d->grad->ne[0], 10);

    // in-place forms never get a gradient; plain forms inherit one
    ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    ggml_v1_set_param(ctx, x);
    EXPECT_NE(ggml_v1_add(ctx, x, x)->grad, nullptr);
    EXPECT_EQ(ggml_v1_add_inplace(ctx, x, x)->grad, nullptr);
    EXPECT_EQ(ggml_v1_gelu_inplace(ctx, x)->data, x->data);
    EXPECT_NE(ggml_v1_gelu(ctx, x)->data, x->data);
    EXPECT_NE(ggml_v1_sum(ctx, x)->grad, nullptr);
}

TEST(Graph, ViewsShareMemoryWithTheirOperand) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 6, 5);
    ggml_v1_tensor * s = ggml_v1_new_f32(ctx, 2.0f);
    ggml_v1_tensor * other = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 30);
    // Scale, diag_mask_inf, soft_max and rope work on their operand's memory even without an
    // in-place suffix, so a caller who still needs the old values must copy them first. No kernel
    // runs here; just the links and pointers are compared.
    for (ggml_v1_tensor * v : { ggml_v1_scale(ctx, a, s), ggml_v1_scale_inplace(ctx, a, s),
                               ggml_v1_diag_mask_inf(ctx, a, 0), ggml_v1_soft_max(ctx, a),
                               ggml_v1_rope(ctx, a, 0, 6, 0), ggml_v1_norm_inplace(ctx, a) }) {
        EXPECT_EQ(v->data, a->data) << v->op;
        EXPECT_EQ(v->src0, a);
    }
    // A copy is a view of its destination, taking that tensor's type and memory. The shapes may
    // differ, 6 by 5 against 30, because the element counts must match and nothing more.
    ggml_v1_tensor * c = ggml_v1_cpy(ctx, a, other);
    EXPECT_EQ(c->data, other->data);
    EXPECT_EQ(c->type, GGML_V1_TYPE_F16);
    EXPECT_EQ(ggml_v1_cpy_inplace(ctx, a, other)->data, other->data);

    // The three rope arguments are stored in order in a small I32 tensor used as the second
    // source, which the kernel reads when the graph runs.
    ggml_v1_tensor * rope = ggml_v1_rope(ctx, a, 3, 4, 1);
    EXPECT_EQ(rope->src1->type, GGML_V1_TYPE_I32);
    EXPECT_EQ(rope->src1->ne[0], 3);
    EXPECT_EQ(((int32_t *) rope->src1->data)[0], 3);
    EXPECT_EQ(((int32_t *) rope->src1->data)[1], 4);
    EXPECT_EQ(((int32_t *) rope->src1->data)[2], 1);
    EXPECT_EQ(ggml_v1_get_i32_1d(ggml_v1_diag_mask_inf(ctx, a, 7)->src1, 0), 7);
}

TEST(Graph, ScaleWritesIntoItsOperand) {
    Ctx ctx;
    ggml_v1_tensor * a = f32_tensor(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    ggml_v1_tensor * s = ggml_v1_scale(ctx, a, ggml_v1_new_f32(ctx, 0.5f));
    compute(ctx, s, 2);
    // The values are read from a, not from s, to show that the operand itself was halved. Halving
    // small integers is exact in float, so plain equality works.
    EXPECT_EQ(std::vector<float>(f32(a), f32(a) + 6), (std::vector<float>{ 0.5f, 1, 1.5f, 2, 2.5f, 3 }));
}

TEST(Graph, TransposePermuteAndViewStrides) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 6);
    ggml_v1_tensor * t = ggml_v1_transpose(ctx, a);
    EXPECT_EQ(t->ne[0], 6);
    EXPECT_EQ(t->ne[1], 4);
    // The operand's strides are 4, 16, 96, 96. Transposing swaps the first two and moves no data,
    // so neighbours along the new first axis lie 16 bytes apart.
    EXPECT_EQ(t->nb[0], 16u);
    EXPECT_EQ(t->nb[1], 4u);
    EXPECT_EQ(t->nb[2], 96u);
    EXPECT_EQ(t->nb[3], 96u);

    ggml_v1_tensor * b = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 8, 4, 5);
    // Each argument says where that axis of b goes: axis 1 moves to place 2 and axis 2 to place 1.
    // Sizes 8, 4, 5 become 8, 5, 4, and strides 32 and 128 change places with them.
    ggml_v1_tensor * p = ggml_v1_permute(ctx, b, 0, 2, 1, 3);
    EXPECT_EQ(std::vector<int>(p->ne, p->ne + 4), (std::vector<int>{ 8, 5, 4, 1 }));
    EXPECT_EQ(std::vector<size_t>(p->nb, p->nb + 4), (std::vector<size_t>{ 4, 128, 32, 640 }));
    EXPECT_EQ(p->n_dims, 3);

    ggml_v1_tensor * c = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 40);
    // The last two arguments are bytes: a row stride of 40 and an offset of 8, which is two
    // floats. Rows of 3 values therefore start 10 floats apart, and the outer strides are 2 * 40 =
    // 80.
    ggml_v1_tensor * v = ggml_v1_view_2d(ctx, c, 3, 2, 40, 8);
    EXPECT_EQ(v->ne[0], 3);
    EXPECT_EQ(v->ne[1], 2);
    EXPECT_EQ(std::vector<size_t>(v->nb, v->nb + 4), (std::vector<size_t>{ 4, 40, 80, 80 }));
    EXPECT_EQ((char *) v->data, (char *) c->data + 8);
    EXPECT_EQ(v->op, GGML_V1_OP_VIEW);

    ggml_v1_tensor * v1 = ggml_v1_view_1d(ctx, c, 5, 12);
    EXPECT_EQ((char *) v1->data, (char *) c->data + 12);
    EXPECT_EQ(v1->ne[0], 5);

    ggml_v1_tensor * r = ggml_v1_reshape_3d(ctx, c, 2, 4, 5);
    EXPECT_EQ(r->data, c->data);
    EXPECT_EQ(r->nb[2], 32u);
    // Just the shape of the last argument is used. The type stays F32, so the row stride is 10 * 4
    // = 40 bytes and not the 10 that I8 would give.
    ggml_v1_tensor * r2 = ggml_v1_reshape(ctx, c, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I8, 10, 4));
    EXPECT_EQ(r2->type, GGML_V1_TYPE_F32);
    EXPECT_EQ(r2->nb[1], 40u);
}

TEST(Graph, ForwardOrderAndDeduplication) {
    Ctx ctx;
    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 4);
    ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2);
    ggml_v1_tensor * h = ggml_v1_mul_mat(ctx, w, x);      // node used twice
    ggml_v1_tensor * y1 = ggml_v1_mul_mat(ctx, w, h);     // weight used twice
    ggml_v1_tensor * y2 = ggml_v1_gelu(ctx, h);
    ggml_v1_tensor * out = ggml_v1_add(ctx, y1, y2);

    Graph g;
    ggml_v1_build_forward_expand(g.get(), out);
    // Sources are visited first to last before the node itself is recorded. From out the walk goes
    // to y1, w, then h with x, so h is recorded first, then y1, y2 and out; w and h are met again
    // but not added twice.
    ASSERT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->nodes[0], h);
    EXPECT_EQ(g->nodes[1], y1);
    EXPECT_EQ(g->nodes[2], y2);
    EXPECT_EQ(g->nodes[3], out);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->leafs[0], w);
    EXPECT_EQ(g->leafs[1], x);

    // expanding again changes nothing; a leaf adds a leaf and no node
    ggml_v1_build_forward_expand(g.get(), out);
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->n_leafs, 2);
    ggml_v1_tensor * lone = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ggml_v1_build_forward_expand(g.get(), lone);
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->n_leafs, 3);
    EXPECT_FALSE(g->failed);

    // The graph is returned by value and kept on the heap here. Its thread count is left at 0,
    // which the executor replaces with its default.
    ggml_v1_cgraph * bf = new ggml_v1_cgraph(ggml_v1_build_forward(out));
    EXPECT_EQ(bf->n_nodes, 4);
    EXPECT_EQ(bf->n_threads, 0);
    delete bf;
}

TEST(Graph, CacheWritesComeBeforeLaterUsers) {
    // two cache writes expanded before the output are computed first, in order
    Ctx ctx;
    ggml_v1_tensor * cache = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 8);
    ggml_v1_tensor * k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ggml_v1_tensor * v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ggml_v1_tensor * ck = ggml_v1_cpy(ctx, k, ggml_v1_view_1d(ctx, cache, 4, 0));
    ggml_v1_tensor * cv = ggml_v1_cpy(ctx, v, ggml_v1_view_1d(ctx, cache, 4, 16));
    // The sum reads the cache tensor directly and has no edge to either copy. The order of the
    // expand calls is therefore the only thing that puts the writes first.
    ggml_v1_tensor * out = ggml_v1_sum(ctx, cache);
    Graph g;
    ggml_v1_build_forward_expand(g.get(), ck);
    ggml_v1_build_forward_expand(g.get(), cv);
    ggml_v1_build_forward_expand(g.get(), out);
    // The two views are nodes as well, at positions 0 and 2, each just before the copy that writes
    // through it.
    ASSERT_EQ(g->n_nodes, 5);
    EXPECT_EQ(g->nodes[1], ck);
    EXPECT_EQ(g->nodes[3], cv);
    EXPECT_EQ(g->nodes[4], out);
}

TEST(Graph, NodeLimitIsRefusedWithoutEndingTheProcess) {
    Ctx ctx(8u << 20);
    ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ggml_v1_tensor * t = x;
    // Each neg adds one node and x is a leaf, so the chain fills the node table exactly.
    for (int i = 0; i < GGML_V1_MAX_NODES; ++i) t = ggml_v1_neg(ctx, t);
    Graph g;
    ggml_v1_build_forward_expand(g.get(), t);
    EXPECT_EQ(g->n_nodes, GGML_V1_MAX_NODES); // the 4096th node is accepted
    EXPECT_FALSE(g->failed);

    ggml_v1_tensor * more = ggml_v1_neg(ctx, t);
    testing::internal::CaptureStderr();
    // The old nodes are already recorded, so this call tries to add just one more. The graph is
    // marked as failed and the caller goes on.
    ggml_v1_build_forward_expand(g.get(), more);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("graph cannot hold more than 4096 nodes"), std::string::npos);
    EXPECT_TRUE(g->failed);

    // a failed graph is not computed and does not count a run
    testing::internal::CaptureStderr();
    ggml_v1_graph_compute(ctx, g.get());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g->perf_runs, 0);
    EXPECT_EQ(x->perf_runs, 0);
}

TEST(Graph, ConstructionFailureReachesTheGraph) {
    // an arena that runs out mid-way: constructors answer NULL and pass it on
    Ctx ctx(32 + 160 + 16 + 32 + 160 + 16);
    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ggml_v1_tensor * b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    testing::internal::CaptureStdout();
    ggml_v1_tensor * c = ggml_v1_add(ctx, a, b);
    ggml_v1_tensor * d = ggml_v1_mul(ctx, c, b);
    ggml_v1_tensor * e = ggml_v1_soft_max(ctx, ggml_v1_gelu(ctx, d));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(e, nullptr);
    Graph g;
    testing::internal::CaptureStderr();
    // The NULL that came through the whole chain is accepted here and recorded as a failure, so a
    // caller can build without checking each step and look at the graph's flag once.
    ggml_v1_build_forward_expand(g.get(), e);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g->failed);
}

TEST(Graph, RopeWiderThanTheRowIsRefused) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 8, 2, 3);
    testing::internal::CaptureStderr();
    // Values are rotated in pairs, so an odd count reaches one value further: 9 needs 10 values
    // and is refused in a row of 8, while 7 needs 8 and fits.
    EXPECT_EQ(ggml_v1_rope(ctx, a, 0, 10, 0), nullptr);
    EXPECT_EQ(ggml_v1_rope(ctx, a, 0, 9, 1), nullptr); // the pair (8, 9) is outside
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_v1_rope: cannot rotate 10 values in rows of 8 values"), std::string::npos);
    EXPECT_NE(ggml_v1_rope(ctx, a, 0, 8, 0), nullptr);
    EXPECT_NE(ggml_v1_rope(ctx, a, 0, 7, 0), nullptr); // the last pair is (6, 7)
}

TEST(Graph, ResetZeroesRecordedGradientsOnly) {
    Ctx ctx;
    ggml_v1_tensor * x = f32_tensor(ctx, { 4 }, { 1, 2, 3, 4 });
    ggml_v1_set_param(ctx, x);
    // Nonzero values go into both gradients first, so the zeros found after the reset must come
    // from it.
    ggml_v1_set_f32(x->grad, 5.0f);
    ggml_v1_tensor * y = ggml_v1_sqr(ctx, x);
    ggml_v1_set_f32(y->grad, 6.0f);
    ggml_v1_tensor * k = f32_tensor(ctx, { 4 }, { 9, 9, 9, 9 });
    ggml_v1_tensor * z = ggml_v1_add(ctx, y, k);
    Graph g;
    ggml_v1_build_forward_expand(g.get(), z);
    ASSERT_EQ(g->n_nodes, 3); // the parameter counts as a node
    EXPECT_EQ(g->nodes[0], x);
    // Gradients are recorded at the same index as their node, which is how the reset finds them.
    // The leaf k has no gradient, and its data must stay as it was.
    EXPECT_EQ(g->grads[0], x->grad);
    ggml_v1_graph_reset(g.get());
    EXPECT_EQ(f32(x->grad)[2], 0.0f);
    EXPECT_EQ(f32(y->grad)[2], 0.0f);
    EXPECT_EQ(f32(x)[2], 3.0f);
    EXPECT_EQ(f32(k)[2], 9.0f);
}

// The expected texts quote the failing conditions as written in the library, so rewording a check
// there means changing the pattern here. Each failing call ends a child process, so the tensors in
// this one stay usable for the next check.
TEST_F(GraphDeath, ConstructorChecks) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 1);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 4);
    // 8 is not a multiple of 3, so a cannot be repeated along the first axis to fill b.
    EXPECT_DEATH(ggml_v1_repeat(ctx, a, b), assert_re("ggml_v1_can_repeat(a, b)"));
    EXPECT_DEATH(ggml_v1_add(ctx, a, b), assert_re("ggml_v1_are_same_shape(a, b)"));

    ggml_v1_tensor * m = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 10);
    ggml_v1_tensor * n = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 32, 7);
    EXPECT_DEATH(ggml_v1_mul_mat(ctx, m, n), assert_re("ggml_v1_can_mul_mat(a, b)"));

    ggml_v1_tensor * p = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 8, 4, 5);
    EXPECT_DEATH(ggml_v1_permute(ctx, p, 0, 0, 1, 2), assert_re("axis0 != axis1"));
    EXPECT_DEATH(ggml_v1_permute(ctx, p, 0, 1, 2, 4), assert_re("axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS"));
    EXPECT_DEATH(ggml_v1_scale(ctx, b, b), assert_re("ggml_v1_is_scalar(b)"));
    // Transposing breaks the packed layout along the first axis that scale requires, though the
    // element count is unchanged.
    EXPECT_DEATH(ggml_v1_scale(ctx, ggml_v1_transpose(ctx, b), ggml_v1_new_f32(ctx, 1.0f)), assert_re("ggml_v1_is_padded_1d(a)"));
    EXPECT_DEATH(ggml_v1_cpy(ctx, a, b), assert_re("ggml_v1_nelements(a) == ggml_v1_nelements(b)"));
    EXPECT_DEATH(ggml_v1_reshape_2d(ctx, ggml_v1_transpose(ctx, b), 4, 8), assert_re("ggml_v1_is_contiguous(a)"));
    EXPECT_DEATH(ggml_v1_reshape_3d(ctx, b, 2, 2, 2), assert_re("ggml_v1_nelements(a) == ne0*ne1*ne2"));
    EXPECT_DEATH(ggml_v1_get_rows(ctx, b, b), assert_re("ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32"));
    EXPECT_DEATH(ggml_v1_rope(ctx, b, -1, 4, 0), assert_re("n_past >= 0"));
    // The kernel has 5 channels in ne[1] and the data 4.
    EXPECT_DEATH(ggml_v1_conv_1d_1s(ctx, ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 3, 5, 2), b), assert_re("a->ne[1] == b->ne[1]"));
    EXPECT_DEATH(ggml_v1_flash_attn(ctx, b, m, m, true), assert_re("ggml_v1_can_mul_mat(k, q)"));

    ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ggml_v1_set_param(ctx, x);
    EXPECT_DEATH(ggml_v1_set_param(ctx, x), assert_re("tensor->grad == NULL"));
    // x now carries a gradient, which norm, soft_max and mean refuse when they are built, before a
    // graph exists. The in-place norm never gets a gradient and so passes.
    EXPECT_DEATH(ggml_v1_norm(ctx, x), assert_re("false"));       // no backward pass
    EXPECT_DEATH(ggml_v1_soft_max(ctx, x), assert_re("false"));
    EXPECT_DEATH(ggml_v1_mean(ctx, x), assert_re("false"));
    EXPECT_NE(ggml_v1_norm_inplace(ctx, x), nullptr);             // the in-place form is allowed
}

} // namespace
