/*
 * Puts the runtime's tokenizing, detokenizing and batch calls into terms of strings and vectors. A
 * text goes through the tokenizer into a vector that is resized to the count the tokenizer
 * reports; the context form takes the context's model and calls the model form. Batches are filled
 * one token per call, with the token count serving as the next free index.
 */
#include "common/common_helpers.h"

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void helper_fatal(int line, const char *cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", "common", line, cond);
    fflush(stderr);
    abort();
}
} // namespace

void llama_batch_clear(llama_batch &batch) { batch.n_tokens = 0; }

void llama_batch_add(llama_batch &batch, llama_token id, llama_pos pos, const std::vector<llama_seq_id> &seq_ids,
                     bool logits) {
    // The count moves on only after every field of this slot is set.
    const int32_t i = batch.n_tokens;
    batch.token[i] = id;
    batch.pos[i] = pos;
    batch.n_seq_id[i] = (int32_t)seq_ids.size();
    for (size_t k = 0; k < seq_ids.size(); ++k) batch.seq_id[i][k] = seq_ids[k];
    batch.logits[i] = logits;
    batch.n_tokens++;
}

bool llama_should_add_bos_token(const llama_model *model) {
    // The model's own answer decides unless it is -1; then only a SentencePiece vocabulary gets
    // the token.
    const int add_bos = llama_add_bos_token(model);
    if (add_bos != -1) return add_bos != 0;
    return llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}

std::vector<llama_token> llama_tokenize(const llama_model *model, const std::string &text, bool add_bos,
                                        bool special) {
    // The buffer functions count in int: a text beyond that cannot be tokenized here.
    if (text.size() >= (size_t)INT32_MAX - 1) return {};
    const int text_len = (int)text.size();
    std::vector<llama_token> result((size_t)text_len + (add_bos ? 1 : 0));
    int n = llama_tokenize(model, text.data(), text_len, result.data(), (int)result.size(), add_bos, special);
    // A negative result is the needed size negated: -7 resizes to 7, and the second call must then
    // return exactly 7.
    if (n < 0) {
        result.resize((size_t)-(int64_t)n);
        const int check = llama_tokenize(model, text.data(), text_len, result.data(), (int)result.size(), add_bos,
                                         special);
        if (check != -n) helper_fatal(__LINE__, "check == -n_tokens");
    } else {
        result.resize((size_t)n);
    }
    return result;
}

std::vector<llama_token> llama_tokenize(const llama_context *ctx, const std::string &text, bool add_bos,
                                        bool special) {
    return llama_tokenize(llama_get_model(ctx), text, add_bos, special);
}

std::string llama_detokenize_spm(llama_context *ctx, const std::vector<llama_token> &tokens) {
    const llama_token bos = llama_token_bos(llama_get_model(ctx));
    std::string result;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string piece = llama_token_to_piece(ctx, tokens[i]);
        // The index of the first piece of real text: 1 after a leading beginning-of-sequence
        // token, else 0.
        const size_t first = (!tokens.empty() && tokens[0] == bos) ? 1 : 0;
        if (i == first && !piece.empty() && piece[0] == ' ') piece.erase(0, 1);
        result += piece;
    }
    return result;
}

std::string llama_detokenize_bpe(llama_context *ctx, const std::vector<llama_token> &tokens) {
    std::string result;
    for (const llama_token t : tokens) result += llama_token_to_piece(ctx, t);
    return result;
}
