// The control-group run hooks: each builds its program type's context, runs
// the effective programs of the socket's or the current task's group for
// its attach type one after the other, and turns their return values into
// the caller's verdict.  While a program runs, its storages are found
// through a small table of slots keyed by the running task.
#include "net/sock.h"
#include "net/bpf_net.h"
#include "net/skbuff.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bug.h"
#include "nolvo/cgroup.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "cgroup_ctx.h"

namespace {

// The slots are shared by all tasks, so this bounds how many programs can be running or nested at
// one time.
constexpr u32 STORAGE_SLOTS = 8;

// A null task marks a free slot. The storages are indexed by kind, shared or per-processor.
struct storage_slot {
  struct task_struct *task;
  void *storage[CGROUP_STORAGE_KINDS];
};
struct storage_slot storage_slots[STORAGE_SLOTS];

// Takes the first free slot for the current task. The storages come from the list item and not
// from the program, so one program attached to two groups works on two separate values.
bool slot_fill(const struct bpf_prog_list_item *item) {
  for (u32 i = 0; i < STORAGE_SLOTS; i++) {
    if (storage_slots[i].task) continue;
    storage_slots[i].task = current_task;
    storage_slots[i].storage[0] = item->storage[0];
    storage_slots[i].storage[1] = item->storage[1];
    return true;
  }
  WARN_ONCE(1, "cgroup storage slots are all taken");
  return false;
}

// Searches from the top just as bpf_cgroup_storage_current does, so it frees the slot that
// function would have found.
void slot_clear() {
  for (int i = STORAGE_SLOTS - 1; i >= 0; i--) {
    if (storage_slots[i].task != current_task) continue;
    storage_slots[i] = {};
    return;
  }
}

// Runs the group's array for the type: the running AND of the return
// values (starting at 1), and in *notice the OR of their bit 1 when asked.
u32 run_array(struct cgroup *cgrp, u32 type, const void *ctx, u32 *notice = nullptr,
              void (*around)(const struct bpf_prog *, bool before, void *) = nullptr, void *arg = nullptr) {
  // Starting at 1 limits the result to 0 or 1 whatever the programs return, and makes a group
  // without programs allow. A 0 from one program cannot be undone by a later one, though the later
  // ones still run.
  u32 ret = 1;
  // The read section spans the whole loop, so an array replaced meanwhile by attach or detach
  // stays usable until the last program is done.
  rcu_read_lock();
  const struct bpf_prog_list_array *array = rcu_dereference(cgrp->bpf.effective[type]);
  // The array ends at an item without a program; a null array counts as empty.
  for (const struct bpf_prog_list_item *item = array ? array->items : nullptr; item && item->prog; item++) {
    if (!slot_fill(item)) break;
    if (around) around(item->prog, true, arg);
    u32 r = bpf_prog_run(item->prog, ctx);
    if (around) around(item->prog, false, arg);
    slot_clear();
    if (notice) {
      // Bit 0 is the verdict and bit 1 the notice: a return value of 3 keeps ret at 1 and sets
      // *notice, while 2 clears ret and sets *notice.
      ret &= r & 1;
      *notice |= (r >> 1) & 1;
    } else {
      ret &= r;
    }
  }
  rcu_read_unlock();
  return ret;
}

// Lets the socket-option hooks return before they allocate a buffer. The answer can be outdated
// once the lock is dropped, which does no harm because run_array reads the array again.
bool array_empty(struct cgroup *cgrp, u32 type) {
  rcu_read_lock();
  bool empty = bpf_prog_list_array_is_empty(rcu_dereference(cgrp->bpf.effective[type]));
  rcu_read_unlock();
  return empty;
}

struct cgroup *current_cgroup() { return task_dfl_cgroup(current_task); }

bool inet_family(const struct sock *sk) { return sk->common.family == AF_INET || sk->common.family == AF_INET6; }

// The packet's scratch words are saved and cleared around a program that uses them.
void skb_cb_around(const struct bpf_prog *prog, bool before, void *arg) {
  // Word 5 of arg holds the packet's address and the words before it receive the copy, so the
  // scratch area must not exceed five words.
  if (!prog->cb_access) return;
  auto *saved = (u32 *)arg;
  struct bpf_pkt_cb *cb = bpf_pkt_cb_of((struct skbuff *)(uintptr_t)saved[5]);
  // Each program starts with cleared words, and what it wrote is dropped again afterwards, so
  // programs cannot pass data to one another or to the stack through them.
  if (before) {
    memcpy(saved, cb->scratch, sizeof(cb->scratch));
    memset(cb->scratch, 0, sizeof(cb->scratch));
  } else {
    memcpy(cb->scratch, saved, sizeof(cb->scratch));
  }
}

}  // namespace

