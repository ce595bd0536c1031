// LoRA adapters on a loaded version-2 LLaMA model. The adapter file is read and checked
// whole, and every weight it changes (with its base-model copy, when a base is named)
// located and readied, before the first weight changes; then each pair adds
// scaling * B·A to its weight with a graph of tensor library v2.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_block_layout.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "runtime/files/llama_lora_file.h"

namespace {

const char *const F_INTERNAL = "llama_v2_apply_lora_from_file_internal";

// The room for the adapter tensors held between two pairs.
constexpr size_t LORA_WORKING_BYTES = 1073741824;

[[noreturn]] void refuse(const std::string &text) { throw llama_lora_refusal(text); }

// One pair to apply, with everything it needs checked and readied.
struct lora_target {
    std::string name;
    ggml_v2_tensor *dest = nullptr;
    llama_lora_factor a, b;
    ggml_v2_tensor *source = nullptr; // the base model's copy (NULL: the weight itself)
    uint8_t *moved_to = nullptr;      // the weight's new home when it lies in the mapping
};

// Reads the adapter's records after the header and pairs them with the model's weights,
// whose shapes the factors must fit (a base model's copies have the same shapes).
std::vector<lora_target> read_adapter_records(llama_v2_file &file,
                                              const std::unordered_map<std::string, ggml_v2_tensor *> &model_tensors) {
    std::vector<lora_target> targets;
    auto is_weight = [&](const std::string &name) { return model_tensors.count(name) > 0; };
    llama_lora_read_pairs(file, F_INTERNAL, is_weight, LORA_WORKING_BYTES, [&](llama_lora_file_pair &pair) {
        lora_target t;
        t.name = pair.name;
        t.dest = model_tensors.at(pair.name);
        t.a = std::move(pair.a);
        t.b = std::move(pair.b);
        if (t.dest->ne[0] != t.a.ne[1] || t.dest->ne[1] != t.b.ne[1] || t.a.ne[0] != t.b.ne[0] ||
            t.dest->ne[2] != 1 || t.dest->ne[3] != 1) {
            llama_lora_file_pair shapes;
            shapes.a.ne[0] = t.a.ne[0], shapes.a.ne[1] = t.a.ne[1];
            shapes.b.ne[0] = t.b.ne[0], shapes.b.ne[1] = t.b.ne[1];
            refuse(llama_lora_incompatible(F_INTERNAL, t.name, t.dest->ne[0], t.dest->ne[1], shapes));
        }
        targets.push_back(std::move(t));
    });
    return targets;
}

// Whether the live layouts compute a weight of this type with rows of ne0 values.
void check_type_computable(const lora_target &t, const ggml_v2_tensor *w, const char *whose) {
    const bool whole_blocks = w->ne[0] % ggml_v2_blck_size(w->type) == 0;
    if (!llama_v2_live_layout_computes(w->type) || !whole_blocks) {
        refuse(llama_util_format_string("%s: tensor '%s' of %s has type %s, which the live block layout cannot "
                                        "compute\n",
                                        F_INTERNAL, t.name.c_str(), whose, ggml_v2_type_name(w->type)));
    }
}

// A base model, its tensors' context and (when it maps) its mapping, released on leave.
struct base_model {
    std::unique_ptr<llama_v2_model_loader> loader;
    std::vector<uint8_t> ctx_buf;
    ggml_v2_context *ctx = nullptr;

