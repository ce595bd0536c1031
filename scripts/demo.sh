#!/usr/bin/env bash
# Generates text from a model file through the exported interface, streaming it while it
# runs. Without a model path it writes a small model of its own and uses that.
#   scripts/demo.sh [MODEL] [-- extra qmre_run options such as -p PROMPT -n N --temp T -t THREADS -s STOP]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh >/dev/null
# Configured once; built every time, so that a tree left from an older checkout runs the
# current library and tool (a build that is up to date costs almost nothing).
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target qmre qmre_run qmre_make_demo_model >/dev/null
model=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then model=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
if [ -z "$model" ]; then
  model=build/demo-model.gguf
  build/qmre_make_demo_model "$model"
fi
exec build/qmre_run -m "$model" "$@"
