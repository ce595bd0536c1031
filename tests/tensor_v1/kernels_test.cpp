// Element-wise, row, copy, convolution and fused attention kernels.
#include "v1_test_util.h"

#include <cmath>

using namespace v1test;

namespace {

// Fixture for the tests that expect the process to abort; it holds no state and exists to set the
// death test style before each test body runs.
class KernelDeath : public ::testing::Test {
protected:
    // In the threadsafe style googletest re-executes the test binary for a death check instead of
    // continuing from a bare fork, so worker threads alive in the parent can't leave the child
    // stuck. The child repeats the test body up to the check, so the setup before it has to be
    // deterministic.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Copies the elements in memory order and ignores strides, so it suits contiguous F32 tensors; a
// transposed view would come back in storage order, not in its logical order.
std::vector<float> values(const ggml_v1_tensor * t) {
    return std::vector<float>(f32(t), f32(t) + ggml_v1_nelements(t));
}

TEST(Rows, AddSplitsRowsAndReadsStridedOperands) {
    Ctx ctx;
    std::vector<float> a(15), b(15);
    for (int i = 0; i < 15; ++i) { a[i] = (float) i; b[i] = 100.0f*(float) i; }
    ggml_v1_tensor * ta = f32_tensor(ctx, { 5, 3 }, a);
    ggml_v1_tensor * tb = f32_tensor(ctx, { 5, 3 }, b);
    ggml_v1_tensor * s = ggml_v1_add(ctx, ta, tb);
    compute(ctx, s, 2);
    // i + 100i = 101i, at most 1414 here. Such whole numbers are exact in a float, so the
    // comparison needs no tolerance.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(f32(s)[i], 101.0f*(float) i);

    // src1 strided (a transposed view): interleaved rows, element-wise strides
    ggml_v1_tensor * sq = f32_tensor(ctx, { 3, 3 }, { 1, 2, 3, 4, 5, 6, 7, 8, 9 });
    ggml_v1_tensor * z = f32_tensor(ctx, { 3, 3 }, std::vector<float>(9, 0.0f));
    // Adding to zeros makes the sum equal to the transposed view itself: row 0 of the view takes
    // elements 0, 3 and 6 of sq, which are 1, 4, 7.
    ggml_v1_tensor * t = ggml_v1_add(ctx, z, ggml_v1_transpose(ctx, sq));
    compute(ctx, t, 3);
    EXPECT_EQ(values(t), (std::vector<float>{ 1, 4, 7, 2, 5, 8, 3, 6, 9 }));
}

TEST(Rows, ElementWiseTable) {
    Ctx ctx;
    // The inputs cover both signed zeros and both signs, and have short binary fractions, so the
    // results in the table are exact. y has no zero, which keeps the division finite.
    const std::vector<float> x = { -2.0f, -0.0f, 0.0f, 0.25f, 4.0f, -1.5f };
    const std::vector<float> y = { 0.5f, 2.0f, -1.0f, 4.0f, 2.0f, -3.0f };
    // One table row is one operation. Exactly one of unary and binary is set, and the loop below
    // picks the call by testing unary for null.
    struct Case {
        const char * name;
        ggml_v1_tensor * (*unary)(ggml_v1_context *, ggml_v1_tensor *);
        ggml_v1_tensor * (*binary)(ggml_v1_context *, ggml_v1_tensor *, ggml_v1_tensor *);
        std::vector<float> expect;
    };
    const Case cases[] = {
        { "sub",  nullptr, ggml_v1_sub, { -2.5f, -2.0f, 1.0f, -3.75f, 2.0f, 1.5f } },
        { "mul",  nullptr, ggml_v1_mul, { -1.0f, -0.0f, -0.0f, 1.0f, 8.0f, 4.5f } },
        { "div",  nullptr, ggml_v1_div, { -4.0f, -0.0f, -0.0f, 0.0625f, 2.0f, 0.5f } },
        { "sqr",  ggml_v1_sqr,  nullptr, { 4.0f, 0.0f, 0.0f, 0.0625f, 16.0f, 2.25f } },
        { "abs",  ggml_v1_abs,  nullptr, { 2.0f, 0.0f, 0.0f, 0.25f, 4.0f, 1.5f } },
        { "sgn",  ggml_v1_sgn,  nullptr, { -1.0f, 0.0f, 0.0f, 1.0f, 1.0f, -1.0f } },
        { "neg",  ggml_v1_neg,  nullptr, { 2.0f, 0.0f, -0.0f, -0.25f, -4.0f, 1.5f } },
        { "step", ggml_v1_step, nullptr, { 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f } },
        { "relu", ggml_v1_relu, nullptr, { 0.0f, 0.0f, 0.0f, 0.25f, 4.0f, 0.0f } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh operands, so a kernel that wrote into its input could not disturb
        // the next case.
        ggml_v1_tensor * tx = f32_tensor(ctx, { 3, 2 }, x);
        ggml_v1_tensor * ty = f32_tensor(ctx, { 3, 2 }, y);
        ggml_v1_tensor * r = c.unary ? c.unary(ctx, tx) : c.binary(ctx, tx, ty);
        compute(ctx, r, 4);
        // Vector equality compares floats with ==, under which -0.0f equals 0.0f. The signs of the
        // zeros in the table therefore document the result but aren't enforced.
        EXPECT_EQ(values(r), c.expect);
    }
    // The square root has its own inputs because x contains negative numbers: they would give NaN,
    // which compares unequal even to itself.
    ggml_v1_tensor * sq = ggml_v1_sqrt(ctx, f32_tensor(ctx, { 3 }, { 4.0f, 2.25f, 0.0f }));
    compute(ctx, sq);
    EXPECT_EQ(values(sq), (std::vector<float>{ 2.0f, 1.5f, 0.0f }));
}

TEST(Rows, Reductions) {
    Ctx ctx;
    ggml_v1_tensor * s = ggml_v1_sum(ctx, f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 }));
    compute(ctx, s);
    EXPECT_EQ(f32(s)[0], 10.0f);

