// Sysctl settings from the kernel command line: each "sysctl.NAME=VALUE"
// (or "sysctl/NAME=VALUE", or one of the older alias names) is written into
// its /proc/sys file through a private proc mount, late in start-up.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_super.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "../../startup/boot_services.h"
#include "internal.h"

// Applies settings found on the kernel command line by writing them to files, exactly as user
// space would. do_sysctl_args parses a copy of the line and hands each argument to
// process_sysctl_arg, which turns the name into a path below "sys" and opens, writes and closes
// that file. The proc mount is shared through a pointer owned by do_sysctl_args: the first setting
// creates it and it is dropped after parsing. A setting that cannot be applied is logged and
// start-up goes on, but running out of memory for a path or the copy panics.
static const struct {
  const char *alias;
  const char *name;
} sysctl_boot_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

static const char *sysctl_find_alias(const char *param) {
  for (auto &a : sysctl_boot_aliases)
    if (!strcmp(a.alias, param)) return a.name;
  return nullptr;
}

int process_sysctl_arg(char *param, char *val, const char *, void *arg) {
  struct mount **proc_mnt = (struct mount **)arg;
  const char *name;
  if (!strncmp(param, "sysctl", 6)) {
    // The seventh character must be a separator, so "sysctl.vm.x" gives "vm.x" while "sysctlfoo"
    // is not ours and is ignored.
    if (param[6] != '.' && param[6] != '/') return 0;
    name = param + 7;
  } else {
    name = sysctl_find_alias(param);
    if (!name) return 0;
  }
  if (!val || !*val) return -EINVAL;

  if (!*proc_mnt) {
    struct fs_type *proc_fs_type = get_fs_type("proc");
    if (!proc_fs_type) {
      pr_err("Failed to find procfs to set sysctl from command line\n");
      // The mount pointer stays null here, so the next setting looks for the filesystem again. A
      // failed mount is instead remembered as an error pointer.
      return 0;
    }
    *proc_mnt = kern_mount(proc_fs_type);
    filesystem_type_put(proc_fs_type);
    if (IS_ERR(*proc_mnt)) {
      pr_err("Failed to mount procfs to set sysctl from command line\n");
      return 0;
    }
  }
  // Once the mount has failed, the later arguments are skipped with its message.
  if (IS_ERR(*proc_mnt)) {
    pr_err("Failed to mount procfs to set sysctl from command line\n");
    return 0;
  }

  char *path = kasprintf(GFP_KERNEL, "sys/%s", name);
  if (!path) panic("%s: Failed to allocate path for %s\n", __func__, name);
  // Every dot becomes a slash: "kernel.hung_task_panic" opens "sys/kernel/hung_task_panic". Names
  // already written with slashes pass unchanged.
  for (char *p = path; *p; p++)
    if (*p == '.') *p = '/';

  struct file *file = file_open_root((*proc_mnt)->mnt_root, *proc_mnt, path, O_WRONLY, 0);
  if (IS_ERR(file)) {
    long err = PTR_ERR(file);
    if (err == -ENOENT)
      pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", name, val);
    else if (err == -EACCES)
      pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", name, val);
    else
      pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, name, val);
    kfree(path);
    return 0;
  }
  int len = (int)strlen(val);
  loff_t pos = 0;
  ssize_t wret = kernel_write(file, val, (size_t)len, &pos);
  if (wret < 0) {
    if (wret == -EINVAL)
      pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", name, val);
    else
      pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(wret), name, val);
  } else if (wret != len) {
    // A short write is only reported; the rest of the value is not sent in a second call.
    pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret, len, path,
           name, val);
  }
  int cret = filp_close(file, nullptr);
  if (cret)
    pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(cret), name, val);
  kfree(path);
  return 0;
}

void do_sysctl_args(void) {
  struct mount *proc_mnt = nullptr;
  // Parsing splits the line into separate strings in place, so it works on a copy and
  // saved_cmdline stays whole.
  char *command_line = kstrdup(saved_cmdline, GFP_KERNEL);
  if (!command_line) panic("%s: Failed to allocate copy of command line\n", __func__);
  parse_kernel_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
  // The pointer is null if no setting needed the mount and an error if mounting failed; neither
  // may be unmounted.
  if (!IS_ERR_OR_NULL(proc_mnt)) kern_unmount(proc_mnt);
  kfree(command_line);
}

void sysctl_apply_cmdline(void) { do_sysctl_args(); }
