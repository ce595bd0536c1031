// The version-2 LLaMA loader: part files, their headers, vocabularies and tensor records,
// the shards of each tensor combined, the weights created in a tensor library v2 context and
// filled from the mapped file or by reading the parts.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runners/v2/gpt_v2_common.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"

namespace {

// Longest tensor name the loader accepts (a name is also copied into the tensor's name field,
// which keeps its first GGML_V2_MAX_NAME - 1 bytes).
constexpr uint32_t max_name_len = 4096;

// Layers one evaluation graph can hold: a layer adds fewer than 44 nodes to the graph.
constexpr uint32_t max_layers = (GGML_V2_MAX_NODES - 32) / 44;

// The version reaches this function as an integer cast by read_magic, so a value outside the
// enumerators falls through the switch and gets "unknown".
const char *file_version_text(llama_v2_file_version v) {
    switch (v) {
    case LLAMA_V2_FILE_VERSION_GGML:
        return "'ggml' (old version with low tokenizer quality and no mmap support)";
    case LLAMA_V2_FILE_VERSION_GGMF_V1:
        return "ggmf v1 (old version with no mmap support)";
    case LLAMA_V2_FILE_VERSION_GGJT_V1:
        return "ggjt v1 (pre #1405)";
    case LLAMA_V2_FILE_VERSION_GGJT_V2:
        return "ggjt v2 (pre #1508)";
    case LLAMA_V2_FILE_VERSION_GGJT_V3:
        return "ggjt v3 (latest)";
    }
    return "unknown";
}

// The default case covers MODEL2_UNKNOWN, the class of every layer count that
// llama_v2_model_load_internal does not list.
const char *model_type_text(e_model2 type) {
    switch (type) {
    case MODEL2_7B:
        return "7B";
    case MODEL2_13B:
        return "13B";
    case MODEL2_30B:
        return "30B";
    case MODEL2_65B:
        return "65B";
    default:
        return "UNKNOWN";
    }
}

constexpr size_t MB = 1024 * 1024;

// The budgets of the load estimate (MiB) by size class; UNKNOWN has the 7B values.
size_t budget(e_model2 type, const size_t (&sizes)[5]) { return sizes[(int)type] * MB; }
// The four tables are indexed by the e_model2 value itself (0 unknown, 1 for 7B, up to 4 for 65B),
// so the enumerators and the columns must keep the same order. For 13B, compute_sizes gives entry
// 2, 1024 MiB. The load uses them for its printed estimate, not to size a buffer.
constexpr size_t scratch0_sizes[5] = {512, 512, 512, 640, 1024};
constexpr size_t scratch1_sizes[5] = {512, 512, 512, 640, 1024};
constexpr size_t compute_sizes[5] = {800, 800, 1024, 1280, 1536};
constexpr size_t kv_self_sizes[5] = {1026, 1026, 1608, 3124, 5120};

// A quantised type is computed only when the live block layout has its row functions.
bool computable(ggml_v2_type type) {
    // Among the unquantized types just the two float formats pass; another unquantized type is
    // refused here, without asking about the block layout.
    if (!ggml_v2_is_quantized(type)) return type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16;
    return gpt_v2::computable_in_live_layout(type);
}

} // namespace

// Ends the process through abort, so no destructor runs and no handler can turn it into a failed
// load. Faults that a file can cause are raised as std::runtime_error instead.
void llama_v2_assert_failure(const char *file, int line, const char *condition) {
    fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

// A bytewise comparison is valid because the record is eight 32-bit words with no padding, which
// the static_assert on its size holds in place. n_ctx takes part as well, so a difference in it
// alone makes two records unequal.
bool llama_v2_hparams::operator!=(const llama_v2_hparams &other) const {
    return memcmp(this, &other, sizeof(llama_v2_hparams)) != 0;
}

// --- buffers

llama_v2_buffer::~llama_v2_buffer() { release(); }

// Can be called repeatedly: the first call resets the fields, and a null addr makes the next one
// return at once. resize and the destructor both depend on that.
void llama_v2_buffer::release() {
    if (addr == nullptr) return;
    // The block must go back to the allocator it came from, which is_pinned records; the flag is
    // therefore cleared only after the block is freed.
    if (is_pinned) {
        ggml_v2_cuda_host_free(addr);
    } else {
        free(addr);
    }
    addr = nullptr;
    size = 0;
    is_pinned = false;
}

// The old contents are lost, not copied: the old block is freed before the new one is requested,
// so the two never take up memory together. Pointers into the old block are invalid afterwards,
// even when the call raises.
void llama_v2_buffer::resize(size_t len) {
    release();
    void *p = ggml_v2_cuda_host_malloc(len);
    is_pinned = p != nullptr;
    // Ordinary aligned memory is the fallback when no pinned block was given. A length of 0 asks
    // for one alignment unit, so addr is not null while size stays 0. posix_memalign reports
    // failure by its return value and need not set p, hence the explicit null.
    if (p == nullptr && posix_memalign(&p, GGML_V2_MEM_ALIGN, len ? len : GGML_V2_MEM_ALIGN) != 0) p = nullptr;
    if (p == nullptr) {
        is_pinned = false;
        // The release at the top has left addr null and size 0, so a buffer whose resize failed is
        // empty and can be destroyed or resized again.
        throw std::bad_alloc();
    }
    addr = (uint8_t *)p;
    size = len;
}

// The body runs before the members are destroyed, so buf still exists while the context is freed.
llama_v2_kv_cache::~llama_v2_kv_cache() {
    if (ctx) ggml_v2_free(ctx);
}

// The weights context lives inside buf, which is a member and is destroyed after this body;
// freeing the context first keeps its memory valid during the call. The cache in kv_self is freed
// by its own destructor.
llama_v2_model::~llama_v2_model() {
    if (ctx) ggml_v2_free(ctx);
}

// --- sizes and names

size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> &ne, enum ggml_v2_type type) {
    // For example, an F32 tensor of {4096, 32000} has 4 bytes per element and blocks of one
    // element: 4 * 4096 * 32000 = 524288000 bytes.
    return llama_util_tensor_size(ne, ggml_v2_type_size(type), (size_t)ggml_v2_blck_size(type));
}

