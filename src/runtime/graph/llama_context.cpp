// Context creation and release, the start-up call and the small model and context queries.
#include "runtime/graph/llama_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>

#include "backend/ggml_bridge.h"
#include "runtime/model/llama_file.h"
#include "runtime/graph/llama_graph.h"
#include "runtime/llama_log.h"

// Turns a loaded model and the caller's parameters into a context that can decode, and answers
// small questions about both. Creation runs in a fixed order: parameters are resolved against the
// model's training values, sizes and architecture are checked, the cache is allocated, output
// memory is set aside, and a worst-case graph is built so that the scheduler can size its buffers.
// The graph check comes before the cache, so a model that no builder can take is refused before
// that memory is claimed. A context holds its model by reference, so the model must outlive it.
llama_context::~llama_context() = default;

// --- what a graph needs of its model

// Upper bounds of the tensors one layer of each builder creates (nodes and views alike),
// and of those outside the layers; the tests hold every builder to them.
int llama_graph_tensors_per_layer(llm_arch arch) {
    switch (arch) {
    case LLM_ARCH_PERSIMMON: return 72;
    case LLM_ARCH_STABLELM: return 56;
    default: return 48;
    }
}

namespace {
constexpr int TENSORS_OUTSIDE_LAYERS = 32;

// Zero is tested first, which keeps the last modulus from dividing by zero. With a head of 64
// values, a count of 16 passes, while 24 is refused because 64 % 24 leaves 16.
bool rotation_ok(const char *arch, uint32_t n_embd_head, uint32_t n_rot) {
    if (n_rot == 0 || n_rot % 2 != 0 || n_rot > n_embd_head || n_embd_head % n_rot != 0) {
        LLAMA_LOG_ERROR("%s: %s graphs cannot rotate %u of the %u values of a head (the count must be even, non-zero "
                        "and divide the head size)\n",
                        "llama_new_context_with_model", arch, n_rot, n_embd_head);
        return false;
    }
    return true;
}
} // namespace

