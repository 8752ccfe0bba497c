// Bio splitting to the queue limits, segment counting, merging bios into
// requests and requests with each other, mapping requests to scatterlists
// and the request time-out timer.
#include "nolvo/blk_request.h"
#include "nolvo/elevator.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "blk_internal.h"
#include "blk_throttle.h"

// The timer functions below add this mask plus one, 128 jiffies, as slack.
unsigned long timeout_round_mask = 127;

namespace {

// The largest sector count whose byte length still fits in 32 bits: 8388607 * 512 is 4294966784.
constexpr unsigned int max_sectors_any = UINT_MAX >> SECTOR_SHIFT;  // 8388607

u64 page_phys(const struct page *page) { return (u64)page_to_pfn(page) << PAGE_SHIFT; }

// Calls fn(bv) for each multi-page segment of a bio from its cursor.
template <typename Fn> void for_each_mp_seg(const struct bio *bio, Fn fn) {
  struct biovec_cursor c = bio->cursor;
  while (c.bytes_left) {
    struct bio_vec bv = cursor_mp_seg(bio->vecs, &c);
    if (!fn(bv)) return;
    cursor_advance(bio->vecs, &c, bv.bv_len);
  }
}

struct bio_vec first_mp_seg(const struct bio *bio) { return cursor_mp_seg(bio->vecs, &bio->cursor); }

struct bio_vec last_mp_seg(const struct bio *bio) {
  // Stays all zero when the bio has no data left; otherwise the whole bio is walked, as the last
  // segment is known only at the end.
  struct bio_vec last = {};
  for_each_mp_seg(bio, [&last](struct bio_vec bv) {
    last = bv;
    return true;
  });
  return last;
}

// Contiguous and inside one boundary window.
bool biovec_phys_mergeable(struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b) {
  u64 addr1 = page_phys(a->bv_page) + a->bv_offset;
  u64 addr2 = page_phys(b->bv_page) + b->bv_offset;
  if (addr1 + a->bv_len != addr2) return false;
  u64 mask = q->limits.boundary_mask;
  // Setting the mask bits gives the last address of a window. With mask 0xffff, a segment ending
  // at 0x1ffff and one starting at 0x20000 are contiguous, but their windows end at 0x1ffff and
  // 0x2ffff, so they stay apart.
  return (addr1 | mask) == ((addr2 + b->bv_len - 1) | mask);
}

bool biovec_gap_to_prev(struct request_queue *q, const struct bio_vec *prv, unsigned int offset) {
  unsigned long gap = q->limits.gap_mask;
  if (!gap) return false;
  // Neighbours have no gap only if the first ends and the second starts on a gap boundary: with
  // mask 4095, a first segment ending at offset 512 already fails.
  return (offset & gap) || ((prv->bv_offset + prv->bv_len) & gap);
}

// Bytes from the address to the next boundary, bounded by the segment size.
unsigned int segment_room(struct request_queue *q, u64 addr) {
  u64 mask = q->limits.boundary_mask;
  // With mask 0xffff and address 0x1f800 this leaves 0x800 bytes up to 0x20000. A segment size cap
  // of 0 means no cap.
  u64 room = mask - (addr & mask) + 1;
  unsigned int cap = q->limits.segment_bytes_cap;
  if (cap && room > cap) room = cap;
  return (unsigned int)min(room, (u64)UINT_MAX);
}

// Cuts one biovec into segments; true when the bio must be split here.
bool biovec_split_segments(struct request_queue *q, const struct bio_vec *bv, unsigned int *nsegs,
                           unsigned int *sectors, unsigned int max_segs, unsigned int max_sectors) {
  unsigned int limit = min(max_sectors, max_sectors_any);
  // Bytes still allowed under the sector limit. Capping the limit at max_sectors_any first keeps
  // the shift from overflowing.
  unsigned int room = limit > *sectors ? (limit - *sectors) << SECTOR_SHIFT : 0;
  unsigned int len = min(bv->bv_len, room);
  unsigned int total = 0;
  // Both counters run on from the caller's earlier biovecs: 12288 bytes with a 4096-byte segment
  // cap add three segments and 24 sectors, if no boundary or limit comes first.
  while (len && *nsegs < max_segs) {
    unsigned int seg = min(segment_room(q, page_phys(bv->bv_page) + bv->bv_offset + total), len);
    (*nsegs)++;
    total += seg;
    len -= seg;
    // A segment that ends off the gap boundary has to be the last one, as whatever followed it
    // would sit behind a gap.
    if ((bv->bv_offset + total) & q->limits.gap_mask) break;
  }
  *sectors += total >> SECTOR_SHIFT;
  // True if segments ran out, a gap ended the loop early, or the sector limit shortened the
  // biovec; the counters then describe just the part that fits.
  return len > 0 || bv->bv_len > room;
}

// The largest piece at the bio's sector, ending on a physical block.
unsigned int max_io_size(struct request_queue *q, const struct bio *bio) {
  unsigned int s = request_sector_limit(q, bio->op_flags, bio->cursor.sector);
  unsigned int pbs = q->limits.phys_block >> SECTOR_SHIFT;
  unsigned int lbs = q->limits.logical_block >> SECTOR_SHIFT;
  if (!pbs) pbs = 1;
  if (!lbs) lbs = 1;
  unsigned int o = (unsigned int)(bio->cursor.sector % pbs);
  // With a limit of 255 sectors, 8-sector physical blocks and start sector 3, end is 258 rounded
  // down to 256, so the piece is 253 sectors long and ends at sector 256.
  unsigned int end = (s + o) / pbs * pbs;
  if (end > o) return end - o;
  // The limit does not reach the next physical block boundary, so whole logical blocks have to do.
  return s / lbs * lbs;
}

struct bio *split_discard(struct request_queue *q, struct bio *bio, unsigned int *nsegs, struct bio_set *bs) {
  *nsegs = 1;
  unsigned int grain = max(q->limits.discard_grain >> SECTOR_SHIFT, 1u);
  unsigned int lbs = q->limits.logical_block;
  // Keeps the byte length a multiple of the logical block and within 32 bits: 4096-byte blocks
  // give 8388600 sectors.
  unsigned int cap = lbs ? (unsigned int)((0x100000000ull - lbs) >> SECTOR_SHIFT) : max_sectors_any;
  unsigned int limit = min(q->limits.discard_sectors_cap, cap);
  limit -= limit % grain;
  if (!limit || bio_sectors(bio) <= limit) return nullptr;
  unsigned int split = limit;
  unsigned int align = (q->limits.discard_offset >> SECTOR_SHIFT) % grain;
  // The distance by which the cut overshoots a discard grain. With grain 8, no offset, limit 1024
  // and start 3, back is 3, so 1021 sectors are split off and the rest starts at 1024.
  unsigned int back = (unsigned int)((bio->cursor.sector + split - align) % grain);
  if (split > back) split -= back;
  return bio_split(bio, (int)split, GFP_NOIO, bs);
}

struct bio *split_by_limit(struct bio *bio, unsigned int cap, struct bio_set *bs) {
  if (!cap || bio_sectors(bio) <= cap) return nullptr;
  // GFP_NOIO because this runs while I/O is being submitted: an allocation that started I/O of its
  // own could wait on itself.
  return bio_split(bio, (int)cap, GFP_NOIO, bs);
}

struct bio *split_segments(struct request_queue *q, struct bio *bio, unsigned int *nsegs, struct bio_set *bs) {
  unsigned int segs = 0;
  unsigned int sectors = 0;
  unsigned int max_sectors = max_io_size(q, bio);
  unsigned int max_segs = q->limits.segments_cap;
  struct bio_vec prv = {};
  bool have_prv = false;
  bool split = false;
  for_each_mp_seg(bio, [&](struct bio_vec bv) {
    // The cut falls in front of this segment, so the sectors counted so far form the first piece.
    if (have_prv && biovec_gap_to_prev(q, &prv, bv.bv_offset)) {
      split = true;
      return false;
    }
    // The quick path for a segment within one page that fits both limits; others go through
    // biovec_split_segments, which may take a part of them.
    if (segs < max_segs && sectors + (bv.bv_len >> SECTOR_SHIFT) <= max_sectors &&
        bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
      segs++;
      sectors += bv.bv_len >> SECTOR_SHIFT;
    } else if (biovec_split_segments(q, &bv, &segs, &sectors, max_segs, max_sectors)) {
      split = true;
      return false;
    }
    prv = bv;
    have_prv = true;
    return true;
  });
  *nsegs = segs;
  // A cut at sector 0 would make an empty piece, so no split is made. When one is made, the
  // segment count covers the first piece only.
  if (!split || !sectors) return nullptr;
  return bio_split(bio, (int)sectors, GFP_NOIO, bs);
}

void request_mark_not_mergeable(struct request_queue *q, struct request *rq) {
  // The flag makes rq_mergeable refuse the request from now on, and the queue's hint must not keep
  // steering bios to it.
  rq->op_flags |= REQ_NO_MERGE_OP;
  if (q->merge_hint == rq) q->merge_hint = nullptr;
}

} // namespace

