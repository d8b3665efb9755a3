# Two commands do everything on a fresh machine: make demo, make test.
# `make help` (and `make` alone) lists every target and the time it took, as
# scripts/make-help.tsv says.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
WIN_PRESETS ?= windows windows-debug
NATIVE_PRESETS ?= native native-release

.DEFAULT_GOAL := help
.PHONY: help all bootstrap corpus test test-native test-windows demo bench proof dist clean distclean

# The list and its times have one home, scripts/make-help.tsv.
help:
	@awk -F'\t' '$$1 == "note" { print $$2 } $$1 == "target" { printf "%-18s %-70s %s\n", $$2, $$3, $$4 }' \
	  scripts/make-help.tsv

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

# The proof of the signature porting on the whole corpus of real pairs, a
# row each (scripts/proof --help); PROOF_ARGS passes options on, for example
# PROOF_ARGS="--half development -j 4". It fetches what it needs itself.
proof:
	@scripts/proof $(PROOF_ARGS)

dist: bootstrap
	@scripts/dist

# Everything the build makes: the build trees, the Wine prefix, the release
# zips. The downloads in cache/ stay (make distclean removes them too).
clean:
	@WINEPREFIX="$(CURDIR)/build/wineprefix" wineserver -k 2>/dev/null || true
	rm -rf build dist

distclean: clean
	rm -rf cache
