// SCSI commands for ATA devices: the SCSI host's queue-command entry, the
// choice between translating, sending as an ATAPI packet and answering
// without the device, the translations into ATA taskfiles, and the SCSI
// status and sense data an ATA command's outcome gives.
#include "nolvo/ata.h"
#include "nolvo/blk_request.h"
#include "nolvo/iocontext.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
// Turns SCSI commands into ATA or ATAPI commands and their outcome back into SCSI status and sense
// data. ata_scsi_queuecmd takes the port lock, finds the device and calls ata_scsi_dispatch, which
// picks a translator or falls back to ata_scsi_emulate. translate claims a command slot, lets the
// translator fill the taskfile and submits it; on completion complete_fn sets the result and
// qc_done ends the command. A translator returns 0 when the taskfile is ready to send and 1 when
// cmd->result is already set and nothing is to be sent.
#define MODULE_PARAM_PREFIX "libata."
// Lets opcode 0x85 reach an ATAPI device as a plain ATA command instead of a packet; it also
// changes what atapi_cmd_type returns for 0x85 and 0xa1.
bool atapi_passthru16 = true;
module_param_named(atapi_passthru16, atapi_passthru16, bool, 0444);
// Gates commands 0x5c to 0x5f in pass_thru_xlat. security_xlat builds the same commands without
// asking it.
bool ata_allow_tpm;
module_param_named(allow_tpm, ata_allow_tpm, bool, 0444);

