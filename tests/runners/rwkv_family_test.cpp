// The service's entry for RWKV files of version 101: what a load leaves in the service's
// state, which vocabulary file it reads, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../frontend/frontend_lib.h"
#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v3/rwkv/rwkv_context.h"
#include "service/family_rwkv.h"
#include "runners/v2/rwkv_v2.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"

namespace {

// The texts of ids 0 to n - 1 in order, so that a text's position in a vocabulary file matches its
// id in the fixture.
std::vector<std::string> token_texts(int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back(fixtures::rwkv_token_text(i));
    return t;
}

struct load_result {
    bool ok;
    std::string out, err;
};

// Loads through the service's public entry and returns its verdict with both output streams, since
// progress is reported on stdout and model errors on stderr. The load also fills the service's
// globals, which the tests read afterwards; those values belong to the latest load.
load_result load(const std::string &model, const std::string &vocab_dir) {
    load_model_inputs li = frontend_load_inputs(model.c_str());
    li.executable_path = vocab_dir.c_str();
    li.debug_mode = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_result r;
    r.ok = load_model(li);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Writes a fixture model and returns its path. The caller removes the file, and a second call with
// the same name reuses the path.
std::string model_file(const std::string &name, const fixtures::rwkv_options &o = {}) {
    const std::string path = fixtures::temp_path("rwkv-family-" + name + ".bin");
    EXPECT_TRUE(fixtures::write_rwkv_file(path, fixtures::make_rwkv(o)));
    return path;
}

TEST(RwkvFamily, LoadFillsTheVocabularyBuffersAndTestLogits) {
    const fixtures::rwkv_fixture f = fixtures::make_rwkv();
    const std::string path = fixtures::temp_path("rwkv-family-load.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(path, f));
    const std::string dir = fixtures::rwkv_temp_dir("family-vocab");
    ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, token_texts(64)));

    for (int round = 0; round < 2; ++round) { // a second load starts from an empty vocabulary
        const load_result r = load(path, dir);
        ASSERT_TRUE(r.ok) << r.out << r.err;
        EXPECT_NE(r.out.find("Identified as RWKV model"), std::string::npos);
        // The directory and the file name are joined without anything between them, so the
        // directory passed to a load has to end with a separator.
        EXPECT_NE(r.out.find("\nDetected Vocab: 64\nReading vocab from " + dir + "rwkv_vocab.embd\nRWKV Vocab: 64\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\nRWKV Init: State Buffer:1792, Logit Buffer:768\n"), std::string::npos) << r.out;
        EXPECT_EQ(rwkv_vocab->size(), 64u);
        EXPECT_EQ(qmre::n_vocab, 64);
        EXPECT_EQ(qmre::n_batch, 1);
        // Ids follow the character codes from the space on: 'A' is 65, and 65 - 32 = 33, while id
        // 0 is the space. Both directions of the lookup are checked.
        EXPECT_EQ(vocab->token_to_id.at("A"), 33);
        EXPECT_EQ(vocab->id_to_token.at(0), " ");
        ASSERT_NE(rwkv_ctx_v3, nullptr);
        // A null input stands for the fresh state, so although the load has run a test evaluation,
        // the next one does not have to continue from it. The output buffer must exist by then.
        EXPECT_EQ(rwkv_ctx_v3->state_in, nullptr);
        ASSERT_NE(rwkv_ctx_v3->state_out, nullptr);
        // the test evaluation: token 0 from the fresh state
        std::vector<double> state = fixtures::rwkv_fresh_state(f);
        const std::vector<double> ref = fixtures::rwkv_reference_step(f, state, 0);
        ASSERT_EQ(qmre::runner_logits->size(), 64u);
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR((*qmre::runner_logits)[i], ref[i], 1e-5) << i;
    }
    // The second argument is the vocabulary size; the end token is 0 for this model.
    EXPECT_EQ(qmre::rwkv_v3_family.eos(FF_RWKV_V3, 64), 0);
    // The codes 300 and 301 separate the two file versions, and a family must decline the other's
    // code so that a file reaches the runtime that can read it.
    EXPECT_TRUE(qmre::rwkv_v3_family.serves(301));
    EXPECT_FALSE(qmre::rwkv_v3_family.serves(300));
    std::remove(path.c_str());
}

TEST(RwkvFamily, LargeVocabulariesReadTheWorldFile) {
    const std::string dir = fixtures::rwkv_temp_dir("family-world");
    ASSERT_TRUE(fixtures::write_rwkv_world_vocab(dir, token_texts(65535)));
    // Both vocabulary files lie in the same directory, so which one is read can depend only on the
    // size of the model's vocabulary, not on which file is found.
    ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, token_texts(60000)));
    for (uint32_t n_vocab : {65536u, 60000u}) {
        SCOPED_TRACE(n_vocab);
        fixtures::rwkv_options o;
        o.n_vocab = n_vocab;
        o.n_layer = 1;
        o.outer_type = fixtures::rwkv_q8_0;
        const std::string path = model_file("world", o);
        const load_result r = load(path, dir);
        ASSERT_TRUE(r.ok) << r.err;
        const bool world = n_vocab > 60000;
        EXPECT_EQ(r.out.find("\nUsing WORLD TOKENIZER") != std::string::npos, world);
        EXPECT_EQ(r.out.find("Reading world vocab") != std::string::npos, world);
        // The world file has 65535 texts, yet the vocabulary ends up with 65536: the loader puts a
        // placeholder at id 0 and the file's texts follow from id 1. The space therefore moves
        // from 0 to 1, while the ordinary file keeps it at 0 with "!" at 1.
        EXPECT_EQ(rwkv_vocab->size(), (size_t)n_vocab);
        EXPECT_EQ((*rwkv_vocab)[0], world ? "<<UNUSED_TOKEN>>" : " ");
        EXPECT_EQ((*rwkv_vocab)[1], world ? " " : "!");
        std::remove(path.c_str());
    }
}

