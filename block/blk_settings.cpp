// Queue limits: defaults, the setters drivers call, and the stacking of a
// component device's limits under a combined device.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/math.h"
#include "nolvo/printk.h"
#include "nolvo/x86/pgtable.h"
#include "blk_internal.h"

// Holds the rules by which a queue's size, segment and alignment limits are set and combined.
// Drivers start from defaults and call setters, several of which raise related fields so that the
// limits stay consistent. For a combined device, blk_set_stacking_limits opens the limits wide,
// blk_stack_limits narrows them by one component at a time, and disk_stack_limits does this for a
// block device and then refreshes the read-ahead figures. The setters take no lock themselves. The
// two page frame numbers are filled in at start-up and serve the bounce limit.
unsigned long blk_max_low_pfn;
unsigned long blk_max_pfn;

namespace {

int blk_settings_start_up(void) {
  // One is taken off so that both variables name the last frame itself and not the one after it.
  blk_max_low_pfn = max_low_pfn - 1;
  blk_max_pfn = max_pfn - 1;
  return 0;
}

// The smaller of two non-zero values; 0 only when both are.
template <typename T> T min_not_zero(T a, T b) {
  // Zero stands for "no limit given", so it must lose: 0 and 255 give 255, where a plain minimum
  // would give 0.
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}

void update_readahead_pages(struct request_queue *q) {
  // Read-ahead covers two optimal I/Os, counted in 4096-byte pages, and at least 32 pages. An
  // opt_io of 1 MiB gives 512 pages; an opt_io of 0 gives 32.
  q->bdi->readahead_pages = max(q->limits.opt_io * 2 / 4096, 32u);
}

} // namespace

subsys_initcall(blk_settings_start_up);

// These are cautious values for a driver that sets nothing more. A zero in the discard,
// write-same, write-zeroes and zone-append caps means that the operation is not offered.
void blk_set_default_limits(struct io_limits *lim) {
  lim->highest_direct_pfn = ~0ul;
  lim->boundary_mask = ~0ul;
  lim->gap_mask = 0;
  lim->hw_sectors_cap = 255;
  lim->dev_sectors_cap = 0;
  lim->chunk_len = 0;
  lim->sectors_cap = 255;
  lim->segment_bytes_cap = 65536;
  lim->phys_block = 512;
  lim->logical_block = 512;
  lim->align_offset = 0;
  lim->min_io = 512;
  lim->opt_io = 0;
  lim->discard_sectors_cap = 0;
  lim->hw_discard_sectors_cap = 0;
  lim->write_same_sectors_cap = 0;
  lim->write_zeroes_sectors_cap = 0;
  lim->zone_append_sectors_cap = 0;
  lim->discard_grain = 0;
  lim->discard_offset = 0;
  lim->segments_cap = 128;
  lim->integrity_segments_cap = 0;
  lim->discard_segments_cap = 1;
  lim->misaligned_flag = 0;
  lim->discard_misaligned_flag = 0;
  lim->zone_model = BLK_ZONED_NONE;
}

// The defaults must come first, since they would overwrite the wide values. The write-same,
// write-zeroes and zone-append caps are later merged with a plain minimum, so a default of 0 would
// hold them at 0 whatever the components offer. The discard sector caps may stay 0, because their
// merge lets zero give way.
void blk_set_stacking_limits(struct io_limits *lim) {
  blk_set_default_limits(lim);
  // What a stacked device inherits from its components starts unbounded.
  lim->hw_sectors_cap = ~0u;
  lim->dev_sectors_cap = ~0u;
  lim->sectors_cap = ~0u;
  lim->segment_bytes_cap = ~0u;
  lim->write_same_sectors_cap = ~0u;
  lim->write_zeroes_sectors_cap = ~0u;
  lim->zone_append_sectors_cap = ~0u;
  lim->segments_cap = 65535;
  lim->discard_segments_cap = 65535;
}

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors) { q->limits.chunk_len = chunk_sectors; }
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max) { q->limits.write_same_sectors_cap = max; }
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max) {
  q->limits.write_zeroes_sectors_cap = max;
}
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max) { q->limits.discard_segments_cap = max; }
// Replaces the mask outright, whereas blk_queue_update_dma_alignment can only raise it.
void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_align_mask = (unsigned int)mask; }
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features) {
  q->required_sched_features = features;
}
// Works on bare limits without a queue, so unlike blk_queue_io_opt it leaves the read-ahead size
// alone.
void blk_limits_io_opt(struct io_limits *limits, unsigned int opt) { limits->opt_io = opt; }

