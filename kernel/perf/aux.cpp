// The AUX area: the second mapping of a ring, filled directly by an
// instruction-trace PMU driver through its own view of the pages; the
// head and tail in the user page, the watermark, overwrite mode, the
// driver's begin, end and skip, AUX records, and copies into samples.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/mman.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/hw_irq.h"

namespace {

// Gives a ring a second set of pages that a trace driver fills through its own view. The first
// mapping allocates the pages and holds the first reference. A driver session opened by begin
// takes references on the ring and on the area, works from the cursor, may move on through skip,
// and gives both back in end; aux_nest admits one session at a time. The head is kept in the ring
// and copied to the user page, where the reader keeps the tail. Unmapping stops the events before
// it drops the mapping's reference. The last functions link an event to its leader and put trace
// bytes into samples.
constexpr unsigned long PAGE = 4096;
constexpr unsigned int MAX_AUX_ORDER = 11;

// The 31 fits an unsigned long of 32 bits. v must not be zero, for which the builtin has no
// defined result. For 8 this is 31 - 28 = 3, for 7 it is 31 - 29 = 2.
unsigned int floor_log2(unsigned long v) { return 31u - (unsigned int)__builtin_clzl(v); }

unsigned long aux_size(const struct perf_ring *ring) { return (unsigned long)ring->aux_nr_pages * PAGE; }

// Also works on a half-filled array, because aux_nr_pages counts only the pages stored so far;
// aux_alloc depends on this when it fails midway.
void aux_pages_free(struct perf_ring *ring) {
  for (int i = 0; i < ring->aux_nr_pages; i++) {
    struct page *page = virt_to_page(ring->aux_pages[i]);
    page->private_data = 0;
    page->mapping = nullptr;  // set by a fault on the mapping
    free_page((unsigned long)ring->aux_pages[i]);
  }
  kfree(ring->aux_pages);
  ring->aux_pages = nullptr;
  ring->aux_nr_pages = 0;
}

void aux_free(struct perf_ring *ring) {
  // The driver's state was built over these pages, so it is released before them.
  if (ring->aux_priv) {
    ring->aux_free(ring->aux_priv);
    ring->aux_priv = nullptr;
  }
  aux_pages_free(ring);
}

// Expects a nonzero power of two in nr_pages, which perf_aux_mmap has checked. Success leaves
// aux_refcount at 1, the mapping's own reference. Failure leaves aux_nr_pages at 0, so the ring
// counts as having no area and a later mmap can try again.
int aux_alloc(struct perf_event *event, struct perf_ring *ring, unsigned long pgoff, int nr_pages,
              unsigned long watermark, bool overwrite) {
  struct pmu *pmu = event->pmu;
  if (!pmu->aux_setup) return -EOPNOTSUPP;
  unsigned int max_order = floor_log2((unsigned long)nr_pages);
  if (!overwrite) {
    // At least two chunks, for double buffering.
    if (!max_order) return -EINVAL;
    // With 8 pages max_order drops from 3 to 2, so no block exceeds 4 pages and there are at least
    // two. A single page has order 0 and was refused above.
    max_order--;
  }
  ring->aux_pages = (void **)kzalloc((unsigned long)nr_pages * sizeof(void *), GFP_KERNEL);
  if (!ring->aux_pages) return -ENOMEM;
  int err = -ENOMEM;
  while (ring->aux_nr_pages < nr_pages) {
    // The largest block that fits into the pages still wanted, so the array is never overrun.
    unsigned int order = floor_log2((unsigned long)(nr_pages - ring->aux_nr_pages));
    if (order > max_order) order = max_order;
    if (order > MAX_AUX_ORDER) order = MAX_AUX_ORDER;
    struct page *block;
    for (;;) {
      // A large block is only a preference: the flags make a failure quick and quiet, and the
      // order steps down. Only a failure at order 0 ends the allocation.
      block = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY, order);
      if (block || !order) break;
      order--;
    }
    if (!block) goto fail;
    // After the split every page can be freed on its own, as aux_pages_free does.
    if (order) split_page(block, order);
    block->private_data = order;  // the driver's chunk size
    for (unsigned long i = 0; i < (1ul << order); i++)
      ring->aux_pages[ring->aux_nr_pages++] = lowmem_page_address(block + i);
  }
  // Such a driver needs one block for the whole area in overwrite mode, where max_order was not
  // lowered: 16 pages need a first block of order 4. An area larger than MAX_AUX_ORDER allows
  // fails here too.
  if ((pmu->capabilities & PERF_PMU_CAP_AUX_NO_SG) && overwrite &&
      virt_to_page(ring->aux_pages[0])->private_data != max_order)
    goto fail;
  ring->aux_priv = pmu->aux_setup(event, ring->aux_pages, nr_pages, overwrite);
  if (!ring->aux_priv) goto fail;
  // Kept in the ring because the area is torn down from perf_aux_put, which has no event at hand.
  ring->aux_free = pmu->aux_free;
  refcount_set(&ring->aux_refcount, 1);
  ring->aux_overwrite = overwrite;
  ring->aux_watermark = watermark;
  // Half the area in bytes: 8 pages give 16384 of 32768. In overwrite mode a zero may stay, since
  // aux_wakeup_due returns before it divides by the watermark.
  if (!watermark && !overwrite) ring->aux_watermark = (unsigned long)nr_pages << 11;
  ring->aux_pgoff = pgoff;
  ring->aux_head = 0;
  ring->aux_wakeup = 0;
  return 0;
fail:
  aux_pages_free(ring);
  return err;
}

