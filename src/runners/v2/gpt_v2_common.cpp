/*
 * Checks a model file's header, sizes and places its tensors, fills them from the file's records,
 * and supplies the memory and shared graph parts for evaluation. On loading, sizes are checked
 * before memory is asked for, and each record is checked against its tensor before its data is
 * read. On evaluation, begin_graph validates the input and opens a context in a reusable buffer,
 * the builders add nodes, and finish_eval computes, copies the logits out and closes the context.
 * The bytes per token measured there help size the buffer in later calls.
 */
#include "runners/v2/gpt_v2_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "support/runner_helpers.h"

namespace gpt_v2 {

namespace testing {
// Both counts are written by finish_eval once the graph is complete, and stay zero until the first
// evaluation gets that far.
int last_graph_nodes = 0;
int last_graph_leafs = 0;
} // namespace testing

namespace {

// Bytes one object of an arena takes besides its data: the object header and the tensor
// record, and the padding of the data to 16 bytes.
constexpr uint64_t object_bytes = GGML_V2_OBJECT_HEADER_SIZE + sizeof(ggml_v2_tensor) + GGML_V2_MEM_ALIGN;

// The largest arena or evaluation buffer asked of the allocator (1 TiB): a larger need is
// refused as an allocation that failed.
constexpr uint64_t max_allocation = uint64_t(1) << 40;

// Every quantised type multiplies against an 8-bit partner of 32 values a block.
constexpr int64_t partner_block = 32;

// Progress dots leave the output line open; this closes it so that an error message starts on a
// line of its own.
void end_line(bool mid_line) {
    if (mid_line) printf("\n");
}

// Bytes of a planned tensor (UINT64_MAX when they overflow: no file holds them); false when a
// row does not hold whole blocks of its type (and, for a quantised type, of its product
// partner).
bool planned_bytes(const planned_tensor &t, uint64_t &bytes) {
    const int64_t blck = ggml_v2_blck_size(t.type);
    if (t.ne0 < 1 || t.ne1 < 1 || t.ne0 % blck != 0) return false;
    // A quantised row must also fill the partner's blocks of 32: 4096 values make 128 blocks,
    // while 4100 values are refused.
    if (ggml_v2_is_quantized(t.type) && t.ne0 % partner_block != 0) return false;
    uint64_t row = 0;
    // Whole blocks times block size give the row, then rows are multiplied in. For F16 with 4096
    // values a row and 50,257 rows: 8192 * 50,257 = 411,705,344 bytes.
    if (!gpt_family::mul_ok(uint64_t(t.ne0 / blck), ggml_v2_type_size(t.type), row) ||
        !gpt_family::mul_ok(row, uint64_t(t.ne1), bytes)) {
        bytes = UINT64_MAX;
    }
    return true;
}

// Stops at the maximum instead of wrapping round to a small sum that would pass the later size
// limits.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The element type of an early record type code, or GGML_V2_TYPE_COUNT.
ggml_v2_type early_type(int32_t code) {
    // Code 4 and codes above 6 have no type here; check_record answers them with LOAD_FAILED, even
    // where size mismatches ask for a retry.
    switch (code) {
    case 0: return GGML_V2_TYPE_F32;
    case 1: return GGML_V2_TYPE_F16;
    case 2: return GGML_V2_TYPE_Q4_0;
    case 3: return GGML_V2_TYPE_Q4_1;
    case 5: return GGML_V2_TYPE_Q4_2;
    case 6: return GGML_V2_TYPE_Q4_3;
    default: return GGML_V2_TYPE_COUNT;
    }
}

} // namespace

// --- the header

bool read_header(gpt_family::model_file &fin, const char *func, const std::string &fname,
                 std::initializer_list<header_word> words, int32_t &ftype) {
    // The list order is the order of the words in the file. A word with in_file false takes no
    // bytes and keeps the value the caller gave it, yet is printed with the others below.
    for (const header_word &w : words) {
        if (w.in_file && !fin.read_i32(*w.value)) {
            gpt_family::report_truncated(func, fname);
            return false;
        }
    }
    if (!fin.read_i32(ftype)) {
        gpt_family::report_truncated(func, fname);
        return false;
    }
    for (const header_word &w : words) printf("%s: %-7s = %d\n", func, w.name, *w.value);
    printf("%s: ftype   = %d\n", func, ftype);
    printf("%s: qntvr   = %d\n", func, ftype / 1000);
    // The thousands carry a version and the rest the weight type: 2003 prints qntvr 2 and leaves
    // 3. A negative value stays negative and is refused by file_weight_type.
    ftype %= 1000;
    return true;
}

bool check_sizes(const char *func, const std::string &fname, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                 int32_t n_head, int32_t n_layer, const int32_t *n_rot, int32_t max_layers) {
    const char *fault = gpt_family::size_fault(n_vocab, n_ctx, n_embd, n_head, n_layer);
    // Runs only once size_fault has found nothing, since it divides by n_head. A null n_rot means
    // a model without rotary positions and skips the check.
    if (!fault && n_rot) fault = gpt_family::rotary_fault(*n_rot, n_embd / n_head);
    if (!fault && n_layer > max_layers) fault = "more layers than one evaluation graph holds";
    if (fault) {
        gpt_family::report_invalid(func, fname, fault);
        return false;
    }
    return true;
}

ggml_v2_type file_weight_type(const char *func, const std::string &fname, int32_t ftype) {
    // the codes with a weight type (4, "mostly Q4_1 with some F16", has none)
    const bool known = (ftype >= 0 && ftype <= 3) || (ftype >= 5 && ftype <= 9);
    // The range test comes before the cast, so an arbitrary number from the file does not reach
    // the library as an enum value.
    const ggml_v2_type t = known ? ggml_v2_ftype_to_ggml_v2_type(ggml_v2_ftype(ftype)) : GGML_V2_TYPE_COUNT;
    if (t == GGML_V2_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), ftype);
        return GGML_V2_TYPE_COUNT;
    }
    // Depends on the layout switch as it stands now, so the switch must be set before the load;
    // the same file can pass under one layout and fail under the other.
    if (!computable_in_live_layout(t)) {
        fprintf(stderr, "%s: invalid model file '%s' (weight type %s is not computed in the %s block layout)\n", func,
                fname.c_str(), ggml_v2_type_name(t), GetQuantsUnshuffled() ? "unshuffled" : "shuffled");
        return GGML_V2_TYPE_COUNT;
    }
    return t;
}

