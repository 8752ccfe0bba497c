// The kernel log's record store: descriptor ring, text ring, reservation,
// commit, extension of the newest record and lock-free reads.
//
// Every change of a shared word is one compare-and-exchange.  With one
// processor the only writers that can interleave are interrupt handlers and
// NMIs; writers keep interrupts off from reservation to commit, so only an
// NMI can cut into an open reservation.  Readers never block: they copy,
// then check the descriptor again, and skip what was recycled meanwhile.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/spinlock.h"
#include "printk_internal.h"

namespace {

// ---- small helpers --------------------------------------------------------

constexpr u32 id_mask = PRB_DESC_ID_MASK;

inline u32 ld(const atomic_long_t *v) { return (u32)atomic_long_read(v); }
inline void st(atomic_long_t *v, u32 x) { atomic_long_set(v, (long)x); }
// Compare-and-exchange on a 32-bit word; on failure *old gets the value found.
inline bool cas(atomic_long_t *v, u32 *old, u32 nv) {
  long o = (long)*old;
  bool ok = atomic_long_try_cmpxchg(v, &o, (long)nv);
  *old = (u32)o;
  return ok;
}

constexpr u32 sv_make(u32 id, prb_desc_state state) {
  return ((u32)state << PRB_DESC_STATE_SHIFT) | (id & id_mask);
}
constexpr u32 sv_id(u32 sv) { return sv & id_mask; }
constexpr prb_desc_state sv_state(u32 sv) { return (prb_desc_state)(sv >> PRB_DESC_STATE_SHIFT); }

inline u32 desc_count(const prb_desc_ring *ring) { return 1u << ring->count_bits; }
inline u32 desc_index(const prb_desc_ring *ring, u32 id) { return id & (desc_count(ring) - 1); }
inline prb_desc *desc_of(const prb_desc_ring *ring, u32 id) { return &ring->descs[desc_index(ring, id)]; }
inline printk_info *info_of(const prb_desc_ring *ring, u32 id) {
  return &ring->infos[desc_index(ring, id)];
}
// The id the same slot held one wrap of the descriptor ring earlier.
inline u32 id_prev_wrap(const prb_desc_ring *ring, u32 id) { return (id - desc_count(ring)) & id_mask; }

inline u32 data_size(const prb_data_ring *d) { return 1u << d->size_bits; }
inline u32 data_index(const prb_data_ring *d, u32 lpos) { return lpos & (data_size(d) - 1); }
inline u32 data_wraps(const prb_data_ring *d, u32 lpos) { return lpos >> d->size_bits; }
inline u32 wrap_start(const prb_data_ring *d, u32 lpos) { return lpos & ~(data_size(d) - 1); }
inline u32 *block_id_at(const prb_data_ring *d, u32 lpos) {
  return (u32 *)(d->data + data_index(d, lpos));
}

inline bool blk_dataless(const prb_data_blk_lpos *b) { return (b->begin & 1) && (b->next & 1); }

// Bytes a text of `size` bytes takes in the text ring: id plus text,
// rounded up to a multiple of 4.
inline u64 block_size(u32 size) { return ((u64)size + sizeof(u32) + 3) & ~(u64)3; }

// Whether a text of `size` bytes can ever be stored: a block may take at
// most the whole array minus one id word.
inline bool data_size_ok(const prb_data_ring *d, u32 size) {
  return size == 0 || block_size(size) <= data_size(d) - sizeof(u32);
}

// Where a block of `blk` bytes starting at `begin` ends: a block that would
// cross the end of the array starts over at index 0 of the next wrap.
inline u32 next_lpos(const prb_data_ring *d, u32 begin, u32 blk) {
  u32 next = begin + blk;
  if (data_wraps(d, begin) != data_wraps(d, next)) next = wrap_start(d, next) + blk;
  return next;
}

// One-time reports of broken invariants.  The trap report comes first; the
// store goes on without touching the record concerned.
#define PRB_WARN_ONCE(cond) WARN_ON_ONCE(cond)

// ---- descriptors ----------------------------------------------------------

struct desc_copy {
  u32 state_var;  // the last state word loaded
  prb_data_blk_lpos blk;
};

// Copies descriptor `id` (its text position and, when asked, the record's
// seq and caller id) and returns the state it was in throughout the copy.
prb_desc_state desc_snapshot(const prb_desc_ring *ring, u32 id, desc_copy *out, u64 *seq,
                             u32 *caller_id) {
  prb_desc *d = desc_of(ring, id);
  u32 sv = ld(&d->state_var);
  out->state_var = sv;
  if (sv_id(sv) != id) return prb_desc_miss;
  if (sv_state(sv) == prb_desc_reserved) return prb_desc_reserved;
  barrier();
  out->blk.begin = READ_ONCE(d->text_blk_lpos.begin);
  out->blk.next = READ_ONCE(d->text_blk_lpos.next);
  if (seq || caller_id) {
    printk_info *info = info_of(ring, id);
    if (seq) *seq = READ_ONCE(info->seq);
    if (caller_id) *caller_id = READ_ONCE(info->caller_id);
  }
  barrier();
  sv = ld(&d->state_var);
  out->state_var = sv;
  if (sv_id(sv) != id) return prb_desc_miss;
  return sv_state(sv);
}

// 0 when descriptor `id` holds the finalized record `seq` with text;
// -ENOENT when it holds it but the record is recycled or its text was lost;
// -EINVAL when it does not hold it (yet).
int desc_read_finalized(const prb_desc_ring *ring, u32 id, u64 seq, desc_copy *out) {
  u64 s = 0;
  prb_desc_state state = desc_snapshot(ring, id, out, &s, nullptr);
  if (state == prb_desc_miss || state == prb_desc_reserved || state == prb_desc_committed ||
      s != seq)
    return -EINVAL;
  if (state == prb_desc_reusable ||
      (out->blk.begin == PRB_LPOS_FAILED && out->blk.next == PRB_LPOS_FAILED))
    return -ENOENT;
  return 0;
}

void desc_make_final(const prb_desc_ring *ring, u32 id) {
  u32 sv = sv_make(id, prb_desc_committed);
  cas(&desc_of(ring, id)->state_var, &sv, sv_make(id, prb_desc_finalized));
}

void desc_make_reusable(const prb_desc_ring *ring, u32 id) {
  u32 sv = sv_make(id, prb_desc_finalized);
  cas(&desc_of(ring, id)->state_var, &sv, sv_make(id, prb_desc_reusable));
}

// ---- text ring --------------------------------------------------------------

// Releases the blocks from position a up to position e; *reached gets the
// position where the release stopped.
bool data_make_reusable(printk_ringbuffer *rb, u32 a, u32 e, u32 *reached) {
  const prb_data_ring *d = &rb->text_data_ring;
  const prb_desc_ring *ring = &rb->desc_ring;
  while (e - a - 1 < data_size(d)) {
    u32 id = READ_ONCE(*block_id_at(d, a));
    desc_copy c;
    switch (desc_snapshot(ring, id, &c, nullptr, nullptr)) {
    case prb_desc_finalized:
      if (c.blk.begin != a) return false;  // the area was recycled meanwhile
      desc_make_reusable(ring, id);
      break;
    case prb_desc_reusable:
      if (c.blk.begin != a) return false;
      break;
    default:  // missing, reserved or committed: still in use
      return false;
    }
    a = c.blk.next;
  }
  *reached = a;
  return true;
}

// Moves the text tail forward to position p (a block end); positions with
// bit 0 set are not in the text ring and need nothing.
bool data_push_tail(printk_ringbuffer *rb, u32 p) {
  prb_data_ring *d = &rb->text_data_ring;
  if (p & 1) return true;
  u32 tail = ld(&d->tail_lpos);
  while (p - tail - 1 < data_size(d)) {
    u32 reached;
    if (!data_make_reusable(rb, tail, p, &reached)) {
      u32 before = tail;
      tail = ld(&d->tail_lpos);
      if (tail == before) return false;
      continue;  // another writer moved the tail: go on from there
    }
    if (cas(&d->tail_lpos, &tail, reached)) break;
  }
  return true;
}

// Allocates the text block of a record; fills in its position (3/3 for an
// empty text, 1/1 when no room could be made) and returns the text area.
char *data_alloc(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk, u32 id) {
  prb_data_ring *d = &rb->text_data_ring;
  if (size == 0) {
    WRITE_ONCE(blk->begin, PRB_LPOS_EMPTY);
    WRITE_ONCE(blk->next, PRB_LPOS_EMPTY);
    return nullptr;
  }
  u32 b = (u32)block_size(size);
  u32 begin = ld(&d->head_lpos), next;
  do {
    next = next_lpos(d, begin, b);
    if (!data_push_tail(rb, next - data_size(d))) {
      WRITE_ONCE(blk->begin, PRB_LPOS_FAILED);
      WRITE_ONCE(blk->next, PRB_LPOS_FAILED);
      return nullptr;
    }
  } while (!cas(&d->head_lpos, &begin, next));

  WRITE_ONCE(*block_id_at(d, begin), id);
  char *text = d->data + data_index(d, begin) + sizeof(u32);
  if (data_wraps(d, begin) != data_wraps(d, next)) {
    WRITE_ONCE(*block_id_at(d, 0), id);
    text = d->data + sizeof(u32);
  }
  WRITE_ONCE(blk->begin, begin);
  WRITE_ONCE(blk->next, next);
  return text;
}

// Finds the text of a block; *size gets its length (without the id).  An
// empty record gives an empty text; a lost or malformed one gives null.
char *data_locate(const prb_data_ring *d, const prb_data_blk_lpos *blk, u32 *size) {
  if (blk_dataless(blk)) {
    if (blk->begin == PRB_LPOS_EMPTY && blk->next == PRB_LPOS_EMPTY) {
      *size = 0;
      return d->data;
    }
    return nullptr;
  }
  u32 begin = blk->begin, next = blk->next, sz;
  char *block;
  if (data_wraps(d, begin) == data_wraps(d, next) && begin < next) {
    block = d->data + data_index(d, begin);
    sz = next - begin;
  } else if (data_wraps(d, begin + data_size(d)) == data_wraps(d, next)) {
    block = d->data;  // a wrapping block keeps its text at index 0
    sz = data_index(d, next);
  } else {
    PRB_WARN_ONCE(1);
    return nullptr;
  }
  if (PRB_WARN_ONCE((begin & 3) || (next & 3) || sz < sizeof(u32))) return nullptr;
  *size = sz - sizeof(u32);
  return block + sizeof(u32);
}

// Bytes the block takes in the text ring; the skipped end of the array
// counts for a wrapping block.
u32 data_space(const prb_data_ring *d, const prb_data_blk_lpos *blk) {
  if (blk_dataless(blk)) return 0;
  if (data_wraps(d, blk->begin) == data_wraps(d, blk->next))
    return data_index(d, blk->next) - data_index(d, blk->begin);
  return data_index(d, blk->next) + data_size(d) - data_index(d, blk->begin);
}

// Grows the newest block to `size` text bytes; returns its text area (moved
// to index 0 when it now crosses the end of the array) or null.
char *data_grow(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk, u32 id) {
  prb_data_ring *d = &rb->text_data_ring;
  u32 head = ld(&d->head_lpos);
  if (head != blk->next) return nullptr;  // only the newest block can grow
  bool wrapped = data_wraps(d, blk->begin) != data_wraps(d, blk->next);
  u32 next = next_lpos(d, blk->begin, (u32)block_size(size));

  if (head - next < data_size(d)) {  // already big enough
    return wrapped ? d->data + sizeof(u32) : d->data + data_index(d, blk->begin) + sizeof(u32);
  }
  if (!data_push_tail(rb, next - data_size(d))) return nullptr;
  if (!cas(&d->head_lpos, &head, next)) return nullptr;

  char *text = d->data + data_index(d, blk->begin) + sizeof(u32);
  if (data_wraps(d, blk->begin) != data_wraps(d, next)) {
    WRITE_ONCE(*block_id_at(d, 0), id);
    if (!wrapped) memmove(d->data + sizeof(u32), text, blk->next - blk->begin - sizeof(u32));
    text = d->data + sizeof(u32);
  }
  WRITE_ONCE(blk->next, next);
  return text;
}

// ---- descriptor ring ----------------------------------------------------

// Recycles the tail descriptor `tail` (and the text up to its block's end)
// and moves the tail to the next descriptor.
bool desc_push_tail(printk_ringbuffer *rb, u32 tail) {
  prb_desc_ring *ring = &rb->desc_ring;
  desc_copy c;
  switch (desc_snapshot(ring, tail, &c, nullptr, nullptr)) {
  case prb_desc_miss:
    // Still showing the previous wrap's id: another writer is reserving it.
    // Any other id: another writer already recycled it.
    return sv_id(c.state_var) != id_prev_wrap(ring, tail);
  case prb_desc_reserved:
  case prb_desc_committed:
    return false;
  case prb_desc_finalized:
    desc_make_reusable(ring, tail);
    break;
  case prb_desc_reusable:
    break;
  }
  if (!data_push_tail(rb, c.blk.next)) return false;

  u32 following = (tail + 1) & id_mask;
  prb_desc_state state = desc_snapshot(ring, following, &c, nullptr, nullptr);
  if (state == prb_desc_finalized || state == prb_desc_reusable) {
    u32 t = tail;
    cas(&ring->tail_id, &t, following);
    return true;
  }
  // The next one is not ready: fine only if someone else moved the tail.
  return ld(&ring->tail_id) != tail;
}

bool desc_reserve(printk_ringbuffer *rb, u32 *id_out) {
  prb_desc_ring *ring = &rb->desc_ring;
  u32 head = ld(&ring->head_id), id, prev;
  do {
    id = (head + 1) & id_mask;
    prev = id_prev_wrap(ring, id);
    if (prev == ld(&ring->tail_id) && !desc_push_tail(rb, prev)) return false;
  } while (!cas(&ring->head_id, &head, id));

  prb_desc *d = desc_of(ring, id);
  u32 sv = ld(&d->state_var);
  if (PRB_WARN_ONCE(sv != 0 && sv != sv_make(prev, prb_desc_reusable))) return false;
  if (PRB_WARN_ONCE(!cas(&d->state_var, &sv, sv_make(id, prb_desc_reserved)))) return false;
  *id_out = id;
  return true;
}

// ---- reading ------------------------------------------------------------------

unsigned int count_lines(const char *text, u32 len) {
  unsigned int lines = 1;
  for (u32 i = 0; i < len; i++)
    if (text[i] == '\n') lines++;
  return lines;
}

// Reads record `seq` into r (null: only check that it is readable).
int read_one(printk_ringbuffer *rb, u64 seq, prb_record *r, unsigned int *line_count) {
  prb_desc_ring *ring = &rb->desc_ring;
  u32 id = sv_id(ld(&ring->descs[seq & (desc_count(ring) - 1)].state_var));
  desc_copy c;
  int err = desc_read_finalized(ring, id, seq, &c);
  if (err || !r) return err;

  const printk_info *info = info_of(ring, id);
  u16 text_len;
  if (r->info) {
    memcpy(r->info, info, sizeof(*info));
    text_len = r->info->text_len;
  } else {
    text_len = READ_ONCE(info->text_len);
  }
  bool want_text = r->text_buf && r->text_buf_size;
  if (want_text || line_count) {
    u32 size;
    const char *text = data_locate(&rb->text_data_ring, &c.blk, &size);
    if (!text || size < text_len) return -ENOENT;
    if (line_count) *line_count = count_lines(text, text_len);
    if (want_text) {
      u16 n = min_t<u16>((u16)r->text_buf_size, text_len);
      memcpy(r->text_buf, text, n);
    }
  }
  // The record may have been recycled while it was copied.
  return desc_read_finalized(ring, id, seq, &c);
}

// The sequence number of the oldest record: the tail descriptor is always
// finalized or reusable once the tail id has been read consistently.
u64 first_seq(printk_ringbuffer *rb) {
  prb_desc_ring *ring = &rb->desc_ring;
  for (;;) {
    u32 id = ld(&ring->tail_id);
    desc_copy c;
    u64 seq = 0;
    prb_desc_state state = desc_snapshot(ring, id, &c, &seq, nullptr);
    if (state == prb_desc_finalized || state == prb_desc_reusable) return seq;
  }
}

// Reads record *seq or the next readable one after it; *seq gets the
// sequence number read.
bool read_loop(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned int *line_count) {
  for (;;) {
    int err = read_one(rb, *seq, r, line_count);
    if (!err) return true;
    u64 oldest = first_seq(rb);
    if (*seq < oldest) *seq = oldest;       // dropped: go on at the oldest
    else if (err == -ENOENT) (*seq)++;      // there, but no text: skip it
    else return false;                      // not written yet
  }
}

} // namespace

