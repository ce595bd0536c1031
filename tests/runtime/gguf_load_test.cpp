// Loading tiny GGUF models of every architecture: hyper-parameters, tensors and their
// data, placement in the CPU device's buffer types, the summary and size lines.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_test_support.h"
#include "backend/ggml_bridge.h"

using namespace rt_test;

namespace {

// The data of a tensor as stored in the file.
std::vector<uint8_t> file_tensor_data(const std::string &path, const std::string &name) {
    // With no_alloc false, gguf reads the tensor data along with the header and creates data_ctx
    // to hold both. The caller therefore has two objects to release, the gguf context and the ggml
    // one.
    ggml_context *data_ctx = nullptr;
    gguf_init_params ip = {false, &data_ctx};
    gguf_context *g = gguf_init_from_file(path.c_str(), ip);
    std::vector<uint8_t> out;
    // A file that cannot be opened or a name it doesn't hold yields an empty vector, so a
    // comparison with a loaded tensor's bytes fails instead of crashing.
    if (g) {
        ggml_tensor *t = ggml_get_tensor(data_ctx, name.c_str());
        // The bytes are copied out here because t->data belongs to data_ctx, which is freed just
        // below.
        if (t) out.assign((uint8_t *)t->data, (uint8_t *)t->data + ggml_nbytes(t));
        gguf_free(g);
        ggml_free(data_ctx);
    }
    return out;
}

// Reads through the tensor's backend buffer instead of dereferencing t->data, so the copy does not
// depend on the buffer being host memory. The tensor must already be allocated. In a repacking
// buffer the bytes need not match the file, which is why callers test is_extra_buffer first.
std::vector<uint8_t> loaded_tensor_data(const ggml_tensor *t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Tells whether a tensor was placed in one of the CPU device's extra buffer types, by comparing
// buffer type pointers. A tensor without a buffer counts as not extra, so callers that need a real
// placement must check the buffer separately.
bool is_extra_buffer(const ggml_tensor *t) {
    if (!t->buffer) return false;
    const auto extras = qmre::ggml_bridge::extra_buffer_types();
    return std::find(extras.begin(), extras.end(), ggml_backend_buffer_get_type(t->buffer)) != extras.end();
}

// Adjusts the default recipe where an architecture needs it. The default has 2 heads and a width
// of 64, hence 32 per head; persimmon's 128 / 2 gives the 64 its norms need, and stablelm's 8
// rotates a quarter of its 32-wide head.
fixtures::model_recipe recipe_for(const std::string &arch) {
    fixtures::model_recipe s;
    s.arch = arch;
    if (arch == "persimmon") s.n_embd = 128; // head size 64, as its Q/K norms
    if (arch == "stablelm") s.n_rot = 8;
    if (arch == "falcon") s.falcon_norm_2 = true;
    return s;
}

} // namespace

// One architecture in one load mode: mmap true maps the file, false reads it into memory.
struct arch_case {
    std::string arch;
    bool mmap;
};

class ArchLoadTest : public ::testing::TestWithParam<arch_case> {};

TEST_P(ArchLoadTest, LoadsEveryTensorWithItsData) {
    const arch_case c = GetParam();
    temp_file f("arch_" + c.arch);
    const fixtures::model_recipe desc = recipe_for(c.arch);
    // The builder is kept, rather than calling write_model, because its tensor_names list is the
    // reference for the names and order checked after the load.
    fixtures::gguf_builder b;
    fixtures::build_model(b, desc);
    ASSERT_TRUE(b.write(f.path));

    load_result r;
    load(r, f.path, params(c.mmap));
    // Fatal on purpose: the code below dereferences the model, and the load's log is the useful
    // part of the failure message.
    ASSERT_NE(r.model, nullptr) << r.log;
    const llama_model &m = *r.model;

    EXPECT_EQ(m.hparams.n_vocab, desc.vocab.tokens.size());
    EXPECT_EQ(llama_n_vocab(r.model), (int)desc.vocab.tokens.size());
    EXPECT_EQ(m.hparams.n_embd, desc.n_embd);
    EXPECT_EQ(m.hparams.n_layer, desc.n_layer);
    EXPECT_EQ(m.layers.size(), desc.n_layer);
    EXPECT_EQ(m.name, "tiny " + c.arch);
    // The sizes must agree before the loop indexes both lists with the same i. The loop then
    // requires the loaded tensors to keep the order in which the builder added them, not just the
    // same set of names.
    ASSERT_EQ(m.named_tensors.size(), b.tensor_names.size());
    for (size_t i = 0; i < b.tensor_names.size(); ++i) {
        EXPECT_EQ(m.named_tensors[i].first, b.tensor_names[i]);
        EXPECT_NE(m.named_tensors[i].second->data, nullptr) << b.tensor_names[i];
    }
    ASSERT_NE(m.token_embd, nullptr);
    ASSERT_NE(m.output, nullptr);
    ASSERT_NE(m.output_norm, nullptr);
    ASSERT_NE(m.layers[1].attn_norm, nullptr);
    ASSERT_NE(m.layers[1].ffn_down, nullptr);
    ASSERT_NE(m.layers[1].attn_output, nullptr);
    // These tensors belong to particular architectures, so each is checked only for the one that
    // should have it. A name missing from the loader's mapping would leave such a pointer null.
    if (c.arch == "falcon") EXPECT_NE(m.layers[0].attn_norm_2, nullptr);
    if (c.arch == "starcoder") EXPECT_NE(m.position_embd, nullptr);
    if (c.arch == "bloom") EXPECT_NE(m.token_embd_norm_bias, nullptr);
    if (c.arch == "persimmon") EXPECT_NE(m.layers[1].attn_k_norm_bias, nullptr);
    if (c.arch == "stablelm") EXPECT_NE(m.output_norm_bias, nullptr);

    // every tensor that holds its file bytes as they are reads back unchanged
    for (const auto &nt : m.named_tensors) {
        if (is_extra_buffer(nt.second)) continue; // repacked on upload
        // The reference bytes come from opening the file again with gguf itself, independently of
        // the loader under test. The temporary file must therefore outlive this loop.
        EXPECT_EQ(loaded_tensor_data(nt.second), file_tensor_data(f.path, nt.first)) << nt.first;
    }
    // with mmap the host tensors point into the mapping
    if (c.mmap) {
        ASSERT_NE(m.mapping, nullptr);
        const uint8_t *lo = (const uint8_t *)m.mapping->addr;
        // The valid range is half-open: an address equal to lo + size is already past the mapping.
        // The token embedding serves as the probe because it stays out of the repacking buffers.
        EXPECT_TRUE((const uint8_t *)m.token_embd->data >= lo &&
                    (const uint8_t *)m.token_embd->data < lo + m.mapping->size);
    } else {
        EXPECT_EQ(m.mapping, nullptr);
    }

    // The newline in the searched text makes the name match to its end, so a longer name that
    // merely starts the same would not pass.
    EXPECT_NE(r.log.find("llm_load_print_meta: arch             = " + c.arch + "\n"), std::string::npos) << r.log;
    // The total of 5 is the model's 2 repeating layers plus 3 further offload steps, and params()
    // requests none of them.
    EXPECT_NE(r.log.find("llm_load_tensors: offloaded 0/5 layers to GPU\n"), std::string::npos);
}

// Pairs each of the nine architectures with both load modes, which gives 18 cases.
std::vector<arch_case> arch_cases() {
    std::vector<arch_case> out;
    for (const char *a :
         {"llama", "falcon", "baichuan", "mpt", "starcoder", "refact", "bloom", "persimmon", "stablelm"}) {
        out.push_back({a, true});
        out.push_back({a, false});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllArchitectures, ArchLoadTest, ::testing::ValuesIn(arch_cases()),
                         [](const ::testing::TestParamInfo<arch_case> &i) {
                             // GoogleTest requires unique parameter names made of letters, digits
                             // and underscores. The suffix keeps the two load modes of one
                             // architecture apart.
                             return i.param.arch + (i.param.mmap ? "_mmap" : "_read");
                         });

// --- weight types

struct type_case {
    ggml_type type;
    const char *ftype_text;
};

class WeightTypeTest : public ::testing::TestWithParam<type_case> {};

TEST_P(WeightTypeTest, LoadsWithMmapOnAndOff) {
    const type_case c = GetParam();
    fixtures::model_recipe desc;
    desc.n_embd = 256; // whole K-quant blocks
    desc.n_ff = 256;
    // Four heads over a width of 256 keep the head size at 64.
    desc.n_head = 4;
    desc.weight_type = c.type;
    temp_file f(std::string("type_") + ggml_type_name(c.type));
    ASSERT_TRUE(fixtures::write_model(f.path, desc));
    for (bool mmap : {true, false}) {
        // Each pass needs its own result: load overwrites r.model without freeing what was there,
        // and the destructor frees just the last pointer. Sharing one across passes would leak the
        // first model.
        load_result r;
        load(r, f.path, params(mmap));
        ASSERT_NE(r.model, nullptr) << r.log;
        // The tensor must keep its file type in whichever buffer it lands; repacking may change
        // the byte layout but not the declared type.
        EXPECT_EQ(r.model->layers[0].attn_q->type, c.type);
        EXPECT_NE(r.log.find(std::string("llm_load_print_meta: model ftype      = ") + c.ftype_text + "\n"),
                  std::string::npos)
            << r.log;
        // the embedding rows are read by row lookups, never repacked
        EXPECT_FALSE(is_extra_buffer(r.model->token_embd));
        EXPECT_EQ(loaded_tensor_data(r.model->token_embd), file_tensor_data(f.path, "token_embd.weight"));
    }
}

// Pairs each weight type with the file type text the summary should print for a model made of it.
// The ggml type name doubles as the test name, so a type may appear only once in this list.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, WeightTypeTest,
    ::testing::Values(type_case{GGML_TYPE_F32, "all F32 (guessed)"}, type_case{GGML_TYPE_F16, "mostly F16 (guessed)"},
                      type_case{GGML_TYPE_Q4_0, "mostly Q4_0 (guessed)"},
                      type_case{GGML_TYPE_Q4_1, "mostly Q4_1 (guessed)"},
                      type_case{GGML_TYPE_Q5_0, "mostly Q5_0 (guessed)"},
                      type_case{GGML_TYPE_Q5_1, "mostly Q5_1 (guessed)"},
                      type_case{GGML_TYPE_Q8_0, "mostly Q8_0 (guessed)"},
                      type_case{GGML_TYPE_Q2_K, "mostly Q2_K (guessed)"},
                      type_case{GGML_TYPE_Q3_K, "mostly Q3_K - Medium (guessed)"},
                      type_case{GGML_TYPE_Q4_K, "mostly Q4_K - Medium (guessed)"},
                      type_case{GGML_TYPE_Q5_K, "mostly Q5_K - Medium (guessed)"},
                      type_case{GGML_TYPE_Q6_K, "mostly Q6_K (guessed)"}),
    [](const ::testing::TestParamInfo<type_case> &i) { return std::string(ggml_type_name(i.param.type)); });

// Matrices go to the first extra buffer type that accepts their product; what stays on the
// plain path is mapped (mmap) or in plain CPU memory.
TEST(GgufLoad, MatricesGoToAcceptingExtraBufferTypes) {
    fixtures::model_recipe desc;
    desc.n_embd = 256;
    desc.n_ff = 256;
    desc.n_head = 4;
    desc.weight_type = GGML_TYPE_Q4_0;
    temp_file f("extra_bufts");
    ASSERT_TRUE(fixtures::write_model(f.path, desc));

    // What the CPU device itself reports for one of the matrices: the first of its extra
    // buffer types in which it computes the product of such a weight, asked of the device
    // with a weight really placed there.
    ASSERT_TRUE(qmre::ggml_bridge::init());
    // The device lookup has to follow the init call above, which is what loads the backends that
    // register devices.
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(dev, nullptr);
    // The function that lists extra buffer types is optional and found by name at run time. A null
    // result is valid: the loop below then never runs and expected stays null.
    auto get_extra = (ggml_backend_buffer_type_t * (*)(ggml_backend_dev_t))ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts");
    ggml_backend_buffer_type_t expected = nullptr;
    // The list ends with a null entry. The !expected condition stops at the first accepting type,
    // matching the loader's rule that the first one wins.
    for (ggml_backend_buffer_type_t *b = get_extra ? get_extra(dev) : nullptr; b && *b && !expected; ++b) {
        // The context holds tensor headers without data, since no_alloc is true. Room for four
        // covers the three made here: the weight, the input and their product.
        ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
        ggml_context *c = ggml_init(ip);
        ggml_tensor *w = ggml_new_tensor_2d(c, GGML_TYPE_Q4_0, 256, 256);
        // This places whatever the context holds at this moment, which is just w. Creating x
        // afterwards keeps it without a buffer, so only the weight sits in the candidate type when
        // the device is asked.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c, *b);
        if (buf) {
            ggml_tensor *x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 256, 512);
            // The product is built as a graph node and never computed. Its operands must agree in
            // their first dimension, here 256, while the 512 columns of x stand for a batch of
            // rows to multiply.
            if (ggml_backend_dev_supports_op(dev, ggml_mul_mat(c, w, x))) expected = *b;
            // Only the trial buffer goes away here; expected holds the buffer type, which belongs
            // to the device and stays valid for the comparison below.
            ggml_backend_buffer_free(buf);
        }
        ggml_free(c);
    }