    // the row sums go through double: 2^24 + 1 + 1 is not lost
    ggml_v1_tensor * s2 = ggml_v1_sum(ctx, f32_tensor(ctx, { 3 }, { 16777216.0f, 1.0f, 1.0f }));
    compute(ctx, s2);
    EXPECT_EQ(f32(s2)[0], 16777218.0f);

    // The mean is taken along dimension 0, which shrinks to 1, while dimension 1 keeps its two
    // rows: (1 + 2 + 3 + 4)/4 = 2.5 and 8/4 = 2.
    ggml_v1_tensor * m = ggml_v1_mean(ctx, f32_tensor(ctx, { 4, 2 }, { 1, 2, 3, 4, 2, 2, 2, 2 }));
    compute(ctx, m);
    EXPECT_EQ(m->ne[0], 1);
    EXPECT_EQ(m->ne[1], 2);
    EXPECT_EQ(values(m), (std::vector<float>{ 2.5f, 2.0f }));
}

TEST(Rows, RepeatBroadcastsTheFirstMatrix) {
    Ctx ctx;
    ggml_v1_tensor * bias = f32_tensor(ctx, { 4, 1 }, { 1, 2, 3, 4 });
    // The data of this tensor is never filled in here; the expected result depends on its
    // dimensions alone.
    ggml_v1_tensor * shape = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * r = ggml_v1_repeat(ctx, bias, shape);
    compute(ctx, r);
    EXPECT_EQ(values(r), (std::vector<float>{ 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4 }));

    ggml_v1_tensor * pair = f32_tensor(ctx, { 2, 1 }, { 5, 6 });
    // Repeats along both dimensions at once: 6/2 = 3 copies within a row and 2/1 = 2 rows.
    ggml_v1_tensor * r2 = ggml_v1_repeat(ctx, pair, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 6, 2));
    compute(ctx, r2);
    EXPECT_EQ(values(r2), (std::vector<float>{ 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6 }));
}

TEST(Rows, GeluUsesTheHalfPrecisionTable) {
    Ctx ctx;
    // Halves just above 1.0 are 2^-10, about 0.00098, apart, so 1.0002 rounds to 1.0 and must give
    // the same result bit for bit. Without that rounding the two outputs could differ.
    ggml_v1_tensor * g = ggml_v1_gelu(ctx, f32_tensor(ctx, { 3, 2 }, { 1.0f, 0.0f, -1.0f, 1.0002f, 3.0f, -3.0f }));
    compute(ctx, g, 3);
    // 0.84130859375 is 1723/2048. Halves between 0.5 and 1 are 1/2048 apart, and this is the one
    // nearest to the computed value of about 0.8412.
    EXPECT_EQ(f32(g)[0], 0.84130859375f);
    EXPECT_EQ(f32(g)[1], 0.0f);
    EXPECT_EQ(f32(g)[3], 0.84130859375f); // rounds to the half of 1.0 first
    // The reference is evaluated in double, then narrowed to float and to half. These roundings
    // must be repeated in the expected value because the comparison is exact.
    auto gelu = [](double x) { return 0.5*x*(1.0 + std::tanh(0.7978845608028654*x*(1.0 + 0.044715*x*x))); };
    EXPECT_EQ(f32(g)[2], round_half((float) gelu(-1.0)));
    EXPECT_EQ(f32(g)[4], round_half((float) gelu(3.0)));
}