// ---- interface ----------------------------------------------------------------

void prb_setup(struct printk_ringbuffer *rb, char *text, u32 size_bits, struct prb_desc *descs,
               u32 count_bits, struct printk_info *infos) {
  u32 count = 1u << count_bits;
  memset(descs, 0, count * sizeof(*descs));
  memset(infos, 0, count * sizeof(*infos));

  // The last slot holds a reusable data-less descriptor whose id precedes
  // the first real one, so that the first reservation lands on index 0 and
  // gets sequence number 0.
  u32 boot_id = (0u - (count + 1)) & id_mask;
  descs[count - 1].state_var.counter = (long)sv_make(boot_id, prb_desc_reusable);
  descs[count - 1].text_blk_lpos = {PRB_LPOS_FAILED, PRB_LPOS_FAILED};
  infos[0].seq = 0 - (u64)count;
  infos[count - 1].seq = 0;

  rb->desc_ring.count_bits = count_bits;
  rb->desc_ring.descs = descs;
  rb->desc_ring.infos = infos;
  st(&rb->desc_ring.head_id, boot_id);
  st(&rb->desc_ring.tail_id, boot_id);
  rb->text_data_ring.size_bits = size_bits;
  rb->text_data_ring.data = text;
  st(&rb->text_data_ring.head_lpos, 0u - (1u << size_bits));
  st(&rb->text_data_ring.tail_lpos, 0u - (1u << size_bits));
  st(&rb->fail, 0);
}

