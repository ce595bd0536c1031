// The graph-building context, the tensor callback with its offload decisions, the shared
// blocks of the architecture graphs, and the filling of the graph inputs.
#include "runtime/graph/llama_graph.h"

#include <algorithm>
#include <memory>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "runtime/graph/llama_attention.h"
#include "runtime/model/llama_file.h"
#include "runtime/llama_log.h"

namespace {
// Shared by all contexts of the process and read without a lock during graph building, so it is
// best set while no graph is being built. Null means no hook.
llm_offload_hook g_offload_hook = nullptr;
void *g_offload_hook_data = nullptr;
} // namespace

void llm_set_offload_hook(llm_offload_hook hook, void *user_data) {
    g_offload_hook = hook;
    g_offload_hook_data = user_data;
}

void llama_nop(ggml_tensor *tensor) { (void)tensor; }

// With a GPU device this would mark the tensor for computation there; no device of this
// build takes graph tensors, so the decision is recorded only.
static void llama_offload_gpu(ggml_tensor *tensor) { (void)tensor; }

// Decides by counting past the repeating layers. With 32 layers, n_gpu_layers 10 takes layers 22
// to 31; 32 takes all layers and the embeddings, unless the context keeps the final embedding; 33
// adds the NR group, 34 V and 35 KQ. Output and unclassified tensors stay on the CPU.
bool llm_offload_to_gpu(llm_offload_func_e func, int n_gpu_layers, int n_layer, int il, bool keeps_embedding) {
    switch (func) {
    case LLM_OFFLOAD_LAYER: return n_gpu_layers >= n_layer || il >= n_layer - n_gpu_layers;
    case LLM_OFFLOAD_KQ: return n_gpu_layers > n_layer + 2;
    case LLM_OFFLOAD_V: return n_gpu_layers > n_layer + 1;
    case LLM_OFFLOAD_NR: return n_gpu_layers > n_layer;
    case LLM_OFFLOAD_EMB: return !keeps_embedding && n_gpu_layers >= n_layer;
    case LLM_OFFLOAD_OUT:
    case LLM_OFFLOAD_NONE:
    default: return false;
    }
}

// --- build context

llm_build_context::llm_build_context(llama_context &lctx, const llama_batch &batch, const llm_build_cb &cb,
                                     bool measuring, int32_t n_outputs)
    : model(lctx.model), hparams(lctx.model.hparams), settings(lctx.settings), batch(batch), kv_self(lctx.kv_self),
      n_embd(hparams.n_embd), n_layer(hparams.n_layer), n_ctx(lctx.settings.n_ctx), n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv), n_embd_head(hparams.n_embd_head()), n_embd_gqa(hparams.n_embd_gqa()),
      rope_freq_base(lctx.settings.rope_freq_base), rope_freq_scale(lctx.settings.rope_freq_scale),
      yarn_ext_factor(lctx.settings.yarn_ext_factor), yarn_attn_factor(lctx.settings.yarn_attn_factor),
      yarn_beta_fast(lctx.settings.yarn_beta_fast), yarn_beta_slow(lctx.settings.yarn_beta_slow),
      f_norm_eps(hparams.f_norm_eps), f_norm_rms_eps(hparams.f_norm_rms_eps), n_tokens(batch.n_tokens),
      n_outputs(n_outputs), n_kv(measuring ? (int32_t)lctx.settings.n_ctx : llm_graph_n_kv(lctx, batch.n_tokens)),
      kv_head(measuring ? (int32_t)lctx.settings.n_ctx - batch.n_tokens : (int32_t)lctx.kv_self.head),
      yarn_orig_ctx((int32_t)lctx.settings.yarn_orig_ctx), do_k_shift(measuring || lctx.kv_self.has_shift), cb(cb),
      compute_meta_buf(lctx.compute_meta_buf) {}

void llm_build_context::init() {
    // The final true means no tensor data is allocated: the context holds only tensor and graph
    // descriptions, placed in the caller's buffer. The graph's data gets its memory later from the
    // scheduler.
    ggml_init_params params = {compute_meta_buf.size, compute_meta_buf.data, true};
    ctx = ggml_init(params);
}

void llm_build_context::free() {
    if (ctx) {
        // Releases the ggml context but not the metadata buffer, which belongs to the llama
        // context, so the finished graph remains readable. Clearing the pointer makes a second
        // call do nothing.
        ggml_free(ctx);
        ctx = nullptr;
    }
}

