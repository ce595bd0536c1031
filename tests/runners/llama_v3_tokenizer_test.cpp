// The version-3 LLaMA tokenizer and vocabulary, the log, the system information and the
// model queries.
#include <climits>

#include "llama_v3_test_support.h"

using namespace v3_test;

namespace {

// A vocabulary-only context over the fixtures' vocabulary, edited by `edit`.
class LlamaV3Tokenizer : public testing::Test {
protected:
    void open(const std::function<void(fixtures::ggjt_file &)> &edit = nullptr) {
        fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
        if (edit) edit(file);
        vocab = file.vocab;
        llama_v3_context_params p = params();
        p.vocab_only = true;
        ctx = load(f, file, p);
        ASSERT_NE(ctx, nullptr);
    }
    int id(const std::string &text) const {
        int found = -1;
        for (size_t i = 0; i < vocab.size(); ++i) {
            if (vocab[i].first == text) found = (int)i; // the later id of a repeated text
        }
        return found;
    }
    int byte(unsigned char b) const { return 3 + b; }
    std::vector<int32_t> tok(const std::string &text, bool bos = false) {
        return llama_v3_tokenize(ctx.get(), text, bos);
    }

    temp_file f{"tokenizer"};
    context_ptr ctx;
    std::vector<std::pair<std::string, float>> vocab;
};

TEST_F(LlamaV3Tokenizer, MergesByScoreWithoutNormalising) {
    open();
    EXPECT_EQ(tok(" Hello world"), (std::vector<int32_t>{id(" Hello"), id(" world")}));
    EXPECT_EQ(tok(" Hello world", true), (std::vector<int32_t>{1, id(" Hello"), id(" world")}));
    // no space is added in front, none replaced
    EXPECT_EQ(tok("Hello"), (std::vector<int32_t>{id("Hello")}));
    EXPECT_EQ(tok("x"), (std::vector<int32_t>{byte('x')}));
    // equal scores: the left pair merges first, the right one is then stale
    EXPECT_EQ(tok("aaa"), (std::vector<int32_t>{id("aa"), byte('a')}));
    // the empty text gives nothing, also with the beginning-of-sequence token asked for
    EXPECT_TRUE(tok("", true).empty());
    // the text ends at its first NUL byte
    EXPECT_EQ(tok(std::string("x\0Hello", 7)), (std::vector<int32_t>{byte('x')}));
}

TEST_F(LlamaV3Tokenizer, UnknownPiecesFallBackToTheirBytes) {
    open();
    // a three-byte character without a piece: its three bytes, in order
    EXPECT_EQ(tok("\xe2\x82\xac"), (std::vector<int32_t>{byte(0xe2), byte(0x82), byte(0xac)}));
    // a lead byte of four with two bytes left is one character of two
    EXPECT_EQ(tok("\xf0\x9f"), (std::vector<int32_t>{byte(0xf0), byte(0x9f)}));
    // a stray continuation byte is a character of its own
    EXPECT_EQ(tok("\x80He"), (std::vector<int32_t>{byte(0x80), id("He")}));
}

TEST_F(LlamaV3Tokenizer, ArrayFormCountsAndLimits) {
    open();
    std::vector<int32_t> out(8, -7);
    log_capture cap;
    EXPECT_EQ(llama_v3_tokenize(ctx.get(), " Hello world", out.data(), 3, true), 3);
    EXPECT_EQ(out[2], id(" world"));
    out.assign(8, -7);
    EXPECT_EQ(llama_v3_tokenize(ctx.get(), " Hello world", out.data(), 2, true), -3);
    EXPECT_EQ(out[0], -7); // nothing written
    EXPECT_TRUE(cap.has("llama_v3_tokenize_with_model: too many tokens\n"));
    EXPECT_EQ(llama_v3_tokenize(ctx.get(), "", out.data(), 0, true), 0);
}

TEST_F(LlamaV3Tokenizer, AMissingByteTokenIsAnErrorNotACrash) {
    // the one-byte text of 0xac is gone: a piece that needs it cannot be tokenized
    open([](fixtures::ggjt_file &file) { file.vocab[3 + 0xac].first = "<gone>"; });
    std::vector<int32_t> out(8, 0);
    log_capture cap;
    EXPECT_EQ(llama_v3_tokenize(ctx.get(), "\xe2\x82\xac", out.data(), 8, false), LLAMA_V3_TOKENIZE_ERROR);
    EXPECT_TRUE(cap.has("llama_v3_tokenize_with_model: cannot tokenize the text: ")) << cap.text();
    EXPECT_THROW(tok("\xe2\x82\xac"), std::out_of_range);
    // what the vocabulary holds still tokenizes
    EXPECT_EQ(tok("He"), (std::vector<int32_t>{id("He")}));
}

// The error names the piece and the byte that have no token, not a container's own text.
TEST_F(LlamaV3Tokenizer, AMissingByteTokenIsNamedInTheError) {
    // a vocabulary of three tokens: no text has a token of its own
    open([](fixtures::ggjt_file &file) {
        file.vocab.resize(3);
        file.hparams[0] = 3;
        file.records.clear();
    });
    std::vector<int32_t> out(8, 0);
    log_capture cap;
    EXPECT_EQ(llama_v3_tokenize(ctx.get(), "Hi", out.data(), 8, false), LLAMA_V3_TOKENIZE_ERROR);
    EXPECT_TRUE(cap.has("cannot tokenize the text: the vocabulary has no token for the piece 'H' nor for its byte 0x48"))
        << cap.text();
    EXPECT_EQ(cap.text().find("::at"), std::string::npos) << cap.text();
}

TEST_F(LlamaV3Tokenizer, TokenTextsAndTheWholeVocabulary) {
    open();
    const int n_vocab = llama_v3_n_vocab(ctx.get());
    ASSERT_EQ(n_vocab, (int)vocab.size());
    EXPECT_STREQ(llama_v3_token_to_str(ctx.get(), id(" world")), " world");
    EXPECT_EQ(llama_v3_token_to_str(ctx.get(), n_vocab), nullptr);
    EXPECT_EQ(llama_v3_token_to_str(ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    EXPECT_EQ(llama_v3_token_nl(), 13);
    EXPECT_STREQ(llama_v3_token_to_str(ctx.get(), llama_v3_token_nl()), "\n");

    std::vector<const char *> strings((size_t)n_vocab + 4, nullptr);
    std::vector<float> scores((size_t)n_vocab + 4, 0.0f);
    EXPECT_EQ(llama_v3_get_vocab(ctx.get(), strings.data(), scores.data(), n_vocab + 4), n_vocab);
    EXPECT_STREQ(strings[(size_t)id("Hello")], "Hello");
    EXPECT_EQ(scores[(size_t)id("Hello")], -2.0f);
    EXPECT_EQ(strings[(size_t)n_vocab], nullptr);
    EXPECT_EQ(llama_v3_get_vocab(ctx.get(), strings.data(), scores.data(), 0), 0);
    EXPECT_EQ(llama_v3_get_vocab(ctx.get(), strings.data(), scores.data(), -3), -3);
}

// --- log, system information and queries

TEST(LlamaV3Info, LogSystemInfoAndModelType) {
    // the standard-error writer comes back with a NULL callback; long messages arrive whole
    llama_v3_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    temp_file f("info");
    fixtures::llama_v3_recipe s;
    s.weight_type = GGML_TYPE_Q4_0;
    ASSERT_TRUE(fixtures::make_llama_v3_file(s).save(f.path));
    llama_v3_context *ctx = llama_v3_init_from_file(f.path.c_str(), params());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr) << err;
    EXPECT_NE(err.find("llama: loading model from " + f.path + "\n"), std::string::npos) << err;

    const std::string info = llama_v3_print_system_info();
    EXPECT_EQ(info.rfind("AVX = ", 0), 0u) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    EXPECT_NE(info.find(" | VSX = "), std::string::npos);
    EXPECT_EQ(info.find("SSSE3"), std::string::npos);

    EXPECT_EQ(llama_v3_internal_get_tensor_map(ctx).size(), 3u + 2 * 9);
    EXPECT_EQ(llama_v3_internal_get_tensor_map(ctx).front().first, "tok_embeddings.weight");
    EXPECT_EQ(llama_v3_n_ctx(ctx), 64);
    EXPECT_EQ(llama_v3_n_embd(ctx), 64);
    EXPECT_GT(llama_v3_get_state_size(ctx), 65580u + 2 * 2 * 64 * 64 * 4);
    llama_v3_free(ctx);

    llama_v3_context_params p = params();
    llama_v3_model *m = llama_v3_load_model_from_file(f.path.c_str(), p);
    ASSERT_NE(m, nullptr);
    char buf[64];
    EXPECT_EQ(llama_v3_model_type(m, buf, sizeof(buf)), 20);
    EXPECT_STREQ(buf, "LLaMA 7B mostly Q4_0");
    char small[8];
    EXPECT_EQ(llama_v3_model_type(m, small, sizeof(small)), 20);
    EXPECT_STREQ(small, "LLaMA 7");
    llama_v3_free_model(m);

    EXPECT_STREQ(llama_v3_ftype_name(LLAMA_V3_FTYPE_MOSTLY_Q3_K_M), "mostly Q3_K - Medium");
    EXPECT_STREQ(llama_v3_ftype_name((llama_v3_ftype)5), "unknown, may not work");
    const llama_v3_model_quantize_params q = llama_v3_model_quantize_default_params();
    EXPECT_EQ(q.ftype, LLAMA_V3_FTYPE_MOSTLY_Q5_1);
    EXPECT_TRUE(q.quantize_output_tensor);
    const llama_v3_context_params d = llama_v3_context_default_params();
    EXPECT_EQ(d.seed, 0xFFFFFFFFu);
    EXPECT_EQ(d.n_ctx, 512);
    EXPECT_EQ(d.n_gqa, 1);
    EXPECT_TRUE(d.f16_kv && d.use_mmap && !d.use_mlock && !d.vocab_only && !d.embedding && !d.logits_all);
    EXPECT_EQ(llama_v3_max_devices(), 16);
}

} // namespace
