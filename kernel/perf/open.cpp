// The event-open call (slot 336): the attribute copy and its checks, the
// permission rules, event creation, finding the PMU and the context, and
// the open steps in their order.
#include "perf_internal.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/ptrace.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/srcu.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/perf_regs.h"
#include "nolvo/x86/ptrace.h"

// Turns a user's attribute record into an installed event behind a file descriptor. The record is
// copied and checked, the event is created and bound to a PMU that accepts it, a CPU or task
// context is found or made, and the event goes into that context under its mutex. A hardware event
// that joins a software group takes the whole group along into its own context. Creation and
// freeing mirror each other: what creation counts or references, perf_event_free gives back, while
// the failure labels undo a half-made event in reverse order. Fork uses the same creation path for
// its copies.
int sysctl_perf_event_paranoid = 2;
int sysctl_perf_event_max_stack = 127;
int sysctl_perf_event_max_sample_rate = 100000;
atomic64_t perf_event_id_seq;
int perf_sched_gate;

// One CPU, so 0 is the one valid CPU number; -1 is accepted besides it when the event follows a
// task.
static constexpr int perf_nr_cpus = 1;

bool perf_caller_privileged(void) { return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN); }

// ---- the attribute record ----

int perf_attr_copy_in(const void *uptr, struct perf_open_attr *attr) {
  const u8 __user *uattr = (const u8 __user *)uptr;
  memset(attr, 0, sizeof(*attr));
  u32 size;
  // The size sits four bytes into the record and is read on its own first, because it decides how
  // much of the rest may be copied.
  if (_copy_from_user(&size, uattr + 4, 4)) return -EFAULT;
  if (!size) size = PERF_ATTR_SIZE_VER0;
  if (size < PERF_ATTR_SIZE_VER0 || size > 4096) goto too_big;
  // A shorter record leaves its tail as the zeros from the memset. A longer one is cut to the
  // known size, and its extra bytes are looked at next.
  if (_copy_from_user(attr, uattr, size < PERF_ATTR_SIZE_CURRENT ? size : PERF_ATTR_SIZE_CURRENT)) return -EFAULT;
  if (size > PERF_ATTR_SIZE_CURRENT) {
    // A record larger than the known one is accepted when the unknown tail is all zero, since the
    // caller then asks for nothing unknown. A nonzero byte gives 0 here and ends in -E2BIG; a
    // fault gives a negative error.
    int ret = check_zeroed_user(uattr + PERF_ATTR_SIZE_CURRENT, size - PERF_ATTR_SIZE_CURRENT);
    if (ret < 0) return ret;
    if (!ret) goto too_big;
  }
  // The whole-record copy has read the size field a second time, and it may be 0 or changed since
  // the check. The value that passed the check replaces it.
  attr->size = size;
  if ((attr->flags & perf_attr_reserved_bits) || attr->reserved_110 || attr->reserved_116) return -EINVAL;
  if ((attr->sample_kinds & perf_sample_invalid_bits) || (attr->read_layout & perf_read_invalid_bits)) return -EINVAL;
  if (attr->sample_kinds & perf_sample_with_branch_stack) {
    // Bits 0 to 2 name privilege levels and bits 3 to 17 branch kinds. Bits from 18 up are
    // refused, and so is a filter that names no branch kind.
    if (attr->branch_filter & (~0ull << 18)) return -EINVAL;
    if (!(attr->branch_filter & ~7ull)) return -EINVAL;
    // With no level named, the levels follow the event's own skip flags. With just
    // perf_attr_skip_kernel set, the filter gains 1 and 4, so 5.
    if (!(attr->branch_filter & 7ull)) {
      if (!(attr->flags & perf_attr_skip_kernel)) attr->branch_filter |= 2;
      if (!(attr->flags & perf_attr_skip_user)) attr->branch_filter |= 1;
      if (!(attr->flags & perf_attr_skip_hypervisor)) attr->branch_filter |= 4;
    }
    // This must come after the defaults are filled in, as they can add the kernel or hypervisor
    // bit: a filter without levels and without skip flags becomes 7 here and needs privilege when
    // the setting is above 1.
    if ((attr->branch_filter & 6) && sysctl_perf_event_paranoid > 1 && !perf_caller_privileged()) return -EACCES;
  }
  if (attr->sample_kinds & perf_sample_with_user_regs) {
    int ret = x86_perf_reg_validate(attr->user_regs_mask);
    if (ret) return ret;
  }
  if (attr->sample_kinds & perf_sample_with_user_stack) {
    // The stack size must be a multiple of 8 below 65535, so the largest one accepted is 65528.
    if (attr->user_stack_bytes >= 65535 || (attr->user_stack_bytes & 7)) return -EINVAL;
  }
  // The field holds at most 65535; a larger setting is stored as that.
  if (!attr->max_callchain_depth)
    attr->max_callchain_depth = sysctl_perf_event_max_stack > 0xffff ? (u16)0xffff : (u16)sysctl_perf_event_max_stack;
  {
    int ret = 0;
    if (attr->sample_kinds & perf_sample_with_intr_regs) ret = x86_perf_reg_validate(attr->intr_regs_mask);
    if (attr->sample_kinds & perf_sample_with_cgroup) return -EINVAL;
    return ret;
  }
too_big:
  // The size this kernel knows goes back to the caller where it can be
  // written; the answer is -E2BIG either way.
  {
    u32 cur = PERF_ATTR_SIZE_CURRENT;
    (void)_copy_to_user((u8 __user *)uattr + 4, &cur, 4);
  }
  return -E2BIG;
}