TEST(RwkvFamily, VocabularyFilesThatDoNotFit) {
    const std::string path = model_file("fit");
    // longer than the model's vocabulary: only the model's tokens can be sampled
    const std::string longer = fixtures::rwkv_temp_dir("family-longer");
    ASSERT_TRUE(fixtures::write_rwkv_vocab(longer, token_texts(90)));
    load_result r = load(path, longer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(rwkv_vocab->size(), 90u);
    // The service's n_vocab is the smaller of the two counts: 64 for the model against 90 texts
    // here, and 0 in the next load, where there are no texts.
    EXPECT_EQ(qmre::n_vocab, 64);
    // The logits buffer is sized by the file's 90 texts, so its length must not be taken for the
    // number of tokens the model can produce; that is n_vocab.
    EXPECT_EQ(qmre::runner_logits->size(), 90u);

    // missing: the load goes on without a vocabulary
    const std::string none = fixtures::rwkv_temp_dir("family-none");
    r = load(path, none);
    EXPECT_TRUE(r.ok);
    // A vocabulary file that cannot be opened is reported on stdout and does not make the load
    // fail, unlike a malformed one.
    EXPECT_NE(r.out.find("Unable to open RWKV vocab file"), std::string::npos);
    EXPECT_EQ(qmre::n_vocab, 0);

    // malformed (the world file of a large model): no model is kept
    fixtures::rwkv_options o;
    o.n_vocab = 65536;
    o.n_layer = 1;
    o.outer_type = fixtures::rwkv_q8_0;
    const std::string world_model = model_file("malformed", o);
    const std::string bad = fixtures::rwkv_temp_dir("family-malformed");
    ASSERT_TRUE(fixtures::write_file(bad + "rwkv_world_vocab.embd", {'4', '1', '\n', 'x', 'y', '\n'}));
    r = load(world_model, bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("line 2 is not pairs of hexadecimal digits"), std::string::npos) << r.out;
    // By this point the earlier loads of this test had filled the globals, so the failed load has
    // to clear both the context and the vocabulary instead of leaving the previous ones.
    EXPECT_EQ(rwkv_ctx_v3, nullptr);
    EXPECT_TRUE(rwkv_vocab->empty());
    std::remove(path.c_str());
    std::remove(world_model.c_str());
}

TEST(RwkvFamily, AModelThatDoesNotLoadLeavesNoSlot) {
    fixtures::rwkv_file_edits cut;
    // The callback decides for each record whether it is written; returning false drops it. The
    // rest of the file stays as the fixture makes it, so the missing tensor is the one reason for
    // the refusal.
    cut.record = [](fixtures::rwkv_record &r) { return r.key != "head.weight"; };
    const std::string path = fixtures::temp_path("rwkv-family-bad.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(path, fixtures::make_rwkv(), cut));
    const load_result r = load(path, fixtures::rwkv_temp_dir("family-bad"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("Model parameter head.weight not found"), std::string::npos) << r.err;
    // Two messages are expected: the runtime names the parameter, and the service adds which file
    // failed.
    EXPECT_NE(r.err.find("gpttype_load_model: failed to load model from '" + path + "'"), std::string::npos);
    EXPECT_EQ(rwkv_ctx_v3, nullptr);
    std::vector<int32_t> tokens = {1};
    // With no model loaded an evaluation must report failure and not reach for the null context.
    EXPECT_FALSE(qmre::rwkv_v3_family.eval(FF_RWKV_V3, tokens, 0, 1, true));
    std::remove(path.c_str());
}

} // namespace

namespace {

// The service's buffers of the loaded RWKV model, of either version.
float *loaded_state_out(uint32_t version) {
    // The two runtimes keep separate contexts, and the one of the version that is not loaded may
    // be null, so the version passed must be that of the current load. The pointer refers to the
    // service's own buffer, whose contents change with the next evaluation.
    return version == 100 ? rwkv_ctx_v2->state_out : rwkv_ctx_v3->state_out;
}

// Gives the table of entry points that matches the file version, so that one test body can drive
// either runtime.
const qmre::runner_family &family_of(uint32_t version) {
    return version == 100 ? qmre::rwkv_v2_family : qmre::rwkv_v3_family;
}

// Runs the same checks for both file versions, with the version as the parameter. The fixture is
// kept as a member because the reference has to compute from the same weights that were written to
// the file.
class RwkvFamilyVersions : public ::testing::TestWithParam<uint32_t> {
protected:
    fixtures::rwkv_fixture f;
    std::string path;

    // Writes the model and a matching vocabulary of 64 texts, then loads them. It returns void
    // because the ASSERT macros need that.
    void load_fixture(const std::string &name) {
        fixtures::rwkv_options o;
        o.version = GetParam();
        f = fixtures::make_rwkv(o);
        // The version is part of the name, so the two instances of a test do not write to the same
        // file.
        path = fixtures::temp_path("rwkv-family-" + name + "-" + std::to_string(o.version) + ".bin");
        ASSERT_TRUE(fixtures::write_rwkv_file(path, f));
        const std::string dir = fixtures::rwkv_temp_dir("family-" + name);
        ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, token_texts(64)));
        ASSERT_TRUE(load(path, dir).ok);
        // Confirms that the service recognised the intended version, on which the choice of
        // context and family in the tests depends.
        ASSERT_EQ(qmre::file_format, o.version == 100 ? FF_RWKV_V2 : FF_RWKV_V3);
    }
    // Runs after a failed assertion as well, so the model file does not stay behind.
    void TearDown() override { std::remove(path.c_str()); }
};

// The service's state after a request is the reference's after every token it evaluated:
// the prompt and all generated tokens but the last, which a request never evaluates.
TEST_P(RwkvFamilyVersions, RequestsContinueFromTheStateOfTheWholeContext) {
    load_fixture("requests");
    std::vector<int> context; // what the model has seen, as the reference tracks it
    // Sends one prompt, rebuilds the full context from the prompt and the returned text, and
    // replays it through the reference from the fresh state. Whatever shortcut the service took,
    // its state has to match this full replay.
    const auto request = [&](const std::string &prompt, int n) {
        generation_inputs gi = frontend_request(prompt.c_str(), n);
        gi.temperature = 0.0f; // greedy
        testing::internal::CaptureStdout();
        const generation_outputs out = generate(gi);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.status, 1);
        const std::string text = out.text;
        context.clear();
        // One character is one token in this vocabulary, so a token's id is its code less 32: 'H'
        // is 72 and becomes 40.
        for (char ch : prompt + text) context.push_back(int(ch) - 32);
        // the reference state after all but the last generated token
        std::vector<double> state = fixtures::rwkv_fresh_state(f);
        // For "HELLO" with six generated tokens the context has 11 tokens and the reference takes
        // 10. Writing the bound as i + 1 also keeps an empty context from wrapping around.
        for (size_t i = 0; i + 1 < context.size(); ++i) fixtures::rwkv_reference_step(f, state, context[i]);
        const float *got = loaded_state_out(GetParam());
        double worst = 0;
        for (size_t i = 0; i < state.size(); ++i) worst = std::max(worst, std::fabs((double)got[i] - state[i]));
        EXPECT_LT(worst, 1e-4) << prompt;
        return text;
    };
    const std::string first = request("HELLO", 6);
    // the context itself: its last token is evaluated now, from the state before it
    const std::string second = request("HELLO" + first, 4);
    // the context and more after it
    request("HELLO" + first + second + "XYZ", 4);
    // a prompt shorter than the context, and another one: afresh
    request("HELLO", 3);
    request("WORLD", 3);
}

