# Two commands a newcomer needs, on a fresh Debian 12 machine (as root, or with sudo for the
# packages):   make run    builds and starts the companion against the local companion service
#              make test   builds and runs every test
# `make` (or `make build`) builds the program to ship, and only it (build/tarn): it talks to the
# real companion service and trusts no authority but the system's.
BUILD ?= build
JOBS ?= $(shell nproc)
# `make run` and `make test` use a development build of their own: it talks to the local companion
# service that `make run` starts and trusts that service's test authority.
DEV_BUILD ?= build-dev
# The ports of one `make run`, chosen when it starts (the development build is the same for all):
# the local service's, and that of the local voice room beside it (wss, the service's certificate).
DEV_PORT ?= 8443
VOICE_PORT ?= 7880
# The unit and X11 tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (GCC's
# maybe-uninitialized warning gives false alarms in instrumented code).
SAN_BUILD ?= build-sanitize
CMAKE_FLAGS ?=
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Node and npm come from the npm registry at the versions pinned in tools/node/package-lock.json
# (tools/node/install.sh checks their integrity) and serve every step here that runs Node: the
# page's build and tests, the voice room, `make run`. The machine's own Node, if any, is not used.
NODE_BIN := $(abspath tools/node/node_modules/.bin)
NODE := $(NODE_BIN)/node
NPM := $(NODE_BIN)/npm
export PATH := $(NODE_BIN):$(PATH)
RELEASE_FLAGS := -UTARN_SERVICE_BASE_URL -DTARN_EXTRA_CA_FILE= -DTARN_NODE=$(NODE) $(CMAKE_FLAGS)
DEV_FLAGS := -DTARN_SERVICE_BASE_URL=https://127.0.0.1:8443 \
  -DTARN_EXTRA_CA_FILE=$(abspath $(DEV_BUILD))/fake-service-certs/ca.pem -DTARN_NODE=$(NODE) $(CMAKE_FLAGS)
SAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DTARN_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" $(DEV_FLAGS)
# The tests built and run in the sanitizer build: the unit and X11 tests of the native side.
SAN_TARGETS := tarn_platform_tests tarn_shell_core_tests tarn_shell_tests tarn_shell_service_tests \
  tarn_shell_watchdog_x11_tests tarn_shell_x11_tests tarn_shell_overlay_x11_tests tarn_input_tests tarn_input_thread_tests \
  tarn_input_x11_tests theisle-fake wine-loader-fake tarn_input_exit_test tarn_shell_startup_tests \
  tarn_platform_qt_origin_tests tarn_platform_qt_overlay_tests tarn_platform_qt_scene_graph_tests tarn_account_tests \
  tarn_minimap_records_tests tarn_minimap_sync_tests tarn_minimap_server_tests tarn_context_tests \
  tarn_account_exit_test tarn_account_exit_keyring_test tarn_minimap_exit_test tarn_shell_exit_test \
  tarn_shell_x_exit_test tarn_shell_quit_x11_tests

# What `make run` starts besides the voice room (Node): the program and the local companion service.
RUN_TARGETS := tarn tarn-fake-service

.PHONY: all deps packages frontend native build dev sanitize run test test-sanitize clean

all: build

# Installs the Debian packages in packages.txt that are missing, the pinned Node and npm, then the
# npm packages of the page and of the local voice room.
deps: packages tools/node/node_modules/.installed frontend/node_modules/.installed \
  tools/voice-room/node_modules/.installed

packages:
	@missing=$$(tools/missing-packages.sh packages.txt); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi

tools/node/node_modules/.installed: tools/node/package-lock.json | packages
	tools/node/install.sh

frontend/node_modules/.installed: frontend/package-lock.json tools/node/node_modules/.installed
	cd frontend && $(NPM) ci --no-audit --no-fund
	touch $@

tools/voice-room/node_modules/.installed: tools/voice-room/package-lock.json tools/node/node_modules/.installed
	cd tools/voice-room && $(NPM) ci --no-audit --no-fund
	touch $@

# The page, built again only when its sources change; its type check and lint run with the tests.
PAGE := frontend/dist/index.html
PAGE_SOURCES := $(shell find frontend/src frontend/public -type f 2>/dev/null) frontend/index.html \
  frontend/vite.config.ts frontend/tsconfig.json frontend/package.json \
  src/context/include/tarn/context/context.hpp

$(PAGE): $(PAGE_SOURCES) frontend/node_modules/.installed
	cd frontend && $(NODE) node_modules/vite/bin/vite.js build

frontend: deps $(PAGE)

# $(call configure,FOLDER,FLAGS-VARIABLE): configures FOLDER when it is new or its flags changed
# since the last time (CMake notices changes of its own files itself).
configure = @if [ ! -f $(1)/build.ninja ] || ! echo '$($(2))' | cmp -s - $(1)/.make-flags; then \
	  echo 'cmake -S . -B $(1) -G Ninja $($(2))'; \
	  cmake -S . -B $(1) -G Ninja $($(2)) && echo '$($(2))' > $(1)/.make-flags; \
	fi

# The release build: the program alone. Its tests and benchmarks are built only by their own
# targets (cmake --build $(BUILD) --target NAME); `make test` builds and runs the development build's.
SHIP_TARGETS := tarn
native: frontend
	$(call configure,$(BUILD),RELEASE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(SHIP_TARGETS)

build: native

# The development build of `make run` and `make test`.
dev: frontend
	$(call configure,$(DEV_BUILD),DEV_FLAGS)
	cmake --build $(DEV_BUILD) -j $(JOBS)

sanitize: frontend
	$(call configure,$(SAN_BUILD),SAN_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS)

# Builds only what it starts, in the development build.
run: frontend
	$(call configure,$(DEV_BUILD),DEV_FLAGS)
	cmake --build $(DEV_BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	TARN_DEV_SERVICE_PORT=$(DEV_PORT) TARN_DEV_VOICE_PORT=$(VOICE_PORT) tools/run-dev.sh $(DEV_BUILD)

# Every test: the page's type check, lint and unit tests, the native unit tests, the tests of the
# real program under a private X server, D-Bus session and keyring, and the page's build on a
# machine whose own Node is Debian's (all registered with CTest), then the native unit and X11
# tests under the sanitizers.
# Both builds share one build of the page.
test: dev sanitize
	tools/with-test-env.sh ctest --test-dir $(DEV_BUILD) --output-on-failure -j $(JOBS) --timeout 600
	$(SANITIZED_TESTS)

test-sanitize: sanitize
	$(SANITIZED_TESTS)

SANITIZED_TESTS = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  tools/with-test-env.sh ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600 \
	  -L '^(unit|x11)$$' -E '^(frontend_|voice_room_)'

clean:
	rm -rf $(BUILD) $(DEV_BUILD) $(SAN_BUILD) frontend/dist
