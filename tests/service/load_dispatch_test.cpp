// The load dispatcher's settings, context length and RoPE choice, the GGUF branch, what a
// new load resets, and tokenizing by format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "gguf_fixtures.h"
#include "reference_forward.h"
#include "runtime/llama.h"
#include "service/generation.h"
#include "service/gpttype.h"
#include "service/service_state.h"
#include "service_test_support.h"
#include "support/gpt_vocab.h"

namespace {

using service_test::inputs_for;

// Loads tiny GGUF models through load_model and checks what the dispatcher decided: from its
// printed lines, from the qmre globals, and in one test from the logits themselves. tiny_model
// writes the file and load_and_capture loads it and returns stdout. The globals describe the
// latest load, so each test inspects them before loading again. The remaining tests cover formats
// forced onto a GGUF file, the state a second load must clear, and tokenizing by format.
std::string load_and_capture(const load_model_inputs &li, bool *ok = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool r = load_model(li);
    // Dropping the text still matters: gtest allows one stderr capture at a time, so the next call
    // could not start its own without this.
    testing::internal::GetCapturedStderr();
    if (ok) *ok = r;
    return testing::internal::GetCapturedStdout();
}

// Writes a model file and returns its path, which the caller removes. The name is built from both
// arguments, with the base cut to a whole number, so calls with the same values share one path.
std::string tiny_model(uint32_t n_ctx_train, float rope_base = 0.0f) {
    const std::string path = fixtures::gguf_temp_path("dispatch-" + std::to_string(n_ctx_train) + "-" +
                                                      std::to_string((int)rope_base));
    fixtures::model_recipe desc;
    desc.n_ctx_train = n_ctx_train;
    fixtures::gguf_builder b;
    fixtures::build_model(b, desc);
    // A base of 0 leaves the key out, which makes the dispatcher choose the base itself. The key
    // has to be set before the file is written.
    if (rope_base > 0) gguf_set_val_f32(b.ctx(), "llama.rope.freq_base", rope_base);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(b.write(path));
    return path;
}

TEST(LoadDispatch, AutomaticRopeBaseBorders) {
    // Each pair is a context length and its base. Upper borders belong to the lower step: 2048
    // still gives 10000 and 2049 already gives 26000. Zero and negative lengths take the first
    // step.
    const int32_t table[][2] = {{-5, 10000},     {0, 10000},      {2048, 10000},   {2049, 26000},
                                {3072, 26000},   {3073, 32000},   {4096, 32000},   {6144, 54000},
                                {8192, 82684},   {12288, 140000}, {12289, 200000}, {16384, 200000},
                                {24576, 320000}, {24577, 440000}};
    for (const auto &row : table) EXPECT_EQ(qmre::automatic_rope_base(row[0]), row[1]) << row[0];
}

TEST(LoadDispatch, GgufContextAboveSixteenKUsesTheTrainedLengthForRope) {
    // The expected bases are those of the border table after the context is scaled by 2048 /
    // n_ctx_train. For 4096 that is 24576 * 2048 / 4096 = 12288, hence 140000; for 8192 it is
    // 6144, hence 54000; for 2048 the length stays 24576, hence 320000.
    struct {
        uint32_t n_ctx_train;
        const char *line;
    } cases[] = {{2048, "Automatic RoPE Scaling: Using (scale:1.000, base:320000.0).\n"},
                 {4096, "Automatic RoPE Scaling: Using (scale:1.000, base:140000.0).\n"},
                 {8192, "Automatic RoPE Scaling: Using (scale:1.000, base:54000.0).\n"}};
    for (const auto &c : cases) {
        const std::string path = tiny_model(c.n_ctx_train);
        bool ok = false;
        const std::string out = load_and_capture(inputs_for(path, 24576), &ok);
        EXPECT_TRUE(ok) << c.n_ctx_train;
        EXPECT_EQ(out.find("Only GGUF models can use max context above 16k"), std::string::npos);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(qmre::generation_params->n_ctx, 24576);
        std::remove(path.c_str());
    }
}

TEST(LoadDispatch, RopeOfTheModelOrOfTheRecord) {
    const std::string own = tiny_model(2048, 20000.0f);
    std::string out = load_and_capture(inputs_for(own, 512));
    EXPECT_NE(out.find("Automatic RoPE Scaling: Using model internal values.\n"), std::string::npos) << out;

    // The same file again, now with both values set in the record: they must win over the 20000
    // stored in the file.
    load_model_inputs li = inputs_for(own, 512);
    li.rope_freq_scale = 0.5f;
    li.rope_freq_base = 10000.0f;
    out = load_and_capture(li);
    EXPECT_NE(out.find("Using Custom RoPE scaling (scale:0.500, base:10000.0).\n"), std::string::npos);
    EXPECT_EQ(out.find("Automatic RoPE Scaling"), std::string::npos);
    std::remove(own.c_str());
}

// The base and scale the dispatcher chooses are the ones the loaded model computes with:
// the logits of a prompt equal the reference forward pass under those settings.
TEST(LoadDispatch, RopeChoiceReachesTheLogits) {
    // F32 weights and cache: the graphs differ from the reference by the order of
    // single-precision additions only (below 1e-6 of the logits)
    const double tol = 3e-6;
    // A zero in the record means that nothing was asked for. In the first row the context of 3000
    // falls between 2049 and 3072, which gives 26000. In the last row the record's 15000 differs
    // from the file's 20000, so the logits show which of the two was used.
    const struct {
        const char *what;
        float file_base; // 0: no key in the file (trained with 10000)
        int32_t context;
        float record_base, record_scale;
        float base, scale; // what the model must compute with
    } cases[] = {
        {"automatic table", 0.0f, 3000, 0.0f, 0.0f, 26000.0f, 1.0f},
        {"the file's own base", 20000.0f, 3000, 0.0f, 0.0f, 20000.0f, 1.0f},
        {"custom values of the record", 20000.0f, 512, 15000.0f, 0.5f, 15000.0f, 0.5f},
    };
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5, 99, 260, 7, 64, 3};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tiny_model(2048, c.file_base);
        load_model_inputs li = inputs_for(path, c.context);
        li.rope_freq_base = c.record_base;
        li.rope_freq_scale = c.record_scale;
        li.blas_batch_size = 64; // the prompt in one batch
        bool ok = false;
        load_and_capture(li, &ok);
        ASSERT_TRUE(ok);
        reference::model ref;
        // Reads the same file as the service did, so it has to come before the file is removed.
        ASSERT_TRUE(reference::load(path, ref));
        std::remove(path.c_str());

