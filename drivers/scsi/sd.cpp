// The SCSI disk driver "sd": binds to direct-access, optical-memory and
// RBC logical units, names each disk "sd" plus letters on the sd majors,
// reads its capacity and caching settings, and builds the CDB of every
// block request (reads and writes of 6, 10 or 16 bytes, cache flushes,
// discards and zeroing with UNMAP or WRITE SAME), then turns each
// completion into a count of good bytes.  Its block-device operations lock
// a removable disk's door while it is open, read a changed medium again,
// answer the media-event polls and carry persistent reservations; its
// power-management table flushes the cache and stops or starts the drive.
#include "sd.h"

#include "nolvo/bio.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/delay.h"
#include "nolvo/startup.h"
#include "nolvo/sprintf.h"
#include "nolvo/kstrtox.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/mempool.h"
#include "nolvo/mutex.h"
#include "nolvo/pm.h"
#include "nolvo/printk.h"
#include "nolvo/blk_ioctl.h"
#include "nolvo/bdev.h"
#include "nolvo/scsi_ioctl.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/string_helpers.h"

// Serves SCSI disks through one scsi_disk record per bound unit, made in sd_probe and freed when
// the last reference to its class node goes. sd_revalidate questions the drive and fills the
// record and the queue limits from the answers, and it runs again when the medium or a setting may
// have changed. A request passes sd_init_command, which shapes the command from those settings,
// then sd_done, which counts good bytes and turns off a feature the drive refuses, and
// sd_uninit_command, which returns pool memory. The drive counts in logical blocks and the block
// layer in 512-byte sectors, so sector_shift conversions run through it all.
extern struct scsi_driver sd_template;

namespace {

// Hands out the small number behind a disk's name and device numbers. It goes back in
// scsi_disk_release, not in sd_remove, so a name cannot be taken again while an opener still holds
// the old disk.
DEFINE_IDA(sd_index_ida);
// The cache supplies 32-byte CDBs through sd_cdb_pool, and sd_page_pool supplies payload pages.
// The pools keep a small reserve, so that writing out dirty data can go on when memory is short.
struct kmem_cache *sd_cdb_cache;
struct mempool *sd_cdb_pool;
struct mempool *sd_page_pool;

// The sixteen majors are not contiguous: slot 0 is major 8, slots 1 to 7 are 65 to 71, and slots 8
// to 15 are 128 to 135. Slot 9, for instance, gives 128 + 9 - 8 = 129.
constexpr unsigned int major_of_slot(int slot) {
  return slot == 0 ? 8 : slot < 8 ? 64 + slot : 128 + slot - 8;
}

// SCSI fields are big-endian and may sit at odd offsets in a CDB, so these helpers store and load
// byte by byte instead of through a wider pointer.
inline void put_be16(u8 *p, u32 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
inline void put_be32(u8 *p, u32 v) { p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v; }
inline void put_be64(u8 *p, u64 v) { put_be32(p, (u32)(v >> 32)), put_be32(p + 4, (u32)v); }
// Each byte is widened before the shift: an unsigned char would otherwise be promoted to int, and
// a top byte of 0x80 or more shifted by 24 would run into the sign bit.
inline u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }
inline u64 get_be64(const u8 *p) { return ((u64)get_be32(p) << 32) | get_be32(p + 4); }
// Zero stands for "no limit reported", so it loses to the other value: (0, 65535) gives 65535, and
// (8, 65535) gives 8. Only two zeros give zero.
inline u32 min_not_zero(u32 a, u32 b) { return !a ? b : !b ? a : a < b ? a : b; }

// A device that can carry protection information (SPC or later with INQUIRY's PROTECT bit).
inline bool scsi_device_protection(const struct scsi_device *sdp) {
  return !sdp->no_dif && sdp->scsi_level >= 4 && sdp->inquiry_len > 5 && (sdp->inquiry[5] & 1);
}

// The shift between 512-byte sectors and logical blocks: 0 for 512 bytes, 3 for 4096. It needs a
// power of two of at least 512, which sd_probe's starting value and the size check in
// sd_read_capacity provide.
inline unsigned int sector_shift(const struct scsi_device *sdp) { return __builtin_ctz(sdp->sector_size) - 9; }

// The disk's record through the disk's private data, which stays until the
// record's release has waited for the requests in progress; a request with
// no disk (a pass-through one in recovery) finds it through the device.
struct scsi_disk *sd_of_cmd(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  if (rq->disk && rq->disk->driver_data) return (struct scsi_disk *)rq->disk->driver_data;
  return (struct scsi_disk *)dev_get_drvdata(&cmd->device->sdev_gendev);
}

} // namespace

// ---- names and numbers ----------------------------------------------------------------------------------

int sd_format_disk_name(const char *prefix, int index, char *buf, int len) {
  const int base = 'z' - 'a' + 1;
  int plen = (int)strlen(prefix);
  char *begin = buf + plen, *end = buf + len, *p = end - 1;
  *p = '\0';
  int unit = base;
  do {
    // Running into the prefix area means the name does not fit, and the caller gets -EINVAL before
    // the prefix has been copied in.
    if (p == begin) return -EINVAL;
    *--p = (char)('a' + (index % unit));
    // The extra minus one is what makes "aa" follow "z": 26 gives the letter "a", then 26 / 26 - 1
    // = 0 gives a second "a", and the next step reaches -1 and ends the loop.
    index = (index / unit) - 1;
  } while (index >= 0);
  // The distance from p to end includes the terminating null byte, so the string stays terminated
  // after the move. The regions may overlap, hence memmove.
  memmove(begin, p, (size_t)(end - p));
  memcpy(buf, prefix, (size_t)plen);
  return 0;
}

// Index bits 4 to 7 choose the major slot, bits 0 to 3 become minor bits 4 to 7, and bits 8 and up
// keep their place in the minor. Index 17 is therefore major 65, minor 16, and index 256 is back
// on major 8 with minor 256. The low four minor bits are left for partitions.
unsigned int sd_major(int index) { return major_of_slot((index & 0xf0) >> 4); }
unsigned int sd_first_minor(int index) { return ((index & 0xf) << 4) | (index & 0xfff00); }

// ---- read/write CDBs ---------------------------------------------------------------------------------------

int sd_build_rw_cdb(const struct sd_rw_args *a, u8 *cdb) {
  // Byte 1 holds the protect field in its top three bits and FUA in bit 3, so a protected FUA
  // write carries 0x20 | 0x08 = 0x28.
  u8 flags = a->protect | (a->fua ? 0x08 : 0);
  if (a->use_16 || a->blocks > 0xffff) {
    memset(cdb, 0, 16);
    cdb[0] = a->write ? WRITE_16 : READ_16;
    cdb[1] = flags;
    put_be64(cdb + 2, a->lba);
    put_be32(cdb + 10, a->blocks);
    return 16;
  }
  // A 6-byte count of 0 means 256 blocks, so an empty transfer takes the 10-byte form too.
  if (a->lba > 0x1fffff || a->blocks > 0xff || a->blocks == 0 || a->use_10 || a->protect) {
    memset(cdb, 0, 10);
    cdb[0] = a->write ? WRITE_10 : READ_10;
    cdb[1] = flags;
    put_be32(cdb + 2, (u32)a->lba);
    put_be16(cdb + 7, a->blocks);
    return 10;
  }
  // READ(6) and WRITE(6) have no FUA bit, and dropping the flag silently would report data as
  // durable that may sit only in the cache. sd_read_cache_type turns FUA off for such drives, so
  // this is a backstop.
  if (a->fua) return -EIO;
  memset(cdb, 0, 6);
  cdb[0] = a->write ? WRITE_6 : READ_6;
  cdb[1] = (u8)((a->lba >> 16) & 0x1f);
  cdb[2] = (u8)(a->lba >> 8);
  cdb[3] = (u8)a->lba;
  cdb[4] = (u8)a->blocks;
  return 6;
}

// Builds the variable-length form used for protection type 2, where the drive is told which
// reference tag to expect. Bytes 24 to 27, the application tag and its mask, stay zero, so that
// tag is not compared.
void sd_build_rw32_cdb(bool write, bool fua, u8 protect, u64 lba, u32 blocks, u8 *cdb) {
  memset(cdb, 0, 32);
  cdb[0] = VARIABLE_LENGTH_CMD;
  // The length counts only what follows byte 7: 32 - 8 = 24, or 0x18.
  cdb[7] = 0x18;  // additional CDB length
  // Low byte of the service action, 0x0b for WRITE(32) and 0x09 for READ(32). is_medium_access
  // looks at the same byte to recognise these commands.
  cdb[9] = write ? 0x0b : 0x09;
  cdb[10] = (u8)(protect | (fua ? 0x08 : 0));
  put_be64(cdb + 12, lba);
  put_be32(cdb + 20, (u32)lba);  // the expected initial reference tag
  put_be32(cdb + 28, blocks);
}

// Counts the bytes in front of the block named by the sense data. With lba 100, 4096 bytes of
// 512-byte blocks and bad block 103, that is 3 * 512 = 1536. If resid is 3072, only 1024 bytes
// moved at all and the answer drops to 1024.
unsigned int sd_completed_bytes(u64 lba, unsigned int data_len, unsigned int resid, unsigned int sector_size,
                                bool info_valid, u64 bad_lba) {
  // With a single block there is nothing in front of the bad one, and without a valid information
  // field the bad block is unknown, so nothing can be vouched for.
  if (data_len <= sector_size || !info_valid) return 0;
  u64 end = lba + data_len / sector_size;
  // An address outside the request says nothing about it. The test also keeps the unsigned
  // subtraction below from wrapping.
  if (bad_lba < lba || bad_lba >= end) return 0;
  u64 upto = (bad_lba - lba) * sector_size;
  unsigned int done = data_len - resid;
  return upto < done ? (unsigned int)upto : done;
}

// ---- limits ----------------------------------------------------------------------------------------------------

void sd_configure_discard(struct scsi_disk *sdkp, unsigned int mode) {
  struct request_queue *q = sdkp->disk->queue;
  unsigned int ss = sdkp->device->sector_size, blocks = 0;
  // The drive reports alignment and granularity in logical blocks and the queue wants bytes. The
  // grain is raised to the physical block size, because a smaller discard could not free a whole
  // physical block.
  q->limits.discard_offset = sdkp->unmap_alignment * ss;
  u32 grain = sdkp->unmap_granularity * ss;
  q->limits.discard_grain = sdkp->physical_block_size > grain ? sdkp->physical_block_size : grain;
  sdkp->provisioning_mode = (u8)mode;
  switch (mode) {
    // Both modes leave the disk without discards. The limit and the queue flag are cleared
    // together so that the block layer stops issuing them, and sd_init_command refuses a request
    // that was already on its way.
    case SD_LBP_FULL:
    case SD_LBP_DISABLE:
      blk_queue_max_discard_sectors(q, 0);
      blk_queue_flag_clear(QUEUE_FLAG_CAN_DISCARD, q);
      return;
    case SD_LBP_UNMAP: blocks = min_not_zero(sdkp->max_unmap_blocks, SD_MAX_WS16_BLOCKS); break;
    case SD_LBP_WS16:
    case SD_LBP_WS10: {
      // Some devices bound WRITE SAME with unmap by their UNMAP limit, which unmap_limit_for_ws
      // says. A limit of zero in either field means none was reported, and the cap of the CDB form
      // then applies.
      u32 x = sdkp->device->unmap_limit_for_ws ? sdkp->max_unmap_blocks : sdkp->max_ws_blocks;
      blocks = min_not_zero(x, mode == SD_LBP_WS16 ? SD_MAX_WS16_BLOCKS : SD_MAX_WS10_BLOCKS);
      break;
    }
    case SD_LBP_ZERO: blocks = min_not_zero(sdkp->max_ws_blocks, SD_MAX_WS10_BLOCKS); break;
  }
  // Blocks become 512-byte sectors, for example 1024 blocks of 4096 bytes give 8192 sectors. The
  // product is taken in 64 bits because block count times block size can pass 32 bits.
  blk_queue_max_discard_sectors(q, (unsigned int)((u64)blocks * ss >> 9));
  blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
}

