// The "#!" line of a script.
#pragma once

// The interpreter path and its optional argument, both zero-terminated in
// the buffer the line was parsed in.
struct script_line {
  char *path;
  char *arg;  // null without one
};

// Parses the first line of a 256-byte file head in place: 0, or -ENOEXEC
// when it is not a "#!" line with an interpreter.
int script_line_parse(char *buf, struct script_line *line);
