// The middle-generation GPT-J, GPT-2 and GPT-NeoX files in the service: the layout switch of
// tensor library v2 set by format, loading with the test evaluations and their retry answers
// (GPT-J's two-evaluation test, GPT-NeoX's RedPajama probe), batch evaluation into the shared
// logits, the word vocabulary.
#include "service/family_gpt_v2.h"

#include <cstdio>

#include "runners/v2/gpt_v2_common.h"
#include "service/family_gpt_common.h"
#include "support/gpt_vocab.h"
#include "tensor/v2/ggml_v2.h"

// Each slot is filled by its family's load function and read by the matching eval and capacity
// functions. The formats of one family share a slot, so a retry may load over what the attempt
// before it left.
qmre::process_record<gptj_v2_model> gptj_ctx_v2;
qmre::process_record<gpt2_v2_model> gpt2_ctx_v2;
qmre::process_record<gpt_neox_v2_model> neox_ctx_v2;

namespace {

// --- GPT-J, formats 102 and 103

bool serves_gptj_v2(int f) { return f == FF_GPTJ_V2 || f == FF_GPTJ_V2_UNSHUFFLED; }

// Loads, then evaluates two different token lists from position 0 and compares their logits, since
// a successful load alone does not prove the layout right. LOAD_RETRY makes load_model go on to
// the next format of its chain; LOAD_FAILED ends the load.
int load_gptj_v2(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gptj_v2_model &m = *gptj_ctx_v2;
    // Written on every load, true or false: a retry from FF_GPTJ_V2_UNSHUFFLED to FF_GPTJ_V2 has
    // to turn off what the attempt before turned on, and must do so ahead of the loader.
    SetQuantsUnshuffled(attempt.format == FF_GPTJ_V2_UNSHUFFLED);
    const int r = load_gpt_model(
        attempt, m,
        [&](gptj_v2_model &model) {
            return gptj_v2_model_load(generation_params->model, model, *vocab, attempt.inputs->gpu_layers);
        },
        "\nTensor Transposition Detected! Retrying GPT-J model loading...");
    if (r != LOAD_OK) return r;

    const int threads = generation_params->n_threads;
    gptj_v2_eval(m, threads, 0, gpt_test_tokens, *runner_logits, mem_per_token);
    // Copied, because the second evaluation writes its logits into the same vector.
    const std::vector<float> first = *runner_logits;
    // Emptied so that a second evaluation that yields nothing is seen as empty and passes the
    // test; left-over logits would equal the copy and force a retry.
    runner_logits->clear();
    gptj_v2_eval(m, threads, 0, gptj_second_test_tokens, *runner_logits, mem_per_token);
    if (gptj_bad_test_logits(first, *runner_logits)) {
        printf("\nBad Logits detected! Retrying GPT-J model loading...");
        fflush(stdout);
        // The retry can come back to this very record under FF_GPTJ_V2, so the rejected model is
        // released first.
        gpt_v2::release_model(m);
        return LOAD_RETRY;
    }
    return LOAD_OK;
}

bool eval_gptj_v2(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return gptj_v2_eval(*gptj_ctx_v2, threads, n_past, tokens, *runner_logits, mem_per_token);
}

int32_t gptj_v2_capacity() { return gptj_ctx_v2->ctx ? gptj_ctx_v2->hparams.n_ctx : 0; }

// --- GPT-2, formats 201 and 202

bool serves_gpt2_v2(int f) { return f == FF_GPT2_V2 || f == FF_GPT2_V2_UNSHUFFLED; }

// Only the loader can ask for a retry here: once it answers LOAD_OK the load stands, whatever the
// evaluation gives. Loader and evaluation both receive the format.
int load_gpt2_v2(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gpt2_v2_model &m = *gpt2_ctx_v2;
    SetQuantsUnshuffled(attempt.format == FF_GPT2_V2_UNSHUFFLED);
    const int r = load_gpt_model(
        attempt, m,
        [&](gpt2_v2_model &model) {
            return gpt2_v2_model_load(generation_params->model, model, *vocab, attempt.format,
                                      attempt.inputs->gpu_layers);
        },
        "\nTensor Transposition Detected! Retrying GPT-2 model loading...");
    if (r != LOAD_OK) return r;
    // test evaluation; its result is not examined
    gpt2_v2_eval(m, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token, attempt.format);
    return LOAD_OK;
}

bool eval_gpt2_v2(FileFormat format, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return gpt2_v2_eval(*gpt2_ctx_v2, threads, n_past, tokens, *runner_logits, mem_per_token, format);
}

// Takes the limit from kv_n_ctx, not from hparams.n_ctx, which load_gpt_model presets before the
// loader runs.
int32_t gpt2_v2_capacity() { return gpt2_ctx_v2->ctx ? gpt2_ctx_v2->kv_n_ctx : 0; }

// --- GPT-NeoX, formats 400 to 404

bool serves_neox_v2(int f) { return f >= FF_NEOX_V2_EARLY_TYPES && f <= FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES; }

// The index of the largest logit, the first of equals; -1 for none.
int argmax(const std::vector<float> &logits) {
    int best = -1;
    for (size_t i = 0; i < logits.size(); ++i) {
        // A NaN at index 0 stays the answer, as no comparison with it holds; a later NaN never
        // replaces best.
        if (best < 0 || logits[i] > logits[size_t(best)]) best = int(i);
    }
    return best;
}

// A file of the old RedPajama layout read as 401 continues "1 2 3 4 5 6 7" with "8" only
// when its residuals are computed one after the other.
bool redpajama_probe(gpt_neox_v2_model &m) {
    using namespace qmre;
    const std::vector<int> tokens = gpt_tokenize(*vocab, "1 2 3 4 5 6 7");
    const int32_t par_res = m.hparams.par_res;
    // Changed for this one evaluation and put back before the answer is judged, so a model the
    // probe does not reject keeps its own setting.
    m.hparams.par_res = 0;
    // a probe that cannot run predicts nothing
    runner_logits->clear();
    gpt_neox_v2_eval(m, generation_params->n_threads, 0, tokens, *runner_logits, mem_per_token);
    m.hparams.par_res = par_res;
    const int t = argmax(*runner_logits);
    if (t < 0) return false;
    const std::string text = vocab->id_to_token[t];
    const size_t at = text.find('8');
    // Lets one character stand before the digit: "8" is found at 0 and " 8" at 1, while " 18"
    // gives 2 and a text without it npos, both false.
    return at == 0 || at == 1;
}

int load_neox_v2(const qmre::load_attempt &attempt) {
    using namespace qmre;
    gpt_neox_v2_model &m = *neox_ctx_v2;
    SetQuantsUnshuffled(attempt.format == FF_NEOX_V2_UNSHUFFLED_PAR_RES ||
                        attempt.format == FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES);
    const int r = load_gpt_model(
        attempt, m,
        [&](gpt_neox_v2_model &model) {
            return gpt_neox_v2_model_load(generation_params->model, model, *vocab, attempt.format);
        },
        "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...");
    if (r != LOAD_OK) return r;

    gpt_neox_v2_eval(m, generation_params->n_threads, 0, gpt_test_tokens, *runner_logits, mem_per_token);
    // Emptiness is tested before element 0 is read. Only FF_NEOX_V2 is probed, so the retry as
    // FF_NEOX_V2_REDPAJAMA cannot be sent on by the probe again.
    if (runner_logits->empty() || attempt.format != FF_NEOX_V2 || is_nan_bits((*runner_logits)[0])) return LOAD_OK;
    if (redpajama_probe(m)) {
        printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n");
        fflush(stdout);
        gpt_v2::release_model(m);
        return LOAD_RETRY;
    }
    return LOAD_OK;
}

bool eval_neox_v2(FileFormat, std::vector<int32_t> &tokens, int32_t n_past, int32_t threads, bool) {
    using namespace qmre;
    return gpt_neox_v2_eval(*neox_ctx_v2, threads, n_past, tokens, *runner_logits, mem_per_token);
}

int32_t neox_v2_capacity() { return neox_ctx_v2->ctx ? neox_ctx_v2->hparams.n_ctx : 0; }

} // namespace

namespace qmre {

const runner_family gptj_v2_family =
    gpt_family_entry("gptj_v2", serves_gptj_v2, load_gptj_v2, eval_gptj_v2, gptj_v2_capacity, gpt_eos);
const runner_family gpt2_v2_family =
    gpt_family_entry("gpt2_v2", serves_gpt2_v2, load_gpt2_v2, eval_gpt2_v2, gpt2_v2_capacity, gpt_eos);
const runner_family neox_v2_family =
    gpt_family_entry("neox_v2", serves_neox_v2, load_neox_v2, eval_neox_v2, neox_v2_capacity, zero_eos);

} // namespace qmre
