// Evaluation of the version-2 LLaMA network: one tensor library v2 graph per batch, its
// intermediate results in two scratch buffers that alternate within each layer, the batch's
// keys and values appended to the cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "runners/v2/llama_v2/llama_v2_internal.h"

namespace {

// Bytes of a tensor's data with the room its alignment can take.
constexpr uint64_t aligned(uint64_t bytes) { return bytes + GGML_V2_MEM_ALIGN; }

constexpr uint64_t object_bytes = sizeof(struct ggml_v2_tensor) + GGML_V2_OBJECT_HEADER_SIZE + GGML_V2_MEM_ALIGN;

// Fewer tensors than this are created per layer (nodes, views and constants).
constexpr uint64_t tensors_per_layer = 48;

struct eval_sizes {
    uint64_t compute, scratch0, scratch1;
};

// What the graph of one evaluation needs of each buffer, following the order in which the
// graph creates its tensors (see llama_v2_eval_internal).
eval_sizes sizes_for(const llama_v2_hparams &hp, int n_tokens, int n_past, int n_threads) {
    const uint64_t E = hp.n_embd, H = hp.n_head, V = hp.n_vocab, N = (uint64_t)n_tokens;
    const uint64_t L = (uint64_t)n_past + N;
    const uint64_t F = ((2 * (4 * E) / 3 + hp.n_mult - 1) / hp.n_mult) * hp.n_mult;
    const uint64_t EN = 4 * E * N;

    eval_sizes s;
    // attention: norm, repeat, mul, three products, scores, KQV, the merged copy, wo; the
    // final norm and the logits after the last layer
    s.scratch0 = std::max(10 * aligned(EN) + aligned(4 * L * N * H), 3 * aligned(EN) + aligned(4 * V * N));
    // feed-forward: residual, norm, repeat, mul, four products of the hidden width, w2, residual
    s.scratch1 = 6 * aligned(EN) + 4 * aligned(4 * F * N);
    // tensor records, the token ids and embeddings, the scale constants, the executor's work
    // buffer (the widest product input converted to half precision or an 8-bit partner, the
    // scores converted for the value product) and its per-thread reserve
    const uint64_t widest = std::max(E, F) * N;
    const uint64_t work = std::max({2 * widest, 2 * L * N * H, (uint64_t)(widest / 32 + 1) * 36}) +
                          64 * (uint64_t)std::max(n_threads, 1) + 4096;
    s.compute = (hp.n_layer + 2) * tensors_per_layer * object_bytes + aligned(4 * N) + aligned(EN) +
                hp.n_layer * aligned(4) + aligned(work) + 64 * 1024;
    return s;
}

bool grow(llama_v2_buffer &buf, uint64_t need) {
    if (buf.size >= need) return true;
    if (need > ((uint64_t)1 << 40)) return false;
    try {
        buf.resize((size_t)need);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

bool llama_v2_reserve_eval_buffers(llama_v2_context &lctx, int n_tokens, int n_past, int n_threads) {
    const eval_sizes s = sizes_for(lctx.model.hparams, n_tokens, n_past, n_threads);
    if (!grow(lctx.compute_buffer, s.compute) || !grow(lctx.scratch_buffers[0], s.scratch0) ||
        !grow(lctx.scratch_buffers[1], s.scratch1)) {
        fprintf(stderr, "%s: failed to allocate the evaluation buffers (%.2f MB)\n", __func__,
                (s.compute + s.scratch0 + s.scratch1) / 1024.0 / 1024.0);
        return false;
    }
    return true;
}

bool llama_v2_eval_internal(llama_v2_context &lctx, const llama_v2_token *tokens, const int n_tokens,
                            const int n_past, const int n_threads) {
    const int64_t t_start_us = ggml_v2_time_us();

    const int N = n_tokens;

    const auto &model = lctx.model;
    const auto &hparams = model.hparams;

    const auto &kv_self = model.kv_self;

    // a vocabulary-only context has no cache to evaluate with
    if (!kv_self.ctx) {
        fprintf(stderr, "%s: the context holds no key-value cache (vocabulary only)\n", __func__);
        return false;
    }

    const int n_embd = (int)hparams.n_embd;
    const int n_layer = (int)hparams.n_layer;
    const int n_ctx = (int)hparams.n_ctx;
    const int n_head = (int)hparams.n_head;
    const int n_vocab = (int)hparams.n_vocab;
    const int n_rot = (int)(hparams.n_embd / hparams.n_head);

    // the batch must fit the cache and the vocabulary
    if (tokens == nullptr || N < 1 || n_past < 0 || n_past > n_ctx - N || n_threads < 1) {
        fprintf(stderr, "%s: invalid batch: %d tokens after %d of a context of %d (threads %d)\n", __func__, N,
                n_past, n_ctx, n_threads);
        return false;
    }
    for (int i = 0; i < N; i++) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %d\n", __func__, tokens[i], n_vocab);
            return false;
        }
    }
    if (!llama_v2_reserve_eval_buffers(lctx, N, n_past, n_threads)) return false;

    auto &mem_per_token = lctx.mem_per_token;
    auto &buf_compute = lctx.compute_buffer;

    struct ggml_v2_init_params params = {
        /*.mem_size   =*/buf_compute.size,
        /*.mem_buffer =*/buf_compute.addr,
        /*.no_alloc   =*/false,
    };

    struct ggml_v2_context *ctx0 = ggml_v2_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: failed to create the evaluation context\n", __func__);
        return false;
    }

