// The oldest GPT-J and GPT-2 runners on tensor library v1: loading tiny fixture files,
// evaluation against a naive reference, retries on the other orientation, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "logit_compare.h"
#include "legacy_v1_fixtures.h"
#include "runners/v1/legacy_gpt2.h"
#include "runners/v1/legacy_gptj.h"

namespace {

using fixtures::legacy_wtype;

using fixtures::rel_diff;
using fixtures::save_temp;

const std::vector<int> kTokens = {5, 17, 3, 42, 0, 63, 11, 29, 8, 50};

// ---------------------------------------------------------------------------------------
// GPT-J: every weight type in both orientations against the reference.

// The reference reproduces the runner's rounding, including the half-precision partial sums
// of the column products on several threads (quantised activations would turn a difference
// there into whole code steps). What is left is the order of single-precision additions,
// which now and then moves a value across a half-precision rounding boundary: about 1e-4 of
// the logits for F32 weights, 5e-4 for F16 weights and 3e-5 for Q4_0 weights. The
// tolerances are a few times that.
constexpr double kF32Tolerance = 4e-4, kF16Tolerance = 2e-3, kQ4Tolerance = 1.5e-4;

struct gptj_case {
    const char *name;
    legacy_wtype wtype;
    FileFormat format;
    double tolerance;
};

class LegacyGptjEval : public ::testing::TestWithParam<gptj_case> {};

TEST_P(LegacyGptjEval, BatchAndStepsMatchTheReference) {
    const gptj_case c = GetParam();
    fixtures::legacy_gptj_options opt;
    opt.wtype = c.wtype;
    opt.transposed = c.format == FF_GPTJ_V1_TRANSPOSED;
    const auto w = fixtures::make_legacy_gptj(opt);
    const std::string path = save_temp(std::string("gptj-") + c.name + ".bin", fixtures::legacy_gptj_file(w));

    gptj_v1_model model;
    model.hparams.n_ctx = 512; // the caller's preset gives way to the file's value
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gptj_model_load(path, model, vocab, c.format), LOAD_OK);
    std::remove(path.c_str());
    EXPECT_EQ(model.hparams.n_ctx, opt.n_ctx);
    EXPECT_EQ(model.hparams.n_vocab, opt.n_vocab);
    EXPECT_EQ(model.tensors.size(), 5u + 10u * opt.n_layer);
    EXPECT_EQ(vocab.id_to_token.at(33), "A");
    EXPECT_EQ(vocab.token_to_id.at("A"), 33);

    const auto ref = fixtures::legacy_gptj_reference(w, kTokens);
    const int n = int(kTokens.size());

    // the whole sequence in one batch
    std::vector<float> batch;
    size_t mem_per_token = 0;
    ASSERT_TRUE(legacy_gptj_eval(model, 1, 0, kTokens, batch, mem_per_token, c.format));
    EXPECT_GT(mem_per_token, 0u);
    EXPECT_LT(rel_diff(batch, ref[n - 1]), c.tolerance);