ggml_tensor *llm_build_context::rope(ggml_tensor *x, ggml_tensor *pos, int n_dims, int mode) {
    // The null argument is ggml's optional tensor of per-dimension frequency factors; the
    // frequencies come from the base and scale instead.
    return ggml_rope_ext(ctx, x, pos, nullptr, n_dims, mode, yarn_orig_ctx, rope_freq_base, rope_freq_scale,
                         yarn_ext_factor, yarn_attn_factor, yarn_beta_fast, yarn_beta_slow);
}

// --- shared blocks

ggml_tensor *llm_build_input_embedding(ggml_context *ctx, int64_t n_embd, int32_t n_tokens, const llama_token *tokens,
                                       ggml_tensor *token_embd, const llm_build_cb &cb) {
    // Token ids become embedding rows through a lookup; without them the result is an empty input
    // of n_embd floats per token, to be filled from the batch. Neither result is named here: the
    // caller must name it, or the embedding input is not registered for filling.
    if (tokens) {
        ggml_tensor *inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
        cb(inp_tokens, "inp_tokens", -1);
        return ggml_get_rows(ctx, token_embd, inp_tokens);
    }
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_tokens);
}

ggml_tensor *llm_build_layer_norm(ggml_context *ctx, ggml_tensor *cur, const llama_hparams &hparams,
                                  ggml_tensor *weight, ggml_tensor *bias, llm_norm_kind kind, const llm_build_cb &cb,
                                  int il) {
    switch (kind) {
    case LLM_NORM_KIND_LAYER: cur = ggml_norm(ctx, cur, hparams.f_norm_eps); break;
    case LLM_NORM_KIND_RMS: cur = ggml_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    // Intermediate results are named here, but the last operation's result is left to the caller.
    // With a weight and no bias, for example, the norm is named and the product is returned
    // unnamed.
    if (weight || bias) cb(cur, "norm", il);
    if (weight) {
        cur = ggml_mul(ctx, cur, weight);
        if (bias) cb(cur, "norm_w", il);
    }
    if (bias) cur = ggml_add(ctx, cur, bias);
    return cur;
}

// Without a gate this computes down(act(up(x))). A sequential gate gives down(act(gate(up(x)))),
// and a parallel one down(act(gate(x)) * up(x)). The optional biases follow the up and down
// products, and the final result is left for the caller to name.
ggml_tensor *llm_build_feed_forward(ggml_context *ctx, ggml_tensor *cur, ggml_tensor *up, ggml_tensor *up_bias,
                                    ggml_tensor *gate, ggml_tensor *down, ggml_tensor *down_bias,
                                    llm_ffn_activation act, llm_ffn_gating gating, const llm_build_cb &cb, int il) {
    ggml_tensor *tmp = ggml_mul_mat(ctx, up, cur);
    cb(tmp, "ffn_up", il);
    if (up_bias) {
        tmp = ggml_add(ctx, tmp, up_bias);
        cb(tmp, "ffn_up_b", il);
    }

    if (gate) {
        switch (gating) {
        // The gate's input is what separates the two kinds: the up projection's result here, the
        // block's original input in the parallel case.
        case LLM_FFN_GATE_SEQUENTIAL: cur = ggml_mul_mat(ctx, gate, tmp); break;
        case LLM_FFN_GATE_PARALLEL: cur = ggml_mul_mat(ctx, gate, cur); break;
        }
        cb(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }

    switch (act) {
    case LLM_FFN_ACT_SILU:
        cur = ggml_silu(ctx, cur);
        cb(cur, "ffn_silu", il);
        break;
    case LLM_FFN_ACT_GELU:
        cur = ggml_gelu(ctx, cur);
        cb(cur, "ffn_gelu", il);
        break;
    case LLM_FFN_ACT_RELU:
        cur = ggml_relu(ctx, cur);
        cb(cur, "ffn_relu", il);
        break;
    case LLM_FFN_ACT_RELU_SQR:
        cur = ggml_relu(ctx, cur);
        cb(cur, "ffn_relu", il);
        cur = ggml_sqr(ctx, cur);
        cb(cur, "ffn_sqr(relu)", il);
        break;
    }

    // Only the gate branch has passed through the activation; tmp is the plain up projection,
    // which the multiplication scales element by element.
    if (gate && gating == LLM_FFN_GATE_PARALLEL) {
        cur = ggml_mul(ctx, cur, tmp);
        cb(cur, "ffn_gate_par", il);
    }

    cur = ggml_mul_mat(ctx, down, cur);
    if (down_bias) {
        cb(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_bias);
    }
    return cur;
}

// Adds the copies that write a batch's keys and values into cells kv_head to kv_head + n_tokens -
// 1 of layer il. Each layer owns n_ctx consecutive cells in both cache tensors.
void llm_build_kv_cache_store(ggml_context *ctx, const llama_hparams &hparams, const llama_kv_cache &kv,
                              ggml_cgraph *graph, ggml_tensor *k_cur, ggml_tensor *v_cur, int64_t n_ctx,
                              int32_t n_tokens, int32_t kv_head, const llm_build_cb &cb, int il) {
    const int64_t n_embd_gqa = hparams.n_embd_gqa();
    const size_t esk = ggml_element_size(kv.k);
    const size_t esv = ggml_element_size(kv.v);

    // Keys lie cell after cell, n_embd_gqa elements each. With n_embd_gqa 8, n_ctx 16, layer 1 and
    // kv_head 3, the view starts at element 8 * (16 + 3) = 152.
    ggml_tensor *k_cache_view = ggml_view_1d(ctx, kv.k, n_tokens * n_embd_gqa, esk * n_embd_gqa * (il * n_ctx + kv_head));
    cb(k_cache_view, "k_cache_view", il);

    ggml_tensor *v_cache_view = nullptr;
    if (kv.v_trans) {
        // (values taken as strided views of a fused projection are gathered first)
        if (!ggml_is_contiguous(v_cur)) {
            // The reshape below requires contiguous data, which a strided view does not have.
            v_cur = ggml_cont(ctx, v_cur);
            cb(v_cur, "Vcur", il);
        }
        v_cur = ggml_transpose(ctx, ggml_reshape_2d(ctx, v_cur, n_embd_gqa, n_tokens));
        cb(v_cur, "v_cur_t", il);
        // In the transposed layout each component has a row of n_ctx cells, so moving one cell on
        // means one element, not n_embd_gqa. With the numbers above the view starts at element 16
        // * 8 + 3 = 131, and its rows are 16 elements apart.
        v_cache_view = ggml_view_2d(ctx, kv.v, n_tokens, n_embd_gqa, esv * n_ctx,
                                    esv * ((size_t)il * n_ctx * n_embd_gqa + kv_head));
    } else {
        v_cache_view = ggml_view_1d(ctx, kv.v, n_tokens * n_embd_gqa, esv * n_embd_gqa * (il * n_ctx + kv_head));
    }
    cb(v_cache_view, "v_cache_view", il);

    // Attention reads through its own views of the cache, which do not depend on these copies.
    // Only the position in the graph makes the writes come first, so the copies are expanded here,
    // before attention is added.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_cache_view));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur, v_cache_view));
}

// Attends from the batch's queries to the first n_kv cells of layer il, then applies the output
// projection. The cache's value layout picks the path: untransposed values allow one fused
// operation, transposed ones go through separate product, soft-max and product steps.
ggml_tensor *llm_build_attention(ggml_context *ctx, const llama_hparams &hparams, const llama_kv_cache &kv,
                                 ggml_tensor *wo, ggml_tensor *wo_bias, ggml_tensor *q_cur, float kq_scale,
                                 ggml_tensor *kq_mask, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                 float max_alibi_bias, const llm_build_cb &cb, int il) {
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head = hparams.n_embd_head();
    const int64_t n_embd_gqa = hparams.n_embd_gqa();
    const size_t esk = ggml_element_size(kv.k);
    const size_t esv = ggml_element_size(kv.v);

    // Swaps the head and token dimensions, so that each head's queries form one matrix for the
    // product with the keys.
    ggml_tensor *q = ggml_permute(ctx, q_cur, 0, 2, 1, 3);
    cb(q, "q", il);

    // The strides do the permuting: the second dimension steps over whole cells, the third over
    // heads inside a cell. Each head thus sees its keys as a matrix of n_kv rows without any copy.
    ggml_tensor *k = ggml_view_3d(ctx, kv.k, n_embd_head, n_kv, n_head_kv, esk * n_embd_gqa, esk * n_embd_head,
                                  esk * n_embd_gqa * n_ctx * il);
    cb(k, "k", il);

    // The head's slope times the mask is the ALiBi bias: the mask then holds the position
    // distance where attention is allowed.
    const float max_bias = max_alibi_bias > 0.0f ? max_alibi_bias : 0.0f;
    ggml_tensor *cur = nullptr;
    if (!kv.v_trans) {
        // Scale, bias, mask, soft-max and the product with the values in one operation.
        ggml_tensor *v = ggml_view_3d(ctx, kv.v, n_embd_head, n_kv, n_head_kv, esv * n_embd_gqa, esv * n_embd_head,
                                      esv * n_embd_gqa * n_ctx * il);
        cb(v, "v", il);
        // The row-wise operation takes no ALiBi bias and needs 32-bit float queries. It receives
        // the unpermuted q_cur, whereas ggml's attention takes the permuted q.
        if (max_bias == 0.0f && q_cur->nb[0] == sizeof(float) && !kv.k_on_device && !kv.v_on_device) {
            // Each key-value head read once for all its query heads (faster than ggml's
            // fused attention for a decode step's rows and for a prompt's). A CPU operation:
            // a cache in device memory takes the device's attention below.
            cur = llm_attention_few_rows(ctx, q_cur, k, v, kq_mask, kq_scale);
        } else {
            cur = ggml_flash_attn_ext(ctx, q, k, v, kq_mask, kq_scale, max_bias, 0.0f);
            // Requests 32-bit precision for this operation, where a backend might otherwise use a
            // less precise path.
            ggml_prec_set_acc(cur, GGML_PREC_F32);
        }
        cb(cur, "kqv", il);
        // Joins the heads of each token back into one row of n_embd values.
        cur = ggml_reshape_2d(ctx, cur, n_embd, n_tokens);
    } else {
        // ggml repeats the key heads over the query heads when there are fewer of them, so with 32
        // query heads and 8 key-value heads each key head serves four.
        ggml_tensor *kq = ggml_mul_mat(ctx, k, q);
        cb(kq, "kq", il);

        // The mask is added after scaling and before the soft-max: an entry of minus infinity
        // becomes weight 0, and one of 0 changes nothing.
        kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_scale, max_bias);
        cb(kq, "kq_soft_max", il);

        // Cells run along the first dimension here, so the product below sums over cells directly.
        // Rows are n_ctx elements apart although only n_kv of them are read.
        ggml_tensor *v = ggml_view_3d(ctx, kv.v, n_kv, n_embd_head, n_head_kv, esv * n_ctx, esv * n_ctx * n_embd_head,
                                      esv * n_ctx * n_embd_gqa * il);
        cb(v, "v", il);

        ggml_tensor *kqv = ggml_mul_mat(ctx, v, kq);
        cb(kqv, "kqv", il);

        ggml_tensor *kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
        cb(kqv_merged, "kqv_merged", il);

        // The permuted result is not contiguous, so merging the heads takes a real copy and not
        // just a reshape.
        cur = ggml_cont_2d(ctx, kqv_merged, n_embd, n_tokens);
    }
    cb(cur, "kqv_merged_cont", il);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_bias) {
        cb(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_bias);
    }
    return cur;
}

