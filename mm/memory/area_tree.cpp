// The area set of an address space: lookup, insertion and removal, the
// gap-guided free-range searches, merging with neighbours, in-place
// adjustment of an area's bounds and splitting.
//
// The tree is augmented with `subtree_gap`, the largest gap below any area
// of a node's subtree, where an area's gap is the free space between the
// end of its list predecessor and its usable start.  A gap depends on the
// predecessor, so the list is always linked before the tree and every
// change of an area's bounds or of its predecessor is followed by a gap
// update of the area concerned.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_util.h"
#include "nolvo/rbtree_augmented.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/x86/pgtable.h"

unsigned long stack_guard_gap = STACK_GUARD_GAP_DEFAULT;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

// "stack_guard_gap=": a page count, taken only when the whole text is a number.
static int __init stack_guard_gap_setup(char *value) {
  if (!value) return 0;
  char *end;
  unsigned long pages = simple_strtoul(value, &end, 10);
  if (end != value && !*end) stack_guard_gap = pages << PAGE_SHIFT;
  return 0;
}
early_param("stack_guard_gap=", stack_guard_gap_setup);

// ---- gaps ---------------------------------------------------------------------------

unsigned long area_gap(const struct vm_area_struct *area) {
  unsigned long gap = vm_start_gap(area);
  if (area->prev_area) {
    unsigned long prev_end = vm_end_gap(area->prev_area);
    gap = gap > prev_end ? gap - prev_end : 0;
  }
  return gap;
}

namespace {

struct area_gap_traits {
  using record = struct vm_area_struct;
  using value = unsigned long;
  static struct rb_tree_node *node(record *a) { return &a->tree_node; }
  static record *entry(const struct rb_tree_node *rb) {
    return rb_entry((struct rb_tree_node *)rb, struct vm_area_struct, tree_node);
  }
  static unsigned long own(const record *a) { return area_gap(a); }
  static unsigned long &aug(record *a) { return a->subtree_gap; }
};
using gap_augment = rb_augment_max<area_gap_traits>;

inline struct vm_area_struct *tree_area(struct rb_tree_node *rb) { return area_gap_traits::entry(rb); }

// The gap of an area changed: recompute it and carry it upward.
inline void area_gap_update(struct vm_area_struct *area) { gap_augment::propagate(&area->tree_node, nullptr); }

void area_list_link(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *prev) {
  struct vm_area_struct *next;
  area->prev_area = prev;
  if (prev) {
    next = prev->next_area;
    prev->next_area = area;
  } else {
    next = mm->first_area;
    mm->first_area = area;
  }
  area->next_area = next;
  if (next) next->prev_area = area;
}

// The file side of linking, with the mapping's lock held for writing.
void area_unlink_file_locked(struct vm_area_struct *area, struct address_space *mapping) {
  if (area->flags & VM_DENYWRITE) atomic_inc(&area->file->f_inode->i_writecount);
  if (area->flags & VM_SHARED) atomic_dec(&mapping->writable_map_count);
  file_tree_remove(area, &mapping->map_tree);
}

// Links an area split off another (or copied at fork) into list and tree.
void area_insert_split(struct mm_struct *mm, struct vm_area_struct *area) {
  struct vm_area_struct *prev;
  struct rb_tree_node **link, *parent;
  if (vm_area_find_links(mm, area->start, area->end, &prev, &link, &parent)) BUG();
  area_list_link(mm, area, prev);
  vm_area_tree_insert(mm, area, prev, link, parent);
  mm->area_count++;
}

} // namespace

void vm_area_gap_update(struct vm_area_struct *area) { area_gap_update(area); }

// ---- lookup ---------------------------------------------------------------------------

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) {
  struct vm_area_struct *area = vma_lookup_cache_find(mm, addr);
  if (area) return area;
  struct rb_tree_node *rb = mm->area_tree.node;
  while (rb) {
    struct vm_area_struct *v = tree_area(rb);
    if (v->end > addr) {
      area = v;
      if (v->start <= addr) break;
      rb = rb->left;
    } else {
      rb = rb->right;
    }
  }
  if (area) vma_lookup_cache_store(addr, area);
  return area;
}

