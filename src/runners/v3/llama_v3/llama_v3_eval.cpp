// Evaluation: the LLaMA graph of one batch over the key-value cache, its memory from the
// graph allocator, its computation on the CPU backend, and the logits and embedding it
// leaves in the context.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"

void llama_v3_nop(struct ggml_tensor *tensor) { (void)tensor; }

namespace {

// Upper bounds of the graph: nodes and views of one layer, and those outside the layers.
constexpr int TENSORS_PER_LAYER = 48;
constexpr int TENSORS_OUTSIDE_LAYERS = 32;

// Sizes both the graph's node table and the header memory in llama_v3_reserve_graph_memory, so the
// two always agree. A model of 32 layers gets 32 * 48 + 32 = 1568. Operations added to the layer
// loop must still fit these bounds.
int graph_capacity(const llama_v3_model &model) {
    return (int)model.hparams.n_layer * TENSORS_PER_LAYER + TENSORS_OUTSIDE_LAYERS;
}

// The graph inputs, filled once the graph is allocated.
struct graph_inputs {
    // build_graph sets exactly one of tokens and embd; the one left null tells fill_inputs what to
    // skip.
    ggml_tensor *tokens = nullptr;
    ggml_tensor *embd = nullptr;
    ggml_tensor *pos = nullptr;
    ggml_tensor *mask = nullptr;
    size_t ctx_used = 0; // the memory the graph context used: tensor records and the graph
};

// An ne1 of 0 asks for a one-dimensional tensor. The input flag has the allocator give the tensor
// its place at the start of the graph, so that filling one input does not overwrite another.
ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, const char *name) {
    ggml_tensor *t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The graph of N tokens (or N embeddings) after n_past cached positions, built in the
// context's header memory.
ggml_cgraph *build_graph(llama_v3_context &lctx, bool with_tokens, int N, int n_past, graph_inputs &in) {
    const llama_v3_model &model = lctx.model;
    const llama_v3_hparams &hparams = model.hparams;
    const llama_v3_kv_cache &kv_self = lctx.kv_self;

    const int64_t n_embd = hparams.n_embd;
    const int64_t n_layer = hparams.n_layer;
    const int64_t n_ctx = hparams.n_ctx;
    const int64_t n_head = hparams.n_head;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head = hparams.n_embd_head();
    const int64_t n_embd_gqa = hparams.n_embd_gqa();
    // Positions the attention looks at: the cached ones and the new ones. With n_past = 5 and N =
    // 3 it is 8, and the mask has 3 rows of 8.
    const int64_t n_kv = n_past + N;
    const float eps = hparams.rms_norm_eps;
    const float freq_base = hparams.rope_freq_base;
    const float freq_scale = hparams.rope_freq_scale;
    const size_t esk = ggml_element_size(kv_self.k);
    const size_t esv = ggml_element_size(kv_self.v);

    // With no_alloc the context holds only tensor records and the graph, while the data is placed
    // later by the allocator or the scheduler. Every build starts again at the beginning of
    // buf_compute, so a graph from an earlier build must not be used after this point.
    ggml_init_params params = {lctx.buf_compute.size, lctx.buf_compute.data, /*no_alloc =*/true};
    ggml_context *ctx0 = ggml_init(params);
    LLAMA_V3_ASSERT(ctx0);
    ggml_cgraph *gf = ggml_new_graph_custom(ctx0, graph_capacity(model), false);

    in = graph_inputs();
    ggml_tensor *inpL;
    if (with_tokens) {
        in.tokens = new_input(ctx0, GGML_TYPE_I32, N, 0, "inp_tokens");
        inpL = ggml_get_rows(ctx0, model.tok_embeddings, in.tokens);
    } else {
        in.embd = new_input(ctx0, GGML_TYPE_F32, n_embd, N, "inp_embd");
        inpL = in.embd;
    }
    in.pos = new_input(ctx0, GGML_TYPE_I32, N, 0, "KQ_pos");
    // 0 where a token may attend a position (itself and the ones before), -inf elsewhere
    in.mask = new_input(ctx0, GGML_TYPE_F32, n_kv, N, "KQ_mask");

    // With n_embd = 4096 and n_head = 32 this is sqrt(1 / 128), about 0.088, which is one over the
    // root of the head size 128.
    const float kq_scale = sqrtf((float)n_head / (float)n_embd); // 1/sqrt(n_embd_head)

    // Rotates queries and keys by the positions in in.pos. The extrapolation factor of 0 switches
    // the YaRN correction off, so only the frequency base and scale shape the rotation.
    auto rope = [&](ggml_tensor *x) {
        return ggml_rope_ext(ctx0, x, in.pos, nullptr, (int)n_embd_head, 0, 0, freq_base, freq_scale, 0.0f, 1.0f,
                             32.0f, 1.0f);
    };
    auto named = [](ggml_tensor *t, const char *name) {
        ggml_set_name(t, name);
        return t;
    };

    for (int64_t il = 0; il < n_layer; ++il) {
        const llama_v3_layer &layer = model.layers[il];
        ggml_format_name(inpL, "layer_inp_%d", (int)il);

        // self-attention
        ggml_tensor *cur = named(ggml_rms_norm(ctx0, inpL, eps), "rms_norm_0");
        cur = named(ggml_mul(ctx0, cur, layer.attention_norm), "attention_norm_0");

        ggml_tensor *tmpk = named(ggml_mul_mat(ctx0, layer.wk, cur), "tmpk");
        ggml_tensor *tmpq = named(ggml_mul_mat(ctx0, layer.wq, cur), "tmpq");
        // Keys are rotated before they go into the cache, so cached keys carry their own position
        // and are never rotated again. There may be fewer key heads than query heads, hence
        // n_head_kv here and n_head for Qcur.
        ggml_tensor *Kcur = named(rope(ggml_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, N)), "Kcur");
        ggml_tensor *Qcur = named(rope(ggml_reshape_3d(ctx0, tmpq, n_embd_head, n_head, N)), "Qcur");

        // the new keys and values into the cache (the value cache is transposed per layer)
        ggml_tensor *tmpv = named(ggml_mul_mat(ctx0, layer.wv, cur), "tmpv");
        ggml_tensor *Vcur = named(ggml_transpose(ctx0, ggml_reshape_2d(ctx0, tmpv, n_embd_gqa, N)), "Vcur");
        // The key cache holds one row of n_embd_gqa values per position and n_ctx rows per layer.
        // For layer 1 with n_ctx = 512 and n_past = 5 the view starts at row 517.
        ggml_tensor *k = named(
            ggml_view_1d(ctx0, kv_self.k, N * n_embd_gqa, esk * n_embd_gqa * (il * n_ctx + n_past)), "k");
        // Here the positions run along the first dimension: each of the n_embd_gqa rows is n_ctx
        // long, and the new values start n_past elements into every row. This is why Vcur was
        // transposed, and it lets V enter the product below without another permutation.
        ggml_tensor *v = named(ggml_view_2d(ctx0, kv_self.v, N, n_embd_gqa, esv * n_ctx,
                                            esv * (il * n_ctx * n_embd_gqa + n_past)),
                               "v");
        // The copies go into the graph before the attention that reads the cache. K and V are
        // views of the cache tensors and not of these copies, so no graph edge links them: without
        // the explicit expansion the copies would be left out, and expanded later they would run
        // after the reads.
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));

        ggml_tensor *Q = named(ggml_permute(ctx0, Qcur, 0, 2, 1, 3), "Q");
        // The strides do the work of a permutation: the next position is one cache row away and
        // the next head is n_embd_head elements further inside the row. The view covers n_kv rows,
        // including those the copy above fills in this same run.
        ggml_tensor *K = named(ggml_view_3d(ctx0, kv_self.k, n_embd_head, n_kv, n_head_kv, esk * n_embd_gqa,
                                            esk * n_embd_head, esk * n_embd_gqa * n_ctx * il),
                               "K");
        // When there are fewer key heads, the product repeats each one over a group of query
        // heads: 64 query heads over 8 key heads makes each key head serve 8. The head counts must
        // therefore divide evenly.
        ggml_tensor *KQ = named(ggml_mul_mat(ctx0, K, Q), "KQ");
        // scale, causal mask and soft-max in one operation
        ggml_tensor *KQ_soft_max = named(ggml_soft_max_ext(ctx0, KQ, in.mask, kq_scale, 0.0f), "KQ_soft_max");

        ggml_tensor *V = named(ggml_view_3d(ctx0, kv_self.v, n_kv, n_embd_head, n_head_kv, esv * n_ctx,
                                            esv * n_ctx * n_embd_head, esv * n_ctx * n_embd_gqa * il),
                               "V");
        ggml_tensor *KQV = named(ggml_mul_mat(ctx0, V, KQ_soft_max), "KQV");
        ggml_tensor *KQV_merged = named(ggml_permute(ctx0, KQV, 0, 2, 1, 3), "KQV_merged");
        // The permuted result is no longer contiguous in memory, so it is copied while the heads
        // are joined back into one row of n_embd values per token.
        cur = named(ggml_cont_2d(ctx0, KQV_merged, n_embd, N), "KQV_merged_contiguous");
        cur = named(ggml_mul_mat(ctx0, layer.wo, cur), "result_wo");

        ggml_tensor *inpFF = named(ggml_add(ctx0, cur, inpL), "inpFF");

        // feed-forward network
        cur = named(ggml_rms_norm(ctx0, inpFF, eps), "rms_norm_1");
        cur = named(ggml_mul(ctx0, cur, layer.ffn_norm), "ffn_norm");
        // The w3 branch starts from the normalized input and multiplies the activated w1 branch
        // element by element, before w2 projects back to n_embd.
        ggml_tensor *tmp = named(ggml_mul_mat(ctx0, layer.w3, cur), "result_w3");
        cur = named(ggml_mul_mat(ctx0, layer.w1, cur), "result_w1");
        cur = named(ggml_silu(ctx0, cur), "silu");
        cur = named(ggml_mul(ctx0, cur, tmp), "silu_x_result_w3");
        cur = named(ggml_mul_mat(ctx0, layer.w2, cur), "result_w2");
        // The sum becomes the input of the next layer, or of the final norm after the last one.
        inpL = named(ggml_add(ctx0, cur, inpFF), "inpFF_+_result_w2");
    }

    ggml_tensor *cur = named(ggml_rms_norm(ctx0, inpL, eps), "rms_norm_2");
    cur = named(ggml_mul(ctx0, cur, model.norm), "result_norm");
    cur = named(ggml_mul_mat(ctx0, model.output, cur), "result_output");
    // Expanding the output last makes result_output the final node and result_norm the one before
    // it. llama_v3_eval_internal finds both by these positions, so nothing may be expanded after
    // this.
    ggml_build_forward_expand(gf, cur);

    // the graph stays in buf_compute
    in.ctx_used = ggml_used_mem(ctx0);
    // Frees the context but not its memory, which belongs to buf_compute; gf and the tensors in it
    // stay valid until the next build or a resize of that buffer.
    ggml_free(ctx0);
    return gf;
}

