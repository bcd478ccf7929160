# Postvane build driver. `make` builds the release binary at build/postvane,
# `make test` builds and runs every test, `make demo` routes the shipped example.
BUILD      ?= build
SANBUILD   ?= build-sanitize
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE      ?= cmake

.PHONY: all build test test-sanitize demo bench fuzz clean check-deps

all: build

check-deps:
	@command -v $(CMAKE) >/dev/null || { echo "cmake is missing: apt-get install cmake"; exit 1; }
	@command -v g++ >/dev/null || { echo "g++ is missing: apt-get install g++"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libgtest.a -o -f /usr/lib/libgtest.a -o -d /usr/include/gtest || { echo "GoogleTest is missing: apt-get install libgtest-dev"; exit 1; }
	@test -f /usr/lib/x86_64-linux-gnu/libc.a || { echo "static libc is missing: apt-get install libc6-dev"; exit 1; }

$(BUILD)/CMakeCache.txt: | check-deps
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: | check-deps
	$(CMAKE) -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DPOSTVANE_SANITIZE=ON
	$(CMAKE) --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh examples/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD)
