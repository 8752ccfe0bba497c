// The memory controller's control files: the unified hierarchy's
// "memory.*" files, the first hierarchy's, and the swap files added at
// start-up unless swap accounting is off.  Sizes are bytes (pages × 4096);
// a limit at its maximum reads "max" on the unified hierarchy.
#include <stdarg.h>

#include "nolvo/backing-dev.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/vmscan.h"

namespace {

// Turns control-file reads and writes into loads and stores on a group's charge counters and
// flags. The tables bind file names to callbacks: a limit write parses text into pages, stores the
// limit and, for memory.high, memory.max and the first hierarchy's memory limits, reclaims while
// usage is too high; reads convert pages back to bytes. First-hierarchy counter files share
// res_read, res_reset and res_limit_write, which learn their target from private_value. The
// statistics texts fold in batched per-CPU deltas with flush_subtree before they read totals, then
// append lines to a caller's buffer. First-hierarchy limit changes go through memcg_max_mutex; the
// unified files do not take it.
constexpr int kReclaimRetries = 16;

inline struct mem_cgroup *memcg_of(struct kernfs_file_handle *of) { return mem_cgroup_from_css(of_css(of)); }
inline struct mem_cgroup *memcg_of_seq(struct seq_file *sf) { return mem_cgroup_from_css(seq_css(sf)); }
inline bool is_root(struct mem_cgroup *memcg) { return memcg == &memcg_root; }
// The cast comes before the multiplication, so the product is 64 bits wide even where unsigned
// long is 32; 3 pages give 12288.
inline unsigned long long bytes(unsigned long pages) { return (unsigned long long)pages * PAGE_SIZE; }

// Serialises first-hierarchy limit changes (memory against memory+swap).
DEFINE_MUTEX(memcg_max_mutex);

// The subtree's batched statistics and events, so reads see them.
void flush_subtree(struct mem_cgroup *memcg) {
  for (struct mem_cgroup *mi = memcg_iter(memcg, nullptr, nullptr); mi; mi = memcg_iter(memcg, mi, nullptr)) {
    memcg_stats_flush_cpu(mi);
    memcg_events_flush_cpu(mi);
  }
}

// ---- the unified hierarchy -------------------------------------------------------------

u64 memory_current_read(struct cgroup_css *css, struct cgroup_file_type *) {
  return bytes(charge_counter_read(&mem_cgroup_from_css(css)->memory));
}

// Shared by the limit files that print text. A 64-bit number needs at most 20 digits, so 32 bytes
// leave room for it and the terminator.
void show_limit(struct seq_file *sf, unsigned long pages) {
  char buf[32];
  charge_counter_format_limit(buf, sizeof(buf), pages);
  seq_puts(sf, buf);
}

// READ_ONCE takes the limit in one load, because a writer may store a new value at the same time
// and no lock is held here.
int memory_min_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->memory.min));
  return 0;
}
int memory_low_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->memory.low));
  return 0;
}
int memory_high_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->memory.high));
  return 0;
}
int memory_max_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->memory.max));
  return 0;
}

// Trims surrounding white space in place, so "max\n" as sent by a shell still matches the word.
// The word for no limit is "max" on the unified hierarchy and "-1" on the first. *pages may be
// used only when the result is 0; callers return any error before they change the group.
int parse_limit(char *buf, const char *max_word, unsigned long *pages) {
  return charge_counter_parse(strim(buf), max_word, pages);
}

// The value goes through the counter's own setter, unlike memory.high, which is a plain store.
// Returning nbytes reports the whole write as consumed.
ssize_t memory_min_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  unsigned long v;
  int err = parse_limit(buf, "max", &v);
  if (err) return err;
  charge_counter_set_min(&memcg_of(of)->memory, v);
  return (ssize_t)nbytes;
}

ssize_t memory_low_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  unsigned long v;
  int err = parse_limit(buf, "max", &v);
  if (err) return err;
  charge_counter_set_low(&memcg_of(of)->memory, v);
  return (ssize_t)nbytes;
}