// The byte counts come from the tensors, so the caller's array must hold N tokens or N * n_embd
// floats. The tensors have no memory before the graph is allocated.
void fill_inputs(const graph_inputs &in, const llama_v3_token *tokens, const float *embd, int N, int n_past) {
    if (in.tokens) ggml_backend_tensor_set(in.tokens, tokens, 0, ggml_nbytes(in.tokens));
    if (in.embd) ggml_backend_tensor_set(in.embd, embd, 0, ggml_nbytes(in.embd));
    std::vector<int32_t> pos((size_t)N);
    for (int i = 0; i < N; ++i) pos[(size_t)i] = n_past + i;
    ggml_backend_tensor_set(in.pos, pos.data(), 0, ggml_nbytes(in.pos));
    const int64_t n_kv = in.mask->ne[0];
    // Starts with everything blocked and opens the allowed part of each row. With n_past = 2 and N
    // = 2 the first row is 0, 0, 0, -inf and the second is all 0.
    std::vector<float> mask((size_t)(n_kv * N), -std::numeric_limits<float>::infinity());
    for (int j = 0; j < N; ++j) {
        for (int64_t i = 0; i <= (int64_t)n_past + j; ++i) mask[(size_t)(j * n_kv + i)] = 0.0f;
    }
    ggml_backend_tensor_set(in.mask, mask.data(), 0, ggml_nbytes(in.mask));
}

} // namespace

