// Backward graphs and optimisers of tensor library v1: every gradient rule against central differences,
// Adam and L-BFGS on a convex quadratic and a least-squares fit, every result code, and the refusals.
#include "v1_test_util.h"

#include "../fixtures/least_squares_data.h"
#include "../fixtures/optimiser_reference.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>

using namespace v1test;

namespace {

using Params = std::vector<ggml_v1_tensor *>;
using Builder = std::function<ggml_v1_tensor *(ggml_v1_context *, const Params &)>;

// Central differences move each input by 0.001 either way, so the inputs must keep clear of points
// where the derivative jumps or blows up. away_from_zero gives magnitudes from 0.2 to 1 with a
// random sign, for abs and relu; positive gives 0.5 to 2, for sqrt and for the divisor of div.
enum class values { any, away_from_zero, positive };

// shapes has one entry per parameter, and build receives the parameters in that same order. Any
// constant an operation needs is made inside build, so it gets no gradient and is not varied.
struct GradCase {
    const char * name;
    std::vector<std::vector<int>> shapes;
    Builder build;
    values range = values::any;
};

// The fixed seed makes a failure repeatable, and check_gradients passes 100 + i so that two
// operands of one shape do not hold equal values.
ggml_v1_tensor * param(ggml_v1_context * ctx, std::vector<int> ne, values range, unsigned seed) {
    ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, (int) ne.size(), ne.data());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mag(range == values::positive ? 0.5f : 0.2f, range == values::positive ? 2.0f : 1.0f);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    for (int i = 0; i < ggml_v1_nelements(t); ++i) {
        f32(t)[i] = range == values::any ? any(rng) : range == values::positive ? mag(rng) : (rng() & 1 ? 1.0f : -1.0f)*mag(rng);
    }
    // Must come before the tensor is used in an operation: a result gets a gradient only if one of
    // its operands already has one.
    ggml_v1_set_param(ctx, t);
    return t;
}

// f = sum(y * W) with W random; its gradient against central differences.
void check_gradients(const GradCase & c, bool keep) {
    // Computes the gradient once through the backward graph, then moves every element of every
    // parameter in turn and compares the slope of f with it. The trace names the case and the
    // mode, since both modes run the same table.
    SCOPED_TRACE(std::string(c.name) + (keep ? ", accumulated in place" : ", accumulated in new tensors"));
    Ctx ctx;
    Params ps;
    for (size_t i = 0; i < c.shapes.size(); ++i) ps.push_back(param(ctx, c.shapes[i], c.range, 100 + (unsigned) i));
    ggml_v1_tensor * y = c.build(ctx, ps);
    // W is a plain tensor without a gradient, so it acts as a constant. Its unequal weights give
    // each element of y its own incoming gradient; with a plain sum, a rule that mixed up elements
    // could still pass.
    ggml_v1_tensor * w = ggml_v1_dup_tensor(ctx, y);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int i = 0; i < ggml_v1_nelements(w); ++i) f32(w)[i] = d(rng);
    ggml_v1_tensor * f = ggml_v1_sum(ctx, ggml_v1_mul(ctx, y, w));

    std::unique_ptr<ggml_v1_cgraph> gf(new ggml_v1_cgraph(ggml_v1_build_forward(f)));
    std::unique_ptr<ggml_v1_cgraph> gb(new ggml_v1_cgraph(ggml_v1_build_backward(ctx, gf.get(), keep)));
    ASSERT_FALSE(gb->failed);
    gf->n_threads = 1;
    gb->n_threads = 2;
    // The order matters: the reset zeroes all gradients, f's included, so the seed df/df = 1 has
    // to be written after it and before the backward graph runs.
    ggml_v1_graph_reset(gf.get());
    ggml_v1_set_f32(f->grad, 1.0f);
    ggml_v1_graph_compute(ctx, gb.get());
    std::vector<std::vector<float>> analytic;
    // p->grad is read only after the backward build, because accumulating in new tensors makes it
    // point to another tensor. The values are copied out here, ahead of the repeated forward runs.
    for (ggml_v1_tensor * p : ps) analytic.emplace_back(f32(p->grad), f32(p->grad) + ggml_v1_nelements(p));

    const float h = 1e-3f;
    for (size_t k = 0; k < ps.size(); ++k) {
        for (int i = 0; i < ggml_v1_nelements(ps[k]); ++i) {
            // The saved value is put back exactly, not by adding and subtracting h, so rounding
            // does not build up and the next element is varied from the original point.
            const float x0 = f32(ps[k])[i];
            f32(ps[k])[i] = x0 + h;
            ggml_v1_graph_compute(ctx, gf.get());
            const double fp = ggml_v1_get_f32_1d(f, 0);
            f32(ps[k])[i] = x0 - h;
            ggml_v1_graph_compute(ctx, gf.get());
            const double fm = ggml_v1_get_f32_1d(f, 0);
            f32(ps[k])[i] = x0;
            const double numeric = (fp - fm)/(2.0*h);
            // The tolerance is absolute for small slopes and relative for large ones: a slope of
            // 0.3 may be off by 0.005, a slope of 4 by 0.02.
            ASSERT_NEAR(analytic[k][(size_t) i], numeric, 5e-3*std::max(1.0, std::fabs(numeric)))
                << "parameter " << k << " element " << i;
        }
    }
}

