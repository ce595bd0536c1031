// Parser for GBNF grammar texts: named rules of literals, character classes, groups and
// the repetition operators "*", "+" and "?", turned into numbered rules of grammar
// elements for the grammar engine. Groups and repetitions become generated rules of
// their own, so the engine only sees sequences of classes and rule references.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/sampling/llama_grammar.h"

namespace grammar_parser {

// Groups may nest at most this deep; deeper nesting is a syntax error.
constexpr int max_nesting_depth = 256;

struct parse_state {
    std::map<std::string, uint32_t> symbol_ids;             // rule name -> rule id
    std::vector<std::vector<llama_grammar_element>> rules;   // indexed by rule id

    // Group nesting depth while parsing.
    int depth = 0;

    // One pointer per rule id to the rule's first element; null for an undefined id.
    std::vector<const llama_grammar_element *> c_rules() const;
};

// Parses alternatives separated by "|" from `src`, stores them (closed by an END element)
// as rule `rule_id` and returns the position after them. Throws std::runtime_error on a
// syntax error.
const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool nested);

// Parses a whole grammar text. On a syntax error prints
// "parse: error parsing grammar: <message>" on standard error and returns an empty state.
// Never throws.
parse_state parse(const char *src);

// Writes every rule, in order of id, one line each. Never throws.
void print_grammar(FILE *file, const parse_state &state);

} // namespace grammar_parser
