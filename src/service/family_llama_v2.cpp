// The older LLaMA files in the service: loading with the layout switch and the test
// evaluation, batch evaluation, the runtime's logits, its two tokenizers and token texts.
#include "service/family_llama_v2.h"

#include <cstdio>

#include "ggml_v2.h"
#include "service/family_llama_steps.h"
#include "service/gpttype.h"
#include "service/service_state.h"

// LoRA adapters for this runtime; linked in when the adapter code is part of the build.
extern "C" int llama_v2_apply_lora_from_file(struct llama_v2_context *ctx, const char *path_lora,
                                             const char *path_base_model, int n_threads) __attribute__((weak));

namespace qmre {
llama_v2_context *llama_ctx_v2 = nullptr;
}

namespace {

// Set by a successful evaluation since the load: before that the logits hold nothing.
bool v2_has_logits = false;

void free_v2_slot() {
    using namespace qmre;
    // nothing else holds the context: a new load replaces it
    if (llama_ctx_v2) llama_v2_free(llama_ctx_v2);
    llama_ctx_v2 = nullptr;
    v2_has_logits = false;
}

bool v2_eval(FileFormat, std::vector<int32_t> &tokens, int32_t past, int32_t n_threads, bool) {
    using namespace qmre;
    if (llama_ctx_v2 == nullptr || tokens.empty()) return false;
    // the runtime's buffers grow to the batch: one call takes it whole
    const bool ok = llama_v2_eval(llama_ctx_v2, tokens.data(), (int)tokens.size(), past, n_threads) == 0;
    if (ok) v2_has_logits = true;
    return ok;
}

float *v2_logits(size_t &count) {
    using namespace qmre;
    if (llama_ctx_v2 == nullptr || !v2_has_logits) {
        count = 0;
        return nullptr;
    }
    count = (size_t)llama_v2_n_vocab(llama_ctx_v2);
    return llama_v2_get_logits(llama_ctx_v2);
}

int32_t v2_context_capacity() { return qmre::llama_ctx_v2 ? llama_v2_n_ctx(qmre::llama_ctx_v2) : 0; }

void v2_tokenize(const std::string &text, std::vector<int32_t> &out, FileFormat format) {
    using namespace qmre;
    out.clear();
    if (llama_ctx_v2 == nullptr) return;
    // unversioned GGML vocabularies carry no usable scores: the older tokenizer
    if (format == FF_LLAMA_GGML) {
        out = legacy_llama_v2_tokenize(llama_ctx_v2, text, true);
    } else {
        out = llama_v2_tokenize(llama_ctx_v2, text, true);
    }
}

std::string v2_token_text(int32_t id, FileFormat) {
    const char *text = qmre::llama_ctx_v2 ? llama_v2_token_to_str(qmre::llama_ctx_v2, id) : nullptr;
    return text ? text : "";
}

int32_t v2_eos(FileFormat, int32_t) { return llama_v2_token_eos(); }

int v2_load(const qmre::load_attempt &a) {
    using namespace qmre;
    const load_model_inputs &in = *a.inputs;
    free_v2_slot();

    // only GGJT v2 files hold the unshuffled block layout
    SetQuantsUnshuffled(a.format == FF_LLAMA_GGJT_V2);

    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx = a.context_length;
    params.n_gpu_layers = in.gpu_layers;
    params.seed = -1;
    params.f16_kv = in.kv_cache_f16;
    params.logits_all = false;
    params.use_mmap = in.use_mmap;
    params.use_mlock = in.use_mlock;

    llama_ctx_v2 = llama_v2_init_from_file(model_path->c_str(), params);
    if (llama_ctx_v2 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", model_path->c_str());
        return LOAD_FAILED;
    }
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better "
           "results!\n---\n",
           (int)a.format);
    fflush(stdout);

    std::function<int(const char *, const char *)> apply;
    if (llama_v2_apply_lora_from_file != nullptr) {
        apply = [](const char *lora, const char *base) {
            return llama_v2_apply_lora_from_file(llama_ctx_v2, lora, base, n_threads);
        };
    }
    if (!apply_lora_step(apply)) return LOAD_FAILED;

    n_vocab = llama_v2_n_vocab(llama_ctx_v2);
    llama_test_evaluation([&a](std::vector<int32_t> &test) {
        return v2_eval(a.format, test, 0, generation_params->n_threads, true);
    });
    return LOAD_OK;
}

bool serves_v2(int f) { return f >= FF_LLAMA_GGML && f <= FF_LLAMA_GGJT_V2; }

} // namespace

namespace qmre {

const runner_family llama_v2_family = {
    "llama_v2",
    serves_v2,
    v2_load,
    v2_eval,
    v2_logits,
    nullptr, // any batch: the evaluation buffers grow to it
    v2_context_capacity,
    nullptr, // an evaluation overwrites the cache from its position on
    nullptr,
    nullptr,
    v2_tokenize,
    v2_token_text,
    v2_eos,
    reuse_kind::prefix,
    true,
    false,
};

} // namespace qmre
