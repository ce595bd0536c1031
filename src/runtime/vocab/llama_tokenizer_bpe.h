// Byte-level BPE tokenizers: the current one (class-based pre-split, words written in the
// byte alphabet, merges by rank) and the older one that vocabularies use while
// use_older_tokenizer is set (pattern-based pre-split over raw bytes, byte-token fallback).
#pragma once

#include <queue>
#include <string>
#include <vector>

#include "runtime/vocab/llama_tokenizer.h"
#include "runtime/vocab/llama_vocab.h"

// The merge rank of a pair of symbol texts, or -1. Spaces and newlines in either text are
// first written as their byte-alphabet characters (U+0120, U+010A), as merges are stored.
int llama_vocab_find_bpe_rank(const llama_vocab &vocab, std::string token_left, std::string token_right);

struct llm_bigram_bpe {
    struct comparator {
        // the lowest rank on top; among equal ranks the leftmost pair
        bool operator()(const llm_bigram_bpe &l, const llm_bigram_bpe &r) const {
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_bpe>;
    using queue = std::priority_queue<llm_bigram_bpe, queue_storage, comparator>;

    llm_symbol::index left;
    llm_symbol::index right;
    std::string text; // the two symbols' texts as they were when the pair was queued
    int rank;
    size_t size;
};

// The steps both tokenizers share. Queues the pair (left, right) when it has a rank.
void llm_bpe_add_new_bigram(const llama_vocab &vocab, const std::vector<llm_symbol> &symbols,
                            llm_bigram_bpe::queue &queue, int left, int right);
// Splits `word` into one symbol per character, merges them by rank and appends the
// survivors to final_symbols, chained after its last symbol. The symbols point into `word`.
void llm_bpe_merge_word(const llama_vocab &vocab, const std::string &word, std::vector<llm_symbol> &symbols,
                        llm_bigram_bpe::queue &queue, std::vector<llm_symbol> &final_symbols);
// Merges every word and appends the ids of the surviving symbols; a symbol that the
// vocabulary does not hold is spelled byte by byte through `spell_byte`. The symbols
// point into `words`, which must outlive the call.
using llm_bpe_byte_speller = void (*)(const llama_vocab &vocab, char byte, std::vector<llama_token> &output);
void llm_bpe_tokenize_words(const llama_vocab &vocab, const std::vector<std::string> &words,
                            std::vector<llm_symbol> &symbols, llm_bigram_bpe::queue &queue,
                            std::vector<llm_symbol> &final_symbols, std::vector<llama_token> &output,
                            llm_bpe_byte_speller spell_byte);

struct llm_tokenizer_bpe {
    explicit llm_tokenizer_bpe(const llama_vocab &vocab) : vocabulary(vocab) {}

    // Appends the ids of `text`. Raises std::invalid_argument for text that is not valid
    // UTF-8 (or holds a code point above U+10FFFF) and std::runtime_error
    // "ERROR: byte not found in vocab" for a symbol the vocabulary cannot spell.
    void tokenize(const std::string &text, std::vector<llama_token> &output);

    // The words of `text`, each written in the byte alphabet.
    static std::vector<std::string> bpe_gpt2_preprocess(const std::string &text);

private:
    const llama_vocab &vocabulary;
    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> final_symbols;
    llm_bigram_bpe::queue queue;
};

struct llm_tokenizer_bpe_old {
    explicit llm_tokenizer_bpe_old(const llama_vocab &vocab) : vocabulary(vocab) {}

    // Appends the ids of `text`. Never raises for missing tokens: a byte with neither a
    // one-byte token nor a "<0xXX>" token is reported on standard error and dropped.
    void tokenize(const std::string &text, std::vector<llama_token> &output);

    // The words of `text` (raw bytes, unchanged), split as the pattern
    // 's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
    // splits them with byte classes of the C locale, matched by hand in one pass.
    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string &text);

private:
    const llama_vocab &vocabulary;
    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> final_symbols;
    llm_bigram_bpe::queue queue;
};
