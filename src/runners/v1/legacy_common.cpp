/*
 * Matches the records of a model file to tensors made beforehand, and builds and runs the parts of
 * an evaluation graph. On loading, a record is looked up by name, then its shape and byte count
 * are compared, and only then is its data read straight into the tensor's memory. On evaluation,
 * begin_eval opens a context inside a reused buffer, the helpers add nodes to it, and finish_eval
 * computes the graph and frees the context. Failures are printed to stderr and answered with false
 * or null, while tensor_maker collects them in `placed` until cache() reports them.
 */
#include "runners/v1/legacy_common.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmre.h"
#include "support/runner_helpers.h"

namespace legacy_v1 {

// --- loading

struct ggml_v1_context *new_model_context(const char *func, uint64_t ctx_size) {
    // With no buffer given, the library allocates the memory itself and ggml_v1_free releases it
    // together with the tensors.
    struct ggml_v1_init_params params = {
        /*.mem_size   =*/size_t(ctx_size),
        /*.mem_buffer =*/nullptr,
    };
    struct ggml_v1_context *ctx = ggml_v1_init(params);
    if (!ctx) fprintf(stderr, "%s: ggml_v1_init() failed\n", func);
    return ctx;
}

struct ggml_v1_tensor *tensor_maker::t1(ggml_v1_type type, int ne0) {
    ggml_v1_tensor *t = ggml_v1_new_tensor_1d(ctx, type, ne0);
    // Once false, `placed` stays false, so a caller can make many tensors and test the flag once
    // at the end.
    placed = placed && t != nullptr;
    return t;
}

struct ggml_v1_tensor *tensor_maker::t2(ggml_v1_type type, int ne0, int ne1) {
    ggml_v1_tensor *t = ggml_v1_new_tensor_2d(ctx, type, ne0, ne1);
    placed = placed && t != nullptr;
    return t;
}

bool tensor_maker::cache(const char *func, int n_elements, struct ggml_v1_tensor *&memory_k,
                         struct ggml_v1_tensor *&memory_v) {
    // The flag is tested twice: here to skip the caches when a weight found no room, below to
    // catch a cache that did not fit either.
    if (placed) {
        memory_k = t1(GGML_V1_TYPE_F16, n_elements);
        memory_v = t1(GGML_V1_TYPE_F16, n_elements);
    }
    if (!placed) {
        fprintf(stderr, "%s: the model does not fit its context\n", func);
        return false;
    }
    return true;
}

struct ggml_v1_tensor *record_tensor(const char *func, const tensor_map &tensors, const tensor_record &rec) {
    auto it = tensors.find(rec.name);
    if (it == tensors.end()) {
        fprintf(stderr, "%s: unknown tensor '%s' in model file\n", func, rec.name.c_str());
        return nullptr;
    }
    ggml_v1_tensor *tensor = it->second;
    // The dimensions are tested one by one because a product hides signs: -4 by -6 also gives 24
    // elements.
    if (rec.ne[0] < 1 || rec.ne[1] < 1 || rec.nelements != ggml_v1_nelements(tensor)) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", func, rec.name.c_str());
        return nullptr;
    }
    return tensor;
}

record_shape match_record_shape(const char *func, const struct ggml_v1_tensor *tensor, const tensor_record &rec) {
    // A square matrix ends here whatever its orientation, since swapping equal dimensions changes
    // nothing.
    if (tensor->ne[0] == rec.ne[0] && tensor->ne[1] == rec.ne[1]) return record_shape::same;
    // A tensor of [3072, 768] meets a record of [768, 3072] here; the name must also be one that
    // should_transpose_layer accepts, otherwise the shape counts as wrong.
    if (tensor->ne[0] == rec.ne[1] && tensor->ne[1] == rec.ne[0] && should_transpose_layer(rec.name)) {
        printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
        // The notice has no newline at its end, so a line-buffered stdout would hold it back.
        fflush(stdout);
        return record_shape::transposed;
    }
    fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", func,
            rec.name.c_str(), tensor->ne[0], tensor->ne[1], rec.ne[0], rec.ne[1]);
    return record_shape::wrong;
}