    for (bool mmap : {true, false}) {
        load_result r;
        load(r, f.path, params(mmap));
        ASSERT_NE(r.model, nullptr) << r.log;
        // With a width of 256 this matrix is 256 by 256 Q4_0, the same shape and type as the trial
        // weight, so the device's answer carries over to it.
        const ggml_tensor *q = r.model->layers[0].attn_q;
        // The outcome depends on the machine's CPU. Where no extra type accepts the product, the
        // test still requires the matrix to stay on the plain path.
        if (expected) {
            ASSERT_NE(q->buffer, nullptr);
            EXPECT_EQ(ggml_backend_buffer_get_type(q->buffer), expected);
        } else {
            EXPECT_FALSE(is_extra_buffer(q));
        }
        const ggml_tensor *norm = r.model->layers[0].attn_norm;
        // Needed before the next check, because is_extra_buffer also returns false for a tensor
        // with no buffer at all.
        ASSERT_NE(norm->buffer, nullptr);
        EXPECT_FALSE(is_extra_buffer(norm));
        EXPECT_TRUE(ggml_backend_buffer_is_host(norm->buffer));
    }
}

// --- summary and offload lines

TEST(GgufLoad, SummaryAndSizeLines) {
    temp_file f("summary");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    load_result r;
    load(r, f.path, params());
    ASSERT_NE(r.model, nullptr) << r.log;
    // Entries that end in a newline pin the whole value, such as n_rot 64 / 2 = 32 and n_gqa 2 / 2
    // = 1. Those without one are fragments next to counts or sizes that the test leaves open. The
    // 32.00 bits per weight follow from a model stored entirely in F32.
    for (const char *line : {
             "llama_model_loader: loaded meta data with ",
             "llm_load_print_meta: format           = GGUF V3 (latest)\n",
             "llm_load_print_meta: vocab type       = SPM\n",
             "llm_load_print_meta: n_merges         = 0\n",
             "llm_load_print_meta: n_ctx_train      = 64\n",
             "llm_load_print_meta: n_embd           = 64\n",
             "llm_load_print_meta: n_head           = 2\n",
             "llm_load_print_meta: n_head_kv        = 2\n",
             "llm_load_print_meta: n_layer          = 2\n",
             "llm_load_print_meta: n_rot            = 32\n",
             "llm_load_print_meta: n_gqa            = 1\n",
             "llm_load_print_meta: f_norm_rms_eps   = 1.0e-05\n",
             "llm_load_print_meta: n_ff             = 128\n",
             "llm_load_print_meta: rope scaling     = linear\n",
             "llm_load_print_meta: freq_base_train  = 10000.0\n",
             "llm_load_print_meta: freq_scale_train = 1\n",
             "llm_load_print_meta: n_yarn_orig_ctx  = 64\n",
             "llm_load_print_meta: rope_finetuned   = unknown\n",
             "llm_load_print_meta: model type       = ?B\n",
             "llm_load_print_meta: model ftype      = all F32 (guessed)\n",
             "llm_load_print_meta: model size       = ",
             " MiB (32.00 BPW) \n",
             "llm_load_print_meta: general.name   = tiny llama\n",
             "llm_load_print_meta: BOS token = 1 '<s>'\n",
             "llm_load_print_meta: EOS token = 2 '</s>'\n",
             "llm_load_print_meta: UNK token = 0 '<unk>'\n",
             "llm_load_print_meta: LF token  = 13 '<0x0A>'\n",
             "llm_load_tensors: ggml ctx size = ",
             "llm_load_tensors: mem required  = ",
             "llm_load_tensors: offloading 0 repeating layers to GPU\n",
             "llm_load_tensors: offloaded 0/5 layers to GPU\n",
             "llm_load_tensors: VRAM used: 0.00 MiB\n",
         }) {
        EXPECT_NE(r.log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << r.log;
    }
    EXPECT_NE(r.log.find("llm_load_print_meta: n_vocab          = " +
                         std::to_string(fixtures::tiny_spm_vocab().tokens.size()) + "\n"),
              std::string::npos);
    // These lines must be absent: the tiny vocabulary has no separator token to report, and with
    // zero GPU layers no non-repeating part is offloaded.
    EXPECT_EQ(r.log.find("SEP token"), std::string::npos);
    EXPECT_EQ(r.log.find("offloading non-repeating"), std::string::npos);
}

// A requested layer count and what the log should say for a 2-layer model. The repeating count is
// capped at 2 and the total at 5, so 3 prints 2 repeating and 3/5, while 999 prints 2 and 5/5. A
// negative request has no lower clamp and is printed as -1.
struct gpu_layers_case {
    int n_gpu_layers;
    const char *repeating;
    const char *offloaded;
    // Whether the non-repeating line is expected, which is the case once the request exceeds the 2
    // repeating layers.
    bool non_repeating;
};

class GpuLayersTest : public ::testing::TestWithParam<gpu_layers_case> {};

// No GPU device here: the counts are reported and nothing leaves the host.
TEST_P(GpuLayersTest, CountsArePrintedAndNothingIsOffloaded) {
    const gpu_layers_case c = GetParam();
    if (qmre::ggml_bridge::has_gpu_device()) GTEST_SKIP() << "a GPU device is registered";
    temp_file f("gpu_layers");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    llama_model_params p = params();
    p.n_gpu_layers = c.n_gpu_layers;
    load_result r;
    load(r, f.path, p);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_NE(r.log.find(c.repeating), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.offloaded), std::string::npos) << r.log;
    // Comparing two booleans checks both directions: the line must appear when expected and be
    // absent otherwise.
    EXPECT_EQ(r.log.find("offloading non-repeating layers to GPU") != std::string::npos, c.non_repeating);
    EXPECT_NE(r.log.find("VRAM used: 0.00 MiB"), std::string::npos);
    // The model keeps the number as requested, so 999 and -1 come back unclamped even though the
    // printed counts are capped.
    EXPECT_EQ(r.model->n_gpu_layers, c.n_gpu_layers);
    for (const auto &nt : r.model->named_tensors) EXPECT_TRUE(ggml_backend_buffer_is_host(nt.second->buffer));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GpuLayersTest,
    ::testing::Values(gpu_layers_case{0, "offloading 0 repeating layers", "offloaded 0/5 layers", false},
                      gpu_layers_case{2, "offloading 2 repeating layers", "offloaded 2/5 layers", false},
                      gpu_layers_case{3, "offloading 2 repeating layers", "offloaded 3/5 layers", true},
                      gpu_layers_case{999, "offloading 2 repeating layers", "offloaded 5/5 layers", true},
                      gpu_layers_case{-1, "offloading -1 repeating layers", "offloaded -1/5 layers", false}));

