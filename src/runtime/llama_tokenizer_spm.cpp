// The tokenizer entry (special-token splitting, dispatch by vocabulary kind), the
// SentencePiece-style tokenizer and the exported llama_tokenize.
#include <cstring>
#include <exception>
#include <list>
#include <stdexcept>

#include "runtime/llama_log.h"
#include "runtime/llama_model.h"
#include "runtime/llama_tokenizer.h"
#include "runtime/llama_unicode.h"

// In a raw-text fragment for an SPM vocabulary, these three UTF-8 bytes replace each space before
// merging begins.
static const char *const SPACE_MARKER = "\xe2\x96\x81"; // U+2581

// Looks a single byte up by its spelling in the vocabulary, which for SPM is hexadecimal: byte
// 0x0A is sought as "<0x0A>". A missing entry raises out_of_range, which llama_tokenize turns into
// a logged error and the result 0.
llama_token llama_token_from_byte(const llama_vocab &vocab, uint8_t ch) {
    switch (vocab.type) {
    case LLAMA_VOCAB_TYPE_SPM: {
        char buf[7];
        int result = snprintf(buf, sizeof(buf), "<0x%02X>", ch);
        LLAMA_ASSERT(0 <= result && result < 7);
        auto it = vocab.token_to_id.find(buf);
        if (it == vocab.token_to_id.end()) {
            throw std::out_of_range(llama_format_string("the vocabulary lacks the byte token %s", buf));
        }
        return it->second;
    }
    case LLAMA_VOCAB_TYPE_BPE: {
        auto it = vocab.token_to_id.find(bpe_byte_to_utf8(ch));
        if (it == vocab.token_to_id.end()) {
            throw std::out_of_range(llama_format_string("the vocabulary lacks the token of byte 0x%02X", ch));
        }
        return it->second;
    }
    default: GGML_ASSERT_CONTINUE(false); return -1;
    }
}

// --- SPM

void llm_spm_merge(const std::string &text, std::vector<llm_symbol> &symbols,
                   const std::function<bool(const std::string &, float &)> &score_of,
                   const std::function<void(const std::string &, int, int)> &on_queued) {
    // one symbol per character (invalid UTF-8 is not rejected)
    symbols.clear();
    // The symbols form a doubly linked list by index, with -1 at both ends. Merging relinks
    // entries but never removes them from the vector, so the indexes held by queued pairs stay
    // valid.
    int index = 0;
    size_t offs = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        const size_t len = utf8_char_length((uint8_t)text[offs]);
        // Points into the caller's string instead of copying it, so that string must stay alive
        // and unchanged while the symbols are in use.
        sym.text = text.c_str() + offs;
        // A character cut off at the end of the text is clipped: a lead byte announcing three
        // bytes with only two left gives a symbol of length 2.
        sym.length = std::min(len, text.size() - offs);
        offs += sym.length;
        sym.prev = index - 1;
        sym.next = offs == text.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }

    llm_bigram_spm::queue queue;
    auto try_add_bigram = [&](int left, int right) {
        if (left == -1 || right == -1) return;
        const std::string joined(symbols[left].text, symbols[left].length + symbols[right].length);
        float score = 0.0f;
        if (!score_of(joined, score)) return;
        llm_bigram_spm bigram;
        bigram.left = left;
        bigram.right = right;
        bigram.score = score;
        bigram.size = joined.size();
        queue.push(bigram);
        if (on_queued) on_queued(joined, left, right);
    };

    // every adjacent pair that joins into a token
    for (size_t i = 1; i < symbols.size(); ++i) {
        try_add_bigram((int)i - 1, (int)i);
    }

    // merge the best-scoring pair, leftmost among equals, until no pair joins into a token
    while (!queue.empty()) {
        llm_bigram_spm bigram = queue.top();
        queue.pop();

        auto &left_sym = symbols[bigram.left];
        auto &right_sym = symbols[bigram.right];

        // an outdated pair: one side has grown or vanished since it was queued
        if (left_sym.length == 0 || right_sym.length == 0 || left_sym.length + right_sym.length != bigram.size) {
            // Lengths only grow or fall to zero, so an unchanged sum means both sides are as they
            // were. If "a"+"b" was queued with size 2 and "b" has since absorbed "c", the sum is 3
            // and the pair is skipped.
            continue;
        }

        left_sym.length += right_sym.length;
        right_sym.length = 0;

        left_sym.next = right_sym.next;
        if (right_sym.next >= 0) {
            symbols[right_sym.next].prev = bigram.left;
        }

        // the two new neighbouring pairs
        try_add_bigram(left_sym.prev, bigram.left);
        try_add_bigram(bigram.left, left_sym.next);
    }
}

