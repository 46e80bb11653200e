# Front door of the project. `make demo` and `make test` do all the set-up on a fresh Debian machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure --timeout 600 -j $(JOBS)

PREFIX ?= /usr/local
DEMO_BUILD ?= build-demo
# The builds `make test` runs, each a test-<name> target.
TEST_BUILDS = normal asan tsan m32 armhf arm64 warnings device
# The device libraries: build-device/<abi>/jni/libamscanner.so for each Android ABI.
DEVICE_DIR ?= build-device
DEVICE_ABIS ?= arm64-v8a armeabi-v7a x86 x86_64
ANDROID_API ?= 24

.PHONY: all deps build install test test-normal test-asan test-tsan test-m32 test-armhf test-arm64 \
  test-warnings test-device device-libs aar demo cluster-demo format format-check lint fuzz bench clean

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
# Each build runs even when an earlier one failed; the last lines say which passed.
test: deps
	@failed=0; summary=""; \
	for b in $(TEST_BUILDS); do \
	  if $(MAKE) --no-print-directory test-$$b; then r=PASS; else r=FAIL; failed=1; fi; \
	  case $$b in normal) d="normal build (build/)";; asan) d="ASan+UBSan (build-asan/)";; \
	    tsan) d="ThreadSanitizer (build-tsan/)";; m32) d="32-bit x86, ASan+UBSan (build-m32/)";; \
	    armhf) d="32-bit ARM, UBSan, qemu (build-armhf/)";; \
	    arm64) d="64-bit ARM, UBSan, qemu (build-arm64/)";; \
	    warnings) d="GCC Release, clang: built, not run";; \
	    device) d="device libraries ($(DEVICE_DIR)/)";; \
	    *) d=$$b;; esac; \
	  summary="$$summary$$(printf '%-40s %s' "$$d" "$$r")\n"; \
	done; \
	printf '\n== make test\n'"$$summary"; \
	if [ $$failed -eq 0 ]; then echo "overall PASS"; else echo "overall FAIL"; exit 1; fi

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

# The builds a user may make beside the tested ones, built but not run: a plain Release build
# (-O3) with GCC, and clang 14 Release and RelWithDebInfo builds. Every build stops on a warning.
test-warnings: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j $(JOBS)
	CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release
	cmake --build build-clang -j $(JOBS)
	CC=clang CXX=clang++ cmake -S . -B build-clang-rwdi -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-clang-rwdi -j $(JOBS)

# The device libraries, one per Android ABI: a Release libamscanner.so with libdeflate and
# libsodium compiled in from Debian's source packages (scripts/device-deps, built once and kept in
# $(DEVICE_DIR)/<abi>/deps). Without ANDROID_NDK_HOME the host's cross toolchains build them for
# glibc Linux of each ABI's instruction set; with it, the NDK's toolchain builds them for Android.
ifdef ANDROID_NDK_HOME
device_toolchain = -DCMAKE_TOOLCHAIN_FILE=$(ANDROID_NDK_HOME)/build/cmake/android.toolchain.cmake \
  -DANDROID_ABI=$(1) -DANDROID_PLATFORM=android-$(ANDROID_API)
else
device_toolchain = $(device_toolchain_$(1))
endif
device_toolchain_arm64-v8a = -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
device_toolchain_armeabi-v7a = -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# clang and lld for all four, as the NDK builds them: GCC's code for x86 is a quarter larger.
device_clang = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
device_toolchain_x86 = -DCMAKE_TOOLCHAIN_FILE=cmake/m32-toolchain.cmake $(device_clang)
device_toolchain_x86_64 = $(device_clang)

# device_lib(abi): the dependencies and the library of one ABI. A build folder configured with
# another toolchain is configured afresh.
define device_lib
	AMSCAN_ANDROID_API=$(ANDROID_API) JOBS=$(JOBS) bash scripts/device-deps $(1) $(DEVICE_DIR)
	@if [ "$$(cat $(DEVICE_DIR)/$(1)/.toolchain 2>/dev/null)" != "$(call device_toolchain,$(1))" ]; then \
	  rm -rf $(DEVICE_DIR)/$(1)/CMakeCache.txt $(DEVICE_DIR)/$(1)/CMakeFiles; fi
	cmake -S . -B $(DEVICE_DIR)/$(1) -DCMAKE_BUILD_TYPE=Release $(call device_toolchain,$(1)) \
	  -DAMSCAN_DEVICE_DEPS=$(DEVICE_DIR)/$(1)/deps
	@echo "$(call device_toolchain,$(1))" > $(DEVICE_DIR)/$(1)/.toolchain
	cmake --build $(DEVICE_DIR)/$(1) -j $(JOBS) --target amscanner

endef

device-libs:
	@bash scripts/install-deps --device
	$(foreach abi,$(DEVICE_ABIS),$(call device_lib,$(abi)))

