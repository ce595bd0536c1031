/*
 * Opens a GGUF model file, checks its contents, and moves its weights into the memory chosen for
 * them. The constructor reads the headers, checks that all tensor data lies inside the file and
 * guesses the file type; typed getters then serve the metadata. Next, create_tensor makes a header
 * for each expected weight, done_getting_tensors compares the counts, and
 * llama_alloc_weight_buffers gives memory to the weights in its plan. Finally load_all_data passes
 * each tensor to a llama_tensor_data_reader, which points it into the mapping, copies it from
 * there, or reads it from the file.
 */
#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "runtime/model/llama_model_loader.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <map>
#include <stdexcept>

#include "runtime/llama_log.h"

const char *llama_file_version_name(uint32_t version) {
    switch (version) {
    case 1: return "GGUF V1 (support until nov 2023)";
    case 2: return "GGUF V2";
    case 3: return "GGUF V3 (latest)";
    default: return "unknown";
    }
}

// --- loader

llama_model_loader::llama_model_loader(const std::string &fname, bool use_mmap) : file(fname.c_str(), "rb") {
    // With no_alloc, meta_ctx receives only the tensor headers (names, types and shapes), and no
    // weight data is read at this point.
    struct gguf_init_params params = {
        /*.no_alloc = */ true,
        /*.ctx      = */ &meta_ctx,
    };
    gguf_ctx = gguf_init_from_file(fname.c_str(), params);
    if (!gguf_ctx) {
        throw std::runtime_error(
            llama_format_string("%s: failed to load model from %s\n", "llama_model_loader", fname.c_str()));
    }

    try {
        read_metadata(fname);
    } catch (...) {
        // the destructor does not run for a constructor that throws
        gguf_free(gguf_ctx);
        gguf_ctx = nullptr;
        if (meta_ctx) ggml_free(meta_ctx);
        meta_ctx = nullptr;
        throw;
    }

    // The parameter hides the member of the same name, hence this->. load_all_data looks at the
    // member later to choose between mapping and reading.
    this->use_mmap = use_mmap;
}

// Takes the counts, validates the tensors, then adds up the totals. Validation comes before the
// loop on purpose: it proves that every name has a header, so the loop can use the result of
// get_tensor_meta without a null test.
void llama_model_loader::read_metadata(const std::string &fname) {
    const int64_t kv_count = gguf_get_n_kv(gguf_ctx);
    const int64_t tensor_count = gguf_get_n_tensors(gguf_ctx);
    // The library reports 64-bit counts while the members are int, so the range is tested before
    // the casts below.
    if (kv_count < 0 || kv_count > INT32_MAX || tensor_count < 0 || tensor_count > INT32_MAX) {
        throw std::runtime_error(llama_format_string("%s: too many keys or tensors in %s", "llama_model_loader",
                                                     fname.c_str()));
    }
    n_kv = (int)kv_count;
    n_tensors = (int)tensor_count;
    file_version = (int32_t)gguf_get_version(gguf_ctx);

    validate_tensors();

    // These totals cover every tensor in the file and feed the parameter count, size and bits per
    // weight in the summary.
    for (int i = 0; i < n_tensors; i++) {
        ggml_tensor *t = get_tensor_meta(get_tensor_name(i));
        n_elements += ggml_nelements(t);
        n_bytes += ggml_nbytes(t);
    }
    guess_ftype();

    LLAMA_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   "llama_model_loader", n_kv, n_tensors, fname.c_str(), llama_file_version_name(file_version));

}

llama_model_loader::~llama_model_loader() {
    if (gguf_ctx) gguf_free(gguf_ctx);
    if (meta_ctx) ggml_free(meta_ctx);
}

