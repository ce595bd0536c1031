// RWKV model files: what loads, and a table of malformed files that must each end in a
// clean failure with its message and error word (run under the sanitizers as well).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v3/rwkv/rwkv_context.h"
#include "backend/ggml_bridge.h"

namespace {

using namespace fixtures::rwkv_edit;
using fixtures::rwkv_file_edits;
using fixtures::rwkv_options;
using fixtures::rwkv_record;

// Outcome of one load. The context is null on failure; otherwise whoever made the attempt owns it
// and has to call rwkv_free, as nothing here releases it on destruction.
struct attempt {
    rwkv_context *ctx = nullptr;
    uint32_t error = 0;
    std::string err;
};

// The capture is closed straight after the load, because googletest allows just one stderr capture
// at a time and a later load starts its own. The error word is asked for with a null context,
// since a failed load leaves no context to ask; it therefore has to be read on the thread that did
// the load.
attempt load_file(const std::string &path) {
    attempt a;
    testing::internal::CaptureStderr();
    a.ctx = rwkv_init_from_file(path.c_str(), 1);
    a.err = testing::internal::GetCapturedStderr();
    a.error = rwkv_get_last_error(nullptr);
    return a;
}

// Writes the bytes to a temporary file named after the case, loads it and deletes it again. The
// path is already gone when the tests evaluate the returned context. A failed write is reported
// with EXPECT, as the ASSERT macros work only in functions that return void.
attempt load_bytes(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = fixtures::temp_path("rwkv-load-" + name + ".bin");
    EXPECT_TRUE(fixtures::write_file(path, bytes));
    attempt a = load_file(path);
    std::remove(path.c_str());
    return a;
}

// One row of the table. Damage can be done at three stages: opt shapes the model the fixture
// builds, edits change header words or single records while the file is written, and bytes alters
// the finished file, for cuts that no longer follow record borders.
struct bad_case {
    const char *name;
    rwkv_options opt;
    rwkv_file_edits edits;
    std::function<void(std::vector<uint8_t> &)> bytes; // after writing
    uint32_t error;                                    // the thread's error word
    const char *message;                               // in the report
};

// The edits pair holds the header edit first and the record edit second, with nullptr for the one
// not used. Edits that shrink a tensor also shrink its data, so that the records after it still
// line up: short_vector goes from 32 to 31 values and drops 4 bytes, which leaves the shape as the
// only thing wrong. huge_data asks for about 1.8e19 values, whose size at two or more bytes each
// does not fit in 64 bits.
std::vector<bad_case> bad_cases() {
    rwkv_options q8;
    // Used by att_key_shape. 64 x 16 and 32 x 32 both hold 1024 values, and both widths are whole
    // blocks, so the data size is the same and only the comparison with the expected shape can
    // refuse the record.
    q8.matrix_type = fixtures::rwkv_q8_0;
    rwkv_options wide;
    wide.n_embed = 48; // not a whole number of 32-value blocks
    // The block type is what makes the width matter: 48 values would be one and a half blocks of
    // 32.
    wide.matrix_type = fixtures::rwkv_q5_1;
    return {
        {"bad_magic", {}, {word(0, 0x67676d6c), nullptr}, nullptr, 0x206, "header.magic == 0x67676d66"},
        {"version_99", {}, {word(1, 99), nullptr}, nullptr, 0x207, "Unsupported file version 99"},
        {"header_type_10", {}, {word(5, 10), nullptr}, nullptr, 0x208, "Model data type out of range (10 > 9)"},
        {"header_type_removed", {}, {word(5, 4), nullptr}, nullptr, 0x208,
         "Models in Q4_1_O format cannot be loaded anymore because the format was removed."},
        {"old_quantized", {}, {[](std::vector<uint32_t> &w) { w[1] = 100, w[5] = 8; }, nullptr}, nullptr, 0x208,
         "The quantized model file in Q5_1 format was created with an old version of rwkv"},
        {"header_cut", {}, {}, [](std::vector<uint8_t> &b) { b.resize(20); }, 0x204, "Invalid file header"},
        {"three_dims", {}, {nullptr, on("blocks.0.ln1.bias", [](rwkv_record &r) { r.dim_count = 3; })}, nullptr,
         0x40a, "Tensor has an invalid shape (3 dimensions)"},
        {"record_type_10", {}, {nullptr, on("blocks.1.ln2.bias", [](rwkv_record &r) { r.data_type = 10; })},
         nullptr, 0x408, "Tensor data type out of range (10 > 9)"},
        {"record_type_removed", {}, {nullptr, on("blocks.0.att.key.weight", [](rwkv_record &r) { r.data_type = 5; })},
         nullptr, 0x408, "Tensor data type (Q4_2) is no longer supported"},
        {"quantized_width", wide, {}, nullptr, 0x40a, "Tensor width 48 is not a multiple of the block size 32 of Q5_1"},
        {"empty_key", {}, {nullptr, on("blocks.0.att.time_first", [](rwkv_record &r) { r.key_length = 0; })},
         nullptr, 0x400, "Failed to read tensor name"},
        // refused before a byte is allocated for the key
        {"huge_key", {}, {nullptr, on("blocks.0.att.time_first", [](rwkv_record &r) { r.key_length = 0xfffffff0u; })},
         nullptr, 0x400, "Failed to read tensor name"},
        {"data_past_the_end", {}, {}, [](std::vector<uint8_t> &b) { b.resize(b.size() - 3); }, 0x204,
         "Failed to read tensor data"},
        {"huge_data", {},
         {nullptr, on("blocks.1.att.key.weight", [](rwkv_record &r) { r.width = r.height = 0xffffffffu; })}, nullptr,
         0x204, "Failed to read tensor data"},
        {"no_ffn_key", {}, {nullptr, without("blocks.0.ffn.key.weight")}, nullptr, 0x40e,
         "Model is missing parameter blocks.0.ffn.key.weight"},
        {"missing_block", {}, {word(4, 3), nullptr}, nullptr, 0x40e, "Model parameter blocks.2.ln1.weight not found"},
        {"missing_head", {}, {nullptr, without("head.weight")}, nullptr, 0x40e, "Model parameter head.weight not found"},
        {"too_many_layers", {}, {word(4, 1u << 24), nullptr}, nullptr, 0x501, "more than the"},
        {"no_layers", {}, {word(4, 0), nullptr}, nullptr, 0x40a, "Unsupported model size"},
        {"no_vocab", {}, {word(2, 0), nullptr}, nullptr, 0x40a, "Unsupported model size"},
        {"emb_one_dim", {}, {nullptr, on("emb.weight", [](rwkv_record &r) { r.dim_count = 1, r.width *= r.height; })},
         nullptr, 0x40a, "Unexpected dimension count of embedding matrix 1"},
        {"emb_width", {}, {word(3, 64), nullptr}, nullptr, 0x40b, "Unexpected dimension of embedding matrix 32"},
        {"emb_height", {}, {word(2, 65), nullptr}, nullptr, 0x40b, "Unexpected dimension of embedding matrix 64"},
        {"head_shape", {}, {nullptr, on("head.weight", [](rwkv_record &r) { r.height /= 2, r.data.resize(r.data.size() / 2); })},
         nullptr, 0x40b, "Unexpected shape of head.weight: 32 x 32, expected 32 x 64"},
        {"att_key_shape", q8,
         {nullptr, on("blocks.1.att.key.weight", [](rwkv_record &r) { r.width = 64, r.height = 16; })}, nullptr, 0x40b,
         "Unexpected shape of blocks.1.att.key.weight: 64 x 16, expected 32 x 32"},
        {"ffn_width_differs", {},
         {nullptr, on("blocks.1.ffn.value.weight", [](rwkv_record &r) { r.width = 64, r.height = 64; })}, nullptr,
         0x40b, "Unexpected shape of blocks.1.ffn.value.weight: 64 x 64, expected 128 x 32"},
        // the record that gives the feed-forward width, its dimensions swapped: the message
        // expects what the header says, not what the swapped record says
        {"ffn_key_swapped", {},
         {nullptr, on("blocks.0.ffn.key.weight", [](rwkv_record &r) { std::swap(r.width, r.height); })}, nullptr,
         0x40b, "Unexpected shape of blocks.0.ffn.key.weight: 128 x 32, expected 32 x the feed-forward width"},
        {"short_vector", {},
         {nullptr, on("blocks.0.att.time_decay", [](rwkv_record &r) { r.width -= 1, r.data.resize(r.data.size() - 4); })},
         nullptr, 0x40b, "Unexpected shape of blocks.0.att.time_decay: 31 x 1, expected 32 x 1"},
        {"vector_as_matrix", {},
         {nullptr, on("ln_out.bias", [](rwkv_record &r) { r.dim_count = 2, r.width = 16, r.height = 2; })}, nullptr,
         0x40b, "Unexpected shape of ln_out.bias: 16 x 2, expected 32 x 1"},
    };
}

class RwkvBadFile : public ::testing::TestWithParam<bad_case> {};

// Builds the fixture, applies the row's edits during writing and its byte change afterwards, then
// loads the result. The checks are EXPECTs, so one run shows the pointer, the error word and the
// text together when a row goes wrong.
TEST_P(RwkvBadFile, FailsCleanlyWithItsMessage) {
    const bad_case &c = GetParam();
    std::vector<uint8_t> bytes = fixtures::rwkv_file(fixtures::make_rwkv(c.opt), c.edits);
    // An empty std::function tests as false, and calling it would throw, so rows with nullptr skip
    // this step.
    if (c.bytes) c.bytes(bytes);
    const attempt a = load_bytes(c.name, bytes);
    EXPECT_EQ(a.ctx, nullptr);
    // For a row that fails as it should this passes a null pointer, so the call is exercised with
    // null too. If a load succeeds by mistake, it releases the context instead of leaking it.
    rwkv_free(a.ctx);
    EXPECT_EQ(a.error, c.error) << std::hex << a.error;
    EXPECT_NE(a.err.find(c.message), std::string::npos) << a.err;
    // Besides its own message, a refusal has to report a source location starting with this path,
    // whichever check raised it.
    EXPECT_NE(a.err.find("./otherarch/rwkv_v3:"), std::string::npos) << a.err;
}

// The row name becomes the test's suffix, so names have to be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RwkvBadFile, ::testing::ValuesIn(bad_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The first half loads a path that is not created here and expects the path in the message. The
// second repeats the no_ffn_key case with printing off: same error word 0x40e, but no text.
TEST(RwkvLoader, MissingFileAndSilentFailures) {
    const std::string missing = fixtures::temp_path("rwkv-no-such-file.bin");
    attempt a = load_file(missing);
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_EQ(a.error, 0x202u);
    EXPECT_NE(a.err.find("Failed to open file " + missing), std::string::npos);

    // with the thread's print flag off a failure prints nothing and leaves its word
    rwkv_set_print_errors(nullptr, false);
    rwkv_file_edits e;
    e.record = without("blocks.0.ffn.key.weight");
    a = load_bytes("silent", fixtures::rwkv_file(fixtures::make_rwkv(), e));
    // Turned back on before the checks, because a failing ASSERT leaves the function and the flag
    // would stay off for later tests on this thread, which look for messages.
    rwkv_set_print_errors(nullptr, true);
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.error, 0x40eu);
}

