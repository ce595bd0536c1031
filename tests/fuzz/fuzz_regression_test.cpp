// The fuzz targets without libFuzzer: each target accepts the seeds its corpus starts from,
// and every kept input (tests/fuzz/regressions/<target>/) replays through the same entry
// without a crash, under the normal and the sanitizer builds alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_harness.h"

namespace {

// QMRE_FUZZ_VERBOSE=1 leaves the loads' messages on the terminal.
bool run_quietly(const qmre_fuzz::target &t, const std::vector<uint8_t> &bytes) {
    // Only the presence of the variable counts, so a value of 0 also leaves the messages visible.
    if (std::getenv("QMRE_FUZZ_VERBOSE")) return t.run(bytes.data(), bytes.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool accepted = t.run(bytes.data(), bytes.size());
    // Fetching the text ends each capture and must happen before the next run, as gtest allows one
    // capture per stream at a time. The text itself is dropped.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return accepted;
}

} // namespace

TEST(FuzzTargets, EveryBuiltTargetIsInTheTable) {
    std::vector<std::string> built;
    std::stringstream list(QMRE_FUZZ_TARGET_LIST);
    for (std::string name; std::getline(list, name, ';');) built.push_back(name);
    std::vector<std::string> table;
    for (const qmre_fuzz::target &t : qmre_fuzz::targets()) table.push_back(t.name);
    // Comparing vectors checks the order too: a list of "a;b" matches only a table that holds a
    // and then b.
    EXPECT_EQ(built, table);
}

TEST(FuzzTargets, EachTargetAcceptsItsSeeds) {
    for (const qmre_fuzz::target &t : qmre_fuzz::targets()) {
        const qmre_fuzz::seed_list seeds = t.seeds();
        // Catches a seed function that returned nothing, which the loop below would pass over
        // silently.
        EXPECT_GE(seeds.size(), 1u) << t.name;
        for (const auto &[name, bytes] : seeds) {
            EXPECT_TRUE(run_quietly(t, bytes)) << t.name << " seed " << name;
        }
    }
}

TEST(FuzzRegressions, KeptInputsReplayClean) {
    const std::filesystem::path root = std::filesystem::path(QMRE_FUZZ_SOURCE_DIR) / "regressions";
    ASSERT_TRUE(std::filesystem::is_directory(root));
    size_t count = 0;
    for (const auto &dir : std::filesystem::directory_iterator(root)) {
        if (!dir.is_directory()) continue;
        const qmre_fuzz::target *t = qmre_fuzz::find_target(dir.path().filename().string());
        // A folder's name must be a target's name. The assertion ends the test here because t is
        // dereferenced below.
        ASSERT_NE(t, nullptr) << "no fuzz target for " << dir.path();
        std::vector<std::filesystem::path> files;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            if (e.is_regular_file() && e.path().filename() != "README") files.push_back(e.path());
        }
        // Directory order is unspecified. Sorting makes the replay order within a target
        // repeatable, which matters because targets keep static state between inputs.
        std::sort(files.begin(), files.end());
        for (const auto &f : files) {
            SCOPED_TRACE(f.string());
            // The verdict is ignored: a kept input may be rejected, it just must not crash.
            run_quietly(*t, qmre_fuzz::read_bytes(f.string()));
            ++count;
        }
    }
    RecordProperty("replayed", (int)count);
}