    ~base_model() {
        if (ctx) ggml_v2_free(ctx);
    }
};

// Everything an application needs besides the pairs.
struct lora_plan {
    base_model base;
    std::unique_ptr<llama_v2_buffer> moved; // new home of the targets that lie in the mapping
    std::vector<uint8_t> arena;             // the working context of one update
};

bool in_mapping(const llama_v2_model &model, const ggml_v2_tensor *t) {
    if (!model.mapping) return false;
    const uint8_t *begin = (const uint8_t *)model.mapping->addr;
    const uint8_t *p = (const uint8_t *)t->data;
    return p >= begin && p < begin + model.mapping->size;
}

// Bytes of the working context for one pair: A, B, B·A, the sum when it is not made in
// place, the scale, the work rows of a block-type addition or copy and the tensor headers.
size_t arena_bytes(const lora_target &t, int n_threads) {
    const size_t ne0 = (size_t)t.dest->ne[0], ne1 = (size_t)t.dest->ne[1], r = (size_t)t.a.ne[0];
    const size_t headers = 16 * (sizeof(ggml_v2_object) + sizeof(ggml_v2_tensor) + GGML_V2_MEM_ALIGN);
    const size_t floats = r * (ne0 + ne1) + 2 * ne0 * ne1 + 1;
    const size_t work = (sizeof(float) * ne0 + 64) * (size_t)(n_threads + 1);
    return headers + sizeof(float) * floats + work + 4096;
}

// Locates every base tensor, moves nothing yet but allocates all memory the application
// uses, so that nothing fails after the first weight has changed.
void prepare(llama_v2_context &lctx, std::vector<lora_target> &targets, const char *path_base_model, int n_threads,
             lora_plan &plan) {
    const char *f = F_INTERNAL;
    llama_v2_model &model = lctx.model;
    if (path_base_model) {
        fprintf(stderr, "%s: loading base model from '%s'\n", f, path_base_model);
        base_model &base = plan.base;
        base.loader.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        size_t ctx_size = 0;
        for (const lora_target &t : targets) {
            auto it = base.loader->tensors_map.name_to_idx.find(t.name);
            if (it == base.loader->tensors_map.name_to_idx.end()) {
                refuse(llama_util_format_string("%s: error: tensor '%s' not found in base model\n", f, t.name.c_str()));
            }
            const llama_v2_load_tensor &lt = base.loader->tensors_map.tensors[it->second];
            ctx_size += sizeof(ggml_v2_object) + sizeof(ggml_v2_tensor) + GGML_V2_MEM_ALIGN;
            if (!base.loader->use_mmap) ctx_size += lt.size + GGML_V2_MEM_ALIGN;
        }
        if (base.loader->use_mmap) {
            base.loader->mapping.reset(new llama_v2_mmap(&base.loader->file_loaders.at(0)->file, 0));
        }
        base.ctx_buf.resize(ctx_size + 1024);
        base.ctx = ggml_v2_init(ggml_v2_init_params{base.ctx_buf.size(), base.ctx_buf.data(), base.loader->use_mmap});
        if (!base.ctx) refuse(llama_util_format_string("%s: failed to create the base model's context\n", f));
        base.loader->ggml_v2_ctx = base.ctx;
    }

    size_t moved_bytes = 0;
    size_t arena = 0;
    const llama_v2_block_family live = llama_v2_live_block_family();
    for (lora_target &t : targets) {
        if (t.dest->backend != GGML_V2_BACKEND_CPU) {
            refuse(llama_util_format_string("%s: tensor '%s' lives on the GPU, where an adapter cannot change it\n", f,
                                            t.name.c_str()));
        }
        if (plan.base.loader) {
            // a second pair of the same weight reuses the base tensor made for the first
            llama_v2_load_tensor &lt =
                plan.base.loader->tensors_map.tensors[plan.base.loader->tensors_map.name_to_idx.at(t.name)];
            if (!lt.ggml_v2_tensor) {
                const std::vector<uint32_t> ne = {(uint32_t)t.dest->ne[0], (uint32_t)t.dest->ne[1]};
                ggml_v2_tensor *source = plan.base.loader->get_tensor(t.name, ne);
                if (ggml_v2_is_quantized(source->type) &&
                    llama_v2_file_block_family(plan.base.loader->file_loaders.at(0)->file_version) != live) {
                    refuse(llama_util_format_string("%s: tensor '%s' of the base model is stored in another block "
                                                    "layout than the model's\n",
                                                    f, t.name.c_str()));
                }
                check_type_computable(t, source, "the base model");
                lt.data = (uint8_t *)source->data;
                plan.base.loader->load_data_for(lt);
                source->data = lt.data;
            }
            t.source = lt.ggml_v2_tensor;
            // the sum keeps the copy's type, and a quantised sum is copied into its own type only
            if (ggml_v2_is_quantized(t.source->type) && t.source->type != t.dest->type) {
                refuse(llama_util_format_string("%s: tensor '%s' of the base model has type %s, which cannot be "
                                                "written into the model's %s weight\n",
                                                f, t.name.c_str(), ggml_v2_type_name(t.source->type),
                                                ggml_v2_type_name(t.dest->type)));
            }
        }
        check_type_computable(t, t.dest, "the model");
        if (in_mapping(model, t.dest)) {
            bool first = true;
            for (const lora_target &other : targets) {
                if (&other == &t) break;
                if (other.dest == t.dest) first = false;
            }
            if (first) moved_bytes += (ggml_v2_nbytes(t.dest) + 31) & ~(size_t)31;
        }
        arena = std::max(arena, arena_bytes(t, n_threads));
    }
    if (moved_bytes > 0) {
        plan.moved.reset(new llama_v2_buffer());
        plan.moved->resize(moved_bytes + 32);
        uint8_t *at = (uint8_t *)(((uintptr_t)plan.moved->addr + 31) & ~(uintptr_t)31);
        std::unordered_map<const ggml_v2_tensor *, uint8_t *> homes;
        for (lora_target &t : targets) {
            if (!in_mapping(model, t.dest)) continue;
            auto it = homes.find(t.dest);
            if (it == homes.end()) {
                it = homes.emplace(t.dest, at).first;
                at += (ggml_v2_nbytes(t.dest) + 31) & ~(size_t)31;
            }
            t.moved_to = it->second;
        }
    }
    plan.arena.resize(arena);
}

// Adds scaling * B·A to one weight (from its base copy, when there is one).
void apply_target(llama_v2_model &model, lora_target &t, float scaling, int n_threads, lora_plan &plan) {
    if (t.moved_to && in_mapping(model, t.dest)) {
        memcpy(t.moved_to, t.dest->data, ggml_v2_nbytes(t.dest));
        t.dest->data = t.moved_to;
    }
    ggml_v2_context *ctx = ggml_v2_init(ggml_v2_init_params{plan.arena.size(), plan.arena.data(), false});
    LLAMA_V2_ASSERT(ctx != nullptr);
    ggml_v2_tensor *a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, t.a.ne[0], t.a.ne[1]);
    ggml_v2_tensor *b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, t.b.ne[0], t.b.ne[1]);
    LLAMA_V2_ASSERT(a && b);
    memcpy(a->data, t.a.data.data(), ggml_v2_nbytes(a));
    memcpy(b->data, t.b.data.data(), ggml_v2_nbytes(b));

    // B·A: element (i, j) is the dot product of A's row i and B's row j
    ggml_v2_tensor *ba = ggml_v2_mul_mat(ctx, a, b);
    if (scaling != 1.0f) ba = ggml_v2_scale_inplace(ctx, ba, ggml_v2_new_f32(ctx, scaling));
    ggml_v2_tensor *r;
    if (t.source) {
        r = ggml_v2_add(ctx, t.source, ba);
        r = ggml_v2_cpy(ctx, r, t.dest);
    } else {
        r = ggml_v2_add_inplace(ctx, t.dest, ba);
    }
    LLAMA_V2_ASSERT(r != nullptr);
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = n_threads;
    ggml_v2_build_forward_expand(gf.get(), r);
    ggml_v2_graph_compute(ctx, gf.get());
    ggml_v2_free(ctx);
}

