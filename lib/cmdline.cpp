// Reading integers, integer lists, memory sizes and name=value words from
// command-line text.
#include "nolvo/cmdline.h"
#include "nolvo/ctype.h"
#include "nolvo/kstrtox.h"
#include "nolvo/string.h"

// Reads one integer at s with radix detection and an optional "-".  Returns
// the position after it, or null when no digit was read.
static char *read_int(char *s, int *value) {
  char *end;
  bool neg = (*s == '-');
  char *digits = neg ? s + 1 : s;
  unsigned long v = simple_strtoul(digits, &end, 0);
  // A lone sign or "0x" prefix is not a number: the converter stops right
  // after the last digit it read, and "-"/"x" are no digits.
  if (end == digits || !isxdigit((unsigned char)end[-1])) return nullptr;
  *value = (int)(neg ? 0 - v : v);
  return end;
}

extern "C" int get_option(char **str, int *pint) {
  char *cur = *str;
  int value;

  if (!cur || !*cur) return 0;
  char *end = read_int(cur, &value);
  if (!end) return 0;
  if (pint) *pint = value;
  *str = end;
  if (*end == ',') {
    (*str)++;
    return 2;
  }
  if (*end == '-') return 3;
  return 1;
}

extern "C" char *get_options(const char *str, int nints, int *ints) {
  char *s = (char *)str;
  int i = 1;

  if (nints < 2) {
    if (nints == 1) ints[0] = 0;
    return s;
  }

  while (i < nints) {
    int res = get_option(&s, &ints[i]);
    if (res == 0) break;
    if (res == 3) {
      // A range "a-b": write a, a+1, ..., b-1 from index i on; b is then
      // read as the next item, together with whatever follows it.
      int lo = ints[i];
      int hi;
      char *upper = s + 1;
      if (!get_option(&upper, &hi)) {
        i++;  // nothing after the "-": the list ends with a
        break;
      }
      if (hi < lo) break;  // descending: the list ends and a is not counted
      long long len = (long long)hi - lo;
      long long room = nints - i;
      long long n = len < room ? len : room;
      for (long long k = 0; k < n; k++) ints[i + k] = (int)(lo + k);
      i += (int)n;
      s++;  // past the "-": the next round reads b
      continue;
    }
    i++;
    if (res == 1) break;
  }
  ints[0] = i - 1;
  return s;
}

extern "C" unsigned long long memparse(const char *ptr, char **retptr) {
  char *endptr;
  unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
  unsigned int shift = 0;

  // A size letter with no digit before it is no number: the end stays put.
  switch (endptr == ptr ? '\0' : *endptr) {
  case 'K':
  case 'k':
    shift = 10;
    break;
  case 'M':
  case 'm':
    shift = 20;
    break;
  case 'G':
  case 'g':
    shift = 30;
    break;
  case 'T':
  case 't':
    shift = 40;
    break;
  case 'P':
  case 'p':
    shift = 50;
    break;
  case 'E':
  case 'e':
    shift = 60;
    break;
  default:
    break;
  }
  if (shift) {
    // A size past 2^64 - 1 stays at the largest value instead of wrapping
    // round to a small one.
    ret = (ret >> (64 - shift)) ? ~0ULL : ret << shift;
    endptr++;
  }
  if (retptr) *retptr = endptr;
  return ret;
}

extern "C" bool option_list_has(const char *list, const char *option) {
  size_t len = strlen(option);

  while (*list) {
    if (!strncmp(list, option, len)) {
      const char *after = list + len;
      if (!*after || *after == ',') return true;
    }
    while (*list && *list != ',') list++;
    if (*list == ',') list++;
  }
  return false;
}

static char *skip_white(char *s) {
  while (isspace((unsigned char)*s)) s++;
  return s;
}

extern "C" char *split_next_argument(char *args, char **param, char **val) {
  size_t i;
  size_t equals = 0;
  bool has_equals = false;
  bool in_quote = false;
  bool quoted = false;

  if (*args == '"') {
    args++;
    in_quote = true;
    quoted = true;
  }

  for (i = 0; args[i]; i++) {
    if (isspace((unsigned char)args[i]) && !in_quote) break;
    // An "=" as the word's first character names nothing: it does not split.
    if (!has_equals && i > 0 && args[i] == '=') {
      equals = i;
      has_equals = true;
    }
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (!has_equals) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    // A quoted value loses its quotes.  The closing quote is the last byte
    // of the word, and it lies past the "=" only when i > equals + 1.
    if (**val == '"') {
      (*val)++;
      if (i > equals + 1 && args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  // A word that began with a quote loses the closing one as well.
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';

  char *next;
  if (args[i]) {
    args[i] = '\0';
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_white(next);
}
