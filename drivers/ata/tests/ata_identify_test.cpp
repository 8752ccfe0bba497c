// Device configuration from IDENTIFY data: multiple count, NCQ depths,
// geometry of disks without LBA, bridge limits, the host-protected area
// reported or unlocked, the IDENTIFY kind that answers, IDENTIFY strings,
// revalidation after a failed configuration and a slot that gets another
// device.
#include "fake_port.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/scsi.h"
#include "nolvo/string.h"

namespace {

struct id_word {
  unsigned int word;
  u16 value;
};

void t_configure_table(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  static struct scsi_host host31;  // only its queue size is read
  host31.can_queue = 31;
  struct row {
    const char *name;
    id_word words[4];
    int cbl;
    bool small_host;
    u64 want_sectors;
    unsigned int want_multi;
    unsigned int want_max_sectors;
    unsigned int want_udma_mask;
    const char *message;
  };
  static const row rows[] = {
      {"multiple count 16", {{59, 0x0110}}, ATA_CBL_SATA, false, 64, 16, 65535, 0x7f,
       "64 sectors, multi 16: LBA48 NCQ (depth 32)"},
      {"count 3 is no power of two", {{59, 0x0103}}, ATA_CBL_SATA, false, 64, 0, 65535, 0x7f, "multi 0"},
      {"count above the maximum", {{47, 0x8004}, {59, 0x0108}}, ATA_CBL_SATA, false, 64, 0, 65535, 0x7f, "multi 0"},
      {"host queue shorter than the device's", {}, ATA_CBL_SATA, true, 64, 0, 65535, 0x7f, "NCQ (depth 31/32)"},
      {"28-bit disk", {{83, 0x7000}, {75, 0}, {76, 0}}, ATA_CBL_SATA, false, 64, 0, 256, 0x7f, "64 sectors, multi 0: LBA "},
      {"no LBA: the current geometry", {{49, 0x0100}, {53, 0x0007}, {54, 4}, {55, 2}}, ATA_CBL_SATA, false, 4 * 2 * 63, 0,
       256, 0x7f, "504 sectors, multi 0, CHS 4/2/63"},
      {"parallel disk behind a SATA bridge", {{93, 0x4001}}, ATA_CBL_SATA, false, 64, 0, 256, 0x3f,
       "applying bridge limits"},
      {"parallel disk on a parallel cable", {{93, 0x4001}}, ATA_CBL_PATA80, false, 64, 0, 65535, 0x7f, "ATA-7: NOLVO TEST DISK, 1.0, max UDMA/100"},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  struct ata_port *ap = f.port();
  u16 base[ATA_ID_WORDS];
  memcpy(base, f.id, sizeof(base));
  for (const row &r : rows) {
    memcpy(dev->id, base, sizeof(base));
    dev->id[54] = 16383 / 8;  // current geometry words valid only where a row says so
    dev->id[55] = 16;
    dev->id[56] = 63;
    dev->id[53] = 0x0006;
    for (const id_word &w : r.words)
      if (w.word)
        dev->id[w.word] = w.value;
    dev->class_ = ATA_DEV_ATA;
    dev->udma_mask = 0x7f;
    dev->horkage = 0;
    ap->cbl = r.cbl;
    ap->scsi_host = r.small_host ? &host31 : nullptr;
    ap->link.eh_context_info.flags |= ATA_EHI_PRINTINFO;
    log.start();
    int rc = ata_dev_configure(dev);
    log.stop();
    ap->link.eh_context_info.flags &= ~ATA_EHI_PRINTINFO;
    ap->scsi_host = nullptr;
    bool ok = KT_EXPECT_EQ(t, rc, 0);
    ok &= KT_EXPECT_EQ(t, dev->n_sectors, r.want_sectors);
    ok &= KT_EXPECT_EQ(t, dev->multi_count, r.want_multi);
    ok &= KT_EXPECT_EQ(t, dev->max_sectors, r.want_max_sectors);
    ok &= KT_EXPECT_EQ(t, dev->udma_mask, r.want_udma_mask);
    ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
  }
  fake_ata_free(&f);
}

// A disk whose host-protected area hides half of it: reported and kept,
// or unlocked (and IDENTIFY read again) when asked for.
void t_hpa(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct row {
    bool ignore_hpa;
    u64 want_sectors;
    const char *message;
  };
  static const row rows[] = {
      {false, 64, "HPA detected: current 64, native 128"},
      {true, 128, "HPA unlocked: 64 -> 128, native 128"},
  };
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 128, 32));
    struct ata_device *dev = f.adev();
    f.native = 128;
    for (unsigned int i = 0; i < 4; i++)
      f.id[100 + i] = i ? 0 : 64;
    f.id[82] |= 0x400;
    f.id[85] |= 0x400;
    memcpy(dev->id, f.id, sizeof(dev->id));
    bool saved = ata_ignore_hpa;
    ata_ignore_hpa = r.ignore_hpa;
    f.port()->link.eh_context_info.flags |= ATA_EHI_PRINTINFO;
    log.start();
    int rc = ata_dev_configure(dev);
    log.stop();
    ata_ignore_hpa = saved;
    bool ok = KT_EXPECT_EQ(t, rc, 0);
    ok &= KT_EXPECT_EQ(t, dev->n_sectors, r.want_sectors);
    ok &= KT_EXPECT_EQ(t, dev->n_native_sectors, 128ull);
    ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "ignore_hpa=%d", r.ignore_hpa);
    fake_ata_free(&f);
  }
}

