// ATA queued commands on the RAM-backed test port: internal commands and
// their timeouts, failures, deferral, completion of several tags at once and
// the follow-up work of completed commands.
#include "fake_port.h"

#include "nolvo/dma-mapping.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Fakes a port with tags 0 and 2 in flight by writing the bookkeeping directly, then runs an
// internal IDENTIFY over it. No such commands exist, so whatever the fields hold afterwards was
// put back by ata_internal_cmd itself.
void t_internal_identify(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 2048, 32));
  struct ata_port *ap = f.port();
  // Other commands of the port are parked and come back afterwards.
  ap->qc_active = 0x5;
  ap->nr_active_links = 1;
  ap->link.sactive = 0x5;
  u16 id[ATA_ID_WORDS];
  memset(id, 0, sizeof(id));
  struct ata_taskfile tf = {};
  tf.command = 0xec;
  tf.protocol = ATA_PROT_PIO;
  tf.flags = ATA_TFLAG_DEVICE;
  KT_EXPECT_EQ(t, ata_internal_cmd(f.adev(), &tf, nullptr, DMA_FROM_DEVICE, id, sizeof(id), 0), 0u);
  KT_EXPECT_MEMEQ(t, id, f.id, sizeof(id));
  // The taskfile is both input and output: the command field held 0xec on the way in and holds the
  // device's status on return, so a caller must set it again before reusing the taskfile.
  KT_EXPECT_EQ(t, tf.command, 0x50);
  KT_EXPECT_EQ(t, ap->qc_active, 0x5ull);
  KT_EXPECT_EQ(t, ap->link.sactive, 0x5u);
  KT_EXPECT_EQ(t, ap->nr_active_links, 1);
  KT_EXPECT_EQ(t, ap->link.active_tag, ATA_TAG_POISON);
  // The internal slot has to be free again after the call, or the next internal command would find
  // it taken.
  KT_EXPECT_EQ(t, ap->qcmd[ATA_TAG_INTERNAL].tag, ATA_TAG_POISON);
  fake_ata_free(&f);
}

// Checks both results of ata_internal_cmd, the returned error mask and the status left in the
// taskfile, and tells errors reported by the disk from those raised before anything is sent.
void t_internal_failures(struct ktest *t) {
  struct row {
    u8 command, protocol;
    bool frozen, with_data;
    unsigned int err_mask;
    u8 status;
  };
  static const row rows[] = {
      {0xe7, ATA_PROT_NODATA, false, false, 0, 0x50},           // FLUSH CACHE
      {0x0b, ATA_PROT_NODATA, false, false, AC_ERR_DEV, 0x51},  // refused by the disk
      {0xe7, ATA_PROT_NODATA, true, false, AC_ERR_SYSTEM, 0},   // frozen port: nothing sent
      {0xc8, ATA_PROT_DMA, false, false, AC_ERR_SYSTEM, 0x40},  // data protocol without data
  };
  // Each row gets its own port, because a frozen flag or a failed command would otherwise carry
  // over into the next row.
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
    if (r.frozen)
      f.port()->pflags |= ATA_PFLAG_FROZEN;
    struct ata_taskfile tf = {};
    tf.command = r.command;
    tf.protocol = r.protocol;
    KT_EXPECT_EQ(t, ata_internal_cmd(f.adev(), &tf, nullptr, DMA_NONE, nullptr, 0, 0), r.err_mask);
    // The status column means nothing for the frozen row, so it is not compared there.
    if (!r.frozen)
      KT_EXPECT_EQ(t, tf.command, r.status);
    // A command the disk refuses still counts as issued, so 0x0b expects 1. The DMA row without a
    // buffer expects 0: it ends with AC_ERR_SYSTEM before reaching the device, although a status
    // of 0x40 is filled in.
    KT_EXPECT_EQ(t, f.issued, (r.frozen || r.err_mask == AC_ERR_SYSTEM) ? 0u : 1u);
    KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
    fake_ata_free(&f);
  }
}

