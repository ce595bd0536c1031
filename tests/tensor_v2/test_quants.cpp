// Row quantisers, dequantisers, dot products and the public quantisers of tensor library v2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_decoder.h"
#include "ggml_v2.h"
#include "ggml_v2_internal.h"

using namespace qmre_v2;
using namespace v2blocks;

namespace {

// The half tables are filled by the first context of the process.
struct TablesReady : ::testing::Environment {
    // googletest calls this before the first test runs. Many tests here call row functions without
    // making a context, and those that convert half-precision scales need the tables. The context
    // can be freed at once because the tables outlive it.
    void SetUp() override {
        ggml_v2_init_params p = {1024, nullptr, false};
        ggml_v2_free(ggml_v2_init(p));
    }
};
// Registration happens during static initialisation, ahead of the test run. googletest takes
// ownership of the object, so it must not be deleted here.
const auto* const tables_env = ::testing::AddGlobalTestEnvironment(new TablesReady);

// Restores the layout switch after a test that changes it.
struct LayoutGuard {
    // The value is read when the guard is constructed, so the guard must be declared before the
    // first call that changes the switch.
    bool saved = GetQuantsUnshuffled();
    ~LayoutGuard() { SetQuantsUnshuffled(saved); }
};

using QFn = void (*)(const float*, void*, int);

// Ties a row quantiser to the type and layout of the bytes it writes. run() picks its decoding
// from these two fields, so a wrong entry would make correct codes look misplaced.
struct Quantiser {
    const char* name;
    QFn fn;
    ggml_v2_type type;
    Layout layout;
};

// The tests look entries up by name through quantiser(), which returns the first match, so names
// must stay unique.
const Quantiser kQuantisers[] = {
    {"q4_0_reference", ggml_v2_quantize_row_q4_0_reference, GGML_V2_TYPE_Q4_0, Layout::Unshuffled},
    {"q4_1_reference", ggml_v2_quantize_row_q4_1_reference, GGML_V2_TYPE_Q4_1, Layout::Unshuffled},
    {"q5_0_reference", ggml_v2_quantize_row_q5_0_reference, GGML_V2_TYPE_Q5_0, Layout::Unshuffled},
    {"q5_1_reference", ggml_v2_quantize_row_q5_1_reference, GGML_V2_TYPE_Q5_1, Layout::Unshuffled},
    {"q8_0_reference", ggml_v2_quantize_row_q8_0_reference, GGML_V2_TYPE_Q8_0, Layout::Unshuffled},
    {"q8_1_reference", ggml_v2_quantize_row_q8_1_reference, GGML_V2_TYPE_Q8_1, Layout::Unshuffled},
    {"q4_0_reference_v2", ggml_v2_quantize_row_q4_0_reference_v2, GGML_V2_TYPE_Q4_0, Layout::Shuffled},
    {"q4_1_reference_v2", ggml_v2_quantize_row_q4_1_reference_v2, GGML_V2_TYPE_Q4_1, Layout::Shuffled},
    {"q4_2_reference_v2", ggml_v2_quantize_row_q4_2_reference_v2, GGML_V2_TYPE_Q4_2, Layout::Shuffled},
    {"q4_3_reference_v2", ggml_v2_quantize_row_q4_3_reference_v2, GGML_V2_TYPE_Q4_3, Layout::Shuffled},
    {"q5_0_reference_v2", ggml_v2_quantize_row_q5_0_reference_v2, GGML_V2_TYPE_Q5_0, Layout::Shuffled},
    {"q5_1_reference_v2", ggml_v2_quantize_row_q5_1_reference_v2, GGML_V2_TYPE_Q5_1, Layout::Shuffled},
    {"q8_1b_reference_v2", ggml_v2_quantize_row_q8_1b_reference_v2, GGML_V2_TYPE_Q8_1B, Layout::Shuffled},
    {"q8_0", ggml_v2_quantize_row_q8_0, GGML_V2_TYPE_Q8_0, Layout::Unshuffled},
    {"q8_1", ggml_v2_quantize_row_q8_1, GGML_V2_TYPE_Q8_1, Layout::Unshuffled},
    {"q8_1b_v2", ggml_v2_quantize_row_q8_1b_v2, GGML_V2_TYPE_Q8_1B, Layout::Shuffled},
    {"q4_0_v2", ggml_v2_quantize_row_q4_0_v2, GGML_V2_TYPE_Q4_0, Layout::Shuffled},
    {"q4_1_v2", ggml_v2_quantize_row_q4_1_v2, GGML_V2_TYPE_Q4_1, Layout::Shuffled},
};

const Quantiser& quantiser(const std::string& name) {
    for (const auto& q : kQuantisers)
        if (name == q.name) return q;
    // A mistyped name ends the test with an exception that shows the name, since there is no entry
    // a reference could be bound to.
    throw std::runtime_error("unknown quantiser " + name);
}

// Quantises 32 values (two blocks for the 16-value types) and decodes every block.
std::vector<Decoded> run(const Quantiser& q, const std::vector<float>& x) {
    // The 0xAB fill makes a field that the quantiser fails to write decode to something odd, where
    // a zero fill could pass for a valid result.
    std::vector<uint8_t> out(256, 0xAB);
    q.fn(x.data(), out.data(), (int)x.size());
    std::vector<Decoded> blocks;
    const int qk = ggml_v2_blck_size(q.type);
    // Block size decides how many blocks come back: 32 values make one block for Q4_0 and two for
    // Q4_2 or Q4_3.
    for (int i = 0; i < (int)x.size() / qk; i++)
        blocks.push_back(decode(q.type, q.layout, out.data() + i * ggml_v2_type_size(q.type)));
    return blocks;
}

std::vector<float> block_with(std::initializer_list<std::pair<int, float>> values) {
    std::vector<float> x(32, 0.0f);
    for (auto& p : values) x[p.first] = p.second;
    return x;
}

std::vector<int> all_codes(const std::vector<Decoded>& blocks) {
    // Joining the codes lets a type with two 16-value blocks be compared with the same list of 32
    // expected codes as a type with one block.
    std::vector<int> c;
    for (const auto& b : blocks) c.insert(c.end(), b.codes.begin(), b.codes.end());
    return c;
}

// Expected codes: `fill` everywhere except the listed positions.
std::vector<int> codes_with(int fill, std::initializer_list<std::pair<int, int>> values) {
    std::vector<int> c(32, fill);
    for (auto& p : values) c[p.first] = p.second;
    return c;
}

}  // namespace

