// The ring buffer: the mapping of an event file (the user page and the
// data pages), memory accounting, the producer with nesting, lost
// records, backward writing, output redirection and the user page.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/page-flags.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_struct.h"

// Moves perf records from event producers into pages that user space maps, and keeps those pages
// alive and accounted. perf_event_mmap charges and allocates a ring, and perf_ring_attach hands it
// to the event. A producer then reserves room in output_begin, fills it with perf_output_copy or
// perf_output_skip and publishes it in perf_output_end, all inside one RCU read section. Two
// counts govern a ring: refcount holds its memory and mmap_count its mappings, and when the last
// mapping goes, the other events are made to leave it.
int sysctl_perf_event_mlock_kb = 516;

namespace {

constexpr unsigned long PAGE = 4096;

// Returns a ring with one reference, which perf_ring_attach later passes to the event, or null
// when memory runs out. Data pages are allocated one by one and need not be adjacent, so writers
// step from page to page.
struct perf_ring *ring_alloc(int nr_pages, unsigned long watermark, bool writable) {
  unsigned long bytes = sizeof(struct perf_ring) + (unsigned long)nr_pages * sizeof(void *);
  // Larger than the page allocator's largest order can give.
  if ((u64)bytes > (u64)PAGE << 22) return nullptr;
  struct perf_ring *ring = (struct perf_ring *)kzalloc(bytes, GFP_KERNEL);
  if (!ring) return nullptr;
  ring->user_page = (struct perf_user_page *)get_zeroed_page(GFP_KERNEL);
  if (!ring->user_page) goto fail;
  for (int i = 0; i < nr_pages; i++) {
    ring->data_pages[i] = (void *)get_zeroed_page(GFP_KERNEL);
    if (!ring->data_pages[i]) {
      while (--i >= 0) free_page((unsigned long)ring->data_pages[i]);
      free_page((unsigned long)ring->user_page);
      goto fail;
    }
  }
  ring->nr_pages = nr_pages;
  {
    unsigned long size = (unsigned long)nr_pages * PAGE;
    // The number of written bytes per wake-up: an explicit value is cut to the data size, and 0
    // picks half of it. With 8 pages that is 16384 of 32768 bytes.
    ring->watermark = watermark ? (watermark < size ? watermark : size) : size / 2;
  }
  // Through a read-only mapping nobody can store data_read_pos, so the producer does not wait for
  // a reader and overwrites old records.
  ring->overwrite = !writable;
  refcount_set(&ring->refcount, 1);
  // Without data pages output_begin must refuse every record, as output_set_position would index
  // an empty array. perf_event_pause_output rejects such a ring, so it stays paused.
  ring->paused = nr_pages == 0;
  spin_lock_init(&ring->event_lock);
  INIT_LIST_HEAD(&ring->event_list);
  return ring;
fail:
  kfree(ring);
  return nullptr;
}

void ring_page_free(void *addr) {
  struct page *page = virt_to_page(addr);
  page->mapping = nullptr;
  ClearPageDirty(page);
  free_page((unsigned long)addr);
}

// Runs after a grace period, when no producer that found the ring under rcu_read_lock can still be
// copying into its pages.
void ring_free_rcu(struct rcu_entry *head) {
  struct perf_ring *ring = container_of(head, struct perf_ring, rcu);
  for (int i = 0; i < ring->nr_pages; i++) ring_page_free(ring->data_pages[i]);
  ring_page_free(ring->user_page);
  kfree(ring);
}

struct perf_event *output_event(struct perf_event *event) { return event->parent ? event->parent : event; }

}  // namespace

struct perf_ring *perf_ring_get(struct perf_event *event) {
  rcu_read_lock();
  struct perf_ring *ring = READ_ONCE(output_event(event)->ring);
  // The last reference may already be gone while the memory waits for its grace period. Such a
  // ring counts as none, since raising a zero count would not stop the release.
  if (ring && !refcount_inc_not_zero(&ring->refcount)) ring = nullptr;
  rcu_read_unlock();
  return ring;
}

void perf_ring_put(struct perf_ring *ring) {
  if (refcount_dec_and_test(&ring->refcount)) call_rcu(&ring->rcu, ring_free_rcu);
}