bool record_bytes_match(const char *func, const struct ggml_v1_tensor *tensor, const tensor_record &rec,
                        size_t expected) {
    // Equal shapes can still differ in value type: 768 by 768 values take 2359296 bytes as F32 but
    // 1179648 as F16.
    if (expected != ggml_v1_nbytes(tensor)) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", func,
                rec.name.c_str(), ggml_v1_nbytes(tensor), expected);
        return false;
    }
    return true;
}

bool read_tensor_data(model_file &fin, const char *func, const std::string &fname, bool mid_line,
                      struct ggml_v1_tensor *tensor) {
    // The length is the tensor's own size, so the read cannot run past its memory;
    // record_bytes_match must have shown that the record is equally long.
    return gpt_family::read_record_data(fin, func, fname, mid_line, tensor->data, ggml_v1_nbytes(tensor));
}

bool all_tensors_loaded(const char *func, const tensor_map &tensors, const std::set<std::string> &loaded) {
    // Comparing counts is enough only because callers insert names that record_tensor found in the
    // map, and a set counts a repeated name once.
    if (loaded.size() == tensors.size()) return true;
    for (const auto &entry : tensors) {
        if (!loaded.count(entry.first)) {
            fprintf(stderr, "%s: tensor '%s' is missing from model file\n", func, entry.first.c_str());
            break;
        }
    }
    return false;
}

// --- evaluation

struct ggml_v1_context *begin_eval(const char *func, eval_buffer &buf, size_t mem_per_token, int N) {
    if (buf.data == nullptr) {
        buf.data = malloc(buf.size);
        if (buf.data == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, buf.size);
            return nullptr;
        }
    }
    // Zero means nothing was measured yet. The product is formed in double so that it cannot wrap:
    // 1 MiB per token and 512 tokens exceed the first 256 MiB, and the buffer grows to about 563
    // MiB.
    if (mem_per_token > 0 && double(mem_per_token) * N > double(buf.size)) {
        const size_t buf_size_new = size_t(1.1 * (double(mem_per_token) * N)); // add 10% to account for ggml object overhead
        // The result goes to its own pointer because a failed realloc leaves the old block valid;
        // writing null over buf.data would lose it. Growing has to come before ggml_v1_init, as
        // tensors of the context point into the buffer.
        void *grown = realloc(buf.data, buf_size_new);
        if (grown == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, buf_size_new);
            return nullptr;
        }
        buf.data = grown;
        buf.size = buf_size_new;
    }

    struct ggml_v1_init_params params = {
        /*.mem_size   =*/buf.size,
        /*.mem_buffer =*/buf.data,
    };
    struct ggml_v1_context *ctx0 = ggml_v1_init(params);
    if (!ctx0) fprintf(stderr, "%s: ggml_v1_init() failed\n", func);
    return ctx0;
}

struct ggml_v1_tensor *norm_affine(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *x, struct ggml_v1_tensor *g,
                                   struct ggml_v1_tensor *b) {
    // g and b hold one value per embedding element; repeat spreads them over all token columns of
    // cur so that the element-wise operations have equal shapes.
    struct ggml_v1_tensor *cur = ggml_v1_norm(ctx0, x);
    return ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, g, cur), cur), ggml_v1_repeat(ctx0, b, cur));
}

void store_kv(struct ggml_v1_context *ctx0, struct ggml_v1_cgraph &gf, struct ggml_v1_tensor *memory_k,
              struct ggml_v1_tensor *memory_v, struct ggml_v1_tensor *Kcur, struct ggml_v1_tensor *Vcur,
              const cache_place &at) {
    // Offsets are in bytes. With n_embd 768, n_ctx 1024, il 2, n_past 5 and 2-byte elements the
    // copy starts at row 2 * 1024 + 5 = 2053, byte 2053 * 768 * 2 = 3153408.
    const size_t es = ggml_v1_element_size(memory_k);
    struct ggml_v1_tensor *k =
        ggml_v1_view_1d(ctx0, memory_k, at.N * at.n_embd, es * at.n_embd * (size_t(at.il) * at.n_ctx + at.n_past));
    struct ggml_v1_tensor *v =
        ggml_v1_view_1d(ctx0, memory_v, at.N * at.n_embd, es * at.n_embd * (size_t(at.il) * at.n_ctx + at.n_past));

    // The copies are put into the graph at once because nothing leads from the logits back to
    // them: attention reads the cache through separate views. Added later, they would run after
    // the nodes that need the new rows.
    ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Kcur, k));
    ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Vcur, v));
}

