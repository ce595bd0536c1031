// RWKV files in the service: loading with the vocabulary file and the test evaluation, the
// recurrent state carried from one evaluation (and one request) to the next, the word
// vocabulary. Both RWKV runtimes take the same path; what differs between them is their
// table of calls.
#include "service/family_rwkv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runners/v2/rwkv_v2.h"
#include "runners/v3/rwkv/rwkv_context.h"
#include "runners/v3/rwkv/rwkv_vocab_files.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"

rwkv_v2_context *rwkv_ctx_v2 = nullptr;
rwkv_context *rwkv_ctx_v3 = nullptr;

namespace {

using qmre::load_attempt;

uint32_t thread_count(int32_t threads) { return (uint32_t)std::max(threads, 1); }

// The second-generation runtime (RWKV files of version 100): one token per call, with the
// thread count the graph was built for at load.
struct rwkv_v2_calls {
    using context = rwkv_v2_context;
    static constexpr FileFormat format = FF_RWKV_V2;
    static constexpr const char *init_label = "RWKV old Init";

    static context *&slot() { return rwkv_ctx_v2; }
    static context *open(const load_attempt &) {
        return rwkv_v2_init_from_file(qmre::model_path->c_str(), thread_count(qmre::n_threads));
    }
    static rwkv_vocab_result read_vocab(context *) { return read_rwkv_vocab(*executable_path, *rwkv_vocab); }
    static uint32_t state_count(context *c) { return rwkv_v2_get_state_buffer_element_count(c); }
    static uint32_t logits_count(context *c) { return rwkv_v2_get_logits_buffer_element_count(c); }
    // Every token in turn, each from the state after the one before.
    static bool eval(context *c, const std::vector<int32_t> &tokens, uint32_t, bool) {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) c->state_in = c->state_out;
            if (!rwkv_v2_eval(c, tokens[i], c->state_in, c->state_out, c->logits_out)) return false;
        }
        return true;
    }
    static void close(context *c) { rwkv_v2_free(c); }
};

// The third-generation runtime (RWKV files of version 101): a run of tokens in one graph,
// the output head skipped where no logits are needed, the world vocabulary for large models.
struct rwkv_v3_calls {
    using context = rwkv_context;
    static constexpr FileFormat format = FF_RWKV_V3;
    static constexpr const char *init_label = "RWKV Init";

    static context *&slot() { return rwkv_ctx_v3; }
    static context *open(const load_attempt &attempt) {
        context *c = rwkv_init_from_file(qmre::model_path->c_str(), thread_count(qmre::n_threads));
        if (c != nullptr && attempt.inputs->gpu_layers > 0) {
            rwkv_gpu_offload_layers(c, (uint32_t)attempt.inputs->gpu_layers);
        }
        return c;
    }
    static rwkv_vocab_result read_vocab(context *c) {
        const uint32_t model_vocab = rwkv_get_n_vocab(c);
        printf("\nDetected Vocab: %zu", (size_t)model_vocab);
        if (model_vocab > 60000) {
            printf("\nUsing WORLD TOKENIZER");
            return read_rwkv_world_vocab(*executable_path, *rwkv_vocab);
        }
        return read_rwkv_vocab(*executable_path, *rwkv_vocab);
    }
    static uint32_t state_count(context *c) { return rwkv_get_state_buffer_element_count(c); }
    static uint32_t logits_count(context *c) { return rwkv_get_logits_buffer_element_count(c); }
    static bool eval(context *c, const std::vector<int32_t> &tokens, uint32_t n_threads, bool need_logits) {
        if (tokens.size() > 1) {
            // a negative id becomes one far above the vocabulary and is refused there
            const std::vector<uint32_t> ids(tokens.begin(), tokens.end());
            return rwkv_eval_sequence(c, n_threads, ids.data(), ids.size(), c->state_in, c->state_out, c->logits_out);
        }
        return rwkv_eval(c, n_threads, (uint32_t)tokens[0], c->state_in, c->state_out,
                         need_logits ? c->logits_out : nullptr);
    }
    static void close(context *c) { rwkv_free(c); }
};

template <class R>
struct rwkv_family {
    using context = typename R::context;

    // Tokens of current_context_tokens that the state in state_out covers, from the first
    // on; -1 when it covers nothing that can be trusted.
    static int64_t state_tokens;

    static void free_slot() {
        context *&ctx = R::slot();
        if (ctx != nullptr) {
            free(ctx->state_out);
            free(ctx->logits_out);
            R::close(ctx);
        }
        ctx = nullptr;
        state_tokens = -1;
    }