// A successful load is not enough here: one token is evaluated and compared with the reference
// computed from the same fixture, so tensors that were read or converted wrongly show up in the
// logits.
TEST(RwkvLoader, FileVariantsThatLoad) {
    struct variant {
        const char *name;
        rwkv_options opt;
        rwkv_file_edits edits;
    };
    rwkv_options v100_fp16;
    v100_fp16.version = 100;
    v100_fp16.header_type = fixtures::rwkv_fp16;
    // Version 100 is accepted with half precision data, whereas the old_quantized row shows the
    // same version refused once the header names a block type.
    v100_fp16.matrix_type = v100_fp16.outer_type = v100_fp16.vector_type = fixtures::rwkv_fp16;
    rwkv_options v101_q5_1;
    v101_q5_1.header_type = v101_q5_1.matrix_type = fixtures::rwkv_q5_1;
    rwkv_options q4_1_vectors; // vectors in a block type are read as single precision
    q4_1_vectors.vector_type = fixtures::rwkv_q4_1;
    rwkv_file_edits matrix_rows; // vectors stored as matrices of one row
    // Returning true keeps the record. A vector of 32 values becomes 32 x 1 with its data
    // untouched, which is the shape the loader expects; 16 x 2, as in the vector_as_matrix row, is
    // refused.
    matrix_rows.record = [](rwkv_record &r) {
        if (r.dim_count == 1) r.dim_count = 2, r.height = 1;
        return true;
    };
    const variant variants[] = {
        {"v100_fp16", v100_fp16, {}},
        {"v101_q5_1", v101_q5_1, {}},
        {"q4_1_vectors", q4_1_vectors, {}},
        {"vectors_as_rows", {}, matrix_rows},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        const fixtures::rwkv_fixture f = fixtures::make_rwkv(v.opt);
        const attempt a = load_bytes(v.name, fixtures::rwkv_file(f, v.edits));
        // Has to stop the test, since the lines below use the context.
        ASSERT_NE(a.ctx, nullptr) << a.err;
        EXPECT_EQ(a.error, 0u);
        std::vector<double> state = fixtures::rwkv_fresh_state(f);
        const std::vector<double> ref = fixtures::rwkv_reference_step(f, state, 6);
        std::vector<float> logits(rwkv_get_logits_len(a.ctx));
        // The null input state starts from the beginning, matching the fresh state given to the
        // reference. The null output state means that only the logits are wanted.
        ASSERT_TRUE(rwkv_eval(a.ctx, 1, 6, nullptr, nullptr, logits.data()));
        // One tolerance serves all variants, so it has to leave room for the rounding of half
        // precision and of the block types.
        for (size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], ref[i], 0.1) << i;
        rwkv_free(a.ctx);
    }
}

