// Malformed model files: every one ends in a clean load failure with its message (and,
// under the sanitizer build, without an out-of-bounds access).
#include <cstdio>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gguf_test_support.h"

using namespace rt_test;

namespace {

const std::string SP = "\xe2\x96\x81";

// Array lengths and expected messages are derived from this count, so the table follows the
// fixture when the tiny vocabulary grows or shrinks.
size_t n_tiny_vocab() { return fixtures::tiny_spm_vocab().tokens.size(); }

// One way to spoil a model file. A case fills only the hooks for the stage it needs and leaves the
// rest null, which the test skips. The table initialises the fields by position, so their order
// here must match every row.
struct bad_case {
    // Becomes the test's name suffix and part of the temporary file's name, so it must be unique
    // and hold only letters, digits and underscores, as gtest requires of parameter names.
    const char *name;
    std::function<void(fixtures::model_recipe &)> edit_recipe;     // before building
    std::function<void(fixtures::gguf_builder &)> edit_before; // tensor edits, before building
    std::function<void(fixtures::gguf_builder &)> edit_after;  // key edits, after building
    std::function<void(const std::string &)> edit_file;        // bytes, after writing
    // Matched as a substring of the captured log. A text that ends in a newline also pins the end
    // of the message, so nothing may follow it on that line.
    std::string expected;                                      // in the error line
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct, since its hooks cannot be printed.
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// Used after the model is built, so the tensors keep the shapes of the recipe and only the
// metadata disagrees with them. A context length of 0x80000000, for instance, times the 2 layers
// is 2^32, one more than 32 bits can hold.
void set_u32(fixtures::gguf_builder &b, const char *key, uint32_t v) {
    gguf_remove_key(b.ctx(), key);
    gguf_set_val_u32(b.ctx(), key, v);
}

// The numbers in the messages come from the default recipe: n_embd 64 over 2 heads gives the head
// size 32, with 2 layers and 21 tensors. A change to those defaults has to be carried into the
// expected texts. Most rows alter one property and keep the rest loadable, so that the failure can
// be put down to it.
std::vector<bad_case> bad_cases() {
    const std::string nv = std::to_string(n_tiny_vocab());
    return {
        {"truncated", nullptr, nullptr, nullptr,
         [](const std::string &path) {
             FILE *f = fopen(path.c_str(), "rb");
             fseek(f, 0, SEEK_END);
             long size = ftell(f);
             fclose(f);
             // Losing 64 bytes at the end leaves the header readable, so the failure comes from
             // the check of the tensor data against the file size. A failed ASSERT here returns
             // from the lambda only, not from the test that called it.
             ASSERT_EQ(truncate(path.c_str(), size - 64), 0);
         },
         "data is not within the file bounds"},
        {"truncated_header", nullptr, nullptr, nullptr,
         [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 100), 0); },
         "llama_model_loader: failed to load model from "},
        {"not_gguf", nullptr, nullptr, nullptr,
         [](const std::string &path) {
             // Opening for writing empties the finished model first, so the text below is the
             // whole file and does not begin with the GGUF magic.
             FILE *f = fopen(path.c_str(), "wb");
             fputs("this is no model file at all", f);
             fclose(f);
         },
         "llama_model_loader: failed to load model from "},
        {"no_architecture", nullptr, nullptr, [](fixtures::gguf_builder &b) {
             // A missing architecture is reported as an unknown one with an empty name, not as a
             // missing key like the other required entries.
             gguf_remove_key(b.ctx(), "general.architecture");
         },
         nullptr, "error loading model: unknown model architecture: ''\n"},
        {"unknown_architecture", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_set_val_str(b.ctx(), "general.architecture", "foo"); }, nullptr,
         "error loading model: unknown model architecture: 'foo'\n"},
        {"architecture_not_a_string", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             gguf_remove_key(b.ctx(), "general.architecture");
             gguf_set_val_u32(b.ctx(), "general.architecture", 1);
         },
         nullptr, "key general.architecture has wrong type: u32"},
        {"gpt2_refused", [](fixtures::model_recipe &s) { s.arch = "gpt2"; }, nullptr, nullptr, nullptr,
         "error loading model: unknown architecture\n"},
        {"missing_block_count", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_remove_key(b.ctx(), "llama.block_count"); }, nullptr,
         "error loading model: key not found in model: llama.block_count\n"},
        {"context_length_int32", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             // 64 is a usable length in either type, so only the stored type can be the cause: a
             // signed integer is not converted to the unsigned one expected.
             gguf_remove_key(b.ctx(), "llama.context_length");
             gguf_set_val_i32(b.ctx(), "llama.context_length", 64);
         },
         nullptr, "error loading model: key llama.context_length has wrong type: i32\n"},
        {"missing_norm_eps", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_remove_key(b.ctx(), "llama.attention.layer_norm_rms_epsilon"); },
         nullptr, "key not found in model: llama.attention.layer_norm_rms_epsilon"},
        {"rope_scaling_type_case", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_set_val_str(b.ctx(), "llama.rope.scaling.type", "Linear"); }, nullptr,
         "unknown rope scaling type: 'Linear'"},
        // head counts
        {"n_head_0", nullptr, nullptr, [](fixtures::gguf_builder &b) { set_u32(b, "llama.attention.head_count", 0); },
         nullptr, "error loading model: invalid n_head: 0\n"},
        {"n_head_kv_0", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { set_u32(b, "llama.attention.head_count_kv", 0); }, nullptr,
         "invalid n_head_kv: 0, must divide n_head 2"},
        {"n_head_kv_above_n_head", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { set_u32(b, "llama.attention.head_count_kv", 4); }, nullptr,
         "invalid n_head_kv: 4, must divide n_head 2"},
        {"n_head_kv_not_dividing", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             // Four heads still divide n_embd 64, and 3 is below 4, so neither of those rules is
             // broken. What remains is the divisibility rule: 4 % 3 is 1.
             set_u32(b, "llama.attention.head_count", 4);
             set_u32(b, "llama.attention.head_count_kv", 3);
         },
         nullptr, "invalid n_head_kv: 3, must divide n_head 4"},
        {"n_embd_not_multiple_of_n_head", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { set_u32(b, "llama.attention.head_count", 3); }, nullptr,
         "invalid n_embd: 64, must be a multiple of n_head 3"},
        {"llama_n_rot", [](fixtures::model_recipe &s) { s.n_rot = 16; }, nullptr, nullptr, nullptr,
         "error loading model: invalid n_rot: 16, expected 32\n"},
        {"falcon_n_rot",
         [](fixtures::model_recipe &s) {
             s.arch = "falcon";
             // 8 divides the head size 32, which the stablelm rule below would accept, but falcon
             // is held to the full 32.
             s.n_rot = 8;
         },
         nullptr, nullptr, nullptr, "error loading model: invalid n_rot: 8, expected 32\n"},
        {"stablelm_n_rot_0",
         [](fixtures::model_recipe &s) {
             s.arch = "stablelm";
             // Zero needs its own refusal ahead of the divisibility test, because an integer
             // remainder by zero is undefined in C++.
             s.n_rot = 0;
         },
         nullptr, nullptr, nullptr, "invalid n_rot: 0, must divide the head size 32"},
        {"stablelm_n_rot_not_dividing",
         [](fixtures::model_recipe &s) {
             s.arch = "stablelm";
             // 32 % 7 is 4, so the rotated part does not fit the head a whole number of times.
             s.n_rot = 7;
         },
         nullptr, nullptr, nullptr, "invalid n_rot: 7, must divide the head size 32"},
        {"context_times_layers_overflow", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { set_u32(b, "llama.context_length", 0x80000000u); }, nullptr,
         "invalid n_ctx_train: 2147483648 with 2 layers overflows 32 bits"},
        {"n_layer_beyond_tensors", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { set_u32(b, "llama.block_count", 1u << 20); }, nullptr,
         "invalid n_layer: 1048576 for a file of 21 tensors"},
        // vocabulary
        {"no_tokens", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_remove_key(b.ctx(), "tokenizer.ggml.tokens"); }, nullptr,
         "key not found in model: tokenizer.ggml.tokens"},
        {"tokens_not_texts", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             gguf_remove_key(b.ctx(), "tokenizer.ggml.tokens");
             // The array has one entry per token, so its length is right and the element type is
             // the sole error.
             std::vector<int32_t> ids(n_tiny_vocab(), 7);
             gguf_set_arr_data(b.ctx(), "tokenizer.ggml.tokens", GGUF_TYPE_INT32, ids.data(), ids.size());
         },
         nullptr, "key tokenizer.ggml.tokens has wrong type: array of i32"},
        {"no_tokenizer_model", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_remove_key(b.ctx(), "tokenizer.ggml.model"); }, nullptr,
         "error loading model: key not found in model: tokenizer.ggml.model\n"},
        {"scores_short", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             // The element type is right and the count is wrong. A loader that took one score per
             // token without comparing the counts would read past the tenth entry.
             std::vector<float> s(10, 0.0f);
             gguf_set_arr_data(b.ctx(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, s.data(), s.size());
         },
         nullptr, "key tokenizer.ggml.scores has 10 entries for " + nv + " tokens"},
        {"scores_int32", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             std::vector<int32_t> s(n_tiny_vocab(), 0);
             gguf_set_arr_data(b.ctx(), "tokenizer.ggml.scores", GGUF_TYPE_INT32, s.data(), s.size());
         },
         nullptr, "key tokenizer.ggml.scores has wrong type: array of i32"},
        {"scores_scalar", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             gguf_remove_key(b.ctx(), "tokenizer.ggml.scores");
             // f32 is the right element type but the key holds a single value, so the message
             // names plain f32 and not an array.
             gguf_set_val_f32(b.ctx(), "tokenizer.ggml.scores", 1.0f);
         },
         nullptr, "key tokenizer.ggml.scores has wrong type: f32"},
        {"types_short", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             // Three entries of the right type, the counterpart of the short scores: the types
             // must also match the token count.
             std::vector<int32_t> t(3, 1);
             gguf_set_arr_data(b.ctx(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, t.data(), t.size());
         },
         nullptr, "key tokenizer.ggml.token_type has 3 entries for " + nv + " tokens"},
        {"types_float", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             std::vector<float> t(n_tiny_vocab(), 1.0f);
             gguf_set_arr_data(b.ctx(), "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, t.data(), t.size());
         },
         nullptr, "key tokenizer.ggml.token_type has wrong type: array of f32"},
        {"special_id_int32", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { gguf_set_val_i32(b.ctx(), "tokenizer.ggml.bos_token_id", 1); }, nullptr,
         "error loading model: key tokenizer.ggml.bos_token_id has wrong type: i32\n"},
        {"no_newline_byte_token",
         [](fixtures::model_recipe &s) { s.vocab.tokens[s.vocab.find("<0x0A>")] = "<0x0a>"; }, nullptr, nullptr,
         nullptr, "error loading model: the vocabulary lacks the byte token <0x0A>\n"},
        {"bpe_without_the_newline_bytes",
         [](fixtures::model_recipe &s) {
             s.vocab = fixtures::tiny_bpe_vocab();
             // The entry stays non-empty and the token count is unchanged, but byte 0xC4 no longer
             // has a token of its own, so looking it up fails.
             s.vocab.tokens[0xC4] = "\xC3\x84\xC3\x84"; // the alphabet character of byte 0xC4, doubled
         },
         nullptr, nullptr, nullptr, "error loading model: ERROR: byte not found in vocab\n"},
        {"empty_token_list", nullptr, nullptr,
         [](fixtures::gguf_builder &b) {
             gguf_remove_key(b.ctx(), "tokenizer.ggml.tokens");
             // The key exists with the right type and a length of zero, which sets this case apart
             // from a missing key. The null pointer goes with the zero count, so there are no
             // texts to read.
             gguf_set_arr_str(b.ctx(), "tokenizer.ggml.tokens", nullptr, 0);
         },
         nullptr, "error loading model: the vocabulary is empty: tokenizer.ggml.tokens holds no tokens\n"},
        {"all_token_texts_empty",
         [](fixtures::model_recipe &s) {
             // The count stays as it was and only the texts go. This vocabulary lacks the newline
             // byte token as well, so the expected message also shows that the test for empty
             // texts comes first.
             for (auto &t : s.vocab.tokens) t.clear();
         },
         nullptr, nullptr, nullptr,
         "error loading model: the vocabulary has no token texts: all " + nv +
             " entries of tokenizer.ggml.tokens are empty\n"},
        {"invalid_utf8_token",
         [](fixtures::model_recipe &s) { s.vocab.tokens[s.vocab.find("x")] = "\xC3"; }, nullptr, nullptr, nullptr,
         "error loading model: invalid character\n"},
        // tensors
        {"missing_tensor", nullptr,
         [](fixtures::gguf_builder &b) {
             // The metadata still announces 2 layers, so the loader asks for this tensor of the
             // second one and does not find it.
             b.skip_tensor = [](const std::string &n) { return n == "blk.1.ffn_up.weight"; };
         },
         nullptr, nullptr, "error loading model: create_tensor: tensor 'blk.1.ffn_up.weight' not found\n"},
        {"extra_tensor", nullptr, nullptr,
         [](fixtures::gguf_builder &b) { b.add_tensor("blk.0.extra.weight", {64}, GGML_TYPE_F32); }, nullptr,
         "error loading model: done_getting_tensors: wrong number of tensors; expected 22, got 21\n"},
        {"wrong_shape", nullptr,
         [](fixtures::gguf_builder &b) {
             // One column too many for the vocabulary. The message prints the two wanted
             // dimensions against all four stored ones, with the unused ones as 1.
             b.shape_override["output.weight"] = {64, (int64_t)n_tiny_vocab() + 1};
         },
         nullptr, nullptr,
         "error loading model: create_tensor: tensor 'output.weight' has wrong shape; expected    64,   " + nv +
             ", got    64,   " + std::to_string(n_tiny_vocab() + 1) + ",     1,     1\n"},
        {"extra_dimension", nullptr,
         [](fixtures::gguf_builder &b) {
             // The first two dimensions are correct, so a comparison of those alone would let this
             // tensor through; the extra 2 must be noticed too.
             b.shape_override["token_embd.weight"] = {64, (int64_t)n_tiny_vocab(), 2};
         },
         nullptr, nullptr,
         "create_tensor: tensor 'token_embd.weight' has wrong shape; expected    64,   " + nv + ", got    64,   " + nv +
             ",     2,     1"},
        {"norm_not_f32", nullptr,
         [](fixtures::gguf_builder &b) { b.type_override["blk.0.attn_norm.weight"] = GGML_TYPE_F16; }, nullptr,
         nullptr, "create_tensor: tensor 'blk.0.attn_norm.weight' has unsupported type f16"},
        {"matrix_integer_type", nullptr,
         [](fixtures::gguf_builder &b) { b.type_override["blk.1.attn_q.weight"] = GGML_TYPE_I32; }, nullptr, nullptr,
         "create_tensor: tensor 'blk.1.attn_q.weight' has unsupported type i32"},
    };
}

} // namespace