TEST(Rows, NormOfARow) {
    Ctx ctx;
    ggml_v1_tensor * n = ggml_v1_norm(ctx, f32_tensor(ctx, { 4, 3 }, { 1, 2, 3, 4, 5, 5, 5, 5, -1, 0, 0, 1 }));
    compute(ctx, n, 2);
    // Row 0 has mean 2.5, deviations -1.5, -0.5, 0.5, 1.5 and variance (2.25 + 0.25 + 0.25 +
    // 2.25)/4 = 1.25. The small term under the root keeps the divisor above zero, so a constant
    // row becomes 0 divided by a positive number.
    const double s = 1.0/std::sqrt(1.25 + 9.999999747378752e-6);
    const double expect[4] = { -1.5*s, -0.5*s, 0.5*s, 1.5*s };
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f32(n)[i], expect[i], 1e-6);
    EXPECT_NEAR(f32(n)[0], -1.3416, 1e-4);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(f32(n)[i], 0.0f); // constant row: zero, not NaN
    // Row 2 has mean 0 and variance (1 + 0 + 0 + 1)/4 = 0.5, so its first element -1 becomes -s3.
    const double s3 = 1.0/std::sqrt(0.5 + 9.999999747378752e-6);
    EXPECT_NEAR(f32(n)[8], -s3, 1e-6);
}

TEST(Rows, SoftMax) {
    Ctx ctx;
    // Three rows of two scores: one masked with minus infinity, one with equal scores, and one
    // with different finite scores.
    ggml_v1_tensor * p = f32_tensor(ctx, { 2, 3 }, { 0.0f, -INFINITY, 0.0f, 0.0f, 1.0f, 3.0f });
    ggml_v1_tensor * s = ggml_v1_soft_max(ctx, p);
    compute(ctx, s, 2);
    // The results are read from p, not s: the operation works in place and overwrites its operand.
    // With a weight of exactly 0 for minus infinity, the other element is exactly 1.
    EXPECT_EQ(f32(p)[0], 1.0f);
    EXPECT_EQ(f32(p)[1], 0.0f);
    EXPECT_EQ(f32(p)[2], 0.5f);
    EXPECT_EQ(f32(p)[3], 0.5f);
    // exp through the half table: e^-2 as a half
    const double e = round_half(std::exp(-2.0f));
    EXPECT_NEAR(f32(p)[4], e/(1.0 + e), 1e-6);
    EXPECT_NEAR(f32(p)[5], 1.0/(1.0 + e), 1e-6);
}

TEST(Rows, DiagMaskInf) {
    Ctx ctx;
    ggml_v1_tensor * a = f32_tensor(ctx, { 5, 3 }, std::vector<float>(15, 1.0f));
    // The mask is also written in place. With n_past 2, row 0 keeps columns 0 to 2, row 1 keeps 0
    // to 3 and row 2 keeps all five.
    compute(ctx, ggml_v1_diag_mask_inf(ctx, a, 2));
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(f32(a)[j*5 + i], i <= 2 + j ? 1.0f : -INFINITY) << j << "," << i;

    // a negative n_past masks whole rows but never writes before a row's start
    std::vector<float> guard(20, 7.0f);
    ggml_v1_tensor * g = f32_tensor(ctx, { 20 }, guard);
    // The offset and row stride are in bytes: 16 bytes are 4 floats. The view sits in the middle
    // of g, so a write on either side of it lands on a guard value of 7.
    ggml_v1_tensor * b = ggml_v1_view_2d(ctx, g, 4, 2, 16, 16); // elements 4 .. 11
    // For row 0 the first masked column would be n_past + 0 + 1 = -1, which is element 3 of g. The
    // start has to be clamped to 0, or the guard checked next would be overwritten.
    compute(ctx, ggml_v1_diag_mask_inf(ctx, b, -2));
    EXPECT_EQ(f32(g)[3], 7.0f);
    for (int i = 4; i < 12; ++i) EXPECT_EQ(f32(g)[i], -INFINITY) << i;
    EXPECT_EQ(f32(g)[12], 7.0f);
}

