// Word search in the boot command line.
//
// Early processor set-up looks up words such as "noapic" or "clearcpuid=..."
// before the generic parameter parser runs, so these scanners work on the raw
// text: no quoting, no escapes, separators are all characters at or below
// 0x20, and the scan never reads more than the command-line limit.

#include "nolvo/bootparam.h"
#include "nolvo/x86/cmdline.h"

namespace {

constexpr bool is_separator(char c) { return (unsigned char)c <= ' '; }

enum class scan_state { word_start, comparing, skipping, copying };

}  // namespace

int __cmdline_find_bool(const char *cmdline, int max_cmdline_size, const char *word) {
  if (!cmdline) return -1;

  scan_state state = scan_state::word_start;
  const char *wp = word;
  int wstart = 0;

  for (int pos = 0; pos < max_cmdline_size;) {
    char c = cmdline[pos++];  // pos is now the 1-based position of c

    switch (state) {
    case scan_state::word_start:
      if (!c) return 0;
      if (is_separator(c)) break;
      state = scan_state::comparing;
      wstart = pos;
      wp = word;
      [[fallthrough]];
    case scan_state::comparing:
      if (!*wp) {
        // The sought word is exhausted: a match only when the command-line
        // word ends here too.
        if (!c || is_separator(c)) return wstart;
        state = scan_state::skipping;
      } else if (!c) {
        return 0;
      } else if (c == *wp) {
        wp++;
      } else {
        state = scan_state::skipping;
      }
      break;
    case scan_state::skipping:
      if (!c) return 0;
      if (is_separator(c)) state = scan_state::word_start;
      break;
    case scan_state::copying:
      break;
    }
  }
  return 0;
}

int __cmdline_find_value(const char *cmdline, int max_cmdline_size, const char *word,
                         char *buffer, int size) {
  if (!cmdline) return -1;

  scan_state state = scan_state::word_start;
  const char *wp = word;
  int len = -1;

  for (int pos = 0; pos < max_cmdline_size; pos++) {
    char c = cmdline[pos];
    if (!c) break;

    switch (state) {
    case scan_state::word_start:
      if (is_separator(c)) break;
      state = scan_state::comparing;
      wp = word;
      [[fallthrough]];
    case scan_state::comparing:
      if (c == '=' && !*wp) {
        // word=value: (re)start the copy, so the last occurrence wins.
        len = 0;
        state = scan_state::copying;
      } else if (*wp && c == *wp) {
        wp++;
      } else {
        state = scan_state::skipping;
      }
      break;
    case scan_state::skipping:
      if (is_separator(c)) state = scan_state::word_start;
      break;
    case scan_state::copying:
      if (is_separator(c)) {
        state = scan_state::word_start;
      } else {
        // The length counts the whole value; only what fits before the
        // terminating NUL is stored.
        len++;
        if (len < size) buffer[len - 1] = c;
      }
      break;
    }
  }

  if (size > 0) {
    int end = len < 0 ? 0 : (len < size ? len : size - 1);
    buffer[end] = '\0';
  }
  return len;
}

int cmdline_find_bool(const char *cmdline, const char *word) {
  return __cmdline_find_bool(cmdline, BOOT_CMDLINE_SIZE, word);
}

int cmdline_find_value(const char *cmdline, const char *word, char *buffer, int size) {
  return __cmdline_find_value(cmdline, BOOT_CMDLINE_SIZE, word, buffer, size);
}