const struct perf_open_attr *perf_event_attr_of(struct perf_event *event) {
  if (!event) return (const struct perf_open_attr *)ERR_PTR(-EINVAL);
  return &event->attr;
}

// ---- sizes ----

unsigned int perf_event_read_size(const struct perf_event *event, int members) {
  // Sizes the read values: each entry is a count, plus an id if asked for, and the times are
  // stored once. As a group, with both times, ids and 3 members, that is 8 + 8 + 8 + 3 * 16 = 72
  // bytes. Without the group layout, members is ignored and there is one entry.
  u64 layout = event->attr.read_layout;
  unsigned int entry = 8, size = 0;
  if (layout & perf_read_time_enabled) size += 8;
  if (layout & perf_read_time_running) size += 8;
  if (layout & perf_read_event_id) entry += 8;
  if (layout & perf_read_as_group) {
    size += 8;
    return size + entry * (unsigned int)members;
  }
  return size + entry;
}

// The header size without the read values: the fixed fields that are not
// identity fields (those count in the identity size, the record header in
// neither).
static unsigned int sample_header_size(const struct perf_open_attr *attr) {
  u64 fixed = attr->sample_kinds & (perf_sample_with_ip | perf_sample_with_addr | perf_sample_with_period |
                                    perf_sample_with_weight | perf_sample_with_data_source |
                                    perf_sample_with_transaction | perf_sample_with_phys_addr |
                                    perf_sample_with_cgroup);
  // Each chosen field takes 8 bytes, so the number of set bits gives the size: address and period
  // together make 16.
  return 8 * (unsigned int)__builtin_popcountll(fixed);
}

static unsigned int identity_size(const struct perf_open_attr *attr) {
  u64 k = attr->sample_kinds & (perf_sample_with_tid | perf_sample_with_time | perf_sample_with_id |
                                perf_sample_with_stream_id | perf_sample_with_cpu | perf_sample_with_identifier);
  return 8 * (unsigned int)__builtin_popcountll(k);
}

// The read part counts the leader plus its siblings, so the result depends on the group as it
// stands at the call. Both sizes are stored in 16 bits; the open call's limit of 16384 bytes in
// total keeps them from being cut.
void perf_event_compute_sizes(struct perf_event *event) {
  unsigned int read = (event->attr.sample_kinds & perf_sample_with_read)
                          ? perf_event_read_size(event, 1 + event->group_leader->sibling_count)
                          : 0;
  event->header_size = (u16)(sample_header_size(&event->attr) + read);
  event->id_header_size = (u16)identity_size(&event->attr);
}

// ---- references and freeing ----

void perf_event_get(struct perf_event *event) { atomic_long_inc(&event->refcount); }

// Runs after an RCU grace period, so a reader that found the event before it was unlinked can
// still finish with the memory.
static void event_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct perf_event, rcu)); }

static void addr_filters_free(struct perf_event *event);

// The scheduler gate closes one second after its last user goes, so that
// users coming and going in turn do not flap it: until then the pending
// work holds the last count.
static struct delayed_work_item sched_gate_work;
static bool sched_gate_work_ready;
static void sched_gate_close(struct work_item *) { perf_sched_gate--; }
static void sched_gate_put(void) {
  // With two users the count goes 2, 1, and the last put leaves it at 1 and queues the work. A
  // user arriving in that second makes it 2, and when the work runs it drops to 1, so the gate
  // stays open for that user.
  if (perf_sched_gate > 1) {
    perf_sched_gate--;
    return;
  }
  if (!sched_gate_work_ready) {
    INIT_DELAYED_WORK(&sched_gate_work, sched_gate_close);
    sched_gate_work_ready = true;
  }
  // The work cannot be pending already: while it is, it holds one count itself, so a put by a real
  // user finds at least 2 and returns above.
  WARN_ON_ONCE(!schedule_delayed_work(&sched_gate_work, HZ));
}

// Gives back what creation and later use attached to the event, and needs the last reference to be
// gone. It reads the PMU, the task and the capabilities along the way, so the references that keep
// those alive are dropped near the end.
void perf_event_free(struct perf_event *event) {
  perf_pmu_event_freeing(event);
  // Waits for a queued or running pending-work callback, which works on the event being torn down.
  irq_work_sync(&event->pending_work);
  if (event->pmu) {
    if (perf_event_gates_switches(event)) sched_gate_put();
    // The reverse of the step in perf_event_create: task events hold the count above zero, CPU
    // events hold it below.
    if (event->pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE) {
      if (event->task)
        atomic_dec(&event->pmu->exclusive_count);
      else
        atomic_inc(&event->pmu->exclusive_count);
    }
  }
  if (event->sb_counted) perf_side_band_account(event, false);
  if (event->chain_held) perf_callchain_buffers_put();
  if (event->ring) perf_ring_attach(event, nullptr);
  addr_filters_free(event);
  kfree(event->filter_ranges);
  // The callback can be code in the PMU's module, so it has to run before the module_put further
  // down.
  if (event->on_destroy) event->on_destroy(event);
  // The event holds a reference on its aux partner; dropping it may free the partner in a nested
  // call.
  if (event->aux_event) {
    perf_event_put(event->aux_event);
    event->aux_event = nullptr;
  }
  if (event->task) task_ref_put(event->task);
  if (event->pid_ns) put_pid_ns(event->pid_ns);
  if (event->ctx) perf_ctx_put(event->ctx);
  if (event->pmu) module_put(event->pmu->owner_module);
  perf_pmu_event_unlink(event);
  call_rcu(&event->rcu, event_free_rcu);
}

