// The RWKV quantizer: every block type it offers, what it leaves unquantised, its refusals,
// and that a failure leaves no output behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v3/rwkv/rwkv.h"

namespace {

using fixtures::rwkv_options;

// The fields of a record's header apart from its key length. For a one-dimensional record the file
// stores no height, and the reader fills in 1.
struct parsed_record {
    uint32_t dims, type, width, height;
};
// An early return leaves the header and records only partly filled, so complete has to be checked
// before anything else is used.
struct parsed_file {
    std::vector<uint32_t> header;
    std::map<std::string, parsed_record> records;
    bool complete = false;
};

// An independent reader of the output: the header words and every record's header.
parsed_file parse(const std::string &path) {
    // A file that cannot be opened gives an empty vector. The first header word then fails to
    // read, and the result comes back incomplete.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parsed_file out;
    size_t pos = 0;
    // Copies with memcpy because keys have arbitrary lengths, so later words need not be aligned
    // to 4 bytes. On a short file it returns false and leaves both the position and the value
    // alone.
    auto u32 = [&](uint32_t &v) {
        if (pos + 4 > b.size()) return false;
        std::memcpy(&v, &b[pos], 4);
        pos += 4;
        return true;
    };
    // Six words of 4 bytes, so the first record starts at byte 24. The byte edits in the refusal
    // table count from there.
    for (int i = 0; i < 6; ++i) {
        uint32_t v;
        if (!u32(v)) return out;
        out.header.push_back(v);
    }
    // Maps a type code to the values in one block and the bytes that block takes. The unquantised
    // types are blocks of one value. A code not listed here makes the file count as incomplete.
    static const std::map<uint32_t, std::pair<size_t, size_t>> blocks = {
        {0, {1, 4}}, {1, {1, 2}}, {2, {32, 18}}, {3, {32, 20}}, {7, {32, 22}}, {8, {32, 24}}, {9, {32, 34}}};
    while (pos < b.size()) {
        parsed_record r{};
        uint32_t key_length;
        // The order of the reads is the layout of the record: dimensions, key length, type, width,
        // then the height for matrices only. The short circuit stops at the first word that is
        // missing.
        if (!u32(r.dims) || !u32(key_length) || !u32(r.type) || !u32(r.width)) return out;
        r.height = 1;
        if (r.dims == 2 && !u32(r.height)) return out;
        // Checked before the key is copied and before the lookup below, which would throw on an
        // unknown type.
        if (pos + key_length > b.size() || !blocks.count(r.type)) return out;
        const std::string key(b.begin() + pos, b.begin() + pos + key_length);
        pos += key_length;
        const auto blk = blocks.at(r.type);
        // Size of the data in bytes. A 64 x 256 matrix of type 8 has 16384 values, so 512 blocks
        // of 24 bytes, or 12288. The cast makes the product 64-bit on the usual platforms, and
        // multiplying first keeps the division exact for whole blocks.
        pos += (size_t)r.width * r.height / blk.first * blk.second;
        if (pos > b.size()) return out;
        out.records[key] = r;
    }
    // Reached only when the last record ends exactly at the end of the file; stray bytes would
    // have been taken for another record header.
    out.complete = true;
    return out;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Files in the folder of `path` whose names start with its base name.
size_t files_like(const std::string &path) {
    // Expects a path with a slash in it. Matching by prefix also counts leftovers with a longer
    // name: for "a.bin", both "a.bin" and "a.bin.tmp" count. A folder that cannot be opened counts
    // as 0.
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash), base = path.substr(slash + 1);
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += std::strncmp(e->d_name, base.c_str(), base.size()) == 0;
        closedir(d);
    }
    return n;
}

struct quantize_result {
    bool ok;
    uint32_t error;
    std::string out, err;
};

// Captures the two streams separately, because the report goes to stderr and the histogram shares
// to stdout. Both captures end before the error word is read, so the caller's checks print
// normally.
quantize_result quantize(const std::string &in, const std::string &out, const char *type) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quantize_result r;
    r.ok = rwkv_quantize_model_file(in.c_str(), out.c_str(), type);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    r.error = rwkv_get_last_error(nullptr);
    return r;
}

