# The two commands of the README, plus bench. Everything builds into build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A run never touches the user's real home: unless ZYL_HOME is set, it gets a
# fresh temporary one that is removed afterwards. ARGS go to the executable.
ARGS ?=
run: build
	@exe=$(BUILD)/zyl-daemon/zyl-scenarios; \
	if [ ! -x "$$exe" ]; then \
	  echo "make run: the scenario executable is not built yet" >&2; exit 1; \
	fi; \
	if [ -n "$$ZYL_HOME" ]; then exec "$$exe" $(ARGS); fi; \
	home=$$(mktemp -d) && trap 'rm -rf "$$home"' EXIT && \
	  ZYL_HOME="$$home" "$$exe" $(ARGS)

test: build
	@home=$$(mktemp -d) && trap 'rm -rf "$$home"' EXIT && \
	  ZYL_HOME="$$home" ZYL_NTP_SERVER=off \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@set -e; for b in $(BUILD)/bench/bench-*; do \
	  [ -x "$$b" ] || continue; \
	  echo "== $$(basename $$b)"; "$$b" 2>&1 | tee /dev/stderr | grep '^RATIO' >> $(BUILD)/ratios.txt || true; \
	done; echo "== ratios"; sort -u $(BUILD)/ratios.txt; rm -f $(BUILD)/ratios.txt

clean:
	rm -rf $(BUILD)
