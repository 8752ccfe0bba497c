// Error handling: the speed-down rules over the error ring, the transfer
// limits they lower, the fast-drain timer and the cap on repeated runs.
#include "fake_port.h"
#include "fake_scmd.h"
#include "nolvo/ata_sff.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

constexpr unsigned int IO = ATA_EFLAG_IS_IO, DUB = ATA_EFLAG_DUBIOUS_XFER;

void ring_put(struct ata_device *dev, unsigned int eflags, unsigned int mask, unsigned int age_s) {
  ata_ering_record(&dev->ering, eflags, mask);
  dev->ering.ring[dev->ering.cursor].timestamp = get_jiffies_64() - (u64)age_s * HZ;
}

int count_live(struct ata_ering_entry *ent, void *arg) {
  if (!(ent->eflags & ATA_EFLAG_OLD_ER))
    ++*static_cast<int *>(arg);
  return 0;
}

// Each row: earlier errors (all of one kind and age), the new error, and
// what speed-down does about it.
void t_speed_down_table(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct row {
    const char *name;
    bool ncq, dma;
    int spdn_cnt;
    int cbl;
    unsigned int n_before, before_eflags, before_mask, before_age_s;
    unsigned int eflags, mask;
    unsigned int want_action;
    bool want_ncq_off;
    int want_live;           // ring entries not old afterwards
    unsigned int want_udma;  // udma mask afterwards
    unsigned int want_mwdma;
    const char *message;
  };
  static const row rows[] = {
      {"third NCQ time-out in 10 min: nothing yet", true, true, 0, ATA_CBL_SATA, 2, IO, AC_ERR_TIMEOUT, 60, IO,
       AC_ERR_TIMEOUT, 0, false, 3, 0x3f, 0x7, nullptr},
      {"fourth NCQ time-out: NCQ off, ring cleared", true, true, 0, ATA_CBL_SATA, 3, IO, AC_ERR_TIMEOUT, 60, IO,
       AC_ERR_TIMEOUT, 0, true, 0, 0x3f, 0x7, "NCQ disabled due to excessive errors"},
      {"time-outs older than 10 min do not count", true, true, 0, ATA_CBL_SATA, 3, IO, AC_ERR_TIMEOUT, 11 * 60, IO,
       AC_ERR_TIMEOUT, 0, false, 4, 0x3f, 0x7, nullptr},
      {"fourth time-out without NCQ: one DMA step down", false, true, 0, ATA_CBL_PATA80, 3, IO, AC_ERR_TIMEOUT, 60,
       IO, AC_ERR_TIMEOUT, ATA_EH_RESET, false, 0, 0x1f, 0x7, "limiting speed to UDMA/66:PIO4"},
      {"second speed-down: 40-wire limit", false, true, 1, ATA_CBL_PATA80, 3, IO, AC_ERR_TIMEOUT, 60, IO,
       AC_ERR_TIMEOUT, ATA_EH_RESET, false, 0, 0x7, 0x7, "limiting speed to UDMA/33:PIO4"},
      {"two dubious bus errors: speed down, ring kept", false, true, 0, ATA_CBL_PATA80, 1, DUB, AC_ERR_ATA_BUS, 10,
       DUB, AC_ERR_ATA_BUS, ATA_EH_RESET, false, 2, 0x1f, 0x7, nullptr},
      {"eight device errors after two steps: PIO only", false, true, 2, ATA_CBL_PATA80, 7, IO, AC_ERR_DEV, 10, IO,
       AC_ERR_DEV, ATA_EH_RESET, false, 0, 0, 0, "limiting speed to PIO4"},
      {"the same on a SATA cable keeps DMA", false, true, 2, ATA_CBL_SATA, 7, IO, AC_ERR_DEV, 10, IO, AC_ERR_DEV, 0,
       false, 8, 0x3f, 0x7, nullptr},
      {"a non-I/O device error is no category", false, true, 0, ATA_CBL_SATA, 0, 0, 0, 0, 0, AC_ERR_DEV, 0, false, 0,
       0x3f, 0x7, nullptr},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  for (const row &r : rows) {
    memset(&dev->ering, 0, sizeof(dev->ering));
    dev->flags &= ~(unsigned long)(ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_PIO);
    if (r.ncq)
      dev->flags |= ATA_DFLAG_NCQ;
    dev->pio_mask = 0x1f;
    dev->mwdma_mask = 0x7;
    dev->udma_mask = 0x3f;
    dev->xfer_shift = r.dma ? 12 : 0;
    dev->spdn_cnt = r.spdn_cnt;
    f.port()->cbl = r.cbl;
    for (unsigned int i = 0; i < r.n_before; i++)
      ring_put(dev, r.before_eflags, r.before_mask, r.before_age_s);
    log.start();
    unsigned int action = ata_eh_slow_down(dev, r.eflags, r.mask);
    log.stop();
    int live = 0;
    ata_ering_map(&dev->ering, count_live, &live);
    bool ok = KT_EXPECT_EQ(t, action, r.want_action);
    ok &= KT_EXPECT_EQ(t, (dev->flags & ATA_DFLAG_NCQ_OFF) != 0, r.want_ncq_off);
    ok &= KT_EXPECT_EQ(t, live, r.want_live);
    ok &= KT_EXPECT_EQ(t, dev->udma_mask, r.want_udma);
    ok &= KT_EXPECT_EQ(t, dev->mwdma_mask, r.want_mwdma);
    if (r.message)
      ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
  }
  dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_OFF;
  fake_ata_free(&f);
}

// The limits one selector lowers; -ENOENT leaves the masks as they were.
void t_slow_down_selectors(struct ktest *t) {
  struct row {
    unsigned int pio, mw, ud, sel;
    int rc;
    unsigned int want_pio, want_mw, want_ud;
  };
  static const row rows[] = {
      {0x1f, 0x7, 0x3f, ATA_DNXFER_PIO, 0, 0x0f, 0x7, 0x3f},
      {0x1f, 0x7, 0x3f, ATA_DNXFER_DMA, 0, 0x1f, 0x7, 0x1f},
      {0x1f, 0x7, 0x00, ATA_DNXFER_DMA, 0, 0x1f, 0x3, 0x00},
      {0x1f, 0x7, 0x01, ATA_DNXFER_DMA, -ENOENT, 0x1f, 0x7, 0x01},  // UDMA0 only
      {0x1f, 0x7, 0x3f, ATA_DNXFER_40C, 0, 0x1f, 0x7, 0x07},
      {0x1f, 0x7, 0x07, ATA_DNXFER_40C, -ENOENT, 0x1f, 0x7, 0x07},  // nothing changes
      {0x1f, 0x7, 0x3f, ATA_DNXFER_FORCE_PIO, 0, 0x1f, 0, 0},
      {0x1f, 0x7, 0x3f, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET, 0, 0x01, 0, 0},
      {0x01, 0x0, 0x00, ATA_DNXFER_PIO, -ENOENT, 0x01, 0, 0},  // no PIO mode would be left
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  for (const row &r : rows) {
    dev->pio_mask = r.pio;
    dev->mwdma_mask = r.mw;
    dev->udma_mask = r.ud;
    bool ok = KT_EXPECT_EQ(t, ata_dev_slow_down(dev, r.sel), r.rc);
    ok &= KT_EXPECT_EQ(t, dev->pio_mask, r.want_pio);
    ok &= KT_EXPECT_EQ(t, dev->mwdma_mask, r.want_mw);
    ok &= KT_EXPECT_EQ(t, dev->udma_mask, r.want_ud);
    if (!ok)
      KT_FAIL(t, "selector 0x%x on %x/%x/%x", r.sel, r.pio, r.mw, r.ud);
  }
  fake_ata_free(&f);
}

// Mode selection on a UDMA/100 disk: the cable the controller reports,
// and for a cable it cannot tell, what the device's IDENTIFY word 93 shows;
// a quiet run tells the mode only after a hard reset.
void t_set_mode_cable(struct ktest *t) {
  static ktest_capture_buffer<4096> log;
  struct row {
    const char *name;
    unsigned int cbl;
    u16 w93, w80;
    unsigned int horkage, eh_flags;
    u8 want_mode;
    bool limited, told;
  };
  constexpr unsigned int QUIET = ATA_EHI_QUIET;
  static const row rows[] = {
      {"unknown cable, SATA disk behind a bridge", ATA_CBL_PATA_UNK, 0x0000, 0x007e, 0, 0, 0x45, false, true},
      {"unknown cable, 40-wire seen", ATA_CBL_PATA_UNK, 0x4001, 0x007e, 0, 0, 0x42, true, true},
      {"unknown cable, 80-wire seen", ATA_CBL_PATA_UNK, 0x6001, 0x007e, 0, 0, 0x45, false, true},
      {"no cable type, 40-wire seen", ATA_CBL_NONE, 0x4001, 0x00f0, 0, 0, 0x42, true, true},
      {"40-wire cable", ATA_CBL_PATA40, 0x6001, 0x00f0, 0, 0, 0x42, true, true},
      {"short 40-wire cable", ATA_CBL_PATA40_SHORT, 0x4001, 0x00f0, 0, 0, 0x45, false, true},
      {"80-wire cable", ATA_CBL_PATA80, 0x4001, 0x00f0, 0, 0, 0x45, false, true},
      {"bit 13 alone, no quirk", ATA_CBL_PATA_UNK, 0x2001, 0x00f0, 0, 0, 0x42, true, true},
      {"bit 13 alone, word-93 quirk", ATA_CBL_PATA_UNK, 0x2001, 0x00f0, ATA_HORKAGE_IVB, 0, 0x45, false, true},
      {"word-93 quirk, bit 13 clear", ATA_CBL_PATA_UNK, 0x6001 & ~0x2000, 0x00f0, ATA_HORKAGE_IVB, 0, 0x42, true,
       true},
      {"quiet run after a soft reset", ATA_CBL_SATA, 0x0000, 0x00f0, 0, QUIET | ATA_EHI_DID_SOFTRESET, 0x45, false,
       false},
      {"quiet run after a hard reset", ATA_CBL_SATA, 0x0000, 0x00f0, 0, QUIET | ATA_EHI_DID_HARDRESET, 0x45, false,
       true},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  ap->flags &= ~(unsigned long)ATA_FLAG_SATA;  // a parallel port
  for (const row &r : rows) {
    f.id[93] = r.w93;
    f.id[80] = r.w80;
    memcpy(dev->id, f.id, sizeof(dev->id));
    dev->horkage = r.horkage;
    dev->pio_mask = 0x7f;
    dev->mwdma_mask = 0x1f;
    dev->udma_mask = 0xff;
    ap->cbl = r.cbl;
    ap->link.eh_context_info.flags = r.eh_flags;
    struct ata_device *failed = nullptr;
    log.start();
    int rc = ata_do_set_mode(&ap->link, &failed);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rc, 0);
    ok &= KT_EXPECT_EQ(t, dev->xfer_mode, r.want_mode);
    ok &= KT_EXPECT_EQ(t, log.has("limited to UDMA/33 due to 40-wire cable"), r.limited);
    ok &= KT_EXPECT_EQ(t, log.has("configured for"), r.told);
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
  }
  ap->link.eh_context_info.flags = 0;
  dev->horkage = 0;
  fake_ata_free(&f);
}

unsigned int completions;
void count_done(struct ata_queued_cmd *) { completions++; }

// Commands still running when error handling becomes pending: the drain
// timer re-arms while they make progress and freezes the port on them
// when they do not.
void t_fast_drain(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  struct ata_port *ap = f.port();
  dev->flags |= ATA_DFLAG_NCQ;
  f.hold = true;
  static u8 bufs[3][512];
  static struct scatterlist sg[3];
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  for (unsigned int i = 0; i < 3; i++) {
    struct ata_queued_cmd *qc = ata_qc_claim(dev, i);
    KT_ASSERT_TRUE(t, qc != nullptr);
    KT_ASSERT_EQ(t, ata_build_rw_taskfile(&qc->tf, dev, i, 1, 0, i, 0), 0);
    sg_init_one(&sg[i], bufs[i], 512);
    ata_sg_attach(qc, &sg[i], 1);
    qc->dma_dir = DMA_FROM_DEVICE;
    qc->nbytes = 512;
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
  }
  completions = 0;
  ata_eh_set_pending(ap, true);
  KT_EXPECT_TRUE(t, timer_pending(&ap->fastdrain_timer));
  KT_EXPECT_EQ(t, ap->fastdrain_cnt, 3u);
  // One finishes: progress, the timer is armed again for the rest.
  ap->qcmd[0].result_tf.command = ATA_DRDY;
  ata_qc_complete(&ap->qcmd[0]);
  spin_unlock_irqrestore(ap->lock, flags);
  del_timer(&ap->fastdrain_timer);
  ata_eh_fastdrain_timerfn(&ap->fastdrain_timer);
  KT_EXPECT_EQ(t, ap->fastdrain_cnt, 2u);
  KT_EXPECT_TRUE(t, timer_pending(&ap->fastdrain_timer));
  KT_EXPECT_TRUE(t, !(ap->pflags & ATA_PFLAG_FROZEN));
  // No progress: both are timed out and handed over, the port frozen.
  del_timer(&ap->fastdrain_timer);
  ata_eh_fastdrain_timerfn(&ap->fastdrain_timer);
  KT_EXPECT_TRUE(t, (ap->pflags & ATA_PFLAG_FROZEN) != 0);
  KT_EXPECT_TRUE(t, !timer_pending(&ap->fastdrain_timer));
  for (unsigned int i = 1; i < 3; i++) {
    struct ata_queued_cmd *qc = &ap->qcmd[i];
    KT_EXPECT_EQ(t, qc->flags & (ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED), (unsigned long)(ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED));
    KT_EXPECT_TRUE(t, (qc->err_mask & AC_ERR_TIMEOUT) != 0);
  }
  // Error handling finishes them: retried (no SCSI command here), released.
  ap->eh_repeats = (int)ATA_EH_MAX_REPEATS;
  ata_eh_complete_failed(ap, &ap->eh_done_q);
  KT_EXPECT_EQ(t, ap->qc_active, 0ull);
  KT_EXPECT_EQ(t, completions, 3u);
  ap->pflags &= ~(ATA_PFLAG_FROZEN | ATA_PFLAG_EH_PENDING);
  fake_ata_free(&f);
}

int runs;
void rescheduling_handler(struct ata_port *ap) {
  runs++;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
}

// Error handling that asks for itself again and again stops after five runs.
void t_repeat_cap(struct ktest *t) {
  static ktest_capture_buffer<1024> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  static struct ata_port_operations ops;
  struct ata_port_operations *saved = ap->ops;
  ops = *saved;
  ops.error_handler = rescheduling_handler;
  ap->ops = &ops;
  runs = 0;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
  log.start();
  ata_port_wait_eh(ap);
  log.stop();
  ap->ops = saved;
  KT_EXPECT_EQ(t, runs, 5);
  KT_EXPECT_TRUE(t, log.has("EH pending after 5 tries, giving up"));
  KT_EXPECT_TRUE(t, !(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
  fake_ata_free(&f);
}

void put_id_string(u16 *id, unsigned int ofs, unsigned int words, const char *str) {
  for (unsigned int i = 0; i < words; i++) {
    char hi = *str ? *str++ : ' ';
    char lo = *str ? *str++ : ' ';
    id[ofs + i] = (u16)((u8)hi << 8 | (u8)lo);
  }
}

// Revalidation reads IDENTIFY again: the same device passes; another model,
// serial number, size or class, or a failed read, does not.
void t_recheck_table(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct row {
    const char *name;
    const char *model, *serial;
    u64 sectors;
    unsigned int new_class;
    bool fail_identify, disabled;
    int want_rc;
    const char *message;
  };
  static const row rows[] = {
      {"same device", "NOLVO TEST DISK", "NOLVO0001", 64, ATA_DEV_ATA, false, false, 0, nullptr},
      {"unknown class from reset", "NOLVO TEST DISK", "NOLVO0001", 64, ATA_DEV_UNKNOWN, false, false, 0, nullptr},
      {"other model", "OTHER DISK", "NOLVO0001", 64, ATA_DEV_ATA, false, false, -ENODEV,
       "model number mismatch 'NOLVO TEST DISK' != 'OTHER DISK'"},
      {"other serial", "NOLVO TEST DISK", "XYZ", 64, ATA_DEV_ATA, false, false, -ENODEV,
       "serial number mismatch 'NOLVO0001' != 'XYZ'"},
      {"other size", "NOLVO TEST DISK", "NOLVO0001", 96, ATA_DEV_ATA, false, false, -ENODEV,
       "n_sectors mismatch 64 != 96"},
      {"port multiplier signature", "NOLVO TEST DISK", "NOLVO0001", 64, ATA_DEV_PMP, false, false, -ENODEV,
       "class mismatch 1 != 5"},
      {"IDENTIFY fails", "NOLVO TEST DISK", "NOLVO0001", 64, ATA_DEV_ATA, true, false, -EIO,
       "revalidation failed (errno=-5)"},
      {"disabled device", "NOLVO TEST DISK", "NOLVO0001", 64, ATA_DEV_ATA, false, true, -ENODEV, nullptr},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  u16 orig[ATA_ID_WORDS];
  memcpy(orig, f.id, sizeof(orig));
  for (const row &r : rows) {
    memcpy(f.id, orig, sizeof(orig));
    memcpy(dev->id, orig, sizeof(orig));
    dev->class_ = r.disabled ? ATA_DEV_ATA_UNSUP : ATA_DEV_ATA;
    dev->n_sectors = dev->n_native_sectors = 64;
    put_id_string(f.id, 27, 20, r.model);
    put_id_string(f.id, 10, 10, r.serial);
    for (unsigned int i = 0; i < 4; i++)
      f.id[100 + i] = (u16)(r.sectors >> (16 * i));
    f.id[60] = (u16)r.sectors;
    f.fail_cmd = r.fail_identify ? 0xec : 0;
    f.fail_status = 0x51;
    f.fail_error = 0x40;
    log.start();
    int rc = ata_dev_recheck(dev, r.new_class, 0);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rc, r.want_rc);
    // The size stays; the page is replaced once it shows the same device.
    ok &= KT_EXPECT_EQ(t, dev->n_sectors, 64ull);
    bool same_device = !rc || r.sectors != 64;
    ok &= KT_EXPECT_EQ(t, memcmp(dev->id, same_device ? f.id : orig, sizeof(orig)), 0);
    if (r.message)
      ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
  }
  f.fail_cmd = 0;
  dev->class_ = ATA_DEV_ATA;
  fake_ata_free(&f);
}

// A whole run of error handling asked to revalidate the disk: the same disk
// is kept and its mode set again; a changed disk is dropped and the new one
// probed; a disk whose IDENTIFY keeps failing is disabled after its tries.
void t_revalidation_runs(struct ktest *t) {
  static ktest_capture_buffer<8192> log;
  struct row {
    const char *name;
    const char *model;
    bool fail_identify;
    unsigned int want_class;
    const char *want_model;
    const char *message;
  };
  static const row rows[] = {
      {"same disk", "NOLVO TEST DISK", false, ATA_DEV_ATA, "NOLVO TEST DISK", "configured for UDMA/100"},
      {"changed disk", "OTHER DISK", false, ATA_DEV_ATA, "OTHER DISK", "model number mismatch"},
      {"IDENTIFY keeps failing", "NOLVO TEST DISK", true, ATA_DEV_ATA_UNSUP, "NOLVO TEST DISK", "disabled"},
  };
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
    struct ata_port *ap = f.port();
    struct ata_device *dev = f.adev();
    ap->link.flags |= ATA_LFLAG_ASSUME_ATA;  // no reset method: what answers is a disk
    dev->sdev = nullptr;                     // no SCSI side to rescan or detach
    ap->cbl = ATA_CBL_SATA;
    put_id_string(f.id, 27, 20, r.model);
    f.fail_cmd = r.fail_identify ? 0xec : 0;
    f.fail_status = 0x51;
    f.fail_error = 0x40;
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    ap->link.eh_info.dev_action[0] |= ATA_EH_REVALIDATE;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    log.start();
    ata_port_wait_eh(ap);
    log.stop();
    unsigned char model[41];
    ata_id_c_string(dev->id, model, 27, sizeof(model));
    bool ok = KT_EXPECT_EQ(t, dev->class_, r.want_class);
    ok &= KT_EXPECT_STREQ(t, (const char *)model, r.want_model);
    ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    ok &= KT_EXPECT_TRUE(t, log.has("EH complete"));
    ok &= KT_EXPECT_TRUE(t, !(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_FROZEN)));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
    fake_ata_free(&f);
  }
}

unsigned int probe_reset_class;
int s_class_softreset(struct ata_link *, unsigned int *classes, unsigned long) {
  classes[0] = probe_reset_class;
  return 0;
}
struct {
  int calls, policy;
  unsigned int hints;
} wake;
int s_wake_lpm(struct ata_link *, int policy, unsigned int hints) {
  if (!wake.calls++) {
    wake.policy = policy;
    wake.hints = hints;
  }
  return 0;
}

// A probe run on a slot whose disk is not known yet: a disk whose IDENTIFY
// fails once spends a try and is asked again after the next reset; a disk
// that answers the reset with the SEMB signature is read as a disk; a link
// in a deep power state is woken to full power for the probe first.
void t_probe_runs(struct ktest *t) {
  static ktest_capture_buffer<8192> log;
  struct row {
    const char *name;
    unsigned int reset_class, fail_times;
  };
  static const row rows[] = {
      {"IDENTIFY fails once", ATA_DEV_ATA, 1},
      {"SEMB signature", ATA_DEV_SEMB, 0},
  };
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
    struct ata_port *ap = f.port();
    struct ata_device *dev = f.adev();
    static struct ata_port_operations ops;
    struct ata_port_operations *saved = ap->ops;
    ops = *saved;
    ops.softreset = s_class_softreset;
    ops.set_lpm = s_wake_lpm;
    ap->ops = &ops;
    probe_reset_class = r.reset_class;
    wake = {};
    dev->sdev = nullptr;
    dev->class_ = ATA_DEV_UNKNOWN;
    ap->cbl = ATA_CBL_SATA;
    ap->link.lpm_policy = ATA_LPM_MIN_POWER;
    ap->target_lpm_policy = ATA_LPM_MAX_POWER;
    f.fail_cmd = r.fail_times ? 0xec : 0;
    f.fail_times = r.fail_times;
    f.fail_status = 0x51;
    f.fail_error = 0x40;
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    ap->link.eh_info.probe_mask |= 1;
    ap->link.eh_info.action |= ATA_EH_RESET;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    log.start();
    ata_port_wait_eh(ap);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, dev->class_, (unsigned int)ATA_DEV_ATA);
    ok &= KT_EXPECT_TRUE(t, log.has("configured for UDMA/100"));
    ok &= KT_EXPECT_EQ(t, f.fail_cmd, (u8)0);
    ok &= KT_EXPECT_EQ(t, wake.policy, (int)ATA_LPM_MAX_POWER);
    ok &= KT_EXPECT_EQ(t, wake.hints, 0x1u);
    ok &= KT_EXPECT_TRUE(t, !(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_FROZEN)));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
    ap->ops = saved;
    fake_ata_free(&f);
  }
}