// An unlisted word gives a text and not an error, because loading does not depend on it: the data
// type of each tensor comes from its own record.
const char *llama_v2_ftype_name(uint32_t ftype) {
    switch (ftype) {
    case LLAMA_V2_FTYPE_ALL_F32:
        return "all F32";
    case LLAMA_V2_FTYPE_MOSTLY_F16:
        return "mostly F16";
    case LLAMA_V2_FTYPE_MOSTLY_Q4_0:
        return "mostly Q4_0";
    case LLAMA_V2_FTYPE_MOSTLY_Q4_1:
        return "mostly Q4_1";
    case LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16:
        return "mostly Q4_1, some F16";
    case LLAMA_V2_FTYPE_MOSTLY_Q4_2:
        return "mostly Q4_2";
    case LLAMA_V2_FTYPE_MOSTLY_Q4_3:
        return "mostly Q4_3";
    case LLAMA_V2_FTYPE_MOSTLY_Q8_0:
        return "mostly Q8_0";
    case LLAMA_V2_FTYPE_MOSTLY_Q5_0:
        return "mostly Q5_0";
    case LLAMA_V2_FTYPE_MOSTLY_Q5_1:
        return "mostly Q5_1";
    default:
        return "unknown, may not work";
    }
}

void llama_v2_load_tensor_shard::calc_size() { size = llama_v2_calc_tensor_size(ne, type); }

