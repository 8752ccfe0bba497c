// What the HID core's files share: device messages and the debug messages
// that "hid.debug" turns on.
#pragma once

#include "nolvo/device.h"
#include "nolvo/hid.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"

#define hid_err(hdev, ...) dev_err(&(hdev)->dev, __VA_ARGS__)
#define hid_warn(hdev, ...) dev_warn(&(hdev)->dev, __VA_ARGS__)
#define hid_info(hdev, ...) dev_info(&(hdev)->dev, __VA_ARGS__)

// The source names the debug messages carry.
#define HID_CORE_SOURCE "drivers/hid/hid-core"
#define HID_QUIRKS_SOURCE "drivers/hid/hid-quirks"

// A debug message of the core whose only argument is the source name.
#define hid_dbg_core(fmt)                                  \
  do {                                                     \
    if (hid_debug) printk(KERN_DEBUG fmt, HID_CORE_SOURCE); \
  } while (0)

// A prefix byte of 0xf0 or above starts a long item.
inline constexpr u8 HID_ITEM_TAG_LONG = 15;

// The file operations of a device's debug "events" and "rdesc" entries.
extern const struct file_ops hid_debug_events_ops;
extern const struct file_ops *const hid_debug_rdesc_ops;

// A reader's wait on `wq` until ready() holds: 0; -512 on a signal, -5 once
// gone() holds, -11 for a non-blocking file. `lock` (held on entry and on
// return) is released while the reader sleeps.
template <typename Ready, typename Gone>
ssize_t hid_reader_wait(struct wait_queue_head *wq, struct mutex *lock, const struct file *file, Ready ready,
                        Gone gone) {
  struct wait_entry we;
  init_wait_entry(&we, 0);
  ssize_t ret = 0;
  for (;;) {
    prepare_to_wait_event(wq, &we, TASK_INTERRUPTIBLE);
    if (ready()) break;
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (gone()) {
      ret = -EIO;
      break;
    }
    if (file->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    mutex_unlock(lock);
    schedule();
    mutex_lock(lock);
  }
  finish_wait(wq, &we);
  return ret;
}