// Merges first, then walks the surviving symbols from index 0. That symbol is never the right side
// of a pair, so it is never absorbed and stays the head of the list.
void llm_tokenizer_spm::tokenize(const std::string &text, std::vector<llama_token> &output) {
    const llama_vocab &vocab = vocabulary;
    llm_spm_merge(
        text, symbols,
        [&vocab](const std::string &joined, float &score) { return llm_spm_token_score(vocab, joined, score); },
        // remember how the merged text was formed, to split it again when it is no token
        [this](const std::string &joined, int left, int right) { merge_sources[joined] = std::make_pair(left, right); });

    for (int i = 0; i != -1 && !symbols.empty(); i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

// Emits one token if the symbol's whole text is in the vocabulary. Otherwise it follows the pair
// recorded in merge_sources, left part first to keep text order, and without a record it emits one
// token per byte.
void llm_tokenizer_spm::resegment(llm_symbol &symbol, std::vector<llama_token> &output) {
    const std::string text = std::string(symbol.text, symbol.length);
    auto token = vocabulary.token_to_id.find(text);

    if (token != vocabulary.token_to_id.end()) {
        output.push_back(token->second);
        return;
    }

    const auto p = merge_sources.find(text);

    if (p == merge_sources.end()) {
        // no token and no recorded merge: fall back to the byte tokens
        for (size_t j = 0; j < symbol.length; ++j) {
            output.push_back(llama_token_from_byte(vocabulary, (uint8_t)symbol.text[j]));
        }
        return;
    }

    resegment(symbols[p->second.first], output);
    resegment(symbols[p->second.second], output);
}

// --- entry

namespace {

enum text_fragment_kind { FRAGMENT_TOKEN = 0, FRAGMENT_RAW_TEXT = 1 };

// One piece of the input: either a finished special token or a stretch of raw text still to be
// tokenized, given as offset and length into the whole input.
struct text_fragment {
    explicit text_fragment(llama_token token, const std::string &source)
        : kind(FRAGMENT_TOKEN), token(token), source(source), offset(0), length(0) {}
    text_fragment(const std::string &raw_text, int64_t _offset, int64_t _length)
        : kind(FRAGMENT_RAW_TEXT), token(-1), source(raw_text), offset(_offset), length(_length) {
        LLAMA_ASSERT(_offset >= 0);
        LLAMA_ASSERT(_length >= 1);
        LLAMA_ASSERT(offset + length <= (int64_t)raw_text.length());
    }

    int kind;
    llama_token token;
    // Held by reference, so the input string must outlive the list of fragments.
    const std::string &source;
    int64_t offset;
    int64_t length;
};

// Cuts every special text of the cache out of the raw-text fragments, keeping text order.
void tokenizer_st_partition(const llama_vocab &vocab, std::list<text_fragment> &buffer) {
    // Cache order decides between overlapping texts: if "ab" comes before "abc", the input "abc"
    // becomes the token of "ab" and the raw text "c".
    for (const auto &st : vocab.special_cache) {
        const std::string &special_text = st.first;
        const llama_token special_id = st.second;

        for (auto it = buffer.begin(); it != buffer.end();) {
            if (it->kind != FRAGMENT_RAW_TEXT) {
                ++it;
                continue;
            }
            const std::string &source = it->source;
            const int64_t base = it->offset;
            const int64_t end = it->offset + it->length;

            // The search runs over the whole input from base, so a hit may lie past this fragment.
            // As find returns the leftmost hit, one that ends beyond the fragment means there is
            // none inside it.
            const size_t match = source.find(special_text, (size_t)base);
            if (match == std::string::npos || (int64_t)(match + special_text.size()) > end) {
                ++it;
                continue;
            }
            const int64_t m = (int64_t)match;
            const int64_t m_end = m + (int64_t)special_text.size();

            // The pieces all go in before next, hence in text order. For "ab<s>cd" and the special
            // text "<s>", m is 2 and m_end is 5, which leaves raw text (0, 2), the token and raw
            // text (5, 2).
            const auto next = std::next(it);
            if (m > base) buffer.emplace(next, source, base, m - base);
            buffer.emplace(next, special_id, source);
            auto right = buffer.end();
            if (m_end < end) right = buffer.emplace(next, source, m_end, end - m_end);
            buffer.erase(it);
            // search on within the right remainder, or go on after the token
            it = right != buffer.end() ? right : next;
        }
    }
}

} // namespace

std::vector<llama_token> llama_vocab_tokenize(const llama_vocab &vocab, const std::string &raw_text, bool add_bos,
                                              bool special) {
    std::vector<llama_token> output;

    // The BOS token goes out before the check for empty text, so empty input still yields it when
    // asked for.
    if (add_bos && vocab.bos_id != -1) {
        output.push_back(vocab.bos_id);
    }

    if (raw_text.empty()) {
        return output;
    }

    std::list<text_fragment> fragment_buffer;
    fragment_buffer.emplace_front(raw_text, 0, (int64_t)raw_text.size());

    if (special) tokenizer_st_partition(vocab, fragment_buffer);

    switch (vocab.type) {
    case LLAMA_VOCAB_TYPE_SPM: {
        for (const auto &fragment : fragment_buffer) {
            if (fragment.kind == FRAGMENT_RAW_TEXT) {
                // only the stretch at the very start of the text gets the leading space
                std::string text;
                if (&fragment == &fragment_buffer.front()) text = " ";
                text.append(fragment.source, (size_t)fragment.offset, (size_t)fragment.length);
                llama_replace_all(text, " ", SPACE_MARKER);
                // merge_sources holds indexes into the symbols of one text, and tokenize does not
                // clear it, so each fragment gets a tokenizer of its own.
                llm_tokenizer_spm tokenizer(vocab);
                tokenizer.tokenize(text, output);
            } else {
                output.push_back(fragment.token);
            }
        }
    } break;
    case LLAMA_VOCAB_TYPE_BPE: {
        for (const auto &fragment : fragment_buffer) {
            if (fragment.kind == FRAGMENT_RAW_TEXT) {
                const std::string text = fragment.source.substr((size_t)fragment.offset, (size_t)fragment.length);
                llm_tokenize_bpe_fragment(vocab, text, output);
            } else {
                output.push_back(fragment.token);
            }
        }
    } break;
    }

    return output;
}

// Returns the number of tokens written. If the buffer is too small it writes nothing and returns
// the needed count negated: five tokens with n_max_tokens 3 give -5. An exception gives 0.
extern "C" int llama_tokenize(const struct llama_model *model, const char *text, int text_len, llama_token *tokens,
                              int n_max_tokens, bool add_bos, bool special) {
    std::vector<llama_token> res;
    try {
        // The text is taken by length and needs no terminating NUL; a zero or negative length
        // counts as empty text.
        res = llama_vocab_tokenize(model->vocab, std::string(text, text_len > 0 ? (size_t)text_len : 0), add_bos,
                                   special);
    } catch (const std::exception &err) {
        // no exception leaves the C interface: the text cannot be tokenized
        LLAMA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return 0;
    }

    // The sign is tested first because a negative limit cast to size_t would pass as a huge one.
    if (n_max_tokens < 0 || (size_t)n_max_tokens < res.size()) {
        return -((int)res.size());
    }

    for (size_t i = 0; i < res.size(); i++) {
        tokens[i] = res[i];
    }

    return (int)res.size();
}