// Rotates the cached keys in place by each cell's position change, so that moved cells need no new
// evaluation. Only kv.k is touched: the rotary embedding is applied to keys and queries, not to
// values.
void llm_build_rope_shift(ggml_context *ctx, const llama_hparams &hparams, const llama_context_settings &settings,
                          const llama_kv_cache &kv, ggml_cgraph *graph, llm_rope_kind kind, int64_t n_ctx,
                          int64_t n_rot, float rope_freq_base, float rope_freq_scale, const llm_build_cb &cb) {
    const int64_t n_layer = hparams.n_layer;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head = hparams.n_embd_head();
    const int64_t n_embd_gqa = hparams.n_embd_gqa();
    // Checked for every model before its first graph (llama_model_graph_supported).
    LLAMA_ASSERT(n_rot > 0 && n_embd_head % n_rot == 0);

    const size_t es = ggml_element_size(kv.k);

    // One entry per cell of the whole cache, not just of the attended part. It is filled from the
    // cells' deltas in llama_fill_graph_inputs.
    ggml_tensor *K_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_ctx);
    cb(K_shift, "K_shift", -1);

    // The rotation mode is computed from the enumerator's number, so renumbering llm_rope_kind
    // would change the rotation.
    const int mode = 2 * (int)kind;
    for (int64_t il = 0; il < n_layer; ++il) {
        // Each row covers the first n_rot values of a head, while the stride spans the full head.
        // With a head size of 80 and n_rot 20, values 0 to 19 are rotated and the other 60 are
        // left alone.
        ggml_tensor *view = ggml_view_3d(ctx, kv.k, n_rot, n_head_kv, n_ctx, es * n_embd_head, es * n_embd_gqa,
                                         es * n_embd_gqa * n_ctx * il);
        ggml_tensor *tmp = ggml_rope_ext_inplace(ctx, view, K_shift, nullptr, (int)n_rot, mode,
                                                 (int)settings.yarn_orig_ctx, rope_freq_base, rope_freq_scale,
                                                 settings.yarn_ext_factor, settings.yarn_attn_factor,
                                                 settings.yarn_beta_fast, settings.yarn_beta_slow);
        cb(tmp, "K_shifted", (int)il);
        // No later node takes this result as a source, so without the explicit expansion the shift
        // would not be part of the graph.
        ggml_build_forward_expand(graph, tmp);
    }
}

