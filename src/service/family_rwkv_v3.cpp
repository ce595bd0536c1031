// RWKV files of version 101 in the service: loading with the vocabulary files and the test
// evaluation, the recurrent state carried from one evaluation (and one request) to the next,
// the word vocabulary.
#include "service/family_rwkv_v3.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runners/v3/rwkv/rwkv_context.h"
#include "runners/v3/rwkv/rwkv_vocab_files.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"

rwkv_context *rwkv_ctx_v3 = nullptr;

namespace {

// Tokens of current_context_tokens that the state in state_out covers, from the first on;
// -1 when it covers nothing that can be trusted.
int64_t state_tokens = -1;

void free_rwkv_v3_slot() {
    if (rwkv_ctx_v3 != nullptr) {
        free(rwkv_ctx_v3->state_out);
        free(rwkv_ctx_v3->logits_out);
        rwkv_free(rwkv_ctx_v3);
    }
    rwkv_ctx_v3 = nullptr;
    state_tokens = -1;
}

// After every evaluation: the logits that the vocabulary covers (never more than the model
// gives), and the state as the next evaluation's input.
void take_outputs(rwkv_context *ctx) {
    std::vector<float> &logits = *qmre::runner_logits;
    const size_t n = std::min(logits.size(), (size_t)rwkv_get_logits_buffer_element_count(ctx));
    std::copy(ctx->logits_out, ctx->logits_out + n, logits.begin());
    ctx->state_in = ctx->state_out;
}

bool serves_rwkv_v3(int f) { return f == FF_RWKV_V3; }

int load_rwkv_v3(const qmre::load_attempt &attempt) {
    using namespace qmre;
    free_rwkv_v3_slot();
    rwkv_context *ctx = rwkv_init_from_file(model_path->c_str(), (uint32_t)std::max(n_threads, 1));
    if (ctx == nullptr) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", model_path->c_str());
        return LOAD_FAILED;
    }
    rwkv_ctx_v3 = ctx;
    if (attempt.inputs->gpu_layers > 0) rwkv_gpu_offload_layers(ctx, (uint32_t)attempt.inputs->gpu_layers);

    const uint32_t model_vocab = rwkv_get_n_vocab(ctx);
    printf("\nDetected Vocab: %zu", (size_t)model_vocab);
    rwkv_vocab_result read;
    if (model_vocab > 60000) {
        printf("\nUsing WORLD TOKENIZER");
        read = read_rwkv_world_vocab(*executable_path, *rwkv_vocab);
    } else {
        read = read_rwkv_vocab(*executable_path, *rwkv_vocab);
    }
    if (read == rwkv_vocab_result::malformed) {
        printf("\nThe RWKV vocabulary file is malformed, cannot load.\n");
        free_rwkv_v3_slot();
        return LOAD_FAILED;
    }

    for (size_t i = 0; i < rwkv_vocab->size(); ++i) {
        vocab->token_to_id[(*rwkv_vocab)[i]] = (int32_t)i;
        vocab->id_to_token[(int32_t)i] = (*rwkv_vocab)[i];
    }
    printf("\nRWKV Vocab: %u\n", (unsigned)rwkv_vocab->size());
    runner_logits->assign(rwkv_vocab->size(), 0.0f);
    n_batch = 1;
    // A vocabulary file longer than the model's vocabulary offers no tokens the model can
    // take: sampling stays within both.
    n_vocab = (int32_t)std::min<size_t>(vocab->id_to_token.size(), model_vocab);

    const size_t state_bytes = 4 * (size_t)rwkv_get_state_buffer_element_count(ctx) + 512;
    const size_t logit_bytes = 4 * (size_t)rwkv_get_logits_buffer_element_count(ctx) + 512;
    printf("\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n", (unsigned long)state_bytes,
           (unsigned long)logit_bytes);
    ctx->state_out = static_cast<float *>(malloc(state_bytes));
    ctx->logits_out = static_cast<float *>(malloc(logit_bytes));
    ctx->state_in = nullptr;
    if (ctx->state_out == nullptr || ctx->logits_out == nullptr) {
        fprintf(stderr, "%s: failed to allocate the RWKV state buffers\n", "gpttype_load_model");
        free_rwkv_v3_slot();
        return LOAD_FAILED;
    }

    if (!rwkv_eval(ctx, (uint32_t)std::max(generation_params->n_threads, 1), 0, nullptr, ctx->state_out,
                   ctx->logits_out)) {
        printf("\nError: RWKV Init Eval Failed!\n");
    }
    take_outputs(ctx);
    ctx->state_in = nullptr;
    return LOAD_OK;
}

bool eval_rwkv_v3(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool need_logits) {
    rwkv_context *ctx = rwkv_ctx_v3;
    if (ctx == nullptr || tokens.empty()) return false;
    const uint32_t n_threads = (uint32_t)std::max(threads, 1);
    bool ok;
    if (tokens.size() > 1) {
        // a negative id becomes one far above the vocabulary and is refused there
        const std::vector<uint32_t> ids(tokens.begin(), tokens.end());
        ok = rwkv_eval_sequence(ctx, n_threads, ids.data(), ids.size(), ctx->state_in, ctx->state_out,
                                ctx->logits_out);
    } else {
        ok = rwkv_eval(ctx, n_threads, (uint32_t)tokens[0], ctx->state_in, ctx->state_out,
                       need_logits ? ctx->logits_out : nullptr);
    }
    take_outputs(ctx);
    state_tokens = ok ? (int64_t)n_past + (int64_t)tokens.size() : -1;
    return ok;
}

// A request that reuses the first n_past context tokens continues from the state after
// them. The state lacks the last of them when the previous request ended on a sampled
// token it never evaluated: that token is evaluated now, so that the state and the logits
// are those after the whole reused context. A state that cannot be trusted is rebuilt from
// the fresh one.
void begin_rwkv_v3_request(int32_t n_past) {
    using namespace qmre;
    rwkv_context *ctx = rwkv_ctx_v3;
    if (ctx == nullptr) return;
    if (n_past <= 0) {
        ctx->state_in = nullptr;
        return;
    }
    int64_t from = state_tokens;
    if (from < 0 || from > n_past) {
        from = 0;
        ctx->state_in = nullptr;
    } else {
        ctx->state_in = from > 0 ? ctx->state_out : nullptr;
    }
    const std::vector<int32_t> &context = *current_context_tokens;
    for (int64_t i = from; i < n_past && i < (int64_t)context.size(); ++i) {
        std::vector<int32_t> one = {context[(size_t)i]};
        if (!eval_rwkv_v3(FF_RWKV_V3, one, (int32_t)i, n_threads, i + 1 == n_past)) return;
    }
}

float *rwkv_v3_logits(size_t &count) {
    using namespace qmre;
    count = runner_logits->size();
    return count ? runner_logits->data() : nullptr;
}

int32_t rwkv_eos(FileFormat, int32_t) { return 0; }

} // namespace

namespace qmre {

const runner_family rwkv_v3_family = {
    "rwkv_v3",
    serves_rwkv_v3,
    load_rwkv_v3,
    eval_rwkv_v3,
    rwkv_v3_logits,
    nullptr, // the load sets a batch of one token
    nullptr, // a recurrent state has no length limit of its own
    nullptr, // nothing to cut: a request starts from the state or afresh
    nullptr,
    begin_rwkv_v3_request,
    tokenize_word_vocab,
    token_text_word_vocab,
    rwkv_eos,
    reuse_kind::full_prefix,
    false,
    // the request's start brings the state up to the whole reused context by itself
    false,
};

} // namespace qmre
