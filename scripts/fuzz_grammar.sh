#!/usr/bin/env bash
# Builds the grammar fuzz target with clang's libFuzzer, ASan and UBSan and runs it.
#   scripts/fuzz_grammar.sh [SECONDS (default 600)] [WORKERS (default 4)]
# New interesting inputs go to build-fuzz/grammar_corpus, crash inputs to
# build-fuzz/grammar_crashes/; copy crash inputs into tests/fuzz/grammar_seeds/ so that the
# regression test replays them.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
workers=${2:-4}
out=${QMRE_FUZZ_DIR:-$repo/build-fuzz}
mkdir -p "$out/grammar_corpus" "$out/grammar_crashes"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo/include" -I"$repo/src" \
  "$repo/tests/fuzz/grammar_fuzz.cpp" "$repo/tests/fuzz/grammar_fuzz_stubs.cpp" \
  "$repo/src/common/grammar_parser.cpp" "$repo/src/runtime/llama_grammar.cpp" "$repo/src/runtime/llama_log.cpp" \
  -o "$out/grammar_fuzz"
cd "$out"
exec ./grammar_fuzz -max_total_time="$seconds" -fork="$workers" -timeout=60 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$repo/tests/fuzz/grammar.dict" -artifact_prefix="$out/grammar_crashes/" \
  grammar_corpus "$repo/tests/fuzz/grammar_seeds"
