#!/bin/sh
# Regenerates the MCMC comparison of docs/performance.md ("Time per 1000 effective draws"):
#   bench/mcmc/run.sh [results-dir]        (default bench/mcmc/results)
# Needs a release build of kavrel-fit (cmake --preset default && cmake --build --preset default),
# r-cran-rstan, jags, r-cran-rjags and r-cran-jsonlite. Each dataset runs in its own R process
# (every sampler single-threaded); JOBS=n of them at a time (default 4). Set SEEDS to change the
# number of seeds (default 5); TABLE_ONLY=1 only rebuilds DIR/table.md from the runs in DIR.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/results}
jobs=${JOBS:-4}
seeds=${SEEDS:-5}
mkdir -p "$out"
[ "${TABLE_ONLY:-0}" != 0 ] || /usr/bin/python3 "$here/make_datasets.py" "$here/data"

# Per dataset: Stan warm-up and draws, JAGS adaptation, burn-in and draws. JAGS's cost per
# iteration grows with J r^3 times the number of scalar parameters, so its longer sets run shorter.
settings() {
  case $1 in
    bundled)                echo "--stan-warmup 1000 --stan-draws 5000 --jags-adapt 1000 --jags-burn 1000 --jags-draws 10000" ;;
    meta_regression_r3_J50) echo "--stan-warmup 1000 --stan-draws 4000 --jags-adapt 500 --jags-burn 500 --jags-draws 2000" ;;
    five_outcomes_J30)      echo "--stan-warmup 1000 --stan-draws 4000 --jags-adapt 500 --jags-burn 500 --jags-draws 2000" ;;
    high_heterogeneity_J15) echo "--stan-warmup 1000 --stan-draws 5000 --jags-adapt 1000 --jags-burn 1000 --jags-draws 10000" ;;
  esac
}

all="bundled meta_regression_r3_J50 five_outcomes_J30 high_heterogeneity_J15"
if [ "${TABLE_ONLY:-0}" = 0 ]; then
  status=0
  running=""
  for d in $all; do
    # shellcheck disable=SC2046
    Rscript "$here/mcmc_bench.R" --datasets "$d" --seeds "$seeds" $(settings "$d") --out "$out/$d" \
      > "$out/$d.log" 2>&1 &
    running="$running $!"
    if [ "$(echo $running | wc -w)" -ge "$jobs" ]; then
      first=$(echo $running | cut -d' ' -f1)
      wait "$first" || status=1
      running=$(echo $running | cut -s -d' ' -f2-)
    fi
  done
  for pid in $running; do wait "$pid" || status=1; done
  [ "$status" -eq 0 ] || { echo "a run failed; see $out/*.log" >&2; exit 1; }
fi

# One table of all datasets: the header of the first, the rows of each, the notes of each.
{
  head -n 2 "$out/bundled/table.md"
  for d in $all; do sed -n 3p "$out/$d/table.md"; done
  echo
  for d in $all; do echo "$d: $(tail -n 2 "$out/$d/table.md" | tr "\n" " ")"; done
  echo
  head -n 2 "$out/bundled/check.md"
  for d in $all; do tail -n 2 "$out/$d/check.md"; done
} > "$out/table.md"
cat "$out/table.md"