// Stores the new threshold first and then tries to bring usage under it. The write succeeds even
// if usage stays above, because a signal or too many fruitless passes merely end the loop. With
// usage at 1000 pages and high at 600, the first pass drains the stocks; if usage is unchanged,
// the second asks for 400 pages.
ssize_t memory_high_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  struct mem_cgroup *memcg = memcg_of(of);
  unsigned long high;
  int err = parse_limit(buf, "max", &high);
  if (err) return err;
  WRITE_ONCE(memcg->memory.high, high);
  bool drained = false;
  int retries = kReclaimRetries;
  for (;;) {
    unsigned long usage = charge_counter_read(&memcg->memory);
    if (usage <= high || task_signal_pending(current_task)) break;
    // Stocks are drained once, before any reclaim, and usage is then read again so that reclaim is
    // asked only for the excess that remains.
    if (!drained) {
      drained = true;
      memcg_stock_drain_all(memcg);
      continue;
    }
    // The short circuit makes only passes that reclaim nothing use up a retry. Progress does not
    // refill the count, so the 16th fruitless pass ends the loop even if others in between
    // succeeded.
    if (!cgroup_reclaim_pages(memcg, usage - high, GFP_KERNEL, true) && !--retries) break;
  }
  memcg_wb_domain_size_changed(memcg);
  return (ssize_t)nbytes;
}

// Like memory_high_write, but it falls back to the OOM killer once reclaim is exhausted. The limit
// is stored regardless of current usage, whereas resize_max on the first hierarchy can be refused.
// It also returns nbytes when usage could not be brought down.
ssize_t memory_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  struct mem_cgroup *memcg = memcg_of(of);
  unsigned long max;
  int err = parse_limit(buf, "max", &max);
  if (err) return err;
  // The new limit is in place before usage is first read, so the loop measures the excess against
  // a limit that is already in force.
  xchg(&memcg->memory.max, max);
  bool drained = false;
  int retries = kReclaimRetries;
  for (;;) {
    unsigned long usage = charge_counter_read(&memcg->memory);
    if (usage <= max || task_signal_pending(current_task)) break;
    if (!drained) {
      drained = true;
      memcg_stock_drain_all(memcg);
      continue;
    }
    // Once retries reaches 0 it stays there, so later passes skip reclaim and go straight to the
    // OOM step until usage fits, a signal arrives or no kill can be made.
    if (retries > 0) {
      if (!cgroup_reclaim_pages(memcg, usage - max, GFP_KERNEL, true)) retries--;
      continue;
    }
    // The event is counted before each kill attempt, so one write can add several "oom" events.
    memcg_memory_event(memcg, MEMCG_OOM);
    if (!memcg_out_of_memory(memcg, GFP_KERNEL, 0)) break;
  }
  // Reached on every way out of the loop, since the limit has changed even when usage still
  // exceeds it.
  memcg_wb_domain_size_changed(memcg);
  return (ssize_t)nbytes;
}

// Serves both the subtree's array and the group's own, which are indexed alike. Each counter is
// read separately, so the lines are not one consistent snapshot.
void show_events(struct seq_file *sf, atomic_long_t *events) {
  seq_printf(sf, "low %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_LOW]));
  seq_printf(sf, "high %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_HIGH]));
  seq_printf(sf, "max %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_MAX]));
  seq_printf(sf, "oom %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM]));
  seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM_KILL]));
}

int memory_events_show(struct seq_file *sf, void *) {
  show_events(sf, memcg_of_seq(sf)->memory_events);
  return 0;
}
int memory_events_local_show(struct seq_file *sf, void *) {
  show_events(sf, memcg_of_seq(sf)->memory_events_local);
  return 0;
}

// The formatter leaves a terminated string even when the text is cut, so its returned length can
// be ignored and the buffer passed to seq_puts. The buffer belongs to this call and is freed
// before it returns.
int memory_stat_show(struct seq_file *sf, void *) {
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  memcg_stat_format(memcg_of_seq(sf), buf, PAGE_SIZE);
  seq_puts(sf, buf);
  kfree(buf);
  return 0;
}

int memory_oom_group_show(struct seq_file *sf, void *) {
  seq_printf(sf, "%d\n", (int)READ_ONCE(memcg_of_seq(sf)->oom_group));
  return 0;
}

// Base 0 lets the prefix choose the radix, so "1" and "0x1" both switch the flag on. A number
// other than 0 or 1 gives -EINVAL and leaves the flag as it was.
ssize_t memory_oom_group_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  int v;
  int err = kstrtoint(strim(buf), 0, &v);
  if (err) return err;
  if (v != 0 && v != 1) return -EINVAL;
  WRITE_ONCE(memcg_of(of)->oom_group, v == 1);
  return (ssize_t)nbytes;
}

// Byte offset of a field within the group. One static table serves all groups, so it can hold only
// an offset, not the address of a particular group's field.
#define MEMCG_SLOT(field) __builtin_offsetof(struct mem_cgroup, field)

}  // namespace

