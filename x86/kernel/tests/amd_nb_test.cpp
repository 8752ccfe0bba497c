// Northbridge discovery and access against a made-up PCI hierarchy: node
// layouts, refused layouts, family features, the indirect registers, the
// GART flush (also with a flush bit that never clears), subcache masks,
// the configuration range, and the level-3 controls of the cache leaves
// (the index count from the subcaches, the disable slots and their
// refusals, the files' visibility).
#include "nolvo/kernel.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/x86/amd_nb.h"
#include "nolvo/x86/processor.h"
#include "nolvo/cacheinfo.h"
#include "nolvo/device.h"
#include "nolvo/sysfs.h"
#include "../cpu/cpu.h"
#include "../cpu/probe.h"
#include "../../../drivers/pci/tests/fake_pci.h"

// The tests build a small PCI hierarchy in fk, let the kernel's northbridge code discover it, and
// compare what that code returns, logs and writes to the fake registers. Tests needing devices
// call layout first, prepare registers with fake_poke and fake_set_wmask, then run
// amd_cache_northbridges, which fills the global amd_nb_list. They often overwrite the list's
// flags afterwards, so that one feature is exercised at a time. teardown must close each layout,
// because it releases the discovered nodes and brings back the list that was there before. The
// feature and configuration-range tests need no devices and use made-up processor data or a
// replaced MSR instead.
static struct fake_pci fk;
// Holds a single copy of amd_nb_list, so layouts cannot nest: a second layout before teardown
// would save the test's own list over the real one.
static struct amd_northbridge_info saved_list;

// Devices: `misc` misc functions at slots 0.., `roots` root complexes at
// slots 8.., one link function per misc at slots 16...
static void layout(unsigned int misc, unsigned int roots) {
  // The slot ranges stay apart only while misc and roots are at most 8 each: a ninth root would
  // land on slot 16, where the link functions start.
  fake_pci_begin(&fk);
  for (unsigned int i = 0; i < roots; i++) fake_fn_add(&fk, 0, PCI_DEVFN(8 + i, 0), 0x1022, 0x1450, 0x060000, 0);
  for (unsigned int i = 0; i < misc; i++) {
    fake_fn_add(&fk, 0, PCI_DEVFN(i, 0), 0x1022, 0x1103, 0x060000, 0);
    fake_fn_add(&fk, 0, PCI_DEVFN(16 + i, 0), 0x1022, 0x1604, 0x060000, 0);
  }
  fake_pci_scan(&fk, 0, false);
  saved_list = amd_nb_list;
  // Discovery has to start from an empty list, or it would work on the nodes already recorded for
  // the real machine.
  amd_nb_list = {};
}

// Undoes layout in reverse. The device references held by the nodes are dropped while the fake
// devices still exist, and the node array is freed before saved_list is copied back, since
// afterwards the pointer would be the real list's. A refused layout that left no nodes passes
// through, as the loop runs zero times and kfree accepts null.
static void teardown(void) {
  for (unsigned int i = 0; i < amd_nb_list.num; i++) {
    struct amd_nb_node *n = &amd_nb_list.nb[i];
    if (n->root) pci_dev_put(n->root);
    if (n->misc) pci_dev_put(n->misc);
    if (n->link) pci_dev_put(n->link);
  }
  kfree(amd_nb_list.nb);
  amd_nb_list = saved_list;
  fake_pci_end(&fk);
}

