// The older byte-level BPE tokenizer: pattern-based pre-split over raw bytes, the shared
// merge loop, and byte-token fallback that reports and drops what it cannot spell.
#include <cstdio>
#include <string>

#include "runtime/vocab/llama_tokenizer_bpe.h"

namespace {

// Byte classes of the C locale, as the pattern's [[:alpha:]], [[:digit:]] and \s see them:
// every byte from 0x80 up is in none of them.
bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the match at `pos` (never 0 before the end: the pattern matches every byte).
// The alternatives are tried in the pattern's order, each the way a backtracking matcher
// settles it.
size_t match_at(const std::string &s, size_t pos) {
    const size_t n = s.size();
    auto at = [&](size_t i) -> unsigned char { return (unsigned char)s[i]; };

    // 's|'t|'re|'ve|'m|'ll|'d
    if (at(pos) == '\'' && pos + 1 < n) {
        const unsigned char c1 = at(pos + 1);
        if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
        if (pos + 2 < n) {
            const unsigned char c2 = at(pos + 2);
            if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
        }
    }

    // " ?X+" for each class X: with the space when a run of X follows it, else without
    auto optional_space_run = [&](bool (*in_class)(unsigned char)) -> size_t {
        size_t start = pos;
        if (at(pos) == ' ' && pos + 1 < n && in_class(at(pos + 1))) start = pos + 1;
        if (!in_class(at(start))) return 0;
        size_t end = start;
        while (end < n && in_class(at(end))) end++;
        return end - pos;
    };
    if (size_t len = optional_space_run(is_alpha)) return len;
    if (size_t len = optional_space_run(is_digit)) return len;
    if (size_t len = optional_space_run(is_other)) return len;

    // \s+(?!\S): the longest whitespace run that the end or another whitespace byte follows
    size_t end = pos;
    while (end < n && is_space(at(end))) end++;
    const size_t run = end - pos;
    if (run == 0) return 0; // cannot happen: every byte is in one of the classes
    if (end == n) return run;
    if (run >= 2) return run - 1;
    // \s+
    return run;
}

} // namespace

std::vector<std::string> llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(const std::string &text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t len = match_at(text, pos);
        words.push_back(text.substr(pos, len));
        pos += len;
    }
    return words;
}

void llm_tokenizer_bpe_old::tokenize(const std::string &text, std::vector<llama_token> &output) {
    const std::vector<std::string> words = bpe_gpt2_preprocess_old(text);
    llm_bpe_tokenize_words(vocabulary, words, symbols, queue, final_symbols, output,
                           [](const llama_vocab &vocab, char b, std::vector<llama_token> &out) {
                               const std::string byte_str(1, b);
                               auto byte_token = vocab.token_to_id.find(byte_str);
                               if (byte_token == vocab.token_to_id.end()) {
                                   char hex[8];
                                   snprintf(hex, sizeof(hex), "<0x%02X>", (unsigned)(unsigned char)b);
                                   byte_token = vocab.token_to_id.find(hex);
                               }
                               if (byte_token != vocab.token_to_id.end()) {
                                   out.push_back(byte_token->second);
                               } else {
                                   fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", byte_str.c_str());
                               }
                           });
}
