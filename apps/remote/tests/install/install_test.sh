#!/usr/bin/env bash
# Installs Remote into a temporary prefix, checks every installed file the way the desktop
# and its tools read it, then uninstalls and checks that only a foreign file is left.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

desktop_files="$source_dir/scripts/desktop-files"
"$desktop_files" install "$prefix" "$build_dir"
mapfile -t installed < <("$desktop_files" list "$prefix")
for file in "${installed[@]}"; do
  [[ -s "$file" ]] || fail "$file was not installed"
done
[[ ${#installed[@]} -eq 16 ]] || fail "expected 16 installed files, the list has ${#installed[@]}"

# The launcher validates and grants live network access to the installed program.
entry="$prefix/share/applications/io.kivo.remote.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qx "Exec=env REMOTE_LIVE_SESSIONS=1 $prefix/bin/remote" "$entry" || fail "the launcher's Exec line: $(grep Exec= "$entry")"
grep -qx "Icon=io.kivo.remote" "$entry" || fail "the launcher names another icon"

appstreamcli validate --no-net "$prefix/share/metainfo/io.kivo.remote.metainfo.xml" >/dev/null ||
  fail "appstreamcli refused the metadata"

for page in remote kivoctl; do
  manual="$prefix/share/man/man1/$page.1"
  warnings=$(groff -man -Tutf8 -ww "$manual" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "groff warns about $page.1: $warnings"
  shown=$(MANWIDTH=80 man -l "$manual" 2>/dev/null || true)
  [[ "$shown" == *NAME* ]] || fail "man cannot show $page.1"
done

# Each PNG is the size its folder names (the width and height fields of the PNG header).
for file in "${installed[@]}"; do
  [[ "$file" == *.png ]] || continue
  size=$(basename "$(dirname "$(dirname "$file")")")
  read -r -a header < <(od -An -tu1 -j16 -N8 "$file")
  width=$(((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3]))
  height=$(((header[4] << 24) | (header[5] << 16) | (header[6] << 8) | header[7]))
  [[ "${width}x${height}" == "$size" ]] || fail "$file is ${width}x${height}"
done

usage=$("$prefix/bin/kivoctl" --help || true)
[[ "$usage" == "usage: kivoctl"* ]] || fail "the installed kivoctl does not run"

# Uninstalling leaves what others put there.
touch "$prefix/share/applications/someone-else.desktop"
"$desktop_files" uninstall "$prefix"
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ "$left" == "./share ./share/applications ./share/applications/someone-else.desktop " ]] ||
  fail "after uninstalling: $left"

if ((failures > 0)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "install test passed"
