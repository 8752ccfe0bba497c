// /proc/bus/pci on a made-up hierarchy: directory names, the "devices"
// line, function files read and written through user memory with the
// unprivileged limit, the ioctls and the refusals of mmap; and PCI slots:
// creation, renaming, unique names, hot-plug records and release.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/gfp.h"
#include "nolvo/io.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/pci.h"
#include "nolvo/proc_fs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "fake_pci.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

namespace kf = kernfs_fixture;

// Shared by scan_domain1() and the tests: each test builds it anew through scan_domain1() and must
// end with fake_pci_end(), which also takes the /proc entries away.
struct fake_pci fk;
constexpr unsigned long UBUF = 0x30000000;

// Gives a mount or an error pointer, from either step, so callers test with IS_ERR and later hand
// the mount to kf::unmount. The context is put whether or not fc_mount() succeeded.
struct mount *proc_mount() {
  struct fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
  if (IS_ERR(fc)) return (struct mount *)fc;
  struct mount *mnt = fc_mount(fc);
  put_fs_context(fc);
  return mnt;
}

// Runs with no capabilities while it lives.
struct unprivileged {
  struct cred *none;
  const struct cred *saved;
  // The empty capability sets go into separate credentials that override the task's own, so a
  // privileged check made inside the object's scope fails and one made after it passes again.
  unprivileged() {
    none = prepare_creds();
    none->caps_effective = none->caps_permitted = none->caps_inheritable = none->caps_ambient = 0;
    saved = override_creds(none);
  }
  // The old credentials come back first; only then is the reference to the ones just in force
  // dropped.
  ~unprivileged() {
    revert_creds(saved);
    cred_put(none);
  }
};

// Domain 1, bus 5: one function at 01.0 with a 4 KiB memory BAR and a
// 1 MiB prefetchable one.
struct fake_fn *scan_domain1() {
  // Null means the scan gave no root bus, and callers assert on that. The tests, not this helper,
  // call fake_pci_end().
  fake_pci_begin(&fk);
  fk.sysdata.domain = 1;
  struct fake_fn *fn = fake_fn_add(&fk, 5, PCI_DEVFN(1, 0), 0x1234, 0xabcd, 0x020000, 0);
  fake_bar(fn, 0, 0x1000, 0, 0xe0001000u);
  // The 0x8 is the prefetchable bit of a memory BAR. It shows up in the low digits of the
  // "devices" line, where e0100000 is printed as e0100008.
  fake_bar(fn, 2, 0x100000, 0x8, 0xe0100000u);
  // Fills the space after the 64-byte standard header with dwords that differ by offset: 0x80
  // holds 0x40302090. A read from the wrong place shows, and so does a byte that a partial write
  // should have kept.
  for (int i = 0x40; i < 0x100; i += 4) fake_write32(fn, i, 0x40302010u + (u32)i);
  struct pci_bus *root = fake_pci_scan(&fk, 5, false);
  if (!root) return nullptr;
  pci_bus_add_devices(root);  // publication makes the /proc files
  return fn;
}

struct pci_dev *domain1_dev() {
  struct pci_bus *b = pci_find_bus(1, 5);
  if (!b) return nullptr;
  struct pci_dev *dev = pci_get_slot(b, PCI_DEVFN(1, 0));
  // The lookup's reference is dropped at once, so the pointer is good only while the scanned
  // hierarchy stands, that is until fake_pci_end().
  pci_dev_put(dev);
  return dev;
}

