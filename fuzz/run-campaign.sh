#!/bin/sh
# A libFuzzer campaign over every target: sh fuzz/run-campaign.sh BUILD SECONDS
#
# BUILD is a tree configured with -DDUNMARK_FUZZ=ON and built (make fuzz does
# both). Each target runs SECONDS seconds, two targets at a time, starting
# from its seeds in fuzz/corpus/<target>/ and growing a working corpus in
# BUILD/fuzz/work/<target>/ (kept between campaigns; the seeds are never
# changed). Inputs that make a target fail land in BUILD/fuzz/findings-<date>/
# and the script exits 1; add each one to fuzz/corpus/<target>/ as
# crash-<what> once it is fixed, so that `make test` replays it.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: sh fuzz/run-campaign.sh BUILD SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
targets="read_header index check config expiry policy"

findings="$build/fuzz/findings-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$build/fuzz/work" "$findings" "$build/fuzz/logs"
for target in $targets; do
  if [ ! -x "$build/fuzz/${target}_fuzzer" ]; then
    echo "run-campaign.sh: $build/fuzz/${target}_fuzzer is missing (configure with -DDUNMARK_FUZZ=ON)" >&2
    exit 2
  fi
done

run_one() {
  target=$1
  # A whole base needs room for several blocks in each of its files.
  max_len=4096
  if [ "$target" = check ]; then max_len=8192; fi
  mkdir -p "$build/fuzz/work/$target"
  "$build/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -artifact_prefix="$findings/$target-" \
    "$build/fuzz/work/$target" "$here/corpus/$target" \
    >"$build/fuzz/logs/$target.log" 2>&1 || true
}

# Two at a time: the machine's cores are shared.
set -- $targets
while [ $# -gt 0 ]; do
  first=$1
  shift
  run_one "$first" &
  if [ $# -gt 0 ]; then
    second=$1
    shift
    run_one "$second" &
  fi
  wait
done

status=0
printf '%-12s %12s %8s %8s %8s %9s\n' target executions cov ft corpus findings
for target in $targets; do
  log="$build/fuzz/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corpus=$(ls "$build/fuzz/work/$target" | wc -l | tr -d ' ')
  found=$(ls "$findings" | grep -c "^$target-" || true)
  printf '%-12s %12s %8s %8s %8s %9s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$corpus" "$found"
  if [ "$found" -gt 0 ]; then status=1; fi
done
if [ $status -ne 0 ]; then
  echo "findings in $findings (logs in $build/fuzz/logs)" >&2
fi
exit $status
