# The fuzz targets under libFuzzer: the `fuzz` preset built with clang, then
# each target in fuzz/corpus/<name>/ run for a bounded time (60 s each, or
# QUORVANTA_FUZZ_SECONDS) from its seed corpus. Any finding (crash, sanitizer
# report, leak, timeout, broken property) fails the suite; its input is kept
# in build-fuzz/findings/<name>/ to be replayed and turned into a seed.
# Every input has a time limit: an input of at most 8 KB that keeps a target
# busy longer is a finding, as it points at work that grows faster than the
# input (a create round trip of a few KB takes milliseconds, so one second is
# far beyond it even under the sanitizers).
# In CI (CI=true) a missing clang or fuzzer runtime fails the suite;
# elsewhere it skips.
set -eu
cd "$(dirname "$0")/../.."

seconds=${QUORVANTA_FUZZ_SECONDS:-60}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Can clang build and link a libFuzzer program with both sanitizers here?
probe_failed() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$scratch/probe.cpp"
  ! clang++ -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" >"$scratch/probe.log" 2>&1
}
if ! command -v clang++ >/dev/null 2>&1 || probe_failed; then
  if [ "${CI:-}" = true ]; then
    echo "40-fuzz: clang++ with libFuzzer and the sanitizers is missing (see .ci/packages/base.txt)" >&2
    cat "$scratch/probe.log" >&2 2>/dev/null || true
    exit 1
  fi
  echo "40-fuzz: skipped, clang++ with libFuzzer and the sanitizers is missing"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

# The targets' scratch files go to memory when it can: each run writes and
# syncs its files, and a disk makes that the slowest part of fuzzing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Seconds one input may take, per target.
input_seconds() {
  case "$1" in
    create_round_trip_fuzzer) echo 1 ;;
    *) echo 10 ;;
  esac
}

failed=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  program=build-fuzz/bin/$name
  if [ ! -x "$program" ]; then
    echo "40-fuzz: $name has a corpus but no program ($program)" >&2
    failed+=("$name")
    continue
  fi
  # New inputs go to a scratch corpus; the seeds in the repository stay as
  # they are.
  mkdir -p "$scratch/$name" build-fuzz/findings/"$name"
  limit=$(input_seconds "$name")
  echo "--- $name for $seconds s, at most $limit s an input"
  if "$program" -max_total_time="$seconds" -max_len=8192 -timeout="$limit" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$name"/ \
      "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$scratch/$name.log" || true
  else
    tail -60 "$scratch/$name.log"
    if grep -q 'ERROR: libFuzzer: timeout' "$scratch/$name.log"; then
      echo "40-fuzz: $name: an input took over $limit s; input in build-fuzz/findings/$name/" >&2
    else
      echo "40-fuzz: $name found a fault; input in build-fuzz/findings/$name/" >&2
    fi
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "40-fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
