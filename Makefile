# Thin wrapper over the CMake presets. `make test` and `make demo` work on a fresh Debian 12
# machine: both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-default test-asan test-tsan demo bench clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test-default: build
	ctest --preset default

test: test-default

demo: build
	bash tools/demo.sh

bench: build
	bash bench/run.sh

clean:
	rm -rf build