TEST(Rows, GetRowsPerType) {
    Ctx ctx;
    // The indices are in reverse order, so a kernel that ignored them and copied the rows in
    // sequence would fail.
    ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
    ((int32_t *) ids->data)[0] = 1;
    ((int32_t *) ids->data)[1] = 0;

    // Q4_0 row of 64 values: d = [0.5, 2], all code bytes 0x9A
    ggml_v1_tensor * q0 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 64, 2);
    memset(q0->data, 0, ggml_v1_nbytes(q0));
    // Just row 1 of the table is filled; since ids starts with 1, it appears as row 0 of the
    // result. nb[1] is the row stride in bytes.
    uint8_t * row = (uint8_t *) q0->data + q0->nb[1];
    const float d0[2] = { 0.5f, 2.0f };
    // Both scales come first, 2 floats or 8 bytes, followed by 16 code bytes for each of the 2
    // blocks.
    memcpy(row, d0, 8);
    memset(row + 8, 0x9A, 32);
    ggml_v1_tensor * r0 = ggml_v1_get_rows(ctx, q0, ids);
    compute(ctx, r0);
    EXPECT_EQ(r0->ne[0], 64);
    EXPECT_EQ(r0->ne[1], 2);
    // The low nibble holds the even value: 0x9A gives 10 and then 9, so (10 - 8)*0.5 = 1 and (9 -
    // 8)*0.5 = 0.5. The second block uses scale 2, which gives 4 and 2.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(f32(r0)[i], i % 2 == 0 ? 1.0f : 0.5f) << i;
    for (int i = 32; i < 64; ++i) EXPECT_EQ(f32(r0)[i], i % 2 == 0 ? 4.0f : 2.0f) << i;

    // Q4_1 row: m = [1], d = [0.25], code byte 0x31
    ggml_v1_tensor * q1 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_1, 32, 2);
    memset(q1->data, 0, ggml_v1_nbytes(q1));
    uint8_t * row1 = (uint8_t *) q1->data + q1->nb[1];
    const float md[2] = { 1.0f, 0.25f };
    memcpy(row1, md, 8);
    // Low nibble 1 gives 1*0.25 + 1 = 1.25 and high nibble 3 gives 3*0.25 + 1 = 1.75. The
    // remaining codes are 0 from the memset, so they decode to the minimum, 1.
    row1[8] = 0x31;
    ggml_v1_tensor * r1 = ggml_v1_get_rows(ctx, q1, ids);
    compute(ctx, r1);
    EXPECT_EQ(f32(r1)[0], 1.25f);
    EXPECT_EQ(f32(r1)[1], 1.75f);
    EXPECT_EQ(f32(r1)[2], 1.0f);

    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 3, 2);
    // Multiples of 0.5 up to 2.5 are exact in half precision, so the widened rows can be compared
    // exactly.
    for (int i = 0; i < 6; ++i) ((uint16_t *) h->data)[i] = to_half(0.5f*(float) i);
    ggml_v1_tensor * rh = ggml_v1_get_rows(ctx, h, ids);
    compute(ctx, rh);
    EXPECT_EQ(values(rh), (std::vector<float>{ 1.5f, 2.0f, 2.5f, 0.0f, 0.5f, 1.0f }));

    ggml_v1_tensor * f = f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 });
    ggml_v1_tensor * rf = ggml_v1_get_rows(ctx, f, ids);
    compute(ctx, rf);
    EXPECT_EQ(values(rf), (std::vector<float>{ 3, 4, 1, 2 }));
}

