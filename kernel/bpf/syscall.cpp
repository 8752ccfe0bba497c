// The bpf() system call: the privilege gate, the copy of the attribute
// record (extensible up to 4096 bytes with a zero excess), and one dispatch
// table of used sizes, checks and handlers for the 36 commands.
#include "nolvo/anon_inodes.h"
#include "nolvo/bpf.h"
#include "nolvo/btf.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/mutex.h"
#include "nolvo/once.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/ptrace.h"

// Non-zero: only holders of CAP_BPF or CAP_SYS_ADMIN may call bpf().  Once
// 1 it stays 1; 2 (the boot value) may be lowered by the administrator.
int unprivileged_bpf_disabled = 2;

struct static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;
static DEFINE_MUTEX(bpf_stats_mutex);
static int bpf_stats_setting;  // the setting's own share of the key

int bpf_unpriv_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  int value = READ_ONCE(unprivileged_bpf_disabled);
  struct sysctl_table copy = *entry;
  copy.data = &value;
  int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  if (write && !err) {
    if (unprivileged_bpf_disabled == 1 && value != 1) return -EPERM;
    WRITE_ONCE(unprivileged_bpf_disabled, value);
  }
  x86_unpriv_bpf_warn_hook(READ_ONCE(unprivileged_bpf_disabled));
  return err;
}

int bpf_stats_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  mutex_lock(&bpf_stats_mutex);
  int value = bpf_stats_setting;
  struct sysctl_table copy = *entry;
  copy.data = &value;
  copy.extra1 = SYSCTL_ZERO;
  copy.extra2 = SYSCTL_ONE;
  int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  if (write && !err && value != bpf_stats_setting) {
    if (value)
      atomic_inc(&bpf_stats_enabled_key.enabled);
    else
      atomic_dec(&bpf_stats_enabled_key.enabled);
    bpf_stats_setting = value;
  }
  mutex_unlock(&bpf_stats_mutex);
  return err;
}

namespace {

int bpf_stats_release(struct inode *, struct file *) {
  mutex_lock(&bpf_stats_mutex);
  atomic_dec(&bpf_stats_enabled_key.enabled);
  mutex_unlock(&bpf_stats_mutex);
  return 0;
}

const struct file_ops bpf_stats_fops = {
    .release = bpf_stats_release,
};

// Each open "bpf-stats" descriptor keeps run statistics on.
long enable_stats(union bpf_call_attr *attr, void __user *) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (attr->words[0] != 0) return -EINVAL;
  mutex_lock(&bpf_stats_mutex);
  long fd;
  if (atomic_read(&bpf_stats_enabled_key.enabled) > 0x3fffffff) {
    fd = -EBUSY;
  } else {
    fd = anon_inode_getfd("bpf-stats", &bpf_stats_fops, nullptr, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) atomic_inc(&bpf_stats_enabled_key.enabled);
  }
  mutex_unlock(&bpf_stats_mutex);
  return fd;
}

long map_lookup_batch(union bpf_call_attr *a, void __user *u) { return bpf_cmd_map_batch(CMD_MAP_LOOKUP_BATCH, a, u); }
long map_lookup_delete_batch(union bpf_call_attr *a, void __user *u) {
  return bpf_cmd_map_batch(CMD_MAP_LOOKUP_DELETE_BATCH, a, u);
}
long map_update_batch(union bpf_call_attr *a, void __user *u) { return bpf_cmd_map_batch(CMD_MAP_UPDATE_BATCH, a, u); }
long map_delete_batch(union bpf_call_attr *a, void __user *u) { return bpf_cmd_map_batch(CMD_MAP_DELETE_BATCH, a, u); }

struct bpf_cmd_entry {
  u8 used;          // bytes the command reads; the rest up to 120 must be zero
  u8 early_cap;     // capability tested before the tail check (0: none)
  bpf_cmd_fn fn;    // the command, which makes its own checks after the tail check
};