namespace {

constexpr int SENSE_RESULT = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;

typedef unsigned int (*xlat_fn)(struct ata_queued_cmd *qc);

// Reads n big-endian bytes, at most 4 without losing the top ones: 0x12 0x34 gives 0x1234.
u32 be(const u8 *p, unsigned int n) {
  u32 v = 0;
  for (unsigned int i = 0; i < n; i++)
    v = (v << 8) | p[i];
  return v;
}
u64 be64(const u8 *p) { return ((u64)be(p, 4) << 32) | be(p + 4, 4); }

// Never returns 0, so callers can divide by the result.
unsigned int sect_size_of(struct scsi_command *cmd) {
  unsigned int s = cmd->device ? cmd->device->sector_size : 0;
  return s ? s : ATA_SECT_SIZE;
}

// TRIM needs ATA-7 or later (word 80 bits 7-14; bit 15 names no version).
bool has_trim(const u16 *id) { return id[80] != 0xffff && (id[80] & 0x7f80u) && (id[169] & 1); }

// Answered with sense data: the translation returns 1.
unsigned int fail(struct ata_queued_cmd *qc, u8 sk, u8 asc, u8 ascq) {
  ata_scsi_sense_set(qc->dev, qc->scsicmd, sk, asc, ascq);
  return 1;
}
// field is the CDB byte at fault, and bit the bit within it; 0xff means that no bit is named.
unsigned int bad_field(struct ata_queued_cmd *qc, u16 field, u8 bit = 0xff) {
  ata_scsi_bad_field(qc->dev, qc->scsicmd, field, bit);
  return 1;
}
unsigned int out_of_range(struct ata_queued_cmd *qc) { return fail(qc, ILLEGAL_REQUEST, 0x21, 0x00); }
unsigned int param_len_error(struct ata_queued_cmd *qc) { return fail(qc, ILLEGAL_REQUEST, 0x1a, 0x00); }
unsigned int invalid_opcode(struct ata_queued_cmd *qc) { return fail(qc, ILLEGAL_REQUEST, 0x20, 0x00); }
// Invalid field in the parameter list at byte `field` (no bit pointer).
unsigned int bad_param(struct ata_queued_cmd *qc, u16 field) {
  ata_scsi_sense_set(qc->dev, qc->scsicmd, ILLEGAL_REQUEST, 0x26, 0x00);
  scsi_set_sense_field_pointer(qc->scsicmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, field, 0xff, false);
  return 1;
}
unsigned int good(struct ata_queued_cmd *qc) {
  qc->scsicmd->result = SAM_STAT_GOOD;
  return 1;
}

// Byte counts of a command whose transfer the request gives.
void set_pc_nbytes(struct ata_queued_cmd *qc) {
  qc->extrabytes = qc->scsicmd->extra_len;
  qc->nbytes = scsi_bufflen(qc->scsicmd) + qc->extrabytes;
}

// Does not touch the device register, so a 28-bit caller has to place address bits 24 to 27 there
// itself, as verify_xlat does.
void put_lba(struct ata_taskfile *tf, u64 block, bool lba48) {
  tf->lbal = (u8)block;
  tf->lbam = (u8)(block >> 8);
  tf->lbah = (u8)(block >> 16);
  if (lba48) {
    tf->hob_lbal = (u8)(block >> 24);
    tf->hob_lbam = (u8)(block >> 32);
    tf->hob_lbah = (u8)(block >> 40);
  }
}

// Both pointers are copied out first because the slot may be reused once it is released.
void qc_done(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  void (*done)(struct scsi_command *) = qc->scsidone;
  ata_qc_release(qc);
  done(cmd);
}

// ---- sense data from an ATA outcome ----------------------------------------------------------------

void gen_ata_sense(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->result = SENSE_RESULT;
  if (ata_class_disabled(dev->class_)) {
    ata_scsi_sense_set(dev, cmd, NOT_READY, 0x04, 0x21);
    return;
  }
  u8 sk, asc, ascq;
  ata_sense_from_status(qc->ap->print_id, qc->result_tf.command, qc->result_tf.feature, &sk, &asc, &ascq,
                        !qc->ap->ops->error_handler);
  ata_scsi_sense_set(dev, cmd, sk, asc, ascq);
  u64 block = ata_tf_block_addr(&qc->result_tf, dev);
  // ~0ull means the result gives no usable block address, so the information field is left unset.
  if (block != ~0ull)
    scsi_set_sense_information(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, block);
}

// Sense data of a pass-through command: the result registers, in the
// ATA status return descriptor or the fixed-format information bytes.
void gen_passthru_sense(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  const struct ata_taskfile *tf = &qc->result_tf;
  u8 *sb = cmd->sense_buffer;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->result = SENSE_RESULT;
  // 0xa9 covers busy, device fault, data request and error. With none of them set and no err_mask,
  // the sender asked for the registers of a successful command, which go out under RECOVERED ERROR
  // 00/1D.
  if (qc->err_mask || (tf->command & 0xa9)) {
    u8 sk, asc, ascq;
    ata_sense_from_status(qc->ap->print_id, tf->command, tf->feature, &sk, &asc, &ascq, false);
    ata_scsi_sense_set(qc->dev, cmd, sk, asc, ascq);
  } else {
    scsi_build_sense_buffer(1, sb, RECOVERED_ERROR, 0x00, 0x1d);
  }
  bool lba48 = tf->flags & ATA_TFLAG_LBA48;
  // Response codes 0x72 and 0x73 are descriptor format: 8 header bytes, with the length of what
  // follows in sb[7]. An ATA descriptor already present is reused. Otherwise 14 bytes are appended
  // if they fit, so an empty list has its descriptor at byte 8 and sb[7] becomes 14.
  if ((sb[0] & 0x7f) >= 0x72) {
    unsigned int used = 8u + sb[7];
    u8 *desc = const_cast<u8 *>(scsi_sense_desc_find(sb, (int)used, 9));
    if (!desc && used + 14 <= SCSI_SENSE_BUFFERSIZE) {
      desc = sb + used;
      sb[7] = (u8)(sb[7] + 14);
    }
    if (!desc)
      return;
    memset(desc, 0, 14);
    desc[0] = 9;
    desc[1] = 12;
    desc[2] = lba48 ? 0x01 : 0x00;
    desc[3] = tf->feature;
    desc[5] = tf->nsect;
    desc[7] = tf->lbal;
    desc[9] = tf->lbam;
    desc[11] = tf->lbah;
    desc[12] = tf->device;
    desc[13] = tf->command;
    if (lba48) {
      desc[4] = tf->hob_nsect;
      desc[6] = tf->hob_lbal;
      desc[8] = tf->hob_lbam;
      desc[10] = tf->hob_lbah;
    }
  } else {
    sb[3] = tf->feature;
    sb[4] = tf->command;
    sb[5] = tf->device;
    sb[6] = tf->nsect;
    if (lba48) {
      // Fixed format has no room for the high-order bytes. Bit 7 marks a 48-bit command, and bits
      // 6 and 5 say that the high part of the count or of the address was not zero.
      sb[8] |= 0x80;
      if (tf->hob_nsect)
        sb[8] |= 0x40;
      if (tf->hob_lbal || tf->hob_lbam || tf->hob_lbah)
        sb[8] |= 0x20;
    }
    sb[9] = tf->lbal;
    sb[10] = tf->lbam;
    sb[11] = tf->lbah;
  }
}

// The old error scheme names the status and error bits of a failed command.
void dump_status(unsigned int id, const struct ata_taskfile *tf) {
  u8 stat = tf->command, err = tf->feature;
  if (stat & 0x80) {
    pr_warn("ata%u: status=0x%02x { Busy }\n", id, stat);
  } else {
    pr_warn("ata%u: status=0x%02x { %s%s%s%s%s%s%s}\n", id, stat, stat & 0x40 ? "DriveReady " : "",
            stat & 0x20 ? "DeviceFault " : "", stat & 0x10 ? "SeekComplete " : "",
            stat & 0x08 ? "DataRequest " : "", stat & 0x04 ? "CorrectedError " : "", stat & 0x02 ? "Sense " : "",
            stat & 0x01 ? "Error " : "");
  }
  if (err)
    pr_warn("ata%u: error=0x%02x { %s%s%s%s%s%s}\n", id, err, err & 0x04 ? "DriveStatusError " : "",
            err & 0x80 ? (err & 0x04 ? "BadCRC " : "Sector ") : "", err & 0x40 ? "UncorrectableError " : "",
            err & 0x10 ? "SectorIdNotFound " : "", err & 0x02 ? "TrackZeroNotFound " : "",
            err & 0x01 ? "AddrMarkNotFound " : "");
}

// The order of the tests matters. Bit 5 of a pass-through CDB's byte 2 asks for the registers even
// on success, so that case comes first. Sense data marked valid must be kept, so it is tested
// before new sense data would be built.
void xlat_done(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  const u8 *cdb = cmd->cmnd;
  bool pt = cdb[0] == 0x85 || cdb[0] == 0xa1;
  if (pt && ((cdb[2] & 0x20) || qc->err_mask))
    gen_passthru_sense(qc);
  else if (qc->flags & ATA_QCFLAG_SENSE_VALID)
    cmd->result = SAM_STAT_CHECK_CONDITION;
  else if (qc->err_mask)
    gen_ata_sense(qc);
  else
    cmd->result = SAM_STAT_GOOD;
  if (!qc->ap->ops->error_handler && qc->err_mask)
    dump_status(qc->ap->print_id, &qc->result_tf);
  qc_done(qc);
}

// ---- reads, writes, verify, start/stop, flush -----------------------------------------------------------

unsigned int rw_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct request *rq = scsi_cmd_to_rq(cmd);
  u64 block = 0;
  u32 n = 0;
  unsigned int flags;
  int rc = ata_scsi_rw_decode(cmd->cmnd, cmd->cmd_len, &block, &n, &flags);
  // A negative result encodes the CDB byte at fault as -1 - rc: -1 points to byte 0 and -3 to byte
  // 2.
  if (rc < 0)
    return bad_field(qc, (u16)(-1 - rc));
  unsigned int ss = sect_size_of(cmd);
  // The sender of a pass-through request writes its own CDB, so the block count is held against
  // the data supplied; otherwise the device could be told to move more than the buffer holds.
  if (blk_rq_is_passthrough(rq) && n > rq->data_len / ss)
    return bad_field(qc, 0);
  // A zero count moves nothing and is answered as success without reaching the device.
  if (!n)
    return good(qc);
  qc->flags |= ATA_QCFLAG_IO;
  qc->nbytes = n * ss;
  rc = ata_build_rw_taskfile(&qc->tf, qc->dev, block, n, flags, qc->hw_tag, (int)IOPRIO_PRIO_CLASS(rq->ioprio));
  if (rc == -ERANGE)
    return out_of_range(qc);
  if (rc)
    return bad_field(qc, 0);
  return 0;
}

unsigned int verify_xlat(struct ata_queued_cmd *qc) {
  const u8 *cdb = qc->scsicmd->cmnd;
  unsigned int len = qc->scsicmd->cmd_len;
  struct ata_device *dev = qc->dev;
  struct ata_taskfile *tf = &qc->tf;
  u64 block;
  u32 n;
  if (cdb[0] == 0x2f) {
    if (len < 10)
      return bad_field(qc, 9);
    block = be(cdb + 2, 4);
    n = be(cdb + 7, 2);
  } else {
    if (len < 16)
      return bad_field(qc, 15);
    block = be64(cdb + 2);
    n = be(cdb + 10, 4);
  }
  if (!n)
    return good(qc);
  // Subtracting rather than adding avoids wraparound when block is close to 2^64. The first test
  // keeps the subtraction from going below zero.
  if (block > dev->n_sectors || n > dev->n_sectors - block)
    return out_of_range(qc);
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf->protocol = ATA_PROT_NODATA;
  if (dev->flags & ATA_DFLAG_LBA) {
    // The LBA flag lets a failure name its block in the sense data.
    tf->flags |= ATA_TFLAG_LBA;
    // The 28-bit form is tried first. Address bits 24 to 27 go into the low nibble of the device
    // register: block 0x1234567 puts 0x1 there.
    if (ata_lba_28_ok(block, n)) {
      tf->command = 0x40;
      tf->device |= (u8)((block >> 24) & 0xf);
    } else if (ata_lba_48_ok(block, n) && (dev->flags & ATA_DFLAG_LBA48)) {
      tf->command = 0x42;
      tf->flags |= ATA_TFLAG_LBA48;
      tf->hob_nsect = (u8)(n >> 8);
    } else {
      return out_of_range(qc);
    }
    // A count of 256 becomes 0 in this byte, which the 28-bit command takes as 256.
    tf->nsect = (u8)n;
    put_lba(tf, block, tf->flags & ATA_TFLAG_LBA48);
    tf->device |= 0x40;
    return 0;
  }
  // A device without LBA gets a cylinder, head and sector address, or an error if the block cannot
  // be expressed as one.
  if (!ata_lba_28_ok(block, n) || ata_tf_set_chs(tf, dev, block))
    return out_of_range(qc);
  tf->command = 0x40;
  tf->nsect = (u8)n;
  return 0;
}

