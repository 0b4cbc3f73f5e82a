#!/usr/bin/env bash
# Checks the Debian package script/package built: its name and control fields, lintian (no errors), and its
# files extracted into a scratch root (check_tree.sh) with the release service origin.
#   tests/packaging/check_package.sh <package.deb>
set -euo pipefail
deb=$1
here=$(cd "$(dirname "$0")" && pwd)
status=0
fail() {
  echo "check_package: $*" >&2
  status=1
}

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[ "$(basename "$deb")" = "tarnwick-uploader_${version}_amd64.deb" ] || fail "unexpected file name $(basename "$deb")"
[ "$(field Package)" = tarnwick-uploader ] || fail "package name $(field Package)"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
# Computed by dpkg-shlibdeps from what the binary links, and DCMTK's package for its data dictionary.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for library in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libdcmtk17; do
  grep -Fqx "$library" <<<"$depends" || fail "Depends lacks $library: $(field Depends)"
done

echo "lintian:"
lintian --fail-on error --display-level '>=warning' "$deb" || fail "lintian reports errors"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
"$here/check_tree.sh" "$scratch" https://app.tarnwick.co "$version" || fail "the package's files"
exit $status
