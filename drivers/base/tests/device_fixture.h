// What the device-model suites share: sysfs mounted for reading and
// writing files, test devices that count their releases, and the last
// uevent message as it would go out.
#pragma once

#include "nolvo/device.h"
#include "nolvo/mount.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace device_fixture {

// A kernel mount of the sysfs tree, or an error pointer; unmount with kernfs_fixture::unmount.
struct mount *sys_mount();
bool sys_exists(struct mount *mnt, const char *path);
// Writes the text to the file at path: the result of the write.
ssize_t sys_write(struct mount *mnt, const char *path, const char *text);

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

} // namespace device_fixture
