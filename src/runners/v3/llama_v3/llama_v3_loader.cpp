// Reading the pre-GGUF LLaMA containers: magic and version, hyper-parameters, vocabulary
// and tensor records, with every size checked against the file before it is used; then
// tensor creation by name and shape, and the loading of their data.
#include <climits>
#include <cstring>
#include <stdexcept>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "backend/ggml_bridge.h"
#include "runtime/model/llama_model_loader.h"

namespace {

// The bytes from the file position to the end.
size_t bytes_left(const llama_v3_file &file) {
    const size_t pos = file.tell();
    return pos < file.size ? file.size - pos : 0;
}

} // namespace

size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> &ne, enum ggml_type type) {
    return llama_util_tensor_size(ne, ggml_type_size(type), ggml_blck_size(type));
}

// --- file loader

llama_v3_file_loader::llama_v3_file_loader(const char *fname, llama_v3_load_tensors_map &tensors_map)
    : file(fname, "rb") {
    LLAMA_V3_LOG_INFO("llama: loading model from %s\n", fname);
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(tensors_map);
}

void llama_v3_file_loader::read_magic() { file_version = (llama_v3_file_version)llama_util_read_file_version(file); }

void llama_v3_file_loader::read_hparams() {
    llama_util_read_hparams(file, hparams);
    hparams.n_head_kv = hparams.n_head;
}

void llama_v3_file_loader::read_vocab() {
    // Every entry takes at least its length word and its score: a count that the rest of
    // the file cannot hold is refused before anything is sized by it.
    if ((uint64_t)hparams.n_vocab * 8 > bytes_left(file)) {
        throw std::runtime_error(llama_util_format_string(
            "llama: n_vocab = %u entries do not fit the %zu bytes left in the file", hparams.n_vocab, bytes_left(file)));
    }
    vocab.id_to_token.resize(hparams.n_vocab);
    std::string word;
    for (uint32_t i = 0; i < hparams.n_vocab; i++) {
        const std::string entry = llama_util_format_string("vocabulary entry %u", i);
        llama_util_need_bytes(file, 4, entry);
        const uint32_t len = file.read_u32();
        llama_util_need_bytes(file, (size_t)len + sizeof(float), entry + llama_util_format_string(" of %u bytes", len));
        word.resize(len);
        file.read_raw(&word[0], len);
        float score = 0.0f;
        file.read_raw(&score, sizeof(score));

        vocab.token_to_id[word] = (llama_v3_vocab::id)i;
        auto &tok_score = vocab.id_to_token[i];
        tok_score.text = word;
        tok_score.score = score;
    }
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map &tensors_map) const {
    // The record before the one being read: a record whose count of dimensions makes no
    // sense often starts inside the data of the one before, whose type gave another size.
    const llama_v3_load_tensor *previous = nullptr;
    auto bad_dims = [&previous](size_t record_off, uint32_t n_dims) {
        std::string text = llama_util_format_string("llama: the tensor record at offset %zu should not be %u-dimensional",
                                                     record_off, n_dims);
        if (previous) {
            text += llama_util_format_string(" (it follows tensor '%s' of type %s and %zu bytes: does its data have "
                                             "that type?)",
                                             previous->name.c_str(), ggml_type_name(previous->type), previous->size);
        }
        return std::runtime_error(text);
    };
    while (file.tell() < file.size) {
        const size_t record_off = file.tell();
        const std::string where = llama_util_format_string("the tensor record at offset %zu", record_off);
        llama_v3_load_tensor tensor;
        llama_util_need_bytes(file, 3 * sizeof(uint32_t), where);
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // The dimension words are read only for a count that a tensor can have.
        if (n_dims > GGML_MAX_DIMS) throw bad_dims(record_off, n_dims);
        tensor.ne.resize(n_dims);
        llama_util_need_bytes(file, sizeof(tensor.ne[0]) * n_dims, "the dimensions of " + where);
        if (n_dims) file.read_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * n_dims);
        llama_util_need_bytes(file, name_len, llama_util_format_string("the name of %u bytes of ", name_len) + where);
        tensor.name.resize(name_len);
        file.read_raw(&tensor.name[0], name_len);
        if (n_dims < 1 || n_dims > 2) {
            // a name read from where the dimensions were is no name to show
            if (!llama_util_plain_name(tensor.name)) throw bad_dims(record_off, n_dims);
            throw std::runtime_error(llama_util_format_string("llama: tensor '%s' should not be %u-dimensional",
                                                              tensor.name.c_str(), n_dims));
        }
        // the types with a layout of their own (not 4, 5 or 9, nothing above 14)
        if (type >= GGML_TYPE_COUNT || !qmre::ggml_bridge::weight_type_supported((enum ggml_type)type)) {
            throw std::runtime_error(llama_util_format_string("unrecognized tensor type %u\n", type));
        }
        tensor.type = (enum ggml_type)type;
        // Rows are whole blocks of the type: anything else has no layout.
        const int64_t blck = ggml_blck_size(tensor.type);
        if (tensor.ne[0] % blck != 0) {
            throw std::runtime_error(llama_util_format_string(
                "llama: tensor '%s' has rows of %u values, not a multiple of the %lld of its type %s",
                tensor.name.c_str(), tensor.ne[0], (long long)blck, ggml_type_name(tensor.type)));
        }

        if (file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
            // skip to the next multiple of 32 bytes
            file.seek((32 - file.tell() % 32) % 32, SEEK_CUR);
        }

        tensor.file_off = file.tell();
        tensor.size = llama_v3_calc_tensor_size(tensor.ne, tensor.type);
        if (tensor.file_off > file.size || tensor.size > file.size - tensor.file_off) {
            throw std::runtime_error(llama_util_format_string(
                "unexpectedly reached end of file (the data of tensor '%s': %zu bytes at offset %zu, the file has %zu "
                "bytes)",
                tensor.name.c_str(), tensor.size, tensor.file_off, file.size));
        }
        file.seek(tensor.file_off + tensor.size, SEEK_SET);

        tensors_map.tensors.push_back(tensor);
        tensors_map.name_to_idx[tensor.name] = tensors_map.tensors.size() - 1;
        previous = &tensors_map.tensors.back();
    }
}