// Prepares the memory that evaluations use, by building the largest graph once without computing
// it. The key-value cache, the hyper-parameters and n_batch must be set before, as the graph is
// built over them. It leaves either a scheduler or a graph allocator in the context, and
// evaluation picks its path by which one is there.
bool llama_v3_reserve_graph_memory(llama_v3_context &lctx) {
    const char *f = "llama_v3_new_context_with_model";
    const int capacity = graph_capacity(lctx.model);
    // Room for the records of a full graph and for the graph itself; build_graph places both here
    // on each call. It has to be sized before the first build below.
    lctx.buf_compute.resize(ggml_tensor_overhead() * (size_t)capacity +
                            ggml_graph_overhead_custom((size_t)capacity, false));
    // A full batch at the very end of the context gives the widest mask and attention: n_ctx =
    // 2048 and n_batch = 512 put n_past at 1536, so n_kv is 2048. This needs n_batch to be at most
    // n_ctx.
    const int N = (int)lctx.n_batch;
    const int n_past = (int)lctx.model.hparams.n_ctx - N;

    // weights or caches on GPU devices: the scheduler computes the graphs over them
    std::vector<ggml_backend_buffer_t> held = lctx.model.bufs;
    for (ggml_backend_buffer_t b : {lctx.kv_self.buf, lctx.kv_self.buf_v}) {
        if (b) held.push_back(b);
    }
    const std::vector<ggml_backend_dev_t> devices = qmre::ggml_bridge::devices_of(held);
    if (!devices.empty()) {
        lctx.sched.reset(new qmre::ggml_bridge::graph_scheduler());
        std::string error;
        if (!lctx.sched->init(devices, (size_t)capacity, &error)) {
            LLAMA_V3_LOG_ERROR("%s: %s\n", f, error.c_str());
            return false;
        }
        graph_inputs in;
        ggml_cgraph *gf = build_graph(lctx, true, N, n_past, in);
        if (!lctx.sched->reserve(gf)) {
            LLAMA_V3_LOG_ERROR("%s: failed to allocate the compute buffers\n", f);
            return false;
        }
        LLAMA_V3_LOG_INFO("%s: compute buffer total size = %7.2f MB\n", f,
                          (lctx.buf_compute.size + lctx.sched->compute_buffer_size()) / 1024.0 / 1024.0);
        return true;
    }

    lctx.allocator = ggml_gallocr_new(qmre::ggml_bridge::cpu_buffer_type());
    if (!lctx.allocator) {
        LLAMA_V3_LOG_ERROR("%s: failed to create the graph allocator\n", f);
        return false;
    }
    graph_inputs in;
    ggml_cgraph *gf = build_graph(lctx, true, N, n_past, in);
    // Lays out the worst case and allocates its buffer, so that smaller graphs can be placed in
    // the same memory later.
    if (!ggml_gallocr_reserve(lctx.allocator, gf)) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate the compute buffer\n", f);
        return false;
    }
    const size_t alloc_size = ggml_gallocr_get_buffer_size(lctx.allocator, 0);
    LLAMA_V3_LOG_INFO("%s: compute buffer total size = %7.2f MB\n", f,
                      (lctx.buf_compute.size + alloc_size) / 1024.0 / 1024.0);
    return true;
}

