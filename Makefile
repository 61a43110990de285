# Front door: `make run` and `make test` work from a fresh clone.
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

.PHONY: setup build build-asan run test test-fast bench clean target

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DORBITA_SANITIZE=ON

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

run: build
	./$(BUILD)/bin/terminal-sim

# Both configurations: the plain build and the sanitizer build.
test: build build-asan target
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD) $(ASAN)