// The barrier orders earlier stores before the new head, so that a reader who sees the head also
// finds what was written up to it.
void aux_publish(struct perf_ring *ring) {
  smp_wmb();
  WRITE_ONCE(ring->user_page->aux_write_pos, (u64)(s64)(s32)ring->aux_head);
}

// Only notes the wake-up. The readers are woken later by perf_event_pending_work, which tests
// pending_wakeup, so the flag is set before the work is queued.
void request_wakeup(struct perf_event *event, struct perf_ring *ring) {
  ring->poll_bits |= POLLIN;
  event->pending_wakeup = true;
  irq_work_queue(&event->pending_work);
}

// The wake-up test after the head moved: true when it is due.
bool aux_wakeup_due(struct perf_ring *ring) {
  if (ring->aux_overwrite) return false;
  unsigned long head = (unsigned long)ring->aux_head;
  // The unsigned difference stays right when the head wraps. With a watermark of 4096, aux_wakeup
  // 4096 and head 9000 the difference is 4904, so a wake-up is due; aux_wakeup becomes 8192, not
  // 9000, and the next one is due at 12288.
  if (head - ring->aux_wakeup < ring->aux_watermark) return false;
  ring->aux_wakeup = head - head % ring->aux_watermark;
  return true;
}

}  // namespace

void perf_aux_put(struct perf_ring *ring) {
  if (!refcount_dec_and_test(&ring->aux_refcount)) return;
  // The last reference goes at the last unmapping, where sleeping is fine.
  WARN_ON_ONCE(irqs_disabled());
  aux_free(ring);
}

// Finds the area's page for a page index in the file, or null outside it. With aux_pgoff 9 and 4
// pages, indexes 9 to 12 are valid.
void *perf_aux_page(struct perf_ring *ring, unsigned long file_index) {
  if (!ring->aux_nr_pages || file_index < ring->aux_pgoff) return nullptr;
  unsigned long i = file_index - ring->aux_pgoff;
  return i < (unsigned long)ring->aux_nr_pages ? ring->aux_pages[i] : nullptr;
}

