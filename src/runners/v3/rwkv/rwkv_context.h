// An RWKV context: the state and logits tensors of one evaluator, its serial graph and
// the sequence graph of the last run length, on a model instance that clones share.
#pragma once

#include <memory>
#include <vector>

#include "runners/v3/rwkv/rwkv.h"
#include "runners/v3/rwkv/rwkv_graph.h"
#include "runners/v3/rwkv/rwkv_model.h"

struct rwkv_context {
    std::shared_ptr<qmre::rwkv::rwkv_instance> instance;
    // The state and logits tensors and their views.
    qmre::rwkv::rwkv_ggml_context ctx;
    ggml_tensor *input_state = nullptr;
    std::vector<qmre::rwkv::rwkv_layer_state> input_layers;
    ggml_tensor *output_state = nullptr;
    std::vector<qmre::rwkv::rwkv_layer_state> output_layers;
    ggml_tensor *logits = nullptr;
    uint32_t n_threads = 0;

    qmre::rwkv::rwkv_graph serial_graph;
    size_t sequence_len = 0;
    qmre::rwkv::rwkv_graph sequence_graph;

    uint32_t last_error = 0;
    bool print_errors = true;

    // Kept here for the generation service, which alone sets and reads them: the state of
    // its next evaluation (null: the fresh state), its output state and logits buffers.
    float *state_in = nullptr;
    float *state_out = nullptr;
    float *logits_out = nullptr;

    size_t gpu_layers = 0;
};
