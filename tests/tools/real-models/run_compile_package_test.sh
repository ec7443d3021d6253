#!/usr/bin/env bash
# Runs compile_package_test.py in the converter's Python environment (scripts/python-env makes it;
# scripts/test does so before the suite). Without it the test fails, saying so.
# Usage: run_compile_package_test.sh SOURCE_DIR ML_RUN
set -euo pipefail
source_dir=$1
ml_run=$2
# Without it, python-env --check says in one line where it looked and how to make it.
env_dir=$("$source_dir/scripts/python-env" --check)
# Conversions use a few threads each; the suite runs beside other tests.
export OMP_NUM_THREADS=2
exec "$env_dir/bin/python" "$source_dir/tests/tools/real-models/compile_package_test.py" "$ml_run"
