// Rotary position embedding, one-dimensional convolution and the fused attention and feed-forward
// kernels of tensor library v2, against naive references, on 1 and 4 threads.
#include <cmath>

#include "kernel_test_util.h"

using namespace v2test;

namespace {

// Loops over this list compare both runs with the same reference, so a mistake in how the rows are
// shared out shows up as a mismatch at 4 threads that is absent at 1.
const int THREADS[] = {1, 4};

// Reference rotation of one row (normal or NeoX pairing) by position p.
std::vector<float> rope_ref(const std::vector<float>& x, int p, int n_dims, bool neox, bool back) {
    std::vector<float> y = x;
    // Factor between the angles of neighbouring pairs. With n_dims 4 it is exp(-4.605), about
    // 0.01, so position 1 gives the angles 1, 0.01, 0.0001 and so on.
    const float theta_scale = expf(-18.420681f / (float)n_dims);
    float theta = (float)p;
    // Changes theta on each call, so the pairs must be visited in ascending order. It reads from x
    // and writes to y, which keeps both inputs of a pair intact while the outputs are stored. The
    // back variant flips the sign of the sine terms, which is the inverse rotation.
    auto rot = [&](size_t a, size_t b) {
        const float c = cosf(theta), s = sinf(theta);
        theta *= theta_scale;
        const float x0 = x[a], x1 = x[b];
        y[a] = back ? x0 * c + x1 * s : x0 * c - x1 * s;
        y[b] = back ? -x0 * s + x1 * c : x0 * s + x1 * c;
    };
    if (!neox) {
        // Neighbours form a pair across the whole row, not just its first n_dims elements; n_dims
        // sets the angle step alone. A row of 8 with n_dims 2 gets four pairs, with the angle
        // shrinking about 10000-fold from one to the next.
        for (size_t i = 0; i + 1 < x.size(); i += 2) rot(i, i + 1);
    } else {
        // Each block pairs its first half with its second: n_dims 4 gives (0,2), (1,3), then
        // (4,6), (5,7). theta is not reset between blocks, so the second block goes on from the
        // angle where the first stopped.
        for (size_t b = 0; b < x.size() / n_dims; b++)
            for (int c = 0; c < n_dims; c += 2) rot(b * n_dims + c / 2, b * n_dims + c / 2 + n_dims / 2);
    }
    return y;
}

TEST(RopeKernels, WorkedPairsOfModeZero) {
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 1, 2);
    // Plane 0 is position 0 and plane 1 is position 1. The pairs (1, 0) of plane 1 turn into (cos,
    // sin) of their angle, so y[4..7] can be read off directly: angle 1 for the first pair, 0.01
    // for the second.
    const float v[8] = {9, 9, 9, 9, 1, 0, 1, 0};
    memcpy(a->data, v, sizeof(v));
    ggml_v2_tensor* r = ggml_v2_rope(ctx, a, 0, 4, 0);
    compute(ctx, r, 1);
    const auto y = floats_of(r);
    EXPECT_FLOAT_EQ(y[4], cosf(1.0f));
    EXPECT_FLOAT_EQ(y[5], sinf(1.0f));
    // The second angle comes from a single-precision factor near 0.01, hence an absolute tolerance
    // here and not the few-ulp comparison used for the first pair.
    EXPECT_NEAR(y[6], cos(0.01), 1e-7);
    EXPECT_NEAR(y[7], sin(0.01), 1e-7);
    EXPECT_EQ(y[0], 9.0f);  // position 0: angle 0 for every pair
}

// One shape and setting for the rope test. mode is a bit set: bit 1 takes the plane index as
// position and skips planes below n_past, bit 2 selects the NeoX pairing.
struct RopeCase {
    int ne0, ne1, ne2, n_past, n_dims, mode;
};

