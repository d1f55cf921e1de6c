# Entry points: make run | make test | make build | make bench | make fuzz | make install
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PREFIX ?= /usr
DESTDIR ?=
PYTHON := /usr/bin/python3

.PHONY: all deps build test unit blackbox run bench fuzz fuzz-smoke test-asan test-tsan install clean format

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

blackbox: build
	KAP_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/blackbox

test: build
	bash scripts/test.sh $(abspath $(BUILD_DIR))

run: build
	bash scripts/run.sh $(abspath $(BUILD_DIR))

bench: deps
	bash scripts/bench.sh

fuzz: deps
	bash scripts/fuzz.sh

fuzz-smoke: deps
	FUZZ_SECONDS=10 bash scripts/fuzz.sh

test-asan: deps
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) \
	  $(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_EXTRA=-DKAP_SANITIZE=asan

test-tsan: deps
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
	  $(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_EXTRA=-DKAP_SANITIZE=tsan

install: build
	install -D -m 0755 $(BUILD_DIR)/korvane-agent-proxy $(DESTDIR)$(PREFIX)/bin/korvane-agent-proxy
	install -D -m 0644 packaging/systemd/korvane-agent-proxy.service $(DESTDIR)/lib/systemd/system/korvane-agent-proxy.service
	install -D -m 0644 packaging/systemd/korvane-agent-proxy.socket $(DESTDIR)/lib/systemd/system/korvane-agent-proxy.socket
	install -D -m 0644 packaging/systemd/korvane-agent-proxy.default $(DESTDIR)$(PREFIX)/share/doc/korvane-agent-proxy/korvane-agent-proxy.default
	@# The environment file holds the API key: install the example only where none exists yet.
	@if [ ! -e $(DESTDIR)/etc/default/korvane-agent-proxy ]; then \
	  install -D -m 0600 packaging/systemd/korvane-agent-proxy.default $(DESTDIR)/etc/default/korvane-agent-proxy; fi

clean:
	rm -rf build build-asan build-tsan build-fuzz build-dev

format:
	find src tools tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i
