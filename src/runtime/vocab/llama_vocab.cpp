// Vocabulary loading, the special-token cache and the token attribute getters.
#include "runtime/vocab/llama_vocab.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_tokenizer.h"
#include "runtime/vocab/llama_unicode.h"

// The text checks of the loader: an empty text switches to the older tokenizer; text that
// is not UTF-8 raises the decoder's error.
static void check_text(const std::string &word) {
    // The flag is process-wide. After one empty text, the remaining texts, and those of
    // vocabularies loaded later, skip the UTF-8 check and can no longer raise the decoder's error
    // here.
    if (use_older_tokenizer) return;
    // Malformed text has already thrown, so an empty result can come only from an empty word.
    const bool validcodepoints = !utf8_decode_to_code_points(word).empty();
    GGML_ASSERT_CONTINUE(validcodepoints);
    if (!validcodepoints) {
        use_older_tokenizer = true;
        printf("\nFalling Back to older tokenizer...");
        fflush(stdout);
    }
}

// One 32-bit value per token, from an optional array of the given element types.
static const void *per_token_array(const llama_model_loader &ml, const std::string &key, uint32_t n_vocab,
                                   std::initializer_list<gguf_type> types) {
    const int64_t id = ml.find_key(key);
    // A missing array is no error: the null result makes the caller use score 0 or the normal type
    // for each token.
    if (id < 0) return nullptr;
    if (gguf_get_kv_type(ml.gguf_ctx, id) != GGUF_TYPE_ARRAY) {
        throw std::runtime_error(llama_format_string("key %s has wrong type: %s", key.c_str(),
                                                     gguf_type_name(gguf_get_kv_type(ml.gguf_ctx, id))));
    }
    const gguf_type at = gguf_get_arr_type(ml.gguf_ctx, id);
    bool ok = false;
    // The caller casts the returned pointer to a 32-bit element type, so the accepted types must
    // have that width and a layout the cast can read.
    for (gguf_type t : types) ok = ok || t == at;
    if (!ok) {
        throw std::runtime_error(
            llama_format_string("key %s has wrong type: array of %s", key.c_str(), gguf_type_name(at)));
    }
    const size_t n = gguf_get_arr_n(ml.gguf_ctx, id);
    // The token loop reads one element per id, so a shorter array would be read past its end. A
    // longer one is accepted and its surplus entries are ignored.
    if (n < n_vocab) {
        throw std::runtime_error(
            llama_format_string("key %s has %zu entries for %u tokens", key.c_str(), n, n_vocab));
    }
    // The pointer refers to data owned by the GGUF context and must not be used after that context
    // is freed.
    return gguf_get_arr_data(ml.gguf_ctx, id);
}

