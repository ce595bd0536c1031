/*
 * Builds the tensors of a GPT-style model from a plan, fills them from the records of a model
 * file, and evaluates graphs over them with a key and value cache. On loading, create_tensors
 * comes before read_records, which finds each record's tensor in the map filled there. On
 * evaluation, begin_eval or begin_graph opens a graph_builder, norm_affine, linear, attend and
 * output_rows add operations to it, and finish_graph allocates, computes and copies the logits
 * out. An eval_state carries the metadata memory and the allocator or scheduler from one call to
 * the next.
 */
#include "runners/v3/gpt_common.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "qmre.h"
#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "support/runner_helpers.h"

namespace gpt_v3 {

// Zero means no limit. Above zero, finish_graph gives up on its CPU path when a graph needs more
// bytes than this, just as if the allocation had failed.
size_t testing::compute_buffer_limit = 0;

namespace {
// Batches of this many tokens or more take the fused attention; fewer, the two products.
constexpr int flash_batch = 32;
} // namespace

// Matches the value exactly, so a caller whose ftype carries anything above the plain type number
// must reduce it first. GGML_TYPE_COUNT is the answer for an unknown value, and file_weight_type
// turns it into a message.
ggml_type weight_type_of(int32_t ftype) {
    switch (ftype) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return GGML_TYPE_COUNT;
    }
}

namespace {
// the runners' evaluation states (each made once and kept for the process)
std::vector<eval_state *> &eval_states() {
    // Made on first use, so a state with static storage can register whatever the order of
    // initialisation, and not deleted, so the list still exists while static objects are being
    // destroyed.
    static std::vector<eval_state *> &states = *new std::vector<eval_state *>();
    return states;
}
} // namespace

// The list holds the bare address, which free_memory later follows, so a state must stay alive and
// in place for as long as a model can be freed.
eval_state::eval_state() { eval_states().push_back(this); }

// Both arguments are left empty, so a second call finds nothing to free. The tensor pointers a
// model still holds are dangling afterwards.
void free_memory(ggml_context *&ctx, std::vector<ggml_backend_buffer_t> &buffers) {
    if (qmre::ggml_bridge::devices_of(buffers).size() > 0) {
        // no device backend outlives the device memory it computed on
        for (eval_state *s : eval_states()) {
            // With the scheduler gone, finish_graph makes a new one at the next evaluation that
            // has device weights.
            s->sched.reset();
            s->sched_devices.clear();
        }
    }
    for (ggml_backend_buffer_t b : buffers) ggml_backend_buffer_free(b);
    buffers.clear();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

namespace {

// Bytes of a planned tensor, false when its rows do not hold whole blocks or the size
// overflows.
bool planned_bytes(const planned_tensor &t, uint64_t &bytes) {
    const int64_t blck = ggml_blck_size(t.type);
    // The block size is tested before the modulo, which would otherwise divide by zero. For Q4_0,
    // with 32 elements in 18 bytes, a row of 768 is 24 blocks or 432 bytes, and 50257 rows take
    // 21711024 bytes.
    if (t.ne0 < 1 || t.ne1 < 1 || blck < 1 || t.ne0 % blck != 0) return false;
    uint64_t row = 0;
    return gpt_family::mul_ok(uint64_t(t.ne0 / blck), ggml_type_size(t.type), row) &&
           gpt_family::mul_ok(row, uint64_t(t.ne1), bytes);
}

// Allocates one buffer of `buft` holding every tensor of the group.
bool place_group(const char *func, ggml_backend_buffer_type_t buft, const std::vector<ggml_tensor *> &group,
                 std::vector<ggml_backend_buffer_t> &buffers, ggml_backend_buffer_usage usage) {
    const size_t align = ggml_backend_buft_get_alignment(buft);
    // One alignment unit is added up front, since the allocator may have to skip some bytes to
    // reach an aligned start. Each size is then rounded up: with an alignment of 32, 100 bytes
    // count as 128.
    size_t total = align;
    for (ggml_tensor *t : group) total += (ggml_backend_buft_get_alloc_size(buft, t) + align - 1) / align * align;
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, total);
    if (!buffer) {
        fprintf(stderr, "%s: failed to allocate a %s buffer of %zu bytes\n", func, ggml_backend_buft_name(buft), total);
        return false;
    }
    // Recorded before any tensor is placed, so that after a failure below the buffer is still in
    // the list that free_memory releases.
    buffers.push_back(buffer);
    // The usage matters to the ggml scheduler, which prefers to run an operation on the backend
    // that holds its weights.
    ggml_backend_buffer_set_usage(buffer, usage);
    ggml_tallocr talloc = ggml_tallocr_new(buffer);
    for (ggml_tensor *t : group) {
        if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) {
            fprintf(stderr, "%s: failed to place tensor '%s' in a %s buffer\n", func, ggml_get_name(t),
                    ggml_backend_buft_name(buft));
            return false;
        }
    }
    return true;
}

} // namespace

