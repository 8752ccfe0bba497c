// What the device-model suites share: sysfs mounted for reading and
// writing files (and a record that holds it mounted), test devices that count their releases, and the last
// uevent message as it would go out; and debugfs files read as text.
#pragma once

#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/mount.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace device_fixture {

// A kernel mount of the sysfs tree, or an error pointer; unmount with kernfs_fixture::unmount.
struct mount *sys_mount();
bool sys_exists(struct mount *mnt, const char *path);
// Writes the text to the file at path: the result of the write.
ssize_t sys_write(struct mount *mnt, const char *path, const char *text);

// sysfs mounted while the record lives: a file's text (at most 255 bytes,
// in a buffer the next read reuses; empty on an error) and writes.
struct sysfs_view {
  struct mount *mnt;
  sysfs_view() : mnt(sys_mount()) {}
  ~sysfs_view() {
    if (!IS_ERR(mnt)) kernfs_fixture::unmount(mnt);
  }
  sysfs_view(const sysfs_view &) = delete;
  const char *read(const char *path) {
    static char buf[256];
    ssize_t n = kernfs_fixture::read_text(mnt, path, buf, sizeof(buf));
    buf[n > 0 ? n : 0] = 0;
    return buf;
  }
  ssize_t write(const char *path, const char *text) { return sys_write(mnt, path, text); }
};

struct test_device {
  struct device dev;
  int probe_result;  // what a test driver's probe returns for it
};
// A zeroed device (to be registered) whose release frees it and counts in `released`.
struct test_device *test_device_new();
extern unsigned int released;

void listen_uevents();
void stop_uevents();
extern unsigned int uevents_seen;
// The last message: its header starts with text / it holds the variable.
bool uevent_starts(const char *text);
bool uevent_has(const char *var);

// The debugfs file dir/name (dir at the top of the tree) opened for reading,
// or null when either is missing or the open fails.
struct file *debugfs_open(const char *dir, const char *name);
// Reads the file from its start into buf as a reader would, through the user
// buffer ubuf whose kernel view is kview: at most size - 1 bytes, always
// zero-terminated (empty on an error).
void read_text(struct file *f, unsigned long ubuf, const char *kview, char *buf, size_t size);

} // namespace device_fixture
