#!/usr/bin/env bash
# Times two builds of vantrel-av against each other on the same inputs in one session, runs
# alternating, and checks that their outputs are byte for byte the same.
# Usage: bench/cores/compare.sh OLD_BIN_DIR NEW_BIN_DIR [RUNS] [HOUR_TURNS]
#   *_BIN_DIR hold vantrel-av (and, for NEW, local-hub, make-oracle-asr, make-oracle-sortformer,
#   make-demo-sample); each binary finds its segmentation model in ../share/vantrel-av/models.
#   RUNS (default 5) runs per program and case; figures are medians. HOUR_TURNS (default 1260)
#   sets the length of the synthesised recording (about an hour).
set -euo pipefail
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
runs=${3:-5}
turns=${4:-1260}
work=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cores=$(nproc)
astronaut=/usr/lib/python3/dist-packages/skimage/data/astronaut.png

ff() { ffmpeg -nostdin -v error -y "$@"; }
# A person moving over a grey field, so masks and faces have something to find.
if [ -f "$astronaut" ]; then
  ff -f lavfi -i color=c=gray:s=1280x720:r=30:d=20 -loop 1 -i "$astronaut" \
    -filter_complex "[1]scale=600:600[s];[0][s]overlay=x='200+t*20':y=60:shortest=1" \
    -pix_fmt yuv420p -c:v libx264 -preset veryfast "$work/clip.mp4"
else
  ff -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 -pix_fmt yuv420p -c:v libx264 -preset veryfast \
    "$work/clip.mp4"
fi
ff -i "$work/clip.mp4" -frames:v 1 -c:v libx264 -pix_fmt yuv420p "$work/one.mp4"
ff -f lavfi -i color=c=white:s=1280x720:r=30:d=10 \
  -vf "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Quarterly report 2026':fontsize=48:x=100+t*10:y=200,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Revenue grew by 12 percent':fontsize=36:x=120:y=400" \
  -pix_fmt yuv420p -c:v libx264 -preset veryfast "$work/text.mp4"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# case name, command arguments (the binary is prepended); records wall and CPU seconds per run.
measure() {
  local name=$1
  shift
  for r in $(seq "$runs"); do
    for side in old new; do
      local bin=$old
      [ $side = new ] && bin=$new
      local args=("${@//@OUT@/$work/masks-$side}")
      rm -rf "$work/masks-$side"
      local t0 t1
      t0=$(date +%s.%N)
      /usr/bin/time -f "%U %S" -o "$work/cpu" "$bin/vantrel-av" "${args[@]}" > "$work/$name-$side.json" \
        2> "$work/$name-$side.err" || { echo "failed: $side ${args[*]}" >&2; cat "$work/$name-$side.err" >&2; exit 1; }
      t1=$(date +%s.%N)
      echo "$(echo "$t1 - $t0" | bc) $(awk '{print $1 + $2}' "$work/cpu")" >> "$work/$name-$side.times"
    done
  done
  if ! cmp -s "$work/$name-old.json" "$work/$name-new.json"; then
    echo "$name: outputs differ" >&2
    exit 1
  fi
  if [ -d "$work/masks-old" ]; then
    diff -r "$work/masks-old" "$work/masks-new" > /dev/null || { echo "$name: mask files differ" >&2; exit 1; }
  fi
  for side in old new; do
    wall=$(awk '{print $1}' "$work/$name-$side.times" | median)
    cpu=$(awk '{print $2}' "$work/$name-$side.times" | median)
    printf '%-24s %-4s wall %8.3f s  cpu %8.2f s  busy %5.1f %% of %d cores  %s\n' "$name" $side "$wall" "$cpu" \
      "$(echo "100 * $cpu / $wall / $cores" | bc -l)" "$cores" "$(head -c 60 "$work/$name-$side.json")"
  done
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $cores cores; $runs runs each, alternating"

export VANTREL_NO_PROGRESS=1
measure masks-720p masks "$work/clip.mp4" --start 0 --end 20 --out @OUT@
measure faces-one-frame faces "$work/one.mp4"
measure faces-fps30-720p faces "$work/clip.mp4" --fps 30
measure text-fps2 text "$work/text.mp4"

# An hour of two speakers in tone words, served by the local hub from formula-written models.
"$new/make-oracle-asr" "$work/hub" > /dev/null
"$new/make-oracle-sortformer" "$work/hub" > /dev/null
"$new/make-demo-sample" "$work/hour.wav" "$turns" 2> /dev/null
"$new/local-hub" --root "$work/hub" --port 0 --port-file "$work/port" --log "$work/hub.log" > /dev/null 2>&1 &
hub_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
export REGISTRY_URL="http://127.0.0.1:$(cat "$work/port")"
export XDG_DATA_HOME="$work/data"
"$new/vantrel-av" transcribe "$work/hour.wav" > /dev/null  # fills the cache
echo "recording: $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/hour.wav") s"
measure transcribe-no-diarize transcribe "$work/hour.wav" --no-diarize
measure transcribe-diarize transcribe "$work/hour.wav"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