// Works in a fixed order: shard count, common type, kind of split, then the whole shape and size,
// each step using the results before it. get_tensor compares against the shape set here, and
// load_data_for fills exactly `size` bytes.
void llama_v2_load_tensor::calc_all(size_t n_parts) {
    // every part holds one shard of every tensor
    if (shards.size() != n_parts) {
        // In a single-file model this also catches a name recorded twice. In a vocabulary-only
        // load n_parts is 1 and only part 0 was read, so a tensor of a multi-part model passes
        // with its one shard.
        throw std::runtime_error(llama_util_format_string("llama: tensor '%s' has %zu shards in %zu part files",
                                                          name.c_str(), shards.size(), n_parts));
    }

    // the common type
    const llama_v2_load_tensor_shard &first = shards.at(0);
    for (const auto &shard : shards) {
        if (shard.type != first.type) {
            throw std::runtime_error(
                llama_util_format_string("inconsistent tensor shard type in '%s'", name.c_str()));
        }
    }
    type = first.type;

    // the split
    if (shards.size() == 1 || first.ne.size() == 1) {
        // A one-dimensional tensor is held in full by each part, so its shape is not multiplied
        // and load_data_for reads the first shard alone.
        split_type = LLAMA_V2_SPLIT_NONE;
    } else if (name.find("tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
               name.find(".feed_forward.w2.weight") != std::string::npos) {
        // In these tensors each part holds a slice of every row, so ne[0] grows with the number of
        // parts. The shard shapes do not tell which way a tensor was cut; the name decides.
        split_type = LLAMA_V2_SPLIT_BY_COLUMNS;
    } else {
        // Every other two-dimensional tensor is cut between rows: a part holds complete rows, and
        // ne[1] grows.
        split_type = LLAMA_V2_SPLIT_BY_ROWS;
    }

    // the whole shape
    for (const auto &shard : shards) {
        // The whole shape is the first shard's shape times the shard count, which is right only
        // when all shards have the same shape.
        if (shard.ne != first.ne) {
            throw std::runtime_error(llama_util_format_string(
                "inconsistent tensor shard shape in '%s': first was %s, other was %s", name.c_str(),
                tensor_shape_to_string(first.ne).c_str(), tensor_shape_to_string(shard.ne).c_str()));
        }
    }
    ne = first.ne;
    // Guards the cast below. The count equals n_parts, which is a quotient of 32-bit values, so
    // file content cannot make it fail.
    LLAMA_V2_ASSERT(shards.size() <= UINT32_MAX);
    const uint32_t n_shards = (uint32_t)shards.size();
    auto checked_mul = [](uint32_t a, uint32_t b) {
        // The product of two 32-bit values fits in 64 bits, so the overflow is seen before
        // narrowing: 2147483648 * 2 = 4294967296 is one above UINT32_MAX and raises.
        const uint64_t r = (uint64_t)a * b;
        if (r > UINT32_MAX) {
            throw std::runtime_error(llama_util_format_string("overflow multiplying %llu * %llu",
                                                              (unsigned long long)a, (unsigned long long)b));
        }
        return (uint32_t)r;
    };
    // With two parts, embedding shards of {2560, 32000} become {5120, 32000} by columns, while
    // attention.wq shards of {5120, 2560} become {5120, 5120} by rows.
    if (split_type == LLAMA_V2_SPLIT_BY_COLUMNS) {
        ne = {checked_mul(first.ne[0], n_shards), first.ne[1]};
    } else if (split_type == LLAMA_V2_SPLIT_BY_ROWS) {
        ne = {first.ne[0], checked_mul(first.ne[1], n_shards)};
    }
    size = llama_v2_calc_tensor_size(ne, type);
}

// --- one part file

llama_v2_file_loader::llama_v2_file_loader(const char *fname, size_t file_idx, llama_v2_load_tensors_map &tensors_map,
                                           const llama_v2_hparams *expected)
    : file(fname, "rb") {
    fprintf(stderr, "llama: loading model from %s\n", fname);
    // The four readers must run in this order: each starts at the file position where the one
    // before stopped, and the version from read_magic decides the layout that read_vocab and
    // read_tensor_metadata expect.
    read_magic();
    read_hparams();
    if (expected && hparams != *expected) throw std::runtime_error("llama: hparams inconsistent between files");
    read_vocab();
    read_tensor_metadata(file_idx, tensors_map);
}

void llama_v2_file_loader::read_magic() { file_version = (llama_v2_file_version)llama_util_read_file_version(file); }

void llama_v2_file_loader::read_hparams() {
    llama_util_read_hparams(file, hparams);
}

// An entry is a length word, that many bytes of text and, except in unversioned files, a float
// score. The index of an entry is its token id.
void llama_v2_file_loader::read_vocab() {
    const bool unversioned = file_version == LLAMA_V2_FILE_VERSION_GGML;
    uint32_t n_read = hparams.n_vocab;
    // Such a file states 32001 entries but is read as holding 32000. The table below still gets
    // 32001 slots, so id 32000 exists with empty text and score 0 and has no entry in token_to_id.
    if (unversioned && hparams.n_vocab == 32001) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        fflush(stdout);
        n_read = 32000;
    }
    // every entry takes at least its length word: a count the file cannot hold is refused
    // before anything is sized from it
    const size_t left = file.size - file.tell();
    // Dividing the bytes left avoids a multiplication: with 100 bytes left, at most 25 entries are
    // accepted. n_vocab exceeds n_read by one at most, so the resize below is bounded by the
    // file's size too.
    if ((size_t)n_read > left / 4) {
        throw std::runtime_error(llama_util_format_string(
            "unexpectedly reached end of file (the vocabulary of %u entries at offset %zu, the file has %zu bytes)",
            n_read, file.tell(), file.size));
    }

    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < n_read; i++) {
        const std::string entry = llama_util_format_string("vocabulary entry %u", i);
        llama_util_need_bytes(file, 4, entry);
        const uint32_t len = file.read_u32();
        // The length is widened before the score's size is added, so a length near UINT32_MAX
        // cannot wrap round. The check comes before the string is allocated, so a false length
        // costs no memory.
        llama_util_need_bytes(file, (size_t)len + (unversioned ? 0 : sizeof(float)),
                              entry + llama_util_format_string(" of %u bytes", len));
        std::string word(len, '\0');
        if (len) file.read_raw(&word[0], len);
        float score = 0.0f;
        if (!unversioned) file.read_raw(&score, sizeof(score));
        // When a text occurs twice the later id wins in token_to_id, while id_to_token keeps both.
        // This line must stay before the move below, which empties `word`.
        vocab.token_to_id[word] = (llama_v2_vocab::id)i;
        auto &tok_score = vocab.id_to_token[i];
        tok_score.text = std::move(word);
        tok_score.score = score;
    }
}

