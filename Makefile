# make test      builds the package into .venv and runs the test suite, then
#                checks the stubs against the modules (stubtest) and the
#                README's examples against the stubs (mypy --strict)
# make test-313  the same on CPython 3.13, in .venv-313 (skipped, with a
#                message, where no 3.13 is installed)
# make test-314, make test-315
#                the same on CPython 3.14 / 3.15 from Debian sid, in a chroot
#                made or reused under $QUARN_CHROOT_CACHE (default
#                /var/cache/quarn; tools/chroot.sh), in .venv-sid-3.X (skipped,
#                with a message, without root or debootstrap)
# make wheel     sdist, then manylinux_2_17 wheels built from it, for each
#                CPython 3.12-3.15 found (x86-64) and each aarch64 CPython of
#                the arm64 chroot, all in dist/; each wheel is installed into
#                a fresh environment of its own interpreter and tested there
# make bench     builds the package into .venv, runs the benchmark tables and
#                draws their charts into docs/charts/ (SVG);
#                PYTHON=sid:3.14 (or sid:3.15) runs the tables in the sid
#                chroot and draws the charts on the host
# make docs      the documentation site (mkdocs, Material, mkdocstrings) into
#                build/site, strictly: a warning or a broken link fails it
# make docs-check  make docs, then the benchmarks page in headless Chromium
#                (installed from Debian when missing): a screenshot in
#                build/docs-screenshot.png, checked for the navigation and
#                the chart
# make sanitize  ASan+UBSan build of both modules, whole test suite under it
# make fuzz      atheris on the sanitized fuzzing build (FUZZ_SECONDS per target,
#                FUZZ_TARGETS to choose: qcipher tl_unpack tl_compile tl_pack;
#                QCIPHER_BACKEND=soft fuzzes the software backend)
# make stress    long reference-leak check and thread stress
# make valgrind  memcheck over the test suite, AES-NI and software backends
# make ct-check  constant-time check: every backend's entry points under
#                memcheck with key and data undefined; vperm and AES-NI must
#                give no report, the T-table backend must give some
# make test-arm  the engine cross-built for aarch64 and its test driver run
#                under qemu-user (installs both when missing); both modules
#                cross-built for aarch64
# make test-windows  the engine cross-built for x86-64 Windows with MinGW-w64
#                and its test driver run under wine with every backend and
#                kernel width (installs both when missing); the Python
#                modules' sources compiled for Windows, the engine for
#                Windows ARM64 (zig)
# make check-macos  the engine, its driver and both modules compiled and
#                linked for arm64 and x86_64 macOS with zig's C++ compiler
#                (nothing can run them here)
# make check-release  the wheel matrix that cibuildwheel would build on each
#                platform, and the release workflow through yamllint and
#                the GitHub workflow schema (nothing of it runs here)
# make test-arm-python
#                the Python suite on aarch64 under qemu-user: a wheel
#                cross-built for sid's CPython 3.14 (ARM_PYTHON=3.X), tested in
#                the sid arm64 chroot (tools/chroot.sh, made on the host): the
#                suite but test_leaks.py on arm-crypto, tests/test_qcipher_*.py
#                on the software backend (ARM_TESTS=all: everything on both)
#
# .venv is created from CPython 3.12 when missing (PYTHON=... overrides).

VENV   ?= .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-stamp
FUZZ_STAMP := $(VENV)/.fuzz-deps-stamp
WHEEL_STAMP := $(VENV)/.wheel-deps-stamp
PORT_STAMP := $(VENV)/.port-deps-stamp
DOCS_STAMP := $(VENV)/.docs-deps-stamp
PIPQ   := $(PY) -m pip install -q --disable-pip-version-check
NICE   ?= nice -n 10

