// f2fs: the message printer and the two error states of an instance, the
// checksum, and the superblock: the rules each copy must pass (in order,
// with their messages), the end fix-up of the segment count, reading both
// copies and the rewrite that writes the other copy first.
#include "f2fs.h"
#include "crypto/hash.h"
#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// ---- messages and error states -----------------------------------------------------------------

void f2fs_sb_printk(f2fs_instance *fs, const char *fmt, ...) {
  struct va_format vaf;
  va_list args;
  char level = 0;
  // A level is a \001 byte followed by one character. The first test fails on an empty string, so
  // the second byte is read only when it exists.
  if (fmt[0] == '\001' && ((fmt[1] >= '0' && fmt[1] <= '7') || fmt[1] == 'c')) {
    level = fmt[1];
    fmt += 2;
  }
  va_start(args, fmt);
  // Wrapping the caller's format and arguments for %pV lets prefix and message go out in a single
  // printk, so other messages cannot land between them. args must stay open until that call
  // returns.
  vaf.fmt = fmt;
  vaf.va = &args;
  // A message without a level carries no marker at all: a zero level byte
  // would end the text before the prefix.
  if (level)
    printk("%c%cF2FS-fs (%s): %pV\n", '\001', level, fs->devname, &vaf);
  else
    printk("F2FS-fs (%s): %pV\n", fs->devname, &vaf);
  va_end(args);
}

void f2fs_set_need_fsck(f2fs_instance *fs) { f2fs_set_state(fs, SBI_NEED_FSCK); }

// A request also restarts the discard and gc clocks, so time measured from those two counts from
// the latest request as well. One reading of jiffies gives all three the same stamp.
void f2fs_note_event_time(f2fs_instance *fs, f2fs_event kind) {
  const unsigned long now = jiffies;
  fs->last_event_ticks[(u32)kind] = now;
  if (kind == f2fs_event::request) {
    fs->last_event_ticks[(u32)f2fs_event::discard] = now;
    fs->last_event_ticks[(u32)f2fs_event::gc] = now;
  }
}

// Pages of directory entries, quota, nodes, metadata and inode metadata also mark the filesystem
// dirty. Other types, plain file data among them, change only their counter.
void f2fs_inc_page_count(f2fs_instance *fs, count_type t) {
  atomic_inc(&fs->page_counts[t]);
  if (t == F2FS_DIRTY_DENTS || t == F2FS_DIRTY_QDATA || t == F2FS_DIRTY_NODES || t == F2FS_DIRTY_META ||
      t == F2FS_DIRTY_IMETA)
    f2fs_set_state(fs, SBI_IS_DIRTY);
}

// Reaching zero does not clear SBI_IS_DIRTY; this only lowers the count.
void f2fs_dec_page_count(f2fs_instance *fs, count_type t) { atomic_dec(&fs->page_counts[t]); }

// Sets the error flag in the in-memory checkpoint, under the lock for its flags and with
// interrupts off. Callers in I/O completion get the flag only, without the flush of merged writes.
void f2fs_halt_checkpoints(f2fs_instance *fs, bool from_io_completion) {
  if (fs->cp_image) {
    unsigned long flags;
    spin_lock_irqsave(&fs->cp_flags_lock, flags);
    fs->cp_image->cp_flags |= CP_ERROR;
    spin_unlock_irqrestore(&fs->cp_flags_lock, flags);
  }
  // write_io may still be null when an error comes early, so it is tested first.
  if (!from_io_completion && fs->write_io[DATA]) f2fs_flush_all_merged_bios(fs);
}

bool f2fs_checkpoint_error(const f2fs_instance *fs) { return f2fs_cp_flag(fs, CP_ERROR); }

