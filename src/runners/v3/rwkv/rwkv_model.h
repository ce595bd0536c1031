// The RWKV model: its parameters by block, the instance that holds the weights, and the
// loader that reads a model file into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "runners/v3/rwkv/rwkv_file.h"

namespace qmre::rwkv {

// The parameters of one block, as tensors of the weights (T = ggml_tensor *) or as their
// shapes while a graph is only estimated.
template <class T>
struct rwkv_layer_t {
    T ln1_weight{};
    T ln1_bias{};

    // time mixing
    T att_time_mix_k{};
    T att_time_mix_v{};
    T att_time_mix_r{};
    T att_time_first{};
    T att_time_decay{};
    T att_key{};
    T att_value{};
    T att_receptance{};
    T att_output{};

    T ln2_weight{};
    T ln2_bias{};

    // channel mixing
    T ffn_time_mix_k{};
    T ffn_time_mix_r{};
    T ffn_key{};
    T ffn_value{};
    T ffn_receptance{};
};

// The parameters of a whole model.
template <class T>
struct rwkv_params_t {
    T emb{};
    T ln0_weight{};
    T ln0_bias{};
    // One entry per block once the parameters are bound.
    std::vector<rwkv_layer_t<T>> layers;
    T ln_out_weight{};
    T ln_out_bias{};
    T head{};
};

using rwkv_layer = rwkv_layer_t<ggml_tensor *>;

struct rwkv_model : rwkv_params_t<ggml_tensor *> {
    rwkv_file_header header{};
};

// The weights of a model: tensor records in per-buffer contexts, data in backend buffers
// (matrices in the CPU device's repacking buffer types where they are accepted).
struct rwkv_weights_arena {
    std::vector<rwkv_ggml_context> parts;
};

// Device memory of offloaded weights, released with the instance.
struct rwkv_device_buffers {
    std::vector<ggml_backend_buffer_t> buffers;
    rwkv_device_buffers() = default;
    rwkv_device_buffers(const rwkv_device_buffers &) = delete;
    rwkv_device_buffers &operator=(const rwkv_device_buffers &) = delete;
    ~rwkv_device_buffers() {
        for (ggml_backend_buffer_t b : buffers) ggml_backend_buffer_free(b);
    }
};

// Where a matrix's data lies in the model file: matrices keep the file's type, and those in
// a repacking buffer cannot be read back, so an offload reads them from the file again.
struct rwkv_matrix_source {
    int64_t offset = 0;
    size_t size = 0;
};

struct rwkv_instance {
    rwkv_weights_arena ctx;
    rwkv_model model;
    // Height of the first "blocks.0.ffn.key.weight" record: the feed-forward width.
    size_t ffn_key_size = 0;

    // the model file, its size when it was read, and where each matrix came from
    std::string path;
    int64_t file_size = 0;
    std::unordered_map<const ggml_tensor *, rwkv_matrix_source> sources;
    // the matrices moved to GPU devices, and a count of the moves: a graph made before the
    // last move is made again before it is computed
    rwkv_device_buffers device;
    uint32_t placement = 0;
};

// Supplies the tensor of a key into a field; false when it cannot.
using rwkv_param_callback = std::function<bool(const char *key, ggml_tensor *&field)>;

// Binds every parameter of the model, in the order of the model file's parameter table:
// the embedding and the first norm, then block after block, then the last norm and the
// head. Stops at the first failure.
bool rwkv_set_params(rwkv_model &model, const rwkv_param_callback &callback);

// Reads a model file into the instance. On failure the instance is left as it was.
bool rwkv_instance_from_file(const char *file_path, rwkv_instance &instance);

} // namespace qmre::rwkv