struct reset_script {
  int hard_rc, soft_rc, pre_rc;
  unsigned int hard_class;  // what the hard reset finds in slot 0
  int hard_calls, soft_calls;
  bool online;
};
reset_script rs;

int s_hardreset(struct ata_link *, unsigned int *classes, unsigned long) {
  rs.hard_calls++;
  classes[0] = rs.hard_class;
  return rs.hard_rc;
}
int s_softreset(struct ata_link *, unsigned int *classes, unsigned long) {
  rs.soft_calls++;
  classes[0] = ATA_DEV_ATA;
  return rs.soft_rc;
}
int s_prereset(struct ata_link *, unsigned long) { return rs.pre_rc; }
int s_scr_read(struct ata_link *, unsigned int reg, u32 *val) {
  *val = reg == SCR_STATUS ? (rs.online ? 0x113u : 0x0u) : 0u;
  return 0;
}
int s_scr_write(struct ata_link *, unsigned int, u32) { return 0; }

// One reset cycle per row, with scripted methods (no try here waits for
// a deadline: each row ends on its first or last try).
void t_reset_cycle(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  using reset_fn = int (*)(struct ata_link *, unsigned int *, unsigned long);
  struct row {
    const char *name;
    unsigned int lflags;
    bool hard, soft, pre, online;
    int hard_rc, pre_rc;
    unsigned int hard_class, classify;
    int want_rc, want_hard, want_soft;
    unsigned int want_class;
    const char *message;
  };
  static const row rows[] = {
      {"reset once: one failing try, recovery fails", ATA_LFLAG_RST_ONCE, true, true, false, true, -EIO, 0,
       ATA_DEV_ATA, 0, -EIO, 1, 0, ATA_DEV_UNKNOWN, "hard resetting link"},
      {"-EAGAIN without soft reset allowed: accepted", ATA_LFLAG_NO_SRST, true, true, false, true, -EAGAIN, 0,
       ATA_DEV_UNKNOWN, 0, 0, 1, 0, ATA_DEV_NONE, "hard resetting link"},
      {"-EAGAIN: the follow-up soft reset classifies", 0, true, true, false, true, -EAGAIN, 0, ATA_DEV_UNKNOWN, 0, 0,
       1, 1, ATA_DEV_ATA, "hard resetting link"},
      {"online but nothing found on the last try", ATA_LFLAG_RST_ONCE, true, false, false, true, 0, 0,
       ATA_DEV_UNKNOWN, 1, 0, 1, 0, ATA_DEV_NONE, "link online but 1 devices misclassified, device detection might fail"},
      {"offline link: class cleared", 0, true, false, false, false, 0, 0, ATA_DEV_ATA, 0, 0, 1, 0, ATA_DEV_NONE,
       "hard resetting link"},
      {"no method: a disk is assumed", 0, false, false, false, true, 0, 0, ATA_DEV_UNKNOWN, 0, 0, 0, 0, ATA_DEV_ATA,
       "no reset method available, skipping reset"},
      {"port disabled before the reset", 0, true, true, true, true, 0, -ENOENT, ATA_DEV_ATA, 0, 0, 0, 0, ATA_DEV_NONE,
       nullptr},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  static struct ata_port_operations ops;
  struct ata_port_operations *saved = ap->ops;
  ops = *saved;
  ops.scr_read = s_scr_read;
  ops.scr_write = s_scr_write;
  ap->ops = &ops;
  for (const row &r : rows) {
    rs = {};
    rs.hard_rc = r.hard_rc;
    rs.soft_rc = 0;
    rs.pre_rc = r.pre_rc;
    rs.hard_class = r.hard_class;
    rs.online = r.online;
    ap->link.flags = r.lflags;
    ap->link.eh_context_info = {};
    ap->link.eh_context_info.action = ATA_EH_RESET;
    log.start();
    int rc = ata_eh_reset(&ap->link, r.classify, r.pre ? s_prereset : nullptr, r.soft ? (reset_fn)s_softreset : nullptr,
                          r.hard ? (reset_fn)s_hardreset : nullptr, nullptr);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rc, r.want_rc);
    ok &= KT_EXPECT_EQ(t, rs.hard_calls, r.want_hard);
    ok &= KT_EXPECT_EQ(t, rs.soft_calls, r.want_soft);
    if (!rc)
      ok &= KT_EXPECT_EQ(t, ap->link.eh_work.classes[0], r.want_class);
    ok &= KT_EXPECT_TRUE(t, !(ap->pflags & (ATA_PFLAG_FROZEN | ATA_PFLAG_RESETTING)));
    if (r.message)
      ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "case: %s", r.name);
  }
  ap->ops = saved;
  ap->link.flags = 0;
  fake_ata_free(&f);
}

