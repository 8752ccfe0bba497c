// Managed device resources: records on a device's list that undo a driver's
// allocations and set-up steps when its binding ends, newest first, with
// nested groups that let part of a probe be undone on its own.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_util.h"
#include "nolvo/percpu.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"


namespace {

// Common head of resource records and group markers, which share a device's devres_list in the
// order they were added. Allocation hands out the payload behind the head, devres_add links it,
// and searches and unwinding start at the tail, so the newest comes first. devres_list_lock guards
// the list, and release functions run after it is dropped.
struct devres_header {
  struct list_head entry;  // unlinked: points to itself
  dr_release_t release;    // also the record's kind
};

// Callers hold a pointer to data, not to the record; record_of steps back to the head. With 8-byte
// pointers the head takes 24 bytes, so the payload starts at offset 24.
struct devres_record {
  struct devres_header node;
  alignas(8) u8 data[];
};

// A group is the stretch of the list between its two markers. While close_marker is unlinked the
// group is open and reaches to the end of the list. seen_count is scratch space for remove_range.
struct managed_group {
  struct devres_header open_marker;  // first: the record is freed through it
  struct devres_header close_marker;
  void *id;
  int seen_count;
};

// Serves as a tag: group_of recognises a marker by this address. release_range still calls it
// before it frees the group.
void open_marker_release(struct device *dev, void *res) {}
void close_marker_release(struct device *dev, void *res) {}

struct devres_record *record_of(void *data) {
  return (struct devres_record *)((u8 *)data - __builtin_offsetof(struct devres_record, data));
}

struct managed_group *group_of(struct devres_header *node) {
  if (node->release == open_marker_release) return container_of(node, struct managed_group, open_marker);
  if (node->release == close_marker_release) return container_of(node, struct managed_group, close_marker);
  return nullptr;
}

struct devres_record *record_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  // Without this check a size of SIZE_MAX plus a 24-byte head would wrap to 23, a block smaller
  // than its own head.
  if (size > SIZE_MAX - sizeof(struct devres_record)) return nullptr;
  struct devres_record *dr = (struct devres_record *)kmalloc(sizeof(*dr) + size, gfp);
  if (!dr) return nullptr;
  // Just the head is cleared; the payload is uninitialised unless gfp asks for zeroing.
  memset(&dr->node, 0, sizeof(dr->node));
  INIT_LIST_HEAD(&dr->node.entry);
  dr->node.release = release;
  return dr;
}

void record_link(struct device *dev, struct devres_header *node) {
  // Linking a head twice would corrupt the list. Closing an already closed group by its id stops
  // here too.
  BUG_ON(!list_empty(&node->entry));
  list_add_tail(&node->entry, &dev->devres_list);
}

// Newest first; the lock is held.
struct devres_record *record_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  struct devres_header *node;
  list_for_each_entry_reverse(node, &dev->devres_list, entry) {
    if (node->release != release) continue;
    struct devres_record *dr = container_of(node, struct devres_record, node);
    // A null match accepts the newest record of this kind. match runs under the spinlock, so it
    // must not sleep.
    if (match && !match(dev, dr->data, match_data)) continue;
    return dr;
  }
  return nullptr;
}

// Pass one moves the resources of [first, end) to `todo`; pass two moves the
// open markers of groups lying wholly inside the range.
int remove_range(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo) {
  int count = 0, groups = 0;
  for (struct list_head *cur = first; cur != end;) {
    struct devres_header *node = list_entry(cur, struct devres_header, entry);
    cur = cur->next;
    if (struct managed_group *grp = group_of(node)) {
      grp->seen_count = 0;
      groups++;
      continue;
    }
    if (&node->entry == first) first = first->next;
    list_move_tail(&node->entry, todo);
    count++;
  }
  if (!groups) return count;
  for (struct list_head *cur = first; cur != end;) {
    struct devres_header *node = list_entry(cur, struct devres_header, entry);
    cur = cur->next;
    struct managed_group *grp = group_of(node);
    BUG_ON(!grp || list_empty(&grp->open_marker.entry));
    // Just markers are left in the range by now. A group is complete at 2: one for each marker,
    // or, for an open group, one for its marker and one from the line below. A group with one
    // marker outside the range ends at 1 and stays on the list.
    grp->seen_count++;
    if (list_empty(&grp->close_marker.entry)) grp->seen_count++;
    BUG_ON(grp->seen_count <= 0 || grp->seen_count > 2);
    if (grp->seen_count == 2) {
      // The open marker's address is that of the group, so queueing it gets the whole block freed.
      // The close marker lies in the same block and is merely unlinked.
      list_move_tail(&grp->open_marker.entry, todo);
      list_del_init(&grp->close_marker.entry);
    }
  }
  return count;
}

