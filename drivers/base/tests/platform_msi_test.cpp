// Platform MSI domains over a made-up root controller: the vector counts
// and domains a device is refused with, vectors allocated and freed with
// their messages written through the driver's callback, the chip defaults,
// and a per-device domain that numbers its vectors after the device's.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_msi.h"
#include "nolvo/string.h"

namespace {

// The root: each line's message carries its hardware number.
void root_compose(struct irq_data *d, struct msi_msg *msg) {
  // The hardware number goes into the data unchanged, so a test can read the vector's position
  // back from a written message.
  msg->address_lo = 0xfee00000;
  msg->address_hi = 0;
  msg->data = (u32)d->hwirq;
}
// Counts calls that reach the root; a test zeroes it right before the masking it wants to measure.
unsigned int root_masks;
void root_mask(struct irq_data *) { root_masks++; }
void root_unmask(struct irq_data *) {}
struct irq_chip root_chip = {.name = "kt-root", .chip_mask = root_mask, .chip_unmask = root_unmask,
                             .chip_compose_msi = root_compose};

// `arg` has to be a struct irq_alloc_request from the level above. Its hwirq belongs to the first
// interrupt and the rest follow on: with hwirq 0x800 and count 3 they get 0x800, 0x801 and 0x802.
int root_alloc(struct irq_domain *d, unsigned int irq, unsigned int count, void *arg) {
  const struct irq_alloc_request *req = (const struct irq_alloc_request *)arg;
  for (unsigned int i = 0; i < count; i++)
    irq_domain_set_hwirq_and_chip(d, irq + i, req->hwirq + i, &root_chip, nullptr);
  return 0;
}
void root_free(struct irq_domain *d, unsigned int irq, unsigned int count) {
  irq_domain_free_irqs_common(d, irq, count);
}
const struct irq_domain_callbacks root_ops = {.alloc = root_alloc, .free = root_free};

// `desc` is only borrowed: it may be followed until the device's vectors are freed, while `msg` is
// a copy that outlives them.
struct written {
  struct msi_desc *desc;
  struct msi_msg msg;
} writes[8];
unsigned int nwrites;
// Messages past the eighth are counted but not stored, so a surplus shows in nwrites without
// running over the array.
void writer(struct msi_desc *desc, struct msi_msg *msg) {
  if (nwrites < 8) writes[nwrites] = {desc, *msg};
  nwrites++;
}

// These three outlive a fixture because the domain works through pointers to them. Creating the
// domain also changes them, filling in chip defaults and dropping flags, and tests read the
// results here.
struct msi_domain_callbacks pm_ops;
struct irq_chip pm_chip;
struct msi_domain_params pm_info;

// Two stacked domains and a device that uses the upper one. The pointers start null so that the
// destructor also copes with a make() that failed halfway.
struct fixture {
  struct irq_domain *root = nullptr, *msi = nullptr;
  struct device dev;
  bool make(u32 extra_flags = 0) {
    root = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &root_ops, nullptr);
    // Cleared on each call, otherwise defaults filled in for an earlier test would pass for the
    // caller's own callbacks.
    pm_ops = {};
    pm_chip = {};
    pm_chip.name = "kt-pmsi";
    pm_info = {};
    // Early activation writes the messages during allocation, so tests see them without requesting
    // an interrupt.
    pm_info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY | extra_flags;
    pm_info.ops = &pm_ops;
    pm_info.chip = &pm_chip;
    msi = root ? platform_msi_domain_create(nullptr, &pm_info, root) : nullptr;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev_set_name(&dev, "kt-pmsi-dev");
    // Allocation takes the domain from the device, so this link decides where its vectors come
    // from. It is null if creation failed.
    dev.msi_domain = msi;
    nwrites = 0;
    return msi != nullptr;
  }
  ~fixture() {
    // The MSI domain sits on the root, so it has to go first.
    if (msi) irq_domain_remove(msi);
    if (root) irq_domain_remove(root);
  }
};

