// Misc devices: dynamic minors from 63 down and their reuse, a fixed minor
// taken twice, the /proc/misc listing newest first, and a node name apart
// from the listed name; opens through device nodes of majors 10 and 1.
#include "../../../fs/tests/call_scene.h"
#include "nolvo/ktest.h"
#include "nolvo/kdev_t.h"
#include "nolvo/stat.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/miscdevice.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

const struct file_ops test_misc_fops = {};

unsigned int misc_opens;
void *misc_open_private;
int counting_open(struct inode *inode, struct file *file) {
  misc_opens++;
  misc_open_private = file->private_data;
  return 0;
}
const struct file_ops counting_fops = {.open = counting_open};

struct misc_device make(int minor, const char *name, const char *node_name = nullptr) {
  struct misc_device m = {};
  m.minor = minor;
  m.name = name;
  m.ops = &test_misc_fops;
  m.node_name = node_name;
  return m;
}

// The /proc/misc text as a walk of the sequence operations gives it.
void show_misc(char *buf, size_t size) {
  ktest_seq_show(buf, size, [](struct seq_file *s) {
    loff_t pos = 0;
    for (void *v = misc_seq_ops.start(s, &pos); v; v = misc_seq_ops.next(s, v, &pos)) misc_seq_ops.show(s, v);
    misc_seq_ops.stop(s, nullptr);
  });
}

// Dynamic minors that devices registered at boot hold (they take the
// highest ones first).
int boot_dynamic_minors() {
  struct misc_device probe = make(MISC_DYNAMIC_MINOR, "kt_probe");
  if (misc_register(&probe)) return 64;
  int held = 63 - probe.minor;
  misc_deregister(&probe);
  return held;
}

void t_dynamic_minors(struct ktest *t) {
  const int top = 63 - boot_dynamic_minors();
  struct misc_device a = make(MISC_DYNAMIC_MINOR, "kt_dyn_a"), b = make(MISC_DYNAMIC_MINOR, "kt_dyn_b");
  KT_ASSERT_EQ(t, misc_register(&a), 0);
  KT_EXPECT_EQ(t, a.minor, top);
  KT_ASSERT_EQ(t, misc_register(&b), 0);
  KT_EXPECT_EQ(t, b.minor, top - 1);
  misc_deregister(&a);
  struct misc_device c = make(MISC_DYNAMIC_MINOR, "kt_dyn_c");
  KT_EXPECT_EQ(t, misc_register(&c), 0);
  KT_EXPECT_EQ(t, c.minor, top);
  misc_deregister(&b);
  misc_deregister(&c);
}

// All 64 dynamic minors taken: the next one is refused.
void t_dynamic_minors_exhausted(struct ktest *t) {
  const int n = 64 - boot_dynamic_minors();
  struct misc_device *devs = (struct misc_device *)kcalloc(n, sizeof(*devs), GFP_KERNEL);
  KT_ASSERT_TRUE(t, devs != nullptr);
  static char names[64][12];
  int registered = 0;
  for (int i = 0; i < n; i++) {
    snprintf(names[i], sizeof(names[i]), "kt_m%d", i);
    devs[i] = make(MISC_DYNAMIC_MINOR, names[i]);
    if (misc_register(&devs[i]) == 0) registered++;
  }
  KT_EXPECT_EQ(t, registered, n);
  struct misc_device extra = make(MISC_DYNAMIC_MINOR, "kt_extra");
  KT_EXPECT_EQ(t, misc_register(&extra), -EBUSY);
  KT_EXPECT_EQ(t, extra.minor, MISC_DYNAMIC_MINOR);
  for (int i = 0; i < n; i++)
    if (devs[i].device) misc_deregister(&devs[i]);
  kfree(devs);
}

