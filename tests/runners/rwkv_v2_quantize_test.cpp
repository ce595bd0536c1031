// The quantizer of RWKV files of version 100: what it writes (read back with the tests' own
// block decoder), that its output loads with logits close to the source's, its refusals,
// and the system-information text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "rwkv_v2_blocks.h"
#include "runners/v2/rwkv_v2.h"

namespace {

using namespace fixtures::rwkv_edit;
using fixtures::rwkv_file_edits;
using fixtures::rwkv_fixture;
using fixtures::rwkv_options;
using fixtures::rwkv_record;

// Builds options for version 100 with one data type for the matrices, outer matrices, vectors and
// header alike. Passing FP16 therefore makes the vectors FP16 too, so a caller that wants FP32
// vectors must set vector_type back afterwards.
rwkv_options v100(uint32_t type = fixtures::rwkv_fp32) {
    rwkv_options o;
    o.version = 100;
    o.matrix_type = o.outer_type = o.vector_type = o.header_type = type;
    return o;
}

// Reads to the end through stream buffer iterators, in binary mode so that no byte is translated.
// A path that does not open gives an empty vector instead of an error, so callers see an unwritten
// output as zero bytes.
std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one quantizer call left behind: its return value, the bytes of the output file (empty if
// none was written) and the text printed on each stream.
struct run {
    bool ok = false;
    std::vector<uint8_t> output;
    std::string out, err;
};

// Runs the quantizer on an in-memory model by way of two temporary files named after the case, and
// deletes both before returning. Different names keep cases that run at the same time from sharing
// files.
run quantize_bytes(const std::string &name, const std::vector<uint8_t> &input, const char *format) {
    const std::string in = fixtures::temp_path("rwkv-v2-q-" + name + ".in");
    const std::string out = fixtures::temp_path("rwkv-v2-q-" + name + ".out");
    EXPECT_TRUE(fixtures::write_file(in, input));
    // An output left by an earlier, interrupted run would otherwise be read back below and pass
    // for this run's result.
    std::remove(out.c_str());
    run r;
    // Google Test allows one open capture per stream, so both are opened just around the call and
    // collected right after it. An expectation that failed in between would have its text
    // swallowed by the capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = rwkv_v2_quantize_model_file(in.c_str(), out.c_str(), format);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    r.output = read_all(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return r;
}

// The logits of a few tokens from the fresh state.
std::vector<std::vector<float>> runtime_logits(const std::vector<uint8_t> &file, const std::vector<int> &tokens) {
    const std::string path = fixtures::temp_path("rwkv-v2-q-reload.bin");
    EXPECT_TRUE(fixtures::write_file(path, file));
    // The quantizer's files hold the shuffled block layouts, which the library computes with this
    // switch off. It is set before the load because another test in the same process may have left
    // it on.
    SetQuantsUnshuffled(false);
    rwkv_v2_context *ctx = rwkv_v2_init_from_file(path.c_str(), 2);
    // The name can go as soon as loading has returned; the evaluations below work from the context
    // alone.
    std::remove(path.c_str());
    std::vector<std::vector<float>> all;
    // A failed load is recorded here, and the empty result makes worst_diff compare nothing and
    // return 0. The failure therefore shows through ADD_FAILURE and not through a bound on the
    // difference.
    if (ctx == nullptr) {
        ADD_FAILURE() << "the quantized file does not load";
        return all;
    }
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx));
    // A null input state asks for the fresh state. After the first token the input points at the
    // output buffer, so each evaluation updates the state in place and the tokens form one
    // sequence.
    const float *in = nullptr;
    for (int t : tokens) {
        // Appends a buffer of the right length first, which the evaluation then fills through
        // all.back().
        all.emplace_back(rwkv_v2_get_logits_buffer_element_count(ctx));
        EXPECT_TRUE(rwkv_v2_eval(ctx, t, in, state.data(), all.back().data()));
        in = state.data();
    }
    rwkv_v2_free(ctx);
    return all;
}

// Replays the tokens through the double precision reference with the weights of f and returns the
// largest absolute logit difference over all tokens. Passing the file's own records or the
// unquantized source as f decides whether the runtime's arithmetic or the loss from quantizing is
// measured. The state starts fresh, so got must come from a fresh start as well.
double worst_diff(const std::vector<std::vector<float>> &got, const rwkv_fixture &f, const std::vector<int> &tokens) {
    std::vector<double> state = fixtures::rwkv_fresh_state(f);
    double worst = 0;
    for (size_t i = 0; i < tokens.size() && i < got.size(); ++i) {
        const std::vector<double> ref = fixtures::rwkv_reference_step(f, state, tokens[i]);
        for (size_t j = 0; j < ref.size(); ++j) worst = std::max(worst, std::fabs((double)got[i][j] - ref[j]));
    }
    return worst;
}