// A record is three words (dimension count, name length, type), the extents, the name, padding in
// the newer formats, then the data. The data is skipped and just its place is noted; load_data_for
// fetches or maps it later.
void llama_v2_file_loader::read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map &tensors_map) {
    // The record before the one being read: a record whose count of dimensions makes no
    // sense often starts inside the data of the one before, whose type gave another size.
    std::string previous_name;
    ggml_v2_type previous_type = GGML_V2_TYPE_F32;
    size_t previous_size = 0;
    auto after_previous = [&]() {
        // Empty for the first record, which has none before it, so the message then carries no
        // hint.
        if (previous_name.empty()) return std::string();
        return llama_util_format_string(" (it follows tensor '%s' of type %s and %zu bytes: does its data have that "
                                        "type?)",
                                        previous_name.c_str(), ggml_v2_type_name(previous_type), previous_size);
    };
    // The loop uses no tensor count: records follow each other until the position reaches the
    // file's end, so stray bytes after the last tensor are read as another record and normally
    // raise.
    while (file.tell() < file.size) {
        llama_v2_load_tensor_shard shard;
        const size_t record_off = file.tell();
        const std::string where = llama_util_format_string("the tensor record at offset %zu", record_off);
        llama_util_need_bytes(file, 3 * sizeof(uint32_t), where);
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // The length is tested before a string of that size is allocated. The subtraction cannot
        // wrap, because the three words just read lie within the file.
        if (name_len > max_name_len || name_len > file.size - file.tell()) {
            throw std::runtime_error("llama: " + where +
                                     llama_util_format_string(": tensor name of %u bytes is too long", name_len) +
                                     after_previous());
        }
        // the name follows the dimensions: it is read for the message while their count is one
        // a tensor can have, and shown when it is plain text
        const bool dims_readable = n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS;
        std::string name;
        // Limiting the count first keeps a nonsense value from sizing the extents. Otherwise
        // `name` stays empty and the message falls back on the record's offset.
        if (dims_readable) {
            shard.ne.resize(n_dims);
            // One check covers both reads: for a one-dimensional "norm.weight" it asks for 4 + 11
            // = 15 bytes.
            llama_util_need_bytes(file, sizeof(shard.ne[0]) * n_dims + name_len, "the dimensions and name of " + where);
            file.read_raw(shard.ne.data(), sizeof(shard.ne[0]) * n_dims);
            name.assign(name_len, '\0');
            if (name_len) file.read_raw(&name[0], name_len);
        }
        // Counts from 3 to GGML_V2_MAX_DIMS were read above merely to name the tensor; the loader
        // goes on with one or two dimensions, which calc_all and get_tensor_for rely on.
        if (n_dims < 1 || n_dims > 2) {
            if (dims_readable && llama_util_plain_name(name)) {
                throw std::runtime_error(
                    llama_util_format_string("llama: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims));
            }
            throw std::runtime_error("llama: " + where + llama_util_format_string(" should not be %u-dimensional", n_dims) +
                                     after_previous());
        }
        // Tested as a plain integer before it becomes an enumerator. This bounds the number only;
        // whether the type can be computed is decided by check_computable, which a vocabulary-only
        // load does not reach.
        if (type > GGML_V2_TYPE_Q8_0) {
            throw std::runtime_error(llama_util_format_string("unrecognized tensor type %u\n", type));
        }
        shard.type = (enum ggml_v2_type)type;

        // Older formats put the data right after the name. The negated position masked with 31 is
        // the distance to the next multiple: at 100 it is 28, giving 128; at 96 it is 0, and
        // nothing is skipped.
        if (file_version >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
            // skip to the next multiple of 32 bytes
            file.seek(-(long)file.tell() & 31, SEEK_CUR);
        }
        shard.file_idx = file_idx;
        shard.file_off = file.tell();

        // The size must be known before the bounds test below. That test first refuses an offset
        // that the padding moved past the end, then compares by subtraction, so a huge size cannot
        // wrap round.
        shard.calc_size();
        // the data must lie within the file, whether it is read or mapped
        if (shard.file_off > file.size || shard.size > file.size - shard.file_off) {
            throw std::runtime_error(llama_util_format_string(
                "unexpectedly reached end of file (the data of tensor '%s': %zu bytes at offset %zu, the file has %zu "
                "bytes)",
                name.c_str(), shard.size, shard.file_off, file.size));
        }
        file.seek(shard.size, SEEK_CUR);
        // Remembered once the record has passed all checks, so a later message names the last
        // tensor that was accepted.
        previous_name = name;
        previous_type = shard.type;
        previous_size = shard.size;

        // All parts share this map. The first record of a name creates the entry and later parts
        // append to it; as the parts are read in order, the shards end up in part order, which
        // load_data_for needs to join them correctly.
        auto it = tensors_map.name_to_idx.find(name);
        size_t idx;
        if (it != tensors_map.name_to_idx.end()) {
            idx = it->second;
        } else {
            tensors_map.tensors.emplace_back(name);
            // The map stores an index and not a pointer, because emplace_back may move the
            // vector's elements.
            idx = tensors_map.tensors.size() - 1;
            tensors_map.name_to_idx.emplace(name, idx);
        }
        tensors_map.tensors.at(idx).shards.push_back(shard);
    }
}

// --- the model of one or more parts

std::string llama_v2_model_loader::part_name(const std::string &fname_base, size_t i) {
    // For "model.bin" the parts are "model.bin", "model.bin.1", "model.bin.2" and so on.
    return i == 0 ? fname_base : fname_base + "." + std::to_string(i);
}

// Part 0 is read first, because the number of parts is derived from its embedding shard and its
// header. A vocabulary-only load stops at that part and needs no embedding tensor.
llama_v2_model_loader::llama_v2_model_loader(const std::string &fname_base, bool use_mmap_asked, bool vocab_only) {
    file_loaders.emplace_back(new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map));
    size_t n_parts = 1;
    if (!vocab_only) {
        auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
        if (it == tensors_map.name_to_idx.end()) throw std::runtime_error("missing tok_embeddings.weight");
        const llama_v2_load_tensor &lt = tensors_map.tensors.at(it->second);
        const uint32_t n_embd = file_loaders.at(0)->hparams.n_embd;
        const uint32_t first_dim = lt.shards.at(0).ne.at(0);
        // the header is at fault, not the tensor, when it has no width
        if (n_embd == 0) throw std::runtime_error("llama: invalid hyper-parameters: n_embd must be positive");
        // The zero test must come first, since the remainder would divide by it. A width above
        // n_embd is refused as well, because n_embd is then its own remainder; so n_parts is at
        // least 1.
        if (first_dim == 0 || n_embd % first_dim != 0) {
            throw std::runtime_error(llama_util_format_string(
                "llama: tensor 'tok_embeddings.weight' has %u columns, which do not divide n_embd %u", first_dim,
                n_embd));
        }
        // The embedding is split by columns, so the width of one shard shows the number of parts:
        // 5120 / 2560 = 2, and 4096 / 4096 = 1 for a single file.
        n_parts = n_embd / first_dim;
    }
    // Each further part must have the hyper-parameters of part 0. The pointer to them stays valid
    // while the vector grows, because the loaders are held by unique_ptr.
    for (size_t i = 1; i < n_parts; i++) {
        const std::string fname = part_name(fname_base, i);
        file_loaders.emplace_back(
            new llama_v2_file_loader(fname.c_str(), i, tensors_map, &file_loaders.at(0)->hparams));
    }

    // The final value must be settled before calc_sizes and the weights context use it: it decides
    // whether room for tensor data is counted and allocated.
    use_mmap = use_mmap_asked;
    // a mapping holds the first part only: several parts are read
    if (use_mmap && n_parts > 1) use_mmap = false;
    for (llama_v2_load_tensor &lt : tensors_map.tensors) {
        if (use_mmap) {
            for (const auto &shard : lt.shards) {
                // Offsets must be multiples of 4: 4098 & 3 is 2 and turns the mapping off for the
                // whole model. The padded formats place data at multiples of 32 and pass; older
                // files may not.
                if (shard.file_off & 3) {
                    fprintf(stderr, "llama: can't use mmap because tensors are not aligned; convert to new "
                                    "format to avoid this\n");
                    use_mmap = false;
                    // Leaves the shard loop alone. The outer loop must go on, since calc_all has
                    // to run for every tensor, and the cleared flag keeps the message from
                    // repeating.
                    break;
                }
            }
        }
        lt.calc_all(n_parts);
    }
}

void llama_v2_model_loader::calc_sizes(size_t *ctx_size_p, size_t *mmapped_size_p) const {
    *ctx_size_p = *mmapped_size_p = 0;
    // Each tensor's header is counted in the context, while its data goes to exactly one of the
    // two sums. The first sum sizes the buffer in which get_tensor_for creates the tensors, so it
    // has to cover every one of them.
    for (const llama_v2_load_tensor &lt : tensors_map.tensors) {
        // the tensor's header and object record, and the room its data's alignment can take
        *ctx_size_p += sizeof(struct ggml_v2_tensor) + GGML_V2_OBJECT_HEADER_SIZE + GGML_V2_MEM_ALIGN;
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size;
    }
}

struct ggml_v2_tensor *llama_v2_model_loader::get_tensor(const std::string &name, const std::vector<uint32_t> &ne) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(llama_util_format_string("llama: tensor '%s' is missing from model", name.c_str()));
    }
    llama_v2_load_tensor &lt = tensors_map.tensors.at(it->second);
    // The comparison is with the combined shape, not a shard's, and the number of dimensions
    // counts too: {4096} and {4096, 1} differ.
    if (lt.ne != ne) {
        throw std::runtime_error(llama_util_format_string("llama: tensor '%s' has wrong shape; expected %s, got %s",
                                                          name.c_str(), tensor_shape_to_string(ne).c_str(),
                                                          tensor_shape_to_string(lt.ne).c_str()));
    }
    return get_tensor_for(lt);
}

