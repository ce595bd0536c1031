// LoRA adapters on a loaded GGUF model: the adapter file is read and checked whole (and
// the base model's weights located) before the first weight changes; then each pair adds
// scaling * B·A to its weight, wherever the weight lives.
#include "runtime/files/llama_lora.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "backend/ggml_bridge.h"
#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"
#include "runtime/files/llama_lora_file.h"
#include "runtime/model/llama_model.h"
#include "runtime/model/llama_model_loader.h"
#include "runtime/files/llama_quantize.h"

// The `buf` argument is never touched, so the `scratch.work` vector that llama_lora_apply_pair
// passes here stays as it was.
bool llama_graph_compute_with_buffer(std::vector<uint8_t> &buf, ggml_cgraph *graph, int n_threads) {
    (void)buf; // the CPU backend keeps its own work memory
    return qmre::ggml_bridge::graph_compute(graph, n_threads);
}

// --- one pair on one weight

namespace {

// One pair creates at most six tensor headers: the weight, A, B, their product, and one view each
// for the in-place scale and the in-place add. Eight leaves two spare.
constexpr size_t LORA_CTX_TENSORS = 8;

// Counts two float matrices of the weight's size, one for the weight and one for B·A, plus both
// factors; the in-place steps are views and add no data. For 4096 x 4096 and r = 8 that is 2 *
// 67108864 + 8 * 8192 * 4 = 134479872 bytes, before the headers and the graph.
size_t pair_scratch_bytes(int64_t ne0, int64_t ne1, int64_t r) {
    const size_t weight = (size_t)ne0 * (size_t)ne1 * sizeof(float);
    const size_t factors = (size_t)r * (size_t)(ne0 + ne1) * sizeof(float);
    return LORA_CTX_TENSORS * (ggml_tensor_overhead() + GGML_MEM_ALIGN) + ggml_graph_overhead() + 2 * weight + factors;
}

} // namespace

// Only ever grows, so a small pair after a large one reuses the memory. The need rises with each
// argument, so prepare() can pass the largest ne0, ne1 and r of all pairs, even from different
// weights, and no later call has to allocate.
void llama_lora_scratch::reserve(int64_t ne0, int64_t ne1, int64_t r) {
    const size_t need = pair_scratch_bytes(ne0, ne1, r);
    if (mem.size() < need) mem.resize(need);
}

