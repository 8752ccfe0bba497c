// Dynamic debug: the control file in debugfs, and the network-device print
// routine's name and registration-state texts.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/dynamic_debug.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/open.h"
#include "nolvo/printk.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "net/netdevice.h"
#include "../../fs/debugfs/debugfs_internal.h"

namespace {

// Reused by each capture in t_netdev_dbg, so its text must be checked before the next capture
// begins.
char capture_buf[4096];
struct ktest_capture capture;

const char dd_mod[] = "dd_test";
const char dd_empty[] = "dd_empty";
// Both sites share module and file and differ in function, format and line, so a query on a line
// range can pick out one of them.
struct dyndbg_descriptor dd_sites[] = {
    {dd_mod, "dd_alpha", "lib/dd_test.c", "alpha %d\n", 11, 0},
    {dd_mod, "dd_beta", "lib/dd_test.c", "beta\n", 22, 0},
};

// Opens debugfs's dynamic_debug/control.
struct file *open_control(int flags) {
  struct dentry *dir = debugfs_lookup("dynamic_debug", nullptr);
  // Null and error pointers both become -ENOENT, so callers need only IS_ERR.
  if (IS_ERR_OR_NULL(dir)) return (struct file *)ERR_PTR(-ENOENT);
  struct dentry *d = debugfs_lookup("control", dir);
  // The directory reference is needed only for the lookup of its child.
  dput(dir);
  if (IS_ERR_OR_NULL(d)) return (struct file *)ERR_PTR(-ENOENT);
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, flags, current_cred());
  dput(d);
  return f;
}

// The whole text of the control file into buf, or a negative error.
ssize_t read_control(struct ktest *t, char *buf, size_t size) {
  struct file *f = open_control(O_RDONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t total = 0;
  {
    // The read handler takes a user pointer, so it fills this window and the bytes are then copied
    // to buf. The inner block ends the window before the file is closed.
    ktest_user_window win(t, 0x30000000, 2);
    // A failed window skips the loop but still reaches the close below.
    if (!win) total = -EFAULT;
    loff_t pos = 0;
    // One byte stays free for the terminator: with size 8192, at most 8191 bytes are read. Each
    // pass refills the window from offset 0, while pos carries the place in the file.
    while (win && total < (ssize_t)size - 1) {
      ssize_t n = f->f_op->read(f, (char *)win.user(0), size - 1 - total, &pos);
      // An error replaces the count gathered so far, so a partial text is never returned as
      // success.
      if (n < 0) total = n;
      if (n <= 0) break;
      memcpy(buf + total, &win.obj<char>(0), n);
      total += n;
    }
  }
  if (total >= 0) buf[total] = '\0';
  __fput_sync(f);
  return total;
}

// Sends one query through a fresh write-only open and returns the write's result, or the open's
// negative error.
ssize_t write_control(struct ktest *t, const char *text) {
  struct file *f = open_control(O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = ktest_write_user_text(t, f, text);
  __fput_sync(f);
  return n;
}

// The debugfs control file lists every table's sites, also past a newer
// table without any, and takes queries.
void t_control_file(struct ktest *t) {
  static char text[8192];
  // Keeps the low 18 bits, which hold the line numbers 11 and 22, and clears flags left by an
  // earlier run.
  for (auto &d : dd_sites) d.lineno_flags &= 0x3ffff;
  KT_ASSERT_EQ(t, dyndbg_table_register(dd_sites, ARRAY_SIZE(dd_sites), dd_mod), 0);
  KT_ASSERT_EQ(t, dyndbg_table_register(dd_sites, 0, dd_empty), 0);
  // The range 20-30 takes in dd_beta at 22 and leaves out dd_alpha at 11, which must still list as
  // "=_".
  const char query[] = "module dd_test line 20-30 +pfl";
  KT_EXPECT_EQ(t, write_control(t, query), (ssize_t)strlen(query));
  ssize_t n = read_control(t, text, sizeof(text));
  KT_EXPECT_GT(t, n, 0);
  if (n > 0) {
    KT_EXPECT_TRUE(t, !strncmp(text, "# filename:lineno [module]function flags format\n", 48));
    // The listing shows the newline in a format as the octal escape \012, hence the doubled
    // backslash here.
    KT_EXPECT_TRUE(t, strstr(text, "lib/dd_test.c:11 [dd_test]dd_alpha =_ \"alpha %d\\012\"\n") != nullptr);
    KT_EXPECT_TRUE(t, strstr(text, "lib/dd_test.c:22 [dd_test]dd_beta =pfl \"beta\\012\"\n") != nullptr);
  }
  KT_EXPECT_EQ(t, dyndbg_table_unregister(dd_empty), 0);
  KT_EXPECT_EQ(t, dyndbg_table_unregister(dd_mod), 0);
}

// Name and registration-state texts of a network device without a parent.
void t_netdev_dbg(struct ktest *t) {
  // State 9 stands for a value outside the named ones. An empty name and one still holding a %
  // template both print as unnamed.
  static const struct {
    const char *name;
    u8 state;
    const char *line;
  } cases[] = {
      {"eth7", NETREG_UNINITIALIZED, "eth7 (uninitialized): hi\n"},
      {"eth7", NETREG_REGISTERED, "eth7: hi\n"},
      {"eth7", NETREG_UNREGISTERING, "eth7 (unregistering): hi\n"},
      {"eth7", NETREG_UNREGISTERED, "eth7 (unregistered): hi\n"},
      {"eth7", NETREG_RELEASED, "eth7 (released): hi\n"},
      {"eth7", NETREG_DUMMY, "eth7 (dummy): hi\n"},
      {"eth7", 9, "eth7 (unknown): hi\n"},
      {"", NETREG_REGISTERED, "(unnamed net_device): hi\n"},
      {"eth%d", NETREG_REGISTERED, "(unnamed net_device): hi\n"},
  };
  struct net_device *dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Called directly, the routine prints although no query has enabled this site.
  struct dyndbg_descriptor *site = &dd_sites[0];
  bool saved_ignore = ignore_loglevel;  // debug-level lines reach the capture
  ignore_loglevel = true;
  for (const auto &c : cases) {
    strscpy(dev->name, c.name, sizeof(dev->name));
    dev->reg_state = c.state;
    ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf));
    __dynamic_netdev_dbg(site, dev, "hi\n");
    ktest_capture_end(&capture);
    if (!KT_EXPECT_TRUE(t, strstr(capture_buf, c.line) != nullptr)) ktest_note("got \"%s\"", capture_buf);
  }
  ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf));
  __dynamic_netdev_dbg(site, nullptr, "hi\n");
  ktest_capture_end(&capture);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "(NULL net_device): hi\n") != nullptr);
  // The setting is global, so it is put back for whatever runs next.
  ignore_loglevel = saved_ignore;
  kfree(dev);
}

const struct ktest_case dynamic_debug_cases[] = {
    KTEST_CASE(t_control_file),
    KTEST_CASE(t_netdev_dbg),
};

}  // namespace

KTEST_SUITE(dynamic_debug, dynamic_debug_cases);
