# `make demo` builds the module and runs the demonstration; `make test` builds it and runs the tests.
PYTHON ?= python3
APT_PACKAGES = g++ cmake make libeigen3-dev libsqlite3-dev libssl-dev ccache
PIP_BUILD = scikit-build-core "pybind11>=3.0,<4" ninja
PIP_TEST = pytest

.PHONY: deps build demo test bench sanitize clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	$(PYTHON) -m pip install -q $(PIP_BUILD) $(PIP_TEST)

build: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

# The demonstration answers for itself (standard input is empty) and keeps its database
# and every file it writes in a fresh temporary folder, removed afterwards.
demo: build
	@work=$$(mktemp -d) && cd $$work && \
	CIM_DB_DIR=$$work $(PYTHON) -m CorvantisIntegratedModule < /dev/null; \
	status=$$?; rm -rf "$$work"; exit $$status

test: build
	cd /tmp && $(PYTHON) -m pytest -q -p no:cacheprovider --import-mode=importlib $(CURDIR)/tests

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

# AddressSanitizer and UndefinedBehaviorSanitizer build in build/sanitize, then the whole test
# suite against it (slow, not part of CI).
sanitize:
	tools/sanitize.sh

clean:
	rm -rf build
