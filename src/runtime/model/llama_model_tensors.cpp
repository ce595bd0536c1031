// Weight tensors: creation per architecture with shape checks, placement (GPU device,
// the CPU device's extra buffer types, plain CPU memory or the mapped file) and loading.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"

// free accepts null, so a buffer that was resized to zero needs no check here.
llama_host_buffer::~llama_host_buffer() { free(data); }

// Discards the old contents instead of keeping them as realloc would: the block is freed before
// the new one is requested, so the two never coexist and pointers into the old block are dead
// after any call. A size of 0 leaves data null and size 0.
void llama_host_buffer::resize(size_t n) {
    free(data);
    data = nullptr;
    size = 0;
    if (n == 0) return;
    data = malloc(n);
    // size is set only once the memory is there, so a failed allocation stops here with size still
    // 0.
    LLAMA_ASSERT(data);
    size = n;
}

// Works on counts and sizes alone and touches no device. Every device index starts at -1, meaning
// host, and is set only where n_gpu_layers reaches that far. With no devices the result is
// returned early with all blocks at -1. tensor_split may be null; otherwise it must hold an entry
// for each device considered.
llama_gpu_placement llama_gpu_split(int n_layer, int n_gpu_layers, int main_gpu, const float *tensor_split,
                                    const std::vector<size_t> &device_memory) {
    llama_gpu_placement p;
    if (n_layer < 0) n_layer = 0;
    p.layer_device.assign((size_t)n_layer, -1);
    // Devices past LLAMA_MAX_DEVICES get nothing. The caller cuts its device list to the same
    // limit, so the indices returned here fit that list.
    const int n_devices = (int)std::min<size_t>(device_memory.size(), LLAMA_MAX_DEVICES);
    if (n_devices == 0) return p;

    // An out-of-range main_gpu falls back to device 0 and is only flagged, which lets the caller
    // issue the warning.
    p.main_gpu_valid = main_gpu >= 0 && main_gpu < n_devices;
    p.main_device = p.main_gpu_valid ? main_gpu : 0;

    // the proportions: the caller's where any is usable, else the devices' memory
    std::vector<double> share((size_t)n_devices, 0.0);
    // The proportions are relative and need not add up to 1, since they are divided by their sum
    // later: {3, 1} and {0.75, 0.25} give the same split.
    double total = 0.0;
    if (tensor_split) {
        for (int d = 0; d < n_devices; ++d) {
            const float v = tensor_split[d];
            // A negative, zero, infinite or NaN entry counts as a share of 0, so that device is
            // skipped while the other entries still apply.
            if (std::isfinite(v) && v > 0.0f) share[(size_t)d] = v;
            total += share[(size_t)d];
        }
    }
    // Written as !(total > 0.0) so that a NaN sum would also land here. All shares are
    // overwritten, so nothing of the caller's proportions is mixed with the memory sizes.
    if (!(total > 0.0) || !std::isfinite(total)) {
        total = 0.0;
        for (int d = 0; d < n_devices; ++d) {
            share[(size_t)d] = (double)device_memory[(size_t)d];
            total += share[(size_t)d];
        }
    }
    // Devices that all report zero memory get equal shares, which also keeps the division below
    // from dividing by zero.
    if (!(total > 0.0)) {
        std::fill(share.begin(), share.end(), 1.0);
        total = n_devices;
    }

    // the last n_off blocks, dealt out first to last by the cumulative proportions
    const int n_off = std::max(0, std::min(n_gpu_layers, n_layer));
    // Offloading takes the blocks nearest the output, so the blocks left on the host are always
    // the leading ones. llm_load_tensors derives its own start index the same way, and the two
    // must agree.
    const int first = n_layer - n_off;
    double cum = 0.0;
    int j = 0;
    // Rounding the running sum, not each share, keeps the parts adding up to n_off. With 32
    // blocks, n_gpu_layers = 10 and shares {3, 1}, first is 22; device 0 ends at lround(7.5) = 8
    // and takes blocks 22 to 29, and device 1 takes 30 and 31. The last device ends at n_off
    // outright, so no block is lost to rounding.
    for (int d = 0; d < n_devices; ++d) {
        cum += share[(size_t)d];
        const int end = d == n_devices - 1 ? n_off : (int)std::lround(cum / total * n_off);
        for (; j < std::min(end, n_off); ++j) p.layer_device[(size_t)(first + j)] = d;
    }
    // Counts above n_layer switch on one further item each, all on the main device. For 32 blocks,
    // 33 adds the output group, 34 the V cache and 35 the K cache.
    if (n_gpu_layers > n_layer) p.output_device = p.main_device;
    if (n_gpu_layers > n_layer + 1) p.v_cache_device = p.main_device;
    if (n_gpu_layers > n_layer + 2) p.k_cache_device = p.main_device;
    return p;
}