// Works in F32 from start to end: the base is expanded into a context inside `scratch.mem`, the
// graph adds the scaled product to it, and the sum is converted to `out_type`. `out` is written
// only after the graph has succeeded, and `base` is fully copied before that, which is why the two
// may be the same memory.
bool llama_lora_apply_pair(const void *base, ggml_type base_type, void *out, ggml_type out_type, int64_t ne0,
                           int64_t ne1, const llama_lora_factors &factors, float scaling, int n_threads,
                           llama_lora_scratch &scratch, std::string *error) {
    if (!qmre::ggml_bridge::weight_type_supported(base_type) || !qmre::ggml_bridge::weight_type_supported(out_type)) {
        *error = llama_format_string("cannot convert weights of type %s to %s", ggml_type_name(base_type),
                                     ggml_type_name(out_type));
        return false;
    }
    // Block types encode a row in whole blocks, so a row must divide evenly for both types. With
    // blocks of 32 values, ne0 = 4096 gives 128 blocks, while ne0 = 100 is turned down.
    if (ne0 < 1 || ne1 < 1 || factors.r < 1 || ne0 % ggml_blck_size(out_type) != 0 ||
        ne0 % ggml_blck_size(base_type) != 0) {
        *error = llama_format_string("invalid weight shape %lld x %lld or rank %lld", (long long)ne0, (long long)ne1,
                                     (long long)factors.r);
        return false;
    }
    scratch.reserve(ne0, ne1, factors.r);

    // The last field is no_alloc = false: tensor data is placed in `scratch.mem` beside the
    // headers, so the `data` pointers below can be filled at once. The memory must not be resized
    // until the context is freed.
    ggml_init_params params = {scratch.mem.size(), scratch.mem.data(), false};
    ggml_context *ctx = ggml_init(params);
    if (!ctx) {
        *error = "failed to create the working context";
        return false;
    }
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    // Both factors have the rank as ne[0], the dimension ggml_mul_mat contracts. The product's
    // shape is then (A's ne[1], B's ne[1]) = (ne0, ne1), the shape of `w`, as the add needs.
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, factors.r, ne0);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, factors.r, ne1);
    ggml_set_name(w, "lora_base");
    ggml_set_name(a, "loraA");
    ggml_set_name(b, "loraB");
    const int64_t n = ne0 * ne1;
    // F32 values are copied as they are; other types go through their to_float conversion. One
    // call can cover all n values because each row is a whole number of blocks and the rows follow
    // each other without gaps.
    if (base_type == GGML_TYPE_F32) {
        memcpy(w->data, base, (size_t)n * sizeof(float));
    } else {
        ggml_get_type_traits(base_type)->to_float(base, (float *)w->data, n);
    }
    // Copies r * ne0 floats here and r * ne1 below, sizes taken from the new tensors. The function
    // cannot check that the factors hold that many, so the caller must have matched their shapes
    // to the weight.
    memcpy(a->data, factors.a, ggml_nbytes(a));
    memcpy(b->data, factors.b, ggml_nbytes(b));

    // B·A: element (i, j) is the dot product of A's row i and B's row j
    ggml_tensor *ba = ggml_mul_mat(ctx, a, b);
    ggml_set_name(ba, "BA");
    if (scaling != 1.0f) {
        ba = ggml_scale_inplace(ctx, ba, scaling);
        ggml_set_name(ba, "BA_scaled");
    }
    // The add writes into the storage of `w`, and `r` is only a view of it. That is why the
    // results are read from `w->data` further down.
    ggml_tensor *r = ggml_add_inplace(ctx, w, ba);
    ggml_set_name(r, "r_add_inplace");
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);
    const bool ok = llama_graph_compute_with_buffer(scratch.work, gf, n_threads);
    if (ok) {
        if (out_type == GGML_TYPE_F32) {
            memmove(out, w->data, (size_t)n * sizeof(float));
        } else {
            // Passes ne1 as the number of rows and ne0 as their length. F16 takes this path too,
            // since only F32 output is a plain copy.
            llama_quantize_rows(out_type, (const float *)w->data, out, ne1, ne0, n_threads, nullptr);
        }
    } else {
        *error = "the update graph failed to compute";
    }
    // Ends the context only; its memory was supplied by the caller's scratch and stays there for
    // the next pair.
    ggml_free(ctx);
    return ok;
}

// --- adapter files