TEST(QuantGolden, ZeroBlockGivesZeroScaleAndMidCodes) {
    const std::vector<float> zeros(32, 0.0f);
    // Signed types store a value near zero at the middle of their code range, 8 or 16, whereas
    // types with a minimum store the distance from it, which is 0 here. The zero scale also
    // exercises the case where its inverse cannot be formed by division.
    struct Case {
        const char* q;
        int code;
    } cases[] = {
        {"q4_0_reference", 8},    {"q4_0_reference_v2", 8}, {"q4_0_v2", 8},         {"q4_2_reference_v2", 8},
        {"q5_0_reference", 16},   {"q5_0_reference_v2", 16}, {"q4_1_reference", 0}, {"q4_1_reference_v2", 0},
        {"q4_1_v2", 0},           {"q4_3_reference_v2", 0}, {"q5_1_reference", 0},  {"q5_1_reference_v2", 0},
        {"q8_0_reference", 0},    {"q8_1_reference", 0},    {"q8_1b_reference_v2", 0}, {"q8_0", 0},
        {"q8_1", 0},              {"q8_1b_v2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        const auto blocks = run(quantiser(c.q), zeros);
        for (const auto& b : blocks) {
            EXPECT_EQ(b.d, 0.0f);
            EXPECT_EQ(b.m, 0.0f);
            // The field s belongs to Q8_1, and s0 and s1 to Q8_1B. Checking them for each type
            // works because the decoder is expected to report 0 for fields a type lacks.
            EXPECT_EQ(b.s + b.s0 + b.s1, 0.0f);
        }
        EXPECT_EQ(all_codes(blocks), std::vector<int>(32, c.code));
    }
    // Byte forms: Q4 codes 8 are 0x88; Q5_0 codes 16 have every qh bit set and zero nibbles.
    std::vector<uint8_t> out(64, 0);
    ggml_v2_quantize_row_q4_0_reference(zeros.data(), out.data(), 32);
    // A Q4_0 block is a 4-byte scale followed by 16 code bytes, so the codes occupy bytes 4 to 19.
    for (int i = 4; i < 20; i++) EXPECT_EQ(out[i], 0x88);
    ggml_v2_quantize_row_q5_0_reference(zeros.data(), out.data(), 32);
    uint32_t qh;
    // Q5_0 starts with a 2-byte scale, then the 4 bytes of fifth bits, then 16 bytes of low
    // nibbles. Code 16 is binary 10000, so its set bit lands in qh and its nibble is 0.
    memcpy(&qh, out.data() + 2, 4);
    EXPECT_EQ(qh, 0xFFFFFFFFu);
    for (int i = 6; i < 22; i++) EXPECT_EQ(out[i], 0);
}

TEST(QuantGolden, SignedMaximumAndClampInBothLayouts) {
    // 1.0 at value 0, -1.0 at value 16: d = -1/8, value 16 gets t = 8 and is clamped to 15.
    const auto x = block_with({{0, 1.0f}, {16, -1.0f}});
    for (const char* name : {"q4_0_reference", "q4_0_reference_v2", "q4_0_v2"}) {
        SCOPED_TRACE(name);
        const auto b = run(quantiser(name), x);
        EXPECT_EQ(b[0].d, -0.125f);
        // With d = 1 / -8, value 0 gives 1 / -0.125 + 8 = 0, the zeros give 8, and value 16 gives
        // 8 + 8 = 16, one past the largest 4-bit code.
        EXPECT_EQ(b[0].codes, codes_with(8, {{0, 0}, {16, 15}}));
    }
    // The same codes, placed per layout.
    std::vector<uint8_t> u(20), s(20);
    ggml_v2_quantize_row_q4_0_reference(x.data(), u.data(), 32);
    ggml_v2_quantize_row_q4_0_reference_v2(x.data(), s.data(), 32);
    // Unshuffled byte 0 pairs value 0 in the low nibble with value 16 in the high one: codes 0 and
    // 15 make 0xF0.
    EXPECT_EQ(u[4 + 0], 0xF0);
    // Shuffled byte k pairs values 2k and 2k + 1. Byte 0 holds codes 0 and 8, and byte 8 holds
    // values 16 and 17 with codes 15 and 8.
    EXPECT_EQ(s[4 + 0], 0x80);
    EXPECT_EQ(s[4 + 8], 0x8F);

    // Q5_0: d = -1/16; value 16 gets 32 and is clamped to 31.
    for (const char* name : {"q5_0_reference", "q5_0_reference_v2"}) {
        SCOPED_TRACE(name);
        const auto b = run(quantiser(name), x);
        EXPECT_EQ(b[0].d, -0.0625f);
        EXPECT_EQ(b[0].codes, codes_with(16, {{0, 0}, {16, 31}}));
    }
    // Q4_2: two 16-value blocks with their own signed maximum.
    const auto b = run(quantiser("q4_2_reference_v2"), x);
    EXPECT_EQ(b[0].d, -0.125f);
    EXPECT_EQ(b[1].d, 0.125f);
    // Each block divides its own extreme by -8, so 1.0 and -1.0 both land on code 0 and nothing is
    // clamped, unlike the 32-value block above.
    EXPECT_EQ(all_codes(b), codes_with(8, {{0, 0}, {16, 0}}));
}

TEST(QuantGolden, ExtremeValueChoiceDiffersForRuntimeShuffledQ4_0) {
    // -1.0 first, +1.0 later: the scan keeps the first; the run-time shuffled quantiser prefers max.
    const auto x = block_with({{0, -1.0f}, {16, 1.0f}});
    // The scale is the chosen extreme divided by -8, so its sign tells which of the two equal
    // magnitudes was picked: -1.0 gives 0.125 and +1.0 gives -0.125.
    EXPECT_EQ(run(quantiser("q4_0_reference"), x)[0].d, 0.125f);
    EXPECT_EQ(run(quantiser("q4_0_reference_v2"), x)[0].d, 0.125f);
    EXPECT_EQ(run(quantiser("q4_0_v2"), x)[0].d, -0.125f);
}

TEST(QuantGolden, RoundingRulesOnHalves) {
    // d = 1, id = 1: 2.5 and -2.5 show rule T, A and E.
    const auto x = block_with({{0, -8.0f}, {1, 2.5f}, {2, -2.5f}});
    // Rule T adds 8.5 and truncates: 2.5 gives 11 and -2.5 gives 6. Rule A rounds halves away from
    // zero before adding 8, giving 11 and 5. Rule E rounds them to even, giving 10 and 6. The -8.0
    // fixes d at 1 so that the halves survive scaling.
    struct Case {
        const char* q;
        int c1, c2;
    } q4[] = {{"q4_0_reference", 11, 6}, {"q4_0_reference_v2", 11, 5}, {"q4_0_v2", 10, 6}};
    for (const auto& c : q4) {
        SCOPED_TRACE(c.q);
        const auto b = run(quantiser(c.q), x);
        EXPECT_EQ(b[0].d, 1.0f);
        EXPECT_EQ(b[0].codes, codes_with(8, {{0, 0}, {1, c.c1}, {2, c.c2}}));
    }
    // Q8: largest magnitude 127 (id = 1); A rounds 2.5 to 3, E to 2; sums follow the stored codes.
    const auto y = block_with({{0, 127.0f}, {1, 2.5f}, {2, -2.5f}, {20, -4.5f}});
    const auto ref = run(quantiser("q8_0_reference"), y)[0];
    const auto rt = run(quantiser("q8_0"), y)[0];
    EXPECT_EQ(ref.d, 1.0f);
    EXPECT_EQ(ref.codes, codes_with(0, {{0, 127}, {1, 3}, {2, -3}, {20, -5}}));
    EXPECT_EQ(rt.codes, codes_with(0, {{0, 127}, {1, 2}, {2, -2}, {20, -4}}));
    // The reference codes add up to 127 + 3 - 3 - 5 = 122, and the run-time codes to 127 + 2 - 2 -
    // 4 = 123. A sum taken from the unrounded input would match neither.
    EXPECT_EQ(run(quantiser("q8_1_reference"), y)[0].s, 122.0f);
    EXPECT_EQ(run(quantiser("q8_1"), y)[0].s, 123.0f);
    const auto b_ref = run(quantiser("q8_1b_reference_v2"), y)[0];
    const auto b_rt = run(quantiser("q8_1b_v2"), y)[0];
    // s0 covers values 0 to 15 and s1 values 16 to 31. Value 20 is the sole non-zero value in the
    // second half, so s1 shows its code alone: -5 or -4.
    EXPECT_EQ(b_ref.s0, 127.0f);
    EXPECT_EQ(b_ref.s1, -5.0f);
    EXPECT_EQ(b_rt.s0, 127.0f);
    EXPECT_EQ(b_rt.s1, -4.0f);

    // Q5_0: -16 first, +16 later: d = 1, codes 0 and 31 (clamped).
    const auto z = block_with({{0, -16.0f}, {5, 16.0f}});
    for (const char* name : {"q5_0_reference", "q5_0_reference_v2"}) {
        const auto b = run(quantiser(name), z)[0];
        EXPECT_EQ(b.d, 1.0f) << name;
        // 16 / 1 + 16 = 32 does not fit five bits, so value 5 is clamped to 31, while -16 maps to
        // 0 exactly.
        EXPECT_EQ(b.codes, codes_with(16, {{0, 0}, {5, 31}})) << name;
    }
}

TEST(QuantGolden, MinimumMaximumTypes) {
    // Values 10 + (j % 16): min 10, max 25, d = 1, codes j % 16; value 2 carries 12.5 (a half).
    std::vector<float> x(32);
    // The pattern repeats after 16 values, so both blocks of Q4_3 have the same minimum and scale
    // as a 32-value block: (25 - 10) / 15 = 1.
    for (int j = 0; j < 32; j++) x[j] = 10.0f + (float)(j % 16);
    x[2] = 12.5f;
    std::vector<int> expect(32);
    for (int j = 0; j < 32; j++) expect[j] = j % 16;
    struct Case {
        const char* q;
        int code2;  // 2.5 after the minimum
    } cases[] = {{"q4_1_reference", 3}, {"q4_1_reference_v2", 3}, {"q4_1_v2", 2}, {"q4_3_reference_v2", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        const auto b = run(quantiser(c.q), x);
        for (const auto& blk : b) {
            EXPECT_EQ(blk.d, 1.0f);
            EXPECT_EQ(blk.m, 10.0f);
        }
        auto e = expect;
        // Value 2 lies 2.5 steps above the minimum. The reference quantisers round it up to 3 and
        // the run-time shuffled Q4_1 rounds it to the even code 2.
        e[2] = c.code2;
        EXPECT_EQ(all_codes(b), e);
    }
    // Q5_1: values 10 + j, d = 31 / 31 = 1, codes 0..31 (bit 4 in qh).
    std::vector<float> y(32);
    std::vector<int> e5(32);
    for (int j = 0; j < 32; j++) {
        y[j] = 10.0f + (float)j;
        // The ramp uses each 5-bit code once, so a fifth bit lost or attached to the wrong value
        // changes at least one code.
        e5[j] = j;
    }
    for (const char* name : {"q5_1_reference", "q5_1_reference_v2"}) {
        const auto b = run(quantiser(name), y)[0];
        EXPECT_EQ(b.d, 1.0f) << name;
        EXPECT_EQ(b.m, 10.0f) << name;
        EXPECT_EQ(b.codes, e5) << name;
    }
}

TEST(QuantGolden, DequantisedCodePlacementPerLayout) {
    // d = 1 and first qs byte 0x1F: unshuffled values 0 and 16, shuffled values 0 and 1.
    block_q4_0 b;
    b.d = 1.0f;
    // Code 8 decodes to 0, so the values held by byte 0 are the ones that stand out: low nibble 15
    // gives 7 and high nibble 1 gives -7.
    memset(b.qs, 0x88, sizeof(b.qs));
    b.qs[0] = 0x1F;
    float y[32];
    ggml_v2_dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[0], 7.0f);
    EXPECT_EQ(y[16], -7.0f);
    EXPECT_EQ(y[1], 0.0f);
    // The same bytes are read again, so the move of -7 from value 16 to value 1 comes from the
    // layout alone.
    ggml_v2_dequantize_row_q4_0_v2(&b, y, 32);
    EXPECT_EQ(y[0], 7.0f);
    EXPECT_EQ(y[1], -7.0f);
    EXPECT_EQ(y[16], 0.0f);
}

TEST(QuantGolden, PartialBlocksAreNeitherReadNorWritten) {
    std::vector<float> x(48, 1.0f);
    std::vector<uint8_t> out(64, 0xAB);
    // 48 values are one and a half blocks. The half is dropped without an error, so byte 20, where
    // a second block would start, keeps its fill.
    ggml_v2_quantize_row_q4_0_reference(x.data(), out.data(), 48);
    EXPECT_EQ(out[20], 0xAB);  // one block only
    std::fill(out.begin(), out.end(), 0xAB);
    // 31 values are less than one block, so the output stays untouched from its first byte.
    ggml_v2_quantize_row_q8_0(x.data(), out.data(), 31);
    EXPECT_EQ(out[0], 0xAB);
}

// ---------------- vector forms give the bits of the scalar forms ----------------

namespace {

// Gives seeded normal values whose first 98 entries are overwritten with corner cases, so n must
// be at least 98. The same n and seed give the same row again.
std::vector<float> test_values(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x((size_t)n);
    for (auto& v : x) v = dist(rng);
    // block-shaped corner cases: zeros, all equal, values on halves after scaling, a huge spread
    for (int j = 0; j < 32; j++) x[(size_t)j] = 0.0f;
    // Equal values make minimum and maximum coincide, so the types with a minimum get a zero scale
    // here as well.
    for (int j = 32; j < 64; j++) x[(size_t)j] = 3.0f;
    // This block runs from -8.0 to 7.5 in steps of 0.5. Its signed maximum -8 gives the 4-bit
    // signed types d = 1, so every other value sits exactly on a rounding tie.
    for (int j = 64; j < 96; j++) x[(size_t)j] = (float)(j - 80) * 0.5f;
    // With 1e6 in the block, the other values shrink to almost nothing after scaling. The Q4_2
    // scale would be 125000 in magnitude, beyond the half-precision maximum of 65504.
    x[96] = 1e6f;
    x[97] = -1e-6f;
    return x;
}

}  // namespace

TEST(QuantSimd, RuntimeQuantisersMatchScalar) {
    const int n = 32 * 40;
    const auto x = test_values(n, 7);
    struct Pair {
        const char* name;
        QFn simd, ref;
        size_t bytes;
    } pairs[] = {
        {"q8_0", ggml_v2_quantize_row_q8_0, scalar::quantize_row_q8_0, sizeof(block_q8_0)},
        {"q8_1", ggml_v2_quantize_row_q8_1, scalar::quantize_row_q8_1, sizeof(block_q8_1)},
        {"q8_1b_v2", ggml_v2_quantize_row_q8_1b_v2, scalar::quantize_row_q8_1b_v2, sizeof(block_q8_1b)},
        {"q4_0_v2", ggml_v2_quantize_row_q4_0_v2, scalar::quantize_row_q4_0_v2, sizeof(block_q4_0)},
        {"q4_1_v2", ggml_v2_quantize_row_q4_1_v2, scalar::quantize_row_q4_1_v2, sizeof(block_q4_1)},
    };
    for (const auto& p : pairs) {
        // Different fills, 1 and 2, make a byte that neither form writes show up as a mismatch.
        std::vector<uint8_t> a(p.bytes * (n / 32), 1), b(p.bytes * (n / 32), 2);
        p.simd(x.data(), a.data(), n);
        p.ref(x.data(), b.data(), n);
        EXPECT_EQ(a, b) << p.name;
    }
}

TEST(QuantSimd, DequantisersMatchScalar) {
    const int n = 32 * 40;
    const auto x = test_values(n, 11);
    using DFn = void (*)(const void*, float*, int);
    // The field make produces the input row, and both dequantisers read those same bytes. Its
    // layout must match theirs for the values to be meaningful, although the comparison itself
    // would not notice.
    struct Case {
        const char* name;
        QFn make;
        DFn simd, ref;
        size_t bytes_per_32;
    } cases[] = {
        {"q4_0", ggml_v2_quantize_row_q4_0_reference, ggml_v2_dequantize_row_q4_0, scalar::dequantize_row_q4_0, 20},
        {"q4_1", ggml_v2_quantize_row_q4_1_reference, ggml_v2_dequantize_row_q4_1, scalar::dequantize_row_q4_1, 24},
        {"q5_0", ggml_v2_quantize_row_q5_0_reference, ggml_v2_dequantize_row_q5_0, scalar::dequantize_row_q5_0, 22},
        {"q5_1", ggml_v2_quantize_row_q5_1_reference, ggml_v2_dequantize_row_q5_1, scalar::dequantize_row_q5_1, 24},
        {"q8_0", ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0, scalar::dequantize_row_q8_0, 36},
        {"q8_0_v2", ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0_v2, scalar::dequantize_row_q8_0, 36},
        {"q4_0_v2", ggml_v2_quantize_row_q4_0_reference_v2, ggml_v2_dequantize_row_q4_0_v2, scalar::dequantize_row_q4_0_v2, 20},
        {"q4_1_v2", ggml_v2_quantize_row_q4_1_reference_v2, ggml_v2_dequantize_row_q4_1_v2, scalar::dequantize_row_q4_1_v2, 24},
        {"q4_2_v2", ggml_v2_quantize_row_q4_2_reference_v2, ggml_v2_dequantize_row_q4_2_v2, scalar::dequantize_row_q4_2_v2, 20},
        {"q4_3_v2", ggml_v2_quantize_row_q4_3_reference_v2, ggml_v2_dequantize_row_q4_3_v2, scalar::dequantize_row_q4_3_v2, 24},
        {"q5_0_v2", ggml_v2_quantize_row_q5_0_reference_v2, ggml_v2_dequantize_row_q5_0_v2, scalar::dequantize_row_q5_0_v2, 22},
        {"q5_1_v2", ggml_v2_quantize_row_q5_1_reference_v2, ggml_v2_dequantize_row_q5_1_v2, scalar::dequantize_row_q5_1_v2, 24},
    };
    for (const auto& c : cases) {
        // an odd number of 16-value blocks exercises the single-block tail of Q4_2/Q4_3
        for (int k : {n, n - 16}) {
            // Sized from bytes per 32 values so that one formula serves both block sizes: Q4_2
            // takes two blocks of 10 bytes, Q4_3 two of 12. The extra 64 bytes are spare room.
            std::vector<uint8_t> q(c.bytes_per_32 * (size_t)(n / 32) + 64);
            c.make(x.data(), q.data(), k);
            // For k = 1264 the 32-value types handle 39 blocks, or 1248 values, and the last 16
            // should keep 0.5 in both vectors. Q4_2 and Q4_3 handle 79 blocks and fill the whole
            // range.
            std::vector<float> a((size_t)k, 0.5f), b((size_t)k, 0.5f);
            c.simd(q.data(), a.data(), k);
            c.ref(q.data(), b.data(), k);
            // Bits are compared instead of values because the huge entry in the input can lead to
            // infinite or NaN results, and a NaN would fail an == test even where both forms
            // agree.
            EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float))) << c.name << " k=" << k;
        }
    }
}

