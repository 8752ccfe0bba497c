// Shell-style wildcard matching.
//
// The pattern is walked byte by byte against the text.  Only the most recent
// "*" is remembered: on a mismatch the pattern resumes after it and the star
// swallows one more text byte.  That is enough, because a later star can
// always absorb whatever an earlier one would have, so no deeper
// backtracking is needed and the cost stays O(pattern * text) at worst.
#include "nolvo/glob.h"

extern "C" bool glob_match(const char *pat, const char *str) {
  const char *back_pat = nullptr;
  const char *back_str = nullptr;

  for (;;) {
    unsigned char c = (unsigned char)*str++;
    unsigned char d = (unsigned char)*pat++;

    switch (d) {
    case '?':
      // Any byte, but not the end of the text.
      if (c == '\0') return false;
      break;

    case '*':
      if (*pat == '\0') return true;  // a trailing star takes everything
      back_pat = pat;
      back_str = --str;  // the star may match the empty run as well
      break;

    case '[': {
      // A class never matches the end of the text, and a malformed one is a
      // literal "[" which cannot match it either.
      if (c == '\0') return false;
      bool match = false;
      bool inverted = (*pat == '!');
      const char *cls = pat + (inverted ? 1 : 0);
      unsigned char a = (unsigned char)*cls++;

      // The first member may be "]"; after that "]" closes the class.
      do {
        unsigned char b = a;
        if (a == '\0') goto literal;  // no closing "]": not a class
        if (cls[0] == '-' && cls[1] != ']') {
          b = (unsigned char)cls[1];
          if (b == '\0') goto literal;  // "a-" running into the end
          cls += 2;
        }
        if (a <= c && c <= b) match = true;
        a = (unsigned char)*cls++;
      } while (a != ']');

      if (match == inverted) goto backtrack;
      pat = cls;
      break;
    }

    case '\\':
      // The next pattern byte is taken literally.
      d = (unsigned char)*pat++;
      [[fallthrough]];
    default:
    literal:
      if (c == d) {
        if (d == '\0') return true;
        break;
      }
    backtrack:
      if (c == '\0' || !back_pat) return false;  // no star to fall back on
      pat = back_pat;
      str = ++back_str;
      break;
    }
  }
}
