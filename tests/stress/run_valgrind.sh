#!/usr/bin/env bash
# Runs a program under valgrind memcheck: any memory error or definite,
# indirect or possible leak fails the run. Exits 77 (the test's skip code) without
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
  --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
  --track-origins=yes --suppressions="$suppressions" "$@"
