// Backward graphs and optimisers of tensor library v2: every gradient rule against central differences,
// both ways of accumulating, Adam and L-BFGS on a convex quadratic and a least-squares fit, every
// result code, and the refusals of what no run can minimise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "../fixtures/least_squares_data.h"
#include "../fixtures/optimiser_reference.h"
#include "kernel_test_util.h"

using namespace v2test;

namespace {

using Params = std::vector<ggml_v2_tensor*>;
using Builder = std::function<ggml_v2_tensor*(ggml_v2_context*, const Params&)>;

// One row of the gradient table. Rows are filled by position, so the two trailing numbers of the
// silu and soft_max rows land in h and tol; rows that need a flag are built as a named variable
// first, and the rest keep the defaults.
struct GradCase {
    const char* name;
    std::vector<std::vector<int64_t>> shapes;  // of the parameters
    // May create further tensors in the same context, such as index lists or target shapes. Cases
    // that are only passed to param leave it null, since param reads nothing but the two range
    // flags.
    Builder build;                             // the operation under test, from the parameters
    float h = 1e-3f;                           // difference step
    float tol = 5e-3f;                         // relative to max(1, |difference quotient|)
    // With a step of 1e-3 and |x| at least 0.2, x + h and x - h stay on the same side of 0, so the
    // difference never straddles the kink of abs or relu.
    bool away_from_zero = false;               // values in +-[0.2, 1] (kinks at 0)
    // Takes precedence over away_from_zero in param. It keeps sqrt and log inside their domain
    // even at x - h, and divisors large enough that -a / b^2 stays moderate.
    bool positive = false;                     // values in [0.5, 2]
};

// Makes a parameter of the given shape with values that depend only on the seed and the case's
// range flags, so a failing element can be reproduced.
ggml_v2_tensor* param(ggml_v2_context* ctx, std::vector<int64_t> ne, const GradCase& c, unsigned seed) {
    // Padded to four sizes, then trailing ones are dropped again to find the dimension count: {4,
    // 3} becomes {4, 3, 1, 1} and counts 2, {1} counts 1. The count matters, because the repeat
    // rule accepts only one or two dimensions.
    ne.resize(4, 1);
    int n_dims = 4;
    while (n_dims > 1 && ne[(size_t)n_dims - 1] == 1) n_dims--;
    ggml_v2_tensor* t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, n_dims, ne.data());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(c.positive ? 0.5f : 0.2f, c.positive ? 2.0f : 1.0f);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    float* d = (float*)t->data;
    for (int64_t i = 0; i < ggml_v2_nelements(t); i++) {
        if (c.positive) d[i] = dist(rng);
        else if (c.away_from_zero) d[i] = (rng() & 1 ? 1.0f : -1.0f) * dist(rng);
        else d[i] = any(rng);
    }
    // Has to happen before the tensor is used in an operation, because an operation takes part in
    // the backward pass only if one of its inputs already has a gradient when it is created.
    ggml_v2_set_param(ctx, t);
    return t;
}

// Checks the gradient of f = sum(cont(y) * W) (W random) against central differences.
void check_gradients(const GradCase& c, bool keep) {
    SCOPED_TRACE(std::string(c.name) + (keep ? ", accumulated in place" : ", accumulated in new tensors"));
    // The parameters, the tensors of both graphs and the work buffers of the computations all come
    // out of this one context.
    Ctx ctx{32u << 20};
    Params ps;
    // Seeds 100, 101 and so on give two operands of the same shape different values; with equal
    // operands a rule that swapped them could go unnoticed.
    for (size_t i = 0; i < c.shapes.size(); i++) ps.push_back(param(ctx, c.shapes[i], c, 100 + (unsigned)i));
    // Builders may return views or permuted tensors whose elements are not adjacent in memory. The
    // copy makes the result contiguous before it is multiplied, and sends the gradient back
    // through the view.
    ggml_v2_tensor* y = ggml_v2_cont(ctx, c.build(ctx, ps));
    // w is no parameter, so the gradient arriving at y is w itself. Random weights tell the
    // outputs apart: under a plain sum a soft_max row would total 1 whatever its input, and its
    // gradient would be 0 everywhere.
    ggml_v2_tensor* w = ggml_v2_dup_tensor(ctx, y);
    fill_uniform(w, 7, -1.0f, 1.0f);
    ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_mul(ctx, y, w));

    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph(ggml_v2_build_forward(f)));
    // With keep set, this call also puts new gradient tensors into the forward graph and its
    // nodes. Gradients must therefore be looked up through the tensors after this line, not before
    // it.
    std::unique_ptr<ggml_v2_cgraph> gb(new ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), keep)));
    gf->n_threads = 1;
    gb->n_threads = 2;
    // The reset clears the gradients and so must precede the seed df/df = 1, which it would
    // otherwise erase. With in-place accumulation, leftovers from an earlier run would also be
    // added to the result.
    ggml_v2_graph_reset(gf.get());
    ggml_v2_set_f32(f->grad, 1.0f);
    ggml_v2_graph_compute(ctx, gb.get());
    // One backward run gives all analytic gradients, copied out before the parameters are nudged
    // below.
    std::vector<std::vector<float>> analytic;
    for (ggml_v2_tensor* p : ps) analytic.push_back(floats_of(p->grad));

    // Runs the forward graph again with whatever the parameters hold now. The single-precision
    // result is widened so that the subtraction of two values adds no rounding of its own.
    auto value = [&] {
        ggml_v2_graph_compute(ctx, gf.get());
        return (double)ggml_v2_get_f32_1d(f, 0);
    };
    // Two forward runs for each element: a case with two 4 by 3 parameters has 24 elements and
    // takes 48 runs, which is why the shapes are tiny.
    for (size_t k = 0; k < ps.size(); k++) {
        float* x = (float*)ps[k]->data;
        for (int64_t i = 0; i < ggml_v2_nelements(ps[k]); i++) {
            const float x0 = x[i];
            x[i] = x0 + c.h;
            const double fp = value();
            x[i] = x0 - c.h;
            const double fm = value();
            // The saved value is put back rather than h added again, since x0 - h + h need not
            // round to x0 and the drift would disturb the elements that follow.
            x[i] = x0;
            // For f = x^2 at x = 0.5 and h = 0.001 this is (0.251001 - 0.249001) / 0.002 = 1. The
            // error of a central difference shrinks with h^2, while rounding in f grows as h gets
            // smaller.
            const double numeric = (fp - fm) / (2.0 * c.h);
            // With tol = 0.005 a quotient of 0.3 may be off by 0.005 and one of 10 by 0.05. A
            // mismatch leaves this function only, so the remaining cases still run.
            ASSERT_NEAR(analytic[k][(size_t)i], numeric, c.tol * std::max(1.0, std::fabs(numeric)))
                << "parameter " << k << " element " << i;
        }
    }
}

