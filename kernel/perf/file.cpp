// The event file "[perf_event]": read layouts, poll, the commands, address
// filters, release, and the kernel-counter interface with the lookups by
// descriptor and the process-wide enable and disable.
#include "perf_internal.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/poll.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait_bit.h"

// An inherited copy reports its parent's id, so a reader sees one id for a counter however many
// tasks' copies were added up.
static u64 primary_id(const struct perf_event *event) { return event->parent ? event->parent->id : event->id; }

void perf_event_wake(struct perf_event *event) { wake_up_all(&event->waitq); }

// ---- reading ----

// The value and times of an event with its folded and live children.
static u64 read_value_locked(struct perf_event *event, u64 *enabled, u64 *running) {
  *enabled = 0;
  *running = 0;
  // child_mutex keeps child_list from changing during the walk. Both callers hold the event's
  // context by now, so the order here is context first, child_mutex second, as in the release
  // path.
  mutex_lock(&event->child_mutex);
  perf_event_read_update(event, false);
  // The times and the count are read only after the update above, otherwise they would lag behind
  // a counter that is still running.
  u64 total = perf_event_count(event);
  *enabled += event->time_enabled + (u64)atomic64_read(&event->child_time_enabled);
  *running += event->time_running + (u64)atomic64_read(&event->child_time_running);
  struct perf_event *child;
  list_for_each_entry(child, &event->child_list, child_entry) {
    perf_event_read_update(child, false);
    // A live child adds its own count and times directly. The times are sums over tasks, not
    // elapsed time: a parent enabled for 10 units with two live children enabled for 10 and 5
    // gives 25.
    total += (u64)atomic64_read(&child->count);
    *enabled += child->time_enabled;
    *running += child->time_running;
  }
  mutex_unlock(&event->child_mutex);
  return total;
}

// Takes the context lock around the sum. perf_read already holds that lock and so calls
// read_value_locked directly.
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running) {
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  u64 v = read_value_locked(event, enabled, running);
  perf_event_unlock_ctx(event, ctx);
  return v;
}

// Adds one group's counts into a group read.
static void group_add(struct perf_event *leader, u64 layout, u64 *values) {
  // The siblings are read below without an update of their own, so this one call has to come
  // before any count of the group is taken.
  perf_event_read_update(leader, true);
  unsigned long flags;
  // Interrupts stay off so that the times and all counts of the group are gathered without an
  // interrupt on this CPU changing them halfway.
  local_irq_save(flags);
  // Slot 0 holds the number of events and is filled in by perf_read. With both times and ids asked
  // for, a leader with one sibling fills slots 1 and 2 with the times, 3 and 4 with the leader's
  // count and id, 5 and 6 with the sibling's.
  int n = 1;
  if (layout & perf_read_time_enabled)
    values[n++] += leader->time_enabled + (u64)atomic64_read(&leader->child_time_enabled);
  if (layout & perf_read_time_running)
    values[n++] += leader->time_running + (u64)atomic64_read(&leader->child_time_running);
  values[n++] += perf_event_count(leader);
  // Counts and times are added because this runs once for the leader and once for each inherited
  // leader into the same buffer. Ids are assigned, since primary_id gives the same id for a copy
  // as for its parent and a sum would be meaningless.
  if (layout & perf_read_event_id) values[n++] = primary_id(leader);
  struct perf_event *s;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
    values[n++] += perf_event_count(s);
    if (layout & perf_read_event_id) values[n++] = primary_id(s);
  }
  local_irq_restore(flags);
}

