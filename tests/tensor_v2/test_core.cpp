// Types and traits, half precision, contexts and the arena, tensors, node constructors and the
// graph walk of tensor library v2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v2_internal.h"

using namespace qmre_v2;

namespace {

// Owns one library context for the length of a scope, so a test that leaves early through an
// ASSERT still gives its context slot back. The tests pass the wrapper straight to library calls
// and go through its ctx member when they inspect the arena's fields.
struct Ctx {
    ggml_v2_context* ctx;
    // The default arena is 1 MiB and the null buffer makes the library provide the memory. With
    // no_alloc set, tensors get a record but no data.
    explicit Ctx(size_t mem = 1 << 20, bool no_alloc = false) {
        ggml_v2_init_params p = {mem, nullptr, no_alloc};
        ctx = ggml_v2_init(p);
    }
    ~Ctx() { ggml_v2_free(ctx); }
    // Implicit on purpose: a Ctx can stand wherever a ggml_v2_context* parameter is expected.
    operator ggml_v2_context*() const { return ctx; }
};

// Makes printed pointers comparable between runs. A null pointer printed as "(nil)" has no 0x
// prefix, so it stays visible and can still be checked.
std::string mask_addresses(const std::string& s) { return std::regex_replace(s, std::regex("0x[0-9a-f]+"), "ADDR"); }

}  // namespace

// ---------------- types ----------------

TEST(Types, TraitTables) {
    // One row per type: blck is the number of elements in a block, size the bytes of a block, and
    // sizef the bytes per element, size / blck. For q4_0 that is 20 / 32 = 0.625. Each quotient
    // here is exact in binary, which is why sizef can be compared without a tolerance.
    struct Row {
        ggml_v2_type t;
        const char* name;
        int blck;
        size_t size;
        bool q;
        float sizef;
    } rows[] = {
        {GGML_V2_TYPE_F32, "f32", 1, 4, false, 4},       {GGML_V2_TYPE_F16, "f16", 1, 2, false, 2},
        {GGML_V2_TYPE_Q4_0, "q4_0", 32, 20, true, 0.625f}, {GGML_V2_TYPE_Q4_1, "q4_1", 32, 24, true, 0.75f},
        {GGML_V2_TYPE_Q4_2, "q4_2", 16, 10, true, 0.625f}, {GGML_V2_TYPE_Q4_3, "q4_3", 16, 12, true, 0.75f},
        {GGML_V2_TYPE_Q5_0, "q5_0", 32, 22, true, 0.6875f}, {GGML_V2_TYPE_Q5_1, "q5_1", 32, 24, true, 0.75f},
        {GGML_V2_TYPE_Q8_0, "q8_0", 32, 36, true, 1.125f}, {GGML_V2_TYPE_Q8_1, "q8_1", 32, 40, true, 1.25f},
        {GGML_V2_TYPE_I8, "i8", 1, 1, false, 1},         {GGML_V2_TYPE_I16, "i16", 1, 2, false, 2},
        {GGML_V2_TYPE_I32, "i32", 1, 4, false, 4},       {GGML_V2_TYPE_Q8_1B, "q8_1b", 32, 44, true, 1.375f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ggml_v2_type_name(r.t), r.name);
        EXPECT_EQ(ggml_v2_blck_size(r.t), r.blck);
        EXPECT_EQ(ggml_v2_type_size(r.t), r.size);
        EXPECT_EQ(ggml_v2_is_quantized(r.t), r.q);
        EXPECT_EQ(ggml_v2_type_sizef(r.t), r.sizef);
    }
}

TEST(Types, TablesHaveTheRowsOfTheirFamily) {
    // The types that can be computed with in the unshuffled layout, then those of the shuffled
    // one. Q4_2 and Q4_3 appear in the second list only.
    const ggml_v2_type q_b[] = {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                                GGML_V2_TYPE_Q8_0};
    const ggml_v2_type q_a[] = {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3,
                                GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0};
    for (int t = 0; t < GGML_V2_TYPE_COUNT; t++) {
        // Both tables are indexed by the type's enum value, so this loop also visits values that
        // name no usable type and expects them to have no complete row.
        const auto& b = ggml_v2_quantize_fns_unshuffled[t];
        const auto& a = ggml_v2_quantize_fns_shuffled[t];
        const bool in_b = std::find(std::begin(q_b), std::end(q_b), t) != std::end(q_b);
        const bool in_a = std::find(std::begin(q_a), std::end(q_a), t) != std::end(q_a);
        // The pair of pointers is tested together: a listed type needs both functions, while an
        // unlisted one passes as soon as either is missing. That is what lets a partner row hold a
        // quantiser and still count as absent.
        EXPECT_EQ(b.vec_dot_q != nullptr && b.dequantize_row_q != nullptr, in_b) << t;
        EXPECT_EQ(a.vec_dot_q != nullptr && a.dequantize_row_q != nullptr, in_a) << t;
        // Q8_1 is left out because it is the partner type of this table and its row is checked
        // separately below. The other unlisted types must name F32 as their dot product type. The
        // shuffled table treats Q8_1B the same way.
        if (!in_b && t != GGML_V2_TYPE_Q8_1) {
            EXPECT_EQ(b.vec_dot_type, GGML_V2_TYPE_F32) << t;
        }
        if (!in_a && t != GGML_V2_TYPE_Q8_1B) {
            EXPECT_EQ(a.vec_dot_type, GGML_V2_TYPE_F32) << t;
        }
    }
    // partner rows carry quantisers only
    EXPECT_NE(ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q8_1].quantize_row_q, nullptr);
    EXPECT_EQ(ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q8_1].vec_dot_q, nullptr);
    EXPECT_NE(ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_Q8_1B].quantize_row_q, nullptr);
    EXPECT_EQ(ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_Q8_1B].dequantize_row_q, nullptr);
    // partners
    EXPECT_EQ(ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q5_1].vec_dot_type, GGML_V2_TYPE_Q8_1);
    // The partner depends on the layout and the type: Q4_3 pairs with Q8_1B here, whereas Q4_2 in
    // the same table pairs with plain Q8_0.
    EXPECT_EQ(ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_Q4_3].vec_dot_type, GGML_V2_TYPE_Q8_1B);
    EXPECT_EQ(ggml_v2_quantize_fns_shuffled[GGML_V2_TYPE_Q4_2].vec_dot_type, GGML_V2_TYPE_Q8_0);
}

