# Short commands for the usual jobs; `make help` lists them. Each installs any
# missing Debian packages first. On a machine without make, `sh ./quickstart
# TARGET` installs the packages, make included, and then runs the target.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.DEFAULT_GOAL := help
.PHONY: help setup setup-test configure configure-test runtime build test scan install uninstall clean

help:
	@echo 'make scan           build what users run (library, zelm, every bundled family, the Python module); scan'
	@echo 'make test           build everything, tests included, and run the whole test suite'
	@echo 'make runtime        build what users run, without the tests, in $(BUILD)'
	@echo 'make build          build everything (library, tool, plug-ins, Python module, tests) in $(BUILD)'
	@echo 'make install        build, then install, stripped (cmake --install $(BUILD) --strip)'
	@echo 'make uninstall      remove what make install installed (its install_manifest.txt)'
	@echo 'make deb            build the Debian packages for /usr (in $(DEB_BUILD)): runtime and -dev'
	@echo 'make clean          remove $(BUILD)'
	@echo 'make setup          install the missing Debian packages the build needs'
	@echo 'make setup-test     also those the tests need, the peers they talk to included'
	@echo 'make test-asan      the whole suite under AddressSanitizer and UBSan (in $(ASAN_BUILD))'
	@echo 'make test-tsan      the whole suite under ThreadSanitizer (in $(TSAN_BUILD))'
	@echo 'make fuzz-smoke     run every fuzz target for FUZZ_TIME=$(FUZZ_TIME) s (in $(FUZZ_BUILD))'
	@echo 'make check-install  install into a temporary prefix; build and run the examples against it'
	@echo 'make check-fresh    run the quick start in a new minimal Debian 12 root (root only, slow)'
	@echo 'make check-deb      install, use and purge the packages in a new minimal Debian 12 root (root only)'

setup:
	@sh scripts/install-deps

setup-test:
	@sh scripts/install-deps --test

# The same build directory serves both: what users run is configured without
# the tests (which need packages of their own), and `make test` adds them.
configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZELM_BUILD_TESTS=OFF > /dev/null

configure-test: setup-test
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZELM_BUILD_TESTS=ON > /dev/null

# The build's output goes to a log; what is being built is shown as it goes,
# and the log's end when the build fails (scripts/build).
runtime: configure
	@sh scripts/build $(BUILD) $(JOBS)

build: configure-test
	@sh scripts/build $(BUILD) $(JOBS)

# Builds everything and runs the whole suite through ctest.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Scans the bundled simulated devices with what users run, then says how to
# run it from anywhere.
scan: runtime
	@$(BUILD)/bin/zelm scan
	@echo 'To run zelm and import zelm from this shell: export PATH="$(abspath $(BUILD))/bin:$$PATH" PYTHONPATH="$(abspath $(BUILD))/python"'

# Stripped: the bundled plug-ins' symbols alone are megabytes. Installing into
# a directory of the loader's cache (as root) refreshes the cache.
install: runtime
	@cmake --install $(BUILD) --strip

uninstall:
	@cmake --build $(BUILD) --target uninstall

clean:
	@rm -rf $(BUILD)

# --- sanitizer suites -------------------------------------------------------
# The whole suite again, built with AddressSanitizer and UndefinedBehavior-
# Sanitizer, or with ThreadSanitizer, each in its own build directory. Every
# test a folder under tests/ adds is included, since the sanitizer flags go on
# every target. The first report of any sanitizer aborts the process, so it
# fails the test that ran it even in a child process or a plug-in.
# Unoptimised: with the sanitizers, -O2 takes about five times as long to
# compile, and the suite spends its time in processes and files, not code.
SAN_BUILD_TYPE ?= Debug
SAN_JOBS ?= 2
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Plug-ins are unloaded for real under the sanitizers too (tests watch that).
# The loader of an AddressSanitizer build looks for leaks just before each
# unload, so a leak of plug-in code is reported with its symbols; the check at
# exit then fails the process for it.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
           UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
           LSAN_OPTIONS=print_suppressions=0
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:history_size=4

.PHONY: test-asan test-tsan

