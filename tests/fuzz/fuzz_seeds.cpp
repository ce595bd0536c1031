// Writes the seed corpus of fuzz targets: fuzz_seeds DIR [TARGET...] writes the seeds of
// each named target (all without names) into DIR/<target>/; fuzz_seeds --list prints the
// targets' names.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_harness.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [TARGET...] | --list\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (dir == "--list") {
        for (const qmre_fuzz::target &t : qmre_fuzz::targets()) std::printf("%s\n", t.name);
        return 0;
    }
    std::vector<const qmre_fuzz::target *> chosen;
    for (int i = 2; i < argc; ++i) {
        const qmre_fuzz::target *t = qmre_fuzz::find_target(argv[i]);
        if (t == nullptr) {
            std::fprintf(stderr, "no fuzz target named %s\n", argv[i]);
            return 2;
        }
        chosen.push_back(t);
    }
    if (chosen.empty()) {
        for (const qmre_fuzz::target &t : qmre_fuzz::targets()) chosen.push_back(&t);
    }
    // The loads print their progress: keep the standard output for the summary.
    std::fflush(stdout);
    FILE *summary = fdopen(dup(fileno(stdout)), "w");
    if (!freopen("/dev/null", "w", stdout)) return 1;
    for (const qmre_fuzz::target *t : chosen) {
        const std::filesystem::path out = std::filesystem::path(dir) / t->name;
        std::filesystem::create_directories(out);
        size_t count = 0;
        for (const auto &[name, bytes] : t->seeds()) {
            if (!qmre_fuzz::write_bytes((out / ("seed-" + name)).string(), bytes.data(), bytes.size())) return 1;
            ++count;
        }
        std::fprintf(summary, "%s: %zu seeds\n", t->name, count);
    }
    std::fclose(summary);
    return 0;
}
