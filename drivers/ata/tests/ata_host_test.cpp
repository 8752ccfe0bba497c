// The ATA host life cycle: operation tables resolved through their parents,
// ports described by a driver's list, tag counts, port start and its unwind,
// and the walks over device slots.
#include "nolvo/ata.h"
#include "nolvo/device.h"
#include "nolvo/ktest.h"
#include "nolvo/list.h"
#include "nolvo/string.h"

namespace {

void test_device(struct device *dev) {
  memset(dev, 0, sizeof(*dev));
  INIT_LIST_HEAD(&dev->devres_list);
}

int own_softreset(struct ata_link *, unsigned int *, unsigned long) { return 0; }

void t_table_inheritance(struct ktest *t) {
  struct device dev;
  test_device(&dev);
  static struct ata_port_operations plain, trimmed;
  plain = {};
  plain.inherits = &sata_port_ops;
  trimmed = {};
  trimmed.softreset = own_softreset;
  trimmed.hardreset = ata_op_empty(hardreset);
  trimmed.inherits = &sata_port_ops;
  static const struct ata_port_info pa = {ATA_FLAG_SATA, 0, 0x1f, 0, 0x7f, &plain, nullptr};
  static const struct ata_port_info pb = {ATA_FLAG_SATA, 0, 0x1f, 0, 0x7f, &trimmed, nullptr};
  const struct ata_port_info *ppi[] = {&pa, &pb};
  struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 2);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_EQ(t, ata_host_start(host), 0);
  struct row {
    const struct ata_port_operations *ops;
    bool want_hardreset, want_softreset;
  };
  const row rows[] = {{&plain, true, false}, {&trimmed, false, true}};
  for (const row &r : rows) {
    KT_EXPECT_TRUE(t, r.ops->qc_defer == ata_std_qc_defer);
    KT_EXPECT_TRUE(t, r.ops->prereset == ata_std_prereset);
    KT_EXPECT_TRUE(t, r.ops->postreset == ata_std_postreset);
    KT_EXPECT_TRUE(t, r.ops->error_handler == ata_std_error_handler);
    KT_EXPECT_TRUE(t, r.ops->sched_eh == ata_std_sched_eh);
    KT_EXPECT_TRUE(t, r.ops->end_eh == ata_std_end_eh);
    KT_EXPECT_EQ(t, r.ops->hardreset == sata_std_hardreset, r.want_hardreset);
    KT_EXPECT_EQ(t, r.ops->hardreset == nullptr, !r.want_hardreset);
    KT_EXPECT_EQ(t, r.ops->softreset == own_softreset, r.want_softreset);
    KT_EXPECT_TRUE(t, r.ops->qc_issue == nullptr);
    KT_EXPECT_TRUE(t, r.ops->inherits == nullptr);
  }
  // Tables reached only as parents keep their chain and their own slots.
  KT_EXPECT_TRUE(t, sata_port_ops.inherits == &ata_base_port_ops);
  KT_EXPECT_TRUE(t, sata_port_ops.prereset == nullptr);
  KT_EXPECT_TRUE(t, host->ops == &plain);
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 1);
}