static void t_layouts(struct ktest *t) {
  layout(2, 8);
  KT_EXPECT_EQ(t, amd_cache_northbridges(), 0);
  KT_ASSERT_EQ(t, amd_nb_num(), 2);
  // Four roots per node: the first and the fifth.
  KT_EXPECT_TRUE(t, amd_nb_list.nb[0].root == fake_pci_dev(&fk, 0, PCI_DEVFN(8, 0)));
  // Eight roots over two nodes give a stride of 4, so node 1 takes root slot 8 + 4 = 12, while its
  // misc and link functions are simply the second of their kind, slots 1 and 17.
  KT_EXPECT_TRUE(t, amd_nb_list.nb[1].root == fake_pci_dev(&fk, 0, PCI_DEVFN(12, 0)));
  KT_EXPECT_TRUE(t, amd_nb_list.nb[1].misc == fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)));
  KT_EXPECT_TRUE(t, amd_nb_list.nb[1].link == fake_pci_dev(&fk, 0, PCI_DEVFN(17, 0)));
  KT_EXPECT_TRUE(t, node_to_amd_nb(2) == nullptr);
  teardown();
  static const struct {
    // Five roots do not divide evenly between two nodes, and two roots cannot serve four nodes;
    // both must end in -19 (-ENODEV) with the warning logged.
    unsigned int misc, roots;
  } refused[] = {{2, 5}, {4, 2}};
  for (const auto &c : refused) {
    layout(c.misc, c.roots);
    ktest_capture_buffer<512> log;
    log.start();
    int ret = amd_cache_northbridges();
    log.stop();
    KT_EXPECT_EQ(t, ret, -19);
    KT_EXPECT_TRUE(t, log.has("amd_nb: Unsupported AMD DF/PCI configuration found"));
    teardown();
  }
}

static void t_features(struct ktest *t) {
  // Rows differ in few fields to pin the boundaries: on family 0x10 model 8, stepping 1 gains
  // index disabling that stepping 0 lacks. The Hygon row shows that an L3 cache alone brings no
  // flags.
  static const struct {
    u8 vendor, family, model, stepping;
    bool l3;
    u64 flags;
  } cases[] = {
      {X86_VENDOR_AMD, 0x10, 8, 0, true, AMD_NB_GART},
      {X86_VENDOR_AMD, 0x10, 8, 1, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE},
      {X86_VENDOR_AMD, 0x15, 2, 0, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING},
      {X86_VENDOR_AMD, 0x15, 0x30, 0, false, 0},
      {X86_VENDOR_HYGON, 0x18, 0, 0, true, 0},
  };
  for (const auto &c : cases) {
    struct cpu_data d = {};
    d.vendor = c.vendor, d.family = c.family, d.model = c.model, d.stepping = c.stepping;
    KT_EXPECT_EQ(t, amd_nb_features(&d, c.l3), c.flags);
  }
}

static void t_access(struct ktest *t) {
  layout(1, 1);
  struct fake_fn *root = fake_fn_find(&fk, 0, PCI_DEVFN(8, 0));
  struct fake_fn *misc = fake_fn_find(&fk, 0, PCI_DEVFN(0, 0));
  struct fake_fn *link = fake_fn_find(&fk, 0, PCI_DEVFN(16, 0));
  // The index registers, 0x60 and 0x5c, are writable so that the selected address can be read
  // back. The fake does no lookup behind them: the data registers 0x64 and 0x98 hold fixed values,
  // so the test checks the index written and the data returned separately.
  fake_set_wmask(root, 0x60, ~0u);
  fake_set_wmask(link, 0x5c, ~0u);
  fake_poke(root, 0x64, 4, 0x1234);
  fake_poke(link, 0x98, 4, 0xbeef);
  KT_ASSERT_EQ(t, amd_cache_northbridges(), 0);
  u32 v = 0;
  KT_EXPECT_EQ(t, amd_smn_read(0, 0x5a000, &v), 0);
  KT_EXPECT_EQ(t, v, 0x1234u);
  KT_EXPECT_EQ(t, fake_read32(root, 0x60), 0x5a000u);
  KT_EXPECT_EQ(t, amd_smn_read(1, 0, &v), -19);
  KT_EXPECT_EQ(t, amd_df_indirect_read(0, 4, 0x110, 3, &v), 0);
  // The index packs all arguments: instance 3 << 16 is 0x30000, function 4 << 11 is 0x2000,
  // register 0x110 stays in place, and bit 0 selects a single instance, giving 0x32111.
  KT_EXPECT_EQ(t, fake_read32(link, 0x5c), 0x32111u);
  KT_EXPECT_EQ(t, v, 0xbeefu);

  // GART flushes: a bit that clears at once, and one that never clears.
  static u32 words[1] = {0x40};
  amd_nb_set_flush_words(words);
  amd_nb_list.flags = AMD_NB_GART;
  // A flush writes the node's word with bit 0 set and polls until that bit reads zero. With bit 0
  // not writable it reads zero at once, leaving 0x40; with every bit writable it sticks, leaving
  // 0x41, and the poll has to give up with a message.
  fake_set_wmask(misc, 0x9c, ~1u);
  ktest_capture_buffer<512> log;
  log.start();
  amd_flush_garts();
  log.stop();
  KT_EXPECT_FALSE(t, log.has("did not complete"));
  KT_EXPECT_EQ(t, fake_read32(misc, 0x9c), 0x40u);
  fake_set_wmask(misc, 0x9c, ~0u);
  log.start();
  amd_flush_garts();
  log.stop();
  KT_EXPECT_EQ(t, fake_read32(misc, 0x9c), 0x41u);
  KT_EXPECT_TRUE(t, log.has("amd_nb: GART TLB flush of node 0 did not complete"));
  amd_nb_set_flush_words(nullptr);

  KT_EXPECT_EQ(t, amd_l3_subcache_mask_set(0, 0x3), -22);  // no partitioning
  amd_nb_list.flags = AMD_NB_L3_PARTITIONING;
  // Four subcaches allow mask bits 0 to 3, so 0x10 is refused even with partitioning on.
  KT_EXPECT_EQ(t, amd_l3_subcache_mask_set(0, 0x10), -22);
  teardown();
}

