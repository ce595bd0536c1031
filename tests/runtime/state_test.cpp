// State blobs and session files: a restored context continues exactly as the saved one,
// the blob keeps its byte layout, and blobs and files that do not fit the context are
// refused without changing anything.
#include <cmath>
#include <cstring>
#include <fstream>

#include "decode_support.h"
#include "runtime/sampling/llama_sampling.h"
#include "runtime/files/llama_state.h"

using namespace decode_test;

namespace {

// A tiny two-layer model plus the parameters for contexts on it. Tests make several contexts from
// one fixture, so a saved and a restored context share the same weights and differ only in what
// the blob has to carry.
struct state_fixture {
    std::unique_ptr<model_holder> model;
    llama_context_params params;
    std::vector<llama_token> prompt = {1, 5, 9, 3, 7, 2};

    // Both flags change what a blob holds: f16_kv sets the width of a cached value (2 bytes
    // instead of 4), and embedding decides whether the embedding section has any floats.
    explicit state_fixture(bool f16_kv = false, bool embedding = false) {
        fixtures::model_recipe s = tiny_recipe("llama", GGML_TYPE_F32);
        // With this grouping a cached row is half as wide as an embedding row, so code that mixes
        // up the two widths gives wrong offsets and sizes here.
        s.n_head_kv = 2; // grouped keys and values: n_embd_gqa 32 of n_embd 64
        model = load_model(s);
        params = context_params(32, false, f16_kv);
        params.embedding = embedding;
    }

    // Works on a copy of params, so the seed applies to this context alone. Other edits to params
    // affect the contexts made after them, which the test with another context size relies on. The
    // raw pointer goes to the caller, and the tests put it in a context_holder.
    llama_context *context(uint32_t seed = 7) {
        llama_context_params p = params;
        p.seed = seed;
        rt_test::log_capture quiet;
        return llama_new_context_with_model(model->model, p);
    }

    // Decodes the six prompt tokens as sequence 0 at positions 0 to 5, so the cache head stands at
    // 6 and the next free position is prompt.size().
    llama_context *prompted(uint32_t seed = 7) {
        llama_context *ctx = context(seed);
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a pointer.
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t)prompt.size(), 0, 0)), 0);
        return ctx;
    }
};

// Saves the state into a buffer of the size the context reports, which is an upper bound, and
// trims it to the bytes written. The trim matters: tests compare blob.size() with the count that
// loading returns, and compare whole blobs for equality.
std::vector<uint8_t> copy_state(llama_context *ctx) {
    std::vector<uint8_t> blob(llama_get_state_size(ctx));
    const size_t n = llama_copy_state_data(ctx, blob.data());
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, blob.size());
    blob.resize(n);
    return blob;
}

// Copies the row out of the context's own buffer. A bare pointer would show the new values after
// the next decode or restore, and a before-and-after comparison would compare the buffer with
// itself.
std::vector<float> logits_of(llama_context *ctx) {
    const float *l = llama_get_logits(ctx);
    return std::vector<float>(l, l + llama_n_vocab(llama_get_model(ctx)));
}

// Draws one token with the context's own random generator and so advances it. Two contexts stay
// comparable only if both make the same number of draws. The logits are copied, so the temperature
// step leaves the context's row alone.
llama_token seeded_draw(llama_context *ctx) {
    std::vector<llama_token_data> cand;
    const std::vector<float> l = logits_of(ctx);
    for (size_t i = 0; i < l.size(); ++i) cand.push_back({(llama_token)i, l[i], 0.0f});
    llama_token_data_array arr = {cand.data(), cand.size(), false};
    // A temperature above 1 flattens the distribution, which makes the result depend more on the
    // generator and less on one dominant logit.
    llama_sample_temp(nullptr, &arr, 1.5f);
    return llama_sample_token(ctx, &arr);
}

// The batch points at the parameter t, which lives until the decode has returned. A failing ASSERT
// leaves only this helper; the calling test goes on.
void decode_one(llama_context *ctx, llama_token t, llama_pos pos) {
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&t, 1, pos, 0)), 0);
}

// Where the fields of a blob are, read with the blob's own counts.
struct blob_layout {
    // All of these are byte offsets from the start of the blob. The names ending in cap, size and
    // head give the place of a count, not its value.
    size_t logits_cap, logits_size, embedding_size, kv_buf_size, kv_head, kv_size, k_block, v_block, cells;
};