TEST(Types, LayoutSwitch) {
    // The layout flag is global to the process, so it is saved first and put back last. Otherwise
    // the tests that run afterwards would work with the shuffled layout.
    const bool saved = GetQuantsUnshuffled();
    SetQuantsUnshuffled(true);
    EXPECT_TRUE(GetQuantsUnshuffled());
    // The getter and the global variable must agree, since code may read either one.
    EXPECT_TRUE(quants_unshuffled);
    SetQuantsUnshuffled(false);
    EXPECT_FALSE(GetQuantsUnshuffled());
    SetQuantsUnshuffled(saved);
}

TEST(Types, ContiguityOfBlockedRows) {
    Ctx ctx;
    // For a blocked type nb[0] is the size of a block, not of an element. A row of 64 elements is
    // 64 / 32 = 2 blocks of 20 bytes, giving nb[1] = 40, and three rows give 120 bytes. The unused
    // fourth dimension repeats that stride.
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 3);
    EXPECT_EQ(a->nb[0], 20u);
    EXPECT_EQ(a->nb[1], 40u);
    EXPECT_EQ(a->nb[2], 120u);
    EXPECT_EQ(a->nb[3], 120u);
    EXPECT_EQ(ggml_v2_nbytes(a), 120u);
    EXPECT_TRUE(is_contiguous(a));
    // Same row length in bytes by another route: blocks of 16 elements give 64 / 16 = 4 blocks of
    // 10 bytes, again 40.
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 64, 1);
    EXPECT_EQ(b->nb[0], 10u);
    EXPECT_EQ(b->nb[1], 40u);
    EXPECT_TRUE(is_contiguous(b));
    // A stride of 44 leaves a gap of 4 bytes after each 40-byte row, which is enough to break
    // contiguity although the shape is unchanged.
    a->nb[1] = 44;
    EXPECT_FALSE(is_contiguous(a));
}

TEST(TypesDeath, RowsOfPartialBlocksAreRefused) {
    // The threadsafe style runs the test again in a fresh process for each death check, rather
    // than continuing from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    // 48 elements would be one and a half blocks of 32. In the second check 24 is one and a half
    // blocks of 16, so the limit follows the type and also holds for two dimensions.
    EXPECT_DEATH(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 48),
                 "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: row length .* not a multiple of the type's block size");
    EXPECT_DEATH(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 24, 2), "block size");
}

// ---------------- half precision, clocks, file types ----------------

TEST(Half, ConversionsAndTables) {
    Ctx ctx;  // fills the tables
    // 65504 is the largest finite half and 65520 lies exactly midway to 65536, so round-to-even
    // carries it up to infinity, 0x7C00. Just below the midpoint, 65519 still comes down to 65504.
    EXPECT_EQ(ggml_v2_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(65519.0f)), 65504.0f);
    // The nearest half to 0.1, exact as a float, so the round trip can be compared for equality.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(0.1f)), 0.0999755859375f);
    // The tables are indexed by the bit pattern of a half, not by its value, so the arguments have
    // to be converted before the lookups.
    const ggml_v2_fp16_t one = ggml_v2_fp32_to_fp16(1.0f), minus_one = ggml_v2_fp32_to_fp16(-1.0f);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[one]), 0.84130859375f);
    // This value tells the two forms of GELU apart. The tanh approximation gives about -0.15881 at
    // -1, which rounds to the half expected here; the exact function gives about -0.15866 and
    // would round to -0.15869140625.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[minus_one]), -0.1588134765625f);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_silu_f16[one]), 0.73095703125f);
    // Halves between 2 and 4 are 1/512 apart, so e, about 2.71828, is stored as 1392 / 512 =
    // 2.71875.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_exp_f16[one]), 2.71875f);
    // Special patterns have to survive the table: 0x7C00 is positive infinity and 0x7E00 a NaN.
    EXPECT_TRUE(std::isinf(ggml_v2_table_f32_f16[0x7C00]) && ggml_v2_table_f32_f16[0x7C00] > 0);
    EXPECT_TRUE(std::isnan(ggml_v2_table_f32_f16[0x7E00]));

    // the row form (8, 4, then 1 at a time) equals the one-value form
    std::vector<float> x(19);
    for (size_t i = 0; i < x.size(); i++) x[i] = 0.37f * (float)i - 3.1f;
    for (size_t n = 0; n <= x.size(); n++) {
        // The extra element is a sentinel. 0xFFFF is a NaN pattern that no finite input converts
        // to, so finding it intact after the call shows that the row form stopped at n, including
        // for n = 0.
        std::vector<ggml_v2_fp16_t> y(n + 1, 0xFFFF);
        ggml_v2_fp32_to_fp16_row(x.data(), y.data(), n);
        for (size_t i = 0; i < n; i++) EXPECT_EQ(y[i], ggml_v2_fp32_to_fp16(x[i]));
        EXPECT_EQ(y[n], 0xFFFF);
        std::vector<float> back(n);
        ggml_v2_fp16_to_fp32_row(y.data(), back.data(), n);
        for (size_t i = 0; i < n; i++) EXPECT_EQ(back[i], ggml_v2_fp16_to_fp32(y[i]));
    }
}

