# `make run` and `make test` install what is missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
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

clean:
	@rm -rf $(BUILD)
