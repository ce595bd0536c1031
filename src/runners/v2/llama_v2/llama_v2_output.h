// Files the version-2 LLaMA runtime writes (quantised models, session files): written
// under a temporary name beside the final path, which they take only once every byte is
// out, so that a failure leaves no partial file and keeps an existing one as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/model/llama_file.h"

class llama_v2_output_file {
public:
    // Raises std::runtime_error "failed to open %s: %s" when the file cannot be created.
    explicit llama_v2_output_file(const char *path);

    size_t tell() const { return written_; }
    // Each raises std::runtime_error "write error: %s" when the bytes do not go out.
    void write_raw(const void *src, size_t len);
    void write_u32(uint32_t value) { write_raw(&value, sizeof(value)); }
    // Zero bytes up to the next multiple of `alignment` from the start of the file.
    void pad_to(size_t alignment);
    // Gives the file its final name; raises when that fails.
    void commit();

private:
    std::unique_ptr<llama_temp_output> out_;
    size_t written_ = 0;
};
