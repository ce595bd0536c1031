// Loading older LLaMA files into the version-2 runtime: the load messages, the GPT4ALL
// vocabulary, the mapping rule, and a table of malformed files that each fail with a message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "llama_v2_test_support.h"

namespace {

using v2_test::context_ptr;

// Finds the record by a linear scan and returns a reference into f.records, so an edit changes the
// file in place. Adding or erasing records can invalidate that reference; the extra_tensor row
// takes a copy before it pushes. An unknown name throws, so a misspelt row fails its test instead
// of editing nothing.
fixtures::ggjt_record &record(fixtures::ggjt_file &f, const std::string &name) {
    for (auto &r : f.records) {
        if (r.name == name) return r;
    }
    throw std::out_of_range(name);
}

// Builds a fresh GGJT v1 file on each call. The table calls it separately for the bytes and for
// the names and offsets in the expected messages, so two calls must give the same layout.
fixtures::ggjt_file ggjt1() { return fixtures::make_llama_v2_file(fixtures::llama_v2_format_recipe(3, GGML_V2_TYPE_Q4_0)); }

// Sets the 32-bit word at a byte offset of a file.
void set_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    // Little-endian, lowest byte first: 0x7fff0000 is stored as 00 00 ff 7f. The offset is not
    // checked, so all four bytes must already lie inside the vector.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

// The offset of the first tensor record of a ggjt1() file (after the vocabulary).
size_t first_record(const fixtures::ggjt_file &f) {
    // Nine 32-bit words come before the vocabulary: magic, version and seven hyper-parameters, 36
    // bytes in all. That is also why rows that patch the first vocabulary entry write at offset
    // 36.
    size_t off = 4 * 9;
    // Each entry takes its text plus 8 bytes: a length word before the text and four more bytes
    // after it. A 5-byte text therefore moves the offset by 13.
    for (const auto &v : f.vocab) off += 8 + v.first.size();
    return off;
}

// One row of the table: how to make the broken file and which part of the loader's output proves
// that it failed for the intended reason.
struct bad_file {
    const char *name;
    // the part files' bytes (one entry for a one-part model)
    std::function<std::vector<std::vector<uint8_t>>()> bytes;
    // Matched as a substring of the captured output, so a row can leave out the parts that vary,
    // such as paths and file sizes.
    std::string message;
    // The block layout the file is opened in. Only the q4_2_unshuffled row sets it, because its
    // error arises from the layout and not from the file.
    bool unshuffled = false;
};

std::vector<std::vector<uint8_t>> one(const fixtures::ggjt_file &f) { return {f.bytes()}; }

// Edits the fields before the file is turned into bytes, for faults that the file structure can
// express. An edit that changes a type or a shape must also resize the data where the row means to
// reach a check later than the reading of the records, as f16_norm does by halving it.
std::vector<std::vector<uint8_t>> edited(const std::function<void(fixtures::ggjt_file &)> &edit) {
    fixtures::ggjt_file f = ggjt1();
    edit(f);
    return one(f);
}

// Edits the finished bytes, for truncation and for header words that contradict what follows them.
// The unedited file is passed along so that the edit can compute offsets with first_record.
std::vector<std::vector<uint8_t>> raw(const std::function<void(std::vector<uint8_t> &, const fixtures::ggjt_file &)> &edit) {
    const fixtures::ggjt_file f = ggjt1();
    std::vector<uint8_t> b = f.bytes();
    edit(b, f);
    return {b};
}

// Splits the model first and edits afterwards, so a row can make one part disagree with the other.
// Each part becomes its own entry, in part order.
std::vector<std::vector<uint8_t>> two_parts(const std::function<void(std::vector<fixtures::ggjt_file> &)> &edit) {
    std::vector<fixtures::ggjt_file> parts = fixtures::split_llama_v2_file(ggjt1(), 2);
    edit(parts);
    std::vector<std::vector<uint8_t>> out;
    for (const auto &p : parts) out.push_back(p.bytes());
    return out;
}

// The numbers in the messages follow from the edits. In vocab_entry_cut the length word at 36
// becomes 0x7fff0000 = 2147418112; the reader then wants the text and 4 more bytes, 2147418116,
// from offset 40. With n_embd 64, 3 heads do not divide it, and 64 heads divide it but leave a
// head size of 1, which is odd. In part_shard_type the data goes from 20 to 24 bytes a block, so
// its length fits the new type and the type comparison is what fails. Messages that call ggjt1()
// are built during static initialisation, the file bytes only when a test runs.
const bad_file bad_files[] = {
    {"truncated_in_data", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { b.resize(b.size() - 7); }); },
     "unexpectedly reached end of file (the data of tensor '" + ggjt1().records.back().name + "': "},
    {"truncated_in_vocab", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { b.resize(600); }); },
     "unexpectedly reached end of file (the vocabulary of "},
    {"vocab_entry_cut", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { set_u32(b, 36, 0x7fff0000); }); },
     "unexpectedly reached end of file (vocabulary entry 0 of 2147418112 bytes: 2147418116 bytes at offset 40, "},
    {"empty", [] { return std::vector<std::vector<uint8_t>>{{}}; },
     "unexpectedly reached end of file (the magic: 4 bytes at offset 0, the file has 0 bytes)"},
    {"cut_in_the_header", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { b.resize(30); }); },
     "unexpectedly reached end of file (the hyper-parameters: 28 bytes at offset 8, the file has 30 bytes)"},
    {"ggjt_v4", [] { return edited([](fixtures::ggjt_file &f) { f.version = 4; }); },
     "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?"},
    {"vocab_count_beyond_file", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { set_u32(b, 8, 0x7fffffff); }); },
     "unexpectedly reached end of file"},
    {"vocab_text_beyond_file", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &) { set_u32(b, 36, 0xfffffff0u); }); },
     "unexpectedly reached end of file"},
    {"three_dims", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &f) { set_u32(b, first_record(f), 3); }); },
     "should not be 3-dimensional"},
    {"huge_dims", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &f) { set_u32(b, first_record(f), 0xffffffffu); }); },
     "llama: the tensor record at offset " + std::to_string(first_record(ggjt1())) + " should not be 4294967295-dimensional"},
    // a count of 0 in a record that has its dimensions: the name is read from them, and not shown
    {"zero_dims_word", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &f) { set_u32(b, first_record(f), 0); }); },
     "llama: the tensor record at offset " + std::to_string(first_record(ggjt1())) + " should not be 0-dimensional\n"},
    // F32 data recorded as F16: the next record is read from the middle of that data
    {"f16_type_on_f32_data", [] { return edited([](fixtures::ggjt_file &f) { record(f, "norm.weight").type = GGML_V2_TYPE_F16; }); },
     " (it follows tensor 'norm.weight' of type f16 and 128 bytes: does its data have that type?)"},
    {"name_too_long", [] { return raw([](std::vector<uint8_t> &b, const fixtures::ggjt_file &f) { set_u32(b, first_record(f) + 4, 0x7fffffff); }); },
     "is too long"},
    {"type_9", [] { return edited([](fixtures::ggjt_file &f) { record(f, "norm.weight").type = 9; }); }, "unrecognized tensor type 9\n"},
    {"type_huge", [] { return edited([](fixtures::ggjt_file &f) { record(f, "norm.weight").type = 0xffffffffu; }); },
     "unrecognized tensor type 4294967295\n"},
    {"size_overflow", [] { return edited([](fixtures::ggjt_file &f) { record(f, "output.weight").dims = {0xffffffe0u, 0xffffffffu}; }); },
     "overflow multiplying"},
    {"wrong_shape", [] { return edited([](fixtures::ggjt_file &f) { auto &r = record(f, "layers.0.feed_forward.w1.weight"); std::swap(r.dims[0], r.dims[1]); }); },
     "llama: tensor 'layers.0.feed_forward.w1.weight' has wrong shape; expected    64 x   192, got   192 x    64"},
    {"missing_tensor", [] { return edited([](fixtures::ggjt_file &f) { f.records.erase(f.records.begin() + 2); }); },
     "llama: tensor 'output.weight' is missing from model"},
    {"extra_tensor", [] { return edited([](fixtures::ggjt_file &f) { auto r = record(f, "norm.weight"); r.name = "extra.weight"; f.records.push_back(r); }); },
     "llama: file contained more tensors than expected"},
    {"repeated_tensor", [] { return edited([](fixtures::ggjt_file &f) { f.records.push_back(record(f, "norm.weight")); }); },
     "llama: tensor 'norm.weight' has 2 shards in 1 part files"},
    {"no_embeddings", [] { return edited([](fixtures::ggjt_file &f) { f.records.erase(f.records.begin()); }); }, "missing tok_embeddings.weight"},
    {"embeddings_zero_wide", [] { return edited([](fixtures::ggjt_file &f) { auto &r = record(f, "tok_embeddings.weight"); r.dims[0] = 0; r.data.clear(); }); },
     "do not divide n_embd 64"},
    {"n_mult_0", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[2] = 0; }); }, "n_mult must be positive"},
    {"n_head_0", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[3] = 0; }); }, "n_head must divide n_embd"},
    {"n_head_3", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[3] = 3; }); }, "n_head must divide n_embd"},
    {"odd_head_size", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[3] = 64; }); }, "the head size must be even"},
    {"n_layer_0", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[4] = 0; }); }, "llama: invalid hyper-parameters: n_layer must be positive"},
    {"n_embd_0", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[1] = 0; }); }, "llama: invalid hyper-parameters: n_embd must be positive"},
    {"too_many_layers", [] { return edited([](fixtures::ggjt_file &f) { f.hparams[4] = 1000; }); }, "too many layers"},
    {"f16_norm", [] { return edited([](fixtures::ggjt_file &f) { auto &r = record(f, "norm.weight"); r.type = GGML_V2_TYPE_F16; r.data.resize(r.data.size() / 2); }); },
     "llama: tensor 'norm.weight' of type f16 cannot be computed: a norm weight must be F32"},
    {"q4_2_unshuffled", [] { return one(fixtures::make_llama_v2_file(fixtures::llama_v2_format_recipe(3, GGML_V2_TYPE_Q4_2))); },
     "of type q4_2 cannot be computed: the active block layout has no row functions for its type", true},
    {"part_missing", [] { auto p = two_parts([](std::vector<fixtures::ggjt_file> &) {}); p.pop_back(); return p; }, "failed to open"},
    {"part_hparams", [] { return two_parts([](std::vector<fixtures::ggjt_file> &p) { p[1].hparams[2] = 64; }); },
     "llama: hparams inconsistent between files"},
    {"part_shard_shape", [] { return two_parts([](std::vector<fixtures::ggjt_file> &p) { auto &r = record(p[1], "layers.1.attention.wq.weight"); r.dims[1] /= 2; r.data.resize(r.data.size() / 2); }); },
     "inconsistent tensor shard shape in 'layers.1.attention.wq.weight': first was    64 x    32, other was    64 x    16"},
    {"part_shard_type", [] { return two_parts([](std::vector<fixtures::ggjt_file> &p) { auto &r = record(p[1], "layers.0.attention.wk.weight"); r.type = GGML_V2_TYPE_Q4_1; r.data.resize(r.data.size() / 20 * 24); }); },
     "inconsistent tensor shard type in 'layers.0.attention.wk.weight'"},
};

