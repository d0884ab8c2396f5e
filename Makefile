# The README's two commands are `make demo` and `make test`; each sets up what it needs.
PYTHON ?= $(shell command -v python3.11 || command -v python3)
VENV := .venv
VPY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= 2

.PHONY: demo test install native-test python-test gtest clean lint

$(VENV)/.ready: requirements.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements.txt
	touch $@

# The build directory stays under build/ for incremental rebuilds; pyproject.toml sets none, so
# that a plain `pip install` from a read-only checkout works.
install: $(VENV)/.ready
	$(VPY) -m pip install -q . -Cbuild-dir=build/{wheel_tag}

demo: install
	$(VPY) examples/demo.py

# GoogleTest comes from Debian's packages when the machine does not have it yet.
gtest:
	@[ -f /usr/include/gtest/gtest.h ] || { $(SUDO) apt-get update -qq && \
	  $(SUDO) apt-get install -y -qq libgtest-dev cmake g++; }

native-test: gtest
	cmake -S . -B build/native -DVADAR_BUILD_TESTS=ON -DVADAR_BUILD_MODULE=OFF -DVADAR_WERROR=ON
	cmake --build build/native -j $(JOBS)
	ctest --test-dir build/native --output-on-failure -j $(JOBS)

python-test: install
	$(VPY) -m pytest

# The linter is part of the tests: errors and likely bugs (pyproject.toml's [tool.ruff]).
lint: $(VENV)/.ready
	$(VPY) -m ruff check python tests benchmarks scripts examples fuzz

test: lint native-test python-test

clean:
	rm -rf build dist $(VENV)

# Release files: the sdist and a manylinux wheel built from it, in dist/; wheel-check installs
# that wheel into a fresh environment and runs the Python suite against it.
.PHONY: wheel wheel-check
wheel:
	bash scripts/wheel.sh
wheel-check: wheel
	bash scripts/check_wheel.sh

# Developer targets.
.PHONY: bench
bench: install
	$(VPY) -m pip install -q -r benchmarks/requirements.txt
	$(VPY) benchmarks/run.py

.PHONY: sanitize tsan tidy fuzz soak
sanitize:
	bash scripts/sanitize.sh
tsan:
	bash scripts/tsan.sh
tidy:
	bash scripts/tidy.sh
FUZZ_SECONDS ?= 60
fuzz:
	bash fuzz/run.sh $(FUZZ_SECONDS)
soak: install
	$(VPY) scripts/soak.py
