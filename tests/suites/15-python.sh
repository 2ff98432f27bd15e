# The Python module (python/) as a user installs it: offline, with the
# machine's own setuptools, into a scratch virtual environment, then its
# tests (pytest) against the library of the release build, named by
# QUORVANTA_LIBRARY.
#
# The interpreter is Debian's /usr/bin/python3 on purpose: it is the one
# whose pytest, setuptools and wheel .ci/packages/python.txt installs (a
# python3 earlier on PATH, such as a pyenv one, may have none of them).
# QUORVANTA_PYTHON names another. In CI (CI=true) a missing module fails
# the suite; elsewhere the suite is skipped.
set -eu
cd "$(dirname "$0")/../.."
root=$PWD
python=${QUORVANTA_PYTHON:-/usr/bin/python3}

if ! "$python" -c 'import pytest, setuptools, venv, wheel' 2>/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "15-python: FAILED: $python lacks pytest, setuptools, venv or wheel (see .ci/packages/python.txt)" >&2
    exit 1
  fi
  echo "15-python: skipped: $python lacks pytest, setuptools, venv or wheel"
  exit 0
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target quorvanta_library >/dev/null
library=$(readlink -f "$root/build/src/capi/libquorvanta.so")
export QUORVANTA_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The module is installed from a copy, so that the build leaves nothing in
# the tree; --no-index and --no-build-isolation: nothing is fetched.
cp -r python "$scratch/source"
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check \
  "$scratch/source" || { echo "15-python: FAILED: the module does not install offline" >&2; exit 1; }
installed=$(cd "$scratch" && "$scratch/venv/bin/python" -c 'import quorvanta; print(quorvanta.__file__)' 2>&1 ||
  true)
case $installed in
  "$scratch/venv/"*) ;;
  *) echo "15-python: FAILED: the installed module does not import: $installed" >&2; exit 1 ;;
esac
echo "15-python: installed offline with $("$python" --version), library $library"

cd "$scratch"
"$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$root/python/tests"
