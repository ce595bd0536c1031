// Grammar-constrained sampling for every format: the request's grammar, candidate
// rejection before the samplers and the grammar's advance with each sampled token.
#include <cmath>
#include <cstdio>

#include "common/grammar_parser.h"
#include "runtime/sampling/llama_grammar.h"
#include "service/generation.h"
#include "service/service_state.h"

// Holds the one grammar that constrains sampling. install_grammar parses a text and replaces the
// current grammar, sample_grammar rejects the candidates the grammar cannot take next, and
// advance_grammar moves it on by one token. Each chosen token has to be fed to advance_grammar
// before the next sampling, or candidates are judged from an old position.
qmre::process_record<grammar_parser::parse_state> parsed_grammar;

namespace qmre {

llama_grammar *grammar = nullptr;
process_record<std::string> last_grammar_text;
bool grammar_allows_only_end = false;

// The old grammar goes first, so empty text, a parse without rules and a missing root symbol each
// leave the pointer null, which means unconstrained sampling.
void install_grammar(const std::string &text) {
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    if (text.empty()) return;
    *parsed_grammar = grammar_parser::parse(text.c_str());
    if (parsed_grammar->rules.empty()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    if (debug_mode == 1) grammar_parser::print_grammar(stderr, *parsed_grammar);
    const auto root = parsed_grammar->symbol_ids.find("root");
    if (root == parsed_grammar->symbol_ids.end()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    std::vector<const llama_grammar_element *> rules = parsed_grammar->c_rules();
    grammar = llama_grammar_init(rules.data(), rules.size(), root->second);
    if (grammar == nullptr) printf("\nIgnored invalid grammar sampler.");
}

void sample_grammar(FileFormat format, int32_t vocab_size, llama_token_data_array *candidates,
                    const llama_grammar *g) {
    const int32_t eos = eos_token_for_format(format, vocab_size);
    llama_grammar_sample_impl(*g, candidates, eos,
                              [format](llama_token id) { return token_text_by_format(id, format); });
    // Rejected candidates stay in the list with a logit of minus infinity, so the list size tells
    // nothing. One surviving token other than the end token settles the answer and ends the scan.
    bool eos_left = false, other_left = false;
    for (size_t i = 0; i < candidates->size && !other_left; ++i) {
        const llama_token_data &c = candidates->data[i];
        if (c.logit == -INFINITY) continue;
        if (c.id == eos) eos_left = true;
        else other_left = true;
    }
    grammar_allows_only_end = eos_left && !other_left;
}

bool advance_grammar(int32_t id) {
    // Without a grammar every token counts as accepted.
    if (grammar == nullptr) return true;
    const int32_t eos = eos_token_for_format(file_format, n_vocab);
    return llama_grammar_accept_token_impl(*grammar, id, eos, token_text_by_format(id, file_format));
}

} // namespace qmre