// Walks the sections in order, since each offset depends on the counts before it. Nothing is
// checked against the blob's length, so it must get a well-formed blob; edits are applied
// afterwards with the offsets found here. block_bytes_per_cell is element size x n_embd_gqa x
// n_layer, for example 4 x 32 x 2 = 256.
blob_layout layout_of(const std::vector<uint8_t> &b, size_t block_bytes_per_cell) {
    auto u64 = [&](size_t at) {
        uint64_t v;
        // memcpy because the fields are packed and need not be aligned for a 64-bit read.
        memcpy(&v, b.data() + at, 8);
        return (size_t)v;
    };
    blob_layout l;
    // The generator has an 8-byte length and then a fixed area of 65536 bytes, however short its
    // text is. That puts the logits capacity at 65544, the logits size at 65552 and the first
    // logit at 65560.
    l.logits_cap = 8 + 65536;
    l.logits_size = l.logits_cap + 8;
    // Steps over the capacity's worth of floats, not the size's, because the logits area keeps its
    // full width when there are no logits.
    l.embedding_size = l.logits_size + 8 + 4 * u64(l.logits_cap);
    l.kv_buf_size = l.embedding_size + 8 + 4 * u64(l.embedding_size);
    l.kv_head = l.kv_buf_size + 8;
    l.kv_size = l.kv_head + 4;
    uint32_t kv_head;
    memcpy(&kv_head, b.data() + l.kv_head, 4);
    l.k_block = l.kv_size + 4;
    // The blocks hold kv_head cells, not the whole cache. With six cells of 256 bytes each block
    // takes 1536 bytes, and with none both blocks vanish and the cell records follow at once.
    l.v_block = l.k_block + block_bytes_per_cell * kv_head;
    l.cells = l.v_block + block_bytes_per_cell * kv_head;
    return l;
}

// Overwrites sizeof(T) bytes at an offset without a bounds check. Callers name T explicitly so
// that the width matches the field: a plain 0 would deduce int and change only half of a 64-bit
// count.
template <typename T> void poke(std::vector<uint8_t> &b, size_t at, T v) { memcpy(b.data() + at, &v, sizeof(T)); }

// The values of layer 0 of the fixture's prompt, computed from the weights in the blob's
// layout: for each channel, one value per cell.
std::vector<double> layer0_values(const state_fixture &fx) {
    const uint32_t n_embd = 64, n_embd_gqa = 32, n_cells = (uint32_t)fx.prompt.size();
    reference::model m;
    EXPECT_TRUE(reference::load(fx.model->path, m));
    // A failed load has already been recorded above. The empty result then stops the caller at its
    // ASSERT on the size, before it compares anything.
    if (m.tensors.empty()) return {};
    const reference::tensor &embd = m.get("token_embd.weight");
    // Layer 0 can be checked by hand because its input is the bare token embedding, with no
    // attention before it. Values are used rather than keys because the rotary position encoding
    // is applied to keys and queries only.
    const reference::tensor &norm = m.get("blk.0.attn_norm.weight");
    const reference::tensor &wv = m.get("blk.0.attn_v.weight");
    std::vector<double> out((size_t)n_embd_gqa * n_cells);
    for (uint32_t cell = 0; cell < n_cells; ++cell) {
        const float *x = &embd.data[(size_t)fx.prompt[cell] * n_embd];
        double ss = 0.0;
        for (uint32_t i = 0; i < n_embd; ++i) ss += (double)x[i] * x[i];
        // RMS normalization: divide by the root of the mean square, with epsilon inside the root.
        // The learned per-channel scale is multiplied in below.
        const double inv = 1.0 / std::sqrt(ss / n_embd + m.norm_rms_eps);
        for (uint32_t ch = 0; ch < n_embd_gqa; ++ch) {
            double v = 0.0;
            for (uint32_t i = 0; i < n_embd; ++i) v += wv.data[(size_t)ch * n_embd + i] * (x[i] * inv * norm.data[i]);
            // Channel-major order, the transposed layout that the blob uses: with six cells,
            // channel 2 of cell 3 is at 2 x 6 + 3 = 15.
            out[(size_t)ch * n_cells + cell] = v;
        }
    }
    return out;
}

