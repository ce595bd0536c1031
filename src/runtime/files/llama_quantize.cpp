// Model quantisation: a GGUF file rewritten with its weight matrices in the block type of a
// whole-file target, with more bits for chosen tensors and layers under the k-quant
// targets. The new file is written beside the output path and renamed into place only
// when it is complete.
#include "runtime/files/llama_quantize.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "gguf.h"
#include "runtime/llama.h"
#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"
#include "runtime/model/llama_model_loader.h"

namespace {

constexpr int64_t QUANT_CHUNK = 16384; // values per chunk of work
constexpr int QK_K = 256;              // values per block of the k-quant types

// Counts the quantised codes of n values of a 32-value block type in 16 buckets (the
// k-quant types have no such count).
void count_codes(ggml_type type, const uint8_t *blocks, int64_t n, int64_t *hist) {
    // Callers pass whole rows of a 32-value type, so n divides evenly by 32; a remainder would go
    // uncounted.
    const int64_t nb = n / 32;
    const size_t bs = ggml_type_size(type);
    for (int64_t i = 0; i < nb; ++i) {
        const uint8_t *b = blocks + (size_t)i * bs;
        switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1: {
            // A Q4_0 block starts with a 2-byte half-float scale and a Q4_1 block with a scale and
            // a minimum, 4 bytes together. The 16 bytes after that hold two 4-bit codes each, so
            // the nibble is the bucket.
            const uint8_t *qs = b + (type == GGML_TYPE_Q4_0 ? 2 : 4);
            for (int j = 0; j < 16; ++j) {
                hist[qs[j] & 0x0F]++;
                hist[qs[j] >> 4]++;
            }
        } break;
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1: {
            const uint8_t *qh_bytes = b + (type == GGML_TYPE_Q5_0 ? 2 : 4);
            uint32_t qh;
            // Copied rather than read through a cast, because the blocks are packed and qh_bytes
            // need not be aligned for a 32-bit load.
            memcpy(&qh, qh_bytes, 4);
            const uint8_t *qs = qh_bytes + 4;
            for (int j = 0; j < 16; ++j) {
                // The fifth bit of each code lies in qh: bit j belongs to the low nibble of byte j
                // and bit j + 16 to the high one. Dropping the lowest bit folds 32 codes into 16
                // buckets: nibble 10 with its high bit set is code 26, which goes to bucket 13.
                const int v0 = (qs[j] & 0x0F) | (int)((qh >> j) & 1) << 4;
                const int v1 = (qs[j] >> 4) | (int)((qh >> (j + 16)) & 1) << 4;
                hist[v0 >> 1]++;
                hist[v1 >> 1]++;
            }
        } break;
        case GGML_TYPE_Q8_0: {
            const int8_t *qs = (const int8_t *)(b + 2);
            // The division truncates toward zero, so -128 lands in bucket 0, -127 in 1 and 127 in
            // 15, while bucket 8 takes the whole span from -15 to 15.
            for (int j = 0; j < 32; ++j) hist[qs[j] / 16 + 8]++;
        } break;
        default: return;
        }
    }
}

} // namespace

// Adds hist_cur to hist_all even when nothing is printed, so the closing totals cover each tensor
// logged here. The shares are taken over nelements, which equals the number of counted codes for
// the 32-value types. For other types the counts stay zero and the line ends right after "hist: ".
// Both arrays must have 16 entries.
void llama_quantize_log_tensor(void (*log)(int level, const char *format, ...), const char *unit, size_t size_org,
                               size_t size_new, const int64_t *hist_cur, int64_t nelements,
                               std::vector<int64_t> &hist_all) {
    log(LLAMA_LOG_LEVEL_INFO, "size = %8.2f %s -> %8.2f %s | hist: ", size_org / 1024.0 / 1024.0, unit,
        size_new / 1024.0 / 1024.0, unit);
    int64_t tot_count = 0;
    for (int j = 0; j < 16; ++j) {
        hist_all[j] += hist_cur[j];
        tot_count += hist_cur[j];
    }
    if (tot_count > 0) {
        for (int j = 0; j < 16; ++j) log(LLAMA_LOG_LEVEL_INFO, "%5.3f ", hist_cur[j] / (float)nelements);
    }
    log(LLAMA_LOG_LEVEL_INFO, "\n");
}