void t_alloc_pinfo(struct ktest *t) {
  static struct ata_port_operations a_ops, b_ops;
  a_ops = {};
  a_ops.inherits = &sata_port_ops;
  b_ops = {};
  b_ops.inherits = &sata_port_ops;
  static const struct ata_port_info a = {ATA_FLAG_SATA, ATA_LFLAG_NO_RETRY, 0x1f, 0x07, 0x3f, &a_ops, nullptr};
  static const struct ata_port_info b = {ATA_FLAG_SLAVE_POSS, 0, 0x03, 0, 0x7f, &b_ops, nullptr};
  const struct ata_port_info *ppi[] = {&a, nullptr, &b, nullptr};
  struct device dev;
  test_device(&dev);
  struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 4);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_TRUE(t, dev_get_drvdata(&dev) == host);
  KT_EXPECT_EQ(t, host->n_ports, 4u);
  KT_EXPECT_TRUE(t, host->ops == &a_ops);
  const struct ata_port_info *want[] = {&a, &a, &b, &b};
  for (unsigned int i = 0; i < 4; i++) {
    struct ata_port *ap = host->ports[i];
    KT_EXPECT_TRUE(t, ap->ops == want[i]->port_ops);
    KT_EXPECT_EQ(t, ap->flags, want[i]->flags);
    KT_EXPECT_EQ(t, (unsigned long)ap->link.flags, want[i]->link_flags);
    KT_EXPECT_EQ(t, ap->pio_mask, want[i]->pio_mask);
    KT_EXPECT_EQ(t, ap->udma_mask, want[i]->udma_mask);
    KT_EXPECT_EQ(t, ap->port_no, i);
    KT_EXPECT_EQ(t, ap->pflags, ATA_PFLAG_INITIALIZING | ATA_PFLAG_FROZEN);
    KT_EXPECT_EQ(t, ap->msg_enable, 0x89u);
    KT_EXPECT_EQ(t, ap->link.active_tag, ATA_TAG_POISON);
    KT_EXPECT_EQ(t, ap->link.hw_sata_spd_limit, ~0u);
    KT_EXPECT_TRUE(t, ap->link.device[1].link == &ap->link);
    KT_EXPECT_EQ(t, ap->link.device[1].dev_index, 1u);
  }
  KT_EXPECT_EQ(t, devres_unwind_device(&dev), 1);

  // Only dummy ports: no host table.
  const struct ata_port_info *dummies[] = {&ata_dummy_port_info, nullptr};
  test_device(&dev);
  host = ata_host_alloc_pinfo(&dev, dummies, 2);
  KT_ASSERT_TRUE(t, host != nullptr);
  KT_EXPECT_TRUE(t, host->ops == nullptr);
  KT_EXPECT_TRUE(t, host->ports[1]->ops == &ata_dummy_port_ops);
  struct ata_queued_cmd qc = {};
  KT_EXPECT_EQ(t, host->ports[1]->ops->qc_issue(&qc), (unsigned int)AC_ERR_SYSTEM);
  devres_unwind_device(&dev);
}

void t_tag_count(struct ktest *t) {
  static const int depth[][2] = {{0, 1}, {-3, 1}, {1, 1}, {31, 31}, {32, 32}, {33, 32}, {64, 32}};
  for (const auto &r : depth)
    KT_EXPECT_EQ(t, ata_host_tag_count(r[0]), (unsigned int)r[1]);
}

// Port start and stop, recorded in order.
char calls[16];
int ncalls;
int fail_port = -1, fail_rc;
void note(char c) {
  if (ncalls < 15)
    calls[ncalls++] = c;
  calls[ncalls] = 0;
}
int rec_port_start(struct ata_port *ap) {
  note((char)('a' + ap->port_no));
  return (int)ap->port_no == fail_port ? fail_rc : 0;
}
void rec_port_stop(struct ata_port *ap) { note((char)('A' + ap->port_no)); }
void rec_host_stop(struct ata_host *) { note('H'); }

void t_start(struct ktest *t) {
  struct row {
    int fail_port, rc;
    const char *calls_at_start;
    int result;
    const char *calls_at_release;
  };
  static const row rows[] = {
      {-1, 0, "abc", 0, "ABCH"},
      {2, -EIO, "abcBA", -EIO, ""},
      {1, -ENODEV, "abA", -ENODEV, ""},
      {0, -ENOMEM, "a", -ENOMEM, ""},
  };
  for (const row &r : rows) {
    static struct ata_port_operations ops;
    ops = {};
    ops.port_start = rec_port_start;
    ops.port_stop = rec_port_stop;
    ops.host_stop = rec_host_stop;
    ops.inherits = &sata_port_ops;
    const struct ata_port_info pi = {ATA_FLAG_SATA, 0, 0, 0, 0, &ops, nullptr};
    const struct ata_port_info *ppi[] = {&pi, nullptr, nullptr};
    struct device dev;
    test_device(&dev);
    struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 3);
    KT_ASSERT_TRUE(t, host != nullptr);
    ncalls = 0;
    calls[0] = 0;
    fail_port = r.fail_port;
    fail_rc = r.rc;
    KT_EXPECT_EQ(t, ata_host_start(host), r.result);
    KT_EXPECT_STREQ(t, calls, r.calls_at_start);
    KT_EXPECT_EQ(t, (host->flags & ATA_HOST_STARTED) != 0, r.result == 0);
    if (r.result == 0) {
      // A started host starts nothing again.
      ncalls = 0;
      calls[0] = 0;
      KT_EXPECT_EQ(t, ata_host_start(host), 0);
      KT_EXPECT_STREQ(t, calls, "");
    }
    ncalls = 0;
    calls[0] = 0;
    devres_unwind_device(&dev);
    KT_EXPECT_STREQ(t, calls, r.calls_at_release);
  }
}

