// BPF programs attached to version-2 control groups: per group and attach
// type the list of attached programs and links, the attach flags they were
// attached with, and the effective array of programs that the run hooks
// execute (the group's own programs first, then those of MULTI ancestors).
// Every change runs under the control-group mutex; hooks read the arrays
// under RCU.
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bug.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Attach and detach edit a group's entry list, then rebuild the effective arrays of its live
// subtree, publishing new arrays once all of them have been allocated. An entry holds its program
// directly or reaches it through a link, and the link also keeps a reference on the group until
// detached. The descriptor entry points resolve group and programs, and the workers run under
// cgroup_tree_lock. Teardown runs from a work item after the group's reference count, on which its
// descendants also hold references, has drained. The counter declared here goes up for each entry
// added and down for each one removed.
atomic_t cgroup_bpf_enabled_key = ATOMIC_INIT(0);

namespace {

struct cgroup_bpf_link {
  // Embedded base: the link callbacks receive a pointer to it and get back to the outer structure
  // with container_of.
  struct bpf_link link;
  // Changed under cgroup_tree_lock once the link is attached. While it is set, the link owns one
  // reference on the group.
  struct cgroup *cgroup;  // null once detached
  u32 type;
};

struct cgroup_prog_entry {
  struct list_head node;
  // Set for a direct attachment, with a reference owned by the entry. For a link attachment it is
  // null and the program reference belongs to the link.
  struct bpf_prog *prog;
  struct cgroup_bpf_link *link;
  struct bpf_cgroup_storage *storage[CGROUP_STORAGE_KINDS];
};

// Null means the entry contributes nothing, a state cgroup_bpf_detach creates on purpose while the
// entry is still on the list.
struct bpf_prog *entry_prog(const struct cgroup_prog_entry *pe) {
  return pe->prog ? pe->prog : pe->link ? pe->link->link.prog : nullptr;
}

u32 entry_count(struct list_head *head) {
  u32 n = 0;
  struct cgroup_prog_entry *pe;
  list_for_each_entry(pe, head, node) if (entry_prog(pe)) n++;
  return n;
}

// Both conditions matter: a group that is offline or whose arrays are not set up is skipped when
// arrays are rebuilt.
bool group_live(struct cgroup *cgrp) { return (cgrp->own_state.flags & CSS_ONLINE) && cgrp->bpf.set_up; }

// The effective array of cgrp for type: its own entries, then those of each
// ancestor that attached with MULTI (or the first non-empty one).
int compute_effective(struct cgroup *cgrp, u32 type, struct bpf_prog_list_array **out) {
  // Example: the group has 1 program, its parent 1 with OVERRIDE and its grandparent 2 with MULTI.
  // The parent is skipped because the count is already 1, so the total is 3. Were the group itself
  // empty, the parent would count and the total would again be 3.
  u32 cnt = 0;
  for (struct cgroup *p = cgrp; p; p = cgroup_parent(p))
    if (cnt == 0 || (p->bpf.flags[type] & CGROUP_ATTACH_MULTI)) cnt += entry_count(&p->bpf.attached[type]);
  struct bpf_prog_list_array *array = bpf_prog_list_array_alloc(cnt, GFP_KERNEL);
  if (!array) return -ENOMEM;
  u32 i = 0;
  for (struct cgroup *p = cgrp; p; p = cgroup_parent(p)) {
    // This must select the same groups as the counting loop above, with i in the role of cnt, or
    // the fill would overrun the allocated items.
    if (i != 0 && !(p->bpf.flags[type] & CGROUP_ATTACH_MULTI)) continue;
    struct cgroup_prog_entry *pe;
    list_for_each_entry(pe, &p->bpf.attached[type], node) {
      struct bpf_prog *prog = entry_prog(pe);
      if (!prog) continue;
      struct bpf_prog_list_item *item = &array->items[i++];
      item->prog = prog;
      item->storage[0] = pe->storage[0];
      item->storage[1] = pe->storage[1];
    }
  }
  *out = array;
  return 0;
}

// Hooks may be reading the old array under RCU, so the pointer is switched first and the old array
// is given up afterwards.
void publish_effective(struct cgroup *cgrp, u32 type, struct bpf_prog_list_array *array) {
  struct bpf_prog_list_array *old = cgrp->bpf.effective[type];
  rcu_assign_pointer(cgrp->bpf.effective[type], array);
  bpf_prog_list_array_free(old);
}

// Pre-order step through the subtree of root. A null pos starts the walk, and null is returned at
// its end.
struct cgroup *next_pre(struct cgroup *pos, struct cgroup *root) {
  struct cgroup_css *css = css_next_descendant_pre(pos ? &pos->own_state : nullptr, &root->own_state);
  return css ? css->group : nullptr;
}

// Recomputes the arrays of cgrp's live subtree: all or nothing.
int update_effective(struct cgroup *cgrp, u32 type) {
  struct cgroup *desc;
  for (desc = next_pre(nullptr, cgrp); desc; desc = next_pre(desc, cgrp)) {
    if (!group_live(desc)) continue;
    // New arrays wait in scratch during the first pass, so hooks keep running the old ones until
    // every allocation has succeeded.
    desc->bpf.scratch = nullptr;
    int err = compute_effective(desc, type, &desc->bpf.scratch);
    if (err) {
      // Walks the same order again up to the group that failed, dropping the arrays built so far.
      // Nothing was published, so the effective arrays are unchanged.
      for (struct cgroup *d = next_pre(nullptr, cgrp); d; d = next_pre(d, cgrp)) {
        if (group_live(d) && d->bpf.scratch) bpf_prog_list_array_free(d->bpf.scratch);
        d->bpf.scratch = nullptr;
        if (d == desc) break;
      }
      return err;
    }
  }
  // The second pass allocates nothing and cannot fail, which is what makes the update all or
  // nothing.
  for (desc = next_pre(nullptr, cgrp); desc; desc = next_pre(desc, cgrp)) {
    if (!group_live(desc)) continue;
    publish_effective(desc, type, desc->bpf.scratch);
    desc->bpf.scratch = nullptr;
  }
  return 0;
}

// The position of the entry within desc's effective array, by the same rule
// compute_effective fills it; -1 when it does not contribute.
int effective_position(struct cgroup *desc, u32 type, const struct cgroup_prog_entry *target) {
  int pos = 0;
  for (struct cgroup *p = desc; p; p = cgroup_parent(p)) {
    // Here pos plays the part of i in compute_effective. With 2 programs in desc and the target
    // second in a MULTI parent, the result is 2 + 1 = 3.
    if (pos && !(p->bpf.flags[type] & CGROUP_ATTACH_MULTI)) continue;
    struct cgroup_prog_entry *pe;
    list_for_each_entry(pe, &p->bpf.attached[type], node) {
      if (!entry_prog(pe)) continue;
      if (pe == target) return pos;
      pos++;
    }
  }
  return -1;
}

// Whether the ancestors allow cgrp to attach a program of type.
bool hierarchy_allows(struct cgroup *cgrp, u32 type) {
  // The nearest ancestor that is MULTI or has a program decides; empty ancestors without MULTI are
  // passed over. One program attached with OVERRIDE permits the attach, while one with no flags
  // forbids it and the caller gets -EPERM.
  for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) {
    u32 flags = p->bpf.flags[type];
    if (flags & CGROUP_ATTACH_MULTI) return true;
    u32 cnt = entry_count(&p->bpf.attached[type]);
    // Without MULTI an attach overwrites the single entry, so a longer list would mean the
    // bookkeeping is broken.
    WARN_ON_ONCE(cnt > 1);
    if (cnt == 1) return flags & CGROUP_ATTACH_OVERRIDE;
  }
  return true;
}