void t_names_and_devices(struct ktest *t) {
  struct fake_fn *fn = scan_domain1();
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct pci_dev *dev = domain1_dev();
  KT_ASSERT_TRUE(t, pci_proc_ready);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_TRUE(t, dev->proc_entry != nullptr);
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  kf::expect_open(t, mnt, "bus/pci/0001:05/01.0", O_RDONLY, 0);
  // The machine's first bus is in domain 0.
  kf::expect_open(t, mnt, "bus/pci/00/00.0", O_RDONLY, 0);
  size_t size = 64 * 1024;
  char *text = (char *)kmalloc(size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, text != nullptr);
  KT_EXPECT_GT(t, kf::read_text(mnt, "bus/pci/devices", text, size), 0);
  char want[400];
  // "0508" is bus 5 and devfn 8 (slot 1, function 0). After the IRQ come seven start columns and
  // seven length columns, for six BARs and the ROM. Nothing stands between the last tab and the
  // newline, as no driver is bound.
  scnprintf(want, sizeof(want),
            "0508\t1234abcd\t%x\t        e0001000\t               0\t        e0100008\t               0"
            "\t               0\t               0\t               0\t            1000\t               0"
            "\t          100000\t               0\t               0\t               0\t               0\t\n",
            dev->irq);
  KT_EXPECT_TRUE(t, strstr(text, want) != nullptr);
  kfree(text);
  // Removal takes the file and the bus directory.
  fake_pci_end(&fk);
  // The proc mount is kept across fake_pci_end() so that the same paths can be looked up again,
  // which is why the unmount comes last here.
  kf::expect_open(t, mnt, "bus/pci/0001:05/01.0", O_RDONLY, -ENOENT);
  kf::expect_open(t, mnt, "bus/pci/0001:05", O_RDONLY, -ENOENT);
  kf::unmount(mnt);
}