struct vm_area_struct *vm_area_find_with_previous(struct mm_struct *mm, unsigned long addr,
                                                  struct vm_area_struct **prev) {
  struct vm_area_struct *area = find_vma(mm, addr);
  if (area) {
    *prev = area->prev_area;
  } else {
    struct rb_tree_node *rb = rb_last(&mm->area_tree);
    *prev = rb ? tree_area(rb) : nullptr;
  }
  return area;
}

int vm_area_find_links(struct mm_struct *mm, unsigned long start, unsigned long end,
                       struct vm_area_struct **prev, struct rb_tree_node ***link,
                       struct rb_tree_node **parent) {
  struct rb_tree_node **l = &mm->area_tree.node, *p = nullptr, *prev_node = nullptr;
  while (*l) {
    p = *l;
    struct vm_area_struct *v = tree_area(p);
    if (v->end > start) {
      if (v->start < end) return -ENOMEM;  // overlaps
      l = &p->left;
    } else {
      prev_node = p;
      l = &p->right;
    }
  }
  *prev = prev_node ? tree_area(prev_node) : nullptr;
  *link = l;
  *parent = p;
  return 0;
}

// ---- insertion and removal -------------------------------------------------------------

void vm_area_tree_insert(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *prev,
                         struct rb_tree_node **link, struct rb_tree_node *parent) {
  (void)prev;
  // The successor's gap now ends at this area.
  if (area->next_area)
    area_gap_update(area->next_area);
  else
    mm->highest_end = vm_end_gap(area);
  rb_link_node(&area->tree_node, parent, link);
  area->subtree_gap = 0;
  area_gap_update(area);
  rb_insert_augmented(&area->tree_node, &mm->area_tree, &gap_augment::callbacks);
}

void vm_area_link_file(struct vm_area_struct *area) {
  struct file *file = area->file;
  if (!file) return;
  struct address_space *mapping = file->f_mapping;
  if (area->flags & VM_DENYWRITE) atomic_dec(&file->f_inode->i_writecount);
  if (area->flags & VM_SHARED) atomic_inc(&mapping->writable_map_count);
  file_tree_insert(area, &mapping->map_tree);
}

void vm_area_unlink_file(struct vm_area_struct *area) {
  if (!area->file) return;
  struct address_space *mapping = area->file->f_mapping;
  down_write(&mapping->i_mmap_rwsem);
  area_unlink_file_locked(area, mapping);
  up_write(&mapping->i_mmap_rwsem);
}

void vm_area_link(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *prev,
                  struct rb_tree_node **link, struct rb_tree_node *parent) {
  struct address_space *mapping = area->file ? area->file->f_mapping : nullptr;
  if (mapping) down_write(&mapping->i_mmap_rwsem);
  area_list_link(mm, area, prev);
  vm_area_tree_insert(mm, area, prev, link, parent);
  vm_area_link_file(area);
  if (mapping) up_write(&mapping->i_mmap_rwsem);
  mm->area_count++;
}

int vm_area_insert(struct mm_struct *mm, struct vm_area_struct *area) {
  struct vm_area_struct *prev;
  struct rb_tree_node **link, *parent;
  if (vm_area_find_links(mm, area->start, area->end, &prev, &link, &parent)) return -ENOMEM;
  if ((area->flags & VM_ACCOUNT) && vm_commit_charge_check(mm, (long)vma_pages(area), current_is_sys_admin_quiet()))
    return -ENOMEM;
  // An anonymous area's page offset is its address in pages, so that
  // neighbours it may merge with continue it.
  if (vma_is_anonymous(area)) {
    WARN_ON_ONCE(area->anon_root);
    area->file_pgoff = area->start >> PAGE_SHIFT;
  }
  vm_area_link(mm, area, prev, link, parent);
  return 0;
}

