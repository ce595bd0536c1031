// Load dispatch: stores a load's settings, fixes the context length and RoPE values and
// hands the file to the runner family of its format.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ggml.h"
#include "backend/ggml_bridge.h"
#include "runtime/llama.h"
#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_vocab.h"
#include "service/family_gpt_v2.h"
#include "service/family_gpt_v3.h"
#include "service/family_legacy_v1.h"
#include "service/family_llama_steps.h"
#include "service/family_llama_v2.h"
#include "service/family_llama_v3.h"
#include "service/family_rwkv.h"
#include "service/generation.h"
#include "service/gpttype.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"
#include "tensor/v2/ggml_v2.h"

namespace {

std::function<int(FileFormat)> load_attempt_hook;

// Set by a successful evaluation of the GGUF context since its load: before that its
// logits hold nothing to sample from.
bool gguf_has_logits = false;

const char *const M1 = "%s: error: failed to load model '%s'\n";

// ---------------------------------------------------------------------------------------
// Formats without a runner: the word vocabulary tokenizes, nothing loads or evaluates.

int32_t eos_by_format_table(FileFormat format, int32_t vocab_size) {
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V3) return 2;
    if (ff_is_gptj(format) || ff_is_gpt2(format)) return vocab_size >= 50257 ? 50256 : 0;
    return 0;
}

bool serves_nothing(int) { return false; }

const qmre::runner_family word_vocab_family = {
    "none",
    serves_nothing,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    qmre::tokenize_word_vocab,
    qmre::token_text_word_vocab,
    eos_by_format_table,
    qmre::reuse_kind::prefix,
    true,
    false,
};

// ---------------------------------------------------------------------------------------
// GGUF models (formats 6 and 600).

void free_gguf_slot() {
    using namespace qmre;
    if (llama_ctx_gguf) llama_free(llama_ctx_gguf);
    if (llama_model_gguf) llama_free_model(llama_model_gguf);
    llama_ctx_gguf = nullptr;
    llama_model_gguf = nullptr;
    gguf_has_logits = false;
}

int32_t gguf_max_batch() { return qmre::llama_family_batch(); }

bool gguf_eval(FileFormat, std::vector<int32_t> &tokens, int32_t past, int32_t, bool) {
    using namespace qmre;
    if (llama_ctx_gguf == nullptr) return false;
    // Batches never exceed what the context was sized for.
    const bool ok = eval_in_batches(tokens, past, [](const int32_t *t, int32_t count, int32_t pos) {
        return llama_decode(llama_ctx_gguf, llama_batch_get_one(const_cast<int32_t *>(t), count, pos, 0)) == 0;
    });
    if (ok) gguf_has_logits = true;
    return ok;
}

float *gguf_logits(size_t &count) {
    using namespace qmre;
    if (llama_ctx_gguf == nullptr || !gguf_has_logits) {
        count = 0;
        return nullptr;
    }
    count = (size_t)std::max(n_vocab, 0);
    return llama_get_logits(llama_ctx_gguf);
}

int32_t gguf_context_capacity() { return qmre::llama_ctx_gguf ? llama_n_ctx(qmre::llama_ctx_gguf) : 0; }

void gguf_cut_cache(int32_t past) {
    if (qmre::llama_ctx_gguf) llama_kv_cache_seq_rm(qmre::llama_ctx_gguf, 0, past, -1);
}

void gguf_shift_cache(int32_t p0, int32_t p1) {
    if (!qmre::llama_ctx_gguf) return;
    llama_kv_cache_seq_rm(qmre::llama_ctx_gguf, 0, p0, p1);
    llama_kv_cache_seq_shift(qmre::llama_ctx_gguf, 0, p1, -1, -(p1 - p0));
}

int32_t gguf_eos(FileFormat, int32_t) {
    return qmre::llama_ctx_gguf ? llama_token_eos(llama_get_model(qmre::llama_ctx_gguf)) : 0;
}