bool prb_reserve_record(struct prb_entry *e, struct printk_ringbuffer *rb, struct prb_record *r) {
  prb_desc_ring *ring = &rb->desc_ring;
  if (!data_size_ok(&rb->text_data_ring, r->text_buf_size)) {
    *r = {};
    return false;
  }
  local_irq_save(e->irqflags);
  u32 id;
  if (!desc_reserve(rb, &id)) {
    atomic_long_inc(&rb->fail);
    local_irq_restore(e->irqflags);
    *r = {};
    return false;
  }

  prb_desc *d = desc_of(ring, id);
  printk_info *info = info_of(ring, id);
  u64 old_seq = info->seq;
  u32 index = desc_index(ring, id);
  memset(info, 0, sizeof(*info));
  info->seq = (old_seq == 0 && index != 0) ? index : old_seq + desc_count(ring);
  e->rb = rb;
  e->id = id;

  // The previous record can no longer be extended.
  if (info->seq > 0) desc_make_final(ring, (id - 1) & id_mask);

  r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
  if (r->text_buf_size && !r->text_buf) {
    // No text space: the record stays, without text, and readers skip it.
    prb_commit_record(e);
    *r = {};
    return false;
  }
  r->info = info;
  e->text_space = data_space(&rb->text_data_ring, &d->text_blk_lpos);
  return true;
}