// Settles how many blocks one WRITE SAME may cover and how zeroes are written, then publishes both
// to the queue. It depends on the provisioning bits, the supported opcodes and the physical block
// size, so sd_revalidate calls it after all of them are read. It picks zeroing_mode afresh on each
// call, replacing a value stored through sysfs.
void sd_configure_write_same(struct scsi_disk *sdkp) {
  struct scsi_device *sdp = sdkp->device;
  struct request_queue *q = sdkp->disk->queue;
  unsigned int ss = sdp->sector_size;
  if (sdp->no_write_same) {
    sdkp->max_ws_blocks = 0;
  } else if (sdkp->max_ws_blocks > SD_MAX_WS10_BLOCKS) {
    if (sdkp->max_ws_blocks > SD_MAX_WS16_BLOCKS) sdkp->max_ws_blocks = SD_MAX_WS16_BLOCKS;
  } else if (sdkp->ws10 || sdkp->ws16 || sdp->no_report_opcodes) {
    if (!sdkp->max_ws_blocks) sdkp->max_ws_blocks = SD_MAX_WS10_BLOCKS;
  } else {
    // The drive answered the opcode query and named neither form. The flag stays on the device, so
    // later calls take the first branch until max_write_same_blocks_store clears it.
    sdp->no_write_same = true;
    sdkp->max_ws_blocks = 0;
  }
  // Zeroing by unmapping is right only if unmapped blocks read back as zeroes, so both unmap modes
  // also require lbprz.
  if (sdkp->lbprz && sdkp->lbpws) sdkp->zeroing_mode = SD_ZERO_WS16_UNMAP;
  else if (sdkp->lbprz && sdkp->lbpws10) sdkp->zeroing_mode = SD_ZERO_WS10_UNMAP;
  else if (sdkp->max_ws_blocks) sdkp->zeroing_mode = SD_ZERO_WS;
  else sdkp->zeroing_mode = SD_ZERO_WRITE;
  // Rounds down to whole physical blocks, so that a long zeroing split at this limit does not make
  // the drive read and rewrite a physical block at each split. With 512-byte logical and 4096-byte
  // physical blocks, 1001 becomes 1001 / 8 * 8 = 1000.
  if (sdkp->max_ws_blocks && sdkp->physical_block_size > ss) {
    u32 per = sdkp->physical_block_size / ss;
    sdkp->max_ws_blocks = sdkp->max_ws_blocks / per * per;
  }
  unsigned int sectors = (unsigned int)((u64)sdkp->max_ws_blocks * ss >> 9);
  blk_queue_max_write_same_sectors(q, sectors);
  blk_queue_max_write_zeroes_sectors(q, sectors);
}

// ---- request set-up ---------------------------------------------------------------------------------------------

namespace {

// The protection operation and flags of a read or write that carries
// protection information (dix: the host holds it; dif: the disk's type the
// host can check): CDB byte 1's protect field.
u8 sd_setup_protect(struct scsi_command *cmd, bool write, bool dix, unsigned int dif) {
  static const u8 ops[8] = {0, 3, 1, 5, 0, 4, 2, 6};  // by write, dix, dif
  static const u8 allowed[7] = {0x00, 0x18, 0x1e, 0x0f, 0x09, 0x1f, 0x1f};  // by operation
  u8 op = ops[(write ? 4 : 0) | (dix ? 2 : 0) | (dif ? 1 : 0)];
  u8 flags = cmd->prot_flags;
  if (dix) flags |= 0x02;        // guard check
  // Type 3 leaves the reference tag undefined, so checking or incrementing it would fail good
  // data.
  if (dif != 3) flags |= 0x0c;   // reference check and increment
  if (dif) flags |= 0x01;        // transfer the protection information
  cmd->prot_op = op;
  cmd->prot_type = (u8)dif;
  cmd->prot_flags = flags & allowed[op];
  // The protect field goes out only if the disk side takes part. With dix alone the protection
  // data stays between memory and the host adapter.
  return dif ? 1 << 5 : 0;
}

// Turns a read, a write or a refused zone append into a command. The scatter tables are mapped
// first, so each later failure has to leave through the fail label, which frees them again. ret is
// preset to an I/O error and changed only where another status is meant.
blk_status_t sd_setup_rw(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_device *sdp = cmd->device;
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  // The request counts 512-byte sectors: on a 4096-byte disk shift is 3 and ss_sectors is 8, so
  // sector 80 with 16 sectors is block 10 with 2 blocks.
  unsigned int shift = sector_shift(sdp), ss_sectors = sdp->sector_size >> 9;
  u64 lba = blk_rq_pos(rq) >> shift;
  u32 blocks = blk_rq_sectors(rq) >> shift;
  bool write = req_op(rq) == REQ_OP_WRITE;
  blk_status_t ret = scsi_alloc_sgtables(cmd);
  if (ret != BLK_STS_OK) return ret;
  ret = BLK_STS_IOERR;
  // A set changed flag means the medium may not be the one this request was meant for, so
  // transfers are refused until sd_check_events has reported the change and cleared the flag.
  if (!scsi_device_online(sdp) || sdp->changed) {
    scmd_printk(KERN_ERR, cmd, "device offline or changed\n");
    goto fail;
  }
  // The comparison is in 512-byte sectors, the unit in which sd_revalidate stores the disk's
  // capacity. A request without a disk of its own is measured against the one in the record.
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) > get_capacity(rq->disk ? rq->disk : sdkp->disk)) {
    scmd_printk(KERN_ERR, cmd, "access beyond end of device\n");
    goto fail;
  }
  // The shifts above threw away the low bits. Without this test a request at sector 3 of a
  // 4096-byte disk would quietly become a transfer at block 0.
  if ((blk_rq_pos(rq) & (ss_sectors - 1)) || (blk_rq_sectors(rq) & (ss_sectors - 1))) {
    scmd_printk(KERN_ERR, cmd, "request not aligned to the logical block size\n");
    goto fail;
  }
  if (req_op(rq) == REQ_OP_ZONE_APPEND) {  // no zoned writes on this disk
    ret = BLK_STS_TARGET;
    goto fail;
  }
  // Devices with this flag cannot take a multi-block transfer that reaches their last 8 blocks.
  // With a capacity of 1000 the threshold is 992: 8 blocks from 990 are cut to 2, and from 992 on
  // a command carries one block. The shortened length is stored below, so sd_done reports just
  // that part.
  if (sdp->last_sector_bug && sdkp->capacity > 8 && lba + blocks > sdkp->capacity - 8) {
    u64 threshold = sdkp->capacity - 8;
    blocks = lba < threshold ? (u32)(threshold - lba) : 1;
  }
  {
    // The extra scope exists for the gotos above: C++ does not allow a jump to a label past
    // initialised variables that are still in scope there.
    bool fua = (rq->op_flags & REQ_FUA_WRITE) != 0;
    unsigned int type = sdkp->protection_type, dif = 0;
    // Protection type n needs capability bit n - 1 in the host. If the host lacks it, dif stays 0
    // and the disk is used without transferring protection data.
    if (type >= 1 && type <= 3 && (sdp->host->prot_capabilities & (1u << (type - 1)))) dif = type;
    bool dix = cmd->prot_sdb && cmd->prot_sdb->table.nents;
    u8 protect = dif || dix ? sd_setup_protect(cmd, write, dix, dif) : 0;
    // Type 2 disks get the 32-byte CDB, which does not fit the command's usual buffer. It comes
    // from the pool without sleeping, and an empty pool returns a resource status so that the
    // request is tried again later.
    if (dif == 2) {
      auto *cdb = (u8 *)mempool_alloc(sd_cdb_pool, GFP_ATOMIC);
      if (!cdb) {
        ret = BLK_STS_RESOURCE;
        goto fail;
      }
      sd_build_rw32_cdb(write, fua, protect, lba, blocks, cdb);
      // sd_uninit_command recognises the pool buffer by cmnd no longer pointing at the request's
      // own array, and gives it back.
      cmd->cmnd = cdb;
      cmd->cmd_len = 32;
      goto built;
    }
    struct sd_rw_args a = {.write = write,
                           .fua = fua,
                           .lba = lba,
                           .blocks = blocks,
                           .protect = protect,
                           .use_16 = sdp->use_16_for_rw,
                           .use_10 = sdp->use_10_for_rw};
    int len = sd_build_rw_cdb(&a, cmd->cmnd);
    if (len < 0) {
      scmd_printk(KERN_ERR, cmd, "FUA write on READ/WRITE(6) drive\n");
      goto fail;
    }
    cmd->cmd_len = (u16)len;
  }
built:
  cmd->transfersize = sdp->sector_size;
  cmd->underflow = blocks << 9;
  cmd->allowed = sdkp->max_retries;
  // The length follows blocks, not the request, because the last-sector handling above may have
  // shortened the transfer.
  cmd->sdb.length = blocks * sdp->sector_size;
  return BLK_STS_OK;
fail:
  scsi_free_sgtables(cmd);
  return ret;
}

// Leaves the address and count at zero, which for SYNCHRONIZE CACHE means the whole medium. There
// is no data to map, so this set-up cannot fail. The timeout is twice the queue's, since writing
// out a full cache can take far longer than one transfer.
blk_status_t sd_setup_flush(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  memset(cmd->cmnd, 0, 10);
  cmd->cmnd[0] = SYNCHRONIZE_CACHE;
  cmd->cmd_len = 10;
  cmd->transfersize = 0;
  cmd->allowed = sd_of_cmd(cmd)->max_retries;
  rq->timeout = rq->queue->rq_timeout * 2;
  return BLK_STS_OK;
}

// A zeroed page from the pool as the request's payload of `len` bytes; null when the pool is empty.
u8 *sd_special_payload(struct request *rq, unsigned int len) {
  struct page *page = (struct page *)mempool_alloc(sd_page_pool, GFP_ATOMIC);
  if (!page) return nullptr;
  u8 *buf = (u8 *)page_address(page);
  // Pages are recycled by the pool with old contents, and WRITE SAME would spread those over the
  // disk. UNMAP also relies on its reserved bytes being zero.
  memset(buf, 0, PAGE_SIZE);
  rq->special_vec.bv_page = page;
  rq->special_vec.bv_offset = 0;
  rq->special_vec.bv_len = len;
  // The flag makes the mapping use special_vec instead of the request's own data, so it has to be
  // set before scsi_alloc_sgtables runs. It also tells sd_uninit_command that there is a page to
  // give back.
  rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
  return buf;
}

// Sends one UNMAP with a 24-byte parameter list: an 8-byte header and a single 16-byte descriptor
// with a 64-bit address and a 32-bit count. One descriptor is enough because a request covers one
// contiguous range.
blk_status_t sd_setup_unmap(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_device *sdp = cmd->device;
  unsigned int shift = sector_shift(sdp);
  u8 *buf = sd_special_payload(rq, 24);
  if (!buf) return BLK_STS_RESOURCE;
  memset(cmd->cmnd, 0, 10);
  cmd->cmnd[0] = UNMAP;
  cmd->cmnd[8] = 24;
  cmd->cmd_len = 10;
  // The first length excludes its own two bytes, 24 - 2 = 22 or 0x16. The second is the descriptor
  // part alone, 16 or 0x10.
  put_be16(buf, 0x16);
  put_be16(buf + 2, 0x10);
  put_be64(buf + 8, blk_rq_pos(rq) >> shift);
  put_be32(buf + 16, blk_rq_sectors(rq) >> shift);
  cmd->transfersize = 24;
  cmd->allowed = sd_of_cmd(cmd)->max_retries;
  rq->timeout = SD_TIMEOUT;
  return scsi_alloc_sgtables(cmd);
}

// WRITE SAME of one zeroed block from the pool, or (`own_data`) of the block the request carries.
blk_status_t sd_setup_write_same(struct scsi_command *cmd, bool sixteen, bool unmap, bool own_data = false) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_device *sdp = cmd->device;
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  unsigned int shift = sector_shift(sdp);
  u64 lba = blk_rq_pos(rq) >> shift;
  u32 blocks = blk_rq_sectors(rq) >> shift;
  if (!own_data && !sd_special_payload(rq, sdp->sector_size)) return BLK_STS_RESOURCE;
  // The 10-byte form ends at a 32-bit address and a 16-bit count. A request set up for it moves to
  // the 16-byte form when the range is larger and the drive is known to have that form.
  if (!sixteen && sdkp->ws16 && (lba > 0xffffffffull || blocks > 0xffff)) sixteen = true;
  if (sixteen) {
    memset(cmd->cmnd, 0, 16);
    cmd->cmnd[0] = WRITE_SAME_16;
    put_be64(cmd->cmnd + 2, lba);
    put_be32(cmd->cmnd + 10, blocks);
    cmd->cmd_len = 16;
  } else {
    memset(cmd->cmnd, 0, 10);
    cmd->cmnd[0] = WRITE_SAME;
    put_be32(cmd->cmnd + 2, (u32)lba);
    put_be16(cmd->cmnd + 7, blocks);
    cmd->cmd_len = 10;
  }
  // Bit 3 of byte 1 is UNMAP in both forms and lets the drive deallocate instead of writing.
  // sd_done tests the same bit to tell which feature a refusal concerns.
  if (unmap) cmd->cmnd[1] = 0x08;
  cmd->transfersize = sdp->sector_size;
  cmd->allowed = sdkp->max_retries;
  // An unmapping command gets the ordinary timeout. A plain WRITE SAME may have to write the whole
  // range to the medium, so it has one of its own.
  rq->timeout = unmap ? SD_TIMEOUT : SD_WRITE_SAME_TIMEOUT;
  if (!own_data) return scsi_alloc_sgtables(cmd);
  // The request's one data block is mapped on its own, then the length covers the whole range again.
  u32 saved = rq->data_len;
  rq->data_len = sdp->sector_size;
  blk_status_t ret = scsi_alloc_sgtables(cmd);
  rq->data_len = saved;
  return ret;
}

// WRITE SAME(16) for a disk that has it, or a range WRITE SAME(10) cannot say.
bool sd_wants_ws16(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  unsigned int shift = sector_shift(cmd->device);
  return sd_of_cmd(cmd)->ws16 || (blk_rq_pos(rq) >> shift) > 0xffffffffull || (blk_rq_sectors(rq) >> shift) > 0xffff;
}