// Returns the entry to overwrite, or null with *err zero when a new one should be appended. Null
// with *err set means the request is refused.
struct cgroup_prog_entry *find_attach_entry(struct list_head *head, struct bpf_prog *prog, struct cgroup_bpf_link *link,
                                            struct bpf_prog *replace, bool multi, int *err) {
  struct cgroup_prog_entry *pe;
  *err = 0;
  if (!multi) {
    if (list_empty(head)) return nullptr;
    // Without MULTI the one existing entry is overwritten whatever program it holds, with no
    // replace flag needed.
    return list_first_entry(head, struct cgroup_prog_entry, node);
  }
  list_for_each_entry(pe, head, node) {
    // The same program may not appear twice in a list. Naming it as its own replacement is exempt,
    // so a program can be swapped for itself.
    if (prog && pe->prog == prog && prog != replace) {
      *err = -EINVAL;
      return nullptr;
    }
    if (link && pe->link == link) {
      *err = -EINVAL;
      return nullptr;
    }
  }
  if (replace) {
    // Matches directly attached programs; link entries have a null prog and are not found here.
    // Overwriting in place keeps the position: replacing A by C in A, B gives C, B.
    list_for_each_entry(pe, head, node) if (pe->prog == replace) return pe;
    *err = -ENOENT;
  }
  return nullptr;
}

}  // namespace