TEST(GgufLoad, PersimmonRefusesMoreThanLayersPlusOneGpuLayers) {
    temp_file f("persimmon_gpu");
    ASSERT_TRUE(fixtures::write_model(f.path, recipe_for("persimmon")));
    llama_model_params p = params();
    // With 2 layers the limit is 2 + 1 = 3, so 4 is the smallest count that must be refused.
    p.n_gpu_layers = 4; // n_layer + 2
    load_result r;
    load(r, f.path, p);
    EXPECT_EQ(r.model, nullptr);
    EXPECT_NE(r.log.find("llm_load_tensors: CUDA backend missing Persimmon CUDA ops, can offload at most 3 layers. "
                         "See: "),
              std::string::npos);
    EXPECT_NE(r.log.find("error loading model: Persimmon CUDA offload failed\n"), std::string::npos);
    // The same file loads at exactly the limit, which shows that the count alone caused the
    // refusal.
    p.n_gpu_layers = 3;
    load_result ok;
    load(ok, f.path, p);
    EXPECT_NE(ok.model, nullptr) << ok.log;
}

TEST(GgufLoad, VocabOnlySkipsTensors) {
    temp_file f("vocab_only");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    load_result r;
    // The arguments are use_mmap and vocab_only, in that order.
    load(r, f.path, params(true, true));
    ASSERT_NE(r.model, nullptr);
    EXPECT_NE(r.log.find("llm_load_print_meta: general.name   = tiny llama\n"), std::string::npos);
    EXPECT_NE(r.log.find("llama_model_load: vocab only - skipping tensors\n"), std::string::npos);
    // Skipping tensors leaves no ggml context and an empty tensor list, yet the hyper-parameters
    // and vocabulary are already usable. Other tests here rely on this to check metadata cheaply.
    EXPECT_EQ(r.model->ctx, nullptr);
    EXPECT_TRUE(r.model->named_tensors.empty());
    EXPECT_EQ(llama_n_vocab(r.model), (int)fixtures::tiny_spm_vocab().tokens.size());
}