// The shares divide by the sum of the counts themselves, not by the size of the model, so tensors
// that were copied or stored in an uncounted type do not dilute them. With no counts at all the
// histogram line is left out.
void llama_quantize_log_totals(void (*log)(int level, const char *format, ...), const char *func,
                               size_t total_size_org, size_t total_size_new, const std::vector<int64_t> &hist_all) {
    log(LLAMA_LOG_LEVEL_INFO, "%s: model size  = %8.2f MB\n", func, total_size_org / 1024.0 / 1024.0);
    log(LLAMA_LOG_LEVEL_INFO, "%s: quant size  = %8.2f MB\n", func, total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    if (sum_all > 0) {
        log(LLAMA_LOG_LEVEL_INFO, "%s: hist: ", func);
        for (int64_t h : hist_all) log(LLAMA_LOG_LEVEL_INFO, "%5.3f ", h / (float)sum_all);
        log(LLAMA_LOG_LEVEL_INFO, "\n");
    }
}

size_t llama_quantize_rows(ggml_type type, const float *src, void *dst, int64_t nrows, int64_t n_per_row, int nthread,
                           int64_t *hist) {
    // A chunk holds as many whole rows as fit in QUANT_CHUNK values, but at least one: rows of
    // 4096 values go 4 to a chunk, and rows of 32000 go singly. n_per_row must not be zero.
    const int64_t rows_per_chunk = std::max<int64_t>(1, QUANT_CHUNK / n_per_row);
    // Rounded up so that a short last chunk is still counted: 10 rows at 4 per chunk make 3
    // chunks.
    const int64_t n_chunks = (nrows + rows_per_chunk - 1) / rows_per_chunk;
    const size_t row_bytes = ggml_row_size(type, n_per_row);
    const bool counted = hist && ggml_blck_size(type) == 32;

    auto quantize = [&](int64_t row0, int64_t rows, int64_t *local_hist) {
        // ggml_quantize_chunk takes its start as a value index into src and works out the matching
        // place in dst itself, so both base pointers are passed unshifted. Chunks cover separate
        // rows, so threads write separate parts of dst without a lock.
        const size_t n = ggml_quantize_chunk(type, src, dst, row0 * n_per_row, rows, n_per_row, nullptr);
        if (counted) count_codes(type, (const uint8_t *)dst + (size_t)row0 * row_bytes, rows * n_per_row, local_hist);
        return n;
    };

    // There are never more threads than chunks. Zero rows give zero chunks, which falls into the
    // single-threaded path below and quantises nothing.
    const int64_t n_used = nthread < 2 ? 1 : std::min<int64_t>(nthread, n_chunks);
    if (n_used < 2) {
        int64_t local[16] = {0};
        const size_t n = quantize(0, nrows, local);
        if (counted) {
            for (int j = 0; j < 16; ++j) hist[j] += local[j];
        }
        return n;
    }

    std::mutex mutex;
    int64_t next_chunk = 0;
    size_t total = 0;
    // Each worker claims chunks until none are left, keeping its counts and byte total to itself.
    // It merges them into hist and total only on its way out, under the same mutex that guards
    // next_chunk, so the lock is held briefly and the shared sums are not raced.
    auto worker = [&]() {
        int64_t local[16] = {0};
        size_t local_size = 0;
        while (true) {
            int64_t chunk;
            {
                std::lock_guard<std::mutex> lock(mutex);
                chunk = next_chunk++;
                if (chunk >= n_chunks) {
                    if (counted) {
                        for (int j = 0; j < 16; ++j) hist[j] += local[j];
                    }
                    total += local_size;
                    return;
                }
            }
            const int64_t row0 = chunk * rows_per_chunk;
            // The last chunk may be short: with 10 rows at 4 per chunk, chunk 2 starts at row 8
            // and takes 2 rows.
            const int64_t rows = std::min(rows_per_chunk, nrows - row0);
            local_size += quantize(row0, rows, local);
        }
    };
    std::vector<std::thread> workers;
    workers.reserve((size_t)n_used - 1);
    // One thread fewer than n_used is started, because the calling thread runs the worker too. The
    // joins must come before total is returned, as a worker adds its share only when it finishes.
    for (int64_t i = 0; i + 1 < n_used; ++i) workers.emplace_back(worker);
    worker();
    for (std::thread &t : workers) t.join();
    return total;
}

// --- the quantiser

namespace {

// The S, M and L variants share one base type; what sets them apart is the per-tensor choice in
// get_k_quant_type. A file type not listed here is refused by throwing.
ggml_type base_type_of(llama_ftype ftype) {
    switch (ftype) {
    case LLAMA_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case LLAMA_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case LLAMA_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case LLAMA_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case LLAMA_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case LLAMA_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case LLAMA_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case LLAMA_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case LLAMA_FTYPE_MOSTLY_Q3_K_S:
    case LLAMA_FTYPE_MOSTLY_Q3_K_M:
    case LLAMA_FTYPE_MOSTLY_Q3_K_L: return GGML_TYPE_Q3_K;
    case LLAMA_FTYPE_MOSTLY_Q4_K_S:
    case LLAMA_FTYPE_MOSTLY_Q4_K_M: return GGML_TYPE_Q4_K;
    case LLAMA_FTYPE_MOSTLY_Q5_K_S:
    case LLAMA_FTYPE_MOSTLY_Q5_K_M: return GGML_TYPE_Q5_K;
    case LLAMA_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: throw std::runtime_error(llama_format_string("invalid output file type %d\n", (int)ftype));
    }
}

bool is_k_quant(ggml_type t) {
    return t == GGML_TYPE_Q2_K || t == GGML_TYPE_Q3_K || t == GGML_TYPE_Q4_K || t == GGML_TYPE_Q5_K ||
           t == GGML_TYPE_Q6_K;
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

} // namespace

// The per-tensor choice under a k-quant file type.
ggml_type get_k_quant_type(ggml_type new_type, const ggml_tensor *tensor, const llama_model &model, llama_ftype ftype,
                           llama_quant_counters &qs) {
    // The result depends on the calls made before: qs carries the position among the matrices of
    // each kind. The totals in qs must be filled in first, and each tensor passed once, in file
    // order.
    const std::string name = ggml_get_name(tensor);
    const bool falcon = model.arch == LLM_ARCH_FALCON;
    // Picks the first eighth of the layers, the last eighth and every third one between. With n =
    // 32 that is layers 0 to 3, then 6, 9 and so on up to 27, and 28 to 31.
    auto needs_more_bits = [](int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; };
    const LLM_TN tn(model.arch);

    if (name == tn(LLM_TENSOR_OUTPUT, "weight")) {
        const int nx = (int)tensor->ne[0];
        // The output matrix returns early and skips the fallback at the end, so its row length is
        // tested here. The branch looks only for an incoming Q8_0, so a plain Q4_0 target also
        // gets a Q6_K output matrix when the rows divide by 256.
        if (falcon || nx % QK_K != 0 || new_type == GGML_TYPE_Q8_0) {
            new_type = GGML_TYPE_Q8_0;
        } else {
            new_type = GGML_TYPE_Q6_K;
            ++qs.n_k_quantized;
        }
        return new_type;
    }
    if (contains(name, "attn_v.weight")) {
        const int i = qs.i_attention_wv, n = qs.n_attention_wv;
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K)
            new_type = GGML_TYPE_Q3_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M)
            new_type = i < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L)
            new_type = GGML_TYPE_Q5_K;
        else if ((ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M) && needs_more_bits(i, n))
            new_type = GGML_TYPE_Q6_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S && i < 4)
            new_type = GGML_TYPE_Q5_K;
        // Runs after the choices above and overrides them: a Q2_K target, already raised to Q3_K,
        // ends at Q5_K for the 70B model. There eight query heads share one value head, so the
        // matrix is small and extra bits cost little.
        if (model.type == MODEL_70B && (new_type == GGML_TYPE_Q3_K || new_type == GGML_TYPE_Q4_K)) {
            new_type = GGML_TYPE_Q5_K;
        }
        // Advances for every matching tensor whatever type was chosen, since i is the count of
        // such tensors seen so far and not a layer number read from the name.
        ++qs.i_attention_wv;
    } else if (contains(name, "ffn_down.weight")) {
        const int i = qs.i_feed_forward_w2, n = qs.n_feed_forward_w2;
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K)
            new_type = GGML_TYPE_Q3_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M) {
            // For Falcon with n = 32 this gives Q5_K to layers 0 and 1, Q4_K to 2 and 3, Q3_K to 4
            // and 5, and Q4_K again at 6. Other architectures take Q4_K from layer 2 on.
            new_type = i < 2     ? GGML_TYPE_Q5_K
                       : !falcon ? GGML_TYPE_Q4_K
                                 : (needs_more_bits(i, n) ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K);
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            new_type = falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M) {
            if (falcon) {
                // Falcon has three tiers here, while the other architectures have two: Q6_K for
                // the picked layers and the incoming type for the rest.
                new_type = i < 2 ? GGML_TYPE_Q6_K : needs_more_bits(i, n) ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
            } else if (needs_more_bits(i, n)) {
                new_type = GGML_TYPE_Q6_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M && needs_more_bits(i, n)) {
            new_type = GGML_TYPE_Q6_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S && !falcon && i < 4) {
            new_type = GGML_TYPE_Q5_K;
        }
        ++qs.i_feed_forward_w2;
    } else if (contains(name, "attn_output.weight")) {
        if (!falcon) {
            if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K)
                new_type = GGML_TYPE_Q3_K;
            else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M)
                new_type = GGML_TYPE_Q4_K;
            else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L)
                new_type = GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            new_type = GGML_TYPE_Q4_K;
        }
    } else if (contains(name, "attn_qkv.weight")) {
        // The combined matrix is chosen by file type alone, so no position is read or advanced
        // here, although the caller counts these tensors in n_attention_wv.
        if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M || ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L)
            new_type = GGML_TYPE_Q4_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M)
            new_type = GGML_TYPE_Q5_K;
        else if (ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M)
            new_type = GGML_TYPE_Q6_K;
    } else if (contains(name, "ffn_gate.weight") || contains(name, "ffn_up.weight")) {
        // Together with the branches above, this leaves Q2_K itself to tensors that match none of
        // them, such as an attn_k.weight.
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) new_type = GGML_TYPE_Q3_K;
    }

    if (is_k_quant(new_type)) {
        const int nx = (int)tensor->ne[0];
        const int ny = (int)tensor->ne[1];
        // K-quant blocks span 256 values and may not cross rows. Rows of 4544 values leave a
        // remainder of 192, yet split into 142 blocks of 32, so a 32-value type can stand in. Each
        // k-quant type maps to one with more bits per value, down to Q8_0 for Q6_K. Divisibility
        // by 32 is not tested here; the caller does that.
        if (nx % QK_K != 0) {
            LLAMA_LOG_WARN("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "get_k_quant_type",
                           nx, ny, QK_K, ggml_type_name(new_type));
            switch (new_type) {
            case GGML_TYPE_Q2_K: new_type = GGML_TYPE_Q4_0; break;
            case GGML_TYPE_Q3_K: new_type = GGML_TYPE_Q4_1; break;
            case GGML_TYPE_Q4_K: new_type = GGML_TYPE_Q5_0; break;
            case GGML_TYPE_Q5_K: new_type = GGML_TYPE_Q5_1; break;
            default: new_type = GGML_TYPE_Q8_0; break;
            }
            LLAMA_LOG_WARN(" - using fallback quantization %s\n", ggml_type_name(new_type));
            ++qs.n_fallback;
        } else {
            ++qs.n_k_quantized;
        }
    }
    return new_type;
}