// The start value is written straight into the driver's context and the state is read back without
// a final step. This needs a driver whose context begins with a 32-bit CRC. It also allows
// chaining: passing the result for one piece as crc for the next gives the value for both
// together.
u32 f2fs_chksum(f2fs_instance *fs, u32 crc, const void *data, size_t len) {
  SHASH_DESC_ON_STACK(desc, fs->checksum_driver);
  desc->tfm = fs->checksum_driver;
  *(u32 *)shash_desc_ctx(desc) = crc;
  // A failed update only warns, and the caller still receives whatever the context holds.
  int err = crypto_shash_update(desc, (const u8 *)data, (unsigned int)len);
  WARN_ON(err);
  return *(u32 *)shash_desc_ctx(desc);
}

// ---- one copy ------------------------------------------------------------------------------------

static u32 super_crc(f2fs_instance *fs, const f2fs_disk_super *raw) {
  // Covers the bytes ahead of SB_CHECKSUM_OFFSET, seeded with the magic number. The stored
  // checksum is outside that range, so writing it does not change the result.
  return f2fs_chksum(fs, SUPER_MAGIC, raw, SB_CHECKSUM_OFFSET);
}

// The area boundaries (rule 17) with the end fix-up; 0 or -117.
static int check_area_boundary(f2fs_instance *fs, struct buffer_head *bh, f2fs_disk_super *raw) {
  // Each area has to start exactly where the one before it ends. With 512 blocks per segment, a
  // checkpoint area at block 512 with 2 segments requires the SIT at 512 + 1024 = 1536.
  const u32 L = BLOCKS_PER_SEG;
  u32 seg0 = raw->segment0_blkaddr, cp = raw->cp_blkaddr, sit = raw->sit_blkaddr, nat = raw->nat_blkaddr,
      ssa = raw->ssa_blkaddr, main = raw->main_blkaddr;
  u32 seg_cp = raw->cp_segment_count, seg_sit = raw->sit_segment_count, seg_nat = raw->nat_segment_count,
      seg_ssa = raw->ssa_segment_count, seg_main = raw->main_segment_count, seg_total = raw->segment_count;
  u32 main_end = main + seg_main * L;
  u32 volume_end = seg0 + seg_total * L;

  if (seg0 != cp) {
    f2fs_sb_printk(fs, KERN_INFO "Mismatch start address, segment0(%u) cp_blkaddr(%u)", seg0, cp);
    return -EUCLEAN;
  }
  if (cp + seg_cp * L != sit) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong CP boundary, start(%u) end(%u) blocks(%u)", cp, sit, seg_cp * L);
    return -EUCLEAN;
  }
  if (sit + seg_sit * L != nat) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong SIT boundary, start(%u) end(%u) blocks(%u)", sit, nat, seg_sit * L);
    return -EUCLEAN;
  }
  if (nat + seg_nat * L != ssa) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong NAT boundary, start(%u) end(%u) blocks(%u)", nat, ssa, seg_nat * L);
    return -EUCLEAN;
  }
  if (ssa + seg_ssa * L != main) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong SSA boundary, start(%u) end(%u) blocks(%u)", ssa, main, seg_ssa * L);
    return -EUCLEAN;
  }
  if (main_end > volume_end) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong MAIN_AREA boundary, start(%u) end(%llu) block(%u)", main,
                   (unsigned long long)volume_end, seg_main * L);
    return -EUCLEAN;
  }
  // The main area ends before the volume does, so segment_count is too large and is cut to what
  // the areas use. With segment0 at 512 and the main area ending at 512512, the count becomes
  // 512000 / 512 = 1000.
  if (main_end < volume_end) {
    const char *res;
    int err = 0;
    raw->segment_count = (main_end - seg0) / L;
    // Nothing can be written now, so the fix stays in the buffer and the state flag records that a
    // superblock write is due.
    if (fs->read_only || bdev_read_only(fs->bdev)) {
      f2fs_set_state(fs, SBI_NEED_SB_WRITE);
      res = "internally";
    } else {
      // The fixed count changes the checksummed bytes: keep the copy valid.
      if (raw->features & FEAT_SB_CHKSUM) raw->checksum = super_crc(fs, raw);
      // raw points into this buffer, so the corrected bytes are already there and no record is
      // passed.
      err = f2fs_write_super_block(bh, nullptr);
      res = err ? "failed" : "done";
    }
    f2fs_sb_printk(fs, KERN_INFO "Fix alignment : %s, start(%u) end(%llu) block(%u)", res, main,
                   (unsigned long long)volume_end, seg_main * L);
    if (err) return -EUCLEAN;
  }
  return 0;
}

