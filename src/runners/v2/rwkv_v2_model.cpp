// The loader: the header, every tensor record read into one arena of tensor library v2, the
// parameters bound by name and checked against the header, then the graph built once.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runners/v2/rwkv_v2_internal.h"

namespace {

// The position in this table is the data type number stored in the file, so entries must not be
// moved or dropped. Slots 4 and 6 are held by GGML_V2_TYPE_UNKNOWN so that 7, for example, still
// gives Q5_0.
const ggml_v2_type format_types[RWKV_V2_FORMAT_TYPE_COUNT] = {
    GGML_V2_TYPE_F32,  GGML_V2_TYPE_F16,  GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_UNKNOWN,
    GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_UNKNOWN, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0,
};

// Passed to rwkv_v2_report as a printf format with the format's name as its one argument, so it
// must keep exactly one %s.
const char *const removed_format_message = "Models in %s format cannot be loaded anymore because the format was "
                                           "removed. You need to quantize the model into another format";

// What a load holds until it hands everything to the new context.
struct load_state {
    // Set back to null once the records are read and the file is closed, so that the destructor
    // does not close it twice.
    FILE *file = nullptr;
    // The arena that holds the tensors, and later the graph's; null again once the new context has
    // taken it over.
    ggml_v2_context *ctx = nullptr;
    // Frees only the record and its layer list: the tensors it points to live in the arena.
    std::unique_ptr<rwkv_v2_model> model;

