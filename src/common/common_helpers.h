// String and vector forms of the runtime's tokenizing, token-list detokenizing, the
// beginning-of-sequence decision and one-token-at-a-time batch filling.
#pragma once

#include <string>
#include <vector>

#include "runtime/llama.h"

// Sets the batch's token count to 0 (its arrays keep their contents).
void llama_batch_clear(struct llama_batch &batch);
// Appends one token; the batch's arrays must have room for it and for every sequence id.
void llama_batch_add(struct llama_batch &batch, llama_token id, llama_pos pos, const std::vector<llama_seq_id> &seq_ids,
                     bool logits);

// Whether prompts for this model start with the beginning-of-sequence token.
bool llama_should_add_bos_token(const struct llama_model *model);

// The tokens of a text (the buffer is sized by the tokenizer's own answer).
std::vector<llama_token> llama_tokenize(const struct llama_model *model, const std::string &text, bool add_bos,
                                        bool special = false);
std::vector<llama_token> llama_tokenize(const struct llama_context *ctx, const std::string &text, bool add_bos,
                                        bool special = false);

// Token lists back to text: SentencePiece vocabularies drop the leading space of the
// first piece after a leading beginning-of-sequence token; BPE pieces are joined as they are.
std::string llama_detokenize_spm(struct llama_context *ctx, const std::vector<llama_token> &tokens);
std::string llama_detokenize_bpe(struct llama_context *ctx, const std::vector<llama_token> &tokens);