        std::vector<int32_t> tokens = prompt;
        // The prompt is evaluated from position 0, so nothing the load may have left in the cache
        // can stay.
        llama_kv_cache_clear(qmre::llama_ctx_gguf);
        ASSERT_EQ(llama_decode(qmre::llama_ctx_gguf, llama_batch_get_one(tokens.data(), (int)tokens.size(), 0, 0)), 0);
        const float *got = llama_get_logits(qmre::llama_ctx_gguf);
        const std::vector<float> want = reference::forward(ref, prompt, 0, {c.base, c.scale}).back();
        // The same prompt under the default settings, used only to measure how far the logits move
        // when the chosen settings are ignored.
        const std::vector<float> plain = reference::forward(ref, prompt, 0, {10000.0f, 1.0f}).back();
        // scale starts at 1 so that small logits cannot inflate the relative error; above that it
        // follows the largest reference logit.
        double scale = 1.0, err = 0.0, moved = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            scale = std::max(scale, (double)std::fabs(want[i]));
            err = std::max(err, std::fabs((double)got[i] - want[i]));
            moved = std::max(moved, std::fabs((double)plain[i] - want[i]));
        }
        // Demands a shift of more than 3e-4 against a tolerance of 3e-6. Without it, a model that
        // ignored its settings could pass the comparison below.
        ASSERT_GT(moved / scale, 100 * tol) << "the settings must matter for this prompt";
        EXPECT_LT(err / scale, tol);
    }
}

