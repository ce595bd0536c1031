/*
 * Moves model file headers and tensor records between a stdio stream and memory, and sizes and
 * owns the tensor-library contexts. A record is read strictly in order: fixed header, key, data;
 * the skip and scan variants seek over the data instead of loading it. Lengths taken from the file
 * are compared with the bytes left before a read or seek trusts them. RWKV_ENSURE leaves at the
 * first failed check, and nested checks add their bits to the thread's error word as the failure
 * travels outwards. The estimates count tensors first, and a context is then created from that
 * count.
 */
#include "runners/v3/rwkv/rwkv_file.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "backend/ggml_bridge.h"

using namespace qmre::rwkv;

extern "C" {

// Indexed by type code. The extra last entry gives TYPE_COUNT, the result of a failed lookup, a
// printable name.
const char *const rwkv_type_to_string[TYPE_COUNT + 1] = {"FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2",
                                                         "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown"};

// GGML_TYPE_COUNT marks codes the library has no type for: the three removed formats and
// TYPE_COUNT itself. Callers must test for it before asking for a block or element size.
const enum ggml_type rwkv_type_to_ggml[TYPE_COUNT + 1] = {
    GGML_TYPE_F32,   GGML_TYPE_F16,   GGML_TYPE_Q4_0,  GGML_TYPE_Q4_1,  GGML_TYPE_COUNT, GGML_TYPE_COUNT,
    GGML_TYPE_COUNT, GGML_TYPE_Q5_0,  GGML_TYPE_Q5_1,  GGML_TYPE_Q8_0,  GGML_TYPE_COUNT,
};

// Indexed by the dependency's type; only the types above are consulted.
static_assert(GGML_TYPE_F32 == 0 && GGML_TYPE_F16 == 1 && GGML_TYPE_Q4_0 == 2 && GGML_TYPE_Q4_1 == 3 &&
                  GGML_TYPE_Q5_0 == 6 && GGML_TYPE_Q5_1 == 7 && GGML_TYPE_Q8_0 == 8,
              "the dependency's type numbers");
// Filled by position up to index 8. Later entries are zero, which reads as TYPE_FP32, so an
// unlisted type cannot be told from F32 here.
const uint32_t rwkv_type_from_ggml[GGML_TYPE_COUNT + 1] = {
    TYPE_FP32, TYPE_FP16, TYPE_Q4_0, TYPE_Q4_1, TYPE_COUNT, TYPE_COUNT, TYPE_Q5_0, TYPE_Q5_1, TYPE_Q8_0,
};

} // extern "C"

