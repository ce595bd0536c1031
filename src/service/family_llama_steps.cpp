/*
 * Runs the load and evaluation steps around a runtime that is reached only through the callbacks
 * passed in. Settings come from the shared service state, so a loader must set n_vocab before the
 * test evaluation.
 */
#include "service/family_llama_steps.h"

#include <algorithm>
#include <cstdio>

#include "service/service_state.h"

namespace qmre {

int32_t llama_family_batch() { return n_blas_batch > 0 ? n_blas_batch : 1; }

bool eval_in_batches(const std::vector<int32_t> &tokens, int32_t past,
                     const std::function<bool(const int32_t *, int32_t, int32_t)> &eval) {
    if (tokens.empty()) return false;
    const size_t step = (size_t)llama_family_batch();
    // With a step of 512, 1200 tokens from past 10 go out as 512, 512 and 176 at positions 10, 522
    // and 1034.
    for (size_t done = 0; done < tokens.size(); done += step) {
        const int32_t count = (int32_t)std::min(step, tokens.size() - done);
        if (!eval(tokens.data() + done, count, past + (int32_t)done)) return false;
    }
    return true;
}

bool copy_tensor_split(const load_model_inputs &in, float *split, int n_split) {
    bool any = false;
    // Entries past QMRE_TENSOR_SPLIT_MAX stay as the caller left them.
    for (int i = 0; i < n_split && i < QMRE_TENSOR_SPLIT_MAX; ++i) {
        split[i] = in.tensor_split[i];
        any = any || in.tensor_split[i] != 0.0f;
    }
    return any;
}

bool apply_lora_step(const std::function<int(const char *, const char *)> &apply) {
    if (lora_filename->empty()) return true;
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename->c_str());
    const char *base = nullptr;
    if (!lora_base->empty()) {
        printf("Using LORA base model: %s\n", lora_base->c_str());
        base = lora_base->c_str();
    }
    fflush(stdout);
    // A missing callback counts as error 1, so a requested adapter is never skipped silently.
    const int err = apply ? apply(lora_filename->c_str(), base) : 1;
    if (err != 0) {
        fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
        return false;
    }
    return true;
}

void llama_test_evaluation(const std::function<bool(std::vector<int32_t> &)> &eval) {
    std::vector<int32_t> test;
    for (int32_t t = 1; t <= 4; ++t) {
        // A vocabulary of 3 leaves tokens 1 and 2; an empty list prints the notice without calling
        // eval.
        if (t < n_vocab) test.push_back(t);
    }
    if (test.empty() || !eval(test)) printf("\nLLAMA EVAL returned nonzero!\n");
}

} // namespace qmre
