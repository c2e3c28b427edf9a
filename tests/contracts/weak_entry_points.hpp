// The public header with every entry point declared weak, so that a test binary still links
// while some routine is missing from the library: a missing routine's address is then null
// and the tests that need it are skipped (a separate test insists that all are present).
#pragma once

#include "kavrel/kavrel.h"

#define KAVREL_WEAK_PRAGMA(text) _Pragma(#text)
#define KAVREL_ENTRY(name, nargs, returns) KAVREL_WEAK_PRAGMA(weak name)
#include "exports/entry_points.inc"
#undef KAVREL_ENTRY
#undef KAVREL_WEAK_PRAGMA
