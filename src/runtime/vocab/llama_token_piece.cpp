// Token pieces: the text a token stands for when generated text is written out.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_unicode.h"

static void llama_space_marker_to_space(std::string &text) { llama_replace_all(text, "\xe2\x96\x81", " "); }

// The byte named by a byte token's text "<0xXX>": the (at most two) hexadecimal digits
// from position 3. A text too short to hold them raises std::out_of_range.
static uint8_t byte_token_value(const std::string &text) {
    const std::string digits = text.substr(3, 2);
    return (uint8_t)strtol(digits.c_str(), nullptr, 16);
}

static int copy_piece(const std::string &piece, char *buf, int length) {
    if (length < 0 || (size_t)length < piece.size()) return -(int)piece.size();
    memcpy(buf, piece.data(), piece.size());
    return (int)piece.size();
}

// The piece of a token of a word vocabulary: a normal token's text (with the space marker
// turned into a space when `spaces` is set), the replacement mark for an unknown token,
// the named byte of a byte token, nothing for the rest.
static int word_piece(const llama_vocab::token_data &data, bool spaces, char *buf, int length) {
    switch (data.type) {
    case LLAMA_TOKEN_TYPE_NORMAL: {
        std::string result = data.text;
        if (spaces) llama_space_marker_to_space(result);
        return copy_piece(result, buf, length);
    }
    case LLAMA_TOKEN_TYPE_UNKNOWN:
        if (length < 3) return -3;
        memcpy(buf, "\xe2\x96\x85", 3);
        return 3;
    case LLAMA_TOKEN_TYPE_BYTE:
        if (length < 1) return -1;
        buf[0] = (char)byte_token_value(data.text);
        return 1;
    default: return 0;
    }
}

static int token_to_piece_old(const llama_model *model, llama_token token, char *buf, int length) {
    const llama_vocab &vocab = model->vocab;
    if (!vocab.valid(token)) return 0;
    return word_piece(vocab.id_to_token[token], vocab.type == LLAMA_VOCAB_TYPE_SPM, buf, length);
}

static int token_to_piece(const llama_model *model, llama_token token, char *buf, int length) {
    if (use_older_tokenizer) {
        return token_to_piece_old(model, token, buf, length);
    }
    const llama_vocab &vocab = model->vocab;
    if (!vocab.valid(token)) return 0;
    const auto &data = vocab.id_to_token[token];
    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) return word_piece(data, true, buf, length);
    if (vocab.type == LLAMA_VOCAB_TYPE_BPE) {
        switch (data.type) {
        case LLAMA_TOKEN_TYPE_NORMAL: {
            std::string result;
            try {
                for (uint32_t cp : utf8_decode_to_code_points(data.text)) {
                    result.push_back((char)bpe_utf8_to_byte(utf8_encode_code_point(cp)));
                }
            } catch (const std::exception &err) {
                // the caller reports it with the token id: say which piece and what is wrong
                throw std::out_of_range("the piece '" + data.text + "' cannot be read as bytes: " + err.what());
            }
            return copy_piece(result, buf, length);
        }
        case LLAMA_TOKEN_TYPE_CONTROL: return 0;
        default: GGML_ASSERT_CONTINUE(false); return 0;
        }
    }
    LLAMA_LOG_WARN("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
    return 0;
}

extern "C" {

int llama_token_to_piece(const struct llama_model *model, llama_token token, char *buf, int length) {
    try {
        return token_to_piece(model, token, buf, length);
    } catch (const std::exception &err) {
        // no exception leaves the C interface: the entry has no valid piece
        LLAMA_LOG_ERROR("%s: token %d: %s\n", __func__, token, err.what());
        return 0;
    }
}

int llama_token_to_piece_old(const struct llama_model *model, llama_token token, char *buf, int length) {
    try {
        return token_to_piece_old(model, token, buf, length);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: token %d: %s\n", __func__, token, err.what());
        return 0;
    }
}

} // extern "C"

std::string llama_token_to_piece(const struct llama_context *ctx, llama_token token) {
    std::vector<char> result(8, 0);
    const int n_tokens = llama_token_to_piece(llama_get_model(ctx), token, result.data(), (int)result.size());
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        int check = llama_token_to_piece(llama_get_model(ctx), token, result.data(), (int)result.size());
        LLAMA_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    return std::string(result.data(), result.size());
}
