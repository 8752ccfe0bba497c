// Control-group files: groups as directories of a kernfs tree, control
// files and their registration, the core files, change notices, the
// "cgroup2" filesystem with its options, /proc/<pid>/cgroup,
// /sys/kernel/cgroup and the lookups of groups by path and descriptor.
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/cred.h"
#include "nolvo/ctype.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/namei.h"
#include "nolvo/nsproxy.h"
#include "nolvo/path.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "cgroup_internal.h"

#define CGROUP2_SUPER_MAGIC 0x63677270u
#define CGROUP_SUPER_MAGIC 0x27e0ebu
#define CGROUP_FILE_NAME_MAX 97

// Guards the node pointer, the last notice time and the arming of the timer in every
// cgroup_file_slot. The timer callback takes it as well, so it is held with interrupts off.
static DEFINE_SPINLOCK(cgroup_file_notice_lock);

// Only directory nodes carry a group in owner_data; on a file node the same field holds the
// cgroup_file_type. The type test keeps one from being cast to the other, and a file node or null
// gives null.
struct cgroup *cgroup_of_node(struct kernfs_node *kn) {
  if (!kn || kernfs_type(kn) != KERNFS_DIR) return nullptr;
  return (struct cgroup *)kn->owner_data;
}

struct cgroup_file_type *of_cft(struct kernfs_file_handle *of) {
  return (struct cgroup_file_type *)of->node->owner_data;
}

// Finds the state a file acts on through the directory that holds it: the parent node gives the
// group, and the file type's controller picks the slot in states. Core files have no controller
// and get the group's own_state. The result can be null, so callers test it before use.
struct cgroup_css *of_css(struct kernfs_file_handle *of) {
  struct cgroup *cgrp = cgroup_of_node(of->node->parent);
  struct cgroup_file_type *cft = of_cft(of);
  if (!cgrp) return nullptr;
  // A controller state whose file exists is live; the group's own always is.
  return cft->controller ? cgrp->states[cft->controller->id] : &cgrp->own_state;
}

struct cgroup_css *seq_css(struct seq_file *sf) { return of_css(kernfs_handle_of_seq(sf)); }

static struct cgroup *seq_cgroup(struct seq_file *sf) { return cgroup_of_node(kernfs_handle_of_seq(sf)->node->parent); }

// ---- file operations ---------------------------------------------------------------------

static int cgroup_file_open(struct kernfs_file_handle *of) {
  struct cgroup_file_type *cft = of_cft(of);
  struct cgroup_open_context *ctx = (struct cgroup_open_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  // The namespace is pinned at open time. Later writes are judged by the opener's namespace, even
  // if another task does the writing through the same descriptor.
  ctx->ns = cgroup_ns_get(current_cgroup_ns());
  of->priv = ctx;
  if (!cft->open) return 0;
  int ret = cft->open(of);
  // A failed open callback must leave nothing behind, so the namespace reference and the context
  // are given back here and priv is cleared.
  if (ret) {
    cgroup_ns_put(ctx->ns);
    kfree(ctx);
    of->priv = nullptr;
  }
  return ret;
}

static void cgroup_file_release(struct kernfs_file_handle *of) {
  struct cgroup_file_type *cft = of_cft(of);
  struct cgroup_open_context *ctx = of_context(of);
  // The file's own release runs before the context is freed because it may still need it:
  // cgroup_procs_release ends a task walk that is stored inside the context.
  if (cft->release) cft->release(of);
  if (ctx) {
    cgroup_ns_put(ctx->ns);
    kfree(ctx);
  }
  of->priv = nullptr;
}

static ssize_t cgroup_file_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct cgroup_open_context *ctx = of_context(of);
  struct cgroup *cgrp = cgroup_of_node(of->node->parent);
  struct cgroup_file_type *cft = of_cft(of);
  if (!nbytes) return 0;
  // With nsdelegate set, the group at the root of a nested namespace belongs to whoever delegated
  // it. A descriptor opened inside that namespace can write only the delegatable files there:
  // "cgroup.procs" passes, "cgroup.max.depth" gives -EPERM. Groups below that root are not
  // restricted by this test.
  if (cgrp && (cgrp->hierarchy->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
      ctx->ns != &initial_cgroup_ns && ctx->ns->root_set->v2_group == cgrp)
    return -EPERM;
  // A raw write callback gets the untouched buffer and does its own parsing and locking. Only the
  // numeric callbacks further down need the state looked up first.
  if (cft->write) return cft->write(of, buf, nbytes, off);
  struct cgroup_css *css = of_css(of);
  if (!css) return -ENODEV;
  int ret;
  if (cft->write_unsigned) {
    unsigned long long v;
    // Base 0 lets the prefix choose the base, so "16", "0x10" and "020" all store sixteen. strim
    // drops the newline that echo adds.
    ret = kstrtoull(strim(buf), 0, &v);
    if (!ret) ret = cft->write_unsigned(css, cft, v);
  } else if (cft->write_signed) {
    long long v;
    ret = kstrtoll(strim(buf), 0, &v);
    if (!ret) ret = cft->write_signed(css, cft, v);
  } else {
    ret = -EINVAL;
  }
  // Callbacks return 0 on success, which becomes the full byte count, so that the writer does not
  // send the rest again.
  return ret ?: (ssize_t)nbytes;
}

static int cgroup_seqfile_show(struct seq_file *sf, void *v) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  struct cgroup_file_type *cft = of_cft(of);
  struct cgroup_css *css = of_css(of);
  // A show callback wins over the numeric readers and is called even when the state is null, so it
  // has to cope with that itself. The numeric readers get a state that is known to be there.
  if (cft->show) return cft->show(sf, v);
  if (!css) return -ENODEV;
  if (cft->read_unsigned)
    seq_printf(sf, "%llu\n", (unsigned long long)cft->read_unsigned(css, cft));
  else if (cft->read_signed)
    seq_printf(sf, "%lld\n", (long long)cft->read_signed(css, cft));
  else
    return -EINVAL;
  return 0;
}

// Reached only through cgroup_kf_ops, which cgroup_init_cftypes picks when walk_start is set,
// hence no null test. A type with walk_start must also supply walk_next; walk_stop is optional.
static void *cgroup_seqfile_start(struct seq_file *sf, loff_t *ppos) {
  return of_cft(kernfs_handle_of_seq(sf))->walk_start(sf, ppos);
}
static void *cgroup_seqfile_next(struct seq_file *sf, void *v, loff_t *ppos) {
  return of_cft(kernfs_handle_of_seq(sf))->walk_next(sf, v, ppos);
}
static void cgroup_seqfile_stop(struct seq_file *sf, void *v) {
  struct cgroup_file_type *cft = of_cft(kernfs_handle_of_seq(sf));
  if (cft->walk_stop) cft->walk_stop(sf, v);
}

static unsigned int cgroup_file_poll(struct kernfs_file_handle *of, struct poll_table *pt) {
  struct cgroup_file_type *cft = of_cft(of);
  if (cft->poll) return cft->poll(of, pt);
  return kernfs_default_poll(of, pt);
}

static struct kernfs_file_ops cgroup_kf_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .seq_start = cgroup_seqfile_start,
    .seq_next = cgroup_seqfile_next,
    .seq_stop = cgroup_seqfile_stop,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
};

// Used for files that print in a single show call. Leaving out the start, next and stop callbacks
// is the only difference from cgroup_kf_ops.
static struct kernfs_file_ops cgroup_kf_single_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
};

// ---- adding and removing files -----------------------------------------------------------

