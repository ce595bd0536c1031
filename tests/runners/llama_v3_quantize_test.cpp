// The version-3 quantizer: an F32 file quantized to every file type reloads with logits
// close to the F32 ones, the per-tensor types follow the mixture rules, the bytes do not
// depend on the thread count, and what it refuses leaves no output file.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>

#include <unistd.h>

#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

// Nine token ids, all below the fixture vocabulary's 274. Each file gets this same prompt, so its
// logits can differ from the F32 ones only through the weights.
const std::vector<int32_t> prompt = {1, 17, 200, 42, 5, 99, 7, 64, 3};

// A file that cannot be opened gives an empty vector, not an error, so a comparison of two results
// needs a check that they are not empty.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// F_OK asks only whether the path exists, not whether it can be read.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The type of every tensor record of a written file, and its header words.
struct written_file {
    std::map<std::string, ggml_type> types;
    uint32_t version = 0;
    uint32_t ftype = 0;
};

// Reads the file through the runtime's own loader, so a header or record table the loader rejects
// fails here. Types are keyed by tensor name, and the tests look them up with at(), which throws
// when a tensor is missing.
written_file read_back(const std::string &path) {
    written_file w;
    log_capture quiet;
    llama_v3_model_loader ml(path, false);
    for (const llama_v3_load_tensor &t : ml.tensors_map.tensors) w.types[t.name] = t.type;
    w.version = ml.file_loader->file_version;
    w.ftype = ml.file_loader->hparams.ftype;
    return w;
}

// Starts from the default parameters and overrides four of them. The file type comes in as a plain
// int so that a case can pass numbers the quantizer refuses. The result is the quantizer's own
// code: 0 for success, 1 for a refusal.
int quantize(const std::string &in, const std::string &out, int ftype, int nthread = 2, bool allow_requantize = false,
             bool quantize_output = true, std::string *log = nullptr) {
    llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
    p.ftype = (llama_v3_ftype)ftype;
    p.nthread = nthread;
    p.allow_requantize = allow_requantize;
    p.quantize_output_tensor = quantize_output;
    log_capture cap;
    const int rc = llama_v3_model_quantize(in.c_str(), out.c_str(), &p);
    // The text is taken on failure as well, since the refusal tests look for their message in it.
    if (log) *log = cap.text();
    return rc;
}

// Evaluates the shared prompt from position 0 and copies the row of logits, because the pointer
// belongs to a context that is freed on return. A file that fails to load gives an empty vector,
// which the callers' size comparison then reports.
std::vector<float> last_logits(const std::string &path) {
    llama_v3_context_params p = params(32, 16);
    log_capture quiet;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    EXPECT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    const float *l = llama_v3_get_logits(ctx.get());
    return std::vector<float>(l, l + llama_v3_n_vocab(ctx.get()));
}

// A model whose matrices split into k-quant blocks (n_embd 256, n_ff 768); its vocabulary
// of 274 does not, so the output and embedding matrices take the fallbacks.
fixtures::ggjt_file k_quant_model(ggml_type weight_type = GGML_TYPE_F32) {
    fixtures::llama_v3_recipe s;
    s.n_embd = 256;
    // LLaMA rounds two thirds of 4 * n_embd up to a multiple of n_mult: 2 * 1024 / 3 = 682 becomes
    // 768, which is three blocks of 256.
    s.n_mult = 256;
    s.n_head = 4;
    s.weight_type = weight_type;
    return fixtures::make_llama_v3_file(s);
}

struct type_case {
    // Becomes part of the test name and of the output file's name, so it has to be unique and made
    // of letters, digits and underscores.
    const char *name;
    int ftype;
    ggml_type matrix;  // the type of layers.0.attention.wq.weight
    // largest logit error against the F32 file, relative to the logits' magnitude (under the
    // k-quant types the embedding's Q4_0 fallback sets the floor)
    double tolerance;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const type_case &c, std::ostream *os) { *os << c.name; }

class LlamaV3QuantizeTypes : public testing::TestWithParam<type_case> {};

