// Chipset timing hooks against a made-up configuration space: the CS5520
// clock counts per PIO mode, the CS5536 drive, address-setup, command and
// Ultra-DMA timings with the slower device of a pair setting the shared
// command timing, and its cable bits; the SC1200 words by PCI clock; the
// generic driver's modes from the firmware's bus-master status.
#include "../../pci/tests/fake_pci.h"
#include "nolvo/ata_sff.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct chip {
  struct fake_pci fk;
  struct fake_fn *fn;
  struct pci_dev *pdev;
  struct ata_host *host;
  struct ata_port ports[2];
};
// Allocated per case: the ports are large, and the image stays small.
chip *cp;
#define c (*cp)

bool chip_begin(u16 vendor, u16 device) {
  cp = static_cast<chip *>(kzalloc(sizeof(chip), GFP_KERNEL));
  if (!cp)
    return false;
  fake_pci_begin(&c.fk);
  c.fn = fake_fn_add(&c.fk, 0, PCI_DEVFN(1, 0), vendor, device, 0x010180, 0);
  for (int reg = 0x40; reg < 0x70; reg += 4)
    fake_set_wmask(c.fn, reg, 0xffffffff);
  c.pdev = fake_bare_dev(&c.fk, c.fn);
  if (!c.pdev)
    return false;
  // A host of two ports, with room for its port table.
  c.host = static_cast<struct ata_host *>(kzalloc(sizeof(struct ata_host) + 2 * sizeof(struct ata_port *), GFP_KERNEL));
  if (!c.host)
    return false;
  c.host->dev = &c.pdev->dev;
  c.host->n_ports = 2;
  for (unsigned int i = 0; i < 2; i++) {
    struct ata_port *ap = &c.ports[i];
    c.host->ports[i] = ap;
    ap->host = c.host;
    ap->port_no = i;
    ap->link.ap = ap;
    for (unsigned int d = 0; d < 2; d++) {
      ap->link.device[d].link = &ap->link;
      ap->link.device[d].dev_index = d;
      ap->link.device[d].class_ = ATA_DEV_ATA;
    }
  }
  return true;
}

void chip_end() {
  fake_bare_dev_free(c.pdev);
  fake_pci_end(&c.fk);
  kfree(c.host);
  kfree(cp);
  cp = nullptr;
}

u8 cfg8(int where) { return (u8)(fake_read32(c.fn, where & ~3) >> (8 * (where & 3))); }

void t_cs5520_pio(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x1078, 0x0002));
  // recovery << 4 | assert, per PIO mode.
  static const u8 want[5] = {0xb6, 0x65, 0x34, 0x23, 0x12};
  for (unsigned int ch = 0; ch < 2; ch++)
    for (unsigned int d = 0; d < 2; d++)
      for (unsigned int mode = 0; mode < 5; mode++) {
        struct ata_device *dev = &c.ports[ch].link.device[d];
        dev->pio_mode = (u8)(XFER_PIO_0 + mode);
        pata_cs5520_set_piomode(&c.ports[ch], dev);
        KT_EXPECT_EQ(t, cfg8(0x62 + (int)ch), want[mode]);
        KT_EXPECT_EQ(t, cfg8(0x64 + 4 * (int)ch + (int)d), want[mode]);
        KT_EXPECT_EQ(t, cfg8(0x66 + 4 * (int)ch + (int)d), want[mode]);
      }
  chip_end();
}