// The context stays locked for the whole read, which covers the group links, the state and the
// sibling count that the buffer size is worked out from. A read yields a full record or an error,
// never part of one, and the file position is not used.
static ssize_t perf_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct perf_event *event = (struct perf_event *)file->private_data;
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  ssize_t ret;
  u64 layout = event->attr.read_layout;
  struct perf_event *leader = event->group_leader;
  unsigned int size = perf_event_read_size(event, 1 + leader->sibling_count);
  // An event in the error state reads as end of file, and this is tested before the buffer size,
  // so even a short buffer gets 0 and not -ENOSPC.
  if (event->state == PERF_STATE_ERROR) {
    ret = 0;
  } else if (count < size) {
    ret = -ENOSPC;
  } else if (layout & perf_read_as_group) {
    // The buffer must start out zeroed because group_add adds into it.
    u64 *values = (u64 *)kzalloc(size, GFP_KERNEL);
    if (!values) {
      ret = -ENOMEM;
    } else {
      values[0] = 1 + (u64)leader->sibling_count;
      // Holds the leader's list of inherited leaders still while the group and its copies are
      // summed. Each copy brings its own siblings along, so only the leader's list is walked.
      mutex_lock(&leader->child_mutex);
      group_add(leader, layout, values);
      struct perf_event *child;
      list_for_each_entry(child, &leader->child_list, child_entry) group_add(child, layout, values);
      mutex_unlock(&leader->child_mutex);
      // _copy_to_user returns the number of bytes it could not copy, so anything other than 0
      // becomes -EFAULT.
      ret = _copy_to_user((void __user *)buf, values, size) ? -EFAULT : (ssize_t)size;
      kfree(values);
    }
  } else {
    // Four slots cover the largest single record: count, enabled time, running time and id, 32
    // bytes in all. With only the id asked for, n ends at 2 and 16 bytes are copied.
    u64 values[4], enabled, running;
    int n = 0;
    values[n++] = read_value_locked(event, &enabled, &running);
    if (layout & perf_read_time_enabled) values[n++] = enabled;
    if (layout & perf_read_time_running) values[n++] = running;
    if (layout & perf_read_event_id) values[n++] = primary_id(event);
    ret = _copy_to_user((void __user *)buf, values, (unsigned long)n * 8) ? -EFAULT : (ssize_t)n * 8;
  }
  perf_event_unlock_ctx(event, ctx);
  return ret;
}

static unsigned int perf_poll(struct file *file, struct poll_table *wait) {
  struct perf_event *event = (struct perf_event *)file->private_data;
  // The wait queue is registered before the state is looked at, so a wake that comes between the
  // two is not lost.
  poll_wait(file, &event->waitq, wait);
  // An event whose task has exited hangs up only once no inherited child is left, as live children
  // can still produce data for the reader.
  if (event->state <= PERF_STATE_EXIT) {
    mutex_lock(&event->child_mutex);
    bool children = !list_empty(&event->child_list);
    mutex_unlock(&event->child_mutex);
    if (!children) return POLLHUP;
  }
  return perf_event_poll_bits(event);
}

// The records have no position to seek to, so every seek fails as it does on a pipe.
static loff_t perf_llseek(struct file *, loff_t, int) { return -ESPIPE; }

static int perf_fasync(int fd, struct file *file, int on) {
  struct perf_event *event = (struct perf_event *)file->private_data;
  struct inode *inode = file_inode(file);
  inode_lock(inode);
  int ret = fasync_helper(fd, file, on, &event->fasync);
  inode_unlock(inode);
  // fasync_helper returns a positive number when it changed the list. That is success for the
  // caller and is turned into 0.
  return ret < 0 ? ret : 0;
}

// ---- address filters ----

// The range a file filter takes in a mapping of its file: false when the
// mapping does not reach into [offset, offset + size) of the file.
static bool filter_range_in(const struct perf_addr_filter *f, const struct vm_area_struct *a,
                            struct perf_addr_filter_range *r) {
  // file_pgoff counts 4096-byte pages, so the shift by 12 gives the file offset at which the
  // mapping begins.
  unsigned long off = a->file_pgoff << 12, len = a->end - a->start;
  if (off + len <= f->offset || off >= f->offset + f->size) return false;
  // The filter begins before the mapping does, so the part already passed is cut off. A filter at
  // 0x1000 of size 0x2000 and a mapping from file offset 0x2000 give the start of the mapping and
  // size 0x2000 - 0x1000 = 0x1000, or the mapping's length if that is shorter.
  if (f->offset < off) {
    r->start = a->start;
    unsigned long left = f->size - (off - f->offset);
    r->size = len < left ? len : left;
  } else {
    // The filter begins inside the mapping. With file offset 0 mapped at 0x400000 to 0x410000, a
    // filter at 0x1000 of size 0x200 starts at 0x401000. The size is cut where the mapping ends,
    // here 0xf000 bytes further on, so 0x200 stands.
    r->start = a->start + f->offset - off;
    unsigned long left = a->end - r->start;
    r->size = left < f->size ? left : f->size;
  }
  return true;
}

