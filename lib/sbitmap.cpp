// Scalable bitmaps and tag queues.
#include "nolvo/sbitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

// Counting with hweight32 relies on this limit: no word uses more than 32 bits, even where
// unsigned long is wider.
constexpr unsigned int word_shift_max = 5;  // 32 bits per word

// The first free bit at or after hint below depth, taken; -1 when none.
int word_take(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap) {
  // A nonzero orig_hint means the search has not wrapped yet. The wrap zeroes it, so the pass from
  // bit 0 happens once and the loop cannot go round a full word forever.
  unsigned int orig_hint = hint;
  for (;;) {
    unsigned int nr = (unsigned int)find_next_zero_bit(word, depth, hint);
    if (nr >= depth) {
      // Once more from bit 0 when the search started higher.
      if (orig_hint && hint && wrap) {
        hint = orig_hint = 0;
        continue;
      }
      return -1;
    }
    // The search and the set are separate steps, so another taker can win the bit in between. The
    // old value tells who got it, and the loser carries on one bit further.
    if (!test_and_set_bit(nr, word)) return (int)nr;
    hint = nr + 1;
    if (hint >= depth - 1) hint = 0;
  }
}

// Moves the word's freed bits back: false when there were none.
bool word_fold_cleared(struct sbitmap_word *w) {
  // A freed bit stays set in word, so it cannot be handed out until this step removes it. With
  // word 1111 and cleared 0101, mask is 0101 and word becomes 1010.
  unsigned long flags;
  // With interrupts off, no handler on this CPU runs between the two steps, while the bits are
  // neither marked cleared nor free in word.
  local_irq_save(flags);
  bool found = READ_ONCE(w->cleared) != 0;
  if (found) {
    // Taking the whole mask at once gives these bits to one caller only. Frees that arrive later
    // start a new mask and wait for the next fold.
    unsigned long mask = xchg(&w->cleared, 0ul);
    unsigned long val = READ_ONCE(w->word);
    // A failed try_cmpxchg reloads val, so bits taken meanwhile are kept and the body has nothing
    // to do.
    while (!try_cmpxchg(&w->word, &val, val & ~mask)) {
    }
  }
  local_irq_restore(flags);
  return found;
}

// Folding is put off until the word looks full, which spares the common path a write to it. After
// a fold the search runs again. The folded bits may all lie at or above depth, or be taken by
// others, so the loop ends only with a bit or with nothing left to fold.
int word_take_folding(struct sbitmap_word *w, unsigned int depth, unsigned int hint, bool wrap) {
  for (;;) {
    int nr = word_take(&w->word, depth, hint, wrap);
    if (nr >= 0) return nr;
    if (!word_fold_cleared(w)) return -1;
  }
}

// The last word may be partial. With depth 70 and 32-bit words, words 0 and 1 get 32 bits, word 2
// gets 6, and index 3 starts at 96 and gets 0.
unsigned int word_depth_for(const struct sbitmap *sb, unsigned int index, unsigned int depth) {
  unsigned int bpw = sbitmap_bits_per_word(sb);
  unsigned int start = index << sb->shift;
  return start >= depth ? 0 : min(depth - start, bpw);
}

unsigned int random_below(unsigned int n) {
  // An empty range gives 0 instead of a division by zero, so callers with depth 0 need no check.
  if (!n) return 0;
  u32 r;
  prandom_bytes(&r, sizeof(r));
  return r % n;
}

} // namespace

// ---- bitmaps --------------------------------------------------------------------------------

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node) {
  // A negative shift asks for a computed one. For depth 20 it falls from 5 to 2, since 4 << 3 is
  // 32 and still above 20 but 4 << 2 is 16, which makes five words of 4 bits. Below depth 4 it
  // stays at 5 and a single word is used.
  if (shift < 0) {
    shift = (int)word_shift_max;
    // Small maps keep at least four words.
    if (depth >= 4)
      while (shift > 0 && (4u << shift) > depth) shift--;
  }
  // Refused before any field is written, so sb is unchanged on -EINVAL.
  if ((unsigned int)shift > word_shift_max) return -EINVAL;
  sb->depth = depth;
  sb->shift = (unsigned int)shift;
  sb->map_nr = DIV_ROUND_UP(depth, 1u << shift);
  sb->words = nullptr;
  // An empty map is valid: map_nr is 0, no words are allocated, and searches return -1.
  if (!depth) return 0;
  sb->words = (struct sbitmap_word *)kcalloc(sb->map_nr, sizeof(*sb->words), flags);
  if (!sb->words) return -ENOMEM;
  for (unsigned int i = 0; i < sb->map_nr; i++) sb->words[i].bit_count = word_depth_for(sb, i, depth);
  return 0;
}

