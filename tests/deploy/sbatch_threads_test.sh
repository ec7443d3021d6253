#!/usr/bin/env bash
# The Slurm script's thread share: from --cpus-per-task (or the pod's CPUs) over the runs at once,
# a VANTREL_THREADS of the user's own left alone, and the runner given --jobs. A stand-in
# vantrel-av-batch prints what it was given. Usage: sbatch_threads_test.sh SOURCE_DIR
set -uo pipefail
script=$1/deploy/slurm/vantrel-av-batch.sbatch
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
cat >"$bin/vantrel-av-batch" <<'STANDIN'
#!/bin/sh
echo "threads=${VANTREL_THREADS:-unset} $*"
STANDIN
chmod +x "$bin/vantrel-av-batch"

failures=0
# expect WANT VAR=VALUE...: the script run with these settings starts the runner as WANT says.
expect() {
  local want=$1
  shift
  local got
  got=$(env -u VANTREL_THREADS -u SLURM_CPUS_PER_TASK -u VANTREL_CPUS -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX \
    VANTREL_BIN="$bin" VANTREL_DATA=/data "$@" bash "$script" 2>&1)
  if [[ $got != *"$want"* ]]; then
    echo "FAILED: with $* the runner got: $got (wanted $want)"
    failures=$((failures + 1))
  fi
}

expect "threads=4 transcribe --list /data/files.txt --out /data/results --jobs 2 " SLURM_CPUS_PER_TASK=8 VANTREL_BATCH_JOBS=2
expect "threads=2 " SLURM_CPUS_PER_TASK=7 VANTREL_BATCH_JOBS=3
expect "threads=1 " SLURM_CPUS_PER_TASK=2 VANTREL_BATCH_JOBS=4
expect "threads=4 " VANTREL_CPUS=4
expect "threads=3 " SLURM_CPUS_PER_TASK=8 VANTREL_THREADS=3
expect "threads=unset " VANTREL_BATCH_JOBS=2
expect "VANTREL_BATCH_JOBS is not a whole number above 0: x" VANTREL_BATCH_JOBS=x
expect "VANTREL_CPUS is not a whole number above 0: 4.5" VANTREL_CPUS=4.5

[ "$failures" -eq 0 ] || exit 1
echo "sbatch: the thread share follows the task's cores"