// The ranges of an event's filters (its parent's for an inherited copy) in
// its own task's memory map, then a restart so that the PMU loads them.
static void filter_ranges_apply(struct perf_event *event) {
  struct perf_ctx *ctx = event->ctx;
  // There is nothing to work out without a context, once the context's task is gone, or when the
  // event has no array of ranges.
  if (!ctx || ctx->task == PERF_TASK_TOMBSTONE || !event->filter_ranges) return;
  struct perf_event *owner = event->parent ? event->parent : event;
  struct mm_struct *mm = nullptr;
  // The memory map is needed only to place file filters, and only a task's context has one.
  // get_task_mm takes a reference that mmput drops at the end, and may return null for a task
  // without a map.
  if (owner->nr_file_filters && ctx->task) {
    mm = get_task_mm(ctx->task);
    // down_read can sleep, so it has to come before interrupts are turned off.
    if (mm) down_read(&mm->mmap_lock);
  }
  unsigned long flags;
  local_irq_save(flags);
  unsigned int i = 0;
  struct perf_addr_filter *f;
  list_for_each_entry(f, &owner->addr_filters, entry) {
    // filter_ranges is indexed by the filter's position in the list, and the walk stops at the
    // PMU's limit.
    if (i >= event->pmu->nr_addr_filters) break;
    struct perf_addr_filter_range *r = &event->filter_ranges[i++];
    // A filter without a file names addresses directly and needs no mapping.
    if (!f->is_file) {
      r->start = f->offset;
      r->size = f->size;
      continue;
    }
    // A file filter that finds no mapping keeps the empty range 0, 0. perf_addr_filters_adjust can
    // fill it in when the file is mapped later.
    r->start = 0;
    r->size = 0;
    if (!mm) continue;
    for (struct vm_area_struct *a = mm->first_area; a; a = a->next_area) {
      // The first mapping that the filter reaches into wins, since a filter has room for one range
      // only.
      if (a->file && a->file->f_path.dentry == f->path.dentry && filter_range_in(f, a, r)) break;
    }
  }
  // Moves the generation on so that perf_event_addr_filters_sync sees that the ranges changed.
  event->filters_gen++;
  local_irq_restore(flags);
  if (mm) {
    up_read(&mm->mmap_lock);
    mmput(mm);
  }
  // A running event is stopped and started again to take up the new ranges. One that is not active
  // has nothing to restart.
  if (event->state == PERF_STATE_ACTIVE) {
    local_irq_save(flags);
    event->pmu->stop(event, PERF_EF_UPDATE);
    event->pmu->start(event, PERF_EF_RELOAD);
    local_irq_restore(flags);
  }
}

// A new executable mapping of a file gives the file filters of the current
// task's events that reach into it their ranges there; an inherited event's
// filters are its parent's.  The mapping's side is under the memory map's
// lock, which the filter commands take inside the context's: the lists are
// read with interrupts off, as the commands change them.
void perf_addr_filters_adjust(struct vm_area_struct *area) {
  struct task_struct *task = current_task;
  if (!task || !area->file) return;
  unsigned long flags;
  local_irq_save(flags);
  // Each of the task's context kinds can hold events with file filters, and a kind that was never
  // set up has a null slot.
  for (int kind = 0; kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = task->perf_ctxs[kind];
    if (!ctx) continue;
    struct perf_event *event;
    list_for_each_entry(event, &ctx->all_events, event_entry) {
      struct perf_event *owner = event->parent ? event->parent : event;
      if (!owner->nr_file_filters || !event->filter_ranges) continue;
      unsigned int i = 0;
      bool matched = false;
      struct perf_addr_filter *f;
      list_for_each_entry(f, &owner->addr_filters, entry) {
        if (i >= event->pmu->nr_addr_filters) break;
        // The index moves on for every filter, matching or not, so that range i still belongs to
        // filter i, the pairing that filter_ranges_apply set up.
        struct perf_addr_filter_range *r = &event->filter_ranges[i++];
        if (f->is_file && f->path.dentry == area->file->f_path.dentry && filter_range_in(f, area, r)) matched = true;
      }
      // Events that the mapping does not touch are not restarted, so mapping an unrelated file
      // does not disturb their counting.
      if (!matched) continue;
      event->filters_gen++;
      if (event->state == PERF_STATE_ACTIVE) {
        event->pmu->stop(event, PERF_EF_UPDATE);
        event->pmu->start(event, PERF_EF_RELOAD);
      }
    }
  }
  local_irq_restore(flags);
}

