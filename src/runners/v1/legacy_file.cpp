/*
 * Reads a model file front to back, keeping its size and position so that each request is held
 * against the bytes left before the stream is touched.
 */
#include "runners/v1/legacy_file.h"

#include <sys/stat.h>

namespace legacy_v1 {

model_file::~model_file() { close(); }

bool model_file::open(const std::string &path) {
    close();
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return false;
    struct stat st;
    // Only a regular file has a size that can bound the reads.
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close();
        return false;
    }
    size_ = uint64_t(st.st_size);
    pos_ = 0;
    return true;
}

void model_file::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    size_ = 0;
    pos_ = 0;
}

bool model_file::read_raw(void *dst, uint64_t n) {
    // A refused request leaves the position unchanged.
    if (!f_ || n > remaining()) return false;
    if (n == 0) return true;
    if (std::fread(dst, 1, size_t(n), f_) != size_t(n)) {
        pos_ = size_; // the file changed under us: nothing further can be trusted
        return false;
    }
    pos_ += n;
    return true;
}

bool model_file::read_i32(int32_t &v) {
    unsigned char b[4];
    if (!read_raw(b, 4)) return false;
    // Little-endian on any host: bytes 2C 01 00 00 give 300.
    v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return true;
}

bool model_file::read_u32(uint32_t &v) {
    int32_t i;
    if (!read_i32(i)) return false;
    v = uint32_t(i);
    return true;
}

bool model_file::read_string(std::string &s, uint64_t n) {
    // Checked before resizing, so a huge stored length cannot trigger a huge allocation.
    if (n > remaining()) return false;
    s.resize(size_t(n));
    return read_raw(&s[0], n);
}

} // namespace legacy_v1