// A tensor whose contents are left unset: repeat takes only its shape, and cpy overwrites it.
ggml_v2_tensor* shape_of(ggml_v2_context* ctx, int64_t ne0, int64_t ne1) {
    return ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, ne1);
}

// The builders capture nothing and keep no tensors, so a case can be built again in a new context
// for each way of accumulating. Operations with kinks or limited domains need the matching range
// flag, or the differences themselves are wrong.
std::vector<GradCase> grad_cases() {
    std::vector<GradCase> cs;
    auto add = [&](GradCase c) { cs.push_back(c); };
    add({"dup", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_dup(x, p[0]); }});
    add({"cpy", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_cpy(x, p[0], shape_of(x, 4, 3)); }});
    add({"add", {{4, 3}, {4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_add(x, p[0], p[1]); }});
    // The second operand is a single value added to all 12 elements, so its gradient has to gather
    // all 12 weights.
    add({"add1", {{4, 3}, {1}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_add1(x, p[0], p[1]); }});
    // Adds a 2 by 2 block into the 4 by 3 tensor, using that tensor's own strides and an offset of
    // one float. It touches elements 1, 2, 5 and 6, and the block's gradient must be read from
    // just those places.
    add({"acc", {{4, 3}, {2, 2}}, [](ggml_v2_context* x, const Params& p) {
             return ggml_v2_acc(x, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], sizeof(float));
         }});
    add({"sub", {{4, 3}, {4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_sub(x, p[0], p[1]); }});
    add({"mul", {{4, 3}, {4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_mul(x, p[0], p[1]); }});
    GradCase div{"div", {{4, 3}, {4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_div(x, p[0], p[1]); }};
    div.positive = true;
    add(div);
    add({"sqr", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_sqr(x, p[0]); }});
    GradCase sq{"sqrt", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_sqrt(x, p[0]); }};
    sq.positive = true;
    add(sq);
    GradCase lg{"log", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_log(x, p[0]); }};
    lg.positive = true;
    add(lg);
    add({"sum", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_sum(x, p[0]); }});
    add({"sum_rows", {{5, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_sum_rows(x, p[0]); }});
    // Each of the 6 values appears 2 * 2 = 4 times in the 4 by 6 result, so its gradient is the
    // sum of four weights.
    add({"repeat 2-D", {{2, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_repeat(x, p[0], shape_of(x, 4, 6)); }});
    add({"repeat 1-D", {{3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_repeat(x, p[0], shape_of(x, 6, 2)); }});
    GradCase ab{"abs", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_abs(x, p[0]); }};
    ab.away_from_zero = true;
    add(ab);
    add({"neg", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_neg(x, p[0]); }});
    GradCase re{"relu", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_relu(x, p[0]); }};
    re.away_from_zero = true;
    add(re);
    // SiLU and soft-max look their values up at half precision: steps well above the halves' spacing
    GradCase si{"silu", {{4, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_silu(x, p[0]); }, 0.05f, 3e-2f};
    add(si);
    add({"rms_norm", {{6, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_rms_norm(x, p[0]); }});
    add({"mul_mat", {{4, 3}, {4, 5}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_mul_mat(x, p[0], p[1]); }});
    // Two slices check that each slice's gradient stays within its slice.
    add({"mul_mat of slices", {{4, 3, 2}, {4, 5, 2}},
         [](ggml_v2_context* x, const Params& p) { return ggml_v2_mul_mat(x, p[0], p[1]); }});
    add({"scale", {{4, 3}, {1}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_scale(x, p[0], p[1]); }});
    // The offset of 5 floats is row 1, column 1, so the block replaces elements 5, 6, 9 and 10.
    // Those elements of the first operand no longer reach the result and must get gradient 0,
    // where acc would pass it on.
    add({"set", {{4, 3}, {2, 2}}, [](ggml_v2_context* x, const Params& p) {
             return ggml_v2_set(x, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], 5 * sizeof(float));
         }});
    add({"cont of a transpose", {{3, 4}},
         [](ggml_v2_context* x, const Params& p) { return ggml_v2_cont(x, ggml_v2_transpose(x, p[0])); }});
    add({"reshape", {{6, 2}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_reshape_2d(x, p[0], 3, 4); }});
    // Rows are 6 floats, or 24 bytes, so the offset is 24 + 8 = 32 bytes, which is element 8. The
    // view covers elements 8 to 10 and 14 to 16; the other 18 must end with gradient 0.
    add({"view", {{6, 4}}, [](ggml_v2_context* x, const Params& p) {
             return ggml_v2_view_2d(x, p[0], 3, 2, p[0]->nb[1], p[0]->nb[1] + 2 * sizeof(float));
         }});
    // The axes move in a cycle, turning {2, 3, 4} into {4, 2, 3}. Such a permutation is not its
    // own inverse, so a rule that applied it again instead of undoing it would fail here, whereas
    // a transpose could not show that.
    add({"permute", {{2, 3, 4}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_permute(x, p[0], 1, 2, 0, 3); }});
    add({"transpose", {{3, 4}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_transpose(x, p[0]); }});
    // Row 1 is fetched twice, so its gradient must be the sum of both uses; rows 0, 2 and 4 are
    // not fetched and must get 0.
    add({"get_rows", {{4, 5}}, [](ggml_v2_context* x, const Params& p) {
             ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(x, GGML_V2_TYPE_I32, 3);
             const int32_t rows[3] = {1, 3, 1};
             memcpy(idx->data, rows, sizeof(rows));
             return ggml_v2_get_rows(x, p[0], idx);
         }});
    add({"diag_mask_zero", {{4, 4}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_diag_mask_zero(x, p[0], 1); }});
    GradCase sm{"soft_max", {{5, 3}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_soft_max(x, p[0]); },
                0.05f, 3e-2f};
    add(sm);
    // A masked entry is minus infinity whatever the parameter holds, so nudging it leaves f
    // unchanged and its gradient has to be exactly the 0 that the mask's rule gives.
    GradCase masked{"soft_max of diag_mask_inf", {{4, 4}},
                    [](ggml_v2_context* x, const Params& p) {
                        return ggml_v2_soft_max(x, ggml_v2_diag_mask_inf(x, p[0], 1));
                    },
                    0.05f, 3e-2f};
    add(masked);
    // One past position makes the rotation start at position 1. At position 0 the angle is 0 and
    // the operation would be the identity, which checks little.
    add({"rope", {{4, 3, 2}}, [](ggml_v2_context* x, const Params& p) { return ggml_v2_rope(x, p[0], 1, 4, 0); }});
    add({"rope, paired halves", {{8, 2, 3}},
         [](ggml_v2_context* x, const Params& p) { return ggml_v2_rope(x, p[0], 2, 4, 2); }});
    return cs;
}

