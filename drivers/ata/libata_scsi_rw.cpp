// Reads and writes from SCSI to ATA: decoding the CDB, choosing the ATA
// command for the device, building its taskfile, and turning ATA status and
// error registers into sense data.
#include "nolvo/ata.h"
#include "nolvo/printk.h"

namespace {

// Index: base + FUA*4 + LBA48*2 + write; base 0 PIO multiple, 8 PIO, 16 DMA.
constexpr u8 ata_rw_cmds[24] = {
    0xc4, 0xc5, 0x29, 0x39, 0, 0, 0, 0xce,  // PIO multiple
    0x20, 0x30, 0x24, 0x34, 0, 0, 0, 0,     // PIO
    0xc8, 0xca, 0x25, 0x35, 0, 0, 0, 0x3d,  // DMA
};

// Choose protocol and command for the taskfile's flags; -1 when the device
// has no such command.
int set_rwcmd_protocol(struct ata_device *dev, struct ata_taskfile *tf) {
  bool fua = tf->flags & ATA_TFLAG_FUA;
  bool lba48 = tf->flags & ATA_TFLAG_LBA48;
  bool write = tf->flags & ATA_TFLAG_WRITE;
  unsigned int base;
  if ((dev->flags & ATA_DFLAG_PIO) || (lba48 && (dev->link->ap->flags & ATA_FLAG_PIO_LBA48))) {
    tf->protocol = ATA_PROT_PIO;
    base = dev->multi_count ? 0 : 8;
  } else {
    tf->protocol = ATA_PROT_DMA;
    base = 16;
  }
  u8 cmd = ata_rw_cmds[base + (fua ? 4 : 0) + (lba48 ? 2 : 0) + (write ? 1 : 0)];
  if (!cmd)
    return -1;
  tf->command = cmd;
  return 0;
}

u32 get_be(const u8 *p, unsigned int n) {
  u32 v = 0;
  for (unsigned int i = 0; i < n; i++)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

int ata_build_rw_taskfile(struct ata_taskfile *tf, struct ata_device *dev, u64 block, u32 n_block,
                          unsigned int tf_flags, unsigned int tag, int prio_class) {
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf->flags |= tf_flags;
  if (ata_ncq_usable(dev) && tag != ATA_TAG_INTERNAL) {
    if (!ata_lba_48_ok(block, n_block))
      return -ERANGE;
    tf->protocol = ATA_PROT_NCQ;
    tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
    tf->command = (tf->flags & ATA_TFLAG_WRITE) ? 0x61 : 0x60;
    tf->nsect = (u8)(tag << 3);
    tf->hob_feature = (u8)(n_block >> 8);
    tf->feature = (u8)n_block;
    tf->hob_lbah = (u8)(block >> 40);
    tf->hob_lbam = (u8)(block >> 32);
    tf->hob_lbal = (u8)(block >> 24);
    tf->lbah = (u8)(block >> 16);
    tf->lbam = (u8)(block >> 8);
    tf->lbal = (u8)block;
    tf->device = 0x40;
    if (tf->flags & ATA_TFLAG_FUA)
      tf->device |= 0x80;
    if ((dev->flags & ATA_DFLAG_NCQ_PRIO) && prio_class == 1)
      tf->hob_nsect |= 0x80;
    return 0;
  }
  if (dev->flags & ATA_DFLAG_LBA) {
    tf->flags |= ATA_TFLAG_LBA;
    // A FUA command exists only in 48-bit form: a disk that has it takes
    // that form even for a range 28 bits can say.
    bool fua48 = (tf->flags & ATA_TFLAG_FUA) && (dev->flags & ATA_DFLAG_LBA48);
    if (!fua48 && ata_lba_28_ok(block, n_block)) {
      tf->device |= (u8)((block >> 24) & 0xf);
    } else if (ata_lba_48_ok(block, n_block)) {
      if (!(dev->flags & ATA_DFLAG_LBA48))
        return -ERANGE;
      tf->flags |= ATA_TFLAG_LBA48;
      tf->hob_nsect = (u8)(n_block >> 8);
      tf->hob_lbah = (u8)(block >> 40);
      tf->hob_lbam = (u8)(block >> 32);
      tf->hob_lbal = (u8)(block >> 24);
    } else {
      return -ERANGE;
    }
    if (set_rwcmd_protocol(dev, tf) < 0)
      return -EINVAL;
    tf->nsect = (u8)n_block;
    tf->lbah = (u8)(block >> 16);
    tf->lbam = (u8)(block >> 8);
    tf->lbal = (u8)block;
    tf->device |= 0x40;
    return 0;
  }
  if (!ata_lba_28_ok(block, n_block))
    return -ERANGE;
  if (set_rwcmd_protocol(dev, tf) < 0)
    return -EINVAL;
  if (ata_tf_set_chs(tf, dev, block))
    return -ERANGE;
  tf->nsect = (u8)n_block;
  return 0;
}

int ata_tf_set_chs(struct ata_taskfile *tf, const struct ata_device *dev, u64 block) {
  // A device without a geometry has no block to name this way.
  if (!dev->sectors || !dev->heads)
    return -ERANGE;
  u32 b = (u32)block;
  u32 track = b / dev->sectors;
  u32 cyl = track / dev->heads;
  u32 head = track % dev->heads;
  u32 sect = b % dev->sectors + 1;
  if (cyl >> 16 || head >> 4 || sect >> 8 || !sect)
    return -ERANGE;
  tf->lbal = (u8)sect;
  tf->lbam = (u8)cyl;
  tf->lbah = (u8)(cyl >> 8);
  tf->device |= (u8)head;
  return 0;
}

int ata_scsi_rw_decode(const u8 *cdb, unsigned int cdb_len, u64 *block, u32 *n_block, unsigned int *tf_flags) {
  *tf_flags = 0;
  switch (cdb[0]) {
    case 0x0a:
      *tf_flags |= ATA_TFLAG_WRITE;
      [[fallthrough]];
    case 0x08:
      if (cdb_len < 6)
        return -1 - 5;
      *block = ((u64)(cdb[1] & 0x1f) << 16) | ((u64)cdb[2] << 8) | cdb[3];
      // A count of 0 in the 6-byte form means 256 blocks.
      *n_block = cdb[4] ? cdb[4] : 256;
      return 0;
    case 0x2a:
      *tf_flags |= ATA_TFLAG_WRITE;
      [[fallthrough]];
    case 0x28:
      if (cdb_len < 10)
        return -1 - 9;
      *block = get_be(cdb + 2, 4);
      *n_block = get_be(cdb + 7, 2);
      break;
    case 0x8a:
      *tf_flags |= ATA_TFLAG_WRITE;
      [[fallthrough]];
    case 0x88:
      if (cdb_len < 16)
        return -1 - 15;
      *block = ((u64)get_be(cdb + 2, 4) << 32) | get_be(cdb + 6, 4);
      *n_block = get_be(cdb + 10, 4);
      break;
    default:
      return -1 - 0;
  }
  if (cdb[1] & 0x08)
    *tf_flags |= ATA_TFLAG_FUA;
  return 0;
}

void ata_sense_from_status(unsigned int id, u8 status, u8 error, u8 *sk, u8 *asc, u8 *ascq, bool verbose) {
  // An entry of the error table matches when all its bits are set.
  static const u8 err_table[][4] = {
      {0xd1, 0x0b, 0x00, 0x00}, {0xd0, 0x0b, 0x00, 0x00}, {0x61, 0x04, 0x00, 0x00}, {0x84, 0x0b, 0x47, 0x00},
      {0x37, 0x02, 0x04, 0x00}, {0x09, 0x02, 0x04, 0x00}, {0x01, 0x03, 0x13, 0x00}, {0x02, 0x04, 0x00, 0x00},
      {0x08, 0x02, 0x04, 0x00}, {0x10, 0x05, 0x21, 0x00}, {0x20, 0x06, 0x28, 0x00}, {0x40, 0x03, 0x11, 0x04},
      {0x80, 0x03, 0x11, 0x04},
  };
  // An entry of the status table matches when any of its bits is set.
  static const u8 stat_table[][4] = {
      {0x80, 0x0b, 0x47, 0x00}, {0x40, 0x05, 0x21, 0x04}, {0x20, 0x04, 0x44, 0x00},
      {0x08, 0x0b, 0x47, 0x00}, {0x04, 0x01, 0x11, 0x00},
  };
  const u8 *hit = nullptr;
  if (!(status & 0x80) && error) {
    for (const auto &e : err_table)
      if ((e[0] & error) == e[0]) {
        hit = e;
        break;
      }
  }
  if (!hit)
    for (const auto &e : stat_table)
      if (e[0] & status) {
        hit = e;
        break;
      }
  static const u8 fallback[4] = {0, 0x0b, 0x00, 0x00};
  if (!hit)
    hit = fallback;
  *sk = hit[1];
  *asc = hit[2];
  *ascq = hit[3];
  if (verbose)
    pr_err("ata%u: translated ATA stat/err 0x%02x/%02x to SCSI SK/ASC/ASCQ 0x%x/%02x/%02x\n", id, status, error, *sk,
           *asc, *ascq);
}

u64 ata_tf_block_addr(const struct ata_taskfile *tf, struct ata_device *dev) {
  if (tf->flags & ATA_TFLAG_LBA) {
    u64 block = (u64)tf->lbal | ((u64)tf->lbam << 8) | ((u64)tf->lbah << 16);
    if (tf->flags & ATA_TFLAG_LBA48)
      block |= ((u64)tf->hob_lbal << 24) | ((u64)tf->hob_lbam << 32) | ((u64)tf->hob_lbah << 40);
    else
      block |= (u64)(tf->device & 0xf) << 24;
    return block;
  }
  u32 cyl = tf->lbam | (tf->lbah << 8);
  u32 head = tf->device & 0xf;
  u32 sect = tf->lbal;
  if (!sect) {
    ata_dev_warn(dev, "device reported invalid CHS sector 0\n");
    return ~0ull;
  }
  return ((u64)cyl * dev->heads + head) * dev->sectors + sect - 1;
}