unsigned int start_stop_xlat(struct ata_queued_cmd *qc) {
  const u8 *cdb = qc->scsicmd->cmnd;
  struct ata_taskfile *tf = &qc->tf;
  if (qc->scsicmd->cmd_len < 5)
    return bad_field(qc, 4);
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf->protocol = ATA_PROT_NODATA;
  // The load/eject bit is refused, as are the power conditions tested next; plain start and stop
  // remain.
  if (cdb[4] & 0x2)
    return bad_field(qc, 4, 1);
  if (cdb[4] & 0xf0)
    return bad_field(qc, 4, 3);
  if (cdb[4] & 0x1) {
    // READ VERIFY of one sector spins the disk up.
    tf->nsect = 1;
    if (qc->dev->flags & ATA_DFLAG_LBA) {
      tf->flags |= ATA_TFLAG_LBA;
      tf->device |= 0x40;
    } else {
      // Sector numbers start at 1 in cylinder, head and sector addressing.
      tf->lbal = 1;
    }
    tf->command = 0x40;
    return 0;
  }
  // While the system powers off, a port with this flag answers success and leaves the disk
  // spinning.
  if (system_state == SYSTEM_POWER_OFF && (qc->ap->flags & ATA_FLAG_NO_POWEROFF_SPINDOWN))
    return good(qc);
  // 0xe0 is STANDBY IMMEDIATE, which spins the disk down.
  tf->command = 0xe0;
  return 0;
}

unsigned int flush_xlat(struct ata_queued_cmd *qc) {
  qc->tf.flags |= ATA_TFLAG_DEVICE;
  qc->tf.protocol = ATA_PROT_NODATA;
  // Devices with 48-bit addressing get FLUSH CACHE EXT (0xea), others FLUSH CACHE (0xe7).
  qc->tf.command = (qc->dev->flags & ATA_DFLAG_LBA48) ? 0xea : 0xe7;
  qc->flags |= ATA_QCFLAG_IO;
  return 0;
}

// ---- ATA pass-through -----------------------------------------------------------------------------

int passthru_protocol(u8 byte) {
  switch ((byte >> 1) & 0xf) {
    case 3:
      return ATA_PROT_NODATA;
    case 4:
    case 5:
      return ATA_PROT_PIO;
    case 6:
    case 10:
    case 11:
      return ATA_PROT_DMA;
    case 12:
      return ATA_PROT_NCQ;
    default:
      return -1;
  }
}

// Lists the commands whose data is counted in the device's logical sectors. Others use 512-byte
// units, so IDENTIFY (0xec) moves 512 bytes even on a disk with 4096-byte sectors.
bool uses_sdev_sector_size(u8 cmd) {
  static const u8 cmds[] = {0x20, 0x24, 0x25, 0x26, 0x29, 0x2a, 0x2b, 0x30, 0x34, 0x35, 0x36, 0x38, 0x39, 0x3a,
                            0x3d, 0x3e, 0x40, 0x42, 0x60, 0x61, 0x87, 0xc4, 0xc5, 0xc8, 0xca, 0xcd, 0xce};
  for (u8 c : cmds)
    if (c == cmd)
      return true;
  return false;
}

