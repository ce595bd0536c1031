// Loading LLaMA files of the five pre-GGUF containers: every container's layout, the size
// rules of the header (34B, 65B, 70B), what a malformed or hostile file gets (a clean
// failure with its message, with the mapping on and off), and memory sized by the model.
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <unistd.h>

#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

// --- the containers

struct container_case {
    const char *name;
    uint32_t magic;
    // The oldest container goes from the magic straight to the hyper-parameters, without a version
    // word.
    bool has_version;
    uint32_t version;
    // Searched for as a part of the log, so it may stop short of the full line, as the 'ggml'
    // entry does.
    const char *format_line;
};

class LlamaV3Container : public testing::TestWithParam<container_case> {};

// The same weights are written in each container layout, so a misread offset or header shows up as
// wrong logits and not just as a wrong format line.
TEST_P(LlamaV3Container, LoadsAndMatchesTheReferenceWithAndWithoutTheMapping) {
    const container_case &c = GetParam();
    fixtures::llama_v3_recipe s;
    s.magic = c.magic;
    s.has_version = c.has_version;
    s.version = c.version;
    reference::model ref;
    const fixtures::ggjt_file file = fixtures::make_llama_v3_file(s, &ref);
    const std::vector<int32_t> tokens = {1, 72, 101, 200};
    // The runtime's output is compared with the reference row of the last of the four tokens.
    const std::vector<float> want = reference::forward(ref, tokens).back();
    // Mapping is a request made through the parameters. Each pass writes its own file and builds
    // its own context, so neither can profit from what the other loaded.
    for (bool mmap : {true, false}) {
        temp_file f(c.name);
        std::string log;
        context_ptr ctx = load(f, file, params(64, 64, mmap), &log);
        ASSERT_NE(ctx, nullptr) << log;
        EXPECT_NE(log.find(std::string("llama_v3_model_load_internal: format     = ") + c.format_line),
                  std::string::npos)
            << log;
        EXPECT_EQ(llama_v3_n_vocab(ctx.get()), (int)file.vocab.size());
        ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), (int)tokens.size(), 0, 2), 0);
        EXPECT_LT(row_error(llama_v3_get_logits(ctx.get()), want), 1e-6) << (mmap ? "mapped" : "read");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LlamaV3Container,
    testing::Values(
        container_case{"ggml", fixtures::magic_ggml, false, 0, "'ggml' (old version with low tokenizer quality"},
        container_case{"ggmf_v1", fixtures::magic_ggmf, true, 1, "ggmf v1 (old version with no mmap support)"},
        container_case{"ggjt_v1", fixtures::magic_ggjt, true, 1, "ggjt v1 (pre #1405)"},
        container_case{"ggjt_v2", fixtures::magic_ggjt, true, 2, "ggjt v2 (pre #1508)"},
        container_case{"ggjt_v3", fixtures::magic_ggjt, true, 3, "ggjt v3 (latest)"}),
    [](const testing::TestParamInfo<container_case> &i) { return std::string(i.param.name); });