// Every tensor the file describes must have its data inside the file, so that neither a
// mapping nor a read ever goes past its end.
void llama_model_loader::validate_tensors() {
    // Tensor offsets in the file are relative to the start of the data section, so this base has
    // to be added to each.
    const size_t data_offset = gguf_get_data_offset(gguf_ctx);
    for (int i = 0; i < n_tensors; i++) {
        const char *name = gguf_get_tensor_name(gguf_ctx, i);
        ggml_tensor *t = meta_ctx ? ggml_get_tensor(meta_ctx, name) : nullptr;
        if (!t) {
            throw std::runtime_error(llama_format_string("%s: tensor '%s' not found", "llama_model_loader", name));
        }
        const size_t offs = gguf_get_tensor_offset(gguf_ctx, i);
        const size_t nbytes = ggml_nbytes(t);
        // Each sum is tested by subtraction before it is formed, so an enormous offset cannot wrap
        // round to a small, valid-looking end. With a data section at 1000, an offset of 200 and
        // 50 bytes, the file must hold at least 1250 bytes.
        if (offs > std::numeric_limits<size_t>::max() - data_offset ||
            data_offset + offs > std::numeric_limits<size_t>::max() - nbytes ||
            data_offset + offs + nbytes > file.size) {
            throw std::runtime_error(llama_format_string(
                "%s: tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                "llama_model_loader", name));
        }
    }
}

// The file stores no file type: the type of most weights, marked as guessed.
void llama_model_loader::guess_ftype() {
    // Counts tensors by type, one each regardless of their size, and keeps the leader as it goes.
    // Only a strictly higher count replaces the leader, so on a tie the type that got there first
    // stays: Q4_0, F16, F16, Q4_0 gives F16. Without any matrix the answer remains F32.
    std::map<ggml_type, int> count;
    ggml_type type_max = GGML_TYPE_F32;
    int n_max = 0;
    for (int i = 0; i < n_tensors; i++) {
        ggml_tensor *t = get_tensor_meta(get_tensor_name(i));
        if (ggml_n_dims(t) < 2) continue; // norms and biases say nothing about the quantisation
        int n = ++count[t->type];
        if (n > n_max) {
            n_max = n;
            type_max = t->type;
        }
    }
    switch (type_max) {
    case GGML_TYPE_F32: ftype = LLAMA_FTYPE_ALL_F32; break;
    case GGML_TYPE_F16: ftype = LLAMA_FTYPE_MOSTLY_F16; break;
    case GGML_TYPE_Q4_0: ftype = LLAMA_FTYPE_MOSTLY_Q4_0; break;
    case GGML_TYPE_Q4_1: ftype = LLAMA_FTYPE_MOSTLY_Q4_1; break;
    case GGML_TYPE_Q5_0: ftype = LLAMA_FTYPE_MOSTLY_Q5_0; break;
    case GGML_TYPE_Q5_1: ftype = LLAMA_FTYPE_MOSTLY_Q5_1; break;
    case GGML_TYPE_Q8_0: ftype = LLAMA_FTYPE_MOSTLY_Q8_0; break;
    case GGML_TYPE_Q2_K: ftype = LLAMA_FTYPE_MOSTLY_Q2_K; break;
    // The tensor type does not tell the small, medium and large mixes apart, so the K types with
    // several mixes are reported as medium.
    case GGML_TYPE_Q3_K: ftype = LLAMA_FTYPE_MOSTLY_Q3_K_M; break;
    case GGML_TYPE_Q4_K: ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M; break;
    case GGML_TYPE_Q5_K: ftype = LLAMA_FTYPE_MOSTLY_Q5_K_M; break;
    case GGML_TYPE_Q6_K: ftype = LLAMA_FTYPE_MOSTLY_Q6_K; break;
    default: ftype = LLAMA_FTYPE_ALL_F32; break;
    }
    ftype = (llama_ftype)(ftype | LLAMA_FTYPE_GUESSED);
}

// Returns an empty string when the key is absent, leaving it to llm_read_arch to refuse the model.
// A key of another type than string still throws.
std::string llama_model_loader::get_arch_name() const {
    std::string name;
    get_str("general.architecture", name, false);
    return name;
}

int64_t llama_model_loader::find_key(const std::string &key) const { return gguf_find_key(gguf_ctx, key.c_str()); }

static const char *gguf_kv_type_name(const gguf_context *ctx, int64_t id) {
    const gguf_type type = gguf_get_kv_type(ctx, id);
    return gguf_type_name(type);
}

// Shared lookup behind the getters. A missing key throws only when it is required and otherwise
// gives -1; a key of the wrong type throws either way, because reading it as the expected type
// would not be valid.
static int64_t find_typed(const llama_model_loader &ml, const std::string &key, gguf_type type, bool required) {
    const int64_t id = ml.find_key(key);
    if (id < 0) {
        if (required) throw std::runtime_error(llama_format_string("key not found in model: %s", key.c_str()));
        return -1;
    }
    if (gguf_get_kv_type(ml.gguf_ctx, id) != type) {
        throw std::runtime_error(
            llama_format_string("key %s has wrong type: %s", key.c_str(), gguf_kv_type_name(ml.gguf_ctx, id)));
    }
    return id;
}

// Returns whether the key was found and writes out only in that case, so callers can store a
// default beforehand. There is no conversion between integer types: a value stored as 64 bits is
// refused. The next three getters follow the same pattern.
bool llama_model_loader::get_u32(const std::string &key, uint32_t &out, bool required) const {
    const int64_t id = find_typed(*this, key, GGUF_TYPE_UINT32, required);
    if (id < 0) return false;
    out = gguf_get_val_u32(gguf_ctx, id);
    return true;
}

bool llama_model_loader::get_f32(const std::string &key, float &out, bool required) const {
    const int64_t id = find_typed(*this, key, GGUF_TYPE_FLOAT32, required);
    if (id < 0) return false;
    out = gguf_get_val_f32(gguf_ctx, id);
    return true;
}

bool llama_model_loader::get_bool(const std::string &key, bool &out, bool required) const {
    const int64_t id = find_typed(*this, key, GGUF_TYPE_BOOL, required);
    if (id < 0) return false;
    out = gguf_get_val_bool(gguf_ctx, id);
    return true;
}

bool llama_model_loader::get_str(const std::string &key, std::string &out, bool required) const {
    const int64_t id = find_typed(*this, key, GGUF_TYPE_STRING, required);
    if (id < 0) return false;
    out = gguf_get_val_str(gguf_ctx, id);
    return true;
}

// Returns the key's index, not the data, so the caller fetches the length and elements itself; -1
// means an absent optional key. Passing GGUF_TYPE_COUNT as elem_type accepts any element type.
int64_t llama_model_loader::get_arr(const std::string &key, gguf_type elem_type, bool required) const {
    const int64_t id = find_typed(*this, key, GGUF_TYPE_ARRAY, required);
    if (id < 0) return -1;
    const gguf_type at = gguf_get_arr_type(gguf_ctx, id);
    if (elem_type != GGUF_TYPE_COUNT && at != elem_type) {
        throw std::runtime_error(
            llama_format_string("key %s has wrong type: array of %s", key.c_str(), gguf_type_name(at)));
    }
    return id;
}

const char *llama_model_loader::get_tensor_name(int i) const { return gguf_get_tensor_name(gguf_ctx, i); }

ggml_tensor *llama_model_loader::get_tensor_meta(const char *name) const { return ggml_get_tensor(meta_ctx, name); }

// Gives the absolute position in the file: a data section at 1000 and a tensor offset of 200 make
// 1200. The same number serves as a seek position and as an offset into the mapping.
size_t llama_model_loader::file_offset(const char *name) const {
    const int64_t idx = gguf_find_tensor(gguf_ctx, name);
    if (idx < 0) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' not found in the file", "file_offset", name));
    }
    return gguf_get_data_offset(gguf_ctx) + gguf_get_tensor_offset(gguf_ctx, idx);
}

// The first extent is written outside the loop so that no comma leads the text, which means n must
// be at least 1. Extents 4096 and 32000 give " 4096, 32000".
static std::string shape_text(const int64_t *ne, size_t n) {
    std::string s = llama_format_string("%5" PRId64, ne[0]);
    for (size_t i = 1; i < n; i++) s += llama_format_string(", %5" PRId64, ne[i]);
    return s;
}

// Checks that the file holds the named tensor with the expected shape and a usable type, then
// makes a matching header in ctx. No weight data is copied; that waits for load_all_data.
ggml_tensor *llama_model_loader::create_tensor(ggml_context *ctx, const std::string &name,
                                               const std::vector<int64_t> &ne, ggml_backend_type backend) {
    ggml_tensor *cur = ggml_get_tensor(meta_ctx, name.c_str());
    if (cur == nullptr) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' not found", __func__, name.c_str()));
    }
    if (backend == GGML_BACKEND_GPU_SPLIT && ne.size() == 1) {
        throw std::runtime_error(
            llama_format_string("%s: 1-dimensional tensor '%s' cannot be split on the GPU", __func__, name.c_str()));
    }
    {
        // The count is tested first because cur->ne has just GGML_MAX_DIMS entries to compare
        // with. For an expected 4096 x 32000, a file shape of 4096, 32000, 1, 1 passes, while
        // 4096, 32000, 2, 1 fails in the second loop.
        bool is_ok = ne.size() <= GGML_MAX_DIMS;
        for (size_t i = 0; is_ok && i < ne.size(); ++i) {
            if (ne[i] != cur->ne[i]) is_ok = false;
        }
        // extents beyond the expected ones must be 1: a tensor of more dimensions than the
        // architecture uses would be read past its rows
        for (size_t i = ne.size(); is_ok && i < GGML_MAX_DIMS; ++i) {
            if (cur->ne[i] != 1) is_ok = false;
        }
        if (!is_ok) {
            throw std::runtime_error(llama_format_string("%s: tensor '%s' has wrong shape; expected %s, got %s",
                                                         __func__, name.c_str(),
                                                         shape_text(ne.data(), ne.size()).c_str(),
                                                         shape_text(cur->ne, GGML_MAX_DIMS).c_str()));
        }
    }
    // Norms, biases and other vectors are added and multiplied element-wise in F32.
    const bool is_vector = ne.size() == 1;
    // The number of expected extents decides the rule: one extent must be F32, and anything else
    // needs a type the backend bridge supports.
    if (is_vector ? cur->type != GGML_TYPE_F32 : !qmre::ggml_bridge::weight_type_supported(cur->type)) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' has unsupported type %s", __func__,
                                                     name.c_str(), ggml_type_name(cur->type)));
    }

    // The duplicate takes type and shape but not the name, which has to be set separately:
    // load_all_data finds its tensors in ctx by name.
    ggml_tensor *tensor = ggml_dup_tensor(ctx, cur);
    ggml_set_name(tensor, ggml_get_name(cur));
    (void)backend;

    n_tensors_created++;
    return tensor;
}