// "stat" alone lacks CFTYPE_NOT_ON_ROOT, so it is the one entry here that the root may show. The
// empty entry marks the end of the table and must stay last.
struct cgroup_file_type memcg_v2_files[] = {
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_unsigned = memory_current_read},
    {.name = "min", .flags = CFTYPE_NOT_ON_ROOT, .show = memory_min_show, .write = memory_min_write},
    {.name = "low", .flags = CFTYPE_NOT_ON_ROOT, .show = memory_low_show, .write = memory_low_write},
    {.name = "high", .flags = CFTYPE_NOT_ON_ROOT, .show = memory_high_show, .write = memory_high_write},
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .show = memory_max_show, .write = memory_max_write},
    {.name = "events", .flags = CFTYPE_NOT_ON_ROOT, .slot_offset = MEMCG_SLOT(events_file),
     .show = memory_events_show},
    {.name = "events.local", .flags = CFTYPE_NOT_ON_ROOT, .slot_offset = MEMCG_SLOT(events_local_file),
     .show = memory_events_local_show},
    {.name = "stat", .show = memory_stat_show},
    {.name = "oom.group", .flags = CFTYPE_NOT_ON_ROOT | CFTYPE_NS_DELEGATABLE, .show = memory_oom_group_show,
     .write = memory_oom_group_write},
    {},
};

namespace {

// ---- the first hierarchy ---------------------------------------------------------------

// A first-hierarchy file's counter and attribute, packed in private_value.
enum res_type : unsigned long { RES_MEM, RES_MEMSW, RES_KMEM, RES_TCP };
enum res_attr : unsigned long { ATTR_USAGE, ATTR_MAX_USAGE, ATTR_LIMIT, ATTR_SOFT_LIMIT, ATTR_FAILCNT };
// Puts the counter in the bits above 16 and the attribute in the low 16. RES_KMEM (2) with
// ATTR_LIMIT (2) gives 0x20002, which private_type and private_attr split back into 2 and 2.
constexpr unsigned long res_private(res_type type, res_attr attr) { return ((unsigned long)type << 16) | attr; }
inline res_type private_type(unsigned long v) { return (res_type)(v >> 16); }
inline res_attr private_attr(unsigned long v) { return (res_attr)(v & 0xffff); }

// On the first hierarchy the swap counter holds memory+swap, though the unified files use the same
// field for swap.current and swap.max. The final return covers a value outside the enum.
struct charge_counter *res_counter(struct mem_cgroup *memcg, res_type type) {
  switch (type) {
    case RES_MEM: return &memcg->memory;
    case RES_MEMSW: return &memcg->swap;
    case RES_KMEM: return &memcg->kmem;
    case RES_TCP: return &memcg->kmem_tcp;
  }
  return &memcg->memory;
}

// The root is not charged: its usage is what its pages add up to.
unsigned long root_usage(bool with_swap) {
  flush_subtree(&memcg_root);
  unsigned long v = memcg_stat_read(&memcg_root, NR_FILE_PAGES) + memcg_stat_read(&memcg_root, NR_ANON_MAPPED);
  if (with_swap) v += memcg_stat_read(&memcg_root, MEMCG_SWAP);
  return v;
}

// The soft limit lives in the group and not in a counter, so that case ignores the counter type.
// failcnt is a number of events and is therefore not scaled to bytes.
u64 res_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  res_type type = private_type(cft->private_value);
  struct charge_counter *c = res_counter(memcg, type);
  switch (private_attr(cft->private_value)) {
    case ATTR_USAGE:
      // Only memory and memory+swap are summed from statistics for the root; its kmem and tcp
      // usage still comes from the counters.
      if (is_root(memcg) && (type == RES_MEM || type == RES_MEMSW)) return bytes(root_usage(type == RES_MEMSW));
      return bytes(charge_counter_read(c));
    case ATTR_MAX_USAGE: return bytes(READ_ONCE(c->watermark));
    case ATTR_LIMIT: return bytes(READ_ONCE(c->max));
    case ATTR_SOFT_LIMIT: return bytes(READ_ONCE(memcg->soft_limit));
    case ATTR_FAILCNT: return READ_ONCE(c->failcnt);
  }
  return 0;
}

// Whatever text is written is ignored; the write itself is the request to reset.
ssize_t res_reset(struct kernfs_file_handle *of, char *, size_t nbytes, loff_t) {
  struct cgroup_file_type *cft = of_cft(of);
  struct charge_counter *c = res_counter(memcg_of(of), private_type(cft->private_value));
  // The peak restarts from present usage, not from zero, since a peak below what is already in use
  // would be meaningless. The only other attribute wired to this callback is failcnt.
  if (private_attr(cft->private_value) == ATTR_MAX_USAGE)
    WRITE_ONCE(c->watermark, charge_counter_read(c));
  else
    WRITE_ONCE(c->failcnt, 0ul);
  return (ssize_t)nbytes;
}