class LlamaV2BadFile : public testing::TestWithParam<bad_file> {};

// Writes the row's files once and opens them twice, with and without mapping, since both ways of
// loading must reject the file with the same message.
TEST_P(LlamaV2BadFile, FailsWithAMessage) {
    const bad_file &c = GetParam();
    const std::vector<std::vector<uint8_t>> parts = c.bytes();
    v2_test::temp_file f(std::string("bad-") + c.name, parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        // The first part has the bare path and later ones a numeric suffix, so two parts are
        // f.path and f.path + ".1". In the part_missing row only the first is written.
        ASSERT_TRUE(fixtures::write_file(i == 0 ? f.path : f.path + "." + std::to_string(i), parts[i]));
    }
    for (bool mmap : {true, false}) {
        std::string err;
        context_ptr ctx = v2_test::open(f.path, v2_test::params(64, mmap), c.unshuffled, &err);
        // A refused file must yield no context, and the output must hold three things: the general
        // loading error, the row's own message and the closing line of the init function. A
        // failure for another reason is caught by the second.
        EXPECT_FALSE(ctx) << c.name;
        EXPECT_NE(err.find(std::string("error loading model: ")), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << "mmap " << mmap << ": " << err;
        EXPECT_NE(err.find("llama_v2_init_from_file: failed to load model"), std::string::npos) << err;
    }
    // The layout switch belongs to the process and not to a context, so the q4_2_unshuffled row
    // would otherwise leave it on for the tests that run next.
    SetQuantsUnshuffled(false);
}

// The row name becomes the end of the test name, as in
// Table/LlamaV2BadFile.FailsWithAMessage/empty. GoogleTest needs these names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LlamaV2BadFile, testing::ValuesIn(bad_files),
                         [](const auto &info) { return std::string(info.param.name); });

