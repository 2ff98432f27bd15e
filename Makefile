# Shortcuts over CMake presets. `make create` builds and starts create mode,
# `make test` runs every test suite (see tests/run-all).
#
# `make build` builds what a user needs (the programs and the library) and
# no tests; the test suites build the tests themselves.
.PHONY: build create apply test install deb windows windows-zip bench clean

PREFIX ?= /usr/local

build:
	cmake --preset default >/dev/null
	cmake --build --preset default

create: build
	./build/bin/create.exe

apply: build
	./build/bin/apply.exe

test:
	./tests/run-all

# Installs under PREFIX (default /usr/local): see packaging/CMakeLists.txt.
install: build
	cmake --install build --prefix "$(PREFIX)"

# The Debian packages in build-package/: quorvanta (the programs),
# libquorvanta2 (the shared library) and libquorvanta-dev (what a build
# against it needs), each <name>_<version>_<arch>.deb.
deb:
	cmake --preset package >/dev/null
	cmake --build --preset package
	cd build-package && cpack -G DEB

# The Windows programs, cross-built with MinGW-w64 (build-windows/bin).
windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target quorvanta_interactive quorvanta

# The Windows programs in a zip with a README.txt and the license
# (build-windows/quorvanta-<version>-windows-x86_64.zip).
windows-zip:
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target windows_zip

# The benchmark against the peer delta tools (bench/RESULTS.md).
bench:
	./bench/run

clean:
	rm -rf build build-debug build-asan build-ci build-fuzz build-package build-windows build-windows-i686
