# Two commands do everything on a fresh machine: make demo, make test.
# `make help` (and `make` alone) lists every target; its times were measured
# on a fresh clone on a 2-core machine, with the network (README.md says how).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
WIN_PRESETS ?= windows windows-debug
NATIVE_PRESETS ?= native native-release

.DEFAULT_GOAL := help
.PHONY: help all bootstrap corpus test test-native test-windows demo bench dist clean distclean

help:
	@echo 'make demo        build hostsim and the plugin, run the simulated game with it  (fresh: 1 min; again: 5 s)'
	@echo 'make test        every test: native (ASan+UBSan) and Windows (Wine), Debug and Release  (fresh: 11 min; again: 3 min)'
	@echo 'make test-native the native trees only  (fresh: 4 min)'
	@echo 'make test-windows the Windows trees only  (fresh: 7 min)'
	@echo 'make bench       build the benchmark trees and run every benchmark  (fresh: 9 min)'
	@echo 'make dist        the release zip in dist/, and its SHA-256  (fresh: 40 s; again: 2 s)'
	@echo 'make all         build all four trees, run nothing  (fresh: 8 min)'
	@echo 'make bootstrap   install the missing Debian packages (as root), fetch nothing  (1 s when all are there)'
	@echo 'make clean       remove build/ and dist/, keep the downloads in cache/  (2 s)'
	@echo 'make distclean   remove build/, dist/ and cache/: everything not in git  (2 s)'
	@echo 'make help        this list; `make` alone prints it too'

all: bootstrap
	@for p in $(NATIVE_PRESETS) $(WIN_PRESETS); do \
	  echo "== build $$p"; cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS); done

bootstrap:
	@scripts/bootstrap

# The tests (and the benchmarks' game-sized image) take the proof corpus: the
# targets that run them fetch it, once; demo and dist never wait for it.
corpus:
	@scripts/bootstrap --corpus

# bootstrap has said what a failed fetch costs: configuring need not repeat it.
test: corpus
	@KOVI_CORPUS_REPORTED=1 scripts/run-tests $(NATIVE_PRESETS) $(WIN_PRESETS)

test-native: corpus
	@KOVI_CORPUS_REPORTED=1 scripts/run-tests $(NATIVE_PRESETS)

test-windows: corpus
	@KOVI_CORPUS_REPORTED=1 scripts/run-tests $(WIN_PRESETS)

demo: bootstrap
	@scripts/demo

bench: corpus
	@KOVI_CORPUS_REPORTED=1 scripts/bench

dist: bootstrap
	@scripts/dist

# Everything the build makes: the build trees, the Wine prefix, the release
# zips. The downloads in cache/ stay (make distclean removes them too).
clean:
	@WINEPREFIX="$(CURDIR)/build/wineprefix" wineserver -k 2>/dev/null || true
	rm -rf build dist

distclean: clean
	rm -rf cache