// Follows a saved and a restored context through restore, draw, decode and a second draw, and ends
// by comparing their complete blobs. Exact equality is demanded throughout, since both run the
// same computation on the same bits.
TEST(StateFiles, RestoreContinuesWithTheSameLogitsAndDraws) {
    for (bool f16_kv : {false, true}) {
        state_fixture fx(f16_kv, /*embedding*/ true);
        ASSERT_NE(fx.model->model, nullptr);
        context_holder a, b;
        a.ctx = fx.prompted(7);
        b.ctx = fx.context(99); // another seed, an empty cache
        const std::vector<uint8_t> blob = copy_state(a.ctx);
        {
            rt_test::log_capture cap;
            // The cast is there because the C function takes a non-const pointer. The result is
            // the number of bytes consumed, so equality means that the whole blob was read and
            // nothing after it.
            EXPECT_EQ(llama_set_state_data(b.ctx, const_cast<uint8_t *>(blob.data())), blob.size()) << cap.text();
        }
        // b has decoded nothing yet, so its logits and embedding can only come from the blob.
        EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx));
        EXPECT_EQ(b.ctx->embedding, a.ctx->embedding);
        EXPECT_EQ(b.ctx->kv_self.head, a.ctx->kv_self.head);
        EXPECT_EQ(llama_get_kv_cache_token_count(b.ctx), (int)fx.prompt.size());

        // the next seeded draw, then the logits of the token it drew
        const llama_token ta = seeded_draw(a.ctx), tb = seeded_draw(b.ctx);
        // b was created with seed 99, so equal draws show that the generator's state was restored
        // and not merely seeded again.
        EXPECT_EQ(ta, tb) << "f16_kv " << f16_kv;
        // The prompt took positions 0 to 5, so the drawn token goes to position 6 in both
        // contexts.
        decode_one(a.ctx, ta, (llama_pos)fx.prompt.size());
        decode_one(b.ctx, tb, (llama_pos)fx.prompt.size());
        EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx)) << "f16_kv " << f16_kv;
        EXPECT_EQ(seeded_draw(a.ctx), seeded_draw(b.ctx));
        // the same state again gives the same blob
        EXPECT_EQ(copy_state(a.ctx), copy_state(b.ctx));
    }
}

// Pins the byte layout by reading the fields at computed offsets and comparing them with values
// worked out independently. A change of format that saving and loading both follow would pass the
// round-trip tests but fail here.
TEST(StateFiles, BlobLayoutCarriesTheValuesTransposed) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a;
    a.ctx = fx.prompted();
    const std::vector<uint8_t> blob = copy_state(a.ctx);

    const uint32_t n_embd_gqa = 32, n_layer = 2, n_cells = (uint32_t)fx.prompt.size();
    const blob_layout l = layout_of(blob, 4 * n_embd_gqa * n_layer);
    uint64_t rng_size, logits_cap, logits_size, kv_buf_size;
    uint32_t kv_head, kv_size;
    memcpy(&rng_size, blob.data(), 8);
    memcpy(&logits_cap, blob.data() + l.logits_cap, 8);
    memcpy(&logits_size, blob.data() + l.logits_size, 8);
    memcpy(&kv_buf_size, blob.data() + l.kv_buf_size, 8);
    memcpy(&kv_head, blob.data() + l.kv_head, 4);
    memcpy(&kv_size, blob.data() + l.kv_size, 4);
    EXPECT_GT(rng_size, 0u);
    // This is the first byte after the text. The zero padding keeps blobs of equal states
    // byte-identical, on which the whole-blob comparisons in other tests depend.
    EXPECT_EQ(blob[8 + rng_size], 0) << "the generator's text is followed by zeros";
    EXPECT_EQ(logits_cap, (uint64_t)llama_n_vocab(fx.model->model));
    EXPECT_EQ(logits_size, logits_cap);
    // The recorded buffer size covers keys and values for all 32 cells, 2 x 4 x 32 x 32 x 2 =
    // 16384 bytes, although only six cells' data is stored.
    EXPECT_EQ(kv_buf_size, (uint64_t)2 * 4 * n_embd_gqa * 32 * n_layer);
    EXPECT_EQ(kv_head, n_cells);
    EXPECT_EQ(kv_size, 32u);
    // A used cell's record is a position, a sequence count and one id, 16 bytes; a free cell has
    // no id and takes 12. Here that is 6 x 16 + 26 x 12 = 408 bytes after the V block.
    EXPECT_EQ(blob.size(), l.cells + n_cells * (4 + 8 + 4) + (kv_size - n_cells) * (4 + 8));

    // The values of layer 0 computed here from the weights: for each channel, one value
    // per cell, in the V block's first n_embd_gqa x kv_head floats.
    const std::vector<double> want = layer0_values(fx);
    ASSERT_EQ(want.size(), (size_t)n_embd_gqa * n_cells);
    // Layer 0 comes first in the block, so its 32 x 6 = 192 floats start right at v_block.
    const float *v_block = (const float *)(blob.data() + l.v_block);
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - v_block[i]));
    // A tolerance is needed because the expected values are computed in double and the cache holds
    // floats.
    EXPECT_LT(worst, 1e-5);
    // the cell records: position, one sequence, id 0
    int32_t pos;
    uint64_t n_seq;
    // The record of cell 2. The offset 2 x 16 holds because the two cells before it are used and
    // belong to one sequence each.
    memcpy(&pos, blob.data() + l.cells + 2 * 16, 4);
    memcpy(&n_seq, blob.data() + l.cells + 2 * 16 + 4, 8);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(n_seq, 1u);
}