// depth and map_nr keep their values, so the map must be initialised again before any other use;
// the walks check map_nr and not words.
void sbitmap_free(struct sbitmap *sb) {
  kfree(sb->words);
  sb->words = nullptr;
}

// The words array is not reallocated, so depth must not need more words than were allocated at
// init.
void sbitmap_resize(struct sbitmap *sb, unsigned int depth) {
  // This runs over the old word count, because words past the new map_nr are no longer visited
  // afterwards.
  for (unsigned int i = 0; i < sb->map_nr; i++) word_fold_cleared(&sb->words[i]);
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, sbitmap_bits_per_word(sb));
  for (unsigned int i = 0; i < sb->map_nr; i++) sb->words[i].bit_count = word_depth_for(sb, i, depth);
}

// A bit counts as taken only when it is set in word and not in cleared. The test, the weight and
// the dumps below use the same rule.
bool sbitmap_any_bit_set(const struct sbitmap *sb) {
  for (unsigned int i = 0; i < sb->map_nr; i++)
    if (sb->words[i].word & ~sb->words[i].cleared) return true;
  return false;
}

// bitnr is not checked against depth. With 32-bit words, bit 37 is bit 5 of word 1.
bool sbitmap_test_bit(const struct sbitmap *sb, unsigned int bitnr) {
  const struct sbitmap_word *w = &sb->words[bitnr >> sb->shift];
  unsigned long bit = 1ul << (bitnr & (sbitmap_bits_per_word(sb) - 1));
  return (w->word & bit) && !(w->cleared & bit);
}

// Without round_robin the hint only picks the starting word, and the search there begins at bit 0.
// With it, the first word is normally searched from the hint upward only, so -1 can come back
// while lower bits of that word are free. The queue code resets its hint to 0 on -1, so its next
// call starts at the bottom.
int sbitmap_get(struct sbitmap *sb, unsigned int hint, bool round_robin) {
  if (!sb->map_nr) return -1;
  unsigned int index = hint >> sb->shift;
  unsigned int bit = round_robin ? hint & (sbitmap_bits_per_word(sb) - 1) : 0;
  // A hint past the end, possible after the map shrank, falls back to the first word.
  if (index >= sb->map_nr) index = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    int nr = word_take_folding(&sb->words[index], sb->words[index].bit_count, bit, !round_robin);
    if (nr >= 0) return (int)(index << sb->shift) + nr;
    // Only the first word starts at the hint.
    bit = 0;
    if (++index >= sb->map_nr) index = 0;
  }
  return -1;
}

// The limit applies to each word, not to the map: with 32-bit words and shallow_depth 8, bits 0 to
// 7 of every word are candidates. A hint bit at or above the limit does no harm, since the search
// finds nothing there and wraps to bit 0.
int sbitmap_get_shallow(struct sbitmap *sb, unsigned int hint, unsigned long shallow_depth) {
  if (!sb->map_nr) return -1;
  unsigned int index = hint >> sb->shift;
  unsigned int bit = hint & (sbitmap_bits_per_word(sb) - 1);
  if (index >= sb->map_nr) index = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    unsigned int depth = (unsigned int)min((unsigned long)sb->words[index].bit_count, shallow_depth);
    int nr = word_take_folding(&sb->words[index], depth, bit, true);
    if (nr >= 0) return (int)(index << sb->shift) + nr;
    bit = 0;
    if (++index >= sb->map_nr) index = 0;
  }
  return -1;
}

unsigned int sbitmap_weight(const struct sbitmap *sb) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) n += hweight32((u32)(sb->words[i].word & ~sb->words[i].cleared));
  return n;
}