// Takes type and shape from the combined record, so calc_all must have run, and ggml_v2_ctx must
// have been set. In a mapped load the context gives the tensor no data room; load_all_data sets
// its data pointer later.
struct ggml_v2_tensor *llama_v2_model_loader::get_tensor_for(llama_v2_load_tensor &lt) {
    struct ggml_v2_tensor *tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v2_new_tensor_2d(ggml_v2_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V2_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v2_new_tensor_1d(ggml_v2_ctx, lt.type, lt.ne.at(0));
    }
    if (tensor == nullptr) throw std::runtime_error("ggml_v2_init() failed");
    ggml_v2_set_name(tensor, lt.name.c_str());
    // An assertion and not an exception, because the names asked for are fixed by the loading code
    // and not by the file.
    LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor
    lt.ggml_v2_tensor = tensor;
    num_ggml_v2_tensors_created++;
    return tensor;
}

void llama_v2_model_loader::done_getting_tensors() const {
    // Comparing counts is enough: each tensor can be created once at most, so equal numbers mean
    // that every tensor in the file was asked for.
    if (num_ggml_v2_tensors_created != tensors_map.tensors.size()) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

// Needs every tensor created beforehand, as the assertion in the loop demands;
// done_getting_tensors must therefore have passed before this call.
void llama_v2_model_loader::load_all_data(llama_v2_progress_callback progress_callback,
                                          void *progress_callback_user_data, llama_v2_mlock *lmlock) {
    size_t data_size = 0;
    size_t done_size = 0;
    for (const llama_v2_load_tensor &lt : tensors_map.tensors) data_size += lt.size;

    if (use_mmap) {
        // Only part 0 is mapped, which is the whole model here: the constructor turns use_mmap off
        // when there are several parts.
        mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file));
        // Without a lock, the callback is dropped for the whole call, including the final 1.0.
        // With one, locking brings the pages in, so progress has a meaning.
        if (!lmlock) {
            // don't count the time to read the mapping: the loads happen lazily
            progress_callback = NULL;
        } else {
            lmlock->attach(mapping->addr);
        }
    }

    for (llama_v2_load_tensor &lt : tensors_map.tensors) {
        // Reports the share finished before this tensor: 1 of 4 GiB gives 0.25. A total of 0 bytes
        // is reported as 0 to avoid the division.
        if (progress_callback) progress_callback(data_size ? (float)done_size / data_size : 0.0f,
                                                 progress_callback_user_data);
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor); // unused tensors should have been caught by done_getting_tensors
        // When reading, this is the destination inside the weights context. When mapping,
        // load_data_for replaces lt.data with an address in the file, which is why the pointer is
        // written back to the tensor afterwards.
        lt.data = (uint8_t *)lt.ggml_v2_tensor->data;
        load_data_for(lt);
        lt.ggml_v2_tensor->data = lt.data;
        done_size += lt.size;
        if (use_mmap && lmlock) lmlock->extend_to(done_size);
    }
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);
}