bool layers_fit(const gpt_family::model_file &fin, const char *func, const std::string &fname, int32_t n_layer,
                int32_t n_embd) {
    // A lower bound on the file's size, at four bytes per embedding value and layer: 12 layers of
    // 768 ask for at least 36864 bytes. A negative or overflowing header value becomes the largest
    // number, so the same check deals with it.
    uint64_t bytes = 0;
    if (n_layer < 0 || n_embd < 0 || !gpt_family::mul_ok(uint64_t(n_layer), uint64_t(n_embd) * 4, bytes)) {
        bytes = UINT64_MAX;
    }
    return gpt_family::file_holds_weights(fin, func, fname, bytes);
}

bool create_tensors(const gpt_family::model_file &fin, const char *func, const std::string &fname,
                    const tensor_plan &plan, int64_t n_mem, int64_t n_embd, model_memory mem) {
    // Sizes are settled before anything is allocated, so that a damaged header leads to a message
    // and not to a huge allocation. On a later failure the function returns without freeing what
    // it made; the context and buffers are left for the caller to release.
    uint64_t weight_bytes = 0;
    for (const planned_tensor &t : plan.tensors) {
        uint64_t bytes = 0;
        if (!planned_bytes(t, bytes)) {
            gpt_family::report_invalid(func, fname, "tensor rows that do not hold whole blocks of their type");
            return false;
        }
        // A tensor the file may lack must still have valid rows, but it does not count towards the
        // bytes the file has to hold.
        if (t.optional) continue;
        // The sum sticks at the maximum instead of wrapping round to a small number that would
        // pass the check below.
        if (bytes > UINT64_MAX - weight_bytes) weight_bytes = UINT64_MAX;
        else weight_bytes += bytes;
    }
    if (!gpt_family::file_holds_weights(fin, func, fname, weight_bytes)) return false;
    // n_mem counts positions over all layers, since attend starts layer il at il * n_ctx. With 12
    // layers of 1024 positions and 768 values, that is 12288 * 768 = 9437184 elements, and two F16
    // tensors of them take 37748736 bytes.
    uint64_t cache_elements = 0, cache_bytes = 0;
    if (n_mem < 1 || n_embd < 1 || !gpt_family::mul_ok(uint64_t(n_mem), uint64_t(n_embd), cache_elements) ||
        !gpt_family::mul_ok(cache_elements, 2 * ggml_type_size(GGML_TYPE_F16), cache_bytes) ||
        cache_bytes > uint64_t(std::numeric_limits<int64_t>::max())) {
        gpt_family::report_invalid(func, fname, "a key and value cache that cannot be held");
        return false;
    }

    // Room for the headers alone: one per planned tensor and two for the cache. With no_alloc set,
    // the data comes from the buffers placed below, so another tensor in this context needs
    // another header here.
    ggml_init_params params = {
        /*.mem_size   =*/ggml_tensor_overhead() * (plan.tensors.size() + 2),
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    mem.ctx = ggml_init(params);
    if (!mem.ctx) {
        fprintf(stderr, "%s: ggml_init() failed\n", func);
        return false;
    }

    // weights: the matrices that feed products where an extra buffer type takes them
    std::vector<std::pair<ggml_backend_buffer_type_t, std::vector<ggml_tensor *>>> groups;
    // The returned reference holds only until the next new group, because emplace_back may move
    // the vector. It is used at once, in the same statement.
    auto group_of = [&](ggml_backend_buffer_type_t buft) -> std::vector<ggml_tensor *> & {
        for (auto &g : groups) {
            if (g.first == buft) return g.second;
        }
        groups.emplace_back(buft, std::vector<ggml_tensor *>());
        return groups.back().second;
    };
    const ggml_backend_buffer_type_t cpu = qmre::ggml_bridge::cpu_buffer_type();
    // the offloaded matrices go to the main GPU device, when one is registered
    const std::vector<ggml_backend_dev_t> gpus = qmre::ggml_bridge::gpu_devices();
    // Only the first device of the list receives weights.
    const ggml_backend_buffer_type_t gpu = gpus.empty() ? nullptr : ggml_backend_dev_buffer_type(gpus.front());
    for (const planned_tensor &p : plan.tensors) {
        ggml_tensor *t = p.n_dims == 1 ? ggml_new_tensor_1d(mem.ctx, p.type, p.ne0)
                                       : ggml_new_tensor_2d(mem.ctx, p.type, p.ne0, p.ne1);
        ggml_set_name(t, p.name.c_str());
        *p.slot = t;
        mem.tensors[p.name] = t;
        ggml_backend_buffer_type_t buft = nullptr;
        // The GPU wins when the plan asks for it and a device exists. Without a device, a matrix
        // marked for both falls through to the product test, and a null answer there ends in the
        // plain CPU buffer.
        if (p.gpu && gpu) {
            buft = gpu;
        } else if (p.product) {
            buft = qmre::ggml_bridge::matmul_weight_buffer_type(t);
        }
        group_of(buft ? buft : cpu).push_back(t);
    }
    for (auto &g : groups) {
        if (!place_group(func, g.first, g.second, mem.buffers, GGML_BACKEND_BUFFER_USAGE_WEIGHTS)) return false;
    }

    // the key and value cache, cleared
    mem.memory_k = ggml_new_tensor_1d(mem.ctx, GGML_TYPE_F16, int64_t(cache_elements));
    mem.memory_v = ggml_new_tensor_1d(mem.ctx, GGML_TYPE_F16, int64_t(cache_elements));
    ggml_set_name(mem.memory_k, "memory_k");
    ggml_set_name(mem.memory_v, "memory_v");
    // The cache lies in CPU memory even when weights are offloaded. Its two tensors are not
    // entered in the name map, so a file record cannot be loaded over them.
    if (!place_group(func, cpu, {mem.memory_k, mem.memory_v}, mem.buffers, GGML_BACKEND_BUFFER_USAGE_ANY)) return false;
    // This relies on place_group having just appended the cache's buffer; any other buffer at the
    // back would have its weights wiped.
    ggml_backend_buffer_clear(mem.buffers.back(), 0);

    size_t total = 0;
    for (ggml_backend_buffer_t b : mem.buffers) total += ggml_backend_buffer_get_size(b);
    printf("%s: ggml ctx size = %6.2f MB\n", func, total / (1024.0 * 1024.0));
    return true;
}

namespace {

// Progress dots leave the output line open, so an error message first needs a line break.
void end_line(bool mid_line) {
    if (mid_line) printf("\n");
}

// The record's header against the tensor of its name: LOAD_OK, or the answer after a
// message.
int check_record(const char *func, const record_rules &rules, const ggml_tensor *t,
                 const gpt_family::tensor_record &rec, const std::string &name) {
    const bool mid_line = rules.progress;
    auto elements_match = [&]() {
        if (rec.ne[0] >= 1 && rec.ne[1] >= 1 && rec.nelements == ggml_nelements(t)) return true;
        end_line(mid_line);
        if (rules.counted_size) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", func, name.c_str(),
                    (int)ggml_nelements(t), (int)rec.nelements);
        } else {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", func, name.c_str());
        }
        return false;
    };
    // LOAD_OK when the shapes agree
    auto shape_answer = [&]() {
        if (t->ne[0] == rec.ne[0] && t->ne[1] == rec.ne[1]) return (int)LOAD_OK;
        end_line(mid_line);
        // A transposed matrix has the same number of elements, so it gets here whichever check
        // runs first. A planned 768 by 3072 that arrives as 3072 by 768 answers LOAD_RETRY, which
        // lets the caller start again with other expectations.
        if (rules.transposed_retry && t->ne[0] == rec.ne[1] && t->ne[1] == rec.ne[0] && should_transpose_layer(name)) {
            printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
            fflush(stdout);
            return (int)LOAD_RETRY;
        }
        switch (rules.shape) {
        case shape_message::gptj:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", func,
                    name.c_str(), (long)t->ne[0], (long)t->ne[1], rec.ne[0], rec.ne[1]);
            break;
        case shape_message::plain:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", func,
                    name.c_str(), (int)t->ne[0], (int)t->ne[1], rec.ne[0], rec.ne[1]);
            break;
        case shape_message::padded:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n",
                    func, name.c_str(), (int)t->ne[0], (int)t->ne[1], rec.ne[0], rec.ne[1]);
            break;
        }
        return (int)LOAD_FAILED;
    };

    // The order decides which message a record gets when both its shape and its element count
    // disagree, and whether a wrong count can hide a shape mismatch.
    if (rules.shape_first) {
        const int s = shape_answer();
        if (s != LOAD_OK) return s;
        if (!elements_match()) return LOAD_FAILED;
    } else {
        if (!elements_match()) return LOAD_FAILED;
        const int s = shape_answer();
        if (s != LOAD_OK) return s;
    }

    // Under size_retry an unknown type or a byte count that disagrees asks for another attempt. A
    // differing type of equal size, tested last, is a plain failure.
    const int size_answer = rules.size_retry ? LOAD_RETRY : LOAD_FAILED;
    if (!qmre::ggml_bridge::weight_type_supported(rec.ttype)) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has unknown type %d in model file\n", func, name.c_str(), rec.ttype);
        return size_answer;
    }
    // Multiplying before dividing keeps the result exact: 589824 elements of Q4_0 give 589824 * 18
    // / 32 = 331776 bytes. The 64-bit product is needed because large matrices exceed 32 bits.
    const size_t expected = size_t(uint64_t(rec.nelements) * ggml_type_size(ggml_type(rec.ttype)) /
                                   uint64_t(ggml_blck_size(t->type)));
    if (expected != ggml_nbytes(t)) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", func, name.c_str(),
                ggml_nbytes(t), expected);
        return size_answer;
    }
    // The byte test depends on the type's size only, and different types can share one, as F16 and
    // BF16 do with two bytes. Data of the wrong type would load and be misread.
    if (rec.ttype != t->type) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has type %s in model file, expected %s\n", func, name.c_str(),
                ggml_type_name(ggml_type(rec.ttype)), ggml_type_name(t->type));
        return LOAD_FAILED;
    }
    return LOAD_OK;
}

} // namespace