int gguf_load(const qmre::load_attempt &a) {
    using namespace qmre;
    const load_model_inputs &in = *a.inputs;

    // Every load starts from a free slot and a tokenizer mode of its own.
    free_gguf_slot();
    use_older_tokenizer = false;

    static float tensor_split[LLAMA_MAX_DEVICES];
    const bool any_split = copy_tensor_split(in, tensor_split, LLAMA_MAX_DEVICES);

    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = in.gpu_layers;
    model_params.main_gpu = a.main_gpu;
    if (any_split) model_params.tensor_split = tensor_split;
    model_params.use_mmap = in.use_mmap;
    model_params.use_mlock = in.use_mlock;

    llama_context_params ctx_params = llama_context_default_params();
    ctx_params.seed = 0xFFFFFFFFu;
    ctx_params.n_ctx = (uint32_t)std::max(a.context_length, 0);
    ctx_params.n_batch = (uint32_t)gguf_max_batch();
    // A thread count below 1 cannot run a graph.
    ctx_params.n_threads = (uint32_t)std::max(n_threads, 1);
    ctx_params.n_threads_batch = (uint32_t)std::max(n_blas_threads, 1);
    ctx_params.mul_mat_q = in.use_mul_mat_q;
    ctx_params.f16_kv = in.kv_cache_f16;
    ctx_params.logits_all = false;

    if (a.meta.gguf_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_older_tokenizer = true;
    }

    llama_model *model = llama_load_model_from_file(model_path->c_str(), model_params);
    if (model == nullptr) {
        fprintf(stderr, M1, "gpttype_load_model", model_path->c_str());
        return LOAD_FAILED;
    }

    if (a.rope_custom) {
        ctx_params.rope_freq_base = a.rope_freq_base;
        ctx_params.rope_freq_scale = a.rope_freq_scale;
    } else {
        const llama_hparams &hp = model->hparams;
        if (hp.rope_freq_base_train == 10000.0f && hp.rope_freq_scale_train == 1.0f &&
            hp.rope_scaling_type_train != 2 /* yarn */) {
            ctx_params.rope_freq_base = a.rope_freq_base;
            ctx_params.rope_freq_scale = a.rope_freq_scale;
            printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", a.rope_freq_scale, a.rope_freq_base);
        } else {
            printf("Automatic RoPE Scaling: Using model internal values.\n");
        }
    }
    fflush(stdout);

    llama_context *ctx = llama_new_context_with_model(model, ctx_params);
    if (ctx == nullptr) {
        fprintf(stderr, M1, "gpttype_load_model", model_path->c_str());
        llama_free_model(model);
        return LOAD_FAILED;
    }
    llama_model_gguf = model;
    llama_ctx_gguf = ctx;

    const auto apply = [ctx](const char *lora, const char *base) {
        return llama_apply_lora_from_file(ctx, lora, 1.0f, base, n_threads);
    };
    if (!apply_lora_step(apply)) return LOAD_FAILED;

    n_vocab = llama_n_vocab(model);

    // Test evaluation of the tokens 1 to 4 (those the vocabulary holds).
    llama_kv_cache_clear(ctx);
    llama_test_evaluation([&a](std::vector<int32_t> &test) {
        return gguf_eval(a.format, test, 0, generation_params->n_threads, true);
    });
    return LOAD_OK;
}

bool serves_gguf(int f) { return ff_is_gguf(f); }

const qmre::runner_family gguf_family = {
    "gguf",
    serves_gguf,
    gguf_load,
    gguf_eval,
    gguf_logits,
    gguf_max_batch,
    gguf_context_capacity,
    gguf_cut_cache,
    gguf_shift_cache,
    nullptr,
    qmre::tokenize_gguf,
    qmre::token_text_gguf,
    gguf_eos,
    qmre::reuse_kind::shiftable,
    true,
    false,
};

// Every family that has a runner, one entry each.
const qmre::runner_family *const families[] = {
    &gguf_family,
    &qmre::legacy_gptj_v1_family,
    &qmre::legacy_gpt2_v1_family,
    &qmre::rwkv_v3_family,
    &qmre::rwkv_v2_family,
    &qmre::gptj_v3_family,
    &qmre::gpt2_v3_family,
    &qmre::neox_v3_family,
    &qmre::mpt_v3_family,
    &qmre::llama_v3_family,
    &qmre::llama_v2_family,
    &qmre::gptj_v2_family,
    &qmre::gpt2_v2_family,
    &qmre::neox_v2_family,
};

} // namespace

namespace qmre {

const runner_family &family_for(int format) {
    for (const runner_family *f : families) {
        if (f->serves(format)) return *f;
    }
    return word_vocab_family;
}

int32_t automatic_rope_base(int32_t effective_ctx) {
    const int32_t e = effective_ctx;
    if (e <= 2048) return 10000;
    if (e <= 3072) return 26000;
    if (e <= 4096) return 32000;
    if (e <= 6144) return 54000;
    if (e <= 8192) return 82684;
    if (e <= 12288) return 140000;
    if (e <= 16384) return 200000;
    if (e <= 24576) return 320000;
    return 440000;
}

} // namespace qmre

void qmre::testing::set_load_attempt_hook(std::function<int(FileFormat)> hook) { load_attempt_hook = std::move(hook); }

int gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format, FileFormatExtraMeta meta) {
    using namespace qmre;
    ggml_time_init();

    // Settings of this load. No runner or tensor library is handed more threads than the
    // machine runs at once: more only spin against each other. A count below 1 cannot run a
    // graph in any runner: it runs on one thread, as the GGUF context does.
    file_format = in_file_format;
    const int32_t hardware_threads = machine_threads();
    auto capped = [hardware_threads](int32_t t) {
        return hardware_threads > 0 && t > hardware_threads ? hardware_threads : t;
    };
    n_threads = std::max(capped(inputs.threads), 1);
    n_blas_threads = std::max(capped(inputs.blas_threads), 1);
    if ((inputs.threads > n_threads) || (inputs.blas_threads > n_blas_threads)) {
        printf("Warning: Thread counts above the %d hardware threads of this machine were lowered to %d.\n",
               hardware_threads, hardware_threads);
    }
    if (inputs.threads < 1 || inputs.blas_threads < 1) {
        printf("Warning: Thread counts below 1 were raised to 1.\n");
    }
    n_batch = inputs.batch_size;
    n_blas_batch = inputs.blas_batch_size > 0 ? inputs.blas_batch_size : 8;
    debug_mode = inputs.debug_mode;
    use_smart_context = inputs.use_smart_context;
    use_context_shift = inputs.use_context_shift;
    *model_path = inputs.model_filename ? inputs.model_filename : "";
    generation_params->n_threads = n_threads;
    generation_params->n_threads_batch = n_blas_threads;
    generation_params->n_batch = inputs.batch_size;
    generation_params->model = *model_path;
    generation_params->memory_f16 = inputs.kv_cache_f16;

    // Nothing that a previous model left behind carries over: its vocabularies, its
    // evaluation state, the Mirostat state and what its context held.
    vocab->token_to_id.clear();
    vocab->id_to_token.clear();
    vocab->special_tokens.clear();
    rwkv_vocab->clear();
    mem_per_token = 0;
    runner_logits->clear();
    mirostat_mu_set = false;
    mirostat_mu = 0.0f;
    current_context_tokens->clear();
    smart_context_tokens->clear();
    n_vocab = 0;

    // Context length.
    int32_t clen = inputs.context_size;
    if (clen > 16384 && !ff_is_gguf(file_format)) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        clen = 16384;
    }
    generation_params->n_ctx = clen;
    loaded_context_length = clen;

    // RoPE base and scale.
    load_attempt attempt;
    attempt.inputs = &inputs;
    attempt.format = in_file_format;
    attempt.meta = meta;
    attempt.context_length = clen;
    attempt.main_gpu = inputs.main_gpu < 0 ? 0 : inputs.main_gpu;
    // A scale or base that is no finite number selects the automatic values, as NaN does.
    if (inputs.rope_freq_scale > 0 && std::isfinite(inputs.rope_freq_scale) && std::isfinite(inputs.rope_freq_base)) {
        attempt.rope_custom = true;
        attempt.rope_freq_base = inputs.rope_freq_base;
        attempt.rope_freq_scale = inputs.rope_freq_scale;
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", attempt.rope_freq_scale, attempt.rope_freq_base);
    } else {
        attempt.rope_custom = false;
        attempt.rope_freq_scale = 1.0f;
        int32_t effective = clen;
        if (ff_is_gguf(file_format) && meta.n_ctx_train > 2048) {
            const int32_t units = meta.n_ctx_train >> 11;
            effective = (int32_t)((float)clen / (float)units);
        }
        attempt.rope_freq_base = (float)automatic_rope_base(effective);
        printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used directly "
               "instead!\n");
    }

    // Banned texts; the first request after the load resolves them into ids.
    banned_token_texts->clear();
    banned_token_ids->clear();
    for (const char *t : inputs.banned_texts) {
        if (t && *t) banned_token_texts->push_back(t);
    }

    printf("System Info: %s\n", llama_print_system_info());
    // No GPU device is registered here, so no main device is chosen.
    if (ggml_bridge::has_gpu_device() && inputs.main_gpu > 0) {
        printf("CUBLAS: Set main device to %d\n", attempt.main_gpu);
    }
    fflush(stdout);

    // The LLaMA and GGUF loaders open the adapter and its base: only regular files go there.
    if (ff_is_llama_or_gguf(file_format) && !lora_filename->empty()) {
        if (!openable_as_file(*lora_filename, "gpttype_load_model") ||
            (!lora_base->empty() && !openable_as_file(*lora_base, "gpttype_load_model"))) {
            return LOAD_FAILED;
        }
    }

    if (load_attempt_hook) {
        const int answer = load_attempt_hook(in_file_format);
        if (answer != -1) return answer;
    }

    SetQuantsUnshuffled(false);
    const runner_family &family = family_for(file_format);
    if (family.load == nullptr) {
        printf("\nUnknown Model, cannot load.\n");
        fflush(stdout);
        return LOAD_FAILED;
    }
    const int outcome = family.load(attempt);
    fflush(stdout);
    return outcome;
}