// The rule the tests expect of the quantizer: two-dimensional records change type, except the
// embedding and the head. So blocks.1.ffn.value.weight of 128 x 32 is quantized, while a bias with
// one dimension is copied.
bool quantized_record(const rwkv_record &r) {
    return r.dim_count == 2 && r.key != "emb.weight" && r.key != "head.weight";
}

// One target format. The name serves as the format argument, the temporary file name and the
// test's suffix; the code is the number expected in the header and in each quantized record.
struct format_case {
    const char *name;
    uint32_t code;
    // largest relative RMS error of a quantised matrix, and largest logit difference to the
    // unquantised model: a little above what the correct quantisation measures
    double weight_error, to_source;
};

class RwkvV2Quantize : public ::testing::TestWithParam<format_case> {};

TEST_P(RwkvV2Quantize, TheOutputReloadsWithLogitsCloseToTheSource) {
    const format_case c = GetParam();
    // The source is FP32 throughout, so the differences measured below come from the quantizing
    // and the runtime, not from a source already rounded.
    const rwkv_fixture source = fixtures::make_rwkv(v100());
    const run r = quantize_bytes(c.name, fixtures::rwkv_file(source), c.name);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.out.find("Loading model from '"), std::string::npos);
    // The printed size follows from the shape: 128 x 32 values of 4 bytes are 16384 bytes, which
    // shows as 0.02 MB with two decimals.
    EXPECT_NE(r.out.find("blocks.1.ffn.value.weight - [  128,    32], type =    f32 quantizing... size =     0.02 MB "
                         "->"),
              std::string::npos)
        << r.out;
    // The summary is matched by pattern because its numbers differ by format. The histogram has
    // sixteen entries in each case, also for the formats of 5 and 8 bits.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("original size     = +[0-9.]+ MB\nquantized size    = +[0-9.]+ MB\n"
                                                    "compression ratio = +[0-9.]+\nhist: ([0-9]\\.[0-9]{3} ){16}\n$")))
        << r.out;

    // The matrices but the embedding and the head change type, everything else is copied.
    rwkv_fixture written;
    ASSERT_TRUE(fixtures::rwkv_v2_read_file(r.output, written));
    EXPECT_EQ(written.opt.header_type, c.code);
    // The loop below indexes both lists with the same i, so a differing count has to end the test
    // here. Comparing keys by position also checks that the records keep their order.
    ASSERT_EQ(written.records.size(), source.records.size());
    double worst_rel = 0;
    for (size_t i = 0; i < source.records.size(); ++i) {
        const rwkv_record &a = source.records[i], &b = written.records[i];
        EXPECT_EQ(b.key, a.key);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        if (quantized_record(a)) {
            EXPECT_EQ(b.data_type, c.code) << a.key;
            // Relative RMS error: the root of the summed squared differences over the summed
            // squares of the source. Values 1 and 2 read back as 1.1 and 1.9 give sqrt(0.02 / 5),
            // about 0.063, which would pass a bound of 0.1 and fail one of 0.05. The worst matrix
            // counts, so a single bad one cannot hide in an average.
            double err = 0, norm = 0;
            for (size_t j = 0; j < a.values.size() && j < b.values.size(); ++j) {
                err += (b.values[j] - a.values[j]) * (b.values[j] - a.values[j]);
                norm += a.values[j] * a.values[j];
            }
            worst_rel = std::max(worst_rel, std::sqrt(err / norm));
        } else {
            EXPECT_EQ(b.data_type, a.data_type) << a.key;
            // Copied records are compared as raw bytes, which is stricter than comparing decoded
            // values.
            EXPECT_EQ(b.data, a.data) << a.key;
        }
    }

    EXPECT_LT(worst_rel, c.weight_error);

    // Token 30 comes twice in a row, so those two steps differ just by the state carried between
    // them.
    const std::vector<int> tokens = {4, 30, 30, 7, 62, 1};
    const std::vector<std::vector<float>> logits = runtime_logits(r.output, tokens);
    // what the runtime computes is the recurrence over the weights the file now holds ...
    EXPECT_LT(worst_diff(logits, written, tokens), 0.3);
    // ... and close to the unquantised model's
    EXPECT_LT(worst_diff(logits, source, tokens), c.to_source);
}