static char *cgroup_file_name(struct cgroup *cgrp, const struct cgroup_file_type *cft, char *buf) {
  struct cgroup_subsys *ss = cft->controller;
  // A controller file is prefixed with the controller's name: a type "max" of controller "pids"
  // becomes "pids.max". Core files, types with CFTYPE_NO_PREFIX and hierarchies with the noprefix
  // flag use the bare name. Adding and removing both build the name here, so the inputs must not
  // change while the file exists.
  if (ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->hierarchy->flags & CGRP_ROOT_NOPREFIX)) {
    const char *dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";
    snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg, cgroup_on_dfl(cgrp) ? ss->name : ss->v1_name, cft->name);
  } else {
    strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
  }
  return buf;
}

// Derives the permission bits from the callbacks present. A file with show and write gets 0444 |
// 0200 = 0644; with CFTYPE_WORLD_WRITABLE it gets 0666. walk_start alone adds no read bit, so a
// walked file needs show as well.
static u16 cgroup_file_mode(const struct cgroup_file_type *cft) {
  u16 mode = 0;
  if (cft->read_unsigned || cft->read_signed || cft->show) mode |= 0444;
  if (cft->write_unsigned || cft->write_signed || cft->write) mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
  return mode;
}

// Offset 0 means the file has no notice slot. The offset is counted from the state, yet
// cgroup_base_files gives offsets within struct cgroup, so own_state has to stay at the very start
// of that structure.
static struct cgroup_file_slot *cgroup_file_slot_of(struct cgroup_css *css, const struct cgroup_file_type *cft) {
  return cft->slot_offset ? (struct cgroup_file_slot *)((char *)css + cft->slot_offset) : nullptr;
}

static void cgroup_file_notice_timer_fn(struct wheel_timer *timer);

// Makes one control file in the group's directory. The type is stored as the node's owner data,
// which is where of_cft finds it again, so the type array must outlive the file.
static int cgroup_add_file(struct cgroup_css *css, struct cgroup *cgrp, struct cgroup_file_type *cft) {
  char name[CGROUP_FILE_NAME_MAX];
  struct kernfs_node *kn = kernfs_make_file(cgrp->dir_node, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft), 0,
                                            0, 0, cft->file_ops, cft, nullptr);
  if (IS_ERR(kn)) return (int)PTR_ERR(kn);
  const struct cred *cred = current_cred();
  // When a user other than root makes the group, its control files are handed to that user;
  // otherwise the owner-only write bit would shut the creator out.
  if (cred->fsuid || cred->fsgid) {
    struct attr_request attr = kernfs_owner_request(cred->fsuid, cred->fsgid);
    int ret = kernfs_set_attrs(kn, &attr);
    if (ret) {
      kernfs_remove_node(kn);
      return ret;
    }
  }
  struct cgroup_file_slot *slot = cgroup_file_slot_of(css, cft);
  if (slot) {
    // The timer is set up before the node is published below, since cgroup_file_notice_step may
    // arm it as soon as it sees a node. Publishing last also means that a failure above leaves no
    // slot pointing at a removed node.
    init_timer_key(&slot->notice_timer, cgroup_file_notice_timer_fn, 0, "cgroup_file_notice", nullptr);
    unsigned long flags;
    spin_lock_irqsave(&cgroup_file_notice_lock, flags);
    slot->node = kn;
    spin_unlock_irqrestore(&cgroup_file_notice_lock, flags);
  }
  return 0;
}

static void cgroup_rm_file(struct cgroup_css *css, struct cgroup *cgrp, const struct cgroup_file_type *cft) {
  struct cgroup_file_slot *slot = cgroup_file_slot_of(css, cft);
  if (slot) {
    unsigned long flags;
    spin_lock_irqsave(&cgroup_file_notice_lock, flags);
    // Clearing the node under the lock comes before the timer is deleted and the file removed: a
    // notice or timer callback that gets the lock later sees null and returns without touching the
    // node.
    slot->node = nullptr;
    spin_unlock_irqrestore(&cgroup_file_notice_lock, flags);
    del_timer(&slot->notice_timer);
  }
  char name[CGROUP_FILE_NAME_MAX];
  kernfs_remove_child(cgrp->dir_node, cgroup_file_name(cgrp, cft, name), nullptr);
}

// Decides by hierarchy version, position and debug setting whether a type applies to this group.
// Adding and removing ask the same question, so a file that was never made is not looked for at
// removal. The root is recognised by having no parent.
static bool cgroup_file_skipped(struct cgroup *cgrp, const struct cgroup_file_type *cft) {
  if ((cft->flags & CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp)) return true;
  if ((cft->flags & CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp)) return true;
  if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp)) return true;
  if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp)) return true;
  if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug_files) return true;
  return false;
}

// Adds or removes every applicable file of one array, which ends at the first empty name. An add
// either completes or undoes itself, so callers only have to undo earlier arrays.
static int cgroup_addrm_files(struct cgroup_css *css, struct cgroup *cgrp, struct cgroup_file_type *cfts, bool is_add) {
  struct cgroup_file_type *cft, *cft_end = nullptr;
  int ret = 0;
restart:
  for (cft = cfts; cft != cft_end && cft->name[0]; cft++) {
    if (cgroup_file_skipped(cgrp, cft)) continue;
    if (is_add) {
      ret = cgroup_add_file(css, cgrp, cft);
      if (ret) {
        pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
        // Turns the loop into a removal that stops just before the failed entry. If entry 2 fails,
        // the second pass removes entries 0 and 1 and ends at 2. The removal branch does not write
        // ret, so the error survives.
        cft_end = cft;
        is_add = false;
        goto restart;
      }
    } else {
      cgroup_rm_file(css, cgrp, cft);
    }
  }
  // The error of the file that could not be made, after the ones made
  // before it were taken away again.
  return ret;
}

extern struct cgroup_file_type cgroup_base_files[];

// Makes all files of one state: the core set for a group's own state, or each registered array of
// the controller. CSS_VISIBLE is set only after everything succeeded, and makes a repeated call do
// nothing.
int css_populate_dir(struct cgroup_css *css) {
  struct cgroup *cgrp = css->group;
  if (css->flags & CSS_VISIBLE) return 0;
  if (!css->controller) {
    int ret = cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup_v1_base_files, true);
    if (ret) return ret;
  } else {
    struct cgroup_file_type *cfts;
    list_for_each_entry(cfts, &css->controller->file_arrays, array_link) {
      int ret = cgroup_addrm_files(css, cgrp, cfts, true);
      if (ret) {
        struct cgroup_file_type *undo;
        list_for_each_entry(undo, &css->controller->file_arrays, array_link) {
          // The array that failed has already cleaned up after itself, so the undo stops in front
          // of it and covers only the arrays completed earlier.
          if (undo == cfts) break;
          cgroup_addrm_files(css, cgrp, undo, false);
        }
        return ret;
      }
    }
  }
  css->flags |= CSS_VISIBLE;
  return 0;
}

void css_clear_dir(struct cgroup_css *css) {
  struct cgroup *cgrp = css->group;
  if (!(css->flags & CSS_VISIBLE)) return;
  // Cleared up front, so that cgroup_apply_cftypes skips this state from now on and a later
  // css_populate_dir can make the files again.
  css->flags &= ~CSS_VISIBLE;
  if (!css->controller) {
    cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup_v1_base_files, false);
  } else {
    struct cgroup_file_type *cfts;
    list_for_each_entry(cfts, &css->controller->file_arrays, array_link) cgroup_addrm_files(css, cgrp, cfts, false);
  }
}

// ---- registering controller files --------------------------------------------------------