// Runs the tokens in order and returns the logits after the last one. A model that does not load
// gives an empty vector as well as a failed expectation.
std::vector<float> logits_of(const std::string &path, const std::vector<uint32_t> &tokens) {
    rwkv_context *ctx = rwkv_init_from_file(path.c_str(), 2);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
    // Null for the first token, which starts a fresh state. After that the same buffer is both
    // input and output, so each step reads the state the previous one left and overwrites it.
    const float *in = nullptr;
    for (uint32_t t : tokens) {
        EXPECT_TRUE(rwkv_eval(ctx, 2, t, in, state.data(), logits.data()));
        in = state.data();
    }
    rwkv_free(ctx);
    return logits;
}

struct type_case {
    const char *name;
    uint32_t code;
    double tol; // largest logit difference to the FP32 model (logits reach about 8), a few times what is measured
};

class RwkvQuantizeType : public ::testing::TestWithParam<type_case> {};

// Checks the output twice: its structure through the separate reader, then its behaviour by
// running the input and output models on the same tokens.
TEST_P(RwkvQuantizeType, RoundTripStaysCloseToFp32) {
    const type_case c = GetParam();
    rwkv_options o;
    // Both sizes are multiples of 32, so matrix rows are whole blocks whether they have 64 values
    // or 256.
    o.n_embed = 64;
    o.n_ffn = 256;
    const fixtures::rwkv_fixture f = fixtures::make_rwkv(o);
    const std::string in = fixtures::temp_path(std::string("rwkv-q-in-") + c.name + ".bin");
    const std::string out = fixtures::temp_path(std::string("rwkv-q-out-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(in, f));

    const quantize_result r = quantize(in, out, c.name);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.error, 0u);
    EXPECT_NE(r.err.find("Loading model from '" + in + "'"), std::string::npos);
    EXPECT_NE(r.err.find("quantizing... size ="), std::string::npos);
    EXPECT_NE(r.err.find("compression ratio ="), std::string::npos);

    const parsed_file p = parse(out);
    ASSERT_TRUE(p.complete);
    // The loader refuses block types in version 100 files, so the output has to carry 101 to be
    // loadable.
    EXPECT_EQ(p.header[1], 101u);
    EXPECT_EQ(p.header[5], c.code);
    EXPECT_EQ(p.records.size(), f.records.size());
    for (const auto &rec : f.records) {
        const parsed_record &q = p.records.at(rec.key);
        // The rule for what gets converted: matrices, except the embedding and the head.
        // Everything else keeps the input's type, which is FP32 for this fixture.
        const bool quantized = rec.dim_count == 2 && rec.key != "emb.weight" && rec.key != "head.weight";
        EXPECT_EQ(q.type, quantized ? c.code : (uint32_t)fixtures::rwkv_fp32) << rec.key;
        EXPECT_EQ(q.width, rec.width);
        EXPECT_EQ(q.height, rec.height);
    }

    // the shares of the file's histogram: 16 of them, adding up to 1
    std::istringstream shares(r.out);
    // Reading stops at the first thing that is not a number, so other text on stdout would make
    // the count fall short of 16.
    double share, sum = 0;
    int n = 0;
    while (shares >> share) sum += share, ++n;
    EXPECT_EQ(n, 16);
    // The shares are printed with three decimals. Each can be off by 0.0005, so 16 of them by
    // 0.008 at most, which fits in the tolerance.
    EXPECT_NEAR(sum, 1.0, 0.01);

    // Several tokens, one of them repeated, so that differences carried along in the state count
    // too and not only those of a single step.
    const std::vector<uint32_t> tokens = {3, 50, 7, 7, 21};
    const std::vector<float> a = logits_of(in, tokens), b = logits_of(out, tokens);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs((double)a[i] - b[i]));
    EXPECT_LT(worst, c.tol);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Types, RwkvQuantizeType,
                         ::testing::Values(type_case{"Q4_0", fixtures::rwkv_q4_0, 1.5},
                                           type_case{"Q4_1", fixtures::rwkv_q4_1, 1.5},
                                           type_case{"Q5_0", fixtures::rwkv_q5_0, 0.8},
                                           type_case{"Q5_1", fixtures::rwkv_q5_1, 0.8},
                                           type_case{"Q8_0", fixtures::rwkv_q8_0, 0.15}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvQuantize, HalfPrecisionInputKeepsItsVectorsEmbeddingAndHead) {
    rwkv_options o;
    // All four are set so that the file is half precision throughout. The records left alone then
    // have to come out as FP16, which shows that they are copied and not widened to FP32.
    o.header_type = o.matrix_type = o.outer_type = o.vector_type = fixtures::rwkv_fp16;
    const fixtures::rwkv_fixture f = fixtures::make_rwkv(o);
    const std::string in = fixtures::temp_path("rwkv-q-f16-in.bin"), out = fixtures::temp_path("rwkv-q-f16-out.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(in, f));
    ASSERT_TRUE(quantize(in, out, "Q8_0").ok);
    const parsed_file p = parse(out);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.records.at("blocks.1.ffn.value.weight").type, (uint32_t)fixtures::rwkv_q8_0);
    EXPECT_EQ(p.records.at("blocks.1.att.time_first").type, (uint32_t)fixtures::rwkv_fp16);
    EXPECT_EQ(p.records.at("emb.weight").type, (uint32_t)fixtures::rwkv_fp16);
    EXPECT_EQ(p.records.at("head.weight").type, (uint32_t)fixtures::rwkv_fp16);
    const std::vector<uint32_t> tokens = {9, 9, 1};
    const std::vector<float> a = logits_of(in, tokens), b = logits_of(out, tokens);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.1) << i;
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// One refused run: the type asked for, the model to write, an optional change to its bytes, and
// the error word and message expected.
struct refusal {
    const char *name;
    const char *type;
    fixtures::rwkv_options opt;
    std::function<void(std::vector<uint8_t> &)> bytes;
    uint32_t error;
    const char *message;
};

class RwkvQuantizeRefusal : public ::testing::TestWithParam<refusal> {};

// Every refusal happens before the output exists: a file already at the output path is
// left as it was, and nothing else appears beside it.
TEST_P(RwkvQuantizeRefusal, LeavesTheOutputAlone) {
    const refusal &c = GetParam();
    const std::string in = fixtures::temp_path(std::string("rwkv-qr-in-") + c.name + ".bin");
    const std::string out = fixtures::temp_path(std::string("rwkv-qr-out-") + c.name + ".bin");
    std::vector<uint8_t> bytes = fixtures::rwkv_file(fixtures::make_rwkv(c.opt));
    if (c.bytes) c.bytes(bytes);
    ASSERT_TRUE(fixtures::write_file(in, bytes));
    // Three bytes that no model file could consist of. If the output were truncated or rewritten
    // even briefly without being restored, the comparison below would fail.
    const std::vector<uint8_t> before = {'o', 'l', 'd'};
    ASSERT_TRUE(fixtures::write_file(out, before));

    const quantize_result r = quantize(in, out, c.type);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << std::hex << r.error;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::ifstream check(out, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>()), before);
    // The one match is the old file itself. A temporary file named after the output would make it
    // 2.
    EXPECT_EQ(files_like(out), 1u);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Lets a table row set options in one expression. Header and matrices are given together so that
// the input agrees with what it declares.
fixtures::rwkv_options with_types(uint32_t header, uint32_t matrices) {
    fixtures::rwkv_options o;
    o.header_type = header;
    o.matrix_type = matrices;
    return o;
}

// The first three rows differ in how the type is named back: FP16 and the removed Q4_2 are
// recognised and still refused, while the lower case spelling is reported as unknown. In cut_short
// a single missing byte is blamed on head.weight, the last record the fixture writes.
INSTANTIATE_TEST_SUITE_P(
    Table, RwkvQuantizeRefusal,
    ::testing::Values(
        refusal{"to_fp16", "FP16", {}, nullptr, 0x108, "Unsupported output data type (FP16)"},
        refusal{"lower_case", "q5_1", {}, nullptr, 0x108, "Unsupported output data type (unknown)"},
        refusal{"removed", "Q4_2", {}, nullptr, 0x108, "Unsupported output data type (Q4_2)"},
        refusal{"quantized_input", "Q5_1", with_types(fixtures::rwkv_q4_0, fixtures::rwkv_q4_0), nullptr, 0x200,
                "Unsupported input data type (Q4_0); needs to be FP32 or FP16"},
        refusal{"bad_header", "Q8_0", {}, [](std::vector<uint8_t> &b) { b[0] = 0; }, 0x206, "Invalid file header"},
        refusal{"cut_short", "Q8_0", {}, [](std::vector<uint8_t> &b) { b.resize(b.size() - 1); }, 0x204,
                "Failed to read tensor data of head.weight"},
        refusal{"empty_record", "Q8_0", {},
                [](std::vector<uint8_t> &b) {
                    // The height follows four words of the record, so it lies at byte 24 + 16 =
                    // 40. With a height of 0 the matrix has a width but no values.
                    const uint32_t zero = 0;
                    std::memcpy(&b[24 + 16], &zero, 4); // the height of the first record, the embedding
                },
                0x20a, "Tensor emb.weight holds no data"},
        refusal{"huge_key", "Q8_0", {},
                [](std::vector<uint8_t> &b) {
                    // The key length is the second word of the record, at byte 28. The new value
                    // claims 4294967280 bytes of name, far more than the file holds.
                    const uint32_t huge = 0xfffffff0u;
                    std::memcpy(&b[24 + 4], &huge, 4); // the first record's key length
                },
                0x200, "Failed to read tensor name"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvQuantize, WidthsThatAreNoWholeBlocksAreRefused) {
    rwkv_options o;
    // One block of 32 values and 16 left over. The FP32 input itself is well formed, so the
    // refusal comes from the requested type.
    o.n_embed = 48;
    const std::string in = fixtures::temp_path("rwkv-q-48.bin"), out = fixtures::temp_path("rwkv-q-48-out.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(in, fixtures::make_rwkv(o)));
    const quantize_result r = quantize(in, out, "Q5_0");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("cannot be quantized to Q5_0: the width is not a multiple of 32"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(out));
    // Looks by prefix as well, so a partly written file under a longer name would also be noticed.
    EXPECT_EQ(files_like(out), 0u);
    std::remove(in.c_str());
}

TEST(RwkvQuantize, UnwritableOutputLeavesNothing) {
    const std::string in = fixtures::temp_path("rwkv-q-nodir.bin");
    // The folder does not exist, so the output cannot be created even though the input is good.
    // The error word is the same 0x202 that the loader gives for a model file it cannot open.
    const std::string out = fixtures::temp_path("rwkv-no-such-dir") + "/model.bin";
    ASSERT_TRUE(fixtures::write_rwkv_file(in, fixtures::make_rwkv()));
    const quantize_result r = quantize(in, out, "Q8_0");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 0x202u);
    EXPECT_NE(r.err.find("Failed to open " + out + " for writing"), std::string::npos);
    std::remove(in.c_str());
}

TEST(RwkvQuantize, SilentRunPrintsOnlyTheShares) {
    const std::string in = fixtures::temp_path("rwkv-q-silent.bin"), out = fixtures::temp_path("rwkv-q-silent-o.bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(in, fixtures::make_rwkv()));
    // The flag silences the report on stderr but not the shares on stdout, which are the result of
    // the run.
    rwkv_set_print_errors(nullptr, false);
    const quantize_result r = quantize(in, out, "Q4_1");
    // Restored before the checks, so that a failure here cannot leave later tests without their
    // messages.
    rwkv_set_print_errors(nullptr, true);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    // Each share is followed by one space, the last one included, so the number of spaces is the
    // number of shares.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), ' '), 16);

    // with nothing to quantise (vectors only) the shares are 0, not a division by zero
    fixtures::rwkv_fixture vectors = fixtures::make_rwkv();
    // Keeps only the one-dimensional records. The quantizer goes through records one by one and
    // accepts such a file, though it is no longer a complete model.
    std::vector<fixtures::rwkv_record> kept;
    for (const auto &rec : vectors.records) {
        if (rec.dim_count == 1) kept.push_back(rec);
    }
    vectors.records = kept;
    ASSERT_TRUE(fixtures::write_rwkv_file(in, vectors));
    // The output of the first run is still there, so this also shows that a successful run
    // replaces an existing file.
    const quantize_result z = quantize(in, out, "Q4_1");
    EXPECT_TRUE(z.ok) << z.err;
    std::string zeros;
    for (int i = 0; i < 16; ++i) zeros += "0.000 ";
    // An exact comparison: 16 times six characters, 96 in all, with no line break at the end.
    EXPECT_EQ(z.out, zeros);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

} // namespace