// Each case gets a context of its own for either way of accumulating, so no gradients carry over
// from one check to the next.
TEST(Backward, EveryGradientRuleMatchesCentralDifferences) {
    for (const GradCase& c : grad_cases())
        for (bool keep : {false, true}) check_gradients(c, keep);
}

TEST(Backward, KeepGivesEveryNodeAFreshGradientThatTheForwardGraphRecords) {
    Ctx ctx;
    // Only the default range flags are used here; the null builder is never called.
    GradCase c{"", {{4}}, nullptr};
    ggml_v2_tensor* a = param(ctx, {4}, c, 1);
    ggml_v2_tensor* y = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, a));
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph(ggml_v2_build_forward(y)));
    // Saved before the backward graph is built, because that call replaces the forward graph's
    // entry. Node 0 is the parameter itself, as inputs are listed before the operations that use
    // them.
    ggml_v2_tensor* entry = gf->grads[0];
    ASSERT_EQ(entry, a->grad);
    std::unique_ptr<ggml_v2_cgraph> gb(new ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), true)));
    EXPECT_EQ(gb->grads[0], entry);  // the copy made on entry
    EXPECT_NE(gf->grads[0], entry);
    // The new entry is a plain tensor and not the result of an operation, so no node recomputes it
    // and a reset can set it to zero for the sums that follow.
    EXPECT_EQ(gf->grads[0]->op, GGML_V2_OP_NONE);
    EXPECT_GT(gb->n_nodes, gf->n_nodes);
    for (int i = 0; i < gf->n_nodes; i++) EXPECT_EQ(gb->nodes[i], gf->nodes[i]);  // forward nodes first
    // The parameter's gradient depends on everything before it in the chain, so it comes last in
    // the order of computation.
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], a->grad);
}

TEST(BackwardDeath, RulesThatCannotBeBuiltStopWithTheirCondition) {
    // This style runs each death test in a freshly started process instead of a bare fork, which
    // matters in a program that may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    // The parentheses value-initialise the graph, so its node count is 0 and the very first
    // condition fails.
    std::unique_ptr<ggml_v2_cgraph> empty(new ggml_v2_cgraph());
    EXPECT_DEATH(ggml_v2_build_backward(ctx, empty.get(), false), "gf->n_nodes > 0");

    GradCase c{"", {{4, 2}}, nullptr};
    ggml_v2_tensor* a = param(ctx, {4, 2}, c, 1);
    // GELU works forwards but has no gradient rule. The assertion reached for it is a literal
    // false, which is all the message can show.
    std::unique_ptr<ggml_v2_cgraph> g1(new ggml_v2_cgraph(ggml_v2_build_forward(ggml_v2_sum(ctx, ggml_v2_gelu(ctx, a)))));
    EXPECT_DEATH(ggml_v2_build_backward(ctx, g1.get(), false), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");

    // The last size is 2, so param counts three dimensions. Repeating such a tensor forwards is
    // accepted; only its gradient rule stops.
    ggml_v2_tensor* b = param(ctx, {2, 2, 2}, c, 2);
    ggml_v2_tensor* r = ggml_v2_repeat(ctx, b, ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 2, 2));
    std::unique_ptr<ggml_v2_cgraph> g2(new ggml_v2_cgraph(ggml_v2_build_forward(ggml_v2_sum(ctx, r))));
    EXPECT_DEATH(ggml_v2_build_backward(ctx, g2.get(), false), "src0->n_dims == 1 \\|\\| src0->n_dims == 2");

    // a GELU that no gradient passes through is no obstacle
    ggml_v2_tensor* k = ggml_v2_gelu(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2));
    // k comes from a tensor that is no parameter, so it has no gradient and is just a factor in
    // the gradient of a. The check is simply that the next call returns.
    std::unique_ptr<ggml_v2_cgraph> g3(new ggml_v2_cgraph(ggml_v2_build_forward(ggml_v2_sum(ctx, ggml_v2_mul(ctx, a, k)))));
    ggml_v2_build_backward(ctx, g3.get(), false);
}

