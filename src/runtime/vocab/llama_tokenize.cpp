// The tokenizer entry: special-token splitting, dispatch by vocabulary kind and tokenizer
// mode, and the exported llama_tokenize.
#include <exception>
#include <list>
#include <stdexcept>

#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_tokenizer.h"
#include "runtime/vocab/llama_tokenizer_bpe.h"

// Turns text into token ids, starting from one raw fragment that covers the whole input. When
// asked, special texts are cut out of it as ready-made tokens. The remaining raw stretches then
// go, in text order, to the tokenizer for the vocabulary's type, and all of them append to one
// output vector. The exported function wraps this for C callers and reports through its return
// value. The flag below is global and is read again for each BPE stretch, so changing it midway
// through a text would mix two tokenizers.
bool use_older_tokenizer = false;

static const char *const SPACE_MARKER = "\xe2\x96\x81"; // U+2581

// Each stretch gets a fresh tokenizer, so no merge state carries over from one side of a special
// token to the other.
void llm_tokenize_bpe_fragment(const llama_vocab &vocab, const std::string &text, std::vector<llama_token> &output) {
    if (use_older_tokenizer) {
        llm_tokenizer_bpe_old tokenizer(vocab);
        tokenizer.tokenize(text, output);
    } else {
        llm_tokenizer_bpe tokenizer(vocab);
        tokenizer.tokenize(text, output);
    }
}

namespace {

enum text_fragment_kind { FRAGMENT_TOKEN = 0, FRAGMENT_RAW_TEXT = 1 };

// Either a finished token or the bytes from `offset` up to `offset + length` of `source`, as
// `kind` tells.
struct text_fragment {
    explicit text_fragment(llama_token token, const std::string &source)
        : kind(FRAGMENT_TOKEN), token(token), source(source), offset(0), length(0) {}
    text_fragment(const std::string &raw_text, int64_t _offset, int64_t _length)
        : kind(FRAGMENT_RAW_TEXT), token(-1), source(raw_text), offset(_offset), length(_length) {
        LLAMA_ASSERT(_offset >= 0);
        // Empty stretches are refused, so code that creates a fragment has to test for remaining
        // text first.
        LLAMA_ASSERT(_length >= 1);
        LLAMA_ASSERT(offset + length <= (int64_t)raw_text.length());
    }

    int kind;
    llama_token token;
    // A reference, not a copy: the full text must outlive the fragments, and offsets count from
    // its start even after several cuts.
    const std::string &source;
    int64_t offset;
    int64_t length;
};

// Cuts every special text of the cache out of the raw-text fragments, keeping text order.
void tokenizer_st_partition(const llama_vocab &vocab, std::list<text_fragment> &buffer) {
    // The cache's order decides overlaps: text taken by an earlier entry is a token by then and is
    // not searched again.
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

            // The search runs over the whole source and may hit beyond this fragment. As it
            // returns the leftmost hit, one that ends past `end` means that no hit fits inside.
            const size_t match = source.find(special_text, (size_t)base);
            if (match == std::string::npos || (int64_t)(match + special_text.size()) > end) {
                ++it;
                continue;
            }
            const int64_t m = (int64_t)match;
            const int64_t m_end = m + (int64_t)special_text.size();

            // Everything is inserted before `next`, which keeps text order. With "<s>" cut from
            // "a<s>b", base is 0, m is 1, m_end is 4 and end is 5, giving raw (0, 1), the token,
            // then raw (4, 1).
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

    // Done before the test for empty text, so empty input can still yield the BOS token alone.
    if (add_bos && vocab.bos_id != -1) {
        output.push_back(vocab.bos_id);
    }

    // A fragment of length 0 would fail its constructor's assertion.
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
                // Runs after the leading space is added so that this space is converted too: "a b"
                // becomes " a b", then has a marker in place of both spaces.
                llama_replace_all(text, " ", SPACE_MARKER);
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

extern "C" int llama_tokenize(const struct llama_model *model, const char *text, int text_len, llama_token *tokens,
                              int n_max_tokens, bool add_bos, bool special) {
    std::vector<llama_token> res;
    try {
        res = llama_vocab_tokenize(model->vocab, std::string(text, text_len > 0 ? (size_t)text_len : 0), add_bos,
                                   special);
    } catch (const std::exception &err) {
        // no exception leaves the C interface: the text cannot be tokenized
        LLAMA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return 0;
    }

    // Nothing is written when the buffer is too small. The negated count tells the caller what to
    // allocate: 5 tokens with room for 3 return -5.
    if (n_max_tokens < 0 || (size_t)n_max_tokens < res.size()) {
        return -((int)res.size());
    }

    for (size_t i = 0; i < res.size(); i++) {
        tokens[i] = res[i];
    }

    return (int)res.size();
}