// Replaces the event's ring, where null means none. The caller's reference to the new ring passes
// to the event, and the event's reference to the old one is dropped. It can sleep in
// synchronize_rcu, so no spinlock may be held.
void perf_ring_attach(struct perf_event *event, struct perf_ring *ring) {
  if (WARN_ON_ONCE(event->parent)) return;
  struct perf_ring *old = event->ring;
  if (event->pmu && event->pmu->aux_setup && event->state == PERF_STATE_ACTIVE) event->pmu->stop(event, 0);
  unsigned long flags;
  if (old) {
    spin_lock_irqsave(&old->event_lock, flags);
    list_del_init(&event->ring_entry);
    spin_unlock_irqrestore(&old->event_lock, flags);
    event->ring_left_gp = true;
  }
  if (ring) {
    // A reader walking the old ring's list under RCU may still stand on
    // this event: it joins the new list only after a grace period.
    if (event->ring_left_gp) {
      synchronize_rcu();
      event->ring_left_gp = false;
    }
    spin_lock_irqsave(&ring->event_lock, flags);
    list_add_tail(&event->ring_entry, &ring->event_list);
    spin_unlock_irqrestore(&ring->event_lock, flags);
  }
  WRITE_ONCE(event->ring, ring);
  // The old ring loses its reference only after the pointer has changed, so that new readers no
  // longer find it. Waiters wake because perf_event_poll_bits now has a different answer for them.
  if (old) {
    perf_ring_put(old);
    wake_up_all(&event->waitq);
  }
}

// ---- the user page ----