namespace {

constexpr size_t LORA_WORKING_BYTES = 1073741824; // room for the adapter tensors held between two pairs

using lora_refusal = llama_lora_refusal;

// For problems with the input that are found before any computation. llama_lora_apply_adapter logs
// the text as it stands and returns 1, whereas other exceptions are raised again, so messages
// given here end with their own newline.
[[noreturn]] void refuse(const std::string &text) { throw lora_refusal(text); }

// One pair to apply, with everything it needs already checked.
struct lora_target {
    std::string name;
    // Points to the model's own tensor and doubles as the key of the plan's maps. Two targets may
    // share it when the adapter holds two pairs for one name.
    ggml_tensor *dest = nullptr;
    llama_lora_factor a, b;
    // Its data pointer refers to memory of the opened base model, so `lora_plan::base` must live
    // until the last target is computed.
    llama_lora_base_tensor base; // the base model's tensor, when a base is given
};

// Reads the adapter's records after the header and pairs them with the model's weights.
std::vector<lora_target> read_adapter_records(llama_file &file, const char *f,
                                              const std::unordered_map<std::string, ggml_tensor *> &model_tensors) {
    std::vector<lora_target> targets;
    auto is_weight = [&](const std::string &name) { return model_tensors.count(name) > 0; };
    llama_lora_read_pairs(file, f, is_weight, LORA_WORKING_BYTES, [&](llama_lora_file_pair &pair) {
        lora_target t;
        t.name = pair.name;
        // The lookup cannot fail, because llama_lora_read_pairs has already put the same name
        // through `is_weight`.
        t.dest = model_tensors.at(pair.name);
        t.a = std::move(pair.a);
        t.b = std::move(pair.b);
        if (t.a.ne[0] != t.b.ne[0]) {
            refuse(llama_format_string("%s: the factors of '%s' have different ranks (%lld and %lld)\n", f,
                                       t.name.c_str(), (long long)t.a.ne[0], (long long)t.b.ne[0]));
        }
        // The factors' row counts must equal the weight's two dimensions. A weight of 4096 x 32000
        // with rank 8 needs A as 8 x 4096 and B as 8 x 32000; weights with a third or fourth
        // dimension are refused.
        if (t.dest->ne[0] != t.a.ne[1] || t.dest->ne[1] != t.b.ne[1] || t.dest->ne[2] != 1 || t.dest->ne[3] != 1) {
            llama_lora_file_pair shapes;
            shapes.a.ne[0] = t.a.ne[0], shapes.a.ne[1] = t.a.ne[1];
            shapes.b.ne[0] = t.b.ne[0], shapes.b.ne[1] = t.b.ne[1];
            refuse(llama_lora_incompatible(f, t.name, t.dest->ne[0], t.dest->ne[1], shapes));
        }
        targets.push_back(std::move(t));
    });
    return targets;
}

// Where a weight's present values are read from and its new values go.
enum class weight_home {
    host,     // writable host memory: changed in place
    mapped,   // the read-only mapping of the model file: moved into a buffer of its own first
    repacked, // a repacking buffer: written through the backend, read from the file layout
    device,   // a device buffer: read and written through the backend
};

// The mapping is tested first, by address, because those pages are read-only: if such a weight's
// buffer also reported host memory, it would be classed as writable in place. Once commit() has
// moved a weight, its data lies outside the mapping and a later adapter no longer finds it here.
weight_home home_of(const llama_lora_weights &model, const ggml_tensor *t) {
    if (model.mapping && t->data >= model.mapping->addr &&
        (const uint8_t *)t->data < (const uint8_t *)model.mapping->addr + model.mapping->size) {
        return weight_home::mapped;
    }
    if (t->buffer && ggml_backend_buffer_is_host(t->buffer)) return weight_home::host;
    if (t->buffer && qmre::ggml_bridge::is_extra_buffer(t->buffer)) return weight_home::repacked;
    return weight_home::device;
}

// Everything an application needs besides the pairs, set up before the first change.
// The new values of every target are computed first, into memory of the plan (the moved
// buffer for weights of the mapping, a staged copy for the others), and only then committed
// to the model by steps that cannot fail: a failure part-way leaves the model as it was.
struct lora_plan {
    std::unique_ptr<llama_lora_base_model> base;
    std::unique_ptr<llama_file> model_file;    // for repacked weights that were never changed
    ggml_backend_buffer_t moved_buf = nullptr; // new home of the mapped targets
    // A null value marks a weight that has been counted but not yet given its place; prepare()
    // fills in the addresses once the buffer exists.
    std::unordered_map<const ggml_tensor *, uint8_t *> moved_to;
    // the new values of the targets outside the mapping, in their file layout
    std::unordered_map<const ggml_tensor *, std::vector<uint8_t>> staged;
    llama_lora_scratch scratch;
    std::vector<uint8_t> staging; // the present file layout of a weight outside host memory