// Copies the sender's registers from the 12, 16 or 32-byte CDB into the taskfile, then rejects
// what would not fit this device or port. The f_ values hold byte positions, so that sense data
// points at the right byte for each CDB form.
unsigned int pass_thru_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  struct ata_taskfile *tf = &qc->tf;
  const u8 *cdb = cmd->cmnd;
  bool var = cdb[0] == 0x7f;
  // Where the protocol, length, SET FEATURES feature and command bytes sit.
  u16 f_prot = var ? 10 : 1, f_len = var ? 11 : 2;
  u16 f_feature = cdb[0] == 0x85 ? 4 : var ? 21 : 3, f_cmd = cdb[0] == 0x85 ? 14 : var ? 25 : 9;
  unsigned int need = var ? 32 : cdb[0] == 0x85 ? 16 : 12;
  // Checked before other CDB bytes are read; the pointer names the last byte that the form needs.
  if (cmd->cmd_len < need)
    return bad_field(qc, (u16)(need - 1));
  int prot = passthru_protocol(cdb[f_prot]);
  if (prot < 0)
    return bad_field(qc, f_prot);
  // A transfer length type of 0 means no data, so a command that also has a data direction
  // contradicts itself.
  if (!(cdb[f_len] & 0x3)) {
    if (cmd->sc_data_direction != DMA_NONE)
      return bad_field(qc, f_len);
    if (prot == ATA_PROT_NCQ)
      prot = ATA_PROT_NCQ_NODATA;
  }
  tf->protocol = (u8)prot;
  tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  if (cdb[0] == 0x85) {
    // The high-order registers count only when the extend bit is set.
    if (cdb[1] & 0x01) {
      tf->flags |= ATA_TFLAG_LBA48;
      tf->hob_feature = cdb[3];
      tf->hob_nsect = cdb[5];
      tf->hob_lbal = cdb[7];
      tf->hob_lbam = cdb[9];
      tf->hob_lbah = cdb[11];
    }
    tf->feature = cdb[4];
    tf->nsect = cdb[6];
    tf->lbal = cdb[8];
    tf->lbam = cdb[10];
    tf->lbah = cdb[12];
    tf->device = cdb[13];
    tf->command = cdb[14];
  } else if (cdb[0] == 0xa1) {
    tf->feature = cdb[3];
    tf->nsect = cdb[4];
    tf->lbal = cdb[5];
    tf->lbam = cdb[6];
    tf->lbah = cdb[7];
    tf->device = cdb[8];
    tf->command = cdb[9];
  } else {
    if (cdb[10] & 0x01) {
      tf->flags |= ATA_TFLAG_LBA48;
      tf->hob_feature = cdb[20];
      tf->hob_nsect = cdb[22];
      tf->hob_lbal = cdb[16];
      tf->hob_lbam = cdb[15];
      tf->hob_lbah = cdb[14];
    }
    tf->feature = cdb[21];
    tf->nsect = cdb[23];
    tf->lbal = cdb[19];
    tf->lbam = cdb[18];
    tf->lbah = cdb[17];
    tf->device = cdb[24];
    tf->command = cdb[25];
    tf->auxiliary = be(cdb + 28, 4);
  }
  // A queued command carries its tag in bits 3 to 7 of the count register: tag 5 gives 0x28. The
  // sender cannot know the tag, so its value is replaced.
  if (ata_is_ncq(tf->protocol))
    tf->nsect = (u8)(qc->hw_tag << 3);
  // The device bit follows the device addressed, whatever the sender put in the CDB.
  if (dev->dev_index)
    tf->device |= 0x10;
  else
    tf->device &= (u8)~0x10;
  switch (tf->command) {
    case 0x22:
    case 0x23:
    case 0x32:
    case 0x33:
      // The READ LONG and WRITE LONG commands move one sector plus its check bytes, so the whole
      // buffer is taken as a single sector.
      if (tf->protocol != ATA_PROT_PIO || tf->nsect != 1)
        return bad_field(qc, f_prot);
      qc->sect_size = scsi_bufflen(cmd);
      break;
    default:
      qc->sect_size = uses_sdev_sector_size(tf->command) ? sect_size_of(cmd) : ATA_SECT_SIZE;
      break;
  }
  if (cmd->sc_data_direction == DMA_TO_DEVICE)
    tf->flags |= ATA_TFLAG_WRITE;
  // The result registers answer CK_COND and fill the sense data.
  qc->flags |= ATA_QCFLAG_RESULT_TF;
  set_pc_nbytes(qc);
  if (ata_is_dma(tf->protocol) && !ata_dma_enabled(dev))
    return bad_field(qc, f_prot);
  if (ata_is_ncq(tf->protocol) && !ata_ncq_usable(dev))
    return bad_field(qc, f_prot);
  // The top three bits give the sectors per block as a power of two: 3 means 8. They are valid
  // only for the READ and WRITE MULTIPLE commands, and a value that differs from the device's
  // setting is logged and ignored.
  unsigned int mc = cdb[f_prot] >> 5;
  if (mc) {
    bool multi = tf->command == 0x29 || tf->command == 0x39 || tf->command == 0xc4 || tf->command == 0xc5 ||
                 tf->command == 0xce;
    if (!multi)
      return bad_field(qc, f_prot);
    if ((1u << mc) != dev->multi_count)
      ata_dev_warn(dev, "invalid multi_count %u ignored\n", 1u << mc);
  }
  // SET FEATURES with subcommand 3 changes the device's transfer mode, which would leave the
  // host's own settings for it out of step.
  if (tf->command == 0xef && tf->feature == 0x03)
    return bad_field(qc, f_feature);
  if (tf->command >= 0x5c && tf->command <= 0x5f && !ata_allow_tpm)
    return bad_field(qc, f_cmd);
  return 0;
}

unsigned int var_len_xlat(struct ata_queued_cmd *qc) {
  const u8 *cdb = qc->scsicmd->cmnd;
  // Opcode 0x7f is shared by many commands and told apart by the service action in bytes 8 and 9;
  // 0x1ff0 is the 32-byte ATA pass-through.
  if (qc->scsicmd->cmd_len < 10 || be(cdb + 8, 2) != 0x1ff0)
    return invalid_opcode(qc);
  return pass_thru_xlat(qc);
}

// ---- WRITE SAME with UNMAP: TRIM ----------------------------------------------------------------------

unsigned int write_same_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  struct ata_taskfile *tf = &qc->tf;
  const u8 *cdb = cmd->cmnd;
  unsigned int ss = sect_size_of(cmd);
  // The range list is one sector; a sector beyond the buffer has no TRIM form here.
  if (!ata_dma_enabled(dev) || blk_rq_is_passthrough(scsi_cmd_to_rq(cmd)) || ss > ATA_SCSI_RBUF_BYTES)
    return invalid_opcode(qc);
  if (cmd->cmd_len < 16)
    return bad_field(qc, 15);
  u64 block = be64(cdb + 2);
  u64 n = be(cdb + 10, 4);
  // Without the UNMAP bit the command asks for a real pattern write, which is not offered here.
  if (!(cdb[1] & 0x08) || (dev->horkage & ATA_HORKAGE_NOTRIM) || !has_trim(dev->id))
    return bad_field(qc, 1, 3);
  // A range entry takes 8 bytes and covers up to 65535 blocks. A 512-byte sector holds 64 entries,
  // so the largest request is 64 * 65535 = 4194240 blocks.
  unsigned int trmax = ss / 8;
  if (n > 65535ull * trmax)
    return bad_field(qc, 2);
  if (!scsi_bufflen(cmd) || !scsi_sg_count(cmd))
    return param_len_error(qc);
  unsigned long irqflags = arch_local_irq_save();
  memset(ata_scsi_rbuf, 0, ss);
  for (unsigned int i = 0; i < trmax && n; i++) {
    u64 c = n > 65535 ? 65535 : n;
    // The low 48 bits hold the first block and the top 16 the count, stored low byte first. 70000
    // blocks from block 0 become (0, 65535) and (65535, 4465). Unused entries stay zero and cover
    // nothing.
    u64 entry = (block & ((1ull << 48) - 1)) | (c << 48);
    for (unsigned int b = 0; b < 8; b++)
      ata_scsi_rbuf[i * 8 + b] = (u8)(entry >> (8 * b));
    block += c;
    n -= c;
  }
  size_t copied = sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf, ss);
  arch_local_irq_restore(irqflags);
  // A shorter copy means the buffer cannot hold a full sector, and the device would read past the
  // list.
  if (copied != ss)
    return param_len_error(qc);
  // The device counts the list in 512-byte units, so a 4096-byte sector gives 8.
  unsigned int blocks = ss / 512;
  if (ata_ncq_usable(dev) && ata_fpdma_dsm_trim_supported(dev)) {
    // Queued: SEND FPDMA QUEUED with the DSM subcommand.
    tf->protocol = ATA_PROT_NCQ;
    tf->command = 0x64;
    tf->hob_nsect = 0;
    tf->nsect = (u8)(qc->hw_tag << 3);
    tf->feature = (u8)blocks;
    tf->hob_feature = (u8)(blocks >> 8);
    tf->auxiliary = 1;
  } else {
    tf->protocol = ATA_PROT_DMA;
    tf->command = 0x06;
    tf->feature = 0x01;
    tf->hob_feature = 0;
    tf->nsect = (u8)blocks;
    tf->hob_nsect = (u8)(blocks >> 8);
  }
  tf->flags |= ATA_TFLAG_LBA48 | ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_WRITE;
  set_pc_nbytes(qc);
  return 0;
}