// A test run's storages for the current task while its program runs: 0, or -EBUSY when every slot is taken.
int bpf_cgroup_storage_publish(void *shared, void *percpu) {
  // No program is needed in the item, as slot_fill uses only the storages.
  struct bpf_prog_list_item item = {nullptr, {shared, percpu}};
  return slot_fill(&item) ? 0 : -EBUSY;
}
void bpf_cgroup_storage_withdraw(void) { slot_clear(); }

void *bpf_cgroup_storage_current(u32 kind) {
  for (int i = STORAGE_SLOTS - 1; i >= 0; i--)
    if (storage_slots[i].task == current_task) return storage_slots[i].storage[kind];
  return nullptr;
}

// The group pointer is the upper 32 bits of cgroup_data. A null or tagged value is no group
// pointer and stands for the root group, so callers need no null check.
struct cgroup *sock_cgroup_ptr(const struct sock *sk) {
  auto *cgrp = (struct cgroup *)(uintptr_t)(sk->cgroup_data >> 32);
  if (!cgrp || ((uintptr_t)cgrp & SOCK_CGROUP_TAGS)) return &cgrp_dfl_root.root_group;
  return cgrp;
}

int __cgroup_bpf_run_filter_skb(struct sock *sk, struct skbuff *skb, u32 type) {
  if (!sk || !sk_fullsock(sk) || !inet_family(sk)) return 0;
  struct cgroup *cgrp = sock_cgroup_ptr(sk);
  struct sock *save_sk = skb->sk;
  // Programs see sk as the packet's socket during the run; the previous pointer is put back
  // afterwards.
  skb->sk = sk;
  // Programs expect the packet to begin at its network header. If data already points past a
  // 20-byte header, the offset is 20: the push exposes those bytes and the pull of the same amount
  // hides them again.
  int offset = (int)(skb->data - skb_network_header(skb));
  __skb_push(skb, (unsigned int)offset);
  u32 saved[6] = {};
  saved[5] = (u32)(uintptr_t)skb;
  u32 notice = 0;
  u32 pass = run_array(cgrp, type, skb, type == CG_INET_EGRESS ? &notice : nullptr, skb_cb_around, saved);
  __skb_pull(skb, (unsigned int)offset);
  skb->sk = save_sk;
  // Egress results combine verdict and notice: a program returning 1 gives 0, 3 gives 2 (sent,
  // with congestion), 2 gives 1 (dropped, with congestion) and 0 gives -EPERM.
  if (type == CG_INET_EGRESS) {
    if (pass) return notice ? 2 : 0;
    return notice ? 1 : -EPERM;
  }
  return pass == 1 ? 0 : -EPERM;
}

int cgroup_bpf_inet_egress(struct sock *sk, struct skbuff *skb) {
  // A packet that does not belong to the sending socket itself passes without running any program.
  if (!cgroup_bpf_enabled() || !sk || sk != skb->sk || !sk_fullsock(sk)) return 0;
  return __cgroup_bpf_run_filter_skb(sk, skb, CG_INET_EGRESS);
}

int __cgroup_bpf_run_filter_sk(struct sock *sk, u32 type) {
  return run_array(sock_cgroup_ptr(sk), type, sk) == 1 ? 0 : -EPERM;
}

int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, u32 type, void *t_ctx) {
  if (!inet_family(sk)) return 0;
  struct { alignas(8) u8 bytes[128]; } unspec = {};
  struct bpf_sock_addr_kern ctx = {};
  ctx.sk = sk;
  // Without a caller's address, programs work on a zeroed dummy, and whatever they write there is
  // lost.
  ctx.uaddr = uaddr ? uaddr : (struct sockaddr *)unspec.bytes;
  ctx.t_ctx = t_ctx;
  return run_array(sock_cgroup_ptr(sk), type, &ctx) == 1 ? 0 : -EPERM;
}

