// Model quantisation: every file type gives each tensor the type its rules choose, the file
// reloads with logits near the F32 model's, the bytes do not depend on the thread count,
// and a failed run leaves no file behind.
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "decode_support.h"
#include "runtime/model/llama_model.h"
#include "runtime/files/llama_quantize.h"

using namespace decode_test;

namespace {

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files of the temporary folder whose names start with the stem of `path`.
std::vector<std::string> files_like(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash), stem = path.substr(slash + 1);
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strncmp(e->d_name, stem.c_str(), stem.size()) == 0) out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// The "general.file_type" a file holds (-1 when it holds none).
int64_t file_type_of(const std::string &path) {
    gguf_init_params ip = {true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), ip);
    if (!g) return -2;
    const int64_t key = gguf_find_key(g, "general.file_type");
    const int64_t v = key < 0 ? -1 : (int64_t)gguf_get_val_u32(g, key);
    gguf_free(g);
    return v;
}

uint32_t quantize(const std::string &in, const std::string &out, llama_ftype ftype, int nthread = 2,
                  std::string *log = nullptr, const std::function<void(llama_model_quantize_params &)> &edit = {}) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype = ftype;
    p.nthread = nthread;
    if (edit) edit(p);
    rt_test::log_capture cap;
    const uint32_t r = llama_model_quantize(in.c_str(), out.c_str(), &p);
    if (log) *log = cap.text();
    return r;
}

fixtures::model_recipe wide_recipe(uint32_t n_embd = 256) {
    fixtures::model_recipe s = tiny_recipe("llama", GGML_TYPE_F32);
    s.n_embd = n_embd; // rows of 256: whole k-quant blocks
    s.n_ff = 512;
    s.n_head = 4;
    return s;
}

// The types a two-layer llama model of 256-wide rows gets: needs_more_bits holds for
// layer 1 of 2 only.
struct type_row {
    llama_ftype ftype;
    ggml_type other;     // token_embd, attn_q, attn_k and whatever no rule names
    ggml_type output;    // output.weight
    ggml_type attn_v[2]; // per layer
    ggml_type attn_output;
    ggml_type gate_up;   // ffn_gate and ffn_up
    ggml_type down[2];   // ffn_down per layer
    double tolerance;    // largest logit error relative to the F32 model's (about twice the measured one)
};

const type_row type_table[] = {
    {LLAMA_FTYPE_ALL_F32, GGML_TYPE_F32, GGML_TYPE_Q6_K, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32, GGML_TYPE_F32,
     {GGML_TYPE_F32, GGML_TYPE_F32}, 0.03},
    {LLAMA_FTYPE_MOSTLY_F16, GGML_TYPE_F16, GGML_TYPE_Q6_K, {GGML_TYPE_F16, GGML_TYPE_F16}, GGML_TYPE_F16,
     GGML_TYPE_F16, {GGML_TYPE_F16, GGML_TYPE_F16}, 0.03},
    {LLAMA_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q6_K, {GGML_TYPE_Q4_0, GGML_TYPE_Q4_0}, GGML_TYPE_Q4_0,
     GGML_TYPE_Q4_0, {GGML_TYPE_Q4_0, GGML_TYPE_Q4_0}, 0.4},
    {LLAMA_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1, GGML_TYPE_Q6_K, {GGML_TYPE_Q4_1, GGML_TYPE_Q4_1}, GGML_TYPE_Q4_1,
     GGML_TYPE_Q4_1, {GGML_TYPE_Q4_1, GGML_TYPE_Q4_1}, 0.35},
    {LLAMA_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}, GGML_TYPE_Q8_0,
     GGML_TYPE_Q8_0, {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}, 0.05},
    {LLAMA_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_0, GGML_TYPE_Q5_0}, GGML_TYPE_Q5_0,
     GGML_TYPE_Q5_0, {GGML_TYPE_Q5_0, GGML_TYPE_Q5_0}, 0.2},
    {LLAMA_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_1, GGML_TYPE_Q5_1}, GGML_TYPE_Q5_1,
     GGML_TYPE_Q5_1, {GGML_TYPE_Q5_1, GGML_TYPE_Q5_1}, 0.15},
    {LLAMA_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, GGML_TYPE_Q3_K,
     GGML_TYPE_Q3_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, 0.9},
    {LLAMA_FTYPE_MOSTLY_Q3_K_S, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, GGML_TYPE_Q3_K,
     GGML_TYPE_Q3_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, 0.7},
    {LLAMA_FTYPE_MOSTLY_Q3_K_M, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q4_K,
     GGML_TYPE_Q3_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, 0.6},
    {LLAMA_FTYPE_MOSTLY_Q3_K_L, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q5_K,
     GGML_TYPE_Q3_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, 0.6},
    {LLAMA_FTYPE_MOSTLY_Q4_K_S, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q4_K,
     GGML_TYPE_Q4_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, 0.3},
    {LLAMA_FTYPE_MOSTLY_Q4_K_M, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q4_K,
     GGML_TYPE_Q4_K, {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}, 0.35},
    {LLAMA_FTYPE_MOSTLY_Q5_K_S, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q5_K,
     GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, 0.2},
    {LLAMA_FTYPE_MOSTLY_Q5_K_M, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q5_K,
     GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}, 0.2},
    {LLAMA_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q6_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q6_K,
     GGML_TYPE_Q6_K, {GGML_TYPE_Q6_K, GGML_TYPE_Q6_K}, 0.1},
};