test-asan: setup-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=$(SAN_BUILD_TYPE) -DZELM_SANITIZE=address,undefined > /dev/null
	@$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j$(SAN_JOBS)
	@$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(SAN_JOBS)

test-tsan: setup-test
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=$(SAN_BUILD_TYPE) -DZELM_SANITIZE=thread > /dev/null
	@$(TSAN_ENV) cmake --build $(TSAN_BUILD) -j$(SAN_JOBS)
	@$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(SAN_JOBS)

# --- install check ----------------------------------------------------------
# Installs into a temporary prefix, then builds the examples outside the tree
# against it (CMake package and pkg-config) and runs them; see
# scripts/check-install. Builds in build-install, never in $(BUILD).
.PHONY: check-install

check-install: setup
	@JOBS=$(JOBS) scripts/check-install

# --- fuzzing ----------------------------------------------------------------
# Builds the fuzz targets with AFL++ in their own build directory and runs
# each for FUZZ_TIME seconds, FUZZ_JOBS at a time; fails when any found a
# crash or a hang. fuzz/README.md tells how to run them for longer.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 2

.PHONY: fuzz-build fuzz-smoke

# afl-g++-fast instruments through a GCC plug-in that refuses any GCC but the
# exact build it was made for; where the two differ (Debian 12's afl++ and
# its updated gcc-12 do), the classic afl-g++ instruments instead, without
# the persistent loop.
fuzz-build:
	@sh scripts/install-deps --fuzz
	@mkdir -p $(FUZZ_BUILD)
	@echo 'int main() {}' > $(FUZZ_BUILD)/compiler_probe.cpp
	@if AFL_QUIET=1 afl-g++-fast $(FUZZ_BUILD)/compiler_probe.cpp -o $(FUZZ_BUILD)/compiler_probe > /dev/null 2>&1; \
	 then cxx=afl-g++-fast; \
	 else cxx=afl-g++; echo "afl-g++-fast does not work with this GCC; using afl-g++ (one process per input)"; fi; \
	 AFL_QUIET=1 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$$cxx \
	   -DZELM_BUILD_FUZZERS=ON -DZELM_BUILD_TESTS=OFF -DZELM_BUILD_TOOLS=OFF > /dev/null
	@AFL_QUIET=1 cmake --build $(FUZZ_BUILD) -j$(SAN_JOBS)

fuzz-smoke: fuzz-build
	@fuzz/run --build $(FUZZ_BUILD) --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS) --out $(FUZZ_BUILD)/smoke

# --- the quick start on a new machine ---------------------------------------
# Bootstraps a minimal Debian 12 root (debootstrap, from the Debian archive),
# clones this repository's committed HEAD into it and runs the README's two
# quick-start commands there as a new user would, so that no install step
# can pass by finding a package already on this machine. Root only; see
# scripts/check-fresh (which installs debootstrap when it is missing).
.PHONY: check-fresh

check-fresh:
	@scripts/check-fresh

# --- Debian packages ----------------------------------------------------------
# Built in Release for /usr, without the tests, in a build directory of their
# own; the files the loader finds in its own directories carry no run-time
# path. Old packages are removed first, so that the directory holds exactly
# this build's. check-deb installs them with apt into a new minimal Debian 12
# root, uses them there and purges them; it also installs and uninstalls the
# build into /usr/local as `make install` does. Root only; see scripts/check-deb
# (CHECK_DEB_OPTIONS=--allow-unreachable-mirror passes when the Debian mirror
# cannot be reached, saying so).
DEB_BUILD ?= build-deb
.PHONY: deb check-deb

deb:
	@sh scripts/install-deps --deb
	@cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DZELM_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_RPATH=ON > /dev/null
	@sh scripts/build $(DEB_BUILD) $(JOBS)
	@rm -f $(DEB_BUILD)/*.deb
	@cd $(DEB_BUILD) && cpack -G DEB > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls -1 $(DEB_BUILD)/*.deb

check-deb: deb
	@DEB_BUILD=$(DEB_BUILD) scripts/check-deb $(CHECK_DEB_OPTIONS)
