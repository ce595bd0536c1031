// GGJT v3 LLaMA files in the service: loading with the test evaluation, batch evaluation,
// the runtime's logits, tokenizer and token texts.
#include "service/family_llama_v3.h"

#include <cstdio>
#include <exception>

#include "service/family_llama_steps.h"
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

int32_t v3_max_batch() { return qmre::llama_family_batch(); }

bool v3_eval(FileFormat, std::vector<int32_t> &tokens, int32_t past, int32_t n_threads, bool) {
    using namespace qmre;
    if (llama_ctx_v3 == nullptr) return false;
    // batches never exceed what the context was sized for
    const bool ok = eval_in_batches(tokens, past, [n_threads](const int32_t *t, int32_t count, int32_t pos) {
        return llama_v3_eval(llama_ctx_v3, t, count, pos, n_threads) == 0;
    });
    if (ok) v3_has_logits = true;
    return ok;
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
    const bool any_split = copy_tensor_split(in, tensor_split, LLAMA_V3_MAX_DEVICES);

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

    std::function<int(const char *, const char *)> apply;
    if (llama_v3_apply_lora_from_file != nullptr) {
        apply = [](const char *lora, const char *base) {
            return llama_v3_apply_lora_from_file(llama_ctx_v3, lora, base, n_threads);
        };
    }
    if (!apply_lora_step(apply)) return LOAD_FAILED;

    n_vocab = llama_v3_n_vocab(llama_ctx_v3);
    llama_test_evaluation([&a](std::vector<int32_t> &test) {
        return v3_eval(a.format, test, 0, generation_params->n_threads, true);
    });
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
