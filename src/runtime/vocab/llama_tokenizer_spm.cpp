// The SentencePiece-style tokenizer and the byte tokens of SentencePiece vocabularies.
#include <cstring>
#include <stdexcept>

#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_tokenizer.h"
#include "runtime/vocab/llama_unicode.h"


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
    int index = 0;
    size_t offs = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        const size_t len = utf8_char_length((uint8_t)text[offs]);
        sym.text = text.c_str() + offs;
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
