// Dynamic debug: the per-module tables of call-site descriptors, queries
// that change their flags, /proc/dynamic_debug/control, the "dyndbg"
// parameter of modules, and the print routines with their prefixes.
#define MODULE_PARAM_PREFIX "dynamic_debug."
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/device.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/dynamic_debug.h"
#include "net/netdevice.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mm_util.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/parser.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/string_helpers.h"

#undef pr_fmt
// Gives pr_info and pr_err in this code the "dyndbg: " prefix. The debug call sites print through
// printk directly and build their own prefix in dyndbg_prefix.
#define pr_fmt(fmt) "dyndbg: " fmt

namespace {

// One registered module. The descriptor array and the name belong to the caller and are only
// pointed to, so both must stay valid until the table is unregistered, which frees just this
// struct.
struct dyndbg_table {
  struct list_head link;
  const char *modname;  // compared by address
  unsigned int num;
  struct dyndbg_descriptor *descs;
};

// The conditions of one query, which must all hold. A null string or a zero line number means no
// condition, so a zeroed query matches every descriptor. The strings point into the query text or
// at the caller's module name and must not outlive them.
struct dyndbg_query {
  const char *filename, *module, *function, *format;
  unsigned int first_lineno, last_lineno;
};

constinit LIST_HEAD(dyndbg_tables);
// Held while the table list is walked or changed and while descriptor flags are rewritten; a read
// of the control file holds it from control_start to control_stop.
DEFINE_MUTEX(dyndbg_lock);
// 1 logs the parsing steps; 2 and above also log flag changes and the coming and going of tables.
int verbose;

// Used in both directions, by flags_text to print and by parse_flags to read. The row order sets
// the order of letters in the output. The 8-byte buffers passed to flags_text leave room for seven
// letters and the terminator.
constexpr struct {
  unsigned int flag;
  char letter;
} flag_letters[] = {{DYNDBG_FLAGS_PRINT, 'p'},
                    {DYNDBG_FLAGS_MODNAME, 'm'},
                    {DYNDBG_FLAGS_FUNCNAME, 'f'},
                    {DYNDBG_FLAGS_LINENO, 'l'},
                    {DYNDBG_FLAGS_TID, 't'}};

// The letters of `flags`, or "_" for none, into buf (at least 6 bytes).
char *flags_text(unsigned int flags, char *buf) {
  char *p = buf;
  for (const auto &f : flag_letters)
    if (flags & f.flag) *p++ = f.letter;
  if (p == buf) *p++ = '_';
  *p = '\0';
  return buf;
}

void set_flags(struct dyndbg_descriptor *d, unsigned int flags) {
  d->lineno_flags = (d->lineno_flags & 0x3ffffu) | ((flags & 0xffu) << 18);
}

const char *basename(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool query_matches(const struct dyndbg_query *q, const struct dyndbg_table *t, const struct dyndbg_descriptor *d) {
  if (q->module && !match_wildcard(q->module, t->modname)) return false;
  // A file pattern may name either the whole recorded path or just its last component, so
  // "foo.cpp" finds "lib/foo.cpp" without a wildcard.
  if (q->filename && !match_wildcard(q->filename, d->filename) && !match_wildcard(q->filename, basename(d->filename)))
    return false;
  if (q->function && !match_wildcard(q->function, d->function)) return false;
  // The format condition is no wildcard match: a leading '^' ties the text to the start of the
  // format, otherwise it may occur anywhere in it.
  if (q->format) {
    if (*q->format == '^') {
      if (strncmp(d->format, q->format + 1, strlen(q->format + 1))) return false;
    } else if (!strstr(d->format, q->format)) {
      return false;
    }
  }
  unsigned int line = dyndbg_lineno(d);
  // The range includes both ends, and a bound of 0 is not checked.
  if (q->first_lineno && line < q->first_lineno) return false;
  if (q->last_lineno && line > q->last_lineno) return false;
  return true;
}

// Applies one change to every matching descriptor and returns the number of matches. Descriptors
// that already have the wanted flags count too, so the result is not the number of changes.
int apply_query(const struct dyndbg_query *q, unsigned int mask, unsigned int set) {
  int matches = 0;
  mutex_lock(&dyndbg_lock);
  struct dyndbg_table *t;
  list_for_each_entry(t, &dyndbg_tables, link) {
    for (unsigned int i = 0; i < t->num; i++) {
      struct dyndbg_descriptor *d = &t->descs[i];
      if (!query_matches(q, t, d)) continue;
      matches++;
      // The mask keeps old flags and the set adds new ones. For "-p" on a descriptor with p and m,
      // the mask drops p, the set is 0 and m remains.
      unsigned int nflags = (dyndbg_flags(d) & mask) | set;
      if (nflags == dyndbg_flags(d)) continue;
      set_flags(d, nflags);
      if (verbose > 1) {
        char buf[8];
        pr_info("changed %s:%d [%s]%s =%s\n", basename(d->filename), dyndbg_lineno(d), t->modname, d->function,
                flags_text(nflags, buf));
      }
    }
  }
  mutex_unlock(&dyndbg_lock);
  return matches;
}

// Four keyword and value pairs plus the closing flags word.
constexpr int MAXWORDS = 9;

// Splits a query into words in place: the count, or -EINVAL.
int tokenize(char *buf, char *words[], int maxwords) {
  int nwords = 0;
  while (*buf) {
    buf = skip_spaces(buf);
    if (!*buf) break;
    if (*buf == '#') break;  // the rest is a comment
    char *end;
    // Quotes let a word hold spaces. The opening quote is stepped over here and the closing one is
    // overwritten by the terminator below, so neither becomes part of the word.
    if (*buf == '"' || *buf == '\'') {
      int quote = *buf++;
      for (end = buf; *end && *end != quote; end++) {}
      if (!*end) {
        pr_err("unclosed quote: %s\n", buf);
        return -EINVAL;
      }
    } else {
      for (end = buf; *end && !isspace(*end); end++) {}
    }
    // Checked before the store, so a tenth word is refused instead of being written past the
    // array.
    if (nwords == maxwords) {
      pr_err("too many words, legal max <=%d\n", maxwords);
      return -EINVAL;
    }
    // Terminates the word inside the buffer and moves on to the next character. At the end of the
    // text `end` stays on the terminator, which stops the outer loop.
    if (*end) *end++ = '\0';
    words[nwords++] = buf;
    buf = end;
  }
  if (verbose) {
    pr_info("split into words:");
    for (int i = 0; i < nwords; i++) pr_cont(" \"%s\"", words[i]);
    pr_cont("\n");
  }
  return nwords;
}

// Reads "N", "N-", "-M" or "N-M" into an inclusive range. "5" gives 5 to 5, "10-" gives 10 to the
// largest unsigned value, and "-20" gives 0 to 20, where the 0 leaves the start open.
int parse_linerange(struct dyndbg_query *q, const char *text) {
  if (q->first_lineno || q->last_lineno) {
    pr_err("match-spec: line used 2x\n");
    return -EINVAL;
  }
  // Works on a copy because the '-' is overwritten below. Text of 32 characters or more does not
  // fit and is rejected.
  char buf[32];
  if (strscpy(buf, text, sizeof(buf)) < 0) {
    pr_err("bad line-number: %s\n", text);
    return -EINVAL;
  }
  char *last = strchr(buf, '-');
  if (last) *last++ = '\0';
  if (!*buf) {
    q->first_lineno = 0;
  } else if (kstrtouint(buf, 10, &q->first_lineno) < 0) {
    pr_err("bad line-number: %s\n", buf);
    return -EINVAL;
  }
  if (!last) {
    q->last_lineno = q->first_lineno;
  } else if (!*last) {
    q->last_lineno = ~0u;
  } else {
    if (kstrtouint(last, 10, &q->last_lineno) < 0) {
      pr_err("bad line-number: %s\n", last);
      return -EINVAL;
    }
    // An explicit end of 0 is treated as open, so "10-0" means the same as "10-". Otherwise the
    // end must not lie before the start.
    if (!q->last_lineno) {
      q->last_lineno = ~0u;
    } else if (q->last_lineno < q->first_lineno) {
      pr_err("last-line:%d < 1st-line:%d\n", q->last_lineno, q->first_lineno);
      return -EINVAL;
    }
  }
  if (verbose) pr_info("parsed line %d-%d\n", q->first_lineno, q->last_lineno);
  return 0;
}

// Stores one string condition and reports an error if it was already set, which makes parse_query
// reject a query that repeats a condition.
int check_set(const char **dest, char *src, const char *name) {
  if (*dest) {
    pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
    *dest = src;
    return -EINVAL;
  }
  *dest = src;
  return 0;
}

// Fills q from keyword and value pairs. The caller has already taken off the flags word, so an odd
// count means that a keyword lacks its value. The words are edited in place, and q keeps pointers
// into them.
int parse_query(char *words[], int nwords, struct dyndbg_query *q, const char *modname) {
  if (nwords % 2) {
    pr_err("expecting pairs of match-spec <value>\n");
    return -EINVAL;
  }
  for (int i = 0; i < nwords; i += 2) {
    char *kw = words[i], *arg = words[i + 1];
    int rc = 0;
    if (!strcmp(kw, "func")) {
      rc = check_set(&q->function, arg, "func");
    } else if (!strcmp(kw, "file")) {
      rc = check_set(&q->filename, arg, "file");
      // The value may carry a second condition after a colon: "foo.cpp:bar*" adds a function,
      // "foo.cpp:10-20" a line range. Cutting at the colon also shortens q->filename, which points
      // at the same text.
      char *colon = strchr(arg, ':');
      if (!rc && colon) {
        *colon++ = '\0';
        // A letter or a wildcard starts a function name; anything else is parsed as a line range.
        if (isalpha(*colon) || *colon == '*' || *colon == '?')
          rc = check_set(&q->function, colon, "func");
        else
          rc = parse_linerange(q, colon);
      }
    } else if (!strcmp(kw, "module")) {
      rc = check_set(&q->module, arg, "module");
    } else if (!strcmp(kw, "format")) {
      // Turns escapes such as \n or \t into the characters themselves, so that the text can be
      // compared with the format string in the descriptor.
      string_unescape_inplace(arg, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
      rc = check_set(&q->format, arg, "format");
    } else if (!strcmp(kw, "line")) {
      rc = parse_linerange(q, arg);
    } else {
      pr_err("unknown keyword \"%s\"\n", kw);
      return -EINVAL;
    }
    if (rc) return rc;
  }
  // The caller's module name is only a default; a "module" condition in the query takes
  // precedence.
  if (!q->module && modname) q->module = modname;
  if (verbose) {
    const char *fmt = q->format ?: "";
    int fmtlen = (int)strlen(fmt);
    while (fmtlen && fmt[fmtlen - 1] == '\n') fmtlen--;
    pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", "parsed",
            q->function ?: "", q->filename ?: "", q->module ?: "", fmtlen, fmt, q->first_lineno, q->last_lineno);
  }
  return 0;
}

// "+flags", "-flags" or "=flags": the mask and set of the change.
int parse_flags(const char *str, unsigned int *mask, unsigned int *set) {
  char op = *str;
  if (op != '+' && op != '-' && op != '=') {
    pr_err("bad flag-op %c, at start of %s\n", op, str);
    return -EINVAL;
  }
  unsigned int flags = 0;
  for (const char *p = str + 1; *p; p++) {
    // '_' stands for no flag, as in the output of flags_text, so "=_" clears all flags.
    if (*p == '_') continue;
    unsigned int f = 0;
    for (const auto &fl : flag_letters)
      if (fl.letter == *p) f = fl.flag;
    if (!f) {
      pr_err("unknown flag '%c'\n", *p);
      return -EINVAL;
    }
    flags |= f;
  }
  if (verbose) pr_info("op='%c'\n", op);
  if (verbose) pr_info("flags=0x%x\n", flags);
  // Each operator becomes a mask and a set for apply_query: '=' keeps nothing old, '+' keeps
  // everything and adds, '-' keeps all but the named flags.
  switch (op) {
    case '=': *mask = 0; *set = flags; break;
    case '+': *mask = ~0u; *set = flags; break;
    case '-': *mask = ~flags; *set = 0; break;
  }
  if (verbose) pr_info("*flagsp=0x%x *maskp=0x%x\n", *set, *mask);
  return 0;
}

// Runs one query: split into words, read the last word as the flags, read the words before it as
// conditions, then apply. Returns the match count, where 0 is no error, or -EINVAL before any
// descriptor has been touched.
int exec_query(char *query, const char *modname) {
  char *words[MAXWORDS];
  int nwords = tokenize(query, words, MAXWORDS);
  // Besides errors this catches an empty word list, for which words[nwords - 1] would lie before
  // the array.
  if (nwords <= 0) {
    pr_err("tokenize failed\n");
    return -EINVAL;
  }
  unsigned int mask = ~0u, set = 0;
  if (parse_flags(words[nwords - 1], &mask, &set)) {
    pr_err("flags parse failed\n");
    return -EINVAL;
  }
  struct dyndbg_query q = {};
  if (parse_query(words, nwords - 1, &q, modname)) {
    pr_err("query parse failed\n");
    return -EINVAL;
  }
  int n = apply_query(&q, mask, set);
  if (!n && verbose) pr_info("no matches for query\n");
  return n;
}

}  // namespace

// Runs the queries separated by ';' or newlines and writes into the text while doing so. A failed
// query does not stop later ones or undo earlier ones. The result is the code of the last failure,
// or else the sum of the matches: 2 and 3 matches give 5.
int dyndbg_exec_queries(char *query, const char *modname) {
  int exitcode = 0, nfound = 0, i = 0, errs = 0;
  char *split;
  for (; query; query = split) {
    split = strpbrk(query, ";\n");
    // `split` is null after the last query, which ends the loop.
    if (split) *split++ = '\0';
    query = skip_spaces(query);
    if (!*query || *query == '#') continue;
    if (verbose) pr_info("query %d: \"%s\"\n", i, query);
    int rc = exec_query(query, modname);
    if (rc < 0) {
      errs++;
      exitcode = rc;
    } else {
      nfound += rc;
    }
    i++;
  }
  if (verbose) pr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
  return exitcode ? exitcode : nfound;
}

// Adds the descriptors of a module to the list. The struct is filled before the lock is taken, so
// walkers of the list only see complete tables.
int dyndbg_table_register(struct dyndbg_descriptor *first, unsigned int count, const char *modname) {
  struct dyndbg_table *t = (struct dyndbg_table *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) {
    pr_err("error adding module: %s\n", modname);
    return -ENOMEM;
  }
  t->modname = modname;
  t->num = count;
  t->descs = first;
  mutex_lock(&dyndbg_lock);
  list_add(&t->link, &dyndbg_tables);
  mutex_unlock(&dyndbg_lock);
  if (verbose > 1) pr_info("%3u debug prints in module %s\n", count, modname);
  return 0;
}

// Removes the tables registered under this very name pointer; an equal string at another address
// does not match and yields -ENOENT.
int dyndbg_table_unregister(const char *modname) {
  if (verbose > 1) pr_info("removing module \"%s\"\n", modname);
  int ret = -ENOENT;
  mutex_lock(&dyndbg_lock);
  struct dyndbg_table *t, *tmp;
  // The safe form of the walk has already fetched the next entry, since the current one is freed
  // in the body.
  list_for_each_entry_safe(t, tmp, &dyndbg_tables, link) {
    if (t->modname == modname) {
      list_del(&t->link);
      kfree(t);
      ret = 0;
    }
  }
  mutex_unlock(&dyndbg_lock);
  return ret;
}

// Handles "dyndbg" and "name.dyndbg"; other parameters give -ENOENT. The result of the queries is
// dropped, so a bad query string still returns 0.
int dyndbg_module_param(char *param, char *val, const char *modname) {
  char *sep = strchr(param, '.');
  if (sep) param = sep + 1;
  if (strcmp(param, "dyndbg")) return -ENOENT;
  if (verbose) pr_info("module: %s %s=\"%s\"\n", modname, param, val);
  // A writable array rather than a literal, because the query parser writes into its input. It is
  // the default when the parameter has no value, and turns on printing for the whole module.
  char plus_p[] = "+p";
  dyndbg_exec_queries(val ? val : plus_p, modname);
  return 0;
}

// ---- printing -------------------------------------------------------------------------------------

static const char *dyndbg_prefix(const struct dyndbg_descriptor *d, const char *modname, char *buf) {
  unsigned int flags = dyndbg_flags(d);
  int pos = 0;
  buf[0] = '\0';
  if (flags & DYNDBG_FLAGS_TID) {
    if (in_interrupt())
      pos += snprintf(buf + pos, 64 - pos, "<intr> ");
    else
      pos += snprintf(buf + pos, 64 - pos, "[%d] ", current_task->pid);
  }
  // The task part already ends in a space. Remembering where it stops lets the final space be
  // added only if a module, function or line part follows.
  int start = pos;
  // snprintf returns the length the text would have had, so pos can pass the end of the buffer
  // when a name is cut. The pos < 63 tests keep the next write inside and its size above zero.
  if (flags & DYNDBG_FLAGS_MODNAME && pos < 63) pos += snprintf(buf + pos, 64 - pos, "%s:", modname);
  if (flags & DYNDBG_FLAGS_FUNCNAME && pos < 63) pos += snprintf(buf + pos, 64 - pos, "%s:", d->function);
  if (flags & DYNDBG_FLAGS_LINENO && pos < 63) pos += snprintf(buf + pos, 64 - pos, "%u:", dyndbg_lineno(d));
  if (pos > start && pos < 63) snprintf(buf + pos, 64 - pos, " ");
  buf[63] = '\0';
  return buf;
}

void __dynamic_pr_debug(struct dyndbg_descriptor *desc, const char *fmt, ...) {
  BUG_ON(!desc || !fmt);
  char prefix[64];
  va_list args;
  va_start(args, fmt);
  // Wraps the caller's format and arguments for %pV, so prefix and message go out in a single
  // printk call.
  struct va_format vaf = {fmt, &args};
  printk(KERN_DEBUG "%s%pV", dyndbg_prefix(desc, desc->modname, prefix), &vaf);
  va_end(args);
}

void __dynamic_dev_dbg(struct dyndbg_descriptor *desc, const struct device *dev, const char *fmt, ...) {
  BUG_ON(!desc || !fmt);
  char prefix[64];
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  if (!dev)
    printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
  else
    dev_printk_emit(7, dev, "%s%s %s: %pV", dyndbg_prefix(desc, desc->modname, prefix), dev_driver_string(dev),
                    dev_name(dev), &vaf);
  va_end(args);
}

void __dynamic_netdev_dbg(struct dyndbg_descriptor *desc, const struct net_device *dev, const char *fmt, ...) {
  BUG_ON(!desc || !fmt);
  char prefix[64];
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  if (!dev) {
    printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
  } else {
    // The message is logged against the parent device if there is one; otherwise it is a plain
    // printk with the name and registration state of the interface.
    const struct device *parent = dev->dev_node.parent;
    const char *suffix = netdev_reg_state(dev);
    if (parent)
      dev_printk_emit(7, parent, "%s%s %s %s%s: %pV", dyndbg_prefix(desc, desc->modname, prefix),
                      dev_driver_string(parent), dev_name(parent), netdev_name(dev), suffix, &vaf);
    else
      printk(KERN_DEBUG "%s%s: %pV", netdev_name(dev), suffix, &vaf);
  }
  va_end(args);
}

// ---- the control file -----------------------------------------------------------------------------

namespace {

// Read position in the control file: a table and an index into its descriptors. seq_open_private
// allocates one for each open file.
struct control_iter {
  struct dyndbg_table *table;
  unsigned int idx;
};

// Position 0 is the heading and position n is descriptor n - 1, counted across the tables. With
// tables of 3 and 5 entries, position 5 gives n = 4, then 4 - 3 = 1, the second entry of the
// second table.
void *control_start(struct seq_file *m, loff_t *pos) {
  struct control_iter *it = (struct control_iter *)m->private_data;
  // Taken before any return, because control_stop unlocks even when the start finds nothing.
  mutex_lock(&dyndbg_lock);
  if (!*pos) return SEQ_START_TOKEN;
  loff_t n = *pos - 1;
  struct dyndbg_table *t;
  list_for_each_entry(t, &dyndbg_tables, link) {
    if (n < t->num) {
      it->table = t;
      it->idx = (unsigned int)n;
      return it;
    }
    n -= t->num;
  }
  return nullptr;
}

void *control_next(struct seq_file *m, void *v, loff_t *pos) {
  struct control_iter *it = (struct control_iter *)m->private_data;
  ++*pos;
  if (v == SEQ_START_TOKEN) {
    if (list_empty(&dyndbg_tables)) return nullptr;
    it->table = list_first_entry(&dyndbg_tables, struct dyndbg_table, link);
    it->idx = 0;
  } else if (++it->idx >= it->table->num) {
    // Moves to the next table that has descriptors; reaching the list head means that the last
    // table is done.
    do {
      if (it->table->link.next == &dyndbg_tables) return nullptr;
      it->table = list_entry(it->table->link.next, struct dyndbg_table, link);
      it->idx = 0;
    } while (!it->table->num);
  }
  return it->table->num ? it : nullptr;
}

void control_stop(struct seq_file *m, void *v) { mutex_unlock(&dyndbg_lock); }

int control_show(struct seq_file *m, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(m, "# filename:lineno [module]function flags format\n");
    return 0;
  }
  struct control_iter *it = (struct control_iter *)v;
  struct dyndbg_descriptor *d = &it->table->descs[it->idx];
  char buf[8];
  seq_printf(m, "%s:%u [%s]%s =%s \"", d->filename, dyndbg_lineno(d), it->table->modname, d->function,
             flags_text(dyndbg_flags(d), buf));
  // Escapes tabs, line ends and quotes, so that each descriptor stays on one line and its format
  // inside the quotes.
  seq_escape(m, d->format, "\t\r\n\"");
  seq_puts(m, "\"\n");
  return 0;
}

const struct seq_ops control_seq_ops = {control_start, control_stop, control_next, control_show};

int control_open(struct inode *inode, struct file *file) {
  if (verbose) pr_info("called\n");
  return seq_open_private(file, &control_seq_ops, sizeof(struct control_iter));
}

// Takes one write as a complete set of queries, at most 4095 bytes. On success the whole length is
// reported as consumed, even if nothing matched.
ssize_t control_write(struct file *file, const char *ubuf, size_t len, loff_t *offp) {
  if (!len) return 0;
  if (len > 4095) {
    pr_warn("expected <%d bytes into control\n", 4096);
    return -E2BIG;
  }
  // The copy is terminated and writable, both of which the parser needs.
  char *tmp = memdup_user_nul(ubuf, len);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  if (verbose) pr_info("read %d bytes from userspace\n", (int)len);
  // No default module is passed, so a query without a "module" condition covers all tables.
  int ret = dyndbg_exec_queries(tmp, nullptr);
  kfree(tmp);
  if (ret < 0) return ret;
  *offp += len;
  return (ssize_t)len;
}

const struct proc_entry_ops control_ops = {
    .proc_open = control_open,
    .proc_read = seq_read,
    .proc_write = control_write,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
};

const struct file_ops control_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = control_write,
    .open = control_open,
    .release = seq_release_private,
};

}  // namespace

module_param_named(verbose, verbose, int, 0644);

static int __init dynamic_debug_init(void) {
  if (&__start___dyndbg[0] == &__stop___dyndbg[0])
    pr_info("Ignore empty _ddebug table in a CONFIG_DYNAMIC_DEBUG_CORE build\n");
  return 0;
}
early_initcall(dynamic_debug_init);

// Offers the same control file under debugfs, when that is available, and under /proc; only a
// failure to create the /proc directory is reported.
static int __init dynamic_debug_control_init(void) {
  if (debugfs_initialized()) {
    struct dentry *ddir = debugfs_create_dir("dynamic_debug", nullptr);
    debugfs_create_file("control", 0644, ddir, nullptr, &control_fops);
  }
  struct proc_dir_entry *dir = proc_mkdir("dynamic_debug", nullptr);
  if (!dir) return -ENOMEM;
  proc_create("control", 0644, dir, &control_ops);
  return 0;
}
fs_initcall(dynamic_debug_control_init);
