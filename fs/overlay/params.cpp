// The overlay filesystem's mount options: the module parameters that give
// the defaults, the token table, parsing with the rules between options
// (redirects, metacopy, index and file-handle export), the lower-directory
// list with its escapes, and the option text of the mount tables.
#define MODULE_PARAM_PREFIX "overlay."
#include "params.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/moduleparam.h"
#include "nolvo/parser.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Turns the text of a mount's options into an ovl_mount_opts and back. ovl_parse_opt starts from
// the writable module parameters, applies the text from left to right, then settles the dependent
// options in a fixed order, where later steps read what earlier ones decided. ovl_show_opts
// compares the result with the parameters' values at that moment, so changing a parameter after a
// mount changes which options are printed. The path strings keep their backslash escapes through
// parsing; ovl_split_lowerdirs and ovl_unescape strip them in place. The strings belong to the
// options record until ovl_free_opts releases them.
bool ovl_redirect_dir_def = false;
module_param_named(redirect_dir, ovl_redirect_dir_def, bool, 0644);
bool ovl_redirect_always_follow = true;
module_param_named(redirect_always_follow, ovl_redirect_always_follow, bool, 0644);
bool ovl_index_def = false;
module_param_named(index, ovl_index_def, bool, 0644);
bool ovl_nfs_export_def = false;
module_param_named(nfs_export, ovl_nfs_export_def, bool, 0644);
bool ovl_xino_auto_def = false;
module_param_named(xino_auto, ovl_xino_auto_def, bool, 0644);
bool ovl_metacopy_def = false;
module_param_named(metacopy, ovl_metacopy_def, bool, 0644);
unsigned short ovl_redirect_max = 256;
module_param_named(redirect_max, ovl_redirect_max, ushort, 0644);