// Memory or memory+swap limit: memory never above memory+swap; usage
// above the new limit is reclaimed one page at a time.
int resize_max(struct mem_cgroup *memcg, unsigned long max, bool memsw) {
  bool drained = false, grew = false;
  struct charge_counter *c = memsw ? &memcg->swap : &memcg->memory;
  int ret;
  for (;;) {
    // Checked on each pass and before the mutex is taken, so a long resize can be interrupted
    // without a lock left held.
    if (task_signal_pending(current_task)) return -EINTR;
    mutex_lock(&memcg_max_mutex);
    // Checked again on each pass, because the mutex is dropped during reclaim and the other limit
    // may have moved. With memory at 100 pages and memory+swap at 150, raising memory to 200 fails
    // with -EINVAL until memory+swap is raised; to lower both below 100, memory must go first.
    // Equal limits are allowed.
    bool invariant = memsw ? max >= READ_ONCE(memcg->memory.max) : max <= READ_ONCE(memcg->swap.max);
    if (!invariant) {
      mutex_unlock(&memcg_max_mutex);
      return -EINVAL;
    }
    // Must be compared before the new limit is set, as afterwards the old value is gone.
    if (max > READ_ONCE(c->max)) grew = true;
    ret = charge_counter_set_max(c, max);
    // Reclaim below can take long, so the mutex is released first and other groups' limit writes
    // need not wait for it.
    mutex_unlock(&memcg_max_mutex);
    if (!ret) break;
    if (!drained) {
      drained = true;
      memcg_stock_drain_all(memcg);
      continue;
    }
    // Swapping is allowed only for the memory limit: moving a page to swap lowers memory but
    // leaves memory+swap unchanged. The first pass that reclaims nothing ends with -EBUSY and the
    // old limit still in force.
    if (!cgroup_reclaim_pages(memcg, 1, GFP_KERNEL, !memsw)) return -EBUSY;
  }
  // A higher limit may let tasks held up by the group's OOM state go on, so they are given the
  // chance once the limit has been accepted.
  if (grew) memcg_oom_recover(memcg);
  return 0;
}

// For the kmem and tcp counters, which have no paired limit to compare with. A refusal goes
// straight back to the caller, without draining or reclaim.
int set_locked_max(struct charge_counter *c, unsigned long max) {
  mutex_lock(&memcg_max_mutex);
  int ret = charge_counter_set_max(c, max);
  mutex_unlock(&memcg_max_mutex);
  return ret;
}

// Backs both the hard and the soft limit files, with "-1" meaning no limit. The result is an error
// or, when ret is 0, the byte count.
ssize_t res_limit_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  struct mem_cgroup *memcg = memcg_of(of);
  struct cgroup_file_type *cft = of_cft(of);
  unsigned long pages;
  int ret = parse_limit(buf, "-1", &pages);
  if (ret) return ret;
  res_type type = private_type(cft->private_value);
  // Handled before the root check, so the root accepts a soft limit though it refuses hard ones.
  // The value is only stored; nothing is reclaimed here.
  if (private_attr(cft->private_value) == ATTR_SOFT_LIMIT) {
    WRITE_ONCE(memcg->soft_limit, pages);
    return (ssize_t)nbytes;
  }
  if (is_root(memcg)) return -EINVAL;
  switch (type) {
    case RES_MEM:
    case RES_MEMSW:
      ret = resize_max(memcg, pages, type == RES_MEMSW);
      break;
    case RES_KMEM:
      pr_warn_once("kmem.limit_in_bytes is deprecated and will be removed\n");
      ret = set_locked_max(&memcg->kmem, pages);
      break;
    case RES_TCP:
      ret = set_locked_max(&memcg->kmem_tcp, pages);
      // The first limit turns socket accounting on for the group.
      if (!ret && !memcg->kmem_tcp_active) {
        memcg->kmem_tcp_active = true;
        memcg_sockets_enabled_key++;
      }
      break;
  }
  return ret ?: (ssize_t)nbytes;
}

// Despite its name this backs the first hierarchy's plain "stat" file, whether or not memory+swap
// is accounted.
int memsw_stat_show(struct seq_file *sf, void *) {
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  memcg_v1_stat_format(memcg_of_seq(sf), buf, PAGE_SIZE);
  seq_puts(sf, buf);
  kfree(buf);
  return 0;
}

