// State images and session files of the version-3 LLaMA runtime: a restored context
// continues exactly as the one that wrote it, and images and files that do not fit the
// context are refused without changing anything.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <dirent.h>

#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

// Ten token ids. They fit one batch of the contexts made below (16), so a single eval fills ten
// cache positions, and later sizes and token counts build on that ten.
const std::vector<int32_t> prompt = {1, 17, 200, 42, 5, 99, 260, 7, 64, 3};

// llama_v3_get_state_size gives an upper bound, while the copy returns the bytes really written.
// Cutting the image to that count lets tests compare whole images and exact sizes without an
// unused tail.
std::vector<uint8_t> copy_state(llama_v3_context *ctx) {
    std::vector<uint8_t> image(llama_v3_get_state_size(ctx));
    const size_t n = llama_v3_copy_state_data(ctx, image.data());
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, image.size());
    image.resize(n);
    return image;
}

// Copies the logits out, so the result stays valid when a later eval overwrites the context's own
// buffer.
std::vector<float> logits_of(llama_v3_context *ctx) {
    const float *l = llama_v3_get_logits(ctx);
    return std::vector<float>(l, l + ctx->logits.size());
}

// The runtime's seeded draw from the last logits (which moves the context's generator).
int seeded_draw(llama_v3_context *ctx) {
    const int n_vocab = llama_v3_n_vocab(ctx);
    const float *l = llama_v3_get_logits(ctx);
    std::vector<llama_v3_token_data> cand;
    // Each candidate is its token id, its logit and a probability still at zero; the array is then
    // passed as unsorted.
    for (int i = 0; i < n_vocab; ++i) cand.push_back({i, l[i], 0.0f});
    llama_v3_token_data_array arr = {cand.data(), cand.size(), false};
    return llama_v3_sample_token(ctx, &arr);
}

// Counts raw directory entries, "." and ".." included, so only differences between two counts mean
// anything. A directory that cannot be opened counts as 0.
size_t files_in(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

class LlamaV3State : public testing::Test {
protected:
    void SetUp() override {
        fixtures::llama_v3_recipe s;
        s.n_gqa = 2; // grouped keys and values: the cache rows are narrower than n_embd
        ASSERT_TRUE(fixtures::make_llama_v3_file(s).save(f.path));
    }

    // The local log capture resets the runtime's log callback to null when it ends. A test that
    // wants to read messages must therefore create its own capture after its last call to this
    // helper, or it will receive nothing more.
    context_ptr context(uint32_t seed = 7, int n_ctx = 32, bool embedding = false, bool f16_kv = false) {
        llama_v3_context_params p = params(n_ctx, 16);
        p.seed = seed;
        p.n_gqa = 2;
        p.embedding = embedding;
        p.f16_kv = f16_kv;
        log_capture quiet;
        return context_ptr(llama_v3_init_from_file(f.path.c_str(), p));
    }

    // Evaluates the whole prompt from position 0, leaving ten cached tokens. The next token for
    // such a context goes in with n_past 10.
    context_ptr prompted(uint32_t seed = 7, bool embedding = false, bool f16_kv = false) {
        context_ptr ctx = context(seed, 32, embedding, f16_kv);
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
        return ctx;
    }

    temp_file f{"state-model"};
};

// Both contexts take one more token and draw from it: identical logits, identical draw.
void expect_same_continuation(llama_v3_context *a, llama_v3_context *b, int n_past) {
    const int32_t next = 33;
    ASSERT_EQ(llama_v3_eval(a, &next, 1, n_past, 1), 0);
    ASSERT_EQ(llama_v3_eval(b, &next, 1, n_past, 1), 0);
    EXPECT_EQ(logits_of(a), logits_of(b));
    EXPECT_EQ(seeded_draw(a), seeded_draw(b));
    // Equal draws could be a coincidence; equal generators show that later draws will agree too.
    EXPECT_TRUE(a->rng == b->rng);
}

TEST_F(LlamaV3State, RestoredContextContinuesLikeTheOriginal) {
    for (bool f16_kv : {false, true}) {
        SCOPED_TRACE(f16_kv ? "f16 cache" : "f32 cache");
        context_ptr a = prompted(7, /*embedding*/ true, f16_kv);
        seeded_draw(a.get()); // the generator has moved on from its seed
        const std::vector<uint8_t> image = copy_state(a.get());
        // the fixed part, the logits of one row and the embedding, and 10 cached tokens
        const size_t elt = f16_kv ? 2 : 4;
        // The first 2 stands for keys and values. With the f32 cache this is 2 * 2 * 32 * 10 * 4 =
        // 5120 bytes, with f16 it is 2560: only the ten used positions are stored, not all 32.
        const size_t kv = 2 * 2 /*layers*/ * 32 /*n_embd_gqa*/ * prompt.size() * elt;
        // The logits count by capacity, not size, because the image pads them to the full reserved
        // area. The 64 floats are the embedding, which is there because the context was made with
        // embedding on.
        EXPECT_EQ(image.size(), 65580 + 4 * a->logits.capacity() + 4 * 64 + kv);

        // A different seed, so that the equal generators checked below can only come from the
        // restored image.
        context_ptr b = context(99, 32, true, f16_kv);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(llama_v3_set_state_data(b.get(), const_cast<uint8_t *>(image.data())), image.size());
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), (int)prompt.size());
        EXPECT_EQ(logits_of(a.get()), logits_of(b.get()));
        EXPECT_EQ(a->embedding, b->embedding);
        EXPECT_TRUE(a->rng == b->rng);
        expect_same_continuation(a.get(), b.get(), (int)prompt.size());
    }
}

