// Vital Product Data on a register model of the VPD capability: reads and
// writes through the address and flag register, the size from the tags,
// positions and alignment, a function that never completes, the tag and
// keyword searches, and Intel functions that reach function 0's VPD.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "fake_pci.h"

namespace {

struct fake_pci fk;
ktest_capture_buffer<4096> cap;

// The capability's behaviour: an access completes after `delay` reads of
// the address register, or at the first read once a tick has passed since
// it started (a real function finishes well within the kernel's wait, also
// when the host holds the guest back between two reads); never when delay
// is negative.
struct vpd_model {
  u8 image[256];
  u8 cap;
  int delay;
  int pending;      // reads left before the access in flight completes
  unsigned long started;   // jiffies when it was started
  bool writing;
  int starts;       // accesses started
};

void vpd_on_write(struct fake_fn *fn, int where, int) {
  struct vpd_model *m = (struct vpd_model *)fn->model;
  if (where != m->cap + PCI_VPD_ADDR) return;
  u16 addr = (u16)(fake_read32(fn, m->cap) >> 16);
  m->writing = addr & PCI_VPD_ADDR_F;
  m->pending = m->delay < 0 ? -1 : m->delay;
  m->started = jiffies;
  m->starts++;
}

void vpd_on_read(struct fake_fn *fn, int where, int) {
  struct vpd_model *m = (struct vpd_model *)fn->model;
  if (where != m->cap + PCI_VPD_ADDR || m->pending < 0) return;
  if (m->pending > 0 && jiffies == m->started) {
    m->pending--;
    return;
  }
  u32 reg = fake_read32(fn, m->cap);
  unsigned int addr = (reg >> 16) & 0x7ffc;
  if (m->writing) {
    u32 data = fake_read32(fn, m->cap + PCI_VPD_DATA);
    if (addr + 4 <= sizeof(m->image)) memcpy(&m->image[addr], &data, 4);
    fake_write32(fn, m->cap, reg & ~((u32)PCI_VPD_ADDR_F << 16));
  } else {
    u32 data = 0;
    if (addr + 4 <= sizeof(m->image)) memcpy(&data, &m->image[addr], 4);
    fake_write32(fn, m->cap + PCI_VPD_DATA, data);
    fake_write32(fn, m->cap, reg | ((u32)PCI_VPD_ADDR_F << 16));
  }
  m->pending = -1;
}

// An identifier string "Test", a read-only section with PN "AB" and SN
// "1234", and the end tag: 3 + 4 + 3 + 12 + 1 = 23 bytes.
const u8 standard_image[] = {0x82, 4, 0, 'T', 'e', 's', 't', 0x90, 12, 0, 'P', 'N', 2, 'A', 'B',
                             'S',  'N', 4, '1', '2', '3', '4', 0x78};

struct fake_fn *vpd_fn(struct vpd_model *m, u8 devfn, u16 vendor, u16 device, const u8 *image, size_t len) {
  struct fake_fn *fn = fake_fn_add(&fk, 0, devfn, vendor, device, 0x020000, PCI_FUNC(devfn) ? 0 : 0x80);
  memset(m, 0, sizeof(*m));
  memcpy(m->image, image, len);
  m->cap = fake_cap(fn, PCI_CAP_ID_VPD, 8);
  m->delay = 2;
  m->pending = -1;
  fn->model = m;
  fn->on_read = vpd_on_read;
  fn->on_write = vpd_on_write;
  return fn;
}

struct pci_dev *scan_one(struct vpd_model *m, const u8 *image, size_t len) {
  fake_pci_begin(&fk);
  vpd_fn(m, PCI_DEVFN(1, 0), 0x1234, 0x0001, image, len);
  if (!fake_pci_scan(&fk, 0, false)) return nullptr;
  return fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
}

void t_read_write(struct ktest *t) {
  struct vpd_model m;
  struct pci_dev *dev = scan_one(&m, standard_image, sizeof(standard_image));
  KT_ASSERT_TRUE(t, dev != nullptr && dev->vpd != nullptr);
  u8 buf[64];
  memset(buf, 0xee, sizeof(buf));
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, sizeof(buf), buf), 23);
  KT_EXPECT_MEMEQ(t, buf, standard_image, sizeof(standard_image));
  KT_EXPECT_EQ(t, buf[23], 0xee);
  struct read_case {
    loff_t pos;
    size_t count;
    ssize_t expect;
    const u8 *data;
  };
  const read_case reads[] = {
      {23, 4, 0, nullptr}, {21, 8, 2, standard_image + 21}, {24, 1, 0, nullptr}, {-1, 1, -EINVAL, nullptr},
      {3, 5, 5, standard_image + 3},
  };
  for (const read_case &c : reads) {
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, pci_read_vpd(dev, c.pos, c.count, buf), c.expect);
    if (c.data) KT_EXPECT_MEMEQ(t, buf, c.data, (size_t)c.expect);
  }
  // Writes are whole dwords inside the size; a refused one never reaches the function.
  int starts = m.starts;
  const u8 word[8] = {'W', 'X', 'Y', 'Z', 1, 2};
  KT_EXPECT_EQ(t, pci_write_vpd(dev, 4, 6, word), -EINVAL);
  KT_EXPECT_EQ(t, pci_write_vpd(dev, 2, 4, word), -EINVAL);
  KT_EXPECT_EQ(t, pci_write_vpd(dev, 20, 4, word), -EINVAL);
  KT_EXPECT_EQ(t, m.starts, starts);
  KT_EXPECT_EQ(t, pci_write_vpd(dev, 4, 4, word), 4);
  KT_EXPECT_MEMEQ(t, &m.image[4], word, 4);
  KT_EXPECT_EQ(t, m.starts, starts + 1);
  // The write was awaited: the next read starts at once.
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 4, 4, buf), 4);
  KT_EXPECT_MEMEQ(t, buf, word, 4);
  fake_pci_end(&fk);
}

