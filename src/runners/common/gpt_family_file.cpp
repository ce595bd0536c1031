/*
 * Reads a binary model file strictly front to back and checks every length against the bytes left
 * before allocating or reading. The expected order is open_model_file, the runner's own header
 * words, read_vocab, then read_tensor_record and read_record_data in turn until the end. They
 * share the single position held in model_file, so a call out of turn interprets the wrong bytes.
 * The free reading functions print a message and return false on failure, while size_fault and
 * rotary_fault only return a text or nullptr.
 */
#include "runners/common/gpt_family_file.h"

#include <sys/stat.h>

#include <cstring>

namespace gpt_family {

model_file::~model_file() { close(); }

bool model_file::open(const std::string &path) {
    close();
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return false;
    struct stat st;
    // Only a regular file has a size known in advance, and every later bounds check rests on it. A
    // directory or pipe is therefore refused even if fopen accepted it.
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close();
        return false;
    }
    size_ = uint64_t(st.st_size);
    pos_ = 0;
    return true;
}

// May be called repeatedly: the null handle prevents a second fclose, and size and position return
// to 0 together.
void model_file::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    size_ = 0;
    pos_ = 0;
}

bool model_file::read_raw(void *dst, uint64_t n) {
    // pos_ never passes size_, so remaining() cannot wrap below zero. This test keeps it that way.
    if (!f_ || n > remaining()) return false;
    if (n == 0) return true;
    if (std::fread(dst, 1, size_t(n), f_) != size_t(n)) {
        // With the position at the end, remaining() is 0 and every later non-empty read is
        // refused.
        pos_ = size_; // the file changed under us: nothing further can be trusted
        return false;
    }
    pos_ += n;
    return true;
}

bool model_file::read_i32(int32_t &v) {
    unsigned char b[4];
    if (!read_raw(b, 4)) return false;
    // Assembles the value byte by byte, so the host's byte order does not matter: 6c 6d 67 67
    // gives 0x67676d6c. The unsigned casts keep the shift by 24 out of the sign bit of an int.
    v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return true;
}

bool model_file::read_u32(uint32_t &v) {
    int32_t i;
    if (!read_i32(i)) return false;
    v = uint32_t(i);
    return true;
}

bool model_file::read_f32(float &v) {
    uint32_t u;
    if (!read_u32(u)) return false;
    // Copies the bit pattern rather than converting the number: 0x3f800000 becomes 1.0f.
    std::memcpy(&v, &u, 4);
    return true;
}

bool model_file::read_string(std::string &s, uint64_t n) {
    // Must precede resize: a corrupt length of 4294967295 in a small file then fails without
    // allocating gigabytes.
    if (n > remaining()) return false;
    s.resize(size_t(n));
    return read_raw(&s[0], n);
}

void report_invalid(const char *func, const std::string &fname, const char *what) {
    fprintf(stderr, "%s: invalid model file '%s' (%s)\n", func, fname.c_str(), what);
}

void report_truncated(const char *func, const std::string &fname) {
    report_invalid(func, fname, "unexpected end of file");
}

bool open_model_file(model_file &fin, const char *func, const std::string &fname) {
    if (!fin.open(fname)) {
        fprintf(stderr, "%s: failed to open '%s'\n", func, fname.c_str());
        return false;
    }
    uint32_t magic = 0;
    if (!fin.read_u32(magic) || magic != file_magic) {
        report_invalid(func, fname, "bad magic");
        return false;
    }
    return true;
}

bool read_vocab(model_file &fin, const char *func, const std::string &fname, int32_t n_vocab, bool counted,
                gpt_vocab &vocab) {
    int32_t stored = n_vocab;
    if (counted) {
        if (!fin.read_i32(stored)) {
            report_truncated(func, fname);
            return false;
        }
        if (stored != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", func, fname.c_str(), stored,
                    n_vocab);
            return false;
        }
    }
    std::string word;
    for (int32_t i = 0; i < stored; i++) {
        uint32_t len = 0;
        if (!fin.read_u32(len)) {
            report_truncated(func, fname);
            return false;
        }
        if (!fin.read_string(word, len)) {
            fprintf(stderr, "%s: invalid model file '%s' (vocabulary entry %d runs past the end of the file)\n", func,
                    fname.c_str(), i);
            return false;
        }
        // When a text occurs twice, the later id wins here while id_to_token keeps both: the same
        // word at 3 and 7 encodes to 7, yet both ids decode to it.
        vocab.token_to_id[word] = i;
        vocab.id_to_token[i] = word;
    }
    return true;
}