// Call this after the last create_tensor. A tensor in the file that the architecture never asked
// for leaves the count short and throws, so unexpected weights are not silently ignored. The
// comparison relies on each tensor being created once.
void llama_model_loader::done_getting_tensors() const {
    if (n_tensors_created != n_tensors) {
        throw std::runtime_error(llama_format_string("%s: wrong number of tensors; expected %d, got %d", __func__,
                                                     n_tensors, n_tensors_created));
    }
}

// Goes over the tensors twice: first to total the bytes and see whether any weight already has
// memory of its own, then to load them in file order. Every tensor in the file must exist in ctx
// by now, with data set for those that are to be copied.
void llama_model_loader::load_all_data(ggml_context *ctx, llama_progress_callback progress_callback,
                                       void *progress_callback_user_data, llama_mlock *lmlock,
                                       std::vector<ggml_backend_buffer_t> &bufs) {
    size_t size_data = 0;
    size_t size_pref = 0; // bytes read from the host side: the prefetch of the mapping
    bool copies = false;  // some weights are copied out of the file into memory of their own

    for (int i = 0; i < n_tensors; i++) {
        ggml_tensor *cur = ggml_get_tensor(ctx, get_tensor_name(i));
        LLAMA_ASSERT(cur);
        size_data += ggml_nbytes(cur);
        size_pref += ggml_nbytes(cur); // every weight is read from the host side
        copies = copies || cur->data != nullptr;
    }

    if (use_mmap) {
        // With copies, only what stays mapped is brought in, tensor by tensor: the copied
        // share is read once and given back.
        mapping.reset(new llama_mmap(&file, copies ? 0 : size_pref, false));
        // Only the start address is given here; the reader locks each mapped tensor's own range as
        // it loads it.
        if (lmlock) lmlock->attach(mapping->addr);
    }
    // A null mapping switches the reader to seeking and reading from the file.
    llama_tensor_data_reader reader(file, use_mmap ? mapping.get() : nullptr, lmlock, bufs);

    size_t done_size = 0;
    for (int i = 0; i < n_tensors; i++) {
        ggml_tensor *cur = ggml_get_tensor(ctx, get_tensor_name(i));
        LLAMA_ASSERT(cur);

        if (progress_callback) {
            // Reports the share done before each tensor, so the first call gives 0. Two tensors of
            // 300 and 100 bytes report 0 and 0.75. The cast applies to done_size before the
            // division, which keeps it from being an integer division.
            progress_callback((float)done_size / size_data, progress_callback_user_data);
        }

        const size_t n_size = ggml_nbytes(cur);
        // validate_tensors has checked the data against the file size
        reader.load(cur, file_offset(ggml_get_name(cur)), n_size);
        // For weights copied by the worker threads this counts bytes handed over, which may not
        // have been written yet.
        done_size += n_size;
    }
    // Waits for the queued copies, so the weights are complete when this function returns.
    reader.finish();
    n_bytes_mapped = reader.mapped_bytes;
}