// ---- size limits and splitting -------------------------------------------------------------------

unsigned int request_sector_limit(struct request_queue *q, u32 op_flags, u64 sector) {
  unsigned int op = op_of(op_flags);
  unsigned int cap;
  if (op_is_discard(op))
    cap = min(q->limits.discard_sectors_cap, max_sectors_any);
  else if (op == REQ_OP_WRITE_SAME)
    cap = q->limits.write_same_sectors_cap;
  else if (op == REQ_OP_WRITE_ZEROES)
    cap = q->limits.write_zeroes_sectors_cap;
  else if (op_is_passthrough(op))
    cap = q->limits.hw_sectors_cap;
  else
    cap = q->limits.sectors_cap;
  unsigned int chunk = q->limits.chunk_len;
  if (!chunk || op_is_discard(op)) return cap;
  // Power-of-two chunks use a mask, others a division. With chunk 256 and sector 1000 the position
  // in the chunk is 232, which leaves 24 sectors before the chunk ends.
  unsigned int into = (chunk & (chunk - 1)) == 0 ? (unsigned int)(sector & (chunk - 1)) : (unsigned int)(sector % chunk);
  unsigned int room = min(chunk - into, q->limits.sectors_cap);
  return min(room, cap);
}

// On return the bio pointer holds a piece to issue now, and nr_segs its segment count; a
// remainder, if there is one, has already been submitted again.
void bio_split_for_queue(struct bio **bio, unsigned int *nr_segs) {
  struct request_queue *q = (*bio)->disk->queue;
  struct bio_set *bs = &q->split_set;
  struct bio *split = nullptr;
  switch (bio_op(*bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
      split = split_discard(q, *bio, nr_segs, bs);
      break;
    case REQ_OP_WRITE_ZEROES:
      *nr_segs = 0;
      split = split_by_limit(*bio, q->limits.write_zeroes_sectors_cap, bs);
      break;
    case REQ_OP_WRITE_SAME:
      *nr_segs = 1;
      split = split_by_limit(*bio, q->limits.write_same_sectors_cap, bs);
      break;
    default:
      // One biovec within a page fits any queue without chunks.
      if (!q->limits.chunk_len && (*bio)->vec_count == 1 &&
          (*bio)->vecs[0].bv_offset + (*bio)->vecs[0].bv_len <= PAGE_SIZE) {
        *nr_segs = 1;
        break;
      }
      split = split_segments(q, *bio, nr_segs, bs);
      break;
  }
  if (!split) return;
  // The first piece goes on; the rest waits on the task's list behind it.
  split->op_flags |= REQ_NO_MERGE_OP;
  // Chained before the rest is submitted, so that the original bio cannot complete until the split
  // piece has completed too.
  bio_chain(split, *bio);
  // The rest takes the normal submission path, where it can be split again if it is still too
  // large.
  submit_bio_noacct(*bio);
  *bio = split;
  throttle_count_split(split);
}

void blk_queue_split(struct bio **bio) {
  unsigned int nr_segs;
  bio_split_for_queue(bio, &nr_segs);
}

// ---- segments -------------------------------------------------------------------------------------

unsigned int request_count_segments(struct request *rq) {
  if (!rq->bio) return 0;
  struct request_queue *q = rq->queue;
  switch (req_op(rq)) {
    case REQ_OP_WRITE_SAME:
      return 1;
    case REQ_OP_WRITE_ZEROES:
      return 0;
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE: {
      // With room for a single range the whole discard counts as one segment; otherwise each bio
      // is a range of its own.
      if (q->limits.discard_segments_cap < 2) return 1;
      unsigned int n = 0;
      for (struct bio *bio = rq->bio; bio; bio = bio->list_next) n++;
      return n;
    }
    default:
      break;
  }
  unsigned int nsegs = 0;
  unsigned int sectors = 0;
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    // Segments within a page count as one each; larger ones are cut by the queue's boundary and
    // size rules, with no effective segment limit.
    for_each_mp_seg(bio, [&](struct bio_vec bv) {
      if (bv.bv_offset + bv.bv_len <= PAGE_SIZE)
        nsegs++;
      else
        biovec_split_segments(q, &bv, &nsegs, &sectors, UINT_MAX, UINT_MAX);
      return true;
    });
  }
  return nsegs;
}