void prb_commit_record(struct prb_entry *e) {
  prb_desc_ring *ring = &e->rb->desc_ring;
  u32 sv = sv_make(e->id, prb_desc_reserved);
  PRB_WARN_ONCE(!cas(&desc_of(ring, e->id)->state_var, &sv, sv_make(e->id, prb_desc_committed)));
  local_irq_restore(e->irqflags);
  // A newer record exists already: nobody can extend this one any more.
  if (ld(&ring->head_id) != e->id) desc_make_final(ring, e->id);
}

void prb_commit_final(struct prb_entry *e) {
  prb_desc_ring *ring = &e->rb->desc_ring;
  u32 sv = sv_make(e->id, prb_desc_reserved);
  PRB_WARN_ONCE(!cas(&desc_of(ring, e->id)->state_var, &sv, sv_make(e->id, prb_desc_finalized)));
  local_irq_restore(e->irqflags);
}

namespace {
// The one-time message after the trap report of a wrong text length.
bool text_len_warned;
void warn_text_len(u16 len, bool dataless, u32 limit) {
  if (PRB_WARN_ONCE(1) && !text_len_warned) {
    text_len_warned = true;
    if (dataless)
      pr_warn("wrong text_len value (%hu, expecting 0)\n", len);
    else
      pr_warn("wrong text_len value (%hu, expecting <=%u)\n", len, limit);
  }
}
} // namespace