bool llama_model_graph_supported(const llama_model &model) {
    const llama_hparams &hp = model.hparams;
    const char *f = "llama_new_context_with_model";
    // The zero tests stand ahead of the modulus tests that divide by the same fields. Matching the
    // layer vector to a non-zero n_layer also guarantees that layers[0], read in the persimmon
    // case, exists.
    if (hp.n_layer == 0 || hp.n_head == 0 || hp.n_head_kv == 0 || hp.n_embd == 0 || hp.n_embd % hp.n_head != 0 ||
        hp.n_head % hp.n_head_kv != 0 || model.layers.size() != hp.n_layer) {
        LLAMA_LOG_ERROR("%s: the model's sizes do not form a graph\n", f);
        return false;
    }
    const uint32_t n_embd_head = hp.n_embd_head();
    switch (model.arch) {
    case LLM_ARCH_LLAMA:
        if (hp.n_rot != n_embd_head) {
            LLAMA_LOG_ERROR("%s: invalid n_rot: %u, expected %u\n", f, hp.n_rot, n_embd_head);
            return false;
        }
        // With the rotation count equal to the head size, only the even and non-zero conditions
        // can still fail.
        if (!rotation_ok("llama", n_embd_head, n_embd_head)) return false;
        break;
    case LLM_ARCH_FALCON:
        if (!rotation_ok("falcon", n_embd_head, n_embd_head)) return false;
        break;
    case LLM_ARCH_BAICHUAN:
        if (model.type != MODEL_7B && model.type != MODEL_13B) {
            LLAMA_LOG_ERROR("%s: baichuan graphs exist for the 7B (32 layers) and 13B (40 layers) models only, not for "
                            "%u layers\n",
                            f, hp.n_layer);
            return false;
        }
        // The K shift rotates whole heads for both size classes.
        if (!rotation_ok("baichuan", n_embd_head, n_embd_head)) return false;
        break;
    case LLM_ARCH_PERSIMMON: {
        if (hp.n_head_kv != hp.n_head) {
            LLAMA_LOG_ERROR("%s: persimmon graphs need as many key-value heads as heads (%u != %u)\n", f, hp.n_head_kv,
                            hp.n_head);
            return false;
        }
        const ggml_tensor *q_norm = model.layers[0].attn_q_norm;
        // A missing query norm is refused like one of the wrong size, and the message then prints
        // 0 as its size.
        if (!q_norm || q_norm->ne[0] != (int64_t)n_embd_head) {
            LLAMA_LOG_ERROR("%s: persimmon graphs need a head size equal to the query norm size (%u != %lld)\n", f,
                            n_embd_head, q_norm ? (long long)q_norm->ne[0] : 0LL);
            return false;
        }
        // Half of each head is rotated, so the half must itself be even: a head of 64 gives 32 and
        // passes, a head of 6 gives 3 and is refused.
        if (!rotation_ok("persimmon", n_embd_head, n_embd_head / 2)) return false;
        break;
    }
    case LLM_ARCH_STABLELM:
        // The count comes from the model here, so a rotation of only part of the head is accepted.
        if (!rotation_ok("stablelm", n_embd_head, hp.n_rot)) return false;
        break;
    case LLM_ARCH_STARCODER:
        if (!model.position_embd) {
            LLAMA_LOG_ERROR("%s: starcoder graphs need position embeddings\n", f);
            return false;
        }
        break;
    case LLM_ARCH_REFACT:
    case LLM_ARCH_BLOOM:
    case LLM_ARCH_MPT: break;
    default: LLAMA_LOG_ERROR("%s: no graph for this architecture\n", f); return false;
    }

    // Widening n_layer before the multiplication keeps a huge layer count from wrapping past the
    // limit. A 32-layer llama model needs 32 * 48 + 32 = 1568 tensors, a 32-layer persimmon model
    // 32 * 72 + 32 = 2336.
    const int64_t needed = (int64_t)hp.n_layer * llama_graph_tensors_per_layer(model.arch) + TENSORS_OUTSIDE_LAYERS;
    const int capacity = llama_graph_node_capacity(model.arch);
    if (needed > capacity || needed > LLAMA_MAX_GRAPH_TENSORS) {
        LLAMA_LOG_ERROR("%s: a graph of %u layers does not fit the %d nodes of this architecture's graph\n", f,
                        hp.n_layer, capacity);
        return false;
    }
    return true;
}

// --- lifecycle

void llama_backend_init(bool numa) {
    ggml_time_init();
    {
        // The empty context is wanted only for the one-time set-up that ggml_init performs on its
        // first call, so it is freed at once.
        ggml_init_params params = {0, nullptr, false};
        ggml_context *ctx = ggml_init(params);
        ggml_free(ctx);
    }
    (void)numa; // the CPU module offers no NUMA set-up through the registry here
    qmre::ggml_bridge::init();
}

// Does nothing: what llama_backend_init set up is not undone here.
void llama_backend_free(void) {}

// Several defaults are markers that new_context resolves: the all-ones seed takes the clock, zero
// rope frequencies and a zero yarn_orig_ctx take the model's values, and a negative
// yarn_ext_factor follows the scaling type. The n_ctx of 512 is a real size; a caller must pass 0
// to get the training length.
llama_context_params llama_context_default_params(void) {
    llama_context_params p;
    p.seed = 0xFFFFFFFFu;
    p.n_ctx = 512;
    p.n_batch = 512;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.rope_scaling_type = LLAMA_ROPE_SCALING_UNSPECIFIED;
    p.rope_freq_base = 0.0f;
    p.rope_freq_scale = 0.0f;
    p.yarn_ext_factor = -1.0f;
    p.yarn_attn_factor = 1.0f;
    p.yarn_beta_fast = 32.0f;
    p.yarn_beta_slow = 1.0f;
    p.yarn_orig_ctx = 0;
    p.mul_mat_q = true;
    p.f16_kv = true;
    p.logits_all = false;
    p.embedding = false;
    return p;
}