// ---------------- dequantisers against the independent decoder ----------------

namespace {

void put_f32(uint8_t* p, float v) { memcpy(p, &v, 4); }
// Writes the low byte first, the order in which the block structures hold a half on a
// little-endian machine.
void put_f16(uint8_t* p, uint16_t h) {
    p[0] = (uint8_t)h;
    p[1] = (uint8_t)(h >> 8);
}

// n values of random blocks: every code byte and fifth-bit word random, the scales and
// minima finite (f32 in [-2, 2]; f16 of random sign and mantissa, 2^-7 to 2^3).
std::vector<uint8_t> random_blocks(ggml_v2_type type, int n, std::mt19937& rng) {
    std::vector<uint8_t> row(block_bytes(type) * (size_t)(n / block_values(type)));
    // Random bytes go everywhere first and the scale fields are overwritten afterwards. In the
    // other order the fill would destroy the finite scales.
    for (auto& b : row) b = (uint8_t)rng();
    std::uniform_real_distribution<float> f32(-2.0f, 2.0f);
    // The exponent field is 8 to 18 out of 0 to 31. Staying away from 0 and 31 rules out zeros,
    // subnormals, infinities and NaN, any of which would blunt or break the comparison.
    auto f16 = [&] { return (uint16_t)((rng() & 0x8000) | ((8 + rng() % 11) << 10) | (rng() & 0x3FF)); };
    for (size_t off = 0; off < row.size(); off += block_bytes(type)) {
        uint8_t* b = row.data() + off;
        switch (type) {
            // Types with a minimum write it and then fall through to the scale, which is at offset
            // 0. The minimum follows the scale directly, at byte 4 after a float and at byte 2
            // after a half.
            case GGML_V2_TYPE_Q4_1: put_f32(b + 4, f32(rng)); [[fallthrough]];
            case GGML_V2_TYPE_Q4_0:
            case GGML_V2_TYPE_Q8_0: put_f32(b, f32(rng)); break;
            case GGML_V2_TYPE_Q4_3:
            case GGML_V2_TYPE_Q5_1: put_f16(b + 2, f16()); [[fallthrough]];
            case GGML_V2_TYPE_Q4_2:
            case GGML_V2_TYPE_Q5_0: put_f16(b, f16()); break;
            default: break;
        }
    }
    return row;
}

}  // namespace

