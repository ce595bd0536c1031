// Matrix product for every weight type and orientation on 1, 3 and 8
// threads against a naive double reference; the 4-bit quantisers' exact
// codes; the row kernels' edge cases.
#include "v1_test_util.h"

#include <cmath>

using namespace v1test;

namespace {

// --- an independent model of the 4-bit rows ---------------------------------

struct QRow {
    std::vector<float> m, d;      // per block (m only for Q4_1)
    std::vector<uint8_t> codes;   // one code (0..15) per value
};

// Serialise: [m...] d... then 16 bytes per block, low nibble = even value.
std::vector<uint8_t> pack(const QRow & r, bool q4_1) {
    const size_t nb = r.d.size();
    std::vector<uint8_t> out((q4_1 ? 8 : 4)*nb + 16*nb);
    uint8_t * p = out.data();
    if (q4_1) { memcpy(p, r.m.data(), 4*nb); p += 4*nb; }
    memcpy(p, r.d.data(), 4*nb); p += 4*nb;
    for (size_t i = 0; i < r.codes.size(); i += 2) p[i/2] = (uint8_t) (r.codes[i] | (r.codes[i + 1] << 4));
    return out;
}

double dequant(const QRow & r, bool q4_1, size_t i) {
    const size_t k = i/32;
    if (q4_1) return (double) fmaf((float) r.codes[i], r.d[k], r.m[k]);
    return ((double) r.codes[i] - 8.0)*r.d[k];
}

// Reference quantisers (written from the block rules, not from the library).
QRow quantise(const float * x, int n, bool q4_1) {
    QRow r;
    for (int b = 0; b < n/32; ++b) {
        const float * xb = x + 32*b;
        if (!q4_1) {
            float amax = 0;
            for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(xb[j]));
            const float d = amax/7.0f, id = d != 0 ? 1.0f/d : 0.0f;
            r.d.push_back(d);
            for (int j = 0; j < 32; ++j) r.codes.push_back((uint8_t) (std::lround(xb[j]*id) + 8));
        } else {
            float lo = xb[0], hi = xb[0];
            for (int j = 0; j < 32; ++j) { lo = std::min(lo, xb[j]); hi = std::max(hi, xb[j]); }
            const float d = (hi - lo)/15.0f, id = d != 0 ? 1.0f/d : 0.0f;
            r.m.push_back(lo);
            r.d.push_back(d);
            for (int j = 0; j < 32; ++j) r.codes.push_back((uint8_t) std::lround((xb[j] - lo)*id));
        }
    }
    return r;
}

QRow random_qrow(int n, bool q4_1, std::mt19937 & rng) {
    std::uniform_int_distribution<int> code(0, 15);
    std::uniform_real_distribution<float> scale(0.01f, 0.2f), minimum(-1.0f, 0.0f);
    QRow r;
    for (int b = 0; b < n/32; ++b) {
        r.d.push_back(scale(rng));
        if (q4_1) r.m.push_back(minimum(rng));
    }
    for (int i = 0; i < n; ++i) r.codes.push_back((uint8_t) code(rng));
    return r;
}

// The values of a row of n values read from its bytes in the row-split layout: [nb float
// minimums (Q4_1)], nb float scales, then 16 code bytes per block, byte j of block k
// holding value 32k+2j in its low nibble and 32k+2j+1 in its high one. Q4_0: (q - 8)·d;
// Q4_1: q·d + m with one rounding.
std::vector<float> decode_row(const uint8_t * row, int n, bool q4_1) {
    const int nb = n/32;
    auto word = [&](int i) { float v; memcpy(&v, row + 4*i, 4); return v; };
    const uint8_t * codes = row + (q4_1 ? 8 : 4)*nb;
    std::vector<float> out(n);
    for (int k = 0; k < nb; ++k) {
        for (int j = 0; j < 16; ++j) {
            for (int h = 0; h < 2; ++h) {
                const int q = h ? codes[16*k + j] >> 4 : codes[16*k + j] & 0x0F;
                out[32*k + 2*j + h] = q4_1 ? fmaf((float) q, word(nb + k), word(k)) : (float) (q - 8)*word(k);
            }
        }
    }
    return out;
}