// A 16-bit cache keeps its values as it likes; its blob carries them transposed all the
// same, and loads back into a context that continues exactly as the saved one.
TEST(StateFiles, BlobOfA16BitCacheCarriesTheValuesTransposed) {
    state_fixture fx(/*f16_kv*/ true);
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    const uint32_t n_embd_gqa = 32, n_layer = 2;
    // Two bytes per element give 128 bytes per cell, so the V block starts at a different offset
    // than in the 32-bit case.
    const blob_layout l = layout_of(blob, 2 * n_embd_gqa * n_layer);
    const std::vector<double> want = layer0_values(fx);
    ASSERT_EQ(want.size(), (size_t)n_embd_gqa * fx.prompt.size());
    const ggml_fp16_t *v_block = (const ggml_fp16_t *)(blob.data() + l.v_block);
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        // The error is close to absolute for small values and relative for large ones. Rounding to
        // a half float costs up to about 0.0005 of a value, which the limit of 0.001 below allows.
        worst = std::max(worst, std::fabs(want[i] - ggml_fp16_to_fp32(v_block[i])) / (1.0 + std::fabs(want[i])));
    }
    EXPECT_LT(worst, 1e-3);

    b.ctx = fx.context();
    EXPECT_EQ(llama_set_state_data(b.ctx, const_cast<uint8_t *>(blob.data())), blob.size());
    // Saving the restored context again gives the same bytes, so converting to the transposed form
    // and back loses nothing.
    EXPECT_EQ(copy_state(b.ctx), blob);
    decode_one(a.ctx, 4, (llama_pos)fx.prompt.size());
    decode_one(b.ctx, 4, (llama_pos)fx.prompt.size());
    EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx));
}

TEST(StateFiles, UsedCellsPastTheHeadAreKept) {
    // A context shift leaves used cells past the head; their keys and values are saved too.
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    // The end of the range is exclusive, so this removes positions 1 and 2 and leaves two free
    // cells in the middle.
    llama_kv_cache_seq_rm(a.ctx, 0, 1, 3);
    // Moves positions 3, 4 and 5 down to 1, 2 and 3; a negative end means no upper limit. The next
    // token therefore gets position 4.
    llama_kv_cache_seq_shift(a.ctx, 0, 3, -1, -2);
    decode_one(a.ctx, 4, 4);
    // The test means something only in this state: the head is below 6 while cells after it are
    // still in use. A save that stopped at the head would lose them.
    ASSERT_LT(a.ctx->kv_self.head, (uint32_t)fx.prompt.size());
    b.ctx = fx.context();
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    ASSERT_EQ(llama_set_state_data(b.ctx, const_cast<uint8_t *>(blob.data())), blob.size());
    // the head comes back where it was, not at the count of saved cells
    EXPECT_EQ(b.ctx->kv_self.head, a.ctx->kv_self.head);
    // Decoding attends to the cells past the head, so missing keys or values would show in the
    // logits compared below.
    decode_one(a.ctx, 8, 5);
    decode_one(b.ctx, 8, 5);
    EXPECT_LT(row_error(llama_get_logits(b.ctx), logits_of(a.ctx)), 1e-5);
    EXPECT_EQ(b.ctx->kv_self.head, a.ctx->kv_self.head);
}