// Called with the lock held; restores the saved interrupt state.
int release_range(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags) {
  LIST_HEAD(todo);
  int count = remove_range(dev, first, end, &todo);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  while (!list_empty(&todo)) {
    // Taking from the tail undoes in reverse: records added as A, B, C are released as C, B, A.
    // Group markers were queued behind the resources and so go first.
    struct devres_header *node = list_last_entry(&todo, struct devres_header, entry);
    list_del(&node->entry);
    struct devres_record *dr = container_of(node, struct devres_record, node);
    node->release(dev, dr->data);
    // node is the first member of a record and, through the open marker, of a group, so this frees
    // either.
    kfree(node);
  }
  return count;
}

// Group lookup, newest first: the group named id, or the newest open one.
struct managed_group *group_find(struct device *dev, void *id) {
  struct devres_header *node;
  list_for_each_entry_reverse(node, &dev->devres_list, entry) {
    if (node->release != open_marker_release) continue;
    struct managed_group *grp = group_of(node);
    if (id) {
      if (grp->id == id) return grp;
    } else if (list_empty(&grp->close_marker.entry)) {
      return grp;
    }
  }
  return nullptr;
}

} // namespace

// ---- primitives -----------------------------------------------------------------------------------

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid) {
  struct devres_record *dr = record_alloc(release, size, gfp | __GFP_ZERO);
  return dr ? dr->data : nullptr;
}

void devres_free(void *res) {
  if (!res) return;
  struct devres_record *dr = record_of(res);
  // A record still on a list must go through devres_remove first, or the list would keep a pointer
  // to freed memory.
  BUG_ON(!list_empty(&dr->node.entry));
  kfree(dr);
}

void devres_add(struct device *dev, void *res) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  record_link(dev, &record_of(res)->node);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
}

// The record stays on the list and the lock is gone on return, so the caller must make sure that
// nobody removes it meanwhile.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct devres_record *dr = record_find(dev, release, match, match_data);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  return dr ? dr->data : nullptr;
}

// Searches and adds under one lock, so two callers racing for the same key get the same record.
// new_res is used up either way: linked, or freed when a match exists. Its release function
// decides which kind is searched.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data) {
  struct devres_record *new_dr = record_of(new_res);
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct devres_record *dr = record_find(dev, new_dr->node.release, match, match_data);
  if (!dr) {
    record_link(dev, &new_dr->node);
    dr = new_dr;
    new_res = nullptr;
  }
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  devres_free(new_res);
  return dr->data;
}

// Hands the payload over to the caller, who has to free it with devres_free; its release function
// has not run.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct devres_record *dr = record_find(dev, release, match, match_data);
  // list_del_init leaves the head pointing to itself, which devres_free checks.
  if (dr) list_del_init(&dr->node.entry);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  return dr ? dr->data : nullptr;
}

// Frees the record without calling its release function, so the resource it stood for is left as
// it is.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  devres_free(res);
  return 0;
}

// Undoes one resource ahead of the unwind. It is unlinked first, so a concurrent unwind cannot
// release it a second time.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  release(dev, res);
  devres_free(res);
  return 0;
}

// fn sees the matches newest first, with the spinlock held and interrupts off. It must not sleep,
// call devres functions that take the lock of dev, or unlink its record.
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *dev, void *res, void *data), void *data) {
  if (!fn) return;
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct devres_header *node;
  list_for_each_entry_reverse(node, &dev->devres_list, entry) {
    if (node->release != release) continue;
    struct devres_record *dr = container_of(node, struct devres_record, node);
    if (match && !match(dev, dr->data, match_data)) continue;
    fn(dev, dr->data, data);
  }
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
}

int devres_unwind_device(struct device *dev) {
  // A null next means that the list head was never initialised, so there is nothing that could be
  // walked.
  if (WARN_ON(!dev->devres_list.next)) return -ENODEV;
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  // release_range drops the lock taken above. The result counts resources, not groups.
  return release_range(dev, dev->devres_list.next, &dev->devres_list, flags);
}

bool devres_list_empty(struct device *dev) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  bool empty = list_empty(&dev->devres_list);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  return empty;
}

// ---- groups ---------------------------------------------------------------------------------------

void *devres_open_group(struct device *dev, void *id, gfp_t gfp) {
  struct managed_group *grp = (struct managed_group *)kmalloc(sizeof(*grp), gfp);
  if (!grp) return nullptr;
  INIT_LIST_HEAD(&grp->open_marker.entry);
  INIT_LIST_HEAD(&grp->close_marker.entry);
  grp->open_marker.release = open_marker_release;
  grp->close_marker.release = close_marker_release;
  // Without a caller's id the group's own address serves, which differs from that of any other
  // live group.
  grp->id = id ? id : grp;
  grp->seen_count = 0;
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  record_link(dev, &grp->open_marker);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  return grp->id;
}

