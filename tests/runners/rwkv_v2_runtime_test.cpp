// The RWKV runtime of files of version 100 on tensor library v2: every data type against the
// naive reference of the recurrence, the evaluation's buffers and checks, the graph's size,
// and a table of malformed files that must each end in a clean failure with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v2/rwkv_v2_internal.h"

namespace {

using namespace fixtures::rwkv_edit;
using fixtures::rwkv_file_edits;
using fixtures::rwkv_fixture;
using fixtures::rwkv_options;
using fixtures::rwkv_record;

// Copies the given options and forces the version to 100; without an argument it yields the
// fixture's defaults, which the tests then adjust field by field.
rwkv_options v100(const rwkv_options &base = {}) {
    rwkv_options o = base;
    o.version = 100;
    return o;
}

// Owns the context of one load and frees it at the end of the scope, also when an ASSERT leaves
// the test early. After a failed load ctx is still null and the destructor passes that null on.
// Hand it around by reference, as the loaders do: a copy would free the same context twice.
struct attempt {
    rwkv_v2_context *ctx = nullptr;
    std::string err;
    ~attempt() { rwkv_v2_free(ctx); }
};

// Loads a file into a and keeps what the loader printed on stderr. The old ctx is overwritten
// without being freed, so each load needs a new attempt.
void load_path(attempt &a, const std::string &path, uint32_t n_threads = 2) {
    // these files hold the shuffled layouts, which the library computes while its switch is off
    SetQuantsUnshuffled(false);
    // The capture spans just the load, so err holds nothing but the loader's messages, and tests
    // may compare it as a whole or require it to be empty.
    testing::internal::CaptureStderr();
    a.ctx = rwkv_v2_init_from_file(path.c_str(), n_threads);
    a.err = testing::internal::GetCapturedStderr();
}

// Writes the bytes to a temporary file, loads it and removes it again. The function returns void
// because ASSERT_TRUE needs that; if writing fails it returns with ctx null, so a caller expecting
// a model must check ctx before using it.
void load_bytes(attempt &a, const std::string &name, const std::vector<uint8_t> &bytes, uint32_t n_threads = 2) {
    const std::string path = fixtures::temp_path("rwkv-v2-" + name + ".bin");
    ASSERT_TRUE(fixtures::write_file(path, bytes));
    load_path(a, path, n_threads);
    std::remove(path.c_str());
}

// Compares the runtime's floats with the reference's doubles, without rounding the reference
// first. The loop runs over a, so b must have at least as many elements.
double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs((double)a[i] - b[i]));
    return m;
}

// A pair of data types for the model's matrices and the tolerance for logits and state. Most
// quantized rows pair two different types, so that one model exercises both in the same
// evaluation.
struct type_case {
    const char *name;
    uint32_t matrix_type, outer_type;
    // from the error the correct code measures, a few times over: products with F16 weights
    // round their inputs to F16, quantised ones to 8 bits
    double tol;
};

class RwkvV2Reference : public ::testing::TestWithParam<type_case> {};

// Feeds one sequence to the runtime and to the reference, each carrying its own state, so an error
// in the state grows into later logits instead of being reset at each token.
TEST_P(RwkvV2Reference, SerialEvaluationsFollowTheRecurrence) {
    const type_case c = GetParam();
    rwkv_options o = v100();
    o.matrix_type = c.matrix_type;
    o.outer_type = c.outer_type;
    const rwkv_fixture f = fixtures::make_rwkv(o);
    attempt a;
    load_bytes(a, c.name, fixtures::rwkv_file(f));
    ASSERT_NE(a.ctx, nullptr) << a.err;

    std::vector<double> ref_state = fixtures::rwkv_fresh_state(f);
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(a.ctx)), logits(o.n_vocab);
    // Null requests the fresh state for the first token; from then on the same buffer is both
    // input and output.
    const float *in = nullptr;
    // The sequence touches both ends of the vocabulary, 0 and 63, and repeats 40, where the same
    // token must give different logits because the state has moved on.
    for (int token : {5, 17, 3, 63, 0, 40, 40, 12}) {
        ASSERT_TRUE(rwkv_v2_eval(a.ctx, token, in, state.data(), logits.data()));
        in = state.data();
        const std::vector<double> ref = fixtures::rwkv_reference_step(f, ref_state, token);
        EXPECT_LT(max_abs_diff(logits, ref), c.tol) << "token " << token;
    }
    // Checks the final state element by element as well, so the runtime's order of layers and
    // vectors in the buffer must be the reference's.
    EXPECT_LT(max_abs_diff(state, ref_state), c.tol);
}

