#!/usr/bin/env bash
# The bash completion as a user's Tab meets it: commands, options by command, nothing offered twice.
# Usage: completion_test.sh SOURCE_DIR. Exits 77 (skipped) without bash-completion.
set -uo pipefail
lib=/usr/share/bash-completion/bash_completion
[ -r "$lib" ] || { echo "skipped: bash-completion is not installed ($lib)"; exit 77; }
# shellcheck disable=SC1090
source "$lib"
# shellcheck disable=SC1091
source "$1/packaging/bash-completion/vantrel-av"
cd "$(mktemp -d)" || exit 1
touch talk.wav talk.json && mkdir masks

failures=0
# expect "LINE" "WORDS": completing LINE (its last word is the one being completed, empty after a
# trailing space) offers exactly WORDS, in any order.
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local fn
  fn=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  want=$(printf '%s\n' $want | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line' offers [$got], not [$want]"
    failures=$((failures + 1))
  fi
}

expect "vantrel-av " "transcribe faces masks text"
expect "vantrel-av masks talk.wav --start 1 " "--end --out"
expect "vantrel-av masks talk.wav --out m" "masks"
expect "vantrel-av transcribe talk.wav --no-diarize " ""
expect "vantrel-av-batch f" "faces"
expect "vantrel-av-batch faces --list talk.json --jobs 2 " "--out --shard --shard-count --retries --timeout --fps"
expect "vantrel-av-batch transcribe --no-diarize --" "--list --out --jobs --shard --shard-count --retries --timeout"
expect "vantrel-av-export r" "rttm"
expect "vantrel-av-export srt " "talk.json masks"
expect "vantrel-av-export srt talk.json --out x.srt " "--file-id"
expect "vantrel-av-report talk.wav --transcribe talk.json --" "--faces --text --masks --masks-start --out --help --version"
expect "vantrel-av-report talk.wav --masks " "masks"
expect "ml-run --fusion " "on off"
expect "ml-run b --input a=1.npy --profile --" "--function --input --out --repeat --threads --fusion"
expect "local-hub --root masks --also-bind 127.0.0.2 --redirect --" \
  "--port --bind --port-file --page-size --log --faults --redirect-host --lfs-threshold --also-bind --max-connections \
   --header-timeout --exit-with-parent --help --version"
expect "vantrel-av-local-hub --exit-w" "--exit-with-parent"

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases offer what they should"
