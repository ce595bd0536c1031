#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test QMRE, and provides
# ggml 0.27: the system's copy when it has one, otherwise the pinned packages unpacked
# into .deps/ggml, with ggml's Vulkan backend beside the CPU variants (on a machine
# without a Vulkan device it finds none and everything stays on the CPU).
# Idempotent; asks nothing. Sourcing this file only defines its functions.
set -euo pipefail

want_version=0.27.0-1
# Raised whenever what goes into .deps/ggml or how it is adapted changes; an older
# .deps/ggml is then brought up to date.
recipe=2
libdir=usr/lib/x86_64-linux-gnu
backends=$libdir/ggml/backends0
vulkan_so=$backends/libggml-vulkan.so
default_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
declare -A pinned_sha256=(
  [libggml0_0.27.0-1_amd64.deb]=f621153d6615a8dd1ac4b14e110cbafca34cc66f551367c5f6326f71fb141b0d
  [libggml-dev_0.27.0-1_amd64.deb]=66c4fd0a94885fc829c1ecc9f51536f5c5c928b32ebcb30d2d79038a7714f0a5
  [libggml0-backend-vulkan_0.27.0-1_amd64.deb]=67d6bd0fdd8f5d562cea3afa455fad686565dae4dcb8b75fc7e8d9b16a484f64
)

say() { echo "setup: $*"; }
die() { echo "setup: error: $*" >&2; exit 1; }

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == *"install ok installed"* ]]; }

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    apt_updated=1
  fi
}

