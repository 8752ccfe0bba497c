// The resource trees: claiming, inserting with adoption, releasing,
// adjusting and allocating nodes, busy regions, the memory questions and
// walkers over a memory tree of the test's own, the start-up words, and the
// /proc text.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fs.h"
#include "../../drivers/base/tests/device_fixture.h"

// Builds small resource trees from nodes mostly on the stack, runs the tree operations on them and
// compares links, bounds and printed text with fixed expectations. Siblings are kept in address
// order below their parent, and a range is either free, inside a child or in conflict with one.
// Most tests have a private root; the others work on the kernel's own memory and port trees or
// settings and must put back what they change. Steps within a test build on the tree left by the
// earlier ones, so reordering them changes the expected values.
int iomem_option_setup(char *str);
int reserve_option_setup(char *str);

namespace {

// Both bounds are inclusive, so 0x3f8-0x3ff is eight ports. The null links mean the node is in no
// tree yet. Trees link nodes by address, so a node has to be in its final place before it is
// requested or inserted.
struct resource node(resource_size_t start, resource_size_t end, const char *name, unsigned long flags = 0) {
  return {start, end, name, flags, 0, nullptr, nullptr, nullptr};
}

struct resource io_root() { return node(0, 0xffff, "test IO", IORESOURCE_IO); }

// The names of a node's children, in order, separated by spaces.
void child_names(const struct resource *r, char *buf, size_t size) {
  // scnprintf returns the number of characters actually stored, so len stays below size and a list
  // that is too long is cut but still terminated.
  size_t len = 0;
  buf[0] = 0;
  for (const struct resource *c = r->child; c; c = c->sibling)
    len += scnprintf(buf + len, size - len, "%s%s", len ? " " : "", c->name);
}

void t_request_conflicts(struct ktest *t) {
  struct resource root = io_root();
  struct resource a = node(0x3f8, 0x3ff, "serial"), b = node(0x3f8, 0x3ff, "again");
  struct resource c = node(0x3fc, 0x400, "overlap"), d = node(0x2f8, 0x2ff, "before");
  KT_EXPECT_EQ(t, request_resource(&root, &a), 0);
  // resource_claim_child returns the node that is in the way, where request_resource reports only
  // -EBUSY.
  KT_EXPECT_EQ(t, resource_claim_child(&root, &b), &a);
  KT_EXPECT_EQ(t, request_resource(&root, &b), -EBUSY);
  KT_EXPECT_EQ(t, resource_claim_child(&root, &c), &a);
  KT_EXPECT_EQ(t, request_resource(&root, &d), 0);
  // Outside the root or empty: the root itself is in the way.
  struct resource outside = node(0xfff0, 0x10000, "outside"), empty = node(0x10, 0xf, "empty");
  // 0xfff0-0x10000 passes the root's end by one port, and 0x10-0xf has its end below its start.
  KT_EXPECT_EQ(t, resource_claim_child(&root, &outside), &root);
  KT_EXPECT_EQ(t, resource_claim_child(&root, &empty), &root);
  char names[64];
  child_names(&root, names, sizeof(names));
  // The node at 0x2f8 was added last but comes first, because children are ordered by address.
  KT_EXPECT_STREQ(t, names, "before serial");
  KT_EXPECT_EQ(t, release_resource(&a), 0);
  // A node that is no longer linked cannot be released a second time.
  KT_EXPECT_EQ(t, release_resource(&a), -EINVAL);
  KT_EXPECT_EQ(t, request_resource(&root, &b), 0);
}

void t_insert_adopts(struct ktest *t) {
  struct resource root = io_root();
  struct resource lo = node(0x1000, 0x10ff, "lo"), hi = node(0x1800, 0x18ff, "hi"), far = node(0x3000, 0x30ff, "far");
  struct resource bus = node(0x1000, 0x1fff, "bus");
  KT_ASSERT_EQ(t, request_resource(&root, &lo), 0);
  KT_ASSERT_EQ(t, request_resource(&root, &hi), 0);
  KT_ASSERT_EQ(t, request_resource(&root, &far), 0);
  // 0x1000-0x1fff covers lo and hi whole and does not touch far, so bus takes their place in the
  // root and they move below it.
  KT_EXPECT_EQ(t, insert_resource(&root, &bus), 0);
  char names[64];
  child_names(&root, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "bus far");
  child_names(&bus, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "lo hi");
  KT_EXPECT_EQ(t, lo.parent, &bus);
  KT_EXPECT_EQ(t, hi.parent, &bus);
  // hi used to be followed by far. That link must be cut, or a walk over the children of bus would
  // run on into the root's list.
  KT_EXPECT_TRUE(t, hi.sibling == nullptr);

  struct insert_case {
    resource_size_t start, end;
    const char *name;
    const struct resource *conflict;  // null: inserted
    const struct resource *parent;
  };
  // One node for each case, because the tree keeps pointing at those that were inserted; reusing a
  // single node would overwrite links in use.
  static struct resource inserted[4];
  const insert_case cases[] = {
      {0x1f00, 0x20ff, "across", &bus, nullptr},    // partly over a child
      {0x1040, 0x11ff, "half lo", &lo, nullptr},    // partly over a grandchild
      {0x1200, 0x12ff, "gap", nullptr, &bus},       // a gap inside bus: descends
      {0x1800, 0x18ff, "same as hi", nullptr, &bus},  // identical: takes hi as its child
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    inserted[i] = node(cases[i].start, cases[i].end, cases[i].name);
    // The node reported is the one actually crossed, at whatever depth: 0x1040-0x11ff fits inside
    // bus but runs past the end of lo at 0x10ff, so lo is returned and not bus.
    KT_EXPECT_EQ(t, resource_insert_adopting(&root, &inserted[i]), cases[i].conflict);
    KT_EXPECT_EQ(t, inserted[i].parent, cases[i].parent);
  }
  child_names(&bus, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "lo gap same as hi");
  KT_EXPECT_EQ(t, hi.parent, &inserted[3]);

  // Removing bus leaves its children in its place; releasing takes a subtree.
  KT_EXPECT_EQ(t, remove_resource(&bus), 0);
  child_names(&root, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "lo gap same as hi far");
  KT_EXPECT_EQ(t, lo.parent, &root);
  KT_EXPECT_EQ(t, release_resource(&inserted[3]), 0);
  child_names(&root, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "lo gap far");
  // Only the top of the subtree is unlinked from the root. hi still hangs below the released node
  // and is out of the tree with it.
  KT_EXPECT_EQ(t, hi.parent, &inserted[3]);
}

void t_insert_expanding_and_split(struct ktest *t) {
  ktest_capture_buffer<1024> log;
  struct resource root = io_root();
  struct resource a = node(0x100, 0x1ff, "a"), b = node(0x180, 0x2ff, "b");
  KT_ASSERT_EQ(t, request_resource(&root, &a), 0);
  log.start();
  // 0x180-0x2ff and 0x100-0x1ff cross without either containing the other. Lowering the start of b
  // to 0x100 makes it cover a, which it can then adopt.
  resource_insert_expanding(&root, &b);
  log.stop();
  KT_EXPECT_EQ(t, b.start, 0x100u);
  KT_EXPECT_EQ(t, b.end, 0x2ffu);
  KT_EXPECT_EQ(t, a.parent, &b);
  KT_EXPECT_TRUE(t, log.has("Expanded resource b due to conflict with a\n"));
  resource_insert_expanding(&root, &b);  // already linked: left alone
  KT_EXPECT_EQ(t, b.parent, &root);

  // A reservation split around b: the pieces before and after it.
  reserve_region_with_split(&root, 0x80, 0x37f, "buffer");
  char names[64];
  child_names(&root, names, sizeof(names));
  KT_EXPECT_STREQ(t, names, "buffer b buffer");
  struct resource *first = root.child, *last = b.sibling;
  // 0x80-0x37f with 0x100-0x2ff taken out leaves 0x80-0xff and 0x300-0x37f.
  KT_EXPECT_EQ(t, first->end, 0xffu);
  KT_EXPECT_EQ(t, last->start, 0x300u);
  KT_EXPECT_EQ(t, last->end, 0x37fu);
  // The call passes no flags: the pieces have the root's I/O type and are marked busy.
  KT_EXPECT_EQ(t, last->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
  // The two pieces are heap nodes, so they are unlinked before they are freed; otherwise the tree
  // would point at freed memory.
  release_resource(first);
  release_resource(last);
  kfree(first);
  kfree(last);
}

void t_adjust(struct ktest *t) {
  struct resource root = io_root();
  struct resource a = node(0x100, 0x1ff, "a"), b = node(0x400, 0x4ff, "b"), c = node(0x800, 0x8ff, "c");
  struct resource child = node(0x440, 0x47f, "child");
  request_resource(&root, &a);
  request_resource(&root, &b);
  request_resource(&root, &c);
  // The child at 0x440-0x47f limits how far b can shrink, as a and c limit how far it can grow.
  request_resource(&b, &child);
  struct adjust_case {
    resource_size_t start, size;
    int result;
  };
  // A successful row changes b for the rows after it. The end is start + size - 1: 0x200 with
  // 0x600 ends at 0x7ff, just below c, while 0x400 with 0x401 ends at 0x800, the first port of c.
  const adjust_case cases[] = {
      {0x200, 0x600, 0},          // grows into both gaps
      {0x1ff, 0x300, -EBUSY},     // back into a
      {0x400, 0x401, -EBUSY},     // reaches c
      {0x450, 0x100, -EBUSY},     // drops the child
      {0x440, 0x40, 0},           // shrinks onto the child
      {0x440, 0, -EBUSY},         // empty
      {0xfff0, 0x20, -EBUSY},     // past the parent
  };
  for (const adjust_case &ac : cases) {
    // Bounds before the call, since a refused change must leave b exactly as the previous rows
    // made it.
    resource_size_t s = b.start, e = b.end;
    KT_EXPECT_EQ(t, adjust_resource(&b, ac.start, ac.size), ac.result);
    if (ac.result == 0) {
      KT_EXPECT_EQ(t, b.start, ac.start);
      KT_EXPECT_EQ(t, b.end, ac.start + ac.size - 1);
    } else {
      KT_EXPECT_EQ(t, b.start, s);
      KT_EXPECT_EQ(t, b.end, e);
    }
  }
}

// Rounds the start of the offered range up to a multiple of 0x100 and ignores the other arguments:
// 0x1801 + 0xff is 0x1900, with no low bits left to clear.
resource_size_t align_up_0x100(void *, const struct resource *avail, resource_size_t, resource_size_t) {
  return (avail->start + 0xff) & ~0xffu;
}

void t_allocate(struct ktest *t) {
  struct resource root = io_root();
  struct resource low = node(0, 0xfff, "low"), mid = node(0x2000, 0x2fff, "mid");
  request_resource(&root, &low);
  request_resource(&root, &mid);
  struct resource r1 = node(0, 0, "r1", IORESOURCE_IO), r2 = node(0, 0, "r2", IORESOURCE_IO);
  struct resource mem = node(0, 0, "mem", IORESOURCE_MEM), r3 = node(0, 0, "r3", IORESOURCE_IO);
  // After the node come the size, the lowest start, the highest end and the alignment. The first
  // gap lies between low and mid, 0x1000-0x1fff, and its start is already aligned.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r1, 0x800, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, r1.start, 0x1000u);
  KT_EXPECT_EQ(t, r1.end, 0x17ffu);
  // The 0x800 ports left at 0x1800 would be enough, but 0x1800 is no multiple of 0x1000. The next
  // aligned free start is behind mid, at 0x3000.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r2, 0x800, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, r2.start, 0x3000u);
  // Another type than the root's, or no gap inside the window.
  KT_EXPECT_EQ(t, allocate_resource(&root, &mem, 0x10, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
  // Inside the window only 0x1800-0x1fff is free, which is 0x800 ports and less than the 0x900
  // asked for.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r3, 0x900, 0x1000, 0x1fff, 1, nullptr, nullptr), -EBUSY);
  // The alignment callback picks the start inside the gap at 0x1800.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r3, 0x10, 0x1801, 0x1fff, 1, align_up_0x100, nullptr), 0);
  KT_EXPECT_EQ(t, r3.start, 0x1900u);
  // A node already in the tree grows in place, or moves when it cannot.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r1, 0x900, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
  // r1 can keep its start because the new end, 0x18ff, stops just below r3 at 0x1900.
  KT_EXPECT_EQ(t, r1.start, 0x1000u);
  KT_EXPECT_EQ(t, r1.end, 0x18ffu);
  KT_EXPECT_EQ(t, allocate_resource(&root, &r2, 0x2000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, r2.start, 0x3000u);
  KT_EXPECT_EQ(t, r2.end, 0x4fffu);
  struct resource r2child = node(0x3000, 0x30ff, "r2child");
  request_resource(&r2, &r2child);
  // With a child it may only change where it stands.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r2, 0x1000, 0x8000, 0xffff, 0x1000, nullptr, nullptr), -EBUSY);
  release_resource(&r2child);
  // The same request as before the child was released; now r2 may leave 0x3000 for the lowest
  // start in the window.
  KT_EXPECT_EQ(t, allocate_resource(&root, &r2, 0x1000, 0x8000, 0xffff, 0x1000, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, r2.start, 0x8000u);
  KT_EXPECT_EQ(t, r2.parent, &root);
  // The alignment a resource asks for: its size, its start, or none.
  struct resource by_size = node(0x1000, 0x1fff, "by_size", IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
  struct resource by_start = node(0x800, 0x8ff, "by_start", IORESOURCE_MEM | IORESOURCE_STARTALIGN);
  struct resource unaligned = node(0x1000, 0x1fff, "unaligned", IORESOURCE_MEM);
  // 0x1000-0x1fff spans 0x1000. by_start spans only 0x100, so the 0x800 expected for it can come
  // only from its start.
  KT_EXPECT_EQ(t, resource_alignment(&by_size), 0x1000u);
  KT_EXPECT_EQ(t, resource_alignment(&by_start), 0x800u);
  KT_EXPECT_EQ(t, resource_alignment(&unaligned), 0u);
}

void t_busy_regions(struct ktest *t) {
  ktest_capture_buffer<1024> log;
  struct resource root = io_root();
  struct resource bus = node(0x300, 0x3ff, "bus", IORESOURCE_IO);
  request_resource(&root, &bus);
  // Regions are given as start and length: 0x3f8 with 8 is 0x3f8-0x3ff.
  struct resource *r = __request_region(&root, 0x3f8, 8, "serial", 0);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_EQ(t, r->parent, &bus);  // descended into the non-busy node
  KT_EXPECT_EQ(t, r->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
  KT_EXPECT_TRUE(t, __request_region(&root, 0x3f8, 8, "serial again", 0) == nullptr);
  // A busy node is not descended into, so even a range lying wholly inside it is refused.
  KT_EXPECT_TRUE(t, __request_region(&root, 0x3fc, 2, "inside", 0) == nullptr);
  // The wrong size frees nothing.
  log.start();
  // Four ports from 0x3f8 end at 0x3fb, and a release must match the start and the length of a
  // region exactly.
  __release_region(&root, 0x3f8, 4);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Trying to free nonexistent resource <00000000000003f8-00000000000003fb>\n"));
  KT_EXPECT_EQ(t, bus.child, r);
  log.start();
  __release_region(&root, 0x3f8, 8);
  log.stop();
  KT_EXPECT_FALSE(t, log.has("nonexistent"));
  KT_EXPECT_TRUE(t, bus.child == nullptr);
  // The flags take the parent's type and system-RAM bit.
  struct resource ram = node(0, 0xfffff, "ram", IORESOURCE_SYSTEM_RAM);
  struct resource *m = __request_region(&ram, 0x1000, 0x1000, "driver", IORESOURCE_EXCLUSIVE);
  KT_ASSERT_TRUE(t, m != nullptr);
  // The caller passed only the exclusive flag; the system-RAM bits come from ram, and the busy bit
  // is added to every region requested here.
  KT_EXPECT_EQ(t, m->flags, (unsigned long)(IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE | IORESOURCE_BUSY));
  __release_region(&ram, 0x1000, 0x1000);

  // Managed regions go with the device.
  auto *td = device_fixture::test_device_new();
  KT_ASSERT_TRUE(t, td != nullptr);
  device_initialize(&td->dev);
  KT_EXPECT_TRUE(t, __devm_request_region(&td->dev, &root, 0x3f8, 8, "managed") != nullptr);
  KT_EXPECT_TRUE(t, __devm_request_region(&td->dev, &root, 0x3f8, 8, "twice") == nullptr);
  // Shares only ports 0x3f8 and 0x3f9 with the managed region, which is enough for a conflict.
  struct resource clash = node(0x3f0, 0x3f9, "clash", IORESOURCE_IO);
  log.start();
  KT_EXPECT_EQ(t, devm_request_resource(&td->dev, &bus, &clash), -EBUSY);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("resource collision: [io  0x03f0-0x03f9] conflicts with managed [io  0x03f8-0x03ff]\n"));
  // Releases what was recorded for the device, with no explicit call for the region. It has to
  // happen while root and bus, which are on the stack, still exist.
  devres_unwind_device(&td->dev);
  KT_EXPECT_TRUE(t, bus.child == nullptr);
  put_device(&td->dev);
}

// The memory root with the test's own top-level nodes for the duration.
struct iomem_borrowed {
  // The member initializer runs before the constructor's body, so the real children are saved
  // before the link is cleared. The destructor restores them on an early return as well. Until
  // then lookups through the memory root do not see the real map.
  struct resource *saved = iomem_resource.child;
  iomem_borrowed() { iomem_resource.child = nullptr; }
  ~iomem_borrowed() { iomem_resource.child = saved; }
};

// Text gathered over the callbacks of one walk; clearing the whole struct also resets len and so
// starts a new record.
struct piece_log {
  char text[160];
  size_t len;
};

// Appends the piece with inclusive bounds in hexadecimal. Returning 0 lets the walk go on.
int log_piece(struct resource *r, void *arg) {
  auto *l = (piece_log *)arg;
  l->len += scnprintf(l->text + l->len, sizeof(l->text) - l->len, "%x-%x ", r->start, r->end);
  return 0;
}

// Appends the first page frame number and the number of pages.
int log_pages(unsigned long pfn, unsigned long n, void *arg) {
  auto *l = (piece_log *)arg;
  l->len += scnprintf(l->text + l->len, sizeof(l->text) - l->len, "%lu+%lu ", pfn, n);
  return 0;
}

// A non-zero result ends the walk and becomes the walker's own result; 7 can be mistaken neither
// for success nor for a negative error code.
int stop_at_first(struct resource *, void *) { return 7; }

void t_memory_questions(struct ktest *t) {
  // Restoring the saved child list drops the test's nodes from the root all at once, which is why
  // they are not released one by one.
  iomem_borrowed borrow;
  KT_EXPECT_EQ(t, region_intersects(0x1000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);
  struct resource ram1 = node(0x1000, 0x2fff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  struct resource dev = node(0x3000, 0x3fff, "device", IORESOURCE_MEM);
  struct resource ram2 = node(0x4000, 0x57ff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  struct resource code = node(0x1000, 0x17ff, "Kernel code", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  struct resource nvs = node(0x8000, 0x8fff, "ACPI Non-volatile Storage", IORESOURCE_MEM | IORESOURCE_BUSY);
  // node() leaves the descriptor at 0, so it is set here, before the node is linked.
  nvs.desc = IORES_DESC_ACPI_NV_STORAGE;
  request_resource(&iomem_resource, &ram1);
  request_resource(&iomem_resource, &dev);
  request_resource(&iomem_resource, &ram2);
  request_resource(&iomem_resource, &nvs);
  request_resource(&ram1, &code);

  struct intersect_case {
    resource_size_t start;
    size_t size;
    unsigned long flags, desc;
    int result;
  };
  // 0x2f00 with 0x200 ends at 0x30ff, partly in ram1 and partly in the device, hence mixed. 0x6000
  // lies in no node and counts as disjoint too. 0x3f00-0x40ff touches the device and ram2, but
  // neither has the wanted descriptor.
  const intersect_case cases[] = {
      {0x1100, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE, REGION_INTERSECTS},
      {0x2f00, 0x200, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE, REGION_MIXED},
      {0x3100, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE, REGION_DISJOINT},
      {0x6000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE, REGION_DISJOINT},
      {0x8000, 0x10, IORESOURCE_MEM, IORES_DESC_ACPI_NV_STORAGE, REGION_INTERSECTS},
      {0x3f00, 0x200, IORESOURCE_MEM, IORES_DESC_ACPI_NV_STORAGE, REGION_DISJOINT},
  };
  for (const intersect_case &c : cases)
    KT_EXPECT_EQ(t, region_intersects(c.start, c.size, c.flags, c.desc), c.result);

  // Walkers: pieces clipped to the range, pre-order, children included.
  piece_log l = {};
  // The start cuts ram1 down to 0x1800-0x2fff and the end cuts ram2 down to 0x4000-0x4fff; the
  // device between them is not RAM.
  KT_EXPECT_EQ(t, walk_ram_ranges(0x1800, 0x4fff, &l, log_piece), 0);
  KT_EXPECT_STREQ(t, l.text, "1800-2fff 4000-4fff ");
  l = {};
  KT_EXPECT_EQ(t, walk_busy_iomem_range(0, 0xffff, &l, log_piece), 0);
  // The device is missing because it is not busy. The kernel code lies within the piece for ram1
  // and gets none of its own.
  KT_EXPECT_STREQ(t, l.text, "1000-2fff 4000-57ff 8000-8fff ");
  l = {};
  KT_EXPECT_EQ(t, walk_iomem_res_desc(IORES_DESC_ACPI_NV_STORAGE, IORESOURCE_MEM, 0, 0xffffffff, &l, log_piece), 0);
  KT_EXPECT_STREQ(t, l.text, "8000-8fff ");
  KT_EXPECT_EQ(t, walk_busy_iomem_range(0, 0xffff, nullptr, stop_at_first), 7);
  KT_EXPECT_EQ(t, walk_ram_ranges(0x3000, 0x3fff, nullptr, stop_at_first), -EINVAL);  // nothing there
  KT_EXPECT_EQ(t, walk_ram_ranges(0x2000, 0x2000, nullptr, stop_at_first), -EINVAL);  // start not below end
  l = {};
  // With pages of 0x1000 bytes, ram1 is frames 1 and 2, and ram2 fills only frame 4.
  KT_EXPECT_EQ(t, walk_system_ram_pages(0, 16, &l, log_pages), 0);
  KT_EXPECT_STREQ(t, l.text, "1+2 4+1 ");  // 0x5000-0x57ff is no whole page
  KT_EXPECT_EQ(t, page_is_ram(1), 1);
  KT_EXPECT_EQ(t, page_is_ram(3), 0);
  KT_EXPECT_EQ(t, page_is_ram(5), 0);

  // Mapping across the page span of a non-busy node is suspicious.
  ktest_capture_buffer<1024> log;
  log.start();
  // 0x3800-0x47ff starts inside the device and ends one page behind it. The next call covers the
  // device exactly and is accepted.
  KT_EXPECT_EQ(t, iomem_range_conflict_check(0x3800, 0x1000), -1);
  KT_EXPECT_EQ(t, iomem_range_conflict_check(0x3000, 0x1000), 0);
  KT_EXPECT_EQ(t, iomem_range_conflict_check(0x1800, 0x1000), 0);  // busy nodes do not count
  log.stop();
  // Three checks but one message: the two accepted ranges must stay silent.
  KT_EXPECT_EQ(t, log.count("resource sanity check: requesting [mem 0x00003800-0x000047ff], which spans more than device [mem 0x00003000-0x00003fff]\n"), 1u);

  // Exclusive pages only under "iomem=strict".
  int strict = iomem_strict;
  struct resource excl = node(0x6000, 0x6fff, "excl", IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE);
  // Added only now, so that the earlier questions could treat 0x6000 as a hole.
  request_resource(&iomem_resource, &excl);
  iomem_strict = 0;
  KT_EXPECT_EQ(t, iomem_page_is_exclusive(0x6800), 0);
  iomem_strict = 1;
  KT_EXPECT_EQ(t, iomem_page_is_exclusive(0x6800), 1);
  KT_EXPECT_EQ(t, iomem_page_is_exclusive(0x7000), 0);
  KT_EXPECT_EQ(t, iomem_page_is_exclusive(0x8000), 0);  // busy but not exclusive
  // The setting belongs to the whole kernel, so the value found at the start is put back.
  iomem_strict = strict;
}

void t_release_children(struct ktest *t) {
  struct resource root = io_root();
  struct resource a = node(0x100, 0x1ff, "a"), b = node(0x140, 0x14f, "b"), c = node(0x300, 0x30f, "c");
  request_resource(&root, &a);
  request_resource(&a, &b);
  request_resource(&root, &c);
  KT_EXPECT_EQ(t, resource_find_child_at(&root, 0x300), &c);
  // Only direct children are looked at: b starts at 0x140 but sits below a.
  KT_EXPECT_TRUE(t, resource_find_child_at(&root, 0x140) == nullptr);
  resource_release_children(&root);
  KT_EXPECT_TRUE(t, root.child == nullptr);
  KT_EXPECT_TRUE(t, a.child == nullptr);
  KT_EXPECT_TRUE(t, a.parent == nullptr);
  // Released nodes are moved to start at 0 and keep their size: 0x100-0x1ff becomes 0-0xff, and
  // the nested 0x140-0x14f becomes 0-0xf.
  KT_EXPECT_EQ(t, a.start, 0u);
  KT_EXPECT_EQ(t, a.end, 0xffu);
  KT_EXPECT_EQ(t, b.end, 0xfu);
  KT_EXPECT_EQ(t, c.end, 0xfu);
}

void t_start_up_words(struct ktest *t) {
  int strict = iomem_strict;
  struct word_case {
    const char *value;
    int strict;
  };
  // The setting is not reset between rows, so the 1 expected after the unknown word is also what
  // the row before left. With two words in one value the later one decides.
  const word_case words[] = {{"relaxed", 0}, {"strict", 1}, {"relaxed,strict", 1}, {"other", 1}};
  for (const word_case &w : words) {
    // The option function takes a writable string, so it gets a copy and not the literal.
    char buf[32];
    strscpy(buf, w.value, sizeof(buf));
    KT_EXPECT_EQ(t, iomem_option_setup(buf), 1);
    KT_EXPECT_EQ(t, iomem_strict, w.strict);
  }
  iomem_strict = strict;

  // The word acts at start-up, before host bridge windows (from ACPI) cover
  // the ports; the window over 0x100 steps aside meanwhile.
  struct resource *window = nullptr;
  for (struct resource *c = ioport_resource.child; c; c = c->sibling)
    if ((c->flags & IORESOURCE_WINDOW) && c->start <= 0x100 && c->end >= 0x10f) window = c;
  // Removing, unlike releasing, leaves the window's children in the tree; the insertion at the end
  // of the test adopts them again.
  if (window) remove_resource(window);
  // Pairs of start and length: 0x100,16 reserves 0x100-0x10f.
  char value[] = "0x100,16,0x200,0";
  KT_EXPECT_EQ(t, reserve_option_setup(value), 1);
  struct resource *r = resource_find_child_at(&ioport_resource, 0x100);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_STREQ(t, r->name, "reserved");
  KT_EXPECT_EQ(t, r->end, 0x10fu);
  KT_EXPECT_EQ(t, r->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
  KT_EXPECT_TRUE(t, request_region(0x108, 1, "taken") == nullptr);
  KT_EXPECT_TRUE(t, resource_find_child_at(&ioport_resource, 0x200) == nullptr);  // size 0: skipped
  // This is the kernel's own port tree, so the reservation has to go or these ports would stay
  // busy after the test.
  release_resource(r);
  if (window) KT_EXPECT_EQ(t, insert_resource(&ioport_resource, window), 0);
}

void t_proc_text(struct ktest *t) {
  struct resource root = io_root();
  struct resource n[7] = {node(0x0, 0xfff, "l0"),     node(0x10, 0xff, "l1"),  node(0x20, 0x7f, "l2"),
                          node(0x30, 0x6f, "l3"),     node(0x40, 0x5f, "l4"),  node(0x48, 0x57, "l5"),
                          node(0x50, 0x53, nullptr)};
  request_resource(&root, &n[0]);
  // Each node is requested from the one before it, so the parents must be linked from the outside
  // in.
  for (int i = 1; i < 7; i++) request_resource(&n[i - 1], &n[i]);
  struct resource last = node(0x2000, 0x2fff, "last");
  request_resource(&root, &last);
  char text[512];
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &root, true); });
  // Indentation grows by two spaces a level and stops after five steps, so l5 and the node below
  // it share a column. A null name is printed as <BAD>.
  KT_EXPECT_STREQ(t, text,
                  "0000-0fff : l0\n"
                  "  0010-00ff : l1\n"
                  "    0020-007f : l2\n"
                  "      0030-006f : l3\n"
                  "        0040-005f : l4\n"
                  "          0048-0057 : l5\n"
                  "          0050-0053 : <BAD>\n"
                  "2000-2fff : last\n");
  // With false as the last argument the addresses are printed as zeros, while names, order and
  // indentation stay the same.
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &root, false); });
  KT_EXPECT_TRUE(t, strstr(text, "0000-0000 : l0\n  0000-0000 : l1\n") == text);
  KT_EXPECT_TRUE(t, strstr(text, "          0000-0000 : <BAD>\n0000-0000 : last\n") != nullptr);
  struct resource mem = node(0, 0xffffffff, "mem", IORESOURCE_MEM), hole = node(0xa0000, 0xbffff, "hole");
  request_resource(&mem, &hole);
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *m) { resource_tree_show(m, &mem, true); });
  // The width follows the root's end: four digits for a root up to 0xffff, eight for this one. The
  // root itself is not printed.
  KT_EXPECT_STREQ(t, text, "000a0000-000bffff : hole\n");

  // The real trees through /proc, read with full privileges.
  struct mount *proc = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(proc));
  static char big[8192];
  KT_EXPECT_GT(t, kernfs_fixture::read_text(proc, "iomem", big, sizeof(big)), 0);
  KT_EXPECT_TRUE(t, strstr(big, " : System RAM\n") != nullptr);
  // An address other than zero shows that the reader was privileged enough to get the real values.
  KT_EXPECT_TRUE(t, strstr(big, "00100000-") != nullptr);
  // Unlike the memory tree, the port tree may be empty here; only an error fails the check.
  KT_EXPECT_GE(t, kernfs_fixture::read_text(proc, "ioports", big, sizeof(big)), 0);
  kernfs_fixture::unmount(proc);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_request_conflicts), KTEST_CASE(t_insert_adopts), KTEST_CASE(t_insert_expanding_and_split),
    KTEST_CASE(t_adjust),            KTEST_CASE(t_allocate),      KTEST_CASE(t_busy_regions),
    KTEST_CASE(t_memory_questions),  KTEST_CASE(t_release_children), KTEST_CASE(t_start_up_words),
    KTEST_CASE(t_proc_text),
};

} // namespace

KTEST_SUITE(resource, cases);