// Runs with cgroup_tree_lock held. On success the new entry takes over the caller's reference on
// prog; on failure the caller still owns it. A link's program reference stays with the link.
int cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
                      struct bpf_link *link_base, u32 type, u32 flags) {
  struct cgroup_bpf_link *link = link_base ? container_of(link_base, struct cgroup_bpf_link, link) : nullptr;
  // Just the two mode bits are remembered. REPLACE describes this one call and must not affect the
  // mode comparison of later attaches.
  u32 saved = flags & (CGROUP_ATTACH_OVERRIDE | CGROUP_ATTACH_MULTI);
  if (type >= CGROUP_BPF_ATTACH_TYPES || !cgrp->bpf.set_up) return -EINVAL;
  if ((flags & CGROUP_ATTACH_OVERRIDE) && (flags & CGROUP_ATTACH_MULTI)) return -EINVAL;
  if ((flags & CGROUP_ATTACH_REPLACE) && !(flags & CGROUP_ATTACH_MULTI)) return -EINVAL;
  if (link && (prog || replace_prog)) return -EINVAL;
  // A replacement program and the REPLACE flag must come together; either one alone is an error.
  if (!!replace_prog != !!(flags & CGROUP_ATTACH_REPLACE)) return -EINVAL;
  if (!prog && !link) return -EINVAL;
  if (!hierarchy_allows(cgrp, type)) return -EPERM;
  struct list_head *head = &cgrp->bpf.attached[type];
  // All entries of one list share a mode, so the mode can change only while the list is empty.
  if (!list_empty(head) && cgrp->bpf.flags[type] != saved) return -EPERM;
  if (entry_count(head) >= CGROUP_BPF_MAX_PROGS) return -E2BIG;

  int err;
  struct cgroup_prog_entry *pe =
      find_attach_entry(head, prog, link, replace_prog, flags & CGROUP_ATTACH_MULTI, &err);
  if (err) return err;

  struct bpf_prog *new_prog = prog ? prog : link->link.prog;
  struct bpf_cgroup_storage *storage[CGROUP_STORAGE_KINDS] = {}, *new_storage[CGROUP_STORAGE_KINDS] = {};
  for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) {
    struct bpf_map *map = new_prog->aux->cgroup_storage[k];
    if (!map) continue;
    // Storage is looked up by map, group id and attach type, so an existing one is used again with
    // its contents instead of being allocated anew.
    storage[k] = cgroup_storage_lookup_for(map, cgroup_id(cgrp), type);
    if (storage[k]) continue;
    storage[k] = cgroup_storage_alloc(new_prog, (enum cgroup_storage_kind)k);
    if (IS_ERR(storage[k])) {
      // Frees only what this call allocated. Storages found by the lookup belong to the group and
      // must survive the failure.
      for (u32 j = 0; j < k; j++) cgroup_storage_free(new_storage[j]);
      return -ENOMEM;
    }
    new_storage[k] = storage[k];
  }

  struct bpf_prog *old_prog = nullptr;
  struct cgroup_bpf_link *old_link = nullptr;
  struct bpf_cgroup_storage *old_storage[CGROUP_STORAGE_KINDS] = {};
  bool reused = pe != nullptr;
  if (pe) {
    // Kept so that a failed update can restore the reused entry exactly.
    old_prog = pe->prog;
    old_link = pe->link;
    for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) old_storage[k] = pe->storage[k];
  } else {
    pe = (struct cgroup_prog_entry *)kzalloc(sizeof(*pe), GFP_KERNEL);
    if (!pe) {
      for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) cgroup_storage_free(new_storage[k]);
      return -ENOMEM;
    }
    // Appending at the tail makes programs of one group appear in the effective array in attach
    // order.
    list_add_tail(&pe->node, head);
  }
  u32 old_flags = cgrp->bpf.flags[type];
  pe->prog = prog;
  pe->link = link;
  for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) pe->storage[k] = storage[k];
  // The mode must be stored before the update, because compute_effective reads it when descendants
  // decide whether to include this group.
  cgrp->bpf.flags[type] = saved;

  err = update_effective(cgrp, type);
  if (err) {
    // Undoes list and flags together. The old arrays are still published, so list, flags and
    // arrays agree again.
    cgrp->bpf.flags[type] = old_flags;
    if (reused) {
      pe->prog = old_prog;
      pe->link = old_link;
      for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) pe->storage[k] = old_storage[k];
    } else {
      list_del(&pe->node);
      kfree(pe);
    }
    for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++) cgroup_storage_free(new_storage[k]);
    return err;
  }
  if (reused) {
    // Drops the reference the entry held on the replaced program, after the new arrays have taken
    // its place. The entry count is unchanged, so the enable counter stays as it is.
    if (old_prog) bpf_prog_put(old_prog);
  } else {
    atomic_inc(&cgroup_bpf_enabled_key);
  }
  // New storages are linked to the group only after the update has succeeded, so the error paths
  // above can free them without unlinking.
  for (u32 k = 0; k < CGROUP_STORAGE_KINDS; k++)
    if (new_storage[k]) cgroup_storage_link(new_storage[k], cgrp, type);
  return 0;
}

