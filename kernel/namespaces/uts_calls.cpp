// The system-name calls in their three record layouts, the node- and
// domain-name setters, the personality call and /proc/execdomains.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/nsproxy.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uts_calls.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/ptrace.h"

struct old_utsname {
  char sysname[65], nodename[65], release[65], version[65], machine[65];
};
static_assert(sizeof(old_utsname) == 325);
struct oldold_utsname {
  char sysname[9], nodename[9], release[9], version[9], machine[9];
};
static_assert(sizeof(oldold_utsname) == 45);

int uts_old_release(char *buf, size_t size) {
  const char *rest = UTS_RELEASE;
  int dots = 0;
  for (; *rest; rest++) {
    if (*rest == '.') {
      if (dots == 2) break;
      dots++;
    } else if (*rest < '0' || *rest > '9') {
      break;
    }
  }
  // The kernel's minor version: the second number of its release.
  unsigned int minor = 0;
  const char *dot = strchr(UTS_RELEASE, '.');
  if (dot)
    for (const char *d = dot + 1; *d >= '0' && *d <= '9'; d++) minor = minor * 10 + (unsigned int)(*d - '0');
  return snprintf(buf, size, "2.6.%u%s", 60 + minor, rest);
}

// The machine and release overrides of the personality, written over the user record.
static int uts_overrides(char __user *machine, char __user *release, size_t release_len) {
  unsigned int pers = current_task->personality;
  if ((pers & 0xff) == PER_COMPAT32) {
    static const char i686[7] = "i686";
    if (_copy_to_user(machine, i686, sizeof(i686))) return -EFAULT;
  }
  if (pers & UNAME26) {
    char buf[NEW_UTS_LEN + 1];
    int n = uts_old_release(buf, release_len);  // release_len is at most sizeof(buf)
    if (_copy_to_user(release, buf, min((size_t)n + 1, release_len))) return -EFAULT;
  }
  return 0;
}

static void uts_copy_names(struct new_utsname *out) {
  down_read(&uts_lock);
  memcpy(out, utsname(), sizeof(*out));
  up_read(&uts_lock);
}

extern "C" long sys_newuname(struct saved_regs *regs) {
  struct new_utsname __user *name = (struct new_utsname __user *)regs->bx;
  struct new_utsname tmp;
  uts_copy_names(&tmp);
  if (_copy_to_user(name, &tmp, sizeof(tmp))) return -EFAULT;
  return uts_overrides(name->machine, name->release, sizeof(name->release));
}

extern "C" long sys_uname(struct saved_regs *regs) {
  struct old_utsname __user *name = (struct old_utsname __user *)regs->bx;
  if (!name) return -EFAULT;
  struct new_utsname tmp;
  uts_copy_names(&tmp);
  if (_copy_to_user(name, &tmp, sizeof(struct old_utsname))) return -EFAULT;
  return uts_overrides(name->machine, name->release, sizeof(name->release));
}

extern "C" long sys_olduname(struct saved_regs *regs) {
  struct oldold_utsname __user *name = (struct oldold_utsname __user *)regs->bx;
  if (!name) return -EFAULT;
  struct new_utsname tmp;
  uts_copy_names(&tmp);
  struct oldold_utsname old = {};
  const char *src[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
  char *dst[5] = {old.sysname, old.nodename, old.release, old.version, old.machine};
  for (int i = 0; i < 5; i++) memcpy(dst[i], src[i], 8);
  if (_copy_to_user(name, &old, sizeof(old))) return -EFAULT;
  return uts_overrides(name->machine, name->release, sizeof(name->release));
}

// Sets the node name or the domain name of the caller's namespace.
static long uts_set_name(const char __user *text, long len, int which) {
  struct uts_namespace *ns = current_task->nsproxy->uts_space;
  if (!ns_capable(ns->owner_ns, CAP_SYS_ADMIN)) return -EPERM;
  if (len < 0 || len > NEW_UTS_LEN) return -EINVAL;
  char tmp[NEW_UTS_LEN];
  if (_copy_from_user(tmp, text, (unsigned long)len)) return -EFAULT;
  down_write(&uts_lock);
  char *field = which == UTS_PROC_HOSTNAME ? ns->name.nodename : ns->name.domainname;
  memcpy(field, tmp, (size_t)len);
  memset(field + len, 0, NEW_UTS_LEN + 1 - (size_t)len);
  up_write(&uts_lock);
  uts_sysctl_poll_wake(which);
  return 0;
}

extern "C" long sys_sethostname(struct saved_regs *regs) {
  return uts_set_name((const char __user *)regs->bx, (long)regs->cx, UTS_PROC_HOSTNAME);
}

extern "C" long sys_setdomainname(struct saved_regs *regs) {
  return uts_set_name((const char __user *)regs->bx, (long)regs->cx, UTS_PROC_DOMAINNAME);
}

extern "C" long sys_personality(struct saved_regs *regs) {
  unsigned int old = current_task->personality;
  unsigned int value = (unsigned int)regs->bx;
  if (value != 0xffffffffu) current_task->personality = value;
  return (long)old;
}

int execdomains_proc_show(struct seq_file *m, void *v) {
  seq_puts(m, "0-0\tNolvo           \t[kernel]\n");
  return 0;
}

static int __init execdomains_proc_setup(void) {
  proc_create_single_data("execdomains", 0, nullptr, execdomains_proc_show, nullptr);
  return 0;
}
fs_initcall(execdomains_proc_setup);