// --- the product cases ---------------------------------------------------------

struct MMCase {
    const char * name;
    ggml_v1_type type;
    bool transposed;   // weight stored [rows, K] and multiplied through a transposed view
    int K, R, C, B;    // shared dimension, dst rows, dst columns, matrices
    double tol;        // relative to the sum of |terms| of each element
};

void run_case(const MMCase & c, int n_threads) {
    std::mt19937 rng(1234 + (int) c.type*7 + (c.transposed ? 1 : 0));
    Ctx ctx(32u << 20);

    // weights: W(k, r, b) is the value that multiplies x(k, c, b)
    const int n_w = c.K*c.R*c.B;
    std::vector<double> W(n_w);
    ggml_v1_tensor * w;
    const int s0 = c.transposed ? c.R : c.K;   // stored row length
    const int s1 = c.transposed ? c.K : c.R;
    auto widx = [&](int k, int r, int b) {
        return c.transposed ? (size_t) b*c.R*c.K + (size_t) k*c.R + r : (size_t) b*c.R*c.K + (size_t) r*c.K + k;
    };
    if (c.type == GGML_V1_TYPE_F32 || c.type == GGML_V1_TYPE_F16) {
        std::vector<float> v(n_w);
        fill_uniform(v, rng);
        w = ggml_v1_new_tensor_3d(ctx, c.type, s0, s1, c.B);
        for (int i = 0; i < n_w; ++i) {
            if (c.type == GGML_V1_TYPE_F32) {
                f32(w)[i] = v[i];
            } else {
                ((uint16_t *) w->data)[i] = to_half(v[i]);
            }
        }
        for (int b = 0; b < c.B; ++b)
            for (int r = 0; r < c.R; ++r)
                for (int k = 0; k < c.K; ++k) {
                    const size_t i = widx(k, r, b);
                    W[(size_t) b*c.R*c.K + (size_t) r*c.K + k] =
                        c.type == GGML_V1_TYPE_F32 ? f32(w)[i] : from_half(((uint16_t *) w->data)[i]);
                }
    } else {
        const bool q41 = c.type == GGML_V1_TYPE_Q4_1;
        w = ggml_v1_new_tensor_3d(ctx, c.type, s0, s1, c.B);
        uint8_t * p = (uint8_t *) w->data;
        for (int row = 0; row < s1*c.B; ++row) {
            const QRow q = random_qrow(s0, q41, rng);
            const std::vector<uint8_t> bytes = pack(q, q41);
            ASSERT_EQ(bytes.size(), w->nb[1]);
            memcpy(p + (size_t) row*w->nb[1], bytes.data(), bytes.size());
            const int b = row/s1, j = row%s1;
            for (int i = 0; i < s0; ++i) {
                const int k = c.transposed ? j : i, r = c.transposed ? i : j;
                W[(size_t) b*c.R*c.K + (size_t) r*c.K + k] = dequant(q, q41, i);
            }
        }
    }

    std::vector<float> xv((size_t) c.K*c.C*c.B);
    fill_uniform(xv, rng);
    ggml_v1_tensor * x = f32_tensor(ctx, { c.K, c.C, c.B }, xv);

    // what the kernel multiplies with: src1 rounded to half (F16 rows) or
    // quantised (4-bit rows) on the row-dot path, as is on the other
    std::vector<double> X(xv.begin(), xv.end());
    if (!c.transposed && c.type == GGML_V1_TYPE_F16) {
        for (auto & v : X) v = round_half((float) v);
    } else if (!c.transposed && (c.type == GGML_V1_TYPE_Q4_0 || c.type == GGML_V1_TYPE_Q4_1)) {
        const bool q41 = c.type == GGML_V1_TYPE_Q4_1;
        for (int row = 0; row < c.C*c.B; ++row) {
            const QRow q = quantise(xv.data() + (size_t) row*c.K, c.K, q41);
            for (int k = 0; k < c.K; ++k) X[(size_t) row*c.K + k] = dequant(q, q41, k);
        }
    }

    ggml_v1_tensor * src0 = c.transposed ? ggml_v1_transpose(ctx, w) : w;
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, src0, x);
    ASSERT_EQ(y->ne[0], c.R);
    ASSERT_EQ(y->ne[1], c.C);
    Graph g(n_threads);
    ggml_v1_build_forward_expand(g.get(), y);
    ggml_v1_graph_compute(ctx, g.get());
    ASSERT_FALSE(g->failed);

    double worst = 0;
    for (int b = 0; b < c.B; ++b)
        for (int col = 0; col < c.C; ++col)
            for (int r = 0; r < c.R; ++r) {
                double ref = 0, mag = 0;
                for (int k = 0; k < c.K; ++k) {
                    const double t = W[(size_t) b*c.R*c.K + (size_t) r*c.K + k]*X[(size_t) b*c.C*c.K + (size_t) col*c.K + k];
                    ref += t;
                    mag += std::fabs(t);
                }
                const double got = f32(y)[(size_t) b*c.R*c.C + (size_t) col*c.R + r];
                worst = std::max(worst, std::fabs(got - ref)/(mag + 1e-30));
            }
    EXPECT_LT(worst, c.tol) << c.name << " on " << n_threads << " threads";
}