TEST(LoadDispatch, OlderFormatsAreLimitedToSixteenKAndWithoutRunnerUnknown) {
    const std::string path = tiny_model(2048);
    load_model_inputs li = inputs_for(path, 24576);
    for (int32_t forced : {5, 104, 301, 500, -1}) {
        li.forced_file_format = forced;
        // Starts as true so that the false expected below has to come from the load.
        bool ok = true;
        const std::string out = load_and_capture(li, &ok);
        EXPECT_FALSE(ok) << forced;
        // a format with a runner fails in its loader (the file is GGUF), the others before
        if (qmre::family_for(forced).load == nullptr) {
            EXPECT_NE(out.find("\nUnknown Model, cannot load.\n"), std::string::npos) << forced;
        }
        EXPECT_NE(out.find("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n"),
                  std::string::npos)
            << forced;
        // The lowered length, 16 * 1024, is expected although the load fails, so the limit must be
        // applied before the load is given up.
        EXPECT_EQ(qmre::generation_params->n_ctx, 16384);
    }
    std::remove(path.c_str());
}

TEST(LoadDispatch, ANewLoadInheritsNothingOfThePreviousModel) {
    const std::string path = tiny_model(2048);
    ASSERT_TRUE(load_model(inputs_for(path, 256)));
    const llama_context *first = qmre::llama_ctx_gguf;
    ASSERT_NE(first, nullptr);

    generation_inputs gi{};
    gi.prompt = "Hello world";
    gi.memory = "";
    gi.context_size = 256;
    gi.n_predict = 4;
    gi.temperature = 0.7f;
    // Mirostat is switched on so that generating leaves mirostat_mu_set behind for the second load
    // to clear.
    gi.mirostat = 2;
    gi.mirostat_ent = 5.0f;
    gi.mirostat_lr = 0.1f;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    static generation_outputs out;
    testing::internal::CaptureStdout();
    out = generate(gi);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.status, 1);
    // These checks prove that there is something to reset; without them the same checks after the
    // second load could pass on state that was never set.
    EXPECT_TRUE(qmre::mirostat_mu_set);
    EXPECT_FALSE(qmre::current_context_tokens->empty());
    // Planted by hand, so that the empty map after the second load shows a real clearing.
    vocab->id_to_token[7] = "stale";

    testing::internal::CaptureStdout();
    // Loads the same file with the same inputs, so a difference in the state comes from the reset
    // and not from another model.
    ASSERT_TRUE(load_model(inputs_for(path, 256)));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(qmre::mirostat_mu_set);
    EXPECT_TRUE(qmre::current_context_tokens->empty());
    EXPECT_TRUE(vocab->id_to_token.empty());
    EXPECT_EQ(qmre::mem_per_token, 0u);
    std::remove(path.c_str());
}

TEST(TokenizeByFormat, FormatsAndTexts) {
    const std::string path = tiny_model(2048);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(load_model(inputs_for(path, 256)));
    testing::internal::GetCapturedStdout();
    // the empty text counts only the beginning-of-sequence token
    EXPECT_EQ(gpttype_token_count(""), 1);
    std::vector<int32_t> toks;
    // The falcon format reads the vocabulary of the loaded GGUF model here: the
    // beginning-of-sequence token 1 and one token for each of the two words.
    qmre::tokenize_by_format("Hello world", toks, FF_GGUF_FALCON);
    EXPECT_EQ(toks.size(), 3u);
    EXPECT_EQ(toks[0], 1);
    EXPECT_EQ(qmre::token_text_by_format(toks[1], FF_GGUF_LLAMA), " Hello");

    // the word vocabulary of the other formats is empty: no tokens, unknown ids read as ""
    testing::internal::CaptureStderr();
    qmre::tokenize_by_format("Hello", toks, FF_UNKNOWN);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(toks.empty());
    EXPECT_EQ(qmre::token_text_by_format(12345, FF_GPTJ_V3), "");
    // Looking up an unknown id is not a pure read: it leaves an entry with an empty text in the
    // map.
    EXPECT_EQ(vocab->id_to_token.count(12345), 1u);

    EXPECT_EQ(qmre::token_list_debug_string({}), "");
    const fixtures::vocab_recipe v = fixtures::tiny_spm_vocab();
    const int32_t nl = v.find("<0x0A>");
    // A newline is shown as a backslash and an n, token 1 has an empty text, and the separator
    // follows the last entry as well.
    EXPECT_EQ(qmre::token_list_debug_string({nl, 1}), "'\\n (" + std::to_string(nl) + ")', ' (1)', ");
    std::remove(path.c_str());
}

} // namespace
