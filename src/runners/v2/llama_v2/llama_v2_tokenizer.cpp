// The version-2 LLaMA tokenizers: the scored-merge tokenizer of the versioned files, the
// older dynamic programme of unversioned GGML files, and token texts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "runners/v2/llama_v2/llama_v2_internal.h"

namespace {

struct llama_v2_sp_symbol {
    using index = int;
    index prev;
    index next;
    const char *text;
    size_t n;
};

struct llama_v2_sp_bigram {
    struct comparator {
        bool operator()(const llama_v2_sp_bigram &l, const llama_v2_sp_bigram &r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llama_v2_sp_bigram>;
    using queue = std::priority_queue<llama_v2_sp_bigram, queue_storage, comparator>;
    llama_v2_sp_symbol::index left;
    llama_v2_sp_symbol::index right;
    float score;
    size_t size;
};

// The byte length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t utf8_len(char src) {
    const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t highbits = static_cast<uint8_t>(src) >> 4;
    return lookup[highbits];
}

struct llama_v2_tokenizer {
    explicit llama_v2_tokenizer(const llama_v2_vocab &vocab) : vocab_(vocab) {}

    void tokenize(const std::string &text, std::vector<llama_v2_vocab::id> &output) {
        // split string into utf8 chars
        int index = 0;
        size_t offs = 0;
        while (offs < text.size()) {
            llama_v2_sp_symbol sym;
            const size_t char_len = std::min(text.size() - offs, utf8_len(text[offs]));
            sym.text = text.c_str() + offs;
            sym.n = char_len;
            offs += char_len;
            sym.prev = index - 1;
            sym.next = offs == text.size() ? -1 : index + 1;
            index++;
            symbols_.emplace_back(sym);
        }

        // seed the work queue with all possible 2-character tokens.
        for (size_t i = 1; i < symbols_.size(); ++i) try_add_bigram((int)i - 1, (int)i);

        // keep substituting the highest frequency pairs for as long as we can.
        while (!work_queue_.empty()) {
            auto bigram = work_queue_.top();
            work_queue_.pop();

            auto &left_sym = symbols_[bigram.left];
            auto &right_sym = symbols_[bigram.right];

            // if one of the symbols already got merged, skip it.
            if (left_sym.n == 0 || right_sym.n == 0 || left_sym.n + right_sym.n != bigram.size) continue;

            // merge the right sym into the left one
            left_sym.n += right_sym.n;
            right_sym.n = 0;

            // remove the right sym from the chain
            left_sym.next = right_sym.next;
            if (right_sym.next >= 0) symbols_[right_sym.next].prev = bigram.left;

            // find more substitutions
            try_add_bigram(left_sym.prev, bigram.left);
            try_add_bigram(bigram.left, left_sym.next);
        }

        for (int i = symbols_.empty() ? -1 : 0; i != -1; i = symbols_[i].next) {
            auto &symbol = symbols_[i];
            auto token = vocab_.token_to_id.find(std::string(symbol.text, symbol.n));

            if (token == vocab_.token_to_id.end()) {
                // output any symbols that did not form tokens as bytes.
                for (int j = 0; j < (int)symbol.n; ++j) {
                    llama_v2_vocab::id token_id = static_cast<uint8_t>(symbol.text[j]) + 3;
                    output.push_back(token_id);
                }
            } else {
                output.push_back((*token).second);
            }
        }
    }

private:
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;

        const std::string text = std::string(symbols_[left].text, symbols_[left].n + symbols_[right].n);
        auto token = vocab_.token_to_id.find(text);

        if (token == vocab_.token_to_id.end()) return;

        if (static_cast<size_t>((*token).second) >= vocab_.id_to_token.size()) return;

        const auto &tok_score = vocab_.id_to_token[(*token).second];

        llama_v2_sp_bigram bigram;
        bigram.left = left;
        bigram.right = right;
        bigram.score = tok_score.score;
        bigram.size = text.size();
        work_queue_.push(bigram);
    }

