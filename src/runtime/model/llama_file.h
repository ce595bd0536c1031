// File access of the GGUF runtime: a stdio file, a read-only mapping of a whole file, a
// memory lock that grows page by page, and the small text helpers the runtime shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#ifdef __GNUC__
#define LLAMA_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define LLAMA_ATTRIBUTE_FORMAT(...)
#endif

// The runtime's check failure: prints "GGML_ASSERT: llama:<line>: <condition>", flushes
// both streams, prints a backtrace and ends the process with status 1.
[[noreturn]] void llama_assert_failure(int line, const char *condition);
#define LLAMA_ASSERT(x)                                                                                                \
    do {                                                                                                               \
        if (!(x)) llama_assert_failure(__LINE__, #x);                                                                  \
    } while (0)

// printf-style formatting into a string of exactly the formatted length.
std::string llama_format_string(const char *fmt, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
std::string llama_vformat_string(const char *fmt, va_list args);

// Replaces every occurrence of `search` (never empty) in `text`, in place.
void llama_replace_all(std::string &text, const std::string &search, const std::string &replace);

// Text of element `index` of an array of GGUF values of type `type` that starts at `data`
// (index 0 for a single value).
std::string gguf_value_to_text(int type, const void *data, int index);

struct llama_file {
    FILE *fp = nullptr;
    size_t size = 0;

    llama_file(const char *fname, const char *mode);
    ~llama_file();
    llama_file(const llama_file &) = delete;
    llama_file &operator=(const llama_file &) = delete;

    size_t tell() const;
    void seek(size_t offset, int whence) const;
    void read_raw(void *ptr, size_t len) const;
    void write_raw(const void *ptr, size_t len) const;
    uint32_t read_u32() const;
    void write_u32(uint32_t val) const;
};

// Whether two paths name one existing file.
bool llama_same_file(const std::string &a, const std::string &b);

// A new file written under a temporary name beside `path` and renamed into place by
// commit(), so that a failure never leaves a half-written file at `path`; removed unless
// committed. Raises when the temporary file cannot be made.
struct llama_temp_output {
    std::string path;   // where the file ends up
    std::string temp;   // where it is written until then
    llama_file *file;   // open for binary writing on `temp`

    explicit llama_temp_output(const std::string &path);
    ~llama_temp_output();
    llama_temp_output(const llama_temp_output &) = delete;
    llama_temp_output &operator=(const llama_temp_output &) = delete;

    // Flushes the file to disk, closes it and renames it to `path`; raises on failure.
    void commit();

private:
    bool committed = false;
};

struct llama_mmap {
    void *addr = nullptr;
    size_t size = 0;
    bool populated = false; // the whole mapping was brought in up front

    // Maps the whole file read-only and shared. `prefetch` > 0 populates the mapping up
    // front and advises the first min(size, prefetch) bytes as needed soon; `numa`
    // forces prefetch to 0 and advises random access.
    llama_mmap(const llama_file *file, size_t prefetch = (size_t)-1, bool numa = false);
    ~llama_mmap();
    llama_mmap(const llama_mmap &) = delete;
    llama_mmap &operator=(const llama_mmap &) = delete;

    // Brings the pages of the `len` bytes at offset `offs` into the mapping now.
    void populate(size_t offs, size_t len) const;

    // Gives back this process's pages of the mapping that lie wholly inside the `len` bytes
    // at offset `offs`: for data that was copied out and is no longer read from here.
    // Pages shared with bytes outside the range stay; given-back pages are unlocked first.
    // A later read of the range still sees the file. Returns the bytes given back.
    size_t release(size_t offs, size_t len) const;

    static constexpr bool SUPPORTED = true;
};

// The whole pages of `page` bytes inside [begin, end): [*first, *last), empty when none.
void llama_pages_inside(uintptr_t begin, uintptr_t end, size_t page, uintptr_t *first, uintptr_t *last);

struct llama_mlock {
    void *addr = nullptr;
    size_t size = 0;
    bool failed = false;

    llama_mlock() = default;
    ~llama_mlock();
    llama_mlock(const llama_mlock &) = delete;
    llama_mlock &operator=(const llama_mlock &) = delete;

    void attach(void *ptr);
    void extend_to(size_t target);
    // Locks the pages that hold the `len` bytes at `ptr` as well (unlocked with the rest):
    // for the parts of a mapping that stay in use when others are given back.
    void lock_range(const void *ptr, size_t len);

    static constexpr bool SUPPORTED = true;
    static size_t page_size();

private:
    std::vector<std::pair<const void *, size_t>> ranges; // locked by lock_range
    size_t ranges_size = 0;
    bool raw_lock(const void *lock_addr, size_t len) const;
};
