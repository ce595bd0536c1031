/*
 * Writes, checks and restores the leading part of a state image, and reads the tokens and image
 * that end a session file. Parsing is kept apart from restoring: the parse functions fill a result
 * whose pointers lie inside the caller's image, and llama_state_head_apply later copies from them,
 * so the image must stay alive and unmoved until then. One reader is passed from part to part,
 * which makes the order of the parse calls the order of the layout. The size, parse and write
 * functions for the head describe the same bytes and have to change together.
 */
#include "runtime/files/llama_state_image.h"

#include <sstream>
#include <stdexcept>

#include "runtime/model/llama_file.h"
#include "runtime/llama_log.h"

size_t llama_state_head_size(size_t logits_capacity, size_t embedding_size) {
    // The size depends on the logits' capacity, not on how many are present. With a capacity of 10
    // and 4 embedding values it is 8 + 65536 + 16 + 40 + 8 + 16 = 65624 bytes.
    return sizeof(uint64_t) + LLAMA_STATE_RNG_AREA + 2 * sizeof(uint64_t) + logits_capacity * sizeof(float) +
           sizeof(uint64_t) + embedding_size * sizeof(float);
}

bool llama_state_head_parse(llama_state_reader &in, size_t logits_capacity, size_t embedding_size,
                            llama_state_head &out, std::string *error) {
    auto fail = [&](const std::string &why) {
        *error = why;
        return false;
    };
    const char *truncated = "the state ends early";

    uint64_t rng_size = 0;
    if (!in.read(rng_size)) return fail(truncated);
    if (rng_size == 0 || rng_size > LLAMA_STATE_RNG_AREA) {
        return fail(llama_format_string("invalid random generator size %llu", (unsigned long long)rng_size));
    }
    // The whole area is taken however short the text is, since the logits' capacity follows at a
    // fixed offset.
    const uint8_t *rng_area = in.take(LLAMA_STATE_RNG_AREA);
    if (!rng_area) return fail(truncated);
    {
        // Just the first rng_size bytes go to the stream, so the zero filling after the text is
        // not parsed.
        std::istringstream rng_ss(std::string((const char *)rng_area, (size_t)rng_size));
        rng_ss >> out.rng;
        if (rng_ss.fail()) return fail("the random generator's state does not parse");
    }

    uint64_t logits_cap = 0;
    if (!in.read(logits_cap) || !in.read(out.logits_size)) return fail(truncated);
    // Equality is required, as the capacity sets where the embedding starts. It also keeps the
    // multiplication below from overflowing, because the value is then one the context really has.
    if (logits_cap != logits_capacity) {
        return fail(llama_format_string("logits capacity %llu differs from the context's %zu",
                                        (unsigned long long)logits_cap, logits_capacity));
    }
    if (out.logits_size > logits_cap) {
        return fail(llama_format_string("%llu logits exceed the capacity %llu", (unsigned long long)out.logits_size,
                                        (unsigned long long)logits_cap));
    }
    out.logits = in.take(logits_cap * sizeof(float));
    if (!out.logits) return fail(truncated);

    if (!in.read(out.embedding_size)) return fail(truncated);
    if (out.embedding_size != embedding_size) {
        return fail(llama_format_string("embedding size %llu differs from the context's %zu",
                                        (unsigned long long)out.embedding_size, embedding_size));
    }
    // For an empty embedding, take(0) returns the current position rather than null, so it does
    // not count as a truncated image.
    out.embedding = in.take(out.embedding_size * sizeof(float));
    if (!out.embedding) return fail(truncated);
    return true;
}

void llama_state_head_apply(const llama_state_head &head, std::mt19937 &rng, std::vector<float> &logits,
                            std::vector<float> &embedding) {
    rng = head.rng;
    // An image without logits leaves the context's present ones as they are.
    if (head.logits_size > 0) {
        logits.resize(head.logits_size); // within the capacity: no reallocation
        memcpy(logits.data(), head.logits, head.logits_size * sizeof(float));
    }
    // The embedding is not resized here; the copy relies on the parser having required equal
    // lengths.
    if (head.embedding_size > 0) memcpy(embedding.data(), head.embedding, head.embedding_size * sizeof(float));
}