void perf_event_put(struct perf_event *event) {
  if (atomic_long_dec_and_test(&event->refcount)) perf_event_free(event);
}

// An event freed on an error path, or a copy its parent's release or its
// task's exit frees, must hold the only reference, or share it with the
// unregistration of its PMU, which then frees it.
void perf_event_free_unreferenced(struct perf_event *event) {
  long refs;
  switch (perf_pmu_event_claim(event, &refs)) {
  case perf_free_claim::mine: perf_event_free(event); return;
  case perf_free_claim::left: return;
  // Somebody else still holds the event, so it is left allocated: freeing it would leave that
  // holder with a dangling pointer.
  case perf_free_claim::unexpected:
    printk(KERN_WARNING "unexpected event refcount: %ld; ptr=%p\n", refs, event);
    return;
  }
}

// Undoes the address filters of an event (the filter lock is the context's).
static void addr_filters_free(struct perf_event *event) {
  struct perf_addr_filter *f, *tmp;
  // Each filter is freed while the list is walked, hence the safe iterator. A path reference is
  // held just by filters on a file.
  list_for_each_entry_safe(f, tmp, &event->addr_filters, entry) {
    list_del(&f->entry);
    if (f->is_file) path_put(&f->path);
    kfree(f);
  }
  event->nr_file_filters = 0;
}

// ---- PMU lookup ----

int perf_pmu_try_event(struct pmu *pmu, struct perf_event *event) {
  // The module reference taken here stays with the event on success and is dropped in
  // perf_event_free. On failure this function drops it itself.
  if (!try_module_get(pmu->owner_module)) return -ENODEV;
  struct perf_ctx *leader_ctx = nullptr;
  // The leader's context mutex is held across event_init so that the group does not change under
  // the callback, as opens install and move events under that mutex. The event's group_leader must
  // therefore be set before this call.
  if (event->group_leader != event && pmu->task_ctx_kind != perf_sw_context) {
    leader_ctx = event->group_leader->ctx;
    if (leader_ctx) mutex_lock(&leader_ctx->mutex);
  }
  // The callback finds its PMU through the event, so the pointer is set first. It is cleared again
  // on failure, because the lookup may go on to offer the event to another PMU.
  event->pmu = pmu;
  int ret = pmu->event_init(event);
  if (leader_ctx) mutex_unlock(&leader_ctx->mutex);
  if (!ret) {
    // The upper 32 bits of a register mask name extended registers. A mask with bit 33 set, for
    // example, needs a PMU that declares PERF_PMU_CAP_EXTENDED_REGS.
    bool ext = (event->attr.user_regs_mask >> 32) || (event->attr.intr_regs_mask >> 32);
    if (ext && !(pmu->capabilities & PERF_PMU_CAP_EXTENDED_REGS))
      ret = -EOPNOTSUPP;
    else if ((event->attr.flags & perf_attr_skip_any) && (pmu->capabilities & PERF_PMU_CAP_NO_EXCLUDE))
      ret = -EINVAL;
    // Here event_init succeeded but the event is refused afterwards, so its setup is undone. The
    // pointer is cleared because a later attempt with another PMU must not inherit this callback.
    if (ret && event->on_destroy) {
      event->on_destroy(event);
      event->on_destroy = nullptr;
    }
  }
  if (ret) {
    event->pmu = nullptr;
    module_put(pmu->owner_module);
  }
  return ret;
}

// Returns a PMU that has accepted the event, with its module pinned, or an error pointer. The SRCU
// read lock keeps the PMU list stable during the search, and after the unlock the module reference
// takes over.
struct pmu *perf_pmu_find_for_event(struct perf_event *event) {
  int idx = srcu_read_lock(&perf_pmus_srcu);
  struct pmu *pmu;
  int ret;
  // A copy is offered to its parent's PMU first. If that refuses, the search goes on by type as
  // for a new event.
  if (event->parent && event->parent->pmu) {
    pmu = event->parent->pmu;
    if (!perf_pmu_try_event(pmu, event)) goto out;
  }
  {
    u32 type = event->attr.type;
    bool rewritten = false;
    // Hardware and cache events are offered to the raw-type PMU first. If it answers -ENOENT, the
    // event's own type is tried once; clearing rewritten stops a second round. The type in the
    // attribute itself is left unchanged.
    if (type == PERF_TYPE_HARDWARE || type == PERF_TYPE_HW_CACHE) {
      type = PERF_TYPE_RAW;
      rewritten = true;
    }
  again:
    pmu = perf_pmu_by_type((int)type);
    if (pmu) {
      ret = perf_pmu_try_event(pmu, event);
      if (ret == -ENOENT && rewritten) {
        rewritten = false;
        type = event->attr.type;
        goto again;
      }
      if (ret) pmu = (struct pmu *)ERR_PTR(ret);
      goto out;
    }
    // No PMU is registered under the type, so the PMUs are asked in turn. -ENOENT means "not mine"
    // and moves on to the next; another error is final.
    list_for_each_entry(pmu, &perf_pmus, pmu_list) {
      ret = perf_pmu_try_event(pmu, event);
      if (!ret) goto out;
      if (ret != -ENOENT) {
        pmu = (struct pmu *)ERR_PTR(ret);
        goto out;
      }
    }
    pmu = (struct pmu *)ERR_PTR(-ENOENT);
  }
out:
  srcu_read_unlock(&perf_pmus_srcu, idx);
  return pmu;
}

