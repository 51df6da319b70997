# Front door: `make run` plays, `make test` runs every test. Both install what is missing first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
WINDOWS_DIR ?= build-windows
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The test machine's tests that `make test-vm` runs (a GoogleTest filter).
VM_TEST_FILTER ?= *

.PHONY: all deps build programs run test check-sanitize windows-build test-windows test-vm
.PHONY: test-vm-wine
.PHONY: export-files bench format clean
.PHONY: fuzz-build fuzz fuzz-ci

all: build

deps:
	scripts/install-deps

# Everything: the programs, the tests, the benchmarks.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what playing needs: the packages for building and playing, and the two programs.
programs:
	scripts/install-deps build play export
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora velmora-export

# Status 1 is the program's "cannot open the MIDI device"; one line more says where to look.
run: programs
	@$(BUILD_DIR)/velmora || { status=$$?; [ $$status -ne 1 ] || \
	  echo "make run: no sound on this machine; see \"No sound?\" in README.md" >&2; \
	  exit $$status; }

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The unit tests again, under AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) -L unit

# The Windows build, cross-compiled with mingw-w64 and tested under Wine. GoogleTest is built from
# Debian's sources with the same cross compiler; Wine gets a prefix of its own in the build tree.
WINDOWS_ABS := $(abspath $(WINDOWS_DIR))
WINDOWS_TOOLCHAIN := $(abspath cmake/mingw-w64-x86_64.cmake)
WINDOWS_GTEST := $(WINDOWS_ABS)/googletest
WINDOWS_WINEPREFIX := $(WINDOWS_ABS)/wine-prefix
WINE_ENV := WINEPREFIX=$(WINDOWS_WINEPREFIX) WINEDEBUG=-all

windows-build:
	scripts/install-deps windows
	cmake -S /usr/src/googletest -B $(WINDOWS_GTEST)/build -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(WINDOWS_TOOLCHAIN) -DCMAKE_INSTALL_PREFIX=$(WINDOWS_GTEST)/install
	cmake --build $(WINDOWS_GTEST)/build -j $(JOBS)
	cmake --install $(WINDOWS_GTEST)/build >/dev/null
	cmake -S . -B $(WINDOWS_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(WINDOWS_TOOLCHAIN) \
	  -DGTest_DIR=$(WINDOWS_GTEST)/install/lib/cmake/GTest \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=env;$(subst $() ,;,$(WINE_ENV));wine" \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

test-windows: windows-build
	$(MAKE) --no-print-directory $(WINDOWS_WINEPREFIX)/system.reg
	$(WINE_ENV) wineserver -p60
	trap '$(WINE_ENV) wineserver -k' EXIT; $(WINE_ENV) wineboot && \
	  ctest --test-dir $(WINDOWS_DIR) --output-on-failure -j $(JOBS)

# Each test starts Wine, and a cold start (its services included) can take longer than the few
# seconds CTest gives a test listing. So the tests run in one Wine session, started up front and
# kept alive between them (-p60), and ended afterwards.
#
# A fresh Wine prefix takes a while to set up and reports on stderr, so it is made once, up front,
# not by the first test (whose stderr is checked). Mono and Gecko are not wanted.
$(WINDOWS_WINEPREFIX)/system.reg:
	$(WINE_ENV) WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >$(WINDOWS_ABS)/wineboot.log 2>&1 \
	  || { cat $(WINDOWS_ABS)/wineboot.log; exit 1; }
	$(WINE_ENV) wineserver -w

# The system tests that need a real sound stack, run inside a small virtual machine with Debian's
# own kernel and its sound modules (tests/vm/run-vm): the program and its Windows build through the
# kernel's ALSA sequencer to a FluidSynth server, recorded from the loopback card. The machine gets
# a Wine prefix of its own, made here once; its overlay keeps what Wine writes, so the prefix on
# the host is never changed.
VM_DIR ?= build-vm
VM_ABS := $(abspath $(VM_DIR))
VM_WINEPREFIX := $(VM_ABS)/wine-prefix

test-vm: build windows-build
	scripts/install-deps vm
	$(MAKE) --no-print-directory $(VM_WINEPREFIX)/system.reg
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vm_tests
	VELMORA_WINDOWS_PROGRAM=$(WINDOWS_ABS)/velmora.exe VELMORA_VM_WINEPREFIX=$(VM_WINEPREFIX) \
	  tests/vm/run-vm $(VM_DIR) $(BUILD_DIR)/tests/vm/vm_tests \
	    --gtest_color=no --gtest_output=xml:$(VM_ABS)/results/vm_tests.xml \
	    '--gtest_filter=$(VM_TEST_FILTER)'

# The Windows build's tests in the test machine, on their own (`make test-vm` runs them with the
# rest).
test-vm-wine:
	$(MAKE) --no-print-directory test-vm VM_TEST_FILTER=WineTest.*

$(VM_WINEPREFIX)/system.reg:
	mkdir -p $(VM_ABS)
	WINEPREFIX=$(VM_WINEPREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i \
	  >$(VM_ABS)/wineboot.log 2>&1 || { cat $(VM_ABS)/wineboot.log; exit 1; }
	WINEPREFIX=$(VM_WINEPREFIX) wineserver -w

# Every benchmark: the scripts in bench/ (each compares against FluidSynth's own programs), then
# the player's timing.
bench: build
	scripts/install-deps bench
	for script in bench/*.sh; do BUILD_DIR=$(BUILD_DIR) $$script || exit 1; done
	$(BUILD_DIR)/bench/player_timing

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(WINDOWS_DIR) $(VM_DIR) $(FUZZ_DIR) out

# The song in every format the exporter writes, for keeping or for a machine without sound:
# out/velmora.{mid,wav,flac,ogg,opus,mp3,svg,html,musicxml,mxl,pdf}. The PDF needs the engraver.
EXPORT_FILES := $(addprefix out/velmora.,mid wav flac ogg opus mp3 svg html musicxml mxl pdf)
export-files: programs
	scripts/install-deps engrave
	mkdir -p out
	$(BUILD_DIR)/export/velmora-export $(EXPORT_FILES)

# The libFuzzer targets, built with clang in a tree of their own. `make fuzz` runs each for
# FUZZ_SECONDS, growing a corpus in the build tree from the seeds in fuzz/corpus/<target>/;
# `make fuzz-ci` runs each briefly from its seeds, so that a regression fails CI. A failing input
# is kept in $(FUZZ_DIR)/artifacts/.
FUZZ_TARGETS := tune midi_file command_line score soundfont_cut
FUZZ_SECONDS ?= 180
FUZZ_CI_SECONDS ?= 30
# A tune just inside the clock arranges some millions of notes; that is allowed to take room and,
# under the sanitizers on a busy machine, more than a minute.
FUZZ_FLAGS := -rss_limit_mb=8192 -timeout=300 -artifact_prefix=$(abspath $(FUZZ_DIR))/artifacts/

fuzz-build:
	scripts/install-deps build play export fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	mkdir -p $(FUZZ_DIR)/artifacts

fuzz: fuzz-build
	set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$target $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    $(FUZZ_DIR)/corpus/$$target fuzz/corpus/$$target; \
	done

# Every seed (the fuzzer runs them all first), then a short search from them; what it finds new
# is not kept.
fuzz-ci: fuzz-build
	set -e; for target in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_DIR)/ci-corpus/$$target; mkdir -p $(FUZZ_DIR)/ci-corpus/$$target; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$target $(FUZZ_FLAGS) -max_total_time=$(FUZZ_CI_SECONDS) \
	    $(FUZZ_DIR)/ci-corpus/$$target fuzz/corpus/$$target; \
	done