class MulMat : public ::testing::TestWithParam<std::tuple<MMCase, int>> {};

TEST_P(MulMat, MatchesNaiveDoubleReference) {
    run_case(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

const MMCase kCases[] = {
    { "f32_rows",         GGML_V1_TYPE_F32,  false, 96, 37, 5, 2, 1e-5 },
    { "f32_rows_k33",     GGML_V1_TYPE_F32,  false, 33, 9, 3, 1, 1e-5 },
    { "f32_columns",      GGML_V1_TYPE_F32,  true,  37, 40, 5, 2, 1e-5 },
    { "f16_rows",         GGML_V1_TYPE_F16,  false, 96, 37, 5, 2, 1e-5 },
    { "f16_rows_k33",     GGML_V1_TYPE_F16,  false, 33, 9, 3, 1, 1e-5 },
    { "f16_columns",      GGML_V1_TYPE_F16,  true,  37, 40, 5, 2, 2e-2 }, // partials held in half precision
    { "f16_columns_r64",  GGML_V1_TYPE_F16,  true,  16, 64, 3, 1, 2e-2 },
    { "q4_0_rows",        GGML_V1_TYPE_Q4_0, false, 96, 37, 5, 2, 1e-5 },
    { "q4_0_columns",     GGML_V1_TYPE_Q4_0, true,  40, 64, 5, 2, 1e-5 },
    { "q4_1_rows",        GGML_V1_TYPE_Q4_1, false, 96, 37, 5, 2, 1e-5 },
    { "q4_1_columns",     GGML_V1_TYPE_Q4_1, true,  40, 64, 5, 2, 1e-5 },
    { "f32_columns_tiny", GGML_V1_TYPE_F32,  true,  3, 2, 2, 1, 1e-5 },   // fewer columns than threads
    { "q4_0_rows_tiny",   GGML_V1_TYPE_Q4_0, false, 32, 2, 1, 1, 1e-5 },  // fewer rows than threads
};

INSTANTIATE_TEST_SUITE_P(TypesAndOrientations, MulMat,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 3, 8)),
    [](const ::testing::TestParamInfo<std::tuple<MMCase, int>> & i) {
        return std::string(std::get<0>(i.param).name) + "_t" + std::to_string(std::get<1>(i.param));
    });

TEST(MulMatEdge, QuantisedRowsShorterThanABlockGiveZero) {
    Ctx ctx;
    for (ggml_v1_type t : { GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, t, 16, 3);
        ggml_v1_tensor * x = f32_tensor(ctx, { 16, 2 }, std::vector<float>(32, 1.0f));
        ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w, x);
        compute(ctx, y, 3);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(y)[i], 0.0f);
    }
}

