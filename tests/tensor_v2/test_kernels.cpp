// Kernels of tensor library v2 against naive references: element-wise and reductions, normalisation,
// soft-max, row gathering, ALiBi, shape and gradient kernels, copies and additions. Kernels that run
// on several threads are computed on 1 and 4 threads.
#include <cmath>
#include <functional>

#include "kernel_test_util.h"

using namespace v2test;
using qmre_v2::ggml_v2_get_quantize_fn_table;

namespace {

// One thread gives the unsplit run and four give the split one. Both are held to the same
// reference, so the way rows are shared out must not change a value.
const int THREADS[] = {1, 4};

// ---------------- element-wise ----------------

struct UnaryCase {
    const char* name;
    std::function<ggml_v2_tensor*(ggml_v2_context*, ggml_v2_tensor*)> build;
    // Scalar reference for one element. Results are compared with ==, so a rule has to do the same
    // float arithmetic as its kernel, not just come close.
    std::function<float(float)> rule;
    // Lower end of the random inputs. It is 0 for sqrt and 0.01 for log, which keeps both results
    // finite; a negative value also switches on the planted inputs in the test.
    float lo;
    bool strided_ok;  // LOG insists on packed elements
};

TEST(ElementwiseKernels, UnaryOpsFollowTheirRuleOnPackedAndTransposedInputs) {
    const std::vector<UnaryCase> cases = {
        {"sqr", ggml_v2_sqr, [](float x) { return x * x; }, -2.f, true},
        {"sqrt", ggml_v2_sqrt, [](float x) { return sqrtf(x); }, 0.f, true},
        {"log", ggml_v2_log, [](float x) { return logf(x); }, 0.01f, false},
        {"abs", ggml_v2_abs, [](float x) { return fabsf(x); }, -2.f, true},
        {"sgn", ggml_v2_sgn, [](float x) { return x > 0 ? 1.f : (x < 0 ? -1.f : 0.f); }, -2.f, true},
        {"neg", ggml_v2_neg, [](float x) { return -x; }, -2.f, true},
        {"step", ggml_v2_step, [](float x) { return x > 0 ? 1.f : 0.f; }, -2.f, true},
        {"relu", ggml_v2_relu, [](float x) { return x > 0 ? x : 0.f; }, -2.f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 7, 5, 3);
        fill_uniform(a, 11, c.lo, 2.f);
        // Cases that take negative input get 0, -0.5 and 3 planted, one for each branch of sgn,
        // step and relu. A random fill is unlikely to hit exactly 0, where step and relu must give
        // 0. Sqrt and log skip this because -0.5 lies outside their domain.
        if (c.lo < 0) {
            ((float*)a->data)[0] = 0.0f;
            ((float*)a->data)[1] = -0.5f;
            ((float*)a->data)[2] = 3.0f;
        }
        // a packed input, and a transposed view: the flat loops must follow the view's strides
        for (bool transposed : {false, true}) {
            if (transposed && !c.strided_ok) continue;
            ggml_v2_tensor* in = transposed ? ggml_v2_transpose(ctx, a) : a;
            ggml_v2_tensor* out = c.build(ctx, in);
            compute(ctx, out, 4);
            // The pairing of x[i] with y[i] needs both vectors in logical element order. For the
            // transposed input, that order differs from the order in memory, so a kernel that
            // ignored the strides would fail here.
            const std::vector<float> x = floats_of(in), y = floats_of(out);
            ASSERT_EQ(x.size(), y.size());
            for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(c.rule(x[i]), y[i]) << "element " << i;
        }
    }
    // worked values
    Ctx ctx;
    ggml_v2_tensor* v = f32_1d(ctx, {0.0f, -0.5f, 3.0f});
    ggml_v2_tensor* s = ggml_v2_sgn(ctx, v);
    ggml_v2_tensor* st = ggml_v2_step(ctx, v);
    ggml_v2_tensor* r = ggml_v2_relu(ctx, v);
    compute(ctx, s, 1);
    compute(ctx, st, 1);
    compute(ctx, r, 1);
    EXPECT_EQ(floats_of(s), (std::vector<float>{0.f, -1.f, 1.f}));
    EXPECT_EQ(floats_of(st), (std::vector<float>{0.f, 0.f, 1.f}));
    EXPECT_EQ(floats_of(r), (std::vector<float>{0.f, 0.f, 3.f}));
}

TEST(ElementwiseKernels, BinaryOpsWithStridedSecondOperandMatchPackedCopy) {
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 19, 6);
        ggml_v2_tensor* bt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 6, 19);
        fill_uniform(a, 1);
        // The range 0.5 to 2 keeps the divisor away from zero, so the quotients stay finite and
        // can be compared exactly.
        fill_uniform(bt, 2, 0.5f, 2.0f);
        ggml_v2_tensor* b = ggml_v2_transpose(ctx, bt);  // nb0 != 4
        // A packed copy of the strided operand. It is not computed on its own but as a source of
        // the fourth output, whose result must equal that of the first.
        ggml_v2_tensor* bc = ggml_v2_cont(ctx, b);
        ggml_v2_tensor* outs[] = {ggml_v2_sub(ctx, a, b), ggml_v2_mul(ctx, a, b), ggml_v2_div(ctx, a, b),
                                  ggml_v2_sub(ctx, a, bc)};
        for (ggml_v2_tensor* o : outs) compute(ctx, o, nt);
        const auto x = floats_of(a), y = floats_of(b);
        const auto sub = floats_of(outs[0]), mul = floats_of(outs[1]), div = floats_of(outs[2]);
        for (size_t i = 0; i < x.size(); i++) {
            ASSERT_EQ(sub[i], x[i] - y[i]);
            ASSERT_EQ(mul[i], x[i] * y[i]);
            ASSERT_EQ(div[i], x[i] / y[i]);
        }
        EXPECT_EQ(floats_of(outs[0]), floats_of(outs[3]));
    }
}

