// Text to tokens with the scored vocabulary of the file (the SentencePiece-style merge of
// characters, then the one-byte texts for what no piece covers), token texts, the whole
// vocabulary, the fixed special ids and the context's output buffers.
#include <algorithm>
#include <stdexcept>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/vocab/llama_tokenizer.h"

namespace {

// One object serves one text: tokenize() lets the merge fill symbols_ and then reads that list
// back. It keeps a reference to the vocabulary, so it must not outlive the model that owns it.
struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab &vocab) : vocab_(vocab) {}

    // Appends the tokens of a non-empty text.
    void tokenize(const std::string &text, std::vector<llama_v3_vocab::id> &output) {
        const llama_v3_vocab &vocab = vocab_;
        // The merge asks the callback for the score of a joined text and leaves its result in
        // symbols_.
        llm_spm_merge(
            text, symbols_,
            [&vocab](const std::string &joined, float &score) { return llm_spm_token_score(vocab, joined, score); },
            nullptr);

        // The symbols form a chain linked by index, starting at 0 and ending at -1, so this walks
        // the surviving pieces in text order. Index 0 is read without a test, which is why the
        // text must not be empty.
        for (int i = 0; i != -1; i = symbols_[i].next) {
            const llm_symbol &symbol = symbols_[i];
            // A symbol is a pointer and a length with no terminator of its own, so the key is
            // built from exactly that many bytes.
            auto token = vocab.token_to_id.find(std::string(symbol.text, symbol.length));
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            // no piece: one token per byte, the one whose text is that byte
            for (size_t j = 0; j < symbol.length; ++j) {
                // For example, an unknown piece of the two bytes C3 A9 gives two lookups, each
                // with a one-byte string, and two tokens.
                auto byte = vocab.token_to_id.find(std::string(1, symbol.text[j]));
                if (byte == vocab.token_to_id.end()) {
                    throw std::out_of_range(llama_util_format_string(
                        "the vocabulary has no token for the piece '%s' nor for its byte 0x%02X",
                        std::string(symbol.text, symbol.length).c_str(), (unsigned)(uint8_t)symbol.text[j]));
                }
                output.push_back(byte->second);
            }
        }
    }

private:
    const llama_v3_vocab &vocab_;
    std::vector<llm_symbol> symbols_;
};

// The tokens of a text (cut at its first NUL byte), raising std::out_of_range when a byte
// of an unknown piece has no token.
std::vector<llama_v3_token> tokenize_text(const llama_v3_vocab &vocab, const std::string &text, bool add_bos) {
    std::vector<llama_v3_token> out;
    // Without a NUL byte find() gives npos and substr() takes the whole text; "ab", NUL, "cd"
    // becomes "ab".
    const std::string cut = text.substr(0, text.find('\0'));
    // An empty text gives no tokens at all, not even the beginning token when add_bos is set. The
    // return also keeps the tokenizer's non-empty precondition.
    if (cut.empty()) return out;
    if (add_bos) out.push_back(llama_v3_token_bos());
    llama_v3_tokenizer tokenizer(vocab);
    tokenizer.tokenize(cut, out);
    return out;
}

} // namespace

// Returns the number of tokens written, or the negated number needed when the room is too small: 5
// tokens with room for 3 give -5 and leave `tokens` untouched, so a caller can enlarge its array
// and call again.
int llama_v3_tokenize_with_model(const struct llama_v3_model *model, const char *text, llama_v3_token *tokens,
                                 int n_max_tokens, bool add_bos) {
    const char *f = "llama_v3_tokenize_with_model";
    std::vector<llama_v3_token> res;
    try {
        // Tested before the call because building a std::string from a null pointer is undefined;
        // throwing here sends it through the same handler as a failed lookup.
        if (!text) throw std::logic_error("no text");
        res = tokenize_text(model->vocab, text, add_bos);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: cannot tokenize the text: %s\n", f, err.what());
        return LLAMA_V3_TOKENIZE_ERROR;
    }
    if (n_max_tokens < (int)res.size()) {
        LLAMA_V3_LOG_ERROR("%s: too many tokens\n", f);
        return -((int)res.size());
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int)res.size();
}

int llama_v3_tokenize(struct llama_v3_context *ctx, const char *text, llama_v3_token *tokens, int n_max_tokens,
                      bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

// Unlike the pointer form, this one lets the std::out_of_range of an uncovered byte reach the
// caller.
std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context *ctx, const std::string &text, bool add_bos) {
    return tokenize_text(ctx->model.vocab, text, add_bos);
}

int llama_v3_get_vocab_from_model(const struct llama_v3_model *model, const char **strings, float *scores,
                                  int capacity) {
    // The smaller of the two counts bounds both arrays, so a capacity below the vocabulary size
    // gives just the first entries.
    const int n = std::min(capacity, (int)model->vocab.id_to_token.size());
    for (int i = 0; i < n; ++i) {
        // The pointers refer to the model's own strings: the caller must not free them, nor use
        // them after the model is gone.
        strings[i] = model->vocab.id_to_token[i].text.c_str();
        scores[i] = model->vocab.id_to_token[i].score;
    }
    return n;
}

int llama_v3_get_vocab(const struct llama_v3_context *ctx, const char **strings, float *scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}

const char *llama_v3_token_to_str_with_model(const struct llama_v3_model *model, llama_v3_token token) {
    if (token < 0 || (size_t)token >= model->vocab.id_to_token.size()) return nullptr;
    return model->vocab.id_to_token[token].text.c_str();
}

const char *llama_v3_token_to_str(const struct llama_v3_context *ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}

// The special ids are constants, not looked up in the vocabulary; tokenize_text puts this one in
// front without checking that the model has it.
llama_v3_token llama_v3_token_bos(void) { return 1; }

llama_v3_token llama_v3_token_eos(void) { return 2; }

llama_v3_token llama_v3_token_nl(void) { return 13; }

// Points into the context's own vector, so it holds only until that vector is resized or the
// context is freed.
float *llama_v3_get_logits(struct llama_v3_context *ctx) { return ctx->logits.data(); }

float *llama_v3_get_embeddings(struct llama_v3_context *ctx) { return ctx->embedding.data(); }
