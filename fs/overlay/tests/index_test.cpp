// The overlay index's bookkeeping on a tmpfs layer: the link-count
// attribute read back against the upper or the lower inode (and the texts
// it refuses), and the checks of index entries by their names (length,
// hexadecimal digits, the record they spell), their kind and the origin
// recorded on them.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"
#include "../attrs.h"
#include "../ovl.h"
#include "../../tests/call_scene.h"
#include "../../tests/toyfs.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using task_test::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6, NR_LINK = 9, NR_MKNOD = 14, NR_MOUNT = 21 };

// A tmpfs on /a; files are made in it by name.
struct index_scene {
  call_scene::scene sc;
  bool ok = false;
  explicit index_scene(struct ktest *t) : sc(t) {
    ok = sc && toyfs::mkdir(sc.root, "a") && !syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0);
  }
  bool make(const char *name) {
    char path[320] = "/a/";
    strlcpy(path + 3, name, sizeof(path) - 3);
    long fd = syscall(NR_OPEN, sc.str(path), 0x41, 0644);
    if (fd < 0) return false;
    syscall(NR_CLOSE, (unsigned long)fd);
    return true;
  }
  // A held path of /a/NAME.
  bool get(const char *name, struct path *p) {
    char path[320] = "/a/";
    strlcpy(path + 3, name, sizeof(path) - 3);
    return !kern_path(path, 0, p);
  }
};

int set_attr(struct dentry *d, ovl_xattr ox, const void *value, size_t size) {
  return __vfs_setxattr(d, d->d_inode, ovl_xattr_name(ox), value, size, 0);
}

void link_count_attribute(struct ktest *t) {
  index_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  KT_ASSERT_TRUE(t, s.make("upper") && s.make("lower") && s.make("single"));
  KT_ASSERT_EQ(t, syscall(NR_LINK, s.sc.str("/a/lower"), s.sc.str("/a/lower2")), 0L);
  struct path up = {}, low = {}, single = {};
  KT_ASSERT_TRUE(t, s.get("upper", &up) && s.get("lower", &low) && s.get("single", &single));
  // The upper inode has 1 link, the lower one 2.
  struct {
    const char *value;
    unsigned int nlink;  // 0: refused, the fallback 7 is returned with a warning
  } cases[] = {
      {"U+1", 2}, {"U+0", 1}, {"L-1", 1}, {"L+3", 5}, {"U-1", 0}, {"L-2", 0},
      {"X+1", 0}, {"U1", 0},  {"U+x", 0}, {"U", 0},
  };
  for (auto &c : cases) {
    KT_ASSERT_EQ(t, set_attr(up.dentry, ovl_xattr::nlink, c.value, strlen(c.value)), 0);
    ktest_capture_buffer<512> cap;
    cap.start();
    unsigned int n = ovl_get_nlink(low.dentry, up.dentry, 7);
    cap.stop();
    KT_EXPECT_EQ(t, n, c.nlink ? c.nlink : 7u);
    KT_EXPECT_EQ(t, cap.has("overlayfs: failed to get index nlink ("), c.nlink == 0);
  }
  // A lower inode with a single link never reads the attribute.
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, ovl_get_nlink(single.dentry, up.dentry, 7), 7u);
  KT_EXPECT_EQ(t, ovl_get_nlink(low.dentry, nullptr, 7), 7u);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("overlayfs:"));
  path_put(&up);
  path_put(&low);
  path_put(&single);
}

// The hexadecimal text of a record's bytes.
void hex_of(const u8 *bytes, size_t len, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) out[2 * i] = digits[bytes[i] >> 4], out[2 * i + 1] = digits[bytes[i] & 15];
  out[2 * len] = 0;
}

void entry_checks(struct ktest *t) {
  index_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  struct ovl_fs_state *ofs = (struct ovl_fs_state *)kzalloc(sizeof(*ofs), GFP_KERNEL);
  KT_ASSERT_TRUE(t, ofs != nullptr);
  // A 29-byte record: header, then an 8-byte handle.
  u8 rec[29] = {0, 0xfb, 29, 0, 1};
  for (int i = 21; i < 29; i++) rec[i] = (u8)i;
  char good[59], badmagic[59], badversion[59];
  hex_of(rec, sizeof(rec), good);
  rec[1] = 0xfa;
  hex_of(rec, sizeof(rec), badmagic);
  rec[1] = 0xfb;
  rec[0] = 1;
  hex_of(rec, sizeof(rec), badversion);
  rec[0] = 0;
  char badhex[59];
  memcpy(badhex, good, sizeof(good));
  badhex[50] = 'g';
  char odd[58];
  memcpy(odd, good, 57);
  odd[57] = 0;
  struct {
    const char *name;
    int err;
  } cases[] = {
      {"0123456789abcdef", -EINVAL},  // shorter than a header
      {odd, -EINVAL},
      {badhex, -EINVAL},
      {badmagic, -EINVAL},
      {badversion, -ENODATA},
      {good, -ENODATA},  // a file entry without its origin attribute
  };
  for (auto &c : cases) {
    KT_ASSERT_TRUE(t, s.make(c.name));
    struct path p = {};
    KT_ASSERT_TRUE(t, s.get(c.name, &p));
    ktest_capture_buffer<512> cap;
    cap.start();
    KT_EXPECT_EQ(t, ovl_verify_index(ofs, p.dentry), c.err);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("overlayfs: failed to verify index ("));
    path_put(&p);
  }
  // The origin recorded on the entry must be the record its name spells;
  // with a second link the entry is in use.
  struct path p = {};
  KT_ASSERT_TRUE(t, s.get(good, &p));
  rec[28] ^= 1;
  KT_ASSERT_EQ(t, set_attr(p.dentry, ovl_xattr::origin, rec, sizeof(rec)), 0);
  KT_EXPECT_EQ(t, ovl_verify_index(ofs, p.dentry), -ESTALE);
  rec[28] ^= 1;
  KT_ASSERT_EQ(t, set_attr(p.dentry, ovl_xattr::origin, rec, sizeof(rec)), 0);
  char linkpath[80] = "/a/";
  strlcpy(linkpath + 3, good, sizeof(linkpath) - 3);
  KT_ASSERT_EQ(t, syscall(NR_LINK, s.sc.str(linkpath), s.sc.str("/a/name")), 0L);
  KT_EXPECT_EQ(t, ovl_verify_index(ofs, p.dentry), 0);
  path_put(&p);
  // A whiteout under a valid name marks a stale handle: kept.
  char wh[59];
  memcpy(wh, good, sizeof(good));
  wh[56] = 'f';
  char whpath[80] = "/a/";
  strlcpy(whpath + 3, wh, sizeof(whpath) - 3);
  KT_ASSERT_EQ(t, syscall(NR_MKNOD, s.sc.str(whpath), 0020000, 0), 0L);
  KT_ASSERT_TRUE(t, s.get(wh, &p));
  KT_EXPECT_EQ(t, ovl_verify_index(ofs, p.dentry), 0);
  path_put(&p);
  kfree(ofs);
}

const struct ktest_case cases[] = {
    KTEST_CASE(link_count_attribute),
    KTEST_CASE(entry_checks),
};

}  // namespace

KTEST_SUITE(overlay_index, cases);