// A null id closes the newest open group, so nested groups close from the inside out.
void devres_close_group(struct device *dev, void *id) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct managed_group *grp = group_find(dev, id);
  if (grp) record_link(dev, &grp->close_marker);
  else WARN_ON(1);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
}

// Dissolves the group but leaves its resources on the list, for a later unwind or an enclosing
// group to release.
void devres_remove_group(struct device *dev, void *id) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct managed_group *grp = group_find(dev, id);
  if (grp) {
    list_del_init(&grp->open_marker.entry);
    list_del_init(&grp->close_marker.entry);
  }
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  if (grp) kfree(grp);
  else WARN_ON(1);
}

int devres_release_group(struct device *dev, void *id) {
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  struct managed_group *grp = group_find(dev, id);
  if (!grp) {
    spin_unlock_irqrestore(&dev->devres_list_lock, flags);
    WARN_ON(1);
    return 0;
  }
  struct list_head *first = &grp->open_marker.entry;
  // The range ends one past the close marker, so that remove_range meets both markers. An open
  // group runs to the end of the list and takes in whatever was added since.
  struct list_head *end = list_empty(&grp->close_marker.entry) ? &dev->devres_list : grp->close_marker.entry.next;
  return release_range(dev, first, end, flags);
}

// ---- managed allocations --------------------------------------------------------------------------

namespace {

// The memory is the record: nothing more to free.
void plain_memory_release(struct device *dev, void *res) {}

int plain_memory_match(struct device *dev, void *res, void *p) { return res == p; }

// The order is kept because free_pages needs it and devm_free_pages is given just the address.
struct pages_payload {
  unsigned long addr;
  unsigned int order;
};

void pages_release(struct device *dev, void *res) {
  struct pages_payload *pp = (struct pages_payload *)res;
  free_pages(pp->addr, pp->order);
}

int pages_match(struct device *dev, void *res, void *p) {
  return ((struct pages_payload *)res)->addr == (unsigned long)p;
}

void percpu_release(struct device *dev, void *res) { free_percpu(*(void __percpu **)res); }

int percpu_match(struct device *dev, void *res, void *p) { return *(void **)res == p; }

struct action_payload {
  void *data;
  void (*action)(void *);
};

void action_release(struct device *dev, void *res) {
  struct action_payload *a = (struct action_payload *)res;
  a->action(a->data);
}

// Function and argument must both agree, so one action can be queued for several data pointers and
// removed for one of them.
int action_match(struct device *dev, void *res, void *p) {
  struct action_payload *a = (struct action_payload *)res, *want = (struct action_payload *)p;
  return a->action == want->action && a->data == want->data;
}

} // namespace

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp) {
  // Size 0 gets no record; devm_kfree and devm_krealloc recognise ZERO_SIZE_PTR and do not look
  // for one.
  if (unlikely(!size)) return ZERO_SIZE_PTR;
  struct devres_record *dr = record_alloc(plain_memory_release, size, gfp);
  if (unlikely(!dr)) return nullptr;
  devres_add(dev, dr->data);
  return dr->data;
}

void devm_kfree(struct device *dev, const void *p) {
  // Read-only kernel data can come from devm_kstrdup_const, which returns it without making a
  // record.
  if (ZERO_OR_NULL_PTR(p) || is_kernel_rodata(p)) return;
  int rc = devres_destroy(dev, plain_memory_release, plain_memory_match, (void *)p);
  WARN_ON(rc);
}

