// The loader: a first pass over the tensor records (headers and keys, each record's data
// within the file), the parameters bound by key and checked against the header, then the
// weights placed and read.
#include "runners/v3/rwkv/rwkv_model.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>

#include "ggml-backend.h"
#include "runners/v3/rwkv/rwkv_graph.h"
#include "backend/ggml_bridge.h"

namespace qmre::rwkv {

namespace {

// Where a record's data lies in the file.
struct record_place {
    rwkv_tensor_header header;
    off_t data_offset;
};

// A bound parameter: the record it comes from, the shape and type it gets in memory.
struct bound_param {
    const record_place *place;
    enum ggml_type type; // the record's type, or F32 for vectors stored in another type
    int64_t ne0, ne1;
    ggml_backend_buffer_type_t buft;
};

// The first extra buffer type that accepts a matrix product with this weight for a single
// token and for a batch of tokens, or none.
ggml_backend_buffer_type_t matrix_buffer_type(enum ggml_type type, int64_t ne0, int64_t ne1) {
    const size_t size = ggml_tensor_overhead() * 5;
    std::vector<uint8_t> meta(size);
    ggml_init_params params = {size, meta.data(), /*no_alloc =*/true};
    ggml_context *probe = ggml_init(params);
    if (!probe) return nullptr;
    ggml_tensor *w = ggml_new_tensor_2d(probe, type, ne0, ne1);
    ggml_backend_buffer_type_t chosen = nullptr;
    bool first = true;
    for (int64_t cols : {1, 512}) {
        ggml_tensor *op = ggml_mul_mat(probe, w, ggml_new_tensor_2d(probe, GGML_TYPE_F32, ne0, cols));
        ggml_backend_buffer_type_t b = qmre::ggml_bridge::pick_weight_buffer_type(op);
        if (first) chosen = b;
        else if (b != chosen) chosen = nullptr;
        first = false;
    }
    ggml_free(probe);
    return chosen;
}

bool ends_with(const char *text, const char *suffix) {
    const size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// The matrices of a model are the weights other than those of its layer norms; everything
// else is a vector of n_embed values.
bool is_matrix_key(const char *key) {
    if (!ends_with(key, ".weight")) return false;
    for (const char *norm : {"ln0.weight", "ln1.weight", "ln2.weight", "ln_out.weight"}) {
        if (ends_with(key, norm)) return false;
    }
    return true;
}

// Checks one bound parameter against the shape the header asks for.
bool check_shape(const char *key, const ggml_tensor *t, int64_t ne0, int64_t ne1) {
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_DIMENSION, t->ne[0] == ne0 && t->ne[1] == ne1, false,
                "Unexpected shape of %s: %lld x %lld, expected %lld x %lld", key, (long long)t->ne[0],
                (long long)t->ne[1], (long long)ne0, (long long)ne1);
    return true;
}

bool rwkv_load(const char *file_path, rwkv_instance &instance) {
    rwkv_file file(fopen(file_path, "rb"));
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_OPEN, file.file, false, "Failed to open file %s", file_path);
    struct stat file_stat;
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_STAT, fstat(fileno(file.file), &file_stat) == 0, false,
                "Failed to stat file %s", file_path);

