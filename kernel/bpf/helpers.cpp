// The core BPF helpers, their prototype records, the helper-name table and
// the generic prototype lookup that program types fall back to.
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/capability.h"
#include "nolvo/cgroup.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/jiffies.h"
#include "nolvo/nsfs.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"

namespace {

// Implements helper functions that BPF programs call and the records that describe them to the
// rest of the kernel. The helpers defined here take five u64 registers and return a u64, so
// pointers are cast on entry and negative error codes are sign-extended on return. A prototype
// record ties a function to its return kind and argument kinds, and the lookup functions at the
// end map a helper id to its record, or to null when the id is not offered. The name table is
// positional: an entry's index is the helper id, so names must never be reordered or removed.
const char *const helper_names[HELPER_ID_COUNT] = {
"bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem", 
"bpf_probe_read", "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32", 
"bpf_get_smp_processor_id", "bpf_skb_store_bytes", "bpf_l3_csum_replace", "bpf_l4_csum_replace", 
"bpf_tail_call", "bpf_clone_redirect", "bpf_get_current_pid_tgid", "bpf_get_current_uid_gid", 
"bpf_get_current_comm", "bpf_get_cgroup_classid", "bpf_skb_vlan_push", "bpf_skb_vlan_pop", 
"bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key", "bpf_perf_event_read", "bpf_redirect", 
"bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes", "bpf_get_stackid", 
"bpf_csum_diff", "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt", "bpf_skb_change_proto", 
"bpf_skb_change_type", "bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task", 
"bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail", "bpf_skb_pull_data", 
"bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id", "bpf_skb_change_head", 
"bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie", "bpf_get_socket_uid", 
"bpf_set_hash", "bpf_setsockopt", "bpf_skb_adjust_room", "bpf_redirect_map", 
"bpf_sk_redirect_map", "bpf_sock_map_update", "bpf_xdp_adjust_meta", "bpf_perf_event_read_value", 
"bpf_perf_prog_read_value", "bpf_getsockopt", "bpf_override_return", "bpf_sock_ops_cb_flags_set", 
"bpf_msg_redirect_map", "bpf_msg_apply_bytes", "bpf_msg_cork_bytes", "bpf_msg_pull_data", 
"bpf_bind", "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack", 
"bpf_skb_load_bytes_relative", "bpf_fib_lookup", "bpf_sock_hash_update", "bpf_msg_redirect_hash", 
"bpf_sk_redirect_hash", "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes", "bpf_lwt_seg6_adjust_srh", 
"bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id", 
"bpf_get_current_cgroup_id", "bpf_get_local_storage", "bpf_sk_select_reuseport", "bpf_skb_ancestor_cgroup_id", 
"bpf_sk_lookup_tcp", "bpf_sk_lookup_udp", "bpf_sk_release", "bpf_map_push_elem", 
"bpf_map_pop_elem", "bpf_map_peek_elem", "bpf_msg_push_data", "bpf_msg_pop_data", 
"bpf_rc_pointer_rel", "bpf_spin_lock", "bpf_spin_unlock", "bpf_sk_fullsock", 
"bpf_tcp_sock", "bpf_skb_ecn_set_ce", "bpf_get_listener_sock", "bpf_skc_lookup_tcp", 
"bpf_tcp_check_syncookie", "bpf_sysctl_get_name", "bpf_sysctl_get_current_value", "bpf_sysctl_get_new_value", 
"bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get", 
"bpf_sk_storage_delete", "bpf_send_signal", "bpf_tcp_gen_syncookie", "bpf_skb_output", 
"bpf_probe_read_user", "bpf_probe_read_kernel", "bpf_probe_read_user_str", "bpf_probe_read_kernel_str", 
"bpf_tcp_send_ack", "bpf_send_signal_thread", "bpf_jiffies64", "bpf_read_branch_records", 
"bpf_get_ns_current_pid_tgid", "bpf_xdp_output", "bpf_get_netns_cookie", "bpf_get_current_ancestor_cgroup_id", 
"bpf_sk_assign", "bpf_ktime_get_boot_ns", "bpf_seq_printf", "bpf_seq_write", 
"bpf_sk_cgroup_id", "bpf_sk_ancestor_cgroup_id", "bpf_ringbuf_output", "bpf_ringbuf_reserve", 
"bpf_ringbuf_submit", "bpf_ringbuf_discard", "bpf_ringbuf_query", "bpf_csum_level", 
"bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock", "bpf_skc_to_tcp_timewait_sock", "bpf_skc_to_tcp_request_sock", 
"bpf_skc_to_udp6_sock", "bpf_get_task_stack", "bpf_load_hdr_opt", "bpf_store_hdr_opt", 
"bpf_reserve_hdr_opt", "bpf_inode_storage_get", "bpf_inode_storage_delete", "bpf_d_path", 
"bpf_copy_from_user", "bpf_snprintf_btf", "bpf_seq_printf_btf", "bpf_skb_cgroup_classid", 
"bpf_redirect_neigh", "bpf_per_cpu_ptr", "bpf_this_cpu_ptr", "bpf_redirect_peer", 
};

// The interrupt state saved when the one BPF spin lock a program may hold
// was taken (a single processor: one slot).
unsigned long spin_lock_saved_flags;

// Interrupts go off before the first attempt, so no interrupt handler can run on this processor
// while the lock is held and spin on it forever. The saved state stays in a local until the lock
// is won.
void lock_acquire(struct bpf_spin_lock *lock) {
  unsigned long flags = arch_local_irq_save();
  for (;;) {
    while (__atomic_load_n(&lock->val, __ATOMIC_RELAXED)) __asm__ __volatile__("pause");
    // The exchange returns the previous value, so 0 means this caller took the lock and 1 means
    // someone else got in between the plain read and the exchange. The loop then returns to
    // reading, which avoids hammering the cache line with writes.
    if (!__atomic_exchange_n(&lock->val, 1u, __ATOMIC_ACQUIRE)) break;
  }
  // Only the holder writes the shared slot. Since there is one slot, taking a second lock before
  // releasing the first would overwrite the state the first one saved.
  spin_lock_saved_flags = flags;
}

void lock_release(struct bpf_spin_lock *lock) {
  // The slot must be read before the lock is dropped, because the next holder may overwrite it
  // straight away.
  unsigned long flags = spin_lock_saved_flags;
  // The release store makes the writes done under the lock visible to the next acquirer.
  // Interrupts come back only after it, so a handler never sees the lock still held by the code it
  // interrupted.
  __atomic_store_n(&lock->val, 0u, __ATOMIC_RELEASE);
  arch_local_irq_restore(flags);
}

struct bpf_map *map_of(u64 v) { return (struct bpf_map *)(unsigned long)v; }
void *ptr_of(u64 v) { return (void *)(unsigned long)v; }

// The argument kinds are listed in register order and must match how the function unpacks its
// parameters. The OR_NULL return kind tells the checker that a program has to test the pointer
// before using it.
const struct helper_proto map_lookup_proto =
    make_helper_proto(bpf_map_lookup_elem_helper, 1, RET_MAP_VALUE_OR_NULL, ARG_MAP_PTR, ARG_MAP_KEY);
const struct helper_proto map_update_proto =
    make_helper_proto(bpf_map_update_elem_helper, 1, RET_SCALAR, ARG_MAP_PTR, ARG_MAP_KEY, ARG_MAP_VALUE, ARG_ANY);
const struct helper_proto map_delete_proto =
    make_helper_proto(bpf_map_delete_elem_helper, 1, RET_SCALAR, ARG_MAP_PTR, ARG_MAP_KEY);
const struct helper_proto map_push_proto =
    make_helper_proto(bpf_map_push_elem_helper, 1, RET_SCALAR, ARG_MAP_PTR, ARG_MAP_VALUE, ARG_ANY);
// The value buffer is marked UNINIT because pop and peek write into it, while push reads a value
// the program has already filled in.
const struct helper_proto map_pop_proto =
    make_helper_proto(bpf_map_pop_elem_helper, 0, RET_SCALAR, ARG_MAP_PTR, ARG_MAP_VALUE_UNINIT);
const struct helper_proto map_peek_proto =
    make_helper_proto(bpf_map_peek_elem_helper, 0, RET_SCALAR, ARG_MAP_PTR, ARG_MAP_VALUE_UNINIT);
// No function: every call becomes the tail-call instruction.
const struct helper_proto tail_call_proto = make_helper_proto(nullptr, 0, RET_NONE, ARG_CTX, ARG_MAP_PTR, ARG_ANY);
const struct helper_proto ktime_proto = make_helper_proto(bpf_ktime_get_ns_helper, 0, RET_SCALAR);
const struct helper_proto ktime_boot_proto = make_helper_proto(bpf_ktime_get_boot_ns_helper, 0, RET_SCALAR);
const struct helper_proto jiffies_proto = make_helper_proto(bpf_jiffies64_helper, 0, RET_SCALAR);
const struct helper_proto prandom_proto = make_helper_proto(bpf_prog_random_u32, 0, RET_SCALAR);
const struct helper_proto smp_id_proto = make_helper_proto(bpf_prog_processor_id, 0, RET_SCALAR);
const struct helper_proto numa_proto = make_helper_proto(bpf_get_numa_node_id_helper, 0, RET_SCALAR);
const struct helper_proto spin_lock_proto = make_helper_proto(bpf_spin_lock_helper, 0, RET_NONE, ARG_SPIN_LOCK);
const struct helper_proto spin_unlock_proto = make_helper_proto(bpf_spin_unlock_helper, 0, RET_NONE, ARG_SPIN_LOCK);
// CPU 0 is the only one that exists here, so any other number yields null, which is why the
// record's return kind includes OR_NULL. Only the low 32 bits of the number are compared.
u64 per_cpu_ptr_helper(u64 ptr, u64 cpu, u64, u64, u64) { return (u32)cpu == 0 ? ptr : 0; }
// The current CPU's copy is the variable itself, so the result cannot be a missing CPU and the
// record's return kind has no null case.
u64 this_cpu_ptr_helper(u64 ptr, u64, u64, u64, u64) { return ptr; }
const struct helper_proto per_cpu_ptr_proto =
    make_helper_proto(per_cpu_ptr_helper, 0, RET_MEM_OR_BTF_ID_OR_NULL, ARG_PERCPU_BTF_ID, ARG_ANY);
const struct helper_proto this_cpu_ptr_proto =
    make_helper_proto(this_cpu_ptr_helper, 0, RET_MEM_OR_BTF_ID, ARG_PERCPU_BTF_ID);
// The tracing helpers are not part of this system: the records pass the
// argument check and the call rewriting refuses them.
const struct helper_proto placeholder_proto = make_helper_proto(nullptr, 0, RET_SCALAR);

// The current task's identity, for the program types that run in task context.
u64 get_current_pid_tgid(u64, u64, u64, u64, u64) {
  struct task_struct *task = current_task;
  if (!task) return (u64)(s64)-EINVAL;
  // The process id fills the upper half and the thread id the lower: process 5 with thread 7 gives
  // 0x0000000500000007. The u32 casts stop a sign extension of the lower id from spilling into the
  // upper half.
  return (u64)(u32)task->process_id << 32 | (u32)task->thread_id;
}

// Fills the whole buffer on both paths, since its record accepts uninitialised memory and the
// program may read every byte afterwards.
u64 get_current_comm(u64 b, u64 size, u64, u64, u64) {
  char *buf = (char *)ptr_of(b);
  u32 n = (u32)size;
  struct task_struct *task = current_task;
  if (!task) {
    memset(buf, 0, n);
    return (u64)(s64)-EINVAL;
  }
  // strncpy pads a short name with zeros up to its limit, and the limit never exceeds
  // TASK_COMM_LEN, so the read stays inside the task's name field.
  strncpy(buf, task->comm, n < TASK_COMM_LEN ? n : TASK_COMM_LEN);
  if (n > TASK_COMM_LEN) memset(buf + TASK_COMM_LEN, 0, n - TASK_COMM_LEN);
  // Forces termination when the name was cut. With a size of 8, "kworker/0" is first copied as
  // "kworker/" and then becomes "kworker". A size of 0 must skip this, because n - 1 would wrap
  // around.
  if (n) buf[n - 1] = 0;
  return 0;
}

// Returns the id of the current task's ancestor cgroup at the given depth. From a cgroup at level
// 3, asking for level 1 climbs two parents, and asking for level 3 returns its own id.
u64 get_current_ancestor_cgroup_id(u64 r1, u64, u64, u64, u64) {
  s32 level = (s32)r1;
  struct cgroup *cgrp = task_dfl_cgroup(current_task);
  // A level deeper than the task's own cgroup has no ancestor to name, so the answer is 0. The
  // same 0 comes back if the climb runs out of parents.
  if (level > cgrp->level) return 0;
  while (cgrp && cgrp->level > level) cgrp = cgroup_parent(cgrp);
  return cgrp ? cgroup_id(cgrp) : 0;
}

// The current task's ids as its pid namespace sees them, when the caller
// names that namespace by its file's device and inode.
u64 get_ns_current_pid_tgid(u64 dev, u64 ino, u64 b, u64 size, u64) {
  struct ids {
    s32 pid, tgid;
  } *rec = (struct ids *)ptr_of(b);
  struct task_struct *task = current_task;
  int err = -EINVAL;
  // The size must be exactly that of the two-id record, otherwise the writes below would not match
  // the buffer. The cast comparison rejects a device number that does not fit dev_t, which could
  // otherwise be truncated into matching a different device.
  if (size == sizeof(*rec) && (u64)(dev_t)dev == dev && task) {
    struct pid_namespace *ns = task_active_pid_ns(task);
    if (!ns) {
      // A task without an active pid namespace gets its own error. A namespace that does not match
      // the given device and inode keeps the initial -EINVAL.
      err = -ENOENT;
    } else if ((u64)(unsigned long)ino == ino && namespace_match(&ns->ns, (dev_t)dev, (unsigned long)ino)) {
      rec->pid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
      rec->tgid = __task_pid_nr_ns(task, PIDTYPE_TGID, ns);
      return 0;
    }
  }
  // Every failure clears the buffer using the caller's size rather than the record's, because a
  // wrong size is one of the ways to get here.
  memset(rec, 0, (u32)size);
  return (u64)(s64)err;
}

// Copies user memory; on a fault the whole destination is cleared.
u64 copy_from_user_helper(u64 dst, u64 size, u64 user_ptr, u64, u64) {
  u32 n = (u32)size;
  // A nonzero result is the number of bytes that could not be copied, so even a partial copy
  // counts as a failure. A size of 0 copies nothing and succeeds.
  if (_copy_from_user(ptr_of(dst), (const void __user *)ptr_of(user_ptr), n)) {
    memset(ptr_of(dst), 0, n);
    return (u64)(s64)-EFAULT;
  }
  return 0;
}

const struct helper_proto pid_tgid_proto = make_helper_proto(get_current_pid_tgid, 0, RET_SCALAR);
const struct helper_proto comm_proto = make_helper_proto(get_current_comm, 0, RET_SCALAR, ARG_MEM_UNINIT, ARG_SIZE);
const struct helper_proto ancestor_cgroup_id_proto =
    make_helper_proto(get_current_ancestor_cgroup_id, 0, RET_SCALAR, ARG_ANY);

// CAP_SYS_ADMIN is accepted in place of the narrower capability, here and in the perfmon check
// below.
bool has_bpf_cap() { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }
bool has_perfmon_cap() { return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN); }

} // namespace