void *devm_krealloc(struct device *dev, void *p, size_t new_size, gfp_t gfp) {
  if (unlikely(!new_size)) {
    devm_kfree(dev, p);
    return ZERO_SIZE_PTR;
  }
  if (unlikely(ZERO_OR_NULL_PTR(p))) return devm_kmalloc(dev, new_size, gfp);
  if (WARN_ON(is_kernel_rodata(p))) return nullptr;
  struct devres_record *old_dr = record_of(p);
  // ksize gives the block's real size, which can exceed the request. If it reports 64 and the head
  // takes 24, up to 40 bytes fit and p is returned as it is.
  size_t total_old = ksize(old_dr);
  if (total_old == 0) {
    WARN(1, "Pointer doesn't point to dynamically allocated memory.");
    return nullptr;
  }
  // A size whose sum with the header wraps fits no record, old or new.
  if (new_size > SIZE_MAX - sizeof(struct devres_record)) return nullptr;
  if (total_old >= sizeof(struct devres_record) + new_size) return p;
  // Allocated before the spinlock is taken, as gfp may allow sleeping. On failure the old block
  // stays valid and managed.
  struct devres_record *new_dr = record_alloc(plain_memory_release, new_size, gfp);
  if (!new_dr) return nullptr;
  unsigned long flags = _spin_lock_irqsave(&dev->devres_list_lock);
  // old_dr came from pointer arithmetic alone; this search confirms that p is on the list of this
  // device.
  old_dr = record_find(dev, plain_memory_release, plain_memory_match, p);
  if (!old_dr) {
    spin_unlock_irqrestore(&dev->devres_list_lock, flags);
    kfree(new_dr);
    WARN(1, "Memory chunk not managed or managed by a different device.");
    return nullptr;
  }
  // Same place in the list, so the release order stays.
  list_replace(&old_dr->node.entry, &new_dr->node.entry);
  spin_unlock_irqrestore(&dev->devres_list_lock, flags);
  // The new payload is larger than the old one here, so the old one fits whole. Plain kfree
  // follows because list_replace leaves the old head's links as they were, and devres_free would
  // trip over them.
  memcpy(new_dr->data, old_dr->data, total_old - sizeof(struct devres_record));
  kfree(old_dr);
  return new_dr->data;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp) {
  void *p = devm_kmalloc(dev, len, gfp);
  // For len 0 p is ZERO_SIZE_PTR, which is not null but must not be written to.
  if (p && len) memcpy(p, src, len);
  return p;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  return (char *)devm_kmemdup(dev, s, strlen(s) + 1, gfp);
}

// The result may be the original string, so it has to be treated as read-only.
const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s)) return s;
  return devm_kstrdup(dev, s, gfp);
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  // Measuring uses up its argument list, so it gets a copy and ap stays fresh for the second pass.
  // For "irq%d" with 12 the length is 5, and 6 bytes are allocated to hold the end byte.
  va_copy(aq, ap);
  unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  char *p = (char *)devm_kmalloc(dev, len + 1, gfp);
  if (!p) return nullptr;
  vsnprintf(p, len + 1, fmt, ap);
  return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = devm_kvasprintf(dev, gfp, fmt, ap);
  va_end(ap);
  return p;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order) {
  unsigned long addr = __get_free_pages(gfp, order);
  if (unlikely(!addr)) return 0;
  // The record is a separate block, allocated with GFP_KERNEL whatever gfp says, so the caller
  // must be able to sleep. If it fails the pages go back, as nothing would track them.
  struct pages_payload *pp = (struct pages_payload *)devres_alloc(pages_release, sizeof(*pp), GFP_KERNEL);
  if (unlikely(!pp)) {
    free_pages(addr, order);
    return 0;
  }
  pp->addr = addr;
  pp->order = order;
  devres_add(dev, pp);
  return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr) {
  // The warning means that no record has this address, for instance on a second free.
  WARN_ON(devres_release(dev, pages_release, pages_match, (void *)addr));
}

void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align) {
  void __percpu *pcpu = __alloc_percpu(size, align);
  if (!pcpu) return nullptr;
  // The payload is a single pointer, through which percpu_release finds the per-CPU memory.
  void **p = (void **)devres_alloc(percpu_release, sizeof(void *), GFP_KERNEL);
  if (!p) {
    free_percpu(pcpu);
    return nullptr;
  }
  *p = pcpu;
  devres_add(dev, p);
  return pcpu;
}

void devm_free_percpu(struct device *dev, void *pdata) {
  WARN_ON(devres_release(dev, percpu_release, percpu_match, pdata));
}

// On -ENOMEM the action is neither stored nor run, so the caller has to undo its own step.
int devm_add_action(struct device *dev, void (*action)(void *), void *data) {
  struct action_payload *a = (struct action_payload *)devres_alloc(action_release, sizeof(*a), GFP_KERNEL);
  if (!a) return -ENOMEM;
  a->data = data;
  a->action = action;
  devres_add(dev, a);
  return 0;
}

// Forgets the action without running it. If the same pair was added twice, the newer record goes
// and the other stays.
void devm_remove_action(struct device *dev, void (*action)(void *), void *data) {
  struct action_payload want = {data, action};
  WARN_ON(devres_destroy(dev, action_release, action_match, &want));
}

// Runs the action now and drops its record, so that the unwind does not run it again.
void devm_release_action(struct device *dev, void (*action)(void *), void *data) {
  struct action_payload want = {data, action};
  WARN_ON(devres_release(dev, action_release, action_match, &want));
}