// The waiting time depends on how often the command's group has already timed out. The test writes
// that count into cmd_timeout_idx and reads the time back, without sending anything.
void t_timeout_table(struct ktest *t) {
  struct row {
    u8 cmd;
    u8 try_no;
    unsigned int ms;
  };
  // Counts beyond the last value stay on it: 0xec gives 5000, 10000 and 30000 for tries 0, 1 and
  // 2, and still 30000 for try 7. 0x25 and 0x00 belong to no group and expect 5000, even with try
  // 3.
  static const row rows[] = {
      {0xec, 0, 5000},  {0xec, 1, 10000}, {0xa1, 2, 30000}, {0xec, 7, 30000}, {0x2f, 0, 15000},
      {0x47, 1, 15000}, {0x47, 2, 15000}, {0xf8, 1, 10000}, {0x37, 0, 5000},  {0xef, 1, 10000},
      {0x91, 0, 5000},  {0xea, 2, 30000}, {0xe7, 1, 15000}, {0x25, 0, 5000},  {0x00, 3, 5000},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
  // One command for each group, in the order of the device's cmd_timeout_idx entries. The position
  // matters: a group added or moved in the driver's table needs the same change here and in the
  // loop bound of 7.
  static const u8 row_cmd[] = {0xec, 0x2f, 0xf8, 0xf9, 0xef, 0x91, 0xe7};
  for (const row &r : rows) {
    for (unsigned int i = 0; i < 7; i++) {
      const u8 c = row_cmd[i];
      // Commands of one group share a counter. For the row {0xa1, 2}, entry 0 (0xec) matches and
      // is set to 2 while the other six become 0, so 0xa1 is expected to wait 30000 ms.
      bool same = c == r.cmd || (c == 0xec && r.cmd == 0xa1) || (c == 0x2f && r.cmd == 0x47) ||
                  (c == 0xf8 && r.cmd == 0x27) || (c == 0xf9 && r.cmd == 0x37) || (c == 0xe7 && r.cmd == 0xea);
      f.adev()->cmd_timeout_idx[i] = same ? r.try_no : 0;
    }
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(f.adev(), r.cmd), r.ms);
  }
  fake_ata_free(&f);
}

// A result of 1 means the command has to wait, 0 that it may go now. Queued commands may join
// other queued ones (sactive 0x6 gives 0) but not a running non-queued command; a non-queued
// command needs the link idle on both counts.
void t_defer(struct ktest *t) {
  struct row {
    u8 protocol;
    unsigned int active_tag;
    u32 sactive;
    int want;
  };
  static const row rows[] = {
      {ATA_PROT_NCQ, ATA_TAG_POISON, 0, 0},   {ATA_PROT_NCQ, ATA_TAG_POISON, 0x6, 0}, {ATA_PROT_NCQ, 3, 0, 1},
      {ATA_PROT_DMA, ATA_TAG_POISON, 0, 0},   {ATA_PROT_DMA, ATA_TAG_POISON, 0x1, 1}, {ATA_PROT_DMA, 3, 0, 1},
      {ATA_PROT_NODATA, ATA_TAG_POISON, 0, 0},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
  for (const row &r : rows) {
    struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), 5);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.protocol = r.protocol;
    // The link state is written by hand, with no command behind it. The last row leaves the link
    // idle again before the port is freed.
    f.port()->link.active_tag = r.active_tag;
    f.port()->link.sactive = r.sactive;
    KT_EXPECT_EQ(t, f.port()->ops->qc_defer(qc), r.want);
    // Every row claims tag 5, so it must be given back before the next round.
    ata_qc_release(qc);
  }
  fake_ata_free(&f);
}

// Completion callback for normal commands: counts them.
int completions;
// It only counts and does not release the command. The counter is shared by the tests, so one that
// checks it sets it to 0 first.
void count_done(struct ata_queued_cmd *) { completions++; }