int read_records(gpt_family::model_file &fin, const char *func, const std::string &fname, const record_rules &rules,
                 const tensor_plan &plan, model_memory mem, std::set<std::string> *loaded_names) {
    const bool mid_line = rules.progress;
    const ggml_backend_buffer_type_t cpu = qmre::ggml_bridge::cpu_buffer_type();
    std::set<std::string> loaded;
    std::vector<uint8_t> staging;
    int n_tensors = 0;
    uint64_t total_size = 0;

    // Each record is a header followed by its data, so the header must be accepted before the data
    // is read. Any early return leaves the tensors partly filled, and the model must not be
    // evaluated then.
    while (!fin.at_end()) {
        gpt_family::tensor_record rec;
        if (!gpt_family::read_tensor_record(fin, func, fname, mid_line, rec)) return LOAD_FAILED;
        const std::string name = rec.lookup_name();
        auto it = mem.tensors.find(name);
        if (it == mem.tensors.end()) {
            end_line(mid_line);
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", func, name.c_str());
            return LOAD_FAILED;
        }
        if (loaded.count(name)) {
            end_line(mid_line);
            fprintf(stderr, "%s: tensor '%s' appears more than once in model file\n", func, name.c_str());
            return LOAD_FAILED;
        }
        ggml_tensor *t = it->second;
        const int answer = check_record(func, rules, t, rec, name);
        if (answer != LOAD_OK) return answer;

        // check_record has matched this size to the record, so reading it fills the tensor exactly
        // and leaves the file at the next header.
        const size_t nbytes = ggml_nbytes(t);
        // Plain CPU memory can be written through t->data. Other buffer types may lie on a device
        // or use another layout, so their data goes through the staging vector and the backend's
        // own setter.
        if (ggml_backend_buffer_get_type(t->buffer) == cpu) {
            if (!gpt_family::read_record_data(fin, func, fname, mid_line, t->data, nbytes)) return LOAD_FAILED;
        } else {
            // repacked on the way in
            try {
                // One vector serves all records and keeps its capacity, so it settles at the size
                // of the largest staged tensor.
                staging.resize(nbytes);
            } catch (const std::bad_alloc &) {
                end_line(mid_line);
                fprintf(stderr, "%s: failed to allocate %zu bytes for tensor '%s'\n", func, nbytes, name.c_str());
                return LOAD_FAILED;
            }
            if (!gpt_family::read_record_data(fin, func, fname, mid_line, staging.data(), nbytes)) return LOAD_FAILED;
            // The tensor is handed over whole and from offset 0, since a repacking buffer cannot
            // rearrange it piece by piece.
            ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
        }
        total_size += nbytes;
        loaded.insert(name);
        // The counter advances only when progress is on, because of the short-circuit; the summary
        // that prints it runs under the same rule. A dot follows the 8th tensor, the 16th and so
        // on.
        if (rules.progress && ++n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }
    if (rules.progress) printf(" done\n");

    // Unknown and repeated names were refused above, so what remains is to find planned names that
    // never came. An absent optional tensor passes, and loaded_names tells the caller which ones
    // were present.
    for (const planned_tensor &p : plan.tensors) {
        if (p.optional || loaded.count(p.name)) continue;
        fprintf(stderr, "%s: tensor '%s' is missing from model file\n", func, p.name.c_str());
        return LOAD_FAILED;
    }
    if (rules.progress) {
        printf("%s: model size = %8.2f MB / num tensors = %d\n", func, total_size / 1024.0 / 1024.0, n_tensors);
    } else {
        printf("%s: model size  = %8.2f MB\n", func, total_size / 1024.0 / 1024.0);
    }
    // every weight is read into memory of its own: nothing stays mapped
    printf("%s: weights in own buffers = %8.2f MB, left mapped = %8.2f MB\n", func, total_size / 1024.0 / 1024.0, 0.0);
    fflush(stdout);
    if (loaded_names) *loaded_names = std::move(loaded);
    return LOAD_OK;
}

void report_gpu_layers(const char *func, int gpu_layers, int n_layer, const std::vector<ggml_backend_buffer_t> &buffers) {
    if (gpu_layers <= 0) return;
    // A request beyond the model is capped: 40 layers asked of a 12-layer model are reported as
    // 12.
    const int n_gpu = gpu_layers < n_layer ? gpu_layers : n_layer;
    if (!qmre::ggml_bridge::has_gpu_device()) {
        fprintf(stderr, "%s: %d of %d layers asked for the GPU: no GPU device is in use, every layer stays on the CPU\n",
                func, n_gpu, n_layer);
        return;
    }
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", func, n_gpu);
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", func, qmre::ggml_bridge::device_bytes(buffers) >> 20);
}

bool read_words(gpt_family::model_file &fin, const char *func, const std::string &fname, int32_t *words, int n) {
    for (int i = 0; i < n; ++i) {
        // The words before a failed read have already been stored, so the array is only usable
        // when the result is true.
        if (!fin.read_i32(words[i])) {
            gpt_family::report_truncated(func, fname);
            return false;
        }
    }
    return true;
}

void print_header(const char *func, std::initializer_list<header_line> lines, int32_t preset) {
    for (const header_line &l : lines) {
        // The context length shows two numbers, the value from the file and the caller's preset in
        // brackets.
        if (std::strcmp(l.name, "n_ctx") == 0) {
            printf("%s: %-7s = %d (%d)\n", func, l.name, l.value, preset);
        } else {
            printf("%s: %-7s = %d\n", func, l.name, l.value);
        }
    }
}

ggml_type file_weight_type(const char *func, const std::string &fname, int32_t ftype) {
    const ggml_type wtype = weight_type_of(ftype);
    if (wtype == GGML_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), ftype);
    }
    return wtype;
}

