// Tokenizing and token text by format: the tokenizer of the loaded model's family.
#include <cstdio>
#include <exception>

#include "common/common_helpers.h"
#include "service/generation.h"
#include "service/gpttype.h"
#include "service/service_state.h"
#include "support/gpt_vocab.h"
#include "support/runner_helpers.h"

namespace qmre {

void tokenize_by_format(const std::string &text, std::vector<int32_t> &out, FileFormat format) {
    family_for(format).tokenize(text, out, format);
}

std::string token_text_by_format(int32_t id, FileFormat format) {
    // A piece that the vocabulary cannot give reads as the empty text.
    try {
        return family_for(format).token_text(id, format);
    } catch (const std::exception &) {
        return std::string();
    }
}

std::string token_list_debug_string(const std::vector<int32_t> &ids) {
    std::string out;
    for (const int32_t id : ids) {
        out += "'" + token_text_by_format(id, file_format) + " (" + std::to_string(id) + ")', ";
    }
    utreplace(out, "\n", "\\n");
    return out;
}

void tokenize_word_vocab(const std::string &text, std::vector<int32_t> &out, FileFormat) {
    out = gpt_tokenize(*vocab, text);
}

// An id without an entry gains an empty one, as the word vocabulary has always done.
std::string token_text_word_vocab(int32_t id, FileFormat) { return vocab->id_to_token[id]; }

void tokenize_gguf(const std::string &text, std::vector<int32_t> &out, FileFormat) {
    if (llama_ctx_gguf == nullptr) {
        out.clear();
        return;
    }
    out = llama_tokenize(llama_ctx_gguf, text, true, true);
}

std::string token_text_gguf(int32_t id, FileFormat) {
    if (llama_ctx_gguf == nullptr) return std::string();
    return llama_token_to_piece(llama_ctx_gguf, id);
}

} // namespace qmre

int gpttype_token_count(const std::string &input) {
    using namespace qmre;
    if (debug_mode == 1) printf("\nFileFormat: %d, Tokenizing: %s", (int)file_format, input.c_str());
    std::vector<int32_t> toks;
    tokenize_by_format(input, toks, file_format);
    const int count = (int)toks.size();
    if (debug_mode == 1) printf("\nTokens Counted: %d\n", count);
    return count;
}