static void cgroup_exit_cftypes(struct cgroup_file_type *cfts) {
  for (struct cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
    // Only private copies made for a special write limit are freed. The two shared tables are
    // static and must never reach kfree.
    if (cft->file_ops && cft->file_ops != &cgroup_kf_ops && cft->file_ops != &cgroup_kf_single_ops)
      kfree(cft->file_ops);
    cft->file_ops = nullptr;
    cft->controller = nullptr;
    // Takes back the version flags that the v1 and v2 add functions set, so the array can be
    // registered anew.
    cft->flags &= ~(CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_DFL);
  }
}

// Prepares an array for use by binding each type to its controller and its file operations. The
// core files pass a null controller, which of_css reads as the group's own state.
static int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cgroup_file_type *cfts) {
  for (struct cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
    WARN_ON(cft->controller || cft->file_ops);
    struct kernfs_file_ops *kf_ops = cft->walk_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
    // The write limit lives in the operations table, so a type with a limit other than PAGE_SIZE
    // needs a table of its own. cgroup_exit_cftypes frees that copy.
    if (cft->write_limit && cft->write_limit != PAGE_SIZE) {
      kf_ops = (struct kernfs_file_ops *)kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL);
      if (!kf_ops) {
        // The whole array can be passed here although later entries are not set up yet: their
        // file_ops is still null and nothing is freed for them.
        cgroup_exit_cftypes(cfts);
        return -ENOMEM;
      }
      kf_ops->atomic_write_len = cft->write_limit;
    }
    cft->file_ops = kf_ops;
    cft->controller = ss;
  }
  return 0;
}

// Adds or removes one array in every group that already shows the controller's files. It takes the
// controller from the first entry and uses it without a test, so it suits controller arrays but
// not the core files. Callers hold cgroup_tree_lock.
static int cgroup_apply_cftypes(struct cgroup_file_type *cfts, bool is_add) {
  struct cgroup_subsys *ss = cfts[0].controller;
  struct cgroup_css *root = initial_state_set.states[ss->id];
  struct cgroup_css *css;
  int ret = 0;
  for (css = css_next_descendant_pre(nullptr, root); css; css = css_next_descendant_pre(css, root)) {
    // A state that is not visible yet is passed over; it gets this array from css_populate_dir,
    // which walks the controller's file_arrays.
    if (cgroup_is_dead(css->group) || !(css->flags & CSS_VISIBLE)) continue;
    ret = cgroup_addrm_files(css, css->group, cfts, is_add);
    if (ret) break;
  }
  // New files are activated in one go, after every group has them, and not at all when one of them
  // failed.
  if (is_add && !ret) kernfs_activate_subtree(root->group->dir_node);
  return ret;
}

// Registers an array for a controller and makes its files in all existing groups, or leaves no
// trace on error. A disabled controller or an empty array counts as success but is not set up, so
// a later cgroup_control_files_remove on it returns -ENOENT.
int cgroup_control_files_add(struct cgroup_subsys *ss, struct cgroup_file_type *cfts) {
  if (!cgroup_subsys_enabled(ss->id) || !cfts || !cfts[0].name[0]) return 0;
  int ret = cgroup_init_cftypes(ss, cfts);
  if (ret) return ret;
  mutex_lock(&cgroup_tree_lock);
  // Joins the list before the files are made and under the same lock, so that groups shown later
  // pick the array up too.
  list_add_tail(&cfts->array_link, &ss->file_arrays);
  ret = cgroup_apply_cftypes(cfts, true);
  if (ret) {
    // The add may have stopped halfway through the tree. The removal still visits all visible
    // groups, and cgroup_rm_file ignores the result for files that were never made.
    cgroup_apply_cftypes(cfts, false);
    list_del(&cfts->array_link);
    cgroup_exit_cftypes(cfts);
  }
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

// The flag is set before registering because cgroup_file_skipped reads it while the files are
// being made. From then on no version-1 hierarchy gets these files.
int cgroup_control_files_add_v2(struct cgroup_subsys *ss, struct cgroup_file_type *cfts) {
  for (struct cgroup_file_type *cft = cfts; cft && cft->name[0]; cft++) cft->flags |= CFTYPE_ONLY_ON_DFL;
  return cgroup_control_files_add(ss, cfts);
}

int cgroup_control_files_add_v1(struct cgroup_subsys *ss, struct cgroup_file_type *cfts) {
  for (struct cgroup_file_type *cft = cfts; cft && cft->name[0]; cft++) cft->flags |= CFTYPE_NOT_ON_DFL;
  return cgroup_control_files_add(ss, cfts);
}

int cgroup_control_files_remove(struct cgroup_file_type *cfts) {
  // A null controller means that the array is not registered at present: it never was, its
  // controller was disabled, or it has been removed already.
  if (!cfts || !cfts[0].controller) return -ENOENT;
  mutex_lock(&cgroup_tree_lock);
  cgroup_apply_cftypes(cfts, false);
  list_del(&cfts->array_link);
  // Must follow the removal of the files and the unlinking, because both steps still use the
  // controller and operations stored in the types.
  cgroup_exit_cftypes(cfts);
  mutex_unlock(&cgroup_tree_lock);
  return 0;
}

// ---- change notices ----------------------------------------------------------------------

static void cgroup_file_notice_step(struct cgroup_file_slot *slot) {
  // The file is gone or was never made, so there is nobody to wake.
  if (!slot->node) return;
  unsigned long now = jiffies;
  unsigned long last = slot->last_notice;
  // Limits how often a file wakes its pollers. With the last notice at jiffy 100, a change at 100
  // or 101 only arms the timer for 101, while one at 102 notifies at once. Several changes in that
  // window share one delayed notice, so the last of them is not lost.
  if (time_in_range(now, last, last + 1)) {
    unsigned long expires = last + 1;
    if (!timer_pending(&slot->notice_timer) || time_before(expires, slot->notice_timer.expires))
      mod_timer(&slot->notice_timer, expires);
  } else {
    kernfs_notify(slot->node);
    slot->last_notice = now;
  }
}

void cgroup_file_changed_notify(struct cgroup_file_slot *slot) {
  unsigned long flags;
  spin_lock_irqsave(&cgroup_file_notice_lock, flags);
  cgroup_file_notice_step(slot);
  spin_unlock_irqrestore(&cgroup_file_notice_lock, flags);
}

// Goes through the same path as a fresh change, so the rate limit and the test for a removed file
// apply here too.
static void cgroup_file_notice_timer_fn(struct wheel_timer *timer) {
  cgroup_file_changed_notify(container_of(timer, struct cgroup_file_slot, notice_timer));
}

// Wakes the readers of "cgroup.events", whose slot is the one named in cgroup_base_files.
void cgroup_populated_notify(struct cgroup *cgrp) {
  cgroup_file_changed_notify(&cgrp->events_file_slot);
}

// ---- the core files ----------------------------------------------------------------------

static int cgroup_type_show(struct seq_file *sf, void *v) {
  struct cgroup *cgrp = seq_cgroup(sf);
  // The order of the tests decides the answer. A threaded group is reported as such first, and an
  // invalid domain is named before the thread-root test could call it "domain threaded".
  if (cgroup_is_threaded(cgrp))
    seq_puts(sf, "threaded\n");
  else if (!cgroup_is_valid_domain(cgrp))
    seq_puts(sf, "domain invalid\n");
  else if (cgroup_is_thread_root(cgrp))
    seq_puts(sf, "domain threaded\n");
  else
    seq_puts(sf, "domain\n");
  return 0;
}

// Turns a domain group into a threaded one under its parent's domain; there is no way back through
// this file. The parent is used without a test because "cgroup.type" does not exist in the root
// group. Repeating the request on a threaded group succeeds without change.
static int cgroup_enable_threaded(struct cgroup *cgrp) {
  struct cgroup *parent = cgroup_parent(cgrp);
  struct cgroup *dom_cgrp = parent->domain;
  if (cgroup_is_threaded(cgrp)) return 0;
  // The group must hold no tasks anywhere below it and must not pass on controllers that work only
  // on domains, since threaded groups cannot carry those.
  if (cgroup_is_populated(cgrp) || (cgrp->child_control & ~cgrp_dfl_threaded_mask)) return -EOPNOTSUPP;
  if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp)) return -EOPNOTSUPP;
  // Saved before any domain pointer changes, so that cgroup_control_finish, which is told the
  // result, has the earlier state to work from.
  cgroup_control_save(cgrp);
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  for (d_css = css_next_descendant_pre(nullptr, &cgrp->own_state); d_css;
       d_css = css_next_descendant_pre(d_css, &cgrp->own_state)) {
    dsct = d_css->group;
    if (cgroup_is_dead(dsct)) continue;
    // Descendants that are already threaded followed this group's domain and must now follow the
    // new one. Descendants that are still domains keep their own, which no longer fits below a
    // threaded parent; these are the ones for "domain invalid".
    if (dsct == cgrp || cgroup_is_threaded(dsct)) dsct->domain = dom_cgrp;
  }
  int ret = cgroup_control_apply(cgrp);
  // Counted only on success, so a failed attempt leaves the parent's number of threaded children
  // alone.
  if (!ret) parent->threaded_children++;
  cgroup_control_finish(cgrp, ret);
  return ret;
}

