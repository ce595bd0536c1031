#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test QMRE, and provides
# ggml 0.27: the system's copy when it has one, otherwise the pinned packages unpacked
# into .deps/ggml. Idempotent; asks nothing.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$repo/.deps"
prefix="$deps/ggml"
want_version=0.27.0-1
libdir=usr/lib/x86_64-linux-gnu

say() { echo "setup: $*"; }
die() { echo "setup: error: $*" >&2; exit 1; }

# --- Debian packages -------------------------------------------------------
packages=(cmake g++ make pkg-config patchelf libgtest-dev libgmock-dev libbenchmark-dev python3 ca-certificates)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # python3 may come from elsewhere on this machine kind (pyenv)
    if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    apt_updated=1
  fi
}
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- clang with libFuzzer and the sanitizers' runtimes, for the fuzz smoke -----------
# (scripts/fuzz.sh skips the smoke, saying so, where they cannot be installed)
fuzz_packages=(clang libclang-rt-14-dev)
fuzz_missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || fuzz_missing+=("$p")
done
if [ ${#fuzz_missing[@]} -gt 0 ]; then
  say "installing ${fuzz_missing[*]} (for the fuzz smoke)"
  { apt_update && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${fuzz_missing[@]}" >/dev/null; } ||
    say "could not install ${fuzz_missing[*]}: the fuzz smoke will be skipped"
fi

# --- ggml --------------------------------------------------------------------
system_ggml=$(pkg-config --modversion ggml 2>/dev/null || true)
if [[ "$system_ggml" == 0.27.* ]]; then
  say "using the system ggml $system_ggml"
  exit 0
fi

stamp="$prefix/.qmre-ggml"
if [ -f "$stamp" ] && [ -f "$prefix/$libdir/cmake/ggml/ggml-config.cmake" ]; then
  say "ggml already unpacked in .deps/ggml ($(cat "$stamp"))"
  exit 0
fi

# Verifies the pinned packages in a folder against its SHA256SUMS (when present).
debs_ok() {
  local dir=$1
  ls "$dir"/libggml0_*_amd64.deb "$dir"/libggml-dev_*_amd64.deb >/dev/null 2>&1 || return 1
  if [ -f "$dir/SHA256SUMS" ]; then
    (cd "$dir" && sha256sum --quiet -c SHA256SUMS) || die "checksums in $dir do not match"
  fi
  return 0
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=""
if [ -n "${QMRE_GGML_DEBS:-}" ] && debs_ok "$QMRE_GGML_DEBS"; then
  src=$QMRE_GGML_DEBS
elif [ -d "$repo/../shared/deps" ] && debs_ok "$repo/../shared/deps"; then
  src=$(cd "$repo/../shared/deps" && pwd)
else
  say "downloading ggml $want_version from the distribution archive"
  mirror=$(grep -h -m1 -E '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
           | grep -v security | head -1 | sed -E 's/^URIs: *//; s/^deb (\[[^]]*\] )?//; s/ .*//' || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/dl"
  echo "deb [signed-by=$keyring] $mirror sid main" > "$work/sources.list"
  opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State=$work/state" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
        -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq >/dev/null || die "could not read the sid package lists from $mirror"
  version=$want_version
  if ! apt-cache "${opts[@]}" show "libggml0=$want_version" >/dev/null 2>&1; then
    version=$(apt-cache "${opts[@]}" policy libggml0 | awk '/Candidate:/ {print $2}')
    [ -n "$version" ] && [ "$version" != "(none)" ] || die "the archive has no libggml0 package"
    say "ggml $want_version is gone from the archive; taking $version"
    [[ "$version" == 0.27.* ]] || say "warning: $version is not of the 0.27 interface generation QMRE is written for"
  fi
  (cd "$work/dl" && apt-get "${opts[@]}" download "libggml0=$version" "libggml-dev=$version" >/dev/null) \
    || die "could not download libggml0/libggml-dev $version"
  src=$work/dl
fi
say "unpacking ggml from $src"

rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$src"/libggml0_*_amd64.deb "$src"/libggml-dev_*_amd64.deb; do
  dpkg-deb -x "$deb" "$prefix"
done

# --- C-library adaptation ---------------------------------------------------
# The packages are built against a newer C library than Debian 12's: they ask for
# sqrtf@GLIBC_2.43 and __isoc23_strtol@GLIBC_2.38. Where the C library is older, drop
# those symbol versions, retarget the version needs to the baseline, and supply
# __isoc23_strtol from a small library of ours that the patched files need.
glibc=$(getconf GNU_LIBC_VERSION | awk '{print $2}')
if [ "$(printf '%s\n2.43\n' "$glibc" | sort -V | head -1)" != 2.43 ]; then
  say "C library $glibc is older than 2.43: adapting the ggml binaries"
  compat="$prefix/$libdir/libqmre_glibc_compat.so"
  cc -O2 -shared -fPIC -o "$compat" "$repo/scripts/glibc_compat.c"
  for f in "$prefix/$libdir/libggml-base.so.0.27.0" "$prefix/$libdir"/ggml/backends0/libggml-cpu-*.so; do
    patchelf --clear-symbol-version sqrtf --clear-symbol-version __isoc23_strtol "$f"
    python3 "$repo/scripts/elf_verneed_retarget.py" "$f" GLIBC_2.38 GLIBC_2.43 --to GLIBC_2.2.5 >/dev/null
    patchelf --add-needed libqmre_glibc_compat.so "$f"
  done
  patchelf --set-rpath '$ORIGIN' "$prefix/$libdir/libggml-base.so.0.27.0"
  for f in "$prefix/$libdir"/ggml/backends0/libggml-cpu-*.so; do
    patchelf --set-rpath '$ORIGIN/../..' "$f"
  done
fi

echo "$want_version from $src" > "$stamp"
say "ggml ready in .deps/ggml"