// ---- creation ----

struct perf_event *perf_event_create(struct perf_open_attr *attr, int cpu, struct task_struct *task,
                                     struct perf_event *group_leader, struct perf_event *parent,
                                     perf_overflow_handler_t handler, void *context, int cgroup_fd) {
  // The cast turns a negative CPU into a huge number, so one comparison rejects both ends of the
  // range. After that -1, meaning whichever CPU the task runs on, is let through when there is a
  // task.
  if ((unsigned int)cpu >= (unsigned int)perf_nr_cpus && !(cpu == -1 && task))
    return (struct perf_event *)ERR_PTR(-EINVAL);
  struct perf_event *event = (struct perf_event *)kzalloc(sizeof(*event), GFP_KERNEL);
  if (!event) return (struct perf_event *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&event->event_entry);
  INIT_LIST_HEAD(&event->sibling_list);
  INIT_LIST_HEAD(&event->sibling_entry);
  INIT_LIST_HEAD(&event->active_entry);
  INIT_LIST_HEAD(&event->child_list);
  INIT_LIST_HEAD(&event->child_entry);
  INIT_LIST_HEAD(&event->owner_entry);
  INIT_LIST_HEAD(&event->hash_entry);
  INIT_LIST_HEAD(&event->pmu_events_entry);
  INIT_LIST_HEAD(&event->addr_filters);
  RB_CLEAR_NODE(&event->group_node);
  __mutex_init(&event->child_mutex, "&event->child_mutex", nullptr);
  __init_waitqueue_head(&event->waitq, "&event->waitq", nullptr);
  atomic_long_set(&event->refcount, 1);
  event->disable_pending_cpu = -1;
  init_irq_work(&event->pending_work, perf_event_pending_work);
  INIT_LIST_HEAD(&event->ring_entry);
  INIT_LIST_HEAD(&event->sb_entry);
  __mutex_init(&event->mmap_mutex, "&event->mmap_mutex", nullptr);
  event->on_cpu = -1;
  event->hw_idx = -1;
  // The event works on its own copy of the attributes, so a later change to it, such as clearing
  // the branch filter below, does not reach the caller's record.
  event->attr = *attr;
  event->group_leader = group_leader ? group_leader : event;
  event->cpu = cpu;
  event->parent = parent;
  event->id = (u64)atomic64_inc_return(&perf_event_id_seq);
  {
    struct pid_namespace *ns = current_task ? task_active_pid_ns(current_task) : nullptr;
    event->pid_ns = get_pid_ns(ns ? ns : &init_pid_ns);
  }
  if (task) {
    event->attach_flags |= PERF_ATTACH_TASK;
    task_ref_get(task);
    event->task = task;
  }
  event->clock = parent ? parent->clock : perf_clock;
  // An explicit handler wins, then the parent's; otherwise samples go to the ring buffer, in the
  // direction the attribute asks for.
  if (handler) {
    event->overflow_handler = handler;
    event->overflow_handler_context = context;
  } else if (parent) {
    event->overflow_handler = parent->overflow_handler;
    event->overflow_handler_context = parent->overflow_handler_context;
  } else {
    event->overflow_handler = (attr->flags & perf_attr_write_backward) ? perf_output_backward : perf_output_forward;
  }
  event->state = (attr->flags & perf_attr_start_disabled) ? PERF_STATE_OFF : PERF_STATE_INACTIVE;
  // In frequency mode sample_interval holds a rate, not a period, so counting starts with a period
  // of 1: a rate of 4000 gives period 1, while a plain interval of 4000 gives period 4000. An
  // inherited copy has this replaced by its source's current period.
  if ((attr->flags & perf_attr_use_frequency) && attr->sample_interval)
    event->period = 1;
  else
    event->period = attr->sample_interval;
  event->period_last = event->period;
  event->period_remaining = (s64)event->period;

  int err = 0;
  struct pmu *pmu;
  if ((attr->flags & perf_attr_inherit_children) && (attr->sample_kinds & perf_sample_with_read)) {
    err = -EINVAL;
    goto fail_early;
  }
  if (!(attr->sample_kinds & perf_sample_with_branch_stack)) event->attr.branch_filter = 0;
  pmu = perf_pmu_find_for_event(event);
  if (IS_ERR(pmu)) {
    err = (int)PTR_ERR(pmu);
    goto fail_early;
  }
  event->pmu = pmu;
  if (cgroup_fd != -1 && pmu->task_ctx_kind == perf_invalid_context) {
    err = -EINVAL;
    goto fail_pmu_noexcl;
  }
  if ((attr->flags & perf_attr_aux_output) && !(pmu->capabilities & PERF_PMU_CAP_AUX_OUTPUT)) {
    err = -EOPNOTSUPP;
    goto fail_pmu_noexcl;
  }
  if (cgroup_fd != -1) {
    err = -EINVAL;
    goto fail_pmu_noexcl;
  }
  // One counter keeps task events and CPU events apart on an exclusive PMU. Two task events bring
  // it to 2, and a CPU event then fails with -EBUSY, as its decrement needs a count of zero or
  // less. A failure here has counted nothing, so it skips the label that uncounts.
  if (pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE) {
    bool ok = task ? atomic_inc_unless_negative(&pmu->exclusive_count)
                   : atomic_dec_unless_positive(&pmu->exclusive_count);
    if (!ok) {
      err = -EBUSY;
      goto fail_pmu_noexcl;
    }
  }
  if (pmu->nr_addr_filters) {
    event->filter_ranges =
        (struct perf_addr_filter_range *)kzalloc(pmu->nr_addr_filters * sizeof(*event->filter_ranges), GFP_KERNEL);
    if (!event->filter_ranges) {
      err = -ENOMEM;
      goto fail_pmu;
    }
    if (parent && parent->filter_ranges)
      memcpy(event->filter_ranges, parent->filter_ranges, pmu->nr_addr_filters * sizeof(*event->filter_ranges));
    event->filters_gen = 1;
  }
  // A copy takes no hold on the callchain buffers, because its source holds them and the copy
  // keeps a reference on its source. chain_held tells perf_event_free whether there is a hold to
  // drop.
  if (!parent && (attr->sample_kinds & perf_sample_with_callchain)) {
    err = perf_callchain_buffers_get(attr->max_callchain_depth);
    if (err) goto fail_pmu;
    event->chain_held = true;
  }
  // Nothing fails from here on. The failure labels below do not undo the gate count, the side-band
  // account or the PMU link, so a new step that can fail belongs above this line.
  if (perf_event_gates_switches(event)) perf_sched_gate++;
  perf_side_band_account(event, true);
  event->sb_counted = true;
  perf_pmu_event_link(event);
  return event;

// The labels fall through, each undoing an earlier stage. The event has not been linked anywhere
// yet, so a plain kfree without a grace period is enough.
fail_pmu:
  if (pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE) {
    if (task)
      atomic_dec(&pmu->exclusive_count);
    else
      atomic_inc(&pmu->exclusive_count);
  }
fail_pmu_noexcl:
  kfree(event->filter_ranges);
  if (event->on_destroy) event->on_destroy(event);
  module_put(pmu->owner_module);
fail_early:
  if (event->task) task_ref_put(event->task);
  put_pid_ns(event->pid_ns);
  kfree(event);
  return (struct perf_event *)ERR_PTR(err);
}