const char *helper_name(s32 id) {
  // The range test has to come first, since it protects the table access. The null test covers ids
  // below the count that have no initialiser in the table, which C++ leaves as null pointers.
  if (id < 0 || id >= HELPER_ID_COUNT || !helper_names[id] || !helper_names[id][0]) return "unknown";
  return helper_names[id];
}

// Calls through the map's own operations table, so one helper serves every map type. A missing key
// shows up as a null pointer, which reaches the program as 0.
u64 bpf_map_lookup_elem_helper(u64 map, u64 key, u64, u64, u64) {
  return (unsigned long)map_of(map)->ops->map_lookup_elem(map_of(map), ptr_of(key));
}
u64 bpf_map_update_elem_helper(u64 map, u64 key, u64 value, u64 flags, u64) {
  // The status is widened through s64, so an error of -2 reaches the program as 0xfffffffffffffffe
  // and still compares as negative in a 64-bit signed test.
  return (u64)(s64)map_of(map)->ops->map_update_elem(map_of(map), ptr_of(key), ptr_of(value), flags);
}
u64 bpf_map_delete_elem_helper(u64 map, u64 key, u64, u64, u64) {
  return (u64)(s64)map_of(map)->ops->map_delete_elem(map_of(map), ptr_of(key));
}
// Push, pop and peek take no key: the map implementation decides which element is affected.
u64 bpf_map_push_elem_helper(u64 map, u64 value, u64 flags, u64, u64) {
  return (u64)(s64)map_of(map)->ops->map_push_elem(map_of(map), ptr_of(value), flags);
}
u64 bpf_map_pop_elem_helper(u64 map, u64 value, u64, u64, u64) {
  return (u64)(s64)map_of(map)->ops->map_pop_elem(map_of(map), ptr_of(value));
}
u64 bpf_map_peek_elem_helper(u64 map, u64 value, u64, u64, u64) {
  return (u64)(s64)map_of(map)->ops->map_peek_elem(map_of(map), ptr_of(value));
}
u64 bpf_ktime_get_ns_helper(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }
u64 bpf_ktime_get_boot_ns_helper(u64, u64, u64, u64, u64) { return ktime_get_boot_fast_ns(); }
u64 bpf_jiffies64_helper(u64, u64, u64, u64, u64) { return get_jiffies_64(); }
u64 bpf_get_numa_node_id_helper(u64, u64, u64, u64, u64) { return 0; }