class BadModelFileTest : public ::testing::TestWithParam<bad_case> {};

// Builds a model with the case's edits, writes it, damages the file if asked, then loads it with
// and without memory mapping. Both ways must refuse it with the same message.
TEST_P(BadModelFileTest, FailsCleanlyWithItsMessage) {
    const bad_case &c = GetParam();
    temp_file f(std::string("bad_") + c.name);
    {
        // The inner scope destroys the builder before the file is edited and loaded, so the loads
        // depend only on what reached the disk.
        fixtures::model_recipe desc;
        if (c.edit_recipe) c.edit_recipe(desc);
        fixtures::gguf_builder b;
        // Tensor overrides have to be in place before build_model adds the tensors, while key
        // edits wait until after it, when the keys they remove or replace exist.
        if (c.edit_before) c.edit_before(b);
        fixtures::build_model(b, desc);
        if (c.edit_after) c.edit_after(b);
        // Without a written file the loads would fail for another reason, so the test stops here.
        ASSERT_TRUE(b.write(f.path));
    }
    if (c.edit_file) c.edit_file(f.path);
    // The tokenizer choice is global to the process. Its value is kept from before the first load,
    // so a change made by either refused load is caught before it can affect other tests.
    const bool older_tokenizer = use_older_tokenizer;
    for (bool mmap : {true, false}) {
        // A fresh result for each mode keeps the log of the first load from satisfying the checks
        // on the second.
        load_result r;
        load(r, f.path, params(mmap));
        EXPECT_EQ(r.model, nullptr) << c.name;
        EXPECT_EQ(use_older_tokenizer, older_tokenizer) << "a refused file switched the process's tokenizer";
        EXPECT_NE(r.log.find(c.expected), std::string::npos) << c.name << "\nlog:\n" << r.log;
        // The specific message must be followed up by the general one of the public load function,
        // whichever stage refused the file.
        EXPECT_NE(r.log.find("llama_load_model_from_file: failed to load model\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadModelFileTest, ::testing::ValuesIn(bad_cases()),
                         [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

// Stands outside the table because every row there writes a file first. The expected text includes
// the system's wording for a missing path, so it depends on the platform's error strings.
TEST(BadModelFile, MissingFileNamesThePathAndTheSystemError) {
    load_result r;
    load(r, "/nonexistent/qmre/model.gguf", params());
    EXPECT_EQ(r.model, nullptr);
    EXPECT_NE(r.log.find("error loading model: failed to open /nonexistent/qmre/model.gguf: No such file or "
                         "directory\n"),
              std::string::npos)
        << r.log;
}