// The dequantiser of every quantised type in both function tables (each table's layout)
// against the independent decoding of the same bytes. The tolerance is the single-precision
// rounding of the value and a millionth of a code step: any misplaced code, bit or field
// shows.
TEST(QuantDecode, DequantisersOfBothTablesMatchTheIndependentDecoder) {
    LayoutGuard guard;
    std::mt19937 rng(5);
    const int n = 32 * 24;
    for (bool unshuffled : {true, false}) {
        SetQuantsUnshuffled(unshuffled);
        const Layout layout = unshuffled ? Layout::Unshuffled : Layout::Shuffled;
        int checked = 0;
        for (int t = 0; t < GGML_V2_TYPE_COUNT; t++) {
            const ggml_v2_type type = (ggml_v2_type)t;
            const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fn_table(type);
            // Types without a row dequantiser in the current table are skipped, so the count
            // checked after the loop is what keeps an emptied table entry from passing unnoticed.
            if (!fns.dequantize_row_q) continue;
            ++checked;
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(type) << (unshuffled ? " unshuffled" : " shuffled"));
            // Library and decoder must agree on block size first, because the row below is cut up
            // with the decoder's figures.
            ASSERT_EQ(ggml_v2_type_size(type), block_bytes(type));
            ASSERT_EQ(ggml_v2_blck_size(type), block_values(type));
            const std::vector<uint8_t> row = random_blocks(type, n, rng);
            // a whole row, and one block less (an odd count of 16-value blocks), whose last
            // values are left alone
            for (int k : {n, n - block_values(type)}) {
                // The sentinel lies far outside what these blocks decode to, so a write beyond k
                // values shows.
                std::vector<float> got((size_t)n, -12345.0f);
                fns.dequantize_row_q(row.data(), got.data(), k);
                const std::vector<double> want = values(type, layout, row.data(), k);
                for (int i = 0; i < k; i++) {
                    // The block that value i belongs to is decoded again for its scale and
                    // minimum, which set the tolerance for that value.
                    const Decoded b = decode(type, layout, row.data() + (i / block_values(type)) * block_bytes(type));
                    // The minimum counts separately because m + d * code can cancel to nearly 0
                    // and still carry a rounding error of the size of m. For d = 1, a value of 7
                    // and m = 0 the limit is about 1.8e-6, far below one code step.
                    const double tol = 1e-6 * std::fabs(b.d) + 0x1p-23 * (std::fabs(want[(size_t)i]) + std::fabs(b.m));
                    ASSERT_NEAR(got[(size_t)i], want[(size_t)i], tol) << "value " << i << " of " << k;
                }
                for (int i = k; i < n; i++) ASSERT_EQ(got[(size_t)i], -12345.0f) << "value " << i << " of " << k;
            }
        }
        // Unshuffled has Q4_0, Q4_1, Q5_0, Q5_1 and Q8_0; the shuffled table adds Q4_2 and Q4_3.
        // Adding a dequantiser to either table means changing these counts.
        EXPECT_EQ(checked, unshuffled ? 5 : 7) << "types with a dequantiser";
    }
}