void perf_event_update_userpage(struct perf_event *event) {
  rcu_read_lock();
  struct perf_ring *ring = READ_ONCE(event->ring);
  if (!ring) {
    rcu_read_unlock();
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  u64 enabled, running;
  perf_event_times_now(event, &enabled, &running);
  struct perf_user_page *up = ring->user_page;
  // update_seq is odd while the fields change and even when they agree. A reader takes it before
  // and after its reads and retries on an odd or changed value; the barriers stop the compiler
  // from moving stores out of that window.
  WRITE_ONCE(up->update_seq, up->update_seq + 1);
  barrier();
  u32 index = 0;
  if (event->state == PERF_STATE_ACTIVE && !(event->hw_state & PERF_HES_STOPPED) && event->pmu->user_counter_index)
    index = (u32)event->pmu->user_counter_index(event);
  up->counter_index = index;
  s64 count = atomic64_read(&event->count) + atomic64_read(&event->child_count);
  // With a nonzero index the reader adds the live hardware counter itself, so the part already
  // counted is taken out: a count of 1000 with last_raw 300 gives 700, and a counter at 350 then
  // reads as 1050.
  if (index) count -= (s64)event->last_raw;
  up->count_offset = count;
  up->enabled_time = enabled;
  up->running_time = running;
  arch_perf_update_userpage(event, up, perf_clock());
  barrier();
  WRITE_ONCE(up->update_seq, up->update_seq + 1);
  local_irq_restore(flags);
  rcu_read_unlock();
}

// ---- producing records ----

namespace {

// Turns a running byte position into a page, an address and the bytes left in that page. The mask
// needs a power of two: with 4 pages, position 20580 is page 5 & 3 = 1, offset 100.
void output_set_position(struct perf_output_cursor *c, unsigned long pos) {
  struct perf_ring *ring = c->ring;
  c->page = (int)((pos / PAGE) & (unsigned long)(ring->nr_pages - 1));
  c->addr = (char *)ring->data_pages[c->page] + (pos & (PAGE - 1));
  c->size = PAGE - (pos & (PAGE - 1));
}

// Ends one nesting level, with interrupts off. Only the outermost producer publishes, because
// data_write_pos must not pass a record that an interrupted producer is still filling.
void output_leave(struct perf_output_cursor *c) {
  struct perf_ring *ring = c->ring;
  if (ring->nest > 1) {
    ring->nest--;
    return;
  }
  for (;;) {
    unsigned long head = READ_ONCE(ring->head);
    smp_wmb();
    WRITE_ONCE(ring->user_page->data_write_pos, (u64)(u32)head);
    WRITE_ONCE(ring->nest, 0);
    barrier();
    // A producer coming in after head was loaded but before nest was cleared sees itself as nested
    // and leaves its record to this level. The second look at head finds it, and another round
    // publishes it.
    if (READ_ONCE(ring->head) == head) break;
    WRITE_ONCE(ring->nest, 1);
  }
  // The cursor kept the wakeup value from its start, so a step by watermark, by record count or by
  // a nested producer shows up here. The waking itself is left to irq work.
  if (c->wakeup != READ_ONCE(ring->wakeup)) {
    ring->poll_bits |= POLLIN;
    c->event->pending_wakeup = true;
    irq_work_queue(&c->event->pending_work);
  }
}

// Reserves size bytes and aims the cursor at them. On success the RCU read lock stays held until
// perf_output_end; on failure it is already released, and -ENOSPC also stands for a missing ring.
int output_begin(struct perf_output_cursor *c, struct perf_event *event, unsigned int size, bool backward) {
  event = output_event(event);
  rcu_read_lock();
  struct perf_ring *ring = READ_ONCE(event->ring);
  c->ring = ring;
  c->event = event;
  if (!ring) goto fail;
  if (READ_ONCE(ring->paused)) {
    if (ring->nr_pages) atomic_long_inc(&ring->lost);
    goto fail;
  }
  {
    // Tested once, so that the extra bytes reserved and the lost record written below go together.
    // The 24 bytes are the header, the id and the count.
    bool have_lost = atomic_long_read(&ring->lost) != 0;
    unsigned int lost_size = 0;
    if (have_lost) {
      lost_size = 24 + ((event->attr.flags & perf_attr_id_on_all_records) ? event->id_header_size : 0);
      size += lost_size;
    }
    unsigned long flags;
    local_irq_save(flags);
    ring->nest++;
    c->wakeup = ring->wakeup;
    unsigned long data_size = (unsigned long)ring->nr_pages * PAGE;
    unsigned long head, next;
    do {
      unsigned long tail = (unsigned long)(u32)READ_ONCE(ring->user_page->data_read_pos);
      head = READ_ONCE(ring->head);
      if (!ring->overwrite) {
        // Free bytes less one, so that a full ring differs from an empty one: head equal to tail
        // in 4096 bytes gives 4095. Backward, head falls towards tail, so the two change places.
        unsigned long space = backward ? ((head - (tail + 1)) & (data_size - 1)) : ((tail - (head + 1)) & (data_size - 1));
        if (space < size) {
          atomic_long_inc(&ring->lost);
          output_leave(c);
          local_irq_restore(flags);
          goto fail;
        }
      }
      next = backward ? head - size : head + size;
    } while (cmpxchg(&ring->head, head, next) != head);
    local_irq_restore(flags);
    // Backward positions count down from 0, so the negated position is the number of bytes
    // written: after a first record of 40 bytes next is -40 and written is 40.
    unsigned long written = backward ? 0 - next : next;
    if (written - ring->wakeup > ring->watermark) ring->wakeup += ring->watermark;
    output_set_position(c, (u32)(backward ? next : head));
    if (have_lost) {
      struct {
        struct perf_record_header header;
        u64 id, lost;
      } rec;
      struct perf_sample_info info;
      rec.header = {PERF_RECORD_LOST, 0, (u16)lost_size};
      rec.id = event->id;
      // Reads and clears in one step, so a loss counted at the same moment is neither dropped nor
      // reported twice.
      rec.lost = (u64)atomic_long_xchg(&ring->lost, 0);
      perf_identity_fill(&info, event);
      perf_output_copy(c, &rec, sizeof(rec));
      perf_identity_write(c, &info, event);
    }
  }
  return 0;
fail:
  rcu_read_unlock();
  return -ENOSPC;
}

}  // namespace

int perf_output_begin_forward(struct perf_output_cursor *c, struct perf_sample_info *, struct perf_event *event,
                              unsigned int size) {
  return output_begin(c, event, size, false);
}
int perf_output_begin_backward(struct perf_output_cursor *c, struct perf_sample_info *, struct perf_event *event,
                               unsigned int size) {
  return output_begin(c, event, size, true);
}
int perf_output_begin(struct perf_output_cursor *c, struct perf_sample_info *, struct perf_event *event,
                      unsigned int size) {
  return output_begin(c, event, size, (output_event(event)->attr.flags & perf_attr_write_backward) != 0);
}

void perf_output_copy(struct perf_output_cursor *c, const void *data, unsigned long len) {
  const char *src = (const char *)data;
  while (len) {
    unsigned long n = len < c->size ? len : c->size;
    memcpy(c->addr, src, n);
    src += n;
    len -= n;
    c->addr += n;
    c->size -= n;
    // Moves on as soon as a page is full, so the cursor has room again when the next piece comes.
    if (!c->size) {
      c->page = (c->page + 1) & (c->ring->nr_pages - 1);
      c->addr = (char *)c->ring->data_pages[c->page];
      c->size = PAGE;
    }
  }
}

void perf_output_skip(struct perf_output_cursor *c, unsigned long len) {
  while (len) {
    unsigned long n = len < c->size ? len : c->size;
    len -= n;
    c->addr += n;
    c->size -= n;
    if (!c->size) {
      c->page = (c->page + 1) & (c->ring->nr_pages - 1);
      c->addr = (char *)c->ring->data_pages[c->page];
      c->size = PAGE;
    }
  }
}

void perf_output_end(struct perf_output_cursor *c) {
  unsigned long flags;
  local_irq_save(flags);
  output_leave(c);
  local_irq_restore(flags);
  rcu_read_unlock();
}

// ---- the mapping ----

namespace {

// File page 0 is the user page, 1 to nr_pages are the data pages, and later ones belong to the AUX
// area. The mapping gets its own page reference, apart from the ring's.
unsigned int ring_fault(struct fault_desc *desc) {
  struct perf_event *event = (struct perf_event *)desc->area->file->private_data;
  if ((desc->flags & FAULT_ON_WRITE) && desc->file_index) return VM_FAULT_BUS_ERROR;
  struct perf_ring *ring = perf_ring_get(event);
  if (!ring) return VM_FAULT_BUS_ERROR;
  unsigned int ret = VM_FAULT_BUS_ERROR;
  void *addr = nullptr;
  if (desc->file_index == 0) addr = ring->user_page;
  else if (desc->file_index <= (unsigned long)ring->nr_pages) addr = ring->data_pages[desc->file_index - 1];
  else addr = perf_aux_page(ring, desc->file_index);
  if (addr) {
    struct page *page = virt_to_page(addr);
    get_page(page);
    page->mapping = desc->area->file->f_mapping;
    page->index = desc->file_index;
    desc->page = page;
    ret = 0;
  }
  perf_ring_put(ring);
  return ret;
}

// Only the user page may be written.
unsigned int ring_page_mkwrite(struct fault_desc *desc) {
  if (desc->file_index) return VM_FAULT_BUS_ERROR;
  lock_page(desc->page);
  return VM_FAULT_PAGE_LOCKED;
}

// Called when an existing mapping is duplicated, such as when it is split, so that each piece is
// matched by one ring_area_close. perf_event_mmap counts the first mapping of the data area
// itself.
void ring_area_open(struct vm_area_struct *area) {
  struct perf_event *event = (struct perf_event *)area->file->private_data;
  atomic_inc(&event->mmap_count);
  if (event->ring) atomic_inc(&event->ring->mmap_count);
  if (event->ring && event->ring->aux_nr_pages && area->file_pgoff >= event->ring->aux_pgoff)
    atomic_inc(&event->ring->aux_mmap_count);
  if (event->pmu->on_map) event->pmu->on_map(event, area->owner_mm);
}

void ring_area_close(struct vm_area_struct *area) {
  struct perf_event *event = (struct perf_event *)area->file->private_data;
  if (event->pmu->on_unmap) event->pmu->on_unmap(event, area->owner_mm);
  mutex_lock(&event->mmap_mutex);
  struct perf_ring *ring = event->ring;
  if (WARN_ON_ONCE(!ring)) {
    mutex_unlock(&event->mmap_mutex);
    return;
  }
  // The last mapping of the AUX area (any piece of one split by a partial
  // unmapping counts): its writers stop and its pages go.
  if (ring->aux_nr_pages && area->file_pgoff >= ring->aux_pgoff && atomic_dec_and_test(&ring->aux_mmap_count))
    perf_aux_unmapped(event, ring, area->owner_mm);
  bool ring_unmapped = atomic_dec_and_test(&ring->mmap_count);
  if (!atomic_dec_and_test(&event->mmap_count)) {
    mutex_unlock(&event->mmap_mutex);
    return;
  }
  // perf_ring_attach drops the event's reference, so this one keeps the ring usable until the end
  // of the function.
  refcount_inc(&ring->refcount);
  perf_ring_attach(event, nullptr);
  mutex_unlock(&event->mmap_mutex);
  if (!ring_unmapped) {
    perf_ring_put(ring);
    return;
  }
  // The last mapping: every other event writing into the ring leaves it.
  for (;;) {
    struct perf_event *other = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&ring->event_lock, flags);
    struct perf_event *e;
    list_for_each_entry(e, &ring->event_list, ring_entry) {
      // An event with a count of 0 is already being released and is passed over. The reference
      // lets the spinlock go before mmap_mutex is taken, which may sleep.
      if (atomic_long_inc_not_zero(&e->refcount)) {
        other = e;
        break;
      }
    }
    spin_unlock_irqrestore(&ring->event_lock, flags);
    if (!other) break;
    mutex_lock(&other->mmap_mutex);
    // The event may have changed rings while no lock was held. Detaching takes it off the list, so
    // the search restarts from the front until no live event is left.
    if (other->ring == ring) perf_ring_attach(other, nullptr);
    mutex_unlock(&other->mmap_mutex);
    perf_event_put(other);
  }
  struct mm_struct *mm = area->owner_mm;
  if (ring->mmap_user) {
    atomic_sub((int)ring->mmap_locked, &ring->mmap_user->locked_vm_pages);
    user_struct_put(ring->mmap_user);
    ring->mmap_user = nullptr;
  }
  if (mm) mm->locked_pages -= ring->mmap_pinned;
  perf_ring_put(ring);
}

const struct vm_operations_struct ring_vm_ops = {
    .open = ring_area_open,
    .close = ring_area_close,
    .fault = ring_fault,
    .page_mkwrite = ring_page_mkwrite,
};

}  // namespace