void t_cs5536_timings(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x1022, 0x209a));
  struct ata_port *ap = &c.ports[0];
  struct ata_device *d0 = &ap->link.device[0], *d1 = &ap->link.device[1];
  fake_write32(c.fn, 0x4c, 0xffffffff);  // address setup / command timing
  struct row {
    u8 pio0, pio1;
    u32 want_dtc, want_cast;
  };
  static const row rows[] = {
      // The command timing follows the slower device of the pair.
      {0x0c, 0x08, 0x20980000, 0x99ffff2f},
      {0x0c, 0x0c, 0x20200000, 0x20ffff0f},
      {0x0a, 0x0b, 0x32210000, 0x90ffff0f},
  };
  for (const row &r : rows) {
    fake_write32(c.fn, 0x48, 0);
    fake_write32(c.fn, 0x4c, 0xffffffff);
    d0->pio_mode = r.pio0;
    d1->pio_mode = r.pio1;
    pata_cs5536_set_piomode(ap, d1);
    pata_cs5536_set_piomode(ap, d0);
    KT_EXPECT_EQ(t, fake_read32(c.fn, 0x48) & 0xffff0000u, r.want_dtc);
    KT_EXPECT_EQ(t, fake_read32(c.fn, 0x4c), r.want_cast);
  }
  // UDMA5 on device 0, MWDMA2 on device 1: its Ultra-DMA bits go, its drive timing is set.
  fake_write32(c.fn, 0x50, 0x00c00000);
  d0->dma_mode = XFER_UDMA_0 + 5;
  d1->dma_mode = XFER_MW_DMA_0 + 2;
  pata_cs5536_set_dmamode(ap, d0);
  pata_cs5536_set_dmamode(ap, d1);
  KT_EXPECT_EQ(t, fake_read32(c.fn, 0x50), 0xc6000000u);
  KT_EXPECT_EQ(t, (fake_read32(c.fn, 0x48) >> 16) & 0xff, 0x20u);
  // Cable bits 16-17 of the configuration register.
  fake_write32(c.fn, 0x40, 0x00010002);
  KT_EXPECT_EQ(t, pata_cs5536_cable_detect(ap), ATA_CBL_PATA80);
  fake_write32(c.fn, 0x40, 0x00000002);
  KT_EXPECT_EQ(t, pata_cs5536_cable_detect(ap), ATA_CBL_PATA40);
  chip_end();
}

int test_clock;
int fixed_clock() { return test_clock; }

void t_sc1200_timings(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x100b, 0x0502));
  int (*saved)(void) = sc1200_clock;
  sc1200_clock = fixed_clock;
  struct row {
    unsigned int ch, d;
    bool format1;
    int clock;
    u8 mode;
    int reg;
    u32 want;
  };
  static const row rows[] = {
      // PIO words by format bit plus clock, device 1 eight bytes on.
      {0, 0, false, 0, 0x0c, 0x40, 0x00040010},
      {0, 0, false, 1, 0x0c, 0x40, 0x00100010},
      {1, 1, false, 2, 0x09, 0x58, 0xc23232b2},
      {0, 1, true, 0, 0x08, 0x48, 0xd1329172},
      {1, 0, true, 1, 0x0a, 0x50, 0x513101c1},
      {1, 1, true, 2, 0x0b, 0x58, 0x42314231},
      // DMA words by clock; device 0 keeps the format bit of its register.
      {0, 0, true, 1, 0x42, 0x44, 0x80922140},
      {0, 1, false, 2, 0x21, 0x4c, 0x00035352},
      {1, 0, false, 0, 0x40, 0x54, 0x00921250},
  };
  for (const row &r : rows) {
    int base = 0x40 + 0x10 * (int)r.ch;
    fake_write32(c.fn, base + 4, r.format1 ? 0x80000000u : 0);
    test_clock = r.clock;
    struct ata_device *dev = &c.ports[r.ch].link.device[r.d];
    if (r.mode < XFER_MW_DMA_0) {
      dev->pio_mode = r.mode;
      pata_sc1200_set_piomode(&c.ports[r.ch], dev);
    } else {
      dev->dma_mode = r.mode;
      pata_sc1200_set_dmamode(&c.ports[r.ch], dev);
    }
    KT_EXPECT_EQ(t, fake_read32(c.fn, r.reg), r.want);
  }
  sc1200_clock = saved;
  chip_end();
}

// Model-specific registers of the CS5535, kept here.
u32 msr_file[4];
int fake_msr_read(u32 msr, u32 *val) {
  *val = msr_file[msr - 0x51300020];
  return 0;
}
int fake_msr_write(u32 msr, u32 val) {
  msr_file[msr - 0x51300020] = val;
  return 0;
}

void t_cs5535_timings(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x1022, 0x208f));
  auto saved_rd = cs5535_msr_read;
  auto saved_wr = cs5535_msr_write;
  cs5535_msr_read = fake_msr_read;
  cs5535_msr_write = fake_msr_write;
  struct ata_port *ap = &c.ports[0];
  struct ata_device *d0 = &ap->link.device[0], *d1 = &ap->link.device[1];
  memset(msr_file, 0, sizeof(msr_file));
  msr_file[1] = 0x7f7436a1;  // device 0 in UDMA0, format 0
  // Device 1 at PIO4 first, then device 0 at PIO1: the shared command timing drops to PIO1 for both.
  d1->pio_mode = 0x0c;
  d0->pio_mode = 0x09;
  pata_cs5535_set_piomode(ap, d1);
  KT_EXPECT_EQ(t, msr_file[2], 0x53f31131u);
  pata_cs5535_set_piomode(ap, d0);
  KT_EXPECT_EQ(t, msr_file[0], 0x53f3f173u);
  KT_EXPECT_EQ(t, msr_file[2], 0x53f31131u);
  KT_EXPECT_EQ(t, msr_file[1], 0xff7436a1u);  // PIO format 1 set
  KT_EXPECT_EQ(t, msr_file[3], 0x80000000u);
  // DMA keeps only the format bit of the register.
  d0->dma_mode = XFER_UDMA_0 + 4;
  pata_cs5535_set_dmamode(ap, d0);
  KT_EXPECT_EQ(t, msr_file[1], 0xff703061u);
  d1->dma_mode = XFER_MW_DMA_0 + 1;
  pata_cs5535_set_dmamode(ap, d1);
  KT_EXPECT_EQ(t, msr_file[3], 0xff035352u);
  cs5535_msr_read = saved_rd;
  cs5535_msr_write = saved_wr;
  chip_end();
}