// The order of the stages matters. Type, merges and the token maps have to be in place before the
// newline lookup, because that lookup searches them. The special ids are checked against the token
// count, and the special cache comes last because it tests splits against the complete
// token_to_id. An exception partway leaves model.vocab partly filled.
void llm_load_vocab(llama_model_loader &ml, llama_model &model) {
    auto &vocab = model.vocab;
    gguf_context *ctx = ml.gguf_ctx;
    const auto kv = LLM_KV(model.arch);

    const std::string tokens_key = kv(LLM_KV_TOKENIZER_TOKENS);
    const int64_t token_idx = gguf_find_key(ctx, tokens_key.c_str());
    if (token_idx == -1) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    ml.get_arr(tokens_key, GGUF_TYPE_STRING, true); // an array of texts
    const size_t n_tokens = gguf_get_arr_n(ctx, token_idx);
    // Token ids are signed 32-bit values; this limit makes the later casts of the count and the
    // index lossless.
    if (n_tokens > INT32_MAX) {
        throw std::runtime_error(llama_format_string("key %s has too many entries: %zu", tokens_key.c_str(), n_tokens));
    }
    // A vocabulary without a single token text can tokenize nothing; say so before the text
    // checks below would take its empty texts for a reason to switch tokenizers.
    if (n_tokens == 0) {
        throw std::runtime_error(llama_format_string("the vocabulary is empty: %s holds no tokens", tokens_key.c_str()));
    }
    bool any_text = false;
    // Stops at the first text that is not empty. One such text is enough to continue; single empty
    // entries are left to check_text, which switches the tokenizer mode.
    for (size_t i = 0; i < n_tokens && !any_text; i++) any_text = *gguf_get_arr_str(ctx, token_idx, (int64_t)i) != 0;
    if (!any_text) {
        throw std::runtime_error(llama_format_string("the vocabulary has no token texts: all %zu entries of %s are empty",
                                                     n_tokens, tokens_key.c_str()));
    }

    // Both arrays are checked before the vocabulary is changed, and either pointer may be null.
    const float *scores = (const float *)per_token_array(ml, kv(LLM_KV_TOKENIZER_SCORES), (uint32_t)n_tokens,
                                                         {GGUF_TYPE_FLOAT32});
    const int *toktypes = (const int *)per_token_array(ml, kv(LLM_KV_TOKENIZER_TOKEN_TYPE), (uint32_t)n_tokens,
                                                       {GGUF_TYPE_INT32, GGUF_TYPE_UINT32});

    // determine vocab type
    {
        std::string tokenizer_name;
        ml.get_str(kv(LLM_KV_TOKENIZER_MODEL), tokenizer_name, true);

        if (tokenizer_name == "llama") {
            vocab.type = LLAMA_VOCAB_TYPE_SPM;

            // default special tokens
            vocab.bos_id = 1;
            // These ids are provisional: the special-token stage below replaces them with the
            // file's values where present and checks them against the vocabulary size.
            vocab.eos_id = 2;
            vocab.unk_id = 0;
            vocab.sep_id = -1;
            vocab.pad_id = -1;
        } else if (tokenizer_name == "gpt2") {
            vocab.type = LLAMA_VOCAB_TYPE_BPE;

            // merge ranks: the n-th merge text "left right" has rank n
            const std::string merges_key = kv(LLM_KV_TOKENIZER_MERGES);
            const int64_t merges_keyidx = gguf_find_key(ctx, merges_key.c_str());
            if (merges_keyidx == -1) {
                throw std::runtime_error("cannot find tokenizer merges in model file\n");
            }
            ml.get_arr(merges_key, GGUF_TYPE_STRING, true);

            const size_t n_merges_total = gguf_get_arr_n(ctx, merges_keyidx);
            // Ranks are stored as int, so merges beyond INT32_MAX are left out instead of
            // overflowing the rank.
            const int n_merges = n_merges_total > INT32_MAX ? INT32_MAX : (int)n_merges_total;

            for (int i = 0; i < n_merges; i++) {
                const std::string word = gguf_get_arr_str(ctx, merges_keyidx, i);
                check_text(word);

                std::string first;
                std::string second;

                // The search starts at index 1 so that the left part has at least one byte, even
                // when the text begins with a space. For "h e" the separator is at 1, giving "h"
                // and "e".
                const size_t pos = word.find(' ', 1);

                if (pos != std::string::npos) {
                    first = word.substr(0, pos);
                    second = word.substr(pos + 1);
                }

                // The rank is the position in the file. Since emplace keeps an existing entry, a
                // pair listed at 5 and again at 90 keeps rank 5.
                vocab.merge_ranks.emplace(std::make_pair(first, second), i);
            }

            // default special tokens
            vocab.bos_id = 11;
            vocab.eos_id = 11;
            vocab.unk_id = -1;
            vocab.sep_id = -1;
            vocab.pad_id = -1;
        } else {
            LLAMA_LOG_WARN("%s: unknown tokenizer: '%s'", __func__, tokenizer_name.c_str());
            LLAMA_LOG_WARN("%s: using default tokenizer: 'llama'", __func__);

            // The special ids are not assigned here. A freshly constructed vocabulary already
            // holds 1, 2, 0, -1 and -1 for them, the same values as the "llama" branch sets.
            vocab.type = LLAMA_VOCAB_TYPE_SPM;
        }
    }

    const uint32_t n_vocab = (uint32_t)n_tokens;
    vocab.id_to_token.resize(n_vocab);

    for (uint32_t i = 0; i < n_vocab; i++) {
        std::string word = gguf_get_arr_str(ctx, token_idx, i);
        check_text(word);

        // When two ids share a text, the later id takes the map entry, while id_to_token keeps
        // both. Text lookups then yield the later id. This must run before the move below empties
        // word.
        vocab.token_to_id[word] = i;

        auto &token_data = vocab.id_to_token[i];
        token_data.text = std::move(word);
        token_data.score = scores ? scores[i] : 0.0f;
        token_data.type = LLAMA_TOKEN_TYPE_NORMAL;
        if (toktypes) {
            // a type this runtime does not know is kept as undefined (no piece, not normal)
            const int t = toktypes[i];
            // The range is tested before the cast to the enum. Unsigned file values above
            // INT32_MAX read as negative ints and so also become undefined.
            token_data.type = t >= LLAMA_TOKEN_TYPE_UNDEFINED && t <= LLAMA_TOKEN_TYPE_BYTE ? (llama_token_type)t
                                                                                               : LLAMA_TOKEN_TYPE_UNDEFINED;
        }
    }
    // Equal sizes mean that no text occurs twice; each repeated text leaves the map one entry
    // smaller than the vector.
    GGML_ASSERT_CONTINUE(vocab.id_to_token.size() == vocab.token_to_id.size());

    // the newline token
    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
        // Looks up the text "<0x0A>". A vocabulary without that token makes the lookup throw
        // std::out_of_range, which ends the load.
        vocab.newline_id = llama_token_from_byte(vocab, '\n');
    } else {
        // In the byte alphabet, byte 0x0A is written as U+010A, so the raw newline character would
        // not be the text to look for. Tokens and merge ranks are already loaded at this point.
        const std::vector<int> ids = llama_vocab_tokenize(vocab, "\xC4\x8A", false, false); // U+010A
        if (ids.empty()) {
            throw std::runtime_error("model vocab missing newline token");
        }
        // If the text splits into several tokens, the first one stands for the newline.
        vocab.newline_id = ids[0];
    }

    // special tokens
    {
        // The pairs hold references, so assigning to it.second in the loop writes straight into
        // the vocabulary.
        const std::pair<llm_kv, int32_t &> special_token_types[] = {
            {LLM_KV_TOKENIZER_BOS_TOKEN_ID, vocab.bos_id},
            {LLM_KV_TOKENIZER_EOS_TOKEN_ID, vocab.eos_id},
            {LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, vocab.unk_id},
            {LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, vocab.sep_id},
            {LLM_KV_TOKENIZER_PADDING_TOKEN_ID, vocab.pad_id},
        };
        for (const auto &it : special_token_types) {
            const std::string key = kv(it.first);
            int32_t &id = it.second;
            // Saved before the file's value overwrites it, as the fallback for an id out of range.
            const int32_t old_id = id;

            uint32_t value = 0;
            if (ml.get_u32(key, value, false)) {
                // The stored value is unsigned: 0xFFFFFFFF turns into -1 here and thus means no
                // token.
                id = (int32_t)value;
            }
            // -1 means none; the sum is taken in 64 bits so that no id overflows it
            if ((uint64_t)((int64_t)id + 1) > n_vocab) {
                // With n_vocab = 100, id 99 gives 100 and passes, while id 100 gives 101 and
                // fails. An id of -1 gives 0 and passes; -2 gives -1, which as an unsigned value
                // is huge and fails.
                LLAMA_LOG_WARN("%s: bad special token: '%s' = %d, using default id %d\n", __func__, key.c_str(), id,
                               old_id);
                id = old_id;
                // a default that the vocabulary does not hold either is no token at all
                if ((uint64_t)((int64_t)id + 1) > n_vocab) {
                    LLAMA_LOG_WARN("%s: default id %d of '%s' is outside the vocabulary, using -1\n", __func__, id,
                                   key.c_str());
                    // For example, the default 11 of a "gpt2" vocabulary holding just 5 tokens
                    // ends up here, because 12 > 5.
                    id = -1;
                }
            }
        }

        // the file's advice on adding BOS and EOS
        const std::pair<llm_kv, int &> add_flags[] = {
            {LLM_KV_TOKENIZER_ADD_BOS_TOKEN, vocab.add_bos},
            {LLM_KV_TOKENIZER_ADD_EOS_TOKEN, vocab.add_eos},
        };
        for (const auto &it : add_flags) {
            const std::string key = kv(it.first);
            const int64_t k = gguf_find_key(ctx, key.c_str());
            // The type is queried only for a key that exists; GGUF_TYPE_COUNT is a filler for the
            // missing case, which the first branch handles.
            const gguf_type ktype = k < 0 ? GGUF_TYPE_COUNT : gguf_get_kv_type(ctx, k);
            if (k < 0) {
                it.second = -1;
            } else if (ktype == GGUF_TYPE_BOOL) {
                it.second = gguf_get_val_bool(ctx, k) ? 1 : 0;
            } else {
                LLAMA_LOG_WARN("%s: bad field type %d for '%s' - ignoring\n", __func__, (int)ktype, key.c_str());
                // A value that is not boolean counts as unknown, the same as a missing key, so the
                // decision stays with whoever reads the flag.
                it.second = -1;
            }
        }
    }

    // build special tokens cache
    {
        // A token is special when no split of it into two vocabulary tokens exists.
        uint32_t special_tokens_count_by_type = 0;
        uint32_t special_tokens_count_from_verification = 0;
        bool special_tokens_definition_mismatch = false;

        // Walks distinct texts, not ids: a text shared by several ids is examined once, with the
        // type of the id that the map holds.
        for (const auto &t : vocab.token_to_id) {
            const auto &token = t.first;
            const auto &id = t.second;

            if (vocab.id_to_token[id].type != LLAMA_TOKEN_TYPE_NORMAL) {
                special_tokens_count_by_type++;
            }

            // one-byte texts are never special
            if (token.length() > 1) {
                bool is_tokenizable = false;

                // try every split into two halves that are both tokens
                for (size_t i = 1; i < token.length();) {
                    const auto left = token.substr(0, i);
                    const auto right = token.substr(i);

                    // split only after a whole character
                    const size_t utf = utf8_char_length((uint8_t)left.back());

                    // A length of 1 means the left part ends in ASCII or in a continuation byte.
                    // For C3 A9 61, i = 1 ends on the lead byte C3 and is skipped; i = 2 ends on
                    // A9, so "C3 A9" and "61" are tested.
                    if (utf == 1) {
                        if (vocab.token_to_id.find(left) != vocab.token_to_id.end() &&
                            vocab.token_to_id.find(right) != vocab.token_to_id.end()) {
                            is_tokenizable = true;
                            break;
                        }
                        i++;
                    } else {
                        // Jumps from the lead byte to the end of its character: from i = 1 after
                        // E2, a three-byte lead, to i = 3. If that reaches the end of the token,
                        // the loop ends without testing a split.
                        i += utf - 1;
                    }
                }

                if (!is_tokenizable) {
                    // count characters: a single multi-byte character is no special token
                    size_t utf8_str_len = 0;
                    // A lone three-byte character offers no split either, but it counts as 1 here
                    // and stays out of the cache. "<s>" counts as 3 and is cached unless "<" and
                    // "s>", or "<s" and ">", are both tokens.
                    for (size_t i = 0; i < token.length();) {
                        utf8_str_len++;
                        i += utf8_char_length((uint8_t)token.at(i));
                    }

                    if (utf8_str_len > 1) {
                        // The cache is filled from this split test alone; the types in the file
                        // affect the counts and the log message, not which texts are entered.
                        vocab.special_cache[token] = id;

                        special_tokens_count_from_verification++;

                        // a special text typed as normal means the file's types disagree
                        if (vocab.id_to_token[id].type == LLAMA_TOKEN_TYPE_NORMAL) {
                            special_tokens_definition_mismatch = true;
                        }
                    }
                }
            }
        }

        // Both tests are needed. Equal counts could hide different sets, but when no cached text
        // is typed normal and the counts agree, the cached texts are exactly those typed
        // otherwise. A mismatch is logged and loading goes on.
        if (special_tokens_definition_mismatch ||
            special_tokens_count_from_verification != special_tokens_count_by_type) {
            LLAMA_LOG_WARN("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", __func__,
                           special_tokens_count_from_verification, vocab.id_to_token.size(),
                           special_tokens_count_by_type, vocab.id_to_token.size());
        } else {
            LLAMA_LOG_INFO("%s: special tokens definition check successful ( %u/%zu ).\n", __func__,
                           special_tokens_count_from_verification, vocab.id_to_token.size());
        }
    }
}