TEST(Backward, EveryGradientRuleMatchesCentralDifferences) {
    const GradCase cases[] = {
        {"dup", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_dup(x, p[0]); }},
        {"add", {{4, 3}, {4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_add(x, p[0], p[1]); }},
        {"sub", {{4, 3}, {4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_sub(x, p[0], p[1]); }},
        {"mul", {{4, 3}, {4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_mul(x, p[0], p[1]); }},
        {"div", {{4, 3}, {4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_div(x, p[0], p[1]); }, values::positive},
        {"sqr", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_sqr(x, p[0]); }},
        {"sqrt", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_sqrt(x, p[0]); }, values::positive},
        {"sum", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_sum(x, p[0]); }},
        {"repeat of one value", {{1}}, [](ggml_v1_context * x, const Params & p) {
             // The new tensor only lends its shape, so its data is left unset. One value feeds all
             // 12 results, and its gradient is therefore the sum of the 12 weights.
             return ggml_v1_repeat(x, p[0], ggml_v1_new_tensor_2d(x, GGML_V1_TYPE_F32, 4, 3));
         }},
        {"abs", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_abs(x, p[0]); }, values::away_from_zero},
        {"neg", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_neg(x, p[0]); }},
        {"relu", {{4, 3}}, [](ggml_v1_context * x, const Params & p) { return ggml_v1_relu(x, p[0]); }, values::away_from_zero},
        {"mul_mat, second operand", {{4, 5}}, [](ggml_v1_context * x, const Params & p) {
             // The first operand stays a constant because only the second has a gradient rule;
             // BackwardDeath covers the other side. Both share a first dimension of 4, so the
             // product is 3 by 5.
             ggml_v1_tensor * a = ggml_v1_new_tensor_2d(x, GGML_V1_TYPE_F32, 4, 3);
             for (int i = 0; i < 12; ++i) f32(a)[i] = 0.1f*(float) (i - 5);
             return ggml_v1_mul_mat(x, a, p[0]);
         }},
    };
    for (const GradCase & c : cases)
        for (bool keep : {false, true}) check_gradients(c, keep);
}

// This refusal is reported through the graph's failed flag and a message instead of an abort, and
// ggml_v1_opt turns the same failure into a result code.
TEST(Backward, ARepetitionOfSeveralValuesIsRefusedAndNotComputed) {
    Ctx ctx;
    ggml_v1_tensor * a = param(ctx, {2}, values::any, 1);
    // Two values into six means three copies of each, which is outside the single-value case that
    // the gradient table covers.
    ggml_v1_tensor * f = ggml_v1_sum(ctx, ggml_v1_repeat(ctx, a, ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 6)));
    std::unique_ptr<ggml_v1_cgraph> gf(new ggml_v1_cgraph(ggml_v1_build_forward(f)));
    testing::internal::CaptureStderr();
    std::unique_ptr<ggml_v1_cgraph> gb(new ggml_v1_cgraph(ggml_v1_build_backward(ctx, gf.get(), false)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no gradient for the repetition of a tensor of 2 values"),
              std::string::npos);
    EXPECT_TRUE(gb->failed);
    ggml_v1_opt_params p = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    // A second capture, whose text is dropped, keeps the repeated message out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_BAD_GRAPH);
    testing::internal::GetCapturedStderr();
}

