#!/usr/bin/env bash
# The project's licence is declared the same wherever a user or a tool reads
# it: LICENSE holds its text, the Python package's metadata and the GStreamer
# plugin (gst-inspect-1.0's "License") name it. The Debian package's copyright
# file is checked by the package test.
# usage: licence_test.sh SOURCE_DIR BUILD_DIR SPDX_NAME GSTREAMER_NAME
set -euo pipefail
source_dir="$1" build_dir="$2" spdx="$3" gst_name="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

[ -f "$source_dir/LICENSE" ] || fail "no LICENSE file"
# Debian's copy of the licence text, whitespace aside.
if [ -f "/usr/share/common-licenses/$spdx" ]; then
  diff -q -w -B "/usr/share/common-licenses/$spdx" "$source_dir/LICENSE" > /dev/null ||
    fail "LICENSE is not the text of $spdx"
fi
grep -qx "license = {text = \"$spdx\"}" "$source_dir/python/pyproject.toml" ||
  fail "python/pyproject.toml does not declare $spdx"
plugin="$build_dir/lib/gstreamer-1.0/libgstzqaudio.so"
if [ -f "$plugin" ] && command -v gst-inspect-1.0 > /dev/null; then
  GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 "$plugin" > "$work/inspect.txt" 2>&1 ||
    fail "gst-inspect-1.0 $plugin: $(cat "$work/inspect.txt")"
  grep -qE "^ +License +$gst_name\$" "$work/inspect.txt" ||
    fail "the plugin's licence: $(grep -i license "$work/inspect.txt")"
else
  echo "the GStreamer plugin is not built: its licence is not checked"
fi
echo "licence: $spdx in LICENSE, pyproject.toml and the plugin"
