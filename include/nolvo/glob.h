// Shell-style wildcard matching.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// True when `pat` matches all of `str`: "*" any run, "?" one byte, "[...]" a
// class with ranges and "!" negation, "\" quotes the next byte.
bool glob_match(const char *pat, const char *str);
}
