// Tensor core: context pool, arena placement, scratch, fills, tables.
#include "v1_test_util.h"

#include <thread>

using namespace v1test;
using qmre_v1::ggml_v1_table_exp_f16;
using qmre_v1::ggml_v1_table_gelu_f16;

namespace {

class CoreDeath : public ::testing::Test {
protected:
    // In this style the child process starts the test program anew instead of only forking. That
    // matters because other tests in this program start threads, and a fork with threads running
    // can hang.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Core, TypeTablesAndRecordLayout) {
    EXPECT_EQ(ggml_v1_blck_size(GGML_V1_TYPE_Q4_0), 32);
    EXPECT_EQ(ggml_v1_type_size(GGML_V1_TYPE_Q4_0), 20u);
    EXPECT_EQ(ggml_v1_type_size(GGML_V1_TYPE_Q4_1), 24u);
    EXPECT_EQ(ggml_v1_type_size(GGML_V1_TYPE_F16), 2u);
    // A block of 32 values takes 20 bytes, and 20/32 = 0.625 bytes per value; for Q4_1 it is 24/32
    // = 0.75.
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_0), 0.625f);
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_1), 0.75f);
    // The arena sums in the tests below count on these two sizes: 32 + 160 = 192 bytes for a
    // tensor without data.
    EXPECT_EQ(sizeof(ggml_v1_tensor), 160u);
    EXPECT_EQ(sizeof(ggml_v1_object), 32u);

    Ctx ctx(4096);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 3);
    ASSERT_NE(t, nullptr);
    // header, record, then the data rounded up to 16 bytes
    EXPECT_EQ((char *) t->data, (char *) t + 160);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 32u + 160u + 16u);
}

TEST(Core, PoolOf64SlotsReusesTheFreedSlot) {
    std::vector<ggml_v1_context *> ctxs;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        ggml_v1_context * c = ggml_v1_init({ 64, nullptr });
        ASSERT_NE(c, nullptr) << i;
        ctxs.push_back(c);
    }
    // A full pool is reported by a null result, not by an assertion.
    EXPECT_EQ(ggml_v1_init({ 64, nullptr }), nullptr);

    // A slot from the middle of the pool shows that init searches for a free one instead of
    // handing out slots in turn.
    ggml_v1_context * freed = ctxs[17];
    ggml_v1_free(freed);
    ggml_v1_context * again = ggml_v1_init({ 64, nullptr });
    EXPECT_EQ(again, freed);
    // The loop below frees what the list holds, so the list must name the context that now
    // occupies the slot.
    ctxs[17] = again;

    for (auto * c : ctxs) ggml_v1_free(c);
    // freeing a pointer that is no context changes nothing
    int not_a_context = 0;
    ggml_v1_free((ggml_v1_context *) &not_a_context);
    ggml_v1_context * c = ggml_v1_init({ 64, nullptr });
    EXPECT_NE(c, nullptr);
    ggml_v1_free(c);
    ggml_v1_free(c); // second free of the same slot is harmless
}

TEST(Core, InitAndFreeFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // A thread holds at most one context at a time, so the four threads need only four slots
        // and cannot exhaust the pool themselves. A failure therefore points to a race on the
        // slots.
        threads.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                // 256 bytes are enough for the single tensor, which takes 32 + 160 + 16 = 208.
                ggml_v1_context * c = ggml_v1_init({ 256, nullptr });
                if (c == nullptr) { failures++; continue; }
                if (ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4) == nullptr) failures++;
                ggml_v1_free(c);
            }
        });
    }
    for (auto & th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Core, CallerArenaIsNotFreed) {
    std::vector<char> arena(4096, 0x5a);
    ggml_v1_context * c = ggml_v1_init({ arena.size(), arena.data() });
    ASSERT_NE(c, nullptr);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4);
    ASSERT_NE(t, nullptr);
    // The object header fills the first 32 bytes of the caller's buffer and the tensor record
    // follows directly.
    EXPECT_EQ((char *) t, arena.data() + 32);
    ggml_v1_free(c);
    arena[0] = 1; // still ours (ASan reports a bad free otherwise)
    // The one tensor ends at byte 208, so this byte must still hold the fill value: init does not
    // clear a buffer it is given.
    EXPECT_EQ(arena[4000], 0x5a);
}