void t_function_file(struct ktest *t) {
  struct fake_fn *fn = scan_domain1();
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct file *f = kf::open(mnt, "bus/pci/0001:05/01.0", O_RDWR);
  KT_ASSERT_EQ(t, PTR_ERR_OR_ZERO(f), 0);
  {
    ktest_user_window w(t, UBUF, 2);
    KT_ASSERT_TRUE(t, (bool)w);
    char __user *ubuf = (char __user *)w.user(0);
    // A kernel view of the same page that ubuf addresses from user space: the reads go through
    // ubuf and are checked through this.
    const u8 *seen = &w.obj<u8>(0);
    struct read_case {
      bool privileged;
      loff_t pos;
      size_t count;
      ssize_t expect;
    };
    // Counts are cut at the end of the file: 4 bytes at 255 give 1, and 256 gives 0. Without
    // capabilities the end is 64, so 8 bytes at 62 give 2.
    const read_case reads[] = {
        {true, 0, 4096, 256}, {true, 1, 7, 7},   {true, 0x3e, 5, 5},    {true, 255, 4, 1}, {true, 256, 4, 0},
        {false, 0, 256, 64},  {false, 62, 8, 2}, {false, 64, 4, 0},
    };
    for (const read_case &c : reads) {
      // The fill covers more than the longest read of 256 bytes, so the byte just after the data
      // can be checked for an overrun in each row.
      memset(&w.obj<u8>(0), 0xee, 512);
      loff_t pos = c.pos;
      ssize_t n;
      if (c.privileged) {
        n = f->f_op->read(f, ubuf, c.count, &pos);
      } else {
        // The file was opened with full rights, yet the read is still limited: the credentials
        // that count are those at the time of the read.
        unprivileged u;
        n = f->f_op->read(f, ubuf, c.count, &pos);
      }
      KT_EXPECT_EQ(t, n, c.expect);
      KT_EXPECT_EQ(t, pos, c.pos + (n > 0 ? n : 0));
      for (ssize_t i = 0; i < n; i++) {
        // cfg holds dwords, so offset 0x3e is taken from cfg[15] shifted right by 16.
        u8 want = (u8)(fn->cfg[(c.pos + i) / 4] >> (((c.pos + i) & 3) * 8));
        if (!KT_EXPECT_EQ(t, seen[i], want)) break;
      }
      KT_EXPECT_EQ(t, seen[n > 0 ? n : 0], 0xee);
    }
    // A user range that passes the end of user space.
    loff_t pos = 0;
    // The range starts 4 bytes below 0xc0000000 and is 8 long. Offset 0 is valid in the file, so
    // the refusal comes from the address alone.
    KT_EXPECT_EQ(t, f->f_op->read(f, (char __user *)0xbffffffcul, 8, &pos), -EINVAL);
    // Writing: an odd start, a word, dwords, a tail byte.
    const u8 bytes[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    memcpy(&w.obj<u8>(0), bytes, sizeof(bytes));
    // Seven bytes from 0x81 end at 0x88. The dword at 0x80 keeps its low byte 0x90 and takes 11 22
    // 33 above it; 44 to 77 fill the dword at 0x84.
    pos = 0x81;
    KT_EXPECT_EQ(t, f->f_op->write(f, ubuf, 7, &pos), 7);
    KT_EXPECT_EQ(t, pos, 0x88);
    KT_EXPECT_EQ(t, fake_read32(fn, 0x80), 0x33221190u);
    KT_EXPECT_EQ(t, fake_read32(fn, 0x84), 0x77665544u);
    KT_EXPECT_EQ(t, f->f_op->llseek(f, 0, SEEK_END), 256);
  }
  kf::close(f);
  kf::unmount(mnt);
  fake_pci_end(&fk);
}

void t_ioctls_and_mmap(struct ktest *t) {
  struct fake_fn *fn = scan_domain1();
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct file *f = kf::open(mnt, "bus/pci/0001:05/01.0", O_RDWR);
  KT_ASSERT_EQ(t, PTR_ERR_OR_ZERO(f), 0);
  // The controller number is the domain, which scan_domain1() set to 1.
  KT_EXPECT_EQ(t, f->f_op->ioctl(f, PCIIOC_CONTROLLER, 0), 1);
  KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x50434901, 0), -EINVAL);
  // Filled in by hand and passed straight to the file's mmap. Each call below expects an error, so
  // no mapping has to be undone.
  struct vm_area_struct vma = {};
  vma.start = 0x40000000;
  vma.end = 0x40001000;
  vma.file_pgoff = 0xe0001;  // the page of BAR 0
  {
    unprivileged u;
    // The same request gives -EPERM here and -EINVAL with capabilities, so the privilege check
    // comes before the check of the mapping kind.
    KT_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -EPERM);
  }
  // I/O-space mappings are not supported.
  KT_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -EINVAL);
  // The choice sticks to the open file: the mmap calls after it are judged as memory mappings,
  // against the BARs' address ranges.
  KT_EXPECT_EQ(t, f->f_op->ioctl(f, PCIIOC_MMAP_IS_MEM, 0), 0);
  vma.file_pgoff = 0xe0002;  // past BAR 0, below BAR 2
  KT_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -ENODEV);
  vma.file_pgoff = 0xe0000;
  KT_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -ENODEV);
  if (pat_enabled) {
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, PCIIOC_WRITE_COMBINE, 1), 0);
    vma.file_pgoff = 0xe0001;
    // BAR 0 was made without the prefetchable bit, so write combining is refused for it although
    // the page offset now matches.
    KT_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -EINVAL);
  } else {
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, PCIIOC_WRITE_COMBINE, 1), -EINVAL);
  }
  kf::close(f);
  kf::unmount(mnt);
  fake_pci_end(&fk);
}

