#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each
# for SECONDS seconds, seeded from the real smartctl outputs and kernel-log
# samples and a few small hand-made inputs. Exits non-zero when a target
# crashes, leaks or trips a sanitizer (the reproducer is left in the build
# directory's crashes/ folder).
# Usage: fuzz/run.sh SECONDS
# Environment: RZ_FUZZ_BUILD (build directory, default build-fuzz under the
# project root), RZ_FIXTURES (default ../shared/fixtures beside the project).
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RZ_FUZZ_BUILD:-$top/build-fuzz}
fixtures=${RZ_FIXTURES:-$top/../shared/fixtures}

mkdir -p "$build"
cmake -S "$top" -B "$build" -DRZ_FUZZ=ON -DRZ_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target rz_fuzzers

# Seeds: generated afresh on every run, outside the source tree.
seed_root=$build/seeds
rm -rf "$seed_root"
mkdir -p "$seed_root" "$build/corpus" "$build/crashes"

seed() {  # target, file name, bytes (printf format)
  mkdir -p "$seed_root/$1"
  printf "$3" >"$seed_root/$1/$2"
}

seed_files() {  # target, files...: copies those that exist
  local target=$1 f
  shift
  mkdir -p "$seed_root/$target"
  for f in "$@"; do
    if [ -f "$f" ]; then cp "$f" "$seed_root/$target/"; fi
  done
}

seed_files json_reader_fuzz "$fixtures"/smartctl/*.json
seed json_reader_fuzz nested '{"a":{"b":[10,20,30]}}'
seed json_reader_fuzz keyonly '{"a"}'
seed json_reader_fuzz loose '[1 2,,{"k":tru,"k":nulll}][3]'
seed json_reader_fuzz escapes '["\\u00e9\\"\\\\\\/\\b\\f\\n\\r\\t\xc3\xa9"]'
seed json_reader_fuzz colons '{}:"k" []:1 {"a":1:2}'
seed json_reader_fuzz smart '{"smartctl":{"exit_status":4},"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":8}}]}}'

seed_files smart_fuzz "$fixtures"/smartctl/*.json

seed name_json_str_fuzz serial 'OABC-123_x.y'
seed name_json_str_fuzz dot '\x40.hidden'
seed name_json_str_fuzz controls '\x10a"b\\\\c\nd\re\tf\x01\x1f\x7f\xc3\xa9'
seed name_json_str_fuzz wwn '\x405000c500a1b2c3d4'

seed_files kernel_log_fuzz "$fixtures/kernel-log/samples.txt"

seed_files probe_view_fuzz "$top"/tests/data/ui/*.json

failed=()
for src in "$top"/fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  bin=$build/fuzz/$name
  corpus=$build/corpus/$name
  mkdir -p "$corpus" "$seed_root/$name"
  # Hand-kept seeds of a target, when it has any.
  if [ -d "$top/fuzz/corpus/$name" ]; then cp "$top/fuzz/corpus/$name"/* "$seed_root/$name/" 2>/dev/null || true; fi
  printf '\n==== %s: %ss\n' "$name" "$seconds"
  if ! "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "$corpus" "$seed_root/$name"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  printf '\nfuzz targets that failed: %s (inputs in %s)\n' "${failed[*]}" "$build/crashes" >&2
  exit 1
fi
printf '\nall fuzz targets ran %ss without a fault\n' "$seconds"