// Runs with cgroup_tree_lock held. It leaves link->cgroup and the link's group reference alone;
// cg_link_release deals with those.
int cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_link *link_base, u32 type) {
  struct cgroup_bpf_link *link = link_base ? container_of(link_base, struct cgroup_bpf_link, link) : nullptr;
  if (prog && link) return -EINVAL;
  if (type >= CGROUP_BPF_ATTACH_TYPES || !cgrp->bpf.set_up) return -EINVAL;
  struct list_head *head = &cgrp->bpf.attached[type];
  struct cgroup_prog_entry *pe = nullptr, *it;
  if (cgrp->bpf.flags[type] & CGROUP_ATTACH_MULTI) {
    if (!prog && !link) return -EINVAL;
    // Both fields must match: a program attached through a link is not found by naming the program
    // alone.
    list_for_each_entry(it, head, node) if (it->prog == prog && it->link == link) {
      pe = it;
      break;
    }
  } else if (!list_empty(head)) {
    // Without MULTI there is at most one entry, and it is removed whatever program or link the
    // caller named.
    pe = list_first_entry(head, struct cgroup_prog_entry, node);
  }
  if (!pe) return -ENOENT;

  struct bpf_prog *old_prog = pe->prog;
  struct cgroup_bpf_link *old_link = pe->link;
  struct bpf_prog *run_prog = entry_prog(pe);
  // Emptied but left on the list, the entry is ignored by compute_effective and can still be
  // refilled if the update fails.
  pe->prog = nullptr;
  pe->link = nullptr;
  if (update_effective(cgrp, type)) {
    // No memory for new arrays: put the placeholder in the current ones instead.
    pe->prog = old_prog;
    // effective_position skips entries without a program, so the entry has to be filled again for
    // its slot to be found.
    pe->link = old_link;
    for (struct cgroup *d = next_pre(nullptr, cgrp); d; d = next_pre(d, cgrp)) {
      if (!group_live(d)) continue;
      int pos = effective_position(d, type, pe);
      // The entry does not reach this descendant, for instance because the descendant has its own
      // program and cgrp is not MULTI.
      if (pos < 0) continue;
      if (bpf_prog_list_array_clear_at(d->bpf.effective[type], pos))
        WARN_ONCE(1, "Failed to purge a prog from array at index %d", pos);
    }
    pe->prog = nullptr;
    pe->link = nullptr;
  }
  list_del(&pe->node);
  kfree(pe);
  // An empty list forgets its mode, so the next attach may choose another and hierarchy_allows no
  // longer sees MULTI here.
  if (list_empty(head)) cgrp->bpf.flags[type] = 0;
  // Only a direct attachment has a reference to drop here; a link still owns the one on its
  // program.
  if (old_prog) bpf_prog_put(old_prog);
  (void)run_prog;
  atomic_dec(&cgroup_bpf_enabled_key);
  return 0;
}