// ---- contexts ----

// The event's per-task PMU data, when it asks for it and the PMU has a
// cache for it: given to the task's context unless it has some already.
static void ctx_give_task_data(struct perf_ctx *ctx, void **data) {
  // A context keeps one block. Clearing the caller's pointer marks it as handed over, so the
  // caller's kfree then does nothing; a block that was not needed is still freed there.
  if (*data && !ctx->task_pmu_data) {
    ctx->task_pmu_data = *data;
    *data = nullptr;
  }
}

// Returns the context with one pin and one reference for the caller, or an error pointer with
// nothing held. The caller must unpin it, and must either drop the reference or leave it to the
// event it installs.
struct perf_ctx *perf_ctx_find_or_make(struct pmu *pmu, struct task_struct *task, struct perf_event *event) {
  if (!task) {
    // A CPU-wide event sees whatever runs on the CPU, not one task, so it needs privilege from
    // setting 1 up.
    if (sysctl_perf_event_paranoid >= 1 && !perf_caller_privileged()) return (struct perf_ctx *)ERR_PTR(-EACCES);
    struct perf_ctx *ctx = &pmu->cpu_ctx->ctx;
    perf_ctx_get(ctx);
    ctx->pins++;
    return ctx;
  }
  int kind = pmu->task_ctx_kind;
  if (kind < 0) return (struct perf_ctx *)ERR_PTR(-EINVAL);
  // A new context belongs to the PMU named by the CPU context, which need not be the PMU passed
  // in.
  struct pmu *ctx_pmu = pmu->cpu_ctx->ctx.pmu;
  void *data = nullptr;
  if (event && (event->attach_flags & PERF_ATTACH_TASK_DATA) && pmu->task_data_cache) {
    // Allocated ahead of the loop, because GFP_KERNEL may sleep and the block is handed over with
    // interrupts off.
    data = kmem_cache_zalloc(static_cast<struct kmem_cache *>(pmu->task_data_cache), GFP_KERNEL);
    if (!data) return (struct perf_ctx *)ERR_PTR(-ENOMEM);
  }
  for (;;) {
    struct perf_ctx *ctx = task->perf_ctxs[kind];
    if (ctx) {
      unsigned long flags;
      local_irq_save(flags);
      // An event is about to be added, after which the context no longer matches the one it was
      // cloned from, so the clone link goes first. With interrupts off, no task switch comes
      // between this, the pin and the reference.
      perf_ctx_unclone(ctx);
      ctx->pins++;
      perf_ctx_get(ctx);
      ctx_give_task_data(ctx, &data);
      local_irq_restore(flags);
      kfree(data);
      return ctx;
    }
    struct perf_ctx *fresh = perf_ctx_alloc(ctx_pmu, task);
    if (!fresh) {
      kfree(data);
      return (struct perf_ctx *)ERR_PTR(-ENOMEM);
    }
    mutex_lock(&task->perf_event_mutex);
    int err = 0;
    bool retry = false;
    // The exiting flag is tested under the mutex that the exit path also takes, so that no context
    // lands in a slot the exit has already emptied. The allocation may have slept, so the slot is
    // tested again too; if another open filled it, the fresh context is dropped and the loop uses
    // the other one.
    if (task->flags & PF_EXITING)
      err = -ESRCH;
    else if (task->perf_ctxs[kind])
      retry = true;
    else {
      fresh->pins++;
      perf_ctx_get(fresh);  // the slot's and the caller's
      ctx_give_task_data(fresh, &data);
      task->perf_ctxs[kind] = fresh;
    }
    mutex_unlock(&task->perf_event_mutex);
    if (err || retry) {
      perf_ctx_put(fresh);
      if (err) {
        kfree(data);
        return (struct perf_ctx *)ERR_PTR(err);
      }
      continue;
    }
    return fresh;
  }
}

