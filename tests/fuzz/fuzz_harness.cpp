// The memory files, the tiny load and the short request of the fuzz harness.
#include "fuzz_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qmre_fuzz {

// Puts a byte buffer behind a file path and pushes it through the service's own load. load_as
// rewrites one static memory file, format_within picks the format to force, and load_and_generate
// loads the model and asks for two tokens. A rejected model comes back as false, while a failure
// of the harness's own setup, such as memfd_create or a short write, aborts. The memory file, the
// scratch folder and the generation output are function statics, so they are shared by the cases
// of a process and keep their paths valid between calls.
memory_file::memory_file(const char *name) {
    fd_ = memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) {
        perror("memfd_create");
        std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

memory_file::~memory_file() {
    if (fd_ >= 0) close(fd_);
}

const std::string &memory_file::write(const uint8_t *data, size_t size) {
    // Emptying the file first drops the tail of a longer earlier input: 100 bytes followed by 10
    // must read back as 10.
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd_, data + done, size - done, (off_t)done);
        // A count of zero aborts as well, because the loop would otherwise make no progress.
        if (n <= 0) std::abort();
        done += (size_t)n;
    }
    return path_;
}

namespace {

struct scratch_folder {
    std::string path;
    scratch_folder() {
        const char *base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : P_tmpdir;
        std::string pattern = std::string(base) + "/qmre-fuzz-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string.
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            std::abort();
        }
        path = pattern + "/";
    }
    ~scratch_folder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::string &scratch_dir() {
    static scratch_folder folder;
    return folder.path;
}

bool write_bytes(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    return (bool)out;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

load_model_inputs tiny_load(const std::string &model, const char *executable_dir, const char *lora) {
    load_model_inputs li{};
    li.threads = 1;
    li.blas_threads = 1;
    li.context_size = 32;
    li.batch_size = 8;
    li.blas_batch_size = 8;
    li.executable_path = executable_dir;
    li.model_filename = model.c_str();
    li.lora_filename = lora;
    li.lora_base = "";
    li.use_mmap = true;
    li.debug_mode = -1;
    for (auto &b : li.banned_texts) b = "";
    return li;
}

FileFormat format_within(const std::string &path, std::initializer_list<FileFormat> family) {
    FileFormatExtraMeta meta;
    const FileFormat found = check_file_format(path, &meta);
    for (FileFormat f : family) {
        if (f == found) return found;
    }
    // The fallback lets an input with a damaged header still reach a loader. The family must not
    // be empty, since its first element is read here.
    return *family.begin();
}

bool load_and_generate(const load_model_inputs &inputs, FileFormat format) {
    // The copy takes the forced format, so the caller's record stays unchanged.
    load_model_inputs li = inputs;
    li.forced_file_format = format;
    if (!load_model(li)) return false;

    generation_inputs gi{};
    gi.seed = 1;
    gi.prompt = "1 2 3";
    gi.memory = "";
    gi.context_size = 32;
    gi.n_predict = 2;
    gi.temperature = 0.7f;
    gi.top_k = 8;
    gi.top_p = 0.9f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    gi.repeat_penalty = 1.1f;
    gi.repeat_last_n = 8;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    static generation_outputs out; // 32 KiB: off the stack
    out = generate(gi);
    return true;
}

bool load_as(const uint8_t *data, size_t size, std::initializer_list<FileFormat> family) {
    static memory_file model("model");
    const std::string &path = model.write(data, size);
    load_model_inputs li = tiny_load(path);
    // Inputs of odd length are read into memory rather than mapped.
    li.use_mmap = size % 2 == 0;
    return load_and_generate(li, format_within(path, family));
}

const target *find_target(const std::string &name) {
    for (const target &t : targets()) {
        // Compares the text, not the pointers. The result points into the static table and stays
        // valid until exit.
        if (name == t.name) return &t;
    }
    return nullptr;
}

} // namespace qmre_fuzz