TEST(StateFiles, ARestoredCacheFillsTheCellsTheSavedOneWould) {
    // freed cells between used ones and the head at 0 (a copy of the sequence puts it there,
    // as a context shift does): the restored cache puts the next tokens where the saved one
    // puts them
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    // Frees the cells of positions 1 and 2, while those before and after them stay in use.
    llama_kv_cache_seq_rm(a.ctx, 0, 1, 3);
    llama_kv_cache_seq_cp(a.ctx, 0, 1, -1, -1);
    // Guards the setup: with the head elsewhere the search for a free cell would start at another
    // place and the case would not be covered.
    ASSERT_EQ(a.ctx->kv_self.head, 0u);
    b.ctx = fx.context();
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    ASSERT_EQ(llama_set_state_data(b.ctx, const_cast<uint8_t *>(blob.data())), blob.size());
    // Two cells were freed, so two tokens are decoded, at positions 6 and 7. Comparing each cell's
    // position after each one shows the placement itself, which equal logits alone would not.
    for (llama_pos pos : {(llama_pos)fx.prompt.size(), (llama_pos)fx.prompt.size() + 1}) {
        decode_one(a.ctx, 8, pos);
        decode_one(b.ctx, 8, pos);
        EXPECT_EQ(b.ctx->kv_self.head, a.ctx->kv_self.head);
        // ASSERT, because the loop below indexes both vectors with one bound.
        ASSERT_EQ(b.ctx->kv_self.cells.size(), a.ctx->kv_self.cells.size());
        for (size_t i = 0; i < a.ctx->kv_self.cells.size(); ++i) {
            EXPECT_EQ(b.ctx->kv_self.cells[i].pos, a.ctx->kv_self.cells[i].pos) << "cell " << i;
        }
        EXPECT_LT(row_error(llama_get_logits(b.ctx), logits_of(a.ctx)), 1e-5);
    }
}

// Loads the state of a context that has decoded nothing into one that has. The cache is emptied,
// while the logits stay because the blob has none to put in their place.
TEST(StateFiles, EmptyLogitsAndAnEmptyCache) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder fresh, used;
    fresh.ctx = fx.context();
    used.ctx = fx.prompted();
    // Taken before the restore, as the context's own row is what the restore might overwrite.
    const std::vector<float> before = logits_of(used.ctx);
    const std::vector<uint8_t> blob = copy_state(fresh.ctx);
    // no logits: the capacity's worth of zero bytes; no used cell: empty K and V blocks
    const blob_layout l = layout_of(blob, 4 * 32 * 2);
    // With a cell count of 0 both blocks have zero bytes, so the cell records start where the K
    // block would.
    EXPECT_EQ(l.cells, l.k_block);
    for (size_t i = l.logits_size + 8; i < l.embedding_size; ++i) ASSERT_EQ(blob[i], 0);
    ASSERT_EQ(llama_set_state_data(used.ctx, const_cast<uint8_t *>(blob.data())), blob.size());
    EXPECT_EQ(logits_of(used.ctx), before) << "a blob without logits leaves them";
    EXPECT_EQ(llama_get_kv_cache_token_count(used.ctx), 0);
    // A position of -1 marks a free cell. Every cell is checked, so none of the six used ones may
    // survive the restore.
    for (const llama_kv_cell &cell : used.ctx->kv_self.cells) EXPECT_EQ(cell.pos, -1);
}

// Loading must clear a cell's old sequences before it adds the saved ones. A merge would leave 0,
// 1 and 2 in cell 0 instead of 2 alone.
TEST(StateFiles, RestoreReplacesEachCellsSequences) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    b.ctx = fx.prompted();
    llama_kv_cache_seq_cp(b.ctx, 0, 1, -1, -1); // cells hold sequences 0 and 1
    llama_kv_cache_seq_cp(a.ctx, 0, 2, -1, -1);
    llama_kv_cache_seq_keep(a.ctx, 2); // cells hold sequence 2 only
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    ASSERT_EQ(llama_set_state_data(b.ctx, const_cast<uint8_t *>(blob.data())), blob.size());
    EXPECT_EQ(b.ctx->kv_self.cells[0].seq_id, std::set<llama_seq_id>({2}));
}

// --- session files

struct session_file {
    rt_test::temp_file file{"session"};
};