TEST(MulMatEdge, TransposedHalfAccumulatesInHalfPrecision) {
    // 2048 + 1 + 1 ... : in half precision adding 1 to 2048 is lost (spacing 2)
    Ctx ctx;
    const int K = 3, R = 32;
    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, R, K);
    for (int i = 0; i < R*K; ++i) ((uint16_t *) w->data)[i] = to_half(i < R ? 2048.0f : 1.0f);
    ggml_v1_tensor * x = f32_tensor(ctx, { K, 1 }, { 1, 1, 1 });
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), x);
    compute(ctx, y, 1);
    EXPECT_EQ(f32(y)[0], 2048.0f);

    // the row-dot path sums in single precision
    ggml_v1_tensor * w2 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, K, 1);
    ((uint16_t *) w2->data)[0] = to_half(2048.0f);
    ((uint16_t *) w2->data)[1] = to_half(1.0f);
    ((uint16_t *) w2->data)[2] = to_half(1.0f);
    ggml_v1_tensor * y2 = ggml_v1_mul_mat(ctx, w2, x);
    compute(ctx, y2, 1);
    EXPECT_EQ(f32(y2)[0], 2050.0f);
}

TEST(MulMatEdge, RemainderIsAddedInDoublePrecision) {
    // 34 values: the vector part sums to 2^24; the two remainder products
    // (1 each) are added in double, so 2^24 + 2 survives the final rounding
    // (in single precision each +1 would be lost to ties-to-even)
    std::vector<float> x(34, 0.0f), y(34, 1.0f);
    x[0] = 16777216.0f;
    x[32] = 1.0f;
    x[33] = 1.0f;
    float s = 0;
    qmre_v1::ggml_v1_vec_dot_f32(34, &s, x.data(), y.data());
    EXPECT_EQ(s, 16777218.0f);
    std::vector<uint16_t> hx(34), hy(34);
    Ctx ctx(64); // tables
    for (int i = 0; i < 34; ++i) { hx[i] = to_half(i == 0 ? 2048.0f : (i >= 32 ? 0.5f : 0.0f)); hy[i] = to_half(1.0f); }
    qmre_v1::ggml_v1_vec_dot_f16(34, &s, hx.data(), hy.data());
    EXPECT_EQ(s, 2049.0f);
}

// --- quantisers ---------------------------------------------------------------

TEST(Quantise, Q4_0ExactCodes) {
    float x[64];
    // block 0: amax 7, so d = 1 and codes are round-half-away(x) + 8
    const float b0[16] = { 7, -7, 2.5f, -2.5f, 0.49f, -0.5f, 3.5f, 1, 0, 6.4f, -6.6f, 0.5f, 4, -1, 5.5f, -3 };
    for (int j = 0; j < 32; ++j) x[j] = b0[j % 16];
    for (int j = 32; j < 64; ++j) x[j] = 0.0f; // block 1: all zero
    uint8_t out[40];
    qmre_v1::ggml_v1_quantize_row_q4_0(x, out, 64);
    float d[2];
    memcpy(d, out, 8);
    EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(d[1], 0.0f);
    const uint8_t expect0[8] = {
        // (7 -> 15, -7 -> 1), (2.5 -> 11, -2.5 -> 5), (0.49 -> 8, -0.5 -> 7), (3.5 -> 12, 1 -> 9),
        // (0 -> 8, 6.4 -> 14), (-6.6 -> 1, 0.5 -> 9), (4 -> 12, -1 -> 7), (5.5 -> 14, -3 -> 5)
        0x1F, 0x5B, 0x78, 0x9C, 0xE8, 0x91, 0x7C, 0x5E,
    };
    for (int j = 0; j < 16; ++j) EXPECT_EQ(out[8 + j], expect0[j % 8]) << j;
    for (int j = 16; j < 32; ++j) EXPECT_EQ(out[8 + j], 0x88) << j;
}

