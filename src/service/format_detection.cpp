/*
 * Tells which kind of model file a path names by reading its first nine 32-bit words. The path
 * goes through read_header, which refuses what is not a regular file, and check_file_format then
 * branches on the magic in word 0. Two container kinds are settled by a version word, the ggml
 * kind by comparing several header words, and GGUF by opening the file a second time through the
 * gguf reader for its metadata. No state is kept between calls; an unreadable file or unmatched
 * magic gives FF_UNKNOWN.
 */
#include "service/format_detection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "gguf.h"

namespace {

constexpr uint32_t magic_ggml = 0x67676d6c;
constexpr uint32_t magic_ggmf = 0x67676d66;
constexpr uint32_t magic_ggjt = 0x67676a74;
// Words are assembled with the first byte lowest, so this value matches the bytes G, G, U, F in
// file order, while the three above match their letters in reverse order.
constexpr uint32_t magic_gguf = 0x46554747;

// The first header words of a file; a word past the end of the file reads as 0.
struct header_words {
    uint32_t w[9] = {};
    // Takes a byte offset, not an index: at(28) is w[7]. Offsets must be multiples of 4 and no
    // larger than 32, because nothing checks the bound.
    uint32_t at(size_t offset) const { return w[offset / 4]; }
};

void report_not_regular(const char *who, const std::string &path) {
    fprintf(stderr, "%s: '%s' is not a regular file\n", who, path.c_str());
    fflush(stderr);
}

enum class header_read { ok, unopenable, not_regular };

header_read read_header(const std::string &path, header_words &h) {
    // Opened without waiting (a FIFO would block until a writer comes) and read only once
    // it is known to be a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return header_read::unopenable;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return header_read::not_regular;
    }
    FILE *f = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must
    // it be closed by hand.
    if (!f) {
        close(fd);
        return header_read::unopenable;
    }
    // One explicit stream buffer of 1 MiB, zero-filled, released on return.
    std::vector<char> buffer(1048576, 0);
    // Must come before the first read, and the buffer must outlive the stream, which is why fclose
    // runs before the function returns.
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    unsigned char bytes[sizeof(h.w)] = {};
    size_t got = std::fread(bytes, 1, sizeof(bytes), f);
    std::fclose(f);
    for (size_t i = 0; i < 9; ++i) {
        uint32_t v = 0;
        // Only words read in full count. With 10 bytes read, words 0 and 1 are decoded, and word
        // 2, which needs 12, stays 0.
        if ((i + 1) * 4 <= got) {
            v = uint32_t(bytes[i * 4]) | uint32_t(bytes[i * 4 + 1]) << 8 | uint32_t(bytes[i * 4 + 2]) << 16 |
                uint32_t(bytes[i * 4 + 3]) << 24;
        }
        h.w[i] = v;
    }
    return header_read::ok;
}

// The tests run from specific to general: the word at offset 4 picks a family, later words pick
// the variant, and whatever matches nothing is treated as GPT-NeoX, so this function never answers
// FF_UNKNOWN.
FileFormat detect_ggml(const header_words &h) {
    const uint32_t w1 = h.at(4);
    if (w1 == 4096 || w1 == 7168) return FF_MPT_V3;
    if (w1 == 50400) {
        const uint32_t f = h.at(28);
        if (f < 2) return FF_GPTJ_V1_TRANSPOSED;
        if (f <= 999) return FF_GPTJ_V2;
        if (f <= 1999) return FF_GPTJ_V2_UNSHUFFLED;
        return FF_GPTJ_V3;
    }
    if (w1 == 50257 || (w1 >= 49152 && w1 <= 49157)) {
        // This exact combination has to be tested before the GPT-2 rules, since 49152 also lies in
        // their range and would be taken as GPT-2.
        if (w1 == 49152 && h.at(8) == 4096 && h.at(12) == 2560 && h.at(16) == 32 && h.at(20) == 32) {
            return FF_NEOX_V3_PAR_RES;
        }
        const uint32_t f = h.at(24);
        if (f <= 1) return FF_GPT2_V1;
        if (f <= 999) return FF_GPT2_V2;
        if (f <= 1999) return FF_GPT2_V2_UNSHUFFLED;
        return FF_GPT2_V3;
    }
    if (w1 >= 31998 && w1 <= 33000) return FF_LLAMA_GGML;

    // GPT-NeoX
    const uint32_t p = h.at(28);
    if (p > 1) return FF_NEOX_V2;
    const uint32_t f = h.at(32);
    // Outside 1000 to 9000 only f and p values of 0 or 1 still count as V3; anything larger is V2.
    if (f < 1000 || f > 9000) {
        if ((f | p) > 1) return FF_NEOX_V2;
        return p == 1 ? FF_NEOX_V3_PAR_RES : FF_NEOX_V3_NO_PAR_RES;
    }
    // Inside the range the remainder must be at most 19. For example f = 1007 with p = 1 gives the
    // unshuffled V2 with PAR_RES, f = 2007 gives V3, and f = 2050 falls back to V2.
    if (f % 1000 > 19) return FF_NEOX_V2;
    if (f <= 1999) return p == 1 ? FF_NEOX_V2_UNSHUFFLED_PAR_RES : FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES;
    return p == 1 ? FF_NEOX_V3_PAR_RES : FF_NEOX_V3_NO_PAR_RES;
}