// --- the model's tensors

void add_term(uint64_t &total, double elements, ggml_v2_type type, double scale) {
    // With scale 1 the sum is made in single precision, which keeps 24 significant bits: between 2
    // and 4 GiB the total moves in steps of 256 bytes. Callers therefore get an estimate, not an
    // exact size.
    const float term = float(elements) * ggml_v2_type_sizef(type);
    const double sum = scale == 1.0 ? double(float(total) + term) : double(total) + scale * double(term);
    // Converting a double beyond the 64-bit range is undefined, so sums from 1.8e19, just below
    // 2^64, become UINT64_MAX.
    total = sum >= 1.8e19 ? UINT64_MAX : uint64_t(sum);
}

// Works in two passes over the plan: the first adds up sizes, the second creates the tensors in an
// arena of that size. A failure after ggml_v2_init leaves the context in mem.ctx and does not free
// it here.
bool create_tensors(const gpt_family::model_file &fin, const char *func, const std::string &fname,
                    const tensor_plan &plan, uint64_t cache_elements, uint64_t estimate, model_memory mem) {
    uint64_t weight_bytes = 0, need = 0;
    for (const planned_tensor &t : plan.tensors) {
        uint64_t bytes = 0;
        if (!planned_bytes(t, bytes)) {
            gpt_family::report_invalid(func, fname, "tensor rows that do not hold whole blocks of their type");
            return false;
        }
        need = saturating_add(need, saturating_add(bytes, object_bytes));
        // Optional tensors need room in the arena but may be absent from the file, so they do not
        // count towards the bytes the file must hold.
        if (!t.optional) weight_bytes = saturating_add(weight_bytes, bytes);
    }
    // Comes before the allocation, so a header with huge sizes over a short file is refused
    // without asking for the memory.
    if (!gpt_family::file_holds_weights(fin, func, fname, weight_bytes)) return false;
    uint64_t cache_bytes = 0;
    // The limit of a quarter of the signed 64-bit range keeps the doubling below from wrapping and
    // lets the element count fit the int64_t that the tensor constructor takes.
    if (cache_elements < 1 || !gpt_family::mul_ok(cache_elements, ggml_v2_type_size(GGML_V2_TYPE_F16), cache_bytes) ||
        cache_bytes > uint64_t(std::numeric_limits<int64_t>::max()) / 4) {
        gpt_family::report_invalid(func, fname, "a key and value cache that cannot be held");
        return false;
    }
    need = saturating_add(need, 2 * saturating_add(cache_bytes, object_bytes));
    // The estimate can be larger or smaller than the computed need; taking the larger means the
    // tensors fit in either case.
    const uint64_t mem_size = std::max(estimate, need);
    printf("%s: ggml ctx size = %6.2f MB\n", func, double(mem_size) / (1024.0 * 1024.0));
    fflush(stdout);

    ggml_v2_init_params params = {};
    params.mem_size = size_t(std::min(mem_size, max_allocation));
    params.mem_buffer = nullptr;
    params.no_alloc = false;
    // A size over the limit skips the library call and ends in the same message as a failed one. A
    // saturated sum ends here too.
    mem.ctx = mem_size > max_allocation ? nullptr : ggml_v2_init(params);
    if (!mem.ctx) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", func);
        return false;
    }
    for (const planned_tensor &p : plan.tensors) {
        ggml_v2_tensor *t = p.n_dims == 1 ? ggml_v2_new_tensor_1d(mem.ctx, p.type, p.ne0)
                                          : ggml_v2_new_tensor_2d(mem.ctx, p.type, p.ne0, p.ne1);
        // Each tensor is reachable in two ways: through the model's field for evaluation and by
        // name for read_records.
        if (!t) return false; // sized above, so this does not happen; the library said why
        *p.slot = t;
        mem.tensors[p.name] = t;
    }
    // The caches are not entered in the name map, so a record cannot fill them and none is
    // expected for them.
    mem.memory_k = ggml_v2_new_tensor_1d(mem.ctx, GGML_V2_TYPE_F16, int64_t(cache_elements));
    mem.memory_v = ggml_v2_new_tensor_1d(mem.ctx, GGML_V2_TYPE_F16, int64_t(cache_elements));
    return mem.memory_k && mem.memory_v;
}