TEST(RwkvLoader, TheLaterOfTwoRecordsWithOneKeyIsBound) {
    const fixtures::rwkv_fixture f = fixtures::make_rwkv();
    fixtures::rwkv_fixture twice = f;
    rwkv_record decoy = f.get("ln_out.bias");
    // The decoy has the right shape and type, so it loads without complaint. Its constant 5.0
    // would move the logits far beyond the tolerance if it were the one bound.
    std::vector<float> values(decoy.values.size(), 5.0f);
    fixtures::rwkv_set_values(decoy, fixtures::rwkv_fp32, values);
    twice.records.insert(twice.records.begin() + 1, decoy); // an earlier record of the same key
    const attempt a = load_bytes("twice", fixtures::rwkv_file(twice));
    ASSERT_NE(a.ctx, nullptr) << a.err;
    std::vector<double> state = fixtures::rwkv_fresh_state(f);
    // The reference comes from f, which has no decoy, so agreement with it means the original
    // record won.
    const std::vector<double> ref = fixtures::rwkv_reference_step(f, state, 2);
    std::vector<float> logits(rwkv_get_logits_len(a.ctx));
    ASSERT_TRUE(rwkv_eval(a.ctx, 1, 2, nullptr, nullptr, logits.data()));
    for (size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], ref[i], 1e-5) << i;
    rwkv_free(a.ctx);
}

