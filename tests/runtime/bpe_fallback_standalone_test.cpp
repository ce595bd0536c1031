// An empty merge text of a byte-level vocabulary switches the process to the older
// tokenizer (a fresh process: the switch is never cleared).
#include <string>

#include <gtest/gtest.h>

#include "gguf_test_support.h"

using namespace rt_test;

TEST(OlderTokenizerFallback, EmptyMergeTextSwitchesAndFindsTheNewlineByItsText) {
    ASSERT_FALSE(use_older_tokenizer);
    fixtures::model_recipe desc;
    desc.vocab = fixtures::tiny_bpe_vocab();
    desc.vocab.merges.insert(desc.vocab.merges.begin(), "");
    temp_file f("bpe_fallback");
    ASSERT_TRUE(fixtures::write_model(f.path, desc));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_result r;
    load(r, f.path, params(true, true));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_TRUE(use_older_tokenizer);
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: "), std::string::npos);
    EXPECT_NE(err.find("validcodepoints"), std::string::npos);
    // the older tokenizer finds the token whose text is U+010A itself: byte 10's character
    EXPECT_EQ(llama_token_nl(r.model), 10);

    // pieces keep the stored text of a byte-level token
    char buf[8];
    const llama_token space_t = r.model->vocab.token_to_id.at("\xc4\xa0t");
    EXPECT_EQ(llama_token_to_piece(r.model, space_t, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "\xc4\xa0t");
}