TEST(Core, QuantisedTensorSizes) {
    Ctx ctx(4096);
    size_t before = ggml_v1_used_mem(ctx);
    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_0, 64);
    // 64 values are two blocks of 20 bytes; the arena rounds the 40 bytes up to 48.
    EXPECT_EQ(ggml_v1_nbytes(a), 40u);
    EXPECT_EQ(ggml_v1_used_mem(ctx) - before, 192u + 48u);

    before = ggml_v1_used_mem(ctx);
    ggml_v1_tensor * b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_0, 33);
    // 33 / 32 is 1 in integer division, which leaves one block of 20 bytes, rounded up to 32.
    EXPECT_EQ(ggml_v1_used_mem(ctx) - before, 192u + 32u); // 20 bytes: the 33rd value has no storage
    EXPECT_EQ(b->nb[1], 20u);

    ggml_v1_tensor * c = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_1, 64, 3);
    EXPECT_EQ(ggml_v1_nbytes(c), 144u);
    // For block types nb[0] is the size of a whole block, not of one value. A row of 64 values is
    // two blocks of 24 bytes, and three rows make 144.
    EXPECT_EQ(c->nb[0], 24u);
    EXPECT_EQ(c->nb[1], 48u);
    EXPECT_EQ(c->nb[2], 144u);
}

TEST(Core, ArenaMissedByOneByteLeavesContextUnchanged) {
    // empty context: a 4-element F32 tensor needs 32 + 160 + 16 = 208 bytes
    Ctx ctx(207);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed 208, available 207)\n");
    // The refused tensor must not have taken any space, otherwise the smaller request below could
    // not fit.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
    float outside[4];
    const int ne[1] = { 4 };
    // With data supplied by the caller, only header and record go into the arena, and 192 bytes
    // fit into 207.
    EXPECT_NE(ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 1, ne, outside), nullptr); // a record alone: 192
}

TEST(Core, ExtentsBeyond32BitCountsAreRefused) {
    Ctx ctx(4096);
    testing::internal::CaptureStdout();
    // 65536 * 65536 is 2^32, which a 32-bit count would wrap to 0 and so accept. The negative
    // extent and the fifth dimension must be refused in the same way, with no space used.
    EXPECT_EQ(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 65536, 65536), nullptr);
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, -4), nullptr);
    EXPECT_EQ(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 5, std::vector<int>(5, 1).data()), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
}

TEST(Core, ScratchPlacement) {
    Ctx ctx(4096);
    std::vector<char> scratch(64);
    // The call returns the offset reached in the scratch set before; with none set that is 0.
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 0, scratch.size(), scratch.data() }), 0u);

    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, scratch.data());
    // Only header and record come from the arena, because the data went to the scratch buffer.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 192u);

    ggml_v1_tensor * k = ggml_v1_new_f32(ctx, 2.5f); // always in the arena
    EXPECT_EQ((char *) k->data, (char *) k + 160);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 192u + 192u + 16u);
    EXPECT_EQ(ggml_v1_get_f32_1d(k, 0), 2.5f);

    // scratch too small: message, nothing changes
    testing::internal::CaptureStdout();
    // 13 floats need 52 bytes, but the first tensor moved the offset to 16, which leaves 48 of the
    // 64.
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 13), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n");

    // offs moved by 16 for the first tensor
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 0, 0, nullptr }), 16u);
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 0, 0, nullptr }), 0u);
}

TEST(Core, FillsAndAccessorsPerType) {
    Ctx ctx(1 << 16);
    struct Case { ggml_v1_type type; int32_t set_i; int32_t get_i; float set_f; float get_f; };
    const Case cases[] = {
        { GGML_V1_TYPE_I8,  300, 44, -2.7f, -2.0f },      // low 8 bits; truncated toward zero
        { GGML_V1_TYPE_I16, 70000, 4464, 1e4f + 0.9f, 10000.0f },
        { GGML_V1_TYPE_I32, -7, -7, -2.7f, -2.0f },
        { GGML_V1_TYPE_F16, 3, 3, 1.0f, 1.0f },
        { GGML_V1_TYPE_F32, 5, 5, -2.7f, -2.7f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.type);
        ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx, c.type, 3, 2);
        ggml_v1_set_i32(t, c.set_i);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_v1_get_i32_1d(t, i), c.get_i);
        ggml_v1_set_f32(t, c.set_f);
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(t, i), c.get_f);
        // The flat index runs through the rows: in a tensor of 3 by 2, index 4 is the middle
        // element of the second row.
        ggml_v1_set_i32_1d(t, 4, 9);
        EXPECT_EQ(ggml_v1_get_i32_1d(t, 4), 9);
        ggml_v1_set_f32_1d(t, 5, 2.0f);
        EXPECT_EQ(ggml_v1_get_f32_1d(t, 5), 2.0f);
    }

    ggml_v1_tensor * h = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    ggml_v1_set_f32(h, 1.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(((uint16_t *) h->data)[i], 0x3C00);

    ggml_v1_tensor * f = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ggml_v1_set_f32(f, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(f, 0), -2);

    // fills write ne[0] elements of every row through nb[1] (a padded view)
    std::vector<float> back(8, 7.0f);
    // Rows of 3 floats lie 16 bytes apart, so the fourth float of each row is padding. The 7s that
    // remain at indices 3 and 7 show that the fill follows the stride and does not run straight
    // through memory.
    ggml_v1_tensor * v = ggml_v1_view_2d(ctx, f32_tensor(ctx, { 8 }, back), 3, 2, 16, 0);
    ggml_v1_set_f32(v, 1.0f);
    const float * d = f32(v->src0);
    EXPECT_EQ(std::vector<float>(d, d + 8), (std::vector<float>{ 1, 1, 1, 7, 1, 1, 1, 7 }));
}