void llama_state_head_write(const std::function<void(const void *, size_t)> &put, const std::mt19937 &rng,
                            const std::vector<float> &logits, const std::vector<float> &embedding) {
    {
        std::ostringstream rng_ss;
        rng_ss << rng;
        const std::string rng_str = rng_ss.str();
        const uint64_t rng_size = rng_str.size();
        // Checked before the first put, so an oversized text leaves nothing written by this
        // function.
        if (rng_size > LLAMA_STATE_RNG_AREA) throw std::runtime_error("the random generator's text exceeds its area");
        std::vector<char> rng_buf(LLAMA_STATE_RNG_AREA, 0);
        memcpy(rng_buf.data(), rng_str.data(), rng_str.size());
        put(&rng_size, sizeof(rng_size));
        put(rng_buf.data(), LLAMA_STATE_RNG_AREA);
    }
    {
        const uint64_t logits_cap = logits.capacity();
        const uint64_t logits_size = logits.size();
        put(&logits_cap, sizeof(logits_cap));
        put(&logits_size, sizeof(logits_size));
        if (logits_size) put(logits.data(), logits_size * sizeof(float));
        if (logits_cap > logits_size) {
            // With a capacity of 10 and 6 logits, 4 * 4 = 16 zero bytes follow, and the
            // embedding's length lands where the parser looks for it.
            const std::vector<uint8_t> padding((logits_cap - logits_size) * sizeof(float), 0);
            put(padding.data(), padding.size());
        }
    }
    {
        const uint64_t embedding_size = embedding.size();
        put(&embedding_size, sizeof(embedding_size));
        if (embedding_size) put(embedding.data(), embedding_size * sizeof(float));
    }
}

bool llama_state_dense_cache_parse(llama_state_reader &in, size_t buffer_size, uint32_t max_tokens,
                                   const std::function<size_t(uint32_t)> &block_bytes, llama_state_dense_cache &out,
                                   std::string *error) {
    auto fail = [&](const std::string &why) {
        *error = why;
        return false;
    };
    const char *truncated = "the state ends early";

    uint64_t kv_size = 0;
    int32_t kv_ntok = 0;
    if (!in.read(kv_size) || !in.read(kv_ntok)) return fail(truncated);
    if (kv_size != buffer_size) {
        return fail(llama_format_string("key-value buffer of %llu bytes differs from the context's %zu",
                                        (unsigned long long)kv_size, buffer_size));
    }
    // The sign is tested first, so the cast to unsigned only sees counts of zero or more.
    if (kv_ntok < 0 || (uint32_t)kv_ntok > max_tokens) {
        return fail(llama_format_string("%d cached tokens are outside 0 to %u", kv_ntok, max_tokens));
    }
    out.n_tokens = (uint32_t)kv_ntok;
    // With no cache buffer the image carries no blocks, and both pointers keep their initial null.
    if (kv_size != 0) {
        const size_t block = block_bytes(out.n_tokens);
        out.k_block = in.take(block);
        out.v_block = out.k_block ? in.take(block) : nullptr;
        // One test covers both blocks, since v_block is null whenever k_block could not be taken.
        if (!out.v_block) return fail(truncated);
    }
    return true;
}

bool llama_state_dense_image_parse(const uint8_t *src, size_t len, size_t logits_capacity, size_t embedding_size,
                                   size_t buffer_size, uint32_t max_tokens,
                                   const std::function<size_t(uint32_t)> &block_bytes, llama_state_dense_image &out,
                                   std::string *error) {
    llama_state_reader in{src, len};
    if (!llama_state_head_parse(in, logits_capacity, embedding_size, out.head, error)) return false;
    if (!llama_state_dense_cache_parse(in, buffer_size, max_tokens, block_bytes, out.cache, error)) return false;
    // Bytes left after the cache part are accepted; consumed tells the caller where the image
    // ended.
    out.consumed = len - in.left;
    return true;
}

bool llama_session_read_rest(llama_file &file, void (*log)(int level, const char *format, ...), const char *func,
                             size_t n_token_capacity, size_t max_state_size, std::vector<int32_t> &tokens,
                             std::vector<uint8_t> &state) {
    const uint32_t n_token_count = file.read_u32();
    if (n_token_count > n_token_capacity) {
        log(LLAMA_LOG_LEVEL_ERROR, "%s : token count in session file exceeded capacity! %u > %zu\n", func,
            n_token_count, n_token_capacity);
        return false;
    }
    // Done in 64 bits and before the resize: a count of 0x40000000 needs 2^32 bytes, which 32-bit
    // arithmetic would wrap to 0, and a false count must not trigger a huge allocation.
    if ((uint64_t)n_token_count * sizeof(int32_t) > file.size - file.tell()) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    tokens.resize(n_token_count);
    file.read_raw(tokens.data(), sizeof(int32_t) * n_token_count);

    // only the bytes the file holds: an image cut short is refused wherever the cut falls
    const size_t n_state_size = file.size - file.tell();
    // Only an upper bound, because a valid image can be smaller: llama_get_state_size counts the
    // whole cache buffer, while the writer stores just the cells in use.
    if (n_state_size > max_state_size) {
        log(LLAMA_LOG_LEVEL_ERROR, "%s : the state size in session file is too big! max %zu, got %zu\n", func,
            max_state_size, n_state_size);
        return false;
    }
    state.resize(n_state_size);
    file.read_raw(state.data(), n_state_size);
    return true;
}