    // token by token: every step agrees with the reference at its position
    std::vector<float> step;
    const size_t measured = mem_per_token;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(legacy_gptj_eval(model, 1, i, {kTokens[i]}, step, mem_per_token, c.format));
        EXPECT_LT(rel_diff(step, ref[i]), c.tolerance) << "position " << i;
    }
    EXPECT_LT(rel_diff(step, batch), c.tolerance);
    EXPECT_EQ(mem_per_token, measured); // measured once, by the first evaluation

    // a second half from an earlier position overwrites and re-rotates the rows from there on
    std::vector<int> other = {9, 1, 60, 33, 12, 7};
    std::vector<int> seq(kTokens.begin(), kTokens.begin() + 4);
    seq.insert(seq.end(), other.begin(), other.end());
    const auto ref2 = fixtures::legacy_gptj_reference(w, seq);
    ASSERT_TRUE(legacy_gptj_eval(model, 1, 4, other, step, mem_per_token, c.format));
    EXPECT_LT(rel_diff(step, ref2.back()), c.tolerance);

    // three threads keep three half-precision partials in the value product
    ASSERT_TRUE(legacy_gptj_eval(model, 3, 0, kTokens, step, mem_per_token, c.format));
    EXPECT_LT(rel_diff(step, fixtures::legacy_gptj_reference(w, kTokens, 3)[n - 1]), c.tolerance);

    ggml_v1_free(model.ctx);
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyGptjEval,
                         ::testing::Values(gptj_case{"f32_direct", legacy_wtype::f32, FF_GPTJ_V1, kF32Tolerance},
                                           gptj_case{"f32_transposed", legacy_wtype::f32, FF_GPTJ_V1_TRANSPOSED,
                                                     kF32Tolerance},
                                           gptj_case{"f16_direct", legacy_wtype::f16, FF_GPTJ_V1, kF16Tolerance},
                                           gptj_case{"f16_transposed", legacy_wtype::f16, FF_GPTJ_V1_TRANSPOSED,
                                                     kF16Tolerance},
                                           gptj_case{"q4_0_direct", legacy_wtype::q4_0, FF_GPTJ_V1, kQ4Tolerance},
                                           gptj_case{"q4_0_transposed", legacy_wtype::q4_0, FF_GPTJ_V1_TRANSPOSED,
                                                     kQ4Tolerance}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// GPT-2: both header words (the weights are F16 either way) against the reference.

class LegacyGpt2Eval : public ::testing::TestWithParam<int> {};

TEST_P(LegacyGpt2Eval, BatchAndStepsMatchTheReference) {
    fixtures::legacy_gpt2_options opt;
    opt.f16 = GetParam();
    const auto w = fixtures::make_legacy_gpt2(opt);
    const std::string path = save_temp("gpt2-" + std::to_string(opt.f16) + ".bin", fixtures::legacy_gpt2_file(w));

    gpt2_v1_model model;
    model.hparams.n_ctx = 2048; // longer than the file's: its learned positions, and the caches, end at its own
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gpt2_model_load(path, model, vocab, FF_GPT2_V1), LOAD_OK);
    std::remove(path.c_str());
    EXPECT_EQ(model.hparams.n_ctx, opt.n_ctx);
    EXPECT_EQ(model.hparams.f16, opt.f16);
    EXPECT_EQ(model.wpe->ne[1], opt.n_ctx);
    EXPECT_EQ(ggml_v1_nelements(model.memory_k), opt.n_ctx * opt.n_layer * opt.n_embd);
    EXPECT_EQ(model.tensors.size(), 4u + 12u * opt.n_layer);
    EXPECT_EQ(model.wte->type, GGML_V1_TYPE_F16);

    const auto ref = fixtures::legacy_gpt2_reference(w, kTokens);
    const int n = int(kTokens.size());
    const double tol = kF16Tolerance; // every weight is F16

    std::vector<float> batch, step;
    size_t mem_per_token = 0;
    ASSERT_TRUE(legacy_gpt2_eval(model, 3, 0, kTokens, batch, mem_per_token, FF_GPT2_V1));
    EXPECT_LT(rel_diff(batch, fixtures::legacy_gpt2_reference(w, kTokens, 3)[n - 1]), tol);
    ASSERT_TRUE(legacy_gpt2_eval(model, 1, 0, kTokens, batch, mem_per_token, FF_GPT2_V1));
    EXPECT_LT(rel_diff(batch, ref[n - 1]), tol);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(legacy_gpt2_eval(model, 1, i, {kTokens[i]}, step, mem_per_token, FF_GPT2_V1));
        EXPECT_LT(rel_diff(step, ref[i]), tol) << "position " << i;
    }
    EXPECT_LT(rel_diff(step, batch), tol);

    // positions are absolute: the same token at another position gives other logits
    std::vector<float> at7;
    ASSERT_TRUE(legacy_gpt2_eval(model, 1, 7, {kTokens[0]}, at7, mem_per_token, FF_GPT2_V1));
    std::vector<int> seq(kTokens.begin(), kTokens.begin() + 7);
    seq.push_back(kTokens[0]);
    EXPECT_LT(rel_diff(at7, fixtures::legacy_gpt2_reference(w, seq).back()), tol);

    ggml_v1_free(model.ctx);
}

