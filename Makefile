# `make demo` builds the module and runs the demonstration; `make test` builds it and runs the tests.
# Everything Python goes into the checkout's own virtual environment (.venv), made with the
# system's `python3 -m venv`: the system's own packages are never changed.
PYTHON ?= python3
VENV = .venv
VPY = $(CURDIR)/$(VENV)/bin/python
JOBS := $(shell nproc)
APT_PACKAGES = g++ cmake make libeigen3-dev libsqlite3-dev libssl-dev ccache python3-venv
PIP_BUILD = scikit-build-core "pybind11>=3.0,<4" ninja
# Every core compiles; ninja prints its step counts ([n/N]) while it goes.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps build demo test bench sanitize clean

deps: $(VENV)/.deps

# The venv holds the build tools, the runtime dependencies and the test tools (the
# package's "test" extra); remade when the project's requirements change.
$(VENV)/.deps: pyproject.toml
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	[ -x $(VPY) ] || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --disable-pip-version-check $(PIP_BUILD)
	$(VPY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]; \
	    print("\n".join(p["dependencies"] + p["optional-dependencies"]["test"]))' > $(VENV)/requirements.txt
	$(VPY) -m pip install --disable-pip-version-check -r $(VENV)/requirements.txt
	touch $@

build: deps
	@echo "== Building the extension on $(JOBS) cores (CMake and ninja steps follow)"
	$(VPY) -m pip install --disable-pip-version-check --no-build-isolation --no-deps -v .

# The demonstration answers for itself (standard input is empty) and keeps its database
# and every file it writes in a fresh temporary folder, removed afterwards.
demo: build
	@work=$$(mktemp -d) && cd $$work && \
	CIM_DB_DIR=$$work $(VPY) -m CorvantisIntegratedModule < /dev/null; \
	status=$$?; rm -rf "$$work"; \
	if [ $$status -ne 0 ]; then echo "== The demonstration FAILED (exit status $$status)" >&2; fi; \
	exit $$status

# One test worker per core; then the few tests that need the machine to themselves; then the
# tests of the kernels that choose their instruction set at run time (the models, the spiking
# toolkit, the ensemble and the prediction roads over them) again under each narrower cap
# (CIM_KERNEL_ISA) this machine runs, so every road it may take is tested.
PYTEST = cd /tmp && $(VPY) -m pytest -q -p no:cacheprovider --import-mode=importlib
KERNEL_TESTS = $(addprefix $(CURDIR)/tests/,models spiking prediction)
# The caps below the road the run above took (the machine's best, or the cap in force).
export NARROWER_CAPS = import CorvantisIntegratedModule as c; r = c._core._kernel_isa(); \
    roads = ["portable", "avx2", "avx512"]; top = roads.index(r["machine"]); \
    top = top if r["cap"] is None else min(top, roads.index(r["cap"])); \
    print("@@" + " ".join(reversed(roads[:top])))
test: build
	$(PYTEST) -n $(JOBS) -m "not serial" $(CURDIR)/tests
	$(PYTEST) -m serial $(CURDIR)/tests
	@out=$$(cd /tmp && $(VPY) -c "$$NARROWER_CAPS") || exit 1; \
	for cap in $$(echo "$$out" | sed -n 's/^@@//p'); do \
	    echo "== The kernel tests under CIM_KERNEL_ISA=$$cap"; \
	    (cd /tmp && CIM_KERNEL_ISA=$$cap $(VPY) -m pytest -q -p no:cacheprovider --import-mode=importlib \
	        -n $(JOBS) -m "not serial" $(KERNEL_TESTS)) || exit 1; \
	done

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(VPY) $$f || exit 1; done

# AddressSanitizer and UndefinedBehaviorSanitizer build (-O1 -g1, symbols kept) in
# build/sanitize, then the whole test suite against it on every core (at most one worker per
# 2.5 GB of free memory; CIM_JOBS=n sets the count), serial tests after; every
# report is written to build/sanitize/reports and listed at the end, and any report fails the
# run, a passing test's too (not part of CI). SANITIZER=thread builds with ThreadSanitizer.
sanitize: deps
	PYTHON=$(VPY) CIM_JOBS=$(CIM_JOBS) tools/sanitize.sh

clean:
	rm -rf build
