// The retry chains as the middle-generation GPT-family loaders answer them: real files, loaded
// through load_model, each tried as the formats its answers lead to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "gpt_v2_fixtures.h"
#include "legacy_v1_fixtures.h"
#include "qmre.h"
#include "service/service_state.h"
#include "service_test_support.h"

namespace {

using fixtures::gpt_v2_arch;

// Every format the load wrapper announced, in order: the first attempt and each retry.
std::vector<int> formats_tried(const std::string &out) {
    std::vector<int> found;
    std::regex re("\n---\n(Identified|Retrying) as [A-Z0-9-]+ model: \\(ver ([0-9]+)\\)\nAttempting to Load...\n---\n");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
        found.push_back(std::stoi((*it)[2]));
    return found;
}

std::vector<uint8_t> v2_file(const fixtures::gpt_v2_options &o,
                             std::function<bool(fixtures::legacy_record &)> edit = {}) {
    fixtures::legacy_file_edits edits;
    edits.record = edit;
    return fixtures::gpt_v2_file(fixtures::make_gpt_v2(o), edits);
}

std::vector<uint8_t> legacy_gptj(fixtures::legacy_wtype wtype) {
    fixtures::legacy_gptj_options o;
    o.wtype = wtype;
    o.transposed = false; // the direct orientation
    o.n_vocab = 50400;
    o.n_embd = 32;
    o.n_head = 2;
    return fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(o));
}

struct chain_row {
    const char *what;
    std::function<std::vector<uint8_t>()> file;
    std::vector<int> tried; // the formats attempted, in order; the first one detected
    bool loads;
    const char *notice; // the family's retry notice, when there is a retry
};

TEST(RetryChainTable, MiddleGenerationGptFamilyFilesReachTheirVersion) {
    using W = fixtures::legacy_wtype;
    auto swap_fc_in = [](fixtures::legacy_record &r) {
        if (r.name == "transformer.h.1.mlp.fc_in.weight") std::swap(r.ne[0], r.ne[1]);
        return true;
    };
    auto nan_bias = [](fixtures::legacy_record &r) {
        if (r.name == "lm_head.bias") {
            const float nan = std::nanf("");
            std::memcpy(r.data.data(), &nan, 4);
        }
        return true;
    };
    const char *gptj_transposed = "\nTensor Transposition Detected! Retrying GPT-J model loading...";
    const char *gptj_bad = "\nBad Logits detected! Retrying GPT-J model loading...";
    const char *neox_size = "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...";
    const chain_row rows[] = {
        // GPT-J: quantised files that detection routes to the middle generation load there
        {"gptj Q4_0 shuffled",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gptj, 2, false, 50400)); },
         {102},
         true,
         nullptr},
        {"gptj Q5_1 unshuffled",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gptj, 9, true, 50400)); },
         {103},
         true,
         nullptr},
        // the oldest files in the direct orientation: F16 records are the middle generation's
        // too, and load there; the oldest Q4_0 rows read as the middle generation's blocks give
        // no numbers, and the chain goes on to 101
        {"gptj oldest direct F16", [&] { return legacy_gptj(W::f16); }, {100, 103}, true, gptj_transposed},
        {"gptj oldest direct Q4_0", [&] { return legacy_gptj(W::q4_0); }, {102, 102, 101}, true, gptj_bad},
        {"gptj transposed feed-forward",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gptj, 0, false, 50400), swap_fc_in); },
         {100, 103, 102, 101},
         false,
         gptj_transposed},
        {"gptj bad logits",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gptj, 9, true, 50400), nan_bias); },
         {103, 102, 101},
         false,
         gptj_bad},
        // GPT-NeoX: the RedPajama probe, and the early type codes reached through the chain
        {"neox Q4_0", [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::neox, 2, false)); }, {401}, true, nullptr},
        {"neox RedPajama",
         [&] {
             return fixtures::gpt_v2_file(
                 fixtures::make_probe_fixture(fixtures::v2_options(gpt_v2_arch::neox, 2, false), "8"));
         },
         {401, 402},
         true,
         "\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n"},
        {"neox early Q4_2 codes",
         [&] {
             fixtures::gpt_v2_options o = fixtures::v2_options(gpt_v2_arch::neox, 5, false);
             o.early_type_codes = true;
             return v2_file(o);
         },
         {401, 402, 400},
         true,
         neox_size},
        {"neox unshuffled parallel",
         [&] {
             fixtures::gpt_v2_options o = fixtures::v2_options(gpt_v2_arch::neox, 8, true);
             o.par_res_word = true;
             return v2_file(o);
         },
         {403},
         true,
         nullptr},
        {"neox unshuffled sequential",
         [&] {
             fixtures::gpt_v2_options o = fixtures::v2_options(gpt_v2_arch::neox, 7, true);
             o.par_res_word = true;
             o.par_res = 0;
             return v2_file(o);
         },
         {404},
         true,
         nullptr},
        // GPT-2: its loaders never ask for a retry
        {"gpt2 Q4_1 shuffled",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gpt2, 3, false, 50257)); },
         {201},
         true,
         nullptr},
        {"gpt2 Q8_0 unshuffled",
         [&] { return v2_file(fixtures::v2_options(gpt_v2_arch::gpt2, 7, true, 50257)); },
         {202},
         true,
         nullptr},
        {"gpt2 swapped matrix",
         [&] {
             return v2_file(fixtures::v2_options(gpt_v2_arch::gpt2, 2, false, 50257), [](fixtures::legacy_record &r) {
                 if (r.name == "model/h0/mlp/c_fc/w") std::swap(r.ne[0], r.ne[1]);
                 return true;
             });
         },
         {201},
         false,
         nullptr},
    };
    for (const chain_row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = fixtures::temp_path("chain-v2.bin");
        ASSERT_TRUE(fixtures::write_file(path, row.file()));

        const load_model_inputs li = service_test::load_inputs(path, 64);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = load_model(li);
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        std::remove(path.c_str());

        EXPECT_EQ(ok, row.loads);
        EXPECT_EQ(formats_tried(out), row.tried) << out;
        if (row.notice) EXPECT_NE(out.find(row.notice), std::string::npos) << out;
        if (ok) EXPECT_EQ(int(qmre::file_format), row.tried.back());
    }
}

} // namespace
