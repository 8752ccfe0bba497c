// SCSI commands an ATA disk does not have, answered from its IDENTIFY data:
// INQUIRY with its vital product data pages, READ CAPACITY and the caching
// and control mode pages.
#include "nolvo/ata.h"
#include "nolvo/string.h"

namespace {

bool word_valid(u16 w) { return (w & 0xc000) == 0x4000; }
bool ata8_or_later(const u16 *id) { return id[80] != 0xffff && (id[80] & ~0x7fu) != 0; }
bool has_trim(const u16 *id) { return ata8_or_later(id) && (id[169] & 1); }
bool zoned(const struct ata_device *dev) {
  return dev->class_ == ATA_DEV_ZAC || (dev->id[69] & 0x3) != 0;
}

u32 sector_size(const u16 *id) {
  if (word_valid(id[106]) && (id[106] & (1u << 12)))
    return 2u * ((u32)id[117] | ((u32)id[118] << 16));
  return ATA_SECT_SIZE;
}

void put_be(u8 *p, u64 v, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    p[i] = (u8)(v >> (8 * (n - 1 - i)));
}

int inquiry_std(struct ata_device *dev, u8 *rbuf) {
  const u16 *id = dev->id;
  bool zac = dev->class_ == ATA_DEV_ZAC;
  rbuf[0] = zac ? 0x14 : 0x00;
  rbuf[1] = ((id[0] & 0x80) || (dev->link->ap->pflags & ATA_PFLAG_EXTERNAL)) ? 0x80 : 0;
  rbuf[2] = zac ? 0x07 : 0x05;
  rbuf[3] = 0x02;
  rbuf[4] = 91;
  rbuf[7] = 0x02;
  memcpy(rbuf + 8, "ATA     ", 8);
  ata_id_string(id, rbuf + 16, 27, 16);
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

void ata_id_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len) {
  // Two characters a word, the first in the high byte.
  for (unsigned int i = 0; i < len; i += 2) {
    u16 w = id[ofs + i / 2];
    s[i] = (u8)(w >> 8);
    if (i + 1 < len)
      s[i + 1] = (u8)w;
  }
}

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
      if ((id[106] & 0xe000) == 0x6000)
        gran = 1u << (id[106] & 0xf);
      put_be(rbuf + 6, gran, 2);
      if (has_trim(id)) {
        // Smallest form: no TRIM size quirk is known yet; the device quirk table brings it.
        put_be(rbuf + 36, 65535ull * 64, 8);
        put_be(rbuf + 28, 1, 4);
      }
      return 0;
    }
    case 0xb1: {
      rbuf[3] = 0x3c;
      if (ata8_or_later(id)) {
        u16 rate = id[217];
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
    default:
      // Smallest form: pages 0x83, 0x89 and 0xb6 are refused until the SCSI host glue brings them.
      return -1 - 2;
  }
}

int ata_scsiop_read_cap(struct ata_device *dev, const u8 *cdb, u8 *rbuf) {
  const u16 *id = dev->id;
  u64 last = dev->n_sectors - 1;
  u32 ssize = sector_size(id);
  if (cdb[0] == 0x25) {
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
    if (off)
      align = (1u << log2) - off;
  }
  rbuf[14] = (u8)((align >> 8) & 0x3f);
  rbuf[15] = (u8)align;
  if (has_trim(id) && !(dev->horkage & 0x1000000))
    rbuf[14] |= 0x80;
  return 0;
}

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
    buf[2] = (u8)((def[2] & ~0x04) | ((dev->flags & ATA_DFLAG_D_SENSE) ? 0x04 : 0));
  }
  return 12;
}
