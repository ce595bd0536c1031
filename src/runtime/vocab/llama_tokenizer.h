// Text to tokens for GGUF vocabularies: the tokenizer entry with special-token splitting,
// the SentencePiece-style tokenizer, the token of a raw byte, and the entry of the
// byte-level BPE tokenizers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "runtime/vocab/llama_vocab.h"

// The token of a raw byte: "<0xXX>" in SPM vocabularies, the byte's alphabet character in
// BPE ones; std::out_of_range when the vocabulary lacks it.
llama_token llama_token_from_byte(const llama_vocab &vocab, uint8_t ch);

// Tokenizes `raw_text`, with the BOS token first when add_bos and the vocabulary has one,
// cutting the special-token texts out first when `special`.
std::vector<llama_token> llama_vocab_tokenize(const llama_vocab &vocab, const std::string &raw_text, bool add_bos,
                                              bool special);

struct llm_symbol {
    using index = int;
    index prev;
    index next;
    const char *text;
    size_t length;
};

struct llm_bigram_spm {
    struct comparator {
        bool operator()(const llm_bigram_spm &l, const llm_bigram_spm &r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_spm>;
    using queue = std::priority_queue<llm_bigram_spm, queue_storage, comparator>;
    llm_symbol::index left;
    llm_symbol::index right;
    float score;
    size_t size;
};

// The merge of the SentencePiece-style tokenizers. `symbols` receives one symbol per
// character of `text` (the length its lead byte gives, cut at the end of the text; stray
// continuation bytes are characters of their own); then, while some pair of neighbours
// joins into a text that `score_of` knows, the best-scoring pair merges (the leftmost
// among equals) and the merged symbol's new pairs are queued. Merged-away symbols keep a
// length of 0; the live ones are linked from symbol 0 through `next`. `score_of` (joined
// text, score out) tells whether the text is a token and gives its score; `on_queued`
// (may be empty) sees the text and the two symbols of each queued pair.
void llm_spm_merge(const std::string &text, std::vector<llm_symbol> &symbols,
                   const std::function<bool(const std::string &, float &)> &score_of,
                   const std::function<void(const std::string &, int, int)> &on_queued);

// The score of a token text for llm_spm_merge: false when the text is no token of the
// vocabulary (or its id has no entry).
template <class Vocab>
bool llm_spm_token_score(const Vocab &vocab, const std::string &text, float &score) {
    auto token = vocab.token_to_id.find(text);
    if (token == vocab.token_to_id.end()) return false;
    if (static_cast<size_t>(token->second) >= vocab.id_to_token.size()) return false;
    score = vocab.id_to_token[token->second].score;
    return true;
}

struct llm_tokenizer_spm {
    explicit llm_tokenizer_spm(const llama_vocab &vocab) : vocabulary(vocab) {}

    void tokenize(const std::string &text, std::vector<llama_token> &output);

private:
    void resegment(llm_symbol &symbol, std::vector<llama_token> &output);

    const llama_vocab &vocabulary;
    std::vector<llm_symbol> symbols;
    std::map<std::string, std::pair<int, int>> merge_sources;
};

// One raw-text stretch of a byte-level BPE vocabulary: the BPE tokenizer, or the older one
// while use_older_tokenizer is set.
void llm_tokenize_bpe_fragment(const llama_vocab &vocab, const std::string &text, std::vector<llama_token> &output);
