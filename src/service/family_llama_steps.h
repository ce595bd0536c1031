// Steps that the LLaMA-runtime families of the dispatcher share: their context's batch
// size, batches split to it, the tensor split of the load record, the LoRA step and the
// test evaluation of the tokens 1 to 4.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qmre.h"

namespace qmre {

// The batch size the LLaMA contexts are made with: the BLAS batch size (at least 1).
int32_t llama_family_batch();

// Evaluates `tokens` from position `past` in pieces of at most llama_family_batch()
// tokens; `eval` (tokens, count, position of the first) answers true on success. False at
// the first piece that fails, or for no tokens.
bool eval_in_batches(const std::vector<int32_t> &tokens, int32_t past,
                     const std::function<bool(const int32_t *, int32_t, int32_t)> &eval);

// The record's tensor split copied into `split` (16 entries); true when any entry is not 0.
bool copy_tensor_split(const load_model_inputs &in, float *split, int n_split);

// The LoRA step: when the load names an adapter, prints the notices and applies it with
// `apply` (adapter path, base model path or NULL) answering 0 on success, or fails without
// `apply`. False after the failure message.
bool apply_lora_step(const std::function<int(const char *, const char *)> &apply);

// The test evaluation of the tokens 1 to 4 that the vocabulary holds; prints the notice
// when it fails (the load goes on).
void llama_test_evaluation(const std::function<bool(std::vector<int32_t> &)> &eval);

} // namespace qmre