// Prefers unmapping where the disk reads deallocated blocks as zeroes, unless the request forbids
// it with REQ_NO_UNMAP because the space must stay allocated. Otherwise it falls through to a
// plain WRITE SAME.
blk_status_t sd_setup_zeroes(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  if (!(rq->op_flags & REQ_NO_UNMAP)) {
    if (sdkp->zeroing_mode == SD_ZERO_WS16_UNMAP) return sd_setup_write_same(cmd, true, true);
    if (sdkp->zeroing_mode == SD_ZERO_WS10_UNMAP) return sd_setup_write_same(cmd, false, true);
  }
  if (cmd->device->no_write_same) {
    // A disk without WRITE SAME is an expected case, so the refusal is kept out of the log.
    rq->rq_flags |= RQF_QUIET;
    return BLK_STS_TARGET;
  }
  return sd_setup_write_same(cmd, sd_wants_ws16(cmd), false);
}

// Sends each operation to its set-up routine. For discards, full and disabled provisioning both
// end in the default refusal. BLK_STS_TARGET says this disk cannot do the operation,
// BLK_STS_NOTSUPP that the driver does not know it.
blk_status_t sd_init_command(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  switch (req_op(rq)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE: return sd_setup_rw(cmd);
    case REQ_OP_FLUSH: return sd_setup_flush(cmd);
    case REQ_OP_DISCARD:
      switch (sdkp->provisioning_mode) {
        case SD_LBP_UNMAP: return sd_setup_unmap(cmd);
        case SD_LBP_WS16: return sd_setup_write_same(cmd, true, true);
        case SD_LBP_WS10: return sd_setup_write_same(cmd, false, true);
        case SD_LBP_ZERO: return sd_setup_write_same(cmd, false, false);
        default: return BLK_STS_TARGET;
      }
    case REQ_OP_WRITE_ZEROES: return sd_setup_zeroes(cmd);
    case REQ_OP_WRITE_SAME:
      if (cmd->device->no_write_same) return BLK_STS_TARGET;
      return sd_setup_write_same(cmd, sd_wants_ws16(cmd), false, true);
    case REQ_OP_ZONE_APPEND: return sd_setup_rw(cmd);  // checked like a write, then refused
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH:
    case REQ_OP_ZONE_RESET:
    case REQ_OP_ZONE_RESET_ALL: return BLK_STS_TARGET;
    default: return BLK_STS_NOTSUPP;
  }
}

// Returns what set-up took from the pools. The flag is cleared and the pointer reset along the
// way, so a second call for the same command finds nothing left to free.
void sd_uninit_command(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
    mempool_free(rq->special_vec.bv_page, sd_page_pool);
    rq->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
  }
  if (cmd->cmnd && cmd->cmnd != cmd->req.__cmd) {  // a 32-byte CDB from the pool
    u8 *cdb = cmd->cmnd;
    cmd->cmnd = nullptr;
    cmd->cmd_len = 0;
    mempool_free(cdb, sd_cdb_pool);
  }
}

bool is_write_same(const u8 *cdb) { return cdb[0] == WRITE_SAME || cdb[0] == WRITE_SAME_16; }

// Works out how many bytes of the request are done and learns from refusals. On success it returns
// at once with the full count. On failure the count starts at zero and rises only if the sense
// data says which part went through.
int sd_done(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  struct scsi_device *sdp = cmd->device;
  unsigned int op = req_op(rq), ss = sdp->sector_size;
  int result = cmd->result;
  unsigned int good = 0;
  // These operations transfer one block or a short list while acting on a long range, so the
  // buffer length would be the wrong measure. They count as wholly done or not done at all, in
  // terms of rq->data_len.
  if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_SAME || op == REQ_OP_WRITE_ZEROES) {
    if (!result) {
      good = rq->data_len;
      scsi_set_resid(cmd, 0);
    } else {
      scsi_set_resid(cmd, rq->data_len);
    }
  } else {
    // A failed command vouches for none of its data: only what its sense
    // data says below was written or read counts as done.
    good = result ? 0 : scsi_bufflen(cmd);
    unsigned int resid = scsi_get_resid(cmd);
    // A residual that is not a whole number of blocks cannot be used as it stands. It is rounded
    // up, which counts less data as moved: 100 bytes left over on a 512-byte disk become 512. The
    // result is capped at the buffer length.
    if (resid & (ss - 1)) {
      sdev_prefix_printk(KERN_INFO, sdp, sdkp->disk->name, "Unaligned partial completion (resid=%u, sector_sz=%u)\n",
                         resid, ss);
      scsi_print_command(cmd);
      resid = (resid + ss - 1) & ~(ss - 1);
      if (resid > scsi_bufflen(cmd)) resid = scsi_bufflen(cmd);
      scsi_set_resid(cmd, resid);
    }
  }
  if (!result) return (int)good;
  struct scsi_sense_hdr sshdr;
  bool sense_valid = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
  bool deferred = sense_valid && scsi_sense_is_deferred(&sshdr);
  // Deferred sense data describes an earlier command, so it says nothing about this one. Unless
  // the driver byte announces sense data, such a failure returns with no good bytes.
  if (driver_byte(result) != DRIVER_SENSE && (!sense_valid || deferred)) return (int)good;
  u64 bad = 0;
  bool info = scsi_get_sense_info_fld(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad);
  u64 lba = blk_rq_pos(rq) >> sector_shift(sdp);
  auto completed = [&] { return sd_completed_bytes(lba, scsi_bufflen(cmd), scsi_get_resid(cmd), ss, info, bad); };
  switch (sshdr.sense_key) {
    case NO_SENSE:  // a false check condition: the command did its work
      // Result and sense buffer are cleared together, so that code looking at the command later
      // also sees a success.
      cmd->result = 0;
      memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
      good = scsi_bufflen(cmd);
      break;
    case RECOVERED_ERROR: good = scsi_bufflen(cmd); break;
    case MEDIUM_ERROR:
    case HARDWARE_ERROR: good = completed(); break;
    case ABORTED_COMMAND:
      // Additional code 0x10 is a failed protection check, where the information field names the
      // block. The blocks in front of it were transferred and need not be repeated.
      if (sshdr.asc == 0x10) good = completed();
      break;
    case ILLEGAL_REQUEST:
      if (sshdr.asc == 0x10) {
        good = completed();
      } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
        // A WRITE SAME without the unmap bit was refused, so WRITE SAME as a whole is given up and
        // the limits are recomputed. With the bit set, the branch below drops only discards.
        if (is_write_same(cmd->cmnd) && !(cmd->cmnd[1] & 0x08)) {
          sdp->no_write_same = true;
          sd_configure_write_same(sdkp);
          rq->rq_flags |= RQF_QUIET;
        } else if (cmd->cmnd[0] == UNMAP || is_write_same(cmd->cmnd)) {
          sd_configure_discard(sdkp, SD_LBP_DISABLE);
        }
      }
      break;
    default: break;
  }
  return (int)good;
}

// Tells commands that touch the medium from those the drive's electronics can answer, such as TEST
// UNIT READY. Only a timeout of the first kind suggests that the medium has failed.
bool is_medium_access(const u8 *c) {
  switch (c[0]) {
    case READ_6: case READ_10: case READ_12: case READ_16: case WRITE_6: case WRITE_10: case WRITE_12:
    case WRITE_16: case VERIFY: case VERIFY_12: case VERIFY_16: case SYNCHRONIZE_CACHE: case WRITE_SAME:
    case WRITE_SAME_16: case UNMAP:
      return true;
    case VARIABLE_LENGTH_CMD: {
      u8 sa = c[9];
      // Service actions of READ(32), VERIFY(32), WRITE(32) and WRITE SAME(32).
      return sa == 0x09 || sa == 0x0a || sa == 0x0b || sa == 0x0d;
    }
    default: return false;
  }
}

// Spots a drive that answers error recovery yet keeps timing out on its medium, and takes it
// offline so that recovery does not go on without end. Only a timed-out medium command that
// recovery judged a success is counted; other cases pass through unchanged.
int sd_eh_action(struct scsi_command *cmd, int disposition) {
  struct scsi_disk *sdkp = sd_of_cmd(cmd);
  struct scsi_device *sdp = cmd->device;
  if (!scsi_device_online(sdp) || !is_medium_access(cmd->cmnd) || host_byte(cmd->result) != DID_TIME_OUT ||
      disposition != SUCCESS)
    return disposition;
  // Many commands can time out in one recovery, and they should count once. The flag blocks
  // further counting until sd_eh_reset clears it.
  if (!sdkp->ignore_medium_access_errors) {
    sdkp->medium_access_timed_out++;
    sdkp->ignore_medium_access_errors = true;
  }
  // sd_probe sets the limit to 2, so the first counted timeout is tolerated and the second takes
  // the disk offline.
  if (sdkp->medium_access_timed_out >= sdkp->max_medium_access_timeouts) {
    scmd_printk(KERN_ERR, cmd, "Medium access timeout failure. Offlining disk!\n");
    // The device's state may be changed only with its state mutex held.
    mutex_lock(&sdp->state_mutex);
    scsi_device_set_state(sdp, SDEV_OFFLINE);
    mutex_unlock(&sdp->state_mutex);
    return SUCCESS;
  }
  return disposition;
}

void sd_eh_reset(struct scsi_command *cmd) { sd_of_cmd(cmd)->ignore_medium_access_errors = false; }

} // namespace

// ---- capacity and caching ---------------------------------------------------------------------------------------