// Saves tokens and state to a file, loads them into a context with another seed, checks that both
// continue alike, and then reads the raw header bytes.
TEST(SessionFiles, RoundTripGivesTheTokensAndTheState) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    b.ctx = fx.context(3);
    session_file s;
    ASSERT_TRUE(llama_save_session_file(a.ctx, s.file.path.c_str(), fx.prompt.data(), fx.prompt.size()));
    // Must be measured before the decode below. One more used cell would add 2 x 256 bytes of keys
    // and values and 4 bytes for its sequence id, and the file size check at the end would fail.
    const size_t blob_size = copy_state(a.ctx).size();

    std::vector<llama_token> tokens(fx.prompt.size(), -1);
    size_t n = 0;
    ASSERT_TRUE(llama_load_session_file(b.ctx, s.file.path.c_str(), tokens.data(), tokens.size(), &n))
        << "a count equal to the capacity is accepted";
    EXPECT_EQ(n, fx.prompt.size());
    EXPECT_EQ(tokens, fx.prompt);
    EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx));
    decode_one(a.ctx, 11, (llama_pos)fx.prompt.size());
    decode_one(b.ctx, 11, (llama_pos)fx.prompt.size());
    EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx));

    // the header: magic, version, the hyper-parameters, the count, the tokens, then the blob
    std::ifstream in(s.file.path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fixed header is 80 bytes: 8 for magic and version, 68 for the hyper-parameters from
    // offset 8, and 4 for the token count at 76.
    ASSERT_GT(bytes.size(), 80u);
    // Numbers are little-endian, so the magic 0x6767736e appears as 6e 73 67 67, followed by
    // version 2.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              std::vector<uint8_t>({0x6e, 0x73, 0x67, 0x67, 2, 0, 0, 0}));
    uint32_t n_vocab, count;
    memcpy(&n_vocab, bytes.data() + 8 + 4, 4);
    memcpy(&count, bytes.data() + 76, 4);
    EXPECT_EQ(n_vocab, (uint32_t)llama_n_vocab(fx.model->model));
    EXPECT_EQ(count, fx.prompt.size());
    // What remains after the header and the 4-byte tokens, here 80 + 24 = 104 bytes, must be
    // exactly the blob with no padding or trailer.
    EXPECT_EQ(bytes.size() - 80 - 4 * count, blob_size);
}

TEST(SessionFiles, ZeroTokensPutTheBlobRightAfterTheHeader) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    b.ctx = fx.context();
    session_file s;
    // A null token pointer is accepted together with a count of 0.
    ASSERT_TRUE(llama_save_session_file(a.ctx, s.file.path.c_str(), nullptr, 0));
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    // Opening at the end makes tellg return the file size.
    std::ifstream in(s.file.path, std::ios::binary | std::ios::ate);
    EXPECT_EQ((size_t)in.tellg(), 80 + blob.size());
    // Starts at a value other than 0, so the 0 expected below must have been written by the load.
    size_t n = 99;
    llama_token none = -1;
    ASSERT_TRUE(llama_load_session_file(b.ctx, s.file.path.c_str(), &none, 0, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(logits_of(b.ctx), logits_of(a.ctx));
}

// A valid blob changed in one place; each must be refused with the context unchanged.
struct blob_edit {
    const char *what;
    // Gets the offsets of the unedited blob, so one edit cannot move the place of another field.
    std::function<void(std::vector<uint8_t> &, const blob_layout &)> edit;
    // A fragment that the log must contain. It ties the refusal to the intended check, so a case
    // cannot pass because something else failed first.
    const char *message;
};

// Edits either overwrite a field and keep the size, or cut the blob short. Several sit just past a
// limit: 65537 for a 65536-byte area, head 33 for 32 cells. A cut 20 bytes into the cell records
// ends inside the second one, after its position.
std::vector<blob_edit> hostile_blob_edits() {
    // The largest 64-bit embedding size is listed because multiplying it by 4 wraps around, so a
    // check on the byte count alone could be misled.
    return {
        {"rng size past its area", [](auto &b, auto &) { poke<uint64_t>(b, 0, 65537); }, "random generator size"},
        {"rng size 0", [](auto &b, auto &) { poke<uint64_t>(b, 0, 0); }, "random generator size"},
        {"rng text garbage", [](auto &b, auto &) { memcpy(b.data() + 8, "x1 y2", 5); }, "does not parse"},
        {"logits capacity", [](auto &b, auto &l) { poke<uint64_t>(b, l.logits_cap, 3); }, "logits capacity"},
        {"logits size over capacity", [](auto &b, auto &l) { poke<uint64_t>(b, l.logits_size, 1u << 30); },
         "exceed the capacity"},
        {"embedding size", [](auto &b, auto &l) { poke<uint64_t>(b, l.embedding_size, 64); }, "embedding size"},
        {"huge embedding size", [](auto &b, auto &l) { poke<uint64_t>(b, l.embedding_size, ~0ull); }, "embedding size"},
        {"kv buffer size", [](auto &b, auto &l) { poke<uint64_t>(b, l.kv_buf_size, 1024); }, "key-value buffer"},
        {"kv head past the cells", [](auto &b, auto &l) { poke<uint32_t>(b, l.kv_head, 33); }, "cache head"},
        {"kv head huge", [](auto &b, auto &l) { poke<uint32_t>(b, l.kv_head, 0xFFFFFFFF); }, "cache head"},
        {"cell count", [](auto &b, auto &l) { poke<uint32_t>(b, l.kv_size, 64); }, "cache cells"},
        {"sequence count of a cell", [](auto &b, auto &l) { poke<uint64_t>(b, l.cells + 4, 1ull << 40); }, "sequences"},
        {"cut inside the cells", [](auto &b, auto &l) { b.resize(l.cells + 20); }, "ends early"},
        {"cut inside the V block", [](auto &b, auto &l) { b.resize(l.v_block + 8); }, "ends early"},
        {"cut inside the logits", [](auto &b, auto &l) { b.resize(l.logits_size + 100); }, "ends early"},
        {"cut inside the generator", [](auto &b, auto &) { b.resize(100); }, "ends early"},
    };
}

// Replaces the file's old content. The stream closes at the end of the function, so the bytes are
// on file before a loader opens it.
void write_session(const std::string &path, const std::vector<uint8_t> &header, const std::vector<uint8_t> &blob) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)header.data(), (std::streamsize)header.size());
    out.write((const char *)blob.data(), (std::streamsize)blob.size());
}