// ---------------- dot products ----------------

namespace {

using DotFn = void (*)(int, float*, const void*, const void*);
using DequantFn = void (*)(const void*, float*, int);

// Holds what is needed to build both rows, decode them independently and run the vector and scalar
// forms on the same bytes. The two quantisers must produce the block types that the dot functions
// read.
struct DotCase {
    const char* name;
    QFn quantize_left;
    ggml_v2_type left_type;  // the left row's blocks, read by the independent decoder
    Layout left_layout;
    QFn quantize_right;
    ggml_v2_type right_type;
    DotFn simd;
    DotFn ref;
    size_t left_bytes_per_32;
};

// Left types without a minimum pair with Q8_0. Those with one need the right row's sums, because
// the product splits into d * sum(code * r) + m * sum(r): Q8_1 holds one sum per block, and Q8_1B
// one per half block.
const DotCase kDots[] = {
    {"q4_0_q8_0", ggml_v2_quantize_row_q4_0_reference, GGML_V2_TYPE_Q4_0, Layout::Unshuffled, ggml_v2_quantize_row_q8_0,
     GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q4_0_q8_0, scalar::vec_dot_q4_0_q8_0, 20},
    {"q4_1_q8_1", ggml_v2_quantize_row_q4_1_reference, GGML_V2_TYPE_Q4_1, Layout::Unshuffled, ggml_v2_quantize_row_q8_1,
     GGML_V2_TYPE_Q8_1, ggml_v2_vec_dot_q4_1_q8_1, scalar::vec_dot_q4_1_q8_1, 24},
    {"q5_0_q8_0", ggml_v2_quantize_row_q5_0_reference, GGML_V2_TYPE_Q5_0, Layout::Unshuffled, ggml_v2_quantize_row_q8_0,
     GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q5_0_q8_0, scalar::vec_dot_q5_0_q8_0, 22},
    {"q5_1_q8_1", ggml_v2_quantize_row_q5_1_reference, GGML_V2_TYPE_Q5_1, Layout::Unshuffled, ggml_v2_quantize_row_q8_1,
     GGML_V2_TYPE_Q8_1, ggml_v2_vec_dot_q5_1_q8_1, scalar::vec_dot_q5_1_q8_1, 24},
    {"q8_0_q8_0", ggml_v2_quantize_row_q8_0_reference, GGML_V2_TYPE_Q8_0, Layout::Unshuffled, ggml_v2_quantize_row_q8_0,
     GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q8_0_q8_0, scalar::vec_dot_q8_0_q8_0, 36},
    {"q8_0_q8_0_v2", ggml_v2_quantize_row_q8_0_reference, GGML_V2_TYPE_Q8_0, Layout::Shuffled, ggml_v2_quantize_row_q8_0,
     GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q8_0_q8_0_v2, scalar::vec_dot_q8_0_q8_0, 36},
    {"q4_0_q8_0_v2", ggml_v2_quantize_row_q4_0_reference_v2, GGML_V2_TYPE_Q4_0, Layout::Shuffled,
     ggml_v2_quantize_row_q8_0, GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q4_0_q8_0_v2, scalar::vec_dot_q4_0_q8_0_v2, 20},
    {"q4_1_q8_1b_v2", ggml_v2_quantize_row_q4_1_reference_v2, GGML_V2_TYPE_Q4_1, Layout::Shuffled,
     ggml_v2_quantize_row_q8_1b_v2, GGML_V2_TYPE_Q8_1B, ggml_v2_vec_dot_q4_1_q8_1b_v2,
     scalar::vec_dot_q4_1_q8_1b_v2, 24},
    {"q4_2_q8_0_v2", ggml_v2_quantize_row_q4_2_reference_v2, GGML_V2_TYPE_Q4_2, Layout::Shuffled,
     ggml_v2_quantize_row_q8_0, GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q4_2_q8_0_v2, scalar::vec_dot_q4_2_q8_0_v2, 20},
    {"q4_3_q8_1b_v2", ggml_v2_quantize_row_q4_3_reference_v2, GGML_V2_TYPE_Q4_3, Layout::Shuffled,
     ggml_v2_quantize_row_q8_1b_v2, GGML_V2_TYPE_Q8_1B, ggml_v2_vec_dot_q4_3_q8_1b_v2,
     scalar::vec_dot_q4_3_q8_1b_v2, 24},
    {"q5_0_q8_0_v2", ggml_v2_quantize_row_q5_0_reference_v2, GGML_V2_TYPE_Q5_0, Layout::Shuffled,
     ggml_v2_quantize_row_q8_0, GGML_V2_TYPE_Q8_0, ggml_v2_vec_dot_q5_0_q8_0_v2, scalar::vec_dot_q5_0_q8_0_v2, 22},
    {"q5_1_q8_1b_v2", ggml_v2_quantize_row_q5_1_reference_v2, GGML_V2_TYPE_Q5_1, Layout::Shuffled,
     ggml_v2_quantize_row_q8_1b_v2, GGML_V2_TYPE_Q8_1B, ggml_v2_vec_dot_q5_1_q8_1b_v2,
     scalar::vec_dot_q5_1_q8_1b_v2, 24},
};


}  // namespace