// Checks the placement through the names of the buffers that hold the tensors. It reaches into the
// context's internals, so the context is freed only after the last check.
TEST(RwkvLoader, MatricesGoWhereTheirProductsRunFastest) {
    rwkv_options o;
    o.matrix_type = fixtures::rwkv_q4_0;
    // Gives the embedding and the head the same block type, so a difference in where they end up
    // comes from how they are used and not from how they are stored.
    o.outer_type = fixtures::rwkv_q4_0;
    const attempt a = load_bytes("placement", fixtures::rwkv_file(fixtures::make_rwkv(o)));
    ASSERT_NE(a.ctx, nullptr) << a.err;
    const auto &model = a.ctx->instance->model;
    // the embedding is read by rows, never by a product: plain memory
    EXPECT_STREQ(ggml_backend_buffer_name(model.emb->buffer), "CPU");
    EXPECT_EQ(model.layers[0].ln1_weight->type, GGML_TYPE_F32);
    // Which extra buffer types exist depends on the machine and the build. Without one, there is
    // nowhere but plain memory for the matrices, and the two checks are skipped.
    const auto extra = qmre::ggml_bridge::extra_buffer_types();
    if (!extra.empty()) {
        EXPECT_STRNE(ggml_backend_buffer_name(model.layers[1].att_key->buffer), "CPU");
        EXPECT_STRNE(ggml_backend_buffer_name(model.head->buffer), "CPU");
    }
    rwkv_free(a.ctx);
}

} // namespace
