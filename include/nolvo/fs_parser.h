// Mount-parameter parsing: tables that describe a filesystem's parameters
// (name, value checker, option number, flags), the shared parser that
// matches one parameter against a table, the value checkers, constant
// tables for enumerations, and the look-up of a path-valued parameter.
#pragma once

#include "nolvo/fs_context.h"
#include "nolvo/types.h"

struct path;
struct fs_parameter_spec;

// The result of a match: whether the "no" form was used, and the value the
// checker produced.
struct fs_parse_result {
  bool negated;
  union {
    bool boolean;
    int int_32;
    unsigned int uint_32;
    u64 uint_64;
  };
};

// A value checker: 0, or a negative error after logging.
typedef int fs_param_type(struct fs_log *log, const struct fs_parameter_spec *spec, struct fs_parameter *param,
                          struct fs_parse_result *result);

// One name of an enumeration; tables end with a null name.
struct constant_table {
  const char *name;
  int value;
};

// Flags of a parameter table entry.
enum : u16 {
  fs_param_neg_with_no = 0x2,  // "no" + name negates it
  fs_param_deprecated = 0x8,   // a warning is logged on use
};

// One parameter a filesystem understands; tables end with a null name.
struct fs_parameter_spec {
  const char *name;
  fs_param_type *type;  // null: a flag that takes no value
  u8 opt;               // the option number a match returns
  u16 flags;
  union {
    const struct constant_table *table;  // enumerations
    unsigned int base;                   // unsigned 32-bit numbers (0: from the prefix)
  } data;
};

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_blob, fs_param_is_fd, fs_param_is_blockdev, fs_param_is_path;

// The option number of the parameter's table entry, -ENOPARAM when no
// entry names it, or the checker's error.
int __fs_parse(struct fs_log *log, const struct fs_parameter_spec *desc, struct fs_parameter *param,
               struct fs_parse_result *result);
static inline int fs_parse(struct fs_context *fc, const struct fs_parameter_spec *desc,
                           struct fs_parameter *param, struct fs_parse_result *result) {
  return __fs_parse(&fc->log, desc, param, result);
}

// The value of the first entry called `name`, else not_found.
int lookup_constant(const struct constant_table *tbl, const char *name, int not_found);

// Looks a string or file-name parameter up relative to its dirfd, following
// no final symbolic link; with want_bdev the result must be a block device.
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, struct path *path);

// Table entries.
constexpr struct fs_parameter_spec fsparam(fs_param_type *type, const char *name, u8 opt, u16 flags = 0) {
  struct fs_parameter_spec s = {name, type, opt, flags, {nullptr}};
  return s;
}
constexpr struct fs_parameter_spec fsparam_flag(const char *name, u8 opt) { return fsparam(nullptr, name, opt); }
constexpr struct fs_parameter_spec fsparam_flag_no(const char *name, u8 opt) {
  return fsparam(nullptr, name, opt, fs_param_neg_with_no);
}
constexpr struct fs_parameter_spec fsparam_bool(const char *name, u8 opt) {
  return fsparam(fs_param_is_bool, name, opt);
}
constexpr struct fs_parameter_spec fsparam_u32_base(const char *name, u8 opt, unsigned int base) {
  struct fs_parameter_spec s = fsparam(fs_param_is_u32, name, opt);
  s.data.base = base;
  return s;
}
constexpr struct fs_parameter_spec fsparam_u32(const char *name, u8 opt) { return fsparam_u32_base(name, opt, 0); }
constexpr struct fs_parameter_spec fsparam_u32oct(const char *name, u8 opt) { return fsparam_u32_base(name, opt, 8); }
constexpr struct fs_parameter_spec fsparam_u32hex(const char *name, u8 opt) { return fsparam_u32_base(name, opt, 16); }
constexpr struct fs_parameter_spec fsparam_s32(const char *name, u8 opt) { return fsparam(fs_param_is_s32, name, opt); }
constexpr struct fs_parameter_spec fsparam_u64(const char *name, u8 opt) { return fsparam(fs_param_is_u64, name, opt); }
constexpr struct fs_parameter_spec fsparam_enum(const char *name, u8 opt, const struct constant_table *table) {
  struct fs_parameter_spec s = fsparam(fs_param_is_enum, name, opt);
  s.data.table = table;
  return s;
}
constexpr struct fs_parameter_spec fsparam_string(const char *name, u8 opt) {
  return fsparam(fs_param_is_string, name, opt);
}
constexpr struct fs_parameter_spec fsparam_blob(const char *name, u8 opt) { return fsparam(fs_param_is_blob, name, opt); }
constexpr struct fs_parameter_spec fsparam_fd(const char *name, u8 opt) { return fsparam(fs_param_is_fd, name, opt); }
constexpr struct fs_parameter_spec fsparam_bdev(const char *name, u8 opt) {
  return fsparam(fs_param_is_blockdev, name, opt);
}
constexpr struct fs_parameter_spec fsparam_path(const char *name, u8 opt) { return fsparam(fs_param_is_path, name, opt); }