// A cache flush that timed out: error handling resets the link and sends
// the flush again; a device error on the second try is the command's.
void t_flush_retry(struct ktest *t) {
  static ktest_capture_buffer<4096> log;
  struct row {
    u8 fail_cmd;
    const char *message;
    unsigned int want_err;
  };
  static const row rows[] = {
      {0, "retrying FLUSH 0xea Emask 0x4", AC_ERR_TIMEOUT},
      {0xea, "FLUSH failed Emask 0x1", AC_ERR_TIMEOUT | AC_ERR_DEV},
  };
  for (const row &r : rows) {
    struct fake_ata f;
    KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
    struct ata_port *ap = f.port();
    struct ata_device *dev = f.adev();
    ap->link.flags |= ATA_LFLAG_ASSUME_ATA;
    dev->sdev = nullptr;
    f.hold = true;
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    struct ata_queued_cmd *qc = ata_qc_claim(dev, 0);
    KT_ASSERT_TRUE(t, qc != nullptr);
    qc->tf.command = 0xea;
    qc->tf.protocol = ATA_PROT_NODATA;
    qc->tf.flags = ATA_TFLAG_DEVICE;
    qc->complete_fn = count_done;
    ata_qc_submit(qc);
    // The command half's verdict on it: timed out.
    qc->err_mask |= AC_ERR_TIMEOUT;
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_eh_freeze_port_locked(ap);
    ata_eh_set_pending(ap, false);
    spin_unlock_irqrestore(ap->lock, flags);
    f.fail_cmd = r.fail_cmd;
    f.fail_status = 0x51;
    f.fail_error = 0x04;
    unsigned int seen_err = 0;
    completions = 0;
    log.start();
    ata_port_wait_eh(ap);
    log.stop();
    seen_err = qc->err_mask;
    bool ok = KT_EXPECT_TRUE(t, log.has("retrying FLUSH 0xea Emask 0x4"));
    ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    ok &= KT_EXPECT_EQ(t, seen_err & (AC_ERR_TIMEOUT | AC_ERR_DEV), r.want_err);
    ok &= KT_EXPECT_EQ(t, completions, 1u);
    ok &= KT_EXPECT_TRUE(t, !(ap->pflags & (ATA_PFLAG_FROZEN | ATA_PFLAG_EH_PENDING)));
    if (!ok)
      KT_FAIL(t, "flush failing with 0x%x", r.fail_cmd);
    f.fail_cmd = 0;
    fake_ata_free(&f);
  }
}

