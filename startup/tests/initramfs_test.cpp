// The initial RAM filesystem and root names.  Booted with the host-made
// archives (plain, gzip, bzip2, each two archives joined with zero
// padding): the tree with its hard link, symbolic link, directory times,
// the file over a directory and the 4095-character path whose name
// crossed a decompressor chunk; booted with the broken ones: the message.
// Unpacked from memory: name termination, padding, magic and link rules.
// Root names: the number forms, the special names and PARTUUID=.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/initramfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/path.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "../../fs/tests/vfs_fixture.h"

namespace {

struct node_info {
  int err;
  unsigned short mode;
  unsigned long ino;
  unsigned int nlink;
  s64 mtime;
  u32 rdev;
};

node_info stat_path(const char *path, bool follow = false) {
  struct path p;
  node_info n = {};
  n.err = kern_path(path, follow ? (unsigned int)LF_FOLLOW : 0u, &p);
  if (n.err) return n;
  struct inode *inode = p.dentry->d_inode;
  n.mode = inode->i_mode;
  n.ino = inode->i_ino;
  n.nlink = inode->i_nlink;
  n.mtime = inode->i_mtime.tv_sec;
  n.rdev = inode->i_rdev;
  path_put(&p);
  return n;
}

// The text of a file (at most size - 1 bytes): its length or an error.
ssize_t read_file(const char *path, char *buf, size_t size) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, size - 1, &pos);
  fput(f);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

int link_text(const char *path, char *buf, size_t size) {
  struct path p;
  int err = kern_path(path, 0, &p);
  if (err) return err;
  struct link_done done = {};
  const char *body = vfs_get_link(p.dentry, &done);
  int ret = IS_ERR(body) ? (int)PTR_ERR(body) : (int)strlcpy(buf, body, size);
  if (!IS_ERR(body)) link_done_run(&done);
  path_put(&p);
  return ret;
}

// The long path of the fixtures: 16 directories of 254 letters a..p, and a file.
char *long_path(void) {
  char *s = (char *)kmalloc(4096, GFP_KERNEL);
  char *p = s;  // relative to the root, which is the current directory: 4095 bytes
  for (int i = 0; i < 16; i++) {
    memset(p, 'a' + i, 254);
    p += 254;
    *p++ = '/';
  }
  strcpy(p, "end_of_the_4095");
  return s;
}

void t_tree(struct ktest *t) {
  KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(0, "Unpacking initramfs..."));
  KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(0, "Freeing initrd memory: "));
  KT_EXPECT_FALSE(t, vfs_fixture::log_has_since(0, "Initramfs unpacking failed"));
  // The built-in archive.
  node_info console = stat_path("/dev/console");
  KT_EXPECT_EQ(t, console.err, 0);
  KT_EXPECT_EQ(t, (unsigned int)console.mode, 020600u);
  KT_EXPECT_EQ(t, console.rdev, (5u << 20) | 1);
  KT_EXPECT_EQ(t, (unsigned int)stat_path("/root").mode, 040700u);
  // A file, its hard link (one inode, two links, body once), a symbolic link.
  char buf[64];
  KT_EXPECT_EQ(t, read_file("/a/f", buf, sizeof(buf)), 6);
  KT_EXPECT_STREQ(t, buf, "hello\n");
  node_info f = stat_path("/a/f"), g = stat_path("/a/g");
  KT_EXPECT_EQ(t, f.ino, g.ino);
  KT_EXPECT_EQ(t, f.nlink, 2u);
  KT_EXPECT_EQ(t, f.mtime, 1111111111);
  KT_EXPECT_EQ(t, link_text("/a/l", buf, sizeof(buf)), 1);
  KT_EXPECT_STREQ(t, buf, "f");
  KT_EXPECT_EQ(t, read_file("/a/l", buf, sizeof(buf)), 6);
  // Directory times are set after their contents.
  KT_EXPECT_EQ(t, stat_path("/a").mtime, 1000000000);
  // The second archive's file x replaced the first one's directory x.
  node_info x = stat_path("/x");
  KT_EXPECT_TRUE(t, S_ISREG(x.mode));
  KT_EXPECT_EQ(t, read_file("/x", buf, sizeof(buf)), 22);
  // A 4095-character path (name length 4096) gathered across the decompressed chunks.
  char *lp = long_path();
  KT_EXPECT_EQ(t, read_file(lp, buf, sizeof(buf)), 5);
  KT_EXPECT_STREQ(t, buf, "deep\n");
  kfree(lp);
  // A file whose directory is missing is skipped; what follows it is unpacked.
  KT_EXPECT_EQ(t, stat_path("/gone").err, -ENOENT);
  KT_EXPECT_TRUE(t, S_ISDIR(stat_path("/later").mode));
  KT_EXPECT_EQ(t, read_file("/later/l", buf, sizeof(buf)), 6);
}