namespace {

// A gap between bio a (last in front) and bio b under the queue's gap rule.
bool bio_gap_ahead(struct request_queue *q, struct request *rq, struct bio *a, struct bio *b) {
  if (!bio_has_data(a) || !q->limits.gap_mask) return false;
  // The segment that will lead the merged request must itself start on a gap boundary. A front
  // merge passes no request, since then bio a becomes the first.
  struct bio_vec first = first_mp_seg(rq ? rq->bio : a);
  if (first.bv_offset & q->limits.gap_mask) return true;
  struct bio_vec pb = last_mp_seg(a);
  struct bio_vec nb = first_mp_seg(b);
  // Segments that join into one physical range have no gap between them, wherever the border
  // falls.
  if (biovec_phys_mergeable(q, &pb, &nb)) return false;
  return biovec_gap_to_prev(q, &pb, nb.bv_offset);
}

// The same group, and both or neither issued as the root's (metadata or swap I/O).
bool cgroup_mergeable(struct request *rq, struct bio *bio) {
  const u32 kinds = REQ_META_IO | REQ_SWAP_IO;
  // The negations compare only whether some flag of the pair is set, so a metadata bio can join a
  // swap request of the same group.
  return rq->bio->cgroup_link == bio->cgroup_link && !(rq->bio->op_flags & kinds) == !(bio->op_flags & kinds);
}

// The attached scheduler's merge-allowed slot, if any.
bool sched_allows_merge(struct request_queue *q, struct request *rq, struct bio *bio) {
  struct sched_instance *e = queue_sched(q);
  return !e || !e->type->ops.allow_merge || e->type->ops.allow_merge(q, rq, bio);
}

void request_merge_count(struct request *rq) {
  if (!rq->part || !(rq->rq_flags & RQF_IO_STAT)) return;
  unsigned int g = op_stat_group(req_op(rq));
  rq->part->stats.merges[g]++;
  // A merge on a numbered partition is also counted for the whole disk; number 0 is skipped here
  // so that it is not counted twice.
  if (rq->part->number && rq->disk) rq->disk->whole.stats.merges[g]++;
}

void request_mark_mixed(struct request *rq) {
  if (rq->rq_flags & RQF_MIXED_MERGE) return;
  u32 ff = rq->op_flags & REQ_FAILFAST_MASK;
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    u32 bff = bio->op_flags & REQ_FAILFAST_MASK;
    // Until a request is mixed, its bios have either no fail-fast flags or exactly the request's,
    // so copying the request's flags down loses nothing. Callers therefore mark before they link a
    // bio with other flags.
    BUG_ON(bff && bff != ff);
    bio->op_flags |= ff;
  }
  rq->rq_flags |= RQF_MIXED_MERGE;
}

} // namespace