int cgroup_bpf_query(struct cgroup *cgrp, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  const u8 *raw = attr->raw;
  u32 type, query_flags, prog_cnt;
  u64 ids;
  // Byte offsets in the attribute: attach type at 4, query flags at 8, attach flags returned at
  // 12, user pointer to the ids at 16, and the count at 24, which is read and then overwritten.
  memcpy(&type, raw + 4, 4);
  memcpy(&query_flags, raw + 8, 4);
  memcpy(&ids, raw + 16, 8);
  memcpy(&prog_cnt, raw + 24, 4);
  if (type >= CGROUP_BPF_ATTACH_TYPES || !cgrp->bpf.set_up) return -EINVAL;
  bool effective = query_flags & 1;
  struct list_head *head = &cgrp->bpf.attached[type];
  struct bpf_prog_list_array *array = cgrp->bpf.effective[type];
  u32 cnt = effective ? (u32)bpf_prog_list_array_length(array) : entry_count(head);
  u32 flags = cgrp->bpf.flags[type];
  u8 __user *u = (u8 __user *)uattr;
  // The full count is written before any truncation. With 5 attached programs and room for 3, the
  // caller reads back 5, gets 3 ids and -ENOSPC, and can retry with a larger buffer.
  if (_copy_to_user(u + 12, &flags, 4) || _copy_to_user(u + 24, &cnt, 4)) return -EFAULT;
  u32 __user *uids = (u32 __user *)(unsigned long)ids;
  // A null buffer or zero capacity is a valid way to ask for just the flags and the count.
  if (!uids || prog_cnt == 0 || cnt == 0) return 0;
  int ret = 0;
  if (prog_cnt < cnt) {
    cnt = prog_cnt;
    ret = -ENOSPC;
  }
  if (effective) return bpf_prog_list_array_ids_to_user(array, uids, cnt);
  u32 i = 0;
  struct cgroup_prog_entry *pe;
  list_for_each_entry(pe, head, node) {
    struct bpf_prog *prog = entry_prog(pe);
    if (!prog) continue;
    if (i == cnt) break;
    u32 id = prog->aux->id;
    if (_copy_to_user(uids + i, &id, 4)) return -EFAULT;
    i++;
  }
  return ret;
}

