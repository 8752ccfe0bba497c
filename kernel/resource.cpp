// Resource trees: who owns which physical address ranges.  One tree holds
// the I/O ports, one the memory; firmware maps and buses insert nested
// ranges, drivers claim busy regions inside them, and the trees answer
// which ranges are RAM.  /proc/ioports and /proc/iomem show them.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cmdline.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mm_types.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait.h"

// Keeps address ranges in trees of nodes joined by parent, child and sibling pointers, with
// inclusive ends, siblings sorted by start without overlap, and children inside their parent.
// Three primitives change the links: one claims a free gap, one slides a new node in above the
// nodes it covers, one unlinks. The public calls wrap them in resource_lock, and helpers ending in
// _locked expect it held. Gap allocation, busy regions and their device-managed forms build on the
// claim step, while the memory queries and the /proc listing read the trees in pre-order. The
// range walkers copy each piece out under the lock and run the callback after dropping it.
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
struct resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
// While this is zero, iomem_page_is_exclusive() answers 0 without looking at the tree.
int iomem_strict;

namespace {

// Guards both trees.  With one processor and no preemption readers and
// writers exclude each other alike, so one lock serves both kinds.
DEFINE_SPINLOCK(resource_lock);

// Tasks waiting for a shared region; the generation moves on each release.
DECLARE_WAIT_QUEUE_HEAD(muxed_wait);
// Changed and sampled under resource_lock. One counter serves every shared region, so a waiter may
// wake for an unrelated release; it then simply tries its claim again.
unsigned long muxed_generation;

// The zeroed memory matters: a null parent means "not in a tree", and claim_child_locked() does
// not set child.
struct resource *alloc_resource(gfp_t gfp) { return (struct resource *)kzalloc(sizeof(struct resource), gfp); }
void free_resource(struct resource *res) { kfree(res); }

// The node after `p` in pre-order, within the tree `p` belongs to.
struct resource *next_resource(struct resource *p) {
  // Children come first, then the nearest sibling found on the way up. At the root both links are
  // null, so the walk ends with null. A walk begun at an inner node runs on into the rest of the
  // tree, not just that node's subtree.
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  return p->sibling;
}

bool contains(const struct resource *outer, const struct resource *inner) {
  return outer->start <= inner->start && outer->end >= inner->end;
}

// Both ends are inclusive: [0,9] and [9,20] overlap, [0,9] and [10,20] do not.
bool overlaps(const struct resource *a, resource_size_t start, resource_size_t end) {
  return a->start <= end && a->end >= start;
}

// Links res among root's direct children and returns null, or changes nothing and returns the
// obstacle: root itself for an inverted or outlying range, otherwise the lowest child in the way.
// Callers compare the result with root to tell the two apart. With children [0,9] and [20,29],
// [10,19] goes between them, while [5,12] gets [0,9] back.
struct resource *claim_child_locked(struct resource *root, struct resource *res) {
  resource_size_t start = res->start, end = res->end;
  if (end < start || start < root->start || end > root->end) return root;
  struct resource **p = &root->child;
  for (;;) {
    struct resource *tmp = *p;
    // Earlier siblings all ended before start, so a next node beginning past end, or none at all,
    // proves that the gap is free. Linking here keeps the list sorted.
    if (!tmp || tmp->start > end) {
      res->sibling = tmp;
      *p = res;
      res->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < start) continue;
    return tmp;
  }
}

// With with_children the subtree leaves together with the node; without it the children move up
// into the node's place. The node is not freed in either case.
int unlink_locked(struct resource *old, bool with_children) {
  // A null parent marks a root or a node that is in no tree, so unlinking a node twice gives
  // -EINVAL.
  if (!old->parent) return -EINVAL;
  struct resource **p = &old->parent->child;
  for (struct resource *tmp; (tmp = *p); p = &tmp->sibling) {
    if (tmp != old) continue;
    if (with_children || !tmp->child) {
      *p = tmp->sibling;
    } else {
      // The children lie within the old node's range, so splicing the whole run in where it stood
      // keeps the siblings sorted. The loop stops on the last child, whose sibling link then takes
      // over the old node's successor.
      struct resource *chd = tmp->child;
      for (;; chd = chd->sibling) {
        chd->parent = tmp->parent;
        if (!chd->sibling) break;
      }
      *p = tmp->child;
      chd->sibling = tmp->sibling;
      tmp->child = nullptr;
    }
    // Clearing parent records that the node is free again; allocate_resource() and
    // resource_insert_expanding() test it.
    old->parent = nullptr;
    old->sibling = nullptr;
    return 0;
  }
  return -EINVAL;
}

// Like a claim, but nodes that lie wholly inside res become its children. Returns null on success,
// parent when res does not fit in it, or the node that crosses its edge.
struct resource *insert_locked(struct resource *parent, struct resource *res) {
  struct resource *first;
  for (;;) {
    first = claim_child_locked(parent, res);
    if (!first || first == parent) return first;
    BUG_ON(first == res);  // inserting a node into itself
    // Descend only while the obstacle holds res with room to spare. Inserting [0x120,0x12f] goes
    // below an existing [0x100,0x1ff], but inserting an equal [0x100,0x1ff] stops here and ends up
    // above it.
    if (first->start > res->start || first->end < res->end) break;
    if (first->start == res->start && first->end == res->end) break;
    parent = first;
  }
  // Every node of the overlapping run must lie inside the new one.
  struct resource *next = first;
  // The whole run is checked before any link changes, so a conflict leaves the tree as it was.
  // With children [0,9], [20,29] and [40,49], inserting [0,35] runs from first = [0,9] to next =
  // [20,29]; [40,49] becomes the sibling of res.
  for (;; next = next->sibling) {
    if (next->start < res->start || next->end > res->end) return next;
    if (!next->sibling || next->sibling->start > res->end) break;
  }
  res->parent = parent;
  res->sibling = next->sibling;
  // This overwrites the child pointer, so res must not bring children of its own.
  res->child = first;
  // Cuts the run off from later siblings; otherwise the loop below would hand them to res as well.
  next->sibling = nullptr;
  for (next = first; next; next = next->sibling) next->parent = res;
  if (parent->child == first) {
    parent->child = res;
  } else {
    next = parent->child;
    while (next->sibling != first) next = next->sibling;
    next->sibling = res;
  }
  return nullptr;
}

// Detaches everything below r, recursing as deep as the tree goes. Nodes are not freed, and r
// keeps its own range and place.
void release_children_locked(struct resource *r) {
  struct resource *p = r->child;
  r->child = nullptr;
  while (p) {
    struct resource *tmp = p;
    p = p->sibling;
    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    release_children_locked(tmp);
    printk(KERN_DEBUG "release child resource %pR\n", tmp);
    // The size outlives the address: a child at [0x1000,0x10ff] is left as [0,0xff], ready to be
    // placed again. The message above comes first so that it still shows the old range.
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

} // namespace

struct resource *resource_claim_child(struct resource *root, struct resource *res) {
  spin_guard g(&resource_lock);
  return claim_child_locked(root, res);
}

// -EBUSY covers an occupied range and one that is inverted or outside root alike;
// resource_claim_child() tells them apart.
int request_resource(struct resource *root, struct resource *res) {
  return resource_claim_child(root, res) ? -EBUSY : 0;
}

// Children stay attached to the released node and leave the tree with it. remove_resource() leaves
// them in the tree instead.
int release_resource(struct resource *res) {
  spin_guard g(&resource_lock);
  return unlink_locked(res, true);
}

int remove_resource(struct resource *res) {
  spin_guard g(&resource_lock);
  return unlink_locked(res, false);
}

struct resource *resource_insert_adopting(struct resource *parent, struct resource *res) {
  spin_guard g(&resource_lock);
  return insert_locked(parent, res);
}

int insert_resource(struct resource *parent, struct resource *res) {
  return resource_insert_adopting(parent, res) ? -EBUSY : 0;
}

// Widens res until it covers whatever crosses its edges, then adopts it. For res [0x100,0x1ff] and
// an existing [0x180,0x27f], the first round moves the end to 0x27f and the second takes the node
// in as a child. A node already in a tree is left alone.
void resource_insert_expanding(struct resource *root, struct resource *res) {
  if (res->parent) return;
  spin_lock(&resource_lock);
  for (;;) {
    struct resource *conflict = insert_locked(root, res);
    // A conflict with root means res reaches outside it; widening cannot cure that, so res stays
    // unlinked. Any other conflict sticks out on at least one side, so each round grows res and
    // the loop ends.
    if (!conflict || conflict == root) break;
    if (conflict->start < res->start) res->start = conflict->start;
    if (conflict->end > res->end) res->end = conflict->end;
    printk("Expanded resource %s due to conflict with %s\n", res->name, conflict->name);
  }
  spin_unlock(&resource_lock);
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size) {
  resource_size_t end = start + size - 1;
  // An empty or wrapping range would claim the whole address space.
  if (!size || end < start) return -EBUSY;
  int ret = -EBUSY;
  spin_lock(&resource_lock);
  struct resource *parent = res->parent;
  // Siblings are sorted and disjoint, so besides the parent's bounds only the two direct
  // neighbours can be in the way. A node without a parent is limited by its children alone.
  if (parent) {
    if (start < parent->start || end > parent->end) goto out;
    if (res->sibling && res->sibling->start <= end) goto out;
    struct resource *tmp = parent->child;
    if (tmp != res) {
      while (tmp->sibling != res) tmp = tmp->sibling;
      if (start <= tmp->end) goto out;
    }
  }
  // Children do not move along, so the new range must still hold every one of them.
  for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
    if (tmp->start < start || tmp->end > end) goto out;
  res->start = start;
  res->end = end;
  ret = 0;
out:
  spin_unlock(&resource_lock);
  return ret;
}

// ---- allocation in the gaps ----------------------------------------------------

namespace {

// Limits for a gap search: the range must lie within [min, max], and align 0 counts as 1. alignf
// picks the final start inside the offered window and must not be null; allocate_resource() fills
// in align_keep.
struct gap_constraint {
  resource_size_t min, max, align;
  resource_alignf alignf;
  void *alignf_data;
};

resource_size_t align_keep(void *, const struct resource *avail, resource_size_t, resource_size_t) {
  return avail->start;
}

// Finds room for `size` bytes among `root`'s children, `old` (when it is
// one of them) counting as free space; the range goes into *out.
int find_gap_locked(struct resource *root, struct resource *old, struct resource *out, resource_size_t size,
                    const gap_constraint &c) {
  // A node can only be placed in a tree of its own type.
  if (!size || resource_type(out) != resource_type(root)) return -EBUSY;
  struct resource *next = root->child;
  resource_size_t gap_start = root->start, gap_end;
  // A child at the very start leaves no gap before it.
  if (next && next->start == root->start) {
    // Handling this child first also keeps next->start - 1 below from wrapping when the root
    // starts at 0.
    gap_start = next == old ? old->start : next->end + 1;
    next = next->sibling;
  }
  for (;;) {
    // The gap in front of old runs on through its end. In root [0,99] with [0,9], old [20,29] and
    // [40,49], the gaps tried are [10,29], [10,39] and [50,99]. Touching neighbours give an end
    // one below gap_start, which the next test skips.
    gap_end = next ? (next == old ? next->end : next->start - 1) : root->end;
    if (gap_end >= gap_start) {
      resource_size_t lo = gap_start < c.min ? c.min : gap_start;
      resource_size_t hi = gap_end > c.max ? c.max : gap_end;
      resource_size_t align = c.align ? c.align : 1;
      // Rounds up, leaving aligned values alone: 0x1234 with align 0x100 adds 0xcc and gives
      // 0x1300. The aligned >= lo test drops a result that wrapped past the top.
      resource_size_t aligned = lo + (align - lo % align) % align;
      if (lo <= hi && aligned >= lo) {
        struct resource avail = {aligned, hi, nullptr, out->flags, 0, nullptr, nullptr, nullptr};
        // The platform keeps firmware ranges out of memory windows.
        x86_resource_trim_reserved(&avail);
        bool trimmed = avail.start != aligned || avail.end != hi;
        resource_size_t s = c.alignf(c.alignf_data, &avail, size, align);
        resource_size_t e = s + size - 1;
        // alignf may answer anything, so its start is checked again: no wrap at the end, and
        // inside the window. The trimmed bounds count only if trimming changed them.
        if (s <= e && s >= lo && e <= hi &&
            (!trimmed || (avail.start <= avail.end && s >= avail.start && e <= avail.end))) {
          out->start = s;
          out->end = e;
          return 0;
        }
      }
    }
    // A child that reaches the root's end leaves nothing behind it, and stopping here avoids end +
    // 1 wrapping at the top of the address space.
    if (!next || next->end == root->end) break;
    // Leaving gap_start in place for old merges its space with the gap that follows.
    if (next != old) gap_start = next->end + 1;
    next = next->sibling;
  }
  return -EBUSY;
}

} // namespace

int allocate_resource(struct resource *root, struct resource *res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data) {
  gap_constraint c = {min, max, align, alignf ? alignf : align_keep, alignf_data};
  spin_lock(&resource_lock);
  int err;
  // For a node already in the tree this is a resize, and res must be a direct child of root, since
  // the search recognises it by meeting it there. Working on a copy leaves res untouched if no
  // room is found.
  if (res->parent) {
    // Try the node's own place first; only a childless node may move.
    struct resource moved = *res;
    err = find_gap_locked(root, res, &moved, size, c);
    if (err) goto out;
    // Growing around the old range keeps the node's place in the list and keeps its children
    // inside, so the links need no change.
    if (contains(&moved, res)) {
      res->start = moved.start;
      res->end = moved.end;
      goto out;
    }
    if (res->child) {
      err = -EBUSY;
      goto out;
    }
    // A childless node may also shrink in place without disturbing the sibling order.
    if (contains(res, &moved)) {
      res->start = moved.start;
      res->end = moved.end;
      goto out;
    }
    // The bounds change only while the node is unlinked, and the new claim then finds its sorted
    // position.
    unlink_locked(res, true);
    res->start = moved.start;
    res->end = moved.end;
    err = claim_child_locked(root, res) ? -EBUSY : 0;
    goto out;
  }
  // Search and claim share one hold of the lock, so nobody can take the gap in between.
  err = find_gap_locked(root, nullptr, res, size, c);
  if (!err && claim_child_locked(root, res)) err = -EBUSY;
out:
  spin_unlock(&resource_lock);
  return err;
}

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name) {
  // After clamping, a claim can fail only on a child and not on root itself, which the loop below
  // relies on.
  if (start < root->start) start = root->start;
  if (end > root->end) end = root->end;
  if (end < start) return;
  spin_lock(&resource_lock);
  // Claims the free pieces of [start, end] among root's children, one gap
  // at a time: the first conflict is the lowest child in the way.
  resource_size_t pos = start;
  for (;;) {
    // The spinlock is held, so the allocation must not sleep. If it fails, the pieces claimed so
    // far stay.
    struct resource *res = alloc_resource(GFP_ATOMIC);
    if (!res) break;
    res->name = name;
    res->flags = resource_type(root) | IORESOURCE_BUSY;
    res->start = pos;
    // Each round tries the whole remainder first. Reserving [5,35] around children [10,19] and
    // [30,39] claims [5,9], goes on at 20, claims [20,29] and stops because 39 is past the end.
    res->end = end;
    struct resource *conflict = claim_child_locked(root, res);
    if (!conflict) break;
    if (conflict->start > pos) {
      res->end = conflict->start - 1;
      claim_child_locked(root, res);
    } else {
      free_resource(res);
    }
    // Stopping here keeps pos within the range and keeps end + 1 from wrapping.
    if (conflict->end >= end) break;
    pos = conflict->end + 1;
  }
  spin_unlock(&resource_lock);
}

void resource_release_children(struct resource *res) {
  spin_guard g(&resource_lock);
  release_children_locked(res);
}

// Matches the exact start among direct children; an address in the middle of a child gives null.
struct resource *resource_find_child_at(struct resource *root, resource_size_t start) {
  spin_guard g(&resource_lock);
  struct resource *res = root->child;
  while (res && res->start != start) res = res->sibling;
  return res;
}

// ---- busy regions ----------------------------------------------------------------

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags) {
  // Allocated before the lock is taken because GFP_KERNEL may sleep. Null is returned for lack of
  // memory and for a conflict alike.
  struct resource *res = alloc_resource(GFP_KERNEL);
  if (!res) return nullptr;
  res->name = name;
  res->start = start;
  // Ends are inclusive: start 0x3f8 with n = 8 covers 0x3f8 to 0x3ff.
  res->end = start + n - 1;
  // Type bits come from the parent passed in, not from a deeper node reached later. The unsigned
  // cast keeps a set top bit in flags from spreading into the higher bits of a wider long.
  res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_SYSRAM)) | (unsigned long)(unsigned int)flags |
               IORESOURCE_BUSY;
  spin_lock(&resource_lock);
  for (;;) {
    struct resource *conflict = claim_child_locked(parent, res);
    if (!conflict) break;
    if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
      pr_warn("resource: Unaddressable device %s %pR conflicts with %pR", conflict->name, conflict, res);
    // A node that is not busy is only a container, so the claim is tried again inside it. If the
    // range sticks out of that container, the next claim returns parent itself and the request
    // fails.
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      parent = conflict;
      continue;
    }
    // Waiting needs the shared flag on both sides; otherwise the conflict is final.
    if (conflict->flags & res->flags & IORESOURCE_MUXED) {
      // Sampled before the lock is dropped, so a release that slips in before the wait starts
      // already makes the condition true and no wake-up is lost.
      unsigned long seen = muxed_generation;
      spin_unlock(&resource_lock);
      wait_event(muxed_wait, muxed_generation != seen);
      spin_lock(&resource_lock);
      continue;
    }
    spin_unlock(&resource_lock);
    free_resource(res);
    return nullptr;
  }
  spin_unlock(&resource_lock);
  return res;
}