// The mask given to ata_qc_complete_multiple lists the tags still active, not the finished ones.
// Tags in the port's mask but missing from the new one are completed, and their number is
// returned.
void t_complete_multiple(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  // Without hold the fake disk would finish each command inside ata_qc_submit, and there would
  // never be several tags in flight.
  f.hold = true;
  static u8 buf[4][ATA_SECT_SIZE];
  static struct scatterlist sg[4];
  const unsigned int tags[] = {0, 3, 31};
  for (unsigned int i = 0; i < 3; i++) {
    struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), tags[i]);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.protocol = ATA_PROT_NCQ;
    qc->tf.command = 0x60;
    qc->tf.feature = 1;
    qc->tf.flags = ATA_TFLAG_LBA48 | ATA_TFLAG_LBA;
    qc->dma_dir = DMA_FROM_DEVICE;
    sg_init_one(&sg[i], buf[i], ATA_SECT_SIZE);
    ata_sg_attach(qc, &sg[i], 1);
    qc->nbytes = ATA_SECT_SIZE;
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
  }
  struct ata_port *ap = f.port();
  KT_EXPECT_EQ(t, ap->qc_active, (1ull << 0) | (1ull << 3) | (1ull << 31));
  KT_EXPECT_EQ(t, ap->link.sactive, (1u << 0) | (1u << 3) | (1u << 31));
  KT_EXPECT_EQ(t, ap->nr_active_links, 1);
  completions = 0;
  // A tag that was not active cannot become active; the port says so.
  static ktest_capture_buffer<512> log;
  log.start();
  // The new mask is 0x28 against the active 0x80000009. Tag 5 was not active, so the whole call is
  // refused: tags 0 and 31 are missing from the mask too, yet must not be completed.
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, (1ull << 3) | (1ull << 5)), -EINVAL);
  log.stop();
  KT_EXPECT_EQ(t, completions, 0);
  char line[80];
  snprintf(line, sizeof(line), "ata%u: illegal qc_active transition (80000009->00000028)", ap->print_id);
  if (!KT_EXPECT_TRUE(t, log.has(line)))
    KT_FAIL(t, "no \"%s\"", line);
  // From 0x80000009 to 0x8, tags 0 and 31 finish and tag 3 stays in flight, so the link still
  // counts as active.
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 1ull << 3), 2);
  KT_EXPECT_EQ(t, completions, 2);
  KT_EXPECT_EQ(t, ap->qc_active, 1ull << 3);
  KT_EXPECT_EQ(t, ap->link.sactive, 1u << 3);
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 0), 1);
  KT_EXPECT_EQ(t, ap->nr_active_links, 0);
  // An unchanged mask is no error: nothing finishes and the result is 0.
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 0), 0);

  // The internal command is reported, and completed, as tag 0: still set
  // it stays active, clear it completes.
  struct ata_queued_cmd *iqc = ata_qc_claim(f.adev(), ATA_TAG_INTERNAL);
  KT_ASSERT_TRUE(t, iqc != nullptr);
  iqc->tf.protocol = ATA_PROT_NODATA;
  iqc->complete_fn = count_done;
  // This command is never submitted, so the state of a running one is set up by hand: its active
  // flag, the port's mask, the link's active tag and the count of active links. These have to
  // agree for the completion below to bring them all back to idle.
  iqc->flags |= ATA_QCFLAG_ACTIVE;
  ap->qc_active = 1ull << ATA_TAG_INTERNAL;
  ap->link.active_tag = ATA_TAG_INTERNAL;
  ap->nr_active_links = 1;
  KT_EXPECT_EQ(t, ata_qc_get_active(ap), 1ull);
  completions = 0;
  // Bit 0 stands for the internal tag here, so a mask of 1 means it is still running and nothing
  // completes.
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 1), 0);
  KT_EXPECT_EQ(t, ap->qc_active, 1ull << ATA_TAG_INTERNAL);
  KT_EXPECT_EQ(t, ata_qc_complete_multiple(ap, 0), 1);
  KT_EXPECT_EQ(t, completions, 1);
  KT_EXPECT_EQ(t, ap->qc_active, 0ull);
  KT_EXPECT_EQ(t, ap->nr_active_links, 0);
  ata_qc_release(iqc);
  fake_ata_free(&f);
}