// Returns 0, -EINVAL for a wrong magic number or -EUCLEAN for other failures. The order matters:
// the checksum is tested before the fields it covers, and zero divisors are ruled out before they
// are used.
int f2fs_check_super_copy(f2fs_instance *fs, struct buffer_head *bh) {
  f2fs_disk_super *raw = (f2fs_disk_super *)((u8 *)bh->b_bytes + SUPER_OFFSET);

  if (raw->magic != SUPER_MAGIC) {
    f2fs_sb_printk(fs, KERN_INFO "Magic Mismatch, valid(0x%x) - read(0x%x)", SUPER_MAGIC, raw->magic);
    return -EINVAL;
  }
  if (raw->features & FEAT_SB_CHKSUM) {
    // super_crc always covers a fixed length, so a copy that names another offset cannot be
    // verified.
    if (raw->sb_checksum_offset != SB_CHECKSUM_OFFSET) {
      f2fs_sb_printk(fs, KERN_INFO "Invalid SB checksum offset: %zu", (size_t)raw->sb_checksum_offset);
      return -EUCLEAN;
    }
    if (super_crc(fs, raw) != raw->checksum) {
      f2fs_sb_printk(fs, KERN_INFO "Invalid SB checksum value: %u", raw->checksum);
      return -EUCLEAN;
    }
  }
  if (raw->log_blocksize != LOG_BLKSIZE) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid log_blocksize (%u), supports only %u", raw->log_blocksize, LOG_BLKSIZE);
    return -EUCLEAN;
  }
  if (raw->log_blocks_per_segment != LOG_BLOCKS_PER_SEG) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid log blocks per segment (%u)", raw->log_blocks_per_segment);
    return -EUCLEAN;
  }
  if (raw->log_sectorsize < 9 || raw->log_sectorsize > 12) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid log sectorsize (%u)", raw->log_sectorsize);
    return -EUCLEAN;
  }
  // The two logs must add up to the block size: with 4096-byte blocks (12), 512-byte sectors (9)
  // need 3.
  if (raw->log_sectors_per_block + raw->log_sectorsize != LOG_BLKSIZE) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid log sectors per block(%u) log sectorsize(%u)", raw->log_sectors_per_block,
                   raw->log_sectorsize);
    return -EUCLEAN;
  }
  u32 segment_count = raw->segment_count, total_sections = raw->total_sections, segs_per_sec = raw->segs_per_sec,
      main_segs = raw->main_segment_count, secs_per_zone = raw->secs_per_zone;
  if (segment_count < 9 || segment_count > MAX_SEGMENT_COUNT) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid segment count (%u)", segment_count);
    return -EUCLEAN;
  }
  if (total_sections > main_segs || !total_sections || segs_per_sec > segment_count || !segs_per_sec) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid segment/section count (%u, %u x %u)", segment_count, total_sections,
                   segs_per_sec);
    return -EUCLEAN;
  }
  // Widened because 65536 * 65536 would wrap to 0 in 32 bits and could match a wrong count.
  if ((u64)total_sections * segs_per_sec != main_segs) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid segment/section count (%u != %u * %u)", main_segs, total_sections,
                   segs_per_sec);
    return -EUCLEAN;
  }
  // Dividing avoids an overflowing product; segs_per_sec is known to be nonzero here.
  if (segment_count / segs_per_sec < total_sections) {
    f2fs_sb_printk(fs, KERN_INFO "Small segment_count (%u < %u * %u)", segment_count, segs_per_sec, total_sections);
    return -EUCLEAN;
  }
  // The shift binds tighter than the comparison: 1000000 blocks hold 1953 whole segments of 512,
  // and a larger count is refused.
  if (segment_count > raw->block_count >> LOG_BLOCKS_PER_SEG) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong segment_count / block_count (%u > %llu)", segment_count,
                   (unsigned long long)raw->block_count);
    return -EUCLEAN;
  }
  // The device list ends at the first empty path, and its segments must add up to the volume's
  // count. A single-device volume may leave it empty unless it is zoned.
  if (raw->devices[0].path[0]) {
    u32 dev_segs = 0;
    for (u32 i = 0; i < MAX_DEVICES && raw->devices[i].path[0]; i++) dev_segs += raw->devices[i].total_segments;
    if (segment_count != dev_segs) {
      f2fs_sb_printk(fs, KERN_INFO "Segment count (%u) mismatch with total segments from devices (%u)",
                     segment_count, dev_segs);
      return -EUCLEAN;
    }
  } else if (raw->features & FEAT_BLKZONED) {
    f2fs_sb_printk(fs, KERN_INFO "Zoned block device path is missing");
    return -EUCLEAN;
  }
  if (secs_per_zone > total_sections || !secs_per_zone) {
    f2fs_sb_printk(fs, KERN_INFO "Wrong secs_per_zone / total_sections (%u, %u)", secs_per_zone, total_sections);
    return -EUCLEAN;
  }
  u32 ext = raw->extension_count, hot = raw->hot_extension_count;
  // Each count is tested alone first, because the 32-bit sum of two huge values could wrap to a
  // small one.
  if (ext > MAX_EXTENSION || hot > MAX_EXTENSION || ext + hot > MAX_EXTENSION) {
    f2fs_sb_printk(fs, KERN_INFO "Corrupted extension count (%u + %u > %u)", ext, hot, MAX_EXTENSION);
    return -EUCLEAN;
  }
  if (raw->cp_payload > MAX_CP_PAYLOAD) {
    f2fs_sb_printk(fs, KERN_INFO "Insane cp_payload (%u >= %u)", raw->cp_payload, MAX_CP_PAYLOAD + 1);
    return -EUCLEAN;
  }
  if (raw->node_ino != 1 || raw->meta_ino != 2 || raw->root_ino != 3) {
    f2fs_sb_printk(fs, KERN_INFO "Invalid Fs Meta Ino: node(%u) meta(%u) root(%u)", raw->node_ino, raw->meta_ino,
                   raw->root_ino);
    return -EUCLEAN;
  }
  // Comes last because it may change the copy and write it to disk, which should happen only after
  // the other rules have passed.
  return check_area_boundary(fs, bh, raw);
}

