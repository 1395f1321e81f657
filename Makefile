# Thin wrapper over the CMake presets. `make demo` and `make test` work on a fresh Debian 12
# machine that has only make and git: both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-default test-asan test-tsan test-fuzz test-package \
	test-release demo bench package check-fresh clean

all: build

deps:
	@bash tools/install-deps.sh all

# Configures preset $(1). Only when that fails (on a fresh machine: no cmake, or a library
# missing) are the packages of group $(2) installed and the preset configured again, so a
# machine that already has the libraries needs neither install-deps.sh nor sudo.
define configure
	@log=$$(mktemp); \
	if cmake --preset $(1) >"$$log" 2>&1; then \
		cat "$$log"; rm -f "$$log"; \
	elif command -v apt-get >/dev/null; then \
		rm -f "$$log"; echo "make: configuring $(1) failed; installing what is missing"; \
		bash tools/install-deps.sh $(2) && cmake --preset $(1); \
	else \
		cat "$$log"; rm -f "$$log"; exit 1; \
	fi
endef

build:
	$(call configure,default,build)
	cmake --build --preset default -j $(JOBS)

# Only what the demo runs: vesk-cli and vesk-mosaic (the WMS it fetches from is MapServer).
demo:
	$(call configure,default,build)
	cmake --build --preset default -j $(JOBS) --target vesk-cli vesk-mosaic
	bash tools/demo.sh

# Everything CI proves: the non-GUI tests under ASan+UBSan and under TSan, every fuzz target
# for a bounded time, the Debian package installed into a scratch tree and run, a packager's
# plain release build, then the whole suite in the normal build (last, so that the output
# ends with its summary).
FUZZ_SECONDS ?= 30

test: deps
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-package
	$(MAKE) --no-print-directory test-release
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

test-release:
	bash packaging/check-release.sh

# The README's two commands in a brand-new Debian 12 root (needs root; see the script).
check-fresh:
	bash tools/check-fresh.sh

bench: deps build
	bash bench/run.sh

# The Debian package, from the default build: build/package/vesk_<version>_<arch>.deb.
package: deps build
	cpack --config build/default/CPackConfig.cmake -B build/package

clean:
	rm -rf build
