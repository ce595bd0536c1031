// The grammar entries of the version-3 LLaMA runtime over the GGUF runtime's grammar
// engine: the rules are checked and copied into the engine's element form, and token texts
// come from this runtime's vocabulary.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "runners/v3/llama_v3/llama_v3_internal.h"

static_assert(sizeof(llama_v3_grammar_element) == sizeof(llama_grammar_element), "grammar elements differ");
static_assert((int)LLAMA_V3_GRETYPE_END == (int)LLAMA_GRETYPE_END &&
                  (int)LLAMA_V3_GRETYPE_ALTERNATE == (int)LLAMA_GRETYPE_ALTERNATE &&
                  (int)LLAMA_V3_GRETYPE_NONTERMINAL == (int)LLAMA_GRETYPE_NONTERMINAL &&
                  (int)LLAMA_V3_GRETYPE_CHAR == (int)LLAMA_GRETYPE_CHAR &&
                  (int)LLAMA_V3_GRETYPE_CHAR_NOT == (int)LLAMA_GRETYPE_CHAR_NOT &&
                  (int)LLAMA_V3_GRETYPE_CHAR_RNG_UPPER == (int)LLAMA_GRETYPE_CHAR_RNG_UPPER &&
                  (int)LLAMA_V3_GRETYPE_CHAR_ALT == (int)LLAMA_GRETYPE_CHAR_ALT,
              "grammar element kinds differ");

namespace {

// The kind of an element as stored: a C caller may have put any number there.
uint32_t raw_type(const llama_v3_grammar_element *pos) {
    uint32_t type;
    std::memcpy(&type, &pos->type, sizeof(type));
    return type;
}

// A token's text for the grammar; an id outside the vocabulary has none.
std::string token_text(const llama_v3_context *ctx, llama_v3_token id) {
    const char *text = llama_v3_token_to_str(ctx, id);
    return text ? std::string(text) : std::string();
}

} // namespace

struct llama_v3_grammar *llama_v3_grammar_init(const llama_v3_grammar_element **rules, size_t n_rules,
                                               size_t start_rule_index) {
    static const char *f = "llama_v3_grammar_init";
    try {
        // Each rule in the engine's form, up to its END. An element of no known kind stops
        // the copy: the rule has no end that can be found, and is refused.
        std::vector<std::vector<llama_grammar_element>> copies(rules ? n_rules : 0);
        std::vector<const llama_grammar_element *> starts(copies.size(), nullptr);
        for (size_t i = 0; i < copies.size(); ++i) {
            if (rules[i] == nullptr) continue;
            for (size_t j = 0;; ++j) {
                const uint32_t type = raw_type(rules[i] + j);
                if (type > LLAMA_V3_GRETYPE_CHAR_ALT) {
                    LLAMA_V3_LOG_ERROR("%s: rule %zu has an element of no known kind (%u) at %zu, before its end\n",
                                       f, i, type, j);
                    return nullptr;
                }
                copies[i].push_back({(llama_gretype)type, rules[i][j].value});
                if (type == LLAMA_V3_GRETYPE_END) break;
            }
            starts[i] = copies[i].data();
        }
        const llama_grammar_element **checked = rules ? starts.data() : nullptr;
        const std::string error = llama_grammar_validate(checked, n_rules, start_rule_index);
        if (!error.empty()) {
            LLAMA_V3_LOG_ERROR("%s: %s\n", f, error.c_str());
            return nullptr;
        }
        std::unique_ptr<llama_grammar, void (*)(llama_grammar *)> grammar(
            llama_grammar_init(checked, n_rules, start_rule_index), llama_grammar_free);
        if (!grammar) {
            LLAMA_V3_LOG_ERROR("%s: cannot build the grammar\n", f);
            return nullptr;
        }
        // the stacks point into the engine's own copies, whose buffers the move keeps
        return new llama_v3_grammar{std::move(*grammar)};
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", f, err.what());
        return nullptr;
    }
}

void llama_v3_grammar_free(struct llama_v3_grammar *grammar) { delete grammar; }

void llama_v3_sample_grammar(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                             const struct llama_v3_grammar *grammar) {
    if (ctx == nullptr || candidates == nullptr || grammar == nullptr) return;
    llama_v3_sample_timer t(ctx);
    try {
        llama_grammar_sample_impl(*grammar, candidates, llama_v3_token_eos(),
                                  [ctx](llama_v3_token id) { return token_text(ctx, id); });
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_sample_grammar", err.what());
    }
}

void llama_v3_grammar_accept_token(struct llama_v3_context *ctx, struct llama_v3_grammar *grammar,
                                   llama_v3_token token) {
    if (ctx == nullptr || grammar == nullptr) return;
    const llama_v3_token eos = llama_v3_token_eos();
    if (token == eos && llama_grammar_allows_end(*grammar)) return;
    llama_v3_sample_timer t(ctx);
    try {
        const std::string text = token == eos ? std::string() : token_text(ctx, token);
        if (!llama_grammar_accept_token_impl(*grammar, token, eos, text)) {
            LLAMA_V3_LOG_ERROR("%s: the grammar cannot accept token %d here; it stays unchanged\n",
                               "llama_v3_grammar_accept_token", token);
        }
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_grammar_accept_token", err.what());
    }
}