// The subcache mask of a CPU lives in the link function of the CPU's
// northbridge node, the node the processor set-up recorded for it.
static void t_subcache_mask_node(struct ktest *t) {
  layout(2, 0);
  struct fake_fn *link[2], *misc[2];
  for (int i = 0; i < 2; i++) {
    link[i] = fake_fn_find(&fk, 0, PCI_DEVFN(16 + i, 0));
    misc[i] = fake_fn_find(&fk, 0, PCI_DEVFN(i, 0));
    // Registers 0x1d4 and 0x1b8 lie above the 256 bytes of conventional configuration space, so
    // both the fake function and its PCI device must offer the extended 4096 bytes.
    link[i]->ext = misc[i]->ext = true;
    fake_pci_dev(&fk, 0, PCI_DEVFN(16 + i, 0))->config_space_size = 4096;
    fake_pci_dev(&fk, 0, PCI_DEVFN(i, 0))->config_space_size = 4096;
    fake_set_wmask(link[i], 0x1d4, ~0u);
    fake_set_wmask(misc[i], 0x1b8, ~0u);
  }
  // The two nodes get different masks, so reading 0x5 rather than 0xa proves which node was used.
  fake_poke(link[0], 0x1d4, 4, 0xa);
  fake_poke(link[1], 0x1d4, 4, 0x5);
  fake_poke(misc[1], 0x1b8, 4, 0x180000);
  KT_ASSERT_EQ(t, amd_cache_northbridges(), 0);
  amd_nb_list.flags = AMD_NB_L3_PARTITIONING;
  const u16 saved_llc = llc_id, saved_die = boot_cpu_data.cpu_die_id, saved_core = boot_cpu_data.cpu_core_id;
  // The last-level cache ID and the die ID disagree on purpose: the node must come from llc_id,
  // and code using the die ID would reach node 0.
  llc_id = 1;
  boot_cpu_data.cpu_die_id = 0;
  boot_cpu_data.cpu_core_id = 0;
  KT_EXPECT_EQ(t, amd_l3_subcache_mask_get(0), 0x5);
  KT_EXPECT_EQ(t, amd_l3_subcache_mask_set(0, 0x3), 0);
  // For core 0 the mask 0x3 sits in the lowest four bits, and 0xe << 26, which is every unit bit
  // but core 0's, adds 0x38000000. The old 0x5 is replaced, not merged.
  KT_EXPECT_EQ(t, fake_read32(link[1], 0x1d4), 0x38000003u);
  KT_EXPECT_EQ(t, fake_read32(misc[1], 0x1b8) & 0x180000u, 0u);
  KT_EXPECT_EQ(t, fake_read32(link[0], 0x1d4), 0xau);
  llc_id = saved_llc;
  boot_cpu_data.cpu_die_id = saved_die;
  boot_cpu_data.cpu_core_id = saved_core;
  teardown();
}

