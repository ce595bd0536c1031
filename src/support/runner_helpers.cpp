/*
 * Small stateless utilities: a substring test on tensor names, text replacement and conversion,
 * console printing, and a minimal scanner for flat JSON vocabularies. The scanner json_parse loads
 * the whole file, then walks it once from quote to quote, using read_quoted for keys and quoted
 * values and to_int32 for numbers. Keys are unescaped by utreplace only after they have been cut
 * out, so an escaped quote cannot end a key early.
 */
#include "support/runner_helpers.h"

#include <codecvt>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <stdexcept>

#include "backend/ggml_bridge.h"

qmre::process_record<std::vector<uint8_t>> compute_work_buffer;

// Matches by substring, so the layer prefix does not matter: "transformer.h.7.attn.q_proj.weight"
// and "model/h3/mlp/c_fc/w" both match, while "model/h3/mlp/c_fc/b" does not.
bool should_transpose_layer(std::string name) {
    static const char *const transposed[] = {
        ".mlp.fc_in.weight",   ".attn.out_proj.weight", ".attn.q_proj.weight",
        ".attn.k_proj.weight", ".attn.v_proj.weight",   "/attn/c_attn/w",
        "/attn/c_proj/w",      "/mlp/c_fc/w",           "/mlp/c_proj/w",
    };
    for (const char *part : transposed) {
        if (name.find(part) != std::string::npos) return true;
    }
    return false;
}

void qmre_graph_compute_helper(ggml_cgraph *graph, int n_threads) {
    // The CPU backend sizes and keeps the work buffer itself; the result is not examined.
    (void)qmre::ggml_bridge::graph_compute(graph, n_threads);
}

void utreplace(std::string &str, const std::string &needle, const std::string &replacement) {
    // find() matches an empty needle at every position, so the loop below would not end.
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = str.find(needle, pos)) != std::string::npos) {
        str.replace(pos, needle.size(), replacement);
        // Stepping over the inserted text keeps the loop finite when the replacement contains the
        // needle, as in "a" to "aa".
        pos += replacement.size();
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string convert_to_utf8(const std::wstring &str) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
    return converter.to_bytes(str);
}

std::wstring convert_to_wstring(const std::string &str) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
    return converter.from_bytes(str);
}
#pragma GCC diagnostic pop

void print_vec(std::vector<std::string> &embd) {
    std::cout << "[";
    for (size_t i = 0; i < embd.size(); ++i) {
        if (i > 0) std::cout << ",";
        std::cout << embd[i];
    }
    std::cout << "]\n";
}

void print_tok_vec(std::vector<int32_t> &embd) {
    std::cout << "[";
    for (size_t i = 0; i < embd.size(); ++i) {
        if (i > 0) std::cout << ",";
        std::cout << embd[i];
    }
    std::cout << "]\n";
}

void print_tok_vec(std::vector<float> &embd) {
    std::cout << "[";
    for (size_t i = 0; i < embd.size() && i <= 20; ++i) {
        if (i > 0) std::cout << ",";
        std::cout << embd[i];
    }
    std::cout << "]\n";
}

namespace {

// Reads a double-quoted text that starts at s[pos] (the opening quote) up to the next quote
// not preceded by a backslash; a backslash and the character after it are both kept.
// Returns the position after the closing quote, or npos when the text is not closed.
size_t read_quoted(const std::string &s, size_t pos, std::string &out) {
    size_t k = pos + 1;
    while (k < s.size() && s[k] != '"') {
        // Taking the escaped character here keeps the loop test from seeing it: "a\"b" is read as
        // a\"b, backslash included. Text is appended to out, so what the caller put there stays in
        // front.
        if (s[k] == '\\' && k + 1 < s.size()) {
            out += s[k];
            ++k;
        }
        out += s[k];
        ++k;
    }
    return k < s.size() ? k + 1 : std::string::npos;
}

int32_t to_int32(const std::string &value) {
    try {
        // stoi skips leading whitespace and stops at the first character that is not part of the
        // number, so "12\n" before a closing brace gives 12.
        return std::stoi(value);
    } catch (const std::invalid_argument &) {
        return 0;
    } catch (const std::out_of_range &) {
        return 0;
    }
}

} // namespace

std::map<std::string, int32_t> json_parse(const std::string &fname) {
    std::map<std::string, int32_t> result;
    std::ifstream file(fname, std::ios::binary);
    if (!file.is_open()) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return result;
    }
    const std::string s((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (s.empty() || s[0] != '{') return result;

    const size_t n = s.size();
    size_t pos = 1;
    while (pos < n) {
        const size_t open = s.find('"', pos);
        if (open == std::string::npos) break;
        std::string key;
        pos = read_quoted(s, open, key);
        // An unclosed key ends the scan; the pairs read so far are still returned.
        if (pos == std::string::npos) break;

        while (pos < n && s[pos] == ' ') ++pos;
        if (pos < n) ++pos; // the colon
        while (pos < n && s[pos] == ' ') ++pos;

        // A quoted value keeps its opening quote, so it never reads as a number.
        std::string value;
        if (pos < n && s[pos] == '"') {
            value = "\"";
            pos = read_quoted(s, pos, value);
            // An unclosed quoted value still stores its key, with 0, and then ends the loop.
            if (pos == std::string::npos) pos = n;
        } else {
            const size_t end = s.find_first_of(",}", pos);
            const size_t stop = end == std::string::npos ? n : end;
            value = s.substr(pos, stop - pos);
            // The delimiter is left in place, since the search for the next key's opening quote
            // passes over it.
            pos = stop;
        }

        utreplace(key, "\\u0120", " ");
        utreplace(key, "\\u010a", "\n");
        utreplace(key, "\\\"", "\"");
        // A repeated key, or two keys that unescape to the same text, keeps the last value.
        result[key] = to_int32(value);
    }
    return result;
}
