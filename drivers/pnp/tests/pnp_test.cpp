// Tests of the PnP bus on a protocol of their own: id matching, protocol
// numbering, the order in which IRQs, DMA channels and port ranges are
// chosen, the options and resources files, binding rules, the wake-up
// capability a protocol reports, sleep and wake of a bound device, card
// drivers on a card made by hand, the system-board reservations, and the
// reservations added around a board resource that covers only part of the
// AMD MMCONFIG area.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/errno.h"
#include "nolvo/pm.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/serial_8250.h"
#include "nolvo/x86/processor.h"
#include "../../../x86/kernel/cpu/probe.h"

namespace {

struct pnp_bus_protocol test_protocol = {
    .protocol_list = {}, .name = "test", .get = nullptr, .set = nullptr, .disable = nullptr,
    .can_wakeup = nullptr, .suspend = nullptr, .resume = nullptr, .number = 0, .dev = {}, .cards = {},
    .devices = {},
};
struct pnp_bus_protocol extra = {
    .protocol_list = {}, .name = "extra", .get = nullptr, .set = nullptr, .disable = nullptr,
    .can_wakeup = nullptr, .suspend = nullptr, .resume = nullptr, .number = 0, .dev = {}, .cards = {},
    .devices = {},
};
bool test_protocol_up;
int next_number;

struct pnp_bus_protocol *proto() {
  if (!test_protocol_up) test_protocol_up = !pnp_protocol_register(&test_protocol);
  return &test_protocol;
}

// A device of the test protocol, not yet added, configurable.
struct pnp_device *make(const char *id) {
  struct pnp_device *dev = pnp_device_alloc(proto(), next_number++, id);
  if (dev) {
    dev->capabilities = PNP_READ | PNP_CONFIGURABLE;
    strscpy(dev->name, "test device", sizeof(dev->name));
  }
  return dev;
}

void drop(struct pnp_device *dev) {
  if (device_is_registered(&dev->dev)) {
    mutex_lock(&pnp_lock);
    list_del(&dev->global_list);
    list_del(&dev->protocol_list);
    mutex_unlock(&pnp_lock);
    device_unregister(&dev->dev);
  } else {
    put_device(&dev->dev);
  }
}


void map_of(u32 map[8], const int *irqs, int n) {
  memset(map, 0, 32);
  for (int i = 0; i < n; i++) map[irqs[i] / 32] |= 1u << (irqs[i] % 32);
}

struct device_attribute_file *attr(const char *name) {
  for (struct sysfs_attribute **a = pnp_dev_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute_file, attr);
  return nullptr;
}

ssize_t show(struct pnp_device *dev, const char *file, char *buf) {
  return attr(file)->show(&dev->dev, attr(file), buf);
}
ssize_t store(struct pnp_device *dev, const char *file, const char *text) {
  return attr(file)->store(&dev->dev, attr(file), text, strlen(text));
}

int count_resources(struct pnp_device *dev) {
  int n = 0;
  struct pnp_resource_entry *e;
  list_for_each_entry(e, &dev->resources, list) n++;
  return n;
}

void test_id_compare(struct ktest *t) {
  struct pnp_device *dev = make("PNP0c02");
  KT_ASSERT_TRUE(t, dev != nullptr);
  pnp_id_add(dev, "ABC1D2E");
  KT_EXPECT_STREQ(t, dev->id->id, "PNP0c02");
  KT_EXPECT_STREQ(t, dev->id->next->id, "ABC1d2e");  // vendor kept, product lower-cased
  static const struct {
    const char *text;
    bool match;
  } cases[] = {
      {"PNP0c02", true}, {"PNP0C02", true}, {"PNP0XXX", true}, {"PNPXc0X", true}, {"pnp0c02", false},
      {"PNP0c03", false}, {"ANYDEVS", true}, {"PNP0c0", false}, {"PNP0c022", false}, {"ABC1D2E", true},
      {"abc1d2e", false}, {"", false},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, pnp_id_compare(dev->id, c.text), c.match)) ktest_fail_msg(t, __FILE__, __LINE__, "%s", c.text);
  KT_EXPECT_FALSE(t, pnp_id_compare(nullptr, "ANYDEVS"));
  drop(dev);
}

void test_protocol_numbers(struct ktest *t) {
  // The ACPI protocol comes first and is pnp0; the next gets the lowest
  // free number, and a freed number is given again.
  struct pnp_bus_protocol *p = proto();
  KT_ASSERT_TRUE(t, test_protocol_up);
  KT_EXPECT_EQ(t, (int)p->number, 1);
  KT_EXPECT_STREQ(t, dev_name(&p->dev), "pnp1");
  KT_ASSERT_EQ(t, pnp_protocol_register(&extra), 0);
  KT_EXPECT_EQ(t, (int)extra.number, 2);
  pnp_protocol_unregister(&extra);
  struct pnp_device *dev = make("PNP0501");
  KT_ASSERT_TRUE(t, dev != nullptr);
  char name[8];
  snprintf(name, sizeof(name), "01:%02x", dev->number);
  KT_EXPECT_STREQ(t, dev_name(&dev->dev), name);
  drop(dev);
}

