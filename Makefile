# Entry points: make run | make test | make build | make bench | make fuzz | make install | make deb
#                | make test-system | make function-order
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PREFIX ?= /usr
DESTDIR ?=
PYTHON := /usr/bin/python3
# `make install` builds the service alone, in a folder of its own, without tests or benchmarks.
INSTALL_BUILD_DIR ?= build-install
# The version of the newest entry of debian/changelog.
VERSION ?= $(shell sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
# Unit and sysusers folders systemd reads: /lib and /usr/lib for the system's own prefix (as
# Debian 12's packages do), $(PREFIX)/lib otherwise.
UNITDIR ?= $(if $(filter /usr,$(PREFIX)),/lib/systemd/system,$(PREFIX)/lib/systemd/system)
SYSUSERSDIR ?= $(PREFIX)/lib/sysusers.d
MANDIR ?= $(PREFIX)/share/man
# Empty keeps the symbols (the package build strips them into its -dbgsym package).
INSTALL_STRIP ?= -s
DEB_DIR ?= build/deb

.PHONY: all deps build-deps build test unit blackbox run bench fuzz fuzz-smoke test-asan test-tsan \
        lint install install-files deb test-system clean format function-order

all: build

deps:
	@bash scripts/deps.sh

# The package's own build dependencies (debian/control), nothing else.
build-deps:
	@bash scripts/build-deps.sh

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

# The package under a real systemd: a Debian 12 container (debootstrap + systemd-nspawn, its root
# folder kept between runs) installs, serves, rotates, upgrades and purges it. Skips, saying why,
# where no container can boot (not root, no systemd-nspawn support).
test-system: build
	@bash scripts/system-container.sh deps
	KAP_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider -rs tests/system

# Only what a development run needs: the service and the stand-in agent.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korvane-agent-proxy agent-sim
	bash scripts/run.sh $(abspath $(BUILD_DIR))

bench: deps
	bash scripts/bench.sh

# Writes src/proxy/function_order.txt: the service's functions in the order they first run.
function-order: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korvane-agent-proxy agent-sim
	KAP_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) bench/function_order.py

fuzz: deps
	bash scripts/fuzz.sh

fuzz-smoke: deps
	FUZZ_SECONDS=10 bash scripts/fuzz.sh

# The naming rule and the layout: snake_case file names, clang-format on every C++ file and
# clang-tidy's identifier check on the product sources.
lint: deps
	bash scripts/lint.sh

test-asan: deps
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) \
	  $(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_EXTRA=-DKAP_SANITIZE=asan

test-tsan: deps
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
	  $(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_EXTRA=-DKAP_SANITIZE=tsan

# The service alone, as the package installs it. Runs no package manager and touches no running
# service; with an empty DESTDIR (as root) it also creates the system user and the secret folder.
install:
	cmake -S . -B $(INSTALL_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKAP_BUILD_TESTS=OFF -DKAP_VERSION=$(VERSION) $(CMAKE_EXTRA)
	cmake --build $(INSTALL_BUILD_DIR) -j $(JOBS) --target korvane-agent-proxy
	$(MAKE) --no-print-directory install-files BUILD_DIR=$(INSTALL_BUILD_DIR)
	@if [ -z "$(DESTDIR)" ]; then \
	  systemd-sysusers $(SYSUSERSDIR)/korvane-agent-proxy.conf && \
	  if [ ! -d /etc/korvane-agent-proxy ]; then \
	    install -d -m 0750 -o root -g korvane-agent-proxy /etc/korvane-agent-proxy; \
	  else \
	    echo "keeping /etc/korvane-agent-proxy as it is: the service reads it through the group korvane-agent-proxy (folder 0750, secrets 0640)"; \
	  fi; \
	  echo "installed; now: systemctl daemon-reload && systemctl enable --now korvane-agent-proxy.socket korvane-agent-proxy.service"; \
	fi

# Copies an already built binary and the files around it into $(DESTDIR); the package build
# calls this too, so both install the same set.
install-files:
	install -D -m 0755 $(INSTALL_STRIP) $(BUILD_DIR)/korvane-agent-proxy $(DESTDIR)$(PREFIX)/bin/korvane-agent-proxy
	install -d $(DESTDIR)$(UNITDIR)
	sed 's|^ExecStart=/usr/bin/korvane-agent-proxy$$|ExecStart=$(PREFIX)/bin/korvane-agent-proxy|' \
	  packaging/systemd/korvane-agent-proxy.service > $(DESTDIR)$(UNITDIR)/korvane-agent-proxy.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/korvane-agent-proxy.service
	install -m 0644 packaging/systemd/korvane-agent-proxy.socket $(DESTDIR)$(UNITDIR)/korvane-agent-proxy.socket
	install -D -m 0644 packaging/sysusers/korvane-agent-proxy.conf $(DESTDIR)$(SYSUSERSDIR)/korvane-agent-proxy.conf
	install -D -m 0644 packaging/logrotate/korvane-agent-proxy $(DESTDIR)/etc/logrotate.d/korvane-agent-proxy
	install -D -m 0644 packaging/korvane-agent-proxy.8 $(DESTDIR)$(MANDIR)/man8/korvane-agent-proxy.8
	install -D -m 0644 docs/api.yaml $(DESTDIR)$(PREFIX)/share/doc/korvane-agent-proxy/api.yaml
	@# The environment file holds the API key: an existing one is the operator's and stays.
	@if [ ! -e $(DESTDIR)/etc/default/korvane-agent-proxy ]; then \
	  install -D -m 0600 packaging/systemd/korvane-agent-proxy.default $(DESTDIR)/etc/default/korvane-agent-proxy; fi

# The Debian package, built from a copy of the tree so that dpkg-buildpackage's output (written
# beside the source) stays under $(DEB_DIR). Installs only the build dependencies of
# debian/control, and starts or stops no service.
deb: build-deps
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/src
	tar -cf - --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' . \
	  | tar -C $(DEB_DIR)/src -xf -
	@# debhelper points HOME elsewhere: keep a ccache launcher (if one is set) on its usual cache.
	if command -v ccache >/dev/null 2>&1; then export CCACHE_DIR="$${CCACHE_DIR:-$$(ccache -k cache_dir)}"; fi; \
	  cd $(DEB_DIR)/src && dpkg-buildpackage -us -uc -b -j$(JOBS)
	@ls -1 $(DEB_DIR)/*.deb

clean:
	rm -rf build build-asan build-tsan build-fuzz build-dev $(INSTALL_BUILD_DIR)

format:
	find src tools tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) | xargs clang-format -i