TEST(RopeKernels, ModesMatchTheReferenceOnEveryRow) {
    const RopeCase cases[] = {
        {8, 3, 4, 0, 2, 0},   // normal pairing, every pair rotated with the step of n_dims 2
        {8, 2, 3, 5, 8, 0},   // positions continue after n_past
        {8, 3, 4, 2, 4, 2},   // NeoX pairing, two blocks with a continuing angle
        {10, 2, 3, 0, 4, 2},  // NeoX with a partial block left as it was
        {6, 2, 5, 3, 6, 1},   // rows below n_past skipped, position = row index
    };
    for (const RopeCase& c : cases) {
        for (int nt : THREADS) {
            for (ggml_v2_type type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
                SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ne0 " << c.ne0 << " threads " << nt
                                                << " type " << type);
                Ctx ctx;
                ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, type, c.ne0, c.ne1, c.ne2);
                fill_uniform(a, 31);
                const auto x = floats_of(a);
                ggml_v2_tensor* r = ggml_v2_rope(ctx, a, c.n_past, c.n_dims, c.mode);
                // a destination that starts with known values shows which rows were written
                if (type == GGML_V2_TYPE_F32) ggml_v2_set_f32(r, 42.0f);
                compute(ctx, r, nt);
                const auto y = floats_of(r);
                for (int i2 = 0; i2 < c.ne2; i2++)
                    for (int i1 = 0; i1 < c.ne1; i1++) {
                        const size_t o = (size_t)(i2 * c.ne1 + i1) * c.ne0;
                        std::vector<float> row(x.begin() + o, x.begin() + o + c.ne0);
                        // In the last case n_past is 3 and ne2 is 5: planes 0 to 2 must keep the
                        // fill value, while planes 3 and 4 rotate by positions 3 and 4. Without
                        // bit 1 the position is n_past + i2, so n_past 5 gives 5, 6, 7.
                        const bool skipped = (c.mode & 1) && i2 < c.n_past;
                        const int p = (c.mode & 1) ? i2 : c.n_past + i2;
                        std::vector<float> want = rope_ref(row, p, c.n_dims, c.mode & 2, false);
                        for (int i0 = 0; i0 < c.ne0; i0++) {
                            // The integer division drops a partial NeoX block: 10 / 4 * 4 is 8, so
                            // elements 8 and 9 are expected to hold 42 and not the copy of the
                            // input that the reference returns.
                            const bool written = !skipped && (!(c.mode & 2) || i0 < c.ne0 / c.n_dims * c.n_dims);
                            if (type == GGML_V2_TYPE_F32) {
                                ASSERT_EQ(y[o + i0], written ? want[i0] : 42.0f) << i2 << "," << i1 << "," << i0;
                            } else if (written) {
                                // The reference rotates the half-precision input in single
                                // precision and rounds once at the end; exact equality therefore
                                // also requires the kernel to round just the final value.
                                ASSERT_EQ(y[o + i0], round_h(want[i0]));
                            }
                        }
                    }
            }
        }
    }
}

TEST(RopeKernels, BackUndoesTheRotation) {
    Ctx ctx;
    for (int mode : {0, 2}) {
        ggml_v2_tensor* a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 16, 4, 6);
        fill_uniform(a, 32);
        // Both calls need the same n_past, n_dims and mode, or the angles would not cancel. The
        // width 16 is a whole number of 8-wide blocks, so the NeoX mode touches the complete row.
        ggml_v2_tensor* back = ggml_v2_rope_back(ctx, ggml_v2_rope(ctx, a, 3, 8, mode), 3, 8, mode);
        compute(ctx, back, 4);
        const auto x = floats_of(a), y = floats_of(back);
        for (size_t i = 0; i < x.size(); i++) ASSERT_NEAR(y[i], x[i], 1e-6f);  // 2.4e-7 measured
    }
}

TEST(RopeKernelsDeath, RefusesWidthsThatDivideByZeroOrPassTheRow) {
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // in a plain fork. The statement under test executes in that child, so its tensors and its
    // abort leave the parent's context alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    // 6 is even but wider than the row of 4, and 3 fits the row but is odd, so each of these two
    // calls breaks one rule and reaches its own message.
    EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, a, 0, 6, 0), 1), "n_dims <= ne0");
    EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, a, 0, 3, 0), 1), "n_dims % 2 == 0");
    for (int mode : {0, 2})
        EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, a, 0, 0, mode), 1), "n_dims 0 must be positive");
    EXPECT_DEATH(compute(ctx, ggml_v2_rope_back(ctx, a, 0, 0, 2), 1), "n_dims 0 must be positive");
    // n_dims 2 is acceptable for a row of 5; it is the normal pairing over the whole row that
    // would leave element 4 without a partner.
    ggml_v2_tensor* odd = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 2);
    EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, odd, 0, 2, 0), 1), "row length 5 is odd");
    EXPECT_DEATH(compute(ctx, ggml_v2_rope_back(ctx, odd, 0, 2, 0), 1), "row length 5 is odd");
    ggml_v2_tensor* r = ggml_v2_rope(ctx, a, 0, 2, 0);
    // The parameter tensor is swapped after a valid build, since the builder itself would supply
    // one of the right size. The node then goes straight to compute_forward in the INIT phase, so
    // the size check has to fire before any rotation. The brackets in the pattern are escaped
    // because it is a regular expression.
    r->src1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 4);
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward(&p, r), "ggml_v2_nelements\\(src1\\) == 3");
}