// --- the graph of a batch

bool llm_uses_alibi_mask(const llama_model &model) {
    // Decides what an allowed mask entry contains: a position distance for these models, 0 for the
    // others. Baichuan qualifies only in its 13B size and MPT only with a positive bias limit.
    return model.arch == LLM_ARCH_REFACT || model.arch == LLM_ARCH_BLOOM ||
           (model.arch == LLM_ARCH_BAICHUAN && model.type == MODEL_13B) ||
           (model.arch == LLM_ARCH_MPT && model.hparams.f_max_alibi_bias > 0.0f);
}

bool llm_uses_fused_attention(const llama_model &model, ggml_type cache_type, uint32_t n_ctx) {
    // A 16-bit float holds every integer up to 2048 exactly.
    return cache_type == GGML_TYPE_F16 && (!llm_uses_alibi_mask(model) || n_ctx <= 2048);
}

// The batch rows whose results are kept: the flagged ones, all with logits_all, otherwise
// the last; the last also when the context keeps the final embedding. While measuring,
// every row (the worst case).
static std::vector<int32_t> kept_rows(const llama_context &lctx, const llama_batch &batch) {
    const int32_t n = batch.n_tokens;
    std::vector<int32_t> rows;
    // Flags in the batch take precedence over logits_all, except while measuring.
    if (lctx.measuring || (!batch.logits && lctx.logits_all)) {
        rows.resize((size_t)n);
        for (int32_t i = 0; i < n; ++i) rows[(size_t)i] = i;
        return rows;
    }
    if (batch.logits) {
        // Stops before the last row, which is added below whatever its flag, so it cannot appear
        // twice. Flags 1,0,1,1 give rows 0, 2 and 3, in ascending order.
        for (int32_t i = 0; i + 1 < n; ++i) {
            if (batch.logits[i] != 0) rows.push_back(i);
        }
    }
    // The last row always: it carries the embedding, and a graph needs one row at least.
    rows.push_back(n - 1);
    return rows;
}