// The CS5530's timing words sit next to its bus-master block; here both are memory.
void t_cs5530_timings(struct ktest *t) {
  static u32 regs[16] __attribute__((aligned(16)));
  memset(regs, 0, sizeof(regs));
  struct ata_port *app = static_cast<struct ata_port *>(kzalloc(sizeof(struct ata_port), GFP_KERNEL));
  KT_ASSERT_TRUE(t, app != nullptr);
  struct ata_port &ap = *app;
  ap.link.ap = &ap;
  ap.ioaddr.bmdma_addr = regs;  // channel 0: timings at +0x20
  struct ata_device *d0 = &ap.link.device[0], *d1 = &ap.link.device[1];
  d0->link = d1->link = &ap.link;
  d1->dev_index = 1;
  regs[9] = 0x80000000;  // PIO format 1
  d0->pio_mode = 0x0c;
  d1->pio_mode = 0x08;
  pata_cs5530_set_piomode(&ap, d0);
  pata_cs5530_set_piomode(&ap, d1);
  KT_EXPECT_EQ(t, regs[8], 0x00100010u);
  KT_EXPECT_EQ(t, regs[10], 0xd1329172u);
  // Device 1 in UDMA sets bit 20 of device 0's word; its timing goes to +12.
  d1->dma_mode = XFER_UDMA_0 + 2;
  pata_cs5530_set_dmamode(&ap, d1);
  KT_EXPECT_EQ(t, regs[9], 0x80100000u);
  KT_EXPECT_EQ(t, regs[11], 0x80911030u);
  d0->dma_mode = XFER_MW_DMA_0 + 1;
  pata_cs5530_set_dmamode(&ap, d0);
  KT_EXPECT_EQ(t, regs[9], 0x80012121u);
  // Both drives marked DMA-capable in the bus-master status.
  KT_EXPECT_EQ(t, regs[0] >> 16 & 0x60, 0x60u);
  KT_EXPECT_TRUE(t, ap.private_data == d0);
  kfree(app);
}

// The engine's steps of a DMA command, done by nothing: the switch rule is under test.
unsigned int dma_issued;
void stub_dev_select(struct ata_port *, unsigned int) {}
u8 stub_check_status(struct ata_port *) { return 0; }  // idle around the device selection
void stub_tf_load(struct ata_port *, const void *) {}
void stub_bmdma_setup(struct ata_queued_cmd *) {}
void stub_bmdma_start(struct ata_queued_cmd *) { dma_issued++; }
struct ata_port_operations stub_dma_ops = {
    .sff_dev_select = stub_dev_select,
    .sff_check_status = stub_check_status,
    .sff_tf_load = stub_tf_load,
    .bmdma_setup = stub_bmdma_setup,
    .bmdma_start = stub_bmdma_start,
};