TEST(GgufLoad, MlockLoadsEvenWhenTheLockLimitIsSmall) {
    temp_file f("mlock");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    for (bool mmap : {true, false}) {
        llama_model_params p = params(mmap);
        p.use_mlock = true;
        // A failed lock may print a warning, which is swallowed and discarded; the test asks only
        // that the load succeeds. GoogleTest allows one stderr capture at a time, so each pass
        // must end its own before the next begins, and before the ASSERT below can return early.
        testing::internal::CaptureStderr();
        load_result r;
        load(r, f.path, p);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(r.model, nullptr) << r.log;
    }
}

TEST(GgufLoad, ProgressStartsAtZeroNeverDecreasesAndEndsAtOne) {
    temp_file f("progress");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    std::vector<float> seen;
    llama_model_params p = params();
    // The callback is a plain C function pointer, so the lambda cannot capture anything. The
    // vector reaches it through the user data pointer and must outlive the load.
    p.progress_callback = [](float v, void *ud) { static_cast<std::vector<float> *>(ud)->push_back(v); };
    p.progress_callback_user_data = &seen;
    load_result r;
    load(r, f.path, p);
    ASSERT_NE(r.model, nullptr);
    // A model with N tensors must report N + 1 times: the first call gives 0, the last gives 1,
    // and the one before the last is still below 1. Checking the size first also keeps the size()
    // - 2 index below in range.
    ASSERT_EQ(seen.size(), r.model->named_tensors.size() + 1);
    EXPECT_EQ(seen.front(), 0.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen[seen.size() - 2], 1.0f);
    EXPECT_EQ(seen.back(), 1.0f);
}