void llama_v2_model_loader::load_data_for(llama_v2_load_tensor &lt) const {
    if (use_mmap) {
        if (lt.shards.size() != 1) throw std::runtime_error("lt.shards.size() == 1");
        // Nothing is copied: the tensor will use the file's bytes in place, so the mapping must
        // live as long as the tensor does.
        lt.data = (uint8_t *)mapping->addr + lt.shards.at(0).file_off;
    } else if (lt.split_type == LLAMA_V2_SPLIT_NONE) {
        // For a one-dimensional tensor of a multi-part model this reads part 0's copy; the other
        // parts hold shards of the same shape that are not needed.
        const llama_v2_file &file = file_loaders.at(lt.shards.at(0).file_idx)->file;
        file.seek(lt.shards.at(0).file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_ROWS) {
        // Rows are contiguous, so the shards can be read one after the other straight into the
        // destination, with no temporary copy.
        size_t offset = 0;
        for (const auto &shard : lt.shards) {
            // Tested before the read, so a shard cannot write past the tensor's end; the test
            // after the loop catches shards that leave a gap.
            if (shard.size > lt.size - offset) throw std::runtime_error("offset == lt.size");
            const llama_v2_file &file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            file.read_raw(lt.data + offset, shard.size);
            offset += shard.size;
        }
        if (offset != lt.size) throw std::runtime_error("offset == lt.size");
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_COLUMNS) {
        // read all shards into temporary buffers, then interleave their rows
        std::vector<std::vector<uint8_t>> tmp_bufs(lt.shards.size());
        // All shards are held at once, so the temporary memory is as large as the tensor itself.
        for (size_t i = 0; i < lt.shards.size(); i++) {
            const auto &shard = lt.shards.at(i);
            const llama_v2_file &file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            tmp_bufs[i].resize(shard.size);
            file.read_raw(tmp_bufs[i].data(), shard.size);
        }
        const size_t num_rows = lt.ne.at(1);
        // One division serves all shards, because calc_all made sure they agree in shape and type.
        // For two F16 shards of {2560, 32000} it gives 5120 bytes, and a whole row takes 10240. No
        // rows gives 0 and skips the loop.
        const size_t per_shard_row_size = num_rows ? lt.shards.at(0).size / num_rows : 0;
        size_t out_offset = 0;
        // A whole row is the same row of each shard laid end to end: row 0 of shard 0, row 0 of
        // shard 1, then row 1 of shard 0. The shard order in the list therefore fixes the column
        // order.
        for (size_t row = 0; row < num_rows; row++) {
            for (const auto &tmp_buf : tmp_bufs) {
                if (per_shard_row_size > lt.size - out_offset) throw std::runtime_error("out_offset == lt.size");
                memcpy(lt.data + out_offset, tmp_buf.data() + row * per_shard_row_size, per_shard_row_size);
                out_offset += per_shard_row_size;
            }
        }
        if (out_offset != lt.size) throw std::runtime_error("out_offset == lt.size");
    }
}

// --- the model load

namespace {

// The sizes every later step divides by or builds shapes from: refused when no model can
// have them.
void check_hparams(const llama_v2_hparams &hp) {
    // The first fault found is the one reported, and the order matters: n_head is known to be
    // nonzero before anything is divided by it.
    const char *fault = nullptr;
    if (hp.n_vocab == 0) {
        fault = "n_vocab must be positive";
    } else if (hp.n_embd == 0) {
        fault = "n_embd must be positive";
    } else if (hp.n_layer == 0) {
        fault = "n_layer must be positive";
    } else if (hp.n_mult == 0) {
        fault = "n_mult must be positive";
    } else if (hp.n_head == 0 || hp.n_embd % hp.n_head != 0) {
        fault = "n_head must divide n_embd";
    } else if ((hp.n_embd / hp.n_head) % 2 != 0) {
        // 4096 / 32 = 128 passes; 4100 / 20 = 205 does not.
        fault = "the head size must be even";
    } else if (hp.n_layer > max_layers) {
        fault = "too many layers for one evaluation graph";
    } else if (hp.n_embd > (uint32_t)INT32_MAX / 8 || hp.n_vocab > (uint32_t)INT32_MAX) {
        // The bound on n_embd keeps the product 8 * n_embd in the caller's n_ff formula within 32
        // bits; the bound on n_vocab keeps it within a signed int.
        fault = "n_embd or n_vocab too large";
    }
    if (fault) throw std::runtime_error(llama_util_format_string("llama: invalid hyper-parameters: %s", fault));
}

// The weights' types and rows must be ones this runtime computes: norms in F32, matrices of
// whole blocks in a type the live block layout has row functions for.
void check_computable(const llama_v2_load_tensor &lt) {
    // Two-dimensional tensors are treated as matrices and one-dimensional ones as norms, going by
    // shape and not by name.
    const bool vector = lt.ne.size() == 1;
    const char *fault = nullptr;
    if (vector && lt.type != GGML_V2_TYPE_F32) {
        fault = "a norm weight must be F32";
    } else if (!computable(lt.type)) {
        fault = "the active block layout has no row functions for its type";
    } else if (lt.ne.at(0) % ggml_v2_blck_size(lt.type) != 0 ||
               (ggml_v2_is_quantized(lt.type) && lt.ne.at(0) % 32 != 0)) {
        // ne[0] is the row length. Quantized rows must also be a multiple of 32, whatever their
        // block size: 5120 passes, 100 leaves 4 and is refused.
        fault = "its rows are not whole blocks of its type";
    }
    if (fault) {
        throw std::runtime_error(llama_util_format_string("llama: tensor '%s' of type %s cannot be computed: %s",
                                                          lt.name.c_str(), ggml_v2_type_name(lt.type), fault));
    }
}

} // namespace

// Reads the headers, checks them, creates the weights, fills them and then offloads layers. The
// loader is temporary: whatever must outlive it is moved or copied into lctx. When a step raises,
// the members already set stay in lctx and are released by its destructor.
void llama_v2_model_load_internal(const std::string &fname, llama_v2_context &lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void *progress_callback_user_data) {
    lctx.start_time_us = ggml_v2_time_us();
    const char *func = "llama_v2_model_load_internal";

    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // Moved, not copied, so the loader's own vocabulary must not be used after this line.
    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    auto &model = lctx.model;
    model.hparams = ml->file_loaders.at(0)->hparams;
    const llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    auto &hparams = model.hparams;
    // Replaces the record's default with the caller's length. The parts have been compared by now,
    // so the change cannot make them differ.
    hparams.n_ctx = (uint32_t)n_ctx;
    // A vocabulary-only load builds no shapes and skips the check, so n_mult may still be 0 below;
    // the formula for n_ff guards against that itself.
    if (!vocab_only) check_hparams(hparams);
    // Takes two thirds of 4 * n_embd, rounded up to a multiple of n_mult. For n_embd 4096 and
    // n_mult 256: 32768 / 3 = 10922, plus 255 is 11177, which holds 43 multiples, so n_ff is
    // 11008.
    const uint32_t n_ff =
        hparams.n_mult ? ((2 * (4 * hparams.n_embd) / 3 + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult : 0;

    // The class follows from the layer count alone; here it selects the printed name and the
    // budgets, not the shapes.
    switch (hparams.n_layer) {
    case 32:
        model.type = MODEL2_7B;
        break;
    case 40:
        model.type = MODEL2_13B;
        break;
    case 60:
        model.type = MODEL2_30B;
        break;
    case 80:
        model.type = MODEL2_65B;
        break;
    default:
        model.type = MODEL2_UNKNOWN;
        break;
    }

    fprintf(stderr, "%s: format     = %s\n", func, file_version_text(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", func, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", func, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", func, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", func, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", func, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", func, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", func, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", func, hparams.ftype, llama_v2_ftype_name(hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", func, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", func, ml->file_loaders.size());
    if (model.type == MODEL2_UNKNOWN) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
        fflush(stdout);
    }
    fprintf(stderr, "%s: model size = %s\n", func, model_type_text(model.type));

    const uint32_t ft = hparams.ftype;
    // This note and the next are messages only and change nothing in the load. Both can appear for
    // one file, for instance with ftype 2 in a GGJT v1 file.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && ft != 0 && ft != 1 && ft != 7) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 && (ft == 2 || ft == 3 || ft == 7)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }
    fflush(stdout);

    // At this point lctx has its vocabulary and hyper-parameters, but no weights context or
    // buffer, and load_time_us has not been set.
    if (vocab_only) return;

    // Runs before any memory is taken for the weights, so a model that cannot be computed is
    // refused early.
    for (const llama_v2_load_tensor &lt : ml->tensors_map.tensors) check_computable(lt);

    size_t ctx_size, mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", func, ctx_size / 1024.0 / 1024.0);
    {
        // The estimate for the cache is doubled for F32 entries: the 7B budget of 1026 MiB becomes
        // 2052. These sums are printed and allocate nothing.
        const size_t scale = memory_type == GGML_V2_TYPE_F32 ? 2 : 1;
        const size_t mem_required = ctx_size + mmapped_size + budget(model.type, scratch0_sizes) +
                                    budget(model.type, scratch1_sizes) + budget(model.type, compute_sizes);
        const size_t mem_required_state = scale * budget(model.type, kv_self_sizes);
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", func, mem_required / 1024.0 / 1024.0,
                mem_required_state / 1024.0 / 1024.0);
    }

    // the weights context and its memory
    ctx_size += GGML_V2_OBJECT_HEADER_SIZE + GGML_V2_MEM_ALIGN; // the context's own alignment
    // The context and all its tensors will live in this buffer, so it must not be resized or
    // released while model.ctx exists.
    model.buf.resize(ctx_size);
    // The buffer's final size is known, so it is locked in one step, before the weights are read
    // into it. Mapped weights have a separate lock that load_all_data extends.
    if (use_mlock) {
        model.mlock_buf.attach(model.buf.addr);
        model.mlock_buf.extend_to(model.buf.size);
    }
    {
        // The last field stops the context from allocating tensor data when the weights are
        // mapped. It must agree with the flag calc_sizes used, or the buffer would be too small
        // for the data.
        struct ggml_v2_init_params params = {model.buf.size, model.buf.addr, ml->use_mmap};
        model.ctx = ggml_v2_init(params);
        if (!model.ctx) throw std::runtime_error(llama_util_format_string("ggml_v2_init() failed"));
    }
    // The loader only borrows the context; the model owns and frees it.
    ml->ggml_v2_ctx = model.ctx;

    // the weights
    {
        const uint32_t n_embd = hparams.n_embd;
        const uint32_t n_layer = hparams.n_layer;
        const uint32_t n_vocab = hparams.n_vocab;

        // Shapes give the row length first, so the embedding has n_vocab rows of n_embd values. A
        // file whose tensors disagree with its header raises here.
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab});
        model.norm = ml->get_tensor("norm.weight", {n_embd});
        model.output = ml->get_tensor("output.weight", {n_embd, n_vocab});

        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            auto &layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);

            layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", {n_embd});

            layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", {n_embd, n_embd});
            layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", {n_embd, n_embd});
            layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", {n_embd, n_embd});
            layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", {n_embd, n_embd});

            layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", {n_embd});

            // w1 and w3 widen and w2 narrows, so their extents are swapped: for the 7B sizes
            // {4096, 11008} against {11008, 4096}.
            layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", {n_embd, n_ff});
            layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", {n_ff, n_embd});
            layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", {n_embd, n_ff});
        }
    }

    // Must come before load_all_data, where a tensor that was never created would end the process
    // through the assertion instead of raising.
    ml->done_getting_tensors();

    // populate `tensors_by_name`
    for (llama_v2_load_tensor &lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    // The lock matters for a mapped load only; when the weights are read, load_all_data leaves it
    // untouched, and model.buf is already locked.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : NULL);

    // The tensors' data pointers lead into the mapping, so it must pass to the model before the
    // loader is destroyed. After a load by reading, this moves a null pointer.
    model.mapping = std::move(ml->mapping);
    size_t weights_mapped = 0, vram_weights = 0;
    if (model.mapping) {
        for (const llama_v2_load_tensor &lt : ml->tensors_map.tensors) weights_mapped += lt.size;
    }

    // GPU offload of the layer weights, only in the unshuffled block layout
    {
        // The loop needs the capped number, but the uncapped one is kept for the output layer
        // below. A negative request leaves the loop with nothing to do.
        const int n_gpu = std::min(n_gpu_layers, int(hparams.n_layer));
        // the bytes a tensor took on the device: none when it stayed in host memory (no
        // device, or a failed transfer)
        auto move_to_device = [](ggml_v2_tensor *t) -> size_t {
            ggml_v2_cuda_transform_tensor(t);
            return t->backend == GGML_V2_BACKEND_CUDA ? ggml_v2_nbytes(t) : 0;
        };
        if (GetQuantsUnshuffled()) {
            fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", func, n_gpu);
            size_t vram_total = 0;
            // a weight that moved to the device gives its mapped pages back
            auto to_device = [&](ggml_v2_tensor *t) {
                // The address is taken before the move, because the transfer may change t->data
                // and the old place would then be lost.
                const uint8_t *before = (const uint8_t *)t->data;
                vram_total += move_to_device(t);
                const uint8_t *base = model.mapping ? (const uint8_t *)model.mapping->addr : nullptr;
                // Pages are given back only when the data pointer really changed and the old one
                // lay inside the mapping; a weight that stayed on the host still needs them.
                if (base && t->data != before && before >= base && before < base + model.mapping->size) {
                    model.mapping->release((size_t)(before - base), ggml_v2_nbytes(t));
                    weights_mapped -= ggml_v2_nbytes(t);
                }
            };
            for (int i = 0; i < n_gpu; ++i) {
                const auto &layer = model.layers[i];
                // The two norms of a layer are not in the list and stay in host memory, as do the
                // token embeddings and the final norm.
                for (ggml_v2_tensor *t : {layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3}) {
                    to_device(t);
                }
            }
            // Strictly greater: with 32 layers, asking for 32 leaves the output matrix on the
            // host, and asking for 33 moves it too.
            if (n_gpu_layers > (int)hparams.n_layer) {
                fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", func);
                to_device(model.output);
            }
            fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", func, vram_total / 1024 / 1024);
            vram_weights = vram_total;
        } else if (n_gpu > 0) {
            printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
            fflush(stdout);
        }
    }
    // The first figure adds the whole weights buffer, headers and alignment room included, to the
    // bytes moved to the device. The second is what remains in the mapping, 0 after a load by
    // reading.
    fprintf(stderr, "%s: weights in own buffers = %7.2f MB, left mapped = %7.2f MB\n", func,
            (model.buf.size + vram_weights) / 1024.0 / 1024.0, weights_mapped / 1024.0 / 1024.0);

    // loading time will be recalculated after the first eval, so we take page faulting into
    // account there
    lctx.load_time_us = ggml_v2_time_us() - lctx.start_time_us;
}
