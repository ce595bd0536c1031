/*
 * Wraps stdio files, whole-file mappings and memory locks, and builds the texts of their error
 * messages. A mapping takes its descriptor and size from an open llama_file, and a lock then pins
 * pages by address. Failing to open, read, write or map raises runtime_error, whereas a failed
 * lock only warns and stops further locking by that object. New output is written under a
 * temporary name and takes its final name on commit.
 */
#include "runtime/model/llama_file.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

void llama_assert_failure(int line, const char *condition) {
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", "llama", line, condition);
    fflush(stderr);
    fflush(stdout);
    void *frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fileno(stderr));
    exit(1);
}

// Formats twice: the first pass only measures, the second writes into a buffer of that size plus
// one for the NUL. A va_list is used up by one pass, hence the copy.
std::string llama_vformat_string(const char *fmt, va_list args) {
    va_list ap2;
    va_copy(ap2, args);
    int size = vsnprintf(nullptr, 0, fmt, args);
    LLAMA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size + 1);
    int size2 = vsnprintf(buf.data(), size + 1, fmt, ap2);
    LLAMA_ASSERT(size2 == size);
    va_end(ap2);
    return std::string(buf.data(), size);
}

std::string llama_format_string(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = llama_vformat_string(fmt, ap);
    va_end(ap);
    return s;
}

// Copies the pieces between hits into a new string, so inserted text is never searched again:
// replacing "a" by "aa" in "aba" gives "aabaa" and ends.
void llama_replace_all(std::string &text, const std::string &search, const std::string &replace) {
    if (search.empty()) return; // nothing to find; never loop on an empty pattern
    std::string result;
    size_t pos = 0;
    size_t last = 0;
    while ((pos = text.find(search, last)) != std::string::npos) {
        result.append(text, last, pos - last);
        result += replace;
        last = pos + search.size();
    }
    result.append(text, last, std::string::npos);
    text = std::move(result);
}

// The type number picks the element width, so type 2 with index 3 reads bytes 6 and 7 of data. The
// caller must keep the index within the array. Numbers without a case, such as 8 and 9, give a
// text like "unknown type 8".
std::string gguf_value_to_text(int type, const void *data, int index) {
    switch (type) {
    case 0: return std::to_string(((const uint8_t *)data)[index]);
    case 1: return std::to_string(((const int8_t *)data)[index]);
    case 2: return std::to_string(((const uint16_t *)data)[index]);
    case 3: return std::to_string(((const int16_t *)data)[index]);
    case 4: return std::to_string(((const uint32_t *)data)[index]);
    case 5: return std::to_string(((const int32_t *)data)[index]);
    case 6: return llama_format_string("%f", ((const float *)data)[index]);
    case 7: return ((const bool *)data)[index] ? "true" : "false";
    case 10: return std::to_string(((const uint64_t *)data)[index]);
    case 11: return std::to_string(((const int64_t *)data)[index]);
    case 12: return llama_format_string("%f", ((const double *)data)[index]);
    default: return llama_format_string("unknown type %d", type);
    }
}

// --- llama_file

llama_file::llama_file(const char *fname, const char *mode) {
    fp = std::fopen(fname, mode);
    if (fp == nullptr) {
        throw std::runtime_error(llama_format_string("failed to open %s: %s", fname, strerror(errno)));
    }
    // The size is measured once, here; later writes do not update it.
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

llama_file::~llama_file() {
    if (fp) std::fclose(fp);
}

// --- new files written whole

bool llama_same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

llama_temp_output::llama_temp_output(const std::string &path_) : path(path_), temp(path_ + ".XXXXXX"), file(nullptr) {
    // mkstemp replaces the X's in temp itself, so temp holds the real name from here on.
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        throw std::runtime_error(llama_format_string("failed to create %s: %s", temp.c_str(), strerror(errno)));
    }
    // the permissions a file created in the ordinary way would get
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets mode 0644 in place of mkstemp's 0600.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    try {
        file = new llama_file(temp.c_str(), "wb");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the temporary
        // file is removed here.
        unlink(temp.c_str());
        throw;
    }
}