# Sanitized builds live beside .venv, never in it: pip --target keeps them
# apart, PYTHONPATH puts them first.
ASAN_SITE := $(CURDIR)/build/asan-site
FUZZ_SITE := $(CURDIR)/build/fuzz-site
ASAN_RT   := $(shell gcc -print-file-name=libasan.so)
# Leaks are left to the refcount/tracemalloc/RSS checks (make stress, the
# short one in make test): LeakSanitizer at exit reports the interpreter's
# own immortal objects, and mid-run it cannot see the interpreter's
# mmap'd frame stacks. See the security notes in README.md.
ASAN_OPTS := detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1
UBSAN_OPTS := halt_on_error=1:abort_on_error=1:print_stacktrace=1
# Instrumented runs are slow: no per-example deadline, no slowness health
# check, and a fixed example sequence (hypothesis' "ci" profile).
SLOW_PYTEST := --hypothesis-profile=ci
SAN_ENV = PYTHONMALLOC=malloc ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS)

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
STRESS_CALLS ?= 100000
VALGRIND := valgrind --tool=memcheck --error-exitcode=97 --leak-check=no \
            --track-origins=yes --num-callers=30 \
            --suppressions=tools/valgrind-python.supp

.PHONY: all build test docs docs-check bench-tables charts test-arm test-windows check-macos check-release test-313 test-314 test-315 test-arm-python wheel bench sanitize sanitize-build fuzz fuzz-build stress valgrind ct-check clean

all: test

$(PY):
	py="$$(tools/find-python.sh)" && "$$py" -m venv $(VENV)

$(STAMP): requirements-dev.txt | $(PY)
	$(PIPQ) -r requirements-dev.txt
	touch $@

$(FUZZ_STAMP): requirements-fuzz.txt $(STAMP)
	$(PIPQ) -r requirements-fuzz.txt
	touch $@

$(WHEEL_STAMP): requirements-wheel.txt $(STAMP)
	$(PIPQ) -r requirements-wheel.txt
	touch $@

$(PORT_STAMP): requirements-port.txt | $(PY)
	$(PIPQ) -r requirements-port.txt
	touch $@

$(DOCS_STAMP): requirements-docs.txt | $(PY)
	$(PIPQ) -r requirements-docs.txt
	touch $@

build: $(STAMP)
	$(PIPQ) --no-build-isolation --no-deps --force-reinstall .

# stubtest and the README check import what .venv has installed, as a user
# would; the checkout's src/ is never on their path.
# Builds made with this machine's own compiler, the one the wheels are built
# with, are also checked against the wheels' runtime baseline
# (tests/test_package.py); the sid chroot's newer compiler is not held to it.
BASELINE_CHECK ?= 1

test: build
	QUARN_BASELINE_CHECK=$(BASELINE_CHECK) $(VENV)/bin/pytest -q
	$(PY) -m mypy.stubtest Quarn
	$(PY) tools/check-readme-types.py

test-313:
	@py="$$(tools/find-python.sh 3.13)" || { \
	    echo "make test-313: no CPython 3.13 found (on PATH or in pyenv); skipped"; exit 0; }; \
	echo "make test-313: $$py"; \
	$(MAKE) --no-print-directory test VENV=$(VENV)-313 PYTHON="$$py"

# 3.14 and 3.15 come from Debian sid, in a chroot outside the clone: the
# target runs there on this checkout, mounted at /src.
test-314 test-315:
	@tools/chroot-make.sh $(patsubst test-3%,3.%,$@) test

# The release path: an sdist, then every wheel built from that sdist, so a
# file missing from the sdist breaks the wheels. One manylinux_2_17 wheel per
# CPython found: x86-64 3.12/3.13 (pyenv) and 3.14/3.15 (the sid chroot's
# headers, the host's g++), aarch64 for each CPython of the arm64 chroot
# (cross-compiled); each is tested in its own interpreter. The repair fails,
# rather than quietly narrowing the tag, when a change makes the modules need
# a newer glibc. See tools/build-wheels.sh (WHEEL_VERSIONS,
# WHEEL_ARM_VERSIONS).
wheel: $(WHEEL_STAMP)
	tools/build-wheels.sh $(PY)

test-arm: | $(PY)
	PYTHON=$(PY) sh tools/test-arm.sh

test-windows: $(PORT_STAMP)
	PYTHON=$(PY) $(NICE) sh tools/test-windows.sh

check-macos: $(PORT_STAMP)
	PYTHON=$(PY) $(NICE) sh tools/check-macos.sh

