// The grammar engine: a set of parse stacks over the rules of a GBNF grammar, which
// rejects the candidate tokens whose text no stack can continue and advances by the text
// of the chosen token. It works on code points; a UTF-8 sequence split across tokens is
// carried as a partial sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sampling/llama_sampling.h"

#ifdef __cplusplus
extern "C" {
#endif

enum llama_gretype {
    LLAMA_GRETYPE_END = 0,            // end of a rule
    LLAMA_GRETYPE_ALTERNATE = 1,      // start of the next alternative of the same rule
    LLAMA_GRETYPE_NONTERMINAL = 2,    // reference to another rule (value = rule id)
    LLAMA_GRETYPE_CHAR = 3,           // first item of a class that matches (value = code point)
    LLAMA_GRETYPE_CHAR_NOT = 4,       // first item of an inverted class
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5, // inclusive upper bound of a range starting at the element before
    LLAMA_GRETYPE_CHAR_ALT = 6,       // a further item of the same class
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t value; // code point or rule id
} llama_grammar_element;

struct llama_grammar;

// Copies the rules (rules[i] points at rule i's first element, or is null for an id
// without a rule) and builds the stacks of the start rule. Returns null after a message
// on standard error when the grammar cannot be run: a start rule out of range or
// undefined, a reachable reference to an undefined rule, a malformed rule, or left
// recursion.
QMRE_API struct llama_grammar *llama_grammar_init(const llama_grammar_element **rules, size_t n_rules,
                                                  size_t start_rule_index);
QMRE_API void llama_grammar_free(struct llama_grammar *grammar);
QMRE_API struct llama_grammar *llama_grammar_copy(const struct llama_grammar *grammar);

// Sets to minus infinity the logit of every candidate that the grammar cannot accept
// (token texts and the end-of-sequence token from the context's model).
QMRE_API void llama_sample_grammar(struct llama_context *ctx, llama_token_data_array *candidates,
                                   const struct llama_grammar *grammar);
// Advances the grammar by the text of `token`. A token the grammar cannot accept leaves
// it unchanged, after an error message.
QMRE_API void llama_grammar_accept_token(struct llama_context *ctx, struct llama_grammar *grammar,
                                         llama_token token);

#ifdef __cplusplus
}
#endif

// An unfinished UTF-8 sequence: the bits decoded so far and the continuation bytes still
// expected (0: nothing pending; -1: an invalid sequence was seen).
struct llama_partial_utf8 {
    uint32_t value;
    int32_t remaining;
};

using llama_grammar_rules = std::vector<std::vector<llama_grammar_element>>;
using llama_grammar_stack = std::vector<const llama_grammar_element *>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

struct llama_grammar {
    llama_grammar_rules rules;
    llama_grammar_stacks stacks;
    llama_partial_utf8 partial_utf8;
};

// A token under test: its position in the caller's candidate list, the next code point
// still to match (in a 0-terminated array the caller owns) and the partial sequence that
// follows the token's complete code points.
struct llama_grammar_candidate {
    size_t index;
    const uint32_t *code_points;
    llama_partial_utf8 partial_utf8;
};

// An expansion never keeps more stacks than this; the surplus is dropped with a message,
// which only narrows what the grammar lets through.
constexpr size_t LLAMA_GRAMMAR_MAX_STACKS = 4096;
// One filter call visits at most this many (stack, code-point position) nodes and makes at
// most this many candidate tests; the candidates not accepted by then are rejected, with
// a message. Only ambiguous grammars come near either bound.
constexpr size_t LLAMA_GRAMMAR_MAX_FILTER_NODES = size_t(1) << 18;
constexpr size_t LLAMA_GRAMMAR_MAX_FILTER_TESTS = size_t(1) << 30;

// Decodes a NUL-terminated text continuing `partial`; the code points end with a 0. An
// invalid sequence yields just the terminator and the partial (0, -1).
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char *src, llama_partial_utf8 partial);
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string &src,
                                                                 llama_partial_utf8 partial);

// Tests the class whose first element is `pos`; the pointer returned points past the
// class's elements.
std::pair<bool, const llama_grammar_element *> llama_grammar_char_matches(const llama_grammar_element *pos,
                                                                          uint32_t chr);

// Whether some completion of the partial sequence can satisfy the class at `pos`.
bool llama_grammar_match_partial_char(const llama_grammar_element *pos, llama_partial_utf8 partial_utf8);

// Appends to `new_stacks` every stack that `stack` expands to (the top becomes a class,
// or the stack empties). Returns false when the stack limit cut the expansion short.
bool llama_grammar_expand_stack(const llama_grammar_rules &rules, const llama_grammar_stack &stack,
                                llama_grammar_stacks &new_stacks);

// The stacks after one code point; empty when no stack accepts it.
llama_grammar_stacks llama_grammar_accept_code_point(const llama_grammar_rules &rules,
                                                     const llama_grammar_stacks &stacks, uint32_t chr);

// The candidates that no stack can accept (every candidate when `stacks` is empty), in
// the order they were given and with the code-point position they were given with.
std::vector<llama_grammar_candidate> llama_grammar_filter_candidates(const llama_grammar_rules &rules,
                                                                     const llama_grammar_stacks &stacks,
                                                                     const std::vector<llama_grammar_candidate> &candidates);

// The candidates that one stack cannot accept.
std::vector<llama_grammar_candidate> llama_grammar_filter_candidates_for_stack(
    const llama_grammar_rules &rules, const llama_grammar_stack &stack,
    const std::vector<llama_grammar_candidate> &candidates);

// Checks that rules (in the form llama_grammar_init takes) can be run from the start rule:
// every reachable rule defined and well formed, no left recursion (a rule that reaches
// itself without consuming a character). Returns "" or the reason; rule ids are named by
// `rule_names` where it has an entry, by number otherwise.
std::string llama_grammar_validate(const llama_grammar_element **rules, size_t n_rules, size_t start_rule_index,
                                   const std::vector<std::string> &rule_names = {});

// True when the grammar may end here (some stack is empty).
bool llama_grammar_allows_end(const llama_grammar &grammar);

// The text of a token for grammar purposes.
using llama_grammar_piece_fn = std::function<std::string(llama_token)>;

// Sets to minus infinity the logit of every candidate that the grammar cannot accept:
// the end-of-sequence token `eos` unless some stack is empty, tokens whose text is empty
// or starts with a NUL byte, and every token whose text no stack continues. Only logits
// change; the grammar does not.
void llama_grammar_sample_impl(const llama_grammar &grammar, llama_token_data_array *candidates, llama_token eos,
                               const llama_grammar_piece_fn &piece);

// Advances the grammar by the text of `token` (`piece`). The end-of-sequence token leaves
// the grammar unchanged. Returns false, leaving the grammar unchanged, when the token is
// not acceptable here (end-of-sequence while no stack is empty, or a text that no stack
// continues): a dead end the caller must end cleanly.
bool llama_grammar_accept_token_impl(llama_grammar &grammar, llama_token token, llama_token eos,
                                     const std::string &piece);