    // Frees the buffer when the application ends before the commit. After a commit the pointer is
    // null and the model owns the buffer.
    ~lora_plan() {
        if (moved_buf) ggml_backend_buffer_free(moved_buf);
    }
};

void check_target_types(const llama_lora_weights &model, const lora_target &t, const char *f) {
    const ggml_type type = t.dest->type;
    // An empty `on_gpu` function counts as "not on a GPU". This failure is a runtime_error, not a
    // refusal, so llama_lora_apply_adapter raises it again instead of returning 1.
    if (model.on_gpu && model.on_gpu(t.dest) && type != GGML_TYPE_F16) {
        printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
        fflush(stdout);
        throw std::runtime_error(llama_format_string("%s: error: the simultaneous use of LoRAs and GPU acceleration is "
                                                     "only supported for f16 models. dest_t->type: %d",
                                                     f, (int)type));
    }
    if (!qmre::ggml_bridge::weight_type_supported(type)) {
        refuse(llama_format_string("%s: tensor '%s' of type %s cannot take an adapter\n", f, t.name.c_str(),
                                   ggml_type_name(type)));
    }
}

// Locates every base tensor, opens what the reads will need and allocates the memory the
// application uses, so that nothing but a computation fails before the commit.
void prepare(llama_lora_weights &model, std::vector<lora_target> &targets, const char *path_base_model,
             const llama_lora_rules &rules, lora_plan &plan) {
    const char *f = rules.func;
    if (path_base_model) {
        rules.log(LLAMA_LOG_LEVEL_INFO, "%s: loading base model from '%s'\n", f, path_base_model);
        plan.base = rules.open_base(path_base_model);
    }
    size_t moved_bytes = 0;
    size_t staging_bytes = 0;
    size_t n_repacked = 0;
    int64_t max_ne0 = 0, max_ne1 = 0, max_r = 0;
    for (lora_target &t : targets) {
        check_target_types(model, t, f);
        if (plan.base) {
            // Fills `t.base` with the type, shape and data that compute_target() will start from.
            // The checks after it hold that tensor to the shape of the weight, but its type may
            // differ, for example an F16 base under a quantised weight.
            if (!plan.base->find(t.name, t.base)) {
                refuse(llama_format_string("%s: error: tensor '%s' not found in base model\n", f, t.name.c_str()));
            }
            if (t.base.ne[0] != t.dest->ne[0] || t.base.ne[1] != t.dest->ne[1] || t.base.ne[2] != 1 ||
                t.base.ne[3] != 1) {
                refuse(llama_format_string("%s: tensor '%s' of the base model has another shape than the model's\n", f,
                                           t.name.c_str()));
            }
            if (!qmre::ggml_bridge::weight_type_supported(t.base.type)) {
                refuse(llama_format_string("%s: tensor '%s' of the base model has type %s, which cannot be read\n", f,
                                           t.name.c_str(), ggml_type_name(t.base.type)));
            }
        }
        const size_t nbytes = ggml_nbytes(t.dest);
        const weight_home home = home_of(model, t.dest);
        if (home == weight_home::mapped) {
            // A weight named by two pairs gets a single slot and is counted once, so the second
            // pair can build on the first one's result.
            if (!plan.moved_to.count(t.dest)) {
                plan.moved_to[t.dest] = nullptr;
                // Each slot starts at a multiple of 64: sizes 100 and 200 give 100, then 128 + 200
                // = 328.
                moved_bytes = GGML_PAD(moved_bytes, 64) + nbytes;
            }
        } else if (!plan.staged.count(t.dest)) {
            try {
                // Weights in writable host memory are staged as well. Writing them directly would
                // leave some weights changed if a later pair failed.
                plan.staged[t.dest].resize(nbytes);
            } catch (const std::bad_alloc &) {
                refuse(llama_format_string("%s: failed to allocate %zu bytes\n", f, nbytes));
            }
            if (home == weight_home::repacked) n_repacked++;
        }
        // Only here are the old values needed from the model file: a given base replaces them, and
        // a weight that an earlier adapter changed has its current layout in `patched_layouts`.
        if (home == weight_home::repacked && !plan.base && !model.patched_layouts->count(t.dest)) {
            if (!model.file_offsets->count(t.dest)) {
                refuse(llama_format_string("%s: the file layout of tensor '%s' is not known\n", f, t.name.c_str()));
            }
            if (!model.mapping && !plan.model_file) {
                plan.model_file.reset(new llama_file(model.path->c_str(), "rb"));
                // The offsets were recorded for a file of the stored size; with a different size
                // they could point at other data.
                if (plan.model_file->size != model.file_size) {
                    refuse(llama_format_string("%s: the model file '%s' changed since it was loaded\n", f,
                                               model.path->c_str()));
                }
            }
        }
        // Weights are read back one at a time, so a single buffer of the largest size serves them
        // all.
        if (home == weight_home::repacked || home == weight_home::device) staging_bytes = std::max(staging_bytes, nbytes);
        max_ne0 = std::max(max_ne0, t.dest->ne[0]);
        max_ne1 = std::max(max_ne1, t.dest->ne[1]);
        max_r = std::max(max_r, t.a.ne[0]);
    }
    if (moved_bytes > 0) {
        // The 64 extra bytes cover a change of order: slots are handed out in the map's order, not
        // the order they were summed in. Sizes 100 and 200 sum to 328 one way and 256 + 100 = 356
        // the other, and 328 + 64 = 392 holds both.
        plan.moved_buf = ggml_backend_buft_alloc_buffer(qmre::ggml_bridge::cpu_buffer_type(), moved_bytes + 64);
        if (!plan.moved_buf) refuse(llama_format_string("%s: failed to allocate %zu bytes\n", f, moved_bytes));
        uint8_t *at = (uint8_t *)ggml_backend_buffer_get_base(plan.moved_buf);
        size_t off = 0;
        for (auto &it : plan.moved_to) {
            off = GGML_PAD(off, 64);
            it.second = at + off;
            off += ggml_nbytes(it.first);
        }
    }
    try {
        plan.staging.resize(staging_bytes);
        plan.scratch.reserve(max_ne0, max_ne1, max_r);
        // the commit inserts without allocating
        model.patched_layouts->reserve(model.patched_layouts->size() + n_repacked);
        model.bufs->reserve(model.bufs->size() + 1);
    } catch (const std::bad_alloc &) {
        refuse(llama_format_string("%s: failed to allocate the working memory\n", f));
    }
}

// The present values of a target in its file layout, as the model holds them.
const void *present_values(llama_lora_weights &model, ggml_tensor *dest, lora_plan &plan) {
    switch (home_of(model, dest)) {
    case weight_home::host:
    case weight_home::mapped: return dest->data;
    case weight_home::repacked: {
        auto it = model.patched_layouts->find(dest);
        // The saved layout comes before the file, because the file still holds the values from
        // before the earlier adapter.
        if (it != model.patched_layouts->end()) return it->second.data();
        const size_t offset = model.file_offsets->at(dest);
        if (model.mapping) return (const uint8_t *)model.mapping->addr + offset;
        // Reached only without a mapping; prepare() has opened the file and checked the offset for
        // exactly this case.
        plan.model_file->seek(offset, SEEK_SET);
        plan.model_file->read_raw(plan.staging.data(), ggml_nbytes(dest));
        return plan.staging.data();
    }
    case weight_home::device:
        ggml_backend_tensor_get(dest, plan.staging.data(), 0, ggml_nbytes(dest));
        return plan.staging.data();
    }
    return nullptr;
}

// Where the new values of a target go until the commit.
void *new_values(const ggml_tensor *dest, lora_plan &plan) {
    auto moved = plan.moved_to.find(dest);
    if (moved != plan.moved_to.end()) return moved->second;
    // prepare() gave each target either a moved slot or a staged copy, so `at` finds an entry
    // here.
    return plan.staged.at(dest).data();
}

// Computes a target's new values into the plan; the model is not touched. A weight that an
// earlier pair of the same application changed starts from that pair's result.
void compute_target(llama_lora_weights &model, const lora_target &t, float scaling, int n_threads, lora_plan &plan,
                    const std::unordered_map<const ggml_tensor *, bool> &computed, const char *f) {
    ggml_tensor *dest = t.dest;
    void *out = new_values(dest, plan);
    const void *base = nullptr;
    ggml_type base_type = dest->type;
    // The starting values come from one of three places, in this order: the base model if one is
    // given, this application's own earlier result for the weight, or the model's present values.
    // Only the first can bring a type other than the weight's.
    if (plan.base) {
        base = t.base.data;
        base_type = t.base.type;
    } else if (computed.count(dest)) {
        // Input and output are now the same memory, which llama_lora_apply_pair permits. For a
        // quantised weight the second pair therefore starts from values already quantised once.
        base = out;
    } else {
        base = present_values(model, dest, plan);
    }
    const llama_lora_factors factors = {t.a.data.data(), t.b.data.data(), t.a.ne[0]};
    std::string error;
    if (!llama_lora_apply_pair(base, base_type, out, dest->type, dest->ne[0], dest->ne[1], factors, scaling, n_threads,
                               plan.scratch, &error)) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s': %s", f, t.name.c_str(), error.c_str()));
    }
}

