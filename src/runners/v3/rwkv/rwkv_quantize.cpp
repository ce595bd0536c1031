// The quantizer: copies an FP32 or FP16 model file record by record, quantising its
// matrices. The input is checked whole before any output exists, and the output is written
// under a temporary name that takes the final one only when everything was written.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runners/common/pending_output.h"
#include "runners/v3/rwkv/rwkv_file.h"

using namespace qmre::rwkv;
using qmre::pending_output;

namespace {

// Two passes over the same input drive the work. The first only measures, leaving the largest raw,
// expanded and quantised sizes; the second reads each record into one scratch allocation cut to
// those sizes, converts it where needed and writes it out. A histogram of the codes is gathered
// per matrix and for the whole file, for the printed report alone. The exported C function wraps
// this and turns allocation exceptions into an error result. The constant below is a reciprocal,
// so byte counts are multiplied by it: 4194304 gives 4.00.
constexpr double MiB = 1.0 / (1024.0 * 1024.0);

// Adds one count per quantised value to the 16 counters: the 4-bit code for Q4_0 and Q4_1,
// the 5-bit code halved for Q5_0 and Q5_1, the 8-bit code divided by 16 plus 8 for Q8_0.
void count_codes(enum ggml_type type, const uint8_t *blocks, size_t n_blocks, int64_t hist[16]) {
    const size_t block_size = ggml_type_size(type);
    for (size_t b = 0; b < n_blocks; ++b) {
        const uint8_t *block = blocks + b * block_size;
        switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1: {
            // The codes follow a 2-byte scale in Q4_0, and a scale plus a minimum, 4 bytes, in
            // Q4_1. Each byte packs two codes: 0xA3 adds one to counter 3 and one to counter 10.
            const uint8_t *qs = block + (type == GGML_TYPE_Q4_0 ? 2 : 4);
            for (int j = 0; j < 16; ++j) {
                hist[qs[j] & 0x0f]++;
                hist[qs[j] >> 4]++;
            }
            break;
        }
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1: {
            const uint8_t *qh_bytes = block + (type == GGML_TYPE_Q5_0 ? 2 : 4);
            uint32_t qh;
            // Copied rather than read through a pointer, as the word may not lie on a 4-byte
            // boundary.
            memcpy(&qh, qh_bytes, sizeof(qh));
            const uint8_t *qs = qh_bytes + 4;
            for (int j = 0; j < 16; ++j) {
                // The fifth bit of each code is kept apart in qh: bits 0 to 15 belong to the low
                // nibbles, 16 to 31 to the high ones. A nibble of 3 with its bit set is code 19,
                // which lands in counter 9.
                const int lo = (qs[j] & 0x0f) | (((qh >> j) & 1) << 4);
                const int hi = (qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
                hist[lo >> 1]++;
                hist[hi >> 1]++;
            }
            break;
        }
        case GGML_TYPE_Q8_0: {
            const int8_t *qs = reinterpret_cast<const int8_t *>(block + 2);
            // Division truncates toward zero, so -128 gives counter 0 and 127 gives 15, which
            // keeps the index in range. Counter 8 takes everything from -15 to 15 and is therefore
            // wider than the others.
            for (int j = 0; j < 32; ++j) hist[qs[j] / 16 + 8]++;
            break;
        }
        // Other types leave the counters untouched, so their shares print as 0.
        default:
            break;
        }
    }
}

// A record is quantised when it is an FP32 or FP16 matrix other than the embedding and
// the head.
bool is_quantized_record(const rwkv_tensor_header &header, const std::string &name) {
    // Both passes ask this same question, so the buffer sizes measured in the first hold for the
    // second. Records it rejects, such as one-dimensional ones, are copied with their type
    // unchanged.
    return (header.data_type == TYPE_FP32 || header.data_type == TYPE_FP16) && header.dim_count == 2 &&
           name != "emb.weight" && name != "head.weight";
}

bool quantize(const char *in_path, const char *out_path, const char *type_name) {
    const uint32_t out_code = rwkv_type_from_string(type_name);
    const enum ggml_type out_type = rwkv_type_to_ggml[out_code];
    // GGML_TYPE_COUNT is ruled out first because it is no real type to ask ggml about.
    RWKV_ENSURE(RWKV_AREA_ARGS | RWKV_KIND_DATA_TYPE, out_type != GGML_TYPE_COUNT && ggml_is_quantized(out_type), false,
                "Unsupported output data type (%s)", rwkv_type_to_string[out_code]);
    const bool print = global_print_errors;
    if (print) fprintf(stderr, "Loading model from '%s'\n", in_path);

    rwkv_file in_file(fopen(in_path, "rb"));
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_OPEN, in_file.file, false, "Failed to open %s for reading", in_path);
    struct stat in_stat;
    // The size taken here ends both record loops, when the read position reaches it.
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_STAT, fstat(fileno(in_file.file), &in_stat) == 0, false,
                "failed to stat file %s", in_path);

    rwkv_file_header in_header;
    RWKV_ENSURE(RWKV_AREA_FILE, rwkv_fread_file_header(in_file.file, in_header), false, "Invalid file header");
    const enum ggml_type in_type = rwkv_type_to_ggml[in_header.data_type];
    RWKV_ENSURE(RWKV_AREA_FILE, in_type == GGML_TYPE_F32 || in_type == GGML_TYPE_F16, false,
                "Unsupported input data type (%s); needs to be FP32 or FP16", rwkv_type_to_string[in_header.data_type]);

    // First pass: every record is read (header and key) and its data found within the file
    // before any output exists; the sizes of the working buffer come from it.
    const int64_t out_block = ggml_blck_size(out_type);
    size_t max_in = 0, max_out = 0, max_key_length = 0;
    std::string name;
    while ((uint64_t)ftello(in_file.file) < (uint64_t)in_stat.st_size) {
        rwkv_tensor_header header;
        off_t data_offset;
        RWKV_ENSURE(0, rwkv_fscan_tensor(in_file.file, header, name, RWKV_AREA_FILE, data_offset), false, nullptr);
        const size_t stored = (size_t)header.size();
        RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_SHAPE, stored > 0, false, "Tensor %s holds no data", name.c_str());
        // Both halves of the buffer must hold any record as stored, since the second pass reads
        // FP16 data into the output half and the rest into the input half.
        max_in = std::max(max_in, stored);
        max_out = std::max(max_out, stored);
        if (is_quantized_record(header, name)) {
            // Rows are quantised in whole blocks. With blocks of 32 values, a width of 1024 passes
            // and 1000 is refused, with 8 left over.
            RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_SHAPE, header.width % out_block == 0, false,
                        "Tensor %s of width %u cannot be quantized to %s: the width is not a multiple of %d",
                        name.c_str(), header.width, type_name, (int)out_block);
            // A copy with only the type changed lets size() work out the quantised size.
            rwkv_tensor_header as_out = header;
            as_out.data_type = out_code;
            max_out = std::max(max_out, (size_t)as_out.size());
            // FP16 matrices are widened to 4 bytes per value before quantising. A 1024 x 1024 one
            // is stored in 2 MiB but needs 4 MiB in the input half; the cast keeps the product
            // from wrapping at 32 bits.
            if (header.data_type == TYPE_FP16) max_in = std::max(max_in, (size_t)header.width * header.height * 4);
        }
        max_key_length = std::max<size_t>(max_key_length, header.key_length);
    }

    pending_output out_file;
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_OPEN, out_file.open(out_path), false, "Failed to open %s for writing",
                out_path);
    // Fields other than the version and data type carry over from the input.
    rwkv_file_header out_header = in_header;
    out_header.version = 101;
    out_header.data_type = out_code;
    RWKV_ENSURE(RWKV_AREA_FILE, rwkv_fwrite_file_header(out_file.file, out_header), false,
                "Failed to write file header");

    // The dependency's tables are set up by its first context.
    {
        ggml_init_params params = {0, nullptr, /*no_alloc =*/true};
        ggml_free(ggml_init(params));
    }

    // Back to the first record, just past the file header, for the second pass.
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_READ, fseeko(in_file.file, sizeof(struct rwkv_file_header), SEEK_SET) == 0,
                false, "Failed to seek in file");
    // One block serves both halves, input first, and is reused for every record. The nothrow form
    // returns null on failure, which the next check reports.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[max_in + max_out]);
    RWKV_ENSURE(RWKV_KIND_ALLOC, scratch.get(), false, "Failed to allocate buffer");
    uint8_t *const in_buf = scratch.get();
    uint8_t *const out_buf = scratch.get() + max_in;

    size_t orig_total_size = 0, new_total_size = 0;
    int64_t hist_all[16] = {0};
    while ((uint64_t)ftello(in_file.file) < (uint64_t)in_stat.st_size) {
        rwkv_tensor_header header;
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS, rwkv_fread_tensor_header(in_file.file, header), false,
                    "Failed to read tensor header");
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS, rwkv_fread_string(in_file.file, header.key_length, name), false,
                    "Failed to read tensor name");
        const char *type_str = rwkv_type_to_string[header.data_type];
        if (print) {
            fprintf(stderr, "%*s - [%5d, %5d], type = %6s ", (int)max_key_length, name.c_str(), (int)header.width,
                    (int)header.height, type_str);
        }
        const size_t orig_size = (size_t)header.size();
        size_t new_size = orig_size;
        // FP16 data starts in the output half so that the input half is free for its FP32 form. An
        // FP16 record that is not quantised is written straight from there.
        uint8_t *data = header.data_type == TYPE_FP16 ? out_buf : in_buf;
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS, rwkv_fread_data(in_file.file, orig_size, data), false,
                    "\nFailed to read tensor data of %s", name.c_str());

        if (is_quantized_record(header, name)) {
            if (print) fprintf(stderr, "quantizing... ");
            const size_t nelements = (size_t)header.width * header.height;
            if (header.data_type == TYPE_FP16) {
                ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(out_buf), reinterpret_cast<float *>(in_buf),
                                      (int64_t)nelements);
            }
            int64_t hist_cur[16] = {0};
            // Quantises all rows from the first, without an importance matrix, and returns the
            // bytes produced. For FP16 input this overwrites the raw values, no longer needed once
            // widened.
            new_size = ggml_quantize_chunk(out_type, reinterpret_cast<const float *>(in_buf), out_buf, 0,
                                           header.height, header.width, nullptr);
            // The division is exact, because the first pass checked that the width is a multiple
            // of the block size.
            count_codes(out_type, out_buf, nelements / (size_t)out_block, hist_cur);
            // Changed only after the FP16 test above has used the old type, and before the write,
            // so that the stored header matches the new data.
            header.data_type = out_code;
            data = out_buf;
            if (print) {
                fprintf(stderr, "size = %8.2f MB -> %8.2f MB | hist: ", orig_size * MiB, new_size * MiB);
                for (int i = 0; i < 16; ++i) fprintf(stderr, "%5.3f ", hist_cur[i] / (float)nelements);
                fprintf(stderr, "\n");
            }
            for (int i = 0; i < 16; ++i) hist_all[i] += hist_cur[i];
        } else if (print) {
            fprintf(stderr, "size = %8.3f MB\n", orig_size * MiB);
        }

        const rwkv_tensor tensor{header, name, data};
        RWKV_ENSURE(RWKV_KIND_WRITE, rwkv_fwrite_tensor(out_file.file, tensor), false, "Failed to write tensor %s",
                    name.c_str());
        // Totals cover tensor data only, not headers or keys, and unquantised records add the same
        // amount to both. The ratio thus stays below that of the matrices alone, about 7.11 for
        // FP32 to Q4_0 (128 bytes to 18 per block).
        orig_total_size += orig_size;
        new_total_size += new_size;
    }

    if (print) {
        fprintf(stderr, "original size     = %8.2f MB\n", orig_total_size * MiB);
        fprintf(stderr, "quantized size    = %8.2f MB\n", new_total_size * MiB);
        fprintf(stderr, "compression ratio = %8.2f\n", orig_total_size / (float)new_total_size);
    }

    int64_t sum_all = 0;
    for (int64_t count : hist_all) sum_all += count;
    if (print) fprintf(stderr, "hist: ");
    // no quantised record at all: every share is 0
    const float reciprocal = sum_all > 0 ? 1.0f / (float)sum_all : 0.0f;
    // The shares go to stdout even when printing is off; only the label and the line end, on
    // stderr, depend on it.
    for (int64_t count : hist_all) printf("%5.3f ", count * reciprocal);
    // Flushed so that the shares come out before the line end that follows on the other stream.
    fflush(stdout);
    if (print) fprintf(stderr, "\n");

    // Comes last, since every earlier failure must return without the output taking its final
    // name.
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_WRITE, out_file.commit(), false, "Failed to write %s", out_path);
    return true;
}

} // namespace

extern "C" bool rwkv_quantize_model_file(const char *model_file_path_in, const char *model_file_path_out,
                                         const char *type_name) {
    // Cleared first, so an error left by an earlier call is not taken for one of this run.
    global_last_error = 0;
    try {
        // Strings built while reading can throw on allocation; catching that here keeps the
        // exception from crossing into a C caller.
        return quantize(model_file_path_in, model_file_path_out, type_name);
    } catch (const std::bad_alloc &) {
        RWKV_ENSURE(RWKV_KIND_ALLOC, false, false, "Failed to allocate buffer");
    }
    return false;
}