void test_irq_choice(struct ktest *t) {
  static const struct {
    int map[4], n;
    const char *reserve;
    int expect;  // the IRQ, or a negative error
  } cases[] = {
      {{3, 4, 5}, 3, "5", 3},     // 5 comes first in the order, but is reserved
      {{3, 4, 5}, 3, "", 5},
      {{5, 20}, 2, "", 20},       // an IRQ of 16 or above is taken unchecked
      {{7, 11}, 2, "7,11", -EBUSY},
      {{}, 0, "", -1},            // an empty map gives a disabled IRQ
  };
  for (const auto &c : cases) {
    pnp_reserve_reset();
    if (c.reserve[0]) pnp_reserve_parse("irq", c.reserve);
    struct pnp_device *dev = make("XYZ0001");
    KT_ASSERT_TRUE(t, dev != nullptr);
    u32 map[8];
    map_of(map, c.map, c.n);
    KT_ASSERT_EQ(t, pnp_register_irq_option(dev, 0, map, PNP_IRQ_HIGHEDGE), 0);
    int r = pnp_assign_resources(dev, 0);
    struct resource *res = pnp_get_resource(dev, PNP_RES_IRQ, 0);
    if (c.expect < 0 && c.expect != -1) {
      KT_EXPECT_EQ(t, r, c.expect);
      KT_EXPECT_TRUE(t, res == nullptr);  // nothing automatic is left behind
    } else {
      KT_EXPECT_EQ(t, r, 0);
      KT_ASSERT_TRUE(t, res != nullptr);
      KT_EXPECT_EQ(t, (int)res->start, c.expect);
      KT_EXPECT_TRUE(t, res->flags & PNP_RES_AUTO);
    }
    drop(dev);
  }
  pnp_reserve_reset();
}

void test_dma_and_port_choice(struct ktest *t) {
  pnp_reserve_reset();
  struct pnp_device *dev = make("XYZ0002");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, pnp_register_dma_option(dev, 0, 0x10, 0), 0);  // channel 4 only
  KT_EXPECT_EQ(t, pnp_assign_resources(dev, 0), -EBUSY);
  drop(dev);

  static const struct {
    const char *reserve;
    long long expect;
  } ports[] = {
      {"", 0x220},
      {"0x220,0x40", 0x260},
      {"0x220,0x70", -EBUSY},  // 0x220, 0x240, 0x260 and 0x280 are all tried
  };
  for (const auto &c : ports) {
    pnp_reserve_reset();
    if (c.reserve[0]) pnp_reserve_parse("io", c.reserve);
    dev = make("XYZ0003");
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_ASSERT_EQ(t, pnp_register_port_option(dev, 0, 0x220, 0x280, 0x20, 16, PNP_PORT_FLAG_16BITADDR), 0);
    int r = pnp_assign_resources(dev, 0);
    struct resource *res = pnp_get_resource(dev, PNP_RES_IO, 0);
    if (c.expect < 0) {
      KT_EXPECT_EQ(t, r, (int)c.expect);
      KT_EXPECT_TRUE(t, res == nullptr);
    } else {
      KT_EXPECT_EQ(t, r, 0);
      KT_ASSERT_TRUE(t, res != nullptr);
      KT_EXPECT_EQ(t, (long long)res->start, c.expect);
      KT_EXPECT_EQ(t, (long long)res->end, c.expect + 15);
    }
    drop(dev);
  }
  pnp_reserve_reset();
}

void test_dependent_sets(struct ktest *t) {
  // The first set cannot be had; auto-configuration goes on to the second.
  pnp_reserve_reset();
  pnp_reserve_parse("io", "0x300,0x10");
  struct pnp_device *dev = make("XYZ0004");
  KT_ASSERT_TRUE(t, dev != nullptr);
  u32 s0 = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_PREFERRED);
  pnp_register_port_option(dev, s0, 0x300, 0x300, 0, 8, 0);
  u32 s1 = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_ACCEPTABLE);
  pnp_register_port_option(dev, s1, 0x310, 0x310, 0, 8, 0);
  KT_EXPECT_EQ(t, pnp_auto_config(dev), 0);
  struct resource *res = pnp_get_resource(dev, PNP_RES_IO, 0);
  KT_ASSERT_TRUE(t, res != nullptr);
  KT_EXPECT_EQ(t, (long long)res->start, 0x310ll);
  KT_EXPECT_EQ(t, count_resources(dev), 1);
  dev->active = 1;
  KT_EXPECT_EQ(t, pnp_auto_config(dev), -ENODEV);
  drop(dev);
  pnp_reserve_reset();
}

