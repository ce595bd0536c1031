// Batches and batched decoding: placing a batch in the cache, building and computing its
// graph, and copying out logits and embeddings.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/ggml_bridge.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_file.h"
#include "runtime/graph/llama_graph.h"
#include "runtime/llama_log.h"

// Takes a batch from the caller's arrays to logits: it is checked, given positions and sequence
// ids where it has none, placed in the key-value cache, and run through a graph that is either
// built anew or carried over from an earlier single-token step. The order is fixed, because the
// graph's views depend on the cache cells found and its inputs have no memory until it is
// allocated. Results are copied into buffers owned by the context, and the getters return pointers
// into them, so a later decode can overwrite or move what they point to.
llama_batch llama_batch_get_one(llama_token *tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id) {
    llama_batch batch;
    batch.n_tokens = n_tokens;
    batch.token = tokens;
    batch.embd = nullptr;
    batch.pos = nullptr;
    batch.n_seq_id = nullptr;
    batch.seq_id = nullptr;
    batch.logits = nullptr;
    batch.first_pos = pos_0;
    batch.pos_step = 1;
    batch.common_seq_id = seq_id;
    return batch;
}

// A non-zero embd selects rows of that many floats instead of token ids. The arrays are
// uninitialized and n_tokens starts at 0, so the caller fills in both before decoding.
llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
    // Clamped before the casts to size_t, where -1 would become an enormous allocation size.
    if (n_tokens < 0) n_tokens = 0;
    if (n_seq_max < 0) n_seq_max = 0;
    const size_t n = (size_t)n_tokens;
    if (embd) {
        batch.embd = (float *)malloc(sizeof(float) * n * (size_t)(embd > 0 ? embd : 0));
    } else {
        batch.token = (llama_token *)malloc(sizeof(llama_token) * n);
    }
    batch.pos = (llama_pos *)malloc(sizeof(llama_pos) * n);
    batch.n_seq_id = (int32_t *)malloc(sizeof(int32_t) * n);
    batch.seq_id = (llama_seq_id **)malloc(sizeof(llama_seq_id *) * n);
    for (size_t i = 0; i < n; ++i) batch.seq_id[i] = (llama_seq_id *)malloc(sizeof(llama_seq_id) * (size_t)n_seq_max);
    batch.logits = (int8_t *)malloc(sizeof(int8_t) * n);
    return batch;
}

// Meant for batches from llama_batch_init. One from llama_batch_get_one borrows the caller's token
// array, which would be freed here.
void llama_batch_free(llama_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (int i = 0; i < batch.n_tokens; ++i) free(batch.seq_id[i]);
        free(batch.seq_id);
    }
    free(batch.logits);
}

// Checks what the decoder needs of a batch and its context; false after an error message.
static bool batch_acceptable(const llama_context &lctx, const llama_batch &batch, uint32_t n_threads) {
    const char *f = "llama_decode_internal";
    const llama_model &model = lctx.model;
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;

    // Tested on the signed field, so a negative count is reported as such and not as the large
    // unsigned number the cast makes of it.
    if (batch.n_tokens < 0) {
        LLAMA_LOG_ERROR("%s: n_tokens = %d is negative\n", f, batch.n_tokens);
        return false;
    }
    if (n_tokens > lctx.settings.n_batch) {
        LLAMA_LOG_ERROR("%s: n_tokens = %u exceeds n_batch = %u\n", f, n_tokens, lctx.settings.n_batch);
        return false;
    }
    // The two null tests are equal when both arrays are given or both are missing; either case is
    // refused.
    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        LLAMA_LOG_ERROR("%s: a batch carries either tokens or embeddings\n", f);
        return false;
    }
    if (n_threads < 1 || n_threads > GGML_MAX_N_THREADS) {
        LLAMA_LOG_ERROR("%s: invalid thread count %u (1 to %d)\n", f, n_threads, GGML_MAX_N_THREADS);
        return false;
    }
    if (!lctx.kv_self.ctx || !lctx.sched) {
        LLAMA_LOG_ERROR("%s: the context has no key-value cache (vocabulary-only model)\n", f);
        return false;
    }
    if (batch.token) {
        // The bound is the row count of the embedding matrix, since the ids index its rows: with
        // 32000 rows, ids 0 to 31999 pass.
        const int64_t n_rows = model.token_embd->ne[1];
        for (uint32_t i = 0; i < n_tokens; ++i) {
            if (batch.token[i] < 0 || batch.token[i] >= n_rows) {
                LLAMA_LOG_ERROR("%s: token %d at index %u is outside the vocabulary of %lld tokens\n", f,
                                batch.token[i], i, (long long)n_rows);
                return false;
            }
        }
    }
    // The attention mask reads the first sequence id of each token, so a count of 0 cannot be
    // accepted.
    if (batch.n_seq_id && batch.seq_id) {
        for (uint32_t i = 0; i < n_tokens; ++i) {
            if (batch.n_seq_id[i] < 1) {
                LLAMA_LOG_ERROR("%s: token %u belongs to no sequence\n", f, i);
                return false;
            }
        }
    } else if (batch.n_seq_id || batch.seq_id) {
        LLAMA_LOG_ERROR("%s: a batch gives both sequence counts and sequence ids, or neither\n", f);
        return false;
    }
    return true;
}