// Passes the ranges to the PMU only when their generation differs from the one last passed on, so
// repeated calls without a change cost one comparison. The generation is noted even if the PMU has
// no filters_sync.
void perf_event_addr_filters_sync(struct perf_event *event) {
  if (!event->pmu->nr_addr_filters) return;
  if (event->filters_gen != event->filters_gen_hw) {
    if (event->pmu->filters_sync) event->pmu->filters_sync(event);
    event->filters_gen_hw = event->filters_gen;
  }
}

static void filter_list_free(struct list_head *list) {
  struct perf_addr_filter *f, *tmp;
  list_for_each_entry_safe(f, tmp, list, entry) {
    list_del(&f->entry);
    // Only file filters hold a path reference. is_file is set as soon as the lookup succeeds, so
    // the flag tells whether there is one to drop.
    if (f->is_file) path_put(&f->path);
    kfree(f);
  }
}

// Copies the digits out because the source text goes on after them with '/' or '@', while kstrtoul
// wants a whole string. At most 23 characters fit beside the terminator, and an empty number is
// refused. Base 0 accepts decimal, 0x and leading-zero octal forms.
static bool parse_number(const char *s, size_t n, unsigned long *out) {
  char tmp[24];
  if (!n || n >= sizeof(tmp)) return false;
  memcpy(tmp, s, n);
  tmp[n] = 0;
  return !kstrtoul(tmp, 0, out);
}

// One source: "%u/%u@%s", "%u/%u", "%u@%s" or "%u".
static int parse_source(struct perf_event *event, const char *src, int action, struct perf_addr_filter *f,
                        int *nr_files) {
  const char *at = strchr(src, '@');
  const char *slash = strchr(src, '/');
  // A slash after the '@' belongs to the file name. In "0x1000@/bin/x" there is no size, and in
  // "0x1000/0x200@/bin/x" the first slash comes before the '@' and splits offset from size.
  if (slash && at && slash > at) slash = nullptr;
  size_t numlen = slash ? (size_t)(slash - src) : at ? (size_t)(at - src) : strlen(src);
  if (!parse_number(src, numlen, &f->offset)) return -EINVAL;
  bool has_size = slash != nullptr;
  if (has_size) {
    const char *sz = slash + 1;
    size_t szlen = at ? (size_t)(at - sz) : strlen(sz);
    if (!parse_number(sz, szlen, &f->size)) return -EINVAL;
  }
  // Action 2, "filter", covers a range and so needs a size. "start" and "stop" can name a single
  // address, which leaves size 0 from kzalloc.
  if (action == 2 && !has_size) return -EINVAL;
  if (!at) {
    // Without a file name the numbers are taken as kernel addresses, which contradicts an event
    // that leaves the kernel out.
    if (event->attr.flags & perf_attr_skip_kernel) return -EINVAL;
    return 0;
  }
  // A file filter is placed through a task's mappings, so an event without a task cannot have one.
  if (!event->ctx || !event->ctx->task) return -EOPNOTSUPP;
  const char *name = at + 1;
  if (!*name) return -EINVAL;
  int err = kern_path(name, LF_FOLLOW, &f->path);
  if (err) return err;
  // Set before the check below, so that a path that turns out not to be a regular file is still
  // dropped by filter_list_free.
  f->is_file = true;
  if (!f->path.dentry->d_inode || !d_is_reg(f->path.dentry)) return -EINVAL;
  (*nr_files)++;
  return 0;
}