TEST(Quantise, Q4_1ExactCodes) {
    float x[96];
    for (int j = 0; j < 32; ++j) x[j] = (float) (j % 16) + (j == 3 ? 0.5f : 0.0f); // min 0, max 15: d = 1
    x[5] = 7.5f; // half away from zero: 8
    for (int j = 32; j < 64; ++j) x[j] = -3.25f; // all equal
    for (int j = 64; j < 96; ++j) x[j] = 0.0f;   // all zero
    uint8_t out[72];
    qmre_v1::ggml_v1_quantize_row_q4_1(x, out, 96);
    float m[3], d[3];
    memcpy(m, out, 12);
    memcpy(d, out + 12, 12);
    EXPECT_EQ(m[0], 0.0f);  EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(m[1], -3.25f); EXPECT_EQ(d[1], 0.0f);
    EXPECT_EQ(m[2], 0.0f);  EXPECT_EQ(d[2], 0.0f);
    const uint8_t * q = out + 24;
    EXPECT_EQ(q[0], 0x10);  // 0, 1
    EXPECT_EQ(q[1], 0x42);  // 2, 3.5 -> 4
    EXPECT_EQ(q[2], 0x84);  // 4, 7.5 -> 8
    EXPECT_EQ(q[7], 0xFE);  // 14, 15
    for (int j = 16; j < 48; ++j) EXPECT_EQ(q[j], 0x00) << j;

    // an all-equal block dequantises to its value exactly, and contributes
    // exactly zero to a product when it is all zero
    Ctx ctx;
    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_1, 96, 1);
    memcpy(w->data, out, 72);
    ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 1);
    ggml_v1_set_i32(ids, 0);
    ggml_v1_tensor * r = ggml_v1_get_rows(ctx, w, ids);
    compute(ctx, r);
    for (int j = 32; j < 64; ++j) EXPECT_EQ(f32(r)[j], -3.25f);
    EXPECT_EQ(f32(r)[3], 4.0f);
}

TEST(Quantise, ZeroBlocksContributeNothing) {
    std::vector<float> a(64), b(64, 0.0f);
    std::mt19937 rng(5);
    fill_uniform(a, rng);
    for (int j = 32; j < 64; ++j) b[j] = 0.5f;   // block 0 of b is all zero
    for (bool q41 : { false, true }) {
        uint8_t qa[48], qb[48];
        if (q41) {
            qmre_v1::ggml_v1_quantize_row_q4_1(a.data(), qa, 64);
            qmre_v1::ggml_v1_quantize_row_q4_1(b.data(), qb, 64);
        } else {
            qmre_v1::ggml_v1_quantize_row_q4_0(a.data(), qa, 64);
            qmre_v1::ggml_v1_quantize_row_q4_0(b.data(), qb, 64);
        }
        float full = 0, second = 0;
        if (q41) {
            qmre_v1::ggml_v1_vec_dot_q4_1(64, &full, qa, qb);
        } else {
            qmre_v1::ggml_v1_vec_dot_q4_0(64, &full, qa, qb);
        }
        // the same product over block 1 alone (rows of one block)
        const QRow ra = quantise(a.data() + 32, 32, q41), rb = quantise(b.data() + 32, 32, q41);
        const std::vector<uint8_t> pa = pack(ra, q41), pb = pack(rb, q41);
        if (q41) {
            qmre_v1::ggml_v1_vec_dot_q4_1(32, &second, pa.data(), pb.data());
        } else {
            qmre_v1::ggml_v1_vec_dot_q4_0(32, &second, pa.data(), pb.data());
        }
        EXPECT_EQ(full, second) << q41;
    }
}