TEST(Half, FileTypesClocksAndFeatures) {
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)7), GGML_V2_TYPE_Q8_0);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)8), GGML_V2_TYPE_Q5_0);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)5), GGML_V2_TYPE_Q4_2);
    // GGML_V2_TYPE_COUNT is the answer for a file type that maps to no tensor type. A caller has
    // to test for it before using the result as a type or as a table index.
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)4), GGML_V2_TYPE_COUNT);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)10), GGML_V2_TYPE_COUNT);
    // The first reading is stored before the second is taken, so the clock may stand still between
    // them but must not run backwards.
    const int64_t t0 = ggml_v2_time_us();
    EXPECT_LE(t0, ggml_v2_time_us());
    EXPECT_EQ(ggml_v2_cycles_per_ms(), 1000);
    // These values describe the configuration that the tests are built for, so a build with other
    // instruction sets or GPU back ends needs other expectations here.
    EXPECT_EQ(ggml_v2_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_avx512(), 0);
    EXPECT_EQ(ggml_v2_cpu_has_clblast(), 0);
    // With CLBlast absent, GPU BLAS support can come only from cuBLAS, so the two answers have to
    // match whichever way it was built.
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), ggml_v2_cpu_has_cublas());
}

// ---------------- GPU product acceptance ----------------

TEST(CudaAcceptance, RuleAndWorkSize) {
    Ctx ctx;
    auto t2 = [&](ggml_v2_type t, int64_t a, int64_t b) { return ggml_v2_new_tensor_2d(ctx, t, a, b); };
    // Multiplying w (64 x 31) by x (64 x 64) gives a result of 31 x 64. The 31 is one short of the
    // 32 used in the accepted case further down, so the product is refused on size alone.
    ggml_v2_tensor* w = t2(GGML_V2_TYPE_F32, 64, 31);
    ggml_v2_tensor* x = t2(GGML_V2_TYPE_F32, 64, 64);
    ggml_v2_tensor* d = t2(GGML_V2_TYPE_F32, 31, 64);
    EXPECT_FALSE(cuda_product_accepted(w, x, d));
    // Weights that already live on the GPU lift the size condition: the same three tensors are now
    // accepted.
    w->backend = GGML_V2_BACKEND_CUDA;
    EXPECT_TRUE(cuda_product_accepted(w, x, d));
    // The smallest case accepted by size, with quantised weights. The three refusals after it keep
    // the 32 x 32 shapes and change one type each: a second operand that is not F32, a result that
    // is not F32, and I32 weights.
    EXPECT_TRUE(cuda_product_accepted(t2(GGML_V2_TYPE_Q4_0, 32, 32), t2(GGML_V2_TYPE_F32, 32, 32),
                                      t2(GGML_V2_TYPE_F32, 32, 32)));
    EXPECT_FALSE(cuda_product_accepted(t2(GGML_V2_TYPE_Q4_0, 32, 32), t2(GGML_V2_TYPE_F16, 32, 32),
                                       t2(GGML_V2_TYPE_F32, 32, 32)));
    EXPECT_FALSE(cuda_product_accepted(t2(GGML_V2_TYPE_Q4_0, 32, 32), t2(GGML_V2_TYPE_F32, 32, 32),
                                       t2(GGML_V2_TYPE_F16, 32, 32)));
    EXPECT_FALSE(cuda_product_accepted(t2(GGML_V2_TYPE_I32, 32, 32), t2(GGML_V2_TYPE_F32, 32, 32),
                                       t2(GGML_V2_TYPE_F32, 32, 32)));
    // this build computes every product on the processor
    EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, d));

    // The work buffer holds the second operand as halves: 4096 * 8 values of 2 bytes are 65536
    // bytes, against 131072 as floats.
    ggml_v2_tensor* q = t2(GGML_V2_TYPE_Q5_1, 4096, 16);
    ggml_v2_tensor* s1 = t2(GGML_V2_TYPE_F32, 4096, 8);
    EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(q, s1, d));
    EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(q, s1, d), 65536u);
    // With no elements there is nothing to convert, so half precision is not chosen and the buffer
    // size is 0, not some minimum.
    ggml_v2_tensor* empty = t2(GGML_V2_TYPE_F32, 0, 8);
    EXPECT_FALSE(ggml_v2_cuda_mul_mat_use_f16(q, empty, d));
    EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(q, empty, d), 0u);
}

// ---------------- contexts and the arena ----------------

TEST(Context, SixtyFourSlotsAndHandleReuse) {
    std::vector<ggml_v2_context*> live;
    // Needs every slot to be free at the start, so a test that leaked a context would make this
    // loop fail early. The arenas are only 256 bytes because nothing is placed in them.
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        ggml_v2_init_params p = {256, nullptr, false};
        ggml_v2_context* c = ggml_v2_init(p);
        ASSERT_NE(c, nullptr) << i;
        live.push_back(c);
    }
    ggml_v2_init_params p = {256, nullptr, false};
    // A full table is reported by a null return, not by an abort, so callers have to check the
    // handle.
    EXPECT_EQ(ggml_v2_init(p), nullptr);
    // Slot 10 is the only one that becomes free, so the next init must return exactly this
    // address. A stale handle can therefore come to denote a newer context.
    ggml_v2_context* freed = live[10];
    ggml_v2_free(freed);
    ggml_v2_free(freed);  // a second release of a free slot changes nothing
    int dummy;
    ggml_v2_free((ggml_v2_context*)&dummy);  // no context: ignored
    ggml_v2_context* again = ggml_v2_init(p);
    EXPECT_EQ(again, freed);
    live[10] = again;
    for (auto* c : live) ggml_v2_free(c);
}