static ssize_t cgroup_type_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  // "threaded" is the only word accepted. Checking it first means a bad string is refused without
  // taking the lock.
  if (strcmp(strim(buf), "threaded")) return -EINVAL;
  struct cgroup *cgrp = cgroup_lock_live_node(of->node, true);
  if (!cgrp) return -ENOENT;
  int ret = cgroup_enable_threaded(cgrp);
  cgroup_unlock_node(of->node);
  return ret ?: (ssize_t)nbytes;
}

static void cgroup_print_mask(struct seq_file *sf, u16 mask) {
  bool first = true;
  struct cgroup_subsys *ss;
  int i;
  for_each_subsys_which(ss, i, mask) {
    seq_printf(sf, first ? "%s" : " %s", ss->name);
    first = false;
  }
  // An empty mask prints nothing at all, not even an empty line.
  if (!first) seq_putc(sf, '\n');
}

// Lists what this group may use, as cgroup_control works it out. "cgroup.subtree_control" shows
// child_control, the part of it handed on to the children.
static int cgroup_controllers_show(struct seq_file *sf, void *v) {
  cgroup_print_mask(sf, cgroup_control(seq_cgroup(sf)));
  return 0;
}

static int cgroup_subtree_control_show(struct seq_file *sf, void *v) {
  cgroup_print_mask(sf, seq_cgroup(sf)->child_control);
  return 0;
}

// Checks whether new controllers may be switched on for the children of this group. Switching off
// alone passes at once, because enable is then 0. The caller has already dropped controllers that
// were on, so they cannot cause a refusal.
static int cgroup_vet_subtree_control_enable(struct cgroup *cgrp, u16 enable) {
  u16 domain_enable = enable & ~cgrp_dfl_threaded_mask;
  if (!enable) return 0;
  if (!cgroup_is_valid_domain(cgrp->domain)) return -EOPNOTSUPP;
  // Mixable groups may have tasks and controlled children side by side, so the rules below do not
  // concern them.
  if (cgroup_is_mixable(cgrp)) return 0;
  if (domain_enable) {
    // Domain controllers cannot be handed on inside a threaded subtree, neither from its root nor
    // from a group within it.
    if (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp)) return -EOPNOTSUPP;
  } else {
    // With threaded controllers only, tasks in the group itself are acceptable where a threaded
    // subtree exists or could begin, so the busy test is left out.
    if (cgroup_can_be_thread_root(cgrp) || cgroup_is_threaded(cgrp)) return 0;
  }
  // Elsewhere, tasks in the group itself would compete with its children for the controller.
  // populated_sets counts the group's own sets, so tasks in descendants do not matter here.
  if (cgrp->populated_sets) return -EBUSY;
  return 0;
}

static ssize_t cgroup_subtree_control_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  u16 enable = 0, disable = 0;
  buf = strim(buf);
  char *tok;
  // Parses words such as "+memory -pids" into two masks before any lock is taken. The last mention
  // of a controller wins: "+pids -pids" leaves only the disable bit. One unknown word refuses the
  // whole write, so nothing is applied in part.
  while ((tok = strsep(&buf, " "))) {
    // Two spaces in a row give an empty token, which is skipped instead of being taken for a bad
    // word.
    if (!*tok) continue;
    bool found = false;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
      struct cgroup_subsys *ss = cgroup_subsys[i];
      // Disabled and inhibited controllers are treated as unknown, so naming one ends in -EINVAL.
      // The first character of the token is the sign, hence tok + 1.
      if (!ss || !cgroup_subsys_enabled(i) || (cgrp_dfl_inhibit_mask & (1u << i)) || strcmp(tok + 1, ss->name))
        continue;
      if (*tok == '+') {
        enable |= (u16)(1u << i);
        disable &= (u16)~(1u << i);
      } else if (*tok == '-') {
        disable |= (u16)(1u << i);
        enable &= (u16)~(1u << i);
      } else {
        return -EINVAL;
      }
      found = true;
      break;
    }
    if (!found) return -EINVAL;
  }

  struct cgroup *cgrp = cgroup_lock_live_node(of->node, true);
  if (!cgrp) return -ENODEV;
  int ret = 0;
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    u16 bit = (u16)(1u << i);
    if (enable & bit) {
      // Already on, so the bit is dropped. If nothing is left in either mask, the write succeeds
      // without touching the hierarchy.
      if (cgrp->child_control & bit) {
        enable &= (u16)~bit;
        continue;
      }
      // A group can pass on only what it has itself, so the parent must enable a controller before
      // this group can.
      if (!(cgroup_control(cgrp) & bit)) {
        ret = -ENOENT;
        goto out_unlock;
      }
    } else if (disable & bit) {
      if (!(cgrp->child_control & bit)) {
        disable &= (u16)~bit;
        continue;
      }
      struct cgroup_css *child;
      list_for_each_entry(child, &cgrp->own_state.child_list, sibling_link) {
        // A live child still hands the controller to its own children, so it cannot be withdrawn
        // here. Controllers have to be switched off from the bottom up.
        if (!cgroup_is_dead(child->group) && (child->group->child_control & bit)) {
          ret = -EBUSY;
          goto out_unlock;
        }
      }
    }
  }
  // ret is still 0 here, so a write that asks for the present state reports full success.
  if (!enable && !disable) goto out_unlock;
  ret = cgroup_vet_subtree_control_enable(cgrp, enable);
  if (ret) goto out_unlock;
  cgroup_control_save(cgrp);
  // The masks share no bit. With child_control 0101, enable 0010 and disable 0100 the result is
  // 0011.
  cgrp->child_control = (u16)((cgrp->child_control | enable) & ~disable);
  ret = cgroup_control_apply(cgrp);
  // Called on success and failure alike, as the counterpart of cgroup_control_save, and told by
  // ret which of the two it was.
  cgroup_control_finish(cgrp, ret);
  kernfs_activate_subtree(cgrp->dir_node);
