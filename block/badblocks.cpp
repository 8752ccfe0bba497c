// Bad-block lists: one page of sorted, non-overlapping ranges, merged when
// they touch, each acknowledged or not; readers retry on the sequence
// count when a writer ran meanwhile.
#include "nolvo/badblocks.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

namespace {

// Holds the list's lock and marks its sequence count as being written for the length of a scope,
// so that each early return in a writer still ends both. Interrupts stay off meanwhile, since a
// handler on this CPU that wanted the same lock would spin forever.
struct bb_write_guard {
  struct badblocks *bb;
  unsigned long flags;
  explicit bb_write_guard(struct badblocks *b) : bb(b) {
    spin_lock_irqsave(&bb->lock, flags);
    seqcount_write_begin(&bb->seq);
  }
  ~bb_write_guard() {
    seqcount_write_end(&bb->seq);
    spin_unlock_irqrestore(&bb->lock, flags);
  }
};

// Clears has_unacked when every entry is acknowledged.
void update_acked(struct badblocks *bb) {
  if (!bb->has_unacked) return;
  for (int i = 0; i < bb->used; i++) {
    if (!BB_ACK(bb->entries[i])) return;
  }
  bb->has_unacked = 0;
}

u64 bb_end(u64 e) { return BB_OFFSET(e) + BB_LEN(e); }

} // namespace

// Returns 0 when no bad range overlaps the sectors, 1 when all that do are acknowledged, and -1
// when at least one is not. The two outputs mean something only with a nonzero result, since a
// pass that is retried may already have written them.
int badblocks_check(struct badblocks *bb, u64 s, int sectors, u64 *first_bad, int *bad_sectors) {
  u64 target = s + (u64)sectors;
  if (bb->block_shift > 0) {
    s >>= bb->block_shift;
    // The start rounds down and the end up, so a block touched in part counts. With a shift of 3,
    // sectors 10 to 13 give s = 1 and target = (14 + 7) >> 3 = 2, which is block 1.
    target = (target + (1ull << bb->block_shift) - 1) >> bb->block_shift;
  }
  int rv;
  u32 seq;
  do {
    seq = seqcount_read_begin(&bb->seq);
    const u64 *p = bb->entries;
    int lo = 0, hi = bb->used;
    rv = 0;
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      if (BB_OFFSET(p[mid]) < target)
        lo = mid;
      else
        hi = mid;
    }
    if (hi > lo) {
      // Sorted entries without overlap have ascending ends too, so the first one ending at or
      // before s stops the walk. The lowest overlapping range is written last and is the one
      // reported.
      for (; lo >= 0 && bb_end(p[lo]) > s; lo--) {
        if (BB_OFFSET(p[lo]) >= target) continue;
        rv = (rv != -1 && BB_ACK(p[lo])) ? 1 : -1;
        *first_bad = BB_OFFSET(p[lo]);
        *bad_sectors = (int)BB_LEN(p[lo]);
      }
    }
  } while (seqcount_read_retry(&bb->seq, seq));
  return rv;
}