    // Runs on each early return of load and when an exception unwinds it, so the checks there need
    // no cleanup of their own. After a successful load both pointers are null and nothing is
    // freed.
    ~load_state() {
        if (file) fclose(file);
        if (ctx) ggml_v2_free(ctx);
    }
};

// The size of the file at `path`, opened a second time; -1 when it cannot be opened.
int64_t file_size_of(const char *path) {
    // A separate handle leaves the loader's own read position, just after the header, where it is.
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return -1;
    int64_t size = -1;
    // The size stays -1 when the seek fails, and ftello gives -1 by itself on failure, so the
    // caller has one value to test.
    if (fseeko(f, 0, SEEK_END) == 0) size = (int64_t)ftello(f);
    fclose(f);
    return size;
}

// Bytes a file needs at least for the model its header describes: the embedding and the
// head, five square matrices and the two feed-forward matrices of each block (of width 1 at
// least) in the smallest type (5 bits per value), and the vectors in FP32.
long double smallest_model_bytes(const rwkv_v2_model &m) {
    // Floating point because the products of three header values, each up to 2^31 - 1, could
    // overflow 64-bit integers.
    const long double E = m.n_embed, V = m.n_vocab, L = m.n_layer;
    // 24 is the header's six 32-bit values, 0.625 is 5/8 byte per matrix value, and each block has
    // 11 vectors besides the 4 of the two outer norms. With E = 32, V = 100 and L = 1 this gives
    // 24 + 0.625 x (6400 + 5120 + 64) + 4 x 32 x 15 = 9184 bytes.
    return 24.0L + 0.625L * (2 * E * V + 5 * L * E * E + 2 * L * E) + 4 * E * (11 * L + 4);
}

// Bytes of `rows` rows of `width` values of `type`, or UINT64_MAX past what any file holds.
uint64_t data_bytes(ggml_v2_type type, int64_t width, int64_t rows) {
    // The division is exact only for whole blocks, so the caller checks the width against the
    // block size first. For FP32, whose block is one value, a width of 3 gives 12 bytes per row.
    const uint64_t row = (uint64_t)(width / ggml_v2_blck_size(type)) * ggml_v2_type_size(type);
    // Tests by division before multiplying, since a wrapped product could look small enough to fit
    // in the file; the test for 0 protects the division.
    if (row != 0 && (uint64_t)rows > UINT64_MAX / row) return UINT64_MAX;
    return row * (uint64_t)rows;
}

// Reads the tensor records up to the end of the file into the arena, by key.
bool read_records(load_state &s, int64_t file_size, rwkv_v2_parameter_map &parameters) {
    // Expects the file to stand just after the header. Each record is a dimension count, key
    // length, data type, width, a height for two dimensions only, then the key's bytes and the
    // data.
    FILE *file = s.file;
    while (true) {
        int32_t dim_count;
        const size_t elements_read = fread(&dim_count, 4, 1, file);
        // The end shows only when a read runs into it, so this test has to follow the fread and
        // come before the check of its result.
        if (feof(file)) break; // 0 to 3 bytes after the last record are no record
        // With the end of the file ruled out above, a short read here is a real read error.
        RWKV_V2_ENSURE(elements_read == 1, false, 286, "elements_read == 1", "Failed to read dimension count");
        RWKV_V2_ENSURE(dim_count == 1 || dim_count == 2, false, 287, "dim_count == 1 || dim_count == 2",
                       "Unsupported dimension count %d", dim_count);

        int32_t key_length;
        if (!rwkv_v2_read_int32(file, &key_length)) return false;
        RWKV_V2_ENSURE(key_length > 0, false, 291, "key_length > 0", "Non-positive key length %d", key_length);

        int32_t data_type;
        if (!rwkv_v2_read_int32(file, &data_type)) return false;
        // Checked per record: the header's data type describes the model as a whole and does not
        // limit what its tensors use.
        RWKV_V2_ENSURE(data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT, false, 295,
                       "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT", "Unsupported parameter data type %d",
                       data_type);
        const ggml_v2_type ggml_v2_data_type = rwkv_v2_format_type(data_type);
        // Numbers 4 and 6 pass the range check above and are refused here.
        RWKV_V2_ENSURE(ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN, false, 299,
                       "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN", "Unsupported parameter data type %d", data_type);

        // A one-dimensional record stores no height, so it keeps 1 and the size computation below
        // serves both shapes.
        int32_t width, height = 1;
        if (!rwkv_v2_read_int32(file, &width)) return false;
        if (dim_count == 2 && !rwkv_v2_read_int32(file, &height)) return false;
        // Must precede data_bytes, which converts both values to unsigned: a negative height would
        // become an enormous row count.
        RWKV_V2_ENSURE(width > 0 && height > 0, false, 305, "width > 0 && height > 0",
                       "Unsupported parameter shape %d x %d", width, height);
        const int block = ggml_v2_blck_size(ggml_v2_data_type);
        // A partial block would be dropped by the integer division in data_bytes, and the size
        // checked would not match the row described.
        RWKV_V2_ENSURE(width % block == 0, false, 307, "width % ggml_v2_blck_size(ggml_v2_data_type) == 0",
                       "Parameter rows of %d values are not whole blocks of %d values of %s", width, block,
                       ggml_v2_type_name(ggml_v2_data_type));

        // Key and data lie within the file before anything is allocated for them.
        const int64_t at = (int64_t)ftello(file);
        // A failed ftello, or a position beyond the measured size, counts as nothing remaining,
        // which also keeps the unsigned subtraction from wrapping.
        const uint64_t remaining = at >= 0 && at <= file_size ? (uint64_t)(file_size - at) : 0;
        // Has to come before the data check, which subtracts key_length from remaining and would
        // wrap if the key were longer.
        RWKV_V2_ENSURE((uint64_t)key_length <= remaining, false, 318,
                       "fread(&key[0], 1, key_length, file) == uint32_t(key_length)", "Failed to read parameter key");
        const uint64_t nbytes = data_bytes(ggml_v2_data_type, width, height);
        // An oversized product arrives here as UINT64_MAX and fails the comparison like any other
        // size that is too large.
        RWKV_V2_ENSURE(nbytes <= remaining - (uint64_t)key_length, false, 320,
                       "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                       "Failed to read parameter data");

        // The arena provides the data block as well, so the record's bytes are read straight into
        // their final place without an intermediate buffer.
        ggml_v2_tensor *tensor = dim_count == 1
                                     ? ggml_v2_new_tensor_1d(s.ctx, ggml_v2_data_type, width)
                                     : ggml_v2_new_tensor_2d(s.ctx, ggml_v2_data_type, width, height);
        RWKV_V2_ENSURE(tensor != NULL, false, 312, "tensor != NULL", "Failed to create a tensor of %d x %d", width,
                       height);

        std::string key((size_t)key_length, 0);
        RWKV_V2_ENSURE(fread(&key[0], 1, (size_t)key_length, file) == uint32_t(key_length), false, 318,
                       "fread(&key[0], 1, key_length, file) == uint32_t(key_length)", "Failed to read parameter key");
        RWKV_V2_ENSURE(fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor), false, 320,
                       "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                       "Failed to read parameter data");
        // When a key occurs twice the later record wins; the earlier tensor stays in the arena,
        // unreferenced, until the arena is freed.
        parameters[key] = tensor;
    }
    return true;
}

// What a block parameter is to the graph: a vector of n_embed values, a square matrix, or
// one of the two feed-forward matrices, [n_embed, F] and [F, n_embed].
enum class parameter_kind { vector, square, ffn_key, ffn_value };

// A block's parameters, in the order of the layer record's fields.
const struct {
    // The part of the key after "blocks.<i>.", used both to find the record and to name it in
    // messages.
    const char *suffix;
    // A pointer to member, so that binding and checking walk the same table and a parameter added
    // here is covered by both.
    ggml_v2_tensor *rwkv_v2_layer::*field;
    // Selects the expected shape in check_parameters.
    parameter_kind kind;
} block_parameters[18] = {
    {"ln1.weight", &rwkv_v2_layer::ln1_weight, parameter_kind::vector},
    {"ln1.bias", &rwkv_v2_layer::ln1_bias, parameter_kind::vector},
    {"att.time_mix_k", &rwkv_v2_layer::att_time_mix_k, parameter_kind::vector},
    {"att.time_mix_v", &rwkv_v2_layer::att_time_mix_v, parameter_kind::vector},
    {"att.time_mix_r", &rwkv_v2_layer::att_time_mix_r, parameter_kind::vector},
    {"att.time_first", &rwkv_v2_layer::att_time_first, parameter_kind::vector},
    {"att.time_decay", &rwkv_v2_layer::att_time_decay, parameter_kind::vector},
    {"att.key.weight", &rwkv_v2_layer::att_key, parameter_kind::square},
    {"att.value.weight", &rwkv_v2_layer::att_value, parameter_kind::square},
    {"att.receptance.weight", &rwkv_v2_layer::att_receptance, parameter_kind::square},
    {"att.output.weight", &rwkv_v2_layer::att_output, parameter_kind::square},
    {"ln2.weight", &rwkv_v2_layer::ln2_weight, parameter_kind::vector},
    {"ln2.bias", &rwkv_v2_layer::ln2_bias, parameter_kind::vector},
    {"ffn.time_mix_k", &rwkv_v2_layer::ffn_time_mix_k, parameter_kind::vector},
    {"ffn.time_mix_r", &rwkv_v2_layer::ffn_time_mix_r, parameter_kind::vector},
    {"ffn.key.weight", &rwkv_v2_layer::ffn_key, parameter_kind::ffn_key},
    {"ffn.value.weight", &rwkv_v2_layer::ffn_value, parameter_kind::ffn_value},
    {"ffn.receptance.weight", &rwkv_v2_layer::ffn_receptance, parameter_kind::square},
};

// Needs m.layers already sized to n_layer. It stops at the first name without a record, while
// records whose names are not asked for are ignored.
bool bind_parameters(rwkv_v2_model &m, const rwkv_v2_parameter_map &parameters) {
    if (!rwkv_v2_set_parameter(parameters, "emb.weight", &m.emb)) return false;
    if (!rwkv_v2_set_parameter(parameters, "blocks.0.ln0.weight", &m.ln0_weight)) return false;
    if (!rwkv_v2_set_parameter(parameters, "blocks.0.ln0.bias", &m.ln0_bias)) return false;
    for (int32_t i = 0; i < m.n_layer; ++i) {
        rwkv_v2_layer &layer = m.layers[(size_t)i];
        for (const auto &p : block_parameters) {
            if (!rwkv_v2_set_block_parameter(parameters, i, p.suffix, &(layer.*p.field))) return false;
        }
    }
    if (!rwkv_v2_set_parameter(parameters, "ln_out.weight", &m.ln_out_weight)) return false;
    if (!rwkv_v2_set_parameter(parameters, "ln_out.bias", &m.ln_out_bias)) return false;
    return rwkv_v2_set_parameter(parameters, "head.weight", &m.head);
}

// A parameter of the graph: a vector of n_embed FP32 values, or a matrix of a given shape
// whose rows enter a product (so whole blocks of the product's partner type, 32 values).
bool check_vector(const std::string &name, const ggml_v2_tensor *t, int64_t n_embed) {
    // A two-dimensional record of height 1 passes too, since only the extents are compared and not
    // the number of dimensions.
    RWKV_V2_ENSURE(t->ne[0] == n_embed && t->ne[1] == 1, false, 375, "parameter->ne[0] == model->n_embed",
                   "Unexpected shape of %s: %" PRId64 " x %" PRId64 ", expected %" PRId64, name.c_str(), t->ne[0],
                   t->ne[1], n_embed);
    // The graph hands some of these vectors to element functions that work on plain floats, such
    // as the time mixes to rwkv_v2_1_minus_x.
    RWKV_V2_ENSURE(t->type == GGML_V2_TYPE_F32, false, 376, "parameter->type == GGML_V2_TYPE_F32",
                   "Unexpected data type %s of %s, expected f32", ggml_v2_type_name(t->type), name.c_str());
    return true;
}

// ne0 is the row width, which must match the length of the vector the matrix is multiplied with;
// ne1 is the number of rows and so the length of the result.
bool check_matrix(const std::string &name, const ggml_v2_tensor *t, int64_t ne0, int64_t ne1) {
    RWKV_V2_ENSURE(t->ne[0] == ne0 && t->ne[1] == ne1, false, 380, "parameter->ne[0] == ne0 && parameter->ne[1] == ne1",
                   "Unexpected shape of %s: %" PRId64 " x %" PRId64 ", expected %" PRId64 " x %" PRId64, name.c_str(),
                   t->ne[0], t->ne[1], ne0, ne1);
    const int partner = ggml_v2_blck_size(GGML_V2_TYPE_Q8_0);
    // Only quantised matrices are bound by this: an FP16 matrix with rows of 100 values passes, a
    // quantised one does not, as 100 is no multiple of 32.
    RWKV_V2_ENSURE(!ggml_v2_is_quantized(t->type) || ne0 % partner == 0, false, 383,
                   "!ggml_v2_is_quantized(parameter->type) || parameter->ne[0] % 32 == 0",
                   "Rows of %" PRId64 " values of %s cannot enter a product in %s", ne0, name.c_str(),
                   ggml_v2_type_name(t->type));
    return true;
}

// The parameters other than the embedding against the header; the largest feed-forward width.
bool check_parameters(const rwkv_v2_model &m, int64_t &n_ffn) {
    // Runs after bind_parameters, because it dereferences every bound tensor. The embedding is
    // checked by load itself.
    const int64_t E = m.n_embed;
    if (!check_vector("blocks.0.ln0.weight", m.ln0_weight, E) || !check_vector("blocks.0.ln0.bias", m.ln0_bias, E)) {
        return false;
    }
    // Grows to the widest block, because one work buffer, sized from it in rwkv_v2_graph_bytes,
    // serves the whole graph.
    n_ffn = 1;
    for (int32_t i = 0; i < m.n_layer; ++i) {
        const rwkv_v2_layer &l = m.layers[(size_t)i];
        // Taken anew for each block, so blocks may differ in feed-forward width as long as ffn.key
        // and ffn.value of one block agree.
        const int64_t F = l.ffn_key->ne[1];
        // the feed-forward width is read from ffn.key: a key of another width (its dimensions
        // swapped, say) would set the expected shapes
        RWKV_V2_ENSURE(l.ffn_key->ne[0] == E, false, 380, "parameter->ne[0] == ne0 && parameter->ne[1] == ne1",
                       "Unexpected shape of blocks.%d.ffn.key.weight: %" PRId64 " x %" PRId64 ", expected %" PRId64
                       " x the feed-forward width (its width must be n_embed)",
                       (int)i, l.ffn_key->ne[0], l.ffn_key->ne[1], E);
        for (const auto &p : block_parameters) {
            const std::string name = "blocks." + std::to_string(i) + "." + p.suffix;
            const ggml_v2_tensor *t = l.*p.field;
            // Starts as false so that a kind without a case below would be refused and not
            // accepted unchecked.
            bool ok = false;
            switch (p.kind) {
            case parameter_kind::vector: ok = check_vector(name, t, E); break;
            case parameter_kind::square: ok = check_matrix(name, t, E, E); break;
            case parameter_kind::ffn_key: ok = check_matrix(name, t, E, F); break;
            // The reverse of ffn.key: that matrix widens E values to F, and this one brings F
            // values back to E, so the result can be added to the running vector.
            case parameter_kind::ffn_value: ok = check_matrix(name, t, F, E); break;
            }
            if (!ok) return false;
        }
        n_ffn = std::max(n_ffn, F);
    }
    // The head needs one row per vocabulary entry, because rwkv_v2_eval copies n_vocab logits out
    // of its product.
    return check_vector("ln_out.weight", m.ln_out_weight, E) && check_vector("ln_out.bias", m.ln_out_bias, E) &&
           check_matrix("head.weight", m.head, E, m.n_vocab);
}

// The steps depend on each other: the header sizes the arena, the arena receives the records, the
// records are bound and checked, and only then is the graph built on them. Until the last lines
// everything belongs to the load_state, so any return before them releases it all.
rwkv_v2_context *load(const char *path, uint32_t n_threads) {
    load_state s;
    s.file = fopen(path, "rb");
    RWKV_V2_ENSURE(s.file != NULL, NULL, 213, "file != NULL", "Failed to open file %s", path);

    int32_t magic, version;
    if (!rwkv_v2_read_int32(s.file, &magic)) return NULL;
    RWKV_V2_ENSURE(magic == RWKV_V2_FILE_MAGIC, NULL, 217, "magic == RWKV_V2_FILE_MAGIC", "Unexpected magic value %d",
                   magic);
    if (!rwkv_v2_read_int32(s.file, &version)) return NULL;
    RWKV_V2_ENSURE(version == RWKV_V2_FILE_VERSION, NULL, 221, "version == RWKV_V2_FILE_VERSION",
                   "Unsupported file version %d", version);

    // The parentheses zero the record, so its tensor pointers are null until they are bound.
    s.model.reset(new rwkv_v2_model());
    rwkv_v2_model &m = *s.model;
    if (!rwkv_v2_read_int32(s.file, &m.n_vocab)) return NULL;
    RWKV_V2_ENSURE(m.n_vocab > 0, NULL, 226, "model->n_vocab > 0", "Non-positive n_vocab %d", m.n_vocab);
    if (!rwkv_v2_read_int32(s.file, &m.n_embed)) return NULL;
    RWKV_V2_ENSURE(m.n_embed > 0, NULL, 229, "model->n_embed > 0", "Non-positive n_embed %d", m.n_embed);
    if (!rwkv_v2_read_int32(s.file, &m.n_layer)) return NULL;
    RWKV_V2_ENSURE(m.n_layer > 0, NULL, 232, "model->n_layer > 0", "Non-positive n_layer %d", m.n_layer);
    if (!rwkv_v2_read_int32(s.file, &m.data_type)) return NULL;
    // The cast turns a negative number into a large one, so a single comparison covers both ends:
    // -1 becomes 4294967295.
    RWKV_V2_ENSURE((uint32_t)m.data_type < RWKV_V2_FORMAT_TYPE_COUNT, NULL, 235,
                   "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                   "Unsupported model data type %d", m.data_type);
    // These two pass the range check but get a message of their own, which tells the user to
    // quantise the model again.
    RWKV_V2_ENSURE(m.data_type != 4, NULL, 237, "model->data_type != 4", removed_format_message, "Q4_1_O");
    RWKV_V2_ENSURE(m.data_type != 6, NULL, 242, "model->data_type != 6", removed_format_message, "Q4_3");
    // Refused before anything is sized from the header: the graph has room for so many layers.
    RWKV_V2_ENSURE(m.n_layer <= RWKV_V2_MAX_LAYERS, NULL, 245, "model->n_layer <= RWKV_V2_MAX_LAYERS",
                   "A model of %d layers does not fit the evaluation graph (at most %d layers)", m.n_layer,
                   RWKV_V2_MAX_LAYERS);

    const int64_t file_size = file_size_of(path);
    RWKV_V2_ENSURE(file_size >= 0, NULL, 252, "fin", "Failed to open file %s", path);
    // Room for the graph in proportion to the header's model; a file too small to hold that
    // model gets none (its load fails on its records), so that no header makes a small file
    // reserve more than the model it holds.
    const bool plausible = smallest_model_bytes(m) <= (long double)file_size;
    // With 24 layers, 1024 embedding values and 50277 vocabulary entries this is (960 + 400) x
    // 1024 + 201108 = 1593748 bytes. It is only an allowance: whether the graph really fits is
    // decided after the parameters are checked, when the feed-forward width is known.
    const size_t graph_room =
        plausible ? (40 * (size_t)m.n_layer + 400) * (size_t)m.n_embed + 4 * (size_t)m.n_vocab : 0;
    // The file's size covers the tensor data, and the fixed 256 MiB covers the tensors' headers
    // and padding and whatever the graph needs beyond graph_room.
    const size_t mem_size = (size_t)file_size + graph_room + 268435456;
    // The null buffer makes the library allocate the arena itself, and the false keeps data
    // allocation on, which read_records relies on when it reads into tensor->data.
    s.ctx = ggml_v2_init(ggml_v2_init_params{mem_size, NULL, false});
    RWKV_V2_ENSURE(s.ctx != NULL, NULL, 262, "ctx != NULL", "Failed to allocate %zu bytes for the model", mem_size);

    rwkv_v2_parameter_map parameters;
    if (!read_records(s, file_size, parameters)) return NULL;
    fclose(s.file);
    // Without this the destructor of load_state would close the file a second time.
    s.file = nullptr;

    // Must come before bind_parameters, which indexes the layers without resizing the list.
    m.layers.assign((size_t)m.n_layer, rwkv_v2_layer());
    if (!bind_parameters(m, parameters)) return NULL;
    const ggml_v2_tensor *emb = m.emb;
    RWKV_V2_ENSURE(emb->n_dims == 2, NULL, 369, "emb->n_dims == 2", "Unexpected dimension count of embedding matrix %d",
                   emb->n_dims);
    RWKV_V2_ENSURE(emb->ne[0] == m.n_embed, NULL, 370, "emb->ne[0] == model->n_embed",
                   "Unexpected dimension of embedding matrix %ld", (long)emb->ne[0]);
    // One row per token: rwkv_v2_eval only checks a token against n_vocab, so a shorter matrix
    // would let the row lookup run past its end.
    RWKV_V2_ENSURE(emb->ne[1] == m.n_vocab, NULL, 371, "emb->ne[1] == model->n_vocab",
                   "Unexpected dimension of embedding matrix %ld", (long)emb->ne[1]);
    int64_t n_ffn = 1;
    if (!check_parameters(m, n_ffn)) return NULL;

    const size_t graph_bytes = rwkv_v2_graph_bytes(m, n_ffn, n_threads);
    // Tested before building, since rwkv_v2_build_graph requires the room to be there. The
    // difference in the message is computed only on failure, when the sum exceeds mem_size, so it
    // cannot wrap.
    RWKV_V2_ENSURE(ggml_v2_used_mem(s.ctx) + graph_bytes <= mem_size, NULL, 390,
                   "ggml_v2_used_mem(ctx) + graph_bytes <= mem_size",
                   "The model's evaluation graph needs %zu bytes more than its memory holds",
                   ggml_v2_used_mem(s.ctx) + graph_bytes - mem_size);

    // Zeroed by the parentheses, so the service's state_in starts as null, which means the fresh
    // state.
    std::unique_ptr<rwkv_v2_context> c(new rwkv_v2_context());
    // Borrowed for now: the load_state still owns the model and the arena, and a failure below
    // must free them only once.
    c->model = s.model.get();
    c->ctx = s.ctx;
    if (!rwkv_v2_build_graph(c.get(), n_threads)) {
        // The context has no destructor to free this array, and the builder allocates it before
        // the graph block whose allocation failed.
        delete[] c->state_parts;
        rwkv_v2_report(394, "graph != NULL", "Failed to allocate the evaluation graph");
        return NULL;
    }
    // Nothing can fail from here on, so ownership passes to the context. If the load_state kept
    // either pointer, its destructor would free memory that the returned context uses.
    s.model.release();
    s.ctx = nullptr;
    return c.release();
}

} // namespace

ggml_v2_type rwkv_v2_format_type(int32_t data_type) {
    // Tests both ends before indexing, so a number outside the table gives the same answer as a
    // removed format.
    return data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT ? format_types[data_type] : GGML_V2_TYPE_UNKNOWN;
}

void rwkv_v2_report(int line, const char *condition, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    // The number is the one the caller passes and not a position in the source; the out-of-memory
    // report, for one, passes 0.
    fprintf(stderr, "\n%s:%d: %s\n", "./otherarch/rwkv_v2", line, condition);
}

bool rwkv_v2_read_int32(FILE *file, int32_t *dest) {
    // The end of the file and a read error are reported alike. Unlike the dimension count in
    // read_records, a value read here is always required.
    RWKV_V2_ENSURE(fread(dest, 4, 1, file) == 1, false, 47, "fread(dest, 4, 1, file) == 1",
                   "Failed to read an int32 value from a file");
    return true;
}

bool rwkv_v2_set_parameter(const rwkv_v2_parameter_map &parameters, const char *name, ggml_v2_tensor **dest) {
    const auto it = parameters.find(name);
    ggml_v2_tensor *parameter = it == parameters.end() ? NULL : it->second;
    // Returns before *dest is written, so a missing record leaves the caller's pointer as it was.
    RWKV_V2_ENSURE(parameter != NULL, false, 131, "parameter != NULL", "Parameter %s not found in model file", name);
    *dest = parameter;
    return true;
}

bool rwkv_v2_set_block_parameter(const rwkv_v2_parameter_map &parameters, int32_t block, const char *suffix,
                                 ggml_v2_tensor **dest) {
    // Ample for the names in block_parameters: "blocks.", at most 10 digits, a dot and the 21
    // characters of "att.receptance.weight" make 39, plus the terminator.
    char full_name[128];
    snprintf(full_name, sizeof(full_name), "blocks.%d.%s", block, suffix);
    return rwkv_v2_set_parameter(parameters, full_name, dest);
}

extern "C" rwkv_v2_context *rwkv_v2_init_from_file(const char *model_file_path, uint32_t n_threads) {
    // Keeps a failed allocation from leaving the C interface as an exception. By the time the
    // handler runs, the load_state has already closed the file and freed the arena.
    try {
        return load(model_file_path, n_threads);
    } catch (const std::bad_alloc &) {
        rwkv_v2_report(0, "std::bad_alloc", "Failed to allocate memory while loading %s", model_file_path);
        return NULL;
    }
}

extern "C" void rwkv_v2_free(rwkv_v2_context *ctx) {
    if (ctx == NULL) return;
    // Each piece is released the way it was obtained: the model with new, the state parts with
    // new[], the arena by the library and the graph with calloc. The context goes last because the
    // other pointers are read from it.
    delete ctx->model;
    delete[] ctx->state_parts;
    ggml_v2_free(ctx->ctx);
    free(ctx->graph);
    delete ctx;
}

extern "C" uint32_t rwkv_v2_get_state_buffer_element_count(rwkv_v2_context *ctx) {
    // For 24 layers of 1024 values this is 24 x 5 x 1024 = 122880 floats, which is what
    // rwkv_v2_eval writes to state_out and reads from a state_in that is not null.
    return (uint32_t)ctx->model->n_layer * 5 * (uint32_t)ctx->model->n_embed;
}

extern "C" uint32_t rwkv_v2_get_logits_buffer_element_count(rwkv_v2_context *ctx) {
    // rwkv_v2_eval writes this many floats to logits_out without knowing the buffer's size, so
    // callers should allocate by this count.
    return (uint32_t)ctx->model->n_vocab;
}