namespace {

// The record's header against the tensor of its name: LOAD_OK, or the answer after a message.
int check_record(const char *func, const record_rules &rules, const ggml_v2_tensor *t,
                 const gpt_family::tensor_record &rec, const std::string &name) {
    const bool mid_line = rules.progress;
    // Compares the element count alone, so a transposed matrix passes and is told apart by the
    // next test.
    if (rec.ne[0] < 1 || rec.ne[1] < 1 || rec.nelements != ggml_v2_nelements(t)) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", func, name.c_str());
        return LOAD_FAILED;
    }
    if (t->ne[0] != rec.ne[0] || t->ne[1] != rec.ne[1]) {
        end_line(mid_line);
        // A retry needs three things: the rule is on, the two lengths are exactly swapped, as in
        // 4096 by 16384 against 16384 by 4096, and the name is one that should_transpose_layer
        // accepts.
        if (rules.transposed_retry && t->ne[0] == rec.ne[1] && t->ne[1] == rec.ne[0] && should_transpose_layer(name)) {
            printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
            fflush(stdout);
            return LOAD_RETRY;
        }
        if (rules.shape == shape_message::wide) {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", func,
                    name.c_str(), long(t->ne[0]), long(t->ne[1]), rec.ne[0], rec.ne[1]);
        } else {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n",
                    func, name.c_str(), int(t->ne[0]), int(t->ne[1]), rec.ne[0], rec.ne[1]);
        }
        return LOAD_FAILED;
    }

    // Used for a byte size that does not fit and for an unknown type code in the current
    // numbering. An unknown early code, or another type of equal byte size, fails regardless of
    // this rule.
    const int size_answer = rules.size_retry ? LOAD_RETRY : LOAD_FAILED;
    ggml_v2_type type = GGML_V2_TYPE_COUNT;
    if (rules.early_type_codes) {
        type = early_type(rec.ttype);
        if (type == GGML_V2_TYPE_COUNT) {
            end_line(mid_line);
            fprintf(stderr, "%s: unknown ftype %d in model file\n", func, rec.ttype);
            return LOAD_FAILED;
        }
    } else if (rec.ttype >= 0 && rec.ttype < GGML_V2_TYPE_COUNT) {
        type = ggml_v2_type(rec.ttype);
    } else {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has unknown type %d in model file\n", func, name.c_str(), rec.ttype);
        return size_answer;
    }
    // Takes the value size from the record's type and the block size from the tensor's. An F32
    // record of 4096 values for an F16 tensor gives 16,384 against 8192 bytes and gets
    // size_answer.
    const size_t expected =
        size_t(uint64_t(rec.nelements) * ggml_v2_type_size(type) / uint64_t(ggml_v2_blck_size(t->type)));
    if (expected != ggml_v2_nbytes(t)) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", func, name.c_str(),
                ggml_v2_nbytes(t), expected);
        return size_answer;
    }
    // A record of another type of the same byte size would be read as garbage.
    if (type != t->type) {
        end_line(mid_line);
        fprintf(stderr, "%s: tensor '%s' has type %s in model file, expected %s\n", func, name.c_str(),
                ggml_v2_type_name(type), ggml_v2_type_name(t->type));
        return LOAD_FAILED;
    }
    return LOAD_OK;
}

} // namespace

