/*
 * Forwards writes to a temporary output and keeps a running byte count, from which padding is
 * computed without asking the file for its position.
 */
#include "runners/v2/llama_v2/llama_v2_output.h"

#include <stdexcept>

#include "runtime/model/llama_file.h"

llama_v2_output_file::llama_v2_output_file(const char *path) {
    try {
        out_.reset(new llama_temp_output(path));
    } catch (const std::exception &err) {
        throw std::runtime_error(llama_format_string("failed to open %s: %s", path, err.what()));
    }
}

void llama_v2_output_file::write_raw(const void *src, size_t len) {
    out_->file->write_raw(src, len);
    // Reached only if the write did not raise.
    written_ += len;
}

void llama_v2_output_file::pad_to(size_t alignment) {
    static const uint8_t zeros[64] = {0};
    // With 70 bytes written and alignment 32, n is 26 and one write reaches 96; gaps above 64 take
    // several passes. The alignment must not be zero.
    while (written_ % alignment != 0) {
        const size_t n = alignment - written_ % alignment;
        write_raw(zeros, n < sizeof(zeros) ? n : sizeof(zeros));
    }
}

void llama_v2_output_file::commit() { out_->commit(); }