// The description of the model, the mapping rule and the notices of the containers.
TEST(LlamaV2Load, PrintsTheModelAndMapsOnlyAlignedOnePartFiles) {
    // What a container should lead to: whether its weights end up mapped, and the text printed
    // after "format     = ".
    struct container {
        int format;
        bool maps;
        const char *format_line;
    };
    for (const container &c : {container{2, false, "ggmf v1 (old version with no mmap support)"},
                               container{3, true, "ggjt v1 (pre #1405)"}, container{4, true, "ggjt v2 (pre #1508)"}}) {
        const fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(c.format, GGML_V2_TYPE_Q4_1);
        v2_test::temp_file f("describe");
        std::string err;
        context_ptr ctx = v2_test::load(f, fixtures::make_llama_v2_file(recipe), v2_test::params(), recipe.unshuffled, &err);
        ASSERT_TRUE(ctx) << err;
        EXPECT_NE(err.find(std::string("llama_v2_model_load_internal: format     = ") + c.format_line), std::string::npos) << err;
        // The feed-forward width is derived, not stored: two thirds of 4 * 64 is 170, which
        // rounded up to a multiple of n_mult gives 192.
        EXPECT_NE(err.find("n_ff       = 192"), std::string::npos) << err;
        EXPECT_NE(err.find("model size = UNKNOWN"), std::string::npos) << err;
        EXPECT_NE(err.find("llama_v2_init_from_file: kv self size  =    0.06 MB"), std::string::npos) << err;
        // the mapped weights need no copy in the context
        const size_t mapped = err.find("ggml ctx size =   0.01 MB");
        // The search result serves as a flag: a context of 0.01 MB means that the weights stayed
        // in the mapping, while weights that were read make it larger and the text is not found.
        EXPECT_EQ(mapped != std::string::npos, c.maps) << err;
        // For GGMF the right side is false, so the notice has to be printed; for both GGJT rows it
        // is true, so the notice has to be absent.
        EXPECT_EQ(err.find("can't use mmap") == std::string::npos, c.maps || c.format != 2) << err;
    }
}

