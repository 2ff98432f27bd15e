# Shortcuts over CMake presets. `make create` builds and starts create mode,
# `make test` runs every test suite (see tests/run-all).
.PHONY: build create apply test asan clean

build:
	cmake --preset default >/dev/null
	cmake --build --preset default

create: build
	./build/bin/create.exe

apply: build
	./build/bin/apply.exe

test:
	./tests/run-all

clean:
	rm -rf build build-debug build-asan build-ci build-fuzz build-windows
