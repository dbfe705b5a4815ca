#!/bin/sh
# make bench: sh bench/run-bench.sh BUILD-DIR
# Runs every benchmark of bench/ beside its floor in the given build tree
# (configured with -DDUNMARK_BENCH=ON), at one size and over the growth
# series, and prints the table of ratios and the series tables, then the
# figures of mbtool pack and backup (bench-maint); the figures,
# tables and plots are also left in BUILD-DIR (bench-results.json,
# bench-table.txt, bench-series.md, bench-plots/). Needs python3 and
# matplotlib (python3-matplotlib); strace for the system-call counts; time
# (/usr/bin/time) for the peak memory of bench/readers.py.
# BENCH_FLAGS=--results-md=bench/RESULTS.md also rewrites the generated part
# of bench/RESULTS.md and bench/plots/ from the run.
set -eu
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v python3 >/dev/null 2>&1; then
  echo "run-bench.sh: python3 is needed" >&2
  exit 1
fi
if [ ! -x "$build/bench/dunmark-bench" ]; then
  echo "run-bench.sh: $build/bench/dunmark-bench is missing (configure with -DDUNMARK_BENCH=ON)" >&2
  exit 1
fi
python3 "$here/report.py" --build "$build" ${BENCH_FLAGS:-}
# Readers beside a writer, and the peak memory of mbtool's listings
# (BUILD-DIR/bench-readers.json); needs /usr/bin/time.
python3 "$here/readers.py" --build "$build"
# mbtool pack beside a plain copy, and the longest hold of a backup of 1 GB.
echo
echo "mbtool maintenance:"
"$build/bench/bench-maint" "$build/bench-maint" "$build/bin/mbtool" | tee "$build/bench-maint.txt"
rm -rf "$build/bench-maint"
