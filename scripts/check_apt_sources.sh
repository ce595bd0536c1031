#!/usr/bin/env bash
# Checks how scripts/setup.sh finds the archive for its private sid source: on sample
# apt source folders written here (never the machine's own), it must take the first
# enabled binary source of the release that is not a security archive, keep its
# signed-by keys, and fail with a message when the sources name none.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# expect NAME WANT_STATUS WANT_URI WANT_SIGNED_BY_LINE
expect() {
  local name=$1 want_rc=$2 want_uri=$3 want_key=$4 out rc
  out=$(bash -c 'source "$1/setup.sh"; sid_source "$2/sources.list" "$2/parts" bookworm' _ \
        "$here" "$tmp/$name" 2>&1)
  rc=$?
  if [ "$want_rc" != 0 ]; then
    if [ "$rc" = 0 ] || [[ "$out" != *"name no Debian archive"* ]]; then
      echo "FAIL $name: expected the no-archive message, got ($rc): $out"; failed=1
    fi
    return
  fi
  if [ "$rc" != 0 ] || ! grep -qx "URIs: $want_uri" <<<"$out" || ! grep -qx "Suites: sid" <<<"$out" ||
     ! grep -qxF -- "$want_key" <<<"$out"; then
    echo "FAIL $name: got ($rc):"; echo "$out"; failed=1
  fi
}

mkdir -p "$tmp"/{empty,oneline,deb822,other}/parts

# nothing, or only files apt does not read
echo 'deb file:/srv/not-read bookworm main' > "$tmp/empty/parts/old.list.disabled"
expect empty 1 "" ""

# one-line format: comments, a security archive and a source package line come first
cat > "$tmp/oneline/sources.list" <<'EOF'
# deb file:/srv/commented bookworm main
deb file:/srv/debian-security bookworm-security main
deb-src file:/srv/sources bookworm main
deb [ arch=amd64 signed-by=/etc/apt/keyrings/local.gpg ] file:/srv/debian/ bookworm main # note
EOF
expect oneline 0 file:/srv/debian "Signed-By: /etc/apt/keyrings/local.gpg"

# deb822: another release's source first, a disabled stanza, then one with an inline key
cat > "$tmp/deb822/parts/00-other.sources" <<'EOF'
Types: deb
URIs: file:/srv/other
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/other.gpg
EOF
cat > "$tmp/deb822/parts/10-debian.sources" <<'EOF'
# disabled
Types: deb
URIs: file:/srv/off
Suites: bookworm
Enabled: no

Types: deb-src deb
URIs: cdrom:/media/cd file:/srv/inline
Suites: bookworm bookworm-updates
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----
EOF
expect deb822 0 file:/srv/inline " -----END PGP PUBLIC KEY BLOCK-----"

# without signed-by: the distribution's keyring; a suite name of the release counts too
echo 'deb file:/srv/other cloud-sdk-bookworm main' > "$tmp/other/parts/a.list"
echo 'deb file:/srv/stable stable main' > "$tmp/other/parts/b.list"
expect other 0 file:/srv/stable "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"

[ "$failed" = 0 ] && echo "apt source checks: 4 passed, 0 failed" || exit 1
