// The record framing that the GPT-J, GPT-2, GPT-NeoX and MPT model files of every generation
// share, read in one hardened place: a bounded file reader, the magic, the vocabulary and the
// tensor record headers. Nothing here knows a tensor library: each runner checks a record
// against the tensor it expects and copies the data itself.
//
// Layout (little-endian, no alignment): the magic 0x67676d6c, the runner's header words, an
// optional vocabulary count word, the vocabulary entries (u32 length, then the text), then
// tensor records until the end of the file: i32 n_dims (1 or 2), i32 name length, i32 type,
// n_dims i32 dimensions (ne0 first), the name, the data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/gpt_vocab.h"

namespace gpt_family {

constexpr uint32_t file_magic = 0x67676d6c;

// A model file read front to back; every read knows how much of the file is left.
class model_file {
public:
    model_file() = default;
    model_file(const model_file &) = delete;
    model_file &operator=(const model_file &) = delete;
    ~model_file();

    bool open(const std::string &path);
    void close();

    uint64_t size() const { return size_; }
    uint64_t remaining() const { return size_ - pos_; }
    bool at_end() const { return pos_ >= size_; }

    // False (and nothing consumed) when fewer than n bytes are left or the read fails.
    bool read_raw(void *dst, uint64_t n);
    bool read_i32(int32_t &v);
    bool read_u32(uint32_t &v);
    bool read_f32(float &v);
    // A text of n bytes; false when n exceeds what is left.
    bool read_string(std::string &s, uint64_t n);

private:
    FILE *f_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// a * b, false on overflow of 64 bits.
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t &out) {
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

// Longest tensor name a record may carry.
constexpr int32_t max_name_length = 4096;

// "func: invalid model file 'fname' (what)" on stderr.
void report_invalid(const char *func, const std::string &fname, const char *what);

// The message of a file that ends inside a record.
void report_truncated(const char *func, const std::string &fname);

// Opens the file and checks its magic word; false after a message.
bool open_model_file(model_file &fin, const char *func, const std::string &fname);

// Reads n_vocab vocabulary entries into `vocab` (entry k is token id k; existing keys are
// overwritten). With `counted` a count word comes first and must equal n_vocab. False after
// a message.
bool read_vocab(model_file &fin, const char *func, const std::string &fname, int32_t n_vocab, bool counted,
                gpt_vocab &vocab);

// The header field names of the five sizes, in the order size_fault takes them.
extern const char *const gpt_size_names[5];

// The first fault of the sizes every GPT-family header carries (vocabulary, context, width,
// heads dividing the width, layers), naming the field by `names`, or nullptr. The text stays
// valid until the next call on the same thread.
const char *size_fault(int32_t n_vocab, int32_t n_ctx, int32_t n_embd, int32_t n_head, int32_t n_layer,
                       const char *const names[5] = gpt_size_names);

// The first fault of a rotary dimension count for heads of `head_size` values, or nullptr.
const char *rotary_fault(int32_t n_rot, int32_t head_size);

// False, after a message, when what is left of the file cannot hold weight_bytes.
bool file_holds_weights(const model_file &fin, const char *func, const std::string &fname, uint64_t weight_bytes);

// The header and name of one tensor record; the data follows at the file position.
struct tensor_record {
    int32_t n_dims = 0;
    int32_t length = 0;
    int32_t ttype = 0;
    int32_t ne[2] = {1, 1};
    int64_t nelements = 1;
    std::string name;

    // The name up to its first NUL byte.
    std::string lookup_name() const { return name.substr(0, name.find('\0')); }
};

// Reads the next record's header and name. The dimension count is checked before any
// dimension is read and the name length before the name; a record that the file ends
// inside is refused. While `mid_line` is set a progress line is being written on stdout:
// a message ends it first. False after a message.
bool read_tensor_record(model_file &fin, const char *func, const std::string &fname, bool mid_line,
                        tensor_record &rec);

// Reads n bytes of a record's data; false, after a message, when the file ends first.
bool read_record_data(model_file &fin, const char *func, const std::string &fname, bool mid_line, void *dst,
                      uint64_t n);

// Checks the tokens of one evaluation: at least one, at positions n_past... within n_ctx,
// every id within the vocabulary. False after a message.
bool check_batch(const char *func, const std::vector<int> &tokens, int n_past, int n_ctx, int n_vocab);

} // namespace gpt_family
