// The quantizer: copies an FP32 or FP16 model file record by record, quantising its matrices
// (but the embedding and the head) into the shuffled block layouts that the loader reads; and
// the build features of tensor library v2.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runners/common/pending_output.h"
#include "runners/v2/rwkv_v2_internal.h"

namespace {

// Multiplying a byte count by this gives mebibytes: 2097152 bytes come out as 2.0.
constexpr double MiB = 1.0 / 1048576.0;

using quantize_fn = size_t (*)(const float *src, void *dst, int n, int k, int64_t *hist);

// Ties a format name to its two numberings: `type` is the library's own and supplies the block
// size, while `data_type` goes into the output's header and records. The two must not be swapped.
struct target_format {
    const char *name;
    ggml_v2_type type;
    int32_t data_type; // as the file writes it
    quantize_fn quantize;
};

// The file codes have gaps (2, 3, 5, 7, 8, 9), so a position in this table is not a code. Adding a
// row is enough to make `quantize` accept another name.
const target_format target_formats[] = {
    {"Q4_0", GGML_V2_TYPE_Q4_0, 2, ggml_v2_quantize_q4_0_v2}, {"Q4_1", GGML_V2_TYPE_Q4_1, 3, ggml_v2_quantize_q4_1_v2},
    {"Q4_2", GGML_V2_TYPE_Q4_2, 5, ggml_v2_quantize_q4_2_v2}, {"Q5_0", GGML_V2_TYPE_Q5_0, 7, ggml_v2_quantize_q5_0_v2},
    {"Q5_1", GGML_V2_TYPE_Q5_1, 8, ggml_v2_quantize_q5_1_v2}, {"Q8_0", GGML_V2_TYPE_Q8_0, 9, ggml_v2_quantize_q8_0_v2},
};

// The input file with its size, so that no record is read beyond it.
struct input_file {
    FILE *file = nullptr;
    uint64_t size = 0;
    // Closes the input on every way out of `quantize`, early returns and exceptions included.
    ~input_file() {
        if (file) fclose(file);
    }
    // A failed `ftello` gives -1, and a position may lie past `size`; both yield 0, so the
    // unsigned subtraction cannot wrap. With `size` 100 and position 40 the result is 60.
    uint64_t remaining() const {
        const int64_t at = (int64_t)ftello(file);
        return at >= 0 && (uint64_t)at <= size ? size - (uint64_t)at : 0;
    }
};

// Writes the value in the byte order of the machine.
bool write_int32(FILE *out, int32_t value) { return fwrite(&value, 4, 1, out) == 1; }

// An empty write succeeds without touching `data`, which may be null for an empty vector.
bool write_bytes(FILE *out, const void *data, size_t n) { return n == 0 || fwrite(data, 1, n, out) == n; }

// Reads `n` bytes of a record that the input must hold whole.
bool read_record_bytes(input_file &in, void *dest, uint64_t n, const char *what) {
    // The size test comes first and in 64 bits, so a length beyond the input never reaches `fread`
    // or the cast to `size_t`. The caller must supply room for `n` bytes.
    RWKV_V2_ENSURE(n <= in.remaining() && fread(dest, 1, (size_t)n, in.file) == n, false, 690,
                   "the input holds the whole record", "The input ends inside the %s of a record", what);
    return true;
}

// Checks and rewrites the header, then handles one record at a time: read, convert if chosen,
// write. A failed check returns at once, whereas failed writes gather in `written` and are
// reported after the loop. The output is committed as the very last step, so no earlier return
// completes it.
bool quantize(const char *in_path, const char *out_path, const char *format_name) {
    const target_format *target = nullptr;
    for (const target_format &t : target_formats) {
        // The match is exact and case-sensitive.
        if (strcmp(t.name, format_name) == 0) target = &t;
    }
    // -1 marks an unknown name. Past this check `target` is not null, and all later uses depend on
    // that.
    const int format_type = target ? target->data_type : -1;
    RWKV_V2_ENSURE(format_type != -1, false, 622, "format_type != -1", "Unsupported format \"%s\"", format_name);

    // the library's conversion tables
    ggml_v2_free(ggml_v2_init(ggml_v2_init_params{0, NULL, false}));
    printf("Loading model from '%s'\n", in_path);

    input_file in;
    in.file = fopen(in_path, "rb");
    RWKV_V2_ENSURE(in.file != NULL, false, 638, "finp", "Failed to open %s for reading", in_path);
    // The size comes from seeking to the end, with a failed `ftello` clamped to 0. The position
    // must then return to the start, because the header is read from there.
    if (fseeko(in.file, 0, SEEK_END) == 0) in.size = (uint64_t)std::max<int64_t>(ftello(in.file), 0);
    rewind(in.file);
    qmre::pending_output out;
    RWKV_V2_ENSURE(out.open(out_path), false, 641, "fout", "Failed to open %s for writing", out_path);
    // Borrowed from `out`; this function does not close it itself.
    FILE *fout = out.file;

    int32_t magic, format_version;
    if (!rwkv_v2_read_int32(in.file, &magic)) return false;
    RWKV_V2_ENSURE(magic == RWKV_V2_FILE_MAGIC, false, 647, "magic == RWKV_V2_FILE_MAGIC",
                   "Unexpected magic value %d", magic);
    // From here on `written` stays true only while each write succeeds. The `&&` chains skip
    // further writes after a failure, and the record loop stops as well.
    bool written = write_int32(fout, magic);
    if (!rwkv_v2_read_int32(in.file, &format_version)) return false;
    RWKV_V2_ENSURE(format_version == RWKV_V2_FILE_VERSION, false, 652, "format_version == RWKV_V2_FILE_VERSION",
                   "Unsupported file version %d", format_version);
    written = written && write_int32(fout, format_version);

    int32_t n_vocab, n_embed, n_layer, data_type;
    if (!rwkv_v2_read_int32(in.file, &n_vocab) || !rwkv_v2_read_int32(in.file, &n_embed) ||
        !rwkv_v2_read_int32(in.file, &n_layer) || !rwkv_v2_read_int32(in.file, &data_type)) {
        return false;
    }
    // Only unquantised input is accepted: 0 is FP32 and 1 is FP16.
    RWKV_V2_ENSURE(data_type == 0 || data_type == 1, false, 665, "data_type == 0 || data_type == 1",
                   "Unsupported data type %d, only FP32 and FP16 can be quantized", data_type);
    // The dimensions pass through unchanged, but the fourth word becomes the target's code: for
    // Q5_1 the header says 8, whatever the input said.
    written = written && write_int32(fout, n_vocab) && write_int32(fout, n_embed) && write_int32(fout, n_layer) &&
              write_int32(fout, target->data_type);

    // A double, because the bytes per value of a block format can be fractional.
    double total_size_orig = 0;
    size_t total_size_new = 0;
    int64_t hist_all[16] = {0};
    // Kept outside the loop so that their capacity is reused from record to record.
    std::vector<float> values;
    std::vector<uint8_t> data, quantized;

    // Records up to the end of the input; fewer than 4 bytes after the last one are no record.
    while (written && in.remaining() >= 4) {
        // A record is three header words, then `dim_count` dimensions, the key and the data. The
        // output must keep this order.
        int32_t dim_count, key_length, parameter_data_type;
        if (!read_record_bytes(in, &dim_count, 4, "header") || !read_record_bytes(in, &key_length, 4, "header") ||
            !read_record_bytes(in, &parameter_data_type, 4, "header")) {
            return false;
        }
        RWKV_V2_ENSURE(dim_count == 1 || dim_count == 2, false, 696, "dim_count == 1 || dim_count == 2",
                       "Unsupported dimension count %d", dim_count);
        RWKV_V2_ENSURE(key_length > 0, false, 697, "key_length > 0", "Non-positive key length %d", key_length);
        // The range test has to precede the lookup of the type; the test after it rejects codes
        // that are in range but have no usable type.
        RWKV_V2_ENSURE(parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT, false, 701,
                       "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                       "Invalid parameter data type %d", parameter_data_type);
        const ggml_v2_type parameter_ggml_v2_type = rwkv_v2_format_type(parameter_data_type);
        RWKV_V2_ENSURE(parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN, false, 705,
                       "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN", "Invalid parameter data type %d",
                       parameter_data_type);

        // The second dimension stays 1 for a vector, so the size calculations serve both shapes.
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < dim_count; ++i) {
            if (!read_record_bytes(in, &ne[i], 4, "dimensions")) return false;
        }
        // Values are stored in blocks, so a row must fill whole ones for the division in the
        // copying branch to be exact.
        const int block = ggml_v2_blck_size(parameter_ggml_v2_type);
        RWKV_V2_ENSURE(ne[0] > 0 && ne[1] > 0 && ne[0] % block == 0, false, 712,
                       "ne[0] > 0 && ne[1] > 0 && ne[0] % ggml_v2_blck_size(parameter_ggml_v2_type) == 0",
                       "Unsupported parameter shape %d x %d of %s", ne[0], ne[1],
                       ggml_v2_type_name(parameter_ggml_v2_type));
        // Widened before multiplying: 65536 x 65536 would not fit in 32 bits.
        const uint64_t nelements = (uint64_t)ne[0] * (uint64_t)ne[1];

        // The buffer is capped at what the input still holds, so an absurd key length cannot cause
        // a huge allocation. The read below still asks for the full length and fails before
        // touching a shortened buffer.
        std::string name((size_t)std::min<uint64_t>((uint64_t)key_length, in.remaining()), 0);
        if (!read_record_bytes(in, &name[0], (uint64_t)key_length, "key")) return false;

        printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), ne[0], ne[1], ggml_v2_type_name(parameter_ggml_v2_type));
        total_size_orig += (double)nelements * ggml_v2_type_sizef(parameter_ggml_v2_type);