// ---------------- optimisers ----------------

ggml_v2_opt_params quiet(ggml_v2_opt_type type) {
    ggml_v2_opt_params p = ggml_v2_opt_default_params(type);
    // By default a run prints both graphs and writes two dot files into the working directory, so
    // every test that does not check this output turns it off.
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

// f = sum((x - c)^2) over n values; its minimum is x = c.
struct Quadratic {
    ggml_v2_tensor* x;
    ggml_v2_tensor* c;
    ggml_v2_tensor* f;
    Quadratic(ggml_v2_context* ctx, int n, float start) {
        x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        c = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        // The targets rise in steps of 0.5 from -1: for n = 4 they are -1, -0.5, 0 and 0.5, so the
        // elements start at different distances and one even has the target 0.
        for (int i = 0; i < n; i++) {
            ((float*)x->data)[i] = start;
            ((float*)c->data)[i] = 0.5f * (float)i - 1.0f;
        }
        // Only x is marked, so c stays constant while the optimiser runs.
        ggml_v2_set_param(ctx, x);
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, c)));
    }
    // The largest distance of any element from its target, so one element left behind is not
    // averaged away.
    float error() const {
        float e = 0;
        for (int i = 0; i < (int)x->ne[0]; i++) e = std::max(e, std::fabs(((float*)x->data)[i] - ((float*)c->data)[i]));
        return e;
    }
};

// Least squares: minimise |A^T w - b|^2 over w (3 weights, 20 noisy samples).
struct LeastSquares {
    fixtures::least_squares_data data;
    ggml_v2_tensor* w;  // [3, 1]
    ggml_v2_tensor* f;
    explicit LeastSquares(ggml_v2_context* ctx) {
        // Each row of a is one sample with 3 features. The product matches the first sizes, 3 and
        // 3, and gives one value per sample, the shape of b.
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, data.n_samples);
        ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, data.n_samples, 1);
        // The sizes come from sizeof, so data.a and data.b have to stay arrays that fill their
        // tensors exactly; with pointers only a few bytes would be copied.
        memcpy(a->data, data.a, sizeof(data.a));
        memcpy(b->data, data.b, sizeof(data.b));
        w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 1);
        ggml_v2_set_zero(w);
        ggml_v2_set_param(ctx, w);
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, ggml_v2_mul_mat(ctx, a, w), b)));
    }
    double error() const {
        double e = 0;
        for (int k = 0; k < 3; k++) e = std::max(e, std::fabs(((float*)w->data)[k] - data.solution[k]));
        return e;
    }
};

TEST(Optimiser, AdamAndLbfgsReachTheMinimumOfAConvexQuadratic) {
    {
        Ctx ctx;
        Quadratic q(ctx, 8, 3.0f);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
        // An Adam step moves an element by about alpha at most, so the longest way, from 3 to -1,
        // takes at least some 80 steps at 0.05; 3000 leave ample room to settle.
        p.adam.alpha = 0.05f;
        p.adam.n_iter = 3000;
        const ggml_v2_opt_result r = ggml_v2_opt(ctx, p, q.f);
        // Either ending is fine, by the stopping test or by the iteration limit. The error below
        // decides whether the minimum was found.
        EXPECT_TRUE(r == GGML_V2_OPT_OK || r == GGML_V2_OPT_NOT_CONVERGED) << r;
        EXPECT_LT(q.error(), 2e-2f);
    }
    {
        Ctx ctx;
        Quadratic q(ctx, 8, 3.0f);
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(GGML_V2_OPT_LBFGS), q.f), GGML_V2_OPT_OK);
        EXPECT_LT(q.error(), 1e-3f);
    }
}

TEST(Optimiser, AdamAndLbfgsFitALeastSquaresProblem) {
    {
        Ctx ctx;
        LeastSquares ls(ctx);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
        p.adam.alpha = 0.02f;
        p.adam.n_iter = 4000;
        ggml_v2_opt(ctx, p, ls.f);
        EXPECT_LT(ls.error(), 1e-2);
    }
    {
        Ctx ctx;
        LeastSquares ls(ctx);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.n_threads = 2;
        p.lbfgs.eps = 1e-4f;  // above the single-precision floor of this objective's gradient
        EXPECT_EQ(ggml_v2_opt(ctx, p, ls.f), GGML_V2_OPT_OK);
        EXPECT_LT(ls.error(), 1e-3);
    }
}

// f = sum((x - c)^2) from a start of the test's choosing: the gradient is 2 (x - c).
struct Bowl {
    ggml_v2_tensor* x;
    ggml_v2_tensor* f;
    // Both vectors need the same length, since n is taken from start and also used to copy from
    // centre.
    Bowl(ggml_v2_context* ctx, const std::vector<float>& start, const std::vector<float>& centre) {
        const int n = (int)start.size();
        x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        ggml_v2_tensor* c = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        memcpy(x->data, start.data(), sizeof(float) * (size_t)n);
        memcpy(c->data, centre.data(), sizeof(float) * (size_t)n);
        ggml_v2_set_param(ctx, x);
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, c)));
    }
};

