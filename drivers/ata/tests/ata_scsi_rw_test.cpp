// Reads and writes translated from SCSI to ATA: the CDB forms, the 28/48-bit
// boundary, FUA, NCQ, PIO and CHS devices, and sense from ATA registers.
#include "fake_port.h"

#include "nolvo/dma-mapping.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

enum kind { LBA48_DMA, LBA28_DMA, NCQ, PIO_MULTI, PIO_LBA48_PORT, CHS };

void setup(struct fake_ata *f, kind k) {
  struct ata_device *dev = f->adev();
  dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
  dev->multi_count = 0;
  f->port()->flags &= ~(unsigned long)ATA_FLAG_PIO_LBA48;
  switch (k) {
    case LBA48_DMA: break;
    case LBA28_DMA: dev->flags = ATA_DFLAG_LBA; break;
    case NCQ: dev->flags |= ATA_DFLAG_NCQ; break;
    case PIO_MULTI: dev->flags |= ATA_DFLAG_PIO; dev->multi_count = 16; break;
    case PIO_LBA48_PORT: f->port()->flags |= ATA_FLAG_PIO_LBA48; break;
    case CHS:
      dev->flags = 0;
      dev->heads = 16;
      dev->sectors = 63;
      break;
  }
}

void t_translation(struct ktest *t) {
  struct row {
    kind k;
    u8 cdb[16];
    unsigned int cdb_len;
    unsigned int tag;
    int decode;  // 0 or the invalid CDB byte, negative minus one
    int build;
    u8 command, protocol, device, nsect, hob_nsect, feature;
    u64 block;
  };
  static const row rows[] = {
      // The last 28-bit range, and one block past it.
      {LBA48_DMA, {0x28, 0, 0x0f, 0xff, 0xff, 0xf6, 0, 0, 8, 0}, 10, 1, 0, 0, 0xc8, ATA_PROT_DMA, 0x4f, 8, 0, 0, 0x0ffffff6},
      {LBA48_DMA, {0x28, 0, 0x0f, 0xff, 0xff, 0xf7, 0, 0, 8, 0}, 10, 1, 0, 0, 0x25, ATA_PROT_DMA, 0x40, 8, 0, 0, 0x0ffffff7},
      {LBA28_DMA, {0x28, 0, 0x0f, 0xff, 0xff, 0xf7, 0, 0, 8, 0}, 10, 1, 0, -ERANGE, 0, 0, 0, 0, 0, 0, 0},
      // READ(6) with count 0 is 256 blocks; its LBA has 21 bits.
      {LBA48_DMA, {0x08, 0xff, 0x12, 0x34, 0, 0}, 6, 1, 0, 0, 0xc8, ATA_PROT_DMA, 0x40, 0, 0, 0, 0x1f1234},
      {LBA48_DMA, {0x0a, 0x00, 0x00, 0x10, 3, 0}, 6, 1, 0, 0, 0xca, ATA_PROT_DMA, 0x40, 3, 0, 0, 0x10},
      {LBA48_DMA, {0x08, 0, 0, 0, 1}, 5, 1, -1 - 5, 0, 0, 0, 0, 0, 0, 0, 0},
      {LBA48_DMA, {0x28, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 1, -1 - 9, 0, 0, 0, 0, 0, 0, 0, 0},
      {LBA48_DMA, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 15, 1, -1 - 15, 0, 0, 0, 0, 0, 0, 0, 0},
      {LBA48_DMA, {0x12}, 6, 1, -1 - 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // 65536 blocks cannot be said in 48-bit commands; 65535 can.
      {LBA48_DMA, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 16, 1, 0, -ERANGE, 0, 0, 0, 0, 0, 0, 0},
      {LBA48_DMA, {0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 16, 1, 0, 0, 0x25, ATA_PROT_DMA, 0x40, 0xff, 0xff, 0, 1ull << 32},
      // FUA: only 48-bit DMA and PIO-multiple writes have it.
      {LBA48_DMA, {0x2a, 0x08, 0, 0, 0, 0x10, 0, 0, 1, 0}, 10, 1, 0, 0, 0x3d, ATA_PROT_DMA, 0x40, 1, 0, 0, 0x10},
      {LBA48_DMA, {0x28, 0x08, 0, 0, 0, 0x10, 0, 0, 1, 0}, 10, 1, 0, -EINVAL, 0, 0, 0, 0, 0, 0, 0},
      {LBA28_DMA, {0x2a, 0x08, 0, 0, 0, 0x10, 0, 0, 1, 0}, 10, 1, 0, -EINVAL, 0, 0, 0, 0, 0, 0, 0},
      // NCQ: count carries the tag, feature the length, FUA in the device byte.
      {NCQ, {0x2a, 0x08, 0, 0, 0, 0x10, 0, 0x01, 0x02, 0}, 10, 5, 0, 0, 0x61, ATA_PROT_NCQ, 0xc0, 5 << 3, 0, 0x02, 0x10},
      {NCQ, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0}, 10, 31, 0, 0, 0x60, ATA_PROT_NCQ, 0x40, 31 << 3, 0, 8, 0x10},
      {NCQ, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0}, 10, ATA_TAG_INTERNAL, 0, 0, 0xc8, ATA_PROT_DMA, 0x40, 8, 0, 0, 0x10},
      // PIO: READ MULTIPLE with a multiple count; 48-bit by PIO when the port says so.
      {PIO_MULTI, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0}, 10, 1, 0, 0, 0xc4, ATA_PROT_PIO, 0x40, 8, 0, 0, 0x10},
      {PIO_LBA48_PORT, {0x2a, 0, 0x10, 0, 0, 0, 0, 0, 8, 0}, 10, 1, 0, 0, 0x34, ATA_PROT_PIO, 0x40, 8, 0, 0, 0x10000000},
      {PIO_LBA48_PORT, {0x2a, 0, 0, 0, 0, 0x10, 0, 0, 8, 0}, 10, 1, 0, 0, 0xca, ATA_PROT_DMA, 0x40, 8, 0, 0, 0x10},
      // CHS: block 1008 = cylinder 1, head 0, sector 1.
      {CHS, {0x28, 0, 0, 0, 0x03, 0xf0, 0, 0, 2, 0}, 10, 1, 0, 0, 0xc8, ATA_PROT_DMA, 0x00, 2, 0, 0, 1008},
      {CHS, {0x28, 0, 0x0f, 0xff, 0xff, 0xf7, 0, 0, 8, 0}, 10, 1, 0, -ERANGE, 0, 0, 0, 0, 0, 0, 0},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
  for (const row &r : rows) {
    setup(&f, r.k);
    u64 block = 0;
    u32 n = 0;
    unsigned int flags = 0;
    int rc = ata_scsi_rw_decode(r.cdb, r.cdb_len, &block, &n, &flags);
    KT_EXPECT_EQ(t, rc, r.decode);
    if (rc)
      continue;
    struct ata_taskfile tf = {};
    rc = ata_build_rw_taskfile(&tf, f.adev(), block, n, flags, r.tag, 0);
    KT_EXPECT_EQ(t, rc, r.build);
    if (rc)
      continue;
    KT_EXPECT_EQ(t, tf.command, r.command);
    KT_EXPECT_EQ(t, tf.protocol, r.protocol);
    KT_EXPECT_EQ(t, tf.device, r.device);
    KT_EXPECT_EQ(t, tf.nsect, r.nsect);
    KT_EXPECT_EQ(t, tf.hob_nsect, r.hob_nsect);
    KT_EXPECT_EQ(t, tf.feature, r.feature);
    KT_EXPECT_EQ(t, ata_tf_block_addr(&tf, f.adev()), r.block);
    KT_EXPECT_TRUE(t, (tf.flags & (ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE)) == (ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE));
  }
  fake_ata_free(&f);
}

// A translated write reaches the RAM disk through the queued-command path.
int done_count;
void rw_done(struct ata_queued_cmd *) { done_count++; }

void t_write_reaches_disk(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  static u8 buf[2 * ATA_SECT_SIZE];
  for (unsigned int i = 0; i < sizeof(buf); i++)
    buf[i] = (u8)(i * 7 + 1);
  const u8 cdb[10] = {0x2a, 0, 0, 0, 0, 40, 0, 0, 2, 0};
  u64 block;
  u32 n;
  unsigned int flags;
  KT_ASSERT_TRUE(t, ata_scsi_rw_decode(cdb, sizeof(cdb), &block, &n, &flags) == 0);
  struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), 3);
  KT_ASSERT_TRUE(t, qc != nullptr);
  KT_EXPECT_EQ(t, ata_build_rw_taskfile(&qc->tf, f.adev(), block, n, flags, qc->tag, 0), 0);
  static struct scatterlist sg;
  sg_init_one(&sg, buf, sizeof(buf));
  ata_sg_attach(qc, &sg, 1);
  qc->nbytes = sizeof(buf);
  qc->dma_dir = DMA_TO_DEVICE;
  qc->flags |= ATA_QCFLAG_IO;
  qc->complete_fn = rw_done;
  done_count = 0;
  ata_qc_submit(qc);
  KT_EXPECT_EQ(t, done_count, 1);
  KT_EXPECT_EQ(t, qc->err_mask, 0u);
  KT_EXPECT_MEMEQ(t, f.disk + 40 * ATA_SECT_SIZE, buf, sizeof(buf));
  ata_qc_release(qc);
  fake_ata_free(&f);
}

