// Model load and context: the size class and the 34B and 70B rules, the feed-forward
// width, the model description, the weights with their placement, and the context with
// its key-value cache and the memory of its graphs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "runtime/model/llama_model_loader.h"

namespace {

const char *const LOAD_FN = "llama_v3_model_load_internal";

// The switch has no default, so a version word outside the known containers falls through to
// "unknown" instead of failing here.
const char *file_version_name(llama_v3_file_version version) {
    switch (version) {
    case LLAMA_V3_FILE_VERSION_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
    case LLAMA_V3_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
    case LLAMA_V3_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
    case LLAMA_V3_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
    case LLAMA_V3_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// Exact layer counts are matched first, so 26 layers is 3B although it is below 33. Any other
// count up to 32 is taken as 7B, and a count such as 33 or 50 is unknown and refused by the
// caller. 80 layers gives 65B here even for a 70B file; llama_v3_decide_sizes separates the two
// afterwards.
e_model3 model_type_of(uint32_t n_layer) {
    switch (n_layer) {
    case 26: return MODEL3_3B;
    case 40: return MODEL3_13B;
    case 60: return MODEL3_30B;
    case 48: return MODEL3_34B;
    case 80: return MODEL3_65B;
    default: return n_layer <= 32 ? MODEL3_7B : MODEL3_UNKNOWN;
    }
}

// Throws and never returns, so code after a failed check can rely on the checked value. The
// exported load function catches the exception and deletes the half-built model.
[[noreturn]] void refuse(const std::string &what) { throw std::runtime_error("llama: " + what); }

// The notices for files of the older generations, whose quantised layouts changed since.
void print_format_notices(llama_v3_file_version version, uint32_t ftype) {
    // Both notices only print; the load goes on after them. They are independent: a Q4_0 file in
    // ggjt v1 gets both, a Q8_0 file in ggjt v1 gets only the second, and a file of either kind in
    // ggjt v3 gets none.
    if (version < LLAMA_V3_FILE_VERSION_GGJT_V2 && ftype != LLAMA_V3_FTYPE_ALL_F32 &&
        ftype != LLAMA_V3_FTYPE_MOSTLY_F16 && ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
        printf("\nthis format is no longer supported (see the change of quantised layouts of format 1405: convert "
               "the model again from its original weights)");
    }
    if (version < LLAMA_V3_FILE_VERSION_GGJT_V3 &&
        (ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
         ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0)) {
        printf("\nthis format is no longer supported (see the change of quantised layouts of format 1508: convert "
               "the model again from its original weights)");
    }
    // The texts end without a newline, so a buffered stdout could hold them back until much later.
    fflush(stdout);
}

} // namespace

const char *llama_v3_model_type_name(e_model3 type) {
    switch (type) {
    case MODEL3_3B: return "3B";
    case MODEL3_7B: return "7B";
    case MODEL3_13B: return "13B";
    case MODEL3_30B: return "30B";
    case MODEL3_34B: return "34B";
    case MODEL3_65B: return "65B";
    case MODEL3_70B: return "70B";
    default: return "unknown";
    }
}

// Also runs on a model whose load stopped halfway, so each step must cope with parts that were
// never made. The mapping is a member and is destroyed after this body, which is what keeps it
// valid while the buffers over it are freed.
llama_v3_model::~llama_v3_model() {
    // The tensor headers lie in buf, which the model owns: ggml_free releases the context but not
    // memory that was handed to ggml_init.
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    bufs_locks.clear(); // unlock before the memory goes
    // the weight buffers (their memory, or the wrapper over the mapping) go before the
    // mapping they may point into
    for (ggml_backend_buffer_t b : bufs) ggml_backend_buffer_free(b);
    bufs.clear();
}

// Turns the file's hyper-parameters into a usable set and returns the feed-forward width n_ff. It
// writes model.type, n_head_kv and, for 70B, ffn_mult, so it must run after hparams are copied
// from the file and before any tensor shape is computed. Sizes that do not fit together end in an
// exception.
uint32_t llama_v3_decide_sizes(llama_v3_model &model, int n_gqa) {
    llama_v3_hparams &hparams = model.hparams;
    model.type = model_type_of(hparams.n_layer);
    if (model.type == MODEL3_UNKNOWN) {
        refuse(llama_util_format_string("unsupported model size: no LLaMA model has %u layers", hparams.n_layer));
    }
    // The caller's n_gqa is overridden for this size, before it is checked and used as a divisor
    // below.
    if (model.type == MODEL3_34B) {
        fprintf(stderr, "%s: Applying QMRE Patch for 34B model, setting GQA to 8\n", LOAD_FN);
        n_gqa = 8;
    }
    // 65B and 70B files both have 80 layers, so n_mult tells them apart: a value above 4095 other
    // than 5504 means grouped attention. With n_mult 4096 the group count becomes 8; with 256 or
    // 5504 the caller's n_gqa stands, and a caller who passes 8 still gets the 70B rules further
    // down.
    if (model.type == MODEL3_65B && hparams.n_mult != 5504 && hparams.n_mult > 4095) {
        fprintf(stderr, "%s: Applying QMRE Patch for 70B model, setting GQA to 8\n", LOAD_FN);
        n_gqa = 8;
    }
    // Sizes that no graph can use are refused here rather than at the first evaluation.
    if (hparams.n_embd == 0) refuse("invalid n_embd: 0");
    // The zero tests come before the remainders and divisions below, where n_head and n_mult are
    // divisors and a zero would be undefined behaviour.
    if (hparams.n_head == 0) refuse("invalid n_head: 0");
    if (hparams.n_mult == 0) refuse("invalid n_mult: 0");
    // The sign is tested first: a zero would divide by zero, and a negative value would become a
    // huge unsigned number in the cast. With 64 heads a group count of 8 passes and leaves 8
    // key-value heads; 32 heads with 5 is refused.
    if (n_gqa <= 0 || hparams.n_head % (uint32_t)n_gqa != 0) {
        refuse(llama_util_format_string("invalid n_gqa: %d, must divide n_head %u", n_gqa, hparams.n_head));
    }
    if (hparams.n_embd % hparams.n_head != 0) {
        refuse(llama_util_format_string("invalid n_embd: %u, must be a multiple of n_head %u", hparams.n_embd,
                                        hparams.n_head));
    }
    // The file stores the rotary width separately, but it has to equal the width of one head: 4096
    // / 32 = 128, for example.
    if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
        refuse(llama_util_format_string("invalid n_rot: %u, expected n_embd / n_head = %u", hparams.n_rot,
                                        hparams.n_embd / hparams.n_head));
    }
    // Rotary embedding turns the values of a head in pairs, so an odd width has no meaning.
    if (hparams.n_rot == 0 || hparams.n_rot % 2 != 0) {
        refuse(llama_util_format_string("invalid n_rot: %u, must be even and not 0", hparams.n_rot));
    }
    hparams.n_head_kv = hparams.n_head / (uint32_t)n_gqa;
    // Done after the checks, when n_gqa is final. The new ffn_mult has to be in place before the
    // width is computed below, or the feed-forward matrices would be asked for with the wrong
    // shape.
    if (model.type == MODEL3_65B && n_gqa == 8) {
        LLAMA_V3_LOG_WARN("%s: warning: assuming 70B model based on GQA == %d\n", LOAD_FN, n_gqa);
        model.type = MODEL3_70B;
        hparams.ffn_mult = 1.3f; // from the params.json of the 70B model
    }

    // unsigned 32-bit arithmetic throughout, as the files were made with
    const uint32_t raw = (8 * hparams.n_embd) / 3;
    // The product is cut down to a whole number, not rounded. For 70B, n_embd 8192 gives raw =
    // 65536 / 3 = 21845, and 1.3 times that gives 28398.
    const uint32_t scaled = (uint32_t)(hparams.ffn_mult * (float)raw);
    // Rounds up to the next multiple of n_mult: with 28398 and n_mult 4096, (28398 + 4095) / 4096
    // = 7, so n_ff = 28672. The result must match the file exactly, because get_tensor compares
    // shapes for equality.
    return ((scaled + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;
}

// Fills a model in a fixed order: metadata, derived sizes, tensor headers, placement, buffers, and
// only then the data. Every failure leaves as an exception with the model partly filled, and the
// caller has to destroy it.
void llama_v3_model_load_internal(const std::string &fname, llama_v3_model &model, llama_v3_vocab &vocab, int n_ctx,
                                  int n_batch, int n_gqa, float rms_norm_eps, int n_gpu_layers, int main_gpu,
                                  const float *tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, ggml_type memory_type, bool use_mmap,
                                  bool use_mlock, bool vocab_only, llama_v3_progress_callback progress_callback,
                                  void *progress_callback_user_data) {
    // the quantised-product kernels and the scratch size are choices of the old CUDA code;
    // a device backend picks its own kernels and the scheduler sizes the device memory
    (void)n_batch, (void)mul_mat_q;
    model.t_start_us = ggml_time_us();

    // The constructor reads and checks all the metadata of the file, but no tensor data; that
    // waits for load_all_data.
    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, use_mmap));

    // The vocabulary is moved out, so the loader's own copy must not be used after this line. The
    // hyper-parameters are copied, and later changes to them reach only the model.
    vocab = std::move(ml->file_loader->vocab);
    model.hparams = ml->file_loader->hparams;
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_file_version file_version = ml->file_loader->file_version;

    auto &hparams = model.hparams;
    // Checked while still signed: -1 would turn into a context of 4294967295 tokens in the cast
    // below.
    if (n_ctx < 1) refuse(llama_util_format_string("invalid n_ctx: %d", n_ctx));
    hparams.n_ctx = (uint32_t)n_ctx;
    hparams.rms_norm_eps = rms_norm_eps;

    const uint32_t n_ff = llama_v3_decide_sizes(model, n_gqa);
    hparams.rope_freq_base = rope_freq_base;
    hparams.rope_freq_scale = rope_freq_scale;

    {
        const char *f = LOAD_FN;
        LLAMA_V3_LOG_INFO("%s: format     = %s\n", f, file_version_name(file_version));
        LLAMA_V3_LOG_INFO("%s: n_vocab    = %u\n", f, hparams.n_vocab);
        LLAMA_V3_LOG_INFO("%s: n_ctx      = %u\n", f, hparams.n_ctx);
        LLAMA_V3_LOG_INFO("%s: n_embd     = %u\n", f, hparams.n_embd);
        LLAMA_V3_LOG_INFO("%s: n_mult     = %u\n", f, hparams.n_mult);
        LLAMA_V3_LOG_INFO("%s: n_head     = %u\n", f, hparams.n_head);
        LLAMA_V3_LOG_INFO("%s: n_head_kv  = %u\n", f, hparams.n_head_kv);
        LLAMA_V3_LOG_INFO("%s: n_layer    = %u\n", f, hparams.n_layer);
        LLAMA_V3_LOG_INFO("%s: n_rot      = %u\n", f, hparams.n_rot);
        LLAMA_V3_LOG_INFO("%s: n_gqa      = %u\n", f, hparams.n_gqa());
        LLAMA_V3_LOG_INFO("%s: rnorm_eps  = %.1e\n", f, hparams.rms_norm_eps);
        LLAMA_V3_LOG_INFO("%s: n_ff       = %u\n", f, n_ff);
        LLAMA_V3_LOG_INFO("%s: freq_base  = %.1f\n", f, hparams.rope_freq_base);
        LLAMA_V3_LOG_INFO("%s: freq_scale = %g\n", f, hparams.rope_freq_scale);
        LLAMA_V3_LOG_INFO("%s: ftype      = %u (%s)\n", f, hparams.ftype,
                          llama_v3_ftype_text(hparams.ftype));
        LLAMA_V3_LOG_INFO("%s: model size = %s\n", f, llama_v3_model_type_name(model.type));
    }
    print_format_notices(file_version, hparams.ftype);

    // The sizes have been checked by now, so a vocabulary-only load still refuses a file with
    // impossible ones. No ggml context is made and the progress callback is not called;
    // new_context recognises such a model by its null ctx.
    if (vocab_only) return;

    const auto &records = ml->tensors_map.tensors;
    size_t ctx_size = 0;
    size_t mmapped_size = 0;
    // These sums serve the log lines only; the header memory allocated below is sized separately.
    // The data of a record counts towards the mapped total with use_mmap and towards the context
    // total without it.
    for (const llama_v3_load_tensor &lt : records) {
        ctx_size += ggml_tensor_overhead();
        (use_mmap ? mmapped_size : ctx_size) += lt.size + 16;
    }
    LLAMA_V3_LOG_INFO("%s: ggml ctx size = %7.2f MB\n", LOAD_FN, ctx_size / 1024.0 / 1024.0);

    // The weight context holds tensor headers only; the data lives in backend buffers or in
    // the mapped file.
    model.buf.resize((records.size() + 1) * ggml_tensor_overhead());
    if (use_mlock) {
        model.buf_lock.attach(model.buf.data);
        model.buf_lock.extend_to(model.buf.size);
    }
    {
        // The context lives inside model.buf, which must not be resized or freed while ctx exists.
        // With no_alloc a new tensor has a null data pointer, and load_all_data later takes a
        // pointer that is set as the sign of a weight with memory of its own.
        ggml_init_params params = {model.buf.size, model.buf.data, /*no_alloc =*/true};
        model.ctx = ggml_init(params);
        if (!model.ctx) throw std::runtime_error(llama_util_format_string("ggml_init() failed"));
    }
    // get_tensor creates its headers in this context, so it must be set before the first call.
    ml->ggml_ctx = model.ctx;

    // The offloaded weights go to the GPU devices, by the GGUF runtime's rule: whole blocks
    // dealt out over the devices by tensor_split, the output group and the caches on the
    // main device. Without a registered device nothing is offloaded, whatever was asked.
    model.gpu_devs = qmre::ggml_bridge::gpu_devices();
    if (model.gpu_devs.size() > LLAMA_MAX_DEVICES) model.gpu_devs.resize(LLAMA_MAX_DEVICES);
    // Cleared in the local value and in the model alike: the split, the log and later the
    // key-value cache must all see that nothing is offloaded.
    if (model.gpu_devs.empty()) n_gpu_layers = 0;
    model.n_gpu_layers = n_gpu_layers;
    {
        std::vector<size_t> memory;
        for (ggml_backend_dev_t dev : model.gpu_devs) {
            size_t free_mem = 0, total_mem = 0;
            ggml_backend_dev_memory(dev, &free_mem, &total_mem);
            // Total memory is passed on rather than free memory, so what other programs hold at
            // load time does not change the split.
            memory.push_back(total_mem);
        }
        model.gpu_placement =
            llama_gpu_split((int)hparams.n_layer, n_gpu_layers, main_gpu, tensor_split, memory);
    }
    const llama_gpu_placement &placement = model.gpu_placement;
    // A negative index stands for the host and gives a null device.
    auto device = [&](int d) { return d >= 0 ? model.gpu_devs[(size_t)d] : nullptr; };
    if (!model.gpu_devs.empty()) {
        LLAMA_V3_LOG_INFO("%s: using %s for GPU acceleration\n", LOAD_FN,
                          ggml_backend_dev_name(device(placement.main_device)));
    }
    // weight -> the device it goes to
    std::unordered_map<const ggml_tensor *, ggml_backend_dev_t> on_device;

    // the matrices that feed a matrix product: candidates for the extra buffer types
    std::vector<ggml_tensor *> mat_weights;
    // Registers the matrix besides creating it. A weight fetched with get_tensor directly is never
    // offered to the extra buffer types.
    auto mat = [&](const std::string &name, const std::vector<uint32_t> &ne) {
        ggml_tensor *t = ml->get_tensor(name, ne);
        mat_weights.push_back(t);
        return t;
    };
    // norm weights are multiplied element-wise in F32
    auto norm = [&](const std::string &name, uint32_t n) {
        // The shape has exactly one dimension, so a record stored as {n, 1} is refused as a wrong
        // shape.
        ggml_tensor *t = ml->get_tensor(name, {n});
        if (t->type != GGML_TYPE_F32) {
            refuse(llama_util_format_string("tensor '%s' has unsupported type %s", name.c_str(),
                                            ggml_type_name(t->type)));
        }
        return t;
    };
    {
        const uint32_t n_embd = hparams.n_embd;
        const uint32_t n_embd_gqa = hparams.n_embd_gqa();
        const uint32_t n_layer = hparams.n_layer;
        const uint32_t n_vocab = hparams.n_vocab;

        // Created without mat() and never entered in on_device, so the token embeddings stay in
        // host memory, mapped or in a plain CPU buffer, whatever the number of offloaded layers.
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab});
        model.norm = norm("norm.weight", n_embd);
        model.output = mat("output.weight", {n_embd, n_vocab});
        // the non-repeating part: the output matrix and, unless low_vram, the final norm
        if (placement.output_device >= 0) {
            on_device[model.output] = device(placement.output_device);
            if (!low_vram) on_device[model.norm] = device(placement.main_device);
        }

        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            llama_v3_layer &layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);
            layer.attention_norm = norm(layers_i + ".attention_norm.weight", n_embd);
            layer.wq = mat(layers_i + ".attention.wq.weight", {n_embd, n_embd});
            // Keys and values are narrower under grouped attention. For 70B with n_embd 8192 and 8
            // groups the shape is {8192, 1024}; with one group it is square like wq.
            layer.wk = mat(layers_i + ".attention.wk.weight", {n_embd, n_embd_gqa});
            layer.wv = mat(layers_i + ".attention.wv.weight", {n_embd, n_embd_gqa});
            layer.wo = mat(layers_i + ".attention.wo.weight", {n_embd, n_embd});
            layer.ffn_norm = norm(layers_i + ".ffn_norm.weight", n_embd);
            // Here a wrong n_ff from llama_v3_decide_sizes shows up, as a wrong-shape error. w2
            // leads back from n_ff to n_embd, so its dimensions are swapped.
            layer.w1 = mat(layers_i + ".feed_forward.w1.weight", {n_embd, n_ff});
            layer.w2 = mat(layers_i + ".feed_forward.w2.weight", {n_ff, n_embd});
            layer.w3 = mat(layers_i + ".feed_forward.w3.weight", {n_embd, n_ff});
            if (placement.layer_device[i] >= 0) {
                // norm weights whole on the main device, the matrices on the block's device
                on_device[layer.attention_norm] = device(placement.main_device);
                on_device[layer.ffn_norm] = device(placement.main_device);
                for (ggml_tensor *w : {layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3}) {
                    on_device[w] = device(placement.layer_device[i]);
                }
            }
        }
    }
    // Three weights plus nine for each layer, so 32 layers need 291 records. A missing name has
    // already thrown in get_tensor. A duplicate name also ends here, since the name index keeps
    // only the last record. Passing this test means every record has a header, which load_all_data
    // asserts.
    if (ml->n_created != records.size()) refuse("file contained more tensors than expected");

    for (const llama_v3_load_tensor &lt : records) {
        // The loader and its records go when this function returns, so the names and offsets are
        // kept in the model.
        model.named_tensors.emplace_back(lt.name, lt.ggml_tensor);
        model.file_offsets[lt.ggml_tensor] = lt.file_off;
    }
    model.path = fname;
    model.file_size = ml->file_loader->file.size;

    // Memory of every weight that is not left in the mapped file: its GPU device, the first
    // extra buffer type that accepts a matrix, or plain CPU memory when the file is read or
    // when the record's data is not aligned in the file (the older containers have no
    // padding).
    {
        std::vector<std::pair<ggml_tensor *, ggml_backend_buffer_type_t>> plan;
        for (const llama_v3_load_tensor &lt : records) {
            // Null means the weight stays in the mapped file. The order of the tests is the
            // priority: a GPU device, then an extra buffer type, then plain CPU memory.
            ggml_backend_buffer_type_t buft = nullptr;
            auto dev = on_device.find(lt.ggml_tensor);
            if (dev != on_device.end()) {
                buft = ggml_backend_dev_buffer_type(dev->second);
            } else if (std::find(mat_weights.begin(), mat_weights.end(), lt.ggml_tensor) != mat_weights.end()) {
                buft = qmre::ggml_bridge::matmul_weight_buffer_type(lt.ggml_tensor);
            }
            // Offset 1024 is a multiple of 32 and can stay mapped; offset 1000 leaves 8 and forces
            // a copy. Without a mapping no weight may be left without a buffer.
            if (!buft && (!use_mmap || lt.file_off % 32 != 0)) buft = qmre::ggml_bridge::cpu_buffer_type();
            if (buft) plan.emplace_back(lt.ggml_tensor, buft);
        }
        // Must come before load_all_data, which writes the copied weights into this memory.
        llama_alloc_weight_buffers(plan, use_mlock, model.bufs, model.bufs_locks);
    }

    {
        const int n_layer = (int)hparams.n_layer;
        const size_t scale = memory_type == GGML_TYPE_F32 ? 2 : 1;
        // what the device buffers really hold
        const size_t vram_weights = qmre::ggml_bridge::device_bytes(model.bufs);
        // The subtraction is unsigned, and device buffers can be larger than the estimate; the
        // minimum stops it from wrapping below zero.
        const size_t mem_required = ctx_size + mmapped_size - std::min(vram_weights, ctx_size + mmapped_size);
        // The factor 4 is two caches of 2-byte F16 values, and scale doubles it for F32. With
        // width 4096, 512 tokens and 32 layers this is 256 MB, or 128 MB for one cache.
        const size_t per_state = scale * 4 * (size_t)hparams.n_embd_gqa() * hparams.n_ctx * hparams.n_layer;
        LLAMA_V3_LOG_INFO("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", LOAD_FN,
                          mem_required / 1024.0 / 1024.0, per_state / 1024.0 / 1024.0);
        if (low_vram) {
            LLAMA_V3_LOG_INFO("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", LOAD_FN);
        }
        // No scratch buffer is allocated on the device: the scheduler sizes the device's
        // compute memory when the context is made.
        LLAMA_V3_LOG_INFO("%s: offloading %d repeating layers to GPU\n", LOAD_FN, std::min(n_gpu_layers, n_layer));
        // The count runs past the blocks to cover the extras. With 32 layers, 33 adds the
        // non-repeating part, 34 the value cache and 35 the key cache.
        if (n_gpu_layers > n_layer) LLAMA_V3_LOG_INFO("%s: offloading non-repeating layers to GPU\n", LOAD_FN);
        size_t vram_kv_cache = 0;
        const size_t one_cache = per_state / 2;
        if (n_gpu_layers > n_layer + 1) {
            if (low_vram) {
                LLAMA_V3_LOG_INFO("%s: cannot offload v cache to GPU due to low VRAM option\n", LOAD_FN);
            } else {
                LLAMA_V3_LOG_INFO("%s: offloading v cache to GPU\n", LOAD_FN);
                vram_kv_cache += one_cache;
            }
        }
        if (n_gpu_layers > n_layer + 2) {
            if (low_vram) {
                LLAMA_V3_LOG_WARN("%s: cannot offload k cache to GPU due to low VRAM option\n", LOAD_FN);
            } else {
                LLAMA_V3_LOG_INFO("%s: offloading k cache to GPU\n", LOAD_FN);
                vram_kv_cache += one_cache;
            }
        }
        // With 32 layers the limit is 35, or 33 under low_vram because both caches stay on the
        // host. The log keeps 35 as its total in either case.
        const int max_offloadable = low_vram ? n_layer + 1 : n_layer + 3;
        LLAMA_V3_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", LOAD_FN, std::min(n_gpu_layers, max_offloadable),
                          n_layer + 3);
        const size_t vram_total = vram_weights + vram_kv_cache;
        LLAMA_V3_LOG_INFO("%s: total VRAM used: %zu MB\n", LOAD_FN, (vram_total + 1048575) / 1048576);
    }

    // The lock object belongs to the model, not to the loader, so the pages stay locked after this
    // function returns.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mapping_lock : nullptr,
                      model.bufs);
    // load_all_data reports before each record, so completion is signalled here.
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);
    {
        const size_t own = llama_weight_buffers_size(model.bufs, ml->mapping.get());
        LLAMA_V3_LOG_INFO("%s: weights in own buffers = %7.2f MB, left mapped = %7.2f MB\n", LOAD_FN,
                          own / 1024.0 / 1024.0, ml->n_bytes_mapped / 1024.0 / 1024.0);
    }

    // Mapped weights point into this memory, and it would be unmapped with the loader on return.
    // Moving the pointer leaves the address as it is, so tensors and locks stay valid. It has to
    // follow the size report above, which still reads the mapping from the loader.
    model.mapping = std::move(ml->mapping);

    // the first evaluation replaces the context's copy of this time (page faults of the
    // mapping come later)
    model.t_load_us = ggml_time_us() - model.t_start_us;
}

