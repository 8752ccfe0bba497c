// SFF ports and bus-master DMA: PRD tables split at 64 KiB boundaries, PIO
// transfers of odd lengths through a data register in memory, the host
// state machine against a scripted device, waits on a floating bus, soft
// reset and the taskfile read over registers in memory, reset
// signatures and the transfer-mode tables.
#include "nolvo/ata_sff.h"
#include "nolvo/device.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/list.h"
#include "nolvo/string.h"

namespace {

// ---- PRD tables ----------------------------------------------------------------------------------

void t_prd_split(struct ktest *t) {
  struct row {
    u32 addr, len;
    bool dumb;
    unsigned int n;
    struct ata_bmdma_prd want[4];
  };
  static const row rows[] = {
      // A full 64 KiB region on a boundary: one entry of count 0, or two halves.
      {0x100000, 0x10000, false, 1, {{0x100000, 0x80000000u}}},
      {0x100000, 0x10000, true, 2, {{0x100000, 0x8000}, {0x108000, 0x80008000u}}},
      // 0x100 bytes starting 0x80 below a boundary: two pieces of 0x80.
      {0x1ff80, 0x100, false, 2, {{0x1ff80, 0x80}, {0x20000, 0x80000080u}}},
      // 128 KiB from a boundary: two entries of count 0.
      {0x30000, 0x20000, false, 2, {{0x30000, 0}, {0x40000, 0x80000000u}}},
      {0x30000, 0x20000, true, 4, {{0x30000, 0x8000}, {0x38000, 0x8000}, {0x40000, 0x8000}, {0x48000, 0x80008000u}}},
      // Inside one 64 KiB window: one entry.
      {0x5000, 0x1000, false, 1, {{0x5000, 0x80001000u}}},
      // Unaligned start crossing one boundary with a full window after it.
      {0x2f000, 0x11000, false, 2, {{0x2f000, 0x1000}, {0x30000, 0x80000000u}}},
  };
  struct ata_bmdma_prd *prd = static_cast<struct ata_bmdma_prd *>(kmalloc(ATA_PRD_TBL_SZ, GFP_KERNEL));
  KT_ASSERT_TRUE(t, prd != nullptr);
  for (const row &r : rows) {
    struct scatterlist sg;
    sg_init_table(&sg, 1);
    sg.dma_address = r.addr;
    sg.dma_length = r.len;
    memset(prd, 0xee, ATA_PRD_TBL_SZ);
    KT_EXPECT_EQ(t, ata_bmdma_fill_prd(prd, &sg, 1, r.dumb), r.n);
    for (unsigned int i = 0; i < r.n; i++) {
      KT_EXPECT_EQ(t, prd[i].addr, r.want[i].addr);
      KT_EXPECT_EQ(t, prd[i].flags_len, r.want[i].flags_len);
    }
  }
  // Two list entries: the end bit only on the very last PRD.
  struct scatterlist sg2[2];
  sg_init_table(sg2, 2);
  sg2[0].dma_address = 0x1000;
  sg2[0].dma_length = 0x200;
  sg2[1].dma_address = 0x9000;
  sg2[1].dma_length = 0x400;
  KT_EXPECT_EQ(t, ata_bmdma_fill_prd(prd, sg2, 2, false), 2u);
  KT_EXPECT_EQ(t, prd[0].flags_len, 0x200u);
  KT_EXPECT_EQ(t, prd[1].flags_len, 0x80000400u);
  kfree(prd);
}

// ---- a port with scripted registers --------------------------------------------------------------

struct script {
  const u8 *status;
  unsigned int n, pos;
  struct ata_taskfile rtf;  // what the registers read back
  unsigned int xfer_calls, xfer_bytes;
};
script sc;

u8 s_check_status(struct ata_port *) {
  if (!sc.n)  // no script yet (the freeze when the host starts): an idle device
    return ATA_DRDY;
  u8 v = sc.status[sc.pos < sc.n ? sc.pos : sc.n - 1];
  if (sc.pos < sc.n)
    sc.pos++;
  return v;
}
u8 s_altstatus(struct ata_port *) { return ATA_DRDY; }
void s_tf_read(struct ata_port *, void *tf) {
  auto *p = static_cast<struct ata_taskfile *>(tf);
  u32 flags = p->flags;
  *p = sc.rtf;
  p->flags = flags;
}
unsigned int s_data_xfer(struct ata_queued_cmd *, unsigned char *, unsigned int len, int) {
  sc.xfer_calls++;
  sc.xfer_bytes += len;
  return len;
}
void s_dev_select(struct ata_port *, unsigned int) {}

struct ata_port_operations scripted_ops = {
    .sff_dev_select = s_dev_select,
    .sff_check_status = s_check_status,
    .sff_check_altstatus = s_altstatus,
    .sff_tf_read = s_tf_read,
    .sff_data_xfer = s_data_xfer,
    .inherits = &ata_sff_port_ops,
};

struct device sdev_dev;

struct ata_host *scripted_host() {
  memset(&sdev_dev, 0, sizeof(sdev_dev));
  INIT_LIST_HEAD(&sdev_dev.devres_list);
  static const struct ata_port_info pi = {ATA_FLAG_SLAVE_POSS, 0, 0x1f, 0x7, 0x3f, &scripted_ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  struct ata_host *host = ata_host_alloc_pinfo(&sdev_dev, ppi, 1);
  if (host && ata_host_start(host))
    return nullptr;
  return host;
}

unsigned int completions;
void count_done(struct ata_queued_cmd *) { completions++; }

void t_hsm_table(struct ktest *t) {
  struct ata_host *host = scripted_host();
  KT_ASSERT_TRUE(t, host != nullptr);
  struct ata_port *ap = host->ports[0];
  ap->pflags &= ~(ATA_PFLAG_FROZEN | ATA_PFLAG_INITIALIZING);
  struct ata_device *dev = &ap->link.device[0];
  dev->class_ = ATA_DEV_ATA;
  dev->cdb_len = 12;
  static u8 buf[512] __attribute__((aligned(512)));  // one piece: the sector never crosses a page
  constexpr u8 OK = ATA_DRDY, DRQ = ATA_DRDY | ATA_DRQ;
  struct row {
    const char *name;
    u8 protocol;
    unsigned int state;
    u8 status[3];
    unsigned int n_status;
    u8 ireason, bytes_lo;
    unsigned int want_err, want_xfers;
    bool want_frozen;
    const char *want_desc;
  };
  static const row rows[] = {
      {"read block then good status", ATA_PROT_PIO, HSM_DATA, {DRQ, OK}, 2, 0, 0, 0, 1, false, ""},
      // The device still offers its block with the error: it is drained first.
      {"DRQ with ERR drains one block", ATA_PROT_PIO, HSM_DATA, {DRQ | ATA_ERR, OK | ATA_ERR}, 2, 0, 0, AC_ERR_DEV, 1,
       false, ""},
      {"0x7F after the junk block", ATA_PROT_PIO, HSM_DATA, {DRQ | ATA_ERR, 0x7f}, 2, 0, 0,
       AC_ERR_DEV | AC_ERR_HSM | AC_ERR_NODEV_HINT, 1, true, "ST-ATA: BUSY|DRQ persists on ERR|DF, dev_stat 0x7F"},
      {"no DRQ, no error in the data phase", ATA_PROT_PIO, HSM_DATA, {OK}, 1, 0, 0, AC_ERR_HSM | AC_ERR_NODEV_HINT, 0,
       true, "ST-ATA: DRQ=0 without device error, dev_stat 0x40"},
      {"ATAPI zero byte count", ATAPI_PROT_PIO, HSM_DATA, {DRQ}, 1, 0x2, 0, AC_ERR_HSM, 0, true,
       "ATAPI check failed (ireason=0x2 bytes=0)"},
      {"ATAPI command/data bit", ATAPI_PROT_PIO, HSM_DATA, {DRQ}, 1, 0x3, 0x10, AC_ERR_HSM, 0, true,
       "ATAPI check failed (ireason=0x3 bytes=16)"},
      {"final status with ERR", ATA_PROT_NODATA, HSM_LAST, {OK | ATA_ERR}, 1, 0, 0, AC_ERR_DEV, 0, false, ""},
      {"final status still busy", ATA_PROT_NODATA, HSM_LAST, {ATA_BUSY}, 1, 0, 0, AC_ERR_HSM, 0, true, ""},
  };
  for (const row &r : rows) {
    sc = {};
    sc.status = r.status;
    sc.n = r.n_status;
    sc.rtf.nsect = r.ireason;
    sc.rtf.lbam = r.bytes_lo;
    memset(&ap->link.eh_info, 0, sizeof(ap->link.eh_info));
    ap->pflags &= ~(ATA_PFLAG_FROZEN | ATA_PFLAG_EH_PENDING);
    struct ata_queued_cmd *qc = &ap->qcmd[ATA_TAG_INTERNAL];
    memset(qc, 0, sizeof(*qc));
    qc->ap = ap;
    qc->dev = dev;
    qc->tag = ATA_TAG_INTERNAL;
    qc->tf.protocol = r.protocol;
    qc->tf.command = r.protocol == ATAPI_PROT_PIO ? (u8)0xa0 : (u8)0x20;
    qc->sect_size = 512;
    qc->complete_fn = count_done;
    struct scatterlist sg;
    if (ata_is_data(r.protocol)) {
      sg_init_one(&sg, buf, sizeof(buf));
      qc->sg = qc->cursg = &sg;
      qc->n_elem = 1;
      qc->nbytes = sizeof(buf);
      qc->dma_dir = 2;
    }
    qc->flags = ATA_QCFLAG_ACTIVE;
    ap->link.active_tag = ATA_TAG_INTERNAL;
    ap->qc_active = 1ull << ATA_TAG_INTERNAL;
    ap->nr_active_links = 1;
    ap->hsm_state = r.state;
    completions = 0;
    u8 first = s_check_status(ap);
    KT_EXPECT_EQ(t, ata_sff_hsm_move(ap, qc, first, 0), 0);
    if (!KT_EXPECT_EQ(t, qc->err_mask, r.want_err))
      KT_FAIL(t, "case: %s", r.name);
    KT_EXPECT_EQ(t, sc.xfer_calls, r.want_xfers);
    KT_EXPECT_EQ(t, (ap->pflags & ATA_PFLAG_FROZEN) != 0, r.want_frozen);
    KT_EXPECT_EQ(t, ap->hsm_state, HSM_IDLE);
    KT_EXPECT_EQ(t, completions, 1u);
    if (r.want_desc[0])
      KT_EXPECT_STREQ(t, ap->link.eh_info.desc, r.want_desc);
  }
  ap->link.active_tag = ATA_TAG_POISON;
  KT_EXPECT_EQ(t, devres_unwind_device(&sdev_dev), 1);
}

// A floating bus (status 0xFF) ends the waits at once: no device.
void t_floating_bus(struct ktest *t) {
  struct ata_host *host = scripted_host();
  KT_ASSERT_TRUE(t, host != nullptr);
  static const u8 ff[] = {0xff};
  sc = {};
  sc.status = ff;
  sc.n = 1;
  KT_EXPECT_EQ(t, ata_sff_busy_sleep(host->ports[0], 5000, 30000), -ENODEV);
  KT_EXPECT_EQ(t, ata_sff_wait_ready(&host->ports[0]->link, jiffies + 1000), -ENODEV);
  KT_EXPECT_EQ(t, devres_unwind_device(&sdev_dev), 1);
}

// ---- PIO through a data register in memory -------------------------------------------------------

void t_data_xfer_lengths(struct ktest *t) {
  static u32 reg;
  struct ata_port *app = static_cast<struct ata_port *>(kzalloc(sizeof(struct ata_port), GFP_KERNEL));
  KT_ASSERT_TRUE(t, app != nullptr);
  struct ata_port &ap = *app;
  ap.link.ap = &ap;
  ap.link.device[0].link = &ap.link;
  ap.ioaddr.data_addr = &reg;
  struct ata_queued_cmd qc = {};
  qc.ap = &ap;
  qc.dev = &ap.link.device[0];
  struct row {
    bool pio32;
    unsigned int len;
    u32 want_reg;  // the register after writing bytes 1, 2, 3, ... over 0xffffffff: the last access shows
    unsigned int want_ret;
  };
  static const row rows[] = {
      {false, 4, 0xffff0403, 4}, {false, 3, 0xffff0003, 4}, {true, 8, 0x08070605, 8},
      // Remainders of 1 or 2 bytes move one 16-bit word, of 3 one 32-bit word.
      {true, 5, 0x04030005, 6},  {true, 6, 0x04030605, 6},  {true, 7, 0x00070605, 8},
  };
  for (const row &r : rows) {
    u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    reg = 0xffffffff;
    ap.pflags = r.pio32 ? (unsigned int)ATA_PFLAG_PIO32 : 0u;
    KT_EXPECT_EQ(t, ata_sff_data_xfer32(&qc, src, r.len, 1), r.want_ret);
    KT_EXPECT_EQ(t, reg, r.want_reg);
  }
  // An odd read: the last byte comes from one more 16-bit word.
  reg = 0x0000bbaa;
  u8 dst[4] = {0, 0, 0, 0x5a};
  KT_EXPECT_EQ(t, ata_sff_data_xfer(&qc, dst, 3, 0), 4u);
  const u8 want[4] = {0xaa, 0xbb, 0xaa, 0x5a};
  KT_EXPECT_MEMEQ(t, dst, want, 4);
  kfree(app);
}

// Reading an LBA48 result flips HOB on the port's own control byte and
// leaves it there: a result taskfile's zero control byte would lift nIEN
// on a frozen port.
void t_tf_read_hob_keeps_ctl(struct ktest *t) {
  static u8 regs[8], ctl;
  struct ata_port *app = static_cast<struct ata_port *>(kzalloc(sizeof(struct ata_port), GFP_KERNEL));
  KT_ASSERT_TRUE(t, app != nullptr);
  app->ioaddr.cmd_addr = regs;
  ata_sff_std_ports(&app->ioaddr);
  app->ioaddr.ctl_addr = app->ioaddr.altstatus_addr = &ctl;
  struct row {
    u8 port_ctl;
    u32 flags;
    u8 want_ctl, want_last;
  };
  static const row rows[] = {
      {ATA_DEVCTL_OBS | ATA_NIEN, ATA_TFLAG_LBA48, ATA_DEVCTL_OBS | ATA_NIEN, ATA_DEVCTL_OBS | ATA_NIEN},
      {ATA_DEVCTL_OBS, ATA_TFLAG_LBA48, ATA_DEVCTL_OBS, ATA_DEVCTL_OBS},
      // Without LBA48 the control register is not touched.
      {ATA_DEVCTL_OBS | ATA_NIEN, 0, 0x5a, 0xff},
  };
  for (const row &r : rows) {
    for (unsigned int i = 0; i < 8; i++)
      regs[i] = (u8)(0x10 + i);
    ctl = 0x5a;
    app->ctl = r.port_ctl;
    app->last_ctl = 0xff;
    struct ata_taskfile tf = {};
    tf.flags = r.flags;
    ata_sff_tf_read(app, &tf);
    KT_EXPECT_EQ(t, ctl, r.want_ctl);
    KT_EXPECT_EQ(t, app->last_ctl, r.want_last);
    KT_EXPECT_EQ(t, tf.command, 0x17);
    KT_EXPECT_EQ(t, tf.feature, 0x11);
    KT_EXPECT_EQ(t, tf.lbah, 0x15);
    KT_EXPECT_EQ(t, tf.device, 0x16);
    KT_EXPECT_EQ(t, tf.hob_lbal, r.flags ? 0x13 : 0);
  }
  kfree(app);
}

// Soft reset over registers in memory: both devices answer the register
// probe; device 0's diagnostic code 0x81 says device 1 failed, so device 1
// is not classified, while code 0x01 classifies both.
void t_softreset_diag(struct ktest *t) {
  static u8 regs[8], ctl;
  memset(&sdev_dev, 0, sizeof(sdev_dev));
  INIT_LIST_HEAD(&sdev_dev.devres_list);
  static const struct ata_port_info pi = {ATA_FLAG_SLAVE_POSS, 0, 0x1f, 0, 0, &ata_sff_port_ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  struct ata_host *host = ata_host_alloc_pinfo(&sdev_dev, ppi, 1);
  KT_ASSERT_TRUE(t, host != nullptr);
  struct ata_port *ap = host->ports[0];
  memset(regs, 0, sizeof(regs));
  regs[7] = ATA_DRDY;
  ap->ioaddr.cmd_addr = regs;
  ata_sff_std_ports(&ap->ioaddr);
  ap->ioaddr.ctl_addr = ap->ioaddr.altstatus_addr = &ctl;
  KT_ASSERT_EQ(t, ata_host_start(host), 0);
  struct row {
    u8 diag;
    unsigned int want1;
  };
  static const row rows[] = {{0x81, ATA_DEV_UNKNOWN}, {0x01, ATA_DEV_ATA}};
  for (const row &r : rows) {
    regs[1] = r.diag;  // the error register after reset
    regs[7] = ATA_DRDY;
    unsigned int classes[2] = {ATA_DEV_UNKNOWN, ATA_DEV_UNKNOWN};
    KT_EXPECT_EQ(t, ata_sff_softreset(&ap->link, classes, jiffies + 5 * HZ), 0);
    KT_EXPECT_EQ(t, classes[0], ATA_DEV_ATA);
    if (!KT_EXPECT_EQ(t, classes[1], r.want1))
      KT_FAIL(t, "diagnostic code 0x%x", r.diag);
    // The reset ends with the control byte written back, SRST clear.
    KT_EXPECT_EQ(t, ctl, ap->ctl);
  }
  KT_EXPECT_EQ(t, devres_unwind_device(&sdev_dev), 1);
}

// ---- signatures and modes ------------------------------------------------------------------------

void t_signatures(struct ktest *t) {
  struct row {
    u8 lbam, lbah;
    unsigned int cls;
  };
  static const row rows[] = {{0x00, 0x00, ATA_DEV_ATA},  {0x14, 0xeb, ATA_DEV_ATAPI}, {0x69, 0x96, ATA_DEV_PMP},
                             {0x3c, 0xc3, ATA_DEV_SEMB}, {0xcd, 0xab, ATA_DEV_ZAC},   {0xff, 0xff, ATA_DEV_UNKNOWN},
                             {0xeb, 0x14, ATA_DEV_UNKNOWN}};
  for (const row &r : rows) {
    struct ata_taskfile tf = {};
    tf.lbam = r.lbam;
    tf.lbah = r.lbah;
    KT_EXPECT_EQ(t, ata_dev_classify(&tf), r.cls);
  }
}

void t_mode_tables(struct ktest *t) {
  struct m2m {
    unsigned int mask;
    u8 mode;
  };
  static const m2m masks[] = {{0x1f, 0x0c}, {0x380, 0x22}, {0x3f000, 0x45}, {0xff07f, 0x47}, {0, 0xff}, {1, 0x08}};
  for (const m2m &r : masks)
    KT_EXPECT_EQ(t, ata_xfer_mask2mode(r.mask), r.mode);
  struct mode {
    u8 mode;
    unsigned int mask;
    int shift;
  };
  static const mode modes[] = {{0x44, 0x1f000, 12}, {0x22, 0x380, 7}, {0x08, 0x1, 0}, {0x0c, 0x1f, 0},
                               {0x47, 0xff000, 12}, {0x12, 0, -1},    {0xff, 0, -1}};
  for (const mode &r : modes) {
    KT_EXPECT_EQ(t, ata_xfer_mode2mask(r.mode), r.mask);
    KT_EXPECT_EQ(t, ata_xfer_mode2shift(r.mode), r.shift);
  }
  KT_EXPECT_STREQ(t, ata_mode_string(ata_pack_xfermask(0x1f, 0x7, 0x3f)), "UDMA/100");
  struct idrow {
    u16 w0, w51, w53, w63, w64, w83, w88, w163;
    unsigned int want;
  };
  static const idrow ids[] = {
      // Word 64 valid: PIO0-2 and its PIO3/4 bits; UDMA from word 88 when word 53 bit 2 says so.
      {0x0040, 0, 0x6, 0x7, 0x3, 0, 0x3f, 0, ata_pack_xfermask(0x1f, 0x7, 0x3f)},
      {0x0040, 0, 0x2, 0x7, 0x3, 0, 0x3f, 0, ata_pack_xfermask(0x1f, 0x7, 0)},
      // Old drives: PIO from the high byte of word 51.
      {0x0040, 0x0200, 0, 0, 0, 0, 0, 0, ata_pack_xfermask(0x7, 0, 0)},
      {0x0040, 0x0600, 0, 0, 0, 0, 0, 0, ata_pack_xfermask(0x1, 0, 0)},
      // CompactFlash: word 163 adds PIO5/6 and MWDMA3/4.
      {0x848a, 0, 0x2, 0x7, 0x3, 0, 0, 0x12, ata_pack_xfermask(0x7f, 0x1f, 0)},
  };
  for (const idrow &r : ids) {
    u16 id[ATA_ID_WORDS] = {};
    id[0] = r.w0;
    id[51] = r.w51;
    id[53] = r.w53;
    id[63] = r.w63;
    id[64] = r.w64;
    id[83] = r.w83;
    id[88] = r.w88;
    id[163] = r.w163;
    KT_EXPECT_EQ(t, ata_id_xfermask(id), r.want);
  }
}

void id_put(u16 *id, unsigned int ofs, unsigned int len, const char *text) {
  // Two characters a word, the first in the high byte, blank-padded.
  size_t n = strlen(text);
  for (unsigned int i = 0; i < len; i += 2) {
    u8 a = i < n ? (u8)text[i] : ' ', b = i + 1 < n ? (u8)text[i + 1] : ' ';
    id[ofs + i / 2] = (u16)(a << 8 | b);
  }
}

void t_quirks(struct ktest *t) {
  struct row {
    const char *model, *rev;
    unsigned int bits;
  };
  static const row rows[] = {
      {"WDC AC11000H", "ANY", 0x2},
      {"WDC AC32100H", "24.09P07", 0x2},
      {"WDC AC32100H", "24.09P08", 0},
      {"CRD-8482B", "1.0", 0x2},
      {"CRD-8481B", "1.0", 0},  // "CRD-84" has no star: the whole model must match
      {"ST31500341AS", "SD17", 0x1004},
      {"ST31500341AS", "SD14", 0},
      {"Maxtor 6B200M0", "BANC1G10", 0x4},
      {"Maxtor 6B200M0", "BAN", 0},
      // A row without bits shields the wider patterns after it.
      {"INTEL SSDSC2MH250A2", "1", 0},
      {"INTEL SSDSC2BB120G4", "1", 0x400000},
      // The first matching row wins; patterns are case-sensitive.
      {"Samsung SSD 840 EVO 250GB", "1", 0xc80000},
      {"Samsung SSD 850 EVO", "1", 0x480000},
      {"samsung ssd 850 evo", "1", 0},
      {"ST3640623AS", "SD15", 0x1004},
      {"QEMU HARDDISK", "2.5+", 0},
  };
  for (const row &r : rows)
    if (!KT_EXPECT_EQ(t, ata_quirks_lookup(r.model, r.rev), r.bits))
      KT_FAIL(t, "model %s rev %s", r.model, r.rev);
  // From IDENTIFY: blank-padded model and revision.
  struct ata_device *dev = static_cast<struct ata_device *>(kzalloc(sizeof(struct ata_device), GFP_KERNEL));
  KT_ASSERT_TRUE(t, dev != nullptr);
  id_put(dev->id, 27, 40, "Crucial_CT512MX100SSD1");
  id_put(dev->id, 23, 8, "MU01");
  KT_EXPECT_EQ(t, ata_dev_quirks(dev), 0x580000u);
  unsigned char model[41];
  ata_id_c_string(dev->id, model, 27, sizeof(model));
  KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(model), "Crucial_CT512MX100SSD1");
  kfree(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_prd_split),         KTEST_CASE(t_hsm_table),   KTEST_CASE(t_floating_bus),
    KTEST_CASE(t_data_xfer_lengths), KTEST_CASE(t_tf_read_hob_keeps_ctl), KTEST_CASE(t_softreset_diag),
    KTEST_CASE(t_signatures),        KTEST_CASE(t_mode_tables), KTEST_CASE(t_quirks),
};

}  // namespace

KTEST_SUITE(ata_sff, cases);
