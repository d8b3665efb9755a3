# Two commands do everything on a fresh machine: make demo, make test.
# `make help` (and `make` alone) lists every target; its times were measured
# on a fresh clone (README.md, "Two commands", says how).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
WIN_PRESETS ?= windows windows-debug
NATIVE_PRESETS ?= native native-release

.DEFAULT_GOAL := help
.PHONY: help all bootstrap corpus test test-native test-windows demo bench dist clean distclean

help:
	@echo 'Each target, and the time it took on a fresh clone here (JOBS=6; "again": nothing changed):'
	@printf '%-18s %-70s %s\n' 'make demo' 'build hostsim and the plugin, run the simulated game with it' 'fresh 25 s, again 3 s'
	@printf '%-18s %-70s %s\n' 'make test' 'every test: native (ASan+UBSan), Windows (Wine); fetches the corpus' 'fresh 4.5 min, again 2.5 min'
	@printf '%-18s %-70s %s\n' 'make test-native' 'the native trees only (Debug with ASan+UBSan, Release)' 'fresh 40 s'
	@printf '%-18s %-70s %s\n' 'make test-windows' 'the Windows trees only (Release, Debug), under Wine' 'fresh 4 min'
	@printf '%-18s %-70s %s\n' 'make bench' 'build the benchmark trees and run every benchmark' 'after make test 2.5 min'
	@printf '%-18s %-70s %s\n' 'make dist' 'the release zip in dist/ and its SHA-256' 'fresh tree 5 s, again 2 s'
	@printf '%-18s %-70s %s\n' 'make all' 'build all four trees, run nothing' 'fresh 2 min'
	@printf '%-18s %-70s %s\n' 'make bootstrap' 'install the missing Debian packages (as root), fetch nothing' '1 s'
	@printf '%-18s %-70s %s\n' 'make clean' 'remove build/ and dist/, keep the downloads in cache/' '1 s'
	@printf '%-18s %-70s %s\n' 'make distclean' 'remove build/, dist/ and cache/: the downloads too' '1 s'
	@printf '%-18s %-70s %s\n' 'make help' 'this list; `make` alone prints it too' '-'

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