bool request_back_merge_fits(struct request *rq, struct bio *bio, unsigned int nr_segs) {
  struct request_queue *q = rq->queue;
  // A gap refuses this bio but leaves the request open to others; exceeding a limit or a group
  // mismatch below closes it to merging for good.
  if (bio_gap_ahead(q, rq, rq->bio_tail, bio)) return false;
  bool discard = req_op(rq) == REQ_OP_DISCARD;
  if (blk_rq_sectors(rq) + bio_sectors(bio) > request_sector_limit(q, rq->op_flags, rq->sector) ||
      !cgroup_mergeable(rq, bio) || (!discard && rq->nr_phys_segments + nr_segs > q->limits.segments_cap)) {
    request_mark_not_mergeable(q, rq);
    return false;
  }
  return true;
}

namespace {

enum bio_merge_status bio_back_merge(struct request *rq, struct bio *bio, unsigned int nr_segs) {
  if (!request_back_merge_fits(rq, bio, nr_segs)) return BIO_MERGE_FAILED;
  bool discard = req_op(rq) == REQ_OP_DISCARD;
  // A contiguous discard only makes the existing range longer, so its segment count stays.
  if (!discard) rq->nr_phys_segments = (u16)(rq->nr_phys_segments + nr_segs);
  if (rq->queue->qos_chain) qos_run_merge(rq->queue, rq, bio);
  if ((rq->op_flags & REQ_FAILFAST_MASK) != (bio->op_flags & REQ_FAILFAST_MASK)) request_mark_mixed(rq);
  blk_rq_bio_append(rq, bio);
  rq->data_len += bio->cursor.bytes_left;
  request_merge_count(rq);
  return BIO_MERGE_OK;
}

enum bio_merge_status bio_front_merge(struct request *rq, struct bio *bio, unsigned int nr_segs) {
  struct request_queue *q = rq->queue;
  // Here the new bio is in front, so it is passed as a and the request's current first bio as b.
  if (bio_gap_ahead(q, nullptr, bio, rq->bio)) return BIO_MERGE_FAILED;
  bool discard = req_op(rq) == REQ_OP_DISCARD;
  // The limit is taken at the bio's sector, which becomes the start of the request and decides the
  // room left in its chunk.
  if (blk_rq_sectors(rq) + bio_sectors(bio) > request_sector_limit(q, rq->op_flags, bio->cursor.sector) ||
      !cgroup_mergeable(rq, bio) || (!discard && rq->nr_phys_segments + nr_segs > q->limits.segments_cap)) {
    request_mark_not_mergeable(q, rq);
    return BIO_MERGE_FAILED;
  }
  if (!discard) rq->nr_phys_segments = (u16)(rq->nr_phys_segments + nr_segs);
  if (q->qos_chain) qos_run_merge(q, rq, bio);
  if ((rq->op_flags & REQ_FAILFAST_MASK) != (bio->op_flags & REQ_FAILFAST_MASK)) request_mark_mixed(rq);
  bio->list_next = rq->bio;
  rq->bio = bio;
  // The request now begins at the bio's sector. The tail is unchanged, as only the head of the
  // list moved.
  rq->sector = bio->cursor.sector;
  rq->data_len += bio->cursor.bytes_left;
  request_merge_count(rq);
  return BIO_MERGE_OK;
}

} // namespace

