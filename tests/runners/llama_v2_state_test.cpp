// State images and session files of the version-2 LLaMA runtime: a round trip restores the
// same logits, cache and random draws; a session resumes where it was saved; and every
// image or session file that does not fit the context is refused with the context, the
// caller's tokens and the count untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "llama_v2_extras_test_support.h"

namespace {

using namespace v2_test;

// Bytes of a state image besides the logits and the K and V blocks: 8 for the length of the
// generator text, 65536 of room for that text, 8 each for logits capacity, logits count, embedding
// size and cache buffer size, and 4 for the cached token count. 8 + 65536 + 4 * 8 + 4 = 65580.
constexpr size_t FIXED = 65580;

// Gtest builds a new fixture for each test, so each writes its own model file and removes it at
// the end. A failed write stops the test before its body runs.
struct LlamaV2StateFiles : testing::Test {
    temp_file model{"state-model"};
    void SetUp() override { ASSERT_TRUE(model_file(64, 1).save(model.path)); }

    // The size call counts the whole cache buffer, while the copy returns the bytes it wrote.
    // Trimming to the second leaves no padding, so two images can be compared byte for byte.
    std::vector<uint8_t> image(llama_v2_context *ctx) {
        std::vector<uint8_t> out(llama_v2_get_state_size(ctx));
        out.resize(llama_v2_copy_state_data(ctx, out.data()));
        return out;
    }
    // The next draws of the context's generator, on a copy (the context keeps its own).
    std::string rng_text(llama_v2_context *ctx) {
        std::ostringstream ss;
        ss << ctx->rng;
        return ss.str();
    }
};

TEST_F(LlamaV2StateFiles, FreshContextImageHoldsNoCache) {
    context_ptr ctx = load_file(model.path);
    ASSERT_TRUE(ctx);
    const size_t cap = ctx->logits.capacity();
    EXPECT_EQ(llama_v2_get_state_size(ctx.get()), FIXED + 4 * cap + ctx->model.kv_self.buf.size);
    const std::vector<uint8_t> img = image(ctx.get());
    EXPECT_EQ(img.size(), FIXED + 4 * cap); // kv_ntok 0: no K and V blocks
    int32_t kv_ntok = -1;
    // With no cached tokens nothing follows the count, so it sits in the image's last four bytes.
    memcpy(&kv_ntok, &img[img.size() - 4], 4);
    EXPECT_EQ(kv_ntok, 0);
}

TEST_F(LlamaV2StateFiles, RoundTripRestoresLogitsCacheAndDraws) {
    context_ptr ctx = load_file(model.path);
    ASSERT_TRUE(ctx);
    const std::vector<float> after4 = eval_logits(ctx.get(), {1, 2, 3, 4});
    const std::vector<uint8_t> img = image(ctx.get());
    const std::string rng = rng_text(ctx.get());
    // 2 * 4 * 2 * 64 * 2 = 2048 bytes of cache: just the part filled by the four tokens is stored,
    // not the whole buffer.
    EXPECT_EQ(img.size(), FIXED + 4 * ctx->logits.capacity() + 2 * 4 * 2 * 64 * 2 /* K, V: 4 tokens, 2 layers, F16 */);

    // go elsewhere, then back
    const std::vector<float> other = eval_logits(ctx.get(), {7, 8, 9}, 0);
    // A new seed makes the generator differ too, so the check after the restore can tell a
    // restored generator from an untouched one.
    llama_v2_set_rng_seed(ctx.get(), 1234);
    EXPECT_NE(other, after4);
    EXPECT_EQ(llama_v2_set_state_data(ctx.get(), img.data()), img.size());
    EXPECT_EQ(rng_text(ctx.get()), rng);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 4);
    const float *l = llama_v2_get_logits(ctx.get());
    EXPECT_EQ(std::vector<float>(l, l + after4.size()), after4);

    // the restored cache continues exactly like one that never left
    context_ptr straight = load_file(model.path);
    eval_logits(straight.get(), {1, 2, 3, 4});
    // Token 5 goes in at position 4, after the cached four. Its logits depend on the K and V
    // values, so equality shows that these came back and not just their count.
    EXPECT_EQ(eval_logits(ctx.get(), {5}, 4), eval_logits(straight.get(), {5}, 4));
}

