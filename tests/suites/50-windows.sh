# The Windows build: cross-compiled with MinGW-w64, its unit tests run under
# Wine (on a virtual desktop on a virtual display, so the real dialogs and
# console windows can be shown), its programs checked to carry their
# resources and to need no DLL beyond Windows' own, and create + apply round
# trips under Wine, with names in more than one script, that must give the
# Linux build's bytes.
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
# The 32-bit programs are built, warnings as errors, not run: that needs a
# 32-bit Wine.
cmake --preset windows-i686 -DQUORVANTA_WERROR=ON >/dev/null
cmake --build --preset windows-i686 -j "$jobs" --target quorvanta quorvanta_interactive windows_tests

# A bare Windows has none of MinGW's runtime DLLs: no program (the test
# programs included) may need them.
for program in build-windows/bin/*.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print tolower($3) }'); do
    case "$dll" in
      kernel32.dll | msvcrt.dll | comdlg32.dll | user32.dll) ;;
      *) echo "50-windows: $program needs $dll, which Windows does not ship" >&2; exit 1 ;;
    esac
  done
done

# Every program carries its manifest (UTF-8 as its code page above all),
# its version information and its icon.
for program in build-windows/bin/create.exe build-windows/bin/apply.exe build-windows/bin/quorvanta.exe; do
  resources=$(x86_64-w64-mingw32-windres -i "$program" -O rc)
  for wanted in '<activeCodePage' '<dpiAwareness' 'Microsoft.Windows.Common-Controls' '<supportedOS' \
    'VALUE "ProductName", "Quorvanta"' 'VALUE "FileDescription"' 'VALUE "LegalCopyright"' 'RT_GROUP_ICON'; do
    grep -qF "$wanted" <<<"$resources" || { echo "50-windows: $program has no $wanted in its resources" >&2; exit 1; }
  done
done

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A failed run keeps its files (not Wine's prefix) for a look.
cleanup() {
  local status=$?
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  if [ "$status" -eq 0 ]; then rm -rf "$scratch"; else echo "50-windows: files kept in $scratch" >&2; fi
}
trap cleanup EXIT

# Wine's first start in a new prefix takes a while; never wait for ever.
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "50-windows: wineboot failed or timed out" >&2; exit 1; }
# One virtual desktop for every window, as a Windows screen is: Wine then
# places, activates and decorates the windows itself (the console windows'
# close buttons included), with no X window manager needed.
# (Read when Wine starts again: wait until the first start has ended.)
{
  timeout 300 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f &&
    timeout 300 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f &&
    timeout 300 wineserver -w
} >"$scratch/desktop.log" 2>&1 || { echo "50-windows: setting up the virtual desktop failed:" >&2; cat "$scratch/desktop.log" >&2; exit 1; }

ctest --test-dir build-windows --output-on-failure -j 4 --timeout 300


# One create + apply round trip under Wine with standard input redirected
# (so the line chooser answers the prompts: one path a line, then Enter for
# the waits), and the same on the Linux build: both must say the same on
# the console and write the same patch bytes, and both rebuilt files must
# be the new file.
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target quorvanta_interactive quorvanta
root=$(pwd)

inputs="$scratch/inputs"
mkdir -p "$inputs"
# An old file with every byte value (CR LF and Ctrl-Z included, which a
# text-mode stream would change), and a new file, larger than the build's
# 2 MiB window on it, made of moved and repeated pieces of the old one, new
# bytes and line ends.
head -c 3000000 /dev/urandom > "$inputs/old.bin"
{
  head -c 1000000 "$inputs/old.bin"
  head -c 3000 /dev/urandom
  tail -c +1500001 "$inputs/old.bin"
  printf 'line one\r\nline two\n\032\r\n'
  head -c 40000 "$inputs/old.bin" | tail -c 20000
} > "$inputs/new.bin"

# run_program FOLDER PROGRAM INPUT: runs PROGRAM (a path in the build) in
# FOLDER with INPUT as its standard input; its console goes to FOLDER/log.
run_program() {
  local folder=$1 program=$2 input=$3
  shift 3
  (cd "$folder" && printf '%b' "$input" | timeout 300 "$@" "$program" >"$folder/stdout" 2>>"$folder/log") || {
    echo "50-windows: $program in $folder failed (status $?); its console:" >&2
    cat "$folder/log" >&2
    return 1
  }
}

# The names are in two scripts, neither of them in one Windows code page:
# both builds record them in UTF-8 and show them alike.
old_name='café-old.bin'
new_name='日本-new.bin'
for side in linux windows; do
  mkdir -p "$scratch/$side"
  cp "$inputs/old.bin" "$scratch/$side/$old_name"
  cp "$inputs/new.bin" "$scratch/$side/$new_name"
done
create_input="$old_name\n$new_name\nout.patch\n\n"
apply_input="out.patch\n$old_name\nrebuilt.bin\n\n"
run_program "$scratch/linux" "$root/build/bin/create.exe" "$create_input"
run_program "$scratch/windows" "$root/build-windows/bin/create.exe" "$create_input" wine
cmp "$scratch/linux/out.patch" "$scratch/windows/out.patch" ||
  { echo "50-windows: the Windows build wrote other patch bytes than the Linux build" >&2; exit 1; }
grep -qF "|$old_name|$new_name|" "$scratch/windows/out.patch" ||
  { echo "50-windows: the patch does not record the names in UTF-8" >&2; exit 1; }
run_program "$scratch/linux" "$root/build/bin/apply.exe" "$apply_input"
run_program "$scratch/windows" "$root/build-windows/bin/apply.exe" "$apply_input" wine
for side in linux windows; do
  cmp "$inputs/new.bin" "$scratch/$side/rebuilt.bin" ||
    { echo "50-windows: the $side build did not rebuild the new file" >&2; exit 1; }
done
cmp "$scratch/linux/log" "$scratch/windows/log" ||
  { echo "50-windows: the two builds' consoles differ:" >&2; diff "$scratch/linux/log" "$scratch/windows/log" >&2; exit 1; }

# Updating the old file in place: Windows replaces a file only once no
# handle is open on it, so the old file must be closed before the commit.
run_program "$scratch/windows" "$root/build-windows/bin/apply.exe" "out.patch\n$old_name\n$old_name\n\n" wine
cmp "$inputs/new.bin" "$scratch/windows/$old_name" ||
  { echo "50-windows: updating the old file in place failed under Wine" >&2; exit 1; }
for side in linux windows; do
  leftovers=$(cd "$scratch/$side" && ls | grep -v -x -e "$old_name" -e "$new_name" -e out.patch -e rebuilt.bin -e log -e stdout || true)
  [ -z "$leftovers" ] || { echo "50-windows: left behind in the $side run: $leftovers" >&2; exit 1; }
done
for side in linux windows; do
  [ ! -s "$scratch/$side/stdout" ] || { echo "50-windows: the $side build wrote to standard output" >&2; exit 1; }
done

# A patch from an older copy of the tool on Windows records its names in
# the code page of that Windows (é as the one byte E9, which is not UTF-8):
# apply.exe reads them as Windows-1252, shows them in UTF-8, and its
# proposals (taken with empty lines) open and write the files of those
# names.
legacy="$scratch/legacy"
mkdir -p "$legacy/made" "$legacy/applied"
cp "$inputs/old.bin" "$legacy/made/$(printf 'caf\351-old.bin')"
cp "$inputs/new.bin" "$legacy/made/$(printf 'na\357ve-new.bin')"
run_program "$legacy/made" "$root/build/bin/create.exe" 'caf\351-old.bin\nna\357ve-new.bin\nold-copy.patch\n\n'
cp "$legacy/made/old-copy.patch" "$legacy/applied/"
cp "$inputs/old.bin" "$legacy/applied/café-old.bin"
run_program "$legacy/applied" "$root/build-windows/bin/apply.exe" 'old-copy.patch\n\n\n\n' wine
cmp "$inputs/new.bin" "$legacy/applied/naïve-new.bin" ||
  { echo "50-windows: the names of an older Windows patch did not name the files:" >&2; cat "$legacy/applied/log" >&2; exit 1; }
grep -qF 'orig-file "café-old.bin"' "$legacy/applied/log" ||
  { echo "50-windows: apply.exe did not show the older patch's names in UTF-8" >&2; exit 1; }

# quorvanta.exe takes names in any script too, and its checks of an output
# still see the files they name: an output that exists is refused without
# -f, and an input given as the output is refused even with it.
names="$scratch/names"
mkdir -p "$names"
cp "$inputs/old.bin" "$names/$old_name"
cp "$inputs/new.bin" "$names/$new_name"
(cd "$names" && timeout 300 wine "$root/build-windows/bin/quorvanta.exe" create -q "$old_name" "$new_name" 日本.patch </dev/null) ||
  { echo "50-windows: quorvanta.exe create failed on names in two scripts" >&2; exit 1; }
for refused in "$old_name $new_name 日本.patch" "-f $old_name $new_name $old_name"; do
  # shellcheck disable=SC2086  # the words of each case are its arguments
  if (cd "$names" && timeout 300 wine "$root/build-windows/bin/quorvanta.exe" create -q $refused </dev/null 2>/dev/null); then
    echo "50-windows: quorvanta.exe create $refused was not refused" >&2
    exit 1
  fi
done
cmp "$inputs/old.bin" "$names/$old_name" || { echo "50-windows: quorvanta.exe replaced its input" >&2; exit 1; }
(cd "$names" && timeout 300 wine "$root/build-windows/bin/quorvanta.exe" apply -q "$old_name" 日本-rebuilt.bin 日本.patch </dev/null) ||
  { echo "50-windows: quorvanta.exe apply failed on names in two scripts" >&2; exit 1; }
cmp "$inputs/new.bin" "$names/日本-rebuilt.bin" ||
  { echo "50-windows: quorvanta.exe did not rebuild the new file" >&2; exit 1; }

# Compressed patches: both builds of quorvanta write the same gzip bytes,
# and the interactive apply mode and quorvanta under Wine read them.
gz="$scratch/gzip"
mkdir -p "$gz"
cp "$inputs/old.bin" "$inputs/new.bin" "$gz/"
(cd "$gz" && "$root/build/bin/quorvanta" create -q -z old.bin new.bin linux.patch.gz) ||
  { echo "50-windows: quorvanta create -z failed on Linux" >&2; exit 1; }
(cd "$gz" && timeout 300 wine "$root/build-windows/bin/quorvanta.exe" create -q -z old.bin new.bin windows.patch.gz </dev/null) ||
  { echo "50-windows: quorvanta.exe create -z failed under Wine" >&2; exit 1; }
cmp "$gz/linux.patch.gz" "$gz/windows.patch.gz" ||
  { echo "50-windows: the Windows build compressed the patch to other bytes" >&2; exit 1; }
run_program "$gz" "$root/build-windows/bin/apply.exe" 'linux.patch.gz\nold.bin\nrebuilt.bin\n\n' wine
cmp "$inputs/new.bin" "$gz/rebuilt.bin" ||
  { echo "50-windows: apply.exe did not rebuild the new file from a compressed patch" >&2; exit 1; }
(cd "$gz" && timeout 300 wine "$root/build-windows/bin/quorvanta.exe" apply -q old.bin rebuilt2.bin linux.patch.gz </dev/null) ||
  { echo "50-windows: quorvanta.exe apply of a compressed patch failed under Wine" >&2; exit 1; }
cmp "$inputs/new.bin" "$gz/rebuilt2.bin" ||
  { echo "50-windows: quorvanta.exe did not rebuild the new file from a compressed patch" >&2; exit 1; }

echo "50-windows: Windows and Linux builds wrote the same $(wc -c <"$scratch/linux/out.patch")-byte patch"