void llama_convert_tensor_internal(ggml_type type, const void *data, std::vector<float> &output,
                                   std::vector<std::thread> &workers, const int64_t nelements, const int nthread) {
    // Only ever grows, so one buffer serves tensor after tensor without new allocations. Values
    // past nelements may be left over from an earlier, larger tensor.
    if ((int64_t)output.size() < nelements) output.resize((size_t)nelements);
    float *f32_output = output.data();

    const ggml_type_traits *traits = ggml_get_type_traits(type);
    if (ggml_is_quantized(type)) {
        if (!traits->to_float) {
            throw std::runtime_error(
                llama_format_string("type %s unsupported for integer quantization: no dequantization available",
                                    ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16) {
        // F32 ends up here as well: it needs no conversion, so callers must use such data
        // directly.
        throw std::runtime_error(
            llama_format_string("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }

    if (nthread < 2) {
        traits->to_float(data, f32_output, nelements);
        return;
    }
    const int64_t block_size = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
    const size_t block_size_bytes = ggml_type_size(type);
    const int64_t nblocks = nelements / block_size;
    // Threads get equal runs of whole blocks, because a quantised block cannot be decoded in
    // parts, and the last thread also takes the remainder: 10 blocks on 4 threads split 2, 2, 2
    // and 4. With fewer blocks than threads, the last one does all the work.
    const int64_t blocks_per_thread = nblocks / nthread;
    const int64_t spare_blocks = nblocks - blocks_per_thread * nthread;

    int64_t in_buff_offs = 0;
    int64_t out_buff_offs = 0;
    for (int tnum = 0; tnum < nthread; tnum++) {
        const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
        const int64_t thr_elems = thr_blocks * block_size;
        const size_t thr_block_bytes = (size_t)thr_blocks * block_size_bytes;
        const uint8_t *in = (const uint8_t *)data + in_buff_offs;
        float *out = f32_output + out_buff_offs;
        // Captured by value, because in, out and thr_elems belong to this loop pass and are gone
        // while the thread may still be running.
        workers.emplace_back([traits, in, out, thr_elems]() { traits->to_float(in, out, thr_elems); });
        in_buff_offs += (int64_t)thr_block_bytes;
        out_buff_offs += thr_elems;
    }
    // Joins everything in the vector, so it must arrive empty, and it is cleared to be ready for
    // the next tensor.
    for (std::thread &w : workers) w.join();
    workers.clear();
}

namespace {

std::string shape_text(const ggml_tensor *t) {
    std::string s = llama_format_string("%5" PRId64, t->ne[0]);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) s += llama_format_string(", %5" PRId64, t->ne[i]);
    return s;
}

// Ties the context to the scope, so that it is freed on the many paths that leave the quantiser by
// an exception.
struct gguf_out {
    gguf_context *ctx = gguf_init_empty();
    ~gguf_out() { gguf_free(ctx); }
};

void llama_model_quantize_internal(const std::string &fname_inp, const std::string &fname_out,
                                   const llama_model_quantize_params *params) {
    const char *f = "llama_model_quantize_internal";
    llama_ftype ftype = params->ftype;
    // Resolved before any file is opened, so an unlisted file type is refused at once, even when
    // only_copy makes the target irrelevant.
    ggml_type quantized_type = base_type_of(ftype);
    int nthread = params->nthread;
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    if (fname_inp == fname_out || llama_same_file(fname_inp, fname_out)) {
        throw std::runtime_error(llama_format_string("the output file '%s' is the input file", fname_out.c_str()));
    }

    llama_model_loader ml(fname_inp, /*use_mmap*/ true);
    // The loop below reads tensor data straight from this mapping, so it has to stay alive until
    // the last tensor is written.
    ml.mapping.reset(new llama_mmap(&ml.file, 0, false));

    llama_model model;
    llm_read_arch(ml, model);
    llm_read_hparams(ml, model);
    if (params->only_copy) {
        // the file type the input states, else the one its tensors suggest
        uint32_t stated = 0;
        // The guessed flag is masked off so that the metadata receives a plain file type. Under
        // only_copy the value goes nowhere else, as no tensor type is chosen.
        ftype = ml.get_u32("general.file_type", stated, false) ? (llama_ftype)stated
                                                               : (llama_ftype)(model.ftype & ~LLAMA_FTYPE_GUESSED);
    }

    gguf_out out;
    // The input's keys are copied first and the two below set afterwards; in the other order the
    // input's own values would replace them.
    gguf_set_kv(out.ctx, ml.gguf_ctx);
    gguf_set_val_u32(out.ctx, "general.quantization_version", GGML_QNT_VERSION);
    gguf_set_val_u32(out.ctx, "general.file_type", (uint32_t)ftype);

    llama_quant_counters qs;
    // The totals need a pass of their own, because needs_more_bits has to know how many layers
    // there are before the first one is chosen. A mismatch only warns: it shifts which layers get
    // more bits but does not make the file invalid.
    for (int i = 0; i < ml.n_tensors; ++i) {
        const std::string name = ml.get_tensor_name(i);
        if (contains(name, "attn_v.weight") || contains(name, "attn_qkv.weight"))
            ++qs.n_attention_wv;
        else if (contains(name, "ffn_down.weight"))
            ++qs.n_feed_forward_w2;
    }
    if (qs.n_attention_wv != qs.n_feed_forward_w2 || (uint32_t)qs.n_attention_wv != model.hparams.n_layer) {
        LLAMA_LOG_WARN("%s ============ Strange model: n_attention_wv = %d, n_feed_forward_w2 = %d, hparams.n_layer = "
                       "%d\n",
                       f, qs.n_attention_wv, qs.n_feed_forward_w2, model.hparams.n_layer);
    }

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);
    std::vector<std::thread> workers;
    workers.reserve((size_t)nthread);

    // All tensors are described before the metadata is measured, since its size depends on their
    // number, names and dimensions. Adding them in loader order also makes index i mean the same
    // tensor in both contexts.
    for (int i = 0; i < ml.n_tensors; ++i) gguf_add_tensor(out.ctx, ml.get_tensor_meta(ml.get_tensor_name(i)));

    // The file is written under a temporary name in the output's folder.
    llama_temp_output tmp(fname_out);
    llama_file &fout = *tmp.file;

    const size_t meta_size = gguf_get_meta_size(out.ctx);
    LLAMA_LOG_INFO("%s: meta size = %zu bytes\n", f, meta_size);
    {
        // Zeros hold the place of the metadata, whose types and offsets are settled only as the
        // tensors are processed; the real bytes are written over them at the end.
        const std::vector<uint8_t> zeros(meta_size, 0);
        fout.write_raw(zeros.data(), zeros.size());
    }
    const size_t align = gguf_get_alignment(out.ctx);

    std::vector<float> f32_conv_buf;
    std::vector<uint8_t> work;

    for (int i = 0; i < ml.n_tensors; ++i) {
        const char *tname = ml.get_tensor_name(i);
        ggml_tensor *tensor = ml.get_tensor_meta(tname);
        const void *data = (const uint8_t *)ml.mapping->addr + ml.file_offset(tname);
        const std::string name = tname;
        const size_t nbytes = ggml_nbytes(tensor);

        LLAMA_LOG_INFO("[%4d/%4d] %36s - [%s], type = %6s, ", i + 1, ml.n_tensors, tname, shape_text(tensor).c_str(),
                       ggml_type_name(tensor->type));

        // only 2-D weights are quantised, the output matrix only when asked for
        bool quantize = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
        quantize &= ggml_n_dims(tensor) == 2;
        quantize &= params->quantize_output_tensor || name != "output.weight";
        quantize &= !params->only_copy;

        ggml_type new_type = tensor->type;
        if (quantize) {
            new_type = quantized_type;
            if (!params->uniform_type) new_type = get_k_quant_type(new_type, tensor, model, ftype, qs);
            // A tensor already in the chosen type is copied as it is. That is decided before the
            // requantising check, so such a tensor passes even without allow_requantize. The
            // choice has been made by then, so the layer positions advance for copied tensors too.
            quantize = tensor->type != new_type;
        }

        const void *new_data;
        size_t new_size;
        if (!quantize) {
            new_data = data;
            new_size = nbytes;
            LLAMA_LOG_INFO("size = %8.3f MB\n", nbytes / 1024.0 / 1024.0);
        } else {
            // llama_quantize_rows needs rows made of whole blocks. The k-quant fallback only
            // guarantees a smaller block, so a row of 100 values would still fail here against a
            // block of 32.
            if (tensor->ne[0] % ggml_blck_size(new_type) != 0) {
                throw std::runtime_error(llama_format_string(
                    "tensor '%s' has rows of %" PRId64 " values, which are not a multiple of the %" PRId64
                    " that %s needs",
                    tname, tensor->ne[0], (int64_t)ggml_blck_size(new_type), ggml_type_name(new_type)));
            }
            const int64_t nelements = ggml_nelements(tensor);
            const float *f32_data;
            if (tensor->type == GGML_TYPE_F32) {
                f32_data = (const float *)data;
            } else if (ggml_is_quantized(tensor->type) && !params->allow_requantize) {
                throw std::runtime_error(
                    llama_format_string("requantizing from type %s is disabled", ggml_type_name(tensor->type)));
            } else {
                llama_convert_tensor_internal(tensor->type, data, f32_conv_buf, workers, nelements, nthread);
                f32_data = f32_conv_buf.data();
            }

            LLAMA_LOG_INFO("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is enough for the largest target, F32; Q8_0, for comparison,
            // takes 34 bytes per 32 values.
            if (work.size() < (size_t)nelements * 4) work.resize((size_t)nelements * 4);
            int64_t hist_cur[16] = {0};
            new_size = llama_quantize_rows(new_type, f32_data, work.data(), nelements / tensor->ne[0], tensor->ne[0],
                                           nthread, hist_cur);
            new_data = work.data();

            llama_quantize_log_tensor(llama_log_format, "MiB", nbytes, new_size, hist_cur, nelements, hist_all);
        }
        total_size_org += nbytes;
        total_size_new += new_size;

        // Must come before the size and offset checks: setting the type recomputes this tensor's
        // size and moves the offsets of those after it. By the time tensor i is reached, all
        // earlier types are final, and so is its own offset.
        gguf_set_tensor_type(out.ctx, tname, new_type);
        if (gguf_get_tensor_size(out.ctx, i) != new_size) {
            throw std::runtime_error(llama_format_string("tensor '%s': %zu bytes written for %zu described", tname,
                                                         new_size, gguf_get_tensor_size(out.ctx, i)));
        }
        gguf_set_tensor_data(out.ctx, tname, new_data);

        if (fout.tell() != meta_size + gguf_get_tensor_offset(out.ctx, i)) {
            throw std::runtime_error(llama_format_string("tensor '%s' is not where its description puts it", tname));
        }
        fout.write_raw(new_data, new_size);
        // Fills up to the next aligned offset, where the description puts the following tensor:
        // 100 bytes at an alignment of 32 are followed by 28 zeros. An exact fit adds none.
        const size_t pad = GGML_PAD(new_size, align) - new_size;
        const std::vector<uint8_t> zeros(pad, 0);
        fout.write_raw(zeros.data(), pad);
    }

    // the metadata with the types and sizes actually written
    {
        fout.seek(0, SEEK_SET);
        std::vector<uint8_t> meta(gguf_get_meta_size(out.ctx));
        // Changing types and offsets keeps the metadata's length, as they are fixed-width fields.
        // A longer block would overwrite the first tensor, and a shorter one would no longer match
        // where the data begins.
        if (meta.size() != meta_size) throw std::runtime_error("the metadata changed its size");
        gguf_get_meta_data(out.ctx, meta.data());
        fout.write_raw(meta.data(), meta.size());
    }
    // Reached only after every tensor and the final metadata have been written, so an exception
    // anywhere above leaves without committing the temporary file.
    tmp.commit();

    llama_quantize_log_totals(llama_log_format, f, total_size_org, total_size_new, hist_all);
    if (qs.n_fallback > 0) {
        LLAMA_LOG_WARN("%s: WARNING: %d of %d tensor(s) incompatible with k-quants and required fallback "
                       "quantization\n",
                       f, qs.n_fallback, qs.n_k_quantized + qs.n_fallback);
    }
}

} // namespace

// The values are matched to the struct by position, so they must follow its order of declaration.
// A thread count of 0 is turned into the number of hardware threads by the quantiser.
llama_model_quantize_params llama_model_quantize_default_params(void) {
    llama_model_quantize_params result = {
        /*.nthread                =*/0,
        /*.ftype                  =*/LLAMA_FTYPE_MOSTLY_Q5_1,
        /*.allow_requantize       =*/false,
        /*.quantize_output_tensor =*/true,
        /*.only_copy              =*/false,
        /*.uniform_type           =*/false,
    };
    return result;
}

// Turns the quantiser's exceptions into a logged message and a return of 1, with 0 for success.
// Null params mean the defaults above.
uint32_t llama_model_quantize(const char *fname_inp, const char *fname_out, const llama_model_quantize_params *params) {
    try {
        const llama_model_quantize_params defaults = llama_model_quantize_default_params();
        llama_model_quantize_internal(fname_inp ? fname_inp : "", fname_out ? fname_out : "",
                                      params ? params : &defaults);
        return 0;
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: failed to quantize: %s\n", "llama_model_quantize", err.what());
        return 1;
    }
}
