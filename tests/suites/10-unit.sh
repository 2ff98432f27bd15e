# The whole test suite on the release build, warnings as errors.
set -eu
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
