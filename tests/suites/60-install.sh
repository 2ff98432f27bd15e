# Installing and packaging as users do it: the release build installed into
# a temporary prefix, its files checked and run from there (the launchers,
# the man pages, the bash completion, the desktop entries), the example
# updater built against the installed library twice (pkg-config and
# find_package) and run on a real pair, the Debian packages checked by
# lintian, installed, used and removed, and the Windows zip listed.
#
# dpkg -i changes the machine for real: it is done only as root, only when
# none of our packages and no unpackaged /usr/bin/quorvanta is there
# already, and the packages are removed and purged again whatever happens.
# In CI (CI=true) a missing tool fails the suite; elsewhere the part that
# needs it is skipped.
set -eu
cd "$(dirname "$0")/../.."
root=$PWD

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

scratch=$(mktemp -d)

# dpkg COMMAND...: dpkg, waiting up to 5 minutes for its lock when another
# job on the machine holds it (an apt-get install); its output in
# $scratch/dpkg.log.
dpkg_waiting() {
  local tries=150
  until dpkg "$@" >"$scratch/dpkg.log" 2>&1; do
    grep -q "lock" "$scratch/dpkg.log" && [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    sleep 2
  done
}

# The packages, set once the version is known: the library's is named after
# its soname.
packages=()
deb_installed=""
cleanup() {
  if [ -n "$deb_installed" ]; then
    dpkg_waiting --purge "${packages[@]}" || echo "60-install: could not remove the quorvanta packages" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "60-install: FAILED: $*" >&2
  exit 1
}

# needs TOOL... : true when every tool is there; otherwise fails in CI and
# says what is skipped elsewhere.
needs() {
  local missing="" tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  [ -z "$missing" ] && return 0
  if [ "${CI:-}" = true ]; then
    fail "missing tools:$missing (see .ci/packages/install.txt)"
  fi
  echo "60-install: skipping a part, missing tools:$missing"
  return 1
}

cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs" >/dev/null
prefix=$scratch/prefix
cmake --install build-package --prefix "$prefix" >/dev/null
version=$(build-package/bin/quorvanta --version | sed 's/^quorvanta //')
# The library's folder, as the package build chose it (the multiarch one).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' build-package/CMakeCache.txt)
echo "60-install: installed version $version into a temporary prefix (library in $libdir)"
packages=(quorvanta "libquorvanta${version%%.*}" libquorvanta-dev)

for file in bin/quorvanta bin/quorvanta-create bin/quorvanta-apply lib/quorvanta/apply.exe lib/quorvanta/create.exe \
    include/quorvanta.h "$libdir/libquorvanta.so" "$libdir/libquorvanta.so.${version%%.*}" "$libdir/libquorvanta.a" \
    "$libdir/pkgconfig/quorvanta.pc" "$libdir/cmake/Quorvanta/QuorvantaConfig.cmake" \
    "$libdir/cmake/Quorvanta/QuorvantaConfigVersion.cmake" \
    share/man/man1/quorvanta.1.gz share/man/man1/quorvanta-create.1.gz share/man/man1/quorvanta-apply.1.gz \
    share/man/man3/libquorvanta.3.gz share/bash-completion/completions/quorvanta \
    share/applications/quorvanta-create.desktop share/applications/quorvanta-apply.desktop \
    share/icons/hicolor/scalable/apps/quorvanta.svg share/doc/quorvanta/LICENSE; do
  [ -e "$prefix/$file" ] || fail "the install has no $file"
done
for program in bin/quorvanta bin/quorvanta-create bin/quorvanta-apply lib/quorvanta/apply.exe; do
  [ -x "$prefix/$program" ] || fail "$program is not executable"
done
grep -q "^prefix=$prefix\$" "$prefix/$libdir/pkgconfig/quorvanta.pc" || fail "quorvanta.pc does not name the prefix installed into"

# The shared library: versioned, and only the C API visible.
soname=$(objdump -p "$prefix/$libdir/libquorvanta.so" | awk '/SONAME/ { print $2 }')
[ "$soname" = "libquorvanta.so.${version%%.*}" ] || fail "the library's SONAME is '$soname'"
exported=$(nm -D --defined-only "$prefix/$libdir/libquorvanta.so" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sort)
expected=$(printf '%s\n' qv_apply_buffer qv_apply_file qv_applier_feed qv_applier_finish qv_applier_free \
  qv_applier_new qv_applier_new_file qv_applier_new_writer qv_applier_old_buffer qv_applier_old_file \
  qv_applier_old_reader qv_apply_tree qv_create_file qv_create_tree qv_free qv_options_init_size qv_recover_tree \
  qv_strerror qv_verify_tree qv_version qv_version_number | sort)
[ "$exported" = "$expected" ] || fail "the library exports other symbols than the C API: $(echo $exported)"

# The programs from the prefix, from another folder. Each launcher must
# start its own mode (the mode comes from the name the program is started
# by), also through a link to it.
work=$scratch/work
mkdir -p "$work"
cp build-package/bin/apply.exe "$work/old.bin"
cp build-package/bin/quorvanta "$work/new.bin"
"$prefix/bin/quorvanta" --version | grep -qx "quorvanta $version" || fail "quorvanta --version from the prefix"
ln -s "$prefix/bin/quorvanta-create" "$scratch/linked-create"
for launcher in "$prefix/bin/quorvanta-create" "$scratch/linked-create"; do
  rm -f "$work/Patch"
  (cd "$work" && printf 'old.bin\nnew.bin\n\n\n' | timeout 120 "$launcher") 2>"$scratch/create.log" ||
    fail "$launcher through a pipe: $(cat "$scratch/create.log")"
  head -1 "$scratch/create.log" | grep -q "This will CREATE a patch" || fail "$launcher did not start create mode"
  [ -s "$work/Patch" ] || fail "$launcher made no patch"
done
(cd "$work" && printf 'Patch\n\nrebuilt.bin\n\n' | timeout 120 "$prefix/bin/quorvanta-apply") 2>"$scratch/apply.log" ||
  fail "quorvanta-apply through a pipe: $(cat "$scratch/apply.log")"
head -1 "$scratch/apply.log" | grep -q "This will APPLY a patch" || fail "quorvanta-apply did not start apply mode"
cmp "$work/new.bin" "$work/rebuilt.bin" || fail "quorvanta-create and quorvanta-apply did not rebuild the new file"

# The man pages: rendered without a warning, each with the version of the
# programs beside it.
if needs man; then
  for page in man1/quorvanta.1.gz man1/quorvanta-create.1.gz man1/quorvanta-apply.1.gz man3/libquorvanta.3.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null) || fail "man -l $page failed"
    [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
    gzip -dc "$prefix/share/man/$page" | grep -q "^\.TH .* \"quorvanta $version\"" || fail "$page is not of version $version"
  done
fi

# Bash completion: the commands, files after a command, and exactly the
# options `quorvanta --help` lists, no more and no fewer.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quorvanta; printf "%s\n" "${COMPREPLY[@]}"' \
    complete "$prefix/share/bash-completion/completions/quorvanta" "$@"
}
[ "$(complete_words quorvanta cr | tr '\n' ' ')" = "create create-tree " ] || fail "completion of 'quorvanta cr'"
[ "$(cd "$work" && complete_words quorvanta apply old.b)" = old.bin ] || fail "completion of a file name after apply"
offered=$(for command in "" create apply info create-tree apply-tree verify-tree assemble; do
  complete_words quorvanta $command -
done | grep -v -x -e -- | sort -u)
listed=$("$prefix/bin/quorvanta" --help | grep -o -E '(^|[ [,])--?[a-zA-Z][-a-z]*' | sed 's/^[ [,]//' | sort -u)
[ "$offered" = "$listed" ] ||
  fail "completion offers other options than --help lists: $(diff <(echo "$offered") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"