TEST(Context, ArenaPlacementAndSizes) {
    // The arena size is rounded up to a multiple of 16: 1000 becomes 1008.
    Ctx c1(1000);
    EXPECT_EQ(c1.ctx->mem_size, 1008u);
    EXPECT_EQ(ggml_v2_used_mem(c1), 0u);

    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 10);
    // Each object is a 32-byte header followed by its payload, and offs points past the header.
    // The payload is the 224-byte tensor record plus the data padded to 16: ten floats are 40
    // bytes and take 48. The arena then holds 32 + 224 + 48 = 304 bytes.
    EXPECT_EQ(ctx.ctx->objects_begin->offs, 32u);
    EXPECT_EQ(ctx.ctx->objects_begin->size, 224u + 48u);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 304u);
    EXPECT_EQ((char*)a->data, (char*)a + 224);
    ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 3);
    // objects_end points at the header of the last object, not past it, so it sits where the first
    // object stopped. The second tensor has 120 bytes of data padded to 128, which brings the
    // total to 304 + 32 + 224 + 128 = 688.
    EXPECT_EQ((char*)ctx.ctx->objects_end - (char*)ctx.ctx->mem_buffer, 304);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 304u + 32 + 224 + 128);
    EXPECT_EQ(ctx.ctx->n_objects, 2);

    // a fresh record is zero apart from what creation sets
    EXPECT_EQ(a->op, GGML_V2_OP_NONE);
    EXPECT_EQ(a->grad, nullptr);
    EXPECT_EQ(a->backend, 0);
    EXPECT_STREQ(ggml_v2_get_name(a), "");
    EXPECT_EQ(a->ne[1], 1);
    // Padding belongs to the arena only: the strides still give the true 40 bytes of data.
    EXPECT_EQ(a->nb[3], 40u);
}

TEST(Context, ExhaustedArenaAndScratch) {
    // One int8 needs 32 + 224 + 16 = 272 bytes once its data is padded, more than the 240
    // available. The used size must still be 0 afterwards: a request that does not fit reserves
    // nothing.
    Ctx tiny(240);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(tiny, GGML_V2_TYPE_I8, 1), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 272, available 240)\n");
    EXPECT_EQ(ggml_v2_used_mem(tiny), 0u);

    Ctx ctx;
    std::vector<char> buf(100);
    ggml_v2_scratch s = {0, buf.size(), buf.data()};
    // The return value is the offset reached in the scratch buffer that was installed before, 0
    // when there was none.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, s), 0u);
    testing::internal::CaptureStdout();
    // 32 floats need 128 bytes and the buffer has 100. The arena would have had room for the
    // record, yet neither it nor the scratch offset moves, so the buffer can be used again for a
    // smaller tensor.
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 32), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n");
    EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
    EXPECT_EQ(ctx.ctx->scratch.offs, 0u);

    // data from the scratch buffer, the record in the arena
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    EXPECT_EQ(t->data, buf.data());
    EXPECT_EQ(ctx.ctx->scratch.offs, 16u);
    // The arena is charged for header and record only, 32 + 224 = 256 bytes, because the 16 bytes
    // of data came from the scratch buffer.
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);
    // parameter tensors stay outside the scratch buffer, which is installed again afterwards
    ggml_v2_tensor* i = ggml_v2_new_i32(ctx, 5);
    ggml_v2_tensor* f = ggml_v2_new_f32(ctx, 0.5f);
    EXPECT_EQ((char*)i->data, (char*)i + 224);
    EXPECT_EQ((char*)f->data, (char*)f + 224);
    EXPECT_EQ(ggml_v2_get_i32_1d(i, 0), 5);
    EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 0.5f);
    EXPECT_EQ(ctx.ctx->scratch.data, buf.data());
    ggml_v2_scratch none = {0, 0, nullptr};
    // Installing an empty scratch sends later data back to the arena. The returned offset is still
    // 16, which shows that the two scalar tensors took nothing from the buffer.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, none), 16u);

    // no allocation: records only
    Ctx na(1 << 16, true);
    ggml_v2_tensor* n = ggml_v2_new_tensor_1d(na, GGML_V2_TYPE_F32, 1000);
    // A null data pointer is the expected state under no_alloc, and 1000 floats add nothing to the
    // used size. Such a tensor must be given memory before its elements are touched.
    EXPECT_EQ(n->data, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(na), 256u);
}

TEST(Context, CallerBuffer) {
    // The buffer has to be aligned to 16 bytes and to outlive the context, hence alignas and
    // static.
    alignas(16) static char buf[4096];
    ggml_v2_init_params p = {sizeof(buf), buf, false};
    ggml_v2_context* c = ggml_v2_init(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mem_buffer, buf);
    EXPECT_FALSE(c->mem_buffer_owned);
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4);
    // The layout is the same as in an arena owned by the library: the first record comes right
    // after a 32-byte object header at the start of the buffer.
    EXPECT_EQ((char*)t, buf + 32);
    ggml_v2_free(c);  // the caller's buffer is not released (ASan would report a bad free)
}

TEST(ContextDeath, MisalignedCallerBuffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(16) static char buf[4096];
    // buf is aligned to 16, so buf + 4 is certain to be misaligned. Without alignas the outcome
    // would depend on where the linker put the array.
    ggml_v2_init_params p = {1024, buf + 4, false};
    EXPECT_DEATH(ggml_v2_init(p), "uintptr_t. .ctx->mem_buffer..%GGML_V2_MEM_ALIGN == 0");
}

TEST(Context, PrintObjects) {
    Ctx ctx;
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 10);
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 1);
    testing::internal::CaptureStdout();
    ggml_v2_print_objects(ctx);
    const std::string out = mask_addresses(testing::internal::GetCapturedStdout());
    // The offsets follow from the arena layout: the first object has its payload at 32 and takes
    // 272 bytes, so the next header starts at 304 and its payload at 336. One int8 is padded to
    // 16, giving 224 + 16 = 240. The last object has no successor and prints "(nil)".
    EXPECT_EQ(out,
              "ggml_v2_print_objects: objects in context ADDR:\n"
              " - ggml_v2_object: offset = 32, size = 272, next = ADDR\n"
              " - ggml_v2_object: offset = 336, size = 240, next = (nil)\n"
              "ggml_v2_print_objects: --- end ---\n");
}

