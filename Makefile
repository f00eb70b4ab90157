PY    := .venv/bin/python
BUILD := build
JOBS  ?= $(shell nproc)

.PHONY: setup build test demo bench clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests

demo: build
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py

clean:
	rm -rf $(BUILD)