// The first two Adam steps, worked out by hand (optimiser_reference.h).
TEST(Optimiser, TheFirstAdamStepsAreThoseOfTheMethod) {
    const optimiser_reference::adam_steps ref;
    const std::vector<float> &x0 = ref.x0, &c = ref.c;
    const double alpha = ref.alpha;
    // Each count starts again from x0 in a new context, so the second round checks both steps
    // together. In the first step the bias correction makes the averages g and g^2, so each
    // element moves by about alpha against the sign of its gradient.
    for (int steps : {1, 2}) {
        SCOPED_TRACE(steps);
        Ctx ctx;
        Bowl bowl(ctx, x0, c);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
        p.adam.alpha = (float)alpha;
        p.adam.n_iter = steps;
        p.adam.eps_f = 0.0f;  // no stop on a small change
        // With this stop off as well, the run makes exactly n_iter steps and can only end as not
        // converged.
        p.max_no_improvement = 0;
        EXPECT_EQ(ggml_v2_opt(ctx, p, bowl.f), GGML_V2_OPT_NOT_CONVERGED);
        const std::vector<double>& want = steps == 1 ? ref.step1 : ref.step2;
        for (size_t i = 0; i < x0.size(); i++) EXPECT_NEAR(ggml_v2_get_f32_1d(bowl.x, (int)i), want[i], 2e-6) << i;
    }
}

// The first L-BFGS iteration on |x|^2, worked out by hand (optimiser_reference.h).
TEST(Optimiser, TheFirstLbfgsIterationIsThatOfTheMethod) {
    for (const optimiser_reference::lbfgs_case& k : optimiser_reference::first_lbfgs_iterations()) {
        SCOPED_TRACE(k.what);
        Ctx ctx;
        // The centre has two values, so each case's starting point must have two as well. With the
        // centre at 0 the objective is |x|^2 and the gradient 2x.
        Bowl bowl(ctx, k.x0, {0.0f, 0.0f});
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.n_iter = 1;
        p.lbfgs.linesearch = k.armijo ? GGML_V2_LINESEARCH_ARMIJO : GGML_V2_LINESEARCH_WOLFE;
        EXPECT_EQ(ggml_v2_opt(ctx, p, bowl.f), GGML_V2_OPT_NOT_CONVERGED);
        // The tolerance grows with the size of the starting point, as single-precision rounding
        // does.
        for (int i = 0; i < 2; i++) EXPECT_NEAR(ggml_v2_get_f32_1d(bowl.x, i), k.expected(i), 1e-5 * k.norm()) << i;
    }
}

TEST(Optimiser, IterationLimitsGiveNotConverged) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    ggml_v2_opt_params adam = quiet(GGML_V2_OPT_ADAM);
    adam.adam.n_iter = 0;
    EXPECT_EQ(ggml_v2_opt(ctx, adam, q.f), GGML_V2_OPT_NOT_CONVERGED);
    EXPECT_EQ(((float*)q.x->data)[0], 3.0f);  // evaluated once, not moved
    ggml_v2_opt_params lbfgs = quiet(GGML_V2_OPT_LBFGS);
    // The Adam run left x at its start, so this run also begins at 3. One iteration is allowed,
    // and the limit is reported.
    lbfgs.lbfgs.n_iter = 1;
    EXPECT_EQ(ggml_v2_opt(ctx, lbfgs, q.f), GGML_V2_OPT_NOT_CONVERGED);
}

// One-parameter objectives for the line search: each result of a failed search, and the start again.
TEST(Optimiser, EveryLineSearchFailureIsReportedAndTheParametersGoBack) {
    // The restored value is where the failing search began, not always the start. For -x^2 from 1,
    // the first step of 1/2 along direction 2 reaches 2 and is accepted; the curvature learned
    // there is negative, so the next direction, -2, points uphill and the run ends with x = 2.
    struct Case {
        const char* what;
        bool concave;  // f = -x^2 instead of x^2
        float start;
        std::function<void(ggml_v2_opt_params&)> set;
        ggml_v2_opt_result expected;
        float restored;  // where the failed search began
    } cases[] = {
        {"ascending direction", true, 1.0f, [](ggml_v2_opt_params& p) { p.lbfgs.linesearch = GGML_V2_LINESEARCH_ARMIJO; },
         GGML_V2_OPT_LS_NOT_DESCENT, 2.0f},
        {"step below the smallest", false, 0.01f, [](ggml_v2_opt_params& p) { p.lbfgs.min_step = 100.0f; p.lbfgs.max_step = 1e20f; },
         GGML_V2_OPT_LS_STEP_TOO_SMALL, 0.01f},
        {"step above the largest", false, 0.01f, [](ggml_v2_opt_params& p) { p.lbfgs.max_step = 1.0f; },
         GGML_V2_OPT_LS_STEP_TOO_LARGE, 0.01f},
        {"trials used up", false, 0.01f, [](ggml_v2_opt_params& p) { p.lbfgs.max_linesearch = 1; },
         GGML_V2_OPT_LS_TOO_MANY_TRIALS, 0.01f},
        {"no step: the direction's length overflows", false, 1e20f, [](ggml_v2_opt_params&) {},
         GGML_V2_OPT_LS_BAD_STEP, 1e20f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ctx ctx;
        // From 0.01 on x^2 the direction has length 0.02, so the first step is 1 / 0.02 = 50:
        // below a minimum of 100, above a maximum of 1, and as a trial it lands at -0.99, where f
        // is larger. From 1e20 the squared length passes the range of float and the step becomes
        // 0.
        ggml_v2_tensor* x = ggml_v2_new_f32(ctx, c.start);
        ggml_v2_set_param(ctx, x);
        ggml_v2_tensor* sq = ggml_v2_sqr(ctx, x);
        ggml_v2_tensor* f = ggml_v2_sum(ctx, c.concave ? ggml_v2_neg(ctx, sq) : sq);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        c.set(p);
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), c.expected);
        // Compared exactly, because the parameters are copied back from the saved point and not
        // computed by reversing the step.
        EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), c.restored);
    }
}

