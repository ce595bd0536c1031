// One libFuzzer target of the harness's table; the build compiles this file once per
// target with QMRE_FUZZ_TARGET naming it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_harness.h"

namespace {

const qmre_fuzz::target &chosen() {
    static const qmre_fuzz::target *t = qmre_fuzz::find_target(QMRE_FUZZ_TARGET);
    if (t == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", QMRE_FUZZ_TARGET);
        std::abort();
    }
    return *t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chosen().run(data, size);
    return 0;
}