out_unlock:
  cgroup_unlock_node(of->node);
  return ret ?: (ssize_t)nbytes;
}

// Both lines come from one file with one slot, so a poller that is woken has to read it again to
// learn which value changed.
static int cgroup_events_show(struct seq_file *sf, void *v) {
  struct cgroup *cgrp = seq_cgroup(sf);
  seq_printf(sf, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
  seq_printf(sf, "frozen %d\n", (cgrp->flags & CGRP_FROZEN) ? 1 : 0);
  return 0;
}

static int cgroup_limit_show(struct seq_file *sf, int value) {
  if (value == CGROUP_LIMIT_MAX)
    seq_puts(sf, "max\n");
  else
    seq_printf(sf, "%d\n", value);
  return 0;
}

static int cgroup_max_descendants_show(struct seq_file *sf, void *v) {
  return cgroup_limit_show(sf, READ_ONCE(seq_cgroup(sf)->descendant_limit));
}
static int cgroup_max_depth_show(struct seq_file *sf, void *v) {
  return cgroup_limit_show(sf, READ_ONCE(seq_cgroup(sf)->depth_limit));
}

// Shared by both limits; depth picks the field. "max" stands for no limit and negative numbers
// give -ERANGE. The value is only stored: no existing group is checked against it here, so a limit
// below the present count is accepted.
static ssize_t cgroup_limit_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, bool depth) {
  int value;
  buf = strim(buf);
  if (!strcmp(buf, "max")) {
    value = CGROUP_LIMIT_MAX;
  } else {
    int ret = kstrtoint(buf, 0, &value);
    if (ret) return ret;
    if (value < 0) return -ERANGE;
  }
  // Parsing comes before the lock, so malformed input never takes it. A null result means that the
  // group is no longer live.
  struct cgroup *cgrp = cgroup_lock_live_node(of->node, false);
  if (!cgrp) return -ENOENT;
  if (depth)
    cgrp->depth_limit = value;
  else
    cgrp->descendant_limit = value;
  cgroup_unlock_node(of->node);
  return (ssize_t)nbytes;
}
static ssize_t cgroup_max_descendants_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup_limit_write(of, buf, nbytes, false);
}
static ssize_t cgroup_max_depth_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup_limit_write(of, buf, nbytes, true);
}

static int cgroup_stat_show(struct seq_file *sf, void *v) {
  struct cgroup *cgrp = seq_cgroup(sf);
  seq_printf(sf, "nr_descendants %d\n", cgrp->descendant_count);
  seq_printf(sf, "nr_dying_descendants %d\n", cgrp->dying_descendant_count);
  return 0;
}

static int cgroup_freeze_show(struct seq_file *sf, void *v) {
  // Shows what was asked for, not whether the tasks have stopped yet; the "frozen" line of
  // "cgroup.events" tells that.
  seq_printf(sf, "%d\n", seq_cgroup(sf)->freeze_state.freeze_requested ? 1 : 0);
  return 0;
}

static ssize_t cgroup_freeze_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  int freeze;
  int ret = kstrtoint(strim(buf), 0, &freeze);
  if (ret) return ret;
  if (freeze < 0 || freeze > 1) return -ERANGE;
  struct cgroup *cgrp = cgroup_lock_live_node(of->node, false);
  if (!cgrp) return -ENOENT;
  cgroup_freeze_set(cgrp, freeze);
  cgroup_unlock_node(of->node);
  return (ssize_t)nbytes;
}

static int cpu_stat_show(struct seq_file *sf, void *v) {
  struct cgroup *cgrp = seq_cgroup(sf);
  cgroup_cputime_show(sf);
  struct cgroup_subsys *cpu = cgroup_subsys[cpu_cgrp_id];
  if (cpu && cpu->state_extra_stats_show) {
    struct cgroup_css *css = cgroup_effective_css_get(cgrp, cpu);
    int ret = 0;
    // Without a cpu state of its own, a group is served by an ancestor's state. The extra numbers
    // would then be the ancestor's, so they are left out. The reference is dropped either way.
    if (css->group == cgrp) ret = cpu->state_extra_stats_show(sf, css);
    css_put(css);
    return ret;
  }
  return 0;
}

// "cgroup.procs" and "cgroup.threads".
static void *cgroup_procs_next(struct seq_file *sf, void *v, loff_t *pos) {
  struct cgroup_open_context *ctx = of_context(kernfs_handle_of_seq(sf));
  // cgroup_procs_start_flags calls this with a null position to fetch the first task, which must
  // not count as a step forward.
  if (pos) (*pos)++;
  return css_task_walk_next(&ctx->walk);
}

// Starts, restarts or resumes the walk over a group's tasks. The walk is kept in the open context,
// so it lasts across several reads of one descriptor and ends in cgroup_procs_release.
static void *cgroup_procs_start_flags(struct seq_file *sf, loff_t *pos, unsigned int walk_flags) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  struct cgroup *cgrp = seq_cgroup(sf);
  struct cgroup_open_context *ctx = of_context(of);
  if (!ctx->walk_started) {
    // No walk exists yet, so there is nothing that a position other than 0 could refer to.
    if (WARN_ON_ONCE(*pos)) return ERR_PTR(-EINVAL);
    css_task_walk_start(&cgrp->own_state, walk_flags, &ctx->walk);
    ctx->walk_started = true;
  } else if (!*pos) {
    // The reader went back to the beginning. The old walk must be ended before the same storage is
    // used for a new one.
    css_task_walk_end(&ctx->walk);
    css_task_walk_start(&cgrp->own_state, walk_flags, &ctx->walk);
  } else {
    // A later read goes on with the task whose line did not fit the
    // previous one; the walk still holds it.
    return ctx->walk.walk_task;
  }
  return cgroup_procs_next(sf, nullptr, nullptr);
}

static void *cgroup_procs_start(struct seq_file *sf, loff_t *pos) {
  struct cgroup *cgrp = seq_cgroup(sf);
  // The process list is refused for a threaded group, whose processes may be spread over several
  // groups; "cgroup.threads" still works there.
  if (cgroup_is_threaded(cgrp)) return ERR_PTR(-EOPNOTSUPP);
  return cgroup_procs_start_flags(sf, pos, CSS_TASK_WALK_PROCS | CSS_TASK_WALK_THREADED);
}
static void *cgroup_threads_start(struct seq_file *sf, loff_t *pos) { return cgroup_procs_start_flags(sf, pos, 0); }

static int cgroup_procs_show(struct seq_file *sf, void *v) {
  // Prints the id as seen from the reader's pid namespace, so the same task can show different
  // numbers to different readers.
  seq_printf(sf, "%d\n", task_pid_vnr((struct task_struct *)v));
  return 0;
}

static void cgroup_procs_release(struct kernfs_file_handle *of) {
  struct cgroup_open_context *ctx = of_context(of);
  // A descriptor that was opened but never read has no walk to end.
  if (ctx && ctx->walk_started) css_task_walk_end(&ctx->walk);
}

