// The quantizer: a LLaMA file of any pre-GGUF container rewritten as a GGJT v3 file whose
// weight matrices are in the block type of a requested file type, with more bits for
// chosen tensors and layers under the k-quant file types. The new file is written beside
// the output path and renamed into place only when it is complete.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/files/llama_quantize.h"

namespace {

// Rewrites a model file tensor by tensor in a lower-precision block type. The C entry point turns
// exceptions into a return code around an internal routine that writes the header and vocabulary,
// counts the tensors that share a bit budget, then reads, converts and appends each tensor in
// turn. The type choice depends on those counts and on running positions kept in one shared
// counter struct, so the counting pass has to finish before the first tensor is converted. A
// failure at any step throws and skips the final commit.
constexpr uint32_t MAGIC_GGJT = 0x67676a74;
constexpr uint32_t GGJT_VERSION = 3;
constexpr int QK_K = 256; // values per block of the k-quant types

// Being noreturn, it can end a switch branch or an else in a value-returning function without a
// return after it.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// The _S, _M and _L variants of one width share a base type here; what sets them apart is decided
// later in mixture_type from the file type itself.
ggml_type base_type_of(int ftype) {
    switch (ftype) {
    case LLAMA_V3_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case LLAMA_V3_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return GGML_TYPE_Q3_K;
    case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
    case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return GGML_TYPE_Q4_K;
    case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
    case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return GGML_TYPE_Q5_K;
    case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: fail(llama_util_format_string("invalid output file type %d\n", ftype));
    }
}

bool is_k_quant(ggml_type t) {
    return t == GGML_TYPE_Q2_K || t == GGML_TYPE_Q3_K || t == GGML_TYPE_Q4_K || t == GGML_TYPE_Q5_K ||
           t == GGML_TYPE_Q6_K;
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// True for the first eighth, the last eighth and every third layer between. With n = 32 that is 0
// to 3, 28 to 31, and 6, 9, 12 up to 27: 16 layers in all. The first test also keeps i - n / 8
// from being negative in the remainder.
bool use_more_bits(int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// The n_ totals are filled before conversion starts; the i_ positions advance only when
// mixture_type handles a matching tensor, so they follow the order of arrival, not the layer
// number in the name.
struct mixture_counters {
    int n_attention_wv = 0;
    int n_feed_forward_w2 = 0;
    int i_attention_wv = 0;
    int i_feed_forward_w2 = 0;
};

// The type a quantized tensor gets: the base type, with more bits for the output matrix
// and, under the k-quant file types, for chosen attention and feed-forward layers; and a
// fallback where the shape does not split into k-quant blocks.
ggml_type mixture_type(ggml_type new_type, const llama_v3_load_tensor &tensor, int ftype, mixture_counters &qs) {
    const std::string &name = tensor.name;
    // at() throws on a tensor with fewer than two dimensions; the caller passes only
    // two-dimensional ones.
    const uint32_t nx = tensor.ne.at(0), ny = tensor.ne.at(1);
    if (name == "output.weight") {
        // Applies whatever the file type, so a Q4_0 file also gets a Q6_K output matrix. A 4096 x
        // 32000 shape qualifies (16 and 125 blocks); 4096 x 32001 leaves 1 over and keeps the base
        // type for the check further down.
        if (nx % QK_K == 0 && ny % QK_K == 0) new_type = GGML_TYPE_Q6_K;
    } else if (contains(name, "attention.wv.weight") || contains(name, "feed_forward.w2.weight")) {
        const bool wv = contains(name, "attention.wv.weight");
        // A reference, so that the increment at the end of the branch reaches the shared counter.
        int &i = wv ? qs.i_attention_wv : qs.i_feed_forward_w2;
        const int n = wv ? qs.n_attention_wv : qs.n_feed_forward_w2;
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            new_type = GGML_TYPE_Q5_K;
        } else if ((ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M) &&
                   use_more_bits(i, n)) {
            new_type = GGML_TYPE_Q6_K;
        }
        // Advances whether or not this tensor was raised, because use_more_bits needs the position
        // among all those handled.
        ++i;
    } else if (contains(name, "attention.wo.weight")) {
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            new_type = GGML_TYPE_Q5_K;
        }
    }
    // Tested after the choice, since the branches above can turn a base type into a different
    // k-quant. Only the two named matrices have a fallback; any other misfit ends the whole run.
    if (is_k_quant(new_type) && (nx % QK_K != 0 || ny % QK_K != 0)) {
        LLAMA_V3_LOG_WARN("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", (int)nx,
                          (int)ny, QK_K);
        if (name == "output.weight") {
            new_type = GGML_TYPE_F16;
            LLAMA_V3_LOG_WARN("F16 will be used for this tensor instead.\n");
        } else if (name == "tok_embeddings.weight") {
            new_type = GGML_TYPE_Q4_0;
            LLAMA_V3_LOG_WARN("Q4_0 will be used for this tensor instead.\n");
        } else {
            fail("Unsupported tensor size encountered\n");
        }
    }
    return new_type;
}

// The record stores no data size, so a reader has to derive it from the shape and type written
// here.
void write_record_header(llama_v3_file &out, const llama_v3_load_tensor &tensor, ggml_type type) {
    out.write_u32((uint32_t)tensor.ne.size());
    out.write_u32((uint32_t)tensor.name.size());
    out.write_u32((uint32_t)type);
    out.write_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * tensor.ne.size());
    out.write_raw(tensor.name.data(), tensor.name.size());
    // the data starts at the next multiple of 32
    static const uint8_t zeros[32] = {0};
    // The outer remainder makes the padding zero at an aligned position: at offset 100 it writes
    // 28 bytes to reach 128, at 128 it writes none rather than 32.
    out.write_raw(zeros, (32 - out.tell() % 32) % 32);
}

} // namespace