# Desktop entries: each starts its mode in a terminal, through a launcher
# that is installed, and shows an icon that is installed.
for mode in create apply; do
  entry=$prefix/share/applications/quorvanta-$mode.desktop
  grep -qx "Terminal=true" "$entry" || fail "quorvanta-$mode.desktop does not start a terminal"
  grep -qx "Exec=quorvanta-$mode" "$entry" || fail "quorvanta-$mode.desktop does not start quorvanta-$mode"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -n "$icon" ] && [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "quorvanta-$mode.desktop names no installed icon ('$icon')"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "quorvanta-$mode.desktop is not a valid desktop entry"
  fi
done

# The example updater, built against the prefix both ways, updating a real
# pair (two programs of this build, which share the engines' code) in
# place; then refusing a damaged patch and leaving the file as it was.
"$prefix/bin/quorvanta" create -q "$work/old.bin" "$work/new.bin" "$work/update.patch"
head -c 1000 "$work/update.patch" >"$work/damaged.patch"
tail -c 40 "$work/update.patch" >>"$work/damaged.patch"
updaters=()
if needs cc pkg-config; then
  PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  export PKG_CONFIG_PATH
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/updater-pkg-config" examples/updater.c \
    $(pkg-config --cflags --libs quorvanta) -Wl,-rpath,"$prefix/$libdir" || fail "the updater does not build with pkg-config"
  # The static library needs nothing of ours beside it.
  # shellcheck disable=SC2046
  cc -std=c99 -o "$scratch/updater-static" examples/updater.c $(pkg-config --cflags quorvanta) \
    "$prefix/$libdir/libquorvanta.a" $(pkg-config --static --libs-only-l quorvanta | sed 's/-lquorvanta//') ||
    fail "the updater does not build with the static library"
  if ldd "$scratch/updater-static" | grep -q libquorvanta; then fail "the static updater needs the shared library"; fi
  updaters+=("$scratch/updater-pkg-config" "$scratch/updater-static")
  unset PKG_CONFIG_PATH
fi
cmake -S examples -B "$scratch/updater-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null ||
  fail "the updater's CMake project does not find the installed package"
cmake --build "$scratch/updater-cmake" >/dev/null || fail "the updater does not build with find_package"
updaters+=("$scratch/updater-cmake/updater")
for updater in "${updaters[@]}"; do
  cp "$work/old.bin" "$work/target.bin"
  "$updater" "$work/target.bin" "$work/update.patch" </dev/null >"$scratch/updater.log" 2>&1 ||
    fail "$updater failed: $(cat "$scratch/updater.log")"
  cmp "$work/new.bin" "$work/target.bin" || fail "$updater did not rebuild the new file in place"
  cp "$work/old.bin" "$work/target.bin"
  if "$updater" "$work/target.bin" "$work/damaged.patch" </dev/null >"$scratch/updater.log" 2>&1; then
    fail "$updater applied a damaged patch"
  fi
  grep -q "damaged.patch" "$scratch/updater.log" || fail "$updater's refusal does not name the patch: $(cat "$scratch/updater.log")"
  cmp "$work/old.bin" "$work/target.bin" || fail "$updater changed the file when it refused the patch"
  leftovers=$(cd "$work" && ls -A | grep -v -x -e old.bin -e new.bin -e Patch -e rebuilt.bin -e update.patch \
    -e damaged.patch -e target.bin || true)
  [ -z "$leftovers" ] || fail "$updater left files behind: $leftovers"
done
echo "60-install: the example updater built ${#updaters[@]} ways and updated a $(wc -c <"$work/new.bin")-byte file"

# The example that applies a patch read from a pipe as it arrives, built
# against the prefix both ways (the CMake project above builds it too), fed
# a compressed patch through a pipe.
"$prefix/bin/quorvanta" create -q -z "$work/old.bin" "$work/new.bin" "$work/update.patch.gz"
streamers=("$scratch/updater-cmake/stream_apply")
if needs cc pkg-config; then
  # shellcheck disable=SC2046
  PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/stream-pkg-config" \
    examples/stream_apply.c $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs quorvanta) \
    -Wl,-rpath,"$prefix/$libdir" || fail "stream_apply does not build with pkg-config"
  streamers+=("$scratch/stream-pkg-config")
fi
for streamer in "${streamers[@]}"; do
  rm -f "$work/streamed.bin"
  cat "$work/update.patch.gz" | "$streamer" "$work/old.bin" "$work/streamed.bin" >"$scratch/stream.log" 2>&1 ||
    fail "$streamer failed: $(cat "$scratch/stream.log")"
  cmp "$work/new.bin" "$work/streamed.bin" || fail "$streamer did not rebuild the new file from a pipe"
done
rm -f "$work/update.patch.gz" "$work/streamed.bin"
echo "60-install: the piped apply example built ${#streamers[@]} ways and rebuilt the file from a pipe"

# The Debian packages: the programs, the shared library and the development
# files, as Debian splits them. Every file of an install is in exactly one
# of them (a file whose install rule names no package's component would be
# in none), and lintian finds neither an error nor a warning in them.
if needs cpack dpkg dpkg-deb dpkg-shlibdeps man lintian; then
  (cd build-package && cpack -G DEB >"$scratch/cpack.log" 2>&1) || fail "cpack -G DEB: $(cat "$scratch/cpack.log")"
  debs=()
  for package in "${packages[@]}"; do
    deb=build-package/${package}_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "cpack made no $deb"
    debs+=("$deb")
  done
  dpkg-deb --contents "${debs[0]}" | grep -q '\./usr/lib/quorvanta/create\.exe -> apply\.exe' ||
    fail "the package has no lib/quorvanta/create.exe link"
  # --best sorts with libdivsufsort and --xz compresses with liblzma.
  depends=$(dpkg-deb -f "${debs[0]}" Depends)
  for library in libdivsufsort3 liblzma5; do
    [[ ", $depends" == *", $library "* || ", $depends," == *", $library,"* ]] ||
      fail "the package does not depend on $library: $depends"
  done

  # What each package holds, against the install into the prefix: the
  # Debian copyright and changelog files are the packages' own, the
  # LICENSE the plain install's (a package has the copyright file instead).
  for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||'
  done | grep -v -E '^share/doc/[^/]+/(copyright|changelog\.gz)$' | sort >"$scratch/packaged"
  dups=$(uniq -d "$scratch/packaged")
  [ -z "$dups" ] || fail "files in more than one package: $dups"
  (cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -v -x share/doc/quorvanta/LICENSE | sort) >"$scratch/installed"
  diff "$scratch/installed" "$scratch/packaged" >"$scratch/contents.diff" ||
    fail "the packages hold other files than the install (< install only, > packages only): $(cat "$scratch/contents.diff")"
  for deb in "${debs[@]}"; do
    package=$(dpkg-deb --field "$deb" Package)
    for file in copyright changelog.gz; do
      dpkg-deb --contents "$deb" | grep -q " \./usr/share/doc/$package/$file\$" ||
        fail "$package has no share/doc/$package/$file"
    done
  done
  # The development files need the library of their own version, whose
  # package is named after its soname.
  dpkg-deb --field "${debs[2]}" Depends | grep -q "\(^\|, \)${packages[1]} (= $version)\(,\|\$\)" ||
    fail "libquorvanta-dev does not depend on ${packages[1]} $version: $(dpkg-deb --field "${debs[2]}" Depends)"
  # The library's symbols file names exactly the functions it exports.
  symbols=$(dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./symbols | awk '/^ / { sub(/@.*/, "", $1); print $1 }' | sort)
  [ "$symbols" = "$exported" ] || fail "the symbols file names other functions than the library exports: $(echo $symbols)"

  lintian -I --pedantic --fail-on error,warning "${debs[@]}" >"$scratch/lintian.log" 2>&1 ||
    fail "lintian: $(grep -E '^[EW]: ' "$scratch/lintian.log" || cat "$scratch/lintian.log")"
  echo "60-install: lintian finds no errors or warnings in the packages ($(grep -c '^[IPX]: ' "$scratch/lintian.log") notes)"

  if [ "$(id -u)" != 0 ]; then
    echo "60-install: not root, the packages are built but not installed"
  elif dpkg-query -W -f '${Status}\n' "${packages[@]}" 2>/dev/null | grep -q " installed" || [ -e /usr/bin/quorvanta ]; then
    echo "60-install: quorvanta is already installed on this machine; the packages are not tried"
  else
    deb_installed=yes
    dpkg_waiting -i "${debs[@]}" || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
    quorvanta --version </dev/null | grep -qx "quorvanta $version" || fail "quorvanta --version after dpkg -i"
    MANWIDTH=80 man quorvanta </dev/null 2>/dev/null | grep -q "make and apply byte-level patches" ||
      fail "man quorvanta after dpkg -i"
    (cd "$work" && rm -f Patch && printf 'old.bin\nnew.bin\n\n\n' | timeout 120 quorvanta-create) 2>/dev/null ||
      fail "quorvanta-create from the package"
    [ -s "$work/Patch" ] || fail "quorvanta-create from the package made no patch"
    # The updater built against the installed development package, found by
    # pkg-config where the system looks, run against the installed library.
    if needs cc pkg-config; then
      # shellcheck disable=SC2046
      cc -std=c99 -o "$scratch/updater-system" examples/updater.c $(pkg-config --cflags --libs quorvanta) ||
        fail "the updater does not build against libquorvanta-dev"
      ldd "$scratch/updater-system" | grep -q " => \(/usr\)\?/$libdir/libquorvanta\.so\.${version%%.*} " ||
        fail "the updater does not load the packaged library: $(ldd "$scratch/updater-system" | grep quorvanta)"
      cp "$work/old.bin" "$work/target.bin"
      "$scratch/updater-system" "$work/target.bin" "$work/update.patch" </dev/null >"$scratch/updater.log" 2>&1 ||
        fail "the updater built against the package failed: $(cat "$scratch/updater.log")"
      cmp "$work/new.bin" "$work/target.bin" || fail "the updater built against the package did not rebuild the file"
    fi
    dpkg_waiting -r "${packages[@]}" || fail "dpkg -r: $(cat "$scratch/dpkg.log")"
    for file in /usr/bin/quorvanta /usr/bin/quorvanta-create /usr/lib/quorvanta /usr/include/quorvanta.h \
        "/usr/$libdir/libquorvanta.so.${version%%.*}" /usr/share/man/man1/quorvanta.1.gz; do
      [ ! -e "$file" ] || fail "dpkg -r left $file"
    done
    dpkg_waiting --purge "${packages[@]}" || fail "dpkg --purge: $(cat "$scratch/dpkg.log")"
    deb_installed=""
    for package in "${packages[@]}"; do
      if dpkg-query -W "$package" >/dev/null 2>&1; then fail "dpkg still knows $package after --purge"; fi
    done
    echo "60-install: the Debian packages installed, ran and were removed"
  fi
fi

# The Windows zip (the programs are cross-built by 50-windows as well).
if needs x86_64-w64-mingw32-g++; then
  make -s windows-zip >"$scratch/zip.log" 2>&1 || fail "make windows-zip: $(cat "$scratch/zip.log")"
  zip=build-windows/quorvanta-$version-windows-x86_64.zip
  [ -f "$zip" ] || fail "make windows-zip made no $zip"
  listing=$(cd "$scratch" && cmake -E tar tf "$root/$zip" | grep -v "/$" | sort | tr '\n' ' ')
  expected_listing="quorvanta-$version-windows-x86_64/LICENSE.txt quorvanta-$version-windows-x86_64/README.txt quorvanta-$version-windows-x86_64/apply.exe quorvanta-$version-windows-x86_64/create.exe quorvanta-$version-windows-x86_64/quorvanta.exe "
  [ "$listing" = "$expected_listing" ] || fail "the zip holds: $listing"
  echo "60-install: $zip holds the three programs, README.txt and LICENSE.txt"
fi