        // Vectors and the two named matrices keep their stored type. The names must match exactly.
        const bool quantize_record = dim_count == 2 && name != "emb.weight" && name != "head.weight";
        if (quantize_record) {
            // An already quantised matrix is refused here, although a record that is merely copied
            // may have any type accepted above.
            RWKV_V2_ENSURE(parameter_data_type == 0 || parameter_data_type == 1, false, 731,
                           "parameter_data_type == 0 || parameter_data_type == 1",
                           "Unsupported parameter data type %d, only FP32 and FP16 can be quantized",
                           parameter_data_type);
            const int target_block = ggml_v2_blck_size(target->type);
            // Each row must split into whole target blocks: with blocks of 32 a row of 1024 passes
            // and one of 1000 does not. The limit of INT_MAX exists because the quantising
            // functions take the count as an `int`.
            RWKV_V2_ENSURE(ne[0] % target_block == 0 && nelements <= (uint64_t)INT_MAX, false, 733,
                           "ne[0] % ggml_v2_blck_size(type) == 0 && nelements <= INT_MAX",
                           "%s of %d x %d values cannot be quantized to %s", name.c_str(), ne[0], ne[1], target->name);
            const uint64_t element_bytes = parameter_data_type == 0 ? 4 : 2;
            // Tested before the buffers grow, so a false shape fails here rather than in a large
            // allocation.
            RWKV_V2_ENSURE(nelements * element_bytes <= in.remaining(), false, 690, "the input holds the whole record",
                           "The input ends inside the %s of a record", "data");
            values.resize((size_t)nelements);
            if (parameter_data_type == 0) {
                if (!read_record_bytes(in, values.data(), nelements * 4, "data")) return false;
            } else {
                // The quantising functions take floats, so halves are widened into `values` first.
                std::vector<ggml_v2_fp16_t> halves((size_t)nelements);
                if (!read_record_bytes(in, halves.data(), nelements * 2, "data")) return false;
                for (size_t i = 0; i < halves.size(); ++i) values[i] = ggml_v2_fp16_to_fp32(halves[i]);
            }
            // Changed only after the read, which needed the input's type; the record header
            // written below must describe the quantised data.
            parameter_data_type = target->data_type;
        } else {
            // copied as stored, whatever the record's type
            const uint64_t row = (uint64_t)(ne[0] / block) * ggml_v2_type_size(parameter_ggml_v2_type);
            // Fits in 64 bits even with 4-byte values and both dimensions at 2^31 - 1. An FP16
            // matrix of 1024 x 50 gives 2048 * 50 = 102400 bytes.
            const uint64_t nbytes = row * (uint64_t)ne[1];
            RWKV_V2_ENSURE(nbytes <= in.remaining(), false, 690, "the input holds the whole record",
                           "The input ends inside the %s of a record", "data");
            data.resize((size_t)nbytes);
            if (!read_record_bytes(in, data.data(), nbytes, "data")) return false;
        }

