// SCSI commands dispatched to an ATA disk on the RAM-backed test port:
// which are translated and into what, which are answered without the
// device, the sense data of refusals and failures, MODE SELECT, TRIM
// through WRITE SAME, zone commands queued or not, deferral and a frozen
// port, and ATAPI packets.
#include "fake_scmd.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct fake_scmd sc;

// Sense key, ASC, ASCQ of either format.
void sense_of(const u8 *sb, u8 *key, u8 *asc, u8 *ascq) {
  struct scsi_sense_hdr h;
  if (!scsi_normalize_sense(sb, SCSI_SENSE_BUFFERSIZE, &h)) {
    *key = *asc = *ascq = 0xff;
    return;
  }
  *key = h.sense_key;
  *asc = h.asc;
  *ascq = h.ascq;
}

// The field pointer of an invalid-field sense, or -1.
int field_of(const u8 *sb) {
  if ((sb[0] & 0x7f) == 0x72) {
    const u8 *d = scsi_sense_desc_find(sb, SCSI_SENSE_BUFFERSIZE, 2);
    return (d && (d[4] & 0x80)) ? (d[5] << 8 | d[6]) : -1;
  }
  return (sb[15] & 0x80) ? (sb[16] << 8 | sb[17]) : -1;
}

int run(struct fake_ata *f, const u8 *cdb, unsigned int len, dma_data_direction dir, unsigned int buflen,
        unsigned int tag = 1) {
  fake_scmd_init(&sc, cdb, len, dir, buflen, tag);
  return ata_scsi_dispatch(&sc.cmd, f->adev());
}

enum : u8 { NO_CMD = 0 };
enum dir { N = DMA_NONE, IN = DMA_FROM_DEVICE, OUT = DMA_TO_DEVICE };

