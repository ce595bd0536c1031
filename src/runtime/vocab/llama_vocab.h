// The in-memory vocabulary of a GGUF model, its loading from the file's metadata, the
// special-token cache and the process-wide tokenizer mode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/llama.h"

struct llama_model;
struct llama_model_loader;

// Set (never cleared) when a vocabulary holds an empty text or the load dispatcher meets
// a GGUF file of container version 1: byte-level vocabularies then tokenize with the
// older BPE tokenizer and pieces come from llama_token_to_piece_old.
extern bool use_older_tokenizer;


struct llama_vocab {
    using id = llama_token;
    using token = std::string;
    using ttype = llama_token_type;

    struct token_data {
        token text;
        float score;
        ttype type;
    };

    enum llama_vocab_type type = LLAMA_VOCAB_TYPE_SPM;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data> id_to_token;

    std::unordered_map<token, id> special_cache;

    std::map<std::pair<std::string, std::string>, int> merge_ranks;

    id bos_id = 1;
    id eos_id = 2;
    id unk_id = 0;
    id sep_id = -1;
    id pad_id = -1;

    int add_bos = -1; // -1 unknown, 1 add, 0 don't add
    int add_eos = -1; // -1 unknown, 1 add, 0 don't add

    id newline_id = 13;
    id prefix_id = 32007;
    id middle_id = 32009;
    id suffix_id = 32008;
    id eot_id = 32010;

    // True when `t` indexes id_to_token.
    bool valid(id t) const { return t >= 0 && (size_t)t < id_to_token.size(); }
};

// Fills model.vocab from the loader's metadata; raises std::runtime_error (and the
// decoder's and the byte lookup's errors) on a vocabulary it cannot use.
void llm_load_vocab(llama_model_loader &ml, llama_model &model);