// Finds the busy node by its range and frees it, so the match must be a node that alloc_resource()
// made. The range must be the one requested: releasing 4 ports of a region 0x3f8 to 0x3ff changes
// nothing and logs the warning.
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n) {
  resource_size_t end = start + n - 1;
  spin_lock(&resource_lock);
  struct resource **p = &parent->child;
  for (struct resource *res; (res = *p);) {
    if (res->start <= start && res->end >= end) {
      // Containers that are not busy are searched inside, mirroring the descent made by the
      // request.
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      if (res->start != start || res->end != end) break;
      *p = res->sibling;
      bool muxed = res->flags & IORESOURCE_MUXED;
      // The counter moves under the lock and before the wake-up; a sleeper that woke to an
      // unchanged value would go back to sleep.
      if (muxed) muxed_generation++;
      spin_unlock(&resource_lock);
      if (muxed) wake_up_all(&muxed_wait);
      free_resource(res);
      return;
    }
    p = &res->sibling;
  }
  spin_unlock(&resource_lock);
  pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
          (unsigned long long)end);
}

// ---- managed forms -----------------------------------------------------------------

namespace {

// The record holds just a pointer. Release unlinks the node but does not free it, so its storage
// stays with the caller.
void devm_resource_release(struct device *, void *ptr) { release_resource(*(struct resource **)ptr); }
int devm_resource_match(struct device *, void *res, void *data) { return *(struct resource **)res == data; }

// Stores the range rather than the node, because __release_region() looks regions up by parent,
// start and length.
struct region_devres {
  struct resource *parent;
  resource_size_t start, n;
};

void devm_region_release(struct device *, void *res) {
  auto *r = (region_devres *)res;
  __release_region(r->parent, r->start, r->n);
}

int devm_region_match(struct device *, void *res, void *data) {
  auto *a = (region_devres *)res, *b = (region_devres *)data;
  return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

} // namespace

int devm_request_resource(struct device *dev, struct resource *root, struct resource *res) {
  // The record is allocated before the claim, so nothing after a successful claim can fail and
  // need undoing. It joins the device only once the claim holds.
  auto **ptr = (struct resource **)devres_alloc(devm_resource_release, sizeof(struct resource *), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  *ptr = res;
  struct resource *conflict = resource_claim_child(root, res);
  if (conflict) {
    dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", res, conflict->name, conflict);
    devres_free(ptr);
    return -EBUSY;
  }
  devres_add(dev, ptr);
  return 0;
}

void devm_release_resource(struct device *dev, struct resource *res) {
  WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, res));
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name) {
  auto *dr = (region_devres *)devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL);
  if (!dr) return nullptr;
  dr->parent = parent;
  dr->start = start;
  dr->n = n;
  // Flags are 0, so this form does not wait for a shared region: a busy conflict returns null at
  // once.
  struct resource *res = __request_region(parent, start, n, name, 0);
  if (res) devres_add(dev, dr);
  else devres_free(dr);
  return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n) {
  region_devres match = {parent, start, n};
  // devres_destroy() drops the record without running its release callback, so the region is
  // released explicitly afterwards.
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
  __release_region(parent, start, n);
}