// Records may come in any order, as they are matched by name until the file ends. A name that
// comes twice is read twice: the later data replaces the earlier and both count in the total size.
int read_records(gpt_family::model_file &fin, const char *func, const std::string &fname, const record_rules &rules,
                 const tensor_plan &plan, const tensor_map &tensors,
                 const std::function<void(const std::string &)> &after_record) {
    const bool mid_line = rules.progress;
    std::set<std::string> loaded;
    int n_tensors = 0;
    uint64_t total_size = 0;
    if (rules.progress) printf("%s: ", func);

    while (!fin.at_end()) {
        gpt_family::tensor_record rec;
        if (!gpt_family::read_tensor_record(fin, func, fname, mid_line, rec)) return LOAD_FAILED;
        const std::string name = rec.lookup_name();
        auto it = tensors.find(name);
        if (it == tensors.end()) {
            end_line(mid_line);
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", func, name.c_str());
            return LOAD_FAILED;
        }
        ggml_v2_tensor *t = it->second;
        const int answer = check_record(func, rules, t, rec, name);
        // The answer is passed on at once, leaving the remaining records unread and the model
        // partly filled.
        if (answer != LOAD_OK) return answer;
        const size_t nbytes = ggml_v2_nbytes(t);
        // check_record has matched the record's byte size to the tensor's, so this fills exactly
        // the memory of the tensor.
        if (!gpt_family::read_record_data(fin, func, fname, mid_line, t->data, nbytes)) return LOAD_FAILED;
        total_size += nbytes;
        loaded.insert(name);
        if (after_record) after_record(name);
        // The counter advances only when progress is on, which is also the only case that prints
        // it. A dot marks every eighth record: 20 records print two.
        if (rules.progress && ++n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }
    if (rules.progress) printf(" done\n");

    // Runs after the last record, since only then is it known which names did not come. Optional
    // tensors may be absent.
    for (const planned_tensor &p : plan.tensors) {
        if (p.optional || loaded.count(p.name)) continue;
        fprintf(stderr, "%s: tensor '%s' is missing from model file\n", func, p.name.c_str());
        return LOAD_FAILED;
    }
    if (rules.progress) {
        printf("%s: model size = %8.2f MB / num tensors = %d\n", func, double(total_size) / 1024.0 / 1024.0, n_tensors);
    } else {
        printf("%s: model size  = %8.2f MB\n", func, double(total_size) / 1024.0 / 1024.0);
    }
    // every weight is read into memory of its own: nothing stays mapped
    printf("%s: weights in own buffers = %8.2f MB, left mapped = %8.2f MB\n", func,
           double(total_size) / 1024.0 / 1024.0, 0.0);
    fflush(stdout);
    return LOAD_OK;
}

// --- evaluation

uint64_t eval_memory_bound(const eval_shape &s) {
    const double E = double(s.n_embd), H = double(s.n_head), N = double(s.n_tokens);
    // L counts all positions attended to, so the score term grows with the past even for a small
    // batch: 100 past and 8 new tokens with 32 heads give 108 * 8 * 32 = 27,648 floats a layer.
    const double L = double(s.n_past) + N, V = double(s.n_vocab);
    // Per layer: the F32 activations (the widest graph takes fewer than 64 values of n_embd a
    // token), the scores of every head, the copy of the value cache, and the records of its
    // fewer than 96 tensors.
    const double layer =
        4.0 * (64.0 * E * N + L * N * H) + (s.copies_values ? 2.0 * L * E : 0.0) + 96.0 * double(object_bytes);
    // Around the layers: embeddings and the final norm, the logits, the token inputs.
    const double head = 4.0 * (8.0 * E * N + 4.0 * V + 4.0 * N) + 64.0 * double(object_bytes);
    // The executor's work buffer: the widest product input converted to half precision or to
    // an 8-bit partner, and the reserve of every thread.
    const double work =
        std::max(2.0 * 4.0 * E * N, 2.0 * L * N * H) + 64.0 * double(std::max<int64_t>(s.n_threads, 1)) + 4096.0;
    // A quarter on top and 1 MiB more leave a margin over the sum of the terms.
    const double total = (double(s.n_layer) * layer + head + work) * 1.25 + 1048576.0;
    // Capped before the cast to stay within 64 bits; the cap lies far above max_allocation, so
    // begin_eval refuses it.
    return total >= 9.0e18 ? uint64_t(9.0e18) : uint64_t(total);
}

namespace {

bool check_eval(const char *func, bool loaded, int n_embd, int n_head, const int *n_rot, int n_ctx, int n_vocab,
                const std::vector<int> &tokens, int n_past) {
    if (!loaded) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    const char *fault = nullptr;
    // The zero tests come first because the remainder, and the head size passed to rotary_fault,
    // divide by n_head. The callers' own divisions rely on this check too.
    if (n_head < 1 || n_embd < 1 || n_embd % n_head != 0) {
        fault = "n_head does not divide n_embd";
    } else if (n_rot) {
        fault = gpt_family::rotary_fault(*n_rot, n_embd / n_head);
    }
    if (fault) {
        fprintf(stderr, "%s: the model cannot be evaluated: %s\n", func, fault);
        return false;
    }
    return gpt_family::check_batch(func, tokens, n_past, n_ctx, n_vocab);
}

ggml_v2_context *begin_eval(const char *func, eval_buffer &buf, size_t mem_per_token, const eval_shape &shape) {
    // The first evaluation allocates the starting size; later ones reuse the block, which grows
    // when needed and does not shrink.
    if (buf.data == nullptr) {
        buf.data = malloc(buf.size);
        if (buf.data == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, buf.size);
            return nullptr;
        }
    }
    uint64_t wanted = 0;
    if (mem_per_token > 0) {
        // Twice the measured bytes per token plus 64 MiB: 1,000,000 bytes and 512 tokens ask for
        // 1,091,108,864. A mem_per_token of zero means nothing is measured yet, and the computed
        // bound alone decides.
        const double measured = 2.0 * double(mem_per_token) * double(shape.n_tokens) + 67108864.0;
        if (measured > double(buf.size)) wanted = measured >= 9.0e18 ? uint64_t(9.0e18) : uint64_t(measured);
    }
    const uint64_t bound = eval_memory_bound(shape);
    if (bound > buf.size) wanted = std::max(wanted, bound);
    if (wanted > 0) {
        const uint64_t grown = saturating_add(wanted, buf.headroom);
        // Goes to a separate pointer because a failed realloc leaves the old block valid; buf
        // keeps it and its size, and a smaller batch can still run.
        void *bigger = grown <= max_allocation ? realloc(buf.data, size_t(grown)) : nullptr;
        if (bigger == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, size_t(std::min<uint64_t>(grown, SIZE_MAX)));
            return nullptr;
        }
        buf.data = bigger;
        buf.size = size_t(grown);
    }

    ggml_v2_init_params params = {};
    params.mem_size = buf.size;
    // The context works inside this block and does not own it. The next evaluation builds over the
    // same bytes, so tensors of one graph do not outlive their call.
    params.mem_buffer = buf.data;
    params.no_alloc = false;
    ggml_v2_context *ctx = ggml_v2_init(params);
    if (!ctx) fprintf(stderr, "%s: ggml_v2_init() failed\n", func);
    return ctx;
}

} // namespace