// The kind of device that answers IDENTIFY: a refused IDENTIFY DEVICE
// is followed by IDENTIFY PACKET DEVICE once; refusing both means no device.
void t_read_id_kinds(struct ktest *t) {
  struct row {
    unsigned int cls;
    u16 word0;
    u8 fail_cmd;
    int want_rc;
    unsigned int want_class;
  };
  static const row rows[] = {
      {ATA_DEV_ATA, 0x0040, 0, 0, ATA_DEV_ATA},
      {ATA_DEV_ATA, 0x8580, 0xec, 0, ATA_DEV_ATAPI},   // aborted as a disk, answers as ATAPI
      {ATA_DEV_SEMB, 0x0040, 0, 0, ATA_DEV_ATA},       // a disk with the SEMB signature
      {ATA_DEV_SEMB, 0x0040, 0xec, 0, ATA_DEV_SEMB_UNSUP},
      {ATA_DEV_ATA, 0x8580, 0, -EINVAL, ATA_DEV_ATA},  // packet data from a disk
      {ATA_DEV_PMP, 0x0040, 0, -ENODEV, ATA_DEV_PMP},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  static u16 id[ATA_ID_WORDS];
  for (const row &r : rows) {
    f.id[0] = r.word0;
    f.fail_cmd = r.fail_cmd;
    f.fail_status = 0x51;
    f.fail_error = 0x04;
    unsigned int cls = r.cls;
    int rc = ata_dev_read_id(dev, &cls, 0, id);
    bool ok = KT_EXPECT_EQ(t, rc, r.want_rc);
    ok &= KT_EXPECT_EQ(t, cls, r.want_class);
    if (!ok)
      KT_FAIL(t, "class %u, word 0 0x%x, failing 0x%x", r.cls, r.word0, r.fail_cmd);
  }
  f.fail_cmd = 0;
  fake_ata_free(&f);
}

// IDENTIFY strings: two characters a word, high byte first; the text ends
// at its first NUL and loses the blanks before that end.
void t_id_strings(struct ktest *t) {
  struct row {
    const char *field;  // the 40 characters of the model field, NUL as '~'
    const char *want;
  };
  static const row rows[] = {
      {"NOLVO DISK1                             ", "NOLVO DISK1"},
      {"AB  ~XY                                 ", "AB"},
      {"~ABC                                    ", ""},
      {"                                        ", ""},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
  };
  static u16 id[ATA_ID_WORDS];
  for (const row &r : rows) {
    for (unsigned int i = 0; i < 40; i += 2) {
      u8 hi = r.field[i] == '~' ? 0 : (u8)r.field[i], lo = r.field[i + 1] == '~' ? 0 : (u8)r.field[i + 1];
      id[27 + i / 2] = (u16)(hi << 8 | lo);
    }
    unsigned char model[41];
    memset(model, 0xee, sizeof(model));
    ata_id_c_string(id, model, 27, sizeof(model));
    if (!KT_EXPECT_STREQ(t, (const char *)model, r.want))
      KT_FAIL(t, "field '%s'", r.field);
  }
  unsigned char raw[4];
  ata_id_string(id, raw, 27, sizeof(raw));
  KT_EXPECT_MEMEQ(t, raw, "0123", sizeof(raw));
}

// A revalidation whose configuration fails half-way keeps the capacity the
// disk had: the next try still sees that another size is another disk.
void t_recheck_after_failed_configure(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 96, 32));
  struct ata_device *dev = f.adev();
  struct ata_port *ap = f.port();
  ap->flags |= ATA_FLAG_FPDMA_AA;
  f.id[78] |= 0x4;  // auto-activate offered
  memcpy(dev->id, f.id, sizeof(dev->id));
  dev->n_sectors = 64;  // what the disk in this slot had
  for (unsigned int i = 0; i < 4; i++)
    f.id[100 + i] = (u16)(96 >> (16 * i));
  // Enabling auto-activate fails on the bus: the configuration gives -5.
  f.fail_cmd = 0xef;
  f.fail_status = 0x50;
  f.fail_error = 0;
  f.fail_mask = AC_ERR_ATA_BUS;
  log.start();
  KT_EXPECT_EQ(t, ata_dev_recheck(dev, ATA_DEV_ATA, 0), -EIO);
  KT_EXPECT_EQ(t, dev->n_sectors, 64ull);
  f.fail_cmd = 0;
  f.fail_mask = 0;
  KT_EXPECT_EQ(t, ata_dev_recheck(dev, ATA_DEV_ATA, 0), -ENODEV);
  log.stop();
  KT_EXPECT_EQ(t, dev->n_sectors, 64ull);
  KT_EXPECT_TRUE(t, log.has("n_sectors mismatch 64 != 96"));
  fake_ata_free(&f);
}