ggml_type expected_type(const type_row &row, const std::string &name) {
    auto layer = [&]() { return name[4] - '0'; };
    if (name == "output.weight") return row.output;
    if (name.find("norm") != std::string::npos) return GGML_TYPE_F32;
    if (name.find("attn_v.weight") != std::string::npos) return row.attn_v[layer()];
    if (name.find("ffn_down.weight") != std::string::npos) return row.down[layer()];
    if (name.find("attn_output.weight") != std::string::npos) return row.attn_output;
    if (name.find("ffn_gate.weight") != std::string::npos || name.find("ffn_up.weight") != std::string::npos) {
        return row.gate_up;
    }
    return row.other;
}

std::vector<float> last_logits(llama_model *model, const std::vector<int32_t> &prompt) {
    context_holder c;
    {
        rt_test::log_capture quiet;
        c.ctx = llama_new_context_with_model(model, context_params(64, false));
    }
    std::vector<int32_t> toks = prompt;
    EXPECT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), (int32_t)toks.size(), 0, 0)), 0);
    const float *l = llama_get_logits(c.ctx);
    return std::vector<float>(l, l + llama_n_vocab(model));
}

TEST(Quantize, EveryFileTypeGivesThePredictedTypesAndCloseLogits) {
    auto f32 = load_model(wide_recipe());
    ASSERT_NE(f32->model, nullptr);
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5};
    const std::vector<float> want = last_logits(f32->model, prompt);

    for (const type_row &row : type_table) {
        const std::string name = llama_ftype_name(row.ftype);
        rt_test::temp_file out("quantized");
        std::string log;
        ASSERT_EQ(quantize(f32->path, out.path, row.ftype, 4, &log), 0u) << name << "\n" << log;
        rt_test::load_result r;
        rt_test::load(r, out.path, rt_test::params());
        ASSERT_NE(r.model, nullptr) << name << "\n" << r.log;
        EXPECT_EQ(file_type_of(out.path), (int64_t)row.ftype) << name;
        for (const auto &nt : r.model->named_tensors) {
            EXPECT_EQ(nt.second->type, expected_type(row, nt.first))
                << name << ": " << nt.first << " is " << ggml_type_name(nt.second->type);
        }
        const std::vector<float> got = last_logits(r.model, prompt);
        EXPECT_LT(row_error(got.data(), want), row.tolerance) << name;
        EXPECT_GT(row_error(got.data(), want), 0.0) << name << ": the output matrix is always quantised";
    }
}

