// Backing devices: their allocation, registration under a name (a device
// of class "bdi" with its attributes, debug statistics, an id in the tree
// and list of registered devices), tear-down, the writeback records with
// their flusher work, and the congestion marks and waits of reclaim.
#include "nolvo/backing-dev.h"

#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/cgroup.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/memcontrol.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/writeback.h"

// The no-op device: its lists hold the dirty inodes of filesystems without
// writeback from the first one on, so they are set up statically.
struct bdi noop_backing_dev_info = {
    .bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list),
    .wb = {.bdi = &noop_backing_dev_info,
           .b_dirty = LIST_HEAD_INIT(noop_backing_dev_info.wb.b_dirty),
           .b_io = LIST_HEAD_INIT(noop_backing_dev_info.wb.b_io),
           .b_more_io = LIST_HEAD_INIT(noop_backing_dev_info.wb.b_more_io),
           .b_dirty_time = LIST_HEAD_INIT(noop_backing_dev_info.wb.b_dirty_time),
           .write_rate = WB_INIT_BANDWIDTH,
           .avg_write_rate = WB_INIT_BANDWIDTH,
           .dirty_rate_limit = WB_INIT_BANDWIDTH,
           .balanced_rate_limit = WB_INIT_BANDWIDTH,
           .work_list = LIST_HEAD_INIT(noop_backing_dev_info.wb.work_list),
           .bdi_node = LIST_HEAD_INIT(noop_backing_dev_info.wb.bdi_node)},
    .wb_records = LIST_HEAD_INIT(noop_backing_dev_info.wb_records),
};

struct workqueue *bdi_wq;
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_list_lock);

namespace {

struct rb_tree_root bdi_tree = RB_ROOT;
u64 bdi_id_cursor;
struct dentry *bdi_debug_root;
// Congested records of each kind, and their waiters.
int nr_wb_congested[2];
struct wait_queue_head congestion_wqh[2];

int wb_init(struct bdi_wb *wb, struct bdi *bdi, gfp_t gfp = GFP_KERNEL) {
  *wb = {};
  wb->bdi = bdi;
  wb->last_periodic_flush = jiffies;
  INIT_LIST_HEAD(&wb->b_dirty);
  INIT_LIST_HEAD(&wb->b_io);
  INIT_LIST_HEAD(&wb->b_more_io);
  INIT_LIST_HEAD(&wb->b_dirty_time);
  wb->bandwidth_stamp = jiffies;
  wb->write_rate = wb->avg_write_rate = WB_INIT_BANDWIDTH;
  wb->dirty_rate_limit = wb->balanced_rate_limit = WB_INIT_BANDWIDTH;
  INIT_LIST_HEAD(&wb->work_list);
  INIT_DELAYED_WORK(&wb->dwork, wb_flush_workfn);
  wb->last_throttle_sleep = jiffies;
  INIT_LIST_HEAD(&wb->bdi_node);
  INIT_LIST_HEAD(&wb->memcg_node);
  int err = prop_counter_percpu_init(&wb->write_completions, gfp);
  if (err) return err;
  err = prop_counter_percpu_init(&wb->cgroup_completions, gfp);
  if (err) prop_counter_percpu_destroy(&wb->write_completions);
  return err;
}

// Group records: the trees, the device's record list for them and every
// group's record list are changed under this lock (interrupts off).
DEFINE_SPINLOCK(cgwb_lock);
// Runs the releases of group records, one at a time.
struct workqueue *cgwb_release_wq;

// Stops a registered record: the flusher drains what is queued and runs no more.
void wb_shutdown(struct bdi_wb *wb) {
  spin_lock_bh(&bdi_list_lock);
  bool was = wb->state & WB_REGISTERED;
  wb->state &= ~WB_REGISTERED;
  spin_unlock_bh(&bdi_list_lock);
  if (!was) return;
  unsigned long flags;
  spin_lock_irqsave(&cgwb_lock, flags);
  list_del_init(&wb->bdi_node);
  spin_unlock_irqrestore(&cgwb_lock, flags);
  mod_delayed_work(bdi_wq, &wb->dwork, 0);
  flush_delayed_work(&wb->dwork);
  WARN_ON(!list_empty(&wb->work_list));
}

void wb_exit(struct bdi_wb *wb) {
  WARN_ON(delayed_work_pending(&wb->dwork));
  prop_counter_percpu_destroy(&wb->write_completions);
  prop_counter_percpu_destroy(&wb->cgroup_completions);
}

struct bdi *dev_bdi(struct device *dev) { return (struct bdi *)dev_get_drvdata(dev); }

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->readahead_pages * 4);
}
ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long kb;
  int err = _kstrtoul(buf, 10, &kb);
  if (err) return err;
  dev_bdi(dev)->readahead_pages = (unsigned int)(kb / 4);
  return (ssize_t)count;
}
ssize_t min_ratio_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}
ssize_t min_ratio_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned int ratio;
  int err = kstrtouint(buf, 10, &ratio);
  if (err) return err;
  err = bdi_set_min_share(dev_bdi(dev), ratio);
  return err ? err : (ssize_t)count;
}
ssize_t max_ratio_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}
ssize_t max_ratio_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned int ratio;
  int err = kstrtouint(buf, 10, &ratio);
  if (err) return err;
  err = bdi_set_max_ratio(dev_bdi(dev), ratio);
  return err ? err : (ssize_t)count;
}
ssize_t stable_pages_show(struct device *, struct device_attribute_file *, char *buf) {
  pr_warn_once("the stable_pages_required attribute has been removed. Use the stable_writes queue attribute instead.\n");
  return sprintf(buf, "%d\n", 0);
}