void test_options_file(struct ktest *t) {
  struct pnp_device *dev = make("XYZ0005");
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const int irqs[] = {2, 3, 9, 11};
  u32 map[8];
  map_of(map, irqs, 4);
  pnp_register_irq_option(dev, 0, map, PNP_IRQ_HIGHEDGE | PNP_IRQ_OPTIONAL);
  u32 s0 = pnp_new_dependent_set(dev, 5);  // out of range: invalid
  pnp_register_port_option(dev, s0, 0x3f8, 0x3f8, 8, 8, PNP_PORT_FLAG_16BITADDR);
  pnp_register_dma_option(dev, s0, 0x0a, 0x01 | PNP_DMA_MASTER | 0x40);
  u32 s1 = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_FUNCTIONAL);
  pnp_register_mem_option(dev, s1, 0xd0000, 0xd8000, 0x800, 0x4000, PNP_MEM_WRITEABLE | 0x08);
  map_of(map, irqs, 0);
  pnp_register_irq_option(dev, s1, map, 0);
  auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
  KT_ASSERT_TRUE(t, buf != nullptr);
  show(dev, "options", buf);
  KT_EXPECT_STREQ(t, buf,
                  "irq 2/9,3,2/9,11 High-Edge (optional)\n"
                  "Dependent: 00 - Priority invalid\n"
                  "  port 0x3f8-0x3f8, align 0x7, size 0x8, 16-bit address decoding\n"
                  "  dma 1,3 8-bit&16-bit master type-A\n"
                  "Dependent: 01 - Priority functional\n"
                  "  Memory 0xd0000-0xd8000, align 0x800, size 0x4000, writeable, 16-bit\n"
                  "  irq <none>\n");
  show(dev, "id", buf);
  KT_EXPECT_STREQ(t, buf, "XYZ0005\n");
  kfree(buf);
  drop(dev);
}

void test_resources_file(struct ktest *t) {
  struct pnp_device *dev = make("XYZ0006");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, pnp_device_add(dev), 0);
  auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
  KT_ASSERT_TRUE(t, buf != nullptr);
  static const char set[] = "  SET io 0x3f8-0x3ff irq 4";
  KT_EXPECT_EQ(t, store(dev, "resources", set), (ssize_t)strlen(set));
  KT_EXPECT_EQ(t, count_resources(dev), 2);
  show(dev, "resources", buf);
  KT_EXPECT_STREQ(t, buf, "state = disabled\nio 0x3f8-0x3ff\nirq 4\n");
  // Octal and single-number ranges; an unknown item ends the list.
  store(dev, "resources", "set io 010 dma 3 mem 0xd0000-0xd0fff bogus irq 5");
  show(dev, "resources", buf);
  KT_EXPECT_STREQ(t, buf, "state = disabled\nio 0x8-0x8\ndma 3\nmem 0xd0000-0xd0fff\n");
  // An active device keeps its configuration.
  dev->active = 1;
  store(dev, "resources", "set irq 9");
  KT_EXPECT_EQ(t, count_resources(dev), 3);
  store(dev, "resources", "clear");
  KT_EXPECT_EQ(t, count_resources(dev), 3);
  dev->active = 0;
  store(dev, "resources", "clear");
  KT_EXPECT_EQ(t, count_resources(dev), 0);
  // Nothing is changed on a device in use.
  KT_ASSERT_EQ(t, pnp_device_attach(dev), 0);
  KT_EXPECT_EQ(t, pnp_device_attach(dev), -EBUSY);
  KT_EXPECT_EQ(t, store(dev, "resources", "set irq 9"), (ssize_t)-EBUSY);
  KT_EXPECT_EQ(t, count_resources(dev), 0);
  pnp_device_detach(dev);
  kfree(buf);
  drop(dev);
}

int probe_calls;
int counting_probe(struct pnp_device *, const struct pnp_match_id *) { return ++probe_calls, 0; }
const struct pnp_match_id bind_ids[] = {{"QQQ0XXX", 7}, {"", 0}};
struct pnp_device_driver bind_driver = {
    .name = "pnp-test", .id_table = bind_ids, .flags = PNP_DRIVER_RES_DO_NOT_CHANGE, .probe = counting_probe,
    .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr, .driver = {},
};

void test_binding(struct ktest *t) {
  KT_ASSERT_EQ(t, pnp_register_driver(&bind_driver), 0);
  struct pnp_device *busy = make("QQQ0a01");
  struct pnp_device *free_dev = make("QQQ0a02");
  KT_ASSERT_TRUE(t, busy && free_dev);
  probe_calls = 0;
  // A device already attached is not probed and stays attached.
  busy->status = PNP_ATTACHED;
  mutex_lock(&pnp_lock);
  list_add_tail(&busy->global_list, &pnp_global);
  list_add_tail(&busy->protocol_list, &busy->protocol->devices);
  mutex_unlock(&pnp_lock);
  KT_ASSERT_EQ(t, device_add(&busy->dev), 0);
  KT_EXPECT_EQ(t, probe_calls, 0);
  KT_EXPECT_EQ(t, busy->status, PNP_ATTACHED);
  KT_EXPECT_TRUE(t, busy->driver == nullptr);
  KT_ASSERT_EQ(t, pnp_device_add(free_dev), 0);
  KT_EXPECT_EQ(t, probe_calls, 1);
  KT_EXPECT_EQ(t, free_dev->status, PNP_ATTACHED);
  KT_EXPECT_TRUE(t, free_dev->driver == &bind_driver);
  pnp_unregister_driver(&bind_driver);
  KT_EXPECT_EQ(t, free_dev->status, PNP_READY);
  KT_EXPECT_TRUE(t, free_dev->driver == nullptr);
  busy->status = PNP_READY;
  drop(busy);
  drop(free_dev);
}