TEST_F(LlamaV3State, AnEmptyContextsImageEmptiesTheCache) {
    context_ptr fresh = context();
    ASSERT_NE(fresh, nullptr);
    const std::vector<uint8_t> image = copy_state(fresh.get());
    EXPECT_EQ(image.size(), 65580 + 4 * fresh->logits.capacity()); // no logits yet, only their padding
    context_ptr b = prompted();
    // The target already holds ten tokens, so the count of 0 afterwards shows that the restore
    // replaces the cache instead of adding to it.
    EXPECT_EQ(llama_v3_set_state_data(b.get(), const_cast<uint8_t *>(image.data())), image.size());
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 0);
}

TEST_F(LlamaV3State, SessionSavedAndLoadedResumesIdentically) {
    temp_file session("session");
    context_ptr a = prompted();
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.path.c_str(), prompt.data(), prompt.size()));

    context_ptr b = context(99);
    // Room for 32 tokens, more than the ten saved; the loader reports the real number through
    // n_tokens.
    std::vector<int32_t> tokens(32, -1);
    size_t n_tokens = 0;
    {
        log_capture quiet;
        ASSERT_TRUE(llama_v3_load_session_file(b.get(), session.path.c_str(), tokens.data(), tokens.size(),
                                               &n_tokens));
    }
    ASSERT_EQ(n_tokens, prompt.size());
    EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + n_tokens), prompt);
    // the file: magic, version 1, the hyper-parameter record, the tokens, then the state
    const std::vector<uint8_t> bytes = read_file(session.path);
    // Stops the test before the fixed 64-byte head is read from a file that is too short for it.
    ASSERT_GT(bytes.size(), 64u);
    uint32_t head[2];
    memcpy(head, bytes.data(), 8);
    EXPECT_EQ(head[0], 0x6767736eu);
    EXPECT_EQ(head[1], 1u);
    // The record fills bytes 8 to 59 and is compared raw with the structure in memory. The token
    // count follows at byte 60 and the tokens start at 64.
    EXPECT_EQ(memcmp(bytes.data() + 8, &a->model.hparams, 52), 0);
    // For ten tokens the state starts at byte 104. The context has not changed since the save, so
    // copying its state again gives the size that was written.
    EXPECT_EQ(bytes.size(), 64 + 4 * prompt.size() + copy_state(a.get()).size());
    expect_same_continuation(a.get(), b.get(), (int)prompt.size());
}

TEST_F(LlamaV3State, SavingLeavesNoTemporaryFileAndAFailedSaveNoFile) {
    context_ptr a = prompted();
    const std::string dir = fixtures::temp_path("v3-session-dir");
    // Starts from an empty directory even if an earlier run left one behind.
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    const size_t before = files_in(dir);
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), (dir + "/s.bin").c_str(), prompt.data(), prompt.size()));
    // Exactly one more entry: the session file itself, with no helper file beside it.
    EXPECT_EQ(files_in(dir), before + 1);

    log_capture cap;
    // The parent directory does not exist, so the file cannot be created there.
    EXPECT_FALSE(llama_v3_save_session_file(a.get(), (dir + "/missing/s.bin").c_str(), prompt.data(), prompt.size()));
    EXPECT_TRUE(cap.has("error saving session file: "));
    EXPECT_EQ(files_in(dir), before + 1);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// --- refusals