// --- getters (an id outside the vocabulary gives the empty entry)

extern "C" {

// The pointer leads into the vocabulary's own string, so it must not be freed and lasts only as
// long as that entry stays unchanged.
const char *llama_token_get_text(const struct llama_model *model, llama_token token) {
    if (!model->vocab.valid(token)) return "";
    return model->vocab.id_to_token[token].text.c_str();
}

// The 0 for an invalid id equals the score of tokens loaded without a score array, so it cannot
// serve as a validity test.
float llama_token_get_score(const struct llama_model *model, llama_token token) {
    if (!model->vocab.valid(token)) return 0.0f;
    return model->vocab.id_to_token[token].score;
}

enum llama_token_type llama_token_get_type(const struct llama_model *model, llama_token token) {
    if (!model->vocab.valid(token)) return LLAMA_TOKEN_TYPE_UNDEFINED;
    return model->vocab.id_to_token[token].type;
}

// After loading, this is either a valid index or -1 for no such token; callers have to handle -1
// before using it as an id.
llama_token llama_token_bos(const struct llama_model *model) { return model->vocab.bos_id; }
llama_token llama_token_eos(const struct llama_model *model) { return model->vocab.eos_id; }
llama_token llama_token_nl(const struct llama_model *model) { return model->vocab.newline_id; }
// Three-valued: -1 means the file gave no usable advice. A plain truth test would take that for
// yes, so compare with 1 or 0.
int llama_add_bos_token(const struct llama_model *model) { return model->vocab.add_bos; }
int llama_add_eos_token(const struct llama_model *model) { return model->vocab.add_eos; }
// llm_load_vocab neither sets this id nor the middle, suffix and eot ids, and does not check them
// against the vocabulary size. Their struct defaults can therefore lie outside a small vocabulary.
llama_token llama_token_prefix(const struct llama_model *model) { return model->vocab.prefix_id; }
llama_token llama_token_middle(const struct llama_model *model) { return model->vocab.middle_id; }
llama_token llama_token_suffix(const struct llama_model *model) { return model->vocab.suffix_id; }
llama_token llama_token_eot(const struct llama_model *model) { return model->vocab.eot_id; }

} // extern "C"