// Whether a mapping of `extra` pages may be charged: the per-user allowance
// of "perf_event_mlock_kb" first, the rest (*pinned) against the address
// space's lock limit unless the caller may lock memory.
bool perf_mmap_charge_allowed(struct vm_area_struct *area, unsigned long extra, unsigned long *pinned) {
  // 516 kB is 129 pages for each online CPU, enough for a user page and 128 data pages. With one
  // CPU, 100 pages already locked and 65 more wanted, 165 - 129 = 36 pages are left to pin against
  // the address space's limit.
  unsigned long user_limit = (unsigned long)sysctl_perf_event_mlock_kb / 4 * num_online_cpus();
  struct user_struct *user = current_cred()->user;
  unsigned long locked = (unsigned long)atomic_read(&user->locked_vm_pages);
  if (locked > user_limit) locked = user_limit;
  locked += extra;
  *pinned = locked > user_limit ? locked - user_limit : 0;
  struct mm_struct *mm = area->owner_mm;
  unsigned long lock_limit = rlimit_cur(RLIMIT_MEMLOCK) >> 12;
  return !(mm && mm->locked_pages + *pinned > lock_limit && sysctl_perf_event_paranoid >= 0 && !capable(CAP_IPC_LOCK));
}

int perf_event_mmap(struct file *file, struct vm_area_struct *area) {
  struct perf_event *event = (struct perf_event *)file->private_data;
  if (event->cpu == -1 && (event->attr.flags & perf_attr_inherit_children)) return -EINVAL;
  if (!(area->flags & VM_SHARED)) return -EINVAL;
  int ret = 0;
  if (area->file_pgoff) {
    // The AUX area.
    ret = perf_aux_mmap(event, area);
    if (ret) return ret;
    goto mapped;
  }
  {
  unsigned long pages = vma_pages(area);
  unsigned long n = pages - 1;
  // One user page, then either no data pages or a power of two of them, as position masking needs:
  // 9 pages pass (n = 8), 1 passes (n = 0), 8 do not (n = 7).
  if (pages == 0 || (n & (n - 1))) return -EINVAL;
again:
  mutex_lock(&event->mmap_mutex);
  if (event->ring) {
    if ((unsigned long)event->ring->nr_pages != n) {
      ret = -EINVAL;
    } else if (!atomic_inc_not_zero(&event->ring->mmap_count)) {
      // The ring's last mapping is going away (its closer detaches the
      // events writing into it): this event leaves it now and maps one of
      // its own, instead of keeping a ring that is being torn down.
      perf_ring_attach(event, nullptr);
      mutex_unlock(&event->mmap_mutex);
      goto again;
    }
  } else {
    unsigned long extra = n + 1;
    struct user_struct *user = current_cred()->user;
    struct mm_struct *mm = area->owner_mm;
    unsigned long pinned;
    if (!perf_mmap_charge_allowed(area, extra, &pinned)) {
      ret = -EPERM;
    } else {
      unsigned long wm = (event->attr.flags & perf_attr_wakeup_by_bytes) ? event->attr.wakeup_threshold : 0;
      struct perf_ring *ring = ring_alloc((int)n, wm, (area->flags & VM_WRITE) != 0);
      if (!ring) {
        ret = -ENOMEM;
      } else {
        atomic_set(&ring->mmap_count, 1);
        ring->mmap_user = user_struct_get(user);
        ring->mmap_locked = extra - pinned;
        ring->mmap_pinned = pinned;
        // Comes before the user page is filled, because perf_event_update_userpage finds the ring
        // through the event.
        perf_ring_attach(event, ring);
        {
          unsigned long flags;
          local_irq_save(flags);
          perf_event_update_times(event);
          local_irq_restore(flags);
        }
        ring->user_page->user_caps = 1ull << 1;
        ring->user_page->header_bytes = 96;
        ring->user_page->data_area_offset = PAGE;
        ring->user_page->data_area_size = n * PAGE;
        perf_event_update_userpage(event);
        atomic_add((int)(extra - pinned), &user->locked_vm_pages);
        if (mm) mm->locked_pages += pinned;
      }
    }
  }
  if (!ret) atomic_inc(&event->mmap_count);
  mutex_unlock(&event->mmap_mutex);
  if (ret) return ret;
  }
mapped:
  area->flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
  area->ops = &ring_vm_ops;
  if (event->pmu->on_map) event->pmu->on_map(event, area->owner_mm);
  return 0;
}