void t_fixed_minor_and_listing(struct ktest *t) {
  struct misc_device first = make(242, "kt_nvram"), second = make(242, "kt_nvram2");
  struct misc_device hw = make(243, "kt_hw_random", "kt_hwrng");
  KT_ASSERT_EQ(t, misc_register(&first), 0);
  KT_EXPECT_EQ(t, misc_register(&second), -EBUSY);
  KT_ASSERT_EQ(t, misc_register(&hw), 0);
  KT_EXPECT_STREQ(t, dev_name(hw.device), "kt_hw_random");
  // The node is named apart; a record's mode sets the node's bits.
  u16 mode = 0600;
  char *node = hw.device->class_->devnode(hw.device, &mode);
  KT_EXPECT_STREQ(t, node ? node : "", "kt_hwrng");
  KT_EXPECT_EQ(t, mode, 0600);
  kfree(node);
  KT_EXPECT_TRUE(t, first.device->class_->devnode(first.device, &mode) == nullptr);
  static char text[1024];
  show_misc(text, sizeof(text));
  // Newest first, the minor right-aligned in three columns.
  const char *h = strstr(text, "243 kt_hw_random\n"), *n = strstr(text, "242 kt_nvram\n");
  KT_EXPECT_TRUE(t, h && n && h < n);
  misc_deregister(&hw);
  misc_deregister(&first);
  show_misc(text, sizeof(text));
  KT_EXPECT_TRUE(t, !strstr(text, "kt_nvram"));
}

// Deregistering a record that is not registered (never, or no longer)
// warns and leaves the registry as it was.
void t_deregister_unregistered(struct ktest *t) {
  struct misc_device never = make(241, "kt_never");
  misc_deregister(&never);
  struct misc_device twice = make(MISC_DYNAMIC_MINOR, "kt_twice"), keep = make(MISC_DYNAMIC_MINOR, "kt_keep");
  KT_ASSERT_EQ(t, misc_register(&keep), 0);
  KT_ASSERT_EQ(t, misc_register(&twice), 0);
  const int minor = twice.minor;
  misc_deregister(&twice);
  misc_deregister(&twice);
  static char text[1024];
  show_misc(text, sizeof(text));
  KT_EXPECT_TRUE(t, strstr(text, "kt_keep\n") != nullptr);
  KT_EXPECT_TRUE(t, !strstr(text, "kt_twice") && !strstr(text, "kt_never"));
  // The freed minor is handed out once, not twice.
  struct misc_device again = make(MISC_DYNAMIC_MINOR, "kt_again");
  KT_EXPECT_EQ(t, misc_register(&again), 0);
  KT_EXPECT_EQ(t, again.minor, minor);
  misc_deregister(&again);
  misc_deregister(&keep);
}

enum : long { NR_OPEN = 5, NR_MKNOD = 14 };

// Opening a node of major 10 reaches the registered driver's open with the
// record as private data; an unregistered minor gives -ENODEV.  Major 1
// dispatches on its table: zero gets its operations, minors without an
// entry (1, 12) give -ENXIO.
void t_open_through_nodes(struct ktest *t) {
  using task_test::syscall;
  struct misc_device m = {};
  m.minor = MISC_DYNAMIC_MINOR;
  m.name = "kt_open";
  m.ops = &counting_fops;
  KT_ASSERT_EQ(t, misc_register(&m), 0);
  misc_opens = 0;
  {
    call_scene::scene s(t);
    if (KT_EXPECT_TRUE(t, s)) {
      struct {
        const char *path;
        dev_t dev;
        long result;
      } const nodes[] = {
          {"/m", MKDEV(MISC_MAJOR, (unsigned int)m.minor), 0},
          {"/u", MKDEV(MISC_MAJOR, 140), -ENODEV},
          {"/z", MKDEV(1, 5), 0},
          {"/one", MKDEV(1, 1), -ENXIO},
          {"/twelve", MKDEV(1, 12), -ENXIO},
      };
      for (const auto &n : nodes) {
        KT_ASSERT_EQ(t, syscall(NR_MKNOD, s.str(n.path), S_IFCHR | 0600, new_encode_dev(n.dev)), 0);
        long fd = syscall(NR_OPEN, s.str(n.path), O_RDWR, 0);
        if (!KT_EXPECT_EQ(t, fd < 0 ? fd : 0, n.result)) ktest_note("node %s", n.path);
      }
      KT_EXPECT_EQ(t, misc_opens, 1u);
      KT_EXPECT_TRUE(t, misc_open_private == &m);
    }
  }
  misc_deregister(&m);
}

const struct ktest_case misc_cases[] = {
    KTEST_CASE(t_dynamic_minors),
    KTEST_CASE(t_dynamic_minors_exhausted),
    KTEST_CASE(t_fixed_minor_and_listing),
    KTEST_CASE(t_deregister_unregistered),
    KTEST_CASE(t_open_through_nodes),
};

} // namespace

KTEST_SUITE(misc_devices, misc_cases);