TEST(QuantDot, EveryDotMatchesTheDoubleDotOfTheDecodedRowsAndTheScalarForm) {
    const int n = 32 * 64;
    for (const auto& c : kDots) {
        SCOPED_TRACE(c.name);
        auto xl = test_values(n, 21);
        // Divided by -8, this gives a scale of -1.25, where the 1e6 left by test_values would
        // overflow a half.
        xl[96] = 10.0f;  // keep half-precision scales finite
        auto xr = test_values(n, 22);
        for (auto& v : xr) v = v * 0.5f + 0.25f;  // non-zero block sums for the minimum correction
        std::vector<uint8_t> left(c.left_bytes_per_32 * (n / 32)), right(ggml_v2_type_size(c.right_type) * (n / 32));
        c.quantize_left(xl.data(), left.data(), n);
        c.quantize_right(xr.data(), right.data(), n);

        // both rows as the independent decoder reads their bytes
        const auto lv = values(c.left_type, c.left_layout, left.data(), n);
        // Right rows are read as Unshuffled for the shuffled cases too, since their codes are
        // whole bytes and have no nibble order.
        const auto rv = values(c.right_type, Layout::Unshuffled, right.data(), n);
        double want = 0, mag = 0;
        for (int i = 0; i < n; i++) {
            want += lv[(size_t)i] * rv[(size_t)i];
            // The dot itself can cancel to almost nothing while rounding errors grow with the size
            // of the terms, so the tolerance is based on the sum of magnitudes and not on want.
            mag += std::fabs(lv[(size_t)i] * rv[(size_t)i]);
        }
        float got = 0, got_ref = 0;
        c.simd(n, &got, left.data(), right.data());
        c.ref(n, &got_ref, left.data(), right.data());
        // single-precision block sums: up to 4.5e-7 of the sum of the products' magnitudes
        EXPECT_NEAR(got, want, 2e-6 * mag + 1e-6);
        // Matching the double sum is not enough: the vector form must also give the scalar form's
        // exact bits, so both have to add in the same order.
        EXPECT_EQ(0, memcmp(&got, &got_ref, sizeof(float))) << got << " vs " << got_ref;
    }
}

TEST(QuantDot, ShortRowsAndUnusedTail) {
    float s = 123.0f;
    // 31 values contain no complete block, so neither row is read and null pointers can be passed.
    // The result is still written, replacing the 123 set above.
    ggml_v2_vec_dot_q4_0_q8_0(31, &s, nullptr, nullptr);
    EXPECT_EQ(s, 0.0f);
    // n = 48 uses only the first group of 32
    std::vector<float> x(64, 1.0f);
    for (int j = 32; j < 64; j++) x[(size_t)j] = 100.0f;
    std::vector<uint8_t> a(72), b(72);
    ggml_v2_quantize_row_q8_0_reference(x.data(), a.data(), 64);
    ggml_v2_quantize_row_q8_0_reference(x.data(), b.data(), 64);
    // The second block holds 100s, and even half of it would add 16 * 100 * 100 = 160000. A result
    // near 32 therefore shows that it was left out altogether.
    ggml_v2_vec_dot_q8_0_q8_0(48, &s, a.data(), b.data());
    EXPECT_NEAR(s, 32.0f, 1e-4);
}