// Unit attentions after a reset: read away by REQUEST SENSE; five in a row
// end with a warning, not a failure; another sense key is no attention.
void t_unit_attention(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct row {
    int fail_packet;
    u8 error;  // sense key in the upper half
    int want_rc;
    unsigned int want_packets;
    const char *message;
  };
  static const row rows[] = {
      {-1, 0, 0, 1, nullptr},                                          // ready at once
      {0x00, 0x60, 0, 10, "UNIT ATTENTION persists after 5 tries"},    // TUR + REQUEST SENSE, five times
      {0x00, 0x20, 0, 1, nullptr},                                     // not ready: no attention to clear
      {0x03, 0x60, 0, 1, nullptr},                                     // TUR fine: REQUEST SENSE never sent
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_device *dev = f.adev();
  dev->class_ = ATA_DEV_ATAPI;
  dev->cdb_len = 12;
  for (const row &r : rows) {
    f.fail_packet = r.fail_packet;
    f.fail_status = 0x51;
    f.fail_error = r.error;
    f.packets = 0;
    log.start();
    int rc = atapi_unit_attention_clear(dev);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rc, r.want_rc);
    ok &= KT_EXPECT_EQ(t, f.packets, r.want_packets);
    if (r.message)
      ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok)
      KT_FAIL(t, "failing packet 0x%x, error 0x%x", r.fail_packet, r.error);
  }
  f.fail_packet = -1;
  dev->class_ = ATA_DEV_ATA;
  fake_ata_free(&f);
}