// Every data type a file of version 100 holds, in the blocks of the shuffled layouts.
INSTANTIATE_TEST_SUITE_P(
    Types, RwkvV2Reference,
    ::testing::Values(type_case{"fp32", fixtures::rwkv_fp32, fixtures::rwkv_fp32, 1e-5},
                      type_case{"fp16", fixtures::rwkv_fp16, fixtures::rwkv_fp16, 1e-2},
                      type_case{"q4_0", fixtures::rwkv_q4_0, fixtures::rwkv_q8_0, 0.3},
                      type_case{"q4_1", fixtures::rwkv_q4_1, fixtures::rwkv_fp16, 0.2},
                      type_case{"q4_2", fixtures::rwkv_q4_2, fixtures::rwkv_q4_2, 0.25},
                      type_case{"q5_0", fixtures::rwkv_q5_0, fixtures::rwkv_q5_1, 0.2},
                      type_case{"q5_1", fixtures::rwkv_q5_1, fixtures::rwkv_q4_0, 0.25},
                      type_case{"q8_0", fixtures::rwkv_q8_0, fixtures::rwkv_q4_1, 0.3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvV2Eval, StateBuffersAndChecks) {
    const rwkv_fixture f = fixtures::make_rwkv(v100());
    attempt a;
    load_bytes(a, "buffers", fixtures::rwkv_file(f), 3);
    ASSERT_NE(a.ctx, nullptr) << a.err;
    // The state holds five vectors of n_embed values per layer. With the fixture's 2 layers of 32
    // values that makes 2 x 5 x 32 = 320 floats.
    const size_t n = f.opt.n_layer * 5 * f.opt.n_embed, V = f.opt.n_vocab;
    EXPECT_EQ(rwkv_v2_get_state_buffer_element_count(a.ctx), n);
    EXPECT_EQ(rwkv_v2_get_logits_buffer_element_count(a.ctx), V);

    // the fresh state is the explicit one; the same buffer may be input and output
    std::vector<float> fresh(n, 0.0f), s1(n), s2(n), l1(V), l2(V);
    // i / n_embed is the number of the vector and its remainder by 5 the place within the layer.
    // With 32 values per vector, elements 128 to 159 and 288 to 319 get -1e30, the fifth vector of
    // each layer, and the rest stay 0. That value lies so far down that a maximum taken with it
    // yields the other operand.
    for (size_t i = 0; i < n; ++i) {
        if ((i / f.opt.n_embed) % 5 == 4) fresh[i] = -1e30f;
    }
    // A null state and the explicit fresh state have to give identical results, so the vectors are
    // compared exactly and without a tolerance.
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, 9, nullptr, s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, 9, fresh.data(), s2.data(), l2.data()));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(l1, l2);
    // Runs one step in place and the same step with separate buffers. If the evaluation wrote its
    // output before it had finished reading the input, the two would differ. From here on fresh is
    // just an output buffer and no longer holds the starting state.
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, 30, s1.data(), s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, 30, s2.data(), fresh.data(), l2.data()));
    EXPECT_EQ(s1, fresh);
    EXPECT_EQ(l1, l2);
    // The highest valid token, 63, is accepted; the refusals below begin with the values on either
    // side of the range, -1 and 64.
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, (int32_t)V - 1, s1.data(), s2.data(), l2.data()));

    // refused calls leave the buffers alone
    struct refusal {
        int32_t token;
        bool no_state, no_logits;
        const char *report;
    };
    // The rows with a null buffer use the valid token 1, so the buffer is the one thing wrong with
    // the call.
    for (const refusal &r : {refusal{-1, false, false, "Token is out of range 0..63\n./otherarch/rwkv_v2:579: "
                                                        "token >= 0 && token < n_vocab\n"},
                             refusal{(int32_t)V, false, false, "Token is out of range 0..63\n"},
                             refusal{1, true, false, "state_out is NULL\n./otherarch/rwkv_v2:572: state_out != NULL\n"},
                             refusal{1, false, true, "logits_out is NULL\n./otherarch/rwkv_v2:573: logits_out != NULL\n"}}) {
        // Filled with 7 instead of 0, so that even a call that merely cleared the buffers would be
        // noticed.
        std::vector<float> state(n, 7.0f), logits(V, 7.0f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_eval(a.ctx, r.token, nullptr, r.no_state ? nullptr : state.data(),
                                  r.no_logits ? nullptr : logits.data()));
        // Compares the beginning of the output, so the report must be the first thing printed,
        // while a row may leave out what follows it.
        EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, strlen(r.report)), r.report);
        EXPECT_EQ(state, std::vector<float>(n, 7.0f));
        EXPECT_EQ(logits, std::vector<float>(V, 7.0f));
    }
}

