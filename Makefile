# Front door of the project. `make test` and `make run` set up everything they
# need on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test run bench bench-desktop fuzz format lint tidy command-types clean package

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	BUILD_DIR=$(BUILD_DIR) scripts/run-tests

# A Debian package of kestrovan-desktop, from the build's `cmake --install`.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kestrovan-desktop
	packaging/build-deb $(BUILD_DIR) $(BUILD_DIR)

run: build
	BUILD_DIR=$(BUILD_DIR) scripts/run-app

bench: bootstrap
	cmake -S . -B $(BUILD_DIR)-bench -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR)-bench -j $(JOBS) --target kestrovan_bench
	$(BUILD_DIR)-bench/bench/kestrovan_bench

# Start-up, memory and idle cost of the app against a bare WebKitGTK window,
# on the current display (bench/README.md).
bench-desktop: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kestrovan-desktop-test-hooks kestrovan-test-panel
	npm run build -w tools/dev-broker
	cc -O2 -o $(BUILD_DIR)/bench-probe bench/desktop/probe.c $$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
	bench/desktop/bundle.sh ui/dist
	bench/desktop/run.sh $(BUILD_DIR)/bench-probe $(BUILD_DIR)/platform/gtk/kestrovan-desktop-test-hooks \
		$(BUILD_DIR)/tests/shell/kestrovan-test-panel $(RUNS)

# Every fuzz target for 60 s under ASan and UBSan (clang, build-sanitize/).
fuzz: bootstrap
	scripts/run-fuzz 60

format:
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i
	npm run format:ts

# The checks CI runs before the tests: C++ formatting, the type checks of the
# UI and the development broker, the TypeScript formatting, and clang-tidy.
lint: bootstrap
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run --Werror
	npm run typecheck -w ui
	npm run typecheck -w tools/dev-broker
	npm run check:ts-format
	$(MAKE) tidy

# clang-tidy over the product's C++ sources as the configured build compiles
# them (scripts/lint-cpp); about six minutes on two cores.
tidy: configure
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/lint-cpp

# Writes the command table as the web UI's TypeScript module; the app tests
# fail while the two differ.
command-types: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kestrovan_command_types
	$(BUILD_DIR)/app/kestrovan_command_types > ui/src/commands.ts

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench build-sanitize build-libcxx