llama_temp_output::~llama_temp_output() {
    delete file;
    if (!committed) unlink(temp.c_str());
}

// The order matters: the data goes from stdio to the kernel and then to disk before the rename, so
// path never names a file whose contents are still pending. Call it at most once, as file is null
// afterwards.
void llama_temp_output::commit() {
    if (fflush(file->fp) != 0 || fsync(fileno(file->fp)) != 0) {
        throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
    }
    delete file;
    // If the rename fails, the destructor must not delete the file object again; it still removes
    // the temporary file.
    file = nullptr;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error(
            llama_format_string("failed to rename %s to %s: %s", temp.c_str(), path.c_str(), strerror(errno)));
    }
    committed = true;
}

size_t llama_file::tell() const {
    long ret = std::ftell(fp);
    if (ret == -1) {
        throw std::runtime_error(llama_format_string("tell error: %s", strerror(errno)));
    }
    return (size_t)ret;
}

void llama_file::seek(size_t offset, int whence) const {
    if (offset > (size_t)LONG_MAX) {
        throw std::runtime_error(llama_format_string("seek error: offset %zu out of range", offset));
    }
    if (std::fseek(fp, (long)offset, whence) != 0) {
        throw std::runtime_error(llama_format_string("seek error: %s", strerror(errno)));
    }
}