# sid_source LIST PARTS [CODENAME]
# Prints an apt source (deb822) for the sid suite of the Debian archive that the machine's
# own sources name: LIST in the one-line format, then the *.list and *.sources files of the
# folder PARTS in name order, as apt reads them. The first enabled binary source of the
# machine's release (CODENAME, or a suite such as stable) that is not a security archive
# gives the address, and its signed-by keys when it names them; otherwise the
# distribution's archive keyring is used. Fails with a message when there is none.
sid_source() {
  local list=$1 parts=${2%/} codename=${3-} f
  local files=()
  [ -f "$list" ] && files+=("$list")
  if [ -d "$parts" ]; then
    while IFS= read -r f; do
      [ -f "$parts/$f" ] && files+=("$parts/$f")
    done < <(LC_ALL=C ls -1 "$parts" | grep -E '^[A-Za-z0-9_.-]+\.(list|sources)$' || true)
  fi
  if [ ${#files[@]} -gt 0 ] &&
     awk -v codename="$codename" -v keyring="$default_keyring" '
      function suite_ok(s,  base) {
        if (s ~ /-security$/ || s ~ /\/updates$/) return 0
        base = s; sub(/-(updates|backports|proposed-updates)$/, "", base)
        if (codename != "" && base == codename) return 1
        return base ~ /^(stable|oldstable|oldoldstable|testing|unstable|sid)$/
      }
      function uri_ok(u) { return u ~ /^[a-z0-9+]+:/ && u !~ /^cdrom:/ && u !~ /security/ }
      function emit(uri, signed) {
        sub(/\/+$/, "", uri)
        print "Types: deb"; print "URIs: " uri; print "Suites: sid"; print "Components: main"
        if (signed == "") signed = keyring
        print "Signed-By:" (signed ~ /^\n/ ? "" : " ") signed
        found = 1; exit
      }
      # deb822 stanzas: fields, continuation lines, comment lines, blank lines between
      function stanza(  n, i, t, u, s, ok) {
        if (!("uris" in fld)) { delete fld; return }
        ok = 0; n = split(fld["types"], t, /[ \t\n]+/)
        for (i = 1; i <= n; i++) if (t[i] == "deb") ok = 1
        if (tolower(fld["enabled"]) ~ /^[ \t]*no/) ok = 0
        if (ok) {
          ok = 0; n = split(fld["suites"], s, /[ \t\n]+/)
          for (i = 1; i <= n; i++) if (suite_ok(s[i])) ok = 1
        }
        if (ok) {
          n = split(fld["uris"], u, /[ \t\n]+/)
          for (i = 1; i <= n; i++) if (uri_ok(u[i])) emit(u[i], fld["signed-by"])
        }
        delete fld
      }
      FNR == 1 { stanza(); key = "" }
      FILENAME ~ /\.sources$/ {
        if ($0 ~ /^#/) next
        if ($0 ~ /^[ \t]*$/) { stanza(); key = ""; next }
        if ($0 ~ /^[ \t]/) { if (key != "") fld[key] = fld[key] "\n" $0; next }
        i = index($0, ":"); if (i == 0) next
        key = tolower(substr($0, 1, i - 1)); v = substr($0, i + 1)
        sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
        fld[key] = v
        next
      }
      {
        sub(/#.*/, "")
        if ($1 != "deb") next
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          opts = ""
          for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
          gsub(/[][]/, " ", opts)
          n = split(opts, o, /[ \t]+/)
          for (k = 1; k <= n; k++) if (o[k] ~ /^signed-by=/) signed = substr(o[k], 11)
        }
        if (uri_ok($i) && suite_ok($(i + 1))) emit($i, signed)
      }
      END { if (!found) stanza(); exit !found }
    ' "${files[@]}"; then
    return 0
  fi
  die "the machine's apt sources ($list, $parts/*.list, $parts/*.sources) name no Debian" \
      "archive of this release to take the sid suite from; add one to them, or name a folder" \
      "holding the pinned ggml packages in QMRE_GGML_DEBS"
}

# Checks a package file against its pinned SHA256 and, where its folder has a SHA256SUMS
# entry for it, against that; a mismatch stops the set-up.
check_deb() {
  local f=$1 name dir sum want
  name=$(basename "$f")
  dir=$(dirname "$f")
  sum=$(sha256sum "$f" | cut -d' ' -f1)
  want=${pinned_sha256[$name]:-}
  [ -z "$want" ] || [ "$sum" = "$want" ] || die "$f does not match its pinned SHA256 checksum"
  if [ -f "$dir/SHA256SUMS" ]; then
    want=$(awk -v n="$name" '$2 == n || $2 == "*" n {print $1; exit}' "$dir/SHA256SUMS")
    [ -z "$want" ] || [ "$sum" = "$want" ] || die "$f does not match $dir/SHA256SUMS"
  fi
}

# True when DIR holds every package named (as NAME_VERSION) for VERSION.
debs_in() {
  local dir=$1 version=$2 p
  shift 2
  for p in "$@"; do [ -f "$dir/${p}_${version}_amd64.deb" ] || return 1; done
}

# Sets up the private apt configuration: the sid suite of the machine's own archive, with
# its own lists and cache in $work; the system's apt sources and state are not touched.
apt_opts=()
private_apt() {
  [ ${#apt_opts[@]} -eq 0 ] || return 0
  local list parts codename uri
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial"
  sid_source "${list:-/etc/apt/sources.list}" "${parts:-/etc/apt/sources.list.d}" "$codename" \
    > "$work/sid.sources"
  if grep -qx "Signed-By: $default_keyring" "$work/sid.sources" && [ ! -f "$default_keyring" ]; then
    die "the distribution's archive keyring $default_keyring is missing (package debian-archive-keyring)"
  fi
  uri=$(awk '/^URIs:/ {print $2}' "$work/sid.sources")
  archive_uri=$uri
  apt_opts=(-o "Dir::Etc::SourceList=$work/sid.sources" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State=$work/state" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
            -o APT::Sandbox::User=root)
  say "reading the sid package lists of $uri"
  apt-get "${apt_opts[@]}" update -qq >/dev/null || die "could not read the sid package lists from $uri"
}

has_version() { apt-cache "${apt_opts[@]}" show "$1=$2" >/dev/null 2>&1; }

# Adapts one ggml binary to the older C and C++ libraries of this machine: drops the
# newer symbol versions, retargets the version needs the loader would refuse, and makes
# it need our compat library (found through RPATH). Works on a copy that then replaces
# the file, so a process that has it open keeps the old one; running it again changes
# nothing.
adapt() {
  local f=$1 rpath=$2 tmp=$1.qmre-tmp
  cp -p "$f" "$tmp"
  patchelf --clear-symbol-version sqrtf --clear-symbol-version __isoc23_strtol \
           --clear-symbol-version __isoc23_strtoul --clear-symbol-version __isoc23_strtoull "$tmp"
  python3 "$repo/scripts/elf_verneed_retarget.py" "$tmp" GLIBC_2.38 GLIBC_2.43 --to GLIBC_2.2.5 >/dev/null
  if [ "$cxx_adapt" = 1 ]; then
    patchelf --clear-symbol-version _ZSt21ios_base_library_initv "$tmp"
    python3 "$repo/scripts/elf_verneed_retarget.py" "$tmp" GLIBCXX_3.4.32 --to GLIBCXX_3.4.29 >/dev/null
  fi
  [[ $'\n'"$(patchelf --print-needed "$tmp")"$'\n' == *$'\n'libqmre_glibc_compat.so$'\n'* ]] ||
    patchelf --add-needed libqmre_glibc_compat.so "$tmp"
  patchelf --set-rpath "$rpath" "$tmp"
  mv -f "$tmp" "$f"
}

main() {
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local deps="$repo/.deps"
  local prefix="$deps/ggml"

  # --- Debian packages -------------------------------------------------------
  # (mesa-vulkan-drivers: a Vulkan driver that runs on the CPU, for GPU-path tests)
  local packages=(cmake g++ make pkg-config patchelf libgtest-dev libgmock-dev libbenchmark-dev
                  python3 ca-certificates libvulkan1 mesa-vulkan-drivers)
  local missing=() p
  for p in "${packages[@]}"; do
    if ! installed "$p"; then
      # python3 may come from elsewhere on this machine kind (pyenv)
      if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then continue; fi
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi

  # --- clang with libFuzzer and the sanitizers' runtimes, for the fuzz smoke -----------
  # (scripts/fuzz.sh skips the smoke, saying so, where they cannot be installed)
  local fuzz_packages=(clang libclang-rt-14-dev) fuzz_missing=()
  for p in "${fuzz_packages[@]}"; do
    installed "$p" || fuzz_missing+=("$p")
  done
  if [ ${#fuzz_missing[@]} -gt 0 ]; then
    say "installing ${fuzz_missing[*]} (for the fuzz smoke)"
    { apt_update && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${fuzz_missing[@]}" >/dev/null; } ||
      say "could not install ${fuzz_missing[*]}: the fuzz smoke will be skipped"
  fi

  # --- ggml --------------------------------------------------------------------
  local system_ggml
  system_ggml=$(pkg-config --modversion ggml 2>/dev/null || true)
  if [[ "$system_ggml" == 0.27.* ]]; then
    say "using the system ggml $system_ggml"
    if ! installed libggml0-backend-vulkan && ! compgen -G "/usr/lib/*/ggml/backends*/libggml-vulkan*.so" >/dev/null; then
      say "it has no Vulkan backend; to add one, install the distribution's package" \
          "libggml0-backend-vulkan of the same version (apt-get install libggml0-backend-vulkan)"
    fi
    return 0
  fi

  local stamp="$prefix/.qmre-ggml"
  local have_base=0 have_vulkan=0 vulkan_state="" version=""
  if [ -f "$stamp" ] && [ -f "$prefix/$libdir/cmake/ggml/ggml-config.cmake" ] &&
     compgen -G "$prefix/$libdir/libggml-base.so.*.*.*" >/dev/null; then
    have_base=1
    version=$(zcat "$prefix/usr/share/doc/libggml0/changelog.Debian.gz" 2>/dev/null |
              sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
    [ -n "$version" ] || version=$want_version
    vulkan_state=$(sed -n 's/^vulkan=//p' "$stamp")
    [ -f "$prefix/$vulkan_so" ] && have_vulkan=1
    if grep -qx "recipe=$recipe" "$stamp" && { [ "$have_vulkan" = 1 ] || [ "$vulkan_state" = unavailable ]; }; then
      say "ggml already unpacked in .deps/ggml ($(sed -n 's/^version=//p' "$stamp"), Vulkan backend: ${vulkan_state:-yes})"
      return 0
    fi
    say "bringing .deps/ggml up to date"
  fi

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # What has to be unpacked: the libraries and headers when there is no unpacked copy,
  # the Vulkan backend (of the same version) when it is missing.
  local need=()
  if [ "$have_base" = 0 ]; then
    need=(libggml0 libggml-dev libggml0-backend-vulkan)
    version=$want_version
  elif [ "$have_vulkan" = 0 ]; then
    need=(libggml0-backend-vulkan)
  fi

  local src="" from=""
  if [ ${#need[@]} -gt 0 ]; then
    if [ -n "${QMRE_GGML_DEBS:-}" ] && debs_in "$QMRE_GGML_DEBS" "$version" "${need[@]}"; then
      src=$(cd "$QMRE_GGML_DEBS" && pwd)
    elif [ -d "$repo/../shared/deps" ] && debs_in "$repo/../shared/deps" "$version" "${need[@]}"; then
      src=$(cd "$repo/../shared/deps" && pwd)
    else
      say "downloading ${need[*]} $version from the distribution archive"
      private_apt
      if [ "$have_base" = 0 ] && ! has_version libggml0 "$version"; then
        version=$(apt-cache "${apt_opts[@]}" policy libggml0 | awk '/Candidate:/ {print $2}')
        [ -n "$version" ] && [ "$version" != "(none)" ] || die "the archive has no libggml0 package"
        say "ggml $want_version is gone from the archive; taking $version"
        [[ "$version" == 0.27.* ]] || say "warning: $version is not of the 0.27 interface generation QMRE is written for"
      fi
      if ! has_version libggml0-backend-vulkan "$version"; then
        say "warning: the archive has no libggml0-backend-vulkan $version; going on without the Vulkan backend"
        local kept=()
        for p in "${need[@]}"; do [ "$p" = libggml0-backend-vulkan ] || kept+=("$p"); done
        need=(${kept[@]+"${kept[@]}"})
        vulkan_state=unavailable
      fi
      local specs=()
      for p in ${need[@]+"${need[@]}"}; do specs+=("$p=$version"); done
      mkdir -p "$work/dl"
      if [ ${#specs[@]} -gt 0 ]; then
        (cd "$work/dl" && apt-get "${apt_opts[@]}" download "${specs[@]}" >/dev/null) \
          || die "could not download ${specs[*]}"
      fi
      src=$work/dl
      from="the sid suite of $archive_uri"
    fi
  fi
  if [ ${#need[@]} -gt 0 ]; then
    local debs=()
    for p in "${need[@]}"; do
      debs+=("$src/${p}_${version//:/%3a}_amd64.deb")
      [ -f "${debs[-1]}" ] || die "${debs[-1]} is missing"
      check_deb "${debs[-1]}"
    done
    [ -n "$from" ] || from=$src
    say "unpacking ${need[*]} $version from $from"
    if [ "$have_base" = 0 ]; then
      rm -rf "$prefix"
      mkdir -p "$prefix"
    fi
    local deb
    for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$prefix"; done
  fi
  [ -f "$prefix/$vulkan_so" ] && vulkan_state=yes

  # --- C and C++ library adaptation -------------------------------------------
  # The packages are built against newer libraries than Debian 12's: they ask for
  # sqrtf@GLIBC_2.43, __isoc23_strtol/strtoul/strtoull@GLIBC_2.38 and (the Vulkan
  # backend) std::ios_base_library_init()@GLIBCXX_3.4.32. Where the libraries are older,
  # drop those symbol versions, retarget the version needs to ones they have, and supply
  # the functions from a small library of ours that the adapted files need.
  local glibc
  glibc=$(getconf GNU_LIBC_VERSION | awk '{print $2}')
  cxx_adapt=0
  local libstdcxx
  libstdcxx=$(ldconfig -p | awk '/libstdc\+\+\.so\.6 .*x86-64/ && !n++ {print $NF}')
  if [ -n "$libstdcxx" ] && ! grep -qa GLIBCXX_3.4.32 "$libstdcxx"; then cxx_adapt=1; fi
  local files=("$prefix/$libdir"/libggml-base.so.*.*.* "$prefix/$backends"/libggml-cpu-*.so)
  [ -f "$prefix/$vulkan_so" ] && files+=("$prefix/$vulkan_so")
  if [ "$(printf '%s\n2.43\n' "$glibc" | sort -V | head -1)" != 2.43 ] || [ "$cxx_adapt" = 1 ]; then
    say "adapting the ggml binaries to this machine's older C library ($glibc)$([ "$cxx_adapt" = 0 ] || echo ' and C++ library')"
    cc -O2 -shared -fPIC -o "$prefix/$libdir/libqmre_glibc_compat.so.tmp" "$repo/scripts/glibc_compat.c"
    mv -f "$prefix/$libdir/libqmre_glibc_compat.so.tmp" "$prefix/$libdir/libqmre_glibc_compat.so"
    local f
    for f in "${files[@]}"; do
      case $f in
        */backends0/*) adapt "$f" '$ORIGIN/../..' ;;
        *) adapt "$f" '$ORIGIN' ;;
      esac
    done
  fi
  # The loader must accept every adapted file: no missing library, version or symbol.
  local bad
  bad=$(for f in "${files[@]}"; do ldd -r "$f" 2>&1 | { grep -E 'not found|undefined symbol' || true; } | sed "s|^|$(basename "$f"): |"; done)
  [ -z "$bad" ] || die "ggml $version needs what this machine's libraries lack and the adaptation does not supply:"$'\n'"$bad"

  local old_from=""
  [ ! -f "$stamp" ] || old_from=$(sed -n 's/^source=//p; 1s/^[^=]* from //p' "$stamp")
  printf 'version=%s\nrecipe=%s\nvulkan=%s\nsource=%s\n' "$version" "$recipe" "${vulkan_state:-yes}" \
    "${from:-$old_from}" > "$stamp"
  say "ggml ready in .deps/ggml (Vulkan backend: ${vulkan_state:-yes})"
}

[[ "${BASH_SOURCE[0]}" != "$0" ]] || main "$@"