namespace {

const char *disk_name(struct scsi_disk *sdkp) { return sdkp->disk->name; }

#define sd_printk(level, sdkp, fmt, ...) \
  sdev_prefix_printk(level, (sdkp)->device, disk_name(sdkp), fmt, ##__VA_ARGS__)

// Looks for "medium not present" (code 0x3a) in sense data and updates the record. Callers stop on
// true, since further commands would fail the same way. The changed flag is raised only if a
// medium was there before, so polling an empty drive does not report a new change each time.
bool media_not_present(struct scsi_disk *sdkp, const struct scsi_sense_hdr *sshdr) {
  if (!scsi_sense_valid(sshdr)) return false;
  if (sshdr->sense_key != NOT_READY && sshdr->sense_key != UNIT_ATTENTION) return false;
  if (sshdr->asc != 0x3a) return false;
  if (sdkp->media_present) sdkp->device->changed = true;
  if (sdkp->device->removable) {
    sdkp->media_present = 0;
    sdkp->capacity = 0;
  }
  return true;
}

// Waits until the unit is ready, starting the motor if need be. The inner loop sends TEST UNIT
// READY up to three times to clear pending unit attentions, and the outer one polls once a second
// until a deadline. Nothing is returned: a missing medium shows in the record, and a disk that
// stays unready fails in the capacity read that follows.
void sd_spinup(struct scsi_disk *sdkp) {
  struct scsi_device *sdp = sdkp->device;
  struct scsi_sense_hdr sshdr;
  unsigned long deadline = 0;
  bool spintime = false;
  int r = 0;
  do {
    int retries = 0;
    bool sense_valid = false;
    do {
      unsigned char cdb[6] = {TEST_UNIT_READY};
      memset(&sshdr, 0, sizeof(sshdr));
      r = scsi_execute_req(sdp, cdb, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, sdkp->max_retries, nullptr);
      if (media_not_present(sdkp, &sshdr)) return;
      sense_valid = scsi_sense_valid(&sshdr);
      retries++;
    } while (retries < 3 && (!scsi_status_is_good(r) || (sense_valid && sshdr.sense_key == UNIT_ATTENTION)));
    // Without sense data the unit is either ready or gives no reason for failing, so waiting has
    // no point.
    if (!sense_valid) {
      if (!spintime && !scsi_status_is_good(r))
        sd_printk(KERN_INFO, sdkp, "Test Unit Ready failed: Result: hostbyte=0x%02x driverbyte=0x%02x\n",
                  host_byte(r), driver_byte(r));
      break;
    }
    if (sdp->no_start_on_add) break;
    if (sshdr.sense_key == NOT_READY) {
      // Not-ready states that a start command will not end: manual intervention required, a target
      // port in standby, and a sanitize in progress.
      if (sshdr.asc == 4 && (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x1b)) break;
      if (!spintime) {
        sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
        // Byte 1 asks for an immediate reply, so the command does not block during spin-up and the
        // loop does the waiting. Byte 4 is the start bit, joined by power condition "active"
        // (0x10) for drives that work by power conditions.
        unsigned char start[6] = {START_STOP, 1, 0, 0, (u8)(sdp->start_stop_pwr_cond ? 0x11 : 1), 0};
        scsi_execute_req(sdp, start, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, sdkp->max_retries, nullptr);
        // The deadline is set only on the first pass, so the whole wait is bounded by about 100
        // seconds instead of being extended at each poll.
        deadline = jiffies + 100 * HZ;
        spintime = true;
      }
      msleep(1000);
      printk(KERN_CONT ".");
    } else if (sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
      if (!spintime) {
        deadline = jiffies + 5 * HZ;
        spintime = true;
      }
      msleep(1000);
    } else {
      if (!spintime) {
        sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
        scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
      }
      break;
    }
  } while (spintime && time_before(jiffies, deadline));
  if (spintime) printk(KERN_CONT "%s", scsi_status_is_good(r) ? "ready\n" : "not responding...\n");
}

// Reads the size with the 10-byte command and returns the sector size, -ENODEV for a missing
// medium or -EINVAL for another failure. The sector size returned may be 0, which sd_read_capacity
// replaces.
int read_capacity_10(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  struct scsi_sense_hdr sshdr;
  int r = 0, ua = 10;
  for (int tries = 3; tries > 0;) {
    unsigned char cdb[10] = {READ_CAPACITY};
    memset(buf, 0, 8);
    memset(&sshdr, 0, sizeof(sshdr));
    r = scsi_execute_req(sdp, cdb, DMA_FROM_DEVICE, buf, 8, &sshdr, SD_TIMEOUT, sdkp->max_retries, nullptr);
    if (media_not_present(sdkp, &sshdr)) return -ENODEV;
    if (!r) break;
    // Code 0x29 is the unit attention after a power-on or reset. Up to ten of these are passed
    // over without using one of the three real tries, because a bus reset can leave several
    // queued.
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 && sshdr.ascq == 0 &&
        ua-- > 0)
      continue;
    tries--;
  }
  if (r) {
    sd_printk(KERN_INFO, sdkp, "Read Capacity(10) failed: Result: hostbyte=0x%02x driverbyte=0x%02x\n",
              host_byte(r), driver_byte(r));
    if (scsi_sense_valid(&sshdr)) scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
    else sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    // Some drives say NOT READY without "medium not present": a removable one has lost its medium all the same.
    if (sdp->removable && scsi_sense_valid(&sshdr) && sshdr.sense_key == NOT_READY) {
      if (sdkp->media_present) sdp->changed = true;
      sdkp->media_present = 0;
    }
    sdkp->capacity = 0;
    return -EINVAL;
  }
  u32 lba = get_be32(buf), ss = get_be32(buf + 4);
  // 0xffffffff is the drive's way of saying that the size does not fit and the 16-byte command is
  // needed. If the device must not be sent that command the size is unknown, and 0 is stored.
  if (lba == 0xffffffffu && sdp->no_read_capacity_16) {
    sdkp->capacity = 0;
    return (int)ss;
  }
  // The drive returns the address of its last block, so the count is one more. It is widened
  // first, so that 0xffffffff becomes 0x100000000 and not 0, which sd_read_capacity takes as the
  // cue for the 16-byte command.
  sdkp->capacity = (u64)lba + 1;
  sdkp->physical_block_size = ss;
  return (int)ss;
}

// The protection type READ CAPACITY(16) reports, stored: -ENODEV for a
// type this system cannot carry, 1 when the host can, else 0.
int sd_read_protection_type(struct scsi_disk *sdkp, const unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  if (!scsi_device_protection(sdp) || !(buf[12] & 1)) {
    sdkp->protection_type = 0;
    return 0;
  }
  // Bits 1 to 3 hold the type minus one: a byte of 0x03 has protection on and field 1, so type 2.
  unsigned int type = ((buf[12] >> 1) & 7) + 1;
  int ret = type > 3 ? -ENODEV : (sdp->host->prot_capabilities & (1u << (type - 1))) ? 1 : 0;
  if (sdkp->first_scan || type != sdkp->protection_type) {
    if (ret < 0) sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
    else sd_printk(KERN_NOTICE, sdkp, "%s DIF Type %u protection\n", ret ? "Enabling" : "Disabling", type);
  }
  sdkp->protection_type = (u8)type;
  return ret;
}

// Reads the size with the 16-byte command, which also reports protection, physical block size,
// alignment and thin provisioning. Returns the sector size or a negative error. The caller turns
// to READ CAPACITY(10) after -EINVAL but gives up after -ENODEV.
int read_capacity_16(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  struct scsi_sense_hdr sshdr;
  int r = 0;
  for (int tries = 3, ua = 10; tries > 0;) {
    unsigned char cdb[16] = {SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16};
    // Low byte of the allocation length, matching the 32 bytes requested below.
    cdb[13] = 32;
    memset(buf, 0, 32);
    memset(&sshdr, 0, sizeof(sshdr));
    r = scsi_execute_req(sdp, cdb, DMA_FROM_DEVICE, buf, 32, &sshdr, SD_TIMEOUT, sdkp->max_retries, nullptr);
    if (media_not_present(sdkp, &sshdr)) return -ENODEV;
    if (!r) break;
    // The drive does not know the command, so more tries would be wasted.
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
        (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0)
      return -EINVAL;
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 && sshdr.ascq == 0 &&
        ua-- > 0)
      continue;
    tries--;
  }
  if (r) {
    sd_printk(KERN_INFO, sdkp, "Read Capacity(16) failed: Result: hostbyte=0x%02x driverbyte=0x%02x\n",
              host_byte(r), driver_byte(r));
    if (scsi_sense_valid(&sshdr)) scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
    else sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    return -EINVAL;
  }
  u32 ss = get_be32(buf + 8);
  if (sd_read_protection_type(sdkp, buf) < 0) {
    sdkp->capacity = 0;
    return -ENODEV;
  }
  // The low four bits are a power of two: 512-byte logical blocks with an exponent of 3 give 512
  // << 3 = 4096.
  sdkp->physical_block_size = ss << (buf[13] & 0xf);
  sdkp->rc_basis = (buf[12] >> 4) & 3;
  // Bytes 14 and 15 share a 14-bit lowest aligned block address under the two provisioning flags.
  // Bytes 0x80 and 0x07 with 512-byte blocks give an offset of 7 * 512 = 3584.
  unsigned int align = ss * ((((u32)buf[14] & 0x3f) << 8) | buf[15]);
  blk_queue_alignment_offset(sdp->request_queue, align);
  if (align && sdkp->first_scan) sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", align);
  if (buf[14] & 0x80) {
    // Thin provisioning is on. WRITE SAME(16) is a first choice that holds if the VPD pages say no
    // more; sd_read_block_limits may replace it.
    sdkp->lbpme = true;
    if (buf[14] & 0x40) sdkp->lbprz = true;
    sd_configure_discard(sdkp, SD_LBP_WS16);
  }
  sdkp->capacity = get_be64(buf) + 1;
  return (int)ss;
}

// The longer command goes first only if the host can send 16 bytes and no flag speaks against it.
// Disks that can carry protection information are included because only this command reports the
// protection type.
bool try_rc16_first(struct scsi_device *sdp) {
  if (sdp->host->max_cmd_len < 16) return false;
  if (sdp->try_rc_10_first || sdp->no_read_capacity_16) return false;
  if (sdp->scsi_level >= 6) return true;
  return scsi_device_protection(sdp);
}

// Chooses between the two commands, corrects known misreports and publishes the sector size. When
// no command succeeds it returns early, leaving the previous sector size in place. Much of
// sd_revalidate depends on sector_size, so this must come before the other queries.
void sd_read_capacity(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  int ss;
  if (try_rc16_first(sdp)) {
    ss = read_capacity_16(sdkp, buf);
    if (ss == -ENODEV) return;
    // An -EINVAL from the long command may only mean that it is not supported, so the short one
    // gets its turn.
    if (ss < 0) ss = read_capacity_10(sdkp, buf);
    if (ss < 0) return;
  } else {
    ss = read_capacity_10(sdkp, buf);
    if (ss < 0) return;
    if (sdkp->capacity > 0xffffffffull) {
      int old = ss;
      sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
      ss = sdp->no_read_capacity_16 ? -EINVAL : read_capacity_16(sdkp, buf);
      if (ss > 0) {
        // The long command works on this device, so later revalidations may start with it.
        sdp->try_rc_10_first = false;
      } else {
        sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
        // The size is beyond the short command and the long one did not help. The disk is used up
        // to the 2^32 blocks the short one can describe.
        sdkp->capacity = 1ull + 0xffffffffull;
        ss = old;
      }
    }
  }
  // Some devices return the block count where the last address belongs, which makes the result one
  // too large. Where that is only suspected, an odd count is the sign: 1001 becomes 1000 and 1000
  // stays.
  if (sdp->fix_capacity || (sdp->guess_capacity && (sdkp->capacity & 1))) {
    sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
              (unsigned long long)sdkp->capacity);
    sdkp->capacity--;
  }
  if (ss == 0) {
    sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
    ss = 512;
  }
  // Capacity 0 makes the disk unusable, but the sector size still becomes 512, because
  // sector_shift and the queue limits need a valid power of two.
  if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096) {
    sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", ss);
    sdkp->capacity = 0;
    ss = 512;
  }
  if (sdkp->physical_block_size < (u32)ss) sdkp->physical_block_size = (u32)ss;
  blk_queue_logical_block_size(sdp->request_queue, (unsigned int)ss);
  blk_queue_physical_block_size(sdp->request_queue, sdkp->physical_block_size);
  sdp->sector_size = (unsigned int)ss;
  // Blocks from 2^32 on do not fit a 10-byte CDB. sd_build_rw_cdb counts on this flag instead of
  // checking the address.
  if (sdkp->capacity > 0xffffffffull) sdp->use_16_for_rw = true;
}

// Reads from page 0xb2 which unmap commands the drive takes. It must run before
// sd_read_block_limits, which chooses the provisioning mode from these bits. A disk that did not
// report thin provisioning is not asked.
void sd_read_block_provisioning(struct scsi_disk *sdkp, unsigned char *buf) {
  if (!sdkp->lbpme) return;
  if (scsi_get_vpd_page(sdkp->device, 0xb2, buf, 8)) return;
  sdkp->lbpvpd = true;
  sdkp->lbpu = (buf[5] & 0x80) != 0;
  sdkp->lbpws = (buf[5] & 0x40) != 0;
  sdkp->lbpws10 = (buf[5] & 0x20) != 0;
}

// Reads transfer, WRITE SAME and unmap limits from page 0xb0. Without the page the earlier values
// remain in force.
void sd_read_block_limits(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  if (scsi_get_vpd_page(sdp, 0xb0, buf, 64)) return;
  blk_queue_io_min(sdp->request_queue, sdp->sector_size * ((buf[6] << 8) | buf[7]));
  sdkp->max_xfer_blocks = get_be32(buf + 8);
  sdkp->opt_xfer_blocks = get_be32(buf + 12);
  // A page length of 0x3c (60 bytes after the 4-byte header) marks the long form of the page.
  // Shorter ones end before the unmap and WRITE SAME fields.
  if (buf[3] == 0x3c) {
    sdkp->max_ws_blocks = get_be32(buf + 40);
    if (!sdkp->lbpme) return;
    u32 lba_count = get_be32(buf + 20), desc_count = get_be32(buf + 24);
    if (lba_count && desc_count) sdkp->max_unmap_blocks = lba_count;
    sdkp->unmap_granularity = get_be32(buf + 28);
    // The top bit says that the alignment is valid, and it is masked off the value itself.
    if (buf[32] & 0x80) sdkp->unmap_alignment = get_be32(buf + 32) & ~(1u << 31);
    unsigned int mode;
    // With page 0xb2 at hand, the mode is one the drive claims, UNMAP first. Without it the mode
    // is inferred: an unmap limit points to UNMAP, otherwise WRITE SAME(16) is tried and sd_done
    // disables discards if the drive refuses it.
    if (sdkp->lbpvpd) {
      if (sdkp->lbpu && sdkp->max_unmap_blocks) mode = SD_LBP_UNMAP;
      else if (sdkp->lbpws) mode = SD_LBP_WS16;
      else if (sdkp->lbpws10) mode = SD_LBP_WS10;
      else mode = SD_LBP_DISABLE;
    } else {
      mode = sdkp->max_unmap_blocks ? SD_LBP_UNMAP : SD_LBP_WS16;
    }
    sd_configure_discard(sdkp, mode);
  }
}

void sd_read_block_characteristics(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  struct request_queue *q = sdp->request_queue;
  if (scsi_get_vpd_page(sdp, 0xb1, buf, 64)) return;
  // A rotation rate of 1 means a non-rotating medium. sd_revalidate puts both flags back to the
  // rotating-disk setting beforehand, so only the exception is handled here. Solid-state timing is
  // also a poor source of randomness.
  if (((buf[4] << 8) | buf[5]) == 1) {
    blk_queue_flag_set(QUEUE_FLAG_SOLID_STATE, q);
    blk_queue_flag_clear(QUEUE_FLAG_ENTROPY_SOURCE, q);
  }
  // Zoned disks are used as regular ones here: the zone operations are refused at set-up.
  unsigned int zoned = (buf[8] >> 4) & 3;
  sdkp->zoned = (u8)zoned;
  if (sdp->type == 0x14) blk_queue_set_zoned(sdkp->disk, BLK_ZONED_HM);
  else blk_queue_set_zoned(sdkp->disk, zoned == 1 ? BLK_ZONED_HA : BLK_ZONED_NONE);
  if (sdkp->first_scan) {
    if (zoned == 1) sd_printk(KERN_NOTICE, sdkp, "Host-aware SMR disk used as regular disk\n");
    else if (zoned == 2) sd_printk(KERN_NOTICE, sdkp, "Drive-managed SMR disk\n");
  }
}

void sd_print_capacity(struct scsi_disk *sdkp, u64 old_capacity) {
  if (!sdkp->first_scan && old_capacity == sdkp->capacity) return;
  char dec[10], bin[10];
  u32 ss = sdkp->device->sector_size;
  string_get_size(sdkp->capacity, ss, STRING_UNITS_2, bin, sizeof(bin));
  string_get_size(sdkp->capacity, ss, STRING_UNITS_10, dec, sizeof(dec));
  sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n", (unsigned long long)sdkp->capacity, (int)ss,
            dec, bin);
  if (sdkp->physical_block_size != ss)
    sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_size);
}

