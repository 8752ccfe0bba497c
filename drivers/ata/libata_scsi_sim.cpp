// SCSI commands an ATA disk does not have, answered from its IDENTIFY data:
// INQUIRY with its vital product data pages, READ CAPACITY and the caching
// and control mode pages.
#include "nolvo/ata.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
// Goes in front of the parameter name below, making it libata.fua; it has to be defined before
// module_param_named expands.
#define MODULE_PARAM_PREFIX "libata."
// FUA is offered to the disk driver only when asked for.
bool ata_fua;
module_param_named(fua, ata_fua, bool, 0444);

// One static buffer for each emulated command: fill() clears it, a builder writes into it, and
// fill() copies it out.
u8 ata_scsi_rbuf[ATA_SCSI_RBUF_BYTES];

namespace {

// Bits 15:14 must read 01, so words left at 0x0000 or 0xffff are both rejected.
bool word_valid(u16 w) { return (w & 0xc000) == 0x4000; }
// Passes when a version bit from 7 up is set: 0x0080 passes, 0x007f does not. 0xffff counts as no
// version reported.
bool ata8_or_later(const u16 *id) { return id[80] != 0xffff && (id[80] & ~0x7fu) != 0; }
bool has_trim(const u16 *id) { return ata8_or_later(id) && (id[169] & 1); }
// Wider than the class test in inquiry_std(): an ordinary-class disk with either low bit of word
// 69 set counts as zoned here but still reports device type 0.
bool zoned(const struct ata_device *dev) {
  return dev->class_ == ATA_DEV_ZAC || (dev->id[69] & 0x3) != 0;
}

u32 sector_size(const u16 *id) {
  // Bit 12 says words 117-118 hold the sector size, counted in 16-bit words, hence the doubling:
  // 2048 gives 4096 bytes.
  if (word_valid(id[106]) && (id[106] & (1u << 12)))
    return 2u * ((u32)id[117] | ((u32)id[118] << 16));
  return ATA_SECT_SIZE;
}

// Big-endian store of the low n bytes of v; higher bytes are dropped silently, so the caller must
// make the value fit.
void put_be(u8 *p, u64 v, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    p[i] = (u8)(v >> (8 * (n - 1 - i)));
}

// Writes only the nonzero fields and relies on fill() having cleared the rest.
int inquiry_std(struct ata_device *dev, u8 *rbuf) {
  const u16 *id = dev->id;
  bool zac = dev->class_ == ATA_DEV_ZAC;
  rbuf[0] = zac ? 0x14 : 0x00;
  rbuf[1] = ((id[0] & 0x80) || (dev->link->ap->pflags & ATA_PFLAG_EXTERNAL)) ? 0x80 : 0;
  rbuf[2] = zac ? 0x07 : 0x05;
  rbuf[3] = 0x02;
  // Counts the bytes after this one, so the answer is 5 + 91 = 96 bytes long.
  rbuf[4] = 91;
  rbuf[7] = 0x02;
  memcpy(rbuf + 8, "ATA     ", 8);
  ata_id_string(id, rbuf + 16, 27, 16);
  // The firmware revision has eight characters in words 23-26 and the field holds four: take the
  // last four, or the first four when those are blank.
  ata_id_string(id, rbuf + 32, 25, 4);
  if (!memcmp(rbuf + 32, "    ", 4))
    ata_id_string(id, rbuf + 32, 23, 4);
  if (rbuf[32] == 0 || rbuf[32] == ' ')
    memcpy(rbuf + 32, "n/a ", 4);
  static const u16 std_desc[] = {0x0060, 0x0320, 0x0300};
  static const u16 zac_desc[] = {0x00a0, 0x0600, 0x05c0, 0x6024};
  const u16 *d = zoned(dev) ? zac_desc : std_desc;
  unsigned int n = zoned(dev) ? 4 : 3;
  for (unsigned int i = 0; i < n; i++)
    put_be(rbuf + 58 + 2 * i, d[i], 2);
  return 0;
}

}  // namespace

// Copies exactly len bytes, neither trimming blanks nor adding a terminator.
void ata_id_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len) {
  // Two characters a word, the first in the high byte.
  for (unsigned int i = 0; i < len; i += 2) {
    u16 w = id[ofs + i / 2];
    s[i] = (u8)(w >> 8);
    if (i + 1 < len)
      s[i + 1] = (u8)w;
  }
}