// Three parts: commands that succeed and may leave work behind, a command for a sleeping device,
// and a refused command. Nothing is held, so each submit has run to its end when it returns.
void t_follow_up(struct ktest *t) {
  struct row {
    u8 command, feature;
    bool revalidate, sleeping;
  };
  // For 0xef the feature value decides: 0x02, 0x82, 0xaa and 0x55 ask for revalidation, 0x03 does
  // not. 0xe6 only marks the device as sleeping, and 0xe7 leaves nothing to do.
  static const row rows[] = {
      {0xef, 0x02, true, false}, {0xef, 0x82, true, false}, {0xef, 0xaa, true, false}, {0xef, 0x55, true, false},
      {0xef, 0x03, false, false}, {0x91, 0, true, false},   {0xc6, 0, true, false},   {0xe6, 0, false, true},
      {0xe7, 0, false, false},
  };
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
    struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), 2);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.command = r.command;
    qc->tf.feature = r.feature;
    qc->tf.protocol = ATA_PROT_NODATA;
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
    // The request for revalidation and the pending error handling go together: the action bit
    // alone would wait until something else started the handler.
    KT_EXPECT_EQ(t, (f.port()->link.eh_info.dev_action[0] & 0x1) != 0, r.revalidate);
    KT_EXPECT_EQ(t, (f.port()->pflags & ATA_PFLAG_EH_PENDING) != 0, r.revalidate);
    KT_EXPECT_EQ(t, (f.adev()->flags & ATA_DFLAG_SLEEPING) != 0, r.sleeping);
    KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
    ata_qc_release(qc);
    // Reading qc after its release works because it points into the port's own command slots; it
    // must happen before fake_ata_free.
    KT_EXPECT_EQ(t, qc->tag, ATA_TAG_POISON);
    fake_ata_free(&f);
  }
  // A command for a sleeping device never reaches it: the link is to be
  // reset and the command goes to error handling.
  {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
    f.adev()->flags |= ATA_DFLAG_SLEEPING;
    struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), 3);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.command = 0xe7;
    qc->tf.protocol = ATA_PROT_NODATA;
    qc->complete_fn = count_done;
    unsigned int issued = f.issued;
    ata_qc_submit(qc);
    KT_EXPECT_EQ(t, f.issued, issued);
    KT_EXPECT_EQ(t, qc->flags & (ATA_QCFLAG_FAILED | ATA_QCFLAG_ACTIVE),
                 (unsigned long)(ATA_QCFLAG_FAILED | ATA_QCFLAG_ACTIVE));
    KT_EXPECT_EQ(t, f.port()->link.eh_info.action & ATA_EH_RESET, (unsigned int)ATA_EH_RESET);
    KT_EXPECT_STREQ(t, f.port()->link.eh_info.desc, "waking up from sleep");
    // Takes the place of the error handler, which does not run here: a failed command stays active
    // until someone finishes it, and only then can its slot be released.
    ata_qc_finish(qc);
    ata_qc_release(qc);
    f.adev()->flags &= ~(unsigned long)ATA_DFLAG_SLEEPING;
    fake_ata_free(&f);
  }
  // A refused normal command stays active and failed, for error handling.
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
  struct ata_queued_cmd *qc = ata_qc_claim(f.adev(), 4);
  KT_ASSERT_TRUE(t, qc != nullptr);
  qc->tf.command = 0x0b;
  qc->tf.protocol = ATA_PROT_NODATA;
  completions = 0;
  qc->complete_fn = count_done;
  ata_qc_submit(qc);
  KT_EXPECT_EQ(t, completions, 0);
  KT_EXPECT_TRUE(t, (qc->flags & (ATA_QCFLAG_FAILED | ATA_QCFLAG_ACTIVE)) == (ATA_QCFLAG_FAILED | ATA_QCFLAG_ACTIVE));
  // After a failure the feature field of the result holds the device's error register.
  KT_EXPECT_EQ(t, qc->result_tf.feature, 0x04);
  KT_EXPECT_TRUE(t, (f.port()->pflags & ATA_PFLAG_EH_PENDING) != 0);
  ata_qc_finish(qc);
  // The callback was held back at the failure and runs once, when the command is finished.
  KT_EXPECT_EQ(t, completions, 1);
  ata_qc_release(qc);
  // A frozen port hands out no command.
  f.port()->pflags |= ATA_PFLAG_FROZEN;
  KT_EXPECT_TRUE(t, ata_qc_claim(f.adev(), 0) == nullptr);
  fake_ata_free(&f);
}

