// Overlay private attributes read from a tmpfs layer: redirects valid and
// not, the opaque and metadata-only marks, stored handle records (valid,
// malformed, of an unknown version, empty) and their comparison, with the
// warnings the bad ones give.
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
#include "../../tests/call_scene.h"
#include "../../tests/toyfs.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using task_test::syscall;

namespace {

// Plants raw attribute bytes on objects of a fresh tmpfs, then checks what the overlay's readers
// make of them. The cases that need stored attributes build their own layer_scene, and must see
// its ok flag before touching the dentries it holds. From there set() writes a value past the
// overlay's own writers, so malformed ones can be stored too, and the reader under test runs on
// the same dentry. Where a warning matters, a console capture encloses just that reader call.
// record_validity skips the filesystem and hands records straight to the validator.
enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6, NR_MOUNT = 21, NR_MKDIR = 39 };

// A tmpfs on /a holding the directory /a/d and the file /a/f.
struct layer_scene {
  call_scene::scene sc;
  struct path dir = {}, file = {};
  bool ok = false;
  // Any failed step returns with ok still false. 0x41 is O_WRONLY | O_CREAT, so the open makes the
  // file.
  explicit layer_scene(struct ktest *t) : sc(t) {
    if (!sc || !toyfs::mkdir(sc.root, "a")) return;
    if (syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0)) return;
    if (syscall(NR_MKDIR, sc.str("/a/d"), 0755)) return;
    long fd = syscall(NR_OPEN, sc.str("/a/f"), 0x41, 0644);
    if (fd < 0) return;
    syscall(NR_CLOSE, (unsigned long)fd);
    ok = !kern_path("/a/d", 0, &dir) && !kern_path("/a/f", 0, &file);
  }
  // Tests each dentry instead of ok: if the second lookup fails, ok is false but dir is already
  // held. The references are dropped before sc, a member, is destroyed.
  ~layer_scene() {
    if (dir.dentry) path_put(&dir);
    if (file.dentry) path_put(&file);
  }
  // Flags of 0 mean create or replace, which lets the loops below overwrite the previous row's
  // value on the same inode.
  int set(struct dentry *d, ovl_xattr ox, const void *value, size_t size) {
    return __vfs_setxattr(d, d->d_inode, ovl_xattr_name(ox), value, size, 0);
  }
};

void names(struct ktest *t) {
  KT_EXPECT_STREQ(t, ovl_xattr_name(ovl_xattr::opaque), "trusted.overlay.opaque");
  KT_EXPECT_STREQ(t, ovl_xattr_name(ovl_xattr::metacopy), "trusted.overlay.metacopy");
}

void redirects(struct ktest *t) {
  layer_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  struct dentry *d = s.dir.dentry;
  KT_EXPECT_TRUE(t, ovl_get_redirect_xattr(d, 0) == nullptr);  // none stored
  // A relative redirect must be a single name, so "a/b" fails; an absolute one may have several,
  // but none empty, which rules out "/x//y", "/x/" and "/". A stored empty value is an error,
  // unlike an absent attribute, which gives null.
  struct {
    const char *value;
    bool valid;
  } cases[] = {
      {"dir_a", true}, {"/x/y", true}, {"/x", true}, {"a/b", false}, {"/x//y", false}, {"/x/", false},
      {"/", false},    {"", false},
  };
  for (auto &c : cases) {
    // The stored size leaves out the terminating NUL, yet the string read back must compare equal
    // as a C string.
    KT_ASSERT_EQ(t, s.set(d, ovl_xattr::redirect, c.value, strlen(c.value)), 0);
    // A new buffer for each row keeps an earlier row's warning from satisfying this one.
    ktest_capture_buffer<512> cap;
    cap.start();
    char *r = ovl_get_redirect_xattr(d, 4);
    cap.stop();
    if (c.valid) {
      KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(r));
      KT_EXPECT_STREQ(t, r, c.value);
      kfree(r);
    } else {
      KT_EXPECT_EQ(t, PTR_ERR(r), (long)-EINVAL);
      KT_EXPECT_TRUE(t, cap.has("overlayfs: invalid redirect ("));
    }
  }
}

void opaque_and_metacopy_marks(struct ktest *t) {
  layer_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  struct dentry *d = s.dir.dentry, *f = s.file.dentry;
  KT_EXPECT_FALSE(t, ovl_dir_attr_is_set(d, ovl_xattr::opaque));
  KT_ASSERT_EQ(t, s.set(d, ovl_xattr::opaque, "0", 1), 0);  // the mount-time probe's value
  KT_EXPECT_FALSE(t, ovl_dir_attr_is_set(d, ovl_xattr::opaque));
  KT_ASSERT_EQ(t, s.set(d, ovl_xattr::opaque, "y", 1), 0);
  KT_EXPECT_TRUE(t, ovl_dir_attr_is_set(d, ovl_xattr::opaque));
  // The mark is really stored on the file, so the false below comes from the file's type and not
  // from a missing attribute.
  KT_ASSERT_EQ(t, s.set(f, ovl_xattr::opaque, "y", 1), 0);
  KT_EXPECT_FALSE(t, ovl_dir_attr_is_set(f, ovl_xattr::opaque));  // only directories are opaque
  KT_EXPECT_EQ(t, ovl_check_metacopy_xattr(f), 0);
  KT_ASSERT_EQ(t, s.set(f, ovl_xattr::metacopy, "", 0), 0);  // presence is what counts
  KT_EXPECT_EQ(t, ovl_check_metacopy_xattr(f), 1);
  KT_ASSERT_EQ(t, s.set(d, ovl_xattr::metacopy, "", 0), 0);
  KT_EXPECT_EQ(t, ovl_check_metacopy_xattr(d), 0);  // only regular files are copies
}