TEST(RwkvV2Eval, MaxKeepsTheFirstOperandUnlessTheSecondIsGreater) {
    // The four pairs trace "b if b > a, else a". A comparison with NaN is false, so a NaN in a
    // stays and a NaN in b is ignored; equal values keep a, and -3 gives way to -1. A function
    // such as fmax would return 1 for the first pair, which is the difference this test guards.
    const float a[4] = {NAN, 1.0f, 2.0f, -3.0f}, b[4] = {1.0f, NAN, 2.0f, -1.0f};
    float out[4] = {0, 0, 0, 0};
    rwkv_v2_max_impl(4, out, a, b);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 2.0f);
    EXPECT_EQ(out[3], -1.0f);
    // Counts of 0 and -1 must write nothing. The count is signed, and a loop that took -1 as
    // unsigned would run far past this single float.
    float untouched = 5.0f;
    rwkv_v2_max_impl(0, &untouched, a, b);
    rwkv_v2_sigmoid_impl(-1, &untouched, a);
    EXPECT_EQ(untouched, 5.0f);
}

// The graph has a node limit: 59 layers fit, 60 do not, and fail the load cleanly.
TEST(RwkvV2Load, TheGraphHoldsAtMost59Layers) {
    // The smallest useful dimensions keep a file of 60 layers small; the number of graph nodes
    // depends on the layers, not on the widths.
    rwkv_options o = v100();
    o.n_embed = 32;
    o.n_ffn = 32;
    o.n_vocab = 16;
    for (uint32_t layers : {1u, 59u, 60u}) {
        // Adds the layer count to any failure message from this round of the loop.
        SCOPED_TRACE(layers);
        o.n_layer = layers;
        attempt a;
        load_bytes(a, "layers", fixtures::rwkv_file(fixtures::make_rwkv(o)), 1);
        // The refusal has to be an ordinary failed load with a message that names the limit,
        // instead of an abort inside the tensor library while the graph is built.
        if (layers == 60) {
            EXPECT_EQ(a.ctx, nullptr);
            EXPECT_NE(a.err.find("A model of 60 layers does not fit the evaluation graph (at most 59 layers)"),
                      std::string::npos)
                << a.err;
            continue;
        }
        ASSERT_NE(a.ctx, nullptr) << a.err;
        // Each layer adds 69 nodes and 31 leaves, and 8 of each are shared. So 59 layers take 69 x
        // 59 + 8 = 4079 nodes, and 60 would take 4148. A change to the graph that adds a node per
        // layer changes these formulas and may lower the highest layer count that fits.
        EXPECT_EQ(a.ctx->graph->n_nodes, 69 * (int)layers + 8);
        EXPECT_EQ(a.ctx->graph->n_leafs, 31 * (int)layers + 8);
        // The thread count given to the loader must arrive in the graph.
        EXPECT_EQ(a.ctx->graph->n_threads, 1);
    }
}