// ---- redirection, poll and pausing ----

int perf_event_redirect_output(struct perf_event *event, struct perf_event *output) {
  if (!output) {
    mutex_lock(&event->mmap_mutex);
    int ret = -EINVAL;
    // A mapped event may not change rings, since ring_area_close lowers the mmap_count of whatever
    // ring the event holds at that time.
    if (!atomic_read(&event->mmap_count)) {
      if (event->ring) perf_ring_attach(event, nullptr);
      ret = 0;
    }
    mutex_unlock(&event->mmap_mutex);
    return ret;
  }
  // Producers sharing a ring must not run in parallel, as nest is a plain counter. They share a
  // CPU or, for cpu -1, a context.
  if (output == event || output->cpu != event->cpu) return -EINVAL;
  if (output->cpu == -1 && output->ctx != event->ctx) return -EINVAL;
  bool own_clock = event->attr.flags & perf_attr_use_clock_id;
  if (output->clock != event->clock || own_clock != !!(output->attr.flags & perf_attr_use_clock_id) ||
      (own_clock && output->attr.clock_id != event->attr.clock_id))
    return -EINVAL;
  if ((output->attr.flags ^ event->attr.flags) & perf_attr_write_backward) return -EINVAL;
  if (output->pmu->aux_setup && event->pmu->aux_setup && output->pmu != event->pmu) return -EINVAL;
  // Taking the mutexes in address order keeps two calls with the events exchanged from
  // deadlocking.
  struct perf_event *first = event < output ? event : output, *second = event < output ? output : event;
  mutex_lock(&first->mmap_mutex);
  mutex_lock(&second->mmap_mutex);
  int ret = -EINVAL;
  struct perf_ring *ring = output->ring;
  if (!atomic_read(&event->mmap_count) && ring && atomic_read(&ring->mmap_count)) {
    if (ring != event->ring) {
      refcount_inc(&ring->refcount);
      perf_ring_attach(event, ring);
    }
    ret = 0;
  }
  mutex_unlock(&second->mmap_mutex);
  mutex_unlock(&first->mmap_mutex);
  return ret;
}

unsigned int perf_event_poll_bits(struct perf_event *event) {
  mutex_lock(&event->mmap_mutex);
  unsigned int bits = POLLHUP;
  struct perf_ring *ring = event->ring;
  // Reading clears the bits, so a wake-up is reported once; an event without a ring reports
  // POLLHUP.
  if (ring) bits = __atomic_exchange_n(&ring->poll_bits, 0u, __ATOMIC_SEQ_CST);
  mutex_unlock(&event->mmap_mutex);
  return bits;
}

int perf_event_pause_output(struct perf_event *event, unsigned long arg) {
  struct perf_ring *ring = perf_ring_get(event);
  if (!ring) return -EINVAL;
  int ret = 0;
  if (!ring->nr_pages) ret = -EINVAL;
  else WRITE_ONCE(ring->paused, arg ? 1 : 0);
  perf_ring_put(ring);
  return ret;
}