static void ctx_unpin(struct perf_ctx *ctx) {
  unsigned long flags;
  local_irq_save(flags);
  ctx->pins--;
  local_irq_restore(flags);
}

// ---- the open call ----

static u64 clock_real_ns(void) { return (u64)ktime_get_real(); }
static u64 clock_boot_ns(void) { return (u64)ktime_get_boottime(); }
static u64 clock_tai_ns(void) { return (u64)ktime_get_clocktai(); }

// The time-stamp clock an event asks for with use_clock_id: the monotonic
// clocks on any PMU, the others (not safe in an NMI) only on a PMU that
// never runs in one; none for any other id.
static u64 (*event_clock_for(s32 id, const struct pmu *pmu))(void) {
  bool nmi_free = pmu->capabilities & PERF_PMU_CAP_NO_NMI;
  switch (id) {
  case CLOCK_MONOTONIC: return ktime_get_mono_fast_ns;
  case CLOCK_MONOTONIC_RAW: return ktime_get_raw_fast_ns;
  case CLOCK_REALTIME: return nmi_free ? clock_real_ns : nullptr;
  case CLOCK_BOOTTIME: return nmi_free ? clock_boot_ns : nullptr;
  case CLOCK_TAI: return nmi_free ? clock_tai_ns : nullptr;
  default: return nullptr;
  }
}

// Looks at the traits of the group, not those of the leader: a software leader that a hardware
// event has joined is still a software event, but its group is not.
static bool group_is_software(struct perf_event *leader) { return leader->group_traits & PERF_EV_SOFTWARE; }