// The record declares RET_NONE, so the 0 only satisfies the common signature. Interrupts stay off
// from this call until the matching unlock helper runs.
u64 bpf_spin_lock_helper(u64 lock, u64, u64, u64, u64) {
  lock_acquire((struct bpf_spin_lock *)ptr_of(lock));
  return 0;
}

u64 bpf_spin_unlock_helper(u64 lock, u64, u64, u64, u64) {
  lock_release((struct bpf_spin_lock *)ptr_of(lock));
  return 0;
}

// Copies a map value under its embedded spin lock but leaves the lock word in the destination
// alone. The flag says which of the two buffers holds the live lock; the map's lock offset must be
// valid.
void bpf_map_value_copy_locked(const struct bpf_map *map, void *dst, void *src, bool lock_in_source) {
  u32 off = (u32)map->spin_lock_off;
  auto *lock = (struct bpf_spin_lock *)((u8 *)(lock_in_source ? src : dst) + off);
  lock_acquire(lock);
  memcpy(dst, src, off);
  // Skips the 4-byte lock between the two copies. With the lock at offset 8 in a 24-byte value,
  // bytes 0 to 7 are copied first and then the 12 bytes from 12 to 23. Copying the lock word too
  // would overwrite the destination's lock state.
  memcpy((u8 *)dst + off + 4, (u8 *)src + off + 4, map->value_size - off - 4);
  lock_release(lock);
}