INSTANTIATE_TEST_SUITE_P(HeaderWord, LegacyGpt2Eval, ::testing::Values(0, 1));

// ---------------------------------------------------------------------------------------
// Evaluations refuse what lies outside their cache or vocabulary, and a model that is not there.

TEST(LegacyV1Eval, RefusesPositionsPastTheCacheAndForeignTokens) {
    fixtures::legacy_gptj_options jo;
    const auto jw = fixtures::make_legacy_gptj(jo);
    const std::string jpath = save_temp("gptj-limits.bin", fixtures::legacy_gptj_file(jw));
    fixtures::legacy_gpt2_options go;
    const auto gw = fixtures::make_legacy_gpt2(go);
    const std::string gpath = save_temp("gpt2-limits.bin", fixtures::legacy_gpt2_file(gw));

    gptj_v1_model jm;
    gpt2_v1_model gm;
    gm.hparams.n_ctx = 4096; // a longer context asked for: the file's still bounds positions
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gptj_model_load(jpath, jm, vocab, FF_GPTJ_V1), LOAD_OK);
    ASSERT_EQ(legacy_gpt2_model_load(gpath, gm, vocab, FF_GPT2_V1), LOAD_OK);

    auto j = [&](int n_past, std::vector<int> toks) {
        std::vector<float> logits;
        size_t mpt = 0;
        return legacy_gptj_eval(jm, 1, n_past, toks, logits, mpt, FF_GPTJ_V1);
    };
    auto g = [&](int n_past, std::vector<int> toks) {
        std::vector<float> logits;
        size_t mpt = 0;
        return legacy_gpt2_eval(gm, 1, n_past, toks, logits, mpt, FF_GPT2_V1);
    };
    const int n_ctx = jo.n_ctx;

    EXPECT_TRUE(j(n_ctx - 2, {1, 2}));
    EXPECT_FALSE(j(n_ctx - 1, {1, 2}));
    EXPECT_FALSE(j(n_ctx, {1}));
    EXPECT_FALSE(j(-1, {1}));
    EXPECT_FALSE(j(0, {}));
    EXPECT_FALSE(j(0, {jo.n_vocab}));
    EXPECT_FALSE(j(0, {-1}));

    EXPECT_TRUE(g(n_ctx - 2, {1, 2}));
    EXPECT_FALSE(g(n_ctx - 1, {1, 2}));
    EXPECT_FALSE(g(n_ctx, {1}));
    EXPECT_FALSE(g(-1, {1}));
    EXPECT_FALSE(g(0, {}));
    EXPECT_FALSE(g(0, {go.n_vocab}));

    // a record whose context length was written after the load (as the service does before
    // loading another model) cannot reach past the caches it has
    jm.hparams.n_ctx = 4 * n_ctx;
    EXPECT_FALSE(j(n_ctx + 1, {1}));
    jm.hparams.n_ctx = n_ctx;

    // a failed load leaves nothing to evaluate
    const std::string bad = save_temp("gptj-limits-bad.bin", {1, 2, 3, 4});
    EXPECT_EQ(legacy_gptj_model_load(bad, jm, vocab, FF_GPTJ_V1), LOAD_FAILED);
    EXPECT_EQ(legacy_gpt2_model_load(bad, gm, vocab, FF_GPT2_V1), LOAD_FAILED);
    EXPECT_EQ(jm.ctx, nullptr);
    EXPECT_EQ(gm.ctx, nullptr);
    EXPECT_FALSE(j(0, {1}));
    EXPECT_FALSE(g(0, {1}));
    std::remove(jpath.c_str());
    std::remove(gpath.c_str());
    std::remove(bad.c_str());
}

// ---------------------------------------------------------------------------------------
// Files of the other orientation answer a retry and leave no context behind.