const struct ktest_case tree_cases[] = {KTEST_CASE(t_tree)};

// The broken archives: the word "initramfs_case=" names which.
void t_unpack_message(struct ktest *t) {
  struct message_case {
    const char *which, *message;
  };
  const message_case cases[] = {
      {"odc", "Initramfs unpacking failed: incorrect cpio method used: use -H newc option"},
      {"xz", "Initramfs unpacking failed: compression method xz not configured"},
      {"notgzip", "Initramfs unpacking failed: Not a gzip file"},
  };
  const char *word = strstr(saved_cmdline, "initramfs_case=");
  KT_ASSERT_TRUE(t, word);
  word += strlen("initramfs_case=");
  for (const message_case &c : cases) {
    size_t n = strlen(c.which);
    if (strncmp(word, c.which, n) || (word[n] && word[n] != ' ')) continue;
    KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(0, c.message));
    KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(0, "Freeing initrd memory: "));
    return;
  }
  KT_FAIL(t, "unknown initramfs_case");
}

const struct ktest_case message_cases[] = {KTEST_CASE(t_unpack_message)};

// ---- archives made in memory --------------------------------------------------------------------

struct archive {
  char buf[2048];
  size_t len = 0;
  // One newc entry; namesize 0 means the name's length with its zero byte.
  void add(const char *name, unsigned int mode, unsigned int nlink = 1, unsigned int ino = 0,
           const char *body = "", unsigned int namesize = 0, char name_end = 0) {
    size_t nlen = strlen(name);
    if (!namesize) namesize = (unsigned int)nlen + 1;
    size_t blen = strlen(body);
    len += (size_t)snprintf(buf + len, sizeof(buf) - len, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                            ino, mode, 0, 0, nlink, 0, (unsigned int)blen, 0, 0, 0, 0, namesize, 0);
    memcpy(buf + len, name, nlen);
    buf[len + nlen] = name_end;
    len += namesize;
    while (len & 3) buf[len++] = 0;
    memcpy(buf + len, body, blen);
    len += blen;
    while (len & 3) buf[len++] = 0;
  }
  void trailer() { add("TRAILER!!!", 0); }
  void zeros(size_t n) {
    memset(buf + len, 0, n);
    len += n;
  }
  void byte(char c) { buf[len++] = c; }
};

struct scratch_dir {
  scratch_dir() {
    init_mkdir("/ktest_cpio", 0755);
    init_chdir("/ktest_cpio");
  }
  ~scratch_dir() { init_chdir("/"); }
};