// Positions are checked once they are filled in: the cells take any position from 0 up,
// but StarCoder looks its position embeddings up by them.
static bool positions_acceptable(const llama_context &lctx, const llama_pos *pos, uint32_t n_tokens) {
    const char *f = "llama_decode_internal";
    int64_t limit = INT32_MAX;
    // The position table's row count is the limit: with 8192 rows, position 8191 passes and 8192
    // does not.
    if (lctx.model.arch == LLM_ARCH_STARCODER) limit = lctx.model.position_embd->ne[1];
    for (uint32_t i = 0; i < n_tokens; ++i) {
        if (pos[i] < 0 || pos[i] >= limit) {
            if (lctx.model.arch == LLM_ARCH_STARCODER && pos[i] >= 0) {
                LLAMA_LOG_ERROR("%s: position %d of token %u is beyond the %lld positions this model was trained "
                                "on\n",
                                f, pos[i], i, (long long)limit);
            } else {
                LLAMA_LOG_ERROR("%s: position %d of token %u is negative\n", f, pos[i], i);
            }
            return false;
        }
    }
    return true;
}

bool llama_runs_on_one_thread(const llama_model &model) {
    // For 32 layers this needs n_gpu_layers of at least 35, the same point at which
    // llm_offload_to_gpu accepts the LLM_OFFLOAD_KQ group.
    if (model.gpu_devs.empty() || model.n_gpu_layers < (int)model.hparams.n_layer + 3) return false;
    switch (model.arch) {
    case LLM_ARCH_LLAMA:
    case LLM_ARCH_FALCON:
    case LLM_ARCH_BAICHUAN:
    case LLM_ARCH_MPT:
    case LLM_ARCH_STARCODER:
    case LLM_ARCH_REFACT:
    case LLM_ARCH_STABLELM: return true;
    default: return false;
    }
}