static void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(amd_nb_num),   KTEST_EXPORT(amd_nb_has_feature),   KTEST_EXPORT(node_to_amd_nb),
      KTEST_EXPORT(amd_cache_northbridges), KTEST_EXPORT(amd_smn_read), KTEST_EXPORT(amd_smn_write),
      KTEST_EXPORT(amd_df_indirect_read),   KTEST_EXPORT(amd_flush_garts),
  };
  ktest_expect_exported(t, exports);
}

static void t_mmconfig_range(struct ktest *t) {
  // The MSR value holds the base address, the enable flag in bit 0 and the base-2 logarithm of the
  // bus count from bit 2. Here 2^8 buses of 1 MiB each make 256 MiB, so the range ends at
  // 0xefffffff.
  struct probe_msr msrs[] = {{0xc0010058, 0xe0000000ULL | (8 << 2) | 1, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  u8 vendor = boot_cpu_data.vendor, family = boot_cpu_data.family;
  boot_cpu_data.vendor = X86_VENDOR_AMD;
  boot_cpu_data.family = 0x17;
  struct probe_table *old = cpu_probe_install(&tab);
  struct resource res = {};
  struct resource *r = amd_mmconfig_range(&res);
  // The installed table points at msrs, so changing the value here changes what the next call
  // reads; with the enable bit clear there must be no range.
  msrs[0].value &= ~1ULL;
  struct resource *off = amd_mmconfig_range(&res);
  // A range past 4 GiB ends at the top of the 32-bit space; one of 4 GiB or more has no size.
  static const struct {
    u64 msr, start, end;
  } ranges[] = {
      {0xf8000000ULL | (8 << 2) | 1, 0xf8000000ULL, 0xffffffffULL},
      {0xf0000000ULL | (8 << 2) | 1, 0xf0000000ULL, 0xffffffffULL},
      {0xe0000000ULL | (12 << 2) | 1, 0xe0000000ULL, 0xdfffffffULL},
  };
  // From 0xf8000000, 256 MiB would pass 4 GiB and is cut at 0xffffffff; from 0xf0000000 it ends
  // there exactly. With 2^12 buses the 4 GiB size becomes 0 in 32 bits, so the end is start - 1,
  // 0xdfffffff.
  for (const auto &c : ranges) {
    msrs[0].value = c.msr;
    struct resource got = {};
    bool ok = KT_EXPECT_TRUE(t, amd_mmconfig_range(&got) == &got);
    ok &= KT_EXPECT_EQ(t, (u64)got.start, c.start);
    ok &= KT_EXPECT_EQ(t, (u64)got.end, c.end);
    if (!ok) ktest_note("MSR %llx", (unsigned long long)c.msr);
  }
  cpu_probe_install(old);
  boot_cpu_data.vendor = vendor;
  boot_cpu_data.family = family;
  // Checked only once the MSR table and the processor identity are restored, so an assertion that
  // ends the test here leaves nothing replaced.
  KT_ASSERT_TRUE(t, r == &res);
  KT_EXPECT_EQ(t, (u64)res.start, 0xe0000000ULL);
  KT_EXPECT_EQ(t, (u64)res.end, 0xefffffffULL);
  KT_EXPECT_TRUE(t, off == nullptr);
}

static void t_l3_controls(struct ktest *t) {
  layout(1, 1);
  struct fake_fn *misc = fake_fn_find(&fk, 0, PCI_DEVFN(0, 0));
  misc->ext = true;  // the controls lie in the extended registers
  fake_pci_dev(&fk, 0, PCI_DEVFN(0, 0))->config_space_size = 4096;
  fake_poke(misc, 0x1c4, 4, 0x10);  // subcache 1 disabled: sizes 1, 0, 2, 2
  fake_set_wmask(misc, 0x1bc, ~0u);
  fake_set_wmask(misc, 0x1c0, ~0u);
  KT_ASSERT_EQ(t, amd_cache_northbridges(), 0);
  amd_nb_list.flags = AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
  const u16 saved_llc = llc_id;
  llc_id = 0;
  struct amd_nb_node *nb = amd_l3_init_leaf();
  llc_id = saved_llc;
  KT_ASSERT_TRUE(t, nb == &amd_nb_list.nb[0]);
  // The largest subcache size, 2, sets the limit: (2 << 10) - 1 = 2047 is the highest index
  // accepted.
  KT_EXPECT_EQ(t, nb->l3_cache.indices, 2047u);
  KT_EXPECT_EQ(t, nb->l3_cache.subcaches[1], 0);
  KT_EXPECT_EQ(t, nb->l3_cache.subcaches[2], 2);
  static struct cache_leaf leaf;
  leaf = {};
  leaf.level = 3;
  leaf.private_data = nb;
  const struct sysfs_attribute_group *g = amd_l3_cache_attr_group(&leaf);
  KT_ASSERT_TRUE(t, g && g->attrs && g->attrs[0] && g->attrs[1] && g->attrs[2] && !g->attrs[3]);
  static struct device dev;
  dev = {};
  dev_set_drvdata(&dev, &leaf);
  // The callbacks are reached as sysfs would reach them: from the attribute to the file around it,
  // then from the device's driver data to the leaf, whose private_data is the node.
  auto file = [g](int i) { return container_of(g->attrs[i], struct device_attribute_file, attr); };
  char buf[32];
  KT_EXPECT_EQ(t, file(0)->show(&dev, file(0), buf), 5l);
  KT_EXPECT_TRUE(t, !strcmp(buf, "FREE\n"));
  struct row {
    int slot;
    const char *value;
    long result;
    const char *message;
  };
  static const row rows[] = {
      {0, "5", 1, nullptr},           {1, "5", -EEXIST, "L3 slot 1 in use/index already disabled!"},
      {0, "6", -EEXIST, "L3 slot 0"}, {1, "2048", -EINVAL, nullptr},
      {1, "x", -EINVAL, nullptr},     {1, "2047", 4, nullptr},
  };
  // The rows run in order on the same registers. Index 5 takes slot 0, so slot 1 may not repeat it
  // and slot 0 may not be rewritten; 2048 is one past the limit, and 2047 fits. A successful store
  // returns the length of its text.
  for (const row &r : rows) {
    ktest_capture_buffer<512> log;
    log.start();
    const long got = file(r.slot)->store(&dev, file(r.slot), r.value, strlen(r.value));
    log.stop();
    bool ok = KT_EXPECT_EQ(t, got, r.result);
    if (r.message) ok &= KT_EXPECT_TRUE(t, log.has(r.message));
    if (!ok) ktest_note("slot %d value %s", r.slot, r.value);
  }
  // Both slots hold their index, set last with the enable bit for the last subcache present.
  KT_EXPECT_EQ(t, fake_read32(misc, 0x1bc), 5u | 1u << 30 | 3u << 20 | 1u << 31);
  KT_EXPECT_EQ(t, file(1)->show(&dev, file(1), buf), 5l);
  KT_EXPECT_TRUE(t, !strcmp(buf, "2047\n"));
  // The files show only with their northbridge features.
  KT_EXPECT_EQ(t, g->attr_visible(&dev.kobj, g->attrs[0], 0), 0644);
  // Visibility follows the flags at the time of the call, so the same group now hides the slot
  // files and keeps the third, which depends on partitioning.
  amd_nb_list.flags = AMD_NB_L3_PARTITIONING;
  KT_EXPECT_EQ(t, g->attr_visible(&dev.kobj, g->attrs[0], 0), 0);
  KT_EXPECT_EQ(t, g->attr_visible(&dev.kobj, g->attrs[2], 2), 0644);
  leaf.level = 2;
  KT_EXPECT_TRUE(t, amd_l3_cache_attr_group(&leaf) == nullptr);
  teardown();
}

static const struct ktest_case amd_nb_cases[] = {
    KTEST_CASE(t_layouts),
    KTEST_CASE(t_features),
    KTEST_CASE(t_access),
    KTEST_CASE(t_mmconfig_range),
    KTEST_CASE(t_l3_controls),
    KTEST_CASE(t_subcache_mask_node),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(amd_nb, amd_nb_cases);