struct image_edit {
    const char *name;
    void (*edit)(std::vector<uint8_t> &image, const llama_v3_context &ctx);
};

// Found by GoogleTest through argument lookup, so a failing case prints its name instead of the
// raw bytes of the structure.
void PrintTo(const image_edit &e, std::ostream *os) { *os << e.name; }

// Writes sizeof(T) bytes with no alignment or bounds check. Callers name T explicitly because the
// field width matters: a plain 0 would be an int and overwrite only four bytes of an eight-byte
// size.
template <typename T> void put(std::vector<uint8_t> &image, size_t at, T v) { memcpy(image.data() + at, &v, sizeof v); }

// Offset of the embedding size: 8 bytes of generator size, 65536 of generator text, then 8 each
// for logits capacity and logits size make 65560, followed by the padded logits.
size_t embd_at(const llama_v3_context &ctx) { return 65560 + 4 * ctx.logits.capacity(); }
// Skips the eight-byte embedding size and its floats to reach the cache's byte size; the cached
// token count sits 8 bytes further on. With those last 12 bytes and the embedding size, the fixed
// part comes to 65580.
size_t kv_at(const llama_v3_context &ctx) { return embd_at(ctx) + 8 + 4 * ctx.embedding.size(); }

// Each entry breaks one field and leaves the rest valid. The limits are passed by the smallest
// step where there is one: 65537 for a 65536-byte area, capacity + 1, and 33 tokens for a context
// of 32.
const image_edit image_edits[] = {
    {"rng_size_0", [](std::vector<uint8_t> &m, const llama_v3_context &) { put<uint64_t>(m, 0, 0); }},
    {"rng_size_past_its_area", [](std::vector<uint8_t> &m, const llama_v3_context &) { put<uint64_t>(m, 0, 65537); }},
    {"rng_text_garbage", [](std::vector<uint8_t> &m, const llama_v3_context &) { memcpy(m.data() + 8, "x y z", 5); }},
    {"logits_capacity_other",
     [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<uint64_t>(m, 65544, c.logits.capacity() + 1); }},
    {"logits_size_past_capacity",
     [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<uint64_t>(m, 65552, c.logits.capacity() + 1); }},
    {"embedding_size_other",
     [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<uint64_t>(m, embd_at(c), 1u << 30); }},
    {"kv_size_other",
     [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<uint64_t>(m, kv_at(c), 12345); }},
    {"kv_ntok_past_n_ctx", [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<int32_t>(m, kv_at(c) + 8, 33); }},
    {"kv_ntok_negative", [](std::vector<uint8_t> &m, const llama_v3_context &c) { put<int32_t>(m, kv_at(c) + 8, -1); }},
};

class LlamaV3StateRefuses : public LlamaV3State, public testing::WithParamInterface<image_edit> {};

TEST_P(LlamaV3StateRefuses, AnImageThatDoesNotFitAndKeepsTheContext) {
    context_ptr a = prompted(7, true);
    std::vector<uint8_t> image = copy_state(a.get());
    // Seed 8 gives b another generator than the image holds, so a restore that took over the
    // generator before refusing would show in the final comparison.
    context_ptr b = prompted(8, true);
    const std::vector<uint8_t> b_before = copy_state(b.get());
    GetParam().edit(image, *b);
    // the restore reads up to the bound: give it a buffer of that size
    std::vector<uint8_t> src(llama_v3_get_state_size(b.get()), 0);
    std::copy(image.begin(), image.end(), src.begin());
    // Created after both contexts, since making them ends with the log callback reset.
    log_capture cap;
    EXPECT_EQ(llama_v3_set_state_data(b.get(), src.data()), 0u);
    EXPECT_TRUE(cap.has("llama_v3_set_state_data: the state does not fit this context")) << cap.text();
    EXPECT_EQ(copy_state(b.get()), b_before);
}

INSTANTIATE_TEST_SUITE_P(Images, LlamaV3StateRefuses, testing::ValuesIn(image_edits),
                         [](const testing::TestParamInfo<image_edit> &i) { return std::string(i.param.name); });