TEST(Optimiser, WolfeFactorsOutsideTheirOrderAreRefusedBeforeAnyEvaluation) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    // Both values sit on the edge of the allowed range, 1 above and the default
    // sufficient-decrease factor below, so the bounds themselves are excluded.
    for (float wolfe : {1.0f, 1e-4f}) {
        for (int kind : {1, 2}) {
            ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
            p.lbfgs.wolfe = wolfe;
            p.lbfgs.linesearch = kind;
            EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_BAD_WOLFE);
            EXPECT_EQ(((float*)q.x->data)[0], 3.0f);
        }
    }
    // The Armijo search does not use this factor, so the same value is accepted. This run comes
    // last because it moves x, which the refusals above rely on being 3.
    ggml_v2_opt_params armijo = quiet(GGML_V2_OPT_LBFGS);
    armijo.lbfgs.wolfe = 1.0f;
    armijo.lbfgs.linesearch = GGML_V2_LINESEARCH_ARMIJO;
    EXPECT_EQ(ggml_v2_opt(ctx, armijo, q.f), GGML_V2_OPT_OK);
}

TEST(Optimiser, StartingAtTheMinimumEndsAfterOneEvaluation) {
    Ctx ctx;
    Quadratic q(ctx, 4, 0.0f);
    // The start given above is overwritten with the targets, so the gradient is exactly 0 and the
    // error can be compared with 0 exactly.
    memcpy(q.x->data, q.c->data, 4 * sizeof(float));
    EXPECT_EQ(ggml_v2_opt(ctx, quiet(GGML_V2_OPT_LBFGS), q.f), GGML_V2_OPT_OK);
    EXPECT_EQ(q.error(), 0.0f);
}

TEST(Optimiser, WhatNoRunCanMinimiseIsRefusedWithAResult) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    // Built from c alone, so no parameter is reachable from it.
    ggml_v2_tensor* constant = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, q.c));
    // Depends on the parameter x but has two elements, so there is no single value to minimise.
    ggml_v2_tensor* two_values = ggml_v2_sqr(ctx, ggml_v2_view_1d(ctx, q.x, 2, 0));
    for (ggml_v2_opt_type type : {GGML_V2_OPT_ADAM, GGML_V2_OPT_LBFGS}) {
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(type), constant), GGML_V2_OPT_NO_PARAMETERS);
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(type), two_values), GGML_V2_OPT_NOT_SCALAR);
    }
    // Each row spoils one setting, or one pair, of otherwise default parameters. The loop starts
    // from L-BFGS, so the Adam rows first replace the whole set with Adam's defaults; otherwise
    // the altered Adam field would belong to a method that is not selected.
    const std::vector<std::pair<const char*, std::function<void(ggml_v2_opt_params&)>>> settings = {
        {"no history", [](ggml_v2_opt_params& p) { p.lbfgs.m = 0; }},
        {"negative history", [](ggml_v2_opt_params& p) { p.lbfgs.m = -2; }},
        {"negative iterations", [](ggml_v2_opt_params& p) { p.lbfgs.n_iter = -1; }},
        {"no trial steps", [](ggml_v2_opt_params& p) { p.lbfgs.max_linesearch = 0; }},
        {"smallest step 0", [](ggml_v2_opt_params& p) { p.lbfgs.min_step = 0.0f; }},
        {"largest step negative", [](ggml_v2_opt_params& p) { p.lbfgs.max_step = -1.0f; }},
        {"smallest step above the largest", [](ggml_v2_opt_params& p) { p.lbfgs.min_step = 2.0f, p.lbfgs.max_step = 1.0f; }},
        {"Adam: negative iterations", [](ggml_v2_opt_params& p) { p = quiet(GGML_V2_OPT_ADAM), p.adam.n_iter = -5; }},
        {"Adam: learning rate 0", [](ggml_v2_opt_params& p) { p = quiet(GGML_V2_OPT_ADAM), p.adam.alpha = 0.0f; }},
        {"Adam: negative learning rate", [](ggml_v2_opt_params& p) { p = quiet(GGML_V2_OPT_ADAM), p.adam.alpha = -0.1f; }},
        {"Adam: first decay 1", [](ggml_v2_opt_params& p) { p = quiet(GGML_V2_OPT_ADAM), p.adam.beta1 = 1.0f; }},
        {"Adam: second decay above 1", [](ggml_v2_opt_params& p) { p = quiet(GGML_V2_OPT_ADAM), p.adam.beta2 = 1.5f; }},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.first);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        s.second(p);
        EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_BAD_SETTINGS);
        // The same objective serves all rows, so a refusal that had moved x would show here.
        EXPECT_EQ(((float*)q.x->data)[0], 3.0f);
    }
    ggml_v2_opt_params other = quiet(GGML_V2_OPT_ADAM);
    other.type = 7;  // no method: nothing happens
    EXPECT_EQ(ggml_v2_opt(ctx, other, q.f), GGML_V2_OPT_OK);
    EXPECT_EQ(((float*)q.x->data)[0], 3.0f);
}