// ---- MODE SELECT: the caching and control pages -----------------------------------------------------

unsigned int mode_select_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  const u8 *cdb = cmd->cmnd;
  bool six = cdb[0] == 0x15;
  unsigned int hdr_len = six ? 4 : 8;
  unsigned int plen;
  if (six) {
    if (cmd->cmd_len < 5)
      return bad_field(qc, 4);
    plen = cdb[4];
  } else {
    if (cmd->cmd_len < 9)
      return bad_field(qc, 8);
    plen = be(cdb + 7, 2);
  }
  // PF set and SP clear; the pointer names the bit in the way.
  if ((cdb[1] & 0x11) != 0x10)
    return bad_field(qc, 1, (cdb[1] & 0x01) ? 0 : 4);
  if (!scsi_sg_count(cmd) || scsi_sglist(cmd)->length < plen || plen < hdr_len)
    return param_len_error(qc);
  u8 buf[64] = {};
  // 64 bytes are enough for what is read: at most an 8-byte header, an 8-byte descriptor, a 4-byte
  // page header and 18 bytes of page.
  unsigned int n = plen < sizeof(buf) ? plen : (unsigned int)sizeof(buf);
  if (sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, n) != n)
    return param_len_error(qc);
  unsigned int bd_len = six ? buf[3] : be(buf + 6, 2);
  unsigned int rem = plen - hdr_len;
  if (rem < bd_len)
    return param_len_error(qc);
  if (bd_len != 0 && bd_len != 8)
    return bad_param(qc, (u16)(hdr_len + bd_len + (six ? 3 : 6)));
  rem -= bd_len;
  if (!rem)
    return good(qc);
  unsigned int base = hdr_len + bd_len;
  const u8 *p = buf + base;
  u8 pg = p[0] & 0x3f, spg = 0;
  unsigned int pg_len, ph;
  // Bit 6 marks the subpage form, with a 4-byte header and a two-byte length; the plain form has 2
  // bytes and a one-byte length.
  if (p[0] & 0x40) {
    if (rem < 4)
      return param_len_error(qc);
    spg = p[1];
    pg_len = be(p + 2, 2);
    ph = 4;
  } else {
    if (rem < 2)
      return param_len_error(qc);
    pg_len = p[1];
    ph = 2;
  }
  if (spg != 0 && spg != 0xff)
    return bad_param(qc, (u16)(base + ((p[0] & 0x40) ? 1 : 0)));
  p += ph;
  rem -= ph;
  if (pg_len > rem)
    return param_len_error(qc);
  u8 cur[20];
  unsigned int want;
  if (pg == 0x08) {
    // cur receives the full page including its 2 header bytes, while want counts just the bytes
    // behind them; hence the offset of 2 in the comparison below.
    ata_mpage_caching(dev->id, cur, false);
    want = 18;
  } else if (pg == 0x0a) {
    ata_mpage_control(dev, cur, false);
    want = 10;
  } else {
    return bad_param(qc, (u16)base);
  }
  // The pointer goes to the place where the expected and the given page part: the end of the
  // shorter one.
  if (pg_len != want)
    return bad_param(qc, (u16)(base + (pg_len < want ? pg_len : want)));
  // Only the write-cache bit (caching) or the sense format (control) may change.
  for (unsigned int i = 1; i < want; i++)
    if (p[i] != cur[i + 2])
      return bad_param(qc, (u16)(base + ph + i));
  // Data after the first page is refused, with the pointer at its first byte. It is tested before
  // a setting changes, so a rejected list has no effect.
  if (rem > pg_len)
    return bad_param(qc, (u16)(base + ph + pg_len));
  // The sense format is a setting of this driver, so the control page is answered without a
  // command to the device.
  if (pg == 0x0a) {
    if (p[0] & 0x04)
      dev->flags |= ATA_DFLAG_D_SENSE;
    else
      dev->flags &= ~(unsigned long)ATA_DFLAG_D_SENSE;
    return good(qc);
  }
  struct ata_taskfile *tf = &qc->tf;
  tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  tf->protocol = ATA_PROT_NODATA;
  tf->nsect = 0;
  tf->command = 0xef;
  // Bit 2 is write cache enable. SET FEATURES turns the cache on with 0x02 and off with 0x82.
  tf->feature = (p[0] & 0x04) ? 0x02 : 0x82;
  return 0;
}

// ---- SECURITY PROTOCOL IN/OUT -------------------------------------------------------------------------

unsigned int security_xlat(struct ata_queued_cmd *qc) {
  const u8 *cdb = qc->scsicmd->cmnd;
  struct ata_taskfile *tf = &qc->tf;
  if (qc->scsicmd->cmd_len < 10)
    return bad_field(qc, 9);
  u8 secp = cdb[1];
  bool send = cdb[0] == 0xb5;
  u32 len = be(cdb + 6, 4);
  if (secp == 0xef)
    return bad_field(qc, 1, 0);
  if (cdb[4] & 0x7) {
    if (len > 0xffff)
      return bad_field(qc, 6, 0);
  } else {
    // 0x1fffe00 is 65535 * 512, so the rounded-up sector count fits the 16 bits kept in nsect and
    // lbal. 513 bytes round up to 2 sectors.
    if (len > 0x1fffe00)
      return bad_field(qc, 6, 0);
    len = (len + 511) / 512;
  }
  bool dma = !(qc->dev->flags & ATA_DFLAG_PIO);
  tf->protocol = dma ? ATA_PROT_DMA : ATA_PROT_PIO;
  tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR | ATA_TFLAG_LBA;
  if (send)
    tf->flags |= ATA_TFLAG_WRITE;
  tf->feature = secp;
  tf->lbam = cdb[3];
  tf->lbah = cdb[2];
  if (len) {
    // The command depends on direction and transfer mode: 0x5c and 0x5d receive by PIO and DMA,
    // 0x5e and 0x5f send.
    tf->command = send ? (dma ? 0x5f : 0x5e) : (dma ? 0x5d : 0x5c);
    tf->nsect = (u8)len;
    tf->lbal = (u8)(len >> 8);
  } else {
    // TRUSTED NON-DATA moves nothing: a data protocol would fail it unsent.
    tf->protocol = ATA_PROT_NODATA;
    tf->command = 0x5b;
    if (!send)
      tf->lbah = 0x80;
  }
  set_pc_nbytes(qc);
  return 0;
}

// ---- ZBC OUT / ZBC IN -----------------------------------------------------------------------------------

