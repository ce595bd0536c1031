// The retry chains as the newest GPT-family loaders answer them: real files, loaded through
// load_model, each answering what the file holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ggml_era_writer.h"
#include "gpt_v3_fixtures.h"
#include "qmre.h"
#include "service/service_state.h"
#include "service_test_support.h"

namespace {

using fixtures::gpt_v3_arch;

// Builds a small file for one of the newest GPT-family loaders, damages a single record where the
// row asks for it, and loads the result through the service. The printed output then tells whether
// the loader asked for a retry and which format came next. Each row pairs the edit with the
// expected notice, the next format and the final result of the load.
struct chain_row {
    const char *what;
    gpt_v3_arch arch;
    int32_t forced;
    // Empty in the rows named good, whose files are loaded as built.
    std::function<bool(fixtures::legacy_record &)> edit;
    const char *notice; // the family's retry notice, or null when the first answer stands
    // Read only when notice is set; rows without a notice carry a 0 that is never compared.
    int32_t next;       // the format tried next
    bool loads;
};

// Swaps the two dimensions in the record's header and leaves the data alone. The element count
// stays the same, so the shape is the only thing wrong. It returns true for records it does not
// touch as well.
bool swap_dims_of(fixtures::legacy_record &r, const char *name) {
    if (r.name == name) std::swap(r.ne[0], r.ne[1]);
    return true;
}

TEST(RetryChainTable, NewestGptFamilyFilesAnswerWhatTheyHold) {
    const chain_row rows[] = {
        {"gptj good", gpt_v3_arch::gptj, FF_GPTJ_V3, nullptr, nullptr, 0, true},
        {"gptj transposed layer", gpt_v3_arch::gptj, FF_GPTJ_V3,
         [](fixtures::legacy_record &r) { return swap_dims_of(r, "transformer.h.1.mlp.fc_in.weight"); },
         "\nTensor Transposition Detected! Retrying GPT-J model loading...", FF_GPTJ_V2, false},
        {"gptj bad logits", gpt_v3_arch::gptj, FF_GPTJ_V3,
         [](fixtures::legacy_record &r) {
             // Shapes and sizes stay correct here and only the first float becomes NaN, so the
             // fault can show no earlier than in the computed values.
             if (r.name == "lm_head.bias") {
                 const float nan = std::nanf("");
                 std::memcpy(r.data.data(), &nan, 4);
             }
             return true;
         },
         "\nBad Logits detected! Retrying GPT-J model loading...", FF_GPTJ_V2, false},
        {"neox good", gpt_v3_arch::neox, 0, nullptr, nullptr, 0, true},
        {"neox size mismatch", gpt_v3_arch::neox, 0,
         [](fixtures::legacy_record &r) {
             if (r.name == "gpt_neox.layers.1.mlp.dense_4h_to_h.bias") {
                 // Type 1 is ggml's F16 with two bytes per element, so the data is halved along
                 // with it. The record stays consistent in itself and the next one begins where
                 // the reader expects it, which leaves the tensor's size as the only mismatch.
                 r.ttype = 1;
                 r.data.resize(r.data.size() / 2);
             }
             return true;
         },
         "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...", FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES, false},
        // GPT-2 and MPT loaders never ask for a retry: a swapped matrix just fails
        {"gpt2 swapped matrix", gpt_v3_arch::gpt2, FF_GPT2_V3,
         [](fixtures::legacy_record &r) { return swap_dims_of(r, "model/h0/mlp/c_fc/w"); }, nullptr, 0, false},
        {"mpt swapped matrix", gpt_v3_arch::mpt, FF_MPT_V3,
         [](fixtures::legacy_record &r) { return swap_dims_of(r, "transformer.blocks.0.ffn.up_proj.weight"); }, nullptr,
         0, false},
    };
    for (const chain_row &row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::gpt_v3_options o;
        o.arch = row.arch;
        fixtures::legacy_file_edits edits;
        edits.record = row.edit;
        const std::string path = fixtures::temp_path("chain-v3.bin");
        ASSERT_TRUE(fixtures::write_file(path, fixtures::gpt_v3_file(fixtures::make_gpt_v3(o), edits)));

        load_model_inputs li = service_test::inputs_for(path, 64);
        li.use_mmap = false; // the file read, not mapped
        li.forced_file_format = row.forced;
        const service_test::loaded r = service_test::load_captured(li);
        const std::string &out = r.out;
        std::remove(path.c_str());

        EXPECT_EQ(r.ok, row.loads);
        if (row.notice) {
            EXPECT_NE(out.find(row.notice), std::string::npos) << out;
            // Tying the version to the line that follows it matches the announcement of a real
            // attempt. Further retries may come after it, so this does not claim that the format
            // was the last one tried.
            EXPECT_NE(out.find("model: (ver " + std::to_string(row.next) + ")\nAttempting to Load..."), std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("\n---\nRetrying as "), std::string::npos) << out;
        }
    }
}

} // namespace
