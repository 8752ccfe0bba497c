// inotify: per-inode watches named by watch descriptors, with events
// queued as variable-length records read from an anonymous-inode file.
#include "nolvo/fsnotify_backend.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/init.h"
#include "nolvo/memcontrol.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"

// Each open inotify file owns one notification group, and each watch is a mark in it, found by
// number through an idr table. File events arrive through inotify_deliver, which builds a record
// and queues it, and inotify_read copies the records out in order. Adding a watch changes the
// group's existing mark on the inode or creates one, with mark_mutex held across both steps. The
// table holds its own reference to each watch, given up when the watch dies, and closing the file
// destroys the group. This limit is copied into a group when it is created, so a later change
// affects new instances alone.
int inotify_max_queued_events = 16384;

namespace {

// Add-watch flags beyond the event bits.
enum : u32 {
  IN_ONLYDIR = 0x01000000,
  IN_DONT_FOLLOW = 0x02000000,
  IN_MASK_CREATE = 0x10000000,
  IN_MASK_ADD = 0x20000000,
};
constexpr u32 IN_ALL_BITS = 0xf700efff;    // what an add-watch mask may hold
constexpr u32 IN_KEPT_BITS = 0x84000fff;   // events, exclude-unlinked, one-shot
constexpr u32 IN_USER_MASK = 0x4000efff;   // what a read shows
constexpr unsigned int IN_CLOEXEC = 0x80000, IN_NONBLOCK = 0x800;

struct inotify_inode_mark {
  // The mark is embedded, so the group code works with its address and to_watch gets back to the
  // watch.
  struct fsnotify_mark fsn_mark;
  // Holds -1 while the watch is not in the table.
  int wd;
};

struct inotify_event_record {
  struct fsnotify_event fse;
  u32 mask;
  int wd;
  u32 cookie;
  int name_len;
  // Ends in a zero byte that name_len does not count; the allocations add 1 for it.
  char name[];
};

// The user record's header.
struct inotify_event {
  s32 wd;
  u32 mask;
  u32 cookie;
  u32 len;
};
static_assert(sizeof(struct inotify_event) == 16);

struct kmem_cache *inotify_mark_cache;

inotify_event_record *to_record(struct fsnotify_event *e) { return container_of(e, inotify_event_record, fse); }
inotify_inode_mark *to_watch(struct fsnotify_mark *m) { return container_of(m, inotify_inode_mark, fsn_mark); }

// Rounds the name and at least one zero byte up to a multiple of 16. A length of 5 gives 16, 15
// gives 16, and 16 gives 32. With no name there is no padding either, and the record is the bare
// 16-byte header.
u32 padded_len(int name_len) { return name_len ? ((u32)name_len + 1 + 15) & ~15u : 0; }
u32 record_size(const inotify_event_record *r) { return sizeof(struct inotify_event) + padded_len(r->name_len); }

// Compares the new event with the newest queued one alone, so equal events with another between
// them both stay. The result 1 reaches inotify_deliver as nonzero, and the duplicate is freed
// there.
int merge_last(struct fsnotify_group *group, struct fsnotify_event *event) {
  inotify_event_record *last = to_record(list_last_entry(&group->event_queue, struct fsnotify_event, list));
  inotify_event_record *fresh = to_record(event);
  if (last->mask & FSN_WATCH_REMOVED) return 0;
  if (last->mask != fresh->mask || last->wd != fresh->wd || last->name_len != fresh->name_len) return 0;
  if (last->name_len && memcmp(last->name, fresh->name, (size_t)last->name_len)) return 0;
  return 1;
}

int inotify_deliver(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
                    const struct hashed_name *name, u32 cookie) {
  struct fsnotify_group *group = mark->group;
  inotify_inode_mark *watch = to_watch(mark);
  // Listeners get the two self events without the directory bit, even if the watched object is a
  // directory.
  if (mask & (FSN_DELETE_SELF | FSN_MOVE_SELF)) mask &= ~FSN_IS_DIR;
  int len = name ? (int)name->len : 0;
  // The record is charged to the listener's memory group, not to the task
  // whose file operation made the event.
  struct mem_cgroup *old_memcg = memcg_set_active(group->charge_group);
  inotify_event_record *rec =
      (inotify_event_record *)kmalloc(sizeof(*rec) + (size_t)len + 1, GFP_KERNEL | __GFP_ACCOUNT | __GFP_RETRY_MAYFAIL);
  memcg_set_active(old_memcg);
  if (!rec) {
    fsnotify_queue_overflow_event(group);
    return -ENOMEM;
  }
  fsnotify_init_event(&rec->fse, 0);
  rec->mask = mask;
  rec->wd = watch->wd;
  rec->cookie = cookie;
  rec->name_len = len;
  if (len) memcpy(rec->name, name->name, (size_t)len);
  rec->name[len] = 0;
  // Any nonzero result, whether dropped or merged, means the queue did not take the record.
  if (fsnotify_queue_event(group, &rec->fse, merge_last)) kfree(rec);
  // A one-shot watch goes after its first event. The record is queued before that, so the reader
  // sees the event ahead of the notice that the watch was removed.
  if (mark->mask & FSN_ONE_SHOT) fsnotify_destroy_mark(mark, group);
  return 0;
}

// Drops the table's reference along with the entry, and still writes to the watch afterwards, so
// the caller must hold a reference of its own. An entry that is missing or belongs to another
// watch is left alone and reported once.
void remove_from_table(struct fsnotify_group *group, inotify_inode_mark *watch) {
  int wd = watch->wd;
  if (wd == -1) {
    pr_warn_once("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", watch, wd,
                 watch->fsn_mark.group);
    return;
  }
  inotify_inode_mark *found = (inotify_inode_mark *)idr_find(&group->inotify.watches, (u32)wd);
  if (!found) {
    pr_warn_once("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", watch, wd,
                 watch->fsn_mark.group);
  } else if (found != watch) {
    pr_warn_once("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p found_i_mark->wd=%d "
                 "found_i_mark->group=%p\n",
                 "inotify_remove_from_idr", watch, wd, watch->fsn_mark.group, found, found->wd, found->fsn_mark.group);
  } else {
    idr_remove(&group->inotify.watches, (u32)wd);
    fsnotify_put_mark(&watch->fsn_mark);
  }
  watch->wd = -1;
}

void inotify_mark_dying(struct fsnotify_mark *mark, struct fsnotify_group *group) {
  inotify_inode_mark *watch = to_watch(mark);
  // The removal notice carries the descriptor, so it has to be built before remove_from_table sets
  // that to -1.
  inotify_deliver(mark, FSN_WATCH_REMOVED, nullptr, nullptr, nullptr, 0);
  remove_from_table(group, watch);
  if (group->inotify.counts) user_ns_count_uncharge(group->inotify.counts, UCOUNT_INOTIFY_WATCHES);
}

int report_leak(int id, void *p, void *data) {
  inotify_inode_mark *watch = (inotify_inode_mark *)p;
  struct fsnotify_group *group = (struct fsnotify_group *)data;
  pr_warn_once("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id,
               p, group);
  pr_warn_once("fsn_mark->group=%p wd=%d\n", watch->fsn_mark.group, watch->wd);
  // Nonzero stops idr_for_each, so one leftover is reported and not the whole table.
  return 1;
}

void inotify_free_group_data(struct fsnotify_group *group) {
  // Each watch should have left the table by now through inotify_mark_dying; an entry found here
  // is reported.
  idr_for_each(&group->inotify.watches, report_leak, group);
  idr_destroy(&group->inotify.watches);
  // The charge is missing if setup failed before or at charging the instance.
  if (group->inotify.counts) user_ns_count_uncharge(group->inotify.counts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(struct fsnotify_event *event) { kfree(to_record(event)); }
void inotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(inotify_mark_cache, to_watch(mark)); }

// With deliver_event null, send_to_group uses the per-mark path. A group that watches both a file
// and its directory thus gets two records, one with the name and one without.
const struct fsnotify_ops inotify_ops = {
    .deliver_event = nullptr,
    .deliver_to_mark = inotify_deliver,
    .free_group_data = inotify_free_group_data,
    .mark_dying = inotify_mark_dying,
    .free_event = inotify_free_event,
    .free_mark = inotify_free_mark,
};

// ---- the file ----

ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  char __user *start = buf;
  ssize_t ret = 0;
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, woken_wake_function, current_task);
  // The reader joins the wait queue before it looks at the event list, so an event queued between
  // the look and the sleep still wakes it.
  add_wait_queue(&group->notification_waitq, &wait);
  while (true) {
    struct fsnotify_event *ev = fsnotify_peek_first_event(group);
    if (ev) {
      inotify_event_record *rec = to_record(ev);
      u32 size = record_size(rec);
      // Records are not split. With a 40-byte buffer and records of 16 and 32 bytes, the first
      // leaves 24, the second does not fit, and the call returns 16. The error survives just when
      // the first record is already too large.
      if (size > count) {
        ret = -EINVAL;
        break;
      }
      // The event leaves the queue before the copy, so a fault in the user's buffer consumes it.
      fsnotify_remove_queued_event(group, ev);
      u32 pad = padded_len(rec->name_len);
      // The bits that remain go out untranslated, so the event bits used inside must have the
      // values that programs expect.
      struct inotify_event hdr = {rec->wd, rec->mask & IN_USER_MASK, rec->cookie, pad};
      bool fault = _copy_to_user(buf, &hdr, sizeof(hdr)) != 0;
      if (!fault && pad) {
        static const char zeros[16] = {};
        // The padding after the name is from 1 to 16 bytes, so the zero block is large enough: a
        // 16-byte name is padded to 32 and takes all 16.
        fault = _copy_to_user(buf + sizeof(hdr), rec->name, (unsigned long)rec->name_len) != 0 ||
                _copy_to_user(buf + sizeof(hdr) + rec->name_len, zeros, pad - (u32)rec->name_len) != 0;
      }
      fsnotify_event_free(group, ev);
      if (fault) {
        ret = -EFAULT;
        break;
      }
      buf += size;
      count -= size;
      continue;
    }
    // Once something has been copied the call returns and does not wait for more.
    if (buf != start) break;
    if (file->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
  }
  remove_wait_queue(&group->notification_waitq, &wait);
  // A fault is reported even after earlier records were copied; other errors give way to the byte
  // count.
  if (buf != start && ret != -EFAULT) ret = buf - start;
  return ret;
}

unsigned int inotify_poll(struct file *file, struct poll_table *table) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  // Registering before testing the queue means an event that comes in between is not missed.
  poll_wait(file, &group->notification_waitq, table);
  return fsnotify_queue_empty(group) ? 0 : 0x41;
}