struct lpm_script {
  int rc;
  int calls;
  unsigned int hints;
  struct ata_taskfile before;  // the last command before the link was changed
  struct fake_ata *f;
};
lpm_script ls;
int s_set_lpm(struct ata_link *, int, unsigned int hints) {
  ls.calls++;
  ls.hints = hints;
  ls.before = ls.f->last_tf;
  return ls.rc;
}

// Link power: device-initiated power management is switched off before a
// faster policy and on after a deeper one; a link without support stops
// trying; a failure restores the policy and turns link power off.
void t_lpm_apply(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct row {
    int policy, set_rc;
    int want_rc;
    int want_policy;
    bool want_no_lpm;
    u8 before_feature, after_feature;  // SET FEATURES 0x90/0x10 subcommand 3 around the change (0: none)
  };
  static const row rows[] = {
      {ATA_LPM_MAX_POWER, 0, 0, ATA_LPM_MAX_POWER, false, 0x90, 0x90},
      {ATA_LPM_MIN_POWER, 0, 0, ATA_LPM_MIN_POWER, false, 0, 0x10},
      {ATA_LPM_MIN_POWER, -EOPNOTSUPP, 0, ATA_LPM_UNKNOWN, true, 0, 0},
      {ATA_LPM_MED_POWER, -EIO, -EIO, ATA_LPM_UNKNOWN, true, 0x90, 0x90},
  };
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  static struct ata_port_operations ops;
  struct ata_port_operations *saved = ap->ops;
  ops = *saved;
  ops.set_lpm = s_set_lpm;
  ap->ops = &ops;
  dev->id[76] |= 0x200;  // host-initiated power management
  dev->id[78] |= 0x8;    // device-initiated power management
  for (const row &r : rows) {
    ls = {};
    ls.f = &f;
    ls.rc = r.set_rc;
    ap->link.flags &= ~(unsigned int)ATA_LFLAG_NO_LPM;
    ap->link.lpm_policy = ATA_LPM_UNKNOWN;
    ap->link.eh_work.tries[0] = 1;
    f.last_tf = {};
    struct ata_device *failed = nullptr;
    log.start();
    int rc = ata_link_lpm_apply(&ap->link, r.policy, &failed);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, rc, r.want_rc);
    ok &= KT_EXPECT_EQ(t, ls.calls, 1);
    ok &= KT_EXPECT_EQ(t, ls.hints, 0x2u);
    ok &= KT_EXPECT_EQ(t, ap->link.lpm_policy, r.want_policy);
    ok &= KT_EXPECT_EQ(t, (ap->link.flags & ATA_LFLAG_NO_LPM) != 0, r.want_no_lpm);
    ok &= KT_EXPECT_EQ(t, ls.before.command == 0xef ? ls.before.feature : 0, r.before_feature);
    ok &= KT_EXPECT_EQ(t, f.last_tf.command == 0xef ? f.last_tf.feature : 0, r.after_feature);
    if (rc)
      ok &= KT_EXPECT_TRUE(t, failed == dev && log.has("disabling LPM on the link"));
    if (!ok)
      KT_FAIL(t, "policy %d, set_lpm %d", r.policy, r.set_rc);
  }
  ap->ops = saved;
  fake_ata_free(&f);
}