// ---------------- convolution ----------------

TEST(ConvKernels, WorkedSignalWithStrideOneAndTwo) {
    for (ggml_v2_type type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
        Ctx ctx;
        ggml_v2_tensor* k = ggml_v2_new_tensor_3d(ctx, type, 3, 1, 1);
        // The kernel is asymmetric so that its direction shows. Over a signal of ones, padded with
        // zeros, the first output is 2 + 3 = 5, the inner ones 6 and the last 1 + 2 = 3; a flipped
        // kernel would give 3, 6, 6, 5. Stride two keeps the outputs at 0 and 2.
        const float kv[3] = {1, 2, 3};
        for (int i = 0; i < 3; i++) ggml_v2_set_f32_1d(k, i, kv[i]);
        ggml_v2_tensor* s = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 1);
        ggml_v2_set_f32(s, 1.0f);
        ggml_v2_tensor* c1 = ggml_v2_conv_1d_1s(ctx, k, s);
        ggml_v2_tensor* c2 = ggml_v2_conv_1d_2s(ctx, k, s);
        compute(ctx, c1, 4);
        compute(ctx, c2, 4);
        EXPECT_EQ(floats_of(c1), (std::vector<float>{5, 6, 6, 3}));
        EXPECT_EQ(floats_of(c2), (std::vector<float>{5, 6}));
    }
}

TEST(ConvKernels, ManyChannelsAndFiltersMatchTheDirectSum) {
    // 33 channels leave one over after groups of 4, 8, 16 or 32, so a kernel working in such
    // groups has to handle the remainder as well.
    const int K = 5, C = 33, F = 3, L = 11;
    for (ggml_v2_type type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
        for (int nt : THREADS) {
            Ctx ctx;
            ggml_v2_tensor* k = ggml_v2_new_tensor_3d(ctx, type, K, C, F);
            ggml_v2_tensor* s = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, L, C);
            fill_uniform(k, 41, -1, 1);
            fill_uniform(s, 42, -1, 1);
            ggml_v2_tensor* o1 = ggml_v2_conv_1d_1s(ctx, k, s);
            ggml_v2_tensor* o2 = ggml_v2_conv_1d_2s(ctx, k, s);
            compute(ctx, o1, nt);
            compute(ctx, o2, nt);
            const auto w = floats_of(k), x = floats_of(s), y1 = floats_of(o1), y2 = floats_of(o2);
            for (int f = 0; f < F; f++)
                for (int t = 0; t < L; t++) {
                    double acc = 0;
                    // K is odd, and -K / 2 truncates toward zero, so j runs from -2 to 2 around
                    // the centre weight K / 2.
                    for (int j = -K / 2; j <= K / 2; j++)
                        for (int c = 0; c < C; c++) {
                            // Samples beyond either end count as zero, which is the padding of
                            // half a kernel on both sides.
                            if (t + j < 0 || t + j >= L) continue;
                            // With an F16 kernel the F32 signal is rounded to half before the
                            // product, and the reference has to do the same to stay within the
                            // tolerance.
                            const float xv = type == GGML_V2_TYPE_F16 ? round_h(x[c * L + t + j]) : x[c * L + t + j];
                            acc += (double)w[(f * C + c) * K + (K / 2 + j)] * xv;
                        }
                    ASSERT_NEAR(y1[f * L + t], acc, 5e-6) << f << "," << t;  // 1.2e-6 measured
                    // The stride-two output has L / 2 = 5 elements, taken from t = 0, 2, 4, 6, 8.
                    // t = 10 is even too but would index element 5, beyond the row, so the second
                    // condition excludes it.
                    if (t % 2 == 0 && t / 2 < L / 2) {
                        ASSERT_EQ(y2[f * (L / 2) + t / 2], y1[f * L + t]);
                    }
                }
        }
    }
}

