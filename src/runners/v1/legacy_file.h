// Reading and checking the records of the oldest GPT-family model files: a bounded file
// reader and the size arithmetic that keeps hostile header values away from the tensor
// library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace legacy_v1 {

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
    // A text of n bytes; false when n exceeds what is left.
    bool read_string(std::string &s, uint64_t n);

private:
    FILE *f_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// Largest element count and byte size of one tensor: tensor library v1 counts elements in
// int32 and its kernels form byte offsets in 32-bit signed arithmetic.
constexpr uint64_t max_tensor_elements = 0x7fffffffull;
constexpr uint64_t max_tensor_bytes = 0x7fffffffull;

// a * b, false on overflow of 64 bits.
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t &out) {
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

// Longest tensor name a record may carry.
constexpr int32_t max_name_length = 4096;

} // namespace legacy_v1