TEST(ElementwiseKernels, ActivationsAreHalfPrecisionTableLookups) {
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 33, 9);
        // The range reaches both tails of the activations. The three planted values then add exact
        // zero and a pair that rounds to one half-precision number.
        fill_uniform(a, 3, -6.f, 6.f);
        ((float*)a->data)[0] = 0.0f;
        ((float*)a->data)[1] = 1.0001f;
        ((float*)a->data)[2] = round_h(1.0001f);
        ggml_v2_tensor* g = ggml_v2_gelu(ctx, a);
        ggml_v2_tensor* s = ggml_v2_silu(ctx, a);
        compute(ctx, g, nt);
        compute(ctx, s, nt);
        const float* x = (const float*)a->data;
        for (int i = 0; i < 33 * 9; i++) {
            // The bit pattern of the rounded input is the table index, so the result has the
            // precision of a half and not that of a direct evaluation in float.
            const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(x[i]);
            ASSERT_EQ(((float*)g->data)[i], h2f(qmre_v2::ggml_v2_table_gelu_f16[h]));
            ASSERT_EQ(((float*)s->data)[i], h2f(qmre_v2::ggml_v2_table_silu_f16[h]));
        }
        EXPECT_EQ(((float*)g->data)[0], 0.0f);
        // Halves just above 1 are 2^-10, about 0.00098, apart, so 1.0001 rounds to 1.0. Elements 1
        // and 2 therefore read the same table entry and must agree exactly.
        EXPECT_EQ(((float*)g->data)[1], ((float*)g->data)[2]);
    }
}

TEST(ElementwiseKernels, ScaleCopiesOrScalesInPlace) {
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 10, 7);
        fill_uniform(a, 4);
        // Taken before the first compute, because the in-place scale further down overwrites a and
        // its expected values are still derived from these.
        const std::vector<float> before = floats_of(a);
        ggml_v2_tensor* s = ggml_v2_scale(ctx, a, ggml_v2_new_f32(ctx, 0.25f));
        compute(ctx, s, nt);
        for (size_t i = 0; i < before.size(); i++) ASSERT_EQ(((float*)s->data)[i], before[i] * 0.25f);
        EXPECT_EQ(floats_of(a), before);  // source untouched
        // The result is checked through a->data and not through si, which shows that the in-place
        // form writes into its source. It starts from the original values because the first scale
        // left them alone.
        ggml_v2_tensor* si = ggml_v2_scale_inplace(ctx, a, ggml_v2_new_f32(ctx, -2.0f));
        compute(ctx, si, nt);
        for (size_t i = 0; i < before.size(); i++) ASSERT_EQ(((float*)a->data)[i], before[i] * -2.0f);
    }
}

TEST(ElementwiseKernels, SumsAreTakenInDoublePrecision) {
    Ctx ctx;
    ggml_v2_tensor* ones = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 3);
    ggml_v2_set_f32(ones, 1.0f);
    ggml_v2_tensor* row = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    // The second row tells double from float accumulation. In float 1e8 + 1 stays 1e8, so the
    // running sum would end at 1 and the mean at 0.25 instead of 0.5.
    const float vals[8] = {1, 2, 3, 4, 1e8f, 1, -1e8f, 1};
    memcpy(row->data, vals, sizeof(vals));
    ggml_v2_tensor* sum = ggml_v2_sum(ctx, ones);
    ggml_v2_tensor* mean = ggml_v2_mean(ctx, row);
    ggml_v2_tensor* rows = ggml_v2_sum_rows(ctx, row);
    // a transposed view: the sum follows the element stride
    ggml_v2_tensor* sum_t = ggml_v2_sum(ctx, ggml_v2_transpose(ctx, row));
    for (ggml_v2_tensor* t : {sum, mean, rows, sum_t}) compute(ctx, t, 2);
    EXPECT_EQ(((float*)sum->data)[0], 6.0f);
    EXPECT_EQ(((float*)mean->data)[0], 2.5f);
    EXPECT_EQ(((float*)mean->data)[1], 0.5f);  // 1e8 + 1 - 1e8 + 1 = 2 exactly in double
    EXPECT_EQ(((float*)rows->data)[0], 10.0f);
    EXPECT_EQ(((float*)rows->data)[1], 2.0f);
    // The same eight values in column order add up to 10 + 2 = 12. Here too the small terms meet
    // 1e8 midway and survive in double.
    EXPECT_EQ(((float*)sum_t->data)[0], 12.0f);
}

