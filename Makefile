# `make run` and `make test` install what is missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench fuzz clean

# `make run` installs what building and running need; `make test` adds what the tests need.
deps:
	@bash scripts/install-deps run

.PHONY: test-deps
test-deps:
	@bash scripts/install-deps test

# A build folder's first configure from `make run` leaves the tests out (GoogleTest comes with
# `make test`); later ones keep what the folder has.
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVELMORA_TESTS=OFF) >/dev/null

build: test-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmora-desktop
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "Velmora for OBS needs a graphical desktop: no DISPLAY or WAYLAND_DISPLAY is set."; exit 1; fi
	@$(BUILD)/velmora-desktop

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/*_bench; do if [ -x "$$b" ]; then "$$b" || exit 1; fi; done
	@/usr/bin/python3 bench/window_start.py $(BUILD)/velmora-desktop
	@/usr/bin/python3 bench/at_rest.py $(BUILD)/velmora-desktop

# Fuzz targets (tests/fuzz) under the sanitizers, in a build folder of their own; each runs FUZZ_SECONDS
# (FUZZ_TARGETS="usbmux zip" runs only those). Stops at the first fault and names its input.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DVELMORA_FUZZ=ON -DVELMORA_GUI=OFF -DVELMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	@rm -rf $(BUILD)
