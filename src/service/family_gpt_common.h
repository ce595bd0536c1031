// What the service's GPT-family entries of every generation share: the logits they leave,
// their end-of-sequence tokens, the test tokens of a load and GPT-J's bad-logits test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "qmre.h"
#include "service/format_detection.h"
#include "service/generation.h"
#include "service/service_state.h"

namespace qmre {

// The failure line of the GPT-family and MPT branches of a load.
constexpr const char *gpt_load_failed = "%s: failed to load model from '%s'\n";

// The tokens of a load's test evaluation, and GPT-J's second one.
extern const std::vector<int> gpt_test_tokens;
extern const std::vector<int> gptj_second_test_tokens;

// The logits of the last GPT-family evaluation (runner_logits); null when there are none.
float *gpt_runner_logits(size_t &count);

// End of sequence: 50256 in a vocabulary that holds it, else 0 (GPT-J and GPT-2); always 0.
int32_t gpt_eos(FileFormat, int32_t vocab_size);
int32_t zero_eos(FileFormat, int32_t);

// A NaN: exponent bits all ones and a mantissa that is not zero (an infinity is none).
bool is_nan_bits(float f);

// GPT-J's test of its two test evaluations A and B: a file of a neighbouring layout loads but
// computes nothing sensible. True when B starts with a NaN or the first five values of A and
// B are equal (a comparison with a NaN counting as equal); false when B is empty, and after
// "Logit array sizes are bad" when either holds 4 values or fewer or they differ in length.
bool gptj_bad_test_logits(const std::vector<float> &a, const std::vector<float> &b);

// The entry of a GPT-family runner of the middle or newest generation: any batch size; an
// evaluation overwrites the caches from its position on, so nothing needs cutting; prompt
// batches may use the BLAS batch size; the word vocabulary tokenizes.
constexpr runner_family gpt_family_entry(const char *name, bool (*serves)(int), int (*load)(const load_attempt &),
                                         bool (*eval)(FileFormat, std::vector<int32_t> &, int32_t, int32_t, bool),
                                         int32_t (*capacity)(), int32_t (*eos)(FileFormat, int32_t)) {
    return {name,
            serves,
            load,
            eval,
            gpt_runner_logits,
            nullptr,
            capacity,
            nullptr,
            nullptr,
            nullptr,
            tokenize_word_vocab,
            token_text_word_vocab,
            eos,
            reuse_kind::prefix,
            true,
            false};
}

// The load steps every GPT-family entry shares: the measured memory per token and the logits
// belong to the model they came from, the attempt's context length is the preset, a failed
// load (the failure line) or a retry answer (the family's notice) ends the attempt at once.
// LOAD_OK leaves the vocabulary size set.
template <class Model, class Load>
int load_gpt_model(const load_attempt &attempt, Model &model, Load load, const char *retry_notice) {
    mem_per_token = 0;
    runner_logits->clear();
    model.hparams.n_ctx = attempt.context_length;
    const int r = load(model);
    if (r == LOAD_FAILED) {
        fprintf(stderr, gpt_load_failed, "gpttype_load_model", generation_params->model.c_str());
        return LOAD_FAILED;
    }
    if (r == LOAD_RETRY) {
        printf("%s", retry_notice);
        fflush(stdout);
        return LOAD_RETRY;
    }
    n_vocab = model.hparams.n_vocab;
    return LOAD_OK;
}

} // namespace qmre
