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
echo "both consumers built and ran"