// Finds the write-protect state from a mode header. The disk is first marked writable, and a drive
// that cannot answer stays so. It must run before sd_read_cache_type, which looks at write_prot.
void sd_read_write_protect(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  struct scsi_mode_data data;
  u8 old = sdkp->write_prot;
  sdkp->write_prot = 0;
  set_disk_ro(sdkp->disk, 0);
  if (sdp->skip_ms_page_3f) {
    if (sdkp->first_scan) sd_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
    return;
  }
  int r;
  if (sdp->use_192_bytes_for_3f) {
    r = scsi_mode_sense(sdp, 0, 0x3f, buf, 192, SD_TIMEOUT, sdkp->max_retries, &data, nullptr);
  } else {
    // Drives differ in what they accept: first all pages with just the 4-byte header, then page 0,
    // then all pages with 255 bytes. The flag wanted is in the header, so any reply that succeeds
    // will do.
    r = scsi_mode_sense(sdp, 0, 0x3f, buf, 4, SD_TIMEOUT, sdkp->max_retries, &data, nullptr);
    if (r) r = scsi_mode_sense(sdp, 0, 0, buf, 4, SD_TIMEOUT, sdkp->max_retries, &data, nullptr);
    if (r) r = scsi_mode_sense(sdp, 0, 0x3f, buf, 255, SD_TIMEOUT, sdkp->max_retries, &data, nullptr);
  }
  if (r) {
    if (sdkp->first_scan) sd_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
    return;
  }
  // Bit 7 of the header's device-specific byte is write protect.
  sdkp->write_prot = (data.device_specific & 0x80) != 0;
  set_disk_ro(sdkp->disk, sdkp->write_prot);
  if (sdkp->first_scan || old != sdkp->write_prot) {
    sd_printk(KERN_NOTICE, sdkp, "Write Protect is %s\n", sdkp->write_prot ? "on" : "off");
    sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %4ph\n", buf);
  }
}

// Finds out whether the drive caches writes and supports FUA, which decides whether the block
// layer sends flushes. It reads the length first, then the pages, then walks them to the caching
// page. Each path that finds no such page ends in the defaults.
void sd_read_cache_type(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  struct scsi_mode_data data;
  struct scsi_sense_hdr sshdr;
  bool old_wce = sdkp->WCE, old_rcd = sdkp->RCD, old_dpofua = sdkp->DPOFUA;
  // An administrator's "temporary" setting from cache_type_store stays in force and is not
  // overwritten by what the drive says.
  if (sdkp->cache_override) return;
  int modepage = 8, dbd = 0, first_len = 4;
  // Some devices cannot be asked for page 8 directly. If they can at least list all pages (0x3f),
  // the caching page is looked for in that list. RBC devices keep their cache setting in page 6
  // instead.
  if (sdp->skip_ms_page_8) {
    if (sdp->type == TYPE_RBC || sdp->skip_ms_page_3f) goto defaults;
    modepage = 0x3f;
    if (sdp->use_192_bytes_for_3f) first_len = 192;
  } else if (sdp->type == TYPE_RBC) {
    modepage = 6, dbd = 8;
  }
  {
    int r = scsi_mode_sense(sdp, dbd, modepage, buf, first_len, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
    if (r) goto bad;
    if (!data.header_length) {
      if (sdkp->first_scan) sd_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
      modepage = 6;
      first_len = 0;
    }
    int len = (int)data.length;
    if (len < 3) goto bad;
    // 512 is the size of the buffer sd_revalidate allocates, so no more than that may be
    // requested.
    if (len > 512) {
      if (sdkp->first_scan) sd_printk(KERN_NOTICE, sdkp, "Truncating mode parameter data from %d to %d bytes\n", len, 512);
      len = 512;
    }
    if (modepage == 0x3f && sdp->use_192_bytes_for_3f) len = 192;
    if (len > first_len) {
      r = scsi_mode_sense(sdp, dbd, modepage, buf, len, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
      if (r) goto bad;
      // The second reply may be shorter than the first one announced, and the walk must not go
      // past what arrived.
      if ((int)data.length < len) len = (int)data.length;
    }
    int offset = data.header_length + data.block_descriptor_length;
    while (offset < len) {
      // The low six bits are the page code; the top two hold the saveable and subpage flags.
      u8 page = buf[offset] & 0x3f;
      if (page == 8 || page == 6) {
        if (len - offset <= 2) {
          sd_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
          goto defaults;
        }
        modepage = page;
        goto found;
      }
      // Pages with the subpage flag have a 4-byte header with a 16-bit length, others a 2-byte
      // header with an 8-bit one. A plain page of length 10 moves the offset by 12. The remaining
      // length is checked before the length bytes are read.
      int spf = buf[offset] & 0x40;
      if (spf && len - offset > 3) offset += 4 + ((buf[offset + 2] << 8) | buf[offset + 3]);
      else if (!spf && len - offset > 1) offset += 2 + buf[offset + 1];
      else {
        sd_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
        goto defaults;
      }
    }
    sd_printk(KERN_WARNING, sdkp, "No Caching mode page found\n");
    goto defaults;
  found:
    if (modepage == 8) {
      sdkp->WCE = (buf[offset + 2] & 0x04) != 0;
      sdkp->RCD = (buf[offset + 2] & 0x01) != 0;
    } else {
      // The RBC page has a "write cache disabled" bit, so the sense is the reverse of page 8.
      sdkp->WCE = (buf[offset + 2] & 0x01) == 0;
      sdkp->RCD = false;
    }
    sdkp->DPOFUA = (data.device_specific & 0x10) != 0;
    if (sdp->broken_fua) {
      sd_printk(KERN_NOTICE, sdkp, "Disabling FUA\n");
      sdkp->DPOFUA = false;
    } else if (sdkp->DPOFUA && !sdp->use_10_for_rw && !sdp->use_16_for_rw) {
      sd_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
      sdkp->DPOFUA = false;
    }
    // Nothing can be written to a protected disk, so there is no dirty cache to flush.
    if (sdkp->WCE && sdkp->write_prot) sdkp->WCE = false;
    if (sdkp->first_scan || old_wce != sdkp->WCE || old_rcd != sdkp->RCD || old_dpofua != sdkp->DPOFUA)
      sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n", sdkp->WCE ? "enabled" : "disabled",
                sdkp->RCD ? "disabled" : "enabled",
                sdkp->DPOFUA ? "supports DPO and FUA" : "doesn't support DPO or FUA");
    return;
  }
bad:
  if (!sdkp->first_scan) goto defaults;
  if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 && sshdr.ascq == 0)
    sd_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
  else
    sd_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");
defaults:
  // If the drive does not tell, the device's wce_default_on flag decides. Assuming a write-back
  // cache costs needless flushes but does not lose data.
  if (sdp->wce_default_on) {
    if (sdkp->first_scan) sd_printk(KERN_NOTICE, sdkp, "Assuming drive cache: write back\n");
    sdkp->WCE = true;
  } else {
    if (sdkp->first_scan) sd_printk(KERN_ERR, sdkp, "Assuming drive cache: write through\n");
    sdkp->WCE = false;
  }
  sdkp->RCD = false;
  sdkp->DPOFUA = false;
}

// Whether the application tag of protected blocks is the disk's own (ATO).
void sd_read_app_tag_own(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  if (sdp->type != TYPE_DISK && sdp->type != 0x14) return;
  if (!sdkp->protection_type) return;
  struct scsi_mode_data data;
  struct scsi_sense_hdr sshdr;
  memset(&sshdr, 0, sizeof(sshdr));
  int r = scsi_mode_sense(sdp, 1, 0x0a, buf, 36, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
  if (r || !data.header_length || data.length < 6) {
    if (sdkp->first_scan) sd_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
    if (scsi_sense_valid(&sshdr)) scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
    return;
  }
  unsigned int offset = data.header_length + data.block_descriptor_length;
  // Only 36 bytes were requested, so byte 5 of the page must lie within them. Block descriptors
  // can push it out, and a drive may also return a different page.
  if (offset + 5 >= 36 || (buf[offset] & 0x3f) != 0x0a) {
    if (sdkp->first_scan) sd_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
    return;
  }
  sdkp->ATO = (buf[offset + 5] & 0x80) != 0;
}

// Which WRITE SAME forms the disk takes, by REPORT SUPPORTED OPERATION CODES.
void sd_read_write_same(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  if (sdp->host->no_write_same) {
    sdp->no_write_same = true;
    return;
  }
  // Every SCSI device supports INQUIRY, so an error here means that the opcode query itself does
  // not work, not that the opcode is missing.
  if (scsi_report_opcode(sdp, buf, 512, INQUIRY) < 0) {
    sdp->no_report_opcodes = true;
    // An ATA disk behind a translation layer that cannot say (it has the
    // ATA information page): no WRITE SAME.
    rcu_read_lock();
    if (rcu_dereference(sdp->vpd_pg89)) sdp->no_write_same = true;
    rcu_read_unlock();
  }
  // Only an answer of 1 counts as support. If nothing was learned, sd_configure_write_same goes by
  // no_report_opcodes.
  if (scsi_report_opcode(sdp, buf, 512, WRITE_SAME_16) == 1) sdkp->ws16 = true;
  if (scsi_report_opcode(sdp, buf, 512, WRITE_SAME) == 1) sdkp->ws10 = true;
}

// Whether the disk takes SECURITY PROTOCOL IN and OUT.
void sd_read_security(struct scsi_disk *sdkp, unsigned char *buf) {
  struct scsi_device *sdp = sdkp->device;
  if (!sdp->security_supported) return;
  if (scsi_report_opcode(sdp, buf, 512, SECURITY_PROTOCOL_IN) == 1 &&
      scsi_report_opcode(sdp, buf, 512, SECURITY_PROTOCOL_OUT) == 1)
    sdkp->security = true;
}

} // namespace

namespace {

// Whether the Block Limits page's optimal transfer size can size requests.
bool sd_validate_opt_xfer_size(struct scsi_disk *sdkp, u32 dev_max) {
  u32 opt = sdkp->opt_xfer_blocks, ss = sdkp->device->sector_size;
  u64 bytes = (u64)opt * ss;
  if (!opt) return false;
  if (opt > dev_max) {
    if (sdkp->first_scan)
      sd_printk(KERN_WARNING, sdkp, "Optimal transfer size %u logical blocks > dev_max (%u logical blocks)\n", opt,
                dev_max);
    return false;
  }
  if (opt > SD_MAX_WS10_BLOCKS) {
    if (sdkp->first_scan)
      sd_printk(KERN_WARNING, sdkp, "Optimal transfer size %u logical blocks > sd driver limit (%u logical blocks)\n",
                opt, SD_MAX_WS10_BLOCKS);
    return false;
  }
  if (bytes < PAGE_SIZE) {
    if (sdkp->first_scan)
      sd_printk(KERN_WARNING, sdkp, "Optimal transfer size %u bytes < PAGE_SIZE (%u bytes)\n", (u32)bytes,
                (u32)PAGE_SIZE);
    return false;
  }
  if (sdkp->physical_block_size && bytes % sdkp->physical_block_size) {
    if (sdkp->first_scan)
      sd_printk(KERN_WARNING, sdkp,
                "Optimal transfer size %u bytes not a multiple of physical block size (%u bytes)\n", (u32)bytes,
                sdkp->physical_block_size);
    return false;
  }
  if (sdkp->first_scan) sd_printk(KERN_INFO, sdkp, "Optimal transfer size %u bytes\n", (u32)bytes);
  return true;
}

} // namespace

struct scsi_disk *scsi_disk_of(struct gendisk *disk) { return (struct scsi_disk *)disk->driver_data; }

// Asks the drive for everything again and updates record, queue and capacity. It returns 0 even
// when the device is offline or memory is short, and the old settings then stand. The order of the
// calls matters: capacity sets the block size the limits need, provisioning comes before limits,
// and write protection before the cache type.
int sd_revalidate(struct gendisk *disk) {
  struct scsi_disk *sdkp = scsi_disk_of(disk);
  struct scsi_device *sdp = sdkp->device;
  struct request_queue *q = sdp->request_queue;
  if (!scsi_device_online(sdp)) return 0;
  auto *buf = (unsigned char *)kmalloc(512, GFP_KERNEL);
  if (!buf) {
    sd_printk(KERN_WARNING, sdkp, "sd_revalidate_disk: Memory allocation failure.\n");
    return 0;
  }
  u64 old_capacity = sdkp->capacity;
  sd_spinup(sdkp);
  // Without a medium the questions would fail, so only the queue limits are recomputed. The
  // capacity published below is then the 0 stored when a removable medium was found missing.
  if (sdkp->media_present) {
    sd_read_capacity(sdkp, buf);
    blk_queue_flag_clear(QUEUE_FLAG_SOLID_STATE, q);
    blk_queue_flag_set(QUEUE_FLAG_ENTROPY_SOURCE, q);
    if (sdp->try_vpd_pages || (sdp->scsi_level >= 5 && !sdp->skip_vpd_pages)) {
      sd_read_block_provisioning(sdkp, buf);
      sd_read_block_limits(sdkp, buf);
      sd_read_block_characteristics(sdkp, buf);
    }
    sd_print_capacity(sdkp, old_capacity);
    sd_read_write_protect(sdkp, buf);
    sd_read_cache_type(sdkp, buf);
    sd_read_app_tag_own(sdkp, buf);
    sd_read_write_same(sdkp, buf);
    sd_read_security(sdkp, buf);
  }
  // FUA is offered only along with a write-back cache; with write-through, each completed write is
  // already on the medium.
  blk_queue_write_cache(q, sdkp->WCE, sdkp->WCE && sdkp->DPOFUA);
  // The widest count a CDB can carry, 32 bits or 16 bits, reduced by the drive's own maximum if it
  // gave one. With 4096-byte blocks, 0xffff blocks are 524280 sectors, and the larger limit is
  // clamped to what fits 32 bits.
  u32 dev_max = sdp->use_16_for_rw ? 0xffffffffu : 0xffffu;
  dev_max = min_not_zero(dev_max, sdkp->max_xfer_blocks);
  unsigned int shift = sector_shift(sdp);
  u64 dev_sectors = (u64)dev_max << shift;
  q->limits.dev_sectors_cap = dev_sectors > 0xffffffffull ? 0xffffffffu : (u32)dev_sectors;
  u32 rw_max;
  if (sd_validate_opt_xfer_size(sdkp, dev_max)) {
    blk_queue_io_opt(q, sdkp->opt_xfer_blocks * sdp->sector_size);
    rw_max = sdkp->opt_xfer_blocks << shift;
  } else {
    blk_queue_io_opt(q, 0);
    // Without a usable optimal size, requests are held to 2560 sectors (1280 KiB) or the device
    // limit if that is lower.
    rw_max = min_not_zero(q->limits.dev_sectors_cap, 2560u);
  }
  if (rw_max > q->limits.hw_sectors_cap) rw_max = q->limits.hw_sectors_cap;
  // A limit tuned by the administrator survives later revalidations; it is replaced only on the
  // first scan or when it exceeds what the device or host now allows.
  if (sdkp->first_scan || q->limits.sectors_cap > q->limits.dev_sectors_cap ||
      q->limits.sectors_cap > q->limits.hw_sectors_cap)
    q->limits.sectors_cap = rw_max;
  sdkp->first_scan = false;
  // The record counts logical blocks and the disk 512-byte sectors: 1000 blocks of 4096 bytes are
  // published as 8000.
  set_capacity_revalidate_and_notify(disk, sdkp->capacity << shift, false);
  sd_configure_write_same(sdkp);
  kfree(buf);
  return 0;
}