// Creates the area on the first mapping and shares it with later ones, which must have the same
// offset and size. User space must have written both into the user page beforehand.
int perf_aux_mmap(struct perf_event *event, struct vm_area_struct *area) {
  unsigned long pgoff = area->file_pgoff, pages = vma_pages(area);
  int ret = -EINVAL;
  mutex_lock(&event->mmap_mutex);
  struct perf_ring *ring = event->ring;
  if (!ring) goto out;
  {
    struct perf_user_page *up = ring->user_page;
    // Each field is read once, as user space can change the shared page between two checks.
    u64 offset = READ_ONCE(up->aux_area_offset), size = READ_ONCE(up->aux_area_size);
    u64 data_size = (u64)ring->nr_pages * PAGE;
    // The area has to lie behind the user page and the data pages: with 8 data pages the lowest
    // offset is 9 * 4096 = 36864.
    if (offset < data_size + PAGE || offset != (u64)pgoff * PAGE) goto out;
    if (ring->aux_nr_pages && ring->aux_pgoff != pgoff) goto out;
    if (size != (u64)pages * PAGE || (size & (PAGE - 1))) goto out;
    if (ring->aux_nr_pages && (unsigned long)ring->aux_nr_pages != pages) goto out;
    // Positions are reduced with size - 1 as a mask in perf_aux_output_begin and
    // perf_aux_copy_range, which needs a power of two.
    if (!pages || (pages & (pages - 1))) goto out;
    // An AUX mapping also counts as a mapping of the ring. A count already at zero cannot be
    // raised again; a failed allocation below gives this one back.
    if (!atomic_inc_not_zero(&ring->mmap_count)) goto out;
    if (ring->aux_nr_pages) {
      atomic_inc(&ring->aux_mmap_count);
      ret = 0;
      goto done;
    }
    // Charged like the data pages: the per-user allowance, then pinned.
    unsigned long extra = pages;
    struct user_struct *user = current_cred()->user;
    struct mm_struct *mm = area->owner_mm;
    unsigned long pinned;
    if (!perf_mmap_charge_allowed(area, extra, &pinned)) {
      ret = -EPERM;
    } else {
      // A mapping without write permission selects overwrite mode.
      ret = aux_alloc(event, ring, pgoff, (int)pages, event->attr.aux_wakeup_bytes, !(area->flags & VM_WRITE));
    }
    if (ret) {
      atomic_dec(&ring->mmap_count);
      goto out;
    }
    atomic_set(&ring->aux_mmap_count, 1);
    // The charge is split: with 8 pages and pinned 3, the user is charged 5 and the mm 3. Both
    // parts are kept in the ring so that perf_aux_unmapped can give back the same amounts.
    ring->aux_mmap_locked = extra - pinned;
    atomic_add((int)(extra - pinned), &user->locked_vm_pages);
    if (mm) mm->locked_pages += pinned;
    ring->aux_mmap_pinned = pinned;
  }
done:
  atomic_inc(&event->mmap_count);
out:
  mutex_unlock(&event->mmap_mutex);
  return ret;
}

// The last AUX mapping went (the event's mapping mutex held): stop every
// writer into the ring, then give the pages and their charge back.
void perf_aux_unmapped(struct perf_event *event, struct perf_ring *ring, struct mm_struct *mm) {
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&ring->event_lock);
  struct perf_event *e;
  list_for_each_entry(e, &ring->event_list, ring_entry) {
    if (e->state == PERF_STATE_ACTIVE && e->pmu->aux_setup) e->pmu->stop(e, PERF_EF_UPDATE);
    struct perf_event *child;
    // Children are stopped as well, because perf_aux_output_begin sends a child's output into its
    // parent's ring.
    list_for_each_entry(child, &e->child_list, child_entry)
      if (child->state == PERF_STATE_ACTIVE && child->pmu->aux_setup) child->pmu->stop(child, PERF_EF_UPDATE);
  }
  spin_unlock(&ring->event_lock);
  local_irq_restore(flags);
  if (ring->mmap_user) atomic_sub((int)ring->aux_mmap_locked, &ring->mmap_user->locked_vm_pages);
  if (mm) mm->locked_pages -= ring->aux_mmap_pinned;
  ring->aux_mmap_locked = 0;
  ring->aux_mmap_pinned = 0;
  (void)event;
  // This is the reference aux_alloc set up. Later mappings raised only aux_mmap_count, so there is
  // just one to drop.
  perf_aux_put(ring);
  // No writer can hold the area now: the put above freed it.
  WARN_ON_ONCE(refcount_read(&ring->aux_refcount));
}

// ---- the driver's side ----

void *perf_aux_output_begin(struct perf_output_cursor *c, struct perf_event *event) {
  // On success the driver's private state is returned, and the ring and area references stay held
  // until perf_aux_output_end. On every failure the cursor's event is null, which end and
  // perf_get_aux take as no open session.
  struct perf_event *owner = event->parent ? event->parent : event;
  c->event = nullptr;
  struct perf_ring *ring = perf_ring_get(owner);
  if (!ring) return nullptr;
  // A zero mapping count means the last mapping has gone, even if the area's refcount has not
  // reached zero yet; no session may start then.
  if (!ring->aux_nr_pages || !atomic_read(&ring->aux_mmap_count) || !refcount_inc_not_zero(&ring->aux_refcount))
    goto fail;
  if (WARN_ON_ONCE(ring->aux_nest)) goto fail_aux;
  ring->aux_nest = 1;
  c->ring = ring;
  c->event = event;
  c->head = (unsigned long)ring->aux_head;
  c->size = 0;
  c->aux_flags = 0;
  if (!ring->aux_overwrite) {
    c->wakeup = ring->aux_wakeup + ring->aux_watermark;
    unsigned long tail = (unsigned long)READ_ONCE(ring->user_page->aux_read_pos);
    // One byte stays unused, so that a full area differs from an empty one. With size 8192, head
    // 9000 and tail 5000, 4000 bytes are unread and (5000 - 9000 - 1) & 8191 = 4191 are free. A
    // tail outside the last 8192 bytes leaves the size at 0, which counts as full.
    if (c->head - tail < aux_size(ring)) c->size = (tail - c->head - 1) & (aux_size(ring) - 1);
    if (!c->size) {
      // Full: the event goes off until the reader makes room.
      perf_event_disable_deferred(event);
      request_wakeup(event, ring);
      ring->aux_nest = 0;
      c->event = nullptr;
      goto fail_aux;
    }
  }
  return ring->aux_priv;
fail_aux:
  perf_aux_put(ring);
fail:
  perf_ring_put(ring);
  c->event = nullptr;
  return nullptr;
}