TEST(LegacyV1Retry, OtherOrientationRetriesAndReleasesItsContext) {
    fixtures::legacy_gptj_options direct, transposed;
    transposed.transposed = true;
    const std::string dpath = save_temp("gptj-direct.bin", fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(direct)));
    const std::string tpath =
        save_temp("gptj-transposed.bin", fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(transposed)));
    fixtures::legacy_gpt2_options g;
    g.direct_attn = true;
    const std::string gpath = save_temp("gpt2-direct.bin", fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(g)));

    gptj_v1_model jm;
    gpt2_v1_model gm;
    gpt_vocab vocab;
    // More rounds than the tensor library has context slots: a context left behind by any
    // retry would make the last loads and evaluations fail.
    for (int round = 0; round < 70; ++round) {
        ASSERT_EQ(legacy_gptj_model_load(dpath, jm, vocab, FF_GPTJ_V1_TRANSPOSED), LOAD_RETRY);
        ASSERT_EQ(jm.ctx, nullptr);
        ASSERT_EQ(legacy_gptj_model_load(tpath, jm, vocab, FF_GPTJ_V1), LOAD_RETRY);
        ASSERT_EQ(jm.ctx, nullptr);
        ASSERT_EQ(legacy_gpt2_model_load(gpath, gm, vocab, FF_GPT2_V1), LOAD_RETRY);
        ASSERT_EQ(gm.ctx, nullptr);
        // a reload of a loaded record takes the place of the earlier model
        ASSERT_EQ(legacy_gptj_model_load(tpath, jm, vocab, FF_GPTJ_V1_TRANSPOSED), LOAD_OK);
    }
    std::vector<float> logits;
    size_t mpt = 0;
    EXPECT_TRUE(legacy_gptj_eval(jm, 1, 0, {1, 2, 3, 4}, logits, mpt, FF_GPTJ_V1_TRANSPOSED));
    ggml_v1_free(jm.ctx);
    std::remove(dpath.c_str());
    std::remove(tpath.c_str());
    std::remove(gpath.c_str());
}

// ---------------------------------------------------------------------------------------
// Hostile files: every one a clean LOAD_FAILED with nothing left loaded.

struct bad_case {
    const char *name;
    fixtures::legacy_file_edits edits;
    size_t truncate_by = 0; // bytes cut from the end
    bool q4 = false;        // GPT-J only: Q4_0 weights
    int n_embd = 64;
};

fixtures::legacy_file_edits header_word(int index, int32_t value) {
    fixtures::legacy_file_edits e;
    e.header = [=](std::vector<int32_t> &h) { h[size_t(index)] = value; };
    return e;
}

fixtures::legacy_file_edits record_edit(const std::string &suffix,
                                        std::function<bool(fixtures::legacy_record &)> fn) {
    fixtures::legacy_file_edits e;
    e.record = [=](fixtures::legacy_record &r) {
        if (r.name.size() < suffix.size() || r.name.compare(r.name.size() - suffix.size(), suffix.size(), suffix))
            return true;
        return fn(r);
    };
    return e;
}

// Cases shared by both families; `weight` and `bias` name a matrix and a vector of each.
std::vector<bad_case> common_cases(const std::string &weight, const std::string &bias) {
    std::vector<bad_case> c;
    c.push_back({"three_dims", record_edit(bias, [](auto &r) { r.n_dims = 3; r.ne.push_back(1); return true; })});
    c.push_back({"zero_dims", record_edit(bias, [](auto &r) { r.n_dims = 0; r.ne.clear(); return true; })});
    c.push_back({"name_length_0", record_edit(bias, [](auto &r) { r.name_length = 0; return true; })});
    c.push_back({"name_length_negative", record_edit(bias, [](auto &r) { r.name_length = -5; return true; })});
    c.push_back({"name_length_huge", record_edit(bias, [](auto &r) { r.name_length = 1 << 30; return true; })});
    c.push_back({"name_length_4000", record_edit(bias, [](auto &r) { r.name_length = 4000; return true; })});
    c.push_back({"unknown_tensor", record_edit(bias, [](auto &r) { r.name += "x"; return true; })});
    c.push_back({"wrong_element_count", record_edit(bias, [](auto &r) { r.ne[0] += 1; return true; })});
    c.push_back({"negative_dimensions", record_edit(weight, [](auto &r) { r.ne[0] = -r.ne[0]; r.ne[1] = -r.ne[1]; return true; })});
    c.push_back({"bias_as_row", record_edit(bias, [](auto &r) { r.n_dims = 2; r.ne = {1, r.ne[0]}; return true; })});
    c.push_back({"missing_weight", record_edit(weight, [](auto &) { return false; })});
    c.push_back({"missing_bias", record_edit(bias, [](auto &) { return false; })});
    c.push_back({"n_head_0", header_word(3, 0)});
    c.push_back({"n_head_negative", header_word(3, -4)});
    c.push_back({"n_embd_not_divisible", header_word(3, 5)});
    c.push_back({"n_vocab_0", header_word(0, 0)});
    c.push_back({"n_ctx_0", header_word(1, 0)});
    c.push_back({"n_embd_overflows", header_word(2, 1 << 20)});
    c.push_back({"n_layer_beyond_file", header_word(4, 1 << 14)});
    c.push_back({"n_layer_negative", header_word(4, -2)});
    c.push_back({"truncated_in_header", {}, 0});
    c.push_back({"truncated_one_byte", {}, 1});
    c.push_back({"truncated_in_last_record", {}, 0});
    c.push_back({"truncated_in_data", {}, 100});
    return c;
}

