// The sysfs, device and uevent helpers of the device-model suites.
#include "device_fixture.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/kernfs.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../../../fs/debugfs/debugfs_internal.h"

namespace device_fixture {

// Gives the device-model suites their sysfs access, counted test devices, uevent recording and
// debugfs reading. Between listen_uevents and stop_uevents the message hook points at note_uevent,
// which keeps just the latest message in last_msg and last_len, and uevent_starts and uevent_has
// look at that copy. A test must therefore check a message before it causes the next one. The
// counter released is not reset here, so tests set it back themselves.
unsigned int released;
unsigned int uevents_seen;

namespace {

char last_msg[4096];
size_t last_len;

void note_uevent(const char *msg, size_t len) {
  uevents_seen++;
  // A longer message is cut to 4095 bytes, which leaves room for the zero that keeps the string
  // walks inside the buffer.
  last_len = len < sizeof(last_msg) ? len : sizeof(last_msg) - 1;
  memcpy(last_msg, msg, last_len);
  last_msg[last_len] = 0;
}

void test_device_release(struct device *dev) {
  released++;
  kfree(container_of(dev, struct test_device, dev));
}

} // namespace

struct mount *sys_mount() { return kernfs_fixture::mount_tree(kernfs_tree_of(sysfs_root_node)); }

bool sys_exists(struct mount *mnt, const char *path) {
  struct path p;
  if (kernfs_fixture::lookup(mnt, path, &p)) return false;
  path_put(&p);
  return true;
}

ssize_t sys_write(struct mount *mnt, const char *path, const char *text) {
  struct file *f = kernfs_fixture::open(mnt, path, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t ret = kernfs_fixture::write_at(f, text, strlen(text), 0);
  kernfs_fixture::close(f);
  return ret;
}

struct test_device *test_device_new() {
  struct test_device *td = (struct test_device *)kzalloc(sizeof(*td), GFP_KERNEL);
  // Set before registration, so that the last put_device frees the whole record, not just the
  // device inside it.
  td->dev.release = test_device_release;
  return td;
}

void listen_uevents() {
  uevents_seen = 0;
  last_len = 0;
  uevent_message_hook = note_uevent;
}

void stop_uevents() { uevent_message_hook = nullptr; }

bool uevent_starts(const char *text) { return !strncmp(last_msg, text, strlen(text)); }

bool uevent_has(const char *var) {
  // The message is a header followed by zero-terminated variables. For "add@/x", then "MAJOR=240",
  // the header takes 6 bytes, so the walk starts at 7 and goes on to 7 + 9 + 1 = 17. Only a whole
  // "KEY=value" string matches.
  for (size_t i = strlen(last_msg) + 1; i < last_len; i += strlen(last_msg + i) + 1)
    if (!strcmp(last_msg + i, var)) return true;
  return false;
}

struct file *debugfs_open(const char *dir_name, const char *name) {
  struct dentry *dir = debugfs_lookup(dir_name, nullptr);
  if (IS_ERR_OR_NULL(dir)) return nullptr;
  struct dentry *d = debugfs_lookup(name, dir);
  dput(dir);
  if (IS_ERR_OR_NULL(d)) return nullptr;
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, O_RDONLY, current_cred());
  // The open file holds its own reference to the dentry, so the one from the lookup can go whether
  // or not the open worked.
  dput(d);
  return IS_ERR(f) ? nullptr : f;
}

void read_text(struct file *f, unsigned long ubuf, const char *kview, char *buf, size_t size) {
  loff_t pos = 0;
  // The read may fill up to size - 1 bytes at ubuf, so the user buffer must be at least that
  // large.
  ssize_t n = f->f_op->read(f, (char *)ubuf, size - 1, &pos);
  if (n > 0) memcpy(buf, kview, n);
  buf[n > 0 ? n : 0] = 0;
}

} // namespace device_fixture