TEST(ConvKernelsDeath, EvenKernelsAndHalfSignalsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* k4 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 1, 1);
    ggml_v2_tensor* s = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 1);
    EXPECT_DEATH(compute(ctx, ggml_v2_conv_1d_1s(ctx, k4, s), 1), "ne00 % 2 == 1");
    ggml_v2_tensor* k3 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 3, 1, 1);
    // The kernel of 3 passes the width check, which leaves the half-precision signal as the reason
    // for refusal. The unescaped bar in the pattern is an alternation: either text is accepted.
    ggml_v2_tensor* sh = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 1);
    EXPECT_DEATH(compute(ctx, ggml_v2_conv_1d_1s(ctx, k3, sh), 1), "false|src1->type == GGML_V2_TYPE_F32");
}

// ---------------- fused attention and feed-forward ----------------

// out(c, i) = sum_j softmax_j(scale * k_j . q_i, masked j > P + i) * v(j, c); v stored transposed.
std::vector<double> attention_ref(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& vt,
                                  int D, int N, int M, int heads, bool masked) {
    std::vector<double> out((size_t)D * N * heads);
    const int P = M - N;
    for (int h = 0; h < heads; h++)
        for (int i = 0; i < N; i++) {
            std::vector<double> s(M);
            double mx = -INFINITY;
            for (int j = 0; j < M; j++) {
                double d = 0;
                for (int c = 0; c < D; c++) d += (double)q[(h * N + i) * D + c] * k[(h * M + j) * D + c];
                s[j] = (masked && j > P + i) ? -INFINITY : d / sqrt((double)D);
                mx = std::max(mx, s[j]);
            }
            double sum = 0;
            // Turns scores into unnormalised weights in place while summing them. Subtracting the
            // maximum makes the largest weight exactly 1, so exp cannot overflow and the sum is at
            // least 1. Masked keys get weight 0.
            for (int j = 0; j < M; j++) sum += (s[j] = std::isinf(s[j]) ? 0.0 : exp(s[j] - mx));
            for (int c = 0; c < D; c++) {
                double o = 0;
                for (int j = 0; j < M; j++) o += s[j] / sum * vt[(h * D + c) * M + j];
                out[(h * N + i) * D + c] = o;
            }
        }
    return out;
}

TEST(FlashKernels, AttentionMatchesTheReference) {
    struct Case {
        int D, N, M, heads;
        bool masked;
    };
    // The mask really removes keys in the first and third cases. In the second, N 1 and M 4 give P
    // = 3, so the single query row sees all keys although masked is set.
    const Case cases[] = {{16, 2, 2, 1, true}, {8, 1, 4, 2, true}, {32, 3, 5, 2, true}, {40, 4, 7, 3, false}};
    for (const Case& c : cases)
        for (ggml_v2_type type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16})
            for (int nt : THREADS) {
                SCOPED_TRACE(testing::Message() << "D " << c.D << " M " << c.M << " type " << type << " nt " << nt);
                Ctx ctx;
                ggml_v2_tensor* q = ggml_v2_new_tensor_3d(ctx, type, c.D, c.N, c.heads);
                ggml_v2_tensor* k = ggml_v2_new_tensor_3d(ctx, type, c.D, c.M, c.heads);
                ggml_v2_tensor* v = ggml_v2_new_tensor_3d(ctx, type, c.M, c.D, c.heads);
                fill_uniform(q, 51, -1, 1);
                fill_uniform(k, 52, -1, 1);
                fill_uniform(v, 53, -1, 1);
                ggml_v2_tensor* o = ggml_v2_flash_attn(ctx, q, k, v, c.masked);
                compute(ctx, o, nt);
                const auto want = attention_ref(floats_of(q), floats_of(k), floats_of(v), c.D, c.N, c.M, c.heads, c.masked);
                const auto got = floats_of(o);
                // half-precision rounding of the F16 cases, up to 2.5e-4
                for (size_t i = 0; i < want.size(); i++) ASSERT_NEAR(got[i], want[i], 1e-3) << "element " << i;
                if (c.M == 2 && c.masked) {
                    // query row 0 sees key 0 only: its output is value vector 0 (element 0 of every v row)
                    const auto vv = floats_of(v);
                    for (int cc = 0; cc < c.D; cc++) {
                        const float want0 = type == GGML_V2_TYPE_F16 ? round_h(vv[cc * c.M]) : vv[cc * c.M];
                        // A softmax over one key gives it weight 1, so nothing is mixed in and the
                        // bound can be far tighter than the 1e-3 above.
                        EXPECT_NEAR(got[cc], want0, 1e-6f);
                    }
                }
            }
}