// --- weight memory and data

void llama_alloc_weight_buffers(const std::vector<std::pair<ggml_tensor *, ggml_backend_buffer_type_t>> &plan,
                                bool use_mlock, std::vector<ggml_backend_buffer_t> &bufs,
                                std::vector<std::unique_ptr<llama_mlock>> &locks) {
    const char *f = "llm_load_tensors";
    std::vector<ggml_backend_buffer_type_t> order;
    std::map<ggml_backend_buffer_type_t, std::vector<ggml_tensor *>> groups;
    // Groups the tensors by buffer type. The map sorts by pointer value, so a separate list keeps
    // the order in which the types first appear in the plan, and buffers are created in that
    // order.
    for (const auto &p : plan) {
        if (!groups.count(p.second)) order.push_back(p.second);
        groups[p.second].push_back(p.first);
    }
    for (ggml_backend_buffer_type_t buft : order) {
        auto &tensors = groups[buft];
        const size_t align = ggml_backend_buft_get_alignment(buft);
        const size_t max_size = ggml_backend_buft_get_max_size(buft);
        // One buffer per type, or several where a device limits the size of one buffer.
        size_t k0 = 0;
        while (k0 < tensors.size()) {
            std::vector<size_t> offsets;
            size_t total = 0;
            size_t k1 = k0;
            for (; k1 < tensors.size(); ++k1) {
                // Rounds the running size up to the next multiple of the alignment: 100 with an
                // alignment of 32 gives 131 / 32 * 32 = 128.
                const size_t at = (total + align - 1) / align * align;
                // Asks the buffer type for the size, as it may need more room than the tensor's
                // plain byte count.
                const size_t end = at + ggml_backend_buft_get_alloc_size(buft, tensors[k1]);
                // A maximum of 0 is taken as no limit. The first tensor of a buffer is admitted
                // whatever its size, which guarantees that each round takes at least one and the
                // outer loop ends. With a limit of 1000 and ends at 600 and 1100, the second
                // tensor opens a new buffer at offset 0.
                if (k1 > k0 && max_size > 0 && end > max_size) break;
                offsets.push_back(at);
                total = end;
            }
            std::string error;
            // Requests at least one byte, so a group whose tensors take no space still gets a real
            // buffer.
            ggml_backend_buffer_t buffer = qmre::ggml_bridge::alloc_buffer(buft, std::max<size_t>(total, 1), &error);
            if (!buffer) throw std::runtime_error(llama_format_string("%s: %s", f, error.c_str()));
            // Recorded before any tensor is placed, so the caller's list still holds the buffer if
            // a placement below throws.
            bufs.push_back(buffer);
            ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            char *base = (char *)ggml_backend_buffer_get_base(buffer);
            for (size_t k = k0; k < k1; ++k) {
                // offsets starts afresh for each buffer, hence the index relative to k0.
                if (ggml_backend_tensor_alloc(buffer, tensors[k], base + offsets[k - k0]) != GGML_STATUS_SUCCESS) {
                    throw std::runtime_error(llama_format_string("%s: failed to place tensor '%s' in a %s buffer", f,
                                                                 ggml_get_name(tensors[k]),
                                                                 ggml_backend_buft_name(buft)));
                }
            }
            // Only memory the host can address can be locked. The lock spans the whole buffer and
            // goes into the caller's list, since it has to outlive this function.
            if (use_mlock && ggml_backend_buffer_is_host(buffer)) {
                auto lock = std::make_unique<llama_mlock>();
                lock->attach(base);
                lock->extend_to(ggml_backend_buffer_get_size(buffer));
                locks.push_back(std::move(lock));
            }
            // Carries on with the first tensor that did not fit.
            k0 = k1;
        }
    }
}