// Reclaims until nothing is charged or 16 passes have reclaimed nothing. It reports success in
// both cases, so a caller must read usage to learn whether the group is empty. The written text is
// ignored.
ssize_t force_empty_write(struct kernfs_file_handle *of, char *, size_t nbytes, loff_t) {
  struct mem_cgroup *memcg = memcg_of(of);
  if (is_root(memcg)) return -EINVAL;
  // Batches and stocks are emptied first: pages still waiting in a batch are not on the lists that
  // reclaim scans, and stocked charges would keep usage above zero.
  lru_drain_all_batches();
  memcg_stock_drain_all(memcg);
  int retries = kReclaimRetries;
  while (retries && charge_counter_read(&memcg->memory)) {
    if (task_signal_pending(current_task)) return -EINTR;
    if (!cgroup_reclaim_pages(memcg, 1, GFP_KERNEL, true)) {
      retries--;
      // A fruitless pass waits up to a tenth of a second for writeback to make progress, so 16 of
      // them add at most about 1.6 seconds of waiting.
      congestion_wait(0, HZ / 10);
    }
  }
  return (ssize_t)nbytes;
}

u64 use_hierarchy_read(struct cgroup_css *css, struct cgroup_file_type *) {
  return mem_cgroup_from_css(css)->use_hierarchy;
}

int use_hierarchy_write(struct cgroup_css *css, struct cgroup_file_type *, u64 val) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  // Rewriting the current value succeeds even with children or a hierarchical parent. The val <= 1
  // test matters when the flag is off: writing 2 makes val == 1 false, which would match the flag
  // and pass as no change; instead it reaches -EINVAL below.
  if (memcg->use_hierarchy == (val == 1) && val <= 1) return 0;
  struct mem_cgroup *parent = css->parent ? mem_cgroup_from_css(css->parent) : nullptr;
  if ((parent && parent->use_hierarchy) || val > 1) return -EINVAL;
  // The mode may change only while no child is online, since children are set up under their
  // parent's mode.
  if (css_online_children_exist(css)) return -EBUSY;
  memcg->use_hierarchy = val == 1;
  return 0;
}

u64 swappiness_read(struct cgroup_css *css, struct cgroup_file_type *) {
  return (u64)memcg_swappiness(mem_cgroup_from_css(css));
}

int swappiness_write(struct cgroup_css *css, struct cgroup_file_type *, u64 val) {
  if (val > 100) return -EINVAL;
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  // The root has no parent and stores the system-wide value, which is also what memcg_swappiness
  // returns for it, so a read gives back what was written.
  if (css->parent)
    memcg->swappiness = (int)val;
  else
    vm_swappiness = (int)val;
  return 0;
}

u64 move_charge_read(struct cgroup_css *css, struct cgroup_file_type *) {
  return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

int move_charge_write(struct cgroup_css *css, struct cgroup_file_type *, u64 val) {
  if (val > 3) return -EINVAL;
  WRITE_ONCE(mem_cgroup_from_css(css)->move_charge_at_immigrate, (unsigned long)val);
  return 0;
}

// oom_kill comes from the subtree's event array, not the local one, so kills in descendants are
// included.
int oom_control_show(struct seq_file *sf, void *) {
  struct mem_cgroup *memcg = memcg_of_seq(sf);
  seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
  seq_printf(sf, "under_oom %d\n", memcg->under_oom ? 1 : 0);
  seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_OOM_KILL]));
  return 0;
}

int oom_control_write(struct cgroup_css *css, struct cgroup_file_type *, u64 val) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  // The root cannot have its OOM killer disabled, and neither can be set to a value other than 0
  // or 1.
  if (!css->parent || val > 1) return -EINVAL;
  memcg->oom_kill_disable = (int)val;
  // The flag is cleared before recovery runs, so tasks that resume find the killer enabled again.
  if (!val) memcg_oom_recover(memcg);
  return 0;
}

// The trailing arguments are designated initialisers for the callbacks, so a file without a write
// callback simply leaves it null.
#define RES(n, type, attr, ...) {.name = n, .private_value = res_private(type, attr), __VA_ARGS__}
// Expands to four table entries whose names are joined from adjacent string literals: "kmem." and
// "limit_in_bytes" become "kmem.limit_in_bytes". The soft limit is left out because only the
// memory counter offers one.
#define RES_FILES(prefix, type)                                                                  \
  RES(prefix "usage_in_bytes", type, ATTR_USAGE, .read_unsigned = res_read),                     \
      RES(prefix "max_usage_in_bytes", type, ATTR_MAX_USAGE, .read_unsigned = res_read, .write = res_reset), \
      RES(prefix "limit_in_bytes", type, ATTR_LIMIT, .read_unsigned = res_read, .write = res_limit_write), \
      RES(prefix "failcnt", type, ATTR_FAILCNT, .read_unsigned = res_read, .write = res_reset)

}  // namespace

