#!/usr/bin/env bash
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR CMAKE CC
set -euo pipefail
build=$1 consumer=$2 work=$3 cmake=$4 cc=$5
rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The library carries a versioned soname.
soname=$(objdump -p "$prefix"/lib*/libkavrel.so | awk '/SONAME/ {print $2}')
[[ $soname == libkavrel.so.* ]] || { echo "unexpected soname: $soname"; exit 1; }

# 1. CMake package.
"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/cmake-build/consumer"

# 2. pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig"
"$cc" -DKAVREL_NO_HOST "$consumer/consumer.c" $(pkg-config --cflags --libs kavrel) -lm -o "$work/pc-consumer"
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/pc-consumer"

# 3. The engine's C interface through pkg-config kavrel-host, on a small dataset.
"$cc" "$consumer/engine_consumer.c" $(pkg-config --cflags --libs kavrel-host) -o "$work/engine-consumer"
printf '%s\n' group,outcome,estimate,cov:PD,cov:AL \
  1,PD,0.47,0.0075,0.0030 1,AL,-0.32,0.0030,0.0077 2,PD,0.20,0.0057,0.0009 2,AL,-0.60,0.0009,0.0008 \
  3,PD,0.40,0.0021,0.0007 3,AL,-0.12,0.0007,0.0014 4,PD,0.26,0.0029,0.0009 4,AL,-0.31,0.0009,0.0015 \
  >"$work/data.csv"
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/engine-consumer" "$work/data.csv"
echo "all three consumers built and ran"
