// The shared vocabulary of the GPT-family and RWKV runners and the word-level tokenizer
// that splits text for them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/process_record.h"

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;
    // Texts that gpt_tokenize keeps whole, in the order they were added.
    std::vector<std::string> special_tokens;

    // Appends the text to special_tokens (no duplicate check).
    void add_special_token(const std::string &token);
};

// Appends the words of `str` to `words`: the contractions 's 't 're 've 'm 'll 'd, and runs
// of letters, of digits or of other non-space characters, each optionally led by one space.
// Whitespace that no word takes is dropped. Letters, digits and spaces are classified by the
// global locale at the time of the call.
void gpt_split_words(std::string str, std::vector<std::string> &words);

// Token ids of `text`: special tokens are cut out whole (the leftmost occurrence first; at
// one position the earlier entry of special_tokens wins), the rest is split into words and
// each word is mapped by greedy longest match. A byte that no entry covers is reported on
// standard error and skipped. No beginning-of-sequence token is added.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text);

// The one process-wide vocabulary that the GPT-family loaders fill.
extern qmre::process_record<gpt_vocab> vocab;
