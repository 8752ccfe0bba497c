// MSI domains without hardware: a parentless domain whose owner's
// callbacks record what the generic layer calls, for the refused duplicate
// hardware number, the unwinding of a failed block, and a device's
// descriptors allocated and freed as a whole.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/msi.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"

namespace {

struct {
  int inits, fail_at;
  unsigned int freed[8];
  int nfreed;
  unsigned int first;
} rec;

int rec_line_init(struct irq_domain *domain, struct msi_domain_params *info, unsigned int irq, unsigned long hwirq,
                  msi_alloc_args *) {
  if (rec.inits++ == 0) rec.first = irq;
  if (rec.inits == rec.fail_at) return -EIO;
  irq_domain_set_hwirq_and_chip(domain, irq, hwirq, &dummy_irq_chip, nullptr);
  return 0;
}

void rec_line_free(struct irq_domain *, struct msi_domain_params *, unsigned int irq) {
  if (rec.nfreed < 8) rec.freed[rec.nfreed++] = irq;
}

// Each descriptor its own block of hardware numbers.
void rec_entry_store(msi_alloc_args *arg, struct msi_desc *desc) {
  arg->desc = desc;
  arg->hwirq += 8;
}

struct msi_domain_callbacks rec_ops;
struct msi_domain_params rec_info;

struct irq_domain *rec_domain(void) {
  memset(&rec, 0, sizeof(rec));
  rec_ops = {};
  rec_ops.line_init = rec_line_init;
  rec_ops.line_free = rec_line_free;
  rec_info = {};
  rec_info.flags = MSI_FLAG_USE_DEF_DOM_OPS;
  rec_info.ops = &rec_ops;
  rec_info.chip = &dummy_irq_chip;
  return msi_irq_domain_create(nullptr, &rec_info, nullptr);
}

void t_defaults_filled(struct ktest *t) {
  struct irq_domain *d = rec_domain();
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_TRUE(t, d->flags & IRQ_DOMAIN_FLAG_MSI);
  KT_EXPECT_TRUE(t, msi_domain_info_of(d) == &rec_info);
  // The owner's entries stay; the missing ones come from the defaults.
  KT_EXPECT_TRUE(t, rec_ops.line_init == rec_line_init);
  KT_EXPECT_TRUE(t, rec_ops.hwirq_of != nullptr && rec_ops.args_prepare != nullptr);
  KT_EXPECT_TRUE(t, rec_ops.entry_store != nullptr && rec_ops.alloc_lines != nullptr);
  irq_domain_remove(d);
}

void t_duplicate_hwirq(struct ktest *t) {
  struct irq_domain *d = rec_domain();
  KT_ASSERT_TRUE(t, d != nullptr);
  struct irq_alloc_request arg = {};
  arg.hwirq = 100;
  int virq = irq_domain_allocate_irqs(d, -1, 1, -1, &arg, false, nullptr);
  KT_ASSERT_GE(t, virq, 1);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 100), (unsigned int)virq);
  KT_EXPECT_EQ(t, irq_domain_allocate_irqs(d, -1, 1, -1, &arg, false, nullptr), -EEXIST);
  irq_domain_release_irqs((unsigned int)virq, 1);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 100), 0u);
  irq_domain_remove(d);
}

void t_failed_block_unwinds(struct ktest *t) {
  struct irq_domain *d = rec_domain();
  KT_ASSERT_TRUE(t, d != nullptr);
  rec.fail_at = 3;
  struct irq_alloc_request arg = {};
  arg.hwirq = 200;
  KT_EXPECT_EQ(t, irq_domain_allocate_irqs(d, -1, 4, -1, &arg, false, nullptr), -EIO);
  // The third failed: the second and the first are undone, newest first.
  KT_ASSERT_EQ(t, rec.nfreed, 2);
  KT_EXPECT_EQ(t, rec.freed[0], rec.first + 1);
  KT_EXPECT_EQ(t, rec.freed[1], rec.first);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 200), 0u);
  irq_domain_remove(d);
}