// Returns the new descriptor or a negative error. Checks that need no resources come first, then
// each resource is taken in turn, and the labels at the end release them in reverse. Once the
// context mutex is held the remaining checks run, and after the last one the event is installed
// with no way back.
static long do_event_open(const void __user *uattr, int pid, int cpu, int group_fd, unsigned long flags) {
  if (flags & ~(perf_open_no_group | perf_open_output_to_group_fd | perf_open_pid_is_cgroup | perf_open_close_on_exec))
    return -EINVAL;
  struct perf_open_attr attr;
  int err = perf_attr_copy_in(uattr, &attr);
  if (err) return err;
  bool priv = perf_caller_privileged();
  if (!(attr.flags & perf_attr_skip_kernel) && sysctl_perf_event_paranoid > 1 && !priv) return -EACCES;
  if ((attr.flags & perf_attr_want_namespaces) && !priv) return -EACCES;
  if (attr.flags & perf_attr_use_frequency) {
    // In frequency mode the field is a rate and is held to the sysctl limit. Otherwise it is a
    // period, whose top bit must be clear because it is also kept as a signed remaining count.
    if (attr.sample_interval > (u64)sysctl_perf_event_max_sample_rate) return -EINVAL;
  } else if (attr.sample_interval & (1ull << 63)) {
    return -EINVAL;
  }
  if ((attr.sample_kinds & perf_sample_with_phys_addr) && sysctl_perf_event_paranoid > 1 && !priv) return -EACCES;
  if ((flags & perf_open_pid_is_cgroup) && (pid == -1 || cpu == -1)) return -EINVAL;

  unsigned int fflags = O_RDWR | ((flags & perf_open_close_on_exec) ? O_CLOEXEC : 0);
  // The descriptor number is reserved early, while failing is still easy, and gets its file at the
  // very end, since from then on other threads can use it.
  int fd = get_unused_fd_flags(fflags);
  if (fd < 0) return fd;

  struct file *group_file = nullptr;
  struct perf_event *leader = nullptr, *output = nullptr, *event = nullptr;
  struct task_struct *task = nullptr;
  struct perf_ctx *ctx = nullptr, *old_ctx = nullptr;
  struct file *file = nullptr;
  struct pmu *pmu;
  bool move_group = false, exec_locked = false;
  int cgroup_fd = -1;

  if (group_fd != -1) {
    group_file = perf_event_file_from_fd(group_fd);
    if (IS_ERR(group_file)) {
      err = (int)PTR_ERR(group_file);
      group_file = nullptr;
      goto out_fd;
    }
    struct perf_event *g = (struct perf_event *)group_file->private_data;
    // The group descriptor can serve as output target, as leader, or both. The file reference is
    // kept until the end of the call, which keeps that event alive meanwhile.
    if (flags & perf_open_output_to_group_fd) output = g;
    if (!(flags & perf_open_no_group)) leader = g;
    // A leader whose PMU went away has no context to join.
    if (leader && READ_ONCE(leader->ctx) && leader->ctx->pmu == &perf_gone_pmu) {
      err = -EINVAL;
      goto out_group;
    }
  }
  if (pid != -1 && !(flags & perf_open_pid_is_cgroup)) {
    task = pid == 0 ? current_task : task_lookup_in_own_ns(pid);
    if (!task) {
      err = -ESRCH;
      goto out_group;
    }
    task_ref_get(task);
    // Fork looks at the leader's inherit flag alone and then copies the siblings with it, so a
    // group must agree on the flag.
    if (leader && (leader->attr.flags & perf_attr_inherit_children) != (attr.flags & perf_attr_inherit_children)) {
      err = -EINVAL;
      goto out_task;
    }
  }
  if (flags & perf_open_pid_is_cgroup) cgroup_fd = pid;
  event = perf_event_create(&attr, cpu, task, leader, nullptr, nullptr, nullptr, cgroup_fd);
  if (IS_ERR(event)) {
    err = (int)PTR_ERR(event);
    event = nullptr;
    goto out_task;
  }
  if (perf_is_sampling(event) && (event->pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT)) {
    err = -EOPNOTSUPP;
    goto out_event;
  }
  if (attr.flags & perf_attr_use_clock_id) {
    u64 (*clock)(void) = event_clock_for(attr.clock_id, event->pmu);
    if (!clock) {
      err = -EINVAL;
      goto out_event;
    }
    event->clock = clock;
  }
  pmu = event->pmu;
  if (pmu->task_ctx_kind == perf_sw_context) event->event_traits |= PERF_EV_SOFTWARE;
  if (leader) {
    // A group lives in one context. A software event can join a hardware group there, while a
    // hardware event that joins an all-software group makes the whole group move to the hardware
    // context.
    if (perf_event_is_software(event) && !group_is_software(leader)) {
      // A software event in a hardware group goes into the leader's context.
      pmu = leader->ctx->pmu;
    } else if (!perf_event_is_software(event) && group_is_software(leader) &&
               (leader->event_traits & PERF_EV_SOFTWARE)) {
      move_group = true;
    }
  }
  ctx = perf_ctx_find_or_make(pmu, task, event);
  if (IS_ERR(ctx)) {
    err = (int)PTR_ERR(ctx);
    ctx = nullptr;
    goto out_event;
  }
  if (leader) {
    err = -EINVAL;
    // A sibling cannot lead, and members must share the clock, the CPU and the task so that they
    // can be scheduled and read together. The contexts may differ only when the group is about to
    // move. Pinned and exclusive are settings for a leader, not for an event that joins one.
    if (leader->group_leader != leader) goto out_ctx;
    if (leader->clock != event->clock) goto out_ctx;
    if (leader->cpu != event->cpu) goto out_ctx;
    if (leader->ctx->task != ctx->task) goto out_ctx;
    if (!move_group && leader->ctx != ctx) goto out_ctx;
    if (attr.flags & (perf_attr_pinned | perf_attr_exclusive)) goto out_ctx;
    err = 0;
  }
  if (output) {
    err = perf_event_redirect_output(event, output);
    if (err) goto out_ctx;
  }
  file = anon_inode_getfile("[perf_event]", &perf_event_fops, event, O_RDWR);
  if (IS_ERR(file)) {
    err = (int)PTR_ERR(file);
    file = nullptr;
    goto out_ctx;
  }
  if (task) {
    // Held for reading from the access check until the event is installed, so the task cannot exec
    // into a program with other credentials in between.
    err = down_read_interruptible(&task->signal_group_ref->exec_update_lock);
    if (err) goto out_file;
    exec_locked = true;
    if (!priv && !ptrace_access_allowed(task, PTRACE_MODE_READ_REALCREDS)) {
      err = -EACCES;
      goto out_file;
    }
  }
  if (move_group) {
    // Another open may move the group while this one sleeps: the leader's
    // context is the one to lock, as it is once both are held.
    for (;;) {
      old_ctx = READ_ONCE(leader->ctx);
      // Both mutexes are taken in address order, so that two opens moving groups between the same
      // contexts cannot deadlock. If both are the same context it is locked once.
      struct perf_ctx *a = old_ctx < ctx ? old_ctx : ctx, *b = old_ctx < ctx ? ctx : old_ctx;
      mutex_lock(&a->mutex);
      if (b != a) mutex_lock(&b->mutex);
      if (READ_ONCE(leader->ctx) == old_ctx) break;
      if (b != a) mutex_unlock(&b->mutex);
      mutex_unlock(&a->mutex);
    }
    if (old_ctx->task == PERF_TASK_TOMBSTONE) {
      err = -ESRCH;
      goto out_unlock;
    }
    if (!group_is_software(leader)) {
      // A hardware event joined it meanwhile: the group stays where it is.
      if (old_ctx != ctx) {
        err = -EINVAL;
        goto out_unlock;
      }
      // The contexts are the same at this point, so one mutex is held, which is what the unlock
      // code expects when move_group is false.
      move_group = false;
    }
  } else {
    mutex_lock(&ctx->mutex);
  }
  // The task's exit sets the tombstone under this mutex, so once the test passes the context stays
  // attached to its task until the unlock.
  if (ctx->task == PERF_TASK_TOMBSTONE) {
    err = -ESRCH;
    goto out_unlock;
  }
  if (move_group) {
    struct perf_event *s;
    // The whole group is tested before any member is taken out, as there is no path that puts a
    // half-moved group back.
    bool ok = perf_event_installable(leader, ctx);
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) ok = ok && perf_event_installable(s, ctx);
    if (!ok) {
      err = -EBUSY;
      goto out_unlock;
    }
  }
  {
    // The group is sized as it will be with the new event: a leader with 3 siblings gives 5
    // members.
    int members = leader ? leader->sibling_count + 2 : 2;
    unsigned int total = perf_event_read_size(event, members) + sample_header_size(&event->attr) +
                         identity_size(&event->attr) + 8;
    if (total >= 16384) {
      err = -E2BIG;
      goto out_unlock;
    }
  }
  if (!task && cpu >= perf_nr_cpus) {
    err = -ENODEV;
    goto out_unlock;
  }
  // A partner taken here needs no undoing on the failures below, because perf_event_free drops it
  // with the event.
  if (((attr.flags & perf_attr_aux_output) || attr.aux_sample_bytes) && !perf_aux_partner_take(event, leader)) {
    err = -EINVAL;
    goto out_unlock;
  }
  if (!perf_event_installable(event, ctx)) {
    err = -EBUSY;
    goto out_unlock;
  }
  // Its PMU went away while the call slept.
  if (READ_ONCE(event->pmu) == &perf_gone_pmu) {
    err = -ENODEV;
    goto out_unlock;
  }
  // From here nothing fails.
  if (move_group) {
    struct perf_event *s;
    // Each member held its own reference on the old context, so one is dropped per event removed,
    // and one on the new context is taken per event installed.
    perf_ctx_remove_event(leader, 0);
    perf_ctx_put(old_ctx);
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
      perf_ctx_remove_event(s, 0);
      perf_ctx_put(old_ctx);
    }
    // Waits out RCU readers that may still be looking at the members through the old context
    // before they are put into the new one.
    synchronize_rcu();
    // Siblings go in first, the leader last, each in its first state.
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
      // The state is set from the attribute again, not carried over from before the move.
      s->state = (s->attr.flags & perf_attr_start_disabled) ? PERF_STATE_OFF : PERF_STATE_INACTIVE;
      perf_ctx_get(ctx);
      perf_ctx_install_event(ctx, s, s->cpu);
    }
    leader->state = (leader->attr.flags & perf_attr_start_disabled) ? PERF_STATE_OFF : PERF_STATE_INACTIVE;
    perf_ctx_get(ctx);
    perf_ctx_install_event(ctx, leader, leader->cpu);
  }
  event->owner = current_task;
  // The event takes over the reference from perf_ctx_find_or_make, which is why the success path
  // unpins the context but does not put it.
  perf_ctx_install_event(ctx, event, event->cpu);
  perf_event_compute_sizes(event);
  ctx_unpin(ctx);
  if (move_group) {
    if (old_ctx != ctx) mutex_unlock(&old_ctx->mutex);
  }
  mutex_unlock(&ctx->mutex);
  if (exec_locked) up_read(&task->signal_group_ref->exec_update_lock);
  if (task) task_ref_put(task);
  mutex_lock(&current_task->perf_event_mutex);
  // The task's exit walks this list under the same mutex and clears the owner of each event on it.
  list_add_tail(&event->owner_entry, &current_task->perf_owned_events);
  mutex_unlock(&current_task->perf_event_mutex);
  event->file = file;
  if (group_file) fput(group_file);
  fd_install((unsigned int)fd, file);
  return fd;