TEST_P(LlamaV3QuantizeTypes, ReloadsWithLogitsCloseToF32) {
    const type_case &c = GetParam();
    // The F32 file and its logits are made by the first case and shared by those that follow in
    // the same process. An empty want means they are not ready yet.
    static temp_file src("quant-src");
    static std::vector<float> want;
    if (want.empty()) {
        ASSERT_TRUE(k_quant_model().save(src.path));
        want = last_logits(src.path);
    }
    temp_file out(std::string("quant-") + c.name);
    std::string log;
    ASSERT_EQ(quantize(src.path, out.path, c.ftype, 4, false, true, &log), 0) << log;
    const written_file w = read_back(out.path);
    EXPECT_EQ(w.version, (uint32_t)LLAMA_V3_FILE_VERSION_GGJT_V3);
    EXPECT_EQ(w.ftype, (uint32_t)c.ftype);
    // The mixture rules leave attention.wq alone, so it shows the base type of the file type:
    // under q2_k it is Q2_K, while attention.wo in the mixture table gets Q4_K.
    EXPECT_EQ(w.types.at("layers.0.attention.wq.weight"), c.matrix);
    EXPECT_EQ(w.types.at("layers.1.ffn_norm.weight"), GGML_TYPE_F32); // 1-D: copied
    // Relies on ggml's numbering, in which the k-quant types start at Q2_K and lie above F32, F16
    // and the 32-value block types.
    if (c.matrix >= GGML_TYPE_Q2_K) {
        // 256 x 274 cannot take k-quant blocks
        EXPECT_EQ(w.types.at("output.weight"), GGML_TYPE_F16);
        // Q4_0 needs only the row length to split: 256 values are eight blocks of 32, whatever the
        // number of rows.
        EXPECT_EQ(w.types.at("tok_embeddings.weight"), GGML_TYPE_Q4_0);
        EXPECT_NE(log.find("Tensor sizes 256 x 274 are not divisible by 256, required for k-quants.\n"
                           "F16 will be used for this tensor instead.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Q4_0 will be used for this tensor instead.\n"), std::string::npos);
    } else {
        EXPECT_EQ(w.types.at("output.weight"), c.matrix);
    }
    EXPECT_NE(log.find("llama: saving model to "), std::string::npos);
    EXPECT_NE(log.find("llama_v3_model_quantize_internal: quant size  = "), std::string::npos);
    // the log's texts: a quantised tensor's sizes (an F32 file has none) and the totals, in MB
    const std::string mb = " +[0-9]+\\.[0-9]{2} MB", f = "llama_v3_model_quantize_internal: ";
    // The histogram is optional in the pattern, so a size line that ends right after "hist: "
    // matches too. Both sides are booleans: for the F32 case the search has to fail.
    EXPECT_EQ(std::regex_search(log, std::regex(" \\.\\. size =" + mb + " ->" + mb +
                                                " \\| hist: (([0-9]\\.[0-9]{3} ){16})?\n")),
              c.matrix != GGML_TYPE_F32)
        << log;
    // The prefix is repeated after the line break, so the two totals must stand on adjacent lines
    // and in this order.
    EXPECT_TRUE(std::regex_search(log, std::regex(f + "model size  =" + mb + "\n" + f + "quant size  =" + mb + "\n")))
        << log;

    const std::vector<float> got = last_logits(out.path);
    // row_error gets the new logits as a bare pointer without a length, so the sizes have to agree
    // before it is called.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(row_error(got.data(), want), c.tolerance);
}

// The limits shrink as the bits grow: 0.5 for Q2_K, 0.15 for the 4-bit types, 0.08 for Q5_0 and
// 0.02 for Q8_0. The k-quants from 5 bits up stay at 0.12 because of their Q4_0 embedding. Numbers
// 4 to 6 are left out here and appear among the refusals.
INSTANTIATE_TEST_SUITE_P(
    Ftypes, LlamaV3QuantizeTypes,
    testing::Values(type_case{"f32", 0, GGML_TYPE_F32, 1e-6}, type_case{"f16", 1, GGML_TYPE_F16, 5e-3},
                    type_case{"q4_0", 2, GGML_TYPE_Q4_0, 0.15}, type_case{"q4_1", 3, GGML_TYPE_Q4_1, 0.15},
                    type_case{"q8_0", 7, GGML_TYPE_Q8_0, 0.02}, type_case{"q5_0", 8, GGML_TYPE_Q5_0, 0.08},
                    type_case{"q5_1", 9, GGML_TYPE_Q5_1, 0.08}, type_case{"q2_k", 10, GGML_TYPE_Q2_K, 0.5},
                    type_case{"q3_k_s", 11, GGML_TYPE_Q3_K, 0.3}, type_case{"q3_k_m", 12, GGML_TYPE_Q3_K, 0.3},
                    type_case{"q3_k_l", 13, GGML_TYPE_Q3_K, 0.3}, type_case{"q4_k_s", 14, GGML_TYPE_Q4_K, 0.15},
                    type_case{"q4_k_m", 15, GGML_TYPE_Q4_K, 0.15}, type_case{"q5_k_s", 16, GGML_TYPE_Q5_K, 0.12},
                    type_case{"q5_k_m", 17, GGML_TYPE_Q5_K, 0.12}, type_case{"q6_k", 18, GGML_TYPE_Q6_K, 0.12}),
    [](const testing::TestParamInfo<type_case> &i) { return std::string(i.param.name); });

