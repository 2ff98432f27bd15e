# Shortcuts over CMake presets. `make create` builds and starts create mode,
# `make test` runs every test suite (see tests/run-all).
.PHONY: build create apply test windows bench clean

build:
	cmake --preset default >/dev/null
	cmake --build --preset default

create: build
	./build/bin/create.exe

apply: build
	./build/bin/apply.exe

test:
	./tests/run-all

# The Windows programs, cross-built with MinGW-w64 (build-windows/bin).
windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# The benchmark against the peer delta tools (bench/RESULTS.md).
bench:
	./bench/run

clean:
	rm -rf build build-debug build-asan build-ci build-fuzz build-windows build-windows-i686
