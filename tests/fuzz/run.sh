#!/bin/bash
# Runs every fuzz target of a fuzz build for a while, one after the other, from its seed corpus
# (tests/fuzz/corpus/<target>), with the options of tests/fuzz/<target>.options. Stops at the first
# target that fails and names the input that made it fail.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -u
build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
cd "$(dirname "$0")/../.."
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi
for t in "${targets[@]}"; do
  out="$build/fuzz-out/$t"
  mkdir -p "$out"
  opts=()
  [ -f "tests/fuzz/$t.options" ] && read -r -a opts < "tests/fuzz/$t.options"
  echo "== $t: ${seconds} s"
  "$build/${t}_fuzz" "${opts[@]}" -max_total_time="$seconds" -artifact_prefix="$out/" "tests/fuzz/corpus/$t" 2>&1 |
    tee "$out/log" | grep --line-buffered -E '^==fuzz==|^SUMMARY'
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    input=$(grep -o 'saved to .*' "$out/log" | tail -1 | cut -c10-)
    echo "== $t failed: the report is in $out/log"
    [ -n "$input" ] && echo "   the input: $input; reproduce: $build/${t}_fuzz $input"
    exit 1
  fi
done
echo "== all ${#targets[@]} targets ran ${seconds} s without a fault"