long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  if (cmd != 0x541b) return -ENOTTY;
  // Adds up what a read of the whole queue would return, padding included, as it uses the same
  // record_size as inotify_read.
  u32 total = 0;
  struct fsnotify_event *ev;
  list_for_each_entry(ev, &group->event_queue, list) total += record_size(to_record(ev));
  return _copy_to_user((void __user *)arg, &total, sizeof(total)) ? -EFAULT : 0;
}

int inotify_release(struct inode *inode, struct file *file) {
  fsnotify_group_destroy((struct fsnotify_group *)file->private_data);
  return 0;
}

void inotify_show_fdinfo(struct seq_file *m, struct file *file) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  mutex_lock(&group->mark_mutex);
  struct fsnotify_mark *mark;
  list_for_each_entry(mark, &group->marks, group_link) {
    // A mark may have lost its connector, and igrab gives null for an inode that is being freed;
    // both are skipped. The reference taken here is dropped before the next mark.
    struct inode *inode = mark->connector ? igrab(fsnotify_conn_inode(mark->connector)) : nullptr;
    if (!inode) continue;
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", to_watch(mark)->wd, inode->i_ino,
               (unsigned int)inode->i_sb->s_dev, mark->mask & IN_KEPT_BITS);
    fsnotify_show_fhandle(m, inode);
    seq_puts(m, "\n");
    iput(inode);
    if (seq_has_overflowed(m)) break;
  }
  mutex_unlock(&group->mark_mutex);
}

