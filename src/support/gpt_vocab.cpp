#include "support/gpt_vocab.h"

#include <algorithm>
#include <cstdio>
#include <locale>

qmre::process_record<gpt_vocab> vocab;

void gpt_vocab::add_special_token(const std::string &token) { special_tokens.push_back(token); }

namespace {

// Character classes of the word splitter, as bit flags (a locale may put a byte in several).
enum : unsigned char { CLASS_ALPHA = 1, CLASS_DIGIT = 2, CLASS_OTHER = 4 };

struct class_table {
    unsigned char flags[256];
};

class_table classify_bytes(const std::locale &loc) {
    const auto &ct = std::use_facet<std::ctype<char>>(loc);
    class_table t{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool alpha = ct.is(std::ctype_base::alpha, c);
        const bool digit = ct.is(std::ctype_base::digit, c);
        const bool space = ct.is(std::ctype_base::space, c);
        t.flags[b] = (alpha ? CLASS_ALPHA : 0) | (digit ? CLASS_DIGIT : 0) |
                     ((alpha || digit || space) ? 0 : CLASS_OTHER);
    }
    return t;
}

// Length of the word that starts at `i`, or 0 when no word starts there. The alternatives are
// tried in a fixed order and the first that matches wins: the seven contractions, then an
// optional space and a run of letters, of digits, of other characters (each run greedy; the
// optional space is taken when a run follows it).
size_t word_at(const std::string &s, size_t i, const class_table &t) {
    const size_t n = s.size();
    auto cls = [&](size_t k) { return t.flags[static_cast<unsigned char>(s[k])]; };
    if (s[i] == '\'' && i + 1 < n) {
        const char c = s[i + 1];
        if (c == 's' || c == 't') return 2;
        if (i + 2 < n) {
            const char d = s[i + 2];
            if ((c == 'r' && d == 'e') || (c == 'v' && d == 'e')) return 3;
        }
        if (c == 'm') return 2;
        if (i + 2 < n && c == 'l' && s[i + 2] == 'l') return 3;
        if (c == 'd') return 2;
    }
    for (unsigned char want : {CLASS_ALPHA, CLASS_DIGIT, CLASS_OTHER}) {
        size_t start = n;
        if (s[i] == ' ' && i + 1 < n && (cls(i + 1) & want)) {
            start = i + 1;
        } else if (cls(i) & want) {
            start = i;
        }
        if (start == n) continue;
        size_t end = start + 1;
        while (end < n && (cls(end) & want)) ++end;
        return end - i;
    }
    return 0;
}

} // namespace

void gpt_split_words(std::string str, std::vector<std::string> &words) {
    const class_table table = classify_bytes(std::locale());
    size_t i = 0;
    while (i < str.size()) {
        const size_t len = word_at(str, i, table);
        if (len == 0) {
            ++i;
            continue;
        }
        words.emplace_back(str, i, len);
        i += len;
    }
}

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text) {
    std::vector<std::string> words;

    // Cut out the special tokens literally: the leftmost occurrence of any of them, and at one
    // position the earliest entry of the list. An empty entry would match everywhere without
    // consuming anything, so it takes no part.
    size_t pos = 0;
    const std::vector<std::string> &specials = vocab.special_tokens;
    if (!specials.empty()) {
        std::vector<size_t> next(specials.size(), std::string::npos);
        for (size_t k = 0; k < specials.size(); ++k) {
            if (!specials[k].empty()) next[k] = text.find(specials[k], 0);
        }
        for (;;) {
            size_t best = std::string::npos;
            size_t best_k = 0;
            for (size_t k = 0; k < specials.size(); ++k) {
                if (next[k] < best) {
                    best = next[k];
                    best_k = k;
                }
            }
            if (best == std::string::npos) break;
            gpt_split_words(text.substr(pos, best - pos), words);
            words.push_back(specials[best_k]);
            pos = best + specials[best_k].size();
            for (size_t k = 0; k < specials.size(); ++k) {
                if (next[k] != std::string::npos && next[k] < pos) next[k] = text.find(specials[k], pos);
            }
        }
    }
    gpt_split_words(text.substr(pos), words);

    // No candidate longer than the longest entry can be held, so the longest-match search
    // starts there instead of at the end of the word.
    size_t longest = 0;
    for (const auto &entry : vocab.token_to_id) longest = std::max(longest, entry.first.size());

    std::vector<gpt_vocab::id> tokens;
    std::string candidate;
    for (const std::string &word : words) {
        const size_t n = word.size();
        size_t i = 0;
        while (i < n) {
            bool found = false;
            for (size_t end = std::min(n, i + longest); end > i; --end) {
                candidate.assign(word, i, end - i);
                auto it = vocab.token_to_id.find(candidate);
                if (it != vocab.token_to_id.end()) {
                    tokens.push_back(it->second);
                    i = end;
                    found = true;
                    break;
                }
            }
            if (!found) {
                fprintf(stderr, "%s: unknown token '%s'\n", __func__, word.substr(i, 1).c_str());
                ++i;
            }
        }
    }
    return tokens;
}