void t_unpack_rules(struct ktest *t) {
  scratch_dir dir;
  // A name whose last byte is not zero is cut at its length; two archives
  // joined with zero padding; a file replaces an empty directory.
  archive a;
  a.add("cut", 0100644, 1, 0, "", 4, 'X');
  a.add("d", 040755);
  a.add("link1", 0100644, 2, 77, "");
  a.add("link2", 0100644, 2, 77, "shared");  // linked to link1, not truncated, then written
  a.trailer();
  a.zeros(512);
  a.add("d", 0100600, 1, 0, "body");
  a.add("link3", 0100644, 2, 77, "");  // the trailer forgot link1: a file of its own
  a.trailer();
  KT_EXPECT_TRUE(t, cpio_unpack(a.buf, a.len) == nullptr);
  KT_EXPECT_EQ(t, stat_path("cut").err, 0);
  char buf[32];
  KT_EXPECT_EQ(t, read_file("d", buf, sizeof(buf)), 4);
  node_info l1 = stat_path("link1"), l2 = stat_path("link2");
  KT_EXPECT_EQ(t, l1.ino, l2.ino);
  KT_EXPECT_EQ(t, read_file("link1", buf, sizeof(buf)), 6);
  KT_EXPECT_NE(t, stat_path("link3").ino, l1.ino);
  // The messages.
  struct message_case {
    const char *what;
    const char *start;  // the first bytes (6 for a header magic, 2 for a compression magic)
    size_t start_len;
    const char *message;
  } const messages[] = {
      {"stray byte after a trailer", nullptr, 0, "broken padding"},
      {"odc header", "070707", 6, "incorrect cpio method used: use -H newc option"},
      {"unknown header", "070702", 6, "no cpio magic"},
      {"unknown magic", "Z\x01", 2, "invalid magic at start of compressed archive"},
      {"lzma", "\x5d\x00", 2, "compression method lzma not configured"},
      {"zstd", "\x28\xb5", 2, "compression method zstd not configured"},
      {"false gzip", "\x1f\x9e", 2, "Not a gzip file"},
  };
  for (const message_case &m : messages) {
    archive b;
    if (!m.start) {
      b.add("p", 040755);
      b.trailer();
      b.byte(0);
      b.byte('q');
    } else {
      memcpy(b.buf, m.start, m.start_len);
      memset(b.buf + m.start_len, m.start_len == 6 ? '0' : 1, 110 - m.start_len);
      b.len = 110;
    }
    const char *msg = cpio_unpack(b.buf, b.len);
    if (!msg || strcmp(msg, m.message)) KT_FAIL(t, "%s: \"%s\", expected \"%s\"", m.what, msg ? msg : "(none)", m.message);
  }
}

// ---- root names ---------------------------------------------------------------------------------

void t_root_names(struct ktest *t) {
  struct name_case {
    const char *name;
    u32 dev;
  } const cases[] = {
      {"8:1", (8u << 20) | 1}, {"801", (8u << 20) | 1}, {"8:1x", 0},          {"8:1:5", (8u << 20) | 1},
      {"4096:1", 0},           {"/dev/nfs", 255},        {"/dev/cifs", 254},  {"/dev/ram", 1u << 20},
      {"/dev/sda1", 0},        {"zz", 0},                {"PARTLABEL=x", 0},
  };
  for (const name_case &c : cases) {
    u32 dev = name_to_dev_t(c.name);
    if (dev != c.dev) KT_FAIL(t, "%s: %#x, expected %#x", c.name, dev, c.dev);
  }
  ktest_capture_buffer<1024> cap;
  cap.start();
  u32 dev = name_to_dev_t("PARTUUID=");
  u32 bad_offset = name_to_dev_t("PARTUUID=1234/PARTNROFF=x");
  cap.stop();
  KT_EXPECT_EQ(t, dev, 0u);
  KT_EXPECT_EQ(t, bad_offset, 0u);
  KT_EXPECT_EQ(t, cap.count("VFS: PARTUUID= is invalid."), 2u);
}

const struct ktest_case unpack_cases[] = {KTEST_CASE(t_unpack_rules), KTEST_CASE(t_root_names)};

} // namespace

KTEST_SUITE_CONFIGURED(initramfs_tree, tree_cases);
KTEST_CONFIG(initramfs_tree, "plain", "-initrd @BUILD@/initramfs-tree.cpio", "");
KTEST_CONFIG(initramfs_tree, "gzip", "-initrd @BUILD@/initramfs-tree.cpio.gz", "");
KTEST_CONFIG(initramfs_tree, "bzip2", "-initrd @BUILD@/initramfs-tree.cpio.bz2", "");
KTEST_SUITE_CONFIGURED(initramfs_errors, message_cases);
KTEST_CONFIG(initramfs_errors, "odc", "-initrd @BUILD@/initramfs-odc.cpio", "initramfs_case=odc");
KTEST_CONFIG(initramfs_errors, "xz", "-initrd @BUILD@/initramfs-tree.cpio.xz", "initramfs_case=xz");
KTEST_CONFIG(initramfs_errors, "notgzip", "-initrd @BUILD@/initramfs-notgzip.img", "initramfs_case=notgzip");
KTEST_SUITE(initramfs, unpack_cases);