// Returns 0 on success, 1 when the cache has no slot for the batch, and a negative value on an
// error. The batch is taken by value, so the pointers set below to local vectors do not reach the
// caller's copy.
static int llama_decode_internal(llama_context &lctx, llama_batch batch) {
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;
    if (batch.n_tokens == 0) {
        LLAMA_LOG_ERROR("%s: n_tokens == 0", "llama_decode_internal");
        return -1;
    }

    const llama_model &model = lctx.model;
    const llama_hparams &hparams = model.hparams;
    const llama_context_settings &settings = lctx.settings;

    // 31 tokens use n_threads, 32 use n_threads_batch. The choice comes first because
    // batch_acceptable checks the chosen count.
    uint32_t n_threads = n_tokens < 32 ? settings.n_threads : settings.n_threads_batch;
    if (!batch_acceptable(lctx, batch, n_threads)) return -2;

    const int64_t t_start_us = ggml_time_us();
    llama_kv_cache &kv_self = lctx.kv_self;

    // Positions and sequence ids for every token.
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<llama_seq_id *> seq_id_arr;
    std::vector<llama_seq_id> seq_id;
    if (!batch.pos) {
        pos.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            // Unsigned arithmetic wraps where signed overflow would be undefined. From first_pos 7
            // with step 1, three tokens get 7, 8 and 9; a position that wraps to a negative value
            // is refused by positions_acceptable.
            pos[i] = (llama_pos)((uint32_t)batch.first_pos + i * (uint32_t)batch.pos_step);
        }
        batch.pos = pos.data();
    }
    if (!batch.seq_id) {
        n_seq_id.resize(n_tokens);
        seq_id.resize(n_tokens);
        // All three vectors have their final size before addresses are taken, so the pointers into
        // seq_id stay valid. They live in the function's scope because the batch refers to them
        // until the mask is filled.
        seq_id_arr.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            n_seq_id[i] = 1;
            seq_id[i] = batch.common_seq_id;
            seq_id_arr[i] = &seq_id[i];
        }
        batch.n_seq_id = n_seq_id.data();
        batch.seq_id = seq_id_arr.data();
    }
    // Comes before the slot search, so bad positions are turned away before cells are sought for
    // the batch.
    if (!positions_acceptable(lctx, batch.pos, n_tokens)) return -2;

    // A full cache is not logged as a failure: the wrappers report negative results only, and the
    // caller sees the 1.
    if (!llama_kv_cache_find_slot(kv_self, batch)) return 1;

    // Must follow the slot search and precede the graph, whose attention width is derived from
    // this value.
    kv_self.n = llama_kv_cache_attended_extent(kv_self, settings.n_ctx);

    llm_graph_inputs inputs;
    ggml_cgraph *gf = llm_reuse_decode_graph(lctx, batch, inputs);
    const bool built = gf == nullptr;
    if (built) {
        // A new graph takes the header room and the allocator's buffer: a kept one is gone.
        lctx.decode_graph.reset();
        gf = llama_build_graph(lctx, batch, inputs);
    }

    const int n_nodes = ggml_graph_n_nodes(gf);
    // The builders end the graph with the logits, directly preceded by the final norm. The asserts
    // below hold a new graph to that order; a kept graph passed them when it was built.
    ggml_tensor *res = ggml_graph_node(gf, n_nodes - 1);
    ggml_tensor *embeddings = ggml_graph_node(gf, n_nodes - 2);
    if (built) {
        LLAMA_ASSERT(strcmp(ggml_get_name(res), "result_output") == 0);
        LLAMA_ASSERT(strcmp(ggml_get_name(embeddings), "result_norm") == 0);
        // Marking a tensor as output keeps the allocator from reusing its memory for other nodes
        // before it is read back.
        ggml_set_output(res);
        if (!lctx.embedding.empty()) ggml_set_output(embeddings);

        if (!lctx.sched->alloc(gf)) {
            LLAMA_LOG_ERROR("%s: failed to allocate the graph\n", "llama_decode_internal");
            return -2;
        }
        // Kept only once allocation has succeeded, so a later step cannot pick up a graph without
        // memory.
        llm_keep_decode_graph(lctx, batch, gf, inputs);
    }
    // Needed for a reused graph too: its token, position and mask still hold the previous step's
    // values.
    llama_fill_graph_inputs(lctx, batch, inputs);

    if (n_tokens >= 32 && qmre::ggml_bridge::cpu_has("BLAS") && !qmre::ggml_bridge::has_gpu_device()) {
        // An upper limit, not a fixed count: 16 threads become 4, while 2 stay 2.
        n_threads = std::min(4u, n_threads);
    }
    if (llama_runs_on_one_thread(model)) n_threads = 1;

    if (!lctx.sched->compute(gf, (int)n_threads)) {
        LLAMA_LOG_ERROR("%s: the graph computation failed\n", "llama_decode_internal");
        return -2;
    }

    // Reached only after a successful computation; the error returns above skip the advance.
    llama_kv_cache_advance(kv_self, n_tokens);

    // Logits: one row of n_vocab floats per token. The graph computed the kept rows only,
    // row r for token out_ids[r].
    {
        const std::vector<int32_t> &out_ids = inputs.out_ids;
        const size_t n_vocab = hparams.n_vocab;
        const size_t row = n_vocab * sizeof(float);
        std::vector<float> &logits_out = lctx.logits;
        if (batch.logits) {
            // One row of space per batch token, so results are found by batch index. With flags
            // 1,0,1,0 the graph keeps rows for tokens 0, 2 and 3: graph row 1 lands in output row
            // 2, and token 3, kept only for being last, is skipped.
            logits_out.resize(n_vocab * n_tokens);
            for (size_t r = 0; r < out_ids.size(); ++r) {
                if (batch.logits[out_ids[r]] == 0) continue;
                ggml_backend_tensor_get(res, logits_out.data() + n_vocab * out_ids[r], row * r, row);
            }
        } else if (lctx.logits_all) {
            logits_out.resize(n_vocab * n_tokens);
            // Here out_ids lists every token in order, so the graph's rows match the output and
            // one copy does.
            ggml_backend_tensor_get(res, logits_out.data(), 0, row * n_tokens);
        } else {
            // Only the last token's row is stored, at index 0 whatever the batch size.
            logits_out.resize(n_vocab);
            ggml_backend_tensor_get(res, logits_out.data(), row * (out_ids.size() - 1), row);
        }
    }

    // A non-empty vector is itself the switch for keeping embeddings. The last kept row is taken,
    // which kept_rows makes the batch's last token.
    if (!lctx.embedding.empty()) {
        const size_t n_embd = hparams.n_embd;
        lctx.embedding.resize(n_embd);
        ggml_backend_tensor_get(embeddings, lctx.embedding.data(), sizeof(float) * n_embd * (inputs.out_ids.size() - 1),
                                sizeof(float) * n_embd);
    }

    const int64_t t_end_us = ggml_time_us();
    // Single tokens count as generation, larger batches as prompt processing, with separate
    // totals.
    if (n_tokens == 1) {
        lctx.t_eval_us += t_end_us - t_start_us;
        lctx.n_eval += 1;
    } else {
        lctx.t_p_eval_us += t_end_us - t_start_us;
        lctx.n_p_eval += (int32_t)n_tokens;
    }
    if (!lctx.has_decoded_once) {
        // The load time runs from the context's start to the end of its first successful decode,
        // that decode included.
        lctx.t_load_us = ggml_time_us() - lctx.t_start_us;
        lctx.has_decoded_once = true;
    }
    return 0;
}