const struct file_ops inotify_fops = {
    .llseek = no_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .ioctl = inotify_ioctl,
    .ioctl_32bit = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_file_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

long inotify_init_call(unsigned int flags) {
  if (flags & ~(IN_CLOEXEC | IN_NONBLOCK)) return -EINVAL;
  int limit = READ_ONCE(inotify_max_queued_events);
  struct fsnotify_group *group = fsnotify_alloc_group(&inotify_ops);
  if (IS_ERR(group)) return PTR_ERR(group);
  // Allocated up front so that an overflow can be reported when memory has run out. It is a full
  // record because merge_last and inotify_read treat each queue entry as one.
  inotify_event_record *overflow = (inotify_event_record *)kmalloc(sizeof(*overflow) + 1, GFP_KERNEL);
  if (!overflow) {
    fsnotify_group_destroy(group);
    return -ENOMEM;
  }
  fsnotify_init_event(&overflow->fse, 0);
  overflow->mask = FSN_OVERFLOW;
  overflow->wd = -1;
  overflow->cookie = 0;
  overflow->name_len = 0;
  overflow->name[0] = 0;
  group->overflow_event = &overflow->fse;
  group->queue_limit = (u32)limit;
  // Takes a reference, which fsnotify_put_group drops with the group.
  group->charge_group = get_mem_cgroup_from_mm(current_task->mm);
  idr_init(&group->inotify.watches);
  group->inotify.counts =
      user_ns_count_charge(current_user_ns(), current_cred()->euid, UCOUNT_INOTIFY_INSTANCES);
  if (!group->inotify.counts) {
    fsnotify_group_destroy(group);
    return -EMFILE;
  }
  // The flags are passed on as they came, so the two IN_ values must equal the matching open
  // flags. On failure there is no file whose release would destroy the group, so that is done
  // here.
  int fd = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
  if (fd < 0) fsnotify_group_destroy(group);
  return fd;
}

// Changes an existing watch: its descriptor, or -EEXIST under create-only.
int update_watch(struct fsnotify_group *group, struct inode *inode, u32 mask, u32 arg) {
  struct fsnotify_mark *mark = fsnotify_find_mark(&inode->i_fsnotify_marks, group);
  if (!mark) return -ENOENT;
  int ret;
  if (arg & IN_MASK_CREATE) {
    ret = -EEXIST;
  } else {
    u32 old = mark->mask;
    u32 fresh = (arg & IN_MASK_ADD) ? old | mask : mask;
    mark->mask = fresh;
    // The inode's combined mask is recomputed if this watch dropped a bit or wants one not yet in
    // it. Going from access and modify to modify alone drops access, which may have been the last
    // request for it. Adding a bit that another mark already wants needs no update.
    if ((old & ~fresh) || (fresh & ~inode->i_fsnotify_mask)) fsnotify_object_mask_update(mark->connector);
    ret = to_watch(mark)->wd;
  }
  fsnotify_put_mark(mark);
  return ret;
}

// Two references are in play: the creator's, dropped at the end on every path, and the table's. On
// failure remove_from_table drops the table's, so the final put releases the last one.
int new_watch(struct fsnotify_group *group, struct inode *inode, u32 mask) {
  inotify_inode_mark *watch = (inotify_inode_mark *)kmem_cache_alloc(inotify_mark_cache, GFP_KERNEL);
  if (!watch) return -ENOMEM;
  fsnotify_init_mark(&watch->fsn_mark, group);
  watch->fsn_mark.mask = mask;
  watch->wd = -1;
  // Numbers start at 1, with 0 as the end meaning no upper bound. Cyclic allocation moves on past
  // recently freed numbers, so a descriptor just removed is not handed out again at once.
  int ret = idr_alloc_cyclic(&group->inotify.watches, watch, 1, 0, GFP_KERNEL);
  if (ret < 0) goto out;
  watch->wd = ret;
  fsnotify_mark_get(&watch->fsn_mark);
  {
    // The block ends the scope of this variable before the label; C++ does not let the earlier
    // goto jump past its initialisation otherwise.
    struct user_ns_counts *c = group->inotify.counts;
    if (!user_ns_count_charge(c->ns, c->uid, UCOUNT_INOTIFY_WATCHES)) {
      remove_from_table(group, watch);
      ret = -ENOSPC;
      goto out;
    }
  }
  ret = fsnotify_add_mark_held(&watch->fsn_mark, &inode->i_fsnotify_marks, FSN_OBJ_INODE, false, nullptr);
  if (ret) {
    remove_from_table(group, watch);
    user_ns_count_uncharge(group->inotify.counts, UCOUNT_INOTIFY_WATCHES);
    goto out;
  }
  ret = watch->wd;
out:
  fsnotify_put_mark(&watch->fsn_mark);
  return ret;
}

long inotify_add_watch_call(int fd, const char __user *pathname, u32 mask) {
  // At least one known bit is required and an unknown bit is refused, before the descriptor is
  // looked up.
  if (!(mask & IN_ALL_BITS) || (mask & ~IN_ALL_BITS)) return -EINVAL;
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = -EINVAL;
  // Comparing f_op proves that this is an inotify file, and so that private_data is a group.
  // Adding to a watch and insisting on a new one exclude each other.
  if (!((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)) && file->f_op == &inotify_fops) {
    unsigned int lf = 0;
    if (!(mask & IN_DONT_FOLLOW)) lf |= LF_FOLLOW;
    if (mask & IN_ONLYDIR) lf |= LF_DIRECTORY;
    struct path path;
    ret = user_path_at(AT_FDCWD, pathname, lf, &path);
    if (!ret) {
      struct inode *inode = d_inode(path.dentry);
      ret = inode_permission(inode, AM_READ);
      if (!ret) {
        struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
        // Removal and unmount notices are kept whether asked for or not. A directory also gets
        // FSN_ON_CHILD, without which events on its entries' files would not reach the watch.
        u32 kept = FSN_WATCH_REMOVED | FSN_UNMOUNT | (mask & IN_KEPT_BITS);
        if (S_ISDIR(inode->i_mode)) kept |= FSN_ON_CHILD;
        // Held over both steps, so that two callers cannot each find no watch and then both create
        // one for the same inode.
        mutex_lock(&group->mark_mutex);
        ret = update_watch(group, inode, kept, mask);
        if (ret == -ENOENT) ret = new_watch(group, inode, kept);
        mutex_unlock(&group->mark_mutex);
      }
      path_put(&path);
    }
  }
  fdput(f);
  return ret;
}

long inotify_rm_watch_call(int fd, int wd) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = -EINVAL;
  if (file->f_op == &inotify_fops) {
    struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
    // Descriptors begin at 1, so zero and negative values are refused without a lookup.
    inotify_inode_mark *watch = wd > 0 ? (inotify_inode_mark *)idr_find(&group->inotify.watches, (u32)wd) : nullptr;
    if (watch) {
      // Destroying the mark also costs it the table's reference, so this one keeps the watch in
      // memory until the call is done with it.
      fsnotify_mark_get(&watch->fsn_mark);
      fsnotify_destroy_mark(&watch->fsn_mark, group);
      fsnotify_put_mark(&watch->fsn_mark);
      ret = 0;
    }
  }
  fdput(f);
  return ret;
}

}  // namespace