TEST(Quantize, BytesDoNotDependOnTheThreadCount) {
    auto f32 = load_model(wide_recipe());
    ASSERT_NE(f32->model, nullptr);
    for (llama_ftype ftype : {LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_Q5_1}) {
        rt_test::temp_file one("quant_t1"), eight("quant_t8");
        ASSERT_EQ(quantize(f32->path, one.path, ftype, 1), 0u);
        ASSERT_EQ(quantize(f32->path, eight.path, ftype, 8), 0u);
        EXPECT_EQ(file_bytes(one.path), file_bytes(eight.path)) << llama_ftype_name(ftype);
    }
}

TEST(Quantize, KQuantChoicesByLayerShapeAndModel) {
    ggml_init_params ip = {ggml_tensor_overhead() * 64, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    auto tensor = [&](const std::string &name, int64_t ne0) {
        ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, 64);
        ggml_set_name(t, name.c_str());
        return t;
    };
    llama_model model;
    model.arch = LLM_ARCH_LLAMA;

    // 32 feed-forward down matrices under Q4_K_M: more bits for the first and last eighth and
    // every third layer between
    {
        llama_quant_counters qs;
        qs.n_feed_forward_w2 = 32;
        std::string got;
        for (int i = 0; i < 32; ++i) {
            const std::string name = "blk." + std::to_string(i) + ".ffn_down.weight";
            const ggml_type t =
                get_k_quant_type(GGML_TYPE_Q4_K, tensor(name, 512), model, LLAMA_FTYPE_MOSTLY_Q4_K_M, qs);
            got += t == GGML_TYPE_Q6_K ? '6' : t == GGML_TYPE_Q4_K ? '4' : '?';
        }
        EXPECT_EQ(got, "66664464464464464464464464466666");
        EXPECT_EQ(qs.n_k_quantized, 32);
    }
    // rows of 4544 values: the 32-value fallbacks, the output matrix in Q8_0 without counting
    {
        llama_quant_counters qs;
        qs.n_attention_wv = qs.n_feed_forward_w2 = 8;
        rt_test::log_capture cap;
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q4_K, tensor("blk.0.attn_q.weight", 4544), model,
                                   LLAMA_FTYPE_MOSTLY_Q4_K_M, qs),
                  GGML_TYPE_Q5_0);
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q4_K, tensor("blk.0.attn_v.weight", 4544), model,
                                   LLAMA_FTYPE_MOSTLY_Q4_K_M, qs),
                  GGML_TYPE_Q8_0);
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q4_K, tensor("output.weight", 4544), model, LLAMA_FTYPE_MOSTLY_Q4_K_M, qs),
                  GGML_TYPE_Q8_0);
        EXPECT_EQ(qs.n_fallback, 2);
        EXPECT_EQ(qs.n_k_quantized, 0);
        EXPECT_TRUE(cap.has("get_k_quant_type : tensor cols 4544 x 64 are not divisible by 256, required for q6_K"))
            << cap.text();
        EXPECT_TRUE(cap.has(" - using fallback quantization q8_0\n"));
    }
    // falcon and the 70B size class
    {
        llama_model falcon;
        falcon.arch = LLM_ARCH_FALCON;
        llama_quant_counters qs;
        qs.n_feed_forward_w2 = 8;
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q3_K, tensor("output.weight", 512), falcon, LLAMA_FTYPE_MOSTLY_Q3_K_M, qs),
                  GGML_TYPE_Q8_0);
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q3_K, tensor("blk.0.attn_output.weight", 512), falcon,
                                   LLAMA_FTYPE_MOSTLY_Q3_K_L, qs),
                  GGML_TYPE_Q4_K);
        qs.i_feed_forward_w2 = 3; // not in the first or last eighth, (3 - 1) % 3 == 2
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q3_K, tensor("blk.3.ffn_down.weight", 512), falcon,
                                   LLAMA_FTYPE_MOSTLY_Q3_K_M, qs),
                  GGML_TYPE_Q4_K);
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q3_K, tensor("blk.4.ffn_down.weight", 512), falcon,
                                   LLAMA_FTYPE_MOSTLY_Q3_K_M, qs),
                  GGML_TYPE_Q3_K);
        llama_model big;
        big.arch = LLM_ARCH_LLAMA;
        big.type = MODEL_70B;
        llama_quant_counters qb;
        qb.n_attention_wv = 80;
        qb.i_attention_wv = 40;
        EXPECT_EQ(get_k_quant_type(GGML_TYPE_Q4_K, tensor("blk.40.attn_v.weight", 512), big, LLAMA_FTYPE_MOSTLY_Q4_K_S,
                                   qb),
                  GGML_TYPE_Q5_K);
        EXPECT_EQ(qb.i_attention_wv, 41);
    }
    ggml_free(ctx);
}