template <class Load>
void expect_all_fail(const std::vector<uint8_t> &good, const std::vector<bad_case> &cases,
                     const std::function<std::vector<uint8_t>(const bad_case &)> &make, Load load) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = make(c);
        const std::string name = c.name;
        if (name == "truncated_in_header") bytes.resize(20);
        if (name == "truncated_in_last_record") {
            // cut inside the name of the last record (a vector of 64 values)
            bytes.resize(bytes.size() - 4 * 64 - 4 * 3 - 8);
        }
        if (c.truncate_by) bytes.resize(bytes.size() - c.truncate_by);
        ASSERT_NE(bytes, good) << "the edit changed nothing";
        const std::string path = save_temp(std::string("bad-") + c.name + ".bin", bytes);
        load(path);
        std::remove(path.c_str());
    }
}

TEST(LegacyV1BadInput, GptjMalformedFilesFailCleanly) {
    std::vector<bad_case> cases = common_cases(".attn.q_proj.weight", ".ln_1.bias");
    cases.push_back({"n_rot_odd", header_word(5, 7)});
    cases.push_back({"n_rot_above_head_size", header_word(5, 18)});
    cases.push_back({"n_rot_0", header_word(5, 0)});
    cases.push_back({"f16_4", header_word(6, 4)});
    cases.push_back({"f16_negative", header_word(6, -1)});
    cases.push_back({"unknown_ftype", record_edit(".mlp.fc_in.bias", [](auto &r) { r.ttype = 7; return true; })});
    cases.push_back({"f16_record_for_q4_tensor",
                     record_edit(".attn.k_proj.weight", [](auto &r) { r.ttype = 1; return true; }), 0, true});
    cases.push_back({"q4_rows_not_multiple_of_32", {}, 0, true, 48});
    cases.push_back({"vocab_count_mismatch", header_word(0, 65)});

    gptj_v1_model model;
    gpt_vocab vocab;
    auto make = [](const bad_case &c) {
        fixtures::legacy_gptj_options o;
        o.wtype = c.q4 ? legacy_wtype::q4_0 : legacy_wtype::f32;
        o.n_embd = c.n_embd;
        if (c.n_embd % 32 != 0) {
            // a Q4_0 file whose rows cannot be whole blocks: written as F16 and relabelled
            o.wtype = legacy_wtype::f16;
            fixtures::legacy_file_edits e;
            e.header = [](std::vector<int32_t> &h) { h[6] = 2; };
            return fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(o), e);
        }
        return fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(o), c.edits);
    };
    const auto good = fixtures::legacy_gptj_file(fixtures::make_legacy_gptj({}));
    expect_all_fail(good, cases, make, [&](const std::string &path) {
        EXPECT_EQ(legacy_gptj_model_load(path, model, vocab, FF_GPTJ_V1), LOAD_FAILED);
        EXPECT_EQ(model.ctx, nullptr);
        EXPECT_TRUE(model.tensors.empty());
    });

    // the good file still loads with the same record afterwards
    const std::string path = save_temp("gptj-good-after-bad.bin", good);
    EXPECT_EQ(legacy_gptj_model_load(path, model, vocab, FF_GPTJ_V1), LOAD_OK);
    EXPECT_EQ(legacy_gptj_model_load(path + ".missing", model, vocab, FF_GPTJ_V1), LOAD_FAILED);
    EXPECT_EQ(model.ctx, nullptr);
    std::remove(path.c_str());
}