int cgroup_bpf_sock_addr_locked(struct sock *sk, struct sockaddr *uaddr, u32 type, void *t_ctx) {
  if (!cgroup_bpf_enabled()) return 0;
  // For callers that do not hold the socket lock; the unlocked variant leaves locking to its
  // caller.
  lock_sock(sk);
  int err = __cgroup_bpf_run_filter_sock_addr(sk, uaddr, type, t_ctx);
  release_sock(sk);
  return err;
}

int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, void *record, u32 type) {
  return run_array(sock_cgroup_ptr(sk), type, record) == 1 ? 0 : -EPERM;
}

int cgroup_bpf_check_dev(short dev_type, u32 major, u32 minor, short access, u32 type) {
  struct bpf_cgroup_dev_ctx ctx = {};
  // Access mask 2 on device type 1 gives 0x20001.
  ctx.access_type = (u32)(access << 16) | (u32)(s32)dev_type;
  ctx.major = major;
  ctx.minor = minor;
  // Unlike the other hooks this gives no error code: 0 allows the access and 1 denies it.
  return 1 - (int)run_array(current_cgroup(), type, &ctx);
}

int cgroup_bpf_run_sysctl(struct sysctl_table_header *head, const struct sysctl_table *table, int write,
                          void **buf, size_t *lenp, s64 *ppos, u32 type) {
  struct bpf_sysctl_kern ctx = {};
  ctx.head = head;
  ctx.table = table;
  ctx.write = write;
  ctx.ppos = ppos;
  // The current value is obtained by calling the entry's own handler as a read. If that or the
  // allocation fails, the access still goes on with cur_len 0, which sysctl_get_current_value
  // reports as -EINVAL.
  ctx.cur_len = 4096;
  ctx.cur_val = kmalloc(ctx.cur_len, GFP_KERNEL);
  if (ctx.cur_val) {
    // A position of its own keeps this extra read from moving the caller's file position.
    s64 pos = 0;
    if (!table->handler || table->handler(table, 0, ctx.cur_val, &ctx.cur_len, &pos)) ctx.cur_len = 0;
  } else {
    ctx.cur_len = 0;
  }
  // Programs change a copy, so a denied or unmodified write leaves the caller's buffer as it was.
  // The copy is cut at 4096 bytes, but the full original goes on unless a program replaces it.
  if (write && *buf && *lenp) {
    ctx.new_val = kmalloc(4096, GFP_KERNEL);
    ctx.new_len = ctx.new_val ? (*lenp < 4096 ? *lenp : 4096) : 0;
    if (ctx.new_val) memcpy(ctx.new_val, *buf, ctx.new_len);
  }
  u32 ret = run_array(current_cgroup(), type, &ctx);
  kfree(ctx.cur_val);
  if (ret != 1) {
    kfree(ctx.new_val);
    return -EPERM;
  }
  // A replaced value changes owners: the old buffer is freed and the caller must free the new one.
  // new_len is at most 4095 here, as sysctl_set_new_value refuses more, so the terminator stays
  // within the 4096 bytes.
  if (ctx.new_updated) {
    ((char *)ctx.new_val)[ctx.new_len] = 0;  // handlers parse a terminated string
    kvfree(*buf);
    *buf = ctx.new_val;
    *lenp = ctx.new_len;
  } else {
    kfree(ctx.new_val);
  }
  return 0;
}

namespace {

// Returns the usable length, capped at 4096, or an error. The zeroed extra byte lies beyond
// optval_end, so programs do not see it, and it keeps the allocation non-empty for a length of 0.
int sockopt_alloc(struct bpf_sockopt_kern *ctx, int max_optlen) {
  if (max_optlen < 0) return -EINVAL;
  if (max_optlen > 4096) max_optlen = 4096;
  ctx->optval = (u8 *)kzalloc((size_t)max_optlen + 1, GFP_USER);
  if (!ctx->optval) return -ENOMEM;
  ctx->optval_end = ctx->optval + max_optlen;
  return max_optlen;
}

// The socket is locked around the run.
u32 sockopt_run(struct sock *sk, u32 type, struct bpf_sockopt_kern *ctx) {
  lock_sock(sk);
  u32 ret = run_array(sock_cgroup_ptr(sk), type, ctx);
  release_sock(sk);
  return ret;
}

}  // namespace