// A batch of tokens leaves the state and logits that the same tokens one at a time leave.
TEST_P(RwkvFamilyVersions, BatchesEqualTokenByTokenEvaluation) {
    load_fixture("batches");
    const qmre::runner_family &family = family_of(GetParam());
    const size_t n_state = f.opt.n_layer * 5 * f.opt.n_embed;
    const std::vector<int32_t> tokens = {12, 40, 3, 3, 59, 0, 21};

    // Starts a request with nothing kept from earlier ones, so the evaluation at position 0 begins
    // from the fresh state. The serial pass below needs the same start, or it would continue from
    // the batch's state.
    family.begin_request(0);
    std::vector<int32_t> batch = tokens;
    ASSERT_TRUE(family.eval(qmre::file_format, batch, 0, 2, true));
    // State and logits are copied because the serial pass writes to the same service buffers; a
    // pointer kept here would end up comparing the serial results with themselves.
    const std::vector<float> batch_state(loaded_state_out(GetParam()), loaded_state_out(GetParam()) + n_state);
    const std::vector<float> batch_logits = *qmre::runner_logits;

    family.begin_request(0);
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::vector<int32_t> one = {tokens[i]};
        // The position advances with each token, which tells the service to go on from the state
        // of the previous call.
        ASSERT_TRUE(family.eval(qmre::file_format, one, (int32_t)i, 2, true));
    }
    const float *serial_state = loaded_state_out(GetParam());
    double worst = 0;
    for (size_t i = 0; i < n_state; ++i) worst = std::max(worst, std::fabs((double)serial_state[i] - batch_state[i]));
    // The logits go into the same maximum as the state, so the single check below covers both.
    for (size_t i = 0; i < batch_logits.size(); ++i) {
        worst = std::max(worst, std::fabs((double)(*qmre::runner_logits)[i] - batch_logits[i]));
    }
    EXPECT_LT(worst, 1e-5);

    // and both are the reference's
    std::vector<double> state = fixtures::rwkv_fresh_state(f), ref;
    for (int32_t t : tokens) ref = fixtures::rwkv_reference_step(f, state, t);
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(batch_logits[i], ref[i], 1e-4) << i;

    // a token the model does not have fails the evaluation and the state is not trusted
    std::vector<int32_t> bad = {5, 64};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(family.eval(qmre::file_format, bad, 0, 2, true));
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Versions, RwkvFamilyVersions, ::testing::Values(100u, 101u),
                         [](const auto &info) { return "v" + std::to_string(info.param); });

