# Front door. `make test` installs what is missing, builds from scratch in
# build/, build-asan/ and build-windows/, and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
CMAKE_FLAGS ?=

.PHONY: all deps build run demo package test test-release test-asan test-frontend bench format clean \
  windows test-windows

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The desktop window, or headless mode with the web interface where there is no display.
run: build
	BUILD=$(BUILD) ./scripts/run.sh $(ARGS)

# The demo on loopback: substitute servers, sample services and the client with
# its web interface; proves a TCP and a UDP round trip, runs until Ctrl-C.
# Builds only the two programs it runs; Ctrl-C ends it cleanly (the script
# stops what it started and exits 0).
DEMO_TARGETS = lunvar-desk lunvar-devserver
demo: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@env BUILD=$(BUILD) ./scripts/demo.sh

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUNVAR_SANITIZE=ON \
	  -DLUNVAR_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# libFuzzer targets with clang, a bounded run each (FUZZ_SECONDS, default 45).
test-fuzz: deps
	JOBS=$(JOBS) ./scripts/fuzz.sh

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-frontend: deps
	cd frontend && npm run build && npm test && npm run e2e

# The interface, the sanitizer, the fuzzers and the Windows build under Wine
# run first, so the last lines printed are the main run's summary.
test: test-frontend test-asan test-fuzz test-windows test-release

# The Windows client, cross-built with mingw-w64: $(WINDOWS_BUILD)/src/lunvar-desk.exe
# (headless with the web interface), the Windows test executables, the portable
# $(WINDOWS_BUILD)/lunvar-desk-<version>-windows-amd64.zip and the Inno Setup
# script $(WINDOWS_BUILD)/lunvar-desk.iss (compiled on Windows). The
# static libraries it needs are built once per machine into ~/.cache. It pins
# the development certificate of $(BUILD) when there is one, so that the Linux
# substitute servers of that tree serve it too.
WINDOWS_CERT = $(abspath $(BUILD))/devcert
windows: deps
	./scripts/windows-deps.sh $(WINDOWS_BUILD)
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
	  -DLUNVAR_WINDOWS_DEPS_PREFIX="$$(cat $(WINDOWS_BUILD)/deps-prefix)" \
	  $$([ -f $(WINDOWS_CERT)/client-cert.pem ] && echo \
	    -DLUNVAR_CLIENT_CERT_FILE=$(WINDOWS_CERT)/client-cert.pem \
	    -DLUNVAR_CLIENT_KEY_FILE=$(WINDOWS_CERT)/client-key.pem) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows test executables and the Windows program under Wine, against
# the Linux substitute servers of $(BUILD) (built first, for its certificate).
test-windows: build
	$(MAKE) windows
	./scripts/test-windows.sh $(WINDOWS_BUILD) $(BUILD)

# The Debian package (build/lunvar-desk_<version>-1_amd64.deb).
package: build
	cd $(BUILD) && cpack

bench: build
	$(BUILD)/bench/codec_bench

format:
	find src tests tools bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD)