void llama_file::read_raw(void *ptr, size_t len) const {
    // fread returns 0 for zero bytes, which would look like the end of the file below.
    if (len == 0) return;
    const long at = std::ftell(fp);
    errno = 0;
    // Reads one item of len bytes, so the result is 1 or 0 and a partial read counts as a failure.
    size_t ret = std::fread(ptr, len, 1, fp);
    if (ferror(fp)) {
        throw std::runtime_error(llama_format_string("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        // say where: a user fixing the file looks there
        throw std::runtime_error(llama_format_string(
            "unexpectedly reached end of file (at offset %ld of a %zu-byte file, %zu more wanted)", at, size, len));
    }
}

void llama_file::write_raw(const void *ptr, size_t len) const {
    if (len == 0) return;
    errno = 0;
    size_t ret = std::fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
    }
}

uint32_t llama_file::read_u32() const {
    uint32_t v;
    read_raw(&v, sizeof(v));
    return v;
}

void llama_file::write_u32(uint32_t val) const { write_raw(&val, sizeof(val)); }

// --- llama_mmap

llama_mmap::llama_mmap(const llama_file *file, size_t prefetch, bool numa) {
    size = file->size;
    int fd = fileno(file->fp);
    int flags = MAP_SHARED;
    // Cleared before the flags are chosen, so a NUMA mapping is neither populated up front nor
    // marked as populated.
    if (numa) prefetch = 0;
    if (prefetch) flags |= MAP_POPULATE;
    populated = prefetch > 0;
    if (size == 0) {
        // An empty file cannot be mapped; nothing in it can be referenced either.
        addr = nullptr;
        return;
    }
    addr = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        addr = nullptr;
        throw std::runtime_error(llama_format_string("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        if (posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED)) {
            fprintf(stderr, "warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(errno));
        }
    }
    if (numa) {
        if (posix_madvise(addr, size, POSIX_MADV_RANDOM)) {
            fprintf(stderr, "warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(errno));
        }
    }
}

llama_mmap::~llama_mmap() {
    if (addr) munmap(addr, size);
}

// Rounds begin up and end down. With 4096-byte pages, 5000 to 13000 gives 8192 to 12288, one page;
// 5000 to 8000 gives 8192 and 4096, which hold no page, so both results become 8192.
void llama_pages_inside(uintptr_t begin, uintptr_t end, size_t page, uintptr_t *first, uintptr_t *last) {
    const uintptr_t lo = begin % page ? begin - begin % page + page : begin; // never wraps for a mapped range
    const uintptr_t hi = end - end % page;
    *first = lo;
    *last = lo < hi ? hi : lo;
}

#ifndef MADV_POPULATE_READ
// Linux's number for this advice, for system headers that do not define it. A kernel that does not
// know it fails the call, and populate falls back to read-ahead.
#define MADV_POPULATE_READ 22
#endif

// Rounds the start down to a page, as madvise demands, and lengthens the range to match: a start
// 100 bytes into a page with len 50 asks for 150 bytes.
void llama_mmap::populate(size_t offs, size_t len) const {
    if (!addr || offs >= size || len == 0) return;
    len = std::min(len, size - offs);
    const size_t page = llama_mlock::page_size();
    const uintptr_t begin = (uintptr_t)addr + offs;
    const uintptr_t lo = begin - begin % page;
    // older kernels know only the advice to read ahead
    if (madvise((void *)lo, begin + len - lo, MADV_POPULATE_READ) != 0) {
        posix_madvise((void *)lo, begin + len - lo, POSIX_MADV_WILLNEED);
    }
}

size_t llama_mmap::release(size_t offs, size_t len) const {
    if (!addr || offs >= size || len == 0) return 0;
    len = std::min(len, size - offs);
    uintptr_t first = 0, last = 0;
    llama_pages_inside((uintptr_t)addr + offs, (uintptr_t)addr + offs + len, llama_mlock::page_size(), &first,
                       &last);
    // A range can cross a page boundary and still hold no whole page.
    if (first == last) return 0;
    // locked pages cannot be given back; unlocking pages that are not locked does nothing
    munlock((void *)first, last - first);
    // (the POSIX advice does not drop pages here)
    if (madvise((void *)first, last - first, MADV_DONTNEED) != 0) return 0;
    return last - first;
}

// --- llama_mlock

size_t llama_mlock::page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// The memory must still be mapped at this point, since munlock fails on unmapped pages.
llama_mlock::~llama_mlock() {
    if (size) {
        if (munlock(addr, size)) {
            fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
        }
    }
    for (const auto &r : ranges) munlock(r.first, r.second);
}

// Rounds outwards to whole pages. With 4096-byte pages, address 8000 and len 500 give lo 4096 and
// n 8192, because the range crosses into a second page. Only a successful lock is recorded for the
// destructor.
void llama_mlock::lock_range(const void *ptr, size_t len) {
    if (failed || len == 0) return;
    const size_t page = page_size();
    const uintptr_t lo = (uintptr_t)ptr - (uintptr_t)ptr % page;
    const size_t n = (((uintptr_t)ptr + len - lo) + page - 1) / page * page;
    if (!raw_lock((const void *)lo, n)) {
        failed = true;
        return;
    }
    ranges.emplace_back((const void *)lo, n);
    ranges_size += n;
}

// Only notes the start address and locks nothing; extend_to needs it set first.
void llama_mlock::attach(void *ptr) {
    LLAMA_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

bool llama_mlock::raw_lock(const void *lock_addr, size_t len) const {
    if (!mlock(lock_addr, len)) return true;
    // Saved at once, since getrlimit may overwrite errno.
    int err = errno;
    const char *suggest = "";
    struct rlimit lock_limit;
    if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit) &&
        !(lock_limit.rlim_max > lock_limit.rlim_cur + len)) {
        suggest = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
    }
    fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s", len,
            size + ranges_size, strerror(err), suggest);
    return false;
}

// target counts bytes from addr, not bytes to add. With 4096-byte pages and size 4096, a target of
// 5000 rounds up to 8192 and only the second page is locked; a target already covered does
// nothing. The mask arithmetic relies on the page size being a power of two.
void llama_mlock::extend_to(size_t target) {
    if (failed) return;
    LLAMA_ASSERT(addr);
    size_t granularity = page_size();
    target = (target + granularity - 1) & ~(granularity - 1);
    if (target > size) {
        if (raw_lock((uint8_t *)addr + size, target - size)) {
            size = target;
        } else {
            failed = true;
        }
    }
}