out_unlock:
  // move_group records which mutexes are held: both contexts' when set, the new context's alone
  // otherwise.
  if (move_group) {
    mutex_unlock(&old_ctx->mutex);
    if (old_ctx != ctx) mutex_unlock(&ctx->mutex);
  } else {
    mutex_unlock(&ctx->mutex);
  }
out_file:
  if (exec_locked) up_read(&task->signal_group_ref->exec_update_lock);
  // The file owns the event now: its release frees it.
  ctx_unpin(ctx);
  perf_ctx_put(ctx);
  if (task) task_ref_put(task);
  if (group_file) fput(group_file);
  fput(file);
  put_unused_fd((unsigned int)fd);
  // This path ends here and does not run on into out_event, since dropping the file has already
  // released the event and a second free would follow.
  return err;
out_ctx:
  ctx_unpin(ctx);
  perf_ctx_put(ctx);
out_event:
  perf_event_free_unreferenced(event);
out_task:
  if (task) task_ref_put(task);
out_group:
  if (group_file) fput(group_file);
out_fd:
  put_unused_fd((unsigned int)fd);
  return err;
}

// Attribute record, pid, CPU, group descriptor, flags.
extern "C" long sys_perf_event_open(struct saved_regs *regs) {
  // The casts keep the low 32 bits of the registers, so a caller's 0xffffffff arrives as -1 for
  // the pid, the CPU or the group descriptor.
  return do_event_open((const void __user *)regs->bx, (int)regs->cx, (int)regs->dx, (int)regs->si, regs->di);
}
