// The two RWKV vocabulary files: "rwkv_vocab.embd" (token texts in the byte-level
// alphabet) and "rwkv_world_vocab.embd" (token bytes as pairs of hexadecimal digits), one
// token per line. RWKV model files carry no vocabulary of their own.
#pragma once

#include <string>
#include <vector>

enum class rwkv_vocab_result {
    ok,
    missing,   // the file cannot be opened: nothing is appended
    malformed, // a line is not what the file holds: nothing is appended
};

// Reads "rwkv_vocab.embd" at `path_prefix` (the file name appended with no separator) and
// appends one token per line to `vocab`.
rwkv_vocab_result read_rwkv_vocab(const std::string &path_prefix, std::vector<std::string> &vocab);

// Reads "rwkv_world_vocab.embd" at `path_prefix` and appends "<<UNUSED_TOKEN>>" as token 0,
// then one token per line.
rwkv_vocab_result read_rwkv_world_vocab(const std::string &path_prefix, std::vector<std::string> &vocab);