bool rq_mergeable(const struct request *rq) {
  unsigned int op = req_op(rq);
  if (op_is_passthrough(op) || op == REQ_OP_FLUSH || op == REQ_OP_WRITE_ZEROES || op == REQ_OP_ZONE_APPEND) return false;
  if (rq->rq_flags & RQF_NOMERGE_FLAGS) return false;
  return !(rq->op_flags & (REQ_NO_MERGE_OP | REQ_PREFLUSH | REQ_FUA_WRITE));
}

bool bio_mergeable(const struct bio *bio) {
  return !(bio->op_flags & (REQ_NO_MERGE_OP | REQ_PREFLUSH | REQ_FUA_WRITE));
}

bool request_bio_merge_ok(struct request *rq, struct bio *bio) {
  if (!rq_mergeable(rq) || !bio_mergeable(bio)) return false;
  if (req_op(rq) != bio_op(bio)) return false;
  if (rq->disk != bio->disk) return false;
  if (!cgroup_mergeable(rq, bio)) return false;
  // A write-same request is mapped from its first bio's payload alone, so the bios must share the
  // same page and offset to be merged.
  if (req_op(rq) == REQ_OP_WRITE_SAME &&
      (rq->bio->vecs[0].bv_page != bio->vecs[0].bv_page || rq->bio->vecs[0].bv_offset != bio->vecs[0].bv_offset))
    return false;
  if (rq->write_hint != bio->lifetime_hint) return false;
  if (rq->ioprio != bio->io_priority) return false;
  return true;
}

enum elv_merge bio_merge_position(struct request *rq, struct bio *bio) {
  // Tested first because such discards are merged as separate ranges and need not be adjacent.
  if (blk_discard_mergable(rq)) return ELEVATOR_DISCARD_MERGE;
  // For a request at sector 100 of 8 sectors, a bio at 108 goes behind it and an 8-sector bio at
  // 92 goes in front.
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->cursor.sector) return ELEVATOR_BACK_MERGE;
  if (blk_rq_pos(rq) - bio_sectors(bio) == bio->cursor.sector) return ELEVATOR_FRONT_MERGE;
  return ELEVATOR_NO_MERGE;
}

enum bio_merge_status bio_discard_merge(struct request_queue *q, struct request *rq, struct bio *bio) {
  // A count of 0 is treated as one range, so the first merge leads to 2.
  unsigned int ranges = max(rq->nr_phys_segments, (u16)1);
  if (ranges >= q->limits.discard_segments_cap ||
      blk_rq_sectors(rq) + bio_sectors(bio) > request_sector_limit(q, rq->op_flags, rq->sector)) {
    request_mark_not_mergeable(q, rq);
    return BIO_MERGE_FAILED;
  }
  if (q->qos_chain) qos_run_merge(q, rq, bio);
  blk_rq_bio_append(rq, bio);
  rq->data_len += bio->cursor.bytes_left;
  rq->nr_phys_segments = (u16)(ranges + 1);
  request_merge_count(rq);
  return BIO_MERGE_OK;
}