// Returns 0, or -1 - n where n is the CDB byte at fault. The offset keeps byte 0 distinct from
// success, and build() reverses it for the sense data.
int ata_scsiop_inquiry(struct ata_device *dev, const u8 *cdb, u8 *rbuf) {
  if (cdb[1] & 0x2)
    return -1 - 1;
  if (!(cdb[1] & 0x1))
    return inquiry_std(dev, rbuf);
  const u16 *id = dev->id;
  rbuf[1] = cdb[2];
  switch (cdb[2]) {
    case 0x00: {
      static const u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2, 0xb6};
      // Page 0xb6 must stay last in the list: the shorter count cuts it off for devices without
      // the flag that the 0xb6 case also demands.
      unsigned int n = (dev->flags & ATA_DFLAG_ZAC) ? 8 : 7;
      rbuf[3] = (u8)n;
      memcpy(rbuf + 4, pages, n);
      return 0;
    }
    case 0x80:
      rbuf[3] = 20;
      ata_id_string(id, rbuf + 4, 10, 20);
      return 0;
    case 0xb0: {
      rbuf[3] = 0x3c;
      u32 gran = 1;
      // The mask checks validity (01) and bit 13 together; the low four bits are then the log2 of
      // logical sectors per physical one. An exponent of 3 gives 8.
      if ((id[106] & 0xe000) == 0x6000)
        gran = 1u << (id[106] & 0xf);
      put_be(rbuf + 6, gran, 2);
      if (has_trim(id)) {
        // One 512-byte TRIM payload holds 64 ranges of up to 65535 sectors, 4194240 in all. The
        // quirk lowers this to 0x40000 sectors, 128 MiB at 512 bytes each.
        put_be(rbuf + 36, (dev->horkage & ATA_HORKAGE_MAX_TRIM_128M) ? 0x40000ull : 65535ull * 64, 8);
        put_be(rbuf + 28, 1, 4);
      }
      return 0;
    }
    case 0xb1: {
      rbuf[3] = 0x3c;
      if (ata8_or_later(id)) {
        u16 rate = id[217];
        // 1 means non-rotating and values above 0x400 are rpm; others are reserved, so the field
        // stays 0.
        if (rate == 1 || rate > 0x400)
          put_be(rbuf + 4, rate, 2);
        if (id[168] != 0 && id[168] != 0xffff && (id[168] & 0xf) < 6)
          rbuf[7] = (u8)(id[168] & 0xf);
      }
      rbuf[8] = (u8)((id[69] & 0x3) << 4);
      return 0;
    }
    case 0xb2:
      rbuf[3] = 4;
      rbuf[5] = 0x40;
      return 0;
    case 0x83: {
      // The serial number, the T10 vendor id, and the world-wide name when valid.
      rbuf[4] = 2;
      rbuf[7] = 20;
      ata_id_string(id, rbuf + 8, 10, 20);
      rbuf[28] = 2;
      rbuf[29] = 1;
      rbuf[31] = 68;
      memcpy(rbuf + 32, "ATA     ", 8);
      ata_id_string(id, rbuf + 40, 27, 40);
      ata_id_string(id, rbuf + 80, 10, 20);
      // Counts from byte 4: designators of 4 + 20 and 4 + 68 bytes make 96. The world-wide name
      // adds 4 + 8, giving 108.
      unsigned int len = 96;
      if (word_valid(id[87]) && (id[87] & 0x100)) {
        rbuf[100] = 1;
        rbuf[101] = 3;
        rbuf[103] = 8;
        for (unsigned int i = 0; i < 4; i++)
          put_be(rbuf + 104 + 2 * i, id[108 + i], 2);
        len = 108;
      }
      put_be(rbuf + 2, len, 2);
      return 0;
    }
    case 0x89:
      // The page ends with 512 IDENTIFY bytes from offset 60, so it is 572 bytes long, and 572 - 4
      // = 0x238. The response buffer must hold all of it.
      put_be(rbuf + 2, 0x238, 2);
      memcpy(rbuf + 8, "nolvo   ", 8);
      memcpy(rbuf + 16, "libata          ", 16);
      memcpy(rbuf + 32, "3.00", 4);
      rbuf[36] = 0x34;
      rbuf[37] = 0x80;
      rbuf[38] = 0x40;
      rbuf[40] = 1;
      rbuf[48] = 1;
      rbuf[56] = 0xec;
      for (unsigned int i = 0; i < ATA_ID_WORDS; i++) {
        // Low byte first, the order IDENTIFY data has on the wire and the reverse of
        // ata_id_string().
        rbuf[60 + 2 * i] = (u8)id[i];
        rbuf[61 + 2 * i] = (u8)(id[i] >> 8);
      }
      return 0;
    case 0xb6:
      if (!(dev->flags & ATA_DFLAG_ZAC))
        return -1 - 2;
      rbuf[3] = 0x3c;
      rbuf[4] = dev->zac_zoned_cap & 1;
      put_be(rbuf + 8, dev->zac_zones_optimal_open, 4);
      put_be(rbuf + 12, dev->zac_zones_optimal_nonseq, 4);
      put_be(rbuf + 16, dev->zac_zones_max_open, 4);
      return 0;
    default:
      return -1 - 2;
  }
}

