// Table-driven option-word matching (mount options and the like).
#pragma once

#include "nolvo/compiler.h"

// Most arguments one pattern can capture.
constexpr int MAX_OPT_ARGS = 3;

// One row of a token table: the token returned when `pattern` matches.  The
// last row has a null pattern and the token for "no match".
struct match_table_entry {
  int token;
  const char *pattern;
};
typedef const struct match_table_entry match_table_t[];

// A captured argument: [start, end) inside the matched text, not terminated.
struct match_arg {
  const char *start;
  const char *end;
};

extern "C" {
int match_token(const char *s, const struct match_table_entry *table, struct match_arg args[]);
int match_int(const struct match_arg *arg, int *result);
int match_octal(const struct match_arg *arg, int *result);
int match_hex(const struct match_arg *arg, int *result);
int match_u64(const struct match_arg *arg, unsigned long long *result);
size_t match_strlcpy(char *dest, const struct match_arg *src, size_t size);
char *match_strdup(const struct match_arg *arg);
bool match_wildcard(const char *pattern, const char *str);
}
