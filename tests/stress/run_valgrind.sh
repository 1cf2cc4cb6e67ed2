#!/usr/bin/env bash
# Runs a program under valgrind memcheck: any memory error or definite or
# indirect leak fails the run. Exits 77 (the test's skip code) without
# valgrind.
#   usage: run_valgrind.sh SUPPRESSIONS PROGRAM [ARGS...]
set -euo pipefail
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind not installed: skipped"
  exit 77
fi
suppressions="$1"
shift
exec valgrind --quiet --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --track-origins=yes --suppressions="$suppressions" "$@"