ggml_v2_context *begin_graph(const char *func, eval_buffer &buf, const eval_model &m, const std::vector<int> &tokens,
                             int n_past, int n_threads, size_t mem_per_token, ggml_v2_cgraph &gf,
                             ggml_v2_tensor *&embd) {
    // Input is checked before the buffer is touched. On a null return gf and embd are left as they
    // were.
    if (!check_eval(func, m.loaded, m.n_embd, m.n_head, m.n_rot, m.n_ctx, m.n_vocab, tokens, n_past)) return nullptr;
    const int N = int(tokens.size());
    const eval_shape shape = {m.n_embd, m.n_head, m.n_layer, m.n_vocab, n_past, N, n_threads, m.copies_values};
    ggml_v2_context *ctx = begin_eval(func, buf, mem_per_token, shape);
    if (!ctx) return nullptr;
    // The caller's graph is uninitialised, so its counts are cleared before nodes are added; a
    // thread count below one becomes one.
    gf = ggml_v2_cgraph{};
    gf.n_threads = n_threads > 0 ? n_threads : 1;
    embd = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, tokens.data(), size_t(N) * ggml_v2_element_size(embd));
    return ctx;
}

// Normalises each row, then scales by g and shifts by b. Both are vectors of one row's length, so
// they are repeated to the shape of the input.
ggml_v2_tensor *norm_affine(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *g, ggml_v2_tensor *b) {
    ggml_v2_tensor *cur = ggml_v2_norm(ctx, x);
    cur = ggml_v2_mul(ctx, ggml_v2_repeat(ctx, g, cur), cur);
    return ggml_v2_add(ctx, ggml_v2_repeat(ctx, b, cur), cur);
}

