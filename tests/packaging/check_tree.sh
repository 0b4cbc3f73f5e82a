#!/usr/bin/env bash
# Checks an installed tree: a package extracted into a scratch root, or `cmake --install` into one. Exactly the
# expected files; a desktop entry and AppStream metadata that validate and name what is installed; icons of
# the size their folder says; release notes for this version; and a binary that starts from there.
#   tests/packaging/check_tree.sh <root> <service origin> <version>
set -euo pipefail
root=$1 origin=$2 version=$3
id=co.tarnwick.uploader
usr=$root/usr
status=0
fail() {
  echo "check_tree: $*" >&2
  status=1
}

expected=(
  usr/bin/tarnwick-uploader
  "usr/share/applications/$id.desktop"
  usr/share/doc/tarnwick-uploader/changelog.gz
  usr/share/doc/tarnwick-uploader/copyright
  "usr/share/icons/hicolor/128x128/apps/$id.png"
  "usr/share/icons/hicolor/256x256/apps/$id.png"
  "usr/share/icons/hicolor/32x32/apps/$id.png"
  "usr/share/icons/hicolor/512x512/apps/$id.png"
  usr/share/man/man1/tarnwick-uploader.1.gz
  "usr/share/metainfo/$id.metainfo.xml"
)
found=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if ! diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(printf '%s\n' "$found") >&2; then
  fail "the tree holds other files than expected (<: missing, >: not expected)"
fi

for size in 32 128 256 512; do
  icon="$usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  file "$icon" | grep -q "PNG image data, $size x $size," || fail "$icon is not $size by $size pixels"
done

desktop="$usr/share/applications/$id.desktop"
desktop-file-validate "$desktop" | grep -v ': hint: ' >&2 && fail "desktop entry: see above"
grep -qx "Exec=tarnwick-uploader" "$desktop" || fail "the desktop entry does not start the installed binary"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry does not name the installed icons"

metainfo="$usr/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >/dev/null || {
  appstreamcli validate --no-net "$metainfo" >&2 || true
  fail "AppStream metadata: see above"
}
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metadata does not name the desktop entry"
# The release notes are written by hand for each version, newest first; the version and the day come from
# the build (project() and the manual page's date), so a new version without its notes fails here.
released=$(zcat "$usr/share/man/man1/tarnwick-uploader.1.gz" | sed -n 's/^\.TH [^"]*"\([^"]*\)".*/\1/p')
newest=$(grep -o '<release [^>]*>' "$metainfo" | head -1)
[ "$newest" = "<release version=\"$version\" date=\"$released\">" ] ||
  fail "the metadata's newest release is $newest, not $version of $released"
changelog=$(zcat "$usr/share/doc/tarnwick-uploader/changelog.gz")
head -1 <<<"$changelog" | grep -q "^tarnwick-uploader ($version) " || fail "the changelog's newest entry is not $version"
changelog_day=$(date -u -d "$(sed -n 's/^ -- .*>  //p' <<<"$changelog" | head -1)" +%F)
[ "$changelog_day" = "$released" ] || fail "the changelog's newest entry is of $changelog_day, not $released"
zcat "$usr/share/man/man1/tarnwick-uploader.1.gz" | grep -q "\"Tarnwick Uploader $version\"" ||
  fail "the manual page is not that of $version"

# A look at the version needs no display and no session bus, and leaves no file behind.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
said=$(env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" "$usr/bin/tarnwick-uploader" --version) ||
  fail "--version ended with status $?"
[ "$said" = "Tarnwick Uploader $version ($origin)" ] || fail "--version said \"$said\""
[ -z "$(ls -A "$home")" ] || fail "--version left files in the home folder: $(ls -A "$home")"

exit $status