void t_iteration(struct ktest *t) {
  static struct ata_port_operations ops;
  ops = {};
  struct row {
    unsigned long port_flags;
    unsigned int class0, class1;
    enum ata_dev_iter_mode mode;
    const char *want;  // device indexes visited
  };
  static const row rows[] = {
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_ATA, ATA_DEV_ATAPI, ATA_DITER_ENABLED, "01"},
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_ATA, ATA_DEV_ATAPI, ATA_DITER_ENABLED_REVERSE, "10"},
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_NONE, ATA_DEV_ATA, ATA_DITER_ENABLED, "1"},
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_ATA_UNSUP, ATA_DEV_UNKNOWN, ATA_DITER_ENABLED, ""},
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_NONE, ATA_DEV_NONE, ATA_DITER_ALL, "01"},
      {ATA_FLAG_SLAVE_POSS, ATA_DEV_NONE, ATA_DEV_NONE, ATA_DITER_ALL_REVERSE, "10"},
      {0, ATA_DEV_ATA, ATA_DEV_ATA, ATA_DITER_ALL, "0"},
      {0, ATA_DEV_ATA, ATA_DEV_ATA, ATA_DITER_ENABLED_REVERSE, "0"},
  };
  for (const row &r : rows) {
    const struct ata_port_info pi = {r.port_flags, 0, 0, 0, 0, &ops, nullptr};
    const struct ata_port_info *ppi[] = {&pi};
    struct device dev;
    test_device(&dev);
    struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 1);
    KT_ASSERT_TRUE(t, host != nullptr);
    struct ata_link *link = &host->ports[0]->link;
    link->device[0].class_ = r.class0;
    link->device[1].class_ = r.class1;
    char seen[4] = {};
    int n = 0;
    for (struct ata_device *d = ata_dev_next(nullptr, link, r.mode); d && n < 3; d = ata_dev_next(d, link, r.mode))
      seen[n++] = (char)('0' + d->dev_index);
    KT_EXPECT_STREQ(t, seen, r.want);
    devres_unwind_device(&dev);
  }

  // Links: the host link alone, then the slave link once it exists.
  const struct ata_port_info pi = {ATA_FLAG_SLAVE_POSS, 0, 0, 0, 0, &ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  struct device dev;
  test_device(&dev);
  struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 1);
  KT_ASSERT_TRUE(t, host != nullptr);
  struct ata_port *ap = host->ports[0];
  KT_EXPECT_TRUE(t, ata_link_next(nullptr, ap, ATA_LITER_HOST_FIRST) == &ap->link);
  KT_EXPECT_TRUE(t, ata_link_next(&ap->link, ap, ATA_LITER_HOST_FIRST) == nullptr);
  KT_EXPECT_EQ(t, ata_slave_link_init(ap), 0);
  KT_EXPECT_EQ(t, ap->slave_link->pmp, 1);
  KT_EXPECT_TRUE(t, ata_link_next(&ap->link, ap, ATA_LITER_HOST_FIRST) == ap->slave_link);
  KT_EXPECT_TRUE(t, ata_link_next(&ap->link, ap, ATA_LITER_EDGE) == nullptr);
  KT_EXPECT_TRUE(t, ata_link_next(ap->slave_link, ap, ATA_LITER_PMP_FIRST) == nullptr);
  // The slave link holds one slot; a pair is found only when enabled.
  KT_EXPECT_TRUE(t, ata_dev_next(nullptr, ap->slave_link, ATA_DITER_ALL) == &ap->slave_link->device[0]);
  KT_EXPECT_TRUE(t, ata_dev_next(&ap->slave_link->device[0], ap->slave_link, ATA_DITER_ALL) == nullptr);
  ap->link.device[1].class_ = ATA_DEV_ATAPI;
  KT_EXPECT_TRUE(t, ata_dev_pair(&ap->link.device[0]) == &ap->link.device[1]);
  KT_EXPECT_TRUE(t, ata_dev_pair(&ap->link.device[1]) == nullptr);
  devres_unwind_device(&dev);
}

void t_cables(struct ktest *t) {
  KT_EXPECT_EQ(t, ata_cable_40wire(nullptr), 1);
  KT_EXPECT_EQ(t, ata_cable_80wire(nullptr), 2);
  KT_EXPECT_EQ(t, ata_cable_unknown(nullptr), 4);
  KT_EXPECT_EQ(t, ata_cable_ignore(nullptr), 5);
  KT_EXPECT_EQ(t, ata_cable_sata(nullptr), 6);
}

