// f2fs: checkpoint packs at mount: the header's checksum over two ranges,
// reading a version, the validity of a pack (header and tail agree), the
// choice between the two packs by the signed difference of their versions,
// the consistency rules of the chosen header (with the check that its
// version bitmaps fit inside the loaded image) and the in-memory image.
#include "f2fs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Mounting enters at f2fs_load_checkpoint, which validates both packs, copies the newer header
// into fs->cp_image, checks it and then appends the payload blocks. The bitmap pointer helpers and
// f2fs_check_checkpoint read that image, so it must be in place before they run;
// f2fs_start_cp_addr depends on current_pack in the same way. The checksum skips its own four-byte
// word and seeds the range behind the word with the result of the range before it. It uses
// crc_offset unchecked, so callers bound that field first.
u32 f2fs_checkpoint_checksum(f2fs_instance *fs, const f2fs_disk_checkpoint *cp) {
  u32 off = cp->crc_offset;
  u32 crc = f2fs_chksum(fs, SUPER_MAGIC, cp, off);
  if (off < CP_CHKSUM_OFFSET) crc = f2fs_chksum(fs, crc, (const u8 *)cp + off + 4, BLKSIZE - off - 4);
  return crc;
}

u32 f2fs_start_cp_addr(f2fs_instance *fs) {
  u32 start = fs->super_record->cp_blkaddr;
  // Pack 2 begins one whole segment after pack 1; a current_pack other than 2 yields pack 1.
  if (fs->current_pack == 2) start += BLOCKS_PER_SEG;
  return start;
}

void *f2fs_sit_bitmap_ptr(f2fs_instance *fs) {
  f2fs_disk_checkpoint *cp = fs->cp_image;
  // Here the NAT bitmap comes first and the SIT bitmap follows it: with 256 NAT bytes the SIT
  // bitmap starts at 196 + 256 = 452.
  if (cp->cp_flags & CP_LARGE_NAT_BITMAP) return (u8 *)cp + 196 + cp->nat_bitmap_bytes;
  if (f2fs_cp_payload(fs)) return (u8 *)cp + BLKSIZE;
  return (u8 *)cp + 192;
}

void *f2fs_nat_bitmap_ptr(f2fs_instance *fs) {
  f2fs_disk_checkpoint *cp = fs->cp_image;
  if (cp->cp_flags & CP_LARGE_NAT_BITMAP) return (u8 *)cp + 196;
  if (f2fs_cp_payload(fs)) return (u8 *)cp + 192;
  // Without payload blocks both bitmaps share the header block, SIT first, so this offset moves
  // with the SIT size.
  return (u8 *)cp + 192 + cp->sit_bitmap_bytes;
}

u32 f2fs_nat_bits_blocks(f2fs_instance *fs) {
  u64 nat_blocks = (u64)fs->super_record->nat_segment_count << LOG_BLOCKS_PER_SEG;
  // Two bits per NAT block plus eight leading bytes, rounded up to whole blocks. With 4096-byte
  // blocks and 512 blocks per segment, 32 segments give 16384 blocks, 4096 + 8 bytes, hence 2
  // blocks.
  return (u32)((nat_blocks / 8 * 2 + 8 + BLKSIZE - 1) / BLKSIZE);
}