namespace qmre::rwkv {

namespace {

// The location printed after every failure report.
const char *const source_path = "./otherarch/rwkv_v3";

// A failed fstat gives 0, which rwkv_bytes_left turns into nothing left, so the readers refuse
// instead of running on an unknown size.
uint64_t file_size_of(FILE *file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return 0;
    return (uint64_t)st.st_size;
}

} // namespace

thread_local uint32_t global_last_error = 0;
thread_local bool global_print_errors = true;

// An `error` of 0 adds no bits and only prints another location line. Outer functions use it when
// the inner call has already recorded the kind, so the output reads like a call trace.
void rwkv_report(uint32_t &word, bool print, uint32_t error, int line, const char *condition, const char *format,
                 ...) {
    // Recorded before the print test, so a silent thread still gets its error bits.
    word |= error;
    if (!print) return;
    if (format != nullptr && *format != '\0') {
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
    }
    fprintf(stderr, "\n%s:%d: %s\n", source_path, line, condition);
}

uint32_t rwkv_type_from_string(const char *name) {
    if (name == nullptr) return TYPE_COUNT;
    for (uint32_t i = 0; i < TYPE_COUNT; ++i) {
        if (strcmp(name, rwkv_type_to_string[i]) == 0) return i;
    }
    return TYPE_COUNT;
}

// For Q4_0, with 18 bytes per block of 32 elements, 64 x 2 gives 128 * 18 / 32 = 72 bytes.
// One-dimensional records ignore `height`, and a type without a library equivalent gives 0.
uint64_t rwkv_tensor_header::size() const {
    const enum ggml_type type = data_type < TYPE_COUNT ? rwkv_type_to_ggml[data_type] : GGML_TYPE_COUNT;
    if (type == GGML_TYPE_COUNT) return 0;
    const uint64_t h = dim_count == 1 ? 1 : height;
    // Two 32-bit extents can nearly fill 64 bits before the type size is multiplied in, hence the
    // 128-bit product. Dividing last keeps the block arithmetic exact.
    const unsigned __int128 bytes = (unsigned __int128)width * h * ggml_type_size(type) / ggml_blck_size(type);
    return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : (uint64_t)bytes;
}

// A position beyond the end, which a seek can produce, must give 0: the unsigned subtraction would
// otherwise wrap to a huge remainder.
uint64_t rwkv_bytes_left(FILE *file) {
    const off_t pos = ftello(file);
    const uint64_t size = file_size_of(file);
    if (pos < 0 || (uint64_t)pos > size) return 0;
    return size - (uint64_t)pos;
}

bool rwkv_fread_data(FILE *file, size_t length, void *buffer) {
    // The block is transferred as a single item, so fread returns 1 only when all of it arrived.
    if (length == 0 || length > rwkv_bytes_left(file)) return false;
    return fread(buffer, length, 1, file) == 1;
}

bool rwkv_fread_uint32(FILE *file, uint32_t &value) { return rwkv_fread_data(file, sizeof(value), &value); }

bool rwkv_fread_string(FILE *file, uint32_t length, std::string &value) {
    // The length is checked against the file before anything is allocated for it.
    if (length == 0 || length > rwkv_bytes_left(file)) return false;
    value.resize(length);
    return fread(&value[0], length, 1, file) == 1;
}

// Zero length is a failure here too, so an empty tensor name cannot be written, just as the reader
// would not accept one.
bool rwkv_fwrite_data(FILE *file, const void *data, size_t length) {
    return length != 0 && fwrite(data, length, 1, file) == 1;
}

bool rwkv_fwrite_uint32(FILE *file, uint32_t value) { return rwkv_fwrite_data(file, &value, sizeof(value)); }

bool rwkv_fwrite_string(FILE *file, const std::string &value) {
    return rwkv_fwrite_data(file, value.data(), value.size());
}

bool rwkv_is_file_version_in_range(uint32_t version) {
    return version >= RWKV_FILE_VERSION_MIN && version <= RWKV_FILE_VERSION_MAX;
}

// The range check on `data_type` must precede the table lookups below it. With `verify_data_type`
// false, removed formats and old quantized files pass, so the caller has to handle them.
bool rwkv_fread_file_header(FILE *file, rwkv_file_header &header, bool verify_data_type) {
    RWKV_ENSURE(RWKV_KIND_READ, rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header), false, nullptr);
    RWKV_ENSURE(RWKV_KIND_MAGIC, header.magic == 0x67676d66, false, nullptr);
    RWKV_ENSURE(RWKV_KIND_VERSION, rwkv_is_file_version_in_range(header.version), false,
                "Unsupported file version %d", (int)header.version);
    RWKV_ENSURE(RWKV_KIND_DATA_TYPE, header.data_type < TYPE_COUNT, false, "Model data type out of range (%d > %d)",
                (int)header.data_type, (int)TYPE_COUNT - 1);
    if (verify_data_type) {
        const enum ggml_type ggml_type = rwkv_type_to_ggml[header.data_type];
        RWKV_ENSURE(RWKV_KIND_DATA_TYPE, ggml_type != GGML_TYPE_COUNT, false,
                    "Models in %s format cannot be loaded anymore because the format was removed.\n"
                    "You need to quantize the model into another format or use an older version of rwkv.\n"
                    "The compatibility notes of the %s format tell which files can still be read.\n",
                    rwkv_type_to_string[header.data_type], rwkv_type_to_string[header.data_type]);
        // Version 100 is still accepted for FP32 and FP16; a Q5_1 file, for example, needs version
        // 101.
        RWKV_ENSURE(RWKV_KIND_DATA_TYPE, (!ggml_is_quantized(ggml_type) || header.version == 101), false,
                    "The quantized model file in %s format was created with an old version of rwkv and can not be "
                    "loaded anymore.\n"
                    "You need to requantize the model or use an older version of rwkv.\n"
                    "The compatibility notes of the %s format tell which files can still be read.\n",
                    rwkv_type_to_string[header.data_type], rwkv_type_to_string[header.data_type]);
    }
    return true;
}

bool rwkv_fwrite_file_header(FILE *file, const rwkv_file_header &header) {
    RWKV_ENSURE(RWKV_KIND_WRITE, rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header)), false, nullptr);
    return true;
}