// ---- the "scsi_disk" class and its attributes -------------------------------------------------------------------------

namespace {

// Position is meaning here: bit 1 is WCE and bit 0 is RCD, both when showing and when storing.
// "write back" is index 2, so write cache on and read cache not disabled.
const char *const cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};
// Indexed by the stored SD_LBP_ mode, and a matched name's position is passed back as the mode, so
// the order has to match those constants. zeroing_modes has the same tie to the SD_ZERO_ values.
const char *const lbp_modes[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};
const char *const zeroing_modes[] = {"write", "writesame", "writesame_16_unmap", "writesame_10_unmap"};

struct scsi_disk *to_scsi_disk(struct device *dev) { return container_of(dev, struct scsi_disk, disk_dev); }
bool disk_like(const struct scsi_device *sdp) { return sdp->type == TYPE_DISK || sdp->type == 0x14; }

ssize_t cache_type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  return snprintf(buf, PAGE_SIZE, "%s\n", cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}

// Changes the cache mode in one of two ways. With the prefix "temporary " only the driver's idea
// of the cache changes. Otherwise the drive's caching page is read, altered and written back, and
// a revalidation then reads what the drive really adopted.
ssize_t cache_type_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  struct scsi_device *sdp = sdkp->device;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!disk_like(sdp)) return -EINVAL;
  const char *p = buf;
  bool temporary = strncmp(p, "temporary ", 10) == 0;
  if (temporary) p += 10;
  int ct = sysfs_match_string(cache_types, p);
  if (ct < 0) return -EINVAL;
  bool wce = (ct & 2) != 0, rcd = (ct & 1) != 0;
  if (temporary) {
    // From here on sd_read_cache_type leaves these values alone, so they last as long as the
    // record does.
    sdkp->cache_override = true;
    sdkp->WCE = wce;
    sdkp->RCD = rcd;
    blk_queue_write_cache(sdp->request_queue, sdkp->WCE, sdkp->WCE && sdkp->DPOFUA);
    return (ssize_t)count;
  }
  unsigned char buffer[64];
  struct scsi_mode_data data;
  struct scsi_sense_hdr sshdr;
  if (scsi_mode_sense(sdp, 0x08, 8, buffer, sizeof(buffer), SD_TIMEOUT, sdkp->max_retries, &data, nullptr))
    return -EINVAL;
  int len = data.length - data.header_length - data.block_descriptor_length;
  unsigned int off = data.header_length + data.block_descriptor_length;
  // The page starts behind the header and block descriptors, and byte 2 must lie within both the
  // reply and the 64-byte buffer. With a 4-byte header and an 8-byte descriptor, off is 12.
  if (len < 3 || off + 3 > sizeof(buffer)) return -EINVAL;
  unsigned char *page = buffer + off;
  if (len > (int)(sizeof(buffer) - off)) len = (int)(sizeof(buffer) - off);
  // Only the WCE and RCD bits change, the rest goes back as read: 0x10 with "write back" becomes
  // 0x14. The write cache is not turned on for a write-protected disk.
  page[2] = (u8)((page[2] & ~0x05) | (wce && !sdkp->write_prot ? 0x04 : 0) | (rcd ? 0x01 : 0));
  // In a reply the top bit says the page can be saved, which decides whether the drive is asked to
  // keep the setting over a power cycle. In MODE SELECT the bit is reserved and must be zero, so
  // it is removed once it has been read.
  int sp = (page[0] & 0x80) != 0;
  page[0] &= 0x7f;
  data.device_specific = 0;
  if (scsi_mode_select(sdp, 1, sp, 8, page, len, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr)) {
    if (scsi_sense_valid(&sshdr)) scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
    return -EINVAL;
  }
  sd_revalidate(sdkp->disk);
  return (ssize_t)count;
}

ssize_t fua_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->DPOFUA);
}

ssize_t allow_restart_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->device->allow_restart);
}
ssize_t allow_restart_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_device *sdp = to_scsi_disk(dev)->device;
  bool v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!disk_like(sdp)) return -EINVAL;
  if (kstrtobool(buf, &v)) return -EINVAL;
  sdp->allow_restart = v;
  return (ssize_t)count;
}

ssize_t manage_start_stop_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->device->manage_start_stop);
}
ssize_t manage_start_stop_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  bool v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (kstrtobool(buf, &v)) return -EINVAL;
  to_scsi_disk(dev)->device->manage_start_stop = v;
  return (ssize_t)count;
}

ssize_t protection_type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->protection_type);
}
// Overrides the type used for new reads and writes. It lasts until the next READ CAPACITY(16),
// which stores the type the disk reports.
ssize_t protection_type_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned int v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  if (v <= 3) to_scsi_disk(dev)->protection_type = (u8)v;
  return (ssize_t)count;
}

// Shows what is really in use: a type the host cannot handle reads as "none", the same test
// sd_setup_rw makes for each request.
ssize_t protection_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  unsigned int type = sdkp->protection_type;
  bool host_has = type >= 1 && type <= 3 && (sdkp->device->host->prot_capabilities & (1u << (type - 1)));
  if (!host_has) return snprintf(buf, PAGE_SIZE, "none\n");
  return snprintf(buf, PAGE_SIZE, "%s%u\n", "dif", type);
}

ssize_t app_tag_own_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->ATO);
}
ssize_t thin_provisioning_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)to_scsi_disk(dev)->lbpme);
}

ssize_t provisioning_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", lbp_modes[to_scsi_disk(dev)->provisioning_mode]);
}
// Sets the discard method by name. On a zoned disk discards are switched off whatever name was
// written. A later revalidation that reads the limits page picks the mode anew.
ssize_t provisioning_mode_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  struct scsi_device *sdp = sdkp->device;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (sdp->type == 0x14 || sdkp->zoned == 1) {
    sd_configure_discard(sdkp, SD_LBP_DISABLE);
    return (ssize_t)count;
  }
  if (sdp->type != TYPE_DISK) return -EINVAL;
  int mode = sysfs_match_string(lbp_modes, buf);
  if (mode < 0) return -EINVAL;
  sd_configure_discard(sdkp, (unsigned int)mode);
  return (ssize_t)count;
}

ssize_t zeroing_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", zeroing_modes[to_scsi_disk(dev)->zeroing_mode]);
}
ssize_t zeroing_mode_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  int mode = sysfs_match_string(zeroing_modes, buf);
  if (mode < 0) return -EINVAL;
  to_scsi_disk(dev)->zeroing_mode = (u8)mode;
  return (ssize_t)count;
}

ssize_t max_write_same_blocks_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", to_scsi_disk(dev)->max_ws_blocks);
}
ssize_t max_write_same_blocks_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                    size_t count) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  struct scsi_device *sdp = sdkp->device;
  unsigned int v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!disk_like(sdp)) return -EINVAL;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  if (v == 0) {
    sdp->no_write_same = true;
  } else if (v <= SD_MAX_WS16_BLOCKS) {
    sdp->no_write_same = false;
    sdkp->max_ws_blocks = v;
  }
  // The value is only a request: sd_configure_write_same may still round it to physical blocks or,
  // for a drive that reported no WRITE SAME, set it back to 0.
  sd_configure_write_same(sdkp);
  return (ssize_t)count;
}

ssize_t max_medium_access_timeouts_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", to_scsi_disk(dev)->max_medium_access_timeouts);
}
// sd_eh_action compares after counting, so 0 and 1 behave alike: the first counted timeout takes
// the disk offline.
ssize_t max_medium_access_timeouts_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                         size_t count) {
  unsigned int v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  to_scsi_disk(dev)->max_medium_access_timeouts = v;
  return (ssize_t)count;
}

ssize_t max_retries_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", to_scsi_disk(dev)->max_retries);
}
ssize_t max_retries_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  int v;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  int err = kstrtoint(buf, 10, &v);
  if (err) return err;
  if (v < -1 || v > SD_MAX_RETRIES) {
    sd_printk(KERN_ERR, sdkp, "max_retries must be between -1 and %d\n", SD_MAX_RETRIES);
    return -EINVAL;
  }
  sdkp->max_retries = v;
  return (ssize_t)count;
}

ssize_t zoned_cap_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  if (sdkp->device->type == 0x14) return snprintf(buf, PAGE_SIZE, "host-managed\n");
  switch (sdkp->zoned) {
    case 1: return snprintf(buf, PAGE_SIZE, "host-aware\n");
    case 2: return snprintf(buf, PAGE_SIZE, "drive-managed\n");
    default: return snprintf(buf, PAGE_SIZE, "none\n");
  }
}

// Builds an attribute from a name whose _show and, for writable ones, _store functions must
// already be defined. The file name is given apart because it can differ, as with "FUA".
#define SD_ATTR_RW(name, file) \
  struct device_attribute_file dev_attr_##name = {{file, 0644}, name##_show, name##_store}
#define SD_ATTR_RO(name, file) struct device_attribute_file dev_attr_##name = {{file, 0444}, name##_show, nullptr}
SD_ATTR_RW(cache_type, "cache_type");
SD_ATTR_RO(fua, "FUA");
SD_ATTR_RW(allow_restart, "allow_restart");
SD_ATTR_RW(manage_start_stop, "manage_start_stop");
SD_ATTR_RW(protection_type, "protection_type");
SD_ATTR_RO(protection_mode, "protection_mode");
SD_ATTR_RO(app_tag_own, "app_tag_own");
SD_ATTR_RO(thin_provisioning, "thin_provisioning");
SD_ATTR_RW(provisioning_mode, "provisioning_mode");
SD_ATTR_RW(zeroing_mode, "zeroing_mode");
SD_ATTR_RW(max_write_same_blocks, "max_write_same_blocks");
SD_ATTR_RW(max_medium_access_timeouts, "max_medium_access_timeouts");
SD_ATTR_RW(max_retries, "max_retries");
SD_ATTR_RO(zoned_cap, "zoned_cap");

struct sysfs_attribute *sd_disk_attrs[] = {
    &dev_attr_cache_type.attr,        &dev_attr_fua.attr,
    &dev_attr_allow_restart.attr,     &dev_attr_manage_start_stop.attr,
    &dev_attr_protection_type.attr,   &dev_attr_protection_mode.attr,
    &dev_attr_app_tag_own.attr,       &dev_attr_thin_provisioning.attr,
    &dev_attr_provisioning_mode.attr, &dev_attr_zeroing_mode.attr,
    &dev_attr_max_write_same_blocks.attr, &dev_attr_max_medium_access_timeouts.attr,
    &dev_attr_max_retries.attr,       &dev_attr_zoned_cap.attr,
    nullptr,
};
const struct sysfs_attribute_group sd_disk_group = {.attrs = sd_disk_attrs};
const struct sysfs_attribute_group *sd_disk_groups[] = {&sd_disk_group, nullptr};

// The last reference to the class node ends the disk: its index, the disk and the record.
void scsi_disk_release(struct device *dev) {
  struct scsi_disk *sdkp = to_scsi_disk(dev);
  ida_free(&sd_index_ida, (unsigned int)sdkp->index);
  if (sdkp->disk) {
    // Requests still in progress end before the disk forgets its record.
    struct request_queue *q = sdkp->disk->queue;
    // sd_probe attaches the queue only after the class node was added, so a probe that failed
    // earlier can arrive here without one.
    if (q) {
      // Freezing waits until no request is in progress, after which no completion can still reach
      // the record through sd_of_cmd. The queue belongs to the SCSI device and is released again
      // at once.
      blk_mq_freeze_queue(q);
      blk_mq_unfreeze_queue(q);
    }
    sdkp->disk->driver_data = nullptr;
    put_disk(sdkp->disk);
  }
  // Balances the reference sd_probe took before initialising the node. The device pointer is read
  // from the record, so the record is freed last.
  put_device(&sdkp->device->sdev_gendev);
  kfree(sdkp);
}