    // After every evaluation: the logits that the vocabulary covers (never more than the
    // model gives), and the state as the next evaluation's input.
    static void take_outputs(context *ctx) {
        std::vector<float> &logits = *qmre::runner_logits;
        const size_t n = std::min(logits.size(), (size_t)R::logits_count(ctx));
        std::copy(ctx->logits_out, ctx->logits_out + n, logits.begin());
        ctx->state_in = ctx->state_out;
    }

    static bool serves(int f) { return f == R::format; }

    static int load(const load_attempt &attempt) {
        using namespace qmre;
        free_slot();
        context *ctx = R::open(attempt);
        if (ctx == nullptr) {
            fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", model_path->c_str());
            return LOAD_FAILED;
        }
        R::slot() = ctx;

        if (R::read_vocab(ctx) == rwkv_vocab_result::malformed) {
            printf("\nThe RWKV vocabulary file is malformed, cannot load.\n");
            free_slot();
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
        n_vocab = (int32_t)std::min<size_t>(vocab->id_to_token.size(), R::logits_count(ctx));

        const size_t state_bytes = 4 * (size_t)R::state_count(ctx) + 512;
        const size_t logit_bytes = 4 * (size_t)R::logits_count(ctx) + 512;
        printf("\n%s: State Buffer:%lu, Logit Buffer:%lu\n", R::init_label, (unsigned long)state_bytes,
               (unsigned long)logit_bytes);
        ctx->state_out = static_cast<float *>(malloc(state_bytes));
        ctx->logits_out = static_cast<float *>(malloc(logit_bytes));
        ctx->state_in = nullptr;
        if (ctx->state_out == nullptr || ctx->logits_out == nullptr) {
            fprintf(stderr, "%s: failed to allocate the RWKV state buffers\n", "gpttype_load_model");
            free_slot();
            return LOAD_FAILED;
        }

        if (!R::eval(ctx, {0}, thread_count(generation_params->n_threads), true)) {
            printf("\nError: %s Eval Failed!\n", R::init_label);
        }
        take_outputs(ctx);
        ctx->state_in = nullptr;
        return LOAD_OK;
    }

    static bool eval(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool need_logits) {
        context *ctx = R::slot();
        if (ctx == nullptr || tokens.empty()) return false;
        const bool ok = R::eval(ctx, tokens, thread_count(threads), need_logits);
        take_outputs(ctx);
        state_tokens = ok ? (int64_t)n_past + (int64_t)tokens.size() : -1;
        return ok;
    }

    // A request that reuses the first n_past context tokens continues from the state after
    // them. The state lacks the last of them when the previous request ended on a sampled
    // token it never evaluated: that token is evaluated now, so that the state and the
    // logits are those after the whole reused context. A state that cannot be trusted is
    // rebuilt from the fresh one.
    static void begin_request(int32_t n_past) {
        using namespace qmre;
        context *ctx = R::slot();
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
        const std::vector<int32_t> &context_tokens = *current_context_tokens;
        for (int64_t i = from; i < n_past && i < (int64_t)context_tokens.size(); ++i) {
            std::vector<int32_t> one = {context_tokens[(size_t)i]};
            if (!eval(R::format, one, (int32_t)i, n_threads, i + 1 == n_past)) return;
        }
    }
};

template <class R>
int64_t rwkv_family<R>::state_tokens = -1;

float *rwkv_logits(size_t &count) {
    count = qmre::runner_logits->size();
    return count ? qmre::runner_logits->data() : nullptr;
}

int32_t rwkv_eos(FileFormat, int32_t) { return 0; }

template <class R>
constexpr qmre::runner_family family_entry(const char *name) {
    return {
        name,
        rwkv_family<R>::serves,
        rwkv_family<R>::load,
        rwkv_family<R>::eval,
        rwkv_logits,
        nullptr, // the load sets a batch of one token
        nullptr, // a recurrent state has no length limit of its own
        nullptr, // nothing to cut: a request starts from the state or afresh
        nullptr,
        rwkv_family<R>::begin_request,
        qmre::tokenize_word_vocab,
        qmre::token_text_word_vocab,
        rwkv_eos,
        qmre::reuse_kind::full_prefix,
        false,
        // the request's start brings the state up to the whole reused context by itself
        false,
    };
}

} // namespace

namespace qmre {

const runner_family rwkv_v2_family = family_entry<rwkv_v2_calls>("rwkv_v2");
const runner_family rwkv_v3_family = family_entry<rwkv_v3_calls>("rwkv_v3");

} // namespace qmre