void vm_area_link_copy(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *orig) {
  area_insert_split(mm, area);
  struct file *file = area->file;
  if (!file) return;
  struct address_space *mapping = file->f_mapping;
  if (area->flags & VM_DENYWRITE) atomic_dec(&file->f_inode->i_writecount);
  down_write(&mapping->i_mmap_rwsem);
  if (area->flags & VM_SHARED) atomic_inc(&mapping->writable_map_count);
  file_tree_insert_after(area, orig, &mapping->map_tree);
  up_write(&mapping->i_mmap_rwsem);
}

void address_space_counters_add(struct mm_struct *mm, unsigned long flags, long pages) {
  mm->total_pages += pages;
  if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
    mm->exec_pages += pages;
  else if (flags & VM_GROWSDOWN)
    mm->stack_pages += pages;
  else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
    mm->data_pages += pages;
}

void vm_area_tree_remove(struct mm_struct *mm, struct vm_area_struct *area) {
  rb_erase_augmented(&area->tree_node, &mm->area_tree, &gap_augment::callbacks);
  struct vm_area_struct *prev = area->prev_area, *next = area->next_area;
  if (prev)
    prev->next_area = next;
  else
    mm->first_area = next;
  if (next) {
    next->prev_area = prev;
    area_gap_update(next);
  } else {
    mm->highest_end = prev ? vm_end_gap(prev) : 0;
  }
  // Every task's lookup cache of this space is stale now.
  mm->area_seq++;
}

// ---- free-range search --------------------------------------------------------------------

#define NO_ROOM ((unsigned long)-ENOMEM)

static inline unsigned long prev_end(const struct vm_area_struct *v) {
  return v->prev_area ? vm_end_gap(v->prev_area) : 0;
}
static inline struct vm_area_struct *left_of(const struct vm_area_struct *v) {
  return v->tree_node.left ? tree_area(v->tree_node.left) : nullptr;
}
static inline struct vm_area_struct *right_of(const struct vm_area_struct *v) {
  return v->tree_node.right ? tree_area(v->tree_node.right) : nullptr;
}

// The search length (with the alignment slack) and the lowest end / highest
// start a fitting gap may have; false when no range can fit.
static bool search_bounds(const struct unmapped_area_request *r, unsigned long *length, unsigned long *low,
                          unsigned long *high) {
  if (__builtin_add_overflow(r->length, r->align_mask, length)) return false;
  if (r->high_limit < *length) return false;
  *high = r->high_limit - *length;
  if (r->low_limit > *high) return false;
  *low = r->low_limit + *length;
  return true;
}

unsigned long unmapped_area_lowest(const struct unmapped_area_request *r) {
  struct mm_struct *mm = current_task->mm;
  unsigned long length, low, high, gap_start, gap_end;
  if (!search_bounds(r, &length, &low, &high)) return NO_ROOM;

  struct vm_area_struct *v = mm->area_tree.node ? tree_area(mm->area_tree.node) : nullptr;
  if (!v || v->subtree_gap < length) goto check_highest;

  for (;;) {
    // The leftmost fitting gap lies to the left when that subtree has one.
    gap_end = vm_start_gap(v);
    if (gap_end >= low) {
      struct vm_area_struct *left = left_of(v);
      if (left && left->subtree_gap >= length) {
        v = left;
        continue;
      }
    }
    gap_start = prev_end(v);
  check_current:
    if (gap_start > high) return NO_ROOM;
    if (gap_end >= low && gap_end > gap_start && gap_end - gap_start >= length) goto found;
    {
      struct vm_area_struct *right = right_of(v);
      if (right && right->subtree_gap >= length) {
        v = right;
        continue;
      }
    }
    // Climb to the next area in address order whose gap is still untried.
    for (;;) {
      struct rb_tree_node *prev = &v->tree_node, *parent = rb_parent(prev);
      if (!parent) goto check_highest;
      v = tree_area(parent);
      if (prev == v->tree_node.left) {
        gap_start = prev_end(v);
        gap_end = vm_start_gap(v);
        goto check_current;
      }
    }
  }

check_highest:
  gap_start = mm->highest_end;
  if (gap_start > high) return NO_ROOM;

found:
  if (gap_start < r->low_limit) gap_start = r->low_limit;
  gap_start += (r->align_offset - gap_start) & r->align_mask;
  return gap_start;
}