int ata_scsiop_read_cap(struct ata_device *dev, const u8 *cdb, u8 *rbuf) {
  const u16 *id = dev->id;
  u64 last = dev->n_sectors - 1;
  u32 ssize = sector_size(id);
  if (cdb[0] == 0x25) {
    // A last block too large for 32 bits is reported as 0xffffffff, which tells the initiator to
    // use the 16-byte command.
    put_be(rbuf, last > 0xffffffffull ? 0xffffffffull : last, 4);
    put_be(rbuf + 4, ssize, 4);
    return 0;
  }
  if (cdb[0] != 0x9e || (cdb[1] & 0x1f) != 0x10)
    return -1 - 1;
  put_be(rbuf, last, 8);
  put_be(rbuf + 8, ssize, 4);
  if (zoned(dev))
    rbuf[12] = 0x10;
  unsigned int log2 = 0;
  if ((id[106] & 0xe000) == 0x6000) {
    log2 = id[106] & 0xf;
    rbuf[13] = (u8)log2;
  }
  u32 align = 0;
  if (word_valid(id[209])) {
    u32 off = id[209] & 0x3fff;
    // The word gives the position of LBA 0 inside its physical sector; the answer wants the first
    // LBA that starts one. With 8 logical sectors per physical and offset 1, that is 7.
    if (off)
      align = (1u << log2) - off;
  }
  // Alignment takes 14 bits; the top two bits of byte 14 are kept free for the provisioning flags
  // set below.
  rbuf[14] = (u8)((align >> 8) & 0x3f);
  rbuf[15] = (u8)align;
  if (has_trim(id) && !(dev->horkage & ATA_HORKAGE_NOTRIM)) {
    rbuf[14] |= 0x80;
    // Zeroes after TRIM are promised only when both IDENTIFY bits are set and the device also
    // carries the quirk flag.
    if ((id[69] & 0x4020) == 0x4020 && (dev->horkage & ATA_HORKAGE_ZERO_AFTER_TRIM)) {
      ata_dev_printk(dev, KERN_INFO, "Enabling discard_zeroes_data\n");
      rbuf[14] |= 0x40;
    }
  }
  return 0;
}

// Returns the page length, 20. With changeable set the page is a mask of modifiable bits, and only
// the write cache enable bit is offered.
unsigned int ata_mpage_caching(const u16 *id, u8 *buf, bool changeable) {
  memset(buf, 0, 20);
  buf[0] = 0x08;
  buf[1] = 0x12;
  if (changeable) {
    buf[2] = 0x04;
  } else {
    bool v87 = word_valid(id[87]);
    if (v87 && (id[85] & 0x20))
      buf[2] |= 0x04;
    // This bit means read-ahead is disabled, so it is the inverse of the IDENTIFY bit, and it is
    // also set when word 87 is not valid.
    if (!(v87 && (id[85] & 0x40)))
      buf[12] |= 0x20;
  }
  return 20;
}

unsigned int ata_mpage_control(struct ata_device *dev, u8 *buf, bool changeable) {
  static const u8 def[12] = {0x0a, 0x0a, 0x02, 0, 0, 0, 0, 0, 0xff, 0xff, 0x00, 0x1e};
  if (changeable) {
    memset(buf, 0, 12);
    buf[0] = def[0];
    buf[1] = def[1];
    buf[2] = 0x04;
  } else {
    memcpy(buf, def, 12);
    // Descriptor-format sense is the one bit taken from device state; the rest comes from the
    // defaults.
    buf[2] = (u8)((def[2] & ~0x04) | ((dev->flags & ATA_DFLAG_D_SENSE) ? 0x04 : 0));
  }
  return 12;
}