// --- the mixture of types

fixtures::ggjt_record random_record(const std::string &name, uint32_t ne0, uint32_t ne1, uint32_t seed) {
    // Fills a two-dimensional record with values from -1 up to 1. The generator is seeded on each
    // call, so the same seed and shape give the same bytes again.
    fixtures::ggjt_record r;
    r.name = name;
    r.dims = {ne0, ne1};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The cast comes before the multiplication, so the product of the two 32-bit sizes is formed
    // in size_t.
    std::vector<float> v((size_t)ne0 * ne1);
    for (float &x : v) x = u(rng);
    r.data.resize(v.size() * sizeof(float));
    memcpy(r.data.data(), v.data(), r.data.size());
    return r;
}

// 32 layers of the matrices the mixture rules name (the quantizer reads records, not a
// model), an output matrix whose shape takes k-quant blocks and an embedding that does not.
fixtures::ggjt_file mixture_file(uint32_t output_rows = 512) {
    fixtures::ggjt_file f;
    // The first word, 3, matches the vocabulary entries below and the fifth, 32, the layers
    // written by the loop; change them together.
    const uint32_t hp[7] = {3, 256, 256, 4, 32, 64, 0};
    std::copy(hp, hp + 7, f.hparams);
    f.vocab = {{"<unk>", 0.0f}, {"<s>", 0.0f}, {"</s>", 0.0f}};
    // 288 is 256 + 32, so under a k-quant file type this matrix takes the Q4_0 fallback.
    f.records.push_back(random_record("tok_embeddings.weight", 256, 288, 1));
    // The seeds run over 10 to 41, 50 to 81 and 90 to 121 and do not meet each other or 1 and 2,
    // so each matrix has its own.
    for (uint32_t i = 0; i < 32; ++i) {
        const std::string l = "layers." + std::to_string(i);
        f.records.push_back(random_record(l + ".attention.wv.weight", 256, 256, 10 + i));
        f.records.push_back(random_record(l + ".attention.wo.weight", 256, 256, 50 + i));
        f.records.push_back(random_record(l + ".feed_forward.w2.weight", 256, 256, 90 + i));
    }
    // With the default 512 rows both sides are multiples of 256 and Q6_K fits; a caller passes 300
    // to make it not fit.
    f.records.push_back(random_record("output.weight", 256, output_rows, 2));
    return f;
}

// True for layers 0 to 3, for 28 to 31 and for every third one from 6 to 27 (6, 9, 12 and so on),
// 16 of the 32. The limits are worked out for 32 layers and do not hold for another count.
bool more_bits_layer(int i) { return i < 4 || i >= 28 || (i >= 6 && (i - 6) % 3 == 0); }

// One row of expectations. wv_plain and wv_more are equal where the file type treats all layers
// alike.
struct mixture_case {
    const char *name;
    int ftype;
    ggml_type wv_plain, wv_more; // attention.wv and feed_forward.w2 of other layers, of the more-bits layers
    ggml_type wo;
    ggml_type embedding;
};

void PrintTo(const mixture_case &c, std::ostream *os) { *os << c.name; }

class LlamaV3QuantizeMixture : public testing::TestWithParam<mixture_case> {};

TEST_P(LlamaV3QuantizeMixture, FollowsTheTableLayerByLayer) {
    const mixture_case &c = GetParam();
    static temp_file src("quant-mixture-src");
    // Runs once, for the first case; the result is kept so that each later case also stops here if
    // the source could not be saved.
    static bool saved = mixture_file().save(src.path);
    ASSERT_TRUE(saved);
    temp_file out(std::string("quant-mixture-") + c.name);
    std::string log;
    ASSERT_EQ(quantize(src.path, out.path, c.ftype, 4, false, true, &log), 0) << log;
    const written_file w = read_back(out.path);
    for (int i = 0; i < 32; ++i) {
        const std::string l = "layers." + std::to_string(i);
        const ggml_type want = more_bits_layer(i) ? c.wv_more : c.wv_plain;
        EXPECT_EQ(w.types.at(l + ".attention.wv.weight"), want) << l;
        EXPECT_EQ(w.types.at(l + ".feed_forward.w2.weight"), want) << l;
        EXPECT_EQ(w.types.at(l + ".attention.wo.weight"), c.wo) << l;
    }
    EXPECT_EQ(w.types.at("output.weight"), GGML_TYPE_Q6_K); // 256 x 512, under every file type
    EXPECT_EQ(w.types.at("tok_embeddings.weight"), c.embedding);
}