struct device_attribute_file bdi_files[] = {
    {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
    {{"min_ratio", 0644}, min_ratio_show, min_ratio_store},
    {{"max_ratio", 0644}, max_ratio_show, max_ratio_store},
    {{"stable_pages_required", 0444}, stable_pages_show, nullptr},
};
struct sysfs_attribute *bdi_attrs[] = {&bdi_files[0].attr, &bdi_files[1].attr, &bdi_files[2].attr,
                                       &bdi_files[3].attr, nullptr};
const struct sysfs_attribute_group bdi_group = {.attrs = bdi_attrs};
const struct sysfs_attribute_group *bdi_groups[] = {&bdi_group, nullptr};

struct device_class bdi_class = {.name = "bdi", .device_groups = bdi_groups};

unsigned long list_count(const struct list_head *head, unsigned long need_state) {
  unsigned long n = 0;
  const struct list_head *p;
  list_for_each(p, head) {
    if (!need_state || (list_entry(p, struct inode, i_io_list)->i_state & need_state)) n++;
  }
  return n;
}

int bdi_stats_show(struct seq_file *m, void *) {
  struct bdi *bdi = (struct bdi *)m->private_data;
  struct bdi_wb *wb = &bdi->wb;
  unsigned long nr_dirty = list_count(&wb->b_dirty, 0), nr_io = list_count(&wb->b_io, 0);
  unsigned long nr_more_io = list_count(&wb->b_more_io, 0);
  unsigned long nr_dirty_time = list_count(&wb->b_dirty_time, ISTATE_DIRTY_TIME);
  unsigned long background, dirty;
  global_dirty_thresholds(&background, &dirty);
  unsigned long share = wb_share_of(wb, dirty);
  seq_printf(m,
             "BdiWriteback:       %10lu kB\n"
             "BdiReclaimable:     %10lu kB\n"
             "BdiDirtyThresh:     %10lu kB\n"
             "DirtyThresh:        %10lu kB\n"
             "BackgroundThresh:   %10lu kB\n"
             "BdiDirtied:         %10lu kB\n"
             "BdiWritten:         %10lu kB\n"
             "BdiWriteBandwidth:  %10lu kBps\n"
             "b_dirty:            %10lu\n"
             "b_io:               %10lu\n"
             "b_more_io:          %10lu\n"
             "b_dirty_time:       %10lu\n"
             "bdi_list:           %10u\n"
             "state:              %10lx\n",
             wb_stat(wb, WB_WRITEBACK) * 4, wb_stat(wb, WB_RECLAIMABLE) * 4, share * 4, dirty * 4, background * 4,
             wb_stat(wb, WB_DIRTIED) * 4, wb_stat(wb, WB_WRITTEN) * 4, wb->write_rate * 4, nr_dirty, nr_io, nr_more_io,
             nr_dirty_time, !list_empty(&bdi->bdi_list) ? 1u : 0u, wb->state);
  return 0;
}

int bdi_stats_open(struct inode *inode, struct file *file) { return single_open(file, bdi_stats_show, inode->i_private); }

const struct file_ops bdi_stats_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = bdi_stats_open, .release = single_release};