void t_device_vectors(struct ktest *t) {
  struct irq_domain *d = rec_domain();
  KT_ASSERT_TRUE(t, d != nullptr);
  rec_ops.entry_store = rec_entry_store;
  struct device dev = {};
  INIT_LIST_HEAD(&dev.msi_descriptors);
  struct msi_desc *a = msi_desc_alloc(&dev, 2, nullptr), *b = msi_desc_alloc(&dev, 1, nullptr);
  KT_ASSERT_TRUE(t, a && b);
  list_add_tail(&a->link, &dev.msi_descriptors);
  list_add_tail(&b->link, &dev.msi_descriptors);
  KT_ASSERT_EQ(t, msi_domain_alloc_vectors(d, &dev, 3), 0);
  KT_EXPECT_NE(t, a->irq, 0u);
  KT_EXPECT_NE(t, b->irq, 0u);
  KT_EXPECT_TRUE(t, irq_msi_desc(a->irq) == a && irq_msi_desc(a->irq + 1) == a && irq_msi_desc(b->irq) == b);
  msi_domain_free_vectors(d, &dev);
  KT_EXPECT_EQ(t, a->irq, 0u);
  KT_EXPECT_EQ(t, b->irq, 0u);
  KT_EXPECT_EQ(t, rec.nfreed, 3);
  list_del(&a->link);
  list_del(&b->link);
  msi_desc_free(a);
  msi_desc_free(b);
  irq_domain_remove(d);
}

// A chip that composes and writes messages, for vectors activated at
// allocation time.
int msg_writes;
void msg_compose(struct irq_data *, struct msi_msg *msg) { msg->data = 0x41; }
void msg_write(struct irq_data *, struct msi_msg *) { msg_writes++; }
struct irq_chip msg_chip = {};

// Only PCI-side MSI domains (bus tokens 3 and 10) keep an early-activated
// vector merely reserved; a platform MSI domain (token 4) or any other gets
// it at once, the line staying activated.
void t_reservation_by_bus_token(struct ktest *t) {
  static const struct {
    int token;
    bool reserved;
  } rows[] = {{DOMAIN_BUS_PCI_MSI, true}, {10, true}, {DOMAIN_BUS_PLATFORM_MSI, false}, {DOMAIN_BUS_ANY, false}};
  msg_chip.name = "kt-msg";
  msg_chip.chip_compose_msi = msg_compose;
  msg_chip.chip_write_msi = msg_write;
  for (const auto &row : rows) {
    struct msi_domain_callbacks ops = {};
    struct msi_domain_params info = {};
    info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_MUST_REACTIVATE;
    info.ops = &ops;
    info.chip = &msg_chip;
    struct irq_domain *d = msi_irq_domain_create(nullptr, &info, nullptr);
    KT_ASSERT_TRUE(t, d != nullptr);
    d->bus_token = row.token;
    struct device dev = {};
    INIT_LIST_HEAD(&dev.msi_descriptors);
    struct msi_desc *desc = msi_desc_alloc(&dev, 1, nullptr);
    KT_ASSERT_TRUE(t, desc != nullptr);
    desc->for_msix = 1;
    list_add_tail(&desc->link, &dev.msi_descriptors);
    msg_writes = 0;
    KT_EXPECT_EQ(t, msi_domain_alloc_vectors(d, &dev, 1), 0);
    KT_EXPECT_EQ(t, msg_writes, 1);
    struct irq_data *data = irq_domain_get_irq_data(d, desc->irq);
    KT_ASSERT_TRUE(t, data != nullptr);
    KT_EXPECT_EQ(t, irqd_test(data, IRQL_ACTIVATED), !row.reserved);
    msi_domain_free_vectors(d, &dev);
    list_del(&desc->link);
    msi_desc_free(desc);
    irq_domain_remove(d);
  }
}

