// Discard, zero-out and write-same requests: a range cut into chained
// bios no larger than the queue allows, the caller waiting for the last.
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/x86/pgtable.h"

namespace {

// Turns a range of 512-byte sectors into a chain of bios for discarding, zeroing or repeating one
// block. Each new bio has the previous one chained to it and submitted, so only the last is still
// unsubmitted when a loop ends, and waiting for that one waits for the whole range. The functions
// that take a biop hand this last bio to their caller, who must submit and release it; the
// blkdev_issue functions do so themselves under a plug. Pieces are sized so that their byte count
// fits the bio's 32-bit field.
struct request_queue *bdev_queue(struct bdev *bdev) {
  return bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
}

void bio_point(struct bio *bio, struct bdev *bdev, u64 sector) {
  // The throttling mark was earned on the previous disk and says nothing about the new one. The
  // sector set below is relative to the device given, which may be a partition.
  if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio_associate_blkg(bio);
  bio->cursor.sector = sector;
}

// Start and count in whole logical blocks.
bool range_aligned(struct bdev *bdev, u64 sector, u64 nr_sects) {
  // Or-ing the two values tests both at once. For 4096-byte blocks the mask is 7: sector 8 with
  // count 16 passes, count 12 leaves 4 and fails. A count of 0 passes, so callers deal with empty
  // ranges themselves.
  u64 mask = (bdev_logical_block_size(bdev) >> 9) - 1;
  return !((sector | nr_sects) & mask);
}

} // namespace

struct bio *bio_chain_next(struct bio *prev, unsigned int nr_vecs, gfp_t gfp) {
  struct bio *bio = bio_alloc(gfp, nr_vecs);
  // The chaining must come before the submission, or prev could complete without the new bio
  // knowing of it. Since prev is sent off here, the caller must have filled it in completely
  // before asking for the next.
  if (prev) {
    bio_chain(prev, bio);
    submit_bio(prev);
  }
  return bio;
}

int __blkdev_issue_discard(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned long flags,
                           struct bio **biop) {
  struct request_queue *q = bdev_queue(bdev);
  if (!q) return -ENXIO;
  if (bdev_read_only(bdev)) return -EPERM;
  unsigned int op;
  if (flags & BLKDEV_DISCARD_SECURE) {
    if (!blk_queue_flag_test(q, QUEUE_FLAG_CAN_SECURE_ERASE)) return -EOPNOTSUPP;
    op = REQ_OP_SECURE_ERASE;
  } else {
    if (!blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD)) return -EOPNOTSUPP;
    op = REQ_OP_DISCARD;
  }
  // The limit is used as a divisor and rounding unit below, so a queue that claims discard support
  // without giving one is refused. The message is limited to one in 5000 ms.
  if (!q->limits.discard_grain) {
    static unsigned long warned;
    WARN_ON_ONCE(1);
    if (printk_timed_ratelimit(&warned, 5000)) {
      char name[DISK_NAME_LEN];
      pr_err("%s: Error: discard_granularity is 0.\n", bdevname(bdev, name));
    }
    return -EOPNOTSUPP;
  }
  // All refusals come before the loop, so on an error *biop is as the caller left it.
  if (!range_aligned(bdev, sector, nr_sects) || !nr_sects) return -EINVAL;
  u64 part_start = bdev->bd_part_rec ? bdev->bd_part_rec->first_sector : 0;
  // Grain boundaries are counted from the start of the disk, so a partition's offset enters the
  // rounding although the bios carry partition sectors.
  if (!bdev->bd_part_number) part_start = 0;
  u64 grain = q->limits.discard_grain >> 9;
  if (!grain) grain = 1;
  // The largest multiple of the grain whose byte count stays below 4 GiB. A grain of 1 MiB is 2048
  // sectors and gives 8386560.
  u64 whole_piece = ((1ull << 32) - q->limits.discard_grain) >> 9;
  whole_piece -= whole_piece % grain;
  struct bio *bio = *biop;
  while (nr_sects) {
    u64 m = sector + part_start;
    u64 a = (m + grain - 1) / grain * grain;
    // A range starting off a grain boundary first gets a short piece up to the next one, so later
    // pieces start aligned. With grain 2048, partition start 63 and 10000 sectors from 0: m is 63,
    // a is 2048, the first piece is 1985; the next starts at disk sector 2048 and takes the other
    // 8015.
    u64 piece = a == m ? min(nr_sects, whole_piece) : min(nr_sects, a - m);
    WARN_ON_ONCE((piece << 9) > 0xffffffffull);
    bio = bio_chain_next(bio, 0, gfp);
    bio_point(bio, bdev, sector);
    bio->op_flags = op;
    bio->cursor.bytes_left = (unsigned int)(piece << 9);
    sector += piece;
    nr_sects -= piece;
    _cond_resched();
  }
  *biop = bio;
  return 0;
}