// A non-finite value gets a code of its own within 0..15 and leaves the rest of its block
// alone: a NaN is passed over by the block's extremes, so the other values keep the codes
// they have without it; an infinity makes the scale infinite and every finite code the
// zero point.
TEST(Quantise, NonFiniteInputStaysInRange) {
    float x[32];
    for (int j = 0; j < 32; ++j) x[j] = (float) j - 10.0f;
    // the NaN comes last, after the largest values, where a comparison that lets it through
    // would leave it as the block's extreme
    float plain[32];
    memcpy(plain, x, sizeof x);
    plain[31] = 0.0f; // neither the minimum nor the largest magnitude
    for (bool q41 : { false, true }) {
        SCOPED_TRACE(q41 ? "q4_1" : "q4_0");
        auto quantise_row = [&](const float * in, uint8_t * out) {
            if (q41) qmre_v1::ggml_v1_quantize_row_q4_1(in, out, 32);
            else qmre_v1::ggml_v1_quantize_row_q4_0(in, out, 32); // must not trap (sanitizer build)
        };
        const int head = q41 ? 8 : 4; // bytes before the codes
        auto code = [&](const uint8_t * row, int i) { return i % 2 ? row[head + i/2] >> 4 : row[head + i/2] & 0x0F; };

        float with_nan[32];
        memcpy(with_nan, x, sizeof x);
        with_nan[31] = NAN;
        uint8_t got[24], want[24];
        quantise_row(with_nan, got);
        quantise_row(plain, want);
        EXPECT_EQ(memcmp(got, want, head), 0) << "the scale (and minimum) ignore the NaN";
        for (int i = 0; i < 32; ++i) {
            if (i != 31) EXPECT_EQ(code(got, i), code(want, i)) << i;
        }

        float with_inf[32];
        memcpy(with_inf, x, sizeof x);
        with_inf[4] = INFINITY;
        quantise_row(with_inf, got);
        float d;
        memcpy(&d, got + head - 4, 4);
        EXPECT_EQ(d, INFINITY);
        for (int i = 0; i < 32; ++i) {
            if (i != 4) EXPECT_EQ(code(got, i), q41 ? 0 : 8) << i;
        }
        // the non-finite values themselves: a code, not a byte spilled into the neighbour's nibble
        EXPECT_LE(code(got, 4), 15);
    }
}

// Rows of random bytes read back by get_rows (the embedding lookup) and by the scaled
// accumulation of the column-accumulate path equal the independent decoding of the bytes.
TEST(Dequantise, RowsOfRandomBytesMatchTheIndependentDecoder) {
    std::mt19937 rng(17);
    const int n = 96, rows = 3;
    for (bool q41 : { false, true }) {
        SCOPED_TRACE(q41 ? "q4_1" : "q4_0");
        const ggml_v1_type type = q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0;
        Ctx ctx;
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, type, n, rows);
        const size_t row_bytes = w->nb[1];
        ASSERT_EQ(row_bytes, (size_t) (q41 ? 24 : 20)*(n/32));
        uint8_t * p = (uint8_t *) w->data;
        for (size_t i = 0; i < row_bytes*rows; ++i) p[i] = (uint8_t) rng();
        std::uniform_real_distribution<float> word(-2.0f, 2.0f);
        for (int r = 0; r < rows; ++r) {
            float * f = (float *) (p + r*row_bytes); // scales (and minima): finite
            for (int i = 0; i < (q41 ? 2 : 1)*(n/32); ++i) f[i] = word(rng);
        }

        ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, rows);
        for (int r = 0; r < rows; ++r) ((int32_t *) ids->data)[r] = (r + 2) % rows;
        ggml_v1_tensor * got = ggml_v1_get_rows(ctx, w, ids);
        compute(ctx, got);
        for (int r = 0; r < rows; ++r) {
            const int src = (r + 2) % rows;
            const std::vector<float> want = decode_row(p + src*row_bytes, n, q41);
            std::vector<float> mad(n, 0.0f);
            if (q41) qmre_v1::ggml_v1_vec_mad_q4_1(n, mad.data(), p + src*row_bytes, 1.0f);
            else qmre_v1::ggml_v1_vec_mad_q4_0(n, mad.data(), p + src*row_bytes, 1.0f);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(f32(got)[r*n + i], want[i]) << "get_rows, row " << r << " value " << i;
                ASSERT_EQ(mad[i], want[i]) << "mad, row " << src << " value " << i;
            }
        }
    }
}

} // namespace