unsigned long unmapped_area_highest(const struct unmapped_area_request *r) {
  struct mm_struct *mm = current_task->mm;
  unsigned long length, low, high, gap_start, gap_end;
  if (!search_bounds(r, &length, &low, &high)) return NO_ROOM;

  // Above the last area first.
  gap_start = mm->highest_end;
  gap_end = r->high_limit;
  if (gap_start <= high) goto found;

  {
    struct vm_area_struct *v = mm->area_tree.node ? tree_area(mm->area_tree.node) : nullptr;
    if (!v || v->subtree_gap < length) return NO_ROOM;

    for (;;) {
      // The rightmost fitting gap lies to the right when that subtree has one.
      gap_start = prev_end(v);
      if (gap_start <= high) {
        struct vm_area_struct *right = right_of(v);
        if (right && right->subtree_gap >= length) {
          v = right;
          continue;
        }
      }
    check_current:
      gap_end = vm_start_gap(v);
      if (gap_end < low) return NO_ROOM;
      if (gap_start <= high && gap_end > gap_start && gap_end - gap_start >= length) goto found;
      {
        struct vm_area_struct *left = left_of(v);
        if (left && left->subtree_gap >= length) {
          v = left;
          continue;
        }
      }
      // Climb to the previous area in address order whose gap is still untried.
      for (;;) {
        struct rb_tree_node *prev = &v->tree_node, *parent = rb_parent(prev);
        if (!parent) return NO_ROOM;
        v = tree_area(parent);
        if (prev == v->tree_node.right) {
          gap_start = prev_end(v);
          goto check_current;
        }
      }
    }
  }

found:
  if (gap_end > r->high_limit) gap_end = r->high_limit;
  gap_end -= r->length;
  gap_end -= (gap_end - r->align_offset) & r->align_mask;
  return gap_end;
}

// ---- merging ---------------------------------------------------------------------------------

namespace {

// X may take the range: same flags, same file, no close operation.
bool area_compatible(const struct vm_area_struct *x, unsigned long flags, struct file *file) {
  if (x->flags != flags || x->file != file) return false;
  return !(x->ops && x->ops->close);
}

// Two anon_vmas may be one area's: equal, or one missing while the area
// (when given) has a single chain link.
bool anon_compatible(struct anon_vma *a, struct anon_vma *b, const struct vm_area_struct *x) {
  if ((!a || !b) && (!x || list_is_singular(&x->anon_chains))) return true;
  return a == b;
}

bool can_merge_after(const struct vm_area_struct *prev, unsigned long flags, struct anon_vma *anon,
                     struct file *file, unsigned long pgoff) {
  return area_compatible(prev, flags, file) && anon_compatible(anon, prev->anon_root, prev) &&
         prev->file_pgoff + vma_pages(prev) == pgoff;
}

bool can_merge_before(const struct vm_area_struct *next, unsigned long flags, struct anon_vma *anon,
                      struct file *file, unsigned long pgoff) {
  return area_compatible(next, flags, file) && anon_compatible(anon, next->anon_root, next) &&
         next->file_pgoff == pgoff;
}

} // namespace

