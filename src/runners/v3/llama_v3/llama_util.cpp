/*
 * Helpers for reading pre-GGUF model files and for wording the errors that come up on the way. The
 * version reader has the byte check run before each word it takes, so a truncated file is reported
 * with the name of the part that was cut off. Errors leave as exceptions, and no state is kept
 * between calls.
 */
#include "runners/v3/llama_v3/llama_util.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "runtime/model/llama_file.h"

std::string llama_util_format_string(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = llama_vformat_string(fmt, ap);
    va_end(ap);
    return s;
}

std::string tensor_shape_to_string(const std::vector<uint32_t> &ne) {
    if (ne.empty()) throw std::out_of_range("tensor_shape_to_string: empty shape");
    char buf[256];
    int len = snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    // snprintf returns the length it wanted, so len can pass the buffer size; stopping there keeps
    // the remaining size from wrapping.
    for (size_t i = 1; i < ne.size() && len >= 0 && (size_t)len < sizeof(buf); i++) {
        len += snprintf(buf + len, sizeof(buf) - (size_t)len, " x %5u", ne.at(i));
    }
    return buf;
}

void llama_util_need_bytes(const llama_file &file, size_t n, const std::string &what) {
    const size_t pos = file.tell();
    // A position past the end counts as nothing left, since the unsigned subtraction would wrap.
    const size_t left = pos < file.size ? file.size - pos : 0;
    if (n <= left) return;
    throw std::runtime_error(llama_util_format_string(
        "unexpectedly reached end of file (%s: %zu bytes at offset %zu, the file has %zu bytes)", what.c_str(), n, pos,
        file.size));
}

bool llama_util_plain_name(const std::string &name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

int llama_util_read_file_version(const llama_file &file) {
    constexpr uint32_t magic_ggml = 0x67676d6c, magic_ggmf = 0x67676d66, magic_ggjt = 0x67676a74;
    llama_util_need_bytes(file, 4, "the magic");
    const uint32_t magic = file.read_u32();
    if (magic == magic_ggml) return 0;
    llama_util_need_bytes(file, 4, "the version");
    const uint32_t version = file.read_u32();
    if (magic == magic_ggmf && version == 1) return 1;
    // GGJT version 3 gives 2 + (3 - 1) = 4.
    if (magic == magic_ggjt && version >= 1 && version <= 3) return 2 + (int)(version - 1);
    throw std::runtime_error(llama_util_format_string(
        "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version));
}

size_t llama_util_tensor_size(const std::vector<uint32_t> &ne, size_t type_size, size_t blck_size) {
    size_t size = type_size;
    for (uint32_t dim : ne) {
        // Dividing tests the product before it can wrap; a zero extent skips the division and
        // makes the size 0.
        if (dim != 0 && size > SIZE_MAX / dim) {
            throw std::runtime_error(llama_util_format_string("overflow multiplying %llu * %llu",
                                                              (unsigned long long)size, (unsigned long long)dim));
        }
        size *= dim;
    }
    // Dividing last keeps the fraction: 32 values in 20-byte blocks of 32 give 640 / 32 = 20,
    // while 20 / 32 first would give 0.
    return size / blck_size;
}