// The first read takes 16 of the struct's 20 bytes, because `height` is stored only in
// two-dimensional records. On success the stream stands at the key.
bool rwkv_fread_tensor_header(FILE *file, rwkv_tensor_header &header) {
    RWKV_ENSURE(RWKV_KIND_READ, rwkv_fread_data(file, sizeof(struct rwkv_tensor_header) - sizeof(uint32_t), &header),
                false, nullptr);
    header.height = 1;
    RWKV_ENSURE(RWKV_KIND_SHAPE, header.dim_count == 1 || header.dim_count == 2, false,
                "Tensor has an invalid shape (%d dimensions)", (int)header.dim_count);
    RWKV_ENSURE(RWKV_KIND_DATA_TYPE, header.data_type < TYPE_COUNT, false, "Tensor data type out of range (%d > %d)",
                (int)header.data_type, (int)TYPE_COUNT - 1);
    RWKV_ENSURE(RWKV_KIND_DATA_TYPE, rwkv_type_to_ggml[header.data_type] != GGML_TYPE_COUNT, false,
                "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);
    // Rows of a block type hold whole blocks.
    const int64_t block = ggml_blck_size(rwkv_type_to_ggml[header.data_type]);
    // With blocks of 32, a width of 64 passes and 48 fails. Unquantized types have a block size of
    // 1 and pass with any width.
    RWKV_ENSURE(RWKV_KIND_SHAPE, header.width % block == 0, false,
                "Tensor width %u is not a multiple of the block size %d of %s", header.width, (int)block,
                rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_ENSURE(RWKV_KIND_READ, rwkv_fread_uint32(file, header.height), false, nullptr);
    }
    return true;
}

// Mirrors the reader: 16 bytes for one dimension, 20 for two. `height` must stay the last field
// for this to work.
bool rwkv_fwrite_tensor_header(FILE *file, const rwkv_tensor_header &header) {
    RWKV_ENSURE(RWKV_KIND_WRITE,
                rwkv_fwrite_data(file, &header,
                                 sizeof(struct rwkv_tensor_header) - (header.dim_count == 1 ? sizeof(uint32_t) : 0)),
                false, nullptr);
    return true;
}

bool rwkv_fskip_tensor_data(FILE *file, const rwkv_tensor_header &header) {
    const uint64_t data = header.size();
    const uint64_t left = rwkv_bytes_left(file);
    // A seek past the end of the file is refused: the record is cut short.
    if (data > left || header.key_length > left - data) return false;
    return fseeko(file, (off_t)(header.key_length + data), SEEK_CUR) == 0;
}

bool rwkv_fread_tensor_header_and_skip(FILE *file, rwkv_tensor_header &header) {
    RWKV_ENSURE(0, rwkv_fread_tensor_header(file, header), false, nullptr);
    RWKV_ENSURE(RWKV_KIND_DATA, rwkv_fskip_tensor_data(file, header), false, nullptr);
    return true;
}

bool rwkv_fscan_tensor(FILE *file, rwkv_tensor_header &header, std::string &name, uint32_t area, off_t &data_offset) {
    RWKV_ENSURE(area, rwkv_fread_tensor_header(file, header), false, "Invalid tensor header");
    RWKV_ENSURE(area, rwkv_fread_string(file, header.key_length, name), false, "Failed to read tensor name");
    // Must be taken between key and data: the skip below moves the stream to the next record.
    data_offset = ftello(file);
    rwkv_tensor_header data_only = header;
    // The key has already been consumed. With a 10-byte key and 72 bytes of data the skip must
    // cover 72, not 82; the copy leaves the caller's `key_length` intact.
    data_only.key_length = 0;
    RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_READ, rwkv_fskip_tensor_data(file, data_only), false,
                "Failed to read tensor data of %s", name.c_str());
    return true;
}

// Expects `output.header` to be filled and the stream to stand at the key. A non-null `buffer`
// must hold `header.size()` bytes; `output.data` then points into it and the caller keeps
// ownership.
bool rwkv_fread_tensor_data(FILE *file, rwkv_tensor &output, void *buffer) {
    RWKV_ENSURE(RWKV_KIND_READ, rwkv_fread_string(file, output.header.key_length, output.name), false, nullptr);
    const uint64_t data_size = output.header.size();
    if (buffer != nullptr) {
        output.data = static_cast<uint8_t *>(buffer);
        RWKV_ENSURE(RWKV_KIND_READ, rwkv_fread_data(file, data_size, buffer), false, nullptr);
    } else {
        output.data = nullptr;
        rwkv_tensor_header data_only = output.header;
        data_only.key_length = 0;
        RWKV_ENSURE(RWKV_KIND_READ, rwkv_fskip_tensor_data(file, data_only), false, nullptr);
    }
    return true;
}

// The header is read in the same call, so a caller passing a buffer must know the data size
// beforehand, for instance from an earlier scan.
bool rwkv_fread_tensor(FILE *file, rwkv_tensor &output, void *buffer) {
    RWKV_ENSURE(0, rwkv_fread_tensor_header(file, output.header), false, nullptr);
    RWKV_ENSURE(0, rwkv_fread_tensor_data(file, output, buffer), false, nullptr);
    return true;
}