// A protocol that answers can_wakeup marks each device it adds with its
// answer; without the operation the mark stays clear.
bool wakes(struct pnp_device *dev) { return !strcmp(dev->id->id, "WAK0001"); }

void test_wakeup_capability(struct ktest *t) {
  struct pnp_device *quiet = make("WAK0000");
  KT_ASSERT_TRUE(t, quiet != nullptr);
  KT_ASSERT_EQ(t, pnp_device_add(quiet), 0);
  KT_EXPECT_FALSE(t, quiet->dev.power.can_wakeup);
  test_protocol.can_wakeup = wakes;
  struct pnp_device *waker = make("WAK0001"), *other = make("WAK0002");
  KT_ASSERT_TRUE(t, waker && other);
  KT_ASSERT_EQ(t, pnp_device_add(waker), 0);
  KT_ASSERT_EQ(t, pnp_device_add(other), 0);
  test_protocol.can_wakeup = nullptr;
  KT_EXPECT_TRUE(t, waker->dev.power.can_wakeup);
  KT_EXPECT_FALSE(t, other->dev.power.can_wakeup);
  drop(quiet);
  drop(waker);
  drop(other);
}

struct resource *find_region(struct resource *root, resource_size_t start) {
  for (struct resource *r = root->child; r; r = r->sibling) {
    if (r->start == start) return r;
    if (r->start < start && r->end >= start) return find_region(r, start);
  }
  return nullptr;
}

void test_system_board(struct ktest *t) {
  struct pnp_device *dev = make("PNP0c02");
  KT_ASSERT_TRUE(t, dev != nullptr);
  pnp_resource_add_io(dev, 0x80, 0x8f, 0);
  pnp_resource_add_io(dev, 0x4c0, 0x4ff, 0);
  pnp_resource_add_io(dev, 0x440, 0x44f, PNP_RES_DISABLED);
  KT_ASSERT_EQ(t, pnp_device_add(dev), 0);
  KT_EXPECT_TRUE(t, dev->driver != nullptr);
  struct resource *r = find_region(&ioport_resource, 0x4c0);
  KT_ASSERT_TRUE(t, r != nullptr);
  char name[16];
  snprintf(name, sizeof(name), "pnp %s", dev_name(&dev->dev));
  KT_EXPECT_STREQ(t, r->name, name);
  KT_EXPECT_EQ(t, r->end, (resource_size_t)0x4ff);
  KT_EXPECT_FALSE(t, r->flags & PNP_RES_BUSY);  // drivers may still claim parts of it
  struct resource *low = find_region(&ioport_resource, 0x80);
  KT_EXPECT_TRUE(t, !low || strncmp(low->name, "pnp ", 4));
  struct resource *dis = find_region(&ioport_resource, 0x440);
  KT_EXPECT_TRUE(t, !dis || strncmp(dis->name, "pnp ", 4));
  // A second board device over the same range still binds.
  struct pnp_device *again = make("PNP0c01");
  KT_ASSERT_TRUE(t, again != nullptr);
  pnp_resource_add_io(again, 0x4c0, 0x4ff, 0);
  KT_ASSERT_EQ(t, pnp_device_add(again), 0);
  KT_EXPECT_TRUE(t, again->driver != nullptr);
  drop(again);
  drop(dev);
}

