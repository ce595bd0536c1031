// The quantizer of the version-2 LLaMA runtime: what it writes (read back record by record
// and decoded with the library's own row functions), that the output is routed to the
// layouts it was written in and reloads with logits close to the F32 model's, that the
// bytes do not depend on the thread count, and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "llama_v2_extras_test_support.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "service/format_detection.h"

namespace {

using namespace v2_test;

// One tensor as found in the file. The data size is not stored there; it follows from the
// dimensions and the type.
struct parsed_record {
    std::string name;
    uint32_t type = 0;
    std::vector<uint32_t> dims;
    size_t offset = 0; // of the data, from the start of the file
    std::vector<uint8_t> data;
};

// The tests use hparams[0] as the number of vocabulary entries and hparams[6] as the file type;
// the records keep the order of the file.
struct parsed_file {
    uint32_t magic = 0, version = 0;
    uint32_t hparams[7] = {0};
    std::vector<std::pair<std::string, float>> vocab;
    std::vector<parsed_record> records;
};

// Reads a GGJT file as the quantizer writes it; false when it does not parse to the end.
bool parse(const std::vector<uint8_t> &b, parsed_file &out) {
    size_t at = 0;
    // Both readers move the position only after checking that the bytes are there, so a short file
    // makes parse return false.
    auto u32 = [&](uint32_t &v) {
        if (at + 4 > b.size()) return false;
        memcpy(&v, &b[at], 4);
        at += 4;
        return true;
    };
    auto bytes = [&](size_t n, std::string &s) {
        if (at + n > b.size()) return false;
        s.assign((const char *)&b[at], n);
        at += n;
        return true;
    };
    if (!u32(out.magic) || !u32(out.version)) return false;
    for (uint32_t &h : out.hparams)
        if (!u32(h)) return false;
    for (uint32_t i = 0; i < out.hparams[0]; ++i) {
        uint32_t len = 0, score = 0;
        std::string text;
        if (!u32(len) || !bytes(len, text) || !u32(score)) return false;
        // The score was read as four raw bytes. They are copied into a float bit for bit; a plain
        // assignment would convert the integer's value instead.
        float f;
        memcpy(&f, &score, 4);
        out.vocab.emplace_back(text, f);
    }
    // The loop ends only when the position is exactly at the end of the file, so stray bytes after
    // the last tensor are taken for another header and normally fail the parse.
    while (at < b.size()) {
        parsed_record r;
        uint32_t n_dims = 0, name_len = 0;
        // The number of dimensions is checked before the vector is sized from it.
        if (!u32(n_dims) || !u32(name_len) || !u32(r.type) || n_dims > 2) return false;
        r.dims.resize(n_dims);
        for (uint32_t &d : r.dims)
            if (!u32(d)) return false;
        if (!bytes(name_len, r.name)) return false;
        // Rounds the position up to a multiple of 32, where the data begins: 100 becomes 131 and
        // then 128, while 96 becomes 127 and then 96 again. The padding itself is skipped
        // unchecked.
        at = (at + 31) & ~(size_t)31;
        r.offset = at;
        const size_t size = llama_v2_calc_tensor_size(r.dims, (ggml_v2_type)r.type);
        // Checked before the copy, whose end iterator would otherwise lie beyond the buffer.
        if (at + size > b.size()) return false;
        r.data.assign(b.begin() + at, b.begin() + at + size);
        at += size;
        out.records.push_back(std::move(r));
    }
    return true;
}

// An empty output means that the run left no file behind.
struct quantize_run {
    int result = -1;
    std::string messages;
    std::vector<uint8_t> output;
};

// Removes any file at the output path first, so what is read back can only come from this run. The
// type is a plain int so that values outside the library's enum can be passed as well.
quantize_run quantize(const std::string &in, const std::string &out, int ftype, int nthread) {
    quantize_run r;
    std::remove(out.c_str());
    r.messages = printed([&] { r.result = llama_v2_model_quantize(in.c_str(), out.c_str(), (llama_v2_ftype)ftype, nthread); });
    if (exists(out)) r.output = read_all(out);
    return r;
}

// Reinterprets a source record's bytes as floats; valid for F32 records only.
std::vector<float> as_floats(const fixtures::ggjt_record &r) {
    std::vector<float> v(r.data.size() / 4);
    memcpy(v.data(), r.data.data(), r.data.size());
    return v;
}

struct target {
    int ftype;
    ggml_v2_type type;
    double max_error; // of a dequantised weight, relative to the row's largest magnitude
};

// The bounds tighten as the formats get finer, from a tenth for Q4_0 down to 0.005 for Q8_0.
const target targets[] = {
    {LLAMA_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0, 0.1},  {LLAMA_V2_FTYPE_MOSTLY_Q4_1, GGML_V2_TYPE_Q4_1, 0.07},
    {LLAMA_V2_FTYPE_MOSTLY_Q5_0, GGML_V2_TYPE_Q5_0, 0.05}, {LLAMA_V2_FTYPE_MOSTLY_Q5_1, GGML_V2_TYPE_Q5_1, 0.04},
    {LLAMA_V2_FTYPE_MOSTLY_Q8_0, GGML_V2_TYPE_Q8_0, 0.005},
};

TEST(LlamaV2Quantize, WritesEveryWeightInTheRequestedBlocksWhateverTheThreads) {
    // n_embd 128: the embedding and the feed-forward matrices span several chunks
    const fixtures::ggjt_file src = model_file(128, 1);
    temp_file in("q-src"), out("q-out");
    ASSERT_TRUE(src.save(in.path));
    for (const target &t : targets) {
        SCOPED_TRACE(ggml_v2_type_name(t.type));
        const quantize_run one = quantize(in.path, out.path, t.ftype, 1);
        ASSERT_EQ(one.result, 0) << one.messages;
        const quantize_run eight = quantize(in.path, out.path, t.ftype, 8);
        ASSERT_EQ(eight.result, 0) << eight.messages;
        // The split of the work into chunks must not show in the file: eight threads have to give
        // the same bytes as one.
        EXPECT_EQ(one.output, eight.output);
        // the histogram lines are the same too
        EXPECT_EQ(one.messages.substr(one.messages.find("hist")), eight.messages.substr(eight.messages.find("hist")));

        parsed_file f;
        ASSERT_TRUE(parse(one.output, f));
        EXPECT_EQ(f.magic, 0x67676a74u);
        EXPECT_EQ(f.version, 2u);
        // Of the seven header values only the last, the file type, changes; the six before it are
        // copied from the source.
        EXPECT_EQ(f.hparams[6], (uint32_t)t.ftype);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(f.hparams[i], src.hparams[i]);
        EXPECT_EQ(f.vocab, src.vocab);
        // Fatal, because the loop below pairs source and output records by index.
        ASSERT_EQ(f.records.size(), src.records.size());
        const auto fns = ggml_v2_internal_get_quantize_fn(t.type); // the unshuffled row functions
        for (size_t i = 0; i < src.records.size(); ++i) {
            const fixtures::ggjt_record &s = src.records[i];
            const parsed_record &r = f.records[i];
            SCOPED_TRACE(s.name);
            EXPECT_EQ(r.name, s.name);
            EXPECT_EQ(r.dims, s.dims);
            EXPECT_EQ(r.offset % 32, 0u);
            // One-dimensional tensors are not quantised but copied byte for byte, still in F32.
            if (s.dims.size() == 1) {
                EXPECT_EQ(r.type, (uint32_t)GGML_V2_TYPE_F32);
                EXPECT_EQ(r.data, s.data);
                continue;
            }
            ASSERT_EQ(r.type, (uint32_t)t.type);
            const std::vector<float> want = as_floats(s);
            std::vector<float> got(want.size());
            // The whole tensor is decoded in one call, which works because every row is made of
            // whole blocks and the rows follow each other without gaps.
            fns.dequantize_row_q(r.data.data(), got.data(), (int)got.size());
            EXPECT_LT(relative_error(got, want), t.max_error);
        }
    }
}

TEST(LlamaV2Quantize, OutputIsRoutedToItsLayoutsAndReloadsCloseToF32) {
    const fixtures::ggjt_file src = model_file(64, 1);
    temp_file in("r-src"), out("r-out");
    ASSERT_TRUE(src.save(in.path));
    const std::vector<llama_v2_token> tokens = {1, 2, 3, 4};
    // The reference logits come from the F32 source, for which the switch is put in a known state
    // first.
    SetQuantsUnshuffled(false);
    std::vector<float> want;
    {
        context_ptr ctx = load_file(in.path);
        ASSERT_TRUE(ctx);
        want = eval_logits(ctx.get(), tokens);
    }
    const std::pair<int, double> cases[] = {{LLAMA_V2_FTYPE_MOSTLY_Q8_0, 0.02}, {LLAMA_V2_FTYPE_MOSTLY_Q5_1, 0.1},
                                            {LLAMA_V2_FTYPE_MOSTLY_Q4_0, 0.25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const quantize_run q = quantize(in.path, out.path, c.first, 4);
        ASSERT_EQ(q.result, 0) << q.messages;
        // the container of the unshuffled blocks: the service turns the layout switch on
        FileFormatExtraMeta meta{};
        EXPECT_EQ(check_file_format(out.path, &meta), FF_LLAMA_GGJT_V2);
        // On for both the load and the evaluation, as the blocks are decoded during each
        // multiplication. It is off again before the next round runs the quantizer.
        SetQuantsUnshuffled(true);
        context_ptr ctx = load_file(out.path);
        ASSERT_TRUE(ctx);
        const std::vector<float> got = eval_logits(ctx.get(), tokens);
        SetQuantsUnshuffled(false);
        EXPECT_LT(relative_error(got, want), c.second);
        // Logits equal to the reference would mean that the output still held the F32 weights.
        EXPECT_GT(relative_error(got, want), 0.0); // the weights did change
    }
}

TEST(LlamaV2Quantize, CopiesWhatItDoesNotQuantize) {
    // a two-dimensional tensor whose name does not end in "weight", and an F16 source
    fixtures::ggjt_file src = model_file(64, 2, fixtures::magic_ggjt, 1, GGML_V2_TYPE_F16);
    fixtures::ggjt_record extra;
    extra.name = "extra.bias";
    extra.type = GGML_V2_TYPE_F32;
    // Rows of 32 values would make whole Q8_0 blocks, so the shape does not stand in the way: the
    // name alone keeps this tensor from being quantised. Its 32 * 2 * 4 = 256 bytes are about
    // 0.0002 MB, printed as 0.000.
    extra.dims = {32, 2};
    extra.data.assign(32 * 2 * 4, 0x3c);
    src.records.push_back(extra);
    temp_file in("c-src"), out("c-out");
    ASSERT_TRUE(src.save(in.path));
    const quantize_run q = quantize(in.path, out.path, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
    ASSERT_EQ(q.result, 0) << q.messages;
    parsed_file f;
    ASSERT_TRUE(parse(q.output, f));
    ASSERT_EQ(f.records.size(), src.records.size());
    EXPECT_EQ(f.records.back().type, (uint32_t)GGML_V2_TYPE_F32);
    EXPECT_EQ(f.records.back().data, extra.data);
    EXPECT_EQ(f.records[0].type, (uint32_t)GGML_V2_TYPE_Q8_0); // the token embedding, from F16
    EXPECT_NE(q.messages.find("size =    0.000 MB\n"), std::string::npos);
    EXPECT_NE(q.messages.find("llama_v2_model_quantize_internal: hist: "), std::string::npos);
}

TEST(LlamaV2Quantize, PartFilesAndTheOldestContainerGiveTheSameWeights) {
    const fixtures::ggjt_file src = model_file(64, 1);
    temp_file whole("p-whole"), parts("p-parts", 2), old("p-ggml"), out("p-out");
    ASSERT_TRUE(src.save(whole.path));
    // The same source cut into two part files, so any difference in the output must come from how
    // the parts are joined.
    ASSERT_TRUE(fixtures::save_parts(fixtures::split_llama_v2_file(src, 2), parts.path));
    ASSERT_TRUE(model_file(64, 0, fixtures::magic_ggml).save(old.path));

    const quantize_run from_whole = quantize(whole.path, out.path, LLAMA_V2_FTYPE_MOSTLY_Q5_0, 2);
    ASSERT_EQ(from_whole.result, 0) << from_whole.messages;
    // tensors split over two parts are written whole, as from the single file
    const quantize_run from_parts = quantize(parts.path, out.path, LLAMA_V2_FTYPE_MOSTLY_Q5_0, 2);
    ASSERT_EQ(from_parts.result, 0) << from_parts.messages;
    // Byte equality of the whole files covers the header and vocabulary as well as the weights.
    EXPECT_EQ(from_parts.output, from_whole.output);

    // the unversioned file has no scores: the output gets the loader's zeros
    const quantize_run from_old = quantize(old.path, out.path, LLAMA_V2_FTYPE_MOSTLY_Q5_0, 2);
    ASSERT_EQ(from_old.result, 0) << from_old.messages;
    EXPECT_NE(from_old.messages.find("llama: WARNING: input is an old file that doesn't have scores; will add dummy "
                                     "scores\n"),
              std::string::npos);
    parsed_file a, b;
    ASSERT_TRUE(parse(from_whole.output, a));
    ASSERT_TRUE(parse(from_old.output, b));
    EXPECT_EQ(b.version, 2u);
    for (const auto &entry : b.vocab) EXPECT_EQ(entry.second, 0.0f);
    ASSERT_EQ(a.records.size(), b.records.size());
    // Only names and scores aside can the two be compared: the scores were replaced by zeros, so
    // the check is limited to the tensor data.
    for (size_t i = 0; i < a.records.size(); ++i) EXPECT_EQ(a.records[i].data, b.records[i].data);
}

// A file type that must be refused, with the text that follows the common prefix of the message.
struct refusal {
    const char *what;
    int ftype;
    const char *message;
};

TEST(LlamaV2Quantize, RefusalsLeaveNoOutputFile) {
    temp_file in("f-src"), quantized("f-q4"), out("f-out");
    ASSERT_TRUE(model_file(64, 1).save(in.path));
    // Serves further down as an input that cannot be read back to floats.
    ASSERT_EQ(quantize(in.path, quantized.path, LLAMA_V2_FTYPE_MOSTLY_Q4_0, 1).result, 0);

    const refusal types[] = {
        {"all F32", 0, "invalid output file type 0\n"},
        {"mostly F16", 1, "invalid output file type 1\n"},
        {"Q4_1 with some F16", 4, "invalid output file type 4\n"},
        {"Q4_2", 5, "output file type 5 (mostly Q4_2) cannot be written"},
        {"Q4_3", 6, "output file type 6 (mostly Q4_3) cannot be written"},
        {"above the table", 10, "invalid output file type 10\n"},
        {"negative", -1, "invalid output file type -1\n"},
    };
    for (const refusal &r : types) {
        SCOPED_TRACE(r.what);
        const quantize_run q = quantize(in.path, out.path, r.ftype, 2);
        EXPECT_EQ(q.result, 1);
        EXPECT_NE(q.messages.find(std::string("llama_v2_model_quantize: failed to quantize: ") + r.message),
                  std::string::npos)
            << q.messages;
        // The helper removed any earlier output, so a file here would have been created by the
        // refused run.
        EXPECT_FALSE(exists(out.path));
    }

    // an input that fails part-way: an existing output stays as it was, and no temporary
    // file is left behind
    ASSERT_TRUE(write_all(out.path, {'o', 'l', 'd'}));
    std::string messages;
    int result = 0;
    messages = printed([&] {
        result = llama_v2_model_quantize(quantized.path.c_str(), out.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
    });
    EXPECT_EQ(result, 1);
    EXPECT_NE(messages.find("failed to quantize: type q4_0 unsupported for integer quantization"), std::string::npos)
        << messages;
    EXPECT_EQ(read_all(out.path), std::vector<uint8_t>({'o', 'l', 'd'}));
    // Counts the files whose path begins with the output's: one is the old output itself, and a
    // leftover temporary file beside it would make two.
    EXPECT_EQ(fixtures::files_beginning(out.path), 1);
}

TEST(LlamaV2Quantize, InputsItCannotQuantizeFailWithAMessage) {
    struct bad_input {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    };
    std::vector<bad_input> cases;
    // rows of 48 values are no whole blocks of 32
    cases.push_back({"rows of partial blocks", model_file(48, 1).bytes(), "cannot be quantized to q8_0"});
    {
        // a block tensor copied unchanged would keep the shuffled layout of its file
        fixtures::ggjt_file f = model_file(64, 1);
        for (fixtures::ggjt_record &r : f.records) {
            // This tensor has one dimension, so the quantizer would copy it instead of converting
            // it.
            if (r.name != "norm.weight") continue;
            r.type = GGML_V2_TYPE_Q8_0;
            // The size is computed again for the new type, so the file stays well formed and the
            // records after this one are still found.
            r.data.assign(llama_v2_calc_tensor_size(r.dims, GGML_V2_TYPE_Q8_0), 0);
        }
        cases.push_back({"a shuffled block tensor to copy", f.bytes(), "is stored in the shuffled layouts"});
    }
    {
        std::vector<uint8_t> bytes = model_file(64, 1).bytes();
        // The cut falls at the end of the file, in the data of the tensors, so the header and
        // vocabulary are still read normally.
        bytes.resize(bytes.size() - 100);
        cases.push_back({"a truncated file", bytes, "unexpectedly reached end of file"});
    }
    for (const bad_input &c : cases) {
        SCOPED_TRACE(c.what);
        temp_file in("b-src"), out("b-out");
        ASSERT_TRUE(write_all(in.path, c.bytes));
        const quantize_run q = quantize(in.path, out.path, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
        EXPECT_EQ(q.result, 1);
        EXPECT_NE(q.messages.find(c.message), std::string::npos) << q.messages;
        EXPECT_FALSE(exists(out.path));
        // Zero here, as there was no earlier output: neither a result nor a temporary file may
        // remain.
        EXPECT_EQ(fixtures::files_beginning(out.path), 0);
    }
    temp_file out("m-out");
    // Type 2 is not among the refused ones, so the failure comes from opening the input.
    const quantize_run missing = quantize(fixtures::temp_path("v2x-no-such-file"), out.path, 2, 1);
    EXPECT_EQ(missing.result, 1);
    EXPECT_NE(missing.messages.find("failed to quantize: failed to open"), std::string::npos) << missing.messages;
}

} // namespace
