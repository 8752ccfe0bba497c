// Mount-parameter parsing: matching a parameter against a filesystem's
// table (with the "no" prefix and deprecated names), the value checkers,
// constant tables, and paths given as parameters.
#include "nolvo/fs_parser.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/string.h"

namespace {

// The table entry for the parameter: an exact match (same name, and a flag
// entry exactly for a flag parameter), else a negated flag name, else an
// entry of the same name but the other kind.
const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_spec *desc, struct fs_parameter *param,
                                              bool *negated) {
  // Remembers a same-name entry of the wrong kind, so that the caller can report a bad value
  // instead of an unknown parameter.
  const struct fs_parameter_spec *other = nullptr;
  bool want_flag = param->type == fs_value_is_flag;
  const char *key = param->key;
  for (const struct fs_parameter_spec *p = desc; p->name; p++) {
    if (strcmp(p->name, key) != 0) continue;
    // An entry with no type function is a flag. If "quota" is listed both as a flag and as a
    // string, a bare "quota" picks the first and "quota=on" the second.
    if ((p->type == nullptr) == want_flag) return p;
    other = p;
  }
  // Only flags can be negated, and something must follow the "no". "noquota" finds "quota" if that
  // entry allows negation; an entry actually named "noquota" has already won above.
  if (want_flag && key[0] == 'n' && key[1] == 'o' && key[2]) {
    for (const struct fs_parameter_spec *p = desc; p->name; p++) {
      if (!(p->flags & fs_param_neg_with_no) || strcmp(p->name, key + 2) != 0) continue;
      *negated = true;
      return p;
    }
  }
  return other;
}

int fs_param_bad_value(struct fs_log *log, struct fs_parameter *param) {
  return inval_plog(log, "Bad value for '%s'", param->key);
}

inline bool is_string(const struct fs_parameter *param) { return param->type == fs_value_is_string; }

} // namespace

// Returns the matched entry's opt number, -ENOPARAM when the table has no such name, or the
// checker's error. Callers can thus tell a parameter that is not theirs from one with a bad value.
int __fs_parse(struct fs_log *log, const struct fs_parameter_spec *desc, struct fs_parameter *param,
               struct fs_parse_result *result) {
  result->negated = false;
  result->uint_64 = 0;
  const struct fs_parameter_spec *p = fs_lookup_key(desc, param, &result->negated);
  if (!p) return -ENOPARAM;
  if (p->flags & fs_param_deprecated) warn_plog(log, "Deprecated parameter '%s'", param->key);
  if (p->type) {
    int ret = p->type(log, p, param, result);
    // Any nonzero result from a checker is returned as it is, so checkers must return 0 on
    // success, not a value.
    if (ret) return ret;
    return p->opt;
  }
  // Reached when a flag entry was given a value, such as "quota=on" with only the flag listed.
  if (param->type != fs_value_is_flag) return inval_plog(log, "Unexpected value for '%s'", param->key);
  // A plain "quota" gives true and "noquota" gives false.
  result->boolean = !result->negated;
  return p->opt;
}