int cgroup_bpf_attach_under_mutex(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
                                  struct bpf_link *link, u32 type, u32 flags) {
  mutex_lock(&cgroup_tree_lock);
  int ret = cgroup_bpf_attach(cgrp, prog, replace_prog, link, type, flags);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

int cgroup_bpf_detach_under_mutex(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_link *link, u32 type) {
  mutex_lock(&cgroup_tree_lock);
  int ret = cgroup_bpf_detach(cgrp, prog, link, type);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

int cgroup_bpf_query_under_mutex(struct cgroup *cgrp, const union bpf_call_attr *attr,
                                 union bpf_call_attr __user *uattr) {
  mutex_lock(&cgroup_tree_lock);
  int ret = cgroup_bpf_query(cgrp, attr, uattr);
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

// ---- the group's life --------------------------------------------------------------------------

namespace {

// Final teardown of a group's program state, in process context because it takes a mutex.
void cgroup_bpf_release_fn(struct work_item *work) {
  struct cgroup_bpf_state *bpf = container_of(work, struct cgroup_bpf_state, release_work);
  struct cgroup *cgrp = container_of(bpf, struct cgroup, bpf);
  mutex_lock(&cgroup_tree_lock);
  for (u32 type = 0; type < CGROUP_BPF_ATTACH_TYPES; type++) {
    struct cgroup_prog_entry *pe, *tmp;
    list_for_each_entry_safe(pe, tmp, &bpf->attached[type], node) {
      list_del(&pe->node);
      if (pe->prog) bpf_prog_put(pe->prog);
      if (pe->link) {
        // Clearing the group turns a later cg_link_release into a no-op, so the group reference
        // the link held is dropped here instead.
        pe->link->cgroup = nullptr;
        cgroup_put(cgrp);
      }
      kfree(pe);
      atomic_dec(&cgroup_bpf_enabled_key);
    }
    struct bpf_prog_list_array *old = bpf->effective[type];
    rcu_assign_pointer(bpf->effective[type], nullptr);
    bpf_prog_list_array_free(old);
  }
  cgroup_storages_release(&bpf->storages);
  bpf->set_up = false;
  mutex_unlock(&cgroup_tree_lock);
  // Returns the references cgroup_bpf_setup_new took on every ancestor. Until then an ancestor's
  // count cannot drain, so its lists stay in place while descendants may still compute arrays from
  // them.
  for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) percpu_ref_put(&p->bpf.refs);
  percpu_ref_exit(&bpf->refs);
  // Pairs with the cgroup_get in cgroup_bpf_begin_release and comes last, since cgrp is used up to
  // this point.
  cgroup_put(cgrp);
}

// Called when the last reference is gone. That can happen in a context that may not sleep, so the
// work is queued.
void cgroup_bpf_release(struct percpu_ref *ref) {
  struct cgroup_bpf_state *bpf = container_of(ref, struct cgroup_bpf_state, refs);
  INIT_WORK(&bpf->release_work, cgroup_bpf_release_fn);
  queue_work(system_wq, &bpf->release_work);
}

}  // namespace

int cgroup_bpf_setup_new(struct cgroup *cgrp) {
  struct cgroup_bpf_state *bpf = &cgrp->bpf;
  int err = percpu_ref_init(&bpf->refs, cgroup_bpf_release, 0, GFP_KERNEL);
  if (err) return err;
  for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) percpu_ref_get(&p->bpf.refs);
  for (u32 i = 0; i < CGROUP_BPF_ATTACH_TYPES; i++) {
    INIT_LIST_HEAD(&bpf->attached[i]);
    bpf->flags[i] = 0;
  }
  INIT_LIST_HEAD(&bpf->storages);
  // Arrays are collected locally and published after all types have succeeded. The group's own
  // lists are empty at this point, so the contents come from its ancestors.
  struct bpf_prog_list_array *arrays[CGROUP_BPF_ATTACH_TYPES] = {};
  for (u32 i = 0; i < CGROUP_BPF_ATTACH_TYPES; i++) {
    if (compute_effective(cgrp, i, &arrays[i])) {
      for (u32 j = 0; j < i; j++) bpf_prog_list_array_free(arrays[j]);
      for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) percpu_ref_put(&p->bpf.refs);
      percpu_ref_exit(&bpf->refs);
      return -ENOMEM;
    }
  }
  for (u32 i = 0; i < CGROUP_BPF_ATTACH_TYPES; i++) publish_effective(cgrp, i, arrays[i]);
  // Set last, because group_live and the attach, detach and query calls treat it as proof that
  // lists and arrays exist.
  bpf->set_up = true;
  return 0;
}

// Undoes cgroup_bpf_setup_new for a group that will not go through the release path. It does not
// walk the attached lists, so nothing may have been attached yet.
void cgroup_bpf_cancel_setup(struct cgroup *cgrp) {
  if (!cgrp->bpf.set_up) return;
  cgrp->bpf.set_up = false;
  for (u32 i = 0; i < CGROUP_BPF_ATTACH_TYPES; i++) {
    bpf_prog_list_array_free(cgrp->bpf.effective[i]);
    cgrp->bpf.effective[i] = nullptr;
  }
  for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) percpu_ref_put(&p->bpf.refs);
  percpu_ref_exit(&cgrp->bpf.refs);
}

void cgroup_bpf_begin_release(struct cgroup *cgrp) {
  if (!cgrp->bpf.set_up) return;
  // The extra reference keeps the group alive until cgroup_bpf_release_fn has finished. It must be
  // taken before the kill, which may start the release.
  cgroup_get(cgrp);
  percpu_ref_kill(&cgrp->bpf.refs);
}

// ---- links -------------------------------------------------------------------------------------

