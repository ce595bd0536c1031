// The shared harness of the fuzz targets: every target hands its input, written to a memory
// file, to the entry that the service itself calls for that kind of file, with a tiny load
// (short context, one thread). The libFuzzer targets (fuzz_main.cpp), the seed writer
// (fuzz_seeds.cpp) and the regression test that replays kept inputs all go through the
// table of targets below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "qmre.h"
#include "service/format_detection.h"

namespace qmre_fuzz {

// A file in memory (memfd) reached through /proc/self/fd: each write replaces its content.
class memory_file {
public:
    explicit memory_file(const char *name);
    ~memory_file();
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;

    const std::string &write(const uint8_t *data, size_t size);
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A private folder of this process (on tmpfs where there is one), ending with a slash;
// removed at exit.
const std::string &scratch_dir();

// Writes `bytes` to `path`; false when that failed.
bool write_bytes(const std::string &path, const uint8_t *data, size_t size);
std::vector<uint8_t> read_bytes(const std::string &path);

// The load record of a fuzz case: one thread, a context of 32, the mapping on. The record
// borrows the three texts: they must outlive it.
load_model_inputs tiny_load(const std::string &model, const char *executable_dir = "", const char *lora = "");

// The format detection names for `path` when it is one of `family`, else the first of them.
FileFormat format_within(const std::string &path, std::initializer_list<FileFormat> family);

// Loads through the exported load_model with the format forced; after a successful load a
// short request runs (a few prompt tokens, two generated).
bool load_and_generate(const load_model_inputs &inputs, FileFormat format);

// Loads `path` as one of `family`: the common body of the model-file targets.
bool load_as(const uint8_t *data, size_t size, std::initializer_list<FileFormat> family);

using seed_list = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

struct target {
    const char *name;
    // True when the input was accepted (loaded, parsed, restored).
    bool (*run)(const uint8_t *data, size_t size);
    seed_list (*seeds)();
};

// Every target, in the order the fuzz script runs them.
const std::vector<target> &targets();
const target *find_target(const std::string &name);

} // namespace qmre_fuzz