unsigned int count_descs(struct device *dev) {
  unsigned int n = 0;
  struct msi_desc *desc;
  for_each_msi_desc(desc, dev) n++;
  return n;
}

// Refusals must leave no descriptors on the device. What a case changes is put back, so that the
// next refusal has a single cause.
void t_refused(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.make());
  KT_EXPECT_EQ(t, f.msi->bus_token, DOMAIN_BUS_PLATFORM_MSI);
  // 2049 is one more than the 2048 positions that 11 bits can number.
  static const struct {
    const char *what;
    unsigned int nvec;
    bool with_writer;
    int result;
  } cases[] = {
      {"no vectors", 0, true, -EINVAL},
      {"2049 vectors", 2049, true, -EINVAL},
      {"no writer", 1, false, -EINVAL},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, c.nvec, c.with_writer ? writer : nullptr), c.result))
      KT_FAIL(t, "case %s", c.what);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 0u);

  // A domain of another bus.
  irq_domain_update_bus_token(f.msi, DOMAIN_BUS_PCI_MSI);
  // Captured because the mismatch is also reported in the log, and that text is part of the check.
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, 1, writer), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Incompatible msi_domain, giving up"));
  irq_domain_update_bus_token(f.msi, DOMAIN_BUS_PLATFORM_MSI);
  struct irq_domain *saved = f.dev.msi_domain;
  f.dev.msi_domain = nullptr;
  KT_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, 1, writer), -EINVAL);
  f.dev.msi_domain = saved;
}

void t_vectors(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.make());
  // The chip defaults pass masking to the parent and write through the callback.
  KT_EXPECT_TRUE(t, pm_chip.chip_mask == irq_chip_mask_parent);
  KT_EXPECT_TRUE(t, pm_chip.chip_write_msi != nullptr);
  KT_ASSERT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, 3, writer), 0);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 3u);
  // A device that still has vectors cannot get more; they have to be freed first.
  KT_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, 1, writer), -EBUSY);
  unsigned int index = 0, irqs[3];
  struct msi_desc *desc;
  // Descriptors come in order of position, and each interrupt must lead back to its own
  // descriptor. The numbers are kept for the checks after the free.
  for_each_msi_desc(desc, &f.dev) {
    KT_EXPECT_EQ(t, desc->vector_index, index);
    KT_EXPECT_NE(t, desc->irq, 0u);
    KT_EXPECT_TRUE(t, irq_msi_desc(desc->irq) == desc);
    irqs[index++] = desc->irq;
  }
  // Activated early: one message each, distinct, the position in the low 11 bits.
  KT_ASSERT_EQ(t, nwrites, 3u);
  for (unsigned int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, writes[i].msg.data & 0x7ff, writes[i].desc->vector_index);
    KT_EXPECT_EQ(t, writes[i].msg.address_lo, 0xfee00000u);
  }
  KT_EXPECT_NE(t, writes[0].msg.data, writes[1].msg.data);
  // Masking reaches the root.
  root_masks = 0;
  // Calls the top chip as the interrupt core would; its default mask hands over to the parent, and
  // root_mask counts one call.
  struct irq_data *d = irq_get_irq_data(irqs[1]);
  d->chip->chip_mask(d);
  KT_EXPECT_EQ(t, root_masks, 1u);

  platform_msi_domain_free_irqs(&f.dev);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 0u);
  // Either the interrupt is gone or its number no longer leads to an MSI descriptor. The first
  // test comes first so that a missing interrupt is not asked for one.
  for (unsigned int irq : irqs) KT_EXPECT_TRUE(t, irq_to_desc(irq) == nullptr || irq_msi_desc(irq) == nullptr);
  // The device tag came back: the same numbers are handed out again.
  u32 first_data = writes[0].msg.data;
  // Restarts the record, so writes[0] below belongs to the second allocation.
  nwrites = 0;
  KT_ASSERT_EQ(t, platform_msi_domain_alloc_irqs(&f.dev, 5, writer), 0);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 5u);
  // Equal data means the same tag with position 0, although five vectors were asked for this time
  // and three before.
  KT_EXPECT_EQ(t, writes[0].msg.data, first_data);
  platform_msi_domain_free_irqs(&f.dev);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 0u);
}