    rwkv_model model;
    RWKV_ENSURE(RWKV_AREA_FILE, rwkv_fread_file_header(file.file, model.header), false, "Invalid file header");
    const rwkv_file_header &hp = model.header;
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_SHAPE,
                hp.n_vocab > 0 && hp.n_vocab <= INT32_MAX && hp.n_embed > 0 && hp.n_layer > 0, false,
                "Unsupported model size (n_vocab %u, n_embed %u, n_layer %u)", hp.n_vocab, hp.n_embed, hp.n_layer);
    // More blocks than a graph can hold are refused before anything is read for them.
    RWKV_ENSURE(RWKV_AREA_GRAPH | RWKV_KIND_ALLOC, hp.n_layer <= rwkv_max_layers(), false,
                "The model has %u layers, more than the %u a graph can hold", hp.n_layer, rwkv_max_layers());

    // First pass: every record's header and key, its data within the file.
    std::unordered_map<std::string, record_place> records;
    size_t ffn_key_size = 0;
    std::string name;
    while ((uint64_t)ftello(file.file) < (uint64_t)file_stat.st_size) {
        rwkv_tensor_header tensor_header;
        off_t data_offset;
        RWKV_ENSURE(0, rwkv_fscan_tensor(file.file, tensor_header, name, RWKV_AREA_MODEL_PARAMS, data_offset), false,
                    nullptr);
        if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") ffn_key_size = tensor_header.height;
        // a later record of the same key replaces the earlier one
        records[name] = record_place{tensor_header, data_offset};
    }
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_PARAM_MISSING, ffn_key_size, false,
                "Model is missing parameter blocks.0.ffn.key.weight");

    // Binding: every parameter gets a tensor record (no data yet) in a staging context.
    const size_t n_params = 7 + 18 * (size_t)hp.n_layer;
    rwkv_future_ctx staging_estimate;
    staging_estimate.objects_count = std::min(n_params, records.size());
    rwkv_ggml_context staging(staging_estimate);
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, staging.ctx, false, "Failed to allocate model context");
    std::map<const ggml_tensor *, bound_param> bound;
    const auto lookup = [&](const char *key, ggml_tensor *&field) {
        const auto it = records.find(key);
        ggml_tensor *tensor = nullptr;
        if (it != records.end()) {
            const rwkv_tensor_header &th = it->second.header;
            const enum ggml_type type = rwkv_type_to_ggml[th.data_type];
            tensor = th.dim_count == 1 ? ggml_new_tensor_1d(staging.ctx, type, th.width)
                                       : ggml_new_tensor_2d(staging.ctx, type, th.width, th.height);
            ggml_set_name(tensor, key);
            bound[tensor] = bound_param{&it->second, type, tensor->ne[0], tensor->ne[1], nullptr};
        }
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_PARAM_MISSING, tensor, false, "Model parameter %s not found",
                    key);
        field = tensor;
        return true;
    };
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_PARAM_MISSING, rwkv_set_params(model, lookup), false, nullptr);

    // Shapes: the embedding as the format always checked it, then every other parameter.
    const int64_t n_embed = hp.n_embed, n_vocab = hp.n_vocab, n_ffn = (int64_t)ffn_key_size;
    const ggml_tensor *emb = model.emb;
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_SHAPE, bound[emb].place->header.dim_count == 2, false,
                "Unexpected dimension count of embedding matrix %d", (int)bound[emb].place->header.dim_count);
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_DIMENSION, emb->ne[0] == n_embed, false,
                "Unexpected dimension of embedding matrix %ld", (long)emb->ne[0]);
    RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_DIMENSION, emb->ne[1] == n_vocab, false,
                "Unexpected dimension of embedding matrix %ld", (long)emb->ne[1]);
    // The feed-forward width is read from this record: a record of another width (its
    // dimensions swapped, say) would set the expected shapes of every feed-forward matrix.
    {
        const rwkv_tensor_header &key0 = records["blocks.0.ffn.key.weight"].header;
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_DIMENSION, key0.dim_count == 2 && key0.width == hp.n_embed,
                    false,
                    "Unexpected shape of blocks.0.ffn.key.weight: %u x %u, expected %u x the feed-forward width "
                    "(its width must be n_embed)",
                    key0.width, key0.dim_count == 2 ? key0.height : 1u, hp.n_embed);
    }
    bool shapes_ok = true;
    const auto expect = [&](const char *key, ggml_tensor *&field) {
        const ggml_tensor *t = field;
        const bool matrix = is_matrix_key(key);
        int64_t ne0 = n_embed, ne1 = matrix ? n_embed : 1;
        if (strcmp(key, "emb.weight") == 0 || strcmp(key, "head.weight") == 0) {
            ne1 = n_vocab;
        } else if (ends_with(key, "ffn.key.weight")) {
            ne1 = n_ffn;
        } else if (ends_with(key, "ffn.value.weight")) {
            ne0 = n_ffn;
        }
        shapes_ok = shapes_ok && check_shape(key, t, ne0, ne1);
        bound_param &p = bound[t];
        if (!matrix) {
            // vectors are read as single precision, whatever type the file stores them in
            p.type = GGML_TYPE_F32;
        } else if (strcmp(key, "emb.weight") != 0) {
            p.buft = matrix_buffer_type(p.type, p.ne0, p.ne1);
        }
        return shapes_ok;
    };
    if (!rwkv_set_params(model, expect)) return false;

    // Placement: one context per buffer type, its tensors in one buffer of that type.
    std::vector<ggml_backend_buffer_type_t> bufts;
    std::map<ggml_backend_buffer_type_t, size_t> counts;
    for (auto &entry : bound) {
        if (!entry.second.buft) entry.second.buft = qmre::ggml_bridge::cpu_buffer_type();
        if (counts[entry.second.buft]++ == 0) bufts.push_back(entry.second.buft);
    }
    rwkv_weights_arena arena;
    std::map<ggml_backend_buffer_type_t, ggml_context *> ctx_of;
    for (ggml_backend_buffer_type_t buft : bufts) {
        rwkv_future_ctx estimate;
        estimate.objects_count = counts[buft];
        arena.parts.emplace_back(estimate);
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, arena.parts.back().ctx, false,
                    "Failed to allocate model context");
        ctx_of[buft] = arena.parts.back().ctx;
    }
    std::map<const ggml_tensor *, ggml_tensor *> placed;
    size_t largest = 0;
    for (const auto &entry : bound) {
        const bound_param &p = entry.second;
        ggml_tensor *t = ggml_new_tensor_2d(ctx_of[p.buft], p.type, p.ne0, p.ne1);
        ggml_set_name(t, ggml_get_name(entry.first));
        placed[entry.first] = t;
        largest = std::max<size_t>(largest, std::max<size_t>(p.place->header.size(), ggml_nbytes(t)));
    }
    for (size_t i = 0; i < bufts.size(); ++i) {
        rwkv_ggml_context &part = arena.parts[i];
        part.buffer = ggml_backend_alloc_ctx_tensors_from_buft(part.ctx, bufts[i]);
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, part.buffer, false,
                    "Failed to allocate %s buffer for the model", ggml_backend_buft_name(bufts[i]));
        ggml_backend_buffer_set_usage(part.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    // The data, record by record.
    std::vector<uint8_t> raw(largest), converted;
    for (const auto &entry : bound) {
        const bound_param &p = entry.second;
        ggml_tensor *t = placed[entry.first];
        const size_t size = (size_t)p.place->header.size();
        const bool read = fseeko(file.file, p.place->data_offset, SEEK_SET) == 0 &&
                          rwkv_fread_data(file.file, size, raw.data());
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_READ, read, false, "Failed to read model params of %s",
                    ggml_get_name(t));
        const void *data = raw.data();
        if (p.type != entry.first->type) {
            converted.resize(ggml_nbytes(t));
            ggml_get_type_traits(entry.first->type)->to_float(raw.data(), (float *)converted.data(),
                                                                ggml_nelements(t));
            data = converted.data();
        }
        ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
    }

    // The fields name the placed tensors from now on.
    std::unordered_map<const ggml_tensor *, rwkv_matrix_source> sources;
    rwkv_set_params(model, [&](const char *key, ggml_tensor *&field) {
        ggml_tensor *t = placed[field];
        if (is_matrix_key(key)) {
            const bound_param &p = bound[field];
            sources[t] = rwkv_matrix_source{(int64_t)p.place->data_offset, (size_t)p.place->header.size()};
        }
        field = t;
        return true;
    });
    instance.path = file_path;
    instance.file_size = (int64_t)file_stat.st_size;
    instance.sources = std::move(sources);

    instance.ctx = std::move(arena);
    instance.model = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    return true;
}

} // namespace