struct device_class sd_disk_class = {
    .name = "scsi_disk",
    .device_groups = sd_disk_groups,
    .device_release = scsi_disk_release,
};

} // namespace

// ---- probe and removal ---------------------------------------------------------------------------------------------

namespace {

// Held while scsi_disk_get looks up a record and takes its references, and while scsi_disk_put
// drops them, so a lookup cannot run between a last put and the end of the record.
// scsi_disk_release can run with it held and must not take it.
DEFINE_MUTEX(sd_ref_mutex);

// The disk's record with references on its class node and SCSI device, or
// null when the disk is being removed.
struct scsi_disk *scsi_disk_get(struct gendisk *disk) {
  mutex_guard m(&sd_ref_mutex);
  struct scsi_disk *sdkp = scsi_disk_of(disk);
  if (!sdkp) return nullptr;
  // The device reference is tried first because it can fail, and then there is nothing to undo.
  if (scsi_device_get(sdkp->device)) return nullptr;
  get_device(&sdkp->disk_dev);
  return sdkp;
}

void scsi_disk_put(struct scsi_disk *sdkp) {
  // Read before the put, since dropping the class node may free the record.
  struct scsi_device *sdp = sdkp->device;
  mutex_guard m(&sd_ref_mutex);
  put_device(&sdkp->disk_dev);
  scsi_device_put(sdp);
}

// No medium any more: a disk that had one has changed; a removable one
// loses its capacity.
void set_media_not_present(struct scsi_disk *sdkp) {
  if (sdkp->media_present) sdkp->device->changed = true;
  if (sdkp->device->removable) {
    sdkp->media_present = 0;
    sdkp->capacity = 0;
  }
}

// Takes the references that sd_release gives back, refreshes a changed medium and then checks
// whether this open is allowed. ret is set ahead of each test to the error that test stands for,
// and a failure drops the references again.
int sd_open(struct bdev *bdev, unsigned int mode) {
  struct gendisk *disk = bdev->bd_gendisk;
  struct scsi_disk *sdkp = disk ? scsi_disk_get(disk) : nullptr;
  if (!sdkp) return -ENXIO;
  struct scsi_device *sdp = sdkp->device;
  int ret = -ENXIO;
  if (!scsi_block_when_processing_errors(sdp)) goto fail;
  {
    // A changed medium is read again before anything trusts the old one.
    bool changed = (sdp->removable || sdkp->write_prot) && bdev_check_media_change(bdev);
    if (changed || test_bit(DISK_STATE_RESCAN_DUE, &disk->state_bits)) sd_revalidate(disk);
  }
  ret = -ENOMEDIUM;
  // A non-blocking open succeeds without a medium, so that tools can still reach the drive, for
  // instance to load one.
  if (sdp->removable && !sdkp->media_present && !(mode & BDEV_MODE_NDELAY)) goto fail;
  ret = -EROFS;
  if (sdkp->write_prot && (mode & BDEV_MODE_WRITE)) goto fail;
  ret = -ENXIO;
  if (!scsi_device_online(sdp)) goto fail;
  // Only the first opener locks the door. Counting comes last, after each test that can fail, so
  // the error path has no count to take back.
  if (atomic_inc_return(&sdkp->openers) == 1 && sdp->removable && scsi_block_when_processing_errors(sdp))
    scsi_set_medium_removal(sdp, SCSI_REMOVAL_PREVENT);
  return 0;
fail:
  scsi_disk_put(sdkp);
  return ret;
}

// The last closer unlocks the door, and the references from sd_open go back. Those references are
// also why the record can be used here without sd_ref_mutex.
void sd_release(struct gendisk *disk, unsigned int) {
  struct scsi_disk *sdkp = scsi_disk_of(disk);
  if (!sdkp) return;
  struct scsi_device *sdp = sdkp->device;
  if (atomic_dec_return(&sdkp->openers) == 0 && sdp->removable && scsi_block_when_processing_errors(sdp))
    scsi_set_medium_removal(sdp, SCSI_REMOVAL_ALLOW);
  scsi_disk_put(sdkp);
}

// Polled by the block layer's media events: a TEST UNIT READY tells
// whether a medium is there; the device's changed flag is the event.
unsigned int sd_check_events(struct gendisk *disk, unsigned int) {
  struct scsi_disk *sdkp = scsi_disk_get(disk);
  if (!sdkp) return 0;
  struct scsi_device *sdp = sdkp->device;
  if (!scsi_device_online(sdp)) {
    set_media_not_present(sdkp);
  } else {
    struct scsi_sense_hdr sshdr;
    // Cleared first because the test may be skipped or return no sense data, and media_not_present
    // would otherwise judge leftover stack contents.
    memset(&sshdr, 0, sizeof(sshdr));
    int r = 0;
    if (scsi_block_when_processing_errors(sdp)) r = scsi_test_unit_ready(sdp, SD_TIMEOUT, sdkp->max_retries, &sshdr);
    // A host byte means the command did not reach the drive properly, so the medium is taken as
    // gone.
    if (host_byte(r)) {
      set_media_not_present(sdkp);
    } else if (!media_not_present(sdkp, &sshdr)) {
      // A medium has appeared where there was none, which is a change as well.
      if (!sdkp->media_present) sdp->changed = true;
      sdkp->media_present = 1;
    }
  }
  unsigned int events = sdp->changed ? DISK_EVENT_MEDIA_CHANGE : 0;
  // Clearing the flag makes each change show up as one event, and it lets sd_setup_rw accept
  // transfers again.
  sdp->changed = false;
  scsi_disk_put(sdkp);
  return events;
}

// The block layer's check comes first and can reject a command not allowed on this block device,
// such as one on a partition. Then the call waits for error recovery, except that a non-blocking
// open is treated differently by the helper.
int sd_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg) {
  struct scsi_disk *sdkp = scsi_disk_of(bdev->bd_gendisk);
  if (!sdkp) return -ENXIO;
  struct scsi_device *sdp = sdkp->device;
  void __user *p = (void __user *)arg;
  int err = scsi_verify_blk_ioctl(bdev, cmd);
  if (err < 0) return err;
  err = scsi_ioctl_block_when_processing_errors(sdp, (int)cmd, (mode & BDEV_MODE_NDELAY) != 0);
  if (err < 0) return err;
  switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
      return scsi_ioctl(sdp, cmd, p);
    default:
      // The generic block-layer commands are tried first; -ENOTTY means the command is not one of
      // them, and the SCSI layer gets it.
      err = scsi_cmd_blk_ioctl(bdev, mode, cmd, p);
      if (err != -ENOTTY) return err;
      return scsi_ioctl(sdp, cmd, p);
  }
}

int sd_getgeo(struct bdev *bdev, struct hd_geometry *geo) {
  struct scsi_disk *sdkp = scsi_disk_of(bdev->bd_gendisk);
  struct scsi_device *sdp = sdkp->device;
  u64 capacity = get_capacity(bdev->bd_gendisk);
  // Starts from 64 heads and 32 sectors per track. A cylinder is then 2048 sectors, so the
  // cylinder count is capacity >> 11. The host's hook, or else the generic SCSI routine, may
  // replace all three.
  int diskinfo[3] = {0x40, 0x20, (int)(capacity >> 11)};
  if (sdp->host->hostt->bios_param) sdp->host->hostt->bios_param(sdp, bdev, capacity, diskinfo);
  else scsicam_bios_param(bdev, capacity, diskinfo);
  geo->heads = (u8)diskinfo[0];
  geo->sectors = (u8)diskinfo[1];
  geo->cylinders = (u16)diskinfo[2];
  return 0;
}

void sd_unlock_native_capacity(struct gendisk *disk) {
  struct scsi_disk *sdkp = scsi_disk_of(disk);
  if (sdkp && sdkp->device->host->hostt->unlock_native_capacity)
    sdkp->device->host->hostt->unlock_native_capacity(sdkp->device);
}

// ---- persistent reservations ------------------------------------------------------------------------------------

// The SCSI reservation type of a block-layer one (0 for none it knows).
u8 sd_pr_type(u32 type) {
  switch (type) {
    case PR_WRITE_EXCLUSIVE: return 0x01;
    case PR_EXCLUSIVE_ACCESS: return 0x03;
    case PR_WRITE_EXCLUSIVE_REG_ONLY: return 0x05;
    case PR_EXCLUSIVE_ACCESS_REG_ONLY: return 0x06;
    case PR_WRITE_EXCLUSIVE_ALL_REGS: return 0x07;
    case PR_EXCLUSIVE_ACCESS_ALL_REGS: return 0x08;
    default: return 0;
  }
}

// PERSISTENT RESERVE OUT with its 24-byte parameter list: 0, or a negative
// error number (-EBADE for a reservation conflict).
int sd_pr_command(struct bdev *bdev, u8 sa, u64 key, u64 sa_key, u8 type, u8 flags) {
  struct scsi_disk *sdkp = scsi_disk_of(bdev->bd_gendisk);
  struct scsi_device *sdp = sdkp->device;
  unsigned char cdb[10] = {PERSISTENT_RESERVE_OUT, sa, type, 0, 0, 0, 0, 0, 24, 0};
  unsigned char data[24] = {};
  put_be64(data, key);
  put_be64(data + 8, sa_key);
  data[20] = flags;
  struct scsi_sense_hdr sshdr;
  memset(&sshdr, 0, sizeof(sshdr));
  int r = scsi_execute_req(sdp, cdb, DMA_TO_DEVICE, data, sizeof(data), &sshdr, SD_TIMEOUT, sdkp->max_retries,
                           nullptr);
  // Zero is success and a negative value is already an error number; only a positive SCSI result
  // needs translating.
  if (r <= 0) return r;
  if (scsi_sense_valid(&sshdr)) {
    sdev_printk(KERN_INFO, sdp, "PR command failed: %d\n", r);
    scsi_print_sense_hdr(sdp, nullptr, &sshdr);
  }
  // The result word is no error number: a refusal must not read as a count.
  if (host_byte(r) == DID_NEXUS_FAILURE || status_byte(r) == SAM_STAT_RESERVATION_CONFLICT) return -EBADE;
  return -EIO;
}

int sd_pr_register(struct bdev *bdev, u64 old_key, u64 new_key, u32 flags) {
  if (flags & ~PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
  // Registrations persist through a power loss.
  return sd_pr_command(bdev, (flags & PR_FL_IGNORE_KEY) ? 0x06 : 0x00, old_key, new_key, 0, 1);
}

int sd_pr_reserve(struct bdev *bdev, u64 key, u32 type, u32 flags) {
  if (flags) return -EOPNOTSUPP;
  return sd_pr_command(bdev, 0x01, key, 0, sd_pr_type(type), 0);
}

int sd_pr_release(struct bdev *bdev, u64 key, u32 type) {
  return sd_pr_command(bdev, 0x02, key, 0, sd_pr_type(type), 0);
}

// Service action 0x04 takes over from the holder of new_key, and 0x05 also aborts that holder's
// commands.
int sd_pr_preempt(struct bdev *bdev, u64 old_key, u64 new_key, u32 type, bool abort) {
  return sd_pr_command(bdev, abort ? 0x05 : 0x04, old_key, new_key, sd_pr_type(type), 0);
}

int sd_pr_clear(struct bdev *bdev, u64 key) { return sd_pr_command(bdev, 0x03, key, 0, 0, 0); }

const struct disk_resv_ops sd_pr_ops = {
    .resv_register = sd_pr_register,
    .resv_reserve = sd_pr_reserve,
    .resv_release = sd_pr_release,
    .resv_preempt = sd_pr_preempt,
    .resv_clear = sd_pr_clear,
};

const struct disk_ops sd_fops = {
    .open = sd_open,
    .release = sd_release,
    .ioctl = sd_ioctl,
    .ioctl_32bit = sd_ioctl,
    .check_events = sd_check_events,
    .unlock_native_capacity = sd_unlock_native_capacity,
    .revalidate_disk = sd_revalidate,
    .getgeo = sd_getgeo,
    .reservation_ops = &sd_pr_ops,
};

void sd_rescan(struct device *dev) {
  auto *sdkp = (struct scsi_disk *)dev_get_drvdata(dev);
  if (!sdkp) return;
  // The SCSI values are read first, then the block device's size is brought into line with the new
  // capacity.
  sd_revalidate(sdkp->disk);
  revalidate_disk_size(sdkp->disk, true);
}

// Builds the record, disk and class node, then makes the disk visible. Until device_initialize
// each failure frees by hand what exists so far; after it the record belongs to the node, and
// put_device lets scsi_disk_release free index, disk, device reference and record together.
int sd_probe(struct device *dev) {
  struct scsi_device *sdp = to_scsi_device(dev);
  if (sdp->type != TYPE_DISK && sdp->type != 0x07 && sdp->type != TYPE_RBC) return -ENODEV;
  auto *sdkp = (struct scsi_disk *)kzalloc(sizeof(struct scsi_disk), GFP_KERNEL);
  if (!sdkp) return -ENOMEM;
  struct gendisk *gd = alloc_disk(SD_MINORS);
  if (!gd) {
    kfree(sdkp);
    return -ENOMEM;
  }
  int index = ida_alloc(&sd_index_ida, GFP_KERNEL);
  if (index < 0) {
    sdev_printk(KERN_WARNING, sdp, "sd_probe: memory exhausted.\n");
    put_disk(gd);
    kfree(sdkp);
    return -ENOMEM;
  }
  if (sd_format_disk_name("sd", index, gd->name, DISK_NAME_LEN)) {
    sdev_printk(KERN_WARNING, sdp, "SCSI disk (sd) name length exceeded.\n");
    ida_free(&sd_index_ida, (unsigned int)index);
    put_disk(gd);
    kfree(sdkp);
    return -EINVAL;
  }
  sdkp->device = sdp;
  sdkp->driver = &sd_template;
  sdkp->disk = gd;
  sdkp->index = index;
  sdkp->max_retries = SD_MAX_RETRIES;
  sdkp->max_medium_access_timeouts = 2;
  sdkp->media_present = 1;
  sdkp->first_scan = true;
  // A timeout already set on the queue, such as by the host driver, is kept. Optical-memory
  // devices (type 0x07) get their own default.
  if (!sdp->request_queue->rq_timeout)
    blk_queue_rq_timeout(sdp->request_queue, sdp->type == 0x07 ? SD_MOD_TIMEOUT : SD_TIMEOUT);
  // A valid size must be in place before the first sd_revalidate, which computes sector_shift even
  // if no capacity could be read.
  sdp->sector_size = 512;
  // Must come before the node can be released, because scsi_disk_release drops this reference on
  // the failure path as well.
  get_device(dev);  // the class node holds the SCSI device until its release
  device_initialize(&sdkp->disk_dev);
  sdkp->disk_dev.parent = dev;
  sdkp->disk_dev.class_ = &sd_disk_class;
  dev_set_name(&sdkp->disk_dev, "%s", dev_name(dev));
  int err = device_add(&sdkp->disk_dev);
  if (err) {
    put_device(&sdkp->disk_dev);
    return err;
  }
  dev_set_drvdata(dev, sdkp);
  gd->major = (int)sd_major(index);
  gd->base_minor = (int)sd_first_minor(index);
  gd->minor_count = SD_MINORS;
  gd->ops = &sd_fops;
  gd->driver_data = sdkp;
  // sd_revalidate reaches the queue through the disk when it sets the discard and WRITE SAME
  // limits, so the queue is attached before the first call.
  gd->queue = sdp->request_queue;
  // Size and limits are known before device_add_disk announces the disk and readers of its
  // partition table arrive.
  sd_revalidate(gd);
  gd->flags |= DISK_EXT_NUMBERS;
  if (sdp->removable) {
    gd->flags |= DISK_REMOVABLE;
    gd->event_caps = DISK_EVENT_MEDIA_CHANGE;
    // Only removable disks are polled for media events, through sd_check_events.
    gd->event_modes = DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT;
  }
  device_add_disk(dev, gd, nullptr);
  sd_revalidate(gd);
  sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdp->removable ? "removable " : "");
  return 0;
}