struct vm_area_struct *vm_area_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                     unsigned long end, unsigned long flags, struct anon_vma *anon,
                                     struct file *file, unsigned long pgoff) {
  unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  if (flags & VM_SPECIAL) return nullptr;

  struct vm_area_struct *next = prev ? prev->next_area : mm->first_area;
  struct vm_area_struct *area = next;
  // An area ending exactly at end is replaced wholly: look past it.
  if (area && area->end == end) next = next->next_area;

  if (prev && prev->end == addr && can_merge_after(prev, flags, anon, file, pgoff)) {
    int err;
    if (next && end == next->start && can_merge_before(next, flags, anon, file, pgoff + pglen) &&
        anon_compatible(prev->anon_root, next->anon_root, nullptr))
      err = vm_area_adjust(prev, prev->start, next->end, prev->file_pgoff, nullptr, prev);
    else
      err = vm_area_adjust(prev, prev->start, end, prev->file_pgoff, nullptr, prev);
    return err ? nullptr : prev;
  }

  if (next && end == next->start && can_merge_before(next, flags, anon, file, pgoff + pglen)) {
    int err;
    if (prev && addr < prev->end) {
      // The range cuts into prev: next grows down over it.
      err = vm_area_adjust(prev, prev->start, addr, prev->file_pgoff, nullptr, next);
    } else {
      err = vm_area_adjust(area, addr, next->end, next->file_pgoff - pglen, nullptr, next);
      area = next;
    }
    return err ? nullptr : area;
  }
  return nullptr;
}

struct anon_vma *anon_root_find_mergeable(struct vm_area_struct *area) {
  // a ends where b starts and b's pages continue a's: `lender` may lend.
  auto reusable = [](struct vm_area_struct *lender, struct vm_area_struct *a,
                     struct vm_area_struct *b) -> struct anon_vma * {
    if (a->end != b->start || a->file != b->file) return nullptr;
    if ((a->flags ^ b->flags) & ~VM_ACCESS_FLAGS) return nullptr;
    if (b->file_pgoff != a->file_pgoff + ((b->start - a->start) >> PAGE_SHIFT)) return nullptr;
    struct anon_vma *anon = READ_ONCE(lender->anon_root);
    return anon && list_is_singular(&lender->anon_chains) ? anon : nullptr;
  };
  if (area->next_area) {
    struct anon_vma *anon = reusable(area->next_area, area, area->next_area);
    if (anon) return anon;
  }
  if (area->prev_area) return reusable(area->prev_area, area->prev_area, area);
  return nullptr;
}

// ---- adjusting ---------------------------------------------------------------------------------