// Resolves an id in three tiers: helpers offered without a capability check, then those needing
// the BPF capability, then those that also need perfmon. The tier in which a case is placed is
// what decides who may use that helper.
const struct helper_proto *bpf_generic_helper_proto(s32 id) {
  switch (id) {
  case 1: return &map_lookup_proto;
  case 2: return &map_update_proto;
  case 3: return &map_delete_proto;
  case 87: return &map_push_proto;
  case 88: return &map_pop_proto;
  case 89: return &map_peek_proto;
  case 7: return &prandom_proto;
  case 8: return &smp_id_proto;
  case 42: return &numa_proto;
  case 12: return &tail_call_proto;
  case 5: return &ktime_proto;
  case 125: return &ktime_boot_proto;
  case 130: case 131: case 132: case 133: case 134:
    return bpf_ringbuf_helper_proto(id);
  default: break;
  }
  // An id not matched so far ends here for a caller without the capability, so a restricted helper
  // and an unknown one both look like null.
  if (!has_bpf_cap()) return nullptr;
  switch (id) {
  case 93: return &spin_lock_proto;
  case 94: return &spin_unlock_proto;
  case 118: return &jiffies_proto;
  case 153: return &per_cpu_ptr_proto;
  case 154: return &this_cpu_ptr_proto;
  default: break;
  }
  // This check is reached only after the BPF one has passed, so CAP_PERFMON alone does not open
  // the tier below.
  if (!has_perfmon_cap()) return nullptr;
  switch (id) {
  case 6: return nullptr;  // the trace-printk provider offers nothing here
  case 35: case 112: case 113: case 114: case 115: case 149: return &placeholder_proto;
  default: return nullptr;
  }
}

// Covers only the helpers that read the current task, and does not fall back to the generic
// lookup. A null result means the caller must look elsewhere for the id.
const struct helper_proto *bpf_task_helper_proto(s32 id) {
  switch (id) {
  case 14: return &pid_tgid_proto;
  case 16: return &comm_proto;
  case 123: return &ancestor_cgroup_id_proto;
  default: return nullptr;
  }
}

// Built, and offered by no program type here.
const struct helper_proto bpf_get_ns_current_pid_tgid_proto =
    make_helper_proto(get_ns_current_pid_tgid, 0, RET_SCALAR, ARG_ANY, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE);
// ARG_SIZE_OR_ZERO permits an empty copy, unlike the ARG_SIZE used by the record above.
const struct helper_proto bpf_copy_from_user_proto =
    make_helper_proto(copy_from_user_helper, 0, RET_SCALAR, ARG_MEM_UNINIT, ARG_SIZE_OR_ZERO, ARG_ANY);