// Reads pairs of words, an action and then its source, such as "filter 0x1000/0x200@/bin/x".
// action is -1 while an action word is expected. The text is cut up in place by strsep, so the
// caller's buffer is changed.
static int filters_parse(struct perf_event *event, char *text, struct list_head *list, int *nr_files) {
  char *p = text;
  int action = -1;
  while (p) {
    char *tok = strsep(&p, " ,\n");
    // Several separators in a row give empty words, which are skipped.
    if (!tok || !*tok) continue;
    if (action < 0) {
      if (!strcmp(tok, "filter"))
        action = 2;
      else if (!strcmp(tok, "start"))
        action = 1;
      else if (!strcmp(tok, "stop"))
        action = 0;
      else
        return -EINVAL;
      continue;
    }
    struct perf_addr_filter *f = (struct perf_addr_filter *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f) return -ENOMEM;
    INIT_LIST_HEAD(&f->entry);
    f->action = action;
    // Linked in before it is parsed, so that on an error the caller frees this filter together
    // with the earlier ones.
    list_add_tail(&f->entry, list);
    int err = parse_source(event, tok, action, f, nr_files);
    if (err) return err;
    action = -1;
  }
  // An action word left without a source at the end is an error. Text with no words at all
  // succeeds with an empty list, which removes the event's filters.
  return action >= 0 ? -EINVAL : 0;
}

int perf_event_set_filter_text(struct perf_event *event, char *text) {
  if (!event->pmu->nr_addr_filters) return -EINVAL;
  struct list_head list = LIST_HEAD_INIT(list);
  int nr_files = 0;
  int err = filters_parse(event, text, &list, &nr_files);
  if (!err && event->pmu->filters_validate) err = event->pmu->filters_validate(&list);
  if (err) {
    // Nothing of the event has been touched yet, so a bad text leaves the old filters in force.
    filter_list_free(&list);
    return err;
  }
  unsigned long flags;
  local_irq_save(flags);
  struct list_head old = LIST_HEAD_INIT(old);
  // The swap is done with interrupts off because perf_addr_filters_adjust walks this list without
  // the context's lock. The old filters are moved aside and freed only after interrupts are back
  // on, as dropping a path may sleep.
  list_splice_init(&event->addr_filters, &old);
  list_splice_init(&list, &event->addr_filters);
  event->nr_file_filters = nr_files;
  local_irq_restore(flags);
  filter_list_free(&old);
  // The new filters go to the event and to each inherited copy, whose
  // ranges come from its own task's mappings.
  mutex_lock(&event->child_mutex);
  filter_ranges_apply(event);
  struct perf_event *child;
  list_for_each_entry(child, &event->child_list, child_entry) {
    // Copies read the parent's filter list, so they only need the new count and new ranges of
    // their own.
    child->nr_file_filters = nr_files;
    filter_ranges_apply(child);
  }
  mutex_unlock(&event->child_mutex);
  return 0;
}

static int perf_set_filter(struct perf_event *event, const char __user *arg) {
  char *text = (char *)kmalloc(4096, GFP_KERNEL);
  if (!text) return -ENOMEM;
  long n = strncpy_from_user(text, arg, 4096);
  // strncpy_from_user returns the length without the terminator, or 4096 when no terminator was
  // found in that space. The longest text accepted is therefore 4095 characters.
  int err = n < 0 ? (int)n : n >= 4096 ? -EINVAL : perf_event_set_filter_text(event, text);
  kfree(text);
  return err;
}

// ---- commands ----

typedef void (*event_fn)(struct perf_event *event);

static void reset_one(struct perf_event *event) {
  // What the counter gathered up to now is taken in first. Otherwise the next update would add it
  // to the cleared count. The enabled and running times are not reset.
  perf_event_read_update(event, false);
  atomic64_set(&event->count, 0);
  perf_event_update_userpage(event);
}

