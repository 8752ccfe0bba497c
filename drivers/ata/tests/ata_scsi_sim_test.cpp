// SCSI answers built from an ATA disk's IDENTIFY data: INQUIRY and its
// pages, READ CAPACITY at the 32-bit edge and with 4 KiB sectors, and the
// caching and control mode pages.
#include "fake_port.h"

#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

u8 rbuf[ATA_SCSI_RBUF_SIZE];

void t_inquiry(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 16, 32));
  struct ata_device *dev = f.adev();
  const u8 std_cdb[6] = {0x12, 0, 0, 0, 96, 0};
  memset(rbuf, 0, sizeof(rbuf));
  KT_EXPECT_EQ(t, ata_scsiop_inquiry(dev, std_cdb, rbuf), 0);
  const u8 head[8] = {0x00, 0x00, 0x05, 0x02, 91, 0, 0, 0x02};
  KT_EXPECT_MEMEQ(t, rbuf, head, 8);
  KT_EXPECT_MEMEQ(t, rbuf + 8, "ATA     NOLVO TEST DISK 1.0 ", 28);
  const u8 desc[6] = {0x00, 0x60, 0x03, 0x20, 0x03, 0x00};
  KT_EXPECT_MEMEQ(t, rbuf + 58, desc, 6);
  // A blank revision becomes "n/a "; an external port's disk is removable.
  // Words 25-26 all blanks: the revision comes from words 23-24.
  dev->id[23] = 0x3256;  // "2V.0", the first character in the high byte
  dev->id[24] = 0x2e30;
  dev->id[25] = dev->id[26] = 0x2020;
  memset(rbuf, 0, sizeof(rbuf));
  ata_scsiop_inquiry(dev, std_cdb, rbuf);
  KT_EXPECT_MEMEQ(t, rbuf + 32, "2V.0", 4);
  memset(&dev->id[23], 0, 8);
  f.port()->pflags |= ATA_PFLAG_EXTERNAL;
  memset(rbuf, 0, sizeof(rbuf));
  KT_EXPECT_EQ(t, ata_scsiop_inquiry(dev, std_cdb, rbuf), 0);
  KT_EXPECT_MEMEQ(t, rbuf + 32, "n/a ", 4);
  KT_EXPECT_EQ(t, rbuf[1], 0x80);

  struct row {
    u8 b1, page;
    bool zac;
    int rc;
    u8 len;
  };
  static const row rows[] = {
      {0x01, 0x00, false, 0, 7}, {0x01, 0x00, true, 0, 8},   {0x01, 0x80, false, 0, 20},
      {0x01, 0xb0, false, 0, 0x3c}, {0x01, 0xb1, false, 0, 0x3c}, {0x01, 0xb2, false, 0, 4},
      {0x01, 0x55, false, -1 - 2, 0}, {0x03, 0x00, false, -1 - 1, 0}, {0x02, 0x00, false, -1 - 1, 0},
  };
  for (const row &r : rows) {
    dev->flags = r.zac ? (dev->flags | ATA_DFLAG_ZAC) : (dev->flags & ~(unsigned long)ATA_DFLAG_ZAC);
    const u8 cdb[6] = {0x12, r.b1, r.page, 0, 0xff, 0};
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, ata_scsiop_inquiry(dev, cdb, rbuf), r.rc);
    if (r.rc == 0) {
      KT_EXPECT_EQ(t, rbuf[1], r.page);
      KT_EXPECT_EQ(t, rbuf[3], r.len);
    }
  }
  dev->flags &= ~(unsigned long)ATA_DFLAG_ZAC;
  const u8 serial_cdb[6] = {0x12, 1, 0x80, 0, 0xff, 0};
  memset(rbuf, 0, sizeof(rbuf));
  ata_scsiop_inquiry(dev, serial_cdb, rbuf);
  KT_EXPECT_MEMEQ(t, rbuf + 4, "NOLVO0001           ", 20);
  fake_ata_free(&f);
}