void print_cache_line(const char *func, size_t bytes, int64_t n_mem, bool progress) {
    printf("%s: %s = %8.2f MB, n_mem = %ld\n", func, progress ? "memory_size" : "memory size", bytes / 1024.0 / 1024.0,
           (long)n_mem);
    // The line stays open for the dots of read_records, which ends it with " done" or, on an
    // error, through end_line.
    if (progress) printf("%s: ", func);
}

// --- evaluation

bool begin_eval(eval_state &state, const char *func, bool loaded, int n_layer, int n_ctx, int n_vocab,
                const std::vector<int> &tokens, int n_past, bool alibi, graph_builder &g,
                const std::vector<ggml_backend_buffer_t> &weights) {
    if (!loaded) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    if (!gpt_family::check_batch(func, tokens, n_past, n_ctx, n_vocab)) return false;
    if (!begin_graph(state, func, n_layer, tokens, n_past, alibi, g)) return false;
    // Set after begin_graph, which resets the whole builder and would drop it. The builder keeps
    // only the address, so the list must outlive finish_graph.
    g.weights = &weights;
    return true;
}

bool begin_graph(eval_state &state, const char *func, int n_layer, const std::vector<int> &tokens, int n_past,
                 bool alibi, graph_builder &g) {
    const int N = int(tokens.size());
    // The budget is 64 tensors per layer and 64 for the rest, so 12 layers give 832. It bounds
    // both the graph's nodes and the headers in the metadata memory, views and reshapes included;
    // a block that adds many operations may need a larger factor.
    const size_t graph_size = size_t(n_layer) * 64 + 64;
    const size_t meta = ggml_tensor_overhead() * graph_size + ggml_graph_overhead_custom(graph_size, false);
    try {
        // The memory grows but does not shrink, and every graph of this state is laid out in it.
        // The previous graph must therefore be finished before the next one begins.
        if (state.meta.size() < meta) state.meta.resize(meta);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func, meta);
        return false;
    }
    ggml_init_params params = {state.meta.size(), state.meta.data(), /*no_alloc =*/true};
    g = graph_builder{};
    g.ctx = ggml_init(params);
    if (!g.ctx) {
        fprintf(stderr, "%s: ggml_init() failed\n", func);
        return false;
    }
    g.gf = ggml_new_graph_custom(g.ctx, graph_size, false);
    g.capacity = graph_size;
    // Only the address is kept; fill_inputs reads the tokens after allocation, so the caller's
    // vector must stay unchanged until then.
    g.token_ids = &tokens;
    g.N = N;
    g.n_past = n_past;
    g.alibi = alibi;
    g.tokens = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, N);
    g.positions = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, N);
    // One row per new token and one column per cached or new position: 10 past tokens and 4 new
    // ones give 14 columns by 4 rows.
    g.mask = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, n_past + N, N);
    // The input mark makes the allocator set these apart before any operation runs, so values
    // written ahead of the computation are not overwritten by intermediate results.
    for (ggml_tensor *t : {g.tokens, g.positions, g.mask}) ggml_set_input(t);
    return true;
}

