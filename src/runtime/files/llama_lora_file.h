// LoRA adapter files ('ggla', version 1) as the LLaMA runtimes read them: the header, and
// the tensor records paired into the two factors of each weight, every count, size and name
// checked before it is used. The weights themselves are each runtime's own.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/model/llama_file.h"

// A failure whose message (already formatted, with its newline) is printed as it stands and
// answered with 1.
struct llama_lora_refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One factor: ne[0] x ne[1] values (ne[0] is the rank), F32.
struct llama_lora_factor {
    int64_t ne[2] = {1, 1};
    std::vector<float> data;
};

// The factors of one weight, A (rank x the weight's rows' length) and B (rank x its rows).
struct llama_lora_file_pair {
    std::string name;
    llama_lora_factor a, b;
};

// Reads the header: the magic (checked when check_magic), version 1 and a positive rank.
// Refusals name `func`.
void llama_lora_read_header(llama_file &file, const char *func, const char *path, bool check_magic, int32_t *lora_r,
                            int32_t *lora_alpha);

// The refusal of a pair that does not fit its weight of dest_ne0 x dest_ne1 values: the two
// numbers are those of the first dimension that differs (the weight's rows against A, its
// row count against B, then the two ranks), and the weight and the shapes are named.
std::string llama_lora_incompatible(const char *func, const std::string &name, int64_t dest_ne0, int64_t dest_ne1,
                                    const llama_lora_file_pair &pair);

// Reads the records after the header until the end of the file and pairs them: a pair is
// complete when the records of its weight's name + ".loraA" and + ".loraB" have both come,
// in either order; it goes to `on_pair` (which may refuse it) right then, and the records
// not yet paired are dropped. `is_weight` says whether a base name is a weight of the
// model. Both factors of a pair must be F32. The records held between two pairs must fit
// `max_pending_bytes`.
void llama_lora_read_pairs(llama_file &file, const char *func, const std::function<bool(const std::string &)> &is_weight,
                           size_t max_pending_bytes, const std::function<void(llama_lora_file_pair &)> &on_pair);