TEST(RwkvV2Load, StrayBytesAfterTheLastRecordAndRepeatedKeys) {
    const rwkv_fixture f = fixtures::make_rwkv(v100());
    std::vector<float> expect(f.opt.n_vocab), got(f.opt.n_vocab), state(f.opt.n_layer * 5 * f.opt.n_embed);
    {
        // The inner scope frees this context before the next models are loaded; just its logits
        // are kept, as the values to match.
        attempt a;
        load_bytes(a, "plain", fixtures::rwkv_file(f));
        ASSERT_NE(a.ctx, nullptr) << a.err;
        ASSERT_TRUE(rwkv_v2_eval(a.ctx, 3, nullptr, state.data(), expect.data()));
    }
    // One to three bytes are too few for the 32-bit integer that begins a record, so the loader
    // takes them as the end of the file and prints nothing. A longer tail counts as a record that
    // has been cut, which the table of malformed files covers.
    for (size_t stray : {1, 2, 3}) {
        std::vector<uint8_t> bytes = fixtures::rwkv_file(f);
        bytes.insert(bytes.end(), stray, 0xAB);
        attempt a;
        load_bytes(a, "stray", bytes);
        ASSERT_NE(a.ctx, nullptr) << stray << a.err;
        EXPECT_TRUE(a.err.empty());
    }
    // a later record of the same key is the one bound
    rwkv_fixture doubled = f;
    // The decoy is a head of zeros, which would turn the logits into zeros if it were the one
    // bound.
    rwkv_record decoy = f.get("head.weight");
    for (float &v : decoy.values) v = 0.0f;
    // Encodes the zeros into the record again; changing the values alone would leave its data
    // bytes as they were.
    fixtures::rwkv_set_values(decoy, fixtures::rwkv_fp32, decoy.values);
    // Placed first, so that the real head.weight is the later of the two records. Exact equality
    // with the plain model's logits then shows that the later one won.
    doubled.records.insert(doubled.records.begin(), decoy);
    attempt a;
    load_bytes(a, "doubled", fixtures::rwkv_file(doubled));
    ASSERT_NE(a.ctx, nullptr) << a.err;
    ASSERT_TRUE(rwkv_v2_eval(a.ctx, 3, nullptr, state.data(), got.data()));
    EXPECT_EQ(got, expect);
}

// One malformed file and the message it must cause. The options make a valid model, the edits
// alter header words or records before writing, and bytes works on the finished file.
struct bad_case {
    const char *name;
    rwkv_options opt;
    rwkv_file_edits edits;
    std::function<void(std::vector<uint8_t> &)> bytes; // after writing
    const char *report;                                // the message and its line
};