// No entry is barred from the root, so callbacks that must refuse it test for it themselves.
// "pressure_level" has a name but no callbacks.
struct cgroup_file_type memcg_v1_files[] = {
    RES_FILES("", RES_MEM),
    RES("soft_limit_in_bytes", RES_MEM, ATTR_SOFT_LIMIT, .read_unsigned = res_read, .write = res_limit_write),
    {.name = "stat", .show = memsw_stat_show},
    {.name = "force_empty", .write = force_empty_write},
    {.name = "use_hierarchy", .read_unsigned = use_hierarchy_read, .write_unsigned = use_hierarchy_write},
    {.name = "swappiness", .read_unsigned = swappiness_read, .write_unsigned = swappiness_write},
    {.name = "move_charge_at_immigrate", .read_unsigned = move_charge_read, .write_unsigned = move_charge_write},
    {.name = "cgroup.event_control", .flags = CFTYPE_NO_PREFIX | CFTYPE_WORLD_WRITABLE,
     .write = memcg_write_event_control},
    {.name = "oom_control", .show = oom_control_show, .write_unsigned = oom_control_write},
    {.name = "pressure_level"},
    RES_FILES("kmem.", RES_KMEM),
    RES_FILES("kmem.tcp.", RES_TCP),
    {},
};

namespace {

// ---- swap ------------------------------------------------------------------------------

u64 swap_current_read(struct cgroup_css *css, struct cgroup_file_type *) {
  return bytes(charge_counter_read(&mem_cgroup_from_css(css)->swap));
}

int swap_high_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->swap.high));
  return 0;
}
int swap_max_show(struct seq_file *sf, void *) {
  show_limit(sf, READ_ONCE(memcg_of_seq(sf)->swap.max));
  return 0;
}

// Only stores the threshold. As with swap.max below, setting it under present use brings nothing
// back from swap.
ssize_t swap_high_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  unsigned long v;
  int err = parse_limit(buf, "max", &v);
  if (err) return err;
  WRITE_ONCE(memcg_of(of)->swap.high, v);
  return (ssize_t)nbytes;
}

ssize_t swap_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t) {
  unsigned long v;
  int err = parse_limit(buf, "max", &v);
  if (err) return err;
  xchg(&memcg_of(of)->swap.max, v);
  return (ssize_t)nbytes;
}