namespace {

constexpr int RBUF_FAIL = 1;

// Blank-trimmed comparison of an IDENTIFY string with a text.
bool id_string_is(const u16 *id, unsigned int ofs, unsigned int len, const char *text) {
  // Bounds len at 48; the callers pass 40 and 8.
  unsigned char s[48];
  ata_id_string(id, s, ofs, len);
  unsigned int n = len;
  while (n && s[n - 1] == ' ')
    n--;
  return strlen(text) == n && !memcmp(s, text, n);
}

bool fua_usable(const struct ata_device *dev) {
  const u16 *id = dev->id;
  if (!ata_fua || !(word_valid(id[84]) && (id[84] & 0x40)))
    return false;
  if (id_string_is(id, 27, 40, "Maxtor") && id_string_is(id, 23, 8, "BANC1G10"))
    return false;
  if (!(dev->flags & ATA_DFLAG_LBA48))
    return false;
  // PIO without a multiple count would pick the plain PIO row of ata_rw_cmds, whose FUA entries
  // are 0, and set_rwcmd_protocol() would then fail.
  return !(dev->flags & ATA_DFLAG_PIO) || dev->multi_count;
}

int mode_sense(struct ata_device *dev, struct scsi_command *cmd, u8 *rbuf) {
  const u8 *cdb = cmd->cmnd;
  bool six = cdb[0] == MODE_SENSE;
  unsigned int pc = cdb[2] >> 6;
  // Saved values are not kept. Current (0) and default (2) requests get the same answer; 1 asks
  // for the changeable mask.
  if (pc == 3) {
    ata_scsi_sense_set(dev, cmd, ILLEGAL_REQUEST, 0x39, 0x00);
    return RBUF_FAIL;
  }
  bool changeable = pc == 1;
  if (cdb[3] != 0 && cdb[3] != 0xff) {
    ata_scsi_bad_field(dev, cmd, 3, 0xff);
    return RBUF_FAIL;
  }
  bool dbd = cdb[1] & 0x08;
  unsigned int hdr = six ? 4 : 8;
  // Pages start after the header and the optional 8-byte block descriptor: at byte 12 for the
  // 6-byte command with a descriptor.
  u8 *p = rbuf + hdr + (dbd ? 0 : 8);
  static const u8 rw_recovery[12] = {0x01, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto recovery = [&](u8 *b) {
    memcpy(b, rw_recovery, sizeof(rw_recovery));
    if (changeable)
      memset(b + 2, 0, sizeof(rw_recovery) - 2);
    return (unsigned int)sizeof(rw_recovery);
  };
  switch (cdb[2] & 0x3f) {
    case 0x01:
      p += recovery(p);
      break;
    case 0x08:
      p += ata_mpage_caching(dev->id, p, changeable);
      break;
    case 0x0a:
      p += ata_mpage_control(dev, p, changeable);
      break;
    // All pages, in ascending page code order: 12 + 20 + 12 = 44 bytes.
    case 0x3f:
      p += recovery(p);
      p += ata_mpage_caching(dev->id, p, changeable);
      p += ata_mpage_control(dev, p, changeable);
      break;
    default:
      ata_scsi_bad_field(dev, cmd, 2, 0xff);
      return RBUF_FAIL;
  }
  unsigned int total = (unsigned int)(p - rbuf);
  u8 dpofua = fua_usable(dev) ? 0x10 : 0;
  if (six) {
    // The length field does not count itself: 4 + 8 + 44 = 56 bytes are reported as 55 here, while
    // the 10-byte form subtracts its two length bytes.
    rbuf[0] = (u8)(total - 1);
    rbuf[2] |= dpofua;
    if (!dbd)
      rbuf[3] = 8;
  } else {
    put_be(rbuf, total - 2, 2);
    rbuf[3] |= dpofua;
    if (!dbd)
      rbuf[7] = 8;
  }
  if (!dbd)
    rbuf[hdr + 6] = 0x02;  // block length 512
  return 0;
}

bool rsoc_supported(const struct ata_device *dev, u8 op) {
  static const u8 ops[] = {0x00, 0x01, 0x03, 0x08, 0x0a, 0x0b, 0x12, 0x15, 0x1a, 0x1b, 0x1d, 0x25, 0x28, 0x2a,
                           0x2b, 0x2f, 0x35, 0x55, 0x5a, 0x85, 0x88, 0x8a, 0x8f, 0x91, 0x9e, 0xa0, 0xa1, 0xa3};
  for (u8 o : ops)
    if (o == op)
      return true;
  if (op == 0x94 || op == 0x95)
    return zoned(dev);
  if (op == 0xa2 || op == 0xb5)
    return dev->flags & ATA_DFLAG_TRUSTED;
  return false;
}

// Builders: 0 with the answer in rbuf, RBUF_FAIL with the sense data set.
int build(struct ata_device *dev, struct scsi_command *cmd, u8 *rbuf) {
  const u8 *cdb = cmd->cmnd;
  int rc;
  switch (cdb[0]) {
    case INQUIRY:
      rc = ata_scsiop_inquiry(dev, cdb, rbuf);
      break;
    case MODE_SENSE:
    case MODE_SENSE_10:
      return mode_sense(dev, cmd, rbuf);
    case READ_CAPACITY:
    case SERVICE_ACTION_IN_16:
      rc = ata_scsiop_read_cap(dev, cdb, rbuf);
      break;
    case REPORT_LUNS:
      rbuf[3] = 8;  // one LUN, LUN 0
      return 0;
    case MAINTENANCE_IN:
      if (cdb[2] != 1) {
        ata_dev_warn(dev, "invalid command format %d\n", cdb[2]);
        rc = -1 - 2;
        break;
      }
      rbuf[1] = rsoc_supported(dev, cdb[3]) ? 3 : 0;
      return 0;
    default:
      return 0;
  }
  if (rc < 0) {
    // Turns the return code back into the CDB byte offset: -3 becomes byte 2.
    ata_scsi_bad_field(dev, cmd, (u16)(-1 - rc), 0xff);
    return RBUF_FAIL;
  }
  return 0;
}

// Local interrupts stay off from the clear to the copy, so that a command emulated from an
// interrupt on this CPU cannot overwrite the shared buffer midway. When a builder fails, nothing
// is copied and the sense data it set stands.
void fill(struct ata_device *dev, struct scsi_command *cmd) {
  unsigned long irqflags = arch_local_irq_save();
  memset(ata_scsi_rbuf, 0, ATA_SCSI_RBUF_SIZE);
  if (build(dev, cmd, ata_scsi_rbuf) == 0) {
    sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf,
                        scsi_bufflen(cmd) < ATA_SCSI_RBUF_SIZE ? scsi_bufflen(cmd) : ATA_SCSI_RBUF_SIZE);
    cmd->result = SAM_STAT_GOOD;
  }
  arch_local_irq_restore(irqflags);
}

}  // namespace

