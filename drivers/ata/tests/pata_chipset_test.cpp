// Chipset timing hooks against a made-up configuration space: the CS5520
// clock counts per PIO mode, the CS5536 drive, address-setup, command and
// Ultra-DMA timings with the slower device of a pair setting the shared
// command timing, and its cable bits; the SC1200 words by PCI clock.
#include "../../pci/tests/fake_pci.h"
#include "nolvo/ata_sff.h"
#include "nolvo/ktest.h"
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
      // PIO words by format and clock, device 1 eight bytes on.
      {0, 0, false, 2, 0x0c, 0x40, 0x00040010},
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

const struct ktest_case cases[] = {
    KTEST_CASE(t_cs5520_pio),
    KTEST_CASE(t_cs5536_timings),
    KTEST_CASE(t_sc1200_timings),
    KTEST_CASE(t_cs5535_timings),
    KTEST_CASE(t_cs5530_timings),
};

}  // namespace

KTEST_SUITE(pata_chipsets, cases);