// Gives the computed values to the model. Nothing here allocates or fails.
void commit(llama_lora_weights &model, const std::unordered_map<const ggml_tensor *, bool> &computed,
            lora_plan &plan) {
    // The keys are distinct weights, so each is handed over once, however many pairs changed it.
    for (const auto &c : computed) {
        ggml_tensor *dest = const_cast<ggml_tensor *>(c.first);
        switch (home_of(model, dest)) {
        case weight_home::mapped:
            // The weight is redirected to its new copy and the mapped page is left unwritten. Data
            // and buffer have to change together, since home_of() looks at both.
            dest->data = plan.moved_to.at(dest);
            dest->buffer = plan.moved_buf;
            break;
        case weight_home::host: {
            const std::vector<uint8_t> &v = plan.staged.at(dest);
            memcpy(dest->data, v.data(), v.size());
            break;
        }
        case weight_home::repacked: {
            // Takes the whole map node out of the plan, so that it can be inserted into
            // `patched_layouts` below without an allocation.
            auto node = plan.staged.extract(dest);
            // The values are handed over in their file layout and the buffer repacks them. As they
            // cannot be read back afterwards, the same bytes are kept for the next adapter.
            ggml_backend_tensor_set(dest, node.mapped().data(), 0, ggml_nbytes(dest));
            auto it = model.patched_layouts->find(dest);
            if (it != model.patched_layouts->end()) {
                // An entry from an earlier adapter takes the new bytes by swap; the old ones are
                // released with the node.
                it->second.swap(node.mapped());
            } else {
                model.patched_layouts->insert(std::move(node));
            }
            break;
        }
        case weight_home::device: {
            const std::vector<uint8_t> &v = plan.staged.at(dest);
            ggml_backend_tensor_set(dest, v.data(), 0, v.size());
            break;
        }
        }
    }
    // the moved weights' buffer now belongs to the model
    if (plan.moved_buf) {
        model.bufs->push_back(plan.moved_buf);
        // Cleared so that the plan's destructor does not free a buffer the model now uses.
        plan.moved_buf = nullptr;
    }
}

} // namespace