// The command on the event and its inherited children, or on the whole group.
static void apply_cmd(struct perf_event *event, event_fn fn, unsigned long arg) {
  auto on_children = [fn](struct perf_event *e) {
    // Each event's own child_mutex is held while fn runs on it and its children, and is released
    // before the next group member is handled.
    mutex_lock(&e->child_mutex);
    fn(e);
    struct perf_event *child;
    list_for_each_entry(child, &e->child_list, child_entry) fn(child);
    mutex_unlock(&e->child_mutex);
  };
  if (arg & PERF_IOC_FLAG_GROUP) {
    struct perf_event *leader = event->group_leader, *s;
    on_children(leader);
    list_for_each_entry(s, &leader->sibling_list, sibling_entry) on_children(s);
  } else {
    on_children(event);
  }
}

// Runs with the event's context locked by perf_ioctl, which is why the _nolock variants are used:
// they leave the locking to their caller.
static long perf_ioctl_locked(struct perf_event *event, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case perf_cmd_enable: apply_cmd(event, perf_event_enable_nolock, arg); return 0;
    case perf_cmd_disable: apply_cmd(event, perf_event_disable_nolock, arg); return 0;
    case perf_cmd_reset: apply_cmd(event, reset_one, arg); return 0;
    case perf_cmd_refresh: return perf_event_refresh_nolock(event, (int)arg);
    case perf_cmd_period: {
      u64 value;
      if (_copy_from_user(&value, (const void __user *)arg, 8)) return -EFAULT;
      return perf_event_period_nolock(event, value);
    }
    case perf_cmd_id: {
      u64 id = primary_id(event);
      return _copy_to_user((void __user *)arg, &id, 8) ? -EFAULT : 0;
    }
    case perf_cmd_set_output: {
      // A descriptor of -1 ends the redirection. Any other must be an event file, and its
      // reference is held until the redirection has been set up.
      if ((int)arg == -1) return perf_event_redirect_output(event, nullptr);
      struct file *f = perf_event_file_from_fd((int)arg);
      if (IS_ERR(f)) return PTR_ERR(f);
      int ret = perf_event_redirect_output(event, perf_event_from_file(f));
      fput(f);
      return ret;
    }
    case perf_cmd_set_filter: return perf_set_filter(event, (const char __user *)arg);
    case perf_cmd_set_bpf: return -ENOENT;
    case perf_cmd_pause_output: return perf_event_pause_output(event, arg);
    case perf_cmd_query_bpf: return -EOPNOTSUPP;
    case perf_cmd_modify_attributes: {
      struct perf_open_attr attr;
      int err = perf_attr_copy_in((const void __user *)arg, &attr);
      if (err) return err;
      if (attr.type != event->attr.type) return -EINVAL;
      // Only breakpoint events take new attributes.
      if (attr.type != PERF_TYPE_BREAKPOINT) return -EOPNOTSUPP;
      return hw_bp_modify_from_file(event, &attr);
    }
    default: return -ENOTTY;
  }
}

static long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct perf_event *event = (struct perf_event *)file->private_data;
  struct perf_ctx *ctx = perf_event_lock_ctx(event);
  long ret = perf_ioctl_locked(event, cmd, arg);
  perf_event_unlock_ctx(event, ctx);
  return ret;
}

// ---- release ----

