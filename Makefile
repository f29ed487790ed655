# make test   builds the package into .venv and runs the test suite
# make bench  builds the package into .venv and runs the benchmark table
#
# .venv is created from CPython 3.12 when missing (PYTHON=... overrides).

VENV   ?= .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-stamp
PIPQ   := $(PY) -m pip install -q --disable-pip-version-check

.PHONY: all build test bench clean

all: test

$(PY):
	py="$$(tools/find-python.sh)" && "$$py" -m venv $(VENV)

$(STAMP): requirements-dev.txt | $(PY)
	$(PIPQ) -r requirements-dev.txt
	touch $@

build: $(STAMP)
	$(PIPQ) --no-build-isolation --no-deps --force-reinstall .

test: build
	$(VENV)/bin/pytest -q

bench: build
	$(PY) benchmarks/run.py

clean:
	rm -rf build