// Each refusal after the allocation logs its reason, frees the half-built context and returns
// null, so a new early exit has to do the same.
static llama_context *new_context(llama_model *model, llama_context_params params) {
    const char *f = "llama_new_context_with_model";
    llama_context *ctx = new llama_context(*model);
    const llama_hparams &hparams = model->hparams;
    llama_context_settings &s = ctx->settings;

    s.n_batch = params.n_batch;
    s.n_threads = params.n_threads;
    s.n_threads_batch = params.n_threads_batch;
    s.yarn_ext_factor = params.yarn_ext_factor;
    s.yarn_attn_factor = params.yarn_attn_factor;
    s.yarn_beta_fast = params.yarn_beta_fast;
    s.yarn_beta_slow = params.yarn_beta_slow;
    s.mul_mat_q = params.mul_mat_q;
    s.n_ctx = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    // NaN needs its own test because it compares unequal to 0; both mean "use the model's value",
    // here and for the scale below.
    s.rope_freq_base = (params.rope_freq_base == 0.0f || std::isnan(params.rope_freq_base))
                           ? hparams.rope_freq_base_train
                           : params.rope_freq_base;
    s.rope_freq_scale = (params.rope_freq_scale == 0.0f || std::isnan(params.rope_freq_scale))
                            ? hparams.rope_freq_scale_train
                            : params.rope_freq_scale;
    // Falls through three sources: the caller, the model's own YaRN length, then the training
    // length. With 0, 0 and 4096 the result is 4096.
    s.yarn_orig_ctx = params.yarn_orig_ctx != 0       ? params.yarn_orig_ctx
                      : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                      : hparams.n_ctx_train;

    int8_t rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == LLAMA_ROPE_SCALING_UNSPECIFIED) rope_scaling_type = hparams.rope_scaling_type_train;
    // Must follow the resolution of rope_freq_scale above, because it overrides it: with scaling
    // NONE, a requested scale of 0.5 still becomes 1.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_NONE) s.rope_freq_scale = 1.0f;
    // Only a negative factor is replaced, so an explicit 0 from the caller stays 0 even under
    // YaRN.
    if (s.yarn_ext_factor < 0.0f) s.yarn_ext_factor = rope_scaling_type == LLAMA_ROPE_SCALING_YARN ? 1.0f : 0.0f;

    uint32_t seed = params.seed;
    // The clock counts whole seconds; a caller that needs repeatable sampling passes its own seed.
    if (seed == 0xFFFFFFFFu) seed = (uint32_t)time(nullptr);

    LLAMA_LOG_INFO("%s: n_ctx      = %u\n", f, s.n_ctx);
    LLAMA_LOG_INFO("%s: freq_base  = %.1f\n", f, s.rope_freq_base);
    LLAMA_LOG_INFO("%s: freq_scale = %g\n", f, s.rope_freq_scale);

    ctx->rng = std::mt19937(seed);
    ctx->logits_all = params.logits_all;

    // A vocabulary-only model gets a context with settings and a generator but no cache, scheduler
    // or reserved logits, so it cannot decode. The size checks below do not apply to it.
    if (hparams.vocab_only) return ctx;

    // What the graphs and the cache cannot take is refused here, before any graph.
    if (s.n_ctx == 0 || s.n_ctx > (uint32_t)INT32_MAX) {
        // Zero gets this far only when the caller asked for the training length and the model's is
        // 0 too. The upper bound keeps the casts of n_ctx to int, below and in llama_n_ctx, in
        // range.
        LLAMA_LOG_ERROR("%s: invalid n_ctx = %u\n", f, s.n_ctx);
        llama_free(ctx);
        return nullptr;
    }
    // A zero batch would make the worst-case batch below empty, leaving nothing to measure.
    if (s.n_batch == 0) {
        LLAMA_LOG_ERROR("%s: invalid n_batch = %u\n", f, s.n_batch);
        llama_free(ctx);
        return nullptr;
    }
    if (!llama_model_graph_supported(*model)) {
        llama_free(ctx);
        return nullptr;
    }

    const ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!llama_kv_cache_init(hparams, ctx->kv_self, memory_type, s.n_ctx, model->n_gpu_layers,
                             model->gpu_buffer_type(model->gpu_placement.k_cache_device),
                             model->gpu_buffer_type(model->gpu_placement.v_cache_device))) {
        LLAMA_LOG_ERROR("%s: llama_kv_cache_init() failed for self-attention cache\n", f);
        llama_free(ctx);
        return nullptr;
    }
    // The fused attention takes values that are not transposed, and the choice depends on the
    // cache type and length just fixed. It is set before the worst-case graph is built, so that
    // graph sees the final layout.
    ctx->kv_self.v_trans = !llm_uses_fused_attention(*model, memory_type, s.n_ctx);
    {
        const size_t memory_size = ggml_nbytes(ctx->kv_self.k) + ggml_nbytes(ctx->kv_self.v);
        LLAMA_LOG_INFO("%s: kv self size  = %7.2f MiB\n", f, memory_size / 1024.0 / 1024.0);
    }

    const size_t n_vocab = hparams.n_vocab;
    // Only capacity is reserved; the vector stays empty until something fills it. With n_ctx 4096,
    // n_batch 512 and 32000 vocabulary entries, this is 512 * 32000 floats, or 62.5 MiB.
    if (params.logits_all) {
        // A decode keeps at most n_batch rows; n_ctx rows could pass any memory.
        ctx->logits.reserve((size_t)std::min(s.n_ctx, s.n_batch) * n_vocab);
    } else {
        ctx->logits.reserve(n_vocab);
    }
    if (params.embedding) ctx->embedding.resize(hparams.n_embd);

    // Room for tensor and graph headers only; the tensors' data lives in the scheduler's buffers.
    ctx->compute_meta_buf.resize(ggml_tensor_overhead() * LLAMA_MAX_GRAPH_TENSORS +
                                 ggml_graph_overhead_custom(LLAMA_MAX_GRAPH_TENSORS, false));

    ctx->sched = std::make_unique<qmre::ggml_bridge::graph_scheduler>();
    {
        std::string error;
        // room for every tensor a graph can hold: its nodes and its leaves
        if (!ctx->sched->init(model->devices_in_use(), 2 * (size_t)LLAMA_MAX_GRAPH_TENSORS, &error)) {
            LLAMA_LOG_ERROR("%s: %s\n", f, error.c_str());
            llama_free(ctx);
            return nullptr;
        }
    }

    // The worst case: the longest batch at the end of the cache, every cell attended,
    // the K shift included.
    {
        // With n_ctx 4096 and n_batch 512 this measures 512 tokens placed after 3584 past ones,
        // ending exactly at the last cell.
        const int n_tokens = (int)std::min(s.n_ctx, s.n_batch);
        const int n_past = (int)s.n_ctx - n_tokens;
        llama_token token = llama_token_bos(model);
        // The batch points at a single token while claiming n_tokens of them, so nothing may read
        // token values beyond the first during this build.
        llama_batch batch = llama_batch_get_one(&token, n_tokens, n_past, 0);
        llm_graph_inputs inputs;
        // The flag covers the build alone; left set, it would make later decodes look like
        // measuring.
        ctx->measuring = true;
        ggml_cgraph *gf = llama_build_graph(*ctx, batch, inputs);
        ctx->measuring = false;
        if (!ctx->sched->reserve(gf)) {
            LLAMA_LOG_ERROR("%s: failed to allocate the compute buffer\n", f);
            llama_free(ctx);
            return nullptr;
        }
        const size_t alloc_size = ctx->sched->compute_buffer_size();
        const size_t device_compute = ctx->sched->device_compute_buffer_size();
        LLAMA_LOG_INFO("%s: compute buffer total size = %.2f MiB\n", f,
                       (ctx->compute_meta_buf.size + alloc_size) / 1024.0 / 1024.0);
        LLAMA_LOG_INFO("%s: VRAM scratch buffer: %.2f MiB\n", f, device_compute / 1024.0 / 1024.0);
        const size_t model_vram = model->vram_weights;
        // Scratch memory and the cache's share on the devices count as the context's; weights are
        // the model's and are added only in the total.
        const size_t context_vram = device_compute + ctx->kv_self.device_bytes;
        LLAMA_LOG_INFO("%s: total VRAM used: %.2f MiB (model: %.2f MiB, context: %.2f MiB)\n", f,
                       (model_vram + context_vram) / 1024.0 / 1024.0, model_vram / 1024.0 / 1024.0,
                       context_vram / 1024.0 / 1024.0);
    }
    return ctx;
}