// On success the caller owns the returned page and must put it; on failure the page is already
// released, the result is an error pointer and *version is untouched.
struct page *f2fs_read_checkpoint_version(f2fs_instance *fs, u32 blkaddr, u64 *version) {
  struct page *mp = f2fs_read_meta_page(fs, blkaddr);
  if (IS_ERR(mp)) return mp;
  const f2fs_disk_checkpoint *cp = (const f2fs_disk_checkpoint *)f2fs_meta_bytes(mp);
  u32 off = cp->crc_offset;
  // This must precede the checksum: the offset decides where the stored word is read and how long
  // both summed ranges are.
  if (off < CP_MIN_CHKSUM_OFFSET || off > CP_CHKSUM_OFFSET) {
    f2fs_put_meta_page(mp);
    f2fs_sb_printk(fs, KERN_WARNING "invalid crc_offset: %zu", (size_t)off);
    return (struct page *)ERR_PTR(-EINVAL);
  }
  u32 stored;
  memcpy(&stored, (const u8 *)cp + off, 4);
  if (f2fs_checkpoint_checksum(fs, cp) != stored) {
    f2fs_put_meta_page(mp);
    f2fs_sb_printk(fs, KERN_WARNING "invalid crc value");
    return (struct page *)ERR_PTR(-EINVAL);
  }
  *version = cp->cp_version;
  return mp;
}

// Every failure becomes nullptr, not an error pointer, so the caller tests for null only. The
// header page comes back still held.
struct page *f2fs_validate_checkpoint_pack(f2fs_instance *fs, u32 start, u64 *version) {
  u64 v1, v2;
  struct page *first = f2fs_read_checkpoint_version(fs, start, &v1);
  if (IS_ERR(first)) return nullptr;
  u32 total = ((const f2fs_disk_checkpoint *)f2fs_meta_bytes(first))->cp_pack_total_block_count;
  // The count includes header and tail, and the upper bound keeps the tail inside the pack's
  // segment: a total of 6 puts the tail at start + 5.
  if (total > BLOCKS_PER_SEG || total <= 2) {
    f2fs_sb_printk(fs, KERN_WARNING "invalid cp_pack_total_block_count:%u", total);
    f2fs_put_meta_page(first);
    return nullptr;
  }
  struct page *last = f2fs_read_checkpoint_version(fs, start + total - 1, &v2);
  if (IS_ERR(last)) {
    f2fs_put_meta_page(first);
    return nullptr;
  }
  f2fs_put_meta_page(last);
  // write_pack writes the tail last, so a checkpoint cut short can leave a new header with an old
  // tail; equal versions show that both ends belong to one write.
  if (v1 != v2) {
    f2fs_put_meta_page(first);
    return nullptr;
  }
  *version = v1;
  return first;
}

// The version bitmaps are copied out of the (1 + cp_payload)-block image:
// refuse sizes that would reach past it or over the checksum word.
static bool bitmaps_fit(const f2fs_disk_checkpoint *cp, u32 payload) {
  // Widened to 64 bits so that the sums below cannot wrap and pass by accident.
  u64 sit = cp->sit_bitmap_bytes, nat = cp->nat_bitmap_bytes, crc_off = cp->crc_offset;
  if (cp->cp_flags & CP_LARGE_NAT_BITMAP) return 196 + nat + sit <= (u64)(1 + payload) * BLKSIZE;
  // The NAT bitmap shares the header block and must end before the checksum word, while the SIT
  // bitmap has the payload blocks to itself.
  if (payload) return 192 + nat <= crc_off && sit <= (u64)payload * BLKSIZE;
  return 192 + sit + nat <= crc_off;
}

