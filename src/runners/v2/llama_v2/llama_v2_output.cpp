#include "runners/v2/llama_v2/llama_v2_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runners/v3/llama_v3/llama_util.h"

namespace {
[[noreturn]] void write_error(int err) {
    throw std::runtime_error(llama_util_format_string("write error: %s", strerror(err ? err : EIO)));
}
} // namespace

llama_v2_output_file::llama_v2_output_file(const char *path) {
    errno = 0;
    if (!out_.open(path)) {
        throw std::runtime_error(llama_util_format_string("failed to open %s: %s", path, strerror(errno ? errno : EIO)));
    }
}

void llama_v2_output_file::write_raw(const void *src, size_t len) {
    if (len == 0) return;
    errno = 0;
    if (fwrite(src, 1, len, out_.file) != len) write_error(errno);
    written_ += len;
}

void llama_v2_output_file::pad_to(size_t alignment) {
    static const uint8_t zeros[64] = {0};
    while (written_ % alignment != 0) {
        const size_t n = alignment - written_ % alignment;
        write_raw(zeros, n < sizeof(zeros) ? n : sizeof(zeros));
    }
}

void llama_v2_output_file::commit() {
    errno = 0;
    if (!out_.commit()) write_error(errno);
}