// After a device error among queued commands, the NCQ command error log
// names the failed tag and its registers.
void t_ncq_error_log(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  struct ata_port *ap = f.port();
  // With the NCQ flag set, ata_build_rw_taskfile builds queued commands; the sactive value 0x28
  // below, bits 3 and 5, confirms that both were queued.
  dev->flags |= ATA_DFLAG_NCQ;
  f.hold = true;
  static u8 bufs[2][512];
  static struct scatterlist sg[2];
  const unsigned int tags[2] = {3, 5};
  for (unsigned int i = 0; i < 2; i++) {
    struct ata_queued_cmd *qc = ata_qc_claim(dev, tags[i]);
    KT_ASSERT_TRUE(t, qc != nullptr);
    KT_ASSERT_EQ(t, ata_build_rw_taskfile(&qc->tf, dev, tags[i], 1, 0, tags[i], 0), 0);
    sg_init_one(&sg[i], bufs[i], 512);
    ata_sg_attach(qc, &sg[i], 1);
    qc->dma_dir = DMA_FROM_DEVICE;
    qc->nbytes = 512;
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
  }
  KT_ASSERT_EQ(t, ap->link.sactive, 0x28u);
  struct row {
    u8 byte0;
    bool good_sum;
    int failed_tag;  // the command given the registers, or -1
    const char *message;
  };
  // A wrong checksum is only reported, and tag 5 still gets its registers. With 0x80 or the
  // inactive tag 7 no command is blamed.
  static const row rows[] = {
      {3, true, 3, nullptr},
      {5, false, 5, "invalid checksum"},
      {0x80, true, -1, "failed to read log page 10h (errno=-2)"},
      {7, true, -1, "log page 10h reported inactive tag 7"},
  };
  for (const row &r : rows) {
    memset(f.log10, 0, sizeof(f.log10));
    f.log10[0] = r.byte0;
    f.log10[2] = 0x41;  // status: ready, error
    f.log10[3] = 0x40;  // error: uncorrectable
    f.log10[4] = 0x2a;
    u8 sum = 0;
    for (unsigned int i = 0; i < 511; i++)
      sum = (u8)(sum + f.log10[i]);
    // All 512 bytes of a good page add up to 0 modulo 256. In the first row the bytes sum to 0xae,
    // so the last is 0x52. In the second they sum to 0xb0 and the last is 0x51, which leaves a
    // total of 1.
    f.log10[511] = (u8)(r.good_sum ? -sum : 1 - sum);
    // Both commands stay in flight through all rows, so the mask a previous row left on one of
    // them has to be cleared.
    for (unsigned int tag : tags)
      ap->qcmd[tag].err_mask = 0;
    ap->link.eh_context_info.err_mask = AC_ERR_DEV;
    log.start();
    ata_eh_analyze_ncq_error(&ap->link);
    log.stop();
    for (unsigned int tag : tags) {
      struct ata_queued_cmd *qc = &ap->qcmd[tag];
      bool hit = (int)tag == r.failed_tag;
      KT_EXPECT_EQ(t, qc->err_mask, hit ? (unsigned int)(AC_ERR_DEV | AC_ERR_NCQ) : 0u);
      if (hit) {
        KT_EXPECT_EQ(t, qc->result_tf.command, 0x41);
        KT_EXPECT_EQ(t, qc->result_tf.feature, 0x40);
        KT_EXPECT_EQ(t, qc->result_tf.lbal, 0x2a);
        KT_EXPECT_EQ(t, qc->result_tf.flags, (u32)(ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48));
      }
    }
    // When the log names an active command, the error moves from the link to that command.
    // Otherwise it stays on the link, so that the device error is not lost.
    KT_EXPECT_EQ(t, ap->link.eh_context_info.err_mask, r.failed_tag >= 0 ? 0u : (unsigned int)AC_ERR_DEV);
    if (r.message && !KT_EXPECT_TRUE(t, log.has(r.message)))
      KT_FAIL(t, "row with log byte 0x%x", r.byte0);
  }
  fake_ata_free(&f);
}

// An internal IDENTIFY the device never answers times out after the
// table's first value: the port is frozen, the time-out reported, and the
// next try waits for the row's next value.
void t_internal_timeout(struct ktest *t) {
  static ktest_capture_buffer<1024> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
  f.hold_internal = true;
  struct ata_device *dev = f.adev();
  u16 id[ATA_ID_WORDS];
  struct ata_taskfile tf = {};
  tf.command = 0xec;
  tf.protocol = ATA_PROT_PIO;
  tf.flags = ATA_TFLAG_DEVICE;
  KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, 0xec), 5000u);
  // The wait is real: this test takes at least five seconds of jiffies.
  unsigned long start = jiffies;
  log.start();
  KT_EXPECT_EQ(t, ata_internal_cmd(dev, &tf, nullptr, DMA_FROM_DEVICE, id, sizeof(id), 0),
               (unsigned int)AC_ERR_TIMEOUT);
  log.stop();
  KT_EXPECT_TRUE(t, jiffies - start >= __msecs_to_jiffies(5000));
  KT_EXPECT_TRUE(t, (f.port()->pflags & ATA_PFLAG_FROZEN) != 0);
  char line[64];
  snprintf(line, sizeof(line), "ata%u.00: qc timeout (cmd 0xec)", f.port()->print_id);
  if (!KT_EXPECT_TRUE(t, log.has(line)))
    KT_FAIL(t, "no \"%s\"", line);
  // The time-out itself advanced the count for this command's group, from 5000 to 10000 ms.
  KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, 0xec), 10000u);
  // Even though the device never answered, the internal command is completed and its slot given
  // back.
  KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
  KT_EXPECT_EQ(t, f.port()->qcmd[ATA_TAG_INTERNAL].tag, ATA_TAG_POISON);
  fake_ata_free(&f);
}