// Moves a process, or a single thread when whole is false, into the group that holds the file. The
// group stays locked from the lookup of the task to the end of the move.
static ssize_t cgroup_procs_write_whole(struct kernfs_file_handle *of, char *buf, size_t nbytes, bool whole) {
  struct cgroup_open_context *ctx = of_context(of);
  struct cgroup *dst = cgroup_lock_live_node(of->node, false);
  if (!dst) return -ENODEV;
  bool locked;
  int ret;
  struct task_struct *task = cgroup_move_target_get(buf, whole, &locked);
  // On an error there is no task to put back, so this path skips cgroup_move_target_put.
  if (IS_ERR(task)) {
    ret = (int)PTR_ERR(task);
    goto out_unlock;
  }
  {
    unsigned long flags;
    // The task's state set can change at any time, so the step from task to set to source group is
    // made under state_set_lock.
    spin_lock_irqsave(&state_set_lock, flags);
    struct cgroup *src = task_state_set(task)->v2_group;
    spin_unlock_irqrestore(&state_set_lock, flags);
    // Permission is judged with the credentials of the task that opened the file, together with
    // the namespace saved at open. Passing the descriptor to a more privileged task therefore
    // gains nothing. The writer's own credentials come back before the move is made.
    const struct cred *saved = override_creds(of->file->f_cred);
    ret = cgroup_move_permission(src, dst, of->file->f_path.dentry->d_sb, whole, ctx->ns);
    revert_creds(saved);
  }
  if (!ret) ret = cgroup_task_attach(dst, task, whole);
  // Also reached when permission was refused. The locked flag set by cgroup_move_target_get has to
  // be handed back unchanged.
  cgroup_move_target_put(task, locked);
out_unlock:
  cgroup_unlock_node(of->node);
  return ret ?: (ssize_t)nbytes;
}

static ssize_t cgroup_procs_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup_procs_write_whole(of, buf, nbytes, true);
}
static ssize_t cgroup_threads_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  return cgroup_procs_write_whole(of, buf, nbytes, false);
}

#define CFT(n) .name = n

// The core files of the default hierarchy, closed by an entry with an empty name. The flags carry
// rules that the callbacks rely on: files marked CFTYPE_NOT_ON_ROOT can count on a parent, and
// those marked CFTYPE_NS_DELEGATABLE stay writable at the root of a nested namespace.
struct cgroup_file_type cgroup_base_files[] = {
    {CFT("cgroup.type"), .flags = CFTYPE_NOT_ON_ROOT, .show = cgroup_type_show, .write = cgroup_type_write},
    {CFT("cgroup.procs"), .flags = CFTYPE_NS_DELEGATABLE,
     .slot_offset = __builtin_offsetof(struct cgroup, procs_file_slot), .release = cgroup_procs_release,
     .show = cgroup_procs_show, .walk_start = cgroup_procs_start, .walk_next = cgroup_procs_next,
     .write = cgroup_procs_write},
    {CFT("cgroup.threads"), .flags = CFTYPE_NS_DELEGATABLE, .release = cgroup_procs_release,
     .show = cgroup_procs_show, .walk_start = cgroup_threads_start, .walk_next = cgroup_procs_next,
     .write = cgroup_threads_write},
    {CFT("cgroup.controllers"), .show = cgroup_controllers_show},
    {CFT("cgroup.subtree_control"), .flags = CFTYPE_NS_DELEGATABLE, .show = cgroup_subtree_control_show,
     .write = cgroup_subtree_control_write},
    {CFT("cgroup.events"), .flags = CFTYPE_NOT_ON_ROOT,
     .slot_offset = __builtin_offsetof(struct cgroup, events_file_slot), .show = cgroup_events_show},
    {CFT("cgroup.max.descendants"), .show = cgroup_max_descendants_show, .write = cgroup_max_descendants_write},
    {CFT("cgroup.max.depth"), .show = cgroup_max_depth_show, .write = cgroup_max_depth_write},
    {CFT("cgroup.stat"), .show = cgroup_stat_show},
    {CFT("cgroup.freeze"), .flags = CFTYPE_NOT_ON_ROOT, .show = cgroup_freeze_show, .write = cgroup_freeze_write},
    {CFT("cpu.stat"), .show = cpu_stat_show},
    {},
};

// Has to run before the first group gets its files, because cgroup_add_file passes on the
// operations filled in here.
void __init cgroup_core_files_prepare(void) {
  WARN_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
  WARN_ON(cgroup_init_cftypes(nullptr, cgroup_v1_base_files));
}

// ---- the directory operations ------------------------------------------------------------

static int cgroup_show_options(struct seq_file *sf, struct kernfs_tree *tree) {
  unsigned int flags = cgrp_dfl_root.flags;
  // Each option starts with a comma because it is added to an option list that has already begun.
  if (flags & CGRP_ROOT_NS_DELEGATE) seq_puts(sf, ",nsdelegate");
  if (flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS) seq_puts(sf, ",memory_localevents");
  if (flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT) seq_puts(sf, ",memory_recursiveprot");
  return 0;
}

// Prints the mounted directory relative to the reader's namespace root, so a reader in a nested
// namespace does not see the full path from the real root.
static int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_tree *tree) {
  struct cgroup *tree_root = cgroup_of_node(kernfs_tree_root(tree));
  struct cgroup_hierarchy *hierarchy = tree_root ? tree_root->hierarchy : &cgrp_dfl_root;
  struct cgroup *root = cgroup_ns_root_in(current_cgroup_ns(), hierarchy);
  char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int len = kernfs_path_from_node(kn, root->dir_node, buf, PATH_MAX);
  // A length of PATH_MAX or more means that the path was cut off. It becomes a negative error,
  // which also keeps the shortened text from being printed below.
  if (len >= PATH_MAX) len = -ERANGE;
  if (len > 0) {
    // Blanks, tabs, newlines and backslashes separate or escape fields in the mount tables, so a
    // group name containing them must be escaped.
    seq_escape(sf, buf, " \t\n\\");
    len = 0;
  }
  kfree(buf);
  return len;
}

static int cgroup_kf_mkdir(struct kernfs_node *parent, const char *name, u16 mode) {
  return cgroup_dir_create(parent, name, mode);
}
static int cgroup_kf_rmdir(struct kernfs_node *kn) { return cgroup_dir_remove(kn); }

int cgroup_show_path_op(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_tree *tree) {
  return cgroup_show_path(sf, kn, tree);
}

const struct kernfs_tree_ops cgroup_dfl_tree_ops = {
    .show_options = cgroup_show_options,
    .mkdir = cgroup_kf_mkdir,
    .rmdir = cgroup_kf_rmdir,
    .rename = nullptr,
    .show_path = cgroup_show_path,
};

// ---- the "cgroup2" filesystem ------------------------------------------------------------

enum { Opt_nsdelegate, Opt_memory_localevents, Opt_memory_recursiveprot };

static const struct fs_parameter_spec cgroup2_fs_parameters[] = {
    fsparam_flag("nsdelegate", Opt_nsdelegate),
    fsparam_flag("memory_localevents", Opt_memory_localevents),
    fsparam_flag("memory_recursiveprot", Opt_memory_recursiveprot),
    {},
};

// Options are only collected in the mount context. They take effect in cgroup_get_tree or
// cgroup_reconfigure, so a mount that fails later changes no flags.
static int cgroup2_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  struct fs_parse_result result;
  int opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
  if (opt < 0) return opt;
  switch (opt) {
  case Opt_nsdelegate:
    ctx->flags |= CGRP_ROOT_NS_DELEGATE;
    return 0;
  case Opt_memory_localevents:
    ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
    return 0;
  case Opt_memory_recursiveprot:
    ctx->flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
    return 0;
  }
  return -EINVAL;
}

static void apply_cgroup_root_flags(unsigned int root_flags) {
  // All mounts share the one default hierarchy, so a mount made inside a nested namespace must not
  // change its options. Such a request is ignored without an error.
  if (current_cgroup_ns() != &initial_cgroup_ns) return;
  const unsigned int mask = CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS | CGRP_ROOT_MEMORY_RECURSIVE_PROT;
  // The three options are replaced as a set. Remounting with only memory_localevents therefore
  // switches off an nsdelegate given earlier. Flags outside the mask are kept.
  cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~mask) | (root_flags & mask);
  cgroup_memory_recursive_prot = root_flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT;
}