TEST(LlamaV3Reader, DataOffsetsVocabularyAndRecords) {
    fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    file.vocab[20].first = "";           // an empty token text
    // Ids 21 and 22 now share one text. Both stay in the id table, while the map from text to id
    // can hold just one of them.
    file.vocab[21].first = file.vocab[22].first; // a repeated text maps to its later id
    // The second value is the alignment of the tensor data: 32 for ggjt, and 1 for ggmf, where the
    // remainder check below holds trivially and the exact offsets are compared instead.
    for (const auto &kind : {std::make_pair(fixtures::magic_ggjt, 32), std::make_pair(fixtures::magic_ggmf, 1)}) {
        file.magic = kind.first;
        file.version = 1;
        temp_file f("offsets");
        ASSERT_TRUE(file.save(f.path));
        llama_v3_load_tensors_map map;
        log_capture quiet;
        // The constructor reads the header, the vocabulary and the tensor records, and fills the
        // map with names, sizes and offsets; the tensor data itself is not needed for these
        // checks.
        llama_v3_file_loader loader(f.path.c_str(), map);
        ASSERT_EQ(map.tensors.size(), file.records.size());
        size_t expected_end = 0;
        for (size_t i = 0; i < map.tensors.size(); ++i) {
            const llama_v3_load_tensor &lt = map.tensors[i];
            EXPECT_EQ(lt.name, file.records[i].name);
            EXPECT_EQ(lt.size, file.records[i].data.size());
            EXPECT_EQ(lt.file_off % kind.second, 0u);
            // A record begins with three 32-bit words (12 bytes), then 4 bytes per dimension and
            // the name. A two-dimensional "output.weight" thus has 12 + 8 + 13 = 33 bytes before
            // its data. The first record is left out because it follows the vocabulary, not
            // another tensor.
            if (kind.first == fixtures::magic_ggmf && i > 0) {
                // no padding: the data follows the name at once
                EXPECT_EQ(lt.file_off, expected_end + 12 + 4 * lt.ne.size() + lt.name.size());
            }
            expected_end = lt.file_off + lt.size;
        }
        // The last record must end exactly at the end of the file, which shows that no bytes were
        // skipped or left over.
        EXPECT_EQ(expected_end, loader.file.size);
        EXPECT_EQ(loader.vocab.id_to_token[20].text, "");
        EXPECT_EQ(loader.vocab.token_to_id.at(file.vocab[22].first), 22);
        EXPECT_EQ(loader.vocab.id_to_token.size(), file.vocab.size());
    }
}

// Records that hold no bytes: the progress is still a number from 0 to 1.
TEST(LlamaV3Reader, ProgressOfRecordsWithoutBytesIsANumber) {
    fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    // Two records are enough. With a dimension of 0 they add up to 0 bytes, so a progress computed
    // as done / total would be 0 / 0, which is not a number.
    file.records.resize(2);
    for (fixtures::ggjt_record &r : file.records) {
        r.type = GGML_TYPE_F32;
        r.dims = {0};
        r.data.clear();
    }
    temp_file f("no-bytes");
    ASSERT_TRUE(file.save(f.path));
    log_capture quiet;
    llama_v3_model_loader ml(f.path, false);
    // Room for the bookkeeping of four tensors; no_alloc keeps the context from reserving tensor
    // data.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, /*no_alloc =*/true};
    ggml_context *ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    // get_tensor creates its tensors in this context, so it has to be set first, and the context
    // must outlive load_all_data.
    ml.ggml_ctx = ctx;
    for (const fixtures::ggjt_record &r : file.records) ml.get_tensor(r.name, {0});
    std::vector<float> seen;
    std::vector<ggml_backend_buffer_t> bufs;
    try {
        // The callback gets the vector through its user pointer and records each progress value,
        // including those reported before a possible exception.
        ml.load_all_data([](float p, void *ud) { static_cast<std::vector<float> *>(ud)->push_back(p); }, &seen,
                         nullptr, bufs);
    } catch (const std::exception &) {
        // the tensors have no memory to read into: what matters is what the progress said first
    }
    ggml_free(ctx);
    // Without this check, a loader that never reported progress would pass the loop below with
    // nothing to compare.
    ASSERT_FALSE(seen.empty());
    for (float p : seen) EXPECT_TRUE(std::isfinite(p) && p >= 0.0f && p <= 1.0f) << p;
}

TEST(LlamaV3Reader, SizesAndShapeTexts) {
    // Q4_0 packs 32 values into 18 bytes: 4096 * 4096 / 32 = 524288 blocks, times 18 is 9437184.
    EXPECT_EQ(llama_v3_calc_tensor_size({4096, 4096}, GGML_TYPE_Q4_0), 9437184u);
    // One Q6_K block holds 256 values in 210 bytes, so each of the three rows is exactly one
    // block.
    EXPECT_EQ(llama_v3_calc_tensor_size({256, 3}, GGML_TYPE_Q6_K), 3u * 210);
    // Numbers are padded on the left to five characters, hence the leading blank before 4096 and
    // four blanks before 7. Error messages below rely on this spacing.
    EXPECT_EQ(tensor_shape_to_string({4096, 32001}), " 4096 x 32001");
    EXPECT_EQ(tensor_shape_to_string({7}), "    7");
    EXPECT_THROW(tensor_shape_to_string({}), std::out_of_range);
    EXPECT_EQ(llama_util_format_string("%s-%03d", "x", 7), "x-007");
}