// Adds up the weight memory outside the mapped file. The buffer wrapped around the mapping is
// recognised by its base address and skipped; with no mapping every buffer counts.
size_t llama_weight_buffers_size(const std::vector<ggml_backend_buffer_t> &bufs, const llama_mmap *mapping) {
    size_t total = 0;
    for (ggml_backend_buffer_t b : bufs) {
        if (mapping && mapping->addr && ggml_backend_buffer_get_base(b) == mapping->addr) continue;
        total += ggml_backend_buffer_get_size(b);
    }
    return total;
}

llama_tensor_data_reader::llama_tensor_data_reader(const llama_file &file, const llama_mmap *mapping,
                                                   llama_mlock *lmlock, std::vector<ggml_backend_buffer_t> &bufs)
    : file(file), mapping(mapping), lmlock(lmlock) {
    // The wrapper lets tensors that stay in the file belong to a backend buffer like the others.
    // It is handed to the bufs list, and the reader keeps only a plain pointer to it.
    if (mapping && mapping->addr) {
        mapping_buffer = qmre::ggml_bridge::host_buffer_from_memory(mapping->addr, mapping->size);
        if (!mapping_buffer) throw std::runtime_error("failed to wrap the mapped model file in a buffer");
        ggml_backend_buffer_set_usage(mapping_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        bufs.push_back(mapping_buffer);
    }
}

// Joins the workers even when load throws part-way, as destroying a std::thread that is still
// joinable ends the program. After an earlier finish() there is nothing left to join or release.
llama_tensor_data_reader::~llama_tensor_data_reader() { finish(); }

// Whether a tensor's memory belongs to the CPU device (its plain or extra buffer types),
// whose copies may run side by side.
static bool on_cpu_device(const ggml_tensor *t) {
    if (!t->buffer) return false;
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(t->buffer));
    // A buffer type that names no device is judged by whether the host can address its memory.
    return dev ? ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU : ggml_backend_buffer_is_host(t->buffer);
}

