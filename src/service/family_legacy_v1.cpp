// The oldest GPT-J and GPT-2 files in the service: loading with the test evaluation and its
// retry answers, batch evaluation into the shared logits, the word vocabulary.
#include "service/family_legacy_v1.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "service/family_gpt_common.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"

qmre::process_record<gptj_v1_model> gptj_ctx_v1;
qmre::process_record<gpt2_v1_model> gpt2_ctx_v1;

namespace {

// The load steps both families share: the measured memory per token belongs to the model
// it was measured on, the attempt's context length is the preset, a failed or transposed
// file is answered at once. LOAD_OK leaves the vocabulary size set.
template <class Model>
int load_legacy_v1(const qmre::load_attempt &attempt, Model &model,
                   int (*load)(const std::string &, Model &, gpt_vocab &, FileFormat), const char *family) {
    using namespace qmre;
    mem_per_token = 0;
    model.hparams.n_ctx = attempt.context_length;
    const int r = load(generation_params->model, model, *vocab, attempt.format);
    if (r == LOAD_FAILED) {
        fprintf(stderr, gpt_load_failed, "gpttype_load_model", generation_params->model.c_str());
        return LOAD_FAILED;
    }
    if (r == LOAD_RETRY) {
        printf("\nTensor Transposition Detected! Retrying %s model loading...", family);
        fflush(stdout);
        return LOAD_RETRY;
    }
    n_vocab = model.hparams.n_vocab;
    return LOAD_OK;
}

// --- GPT-J, formats 100 and 101

bool serves_gptj_v1(int f) { return f == FF_GPTJ_V1_TRANSPOSED || f == FF_GPTJ_V1; }

int load_gptj_v1(const qmre::load_attempt &attempt) {
    using namespace qmre;
    const int r = load_legacy_v1(attempt, *gptj_ctx_v1, legacy_gptj_model_load, "GPT-J");
    if (r != LOAD_OK) return r;

    // test evaluation: a file of the neighbouring layout gives no numbers
    legacy_gptj_eval(*gptj_ctx_v1, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token,
                     attempt.format);
    if (!runner_logits->empty() && is_nan_bits((*runner_logits)[0])) {
        printf("\nBad Logits detected! Retrying GPT-J model loading...");
        fflush(stdout);
        ggml_v1_free(gptj_ctx_v1->ctx);
        gptj_ctx_v1->ctx = nullptr;
        return LOAD_RETRY;
    }
    return LOAD_OK;
}

bool eval_gptj_v1(FileFormat format, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return legacy_gptj_eval(*gptj_ctx_v1, threads, n_past, tokens, *runner_logits, mem_per_token, format);
}

int32_t gptj_v1_capacity() { return gptj_ctx_v1->ctx ? gptj_ctx_v1->hparams.n_ctx : 0; }

// --- GPT-2, format 200

bool serves_gpt2_v1(int f) { return f == FF_GPT2_V1; }

int load_gpt2_v1(const qmre::load_attempt &attempt) {
    using namespace qmre;
    const int r = load_legacy_v1(attempt, *gpt2_ctx_v1, legacy_gpt2_model_load, "GPT-2");
    if (r != LOAD_OK) return r;
    // test evaluation; its result is not examined
    legacy_gpt2_eval(*gpt2_ctx_v1, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token,
                     attempt.format);
    return LOAD_OK;
}

bool eval_gpt2_v1(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return legacy_gpt2_eval(*gpt2_ctx_v1, threads, n_past, tokens, *runner_logits, mem_per_token, FF_GPT2_V1);
}

int32_t gpt2_v1_capacity() { return gpt2_ctx_v1->ctx ? gpt2_ctx_v1->hparams.n_ctx : 0; }

} // namespace

namespace qmre {

const runner_family legacy_gptj_v1_family = {
    "gptj_v1",
    serves_gptj_v1,
    load_gptj_v1,
    eval_gptj_v1,
    gpt_runner_logits,
    nullptr, // any batch
    gptj_v1_capacity,
    nullptr, // an evaluation overwrites the cache rows from its position on
    nullptr,
    nullptr,
    tokenize_word_vocab,
    token_text_word_vocab,
    gpt_eos,
    reuse_kind::prefix,
    false,
    false,
};

const runner_family legacy_gpt2_v1_family = {
    "gpt2_v1",
    serves_gpt2_v1,
    load_gpt2_v1,
    eval_gpt2_v1,
    gpt_runner_logits,
    nullptr,
    gpt2_v1_capacity,
    nullptr,
    nullptr,
    nullptr,
    tokenize_word_vocab,
    token_text_word_vocab,
    gpt_eos,
    reuse_kind::prefix,
    false,
    false,
};

} // namespace qmre