// A failed command as the command half leaves it: active, failed, with
// the result registers the device gave.
struct ata_queued_cmd *failed_qc(struct ata_port *ap, struct ata_device *dev, unsigned int tag, u8 stat, u8 err) {
  struct ata_queued_cmd *qc = &ap->qcmd[tag];
  memset(&qc->tf, 0, sizeof(qc->tf));
  memset(&qc->result_tf, 0, sizeof(qc->result_tf));
  qc->tag = tag;
  qc->dev = dev;
  qc->scsicmd = nullptr;
  qc->err_mask = 0;
  qc->flags = ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED | ATA_QCFLAG_IO;
  qc->tf.command = 0x60;
  qc->tf.protocol = ATA_PROT_NCQ;
  qc->dma_dir = DMA_FROM_DEVICE;
  qc->nbytes = 512;
  qc->result_tf.command = stat;
  qc->result_tf.feature = err;
  return qc;
}

// Two commands failed together: one with a media error, one only stopped
// with it. Each keeps its own errors: the second is retried, and the
// link's mask in the exception line is the link's alone.
void t_autopsy_per_command(struct ktest *t) {
  static ktest_capture_buffer<4096> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  memset(&ap->link.eh_context_info, 0, sizeof(ap->link.eh_context_info));
  struct ata_queued_cmd *bad = failed_qc(ap, dev, 0, ATA_DRDY | ATA_ERR, 0x40);
  struct ata_queued_cmd *bystander = failed_qc(ap, dev, 1, ATA_DRDY, 0);
  log.start();
  ata_eh_analyse(ap);
  ata_eh_report(ap);
  log.stop();
  KT_EXPECT_EQ(t, bad->err_mask, (unsigned int)(AC_ERR_DEV | AC_ERR_MEDIA));
  KT_EXPECT_TRUE(t, !(bad->flags & ATA_QCFLAG_RETRY));
  KT_EXPECT_EQ(t, bystander->err_mask, 0u);
  KT_EXPECT_TRUE(t, (bystander->flags & ATA_QCFLAG_RETRY) != 0);
  KT_EXPECT_EQ(t, ap->link.eh_context_info.err_mask, 0u);
  KT_EXPECT_TRUE(t, log.has(".00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x0"));
  KT_EXPECT_TRUE(t, log.has("Emask 0x9 (media error)"));
  bad->flags = bystander->flags = 0;
  fake_ata_free(&f);
}

