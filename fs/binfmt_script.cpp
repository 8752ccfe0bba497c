// The "#!" format: a script's first line names its interpreter and at most
// one argument; the argument list is rewritten so that the interpreter
// gets the script's path, and the interpreter goes back to the format
// search as the file to run.
#include "nolvo/kernel.h"
#include "nolvo/binfmt_script.h"
#include "nolvo/binfmts.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/string.h"

static bool separator(char c) { return c == ' ' || c == '\t'; }

static char *first_non_separator(char *from, char *end) {
  for (; from < end; from++)
    if (!separator(*from)) return from;
  return nullptr;
}

static char *first_separator_or_zero(char *from, char *end) {
  for (; from < end; from++)
    if (separator(*from) || !*from) return from;
  return nullptr;
}

int script_line_parse(char *buf, struct script_line *line) {
  constexpr unsigned long size = sizeof(((struct bprm *)nullptr)->buf);
  if (buf[0] != '#' || buf[1] != '!') return -ENOEXEC;
  char *end = (char *)memchr(buf, '\n', size);
  if (!end) {
    // No newline: the path must still end inside the buffer; the last byte is dropped.
    char *start = first_non_separator(buf + 2, buf + size);
    if (!start || !first_separator_or_zero(start, buf + size)) return -ENOEXEC;
    end = buf + size - 1;
  }
  while (end > buf + 2 && separator(end[-1])) end--;
  char *path = first_non_separator(buf + 2, end);
  if (!path) return -ENOEXEC;
  char *arg = nullptr;
  char *after = first_separator_or_zero(path, end);
  if (after && *after) arg = first_non_separator(after, end);
  *end = 0;
  if (arg) *after = 0;
  line->path = path;
  line->arg = arg;
  return 0;
}

static int load_script(struct bprm *bprm) {
  struct script_line line;
  int ret = script_line_parse(bprm->buf, &line);
  if (ret) return ret;
  // The script's path would name a descriptor the exec closes.
  if (bprm->interp_flags & BINPRM_PATH_INACCESSIBLE) return -ENOENT;
  ret = remove_arg_zero(bprm);
  if (ret) return ret;
  ret = copy_string_kernel(bprm->interp, bprm);
  if (ret) return ret;
  bprm->argc++;
  if (line.arg) {
    ret = copy_string_kernel(line.arg, bprm);
    if (ret) return ret;
    bprm->argc++;
  }
  ret = copy_string_kernel(line.path, bprm);
  if (ret) return ret;
  bprm->argc++;
  ret = bprm_change_interp(line.path, bprm);
  if (ret) return ret;
  struct file *file = open_exec(line.path);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  bprm->interpreter = file;
  return 0;
}

static struct binfmt script_format = {.link = {}, .module = nullptr, .load_program = load_script,
                                      .load_library = nullptr, .dump_core = nullptr, .min_core_size = 0};

static int __init script_format_setup(void) {
  register_binfmt(&script_format);
  return 0;
}
core_initcall(script_format_setup);
