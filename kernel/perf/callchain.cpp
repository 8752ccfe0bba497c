// Call chains: the buffers shared by every user (one entry per CPU and
// interrupt level, published while users exist), the collection step with
// its depth limit and markers, and the two settings that size the buffers.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

// Collects kernel and user call chains into buffers that exist only while someone uses them. The
// get and put calls count users under chain_mutex and publish or withdraw the buffers;
// perf_collect_callchain picks the entry of its interrupt level, and the two push functions bound
// what goes in. The entry returned still lies in the shared buffer, so it must be used before the
// same level collects again. The settings handler takes the same mutex and refuses new sizes while
// users exist, which keeps the buffers in step with the settings.
int sysctl_perf_event_max_contexts_per_stack = 8;

namespace {

constexpr int LEVELS = 4;  // task, softirq, hard interrupt, NMI

// One CPU: its four entries, each of `entry_bytes`.
struct chain_buffers {
  size_t entry_bytes;
  u8 *block;
  struct rcu_entry rcu;
};

DEFINE_MUTEX(chain_mutex);
int chain_users;
struct chain_buffers *published;
int chain_recursion[LEVELS];

// Adds up nested tests: an NMI passes all three and gives 3, a hard interrupt two, task context
// none.
int chain_level(void) {
  u32 pc = __preempt_count;
  return ((pc & (NMI_MASK | 0xf0000u | 0x100u)) != 0) + ((pc & (NMI_MASK | 0xf0000u)) != 0) + ((pc & NMI_MASK) != 0);
}

struct chain_buffers *alloc_buffers(void) {
  struct chain_buffers *b = (struct chain_buffers *)kzalloc(sizeof(struct chain_buffers), GFP_KERNEL);
  if (!b) return nullptr;
  // One word for the count, then the addresses and markers. With a stack limit of 127 and 8
  // markers an entry takes 8 * 136 = 1088 bytes.
  b->entry_bytes = 8 * (1 + (size_t)sysctl_perf_event_max_stack + (size_t)sysctl_perf_event_max_contexts_per_stack);
  b->block = (u8 *)kvzalloc(LEVELS * b->entry_bytes, GFP_KERNEL);
  if (!b->block) {
    kfree(b);
    return nullptr;
  }
  return b;
}

void free_buffers(struct chain_buffers *b) {
  kvfree(b->block);
  kfree(b);
}

void free_buffers_rcu(struct rcu_entry *head) { free_buffers(container_of(head, struct chain_buffers, rcu)); }

}  // namespace

// A depth above the setting is refused even when buffers exist, as they were sized by it. A failed
// call leaves the user count alone, so it must not be paired with a put.
int perf_callchain_buffers_get(int depth) {
  mutex_lock(&chain_mutex);
  int err = 0;
  if (WARN_ON_ONCE(chain_users == __INT_MAX__)) {
    err = -EINVAL;
  } else if (depth > sysctl_perf_event_max_stack) {
    err = -EOVERFLOW;
  } else if (!chain_users) {
    struct chain_buffers *b = alloc_buffers();
    if (!b)
      err = -ENOMEM;
    else
      __atomic_store_n(&published, b, __ATOMIC_RELEASE);
  }
  if (!err) chain_users++;
  mutex_unlock(&chain_mutex);
  return err;
}

void perf_callchain_buffers_put(void) {
  mutex_lock(&chain_mutex);
  struct chain_buffers *gone = nullptr;
  if (!WARN_ON_ONCE(chain_users <= 0) && !--chain_users) {
    gone = published;
    // Withdrawn before the grace period starts, so later collections find null and only those
    // already running can still use the old buffers.
    __atomic_store_n(&published, (struct chain_buffers *)nullptr, __ATOMIC_RELEASE);
  }
  mutex_unlock(&chain_mutex);
  // Collections run with interrupts off: a grace period passes them.  The
  // last user does not wait for it.
  if (gone) call_rcu(&gone->rcu, free_buffers_rcu);
}

