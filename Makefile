# Thin wrapper around CMake. The main build tree is build/; the sanitizer,
# fuzzing and benchmark builds have trees of their own.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
CMAKE       ?= cmake
GENERATOR   := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
WERROR      ?= OFF
CMAKE_FLAGS ?=
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 600

.PHONY: all build test demo asan stress fuzz bench install clean

all: build

build:
	$(CMAKE) -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDUNMARK_WERROR=$(WERROR) $(CMAKE_FLAGS)
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh examples/demo/run-demo.sh $(BUILD)

# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole test suite run there.
asan:
	$(CMAKE) -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DDUNMARK_SANITIZE=ON -DDUNMARK_WERROR=$(WERROR) $(CMAKE_FLAGS)
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The crash, concurrency and fault-injection tests at full size.
stress: build
	cd $(BUILD) && DUNMARK_STRESS=full ctest --output-on-failure -L heavy

# A libFuzzer campaign of FUZZ_SECONDS per target (needs clang).
fuzz:
	CXX=clang++ $(CMAKE) -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDUNMARK_FUZZ=ON -DDUNMARK_TESTS=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run-campaign.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The benchmarks and their table of ratios (not tests: nothing asserts a time).
bench:
	$(CMAKE) -S . -B $(BENCH_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	  -DDUNMARK_BENCH=ON -DDUNMARK_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	sh bench/run-bench.sh $(BENCH_BUILD)

install: build
	$(CMAKE) --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