// --- exported entries

struct llama_v3_context_params llama_v3_context_default_params(void) {
    // The values are matched to the fields by position; the names are only comments. A field added
    // to or moved in the struct needs the same change here.
    struct llama_v3_context_params result = {
        /*.seed                        =*/0xFFFFFFFFu,
        /*.n_ctx                       =*/512,
        /*.n_batch                     =*/512,
        /*.n_gqa                       =*/1,
        /*.rms_norm_eps                =*/5e-6f,
        /*.gpu_layers                  =*/0,
        /*.main_gpu                    =*/0,
        /*.tensor_split                =*/nullptr,
        /*.rope_freq_base              =*/10000.0f,
        /*.rope_freq_scale             =*/1.0f,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
        /*.low_vram                    =*/false,
        /*.mul_mat_q                   =*/false,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
    };
    return result;
}

struct llama_v3_model *llama_v3_load_model_from_file(const char *path_model, struct llama_v3_context_params params) {
    // Sets up ggml's clock, which the load reads as its first step; some platforms need this
    // before any time is taken.
    ggml_time_init();
    llama_v3_model *model = new llama_v3_model;
    // Used by the load for its memory report only. Each context picks its cache type from its own
    // parameters.
    const ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
    try {
        llama_v3_model_load_internal(path_model, *model, model->vocab, params.n_ctx, params.n_batch, params.n_gqa,
                                     params.rms_norm_eps, params.n_gpu_layers, params.main_gpu, params.tensor_split,
                                     params.mul_mat_q, params.rope_freq_base, params.rope_freq_scale,
                                     params.low_vram, memory_type, params.use_mmap, params.use_mlock,
                                     params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", err.what());
        LLAMA_V3_LOG_ERROR("%s: failed to load model\n", "llama_v3_load_model_from_file");
        delete model;
        return nullptr;
    }
    return model;
}

// Contexts hold the model by reference, so those made on it must be freed first.
void llama_v3_free_model(struct llama_v3_model *model) { delete model; }

// The graph memory goes before the model whose weights the graphs use. Only a context from
// llama_v3_init_from_file owns its model; others leave it to the caller.
llama_v3_context::~llama_v3_context() {
    if (allocator) ggml_gallocr_free(allocator);
    sched.reset();
    if (owns_model) delete &model;
}

// The unique_ptr frees a partly built context on every early return and on an exception. The model
// is not touched by a failure, since ownership is handed over only later.
static llama_v3_context *new_context(llama_v3_model *model, const llama_v3_context_params &params) {
    const char *f = "llama_v3_new_context_with_model";
    std::unique_ptr<llama_v3_context> ctx(new llama_v3_context(*model));
    const llama_v3_hparams &hparams = model->hparams;

    const uint32_t seed = params.seed == 0xFFFFFFFFu ? (uint32_t)time(nullptr) : params.seed;
    ctx->rng = std::mt19937(seed);
    ctx->logits_all = params.logits_all;

    // Such a context has no cache, logits or graph memory. Testing model->ctx as well covers a
    // model loaded for its vocabulary only when these parameters do not say so.
    if (params.vocab_only || !model->ctx) return ctx.release();

    if (params.n_batch < 1) {
        LLAMA_V3_LOG_ERROR("%s: invalid n_batch = %d\n", f, params.n_batch);
        return nullptr;
    }
    // A batch cannot exceed the context: 512 with n_ctx 256 becomes 256.
    ctx->n_batch = std::min((uint32_t)params.n_batch, hparams.n_ctx);

    {
        // the cache is the GGUF runtime's record, made from the sizes it reads
        llama_hparams kv_hparams;
        // Only these four fields are set and the rest keep their defaults, so a cache that comes
        // to depend on another size needs it copied here too.
        kv_hparams.n_embd = hparams.n_embd;
        kv_hparams.n_head = hparams.n_head;
        kv_hparams.n_head_kv = hparams.n_head_kv;
        kv_hparams.n_layer = hparams.n_layer;
        const ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
        // unless low_vram, the value cache and then the key cache on the main device
        const llama_gpu_placement &placement = model->gpu_placement;
        // low_vram is read from this context's parameters, which may differ from those the model
        // was loaded with.
        ggml_backend_buffer_type_t v_buft = params.low_vram ? nullptr : model->gpu_buffer_type(placement.v_cache_device);
        ggml_backend_buffer_type_t k_buft = params.low_vram ? nullptr : model->gpu_buffer_type(placement.k_cache_device);
        if (!llama_kv_cache_init(kv_hparams, ctx->kv_self, memory_type, hparams.n_ctx, model->n_gpu_layers, k_buft,
                                 v_buft)) {
            LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "kv_cache_init");
            LLAMA_V3_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", f);
            return nullptr;
        }
        ctx->kv_self.n = 0;
        const size_t memory_size = ggml_nbytes(ctx->kv_self.k) + ggml_nbytes(ctx->kv_self.v);
        LLAMA_V3_LOG_INFO("%s: kv self size  = %7.2f MB\n", f, memory_size / 1024.0 / 1024.0);
    }

