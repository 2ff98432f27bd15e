# The graphical chooser for real: create mode on a terminal under a virtual
# X display, the files chosen in zenity's dialogs by typing into them as a
# person would, and the patch compared with the one the same files give
# through a pipe. A screenshot of every dialog, and of the screen when a
# step fails, is kept in build/gui-test/ and named in the log.
#
# Needs Xvfb, zenity, xdotool, ImageMagick's import and script (util-linux).
# In CI a missing tool is a failure; elsewhere the suite is skipped.
set -eu
cd "$(dirname "$0")/../.."

missing=""
for tool in Xvfb zenity xdotool import script cmp; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "30-gui: missing tools:$missing (listed in .ci/packages/gui.txt)" >&2
    exit 1
  fi
  echo "30-gui: skipped, missing tools:$missing"
  exit 0
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target quorvanta_interactive >/dev/null
bin=$PWD/build/bin
shots=$PWD/build/gui-test
rm -rf "$shots"
mkdir -p "$shots"
work=$(mktemp -d)
xvfb_pid=""
runner_pid=""

cleanup() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$runner_pid" ]; then kill "$runner_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "30-gui: FAILED: $*" >&2
  if [ -n "${DISPLAY:-}" ]; then
    import -window root "$shots/failure.png" 2>/dev/null && echo "screenshot of the failure: $shots/failure.png" >&2
    echo "windows on the screen:" >&2
    xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null >&2 || true
  fi
  echo "--- the terminal so far:" >&2
  cat "$shots/terminal.log" >&2 2>/dev/null || true
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
within() {
  local seconds=$1
  shift
  local tries=$((seconds * 5))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.2
  done
}

# The same two files in two folders: one for the pipe, one for the dialogs.
mkdir "$work/pipe" "$work/gui"
seq 1 3000 >"$work/pipe/old.bin"
{ echo "a new first line"; seq 1 1000; echo "a changed middle"; seq 1200 3000; } >"$work/pipe/new.bin"
cp "$work/pipe/old.bin" "$work/pipe/new.bin" "$work/gui/"

echo "30-gui: the patch through a pipe"
(cd "$work/pipe" && printf 'old.bin\nnew.bin\n\n\n' | timeout 60 "$bin/create.exe") 2>"$shots/pipe.log" ||
  fail "create.exe through a pipe: $(cat "$shots/pipe.log")"

echo "30-gui: starting Xvfb"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$work/display" 2>"$shots/xvfb.log" &
xvfb_pid=$!
within 15 test -s "$work/display" || fail "Xvfb did not start: $(cat "$shots/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"
# No accessibility bus here: don't let GTK wait for one.
export NO_AT_BRIDGE=1
within 15 xdotool getdisplaygeometry || fail "the display $DISPLAY does not answer"

# create.exe on a terminal (script gives it one), so that it picks the
# dialogs; the terminal's keyboard is the fifo.
mkfifo "$work/keys"
program=$(printf '%q' "$bin/create.exe")
(cd "$work/gui" && exec script -qfec "$program" /dev/null <"$work/keys" >"$shots/terminal.log" 2>&1) &
runner_pid=$!
exec 7>"$work/keys"

# The id of the visible window titled exactly $1, if there is one. A search
# can fail while another window is being destroyed; the caller asks again.
window_titled() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1
}

# choose TITLE SCREENSHOT [PATH]: waits for the dialog titled TITLE, types
# PATH into its location field (none: takes what the dialog proposes),
# keeps a screenshot and confirms with Enter.
choose() {
  local title=$1 shot=$2 path=${3:-}
  echo "30-gui: dialog \"$title\""
  local window="" started=$SECONDS
  while [ -z "$window" ]; do
    [ $((SECONDS - started)) -lt 60 ] || fail "no dialog titled \"$title\" within 60 s"
    sleep 0.2
    window=$(window_titled "$title")
  done
  sleep 0.5
  xdotool windowfocus --sync "$window" || fail "can't focus \"$title\""
  if [ -n "$path" ]; then
    xdotool key --clearmodifiers ctrl+l
    sleep 0.2
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 30 "$path"
  fi
  sleep 0.5
  import -window root "$shots/$shot.png" && echo "screenshot: $shots/$shot.png"
  xdotool key --clearmodifiers Return
  started=$SECONDS
  while [ -n "$(window_titled "$title")" ]; do
    [ $((SECONDS - started)) -lt 20 ] || fail "\"$title\" did not close"
    sleep 0.2
  done
}

choose "Select Original-version File" 1-old "$work/gui/old.bin"
choose "Select New-version File" 2-new "$work/gui/new.bin"
choose "Select Patch File to Create" 3-patch

within 60 grep -q "Patch Creation Complete" "$shots/terminal.log" || fail "the build did not complete"
echo >&7
within 20 sh -c "! kill -0 $runner_pid" || fail "create.exe did not end after Enter"
status=0
wait "$runner_pid" || status=$?
runner_pid=""
[ "$status" -eq 0 ] || fail "create.exe ended with status $status"

grep -q "patch file: $work/gui/Patch" "$shots/terminal.log" || fail "the proposed name \"Patch\" was not taken"
cmp "$work/pipe/Patch" "$work/gui/Patch" || fail "the patches made through the dialogs and through the pipe differ"
echo "30-gui: the dialogs gave the same patch as the pipe"