// Returns 1 to refuse the header and 0 to accept it. It runs when only the header block has been
// loaded, so it must not look at bitmap contents in the payload.
int f2fs_check_checkpoint(f2fs_instance *fs) {
  const f2fs_disk_super *raw = fs->super_record;
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  u32 main_segs = raw->main_segment_count;
  u64 meta = (u64)raw->cp_segment_count + raw->sit_segment_count + raw->nat_segment_count +
             cp->reserved_segment_count + raw->ssa_segment_count;
  if (meta >= raw->segment_count) return 1;
  if (meta < 8 || !cp->overprovision_segment_count || !cp->reserved_segment_count) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong layout: check mkfs.f2fs version");
    return 1;
  }
  u32 user_blocks = (u32)cp->user_block_count;
  if (!user_blocks || (u64)user_blocks >= (u64)main_segs * BLOCKS_PER_SEG) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong user_block_count: %u", user_blocks);
    return 1;
  }
  u32 valid_user = (u32)cp->valid_user_blocks;
  if (valid_user > user_blocks) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong valid_user_blocks: %u, user_block_count: %u", valid_user, user_blocks);
    return 1;
  }
  u32 avail_nodes = fs->node_capacity - 3;
  if (cp->valid_node_count > avail_nodes) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong valid_node_count: %u, avail_node_count: %u", cp->valid_node_count,
                   avail_nodes);
    return 1;
  }
  // Each log needs a main-area segment of its own, since two logs appending to one segment would
  // overwrite each other. Starting j at i + 1 compares each pair once.
  for (u32 i = 0; i < NR_CURSEG_NODE; i++) {
    if (cp->node_log_segno[i] >= main_segs || cp->node_log_blkoff[i] >= BLOCKS_PER_SEG) return 1;
    for (u32 j = i + 1; j < NR_CURSEG_NODE; j++)
      if (cp->node_log_segno[i] == cp->node_log_segno[j]) {
        f2fs_sb_printk(fs, KERN_ERR "Node segment (%u, %u) has the same segno: %u", i, j, cp->node_log_segno[i]);
        return 1;
      }
  }
  for (u32 i = 0; i < NR_CURSEG_DATA; i++) {
    if (cp->data_log_segno[i] >= main_segs || cp->data_log_blkoff[i] >= BLOCKS_PER_SEG) return 1;
    for (u32 j = i + 1; j < NR_CURSEG_DATA; j++)
      if (cp->data_log_segno[i] == cp->data_log_segno[j]) {
        f2fs_sb_printk(fs, KERN_ERR "Data segment (%u, %u) has the same segno: %u", i, j, cp->data_log_segno[i]);
        return 1;
      }
  }
  for (u32 i = 0; i < NR_CURSEG_NODE; i++)
    for (u32 j = 0; j < NR_CURSEG_DATA; j++)
      if (cp->node_log_segno[i] == cp->data_log_segno[j]) {
        f2fs_sb_printk(fs, KERN_ERR "Node segment (%u) and Data segment (%u) has the same segno: %u", i, j,
                       cp->node_log_segno[i]);
        return 1;
      }
  // Each table keeps two copies of its blocks, so half its segments count, at one bit per block: 4
  // segments give 2 x 512 / 8 = 128 bytes.
  u32 sit_bytes = ((raw->sit_segment_count / 2) << LOG_BLOCKS_PER_SEG) / 8;
  u32 nat_bytes = ((raw->nat_segment_count / 2) << LOG_BLOCKS_PER_SEG) / 8;
  if (cp->sit_bitmap_bytes != sit_bytes || cp->nat_bitmap_bytes != nat_bytes) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong bitmap size: sit: %u, nat:%u", cp->sit_bitmap_bytes, cp->nat_bitmap_bytes);
    return 1;
  }
  u32 payload = raw->cp_payload;
  if (!bitmaps_fit(cp, payload)) {
    f2fs_sb_printk(fs, KERN_ERR "Checkpoint bitmaps out of the pack: sit: %u, nat: %u, cp_payload: %u, run fsck to fix.",
                   cp->sit_bitmap_bytes, cp->nat_bitmap_bytes, payload);
    f2fs_set_need_fsck(fs);
    return 1;
  }
  u32 start_sum = cp->cp_pack_start_sum;
  // Summaries start behind the header and payload, and the upper bound leaves room for the rest.
  // With 512 blocks and 3 data logs it is 505: data summaries at 505 to 507, node summaries at 508
  // to 510, tail at 511.
  if (start_sum < payload + 1 || start_sum > BLOCKS_PER_SEG - 1 - NR_CURSEG_DATA - 3) {
    f2fs_sb_printk(fs, KERN_ERR "Wrong cp_pack_start_sum: %u", start_sum);
    return 1;
  }
  if ((cp->cp_flags & CP_LARGE_NAT_BITMAP) && cp->crc_offset != CP_MIN_CHKSUM_OFFSET) {
    f2fs_sb_printk(fs, KERN_WARNING
                   "using deprecated layout of large_nat_bitmap, please run fsck v1.13.0 or higher to repair, "
                   "chksum_offset: %u, fixed with patch: \"f2fs-tools: relocate chksum_offset for "
                   "large_nat_bitmap feature\"",
                   cp->crc_offset);
    return 1;
  }
  // The NAT bits sit at the end of the pack's segment. The 8 covers header, tail, three data and
  // three node summary blocks, which must not run into them.
  if ((cp->cp_flags & CP_NAT_BITS) && payload + f2fs_nat_bits_blocks(fs) + 8 >= BLOCKS_PER_SEG) {
    f2fs_sb_printk(fs, KERN_WARNING "Insane cp_payload: %u, nat_bits_blocks: %u)", payload,
                   f2fs_nat_bits_blocks(fs));
    return 1;
  }
  if (cp->cp_flags & CP_ERROR) {
    f2fs_sb_printk(fs, KERN_ERR "A bug case: need to run fsck");
    return 1;
  }
  return 0;
}