// BIO_MERGE_NONE says the bio does not touch this request and a search may go on; BIO_MERGE_FAILED
// says the position matched but a rule or limit refused it.
enum bio_merge_status bio_merge_attempt(struct request_queue *q, struct request *rq, struct bio *bio,
                                        unsigned int nr_segs, bool sched_allow_merge) {
  switch (bio_merge_position(rq, bio)) {
    case ELEVATOR_BACK_MERGE:
      if (sched_allow_merge && !sched_allows_merge(q, rq, bio)) return BIO_MERGE_FAILED;
      return bio_back_merge(rq, bio, nr_segs);
    case ELEVATOR_FRONT_MERGE:
      if (sched_allow_merge && !sched_allows_merge(q, rq, bio)) return BIO_MERGE_FAILED;
      return bio_front_merge(rq, bio, nr_segs);
    case ELEVATOR_DISCARD_MERGE:
      return bio_discard_merge(q, rq, bio);
    default:
      return BIO_MERGE_NONE;
  }
}

bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs) {
  unsigned int looked = 0;
  struct request *rq;
  list_for_each_entry_reverse(rq, list, queue_link) {
    // Looks at no more than eight requests from the tail of the list; incompatible ones use up the
    // count too.
    if (looked++ == 8) break;
    if (!request_bio_merge_ok(rq, bio)) continue;
    switch (bio_merge_attempt(q, rq, bio, nr_segs, true)) {
      case BIO_MERGE_OK:
        return true;
      case BIO_MERGE_FAILED:
        // The bio did touch this request, so the search ends here instead of trying the older
        // ones.
        return false;
      case BIO_MERGE_NONE:
        break;
    }
  }
  return false;
}

bool plug_merge_attempt(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                        struct request **same_queue_rq) {
  // The plug belongs to the current task, so its list is walked without a lock.
  struct task_plug *plug = current_task->plug;
  if (!plug) return false;
  struct request *rq;
  list_for_each_entry_reverse(rq, &plug->mq_list, queue_link) {
    if (rq->queue != q) continue;
    // Set even if no merge follows; the caller gets the last request of this queue that the walk
    // reached.
    if (same_queue_rq) *same_queue_rq = rq;
    if (!request_bio_merge_ok(rq, bio)) continue;
    // The scheduler's allow_merge slot is not asked for plugged requests, and a refused merge
    // moves on to the next request.
    if (bio_merge_attempt(q, rq, bio, nr_segs, false) == BIO_MERGE_OK) return true;
  }
  return false;
}

// ---- requests into requests ------------------------------------------------------------------------