int bdi_class_init(void) {
  init_waitqueue_head(&congestion_wqh[0]);
  init_waitqueue_head(&congestion_wqh[1]);
  init_rwsem(&noop_backing_dev_info.wb_switch_rwsem);
  init_waitqueue_head(&noop_backing_dev_info.wb_waitq);
  bdi_wq = alloc_workqueue("writeback", WQ_UNBOUND_POOLS | WQ_MEM_RECLAIM | WQ_IN_SYSFS, 0);
  cgwb_release_wq = alloc_workqueue("cgwb_release", 0, 1);
  if (!bdi_wq || !cgwb_release_wq) return -ENOMEM;
  int err = class_register(&bdi_class);
  if (err) return err;
  return 0;
}
postcore_initcall(bdi_class_init);

}  // namespace

struct bdi *bdi_alloc(void) {
  struct bdi *bdi = (struct bdi *)kzalloc(sizeof(*bdi), GFP_KERNEL);
  if (!bdi) return nullptr;
  atomic_set(&bdi->ref_count, 1);
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_share_1024 = 1024;
  INIT_LIST_HEAD(&bdi->bdi_list);
  INIT_LIST_HEAD(&bdi->wb_records);
  init_rwsem(&bdi->wb_switch_rwsem);
  init_waitqueue_head(&bdi->wb_waitq);
  xa_init(&bdi->cgroup_wb_tree);
  mutex_init(&bdi->cgwb_release_mutex);
  RB_CLEAR_NODE(&bdi->rb_node);
  if (wb_init(&bdi->wb, bdi)) {
    kfree(bdi);
    return nullptr;
  }
  bdi->wb.blkcg_css = blkcg_root_css;
  INIT_LIST_HEAD(&bdi->wb.blkcg_node);
  laptop_timer_init(bdi);
  bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
  bdi->readahead_pages = 32;
  bdi->optimal_io_pages = 32;
  return bdi;
}

int bdi_register_va(struct bdi *bdi, const char *fmt, va_list args) {
  if (bdi->wb.state & WB_REGISTERED) return 0;
  vsnprintf(bdi->device_name, sizeof(bdi->device_name), fmt, args);
  struct device *dev = device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->device_name);
  if (IS_ERR(dev)) {
    bdi->device_name[0] = 0;
    return (int)PTR_ERR(dev);
  }
  list_add_tail(&bdi->wb.bdi_node, &bdi->wb_records);
  bdi->device = dev;
  if (!bdi_debug_root && debugfs_initialized()) bdi_debug_root = debugfs_create_dir("bdi", nullptr);
  if (!IS_ERR_OR_NULL(bdi_debug_root)) {
    bdi->debug_directory = debugfs_create_dir(bdi->device_name, bdi_debug_root);
    if (!IS_ERR_OR_NULL(bdi->debug_directory))
      debugfs_create_file("stats", 0444, bdi->debug_directory, bdi, &bdi_stats_fops);
  }
  spin_lock_bh(&bdi_list_lock);
  bdi->wb.state |= WB_REGISTERED;
  bdi->id = ++bdi_id_cursor;
  struct rb_tree_node **link = &bdi_tree.node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = bdi->id < rb_entry(parent, struct bdi, rb_node)->id ? &parent->left : &parent->right;
  }
  rb_link_node(&bdi->rb_node, parent, link);
  rb_insert_color(&bdi->rb_node, &bdi_tree);
  list_add_tail(&bdi->bdi_list, &bdi_list);
  spin_unlock_bh(&bdi_list_lock);
  return 0;
}

int bdi_register(struct bdi *bdi, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int err = bdi_register_va(bdi, fmt, args);
  va_end(args);
  return err;
}

void bdi_attach_owner(struct bdi *bdi, struct device *owner) {
  if (WARN_ON(bdi->owner)) return;
  bdi->owner = get_device(owner);
}

static void bdi_kill_group_records(struct bdi *bdi);