TEST(Context, ElementAccessAndNames) {
    Ctx ctx;
    ggml_v2_tensor* i32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 3, 2);
    // The setters convert to the tensor's own type. For integers the fraction is cut off, so 2.75
    // is stored as 2 in all six elements, across both rows.
    ggml_v2_set_f32(i32, 2.75f);
    for (int i = 0; i < 6; i++) EXPECT_EQ(ggml_v2_get_i32_1d(i32, i), 2);
    ggml_v2_tensor* f16 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 4);
    ggml_v2_set_f32(f16, 2.75f);
    // 2.75 has an exact half representation, so no tolerance is needed.
    EXPECT_EQ(ggml_v2_get_f32_1d(f16, 3), 2.75f);
    ggml_v2_tensor* i8 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 4);
    // Integers that do not fit are wrapped, not clamped: 300 - 256 = 44.
    ggml_v2_set_i32(i8, 300);
    EXPECT_EQ(ggml_v2_get_i32_1d(i8, 0), 44);
    ggml_v2_set_i32_1d(i8, 1, -3);
    EXPECT_EQ(ggml_v2_get_f32_1d(i8, 1), -3.0f);
    ggml_v2_tensor* i16 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I16, 2);
    ggml_v2_set_f32_1d(i16, 0, -7.9f);
    // Conversion goes towards zero, not down: -7.9 gives -7. Reading a float as an integer follows
    // the same rule below, where -1.5 gives -1.
    EXPECT_EQ(ggml_v2_get_i32_1d(i16, 0), -7);
    ggml_v2_tensor* f32 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2);
    ggml_v2_set_zero(f32);
    ggml_v2_set_f32_1d(f32, 1, -1.5f);
    EXPECT_EQ(ggml_v2_get_i32_1d(f32, 1), -1);
    EXPECT_EQ(ggml_v2_get_f32_1d(f32, 0), 0.0f);

    // Names are cut silently. Of these 40 characters 31 are kept, followed by the terminator.
    ggml_v2_set_name(f32, "0123456789012345678901234567890123456789");
    EXPECT_STREQ(ggml_v2_get_name(f32), "0123456789012345678901234567890");
}

TEST(ContextDeath, ElementAccessChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* m = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 4);
    // A transpose swaps strides without moving data, so nb[0] becomes the row stride of 16 bytes
    // instead of 4. Flat indexing would then read the wrong elements, which is why the accessor
    // insists on packed floats.
    ggml_v2_tensor* t = ggml_v2_transpose(ctx, m);
    EXPECT_DEATH(ggml_v2_get_f32_1d(t, 0), "tensor->nb\\[0\\] == sizeof\\(float\\)");
    // An element of a blocked type has no address of its own, so both the setter and the getter
    // end in the assertion for unsupported types.
    ggml_v2_tensor* q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 32);
    EXPECT_DEATH(ggml_v2_set_f32(q, 1.0f), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
    EXPECT_DEATH(ggml_v2_get_i32_1d(q, 0), ": false");
}

// ---------------- node constructors ----------------