// ---- questions about memory ---------------------------------------------------------

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc) {
  resource_size_t end = start + size - 1;
  int matching = 0, other = 0;
  spin_lock(&resource_lock);
  // Looks at the top level only; nested nodes do not affect the answer.
  for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
    if (!overlaps(p, start, end)) continue;
    // Every requested flag bit must be present, and IORES_DESC_NONE accepts any descriptor.
    bool match = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
    if (match) matching++;
    else other++;
  }
  spin_unlock(&resource_lock);
  // Unclaimed gaps do not count. For [0,99], a lone matching [20,29] gives REGION_INTERSECTS, a
  // further non-matching [50,59] makes it REGION_MIXED, and non-matching nodes alone give
  // REGION_DISJOINT.
  if (!matching) return REGION_DISJOINT;
  return other ? REGION_MIXED : REGION_INTERSECTS;
}

namespace {

// The first piece of [start, end] in a memory node with the flags and the
// descriptor, clipped to the range: 0, -EINVAL or -ENODEV.
int iomem_find_next(u64 start, u64 end, unsigned long flags, unsigned long desc, struct resource *out) {
  if (start >= end) return -EINVAL;
  spin_lock(&resource_lock);
  struct resource *p;
  for (p = iomem_resource.child; p; p = next_resource(p)) {
    // Starts never decrease in pre-order, so the first node beyond end finishes the search.
    if (p->start > end) {
      p = nullptr;
      break;
    }
    if (p->end < start) continue;
    if ((p->flags & flags) != flags) continue;
    if (desc != IORES_DESC_NONE && desc != p->desc) continue;
    break;
  }
  if (p) {
    *out = {};
    // Asking for [0x1800,0x2fff] with a node [0x1000,0x1fff] yields [0x1800,0x1fff]. The name is
    // not copied, so callbacks see it as null.
    out->start = (resource_size_t)(start > p->start ? start : p->start);
    out->end = (resource_size_t)(end < p->end ? end : p->end);
    out->flags = p->flags;
    out->desc = p->desc;
    out->parent = p->parent;
  }
  spin_unlock(&resource_lock);
  return p ? 0 : -ENODEV;
}

// Calls fn for each matching piece in rising order. A nonzero answer stops the walk and is
// returned; -EINVAL means no piece was found.
int walk_pieces(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg, resource_walk_fn fn) {
  if (end > 0xffffffffULL) end = 0xffffffffULL;
  int ret = -EINVAL;
  struct resource piece;
  while (start < end && !iomem_find_next(start, end, flags, desc, &piece)) {
    // The lock is not held here and piece is a private copy, so fn may itself call functions that
    // take the lock.
    ret = fn(&piece, arg);
    if (ret || piece.end >= end) break;
    // Resuming behind the piece means a matching node nested in it is not reported again. The
    // 64-bit sum keeps 0xffffffff + 1 from wrapping to 0.
    start = (u64)piece.end + 1;
  }
  return ret;
}

} // namespace

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        resource_walk_fn fn) {
  return walk_pieces(desc, flags, start, end, arg, fn);
}