namespace {

// Merges next into rq: next (its bios moved to rq) for freeing, or none.
struct request *request_pair_try(struct request_queue *q, struct request *rq, struct request *next) {
  if (req_op(rq) != req_op(next) || rq->disk != next->disk) return nullptr;
  if (req_op(rq) == REQ_OP_WRITE_SAME &&
      (rq->bio->vecs[0].bv_page != next->bio->vecs[0].bv_page ||
       rq->bio->vecs[0].bv_offset != next->bio->vecs[0].bv_offset))
    return nullptr;
  if (rq->write_hint != next->write_hint || rq->ioprio != next->ioprio) return nullptr;
  if (blk_discard_mergable(rq)) {
    unsigned int ranges = max(rq->nr_phys_segments, (u16)1);
    if (ranges >= q->limits.discard_segments_cap ||
        blk_rq_sectors(rq) + bio_sectors(next->bio) > request_sector_limit(q, rq->op_flags, rq->sector)) {
      request_mark_not_mergeable(q, rq);
      return nullptr;
    }
    rq->nr_phys_segments = (u16)(ranges + max(next->nr_phys_segments, (u16)1));
  } else {
    // Only next directly behind rq will do; callers pass the pair in sector order.
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next)) return nullptr;
    if (bio_gap_ahead(q, rq, rq->bio_tail, next->bio)) return nullptr;
    if (blk_rq_sectors(rq) + blk_rq_sectors(next) > request_sector_limit(q, rq->op_flags, rq->sector)) return nullptr;
    unsigned int segs = rq->nr_phys_segments + next->nr_phys_segments;
    unsigned int cap = req_op(rq) == REQ_OP_DISCARD ? q->limits.discard_segments_cap : q->limits.segments_cap;
    if (segs > cap) return nullptr;
    if (!cgroup_mergeable(rq, next->bio)) return nullptr;
    rq->nr_phys_segments = (u16)segs;
  }
  // Requests whose fail-fast flags differ can join once each bio carries its own; a pair with one
  // side already mixed is brought to the same state.
  if (((rq->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
      (rq->op_flags & REQ_FAILFAST_MASK) != (next->op_flags & REQ_FAILFAST_MASK)) {
    request_mark_mixed(rq);
    request_mark_mixed(next);
  }
  // Keeps the earlier start, so the time measured for the merged request covers its oldest part.
  if (next->start_time_ns < rq->start_time_ns) rq->start_time_ns = next->start_time_ns;
  // Splices the whole bio list behind the tail in one step, whatever its length.
  rq->bio_tail->list_next = next->bio;
  rq->bio_tail = next->bio_tail;
  rq->data_len += next->data_len;
  if (!blk_discard_mergable(rq)) sched_merge_requests(q, rq, next);
  if (next->part && (next->rq_flags & RQF_IO_STAT)) {
    unsigned int g = op_stat_group(req_op(next));
    next->part->stats.merges[g]++;
    if (next->part->number && next->disk) next->disk->whole.stats.merges[g]++;
    // next is going away, so the reference it held on its numbered partition is dropped here.
    if (next->part->number) disk_part_put(next->part);
  }
  // The bios now belong to rq, so next must not lead to them when it is freed.
  next->bio = nullptr;
  next->bio_tail = nullptr;
  return next;
}

struct request *request_pair_try_checked(struct request_queue *q, struct request *rq, struct request *next) {
  // Either side may be null, which lets callers pass a neighbour from the scheduler without
  // testing it.
  if (!rq || !next || !rq_mergeable(rq) || !rq_mergeable(next)) return nullptr;
  return request_pair_try(q, rq, next);
}

} // namespace

bool request_pair_merge(struct request_queue *q, struct request *rq, struct request *next) {
  struct request *freed = request_pair_try_checked(q, rq, next);
  if (!freed) return false;
  blk_put_request(freed);
  return true;
}

// After a back or front merge, merged_request holds a request emptied by a follow-up pair merge,
// for the caller to free, or null. Discard merges and failures leave it unwritten, so the caller
// sets it beforehand.
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                            struct request **merged_request) {
  struct request *rq = nullptr;
  switch (sched_merge_kind(q, &rq, bio)) {
    case ELEVATOR_BACK_MERGE:
      if (!sched_allows_merge(q, rq, bio) || bio_back_merge(rq, bio, nr_segs) != BIO_MERGE_OK) return false;
      *merged_request = request_pair_try_checked(q, rq, sched_next_request(q, rq));
      // Without a follow-up merge the scheduler is told that rq changed its extent; after one,
      // request_pair_try has already reported the pair.
      if (!*merged_request) sched_merged_request(q, rq, ELEVATOR_BACK_MERGE);
      return true;
    case ELEVATOR_FRONT_MERGE:
      if (!sched_allows_merge(q, rq, bio) || bio_front_merge(rq, bio, nr_segs) != BIO_MERGE_OK) return false;
      *merged_request = request_pair_try_checked(q, sched_prev_request(q, rq), rq);
      if (!*merged_request) sched_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
      return true;
    case ELEVATOR_DISCARD_MERGE:
      return bio_discard_merge(q, rq, bio) == BIO_MERGE_OK;
    default:
      return false;
  }
}

// ---- scatterlist mapping ------------------------------------------------------------------------------

