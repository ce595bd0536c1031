// Helpers of the pre-GGUF LLaMA runtimes (this generation's and the version-2 one):
// printf-style formatting into a string, the text of a tensor shape, and the reading of a
// file's container generation and hyper-parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef __GNUC__
#define LLAMA_UTIL_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define LLAMA_UTIL_FORMAT(...)
#endif

// printf-style formatting into a string of exactly the formatted length.
std::string llama_util_format_string(const char *fmt, ...) LLAMA_UTIL_FORMAT(1, 2);

// Bytes of a tensor of extents `ne` whose blocks of `blck_size` values take `type_size` bytes;
// raises std::runtime_error "overflow multiplying %llu * %llu" when the product passes 64 bits.
size_t llama_util_tensor_size(const std::vector<uint32_t> &ne, size_t type_size, size_t blck_size);

// The container generation of a pre-GGUF LLaMA file, read from its magic (and the version
// word that follows every magic but the unversioned one): 0 GGML, 1 GGMF v1, 2 to 4 GGJT v1
// to v3. Raises std::runtime_error "unknown (magic, version) combination: ..." for any other
// pair; the file's I/O errors as its reads raise them.
struct llama_file;
int llama_util_read_file_version(const llama_file &file);

// Raises "unexpectedly reached end of file (...)" naming `what`, the offset and what is left
// when fewer than n bytes follow the file position.
void llama_util_need_bytes(const llama_file &file, size_t n, const std::string &what);

// True when a name read from a record is plain text (printable ASCII, not empty): a name read
// from the wrong place is not printed.
bool llama_util_plain_name(const std::string &name);

// The seven hyper-parameter words that follow the magic of a pre-GGUF LLaMA file, in their
// order: n_vocab, n_embd, n_mult, n_head, n_layer, n_rot, ftype.
template <typename File, typename Hparams> void llama_util_read_hparams(File &file, Hparams &hparams) {
    llama_util_need_bytes(file, 7 * sizeof(uint32_t), "the hyper-parameters");
    hparams.n_vocab = file.read_u32();
    hparams.n_embd = file.read_u32();
    hparams.n_mult = file.read_u32();
    hparams.n_head = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot = file.read_u32();
    hparams.ftype = file.read_u32();
}

// "%5u" for the first extent, then " x %5u" for each further one (at most 255 bytes of
// text); an empty shape raises std::out_of_range.
std::string tensor_shape_to_string(const std::vector<uint32_t> &ne);
