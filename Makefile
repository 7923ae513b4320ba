# The front door: every target installs what is missing first.
#   make run    build and run the agent with the shipped velkarin.yml
#   make test   build and run every test (sanitizers, ThreadSanitizer, fuzz corpora)
#   make build  release build only
#   make bench  build and run the benchmarks
#   make fuzz   build the libFuzzer targets with clang and run each briefly
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Most tests wait on real time (whole processes, peers, timers) far more
# than they compute, so twice as many run at once as there are cores. The
# ones that measure time against real peers also take a "timing" slot, one
# per two cores and two at least (scripts/test-resources), so those never
# crowd the cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=

.PHONY: deps build run test test-unit test-tsan bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	@scripts/configure release $(CMAKE_FLAGS)
	@cmake --build build/release -j $(JOBS)

run: build
	./build/release/velkarin -e -c velkarin.yml

# The integration tests start as soon as the agent and they are built; the
# other tests and the ThreadSanitizer tree build beside them at idle
# priority (scripts/run-tests).
test: deps
	@scripts/run-tests $(JOBS) $(TEST_JOBS) $(CMAKE_FLAGS)

# The two halves one after the other, the AddressSanitizer tree first.
test-unit:
	@scripts/configure test $(CMAKE_FLAGS)
	@cmake --build build/test -j $(JOBS)
	@scripts/test-resources build/test/resources.json $(JOBS)
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 --resource-spec-file resources.json

# The concurrency tools again under ThreadSanitizer.
test-tsan:
	@scripts/configure tsan $(CMAKE_FLAGS)
	@cmake --build build/tsan -j $(JOBS) --target $$(scripts/concurrency-targets build/tsan)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrency

bench: deps
	@scripts/configure release $(CMAKE_FLAGS)
	@cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

fuzz: deps
	@scripts/configure fuzz $(CMAKE_FLAGS)
	@cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/tests/fuzz/fuzz_*; do \
	  name=$$(basename $$f | sed 's/^fuzz_//'); mkdir -p build/fuzz/corpus/$$name; \
	  flags=$$(grep -v '^#' tests/fuzz/$$name.flags 2>/dev/null || true); \
	  echo "== $$name $$flags"; "$$f" -max_total_time=$(FUZZ_SECONDS) $$flags -artifact_prefix=build/fuzz/ build/fuzz/corpus/$$name tests/fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build
