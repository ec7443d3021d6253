#!/usr/bin/env bash
# One task of an array job running vantrel-av-batch over a file list; each task takes its share
# of the list from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT. Submit as many tasks as shards:
#
#   VANTREL_DATA=/shared/vantrel sbatch --array=0-15 deploy/slurm/vantrel-av-batch.sbatch
#
# Settings are environment variables (sbatch passes the submitting shell's environment on), with
# the defaults below. The container image runs this same script as a Kubernetes Indexed Job
# (deploy/kubernetes/), where JOB_COMPLETION_INDEX and VANTREL_SHARDS pick the share.
#SBATCH --job-name=vantrel-av
#SBATCH --array=0-3
#SBATCH --cpus-per-task=4
#SBATCH --output=vantrel-av-%A_%a.log
set -euo pipefail

# Shared folder holding the list, the results and the model cache (a path every node sees).
: "${VANTREL_DATA:=$HOME/vantrel}"
# One input path per line.
: "${VANTREL_LIST:=$VANTREL_DATA/files.txt}"
# DIR/<name>.json per input and DIR/index.jsonl.
: "${VANTREL_OUT:=$VANTREL_DATA/results}"
# The model cache lives in $VANTREL_CACHE/CorvaAudio/Models: shared and writable (the first task
# fills it, the others wait on its lock), or filled beforehand and read-only on every node.
: "${VANTREL_CACHE:=$VANTREL_DATA/cache}"
: "${VANTREL_COMMAND:=transcribe}"
# The command's own options, such as "--no-diarize" or "--fps 2".
: "${VANTREL_OPTIONS:=}"
# Inputs run at once inside one task (vantrel-av-batch --jobs).
: "${VANTREL_BATCH_JOBS:=1}"
# Cores of one task: --cpus-per-task under Slurm; a Kubernetes Job gives its pods' CPU request.
slurm_cpus=${SLURM_CPUS_PER_TASK:-}
: "${VANTREL_CPUS:=$slurm_cpus}"
: "${VANTREL_RETRIES:=2}"
: "${VANTREL_TIMEOUT:=3600}"
# Shards of an Indexed Job (its completions); a Slurm array counts its own tasks.
: "${VANTREL_SHARDS:=1}"
# Where vantrel-av-batch is installed; empty: found on PATH.
: "${VANTREL_BIN:=}"
# REGISTRY_URL, when set, names the model hub or a local-hub --root mirror; leave it unset with a
# complete read-only cache and no hub access.

export XDG_DATA_HOME="$VANTREL_CACHE"
# Each run takes an equal share of the task's cores (VANTREL_THREADS, unless given), so the runs
# at once fit the allocation even where Slurm does not bind tasks to their CPUs.
case $VANTREL_BATCH_JOBS in '' | *[!0-9]* | 0) echo "VANTREL_BATCH_JOBS is not a whole number above 0: $VANTREL_BATCH_JOBS" >&2; exit 1 ;; esac
if [ -z "${VANTREL_THREADS:-}" ] && [ -n "$VANTREL_CPUS" ]; then
  case $VANTREL_CPUS in *[!0-9]* | 0) echo "VANTREL_CPUS is not a whole number above 0: $VANTREL_CPUS" >&2; exit 1 ;; esac
  threads=$((VANTREL_CPUS / VANTREL_BATCH_JOBS))
  export VANTREL_THREADS=$((threads > 0 ? threads : 1))
fi
batch=vantrel-av-batch
[ -n "$VANTREL_BIN" ] && batch="$VANTREL_BIN/vantrel-av-batch"
shard=()
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] && [ -n "${JOB_COMPLETION_INDEX:-}" ]; then
  shard=(--shard-count "$VANTREL_SHARDS")
fi

# shellcheck disable=SC2086 # the command's options are words of their own
exec "$batch" "$VANTREL_COMMAND" --list "$VANTREL_LIST" --out "$VANTREL_OUT" $VANTREL_OPTIONS \
  --jobs "$VANTREL_BATCH_JOBS" --retries "$VANTREL_RETRIES" --timeout "$VANTREL_TIMEOUT" "${shard[@]}"