TEST(QuantDot, Q8SelfDotAndQ4_1MinimumOnly) {
    // All codes 127: 127^2 * 32 * d^2.
    block_q8_0 q;
    q.d = 0.5f;
    memset(q.qs, 127, 32);
    float s;
    ggml_v2_vec_dot_q8_0_q8_0(32, &s, &q, &q);
    // 16129 * 32 * 0.25 = 129032 is a whole number well inside the 24 bits of a float, so exact
    // equality can be demanded.
    EXPECT_EQ(s, 127.0f * 127.0f * 32.0f * 0.25f);

    // A Q4_1 row of zero codes gives the right row's block sums weighted by the minima.
    block_q4_1 l[2];
    for (int i = 0; i < 2; i++) {
        // The scale of 3 multiplies zero codes and must not appear in the result; leaving it
        // non-zero would reveal a wrong term.
        l[i].d = 3.0f;
        l[i].m = (float)(i + 1);
        memset(l[i].qs, 0, 16);
    }
    block_q8_1 r1[2];
    block_q8_1b r2[2];
    for (int i = 0; i < 2; i++) {
        r1[i].d = r2[i].d = 1.0f;
        memset(r1[i].qs, 0, 32);
        memset(r2[i].qs, 0, 32);
        // These sums are set by hand and do not match the zero codes. That way the code products
        // vanish and what is left comes from the sums alone.
        r1[i].s = 4.0f * (float)(i + 1);
        r2[i].s0 = 1.0f;
        r2[i].s1 = 2.0f * (float)(i + 1);
    }
    ggml_v2_vec_dot_q4_1_q8_1(64, &s, l, r1);
    // Block minima 1 and 2 meet sums 4 and 8, giving 20. Minima paired with the wrong blocks would
    // give 1 * 8 + 2 * 4 = 16.
    EXPECT_EQ(s, 1 * 4.0f + 2 * 8.0f);
    ggml_v2_vec_dot_q4_1_q8_1b_v2(64, &s, l, r2);
    // Here each minimum multiplies both half sums of its right block: 1 * 3 + 2 * 5 = 13.
    EXPECT_EQ(s, 1 * (1.0f + 2.0f) + 2 * (1.0f + 4.0f));
}

TEST(QuantDot, Q4_2PairsTwoLeftBlocksPerRightBlock) {
    // Four Q4_2 blocks against two Q8_0 blocks: each half of a right block uses its own left d.
    block_q4_2 l[4];
    // Different powers of two show whether a scale is skipped or used twice. Taking the first
    // scale of each pair for both halves would give 16 * (1 + 1 + 4 + 4) = 160 instead of 240.
    const float ds[4] = {1.0f, 2.0f, 4.0f, 8.0f};
    for (int i = 0; i < 4; i++) {
        l[i].d = ggml_v2_fp32_to_fp16(ds[i]);
        memset(l[i].qs, 0x99, 8);  // every code 9: value 1 * d
    }
    block_q8_0 r[2];
    for (int i = 0; i < 2; i++) {
        r[i].d = 1.0f;
        memset(r[i].qs, 1, 32);
    }
    float s;
    ggml_v2_vec_dot_q4_2_q8_0_v2(64, &s, l, r);
    EXPECT_EQ(s, 16.0f * (1 + 2 + 4 + 8));
    scalar::vec_dot_q4_2_q8_0_v2(64, &s, l, r);
    EXPECT_EQ(s, 16.0f * (1 + 2 + 4 + 8));

    // Q4_3 with m = 0 in the second block of each pair: only the s0 corrections remain.
    block_q4_3 l3[2];
    for (int i = 0; i < 2; i++) {
        l3[i].d = ggml_v2_fp32_to_fp16(1.0f);
        // The first minimum meets s0 = 3 and gives 15. Were the halves exchanged, it would meet s1
        // = 7 and give 35.
        l3[i].m = ggml_v2_fp32_to_fp16(i == 0 ? 5.0f : 0.0f);
        memset(l3[i].qs, 0, 8);
    }
    block_q8_1b r3;
    r3.d = 1.0f;
    memset(r3.qs, 0, 32);
    r3.s0 = 3.0f;
    r3.s1 = 7.0f;
    ggml_v2_vec_dot_q4_3_q8_1b_v2(32, &s, l3, &r3);
    EXPECT_EQ(s, 15.0f);
}

// ---------------- public quantisers ----------------

TEST(QuantPublic, ChunkSizesHistogramsAndPlacement) {
    std::vector<float> x(64);
    for (int j = 0; j < 64; j++) x[(size_t)j] = (float)(j % 7) - 3.0f;
    int64_t hist[16] = {0};
    std::vector<uint8_t> out(200, 0xCD);
    // Two blocks of 20 bytes make 40. The histogram counts one entry per value, so its total must
    // equal the 64 values passed.
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), out.data(), 0, 64, hist), 40u);
    int64_t total = 0;
    for (auto h : hist) total += h;
    EXPECT_EQ(total, 64);

    // start 32 writes the second block only, from the second 32 values
    std::vector<uint8_t> out2(200, 0xCD), ref(20);
    // Source and destination are the bases of the whole arrays, not of the chunk. Start 32 selects
    // block 1, which is written at byte 20, so callers must not advance the pointers themselves.
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), out2.data(), 32, 32, hist), 20u);
    ggml_v2_quantize_row_q4_0_reference(x.data() + 32, ref.data(), 32);
    EXPECT_EQ(out2[0], 0xCD);
    EXPECT_EQ(0, memcmp(out2.data() + 20, ref.data(), 20));

    // types without a chunk entry: 0 bytes, nothing touched
    int64_t h2[16] = {0};
    // Q4_2 gives 0 through this entry point although ggml_v2_quantize_chunk_v2 accepts it below.
    // The result 0 is the only sign that nothing was converted, so a caller has to check it.
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_2, x.data(), out.data(), 0, 64, h2), 0u);
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_F16, x.data(), out.data(), 0, 64, h2), 0u);
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q8_1B, x.data(), out.data(), 0, 64, h2), 0u);
    for (auto h : h2) EXPECT_EQ(h, 0);

    // shuffled chunk of 16-value blocks accepts start 16
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), out.data(), 16, 48, h2), 30u);
    // 48 values from start 16 are three 16-value blocks: 3 * 12 = 36 bytes for Q4_3, against 3 *
    // 10 = 30 for Q4_2.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), out.data(), 16, 48, h2), 36u);
}