bool prb_extend_last(struct prb_entry *e, struct printk_ringbuffer *rb, struct prb_record *r,
                     u32 caller_id, u32 max_size) {
  prb_desc_ring *ring = &rb->desc_ring;
  prb_data_ring *dr = &rb->text_data_ring;

  local_irq_save(e->irqflags);
  u32 id = ld(&ring->head_id);
  desc_copy c;
  u32 cid = 0;
  prb_desc *d = desc_of(ring, id);
  u32 sv = sv_make(id, prb_desc_committed);
  if (desc_snapshot(ring, id, &c, nullptr, &cid) != prb_desc_committed || cid != caller_id ||
      !cas(&d->state_var, &sv, sv_make(id, prb_desc_reserved))) {
    local_irq_restore(e->irqflags);
    *r = {};
    return false;
  }
  e->rb = rb;
  e->id = id;

  printk_info *info = info_of(ring, id);
  prb_data_blk_lpos *blk = &d->text_blk_lpos;
  u32 add = r->text_buf_size;
  u32 total;
  if (info->caller_id != caller_id || add > max_size) goto fail;
  if (blk_dataless(blk)) {
    if (info->text_len != 0) {
      warn_text_len(info->text_len, true, 0);
      info->text_len = 0;
    }
    total = add;
    if (!data_size_ok(dr, total) || total > max_size) goto fail;
    // Without room the record keeps its old positions: an empty record
    // must not turn into one whose text was lost.
    prb_data_blk_lpos before = *blk;
    r->text_buf = data_alloc(rb, total, blk, id);
    if (total && !r->text_buf) {
      WRITE_ONCE(blk->begin, before.begin);
      WRITE_ONCE(blk->next, before.next);
      goto fail;
    }
  } else {
    u32 size;
    if (!data_locate(dr, blk, &size)) goto fail;
    if (info->text_len > size) {
      warn_text_len(info->text_len, false, size);
      info->text_len = (u16)size;
    }
    total = add + info->text_len;
    if (!data_size_ok(dr, total) || total > max_size) goto fail;
    r->text_buf = data_grow(rb, total, blk, id);
  }
  if (total && !r->text_buf) goto fail;
  r->info = info;
  r->text_buf_size = total;
  e->text_space = data_space(dr, blk);
  return true;

fail:
  prb_commit_record(e);  // the record stays as it was
  *r = {};
  return false;
}