// The exception report: the description goes out through the device the
// error was laid on, and a failed packet command shows its packet before
// the result registers.
void t_report_lines(struct ktest *t) {
  static ktest_capture_buffer<4096> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  unsigned int saved_class = dev->class_;
  dev->class_ = ATA_DEV_ATAPI;
  dev->cdb_len = 12;
  struct ata_eh_info *ehc = &ap->link.eh_context_info;
  memset(ehc, 0, sizeof(*ehc));
  ehc->dev = dev;
  ehc->err_mask = AC_ERR_HSM;
  ata_ehi_push_desc(ehc, "irq_stat 0x%08x", 0x40000001u);
  ata_ehi_push_desc(ehc, "%s", "interface fatal error");
  struct ata_queued_cmd *qc = failed_qc(ap, dev, 0, 0x51, 0x24);
  qc->tf.command = 0xa0;
  qc->tf.protocol = ATAPI_PROT_NODATA;
  memset(qc->cdb, 0, sizeof(qc->cdb));
  qc->err_mask = AC_ERR_DEV;
  log.start();
  ata_eh_report(ap);
  log.stop();
  KT_EXPECT_TRUE(t, log.has(".00: irq_stat 0x40000001, interface fatal error\n"));
  KT_EXPECT_TRUE(t, log.has("         opcode=0x0 00 00 00 00 00 00res 51/24:"));
  qc->flags = 0;
  dev->class_ = saved_class;
  fake_ata_free(&f);
}