check-release: $(PORT_STAMP)
	PYTHON=$(PY) sh tools/check-release.sh

ct-check: | $(PY)
	PYTHON=$(PY) $(NICE) sh tools/ct-check.sh

test-arm-python: $(WHEEL_STAMP)
	PYTHON=$(PY) tools/test-arm-python.sh

# The tables record their figures in build/bench/results.json, which the
# charts are drawn from; in the sid chroot the tables run there, on this
# checkout, and the charts are drawn on the host.
ifneq ($(filter sid:%,$(PYTHON)),)
bench: $(DOCS_STAMP)
	@tools/chroot-make.sh $(patsubst sid:%,%,$(PYTHON)) bench-tables
	$(PY) benchmarks/charts.py
else
bench: bench-tables $(DOCS_STAMP)
	$(PY) benchmarks/charts.py

bench-tables: build
	$(PY) benchmarks/run.py
endif

charts: $(DOCS_STAMP)
	$(PY) benchmarks/charts.py

# The site is built from the sources and the stubs alone: no build of the
# modules, no benchmark run (the charts are committed). Not --quiet: it hides
# the warnings from the count that --strict fails on.
docs: $(DOCS_STAMP)
	NO_MKDOCS_2_WARNING=1 $(PY) -m mkdocs build --strict

docs-check: docs
	PYTHON=$(PY) sh tools/docs-check.sh

sanitize-build: $(STAMP)
	$(NICE) $(PIPQ) --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
	    -Ccmake.define.QUARN_SANITIZE=ON -Cbuild-dir=build/asan .

sanitize: sanitize-build
	$(SAN_ENV) LD_PRELOAD=$(ASAN_RT) PYTHONPATH=$(ASAN_SITE) \
	    $(NICE) $(VENV)/bin/pytest -q -p no:faulthandler $(SLOW_PYTEST)
	$(SAN_ENV) LD_PRELOAD=$(ASAN_RT) PYTHONPATH=$(ASAN_SITE) QCIPHER_BACKEND=soft \
	    $(NICE) $(VENV)/bin/pytest -q -p no:faulthandler $(SLOW_PYTEST)

# The fuzzing build links no sanitizer runtime; atheris' own ASan+UBSan
# runtime with libFuzzer inside is preloaded instead, so that comparisons
# traced in the modules feed libFuzzer's value profile.
fuzz-build: $(FUZZ_STAMP)
	$(NICE) $(PIPQ) --no-build-isolation --no-deps --upgrade --target $(FUZZ_SITE) \
	    -Ccmake.define.QUARN_FUZZ=ON -Cbuild-dir=build/fuzz-cmake .
	gcc -O2 -shared -fPIC -o build/cov_shim.so fuzz/cov_shim.c

fuzz: fuzz-build
	rt="$$($(PY) -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')" && \
	$(SAN_ENV) LD_PRELOAD="$$rt:$(CURDIR)/build/cov_shim.so" PYTHONPATH=$(FUZZ_SITE) \
	    $(NICE) $(PY) fuzz/run.py $(FUZZ_SECONDS) $(FUZZ_TARGETS)

stress: build
	$(NICE) $(PY) stress/leakcheck.py --calls $(STRESS_CALLS)
	$(NICE) $(PY) stress/threads.py
	$(NICE) $(PY) stress/startup_race.py

# Memory errors only: leaks are the leak checks' business, and the short
# leak check runs with few calls here, as valgrind is some fifty times slower.
# Valgrind cannot run VAES, so the AES-NI backend keeps to its 128-bit code.
VG_ENV = PYTHONMALLOC=malloc QUARN_LEAK_CALLS=20 QCIPHER_X86_WIDTH=128

valgrind: build
	$(VG_ENV) $(NICE) $(VALGRIND) $(PY) $(VENV)/bin/pytest -q -p no:faulthandler $(SLOW_PYTEST)
	$(VG_ENV) QCIPHER_BACKEND=soft $(NICE) $(VALGRIND) $(PY) $(VENV)/bin/pytest -q -p no:faulthandler $(SLOW_PYTEST)

clean:
	rm -rf build dist