TEST(GgufLoad, DefaultProgressPrinterPrintsOneDotPerCall) {
    log_capture cap;
    // The printer keeps its state between calls in this counter, so the same variable must be
    // passed throughout. The first call merely moves it on, and its output is cleared.
    unsigned counter = 0;
    llama_default_progress_callback(0.25f, &counter);
    cap.clear();
    // The jump from 0.25 to 0.5 still prints a single dot, so dots count calls that advanced, not
    // percentage points.
    llama_default_progress_callback(0.5f, &counter);
    EXPECT_EQ(cap.text(), ".");
    cap.clear();
    llama_default_progress_callback(1.0f, &counter);
    EXPECT_EQ(cap.text(), ".\n");
    cap.clear();
    // Repeating 1.0 is no advance over the counter, so neither a dot nor a second newline appears.
    llama_default_progress_callback(1.0f, &counter);
    EXPECT_EQ(cap.text(), "");
}

// --- hyper-parameters

TEST(GgufLoad, HyperParameterDefaultsAndSizeClasses) {
    struct hp_case {
        std::string arch;
        uint32_t n_layer;
        // A negative value stands for no separate key/value head count, in which case the loader
        // should fall back to the head count of 2.
        int64_t n_head_kv;
        uint32_t n_embd;
        e_model expected;
    };
    // The size class depends on more than the layer count. Both 80-layer llama rows have 2 heads:
    // with -1 the key/value heads are also 2 and give 65B, while 1 makes the counts differ and
    // gives 70B.
    const hp_case cases[] = {
        {"llama", 80, -1, 32, MODEL_65B},
        {"llama", 80, 1, 32, MODEL_70B},
        {"llama", 26, -1, 32, MODEL_3B},
        {"falcon", 60, -1, 32, MODEL_40B},
        {"starcoder", 42, -1, 32, MODEL_7B},
        {"bloom", 30, -1, 32, MODEL_UNKNOWN},
        {"refact", 32, -1, 32, MODEL_1B},
    };
    for (const auto &c : cases) {
        fixtures::model_recipe s;
        s.arch = c.arch;
        s.n_layer = c.n_layer;
        s.n_embd = c.n_embd;
        s.n_ff = 32;
        s.n_head_kv = c.n_head_kv;
        temp_file f("size_class");
        ASSERT_TRUE(fixtures::write_model(f.path, s));
        load_result r;
        // The type is settled from the metadata, so loading the vocabulary alone is enough and
        // spares the tensors of an 80-layer model.
        load(r, f.path, params(true, true));
        ASSERT_NE(r.model, nullptr) << c.arch << "\n" << r.log;
        EXPECT_EQ(r.model->type, c.expected) << c.arch << " " << c.n_layer;
        EXPECT_EQ(r.model->hparams.n_head_kv, c.n_head_kv < 0 ? 2u : (uint32_t)c.n_head_kv);
    }
}