llama_context *llama_new_context_with_model(llama_model *model, llama_context_params params) {
    if (!model) return nullptr;
    // Exceptions such as a failed allocation become a logged message and a null result, so callers
    // have one failure to test for.
    try {
        return new_context(model, params);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: failed to create the context: %s\n", "llama_new_context_with_model", err.what());
        return nullptr;
    }
}

void llama_free(llama_context *ctx) { delete ctx; }

// --- queries

int64_t llama_time_us(void) { return ggml_time_us(); }

const llama_model *llama_get_model(const llama_context *ctx) { return &ctx->model; }

int llama_n_ctx(const llama_context *ctx) { return (int)ctx->settings.n_ctx; }

void llama_set_n_threads(llama_context *ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    ctx->settings.n_threads = n_threads;
    ctx->settings.n_threads_batch = n_threads_batch;
}

// Taken straight from the cache's head, without looking at the cells.
int llama_get_kv_cache_token_count(const llama_context *ctx) { return (int)ctx->kv_self.head; }

int llama_n_ctx_train(const llama_model *model) { return (int)model->hparams.n_ctx_train; }

int llama_n_embd(const llama_model *model) { return (int)model->hparams.n_embd; }

float llama_rope_freq_scale_train(const llama_model *model) { return model->hparams.rope_freq_scale_train; }