int perf_event_release_kernel(struct perf_event *event) {
  struct perf_ctx *ctx = event->ctx;
  // An event that never got into a context has no children or owner entry to undo and is freed at
  // once.
  if (!ctx) {
    perf_event_free_unreferenced(event);
    return 0;
  }
  if (!event->is_kernel_counter) {
    // The owner clears the field under its mutex as it exits; its record
    // is held while the mutex is waited for.
    struct task_struct *owner = READ_ONCE(event->owner);
    if (owner) {
      task_ref_get(owner);
      mutex_lock(&owner->perf_event_mutex);
      // Checked again under the mutex, since an exiting owner may have cleared the field and
      // unlinked the event during the wait.
      if (event->owner) {
        list_del_init(&event->owner_entry);
        event->owner = nullptr;
      }
      mutex_unlock(&owner->perf_event_mutex);
      task_ref_put(owner);
    }
  }
  // The context is looked up again under its lock, and the event is taken out and marked dead
  // before the children are dealt with.
  ctx = perf_event_lock_ctx(event);
  perf_ctx_remove_event(event, 1);
  event->state = PERF_STATE_DEAD;
  perf_event_unlock_ctx(event, ctx);

  struct list_head free_list = LIST_HEAD_INIT(free_list);
  for (;;) {
    mutex_lock(&event->child_mutex);
    if (list_empty(&event->child_list)) {
      mutex_unlock(&event->child_mutex);
      break;
    }
    struct perf_event *child = list_first_entry(&event->child_list, struct perf_event, child_entry);
    struct perf_ctx *cctx = child->ctx;
    // The context mutex must be taken before child_mutex, so child_mutex has to be let go first.
    // This reference keeps the child's context alive across the gap.
    perf_ctx_get(cctx);
    mutex_unlock(&event->child_mutex);
    mutex_lock(&cctx->mutex);
    mutex_lock(&event->child_mutex);
    // The child may have gone while no lock was held. It is removed only if it is still first in
    // the list, otherwise the loop starts over with whatever is first now.
    if (!list_empty(&event->child_list) &&
        list_first_entry(&event->child_list, struct perf_event, child_entry) == child) {
      perf_ctx_remove_event(child, 1);
      list_move(&child->child_entry, &free_list);
      // Drops the reference that the child held on its parent. The final put below gives up the
      // one of the file or kernel user.
      atomic_long_dec(&event->refcount);
    }
    mutex_unlock(&event->child_mutex);
    mutex_unlock(&cctx->mutex);
    perf_ctx_put(cctx);
    wake_up_var(&cctx->refcount);
  }
  // A failed fork waits for the references on its copies' context to go
  // (perf_task_free): it is woken as each one does.
  struct perf_event *child, *tmp;
  list_for_each_entry_safe(child, tmp, &free_list, child_entry) {
    // The address is fetched before the free, because the child cannot be read afterwards. It then
    // serves only as the key for the wake.
    void *refs = &child->ctx->refcount;
    list_del_init(&child->child_entry);
    perf_event_free_unreferenced(child);
    wake_up_var(refs);
  }
  perf_event_put(event);
  return 0;
}

static int perf_release(struct inode *, struct file *file) {
  perf_event_release_kernel((struct perf_event *)file->private_data);
  return 0;
}

const struct file_ops perf_event_fops = {
    .llseek = perf_llseek,
    .read = perf_read,
    .poll = perf_poll,
    .ioctl = perf_ioctl,
    .ioctl_32bit = perf_ioctl,
    .mmap = perf_event_mmap,
    .release = perf_release,
    .fasync = perf_fasync,
};

// ---- lookups and kernel counters ----

struct file *perf_event_file_from_fd(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct file *)ERR_PTR(-EBADF);
  if (file->f_op != &perf_event_fops) {
    fput(file);
    return (struct file *)ERR_PTR(-EBADF);
  }
  return file;
}

// Takes no reference, so the event is good only as long as the caller keeps the file open.
struct perf_event *perf_event_from_file(struct file *file) {
  if (file->f_op != &perf_event_fops) return (struct perf_event *)ERR_PTR(-EINVAL);
  return (struct perf_event *)file->private_data;
}