TEST(Optimiser, AdamStopsOnceANegativeObjectiveMovesLittleRelativeToItself) {
    Ctx ctx;
    ggml_v2_tensor* x = ggml_v2_new_f32(ctx, 1.0f);
    ggml_v2_set_param(ctx, x);
    // At x = 1 the objective is 1 - 10 = -9, and it stays below 0 all the way to its minimum of
    // -10.
    ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_sub(ctx, ggml_v2_sqr(ctx, x), ggml_v2_new_f32(ctx, 10.0f)));
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_OK);  // the relative change is negative at once
    // At least one step was made before the run stopped.
    EXPECT_NE(ggml_v2_get_f32_1d(x, 0), 1.0f);
}

TEST(Optimiser, ContextsThatCannotHoldTheRunAreReported) {
    // every context slot taken: the run's own context cannot be made, and nothing is printed
    {
        // These have to exist before the loop below takes the remaining context slots.
        Ctx ctx;
        Quadratic q(ctx, 4, 3.0f);
        std::vector<ggml_v2_context*> taken;
        ggml_v2_init_params ip = {16, nullptr, false};
        while (ggml_v2_context* c = ggml_v2_init(ip)) taken.push_back(c);
        // Printing is left on, so the empty output checked below shows that the run gave up before
        // it reached the printouts.
        ggml_v2_opt_params loud = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_opt(nullptr, loud, q.f), GGML_V2_OPT_CONTEXT_FAILED);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The slots are shared by the whole process; unless they are given back, later tests could
        // not create a context.
        for (ggml_v2_context* c : taken) ggml_v2_free(c);
    }
    // room for the backward graph but not for the working vectors
    size_t forward = 0, backward = 0;
    {
        Ctx big;
        Quadratic q(big, 20000, 3.0f);
        // Measured with the objective built but no backward graph yet, so the later difference is
        // the cost of the backward graph alone.
        forward = ggml_v2_used_mem(big);
        std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph(ggml_v2_build_forward(q.f)));
        ggml_v2_cgraph gb = ggml_v2_build_backward(big, gf.get(), true);
        (void)gb;
        backward = ggml_v2_used_mem(big) - forward;
    }
    for (ggml_v2_opt_type type : {GGML_V2_OPT_ADAM, GGML_V2_OPT_LBFGS}) {
        // The spare 4096 bytes hold no working vector: one of 20000 floats takes 80000 bytes.
        Ctx tight{forward + backward + 4096};
        Quadratic q(tight, 20000, 3.0f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_opt(tight, quiet(type), q.f), GGML_V2_OPT_CONTEXT_FAILED);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("not enough space in the context's memory pool"),
                  std::string::npos);
    }
}

// f = sum((A w - b)^2) with A in F16, so that both graphs need a work buffer as well as their nodes.
struct HalfLeastSquares {
    ggml_v2_tensor* w;
    ggml_v2_tensor* f;
    explicit HalfLeastSquares(ggml_v2_context* ctx) {
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 8);
        ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 1);
        // The values run from -0.5 to 1 in steps of 0.25, which half precision holds exactly.
        for (int i = 0; i < 32; i++) ((ggml_v2_fp16_t*)a->data)[i] = ggml_v2_fp32_to_fp16(0.25f * (float)(i % 7) - 0.5f);
        for (int i = 0; i < 8; i++) ((float*)b->data)[i] = 0.5f * (float)i;
        w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 1);
        // The tests compare against this 1 to tell whether a run has moved the weights.
        ggml_v2_set_f32(w, 1.0f);
        ggml_v2_set_param(ctx, w);
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, ggml_v2_mul_mat(ctx, a, w), b)));
    }
};

// The backward graph in every context from no room up to enough, both ways of accumulating: until it
// fits, the result is marked failed and the forward graph keeps the gradients it had; then it computes.
TEST(Backward, NoRoomForTheBackwardGraphFailsItAndLeavesTheForwardGraphAsItWas) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "accumulated in place" : "accumulated in new tensors");
        int failures = 0;
        bool built = false;
        // The first size that fits ends the loop. Everything is built anew for each size, because
        // a successful build changes the forward graph.
        for (size_t room = 16; room <= 64 * 1024 && !built; room += 16) {
            Ctx ctx{1u << 20};
            HalfLeastSquares ls(ctx);
            std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph(ggml_v2_build_forward(ls.f)));
            // The gradient is recorded in two places, the graph's list and the node itself. Both
            // are saved, as a build that fails halfway must restore both.
            std::vector<ggml_v2_tensor*> grads, recorded(gf->grads, gf->grads + gf->n_nodes);
            for (int i = 0; i < gf->n_nodes; i++) grads.push_back(gf->nodes[i]->grad);

            // Only the backward graph is built here; the objective lives in the larger context, so
            // a failure can come from nothing else.
            Ctx tight{room};
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            std::unique_ptr<ggml_v2_cgraph> gb(new ggml_v2_cgraph(ggml_v2_build_backward(tight, gf.get(), keep)));
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            if (gb->failed) {
                failures++;
                EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos) << room;
                EXPECT_NE(err.find("ggml_v2_build_backward: no room in the context"), std::string::npos) << room;
                for (int i = 0; i < gf->n_nodes; i++) {
                    ASSERT_EQ(gf->nodes[i]->grad, grads[(size_t)i]) << room;
                    ASSERT_EQ(gf->grads[i], recorded[(size_t)i]) << room;
                }
                continue;
            }
            built = true;
            gb->n_threads = 2;
            ggml_v2_graph_reset(gf.get());
            ggml_v2_set_f32(ls.f->grad, 1.0f);
            ggml_v2_graph_compute(ctx, gb.get());  // the work buffer goes into the larger context
            // The graph was really computed, and only once.
            EXPECT_EQ(gb->perf_runs, 1);
            EXPECT_NE(ggml_v2_get_f32_1d(ls.w->grad, 0), 0.0f);
        }
        EXPECT_TRUE(built);
        // Guards the loop itself: the room must have run out at many different sizes, not just at
        // the first one.
        EXPECT_GT(failures, 20);
    }
}