TEST(Constructors, ShapesOperandsAndGradients) {
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);

    // REPEAT of the same shape without gradient is a itself
    EXPECT_EQ(ggml_v2_repeat(ctx, a, b), a);

    // The result of a copy shares the destination's data, so computing the node writes into b.
    ggml_v2_tensor* c = ggml_v2_cpy(ctx, a, b);
    EXPECT_EQ(c->op, GGML_V2_OP_CPY);
    EXPECT_EQ(c->data, b->data);
    EXPECT_EQ(c->src0, a);
    EXPECT_EQ(c->src1, b);

    ggml_v2_tensor* big = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 8, 4, 2);
    // The parameters are stored in a tensor in opt[0], in the order nb1, nb2, nb3, offset,
    // in-place flag. Rows of big are 32 bytes apart, so a stride of 64 puts the rows of a on every
    // second row, and an offset of 16 bytes starts them at the fifth element. The 2d form fills in
    // nb2 and nb3 from big.
    ggml_v2_tensor* s = ggml_v2_set_2d_inplace(ctx, big, a, 64, 16);
    EXPECT_EQ(s->data, big->data);
    ASSERT_NE(s->opt[0], nullptr);
    const int32_t* p = (const int32_t*)s->opt[0]->data;
    EXPECT_EQ(p[0], 64);
    EXPECT_EQ(p[1], (int32_t)big->nb[2]);
    EXPECT_EQ(p[2], (int32_t)big->nb[3]);
    EXPECT_EQ(p[3], 16);
    EXPECT_EQ(p[4], 1);

    ggml_v2_tensor* wa = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_set_param(ctx, wa);
    EXPECT_TRUE(wa->is_param);
    ASSERT_NE(wa->grad, nullptr);
    // In-place forms differ in how they treat gradients: the sum drops it, whereas the diagonal
    // mask and the soft maximum keep it. Code that differentiates a graph has to respect this
    // difference.
    EXPECT_EQ(ggml_v2_add_inplace(ctx, wa, b)->grad, nullptr);
    EXPECT_NE(ggml_v2_add(ctx, wa, b)->grad, nullptr);
    EXPECT_NE(ggml_v2_diag_mask_inf_inplace(ctx, wa, 1)->grad, nullptr);
    EXPECT_NE(ggml_v2_soft_max_inplace(ctx, wa)->grad, nullptr);
    // Same shapes as in the first repeat, but wa has a gradient, so a real node is needed to carry
    // it and the shortcut is not taken.
    ggml_v2_tensor* rep = ggml_v2_repeat(ctx, wa, b);
    EXPECT_NE(rep, wa);
    EXPECT_EQ(rep->op, GGML_V2_OP_REPEAT);
    EXPECT_NE(rep->grad, nullptr);

    ggml_v2_tensor* w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 4096, 32);
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 7);
    // Both operands share the row length ne[0] = 4096, and the result takes the remaining sizes,
    // 32 from w and 7 from x. It is F32 even though the weights are quantised.
    ggml_v2_tensor* mm = ggml_v2_mul_mat(ctx, w, x);
    EXPECT_EQ(mm->type, GGML_V2_TYPE_F32);
    EXPECT_EQ(mm->ne[0], 32);
    EXPECT_EQ(mm->ne[1], 7);
    EXPECT_EQ(mm->n_dims, 2);

    ggml_v2_tensor* t4 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 5, 6);
    // Axes 1 and 2 trade places in both sizes and strides, so the result is another way of walking
    // the same data.
    ggml_v2_tensor* pm = ggml_v2_permute(ctx, t4, 0, 2, 1, 3);
    EXPECT_EQ(pm->ne[1], 6);
    EXPECT_EQ(pm->ne[2], 5);
    EXPECT_EQ(pm->nb[1], t4->nb[2]);
    EXPECT_EQ(pm->nb[2], t4->nb[1]);

    ggml_v2_tensor* big1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 256);
    // Stride and offset are given in bytes. Rows hold 8 floats, 32 bytes, but start 64 bytes
    // apart, and the higher strides follow from that: 64 * 3 = 192. The offset of 16 skips four
    // floats.
    ggml_v2_tensor* v = ggml_v2_view_2d(ctx, big1, 8, 3, 64, 16);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 64u);
    EXPECT_EQ(v->nb[2], 192u);
    EXPECT_EQ(v->nb[3], 192u);
    EXPECT_EQ((char*)v->data, (char*)big1->data + 16);
    EXPECT_EQ(v->op, GGML_V2_OP_VIEW);

    // A vector of 5 becomes a 5 x 5 matrix, so the number of dimensions is raised to 2 as well.
    ggml_v2_tensor* dg = ggml_v2_diag(ctx, ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5));
    EXPECT_EQ(dg->n_dims, 2);
    EXPECT_EQ(dg->ne[1], 5);

    // The kernel is width 3, 2 input channels, 4 output channels, and its channels have to match
    // the signal's ne[1]. With stride 2 the output length is 7 / 2 = 3 in integer division; the
    // number of output rows is the kernel's ne[2].
    ggml_v2_tensor* k = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 3, 2, 4);
    ggml_v2_tensor* sig = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 7, 2);
    EXPECT_EQ(ggml_v2_conv_1d_2s(ctx, k, sig)->ne[0], 3);
    EXPECT_EQ(ggml_v2_conv_1d_1s(ctx, k, sig)->ne[1], 4);

    // Scalar arguments travel in an I32 tensor in src1, and its name lists them in storage order.
    // Index 0 is n_past here; for the rope below index 2 is the mode.
    ggml_v2_tensor* dz = ggml_v2_diag_mask_zero(ctx, a, 2);
    EXPECT_STREQ(dz->src1->name, "n_past, inplace");
    EXPECT_EQ(ggml_v2_get_i32_1d(dz->src1, 0), 2);
    ggml_v2_tensor* rb = ggml_v2_rope_back(ctx, a, 3, 4, 2);
    EXPECT_STREQ(rb->src1->name, "n_past, n_dims, mode");
    EXPECT_EQ(ggml_v2_get_i32_1d(rb->src1, 2), 2);

    // src0, src1 and opt[0] are taken by the three operands, so the masked flag goes to opt[1].
    ggml_v2_tensor* fa = ggml_v2_flash_attn(ctx, a, b, b, true);
    EXPECT_EQ(ggml_v2_get_i32_1d(fa->opt[1], 0), 1);

    // the scalar parameter tensors survive a scratch buffer
    std::vector<char> buf(4096);
    ggml_v2_scratch sc = {0, buf.size(), buf.data()};
    ggml_v2_set_scratch(ctx, sc);
    // With a scratch buffer installed the result goes to its start, while src1 keeps its data
    // right behind its own record in the arena. Reusing the buffer for later results therefore
    // cannot overwrite the parameters of the node.
    ggml_v2_tensor* rope = ggml_v2_rope(ctx, a, 1, 4, 0);
    EXPECT_EQ(rope->data, buf.data());
    EXPECT_EQ((char*)rope->src1->data, (char*)rope->src1 + 224);
    ggml_v2_scratch none = {0, 0, nullptr};
    ggml_v2_set_scratch(ctx, none);
}

TEST(ConstructorsDeath, NamedChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 4);
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 3);
    // Each statement is run in a child process, so a check that fires leaves the tensors of this
    // test unchanged for the checks that follow.
    EXPECT_DEATH(ggml_v2_add(ctx, a, b), "ggml_v2_are_same_shape\\(a, b\\)");
    EXPECT_DEATH(ggml_v2_permute(ctx, a, 0, 0, 1, 2), "axis0 != axis1");
    // A square matrix is needed to reach the second check. Transposing a (8 x 4) already fails on
    // shape, since row length 4 meets 8; the transpose of an 8 x 8 matrix passes that test and is
    // stopped only because it is transposed.
    ggml_v2_tensor* sq = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 8);
    EXPECT_DEATH(ggml_v2_mul_mat(ctx, ggml_v2_transpose(ctx, a), a), "ggml_v2_can_mul_mat\\(a, b\\)");
    EXPECT_DEATH(ggml_v2_mul_mat(ctx, ggml_v2_transpose(ctx, sq), sq), "!ggml_v2_is_transposed\\(a\\)");
    // Done last because the earlier checks use a without a gradient. From here on a second
    // set_param finds the gradient already present, and the mean refuses an operand that has one.
    ggml_v2_set_param(ctx, a);
    EXPECT_DEATH(ggml_v2_set_param(ctx, a), "tensor->grad == NULL");
    EXPECT_DEATH(ggml_v2_mean(ctx, a), ": false");
}

namespace {
// Callbacks for the two map constructors below. The test builds nodes without computing them, so
// only their signatures matter here: length first, then output, then inputs.
void unary_fn(const int n, float* y, const float* x) {
    for (int i = 0; i < n; i++) y[i] = x[i];
}
void binary_fn(const int n, float* z, const float* x, const float* y) {
    for (int i = 0; i < n; i++) z[i] = x[i] + y[i];
}
}  // namespace