    // for big prompts, if BLAS is enabled, it is better to use only one thread
    // otherwise, the threads are spin-lock waiting for the BLAS calls and are degrading the performance
    ggml_v2_cgraph gf = {};
    gf.n_threads = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    struct ggml_v2_tensor *embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    ggml_v2_set_name(embd, "embd");
    memcpy(embd->data, tokens, N * ggml_v2_element_size(embd));

    struct ggml_v2_tensor *inpL = ggml_v2_get_rows(ctx0, model.tok_embeddings, embd);

    const size_t e = ggml_v2_element_size(kv_self.k);

    for (int il = 0; il < n_layer; ++il) {
        struct ggml_v2_tensor *inpSA = inpL;

        struct ggml_v2_tensor *cur;

        lctx.use_scratch(ctx0, 0);

        // norm
        {
            cur = ggml_v2_rms_norm(ctx0, inpL);

            // cur = attention_norm*cur
            cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.layers[il].attention_norm, cur), cur);
        }

        // self-attention
        {
            // compute Q and K and RoPE them
            struct ggml_v2_tensor *Qcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wq, cur), n_embd / n_head,
                                         n_head, N),
                n_past, n_rot, 0);
            struct ggml_v2_tensor *Kcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wk, cur), n_embd / n_head,
                                         n_head, N),
                n_past, n_rot, 0);
            ggml_v2_set_name(Qcur, "Qcur");
            ggml_v2_set_name(Kcur, "Kcur");

            // store key and value to memory
            {
                // compute the transposed [N, n_embd] V matrix
                struct ggml_v2_tensor *Vcur = ggml_v2_transpose(
                    ctx0, ggml_v2_reshape_2d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wv, cur), n_embd, N));

                struct ggml_v2_tensor *k = ggml_v2_view_1d(ctx0, kv_self.k, (int64_t)N * n_embd,
                                                           e * n_embd * ((size_t)il * n_ctx + n_past));
                struct ggml_v2_tensor *v = ggml_v2_view_2d(ctx0, kv_self.v, N, n_embd, n_ctx * e,
                                                           (size_t)il * n_ctx * e * n_embd + n_past * e);

                // important: storing RoPE-ed version of K in the KV cache!
                ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Kcur, k));
                ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Vcur, v));
            }

            struct ggml_v2_tensor *Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
            ggml_v2_set_name(Q, "Q");

            struct ggml_v2_tensor *K = ggml_v2_permute(
                ctx0,
                ggml_v2_reshape_3d(
                    ctx0,
                    ggml_v2_view_1d(ctx0, kv_self.k, (int64_t)(n_past + N) * n_embd, (size_t)il * n_ctx * e * n_embd),
                    n_embd / n_head, n_head, n_past + N),
                0, 2, 1, 3);
            ggml_v2_set_name(K, "K");

            // K * Q
            struct ggml_v2_tensor *KQ = ggml_v2_mul_mat(ctx0, K, Q);
            ggml_v2_set_name(KQ, "KQ");

            // KQ_scaled = KQ / sqrt(n_embd/n_head)
            struct ggml_v2_tensor *KQ_scale = ggml_v2_new_f32(ctx0, sqrtf(float(n_head) / float(n_embd)));
            ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");

            struct ggml_v2_tensor *KQ_scaled = ggml_v2_scale_inplace(ctx0, KQ, KQ_scale);
            ggml_v2_set_name(KQ_scaled, "KQ_scaled");

            // KQ_masked = mask_past(KQ_scaled)
            struct ggml_v2_tensor *KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            ggml_v2_set_name(KQ_masked, "KQ_masked");

            // KQ = soft_max(KQ_masked)
            struct ggml_v2_tensor *KQ_soft_max = ggml_v2_soft_max_inplace(ctx0, KQ_masked);
            ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

            // split cached V into n_head heads
            struct ggml_v2_tensor *V =
                ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, n_embd / n_head, n_head, n_ctx * e,
                                n_ctx * e * n_embd / n_head, (size_t)il * n_ctx * e * n_embd);
            ggml_v2_set_name(V, "V");

            struct ggml_v2_tensor *KQV = ggml_v2_mul_mat(ctx0, V, KQ_soft_max);
            ggml_v2_set_name(KQV, "KQV");

            // KQV_merged = KQV.permute(0, 2, 1, 3)
            struct ggml_v2_tensor *KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
            ggml_v2_set_name(KQV_merged, "KQV_merged");

            // cur = KQV_merged.contiguous().view(n_embd, N)
            cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
            ggml_v2_set_name(cur, "KQV_merged_contiguous");

            // projection (no bias)
            cur = ggml_v2_mul_mat(ctx0, model.layers[il].wo, cur);
        }

        lctx.use_scratch(ctx0, 1);

        struct ggml_v2_tensor *inpFF = ggml_v2_add(ctx0, cur, inpSA);

        // feed-forward network
        {
            // norm
            {
                cur = ggml_v2_rms_norm(ctx0, inpFF);

                // cur = ffn_norm*cur
                cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.layers[il].ffn_norm, cur), cur);
            }

            struct ggml_v2_tensor *tmp = ggml_v2_mul_mat(ctx0, model.layers[il].w3, cur);

            cur = ggml_v2_mul_mat(ctx0, model.layers[il].w1, cur);

            // SILU activation
            cur = ggml_v2_silu(ctx0, cur);

            cur = ggml_v2_mul(ctx0, cur, tmp);

            cur = ggml_v2_mul_mat(ctx0, model.layers[il].w2, cur);
        }

        cur = ggml_v2_add(ctx0, cur, inpFF);

        // input for next layer
        inpL = cur;
    }

    lctx.use_scratch(ctx0, 0);

    // used at the end to optionally extract the embeddings
    struct ggml_v2_tensor *embeddings = NULL;

    // norm
    {
        inpL = ggml_v2_rms_norm(ctx0, inpL);

        // inpL = norm*inpL
        inpL = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.norm, inpL), inpL);

        embeddings = inpL;
    }

    // lm_head
    inpL = ggml_v2_mul_mat(ctx0, model.output, inpL);

    lctx.use_scratch(ctx0, -1);

    // run the computation
    ggml_v2_build_forward_expand(&gf, inpL);
    ggml_v2_graph_compute(ctx0, &gf);

    // update kv token count
    lctx.model.kv_self.n_cached_tokens = n_past + N;

    // extract logits
    {
        auto &logits_out = lctx.logits;

        if (lctx.logits_all) {
            logits_out.resize((size_t)n_vocab * N);
            memcpy(logits_out.data(), (float *)ggml_v2_get_data(inpL), sizeof(float) * n_vocab * N);
        } else {
            // return result for just the last token
            logits_out.resize(n_vocab);
            memcpy(logits_out.data(), (float *)ggml_v2_get_data(inpL) + ((size_t)n_vocab * (N - 1)),
                   sizeof(float) * n_vocab);
        }
    }

    // extract embeddings
    if (!lctx.embedding.empty()) {
        auto &embedding_out = lctx.embedding;

        embedding_out.resize(n_embd);
        memcpy(embedding_out.data(), (float *)ggml_v2_get_data(embeddings) + ((size_t)n_embd * (N - 1)),
               sizeof(float) * n_embd);
    }

    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / N;

    ggml_v2_free(ctx0);

    // measure the performance only for the single-token evals
    if (N == 1) {
        lctx.eval_time_us += ggml_v2_time_us() - t_start_us;
        lctx.eval_count++;
    } else if (N > 1) {
        lctx.prompt_eval_time_us += ggml_v2_time_us() - t_start_us;
        lctx.prompt_eval_count += N;
    }

    return true;
}

extern "C" int llama_v2_eval(struct llama_v2_context *ctx, const llama_v2_token *tokens, int n_tokens, int n_past,
                             int n_threads) {
    if (ctx == nullptr || !llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads)) {
        fprintf(stderr, "%s: failed to eval\n", __func__);
        return 1;
    }

    // the first evaluation completes the load time (mapped pages are read by then)
    if (!ctx->has_evaluated_once) {
        ctx->load_time_us = ggml_v2_time_us() - ctx->start_time_us;
        ctx->has_evaluated_once = true;
    }

    return 0;
}
