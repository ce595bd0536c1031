#!/usr/bin/env bash
# Generates text from a model file through the exported interface, streaming it while it
# runs. Without a model path it writes a small model of its own and uses that.
#   scripts/demo.sh [MODEL] [-- extra qmre_run options such as -p PROMPT -n N --temp T -t THREADS -s STOP]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh >/dev/null
if [ ! -x build/qmre_run ] || [ ! -f build/libqmre.so ] || [ ! -x build/qmre_make_demo_model ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target qmre qmre_run qmre_make_demo_model >/dev/null
fi
model=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then model=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
if [ -z "$model" ]; then
  model=build/demo-model.gguf
  build/qmre_make_demo_model "$model"
fi
exec build/qmre_run -m "$model" "$@"
