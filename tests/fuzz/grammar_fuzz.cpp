// libFuzzer target for the GBNF parser and the grammar engine (scripts/fuzz_grammar.sh).
#include "grammar_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    grammar_fuzz::run_case(data, size);
    return 0;
}