TEST(Rows, RopeModes) {
    Ctx ctx;
    // [head 8, heads 1, positions 5]
    std::vector<float> x(40);
    std::mt19937 rng(3);
    fill_uniform(x, rng);

    // mode 0 from n_past 0: position 0 is unchanged; n_dims 4 leaves 4..7 alone
    ggml_v1_tensor * a = f32_tensor(ctx, { 8, 1, 5 }, x);
    // The rotation overwrites a, so the checks read a for results and x for the original values.
    // The numeric arguments are n_past, n_dims and mode.
    compute(ctx, ggml_v1_rope(ctx, a, 0, 4, 0));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f32(a)[i], x[i]);
    for (int p = 0; p < 5; ++p)
        for (int i = 4; i < 8; ++i) EXPECT_EQ(f32(a)[p*8 + i], x[p*8 + i]);
    for (int p = 1; p < 5; ++p) {
        for (int i0 = 0; i0 < 4; i0 += 2) {
            // The angle is the position times a rate that falls with the pair index: pair 0 turns
            // by p radians and the pair at i0 = 2 by p/100.
            const double theta = std::pow(10000.0, -(double) i0/4.0)*p;
            // Both inputs of the rotation come from x, since each output of a pair needs both
            // original values and a no longer holds them.
            const double x0 = x[p*8 + i0], x1 = x[p*8 + i0 + 1];
            EXPECT_NEAR(f32(a)[p*8 + i0], x0*std::cos(theta) - x1*std::sin(theta), 1e-6);
            EXPECT_NEAR(f32(a)[p*8 + i0 + 1], x0*std::sin(theta) + x1*std::cos(theta), 1e-6);
        }
    }

    // mode 1 with n_past 3 on 5 positions: only positions 3 and 4 change, each at its own index
    ggml_v1_tensor * b = f32_tensor(ctx, { 8, 1, 5 }, x);
    compute(ctx, ggml_v1_rope(ctx, b, 3, 8, 1));
    // The first 3 positions of 8 values, elements 0 to 23, must be untouched bit for bit.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(f32(b)[i], x[i]);
    // mode 0 with n_past 3 on the last two positions gives the same rotation
    ggml_v1_tensor * c = f32_tensor(ctx, { 8, 1, 2 }, std::vector<float>(x.begin() + 24, x.end()));
    compute(ctx, ggml_v1_rope(ctx, c, 3, 8, 0));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(f32(b)[24 + i], f32(c)[i]);
    // The equality above would also hold if neither call rotated anything; this rules that out.
    EXPECT_NE(f32(b)[24], x[24]);

    // F16 data: rotated in double, rounded to float and then to half
    ggml_v1_tensor * h = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F16, 2, 1, 2);
    // Both positions hold the same pair (1, 0.5). Position 0 has angle 0 and stays as it is, while
    // position 1 turns by 1 radian.
    const uint16_t src[4] = { to_half(1.0f), to_half(0.5f), to_half(1.0f), to_half(0.5f) };
    memcpy(h->data, src, 8);
    compute(ctx, ggml_v1_rope(ctx, h, 0, 2, 0));
    EXPECT_EQ(((uint16_t *) h->data)[0], src[0]);
    EXPECT_EQ(((uint16_t *) h->data)[2], to_half((float) (std::cos(1.0) - 0.5*std::sin(1.0))));
    EXPECT_EQ(((uint16_t *) h->data)[3], to_half((float) (std::sin(1.0) + 0.5*std::cos(1.0))));
}

TEST(Copy, PermutedRowsF16CacheAndBlockCopies) {
    Ctx ctx;
    std::vector<float> x(24);
    // The values are distinct, so a misplaced element shows up. Few of them are exact in half
    // precision, so the later copy to F16 has to round.
    for (int i = 0; i < 24; ++i) x[i] = 0.1f*(float) i + 1.0f/3.0f;
    ggml_v1_tensor * a = f32_tensor(ctx, { 2, 3, 4 }, x);

    // permuted, rows contiguous: copied in src0's element order
    ggml_v1_tensor * p = ggml_v1_permute(ctx, a, 0, 2, 1, 3); // [2, 4, 3]
    ggml_v1_tensor * dst = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 3);
    ggml_v1_tensor * c = ggml_v1_cpy(ctx, p, dst);
    compute(ctx, c);
    std::vector<float> expect;
    for (int i1 = 0; i1 < 3; ++i1)        // dst order: i00, then p's dim 1 (a's dim 2), then a's dim 1
        for (int i2 = 0; i2 < 4; ++i2)
            for (int i0 = 0; i0 < 2; ++i0) expect.push_back(x[i2*6 + i1*2 + i0]);
    EXPECT_EQ(values(dst), expect);

    // strided elements (transposed) into a view of an F16 cache: nearest even
    ggml_v1_tensor * cache = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 40);
    // The cells on both sides of the copied range are checked for zero afterwards, so the cache
    // must start out zeroed.
    ggml_v1_set_zero(cache);
    // The view covers the first 2 by 3 matrix of a, with rows 8 bytes apart. Transposed, it is
    // read as elements 0, 2, 4 and then 1, 3, 5, the sequence in order below.
    ggml_v1_tensor * t = ggml_v1_transpose(ctx, ggml_v1_view_2d(ctx, a, 2, 3, 8, 0));
    // The offset is in bytes: 10 halves of 2 bytes. The view covers cache elements 10 to 15.
    ggml_v1_tensor * cv = ggml_v1_view_1d(ctx, cache, 6, 2*10);
    compute(ctx, ggml_v1_cpy(ctx, t, cv));
    const uint16_t * hc = (const uint16_t *) cache->data;
    const int order[6] = { 0, 2, 4, 1, 3, 5 };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(hc[10 + i], to_half(x[order[i]])) << i;
    EXPECT_EQ(hc[9], 0);
    EXPECT_EQ(hc[16], 0);

    // half back to float, and same-type contiguous tensors of another shape
    ggml_v1_tensor * back = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 2);
    // This reads what the previous copy left in the cache, so that copy must have run. Widening a
    // half is exact, so the single rounding on the way in is the whole difference from x.
    compute(ctx, ggml_v1_cpy(ctx, cv, back));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(back)[i], round_half(x[order[i]]));
    ggml_v1_tensor * flat = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 24);
    compute(ctx, ggml_v1_cpy(ctx, a, flat));
    EXPECT_EQ(values(flat), x);
    ggml_v1_tensor * d = ggml_v1_dup(ctx, a);
    compute(ctx, d);
    EXPECT_EQ(values(d), x);
}