u32 prb_entry_text_space(const struct prb_entry *e) { return e->text_space; }

bool prb_read_record(struct printk_ringbuffer *rb, u64 seq, struct prb_record *r) {
  return read_loop(rb, &seq, r, nullptr);
}

bool prb_read_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
                   unsigned int *line_count) {
  prb_record r = {info, nullptr, 0};
  return read_loop(rb, &seq, &r, line_count);
}

u64 prb_oldest_seq(struct printk_ringbuffer *rb) {
  u64 seq = 0;
  if (!read_loop(rb, &seq, nullptr, nullptr)) return 0;
  return seq;
}

u64 prb_end_seq(struct printk_ringbuffer *rb) {
  u64 seq = 0;
  while (read_loop(rb, &seq, nullptr, nullptr)) seq++;
  return seq;
}

// ---- the static store ---------------------------------------------------------
//
// Laid down in data in its initial state, so that the very first message of
// start-up can be stored.

namespace {
constexpr u32 static_count = 1u << PRB_STATIC_COUNT_BITS;
constexpr u32 static_size = 1u << PRB_STATIC_SIZE_BITS;
constexpr u32 static_boot_id = (0u - (static_count + 1)) & id_mask;
static_assert(static_boot_id == 0x3fffefff);

struct static_descs_t {
  prb_desc d[static_count];
};
struct static_infos_t {
  printk_info i[static_count];
};

consteval static_descs_t make_static_descs() {
  static_descs_t s{};
  s.d[static_count - 1].state_var.counter = (long)sv_make(static_boot_id, prb_desc_reusable);
  s.d[static_count - 1].text_blk_lpos = {PRB_LPOS_FAILED, PRB_LPOS_FAILED};
  return s;
}
consteval static_infos_t make_static_infos() {
  static_infos_t s{};
  s.i[0].seq = 0 - (u64)static_count;
  return s;
}

constinit static_descs_t static_descs = make_static_descs();
constinit static_infos_t static_infos = make_static_infos();
__aligned(8) char static_text[static_size];
} // namespace