// Mode names, the port description, register polling and the PCI bit test.
void t_utilities(struct ktest *t) {
  struct row {
    unsigned int pio, mwdma, udma;
    const char *name;
  };
  static const row rows[] = {
      {0x1f, 0x07, 0x7f, "UDMA/133"}, {0x1f, 0x07, 0x3f, "UDMA/100"}, {0x1f, 0x07, 0, "MWDMA2"},
      {0x01, 0, 0, "PIO0"},           {0, 0, 0x80, "UDMA7"},          {0, 0, 0, "<n/a>"},
  };
  for (const row &r : rows)
    KT_EXPECT_STREQ(t, ata_mode_string(ata_pack_xfermask(r.pio, r.mwdma, r.udma)), r.name);
  KT_EXPECT_STREQ(t, ata_mode_string(1u << 20), "<n/a>");
  KT_EXPECT_EQ(t, ata_pack_xfermask(0xff, 0x3f, 0x1ff), 0xfffffu);

  struct device dev;
  test_device(&dev);
  static struct ata_port_operations uops;
  uops = {};
  const struct ata_port_info pi = {0, 0, 0, 0, 0, &uops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 1);
  KT_ASSERT_TRUE(t, host != nullptr);
  struct ata_port *ap = host->ports[0];
  ata_port_desc(ap, "cmd 0x%x", 0x1f0);
  ata_port_desc(ap, "irq %d", 14);
  KT_EXPECT_STREQ(t, ap->link.eh_info.desc, "cmd 0x1f0 irq 14");
  for (int i = 0; i < 20; i++)
    ata_port_desc(ap, "more");
  KT_EXPECT_EQ(t, strlen(ap->link.eh_info.desc), (size_t)ATA_EH_DESC_LEN - 1);
  // A register that already differs is read once; one that matches is
  // read until the time is up (none here).
  static u32 reg = 0x80;
  KT_EXPECT_EQ(t, ata_wait_register(ap, &reg, 0x80, 0x00, 10, 1000), 0x80u);
  KT_EXPECT_EQ(t, ata_wait_register(ap, &reg, 0x80, 0x80, 10, 0), 0x80u);
  const struct pci_bits odd = {0x41, 3, 0x80, 0x80};
  KT_EXPECT_EQ(t, pci_test_config_bits(nullptr, &odd), -EINVAL);
  devres_unwind_device(&dev);
}

// The old-scheme probe: a device whose IDENTIFY keeps failing has three
// tries and stays disabled after its last, even though every reset finds
// it again; the probe then ends with no device left.
int probe_resets, probe_reads;
void probe_phy_reset(struct ata_port *ap) {
  // Bounded, so that a probe that never gives up still returns here.
  if (++probe_resets < 10)
    ap->link.device[0].class_ = ATA_DEV_ATA;
}
unsigned int probe_read_id(struct ata_device *, void *, u16 *) {
  probe_reads++;
  return AC_ERR_TIMEOUT;
}

void t_bus_probe(struct ktest *t) {
  static struct ata_port_operations oops;
  oops = {};
  oops.phy_reset = probe_phy_reset;
  oops.read_id = probe_read_id;
  const struct ata_port_info pi = {0, 0, 0x1f, 0, 0, &oops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  struct device dev;
  test_device(&dev);
  struct ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 1);
  KT_ASSERT_TRUE(t, host != nullptr);
  struct ata_port *ap = host->ports[0];
  ap->msg_enable = 0;
  probe_resets = probe_reads = 0;
  KT_EXPECT_EQ(t, ata_bus_probe(ap), -ENODEV);
  KT_EXPECT_EQ(t, probe_reads, 3);
  KT_EXPECT_EQ(t, probe_resets, 4);
  KT_EXPECT_FALSE(t, ata_dev_enabled(&ap->link.device[0]));
  devres_unwind_device(&dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_utilities),
    KTEST_CASE(t_table_inheritance), KTEST_CASE(t_alloc_pinfo), KTEST_CASE(t_tag_count),
    KTEST_CASE(t_start),             KTEST_CASE(t_iteration),   KTEST_CASE(t_cables),
    KTEST_CASE(t_bus_probe),
};

}  // namespace

KTEST_SUITE(ata_host, cases);