void llama_v3_model_quantize_internal(const std::string &fname_inp, const std::string &fname_out,
                                      const llama_v3_model_quantize_params *params) {
    const char *f = "llama_v3_model_quantize_internal";
    const int ftype = (int)params->ftype;
    const ggml_type quantized_type = base_type_of(ftype);
    int nthread = params->nthread;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    // Checked before anything is opened, because the final commit would put the new file in the
    // place of the input.
    if (fname_inp == fname_out || llama_same_file(fname_inp, fname_out)) {
        fail(llama_util_format_string("the output file '%s' is the input file", fname_out.c_str()));
    }

    llama_v3_model_loader ml(fname_inp, /*use_mmap*/ false);
    const llama_v3_file_loader &in = *ml.file_loader;

    llama_temp_output tmp(fname_out);
    llama_v3_file &fout = *tmp.file;
    LLAMA_V3_LOG_INFO("llama: saving model to %s\n", fname_out.c_str());
    fout.write_u32(MAGIC_GGJT);
    fout.write_u32(GGJT_VERSION);
    {
        const llama_v3_hparams &hp = in.hparams;
        // The order of these words is the file layout. The last is the requested file type, not
        // the one the input declared.
        const uint32_t words[] = {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, (uint32_t)ftype};
        for (uint32_t w : words) fout.write_u32(w);
    }
    if (in.file_version == LLAMA_V3_FILE_VERSION_GGML) {
        LLAMA_V3_LOG_WARN("llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    // No id is written with a token, so its place in this sequence is what identifies it.
    for (const llama_v3_vocab::token_score &ts : in.vocab.id_to_token) {
        fout.write_u32((uint32_t)ts.text.size());
        fout.write_raw(ts.text.data(), ts.text.size());
        fout.write_raw(&ts.score, sizeof(ts.score));
    }

    mixture_counters qs;
    for (const llama_v3_load_tensor &tensor : ml.tensors_map.tensors) {
        if (contains(tensor.name, "attention.wv.weight")) ++qs.n_attention_wv;
        if (contains(tensor.name, "feed_forward.w2.weight")) ++qs.n_feed_forward_w2;
    }

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);
    std::vector<std::thread> workers;
    workers.reserve((size_t)nthread);
    // These buffers live outside the loop and are reused, so memory follows the largest tensor
    // instead of the sum of them.
    std::vector<uint8_t> read_data;
    std::vector<float> f32_conv_buf;
    std::vector<uint8_t> work;

    const size_t n_tensors = ml.tensors_map.tensors.size();
    size_t idx = 0;
    for (const llama_v3_load_tensor &tensor : ml.tensors_map.tensors) {
        ++idx;
        read_data.resize(tensor.size);
        in.file.seek(tensor.file_off, SEEK_SET);
        in.file.read_raw(read_data.data(), tensor.size);

        LLAMA_V3_LOG_INFO("[%4zu/%4zu] %36s - %16s, type = %6s, ", idx, n_tensors, tensor.name.c_str(),
                          tensor_shape_to_string(tensor.ne).c_str(), ggml_type_name(tensor.type));

        const std::string &name = tensor.name;
        // The length test comes first because compare throws when its start lies past the end of
        // the name.
        bool quantize = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
        quantize &= tensor.ne.size() == 2;
        quantize &= params->quantize_output_tensor || name != "output.weight";
        // Compares with the base type, before any mixture is applied: a tensor already in that
        // type is copied as it is and does not advance the mixture counters.
        quantize &= quantized_type != tensor.type;

        // These defaults describe a plain copy, so the size check and the writing at the end serve
        // both paths.
        ggml_type new_type = tensor.type;
        const void *new_data = read_data.data();
        size_t new_size = tensor.size;
        if (!quantize) {
            LLAMA_V3_LOG_INFO("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
        } else {
            new_type = mixture_type(quantized_type, tensor, ftype, qs);
            const int64_t nx = tensor.ne[0], ny = tensor.ne[1];
            // mixture_type checks divisibility for k-quants only; this covers the other block
            // types and the Q4_0 fallback. Q4_0 packs 32 values, so a row of 100 would leave 4
            // over.
            if (nx % ggml_blck_size(new_type) != 0) {
                fail(llama_util_format_string("tensor '%s' has rows of %lld values, which are not a multiple of the "
                                              "%lld that %s needs",
                                              name.c_str(), (long long)nx, (long long)ggml_blck_size(new_type),
                                              ggml_type_name(new_type)));
            }
            const int64_t nelements = nx * ny;
            const float *f32_data;
            if (tensor.type == GGML_TYPE_F32) {
                f32_data = (const float *)read_data.data();
            } else if (ggml_is_quantized(tensor.type) && !params->allow_requantize) {
                fail(llama_util_format_string("requantizing from type %s is disabled", ggml_type_name(tensor.type)));
            } else {
                llama_convert_tensor_internal(tensor.type, read_data.data(), f32_conv_buf, workers, nelements,
                                              nthread);
                f32_data = f32_conv_buf.data();
            }

            LLAMA_V3_LOG_INFO("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is the size of F32, the widest target type, so the result fits
            // whichever type was chosen. The buffer only grows.
            if (work.size() < (size_t)nelements * 4) work.resize((size_t)nelements * 4);
            int64_t hist_cur[16] = {0};
            new_size = llama_quantize_rows(new_type, f32_data, work.data(), ny, nx, nthread, hist_cur);
            new_data = work.data();

            llama_quantize_log_tensor(llama_v3_log_format, "MB", tensor.size, new_size, hist_cur, nelements,
                                      hist_all);
        }
        total_size_org += tensor.size;
        total_size_new += new_size;

        // Must precede the header: a size that disagrees with shape and type would shift where a
        // reader looks for every later record. For example, 256 x 256 values in Q4_0 are 2048
        // blocks of 18 bytes, 36864 in total.
        if (new_size != llama_v3_calc_tensor_size(tensor.ne, new_type)) {
            fail(llama_util_format_string("tensor '%s': %zu bytes written for %zu described", name.c_str(), new_size,
                                          llama_v3_calc_tensor_size(tensor.ne, new_type)));
        }
        write_record_header(fout, tensor, new_type);
        fout.write_raw(new_data, new_size);
    }
    tmp.commit();

    llama_quantize_log_totals(llama_v3_log_format, f, total_size_org, total_size_new, hist_all);
}

// Returns 0 on success and 1 after logging, so no standard exception crosses the C interface. Null
// params select the defaults.
int llama_v3_model_quantize(const char *fname_inp, const char *fname_out,
                            const struct llama_v3_model_quantize_params *params) {
    try {
        // Tested here because building a std::string from a null pointer is undefined.
        if (!fname_inp || !fname_out) throw std::logic_error("a file name is NULL");
        const llama_v3_model_quantize_params defaults = llama_v3_model_quantize_default_params();
        llama_v3_model_quantize_internal(fname_inp, fname_out, params ? params : &defaults);
        return 0;
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", "llama_v3_model_quantize", err.what());
        return 1;
    }
}
