#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs them.
#   scripts/fuzz.sh [-t SECONDS] [-j PROCESSES] [TARGET...]   each target SECONDS (default 600)
#                                                           of one process, PROCESSES at a time
#   scripts/fuzz.sh --smoke                                 each target a few seconds over its
#                                                           seeds and kept inputs; fails on a finding
#   scripts/fuzz.sh --list                                  the targets
#   scripts/fuzz.sh --summary                               campaign.tsv summed per target
# Everything lives in build-fuzz/ (or $QMRE_FUZZ_DIR): corpus/<target>/ is kept between runs,
# seeds/<target>/ is rewritten from the fixture writers each run, crashes/<target>/ holds the
# inputs of findings, logs/ the fuzzers' output, and campaign.tsv one line per run (CPU
# seconds of its one process, executions, coverage, features, corpus size, findings). Copy a finding's input to
# tests/fuzz/regressions/<target>/ once it is fixed: the suite replays it there.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${QMRE_FUZZ_DIR:-$repo/build-fuzz}
seconds=600
procs=4
smoke=0
list=0
summary=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -j) procs=$2; shift 2 ;;
    --smoke) smoke=1; shift ;;
    --list) list=1; shift ;;
    --summary) summary=1; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done

say() { echo "fuzz: $*"; }

if [ "$summary" = 1 ]; then
  # CPU seconds and executions summed; coverage, features and corpus of the latest run
  printf '%-17s %4s %8s %11s %6s %6s %6s %8s\n' target runs cpu_s executions cov ft corpus findings
  awk -F'\t' 'NR > 1 { c[$2] += $3; e[$2] += $4; cov[$2] = $5; ft[$2] = $6; corp[$2] = $7; f[$2] += $8; n[$2]++ }
    END { for (t in c) printf "%-17s %4d %8d %11d %6d %6d %6d %8d\n", t, n[t], c[t], e[t], cov[t], ft[t], corp[t], f[t] }' \
    "$out/campaign.tsv" | sort
  exit 0
fi

cxx=${QMRE_FUZZ_CXX:-$(command -v clang++ || true)}
cc=${QMRE_FUZZ_CC:-$(command -v clang || true)}
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe/p.cpp"
if [ -z "$cxx" ] || [ -z "$cc" ] || ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  say "no clang with libFuzzer and the sanitizers on this machine (Debian: clang, libclang-rt-14-dev):" \
      "the fuzz targets are not built"
  [ "$smoke" = 1 ] && exit 0
  exit 1
fi

build_jobs=${QMRE_FUZZ_BUILD_JOBS:-$(nproc)}
[ "$build_jobs" -gt 12 ] && build_jobs=12
cmake -S "$repo" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMRE_FUZZ=ON -DQMRE_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$out" -j"$build_jobs" --target fuzz_all >/dev/null
fuzzers=$out/tests/fuzz

all=$("$fuzzers/fuzz_seeds" --list)
if [ "$list" = 1 ]; then echo "$all"; exit 0; fi
[ ${#targets[@]} -eq 0 ] && read -r -a targets <<<"$(echo $all)"

mkdir -p "$out/seeds" "$out/logs"
"$fuzzers/fuzz_seeds" "$out/seeds" "${targets[@]}" >"$out/logs/seeds.log" 2>&1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$repo/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
record=$out/campaign.tsv
[ "$smoke" = 1 ] && record=$out/smoke.tsv
[ -f "$record" ] || printf 'finished\ttarget\tcpu_seconds\texecutions\tcov\tft\tcorpus_files\tfindings\n' >"$record"

# One run of one target; appends its line to campaign.tsv.
run_one() {
  local t=$1 limit=$2
  local corpus=$out/corpus/$t crashes=$out/crashes/$t log=$out/logs/$t-$(date -u +%Y%m%dT%H%M%S).log
  # the smoke starts from the seeds alone, whatever a campaign has gathered
  [ "$smoke" = 1 ] && { corpus=$out/smoke-corpus/$t; rm -rf "$corpus"; }
  mkdir -p "$corpus" "$crashes"
  local extra=()
  [ -f "$repo/tests/fuzz/$t.dict" ] && extra+=("-dict=$repo/tests/fuzz/$t.dict")
  local dirs=("$corpus" "$out/seeds/$t")
  [ -d "$repo/tests/fuzz/regressions/$t" ] && dirs+=("$repo/tests/fuzz/regressions/$t")
  [ "$t" = grammar ] && dirs+=("$repo/tests/fuzz/grammar_seeds")
  local before; before=$(ls "$crashes" | wc -l)
  local start; start=$(date +%s)
  # -close_fd_mask=3: the loads' progress on standard output is not wanted here
  "$fuzzers/${t}_fuzz" -max_total_time="$limit" -timeout=30 -rss_limit_mb=2048 -max_len=262144 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$crashes/" "${extra[@]}" "${dirs[@]}" \
    >"$log" 2>&1 || true
  local cpu=$(( $(date +%s) - start ))
  local execs cov ft
  # a run that ends in a finding prints no final statistics: its last progress line counts
  execs=$( (grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" || grep -oE '^#[0-9]+' "$log" || true) |
          grep -oE '[0-9]+$' | tail -1 || true)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  local after; after=$(ls "$crashes" | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$cpu" "${execs:-0}" "${cov:-0}" "${ft:-0}" \
    "$(ls "$corpus" | wc -l)" "$((after - before))" >>"$record"
  if [ "$after" -gt "$before" ]; then
    say "$t: finding, see $log and $crashes"
    return 1
  fi
  return 0
}

limit=$seconds
[ "$smoke" = 1 ] && limit=${QMRE_FUZZ_SMOKE_SECONDS:-4}
say "${#targets[@]} targets, ${limit}s each, $procs at a time (record: $record)"
failed=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$procs" ]; do wait -n || failed=1; done
  run_one "$t" "$limit" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
tail -n "${#targets[@]}" "$record" | column -t
[ "$failed" = 0 ] || { say "findings above"; exit 1; }
say "no findings"
