// The kernfs test filesystem and the VFS steps of the kernfs and sysfs suites.
#include "kernfs_fixture.h"
#include "../../tests/toyfs.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_super.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace kernfs_fixture {

namespace {

// What the next mount shows.
struct kernfs_tree *next_tree;
// Read by test_init_fs_context while kern_mount runs, together with next_tree. mount_tree has to
// set both before it mounts, and mounts have to be made one at a time.
const void *next_tag;
bool last_new_sb;

int test_get_tree(struct fs_context *fc) {
  int ret = kernfs_mount_get_tree(fc);
  // Copied out here because the request goes away with the context, while mount_tree wants the
  // answer after kern_mount has returned.
  last_new_sb = ((struct kernfs_mount_request *)fc->fs_private)->new_sb_created;
  return ret;
}

void test_context_free(struct fs_context *fc) {
  kernfs_mount_request_free(fc);
  // test_init_fs_context allocated the request, so it is freed here, and only after
  // kernfs_mount_request_free has had the context with the request still in place.
  kfree(fc->fs_private);
}

const struct fs_context_callbacks test_context_ops = {
    .free = test_context_free,
    .get_tree = test_get_tree,
};

int test_init_fs_context(struct fs_context *fc) {
  struct kernfs_mount_request *req = (struct kernfs_mount_request *)kzalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return -ENOMEM;
  req->tree = next_tree;
  req->ns_tag = next_tag;
  req->magic = KERNFS_TEST_MAGIC;
  fc->fs_private = req;
  fc->ops = &test_context_ops;
  fc->global = true;
  return 0;
}

struct fs_type test_type = {
    .name = "kernfs_test",
    .init_fs_context = test_init_fs_context,
    .kill_sb = kernfs_mount_kill,
};

// Collects names into a text buffer, a limited number per call.
struct name_collector {
  struct dir_context ctx;
  char *out;
  size_t size, len;
  // count adds up over the whole listing; left is set again before each iterate_dir call and may
  // fall below zero.
  int count, left;
};

// A nonzero return stops the pass. The refused name is neither stored nor counted, and the next
// iterate_dir call offers it again. With left at 1, the first name is taken and the second ends
// the pass.
int collect_name(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int type) {
  struct name_collector *c = container_of(ctx, struct name_collector, ctx);
  if (c->left-- <= 0) return 1;
  // The 2 is for the space and the terminator: with size 8 and len 5, a one-letter name just fits.
  // A name without room is left out of the text but still counted, so the count holds when the
  // text is cut.
  if (c->len + (size_t)namelen + 2 <= c->size) {
    memcpy(c->out + c->len, name, (size_t)namelen);
    c->len += (size_t)namelen;
    c->out[c->len++] = ' ';
    c->out[c->len] = 0;
  }
  c->count++;
  return 0;
}

} // namespace

const struct kernfs_file_ops empty_ops = {};

struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name, const void *tag) {
  return kernfs_make_dir(parent, name, 0755, 0, 0, nullptr, tag);
}

struct kernfs_node *mkfile(struct kernfs_node *parent, const char *name, const void *tag, s64 size) {
  return kernfs_make_file(parent, name, 0644, 0, 0, size, &empty_ops, nullptr, tag);
}

struct mount *mount_tree(struct kernfs_tree *tree, const void *ns_tag, bool *new_sb) {
  static bool registered;
  // The type is registered once for all suites; a failed registration leaves the flag false, so
  // the next mount tries again.
  if (!registered) registered = register_filesystem(&test_type) == 0;
  next_tree = tree;
  next_tag = ns_tag;
  struct mount *mnt = kern_mount(&test_type);
  if (new_sb) *new_sb = last_new_sb;
  return mnt;
}

void unmount(struct mount *mnt) {
  kern_unmount(mnt);
  // Callers destroy the tree, or check that its list of supers is empty, right after this, so the
  // releases must have run by then.
  toyfs::let_releases_run();
}

int lookup(struct mount *mnt, const char *path, struct path *out, unsigned int flags) {
  return vfs_path_lookup(mnt->mnt_root, mnt, path, flags, out);
}

struct file *open(struct mount *mnt, const char *path, unsigned int flags) {
  return file_open_root(mnt->mnt_root, mnt, path, flags, 0);
}

void close(struct file *file) {
  fput(file);
  toyfs::let_releases_run();
}

// pos is this function's own copy, so the caller's position does not move and equal calls read the
// same place.
ssize_t read_at(struct file *file, char *buf, size_t count, loff_t pos) { return kernel_read(file, buf, count, &pos); }

ssize_t write_at(struct file *file, const char *buf, size_t count, loff_t pos) {
  return kernel_write(file, buf, count, &pos);
}

// size must be at least 1, since the terminator is written whatever was read. Reading goes on
// until a call returns 0 or an error, or the buffer is full. An error after some text still
// returns the error.
ssize_t read_text(struct mount *mnt, const char *path, char *buf, size_t size) {
  struct file *f = open(mnt, path, O_RDONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  size_t len = 0;
  ssize_t r = 0;
  while (len + 1 < size && (r = read_at(f, buf + len, size - 1 - len, (loff_t)len)) > 0) len += (size_t)r;
  buf[len] = 0;
  close(f);
  return r < 0 ? r : (ssize_t)len;
}

ssize_t write_file(struct mount *mnt, const char *path, const char *buf, size_t count) {
  struct file *f = open(mnt, path, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = write_at(f, buf, count, 0);
  close(f);
  return n;
}

ssize_t write_file(struct mount *mnt, const char *path, const char *buf) {
  return write_file(mnt, path, buf, strlen(buf));
}

int list_dir(struct mount *mnt, const char *path, char *out, size_t size, int per_call) {
  struct file *f = open(mnt, path, O_RDONLY | O_DIRECTORY);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  struct name_collector c = {};
  c.ctx.actor = collect_name;
  c.out = out;
  c.size = size;
  out[0] = 0;
  int err = 0;
  for (;;) {
    // A pass that adds nothing marks the end: 12 entries at one per call take 12 passes and a
    // thirteenth that finds none. per_call must therefore be at least 1.
    int before = c.count;
    c.left = per_call;
    err = iterate_dir(f, &c.ctx);
    if (err || c.count == before) break;
  }
  close(f);
  return err ? err : c.count;
}

void expect_open(struct ktest *t, struct mount *mnt, const char *path, unsigned int flags, long error) {
  struct file *f = open(mnt, path, flags);
  // Turns an opened file into 0, so success and failure compare with `error` the same way. A file
  // that opened against expectation is closed as well.
  long err = PTR_ERR_OR_ZERO(f);
  if (err != error) KT_FAIL(t, "open %s %#x: %ld, expected %ld", path, flags, err, error);
  if (!err) close(f);
}

int link_body(struct mount *mnt, const char *path, char *buf, size_t size) {
  struct path p;
  // No follow flag: p must be the link itself, not its target.
  int err = lookup(mnt, path, &p, 0);
  if (err) return err;
  struct link_done done = {};
  const char *body = vfs_get_link(p.dentry, &done);
  int ret;
  if (IS_ERR(body)) {
    ret = (int)PTR_ERR(body);
  } else {
    // strlcpy returns the full length of the body, so a result of `size` or more means that buf
    // holds a cut text.
    ret = (int)strlcpy(buf, body, size);
    // The body may live in memory that this call gives back, so it runs after the copy.
    link_done_run(&done);
  }
  path_put(&p);
  return ret;
}

} // namespace kernfs_fixture