// Both methods in every context from no room up to enough for the whole run (backward graph, working
// vectors, history, work buffer): CONTEXT_FAILED with the parameters untouched until it fits.
TEST(Optimiser, EveryContextTooSmallForTheRunGivesContextFailed) {
    for (ggml_v2_opt_type type : {GGML_V2_OPT_ADAM, GGML_V2_OPT_LBFGS}) {
        SCOPED_TRACE(type == GGML_V2_OPT_ADAM ? "Adam" : "L-BFGS");
        ggml_v2_opt_params p = quiet(type);
        // Makes the run keep past objective values too, which is one more thing that has to fit.
        p.past = 3;
        // Both limits are set, though only the one of the chosen method counts. A few iterations
        // are enough to show that the weights move.
        p.adam.n_iter = 3;
        p.lbfgs.n_iter = 2;
        int failures = 0;
        bool ran = false;
        for (size_t room = 16; room <= 64 * 1024 && !ran; room += 16) {
            // The objective has a context of its own, so only what the run itself allocates has to
            // fit into the tight one.
            Ctx ctx{1u << 20};
            HalfLeastSquares ls(ctx);
            Ctx tight{room};
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const ggml_v2_opt_result r = ggml_v2_opt(tight, p, ls.f);
            // The text is dropped, but both captures have to be ended before the next round starts
            // new ones.
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            if (r == GGML_V2_OPT_CONTEXT_FAILED) {
                failures++;
                // Running out of room has to be noticed before the first step, even if it is the
                // work buffer that does not fit.
                for (int i = 0; i < 4; i++) ASSERT_EQ(ggml_v2_get_f32_1d(ls.w, i), 1.0f) << room;
                continue;
            }
            ran = true;
            EXPECT_TRUE(r == GGML_V2_OPT_OK || r == GGML_V2_OPT_NOT_CONVERGED) << r;
            EXPECT_NE(ggml_v2_get_f32_1d(ls.w, 0), 1.0f);
        }
        EXPECT_TRUE(ran);
        EXPECT_GT(failures, 20);
    }
}

TEST(Optimiser, ARunInItsOwnContextLeavesTheGradientsUsable) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    // A run without a context makes one of its own, and gradients created there go away with it.
    // The parameter must therefore point to its original gradient again afterwards.
    ggml_v2_tensor* const grad = q.x->grad;
    // The second run starts from the result of the first and reuses the same objective, which
    // works only if the first left no pointers into its own context.
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(ggml_v2_opt(nullptr, quiet(GGML_V2_OPT_LBFGS), q.f), GGML_V2_OPT_OK);
        EXPECT_EQ(q.x->grad, grad);
    }
    EXPECT_LT(q.error(), 1e-3f);
    // the gradient of the last evaluation, 2 (x - c), in the tensor the parameter came with
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(((float*)grad->data)[i], 2.0f * (((float*)q.x->data)[i] - ((float*)q.c->data)[i]), 1e-5f);
}

TEST(Optimiser, PrintoutsAndDotFilesFollowTheRun) {
    char dir_template[] = "/tmp/qmre-v2-opt-dot-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The dot files are written under relative names, so the test works in a new directory and
    // returns to the saved one afterwards.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        Ctx ctx;
        Quadratic q(ctx, 4, 3.0f);
        ggml_v2_opt_params p = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        size_t graphs = 0;
        for (size_t at = out.find("=== GRAPH ==="); at != std::string::npos; at = out.find("=== GRAPH ===", at + 1)) graphs++;
        // One printout for each of the two graphs, however many evaluations the run needs.
        EXPECT_EQ(graphs, 2u);
        EXPECT_NE(out.find("ggml_v2_graph_dump_dot: dot -Tpng opt-forward.dot"), std::string::npos);
        EXPECT_NE(out.find("ggml_v2_graph_dump_dot: dot -Tpng opt-backward.dot"), std::string::npos);
    }
    for (const char* name : {"opt-forward.dot", "opt-backward.dot"}) {
        std::ifstream in(dir + "/" + name);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "digraph G {") << name;
        // The directory can be removed only once it is empty.
        std::remove((dir + "/" + name).c_str());
    }
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());
}

TEST(OptimiserDeath, AParameterBeyondTheLimitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    // Adds up the squares of n separate one-value parameters; the first square starts the sum, so
    // n has to be at least 1 for a result that is not null.
    auto objective = [&](int n) {
        ggml_v2_tensor* f = nullptr;
        for (int i = 0; i < n; i++) {
            ggml_v2_tensor* x = ggml_v2_new_f32(ctx, 1.0f);
            ggml_v2_set_param(ctx, x);
            ggml_v2_tensor* s = ggml_v2_sqr(ctx, x);
            f = f ? ggml_v2_add(ctx, f, s) : s;
        }
        return f;
    };
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.n_iter = 1;
    // The assertion tests the count before a parameter is added. With 256 parameters the last test
    // sees 255 and passes; with 257 it sees 256 and stops, so this pair pins the limit from both
    // sides.
    EXPECT_NE(ggml_v2_opt(ctx, p, objective(256)), GGML_V2_OPT_BAD_SETTINGS);
    ggml_v2_tensor* f = objective(257);
    EXPECT_DEATH(ggml_v2_opt(ctx, p, f), "np < GGML_V2_MAX_PARAMS");
}

}  // namespace
