#!/usr/bin/env bash
# Builds BUILD_DIR with profile-guided optimisation (GCC): configures it to instrument
# (NIMBUSDALE_PGO=generate), builds the tool, runs it on the bundled example as users run it
# (each integrator; the default frame and a 512-sample one; 1 and 2 threads), then configures
# it to compile with those counts (NIMBUSDALE_PGO=use) and builds TARGETS (default: all). The
# counts stay in the build tree beside the objects. The output is the same to the bit as a
# plain build's; only the code's layout and unrolling follow the counts. Rerun after changing
# the code: a function edited since the training is compiled without its counts.
#
#   bash scripts/pgo-build.sh BUILD_DIR [CMAKE_ARGS...] [-- TARGETS...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
shift
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cmake_args+=("$1")
  shift
done
[ $# -gt 0 ] && shift
targets=("$@")

cmake -S . -B "$build" -G Ninja "${cmake_args[@]}" -DNIMBUSDALE_PGO=generate
cmake --build "$build" --target nimbusdale_tool
# Counts of an earlier training would add to this one's.
find "$build" -name '*.gcda' -delete

tool=$build/apps/nimbusdale
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
example=examples/demo/noisy.wav
for integrator in mask median poisson-gamma; do
  for frame in "" "--length 512 --hop 160"; do
    for threads in 1 2; do
      # shellcheck disable=SC2086 # $frame is two options or none
      if ! "$tool" enhance "$example" --output "$work/out.wav" --integrator "$integrator" \
        $frame --threads "$threads" >"$work/log" 2>&1; then
        cat "$work/log" >&2
        exit 1
      fi
    done
  done
done
echo "pgo-build.sh: trained on $example; $(find "$build" -name '*.gcda' | wc -l) profiles"

cmake -S . -B "$build" -G Ninja "${cmake_args[@]}" -DNIMBUSDALE_PGO=use
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