// --- the size rules of the header, on files that hold no tensors

struct header_case {
    const char *name;
    uint32_t n_embd, n_mult, n_head, n_layer;
    // Comes from the caller's parameters; the header of these files has no word for it.
    int n_gqa;
    bool loads;
    std::vector<std::string> log;    // lines the runtime logs
    // The notices are looked for on the standard error stream, apart from the log lines above:
    // text that must appear there and text that must not.
    std::vector<std::string> stderr_has, stderr_lacks;
};

class LlamaV3Header : public testing::TestWithParam<header_case> {};

TEST_P(LlamaV3Header, DecidesSizeClassGroupingAndFeedForward) {
    const header_case &c = GetParam();
    fixtures::ggjt_file file;
    file.vocab = fixtures::llama_v3_vocab();
    // The header words in file order: vocabulary size, n_embd, n_mult, n_head, n_layer, the rotary
    // size n_embd / n_head (4096 / 32 = 128 for the 7b row) and the file type, where 2 is logged
    // as mostly Q4_0.
    const uint32_t hp[7] = {(uint32_t)file.vocab.size(), c.n_embd, c.n_mult, c.n_head, c.n_layer, c.n_embd / c.n_head,
                            2};
    std::memcpy(file.hparams, hp, sizeof(hp));
    temp_file f(c.name);
    ASSERT_TRUE(file.save(f.path));
    llama_v3_context_params p = params();
    // The file has no tensor records, so a full load would fail on the first tensor it asks for.
    // The size rules depend on the header and the parameters alone.
    p.vocab_only = true;
    p.n_gqa = c.n_gqa;
    log_capture cap;
    // The standard error stream is captured around the load only, and taken back before any
    // expectation can print.
    testing::internal::CaptureStderr();
    llama_v3_model *model = llama_v3_load_model_from_file(f.path.c_str(), p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model != nullptr, c.loads) << cap.text();
    for (const std::string &line : c.log) EXPECT_TRUE(cap.has(line)) << line << "\n" << cap.text();
    for (const std::string &s : c.stderr_has) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    for (const std::string &s : c.stderr_lacks) EXPECT_EQ(err.find(s), std::string::npos) << s;
    if (model) {
        // vocab_only: the vocabulary, no tensors, and a context without a cache
        EXPECT_EQ(llama_v3_n_vocab_from_model(model), (int)file.vocab.size());
        llama_v3_context *ctx = llama_v3_new_context_with_model(model, p);
        ASSERT_NE(ctx, nullptr);
        const int32_t one = 1;
        // Without tensors and a cache nothing can be evaluated; the call has to report that
        // through its result instead of touching what is not there.
        EXPECT_EQ(llama_v3_eval(ctx, &one, 1, 0, 1), 1);
        // The context was made from the model, so it goes first. The model is freed after the
        // block, a call that also runs with a null pointer when the load was refused.
        llama_v3_free(ctx);
    }
    llama_v3_free_model(model);
}

const std::string F = "llama_v3_model_load_internal: ";
const std::string NOTICE_70B = "Applying QMRE Patch for 70B model, setting GQA to 8";
const std::string NOTICE_34B = "Applying QMRE Patch for 34B model, setting GQA to 8";