namespace {

enum {
  OPT_LOWERDIR, OPT_UPPERDIR, OPT_WORKDIR, OPT_DEFAULT_PERMISSIONS, OPT_REDIRECT_DIR, OPT_INDEX_ON, OPT_INDEX_OFF,
  OPT_NFS_EXPORT_ON, OPT_NFS_EXPORT_OFF, OPT_XINO_ON, OPT_XINO_OFF, OPT_XINO_AUTO, OPT_METACOPY_ON,
  OPT_METACOPY_OFF, OPT_VOLATILE, OPT_ERR,
};

// The null pattern must stay last: match_token stops there and returns OPT_ERR, which sends an
// unknown option such as "index=maybe" to the parser's default case.
const struct match_table_entry ovl_tokens[] = {
    {OPT_LOWERDIR, "lowerdir=%s"},     {OPT_UPPERDIR, "upperdir=%s"},     {OPT_WORKDIR, "workdir=%s"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"}, {OPT_REDIRECT_DIR, "redirect_dir=%s"},
    {OPT_INDEX_ON, "index=on"},        {OPT_INDEX_OFF, "index=off"},      {OPT_NFS_EXPORT_ON, "nfs_export=on"},
    {OPT_NFS_EXPORT_OFF, "nfs_export=off"}, {OPT_XINO_ON, "xino=on"},     {OPT_XINO_OFF, "xino=off"},
    {OPT_XINO_AUTO, "xino=auto"},      {OPT_METACOPY_ON, "metacopy=on"},  {OPT_METACOPY_OFF, "metacopy=off"},
    {OPT_VOLATILE, "volatile"},        {OPT_ERR, nullptr},
};

// Indexed by the OVL_XINO_* value, so the order here must follow those constants.
const char *const xino_names[] = {"off", "auto", "on"};

const char *on_off(bool v) { return v ? "on" : "off"; }

// Shared by parsing and showing, so a setting left at its default compares equal in ovl_show_opts
// and is not printed.
const char *redirect_default() { return ovl_redirect_dir_def ? "on" : "off"; }

// The next piece of the option text, ending at a comma not escaped by a
// backslash (the escapes stay); *text moves past it.  Null at the end.
char *next_opt(char **text) {
  char *start = *text;
  if (!start) return nullptr;
  for (char *p = start; *p; p++) {
    if (*p == '\\') {
      // Steps over the escaped character. A lone backslash at the end leaves p on the terminator,
      // and without the break the loop's increment would run past it.
      if (!*++p) break;
    } else if (*p == ',') {
      *p = 0;
      *text = p + 1;
      return start;
    }
  }
  *text = nullptr;
  return start;
}

// Replaces *slot by a copy of the argument: 0 or -ENOMEM.
int take_string(char **slot, const struct match_arg *arg) {
  // The copy comes first, so a failed allocation leaves the old value in place. When an option is
  // repeated the last one wins and the earlier string is freed.
  char *copy = match_strdup(arg);
  if (!copy) return -ENOMEM;
  kfree(*slot);
  *slot = copy;
  return 0;
}

// What the redirect setting turns on: 0, or -EINVAL for an unknown value.
int apply_redirect_setting(struct ovl_mount_opts *opts) {
  const char *mode = opts->redirect_setting;
  if (!strcmp(mode, "on")) {
    opts->redirect_dir = true;
    opts->follow_redirects = true;
  } else if (!strcmp(mode, "follow")) {
    opts->follow_redirects = true;
  } else if (!strcmp(mode, "off")) {
    // "off" stops new redirects but still follows existing ones while the module parameter allows
    // it; "nofollow" matches no branch and turns on neither flag.
    if (ovl_redirect_always_follow) opts->follow_redirects = true;
  } else if (strcmp(mode, "nofollow")) {
    pr_err("overlayfs: bad mount option \"redirect_dir=%s\"\n", mode);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

// Expects a record that owns no strings, since it is overwritten without freeing. On an error the
// strings taken so far stay in *opts for ovl_free_opts.
int ovl_parse_opt(char *text, struct ovl_mount_opts *opts) {
  *opts = {};
  opts->index = ovl_index_def;
  opts->nfs_export = ovl_nfs_export_def;
  opts->metacopy = ovl_metacopy_def;
  opts->xino = ovl_xino_auto_def ? OVL_XINO_AUTO : OVL_XINO_OFF;
  // Duplicated even though it is a constant, because take_string and ovl_free_opts pass this
  // pointer to kfree.
  opts->redirect_setting = kstrdup(redirect_default(), GFP_KERNEL);
  if (!opts->redirect_setting) return -ENOMEM;
  // These tell an explicit option from a module default: in a conflict an explicit option beats a
  // default, and two explicit ones fail the mount.
  bool index_given = false, nfs_export_given = false, metacopy_given = false, redirect_given = false;

  char *p;
  while ((p = next_opt(&text))) {
    if (!*p) continue;
    struct match_arg args[MAX_OPT_ARGS];
    int err = 0;
    switch (match_token(p, ovl_tokens, args)) {
      case OPT_LOWERDIR: err = take_string(&opts->lowerdir, &args[0]); break;
      case OPT_UPPERDIR: err = take_string(&opts->upperdir, &args[0]); break;
      case OPT_WORKDIR: err = take_string(&opts->workdir, &args[0]); break;
      case OPT_DEFAULT_PERMISSIONS: opts->default_permissions = true; break;
      case OPT_REDIRECT_DIR:
        // The value is checked only after the loop, so of several redirect_dir options just the
        // last must be valid.
        err = take_string(&opts->redirect_setting, &args[0]);
        redirect_given = true;
        break;
      case OPT_INDEX_ON: opts->index = true; index_given = true; break;
      case OPT_INDEX_OFF: opts->index = false; index_given = true; break;
      case OPT_NFS_EXPORT_ON: opts->nfs_export = true; nfs_export_given = true; break;
      case OPT_NFS_EXPORT_OFF: opts->nfs_export = false; nfs_export_given = true; break;
      case OPT_XINO_ON: opts->xino = OVL_XINO_ON; break;
      case OPT_XINO_OFF: opts->xino = OVL_XINO_OFF; break;
      case OPT_XINO_AUTO: opts->xino = OVL_XINO_AUTO; break;
      case OPT_METACOPY_ON: opts->metacopy = true; metacopy_given = true; break;
      case OPT_METACOPY_OFF: opts->metacopy = false; metacopy_given = true; break;
      case OPT_VOLATILE: opts->is_volatile = true; break;
      default:
        pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
        return -EINVAL;
    }
    if (err) return err;
  }

  // Work directory, index and volatility mean nothing without an upper layer.
  if (!opts->upperdir) {
    if (opts->workdir) {
      pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n", opts->workdir);
      kfree(opts->workdir);
      opts->workdir = nullptr;
    }
    if (opts->index && index_given) {
      pr_info("overlayfs: option \"index=on\" is useless in a non-upper mount, ignore\n");
      // An ignored index=on must not count as a user's choice below, or nfs_export=on would be
      // rejected as conflicting with index=off.
      index_given = false;
    }
    opts->index = false;
    if (opts->is_volatile) {
      pr_info("overlayfs: option \"volatile\" is meaningless in a non-upper mount, ignoring it.\n");
      opts->is_volatile = false;
    }
  }

  int err = apply_redirect_setting(opts);
  if (err) return err;
  // Without an upper layer, following redirects is enough for the metacopy check below: a
  // lower-only mount with redirect_dir=follow,metacopy=on keeps metacopy.
  if (!opts->upperdir && opts->follow_redirects) opts->redirect_dir = true;

  // A metadata-only copy needs redirects.
  if (opts->metacopy && !opts->redirect_dir) {
    if (metacopy_given && redirect_given) {
      pr_err("overlayfs: conflicting options: metacopy=on,redirect_dir=%s\n", opts->redirect_setting);
      return -EINVAL;
    }
    if (redirect_given) {
      pr_info("overlayfs: disabling metacopy due to redirect_dir=%s\n", opts->redirect_setting);
      opts->metacopy = false;
    } else {
      opts->redirect_dir = true;
      opts->follow_redirects = true;
    }
  }

  // File-handle export needs the index.
  if (opts->nfs_export && !opts->index) {
    // With the built-in defaults a lower-only mount follows redirects, so even an explicit
    // nfs_export=on falls back to off here instead of failing.
    if (!opts->upperdir && opts->follow_redirects) {
      pr_info("overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back to "
              "nfs_export=off.\n");
      opts->nfs_export = false;
    } else if (nfs_export_given && index_given) {
      pr_err("overlayfs: conflicting options: nfs_export=on,index=off\n");
      return -EINVAL;
    } else if (index_given) {
      pr_info("overlayfs: disabling nfs_export due to index=off\n");
      opts->nfs_export = false;
    } else {
      // Reached when index was not given, or was ignored above; a lower-only mount with
      // redirect_dir=nofollow,nfs_export=on therefore gets its index back on.
      opts->index = true;
    }
  }

  // File-handle export and metadata-only copies exclude each other.
  if (opts->nfs_export && opts->metacopy) {
    if (nfs_export_given && metacopy_given) {
      pr_err("overlayfs: conflicting options: nfs_export=on,metacopy=on\n");
      return -EINVAL;
    }
    // With both on only by default, or just nfs_export given, metacopy is the one dropped.
    if (metacopy_given) {
      pr_info("overlayfs: disabling nfs_export due to metacopy=on\n");
      opts->nfs_export = false;
    } else {
      pr_info("overlayfs: disabling metacopy due to nfs_export=on\n");
      opts->metacopy = false;
    }
  }
  return 0;
}

void ovl_free_opts(struct ovl_mount_opts *opts) {
  kfree(opts->lowerdir);
  kfree(opts->upperdir);
  kfree(opts->workdir);
  kfree(opts->redirect_setting);
  *opts = {};
}

// Leaves consecutive null-terminated strings and returns their number: `/a\:b:/c` becomes "/a:b"
// and "/c", count 2. Empty pieces count too, so "/a::/b" gives 3 and an empty list gives 1. The
// joined text is lost, so a caller that still needs it must split a copy.
int ovl_split_lowerdirs(char *list) {
  int count = 1;
  char *out = list;
  for (char *in = list; *in; in++) {
    // A backslash ending the list has nothing to escape and is kept as it is.
    if (*in == '\\' && in[1]) {
      *out++ = *++in;
    } else if (*in == ':') {
      *out++ = 0;
      count++;
    } else {
      *out++ = *in;
    }
  }
  *out = 0;
  return count;
}

// The output never gets ahead of the input, so the string can shrink in place. Run it once per
// string: a second pass would strip backslashes that were themselves escaped.
void ovl_unescape(char *s) {
  char *out = s;
  for (; *s; s++) {
    if (*s == '\\' && s[1]) s++;
    *out++ = *s;
  }
  *out = 0;
}

void ovl_xino_fallback(struct ovl_mount_opts *opts, int *xino_bits) {
  if (opts->xino == OVL_XINO_OFF) return;
  *xino_bits = 0;
  pr_warn("overlayfs: xino not supported on 32bit kernel, falling back to xino=off.\n");
  opts->xino = OVL_XINO_OFF;
}

void ovl_show_opts(struct seq_file *m, const struct ovl_mount_opts *opts, int xino_bits) {
  // Commas are escaped so that a path containing one cannot be read as two options, and blanks and
  // newlines so that it stays one field of the mount table.
  static const char esc[] = ", \t\n\\";
  seq_puts(m, ",lowerdir=");
  seq_escape(m, opts->lowerdir ? opts->lowerdir : "", esc);
  if (opts->upperdir) {
    seq_puts(m, ",upperdir=");
    seq_escape(m, opts->upperdir, esc);
    seq_puts(m, ",workdir");
    if (opts->workdir) {
      seq_puts(m, "=");
      seq_escape(m, opts->workdir, esc);
    }
  }
  if (opts->default_permissions) seq_puts(m, ",default_permissions");
  // Needs a non-null redirect_setting, so the record must come from a successful parse and not
  // have been freed.
  if (strcmp(opts->redirect_setting, redirect_default())) seq_printf(m, ",redirect_dir=%s", opts->redirect_setting);
  if (opts->index != ovl_index_def) seq_printf(m, ",index=%s", on_off(opts->index));
  if (opts->nfs_export != ovl_nfs_export_def) seq_printf(m, ",nfs_export=%s", on_off(opts->nfs_export));
  int xino_default = ovl_xino_auto_def ? OVL_XINO_AUTO : OVL_XINO_OFF;
  // With no inode bits in use the setting has no effect to report, so even a value that differs
  // from the default is left out.
  if (opts->xino != xino_default && xino_bits != 0) seq_printf(m, ",xino=%s", xino_names[opts->xino]);
  if (opts->metacopy != ovl_metacopy_def) seq_printf(m, ",metacopy=%s", on_off(opts->metacopy));
  if (opts->is_volatile) seq_puts(m, ",volatile");
}