// The rows follow the order of the loader's checks: header words, record headers, record data,
// then the lookup and the shapes of the parameters. A file has to pass the earlier checks to reach
// the one its row is about, which is why several rows adjust the data along with the shape.
std::vector<bad_case> bad_cases() {
    // A row of 48 values passes the check on whole blocks when the record is read, but it is one
    // and a half blocks of 32. The loader therefore needs a second check for the rows that enter a
    // product.
    rwkv_options q4_2 = v100();
    q4_2.n_embed = 48; // whole Q4_2 blocks, but not whole blocks of the products' partner type
    q4_2.matrix_type = fixtures::rwkv_q4_2;
    q4_2.outer_type = fixtures::rwkv_q4_2;
    // A quantized matrix type is needed for partial_block: a row of 40 values is one block of 32
    // and 8 values over. FP32 rows have no such limit.
    rwkv_options q8 = v100();
    q8.matrix_type = fixtures::rwkv_q8_0;
    // Header words are read as signed, so 0xffffffff is reported as -1 and 0xfffffffe as -2. A
    // header of 14 bytes ends in the middle of its fourth integer. For missing_block the header
    // claims 3 layers while the file holds 2, so the first name looked up in blocks.2 fails. The
    // wrong shapes 64 x 16 and 64 x 64 have as many values as 32 x 32 and 128 x 32; their data
    // reads without complaint, and just the comparison of shapes can refuse them.
    return {
        {"bad_magic", v100(), {word(0, 0x67676d6c), nullptr}, nullptr,
         "Unexpected magic value 1734831468\n./otherarch/rwkv_v2:217: magic == RWKV_V2_FILE_MAGIC\n"},
        {"version_101", v100(), {word(1, 101), nullptr}, nullptr,
         "Unsupported file version 101\n./otherarch/rwkv_v2:221: version == RWKV_V2_FILE_VERSION\n"},
        {"header_cut", v100(), {}, [](std::vector<uint8_t> &b) { b.resize(14); },
         "Failed to read an int32 value from a file\n./otherarch/rwkv_v2:47: fread(dest, 4, 1, file) == 1\n"},
        {"no_vocab", v100(), {word(2, 0), nullptr}, nullptr,
         "Non-positive n_vocab 0\n./otherarch/rwkv_v2:226: model->n_vocab > 0\n"},
        {"negative_embed", v100(), {word(3, 0xffffffffu), nullptr}, nullptr,
         "Non-positive n_embed -1\n./otherarch/rwkv_v2:229: model->n_embed > 0\n"},
        {"no_layers", v100(), {word(4, 0), nullptr}, nullptr,
         "Non-positive n_layer 0\n./otherarch/rwkv_v2:232: model->n_layer > 0\n"},
        {"header_type_10", v100(), {word(5, 10), nullptr}, nullptr,
         "Unsupported model data type 10\n./otherarch/rwkv_v2:235: "
         "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT\n"},
        {"header_type_negative", v100(), {word(5, 0xfffffffeu), nullptr}, nullptr, "Unsupported model data type -2\n"},
        {"header_q4_1_o", v100(), {word(5, 4), nullptr}, nullptr,
         "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to quantize the "
         "model into another format\n./otherarch/rwkv_v2:237: model->data_type != 4\n"},
        {"header_q4_3", v100(), {word(5, 6), nullptr}, nullptr,
         "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to quantize the "
         "model into another format\n./otherarch/rwkv_v2:242: model->data_type != 6\n"},
        // refused before anything is sized from the header
        {"huge_layers", v100(), {word(4, 1u << 30), nullptr}, nullptr,
         "A model of 1073741824 layers does not fit the evaluation graph (at most 59 layers)\n"},
        // a header that would ask for terabytes of memory: the records tell
        {"huge_embed", v100(), {word(3, 0x7fffffffu), nullptr}, nullptr,
         "Unexpected dimension of embedding matrix 32\n./otherarch/rwkv_v2:370: "},
        {"huge_vocab", v100(), {word(2, 0x7fffffffu), nullptr}, nullptr,
         "Unexpected dimension of embedding matrix 64\n./otherarch/rwkv_v2:371: "},
        {"three_dims", v100(), {nullptr, on("blocks.0.ln1.bias", [](rwkv_record &r) { r.dim_count = 3; })}, nullptr,
         "Unsupported dimension count 3\n./otherarch/rwkv_v2:287: dim_count == 1 || dim_count == 2\n"},
        {"empty_key", v100(), {nullptr, on("blocks.0.att.time_first", [](rwkv_record &r) { r.key_length = 0; })},
         nullptr, "Non-positive key length 0\n./otherarch/rwkv_v2:291: key_length > 0\n"},
        // refused before a byte is allocated for the key
        {"huge_key", v100(),
         {nullptr, on("blocks.0.att.time_first", [](rwkv_record &r) { r.key_length = 0x7ffffff0; })}, nullptr,
         "Failed to read parameter key\n./otherarch/rwkv_v2:318: "
         "fread(&key[0], 1, key_length, file) == uint32_t(key_length)\n"},
        {"record_type_10", v100(), {nullptr, on("blocks.1.ln2.bias", [](rwkv_record &r) { r.data_type = 10; })},
         nullptr,
         "Unsupported parameter data type 10\n./otherarch/rwkv_v2:295: "
         "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT\n"},
        {"record_type_negative", v100(), {nullptr, on("blocks.1.ln2.bias", [](rwkv_record &r) { r.data_type = -1; })},
         nullptr, "Unsupported parameter data type -1\n./otherarch/rwkv_v2:295: "},
        {"record_q4_3", v100(), {nullptr, on("blocks.0.att.key.weight", [](rwkv_record &r) { r.data_type = 6; })},
         nullptr,
         "Unsupported parameter data type 6\n./otherarch/rwkv_v2:299: ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN\n"},
        {"zero_width", v100(), {nullptr, on("blocks.0.ln1.bias", [](rwkv_record &r) { r.width = 0; })}, nullptr,
         "Unsupported parameter shape 0 x 1\n"},
        {"partial_block", q8, {nullptr, on("blocks.0.att.key.weight", [](rwkv_record &r) { r.width = 40; })},
         nullptr, "Parameter rows of 40 values are not whole blocks of 32 values of q8_0\n"},
        {"data_past_the_end", v100(), {}, [](std::vector<uint8_t> &b) { b.resize(b.size() - 5); },
         "Failed to read parameter data\n./otherarch/rwkv_v2:320: "
         "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)\n"},
        {"huge_data", v100(),
         {nullptr, on("blocks.1.att.key.weight", [](rwkv_record &r) { r.width = r.height = 0x7fffffff; })}, nullptr,
         "Failed to read parameter data\n"},
        {"cut_inside_a_record_header", v100(), {}, [](std::vector<uint8_t> &b) { b.resize(24 + 9); },
         "Failed to read an int32 value from a file\n"},
        {"no_records", v100(), {nullptr, [](rwkv_record &) { return false; }}, nullptr,
         "Parameter emb.weight not found in model file\n./otherarch/rwkv_v2:131: parameter != NULL\n"},
        {"missing_block", v100(), {word(4, 3), nullptr}, nullptr, "Parameter blocks.2.ln1.weight not found"},
        {"no_ffn_key", v100(), {nullptr, without("blocks.1.ffn.key.weight")}, nullptr,
         "Parameter blocks.1.ffn.key.weight not found in model file\n"},
        {"no_head", v100(), {nullptr, without("head.weight")}, nullptr, "Parameter head.weight not found"},
        {"emb_one_dim", v100(),
         {nullptr, on("emb.weight", [](rwkv_record &r) { r.dim_count = 1, r.width *= r.height, r.height = 1; })},
         nullptr, "Unexpected dimension count of embedding matrix 1\n./otherarch/rwkv_v2:369: emb->n_dims == 2\n"},
        {"emb_transposed", v100(),
         {nullptr, on("emb.weight", [](rwkv_record &r) { std::swap(r.width, r.height); })}, nullptr,
         "Unexpected dimension of embedding matrix 64\n./otherarch/rwkv_v2:370: emb->ne[0] == model->n_embed\n"},
        {"emb_height", v100(), {word(2, 65), nullptr}, nullptr,
         "Unexpected dimension of embedding matrix 64\n./otherarch/rwkv_v2:371: emb->ne[1] == model->n_vocab\n"},
        {"head_rows", v100(),
         {nullptr, on("head.weight", [](rwkv_record &r) { r.height /= 2, r.data.resize(r.data.size() / 2); })},
         nullptr, "Unexpected shape of head.weight: 32 x 32, expected 32 x 64\n"},
        {"att_key_shape", q8,
         {nullptr, on("blocks.1.att.key.weight", [](rwkv_record &r) { r.width = 64, r.height = 16; })}, nullptr,
         "Unexpected shape of blocks.1.att.key.weight: 64 x 16, expected 32 x 32\n"},
        {"ffn_widths_differ", v100(),
         {nullptr, on("blocks.1.ffn.value.weight", [](rwkv_record &r) { r.width = 64, r.height = 64; })}, nullptr,
         "Unexpected shape of blocks.1.ffn.value.weight: 64 x 64, expected 128 x 32\n"},
        // the record that gives the feed-forward width, its dimensions swapped
        {"ffn_key_swapped", v100(), {nullptr, on("blocks.0.ffn.key.weight", [](rwkv_record &r) { std::swap(r.width, r.height); })},
         nullptr, "Unexpected shape of blocks.0.ffn.key.weight: 128 x 32, expected 32 x the feed-forward width"},
        {"vector_length", v100(),
         {nullptr, on("blocks.0.att.time_decay", [](rwkv_record &r) { r.width = 16, r.data.resize(64); })}, nullptr,
         "Unexpected shape of blocks.0.att.time_decay: 16 x 1, expected 32\n"},
        {"vector_fp16", v100(),
         {nullptr, on("ln_out.bias", [](rwkv_record &r) { fixtures::rwkv_set_values(r, 1, r.values); })}, nullptr,
         "Unexpected data type f16 of ln_out.bias, expected f32\n"},
        {"product_rows_of_q4_2", q4_2, {}, nullptr, "Rows of 48 values of blocks.0.att.key.weight cannot enter a product "
                                                    "in q4_2\n"},
    };
}

class RwkvV2BadFile : public ::testing::TestWithParam<bad_case> {};

TEST_P(RwkvV2BadFile, FailsCleanlyWithItsMessage) {
    const bad_case &c = GetParam();
    // The record edits go in while the file is put together, so a header may disagree with the
    // data behind it; the byte edits then cut the result.
    std::vector<uint8_t> bytes = fixtures::rwkv_file(fixtures::make_rwkv(c.opt), c.edits);
    if (c.bytes) c.bytes(bytes);
    attempt a;
    load_bytes(a, c.name, bytes);
    // A refused file must give no context at all, not a partly filled one, as well as the message
    // of the check it was made for.
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_NE(a.err.find(c.report), std::string::npos) << a.err;
}

// The names become both test names and temporary file names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RwkvV2BadFile, ::testing::ValuesIn(bad_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvV2Load, AFileThatCannotBeOpened) {
    attempt a;
    // Calls load_path directly, since load_bytes would create the file first. The text is compared
    // whole, so a failed open has to end the load at once, with no further messages from later
    // reads.
    load_path(a, "/nonexistent/model.bin");
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_EQ(a.err, "Failed to open file /nonexistent/model.bin\n./otherarch/rwkv_v2:213: file != NULL\n");
}

} // namespace