unsigned int zbc_out_xlat(struct ata_queued_cmd *qc) {
  const u8 *cdb = qc->scsicmd->cmnd;
  struct ata_taskfile *tf = &qc->tf;
  if (qc->scsicmd->cmd_len < 16)
    return bad_field(qc, 15);
  u8 sa = cdb[1] & 0x1f;
  if (sa < 1 || sa > 4)
    return bad_field(qc, 1);
  if (be(cdb + 10, 4))
    return param_len_error(qc);
  // With the ALL bit set the address is ignored and sent as 0, so it is not checked against the
  // size of the disk.
  bool all = cdb[14] & 0x1;
  u64 block = all ? 0 : be64(cdb + 2);
  if (!all && block >= qc->dev->n_sectors)
    return bad_field(qc, 2);
  if (ata_ncq_usable(qc->dev) && ata_fpdma_zac_mgmt_out_supported(qc->dev)) {
    // Queued: NCQ NON-DATA with the zone-management-out subcommand.
    tf->protocol = ATA_PROT_NCQ_NODATA;
    tf->command = 0x63;
    tf->feature = 0x07;
    tf->nsect = (u8)(qc->hw_tag << 3);
    // The queued form has no feature registers to spare, so the action and the ALL bit (bit 8)
    // move to the auxiliary field: resetting all zones gives 0x104.
    tf->auxiliary = (all ? 1u << 8 : 0u) | sa;
  } else {
    tf->protocol = ATA_PROT_NODATA;
    tf->command = 0x9f;
    tf->feature = sa;
    tf->hob_feature = all ? 1 : 0;
  }
  put_lba(tf, block, true);
  tf->device = 0x40;
  tf->flags |= ATA_TFLAG_LBA48 | ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  return 0;
}

// The last byte is the most significant: 0x01 0x02 gives 0x0201.
u64 le_at(const u8 *p, unsigned int n) {
  u64 v = 0;
  for (unsigned int i = n; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}
void put_be_n(u8 *p, u64 v, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    p[i] = (u8)(v >> (8 * (n - 1 - i)));
}

// The device's zone report is little-endian; SCSI's is big-endian.
void zbc_in_done(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  if (!qc->err_mask) {
    unsigned long irqflags = arch_local_irq_save();
    unsigned int len = scsi_bufflen(cmd);
    u8 rec[64];
    // The report is a 64-byte header followed by 64-byte zone records, so each step takes one of
    // them and a shorter tail is left alone.
    for (unsigned int off = 0; off + 64 <= len; off += 64) {
      if (sg_pcopy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), rec, 64, off) != 64)
        break;
      if (!off) {
        // le_at returns the value before put_be_n writes, so a field can be converted in place.
        // The header has the list length at byte 0 and the highest block address at byte 8.
        put_be_n(rec, le_at(rec, 4), 4);
        put_be_n(rec + 8, le_at(rec + 8, 8), 8);
      } else {
        // Keeps the zone type in byte 0, and the condition and two flag bits in byte 1; the other
        // bits are cleared. The fields at 8, 16 and 24 are the zone's length, start and write
        // pointer.
        rec[0] &= 0x0f;
        rec[1] &= 0xf3;
        for (unsigned int f = 8; f <= 24; f += 8)
          put_be_n(rec + f, le_at(rec + f, 8), 8);
      }
      sg_pcopy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), rec, 64, off);
    }
    arch_local_irq_restore(irqflags);
  }
  // Comes last because it releases qc.
  xlat_done(qc);
}

unsigned int zbc_in_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  const u8 *cdb = cmd->cmnd;
  struct ata_taskfile *tf = &qc->tf;
  if (cmd->cmd_len < 16) {
    ata_dev_warn(dev, "invalid cdb length %d\n", (int)cmd->cmd_len);
    return bad_field(qc, 15);
  }
  u32 alloc = be(cdb + 10, 4);
  // The length in the CDB must equal the buffer, since it sets how many sectors the device will
  // send.
  if (alloc != scsi_bufflen(cmd)) {
    ata_dev_warn(dev, "non-matching transfer count (%d/%d)\n", (int)alloc, (int)scsi_bufflen(cmd));
    return param_len_error(qc);
  }
  u8 sa = cdb[1] & 0x1f;
  if (sa) {
    ata_dev_warn(dev, "invalid service action %d\n", sa);
    return bad_field(qc, 1);
  }
  // The transfer is a whole number of sectors whose count must fit 16 bits. The largest length
  // that passes is 0x1fffe00, or 65535 sectors.
  if ((alloc & 511) || alloc < 512 || alloc > 0x1ffffff) {
    ata_dev_warn(dev, "invalid transfer count %d\n", (int)alloc);
    return param_len_error(qc);
  }
  u32 blocks = alloc / 512;
  u8 options = cdb[14] & ~0x40;
  if (ata_ncq_usable(dev) && ata_fpdma_zac_mgmt_in_supported(dev)) {
    // Queued: RECEIVE FPDMA QUEUED with the zone-management-in subcommand.
    tf->protocol = ATA_PROT_NCQ;
    tf->command = 0x65;
    tf->hob_nsect = 0x02;
    tf->feature = (u8)blocks;
    tf->hob_feature = (u8)(blocks >> 8);
    tf->nsect = (u8)(qc->hw_tag << 3);
    tf->auxiliary = (u32)options << 8;
  } else {
    tf->protocol = ATA_PROT_DMA;
    tf->command = 0x4a;
    tf->feature = 0x00;
    tf->hob_feature = options;
    tf->nsect = (u8)blocks;
    tf->hob_nsect = (u8)(blocks >> 8);
  }
  put_lba(tf, be64(cdb + 2), true);
  tf->device = 0x40;
  tf->flags |= ATA_TFLAG_LBA48 | ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  qc->flags |= ATA_QCFLAG_RESULT_TF;
  set_pc_nbytes(qc);
  // Replaces the xlat_done that translate had set, so the report is converted first.
  qc->complete_fn = zbc_in_done;
  return 0;
}

// ---- ATAPI packets ----------------------------------------------------------------------------------

void atapi_sense_done(struct ata_queued_cmd *qc) {
  // If REQUEST SENSE itself ends in a device error alone, the sense key stored by
  // atapi_request_sense still stands.
  if (qc->err_mask & ~AC_ERR_DEV)
    gen_passthru_sense(qc);
  qc_done(qc);
}