struct perf_event *perf_event_create_kernel_counter(struct perf_open_attr *attr, int cpu, struct task_struct *task,
                                                    perf_overflow_handler_t handler, void *context) {
  if (attr->flags & perf_attr_aux_output) return (struct perf_event *)ERR_PTR(-EINVAL);
  struct perf_event *event = perf_event_create(attr, cpu, task, nullptr, nullptr, handler, context, -1);
  if (IS_ERR(event)) return event;
  // Tells perf_event_release_kernel that there is no owner list to take this event off.
  event->is_kernel_counter = true;
  if (event->pmu->task_ctx_kind == perf_sw_context) event->event_traits |= PERF_EV_SOFTWARE;
  struct perf_ctx *ctx = perf_ctx_find_or_make(event->pmu, task, event);
  int err;
  if (IS_ERR(ctx)) {
    err = (int)PTR_ERR(ctx);
    goto fail;
  }
  mutex_lock(&ctx->mutex);
  err = 0;
  // The checks are made under the context's mutex and before the install, as the task may have
  // exited or the PMU gone since the context was found.
  if (ctx->task == PERF_TASK_TOMBSTONE)
    err = -ESRCH;
  else if (!task && (cpu != 0 || !perf_cpu_ctx_of(ctx)->online))
    err = -ENODEV;
  else if (!perf_event_installable(event, ctx))
    err = -EBUSY;
  else if (READ_ONCE(event->pmu) == &perf_gone_pmu)
    err = -ENODEV;  // its PMU went away meanwhile
  if (err) {
    mutex_unlock(&ctx->mutex);
    // Gives back the pin and the reference from the context lookup. On success the pin alone is
    // dropped and the reference stays with the installed event.
    ctx->pins--;
    perf_ctx_put(ctx);
    goto fail;
  }
  perf_ctx_install_event(ctx, event, cpu);
  ctx->pins--;
  mutex_unlock(&ctx->mutex);
  return event;
fail:
  perf_event_free_unreferenced(event);
  return (struct perf_event *)ERR_PTR(err);
}

// Reads a counter on the spot with interrupts off and without a mutex. That limits it to events of
// the current task or of CPU 0, and to events without inheritance, whose children would need
// child_mutex. On an error the outputs are not written.
int perf_event_read_here(struct perf_event *event, u64 *value, u64 *enabled, u64 *running) {
  unsigned long flags;
  int ret = 0;
  local_irq_save(flags);
  if (event->attr.flags & perf_attr_inherit_children) {
    ret = -EOPNOTSUPP;
  } else if ((event->attach_flags & PERF_ATTACH_TASK) && event->task != current_task) {
    ret = -EINVAL;
  } else if (!(event->attach_flags & PERF_ATTACH_TASK) && event->cpu != 0) {
    ret = -EINVAL;
  } else if ((event->attr.flags & perf_attr_pinned) && event->state != PERF_STATE_ACTIVE) {
    ret = -EBUSY;
  } else {
    if (event->state == PERF_STATE_ACTIVE) event->pmu->read(event);
    *value = (u64)atomic64_read(&event->count);
    if (enabled || running) {
      struct perf_ctx *ctx = event->ctx;
      u64 now = perf_ctx_time_now(ctx);
      // The stored times are valid as of time_stamp, and the part since then is added only to the
      // result. With time_enabled 100, time_stamp 40 and now 55, an active event reports 115, one
      // in the error state 100.
      u64 delta = now - event->time_stamp;
      int state = perf_event_effective_state(event);
      if (enabled) *enabled = event->time_enabled + (state >= PERF_STATE_INACTIVE ? delta : 0);
      if (running) *running = event->time_running + (state == PERF_STATE_ACTIVE ? delta : 0);
    }
  }
  local_irq_restore(flags);
  return ret;
}

static int task_events_apply(event_fn fn) {
  struct task_struct *cur = current_task;
  // Held for the whole walk, so that a release cannot take an event off the owner's list
  // meanwhile. The context lock is taken inside it.
  mutex_lock(&cur->perf_event_mutex);
  struct perf_event *event;
  list_for_each_entry(event, &cur->perf_owned_events, owner_entry) {
    struct perf_ctx *ctx = perf_event_lock_ctx(event);
    // The argument 0 leaves out the group flag, so each owned event is handled with its inherited
    // children only.
    apply_cmd(event, fn, 0);
    perf_event_unlock_ctx(event, ctx);
  }
  mutex_unlock(&cur->perf_event_mutex);
  return 0;
}

int perf_task_events_enable(void) { return task_events_apply(perf_event_enable_nolock); }
int perf_task_events_disable(void) { return task_events_apply(perf_event_disable_nolock); }