// Only q4_k_m and q5_k_m tell layers apart, with Q6_K in the more-bits layers. q2_k, q3_k_m and
// q3_k_l raise the named matrices above their base type in all layers.
INSTANTIATE_TEST_SUITE_P(
    Ftypes, LlamaV3QuantizeMixture,
    testing::Values(
        mixture_case{"q4_0", 2, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0},
        mixture_case{"q8_0", 7, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
        mixture_case{"q2_k", 10, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_0},
        mixture_case{"q3_k_s", 11, GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_0},
        mixture_case{"q3_k_m", 12, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_0},
        mixture_case{"q3_k_l", 13, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q4_0},
        mixture_case{"q4_k_s", 14, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_0},
        mixture_case{"q4_k_m", 15, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_0},
        mixture_case{"q5_k_s", 16, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q4_0},
        mixture_case{"q5_k_m", 17, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q5_K, GGML_TYPE_Q4_0},
        mixture_case{"q6_k", 18, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, GGML_TYPE_Q4_0}),
    [](const testing::TestParamInfo<mixture_case> &i) { return std::string(i.param.name); });

TEST(LlamaV3Quantize, OutputTensorKeptWhenAskedAndFallsBackToF16WhenItCannotSplit) {
    temp_file src("quant-output-src");
    ASSERT_TRUE(mixture_file(300).save(src.path));
    temp_file out("quant-output");
    // Told not to quantize the output matrix, the quantizer keeps it in F32 and the shape check
    // does not come into play.
    ASSERT_EQ(quantize(src.path, out.path, LLAMA_V3_FTYPE_MOSTLY_Q2_K, 2, false, false), 0);
    EXPECT_EQ(read_back(out.path).types.at("output.weight"), GGML_TYPE_F32);
    std::string log;
    // The same output path is used for all three runs, so each successful run has to replace the
    // file of the one before.
    ASSERT_EQ(quantize(src.path, out.path, LLAMA_V3_FTYPE_MOSTLY_Q3_K_M, 2, false, true, &log), 0);
    EXPECT_EQ(read_back(out.path).types.at("output.weight"), GGML_TYPE_F16);
    EXPECT_NE(log.find("Tensor sizes 256 x 300 are not divisible by 256"), std::string::npos);
    // under a 32-value type the same matrix is quantized with the base type
    ASSERT_EQ(quantize(src.path, out.path, LLAMA_V3_FTYPE_MOSTLY_Q5_0), 0);
    // 300 rows rule out the Q6_K that the mixture table shows for 512 rows under the 32-value
    // types. Rows of 256 values still split into blocks of 32, so Q5_0 fits and no F16 is needed.
    EXPECT_EQ(read_back(out.path).types.at("output.weight"), GGML_TYPE_Q5_0);
}

TEST(LlamaV3Quantize, OneAndEightThreadsWriteTheSameBytes) {
    for (ggml_type source : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        temp_file src("quant-threads-src");
        ASSERT_TRUE(k_quant_model(source).save(src.path));
        for (int ftype : {LLAMA_V3_FTYPE_MOSTLY_Q4_0, LLAMA_V3_FTYPE_MOSTLY_Q5_1, LLAMA_V3_FTYPE_MOSTLY_Q4_K_M}) {
            SCOPED_TRACE(std::to_string(source) + " to " + std::to_string(ftype));
            temp_file one("quant-threads-1"), eight("quant-threads-8");
            ASSERT_EQ(quantize(src.path, one.path, ftype, 1), 0);
            ASSERT_EQ(quantize(src.path, eight.path, ftype, 8), 0);
            const std::vector<uint8_t> a = read_file(one.path);
            // Two unreadable files would compare equal as empty vectors; this rules that out.
            EXPECT_FALSE(a.empty());
            // Compared inside EXPECT_TRUE, so a mismatch reports false and not the bytes of both
            // files.
            EXPECT_TRUE(a == read_file(eight.path));
        }
    }
}

TEST(LlamaV3Quantize, RequantizesOnlyWhenAllowed) {
    temp_file src("quant-requant-src");
    ASSERT_TRUE(k_quant_model(GGML_TYPE_Q4_0).save(src.path));
    temp_file out("quant-requant");
    std::string log;
    // The refusal has to run before the permitted call: that one creates the output file, and the
    // check for its absence would then fail.
    EXPECT_EQ(quantize(src.path, out.path, LLAMA_V3_FTYPE_MOSTLY_Q8_0, 2, false, true, &log), 1);
    EXPECT_NE(log.find("llama_v3_model_quantize: failed to quantize: requantizing from type q4_0 is disabled"),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(out.path));
    ASSERT_EQ(quantize(src.path, out.path, LLAMA_V3_FTYPE_MOSTLY_Q8_0, 2, true), 0);
    EXPECT_EQ(read_back(out.path).types.at("layers.0.attention.wq.weight"), GGML_TYPE_Q8_0);
    // Only the number of logits is compared; the error left by two successive quantizations is not
    // measured here.
    EXPECT_EQ(last_logits(out.path).size(), last_logits(src.path).size());
}

// --- refusals: each leaves no output file behind

struct refusal_case {
    // The test body compares this name to choose how to alter the input or the paths, so renaming
    // a case here means changing it there too.
    const char *name;
    int ftype;
    const char *message;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class LlamaV3QuantizeRefuses : public testing::TestWithParam<refusal_case> {};

TEST_P(LlamaV3QuantizeRefuses, WithOneAndNoOutputFile) {
    const refusal_case &c = GetParam();
    temp_file src("quant-refuse-src");
    fixtures::ggjt_file f = mixture_file();
    const std::string name = c.name;
    // 48 values are one and a half blocks of 32, so the rows do not split even for Q4_0.
    if (name == "row_length_not_a_block") f.records.push_back(random_record("extra.weight", 48, 32, 3));
    // 288 rows do not divide by 256, and attention.wq has no fallback like the output and
    // embedding matrices, so a k-quant file type has to give up.
    if (name == "k_quant_shape") f.records.push_back(random_record("layers.0.attention.wq.weight", 256, 288, 3));
    ASSERT_TRUE(f.save(src.path));
    temp_file out("quant-refuse");
    std::string in_path = src.path, out_path = out.path;
    if (name == "output_is_input") out_path = src.path;
    if (name == "output_is_input_by_another_name") {
        // The source path must contain a slash; without one, substr would throw on the npos that
        // rfind returns.
        const size_t slash = src.path.rfind('/');
        // Turns "dir/file" into "dir/./file": the same file under a different string, which a
        // plain comparison of names would miss.
        out_path = src.path.substr(0, slash) + "/." + src.path.substr(slash);
    }
    if (name == "missing_input") in_path = src.path + ".missing";
    // Taken before the call to show that the input survives. This matters most when output and
    // input are the same file, since opening it for writing would truncate it.
    const std::vector<uint8_t> before = read_file(src.path);

    std::string log;
    EXPECT_EQ(quantize(in_path, out_path, c.ftype, 2, false, true, &log), 1);
    const size_t at = log.find("llama_v3_model_quantize: failed to quantize: ");
    EXPECT_NE(at, std::string::npos) << log;
    // The search starts at the prefix, so the message has to follow it. If the prefix is absent,
    // at is npos and this search fails as well.
    EXPECT_NE(log.find(c.message, at), std::string::npos) << log;
    EXPECT_FALSE(exists(out.path));
    EXPECT_EQ(read_file(src.path), before);
    // nothing left beside the output either
    EXPECT_EQ(system(("ls '" + out.path + "'.* >/dev/null 2>&1").c_str()) == 0, false);
}

// 4 to 6 are the gap between q4_1 at 3 and q8_0 at 7, and 19 is the first number after q6_k at 18.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LlamaV3QuantizeRefuses,
    testing::Values(refusal_case{"ftype_4", 4, "invalid output file type 4\n"},
                    refusal_case{"ftype_5", 5, "invalid output file type 5\n"},
                    refusal_case{"ftype_6", 6, "invalid output file type 6\n"},
                    refusal_case{"ftype_19", 19, "invalid output file type 19\n"},
                    refusal_case{"row_length_not_a_block", 2, "tensor 'extra.weight' has rows of 48 values"},
                    refusal_case{"k_quant_shape", 12, "Unsupported tensor size encountered\n"},
                    refusal_case{"output_is_input", 2, "is the input file"},
                    refusal_case{"output_is_input_by_another_name", 2, "is the input file"},
                    refusal_case{"missing_input", 2, "failed to open"}),
    [](const testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

TEST(LlamaV3Quantize, NullNamesAreRefused) {
    llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
    log_capture cap;
    EXPECT_EQ(llama_v3_model_quantize(nullptr, "x", &p), 1);
    EXPECT_EQ(llama_v3_model_quantize("x", nullptr, &p), 1);
    // One capture spans both calls, so this shows that the prefix was logged at least once; the
    // two return codes are checked separately.
    EXPECT_TRUE(cap.has("llama_v3_model_quantize: failed to quantize: "));
}

} // namespace