int apply_lora_internal(llama_v2_context &lctx, const char *path_lora, const char *path_base_model, int n_threads) {
    const char *f = F_INTERNAL;
    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", f, path_lora);
    const int64_t t_start_us = ggml_v2_time_us();
    if (path_base_model && !*path_base_model) path_base_model = nullptr;
    if (n_threads < 1) n_threads = 1;

    std::unique_ptr<llama_v2_file> file;
    try {
        file.reset(new llama_v2_file(path_lora, "rb"));
    } catch (const std::exception &) {
        fprintf(stderr, "%s: failed to open '%s'\n", f, path_lora);
        return 1;
    }

    std::unordered_map<std::string, ggml_v2_tensor *> model_tensors;
    for (const auto &kv : lctx.model.tensors_by_name) model_tensors.emplace(kv.first, kv.second);

    try {
        int32_t lora_r = 0, lora_alpha = 0;
        llama_lora_read_header(*file, f, path_lora, /*check_magic*/ true, &lora_r, &lora_alpha);
        const float scaling = (float)lora_alpha / (float)lora_r;
        fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", f, lora_r, lora_alpha, scaling);

        std::vector<lora_target> targets = read_adapter_records(*file, model_tensors);
        lora_plan plan;
        prepare(lctx, targets, path_base_model, n_threads, plan);

        bool warned = false;
        int n_tensors = 0;
        for (lora_target &t : targets) {
            const ggml_v2_type source_type = t.source ? t.source->type : t.dest->type;
            if (!warned && ggml_v2_is_quantized(source_type)) {
                fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                                "use a f16 or f32 base model with --lora-base\n",
                        f);
                warned = true;
            }
            apply_target(lctx.model, t, scaling, n_threads, plan);
            n_tensors++;
            if (n_tensors % 4 == 0) fprintf(stderr, ".");
        }
        // the moved weights' buffer now belongs to the model
        if (plan.moved) lctx.model.lora_buffers.push_back(std::move(plan.moved));
    } catch (const llama_lora_refusal &err) {
        fprintf(stderr, "%s", err.what());
        fprintf(stderr, "%s: the lora adapter '%s' is refused\n", f, path_lora);
        return 1;
    } catch (const std::exception &) {
        fprintf(stderr, "%s: the lora adapter '%s' could not be applied\n", f, path_lora);
        throw;
    }

    const int64_t t_lora_us = ggml_v2_time_us() - t_start_us;
    fprintf(stderr, " done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

} // namespace

extern "C" int llama_v2_apply_lora_from_file(llama_v2_context *ctx, const char *path_lora, const char *path_base_model,
                                             int n_threads) {
    try {
        return apply_lora_internal(*ctx, path_lora, path_base_model, n_threads);
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", "llama_v2_apply_lora_from_file", err.what());
        return 1;
    }
}