TEST(LegacyV1BadInput, Gpt2MalformedFilesFailCleanly) {
    std::vector<bad_case> cases = common_cases("/attn/c_proj/w", "/ln_2/b");
    cases.push_back({"f32_record_for_f16_weight",
                     record_edit("/mlp/c_proj/w", [](auto &r) { r.ttype = 0; return true; })});
    cases.push_back({"f16_record_for_f32_vector",
                     record_edit("/mlp/c_fc/b", [](auto &r) { r.ttype = 1; return true; })});
    cases.push_back({"vocab_count_mismatch", header_word(0, 63)});
    // learned positions of a context the file does not hold
    cases.push_back({"n_ctx_beyond_file", header_word(1, 1 << 30)});

    gpt2_v1_model model;
    gpt_vocab vocab;
    auto make = [](const bad_case &c) {
        return fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2({}), c.edits);
    };
    const auto good = fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2({}));
    expect_all_fail(good, cases, make, [&](const std::string &path) {
        EXPECT_EQ(legacy_gpt2_model_load(path, model, vocab, FF_GPT2_V1), LOAD_FAILED);
        EXPECT_EQ(model.ctx, nullptr);
        EXPECT_TRUE(model.tensors.empty());
    });
}

// A header size of 0 or below names the field that holds it.
TEST(LegacyV1BadInput, HeaderSizesNameTheirField) {
    struct field_case {
        bool gpt2;
        int index;
        int32_t value;
        const char *message;
    };
    const field_case cases[] = {
        // (a vocabulary size is checked against the count word of the vocabulary first)
        {false, 1, -1, "(n_ctx of -1 (0 or below))"},   {false, 2, 0, "(n_embd of 0 (0 or below))"},
        {false, 3, -4, "(n_head of -4 (0 or below))"},  {false, 4, -2, "(n_layer of -2 (0 or below))"},
        {true, 1, 0, "(n_ctx of 0 (0 or below))"},      {true, 2, -1, "(n_embd of -1 (0 or below))"},
        {true, 4, 0, "(n_layer of 0 (0 or below))"},    {true, 3, 3, "(n_embd 64 not divisible by n_head 3)"},
    };
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.message);
        const auto bytes = c.gpt2 ? fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2({}), header_word(c.index, c.value))
                                  : fixtures::legacy_gptj_file(fixtures::make_legacy_gptj({}), header_word(c.index, c.value));
        const std::string path = save_temp("v1-header-field.bin", bytes);
        gptj_v1_model jm;
        gpt2_v1_model gm;
        gpt_vocab vocab;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int outcome = c.gpt2 ? legacy_gpt2_model_load(path, gm, vocab, FF_GPT2_V1)
                                   : legacy_gptj_model_load(path, jm, vocab, FF_GPTJ_V1);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
        EXPECT_EQ(outcome, LOAD_FAILED);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(LegacyV1BadInput, VocabularyAndMagicFailCleanly) {
    auto with_tail = [](std::vector<uint8_t> bytes, size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    // a vocabulary entry that claims more bytes than the file holds
    fixtures::le_writer w;
    w.u32(fixtures::magic_ggml).words({64, 32, 64, 4, 2, 8, 0}).i32(64).u32(0x7fffffff).raw("abc");
    fixtures::le_writer g;
    g.u32(fixtures::magic_ggml).words({64, 32, 64, 4, 2, 1}).i32(64).u32(1).raw("a").u32(0xffffffffu);
    const auto good_j = fixtures::legacy_gptj_file(fixtures::make_legacy_gptj({}));
    const std::vector<std::vector<uint8_t>> files = {
        w.buffer(), g.buffer(), {}, {0x6c, 0x6d, 0x67}, {'G', 'G', 'U', 'F', 0, 0, 0, 0},
        with_tail(good_j, 40), // inside the vocabulary
    };
    gptj_v1_model jm;
    gpt2_v1_model gm;
    gpt_vocab vocab;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = save_temp("bad-vocab-" + std::to_string(i) + ".bin", files[i]);
        EXPECT_EQ(legacy_gptj_model_load(path, jm, vocab, FF_GPTJ_V1), LOAD_FAILED);
        EXPECT_EQ(legacy_gpt2_model_load(path, gm, vocab, FF_GPT2_V1), LOAD_FAILED);
        EXPECT_EQ(jm.ctx, nullptr);
        EXPECT_EQ(gm.ctx, nullptr);
        std::remove(path.c_str());
    }
}

