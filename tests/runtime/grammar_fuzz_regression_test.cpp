// Replays the grammar fuzz target's seeds and kept crash inputs (tests/fuzz/grammar_seeds).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/grammar_fuzz_driver.h"

// Runs each regular file of the seed directory, read as raw bytes, through the fuzz driver's own
// run_case, with the path traced so that a failure names its input.
TEST(GrammarFuzzRegression, KeptInputsRunClean) {
    const std::filesystem::path dir = std::filesystem::path(QMRE_TEST_SOURCE_DIR) / ".." / "fuzz" / "grammar_seeds";
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        grammar_fuzz::run_case(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++count;
    }
    // Without a floor on the count, an emptied directory would pass with nothing replayed.
    EXPECT_GE(count, 10u);
}
