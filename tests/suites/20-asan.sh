# The whole test suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, halting at the first report.
set -eu
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset asan -DQUORVANTA_WERROR=ON >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
