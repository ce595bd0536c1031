// The head that the state images of the LLaMA runtimes (the GGUF runtime's, the
// version-3 and the version-2 one's) share: the random generator as text in a zero-filled
// area of fixed size, the logits in the room of their capacity and the embedding; and a
// reader that checks every read against what is left of an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The room of the random generator's text in an image.
constexpr size_t LLAMA_STATE_RNG_AREA = 64 * 1024;

// Reads from an image of known length; every read is checked against what is left.
struct llama_state_reader {
    const uint8_t *p;
    size_t left;

    template <typename T> bool read(T &out) {
        if (left < sizeof(T)) return false;
        memcpy(&out, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    // The next n bytes (NULL when fewer are left).
    const uint8_t *take(uint64_t n) {
        if (n > left) return nullptr;
        const uint8_t *at = p;
        p += n;
        left -= n;
        return at;
    }
};

// A checked head: the generator it holds and where its logits and embedding lie.
struct llama_state_head {
    std::mt19937 rng;
    uint64_t logits_size = 0;
    const uint8_t *logits = nullptr;
    uint64_t embedding_size = 0;
    const uint8_t *embedding = nullptr;
};

// Bytes of a head: the generator's size and area, the logits' capacity, size and room, the
// embedding's length and values.
size_t llama_state_head_size(size_t logits_capacity, size_t embedding_size);

// Reads a head and checks it against a context's logits capacity and embedding length,
// changing nothing; false with the reason in *error.
bool llama_state_head_parse(llama_state_reader &in, size_t logits_capacity, size_t embedding_size,
                            llama_state_head &out, std::string *error);

// Restores a parsed head (the logits stay within their capacity).
void llama_state_head_apply(const llama_state_head &head, std::mt19937 &rng, std::vector<float> &logits,
                            std::vector<float> &embedding);

// Writes a head through `put`, the logits padded with zeros to their capacity.
void llama_state_head_write(const std::function<void(const void *, size_t)> &put, const std::mt19937 &rng,
                            const std::vector<float> &logits, const std::vector<float> &embedding);

// The cache part that follows the head in the images of the version-3 and version-2
// runtimes: the cache buffer's size, the count of cached tokens, and the K and V blocks of
// those tokens, `block_bytes(n)` bytes each.
struct llama_state_dense_cache {
    uint32_t n_tokens = 0;
    const uint8_t *k_block = nullptr; // NULL when the image holds no cache
    const uint8_t *v_block = nullptr;
};

// Bytes of the cache part's sizes.
constexpr size_t LLAMA_STATE_DENSE_CACHE_HEADER = sizeof(uint64_t) + sizeof(int32_t);

// Reads the cache part and checks it against the context's buffer size and the most tokens
// it holds, changing nothing; false with the reason in *error.
bool llama_state_dense_cache_parse(llama_state_reader &in, size_t buffer_size, uint32_t max_tokens,
                                   const std::function<size_t(uint32_t)> &block_bytes, llama_state_dense_cache &out,
                                   std::string *error);

// A checked image of the version-3 and version-2 runtimes: the head, the cache part, and
// the bytes the two take.
struct llama_state_dense_image {
    llama_state_head head;
    llama_state_dense_cache cache;
    size_t consumed = 0;
};

// Reads an image of `len` bytes, the head and then the cache part, checked as
// llama_state_head_parse and llama_state_dense_cache_parse check them; changes nothing and
// returns false with the reason in *error.
bool llama_state_dense_image_parse(const uint8_t *src, size_t len, size_t logits_capacity, size_t embedding_size,
                                   size_t buffer_size, uint32_t max_tokens,
                                   const std::function<size_t(uint32_t)> &block_bytes, llama_state_dense_image &out,
                                   std::string *error);

struct llama_file;

// What follows the magic, version and hyper-parameters of the LLaMA runtimes' session
// files: the count of tokens, the tokens and the state image, read whole and checked against
// the caller's room for tokens and the context's bound of an image. False after an error
// message through `log` naming `func`; raises when the file ends before its tokens do.
bool llama_session_read_rest(llama_file &file, void (*log)(int level, const char *format, ...), const char *func,
                             size_t n_token_capacity, size_t max_state_size, std::vector<int32_t> &tokens,
                             std::vector<uint8_t> &state);