// Body of each copy thread: take a job under the mutex, copy without it, and take it again for the
// next round. The mutex guards the queue and the closing flag.
void llama_tensor_data_reader::copy_worker() {
    std::unique_lock<std::mutex> lock(jobs_mutex);
    for (;;) {
        jobs_cv.wait(lock, [&] { return closing || !jobs.empty(); });
        // An empty queue after the wait can only mean closing, so jobs still queued at that moment
        // are finished before the thread leaves.
        if (jobs.empty()) return;
        const copy_job job = jobs.front();
        jobs.pop_front();
        // The workers and load() wait on the same condition variable, so waking just one thread
        // might reach another worker and leave load() asleep.
        jobs_cv.notify_all(); // room in the queue
        // The copy must run unlocked, or the workers would take turns instead of working side by
        // side.
        lock.unlock();
        // tensors of their own memory each: the copies (and repacks) run side by side; the
        // source pages come in at once rather than fault by fault
        mapping->populate(job.offs, job.n_size);
        ggml_backend_tensor_set(job.cur, (const uint8_t *)mapping->addr + job.offs, 0, job.n_size);
        released_bytes += mapping->release(job.offs, job.n_size);
        lock.lock();
    }
}

// Ends the copying: lets the workers drain the queue, joins them, and then gives back the copied
// source pages once more. The flag is set under the mutex so that a worker about to sleep cannot
// miss the wake-up.
void llama_tensor_data_reader::finish() {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        closing = true;
    }
    jobs_cv.notify_all();
    for (std::thread &w : workers) w.join();
    workers.clear();
    // Cleared only after the join, and together with the emptied worker list this lets a later
    // load() start new threads.
    closing = false;
    // Faults on nearby pages (the kernel maps a few neighbours of a faulting page that the
    // page cache holds) may have brought back pages given back earlier: once more, now
    // that no copy reads the mapping.
    for (const auto &r : copied) mapping->release(r.first, r.second);
    copied.clear();
}

