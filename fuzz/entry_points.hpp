// The public header with every entry point declared weak: a fuzz target links and runs even
// while some routine is still missing from the library, and then leaves that routine out.
#pragma once

#include "kavrel/kavrel.h"

#define KAVREL_WEAK_PRAGMA(text) _Pragma(#text)
#define KAVREL_ENTRY(name, nargs, returns) KAVREL_WEAK_PRAGMA(weak name)
#include "exports/entry_points.inc"
#undef KAVREL_ENTRY
#undef KAVREL_WEAK_PRAGMA

// True when the library provides the routine.
#define KAVREL_HAVE(name) (reinterpret_cast<const void*>(&name) != nullptr)
