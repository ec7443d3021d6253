#!/usr/bin/env bash
# Installs the build into an empty prefix and runs `masks` from there: the install tree alone must
# carry the networks, byte for byte as recorded, with their licence, and the installed program must
# find them there.
# Usage: check_install.sh CMAKE BUILD_DIR SOURCE_DIR   (exit 77: skipped)
set -euo pipefail
cmake=$1 build=$2 source=$3
fail() { echo "install: $*" >&2; exit 1; }
command -v ffmpeg >/dev/null 2>&1 || { echo "install: skipped, the ffmpeg command is needed to make the clips" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { tail -n 5 "$work/install.log" >&2; fail "cmake --install into $prefix failed"; }

(cd "$prefix/share/vantrel-av/models" &&
  sha256sum --check --quiet --strict "$source/models/selfie_segmentation/SHA256SUMS") ||
  fail "the installed networks in $prefix/share/vantrel-av/models are missing or differ from the recorded SHA-256"
[ -s "$prefix/share/doc/vantrel-av/selfie_segmentation/LICENSE" ] || fail "the networks' licence is not installed"

# A 4:3 clip takes the general network, a 16:9 one the landscape network.
for size in 64x48 128x72; do
  clip=$work/clip-$size.mp4 out=$work/masks-$size
  ffmpeg -loglevel error -f lavfi -i "testsrc=size=$size:rate=10" -t 1 -pix_fmt yuv420p "$clip"
  result=$(cd "$work" && env -u VANTREL_MODEL_DIR "$prefix/bin/vantrel-av" masks "$clip" --start 0 --end 0.5 --out "$out") ||
    fail "the installed vantrel-av masks failed on a $size clip"
  written=$(find "$out" -name '*.png' | wc -l)
  [ "$written" -gt 0 ] && [ "$result" = "{\"count\":$written}" ] ||
    fail "the installed vantrel-av masks printed $result and wrote $written masks for a $size clip"
  for png in "$out"/*.png; do
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG file"
  done
done
