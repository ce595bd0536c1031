// An empty token text switches the process to the older tokenizer for good (a fresh
// process: the switch is never cleared).
#include <string>

#include <gtest/gtest.h>

#include "gguf_test_support.h"

using namespace rt_test;

TEST(OlderTokenizerFallback, EmptyTokenTextSwitchesOnceAndForAll) {
    ASSERT_FALSE(use_older_tokenizer);
    fixtures::model_recipe desc;
    desc.vocab.add("", 0.0f, fixtures::TOKEN_NORMAL);
    desc.vocab.add("", 0.0f, fixtures::TOKEN_NORMAL);
    temp_file f("fallback");
    ASSERT_TRUE(fixtures::write_model(f.path, desc));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_result r;
    load(r, f.path, params(true, true));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_TRUE(use_older_tokenizer);
    // reported once, although two texts are empty
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find("validcodepoints"), std::string::npos);

    // pieces now come from the older rendering, which is the same for SPM
    char buf[16];
    const llama_token hello = r.model->vocab.token_to_id.at("\xe2\x96\x81Hello");
    EXPECT_EQ(llama_token_to_piece(r.model, hello, buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), " Hello");

    // a BPE vocabulary keeps its stored texts
    llama_model m;
    m.vocab.type = LLAMA_VOCAB_TYPE_BPE;
    m.vocab.id_to_token.push_back({"\xc4\xa0world", 0.0f, LLAMA_TOKEN_TYPE_NORMAL});
    EXPECT_EQ(llama_token_to_piece(&m, 0, buf, 16), 7);
    EXPECT_EQ(std::string(buf, 7), "\xc4\xa0world");
}