// Log of the calls made to record_unary. The map operation takes a plain function, which cannot
// carry state, so the log is global. Entries are added without a lock, which relies on the calls
// coming from one thread at a time.
std::vector<const float*> g_rows_seen;
std::vector<int> g_ns_seen;
// Adds 1 to each value, so an output row differs from its input and a skipped row would show.
void record_unary(const int n, float* dst, const float* src) {
    g_rows_seen.push_back(src);
    g_ns_seen.push_back(n);
    for (int i = 0; i < n; i++) dst[i] = src[i] + 1.0f;
}
// The factor 10 makes the operands unequal in weight, so swapping a and b would change the result.
void add_rows(const int n, float* dst, const float* a, const float* b) {
    for (int i = 0; i < n; i++) dst[i] = a[i] * 10.0f + b[i];
}

TEST(ElementwiseKernels, MapOpsCallTheFunctionOncePerRow) {
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 3);
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 3);
    fill_uniform(a, 5);
    fill_uniform(b, 6);
    // The log outlives a test run, so it is emptied here; otherwise a repeated run in the same
    // process would count the old calls too.
    g_rows_seen.clear();
    g_ns_seen.clear();
    ggml_v2_tensor* u = ggml_v2_map_unary_f32(ctx, a, record_unary);
    ggml_v2_tensor* m = ggml_v2_map_binary_f32(ctx, a, b, add_rows);
    compute(ctx, u, 4);
    compute(ctx, m, 4);
    // Three rows give three calls, even though the compute asks for 4 threads.
    ASSERT_EQ(g_rows_seen.size(), 3u);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(g_ns_seen[r], 5);
        // The function gets a pointer right into a, at row r, and the calls come in row order.
        // With 5 floats per row the starts lie 20 bytes apart.
        EXPECT_EQ((const char*)g_rows_seen[r], (const char*)a->data + r * a->nb[1]);
    }
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(((float*)u->data)[i], ((float*)a->data)[i] + 1.0f);
        EXPECT_EQ(((float*)m->data)[i], ((float*)a->data)[i] * 10.0f + ((float*)b->data)[i]);
    }
}

TEST(ElementwiseKernelsDeath, ChecksFireInTheirPhase) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    ggml_v2_tensor* two = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2);
    ggml_v2_tensor* lg = ggml_v2_log(ctx, a);
    // Hand-made parameters for the INIT phase with thread index 1 of 2. Calling the dispatcher
    // directly lets the test choose a phase and index pair that the check in the kernel must
    // refuse.
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 1, 2, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward(&p, lg), "params->ith == 0");
    // SCALE by a tensor that is not a scalar
    ggml_v2_tensor* sc = ggml_v2_scale(ctx, a, ggml_v2_new_f32(ctx, 2.0f));
    // The operand is swapped after the builder has accepted a real scalar, so the check reached is
    // the one made during the compute.
    sc->src1 = two;
    EXPECT_DEATH(compute(ctx, sc, 1), "ggml_v2_is_scalar\\(src1\\)");
    // the caller's function needs packed rows: a transposed input is refused, not misread
    EXPECT_DEATH(compute(ctx, ggml_v2_map_unary_f32(ctx, ggml_v2_transpose(ctx, a), record_unary), 1),
                 "src0->nb\\[0\\] == sizeof\\(float\\)");
}

// ---------------- normalisation, soft-max, rows, ALiBi ----------------

std::vector<float> softmax_row(ggml_v2_context* ctx, std::initializer_list<float> v) {
    // Runs a single row on one thread in the caller's context and returns a copy of the result, so
    // several rows can be tried in one test.
    ggml_v2_tensor* t = f32_1d(ctx, v);
    ggml_v2_tensor* s = ggml_v2_soft_max(ctx, t);
    compute(ctx, s, 1);
    return floats_of(s);
}

TEST(NormKernels, SoftMaxWorkedRows) {
    Ctx ctx;
    EXPECT_EQ(softmax_row(ctx, {0, 0}), (std::vector<float>{0.5f, 0.5f}));
    // A masked position contributes 0 to the sum, so the two remaining equal values share 1
    // between them.
    EXPECT_EQ(softmax_row(ctx, {1, -INFINITY, 1}), (std::vector<float>{0.5f, 0.0f, 0.5f}));
    // The row maximum is subtracted before the exponential, so both terms become exp(0) = 1. Taken
    // directly, exp(1000) would overflow a float.
    EXPECT_EQ(softmax_row(ctx, {1000, 1000}), (std::vector<float>{0.5f, 0.5f}));
    const auto r = softmax_row(ctx, {0, 10});
    // The maximum is 10, so the row becomes -10 and 0. The first term comes from the
    // half-precision table, and the sum is 1 + e.
    const float e = h2f(qmre_v2::ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(-10.0f)]);
    // The kernel multiplies by the reciprocal of the sum, formed in double and cast to float.
    // Writing e / (1 + e) here could round differently and break the exact comparison.
    EXPECT_EQ(r[0], e * (float)(1.0 / (1.0 + e)));
    EXPECT_NEAR(r[0], 4.54e-5f, 1e-6f);
    EXPECT_NEAR(r[1], 0.99995f, 1e-5f);
    // a row masked everywhere is all zeros, never NaN
    EXPECT_EQ(softmax_row(ctx, {-INFINITY, -INFINITY, -INFINITY}), (std::vector<float>{0, 0, 0}));
}