// Runs one batch: checks, build, allocation, inputs, optional export, computation, then copying
// the results out. A false return before the computation leaves the cache as it was; one from the
// computation leaves kv_self.n unchanged, though some cells may already be written.
bool llama_v3_eval_internal(llama_v3_context &lctx, const llama_v3_token *tokens, const float *embd, int n_tokens,
                            int n_past, int n_threads, const char *cgraph_fname) {
    const char *f = "llama_v3_eval_internal";
    const llama_v3_model &model = lctx.model;
    const llama_v3_hparams &hparams = model.hparams;
    const int N = n_tokens;

    // What the call asks must fit what the context was made for.
    if ((tokens == nullptr) == (embd == nullptr)) {
        // The two null tests are equal when both arrays were given or neither was.
        LLAMA_V3_LOG_ERROR("%s: an evaluation takes either tokens or embeddings\n", f);
        return false;
    }
    if (N <= 0 || n_past < 0 || n_threads <= 0 || n_threads > GGML_MAX_N_THREADS) {
        LLAMA_V3_LOG_ERROR("%s: invalid n_tokens = %d, n_past = %d or n_threads = %d\n", f, N, n_past, n_threads);
        return false;
    }
    if (!lctx.kv_self.ctx || (!lctx.allocator && !lctx.sched)) {
        LLAMA_V3_LOG_ERROR("%s: the context has no key-value cache (vocabulary-only model)\n", f);
        return false;
    }
    if ((uint32_t)N > lctx.n_batch) {
        LLAMA_V3_LOG_ERROR("%s: n_tokens = %d exceeds n_batch = %u\n", f, N, lctx.n_batch);
        return false;
    }
    // The sum is taken in 64 bits so that a large n_past cannot overflow int and pass the test.
    if ((int64_t)n_past + N > (int64_t)hparams.n_ctx) {
        LLAMA_V3_LOG_ERROR("%s: n_past + n_tokens = %lld exceeds n_ctx = %u\n", f, (long long)n_past + N,
                           hparams.n_ctx);
        return false;
    }
    if (tokens) {
        for (int i = 0; i < N; ++i) {
            // Token values are used as row numbers of the embedding matrix, so the limit is taken
            // from that tensor's own row count.
            if (tokens[i] < 0 || (int64_t)tokens[i] >= model.tok_embeddings->ne[1]) {
                LLAMA_V3_LOG_ERROR("%s: token %d at index %d is outside the vocabulary of %lld tokens\n", f,
                                   tokens[i], i, (long long)model.tok_embeddings->ne[1]);
                return false;
            }
        }
    }
    // The graph rotates n_embd_head dimensions and does not read n_rot, so a file that asks for
    // another count is refused.
    if (hparams.n_embd_head() != hparams.n_rot) {
        LLAMA_V3_LOG_ERROR("%s: n_rot = %u differs from n_embd / n_head = %u\n", f, hparams.n_rot,
                           hparams.n_embd_head());
        return false;
    }

    const int64_t t_start_us = ggml_time_us();

    graph_inputs in;
    ggml_cgraph *gf = build_graph(lctx, tokens != nullptr, N, n_past, in);
    const int n_nodes = ggml_graph_n_nodes(gf);
    ggml_tensor *res = ggml_graph_node(gf, n_nodes - 1);
    ggml_tensor *embeddings = ggml_graph_node(gf, n_nodes - 2);
    LLAMA_V3_ASSERT(strcmp(ggml_get_name(res), "result_output") == 0);
    LLAMA_V3_ASSERT(strcmp(ggml_get_name(embeddings), "result_norm") == 0);
    // An output flag keeps the allocator from giving a tensor's memory to later nodes, so it must
    // be set before allocation. result_norm needs it most, because the final product consumes it;
    // it is flagged only when the context keeps an embedding.
    ggml_set_output(res);
    if (!lctx.embedding.empty()) ggml_set_output(embeddings);

    if (lctx.sched ? !lctx.sched->alloc(gf) : !ggml_gallocr_alloc_graph(lctx.allocator, gf)) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate the graph\n", f);
        return false;
    }
    fill_inputs(in, tokens, embd, N, n_past);

    // the memory of the graph context, per token of the first evaluation (the compute
    // buffer is sized for the largest batch and says nothing about this one)
    if (lctx.mem_per_token == 0) lctx.mem_per_token = in.ctx_used / (size_t)N;

    // The export writes the graph's structure: done first, a file that cannot be written
    // fails the call before the cache changes.
    if (cgraph_fname && !qmre::ggml_bridge::export_graph(gf, cgraph_fname)) {
        LLAMA_V3_LOG_ERROR("%s: cannot write the graph to %s\n", f, cgraph_fname);
        return false;
    }

    // With a BLAS library the large products of a prompt run inside it, on its own threads.
    if (N >= 32 && qmre::ggml_bridge::cpu_has("BLAS") && !qmre::ggml_bridge::has_gpu_device()) n_threads = 1;

    if (lctx.sched ? !lctx.sched->compute(gf, n_threads) : !qmre::ggml_bridge::graph_compute(gf, n_threads)) {
        LLAMA_V3_LOG_ERROR("%s: the graph computation failed\n", f);
        return false;
    }

    // Set only after a successful computation, and to the end of this batch rather than added to.
    // Evaluating again with a smaller n_past thus rewinds the cache: n_past = 3 and N = 2 leave 5
    // cells, whatever was there before.
    lctx.kv_self.n = (uint32_t)(n_past + N);

    {
        const size_t n_vocab = hparams.n_vocab;
        const size_t row = n_vocab * sizeof(float);
        // With logits_all the context gets one row per token, in batch order; otherwise only the
        // last token's row. For n_vocab = 32000 and N = 8 that row starts at byte 7 * 128000 =
        // 896000.
        if (lctx.logits_all) {
            lctx.logits.resize(n_vocab * N);
            ggml_backend_tensor_get(res, lctx.logits.data(), 0, row * N);
        } else {
            lctx.logits.resize(n_vocab);
            ggml_backend_tensor_get(res, lctx.logits.data(), row * (N - 1), row);
        }
    }
    // Only the last token's normalized state is kept. The vector is not resized here, so it must
    // already hold n_embd floats; an empty one means that no embedding is wanted.
    if (!lctx.embedding.empty()) {
        const size_t n_embd = hparams.n_embd;
        ggml_backend_tensor_get(embeddings, lctx.embedding.data(), sizeof(float) * n_embd * (N - 1),
                                sizeof(float) * n_embd);
    }

    const int64_t elapsed = ggml_time_us() - t_start_us;
    // A single token counts as a generation step and a larger batch as prompt work, even when a
    // prompt happens to be one token long. The prompt counter adds tokens, not calls.
    if (N == 1) {
        lctx.t_eval_us += elapsed;
        lctx.n_eval++;
    } else if (N > 1) {
        lctx.t_p_eval_us += elapsed;
        lctx.n_p_eval += N;
    }
    return true;
}