// A plain disk probed in the slot where a zoned one was is configured as
// what it is: no zoned, device-sleep or device-attention marks stay behind.
void t_slot_reused(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  memcpy(dev->id, f.id, sizeof(dev->id));
  dev->id[78] |= 0x100;  // device sleep
  dev->id[77] |= 0x10;   // device attention
  dev->class_ = ATA_DEV_ZAC;
  KT_ASSERT_EQ(t, ata_dev_configure(dev), 0);
  constexpr unsigned long marks = ATA_DFLAG_ZAC | ATA_DFLAG_DEVSLP;
  KT_EXPECT_EQ(t, dev->flags & marks, marks);
  ata_dev_reset_state(dev);
  KT_EXPECT_EQ(t, dev->class_, (unsigned int)ATA_DEV_UNKNOWN);
  dev->class_ = ATA_DEV_ATA;
  memcpy(dev->id, f.id, sizeof(dev->id));
  KT_ASSERT_EQ(t, ata_dev_configure(dev), 0);
  KT_EXPECT_EQ(t, dev->flags & (marks | ATA_DFLAG_DA), 0ul);
  KT_EXPECT_EQ(t, dev->flags & ATA_DFLAG_LBA48, (unsigned long)ATA_DFLAG_LBA48);
  // An ATAPI drive gives up the device-attention mark the same way.
  dev->class_ = ATA_DEV_ATAPI;
  dev->id[0] = 0x8580;
  dev->id[77] |= 0x10;
  KT_ASSERT_EQ(t, ata_dev_configure(dev), 0);
  KT_EXPECT_EQ(t, dev->flags & ATA_DFLAG_DA, (unsigned long)ATA_DFLAG_DA);
  dev->class_ = ATA_DEV_ATA;
  memcpy(dev->id, f.id, sizeof(dev->id));
  KT_ASSERT_EQ(t, ata_dev_configure(dev), 0);
  KT_EXPECT_EQ(t, dev->flags & ATA_DFLAG_DA, 0ul);
  fake_ata_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_configure_table),
    KTEST_CASE(t_hpa),
    KTEST_CASE(t_read_id_kinds),
    KTEST_CASE(t_id_strings),
    KTEST_CASE(t_recheck_after_failed_configure),
    KTEST_CASE(t_slot_reused),
};

}  // namespace

KTEST_SUITE(ata_identify, cases);
