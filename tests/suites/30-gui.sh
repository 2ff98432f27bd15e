# The graphical chooser for real: create mode under a virtual X display,
# first on a terminal, then as a desktop launcher starts it (standard input
# from /dev/null), the files chosen in zenity's dialogs by typing into them
# as a person would, and the patch compared with the one the same files
# give through a pipe. On the desktop the save dialog must ask before it
# replaces an existing file, and the run must end with its message in a
# window. A screenshot of every dialog, and of the screen when a step
# fails, is kept in build/gui-test/ and named in the log.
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
desktop_pid=""

cleanup() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$runner_pid" ]; then kill "$runner_pid" 2>/dev/null || true; fi
  if [ -n "$desktop_pid" ]; then kill "$desktop_pid" 2>/dev/null || true; fi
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
  if [ -s "$shots/desktop.log" ]; then
    echo "--- the desktop run's standard error so far:" >&2
    cat "$shots/desktop.log" >&2
  fi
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

# The same two files in three folders: one for the pipe, two for the
# dialogs. The desktop's folder already has a "Patch", to be replaced.
mkdir "$work/pipe" "$work/gui" "$work/desk"
seq 1 3000 >"$work/pipe/old.bin"
{ echo "a new first line"; seq 1 1000; echo "a changed middle"; seq 1200 3000; } >"$work/pipe/new.bin"
cp "$work/pipe/old.bin" "$work/pipe/new.bin" "$work/gui/"
cp "$work/pipe/old.bin" "$work/pipe/new.bin" "$work/desk/"
echo "an older patch" >"$work/desk/Patch"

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

# The id of the visible window titled "Quorvanta" that a zenity showing
# information owns, if there is one.
information_window() {
  local id pid
  for id in $(xdotool search --onlyvisible --name '^Quorvanta$' 2>/dev/null); do
    pid=$(xdotool getwindowpid "$id" 2>/dev/null) || continue
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- --info; then
      echo "$id"
      return
    fi
  done
}

# Every visible window's id, sorted.
visible_windows() {
  xdotool search --onlyvisible --name '.*' 2>/dev/null | sort
}

# When the last dialog closed (nanoseconds; empty before the first).
closed_at=""

# wait_dialog TITLE: waits for the dialog titled TITLE and sets $window.
# Logs how long the screen was empty since the last dialog closed.
wait_dialog() {
  local title=$1
  window=""
  local started=$SECONDS
  while [ -z "$window" ]; do
    [ $((SECONDS - started)) -lt 60 ] || fail "no dialog titled \"$title\" within 60 s"
    sleep 0.1
    window=$(window_titled "$title")
  done
  if [ -n "$closed_at" ]; then
    echo "30-gui: dialog \"$title\", $((($(date +%s%N) - closed_at) / 1000000)) ms after the last one closed"
  else
    echo "30-gui: dialog \"$title\""
  fi
}

# wait_closed TITLE: waits for the dialog titled TITLE to go.
wait_closed() {
  local title=$1 started=$SECONDS
  while [ -n "$(window_titled "$title")" ]; do
    [ $((SECONDS - started)) -lt 20 ] || fail "\"$title\" did not close"
    sleep 0.1
  done
  closed_at=$(date +%s%N)
}

# choose TITLE SCREENSHOT [PATH]: waits for the dialog titled TITLE, types
# PATH into its location field (none: takes what the dialog proposes),
# keeps a screenshot and confirms with Enter.
choose() {
  local title=$1 shot=$2 path=${3:-}
  wait_dialog "$title"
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
  wait_closed "$title"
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

# The desktop: standard input from /dev/null, as a launcher or a file
# manager gives it; no terminal at all.
echo "30-gui: create.exe started as from a desktop launcher"
(cd "$work/desk" && exec "$bin/create.exe" </dev/null >"$shots/desktop.log" 2>&1) &
desktop_pid=$!
closed_at=""
choose "Select Original-version File" 4-desktop-old "$work/desk/old.bin"
wait_dialog "Select New-version File"
sleep 0.5
xdotool windowfocus --sync "$window" || fail "can't focus \"Select New-version File\""
xdotool key --clearmodifiers ctrl+l
sleep 0.2
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "$work/desk/new.bin"
sleep 0.5
xdotool key --clearmodifiers Return
wait_closed "Select New-version File"

# The save dialog proposes "Patch", which exists: Enter must bring up the
# question over the dialog, not replace the file at once.
wait_dialog "Select Patch File to Create"
sleep 0.5
xdotool windowfocus --sync "$window" || fail "can't focus \"Select Patch File to Create\""
before=$(visible_windows)
xdotool key --clearmodifiers Return
within 10 sh -c "[ \"\$(xdotool search --onlyvisible --name '.*' 2>/dev/null | sort)\" != \"$before\" ]" ||
  fail "no question came up before an existing file was replaced"
sleep 0.5
[ -n "$(window_titled "Select Patch File to Create")" ] || fail "the save dialog closed without asking"
import -window root "$shots/6-desktop-replace.png" && echo "screenshot: $shots/6-desktop-replace.png"
[ "$(cat "$work/desk/Patch")" = "an older patch" ] || fail "the existing patch changed before the question was answered"
# Enter answers "Replace".
xdotool key --clearmodifiers Return
wait_closed "Select Patch File to Create"

# The end: "Patch Creation Complete" in a window of its own, with the file
# written and its size. The build's progress window has the same title and
# may still be on the screen when the message is written, so the window
# that counts is told by its program's arguments, not by its title.
within 60 grep -q "Patch Creation Complete" "$shots/desktop.log" || fail "the build did not complete"
window=""
started=$SECONDS
while [ -z "$window" ]; do
  [ $((SECONDS - started)) -lt 60 ] || fail "no information window titled \"Quorvanta\" within 60 s of the build"
  sleep 0.1
  window=$(information_window)
done
echo "30-gui: dialog \"Quorvanta\" (information), $((($(date +%s%N) - closed_at) / 1000000)) ms after the last one closed"
sleep 0.5
import -window root "$shots/7-desktop-complete.png" && echo "screenshot: $shots/7-desktop-complete.png"
xdotool windowfocus --sync "$window" || fail "can't focus the completion window"
xdotool key --clearmodifiers Return
within 20 sh -c "! kill -0 $desktop_pid" || fail "create.exe did not end after its last window"
status=0
wait "$desktop_pid" || status=$?
desktop_pid=""
[ "$status" -eq 0 ] || fail "create.exe from the desktop ended with status $status"
grep -q "Patch Creation Complete" "$shots/desktop.log" || fail "standard error lacks the completion message"
cmp "$work/pipe/Patch" "$work/desk/Patch" || fail "the patch made from the desktop differs from the pipe's"
echo "30-gui: from the desktop the dialogs, the question and the last window came up, and the same patch"