// SYNCHRONIZE CACHE(10) as a power-management request: 0, or -ENODEV, -EBUSY or -EIO.
int sd_sync_cache(struct scsi_disk *sdkp, struct scsi_sense_hdr *sshdr) {
  struct scsi_device *sdp = sdkp->device;
  if (!scsi_device_online(sdp)) return -ENODEV;
  struct scsi_sense_hdr local;
  if (!sshdr) sshdr = &local;
  int r = 0;
  for (int i = 0; i < 3; i++) {
    unsigned char cdb[10] = {SYNCHRONIZE_CACHE};
    memset(sshdr, 0, sizeof(*sshdr));
    // Flagged as a power-management request so that it gets through while the device is being
    // suspended and ordinary requests are held back.
    r = __scsi_execute(sdp, cdb, DMA_NONE, nullptr, 0, nullptr, sshdr,
                       (int)sdp->request_queue->rq_timeout * 2, sdkp->max_retries, 0, RQF_PM, nullptr);
    if (r == 0) break;
  }
  if (!r) return 0;
  sd_printk(KERN_INFO, sdkp, "Synchronize Cache(10) failed: Result: hostbyte=0x%02x driverbyte=0x%02x\n",
            host_byte(r), driver_byte(r));
  if (scsi_sense_valid(sshdr)) {
    scsi_print_sense_hdr(sdp, disk_name(sdkp), sshdr);
    // Failures that need not stop a suspend: no medium, a drive without the command, and access
    // not authorized, as on a locked encrypting drive.
    if (sshdr->asc == 0x3a || sshdr->asc == 0x20 || (sshdr->asc == 0x74 && sshdr->ascq == 0x71)) return 0;
  }
  switch (host_byte(r)) {
    // The device cannot be reached any more, so there is no cache left to save. The next group are
    // passing conditions, reported as busy so that the caller can try again.
    case DID_NO_CONNECT:
    case DID_BAD_TARGET: return 0;
    case DID_BUS_BUSY:
    case DID_SOFT_ERROR:
    case DID_IMM_RETRY:
    case DID_REQUEUE: return -EBUSY;
    default: return -EIO;
  }
}

int sd_start_stop_device(struct scsi_disk *sdkp, bool start) {
  struct scsi_device *sdp = sdkp->device;
  unsigned char cdb[6] = {START_STOP, 0, 0, 0, (u8)(start ? 1 : 0), 0};
  // Drives that work by power conditions are told "active" with the start bit (0x11) or "standby"
  // (0x30) instead of a bare start bit.
  if (sdp->start_stop_pwr_cond) cdb[4] = start ? 0x11 : 0x30;
  if (!scsi_device_online(sdp)) return -ENODEV;
  struct scsi_sense_hdr sshdr;
  memset(&sshdr, 0, sizeof(sshdr));
  int r = __scsi_execute(sdp, cdb, DMA_NONE, nullptr, 0, nullptr, &sshdr, SD_TIMEOUT, sdkp->max_retries, 0, RQF_PM,
                         nullptr);
  if (!r) return 0;
  sd_printk(KERN_INFO, sdkp, "Start/Stop Unit failed: Result: hostbyte=0x%02x driverbyte=0x%02x\n",
            host_byte(r), driver_byte(r));
  if (scsi_sense_valid(&sshdr)) {
    scsi_print_sense_hdr(sdp, disk_name(sdkp), &sshdr);
    if (sshdr.asc == 0x3a) return 0;
  }
  return -EIO;
}

// Flushes the write cache first and only then stops the motor, since a stopped drive could lose
// what it had not written. On a restart the drive keeps running, because it will be needed at
// once. sd_remove calls this too.
void sd_shutdown(struct device *dev) {
  auto *sdkp = (struct scsi_disk *)dev_get_drvdata(dev);
  if (!sdkp) return;
  if (sdkp->WCE && sdkp->media_present) {
    sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
    sd_sync_cache(sdkp, nullptr);
  }
  if (system_state != SYSTEM_RESTART && sdkp->device->manage_start_stop) {
    sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
    sd_start_stop_device(sdkp, false);
  }
}

// Shared by both kinds of suspend. A failed flush stops the suspend, because cached data could be
// lost; a failed stop does so only at run time, while a system suspend goes ahead.
int sd_suspend_common(struct device *dev, bool ignore_stop_errors) {
  auto *sdkp = (struct scsi_disk *)dev_get_drvdata(dev);
  if (!sdkp) return 0;
  int ret = 0;
  if (sdkp->WCE && sdkp->media_present) {
    struct scsi_sense_hdr sshdr;
    sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
    ret = sd_sync_cache(sdkp, &sshdr);
    if (ret) {
      // Tested before the sense data is looked at, because sd_sync_cache returns this without
      // having filled it.
      if (ret == -ENODEV) return 0;  // the device is gone: nothing left to flush
      // A drive that rejects the flush as an illegal request would do so each time and would
      // otherwise block suspending for good.
      if (!(scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST)) return ret;
      ret = 0;
    }
  }
  if (sdkp->device->manage_start_stop) {
    sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
    ret = sd_start_stop_device(sdkp, false);
    if (ignore_stop_errors) ret = 0;
  }
  return ret;
}

int sd_suspend_system(struct device *dev) { return sd_suspend_common(dev, true); }
int sd_suspend_runtime(struct device *dev) { return sd_suspend_common(dev, false); }

// Undoes the stop of sd_suspend_common, so it acts only if the driver manages starting and
// stopping for this device.
int sd_resume(struct device *dev) {
  auto *sdkp = (struct scsi_disk *)dev_get_drvdata(dev);
  if (!sdkp || !sdkp->device->manage_start_stop) return 0;
  sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
  return sd_start_stop_device(sdkp, true);
}

const struct dev_pm_ops sd_pm_ops = {
    .suspend = sd_suspend_system,
    .resume = sd_resume,
    .poweroff = sd_suspend_system,
    .restore = sd_resume,
    .runtime_suspend = sd_suspend_runtime,
    .runtime_resume = sd_resume,
};

// Takes the attributes away first, then the disk so that no new requests come, and only then
// flushes and stops the drive. The last put drops the reference from device_initialize; if the
// disk is still open, the record lives until sd_release.
void sd_remove(struct device *dev) {
  auto *sdkp = (struct scsi_disk *)dev_get_drvdata(dev);
  if (!sdkp) return;
  device_del(&sdkp->disk_dev);
  del_gendisk(sdkp->disk);
  sd_shutdown(dev);
  mutex_lock(&sd_ref_mutex);
  // From here on rescan and the power-management calls find no record and do nothing.
  dev_set_drvdata(dev, nullptr);
  mutex_unlock(&sd_ref_mutex);
  put_device(&sdkp->disk_dev);
}

} // namespace

struct scsi_driver sd_template = {
    .gendrv = {.name = "sd",
               .probe_mode = PROBE_PREFER_ASYNCHRONOUS,
               .probe = sd_probe,
               .remove = sd_remove,
               .shutdown = sd_shutdown,
               .pm = &sd_pm_ops},
    .rescan = sd_rescan,
    .init_command = sd_init_command,
    .uninit_command = sd_uninit_command,
    .done = sd_done,
    .eh_action = sd_eh_action,
    .eh_reset = sd_eh_reset,
};

namespace {

void *sd_cdb_alloc(gfp_t flags, void *) { return kmem_cache_alloc(sd_cdb_cache, flags); }

// Numbers of the sd majors that no disk has: nothing to find, and no module to ask for.
struct kobject *sd_default_probe(dev_t, int *, void *) { return nullptr; }
void sd_cdb_free(void *p, void *) { kmem_cache_free(sd_cdb_cache, p); }

// Sets things up in the order they are needed and undoes them in reverse on failure. The driver is
// registered last, because probing can begin at once and uses the majors, the class and the pools.
int sd_driver_init() {
  int majors = 0;
  static u16 registered;
  for (int i = 0; i < 16; i++) {
    // A major taken by someone else is skipped, and one success is enough to go on. The bit mask
    // remembers which were obtained, so that the undo step leaves the others alone.
    if (register_blkdev(major_of_slot(i), "sd") != 0) continue;
    majors++;
    registered |= (u16)(1u << i);
    blk_register_region(MKDEV(major_of_slot(i), 0), 1ul << MINORBITS, nullptr, sd_default_probe, nullptr, nullptr);
  }
  if (!majors) return -ENODEV;
  // Captures nothing, which works because registered is static and can be named inside it
  // directly.
  auto undo_majors = [] {
    for (int i = 0; i < 16; i++) {
      if (!(registered & (1u << i))) continue;
      blk_unregister_region(MKDEV(major_of_slot(i), 0), 1ul << MINORBITS);
      unregister_blkdev(major_of_slot(i), "sd");
    }
    registered = 0;
  };
  int err = class_register(&sd_disk_class);
  if (err) {
    undo_majors();
    return err;
  }
  auto undo_class = [&] {
    class_unregister(&sd_disk_class);
    undo_majors();
  };
  // 32 bytes is the length of the CDB that sd_build_rw32_cdb fills.
  sd_cdb_cache = kmem_cache_create("sd_ext_cdb", 32, 0, 0, nullptr);
  if (!sd_cdb_cache) {
    pr_err("sd: can't init extended cdb cache\n");
    undo_class();
    return -ENOMEM;
  }
  // Two elements are held in reserve, which lets at least a couple of commands proceed when the
  // allocator has nothing to give.
  sd_cdb_pool = mempool_create(2, sd_cdb_alloc, sd_cdb_free, nullptr);
  if (!sd_cdb_pool) {
    pr_err("sd: can't init extended cdb pool\n");
    kmem_cache_destroy(sd_cdb_cache);
    undo_class();
    return -ENOMEM;
  }
  // The last argument is the page order: 0 means single pages, which hold the 24-byte unmap list
  // or one block of up to 4096 bytes.
  sd_page_pool = mempool_create(2, mempool_alloc_pages, mempool_free_pages, (void *)0);
  if (!sd_page_pool) {
    pr_err("sd: can't init discard page pool\n");
    mempool_destroy(sd_cdb_pool);
    kmem_cache_destroy(sd_cdb_cache);
    undo_class();
    return -ENOMEM;
  }
  err = scsi_register_driver(&sd_template.gendrv);
  if (err) {
    mempool_destroy(sd_page_pool);
    mempool_destroy(sd_cdb_pool);
    kmem_cache_destroy(sd_cdb_cache);
    undo_class();
  }
  return err;
}

} // namespace

device_initcall(sd_driver_init);