TEST(NormKernels, SoftMaxNormAndRmsNormMatchReferenceOnManyRows) {
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 37, 5, 3);
        fill_uniform(a, 7, -5.f, 5.f);
        float* x = (float*)a->data;
        // The step of 5 runs on across the rows, so the masked columns shift from row to row. A
        // row of 37 gets 7 or 8 masked values and is not masked entirely, so its sum stays above
        // zero.
        for (int i = 0; i < 37 * 15; i += 5) x[i] = -INFINITY;  // masked positions for the soft-max
        ggml_v2_tensor* sm = ggml_v2_soft_max(ctx, a);
        // The two norms get an input of their own, since the infinities planted in a would turn
        // their means and sums into infinity or NaN.
        ggml_v2_tensor* b = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 37, 5, 3);
        fill_uniform(b, 8, -5.f, 5.f);
        ggml_v2_tensor* nm = ggml_v2_norm(ctx, b);
        ggml_v2_tensor* rn = ggml_v2_rms_norm(ctx, b);
        for (ggml_v2_tensor* t : {sm, nm, rn}) compute(ctx, t, nt);
        const float* y = (const float*)b->data;
        for (int r = 0; r < 15; r++) {
            const float* xr = x + 37 * r;
            float mx = -INFINITY;
            for (int i = 0; i < 37; i++) mx = std::max(mx, xr[i]);
            std::vector<float> e(37);
            double sum = 0;
            for (int i = 0; i < 37; i++) {
                // Masked values are given 0 without a lookup. The others index the table by the
                // half nearest to their distance from the maximum, which is zero or negative.
                e[i] = xr[i] == -INFINITY ? 0.f : h2f(qmre_v2::ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(xr[i] - mx)]);
                sum += e[i];
            }
            // One reciprocal per row, summed in double and rounded to float once. Each element is
            // then multiplied by it, and the order matters because the comparison is exact.
            const float f = (float)(1.0 / sum);
            for (int i = 0; i < 37; i++) ASSERT_EQ(((float*)sm->data)[37 * r + i], e[i] * f);

            const float* yr = y + 37 * r;
            double s1 = 0, s2 = 0, sq = 0;
            // The square is formed in float and only then widened, while the sum runs in double.
            // Widening before the multiplication would change the low bits and fail the exact
            // checks.
            for (int i = 0; i < 37; i++) s1 += yr[i], sq += (double)(yr[i] * yr[i]);
            const float mean = (float)(s1 / 37);
            for (int i = 0; i < 37; i++) s2 += (double)((yr[i] - mean) * (yr[i] - mean));
            // The small constant is added under the root, 1e-5 for the norm and 1e-6 for the RMS
            // norm on the next line, so a row with zero variance or all zeros does not divide by
            // zero.
            const float sc = 1.0f / sqrtf((float)(s2 / 37) + 1e-5f);
            const float rsc = 1.0f / sqrtf((float)(sq / 37) + 1e-6f);
            for (int i = 0; i < 37; i++) {
                ASSERT_EQ(((float*)nm->data)[37 * r + i], (yr[i] - mean) * sc);
                ASSERT_EQ(((float*)rn->data)[37 * r + i], yr[i] * rsc);
            }
        }
    }
}

TEST(NormKernels, NormAndRmsNormWorkedRows) {
    Ctx ctx;
    // The mean is 2.5 and the squared deviations are 2.25, 0.25, 0.25 and 2.25, so the variance is
    // 1.25. For the row {3, 4} below the mean square is (9 + 16) / 2 = 12.5.
    ggml_v2_tensor* n = ggml_v2_norm(ctx, f32_1d(ctx, {1, 2, 3, 4}));
    ggml_v2_tensor* r = ggml_v2_rms_norm(ctx, f32_1d(ctx, {3, 4}));
    compute(ctx, n, 1);
    compute(ctx, r, 1);
    const auto y = floats_of(n);
    double m = 0, v = 0;
    for (float f : y) m += f;
    for (float f : y) v += f * f;
    EXPECT_NEAR(m, 0.0, 1e-6);
    // The constant under the root leaves the output variance slightly below 1: 1.25 / 1.25001 is
    // about 0.999992.
    EXPECT_LT(v / 4, 1.0);
    EXPECT_NEAR(v / 4, 1.25 / (1.25 + 1e-5), 1e-6);
    const auto z = floats_of(r);
    EXPECT_NEAR(z[0], 3 / sqrt(12.5), 1e-6);
    EXPECT_NEAR(z[1], 4 / sqrt(12.5), 1e-6);
}