TEST_F(LlamaV2StateFiles, SessionResumesInAFreshContext) {
    temp_file session("state-session");
    const std::vector<llama_v2_token> tokens = {1, 2, 3, 4};
    std::vector<float> want;
    {
        context_ptr ctx = load_file(model.path);
        eval_logits(ctx.get(), tokens);
        ASSERT_TRUE(llama_v2_save_session_file(ctx.get(), session.path.c_str(), tokens.data(), tokens.size()));
        // Evaluated after the save, so the file does not hold this step and the resumed context
        // has to compute it from the restored cache.
        want = eval_logits(ctx.get(), {5}, 4);
    }
    const std::vector<uint8_t> file = read_all(session.path);
    ASSERT_GE(file.size(), 44u + 16);
    // The magic is stored as a 32-bit integer, low byte first, so 'ggsn' reads backwards in the
    // file.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "nsgg");

    context_ptr ctx = load_file(model.path);
    std::vector<llama_v2_token> got(8, -1);
    size_t count = 0;
    ASSERT_TRUE(llama_v2_load_session_file(ctx.get(), session.path.c_str(), got.data(), got.size(), &count));
    ASSERT_EQ(count, tokens.size());
    EXPECT_EQ(std::vector<llama_v2_token>(got.begin(), got.begin() + 4), tokens);
    EXPECT_EQ(eval_logits(ctx.get(), {5}, 4), want);

    // no tokens: the header and the image alone
    context_ptr empty = load_file(model.path);
    ASSERT_TRUE(llama_v2_save_session_file(empty.get(), session.path.c_str(), nullptr, 0));
    EXPECT_EQ(read_all(session.path).size(), 44 + image(empty.get()).size());
    count = 99;
    EXPECT_TRUE(llama_v2_load_session_file(ctx.get(), session.path.c_str(), got.data(), got.size(), &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(LlamaV2StateFiles, HostileSessionFilesAreRefusedAndChangeNothing) {
    temp_file session("state-good"), bad("state-bad");
    const std::vector<llama_v2_token> tokens = {1, 2, 3};
    context_ptr ctx = load_file(model.path);
    eval_logits(ctx.get(), tokens);
    ASSERT_TRUE(llama_v2_save_session_file(ctx.get(), session.path.c_str(), tokens.data(), tokens.size()));
    const std::vector<uint8_t> good = read_all(session.path);

    // where the parts of the saved session lie, from the file's start
    const size_t n_ctx_at = 12, count_at = 40;
    // Each token takes 4 bytes, so with three of them the image starts at 44 + 12 = 56. The
    // offsets below build on one another in the order of the image's fields.
    const size_t image_at = 44 + 4 * tokens.size();
    const size_t logits_cap_at = image_at + 8 + 65536;
    const size_t embedding_at = logits_cap_at + 16 + 4 * ctx->logits.capacity();
    const size_t kv_size_at = embedding_at + 8;
    const size_t kv_ntok_at = kv_size_at + 8;

    // the context as the hostile loads must leave it
    eval_logits(ctx.get(), {9, 10});
    // The evaluation above moves the logits away from the saved ones, so a load that copied them
    // before refusing the file would show up against this image.
    const std::vector<uint8_t> before = image(ctx.get());

    auto put32 = [](std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); };
    auto put64 = [](std::vector<uint8_t> &b, size_t off, uint64_t v) { memcpy(&b[off], &v, 8); };
    // `edit` damages a copy of the good session, `capacity` is what the load is told the token
    // buffer holds, and `message` is part of the text it must print, which shows that the intended
    // check refused the file.
    struct hostile {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        size_t capacity;
        const char *message;
    };
    // Each edit leaves the fields before it valid, so the load gets as far as the check under
    // test. The count 0x40000000 comes with an equal capacity, or the capacity check would refuse
    // it first. The oversized state grows by 3 MiB because the size limit includes the cache
    // buffer's unused room. 33 is one more than the context's 32 tokens, and 0xffffffff reads as
    // -1 in the signed count.
    const hostile cases[] = {
        {"magic read as bytes 'ggsn'", [](std::vector<uint8_t> &b) { memcpy(&b[0], "ggsn", 4); }, 8,
         "unknown (magic, version) for session file: 6e736767, 00000001"},
        {"version 2", [&](std::vector<uint8_t> &b) { put32(b, 4, 2); }, 8, "unknown (magic, version)"},
        {"another context length", [&](std::vector<uint8_t> &b) { put32(b, n_ctx_at, 64); }, 8,
         "model hparams didn't match from session file!"},
        {"more tokens than the capacity", [](std::vector<uint8_t> &) {}, 2,
         "token count in session file exceeded capacity! 3 > 2"},
        {"a token count past the end", [&](std::vector<uint8_t> &b) { put32(b, count_at, 0x40000000); },
         0x40000000, "unexpectedly reached end of file"},
        {"truncated in the header", [](std::vector<uint8_t> &b) { b.resize(20); }, 8,
         "unexpectedly reached end of file"},
        {"a state bigger than the context's", [](std::vector<uint8_t> &b) { b.resize(b.size() + (3 << 20)) /* the cache buffer has 2 MiB of room */; }, 8,
         "the state size in session file is too big!"},
        {"a state cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() - 10); }, 8, "the state ends early"},
        {"no generator text", [&](std::vector<uint8_t> &b) { put64(b, image_at, 0); }, 8,
         "invalid random generator size 0"},
        {"a generator text that does not parse",
         [&](std::vector<uint8_t> &b) { memcpy(&b[image_at + 8], "not a generator", 15); }, 8,
         "the random generator's state does not parse"},
        {"another logits capacity", [&](std::vector<uint8_t> &b) { put64(b, logits_cap_at, 5); }, 8,
         "logits capacity 5 differs"},
        {"more logits than the capacity", [&](std::vector<uint8_t> &b) { put64(b, logits_cap_at + 8, 1u << 30); }, 8,
         "logits exceed the capacity"},
        {"an embedding the context has not", [&](std::vector<uint8_t> &b) { put64(b, embedding_at, 64); }, 8,
         "embedding size 64 differs"},
        {"another cache size", [&](std::vector<uint8_t> &b) { put64(b, kv_size_at, 12345); }, 8,
         "key-value buffer of 12345 bytes differs"},
        {"no cache", [&](std::vector<uint8_t> &b) { put64(b, kv_size_at, 0); }, 8, "key-value buffer of 0 bytes"},
        {"more cached tokens than the context", [&](std::vector<uint8_t> &b) { put32(b, kv_ntok_at, 33); }, 8,
         "33 cached tokens are outside 0 to 32"},
        {"negative cached tokens", [&](std::vector<uint8_t> &b) { put32(b, kv_ntok_at, 0xffffffffu); }, 8,
         "-1 cached tokens"},
    };
    for (const hostile &h : cases) {
        SCOPED_TRACE(h.what);
        std::vector<uint8_t> bytes = good;
        h.edit(bytes);
        ASSERT_TRUE(write_all(bad.path, bytes));
        // The buffer has 8 entries even where the capacity passed is 0x40000000, so the refusal
        // has to come before any token is written. -7 and 99 mark what a failed load must leave
        // alone.
        std::vector<llama_v2_token> out(8, -7);
        size_t count = 99;
        bool ok = true;
        const std::string msg = printed([&] {
            ok = llama_v2_load_session_file(ctx.get(), bad.path.c_str(), out.data(), h.capacity, &count);
        });
        EXPECT_FALSE(ok);
        EXPECT_NE(msg.find(h.message), std::string::npos) << msg;
        EXPECT_EQ(out, std::vector<llama_v2_token>(8, -7));
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(image(ctx.get()), before);
    }

    // the same checks guard an image handed over directly
    std::vector<uint8_t> img = before;
    put64(img, 8 + 65536, 5);
    // The call takes no length, so the image is padded with zeros to the largest size a state of
    // this context can have.
    img.resize(llama_v2_get_state_size(ctx.get()));
    size_t read = 1;
    const std::string msg = printed([&] { read = llama_v2_set_state_data(ctx.get(), img.data()); });
    EXPECT_EQ(read, 0u);
    EXPECT_NE(msg.find("logits capacity 5 differs"), std::string::npos) << msg;
    EXPECT_EQ(image(ctx.get()), before);
}

TEST_F(LlamaV2StateFiles, FailedSaveLeavesNoFile) {
    context_ptr ctx = load_file(model.path);
    temp_file session("state-save");
    // Opening a file for writing does not create its directory, so the save fails at the open.
    const std::string missing_dir = fixtures::temp_path("v2x-no-dir/session.bin");
    bool ok = true;
    const std::string msg = printed([&] { ok = llama_v2_save_session_file(ctx.get(), missing_dir.c_str(), nullptr, 0); });
    EXPECT_FALSE(ok);
    EXPECT_NE(msg.find("failed to open"), std::string::npos) << msg;
    EXPECT_FALSE(exists(missing_dir));
}

} // namespace