void bdi_detach(struct bdi *bdi) {
  spin_lock_bh(&bdi_list_lock);
  if (!RB_EMPTY_NODE(&bdi->rb_node)) {
    rb_erase(&bdi->rb_node, &bdi_tree);
    RB_CLEAR_NODE(&bdi->rb_node);
  }
  list_del_init(&bdi->bdi_list);
  spin_unlock_bh(&bdi_list_lock);
  synchronize_rcu();
  wb_shutdown(&bdi->wb);
  bdi_kill_group_records(bdi);
  del_timer(&bdi->laptop_timer);
  if (bdi->min_ratio) bdi_set_min_share(bdi, 0);
  if (bdi->device) {
    if (bdi->debug_directory) debugfs_remove(bdi->debug_directory);
    bdi->debug_directory = nullptr;
    device_unregister(bdi->device);
    bdi->device = nullptr;
  }
  if (bdi->owner) {
    put_device(bdi->owner);
    bdi->owner = nullptr;
  }
}

const char *bdi_dev_name(const struct bdi *bdi) {
  if (!bdi || !bdi->device_name[0] || !bdi->device) return "(unknown)";
  return bdi->device_name;
}

struct bdi *bdi_find_by_id(u64 id) {
  struct bdi *found = nullptr;
  spin_lock_bh(&bdi_list_lock);
  struct rb_tree_node *n = bdi_tree.node;
  while (n) {
    struct bdi *b = rb_entry(n, struct bdi, rb_node);
    if (id < b->id) n = n->left;
    else if (id > b->id) n = n->right;
    else {
      found = bdi_get(b);
      break;
    }
  }
  spin_unlock_bh(&bdi_list_lock);
  return found;
}

void bdi_put(struct bdi *bdi) {
  if (!bdi || bdi == &noop_backing_dev_info || !atomic_dec_and_test(&bdi->ref_count)) return;
  if (bdi->wb.state & WB_REGISTERED) bdi_detach(bdi);
  WARN_ON_ONCE(bdi->device);
  wb_exit(&bdi->wb);
  kfree(bdi);
}

struct bdi *inode_to_bdi(struct inode *inode) {
  if (!inode || !inode->i_sb) return &noop_backing_dev_info;
  // A device inode writes through its device's own record.
  if (sb_is_blkdev_sb(inode->i_sb)) return I_BDEV(inode)->bd_backing_info;
  if (!inode->i_sb->s_backing_dev) return &noop_backing_dev_info;
  return inode->i_sb->s_backing_dev;
}

struct bdi_wb *inode_to_wb(struct inode *inode) {
  if (inode && inode->i_wb) return inode->i_wb;
  return &inode_to_bdi(inode)->wb;
}

// ---- group records -------------------------------------------------------------------------

struct cgroup_css *memcg_blkcg_css(struct mem_cgroup *memcg) {
  struct cgroup *cgrp = memcg->css.group;
  struct cgroup_css *css = cgrp ? cgroup_effective_css(cgrp, &io_cgrp_subsys) : nullptr;
  return css ? css : blkcg_root_css;
}