// The walk stops early when fn returns false. Both masks are read again for each bit, so bits that
// fn frees or takes further on are noticed. Bits at or above a word's bit_count are not reported.
void sbitmap_for_each_set(struct sbitmap *sb, bool (*fn)(struct sbitmap *sb, unsigned int bitnr, void *data),
                          void *data) {
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    struct sbitmap_word *w = &sb->words[i];
    for (unsigned int b = 0; b < w->bit_count; b++) {
      unsigned long bit = 1ul << b;
      if (!(READ_ONCE(w->word) & bit) || (READ_ONCE(w->cleared) & bit)) continue;
      if (!fn(sb, (i << sb->shift) + b, data)) return;
    }
  }
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m) {
  unsigned int taken = 0, cleared = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    taken += hweight32((u32)sb->words[i].word);
    cleared += hweight32((u32)sb->words[i].cleared);
  }
  seq_printf(m, "depth=%u\n", sb->depth);
  // The subtraction works because a freed bit is still set in word until it is folded, so it was
  // counted in both sums.
  seq_printf(m, "busy=%u\n", taken - cleared);
  seq_printf(m, "cleared=%u\n", cleared);
  seq_printf(m, "bits_per_word=%u\n", sbitmap_bits_per_word(sb));
  seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

namespace {

void bitmap_show_byte(struct seq_file *m, unsigned int *offset, u8 byte) {
  // Sixteen bytes go on a line, after the offset of the first one, with a space before each pair.
  if (*offset % 16 == 0) {
    if (*offset) seq_putc(m, '\n');
    seq_printf(m, "%08x:", *offset);
  }
  if (*offset % 2 == 0) seq_putc(m, ' ');
  seq_printf(m, "%02x", byte);
  (*offset)++;
}

} // namespace

// Words narrower than a byte share bytes: bits are packed lowest first.
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m) {
  // The partly filled byte is carried across words. With 4-bit words holding 3 and 5, the first
  // fills the low half and the second the high half, which prints 53.
  unsigned int offset = 0;
  u8 byte = 0;
  unsigned int byte_bits = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    unsigned long word = sb->words[i].word & ~sb->words[i].cleared;
    unsigned int left = sb->words[i].bit_count;
    while (left) {
      unsigned int bits = min(8 - byte_bits, left);
      byte = (u8)(byte | ((word & ((1ul << bits) - 1)) << byte_bits));
      byte_bits += bits;
      word = bits < 32 ? word >> bits : 0;
      left -= bits;
      if (byte_bits == 8) {
        bitmap_show_byte(m, &offset, byte);
        byte = 0;
        byte_bits = 0;
      }
    }
  }
  // A last byte that is not full is printed with zeros in its upper bits.
  if (byte_bits) bitmap_show_byte(m, &offset, byte);
  if (offset) seq_putc(m, '\n');
}

// ---- tag queues ----------------------------------------------------------------------------------

namespace {

// Counts the tags that can be taken under the shallow limit and shares them among the wait queues.
// With depth 70, 32-bit words and a minimum of 8, that is 2 * 8 + 6 = 22 tags. A larger batch
// could leave sleepers waiting for more frees than there are tags in use. The lower bound of 1
// keeps the countdown meaningful for tiny maps.
unsigned int wake_batch_for(const struct sbitmap_queue *sbq, unsigned int depth) {
  unsigned int bpw = sbitmap_bits_per_word(&sbq->sb);
  unsigned int shallow = min(bpw, sbq->min_shallow_depth);
  unsigned int usable = (depth >> sbq->sb.shift) * shallow + min(depth & (bpw - 1), shallow);
  return clamp(usable / SBQ_WAIT_QUEUES, 1u, (unsigned int)SBQ_WAKE_BATCH);
}

void wake_batch_update(struct sbitmap_queue *sbq, unsigned int depth) {
  unsigned int batch = wake_batch_for(sbq, depth);
  // An unchanged batch leaves the running countdowns alone.
  if (sbq->wake_batch == batch) return;
  WRITE_ONCE(sbq->wake_batch, batch);
  // Every queue is woken on the next free.
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) atomic_set(&sbq->ws[i].wait_cnt, 1);
}