// Collects the devices through a flag per index, so a device holding several things appears once
// and the result keeps the order of gpu_devs. A registered device that was given nothing is left
// out.
std::vector<ggml_backend_dev_t> llama_model::devices_in_use() const {
    std::vector<int> used(gpu_devs.size(), 0);
    auto mark = [&](int d) {
        // The range check drops the -1 of parts that stay on the host.
        if (d >= 0 && (size_t)d < used.size()) used[(size_t)d] = 1;
    };
    for (int d : gpu_placement.layer_device) mark(d);
    mark(gpu_placement.output_device);
    mark(gpu_placement.v_cache_device);
    mark(gpu_placement.k_cache_device);
    std::vector<ggml_backend_dev_t> out;
    for (size_t d = 0; d < used.size(); ++d) {
        if (used[d]) out.push_back(gpu_devs[d]);
    }
    return out;
}

// Null stands for the host: a device of -1 or out of range yields null, and llm_load_tensors uses
// that to decide whether a weight takes device memory.
ggml_backend_buffer_type_t llama_model::gpu_buffer_type(int device) const {
    if (device < 0 || (size_t)device >= gpu_devs.size()) return nullptr;
    return ggml_backend_dev_buffer_type(gpu_devs[(size_t)device]);
}

// Needs model.arch and model.hparams filled in. It creates headers for all weights first, then
// decides where each one's data goes, allocates that memory, and only then loads. Failures on the
// way are raised as exceptions, which leave the model partly filled.
void llm_load_tensors(llama_model_loader &ml, llama_model &model, int n_gpu_layers, int main_gpu,
                      const float *tensor_split, bool use_mlock, llama_progress_callback progress_callback,
                      void *progress_callback_user_data) {
    model.t_start_us = ggml_time_us();

    // A reference, bound before the context exists: ggml_init below assigns model.ctx, and the
    // lambdas that use ctx see the new value.
    auto &ctx = model.ctx;
    auto &hparams = model.hparams;

    model.n_gpu_layers = n_gpu_layers;

    // These two sums serve only the log lines. Headers always count in ctx_size; the padded data
    // counts in mmapped_size with a mapping and in ctx_size without one.
    size_t ctx_size = 0;
    size_t mmapped_size = 0;
    for (int i = 0; i < ml.n_tensors; i++) {
        ggml_tensor *meta = ml.get_tensor_meta(ml.get_tensor_name(i));
        ctx_size += ggml_tensor_overhead();
        (ml.use_mmap ? mmapped_size : ctx_size) += ggml_nbytes_pad(meta);
    }

    LLAMA_LOG_INFO("%s: ggml ctx size = %7.2f MiB\n", __func__, ctx_size / 1024.0 / 1024.0);

    // The weight context holds tensor headers only; the data lives in backend buffers
    // or in the mapped file.
    const size_t header_size = (size_t)(ml.n_tensors + 1) * ggml_tensor_overhead();
    // The context is built inside this buffer, so the buffer must outlive it and must not be
    // resized again: a resize would free every tensor header.
    model.buf.resize(header_size);
    if (use_mlock) {
        model.buf_lock.attach(model.buf.data);
        model.buf_lock.extend_to(model.buf.size);
    }
    {
        // With no_alloc, new tensors start without data. The loader depends on this, because a
        // tensor that still has no memory is the one it points into the mapping.
        ggml_init_params params = {
            /*.mem_size   =*/model.buf.size,
            /*.mem_buffer =*/model.buf.data,
            /*.no_alloc   =*/true,
        };
        model.ctx = ggml_init(params);
        if (!model.ctx) {
            throw std::runtime_error(llama_format_string("ggml_init() failed"));
        }
    }

    // The GPU devices and which of them takes what.
    model.gpu_devs = qmre::ggml_bridge::gpu_devices();
    // Cut to the limit before the split, so that a device index means the same in gpu_devs and in
    // gpu_placement.
    if (model.gpu_devs.size() > LLAMA_MAX_DEVICES) model.gpu_devs.resize(LLAMA_MAX_DEVICES);
    {
        std::vector<size_t> memory;
        for (ggml_backend_dev_t dev : model.gpu_devs) {
            size_t free_mem = 0, total_mem = 0;
            ggml_backend_dev_memory(dev, &free_mem, &total_mem);
            // Total memory is used, not free memory, so the default split does not shift with what
            // else is occupying the devices at the moment.
            memory.push_back(total_mem);
        }
        model.gpu_placement = llama_gpu_split((int)hparams.n_layer, n_gpu_layers, main_gpu, tensor_split, memory);
    }
    const bool gpu = !model.gpu_devs.empty();

    // Both stay CPU when there is no GPU device, so the placement lambdas below return CPU for
    // everything, however large n_gpu_layers is.
    enum ggml_backend_type llama_backend_offload = GGML_BACKEND_CPU;
    enum ggml_backend_type llama_backend_offload_split = GGML_BACKEND_CPU;
    if (gpu) {
        const int main_device = model.gpu_placement.main_device;
        if (!model.gpu_placement.main_gpu_valid) {
            LLAMA_LOG_WARN("%s: cannot use main_gpu=%d: there are only %zu GPU devices; using device %d instead\n",
                           __func__, main_gpu, model.gpu_devs.size(), main_device);
        }
        LLAMA_LOG_INFO("%s: using %s for GPU acceleration\n", __func__,
                       ggml_backend_dev_name(model.gpu_devs[(size_t)main_device]));
        llama_backend_offload = GGML_BACKEND_GPU;
        llama_backend_offload_split = GGML_BACKEND_GPU_SPLIT;
    }
    // the device of each offloaded weight: its block's, or the main device's
    std::unordered_map<const ggml_tensor *, int> tensor_device;

    // The matrices that feed a matrix product: candidates for the extra buffer types.
    std::set<const ggml_tensor *> mat_weights;

    // Shared state that create reads: it must be set before a group with a GPU placement is
    // created, which output_placement and create_blocks do.
    int cur_device = -1; // the device of the group being created
    auto create = [&](const std::string &name, const std::vector<int64_t> &ne, ggml_backend_type backend) {
        ggml_tensor *t = ml.create_tensor(ctx, name, ne, backend);
        model.tensor_backend[t] = backend;
        // Only offloaded weights are entered, so a tensor missing from tensor_device is a host
        // tensor. The token embeddings are created while cur_device is still -1, and this
        // condition keeps them out.
        if (backend != GGML_BACKEND_CPU) tensor_device[t] = cur_device;
        return t;
    };
    auto create_mat = [&](const std::string &name, const std::vector<int64_t> &ne, ggml_backend_type backend) {
        ggml_tensor *t = create(name, ne, backend);
        // Norms, biases and embeddings go through plain create and are therefore not offered to
        // the extra buffer types later.
        mat_weights.insert(t);
        return t;
    };

    {
        const int64_t n_embd = hparams.n_embd;
        const int64_t n_embd_gqa = hparams.n_embd_gqa();
        const int64_t n_layer = hparams.n_layer;
        const int64_t n_vocab = hparams.n_vocab;
        const int64_t n_ff = hparams.n_ff;
        const int64_t n_ctx_train = hparams.n_ctx_train;
        // Width of the fused projection: n_embd for Q plus n_embd_gqa each for K and V. With
        // n_embd = 4096 and n_embd_gqa = 1024 it is 6144.
        const int64_t n_qkv = n_embd + 2 * n_embd_gqa;
        const auto tn = LLM_TN(model.arch);

        // output group placement
        ggml_backend_type backend_norm = GGML_BACKEND_CPU;
        ggml_backend_type backend_output = GGML_BACKEND_CPU;
        auto output_placement = [&]() {
            cur_device = model.gpu_placement.output_device;
            // The same condition under which llama_gpu_split sets output_device, so a GPU
            // placement here comes with a valid device.
            if (n_gpu_layers > (int)n_layer) {
                backend_norm = llama_backend_offload;
                backend_output = llama_backend_offload_split;
            }
        };
        // First offloaded block: 32 blocks with n_gpu_layers = 10 give 22. A count above n_layer
        // makes this negative and offloads every block; a count of 0 gives n_layer and offloads
        // none.
        const int i_gpu_start = (int)n_layer - n_gpu_layers;
        auto block_backend = [&](int i) {
            return i < i_gpu_start ? GGML_BACKEND_CPU : llama_backend_offload;
        };
        auto block_backend_split = [&](int i) {
            return i < i_gpu_start ? GGML_BACKEND_CPU : llama_backend_offload_split;
        };

        // Rejects an unsupported architecture before any layer or tensor is created. A new
        // architecture has to be added both here and to the switch that creates the tensors.
        switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_FALCON:
        case LLM_ARCH_MPT:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_PERSIMMON:
        case LLM_ARCH_STABLELM: break;
        default: throw std::runtime_error("unknown architecture");
        }
        // every block has tensors: a larger count can only come from a damaged file
        if (n_layer > ml.n_tensors) {
            throw std::runtime_error(llama_format_string("%s: invalid n_layer: %u for a file of %d tensors", __func__,
                                                         hparams.n_layer, ml.n_tensors));
        }
        // Sized once: the creation lambdas receive references to these elements, which another
        // resize could invalidate.
        model.layers.resize(n_layer);

        // The groups several architectures share, each created in its own order.
        auto create_output = [&](bool with_norm_bias) {
            output_placement();
            model.output_norm = create(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, backend_norm);
            if (with_norm_bias) {
                model.output_norm_bias = create(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, backend_norm);
            }
            model.output = create_mat(tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, backend_output);
        };
        // every block in turn, with the placement of its layer
        auto create_blocks = [&](const auto &create_block) {
            for (int i = 0; i < (int)n_layer; ++i) {
                cur_device = model.gpu_placement.layer_device[(size_t)i];
                create_block(model.layers[i], i, block_backend(i), block_backend_split(i));
            }
        };
        auto create_attn_norm = [&](llama_layer &layer, int i, ggml_backend_type backend, bool with_bias) {
            layer.attn_norm = create(tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd}, backend);
            if (with_bias) layer.attn_norm_bias = create(tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd}, backend);
        };
        // separate Q, K and V projections and the output projection
        auto create_attn_qkvo = [&](llama_layer &layer, int i, ggml_backend_type backend_split) {
            // Shapes follow ggml's order, input width first and output width second. K and V map
            // n_embd to n_embd_gqa, which is narrower than n_embd when several query heads share
            // one K/V head.
            layer.attn_q = create_mat(tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd}, backend_split);
            layer.attn_k = create_mat(tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_gqa}, backend_split);
            layer.attn_v = create_mat(tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_gqa}, backend_split);
            layer.attn_output = create_mat(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd}, backend_split);
        };
        // the fused projection and the output projection, without biases
        auto create_attn_fused = [&](llama_layer &layer, int i, ggml_backend_type backend_split) {
            layer.attn_qkv = create_mat(tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_qkv}, backend_split);
            layer.attn_output = create_mat(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd}, backend_split);
        };
        // the feed-forward matrices: the gate (when gated), down and up
        auto create_ffn = [&](llama_layer &layer, int i, ggml_backend_type backend_split, bool gated) {
            if (gated) layer.ffn_gate = create_mat(tn(LLM_TENSOR_FFN_GATE, "weight", i), {n_embd, n_ff}, backend_split);
            // The down projection reverses the dimensions of the gate and up matrices, since it
            // brings n_ff back to n_embd.
            layer.ffn_down = create_mat(tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd}, backend_split);
            layer.ffn_up = create_mat(tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff}, backend_split);
        };

        // every architecture starts with the token embeddings
        model.token_embd = create(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, GGML_BACKEND_CPU);

        switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_BAICHUAN: {
            create_output(false);
            create_blocks([&](llama_layer &layer, int i, ggml_backend_type backend, ggml_backend_type backend_split) {
                create_attn_norm(layer, i, backend, false);
                create_attn_qkvo(layer, i, backend_split);
                layer.ffn_norm = create(tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, backend);
                create_ffn(layer, i, backend_split, true);
            });
        } break;
        case LLM_ARCH_FALCON: {
            create_output(true);
            create_blocks([&](llama_layer &layer, int i, ggml_backend_type backend, ggml_backend_type backend_split) {
                create_attn_norm(layer, i, backend, true);
                // The second attention norm is optional, so the file is asked before anything is
                // created. Only the weight is looked up; its bias is expected to come with it.
                if (gguf_find_tensor(ml.gguf_ctx, tn(LLM_TENSOR_ATTN_NORM_2, "weight", i).c_str()) >= 0) {
                    layer.attn_norm_2 = create(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), {n_embd}, backend);
                    layer.attn_norm_2_bias = create(tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), {n_embd}, backend);
                }
                create_attn_fused(layer, i, backend_split);
                // No feed-forward norm is created for this architecture, and the feed-forward part
                // has no gate.
                create_ffn(layer, i, backend_split, false);
            });
        } break;
        // The one group here whose norms, projections and output all come without biases while Q,
        // K and V are fused.
        case LLM_ARCH_MPT: {
            create_output(false);
            create_blocks([&](llama_layer &layer, int i, ggml_backend_type backend, ggml_backend_type backend_split) {
                create_attn_norm(layer, i, backend, false);
                create_attn_fused(layer, i, backend_split);
                layer.ffn_norm = create(tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, backend);
                create_ffn(layer, i, backend_split, false);
            });
        } break;
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_PERSIMMON: {
            if (model.arch == LLM_ARCH_STARCODER) {
                // One row of n_embd values for each of the n_ctx_train positions.
                model.position_embd =
                    create(tn(LLM_TENSOR_POSITION_EMBD, "weight"), {n_embd, n_ctx_train}, GGML_BACKEND_CPU);
            }
            if (model.arch == LLM_ARCH_BLOOM) {
                model.token_embd_norm = create(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight"), {n_embd}, GGML_BACKEND_CPU);
                model.token_embd_norm_bias = create(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias"), {n_embd}, GGML_BACKEND_CPU);
            }
            // All blocks and the output group may be offloaded, but not the K/V cache. With 36
            // blocks, 37 is accepted and 38 is refused, before the output and block tensors are
            // created.
            if (model.arch == LLM_ARCH_PERSIMMON && n_gpu_layers > (int)n_layer + 1) {
                LLAMA_LOG_ERROR("%s: CUDA backend missing Persimmon CUDA ops, can offload at most %ld layers. See: "
                                "the known issues of Persimmon offload\n",
                                __func__, (long)n_layer + 1);
                throw std::runtime_error("Persimmon CUDA offload failed");
            }
            create_output(true);
            create_blocks([&](llama_layer &layer, int i, ggml_backend_type backend, ggml_backend_type backend_split) {
                create_attn_norm(layer, i, backend, true);
                layer.attn_qkv = create_mat(tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_qkv}, backend_split);
                // Biases are vectors and take the plain placement, while the matrix they belong to
                // takes the split one. Both end up on the same device, as cur_device does not
                // change within a block.
                layer.attn_qkv_bias = create(tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_qkv}, backend);
                layer.attn_output = create_mat(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd}, backend_split);
                layer.attn_output_bias = create(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), {n_embd}, backend);
                // The two conditions on the architecture are complementary: each block gets
                // exactly one feed-forward norm, created before the feed-forward matrices or, for
                // Persimmon, after them.
                if (model.arch != LLM_ARCH_PERSIMMON) {
                    layer.ffn_norm = create(tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, backend);
                    layer.ffn_norm_bias = create(tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd}, backend);
                }
                layer.ffn_down = create_mat(tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd}, backend_split);
                layer.ffn_down_bias = create(tn(LLM_TENSOR_FFN_DOWN, "bias", i), {n_embd}, backend);
                layer.ffn_up = create_mat(tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff}, backend_split);
                layer.ffn_up_bias = create(tn(LLM_TENSOR_FFN_UP, "bias", i), {n_ff}, backend);
                if (model.arch == LLM_ARCH_PERSIMMON) {
                    layer.ffn_norm = create(tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, backend);
                    layer.ffn_norm_bias = create(tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd}, backend);
                    // The length is a constant here and does not come from hparams, so these four
                    // norms must have exactly this length in the file to pass the shape check.
                    layer.attn_q_norm = create(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), {64}, backend);
                    layer.attn_q_norm_bias = create(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), {64}, backend);
                    layer.attn_k_norm = create(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), {64}, backend);
                    layer.attn_k_norm_bias = create(tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), {64}, backend);
                }
            });
        } break;
        case LLM_ARCH_STABLELM: {
            // the output norm's bias comes first here
            output_placement();
            model.output_norm_bias = create(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, backend_norm);
            model.output_norm = create(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, backend_norm);
            model.output = create_mat(tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, backend_output);
            // Only the norms carry biases; the attention and feed-forward matrices have none.
            create_blocks([&](llama_layer &layer, int i, ggml_backend_type backend, ggml_backend_type backend_split) {
                create_attn_norm(layer, i, backend, true);
                create_attn_qkvo(layer, i, backend_split);
                layer.ffn_norm = create(tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, backend);
                layer.ffn_norm_bias = create(tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd}, backend);
                create_ffn(layer, i, backend_split, true);
            });
        } break;
        default: throw std::runtime_error("unknown architecture");
        }
    }

    ml.done_getting_tensors();

    // GPU memory of the offloaded weights: what goes to a device
    size_t vram_weights = 0;
    for (const auto &it : tensor_device) {
        // Counts only weights whose device really yields a buffer type, matching the test that the
        // memory plan below applies.
        if (model.gpu_buffer_type(it.second)) vram_weights += ggml_nbytes(it.first);
    }
    model.vram_weights = vram_weights;

    {
        const int n_layer = (int)hparams.n_layer;
        // The sum of the first two is headers plus all data, with or without a mapping, so
        // subtracting the offloaded bytes leaves the host's share. It cannot go below zero,
        // because the data was counted padded and is subtracted unpadded.
        const size_t mem_required = ctx_size + mmapped_size - vram_weights;
        LLAMA_LOG_INFO("%s: mem required  = %7.2f MiB\n", __func__, mem_required / 1024.0 / 1024.0);

        const int n_gpu = std::min(n_gpu_layers, n_layer);
        LLAMA_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, n_gpu);
        if (n_gpu_layers > n_layer) {
            LLAMA_LOG_INFO("%s: offloading non-repeating layers to GPU\n", __func__);
        }
        // The three extra steps are the output group, the V cache and the K cache. With 32 blocks,
        // n_gpu_layers = 99 is reported as 35/35.
        const int max_backend_supported_layers = n_layer + 3;
        const int max_offloadable_layers = n_layer + 3;
        LLAMA_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", __func__,
                       std::min(n_gpu_layers, max_offloadable_layers), max_backend_supported_layers);
        LLAMA_LOG_INFO("%s: VRAM used: %.2f MiB\n", __func__, vram_weights / 1024.0 / 1024.0);
    }

    // every tensor of the file, in file order
    for (int i = 0; i < ml.n_tensors; ++i) {
        // Looks up by name in the weight context, so every tensor of the file must have been
        // created by now.
        ggml_tensor *cur = ggml_get_tensor(ctx, ml.get_tensor_name(i));
        model.named_tensors.emplace_back(ggml_get_name(cur), cur);
        model.file_offsets[cur] = ml.file_offset(ggml_get_name(cur));
    }
    model.file_size = ml.file.size;

    // Memory of every weight that is not left in the mapped file: the GPU device's
    // buffer, the first extra buffer type that accepts a matrix, or plain CPU memory.
    {
        std::vector<std::pair<ggml_tensor *, ggml_backend_buffer_type_t>> plan;
        for (const auto &nt : model.named_tensors) {
            ggml_tensor *t = nt.second;
            // Null means no choice yet. A weight with device memory is settled first and is never
            // offered to the extra buffer types; a host matrix is offered and may be turned down.
            ggml_backend_buffer_type_t buft = nullptr;
            auto dev = tensor_device.find(t);
            if (dev != tensor_device.end() && model.gpu_buffer_type(dev->second)) {
                buft = model.gpu_buffer_type(dev->second);
            } else if (mat_weights.count(t)) {
                buft = qmre::ggml_bridge::matmul_weight_buffer_type(t);
            }
            // With a mapping, a norm on the host keeps a null type and is left out of the plan.
            // Without one it gets plain CPU memory, because the loader can then only read into
            // tensors that have memory.
            if (!buft && !ml.use_mmap) buft = qmre::ggml_bridge::cpu_buffer_type();
            if (buft) plan.emplace_back(t, buft); // otherwise it stays in the mapped file
        }
        // Must run before load_all_data, which tells by the presence of memory whether to copy a
        // tensor's data or to point it into the mapping.
        llama_alloc_weight_buffers(plan, use_mlock, model.bufs, model.bufs_locks);
    }

    ml.load_all_data(ctx, progress_callback, progress_callback_user_data, use_mlock ? &model.mapping_lock : nullptr,
                     model.bufs);

    // Reported after load_all_data has returned, so completion is not announced while weights are
    // still being placed.
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }
    // Must stay ahead of the move below: ml.mapping is passed so that the buffer over the mapped
    // file is left out of the first figure, and after the move it would be null.
    LLAMA_LOG_INFO("%s: weights in own buffers = %7.2f MiB, left mapped = %7.2f MiB\n", __func__,
                   llama_weight_buffers_size(model.bufs, ml.mapping.get()) / 1024.0 / 1024.0,
                   ml.n_bytes_mapped / 1024.0 / 1024.0);

    // Weights left in the mapped file point straight into it, so the mapping has to live as long
    // as the model. Left with the loader, it would be destroyed along with it and those pointers
    // would dangle.
    model.mapping = std::move(ml.mapping);

    // the first decode replaces the context's copy of this time (page faults of the mapping come later)
    model.t_load_us = ggml_time_us() - model.t_start_us;
}