int fs_param_is_bool(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                     struct fs_parse_result *result) {
  static const struct constant_table bool_names[] = {
      {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {nullptr, 0},
  };
  if (!is_string(param)) return fs_param_bad_value(log, param);
  // The table holds only 0 and 1, so -1 cannot be mistaken for a value. The match is exact: "Yes"
  // is refused, and so is a bare flag with no string.
  int b = lookup_constant(bool_names, param->string, -1);
  if (b < 0) return fs_param_bad_value(log, param);
  result->boolean = b;
  return 0;
}

int fs_param_is_u32(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                    struct fs_parse_result *result) {
  // The entry chooses the base: with base 8, "755" gives 493. The whole string must be a number in
  // range, so "10k" is refused.
  if (!is_string(param) || kstrtouint(param->string, p->data.base, &result->uint_32) < 0)
    return fs_param_bad_value(log, param);
  return 0;
}

int fs_param_is_s32(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                    struct fs_parse_result *result) {
  // Base 0 lets the prefix decide, so "0x10" gives 16 and "-5" is accepted.
  if (!is_string(param) || kstrtoint(param->string, 0, &result->int_32) < 0) return fs_param_bad_value(log, param);
  return 0;
}

int fs_param_is_u64(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                    struct fs_parse_result *result) {
  unsigned long long v;
  if (!is_string(param) || kstrtoull(param->string, 0, &v) < 0) return fs_param_bad_value(log, param);
  // Stored only after a successful conversion, so a bad string leaves the 0 set by __fs_parse.
  result->uint_64 = v;
  return 0;
}

int fs_param_is_enum(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                     struct fs_parse_result *result) {
  if (!is_string(param)) return fs_param_bad_value(log, param);
  // Walks the table directly instead of calling lookup_constant, which would need a value reserved
  // for "not found".
  for (const struct constant_table *c = p->data.table; c->name; c++) {
    if (strcmp(c->name, param->string) == 0) {
      result->uint_32 = (unsigned int)c->value;
      return 0;
    }
  }
  return fs_param_bad_value(log, param);
}

int fs_param_is_string(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                       struct fs_parse_result *result) {
  // An empty string, as in "name=", is refused like a missing one.
  if (!is_string(param) || !*param->string) return fs_param_bad_value(log, param);
  return 0;
}

int fs_param_is_blob(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                     struct fs_parse_result *result) {
  if (param->type != fs_value_is_blob) return fs_param_bad_value(log, param);
  return 0;
}

int fs_param_is_fd(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                   struct fs_parse_result *result) {
  switch (param->type) {
  case fs_value_is_string:
    // The number must also fit a signed descriptor: 2147483648 fits uint_32 but exceeds INT_MAX
    // and is refused.
    if (kstrtouint(param->string, 0, &result->uint_32) < 0 || result->uint_32 > INT_MAX) break;
    return 0;
  case fs_value_is_file:
    // For a file parameter the descriptor is in dirfd; a negative one means that none was given.
    if (param->dirfd < 0) break;
    result->uint_32 = (unsigned int)param->dirfd;
    return 0;
  default: break;
  }
  return fs_param_bad_value(log, param);
}

// The filesystem looks block devices and paths up itself (fs_lookup_param).
int fs_param_is_blockdev(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                         struct fs_parse_result *result) {
  // Accepts any parameter type and leaves result alone, so a wrong type is only noticed at the
  // look-up.
  return 0;
}

int fs_param_is_path(struct fs_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
                     struct fs_parse_result *result) {
  return 0;
}

// The first match wins. The caller must choose a not_found that the table does not use, or the two
// cases look the same.
int lookup_constant(const struct constant_table *tbl, const char *name, int not_found) {
  for (const struct constant_table *c = tbl; c->name; c++)
    if (strcmp(c->name, name) == 0) return c->value;
  return not_found;
}

// Resolves a string or file-name parameter to a path, which the caller must put on success. With
// want_bdev set, anything but a block device fails with -ENOTBLK.
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, struct path *path) {
  struct filename *f;
  switch (param->type) {
  case fs_value_is_string:
    f = name_copy_from_kernel(param->string);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    break;
  case fs_value_is_filename:
    // The parameter keeps its record; the look-up consumes a reference of its own.
    f = param->name;
    f->refcount++;
    break;
  default:
    // Only this message goes without the type's name in front.
    logfc(fc->log.ring, nullptr, 'e', "%s: not usable as path", param->key);
    return -EINVAL;
  }
  const char *text = f->text;
  // A string's record goes from 1 to 2, back to 1 after the look-up, and is freed at the end. A
  // parameter's own record goes from 1 to 3 and ends at 1, still held by the parameter.
  f->refcount++;  // keeps the text for the message below
  int ret = lookup_path_at(param->dirfd, f, 0, path, nullptr);
  if (ret < 0) {
    errorf(fc, "%s: Lookup failure for '%s'", param->key, text);
  } else if (want_bdev && !S_ISBLK(d_inode(path->dentry)->i_mode)) {
    path_put(path);
    // The reference has just been dropped; null pointers keep the caller from putting the path
    // again.
    path->mnt = nullptr;
    path->dentry = nullptr;
    errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, text);
    ret = -ENOTBLK;
  }
  // Must come after the messages, which still print the record's text.
  filename_release(f);
  return ret;
}