// Resets the inputs record, then lets the architecture's builder create the nodes, with the
// callback naming tensors and noting the inputs on the way. The graph lives in the context's
// metadata buffer, so a further build overwrites it. Nothing is allocated or computed here.
ggml_cgraph *llama_build_graph(llama_context &lctx, const llama_batch &batch, llm_graph_inputs &inputs) {
    const llama_model &model = lctx.model;
    const bool measuring = lctx.measuring;
    const int n_layer = (int)model.hparams.n_layer;
    const int n_gpu_layers = model.n_gpu_layers;
    const bool keeps_embedding = !lctx.embedding.empty();

    inputs = llm_graph_inputs();
    llm_graph_inputs *in = &inputs;

    llm_build_cb cb = [in, n_layer, n_gpu_layers, keeps_embedding](ggml_tensor *cur, const char *name, int il) {
        if (il >= 0) {
            ggml_format_name(cur, "%s-%d", name, il);
        } else {
            ggml_set_name(cur, name);
        }

        // Graph inputs are allocated with the graph and filled once it is allocated.
        int input = -1;
        // Inputs are recognized by exact name. A builder that names one differently would leave it
        // out of the record, and it would not be filled.
        if (strcmp(name, "inp_tokens") == 0) {
            input = LLM_INPUT_TOKENS;
        } else if (strcmp(name, "inp_embd") == 0 && cur->op == GGML_OP_NONE) {
            input = LLM_INPUT_EMBD;
        } else if (strcmp(name, "inp_pos") == 0) {
            input = LLM_INPUT_POS;
        } else if (strcmp(name, "KQ_mask") == 0) {
            input = LLM_INPUT_KQ_MASK;
        } else if (strcmp(name, "K_shift") == 0) {
            input = LLM_INPUT_K_SHIFT;
        } else if (strcmp(name, "inp_out_ids") == 0) {
            input = LLM_INPUT_OUT_IDS;
        }
        // The first tensor of a given name wins. The input flag has the allocator treat its memory
        // as filled from outside before the computation.
        if (input >= 0 && !in->tensor[input]) {
            ggml_set_input(cur);
            in->tensor[input] = cur;
        }

        // A view shares its source's memory, so it gets neither a placement decision nor a place
        // in the count.
        if (cur->view_src != nullptr) return;
        // Leaves such as inputs have no operation and are not graph nodes, so they are not counted
        // either; the measuring check below compares against nodes only.
        if (cur->op != GGML_OP_NONE) in->n_non_view++;

        const llm_offload_func_e func = offload_func_trie->find(name);
        // Tensors of this class return before the hook, which therefore sees only those with an
        // offload decision to make.
        if (func == LLM_OFFLOAD_NONE) return;
        const bool to_gpu = llm_offload_to_gpu(func, n_gpu_layers, n_layer, il, keeps_embedding);
        if (to_gpu) {
            llama_offload_gpu(cur);
        } else {
            llama_nop(cur);
        }
        if (g_offload_hook) g_offload_hook(cur, name, il, func, to_gpu, g_offload_hook_data);
    };

    // Has to come before the builder is constructed, since the number of kept rows is one of its
    // arguments.
    inputs.out_ids = kept_rows(lctx, batch);
    llm_build_context llm(lctx, batch, cb, measuring, (int32_t)inputs.out_ids.size());
    LLAMA_ASSERT(lctx.kv_self.ctx != nullptr);
    llm.init();

    ggml_cgraph *result = nullptr;
    switch (model.arch) {
    case LLM_ARCH_LLAMA: result = llm.build_llama(); break;
    case LLM_ARCH_BAICHUAN: result = llm.build_baichuan(); break;
    case LLM_ARCH_FALCON: result = llm.build_falcon(); break;
    case LLM_ARCH_STARCODER: result = llm.build_starcoder(); break;
    case LLM_ARCH_PERSIMMON: result = llm.build_persimmon(); break;
    case LLM_ARCH_REFACT: result = llm.build_refact(); break;
    case LLM_ARCH_BLOOM: result = llm.build_bloom(); break;
    case LLM_ARCH_MPT: result = llm.build_mpt(); break;
    case LLM_ARCH_STABLELM: result = llm.build_stablelm(); break;
    default: LLAMA_ASSERT(false);
    }
    llm.free();

    // Recorded with the inputs so that filling the mask follows the same choice as the graph.
    inputs.alibi_mask = llm_uses_alibi_mask(model);

    if (measuring) {
        // Counts the nodes that own their data and compares them with those the callback saw. A
        // difference means a builder added an operation without naming it through the callback; it
        // leads to warnings only, and the graph is still returned.
        int n_non_view = 0;
        for (int i = 0; i < ggml_graph_n_nodes(result); ++i) {
            if (ggml_graph_node(result, i)->view_src == nullptr) n_non_view++;
        }
        LLAMA_LOG_INFO("%s: non-view tensors processed: %d/%d\n", "llama_build_graph", inputs.n_non_view, n_non_view);
        if (inputs.n_non_view != n_non_view) {
            const char *f = "llama_build_graph";
            LLAMA_LOG_WARN("%s: ****************************************************************\n", f);
            LLAMA_LOG_WARN("%s: not all non-view tensors have been processed with a callback\n", f);
            LLAMA_LOG_WARN("%s: this can indicate an inefficiency in the graph implementation\n", f);
            LLAMA_LOG_WARN("%s: build with LLAMA_OFFLOAD_DEBUG for more info\n", f);
            LLAMA_LOG_WARN("%s: ref: the offload notes of the graph builder\n", f);
            LLAMA_LOG_WARN("%s: ****************************************************************\n", f);
        }
    }
    return result;
}