// Closes the session. `size` is how far the data grew in normal mode; in overwrite mode the driver
// instead leaves the new head in c->head.
void perf_aux_output_end(struct perf_output_cursor *c, unsigned long size) {
  struct perf_ring *ring = c->ring;
  struct perf_event *event = c->event;
  if (!event) return;
  // Truncated data wakes the reader even below the watermark, and the event is turned off.
  bool wakeup = c->aux_flags & PERF_AUX_FLAG_TRUNCATED;
  u64 offset;
  if (ring->aux_overwrite) {
    c->aux_flags |= PERF_AUX_FLAG_OVERWRITE;
    ring->aux_head = (long)c->head;
    offset = (u64)(unsigned long)ring->aux_head;
  } else {
    c->aux_flags &= ~(u64)PERF_AUX_FLAG_OVERWRITE;
    offset = (u64)(unsigned long)ring->aux_head;
    ring->aux_head += (long)size;
  }
  // The overwrite flag is set for every session of such a ring, so by itself it is not worth a
  // record.
  if (size || (c->aux_flags & ~(u64)PERF_AUX_FLAG_OVERWRITE)) perf_record_aux(event, offset, size, c->aux_flags);
  aux_publish(ring);
  if (aux_wakeup_due(ring)) wakeup = true;
  if (wakeup) {
    if (c->aux_flags & PERF_AUX_FLAG_TRUNCATED) perf_event_disable_deferred(event);
    request_wakeup(event, ring);
  }
  c->event = nullptr;
  // Cleared while the references are still held; the ring may not be touched after the puts.
  ring->aux_nest = 0;
  perf_aux_put(ring);
  perf_ring_put(ring);
}

int perf_aux_output_skip(struct perf_output_cursor *c, unsigned long size) {
  struct perf_ring *ring = c->ring;
  // In overwrite mode c->size is 0, so only a skip of zero bytes passes.
  if (size > c->size) return -ENOSPC;
  ring->aux_head += (long)size;
  aux_publish(ring);
  if (aux_wakeup_due(ring)) {
    request_wakeup(c->event, ring);
    // aux_wakeup has just moved, so the driver's next threshold moves with it.
    c->wakeup = ring->aux_wakeup + ring->aux_watermark;
  }
  c->head = (unsigned long)ring->aux_head;
  c->size -= size;
  return 0;
}

void perf_aux_output_flag(struct perf_output_cursor *c, u64 flags) {
  // This flag follows from the ring's mode and is set in perf_aux_output_end; a call that contains
  // it is dropped whole.
  if (WARN_ON_ONCE(flags & PERF_AUX_FLAG_OVERWRITE)) return;
  c->aux_flags |= flags;
}

void *perf_get_aux(struct perf_output_cursor *c) { return c->event ? c->ring->aux_priv : nullptr; }

long perf_aux_copy_range(struct perf_output_cursor *aux, struct perf_output_cursor *out, unsigned long from,
                         unsigned long to) {
  struct perf_ring *ring = aux->ring;
  unsigned long size = aux_size(ring);
  from &= size - 1;
  to &= size - 1;
  // Equal ends after masking mean the whole area, not nothing. With size 8192, from 8000 and to
  // 100 the length is 8192 - 8000 + 100 = 292: the loop copies 192 bytes up to the end, then 100
  // from the start.
  unsigned long len = from < to ? to - from : size - from + to;
  unsigned long copied = 0;
  while (copied < len) {
    unsigned long pos = (from + copied) & (size - 1);
    unsigned long in_page = PAGE - (pos & (PAGE - 1));
    unsigned long n = len - copied < in_page ? len - copied : in_page;
    perf_output_copy(out, (const char *)ring->aux_pages[pos / PAGE] + (pos & (PAGE - 1)), n);
    copied += n;
  }
  return (long)copied;
}