TEST(BackwardDeath, GradientsWithoutARuleStop) {
    // The threadsafe style runs the test again from its start in a new process, instead of going
    // on in a fork of a process that may have had worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    Graph empty;
    EXPECT_DEATH(ggml_v1_build_backward(ctx, empty.get(), false), assert_re("gf->n_nodes > 0"));
    ggml_v1_tensor * a = param(ctx, {4, 3}, values::any, 1);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 5);
    // Here the parameter is the first operand of mul_mat. The forward graph builds without
    // trouble; the assertion fires only when the backward pass reaches the node.
    std::unique_ptr<ggml_v1_cgraph> g1(new ggml_v1_cgraph(ggml_v1_build_forward(ggml_v1_sum(ctx, ggml_v1_mul_mat(ctx, a, b)))));
    EXPECT_DEATH(ggml_v1_build_backward(ctx, g1.get(), false), assert_re("false"));
    std::unique_ptr<ggml_v1_cgraph> g2(new ggml_v1_cgraph(ggml_v1_build_forward(ggml_v1_sum(ctx, ggml_v1_gelu(ctx, a)))));
    EXPECT_DEATH(ggml_v1_build_backward(ctx, g2.get(), false), assert_re("false"));
}

// ---------------- optimisers ----------------

ggml_v1_opt_params quiet(ggml_v1_opt_type type) {
    // By default a run prints its graphs, as PrintoutsAndDotFilesFollowTheRun checks. Tests that
    // look only at results start from these settings.
    ggml_v1_opt_params p = ggml_v1_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

// f = sum((x - c)^2).
struct Quadratic {
    // The tensors belong to the context passed in, so the struct is valid only as long as that
    // context. The centre runs -1, -0.5, 0, 0.5 and so on; with 8 values it ends at 2.5, so a
    // start of 3 lies above every element.
    ggml_v1_tensor * x;
    ggml_v1_tensor * c;
    ggml_v1_tensor * f;
    Quadratic(ggml_v1_context * ctx, int n, float start) {
        x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
        c = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
        for (int i = 0; i < n; ++i) {
            f32(x)[i] = start;
            f32(c)[i] = 0.5f*(float) i - 1.0f;
        }
        ggml_v1_set_param(ctx, x);
        f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, c)));
    }
    // The largest deviation is taken, not the mean, so one element that lags behind cannot be
    // hidden by the others.
    float error() const {
        float e = 0;
        for (int i = 0; i < x->ne[0]; ++i) e = std::max(e, std::fabs(f32(x)[i] - f32(c)[i]));
        return e;
    }
};

// Least squares over 3 weights and 20 noisy samples.
struct LeastSquares {
    // The weights are the second operand of mul_mat, the one with a gradient rule. a is 3 by
    // n_samples and w is 3 by 1, so the product is n_samples by 1 and matches b.
    fixtures::least_squares_data data;
    ggml_v1_tensor * w;
    ggml_v1_tensor * f;
    explicit LeastSquares(ggml_v1_context * ctx) {
        ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, data.n_samples);
        ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, data.n_samples, 1);
        // The byte counts come from the fixture's arrays, so those must hold floats and be exactly
        // as large as the tensors, with the three coefficients of a sample next to each other.
        memcpy(a->data, data.a, sizeof(data.a));
        memcpy(b->data, data.b, sizeof(data.b));
        w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 1);
        ggml_v1_set_zero(w);
        ggml_v1_set_param(ctx, w);
        f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, ggml_v1_mul_mat(ctx, a, w), b)));
    }
    double error() const {
        double e = 0;
        for (int k = 0; k < 3; ++k) e = std::max(e, std::fabs(f32(w)[k] - data.solution[k]));
        return e;
    }
};

TEST(Optimiser, AdamAndLbfgsReachTheMinimumOfAConvexQuadratic) {
    {
        Ctx ctx;
        Quadratic q(ctx, 8, 3.0f);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
        // An Adam step moves an element by roughly alpha at most. The farthest element has 4 to
        // go, from 3 to -1, which takes at least about 80 steps of 0.05, so 3000 leaves ample room
        // to settle.
        p.adam.alpha = 0.05f;
        p.adam.n_iter = 3000;
        const ggml_v1_opt_result r = ggml_v1_opt(ctx, p, q.f);
        // Whether the run stops on a small change or uses up its iterations is left open; the
        // error bound below decides if the minimum was reached.
        EXPECT_TRUE(r == GGML_V1_OPT_OK || r == GGML_V1_OPT_NOT_CONVERGED) << r;
        EXPECT_LT(q.error(), 2e-2f);
    }
    {
        Ctx ctx;
        Quadratic q(ctx, 8, 3.0f);
        EXPECT_EQ(ggml_v1_opt(ctx, quiet(GGML_V1_OPT_LBFGS), q.f), GGML_V1_OPT_OK);
        EXPECT_LT(q.error(), 1e-3f);
    }
}

