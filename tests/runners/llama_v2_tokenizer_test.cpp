// The two tokenizers of the version-2 LLaMA runtime and its token texts, on vocabularies
// written for each case (contexts of the vocabulary only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llama_v2_test_support.h"

namespace {

using v2_test::context_ptr;
using ids = std::vector<llama_v2_token>;
using vocab_list = std::vector<std::pair<std::string, float>>;

// A context holding only the given vocabulary.
context_ptr vocab_context(const vocab_list &vocab, const std::string &stem) {
    // `vocab_only` ends the load after the vocabulary, so no tensors are added and the block
    // layout passed at the end does not matter. The first header value must equal the number of
    // entries. The file is removed on return, once the context has read it.
    fixtures::ggjt_file f;
    f.version = 1;
    f.vocab = vocab;
    const uint32_t hp[7] = {(uint32_t)vocab.size(), 64, 32, 2, 2, 32, 2};
    std::memcpy(f.hparams, hp, sizeof(hp));
    v2_test::temp_file file("tok-" + stem);
    llama_v2_context_params p = v2_test::params();
    p.vocab_only = true;
    return v2_test::load(file, f, p, false);
}

vocab_list fixture_vocab() { return fixtures::llama_v3_vocab(); }

llama_v2_token id_of(const vocab_list &v, const std::string &text) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].first == text) return (llama_v2_token)i;
    }
    return -1;
}

TEST(LlamaV2Tokenizer, MergesBestScoresFirstAndFallsBackToBytes) {
    const vocab_list v = fixture_vocab();
    context_ptr ctx = vocab_context(v, "merge");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), std::string(" Hello world"), true),
              (ids{1, id_of(v, " Hello"), id_of(v, " world")}));
    // Empty text gives no ids, not even the start token that `true` asks for; the legacy tokenizer
    // returns {1} in this case.
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), std::string(""), true), ids{});

    // texts that no entry covers come out byte by byte, each byte + 3
    const vocab_list sparse = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"a", -1}, {"b", -1}, {"ab", -1}, {"ba", -1},
                               {"\xe2\x82", -1}};
    context_ptr small = vocab_context(sparse, "sparse");
    ASSERT_TRUE(small);
    // 'x' is 120 and 'y' is 121, so the ids are 123 and 124, although this vocabulary has just 8
    // entries.
    EXPECT_EQ(llama_v2_tokenize(small.get(), std::string("xy"), false), (ids{'x' + 3, 'y' + 3}));
    // equal scores: the pair further left merges first
    EXPECT_EQ(llama_v2_tokenize(small.get(), std::string("aba"), false), (ids{5, 3}));
    // a three-byte character cut after two bytes is one two-byte piece
    EXPECT_EQ(llama_v2_tokenize(small.get(), std::string("a\xe2\x82"), false), (ids{3, 7}));

    // a capacity one short: the negated count, nothing written
    llama_v2_token out[3] = {-7, -7, -7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), " Hello world", out, 2, true), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("llama_v2_tokenize: too many tokens"), std::string::npos);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), " Hello world", out, 3, true), 3);
}

// `name` is both the model file's stem and the test's name, so it has to be unique and hold just
// letters, digits and underscores.
struct legacy_case {
    const char *name;
    vocab_list vocab;
    std::string text;
    bool bos;
    ids want;
    bool fails; // prints "failed to tokenize string!"
};

class LlamaV2LegacyTokenizer : public testing::TestWithParam<legacy_case> {};

TEST_P(LlamaV2LegacyTokenizer, SplitsByTheLongestPieces) {
    const legacy_case &c = GetParam();
    context_ptr ctx = vocab_context(c.vocab, c.name);
    ASSERT_TRUE(ctx);
    // The context is made before this because loading captures stdout too, and gtest allows one
    // capture of a stream at a time.
    testing::internal::CaptureStdout();
    const ids got = legacy_llama_v2_tokenize(ctx.get(), c.text, c.bos);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out.find("failed to tokenize string!") != std::string::npos, c.fails) << out;
}

const std::string a19(19, 'a');
const vocab_list base = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}};
// The base entries take ids 0 to 2, so the extra ones count from 3 in the order given.
vocab_list with(std::initializer_list<std::pair<std::string, float>> extra) {
    vocab_list v = base;
    v.insert(v.end(), extra);
    return v;
}

// "abc" splits as a + bc or ab + c, a tie that goes to the longer last piece: ids 3 and 4.
// Nineteen a's do not match their own entry, id 5, because pieces stop at 18 bytes; they come out
// as 1 + 18. In "xb" no piece covers x, so the failure is printed, yet the start token and b are
// still returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlamaV2LegacyTokenizer,
    testing::Values(
        legacy_case{"empty_bos", with({{"a", 0}}), "", true, {1}, false},
        legacy_case{"empty", with({{"a", 0}}), "", false, {}, false},
        legacy_case{"longest", with({{"a", 0}, {"ab", 0}, {"b", 0}}), "abab", true, {1, 4, 4}, false},
        legacy_case{"tie_takes_longer_last", with({{"a", 0}, {"bc", 0}, {"ab", 0}, {"c", 0}}), "abc", false, {3, 4}, false},
        legacy_case{"at_most_18_bytes", with({{"a", 0}, {std::string(18, 'a'), 0}, {a19, 0}}), a19, false, {3, 4}, false},
        legacy_case{"unknown_first_byte", with({{"b", 0}}), "xb", true, {1, 3}, true},
        // id 0 is a piece like any other
        legacy_case{"piece_zero", vocab_list{{"a", 0}, {"<s>", 0}, {"</s>", 0}}, "aa", false, {0, 0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LlamaV2LegacyTokenizerLimits, MoreThan8096IdsGiveAnEmptyList) {
    context_ptr ctx = vocab_context(with({{"z", 0}}), "limit");
    ASSERT_TRUE(ctx);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(legacy_llama_v2_tokenize(ctx.get(), std::string(9000, 'z'), true).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("legacy_llama_v2_tokenize: too many tokens"),
              std::string::npos);
    // 8095 pieces and the start token make 8096 ids, exactly the limit.
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), std::string(8095, 'z'), true).size(), 8096u);
}

TEST(LlamaV2TokenText, TextsAndSpecialIds) {
    const vocab_list v = fixture_vocab();
    context_ptr ctx = vocab_context(v, "text");
    ASSERT_TRUE(ctx);
    const int n = llama_v2_n_vocab(ctx.get());
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), id_of(v, " world")), " world");
    // Valid ids run from 0 to n - 1, so n is the first one past the end.
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), n), nullptr);
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
}

} // namespace
