#include "runners/v3/rwkv/rwkv_vocab_files.h"

#include <cstdio>
#include <fstream>
#include <map>

#include "runtime/vocab/llama_unicode.h"

namespace {

// The byte that a text of the alphabet stands for. The alphabet's texts are single code
// points of at most two bytes, none of which starts inside another code point.
std::map<std::string, char> alphabet_bytes() {
    std::map<std::string, char> bytes;
    const std::vector<std::string> &alphabet = *special;
    for (size_t i = 0; i < alphabet.size() && i < 256; ++i) {
        if (!alphabet[i].empty()) bytes[alphabet[i]] = (char)i;
    }
    return bytes;
}

// A line of the byte-level file, code point by code point: a text of the alphabet becomes
// its byte, anything else stays as it is.
std::string decode_alphabet_line(const std::string &line, const std::map<std::string, char> &bytes) {
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        bool matched = false;
        for (size_t len : {2, 1}) {
            if (i + len > line.size()) continue;
            const auto it = bytes.find(line.substr(i, len));
            if (it != bytes.end()) {
                out += it->second;
                i += len;
                matched = true;
                break;
            }
        }
        if (!matched) out += line[i++];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A line of the world file: pairs of hexadecimal digits, a single last digit for a line of
// odd length. False when a character is not a hexadecimal digit.
bool decode_hex_line(const std::string &line, std::string &out) {
    out.clear();
    for (size_t i = 0; i < line.size(); i += 2) {
        int value = hex_value(line[i]);
        if (value < 0) return false;
        if (i + 1 < line.size()) {
            const int low = hex_value(line[i + 1]);
            if (low < 0) return false;
            value = value * 16 + low;
        }
        out += (char)value;
    }
    return true;
}

// Opens a vocabulary file at the prefix, telling which; false after the missing-file line.
bool open_vocab(std::ifstream &file, const std::string &path_prefix, const char *name, const char *what) {
    const std::string path = path_prefix + name;
    printf("\nReading %s from %s", what, path.c_str());
    file.open(path, std::ios::binary);
    if (file.is_open()) return true;
    printf("Unable to open RWKV %s file", what);
    return false;
}

} // namespace

rwkv_vocab_result read_rwkv_vocab(const std::string &path_prefix, std::vector<std::string> &vocab) {
    std::ifstream file;
    if (!open_vocab(file, path_prefix, "rwkv_vocab.embd", "vocab")) return rwkv_vocab_result::missing;
    const std::map<std::string, char> bytes = alphabet_bytes();
    std::string line;
    while (std::getline(file, line)) vocab.push_back(decode_alphabet_line(line, bytes));
    return rwkv_vocab_result::ok;
}

rwkv_vocab_result read_rwkv_world_vocab(const std::string &path_prefix, std::vector<std::string> &vocab) {
    std::ifstream file;
    if (!open_vocab(file, path_prefix, "rwkv_world_vocab.embd", "world vocab")) return rwkv_vocab_result::missing;
    std::vector<std::string> tokens = {"<<UNUSED_TOKEN>>"};
    std::string line, token;
    for (size_t number = 1; std::getline(file, line); ++number) {
        if (!decode_hex_line(line, token)) {
            printf("\nRWKV world vocab file %srwkv_world_vocab.embd: line %zu is not pairs of hexadecimal digits",
                   path_prefix.c_str(), number);
            return rwkv_vocab_result::malformed;
        }
        tokens.push_back(token);
    }
    vocab.insert(vocab.end(), tokens.begin(), tokens.end());
    return rwkv_vocab_result::ok;
}
