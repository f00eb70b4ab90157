PY    := .venv/bin/python
BUILD := build
JOBS  ?= $(shell nproc)
CMAKE_PY := -DPython_EXECUTABLE=$(CURDIR)/$(PY)
MAKEFLAGS += --no-print-directory

.PHONY: setup configure build test demo bench sanitize fuzz-setup fuzz clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_PY) -DCMAKE_BUILD_TYPE=Release >/dev/null

# The libraries, the extension and the C++ tests (not the benchmarks).
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# pytest runs the tests over JOBS workers (pytest-xdist, -n), then the tests
# marked serial alone: their verdict rests on a quiet machine
# (tests/conftest.py). Tests that share a costly module fixture carry an
# xdist_group mark, so that one worker makes it.
SIDE_BY_SIDE := --dist loadgroup -m "not serial"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q -n $(JOBS) $(SIDE_BY_SIDE) tests
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q -m serial tests

# Only the extension module the example imports.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _vantrel
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py

# The C++ benchmarks, built in release mode; each prints its table. Then the
# bank against its goals and its peers, which first names the missing peers.
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target run_benchmarks
	@cmake --build $(BUILD) -j $(JOBS) --target _vantrel
	PYTHONPATH=$(BUILD)/python $(PY) bench/bench_bank.py

# The C++ tests, then the Python tests, under AddressSanitizer and UBSan, in
# build-asan. The interpreter itself is not instrumented, so the sanitizer
# runtimes are preloaded ahead of it for the sanitized extension; leaks are
# not checked there (the interpreter keeps much of what it allocated until it
# exits). VANTREL_SANITIZED=1 tells the tests they run sanitized: the ones
# that cap the address space skip (tests/child_python.py, SANITIZED). pytest
# runs as in `make test`, but on at most four workers: sanitized, one worker
# with its children held up to 1.9 GiB, eight together 14.4 GiB, four 10.1 GiB,
# and on a busy 8-core machine four took as long as eight (6 min 46 s against
# 6 min 40 s; some 33 minutes of tests one after another).
SAN_JOBS = $(shell n=$(JOBS); echo $$(( n < 4 ? n : 4 )))
SAN_PYTEST = LD_PRELOAD="$(SAN_RUNTIMES)" ASAN_OPTIONS=$(ASAN_PY) UBSAN_OPTIONS=$(UBSAN_RUN) VANTREL_SANITIZED=1 \
	PYTHONPATH=build-asan/python $(PY) -m pytest -q

sanitize: setup
	@cmake -S . -B build-asan $(CMAKE_PY) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=$(ASAN_RUN) UBSAN_OPTIONS=$(UBSAN_RUN) LSAN_OPTIONS=$(LSAN_RUN) \
	  ctest --output-on-failure -j $(JOBS)
	$(SAN_PYTEST) -n $(SAN_JOBS) $(SIDE_BY_SIDE) tests
	$(SAN_PYTEST) -m serial tests

# Whole allocation stacks (slower), so that the suppressions can name the
# interpreter's own leaks precisely.
ASAN_RUN  := detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
UBSAN_RUN := print_stacktrace=1:halt_on_error=1
LSAN_RUN  := suppressions=$(CURDIR)/scripts/lsan.supp
ASAN_PY   := detect_leaks=0
# The sanitizer runtimes of the compiler that CMake takes, as CXX names it
# (g++ by default).
SAN_RUNTIMES = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)

# clang and libFuzzer, which the ordinary build does not need.
fuzz-setup:
	@scripts/setup --fuzz

# The fuzz targets of fuzz/, built in build-fuzz and run side by side for
# FUZZ_SECONDS each (0 only builds them); findings stay in build-fuzz.
FUZZ_SECONDS ?= 60
fuzz: fuzz-setup
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug -DVANTREL_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@if [ "$(FUZZ_SECONDS)" != "0" ]; then fuzz/run build-fuzz $(FUZZ_SECONDS); fi

clean:
	rm -rf $(BUILD) build-asan build-fuzz