// Commands alternating between the two devices of a channel: a switch
// between a UDMA and a multiword-DMA device re-programs the channel for the
// new device first; between two UDMA devices nothing is re-programmed.
void check_dma_switch(struct ktest *t, struct ata_port *ap, unsigned int (*issue)(struct ata_queued_cmd *),
                      void (*set_dmamode)(struct ata_port *, struct ata_device *)) {
  struct ata_device *d0 = &ap->link.device[0], *d1 = &ap->link.device[1];
  ap->ops = &stub_dma_ops;
  struct ata_queued_cmd qc = {};
  qc.ap = ap;
  qc.tf.protocol = ATA_PROT_DMA;
  struct row {
    u8 mode1;
    unsigned int dev;
    bool reprogram;
  };
  static const row rows[] = {
      {XFER_MW_DMA_0 + 2, 1, true}, {XFER_MW_DMA_0 + 2, 0, true}, {XFER_MW_DMA_0 + 2, 0, false},
      {XFER_MW_DMA_0 + 2, 1, true}, {XFER_UDMA_0 + 1, 1, false}, {XFER_UDMA_0 + 1, 0, false},
  };
  d0->dma_mode = XFER_UDMA_0 + 2;
  d1->dma_mode = rows[0].mode1;
  set_dmamode(ap, d0);
  for (const row &r : rows) {
    d1->dma_mode = r.mode1;
    struct ata_device *before = static_cast<struct ata_device *>(ap->private_data);
    qc.dev = &ap->link.device[r.dev];
    unsigned int issued = dma_issued;
    KT_EXPECT_EQ(t, issue(&qc), 0u);
    KT_EXPECT_EQ(t, dma_issued, issued + 1);
    KT_EXPECT_TRUE(t, ap->private_data == (r.reprogram ? qc.dev : before));
  }
  // A remembered device whose DMA is off (mode 0xff) uses no UDMA.
  KT_EXPECT_TRUE(t, ap->private_data == d1);
  d1->dma_mode = 0xff;
  qc.dev = d0;
  KT_EXPECT_EQ(t, issue(&qc), 0u);
  KT_EXPECT_TRUE(t, ap->private_data == d0);
  ap->ops = nullptr;
}

void t_dma_switch(struct ktest *t) {
  static u32 regs[16] __attribute__((aligned(16)));
  memset(regs, 0, sizeof(regs));
  KT_ASSERT_TRUE(t, chip_begin(0x100b, 0x0502));
  int (*saved)(void) = sc1200_clock;
  sc1200_clock = fixed_clock;
  test_clock = 1;
  check_dma_switch(t, &c.ports[1], pata_sc1200_qc_issue, pata_sc1200_set_dmamode);
  // The re-programmed device 1 carries its MWDMA 2 word at 48 MHz.
  KT_EXPECT_EQ(t, fake_read32(c.fn, 0x5c), 0x00013131u);
  sc1200_clock = saved;
  c.ports[0].ioaddr.bmdma_addr = regs;
  check_dma_switch(t, &c.ports[0], pata_cs5530_qc_issue, pata_cs5530_set_dmamode);
  KT_EXPECT_EQ(t, regs[11], 0x00002020u);
  chip_end();
}

// The SC1200's two channels never run commands at the same time.
void t_sc1200_defer(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x100b, 0x0502));
  struct ata_queued_cmd qc = {};
  qc.ap = &c.ports[0];
  qc.dev = &c.ports[0].link.device[0];
  qc.tf.protocol = ATA_PROT_DMA;
  for (struct ata_port &ap : c.ports)
    ap.link.active_tag = ATA_TAG_POISON;
  KT_EXPECT_EQ(t, pata_sc1200_qc_defer(&qc), 0);
  c.ports[1].qc_active = 1;
  KT_EXPECT_EQ(t, pata_sc1200_qc_defer(&qc), 2);
  // A command already on the link defers the link first.
  c.ports[0].link.active_tag = 0;
  KT_EXPECT_EQ(t, pata_sc1200_qc_defer(&qc), 1);
  c.ports[1].qc_active = 0;
  KT_EXPECT_EQ(t, pata_sc1200_qc_defer(&qc), 1);
  chip_end();
}