struct ggml_v1_tensor *cached_heads(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *memory,
                                    const cache_place &at) {
    // The view starts at the layer's first row, not at n_past, so earlier tokens are included.
    // With n_embd 768, n_head 12, n_past 5 and N 3 it covers 8 * 768 = 6144 values, shaped [64,
    // 12, 8].
    const size_t es = ggml_v1_element_size(memory);
    return ggml_v1_reshape_3d(
        ctx0, ggml_v1_view_1d(ctx0, memory, (at.n_past + at.N) * at.n_embd, es * at.n_embd * size_t(at.il) * at.n_ctx),
        at.n_embd / at.n_head, at.n_head, at.n_past + at.N);
}

// The scale is one over the root of the head size: sqrt(12 / 768) = 1/8 for heads of 64. Masking
// precedes the softmax so that later tokens get weight zero. The values are permuted to [tokens,
// head size, n_head] to line up with the weights, and the closing copy makes the permuted result
// contiguous while merging the heads.
struct ggml_v1_tensor *attend(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *Q, struct ggml_v1_tensor *K,
                              struct ggml_v1_tensor *memory_v, const cache_place &at) {
    // K * Q
    struct ggml_v1_tensor *KQ = ggml_v1_mul_mat(ctx0, K, Q);

    // KQ_scaled = KQ / sqrt(n_embd/n_head)
    struct ggml_v1_tensor *KQ_scaled =
        ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, sqrtf(float(at.n_head) / float(at.n_embd))));

    // KQ_masked = mask_past(KQ_scaled)
    struct ggml_v1_tensor *KQ_masked = ggml_v1_diag_mask_inf(ctx0, KQ_scaled, at.n_past);

    // KQ = soft_max(KQ_masked)
    struct ggml_v1_tensor *KQ_soft_max = ggml_v1_soft_max(ctx0, KQ_masked);

    // V_trans = Vmem.view(n_embd/n_head, n_head, n_past + N).permute(1, 2, 0, 3)
    struct ggml_v1_tensor *V_trans = ggml_v1_permute(ctx0, cached_heads(ctx0, memory_v, at), 1, 2, 0, 3);

    // KQV = transpose(V) * KQ_soft_max
    struct ggml_v1_tensor *KQV = ggml_v1_mul_mat(ctx0, V_trans, KQ_soft_max);

    // KQV_merged = KQV.permute(0, 2, 1, 3)
    struct ggml_v1_tensor *KQV_merged = ggml_v1_permute(ctx0, KQV, 0, 2, 1, 3);

    // cur = KQV_merged.contiguous().view(n_embd, N)
    return ggml_v1_cpy(ctx0, KQV_merged, ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, at.n_embd, at.N));
}

bool give_up_eval(const char *func, struct ggml_v1_context *ctx0, const char *what) {
    // Only the context goes; the evaluation buffer it lived in belongs to the caller and serves
    // the next call.
    fprintf(stderr, "%s: %s\n", func, what);
    ggml_v1_free(ctx0);
    return false;
}

bool finish_eval(const char *func, struct ggml_v1_context *ctx0, struct ggml_v1_cgraph &gf,
                 struct ggml_v1_tensor *logits, int n_vocab, int N, std::vector<float> &embd_w,
                 size_t &mem_per_token) {
    // run the computation
    ggml_v1_build_forward_expand(&gf, logits);
    // The graph helpers do not test their results, so a node that could not be made has to be
    // noticed here, before anything is computed.
    if (gf.failed) {
        return give_up_eval(func, ctx0, "the evaluation graph cannot be built (evaluation buffer too small?)");
    }
    ggml_v1_graph_compute(ctx0, &gf);
    if (gf.failed) return give_up_eval(func, ctx0, "the evaluation graph could not be computed");

    // return result for just the last token
    embd_w.resize(size_t(n_vocab));
    // The logits are N rows of n_vocab floats; for N = 3 the first two rows are skipped. They lie
    // in ctx0's memory, so the copy must come before ggml_v1_free.
    memcpy(embd_w.data(), (float *)ggml_v1_get_data(logits) + size_t(n_vocab) * (N - 1), sizeof(float) * n_vocab);

    // Measured while the context still exists, and only once: begin_eval uses this value to size
    // later, larger batches.
    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx0) / N;
    }

    ggml_v1_free(ctx0);
    return true;
}

} // namespace legacy_v1
