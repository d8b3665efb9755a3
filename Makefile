# Two commands do everything on a fresh machine:
#   make demo   build hostsim and the plugin and run the simulated host with it
#   make test   every test of both trees (native under ASan+UBSan, Windows under Wine)
# and: make bench (benchmarks), make dist (release zip), make clean.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
WIN_PRESETS ?= windows windows-debug
NATIVE_PRESETS ?= native native-release

.PHONY: all bootstrap test test-native test-windows demo bench dist clean

all: bootstrap
	@for p in $(NATIVE_PRESETS) $(WIN_PRESETS); do \
	  echo "== build $$p"; cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS); done

bootstrap:
	@scripts/bootstrap

test: bootstrap
	@scripts/run-tests $(NATIVE_PRESETS) $(WIN_PRESETS)

test-native: bootstrap
	@scripts/run-tests $(NATIVE_PRESETS)

test-windows: bootstrap
	@scripts/run-tests $(WIN_PRESETS)

demo: bootstrap
	@scripts/demo

bench: bootstrap
	@scripts/bench

dist: bootstrap
	@scripts/dist

# Everything the build makes: the build trees, the Wine prefix, the release zips.
clean:
	-@WINEPREFIX="$(CURDIR)/build/wineprefix" wineserver -k 2>/dev/null
	rm -rf build dist