FileFormat detect_gguf(const std::string &path, FileFormatExtraMeta *meta) {
    // With no_alloc set and no ggml context requested, the reader takes in the metadata without
    // loading tensor data.
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(path.c_str(), params), gguf_free);
    if (!ctx) {
        // The reader rejected the file; the GGUF loader reports why when it tries it.
        return FF_GGUF_LLAMA;
    }
    std::string arch;
    const int64_t arch_key = gguf_find_key(ctx.get(), "general.architecture");
    if (arch_key >= 0 && gguf_get_kv_type(ctx.get(), arch_key) == GGUF_TYPE_STRING) {
        arch = gguf_get_val_str(ctx.get(), arch_key);
    }
    // LLAMA stays the answer for an unknown or absent architecture too; the message below only
    // reports it, and detection does not fail.
    FileFormat result = FF_GGUF_LLAMA;
    if (arch == "falcon") {
        printf("\nDetected GGUF FALCON format.\n");
        result = FF_GGUF_FALCON;
    } else if (arch != "llama") {
        printf("\nERROR: Detected unimplemented GGUF Arch: %s\n", arch.c_str());
    }
    fflush(stdout);
    if (meta) {
        // Every GGUF file states its own trained context; one without the key gets the
        // default rather than the value of a file detected earlier.
        int32_t n_ctx_train = default_n_ctx_train;
        // The key is prefixed with the architecture's name, such as llama.context_length, so
        // without an architecture there is nothing to look up and the default stands. A value of
        // another type than the four below keeps it as well.
        if (!arch.empty()) {
            const int64_t k = gguf_find_key(ctx.get(), (arch + ".context_length").c_str());
            if (k >= 0) {
                switch (gguf_get_kv_type(ctx.get(), k)) {
                case GGUF_TYPE_UINT32: n_ctx_train = (int32_t)gguf_get_val_u32(ctx.get(), k); break;
                case GGUF_TYPE_INT32: n_ctx_train = gguf_get_val_i32(ctx.get(), k); break;
                case GGUF_TYPE_UINT64: n_ctx_train = (int32_t)(uint32_t)gguf_get_val_u64(ctx.get(), k); break;
                case GGUF_TYPE_INT64: n_ctx_train = (int32_t)(uint32_t)gguf_get_val_i64(ctx.get(), k); break;
                default: break;
                }
            }
        }
        meta->n_ctx_train = n_ctx_train;
        meta->gguf_version = (int32_t)gguf_get_version(ctx.get());
    }
    return result;
}

} // namespace

bool openable_as_file(const std::string &path, const char *who) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
    report_not_regular(who, path);
    return false;
}

FileFormat check_file_format(const std::string &path, FileFormatExtraMeta *meta) {
    header_words h;
    switch (read_header(path, h)) {
    case header_read::ok: break;
    case header_read::unopenable:
        fprintf(stderr, "%s: failed to open '%s'\n", "check_file_format", path.c_str());
        return FF_UNKNOWN;
    case header_read::not_regular: report_not_regular("check_file_format", path); return FF_UNKNOWN;
    }
    switch (h.at(0)) {
    case magic_ggml: return detect_ggml(h);
    case magic_ggmf: {
        const uint32_t v = h.at(4);
        if (v == 100) return FF_RWKV_V2;
        if (v == 101) return FF_RWKV_V3;
        return FF_LLAMA_GGMF;
    }
    case magic_ggjt: {
        const uint32_t v = h.at(4);
        // Versions other than 1 and 2 count as V3, including the 0 that a file ending after its
        // magic yields.
        if (v == 1) return FF_LLAMA_GGJT_V1;
        if (v == 2) return FF_LLAMA_GGJT_V2;
        return FF_LLAMA_GGJT_V3;
    }
    case magic_gguf: return detect_gguf(path, meta);
    default: return FF_UNKNOWN;
    }
}
