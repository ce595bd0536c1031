// The quantizer of the version-2 LLaMA runtime: rewrites a model that the loader reads (one
// file or several part files) as one GGJT file whose two-dimensional weights are quantised
// to a block type of the unshuffled layouts, several threads per tensor.
//
// The output is a GGJT version 2 file. Version 2 is the container whose blocks this runtime
// reads in the unshuffled layouts, the very ones written here; a GGJT version 3 file goes to
// the current runtime, whose Q4_0, Q4_1 and Q8_0 blocks are laid out otherwise.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_block_layout.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "runners/v2/llama_v2/llama_v2_output.h"

namespace {

// The container version of the files written here (see above).
constexpr uint32_t QUANTIZED_FILE_VERSION = 2;

constexpr int CHUNK_SIZE = 32 * 512;
constexpr double MB = 1024.0 * 1024.0;

// The block type a requested file type quantises to; raises for every other request.
ggml_v2_type quantized_type_for(int ftype) {
    switch (ftype) {
    case LLAMA_V2_FTYPE_MOSTLY_Q4_0: return GGML_V2_TYPE_Q4_0;
    case LLAMA_V2_FTYPE_MOSTLY_Q4_1: return GGML_V2_TYPE_Q4_1;
    case LLAMA_V2_FTYPE_MOSTLY_Q8_0: return GGML_V2_TYPE_Q8_0;
    case LLAMA_V2_FTYPE_MOSTLY_Q5_0: return GGML_V2_TYPE_Q5_0;
    case LLAMA_V2_FTYPE_MOSTLY_Q5_1: return GGML_V2_TYPE_Q5_1;
    case LLAMA_V2_FTYPE_MOSTLY_Q4_2:
    case LLAMA_V2_FTYPE_MOSTLY_Q4_3:
        // these blocks exist only in the shuffled layouts of older files
        throw std::runtime_error(llama_util_format_string(
            "output file type %d (%s) cannot be written: its blocks exist only in the layouts of older files\n", ftype,
            llama_v2_ftype_name((uint32_t)ftype)));
    default: throw std::runtime_error(llama_util_format_string("invalid output file type %d\n", ftype));
    }
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One tensor's quantisation, shared by its worker threads.
struct quantize_job {
    ggml_v2_type type;
    const float *src;
    uint8_t *dst;
    size_t n;
    std::mutex mutex;
    size_t next = 0;        // first element not yet handed out
    size_t new_size = 0;    // bytes written, merged by each worker when it finishes
    int64_t hist[16] = {0}; // merged likewise
};

void llama_v2_quantize_worker(quantize_job &job) {
    int64_t local_hist[16] = {0};
    size_t local_size = 0;
    for (;;) {
        size_t first;
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            first = job.next;
            job.next += CHUNK_SIZE;
            if (first >= job.n) {
                if (local_size > 0) {
                    for (int j = 0; j < 16; ++j) job.hist[j] += local_hist[j];
                }
                job.new_size += local_size;
                return;
            }
        }
        const size_t last = std::min(job.n, first + CHUNK_SIZE);
        local_size +=
            ggml_v2_quantize_chunk(job.type, job.src, job.dst, (int)first, (int)(last - first), local_hist);
    }
}

void print_hist(const int64_t *hist, double denominator) {
    for (int j = 0; j < 16; ++j) printf("%5.3f ", denominator > 0 ? (double)hist[j] / denominator : 0.0);
}

void write_tensor_record(llama_v2_output_file &out, const llama_v2_load_tensor &lt, ggml_v2_type type,
                         const void *data, size_t size) {
    // the types of the model files, F32 to Q8_0
    LLAMA_V2_ASSERT(type >= GGML_V2_TYPE_F32 && type <= GGML_V2_TYPE_Q8_0);
    out.write_u32((uint32_t)lt.ne.size());
    out.write_u32((uint32_t)lt.name.size());
    out.write_u32((uint32_t)type);
    for (uint32_t d : lt.ne) out.write_u32(d);
    out.write_raw(lt.name.data(), lt.name.size());
    out.pad_to(32);
    LLAMA_V2_ASSERT(size == llama_v2_calc_tensor_size(lt.ne, type));
    out.write_raw(data, size);
}

void llama_v2_model_quantize_internal(const std::string &fname_inp, const std::string &fname_out, int ftype,
                                      int nthread) {
    const ggml_v2_type quantized_type = quantized_type_for(ftype);
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    // the library's conversion tables
    ggml_v2_free(ggml_v2_init(ggml_v2_init_params{0, nullptr, false}));

    llama_v2_model_loader model_loader(fname_inp, /*use_mmap*/ false, /*vocab_only*/ false);
    const llama_v2_file_loader &first = *model_loader.file_loaders.at(0);

    llama_v2_output_file out(fname_out.c_str());
    fprintf(stderr, "llama: saving model to %s\n", fname_out.c_str());
    out.write_u32(LLAMA_V2_FILE_MAGIC_GGJT);
    out.write_u32(QUANTIZED_FILE_VERSION);
    const llama_v2_hparams &hp = first.hparams;
    for (uint32_t w : {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, (uint32_t)ftype}) {
        out.write_u32(w);
    }
    if (first.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (const llama_v2_vocab::token_score &ts : first.vocab.id_to_token) {
        out.write_u32((uint32_t)ts.text.size());
        out.write_raw(ts.text.data(), ts.text.size());
        out.write_raw(&ts.score, sizeof(ts.score));
    }

    // the family of the blocks written here, which readers of the output's container expect
    const bool input_unshuffled = llama_v2_file_block_family(first.file_version) == llama_v2_block_family::unshuffled;
    size_t total_size_org = 0;
    size_t total_size_new = 0;
    int64_t hist_all[16] = {0};
    std::vector<std::thread> workers;
    std::vector<uint8_t> read_data;
    std::vector<float> f32_conv_buf;
    std::vector<uint8_t> work;

    size_t idx = 0;
    for (llama_v2_load_tensor &tensor : model_loader.tensors_map.tensors) {
        read_data.resize(tensor.size);
        tensor.data = read_data.data();
        model_loader.load_data_for(tensor);

        printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, model_loader.tensors_map.tensors.size(),
               tensor.name.c_str(), tensor_shape_to_string(tensor.ne).c_str(), ggml_v2_type_name(tensor.type));

        const bool quantize = ends_with(tensor.name, "weight") && tensor.ne.size() == 2;
        ggml_v2_type new_type;
        const void *new_data;
        size_t new_size;
        if (!quantize) {
            // copied as stored: a block tensor keeps its layout, so it must already be in
            // the layouts the output is read with
            if (ggml_v2_is_quantized(tensor.type) && !input_unshuffled) {
                throw std::runtime_error(llama_util_format_string(
                    "tensor '%s' of type %s is stored in the shuffled layouts and cannot be copied",
                    tensor.name.c_str(), ggml_v2_type_name(tensor.type)));
            }
            new_type = tensor.type;
            new_data = tensor.data;
            new_size = tensor.size;
            printf("size = %8.3f MB\n", tensor.size / MB);
        } else {
            new_type = quantized_type;
            const size_t nelements = (size_t)tensor.ne[0] * tensor.ne[1];
            const float *f32_data;
            if (tensor.type == GGML_V2_TYPE_F32) {
                f32_data = (const float *)tensor.data;
            } else if (tensor.type == GGML_V2_TYPE_F16) {
                f32_conv_buf.resize(nelements);
                ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)tensor.data, f32_conv_buf.data(), nelements);
                f32_data = f32_conv_buf.data();
            } else {
                throw std::runtime_error(llama_util_format_string("type %s unsupported for integer quantization",
                                                                  ggml_v2_type_name(tensor.type)));
            }
            // blocks never straddle two rows, and the chunk positions are ints
            const int blck = ggml_v2_blck_size(new_type);
            if (tensor.ne[0] % (uint32_t)blck != 0 || nelements > (size_t)INT32_MAX - CHUNK_SIZE) {
                throw std::runtime_error(llama_util_format_string(
                    "tensor '%s' of %s values cannot be quantized to %s (rows must be whole blocks of %d)",
                    tensor.name.c_str(), tensor_shape_to_string(tensor.ne).c_str(), ggml_v2_type_name(new_type),
                    blck));
            }

            printf("quantizing .. ");
            fflush(stdout);

            work.resize(nelements * 4);
            quantize_job job{new_type, f32_data, work.data(), nelements, {}, 0, 0, {0}};
            const size_t nchunk = (nelements + CHUNK_SIZE - 1) / CHUNK_SIZE;
            const size_t nthread_use = nthread > 1 ? std::max<size_t>(1, std::min<size_t>(nthread, nchunk)) : 1;
            if (nthread_use < 2) {
                job.new_size = ggml_v2_quantize_chunk(new_type, f32_data, work.data(), 0, (int)nelements, job.hist);
            } else {
                if (workers.size() < nthread_use - 1) workers.resize(nthread_use - 1);
                // a thread the system refuses leaves its chunks to the others
                size_t started = 0;
                try {
                    for (; started + 1 < nthread_use; ++started) {
                        workers[started] = std::thread(llama_v2_quantize_worker, std::ref(job));
                    }
                } catch (const std::system_error &) {
                }
                llama_v2_quantize_worker(job);
                for (size_t it = 0; it < started; ++it) workers[it].join();
            }
            new_data = work.data();
            new_size = job.new_size;

            printf("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / MB, new_size / MB);
            for (int j = 0; j < 16; ++j) hist_all[j] += job.hist[j];
            print_hist(job.hist, (double)nelements);
            printf("\n");
        }
        total_size_org += tensor.size;
        total_size_new += new_size;
        write_tensor_record(out, tensor, new_type, new_data, new_size);
    }

    printf("%s: model size  = %8.2f MB\n", "llama_v2_model_quantize_internal", total_size_org / MB);
    printf("%s: quant size  = %8.2f MB\n", "llama_v2_model_quantize_internal", total_size_new / MB);
    int64_t sum_all = 0;
    for (int64_t count : hist_all) sum_all += count;
    printf("%s: hist: ", "llama_v2_model_quantize_internal");
    print_hist(hist_all, (double)sum_all);
    printf("\n");
    fflush(stdout);

    out.commit();
}

} // namespace

extern "C" int llama_v2_model_quantize(const char *fname_inp, const char *fname_out, enum llama_v2_ftype ftype,
                                       int nthread) {
    try {
        llama_v2_model_quantize_internal(fname_inp, fname_out, (int)ftype, nthread);
        return 0;
    } catch (const std::exception &err) {
        fflush(stdout);
        fprintf(stderr, "%s: failed to quantize: %s\n", "llama_v2_model_quantize", err.what());
        return 1;
    }
}