constinit struct printk_ringbuffer printk_rb_static = {
    {PRB_STATIC_COUNT_BITS, static_descs.d, static_infos.i, ATOMIC_LONG_INIT((long)static_boot_id),
     ATOMIC_LONG_INIT((long)static_boot_id)},
    {PRB_STATIC_SIZE_BITS, static_text, ATOMIC_LONG_INIT((long)(0u - static_size)),
     ATOMIC_LONG_INIT((long)(0u - static_size))},
    ATOMIC_LONG_INIT(0),
};

struct printk_ringbuffer printk_rb_resized;
constinit struct printk_ringbuffer *prb = &printk_rb_static;

// ---- crash-dump description -----------------------------------------------------

// The record store's layout, for the crash-dump information.
void log_buf_vmcoreinfo_describe(void) {
  auto sym = [](const char *name, const void *addr) {
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", name, (unsigned long)addr);
  };
  auto size = [](const char *name, unsigned long n) { vmcoreinfo_append("SIZE(%s)=%lu\n", name, n); };
  auto off = [](const char *rec, const char *field, unsigned long n) {
    vmcoreinfo_append("OFFSET(%s.%s)=%lu\n", rec, field, n);
  };
  auto len = [](const char *name, unsigned long n) { vmcoreinfo_append("LENGTH(%s)=%lu\n", name, n); };

  sym("prb", &prb);
  sym("printk_rb_static", &printk_rb_static);
  sym("clear_seq", &clear_seq);
  size("printk_ringbuffer", sizeof(printk_ringbuffer));
  off("printk_ringbuffer", "desc_ring", offsetof_member(printk_ringbuffer, desc_ring));
  off("printk_ringbuffer", "text_data_ring", offsetof_member(printk_ringbuffer, text_data_ring));
  off("printk_ringbuffer", "fail", offsetof_member(printk_ringbuffer, fail));
  size("prb_desc_ring", sizeof(prb_desc_ring));
  off("prb_desc_ring", "count_bits", offsetof_member(prb_desc_ring, count_bits));
  off("prb_desc_ring", "descs", offsetof_member(prb_desc_ring, descs));
  off("prb_desc_ring", "infos", offsetof_member(prb_desc_ring, infos));
  off("prb_desc_ring", "head_id", offsetof_member(prb_desc_ring, head_id));
  off("prb_desc_ring", "tail_id", offsetof_member(prb_desc_ring, tail_id));
  size("prb_desc", sizeof(prb_desc));
  off("prb_desc", "state_var", offsetof_member(prb_desc, state_var));
  off("prb_desc", "text_blk_lpos", offsetof_member(prb_desc, text_blk_lpos));
  size("prb_data_blk_lpos", sizeof(prb_data_blk_lpos));
  off("prb_data_blk_lpos", "begin", offsetof_member(prb_data_blk_lpos, begin));
  off("prb_data_blk_lpos", "next", offsetof_member(prb_data_blk_lpos, next));
  size("printk_info", sizeof(printk_info));
  off("printk_info", "seq", offsetof_member(printk_info, seq));
  off("printk_info", "ts_nsec", offsetof_member(printk_info, ts_nsec));
  off("printk_info", "text_len", offsetof_member(printk_info, text_len));
  off("printk_info", "caller_id", offsetof_member(printk_info, caller_id));
  off("printk_info", "dev_info", offsetof_member(printk_info, dev_info));
  size("dev_printk_info", sizeof(dev_printk_info));
  off("dev_printk_info", "subsystem", offsetof_member(dev_printk_info, subsystem));
  len("printk_info_subsystem", sizeof(((dev_printk_info *)nullptr)->subsystem));
  off("dev_printk_info", "device", offsetof_member(dev_printk_info, device));
  len("printk_info_device", sizeof(((dev_printk_info *)nullptr)->device));
  size("prb_data_ring", sizeof(prb_data_ring));
  off("prb_data_ring", "size_bits", offsetof_member(prb_data_ring, size_bits));
  off("prb_data_ring", "data", offsetof_member(prb_data_ring, data));
  off("prb_data_ring", "head_lpos", offsetof_member(prb_data_ring, head_lpos));
  off("prb_data_ring", "tail_lpos", offsetof_member(prb_data_ring, tail_lpos));
  size("atomic_long_t", sizeof(atomic_long_t));
  off("atomic_long_t", "counter", offsetof_member(atomic_long_t, counter));
}
