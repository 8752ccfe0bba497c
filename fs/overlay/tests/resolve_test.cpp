// Resolving the overlay's option directories on a tmpfs: links followed,
// escapes dropped only in the upper form, and the messages of an empty
// name, a missing path and a non-directory.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/path.h"
#include "nolvo/string.h"
#include "../params.h"
#include "../../tests/call_scene.h"
#include "../../tests/toyfs.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using task_test::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6, NR_MOUNT = 21, NR_SYMLINK = 83, NR_MKDIR = 39 };

void option_directories(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc && toyfs::mkdir(sc.root, "a"));
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0), 0L);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, sc.str("/a/d"), 0755), 0L);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, sc.str("/a/e,f"), 0755), 0L);
  KT_ASSERT_EQ(t, syscall(NR_SYMLINK, sc.str("d"), sc.str("/a/l")), 0L);
  long fd = syscall(NR_OPEN, sc.str("/a/f"), 0x41, 0644);
  KT_ASSERT_GE(t, fd, 0L);
  syscall(NR_CLOSE, (unsigned long)fd);
  struct {
    const char *name;
    bool upper;
    int result;
    const char *message;
  } cases[] = {
      {"/a/d", false, 0, nullptr},
      {"/a/l", false, 0, nullptr},  // a link to a directory is followed
      {"/a/e\\,f", true, 0, nullptr},
      {"/a/e\\,f", false, -ENOENT, "overlayfs: failed to resolve '/a/e\\,f': -2"},
      {"", false, -EINVAL, "overlayfs: empty lowerdir"},
      {"/a/none", true, -ENOENT, "overlayfs: failed to resolve '/a/none': -2"},
      {"/a/f", false, -EINVAL, "overlayfs: '/a/f' not a directory"},
  };
  for (auto &c : cases) {
    ktest_capture_buffer<512> cap;
    struct path p = {};
    cap.start();
    int ret = ovl_resolve_dir(c.name, &p, c.upper);
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.result);
    if (!ret) {
      KT_EXPECT_TRUE(t, d_is_dir(p.dentry));
      path_put(&p);
    } else {
      KT_EXPECT_TRUE(t, cap.has(c.message));
    }
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(option_directories),
};

}  // namespace

KTEST_SUITE(overlay_resolve, cases);