// n_ff is two thirds of 4 * n_embd rounded up to a multiple of n_mult: for 7b, 10922 becomes 43 *
// 256 = 11008. The 70b row expects 7 * 4096 = 28672, where that rounding alone would give 24576.
// Heads divided by the grouping give n_head_kv, 64 / 8 = 8. With 80 layers, n_mult 4096 switches
// the grouping to 8, while 4095 and 5504 leave it at 1; asking for 8 directly gives 70B without
// the notice.
INSTANTIATE_TEST_SUITE_P(
    Rules, LlamaV3Header,
    testing::Values(
        header_case{"70b", 8192, 4096, 64, 80, 1, true,
                    {F + "n_ff       = 28672\n", F + "n_head_kv  = 8\n", F + "n_gqa      = 8\n",
                     F + "model size = 70B\n", F + "warning: assuming 70B model based on GQA == 8\n"},
                    {F + NOTICE_70B + "\n"},
                    {}},
        header_case{"65b", 8192, 5504, 64, 80, 1, true,
                    {F + "n_ff       = 22016\n", F + "n_head_kv  = 64\n", F + "model size = 65B\n"},
                    {},
                    {NOTICE_70B}},
        header_case{"65b_n_mult_4095", 8192, 4095, 64, 80, 1, true, {F + "model size = 65B\n"}, {}, {NOTICE_70B}},
        header_case{"70b_by_n_gqa", 8192, 4095, 64, 80, 8, true,
                    {F + "model size = 70B\n", F + "warning: assuming 70B model based on GQA == 8\n"},
                    {},
                    {NOTICE_70B}},
        header_case{"34b", 8192, 256, 64, 48, 1, true, {F + "n_head_kv  = 8\n", F + "model size = 34B\n"},
                    {F + NOTICE_34B + "\n"}, {}},
        header_case{"7b", 4096, 256, 32, 32, 1, true,
                    {F + "n_ff       = 11008\n", F + "model size = 7B\n", F + "ftype      = 2 (mostly Q4_0)\n",
                     F + "format     = ggjt v3 (latest)\n", F + "n_ctx      = 64\n"},
                    {},
                    {}},
        header_case{"3b", 3200, 240, 32, 26, 1, true, {F + "model size = 3B\n"}, {}, {}},
        header_case{"33_layers", 4096, 256, 32, 33, 1, false,
                    {"error loading model: llama: unsupported model size: no LLaMA model has 33 layers\n"}, {}, {}},
        header_case{"81_layers", 4096, 256, 32, 81, 1, false, {"no LLaMA model has 81 layers"}, {}, {}}),
    [](const testing::TestParamInfo<header_case> &i) { return std::string(i.param.name); });

// --- malformed and hostile files: a clean failure with the message, mapped or read

struct bad_case {
    const char *name;
    // Changes records and header fields before they are serialised, so the written file follows
    // the change throughout. Null when the case does not need it.
    std::function<void(fixtures::ggjt_file &)> edit;         // the records, before writing
    // Patches or cuts the finished bytes, for damage that the writer itself would not produce,
    // such as a count that disagrees with what follows it.
    std::function<void(std::vector<uint8_t> &)> edit_bytes;  // the bytes, after serialising
    std::string expected;                                    // in the error line
    // Defaults to null, so a row that is only about the file can leave it out.
    std::function<void(llama_v3_context_params &)> edit_params = nullptr;
};

// Throws when the name is absent, so a row of the table cannot quietly edit nothing. The reference
// points into f.records and is no longer valid once that vector grows or shrinks.
fixtures::ggjt_record &record(fixtures::ggjt_file &f, const std::string &name) {
    for (auto &r : f.records) {
        if (r.name == name) return r;
    }
    throw std::out_of_range(name);
}