// A single token gets its width rounded up to a multiple of 32, so successive steps share one
// graph shape: 33 to 64 cells all give 64. The cap keeps the view inside the cache, so 33 cells
// with n_ctx 40 give 40. Larger batches use the exact extent.
int32_t llm_graph_n_kv(const llama_context &lctx, int32_t n_tokens) {
    const int64_t n = lctx.kv_self.n;
    if (n_tokens != 1) return (int32_t)n;
    const int64_t padded = (n + 31) / 32 * 32;
    return (int32_t)std::min<int64_t>(padded, lctx.settings.n_ctx);
}

// A batch whose graph may be kept for the next one or taken from the last: one token, no
// pending shift, not the worst case of context creation.
static bool single_step(const llama_context &lctx, const llama_batch &batch) {
    // A pending shift is excluded because its graph holds the key rotation, which must not run
    // again in the next step.
    return batch.n_tokens == 1 && !lctx.measuring && !lctx.kv_self.has_shift;
}

// Records the graph with everything that fixed its shape, plus the views whose place depends on
// the cache head. Must be called after allocation and before the head advances, as the offsets are
// taken relative to the current head.
void llm_keep_decode_graph(llama_context &lctx, const llama_batch &batch, ggml_cgraph *graph,
                           const llm_graph_inputs &inputs) {
    if (!single_step(lctx, batch)) return;
    const llama_kv_cache &kv = lctx.kv_self;
    auto kept = std::make_shared<llm_decode_graph>();
    kept->graph = graph;
    kept->inputs = inputs;
    kept->n_kv = llm_graph_n_kv(lctx, 1);
    kept->embd_input = batch.embd != nullptr;
    kept->n_gpu_layers = lctx.model.n_gpu_layers;
    const size_t n_embd_gqa = (size_t)lctx.model.hparams.n_embd_gqa();
    // Bytes by which a store moves per cell: with 2-byte elements and n_embd_gqa 4096 that is 8192
    // for keys, but only 2 for transposed values.
    const size_t k_cell = ggml_element_size(kv.k) * n_embd_gqa;
    const size_t v_cell = kv.v_trans ? ggml_element_size(kv.v) : ggml_element_size(kv.v) * n_embd_gqa;
    // The stores are the copies into the cache (their results are views of it) and the
    // views they copy into; the views attention reads start at cell 0 and stay.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor *t = ggml_graph_node(graph, i);
        // Other copies in the graph do not depend on the head and are passed over.
        if (t->op != GGML_OP_CPY || (t->view_src != kv.k && t->view_src != kv.v)) continue;
        const size_t cell = t->view_src == kv.k ? k_cell : v_cell;
        // For ggml_cpy, src[1] is the destination view, and the result is a further view of it.
        // Each carries its own offset, so both are recorded.
        for (ggml_tensor *u : {t, t->src[1]}) {
            LLAMA_ASSERT(u->view_src == t->view_src && u->view_offs >= cell * (size_t)kv.head);
            // Subtracting the head's share leaves the offset for head 0. With 8192-byte cells and
            // head 5, a store at 40960 in layer 0 is recorded as 0.
            kept->stores.push_back({u, u->view_offs - cell * (size_t)kv.head, cell});
        }
    }
    lctx.decode_graph = kept;
}

