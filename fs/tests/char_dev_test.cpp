// Tests of character devices: region conflicts and limits, dynamic majors,
// regions crossing a major, the /proc/devices lines, and opening a node:
// the driver's operations installed, an unbound number asking for its
// module, a cdev gone; and a node made with mknod on the toy filesystem,
// opened and read through the calls.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kmod.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/refcount.h"
#include "nolvo/namei.h"
#include "nolvo/stat.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../inode_internal.h"
#include "call_scene.h"

namespace {

// The /proc/devices lines of one major.
void major_lines(unsigned int major, char *buf, size_t size) {
  ktest_seq_show(buf, size, [major](struct seq_file *s) { chrdev_show_major(s, major); });
}

unsigned int opens;
int kt_open(struct inode *inode, struct file *file) {
  opens++;
  return 0;
}
const struct file_ops kt_fops = {.open = kt_open};

// A driver whose open and read are seen: it remembers the minor it was opened on.
constexpr char node_data[] = "ktnode data";
unsigned int node_opens, node_minor;
int node_open(struct inode *inode, struct file *file) {
  node_opens++;
  node_minor = MINOR(inode->i_rdev);
  return 0;
}
ssize_t node_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  return simple_read_from_buffer(buf, count, pos, node_data, sizeof(node_data));
}
const struct file_ops node_fops = {.read = node_read, .open = node_open};

char requested[2][32];
unsigned int nrequests;
int request_answer;
int note_request(const char *name) {
  if (nrequests < 2) strscpy(requested[nrequests], name, sizeof(requested[0]));
  nrequests++;
  return request_answer;
}

// A character inode of its own (no filesystem) and a file as the open path leaves it.
struct node {
  struct inode inode;
  struct file file;
  void init(dev_t rdev) {
    memset(this, 0, sizeof(*this));
    inode.i_mode = S_IFCHR | 0600;
    inode.i_rdev = rdev;
    INIT_LIST_HEAD(&inode.i_devices);
    inode.i_mapping = &inode.i_data;
    file.f_op = &chrdev_default_file_ops;
  }
};

} // namespace

static void t_regions(struct ktest *t) {
  dev_t d1, d2;
  KT_ASSERT_EQ(t, alloc_chrdev_region(&d1, 0, 1, "ktdyn1"), 0);
  KT_ASSERT_EQ(t, alloc_chrdev_region(&d2, 0, 1, "ktdyn2"), 0);
  KT_EXPECT_LE(t, MAJOR(d1), 254u);
  KT_EXPECT_EQ(t, MAJOR(d2), MAJOR(d1) - 1);
  unregister_chrdev_region(d1, 1);
  unregister_chrdev_region(d2, 1);

  static const struct {
    unsigned int major, minor, count;
    int ret;
  } steps[] = {
      {300, 0, 10, 0},
      {300, 10, 10, 0},
      {300, 5, 10, -EBUSY},
      {300, 19, 1, -EBUSY},
      {512, 0, 1, -EINVAL},
  };
  ktest_capture_buffer<1024> cap;
  cap.start();
  for (const auto &s : steps)
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(s.major, s.minor), s.count, "ktreg"), s.ret);
  // One reservation may not pass the end of a major.
  KT_EXPECT_EQ(t, alloc_chrdev_region(&d1, 0xffff0, 0x20, "ktreg"), -EINVAL);
  // Counts and first minors far past a major's end are refused too, not wrapped into range.
  KT_EXPECT_EQ(t, alloc_chrdev_region(&d1, 0, 0x80000000u, "ktreg"), -EINVAL);
  KT_EXPECT_EQ(t, alloc_chrdev_region(&d1, 0, 0xffffffffu, "ktreg"), -EINVAL);
  KT_EXPECT_EQ(t, __register_chrdev(302, 0, 0x80000000u, "ktreg", &kt_fops), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("CHRDEV \"ktreg\" major requested (512) is greater than the maximum (511)"));
  KT_EXPECT_TRUE(t, cap.has("CHRDEV \"ktreg\" minor range requested (1048560-1048591) is out of range of maximum "
                            "range (0-1048575) for a single major"));
  char lines[128];
  major_lines(300, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "300 ktreg\n300 ktreg\n");
  // A count that differs from the registration leaves the region.
  unregister_chrdev_region(MKDEV(300, 0), 5);
  major_lines(300, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "300 ktreg\n300 ktreg\n");
  unregister_chrdev_region(MKDEV(300, 0), 10);
  unregister_chrdev_region(MKDEV(300, 10), 10);
  major_lines(300, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "");

  // Across a major boundary: one record per major.
  KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(301, 0xffffe), 4, "ktcross"), 0);
  major_lines(301, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "301 ktcross\n");
  major_lines(302, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "302 ktcross\n");
  unregister_chrdev_region(MKDEV(301, 0xffffe), 4);
  major_lines(302, lines, sizeof(lines));
  KT_EXPECT_STREQ(t, lines, "");
}