// Follows snprintf: the result is the full length of the value even when it was cut. The value
// "llama" with a buf_size of 4 writes "lla" and returns 5, so a result of at least buf_size means
// truncation. An unknown key gives -1 and an empty string.
int llama_model_meta_val_str(const llama_model *model, const char *key, char *buf, size_t buf_size) {
    auto it = model->metadata.find(key);
    if (it == model->metadata.end()) {
        if (buf_size > 0) buf[0] = '\0';
        return -1;
    }
    return snprintf(buf, buf_size, "%s", it->second.c_str());
}

int llama_model_meta_count(const llama_model *model) { return (int)model->metadata.size(); }

// Serves both by-index calls, so an index names the same entry for key and value as long as the
// metadata is unchanged. Lengths and the -1 result work as in llama_model_meta_val_str.
static int meta_by_index(const llama_model *model, int i, char *buf, size_t buf_size, bool key) {
    if (i < 0 || i >= (int)model->metadata.size()) {
        if (buf_size > 0) buf[0] = '\0';
        return -1;
    }
    auto it = model->metadata.begin();
    std::advance(it, i);
    return snprintf(buf, buf_size, "%s", key ? it->first.c_str() : it->second.c_str());
}

int llama_model_meta_key_by_index(const llama_model *model, int i, char *buf, size_t buf_size) {
    return meta_by_index(model, i, buf, buf_size, true);
}

int llama_model_meta_val_str_by_index(const llama_model *model, int i, char *buf, size_t buf_size) {
    return meta_by_index(model, i, buf, buf_size, false);
}

int llama_model_desc(const llama_model *model, char *buf, size_t buf_size) {
    auto it = arch_name_table->find(model->arch);
    const char *arch = it == arch_name_table->end() ? "unknown" : it->second.c_str();
    return snprintf(buf, buf_size, "%s %s %s", arch, llama_model_type_name(model->type),
                    llama_ftype_name(model->ftype).c_str());
}

// Sums stored bytes, so the tensor type matters, whereas llama_model_n_params counts elements: a
// 4096 x 32000 F16 tensor adds 262144000 here and 131072000 there.
uint64_t llama_model_size(const llama_model *model) {
    uint64_t size = 0;
    for (const auto &it : model->named_tensors) size += ggml_nbytes(it.second);
    return size;
}

uint64_t llama_model_n_params(const llama_model *model) {
    uint64_t n = 0;
    for (const auto &it : model->named_tensors) n += ggml_nelements(it.second);
    return n;
}

// Null means either that the model has no tensor context or that no tensor has this name.
ggml_tensor *llama_get_model_tensor(llama_model *model, const char *name) {
    return model->ctx ? ggml_get_tensor(model->ctx, name) : nullptr;
}