// A device whose transfer mode is not yet proven loses the mark on the
// first data command that moved its data in that mode: a PIO command proves
// nothing on a device that has DMA modes.
void t_unproven_mode(struct ktest *t) {
  struct row {
    u8 command, protocol;
    u8 udma_mask;
    bool still_unproven;
  };
  static const row rows[] = {
      {0x25, ATA_PROT_DMA, 0x7f, false},   // READ DMA EXT
      {0x24, ATA_PROT_PIO, 0x7f, true},    // READ SECTORS EXT, DMA-capable device
      {0x24, ATA_PROT_PIO, 0x00, false},   // PIO-only device
      {0xe7, ATA_PROT_NODATA, 0x7f, true}, // no data moved
  };
  static u8 buf[ATA_SECT_SIZE];
  static struct scatterlist sg;
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 8, 32));
    struct ata_device *dev = f.adev();
    dev->udma_mask = r.udma_mask;
    // With no multiword DMA modes, the row's udma_mask alone decides whether the device counts as
    // DMA-capable.
    dev->mwdma_mask = 0;
    dev->flags |= ATA_DFLAG_DUBIOUS_XFER;
    struct ata_queued_cmd *qc = ata_qc_claim(dev, 1);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.command = r.command;
    qc->tf.protocol = r.protocol;
    qc->tf.flags = ATA_TFLAG_LBA48 | ATA_TFLAG_LBA | ATA_TFLAG_DEVICE;
    qc->tf.nsect = 1;
    // The command without data gets no buffer, so it can complete well and still prove nothing
    // about the transfer mode.
    if (r.protocol != ATA_PROT_NODATA) {
      qc->dma_dir = DMA_FROM_DEVICE;
      sg_init_one(&sg, buf, sizeof(buf));
      ata_sg_attach(qc, &sg, 1);
      qc->nbytes = sizeof(buf);
    }
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
    KT_EXPECT_EQ(t, f.port()->qc_active, 0ull);
    if (!KT_EXPECT_EQ(t, (dev->flags & ATA_DFLAG_DUBIOUS_XFER) != 0, r.still_unproven))
      KT_FAIL(t, "row with command 0x%x", r.command);
    ata_qc_release(qc);
    fake_ata_free(&f);
  }
}

// The boot parameter libata.ata_probe_timeout sets the internal commands'
// own waiting time.
void t_probe_timeout_param(struct ktest *t) {
  const struct kernel_param *kp = nullptr;
  // Walks the table of all registered parameters between its two section bounds, so the test goes
  // through the same entry and setter as the boot line.
  for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
    if (!strcmp(p->name, "libata.ata_probe_timeout"))
      kp = p;
  KT_ASSERT_TRUE(t, kp != nullptr);
  KT_EXPECT_EQ(t, kp->ops->set("7", kp), 0);
  KT_EXPECT_EQ(t, ata_probe_timeout, 7);
  KT_EXPECT_TRUE(t, kp->ops->set("x", kp) < 0);
  // The variable is global. Left at 7, it would also affect later internal commands, and
  // t_internal_timeout, listed after this test, expects the table's 5000 ms.
  ata_probe_timeout = 0;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_ncq_error_log),
    KTEST_CASE(t_internal_identify), KTEST_CASE(t_internal_failures), KTEST_CASE(t_timeout_table),
    KTEST_CASE(t_defer),             KTEST_CASE(t_complete_multiple), KTEST_CASE(t_follow_up),
    KTEST_CASE(t_unproven_mode),     KTEST_CASE(t_probe_timeout_param), KTEST_CASE(t_internal_timeout),
};

}  // namespace

KTEST_SUITE(ata_qc, cases);