void t_sense_from_status(struct ktest *t) {
  struct row {
    u8 status, error, sk, asc, ascq;
  };
  static const row rows[] = {
      {0x51, 0xd1, 0x0b, 0x00, 0x00}, {0x51, 0x84, 0x0b, 0x47, 0x00}, {0x51, 0x40, 0x03, 0x11, 0x04},
      {0x51, 0x10, 0x05, 0x21, 0x00}, {0x51, 0x04, 0x05, 0x21, 0x04},  // abort alone: by status (DRDY)
      {0x51, 0x01, 0x03, 0x13, 0x00}, {0x51, 0x20, 0x06, 0x28, 0x00}, {0xd0, 0x40, 0x0b, 0x47, 0x00},  // BSY skips the error table
      {0x71, 0x00, 0x05, 0x21, 0x04}, {0x21, 0x00, 0x04, 0x44, 0x00}, {0x08, 0x00, 0x0b, 0x47, 0x00},
      {0x04, 0x00, 0x01, 0x11, 0x00}, {0x01, 0x00, 0x0b, 0x00, 0x00},
  };
  for (const row &r : rows) {
    u8 sk = 0xff, asc = 0xff, ascq = 0xff;
    ata_sense_from_status(1, r.status, r.error, &sk, &asc, &ascq, false);
    KT_EXPECT_EQ(t, sk, r.sk);
    KT_EXPECT_EQ(t, asc, r.asc);
    KT_EXPECT_EQ(t, ascq, r.ascq);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_translation),
    KTEST_CASE(t_write_reaches_disk),
    KTEST_CASE(t_sense_from_status),
};

}  // namespace

KTEST_SUITE(ata_scsi_rw, cases);