// --- model loader

llama_v3_model_loader::llama_v3_model_loader(const std::string &fname_base, bool use_mmap) : use_mmap(use_mmap) {
    // the records go into tensors_map, which exists only once the members are made
    file_loader.reset(new llama_v3_file_loader(fname_base.c_str(), tensors_map));
}

struct ggml_tensor *llama_v3_model_loader::get_tensor(const std::string &name, const std::vector<uint32_t> &ne) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(
            llama_util_format_string("llama: tensor '%s' is missing from model", name.c_str()));
    }
    llama_v3_load_tensor &lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw std::runtime_error(llama_util_format_string("llama: tensor '%s' has wrong shape; expected %s, got %s",
                                                          name.c_str(), tensor_shape_to_string(ne).c_str(),
                                                          tensor_shape_to_string(lt.ne).c_str()));
    }
    LLAMA_V3_ASSERT(lt.ggml_tensor == NULL);
    struct ggml_tensor *tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V3_ASSERT(lt.ne.size() == 1);
        tensor = ggml_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    ggml_set_name(tensor, lt.name.c_str());
    lt.ggml_tensor = tensor;
    n_created++;
    return tensor;
}

void llama_v3_model_loader::load_all_data(llama_v3_progress_callback progress_callback,
                                          void *progress_callback_user_data, llama_v3_mlock *lmlock,
                                          std::vector<ggml_backend_buffer_t> &bufs) {
    size_t data_size = 0;
    bool copies = false; // some weights are copied out of the file into memory of their own
    for (const llama_v3_load_tensor &lt : tensors_map.tensors) {
        data_size += lt.size;
        copies = copies || (lt.ggml_tensor && lt.ggml_tensor->data);
    }

    llama_v3_file &file = file_loader->file;
    if (use_mmap) {
        // every weight is read from the host side: the whole file is prefetched, or with
        // copies what stays mapped, tensor by tensor (the copied share is given back)
        mapping.reset(new llama_v3_mmap(&file, copies ? 0 : file.size, false));
        if (lmlock) lmlock->attach(mapping->addr);
    }
    llama_tensor_data_reader reader(file, mapping.get(), lmlock, bufs);

    size_t done_size = 0;
    for (llama_v3_load_tensor &lt : tensors_map.tensors) {
        // 0.0 before the first record; with no bytes at all nothing is done until the end
        if (progress_callback) {
            progress_callback(data_size ? (float)done_size / data_size : 0.0f, progress_callback_user_data);
        }
        LLAMA_V3_ASSERT(lt.ggml_tensor);
        reader.load(lt.ggml_tensor, lt.file_off, lt.size);
        done_size += lt.size;
    }
    reader.finish();
    n_bytes_mapped = reader.mapped_bytes;
}