// Runs every edit through the session file loader, and those that keep the size through the
// in-memory loader too. Each must fail with its own message and leave the target context, the
// token buffer and the count as they were.
TEST(SessionFiles, HostileBlobsAreRefusedAndChangeNothing) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder src, dst;
    src.ctx = fx.prompted();
    // The target differs from the source in seed and in one more decoded token, so even a partly
    // applied blob would change its saved state.
    dst.ctx = fx.prompted(5);
    decode_one(dst.ctx, 12, (llama_pos)fx.prompt.size());
    const std::vector<uint8_t> blob = copy_state(src.ctx);
    const std::vector<uint8_t> before = copy_state(dst.ctx);
    const blob_layout l = layout_of(blob, 4 * 32 * 2);

    session_file s;
    ASSERT_TRUE(llama_save_session_file(src.ctx, s.file.path.c_str(), fx.prompt.data(), fx.prompt.size()));
    std::vector<uint8_t> header;
    {
        std::ifstream in(s.file.path, std::ios::binary);
        // The header proper and the six tokens, 80 + 24 = 104 bytes. It stays valid in each case,
        // so only the blob can cause the refusal.
        header.resize(80 + 4 * fx.prompt.size());
        in.read((char *)header.data(), (std::streamsize)header.size());
    }

    for (const blob_edit &c : hostile_blob_edits()) {
        std::vector<uint8_t> bad = blob;
        c.edit(bad, l);
        // in memory: the caller's buffer is as large as the context's bound
        if (bad.size() == blob.size()) {
            // The in-memory loader gets no length and may read up to the size the context reports,
            // so the blob is padded with zeros to that size. For the same reason cut blobs are
            // tried only through a file, where the length is known.
            std::vector<uint8_t> buf(llama_get_state_size(dst.ctx), 0);
            memcpy(buf.data(), bad.data(), bad.size());
            rt_test::log_capture cap;
            EXPECT_EQ(llama_set_state_data(dst.ctx, buf.data()), 0u) << c.what;
            EXPECT_TRUE(cap.has(c.message)) << c.what << ": " << cap.text();
        }
        // in a session file
        write_session(s.file.path, header, bad);
        // Room for 16 tokens, more than the six in the file, so capacity is not the reason for
        // refusal. The value -7 shows any write.
        std::vector<llama_token> tokens(16, -7);
        size_t n = 1234;
        // A fresh capture, so a message from the in-memory attempt cannot satisfy this check.
        rt_test::log_capture cap;
        EXPECT_FALSE(llama_load_session_file(dst.ctx, s.file.path.c_str(), tokens.data(), tokens.size(), &n)) << c.what;
        EXPECT_TRUE(cap.has(c.message)) << c.what << ": " << cap.text();
        EXPECT_EQ(tokens, std::vector<llama_token>(16, -7)) << c.what << ": no token is written";
        EXPECT_EQ(n, 1234u) << c.what;
        // One comparison covers both attempts, as well as the generator, logits and cache. The
        // target is reused, so the next case also starts from this same state.
        EXPECT_EQ(copy_state(dst.ctx), before) << c.what << ": the context is unchanged";
    }
}