extern "C" long sys_inotify_init(struct saved_regs *regs) { return inotify_init_call(0); }
extern "C" long sys_inotify_init1(struct saved_regs *regs) { return inotify_init_call((unsigned int)regs->bx); }
// Arguments come in bx, cx and dx, the order of the 32-bit x86 system call convention.
extern "C" long sys_inotify_add_watch(struct saved_regs *regs) {
  return inotify_add_watch_call((int)regs->bx, (const char __user *)regs->cx, (u32)regs->dx);
}
extern "C" long sys_inotify_rm_watch(struct saved_regs *regs) {
  return inotify_rm_watch_call((int)regs->bx, (int)regs->cx);
}

// The first two entries point straight at the limits of the initial user namespace. Zero is the
// lowest value accepted, which also keeps the queue limit from turning huge when it is cast to
// unsigned. The empty entry ends the table.
struct sysctl_table inotify_sysctls[] = {
    {.name = "max_user_instances", .data = &init_user_ns.limits[UCOUNT_INOTIFY_INSTANCES], .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.name = "max_user_watches", .data = &init_user_ns.limits[UCOUNT_INOTIFY_WATCHES], .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.name = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

static int __init inotify_user_setup(void) {
  init_user_ns.limits[UCOUNT_INOTIFY_INSTANCES] = 128;
  init_user_ns.limits[UCOUNT_INOTIFY_WATCHES] = 8192;
  inotify_mark_cache =
      kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  return 0;
}
fs_initcall(inotify_user_setup);
