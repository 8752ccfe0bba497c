// Splitting a command line into an argument vector.
#pragma once

#include "nolvo/slab.h"

extern "C" {
// Null-terminated vector of the white-space separated words of `str`, held
// in one allocation with a private copy of the text; null when memory runs
// out.  *argcp (when not null) receives the word count.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
// Frees a vector returned by argv_split (null is ignored).
void argv_free(char **argv);
}