int32_t llama_decode(llama_context *ctx, llama_batch batch) {
    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", "llama_decode", ret);
    return ret;
}

int llama_eval(llama_context *ctx, llama_token *tokens, int32_t n_tokens, int n_past) {
    // n_past serves twice: as the bound for the cache removal and as the position of the first new
    // token.
    llama_kv_cache_remove_cells(ctx->kv_self, -1, n_past, -1);
    const int ret = llama_decode_internal(*ctx, llama_batch_get_one(tokens, n_tokens, n_past, 0));
    if (ret < 0) LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", "llama_eval", ret);
    return ret;
}

int llama_eval_embd(llama_context *ctx, float *embd, int32_t n_tokens, int n_past) {
    llama_kv_cache_remove_cells(ctx->kv_self, -1, n_past, -1);
    // Positional initializer: the last three values are the first position, a step of 1 and
    // sequence 0, as in llama_batch_get_one.
    llama_batch batch = {n_tokens, nullptr, embd, nullptr, nullptr, nullptr, nullptr, n_past, 1, 0};
    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", "llama_eval_embd", ret);
    return ret;
}

float *llama_get_logits(llama_context *ctx) { return ctx->logits.data(); }

float *llama_get_logits_ith(llama_context *ctx, int32_t i) {
    // No range check. The index is a batch position after a decode with flags or logits_all,
    // otherwise only 0 is valid. The widening to size_t keeps large products such as 50000 *
    // 100000 from wrapping at 32 bits.
    return ctx->logits.data() + (size_t)i * ctx->model.hparams.n_vocab;
}

float *llama_get_embeddings(llama_context *ctx) { return ctx->embedding.empty() ? nullptr : ctx->embedding.data(); }