// --- exported entries

static int eval_entry(llama_v3_context *ctx, const llama_v3_token *tokens, const float *embd, int n_tokens,
                      int n_past, int n_threads, const char *fname, const char *name) {
    // ctx must not be null. The caller's name is passed in so that the message names the public
    // function, after the more exact message already logged inside.
    if (!llama_v3_eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads, fname)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", name);
        return 1;
    }
    // the load time counts the page faults the mapping deferred to the first evaluation
    if (!ctx->evaluated_once) {
        // Runs after the first successful evaluation only; a failed one leaves the flag clear, so
        // the next success still sets the load time.
        ctx->t_load_us = ggml_time_us() - ctx->t_start_us;
        ctx->evaluated_once = true;
    }
    return 0;
}

int llama_v3_eval(struct llama_v3_context *ctx, const llama_v3_token *tokens, int n_tokens, int n_past,
                  int n_threads) {
    return eval_entry(ctx, tokens, nullptr, n_tokens, n_past, n_threads, nullptr, "llama_v3_eval");
}

// embd holds n_tokens rows of n_embd floats, which take the place of the token embedding lookup.
int llama_v3_eval_embd(struct llama_v3_context *ctx, const float *embd, int n_tokens, int n_past, int n_threads) {
    return eval_entry(ctx, nullptr, embd, n_tokens, n_past, n_threads, nullptr, "llama_v3_eval_embd");
}

int llama_v3_eval_export(struct llama_v3_context *ctx, const char *fname) {
    const llama_v3_token bos = llama_v3_token_bos();
    // The token really is evaluated at this position, so the context needs at least 512 cells.
    // Cell 511 is overwritten and the cache count becomes 512, without a check that the earlier
    // cells were filled.
    const int n_past = 511;
    if (!llama_v3_eval_internal(*ctx, &bos, nullptr, 1, n_past, 1, fname)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", "llama_v3_eval_export");
        return 1;
    }
    return 0;
}