// Each case sets a result or sense data and then falls out to the single scsi_done call at the
// end, so the command completes exactly once; a case must not complete it itself.
void ata_scsi_emulate(struct ata_device *dev, struct scsi_command *cmd) {
  const u8 *cdb = cmd->cmnd;
  switch (cdb[0]) {
    case TEST_UNIT_READY:
    case 0x01:  // REZERO UNIT
    case 0x0b:  // SEEK(6)
    case 0x2b:  // SEEK(10)
    case SYNCHRONIZE_CACHE:
    case 0x91:
      cmd->result = SAM_STAT_GOOD;
      break;
    case REQUEST_SENSE:
      ata_scsi_sense_set(dev, cmd, NO_SENSE, 0, 0);
      // Assigned after the sense call, so this value is the one that remains.
      cmd->result = DRIVER_SENSE << 24;
      break;
    case INQUIRY:
    case MODE_SENSE:
    case MODE_SENSE_10:
    case READ_CAPACITY:
      fill(dev, cmd);
      break;
    case SERVICE_ACTION_IN_16:
    case MAINTENANCE_IN:
      if ((cdb[0] == SERVICE_ACTION_IN_16 && (cdb[1] & 0x1f) != SAI_READ_CAPACITY_16) ||
          (cdb[0] == MAINTENANCE_IN && cdb[1] != MI_REPORT_SUPPORTED_OPERATION_CODES))
        ata_scsi_bad_field(dev, cmd, 1, 0xff);
      else
        fill(dev, cmd);
      break;
    case REPORT_LUNS:
      fill(dev, cmd);
      break;
    case 0x1d:  // SEND DIAGNOSTIC: only the default self-test
      // Bit 3 is ignored, so 0x04 and 0x0c both pass; a nonzero parameter list length in bytes 3-4
      // is refused.
      if ((cdb[1] & ~0x08) == 0x04 && !cdb[3] && !cdb[4])
        cmd->result = SAM_STAT_GOOD;
      else
        ata_scsi_bad_field(dev, cmd, 1, 0xff);
      break;
    default:
      ata_scsi_sense_set(dev, cmd, ILLEGAL_REQUEST, 0x20, 0x00);
      break;
  }
  cmd->scsi_done(cmd);
}