const char *const gpt_size_names[5] = {"n_vocab", "n_ctx", "n_embd", "n_head", "n_layer"};

const char *size_fault(int32_t n_vocab, int32_t n_ctx, int32_t n_embd, int32_t n_head, int32_t n_layer,
                       const char *const names[5]) {
    thread_local std::string message;
    // The order must match names, because the messages pick their field name by index, including 2
    // and 3 below.
    const int32_t values[5] = {n_vocab, n_ctx, n_embd, n_head, n_layer};
    for (int i = 0; i < 5; ++i) {
        if (values[i] <= 0) {
            message = std::string(names[i]) + " of " + std::to_string(values[i]) + " (0 or below)";
            return message.c_str();
        }
    }
    // Runs after the loop has refused n_head of 0, which would make the remainder undefined. A
    // width of 768 with 12 heads passes; 770 leaves 2 and is refused.
    if (n_embd % n_head != 0) {
        message = std::string(names[2]) + " " + std::to_string(n_embd) + " not divisible by " + names[3] + " " +
                  std::to_string(n_head);
        return message.c_str();
    }
    return nullptr;
}

const char *rotary_fault(int32_t n_rot, int32_t head_size) {
    // For a head size of 64, 64 is accepted, while 63 is refused as odd and 66 as too large.
    if (n_rot < 2 || n_rot % 2 != 0 || n_rot > head_size) return "n_rot not an even number between 2 and the head size";
    return nullptr;
}

bool file_holds_weights(const model_file &fin, const char *func, const std::string &fname, uint64_t weight_bytes) {
    if (weight_bytes > fin.remaining()) {
        report_invalid(func, fname, "the file is too small for its tensors");
        return false;
    }
    return true;
}

namespace {
// Ends the progress line before a message, when one is being written.
void end_line(bool mid_line) {
    if (mid_line) printf("\n");
}
} // namespace

bool read_tensor_record(model_file &fin, const char *func, const std::string &fname, bool mid_line,
                        tensor_record &rec) {
    // Clears the previous record: nelements must restart at 1 for the product below, and ne[1]
    // must be 1 for a one-dimensional tensor.
    rec = tensor_record{};
    if (!fin.read_i32(rec.n_dims) || !fin.read_i32(rec.length) || !fin.read_i32(rec.ttype)) {
        end_line(mid_line);
        report_truncated(func, fname);
        return false;
    }
    const char *lead = mid_line ? "\n" : "";
    // Also bounds the loop below, since ne has room for two dimensions.
    if (rec.n_dims < 1 || rec.n_dims > 2) {
        fprintf(stderr, "%s%s: tensor record with %d dimensions in model file\n", lead, func, rec.n_dims);
        return false;
    }
    if (rec.length < 1 || rec.length > max_name_length) {
        fprintf(stderr, "%s%s: tensor record with a name length of %d in model file\n", lead, func, rec.length);
        return false;
    }
    for (int i = 0; i < rec.n_dims; ++i) {
        if (!fin.read_i32(rec.ne[i])) {
            end_line(mid_line);
            report_truncated(func, fname);
            return false;
        }
        // The product of two 32-bit values fits in 64 bits. Zero and negative dimensions pass
        // through here, so the runner has to compare the shape with the one it expects.
        rec.nelements *= rec.ne[i];
    }
    if (!fin.read_string(rec.name, uint64_t(rec.length))) {
        end_line(mid_line);
        report_truncated(func, fname);
        return false;
    }
    return true;
}

bool read_record_data(model_file &fin, const char *func, const std::string &fname, bool mid_line, void *dst,
                      uint64_t n) {
    if (!fin.read_raw(dst, n)) {
        end_line(mid_line);
        report_truncated(func, fname);
        return false;
    }
    return true;
}

bool check_batch(const char *func, const std::vector<int> &tokens, int n_past, int n_ctx, int n_vocab) {
    const int N = int(tokens.size());
    // The sum is taken in 64 bits so that a large n_past cannot overflow. With a context of 512,
    // two tokens at position 510 fit and three do not.
    if (N < 1 || n_past < 0 || int64_t(n_past) + N > int64_t(n_ctx)) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit the context of %d\n", func, N, n_past, n_ctx);
        return false;
    }
    for (int id : tokens) {
        if (id < 0 || id >= n_vocab) {
            fprintf(stderr, "%s: token %d is outside the vocabulary of %d\n", func, id, n_vocab);
            return false;
        }
    }
    return true;
}

} // namespace gpt_family
