#!/usr/bin/env bash
# A short fuzz run of every target in fuzz/ on its seed corpus, part of
# `make test`: configures build/fuzz with clang (libFuzzer with Address- and
# UndefinedBehaviorSanitizer), builds only the fuzz targets and gives each a
# few seconds. A crash leaves its input in build/fuzz/artifacts and fails.
#
# Longer runs by hand, keeping what they find in the corpus:
#   build/fuzz/fuzz/fuzz_<name> -max_total_time=600 fuzz/corpus/<name>
# Settings: FUZZ_SECONDS (each target, default 4), JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-4}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build/fuzz

cxx=clang++
cc=clang
if [ "$(uname)" = "Darwin" ] && command -v brew >/dev/null && [ -x "$(brew --prefix llvm 2>/dev/null)/bin/clang++" ]; then
  # Apple's clang has no libFuzzer; Homebrew's LLVM has.
  cxx="$(brew --prefix llvm)/bin/clang++"
  cc="$(brew --prefix llvm)/bin/clang"
fi
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz-smoke: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
probe=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-probe.XXXXXX")
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  rm -rf "$probe"
  if [ "$(uname)" = "Darwin" ]; then
    echo "fuzz-smoke: skipped: $cxx has no libFuzzer (brew install llvm)"
    exit 0
  fi
  echo "fuzz-smoke: $cxx cannot build libFuzzer targets (scripts/setup.sh installs libclang-rt)" >&2
  exit 1
fi
rm -rf "$probe"
if [ ! -f "$dir/build.ninja" ]; then
  flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  CC="$cc" CXX="$cxx" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTR_FUZZ=ON -DTR_BUILD_DESKTOP=OFF -DTR_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi

names=()
for src in fuzz/*_fuzz.cpp; do
  n=$(basename "$src" _fuzz.cpp)
  names+=("$n")
done
cmake --build "$dir" -j"$jobs" --target "${names[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/artifacts"
failed=0
for n in "${names[@]}"; do
  mkdir -p "$work/$n"
  # New inputs go to the scratch corpus (first); the kept one is only read.
  if "$dir/fuzz/fuzz_$n" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/artifacts/$n-" "$work/$n" "fuzz/corpus/$n" >"$work/$n.log" 2>&1; then
    echo "fuzz $n: $(grep -Eo 'Done [0-9]+ runs' "$work/$n.log" | tail -1 || echo done) in ${seconds}s"
  else
    failed=1
    echo "fuzz $n: FAILED" >&2
    tail -40 "$work/$n.log" >&2
  fi
done
exit $failed