// The old error scheme asks the device for its sense data itself, in the
// same command slot.
void atapi_request_sense(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct scsi_command *cmd = qc->scsicmd;
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->sense_buffer[0] = 0x70;
  // The high nibble of an ATAPI device's error register is the sense key. With code 0x70 in byte 0
  // it forms minimal fixed-format sense data until the device's answer overwrites it.
  cmd->sense_buffer[2] = qc->result_tf.feature >> 4;
  sg_init_one(&qc->sgent, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
  ata_sg_attach(qc, &qc->sgent, 1);
  qc->dma_dir = DMA_FROM_DEVICE;
  memset(qc->cdb, 0, sizeof(qc->cdb));
  qc->cdb[0] = REQUEST_SENSE;
  qc->cdb[4] = SCSI_SENSE_BUFFERSIZE;
  memset(&qc->tf, 0, sizeof(qc->tf));
  qc->tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  // Bit 4 selects the second device on the cable.
  qc->tf.device = qc->dev->dev_index ? 0xb0 : 0xa0;
  qc->tf.command = 0xa0;
  if (ap->flags & ATA_FLAG_PIO_DMA) {
    qc->tf.protocol = ATAPI_PROT_DMA;
    qc->tf.feature |= 0x01;
  } else {
    qc->tf.protocol = ATAPI_PROT_PIO;
    // For PIO, lbam and lbah tell the device how many bytes it may move in one go.
    qc->tf.lbam = SCSI_SENSE_BUFFERSIZE;
    qc->tf.lbah = 0;
  }
  qc->nbytes = SCSI_SENSE_BUFFERSIZE;
  // The old error is cleared so that atapi_sense_done sees just the outcome of REQUEST SENSE. The
  // completion function changes too; otherwise atapi_done would run again and ask for sense data
  // without end.
  qc->err_mask = 0;
  qc->complete_fn = atapi_sense_done;
  ata_qc_submit(qc);
}

// With an error handler on the port, the sense data has been fetched by now or is built from the
// registers. Without one, a device error starts REQUEST SENSE, and completion moves on to
// atapi_sense_done.
void atapi_done(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  unsigned int err = qc->err_mask;
  if (qc->ap->ops->error_handler) {
    if (err || (qc->flags & ATA_QCFLAG_SENSE_VALID)) {
      if (!(qc->flags & ATA_QCFLAG_SENSE_VALID))
        gen_passthru_sense(qc);
      // A failed request to lock or unlock the door must not leave the device recorded as locked.
      if (cmd->cmnd[0] == ALLOW_MEDIUM_REMOVAL && qc->dev->sdev)
        qc->dev->sdev->locked = 0;
      cmd->result = SAM_STAT_CHECK_CONDITION;
      qc_done(qc);
      return;
    }
  } else if (err & AC_ERR_DEV) {
    cmd->result = SAM_STAT_CHECK_CONDITION;
    atapi_request_sense(qc);
    return;
  } else if (err) {
    gen_passthru_sense(qc);
    qc_done(qc);
    return;
  }
  // Devices reporting no version get SPC-3 and response format 2.
  if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 0x03)) {
    u8 head[4];
    if (sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), head, 4) == 4 && head[2] == 0) {
      head[2] = 0x05;
      head[3] = 0x32;
      sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), head, 4);
    }
  }
  cmd->result = SAM_STAT_GOOD;
  qc_done(qc);
}

// Copies the CDB into the packet buffer, zeroed first so that a short CDB has no leftover bytes
// behind it, and picks the transfer protocol.
unsigned int atapi_xlat(struct ata_queued_cmd *qc) {
  struct scsi_command *cmd = qc->scsicmd;
  struct ata_device *dev = qc->dev;
  struct ata_taskfile *tf = &qc->tf;
  unsigned int nbytes = scsi_bufflen(cmd);
  unsigned int plen = dev->cdb_len < sizeof(qc->cdb) ? dev->cdb_len : (unsigned int)sizeof(qc->cdb);
  memset(qc->cdb, 0, plen);
  memcpy(qc->cdb, cmd->cmnd, cmd->cmd_len < sizeof(qc->cdb) ? cmd->cmd_len : sizeof(qc->cdb));
  qc->complete_fn = atapi_done;
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  if (cmd->sc_data_direction == DMA_TO_DEVICE)
    tf->flags |= ATA_TFLAG_WRITE;
  tf->command = 0xa0;
  set_pc_nbytes(qc);
  if (cmd->sc_data_direction == DMA_NONE) {
    tf->protocol = ATAPI_PROT_NODATA;
  } else if ((dev->flags & ATA_DFLAG_PIO) || atapi_dma_allowed(qc)) {
    // A nonzero result of atapi_dma_allowed leads here, to PIO, in spite of its name.
    tf->protocol = ATAPI_PROT_PIO;
  } else {
    tf->protocol = ATAPI_PROT_DMA;
    tf->feature |= 0x01;
    // Some bridges need the direction in the feature register; bit 2 marks a transfer to the host.
    if ((dev->flags & ATA_DFLAG_DMADIR) && cmd->sc_data_direction == DMA_FROM_DEVICE)
      tf->feature |= 0x04;
  }
  // The byte count is capped at 63 KiB to fit 16 bits, and an odd count is rounded up: 95 bytes
  // give 96. DMA transfers get the value too.
  unsigned int limit = nbytes > 63 * 1024 ? 63 * 1024 : nbytes;
  limit += limit & 1;
  tf->lbam = (u8)limit;
  tf->lbah = (u8)(limit >> 8);
  return 0;
}

// ---- choosing ---------------------------------------------------------------------------------------

bool has_cache_to_flush(const u16 *id) {
  bool wc = ata_id_word_valid(id[87]) && (id[85] & 0x20);
  bool flush = ata_id_word_valid(id[83]) && (id[83] & 0x3000);
  return wc || flush;
}

// Returns nullptr when there is no translator for this device; ata_scsi_dispatch then lets
// ata_scsi_emulate answer.
xlat_fn ata_xlat_func(struct ata_device *dev, u8 op) {
  switch (op) {
    case READ_6:
    case READ_10:
    case READ_16:
    case WRITE_6:
    case WRITE_10:
    case WRITE_16:
      return rw_xlat;
    case VERIFY:
    case VERIFY_16:
      return verify_xlat;
    case MODE_SELECT:
    case MODE_SELECT_10:
      return mode_select_xlat;
    case START_STOP:
      return start_stop_xlat;
    case 0x85:
    case 0xa1:
      return pass_thru_xlat;
    case VARIABLE_LENGTH_CMD:
      return var_len_xlat;
    case WRITE_SAME_16:
      return write_same_xlat;
    case 0x94:
      return zbc_out_xlat;
    case 0x95:
      return zbc_in_xlat;
    case SYNCHRONIZE_CACHE:
    case 0x91:
      return has_cache_to_flush(dev->id) ? flush_xlat : nullptr;
    case 0xa2:
    case 0xb5:
      return (dev->flags & ATA_DFLAG_TRUSTED) ? security_xlat : nullptr;
    default:
      return nullptr;
  }
}