// A device domain stacked on the MSI domain, its lines numbered by the
// outer allocation: its own allocation fills the MSI domain's lines for
// the device's descriptors of the range.  The MSI domain's level of the
// first line is looked at before the outer allocation unwinds.
struct {
  struct irq_domain *msi;
  struct device *dev;
  int ret;
  struct irq_chip *first_chip;
} fill;

int fill_child_alloc(struct irq_domain *d, unsigned int irq, unsigned int count, void *) {
  unsigned int i = 0;
  struct msi_desc *desc;
  for_each_msi_desc(desc, fill.dev) desc->irq = irq + i++;
  struct irq_alloc_request arg = {};
  arg.hwirq = 300;
  fill.ret = msi_domain_fill_lines(fill.msi, fill.dev, irq, count, &arg);
  fill.first_chip = irq_domain_get_irq_data(fill.msi, irq)->chip;
  if (fill.ret) return fill.ret;
  for (i = 0; i < count; i++) irq_domain_set_hwirq_and_chip(d, irq + i, i, &dummy_irq_chip, nullptr);
  return 0;
}

void fill_child_free(struct irq_domain *d, unsigned int irq, unsigned int count) {
  irq_domain_free_irqs_common(d, irq, count);
}

const struct irq_domain_callbacks fill_child_ops = {.alloc = fill_child_alloc, .free = fill_child_free};

// Rows: the vector count of the second descriptor.  One vector each fills
// both lines under the outer allocation (which holds the domain list); two
// refuse the range and release the first line again.
void t_fill_lines_in_stacked_alloc(struct ktest *t) {
  static const struct {
    u32 second_vectors;
    int ret;
  } rows[] = {{1, 0}, {2, -EINVAL}};
  for (const auto &row : rows) {
    struct irq_domain *m = rec_domain();
    KT_ASSERT_TRUE(t, m != nullptr);
    rec_ops.entry_store = rec_entry_store;
    struct irq_domain *d = irq_domain_create_hierarchy(m, 0, 0, nullptr, &fill_child_ops, nullptr);
    KT_ASSERT_TRUE(t, d != nullptr);
    struct device dev = {};
    INIT_LIST_HEAD(&dev.msi_descriptors);
    struct msi_desc *a = msi_desc_alloc(&dev, 1, nullptr), *b = msi_desc_alloc(&dev, (int)row.second_vectors, nullptr);
    KT_ASSERT_TRUE(t, a && b);
    list_add_tail(&a->link, &dev.msi_descriptors);
    list_add_tail(&b->link, &dev.msi_descriptors);
    fill = {m, &dev, 1, nullptr};
    int virq = irq_domain_allocate_irqs(d, -1, 2, -1, nullptr, false, nullptr);
    KT_EXPECT_EQ(t, fill.ret, row.ret);
    if (row.ret) {
      KT_EXPECT_EQ(t, virq, row.ret);
      KT_EXPECT_EQ(t, rec.inits, 1);
      KT_EXPECT_TRUE(t, fill.first_chip == &irq_chip_none);
    } else {
      KT_ASSERT_GE(t, virq, 1);
      KT_EXPECT_EQ(t, rec.inits, 2);
      KT_EXPECT_TRUE(t, fill.first_chip == &dummy_irq_chip);
      KT_EXPECT_TRUE(t, irq_msi_desc(a->irq) == a && irq_msi_desc(b->irq) == b);
      KT_EXPECT_EQ(t, irq_find_mapping(m, 308), a->irq);
      irq_domain_release_irqs((unsigned int)virq, 2);
    }
    list_del(&a->link);
    list_del(&b->link);
    msi_desc_free(a);
    msi_desc_free(b);
    irq_domain_remove(d);
    irq_domain_remove(m);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_defaults_filled),
    KTEST_CASE(t_duplicate_hwirq),
    KTEST_CASE(t_failed_block_unwinds),
    KTEST_CASE(t_device_vectors),
    KTEST_CASE(t_reservation_by_bus_token),
    KTEST_CASE(t_fill_lines_in_stacked_alloc),
};

}  // namespace

KTEST_SUITE(msi_domain, cases);
