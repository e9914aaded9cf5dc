# Korvale: `make run` builds and starts the app, `make test` builds with
# sanitizers and runs every test. Both install what is missing first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: deps run build server test bench fuzz-build fuzz clean

# Under a lock: two make commands started together install once.
deps:
	mkdir -p build && flock build/deps.lock scripts/install-deps

# `make run` and `make server` share the release build: each builds it while
# holding a lock, so the two may start together in two terminals.
RELEASE_LOCK = mkdir -p build && flock build/release.lock

build: deps
	@echo "Building the app in $(RELEASE_DIR) (the first build takes a while)"
	$(RELEASE_LOCK) sh -c 'cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_TESTS=OFF && \
	  cmake --build $(RELEASE_DIR) -j $(JOBS)'

run: build
	$(RELEASE_DIR)/app/korvale

# A local organisation server to try the app with (needs root: a network
# namespace and wireguard-go). Data stays in build/local-server.
# SERVER_ARGS=--offer-update also makes the app bundle and offers it as an update.
server: deps
	@echo "Building the local server in $(RELEASE_DIR)"
	$(RELEASE_LOCK) sh -c 'cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_TESTS=OFF && \
	  cmake --build $(RELEASE_DIR) -j $(JOBS) --target kor-local-server $(if $(findstring --offer-update,$(SERVER_ARGS)),bundle)'
	$(RELEASE_DIR)/tests/localserver/kor-local-server build/local-server $(SERVER_ARGS)

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON -DKOR_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_TESTS=OFF -DKOR_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR)

# Builds the libFuzzer targets with clang (.ci/run builds them too, so that
# they keep building with the clang of the distribution).
fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DKOR_FUZZ=ON -DKOR_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kor-fuzz

# Runs each fuzz target for FUZZ_SECONDS; new crashes land in
# build/fuzz/crashes/<target>/. FUZZ_TARGETS=a,b picks some.
fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