constexpr bpf_cmd_entry cmd_table[CMD_COUNT] = {
    /* CMD_MAP_CREATE */ {64, 0, bpf_cmd_map_create},
    /* CMD_MAP_LOOKUP */ {32, 0, bpf_cmd_map_lookup},
    /* CMD_MAP_UPDATE */ {32, 0, bpf_cmd_map_update},
    /* CMD_MAP_DELETE */ {16, 0, bpf_cmd_map_delete},
    /* CMD_MAP_NEXT_KEY */ {24, 0, bpf_cmd_map_next_key},
    /* CMD_PROG_LOAD */ {116, 0, bpf_cmd_prog_load},
    /* CMD_OBJ_PIN */ {16, 0, bpf_cmd_obj_pin},
    /* CMD_OBJ_GET */ {16, 0, bpf_cmd_obj_get},
    /* CMD_PROG_ATTACH */ {20, 0, bpf_cmd_prog_attach},
    /* CMD_PROG_DETACH */ {12, 0, bpf_cmd_prog_detach},
    /* CMD_PROG_TEST_RUN */ {72, 0, bpf_cmd_prog_test_run},
    /* CMD_PROG_NEXT_ID */ {8, 0, bpf_cmd_prog_next_id},
    /* CMD_MAP_NEXT_ID */ {8, 0, bpf_cmd_map_next_id},
    /* CMD_PROG_FD_BY_ID */ {4, 0, bpf_cmd_prog_fd_by_id},
    /* CMD_MAP_FD_BY_ID */ {12, 0, bpf_cmd_map_fd_by_id},
    /* CMD_OBJ_INFO */ {16, 0, bpf_cmd_obj_info},
    /* CMD_PROG_QUERY */ {28, CAP_NET_ADMIN, bpf_cmd_prog_query},
    /* CMD_RAW_TP_OPEN */ {12, 0, bpf_cmd_raw_tp_open},
    /* CMD_BTF_LOAD */ {28, 0, bpf_cmd_btf_load},
    /* CMD_BTF_FD_BY_ID */ {4, 0, bpf_cmd_btf_fd_by_id},
    /* CMD_TASK_FD_QUERY */ {48, 0, bpf_cmd_task_fd_query},
    /* CMD_MAP_LOOKUP_DELETE */ {24, 0, bpf_cmd_map_lookup_delete},
    /* CMD_MAP_FREEZE */ {4, 0, bpf_cmd_map_freeze},
    /* CMD_BTF_NEXT_ID */ {8, 0, bpf_cmd_btf_next_id},
    /* CMD_MAP_LOOKUP_BATCH */ {56, 0, map_lookup_batch},
    /* CMD_MAP_LOOKUP_DELETE_BATCH */ {56, 0, map_lookup_delete_batch},
    /* CMD_MAP_UPDATE_BATCH */ {56, 0, map_update_batch},
    /* CMD_MAP_DELETE_BATCH */ {56, 0, map_delete_batch},
    /* CMD_LINK_CREATE */ {28, 0, bpf_cmd_link_create},
    /* CMD_LINK_UPDATE */ {16, 0, bpf_cmd_link_update},
    /* CMD_LINK_FD_BY_ID */ {4, 0, bpf_cmd_link_fd_by_id},
    /* CMD_LINK_NEXT_ID */ {8, 0, bpf_cmd_link_next_id},
    /* CMD_ENABLE_STATS */ {4, 0, enable_stats},
    /* CMD_ITER_CREATE */ {8, 0, bpf_cmd_iter_create},
    /* CMD_LINK_DETACH */ {4, 0, bpf_cmd_link_detach},
    /* CMD_PROG_BIND_MAP */ {12, 0, bpf_cmd_prog_bind_map},
};

}  // namespace

int bpf_user_tail_is_zero(const void __user *addr, size_t expected, size_t actual) {
  if (actual > BPF_ATTR_MAX_USER) return -E2BIG;
  if (actual <= expected) return 0;
  int zero = check_zeroed_user((const u8 __user *)addr + expected, actual - expected);
  if (zero < 0) return zero;
  return zero ? 0 : -E2BIG;
}

long bpf_call(int cmd, void __user *uattr, unsigned int size) {
  if (READ_ONCE(unprivileged_bpf_disabled) && !bpf_capable()) return -EPERM;
  int err = bpf_user_tail_is_zero(uattr, BPF_ATTR_SIZE, size);
  if (err) return err;
  if (size > BPF_ATTR_SIZE) size = BPF_ATTR_SIZE;
  union bpf_call_attr attr;
  memset(&attr, 0, sizeof(attr));
  if (_copy_from_user(&attr, uattr, size)) return -EFAULT;
  if (cmd < 0 || cmd >= CMD_COUNT) return -EINVAL;
  const bpf_cmd_entry &entry = cmd_table[cmd];
  if (entry.early_cap && !capable(entry.early_cap)) return -EPERM;
  if (memchr_inv(attr.raw + entry.used, 0, BPF_ATTR_SIZE - entry.used)) return -EINVAL;
  return entry.fn(&attr, uattr);
}

// Command, attribute record, its size.
extern "C" long sys_bpf(struct saved_regs *regs) {
  return bpf_call((int)regs->bx, (void __user *)regs->cx, (unsigned int)regs->dx);
}