static int cgroup_reconfigure(struct fs_context *fc) {
  apply_cgroup_root_flags(cgroup_fc2context(fc)->flags);
  return 0;
}

// Does the part of mounting common to both filesystem types. The caller sets ctx->hierarchy and
// takes a reference on its root group first; this function disposes of that reference when no new
// superblock was made.
int cgroup_do_get_tree(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  ctx->kfc.magic = fc->fs_type == &cgroup2_fs_type ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
  ctx->kfc.tree = ctx->hierarchy->file_tree;
  int ret = kernfs_mount_get_tree(fc);
  // In a nested namespace the mount must start at the namespace's root group, so the root dentry
  // is exchanged for that group's directory.
  if (!ret && ctx->ns != &initial_cgroup_ns) {
    struct cgroup *cgrp = cgroup_ns_root_in(ctx->ns, ctx->hierarchy);
    struct super_block *sb = fc->root->d_sb;
    struct dentry *nsdentry = kernfs_node_to_dentry(cgrp->dir_node, sb);
    dput(fc->root);
    // Without that dentry the mount cannot go on, so the superblock obtained above is released and
    // fc->root becomes null.
    if (IS_ERR(nsdentry)) {
      deactivate_locked_super(sb);
      ret = (int)PTR_ERR(nsdentry);
      nsdentry = nullptr;
    }
    fc->root = nsdentry;
  }
  // A new superblock keeps the caller's reference, and cgroup_kill_sb drops it for version-1
  // hierarchies. An existing superblock already has its own, so the extra one goes back here.
  if (!ctx->kfc.new_sb_created) cgroup_put(&ctx->hierarchy->root_group);
  return ret;
}

static int cgroup_get_tree(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  // From here on cgroup_proc_show prints a line for the default hierarchy, which it leaves out
  // until then.
  v2_mounted_once = true;
  ctx->hierarchy = &cgrp_dfl_root;
  cgroup_get(&cgrp_dfl_root.root_group);
  int ret = cgroup_do_get_tree(fc);
  if (!ret) apply_cgroup_root_flags(ctx->flags);
  return ret;
}

void cgroup_fs_context_free(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = cgroup_fc2context(fc);
  // The kernfs part is embedded in the context, so it is released before the context itself is
  // freed.
  kernfs_mount_request_free(fc);
  if (ctx->ns) cgroup_ns_put(ctx->ns);
  kfree(ctx->name);
  kfree(ctx->release_agent);
  kfree(ctx);
}

static const struct fs_context_callbacks cgroup2_context_ops = {
    .free = cgroup_fs_context_free,
    .parse_param = cgroup2_parse_param,
    .get_tree = cgroup_get_tree,
    .reconfigure = cgroup_reconfigure,
};

// Serves both filesystem types; the callbacks chosen below decide which options are understood.
static int cgroup_init_fs_context(struct fs_context *fc) {
  struct cgroup_mount_context *ctx = (struct cgroup_mount_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->ns = cgroup_ns_get(current_cgroup_ns());
  fc->fs_private = ctx;
  fc->ops = fc->fs_type == &cgroup2_fs_type ? &cgroup2_context_ops : &cgroup1_context_ops;
  // The mount is tied to the user namespace that owns the cgroup namespace, which may differ from
  // the one of the mounting task. The reference held before is given up for a new one.
  put_user_ns(fc->user_ns);
  fc->user_ns = get_user_ns(ctx->ns->userns);
  fc->global = true;
  return 0;
}

// The default hierarchy is never destroyed.  A version-1 hierarchy
// without groups loses its base reference here, so that it goes once its
// last user does; one with groups lives on and can be mounted again.  A
// group already removed counts as gone: it stays among the root's children
// only until its deferred release, and the hierarchy it holds follows it then.
static void cgroup_kill_sb(struct super_block *sb) {
  // Looked up before kernfs_mount_kill, after which the superblock can no longer be asked for its
  // tree.
  struct cgroup *root_cgrp = cgroup_of_node(kernfs_tree_root(kernfs_tree_of_superblock(sb)));
  bool v1 = root_cgrp && root_cgrp->hierarchy != &cgrp_dfl_root;
  if (v1) {
    mutex_lock(&cgroup_tree_lock);
    // The reference can be killed only once, so one that is already dying is left alone. The test
    // and the kill happen under a single hold of the tree lock.
    if (!css_online_children_exist(&root_cgrp->own_state) && !percpu_ref_is_dying(&root_cgrp->own_state.refs))
      percpu_ref_kill(&root_cgrp->own_state.refs);
    mutex_unlock(&cgroup_tree_lock);
  }
  kernfs_mount_kill(sb);
  // Drops the mount's own reference last, because it may be the one that lets the hierarchy go.
  if (v1) cgroup_put(root_cgrp);
}

struct fs_type cgroup_fs_type = {
    .name = "cgroup",
    .flags = fs_type_userns_mountable,
    .init_fs_context = cgroup_init_fs_context,
    .parameters = cgroup1_fs_parameters,
    .kill_sb = cgroup_kill_sb,
};

struct fs_type cgroup2_fs_type = {
    .name = "cgroup2",
    .flags = fs_type_userns_mountable,
    .init_fs_context = cgroup_init_fs_context,
    .parameters = cgroup2_fs_parameters,
    .kill_sb = cgroup_kill_sb,
};

// /sys/kernel/cgroup.
static ssize_t cgroup_delegate_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf) {
  static const char *const core[] = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control"};
  ssize_t ret = 0;
  // These names repeat the types marked CFTYPE_NS_DELEGATABLE in cgroup_base_files, so a change to
  // those flags has to be made here as well.
  for (const char *name : core) ret += snprintf(buf + ret, PAGE_SIZE - (size_t)ret, "%s\n", name);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    struct cgroup_subsys *ss = cgroup_subsys[i];
    if (!ss || !ss->v2_files) continue;
    for (struct cgroup_file_type *cft = ss->v2_files; cft->name[0]; cft++) {
      if (!(cft->flags & CFTYPE_NS_DELEGATABLE)) continue;
      // The 3 covers the dot, the newline and the final zero byte. For names of 6 and 7 letters in
      // a 4096-byte page, the list stops once 4080 bytes are used, so no line is ever cut in half.
      if ((size_t)ret >= PAGE_SIZE - strlen(ss->name) - strlen(cft->name) - 3) {
        WARN(1, "cgroup: delegate file list too long\n");
        return ret;
      }
      ret += snprintf(buf + ret, PAGE_SIZE - (size_t)ret, "%s.%s\n", ss->name, cft->name);
    }
  }
  return ret;
}

static ssize_t cgroup_features_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf) {
  return snprintf(buf, PAGE_SIZE, "nsdelegate\nmemory_localevents\nmemory_recursiveprot\n");
}

static struct kobject_attribute cgroup_delegate_attr = {{"delegate", 0444}, cgroup_delegate_show, nullptr};
static struct kobject_attribute cgroup_features_attr = {{"features", 0444}, cgroup_features_show, nullptr};
static struct sysfs_attribute *cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr,
                                                       nullptr};
static const struct sysfs_attribute_group cgroup_sysfs_attr_group = {.name = "cgroup", .attrs = cgroup_sysfs_attrs};