// Every constructor, in contexts from no room at all up to room for all it makes (result, gradient,
// parameter tensor): it gives NULL until everything fits, never writes through a NULL, and gives NULL
// for a NULL operand, so that a chain of constructors in a full context ends in NULL.
TEST(Constructors, NoRoomInTheContextGivesNull) {
    Ctx big;
    // Turns an operand into a parameter, so that nodes made from it need a gradient tensor as well
    // as a result. The operands live in the roomy context and take no space from the one under
    // test.
    auto param = [&](ggml_v2_tensor* t) {
        ggml_v2_set_param(big, t);
        return t;
    };
    ggml_v2_tensor* a = param(ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4, 3));
    ggml_v2_tensor* b = param(ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4, 3));
    ggml_v2_tensor* s = param(ggml_v2_new_tensor_1d(big, GGML_V2_TYPE_F32, 1));
    ggml_v2_tensor* small = param(ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 2, 2));
    // Stands in for a where a case is to be built without a gradient, such as the mean, which
    // aborts on an operand that has one.
    ggml_v2_tensor* c = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4, 3);  // no gradient
    ggml_v2_tensor* v = param(ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4, 1));
    ggml_v2_tensor* sq = param(ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4, 4));
    ggml_v2_tensor* idx = ggml_v2_new_tensor_1d(big, GGML_V2_TYPE_I32, 2);
    // Both row numbers become 0, a valid index into any of the matrices used here.
    ggml_v2_set_zero(idx);
    ggml_v2_tensor* kernel = ggml_v2_new_tensor_3d(big, GGML_V2_TYPE_F32, 3, 3, 2);
    ggml_v2_tensor* signal = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 8, 3);

    using make = std::function<ggml_v2_tensor*(ggml_v2_context*, ggml_v2_tensor*)>;  // from a (or NULL)
    const std::vector<std::pair<const char*, make>> cases = {
        {"dup", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_dup(x, p); }},
        {"add", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_add(x, p, b); }},
        {"add in place", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_add_inplace(x, p, b); }},
        {"add1", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_add1(x, p, s); }},
        {"acc", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_acc(x, p, small, 16, 48, 48, 4); }},
        {"sub", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sub(x, p, b); }},
        {"mul", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_mul(x, b, p); }},
        {"div", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_div(x, p, b); }},
        {"sqr", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sqr(x, p); }},
        {"sqrt", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sqrt(x, p); }},
        {"log", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_log(x, p); }},
        {"sum", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sum(x, p); }},
        {"sum_rows", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sum_rows(x, p); }},
        {"mean", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_mean(x, p == a ? c : p); }},
        {"repeat", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_repeat(x, p == a ? s : p, a); }},
        {"abs", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_abs(x, p); }},
        {"sgn", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_sgn(x, p); }},
        {"neg", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_neg(x, p); }},
        {"step", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_step(x, p); }},
        {"relu", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_relu(x, p); }},
        {"gelu", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_gelu(x, p); }},
        {"silu", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_silu(x, p); }},
        {"silu_back", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_silu_back(x, p, b); }},
        {"norm", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_norm(x, p == a ? c : p); }},
        {"rms_norm", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_rms_norm(x, p); }},
        {"rms_norm_back", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_rms_norm_back(x, p, b); }},
        {"mul_mat", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_mul_mat(x, p, b); }},
        {"scale", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_scale(x, p, s); }},
        {"set", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_set_2d(x, p, small, 16, 4); }},
        {"cpy", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_cpy(x, p, c); }},
        {"cont", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_cont(x, p); }},
        {"reshape", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_reshape(x, p, c); }},
        {"reshape_1d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_reshape_1d(x, p, 12); }},
        {"reshape_2d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_reshape_2d(x, p, 6, 2); }},
        {"reshape_3d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_reshape_3d(x, p, 2, 3, 2); }},
        {"reshape_4d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_reshape_4d(x, p, 2, 3, 2, 1); }},
        {"view_1d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_view_1d(x, p, 4, 16); }},
        {"view_2d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_view_2d(x, p, 2, 2, 16, 4); }},
        {"view_3d", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_view_3d(x, p, 2, 1, 2, 16, 32, 0); }},
        {"view_4d",
         [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_view_4d(x, p, 2, 1, 1, 2, 16, 16, 32, 0); }},
        {"permute", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_permute(x, p, 1, 0, 2, 3); }},
        {"transpose", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_transpose(x, p); }},
        {"get_rows", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_get_rows(x, p, idx); }},
        {"get_rows_back", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_get_rows_back(x, p, idx, b); }},
        {"diag", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_diag(x, p == a ? v : p); }},
        {"diag_mask_inf", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_diag_mask_inf(x, p, 1); }},
        {"diag_mask_zero", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_diag_mask_zero(x, p, 1); }},
        {"soft_max", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_soft_max(x, p); }},
        {"rope", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_rope(x, p, 1, 4, 0); }},
        {"rope_back", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_rope_back(x, p == a ? c : p, 1, 4, 0); }},
        {"alibi", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_alibi(x, p == a ? c : p, 0, 1); }},
        {"conv_1d_1s",
         [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_conv_1d_1s(x, p == a ? kernel : p, signal); }},
        {"conv_1d_2s",
         [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_conv_1d_2s(x, p == a ? kernel : p, signal); }},
        {"flash_attn", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_flash_attn(x, p == a ? c : p, c, c, true); }},
        {"flash_ff", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_flash_ff(x, p == a ? c : p, c, c, c, c); }},
        {"map_unary", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_map_unary_f32(x, p, unary_fn); }},
        {"map_binary", [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_map_binary_f32(x, p, b, binary_fn); }},
        {"a chain: cont of a transpose",
         [&](ggml_v2_context* x, ggml_v2_tensor* p) { return ggml_v2_cont(x, ggml_v2_transpose(x, p == a ? sq : p)); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.first);
        // The roomy context is used here, so the NULL can come only from the missing operand and
        // not from a lack of space.
        EXPECT_EQ(k.second(big, nullptr), nullptr);
        bool made = false;
        // Grows the arena in steps of its alignment until the first success. For the sum of two 4
        // x 3 tensors, result and gradient take 32 + 224 + 48 = 304 bytes each, so 592 bytes must
        // still give NULL and 608 is enough. A constructor that returned a result without room for
        // its gradient or parameters would be caught on the way.
        for (size_t room = 16; room <= 2048 && !made; room += 16) {
            Ctx tight(room);
            // Each failure prints a message. It is captured both to keep the log readable and to
            // show that NULL came from the arena check, and it has to be collected before the loop
            // goes on, since a capture must end before the next one starts.
            testing::internal::CaptureStdout();
            ggml_v2_tensor* t = k.second(tight, a);
            const std::string out = testing::internal::GetCapturedStdout();
            if (t == nullptr) {
                EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos) << room;
                continue;
            }
            made = true;
            // The first non-null result has to be a finished node with its operation and first
            // operand set, not a bare tensor record.
            EXPECT_NE(t->op, GGML_V2_OP_NONE);
            EXPECT_NE(t->src0, nullptr);
        }
        // Fails if a constructor gave NULL even with 2048 bytes, which the loop alone would pass
        // over in silence.
        EXPECT_TRUE(made);
    }

    // a parameter without room for its gradient stays a plain tensor
    Ctx none(16);
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(big, GGML_V2_TYPE_F32, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_set_param(none, t), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(t->is_param);
    EXPECT_EQ(t->grad, nullptr);
}