        // Plain assignment loses no earlier failure, since the loop body is entered only with
        // `written` true.
        written = write_int32(fout, dim_count) && write_int32(fout, key_length) &&
                  write_int32(fout, parameter_data_type);
        for (int i = 0; i < dim_count; ++i) written = written && write_int32(fout, ne[i]);
        written = written && write_bytes(fout, name.data(), name.size());

        if (quantize_record) {
            printf("quantizing... ");
            int64_t hist_cur[16] = {0};
            // Reserves the FP32 size as working room; `cur_size` then says how many bytes were
            // really produced, and only those are written.
            quantized.resize((size_t)nelements * 4);
            const size_t cur_size = target->quantize(values.data(), quantized.data(), (int)nelements, ne[0], hist_cur);
            written = written && write_bytes(fout, quantized.data(), cur_size);
            total_size_new += cur_size;
            // The first figure is the size as FP32 even for FP16 input: 1048576 values show 4.00
            // MB here.
            printf("size = %8.2f MB -> %8.2f MB | hist: ", (double)nelements * 4 * MiB, cur_size * MiB);
            // Each share is a bin's count over the record's values, while the raw counts add up
            // for the final summary.
            for (int i = 0; i < 16; ++i) {
                hist_all[i] += hist_cur[i];
                printf("%5.3f ", (double)hist_cur[i] / (double)nelements);
            }
            printf("\n");
        } else {
            printf("size = %8.3f MB\n", data.size() * MiB);
            written = written && write_bytes(fout, data.data(), data.size());
            total_size_new += data.size();
        }
    }
    // Reports a failed write from the header or from any record.
    RWKV_V2_ENSURE(written, false, 760, "fwrite(...) == size", "Failed to write %s", out_path);

    printf("original size     = %8.2f MB\n", total_size_orig * MiB);
    printf("quantized size    = %8.2f MB\n", total_size_new * MiB);
    printf("compression ratio = %8.2f\n", total_size_orig / (double)total_size_new);
    // The final shares are weighted by count, so large matrices influence them more than small
    // ones.
    int64_t sum_all = 0;
    for (int64_t count : hist_all) sum_all += count;
    printf("hist: ");
    // with nothing quantised every share is 0
    for (int64_t count : hist_all) printf("%5.3f ", sum_all > 0 ? (double)count / (double)sum_all : 0.0);
    printf("\n");
    fflush(stdout);

    // Must follow the last write; success is returned only if the commit succeeds too.
    RWKV_V2_ENSURE(out.commit(), false, 770, "fclose(fout) == 0", "Failed to write %s", out_path);
    return true;
}

} // namespace

