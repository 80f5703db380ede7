# Two commands a newcomer needs, on a fresh Debian 12 machine (as root, or with sudo for the
# packages):   make run    builds and starts the companion against the local companion service
#              make test   builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
# The default build is a development build: it talks to the local companion service that
# `make run` starts and trusts that service's test authority.
DEV_PORT ?= 8443
# The local voice room that `make run` starts beside the service (wss, the service's certificate).
VOICE_PORT ?= 7880
CMAKE_FLAGS ?= -DTARN_SERVICE_BASE_URL=https://127.0.0.1:$(DEV_PORT) -DTARN_EXTRA_CA_FILE=$(abspath $(BUILD))/fake-service-certs/ca.pem
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps packages frontend native build run test unit clean

all: build

# Installs the Debian packages in packages.txt that are missing, then the page's npm packages.
deps: packages frontend/node_modules/.installed tools/voice-room/node_modules/.installed

packages:
	@missing=$$(tools/missing-packages.sh packages.txt); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi

frontend/node_modules/.installed: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	touch $@

tools/voice-room/node_modules/.installed: tools/voice-room/package-lock.json
	cd tools/voice-room && npm ci --no-audit --no-fund
	touch $@

frontend: deps
	cd frontend && npm run build

native: frontend
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build: native

run: build
	TARN_DEV_SERVICE_PORT=$(DEV_PORT) TARN_DEV_VOICE_PORT=$(VOICE_PORT) tools/run-dev.sh $(BUILD)

# Every test: the page's unit tests, the native unit tests and the tests of the real program
# under a private X server, D-Bus session and keyring (all registered with CTest).
test: build
	tools/with-test-env.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) frontend/dist