namespace {

void wb_release_workfn(struct work_item *item) {
  struct bdi_wb *wb = container_of(item, struct bdi_wb, release_work);
  struct bdi *bdi = wb->bdi;
  mutex_lock(&bdi->cgwb_release_mutex);
  wb_shutdown(wb);
  css_put(&wb->memcg->css);
  css_put(wb->blkcg_css);
  blkcg_pin_offline(css_to_blkcg(wb->blkcg_css));
  mutex_unlock(&bdi->cgwb_release_mutex);
  // Lookups that found the record before it was killed may still read it.
  synchronize_rcu();
  wb_exit(wb);
  kfree(wb);
  bdi_put(bdi);
}

// Takes the record off the device's tree and its group's list; its last
// holder releases it (under cgwb_lock).
void wb_kill(struct bdi_wb *wb) {
  if (wb->dying) return;
  WARN_ON(xa_erase(&wb->bdi->cgroup_wb_tree, wb->memcg->id) != wb);
  list_del_init(&wb->memcg_node);
  list_del_init(&wb->blkcg_node);
  wb->dying = true;
  wb_put(wb);
}

// The group's record, with a reference, or null (under cgwb_lock): a record
// paired with another I/O group than the memory group's is not the one.
struct bdi_wb *wb_lookup(struct bdi *bdi, struct mem_cgroup *memcg) {
  struct bdi_wb *wb = (struct bdi_wb *)xa_load(&bdi->cgroup_wb_tree, memcg->id);
  if (!wb || wb->dying || wb->blkcg_css != memcg_blkcg_css(memcg)) return nullptr;
  atomic_inc(&wb->refs);
  return wb;
}

// Makes the group's record on the device unless one exists: 0 or a negative error
// (-19 for a group going offline or a device no longer registered).
int wb_make_for_cgroup(struct bdi *bdi, struct mem_cgroup *memcg, gfp_t gfp) {
  unsigned long flags;
  rcu_read_lock();
  struct cgroup_css *blkcg_css = memcg_blkcg_css(memcg);
  spin_lock_irqsave(&cgwb_lock, flags);
  auto *old = (struct bdi_wb *)xa_load(&bdi->cgroup_wb_tree, memcg->id);
  // A record paired with another I/O group is killed and made anew.
  if (old && old->blkcg_css != blkcg_css) {
    wb_kill(old);
    old = nullptr;
  }
  spin_unlock_irqrestore(&cgwb_lock, flags);
  rcu_read_unlock();
  if (old) return 0;

  struct bdi_wb *wb = (struct bdi_wb *)kzalloc(sizeof(*wb), gfp);
  if (!wb) return -ENOMEM;
  if (wb_init(wb, bdi, gfp)) {
    kfree(wb);
    return -ENOMEM;
  }
  wb->memcg = memcg;
  wb->blkcg_css = blkcg_css;
  INIT_LIST_HEAD(&wb->blkcg_node);
  atomic_set(&wb->refs, 1);  // the tree's
  INIT_WORK(&wb->release_work, wb_release_workfn);
  wb->state |= WB_REGISTERED;

  int err = -ENODEV;
  spin_lock_irqsave(&cgwb_lock, flags);
  struct blkcg *blkcg = css_to_blkcg(blkcg_css);
  if ((bdi->wb.state & WB_REGISTERED) && !memcg->cgwb_dead && css_is_online(&memcg->css) &&
      !blkcg->writeback_dead && css_tryget_online(blkcg_css)) {
    err = xa_insert(&bdi->cgroup_wb_tree, memcg->id, wb, GFP_ATOMIC);
    if (!err) {
      bdi_get(bdi);
      css_get(&memcg->css);
      list_add_tail(&wb->bdi_node, &bdi->wb_records);
      list_add(&wb->memcg_node, &memcg->cgwb_list);
      list_add(&wb->blkcg_node, &blkcg->writeback_list);
      blkcg_pin_online(blkcg);
    } else {
      css_put(blkcg_css);
    }
  }
  spin_unlock_irqrestore(&cgwb_lock, flags);
  if (err) {
    wb->state = 0;
    wb_exit(wb);
    kfree(wb);
  }
  // Another task made it first: that record serves.
  return err == -EEXIST ? 0 : err;
}

}  // namespace

// The device goes: every group record is killed and stopped (their last
// holders free them later).
static void bdi_kill_group_records(struct bdi *bdi) {
  WARN_ON(bdi->wb.state & WB_REGISTERED);
  unsigned long flags;
  spin_lock_irqsave(&cgwb_lock, flags);
  struct bdi_wb *wb, *next;
  list_for_each_entry_safe(wb, next, &bdi->wb_records, bdi_node) if (!wb_is_root(wb)) wb_kill(wb);
  spin_unlock_irqrestore(&cgwb_lock, flags);
  mutex_lock(&bdi->cgwb_release_mutex);
  while (!list_empty(&bdi->wb_records)) {
    wb = list_first_entry(&bdi->wb_records, struct bdi_wb, bdi_node);
    if (wb_is_root(wb)) {
      list_del_init(&wb->bdi_node);
      continue;
    }
    wb_shutdown(wb);
    if (!list_empty(&wb->bdi_node)) list_del_init(&wb->bdi_node);
  }
  mutex_unlock(&bdi->cgwb_release_mutex);
}

struct bdi_wb *wb_find_for_cgroup(struct bdi *bdi, struct mem_cgroup *memcg) {
  if (!memcg || memcg == &memcg_root || !memcg->css.parent) return &bdi->wb;
  unsigned long flags;
  spin_lock_irqsave(&cgwb_lock, flags);
  struct bdi_wb *wb = wb_lookup(bdi, memcg);
  spin_unlock_irqrestore(&cgwb_lock, flags);
  return wb;
}

