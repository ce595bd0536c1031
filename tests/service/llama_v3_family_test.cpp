// The GGJT v3 family in the service: the load with its settings and test evaluation,
// batches split to what the context takes, tokenizing and token texts by format 5.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gguf_fixtures.h"
#include "llama_v3_fixtures.h"
#include "service/family_llama_v3.h"
#include "service/generation.h"
#include "service/service_state.h"
#include "service_test_support.h"

namespace {

// Loads small files with a context of 48 tokens and batches of 3, then drives the loaded model
// through the family's eval and logits calls and the by-format tokenizer. The results live in the
// qmre globals that load_model fills, so everything after a load refers to that load. In the first
// test the token counts build on the order of the steps, and the second shows that a failed load
// leaves no context behind.
load_model_inputs inputs_for(const std::string &path) {
    load_model_inputs li = service_test::inputs_for(path, 48);
    li.blas_batch_size = 3; // smaller than the test evaluation's four tokens
    return li;
}

using service_test::load_captured;
using service_test::loaded;

TEST(LlamaV3Family, LoadsEvaluatesInPiecesAndTokenizes) {
    fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    // Byte tokens start at id 3, so byte 0xac has id 3 + 172 = 175. Renaming it leaves that byte
    // without a token, which the three-byte text near the end of the test depends on.
    file.vocab[3 + 0xac].first = "<no byte 0xac>";
    const std::string path = fixtures::temp_path("v3-family.bin");
    ASSERT_TRUE(file.save(path));
    const loaded r = load_captured(inputs_for(path));
    ASSERT_TRUE(r.ok) << r.out << r.err;
    EXPECT_EQ(r.out.find("LLAMA EVAL returned nonzero"), std::string::npos) << r.out;
    ASSERT_NE(qmre::llama_ctx_v3, nullptr);
    EXPECT_EQ(llama_v3_n_ctx(qmre::llama_ctx_v3), 48);
    EXPECT_EQ(qmre::n_vocab, (int32_t)file.vocab.size());
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(qmre::llama_ctx_v3), 4); // the test evaluation

    const qmre::runner_family &family = qmre::family_for(FF_LLAMA_GGJT_V3);
    EXPECT_EQ(family.max_batch(), 3);
    EXPECT_EQ(family.context_capacity(), 48);
    std::vector<int32_t> batch = {1, 5, 6, 7, 8, 9, 10};
    // Seven tokens with at most 3 per batch need three pieces: 3, 3 and 1. Evaluation starts at
    // position 0, so the cache then holds 7 tokens and not the 4 of the test evaluation plus 7.
    EXPECT_TRUE(family.eval(FF_LLAMA_GGJT_V3, batch, 0, 2, true));
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(qmre::llama_ctx_v3), 7);
    size_t count = 0;
    ASSERT_NE(family.logits(count), nullptr);
    EXPECT_EQ(count, file.vocab.size());
    // past the context: refused, not run
    batch.assign(2, 5);
    // Two tokens from position 47 would need 49 places where the context has 48.
    EXPECT_FALSE(family.eval(FF_LLAMA_GGJT_V3, batch, 47, 2, true));

    std::vector<int32_t> toks;
    qmre::tokenize_by_format("Hello", toks, FF_LLAMA_GGJT_V3);
    ASSERT_EQ(toks.size(), 2u);
    EXPECT_EQ(toks[0], 1);
    EXPECT_EQ(qmre::token_text_by_format(toks[1], FF_LLAMA_GGJT_V3), "Hello");
    // The vocabulary size is the first id past the end; together with -1 it covers both sides of
    // the valid range.
    EXPECT_EQ(qmre::token_text_by_format((int32_t)file.vocab.size(), FF_LLAMA_GGJT_V3), "");
    EXPECT_EQ(qmre::token_text_by_format(-1, FF_LLAMA_GGJT_V3), "");
    EXPECT_EQ(qmre::eos_token_for_format(FF_LLAMA_GGJT_V3, qmre::n_vocab), 2);

    // a byte the vocabulary cannot stand for: no tokens and a message, never an exception
    testing::internal::CaptureStderr();
    // toks still holds the two ids of "Hello", so the check for an empty list also shows that a
    // failure clears earlier results.
    qmre::tokenize_by_format("\xe2\x82\xac", toks, FF_LLAMA_GGJT_V3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(toks.empty());
    EXPECT_NE(err.find("tokenize_by_format: cannot tokenize the text: "), std::string::npos) << err;
    EXPECT_EQ(token_count("\xe2\x82\xac"), 0);
    std::remove(path.c_str());
}

TEST(LlamaV3Family, AnotherFileForcedToFormat5FailsToLoad) {
    const std::string path = fixtures::gguf_temp_path("v3-family-gguf");
    ASSERT_TRUE(fixtures::write_model(path, fixtures::model_recipe()));
    load_model_inputs li = inputs_for(path);
    // Skips detection, so the GGJT loader meets a GGUF file. The magic in its message is "GGUF"
    // read as a little-endian word: 0x46554747.
    li.forced_file_format = FF_LLAMA_GGJT_V3;
    const loaded r = load_captured(li);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("error loading model: unknown (magic, version) combination: 46554747, 00000003"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("gpttype_load_model: error: failed to load model '" + path + "'\n"), std::string::npos);
    // This must hold even when the first test ran earlier in the same process and left a loaded
    // context.
    EXPECT_EQ(qmre::llama_ctx_v3, nullptr);
    std::remove(path.c_str());
}

} // namespace