// ---- both copies -----------------------------------------------------------------------------------

int f2fs_read_super_copies(f2fs_instance *fs, bool *recovery) {
  int err = 0;
  f2fs_disk_super *super = nullptr;
  *recovery = false;
  // Both copies are checked even when the first is good, so that recovery reports damage in either
  // one. The function can therefore return 0 with recovery set.
  for (int block = 0; block < 2; block++) {
    struct buffer_head *bh = __bread_gfp(fs->bdev, (u64)block, BLKSIZE, 0);
    if (!bh) {
      f2fs_sb_printk(fs, KERN_ERR "Unable to read %dth superblock", block + 1);
      err = -EIO;
      *recovery = true;
      continue;
    }
    int ret = f2fs_check_super_copy(fs, bh);
    if (ret) {
      f2fs_sb_printk(fs, KERN_ERR "Can't find valid F2FS filesystem in %dth superblock", block + 1);
      err = ret;
      *recovery = true;
      brelse(bh);
      continue;
    }
    // The first good copy is kept, and its index later tells f2fs_rewrite_superblock which copy to
    // write last. A good second copy is checked but not used.
    if (!super) {
      super = (f2fs_disk_super *)kzalloc(sizeof(*super), GFP_KERNEL);
      if (!super) {
        brelse(bh);
        return -ENOMEM;
      }
      memcpy(super, (u8 *)bh->b_bytes + SUPER_OFFSET, sizeof(*super));
      fs->valid_super_index = block;
    }
    brelse(bh);
  }
  // With no good copy the caller gets the error of the last one tried, and super_record is left as
  // it was.
  if (!super) return err;
  fs->super_record = super;
  return 0;
}

