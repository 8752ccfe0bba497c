// Word search in the boot command line, for early processor set-up.
//
// A word is a maximal run of characters above 0x20; every character at or
// below 0x20 separates words.  Both searches read at most 2048 characters.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// 1-based position of the first character of the first word equal to `word`;
// 0 when there is none; -1 when there is no command line.
int cmdline_find_bool(const char *cmdline, const char *word);

// For a word of the form word=value: the length of the value (it may exceed
// the buffer); -1 when there is no such word or no command line.  The last
// occurrence wins.  At most size - 1 characters of the value are copied, and
// the buffer is always NUL-terminated when size is not 0.
int cmdline_find_value(const char *cmdline, const char *word, char *buffer, int size);
}

// The same searches with an explicit scan limit (the public forms pass 2048).
int __cmdline_find_bool(const char *cmdline, int max_cmdline_size, const char *word);
int __cmdline_find_value(const char *cmdline, int max_cmdline_size, const char *word,
                         char *buffer, int size);