namespace {

void cg_link_release(struct bpf_link *base) {
  struct cgroup_bpf_link *link = container_of(base, struct cgroup_bpf_link, link);
  // A shortcut without the lock for links already detached. The field is read again under the
  // mutex because the group's teardown may clear it in between.
  if (!link->cgroup) return;
  mutex_lock(&cgroup_tree_lock);
  struct cgroup *cgrp = link->cgroup;
  if (cgrp) {
    // A link that still has its group should have an entry on that group's list, so failure here
    // is unexpected and warned about.
    WARN_ON(cgroup_bpf_detach(cgrp, nullptr, base, link->type));
    link->cgroup = nullptr;
  }
  mutex_unlock(&cgroup_tree_lock);
  // Dropped outside the mutex, so that whatever the last put triggers does not run with
  // cgroup_tree_lock held.
  if (cgrp) cgroup_put(cgrp);
}

void cg_link_dealloc(struct bpf_link *base) { kfree(container_of(base, struct cgroup_bpf_link, link)); }

// Detaching early does the same work as release. The later release then finds a null group and
// returns at once.
int cg_link_detach(struct bpf_link *base) {
  cg_link_release(base);
  return 0;
}

// Swaps the link's program in place. On success the link takes over the reference on new_prog and
// the old program's reference is dropped.
int cgroup_bpf_replace(struct bpf_link *base, struct bpf_prog *new_prog, struct bpf_prog *old_prog) {
  struct cgroup_bpf_link *link = container_of(base, struct cgroup_bpf_link, link);
  mutex_lock(&cgroup_tree_lock);
  int ret = 0;
  struct cgroup *cgrp = link->cgroup;
  struct cgroup_prog_entry *pe = nullptr, *it;
  if (!cgrp) {
    ret = -ENOLINK;
  } else if (old_prog && base->prog != old_prog) {
    ret = -EPERM;
  } else if (base->prog->type != new_prog->type) {
    ret = -EINVAL;
  } else {
    list_for_each_entry(it, &cgrp->bpf.attached[link->type], node) if (it->link == link) {
      pe = it;
      break;
    }
    if (!pe) ret = -ENOENT;
  }
  if (!ret) {
    // The entry reaches its program through the link, so this also changes what later rebuilds
    // will pick up.
    struct bpf_prog *old = xchg(&base->prog, new_prog);
    // Published arrays still name the old program. Their layout does not change, so one slot per
    // live descendant is overwritten without allocating.
    for (struct cgroup *d = next_pre(nullptr, cgrp); d; d = next_pre(d, cgrp)) {
      if (!group_live(d)) continue;
      int pos = effective_position(d, link->type, pe);
      if (pos >= 0) bpf_prog_list_array_set_at(d->bpf.effective[link->type], pos, new_prog);
    }
    bpf_prog_put(old);
  }
  mutex_unlock(&cgroup_tree_lock);
  return ret;
}

// Takes the mutex so that the group cannot be detached between the test and the id read. A
// detached link reports id 0.
void cg_link_values(const struct bpf_link *base, u64 *id, u32 *type) {
  const struct cgroup_bpf_link *link = container_of(base, const struct cgroup_bpf_link, link);
  mutex_lock(&cgroup_tree_lock);
  *id = link->cgroup ? cgroup_id(link->cgroup) : 0;
  *type = link->type;
  mutex_unlock(&cgroup_tree_lock);
}

void cg_link_show_fdinfo(const struct bpf_link *base, struct seq_file *m) {
  u64 id;
  u32 type;
  cg_link_values(base, &id, &type);
  seq_printf(m, "cgroup_id:\t%llu\nattach_type:\t%d\n", (unsigned long long)id, (int)type);
}

// The link-info record's cgroup part: the group's id, then the attach type.
int cg_link_fill_info(const struct bpf_link *base, void *info) {
  u64 id;
  u32 type;
  cg_link_values(base, &id, &type);
  memcpy((u8 *)info, &id, 8);
  memcpy((u8 *)info + 8, &type, 4);
  return 0;
}

const struct bpf_link_ops cg_link_ops = {
    .release = cg_link_release,
    .dealloc = cg_link_dealloc,
    .detach = cg_link_detach,
    .update_prog = cgroup_bpf_replace,
    .show_fdinfo = cg_link_show_fdinfo,
    .fill_link_info = cg_link_fill_info,
};

// Reads the 32-bit word at index, so index 2 covers bytes 8 to 11.
u32 attr_word(const union bpf_call_attr *attr, u32 index) {
  u32 v;
  memcpy(&v, attr->raw + index * 4, 4);
  return v;
}

}  // namespace