int vm_area_adjust(struct vm_area_struct *area, unsigned long start, unsigned long end, unsigned long pgoff,
                   struct vm_area_struct *insert, struct vm_area_struct *expand) {
  struct mm_struct *mm = area->owner_mm;
  struct vm_area_struct *next = area->next_area;
  struct file *file = area->file;
  bool start_changed = false, end_changed = false;
  long adjust_next = 0;
  int remove_next = 0;

  if (next && !insert) {
    struct vm_area_struct *exporter = nullptr, *importer = nullptr;
    if (end >= next->end) {
      if (next == expand) {
        // The area is folded into next, which grows down over it: the
        // two swap roles and the lower one goes.
        WARN_ON_ONCE(end != next->end);
        remove_next = 3;
        struct vm_area_struct *t = area;
        area = next;
        next = t;
      } else {
        // The area absorbs next, and in mode 2 the one after it too (in
        // a second pass); the first pass ends at next's end.
        remove_next = end > next->end ? 2 : 1;
        end = next->end;
      }
      exporter = next;
      importer = area;
      if (remove_next == 2 && !next->anon_root) exporter = next->next_area;
    } else if (end > next->start) {
      // The boundary with next moves up.
      adjust_next = (long)(end - next->start);
      exporter = next;
      importer = area;
    } else if (end < area->end) {
      // The boundary with next moves down.
      adjust_next = -(long)(area->end - end);
      exporter = area;
      importer = next;
    }
    // The area that gains pages must cover the anonymous pages it gains.
    if (exporter && exporter->anon_root && !importer->anon_root) {
      importer->anon_root = exporter->anon_root;
      int err = anon_chains_clone(importer, exporter);
      if (err) return err;
    }
  }

again:
  struct address_space *mapping = nullptr;
  if (file) {
    mapping = file->f_mapping;
    down_write(&mapping->i_mmap_rwsem);
    if (insert) vm_area_link_file(insert);
  }

  struct anon_vma *anon = area->anon_root;
  if (!anon && adjust_next) anon = next->anon_root;
  if (anon) {
    anon_vma_lock_write(anon);
    anon_chains_tree_take_out(area);
    if (adjust_next) anon_chains_tree_take_out(next);
  }
  if (file) {
    file_tree_remove(area, &mapping->map_tree);
    if (adjust_next) file_tree_remove(next, &mapping->map_tree);
  }

  if (start != area->start) {
    area->start = start;
    start_changed = true;
  }
  if (end != area->end) {
    area->end = end;
    end_changed = true;
  }
  area->file_pgoff = pgoff;
  if (adjust_next) {
    next->start += (unsigned long)adjust_next;
    next->file_pgoff += (unsigned long)(adjust_next >> PAGE_SHIFT);
  }

  if (file) {
    if (adjust_next) file_tree_insert(next, &mapping->map_tree);
    file_tree_insert(area, &mapping->map_tree);
  }

  if (remove_next) {
    if (start_changed) area_gap_update(area);
    vm_area_tree_remove(mm, next);
    if (file) area_unlink_file_locked(next, mapping);
  } else if (insert) {
    // A split: the new part goes before or after the area.
    area_insert_split(mm, insert);
  } else {
    if (start_changed) area_gap_update(area);
    if (end_changed) {
      if (!next)
        mm->highest_end = vm_end_gap(area);
      else if (!adjust_next)
        area_gap_update(next);
    }
  }

  if (anon) {
    anon_chains_tree_put_back(area);
    if (adjust_next) anon_chains_tree_put_back(next);
    anon_vma_unlock_write(anon);
  }
  if (file) up_write(&mapping->i_mmap_rwsem);

  if (remove_next) {
    if (file) fput(file);
    // The removed area's anonymous pages are the survivor's now.
    if (!list_empty(&next->anon_chains)) anon_chains_unlink(next);
    mm->area_count--;
    vm_area_struct_free(next);
    next = remove_next == 3 ? area : area->next_area;
    if (remove_next == 2) {
      remove_next = 1;
      end = next->end;
      goto again;
    }
    if (next)
      area_gap_update(next);
    else
      mm->highest_end = vm_end_gap(area);
  }
  return 0;
}

// ---- splitting ---------------------------------------------------------------------------------

int vm_area_split_at(struct mm_struct *mm, struct vm_area_struct *area, unsigned long addr, int new_below) {
  (void)mm;
  if (area->ops && area->ops->split) {
    int err = area->ops->split(area, addr);
    if (err) return err;
  }
  struct vm_area_struct *part = vm_area_struct_dup(area);
  if (!part) return -ENOMEM;
  if (new_below) {
    part->end = addr;
  } else {
    part->start = addr;
    part->file_pgoff += (addr - area->start) >> PAGE_SHIFT;
  }

  int err = anon_chains_clone(part, area);
  if (err) goto out_free;
  if (part->file) get_file(part->file);
  if (part->ops && part->ops->open) part->ops->open(part);

  if (new_below)
    err = vm_area_adjust(area, addr, area->end, area->file_pgoff + ((addr - part->start) >> PAGE_SHIFT), part,
                         nullptr);
  else
    err = vm_area_adjust(area, area->start, addr, area->file_pgoff, part, nullptr);
  if (!err) return 0;

  if (part->ops && part->ops->close) part->ops->close(part);
  if (part->file) fput(part->file);
  anon_chains_unlink(part);
out_free:
  vm_area_struct_free(part);
  return err;
}

int vm_area_split(struct mm_struct *mm, struct vm_area_struct *area, unsigned long addr, int new_below) {
  if (mm->area_count >= sysctl_max_map_count) return -ENOMEM;
  return vm_area_split_at(mm, area, addr, new_below);
}
