# The Windows build: cross-compiled with MinGW-w64, its unit tests run under
# Wine (on a virtual display, so the real dialogs can be shown), its
# programs checked to need no DLL beyond Windows' own, and a create + apply
# round trip under Wine that must give the Linux build's bytes.
# In CI (CI=true) a missing tool fails the suite; elsewhere it skips (and
# without xvfb-run the test of the real dialogs skips).
set -eu
cd "$(dirname "$0")/../.."

missing=()
tools=(x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump i686-w64-mingw32-g++ wine wineboot wineserver)
[ "${CI:-}" != true ] || tools+=(xvfb-run)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "50-windows: missing ${missing[*]} (see .ci/packages/windows.txt)" >&2
    exit 1
  fi
  echo "50-windows: skipped, missing ${missing[*]}"
  exit 0
fi

# Everything Wine starts, from wineboot on, must see the same display: the
# desktop process of a prefix keeps the display it was started with.
if [ -z "${QUORVANTA_SUITE_DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  QUORVANTA_SUITE_DISPLAY=xvfb exec xvfb-run -a bash "$0" "$@"
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

cmake --preset windows -DQUORVANTA_WERROR=ON >/dev/null
cmake --build --preset windows -j "$jobs"
# The 32-bit programs are built, not run: that needs a 32-bit Wine.
cmake --preset windows-i686 -DQUORVANTA_WERROR=OFF >/dev/null
cmake --build --preset windows-i686 -j "$jobs" --target quorvanta_interactive windows_tests

# A bare Windows has none of MinGW's runtime DLLs: the programs must not
# need them.
for program in build-windows/bin/apply.exe build-windows/bin/create.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print tolower($3) }'); do
    case "$dll" in
      kernel32.dll | msvcrt.dll | comdlg32.dll | user32.dll) ;;
      *) echo "50-windows: $program needs $dll, which Windows does not ship" >&2; exit 1 ;;
    esac
  done
done

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Wine's first start in a new prefix takes a while; never wait for ever.
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "50-windows: wineboot failed or timed out" >&2; exit 1; }

ctest --test-dir build-windows --output-on-failure -j 4 --timeout 300