// After an allocation from hint: the next hint.
int queue_get_with_hint(struct sbitmap_queue *sbq, int (*get)(struct sbitmap_queue *, unsigned int, unsigned int),
                        unsigned int shallow) {
  unsigned int depth = READ_ONCE(sbq->sb.depth);
  unsigned int hint = READ_ONCE(*sbq->alloc_hint);
  // The stored hint can lie past the end after a resize. A random restart is stored too, so that a
  // later call sees a valid value.
  if (unlikely(hint >= depth)) {
    hint = random_below(depth);
    WRITE_ONCE(*sbq->alloc_hint, hint);
  }
  int nr = get(sbq, hint, shallow);
  // After a failure the next search starts at the bottom.
  if (nr == -1) {
    WRITE_ONCE(*sbq->alloc_hint, 0u);
  } else if ((unsigned int)nr == hint || sbq->round_robin) {
    // The hint moves on only when it was used exactly, or in round-robin mode. With depth 64, tag
    // 10 gives hint 11, while tag 62 gives 63, which is turned into 0.
    hint = (unsigned int)nr + 1;
    if (hint >= depth - 1) hint = 0;
    WRITE_ONCE(*sbq->alloc_hint, hint);
  }
  return nr;
}

int get_plain(struct sbitmap_queue *sbq, unsigned int hint, unsigned int) {
  return sbitmap_get(&sbq->sb, hint, sbq->round_robin);
}

int get_shallow(struct sbitmap_queue *sbq, unsigned int hint, unsigned int shallow) {
  return sbitmap_get_shallow(&sbq->sb, hint, shallow);
}

// The first wait state from the wake index that has sleepers.
struct sbq_wait_state *wake_target(struct sbitmap_queue *sbq) {
  // Lets a free skip the queues when nobody sleeps. This is why sleepers must be counted in
  // ws_active before they are queued: one that is not counted would be passed over.
  if (!atomic_read(&sbq->ws_active)) return nullptr;
  int index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    struct sbq_wait_state *ws = &sbq->ws[index];
    if (waitqueue_active(&ws->wait)) {
      // The index is moved to the queue that was found, so later frees count down the same one.
      if (index != atomic_read(&sbq->wake_index)) atomic_set(&sbq->wake_index, index);
      return ws;
    }
    index = (index + 1) % SBQ_WAIT_QUEUES;
  }
  // Reached when a sleeper is counted but not yet queued, or has just left.
  return nullptr;
}

// True when another waker won the reset race and the walk must repeat.
bool wake_up_once(struct sbitmap_queue *sbq) {
  struct sbq_wait_state *ws = wake_target(sbq);
  if (!ws) return false;
  // Each free counts down by one. With a batch of 4, three frees return here and the fourth
  // reaches 0, resets the count to 4 and wakes up to 4 sleepers.
  int cnt = atomic_dec_return(&ws->wait_cnt);
  if (cnt > 0) return false;
  int batch = (int)READ_ONCE(sbq->wake_batch);
  // The reset succeeds only if the count is still the one seen here. Otherwise this free has not
  // been credited to a full batch, and the caller tries again.
  if (atomic_cmpxchg(&ws->wait_cnt, cnt, batch) != cnt) return true;
  // The next batch of frees goes to the following queue, so the queues take turns.
  atomic_set(&sbq->wake_index, (atomic_read(&sbq->wake_index) + 1) % SBQ_WAIT_QUEUES);
  wake_up_nr(&ws->wait, batch);
  return false;
}

} // namespace

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node) {
  int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
  if (ret) return ret;
  sbq->alloc_hint = (unsigned int *)kmalloc(sizeof(*sbq->alloc_hint), flags);
  if (!sbq->alloc_hint) {
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  *sbq->alloc_hint = round_robin ? 0 : random_below(depth);
  // Must be set before wake_batch_for reads it. The maximum means no shallow limit, so whole words
  // count as usable.
  sbq->min_shallow_depth = 0xffffffffu;
  sbq->wake_batch = wake_batch_for(sbq, depth);
  atomic_set(&sbq->wake_index, 0);
  atomic_set(&sbq->ws_active, 0);
  sbq->ws = (struct sbq_wait_state *)kcalloc(SBQ_WAIT_QUEUES, sizeof(*sbq->ws), flags);
  if (!sbq->ws) {
    kfree(sbq->alloc_hint);
    sbq->alloc_hint = nullptr;
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    init_waitqueue_head(&sbq->ws[i].wait);
    atomic_set(&sbq->ws[i].wait_cnt, (int)sbq->wake_batch);
  }
  sbq->round_robin = round_robin;
  return 0;
}

// The wait queue heads live in ws, so nobody may still be sleeping on them or freeing tags.
void sbitmap_queue_free(struct sbitmap_queue *sbq) {
  kfree(sbq->ws);
  sbq->ws = nullptr;
  kfree(sbq->alloc_hint);
  sbq->alloc_hint = nullptr;
  sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth) {
  // The batch is computed for the new depth before the map changes, so when shrinking, no old,
  // larger batch is left in force for fewer tags.
  wake_batch_update(sbq, depth);
  sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int shallow_depth) {
  // Stored first, because the new batch is computed from it. Shallow gets should not go below this
  // depth, or the batch may be too large for the tags they can reach.
  sbq->min_shallow_depth = shallow_depth;
  wake_batch_update(sbq, sbq->sb.depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq) { return queue_get_with_hint(sbq, get_plain, 0); }

int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth) {
  // The warning does not stop the allocation.
  WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
  return queue_get_with_hint(sbq, get_shallow, shallow_depth);
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq) {
  while (wake_up_once(sbq)) {
  }
}

// The freed bit is visible before the wake-up runs, so a sleeper that
// registered and still found no tag is woken by this free.
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu) {
  // Only cleared is marked here. The bit stays set in word until a search that finds the word full
  // folds it back.
  struct sbitmap_word *w = &sbq->sb.words[nr >> sbq->sb.shift];
  set_bit(nr & (sbitmap_bits_per_word(&sbq->sb) - 1), &w->cleared);
  smp_mb();
  sbitmap_queue_wake_up(sbq);
  // The next search then begins in the word of the tag just freed. Round-robin keeps its own
  // order, and a tag above the depth, handed out before a shrink, must not become the hint.
  if (likely(!sbq->round_robin && nr < sbq->sb.depth)) WRITE_ONCE(*sbq->alloc_hint, nr);
}