// What a load of a file of version 100 leaves: the ordinary vocabulary file whatever the
// vocabulary's size, the buffers of the older runtime, and the test evaluation's logits.
TEST(RwkvFamily, Version100LoadsWithTheOrdinaryVocabulary) {
    const std::string dir = fixtures::rwkv_temp_dir("family-v100");
    ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, token_texts(64)));
    fixtures::rwkv_options o;
    o.version = 100;
    const fixtures::rwkv_fixture f = fixtures::make_rwkv(o);
    const std::string path = fixtures::temp_path("rwkv-family-v100.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(path, f));
    const load_result r = load(path, dir);
    ASSERT_TRUE(r.ok) << r.out << r.err;
    EXPECT_EQ(qmre::file_format, FF_RWKV_V2);
    EXPECT_NE(r.out.find("Identified as RWKV model: (ver 300)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nReading vocab from " + dir + "rwkv_vocab.embd\nRWKV Vocab: 64\n"), std::string::npos)
        << r.out;
    // That line belongs to the choice between two vocabulary files, which the loader for version
    // 101 makes and this one does not.
    EXPECT_EQ(r.out.find("Detected Vocab"), std::string::npos);
    EXPECT_NE(r.out.find("\nRWKV old Init: State Buffer:1792, Logit Buffer:768\n"), std::string::npos) << r.out;
    EXPECT_EQ(qmre::n_vocab, 64);
    EXPECT_EQ(qmre::n_batch, 1);
    ASSERT_NE(rwkv_ctx_v2, nullptr);
    EXPECT_EQ(rwkv_ctx_v2->state_in, nullptr);
    std::vector<double> state = fixtures::rwkv_fresh_state(f);
    const std::vector<double> ref = fixtures::rwkv_reference_step(f, state, 0);
    ASSERT_EQ(qmre::runner_logits->size(), 64u);
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR((*qmre::runner_logits)[i], ref[i], 1e-5) << i;
    EXPECT_TRUE(qmre::rwkv_v2_family.serves(300));
    EXPECT_FALSE(qmre::rwkv_v2_family.serves(301));
    EXPECT_EQ(qmre::rwkv_v2_family.eos(FF_RWKV_V2, 64), 0);

    // a vocabulary too large for the ordinary file still reads it: this version has no other
    o.n_vocab = 65536;
    o.n_layer = 1;
    o.outer_type = fixtures::rwkv_q8_0;
    // Replaces the small model under the same path and keeps the directory, so the large model
    // meets an ordinary vocabulary file of just 64 texts.
    ASSERT_TRUE(fixtures::write_rwkv_file(path, fixtures::make_rwkv(o)));
    const load_result large = load(path, dir);
    ASSERT_TRUE(large.ok) << large.err;
    EXPECT_EQ(large.out.find("WORLD"), std::string::npos);
    // The vocabulary has the file's 64 texts even though the model has 65536 tokens; the load
    // accepts the difference.
    EXPECT_EQ(rwkv_vocab->size(), 64u);
    std::remove(path.c_str());
}

TEST(RwkvFamily, AVersion100ModelThatDoesNotLoadLeavesNoSlot) {
    fixtures::rwkv_options o;
    o.version = 100;
    fixtures::rwkv_file_edits cut;
    // Drops one record, as in the test for version 101, but a bias of the output norm. The older
    // runtime words its message differently, so the expected text below differs as well.
    cut.record = [](fixtures::rwkv_record &r) { return r.key != "ln_out.bias"; };
    const std::string path = fixtures::temp_path("rwkv-family-v100-bad.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(path, fixtures::make_rwkv(o), cut));
    const load_result r = load(path, fixtures::rwkv_temp_dir("family-v100-bad"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("Parameter ln_out.bias not found in model file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gpttype_load_model: failed to load model from '" + path + "'"), std::string::npos);
    EXPECT_EQ(rwkv_ctx_v2, nullptr);
    std::vector<int32_t> tokens = {1};
    // The older family also has to refuse an evaluation when its context is null.
    EXPECT_FALSE(qmre::rwkv_v2_family.eval(FF_RWKV_V2, tokens, 0, 1, true));
    std::remove(path.c_str());
}

} // namespace