// Changes one thing at a time in a good file, or only the capacity passed in, and expects the
// matching message. At the end come a difference that is accepted and a path that cannot be
// opened.
TEST(SessionFiles, HeaderRefusals) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a;
    a.ctx = fx.prompted();
    session_file s;
    ASSERT_TRUE(llama_save_session_file(a.ctx, s.file.path.c_str(), fx.prompt.data(), fx.prompt.size()));
    std::vector<uint8_t> good;
    {
        std::ifstream in(s.file.path, std::ios::binary);
        good.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    struct refusal {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        // Passed to the loader as the caller's capacity. An untouched file fails at 5 because it
        // has six tokens. For the huge count it is raised to the same number, so that the missing
        // bytes, not the capacity, must stop the load.
        size_t capacity;
        const char *message;
    } cases[] = {
        {"version 1", [](auto &b) { poke<uint32_t>(b, 4, 1); }, 16,
         "llama_load_session_file_internal : unknown (magic, version) for session file: 6767736e, 00000001"},
        {"magic", [](auto &b) { poke<uint32_t>(b, 0, 0x12345678); }, 16, "unknown (magic, version)"},
        {"another vocabulary", [](auto &b) { poke<uint32_t>(b, 12, 5); }, 16, "model hparams didn't match"},
        {"another layer count", [](auto &b) { poke<uint32_t>(b, 32, 3); }, 16, "model hparams didn't match"},
        {"another norm epsilon", [](auto &b) { poke<float>(b, 8 + 40, 0.5f); }, 16, "model hparams didn't match"},
        {"count over capacity", [](auto &) {}, 5, "token count in session file exceeded capacity! 6 > 5"},
        {"token count past the file", [](auto &b) { poke<uint32_t>(b, 76, 0x7FFFFFFF); }, 0x7FFFFFFF,
         "unexpectedly reached end of file"},
        {"state over the bound", [](auto &b) { b.resize(b.size() + 1000000, 0); }, 16,
         "state size in session file is too big"},
        {"cut in the header", [](auto &b) { b.resize(40); }, 16, "error loading session file"},
    };
    for (const refusal &c : cases) {
        std::vector<uint8_t> bad = good;
        c.edit(bad);
        // The edited bytes already contain the whole file, so the blob argument is empty.
        write_session(s.file.path, bad, {});
        std::vector<llama_token> tokens(16, -7);
        size_t n = 1234;
        rt_test::log_capture cap;
        // The buffer holds 16 tokens whatever capacity is claimed, so the load must be refused
        // before any token is stored.
        EXPECT_FALSE(llama_load_session_file(a.ctx, s.file.path.c_str(), tokens.data(), c.capacity, &n)) << c.what;
        EXPECT_TRUE(cap.has(c.message)) << c.what << ": " << cap.text();
        EXPECT_EQ(tokens[0], -7) << c.what;
    }
    // the clamp and the ALiBi bias are not compared
    std::vector<uint8_t> other = good;
    // Only the float at offset 68 changes, inside the hyper-parameters but outside the compared
    // ones, so the load succeeds.
    poke<float>(other, 8 + 60, 30.0f);
    write_session(s.file.path, other, {});
    std::vector<llama_token> tokens(16);
    size_t n = 0;
    EXPECT_TRUE(llama_load_session_file(a.ctx, s.file.path.c_str(), tokens.data(), tokens.size(), &n));

    rt_test::log_capture cap;
    EXPECT_FALSE(llama_load_session_file(a.ctx, "/nonexistent/session.bin", tokens.data(), tokens.size(), &n));
    EXPECT_TRUE(cap.has("error loading session file: failed to open /nonexistent/session.bin")) << cap.text();
    // Saving to a path that cannot be opened also reports failure through its result.
    EXPECT_FALSE(llama_save_session_file(a.ctx, "/nonexistent/session.bin", tokens.data(), 1));
}

TEST(SessionFiles, AnotherContextSizeIsRefused) {
    state_fixture fx;
    ASSERT_NE(fx.model->model, nullptr);
    context_holder a, b;
    a.ctx = fx.prompted();
    // Changed after a was created, so only b gets 64 cells. A blob records its cell count, here
    // 32, and must match the context exactly, even when the target is larger.
    fx.params.n_ctx = 64;
    fx.params.n_batch = 64;
    b.ctx = fx.context();
    const std::vector<uint8_t> blob = copy_state(a.ctx);
    // Large enough for both the blob and b's own bound, since the loader cannot be told how many
    // bytes are valid.
    std::vector<uint8_t> buf(std::max(blob.size(), llama_get_state_size(b.ctx)), 0);
    memcpy(buf.data(), blob.data(), blob.size());
    rt_test::log_capture cap;
    EXPECT_EQ(llama_set_state_data(b.ctx, buf.data()), 0u);
    EXPECT_TRUE(cap.has("does not fit this context")) << cap.text();
    // The refusal comes before any cell is filled.
    EXPECT_EQ(llama_get_kv_cache_token_count(b.ctx), 0);
}

} // namespace