// Naive 1-D convolution with zero padding of ne00/2 at both ends.
std::vector<double> conv_ref(const std::vector<float> & k, int nk, int cin, int cout,
        const std::vector<float> & in, int len, int stride) {
    // h centres the kernel on its input position. With stride 2 the output length rounds down:
    // length 9 gives 4 outputs, centred on 0, 2, 4 and 6.
    const int h = nk/2, nout = stride == 1 ? len : len/2;
    std::vector<double> out((size_t) nout*cout, 0.0);
    for (int oc = 0; oc < cout; ++oc)
        for (int o = 0; o < nout; ++o) {
            double s = 0;
            for (int t = 0; t < nk; ++t)
                for (int ic = 0; ic < cin; ++ic) {
                    const int pos = o*stride + t - h;
                    // Skipping a position outside the input equals multiplying by a padded zero.
                    // With 3 taps, output 0 starts at position -1 and loses its first tap.
                    if (pos < 0 || pos >= len) continue;
                    // The tap index runs fastest in the kernel, then input channel, then output
                    // channel; the input stores each channel as one run of len samples.
                    s += (double) k[(size_t) oc*nk*cin + (size_t) ic*nk + t]*in[(size_t) ic*len + pos];
                }
            out[(size_t) oc*nout + o] = s;
        }
    return out;
}

TEST(Conv, OneDimensionalStrideOneAndTwo) {
    struct Case { int nk, cin, cout, len, stride; ggml_v1_type type; };
    const Case cases[] = {
        { 3, 5, 4, 9, 1, GGML_V1_TYPE_F32 },
        { 3, 5, 4, 9, 2, GGML_V1_TYPE_F32 },   // odd length: 4 outputs
        { 1, 3, 2, 6, 1, GGML_V1_TYPE_F32 },   // one tap: a channel mix
        { 5, 40, 3, 11, 1, GGML_V1_TYPE_F16 }, // more channels than one group of 32
        { 3, 2, 2, 8, 2, GGML_V1_TYPE_F16 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.nk) + "/" + std::to_string(c.stride) + "/" + std::to_string(c.type));
        Ctx ctx;
        std::mt19937 rng(c.nk*31 + c.cin);
        std::vector<float> k((size_t) c.nk*c.cin*c.cout), in((size_t) c.len*c.cin);
        fill_uniform(k, rng);
        fill_uniform(in, rng);
        ggml_v1_tensor * tk = ggml_v1_new_tensor_3d(ctx, c.type, c.nk, c.cin, c.cout);
        for (size_t i = 0; i < k.size(); ++i) {
            if (c.type == GGML_V1_TYPE_F16) {
                ((uint16_t *) tk->data)[i] = to_half(k[i]);
                // The reference must use the weights the kernel really sees, so k is replaced by
                // its rounded values.
                k[i] = round_half(k[i]);
            } else {
                f32(tk)[i] = k[i];
            }
        }
        // The input tensor stays F32, but its values are rounded to half beforehand. If the kernel
        // narrows them again, nothing more is lost and the tolerance needn't cover it.
        if (c.type == GGML_V1_TYPE_F16) for (auto & v : in) v = round_half(v);
        ggml_v1_tensor * tin = f32_tensor(ctx, { c.len, c.cin }, in);
        ggml_v1_tensor * y = c.stride == 1 ? ggml_v1_conv_1d_1s(ctx, tk, tin) : ggml_v1_conv_1d_2s(ctx, tk, tin);
        const int nout = c.stride == 1 ? c.len : c.len/2;
        ASSERT_EQ(y->ne[0], nout);
        ASSERT_EQ(y->ne[1], c.cout);
        compute(ctx, y, 3);
        const std::vector<double> ref = conv_ref(k, c.nk, c.cin, c.cout, in, c.len, c.stride);
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(f32(y)[i], ref[i], 1e-5) << i;
    }
}

