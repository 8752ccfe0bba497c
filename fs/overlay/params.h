// The overlay filesystem's mount options: their record, the defaults from
// the module parameters, parsing with the rules that combine them, the
// lower-directory list and the option text shown in the mount tables.
#pragma once

#include "nolvo/types.h"

struct seq_file;

// Values of `ovl_mount_opts.xino`.
enum : int { OVL_XINO_OFF = 0, OVL_XINO_AUTO = 1, OVL_XINO_ON = 2 };

// Most lower directories one mount may stack.
constexpr int OVL_MAX_STACK = 500;

struct ovl_mount_opts {
  char *lowerdir;
  char *upperdir;  // null when none
  char *workdir;   // null when none
  bool default_permissions;
  bool redirect_dir;
  bool follow_redirects;
  char *redirect_setting;  // "on", "follow", "off" or "nofollow"
  bool index;
  bool nfs_export;
  int xino;
  bool metacopy;
  bool is_volatile;
};

// The module parameters ("overlay.NAME").
extern bool ovl_redirect_dir_def;
extern bool ovl_redirect_always_follow;
extern bool ovl_index_def;
extern bool ovl_nfs_export_def;
extern bool ovl_xino_auto_def;
extern bool ovl_metacopy_def;
// The longest absolute redirect a move may store.
extern unsigned short ovl_redirect_max;

// Parses the option text (changed in place) into opts and applies the
// rules between options: 0, -EINVAL or -ENOMEM, with the reason logged.
int ovl_parse_opt(char *text, struct ovl_mount_opts *opts);
// Frees the option strings.
void ovl_free_opts(struct ovl_mount_opts *opts);
// Splits a lower-directory list in place at ':' not escaped by a backslash,
// dropping the escaping backslashes: the number of directories, the names
// following one another, each with its zero byte.
int ovl_split_lowerdirs(char *list);
// Drops escaping backslashes in place (a backslash makes the next character literal).
void ovl_unescape(char *s);
// The rule for a 32-bit system: xino other than off falls back to off with a
// warning, and *xino_bits becomes 0.
void ovl_xino_fallback(struct ovl_mount_opts *opts, int *xino_bits);
// The options as the mount tables show them.
void ovl_show_opts(struct seq_file *m, const struct ovl_mount_opts *opts, int xino_bits);

struct path;

// The overlay's filesystem magic (statfs type).
constexpr unsigned long OVERLAYFS_SUPER_MAGIC = 0x794C7630ul;

// Resolves an upper, work or lower directory given in the options into
// *path (following links): 0, or the error with its message logged.  The
// upper form (`upper`) first drops escapes and refuses a directory of
// another overlay.
int ovl_resolve_dir(const char *name, struct path *path, bool upper);

struct dentry;

// The in-use mark of an upper or work directory: taken (true) unless another
// mount holds it, dropped, and tested.
bool ovl_inuse_try_take(struct dentry *dentry);
void ovl_inuse_release(struct dentry *dentry);
bool ovl_inuse_test(struct dentry *dentry);
// A mark found held elsewhere: -EBUSY with the index on, else a warning and 0.
int ovl_inuse_report(bool index, const char *name);