// memcpy because the offset need not be a multiple of four. The caller must keep off + 4 within
// the vector.
void put_u32(std::vector<uint8_t> &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The offset of the first tensor record (after magic, version, header words and vocabulary).
size_t first_record(const fixtures::ggjt_file &f) {
    // Magic, version and seven header words take 36 bytes, so the length of the first vocabulary
    // entry is at offset 36, the place one of the cases overwrites. This holds for containers that
    // have a version word.
    size_t off = 4 + 4 + 28;
    // An entry is a 4-byte length, the text, and 4 more bytes after it.
    for (const auto &v : f.vocab) off += 4 + v.first.size() + 4;
    return off;
}

// Each row damages one thing in an otherwise valid file or parameter set, and names the part of
// the message that tells this failure from the others. Offsets and names in the expected texts are
// worked out from the same default recipe that the test writes, so they follow when the recipe
// changes.
std::vector<bad_case> bad_cases() {
    const std::string n_vocab = std::to_string(fixtures::llama_v3_vocab().size());
    return {
        // header
        {"unknown_magic", [](fixtures::ggjt_file &f) { f.magic = 0x12345678; f.version = 3; }, nullptr,
         "unknown (magic, version) combination: 12345678, 00000003; is this really a GGML file?"},
        {"ggmf_v2", [](fixtures::ggjt_file &f) { f.magic = fixtures::magic_ggmf; f.version = 2; }, nullptr,
         "unknown (magic, version) combination: 67676d66, 00000002"},
        {"ggjt_v0", [](fixtures::ggjt_file &f) { f.version = 0; }, nullptr,
         "unknown (magic, version) combination: 67676a74, 00000000"},
        {"ggjt_v4", [](fixtures::ggjt_file &f) { f.version = 4; }, nullptr,
         "unknown (magic, version) combination: 67676a74, 00000004"},
        {"truncated_header", nullptr, [](std::vector<uint8_t> &b) { b.resize(20); },
         "error loading model: unexpectedly reached end of file (the hyper-parameters: 28 bytes at offset 8, the file "
         "has 20 bytes)\n"},
        {"empty_file", nullptr, [](std::vector<uint8_t> &b) { b.clear(); },
         "unexpectedly reached end of file (the magic: 4 bytes at offset 0, the file has 0 bytes)"},
        // vocabulary
        {"n_vocab_beyond_the_file", [](fixtures::ggjt_file &f) { f.hparams[0] = 0xFFFFFFF0u; }, nullptr,
         "llama: n_vocab = 4294967280 entries do not fit the"},
        {"token_length_beyond_the_file", nullptr,
         [](std::vector<uint8_t> &b) { put_u32(b, 36, 0x7FFFFFFFu); },
         "unexpectedly reached end of file (vocabulary entry 0 of 2147483647 bytes: 2147483651 bytes at offset 40"},
        // tensor records
        {"n_dims_0", [](fixtures::ggjt_file &f) { record(f, "norm.weight").dims.clear(); }, nullptr,
         "llama: tensor 'norm.weight' should not be 0-dimensional"},
        {"n_dims_3", [](fixtures::ggjt_file &f) { record(f, "norm.weight").dims = {64, 1, 1}; }, nullptr,
         "llama: tensor 'norm.weight' should not be 3-dimensional"},
        // a count of 0 in a record that has its dimensions: the name is read from them, and not shown
        {"n_dims_word_0", nullptr,
         [](std::vector<uint8_t> &b) {
             // The lambda sees only bytes, so it builds the default file again to find the offset.
             // That works because the recipe gives the same vocabulary each time.
             const fixtures::ggjt_file f = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
             // The first word of a record is its number of dimensions.
             put_u32(b, first_record(f), 0);
         },
         "llama: the tensor record at offset " +
             std::to_string(first_record(fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()))) +
             " should not be 0-dimensional\n"},
        // F32 data recorded as F16: the next record is read from the middle of that data
        {"f16_type_on_f32_data", [](fixtures::ggjt_file &f) { f.records[0].type = GGML_TYPE_F16; }, nullptr,
         "-dimensional (it follows tensor '" + fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()).records[0].name +
             "' of type f16 and "},
        {"n_dims_huge_before_the_dimensions", nullptr,
         [](std::vector<uint8_t> &b) {
             const fixtures::ggjt_file f = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
             // 0x40000000 dimensions of 4 bytes each would be 4 GiB, which wraps to 0 in 32 bits.
             // The record has no name yet at this point, so the message identifies it by its
             // offset.
             put_u32(b, first_record(f), 0x40000000u);
         },
         "llama: the tensor record at offset "},
        {"name_length_beyond_the_file", nullptr,
         [](std::vector<uint8_t> &b) {
             const fixtures::ggjt_file f = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
             // The second word of a record is the length of its name; 0xFFFFFF00 is the 4294967040
             // in the expected text.
             put_u32(b, first_record(f) + 4, 0xFFFFFF00u);
         },
         "unexpectedly reached end of file (the name of 4294967040 bytes of the tensor record at offset " +
             std::to_string(first_record(fixtures::make_llama_v3_file(fixtures::llama_v3_recipe())))},
        {"type_4", [](fixtures::ggjt_file &f) { record(f, "output.weight").type = 4; }, nullptr,
         "unrecognized tensor type 4\n"},
        {"type_9", [](fixtures::ggjt_file &f) { record(f, "output.weight").type = 9; }, nullptr,
         "unrecognized tensor type 9\n"},
        {"type_15", [](fixtures::ggjt_file &f) { record(f, "output.weight").type = 15; }, nullptr,
         "unrecognized tensor type 15\n"},
        {"row_not_whole_blocks",
         [](fixtures::ggjt_file &f) {
             // A row of 48 values is one and a half Q4_0 blocks of 32, so its size in bytes cannot
             // be expressed in whole blocks.
             auto &r = record(f, "layers.0.feed_forward.w2.weight");
             r.type = GGML_TYPE_Q4_0;
             r.dims = {48, 64};
         },
         nullptr, "tensor 'layers.0.feed_forward.w2.weight' has rows of 48 values, not a multiple of the 32"},
        {"size_overflow", [](fixtures::ggjt_file &f) { record(f, "output.weight").dims = {0xFFFFFFFFu, 0xFFFFFFFFu}; },
         nullptr, "overflow multiplying"},
        {"data_beyond_the_file", nullptr, [](std::vector<uint8_t> &b) { b.resize(b.size() - 10); },
         "error loading model: unexpectedly reached end of file (the data of tensor '" +
             fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()).records.back().name + "': "},
        {"dims_beyond_the_data", [](fixtures::ggjt_file &f) { record(f, "output.weight").dims = {64, 100000}; },
         nullptr, "unexpectedly reached end of file (the data of tensor 'output.weight': 25600000 bytes at offset "},
        {"missing_tensor",
         [](fixtures::ggjt_file &f) {
             // Relies on the order in which the recipe writes its records: the sixth must be the
             // tensor named in the expected message.
             f.records.erase(f.records.begin() + 5);
         },
         nullptr, "error loading model: llama: tensor 'layers.0.attention.wk.weight' is missing from model\n"},
        {"wrong_shape",
         [](fixtures::ggjt_file &f) {
             auto &r = record(f, "output.weight");
             r.dims = {64, 272};
             // The data shrinks along with the shape, to 64 * 272 * 4 = 69632 bytes, so the file
             // is still well formed and the comparison with the vocabulary size is what fails.
             r.data.resize(64 * 272 * sizeof(float));
         },
         nullptr,
         "llama: tensor 'output.weight' has wrong shape; expected    64 x   " + n_vocab + ", got    64 x   272"},
        {"duplicate_name", [](fixtures::ggjt_file &f) { f.records.push_back(record(f, "norm.weight")); }, nullptr,
         "error loading model: llama: file contained more tensors than expected\n"},
        {"extra_tensor",
         [](fixtures::ggjt_file &f) {
             fixtures::ggjt_record extra = record(f, "norm.weight");
             // A copy under a name the model never asks for: all wanted tensors are found, and the
             // surplus is noticed by the count.
             extra.name = "layers.0.extra.weight";
             f.records.push_back(extra);
         },
         nullptr, "llama: file contained more tensors than expected"},
        {"quantised_norm",
         [](fixtures::ggjt_file &f) {
             auto &r = record(f, "layers.1.ffn_norm.weight");
             r.type = GGML_TYPE_Q8_0;
             // 64 values in Q8_0 are two blocks of 34 bytes, 68 in all. Resizing keeps the
             // following records readable, so the load gets as far as judging the type.
             r.data.resize(ggml_row_size(GGML_TYPE_Q8_0, 64));
         },
         nullptr, "llama: tensor 'layers.1.ffn_norm.weight' has unsupported type q8_0"},
        // hyper-parameters no graph can use: refused at load
        {"n_head_0", [](fixtures::ggjt_file &f) { f.hparams[3] = 0; }, nullptr, "llama: invalid n_head: 0\n"},
        {"n_embd_0", [](fixtures::ggjt_file &f) { f.hparams[1] = 0; }, nullptr, "llama: invalid n_embd: 0\n"},
        {"n_mult_0", [](fixtures::ggjt_file &f) { f.hparams[2] = 0; }, nullptr, "llama: invalid n_mult: 0\n"},
        {"n_rot_mismatch", [](fixtures::ggjt_file &f) { f.hparams[5] = 16; }, nullptr,
         "llama: invalid n_rot: 16, expected n_embd / n_head = 32\n"},
        {"n_embd_not_a_multiple_of_n_head", [](fixtures::ggjt_file &f) { f.hparams[3] = 3; }, nullptr,
         "llama: invalid n_embd: 64, must be a multiple of n_head 3\n"},
        {"odd_head", [](fixtures::ggjt_file &f) { f.hparams[3] = 64, f.hparams[5] = 1; }, nullptr,
         "llama: invalid n_rot: 1, must be even and not 0\n"},
        {"n_layer_33", [](fixtures::ggjt_file &f) { f.hparams[4] = 33; }, nullptr, "no LLaMA model has 33 layers"},
        {"n_gqa_0", nullptr, nullptr, "llama: invalid n_gqa: 0, must divide n_head 2\n",
         [](llama_v3_context_params &p) { p.n_gqa = 0; }},
        {"n_gqa_not_dividing", nullptr, nullptr, "llama: invalid n_gqa: 3, must divide n_head 2\n",
         [](llama_v3_context_params &p) { p.n_gqa = 3; }},
        {"n_ctx_0", nullptr, nullptr, "llama: invalid n_ctx: 0\n", [](llama_v3_context_params &p) { p.n_ctx = 0; }},
    };
}