// Returns 0 to go on to the kernel handler, 1 to skip it, or an error. The caller owns a buffer
// only if *kernel_optval was set.
int cgroup_bpf_run_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
                              char **kernel_optval) {
  struct cgroup *cgrp = sock_cgroup_ptr(sk);
  if (!cgroup_bpf_enabled() || array_empty(cgrp, CG_SETSOCKOPT)) return 0;
  struct bpf_sockopt_kern ctx = {};
  ctx.sk = sk;
  ctx.level = *level;
  ctx.optname = *optname;
  // At least 16 bytes are provided, so a program can grow a short option, for instance from 4
  // bytes to 16.
  int max = sockopt_alloc(&ctx, *optlen > 16 ? *optlen : 16);
  if (max < 0) return max;
  ctx.optlen = *optlen;
  // For a length of 5000 only 4096 bytes are copied, but programs see optlen 5000. If none of them
  // lowers it, the range check below ends in -EFAULT.
  int copy = *optlen < max ? *optlen : max;
  int ret = 0;
  if (copy > 0 && _copy_from_user(ctx.optval, optval, (unsigned long)copy)) {
    ret = -EFAULT;
  } else if (sockopt_run(sk, CG_SETSOCKOPT, &ctx) != 1) {
    ret = -EPERM;
  } else if (ctx.optlen == -1) {
    ret = 1;  // the program handled it: the kernel handler is skipped
  } else if (ctx.optlen > max || ctx.optlen < -1) {
    ret = -EFAULT;
  } else {
    *level = ctx.level;
    *optname = ctx.optname;
    // A length of 0 means that the user's own buffer is to be used: *optlen and *kernel_optval
    // stay untouched and the copy is freed, while changes to level and name still count.
    if (ctx.optlen != 0) {
      *optlen = ctx.optlen;
      *kernel_optval = (char *)ctx.optval;
      return 0;  // the buffer is the caller's now
    }
  }
  kfree(ctx.optval);
  return ret;
}

// Runs after the kernel handler, whose result is retval, and returns what the system call is to
// return.
int cgroup_bpf_run_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen,
                              int max_optlen, int retval) {
  struct cgroup *cgrp = sock_cgroup_ptr(sk);
  if (!cgroup_bpf_enabled() || array_empty(cgrp, CG_GETSOCKOPT)) return retval;
  struct bpf_sockopt_kern ctx = {};
  ctx.sk = sk;
  ctx.level = level;
  ctx.optname = optname;
  ctx.retval = retval;
  int max = sockopt_alloc(&ctx, max_optlen);
  if (max < 0) return max;
  ctx.optlen = max;
  int ret;
  // Only a successful handler has left a value to show. After a failure programs start with a
  // zeroed buffer and the full length.
  if (!retval) {
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)) || len < 0) {
      ret = -EFAULT;
      goto out;
    }
    // Programs see the length the kernel handler returned, and a program
    // that leaves it alone hands that length back unchanged.
    ctx.optlen = len;
    // Only the copy is capped; ctx.optlen keeps the handler's length, so a value longer than max
    // that no program shortens ends in -EFAULT.
    if (len > max) len = max;
    if (len > 0 && _copy_from_user(ctx.optval, optval, (unsigned long)len)) {
      ret = -EFAULT;
      goto out;
    }
  }
  if (sockopt_run(sk, CG_GETSOCKOPT, &ctx) != 1) {
    ret = -EPERM;
    goto out;
  }
  // A program may keep the handler's result or turn it into 0, but may not invent another error.
  if (ctx.optlen > max || ctx.optlen < 0 || (ctx.retval != 0 && ctx.retval != retval)) {
    ret = -EFAULT;
    goto out;
  }
  // With length 0 nothing is copied, and the user's buffer and length stay as the handler left
  // them.
  if (ctx.optlen != 0 && (_copy_to_user(optval, ctx.optval, (unsigned long)ctx.optlen) ||
                          _copy_to_user(optlen, &ctx.optlen, sizeof(ctx.optlen)))) {
    ret = -EFAULT;
    goto out;
  }
  ret = ctx.retval;
out:
  kfree(ctx.optval);
  return ret;
}
