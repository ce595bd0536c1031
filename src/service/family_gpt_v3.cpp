// The newest GPT-J, GPT-2, GPT-NeoX and MPT files in the service: loading with the test
// evaluations and their retry answers, batch evaluation into the shared logits, the word
// vocabulary.
#include "service/family_gpt_v3.h"

#include <cstdio>
#include <cstring>

#include "runners/v3/gpt_common.h"
#include "backend/ggml_bridge.h"
#include "service/family_gpt_common.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"

// Filled by the load functions and read by the eval and capacity functions below. The slots are
// separate from those of family_gpt_v2.cpp, so a retry in an older format loads into a different
// record.
qmre::process_record<gptj_model> gptj_ctx_v3;
qmre::process_record<gpt2_model> gpt2_ctx_v3;
qmre::process_record<gpt_neox_model> neox_ctx_v3;
qmre::process_record<mpt_model> mpt_ctx_v3;

namespace {

// The test evaluations pass use_scratch where a GPU is in use.
bool test_scratch() { return qmre::ggml_bridge::has_gpu_device(); }

// --- GPT-J, format 104

bool serves_gptj_v3(int f) { return f == FF_GPTJ_V3; }

// Follows load_gptj_v2 without the layout switch: load, two evaluations from position 0, compare.
// A retry answer sends load_model on to FF_GPTJ_V2 and, if that asks again, to FF_GPTJ_V1; this
// family serves neither.
int load_gptj_v3(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gptj_model &m = *gptj_ctx_v3;
    // Stored ahead of the loader and the evaluations, as neither is handed the attempt;
    // eval_gptj_v3 too can find the rope values only through the record.
    m.hparams.rope_freq_base = attempt.rope_freq_base;
    m.hparams.rope_freq_scale = attempt.rope_freq_scale;
    const int r = load_gpt_model(
        attempt, m,
        [&](gptj_model &model) {
            return gptj_model_load(generation_params->model, model, *vocab, attempt.inputs->gpu_layers);
        },
        "\nTensor Transposition Detected! Retrying GPT-J model loading...");
    if (r != LOAD_OK) return r;

    const int threads = generation_params->n_threads;
    gptj_eval(m, threads, 0, gpt_test_tokens, *runner_logits, mem_per_token, test_scratch());
    // Kept apart, since the next evaluation reuses runner_logits. With tokens 0 to 3 and then 4 to
    // 7, five equal leading values suggest that the output does not follow the input.
    const std::vector<float> first = *runner_logits;
    runner_logits->clear();
    gptj_eval(m, threads, 0, gptj_second_test_tokens, *runner_logits, mem_per_token, test_scratch());
    if (gptj_bad_test_logits(first, *runner_logits)) {
        printf("\nBad Logits detected! Retrying GPT-J model loading...");
        fflush(stdout);
        // Later attempts use other formats and other records, so nothing in this load would come
        // back to replace this model.
        gpt_v3::release_model(m);
        return LOAD_RETRY;
    }
    return LOAD_OK;
}

bool eval_gptj_v3(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    // Passes true for use_scratch whatever test_scratch answers; the unnamed format and flag
    // parameters only fill the shared signature.
    return gptj_eval(*gptj_ctx_v3, threads, n_past, tokens, *runner_logits, mem_per_token, true);
}

// Answers 0 while ctx is null, as hparams.n_ctx may then hold only a preset.
int32_t gptj_v3_capacity() { return gptj_ctx_v3->ctx ? gptj_ctx_v3->hparams.n_ctx : 0; }

// --- GPT-2, format 203

bool serves_gpt2_v3(int f) { return f == FF_GPT2_V3; }

int load_gpt2_v3(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gpt2_model &m = *gpt2_ctx_v3;
    const int r = load_gpt_model(
        attempt, m,
        [&](gpt2_model &model) {
            // The loader answers only yes or no, which is turned into LOAD_OK or LOAD_FAILED.
            // LOAD_RETRY cannot arise, so the empty notice is never printed and the older GPT-2
            // formats in load_model's chain are not tried.
            return gpt2_model_load(generation_params->model, model, *vocab, attempt.format, attempt.inputs->gpu_layers)
                       ? LOAD_OK
                       : LOAD_FAILED;
        },
        "");
    if (r != LOAD_OK) return r;
    // test evaluation; its result is not examined
    gpt2_eval(m, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token, test_scratch());
    return LOAD_OK;
}

bool eval_gpt2_v3(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return gpt2_eval(*gpt2_ctx_v3, threads, n_past, tokens, *runner_logits, mem_per_token, true);
}

// The limit is kv_n_ctx here, where the other three families use hparams.n_ctx.
int32_t gpt2_v3_capacity() { return gpt2_ctx_v3->ctx ? gpt2_ctx_v3->kv_n_ctx : 0; }

// --- GPT-NeoX, formats 405 and 406

bool serves_neox_v3(int f) { return f == FF_NEOX_V3_PAR_RES || f == FF_NEOX_V3_NO_PAR_RES; }

int load_neox_v3(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gpt_neox_model &m = *neox_ctx_v3;
    m.hparams.rope_freq_base = attempt.rope_freq_base;
    m.hparams.rope_freq_scale = attempt.rope_freq_scale;
    const int r = load_gpt_model(
        attempt, m,
        [&](gpt_neox_model &model) {
            // The loader's own answer is passed through, so it may be LOAD_RETRY; load_model then
            // tries FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES and, after another retry answer,
            // FF_NEOX_V2_EARLY_TYPES, both served by family_gpt_v2.cpp.
            return gpt_neox_model_load(generation_params->model, model, *vocab, attempt.format,
                                       attempt.inputs->gpu_layers);
        },
        "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...");
    if (r != LOAD_OK) return r;
    // test evaluation; its result is not examined
    gpt_neox_eval(m, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token, test_scratch());
    return LOAD_OK;
}

bool eval_neox_v3(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return gpt_neox_eval(*neox_ctx_v3, threads, n_past, tokens, *runner_logits, mem_per_token, true);
}

int32_t neox_v3_capacity() { return neox_ctx_v3->ctx ? neox_ctx_v3->hparams.n_ctx : 0; }

// --- MPT, format 500

bool serves_mpt_v3(int f) { return f == FF_MPT_V3; }

// Takes no rope values from the attempt, and a failure is final: the loader's bool yields no
// LOAD_RETRY, and load_model has no further formats for MPT.
int load_mpt_v3(const qmre::load_attempt &attempt) {
    using namespace qmre;
    mpt_model &m = *mpt_ctx_v3;
    const int r = load_gpt_model(
        attempt, m,
        [&](mpt_model &model) {
            return mpt_model_load(generation_params->model, model, *vocab, attempt.inputs->gpu_layers) ? LOAD_OK
                                                                                                       : LOAD_FAILED;
        },
        "");
    if (r != LOAD_OK) return r;
    // test evaluation of the last token's logits; its result is not examined
    mpt_eval(m, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, false, mem_per_token, test_scratch());
    return LOAD_OK;
}

bool eval_mpt_v3(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return mpt_eval(*mpt_ctx_v3, threads, n_past, tokens, *runner_logits, false, mem_per_token, true);
}

int32_t mpt_v3_capacity() { return mpt_ctx_v3->ctx ? mpt_ctx_v3->hparams.n_ctx : 0; }

} // namespace

namespace qmre {

const runner_family gptj_v3_family =
    gpt_family_entry("gptj_v3", serves_gptj_v3, load_gptj_v3, eval_gptj_v3, gptj_v3_capacity, gpt_eos);
const runner_family gpt2_v3_family =
    gpt_family_entry("gpt2_v3", serves_gpt2_v3, load_gpt2_v3, eval_gpt2_v3, gpt2_v3_capacity, gpt_eos);
const runner_family neox_v3_family =
    gpt_family_entry("neox_v3", serves_neox_v3, load_neox_v3, eval_neox_v3, neox_v3_capacity, zero_eos);
// With zero_eos the end of sequence is token 0 whatever the vocabulary size, where gpt_eos would
// give 50256 from 50257 entries on.
const runner_family mpt_v3_family =
    gpt_family_entry("mpt_v3", serves_mpt_v3, load_mpt_v3, eval_mpt_v3, mpt_v3_capacity, zero_eos);

} // namespace qmre