// Returns 0 when the range is recorded, 1 when the list is disabled or full. The range is merged
// into the entry before it, then into those after it, and what is left becomes new entries; s and
// sectors describe the part still to be recorded.
int badblocks_set(struct badblocks *bb, u64 s, int count, int acknowledged) {
  if (bb->block_shift < 0) return 1;
  u64 sectors = (u64)count;
  if (bb->block_shift) {
    u64 next = s + sectors;
    s >>= bb->block_shift;
    next = (next + (1ull << bb->block_shift) - 1) >> bb->block_shift;
    sectors = next - s;
  }
  bb_write_guard guard(bb);
  u64 *p = bb->entries;
  int rv = 0;
  int lo = 0, hi = bb->used;
  // The last entry starting at or before s.
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (BB_OFFSET(p[mid]) <= s)
      lo = mid;
    else
      hi = mid;
  }
  // Even entry 0 starts after s: hi == lo then stands for "no predecessor", and an insertion goes
  // to index 0.
  if (hi > lo && BB_OFFSET(p[lo]) > s) hi = lo;
  if (hi > lo) {
    u64 a = BB_OFFSET(p[lo]), e = bb_end(p[lo]);
    if (e >= s) {
      // A range that covers the entry whole replaces its acknowledgement; otherwise both must be
      // acknowledged for the merged entry to be.
      int ack = (s == a && s + sectors >= e) ? acknowledged : (BB_ACK(p[lo]) && acknowledged);
      if (e < s + sectors) e = s + sectors;
      if (e - a <= BB_MAX_LEN) {
        p[lo] = BB_MAKE(a, e - a, ack);
        s = e;
      } else {
        // The entry is filled to the limit and the rest carried on: with an entry 0..500 and a new
        // range 400..700 it becomes 0..512, s moves to 512 and sectors to 188.
        if (BB_LEN(p[lo]) != BB_MAX_LEN) p[lo] = BB_MAKE(a, BB_MAX_LEN, ack);
        s = a + BB_MAX_LEN;
      }
      sectors = e - s;
    }
  }
  // Merge into the entries after it while what remains reaches them: an
  // entry the range covers whole is written over, never left overlapping.
  while (sectors && hi < bb->used) {
    u64 a = BB_OFFSET(p[hi]);
    if (a > s + sectors) break;
    {
      u64 e = bb_end(p[hi]);
      int ack;
      if (e <= s + sectors) {
        e = s + sectors;
        ack = acknowledged;
      } else {
        ack = BB_ACK(p[hi]) && acknowledged;
      }
      // Starting at s closes the gap before this entry, or cuts its overlap with the one just
      // filled.
      a = s;
      if (e - a <= BB_MAX_LEN) {
        p[hi] = BB_MAKE(a, e - a, ack);
        s = e;
      } else {
        p[hi] = BB_MAKE(a, BB_MAX_LEN, ack);
        s = a + BB_MAX_LEN;
      }
      sectors = e - s;
      lo = hi;
      hi++;
    }
  }
  if (sectors == 0 && hi > lo) {
    // lo now ends at s: the entries it reaches are joined into it while the
    // joined length stays below 512, and dropped when it covers them whole;
    // one too long to join keeps only what lies past lo.
    u64 start = BB_OFFSET(p[lo]), end = bb_end(p[lo]);
    int next = hi;
    while (next < bb->used && BB_OFFSET(p[next]) <= end) {
      u64 next_end = bb_end(p[next]);
      if (next_end > end) {
        if (next_end - start >= BB_MAX_LEN) {
          if (BB_OFFSET(p[next]) < end) p[next] = BB_MAKE(end, next_end - end, BB_ACK(p[next]));
          break;
        }
        p[lo] = BB_MAKE(start, next_end - start, BB_ACK(p[lo]) && BB_ACK(p[next]));
        end = next_end;
      }
      next++;
    }
    if (next > hi) {
      memmove(p + hi, p + next, (size_t)(bb->used - next) * 8);
      bb->used -= next - hi;
    }
  }
  while (sectors) {
    // A long range is cut up, 1200 blocks into 512, 512 and 176, each taking a slot. If the slots
    // run out, the pieces stored so far stay and the caller gets 1.
    if (bb->used >= MAX_BADBLOCKS) {
      rv = 1;
      break;
    }
    u64 n = min(sectors, (u64)BB_MAX_LEN);
    memmove(p + hi + 1, p + hi, (size_t)(bb->used - hi) * 8);
    p[hi] = BB_MAKE(s, n, acknowledged);
    bb->used++;
    s += n;
    sectors -= n;
    hi++;
  }
  bb->dirty = 1;
  if (!acknowledged)
    bb->has_unacked = 1;
  else
    update_acked(bb);
  return rv;
}

