// The tokenizer entry and the SPM tokenizer on the fixture vocabulary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_test_support.h"
#include "runtime/vocab/llama_tokenizer.h"

using namespace rt_test;

namespace {

const std::string SP = "\xe2\x96\x81";

class SpmTokenizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_ = new temp_file("spm_vocab");
        ASSERT_TRUE(fixtures::write_model(file_->path, fixtures::model_recipe{}));
        log_capture quiet;
        model_ = llama_load_model_from_file(file_->path.c_str(), params(true, true));
        ASSERT_NE(model_, nullptr);
    }
    static void TearDownTestSuite() {
        llama_free_model(model_);
        delete file_;
    }

    static llama_token id(const std::string &text) { return model_->vocab.token_to_id.at(text); }

    static std::vector<llama_token> tokenize(const std::string &text, bool add_bos, bool special) {
        std::vector<llama_token> out(text.size() + 8);
        const int n = llama_tokenize(model_, text.data(), (int)text.size(), out.data(), (int)out.size(), add_bos,
                                     special);
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : n);
        return out;
    }

    static llama_model *model_;
    static temp_file *file_;
};

llama_model *SpmTokenizerTest::model_ = nullptr;
temp_file *SpmTokenizerTest::file_ = nullptr;

} // namespace

TEST_F(SpmTokenizerTest, WordsMergeByScoreAndGetTheWordMarker) {
    EXPECT_EQ(tokenize("Hello world", true, false),
              (std::vector<llama_token>{1, id(SP + "Hello"), id(SP + "world")}));
    EXPECT_EQ(tokenize("Hello world", false, false), (std::vector<llama_token>{id(SP + "Hello"), id(SP + "world")}));
}

TEST_F(SpmTokenizerTest, TooSmallBufferReturnsMinusTheCount) {
    const std::string text = "Hello world";
    llama_token buf[4] = {-7, -7, -7, -7};
    EXPECT_EQ(llama_tokenize(model_, text.data(), (int)text.size(), buf, 0, true, false), -3);
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(llama_tokenize(model_, text.data(), (int)text.size(), buf, 2, true, false), -3);
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(llama_tokenize(model_, text.data(), (int)text.size(), buf, 3, true, false), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], -7);
}

TEST_F(SpmTokenizerTest, EmptyTextGivesOnlyTheBosToken) {
    EXPECT_EQ(tokenize("", true, false), (std::vector<llama_token>{1}));
    EXPECT_EQ(tokenize("", false, false), (std::vector<llama_token>{}));
}

TEST_F(SpmTokenizerTest, SpecialTextsBecomeTheirTokensOnlyWhenAsked) {
    // a text that starts with a special token gets no leading space
    EXPECT_EQ(tokenize("<s>Hello", false, true), (std::vector<llama_token>{1, id("H"), id("e"), id("llo")}));
    // without special parsing the text is characters, with the leading space; "<", "s"
    // and ">" have no token and fall back to bytes
    EXPECT_EQ(tokenize("<s>Hello", false, false),
              (std::vector<llama_token>{id(SP), id("<0x3C>"), id("<0x73>"), id("<0x3E>"), id("H"), id("e"),
                                        id("llo")}));
    // two occurrences: the text between them is its own stretch, without a space
    EXPECT_EQ(tokenize("a</s>b</s>", false, true), (std::vector<llama_token>{id(SP), id("a"), 2, id("b"), 2}));
    EXPECT_EQ(tokenize("</s></s>", false, true), (std::vector<llama_token>{2, 2}));
}

TEST_F(SpmTokenizerTest, MissingCharactersFallBackToByteTokens) {
    EXPECT_EQ(tokenize("\xc3\xa9", false, false), (std::vector<llama_token>{id(SP), id("<0xC3>"), id("<0xA9>")}));
    // a NUL byte inside the text is tokenized too
    EXPECT_EQ(tokenize(std::string("a\0b", 3), false, false),
              (std::vector<llama_token>{id(SP), id("a"), id("<0x00>"), id("b")}));
    // a stray continuation byte and a truncated sequence are single symbols
    EXPECT_EQ(tokenize("\xa9\xe2\x96", false, false),
              (std::vector<llama_token>{id(SP), id("<0xA9>"), id("<0xE2>"), id("<0x96>")}));
}

TEST_F(SpmTokenizerTest, EqualScoresMergeTheLeftmostPairFirst) {
    EXPECT_EQ(tokenize("aaa", false, false), (std::vector<llama_token>{id(SP), id("aa"), id("a")}));
    EXPECT_EQ(tokenize("aaaa", false, false), (std::vector<llama_token>{id(SP), id("aa"), id("aa")}));
}

// A merged text that is no token is split again into the symbols it came from.
TEST_F(SpmTokenizerTest, OutdatedBigramsAreSkipped) {
    // "ll" merges before "llo" could; the bigram (l, lo) never exists, and "Hello" ends as
    // H e llo after the pair (l, l) went stale for "ello"
    EXPECT_EQ(tokenize("Hello", false, false), (std::vector<llama_token>{id(SP + "Hello")}));
    EXPECT_EQ(tokenize("wlld", false, false), (std::vector<llama_token>{id(SP + "w"), id("ll"), id("d")}));
}

// A byte that has no token in a vocabulary without byte tokens: an error result, no
// exception through the C function.
TEST(SpmTokenizerErrors, MissingByteTokenIsAnErrorResult) {
    fixtures::model_recipe desc;
    desc.vocab.tokens[desc.vocab.find("<0xC3>")] = "<0xc3>";
    temp_file f("no_byte_token");
    ASSERT_TRUE(fixtures::write_model(f.path, desc));
    load_result r;
    load(r, f.path, params(true, true));
    ASSERT_NE(r.model, nullptr) << r.log;
    log_capture cap;
    llama_token out[16];
    const std::string text = "\xc3\xa9";
    int n = -1;
    EXPECT_NO_THROW(n = llama_tokenize(r.model, text.data(), (int)text.size(), out, 16, true, false));
    EXPECT_EQ(n, 0);
    EXPECT_NE(cap.text().find("llama_tokenize: "), std::string::npos);
    // the internal entry raises the out-of-range error
    EXPECT_THROW(llama_vocab_tokenize(r.model->vocab, text, false, false), std::out_of_range);
}