TEST(GgufLoad, RopeScalingKeys) {
    // The rope keys to write and the values expected after loading. The scale is the reciprocal of
    // the factor, so 4 gives 0.25, and it is 1 when no factor is given. A missing type key counts
    // as linear, which is type 1.
    struct rope_case {
        const char *type;
        float factor; // 0: no key
        float linear; // 0: no key
        int8_t expected_type;
        float expected_scale;
    };
    const rope_case cases[] = {
        {nullptr, 4.0f, 0.0f, 1, 0.25f},
        {nullptr, 0.0f, 2.0f, 1, 0.5f},
        {nullptr, 0.0f, 0.0f, 1, 1.0f},
        {"yarn", 0.0f, 0.0f, 2, 1.0f},
        {"none", 0.0f, 0.0f, 0, 1.0f},
    };
    for (const auto &c : cases) {
        fixtures::gguf_builder b;
        fixtures::build_model(b, fixtures::model_recipe{});
        if (c.type) gguf_set_val_str(b.ctx(), "llama.rope.scaling.type", c.type);
        // When just the linear value is set, this still writes a factor key, holding 0. That row
        // thus expects a zero factor to give way to the scale_linear key: 1 / 2 = 0.5.
        if (c.factor != 0.0f || c.linear != 0.0f) gguf_set_val_f32(b.ctx(), "llama.rope.scaling.factor", c.factor);
        if (c.linear != 0.0f) gguf_set_val_f32(b.ctx(), "llama.rope.scale_linear", c.linear);
        temp_file f("rope");
        ASSERT_TRUE(b.write(f.path));
        load_result r;
        load(r, f.path, params(true, true));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(r.model->hparams.rope_scaling_type_train, c.expected_type);
        EXPECT_FLOAT_EQ(r.model->hparams.rope_freq_scale_train, c.expected_scale);
    }
}