// Wakes every sleeper whatever the countdowns say, and leaves wait_cnt and wake_index as they are.
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq) {
  int index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    struct sbq_wait_state *ws = &sbq->ws[index];
    if (waitqueue_active(&ws->wait)) wake_up_all(&ws->wait);
    index = (index + 1) % SBQ_WAIT_QUEUES;
  }
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m) {
  sbitmap_show(&sbq->sb, m);
  seq_puts(m, "alloc_hint={");
  seq_printf(m, "%u", *sbq->alloc_hint);
  seq_puts(m, "}\n");
  seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
  seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
  seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
  seq_puts(m, "ws={\n");
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    struct sbq_wait_state *ws = &sbq->ws[i];
    seq_printf(m, "\t{.wait_cnt=%d, .wait=%s},\n", atomic_read(&ws->wait_cnt),
               waitqueue_active(&ws->wait) ? "active" : "inactive");
  }
  seq_puts(m, "}\n");
  seq_printf(m, "round_robin=%d\n", sbq->round_robin);
  seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

// ---- sleepers ---------------------------------------------------------------------------------------

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w,
                             long state) {
  // w->queue marks a waiter that is already counted, so this may be called on each turn of a wait
  // loop. Counting comes before queueing; otherwise a free in between would see ws_active at 0 and
  // wake nobody. The caller must try for a tag again after this call and before it sleeps.
  if (!w->queue) {
    atomic_inc(&sbq->ws_active);
    w->queue = sbq;
  }
  prepare_to_wait_exclusive(&ws->wait, &w->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w) {
  // Leaves the queue before the count drops, so a queued waiter is still counted.
  finish_wait(&ws->wait, &w->wait);
  if (w->queue) {
    atomic_dec(&sbq->ws_active);
    w->queue = nullptr;
  }
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w) {
  // A waiter that is already registered stays on its present queue, even if ws is another one.
  if (w->queue) return;
  atomic_inc(&sbq->ws_active);
  w->queue = sbq;
  add_wait_queue(&ws->wait, &w->wait);
}

void sbitmap_del_wait_queue(struct sbq_waiter *w) {
  unsigned long flags;
  local_irq_save(flags);
  // The link is left pointing to itself, so removing a waiter twice does no harm; the queue check
  // below likewise lowers the count only once.
  list_del_init(&w->wait.link);
  local_irq_restore(flags);
  if (w->queue) {
    atomic_dec(&w->queue->ws_active);
    w->queue = nullptr;
  }
}