    // Only capacity is reserved and the vector stays empty. With 512 rows and 32000 tokens that is
    // 16384000 floats, about 62.5 MB, against a single row when only one set of logits is kept.
    if (params.logits_all) {
        // an evaluation keeps at most n_batch rows
        ctx->logits.reserve((size_t)ctx->n_batch * hparams.n_vocab);
    } else {
        ctx->logits.reserve(hparams.n_vocab);
    }
    if (params.embedding) ctx->embedding.resize(hparams.n_embd);

    // Comes last, once the batch size and the cache are set. On failure the context is released
    // together with its cache.
    if (!llama_v3_reserve_graph_memory(*ctx)) return nullptr;
    return ctx.release();
}

struct llama_v3_context *llama_v3_new_context_with_model(struct llama_v3_model *model,
                                                         struct llama_v3_context_params params) {
    if (!model) return nullptr;
    try {
        return new_context(model, params);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: failed to create the context: %s\n", "llama_v3_new_context_with_model", err.what());
        return nullptr;
    }
}

struct llama_v3_context *llama_v3_init_from_file(const char *path_model, struct llama_v3_context_params params) {
    llama_v3_model *model = llama_v3_load_model_from_file(path_model, params);
    if (!model) return nullptr;
    llama_v3_context *ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        // nobody else holds the model
        llama_v3_free_model(model);
        return nullptr;
    }
    // Set only once the context exists, so that on the failure path above the model is freed
    // exactly once.
    ctx->owns_model = true;
    return ctx;
}

// Frees the model too when the context owns it; a null context is accepted.
void llama_v3_free(struct llama_v3_context *ctx) { delete ctx; }