TEST(GgufLoad, MetadataTextsKeepScalarsAndSkipArrays) {
    temp_file f("metadata");
    ASSERT_TRUE(fixtures::write_model(f.path, fixtures::model_recipe{}));
    load_result r;
    load(r, f.path, params(true, true));
    ASSERT_NE(r.model, nullptr);
    const auto &md = r.model->metadata;
    EXPECT_EQ(md.at("general.architecture"), "llama");
    EXPECT_EQ(md.at("llama.block_count"), "2");
    // Floats become text with six decimals, so 1e-05 reads as 0.000010 rather than in exponent
    // form.
    EXPECT_EQ(md.at("llama.attention.layer_norm_rms_epsilon"), "0.000010");
    EXPECT_EQ(md.count("tokenizer.ggml.tokens"), 0u);
}

// A StarCoder model does not rotate, so its rotary count is free; LLaMA's must match.
TEST(GgufLoad, RotaryCountIsCheckedOnlyWhereItIsUsed) {
    fixtures::model_recipe s = recipe_for("starcoder");
    // A head is 64 / 2 = 32 wide here, so 16 deliberately disagrees with it.
    s.n_rot = 16;
    temp_file f("starcoder_rot");
    ASSERT_TRUE(fixtures::write_model(f.path, s));
    load_result r;
    load(r, f.path, params(true, true));
    EXPECT_NE(r.model, nullptr) << r.log;
}

TEST(GgufLoad, FalconWithoutSecondNormLeavesItNull) {
    fixtures::model_recipe s = recipe_for("falcon");
    s.falcon_norm_2 = false;
    temp_file f("falcon_no_norm2");
    ASSERT_TRUE(fixtures::write_model(f.path, s));
    load_result r;
    // A full load is needed, since the layer pointers checked below are filled in only when
    // tensors are loaded.
    load(r, f.path, params());
    ASSERT_NE(r.model, nullptr) << r.log;
    // The second norm is optional, so its absence must leave null pointers without failing the
    // load. The last check confirms that the rest of the layer was still filled in.
    EXPECT_EQ(r.model->layers[0].attn_norm_2, nullptr);
    EXPECT_EQ(r.model->layers[1].attn_norm_2_bias, nullptr);
    EXPECT_NE(r.model->layers[1].attn_qkv, nullptr);
}