// An unversioned file of 32001 tokens that stores 32000 texts (a GPT4ALL v1 model) loads
// with an empty last text; only the vocabulary is loaded when asked.
TEST(LlamaV2Load, Gpt4allVocabularyAndVocabularyOnly) {
    fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(1, GGML_V2_TYPE_Q4_0);
    recipe.n_vocab_pad = 32001;
    fixtures::ggjt_file file = fixtures::make_llama_v2_file(recipe);
    // Drops only the last text. The header still announces 32001 tokens and the weights keep their
    // 32001 rows, which is the mismatch this test needs.
    file.vocab.pop_back();
    v2_test::temp_file f("gpt4all");
    ASSERT_TRUE(file.save(f.path));
    context_ptr ctx = v2_test::open(f.path, v2_test::params(), false);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(llama_v2_n_vocab(ctx.get()), 32001);
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 32000), "");
    // The last stored text must still sit at its own index, which shows that the missing one was
    // filled in at the end and shifted nothing.
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 31999), "<pad31999>");
    // Token 32000 has no text but does have an embedding row, so it must evaluate like the others.
    EXPECT_EQ(v2_test::eval(ctx.get(), {1, 2, 32000}, 0), 0);

    llama_v2_context_params p = v2_test::params();
    p.vocab_only = true;
    context_ptr vocab = v2_test::open(f.path, p, false);
    ASSERT_TRUE(vocab);
    EXPECT_EQ(llama_v2_n_vocab(vocab.get()), 32001);
    std::string err;
    // A vocabulary-only context opens normally and answers vocabulary queries, but an evaluation
    // must return 1 with a message because it has no weights to compute with.
    EXPECT_EQ(v2_test::eval(vocab.get(), {1}, 0, 1, &err), 1);
    EXPECT_NE(err.find("vocabulary only"), std::string::npos) << err;
}