ssize_t slot_file(struct pci_slot_record *slot, const char *name, char *buf) {
  // Calls the attribute's show routine directly, with no sysfs mount needed. The attribute array
  // ends with a null pointer; an unknown name gives -ENOENT.
  for (struct sysfs_attribute **a = slot->kobj.kind->default_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return slot->kobj.kind->sysfs_ops->show(&slot->kobj, *a, buf);
  return -ENOENT;
}

void t_slots(struct ktest *t) {
  struct fake_fn *fn = scan_domain1();
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct pci_dev *dev = domain1_dev();
  struct pci_bus *bus = dev->bus;
  char *buf = (char *)get_zeroed_page(GFP_KERNEL);  // a sysfs page
  KT_ASSERT_TRUE(t, buf != nullptr);
  struct pci_slot_record *s1 = pci_create_slot(bus, 1, "ktest-s1", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(s1));
  // Slot number 1 equals the device number of the function at 01.0, which ties the existing
  // function to the new slot.
  KT_EXPECT_TRUE(t, dev->slot == s1);
  KT_EXPECT_EQ(t, slot_file(s1, "address", buf), 11);
  KT_EXPECT_STREQ(t, buf, "0001:05:01\n");
  KT_EXPECT_GT(t, slot_file(s1, "max_bus_speed", buf), 0);
  // The same number and name: the same slot.
  struct pci_slot_record *again = pci_create_slot(bus, 1, "ktest-s1", nullptr);
  KT_EXPECT_TRUE(t, again == s1);
  // Another slot takes a name; slot 1 asked for it becomes "name-1".
  struct pci_slot_record *s2 = pci_create_slot(bus, 2, "ktest-s2", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(s2));
  // Returns the same record with one more reference, so slot 1 now has three to give back: s1,
  // again and renamed.
  struct pci_slot_record *renamed = pci_create_slot(bus, 1, "ktest-s2", nullptr);
  KT_EXPECT_TRUE(t, renamed == s1);
  KT_EXPECT_STREQ(t, kobject_name(&s1->kobj), "ktest-s2-1");
  // Both "ktest-s2" and "ktest-s2-1" are taken by now, so the suffix moves on to 2.
  struct pci_slot_record *third = pci_create_slot(bus, 3, "ktest-s2", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(third));
  KT_EXPECT_STREQ(t, kobject_name(&third->kobj), "ktest-s2-2");
  // A second hot-plug controller for one slot is refused.
  int hp1, hp2;
  // Only the addresses of hp1 and hp2 matter, as two distinct owners. Slot 2 had no controller
  // yet, so the first claim succeeds and adds a reference to s2.
  struct pci_slot_record *h = pci_create_slot(bus, 2, "ktest-s2", &hp1);
  KT_EXPECT_TRUE(t, h == s2);
  KT_EXPECT_EQ(t, PTR_ERR(pci_create_slot(bus, 2, "ktest-s2", &hp2)), -EBUSY);
  // Placeholders have no number and are always new.
  struct pci_slot_record *p1 = pci_create_slot(bus, 0xff, "ktest-ph", nullptr);
  struct pci_slot_record *p2 = pci_create_slot(bus, 0xff, "ktest-ph", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p1) && !IS_ERR(p2));
  KT_EXPECT_TRUE(t, p1 != p2);
  KT_EXPECT_EQ(t, slot_file(p2, "address", buf), 8);
  KT_EXPECT_STREQ(t, buf, "0001:05\n");
  // Each creation holds a reference; the function forgets its slot when the last goes.
  pci_destroy_slot(s1);
  pci_destroy_slot(again);
  KT_EXPECT_TRUE(t, dev->slot == s1);
  pci_destroy_slot(renamed);
  KT_EXPECT_TRUE(t, dev->slot == nullptr);
  pci_destroy_slot(s2);
  pci_destroy_slot(h);
  pci_destroy_slot(third);
  pci_destroy_slot(p1);
  pci_destroy_slot(p2);
  // An empty list shows that every successful creation above was matched by a destroy, s2 being
  // released once more through h. This has to be checked before fake_pci_end() takes the bus down.
  KT_EXPECT_TRUE(t, list_empty(&bus->slot_list));
  free_pages((unsigned long)buf, 0);
  fake_pci_end(&fk);
}

// Slot drivers register their slots through exported calls.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(pci_create_slot), KTEST_EXPORT(pci_destroy_slot)
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_names_and_devices),
    KTEST_CASE(t_function_file),
    KTEST_CASE(t_ioctls_and_mmap),
    KTEST_CASE(t_slots),
    KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(pci_proc, cases);