int walk_ram_ranges(u64 start, u64 end, void *arg, resource_walk_fn fn) {
  return walk_pieces(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, start, end, arg, fn);
}

int walk_busy_iomem_range(u64 start, u64 end, void *arg, resource_walk_fn fn) {
  return walk_pieces(IORES_DESC_NONE, IORESOURCE_MEM | IORESOURCE_BUSY, start, end, arg, fn);
}

int walk_system_ram_pages(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*fn)(unsigned long pfn, unsigned long nr_pages, void *arg)) {
  // Widened before the shift, so a high page number does not lose its top bits where long has 32
  // bits.
  u64 start = (u64)start_pfn << PAGE_SHIFT;
  u64 end = ((u64)start_pfn + nr_pages) << PAGE_SHIFT;
  if (!nr_pages) return -EINVAL;
  end -= 1;
  if (end > 0xffffffffULL) end = 0xffffffffULL;
  int ret = -EINVAL;
  struct resource piece;
  while (start < end &&
         !iomem_find_next(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &piece)) {
    // Rounds the start up and the end down, so fn gets whole pages only. With 4 KiB pages, a piece
    // [0x1800,0x4fff] gives pfn 2 and end_pfn 5, so fn(2, 3).
    unsigned long pfn = (unsigned long)(((u64)piece.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end_pfn = (unsigned long)(((u64)piece.end + 1) >> PAGE_SHIFT);
    if (end_pfn > pfn) ret = fn(pfn, end_pfn - pfn, arg);
    if (ret || piece.end >= end) break;
    start = (u64)piece.end + 1;
  }
  return ret;
}

static int page_seen(unsigned long, unsigned long, void *) { return 1; }

// page_seen() answers 1, which cannot be confused with the -EINVAL of a walk that found nothing. A
// page only partly covered by RAM does not count.
int page_is_ram(unsigned long pfn) { return walk_system_ram_pages(pfn, 1, nullptr, page_seen) == 1; }

int iomem_range_conflict_check(u64 addr, u64 size) {
  if (!size) return 0;
  u64 last = addr + size - 1;
  int err = 0;
  spin_lock(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
    if (p->start > last || p->end < addr) continue;
    // Compared by page, so a node may fall short of the request within its first or last page and
    // still count as covering it.
    if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (last >> PAGE_SHIFT))
      continue;
    if (p->flags & IORESOURCE_BUSY) continue;
    pr_warn("resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
            (unsigned long long)addr, (unsigned long long)last, p->name, p);
    // Reached for a node that is not busy and that the request overlaps but outgrows: with 4 KiB
    // pages, [0x1000,0x2fff] against [0x1000,0x1fff] gives -1.
    err = -1;
    break;
  }
  spin_unlock(&resource_lock);
  return err;
}

int iomem_page_is_exclusive(u64 addr) {
  if (!iomem_strict) return 0;
  // The whole page around addr is tested, so an exclusive region elsewhere in the same page counts
  // too.
  u64 first = addr & ~(u64)(PAGE_SIZE - 1), last = first + PAGE_SIZE - 1;
  int ret = 0;
  spin_lock(&resource_lock);
  for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
    if (p->start > last) break;
    if (p->end < first) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
      ret = 1;
      break;
    }
  }
  spin_unlock(&resource_lock);
  return ret;
}