// Sets the hardware cap and the tunable cap together, so a lower value chosen through sysfs is
// lost when a driver calls this again.
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max) {
  q->limits.hw_discard_sectors_cap = max;
  q->limits.discard_sectors_cap = max;
}

void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int max) {
  // Zoned devices are not supported.
  WARN_ON(1);
}

// Keeps logical_block <= phys_block <= min_io by raising the later ones. A size of 4096 on top of
// the defaults makes all three 4096; going back to 512 afterwards lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size) {
  struct io_limits *l = &q->limits;
  l->logical_block = size;
  if (l->phys_block < size) l->phys_block = size;
  if (l->min_io < l->phys_block) l->min_io = l->phys_block;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
  struct io_limits *l = &q->limits;
  // A physical block can't be smaller than a logical one, so a size below it is raised.
  l->phys_block = max(size, l->logical_block);
  if (l->min_io < l->phys_block) l->min_io = l->phys_block;
}

// The offset is reduced to its place within a physical block: 7680 with 4096-byte blocks becomes
// 3584. The mask needs a power of two, and the physical block size must be set before this call.
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset) {
  q->limits.misaligned_flag = 0;
  q->limits.align_offset = offset & (q->limits.phys_block - 1);
}

void blk_limits_io_min(struct io_limits *limits, unsigned int min) {
  limits->min_io = max(max(min, limits->logical_block), limits->phys_block);
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) {
  q->limits.opt_io = opt;
  update_readahead_pages(q);
}

// Call this after changing opt_io or sectors_cap directly, as both figures are derived from them.
// Eight sectors make a 4096-byte page, so a cap of 2560 sectors gives 320 pages.
void blk_queue_update_readahead(struct request_queue *q) {
  update_readahead_pages(q);
  q->bdi->optimal_io_pages = q->limits.sectors_cap / 8;
}

// The wider mask wins, so the order in which several callers state their needs does not matter.
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask) {
  if (mask > q->dma_pad_mask) q->dma_pad_mask = mask;
}

void blk_queue_update_dma_alignment(struct request_queue *q, int mask) {
  BUG_ON(mask > 4096);
  if ((unsigned int)mask > q->dma_align_mask) q->dma_align_mask = (unsigned int)mask;
}

// A zero mask lifts the gap rule but does not bring back the segment size that an earlier non-zero
// mask replaced.
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) {
  q->limits.gap_mask = mask;
  // Segments under a gap rule are bounded by the rule alone.
  if (mask) q->limits.segment_bytes_cap = ~0u;
}

// More than a question: on true the queue has already taken the device's merge boundary as its gap
// rule. On false nothing has changed.
bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev) {
  unsigned long boundary = dma_get_merge_boundary(dev);
  if (!boundary) return false;
  blk_queue_virt_boundary(q, boundary);
  return true;
}

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) {
  unsigned long pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
  // The flags are built anew on each call, so GFP_DMA from an earlier, lower limit does not
  // linger.
  q->bounce_alloc_flags = GFP_NOIO;
  // When the device can't reach all of low memory, bounce pages must come from the DMA zone, and
  // their emergency pool is set up before the limit is stored.
  if (pfn < blk_max_low_pfn) {
    init_emergency_isa_pool();
    q->bounce_alloc_flags |= GFP_DMA;
  }
  q->limits.highest_direct_pfn = pfn;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors) {
  struct io_limits *l = &q->limits;
  // A request must be able to hold one page, which is 8 sectors of 512 bytes.
  if ((u32)(max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1u << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_sectors", (int)max_hw_sectors);
  }
  l->hw_sectors_cap = max_hw_sectors;
  // The working cap is the smaller of the hardware and device caps, ignoring a zero device cap,
  // and at most 2560 sectors. With hardware 8192 and device 0, sectors_cap is 2560 while
  // hw_sectors_cap stays 8192, which leaves room to raise it through max_sectors_kb.
  unsigned int soft = min_not_zero(max_hw_sectors, l->dev_sectors_cap);
  l->sectors_cap = min(soft, 2560u);
  q->bdi->optimal_io_pages = l->sectors_cap / 8;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
  // With no segments allowed a request could carry no data, so zero becomes one.
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", (int)max_segments);
  }
  q->limits.segments_cap = max_segments;
}

// The mask is the boundary size minus one. The floor of PAGE_SIZE - 1 keeps a whole aligned page
// from crossing a boundary.
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
  }
  q->limits.boundary_mask = mask;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", (int)max_size);
  }
  // A gap rule leaves the segment size unbounded, as blk_queue_virt_boundary sets it, so giving a
  // size as well is reported. The size is stored all the same.
  WARN_ON_ONCE(q->limits.gap_mask);
  q->limits.segment_bytes_cap = max_size;
}