ggml_v2_tensor *add_bias(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *b) {
    return ggml_v2_add(ctx, ggml_v2_repeat(ctx, b, x), x);
}

// Maps [in, N] through weights [in, out] to [out, N], as in 4096 to 16,384 values a token for the
// up projection. A null b leaves the bias out.
ggml_v2_tensor *linear(ggml_v2_context *ctx, ggml_v2_tensor *w, ggml_v2_tensor *x, ggml_v2_tensor *b) {
    ggml_v2_tensor *cur = ggml_v2_mul_mat(ctx, w, x);
    return b ? add_bias(ctx, cur, b) : cur;
}

// Views this layer's rows from position 0 up to the newest token, so the new keys must be stored
// before the view is read. With n_embd 4096, n_ctx 2048 and two-byte values, layer 3 starts at
// byte 50,331,648. The permute turns [head size, n_head, L] into [head size, L, n_head], so that
// heads multiply separately.
ggml_v2_tensor *cached_keys(ggml_v2_context *ctx, ggml_v2_tensor *memory_k, const cache_place &at) {
    const size_t es = ggml_v2_element_size(memory_k);
    const int L = at.n_past + at.N;
    ggml_v2_tensor *rows =
        ggml_v2_view_1d(ctx, memory_k, int64_t(L) * at.n_embd, es * at.n_embd * size_t(at.il) * size_t(at.n_ctx));
    return ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, rows, at.n_embd / at.n_head, at.n_head, L), 0, 2, 1, 3);
}

ggml_v2_tensor *attention_probs(ggml_v2_context *ctx, ggml_v2_tensor *K, ggml_v2_tensor *Q, const cache_place &at) {
    // Yields [L, N, n_head]: for each head and new token, one score per position.
    ggml_v2_tensor *KQ = ggml_v2_mul_mat(ctx, K, Q);
    // the reciprocal square root of the head size, in single precision
    KQ = ggml_v2_scale_inplace(ctx, KQ, ggml_v2_new_f32(ctx, sqrtf(float(at.n_head) / float(at.n_embd))));
    // A token may see itself and what came before: with n_past 10, the third token of the batch
    // keeps positions 0 to 12. Later ones become minus infinity and get probability zero from the
    // softmax.
    KQ = ggml_v2_diag_mask_inf_inplace(ctx, KQ, at.n_past);
    return ggml_v2_soft_max_inplace(ctx, KQ);
}

