# The two commands of the README: `make demo` runs the product end to end,
# `make test` builds everything and passes every test. Both install what
# they need first.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)

.PHONY: all deps build test test-tsan release demo bench clean

all: build

deps:
	./scripts/setup.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build build/dev -j$(JOBS)

test: build
	ctest --test-dir build/dev --output-on-failure -j$(JOBS)
	JOBS=$(JOBS) ./scripts/fuzz-smoke.sh
	@if [ -x scripts/frontend-test.sh ]; then ./scripts/frontend-test.sh; fi

# The real app under Xvfb is left out: WebKitGTK and GLib synchronise with
# locks of their own that ThreadSanitizer cannot see, so it reports races
# that are not there (tests/tsan.supp does the same for the HTTP library).
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j$(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $$TSAN_OPTIONS" \
	  ctest --test-dir build/tsan --output-on-failure -j$(JOBS) -E '^desktop_shell_window_test$$'

release: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j$(JOBS)

demo: release
	./scripts/demo.sh

bench: deps
	cmake --preset bench -DTR_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench -j$(JOBS)
	./scripts/bench.sh

clean:
	rm -rf build