// Returns the kept graph with its cache writes moved to the current head, or null when the caller
// has to build one. Apart from the stores nothing in the graph is altered.
ggml_cgraph *llm_reuse_decode_graph(llama_context &lctx, const llama_batch &batch, llm_graph_inputs &inputs) {
    llm_decode_graph *kept = lctx.decode_graph.get();
    if (!kept || !single_step(lctx, batch)) return nullptr;
    // These values are baked into the nodes: the width of the attention views and mask, the kind
    // of input, and the offload decisions. A change in one of them calls for a new graph.
    if (kept->n_kv != llm_graph_n_kv(lctx, 1) || kept->embd_input != (batch.embd != nullptr) ||
        kept->n_gpu_layers != lctx.model.n_gpu_layers) {
        return nullptr;
    }
    for (const llm_decode_graph::store &s : kept->stores) {
        // Continuing that example, head 6 gives offset 49152.
        s.tensor->view_offs = s.offs_at_0 + s.cell_bytes * (size_t)lctx.kv_self.head;
        // Allocation stored a direct address in the tensor, and the computation uses that, so
        // changing the offset alone would still write to the old cell.
        s.tensor->data = (char *)s.tensor->view_src->data + s.tensor->view_offs;
    }
    // The kept row list fits too: for a single token kept_rows yields row 0 whatever the flags
    // say.
    inputs = kept->inputs;
    return kept->graph;
}