// A PNP0c01 memory resource covering part of the AMD MMCONFIG area (0xe0000000-0xefffffff from the
// processor's register) gets reservations for the rest of the area; an identical or a disjoint one none.
void test_amd_mmconfig_quirk(struct ktest *t) {
  struct probe_msr msrs[] = {{0xc0010058, 0xe0000000ULL | (8 << 2) | 1, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  const u8 vendor = boot_cpu_data.vendor, family = boot_cpu_data.family;
  boot_cpu_data.vendor = X86_VENDOR_AMD;
  boot_cpu_data.family = 0x17;
  struct probe_table *old = cpu_probe_install(&tab);
  struct row {
    resource_size_t start, end;
    unsigned int added;
    resource_size_t first_start, first_end;
  };
  static const row rows[] = {
      {0xe0000000, 0xe7ffffff, 1, 0xe8000000, 0xefffffff},
      {0xe4000000, 0xe7ffffff, 2, 0xe0000000, 0xe3ffffff},
      {0xe0000000, 0xefffffff, 0, 0, 0},
      {0xf0000000, 0xf0000fff, 0, 0, 0},
  };
  for (const row &r : rows) {
    struct pnp_device *dev = make("PNP0c01");
    KT_ASSERT_TRUE(t, dev != nullptr);
    pnp_resource_add_mem(dev, r.start, r.end, 0);
    pnp_apply_quirks(dev);
    unsigned int n = 0;
    resource_size_t first_start = 0, first_end = 0;
    struct pnp_resource_entry *e;
    list_for_each_entry(e, &dev->resources, list) {
      if (n++ == 1) {
        first_start = e->res.start;
        first_end = e->res.end;
      }
    }
    bool ok = KT_EXPECT_EQ(t, n, 1 + r.added);
    if (r.added) ok &= KT_EXPECT_EQ(t, first_start, r.first_start) & KT_EXPECT_EQ(t, first_end, r.first_end);
    if (!ok) ktest_note("resource %llx-%llx", (unsigned long long)r.start, (unsigned long long)r.end);
    drop(dev);
  }
  cpu_probe_install(old);
  boot_cpu_data.vendor = vendor;
  boot_cpu_data.family = family;
}

struct pnp_device *acpi_device_with(const char *id) {
  struct pnp_device *dev;
  list_for_each_entry(dev, &pnp_global, global_list)
    if (dev->protocol->number == 0 && pnp_id_compare(dev->id, id)) return dev;
  return nullptr;
}

void test_acpi_devices(struct ktest *t) {
  // The machine's own devices, as the firmware's _CRS describes them.
  static const struct {
    const char *id;
    unsigned long type;
    resource_size_t start;
  } cases[] = {
      {"PNP0501", PNP_RES_IO, 0x3f8}, {"PNP0501", PNP_RES_IRQ, 4}, {"PNP0303", PNP_RES_IO, 0x60},
      {"PNP0303", PNP_RES_IRQ, 1},    {"PNP0f13", PNP_RES_IRQ, 12}, {"PNP0b00", PNP_RES_IO, 0x70},
  };
  for (const auto &c : cases) {
    struct pnp_device *dev = acpi_device_with(c.id);
    if (!KT_EXPECT_TRUE(t, dev != nullptr)) {
      ktest_fail_msg(t, __FILE__, __LINE__, "no %s", c.id);
      continue;
    }
    KT_EXPECT_TRUE(t, dev->active);
    struct resource *r = pnp_get_resource(dev, c.type, 0);
    KT_ASSERT_TRUE(t, r != nullptr);
    KT_EXPECT_EQ(t, r->start, c.start);
  }
  struct pnp_device *com = acpi_device_with("PNP0501");
  KT_ASSERT_TRUE(t, com != nullptr);
  KT_EXPECT_STREQ(t, dev_name(com->protocol ? &com->protocol->dev : nullptr), "pnp0");
  KT_EXPECT_STREQ(t, com->protocol->name, "Plug and Play ACPI");
  KT_EXPECT_EQ(t, pnp_platform_devices, 1);
  // The keyboard controller is found through PnP.
  struct pnp_device *kbd = acpi_device_with("PNP0303");
  KT_ASSERT_TRUE(t, kbd && kbd->driver);
  KT_EXPECT_STREQ(t, kbd->driver->name, "i8042 kbd");
  struct pnp_device *aux = acpi_device_with("PNP0f13");
  KT_ASSERT_TRUE(t, aux && aux->driver);
  KT_EXPECT_STREQ(t, aux->driver->name, "i8042 aux");
}

// The "serial" driver on devices of the test protocol, at addresses where
// no UART answers.
void test_serial_ports(struct ktest *t) {
  static const struct {
    const char *id, *name;
    bool mem;       // a memory-only UART
    int ios;        // port resources at 0x220, 0x228, ...
    bool bound;
  } cases[] = {
      {"PNPc0f0", "56K voice modem", false, 1, true},  // an unknown device that looks like a modem
      {"PNPc0f0", "mystery card", false, 1, false},    // ... and one that does not
      {"WEC1022", "infrared", false, 3, false},        // consumer IR never becomes a terminal
      {"PNP0501", "memory UART", true, 0, true},
  };
  for (const auto &c : cases) {
    struct pnp_device *dev = make(c.id);
    KT_ASSERT_TRUE(t, dev != nullptr);
    strscpy(dev->name, c.name, sizeof(dev->name));
    dev->active = 1;
    pnp_register_port_option(dev, 0, 0x3f8, 0x3f8, 8, 8, 0);
    for (int i = 0; i < c.ios; i++) pnp_resource_add_io(dev, 0x220 + 8 * i, 0x227 + 8 * i, 0);
    if (c.mem) pnp_resource_add_mem(dev, 0xfebff000, 0xfebff01f, 0);
    pnp_resource_add_irq(dev, 5, 0);
    KT_ASSERT_EQ(t, pnp_device_add(dev), 0);
    bool bound = dev->driver && !strcmp(dev->driver->name, "serial");
    if (!KT_EXPECT_EQ(t, bound, c.bound)) ktest_note("device %s", c.name);
    if (bound) {
      long line = (long)dev_get_drvdata(&dev->dev) - 1;
      KT_ASSERT_GE(t, line, 0);
      struct uart *u = &serial8250_get_port((int)line)->uart;
      KT_EXPECT_TRUE(t, u->dev == &dev->dev);
      KT_EXPECT_EQ(t, u->uartclk, 1843200u);
      KT_EXPECT_EQ(t, u->irq, 5u);
      if (c.mem) {
        KT_EXPECT_EQ(t, (int)u->io_type, (int)UPIO_MEM);
        KT_EXPECT_EQ(t, u->iomem_base, (phys_addr_t)0xfebff000);
        KT_EXPECT_TRUE(t, u->flags & UPF_IOREMAP);
      } else {
        KT_EXPECT_EQ(t, u->io_port, 0x220ul);
      }
    }
    drop(dev);
  }
}

// An unknown device whose own name says nothing is taken as a modem when the
// card it sits on has a modem name; on a card without one it is left alone.
void test_serial_modem_card(struct ktest *t) {
  static const struct {
    const char *card_name;
    bool bound;
  } cases[] = {{"Acme 56K voice card", true}, {"Acme sound card", false}};
  for (const auto &c : cases) {
    auto *card = static_cast<struct pnp_card_record *>(kzalloc(sizeof(struct pnp_card_record), GFP_KERNEL));
    KT_ASSERT_TRUE(t, card != nullptr);
    INIT_LIST_HEAD(&card->devices);
    strscpy(card->name, c.card_name, sizeof(card->name));
    card->protocol = proto();
    struct pnp_device *dev = make("PNPc0f0");
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->active = 1;
    dev->card = card;
    list_add_tail(&dev->card_list, &card->devices);
    pnp_register_port_option(dev, 0, 0x3f8, 0x3f8, 8, 8, 0);
    pnp_resource_add_io(dev, 0x220, 0x227, 0);
    pnp_resource_add_irq(dev, 5, 0);
    KT_ASSERT_EQ(t, pnp_device_add_core(dev), 0);
    bool bound = dev->driver && !strcmp(dev->driver->name, "serial");
    if (!KT_EXPECT_EQ(t, bound, c.bound)) ktest_note("card %s", c.card_name);
    if (bound) KT_EXPECT_GE(t, (long)dev_get_drvdata(&dev->dev), 1L);
    list_del(&dev->card_list);
    dev->card = nullptr;
    drop(dev);
    kfree(card);
  }
}

// An IRQ option over the numbers 16-255 makes a line of some 900 characters:
// each line is written whole, and the page ends at the last whole line.
void test_options_long_lines(struct ktest *t) {
  struct pnp_device *dev = make("XYZ0007");
  KT_ASSERT_TRUE(t, dev != nullptr);
  u32 map[8];
  memset(map, 0xff, sizeof(map));
  map[0] = 0xffff0000u;  // 16-255: the ISA numbers' routing penalties stay as they are
  auto *line = static_cast<char *>(kzalloc(1024, GFP_KERNEL));
  auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
  KT_ASSERT_TRUE(t, line && buf);
  size_t n = (size_t)scnprintf(line, 1024, "irq ");
  for (int i = 16; i < 256; i++) n += (size_t)scnprintf(line + n, 1024 - n, i > 16 ? ",%d" : "%d", i);
  n += (size_t)scnprintf(line + n, 1024 - n, " High-Edge\n");
  const size_t fit = 4095 / n;  // whole lines that fit in the page
  for (size_t i = 0; i <= fit; i++) KT_ASSERT_EQ(t, pnp_register_irq_option(dev, 0, map, PNP_IRQ_HIGHEDGE), 0);
  ssize_t len = show(dev, "options", buf);
  KT_EXPECT_EQ(t, len, (ssize_t)(fit * n));
  KT_EXPECT_EQ(t, strlen(buf), fit * n);
  for (size_t i = 0; i < fit && (size_t)len == fit * n; i++)
    if (!KT_EXPECT_EQ(t, memcmp(buf + i * n, line, n), 0)) ktest_note("line %zu", i);
  kfree(line);
  kfree(buf);
  drop(dev);
}

// A "set" list longer than any fixed buffer is read to its end, no item cut.
void test_resources_long_set(struct ktest *t) {
  struct pnp_device *dev = make("XYZ0008");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, pnp_device_add(dev), 0);
  auto *cmd = static_cast<char *>(kzalloc(1024, GFP_KERNEL));
  auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
  KT_ASSERT_TRUE(t, cmd && buf);
  size_t n = (size_t)scnprintf(cmd, 1024, "set");
  for (int i = 0; i < 24; i++) n += (size_t)scnprintf(cmd + n, 1024 - n, " io 0x%x-0x%x", 0x400 + 16 * i, 0x40f + 16 * i);
  n += (size_t)scnprintf(cmd + n, 1024 - n, " irq 7");
  KT_EXPECT_EQ(t, store(dev, "resources", cmd), (ssize_t)n);
  KT_EXPECT_EQ(t, count_resources(dev), 25);
  struct resource *last = pnp_get_resource(dev, PNP_RES_IO, 23);
  KT_ASSERT_TRUE(t, last != nullptr);
  KT_EXPECT_EQ(t, (long long)last->start, 0x570ll);
  KT_EXPECT_EQ(t, (long long)last->end, 0x57fll);
  struct resource *irq = pnp_get_resource(dev, PNP_RES_IRQ, 0);
  KT_ASSERT_TRUE(t, irq != nullptr);
  KT_EXPECT_EQ(t, (int)irq->start, 7);
  kfree(cmd);
  kfree(buf);
  drop(dev);
}

// Sleep and wake of a bound device: the driver first, then the protocol
// on the way down; the protocol, then the driver on the way up.
char pm_trace[64];
int pm_fail_driver;
void pm_note(char c) {
  size_t n = strlen(pm_trace);
  if (n + 1 < sizeof(pm_trace)) pm_trace[n] = c, pm_trace[n + 1] = 0;
}
int pm_drv_suspend(struct pnp_device *, int event) { return pm_note(event == PM_EVENT_SUSPEND ? 's' : 'h'), pm_fail_driver; }
int pm_drv_resume(struct pnp_device *) { return pm_note('r'), 0; }
int pm_proto_disable(struct pnp_device *) { return pm_note('D'), 0; }
int pm_proto_suspend(struct pnp_device *, int event) { return pm_note(event == PM_EVENT_SUSPEND ? 'S' : 'H'), -EIO; }
int pm_proto_resume(struct pnp_device *) { return pm_note('R'), 0; }
int pm_proto_set(struct pnp_device *) { return pm_note('W'), 0; }
const struct pnp_match_id pm_ids[] = {{"PMT0001", 0}, {"", 0}};
struct pnp_device_driver pm_driver = {
    .name = "pnp-pm-test", .id_table = pm_ids, .flags = PNP_DRIVER_RES_DO_NOT_CHANGE, .probe = nullptr,
    .remove = nullptr, .shutdown = nullptr, .suspend = pm_drv_suspend, .resume = pm_drv_resume, .driver = {},
};

void test_power_management(struct ktest *t) {
  const struct dev_pm_ops *pm = pnp_bus_type.pm;
  KT_ASSERT_TRUE(t, pm && pm->suspend && pm->resume && pm->poweroff && pm->restore);
  KT_ASSERT_EQ(t, pnp_register_driver(&pm_driver), 0);
  struct pnp_device *dev = make("PMT0001");
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->capabilities |= PNP_DISABLE | PNP_WRITE;
  KT_ASSERT_EQ(t, pnp_device_add(dev), 0);
  KT_ASSERT_TRUE(t, dev->driver == &pm_driver);
  test_protocol.disable = pm_proto_disable;
  test_protocol.suspend = pm_proto_suspend;
  test_protocol.resume = pm_proto_resume;
  test_protocol.set = pm_proto_set;
  const bool console_suspend = console_suspend_enabled;
  static const struct {
    bool console, console_suspend;
    int driver_result;
    const char *down, *hibernate, *up;
  } cases[] = {
      {false, true, 0, "sDS", "hDH", "RWr"},  // the protocol's own suspend answer is not looked at
      {true, false, 0, "s", "h", "RWr"},      // a console stays on while console suspension is off
      {true, true, 0, "sDS", "hDH", "RWr"},
      {false, true, -EAGAIN, "s", "h", "RWr"},  // a driver that refuses keeps the device as it is
  };
  for (const auto &c : cases) {
    dev->capabilities = (dev->capabilities & ~PNP_CONSOLE) | (c.console ? PNP_CONSOLE : 0);
    console_suspend_enabled = c.console_suspend;
    pm_fail_driver = c.driver_result;
    bool ok = true;
    pm_trace[0] = 0;
    ok &= KT_EXPECT_EQ(t, pm->suspend(&dev->dev), c.driver_result);
    ok &= KT_EXPECT_STREQ(t, pm_trace, c.down);
    pm_trace[0] = 0;
    ok &= KT_EXPECT_EQ(t, pm->poweroff(&dev->dev), c.driver_result);
    ok &= KT_EXPECT_STREQ(t, pm_trace, c.hibernate);
    pm_trace[0] = 0;
    ok &= KT_EXPECT_EQ(t, pm->resume(&dev->dev), 0);
    ok &= KT_EXPECT_STREQ(t, pm_trace, c.up);
    pm_trace[0] = 0;
    ok &= KT_EXPECT_EQ(t, pm->restore(&dev->dev), 0);
    ok &= KT_EXPECT_STREQ(t, pm_trace, c.up);
    if (!ok) ktest_note("console %d, console suspension %d, driver %d", c.console, c.console_suspend, c.driver_result);
  }
  console_suspend_enabled = console_suspend;
  pm_fail_driver = 0;
  // Without the write capability the device is not programmed again.
  dev->capabilities &= ~(PNP_WRITE | PNP_CONSOLE);
  pm_trace[0] = 0;
  KT_EXPECT_EQ(t, pm->resume(&dev->dev), 0);
  KT_EXPECT_STREQ(t, pm_trace, "Rr");
  test_protocol.disable = nullptr;
  test_protocol.suspend = nullptr;
  test_protocol.resume = nullptr;
  test_protocol.set = nullptr;
  pnp_unregister_driver(&pm_driver);
  // An unbound device is left alone.
  pm_trace[0] = 0;
  KT_EXPECT_EQ(t, pm->suspend(&dev->dev), 0);
  KT_EXPECT_STREQ(t, pm_trace, "");
  drop(dev);
}

// A card made by hand (no protocol of this system makes one) with two
// devices: a card driver claims both through one binding, its remove runs
// once per binding, and a failed probe lets go of what it claimed.
struct card_fixture {
  struct pnp_card_record card;
  struct pnp_id_entry id;
  struct pnp_device *dev[2];
};
int card_probe_result, card_probes, card_removes;
struct pnp_device *card_claimed[3];
int test_card_probe(struct pnp_card_binding *clink, const struct pnp_card_match_id *m) {
  card_probes++;
  card_claimed[0] = pnp_request_card_device(clink, m->devs[0].id, nullptr);
  card_claimed[1] = pnp_request_card_device(clink, m->devs[1].id, nullptr);
  card_claimed[2] = pnp_request_card_device(clink, m->devs[0].id, nullptr);  // already claimed
  return card_probe_result;
}
void test_card_remove(struct pnp_card_binding *) { card_removes++; }
const struct pnp_card_match_id card_ids[] = {
    {"CRD0001", 1, {{"CDV0001"}, {"CDV0009"}}},  // the card lacks CDV0009
    {"CRD0001", 2, {{"CDV0001"}, {"CDV0002"}}},
    {"", 0, {}},
};
struct pnp_card_device_driver card_driver = {
    .global_list = {}, .name = "pnp-card-test", .id_table = card_ids, .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
    .probe = test_card_probe, .remove = test_card_remove, .suspend = nullptr, .resume = nullptr, .link = {},
};

void test_card_driver(struct ktest *t) {
  auto *f = static_cast<struct card_fixture *>(kzalloc(sizeof(struct card_fixture), GFP_KERNEL));
  KT_ASSERT_TRUE(t, f != nullptr);
  INIT_LIST_HEAD(&f->card.devices);
  strscpy(f->id.id, "CRD0001", sizeof(f->id.id));
  f->card.id = &f->id;
  f->card.protocol = proto();
  static const char *const ids[2] = {"CDV0001", "CDV0002"};
  for (int i = 0; i < 2; i++) {
    f->dev[i] = make(ids[i]);
    KT_ASSERT_TRUE(t, f->dev[i] != nullptr);
    f->dev[i]->card = &f->card;
    KT_EXPECT_EQ(t, pnp_device_add(f->dev[i]), -EINVAL);  // a card's device is not added alone
    list_add_tail(&f->dev[i]->card_list, &f->card.devices);
    KT_ASSERT_EQ(t, pnp_device_add_core(f->dev[i]), 0);
  }
  mutex_lock(&pnp_lock);
  list_add_tail(&f->card.global_list, &pnp_cards);
  mutex_unlock(&pnp_lock);
  static const struct {
    int probe_result;
    bool bound;
  } rounds[] = {{0, true}, {0, true}, {-ENODEV, false}};
  for (const auto &r : rounds) {
    card_probe_result = r.probe_result;
    card_probes = card_removes = 0;
    memset(card_claimed, 0, sizeof(card_claimed));
    KT_ASSERT_EQ(t, pnp_register_card_driver(&card_driver), 0);
    KT_EXPECT_EQ(t, card_probes, 1);  // the first entry's device list does not fit; the second's does
    KT_EXPECT_TRUE(t, card_claimed[0] == f->dev[0] && card_claimed[1] == f->dev[1] && !card_claimed[2]);
    for (int i = 0; i < 2; i++) {
      struct pnp_device *d = f->dev[i];
      bool ok = KT_EXPECT_EQ(t, d->driver == &card_driver.link, r.bound);
      ok &= KT_EXPECT_EQ(t, d->card_link != nullptr, r.bound);
      ok &= KT_EXPECT_EQ(t, d->status, r.bound ? PNP_ATTACHED : PNP_READY);
      ok &= KT_EXPECT_EQ(t, d->dev.driver == &card_driver.link.driver, r.bound);
      if (!ok) ktest_note("device %d, probe result %d", i, r.probe_result);
    }
    pnp_unregister_card_driver(&card_driver);
    KT_EXPECT_EQ(t, card_removes, r.bound ? 1 : 0);
    for (int i = 0; i < 2; i++) {
      KT_EXPECT_TRUE(t, f->dev[i]->driver == nullptr && f->dev[i]->card_link == nullptr);
      KT_EXPECT_EQ(t, f->dev[i]->status, PNP_READY);
    }
  }
  KT_EXPECT_TRUE(t, pnp_request_card_device(nullptr, "CDV0001", nullptr) == nullptr);
  mutex_lock(&pnp_lock);
  list_del(&f->card.global_list);
  mutex_unlock(&pnp_lock);
  for (int i = 0; i < 2; i++) {
    list_del(&f->dev[i]->card_list);
    f->dev[i]->card = nullptr;
    drop(f->dev[i]);
  }
  kfree(f);
}

const struct ktest_case pnp_cases[] = {
    KTEST_CASE(test_serial_ports),
    KTEST_CASE(test_acpi_devices),
    KTEST_CASE(test_id_compare),   KTEST_CASE(test_protocol_numbers), KTEST_CASE(test_irq_choice),
    KTEST_CASE(test_dma_and_port_choice), KTEST_CASE(test_dependent_sets), KTEST_CASE(test_options_file),
    KTEST_CASE(test_resources_file), KTEST_CASE(test_binding), KTEST_CASE(test_system_board),
    KTEST_CASE(test_wakeup_capability),
    KTEST_CASE(test_amd_mmconfig_quirk),
    KTEST_CASE(test_options_long_lines), KTEST_CASE(test_resources_long_set),
    KTEST_CASE(test_power_management), KTEST_CASE(test_card_driver),
    KTEST_CASE(test_serial_modem_card),
};

}  // namespace

KTEST_SUITE(pnp, pnp_cases);
KTEST_CONFIG(pnp, "q35", "-M q35", "");