TEST(NormKernels, GetRowsConvertsF16AndDequantisesWithTheLiveTable) {
    LayoutGuard guard;
    Ctx ctx;
    ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 6, 3);
    fill_uniform(h, 9);
    ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ((int32_t*)idx->data)[0] = 2;
    ((int32_t*)idx->data)[1] = 0;
    ggml_v2_tensor* g = ggml_v2_get_rows(ctx, h, idx);
    compute(ctx, g, 4);
    const ggml_v2_fp16_t* hd = (const ggml_v2_fp16_t*)h->data;
    for (int j = 0; j < 6; j++) {
        // Index 2 comes first, so output row 0 is source row 2, which starts at element 2 * 6 =
        // 12; output row 1 is source row 0.
        EXPECT_EQ(((float*)g->data)[j], h2f(hd[12 + j]));
        EXPECT_EQ(((float*)g->data)[6 + j], h2f(hd[j]));
    }
    std::vector<float> src(64 * 3);
    std::mt19937 rng(3);
    for (float& f : src) f = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (bool unshuffled : {false, true}) {
        // The switch is set before the table is fetched, so quantising, the kernel and the
        // reference use one layout. Blocks written in one layout and read in the other would not
        // decode to the same values.
        SetQuantsUnshuffled(unshuffled);
        ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 64, 3);
        const auto fns = ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_1);
        fns.quantize_row_q(src.data(), q->data, 64 * 3);
        ggml_v2_tensor* gq = ggml_v2_get_rows(ctx, q, idx);
        compute(ctx, gq, 1);
        std::vector<float> want(64);
        // Decodes source row 2 straight from its bytes. It is compared with the first output row,
        // because idx still starts with 2.
        fns.dequantize_row_q((const char*)q->data + 2 * q->nb[1], want.data(), 64);
        EXPECT_EQ(0, memcmp(gq->data, want.data(), 64 * sizeof(float)));
    }
}

TEST(NormKernelsDeath, GetRowsRefusesIndicesOutsideTheSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* e = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    // The first index past the end, a negative one, and one so large that its byte offset, 2^30 *
    // 16, no longer fits in 32 bits.
    for (int32_t bad : {3, -1, 1 << 30}) {
        // The first index is valid, so the check has to look beyond the start of the list to find
        // the bad one.
        ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
        ((int32_t*)idx->data)[0] = 0;
        ((int32_t*)idx->data)[1] = bad;
        EXPECT_DEATH(compute(ctx, ggml_v2_get_rows(ctx, e, idx), 1), "outside the 3 rows of the source");
    }
}

TEST(NormKernels, AlibiSlopesOfTwelveHeads) {
    Ctx ctx;
    const int H = 12;
    ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 5, 2, H);
    fill_uniform(a, 10);
    const std::vector<float> before = floats_of(a);
    // The returned tensor is dropped and a is read afterwards, so the test relies on the bias
    // being added in place.
    compute(ctx, ggml_v2_alibi(ctx, a, 0, H), 1);
    const auto after = floats_of(a);
    for (int k = 0; k < H; k++) {
        // Twelve is not a power of two, so the slopes come in two series. Heads 0 to 7 get 1/2
        // down to 1/256; heads 8 to 11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, about 0.707 down to
        // 0.088.
        const float m = k < 8 ? powf(2.0f, -(float)(k + 1)) : powf(2.0f, -0.5f - (float)(k - 8));
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 5; i++) {
                const size_t o = (size_t)((k * 2 + j) * 5 + i);
                // The bias grows with the column and is the same in both rows of a head. For head
                // 1, column 4 it is 4 * 0.25 = 1. Column 0 adds nothing, so that one is checked
                // exactly below.
                EXPECT_FLOAT_EQ(after[o], before[o] + i * m) << "head " << k;
                if (i == 0) {
                    EXPECT_EQ(after[o], before[o]);
                }
            }
    }
}

// ---------------- shape and gradient kernels ----------------

TEST(ShapeKernels, DiagRepeatAndMasks) {
    Ctx ctx;
    ggml_v2_tensor* d = ggml_v2_diag(ctx, f32_1d(ctx, {1, 2, 3}));
    compute(ctx, d, 4);
    EXPECT_EQ(floats_of(d), (std::vector<float>{1, 0, 0, 0, 2, 0, 0, 0, 3}));

    // Gives just the shape of the repeat; its data is left unset. The 2 x 1 source fits twice
    // across and three times down.
    ggml_v2_tensor* target = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor* rp = ggml_v2_repeat(ctx, ggml_v2_reshape_2d(ctx, f32_1d(ctx, {7, 8}), 2, 1), target);
    compute(ctx, rp, 4);
    EXPECT_EQ(floats_of(rp), (std::vector<float>{7, 8, 7, 8, 7, 8, 7, 8, 7, 8, 7, 8}));

    for (int nt : THREADS) {
        ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 5, 3, 2);
        fill_uniform(a, 12);
        const auto src = floats_of(a);
        // With 2 earlier positions, row j keeps columns 0 to 2 + j: row 0 keeps three, row 1 keeps
        // four, and row 2 keeps all five.
        ggml_v2_tensor* m = ggml_v2_diag_mask_inf(ctx, a, 2);
        compute(ctx, m, nt);
        const auto y = floats_of(m);
        for (int k = 0; k < 2; k++)
            for (int j = 0; j < 3; j++)
                for (int i = 0; i < 5; i++) {
                    const int o = (k * 3 + j) * 5 + i;
                    if (i > 2 + j)
                        EXPECT_EQ(y[o], -INFINITY);
                    else
                        EXPECT_EQ(y[o], src[o]);
                }
        EXPECT_EQ(floats_of(a), src);  // not in place
        ggml_v2_tensor* sq = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 3);
        ggml_v2_set_f32(sq, 1.0f);
        // The zero variant with no earlier positions clears the elements above the diagonal. It
        // works in place, so sq itself is read back.
        compute(ctx, ggml_v2_diag_mask_zero_inplace(ctx, sq, 0), nt);
        EXPECT_EQ(floats_of(sq), (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
    }
}