// A stored record with an 8-byte handle, laid out like ovl_handle_record.
struct record29 {
  u8 version, magic, len, flags, type;
  u8 uuid[16];
  u8 handle[8];
  const struct ovl_handle_record *rec() const { return (const struct ovl_handle_record *)this; }
} __attribute__((packed));
static_assert(sizeof(record29) == 29);

// len counts the header as well as the handle, so it is 29 here; the uuid stays zero.
record29 make_record(u8 version, u8 magic, u8 flags) {
  record29 r = {};
  r.version = version;
  r.magic = magic;
  r.len = sizeof(r);
  r.flags = flags;
  r.type = 1;
  for (int i = 0; i < 8; i++) r.handle[i] = (u8)(0x10 + i);
  return r;
}

// -EINVAL is for malformed records, -ENODATA for well-formed ones that can't be used here. Size 28
// covers the 21-byte header but not the stated 29; size 20 doesn't even cover the header. The 0x1
// row's result presumes a little-endian machine.
void record_validity(struct ktest *t) {
  struct {
    record29 rec;
    size_t size;
    int result;
  } cases[] = {
      {make_record(0, 0xfb, 0), sizeof(record29), 0},
      {make_record(0, 0xfb, 0x3), sizeof(record29), 0},    // big-endian, any byte order
      {make_record(0, 0xfb, 0x1), sizeof(record29), -ENODATA},  // big-endian only
      {make_record(0, 0xfb, 0x8), sizeof(record29), -ENODATA},  // unknown flag
      {make_record(1, 0xfb, 0), sizeof(record29), -ENODATA},
      {make_record(0, 0xfa, 0), sizeof(record29), -EINVAL},
      {make_record(0, 0xfb, 0), sizeof(record29) - 1, -EINVAL},  // shorter than its length
      {make_record(0, 0xfb, 0), 20, -EINVAL},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, ovl_handle_validate(c.rec.rec(), c.size), c.result);
}

void stored_handles(struct ktest *t) {
  layer_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  struct dentry *f = s.file.dentry;
  record29 good = make_record(0, 0xfb, 0);
  KT_EXPECT_TRUE(t, ovl_get_fh(f, ovl_xattr::origin) == nullptr);
  KT_EXPECT_EQ(t, ovl_verify_handle(f, ovl_xattr::origin, good.rec()), -ENODATA);
  KT_ASSERT_EQ(t, s.set(f, ovl_xattr::origin, &good, sizeof(good)), 0);
  struct ovl_handle_buf *fh = ovl_get_fh(f, ovl_xattr::origin);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(fh));
  KT_EXPECT_EQ(t, memcmp(&fh->rec, &good, sizeof(good)), 0);
  // The handle lies 21 bytes into the record, so the record itself must start 3 bytes past a word
  // boundary: 3 + 21 = 24.
  KT_EXPECT_EQ(t, ((unsigned long)fh->rec.handle_bytes) & 3, 0ul);  // the handle is word-aligned
  kfree(fh);
  KT_EXPECT_EQ(t, ovl_verify_handle(f, ovl_xattr::origin, good.rec()), 0);
  record29 other = good;
  // Only the last handle byte changes, 0x17 to 0x16, so both records are valid and the mismatch
  // alone gives -ESTALE.
  other.handle[7] ^= 1;
  KT_EXPECT_EQ(t, ovl_verify_handle(f, ovl_xattr::origin, other.rec()), -ESTALE);

  // Unusable records are no record; only malformed ones are reported.
  struct {
    record29 rec;
    size_t size;
    bool warned;
  } bad[] = {
      {make_record(0, 0xfa, 0), sizeof(record29), true},
      {good, 20, true},
      {make_record(1, 0xfb, 0), sizeof(record29), false},
      {good, 0, false},  // copied up, origin unknown
  };
  for (auto &c : bad) {
    KT_ASSERT_EQ(t, s.set(f, ovl_xattr::origin, &c.rec, c.size), 0);
    ktest_capture_buffer<512> cap;
    cap.start();
    struct ovl_handle_buf *got = ovl_get_fh(f, ovl_xattr::origin);
    cap.stop();
    // Every row gives null, so the captured warning is what tells malformed records from merely
    // unusable ones.
    KT_EXPECT_TRUE(t, got == nullptr);
    KT_EXPECT_EQ(t, cap.has("overlayfs: invalid origin ("), c.warned);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(names),
    KTEST_CASE(redirects),
    KTEST_CASE(opaque_and_metacopy_marks),
    KTEST_CASE(record_validity),
    KTEST_CASE(stored_handles),
};

}  // namespace

KTEST_SUITE(overlay_attrs, cases);