TEST(Optimiser, AdamAndLbfgsFitALeastSquaresProblem) {
    {
        Ctx ctx;
        LeastSquares ls(ctx);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
        p.adam.alpha = 0.02f;
        p.adam.n_iter = 4000;
        // The result code is ignored on purpose, since only the quality of the fit counts here.
        ggml_v1_opt(ctx, p, ls.f);
        EXPECT_LT(ls.error(), 1e-2);
    }
    {
        Ctx ctx;
        LeastSquares ls(ctx);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        p.n_threads = 2;
        p.lbfgs.eps = 1e-4f; // above the single-precision floor of this objective's gradient
        EXPECT_EQ(ggml_v1_opt(ctx, p, ls.f), GGML_V1_OPT_OK);
        EXPECT_LT(ls.error(), 1e-3);
    }
}

// f = sum((x - c)^2) from a start of the test's choosing: the gradient is 2 (x - c).
struct Bowl {
    // Unlike Quadratic, both ends are given by the caller. The length is taken from start, and
    // centre must have at least as many values because the same number of bytes is copied from it.
    ggml_v1_tensor * x;
    ggml_v1_tensor * f;
    Bowl(ggml_v1_context * ctx, const std::vector<float>& start, const std::vector<float>& centre) {
        const int n = (int)start.size();
        x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
        ggml_v1_tensor * c = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
        memcpy(x->data, start.data(), sizeof(float) * (size_t)n);
        memcpy(c->data, centre.data(), sizeof(float) * (size_t)n);
        ggml_v1_set_param(ctx, x);
        f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, c)));
    }
};

// The first two Adam steps, worked out by hand (optimiser_reference.h).
TEST(Optimiser, TheFirstAdamStepsAreThoseOfTheMethod) {
    const optimiser_reference::adam_steps ref;
    const std::vector<float> &x0 = ref.x0, &c = ref.c;
    const double alpha = ref.alpha;
    // Each step count gets a new context and starts again from x0, so the run of two steps also
    // covers the first one and does not continue an earlier run.
    for (int steps : {1, 2}) {
        SCOPED_TRACE(steps);
        Ctx ctx;
        Bowl bowl(ctx, x0, c);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
        p.adam.alpha = (float)alpha;
        p.adam.n_iter = steps;
        p.adam.eps_f = 0.0f;  // no stop on a small change
        // With the early stops off, the run ends by using up its iterations, which is why
        // NOT_CONVERGED is the expected result and not a failure.
        p.max_no_improvement = 0;
        EXPECT_EQ(ggml_v1_opt(ctx, p, bowl.f), GGML_V1_OPT_NOT_CONVERGED);
        const std::vector<double>& want = steps == 1 ? ref.step1 : ref.step2;
        for (size_t i = 0; i < x0.size(); i++) EXPECT_NEAR(ggml_v1_get_f32_1d(bowl.x, (int) i), want[i], 2e-6) << i;
    }
}

// The first L-BFGS iteration on |x|^2, worked out by hand (optimiser_reference.h).
TEST(Optimiser, TheFirstLbfgsIterationIsThatOfTheMethod) {
    for (const optimiser_reference::lbfgs_case& k : optimiser_reference::first_lbfgs_iterations()) {
        SCOPED_TRACE(k.what);
        Ctx ctx;
        // The centre has two values, so each reference start must have two as well.
        Bowl bowl(ctx, k.x0, {0.0f, 0.0f});
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        p.lbfgs.n_iter = 1;
        p.lbfgs.linesearch = k.armijo ? GGML_V1_LINESEARCH_ARMIJO : GGML_V1_LINESEARCH_WOLFE;
        EXPECT_EQ(ggml_v1_opt(ctx, p, bowl.f), GGML_V1_OPT_NOT_CONVERGED);
        // The tolerance grows with the reference's norm, so cases of different size are held to
        // the same relative precision.
        for (int i = 0; i < 2; i++) EXPECT_NEAR(ggml_v1_get_f32_1d(bowl.x, i), k.expected(i), 1e-5 * k.norm()) << i;
    }
}