    const llama_v2_vocab &vocab_;
    std::vector<llama_v2_sp_symbol> symbols_;
    llama_v2_sp_bigram::queue work_queue_;
};

// Copies a token list into the caller's array, or answers minus its length after the message
// when the array is too short.
int copy_out(const char *func, const std::vector<llama_v2_token> &res, llama_v2_token *tokens, int n_max_tokens) {
    if (n_max_tokens < 0 || res.size() > (size_t)n_max_tokens) {
        fprintf(stderr, "%s: too many tokens\n", func);
        return -((int)std::min(res.size(), (size_t)INT32_MAX));
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int)res.size();
}

// The string form's capacity for the older tokenizer.
constexpr int legacy_max_tokens = 8096;

} // namespace

void llama_v2_tokenize_with_vocab(const llama_v2_vocab &vocab, const std::string &text,
                                  std::vector<llama_v2_token> &output) {
    llama_v2_tokenizer tokenizer(vocab);
    tokenizer.tokenize(text, output);
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab &vocab, const std::string &text, bool bos) {
    std::vector<llama_v2_token> res;
    const size_t len = text.size();

    // best score of a split of the text up to each position, and the last piece of that split
    // (-1 where no split ends: id 0 is a piece like any other)
    std::vector<int64_t> score(len + 1, 0);
    std::vector<llama_v2_token> prev(len + 1, -1);

    for (size_t i = 0; i < len; i++) {
        const size_t max_len = std::min(len - i, (size_t)18);
        for (size_t sub_len = 1; sub_len <= max_len; sub_len++) {
            auto token = vocab.token_to_id.find(text.substr(i, sub_len));
            if (token != vocab.token_to_id.end()) {
                const int64_t token_score = (int64_t)(sub_len * sub_len);
                const int64_t local_score = score[i] + token_score;
                const size_t next = i + sub_len;
                if (score[next] < local_score) {
                    score[next] = local_score;
                    prev[next] = (*token).second;
                }
            }
        }
    }

    // backward pass
    size_t i = len;
    while (i > 0) {
        const llama_v2_token token_id = prev[i];
        if (token_id < 0) {
            printf("failed to tokenize string!\n");
            break;
        }
        res.push_back(token_id);
        i -= vocab.id_to_token[token_id].text.size();
    }

    if (bos) res.push_back(llama_v2_token_bos());

    // pieces were added in reverse order, so reverse again
    std::reverse(res.begin(), res.end());

    return res;
}

int legacy_llama_v2_tokenize(struct llama_v2_context *ctx, const char *text, llama_v2_token *tokens,
                             int n_max_tokens, bool add_bos) {
    const std::vector<llama_v2_token> res = legacy_llama_v2_tokenize(ctx->vocab, text, add_bos);
    return copy_out("legacy_llama_v2_tokenize", res, tokens, n_max_tokens);
}

extern "C" std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context *ctx,
                                                                const std::string &text, bool add_bos) {
    std::vector<llama_v2_token> res(legacy_max_tokens);
    const int n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    // a text that needs more ids than the list holds gives none
    res.resize(n < 0 ? 0 : (size_t)n);
    return res;
}

extern "C" int llama_v2_tokenize(struct llama_v2_context *ctx, const char *text, llama_v2_token *tokens,
                                 int n_max_tokens, bool add_bos) {
    const std::string str(text);
    std::vector<llama_v2_token> res;
    if (str.empty()) return 0;
    if (add_bos) res.push_back(llama_v2_token_bos());
    llama_v2_tokenize_with_vocab(ctx->vocab, str, res);
    return copy_out("llama_v2_tokenize", res, tokens, n_max_tokens);
}

std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context *ctx, const std::string &text, bool add_bos) {
    // every id covers at least one byte of the text
    std::vector<llama_v2_token> res(text.size() + (int)add_bos);
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    res.resize(n < 0 ? 0 : (size_t)n);
    return res;
}

extern "C" {

const char *llama_v2_token_to_str(const struct llama_v2_context *ctx, llama_v2_token token) {
    if (token < 0 || (size_t)token >= ctx->vocab.id_to_token.size()) return nullptr;
    return ctx->vocab.id_to_token[token].text.c_str();
}

llama_v2_token llama_v2_token_bos() { return 1; }

llama_v2_token llama_v2_token_eos() { return 2; }

llama_v2_token llama_v2_token_nl() { return 13; }

} // extern "C"