// Normalises each position over its embedding values, then applies the learned gain and, where the
// model has one, the bias. The small constant keeps a row of equal values from dividing by zero.
ggml_tensor *norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *g, ggml_tensor *b) {
    ggml_tensor *cur = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), g);
    return b ? ggml_add(ctx, cur, b) : cur;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b) {
    ggml_tensor *cur = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, cur, b) : cur;
}

// Writes this batch's keys and values into the layer's part of the cache, then attends over all
// n_past + N positions. The result has n_embd values for each of the N tokens, with the heads
// joined but the output projection still to be applied by the caller.
ggml_tensor *attend(graph_builder &g, ggml_tensor *memory_k, ggml_tensor *memory_v, const cache_place &at,
                    ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, float max_bias) {
    ggml_context *ctx = g.ctx;
    const int N = g.N, n_past = g.n_past, n_kv = n_past + N;
    const int64_t n_embd = at.n_embd, n_ctx = at.n_ctx, d = at.n_embd / at.n_head, il = at.il;
    const size_t esk = ggml_element_size(memory_k);
    const size_t esv = ggml_element_size(memory_v);

    // this evaluation's keys (one row per position) and values (transposed)
    ggml_tensor *k_slot = ggml_view_2d(ctx, memory_k, n_embd, N, esk * n_embd, esk * n_embd * (il * n_ctx + n_past));
    // The copies must enter the graph here. K and V below are views of the cache and not of the
    // copy's result, so the graph sees no dependency, and only this order ensures that new entries
    // are written before they are read.
    ggml_build_forward_expand(g.gf, ggml_cpy(ctx, k, k_slot));
    // Each of the n_embd rows holds one value across n_ctx positions, so a batch fills N
    // neighbouring columns. In layer 2 with 1024 positions, 768 values and n_past 10, it starts at
    // element 2 * 1024 * 768 + 10 = 1572874.
    ggml_tensor *v_slot = ggml_view_2d(ctx, memory_v, N, n_embd, esv * n_ctx, esv * (il * n_ctx * n_embd + n_past));
    ggml_build_forward_expand(g.gf, ggml_cpy(ctx, ggml_transpose(ctx, v), v_slot));

    ggml_tensor *Q = ggml_permute(ctx, q, 0, 2, 1, 3);
    // The strides split the heads without moving data: a step of n_embd goes to the next position,
    // a step of d to the next head.
    ggml_tensor *K = ggml_view_3d(ctx, memory_k, d, n_kv, at.n_head, esk * n_embd, esk * d, esk * n_embd * n_ctx * il);
    ggml_tensor *V = ggml_view_3d(ctx, memory_v, n_kv, d, at.n_head, esv * n_ctx, esv * n_ctx * d,
                                  esv * n_ctx * n_embd * il);
    // This is one over the square root of the head size: 12 heads over 768 values give sqrt(1/64)
    // = 0.125, with 64 values per head.
    const float scale = sqrtf(float(at.n_head) / float(at.n_embd));
    if (N >= flash_batch) {
        // a batch: the fused attention (scores, scale, mask, ALiBi bias, soft-max and the
        // weighted values in one pass, accumulated in single precision), which wants the
        // values one row per position
        ggml_tensor *Vr = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));
        ggml_tensor *out = ggml_flash_attn_ext(ctx, Q, K, Vr, g.mask, scale, max_bias, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
        // The fused operation already returns head values next to each other for each token, so a
        // reshape joins them. The other path needs a permute and a copy.
        return ggml_reshape_2d(ctx, out, n_embd, N);
    }
    // a few tokens: two products over the cache as it lies, the scale, the causal mask (and
    // the ALiBi bias) and the soft-max in one operation between them
    ggml_tensor *KQ = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, K, Q), g.mask, scale, max_bias);
    // Here the transposed storage pays off: each row of V runs over the positions, as the rows of
    // weights do, so the product needs no copy of the cached values.
    ggml_tensor *KQV = ggml_mul_mat(ctx, V, KQ);
    return ggml_cont_2d(ctx, ggml_permute(ctx, KQV, 0, 2, 1, 3), n_embd, N);
}