// Attribute words: target descriptor, program descriptor, attach type, flags, replace descriptor.
long cgroup_bpf_prog_attach(const union bpf_call_attr *attr, u32 prog_type, struct bpf_prog *prog) {
  struct cgroup *cgrp = cgroup_get_from_fd((int)attr_word(attr, 0));
  if (IS_ERR(cgrp)) return PTR_ERR(cgrp);
  u32 flags = attr_word(attr, 3);
  struct bpf_prog *replace = nullptr;
  // The replace descriptor is resolved only when both flags are set. REPLACE without MULTI goes on
  // with a null program and is refused by cgroup_bpf_attach with -EINVAL.
  if ((flags & CGROUP_ATTACH_MULTI) && (flags & CGROUP_ATTACH_REPLACE)) {
    replace = bpf_prog_get_type_dev((int)attr_word(attr, 4), prog_type, false);
    if (IS_ERR(replace)) {
      cgroup_put(cgrp);
      return PTR_ERR(replace);
    }
  }
  int ret = cgroup_bpf_attach_under_mutex(cgrp, prog, replace, nullptr, attr_word(attr, 2), flags);
  // This reference served only to identify the entry; the one the list held is dropped by the
  // attach itself.
  if (replace) bpf_prog_put(replace);
  cgroup_put(cgrp);
  return ret;
}

long cgroup_bpf_prog_detach(const union bpf_call_attr *attr, u32 prog_type) {
  struct cgroup *cgrp = cgroup_get_from_fd((int)attr_word(attr, 0));
  if (IS_ERR(cgrp)) return PTR_ERR(cgrp);
  struct bpf_prog *prog = bpf_prog_get_type_dev((int)attr_word(attr, 1), prog_type, false);
  // A bad program descriptor is tolerated: without MULTI the program is not needed to find the
  // entry, and with MULTI the null program yields -EINVAL.
  if (IS_ERR(prog)) prog = nullptr;
  int ret = cgroup_bpf_detach_under_mutex(cgrp, prog, nullptr, attr_word(attr, 2));
  if (prog) bpf_prog_put(prog);
  cgroup_put(cgrp);
  return ret;
}

// Attribute words of a link creation: program, target descriptor, attach type, flags.
long cgroup_bpf_link_attach(const union bpf_call_attr *attr, struct bpf_prog *prog) {
  if (attr_word(attr, 3)) return -EINVAL;
  struct cgroup *cgrp = cgroup_get_from_fd((int)attr_word(attr, 1));
  if (IS_ERR(cgrp)) return PTR_ERR(cgrp);
  auto *link = (struct cgroup_bpf_link *)kzalloc(sizeof(struct cgroup_bpf_link), GFP_USER);
  if (!link) {
    cgroup_put(cgrp);
    return -ENOMEM;
  }
  u32 type = attr_word(attr, 2);
  bpf_link_setup(&link->link, LINK_TYPE_CGROUP, &cg_link_ops, prog);
  link->cgroup = cgrp;  // the link keeps the reference
  link->type = type;
  struct bpf_link_reservation res;
  int err = bpf_link_reserve(&link->link, &res);
  if (err) {
    // Nothing has been attached or reserved yet, so the link is freed directly.
    kfree(link);
    cgroup_put(cgrp);
    return err;
  }
  // Links attach with MULTI, so one can join a list only if that list is empty or already in MULTI
  // mode.
  err = cgroup_bpf_attach_under_mutex(cgrp, nullptr, nullptr, &link->link, type, CGROUP_ATTACH_MULTI);
  if (err) {
    // Cleared before the link is given up, so that cg_link_release would neither try to detach an
    // entry that was not added nor put the group a second time.
    link->cgroup = nullptr;
    bpf_link_unreserve(&res);
    cgroup_put(cgrp);
    return err;
  }
  return bpf_link_publish(&res);
}

long cgroup_bpf_prog_query(const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  struct cgroup *cgrp = cgroup_get_from_fd((int)attr_word(attr, 0));
  if (IS_ERR(cgrp)) return PTR_ERR(cgrp);
  int ret = cgroup_bpf_query_under_mutex(cgrp, attr, uattr);
  cgroup_put(cgrp);
  return ret;
}
