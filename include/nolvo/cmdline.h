// Reading integers, lists, memory sizes and name=value words from
// command-line text.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// Reads one integer (radix detected) at *str.  Returns 0 when there is no
// number, 1 when the number ends the option, 2 when a ',' follows (*str moves
// past it) and 3 when a '-' follows (*str stays on the '-').
int get_option(char **str, int *pint);

// Fills ints[1..nints-1] from a comma-separated list with "a-b" ranges
// expanded; ints[0] receives the count.  Returns the position after the last
// item read.
char *get_options(const char *str, int nints, int *ints);

// A size with an optional K/M/G/T/P/E suffix (binary multiples).
unsigned long long memparse(const char *ptr, char **retptr);

// True when one item of the comma-separated list equals the word.
bool option_list_has(const char *list, const char *option);

// Splits the next name=value word of a command line in place (double quotes
// group white space into the word).  *param gets the name, *val the value or
// null when there is no '='.  Returns the start of the following word.
char *split_next_argument(char *args, char **param, char **val);
}