TEST(Quantize, FallbacksForRowsOfNinetySixValues) {
    auto f32 = load_model(wide_recipe(96));
    ASSERT_NE(f32->model, nullptr);
    rt_test::temp_file out("quant_fallback");
    std::string log;
    ASSERT_EQ(quantize(f32->path, out.path, LLAMA_FTYPE_MOSTLY_Q4_K_M, 2, &log), 0u) << log;
    rt_test::load_result r;
    rt_test::load(r, out.path, rt_test::params());
    ASSERT_NE(r.model, nullptr) << r.log;
    auto type_of = [&](const char *name) { return llama_get_model_tensor(r.model, name)->type; };
    EXPECT_EQ(type_of("output.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(type_of("blk.0.attn_q.weight"), GGML_TYPE_Q5_0);
    EXPECT_EQ(type_of("blk.1.attn_v.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(type_of("blk.0.ffn_down.weight"), GGML_TYPE_Q4_K) << "rows of n_ff = 512";
    // 2 x (q, k, v, o, gate, up) of 96-value rows plus token_embd fall back; the two down
    // projections are k-quants
    EXPECT_NE(log.find("WARNING: 13 of 15 tensor(s) incompatible with k-quants and required fallback quantization"),
              std::string::npos)
        << log;
}

TEST(Quantize, CopyOnlyAndRequantising) {
    auto f32 = load_model(wide_recipe());
    ASSERT_NE(f32->model, nullptr);
    rt_test::temp_file copy("quant_copy"), q4("quant_q4"), q5("quant_q5");
    ASSERT_EQ(quantize(f32->path, copy.path, LLAMA_FTYPE_MOSTLY_Q4_0, 2, nullptr,
                       [](llama_model_quantize_params &p) { p.only_copy = true; }),
              0u);
    {
        rt_test::load_result r;
        rt_test::load(r, copy.path, rt_test::params());
        ASSERT_NE(r.model, nullptr);
        EXPECT_EQ(file_type_of(copy.path), (int64_t)LLAMA_FTYPE_ALL_F32) << "the input's own file type";
        for (const auto &nt : r.model->named_tensors) EXPECT_EQ(nt.second->type, GGML_TYPE_F32) << nt.first;
    }
    ASSERT_EQ(quantize(f32->path, q4.path, LLAMA_FTYPE_MOSTLY_Q4_0, 2, nullptr,
                       [](llama_model_quantize_params &p) { p.quantize_output_tensor = false; }),
              0u);
    {
        rt_test::load_result r;
        rt_test::load(r, q4.path, rt_test::params());
        ASSERT_NE(r.model, nullptr);
        EXPECT_EQ(llama_get_model_tensor(r.model, "output.weight")->type, GGML_TYPE_F32) << "left unquantised";
    }
    std::string log;
    EXPECT_EQ(quantize(q4.path, q5.path, LLAMA_FTYPE_MOSTLY_Q5_1, 2, &log), 1u);
    EXPECT_NE(log.find("llama_model_quantize: failed to quantize: requantizing from type q4_0 is disabled"),
              std::string::npos)
        << log;
    EXPECT_TRUE(files_like(q5.path).empty()) << "no output is left";
    ASSERT_EQ(quantize(q4.path, q5.path, LLAMA_FTYPE_MOSTLY_Q5_1, 2, &log,
                       [](llama_model_quantize_params &p) { p.allow_requantize = true; }),
              0u)
        << log;
    rt_test::load_result r;
    rt_test::load(r, q5.path, rt_test::params());
    ASSERT_NE(r.model, nullptr);
    EXPECT_EQ(llama_get_model_tensor(r.model, "blk.0.attn_q.weight")->type, GGML_TYPE_Q5_1);
    EXPECT_EQ(llama_get_model_tensor(r.model, "output.weight")->type, GGML_TYPE_Q6_K);
    EXPECT_NE(log.find("size = "), std::string::npos);
    // the log's texts: a quantised tensor's sizes in MiB with the shares of its codes, the
    // totals in MB with the shares over the file
    const std::string mib = " +[0-9]+\\.[0-9]{2} MiB", mb = " +[0-9]+\\.[0-9]{2} MB\n";
    const std::string shares = "([0-9]\\.[0-9]{3} ){16}\n", f = "llama_model_quantize_internal: ";
    EXPECT_TRUE(std::regex_search(
        log, std::regex("quantizing to q5_1 \\.\\. size =" + mib + " ->" + mib + " \\| hist: " + shares)))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(f + "model size  =" + mb + f + "quant size  =" + mb + f + "hist: " + shares)))
        << log;

    const llama_model_quantize_params d = llama_model_quantize_default_params();
    EXPECT_EQ(d.nthread, 0);
    EXPECT_EQ(d.ftype, LLAMA_FTYPE_MOSTLY_Q5_1);
    EXPECT_FALSE(d.allow_requantize);
    EXPECT_TRUE(d.quantize_output_tensor);
    EXPECT_FALSE(d.only_copy);
}

TEST(Quantize, RefusalsLeaveNoFileBehind) {
    auto f32 = load_model(wide_recipe());
    auto narrow = load_model(wide_recipe(48)); // rows of 48: no whole 32-value block
    ASSERT_NE(f32->model, nullptr);
    ASSERT_NE(narrow->model, nullptr);
    rt_test::temp_file garbage("quant_garbage");
    {
        std::ofstream g(garbage.path, std::ios::binary);
        g << "GGUF but not really";
    }
    const std::vector<uint8_t> input = file_bytes(f32->path);
    const std::string same = f32->path.substr(0, f32->path.rfind('/')) + "/." + f32->path.substr(f32->path.rfind('/'));

    struct refusal {
        const char *what;
        std::string in;
        llama_ftype ftype;
        std::function<void(llama_model_quantize_params &)> edit;
        const char *message;
        std::string out;
    } cases[] = {
        {"file type 4", f32->path, LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16, {}, "invalid output file type 4"},
        {"file type 19", f32->path, (llama_ftype)19, {}, "invalid output file type 19"},
        {"rows of 48 for Q4_0", narrow->path, LLAMA_FTYPE_MOSTLY_Q4_0, {}, "not a multiple of the 32 that q4_0 needs"},
        {"uniform Q4_K without fallbacks", narrow->path, LLAMA_FTYPE_MOSTLY_Q4_K_M,
         [](llama_model_quantize_params &p) { p.uniform_type = true; }, "that q4_K needs"},
        {"input that is no model", garbage.path, LLAMA_FTYPE_MOSTLY_Q4_0, {}, "failed to quantize"},
        {"missing input", "/nonexistent/in.gguf", LLAMA_FTYPE_MOSTLY_Q4_0, {}, "failed to quantize"},
        {"output equal to the input", f32->path, LLAMA_FTYPE_MOSTLY_Q4_0, {}, "is the input file", f32->path},
        {"output naming the input another way", f32->path, LLAMA_FTYPE_MOSTLY_Q4_0, {}, "is the input file", same},
        {"output in a missing folder", f32->path, LLAMA_FTYPE_MOSTLY_Q4_0, {}, "failed to create",
         "/nonexistent/out.gguf"},
    };
    for (refusal &c : cases) {
        rt_test::temp_file out("quant_refused");
        const std::string out_path = c.out.empty() ? out.path : c.out;
        std::string log;
        EXPECT_EQ(quantize(c.in, out_path, c.ftype, 2, &log, c.edit), 1u) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        if (c.out.empty()) EXPECT_TRUE(files_like(out.path).empty()) << c.what << ": no output is left";
    }
    EXPECT_EQ(file_bytes(f32->path), input) << "the input is untouched";
    EXPECT_TRUE(files_like(f32->path).size() == 1) << "no temporary file beside the input";
}

} // namespace