// The permute puts the heads of one token side by side but leaves a scattered view; copying it
// into a new [n_embd, N] tensor joins them into plain rows.
ggml_v2_tensor *merge_heads(ggml_v2_context *ctx, ggml_v2_tensor *kqv, const cache_place &at) {
    return ggml_v2_cpy(ctx, ggml_v2_permute(ctx, kqv, 0, 2, 1, 3),
                       ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, at.n_embd, at.N));
}

ggml_v2_tensor *store_and_attend(ggml_v2_context *ctx, ggml_v2_cgraph &gf, ggml_v2_tensor *memory_k,
                                 ggml_v2_tensor *memory_v, ggml_v2_tensor *q, ggml_v2_tensor *k, ggml_v2_tensor *v,
                                 const cache_place &at) {
    const size_t es = ggml_v2_element_size(memory_k);
    // Widened to size_t so that the byte offsets below are multiplied in that type and not in int.
    const size_t E = size_t(at.n_embd), C = size_t(at.n_ctx), il = size_t(at.il);
    const int L = at.n_past + at.N;

    // the stores come first in the graph, before anything reads the caches
    ggml_v2_tensor *kc =
        ggml_v2_view_1d(ctx, memory_k, int64_t(at.N) * at.n_embd, es * E * (il * C + size_t(at.n_past)));
    // In the value cache each of the n_embd components owns a line of n_ctx positions, so new
    // tokens fill N columns from n_past on. With n_embd 4096, n_ctx 2048, layer 1 and n_past 10
    // the first value is element 8,388,618.
    ggml_v2_tensor *vc =
        ggml_v2_view_2d(ctx, memory_v, at.N, at.n_embd, es * C, es * E * il * C + es * size_t(at.n_past));
    // The later cache views have no graph edge to these copies; adding them now is what puts the
    // stores ahead of the reads. The copy also converts to the half precision of the caches.
    ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx, k, kc));
    ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx, v, vc));

    ggml_v2_tensor *Q = ggml_v2_permute(ctx, q, 0, 2, 1, 3);
    ggml_v2_tensor *probs = attention_probs(ctx, cached_keys(ctx, memory_k, at), Q, at);

    // the values of every position, transposed: [n_past + N, head size, n_head]
    const int d = at.n_embd / at.n_head;
    // Strides follow the stored lines: n_ctx values to the next component, and a head's worth of
    // lines to the next head. Times the probabilities [L, N, n_head] this gives [head size, N,
    // n_head], with no copy of the cache.
    ggml_v2_tensor *V = ggml_v2_view_3d(ctx, memory_v, L, d, at.n_head, es * C, es * C * size_t(d), es * E * C * il);
    return merge_heads(ctx, ggml_v2_mul_mat(ctx, V, probs), at);
}

// The last row starts at (N - 1) * nb[1], row 7 of a batch of 8. Taking it before the output
// matrix avoids computing n_vocab logits for the other tokens.
ggml_v2_tensor *last_token(ggml_v2_context *ctx, ggml_v2_tensor *x) {
    return ggml_v2_view_1d(ctx, x, x->ne[0], size_t(x->ne[1] - 1) * x->nb[1]);
}

bool finish_eval(ggml_v2_context *ctx, ggml_v2_cgraph &gf, ggml_v2_tensor *logits, int n_vocab, int N,
                 std::vector<float> &embd_w, size_t &mem_per_token) {
    // Adds whatever the logits depend on and is not yet in the graph; the cache stores were added
    // earlier and stay ahead.
    ggml_v2_build_forward_expand(&gf, logits);
    testing::last_graph_nodes = gf.n_nodes;
    testing::last_graph_leafs = gf.n_leafs;
    ggml_v2_graph_compute(ctx, &gf);

    embd_w.resize(size_t(n_vocab));
    // Must come before ggml_v2_free, as the logits lie in the context's memory.
    memcpy(embd_w.data(), ggml_v2_get_data(logits), sizeof(float) * size_t(n_vocab));
    // Measured once, while the caller's value is still zero: 40,000,000 bytes used for 8 tokens
    // give 5,000,000. begin_eval scales it by the batch size in later calls.
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx) / size_t(N);
    ggml_v2_free(ctx);
    return true;
}

} // namespace gpt_v2