# The device libraries checked as an app ships them (jni/check_device_library.sh), and the x86-64
# one run by the JVM tests with the classes, tools and fixtures of build/ (not an NDK build: the
# host's JVM cannot load a library linked against bionic): the native methods, the file scan and
# the signers of packages against `amscan scan` (whose crypto is OpenSSL, the device library's
# java.security), and the app shrunk with the AAR's rules.
device_jvm_library = $(abspath $(DEVICE_DIR))/x86_64/jni/libamscanner.so
device_jvm_test = bash java/run_jvm_test.sh java $(CURDIR)/build/java/classes \
  $(device_jvm_library) -
test-device: device-libs
	sh jni/check_device_library.sh $(foreach abi,$(DEVICE_ABIS),$(DEVICE_DIR)/$(abi)/jni/libamscanner.so)
ifeq ($(if $(ANDROID_NDK_HOME),,$(filter x86_64,$(DEVICE_ABIS))),x86_64)
	cmake -S . -B build $(CMAKE_FLAGS) -DAMSCAN_CLUSTER_TESTS=ON
	cmake --build build -j $(JOBS) --target amscanner_java make_java_fixtures amscan \
	  amscan_demo_packages amscan_signing_variants amscan_truncating_reads
	AMSCAN_JVM_PRELOAD=$(CURDIR)/build/tools/interpose/libamscan_truncating_reads.so \
	  $(device_jvm_test) AmScannerJvmTest $(CURDIR)/build/java/make_java_fixtures
	$(device_jvm_test) ToolAgreementJvmTest java/write_demo_world.sh \
	  $(CURDIR)/build/tools/demo/amscan_demo_packages $(CURDIR) $(CURDIR)/build/cli/amscan \
	  -- $(CURDIR)/build/cli/amscan
	$(device_jvm_test) SignerAgreementJvmTest java/write_signer_world.sh \
	  $(CURDIR)/build/tools/amscan_signing_variants $(CURDIR)/build/cli/amscan $(CURDIR)
	bash java/run_shrink_test.sh $(shell command -v java) /usr/share/java/proguard.jar $(CURDIR) \
	  $(device_jvm_library) - $(CURDIR)/build/tools/demo/amscan_demo_packages strip
endif

# Only what the demo needs: the tool and the demo package writer, in a build of their own (no
# tests, no JDK).
demo:
	@bash scripts/install-deps --demo
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMSCAN_BUILD_TESTS=OFF \
	  -DAMSCAN_BUILD_JNI=OFF
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target amscan amscan_demo_packages
	@bash scripts/demo $(DEMO_BUILD)

# The Android library dist/amscanner-<version>.aar and a Maven repository of it in dist/maven
# (java/README.md), over the device libraries of $(DEVICE_DIR)/. Without ANDROID_NDK_HOME those
# are glibc builds of the device instruction sets, which check the package but do not load on
# Android (jni/README.md): the target says so.
aar: device-libs
	bash java/make_aar.sh . $(DEVICE_DIR) dist
	@[ -n "$(ANDROID_NDK_HOME)" ] || echo "warning: ANDROID_NDK_HOME is not set: the libraries in this AAR are glibc builds of the device ABIs and do not load on Android; set it to build the AAR an app ships" >&2

# The tool, its manual and bash completion, libamscanner.so, and the public API (headers,
# libamscan, amscan.pc, the CMake package, the Python module), under PREFIX (DESTDIR honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The demo packages scanned by a local Dask cluster (a scheduler and three workers on 127.0.0.1).
cluster-demo: demo
	@bash scripts/install-deps --cluster
	/usr/bin/python3 cluster/demo.py $(DEMO_BUILD)/cli/amscan $(DEMO_BUILD)/demo

# libFuzzer runs of every fuzz target at once, FUZZ_SECONDS each (default 60).
fuzz: deps
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) bash fuzz/run-fuzzers

bench: build
	cmake --build $(BUILD) --target amscan_bench -j $(JOBS)
	$(BUILD)/bench/amscan_bench --benchmark_min_time=0.2
	$(BUILD)/bench/amscan_damaged_scan_bench 1000 $(JOBS)
	$(BUILD)/bench/amscan_scan_bench
	$(BUILD)/bench/amscan_serve_bench
	$(BUILD)/bench/amscan_db_scale_bench
	if [ -x $(BUILD)/bench/amscan_device_digest_bench ]; then \
	  $(BUILD)/bench/amscan_device_digest_bench --benchmark_min_time=0.2; fi
	/usr/bin/python3 bench/cluster_rate.py $(BUILD)/cli/amscan \
	  $(BUILD)/tools/damage/amscan_damaged_packages samples

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

# Fails when a file differs from what `make format` would write.
format-check:
	git ls-files '*.h' '*.cc' | xargs clang-format --dry-run -Werror

lint: format-check build
	git ls-files '*.cc' | grep -v '^fuzz/' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build build-asan build-tsan build-fuzz build-m32 build-armhf build-arm64 build-release \
	  build-clang build-clang-rwdi $(DEMO_BUILD) $(DEVICE_DIR)