// A graph that meets a constructor's NULL is marked failed and is not computed.
TEST(GraphWalk, AFailedConstructionFailsTheGraph) {
    Ctx ctx;
    ggml_v2_tensor* x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_f32(x, 2.0f);
    ggml_v2_tensor* y = ggml_v2_sqr(ctx, x);
    // The graph is kept on the heap because it holds its node, gradient and leaf arrays by value.
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph(ggml_v2_build_forward(y)));
    EXPECT_FALSE(g->failed);
    testing::internal::CaptureStderr();
    // Adding NULL marks the graph without discarding it: the one node already recorded, y, stays.
    ggml_v2_build_forward_expand(g.get(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no tensor to add"), std::string::npos);
    EXPECT_TRUE(g->failed);
    EXPECT_EQ(g->n_nodes, 1);
    ggml_v2_build_forward_expand(g.get(), ggml_v2_neg(ctx, y));  // nothing more joins a failed graph
    EXPECT_EQ(g->n_nodes, 1);
    g->n_threads = 1;
    // Gives y a known value before the compute call. If the graph were run, y would hold 2
    // squared, 4, instead of 0; the run counter staying at 0 confirms it from the other side.
    ggml_v2_set_zero(y);
    testing::internal::CaptureStderr();
    ggml_v2_graph_compute(ctx, g.get());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not computing it"), std::string::npos);
    EXPECT_EQ(ggml_v2_get_f32_1d(y, 0), 0.0f);
    EXPECT_EQ(g->perf_runs, 0);
}

// ---------------- graph walk ----------------

TEST(GraphWalk, PostOrderLeafsAndNodes) {
    Ctx ctx;
    ggml_v2_tensor* x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor* y = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor* m = ggml_v2_mul(ctx, x, y);
    ggml_v2_tensor* c = ggml_v2_add(ctx, m, x);
    // Operands are recorded before the node that uses them, so nodes can be computed in array
    // order: m comes before c. x is reached twice, through m and directly, but is stored once.
    // Tensors without an operation go to the leafs.
    ggml_v2_cgraph g = ggml_v2_build_forward(c);
    EXPECT_EQ(g.n_threads, 4);
    ASSERT_EQ(g.n_leafs, 2);
    ASSERT_EQ(g.n_nodes, 2);
    EXPECT_EQ(g.leafs[0], x);
    EXPECT_EQ(g.leafs[1], y);
    EXPECT_EQ(g.nodes[0], m);
    EXPECT_EQ(g.nodes[1], c);
    EXPECT_EQ(g.work, nullptr);
    // Expanding with tensors the graph already has, a node or a leaf, adds nothing.
    ggml_v2_build_forward_expand(&g, c);
    ggml_v2_build_forward_expand(&g, x);
    EXPECT_EQ(g.n_nodes, 2);
    EXPECT_EQ(g.n_leafs, 2);

    // a parameter is a node, with its gradient recorded
    ggml_v2_tensor* p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor* pg = ggml_v2_set_param(ctx, p);
    // The walk adds p first, at index 2, then finds m already present, and ends with the new
    // product at index 3. grads runs parallel to nodes, so the gradient of p is found at the same
    // index.
    ggml_v2_build_forward_expand(&g, ggml_v2_mul(ctx, p, m));
    EXPECT_EQ(g.n_nodes, 4);
    EXPECT_EQ(g.nodes[2], p);
    EXPECT_EQ(g.grads[2], pg);

    // reset zeroes recorded gradients only
    ggml_v2_set_f32(pg, 3.0f);
    ggml_v2_set_f32(x, 2.0f);
    ggml_v2_graph_reset(&g);
    EXPECT_EQ(ggml_v2_get_f32_1d(pg, 0), 0.0f);
    EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 2.0f);
}

TEST(GraphWalkDeath, NodeLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default arena would be too small: 4096 nodes need at least 32 + 224 = 256 bytes each,
    // which fills 1 MiB before the first tensor is counted.
    Ctx ctx(8u << 20);
    auto* g = new ggml_v2_cgraph();
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    // The starting tensor is a leaf and does not count towards the limit, so each pass adds
    // exactly one node. Expanding after every step also keeps the walk shallow, since the operand
    // is already in the graph when its user is visited.
    for (int i = 0; i < GGML_V2_MAX_NODES; i++) {
        t = ggml_v2_neg_inplace(ctx, t);
        ggml_v2_build_forward_expand(g, t);
    }
    EXPECT_EQ(g->n_nodes, GGML_V2_MAX_NODES);  // the 4096th node is accepted
    // Created outside the death check, so that the abort can come only from the graph walk and not
    // from the constructor.
    ggml_v2_tensor* last = ggml_v2_neg_inplace(ctx, t);
    EXPECT_DEATH(ggml_v2_build_forward_expand(g, last), "cgraph->n_nodes < GGML_V2_MAX_NODES");
    delete g;
}