TEST_F(LlamaV3State, SessionFilesThatDoNotFitAreRefusedAndChangeNothing) {
    temp_file session("session-bad");
    context_ptr a = prompted();
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.path.c_str(), prompt.data(), prompt.size()));
    const std::vector<uint8_t> good = read_file(session.path);

    // a session of another model and one of another context size
    temp_file other_model_path("state-other-model");
    fixtures::llama_v3_recipe s;
    // Half the width of the fixture's 64, so the hyper-parameter record differs from that of the
    // model under test.
    s.n_embd = 32;
    s.n_gqa = 2;
    ASSERT_TRUE(fixtures::make_llama_v3_file(s).save(other_model_path.path));
    llama_v3_context_params p = params(32, 16);
    p.n_gqa = 2;
    context_ptr other_model;
    {
        log_capture quiet;
        other_model.reset(llama_v3_init_from_file(other_model_path.path.c_str(), p));
    }
    ASSERT_NE(other_model, nullptr);
    temp_file other_model_session("session-other-model");
    ASSERT_TRUE(llama_v3_save_session_file(other_model.get(), other_model_session.path.c_str(), prompt.data(), 3));
    // Same model with 48 positions instead of 32. The refusal expected below is again the
    // hyper-parameter one, as the context size is part of the compared record.
    context_ptr other_ctx = context(7, 48);
    temp_file other_ctx_session("session-other-ctx");
    ASSERT_TRUE(llama_v3_save_session_file(other_ctx.get(), other_ctx_session.path.c_str(), prompt.data(), 3));

    struct bad_file {
        const char *name;
        std::vector<uint8_t> bytes;
        // Token capacity told to the loader, which is not always the real size of the buffer
        // passed with it.
        size_t capacity;
        const char *message;
    };
    std::vector<bad_file> cases;
    {
        std::vector<uint8_t> b = good;
        // Flips the lowest bit of the first magic byte; byte 4 below is the low byte of the
        // version.
        b[0] ^= 1;
        cases.push_back({"magic", b, 32, "unknown (magic, version) for session file"});
        b = good;
        b[4] = 2;
        cases.push_back({"version", b, 32, "unknown (magic, version) for session file"});
    }
    cases.push_back({"other model", read_file(other_model_session.path), 32, "model hparams didn't match"});
    cases.push_back({"other n_ctx", read_file(other_ctx_session.path), 32, "model hparams didn't match"});
    cases.push_back({"capacity 9 for 10 tokens", good, 9, "token count in session file exceeded capacity! 10 > 9"});
    {
        std::vector<uint8_t> b = good;
        // Four bytes for each of 0x40000000 tokens make 4 GiB, a product that wraps to 0 in 32
        // bits. The huge capacity lets the count pass the capacity check, so the refusal has to
        // come from the length of the file.
        put<uint32_t>(b, 60, 0x40000000u);
        cases.push_back({"token count past the file", b, SIZE_MAX / 8, "error loading session file: "});
        b = good;
        const size_t state_size = good.size() - (64 + 4 * prompt.size());
        // Adds zeros until the state part is one byte longer than the bound, the smallest excess:
        // the file becomes 104 + bound + 1 bytes.
        b.resize(b.size() + llama_v3_get_state_size(a.get()) - state_size + 1, 0);
        cases.push_back({"state past its bound", b, 32, "the state size in session file is too big!"});
    }
    // cut inside each part: header, tokens, generator, logits, embedding, cache counts, keys, values
    const size_t state_at = 64 + 4 * prompt.size();
    // With the state at 104, the cut at 102 splits the last token, + 65550 falls inside the logits
    // capacity field and + 65580 lies 20 bytes into the logits. The cut at kv_at + 10 splits the
    // cached token count, and the last two fall within the cache data.
    for (size_t cut : {(size_t)6, (size_t)30, (size_t)62, state_at - 2, state_at + 100, state_at + 65550,
                       state_at + 65580, state_at + kv_at(*a) + 10, good.size() - 600, good.size() - 1}) {
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut), 32, "session"});
    }

    temp_file bad("session-hostile");
    for (const bad_file &c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.bytes.size()));
        write_file(bad.path, c.bytes);
        // A new context for each case, so one case cannot hide or cause a change seen in the next.
        context_ptr b = prompted(8);
        const std::vector<uint8_t> before = copy_state(b.get());
        // Marker values in both outputs show whether a refused load wrote tokens or a count before
        // it gave up.
        std::vector<int32_t> tokens(32, -7);
        size_t n_tokens = 12345;
        log_capture cap;
        EXPECT_FALSE(llama_v3_load_session_file(b.get(), bad.path.c_str(), tokens.data(), c.capacity, &n_tokens));
        EXPECT_TRUE(cap.has(c.message)) << cap.text();
        EXPECT_EQ(copy_state(b.get()), before);
        EXPECT_EQ(tokens, std::vector<int32_t>(32, -7));
        EXPECT_EQ(n_tokens, 12345u);
    }
}

} // namespace