// ---- resource lists --------------------------------------------------------------

struct resource_list_entry *resource_list_create_entry(struct resource *res, size_t extra) {
  // extra bytes for the caller follow the entry, zeroed like the rest.
  auto *entry = (struct resource_list_entry *)kzalloc(sizeof(struct resource_list_entry) + extra, GFP_KERNEL);
  if (entry) {
    INIT_LIST_HEAD(&entry->node);
    // Without a resource from the caller, the entry points at the one embedded in it, which lives
    // and dies with the entry.
    entry->res = res ? res : &entry->__res;
  }
  return entry;
}

void resource_list_free(struct list_head *head) {
  struct resource_list_entry *entry, *tmp;
  // The safe iterator holds the next entry in advance, since the current one is freed. Resources
  // supplied by the caller are not freed.
  list_for_each_entry_safe(entry, tmp, head, node) {
    list_del(&entry->node);
    kfree(entry);
  }
}

// ---- start-up words ----------------------------------------------------------------

// "iomem=relaxed" or "iomem=strict" (strict wins when both appear).
int __init iomem_option_setup(char *str) {
  if (strstr(str, "relaxed")) iomem_strict = 0;
  if (strstr(str, "strict")) iomem_strict = 1;
  return 1;
}
__setup("iomem=", iomem_option_setup);