struct bdi_wb *wb_find_or_make(struct bdi *bdi, struct mem_cgroup *memcg, gfp_t gfp) {
  for (;;) {
    struct bdi_wb *wb = wb_find_for_cgroup(bdi, memcg);
    if (wb) return wb;
    if (wb_make_for_cgroup(bdi, memcg, gfp)) return nullptr;
  }
}

void wb_put(struct bdi_wb *wb) {
  if (!wb || wb_is_root(wb)) return;
  if (atomic_dec_and_test(&wb->refs)) queue_work(cgwb_release_wq, &wb->release_work);
}

void wb_release_flush(void) { flush_workqueue(cgwb_release_wq); }

void blkcg_writeback_offline(struct blkcg *blkcg) {
  unsigned long flags;
  spin_lock_irqsave(&cgwb_lock, flags);
  struct bdi_wb *wb, *next;
  list_for_each_entry_safe(wb, next, &blkcg->writeback_list, blkcg_node) wb_kill(wb);
  blkcg->writeback_dead = true;
  spin_unlock_irqrestore(&cgwb_lock, flags);
}

void wb_memory_group_gone(struct mem_cgroup *memcg) {
  if (!memcg->cgwb_list.next) return;  // never set up for records
  unsigned long flags;
  spin_lock_irqsave(&cgwb_lock, flags);
  struct bdi_wb *wb, *next;
  list_for_each_entry_safe(wb, next, &memcg->cgwb_list, memcg_node) wb_kill(wb);
  memcg->cgwb_dead = true;
  spin_unlock_irqrestore(&cgwb_lock, flags);
}

bool mapping_can_writeback(struct address_space *mapping) {
  return bdi_cap_writeback(inode_to_bdi(mapping->host));
}

bool bdi_has_dirty_io(struct bdi *bdi) {
  struct bdi_wb *wb;
  list_for_each_entry(wb, &bdi->wb_records, bdi_node) if (wb_has_dirty_io(wb)) return true;
  return false;
}

void wb_schedule_flush(struct bdi_wb *wb) {
  // Centiseconds are ticks at 100 per second.
  unsigned long delay = dirty_writeback_interval;
  spin_lock_bh(&bdi_list_lock);
  if (wb->state & WB_REGISTERED) queue_delayed_work(bdi_wq, &wb->dwork, delay);
  spin_unlock_bh(&bdi_list_lock);
}

void wb_run_flusher_now(struct bdi_wb *wb) {
  spin_lock_bh(&bdi_list_lock);
  if (wb->state & WB_REGISTERED) mod_delayed_work(bdi_wq, &wb->dwork, 0);
  spin_unlock_bh(&bdi_list_lock);
}

bool inode_congested(struct inode *inode, unsigned int mask) {
  return (inode_to_wb(inode)->congestion_bits & mask) != 0;
}

void set_bdi_congested(struct bdi *bdi, int sync) {
  unsigned long bit = sync ? WB_SYNC_CONGESTED : WB_ASYNC_CONGESTED;
  if (!(bdi->wb.congestion_bits & bit)) nr_wb_congested[sync ? 1 : 0]++;
  bdi->wb.congestion_bits |= bit;
}

void clear_bdi_congested(struct bdi *bdi, int sync) {
  unsigned long bit = sync ? WB_SYNC_CONGESTED : WB_ASYNC_CONGESTED;
  int kind = sync ? 1 : 0;
  if (bdi->wb.congestion_bits & bit) nr_wb_congested[kind]--;
  bdi->wb.congestion_bits &= ~bit;
  if (waitqueue_active(&congestion_wqh[kind])) wake_up(&congestion_wqh[kind]);
}

long congestion_wait(int sync, long timeout) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  struct wait_queue_head *wqh = &congestion_wqh[sync ? 1 : 0];
  prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
  long left = io_schedule_timeout(timeout);
  finish_wait(wqh, &wait);
  return left;
}

long wait_iff_congested(int sync, long timeout) {
  if (!nr_wb_congested[sync ? 1 : 0]) {
    unsigned long start = jiffies;
    _cond_resched();
    long left = timeout - (long)(jiffies - start);
    return left < 0 ? 0 : left;
  }
  return congestion_wait(sync, timeout);
}