TEST(ShapeKernels, GradientKernelsWorkedValues) {
    Ctx ctx;
    // RMS_NORM_BACK of a zero row: dx = dz / sqrt(1e-6)
    ggml_v2_tensor* x0 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_f32(x0, 0.0f);
    ggml_v2_tensor* dz = f32_1d(ctx, {1, -2, 0.5f, 3});
    // With x zero the term that depends on x drops out, and dz is just scaled by 1 / sqrt(1e-6),
    // about 1000.
    ggml_v2_tensor* rb = ggml_v2_rms_norm_back(ctx, x0, dz);
    compute(ctx, rb, 4);
    const float rrms = 1.0f / sqrtf(1e-6f);
    EXPECT_EQ(floats_of(rb), (std::vector<float>{rrms, -2 * rrms, 0.5f * rrms, 3 * rrms}));
    EXPECT_NEAR(rrms, 1000.0f, 0.01f);

    // SILU_BACK: at 0 it halves dy; at 0.1 the derivative is taken at the nearest half value
    ggml_v2_tensor* sx = f32_1d(ctx, {0.0f, 0.1f});
    ggml_v2_tensor* dy = f32_1d(ctx, {3.0f, 1.0f});
    ggml_v2_tensor* sb = ggml_v2_silu_back(ctx, sx, dy);
    compute(ctx, sb, 4);
    const float xt = 0.0999755859375f;
    ASSERT_EQ(round_h(0.1f), xt);
    const float s = 1.0f / (1.0f + expf(-xt));
    // At 0 the sigmoid is 0.5, so the derivative is 0.5 * (1 + 0) = 0.5 and dy = 3 becomes 1.5.
    EXPECT_EQ(floats_of(sb)[0], 1.5f);
    // The derivative is s * (1 + x * (1 - s)), taken at the rounded x. The fused form rounds once,
    // and the exact comparison depends on that.
    EXPECT_EQ(floats_of(sb)[1], s * fmaf(xt, 1.0f - s, 1.0f));

    // GET_ROWS_BACK with repeated indices accumulates on top of the initial value
    ggml_v2_tensor* grads = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 2);
    const float gvals[4] = {1, 2, 10, 20};
    memcpy(grads->data, gvals, sizeof(gvals));
    ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    // Both gradient rows go to row 1: 0.5 + 1 + 10 = 11.5 and 0.5 + 2 + 20 = 22.5. Rows 0 and 2
    // keep the initial 0.5.
    ggml_v2_set_i32(idx, 1);
    ggml_v2_tensor* init = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 3);
    ggml_v2_set_f32(init, 0.5f);
    ggml_v2_tensor* gb = ggml_v2_get_rows_back(ctx, grads, idx, init);
    compute(ctx, gb, 4);
    EXPECT_EQ(floats_of(gb), (std::vector<float>{0.5f, 0.5f, 11.5f, 22.5f, 0.5f, 0.5f}));
}

TEST(ShapeKernels, AccAndSetWriteTheView) {
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
        fill_uniform(a, 13);
        const auto src = floats_of(a);
        ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 2);
        const float bvals[4] = {1, 2, 3, 4};
        memcpy(b->data, bvals, sizeof(bvals));
        // view: 2 x 2 block at column 2 of rows 1 and 2; it ends on the last element
        ggml_v2_tensor* acc = ggml_v2_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 2 * sizeof(float));
        compute(ctx, acc, nt);
        auto want = src;
        want[6] += 1, want[7] += 2, want[10] += 3, want[11] += 4;
        EXPECT_EQ(floats_of(acc), want);
        EXPECT_EQ(floats_of(a), src);

        // With offset 0 the block covers elements 0, 1, 4 and 5. These are replaced, not added to,
        // and the rest still equals src because the accumulation above did not touch a.
        ggml_v2_tensor* st = ggml_v2_set_inplace(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
        compute(ctx, st, nt);
        auto want2 = src;
        want2[0] = 1, want2[1] = 2, want2[4] = 3, want2[5] = 4;
        EXPECT_EQ(floats_of(a), want2);
    }
}

TEST(ShapeKernelsDeath, AccViewPastTheEndAndBadRowIndex) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 2);
    // One float further than the view that fits. The last element of b would start at 28 + 16 + 4
    // = 48 bytes, which is the full size of the result and so fails the strict comparison.
    ggml_v2_tensor* acc = ggml_v2_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 3 * sizeof(float));
    EXPECT_DEATH(compute(ctx, acc, 2), "< ggml_v2_nbytes\\(dst\\)");
    ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ggml_v2_set_i32(idx, 3);
    ggml_v2_tensor* init = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 3);
    EXPECT_DEATH(compute(ctx, ggml_v2_get_rows_back(ctx, b, idx, init), 1), "outside the 3 rows of the result");
}