ggml_tensor *output_rows(graph_builder &g, ggml_tensor *x, bool all) {
    if (all || g.N == 1) return x;
    // Keeps the last token's row alone, so the output matrix is applied once and not N times. The
    // offset skips N - 1 rows.
    return ggml_view_2d(g.ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * size_t(g.N - 1));
}

namespace {

// Frees the graph's context as well, so the caller can return this result directly without further
// cleanup.
bool give_up(const char *func, graph_builder &g, eval_state &state, size_t need) {
    fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func, need);
    // the allocator starts afresh at the next call
    if (state.alloc) ggml_gallocr_free(state.alloc);
    state.alloc = nullptr;
    ggml_free(g.ctx);
    g.ctx = nullptr;
    return false;
}

void fill_inputs(const graph_builder &g) {
    const int N = g.N, n_past = g.n_past, n_kv = n_past + N;
    // An input the graph does not use gets no buffer, for example the positions in a model without
    // learned ones, and is skipped. This also means the call must come after allocation.
    if (g.tokens->buffer) ggml_backend_tensor_set(g.tokens, g.token_ids->data(), 0, ggml_nbytes(g.tokens));
    if (g.positions->buffer) {
        std::vector<int32_t> pos((size_t)N);
        for (int j = 0; j < N; ++j) pos[size_t(j)] = n_past + j;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
    }
    if (g.mask->buffer) {
        // Everything starts forbidden, then each token opens its past and itself. With n_past 2
        // and N 2, the first row is 0, 0, 0, -inf and the second all zeros. Under ALiBi the rows
        // hold distances instead, -2, -1, 0, -inf and -3, -2, -1, 0, which the soft-max scales by
        // a slope per head.
        std::vector<float> mask(size_t(n_kv) * size_t(N), -std::numeric_limits<float>::infinity());
        for (int j = 0; j < N; ++j) {
            float *row = mask.data() + size_t(j) * size_t(n_kv);
            for (int i = 0; i <= n_past + j; ++i) row[i] = g.alibi ? float(i - (n_past + j)) : 0.0f;
        }
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), int64_t(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, ggml_nbytes(g.mask));
    }
}

} // namespace