void t_size_from_tags(struct ktest *t) {
  struct size_case {
    const char *what;
    u8 image[8];
    ssize_t expect;   // a read of 16 bytes
    const char *log;
  };
  const size_case cases[] = {
      {"end tag first", {0x78, 0x55}, 1, nullptr},
      {"end tag with data", {0x82, 1, 0, 'x', 0x79, 0xaa}, 6, nullptr},
      {"unknown short tag", {0x82, 1, 0, 'x', 0x28}, -EIO, "invalid short VPD tag 05 at offset 5"},
      {"unknown large tag", {0x85, 1, 0}, -EIO, "invalid large VPD tag 05 at offset 0"},
      {"no end tag", {0x82, 0xf0, 0}, -EIO, nullptr},
  };
  for (const size_case &c : cases) {
    struct vpd_model m;
    struct pci_dev *dev = scan_one(&m, c.image, sizeof(c.image));
    if (!KT_EXPECT_TRUE(t, dev != nullptr)) continue;
    u8 buf[16];
    cap.start();
    ssize_t n = pci_read_vpd(dev, 0, sizeof(buf), buf);
    cap.stop();
    if (!KT_EXPECT_EQ(t, n, c.expect)) ktest_fail_msg(t, __FILE__, __LINE__, "case %s", c.what);
    if (c.log) KT_EXPECT_TRUE(t, cap.has(c.log));
    fake_pci_end(&fk);
  }
  // A driver may set the size of unusable VPD, within 1 to 32768.
  struct vpd_model m;
  const u8 bad[4] = {0x28, 1, 2, 3};
  struct pci_dev *dev = scan_one(&m, bad, sizeof(bad));
  KT_ASSERT_TRUE(t, dev != nullptr);
  u8 buf[8];
  cap.start();
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, 4, buf), -EIO);
  cap.stop();
  KT_EXPECT_EQ(t, pci_set_vpd_size(dev, 0), -EIO);
  KT_EXPECT_EQ(t, pci_set_vpd_size(dev, 0x8001), -EIO);
  KT_EXPECT_EQ(t, pci_set_vpd_size(dev, 3), 0);
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, 8, buf), 3);
  KT_EXPECT_MEMEQ(t, buf, bad, 3);
  fake_pci_end(&fk);
}

void t_never_completes(struct ktest *t) {
  struct vpd_model m;
  struct pci_dev *dev = scan_one(&m, standard_image, sizeof(standard_image));
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, pci_set_vpd_size(dev, 23), 0);
  m.delay = -1;
  u8 buf[4];
  cap.start();
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, 4, buf), -ETIMEDOUT);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("VPD access failed.  This is likely a firmware bug on this device."), 1u);
  // The access left in flight is waited for first: once it completes the
  // next read goes on.
  m.delay = 2;
  m.pending = 3;
  m.started = jiffies;
  int starts = m.starts;
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 4, 4, buf), 4);
  KT_EXPECT_MEMEQ(t, buf, standard_image + 4, 4);
  KT_EXPECT_EQ(t, m.starts, starts + 1);
  fake_pci_end(&fk);
}

