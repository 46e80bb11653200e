# Front door of the project. `make demo` and `make test` do all the set-up on a fresh Debian machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: all deps build test test-normal test-asan test-tsan test-m32 test-armhf test-arm64 demo cluster-demo \
  format lint fuzz bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test in a normal build, again under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threaded scan tests under ThreadSanitizer, and the libraries, libamscanner.so and the unit tests
# for the device ABIs: 32-bit x86 (also under the sanitizers: pointer and length arithmetic that
# wraps only at 32 bits shows there), then 32- and 64-bit ARM, run under qemu-user with
# UndefinedBehaviorSanitizer (misaligned accesses, which ARM may fault on, included).
test: deps test-normal test-asan test-tsan test-m32 test-armhf test-arm64

test-normal:
	cmake -S . -B build $(CMAKE_FLAGS) -DAMSCAN_CLUSTER_TESTS=ON
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DAMSCAN_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DAMSCAN_SANITIZE=thread -DAMSCAN_BUILD_TOOLS=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -L threads

test-m32:
	cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=Debug -DAMSCAN_SANITIZE=address \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/m32-toolchain.cmake -DAMSCAN_BUILD_TOOLS=OFF
	cmake --build build-m32 -j $(JOBS)
	cd build-m32 && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST)

# cross_test(build suffix, toolchain file): a Debug build for the target under UBSan, its unit tests
# run through the toolchain's emulator.
define cross_test
	cmake -S . -B build-$(1) -DCMAKE_BUILD_TYPE=Debug -DAMSCAN_SANITIZE=undefined \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/$(2).cmake -DAMSCAN_BUILD_TOOLS=OFF
	cmake --build build-$(1) -j $(JOBS)
	cd build-$(1) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)
endef

test-armhf:
	$(call cross_test,armhf,arm-linux-gnueabihf)

test-arm64:
	$(call cross_test,arm64,aarch64-linux-gnu)

demo: build
	@bash scripts/demo $(BUILD)

# The demo packages scanned by a local Dask cluster (a scheduler and three workers on 127.0.0.1).
cluster-demo: demo
	/usr/bin/python3 cluster/demo.py $(BUILD)/cli/amscan $(BUILD)/demo

# libFuzzer runs of every fuzz target at once, FUZZ_SECONDS each (default 60).
fuzz: deps
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) bash fuzz/run-fuzzers

bench: build
	cmake --build $(BUILD) --target amscan_bench -j $(JOBS)
	$(BUILD)/bench/amscan_bench --benchmark_min_time=0.2
	$(BUILD)/bench/amscan_damaged_scan_bench 1000 $(JOBS)
	$(BUILD)/bench/amscan_scan_bench --benchmark_min_time=0.2
	/usr/bin/python3 bench/cluster_rate.py $(BUILD)/cli/amscan \
	  $(BUILD)/tools/damage/amscan_damaged_packages samples

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

lint: build
	git ls-files '*.cc' | grep -v '^fuzz/' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build build-asan build-tsan build-fuzz build-m32 build-armhf build-arm64