// Only the record's bytes are replaced; the rest of the block stays as it was read. With a null
// record the buffer is written as it stands.
int f2fs_write_super_block(struct buffer_head *bh, const f2fs_disk_super *record) {
  lock_buffer(bh);
  if (record) memcpy((u8 *)bh->b_bytes + SUPER_OFFSET, record, sizeof(*record));
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  // The buffer is unlocked first because __sync_dirty_buffer takes the lock itself. The flush and
  // FUA flags make the block durable before the call returns.
  unlock_buffer(bh);
  return __sync_dirty_buffer(bh, REQ_SYNC_IO | REQ_PREFLUSH | REQ_FUA_WRITE);
}

// With recover set, only the other copy is rewritten from the record in memory, whose checksum is
// left alone. Otherwise the checksum is renewed and both copies are written. On a read-only device
// the write is noted as due and -EROFS returned.
int f2fs_rewrite_superblock(f2fs_instance *fs, bool recover) {
  if ((recover && fs->read_only) || bdev_read_only(fs->bdev)) {
    f2fs_set_state(fs, SBI_NEED_SB_WRITE);
    return -EROFS;
  }
  if (!recover && f2fs_has_feature(fs, FEAT_SB_CHKSUM)) fs->super_record->checksum = super_crc(fs, fs->super_record);

  // The other copy first: a failure leaves the valid copy untouched.
  struct buffer_head *bh = __bread_gfp(fs->bdev, (u64)(fs->valid_super_index ^ 1), BLKSIZE, 0);
  if (!bh) return -EIO;
  int err = f2fs_write_super_block(bh, fs->super_record);
  brelse(bh);
  if (recover || err) return err;

  // Reached only when the other copy is on disk, so if this write is interrupted there is still
  // one whole copy.
  bh = __bread_gfp(fs->bdev, (u64)fs->valid_super_index, BLKSIZE, 0);
  if (!bh) return -EIO;
  err = f2fs_write_super_block(bh, fs->super_record);
  brelse(bh);
  return err;
}

// ---- geometry ----------------------------------------------------------------------------------------

void f2fs_init_geometry(f2fs_instance *fs) {
  // Relies on a record that passed f2fs_check_super_copy, which bounds the shifts and keeps the
  // section and zone sizes above zero.
  const f2fs_disk_super *raw = fs->super_record;
  fs->log_sectors_per_block = raw->log_sectors_per_block;
  fs->log_blocksize = raw->log_blocksize;
  fs->blocksize = 1u << fs->log_blocksize;
  fs->log_blocks_per_segment = raw->log_blocks_per_segment;
  fs->blocks_per_segment = 1u << fs->log_blocks_per_segment;
  fs->segs_per_sec = raw->segs_per_sec;
  fs->secs_per_zone = raw->secs_per_zone;
  fs->total_sections = raw->total_sections;
  fs->root_ino = raw->root_ino;
  fs->node_ino = raw->node_ino;
  fs->meta_ino = raw->meta_ino;
  // Only half of the NAT segments add capacity, since each NAT block has two places on disk. With
  // 4 segments of 512 blocks and 455 entries per block, this is 2 * 512 * 455 = 465920.
  fs->node_capacity = (raw->nat_segment_count / 2) * fs->blocks_per_segment * NAT_ENTRY_PER_BLOCK;
  fs->file_block_limit = FILE_BLOCK_LIMIT;
  fs->current_pack = 1;
  // With 512 blocks per segment and no payload this is 504 * 1020 = 514080. The subtraction is
  // unsigned and depends on the limit on cp_payload checked earlier.
  fs->orphan_limit = (BLOCKS_PER_SEG - raw->cp_payload - 8) * 1020;
}
