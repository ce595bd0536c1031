// An output file written under a temporary name beside its final path, which it takes only
// when everything was written: a failed run leaves no partial file, an existing file at the
// path stays as it was until the end, and the output may replace the very file it was made
// from.
#pragma once

#include <cstdio>
#include <string>

namespace qmre {

struct pending_output {
    std::string final_path;
    std::string temp_path;
    FILE *file = nullptr;

    pending_output() = default;
    pending_output(const pending_output &) = delete;
    pending_output &operator=(const pending_output &) = delete;
    // Removes the temporary file unless it was committed.
    ~pending_output();

    // Creates the temporary file for `path`; false when it cannot be created.
    bool open(const char *path);
    // Closes the file and gives it the final name; false when either fails.
    bool commit();
};

} // namespace qmre