// The last run of a port being unloaded disables its devices as any
// disabling does (message, PIO0) and leaves the port frozen and unloaded.
void t_unload_run(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  KT_ASSERT_EQ(t, dev->class_, (unsigned int)ATA_DEV_ATA);
  ap->pflags |= ATA_PFLAG_UNLOADING | ATA_PFLAG_EH_PENDING;
  log.start();
  ata_port_wait_eh(ap);
  log.stop();
  KT_EXPECT_TRUE(t, log.has(".00: disabled"));
  KT_EXPECT_EQ(t, dev->class_, (unsigned int)ATA_DEV_ATA_UNSUP);
  KT_EXPECT_EQ(t, dev->udma_mask | dev->mwdma_mask, 0u);
  KT_EXPECT_EQ(t, ap->pflags & (ATA_PFLAG_UNLOADED | ATA_PFLAG_FROZEN), (unsigned int)(ATA_PFLAG_UNLOADED | ATA_PFLAG_FROZEN));
  ap->pflags &= ~(ATA_PFLAG_UNLOADING | ATA_PFLAG_UNLOADED | ATA_PFLAG_FROZEN);
  dev->class_ = ATA_DEV_ATA;
  fake_ata_free(&f);
}

// The command half of the strategy: a SCSI command whose ATA command is
// still running timed out (failed, port frozen); one whose ATA command
// already completed is finished as it is, with no retries left.
void t_cmd_half(struct ktest *t) {
  struct fake_ata f;
  KT_ASSERT_TRUE(t, fake_ata_new(&f, 64, 32));
  struct ata_port *ap = f.port();
  struct ata_device *dev = f.adev();
  static struct fake_scmd running, finished;
  static const u8 cdb[10] = {0x28};
  fake_scmd_init(&running, cdb, sizeof(cdb), DMA_FROM_DEVICE, 512, 0);
  fake_scmd_init(&finished, cdb, sizeof(cdb), DMA_FROM_DEVICE, 512, 1);
  running.cmd.allowed = finished.cmd.allowed = 5;
  running.cmd.retries = finished.cmd.retries = 0;
  struct ata_queued_cmd *qc = failed_qc(ap, dev, 0, ATA_DRDY, 0);
  qc->flags &= ~(unsigned long)ATA_QCFLAG_FAILED;
  qc->scsicmd = &running.cmd;
  LIST_HEAD(work_q);
  list_add_tail(&running.cmd.eh_entry, &work_q);
  list_add_tail(&finished.cmd.eh_entry, &work_q);
  ata_scsi_cmd_error_handler(nullptr, ap, &work_q);
  KT_EXPECT_TRUE(t, (qc->flags & ATA_QCFLAG_FAILED) != 0);
  KT_EXPECT_EQ(t, qc->err_mask, (unsigned int)AC_ERR_TIMEOUT);
  KT_EXPECT_TRUE(t, (ap->pflags & ATA_PFLAG_FROZEN) != 0);
  KT_EXPECT_EQ(t, ap->eh_repeats, (int)ATA_EH_MAX_REPEATS);
  KT_EXPECT_EQ(t, finished.cmd.retries, 5);
  KT_EXPECT_EQ(t, running.cmd.retries, 0);
  KT_EXPECT_TRUE(t, ap->eh_done_q.next == &finished.cmd.eh_entry && finished.cmd.eh_entry.next == &ap->eh_done_q);
  KT_EXPECT_TRUE(t, work_q.next == &running.cmd.eh_entry);
  INIT_LIST_HEAD(&ap->eh_done_q);
  qc->flags = 0;
  qc->scsicmd = nullptr;
  ata_port_thaw(ap);
  fake_ata_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_lpm_apply),
    KTEST_CASE(t_unit_attention),
    KTEST_CASE(t_flush_retry),
    KTEST_CASE(t_reset_cycle),
    KTEST_CASE(t_recheck_table),
    KTEST_CASE(t_revalidation_runs),
    KTEST_CASE(t_probe_runs),
    KTEST_CASE(t_speed_down_table),
    KTEST_CASE(t_slow_down_selectors),
    KTEST_CASE(t_set_mode_cable),
    KTEST_CASE(t_fast_drain),
    KTEST_CASE(t_repeat_cap),
    KTEST_CASE(t_autopsy_per_command),
    KTEST_CASE(t_report_lines),
    KTEST_CASE(t_unload_run),
    KTEST_CASE(t_cmd_half),
};

}  // namespace

KTEST_SUITE(ata_eh, cases);