// "reserve=start,size[,start,size...]": up to four busy "reserved" ranges,
// I/O ports below 0x10000 and memory above.
int __init reserve_option_setup(char *str) {
  constexpr int max_reserved = 4;
  // Static because claimed nodes stay linked in the trees after this function returns. The count
  // beside it persists as well, so repeated "reserve=" words share the four slots.
  static struct resource reserved[max_reserved];
  static int used;
  for (;;) {
    int start, size;
    // get_option() returns 2 when a comma follows the number, so a start without a size ends the
    // parsing, while a size may be the last number.
    if (get_option(&str, &start) != 2) break;
    if (get_option(&str, &size) == 0) break;
    if (used >= max_reserved || size <= 0) continue;
    struct resource *res = &reserved[used];
    // The unsigned comparison sends a start that reads as a negative int to the memory tree rather
    // than to the ports.
    struct resource *parent = (unsigned int)start < 0x10000 ? &ioport_resource : &iomem_resource;
    *res = {};
    res->name = "reserved";
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)start + (resource_size_t)size - 1;
    res->flags = resource_type(parent) | IORESOURCE_BUSY;
    // A slot is used up only by a successful claim; a refused pair leaves it for the next one.
    // "reserve=0x300,0x20" claims ports 0x300 to 0x31f.
    if (res->end >= res->start && request_resource(parent, res) == 0) used++;
  }
  return 1;
}
__setup("reserve=", reserve_option_setup);