TEST(Optimiser, LimitsBoundsAndTheWolfeTestGiveTheirResults) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    ggml_v1_opt_params adam = quiet(GGML_V1_OPT_ADAM);
    // With no iterations allowed the parameters must stay bit for bit the same, hence the exact
    // comparison.
    adam.adam.n_iter = 0;
    EXPECT_EQ(ggml_v1_opt(ctx, adam, q.f), GGML_V1_OPT_NOT_CONVERGED);
    EXPECT_EQ(f32(q.x)[0], 3.0f);
    ggml_v1_opt_params one = quiet(GGML_V1_OPT_LBFGS);
    // One iteration cannot finish: the start is about 6.6 from the centre (the root of 16 + 12.25
    // + 9 + 6.25), while the first trial step has length 1.
    one.lbfgs.n_iter = 1;
    EXPECT_EQ(ggml_v1_opt(ctx, one, q.f), GGML_V1_OPT_NOT_CONVERGED);
    ggml_v1_opt_params wolfe = quiet(GGML_V1_OPT_LBFGS);
    wolfe.lbfgs.wolfe = 1.0f;
    // Read again here because the one-iteration run above has already moved x.
    const float before = f32(q.x)[0];
    EXPECT_EQ(ggml_v1_opt(ctx, wolfe, q.f), GGML_V1_OPT_BAD_WOLFE);
    EXPECT_EQ(f32(q.x)[0], before);
    // The Armijo search does not use the Wolfe coefficient, so the value just refused no longer
    // matters and the run goes through.
    wolfe.lbfgs.linesearch = GGML_V1_LINESEARCH_ARMIJO;
    EXPECT_EQ(ggml_v1_opt(ctx, wolfe, q.f), GGML_V1_OPT_OK);
    ggml_v1_opt_params other = quiet(GGML_V1_OPT_ADAM);
    // A type that is neither optimiser runs nothing: the result is OK and x stays where the
    // previous run left it.
    other.type = 7;
    const float now = f32(q.x)[0];
    EXPECT_EQ(ggml_v1_opt(ctx, other, q.f), GGML_V1_OPT_OK);
    EXPECT_EQ(f32(q.x)[0], now);
}

TEST(Optimiser, EveryLineSearchFailureIsReportedAndTheParametersGoBack) {
    // The objective is x^2, or -x^2 if concave. The first direction is minus the gradient and the
    // first step is 1 over its length: from 0.01 the direction is -0.02 and the step 50, which is
    // below a minimum of 100, above a maximum of 1, and lands at -0.99, where f is larger, so a
    // single trial is not enough. From 1e20 the squared length overflows and the step becomes 0.
    struct Case {
        const char * what;
        bool concave;
        float start;
        std::function<void(ggml_v1_opt_params &)> set;
        ggml_v1_opt_result expected;
        // The point of the last accepted iteration, not always the start. In the concave case the
        // first step goes from 1 to 2 and is accepted; the gradient then changes by -2 over a move
        // of +1, and this negative curvature turns the next direction uphill, so x goes back to 2.
        float restored;
    } cases[] = {
        {"ascending direction", true, 1.0f, [](ggml_v1_opt_params & p) { p.lbfgs.linesearch = GGML_V1_LINESEARCH_ARMIJO; },
         GGML_V1_OPT_LS_NOT_DESCENT, 2.0f},
        {"step below the smallest", false, 0.01f, [](ggml_v1_opt_params & p) { p.lbfgs.min_step = 100.0f; },
         GGML_V1_OPT_LS_STEP_TOO_SMALL, 0.01f},
        {"step above the largest", false, 0.01f, [](ggml_v1_opt_params & p) { p.lbfgs.max_step = 1.0f; },
         GGML_V1_OPT_LS_STEP_TOO_LARGE, 0.01f},
        {"trials used up", false, 0.01f, [](ggml_v1_opt_params & p) { p.lbfgs.max_linesearch = 1; },
         GGML_V1_OPT_LS_TOO_MANY_TRIALS, 0.01f},
        {"no step: the direction's length overflows", false, 1e20f, [](ggml_v1_opt_params &) {},
         GGML_V1_OPT_LS_BAD_STEP, 1e20f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Ctx ctx;
        ggml_v1_tensor * x = ggml_v1_new_f32(ctx, c.start);
        ggml_v1_set_param(ctx, x);
        ggml_v1_tensor * sq = ggml_v1_sqr(ctx, x);
        ggml_v1_tensor * f = ggml_v1_sum(ctx, c.concave ? ggml_v1_neg(ctx, sq) : sq);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        c.set(p);
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), c.expected);
        // Exact equality holds because a failed search copies the saved parameters back instead of
        // undoing the step by arithmetic.
        EXPECT_EQ(ggml_v1_get_f32_1d(x, 0), c.restored);
    }
}