int perf_chain_push_marker(struct perf_chain_state *state, u64 marker) {
  if (state->markers >= (u32)sysctl_perf_event_max_contexts_per_stack || state->entry->nr >= state->room) {
    // Stops later addresses too; otherwise they would appear to belong to the marker before.
    state->markers_exhausted = true;
    return -1;
  }
  state->entry->ip[state->entry->nr++] = marker;
  state->markers++;
  return 0;
}

int perf_chain_push(struct perf_chain_state *state, u64 address) {
  // Markers use room but do not count towards the limit: with limit 2 and two markers an entry can
  // reach nr 4.
  if (state->stored >= state->limit || state->markers_exhausted || state->entry->nr >= state->room) return -1;
  state->entry->ip[state->entry->nr++] = address;
  state->stored++;
  return 0;
}

struct perf_callchain_entry *perf_collect_callchain(struct saved_regs *regs, u32 initial, bool kernel, bool user,
                                                    u32 limit, bool crosstask, bool add_markers, u32 room) {
  int level = chain_level();
  unsigned long flags;
  local_irq_save(flags);
  // A second collection at this level would overwrite the entry being filled, so it gets null.
  if (chain_recursion[level]) {
    local_irq_restore(flags);
    return nullptr;
  }
  chain_recursion[level] = 1;
  struct chain_buffers *b = __atomic_load_n(&published, __ATOMIC_ACQUIRE);
  if (!b) {
    chain_recursion[level] = 0;
    local_irq_restore(flags);
    return nullptr;
  }
  struct perf_chain_state st = {};
  st.entry = (struct perf_callchain_entry *)(b->block + level * b->entry_bytes);
  // The buffer's own size bounds every chain.
  u32 capacity = (u32)(b->entry_bytes / 8 - 1);
  st.room = room < capacity ? room : capacity;
  if (initial > st.room) initial = st.room;
  st.limit = limit;
  // The first `initial` slots are not written here; they count towards both the room and the
  // limit.
  st.entry->nr = initial;
  st.stored = initial;
  if (kernel && regs && !user_mode(regs)) {
    if (!add_markers || !perf_chain_push_marker(&st, PERF_CONTEXT_KERNEL)) perf_callchain_kernel(&st, regs);
  }
  if (user) {
    struct saved_regs *uregs = nullptr;
    if (regs && user_mode(regs))
      uregs = regs;
    else if (current_task && current_task->mm)
      uregs = task_pt_regs(current_task);
    // A chain for another task's event leaves the user part out.
    if (uregs && !crosstask) {
      if (!add_markers || !perf_chain_push_marker(&st, PERF_CONTEXT_USER)) perf_callchain_user(&st, uregs);
    }
  }
  chain_recursion[level] = 0;
  local_irq_restore(flags);
  return st.entry;
}

// Never returns null: callers get a shared entry with nr 0 when nothing is wanted or collection
// fails.
struct perf_callchain_entry *perf_sample_callchain(struct perf_event *event, struct saved_regs *regs, u32 room) {
  static struct perf_callchain_entry empty = {0};
  bool kernel = !(event->attr.flags & perf_attr_skip_kernel_chain);
  bool user = !(event->attr.flags & perf_attr_skip_user_chain);
  if (!kernel && !user) return &empty;
  bool crosstask = event->ctx && event->ctx->task && event->ctx->task != current_task;
  struct perf_callchain_entry *e =
      perf_collect_callchain(regs, 0, kernel, user, event->attr.max_callchain_depth, crosstask, true, room);
  return e ? e : &empty;
}

// The two sizes may change only while no chain user exists.
int perf_callchain_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                  s64 *ppos) {
  int *target = (int *)entry->data;
  int copy = *target;
  struct sysctl_table local = *entry;
  local.data = &copy;
  // Parsed into the copy first: a value out of range is refused as such.
  int ret = proc_dointvec_minmax(&local, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  // The test for users and the store share the mutex with the get call, so no buffer can be sized
  // between them.
  mutex_lock(&chain_mutex);
  if (chain_users)
    ret = -EBUSY;
  else
    *target = copy;
  mutex_unlock(&chain_mutex);
  return ret;
}