// The codes jump over 4 and 6, the numbers of the removed formats Q4_1_O and Q4_3, which the
// loader refuses. The bounds tighten as a format spends more bits: the weight error allowed falls
// from 0.1 for the 4-bit formats to 0.006 for Q8_0.
INSTANTIATE_TEST_SUITE_P(Formats, RwkvV2Quantize,
                         ::testing::Values(format_case{"Q4_0", 2, 0.1, 1.6}, format_case{"Q4_1", 3, 0.1, 2.0},
                                           format_case{"Q4_2", 5, 0.1, 1.4}, format_case{"Q5_0", 7, 0.05, 0.7},
                                           format_case{"Q5_1", 8, 0.05, 0.6}, format_case{"Q8_0", 9, 0.006, 0.15}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvV2QuantizeFile, AnFp16ModelKeepsItsVectorsEmbeddingAndHead) {
    rwkv_options o = v100(fixtures::rwkv_fp16);
    o.vector_type = fixtures::rwkv_fp32; // as the files hold them
    const rwkv_fixture source = fixtures::make_rwkv(o);
    const run r = quantize_bytes("fp16", fixtures::rwkv_file(source), "Q8_0");
    ASSERT_TRUE(r.ok) << r.err;
    rwkv_fixture written;
    ASSERT_TRUE(fixtures::rwkv_v2_read_file(r.output, written));
    EXPECT_EQ(written.opt.header_type, 9u);
    for (size_t i = 0; i < source.records.size(); ++i) {
        const rwkv_record &a = source.records[i], &b = written.records[i];
        // Code 9 is Q8_0. The embedding and the head stay FP16 and the vectors FP32, so the output
        // mixes three data types.
        EXPECT_EQ(b.data_type, quantized_record(a) ? 9u : a.data_type) << a.key;
        if (!quantized_record(a)) EXPECT_EQ(b.data, a.data) << a.key;
    }
    // 32 x 64 values of 2 bytes are 4096 bytes, shown as 0.004 MB. The newline right after the
    // size proves that the entry ends there, without the "quantizing..." part that a converted
    // matrix gets.
    EXPECT_NE(r.out.find("emb.weight - [   32,    64], type =    f16 size =    0.004 MB\n"), std::string::npos) << r.out;
    EXPECT_LT(worst_diff(runtime_logits(r.output, {3, 9}), source, {3, 9}), 0.3);
}

TEST(RwkvV2QuantizeFile, AHeaderAloneGivesAHeaderAlone) {
    std::vector<uint8_t> header = fixtures::rwkv_file(fixtures::make_rwkv(v100()));
    // The header is six 32-bit words, 24 bytes in all, so this cuts the file exactly before its
    // first record. That is a valid end of input, unlike a cut inside a record.
    header.resize(24);
    const run r = quantize_bytes("header", header, "Q4_2");
    ASSERT_TRUE(r.ok) << r.err;
    std::vector<uint8_t> expect = header;
    // Byte 20 is the low byte of the sixth word, the data type, in little-endian order. It goes
    // from 0 for FP32 to 5 for Q4_2, and the other 23 bytes must come through unchanged.
    expect[20] = 5;
    EXPECT_EQ(r.output, expect);
    EXPECT_NE(r.out.find("original size     =     0.00 MB\nquantized size    =     0.00 MB\n"), std::string::npos)
        << r.out;
    // No value was counted here, so dividing the counts by their total would print nan; the
    // expected text is 0.000.
    EXPECT_NE(r.out.find("hist: 0.000 0.000 "), std::string::npos) << r.out;
}

// With one path for both, the input must have been read before anything replaces it; truncating
// the output first would destroy the source. The test checks that the full number of records
// arrives and that a matrix carries code 8, Q5_1.
TEST(RwkvV2QuantizeFile, TheOutputMayReplaceItsInput) {
    const std::string path = fixtures::temp_path("rwkv-v2-q-inplace.bin");
    const rwkv_fixture source = fixtures::make_rwkv(v100());
    ASSERT_TRUE(fixtures::write_rwkv_file(path, source));
    testing::internal::CaptureStdout();
    const bool ok = rwkv_v2_quantize_model_file(path.c_str(), path.c_str(), "Q5_1");
    // Ends the capture before the assertion, since an early return with the capture still open
    // would make the next CaptureStdout abort.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    rwkv_fixture written;
    ASSERT_TRUE(fixtures::rwkv_v2_read_file(read_all(path), written));
    EXPECT_EQ(written.get("blocks.0.att.key.weight").data_type, 8u);
    EXPECT_EQ(written.records.size(), source.records.size());
    std::remove(path.c_str());
}

// One input the quantizer must refuse. A model is made from opt, edits changes header words or
// records while it is written, and bytes, if set, alters the finished file.
struct refusal {
    const char *name;
    rwkv_options opt;
    rwkv_file_edits edits;
    std::function<void(std::vector<uint8_t> &)> bytes;
    const char *format;
    // Text that must occur somewhere in the error output. Many rows include the source position
    // and the condition that failed, so rewording a message in the quantizer means updating its
    // row.
    const char *report;
};

// The rows follow the quantizer's checks from the format name and the header words to the records
// and the ends of truncated inputs. Each spoils one thing in an otherwise valid model, so the
// message shows which check caught it.
std::vector<refusal> refusals() {
    rwkv_options wide = v100();
    wide.n_embed = 48; // not whole 32-value blocks
    // Magic values are printed in decimal, so 0x67676a74 appears as 1734830708. Type 10 lies past
    // the known range 0 to 9, while 4 lies inside it but has no tensor type, hence two different
    // messages. The huge key length is still a positive int32 and must be caught by comparing it
    // with the input left. The huge matrix claims 2^60 values. The last cut leaves the 24-byte
    // header and 6 bytes of a record's header.
    return {
        {"lower_case", v100(), {}, nullptr, "q4_0", "Unsupported format \"q4_0\"\n./otherarch/rwkv_v2:622: format_type != -1\n"},
        {"bad_magic", v100(), {word(0, 0x67676a74), nullptr}, nullptr, "Q4_0",
         "Unexpected magic value 1734830708\n./otherarch/rwkv_v2:647: magic == RWKV_V2_FILE_MAGIC\n"},
        {"version", v100(), {word(1, 101), nullptr}, nullptr, "Q4_0",
         "Unsupported file version 101\n./otherarch/rwkv_v2:652: format_version == RWKV_V2_FILE_VERSION\n"},
        {"quantized_model", v100(), {word(5, 2), nullptr}, nullptr, "Q4_0",
         "Unsupported data type 2, only FP32 and FP16 can be quantized\n./otherarch/rwkv_v2:665: "
         "data_type == 0 || data_type == 1\n"},
        {"record_type_10", v100(), {nullptr, on("blocks.0.ln1.bias", [](rwkv_record &r) { r.data_type = 10; })},
         nullptr, "Q4_0",
         "Invalid parameter data type 10\n./otherarch/rwkv_v2:701: "
         "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT\n"},
        {"record_q4_1_o", v100(), {nullptr, on("blocks.0.ln1.bias", [](rwkv_record &r) { r.data_type = 4; })},
         nullptr, "Q4_0",
         "Invalid parameter data type 4\n./otherarch/rwkv_v2:705: parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN\n"},
        {"quantized_matrix", v100(),
         {nullptr, on("blocks.1.att.output.weight",
                      [](rwkv_record &r) { fixtures::rwkv_set_values(r, fixtures::rwkv_q8_0, r.values, true); })},
         nullptr, "Q4_0",
         "Unsupported parameter data type 9, only FP32 and FP16 can be quantized\n./otherarch/rwkv_v2:731: "
         "parameter_data_type == 0 || parameter_data_type == 1\n"},
        {"three_dims", v100(), {nullptr, on("blocks.0.ln2.weight", [](rwkv_record &r) { r.dim_count = 3; })},
         nullptr, "Q8_0", "Unsupported dimension count 3\n"},
        {"empty_key", v100(), {nullptr, on("blocks.0.ln2.weight", [](rwkv_record &r) { r.key_length = 0; })},
         nullptr, "Q8_0", "Non-positive key length 0\n"},
        {"huge_key", v100(), {nullptr, on("blocks.0.ln2.weight", [](rwkv_record &r) { r.key_length = 0x7ffffff0; })},
         nullptr, "Q8_0", "The input ends inside the key of a record\n"},
        {"huge_matrix", v100(),
         {nullptr, on("blocks.0.att.key.weight", [](rwkv_record &r) { r.width = r.height = 0x40000000; })}, nullptr,
         "Q8_0", "cannot be quantized to Q8_0\n"},
        {"cut_in_data", v100(), {}, [](std::vector<uint8_t> &b) { b.resize(b.size() - 7); }, "Q8_0",
         "The input ends inside the data of a record\n"},
        {"cut_in_record_header", v100(), {}, [](std::vector<uint8_t> &b) { b.resize(24 + 6); }, "Q8_0",
         "The input ends inside the header of a record\n"},
        {"partial_blocks", wide, {}, nullptr, "Q4_0", "blocks.0.att.key.weight of 48 x 48 values cannot be quantized "
                                                      "to Q4_0\n"},
    };
}

class RwkvV2QuantizeRefusal : public ::testing::TestWithParam<refusal> {};

// Each refusal leaves an existing output file as it was, and nothing beside it.
TEST_P(RwkvV2QuantizeRefusal, FailsWithItsMessageAndLeavesTheOutputAlone) {
    const refusal &c = GetParam();
    // Edits to records are made before the file is put together, so a record can claim a length or
    // a shape that its data does not have. Cuts come afterwards, on the finished bytes; an empty
    // function tests false and is skipped, since calling it would throw.
    std::vector<uint8_t> input = fixtures::rwkv_file(fixtures::make_rwkv(c.opt), c.edits);
    if (c.bytes) c.bytes(input);
    const std::string in = fixtures::temp_path(std::string("rwkv-v2-r-") + c.name + ".in");
    const std::string out = fixtures::temp_path(std::string("rwkv-v2-r-") + c.name + ".out");
    ASSERT_TRUE(fixtures::write_file(in, input));
    // Four bytes are shorter than any model header, so partial output could not be mistaken for
    // them.
    const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
    ASSERT_TRUE(fixtures::write_file(out, before));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = rwkv_v2_quantize_model_file(in.c_str(), out.c_str(), c.format);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    // Searches for the report instead of comparing the whole text, since some rows give just a
    // part of the message.
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_EQ(read_all(out), before);
    // Counts the files whose names begin with the output path. The output itself is the one
    // expected; a temporary file left behind under that name plus a suffix would make it two.
    EXPECT_EQ(fixtures::files_beginning(fixtures::temp_path(std::string("rwkv-v2-r-") + c.name + ".out")), 1);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, RwkvV2QuantizeRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvV2QuantizeFile, MissingFiles) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The input fails to open first, so the output path of this call is not reached. The exact
    // comparison below also rules out any further message.
    EXPECT_FALSE(rwkv_v2_quantize_model_file("/nonexistent/in.bin", "/tmp/unused.bin", "Q4_0"));
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Failed to open /nonexistent/in.bin for reading\n./otherarch/rwkv_v2:638: finp\n");

    const std::string in = fixtures::temp_path("rwkv-v2-q-nowhere.in");
    // The input is valid this time, which leaves the unwritable output as the one reason to fail.
    ASSERT_TRUE(fixtures::write_rwkv_file(in, fixtures::make_rwkv(v100())));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_v2_quantize_model_file(in.c_str(), "/nonexistent/out.bin", "Q4_0"));
    err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Failed to open /nonexistent/out.bin for writing\n./otherarch/rwkv_v2:641: fout\n");
    std::remove(in.c_str());
}

TEST(RwkvV2SystemInfo, TwelveFeaturesEachFollowedByASeparator) {
    // Held as a std::string, so the later comparison uses a copy that a second call cannot change,
    // even if the function reuses its buffer.
    const std::string text = rwkv_v2_get_system_info_string();
    // regex_match has to cover the whole text, so the separator after VSX is required and nothing
    // may follow it.
    EXPECT_TRUE(std::regex_match(text, std::regex("AVX = [01] \\| AVX2 = [01] \\| AVX512 = [01] \\| FMA = [01] \\| "
                                                  "NEON = [01] \\| ARM_FMA = [01] \\| F16C = [01] \\| FP16_VA = [01] "
                                                  "\\| WASM_SIMD = [01] \\| BLAS = [01] \\| SSE3 = [01] \\| "
                                                  "VSX = [01] \\| ")))
        << text;
    EXPECT_EQ(rwkv_v2_get_system_info_string(), text); // built afresh, not appended to
}

} // namespace