TEST(Optimiser, WhatNoRunCanMinimiseIsRefusedWithAResult) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    // Built from c alone, which was never marked as a parameter, so nothing in this graph can be
    // varied. The other objective leaves out the sum and so has four values.
    ggml_v1_tensor * constant = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, q.c));
    ggml_v1_tensor * two_values = ggml_v1_sqr(ctx, ggml_v1_sub(ctx, q.x, q.c));
    for (ggml_v1_opt_type type : {GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS}) {
        EXPECT_EQ(ggml_v1_opt(ctx, quiet(type), constant), GGML_V1_OPT_NO_PARAMETERS);
        EXPECT_EQ(ggml_v1_opt(ctx, quiet(type), two_values), GGML_V1_OPT_NOT_SCALAR);
    }
    // Each entry spoils an L-BFGS setup; the Adam entries replace the whole struct first, so that
    // Adam's own settings are the ones checked. A second decay of 1, for example, would make the
    // bias correction 1 - beta2^t zero and lead to a division by it.
    const std::vector<std::pair<const char *, std::function<void(ggml_v1_opt_params &)>>> settings = {
        {"no history", [](ggml_v1_opt_params & p) { p.lbfgs.m = 0; }},
        {"negative iterations", [](ggml_v1_opt_params & p) { p.lbfgs.n_iter = -1; }},
        {"no trial steps", [](ggml_v1_opt_params & p) { p.lbfgs.max_linesearch = 0; }},
        {"smallest step 0", [](ggml_v1_opt_params & p) { p.lbfgs.min_step = 0.0f; }},
        {"smallest step above the largest", [](ggml_v1_opt_params & p) { p.lbfgs.min_step = 2.0f, p.lbfgs.max_step = 1.0f; }},
        {"Adam: negative iterations", [](ggml_v1_opt_params & p) { p = quiet(GGML_V1_OPT_ADAM), p.adam.n_iter = -5; }},
        {"Adam: learning rate 0", [](ggml_v1_opt_params & p) { p = quiet(GGML_V1_OPT_ADAM), p.adam.alpha = 0.0f; }},
        {"Adam: second decay 1", [](ggml_v1_opt_params & p) { p = quiet(GGML_V1_OPT_ADAM), p.adam.beta2 = 1.0f; }},
    };
    for (const auto & s : settings) {
        SCOPED_TRACE(s.first);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        s.second(p);
        EXPECT_EQ(ggml_v1_opt(ctx, p, q.f), GGML_V1_OPT_BAD_SETTINGS);
        // A refusal must come before any step, which also lets all entries share one objective.
        EXPECT_EQ(f32(q.x)[0], 3.0f);
    }
}