// Consumes the builder: on every return the context is freed and null, so logits and the other
// graph tensors are no longer valid. The output vector is resized to all elements of logits, one
// row or N according to output_rows.
bool finish_graph(eval_state &state, const char *func, graph_builder &g, ggml_tensor *logits, int n_threads,
                  std::vector<float> &out, size_t &mem_per_token) {
    // Without the output mark the allocator could reuse this memory before the result is copied
    // out.
    ggml_set_output(logits);
    ggml_build_forward_expand(g.gf, logits);

    // A graph opened through begin_graph alone has no weight list, so it takes the CPU path below.
    const std::vector<ggml_backend_dev_t> devices =
        g.weights ? qmre::ggml_bridge::devices_of(*g.weights) : std::vector<ggml_backend_dev_t>();
    if (!devices.empty()) {
        // weights on GPU devices: the scheduler places every operation where its weight lives
        if (!state.sched || state.sched_devices != devices) {
            state.sched.reset(new qmre::ggml_bridge::graph_scheduler());
            state.sched_devices.clear();
            std::string error;
            if (!state.sched->init(devices, g.capacity, &error)) {
                fprintf(stderr, "%s: %s\n", func, error.c_str());
                state.sched.reset();
                ggml_free(g.ctx);
                g.ctx = nullptr;
                return false;
            }
            // Recorded only after a successful start, so a failed one is tried again at the next
            // call.
            state.sched_devices = devices;
        }
        if (!state.sched->alloc(g.gf)) return give_up(func, g, state, 0);
        fill_inputs(g);
        if (!state.sched->compute(g.gf, n_threads)) {
            fprintf(stderr, "%s: the graph computation failed\n", func);
            ggml_free(g.ctx);
            g.ctx = nullptr;
            return false;
        }
        out.resize(size_t(ggml_nelements(logits)));
        ggml_backend_tensor_get(logits, out.data(), 0, ggml_nbytes(logits));
        // Measured once, while the caller's figure is still zero; later calls leave it alone,
        // whatever their batch size.
        if (mem_per_token == 0) mem_per_token = state.sched->compute_buffer_size() / size_t(g.N);
        ggml_free(g.ctx);
        g.ctx = nullptr;
        return true;
    }

    if (!state.alloc) state.alloc = ggml_gallocr_new(qmre::ggml_bridge::cpu_buffer_type());
    if (!state.alloc) return give_up(func, g, state, 0);
    size_t need = 0;
    // This only measures the graph and allocates nothing, so the limit and the current buffer size
    // can be compared first.
    ggml_gallocr_reserve_n_size(state.alloc, g.gf, nullptr, nullptr, &need);
    if (testing::compute_buffer_limit > 0 && need > testing::compute_buffer_limit) return give_up(func, g, state, need);
    // the buffer only grows, and only to what this graph needs
    if (need > ggml_gallocr_get_buffer_size(state.alloc, 0) && !ggml_gallocr_reserve(state.alloc, g.gf)) {
        return give_up(func, g, state, need);
    }
    // Gives the graph's tensors their places in the buffer; the inputs have no storage to write to
    // before this.
    if (!ggml_gallocr_alloc_graph(state.alloc, g.gf)) return give_up(func, g, state, need);
    fill_inputs(g);

    qmre_graph_compute_helper(g.gf, n_threads);

    out.resize(size_t(ggml_nelements(logits)));
    ggml_backend_tensor_get(logits, out.data(), 0, ggml_nbytes(logits));
    if (mem_per_token == 0) mem_per_token = ggml_gallocr_get_buffer_size(state.alloc, 0) / size_t(g.N);
    ggml_free(g.ctx);
    g.ctx = nullptr;
    return true;
}

} // namespace gpt_v3