bool rwkv_set_params(rwkv_model &model, const rwkv_param_callback &callback) {
    RWKV_ENSURE(0, callback("emb.weight", model.emb), false, nullptr);
    RWKV_ENSURE(0, callback("blocks.0.ln0.weight", model.ln0_weight), false, nullptr);
    RWKV_ENSURE(0, callback("blocks.0.ln0.bias", model.ln0_bias), false, nullptr);

    const bool binding = model.layers.empty();
    if (binding) {
        // grown block by block, so that a header promising more blocks than the file holds
        // fails at the first missing one instead of reserving room for all of them
        model.layers.reserve(std::min<size_t>(model.header.n_layer, 4096));
    }
    char buffer[128];
    for (uint32_t i = 0; i < model.header.n_layer; ++i) {
        if (binding) model.layers.emplace_back();
        rwkv_layer &layer = model.layers[i];
        const size_t offset = (size_t)snprintf(buffer, sizeof(buffer), "blocks.%u.", i);
        const auto key = [&](const char *suffix) {
            snprintf(buffer + offset, sizeof(buffer) - offset, "%s", suffix);
            return buffer;
        };
        RWKV_ENSURE(0, callback(key("ln1.weight"), layer.ln1_weight), false, nullptr);
        RWKV_ENSURE(0, callback(key("ln1.bias"), layer.ln1_bias), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.time_mix_k"), layer.att_time_mix_k), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.time_mix_v"), layer.att_time_mix_v), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.time_mix_r"), layer.att_time_mix_r), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.time_first"), layer.att_time_first), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.time_decay"), layer.att_time_decay), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.key.weight"), layer.att_key), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.value.weight"), layer.att_value), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.receptance.weight"), layer.att_receptance), false, nullptr);
        RWKV_ENSURE(0, callback(key("att.output.weight"), layer.att_output), false, nullptr);
        RWKV_ENSURE(0, callback(key("ln2.weight"), layer.ln2_weight), false, nullptr);
        RWKV_ENSURE(0, callback(key("ln2.bias"), layer.ln2_bias), false, nullptr);
        RWKV_ENSURE(0, callback(key("ffn.time_mix_k"), layer.ffn_time_mix_k), false, nullptr);
        RWKV_ENSURE(0, callback(key("ffn.time_mix_r"), layer.ffn_time_mix_r), false, nullptr);
        RWKV_ENSURE(0, callback(key("ffn.key.weight"), layer.ffn_key), false, nullptr);
        RWKV_ENSURE(0, callback(key("ffn.value.weight"), layer.ffn_value), false, nullptr);
        RWKV_ENSURE(0, callback(key("ffn.receptance.weight"), layer.ffn_receptance), false, nullptr);
    }

    RWKV_ENSURE(0, callback("ln_out.weight", model.ln_out_weight), false, nullptr);
    RWKV_ENSURE(0, callback("ln_out.bias", model.ln_out_bias), false, nullptr);
    RWKV_ENSURE(0, callback("head.weight", model.head), false, nullptr);
    return true;
}

bool rwkv_instance_from_file(const char *file_path, rwkv_instance &instance) {
    try {
        return rwkv_load(file_path, instance);
    } catch (const std::bad_alloc &) {
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_ALLOC, false, false, "Out of memory while loading %s",
                    file_path);
    }
    return false;
}

} // namespace qmre::rwkv