void t_dispatch_table(struct ktest *t) {
  struct row {
    const char *what;
    u8 cdb[16];
    unsigned int len;
    dir d;
    unsigned int buflen;
    u8 command;  // the ATA command sent, or NO_CMD
    int result;
    u8 key, asc, ascq;
    int field;  // CDB byte the sense points at, or -1
  };
  static const row rows[] = {
      {"read(10) of 0 blocks", {0x28, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 10, IN, 512, NO_CMD, 0, 0, 0, 0, -1},
      {"read(6) of 1", {0x08, 0, 0, 2, 1, 0}, 6, IN, 512, 0xc8, 0, 0, 0, 0, -1},
      {"write(10) fua", {0x2a, 0x08, 0, 0, 0, 3, 0, 0, 1, 0}, 10, OUT, 512, 0x3d, 0, 0, 0, 0, -1},
      {"read(10) fua", {0x28, 0x08, 0, 0, 0, 3, 0, 0, 1, 0}, 10, IN, 512, NO_CMD, 0x08000002, 5, 0x24, 0, 0},
      {"read(16) 65536", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 16, IN, 512, NO_CMD, 0x08000002, 5,
       0x21, 0, -1},
      {"verify(10)", {0x2f, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 10, N, 0, 0x40, 0, 0, 0, 0, -1},
      {"verify(10) past the end", {0x2f, 0, 0, 0, 0, 60, 0, 0, 8, 0}, 10, N, 0, NO_CMD, 0x08000002, 5, 0x21, 0, -1},
      {"verify(16) short", {0x8f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, N, 0, NO_CMD, 0x08000002, 5, 0x24, 0, 15},
      {"start", {0x1b, 0, 0, 0, 0x01, 0}, 6, N, 0, 0x40, 0, 0, 0, 0, -1},
      {"stop", {0x1b, 0, 0, 0, 0x00, 0}, 6, N, 0, 0xe0, 0, 0, 0, 0, -1},
      {"eject", {0x1b, 0, 0, 0, 0x02, 0}, 6, N, 0, NO_CMD, 0x08000002, 5, 0x24, 0, 4},
      {"power condition", {0x1b, 0, 0, 0, 0x30, 0}, 6, N, 0, NO_CMD, 0x08000002, 5, 0x24, 0, 4},
      {"synchronize cache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, N, 0, 0xea, 0, 0, 0, 0, -1},
      {"pass-through set xfer mode", {0x85, 3 << 1, 0, 0, 0x03, 0, 0x45, 0, 0, 0, 0, 0, 0, 0, 0xef, 0}, 16, N, 0,
       NO_CMD, 0x08000002, 5, 0x24, 0, 4},
      {"pass-through protocol 7", {0x85, 7 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe7, 0}, 16, N, 0, NO_CMD,
       0x08000002, 5, 0x24, 0, 1},
      {"pass-through no length, data", {0xa1, 4 << 1, 0, 0, 1, 0, 0, 0, 0, 0xec, 0, 0}, 12, IN, 512, NO_CMD,
       0x08000002, 5, 0x24, 0, 2},
      {"pass-through trusted send", {0xa1, 3 << 1, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0, 0}, 12, N, 0, NO_CMD, 0x08000002,
       5, 0x24, 0, 9},
      {"pass-through identify", {0xa1, 4 << 1, 0x0e, 0, 1, 0, 0, 0, 0, 0xec, 0, 0}, 12, IN, 512, 0xec, 0, 0, 0, 0,
       -1},
      {"security in, untrusted disk", {0xa2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, 12, IN, 512, NO_CMD, 0x08000002, 5,
       0x20, 0, -1},
      {"write same without unmap", {0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 16, OUT, 512, NO_CMD,
       0x08000002, 5, 0x24, 0, 1},
      {"report luns", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 12, IN, 16, NO_CMD, 0, 0, 0, 0, -1},
      {"unknown opcode", {0xc0}, 6, N, 0, NO_CMD, 0x08000002, 5, 0x20, 0, -1},
      {"empty cdb", {0x00}, 0, N, 0, NO_CMD, DID_ERROR << 16, 0, 0, 0, -1},
      {"zero-length read", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 10, IN, 0, NO_CMD, DID_ERROR << 16, 0, 0, 0, -1},
      {"variable length, other action", {0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09}, 10, N, 0, NO_CMD, 0x08000002,
       5, 0x20, 0, -1},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  for (const row &r : rows) {
    f.last_cmd = NO_CMD;
    unsigned int before = f.issued;
    KT_EXPECT_EQ(t, run(&f, r.cdb, r.len, (dma_data_direction)r.d, r.buflen), 0);
    if (!KT_EXPECT_EQ(t, sc.done, 1) || !KT_EXPECT_EQ(t, sc.cmd.result, r.result))
      KT_FAIL(t, "row: %s", r.what);
    KT_EXPECT_EQ(t, f.issued - before, r.command ? 1u : 0u);
    KT_EXPECT_EQ(t, f.last_cmd, r.command);
    if (r.result == 0x08000002) {
      u8 key, asc, ascq;
      sense_of(sc.sense, &key, &asc, &ascq);
      if (!KT_EXPECT_EQ(t, key, r.key) || !KT_EXPECT_EQ(t, asc, r.asc) || !KT_EXPECT_EQ(t, field_of(sc.sense), r.field))
        KT_FAIL(t, "row: %s", r.what);
    }
    KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
  }
  // The identify page came back through the pass-through.
  run(&f, rows[17].cdb, 12, DMA_FROM_DEVICE, 512);
  KT_EXPECT_MEMEQ(t, sc.data, f.id, 512);
  // Without a write cache or flush command, SYNCHRONIZE CACHE is answered here.
  struct ata_device *dev = f.adev();
  dev->id[85] &= (u16)~0x20;
  dev->id[83] &= (u16)~0x3000;
  unsigned int before = f.issued;
  run(&f, rows[12].cdb, 10, DMA_NONE, 0);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, f.issued, before);
  // A trusted disk sends SECURITY PROTOCOL IN as TRUSTED RECEIVE DMA of 512-byte blocks.
  dev->flags |= ATA_DFLAG_TRUSTED;
  const u8 sec_in[12] = {0xa2, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x02, 0x00, 0, 0};
  run(&f, sec_in, 12, DMA_FROM_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, f.last_tf.command, 0x5d);
  KT_EXPECT_EQ(t, f.last_tf.feature, 0x01);
  KT_EXPECT_EQ(t, f.last_tf.nsect, 1);
  KT_EXPECT_EQ(t, f.last_tf.lbam, 0x02);
  // The same without length is TRUSTED NON-DATA, receiving.
  const u8 sec_nd[12] = {0xa2, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  run(&f, sec_nd, 12, DMA_NONE, 0);
  KT_EXPECT_EQ(t, f.last_tf.command, 0x5b);
  KT_EXPECT_EQ(t, f.last_tf.lbah, 0x80);
  fake_ata_free(&f);
}

// A pass-through that asks for the registers (CK_COND) gets them in an
// ATA status return descriptor; a failure under the old error scheme is
// turned into sense data naming the failed block.
void t_completion_sense(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  const u8 flush16[16] = {0x85, (3 << 1) | 1, 0x20, 0, 0, 0, 0, 0, 0x11, 0, 0x22, 0, 0x33, 0xe0, 0xea, 0};
  run(&f, flush16, 16, DMA_NONE, 0);
  KT_EXPECT_EQ(t, sc.cmd.result, 0x08000002);
  KT_EXPECT_EQ(t, sc.sense[0], 0x72);
  u8 key, asc, ascq;
  sense_of(sc.sense, &key, &asc, &ascq);
  KT_EXPECT_EQ(t, key, 0x01);
  KT_EXPECT_EQ(t, asc, 0x00);
  KT_EXPECT_EQ(t, ascq, 0x1d);
  const u8 *d = scsi_sense_desc_find(sc.sense, SCSI_SENSE_BUFFERSIZE, 9);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_EQ(t, d[1], 12);
  KT_EXPECT_EQ(t, d[2], 0x01);  // 48-bit result
  KT_EXPECT_EQ(t, d[13], 0x50);  // status

  // The old scheme: the error handler is absent and failures complete.
  f.port()->ops->error_handler = nullptr;
  f.fail_cmd = 0xc8;
  f.fail_status = 0x51;
  f.fail_error = 0x40;
  const u8 read10[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  run(&f, read10, 10, DMA_FROM_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.done, 1);
  KT_EXPECT_EQ(t, sc.cmd.result, 0x08000002);
  sense_of(sc.sense, &key, &asc, &ascq);
  KT_EXPECT_EQ(t, key, 0x03);
  KT_EXPECT_EQ(t, asc, 0x11);
  KT_EXPECT_EQ(t, ascq, 0x04);
  u64 info = 0;
  KT_EXPECT_TRUE(t, scsi_get_sense_info_fld(sc.sense, SCSI_SENSE_BUFFERSIZE, &info));
  KT_EXPECT_EQ(t, info, 5ull);
  // Descriptor format when the device's sense format says so.
  f.adev()->flags |= ATA_DFLAG_D_SENSE;
  run(&f, read10, 10, DMA_FROM_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.sense[0], 0x72);
  // A failed pass-through without CK_COND: fixed format carries the registers.
  f.adev()->flags &= ~(unsigned long)ATA_DFLAG_D_SENSE;
  f.fail_cmd = 0xec;
  f.fail_status = 0x51;
  f.fail_error = 0x04;
  const u8 ident12[12] = {0xa1, 4 << 1, 0x0e, 0, 1, 0, 0, 0, 0xa0, 0xec, 0, 0};
  run(&f, ident12, 12, DMA_FROM_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.cmd.result, 0x08000002);
  KT_EXPECT_EQ(t, sc.sense[0], 0x70);
  KT_EXPECT_EQ(t, sc.sense[3], 0x04);  // error
  KT_EXPECT_EQ(t, sc.sense[4], 0x51);  // status
  KT_EXPECT_EQ(t, sc.sense[6], 1);     // count
  fake_ata_free(&f);
}

void t_mode_select(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  u8 cur[20], ctl[12];
  ata_mpage_caching(dev->id, cur, false);
  ata_mpage_control(dev, ctl, false);
  struct row {
    const char *what;
    u8 cdb1;
    u8 page;          // 0x08 or 0x0a
    int change_at;    // page byte changed (after the 2-byte header), or -1
    u8 change_xor;
    int page_len;     // -1: the right one
    u8 command, feature;
    int result;
    int field;        // parameter-list byte the sense points at
  };
  static const row rows[] = {
      {"write cache off", 0x10, 0x08, 0, 0x04, -1, 0xef, 0x82, 0, -1},
      {"caching unchanged", 0x10, 0x08, -1, 0, -1, 0xef, 0x02, 0, -1},
      {"look-ahead changed", 0x10, 0x08, 10, 0x20, -1, NO_CMD, 0, 0x08000002, 4 + 2 + 10},
      {"short caching page", 0x10, 0x08, -1, 0, 10, NO_CMD, 0, 0x08000002, 4 + 10},
      {"descriptor sense on", 0x10, 0x0a, 0, 0x04, -1, NO_CMD, 0, 0, -1},
      {"control byte changed", 0x10, 0x0a, 6, 0xff, -1, NO_CMD, 0, 0x08000002, 4 + 2 + 6},
      {"no page format", 0x00, 0x08, -1, 0, -1, NO_CMD, 0, 0x08000002, 1},
  };
  for (const row &r : rows) {
    u8 list[24] = {};
    unsigned int plen = (r.page == 0x08 ? 20 : 12);
    memcpy(list + 4, r.page == 0x08 ? cur : ctl, plen);
    list[4] = r.page;
    if (r.change_at >= 0)
      list[4 + 2 + r.change_at] ^= r.change_xor;
    if (r.page_len >= 0)
      list[5] = (u8)r.page_len;
    unsigned int total = 4 + (r.page_len >= 0 ? 2 + (unsigned int)r.page_len : plen);
    const u8 cdb[6] = {0x15, r.cdb1, 0, 0, (u8)total, 0};
    fake_scmd_init(&sc, cdb, 6, DMA_TO_DEVICE, total, 1);
    memcpy(sc.data, list, total);
    f.last_cmd = NO_CMD;
    ata_scsi_dispatch(&sc.cmd, dev);
    if (!KT_EXPECT_EQ(t, sc.cmd.result, r.result) || !KT_EXPECT_EQ(t, f.last_cmd, r.command))
      KT_FAIL(t, "row: %s", r.what);
    if (r.command)
      KT_EXPECT_EQ(t, f.last_tf.feature, r.feature);
    if (r.field >= 0 && !KT_EXPECT_EQ(t, field_of(sc.sense), r.field))
      KT_FAIL(t, "row: %s", r.what);
  }
  KT_EXPECT_TRUE(t, dev->flags & ATA_DFLAG_D_SENSE);
  fake_ata_free(&f);
}

// WRITE SAME(16) with UNMAP becomes one DATA SET MANAGEMENT TRIM whose
// ranges hold at most 65535 blocks each.
void t_write_same_trim(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  dev->id[169] = 1;
  const u8 ws[16] = {0x93, 0x08, 0, 0, 0, 0, 0, 0, 0, 10, 0, 1, 0x11, 0x70, 0, 0};  // 70000 blocks at 10
  run(&f, ws, 16, DMA_TO_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, f.last_tf.command, 0x06);
  KT_EXPECT_EQ(t, f.last_tf.feature, 0x01);
  KT_EXPECT_EQ(t, f.last_tf.nsect, 1);
  const u8 ranges[24] = {10, 0, 0, 0, 0, 0, 0xff, 0xff, 0x09, 0x00, 0x01, 0, 0, 0, 0x71, 0x11, 0};
  KT_EXPECT_MEMEQ(t, f.payload, ranges, sizeof(ranges));
  // A device whose NCQ send/receive table lists queued TRIM gets it queued.
  dev->flags |= ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_SEND_RECV;
  dev->ncq_send_recv_cmds[0] = 0x1;
  memset(f.payload, 0, sizeof(f.payload));
  run(&f, ws, 16, DMA_TO_DEVICE, 512);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, f.last_tf.command, 0x64);
  KT_EXPECT_EQ(t, f.last_tf.protocol, ATA_PROT_NCQ);
  KT_EXPECT_EQ(t, f.last_tf.feature, 1);
  KT_EXPECT_EQ(t, f.last_tf.hob_nsect, 0);
  KT_EXPECT_EQ(t, f.last_tf.auxiliary, 1u);
  KT_EXPECT_MEMEQ(t, f.payload, ranges, sizeof(ranges));
  dev->flags &= ~(unsigned long)(ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_SEND_RECV);
  struct row {
    const char *what;
    u8 b1;
    u32 count;
    bool dma;
    u8 asc;
    int field;
  };
  static const row rows[] = {
      {"too many blocks", 0x08, 65535u * 64 + 1, true, 0x24, 2},
      {"no DMA mode", 0x08, 8, false, 0x20, -1},
  };
  for (const row &r : rows) {
    u8 cdb[16] = {0x93, r.b1, 0, 0, 0, 0, 0, 0, 0, 0, (u8)(r.count >> 24), (u8)(r.count >> 16),
                  (u8)(r.count >> 8), (u8)r.count, 0, 0};
    dev->dma_mode = r.dma ? 0x45 : 0xff;
    unsigned int before = f.issued;
    run(&f, cdb, 16, DMA_TO_DEVICE, 512);
    u8 key, asc, ascq;
    sense_of(sc.sense, &key, &asc, &ascq);
    if (!KT_EXPECT_EQ(t, asc, r.asc) || !KT_EXPECT_EQ(t, field_of(sc.sense), r.field))
      KT_FAIL(t, "row: %s", r.what);
    KT_EXPECT_EQ(t, f.issued, before);
  }
  // Word 80's bit 15 is no major version: a disk that sets only it has no TRIM.
  dev->dma_mode = 0x45;
  const u16 w80 = dev->id[80];
  dev->id[80] = 0x8000;
  unsigned int before = f.issued;
  run(&f, ws, 16, DMA_TO_DEVICE, 512);
  u8 key, asc, ascq;
  sense_of(sc.sense, &key, &asc, &ascq);
  KT_EXPECT_EQ(t, asc, 0x24);
  KT_EXPECT_EQ(t, field_of(sc.sense), 1);
  KT_EXPECT_EQ(t, f.issued, before);
  dev->id[80] = w80;
  fake_ata_free(&f);
}

// Zone commands go queued when NCQ is usable and the device's NCQ tables
// list them: zone management out in the non-data table, zone reports in
// the send/receive table; a report comes back big-endian either way.
void t_zone_commands(struct ktest *t) {
  enum : u8 { ZBC_OUT = 0x94, ZBC_IN = 0x95 };
  struct row {
    const char *what;
    u8 op, sa, lba, cdb14;  // CDB: opcode, service action, zone LBA, ALL bit or reporting options
    bool ncq;
    u8 nd28, sr16;  // non-data table byte 28, send/receive table byte 16 (0: that log not read)
    u8 command, protocol, feature, hob_feature, nsect, hob_nsect;
    u32 aux;
  };
  static const row rows[] = {
      {"reset write pointer", ZBC_OUT, 4, 8, 0, true, 0, 0, 0x9f, ATA_PROT_NODATA, 4, 0, 0, 0, 0},
      {"reset all, queued", ZBC_OUT, 4, 8, 1, true, 1, 0, 0x63, ATA_PROT_NCQ_NODATA, 7, 0, 5 << 3, 0, 0x104},
      {"open, queued", ZBC_OUT, 3, 16, 0, true, 1, 0, 0x63, ATA_PROT_NCQ_NODATA, 7, 0, 5 << 3, 0, 0x003},
      {"open, NCQ off", ZBC_OUT, 3, 16, 0, false, 1, 0, 0x9f, ATA_PROT_NODATA, 3, 0, 0, 0, 0},
      {"report", ZBC_IN, 0, 0, 0x41, true, 0, 0, 0x4a, ATA_PROT_DMA, 0, 1, 2, 0, 0},
      {"report, queued", ZBC_IN, 0, 0, 0x41, true, 0, 2, 0x65, ATA_PROT_NCQ, 2, 0, 5 << 3, 2, 0x100},
      {"report, table without its bit", ZBC_IN, 0, 0, 0, true, 1, 1, 0x4a, ATA_PROT_DMA, 0, 0, 2, 0, 0},
      {"report, NCQ off", ZBC_IN, 0, 0, 0, false, 0, 2, 0x4a, ATA_PROT_DMA, 0, 0, 2, 0, 0},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  dev->class_ = ATA_DEV_ZAC;
  dev->flags |= ATA_DFLAG_ZAC;
  for (const row &r : rows) {
    dev->flags &= ~(unsigned long)(ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_SEND_RECV);
    if (r.ncq)
      dev->flags |= ATA_DFLAG_NCQ;
    if (r.sr16)
      dev->flags |= ATA_DFLAG_NCQ_SEND_RECV;
    dev->ncq_non_data_cmds[28] = r.nd28;
    dev->ncq_send_recv_cmds[16] = r.sr16;
    bool in = r.op == ZBC_IN;
    // A report of 1024 bytes (allocation length bytes 10-13).
    const u8 cdb[16] = {r.op, r.sa, 0, 0, 0, 0, 0, 0, 0, r.lba, 0, 0, in ? (u8)4 : (u8)0, 0, r.cdb14, 0};
    memset(&f.last_tf, 0, sizeof(f.last_tf));
    memset(sc.data, 0, 128);
    run(&f, cdb, 16, in ? DMA_FROM_DEVICE : DMA_NONE, in ? 1024 : 0, 5);
    bool ok = KT_EXPECT_EQ(t, sc.done, 1) && KT_EXPECT_EQ(t, sc.cmd.result, 0);
    const struct ata_taskfile &tf = f.last_tf;
    ok &= KT_EXPECT_EQ(t, tf.command, r.command);
    ok &= KT_EXPECT_EQ(t, tf.protocol, r.protocol);
    ok &= KT_EXPECT_EQ(t, tf.feature, r.feature);
    ok &= KT_EXPECT_EQ(t, tf.hob_feature, r.hob_feature);
    ok &= KT_EXPECT_EQ(t, tf.nsect, r.nsect);
    ok &= KT_EXPECT_EQ(t, tf.hob_nsect, r.hob_nsect);
    ok &= KT_EXPECT_EQ(t, tf.auxiliary, r.aux);
    ok &= KT_EXPECT_EQ(t, tf.lbal, (u8)(!in && (r.cdb14 & 1) ? 0 : r.lba));
    ok &= KT_EXPECT_EQ(t, tf.device, 0x40);
    if (in) {
      // The one-zone report: lengths and addresses big-endian, type and condition bytes masked.
      ok &= KT_EXPECT_EQ(t, sc.data[3], 64);
      ok &= KT_EXPECT_EQ(t, sc.data[15], 63);
      ok &= KT_EXPECT_EQ(t, sc.data[64], 0x02);
      ok &= KT_EXPECT_EQ(t, sc.data[65], 0xf3);
      ok &= KT_EXPECT_EQ(t, sc.data[79], 64);
      ok &= KT_EXPECT_EQ(t, sc.data[95], 4);
    }
    if (!ok)
      KT_FAIL(t, "row: %s", r.what);
    KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
  }
  fake_ata_free(&f);
}

// A non-queued command waits while another holds the link (device busy);
// a frozen port answers task set full.
void t_defer_and_frozen(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  f.hold = true;
  const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  struct fake_scmd *first = static_cast<struct fake_scmd *>(kzalloc(sizeof(*first), GFP_KERNEL));
  KT_ASSERT_TRUE(t, first != nullptr);
  fake_scmd_init(first, read10, 10, DMA_FROM_DEVICE, 512, 1);
  KT_EXPECT_EQ(t, ata_scsi_dispatch(&first->cmd, f.adev()), 0);
  KT_EXPECT_EQ(t, first->done, 0);
  KT_EXPECT_EQ(t, run(&f, read10, 10, DMA_FROM_DEVICE, 512, 2), (int)SCSI_MLQUEUE_DEVICE_BUSY);
  KT_EXPECT_EQ(t, sc.done, 0);
  ata_qc_complete(&f.port()->qcmd[1]);
  KT_EXPECT_EQ(t, first->done, 1);
  KT_EXPECT_EQ(t, first->cmd.result, 0);
  kfree(first);
  f.hold = false;
  f.port()->pflags |= ATA_PFLAG_FROZEN;
  KT_EXPECT_EQ(t, run(&f, read10, 10, DMA_FROM_DEVICE, 512, 3), 0);
  KT_EXPECT_EQ(t, sc.cmd.result, (int)SAM_STAT_TASK_SET_FULL);
  f.port()->pflags &= ~ATA_PFLAG_FROZEN;
  fake_ata_free(&f);
}

void t_atapi(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  dev->class_ = ATA_DEV_ATAPI;
  dev->cdb_len = 12;
  const u8 inq[6] = {0x12, 0, 0, 0, 36, 0};
  run(&f, inq, 6, DMA_FROM_DEVICE, 32);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, f.last_cmd, 0xa0);
  KT_EXPECT_EQ(t, f.last_tf.protocol, ATAPI_PROT_DMA);
  KT_EXPECT_EQ(t, f.last_tf.lbam, 32);
  KT_EXPECT_MEMEQ(t, f.last_cdb, inq, 6);
  KT_EXPECT_EQ(t, sc.data[2], 0x05);  // version 0 patched
  KT_EXPECT_EQ(t, sc.data[3], 0x32);
  // An odd length goes by PIO with an even byte limit.
  run(&f, inq, 6, DMA_FROM_DEVICE, 35);
  KT_EXPECT_EQ(t, f.last_tf.protocol, ATAPI_PROT_PIO);
  KT_EXPECT_EQ(t, f.last_tf.lbam, 36);
  struct row {
    u8 op;
    unsigned int len;
    int result;
  };
  static const row rows[] = {
      {0x00, 17, DID_ERROR << 16},  // longer than any packet
      {0x00, 0, DID_ERROR << 16},
      {0xa8, 10, DID_ERROR << 16},  // a 12-byte opcode in 10 bytes
      {0x00, 6, 0},
  };
  for (const row &r : rows) {
    const u8 cdb[17] = {r.op};
    run(&f, cdb, r.len, DMA_NONE, 0);
    KT_EXPECT_EQ(t, sc.cmd.result, r.result);
  }
  static const u8 types[][2] = {{0x28, ATAPI_READ},    {0xa8, ATAPI_READ},      {0x2a, ATAPI_WRITE},
                                {0x2e, ATAPI_WRITE},   {0xbe, ATAPI_READ_CD},   {0xb9, ATAPI_READ_CD},
                                {0x85, ATAPI_PASS_THRU}, {0xa1, ATAPI_PASS_THRU}, {0x12, ATAPI_MISC}};
  for (const auto &ty : types)
    KT_EXPECT_EQ(t, atapi_cmd_type(ty[0]), (int)ty[1]);
  // The old error scheme asks the drive itself: REQUEST SENSE of 96 bytes
  // into the sense buffer, its key from the error register until the drive
  // answers.
  f.port()->ops->error_handler = nullptr;
  const u8 tur[6] = {0};
  f.fail_packet = 0x00;
  f.fail_status = 0x51;
  f.fail_error = 0x24;  // sense key 2
  unsigned int packets = f.packets;
  run(&f, tur, 6, DMA_NONE, 0);
  KT_EXPECT_EQ(t, sc.done, 1);
  KT_EXPECT_EQ(t, sc.cmd.result, (int)SAM_STAT_CHECK_CONDITION);
  KT_EXPECT_EQ(t, f.packets - packets, 2u);
  KT_EXPECT_EQ(t, f.last_cdb[0], 0x03);
  KT_EXPECT_EQ(t, f.last_cdb[4], 96);
  KT_EXPECT_EQ(t, f.last_tf.protocol, ATAPI_PROT_PIO);
  KT_EXPECT_EQ(t, f.last_tf.lbam, 96);
  KT_EXPECT_EQ(t, sc.sense[0], 0x70);
  KT_EXPECT_EQ(t, sc.sense[2], 0x02);
  KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
  f.fail_packet = -1;
  fake_ata_free(&f);
}

// Commands an ATA disk does not have, answered from IDENTIFY data: each
// row checks one answer byte, or the refusal's ASC and field.
void t_simulated(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  struct row {
    const char *what;
    u8 cdb[12];
    unsigned int len;
    int result;
    u8 asc;
    int field;  // refused: the CDB byte pointed at (-1: none)
    unsigned int at;  // answered: the byte checked
    u8 value;
  };
  static const row rows[] = {
      {"mode sense(6) caching, no descriptor", {0x1a, 0x08, 0x08, 0, 64, 0}, 6, 0, 0, 0, 0, 23},
      {"  its block-descriptor length", {0x1a, 0x08, 0x08, 0, 64, 0}, 6, 0, 0, 0, 3, 0},
      {"  the page follows the header", {0x1a, 0x08, 0x08, 0, 64, 0}, 6, 0, 0, 0, 4, 0x08},
      {"  write cache on", {0x1a, 0x08, 0x08, 0, 64, 0}, 6, 0, 0, 0, 6, 0x04},
      {"changeable caching: WCE only", {0x1a, 0x08, 0x48, 0, 64, 0}, 6, 0, 0, 0, 6, 0x04},
      {"  no read-ahead bit", {0x1a, 0x08, 0x48, 0, 64, 0}, 6, 0, 0, 0, 16, 0},
      {"mode sense(10) all pages: length", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 10, 0, 0, 0, 1, 58},
      {"  block-descriptor length", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 10, 0, 0, 0, 7, 8},
      {"  block length 512", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 10, 0, 0, 0, 14, 0x02},
      {"  recovery page first", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 10, 0, 0, 0, 16, 0x01},
      {"  control page last", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 10, 0, 0, 0, 48, 0x0a},
      {"saved values", {0x1a, 0, 0xc8, 0, 64, 0}, 6, 0x08000002, 0x39, -1, 0, 0},
      {"subpage 1", {0x1a, 0, 0x08, 1, 64, 0}, 6, 0x08000002, 0x24, 3, 0, 0},
      {"page 0x1c", {0x1a, 0, 0x1c, 0, 64, 0}, 6, 0x08000002, 0x24, 2, 0, 0},
      {"identification page length", {0x12, 1, 0x83, 0, 255, 0}, 6, 0, 0, 0, 3, 96},
      {"  T10 vendor id", {0x12, 1, 0x83, 0, 255, 0}, 6, 0, 0, 0, 32, 'A'},
      {"ATA information page length", {0x12, 1, 0x89, 0, 255, 0}, 6, 0, 0, 0, 3, 0x38},
      {"  IDENTIFY DEVICE", {0x12, 1, 0x89, 0, 255, 0}, 6, 0, 0, 0, 56, 0xec},
      {"  IDENTIFY data", {0x12, 1, 0x89, 0, 255, 0}, 6, 0, 0, 0, 60, 0x40},
      {"zoned page on a plain disk", {0x12, 1, 0xb6, 0, 255, 0}, 6, 0x08000002, 0x24, 2, 0, 0},
      {"supported opcodes: read(10)", {0xa3, 0x0c, 1, 0x28, 0, 0, 0, 0, 0, 16}, 12, 0, 0, 0, 1, 3},
      {"  security in, untrusted", {0xa3, 0x0c, 1, 0xa2, 0, 0, 0, 0, 0, 16}, 12, 0, 0, 0, 1, 0},
      {"  all commands", {0xa3, 0x0c, 0, 0, 0, 0, 0, 0, 0, 16}, 12, 0x08000002, 0x24, 2, 0, 0},
      {"maintenance in, other action", {0xa3, 0x05, 1, 0, 0, 0, 0, 0, 0, 16}, 12, 0x08000002, 0x24, 1, 0, 0},
      {"maintenance in, reserved bits", {0xa3, 0x2c, 1, 0x28, 0, 0, 0, 0, 0, 16}, 12, 0x08000002, 0x24, 1, 0, 0},
      {"self-test", {0x1d, 0x04, 0, 0, 0, 0}, 6, 0, 0, 0, 0, 0},
      {"self-test, unit offline bit", {0x1d, 0x0c, 0, 0, 0, 0}, 6, 0, 0, 0, 0, 0},
      {"other diagnostic", {0x1d, 0x00, 0, 0, 0x10, 0}, 6, 0x08000002, 0x24, 1, 0, 0},
      {"request sense", {0x03, 0, 0, 0, 96, 0}, 6, DRIVER_SENSE << 24, 0, 0, 0, 0},
      {"service action in, other", {0x9e, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 12, 0x08000002, 0x24, 1, 0, 0},
      {"test unit ready", {0x00}, 6, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    run(&f, r.cdb, r.len, DMA_FROM_DEVICE, 600);
    bool ok = KT_EXPECT_EQ(t, sc.done, 1) && KT_EXPECT_EQ(t, sc.cmd.result, r.result);
    if (ok && r.result == 0x08000002) {
      u8 key, asc, ascq;
      sense_of(sc.sense, &key, &asc, &ascq);
      ok = KT_EXPECT_EQ(t, asc, r.asc) && KT_EXPECT_EQ(t, field_of(sc.sense), r.field);
    } else if (ok && r.result == 0) {
      ok = KT_EXPECT_EQ(t, sc.data[r.at], r.value);
    }
    if (!ok)
      KT_FAIL(t, "row: %s", r.what);
  }
  // A valid world-wide name adds the NAA descriptor.
  dev->id[87] |= 0x100;
  dev->id[108] = 0x5001;
  const u8 vpd83[6] = {0x12, 1, 0x83, 0, 255, 0};
  run(&f, vpd83, 6, DMA_FROM_DEVICE, 255);
  KT_EXPECT_EQ(t, sc.data[3], 108);
  KT_EXPECT_EQ(t, sc.data[101], 3);
  KT_EXPECT_EQ(t, sc.data[104], 0x50);
  // A zoned disk has the zoned page.
  dev->flags |= ATA_DFLAG_ZAC;
  dev->zac_zones_max_open = 7;
  const u8 vpdb6[6] = {0x12, 1, 0xb6, 0, 255, 0};
  run(&f, vpdb6, 6, DMA_FROM_DEVICE, 255);
  KT_EXPECT_EQ(t, sc.cmd.result, 0);
  KT_EXPECT_EQ(t, sc.data[19], 7);
  // DPO/FUA is offered only when asked for, and never for that Maxtor firmware.
  const u8 ms6[6] = {0x1a, 0x08, 0x08, 0, 64, 0};
  dev->id[84] |= 0x40;
  ata_fua = true;
  run(&f, ms6, 6, DMA_FROM_DEVICE, 64);
  KT_EXPECT_EQ(t, sc.data[2], 0x10);
  static const char maxtor[] = "aMtxro";  // "Maxtor" in IDENTIFY byte order
  static const char banc[] = "ABCNG101";
  memset(&dev->id[27], 0x20, 40);
  memcpy(&dev->id[27], maxtor, 6);
  memcpy(&dev->id[23], banc, 8);
  run(&f, ms6, 6, DMA_FROM_DEVICE, 64);
  KT_EXPECT_EQ(t, sc.data[2], 0);
  ata_fua = false;
  fake_ata_free(&f);
}

// A SAS host driver's port: allocation from a description, start and
// stop, and commands refused while its device is absent.
int sas_starts, sas_stops, sas_start_rc;
int sas_port_start(struct ata_port *) {
  sas_starts++;
  return sas_start_rc;
}
void sas_port_stop(struct ata_port *) { sas_stops++; }

void t_sas_port(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  static struct ata_port_operations sas_ops;
  struct row {
    bool with_eh;
    int start_rc;
    bool numbered, frozen;
  };
  static const row rows[] = {
      {true, 0, true, true},
      {false, 0, true, false},
      {true, -ENODEV, false, true},
  };
  for (const row &r : rows) {
    sas_ops = {};
    sas_ops.port_start = sas_port_start;
    sas_ops.port_stop = sas_port_stop;
    sas_ops.error_handler = r.with_eh ? ata_std_error_handler : nullptr;
    const struct ata_port_info pi = {ATA_FLAG_SATA | ATA_FLAG_NCQ, 0, 0x1f, 0x07, 0x3f, &sas_ops, nullptr};
    struct ata_port *ap = ata_sas_port_alloc(f.host, &pi, nullptr);
    KT_ASSERT_TRUE(t, ap != nullptr);
    KT_EXPECT_EQ(t, ap->port_no, 0u);
    KT_EXPECT_EQ(t, ap->cbl, ATA_CBL_SATA);
    KT_EXPECT_TRUE(t, ap->lock == &f.host->lock);
    KT_EXPECT_EQ(t, ap->udma_mask, 0x3fu);
    KT_EXPECT_TRUE(t, ap->flags & ATA_FLAG_NCQ);
    sas_starts = sas_stops = 0;
    sas_start_rc = r.start_rc;
    KT_EXPECT_EQ(t, ata_sas_port_init(ap), r.start_rc);
    KT_EXPECT_EQ(t, sas_starts, 1);
    KT_EXPECT_EQ(t, ap->print_id != ~0u, r.numbered);
    KT_EXPECT_EQ(t, ata_sas_port_start(ap), 0);
    KT_EXPECT_EQ(t, (bool)(ap->pflags & ATA_PFLAG_FROZEN), r.frozen);
    // No device yet: bad target, at once.
    const u8 tur[6] = {0};
    fake_scmd_init(&sc, tur, 6, DMA_NONE, 0, 1);
    KT_EXPECT_EQ(t, ata_sas_queuecmd(&sc.cmd, ap), 0);
    KT_EXPECT_EQ(t, sc.done, 1);
    KT_EXPECT_EQ(t, sc.cmd.result, DID_BAD_TARGET << 16);
    // Its disk answers once present.
    struct ata_device *dev = &ap->link.device[0];
    dev->class_ = ATA_DEV_ATA;
    dev->cdb_len = 32;
    fake_scmd_init(&sc, tur, 6, DMA_NONE, 0, 1);
    KT_EXPECT_EQ(t, ata_sas_queuecmd(&sc.cmd, ap), 0);
    KT_EXPECT_EQ(t, sc.cmd.result, 0);
    // The SAS host's SCSI device is set up as every ATA port's is.
    static struct request_queue q;
    static struct bdi bdi;
    static struct scsi_device sdev;
    memset(&q, 0, sizeof(q));
    memset(&sdev, 0, sizeof(sdev));
    q.bdi = &bdi;
    sdev.request_queue = &q;
    dev->max_sectors = 256;
    KT_EXPECT_EQ(t, ata_sas_slave_configure(&sdev, ap), 0);
    KT_EXPECT_TRUE(t, sdev.use_10_for_rw && sdev.use_10_for_ms && sdev.no_write_same);
    KT_EXPECT_EQ(t, (int)sdev.max_device_blocked, 1);
    KT_EXPECT_EQ(t, sdev.sector_size, 512u);
    KT_EXPECT_TRUE(t, dev->sdev == &sdev);
    dev->sdev = nullptr;
    ata_sas_port_destroy(ap);
    KT_EXPECT_EQ(t, sas_stops, 1);
  }
  fake_ata_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sas_port),
    KTEST_CASE(t_simulated),
    KTEST_CASE(t_dispatch_table), KTEST_CASE(t_completion_sense), KTEST_CASE(t_mode_select),
    KTEST_CASE(t_write_same_trim), KTEST_CASE(t_zone_commands), KTEST_CASE(t_defer_and_frozen),
    KTEST_CASE(t_atapi),
};

}  // namespace

KTEST_SUITE(ata_scsi_cmd, cases);