int blkdev_issue_discard(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned long flags) {
  struct bio *bio = nullptr;
  struct task_plug plug;
  blk_start_plug(&plug);
  int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, flags, &bio);
  // Only a refusal reported by the finished bio is softened below; one from the checks in
  // __blkdev_issue_discard is returned as it is.
  if (!ret && bio) {
    ret = submit_bio_wait(bio);
    // A refused discard is only a lost hint; a refused secure erase left the data in place.
    if (ret == -EOPNOTSUPP && !(flags & BLKDEV_DISCARD_SECURE)) ret = 0;
    bio_put(bio);
  }
  blk_finish_plug(&plug);
  return ret;
}

int zeroout_by_command(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct bio **biop,
                       unsigned int flags) {
  struct request_queue *q = bdev_queue(bdev);
  if (!q) return -ENXIO;
  if (bdev_read_only(bdev)) return -EPERM;
  u32 cap = q->limits.write_zeroes_sectors_cap;
  if (!cap) return -EOPNOTSUPP;
  struct bio *bio = *biop;
  // With a cap of 65535, 100000 sectors become pieces of 65535 and 34465. An empty range builds
  // nothing and leaves *biop alone.
  while (nr_sects) {
    bio = bio_chain_next(bio, 0, gfp);
    bio_point(bio, bdev, sector);
    bio->op_flags = REQ_OP_WRITE_ZEROES;
    if (flags & BLKDEV_ZERO_NOUNMAP) bio->op_flags |= REQ_NO_UNMAP;
    u64 piece = min(nr_sects, (u64)cap);
    bio->cursor.bytes_left = (unsigned int)(piece << 9);
    sector += piece;
    nr_sects -= piece;
    _cond_resched();
  }
  *biop = bio;
  return 0;
}

int zeroout_by_pages(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct bio **biop) {
  struct request_queue *q = bdev_queue(bdev);
  if (!q) return -ENXIO;
  if (bdev_read_only(bdev)) return -EPERM;
  struct page *zero = virt_to_page(empty_zero_page);
  struct bio *bio = *biop;
  while (nr_sects) {
    // One vector per 4096-byte page, rounded up: 20 sectors need 3, filled with 4096, 4096 and
    // 2048 bytes. Every vector points at the same shared zero page, which the device only reads.
    bio = bio_chain_next(bio, (unsigned int)min((nr_sects + 7) / 8, (u64)BIO_MAX_VECS), gfp);
    bio_point(bio, bdev, sector);
    bio->op_flags = REQ_OP_WRITE;
    while (nr_sects) {
      unsigned int want = (unsigned int)min((u64)4096, nr_sects << 9);
      unsigned int added = (unsigned int)bio_add_page(bio, zero, want, 0);
      nr_sects -= added >> 9;
      sector += added >> 9;
      // A short add means this bio is full; the outer loop goes on with a new one from the sector
      // reached.
      if (added < want) break;
    }
    _cond_resched();
  }
  *biop = bio;
  return 0;
}