// ---------------- copies and additions ----------------

TEST(CopyKernels, QuantisedDestinationUsesTheLiveRowQuantiser) {
    LayoutGuard guard;
    for (bool unshuffled : {false, true}) {
        SetQuantsUnshuffled(unshuffled);
        Ctx ctx;
        ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 1);
        fill_uniform(x, 14);
        ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 4096, 1);
        compute(ctx, ggml_v2_cpy(ctx, x, q), 4);
        std::vector<uint8_t> want(ggml_v2_nbytes(q));
        ASSERT_EQ(want.size(), 128u * 20);
        // The reference comes from the table fetched under the current switch, in one call over
        // the whole row. The blocks must match byte for byte, however the kernel shares the work
        // among its 4 threads.
        ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_0).quantize_row_q((const float*)x->data, want.data(), 4096);
        EXPECT_EQ(bytes_of(q), want);

        // F16 rows through each thread's own scratch row; 3 rows on 4 threads
        ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 3);
        fill_uniform(h, 15);
        ggml_v2_tensor* q8 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 64, 3);
        compute(ctx, ggml_v2_cpy(ctx, h, q8), 4);
        std::vector<float> f(64 * 3);
        for (int i = 0; i < 64 * 3; i++) f[i] = h2f(((ggml_v2_fp16_t*)h->data)[i]);
        std::vector<uint8_t> want8(ggml_v2_nbytes(q8));
        // One call over 192 values equals three calls over rows of 64, because 64 is a whole
        // number of 32-value blocks and no block spans two rows.
        ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q8_0).quantize_row_q(f.data(), want8.data(), 64 * 3);
        EXPECT_EQ(bytes_of(q8), want8);
    }
}

TEST(CopyKernels, F16SourceIntoShorterQuantisedRowsStaysInsideTheWorkBuffer) {
    // source rows of 128 values, destination rows of 32: each thread's scratch row holds a source row
    Ctx ctx;
    ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 128, 5);
    fill_uniform(h, 16);
    // 20 rows of 32 hold the same 640 values as 5 rows of 128, so each source row fills four
    // destination rows. Room for 32 floats per thread would be too little for one converted source
    // row.
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 32, 20);
    compute(ctx, ggml_v2_cpy(ctx, h, q), 4);
    std::vector<float> f(128 * 5);
    for (size_t i = 0; i < f.size(); i++) f[i] = h2f(((ggml_v2_fp16_t*)h->data)[i]);
    std::vector<uint8_t> want(ggml_v2_nbytes(q));
    ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q8_0).quantize_row_q(f.data(), want.data(), 128 * 5);
    EXPECT_EQ(bytes_of(q), want);
}

TEST(CopyKernels, ConversionsAndLayoutsKeepLogicalOrder) {
    for (int nt : THREADS) {
        Ctx ctx;
        // transposed F32 into a contiguous F32 tensor
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 3);
        fill_uniform(a, 17);
        ggml_v2_tensor* at = ggml_v2_transpose(ctx, a);
        ggml_v2_tensor* c = ggml_v2_cont(ctx, at);
        compute(ctx, c, nt);
        EXPECT_EQ(floats_of(c), floats_of(at));

        // 6 x 2 F32 into a 4 x 3 F16 tensor: element k to element k
        ggml_v2_tensor* s = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 6, 2);
        fill_uniform(s, 18);
        ggml_v2_tensor* d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 3);
        compute(ctx, ggml_v2_cpy(ctx, s, d), nt);
        const auto sv = floats_of(s), dv = floats_of(d);
        for (int k = 0; k < 12; k++) EXPECT_EQ(dv[k], round_h(sv[k]));

        // F32 values into a strided F16 view of a cache: only the view's elements change
        ggml_v2_tensor* cache = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 4);
        // -1 is exact in half precision, so untouched cells can be compared with == afterwards.
        for (int i = 0; i < 32; i++) ((ggml_v2_fp16_t*)cache->data)[i] = ggml_v2_fp32_to_fp16(-1.0f);
        // The view is 3 wide, starts 2 halves into the cache and keeps the cache's row step of 16
        // bytes, so in each row columns 2 to 4 belong to it.
        ggml_v2_tensor* view = ggml_v2_view_2d(ctx, cache, 3, 4, cache->nb[1], 2 * sizeof(ggml_v2_fp16_t));
        ggml_v2_tensor* vals = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 4);
        fill_uniform(vals, 19);
        compute(ctx, ggml_v2_cpy(ctx, vals, view), nt);
        const auto cv = floats_of(cache), vv = floats_of(vals);
        for (int r = 0; r < 4; r++)
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(cv[r * 8 + i], (i >= 2 && i < 5) ? round_h(vv[r * 3 + i - 2]) : -1.0f);

        // a contiguous Q4_0 tensor duplicated block by block
        ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 2);
        // Arbitrary bytes, which need not be sensible quantised values because the copy is
        // compared as bytes. Steps of 7 modulo 256 make the 80 bytes all different, so a misplaced
        // block shows.
        for (size_t i = 0; i < ggml_v2_nbytes(q); i++) ((uint8_t*)q->data)[i] = (uint8_t)(i * 7);
        ggml_v2_tensor* qd = ggml_v2_dup(ctx, q);
        compute(ctx, qd, nt);
        EXPECT_EQ(bytes_of(qd), bytes_of(q));
    }
}

