# Front door: `make run` and `make test` work from a fresh clone.
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan
FUZZ := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_LONG_SECONDS ?= 3600

.PHONY: setup build build-asan run test test-fast bench clean target fuzz-build fuzz fuzz-long

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DORBITA_SANITIZE=ON

# Progress only for what is built: the line of every target that is up to
# date says nothing, so a build with nothing to do prints nothing.
SHELL := /bin/bash
QUIET_BUILD = set -o pipefail; cmake --build $(1) -j $(JOBS) -- --no-print-directory 2>&1 | \
	{ grep --line-buffered -v -e '^\[ *[0-9]*%\] Built target' \
	       -e '^Consolidate compiler generated dependencies' || true; }

build: setup $(BUILD)/CMakeCache.txt
	@$(call QUIET_BUILD,$(BUILD))

build-asan: setup $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

# The host port on this terminal, as a serial terminal shows it; more
# options with ARGS, e.g. make run ARGS="--fresh --speed fast".
run: build
	@./$(BUILD)/bin/terminal-sim --echo --crlf $(ARGS)

# Both configurations: the plain build and the sanitizer build.
test: build build-asan target
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer).
$(FUZZ)/CMakeCache.txt:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORBITA_SANITIZE=ON -DORBITA_FUZZ=ON

fuzz-build: setup $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers

# Each target in turn for FUZZ_SECONDS.
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

# All targets at once, one process each, for an hour.
fuzz-long: fuzz-build
	fuzz/run.sh $(FUZZ) $(FUZZ_LONG_SECONDS) --parallel

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

# The firmware built for the MCU, measured against its budgets
# (build-target/size.txt). The dependency sources and builds stay cached in
# build-target/ between runs.
TARGET_DIR := build-target
$(TARGET_DIR)/cmake/CMakeCache.txt:
	cmake -S target -B $(TARGET_DIR)/cmake --toolchain $(CURDIR)/target/arm-none-eabi.cmake

target: setup $(TARGET_DIR)/cmake/CMakeCache.txt
	cmake --build $(TARGET_DIR)/cmake -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
