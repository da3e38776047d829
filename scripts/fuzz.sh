#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each
# for a bounded time on a copy of its seed corpus (tests/fixtures/fuzz/<name>/),
# then replays every saved regression input. Fails on any crash, leak, hang
# or sanitizer report; the offending input is kept in build-fuzz/fuzz-artifacts/.
#
#   FUZZ_SECONDS=45   time per target
#   FUZZ_TARGETS="frame config import check discovery"
#   FUZZ_BUILD=build-fuzz  JOBS=$(nproc)
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-45}
targets=${FUZZ_TARGETS:-"frame config import check discovery"}
jobs=${JOBS:-$(nproc)}
fixtures=$root/tests/fixtures/fuzz

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DLUNVAR_FUZZ=ON -DLUNVAR_SANITIZE=OFF \
  -DLUNVAR_BUILD_TESTS=OFF -DLUNVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target lunvar_fuzz

# Corpora grow while fuzzing: work on copies (on tmpfs when there is one), so
# the repository stays as it is.
work=$(mktemp -d -p /dev/shm lunvar-fuzz.XXXXXX 2>/dev/null || mktemp -d -t lunvar-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts=$root/$build/fuzz-artifacts
mkdir -p "$artifacts"

failed=()
for t in $targets; do
  bin=$root/$build/fuzz/fuzz_$t
  corpus=$work/corpus-$t
  mkdir -p "$corpus"
  cp -r "$fixtures/$t/." "$corpus/"
  echo "== fuzz_$t: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$corpus" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "fuzz_$t FAILED; input kept in $artifacts/ (add it to tests/fixtures/fuzz/regressions/$t/)" >&2
    failed+=("$t")
    continue
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$t.log" | tr '\n' ' '
  echo
  # Saved inputs that once crashed a target: each must now run clean.
  regressions=$fixtures/regressions/$t
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$bin" -timeout=10 "$regressions"/* >"$work/$t-regressions.log" 2>&1; then
      tail -n 60 "$work/$t-regressions.log"
      echo "fuzz_$t: a regression input fails again" >&2
      failed+=("$t-regressions")
    fi
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: $targets"