// Naive attention of one head: softmax(K q / sqrt(D), causal) V.
TEST(FlashAttn, MatchesNaiveAttentionAndEdgeCases) {
    const int D = 8, N = 3, P = 2, M = P + N, H = 2;
    for (ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        for (bool masked : { false, true }) {
            SCOPED_TRACE(std::to_string(type) + (masked ? " masked" : ""));
            Ctx ctx;
            std::mt19937 rng(9);
            std::vector<float> q((size_t) D*N*H), k((size_t) D*M*H), v((size_t) M*D*H);
            fill_uniform(q, rng); fill_uniform(k, rng); fill_uniform(v, rng);
            // Builds a tensor of the current type and, for F16, also rounds src in place. Because
            // src is a reference, q, k and v afterwards hold exactly what the tensors hold, and
            // the reference below can use them.
            auto make = [&](std::vector<float> & src, std::vector<int> ne) {
                ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, type, (int) ne.size(), ne.data());
                for (size_t i = 0; i < src.size(); ++i) {
                    if (type == GGML_V1_TYPE_F16) {
                        ((uint16_t *) t->data)[i] = to_half(src[i]);
                        src[i] = round_half(src[i]);
                    } else {
                        f32(t)[i] = src[i];
                    }
                }
                return t;
            };
            ggml_v1_tensor * tq = make(q, { D, N, H });
            ggml_v1_tensor * tk = make(k, { D, M, H });
            // Here the key index runs fastest, so component c of the value for key j in head hd
            // sits at (hd*D + c)*M + j.
            ggml_v1_tensor * tv = make(v, { M, D, H }); // transposed values
            ggml_v1_tensor * o = ggml_v1_flash_attn(ctx, tq, tk, tv, masked);
            compute(ctx, o, 2);
            for (int hd = 0; hd < H; ++hd)
                for (int i = 0; i < N; ++i) {
                    std::vector<double> s(M);
                    double mx = -1e300;
                    // Each query sees the P earlier keys plus those up to its own position: 3, 4
                    // and 5 keys for queries 0, 1 and 2. The last count equals M.
                    const int visible = masked ? P + i + 1 : M;
                    for (int j = 0; j < visible; ++j) {
                        double dot = 0;
                        for (int c = 0; c < D; ++c) dot += (double) q[(hd*N + i)*D + c]*k[(hd*M + j)*D + c];
                        s[j] = dot/std::sqrt((double) D);
                        mx = std::max(mx, s[j]);
                    }
                    double z = 0;
                    // One pass turns the scores into weights and adds them up. Subtracting the
                    // maximum keeps every exponent at or below 0, so nothing overflows, and the
                    // common factor cancels in s[j]/z.
                    for (int j = 0; j < visible; ++j) z += (s[j] = std::exp(s[j] - mx));
                    for (int c = 0; c < D; ++c) {
                        double ref = 0;
                        for (int j = 0; j < visible; ++j) ref += s[j]/z*v[(hd*D + c)*M + j];
                        EXPECT_NEAR(f32(o)[(hd*N + i)*D + c], ref, 1e-3); // 2.4e-4 measured
                    }
                }
        }
    }

    // masked with P = 0: query 0 sees key 0 alone with weight exactly 1
    Ctx ctx;
    ggml_v1_tensor * q = f32_tensor(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    // The second number of each row belongs to key 1. If query 0 gave that key any noticeable
    // weight, the large value 9 would shift the result.
    ggml_v1_tensor * v = f32_tensor(ctx, { 2, 4 }, { 0.5f, 9, 1.5f, 9, 2.5f, 9, 3.5f, 9 });
    ggml_v1_tensor * o = ggml_v1_flash_attn(ctx, q, q, v, true);
    compute(ctx, o, 1);
    EXPECT_EQ(std::vector<float>(f32(o), f32(o) + 4), (std::vector<float>{ 0.5f, 1.5f, 2.5f, 3.5f }));

    // equal scores: uniform weights
    ggml_v1_tensor * k3 = f32_tensor(ctx, { 4, 3 }, std::vector<float>(12, 1.0f));
    ggml_v1_tensor * q1 = f32_tensor(ctx, { 4, 1 }, { 1, 1, 1, 1 });
    ggml_v1_tensor * v3 = f32_tensor(ctx, { 3, 4 }, { 3, 6, 9, 0, 0, 3, 1, 1, 1, 0, 0, 0 });
    ggml_v1_tensor * o3 = ggml_v1_flash_attn(ctx, q1, k3, v3, false);
    compute(ctx, o3, 1);
    const float third = 1.0f/3.0f;
    // Component 0 averages the first row of v3, (3 + 6 + 9)/3 = 6; component 2 averages three
    // ones. The float comparison allows a few units in the last place for the inexact third.
    EXPECT_FLOAT_EQ(f32(o3)[0], (float) (3*third + 6*third + 9*third));
    EXPECT_FLOAT_EQ(f32(o3)[2], (float) (3*third));
}