class LlamaV3BadFile : public testing::TestWithParam<bad_case> {};

// Records are edited first, then serialised, then the bytes are patched; the result is written
// once and loaded twice. The mapped and the plain read must both fail with the same message.
TEST_P(LlamaV3BadFile, FailsCleanlyWithItsMessage) {
    const bad_case &c = GetParam();
    fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    if (c.edit) c.edit(file);
    std::vector<uint8_t> bytes = file.bytes();
    if (c.edit_bytes) c.edit_bytes(bytes);
    temp_file f(std::string("bad_") + c.name);
    ASSERT_TRUE(fixtures::write_file(f.path, bytes));
    for (bool mmap : {true, false}) {
        llama_v3_context_params p = params(64, 64, mmap);
        // Applied to fresh parameters in each pass, after the mapping choice has been set.
        if (c.edit_params) c.edit_params(p);
        log_capture cap;
        testing::internal::CaptureStderr();
        llama_v3_context *ctx = llama_v3_init_from_file(f.path.c_str(), p);
        // The captured text is dropped; the expectations look at the log alone.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr) << c.name;
        // Normally called with null, which has to be harmless; should a bad file load after all,
        // the context is released and the loop goes on.
        llama_v3_free(ctx);
        EXPECT_TRUE(cap.has(c.expected)) << c.name << (mmap ? " (mapped)" : " (read)") << "\nlog:\n" << cap.text();
        // Besides the specific reason, the closing line of the load function must appear, which
        // shows that the error went out through the regular failure path.
        EXPECT_TRUE(cap.has("llama_v3_load_model_from_file: failed to load model\n")) << cap.text();
    }
}

