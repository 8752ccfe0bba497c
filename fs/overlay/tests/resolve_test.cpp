// The overlay's option directories on a tmpfs: resolution (links followed,
// escapes dropped only in the upper form, the messages of an empty name, a
// missing path and a non-directory) and the in-use marks with their report.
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

// The numbers are those of the 32-bit x86 call table. Both tests build their tree through these
// calls, so the directories and links on the tmpfs come about as a user process would make them.
enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6, NR_MOUNT = 21, NR_SYMLINK = 83, NR_MKDIR = 39 };

// Each row of the table resolves one name and expects a result with its message. The name /a/e\,f
// is tried in both forms: as an upper directory it loses the backslash and finds /a/e,f, while as
// a lower one it is looked up unchanged and gives -ENOENT, printed as -2.
void option_directories(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc && toyfs::mkdir(sc.root, "a"));
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0), 0L);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, sc.str("/a/d"), 0755), 0L);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, sc.str("/a/e,f"), 0755), 0L);
  KT_ASSERT_EQ(t, syscall(NR_SYMLINK, sc.str("d"), sc.str("/a/l")), 0L);
  long fd = syscall(NR_OPEN, sc.str("/a/f"), 0x41, 0644);
  KT_ASSERT_GE(t, fd, 0L);
  // Only the name /a/f is needed, as the entry that is no directory.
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
    // A fresh buffer for each row keeps an earlier row's message from satisfying this one.
    ktest_capture_buffer<512> cap;
    struct path p = {};
    cap.start();
    int ret = ovl_resolve_dir(c.name, &p, c.upper);
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.result);
    if (!ret) {
      KT_EXPECT_TRUE(t, d_is_dir(p.dentry));
      // A successful resolve hands over references on the path, so only this branch drops them.
      path_put(&p);
    } else {
      KT_EXPECT_TRUE(t, cap.has(c.message));
    }
  }
}

// Follows one mark through take, refused second take, release and renewed take.
void inuse_marks(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc && toyfs::mkdir(sc.root, "a"));
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0), 0L);
  struct path p;
  KT_ASSERT_EQ(t, ovl_resolve_dir("/a", &p, true), 0);
  KT_EXPECT_FALSE(t, ovl_inuse_test(p.dentry));
  KT_EXPECT_TRUE(t, ovl_inuse_try_take(p.dentry));
  KT_EXPECT_FALSE(t, ovl_inuse_try_take(p.dentry));  // a second mount finds it held
  KT_EXPECT_TRUE(t, ovl_inuse_test(p.dentry));
  struct {
    bool index;
    int result;
    const char *message;
  } reports[] = {
      {true, -EBUSY, "overlayfs: upperdir is in-use as upperdir/workdir of another mount, mount with '-o index=off'"},
      {false, 0, "overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing files"},
  };
  for (auto &r : reports) {
    ktest_capture_buffer<512> cap;
    cap.start();
    // The report only words the conflict and picks the result, so index on gives -EBUSY and index
    // off gives 0.
    KT_EXPECT_EQ(t, ovl_inuse_report(r.index, "upperdir"), r.result);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(r.message));
  }
  ovl_inuse_release(p.dentry);
  KT_EXPECT_FALSE(t, ovl_inuse_test(p.dentry));
  // Taking it again shows that the release really freed the mark.
  KT_EXPECT_TRUE(t, ovl_inuse_try_take(p.dentry));
  ovl_inuse_release(p.dentry);
  path_put(&p);
}

const struct ktest_case cases[] = {
    KTEST_CASE(option_directories),
    KTEST_CASE(inuse_marks),
};

}  // namespace

KTEST_SUITE(overlay_resolve, cases);