TEST(LlamaV2Load, DefaultsAndNullFree) {
    const llama_v2_context_params p = llama_v2_context_default_params();
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.seed, -1);
    EXPECT_TRUE(p.f16_kv && p.use_mmap);
    EXPECT_FALSE(p.logits_all || p.vocab_only || p.use_mlock || p.embedding);
    EXPECT_EQ(p.progress_callback, nullptr);
    // Freeing null has to do nothing; the check is simply that the test goes on.
    llama_v2_free(nullptr);
    // Ties the test to a runtime that reports AVX2; one that prints 0 here fails.
    EXPECT_NE(std::string(llama_v2_print_system_info()).find("AVX2 = 1 | "), std::string::npos);
}

} // namespace

namespace {

// The progress callback: once per tensor and once with 1.0 when the weights are read; never
// for a mapped load without a lock (its pages are read later).
TEST(LlamaV2Load, ProgressOncePerTensorWhenRead) {
    const fixtures::ggjt_file file = ggjt1();
    v2_test::temp_file f("progress");
    ASSERT_TRUE(file.save(f.path));
    for (bool mmap : {true, false}) {
        std::vector<float> calls;
        llama_v2_context_params p = v2_test::params(64, mmap);
        // The callback is a plain function pointer, so the lambda cannot capture and reaches the
        // vector through the user data pointer. The vector must outlive the load.
        p.progress_callback = [](float progress, void *user) { static_cast<std::vector<float> *>(user)->push_back(progress); };
        p.progress_callback_user_data = &calls;
        context_ptr ctx = v2_test::open(f.path, p, false);
        ASSERT_TRUE(ctx);
        if (mmap) {
            EXPECT_TRUE(calls.empty());
        } else {
            // The first call reports 0.0, before any tensor is counted as done, and the extra one
            // reports 1.0 at the end: 21 tensors would give 22 calls.
            ASSERT_EQ(calls.size(), file.records.size() + 1);
            EXPECT_EQ(calls.front(), 0.0f);
            EXPECT_EQ(calls.back(), 1.0f);
        }
    }
}

} // namespace

// The VRAM total counts what the offload really moved: here no CUDA device takes a tensor,
// so several MB of offloaded layers come to 0 MB, and the weights stay in host memory.
TEST(LlamaV2Load, VramTotalCountsOnlyTensorsMovedToTheDevice) {
    fixtures::llama_v2_recipe r;
    // The width matters because the total is printed in whole MB. Four 256 x 256 attention
    // matrices at 4 bytes a value take 1 MB and the three feed-forward ones about 2 MB. At a width
    // of 64 a layer is only about 0.2 MB, and a wrong total could also print as 0.
    r.n_embd = 256; // about 3 MB of F32 matrices per layer
    r.unshuffled = true;
    v2_test::temp_file f("vram");
    ASSERT_TRUE(fixtures::make_llama_v2_file(r).save(f.path));
    llama_v2_context_params p = v2_test::params();
    // Asks for more layers than the model has, so that none is left out because of the count.
    p.n_gpu_layers = (int)r.n_layer + 1;
    std::string err;
    v2_test::context_ptr ctx = v2_test::open(f.path, p, true, &err);
    ASSERT_NE(ctx, nullptr) << err;
    EXPECT_NE(err.find("[old cublas] offloading 2 layers to GPU"), std::string::npos) << err;
    // Read together with the line before: the layers were chosen for offloading, yet the total
    // stays 0. A sum over the sizes of the chosen layers would print several MB here.
    EXPECT_NE(err.find("[old cublas] total VRAM used: 0 MB"), std::string::npos) << err;
    // Puts the process-wide layout switch back, since this file was opened unshuffled.
    SetQuantsUnshuffled(false);
}
