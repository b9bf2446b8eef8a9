# The two commands of the README, plus bench and fuzz. Everything builds
# into build/ (the fuzz targets into build/fuzz-tree/).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap configure build run test bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A run never touches the user's real home: unless ZYL_HOME is set, it gets a
# fresh temporary one that is removed afterwards. ARGS go to the executable.
# Only the scenario executable and what it links are built, and make's own
# progress text goes nowhere: compiler errors are on standard error.
ARGS ?=
run: configure
	@echo "make run: building the scenario executable (a few minutes the first time)" >&2
	@cmake --build $(BUILD) -j $(JOBS) --target zyl-scenarios -- --no-print-directory >/dev/null || \
	  { echo "make run: the build failed (errors above)" >&2; exit 1; }
	@exe=$(BUILD)/zyl-daemon/zyl-scenarios; \
	if [ -n "$$ZYL_HOME" ]; then exec "$$exe" $(ARGS); fi; \
	home=$$(mktemp -d) && trap 'rm -rf "$$home"' EXIT && \
	  ZYL_HOME="$$home" "$$exe" $(ARGS)

test: build
	@home=$$(mktemp -d) && trap 'rm -rf "$$home"' EXIT && \
	  ZYL_HOME="$$home" ZYL_NTP_SERVER=off \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300 || \
	  { echo "make test: tests failed in $(BUILD)/ (see above)" >&2; exit 1; }
	@$(MAKE) --no-print-directory test-asan

# The labels whose code a miscompile or a use after free would hit, built
# with g++ and the asan preset (ASan and UBSan) into build-asan/ and run as
# CTest label asan. ccache is used when it is installed.
ASAN_BUILD = build-asan
ASAN_LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
.PHONY: test-asan
test-asan: bootstrap
	@CC=gcc CXX=g++ cmake --preset asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ $(ASAN_LAUNCHER) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target asan-tests
	@home=$$(mktemp -d) && trap 'rm -rf "$$home"' EXIT && \
	  ZYL_HOME="$$home" ZYL_NTP_SERVER=off \
	  ctest --test-dir $(ASAN_BUILD) -L asan --output-on-failure -j $(JOBS) --timeout 600 || \
	  { echo "make test: label asan failed in $(ASAN_BUILD)/ (ASan, UBSan or LeakSanitizer; see above)" >&2; exit 1; }

# Each benchmark's output is printed once, in order, and its RATIO lines are
# gathered for the end (a file, not /dev/stderr, which would reopen and
# truncate a log that stdout and stderr both go to).
bench: build
	@set -e; out=$$(mktemp); ratios=$$(mktemp); trap 'rm -f "$$out" "$$ratios"' EXIT; \
	for b in $(BUILD)/bench/bench-*; do \
	  [ -x "$$b" ] || continue; \
	  echo "== $$(basename $$b)"; "$$b" > "$$out" 2>&1 || echo "== $$(basename $$b) failed: $$?"; \
	  cat "$$out"; grep '^RATIO' "$$out" >> "$$ratios" || true; \
	done; echo "== ratios"; cat "$$ratios"

# Runs every fuzz target (one per fuzz/NAME.cpp) for FUZZ_SECONDS, starting
# from its seed corpus; new inputs go to build/fuzz-tree/found/NAME, crashes
# to build/fuzz-tree/artifacts. A target that was not built is an error.
FUZZ_TREE = $(BUILD)/fuzz-tree
# clang-19's sanitizers look for a symbolizer of their own version, which
# Debian keeps in a package apart; the one on the machine reads the same
# debug information, so stack traces show files and lines.
FUZZ_SYMBOLIZER = $(firstword $(wildcard /usr/bin/llvm-symbolizer-19 /usr/bin/llvm-symbolizer))
fuzz: build
	@export ASAN_SYMBOLIZER_PATH="$${ASAN_SYMBOLIZER_PATH:-$(FUZZ_SYMBOLIZER)}"; failed=""; for src in fuzz/*.cpp; do \
	  n=$$(basename "$$src" .cpp); t=$(FUZZ_TREE)/fuzz/fuzz-$$n; \
	  if [ ! -x "$$t" ]; then \
	    echo "make fuzz: $$t was not built (the fuzz targets need clang-19 and libclang-rt-19-dev)" >&2; exit 1; fi; \
	  mkdir -p $(FUZZ_TREE)/found/$$n $(FUZZ_TREE)/artifacts; \
	  echo "== fuzz $$n for $(FUZZ_SECONDS) s"; \
	  "$$t" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_TREE)/artifacts/$$n- $(FUZZ_TREE)/found/$$n fuzz/corpus/$$n || failed="$$failed $$n"; \
	done; \
	if [ -n "$$failed" ]; then echo "== fuzz findings in:$$failed (see $(FUZZ_TREE)/artifacts)" >&2; exit 1; fi; \
	echo "== fuzz: no findings"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