int badblocks_clear(struct badblocks *bb, u64 s, int count) {
  u64 target = s + (u64)count;
  if (bb->block_shift > 0) {
    // Only whole blocks are cleared: a block still partly bad stays.
    s = (s + (1ull << bb->block_shift) - 1) >> bb->block_shift;
    // With a shift of 3, sectors 10 to 29 give s = 2 and target = 30 >> 3 = 3, so just block 2 is
    // cleared.
    target >>= bb->block_shift;
  }
  // No whole block in the range: nothing to clear.
  if (target <= s) return 0;
  bb_write_guard guard(bb);
  u64 *p = bb->entries;
  int lo = 0, hi = bb->used;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (BB_OFFSET(p[mid]) < target)
      lo = mid;
    else
      hi = mid;
  }
  if (hi > lo) {
    if (bb_end(p[lo]) > target && BB_OFFSET(p[lo]) < target) {
      // Its tail stays; a head before s becomes an entry of its own.
      int ack = BB_ACK(p[lo]);
      u64 a = BB_OFFSET(p[lo]), end = bb_end(p[lo]);
      if (a < s) {
        // Checked before the first write to the list, so that a failure leaves it as it was.
        if (bb->used >= MAX_BADBLOCKS) return -ENOSPC;
        memmove(p + lo + 1, p + lo, (size_t)(bb->used - lo) * 8);
        bb->used++;
        p[lo] = BB_MAKE(a, s - a, ack);
        lo++;
      }
      // Clearing 40..60 out of 0..100 leaves 0..40 at the old index and 60..100 after it; lo and
      // hi then name these two neighbours, with nothing between them to drop.
      p[lo] = BB_MAKE(target, end - target, ack);
      hi = lo;
      lo--;
    }
    while (lo >= 0 && bb_end(p[lo]) > s && BB_OFFSET(p[lo]) < target) {
      if (BB_OFFSET(p[lo]) < s) {
        int ack = BB_ACK(p[lo]);
        u64 start = BB_OFFSET(p[lo]);
        p[lo] = BB_MAKE(start, s - start, ack);
        break;
      }
      lo--;
    }
    // Entries lo+1 .. hi-1 are dropped.
    if (hi - lo > 1) {
      memmove(p + lo + 1, p + hi, (size_t)(bb->used - hi) * 8);
      bb->used -= hi - lo - 1;
    }
  }
  update_acked(bb);
  bb->dirty = 1;
  return 0;
}

void ack_all_badblocks(struct badblocks *bb) {
  if (!bb->entries || bb->dirty) return;
  bb_write_guard guard(bb);
  if (!bb->has_unacked) return;
  for (int i = 0; i < bb->used; i++) bb->entries[i] |= BB_ACK_MASK;
  bb->has_unacked = 0;
}

ssize_t badblocks_show(struct badblocks *bb, char *page, int unack) {
  if (bb->block_shift < 0) return 0;
  size_t len;
  u32 seq;
  do {
    seq = seqcount_read_begin(&bb->seq);
    len = 0;
    for (int i = 0; i < bb->used && len < PAGE_SIZE; i++) {
      u64 e = bb->entries[i];
      if (unack && BB_ACK(e)) continue;
      // snprintf returns the length it wanted, so len can pass PAGE_SIZE; that ends the loop, and
      // the clamp below brings it back.
      len += (size_t)snprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
                              (unsigned long long)(BB_OFFSET(e) << bb->block_shift),
                              (unsigned int)(BB_LEN(e) << bb->block_shift));
    }
  } while (seqcount_read_retry(&bb->seq, seq));
  if (len > PAGE_SIZE) len = PAGE_SIZE;
  if (unack && len == 0) bb->has_unacked = 0;
  return (ssize_t)len;
}

ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack) {
  unsigned long long sector;
  int length;
  char newline;
  switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
      if (newline != '\n') return -EINVAL;
      [[fallthrough]];
    case 2:
      // Keeps zero and negative counts away from badblocks_set, which casts the count to u64.
      if (length <= 0) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (badblocks_set(bb, sector, length, !unack)) return -ENOSPC;
  return (ssize_t)len;
}

namespace {

int init_list(struct device *dev, struct badblocks *bb, int enable) {
  bb->owner = dev;
  bb->used = 0;
  bb->has_unacked = 0;
  bb->dirty = 0;
  bb->seq = 0;
  bb->block_shift = enable ? 0 : -1;
  spin_lock_init(&bb->lock);
  bb->entries = (u64 *)(dev ? devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL) : kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (!bb->entries) {
    // Without a page the list is disabled, which makes badblocks_set return before it touches
    // entries.
    bb->block_shift = -1;
    return -ENOMEM;
  }
  return 0;
}

} // namespace

int badblocks_init(struct badblocks *bb, int enable) { return init_list(nullptr, bb, enable); }

int devm_init_badblocks(struct device *dev, struct badblocks *bb) {
  if (!bb) return -EINVAL;
  return init_list(dev, bb, 1);
}

void badblocks_exit(struct badblocks *bb) {
  if (!bb) return;
  if (bb->owner)
    devm_kfree(bb->owner, bb->entries);
  else
    kfree(bb->entries);
  bb->entries = nullptr;
}