TEST(FlashFF, MatchesNaiveFeedForward) {
    const int D = 32, M = 48, R = 3;
    Ctx ctx;
    std::mt19937 rng(21);
    // The layer maps D inputs to M hidden values and back to D: b0 and c0 are the weights, b1 and
    // c1 the biases.
    std::vector<float> a((size_t) D*R), b0((size_t) D*M), b1(M), c0((size_t) M*D), c1(D);
    fill_uniform(a, rng); fill_uniform(b0, rng); fill_uniform(b1, rng); fill_uniform(c0, rng); fill_uniform(c1, rng);
    // Like make above, this rounds src in place so that the reference works with the stored
    // weights. The biases stay F32 and need no rounding.
    auto half_tensor = [&](std::vector<float> & src, int ne0, int ne1) {
        ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, ne0, ne1);
        for (size_t i = 0; i < src.size(); ++i) { ((uint16_t *) t->data)[i] = to_half(src[i]); src[i] = round_half(src[i]); }
        return t;
    };
    ggml_v1_tensor * ta = half_tensor(a, D, R);
    ggml_v1_tensor * tb0 = half_tensor(b0, D, M);
    ggml_v1_tensor * tc0 = half_tensor(c0, M, D);
    ggml_v1_tensor * tb1 = f32_tensor(ctx, { M }, b1);
    ggml_v1_tensor * tc1 = f32_tensor(ctx, { D }, c1);
    ggml_v1_tensor * o = ggml_v1_flash_ff(ctx, ta, tb0, tb1, tc0, tc1);
    compute(ctx, o, 3);
    auto gelu = [](double x) { return 0.5*x*(1.0 + std::tanh(0.7978845608028654*x*(1.0 + 0.044715*x*x))); };
    for (int r = 0; r < R; ++r) {
        std::vector<double> hmid(M);
        for (int m = 0; m < M; ++m) {
            double s = b1[m];
            for (int d = 0; d < D; ++d) s += (double) b0[m*D + d]*a[r*D + d];
            // The bias is added before the activation. The hidden values stay in double here, so
            // the kernel's own intermediate rounding has to fit within the tolerance below.
            hmid[m] = gelu(s);
        }
        for (int d = 0; d < D; ++d) {
            double s = c1[d];
            for (int m = 0; m < M; ++m) s += c0[d*M + m]*hmid[m];
            EXPECT_NEAR(f32(o)[r*D + d], s, 1.5e-2); // half-precision partial sums: 4.5e-3 measured
        }
    }
}

TEST_F(KernelDeath, KernelChecks) {
    Ctx ctx;
    // a copy node is a contiguous view of its destination; strides altered by hand
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 4);
    ggml_v1_set_zero(a);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 4);
    ggml_v1_tensor * c = ggml_v1_cpy(ctx, a, ggml_v1_transpose(ctx, b));
    // The copy node has contiguous strides, 4 floats or 16 bytes per row, although its destination
    // is a transposed view.
    EXPECT_EQ(c->nb[1], 16u);
    // A stride of 32 bytes leaves a gap after each 16-byte row, which makes the node
    // non-contiguous. The abort happens in a child process, so the parent goes on with the checks
    // below.
    c->nb[1] = 32;
    EXPECT_DEATH(compute(ctx, c, 1), assert_re("ggml_v1_is_contiguous(dst)"));
    // a copy into an integer tensor
    ggml_v1_tensor * i32 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I32, 2, 2);
    ggml_v1_tensor * two = ggml_v1_transpose(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 2, 2));
    EXPECT_DEATH(compute(ctx, ggml_v1_cpy(ctx, two, i32), 1), assert_re("false"));
    // even kernel width
    ggml_v1_tensor * k = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 2, 4, 1);
    ggml_v1_set_zero(k);
    EXPECT_DEATH(compute(ctx, ggml_v1_conv_1d_1s(ctx, k, b), 1), assert_re("ne00 % 2 == 1"));
    // soft max over a non-contiguous view
    EXPECT_DEATH(compute(ctx, ggml_v1_soft_max(ctx, ggml_v1_transpose(ctx, a)), 1), assert_re("ggml_v1_is_contiguous(src0)"));
    // matrix product whose destination rows do not match (built by hand)
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 4, 4);
    ggml_v1_set_zero(h);
    ggml_v1_tensor * mm = ggml_v1_mul_mat(ctx, h, a);
    // The product was built with 4 rows per column to match h. Changing ne[0] afterwards gets the
    // mismatch past graph building and into the kernel, whose own check must stop it.
    mm->ne[0] = 2;
    EXPECT_DEATH(compute(ctx, mm, 1), assert_re("ne0 == ne01"));
}

} // namespace
