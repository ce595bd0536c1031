/*
 * Gives the GPT-family loads and evaluations the pieces that do not depend on the tensor library's
 * generation. They read the shared runner_logits or judge vectors handed to them, and keep no
 * state beyond the constant test tokens.
 */
#include "service/family_gpt_common.h"

#include <cstring>

namespace qmre {

const std::vector<int> gpt_test_tokens = {0, 1, 2, 3};
const std::vector<int> gptj_second_test_tokens = {4, 5, 6, 7};

float *gpt_runner_logits(size_t &count) {
    count = runner_logits->size();
    return count ? runner_logits->data() : nullptr;
}

int32_t gpt_eos(FileFormat, int32_t vocab_size) { return vocab_size >= 50257 ? 50256 : 0; }
int32_t zero_eos(FileFormat, int32_t) { return 0; }

bool is_nan_bits(float f) {
    // Copying the bytes avoids reading a float through an integer pointer. 0x7fc00000 passes the
    // test below; 0x7f800000, an infinity, has a zero mantissa and does not.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return (u & 0x7f800000u) == 0x7f800000u && (u & 0x007fffffu) != 0;
}

bool gptj_bad_test_logits(const std::vector<float> &a, const std::vector<float> &b) {
    if (b.empty()) return false;
    if (is_nan_bits(b[0])) return true;
    if (a.size() <= 4 || b.size() <= 4 || a.size() != b.size()) {
        printf("\nError: Logit array sizes are bad!\n");
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        const bool equal = a[i] == b[i] || a[i] != a[i] || b[i] != b[i];
        if (!equal) return false;
    }
    return true;
}

} // namespace qmre