// ---------------------------------------------------------------------------------------
// The caches hold the context the load asks for, or fewer positions where the file gives
// fewer; never a length the header alone claims.

TEST(LegacyV1Context, CachesHoldTheContextAskedForNotTheHeaders) {
    // A GPT-J file of a few kilobytes whose header claims 2^26 positions: caches of that
    // length would take 4 GiB.
    fixtures::legacy_gptj_options jo;
    jo.n_embd = 8;
    jo.n_head = 2;
    jo.n_rot = 4;
    const auto jw = fixtures::make_legacy_gptj(jo);
    const std::string jpath = save_temp("gptj-long-header.bin", fixtures::legacy_gptj_file(jw, header_word(1, 1 << 26)));
    gptj_v1_model jm;
    jm.hparams.n_ctx = 256;
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gptj_model_load(jpath, jm, vocab, FF_GPTJ_V1), LOAD_OK);
    std::remove(jpath.c_str());
    EXPECT_EQ(jm.hparams.n_ctx, 256);
    EXPECT_EQ(ggml_v1_nelements(jm.memory_k), 256 * jo.n_layer * jo.n_embd);
    EXPECT_LT(ggml_v1_used_mem(jm.ctx), size_t(1) << 20);
    // the same logits as any context gives, up to the end of the cache and no further
    std::vector<float> logits;
    size_t mem_per_token = 0;
    ASSERT_TRUE(legacy_gptj_eval(jm, 1, 0, kTokens, logits, mem_per_token, FF_GPTJ_V1));
    EXPECT_LT(rel_diff(logits, fixtures::legacy_gptj_reference(jw, kTokens).back()), kF32Tolerance);
    EXPECT_TRUE(legacy_gptj_eval(jm, 1, 255, {1}, logits, mem_per_token, FF_GPTJ_V1));
    EXPECT_FALSE(legacy_gptj_eval(jm, 1, 256, {1}, logits, mem_per_token, FF_GPTJ_V1));
    ggml_v1_free(jm.ctx);

    // GPT-2 asked for fewer positions than its file has: caches of that length, the
    // position embeddings whole
    fixtures::legacy_gpt2_options go;
    const auto gw = fixtures::make_legacy_gpt2(go);
    const std::string gpath = save_temp("gpt2-short-context.bin", fixtures::legacy_gpt2_file(gw));
    gpt2_v1_model gm;
    gm.hparams.n_ctx = 16;
    ASSERT_EQ(legacy_gpt2_model_load(gpath, gm, vocab, FF_GPT2_V1), LOAD_OK);
    std::remove(gpath.c_str());
    EXPECT_EQ(gm.hparams.n_ctx, 16);
    EXPECT_EQ(gm.wpe->ne[1], go.n_ctx);
    EXPECT_EQ(ggml_v1_nelements(gm.memory_k), 16 * go.n_layer * go.n_embd);
    ASSERT_TRUE(legacy_gpt2_eval(gm, 1, 0, kTokens, logits, mem_per_token = 0, FF_GPT2_V1));
    EXPECT_LT(rel_diff(logits, fixtures::legacy_gpt2_reference(gw, kTokens).back()), kF16Tolerance);
    EXPECT_FALSE(legacy_gpt2_eval(gm, 1, 15, {1, 2}, logits, mem_per_token, FF_GPT2_V1));
    ggml_v1_free(gm.ctx);
}

} // namespace