int llama_lora_testing_fail_at_pair = 0;

int llama_lora_apply_adapter(llama_lora_weights &model, const llama_lora_rules &rules, const char *path_lora,
                             float scale, const char *path_base_model, int n_threads) {
    const char *f = rules.func;
    rules.log(LLAMA_LOG_LEVEL_INFO, "%s: applying lora adapter from '%s' - please wait ...\n", f, path_lora);
    const int64_t t_start_us = ggml_time_us();
    // An empty path means the same as no base model.
    if (path_base_model && !*path_base_model) path_base_model = nullptr;

    std::unique_ptr<llama_file> file;
    try {
        file.reset(new llama_file(path_lora, "rb"));
    } catch (const std::exception &) {
        rules.log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", f, path_lora);
        return 1;
    }

    std::unordered_map<std::string, ggml_tensor *> model_tensors;
    // If a name occurs twice in the list, emplace keeps the first tensor.
    for (const auto &kv : *model.named_tensors) model_tensors.emplace(kv.first, kv.second);

    try {
        int32_t lora_r = 0, lora_alpha = 0;
        std::vector<lora_target> targets;
        // Declared inside the try block, so that an exception from any later step releases the
        // buffers, the base model and the staged copies.
        lora_plan plan;
        llama_lora_read_header(*file, f, path_lora, rules.check_magic, &lora_r, &lora_alpha);
        // The casts keep this from being an integer division: alpha = 4, r = 8 and scale = 1 give
        // 0.5, not 0. The header reader has already refused r <= 0.
        const float scaling = (float)lora_alpha * scale / (float)lora_r;
        rules.log(LLAMA_LOG_LEVEL_INFO, "%s: r = %d, alpha = %d, scaling = %.2f\n", f, lora_r, lora_alpha, scaling);
        targets = read_adapter_records(*file, f, model_tensors);
        prepare(model, targets, path_base_model, rules, plan);

        std::unordered_map<const ggml_tensor *, bool> computed;
        computed.reserve(targets.size());
        bool warned = false;
        int n_tensors = 0;
        for (const lora_target &t : targets) {
            // The warning concerns the type the sum starts from, so a quantised model with an F16
            // base does not trigger it. It is given once per application.
            const ggml_type base_type = plan.base ? t.base.type : t.dest->type;
            if (!warned && ggml_is_quantized(base_type)) {
                rules.log(LLAMA_LOG_LEVEL_WARN, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                               "use a f16 or f32 base model with --lora-base\n",
                               f);
                warned = true;
            }
            // `n_tensors` counts finished pairs, so a value of 2 raises after the first pair has
            // been computed but before anything reaches the model. The default 0 never matches, as
            // the right side starts at 1.
            if (llama_lora_testing_fail_at_pair == n_tensors + 1) {
                throw std::runtime_error(llama_format_string("%s: tensor '%s': injected failure", f, t.name.c_str()));
            }
            compute_target(model, t, scaling, n_threads, plan, computed, f);
            computed[t.dest] = true;
            n_tensors++;
            if (n_tensors % 4 == 0) rules.log(LLAMA_LOG_LEVEL_INFO, ".");
        }
        // Must stay outside the loop: up to this point the model has only been read.
        commit(model, computed, plan);
    } catch (const lora_refusal &err) {
        rules.log(LLAMA_LOG_LEVEL_ERROR, "%s", err.what());
        rules.log(LLAMA_LOG_LEVEL_ERROR, "%s: the lora adapter '%s' is refused\n", f, path_lora);
        return 1;
    } catch (const std::exception &) {
        rules.log(LLAMA_LOG_LEVEL_ERROR, "%s: the lora adapter '%s' could not be applied\n", f, path_lora);
        // Passed on to the runtime's entry; for the GGUF functions, apply_lora_entry logs the
        // reason and returns 1.
        throw;
    }

    const int64_t t_lora_us = ggml_time_us() - t_start_us;
    rules.log(LLAMA_LOG_LEVEL_INFO, " done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

// --- the GGUF runtime's adapters

namespace {

// A GGUF base model, mapped.
struct gguf_base_model : llama_lora_base_model {
    llama_model_loader loader;

    explicit gguf_base_model(const char *path) : loader(path, /*use_mmap*/ true) {
        // The mapping is created here because find() hands out addresses inside it. They stay
        // valid only while this object lives.
        loader.mapping.reset(new llama_mmap(&loader.file, 0, false));
    }
    bool find(const std::string &name, llama_lora_base_tensor &out) override {
        ggml_tensor *meta = loader.get_tensor_meta(name.c_str());
        if (!meta) return false;
        out.type = meta->type;
        for (int i = 0; i < 4; ++i) out.ne[i] = meta->ne[i];
        out.data = (const uint8_t *)loader.mapping->addr + loader.file_offset(name.c_str());
        return true;
    }
};

// Keeps exceptions from leaving the public functions: each becomes a log line under the name in
// `entry` and a return value of 1. The const is cast away because an adapter rewrites the model's
// weights in place.
int apply_lora_entry(const char *entry, const llama_model *model_c, const char *path_lora, float scale,
                     const char *path_base_model, int n_threads) {
    try {
        llama_model &model = *const_cast<llama_model *>(model_c);
        llama_lora_weights weights = llama_lora_weights_of(model);
        weights.on_gpu = [&model](const ggml_tensor *t) {
            const ggml_backend_type backend = model.backend_of(t);
            // A weight split between devices counts as being on the GPU, so the F16-only rule
            // applies to it too.
            return backend == GGML_BACKEND_GPU || backend == GGML_BACKEND_GPU_SPLIT;
        };
        llama_lora_rules rules;
        rules.func = "llama_apply_lora_from_file_internal";
        rules.check_magic = false;
        rules.open_base = [](const char *path) {
            return std::unique_ptr<llama_lora_base_model>(new gguf_base_model(path));
        };
        return llama_lora_apply_adapter(weights, rules, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: failed to apply lora adapter: %s\n", entry, err.what());
        return 1;
    }
}

} // namespace

int llama_apply_lora_from_file(llama_context *ctx, const char *path_lora, float scale, const char *path_base_model,
                               int n_threads) {
    // The change is made to the model, not to the context, so any other context using the same
    // model object sees it as well.
    return apply_lora_entry("llama_apply_lora_from_file", &ctx->model, path_lora, scale, path_base_model, n_threads);
}

int llama_model_apply_lora_from_file(const llama_model *model, const char *path_lora, float scale,
                                     const char *path_base_model, int n_threads) {
    return apply_lora_entry("llama_model_apply_lora_from_file", model, path_lora, scale, path_base_model, n_threads);
}
