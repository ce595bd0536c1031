/*
 * Writes output under a temporary name next to the final path and renames it into place on commit,
 * so an unfinished result never appears under the final name. commit needs a successful open
 * before it; without a successful commit the destructor deletes the temporary file.
 */
#include "runners/common/pending_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qmre {

pending_output::~pending_output() {
    if (file) fclose(file);
    if (!temp_path.empty()) unlink(temp_path.c_str());
}

bool pending_output::open(const char *path) {
    final_path = path;
    // O_EXCL: never an existing file, nor one a link points to
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        const std::string candidate = final_path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            unlink(candidate.c_str());
            return false;
        }
        temp_path = candidate;
    }
    return file != nullptr;
}

bool pending_output::commit() {
    // fclose flushes buffered data, so a full disk may only show here; the rename is then skipped.
    const bool closed = fclose(file) == 0;
    file = nullptr;
    if (!closed || rename(temp_path.c_str(), final_path.c_str()) != 0) return false;
    // An empty temp_path tells the destructor there is nothing to delete.
    temp_path.clear();
    return true;
}

} // namespace qmre
