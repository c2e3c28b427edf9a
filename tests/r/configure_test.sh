#!/bin/sh
# configure_test.sh <package source> <work dir>
# Without the host library the package's configure stops with a message that names the
# missing pkg-config module and how to install it.
set -u
source=$1; work=$2
rm -rf "$work"
mkdir -p "$work"
cp -R "$source" "$work/kavrel"
cd "$work/kavrel"
out=$(PKG_CONFIG_LIBDIR="$work/none" PKG_CONFIG_PATH="" sh ./configure 2>&1)
status=$?
echo "$out"
[ "$status" -ne 0 ] || { echo "configure succeeded without the library"; exit 1; }
for want in "kavrel-host" "cmake --install" "PKG_CONFIG_PATH"; do
  echo "$out" | grep -F -- "$want" >/dev/null || { echo "the message does not mention: $want"; exit 1; }
done
[ ! -f src/Makevars ] || { echo "configure wrote src/Makevars although it failed"; exit 1; }
echo "configure failed as it should"