TEST(CopyKernelsDeath, UnsupportedLayoutsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 4);
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 4);
    ggml_v2_tensor* qv = ggml_v2_view_2d(ctx, q, 32, 4, q->nb[1], 0);  // rows of 1 block, 2 blocks apart
    EXPECT_DEATH(compute(ctx, ggml_v2_cpy(ctx, x, qv), 1), ": false");
    // The transpose has the 32 x 4 shape of q2 but strided elements, so a row cannot go straight
    // to a row quantiser, and the copy is refused.
    ggml_v2_tensor* xt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 32);
    ggml_v2_tensor* q2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 32, 4);
    EXPECT_DEATH(compute(ctx, ggml_v2_cpy(ctx, ggml_v2_transpose(ctx, xt), q2), 1), ": false");
    ggml_v2_tensor* i1 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 3, 2);
    ggml_v2_tensor* i2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 2, 3);
    // Both sides are strided I32 views, 2 x 3 and 3 x 2, with equal element counts. The copy is
    // built without complaint and refused during the compute.
    EXPECT_DEATH(compute(ctx, ggml_v2_cpy(ctx, ggml_v2_transpose(ctx, i1), ggml_v2_transpose(ctx, i2)), 1), ": false");
    ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 3);
    ggml_v2_tensor* ft = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 4);
    EXPECT_DEATH(compute(ctx, ggml_v2_add(ctx, h, ggml_v2_transpose(ctx, ft)), 1), ": false");
}

TEST(AddKernels, HalfAndQuantisedOperands) {
    LayoutGuard guard;
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 9, 4);
        ggml_v2_tensor* h2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 9, 4);
        ggml_v2_tensor* f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 9, 4);
        fill_uniform(h, 20);
        fill_uniform(h2, 21);
        fill_uniform(f, 22);
        ggml_v2_tensor* hf = ggml_v2_add(ctx, h, f);
        ggml_v2_tensor* hh = ggml_v2_add(ctx, h, h2);
        ggml_v2_tensor* h1 = ggml_v2_add1(ctx, h, ggml_v2_new_f32(ctx, 0.75f));
        for (ggml_v2_tensor* t : {hf, hh, h1}) compute(ctx, t, nt);
        // The sum takes the type of its first operand, so F16 plus F32 gives F16.
        ASSERT_EQ(hf->type, GGML_V2_TYPE_F16);
        const auto x = floats_of(h), y = floats_of(h2), z = floats_of(f);
        for (size_t i = 0; i < x.size(); i++) {
            // The addition is done in float and rounded to half once, at the end. Rounding f to
            // half first could give a different last bit.
            EXPECT_EQ(floats_of(hf)[i], round_h(x[i] + z[i]));
            EXPECT_EQ(floats_of(hh)[i], round_h(x[i] + y[i]));
            EXPECT_EQ(floats_of(h1)[i], round_h(0.75f + x[i]));
        }

        for (bool unshuffled : {false, true}) {
            SetQuantsUnshuffled(unshuffled);
            const auto fns = ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_0);
            // The two outer sizes 1 and 2 give 6 rows in all, with the step between the two groups
            // in the fourth dimension, so the kernel's row index has to reach past the third.
            ggml_v2_tensor* q = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_Q4_0, 64, 3, 1, 2);
            std::vector<float> src(64 * 6);
            std::mt19937 rng(23);
            for (float& v : src) v = std::uniform_real_distribution<float>(-1, 1)(rng);
            fns.quantize_row_q(src.data(), q->data, (int)src.size());
            ggml_v2_tensor* b = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, 64, 3, 1, 2);
            fill_uniform(b, 24);
            ggml_v2_tensor* s = ggml_v2_add(ctx, q, b);
            ggml_v2_tensor* s1 = ggml_v2_add1(ctx, q, ggml_v2_new_f32(ctx, 0.5f));
            compute(ctx, s, nt);
            compute(ctx, s1, nt);
            std::vector<float> deq(64 * 6), row(64);
            // The expected sums start from the decoded values and not from src, because quantising
            // has already lost some precision and the kernel sees just the blocks.
            fns.dequantize_row_q(q->data, deq.data(), 64 * 6);
            std::vector<uint8_t> want(ggml_v2_nbytes(q)), want1(ggml_v2_nbytes(q));
            for (int r = 0; r < 6; r++) {
                for (int i = 0; i < 64; i++) row[i] = deq[r * 64 + i] + ((float*)b->data)[r * 64 + i];
                // A row of 64 values is two blocks of 20 bytes, so row r starts at byte 40 * r.
                // The sum is quantised again row by row, which picks new block parameters for the
                // changed values.
                fns.quantize_row_q(row.data(), want.data() + r * 40, 64);
                for (int i = 0; i < 64; i++) row[i] = deq[r * 64 + i] + 0.5f;
                fns.quantize_row_q(row.data(), want1.data() + r * 40, 64);
            }
            EXPECT_EQ(bytes_of(s), want);
            EXPECT_EQ(bytes_of(s1), want1);
        }
    }
}

}  // namespace
