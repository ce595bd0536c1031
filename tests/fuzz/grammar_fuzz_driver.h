// One case of the grammar fuzz target, shared by the libFuzzer target and the regression
// test that replays the kept inputs. Input: a grammar text, optionally followed by a NUL
// and extra token texts separated by NULs. The case parses the grammar, prints it, and if
// it installs, samples and advances it a few steps over a fixed list of token texts plus
// the extra ones, checking that every token the filter lets through is accepted.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/grammar_parser.h"
#include "runtime/sampling/llama_grammar.h"
#include "runtime/llama_log.h"

namespace grammar_fuzz {

// Set when the engine reported one of its limits (the filter and the accept step may then
// disagree, by design).
inline bool &limit_hit() {
    static bool hit = false;
    return hit;
}

inline void quiet_log(int, const char *text, void *) {
    if (std::strstr(text, "parse stacks") || std::strstr(text, "too ambiguous")) {
        limit_hit() = true;
    }
}

inline void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "grammar fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline void run_case(const uint8_t *data, size_t size) {
    llama_log_set(quiet_log, nullptr);
    limit_hit() = false;

    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);

    std::vector<std::string> pieces = {"a", "b", "ab", "ba", "{", "}", "\"", ":", ",", " ", "\n", "0", "12", "-",
                                       "true", "null", "x y", "[", "]", "(", ")", "\xC3\xA9", "\xE2", "\xE2\x82",
                                       "\x82", "\xAC", "\xE2\x82\xAC", "\xC0", "\x80", "\xF0\x9F", "\x98\x80", "\t"};
    if (nul != std::string::npos) {
        size_t start = nul + 1;
        while (start <= input.size() && pieces.size() < 64) {
            size_t end = input.find('\0', start);
            if (end == std::string::npos) end = input.size();
            if (end > start && end - start <= 64) pieces.push_back(input.substr(start, end - start));
            start = end + 1;
        }
    }
    const llama_token eos = static_cast<llama_token>(pieces.size());
    auto piece_of = [&](llama_token id) { return id < eos ? pieces[id] : std::string(); };

    FILE *sink = std::fopen("/dev/null", "w");
    FILE *saved_stderr = stderr;
    if (sink) stderr = sink; // the parser's messages
    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (sink) grammar_parser::print_grammar(sink, state);
    stderr = saved_stderr;
    if (sink) std::fclose(sink);

    auto found = state.symbol_ids.find("root");
    if (state.rules.empty() || found == state.symbol_ids.end()) return;

    std::vector<std::string> names(state.rules.size());
    for (const auto &kv : state.symbol_ids) {
        if (kv.second < names.size()) names[kv.second] = kv.first;
    }
    auto rules = state.c_rules();
    const std::string why = llama_grammar_validate(rules.data(), rules.size(), found->second, names);
    llama_grammar *grammar = llama_grammar_init(rules.data(), rules.size(), found->second);
    check((grammar != nullptr) == why.empty(), "init and validate agree");
    if (!grammar) return;

    uint32_t choice = 2166136261u;
    for (unsigned char c : input) choice = (choice ^ c) * 16777619u;

    for (int step = 0; step < 8; ++step) {
        std::vector<llama_token_data> data;
        for (llama_token id = 0; id <= eos; ++id) data.push_back({id, 0.0f, 0.0f});
        llama_token_data_array candidates{data.data(), data.size(), false};
        llama_grammar_sample_impl(*grammar, &candidates, eos, piece_of);
        check(candidates.size == data.size(), "the filter keeps the list");

        std::vector<llama_token> allowed;
        for (const auto &d : data) {
            if (std::isfinite(d.logit)) allowed.push_back(d.id);
        }
        if (!limit_hit()) {
            for (llama_token id : allowed) {
                llama_grammar *copy = llama_grammar_copy(grammar);
                check(copy != nullptr, "copy");
                const bool ok = llama_grammar_accept_token_impl(*copy, id, eos, piece_of(id));
                llama_grammar_free(copy);
                check(ok || limit_hit(), "a token the filter allows is accepted");
            }
        }
        if (allowed.empty()) break; // a dead end: the caller ends the request
        if (limit_hit()) break;     // the limits are exercised; further steps only cost time
        choice = choice * 1103515245u + 12345u;
        const llama_token pick = allowed[(choice >> 8) % allowed.size()];
        if (pick == eos) break;
        if (!llama_grammar_accept_token_impl(*grammar, pick, eos, piece_of(pick))) {
            check(limit_hit(), "the chosen token is accepted");
            break;
        }
    }
    llama_grammar_free(grammar);
    llama_log_set(nullptr, nullptr);
}

} // namespace grammar_fuzz