void t_no_capability(struct ktest *t) {
  fake_pci_begin(&fk);
  fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0002, 0x020000, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
  u8 buf[4];
  KT_EXPECT_TRUE(t, dev->vpd == nullptr);
  KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, 4, buf), -ENODEV);
  KT_EXPECT_EQ(t, pci_write_vpd(dev, 0, 4, buf), -ENODEV);
  KT_EXPECT_EQ(t, pci_set_vpd_size(dev, 4), -ENODEV);
  fake_pci_end(&fk);
}

void t_find_tag_and_keyword(struct ktest *t) {
  const u8 *img = standard_image;
  unsigned int len = sizeof(standard_image);
  struct tag_case {
    const u8 *buf;
    unsigned int off, len;
    u8 tag;
    int expect;
  };
  const u8 end_first[] = {0x78, 0x90, 0, 0};
  const u8 cut_header[] = {0x90, 0x01};
  const u8 small_item[] = {0x22, 0xaa, 0xbb, 0x90, 0, 0};
  const tag_case tags[] = {
      {img, 0, len, PCI_VPD_LRDT_ID_STRING, 0},
      {img, 0, len, PCI_VPD_LRDT_RO_DATA, 7},
      {img, 0, len, PCI_VPD_SRDT_END, 22},
      {img, 0, len, PCI_VPD_LRDT_RW_DATA, -ENOENT},
      {img, 7, len, PCI_VPD_LRDT_ID_STRING, -ENOENT},
      {img, 0, 22, PCI_VPD_SRDT_END, -ENOENT},
      {end_first, 0, 4, PCI_VPD_LRDT_RO_DATA, -ENOENT},
      {cut_header, 0, 2, PCI_VPD_LRDT_RO_DATA, -ENOENT},
      {small_item, 0, 6, PCI_VPD_LRDT_RO_DATA, 3},
      {small_item, 0, 6, 0x20, 0},
  };
  for (const tag_case &c : tags) KT_EXPECT_EQ(t, pci_vpd_find_tag(c.buf, c.off, c.len, c.tag), c.expect);
  // Keywords inside the read-only section (its data starts after the 3-byte header).
  unsigned int ro = 7 + PCI_VPD_LRDT_TAG_SIZE, ro_len = 12;
  KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(img, ro, ro_len, "PN"), 10);
  KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(img, ro, ro_len, "SN"), 15);
  KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(img, ro, ro_len, "V0"), -ENOENT);
  KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(img, ro, 5, "SN"), -ENOENT);
}

// Function 1 of an Intel Ethernet slot reads function 0's VPD when both are
// the same device, and its own otherwise.
void t_function0_access(struct ktest *t) {
  const u8 own[] = {0x82, 3, 0, 'o', 'w', 'n', 0x78};
  const u8 f0_image[] = {0x82, 2, 0, 'f', '0', 0x78};
  struct case_ {
    u16 f1_device;
    const u8 *expect;
    size_t len;
  };
  const case_ cases[] = {{0x10d3, f0_image, sizeof(f0_image)}, {0x10d4, own, sizeof(own)}};
  for (const case_ &c : cases) {
    struct vpd_model m0, m1;
    fake_pci_begin(&fk);
    vpd_fn(&m0, PCI_DEVFN(2, 0), 0x8086, 0x10d3, f0_image, sizeof(f0_image));
    vpd_fn(&m1, PCI_DEVFN(2, 1), 0x8086, c.f1_device, own, sizeof(own));
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *f1 = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 1));
    KT_ASSERT_TRUE(t, f1 != nullptr);
    KT_EXPECT_EQ(t, !!(f1->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0), c.expect == f0_image);
    u8 buf[16] = {};
    KT_EXPECT_EQ(t, pci_read_vpd(f1, 0, sizeof(buf), buf), (ssize_t)c.len);
    KT_EXPECT_MEMEQ(t, buf, c.expect, c.len);
    fake_pci_end(&fk);
  }
}

// Drivers read, write and parse VPD through exported calls.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(pci_read_vpd), KTEST_EXPORT(pci_write_vpd), KTEST_EXPORT(pci_set_vpd_size),
      KTEST_EXPORT(pci_vpd_find_tag), KTEST_EXPORT(pci_vpd_find_info_keyword)
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_read_write),     KTEST_CASE(t_size_from_tags),       KTEST_CASE(t_never_completes),
    KTEST_CASE(t_no_capability),  KTEST_CASE(t_find_tag_and_keyword), KTEST_CASE(t_function0_access),
    KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(pci_vpd, cases);
