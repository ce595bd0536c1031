// The key-value cache cells: slot search, sequence operations, shifting and the attended
// extent, on caches without tensors.
#include <gtest/gtest.h>

#include "runtime/graph/llama_kv_cache.h"

namespace {

void make_cache(llama_kv_cache &c, uint32_t size) {
    c.size = size;
    c.cells.resize(size);
}

// Places n tokens of one sequence at positions p0.. through the slot search.
bool place(llama_kv_cache &c, int n, llama_pos p0, llama_seq_id seq) {
    // The batch borrows raw pointers into these vectors, so they must stay alive and unresized
    // until the slot search returns. ids has its full length from the start because id_ptrs holds
    // the addresses of its elements.
    std::vector<llama_pos> pos(n);
    std::vector<int32_t> n_seq(n, 1);
    std::vector<llama_seq_id> ids(n, seq);
    std::vector<llama_seq_id *> id_ptrs(n);
    for (int i = 0; i < n; ++i) {
        pos[i] = p0 + i;
        id_ptrs[i] = &ids[i];
    }
    llama_batch b = {n, nullptr, nullptr, pos.data(), n_seq.data(), id_ptrs.data(), nullptr, 0, 0, 0};
    // On success the cells are filled and head is left on the first of them; place_and_advance is
    // for callers that need head past the tokens.
    return llama_kv_cache_find_slot(c, b);
}

bool place_and_advance(llama_kv_cache &c, int n, llama_pos p0, llama_seq_id seq) {
    if (!place(c, n, p0, seq)) return false;
    llama_kv_cache_advance(c, n);
    return true;
}

TEST(KvCache, RemoveCutsTheTailAndPointsHeadAtIt) {
    llama_kv_cache c;
    make_cache(c, 16);
    ASSERT_TRUE(place_and_advance(c, 8, 0, 0));
    // An end of -1 leaves the range open, so cells 5, 6 and 7 are freed and head moves back to the
    // first of them.
    llama_kv_cache_remove_cells(c, 0, 5, -1);
    EXPECT_EQ(c.head, 5u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.cells[i].pos, i < 5 ? i : -1) << i;

    // nothing matches: head stays
    c.head = 3;
    llama_kv_cache_remove_cells(c, 0, 100, 200);
    EXPECT_EQ(c.head, 3u);

    // every sequence, every position
    llama_kv_cache_remove_cells(c, -1, -1, -1);
    EXPECT_EQ(c.head, 0u);
    for (const auto &cell : c.cells) EXPECT_EQ(cell.pos, -1);
}

TEST(KvCache, CopyKeepAndClear) {
    llama_kv_cache c;
    make_cache(c, 8);
    ASSERT_TRUE(place_and_advance(c, 4, 0, 0));
    // A head of 6 makes both outcomes visible: the self copy must leave it, the real copy must set
    // it to 0.
    c.head = 6;
    llama_kv_cache_seq_cp_cells(c, 1, 1, -1, -1);
    EXPECT_EQ(c.head, 6u) << "copying a sequence onto itself changes nothing";
    // The copy tags existing cells: those at positions 2 and 3 gain sequence 1 beside sequence 0,
    // while cell 1 lies before the range.
    llama_kv_cache_seq_cp_cells(c, 0, 1, 2, -1);
    EXPECT_EQ(c.head, 0u);
    EXPECT_FALSE(c.cells[1].has_seq_id(1));
    EXPECT_TRUE(c.cells[2].has_seq_id(1));

    llama_kv_cache_seq_keep_cells(c, 1);
    EXPECT_EQ(c.cells[0].pos, -1);
    EXPECT_EQ(c.cells[2].seq_id, std::set<llama_seq_id>{1});
    EXPECT_EQ(c.head, 0u);

    c.has_shift = true;
    llama_kv_cache_clear_cells(c);
    EXPECT_TRUE(c.has_shift) << "clearing keeps a pending shift";
    for (const auto &cell : c.cells) EXPECT_TRUE(cell.seq_id.empty());
}

TEST(KvCache, ShiftAccumulatesDeltasFreesBelowZeroAndClearsAtAdvance) {
    llama_kv_cache c;
    make_cache(c, 16);
    ASSERT_TRUE(place_and_advance(c, 10, 0, 0));
    llama_kv_cache_seq_shift_cells(c, 0, 4, -1, -4);
    EXPECT_TRUE(c.has_shift);
    EXPECT_EQ(c.cells[4].pos, 0);
    EXPECT_EQ(c.cells[4].delta, -4);
    EXPECT_EQ(c.head, 0u) << "nothing freed";
    // Cells 0 and 1 drop below zero, and so do cells 4 and 5, which the first shift had moved to
    // positions 0 and 1. Cell 4 still records -4 - 2 = -6 although it is freed.
    llama_kv_cache_seq_shift_cells(c, 0, 0, -1, -2);
    EXPECT_EQ(c.cells[4].delta, -6);
    EXPECT_EQ(c.cells[0].pos, -1) << "position 0 shifted below 0 is freed";
    EXPECT_EQ(c.cells[1].pos, -1);
    EXPECT_EQ(c.cells[2].pos, 0);
    EXPECT_EQ(c.head, 0u) << "head at the first freed cell";

    // no cell matches: head 0, the flag as it was
    c.has_shift = false;
    // Unlike a removal without a match, which leaves head alone, a shift without one resets it,
    // here from 5 to 0.
    c.head = 5;
    llama_kv_cache_seq_shift_cells(c, 7, -1, -1, 3);
    EXPECT_FALSE(c.has_shift);
    EXPECT_EQ(c.head, 0u);

    c.has_shift = true;
    llama_kv_cache_advance(c, 1);
    EXPECT_FALSE(c.has_shift);
    for (const auto &cell : c.cells) EXPECT_EQ(cell.delta, 0);
}

TEST(KvCache, SlotSearchWrapsAndFailsWhenFull) {
    llama_kv_cache c;
    make_cache(c, 512);
    // A slot is one contiguous run, and 510 + 8 = 518 would pass the last of the 512 cells.
    c.head = 510;
    ASSERT_TRUE(place(c, 8, 0, 0));
    EXPECT_EQ(c.head, 0u) << "the search restarts at cell 0";

    llama_kv_cache full;
    make_cache(full, 8);
    ASSERT_TRUE(place_and_advance(full, 8, 0, 0));
    EXPECT_FALSE(place(full, 1, 8, 0));
    EXPECT_FALSE(place(full, 9, 0, 0)) << "more tokens than cells";

    // a hole of 3 cells between used ones takes 3 tokens but not 4
    llama_kv_cache_remove_cells(full, 0, 2, 5);
    EXPECT_TRUE(place(full, 3, 20, 1));
    EXPECT_EQ(full.head, 2u);
    EXPECT_EQ(full.cells[3].pos, 21);
    llama_kv_cache_advance(full, 3);
    // This reopens the same hole, so the refusal below comes from the used cell 5, not from a full
    // cache.
    llama_kv_cache_remove_cells(full, 1, -1, -1);
    EXPECT_FALSE(place(full, 4, 0, 0));
}

TEST(KvCache, AttendedExtent) {
    struct row {
        // want is the used extent raised to at least 32 and capped by n_ctx: 10 gives 32, 100
        // stays 100 without rounding, and a context of 16 gives 16.
        uint32_t size, used, n_ctx, want;
    } rows[] = {{512, 10, 512, 32}, {512, 100, 512, 100}, {512, 1, 512, 32}, {16, 16, 16, 16}, {512, 0, 512, 32}};
    for (const row &r : rows) {
        llama_kv_cache c;
    make_cache(c, r.size);
        if (r.used) {
            ASSERT_TRUE(place(c, (int)r.used, 0, 0));
        }
        EXPECT_EQ(llama_kv_cache_attended_extent(c, r.n_ctx), r.want) << r.used << " of " << r.size;
    }
}

TEST(KvCache, PrintText) {
    llama_kv_cache c;
    make_cache(c, 2);
    EXPECT_EQ(llama_kv_cache_print_text(c), "\n0= pos:-1 delta:0\n1= pos:-1 delta:0\n");
}

} // namespace