// On success fs owns the image; on failure it is freed and the pointer cleared.
int f2fs_load_checkpoint(f2fs_instance *fs) {
  u32 payload = f2fs_cp_payload(fs);
  size_t image_size = (size_t)(1 + payload) * BLKSIZE;
  fs->cp_image = (f2fs_disk_checkpoint *)kvzalloc(image_size, GFP_KERNEL);
  if (!fs->cp_image) return -ENOMEM;

  u32 start1 = fs->super_record->cp_blkaddr, start2 = start1 + BLOCKS_PER_SEG;
  u64 v1 = 0, v2 = 0;
  struct page *cp1 = f2fs_validate_checkpoint_pack(fs, start1, &v1);
  struct page *cp2 = f2fs_validate_checkpoint_pack(fs, start2, &v2);
  struct page *cur;
  // The signed difference survives counter wrap: v1 at the 64-bit maximum and v2 at 0 differ by 1,
  // so pack 2 wins. Equal versions keep pack 1.
  if (cp1 && cp2) cur = (s64)(v2 - v1) > 0 ? cp2 : cp1;
  else cur = cp1 ? cp1 : cp2;
  int err = 0;
  if (!cur) {
    err = -EUCLEAN;
    goto fail;
  }
  // Only the header is copied before the check, so payload blocks are read just for a header that
  // passed.
  memcpy(fs->cp_image, f2fs_meta_bytes(cur), BLKSIZE);
  fs->current_pack = cur == cp1 ? 1 : 2;
  if (f2fs_check_checkpoint(fs)) {
    err = -EUCLEAN;
    goto fail;
  }
  for (u32 i = 1; i <= payload; i++) {
    u32 start = cur == cp1 ? start1 : start2;
    // Payload block i directly follows the header on disk and lands at the same block offset in
    // the image, where the bitmap helpers expect it.
    struct page *mp = f2fs_read_meta_page(fs, start + i);
    if (IS_ERR(mp)) {
      err = (int)PTR_ERR(mp);
      goto fail;
    }
    memcpy((u8 *)fs->cp_image + (size_t)i * BLKSIZE, f2fs_meta_bytes(mp), BLKSIZE);
    f2fs_put_meta_page(mp);
  }
  if (cp1) f2fs_put_meta_page(cp1);
  if (cp2) f2fs_put_meta_page(cp2);
  return 0;
// Both header pages are still held on each path here, unless their pack was invalid and left a
// null pointer.
fail:
  if (cp1) f2fs_put_meta_page(cp1);
  if (cp2) f2fs_put_meta_page(cp2);
  kvfree(fs->cp_image);
  fs->cp_image = nullptr;
  return err;
}
