# Thin wrapper over the CMake presets. `make test` and `make demo` work on a fresh Debian 12
# machine: both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-default test-asan test-tsan test-fuzz test-package demo bench package clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Everything CI proves: the non-GUI tests under ASan+UBSan and under TSan, every fuzz target
# for a bounded time, the Debian package installed into a scratch tree and run, then the
# whole suite in the normal build (last, so that the output ends with its summary).
FUZZ_SECONDS ?= 30

test: deps
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-package
	$(MAKE) --no-print-directory test-default

test-default: build
	ctest --preset default

# The sanitizer runs leave out the soak and the 512 x 512 whole-block job: both take minutes
# even in the normal build, and neither finds more under a sanitizer than the shorter jobs.
SANITIZER_EXCLUDE = --label-exclude soak -E FullBlockOfTinyTiles

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan $(SANITIZER_EXCLUDE)

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan $(SANITIZER_EXCLUDE)

test-fuzz: deps
	bash tools/run-fuzzers.sh $(FUZZ_SECONDS)

test-package: build
	bash packaging/check-install.sh

demo: build
	bash tools/demo.sh

bench: build
	bash bench/run.sh

# The Debian package, from the default build: build/package/vesk_<version>_<arch>.deb.
package: build
	cpack --config build/default/CPackConfig.cmake -B build/package

clean:
	rm -rf build