// Turns a failed allocation into a reported error and `false`, so that it does not cross the C
// interface as an exception. Unwinding closes the input.
extern "C" bool rwkv_v2_quantize_model_file(const char *model_file_path_in, const char *model_file_path_out,
                                            const char *format_name) {
    try {
        return quantize(model_file_path_in, model_file_path_out, format_name);
    } catch (const std::bad_alloc &) {
        rwkv_v2_report(0, "std::bad_alloc", "Failed to allocate memory while quantizing %s", model_file_path_in);
        return false;
    }
}

// The text belongs to the static string and is rebuilt on each call. Callers must not free it, and
// should copy it if they need it after another call.
extern "C" const char *rwkv_v2_get_system_info_string(void) {
    static std::string s;
    s = "";
    const struct {
        const char *label;
        int (*query)(void);
    } features[] = {
        {"AVX = ", ggml_v2_cpu_has_avx},       {"AVX2 = ", ggml_v2_cpu_has_avx2},
        {"AVX512 = ", ggml_v2_cpu_has_avx512}, {"FMA = ", ggml_v2_cpu_has_fma},
        {"NEON = ", ggml_v2_cpu_has_neon},     {"ARM_FMA = ", ggml_v2_cpu_has_arm_fma},
        {"F16C = ", ggml_v2_cpu_has_f16c},     {"FP16_VA = ", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd}, {"BLAS = ", ggml_v2_cpu_has_blas},
        {"SSE3 = ", ggml_v2_cpu_has_sse3},     {"VSX = ", ggml_v2_cpu_has_vsx},
    };
    // Each entry ends in a separator, the last one too, as in "AVX = 1 | AVX2 = 0 | ".
    for (const auto &f : features) s += std::string(f.label) + std::to_string(f.query()) + " | ";
    return s.c_str();
}