// Returns 0 when the command was submitted or completed, and a busy code when SCSI must issue it
// again.
int translate(struct ata_device *dev, struct scsi_command *cmd, xlat_fn xlat) {
  struct ata_port *ap = dev->link->ap;
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct ata_queued_cmd *qc = ata_qc_claim(dev, (unsigned int)rq->tag);
  if (!qc) {
    cmd->result = SAM_STAT_TASK_SET_FULL;
    cmd->scsi_done(cmd);
    return 0;
  }
  qc->scsicmd = cmd;
  qc->scsidone = cmd->scsi_done;
  qc->sg = scsi_sglist(cmd);
  qc->n_elem = scsi_sg_count(cmd);
  if (rq->rq_flags & RQF_QUIET)
    qc->flags |= ATA_QCFLAG_QUIET;
  if (cmd->sc_data_direction == DMA_TO_DEVICE || cmd->sc_data_direction == DMA_FROM_DEVICE) {
    // A command with a direction but no bytes would set up an empty transfer, so it fails before
    // the translator runs.
    if (!scsi_bufflen(cmd)) {
      ata_dev_warn(dev, "WARNING: zero len r/w req\n");
      cmd->result = DID_ERROR << 16;
      qc_done(qc);
      return 0;
    }
    ata_sg_attach(qc, scsi_sglist(cmd), scsi_sg_count(cmd));
    qc->dma_dir = cmd->sc_data_direction;
  }
  // Set before the translator runs, because zbc_in_xlat and atapi_xlat put their own function in
  // its place.
  qc->complete_fn = xlat_done;
  if (xlat(qc)) {
    qc_done(qc);
    return 0;
  }
  // The driver is asked after translation, when the protocol is known. A deferred command gives
  // back its slot without calling the done function, since it is not finished; 1 blocks the device
  // and other values the whole host.
  if (ap->ops->qc_defer) {
    int rc = ap->ops->qc_defer(qc);
    if (rc) {
      ata_qc_release(qc);
      return rc == 1 ? SCSI_MLQUEUE_DEVICE_BUSY : SCSI_MLQUEUE_HOST_BUSY;
    }
  }
  ata_qc_submit(qc);
  return 0;
}

// SCSI ids 0 and 1 are the two devices on the cable, the second valid only on ports that may have
// a slave. With a slave link, id 1 is that link's first device. Disabled devices are reported as
// absent.
struct ata_device *find_dev(struct ata_port *ap, struct scsi_device *sdev) {
  unsigned int slots = (ap->flags & ATA_FLAG_SLAVE_POSS) ? 2 : 1;
  if (sdev->channel != 0 || sdev->lun != 0 || sdev->id >= slots)
    return nullptr;
  struct ata_device *dev = (sdev->id == 1 && ap->slave_link) ? &ap->slave_link->device[0] : &ap->link.device[sdev->id];
  return ata_dev_enabled(dev) ? dev : nullptr;
}

}  // namespace

struct ata_port *ata_shost_to_port(struct scsi_host *shost) {
  // hostdata holds a pointer to the port, not the port itself.
  return *static_cast<struct ata_port **>(static_cast<void *>(shost->hostdata));
}

// Sets both status and sense data, in descriptor or fixed format as MODE SELECT last chose. The
// buffer is cleared, so extra fields such as the information bytes must be added after this call.
void ata_scsi_sense_set(struct ata_device *dev, struct scsi_command *cmd, u8 sk, u8 asc, u8 ascq) {
  bool desc = dev && (dev->flags & ATA_DFLAG_D_SENSE);
  cmd->result = SENSE_RESULT;
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  scsi_build_sense_buffer(desc, cmd->sense_buffer, sk, asc, ascq);
}

void ata_scsi_bad_field(struct ata_device *dev, struct scsi_command *cmd, u16 field, u8 bit) {
  ata_scsi_sense_set(dev, cmd, ILLEGAL_REQUEST, 0x24, 0x00);
  // The last argument says that the pointer refers to the CDB; bad_param passes false for the
  // parameter list.
  scsi_set_sense_field_pointer(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, field, bit, true);
}

// With atapi_passthru16 off, the pass-through opcodes fall through and count as ordinary packets.
int atapi_cmd_type(u8 opcode) {
  switch (opcode) {
    case 0x28:
    case 0xa8:
      return ATAPI_READ;
    case 0x2a:
    case 0xaa:
    case 0x2e:
      return ATAPI_WRITE;
    case 0xbe:
    case 0xb9:
      return ATAPI_READ_CD;
    case 0x85:
    case 0xa1:
      if (atapi_passthru16)
        return ATAPI_PASS_THRU;
      [[fallthrough]];
    default:
      return ATAPI_MISC;
  }
}

// Asked while a pass-through request is mapped, before its CDB is the
// command's: the opcode is read from the request's own header.
bool ata_scsi_dma_need_drain(struct request *rq) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  // Miscellaneous packet commands may return more data than was asked for, so they need room to
  // drain the excess.
  return atapi_cmd_type(cmd->req.cmd[0]) == ATAPI_MISC;
}

// Takes no lock itself; ata_scsi_queuecmd calls it with the port lock held.
int ata_scsi_dispatch(struct scsi_command *cmd, struct ata_device *dev) {
  u8 op = cmd->cmnd[0];
  unsigned int len = cmd->cmd_len;
  xlat_fn fn;
  if (dev->class_ == ATA_DEV_ATA || dev->class_ == ATA_DEV_ZAC) {
    // Checked first so that translators see a CDB within what the device accepts; each still
    // checks for the bytes it reads.
    if (!len || len > dev->cdb_len)
      goto bad_cdb;
    fn = ata_xlat_func(dev, op);
  } else {
    if (!len)
      goto bad_cdb;
    if (op == 0x85 && atapi_passthru16) {
      if (len > 16)
        goto bad_cdb;
      fn = pass_thru_xlat;
    } else {
      // The opcode implies a CDB length, which must be covered by what was sent and accepted by
      // the device. The limit of 16 bytes keeps the CDB within an ATAPI packet.
      unsigned int need = scsi_command_size(cmd->cmnd);
      if (need > len || need > dev->cdb_len || len > 16)
        goto bad_cdb;
      fn = atapi_xlat;
    }
  }
  if (fn)
    return translate(dev, cmd, fn);
  ata_scsi_emulate(dev, cmd);
  return 0;
bad_cdb:
  cmd->result = DID_ERROR << 16;
  cmd->scsi_done(cmd);
  return 0;
}

// The port lock is held from the device lookup to the return, also while scsi_done runs for
// commands answered at once, so that callback must not take it again.
int ata_scsi_queuecmd(struct scsi_host *shost, struct scsi_command *cmd) {
  struct ata_port *ap = ata_shost_to_port(shost);
  unsigned long irqflags = _spin_lock_irqsave(ap->lock);
  struct ata_device *dev = find_dev(ap, cmd->device);
  int rc = 0;
  if (dev) {
    rc = ata_scsi_dispatch(cmd, dev);
  } else {
    cmd->result = DID_BAD_TARGET << 16;
    cmd->scsi_done(cmd);
  }
  spin_unlock_irqrestore(ap->lock, irqflags);
  return rc;
}