// ---- /proc/ioports and /proc/iomem -----------------------------------------------------

void resource_tree_show(struct seq_file *m, struct resource *root, bool show_addresses) {
  constexpr int max_level = 5;
  // Four hex digits suffice for a tree that ends below 0x10000, such as the ports; other trees get
  // eight.
  int width = root->end < 0x10000 ? 4 : 8;
  spin_lock(&resource_lock);
  for (struct resource *r = root->child; r; r = next_resource(r)) {
    int depth = 0;
    // Counts the steps up to root, so its direct children are not indented. The cap limits the
    // indentation to ten spaces, and deeper nodes are still listed.
    for (struct resource *p = r; depth < max_level && p->parent != root; p = p->parent) depth++;
    // Without the privilege the addresses read as zeros, but names and nesting remain visible.
    unsigned long long start = show_addresses ? r->start : 0, end = show_addresses ? r->end : 0;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, r->name ? r->name : "<BAD>");
  }
  spin_unlock(&resource_lock);
}

static int resource_proc_show(struct seq_file *m, void *) {
  // Judges the credentials the file was opened with, not those of whoever reads it later; without
  // a file the addresses stay hidden.
  bool privileged = m->file && file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN);
  resource_tree_show(m, (struct resource *)m->private_data, privileged);
  return 0;
}

static int __init resource_proc_init(void) {
  // The tree's root travels as the entry's private data, which lets one show function serve both
  // files.
  proc_create_single_data("ioports", 0, nullptr, resource_proc_show, &ioport_resource);
  proc_create_single_data("iomem", 0, nullptr, resource_proc_show, &iomem_resource);
  return 0;
}
device_initcall(resource_proc_init);
