// GGJT v3 LLaMA files in the service: loading with the test evaluation, batch evaluation,
// the runtime's logits, tokenizer and token texts.
#include "service/family_llama_v3.h"

#include <cstdio>
#include <exception>

#include "service/gpttype.h"
#include "service/service_state.h"

// LoRA adapters for this runtime; linked in when the adapter code is part of the build.
extern "C" int llama_v3_apply_lora_from_file(struct llama_v3_context *ctx, const char *path_lora,
                                             const char *path_base_model, int n_threads) __attribute__((weak));

namespace qmre {
llama_v3_context *llama_ctx_v3 = nullptr;
}

namespace {

// Set by a successful evaluation since the load: before that the logits hold nothing.
bool v3_has_logits = false;

void free_v3_slot() {
    using namespace qmre;
    // nothing else holds the context: a new load replaces it
    if (llama_ctx_v3) llama_v3_free(llama_ctx_v3);
    llama_ctx_v3 = nullptr;
    v3_has_logits = false;
}

int32_t v3_max_batch() {
    // the context was made with n_batch = the BLAS batch size (at least 1)
    return qmre::n_blas_batch > 0 ? qmre::n_blas_batch : 1;
}

bool v3_eval(FileFormat, std::vector<int32_t> &tokens, int32_t past, int32_t n_threads, bool) {
    using namespace qmre;
    if (llama_ctx_v3 == nullptr || tokens.empty()) return false;
    // batches never exceed what the context was sized for
    const int32_t step = v3_max_batch();
    for (size_t done = 0; done < tokens.size(); done += (size_t)step) {
        const int32_t count = (int32_t)std::min<size_t>((size_t)step, tokens.size() - done);
        if (llama_v3_eval(llama_ctx_v3, tokens.data() + done, count, past + (int32_t)done, n_threads) != 0) {
            return false;
        }
    }
    v3_has_logits = true;
    return true;
}

float *v3_logits(size_t &count) {
    using namespace qmre;
    if (llama_ctx_v3 == nullptr || !v3_has_logits) {
        count = 0;
        return nullptr;
    }
    count = (size_t)llama_v3_n_vocab(llama_ctx_v3);
    return llama_v3_get_logits(llama_ctx_v3);
}

int32_t v3_context_capacity() { return qmre::llama_ctx_v3 ? llama_v3_n_ctx(qmre::llama_ctx_v3) : 0; }

void v3_tokenize(const std::string &text, std::vector<int32_t> &out, FileFormat) {
    using namespace qmre;
    out.clear();
    if (llama_ctx_v3 == nullptr) return;
    try {
        out = llama_v3_tokenize(llama_ctx_v3, text, true);
    } catch (const std::exception &err) {
        // the text has a byte that the vocabulary cannot stand for: it gives no tokens
        fprintf(stderr, "%s: cannot tokenize the text: %s\n", "tokenize_by_format", err.what());
    }
}

std::string v3_token_text(int32_t id, FileFormat) {
    const char *text = qmre::llama_ctx_v3 ? llama_v3_token_to_str(qmre::llama_ctx_v3, id) : nullptr;
    return text ? text : "";
}

int32_t v3_eos(FileFormat, int32_t) { return llama_v3_token_eos(); }

int v3_load(const qmre::load_attempt &a) {
    using namespace qmre;
    const load_model_inputs &in = *a.inputs;
    free_v3_slot();

    static float tensor_split[LLAMA_V3_MAX_DEVICES];
    bool any_split = false;
    for (int i = 0; i < LLAMA_V3_MAX_DEVICES && i < QMRE_TENSOR_SPLIT_MAX; ++i) {
        tensor_split[i] = in.tensor_split[i];
        any_split = any_split || in.tensor_split[i] != 0.0f;
    }

    llama_v3_context_params params = llama_v3_context_default_params();
    params.seed = 0xFFFFFFFFu;
    params.n_ctx = a.context_length;
    params.n_batch = v3_max_batch();
    params.n_gpu_layers = in.gpu_layers;
    params.main_gpu = a.main_gpu;
    if (any_split) params.tensor_split = tensor_split;
    params.rope_freq_base = a.rope_freq_base;
    params.rope_freq_scale = a.rope_freq_scale;
    params.low_vram = in.low_vram;
    params.mul_mat_q = in.use_mul_mat_q;
    params.f16_kv = in.kv_cache_f16;
    params.logits_all = false;
    params.use_mmap = in.use_mmap;
    params.use_mlock = in.use_mlock;

    llama_ctx_v3 = llama_v3_init_from_file(model_path->c_str(), params);
    if (llama_ctx_v3 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", model_path->c_str());
        return LOAD_FAILED;
    }

    if (!lora_filename->empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", lora_filename->c_str());
        const char *base = nullptr;
        if (!lora_base->empty()) {
            printf("Using LORA base model: %s\n", lora_base->c_str());
            base = lora_base->c_str();
        }
        fflush(stdout);
        const int err = llama_v3_apply_lora_from_file != nullptr
                            ? llama_v3_apply_lora_from_file(llama_ctx_v3, lora_filename->c_str(), base, n_threads)
                            : 1;
        if (err != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            return LOAD_FAILED;
        }
    }

    n_vocab = llama_v3_n_vocab(llama_ctx_v3);

    // test evaluation of the tokens 1 to 4 (those the vocabulary holds)
    std::vector<int32_t> test;
    for (int32_t t = 1; t <= 4; ++t) {
        if (t < n_vocab) test.push_back(t);
    }
    if (test.empty() || !v3_eval(a.format, test, 0, generation_params->n_threads, true)) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return LOAD_OK;
}

bool serves_v3(int f) { return f == FF_LLAMA_GGJT_V3; }

} // namespace

namespace qmre {

const runner_family llama_v3_family = {
    "llama_v3",
    serves_v3,
    v3_load,
    v3_eval,
    v3_logits,
    v3_max_batch,
    v3_context_capacity,
    nullptr, // an evaluation overwrites the cache from its position on
    nullptr,
    nullptr,
    v3_tokenize,
    v3_token_text,
    v3_eos,
    reuse_kind::prefix,
    true,
    false,
};

} // namespace qmre