// The part after the slash in a test's name comes from the row, so row names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LlamaV3BadFile, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

TEST(LlamaV3BadFile, MissingFileNamesThePathAndTheSystemError) {
    log_capture cap;
    EXPECT_EQ(llama_v3_init_from_file("/nonexistent/qmre/model.bin", params()), nullptr);
    // The ending is the system's own text for a missing file, so the error number must be read
    // before another call can change it.
    EXPECT_TRUE(cap.has("error loading model: failed to open /nonexistent/qmre/model.bin: No such file or directory\n"))
        << cap.text();
}

// --- memory follows the model and the context, not the tables of the 7B model

TEST(LlamaV3Memory, GraphMemoryOfATinyModelIsSmall) {
    temp_file f("memory");
    std::string log;
    context_ptr ctx = load(f, fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()), params(2048, 512), &log);
    ASSERT_NE(ctx, nullptr) << log;
    // The match refers to positions inside log, so log must stay unchanged while m is read; the
    // second search below replaces the first result.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("compute buffer total size = +([0-9.]+) MB"))) << log;
    // the attention of 512 tokens over 2048 positions in 2 heads: a few MiB
    EXPECT_LT(std::stod(m[1]), 48.0) << log;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("kv self size  = +([0-9.]+) MB"))) << log;
    // The product is 2097152 bytes, exactly 2 MiB. Two factors of 2 stand for k with v and for the
    // layers, 64 is n_embd and 4 the bytes of a float.
    EXPECT_NEAR(std::stod(m[1]), 2.0 * 2 * 64 * 2048 * 4 / 1048576.0, 0.01); // k and v, F32, 2 layers
}

} // namespace