// `header.key_length` is written as given and must equal `name.size()`, or a reader will look for
// the data at the wrong place.
bool rwkv_fwrite_tensor(FILE *file, const rwkv_tensor &tensor) {
    RWKV_ENSURE(0, rwkv_fwrite_tensor_header(file, tensor.header), false, nullptr);
    RWKV_ENSURE(0, rwkv_fwrite_string(file, tensor.name), false, nullptr);
    RWKV_ENSURE(0, rwkv_fwrite_data(file, tensor.data, tensor.header.size()), false, nullptr);
    return true;
}

// Both values agree for a contiguous tensor: F32 of 10 x 2 gives 80. A view of that shape with
// rows 64 bytes apart has 80 by elements but 128 by strides, and the larger wins.
size_t rwkv_nbytes_old(const ggml_tensor *tensor) {
    const size_t by_elements =
        (size_t)ggml_nelements(tensor) * ggml_type_size(tensor->type) / (size_t)ggml_blck_size(tensor->type);
    const size_t by_strides = (size_t)tensor->ne[3] * tensor->nb[3];
    return by_elements > by_strides ? by_elements : by_strides;
}

// ---------------------------------------------------------------------------------------

size_t rwkv_future_tensor::size(enum ggml_type type, uint64_t width, uint64_t height) {
    return (size_t)(width * height * ggml_type_size(type) / (uint64_t)ggml_blck_size(type));
}

// Describes a shape without touching the counters, for tensors that need no new record or data.
rwkv_future_tensor rwkv_future_ctx::declare(enum ggml_type type, uint64_t width, uint64_t height) {
    return rwkv_future_tensor{type, width, height};
}

// The record always counts towards `memory_size`; `use_scratch` only decides where the data is
// counted. Data is rounded up to 16 bytes: 33 F32 values take 132 and count as 144.
rwkv_future_tensor rwkv_future_ctx::alloc(enum ggml_type type, uint64_t width, uint64_t height, bool use_scratch) {
    objects_count += 1;
    memory_size += 352; // the tensor record
    const size_t data = (rwkv_future_tensor::size(type, width, height) + 15) / 16 * 16;
    (use_scratch ? scratch_size : memory_size) += data;
    return declare(type, width, height);
}

// Only `objects_count` enters the size, not the byte totals, since the context holds records and
// no tensor data. Callers must check `ctx` for null afterwards.
rwkv_ggml_context::rwkv_ggml_context(const rwkv_future_ctx &future, size_t extra) {
    const size_t per_object = ggml_tensor_overhead();
    // The size formula solved for the object count, so that the multiplication below cannot
    // overflow.
    if (future.objects_count > (std::numeric_limits<size_t>::max() - extra - 4096) / per_object) return;
    const size_t size = future.objects_count * per_object + extra + 4096;
    // The memory is ours, so that a size the machine cannot give fails here and not inside
    // the dependency.
    meta = malloc(size);
    if (meta == nullptr) return;
    ggml_init_params params = {size, meta, /*no_alloc =*/true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        free(meta);
        meta = nullptr;
    }
}

// Tensor pointers stay valid across a move, because the memory block changes owner but not
// address. Clearing the source keeps its destructor from freeing it again.
rwkv_ggml_context::rwkv_ggml_context(rwkv_ggml_context &&other) noexcept
    : meta(other.meta), ctx(other.ctx), buffer(other.buffer) {
    other.meta = nullptr;
    other.ctx = nullptr;
    other.buffer = nullptr;
}

rwkv_ggml_context &rwkv_ggml_context::operator=(rwkv_ggml_context &&other) noexcept {
    if (this != &other) {
        // Releases the current resources, then rebuilds the object in place. Without the self-test
        // above, it would destroy the very context it is about to take over.
        this->~rwkv_ggml_context();
        new (this) rwkv_ggml_context(std::move(other));
    }
    return *this;
}

rwkv_ggml_context::~rwkv_ggml_context() {
    // The context goes before `meta`, the memory its records live in. ggml does not free memory
    // supplied by the caller, so `meta` needs its own free.
    if (ctx) ggml_free(ctx);
    if (buffer) ggml_backend_buffer_free(buffer);
    free(meta);
    ctx = nullptr;
    buffer = nullptr;
    meta = nullptr;
}

// Call this once, after all tensors have been created: the library places the tensors that exist
// at that moment, and a second call would overwrite the owned `buffer` pointer.
bool rwkv_ggml_context::allocate_on_cpu() {
    if (ctx == nullptr) return false;
    buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, qmre::ggml_bridge::cpu_buffer_type());
    return buffer != nullptr;
}

} // namespace qmre::rwkv