int __blkdev_issue_zeroout(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct bio **biop,
                           unsigned int flags) {
  if (!range_aligned(bdev, sector, nr_sects)) return -EINVAL;
  int ret = zeroout_by_command(bdev, sector, nr_sects, gfp, biop, flags);
  // The command path returns -EOPNOTSUPP before it builds any bio, so the page path starts with
  // the caller's *biop unchanged. A command that the device fails later is seen only by whoever
  // waits for the bio.
  if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK)) return ret;
  return zeroout_by_pages(bdev, sector, nr_sects, gfp, biop);
}

int blkdev_issue_zeroout(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned int flags) {
  if (!range_aligned(bdev, sector, nr_sects)) return -EINVAL;
  struct request_queue *q = bdev_queue(bdev);
  // Chooses the first attempt. Any failure of the command, even after part of the range was done,
  // leads to one more pass with pages over the whole range; that pass returns whatever its result
  // is, so the loop runs at most twice.
  bool by_command = q && q->limits.write_zeroes_sectors_cap;
  for (;;) {
    struct bio *bio = nullptr;
    struct task_plug plug;
    int ret;
    blk_start_plug(&plug);
    if (by_command)
      ret = zeroout_by_command(bdev, sector, nr_sects, gfp, &bio, flags);
    else if (!(flags & BLKDEV_ZERO_NOFALLBACK))
      ret = zeroout_by_pages(bdev, sector, nr_sects, gfp, &bio);
    else
      ret = -EOPNOTSUPP;
    if (!ret && bio) {
      ret = submit_bio_wait(bio);
      bio_put(bio);
    }
    blk_finish_plug(&plug);
    if (!ret || !by_command) return ret;
    if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
      by_command = false;
      continue;
    }
    // The limit is read again because it may have dropped to 0 while the command ran; the caller
    // then learns that the command is unsupported instead of getting a plain I/O error.
    q = bdev_queue(bdev);
    if (q && !q->limits.write_zeroes_sectors_cap) return -EOPNOTSUPP;
    return ret;
  }
}

int blkdev_issue_write_same(struct bdev *bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct page *page) {
  struct task_plug plug;
  blk_start_plug(&plug);
  int ret = 0;
  struct request_queue *q = bdev_queue(bdev);
  struct bio *bio = nullptr;
  if (!q) {
    ret = -ENXIO;
  } else if (bdev_read_only(bdev)) {
    ret = -EPERM;
  } else if (!range_aligned(bdev, sector, nr_sects)) {
    ret = -EINVAL;
  } else if (!q->limits.write_same_sectors_cap) {
    ret = -EOPNOTSUPP;
  } else {
    unsigned int lbs = queue_logical_block_size(q);
    // Leaves out one block so the byte count fits 32 bits and remains a whole number of blocks:
    // 8388600 sectors for 4096-byte blocks.
    u64 largest = ((1ull << 32) - lbs) >> 9;
    while (nr_sects) {
      bio = bio_chain_next(bio, 1, gfp);
      bio_point(bio, bdev, sector);
      bio->vecs[0].bv_page = page;
      bio->vecs[0].bv_offset = 0;
      // The payload is a single logical block from the start of the page, while bytes_left below
      // counts the whole area it is repeated over. The page must stay valid until the wait ends.
      bio->vecs[0].bv_len = lbs;
      bio->vec_count = 1;
      bio->op_flags = REQ_OP_WRITE_SAME;
      u64 piece = min(nr_sects, largest);
      bio->cursor.bytes_left = (unsigned int)(piece << 9);
      sector += piece;
      nr_sects -= piece;
      _cond_resched();
    }
    // An empty range built no bio: nothing to wait for.
    if (bio) {
      ret = submit_bio_wait(bio);
      bio_put(bio);
    }
  }
  blk_finish_plug(&plug);
  return ret;
}