// Writes this batch's values into the allocated inputs. The cells must already hold the batch's
// own positions and sequence ids, since the mask is derived from them.
void llama_fill_graph_inputs(const llama_context &lctx, const llama_batch &batch, const llm_graph_inputs &in) {
    const llama_kv_cache &kv = lctx.kv_self;

    // An input that no node of the graph reads (the positions of Baichuan 13B) was not
    // allocated and is left alone.
    llm_graph_inputs inputs = in;
    // Clears the entries in a local copy, leaving the caller's record as it was.
    for (ggml_tensor *&t : inputs.tensor) {
        if (t && !t->buffer) t = nullptr;
    }

    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_TOKENS]) {
        // The byte count comes from the tensor, so the batch's array must hold as many entries as
        // the graph was built for.
        if (batch.token) ggml_backend_tensor_set(t, batch.token, 0, ggml_nbytes(t));
    }
    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_EMBD]) {
        if (batch.embd) ggml_backend_tensor_set(t, batch.embd, 0, ggml_nbytes(t));
    }
    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_POS]) {
        if (batch.pos) ggml_backend_tensor_set(t, batch.pos, 0, ggml_nbytes(t));
    }
    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_KQ_MASK]) {
        const int64_t n_kv = t->ne[0];
        const int64_t n_tokens = t->ne[1];
        const float neg_inf = -std::numeric_limits<float>::infinity();
        // Starts with everything hidden; the loop then opens the allowed cells one at a time.
        std::vector<float> mask((size_t)(n_kv * n_tokens), neg_inf);
        for (int64_t j = 0; j < n_tokens; ++j) {
            const llama_pos pos = batch.pos[j];
            // The row is matched against the token's first sequence id.
            const llama_seq_id seq_id = batch.seq_id[j][0];
            float *row = mask.data() + j * n_kv;
            for (int64_t i = 0; i < n_kv; ++i) {
                const llama_kv_cell &cell = kv.cells[i];
                // Keeps attention causal and inside the sequence. A token at position 1 sees cells
                // at positions 0 and 1, its own included, but not 2; cells of other sequences stay
                // hidden, including those brought in by the rounded width.
                if (!cell.has_seq_id(seq_id) || cell.pos > pos) continue;
                // The distance is zero or negative: a cell at position 3 seen from 10 gives -7, so
                // after multiplication by the head's slope farther cells weigh less. Subtracting
                // in 64 bits rules out overflow.
                row[i] = inputs.alibi_mask ? (float)((int64_t)cell.pos - (int64_t)pos) : 0.0f;
            }
        }
        // The tensor's own type decides the format. Minus infinity exists in 16-bit floats as
        // well, so hidden cells stay hidden after the conversion.
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(mask.size());
            ggml_fp32_to_fp16_row(mask.data(), half.data(), (int64_t)mask.size());
            ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, mask.data(), 0, ggml_nbytes(t));
        }
    }
    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_OUT_IDS]) {
        // The graph uses these indices to select the rows it carries to the output, and the
        // decoder later uses the same list to put them back in batch order.
        ggml_backend_tensor_set(t, inputs.out_ids.data(), 0, ggml_nbytes(t));
    }
    if (ggml_tensor *t = inputs.tensor[LLM_INPUT_K_SHIFT]) {
        const int64_t n = t->ne[0];
        std::vector<int32_t> data((size_t)n);
        // Indexed by cell, not by batch token: entry i is the change in position that rotates the
        // keys of cell i.
        for (int64_t i = 0; i < n; ++i) data[i] = kv.cells[i].delta;
        ggml_backend_tensor_set(t, data.data(), 0, ggml_nbytes(t));
    }
}