namespace {

struct scatterlist *next_sg_entry(struct scatterlist **sg, struct scatterlist *table) {
  if (!*sg) return table;
  // sg_next stops at an end mark, and a table used before may still carry one, so the mark is
  // cleared before stepping on.
  sg_unmark_end(*sg);
  return sg_next(*sg);
}

// A biovec larger than a page, cut at segment boundaries.
int map_large_biovec(struct request_queue *q, const struct bio_vec *bv, struct scatterlist *table,
                     struct scatterlist **sg) {
  unsigned int left = bv->bv_len;
  unsigned int done = 0;
  int n = 0;
  while (left) {
    unsigned int offset = bv->bv_offset + done;
    // With a 65536-byte segment cap and no boundary in the way, 100000 bytes become entries of
    // 65536 and 34464.
    unsigned int len = min(segment_room(q, page_phys(bv->bv_page) + offset), left);
    *sg = next_sg_entry(sg, table);
    // The offset may lie beyond the first page, so it is turned into a page step and an offset
    // within that page.
    sg_set_page(*sg, bv->bv_page + (offset >> PAGE_SHIFT), len, offset & (PAGE_SIZE - 1));
    done += len;
    left -= len;
    n++;
  }
  return n;
}

int map_one(struct scatterlist *table, struct scatterlist **sg, struct page *page, unsigned int len,
            unsigned int offset) {
  *sg = next_sg_entry(sg, table);
  sg_set_page(*sg, page, len, offset);
  return 1;
}

} // namespace

// The caller starts with last_sg pointing to null, which makes the first entry the head of the
// table; afterwards it points to the last entry filled.
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *table,
                    struct scatterlist **last_sg) {
  int nsegs = 0;
  // A special payload replaces the data of the bios, so it alone is mapped.
  if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
    nsegs = map_one(table, last_sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
  } else if (rq->bio && req_op(rq) == REQ_OP_WRITE_SAME) {
    struct bio_page_seg seg = cursor_page_seg(rq->bio->vecs, &rq->bio->cursor);
    nsegs = map_one(table, last_sg, seg.page, seg.len, seg.offset);
  } else if (rq->bio) {
    struct bio_vec prv = {};
    // Set only between bios: joining is tried for a bio's first segment, since the walk already
    // yields multi-page segments inside a bio.
    bool new_bio = false;
    for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
      for_each_mp_seg(bio, [&](struct bio_vec bv) {
        // A bio's first segment may continue the previous bio's last entry.
        if (new_bio && *last_sg && (*last_sg)->length + bv.bv_len <= q->limits.segment_bytes_cap &&
            biovec_phys_mergeable(q, &prv, &bv)) {
          (*last_sg)->length += bv.bv_len;
        } else if (bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
          nsegs += map_one(table, last_sg, bv.bv_page, bv.bv_len, bv.bv_offset);
        } else {
          nsegs += map_large_biovec(q, &bv, table, last_sg);
        }
        new_bio = false;
        prv = bv;
        return true;
      });
      if (bio->cursor.bytes_left) new_bio = true;
    }
  }
  // Ends the list at the last entry used, which may come before the end of the table.
  if (*last_sg) sg_mark_end(*last_sg);
  unsigned int expected = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : rq->nr_phys_segments;
  // Joining across bios can give fewer entries than were counted, but more would mean the count
  // was too low for the table.
  WARN_ON((unsigned int)nsegs > expected);
  return nsegs;
}

// ---- request time-outs --------------------------------------------------------------------------------

unsigned long request_timeout_cap(unsigned long expiry) {
  // No timer is set further ahead than 628 jiffies with the default mask. A longer request
  // deadline is unchanged, and the timer merely fires before it.
  unsigned long maxt = jiffies + 500 + (timeout_round_mask + 1);
  return time_after(expiry, maxt) ? maxt : expiry;
}

void request_timer_add(struct request *rq) {
  struct request_queue *q = rq->queue;
  // A timeout of 0 means the queue's default, which is stored in the request.
  if (!rq->timeout) rq->timeout = q->rq_timeout;
  rq->rq_flags &= ~RQF_TIMED_OUT;
  rq->deadline = jiffies + rq->timeout;
  // At jiffies 1000, a timeout of 100 gives deadline 1100 and timer 1228; a timeout of 3000 gives
  // deadline 4000, but the timer is capped at 1628. A timer pending for 1270 would stay, being
  // only 42 later than 1228.
  unsigned long expiry = request_timeout_cap(rq->deadline + timeout_round_mask + 1);
  // Pull a pending timer in only for a clearly earlier expiry.
  if (!timer_pending(&q->timeout_timer) ||
      (time_before(expiry, q->timeout_timer.expires) && q->timeout_timer.expires - expiry >= 50))
    mod_timer(&q->timeout_timer, expiry);
}

void blk_abort_request(struct request *rq) {
  // Moving the deadline to now makes the request count as expired; this is written before the work
  // is scheduled, so that the work sees it.
  WRITE_ONCE(rq->deadline, jiffies);
  kblockd_schedule_work(&rq->queue->timeout_work);
}
