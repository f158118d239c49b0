#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset for a bounded time over its seed
# corpus in fuzz/corpus/<target>/ (read only; new inputs go to a scratch
# directory). A crash, a leak or a broken property fails the run, with the
# input saved under build-fuzz/artifacts/. Seconds per target: $PLVCORE_FUZZ_SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${PLVCORE_FUZZ_SECONDS:-20}"
BIN=build-fuzz/bin
ART=build-fuzz/artifacts
mkdir -p "$ART"
failed=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  if [ ! -x "$BIN/$name" ]; then
    echo "missing fuzz target $BIN/$name" >&2
    failed+=("$name")
    continue
  fi
  scratch=$(mktemp -d)
  echo "== $name (${SECONDS_PER_TARGET}s) =="
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$BIN/$name" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$ART/$name-" "$scratch" "$seeds" >"$ART/$name.log" 2>&1; then
    tail -n 40 "$ART/$name.log"
    failed+=("$name")
  else
    grep -E "^stat::number_of_executed_units|^Done" "$ART/$name.log" || true
  fi
  rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $ART)" >&2
  exit 1
fi