// ---- AUX partners and sampling ----

bool perf_aux_partner_take(struct perf_event *event, struct perf_event *leader) {
  if (!leader) return false;
  bool output = event->attr.flags & perf_attr_aux_output;
  // An event either sends its output into the leader's area or takes samples from it, not both.
  if (output && event->attr.aux_sample_bytes) return false;
  if (output) {
    if (!leader->pmu->aux_setup || !event->pmu->aux_output_check) return false;
    if (!event->pmu->aux_output_check(leader)) return false;
  }
  if (event->attr.aux_sample_bytes && !leader->pmu->aux_snapshot) return false;
  // Keeps the leader alive while aux_event points to it. perf_aux_partner_drop gives it back, and
  // a leader whose count has reached zero is refused.
  if (!atomic_long_inc_not_zero(&leader->refcount)) return false;
  event->aux_event = leader;
  return true;
}

void perf_aux_partner_drop(struct perf_event *event) {
  if (event->aux_event) {
    perf_event_put(event->aux_event);
    event->aux_event = nullptr;
    return;
  }
  struct perf_event *leader = event->group_leader, *s;
  if (leader != event) return;
  struct perf_ctx *ctx = event->ctx;
  list_for_each_entry(s, &leader->sibling_list, sibling_entry) {
    // Here the event is itself the leader, and each sibling pointing to it holds one reference to
    // it.
    if (s->aux_event != event) continue;
    s->aux_event = nullptr;
    perf_event_put(event);
    // Its stream is gone: it must not go on again.
    if (ctx) perf_event_take_off(s, ctx->pmu->cpu_ctx, ctx);
    perf_event_change_state(event, PERF_STATE_ERROR);
  }
}

// Tells how many bytes a sample should set aside for AUX data; 0 when the partner is not on or has
// no area.
u64 perf_aux_sample_size(struct perf_event *event, u64 size) {
  struct perf_event *sampler = event->aux_event;
  if (!sampler || READ_ONCE(sampler->state) != PERF_STATE_ACTIVE || READ_ONCE(sampler->on_cpu) != 0) return 0;
  struct perf_ring *ring = perf_ring_get(sampler);
  if (!ring) return 0;
  u64 ret = 0;
  // The flag is set while a snapshot runs, so a sample that interrupts one gets no AUX data.
  if (!READ_ONCE(ring->aux_in_sampling) && ring->aux_nr_pages) {
    ret = size < aux_size(ring) ? size : aux_size(ring);
    // Rounded up to 8 bytes, so 100 becomes 104; perf_aux_sample_output fills the rest.
    ret = (ret + 7) & ~7ull;
  }
  perf_ring_put(ring);
  return ret;
}

// Accounts for the `size` bytes set aside in the record whatever happens: without a ring they are
// skipped, and a short snapshot is padded.
void perf_aux_sample_output(struct perf_event *event, struct perf_output_cursor *c, u64 size) {
  struct perf_event *sampler = event->aux_event;
  if (WARN_ON_ONCE(!sampler || !size)) return;
  struct perf_ring *ring = perf_ring_get(sampler);
  if (!ring) {
    perf_output_skip(c, (unsigned long)size);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  // An NMI can still come with interrupts off; the flag is for that case. The barriers keep the
  // compiler from moving the snapshot outside it.
  WRITE_ONCE(ring->aux_in_sampling, 1);
  barrier();
  long copied = sampler->pmu->aux_snapshot(sampler, c, (unsigned long)size);
  barrier();
  WRITE_ONCE(ring->aux_in_sampling, 0);
  local_irq_restore(flags);
  if (WARN_ON_ONCE(copied < 0)) copied = 0;
  // Whatever the driver did not fill is zeroed, so the record holds no
  // stale bytes of earlier records.
  u64 pad = size - (u64)copied;
  WARN_ON_ONCE(pad >= 8);
  static const u64 zeros[8] = {};
  while (pad) {
    // A failed snapshot counts as 0 bytes, so all of `size` is zeroed, in steps of at most 64: 104
    // takes 64 and then 40.
    unsigned long n = pad < sizeof(zeros) ? (unsigned long)pad : sizeof(zeros);
    perf_output_copy(c, zeros, n);
    pad -= n;
  }
  perf_ring_put(ring);
}