// Picks the route from where the tensor lives. With a mapping, a tensor without memory is pointed
// at the file's bytes, one on a device is copied here, and one in CPU memory is queued for the
// workers. Without a mapping the data is read from the file. offs is absolute, and the range must
// already be known to lie inside the file.
void llama_tensor_data_reader::load(ggml_tensor *cur, size_t offs, size_t n_size) {
    const char *f = "load_all_data";
    if (mapping) {
        uint8_t *src = (uint8_t *)mapping->addr + offs;
        if (cur->data == nullptr) {
            // left in the mapped file
            if (!mapping_buffer || ggml_backend_tensor_alloc(mapping_buffer, cur, src) != GGML_STATUS_SUCCESS) {
                throw std::runtime_error(llama_format_string("%s: failed to map tensor '%s'", f, ggml_get_name(cur)));
            }
            // Skipped when the mapping was brought in as a whole on creation; otherwise only this
            // tensor's range is fetched.
            if (!mapping->populated) mapping->populate(offs, n_size);
            // the pages of this tensor, not a share of the file's start
            if (lmlock) lmlock->lock_range(src, n_size);
            mapped_bytes += n_size;
        } else if (!on_cpu_device(cur)) {
            // a device's buffer: one copy at a time, from this thread
            ggml_backend_tensor_set(cur, src, 0, n_size);
            // The pages are given back once the copy call has returned, which keeps the file's
            // share of memory small while loading.
            released_bytes += mapping->release(offs, n_size);
            copied.emplace_back(offs, n_size);
        } else {
            // Threads start with the first CPU copy, so a load that only maps or only fills device
            // buffers creates none. The number is held between 1 and 8: 16 hardware threads give
            // 8, and an unknown count, reported as 0, gives 1.
            if (workers.empty()) {
                const unsigned hw = std::thread::hardware_concurrency();
                const unsigned n = std::max(1u, std::min(8u, hw));
                for (unsigned i = 0; i < n; ++i) workers.emplace_back(&llama_tensor_data_reader::copy_worker, this);
            }
            // With 8 workers, up to 16 jobs can wait in the queue before this thread blocks.
            std::unique_lock<std::mutex> lock(jobs_mutex);
            // a short queue: the mapped pages of few tensors are in use at a time
            jobs_cv.wait(lock, [&] { return jobs.size() < 2 * workers.size(); });
            jobs.push_back({cur, offs, n_size});
            copied.emplace_back(offs, n_size);
            jobs_cv.notify_all();
        }
        return;
    }
    // With no mapping there are no file bytes to point at, so the tensor must have been given
    // memory beforehand.
    if (cur->data == nullptr) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' has no memory", f, ggml_get_name(cur)));
    }
    file.seek(offs, SEEK_SET);
    // Only the plain CPU buffer type holds the data exactly as the file does. Other types may be
    // on a device or use a rearranged layout, so their data goes through ggml_backend_tensor_set.
    if (cur->buffer && ggml_backend_buffer_get_type(cur->buffer) == ggml_backend_cpu_buffer_type()) {
        // plain host memory: read in place
        file.read_raw(cur->data, n_size);
    } else {
        // The staging buffer is a member and keeps its capacity between tensors, so it is
        // reallocated only when a larger one comes along.
        read_buf.resize(n_size);
        file.read_raw(read_buf.data(), n_size);
        ggml_backend_tensor_set(cur, read_buf.data(), 0, n_size);
    }
}