// ata_generic keeps the firmware's choice: a device runs DMA only when the
// bus-master status marks it (or the ID entry forces DMA); no bus-master
// block means PIO for every device.
void t_generic_set_mode(struct ktest *t) {
  KT_ASSERT_TRUE(t, chip_begin(0x1095, 0x0646));
  static u8 bm[8];
  static const struct pci_id_entry plain = {}, forced = {0x16ca, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, ATA_GEN_FORCE_DMA};
  struct ata_port *ap = &c.ports[0];
  ap->flags |= ATA_FLAG_SLAVE_POSS;
  // Device 0 offers UDMA 0-5; device 1 no DMA mode at all.
  u16 *id0 = ap->link.device[0].id, *id1 = ap->link.device[1].id;
  id0[53] = 0x6;
  id0[64] = 0x3;
  id0[63] = 0x7;
  id0[88] = 0x3f;
  id1[53] = 0x2;
  id1[64] = 0x3;
  struct row {
    const struct pci_id_entry *id;
    bool bmdma;
    u8 status;
    u8 want0, want1;
  };
  static const row rows[] = {
      {&plain, false, 0, XFER_PIO_0, XFER_PIO_0},
      {nullptr, false, 0, XFER_PIO_0, XFER_PIO_0},
      {&plain, true, 0x00, XFER_PIO_0, XFER_PIO_0},
      {&plain, true, 0x20, XFER_UDMA_0 + 5, XFER_PIO_0},
      // A DMA-capable device without DMA modes gets multiword DMA 0.
      {&plain, true, 0x60, XFER_UDMA_0 + 5, XFER_MW_DMA_0},
      {&forced, false, 0, XFER_UDMA_0 + 5, XFER_MW_DMA_0},
  };
  for (const row &r : rows) {
    c.host->private_data = const_cast<struct pci_id_entry *>(r.id);
    bm[ATA_DMA_STATUS] = r.status;
    ap->ioaddr.bmdma_addr = r.bmdma ? bm : nullptr;
    for (struct ata_device &d : ap->link.device) {
      d.flags = 0;
      d.xfer_mode = 0xff;
    }
    struct ata_device *failed = nullptr;
    KT_EXPECT_EQ(t, ata_generic_set_mode(&ap->link, &failed), 0);
    const u8 want[2] = {r.want0, r.want1};
    for (unsigned int i = 0; i < 2; i++) {
      struct ata_device *d = &ap->link.device[i];
      KT_EXPECT_EQ(t, d->xfer_mode, want[i]);
      KT_EXPECT_EQ(t, d->pio_mode, XFER_PIO_0);
      KT_EXPECT_EQ(t, d->dma_mode, XFER_MW_DMA_0);
      KT_EXPECT_EQ(t, (d->flags & ATA_DFLAG_PIO) != 0, want[i] == XFER_PIO_0);
      KT_EXPECT_EQ(t, d->xfer_shift, (unsigned int)ata_xfer_mode2shift(want[i]));
    }
  }
  chip_end();
}

// Functions the chipset drivers must leave alone, bound through the device
// model: a CS5520 enabling neither channel, a CS5530 without its master
// function, a CS5536 its firmware disabled, and an Intel IDE function whose
// word 0x40 takes a write (not IDE-R: the 1 written there is taken back).
void t_probe_refusals(struct ktest *t) {
  static struct fake_pci fk;
  static ktest_capture_buffer<4096> cap;
  fake_pci_begin(&fk);
  struct fake_fn *cs5520 = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1078, 0x0002, 0x01018f, 0);
  struct fake_fn *cs5530 = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1078, 0x0102, 0x01018f, 0);
  struct fake_fn *cs5536 = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x1022, 0x209a, 0x010180, 0);
  struct fake_fn *intel = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x8086, 0x1234, 0x01018f, 0);
  KT_ASSERT_TRUE(t, cs5520 && cs5530 && cs5536 && intel);
  fake_write32(cs5520, 0x60, 0x40);  // DMA on, no channel
  fake_set_wmask(cs5520, 0x60, 0xff);
  fake_bar(cs5520, 2, 16, 1, 0x6000);
  fake_write32(cs5536, 0x40, 0x00010000);  // channel-enable bit clear
  fake_set_wmask(intel, 0x40, 0xffff);
  // Native-mode functions, so that only the CS5520's bus-master BAR needs claiming.
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  KT_ASSERT_EQ(t, pci_claim_resource(fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(2, 0)), 2), 0);
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  static const u8 fns[] = {2, 3, 4, 5};
  for (u8 slot : fns) {
    struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(slot, 0));
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_EXPECT_TRUE(t, dev->dev.driver == nullptr);
  }
  KT_EXPECT_EQ(t, fake_read32(cs5520, 0x60) & 0xff, 0x40u);
  KT_EXPECT_TRUE(t, cap.has("pata_cs5530: unable to locate PCI MASTER function"));
  KT_EXPECT_TRUE(t, cap.has("pata_cs5536: disabled by BIOS"));
  KT_EXPECT_EQ(t, fake_read32(intel, 0x40) & 0xffff, 0u);
  KT_EXPECT_TRUE(t, intel->writes > 0);
  fake_pci_end(&fk);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_cs5520_pio),
    KTEST_CASE(t_cs5536_timings),
    KTEST_CASE(t_sc1200_timings),
    KTEST_CASE(t_cs5535_timings),
    KTEST_CASE(t_cs5530_timings),
    KTEST_CASE(t_generic_set_mode),
    KTEST_CASE(t_dma_switch),
    KTEST_CASE(t_sc1200_defer),
    KTEST_CASE(t_probe_refusals),
};

}  // namespace

KTEST_SUITE(pata_chipsets, cases);