void t_read_capacity(struct ktest *t) {
  struct row {
    u64 sectors;
    u16 w106, w117;
    u32 rc10_lba, size;
    u8 log2;
  };
  static const row rows[] = {
      {16, 0x4000, 0, 15, 512, 0},
      {0x100000000ull, 0x4000, 0, 0xffffffff, 512, 0},  // a 2 TiB disk: the 16-byte form needed
      {5860533168ull, 0x6003, 0, 0xffffffff, 512, 3},   // 3 TB, 4 KiB physical sectors
      {1000, 0x5000, 2048, 999, 4096, 0},               // 4 KiB logical sectors
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 16, 32));
  struct ata_device *dev = f.adev();
  for (const row &r : rows) {
    dev->n_sectors = r.sectors;
    dev->id[106] = r.w106;
    dev->id[117] = r.w117;
    dev->id[118] = 0;
    const u8 rc10[10] = {0x25};
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, ata_scsiop_read_cap(dev, rc10, rbuf), 0);
    u32 lba = (u32)rbuf[0] << 24 | rbuf[1] << 16 | rbuf[2] << 8 | rbuf[3];
    u32 size = (u32)rbuf[4] << 24 | rbuf[5] << 16 | rbuf[6] << 8 | rbuf[7];
    KT_EXPECT_EQ(t, lba, r.rc10_lba);
    KT_EXPECT_EQ(t, size, r.size);
    const u8 rc16[16] = {0x9e, 0x10};
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, ata_scsiop_read_cap(dev, rc16, rbuf), 0);
    u64 last = 0;
    for (unsigned int i = 0; i < 8; i++)
      last = last << 8 | rbuf[i];
    KT_EXPECT_EQ(t, last, r.sectors - 1);
    KT_EXPECT_EQ(t, rbuf[13], r.log2);
  }
  const u8 bad[16] = {0x9e, 0x11};
  KT_EXPECT_EQ(t, ata_scsiop_read_cap(dev, bad, rbuf), -1 - 1);

  // Logical block provisioning of a TRIM-capable ATA-8 disk: LBPME, and
  // LBPRZ only when its zeroes after TRIM are vouched for by the quirk.
  struct lbp_row {
    u16 w80;
    unsigned int horkage;
    u8 byte14;
    bool told;
  };
  static const lbp_row lbp_rows[] = {
      {0x0100, 0, 0x80, false},
      {0x0100, ATA_HORKAGE_ZERO_AFTER_TRIM, 0xc0, true},
      {0x0100, ATA_HORKAGE_NOTRIM | ATA_HORKAGE_ZERO_AFTER_TRIM, 0x00, false},
      {0x0040, ATA_HORKAGE_ZERO_AFTER_TRIM, 0x00, false},  // before ATA-8
  };
  static ktest_capture_buffer<512> log;
  dev->n_sectors = 16;
  dev->id[106] = 0x4000;
  dev->id[169] = 1;
  dev->id[69] = 0x4020;
  for (const lbp_row &r : lbp_rows) {
    dev->id[80] = r.w80;
    dev->horkage = r.horkage;
    const u8 rc16[16] = {0x9e, 0x10};
    memset(rbuf, 0, sizeof(rbuf));
    log.start();
    KT_EXPECT_EQ(t, ata_scsiop_read_cap(dev, rc16, rbuf), 0);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rbuf[14], r.byte14) && KT_EXPECT_EQ(t, log.has("Enabling discard_zeroes_data"), r.told);
    // The block limits page gives the TRIM limits of the same disks.
    const u8 b0[6] = {0x12, 1, 0xb0, 0, 0xff, 0};
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, ata_scsiop_inquiry(dev, b0, rbuf), 0);
    bool trim = r.w80 == 0x0100;
    ok = KT_EXPECT_EQ(t, rbuf[31], trim ? 1 : 0) && ok;
    ok = KT_EXPECT_EQ(t, rbuf[41], trim ? 0x3f : 0) && KT_EXPECT_EQ(t, rbuf[42], trim ? 0xff : 0) && ok;
    if (!ok)
      KT_FAIL(t, "row with word 80 0x%x, quirks 0x%x", r.w80, r.horkage);
  }
  dev->horkage = ATA_HORKAGE_MAX_TRIM_128M;
  dev->id[80] = 0x0100;
  const u8 b0[6] = {0x12, 1, 0xb0, 0, 0xff, 0};
  memset(rbuf, 0, sizeof(rbuf));
  ata_scsiop_inquiry(dev, b0, rbuf);
  KT_EXPECT_EQ(t, rbuf[41], 0x04);
  KT_EXPECT_EQ(t, rbuf[42], 0x00);
  fake_ata_free(&f);
}

void t_mode_pages(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 16, 32));
  struct ata_device *dev = f.adev();
  u8 page[20];
  // Write cache and look-ahead on: WCE set, DRA clear.
  KT_EXPECT_EQ(t, ata_mpage_caching(dev->id, page, false), 20u);
  KT_EXPECT_EQ(t, page[0], 0x08);
  KT_EXPECT_EQ(t, page[1], 0x12);
  KT_EXPECT_EQ(t, page[2], 0x04);
  KT_EXPECT_EQ(t, page[12], 0x00);
  dev->id[85] &= (u16)~0x60;
  ata_mpage_caching(dev->id, page, false);
  KT_EXPECT_EQ(t, page[2], 0x00);
  KT_EXPECT_EQ(t, page[12], 0x20);
  // Only WCE can be changed.
  ata_mpage_caching(dev->id, page, true);
  const u8 changeable[20] = {0x08, 0x12, 0x04};
  KT_EXPECT_MEMEQ(t, page, changeable, 20);
  KT_EXPECT_EQ(t, ata_mpage_control(dev, page, false), 12u);
  const u8 control[12] = {0x0a, 0x0a, 0x02, 0, 0, 0, 0, 0, 0xff, 0xff, 0x00, 0x1e};
  KT_EXPECT_MEMEQ(t, page, control, 12);
  dev->flags |= ATA_DFLAG_D_SENSE;
  ata_mpage_control(dev, page, false);
  KT_EXPECT_EQ(t, page[2], 0x06);
  ata_mpage_control(dev, page, true);
  const u8 control_ch[12] = {0x0a, 0x0a, 0x04};
  KT_EXPECT_MEMEQ(t, page, control_ch, 12);
  fake_ata_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_inquiry),
    KTEST_CASE(t_read_capacity),
    KTEST_CASE(t_mode_pages),
};

}  // namespace

KTEST_SUITE(ata_scsi_sim, cases);