void blk_queue_set_zoned(struct gendisk *disk, int model) {
  struct io_limits *l = &disk->queue->limits;
  switch (model) {
    case BLK_ZONED_HM:
      WARN_ON_ONCE(1);
      l->zone_model = BLK_ZONED_HM;
      break;
    // This model is recorded as BLK_ZONED_NONE, so the disk is handled like an ordinary one.
    case BLK_ZONED_HA:
    case BLK_ZONED_NONE:
      l->zone_model = BLK_ZONED_NONE;
      break;
    default:
      WARN_ON_ONCE(1);
      l->zone_model = BLK_ZONED_NONE;
  }
}

// Both flags are rewritten on each call, so a caller that wants to change one must pass the
// current state of the other.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua) {
  if (wc)
    blk_queue_flag_set(QUEUE_FLAG_VOLATILE_CACHE, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_VOLATILE_CACHE, q);
  if (fua)
    blk_queue_flag_set(QUEUE_FLAG_HAS_FUA, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_HAS_FUA, q);
}

void blk_set_queue_depth(struct request_queue *q, unsigned int depth) {
  // The new depth is stored first, so that the policies told of the change find it in the queue.
  q->mq_queue_depth = depth;
  if (q->qos_chain) qos_run_depth_changed(q);
}

// Narrows t by the limits of b, whose data begins at sector start of the component. A result of -1
// reports misalignment, but the merge still runs to its end, so t is filled in either way.
int blk_stack_limits(struct io_limits *t, struct io_limits *b, u64 start) {
  int ret = 0;
  t->sectors_cap = min_not_zero(t->sectors_cap, b->sectors_cap);
  t->hw_sectors_cap = min_not_zero(t->hw_sectors_cap, b->hw_sectors_cap);
  t->dev_sectors_cap = min_not_zero(t->dev_sectors_cap, b->dev_sectors_cap);
  // For these three, zero means "not supported" and must win: one component without the operation
  // takes it away from the whole device.
  t->write_same_sectors_cap = min(t->write_same_sectors_cap, b->write_same_sectors_cap);
  t->write_zeroes_sectors_cap = min(t->write_zeroes_sectors_cap, b->write_zeroes_sectors_cap);
  t->zone_append_sectors_cap = min(t->zone_append_sectors_cap, b->zone_append_sectors_cap);
  t->highest_direct_pfn = min_not_zero(t->highest_direct_pfn, b->highest_direct_pfn);
  t->boundary_mask = min_not_zero(t->boundary_mask, b->boundary_mask);
  t->gap_mask = min_not_zero(t->gap_mask, b->gap_mask);
  t->segments_cap = min_not_zero(t->segments_cap, b->segments_cap);
  t->discard_segments_cap = min_not_zero(t->discard_segments_cap, b->discard_segments_cap);
  t->integrity_segments_cap = min_not_zero(t->integrity_segments_cap, b->integrity_segments_cap);
  t->segment_bytes_cap = min_not_zero(t->segment_bytes_cap, b->segment_bytes_cap);
  t->misaligned_flag |= b->misaligned_flag;

  // The bottom's alignment at the start sector.
  unsigned int grain = max(b->phys_block, b->min_io);
  // Finds how far into the component the next grain boundary lies. With a grain of 4096, no offset
  // and start 63, 63 % 8 is 7 sectors or 3584 bytes, and 4096 - 3584 gives 512. Adding the grain
  // first keeps the unsigned subtraction from going below zero.
  unsigned int alignment =
      (unsigned int)((grain + b->align_offset - (unsigned int)(start % (grain >> SECTOR_SHIFT)) * 512) % grain);
  if (t->align_offset != alignment) {
    unsigned int top = t->align_offset + max(t->phys_block, t->min_io);
    unsigned int bottom = grain + alignment;
    // Two different alignments still fit if one span divides the other. A top of 512 against a
    // bottom of 4096 + 512 = 4608 fits; a top of 4096 leaves 512 over and counts as misaligned.
    if (max(top, bottom) % min(top, bottom)) {
      t->misaligned_flag = 1;
      ret = -1;
    }
  }

  t->logical_block = max(t->logical_block, b->logical_block);
  t->phys_block = max(t->phys_block, b->phys_block);
  t->min_io = max(t->min_io, b->min_io);
  // The least common multiple is a whole number of optimal I/Os for both sides: 128 KiB and 192
  // KiB give 384 KiB.
  t->opt_io = (u32)lcm_not_zero(t->opt_io, b->opt_io);
  // The greatest common divisor respects the chunk boundaries of both: 128 and 192 sectors give
  // 64. A t without chunks takes over b's length, as gcd(0, n) is n.
  if (b->chunk_len) t->chunk_len = (u32)gcd(t->chunk_len, b->chunk_len);

  // The four checks run in this order because the later ones measure against the phys_block
  // settled here. The masks rely on block sizes being powers of two.
  if (t->phys_block & (t->logical_block - 1)) {
    t->phys_block = t->logical_block;
    t->misaligned_flag = 1;
    ret = -1;
  }
  if (t->min_io & (t->phys_block - 1)) {
    t->min_io = t->phys_block;
    t->misaligned_flag = 1;
    ret = -1;
  }
  // An optimal size that isn't made of whole physical blocks is dropped to 0, meaning none is
  // advertised.
  if (t->opt_io & (t->phys_block - 1)) {
    t->opt_io = 0;
    t->misaligned_flag = 1;
    ret = -1;
  }
  if ((t->chunk_len << 9) & (t->phys_block - 1)) {
    t->chunk_len = 0;
    t->misaligned_flag = 1;
    ret = -1;
  }
  t->partial_stripe_costly = max(t->partial_stripe_costly, b->partial_stripe_costly);

  // Offsets of 0 and 512 combine to 512. That passes the check below with 512-byte logical blocks
  // but is misaligned with 4096-byte ones.
  t->align_offset = (u32)(lcm_not_zero(t->align_offset, alignment) % max(t->phys_block, t->min_io));
  if (t->align_offset & (t->logical_block - 1)) {
    t->misaligned_flag = 1;
    ret = -1;
  }

  // Sizes are whole logical blocks, and never below a page.
  unsigned int lbs = t->logical_block >> SECTOR_SHIFT;
  // With 4096-byte logical blocks, lbs is 8 and a cap of 255 sectors becomes 248.
  t->sectors_cap = max(ALIGN_DOWN(t->sectors_cap, lbs), 8u);
  t->hw_sectors_cap = max(ALIGN_DOWN(t->hw_sectors_cap, lbs), 8u);
  t->dev_sectors_cap = max(ALIGN_DOWN(t->dev_sectors_cap, lbs), 8u);

  // A component without a discard grain leaves the discard limits of t as they are.
  if (b->discard_grain) {
    unsigned int gs = b->discard_grain >> SECTOR_SHIFT;
    unsigned int d = 0;
    // The distance from start to the component's next whole discard grain, in bytes. A 1 MiB grain
    // is 2048 sectors, so start 63 gives 1985 sectors, or 1016320 bytes.
    if (b->discard_sectors_cap && gs)
      d = (unsigned int)(((gs + (b->discard_offset >> SECTOR_SHIFT) - start % gs) % gs) << SECTOR_SHIFT);
    if (t->discard_grain && t->discard_offset != d) {
      unsigned int top = t->discard_grain + t->discard_offset;
      unsigned int bottom = b->discard_grain + d;
      // Misaligned discards set their own flag and do not change the return value.
      if (max(top, bottom) % min(top, bottom)) t->discard_misaligned_flag = 1;
    }
    t->discard_sectors_cap = min_not_zero(t->discard_sectors_cap, b->discard_sectors_cap);
    t->hw_discard_sectors_cap = min_not_zero(t->hw_discard_sectors_cap, b->hw_discard_sectors_cap);
    t->discard_grain = max(t->discard_grain, b->discard_grain);
    // The grain is raised first; it is non-zero by now because b's grain is, so the division is
    // valid.
    t->discard_offset = (u32)(lcm_not_zero(t->discard_offset, d) % t->discard_grain);
  }
  t->zone_model = max(t->zone_model, b->zone_model);
  return ret;
}

void disk_stack_limits(struct gendisk *disk, struct bdev *bdev, u64 offset) {
  struct request_queue *t = disk->queue;
  struct gendisk *bdisk = bdev->bd_gendisk;
  struct disk_part *part = disk_part_slot(bdisk, bdev->bd_part_number);
  // The offset comes in bytes and is relative to the partition, while the component's limits
  // describe its whole disk. An offset of 1 MiB in a partition starting at sector 2048 gives
  // sector 4096.
  u64 start = (offset >> SECTOR_SHIFT) + (part ? part->first_sector : 0);
  // Misalignment costs speed and not correctness, so it is logged and the device is stacked
  // anyway.
  if (blk_stack_limits(&t->limits, &bdisk->queue->limits, start) < 0) {
    char name[BDEVNAME_SIZE];
    printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", disk->name,
           disk_name_format(bdisk, bdev->bd_part_number, name));
  }
  update_readahead_pages(t);
  t->bdi->optimal_io_pages = t->limits.sectors_cap / 8;
}