TEST(Core, HalfPrecisionTables) {
    Ctx ctx(64); // the first init fills the tables
    // The tables are indexed by the bit pattern of a half and hold bit patterns. 0x3C00 is 1.0, so
    // this entry is GELU of 1, about 0.8413; the exponential of 0 is 1.0 again.
    EXPECT_EQ(ggml_v1_table_gelu_f16[0x3C00], 0x3ABB);
    EXPECT_EQ(ggml_v1_table_gelu_f16[0x0000], 0x0000);
    EXPECT_EQ(ggml_v1_table_exp_f16[0x0000], 0x3C00);
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x3ABB), 0.84130859375f);
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f), 0x3C00);
    // nearest even: 1 + 2^-11 lies halfway between 1 and the next half
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 1.0f/2048), 0x3C00);
    // 1 + 3/2048 lies halfway between 0x3C01 and 0x3C02, and the tie goes to the even pattern.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 3.0f/2048), 0x3C02);
    // The step of 97 samples patterns across the whole range, both signs included. NaN is left out
    // because it does not compare equal even to itself.
    for (int h = 0; h < 65536; h += 97) {
        const float x = from_half((uint16_t) h);
        if (std::isnan(x)) continue;
        EXPECT_EQ(ggml_v1_fp16_to_fp32((uint16_t) h), x);
    }
}

TEST(Core, ViewTensorTakesContiguousStrides) {
    Ctx ctx(4096);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 6);
    ggml_v1_tensor * t = ggml_v1_transpose(ctx, a);
    // The transposed tensor has extents 6 and 4 but strides of 16 and 4 bytes. The view takes over
    // the extents and computes fresh strides, 4 and 6 * 4 = 24, over the same data, so it reads
    // the memory in storage order and not as a transpose.
    ggml_v1_tensor * v = ggml_v1_view_tensor(ctx, t);
    EXPECT_EQ(v->ne[0], 6);
    EXPECT_EQ(v->ne[1], 4);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 24u);
    EXPECT_EQ(v->data, a->data);
    ggml_v1_tensor * d = ggml_v1_dup_tensor(ctx, t);
    EXPECT_NE(d->data, a->data);
    EXPECT_EQ(d->nb[1], 24u);
}

TEST(Core, ClocksAndObjectListing) {
    const int64_t t0 = ggml_v1_time_us();
    const int64_t m0 = ggml_v1_time_ms();
    EXPECT_GE(ggml_v1_time_us(), t0);
    EXPECT_GE(ggml_v1_time_ms(), m0);
    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);

    Ctx ctx(4096);
    ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 20);
    testing::internal::CaptureStdout();
    ggml_v1_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_v1_print_objects: objects in context "), std::string::npos);
    // The first object starts behind its 32-byte header and takes 160 + 16 bytes. The next one
    // begins at 32 + 176 + 32 = 240, and its 20 data bytes round up to 32, which gives 192.
    EXPECT_NE(out.find(" - ggml_v1_object: offset = 32, size = 176, next = 0x"), std::string::npos);
    // "(nil)" is how glibc prints a null pointer, here the end of the object list.
    EXPECT_NE(out.find(" - ggml_v1_object: offset = 240, size = 192, next = (nil)\n"), std::string::npos);
    EXPECT_NE(out.find("ggml_v1_print_objects: --- end ---\n"), std::string::npos);
}

TEST_F(CoreDeath, AccessorAssertions) {
    Ctx ctx(4096);
    ggml_v1_tensor * q = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_0, 32);
    // A single value of a block type cannot be addressed, so the accessors abort. The abort
    // happens in a child process, and the context here stays usable.
    EXPECT_DEATH(ggml_v1_get_f32_1d(q, 0), assert_re("false"));
    EXPECT_DEATH(ggml_v1_set_i32(q, 1), assert_re("false"));
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 6);
    ggml_v1_tensor * t = ggml_v1_transpose(ctx, a);
    // The transpose leaves nb[0] at 16 bytes, the old row stride, where the flat accessor requires
    // 4. For the half-precision tensor below it is 8 instead of 2.
    EXPECT_DEATH(ggml_v1_get_f32_1d(t, 0), assert_re("tensor->nb[0] == sizeof(float)"));
    ggml_v1_tensor * h = ggml_v1_transpose(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 4, 6));
    EXPECT_DEATH(ggml_v1_set_i32_1d(h, 0, 1), assert_re("tensor->nb[0] == sizeof(ggml_v1_fp16_t)"));
}

} // namespace