extern struct kobject *kernel_kobj;
static int __init cgroup_sysfs_setup(void) {
  // The directory is made below the kernel's sysfs object, so that has to exist first.
  if (!kernel_kobj) return -ENOENT;
  return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group);
}
subsys_initcall(cgroup_sysfs_setup);

void __init cgroup_fs_register(void) {
  WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
  WARN_ON(register_filesystem(&cgroup_fs_type));
  WARN_ON(register_filesystem(&cgroup2_fs_type));
}

// ---- paths, /proc/<pid>/cgroup and lookups -----------------------------------------------

void pr_cont_cgroup_path(struct cgroup *cgrp) { kernfs_print_path_cont(cgrp->dir_node); }

// Gives the path of one group as seen from another. The result is that of kernfs_path_from_node:
// negative for an error, and buflen or more when the buffer was too small.
int cgroup_path_in(struct cgroup *cgrp, struct cgroup *root, char *buf, size_t buflen) {
  return kernfs_path_from_node(cgrp->dir_node, root->dir_node, buf, buflen);
}

// Takes the tree lock first and the spinlock inside it, the order used throughout, since the mutex
// can sleep. Both are held while the namespace's root group is looked up and the path is built.
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns) {
  mutex_lock(&cgroup_tree_lock);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  int ret = cgroup_path_in(cgrp, cgroup_ns_root_in(ns, cgrp->hierarchy), buf, buflen);
  spin_unlock_irqrestore(&state_set_lock, flags);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen) {
  int ret = 0;
  bool found = false;
  mutex_lock(&cgroup_tree_lock);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  // The version-1 hierarchy with the lowest id (1 and above); none gives "/".
  struct cgroup_hierarchy *root, *first = nullptr;
  for_each_hierarchy(root)
    if (root != &cgrp_dfl_root && (!first || root->id < first->id)) first = root;
  if (first) {
    // The task's set and the group found through it are stable only under state_set_lock, so the
    // path is written before the lock is dropped.
    struct cgroup *cgrp = state_set_group_in(task_state_set(task), first);
    ret = cgroup_path_in(cgrp, cgroup_ns_root_in(&initial_cgroup_ns, first), buf, buflen);
    found = true;
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  mutex_unlock(&cgroup_tree_lock);
  if (!found) ret = (int)strlcpy(buf, "/", buflen);
  return ret;
}

// Writes one line per hierarchy as id, controllers and path. A version-1 hierarchy with id 3 and
// controllers cpu and cpuacct gives "3:cpu,cpuacct:/x" for a task in group x; the default
// hierarchy leaves the middle field empty.
int cgroup_proc_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk) {
  // Allocated before the locks, because GFP_KERNEL may sleep and that is not allowed under the
  // spinlock.
  char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int retval = 0;
  mutex_lock(&cgroup_tree_lock);
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_hierarchy *root;
  for_each_hierarchy(root) {
    bool dfl = root == &cgrp_dfl_root;
    if (dfl && !v2_mounted_once) continue;
    seq_printf(m, "%d:", root->id);
    if (!dfl) {
      bool first = true;
      struct cgroup_subsys *ss;
      int i;
      for_each_subsys_which(ss, i, root->controller_mask) {
        seq_printf(m, "%s%s", first ? "" : ",", ss->v1_name);
        first = false;
      }
      // A named hierarchy adds its name after the controllers, or alone if it has none, as in
      // "4:name=foo:/".
      if (root->name[0]) seq_printf(m, "%sname=%s", first ? "" : ",", root->name);
    }
    seq_putc(m, ':');
    struct cgroup *cgrp = state_set_group_in(task_state_set(tsk), root);
    int len;
    // On version-1 hierarchies an exiting task is shown at the root. On the default hierarchy it
    // keeps its group, which may have been removed meanwhile; hence the "(deleted)" mark below.
    if (!dfl && (tsk->flags & PF_EXITING))
      len = (int)strlcpy(buf, "/", PATH_MAX);
    else
      len = cgroup_path_in(cgrp, cgroup_ns_root_in(current_cgroup_ns(), root), buf, PATH_MAX);
    if (len >= PATH_MAX) {
      retval = -ENAMETOOLONG;
      break;
    }
    if (len < 0) {
      retval = len;
      break;
    }
    seq_puts(m, buf);
    seq_puts(m, dfl && cgroup_is_dead(cgrp) ? " (deleted)\n" : "\n");
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  mutex_unlock(&cgroup_tree_lock);
  kfree(buf);
  return retval;
}

// Looks a group up by its path from the root of the default hierarchy. The caller gets a reference
// to drop with cgroup_put, or an error pointer: -ENOENT if nothing is there, -ENOTDIR if the path
// names a control file.
struct cgroup *cgroup_get_from_path(const char *path) {
  struct cgroup *cgrp;
  mutex_lock(&cgroup_tree_lock);
  struct kernfs_node *kn = kernfs_walk_path(cgrp_dfl_root.root_group.dir_node, path, nullptr);
  if (!kn) {
    cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
  } else {
    if (kernfs_type(kn) == KERNFS_DIR) {
      cgrp = cgroup_of_node(kn);
      if (cgrp) cgroup_get(cgrp);
      else cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
    } else {
      cgrp = (struct cgroup *)ERR_PTR(-ENOTDIR);
    }
    // Drops the reference from the path walk. The group has its own by now, taken while the tree
    // lock was held.
    kernfs_put(kn);
  }
  mutex_unlock(&cgroup_tree_lock);
  return cgrp;
}

static bool cgroup_is_cgroup_fs(struct super_block *sb) {
  return sb->s_type == &cgroup2_fs_type || sb->s_type == &cgroup_fs_type;
}

// Turns an open directory into a referenced state, or the group's own state when ss is null.
// Anything that is not a directory of one of the two cgroup filesystems gives -EBADF; a missing or
// offline state gives -ENOENT.
struct cgroup_css *css_get_from_cgroup_dir(struct dentry *dentry, struct cgroup_subsys *ss) {
  struct kernfs_node *kn = kernfs_node_of_dentry(dentry);
  if (!kn || !cgroup_is_cgroup_fs(dentry->d_sb) || kernfs_type(kn) != KERNFS_DIR)
    return (struct cgroup_css *)ERR_PTR(-EBADF);
  struct cgroup_css *css = nullptr;
  rcu_read_lock();
  struct cgroup *cgrp = cgroup_of_node(kn);
  if (cgrp) css = ss ? cgrp->states[ss->id] : &cgrp->own_state;
  // RCU keeps the state's memory in place between reading the pointer and taking the reference.
  // The attempt fails once the state has gone offline, so a group being removed is not handed out.
  if (!css || !css_tryget_online(css)) css = (struct cgroup_css *)ERR_PTR(-ENOENT);
  rcu_read_unlock();
  return css;
}

struct cgroup *cgroup_get_from_fd(int fd) {
  struct file *f = fget_raw((unsigned int)fd);
  if (!f) return (struct cgroup *)ERR_PTR(-EBADF);
  struct cgroup_css *css = css_get_from_cgroup_dir(f->f_path.dentry, nullptr);
  // The file can go at once, because the state reference now keeps the group alive.
  fput(f);
  if (IS_ERR(css)) return (struct cgroup *)css;
  struct cgroup *cgrp = css->group;
  // Only groups of the default hierarchy are accepted. The reference taken on own_state is the
  // group's reference, so cgroup_put returns it here, and on success it passes to the caller.
  if (!cgroup_on_dfl(cgrp)) {
    cgroup_put(cgrp);
    return (struct cgroup *)ERR_PTR(-EBADF);
  }
  return cgrp;
}