static void t_open_node(struct ktest *t) {
  int major = __register_chrdev(0, 0, 4, "ktchar", &kt_fops);
  KT_ASSERT_GE(t, major, 1);
  struct node *n = (struct node *)kzalloc(sizeof(*n), GFP_KERNEL);
  n->init(MKDEV(major, 2));
  opens = 0;
  KT_EXPECT_EQ(t, chrdev_file_open(&n->inode, &n->file), 0);
  KT_EXPECT_TRUE(t, n->file.f_op == &kt_fops);
  KT_EXPECT_EQ(t, opens, 1u);
  struct cdev *cached = n->inode.i_cdev;
  KT_ASSERT_TRUE(t, cached != nullptr);
  // A second open uses the cached object.
  n->file.f_op = &chrdev_default_file_ops;
  KT_EXPECT_EQ(t, chrdev_file_open(&n->inode, &n->file), 0);
  KT_EXPECT_TRUE(t, n->inode.i_cdev == cached);
  KT_EXPECT_EQ(t, opens, 2u);
  // The final releases of both files.
  cdev_unpin(cached);
  cdev_unpin(cached);
  cdev_forget_inode(&n->inode);
  __unregister_chrdev(major, 0, 4, "ktchar");

  // Gone: the number reaches the base entry, which asks for the module.
  static const struct {
    int answer;
    unsigned int requests;
  } asks[] = {{0, 1}, {1, 2}};
  request_module_hook = note_request;
  for (const auto &a : asks) {
    n->init(MKDEV(major, 2));
    nrequests = 0;
    request_answer = a.answer;
    KT_EXPECT_EQ(t, chrdev_file_open(&n->inode, &n->file), -ENXIO);
    KT_EXPECT_EQ(t, nrequests, a.requests);
    char want[32];
    snprintf(want, sizeof(want), "char-major-%d-2", major);
    KT_EXPECT_STREQ(t, requested[0], want);
    if (a.requests == 2) {
      snprintf(want, sizeof(want), "char-major-%d", major);
      KT_EXPECT_STREQ(t, requested[1], want);
    }
  }
  request_module_hook = nullptr;
  KT_EXPECT_EQ(t, opens, 2u);

  // Number 0 cannot be bound.
  struct cdev c;
  cdev_init(&c, &kt_fops);
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, cdev_add(&c, 0, 1), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  kfree(n);
}

namespace {

enum : long { NR_READ = 3, NR_OPEN = 5, NR_MKNOD = 14, NR_MKNODAT = 297 };
// A minor above 8 bits, so the call's encoding of the number matters.
constexpr dev_t NODE_DEV = MKDEV(303, 0x1234), UNBOUND_DEV = MKDEV(303, 0x1235);

void mknod_open_calls(struct ktest *t, call_scene::scene &s) {
  using task_test::syscall;
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, s.str("/c"), S_IFCHR | 0600, new_encode_dev(NODE_DEV)), 0);
  KT_ASSERT_EQ(t, syscall(NR_MKNODAT, (unsigned long)AT_FDCWD, s.str("/x"), S_IFCHR | 0600,
                          new_encode_dev(UNBOUND_DEV)), 0);
  long fd = syscall(NR_OPEN, s.str("/c"), O_RDONLY, 0);
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, node_opens, 1u);
  KT_EXPECT_EQ(t, node_minor, MINOR(NODE_DEV));
  KT_EXPECT_TRUE(t, call_scene::file_at((int)fd)->f_op == &node_fops);
  unsigned long buf = s.area(64);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, buf, 64), (long)sizeof(node_data));
  KT_EXPECT_STREQ(t, &s.at<char>(buf), node_data);
  // Nothing is bound to the neighbouring number (and no module answers for it).
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/x"), O_RDONLY, 0), (long)-ENXIO);

  // A no-devices mount still takes the node; opening one there is refused
  // before the driver is reached.
  s.mnt->mnt_flags |= mnt_nodev;
  KT_EXPECT_EQ(t, syscall(NR_MKNOD, s.str("/n"), S_IFCHR | 0600, new_encode_dev(NODE_DEV)), 0);
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/n"), O_RDONLY, 0), (long)-EACCES);
  KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/c"), O_RDONLY, 0), (long)-EACCES);
  s.mnt->mnt_flags &= ~mnt_nodev;
  KT_EXPECT_EQ(t, node_opens, 1u);
}

} // namespace

static void t_mknod_node(struct ktest *t) {
  KT_ASSERT_EQ(t, register_chrdev_region(NODE_DEV, 1, "ktnode"), 0);
  struct cdev *c = cdev_alloc();
  if (KT_EXPECT_TRUE(t, c != nullptr)) {
    c->ops = &node_fops;
    if (KT_EXPECT_EQ(t, cdev_add(c, NODE_DEV, 1), 0)) {
      node_opens = 0;
      {
        call_scene::scene s(t);
        if (KT_EXPECT_TRUE(t, s)) mknod_open_calls(t, s);
      }
      // The closed file gave its pin back: only the registration holds the object.
      KT_EXPECT_EQ(t, refcount_read(&c->kobj.refcount), 1u);
      cdev_del(c);
    } else {
      kobject_put(&c->kobj);
    }
  }
  unregister_chrdev_region(NODE_DEV, 1);
}

static const struct ktest_case char_dev_cases[] = {
    KTEST_CASE(t_regions),
    KTEST_CASE(t_open_node),
    KTEST_CASE(t_mknod_node),
};
KTEST_SUITE(char_dev, char_dev_cases);
