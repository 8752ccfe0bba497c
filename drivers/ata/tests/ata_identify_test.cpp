// Device configuration from IDENTIFY data: multiple count, NCQ depths,
// geometry of disks without LBA, bridge limits, the host-protected area
// reported or unlocked, and the IDENTIFY kind that answers.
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

const struct ktest_case cases[] = {
    KTEST_CASE(t_configure_table),
    KTEST_CASE(t_hpa),
    KTEST_CASE(t_read_id_kinds),
};

}  // namespace

KTEST_SUITE(ata_identify, cases);