int swap_events_show(struct seq_file *sf, void *) {
  struct mem_cgroup *memcg = memcg_of_seq(sf);
  seq_printf(sf, "high %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_HIGH]));
  seq_printf(sf, "max %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_MAX]));
  seq_printf(sf, "fail %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_FAIL]));
  return 0;
}

struct cgroup_file_type swap_files[] = {
    {.name = "swap.current", .flags = CFTYPE_NOT_ON_ROOT, .read_unsigned = swap_current_read},
    {.name = "swap.high", .flags = CFTYPE_NOT_ON_ROOT, .show = swap_high_show, .write = swap_high_write},
    {.name = "swap.max", .flags = CFTYPE_NOT_ON_ROOT, .show = swap_max_show, .write = swap_max_write},
    {.name = "swap.events", .flags = CFTYPE_NOT_ON_ROOT, .slot_offset = MEMCG_SLOT(swap_events_file),
     .show = swap_events_show},
    {},
};

// Kept apart from memcg_v1_files so that these four files can be left out when swap accounting is
// off.
struct cgroup_file_type memsw_files[] = {
    RES_FILES("memsw.", RES_MEMSW),
    {},
};

// Registered once swap accounting is settled by the boot options.
int __init memcg_swap_files_setup(void) {
  // A disabled controller forces the flag off for later readers too. Leaving without files is a
  // normal outcome, hence the 0 below.
  if (mem_cgroup_disabled()) swap_accounting_off = true;
  if (swap_accounting_off) return 0;
  // A failed registration is only warned about, so the other hierarchy's files are still tried.
  WARN_ON(cgroup_control_files_add_v2(&memory_cgrp_subsys, swap_files));
  WARN_ON(cgroup_control_files_add_v1(&memory_cgrp_subsys, memsw_files));
  return 0;
}

}  // namespace

subsys_initcall(memcg_swap_files_setup);

// ---- statistics texts --------------------------------------------------------------------

int memcg_swappiness(struct mem_cgroup *memcg) {
  // The null test must come before any use of the group. The group's own value counts only on the
  // first hierarchy and below the root; elsewhere the system-wide value applies.
  if (memory_cgrp_subsys_on_dfl_key || mem_cgroup_disabled() || !memcg || is_root(memcg)) return vm_swappiness;
  return memcg->swappiness;
}

namespace {

struct stat_key {
  const char *name;
  int item;
  // Brings a counter to the unit printed: PAGE_SIZE for pages, 1024 for kilobytes, and 1 for
  // values already in bytes or plain counts. A kernel_stack value of 16 prints as 16384.
  unsigned int factor;
};

// Table order is output order. memcg_stat_format prints the "slab" sum right after
// slab_unreclaimable, so moving that entry moves the sum as well.
constexpr stat_key kStatKeys[] = {
    {"anon", NR_ANON_MAPPED, PAGE_SIZE},
    {"file", NR_FILE_PAGES, PAGE_SIZE},
    {"kernel_stack", NR_KERNEL_STACK_KB, 1024},
    {"percpu", MEMCG_PERCPU_B, 1},
    {"sock", MEMCG_SOCK, PAGE_SIZE},
    {"shmem", NR_SHMEM, PAGE_SIZE},
    {"file_mapped", NR_FILE_MAPPED, PAGE_SIZE},
    {"file_dirty", NR_FILE_DIRTY, PAGE_SIZE},
    {"file_writeback", NR_WRITEBACK, PAGE_SIZE},
    {"inactive_anon", NR_INACTIVE_ANON, PAGE_SIZE},
    {"active_anon", NR_ACTIVE_ANON, PAGE_SIZE},
    {"inactive_file", NR_INACTIVE_FILE, PAGE_SIZE},
    {"active_file", NR_ACTIVE_FILE, PAGE_SIZE},
    {"unevictable", NR_UNEVICTABLE, PAGE_SIZE},
    {"slab_reclaimable", NR_SLAB_RECLAIMABLE, 1},
    {"slab_unreclaimable", NR_SLAB_UNRECLAIMABLE, 1},
    {"workingset_refault_anon", WORKINGSET_REFAULT_ANON, 1},
    {"workingset_refault_file", WORKINGSET_REFAULT_FILE, 1},
    {"workingset_activate_anon", WORKINGSET_ACTIVATE_ANON, 1},
    {"workingset_activate_file", WORKINGSET_ACTIVATE_FILE, 1},
    {"workingset_restore_anon", WORKINGSET_RESTORE_ANON, 1},
    {"workingset_restore_file", WORKINGSET_RESTORE_FILE, 1},
    {"workingset_nodereclaim", WORKINGSET_NODERECLAIM, 1},
};

// Appends to a fixed buffer; output past its end is cut once, with a warning.
struct text_buf {
  char *buf;
  size_t size, len;
  bool cut;
};

__printf(2, 3) void text_add(struct text_buf *tb, const char *fmt, ...) {
  // Once a line has been dropped, later ones are dropped too, even if shorter; the result is thus
  // an unbroken run of whole lines from the start.
  if (tb->cut) return;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(tb->buf + tb->len, tb->size - tb->len, fmt, args);
  va_end(args);
  // vsnprintf returns the full length wanted, without the terminator, so a length equal to the
  // room left does not fit: with 10 bytes left, a 10-character line loses its last character.
  // Keeping len below size means the subtraction never reaches zero.
  if (n < 0 || (size_t)n >= tb->size - tb->len) {
    // Removes the partial line by ending the string where the last whole line ended.
    tb->buf[tb->len] = '\0';
    tb->cut = true;
    WARN_ONCE(1, "memory statistics cut at %zu bytes\n", tb->len);
    return;
  }
  tb->len += (size_t)n;
}

struct v1_key {
  const char *name;
  int item;
};
constexpr v1_key kV1Stats[] = {
    {"cache", NR_FILE_PAGES}, {"rss", NR_ANON_MAPPED}, {"shmem", NR_SHMEM},
    {"mapped_file", NR_FILE_MAPPED}, {"dirty", NR_FILE_DIRTY}, {"writeback", NR_WRITEBACK},
    {"swap", MEMCG_SWAP},
};
constexpr v1_key kV1Events[] = {
    {"pgpgin", PGPGIN}, {"pgpgout", PGPGOUT}, {"pgfault", PGFAULT}, {"pgmajfault", PGMAJFAULT},
};
constexpr v1_key kV1Lists[] = {
    {"inactive_anon", NR_INACTIVE_ANON}, {"active_anon", NR_ACTIVE_ANON}, {"inactive_file", NR_INACTIVE_FILE},
    {"active_file", NR_ACTIVE_FILE}, {"unevictable", NR_UNEVICTABLE},
};

// Reads the group's own figure, without descendants. The signed counter can be below zero, and the
// clamp prints 0 where a conversion would wrap to a huge number.
unsigned long local_stat(struct mem_cgroup *memcg, int item) {
  long x = memcg->stats_local.stat[item];
  return x < 0 ? 0 : (unsigned long)x;
}

}  // namespace

// Needs size to be at least 1, as the first byte is written at once. The result is the length
// without the terminator, and covers only whole lines if the text was cut.
size_t memcg_stat_format(struct mem_cgroup *memcg, char *buf, size_t size) {
  struct text_buf tb = {buf, size, 0, false};
  buf[0] = '\0';
  flush_subtree(memcg);
  for (const auto &k : kStatKeys) {
    text_add(&tb, "%s %llu\n", k.name, (unsigned long long)memcg_stat_read(memcg, k.item) * k.factor);
    // Both slab counters are already in bytes, as their factor of 1 shows, so they are added
    // unscaled: 8192 and 4096 give 12288.
    if (k.item == NR_SLAB_UNRECLAIMABLE)
      text_add(&tb, "slab %llu\n",
               (unsigned long long)memcg_stat_read(memcg, NR_SLAB_RECLAIMABLE) +
                   memcg_stat_read(memcg, NR_SLAB_UNRECLAIMABLE));
  }
  text_add(&tb, "pgfault %lu\n", memcg_events_read(memcg, PGFAULT));
  text_add(&tb, "pgmajfault %lu\n", memcg_events_read(memcg, PGMAJFAULT));
  text_add(&tb, "pgrefill %lu\n", memcg_events_read(memcg, PGREFILL));
  // Background and direct reclaim are counted apart but reported as one sum, here and for pgsteal.
  text_add(&tb, "pgscan %lu\n", memcg_events_read(memcg, PGSCAN_KSWAPD) + memcg_events_read(memcg, PGSCAN_DIRECT));
  text_add(&tb, "pgsteal %lu\n",
           memcg_events_read(memcg, PGSTEAL_KSWAPD) + memcg_events_read(memcg, PGSTEAL_DIRECT));
  text_add(&tb, "pgactivate %lu\n", memcg_events_read(memcg, PGACTIVATE));
  text_add(&tb, "pgdeactivate %lu\n", memcg_events_read(memcg, PGDEACTIVATE));
  text_add(&tb, "pglazyfree %lu\n", memcg_events_read(memcg, PGLAZYFREE));
  text_add(&tb, "pglazyfreed %lu\n", memcg_events_read(memcg, PGLAZYFREED));
  return tb.len;
}

// Prints the group's own figures first, then the effective limits, then the subtree's figures from
// the same tables under a "total_" prefix.
size_t memcg_v1_stat_format(struct mem_cgroup *memcg, char *buf, size_t size) {
  struct text_buf tb = {buf, size, 0, false};
  buf[0] = '\0';
  flush_subtree(memcg);
  // Read once, so the swap rows and the memory+swap limit are present or absent together
  // throughout one text.
  bool memsw = memcg_memsw_account();
  for (const auto &k : kV1Stats) {
    if (k.item == MEMCG_SWAP && !memsw) continue;
    text_add(&tb, "%s %lu\n", k.name, local_stat(memcg, k.item) * PAGE_SIZE);
  }
  for (const auto &k : kV1Events) text_add(&tb, "%s %lu\n", k.name, memcg->stats_local.events[k.item]);
  for (const auto &k : kV1Lists) text_add(&tb, "%s %lu\n", k.name, local_stat(memcg, k.item) * PAGE_SIZE);

  unsigned long memory = PAGE_COUNTER_MAX, memsw_limit = PAGE_COUNTER_MAX;
  // The effective limit is the tightest from the group up to the root. With 500 pages here, 300 in
  // the parent and no limit above, the result is 300 pages, printed as 1228800.
  for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) {
    memory = min(memory, READ_ONCE(mi->memory.max));
    memsw_limit = min(memsw_limit, READ_ONCE(mi->swap.max));
  }
  text_add(&tb, "hierarchical_memory_limit %llu\n", bytes(memory));
  if (memsw) text_add(&tb, "hierarchical_memsw_limit %llu\n", bytes(memsw_limit));

  for (const auto &k : kV1Stats) {
    if (k.item == MEMCG_SWAP && !memsw) continue;
    text_add(&tb, "total_%s %llu\n", k.name, bytes(memcg_stat_read(memcg, k.item)));
  }
  for (const auto &k : kV1Events)
    text_add(&tb, "total_%s %llu\n", k.name, (unsigned long long)memcg_events_read(memcg, k.item));
  for (const auto &k : kV1Lists) text_add(&tb, "total_%s %llu\n", k.name, bytes(memcg_stat_read(memcg, k.item)));
  return tb.len;
}