// The chip made here claims level support through the flag alone. Creation still succeeds, but it
// warns and clears the flag in pm_info.
void t_level_claim_dropped(struct ktest *t) {
  fixture f;
  static ktest_capture_buffer<8192> cap;
  // The warning comes out while the domain is created, so the capture has to run around make().
  cap.start();
  bool made = f.make(MSI_FLAG_LEVEL_CAPABLE);
  cap.stop();
  KT_ASSERT_TRUE(t, made);
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  KT_EXPECT_FALSE(t, pm_info.flags & MSI_FLAG_LEVEL_CAPABLE);
}

// A per-device domain: its own level on top of the device's MSI domain.
struct irq_chip dev_chip = {.name = "kt-devdom"};
// The levels below are allocated first, and their error is passed on before this level sets
// anything. The interrupts then get this domain's own numbers, from 100 up.
int devdom_alloc(struct irq_domain *d, unsigned int virq, unsigned int count, void *) {
  int err = platform_msi_device_domain_alloc(d, virq, count);
  if (err) return err;
  for (unsigned int i = 0; i < count; i++) irq_domain_set_hwirq_and_chip(d, virq + i, 100 + i, &dev_chip, nullptr);
  return 0;
}
void devdom_free(struct irq_domain *d, unsigned int virq, unsigned int count) {
  platform_msi_device_domain_free(d, virq, count);
}
const struct irq_domain_callbacks devdom_ops = {.alloc = devdom_alloc, .free = devdom_free};

void t_device_domain(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.make());
  static int host;
  // The limit of 2048 holds here too, and refusal is a null pointer, not an error code.
  KT_EXPECT_TRUE(t, platform_msi_device_domain_create(&f.dev, 2049, false, writer, &devdom_ops, &host) == nullptr);
  struct irq_domain *dd = platform_msi_device_domain_create(&f.dev, 4, false, writer, &devdom_ops, &host);
  KT_ASSERT_TRUE(t, dd != nullptr);
  KT_EXPECT_TRUE(t, platform_msi_host_data(dd) == &host);
  // Returns the first interrupt number or a negative error, which is why the check asks for at
  // least 1.
  int virq = irq_domain_alloc_irqs(dd, 2, -1, nullptr);
  KT_ASSERT_GE(t, virq, 1);
  int virq2 = irq_domain_alloc_irqs(dd, 1, -1, nullptr);
  KT_ASSERT_GE(t, virq2, 1);
  // Consecutive interrupts, positions continuing after the device's last.
  static const unsigned int want_index[] = {0, 1, 2};
  unsigned int want_irq[] = {(unsigned int)virq, (unsigned int)virq + 1, (unsigned int)virq2};
  unsigned int i = 0;
  struct msi_desc *desc;
  for_each_msi_desc(desc, &f.dev) {
    // Keeps the index inside both arrays while i goes on counting, so an extra descriptor fails
    // the count below.
    if (i < 3) {
      KT_EXPECT_EQ(t, desc->vector_index, want_index[i]);
      KT_EXPECT_EQ(t, desc->irq, want_irq[i]);
    }
    i++;
  }
  KT_EXPECT_EQ(t, i, 3u);
  // Releasing the first pair takes only its two descriptors; the one allocated later stays until
  // its own release.
  irq_domain_release_irqs((unsigned int)virq, 2);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 1u);
  irq_domain_release_irqs((unsigned int)virq2, 1);
  KT_EXPECT_EQ(t, count_descs(&f.dev), 0u);
  // This domain is stacked on the fixture's MSI domain, so it has to go before the fixture's
  // destructor runs.
  irq_domain_remove(dd);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_refused),
    KTEST_CASE(t_vectors),
    KTEST_CASE(t_level_claim_dropped),
    KTEST_CASE(t_device_domain),
};

}  // namespace

KTEST_SUITE(platform_msi, cases);
