// Serial ATA links: taskfiles in a Register FIS and back, the status and
// control registers of a fake port, speed limits, link power through
// SControl and SAS tags.
#include "nolvo/ata.h"
#include "nolvo/device.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/list.h"
#include "nolvo/string.h"

namespace {

u32 regs[5];
int writes;
bool det_toggles;       // DET changes between 1 and 3 at every read
bool scontrol_sticks;   // SControl keeps what is written (else a COMRESET request stays)
u32 ctl_history[8];
unsigned int n_ctl;
int scr_read(struct ata_link *, unsigned int reg, u32 *val) {
  if (reg > 4)
    return -EINVAL;
  if (reg == SCR_STATUS && det_toggles)
    regs[SCR_STATUS] = (regs[SCR_STATUS] & ~0xfu) | ((regs[SCR_STATUS] & 0xf) == 1 ? 3 : 1);
  *val = regs[reg];
  return 0;
}
int scr_write(struct ata_link *, unsigned int reg, u32 val) {
  if (reg > 4)
    return -EINVAL;
  if (reg == SCR_CONTROL) {
    if (n_ctl < 8)
      ctl_history[n_ctl++] = val;
    if (!scontrol_sticks)
      val |= 0x1;
  }
  regs[reg] = val;
  writes++;
  return 0;
}

struct fake {
  struct device dev;
  struct ata_host *host;
  struct ata_link *link() { return &host->ports[0]->link; }
};

struct ata_port_operations scr_ops;

bool fake_new(struct fake *f, unsigned long flags, bool with_scr) {
  memset(&f->dev, 0, sizeof(f->dev));
  INIT_LIST_HEAD(&f->dev.devres_list);
  scr_ops = {};
  if (with_scr) {
    scr_ops.scr_read = scr_read;
    scr_ops.scr_write = scr_write;
  }
  const struct ata_port_info pi = {flags, 0, 0, 0, 0, &scr_ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  f->host = ata_host_alloc_pinfo(&f->dev, ppi, 1);
  memset(regs, 0, sizeof(regs));
  writes = 0;
  det_toggles = false;
  scontrol_sticks = true;
  n_ctl = 0;
  if (f->host)
    f->host->ports[0]->link.flags |= ATA_LFLAG_NO_DEBOUNCE_DELAY;
  return f->host != nullptr;
}

void t_fis(struct ktest *t) {
  struct ata_taskfile tf = {};
  tf.command = 0x25;
  tf.feature = 0x11;
  tf.lbal = 0x01;
  tf.lbam = 0x02;
  tf.lbah = 0x03;
  tf.device = 0x40;
  tf.hob_lbal = 0x04;
  tf.hob_lbam = 0x05;
  tf.hob_lbah = 0x06;
  tf.hob_feature = 0x22;
  tf.nsect = 0x08;
  tf.hob_nsect = 0x09;
  tf.ctl = 0x08;
  tf.auxiliary = 0xb3b2b1b0;
  struct row {
    u8 pmp;
    int is_cmd;
    u8 byte1;
  };
  static const row rows[] = {{0, 1, 0x80}, {5, 1, 0x85}, {5, 0, 0x05}, {0x1f, 0, 0x0f}};
  for (const row &r : rows) {
    u8 fis[ATA_FIS_LEN];
    memset(fis, 0xee, sizeof(fis));
    ata_tf_to_fis(&tf, r.pmp, r.is_cmd, fis);
    const u8 want[ATA_FIS_LEN] = {0x27, r.byte1, 0x25, 0x11, 0x01, 0x02, 0x03, 0x40, 0x04, 0x05,
                                  0x06, 0x22,    0x08, 0x09, 0x00, 0x08, 0xb0, 0xb1, 0xb2, 0xb3};
    KT_EXPECT_MEMEQ(t, fis, want, sizeof(want));
  }
  // A device-to-host FIS: status and error come back in command and
  // feature; the control, flags and auxiliary fields stay.
  const u8 d2h[ATA_FIS_LEN] = {0x34, 0, 0x51, 0x04, 1, 2, 3, 0xe0, 4, 5, 6, 0x77, 9, 10, 0x88, 0x99, 1, 2, 3, 4};
  struct ata_taskfile r = {};
  r.flags = ATA_TFLAG_LBA48;
  r.ctl = 0x02;
  r.hob_feature = 0x33;
  r.auxiliary = 7;
  ata_tf_from_fis(d2h, &r);
  KT_EXPECT_EQ(t, r.command, 0x51);
  KT_EXPECT_EQ(t, r.feature, 0x04);
  KT_EXPECT_EQ(t, r.lbah, 3);
  KT_EXPECT_EQ(t, r.device, 0xe0);
  KT_EXPECT_EQ(t, r.hob_lbah, 6);
  KT_EXPECT_EQ(t, r.nsect, 9);
  KT_EXPECT_EQ(t, r.hob_nsect, 10);
  KT_EXPECT_EQ(t, r.hob_feature, 0x33);
  KT_EXPECT_EQ(t, r.ctl, 0x02);
  KT_EXPECT_EQ(t, r.auxiliary, 7u);
  KT_EXPECT_EQ(t, r.flags, (u32)ATA_TFLAG_LBA48);
}

void t_scr_access(struct ktest *t) {
  struct row {
    unsigned long flags;
    bool with_scr;
    int rc;
  };
  static const row rows[] = {
      {ATA_FLAG_SATA, true, 0}, {0, true, -EOPNOTSUPP}, {ATA_FLAG_SATA, false, -EOPNOTSUPP}};
  for (const row &r : rows) {
    struct fake f;
    KT_ASSERT_TRUE(t, fake_new(&f, r.flags, r.with_scr));
    regs[SCR_STATUS] = 0x123;
    u32 v = 0;
    KT_EXPECT_EQ(t, sata_scr_read(f.link(), SCR_STATUS, &v), r.rc);
    KT_EXPECT_EQ(t, v, r.rc ? 0u : 0x123u);
    KT_EXPECT_EQ(t, sata_scr_write_flush(f.link(), SCR_CONTROL, 0x300), r.rc);
    KT_EXPECT_EQ(t, regs[SCR_CONTROL], r.rc ? 0u : 0x300u);
    KT_EXPECT_EQ(t, ata_link_online(f.link()), r.rc == 0);
    devres_unwind_device(&f.dev);
  }
  const char *names[] = {"<unknown>", "1.5 Gbps", "3.0 Gbps", "6.0 Gbps", "<unknown>"};
  for (unsigned int i = 0; i < 5; i++)
    KT_EXPECT_STREQ(t, sata_spd_name(i), names[i]);
}

void t_speed(struct ktest *t) {
  // Registration reads SControl's speed field into the hardware limit.
  struct fake f;
  KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
  regs[SCR_CONTROL] = 0x320;
  KT_EXPECT_EQ(t, sata_link_spd_init(f.link()), 0);
  KT_EXPECT_EQ(t, f.link()->saved_scontrol, 0x320u);
  KT_EXPECT_EQ(t, f.link()->hw_sata_spd_limit, 0x3u);
  KT_EXPECT_EQ(t, f.link()->sata_spd_limit, 0x3u);
  devres_unwind_device(&f.dev);

  // Setting the speed: the field SControl must hold for the limit.
  struct set_row {
    u32 limit, scontrol;
    int rc;
    u32 after;
  };
  static const set_row set_rows[] = {
      {~0u, 0x300, 0, 0x300},  // no limit, none asked: nothing to do
      {~0u, 0x320, 1, 0x300},
      {0x1, 0x300, 1, 0x310},
      {0x3, 0x320, 0, 0x320},
      {0x3, 0x330, 1, 0x320},
  };
  for (const set_row &r : set_rows) {
    KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
    f.link()->sata_spd_limit = r.limit;
    regs[SCR_CONTROL] = r.scontrol;
    KT_EXPECT_EQ(t, sata_set_spd(f.link()), r.rc);
    KT_EXPECT_EQ(t, regs[SCR_CONTROL], r.after);
    devres_unwind_device(&f.dev);
  }

  // Lowering the speed.
  struct slow_row {
    u32 sstatus, sata_spd, limit, arg;
    int rc;
    u32 after;
  };
  static const slow_row slow_rows[] = {
      {0x113, 0, ~0u, 0, -EINVAL, ~0u},  // running at 1.5 Gbps
      {0x000, 1, ~0u, 0, -EINVAL, ~0u},  // offline, last seen at 1.5 Gbps
      {0x123, 0, 0x1, 0, -EINVAL, 0x1},  // only 1.5 Gbps allowed
      {0x123, 0, ~0u, 0, 0, 0x1},        // 3.0 Gbps: down to 1.5
      {0x133, 0, 0x7, 0, 0, 0x3},        // 6.0 Gbps: down to 3.0
      {0x000, 3, 0x7, 0, 0, 0x3},        // offline, generation from the last reset
      {0x133, 0, 0x7, 1, 0, 0x1},        // a limit of generation 1
      {0x133, 0, 0x6, 1, 0, 0x2},        // nothing at or below the limit: the lowest left
  };
  for (const slow_row &r : slow_rows) {
    KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
    regs[SCR_STATUS] = r.sstatus;
    f.link()->sata_spd = r.sata_spd;
    f.link()->sata_spd_limit = r.limit;
    KT_EXPECT_EQ(t, sata_link_slow_down(f.link(), r.arg), r.rc);
    KT_EXPECT_EQ(t, f.link()->sata_spd_limit, r.after);
    devres_unwind_device(&f.dev);
  }
  KT_ASSERT_TRUE(t, fake_new(&f, 0, true));
  KT_EXPECT_EQ(t, sata_link_slow_down(f.link(), 0), -EOPNOTSUPP);
  devres_unwind_device(&f.dev);
}

void t_link_power(struct ktest *t) {
  struct row {
    int policy;
    bool wake, device;
    u32 scontrol, after;
  };
  static const row rows[] = {
      {ATA_LPM_MAX_POWER, false, true, 0x300, 0x700},
      {ATA_LPM_MAX_POWER, true, true, 0x000, 0x4700},
      {ATA_LPM_MED_POWER, false, true, 0x300, 0x600},
      {ATA_LPM_MED_POWER, false, true, 0x100, 0x600},
      {ATA_LPM_MED_POWER_WITH_DIPM, false, true, 0x731, 0x031},
      {ATA_LPM_MIN_POWER, false, true, 0x300, 0x000},
      {ATA_LPM_MED_POWER_WITH_DIPM, false, false, 0x301, 0x304},  // empty link: phy offline
      {ATA_LPM_MIN_POWER_WITH_PARTIAL, false, false, 0x300, 0x304},
  };
  for (const row &r : rows) {
    struct fake f;
    KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
    if (r.device)
      f.link()->device[0].class_ = ATA_DEV_ATA;
    regs[SCR_CONTROL] = r.scontrol;
    regs[SCR_ERROR] = 0;
    f.link()->eh_context_info.serror = SERR_PHYRDY_CHG | 0x1;
    KT_EXPECT_EQ(t, sata_link_scr_lpm(f.link(), r.policy, r.wake), 0);
    KT_EXPECT_EQ(t, regs[SCR_CONTROL], r.after);
    KT_EXPECT_EQ(t, regs[SCR_ERROR], SERR_PHYRDY_CHG);
    KT_EXPECT_EQ(t, f.link()->eh_context_info.serror, 0x1u);
    devres_unwind_device(&f.dev);
  }
  struct fake f;
  KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
  f.link()->lpm_policy = ATA_LPM_MED_POWER;
  KT_EXPECT_TRUE(t, sata_lpm_ignore_phy_events(f.link()));
  f.link()->lpm_policy = ATA_LPM_MAX_POWER;
  KT_EXPECT_FALSE(t, sata_lpm_ignore_phy_events(f.link()));
  f.link()->flags |= ATA_LFLAG_CHANGED;
  f.link()->last_lpm_change = jiffies;
  KT_EXPECT_TRUE(t, sata_lpm_ignore_phy_events(f.link()));
  devres_unwind_device(&f.dev);
}

void t_sas_tags(struct ktest *t) {
  struct row {
    unsigned int n_tags;
    int gets;
    int last;  // tag of the last get, -1 when the port ran out
  };
  static const row rows[] = {{1, 1, 0}, {1, 2, -1}, {4, 4, 0}, {4, 5, -1}, {32, 32, 0}, {32, 33, -1}};
  for (const row &r : rows) {
    struct fake f;
    KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
    f.host->n_tags = r.n_tags;
    struct ata_port *ap = f.host->ports[0];
    int tag = -2;
    for (int i = 0; i < r.gets; i++)
      tag = ata_sas_tag_get(ap);
    KT_EXPECT_EQ(t, tag, r.last);
    devres_unwind_device(&f.dev);
  }
  // Tags go round after the last one given; a returned tag comes back last.
  struct fake f;
  KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
  f.host->n_tags = 3;
  struct ata_port *ap = f.host->ports[0];
  KT_EXPECT_EQ(t, ata_sas_tag_get(ap), 1);
  KT_EXPECT_EQ(t, ata_sas_tag_get(ap), 2);
  ata_sas_tag_put(ap, 1);
  KT_EXPECT_EQ(t, ata_sas_tag_get(ap), 0);
  KT_EXPECT_EQ(t, ata_sas_tag_get(ap), 1);
  KT_EXPECT_EQ(t, ata_sas_tag_get(ap), -1);
  devres_unwind_device(&f.dev);
}

// Debounce, resume and COMRESET through SControl, SStatus and SError.
void t_link_reset(struct ktest *t) {
  static ktest_capture_buffer<2048> log;
  struct fake f;
  KT_ASSERT_TRUE(t, fake_new(&f, ATA_FLAG_SATA, true));
  struct ata_link *link = f.link();
  // A DET that never settles fails the debounce once the deadline passed.
  det_toggles = true;
  regs[SCR_STATUS] = 0x113;
  KT_EXPECT_EQ(t, sata_link_debounce(link, sata_deb_timing_normal, jiffies + __msecs_to_jiffies(30)), -EPIPE);
  det_toggles = false;

  // An SControl that does not take the write is tried 5 times; the resume
  // still answers 0.
  scontrol_sticks = false;
  n_ctl = 0;
  log.start();
  KT_EXPECT_EQ(t, sata_link_resume(link, sata_deb_timing_normal, jiffies + __msecs_to_jiffies(1000)), 0);
  log.stop();
  KT_EXPECT_EQ(t, n_ctl, 5u);
  KT_EXPECT_TRUE(t, log.has("failed to resume link (SControl 301)"));
  scontrol_sticks = true;

  // COMRESET: a speed limit takes the phy offline and sets the limit first;
  // no limit goes straight to the reset. An online link asks for a soft
  // reset to classify the device, an offline one is done.
  struct row {
    u32 spd_limit;
    u32 det;
    int rc;
    unsigned int n;
    u32 history[4];
  };
  static const row rows[] = {
      {~0u, 0x3, -EAGAIN, 2, {0x301, 0x300}},
      {0x1, 0x3, -EAGAIN, 4, {0x304, 0x314, 0x311, 0x310}},
      {~0u, 0x0, 0, 2, {0x301, 0x300}},
  };
  for (const row &r : rows) {
    regs[SCR_CONTROL] = 0;
    regs[SCR_STATUS] = 0x110 | r.det;
    regs[SCR_ERROR] = 0x10000;
    link->sata_spd_limit = r.spd_limit;
    n_ctl = 0;
    unsigned int classes[2] = {};
    KT_EXPECT_EQ(t, sata_std_hardreset(link, classes, jiffies + __msecs_to_jiffies(1000)), r.rc);
    KT_ASSERT_EQ(t, n_ctl, r.n);
    KT_EXPECT_MEMEQ(t, ctl_history, r.history, r.n * sizeof(u32));
  }
  // Without SATA registers the reset fails and says so.
  struct fake bare;
  KT_ASSERT_TRUE(t, fake_new(&bare, ATA_FLAG_SATA, false));
  log.start();
  unsigned int classes[2] = {};
  KT_EXPECT_EQ(t, sata_std_hardreset(bare.link(), classes, jiffies + __msecs_to_jiffies(1000)), -EOPNOTSUPP);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("COMRESET failed (errno=-95)"));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_link_reset),
    KTEST_CASE(t_fis),         KTEST_CASE(t_scr_access), KTEST_CASE(t_speed),
    KTEST_CASE(t_link_power),  KTEST_CASE(t_sas_tags),
};

}  // namespace

KTEST_SUITE(sata_link, cases);
