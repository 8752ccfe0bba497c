// A CPU-wide dummy event with a one-page ring, mapped through an area of
// its own (the suites run without an address space): cases read the
// side-band records they cause from its data page.
#pragma once
#include "../perf_internal.h"
#include "../../tasks/tests/task_test_util.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/perf_event.h"

namespace perf_test {

struct ring_listener {
  struct ktest *t;
  long fd = -1;
  struct file *file = nullptr;
  struct vm_area_struct area = {};
  struct perf_event *ev = nullptr;
  // flags: the record kinds wanted (perf_attr_want_*); attr_uaddr: a free
  // user page for the attribute record.
  ring_listener(struct ktest *kt, u64 flags, unsigned long attr_uaddr = 0x39000000) : t(kt) {
    ktest_user_window w(t, attr_uaddr);
    if (!w) return;
    struct perf_open_attr a = {};
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = 9;  // the dummy event
    a.flags = flags;
    w.obj<struct perf_open_attr>(0) = a;
    fd = task_test::syscall(336, w.user(0), (unsigned long)-1, 0, (unsigned long)-1, 0);
    if (fd < 0) return;
    file = perf_event_file_from_fd((int)fd);
    if (IS_ERR(file)) {
      file = nullptr;
      return;
    }
    area.start = 0x40000000;
    area.end = area.start + 2 * 4096;
    area.flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE;
    area.file = file;
    if (perf_event_mmap(file, &area)) return;
    ev = perf_event_from_file(file);
  }
  bool ok() const { return ev && ev->ring && ev->ring->nr_pages == 1; }
  const u8 *data() const { return (const u8 *)ev->ring->data_pages[0]; }
  u64 head() const { return ev->ring->user_page->data_write_pos; }
  ~ring_listener() {
    if (ev) {
      area.ops->close(&area);
      KT_EXPECT_TRUE(t, !ev->ring);
    }
    if (file) fput(file);
    if (fd >= 0) task_test::syscall(6, (unsigned long)fd);
    flush_delayed_fput();
  }
};

} // namespace perf_test