TEST(QuantPublic, HistogramRules) {
    const std::vector<float> zeros(32, 0.0f);
    // In the signed types an equal positive block makes each value the extreme: 2 / -0.25 + 8 = 0
    // for Q4_0, so the 32 counts fall into counter 0.
    const std::vector<float> equal(32, 2.0f);
    std::vector<uint8_t> out(64);
    struct Case {
        const char* name;
        // The functions share one signature: source, destination, total values, values per row and
        // the 16 counters. The result is the number of bytes written.
        size_t (*fn)(const float*, void*, int, int, int64_t*);
        const std::vector<float>* x;
        int counter;
        size_t bytes;
    } cases[] = {
        {"q8_0 zeros", ggml_v2_quantize_q8_0, &zeros, 8, 36},
        {"q8_0_v2 zeros", ggml_v2_quantize_q8_0_v2, &zeros, 8, 36},
        {"q5_0 equal", ggml_v2_quantize_q5_0, &equal, 0, 22},
        {"q5_0_v2 equal", ggml_v2_quantize_q5_0_v2, &equal, 0, 22},
        {"q4_0 equal", ggml_v2_quantize_q4_0, &equal, 0, 20},
        {"q4_0_v2 equal", ggml_v2_quantize_q4_0_v2, &equal, 0, 20},
        {"q4_0 zeros", ggml_v2_quantize_q4_0, &zeros, 8, 20},
        {"q4_1 zeros", ggml_v2_quantize_q4_1, &zeros, 0, 24},
        {"q4_1_v2 zeros", ggml_v2_quantize_q4_1_v2, &zeros, 0, 24},
        {"q5_0 zeros (code 16 halves to 8)", ggml_v2_quantize_q5_0, &zeros, 8, 22},
        {"q5_1 zeros", ggml_v2_quantize_q5_1, &zeros, 0, 24},
        {"q5_1_v2 zeros", ggml_v2_quantize_q5_1_v2, &zeros, 0, 24},
        {"q4_2_v2 zeros", ggml_v2_quantize_q4_2_v2, &zeros, 8, 20},
        {"q4_3_v2 zeros", ggml_v2_quantize_q4_3_v2, &zeros, 0, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t hist[16] = {0};
        EXPECT_EQ(c.fn(c.x->data(), out.data(), 32, 32, hist), c.bytes);
        // One counter must hold the 32 values and the other fifteen must stay 0, so a stray count
        // fails as well.
        for (int i = 0; i < 16; i++) EXPECT_EQ(hist[i], i == c.counter ? 32 : 0) << "counter " << i;
        c.fn(c.x->data(), out.data(), 32, 32, hist);  // counts only add up
        // A second call on the same array doubles the count to 64, so callers must clear the
        // histogram themselves when they want figures for one call.
        EXPECT_EQ(hist[c.counter], 64);
    }
    // Q5_0 block of equal positive values: d = value / -16, every code 0.
    int64_t scratch_hist[16] = {0};
    ggml_v2_quantize_q5_0(equal.data(), out.data(), 32, 32, scratch_hist);
    const Decoded b = decode(GGML_V2_TYPE_Q5_0, Layout::Unshuffled, out.data());
    EXPECT_EQ(b.d, -0.125f);
    EXPECT_EQ(b.codes, std::vector<int>(32, 0));

    // Q8_0 codes -127..127: q / 16 + 8 truncating toward zero
    std::vector<float> ramp(32);
    // The extremes of magnitude 127 fix d at 1, which makes the codes equal to the input: -127,
    // 127 and then -14 to 15.
    for (int j = 0; j < 32; j++) ramp[(size_t)j] = (j == 0) ? -127.0f : (j == 1 ? 127.0f : (float)(j - 16));
    int64_t hist[16] = {0};
    ggml_v2_quantize_q8_0(ramp.data(), out.data(), 32, 32, hist);
    EXPECT_EQ(hist[1], 1);   // -127 / 16 = -7
    EXPECT_EQ(hist[15], 1);  // 127 / 16 = 7
    // Truncation sends -14 / 16 to 0 and thus to counter 8. Rounding down would put the negative
    // codes into counter 7 instead.
    EXPECT_EQ(hist[8], 30);  // the 30 codes -14..15 all fall into counter 8
}

TEST(QuantPublicDeath, ChunkStartMustBeBlockAligned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> x(64, 1.0f);
    std::vector<uint8_t> out(100);
    int64_t hist[16] = {0};
    // Start 8 is not a multiple of 32, nor of the 16 used by Q4_2 below, so both checks fire. The
    // pattern leaves the line number in the message open.
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), out.data(), 8, 32, hist),
                 "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_0 == 0");
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), out.data(), 8, 32, hist),
                 "start % QK4_2 == 0");
}

// ---------------- the live table ----------------

TEST(QuantTables, LiveEntryFollowsTheSwitchAndMissingFunctionsFailWithAMessage) {
    // In this style the child process runs the test again from its beginning, so the switch has
    // been set the same way by the time each death statement is reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LayoutGuard guard;
    SetQuantsUnshuffled(true);
    // The right-hand type changes with the switch, Q8_1 here and Q8_1B once shuffled. Activations
    // converted under one setting must not be used with the dot product of the other.
    EXPECT_EQ(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_1).vec_dot_type, GGML_V2_TYPE_Q8_1);
    EXPECT_EQ(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_2).dequantize_row_q, nullptr);
    EXPECT_EQ(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q8_1B).quantize_row_q, nullptr);
    // A null table entry has to become a message that names the type and the layout, not a call
    // through a null pointer.
    EXPECT_DEATH(require_dequantize_row(GGML_V2_TYPE_Q4_2), "q4_2 has no row dequantiser in the unshuffled");
    SetQuantsUnshuffled(false);
    EXPECT_EQ(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_1).vec_dot_type, GGML_V2_TYPE_Q8_1B);
    // The Q8 sum types trade places: Q8_1B has no quantiser in the unshuffled table, and Q8_1 has
    // none in the shuffled one.
    EXPECT_EQ(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q8_1).quantize_row_q, nullptr);
    EXPECT_NE(ggml_v2_get_quantize_fn_table(GGML_V2_TYPE_Q4_2).vec_dot_q, nullptr);
    EXPECT_DEATH(require_vec_dot(GGML_V2_TYPE_Q8_1B), "q8_1b has no dot product in the shuffled");
    // the internal accessor always answers table B
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_2).dequantize_row_q, nullptr);
    // The switch is still on shuffled, where the live entry for Q4_1 names Q8_1B. Getting Q8_1
    // here shows that this accessor does not follow it.
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_1).vec_dot_type, GGML_V2_TYPE_Q8_1);
    // GGML_V2_TYPE_COUNT is one past the last valid index, the smallest value the bounds check has
    // to refuse.
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_COUNT), "i < GGML_V2_TYPE_COUNT");
}
