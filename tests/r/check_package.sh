#!/bin/sh
# check_package.sh <build dir> <package source> <work dir> <cmake> <libdir name> <R> [bad inputs]
#
# Installs the build into <work dir>/prefix, then builds the R package's tarball and checks it
# with R CMD check --no-manual against that prefix (found through PKG_CONFIG_PATH; the package
# records the library directory as its run-time path, LD_LIBRARY_PATH is set as well for
# kavrel-fit). Fails on any ERROR or WARNING of the check; NOTEs are printed.
set -eu
build=$1; source=$2; work=$3; cmake=$4; libdir=$5; R=$6; bad_inputs=${7:-}

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "cmake --install failed"; exit 1; }
prefix=$(cd "$work/prefix" && pwd)

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export KAVREL_FIT="$prefix/bin/kavrel-fit"
[ -n "$bad_inputs" ] && export KAVREL_BAD_INPUTS="$bad_inputs"
export _R_CHECK_FORCE_SUGGESTS_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export R_LIBS_USER="$work/site-library"
mkdir -p "$R_LIBS_USER"
# R CMD build works on a copy, so the source tree stays clean.
cp -R "$source" "$work/kavrel"
rm -f "$work/kavrel/src/Makevars" "$work/kavrel/src/"*.o "$work/kavrel/src/"*.so

cd "$work"
"$R" CMD build --no-build-vignettes --no-manual kavrel >build.log 2>&1 ||
  { cat build.log; echo "R CMD build failed"; exit 1; }
tarball=$(ls kavrel_*.tar.gz)
status=0
"$R" CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
cat check.log
if [ "$status" -ne 0 ]; then
  for f in kavrel.Rcheck/00install.out kavrel.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 80 "$f"; }
  done
  echo "R CMD check failed (status $status)"
  exit 1
fi
if grep -E '^Status: .*(ERROR|WARNING)' check.log >/dev/null; then
  echo "R CMD check reported a WARNING or an ERROR"
  exit 1
fi
grep -E '^Status:' check.log
