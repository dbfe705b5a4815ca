# Thin wrapper around CMake. The main build tree is build/; the sanitizer,
# fuzzing, benchmark and package builds have trees of their own.
#
# Every target first installs the Debian packages it needs that are missing
# (packaging/install-deps.sh, with the lists in packaging/), so on a fresh
# Debian machine `make demo` and `make test` do the whole set-up.
BUILD         ?= build
ASAN_BUILD    ?= build-asan
FUZZ_BUILD    ?= build-fuzz
BENCH_BUILD   ?= build-bench
PACKAGE_BUILD ?= build-package
CMAKE         ?= cmake
CPACK         ?= cpack
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
WERROR        ?= OFF
CMAKE_FLAGS   ?=
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS  ?= 600

# The shared library's recorded ABI (packaging/check-abi.sh).
ABI_RECORD ?= capi/libmsgbase.abi

# The package lists (one Debian package a line).
PACKAGES_BUILD   ?= packaging/packages-build.txt
PACKAGES_BENCH   ?= packaging/packages-bench.txt
PACKAGES_FUZZ    ?= packaging/packages-fuzz.txt
PACKAGES_PACKAGE ?= packaging/packages-package.txt
INSTALL_DEPS     := sh packaging/install-deps.sh

# The CMake generator for tree $(1): GENERATOR if given, else Ninja when it is
# installed. Expanded with the recipe, so after the deps-* prerequisite has
# installed the packages; a tree that is already configured keeps the
# generator it has.
GENERATOR ?=
generator = $(or $(GENERATOR),$(shell test -f $(1)/CMakeCache.txt || \
  ! command -v ninja >/dev/null 2>&1 || echo "-G Ninja"))

.PHONY: all deps deps-fuzz deps-bench deps-package build test demo asan stress fuzz bench \
        install package abi-update clean

all: build

deps:
	@$(INSTALL_DEPS) $(PACKAGES_BUILD)
deps-fuzz:
	@$(INSTALL_DEPS) $(PACKAGES_BUILD) $(PACKAGES_FUZZ)
deps-bench:
	@$(INSTALL_DEPS) $(PACKAGES_BUILD) $(PACKAGES_BENCH)
deps-package:
	@$(INSTALL_DEPS) $(PACKAGES_BUILD) $(PACKAGES_PACKAGE)

build: deps
	$(CMAKE) -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDUNMARK_WERROR=$(WERROR) $(CMAKE_FLAGS)
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh examples/demo/run-demo.sh $(BUILD)

# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole test suite run there.
asan: deps
	$(CMAKE) -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug \
	  -DDUNMARK_SANITIZE=ON -DDUNMARK_WERROR=$(WERROR) $(CMAKE_FLAGS)
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The crash, concurrency and fault-injection tests at full size.
stress: build
	cd $(BUILD) && DUNMARK_STRESS=full ctest --output-on-failure -L heavy

# A libFuzzer campaign of FUZZ_SECONDS per target (clang).
fuzz: deps-fuzz
	CXX=clang++ $(CMAKE) -S . -B $(FUZZ_BUILD) $(call generator,$(FUZZ_BUILD)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUNMARK_FUZZ=ON -DDUNMARK_TESTS=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run-campaign.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The benchmarks and their table of ratios (not tests: nothing asserts a time).
bench: deps-bench
	$(CMAKE) -S . -B $(BENCH_BUILD) $(call generator,$(BENCH_BUILD)) -DCMAKE_BUILD_TYPE=Release \
	  -DDUNMARK_BENCH=ON -DDUNMARK_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	sh bench/run-bench.sh $(BENCH_BUILD)

install: build
	$(CMAKE) --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian packages $(PACKAGE_BUILD)/dunmark_<version>_<arch>.deb (the
# programs), libmsgbase1_<version>_<arch>.deb (the shared library) and
# libmsgbase-dev_<version>_<arch>.deb (headers, archive, link name): the
# `make install` files under /usr, built with Debian's compiler and linker
# flags (dpkg-buildflags, all hardening on) and stripped. The shared library
# is first compared with its recorded ABI (packaging/check-abi.sh: a removed
# function fails the build); packaging/check-package.sh then checks the
# packages, installing and removing them in a scratch root only.
package: deps-package
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all \
	  SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct 2>/dev/null || date +%s)}; \
	$(CMAKE) -S . -B $(PACKAGE_BUILD) $(call generator,$(PACKAGE_BUILD)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DDUNMARK_TESTS=OFF \
	  -DDUNMARK_WERROR=$(WERROR) \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	$(CMAKE) --build $(PACKAGE_BUILD) -j $(JOBS)
	sh packaging/check-abi.sh check $(ABI_RECORD) $(PACKAGE_BUILD)/capi/libmsgbase.so.1
	cd $(PACKAGE_BUILD) && $(CPACK) -G DEB
	sh packaging/drop-ldconfig-scripts.sh "$$(ls -t $(PACKAGE_BUILD)/libmsgbase1_*.deb | head -n 1)"
	sh packaging/check-package.sh "$$(ls -t $(PACKAGE_BUILD)/dunmark_*.deb | head -n 1)" \
	  "$$(ls -t $(PACKAGE_BUILD)/libmsgbase1_*.deb | head -n 1)" \
	  "$$(ls -t $(PACKAGE_BUILD)/libmsgbase-dev_*.deb | head -n 1)" \
	  "$$(ls -t $(PACKAGE_BUILD)/python3-msgbase_*.deb | head -n 1)"

# Records the ABI of the shared library as built now in $(ABI_RECORD), the
# record `make package` compares the library with (abidw, abigail-tools):
# after a change to the C interface that the ABI promise allows (README).
abi-update: deps-package build
	sh packaging/check-abi.sh update $(ABI_RECORD) $(BUILD)/capi/libmsgbase.so.1

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(PACKAGE_BUILD)