TEST(Optimiser, ContextsThatCannotHoldTheRunAreReported) {
    {
        Ctx ctx;
        Quadratic q(ctx, 4, 3.0f);
        // The library has a fixed number of context slots. Taking them all makes the optimiser's
        // attempt to open its own context fail; ctx and q must exist before that, as they need a
        // slot too.
        std::vector<ggml_v1_context *> taken;
        while (ggml_v1_context * c = ggml_v1_init({ 16, nullptr })) taken.push_back(c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v1_opt(nullptr, ggml_v1_opt_default_params(GGML_V1_OPT_ADAM), q.f), GGML_V1_OPT_CONTEXT_FAILED);
        // The default settings would print the graphs, so empty output shows that the run stopped
        // before reaching them.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The slots are shared by the whole process, so later tests could not open a context if
        // these were kept.
        for (ggml_v1_context * c : taken) ggml_v1_free(c);
    }
    // The memory needs are measured in a roomy context, so the tight sizes below follow the
    // library's real tensor overhead and not fixed numbers.
    size_t forward = 0, backward = 0;
    {
        Ctx big(64u << 20);
        Quadratic q(big, 20000, 3.0f);
        forward = ggml_v1_used_mem(big);
        std::unique_ptr<ggml_v1_cgraph> gf(new ggml_v1_cgraph(ggml_v1_build_forward(q.f)));
        ggml_v1_build_backward(big, gf.get(), false);
        backward = ggml_v1_used_mem(big) - forward;
    }
    for (ggml_v1_opt_type type : {GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS}) {
        // Both graphs fit, with 4096 bytes to spare. One working vector of 20000 floats takes
        // 80000 bytes, so the run fails when the optimiser asks for its own storage.
        Ctx tight(forward + backward + 4096);
        Quadratic q(tight, 20000, 3.0f);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v1_opt(tight, quiet(type), q.f), GGML_V1_OPT_CONTEXT_FAILED);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
    }
    {
        Ctx tiny(forward + 4096); // not even the backward graph fits
        Quadratic q(tiny, 20000, 3.0f);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v1_opt(tiny, quiet(GGML_V1_OPT_LBFGS), q.f), GGML_V1_OPT_BAD_GRAPH);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
    }
}

TEST(Optimiser, ARunInItsOwnContextLeavesTheGradientsUsable) {
    Ctx ctx;
    Quadratic q(ctx, 4, 3.0f);
    // With a null context the run works in a temporary one. If x->grad were left pointing into
    // that, the second run and the checks below would read freed memory.
    ggml_v1_tensor * const grad = q.x->grad;
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(ggml_v1_opt(nullptr, quiet(GGML_V1_OPT_LBFGS), q.f), GGML_V1_OPT_OK);
        EXPECT_EQ(q.x->grad, grad);
    }
    EXPECT_LT(q.error(), 1e-3f);
    // The caller's gradient must hold the values for the final x, not those of an earlier trial
    // point.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f32(grad)[i], 2.0f*(f32(q.x)[i] - f32(q.c)[i]), 1e-5f);
}

TEST(Optimiser, PrintoutsAndDotFilesFollowTheRun) {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array.
    char dir_template[] = "/tmp/qmre-v1-opt-dot-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The dot files go to the current directory under fixed names, so the test moves into a
    // directory of its own and later returns to the saved one.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        Ctx ctx;
        Quadratic q(ctx, 4, 3.0f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v1_opt(ctx, ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS), q.f), GGML_V1_OPT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        // First and last match differ only if the heading occurs at least twice, which shows that
        // more than one graph was printed.
        EXPECT_NE(out.find("=== GRAPH ==="), out.rfind("=== GRAPH ==="));
        EXPECT_NE(out.find("ggml_v1_graph_dump_dot: dot -Tpng opt-backward.dot"), std::string::npos);
    }
    for (const char * name : {"opt-forward.dot", "opt-backward.dot"}) {
        std::ifstream in(dir + "/" + name);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "digraph G {") << name;
        // rmdir removes only an empty directory, so both files have to go first.
        std::remove((dir + "/" + name).c_str());
    }
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());
}

TEST(OptimiserDeath, ASeventeenthParameterStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    // Builds a sum of n squares, each of its own one-value parameter. n must be at least 1,
    // otherwise f stays null.
    auto objective = [&](int n) {
        ggml_v1_tensor * f = nullptr;
        for (int i = 0; i < n; ++i) {
            ggml_v1_tensor * x = ggml_v1_new_f32(ctx, 1.0f);
            ggml_v1_set_param(ctx, x);
            ggml_v1_tensor * s = ggml_v1_sqr(ctx, x);
            f = f ? ggml_v1_add(ctx, f, s) : s;
        }
        return f;
    };
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
    p.adam.n_iter = 1;
    EXPECT_NE(ggml_v1_opt(ctx, p, objective(16)), GGML_V1_OPT_BAD_SETTINGS);
    // The sixteen parameters made before are still in the context but do not count, because the
    // graph holds only what f reaches. The check runs before a parameter is stored: the sixteenth
    // sees np = 15 and passes, the seventeenth sees 16 and stops.
    ggml_v1_tensor * f = objective(17);
    EXPECT_DEATH(ggml_v1_opt(ctx, p, f), assert_re("np < GGML_V1_MAX_PARAMS"));
}

} // namespace