TEST(FlashKernels, EqualScoresAverageTheValues) {
    Ctx ctx;
    const int D = 4, M = 5;
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, 1);
    ggml_v2_tensor* k = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, M);
    ggml_v2_tensor* v = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, M, D);
    // Each dot product is 4 * 1 * 0.5 = 2, scaled by 1 / sqrt(4) to 1. Five equal scores give
    // weights of 1/5, whatever the values in v.
    ggml_v2_set_f32(q, 1.0f);
    ggml_v2_set_f32(k, 0.5f);
    fill_uniform(v, 54);
    ggml_v2_tensor* o = ggml_v2_flash_attn(ctx, q, k, v, true);  // P = 4: nothing masked
    compute(ctx, o, 4);
    const auto vv = floats_of(v);
    for (int c = 0; c < D; c++) {
        double m = 0;
        for (int j = 0; j < M; j++) m += vv[c * M + j];
        EXPECT_NEAR(floats_of(o)[c], m / M, 1e-6);
    }
}

TEST(FlashKernels, FeedForwardMatchesTheReference) {
    const int D = 40, M = 24, R = 3;
    for (int nt : THREADS) {
        Ctx ctx;
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, D, R);
        ggml_v2_tensor* b0 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, D, M);
        ggml_v2_tensor* b1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, M);
        ggml_v2_tensor* c0 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, M, D);
        ggml_v2_tensor* c1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, D);
        for (ggml_v2_tensor* t : {a, b0, b1, c0, c1}) fill_uniform(t, 60 + (unsigned)t->ne[0], -0.5f, 0.5f);
        // Computes gelu(b0 * a + b1) as M hidden values per row of a, then c0 * hidden + c1 back
        // to width D. The row lengths follow from that: D for b0, M for c0.
        ggml_v2_tensor* o = ggml_v2_flash_ff(ctx, a, b0, b1, c0, c1);
        compute(ctx, o, nt);
        const auto av = floats_of(a), w0 = floats_of(b0), bb = floats_of(b1), w1 = floats_of(c0), cb = floats_of(c1);
        const auto got = floats_of(o);
        for (int r = 0; r < R; r++) {
            std::vector<float> hidden(M);
            for (int j = 0; j < M; j++) {
                double s = bb[j];
                for (int i = 0; i < D; i++) s += (double)w0[j * D + i] * av[r * D + i];
                // The sum is rounded to half first because the table is indexed by the bit pattern
                // of a half value. The lookup uses the library's own table, so this test covers
                // the products and biases around the activation and not the table's contents.
                const float x = round_h((float)s);
                hidden[j] = h2f(qmre_v2::ggml_v2_table_gelu_f16[ggml_v2_fp32_to_fp16(x)]);
            }
            for (int c = 0; c < D; c++) {
                double s = cb[c];
                for (int j = 0; j < M; j++) s += (double)w1[c * M + j] * hidden[j];
                ASSERT_NEAR(got[r * D + c], s, 1e-6) << r << "," << c;  // 1.7e-7 measured
            }
        }
    }
}

TEST(FlashKernelsDeath, MalformedOperandsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 2);
    ggml_v2_tensor* k = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 3);
    // With D 8 and M 3 the transposed v must be 3 by 8; here just the second dimension is off.
    ggml_v2_tensor* v_bad = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 7);
    EXPECT_DEATH(compute(ctx, ggml_v2_flash_attn(ctx, q, k, v_bad, true), 1), "nev1 == D");
    ggml_v2_tensor* v = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 8);
    ggml_v2_tensor* o = ggml_v2_flash_attn(ctx, q, k, v, true);
    // opt[1] carries the masked flag as an integer. The builder takes a bool, so a value other
    // than 0 or 1 can only be planted after the node is built. The bars in the pattern are escaped
    // to match a literal "or".
    ggml_v2_set_i32(o->opt[1], 2);
    EXPECT_DEATH(compute(ctx, o, 1), "t == 0 \\|\\| t == 1");
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 2);
    ggml_v2_tensor* b0 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 4);
    // The bias has the right length, 4, but two rows where one is required. The other four
    // operands fit together, so this is the check that fires.
    ggml_v2_tensor* b1 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    ggml_v2_tensor* c0 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 8);
    ggml_v2_tensor* c1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 8);
    EXPECT_DEATH(compute(ctx, ggml_v2_flash_ff(ctx, a, b0, b1, c0, c1), 1), "neb11 == 1");
}

}  // namespace
