// Device core dumps through sysfs: one dump per failing device, reads of a
// page table at and past its end, deletion by a write, and switching dumps
// off.
#include "nolvo/kernel.h"
#include "nolvo/devcoredump.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

// Raises dumps on one fake root device and checks what becomes of them through the files sysfs
// shows for it. set_up prepares the device and the mount once for all tests, and the later calls
// find failing already set. A dump goes in through dev_coredumpm or dev_coredumpsg, is read or
// deleted through data_path, and count_free records in frees when a buffer is given up. The test
// that switches dumps off has to stay last in the case table, since nothing here switches them on
// again.
int frees;
void count_free(void *data) {
  frees++;
  kfree(data);
}
// Reads as empty, since the tests that use it only follow when the buffer is freed.
ssize_t no_read(char *, loff_t, size_t, void *, size_t) { return 0; }

struct device *failing;

bool set_up(void) {
  if (!failing) {
    failing = root_device_register("kt-devcd");
    if (IS_ERR(failing)) {
      failing = nullptr;
      return false;
    }
    init_mkdir("/kt-sys", 0755);
    int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
    // -EBUSY is accepted because sysfs may already be mounted at this place.
    if (m && m != -EBUSY) return false;
  }
  return true;
}

const char data_path[] = "/kt-sys/devices/kt-devcd/devcoredump/data";

ssize_t read_at(loff_t pos, char *buf, size_t n) {
  struct file *f = filp_open(data_path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t r = kernel_read(f, buf, n, &pos);
  fput(f);
  return r;
}

bool delete_by_write(void) {
  struct file *f = filp_open(data_path, O_WRONLY, 0);
  if (IS_ERR(f)) return false;
  loff_t pos = 0;
  bool ok = kernel_write(f, "x", 1, &pos) == 1;
  fput(f);
  // Waits for the removal work queued on system_wq, so that callers can check frees and the
  // missing data file straight away.
  flush_workqueue(system_wq);
  return ok;
}

void t_one_dump_per_device(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  frees = 0;
  dev_coredumpm(failing, nullptr, kzalloc(8, GFP_KERNEL), 8, GFP_KERNEL, no_read, count_free);
  KT_EXPECT_EQ(t, frees, 0);
  // The first dump still exists, so this one is dropped and its buffer goes through count_free
  // before the call returns.
  dev_coredumpm(failing, nullptr, kzalloc(8, GFP_KERNEL), 8, GFP_KERNEL, no_read, count_free);
  KT_EXPECT_EQ(t, frees, 1);  // discarded at once
  KT_EXPECT_TRUE(t, delete_by_write());
  KT_EXPECT_EQ(t, frees, 2);  // the first went with its device
  struct file *f = filp_open(data_path, O_RDONLY, 0);
  KT_EXPECT_TRUE(t, IS_ERR(f));
  if (!IS_ERR(f)) fput(f);
}

void t_page_table_reads(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  struct scatterlist *table = (struct scatterlist *)kzalloc(sizeof(*table), GFP_KERNEL);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, table && page);
  sg_init_table(table, 1);
  sg_set_page(table, page, PAGE_SIZE, 0);
  memset(kmap(page), 'd', PAGE_SIZE);
  kunmap(page);
  // The dump is 100 bytes long although the page holds more, so reads must stop at the given
  // length and not at the end of the page. The table and page now belong to the dump and are not
  // freed here.
  dev_coredumpsg(failing, table, 100, GFP_KERNEL);
  char buf[16];
  struct {
    loff_t pos;
    long result;
  } const cases[] = {{0, 16}, {96, 4}, {100, 0}, {101, -EINVAL}};
  // With a 16-byte buffer, position 96 leaves 100 - 96 = 4 bytes, position 100 is a plain end of
  // file, and 101 lies beyond the end and is an error.
  for (auto &c : cases) KT_EXPECT_EQ(t, read_at(c.pos, buf, sizeof(buf)), c.result);
  // The reads at 100 and 101 deliver no data, so the byte from the earlier reads is still there.
  KT_EXPECT_EQ(t, buf[0], 'd');
  KT_EXPECT_TRUE(t, delete_by_write());
}

bool write_disabled(const char *v) {
  struct file *f = filp_open("/kt-sys/class/devcoredump/disabled", O_WRONLY, 0);
  if (IS_ERR(f)) return false;
  loff_t pos = 0;
  bool ok = kernel_write(f, v, strlen(v), &pos) == (ssize_t)strlen(v);
  fput(f);
  return ok;
}

void t_switch_off(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  frees = 0;
  dev_coredumpm(failing, nullptr, kzalloc(8, GFP_KERNEL), 8, GFP_KERNEL, no_read, count_free);
  KT_EXPECT_FALSE(t, write_disabled("0"));  // refused
  KT_EXPECT_EQ(t, frees, 0);
  KT_EXPECT_TRUE(t, write_disabled("1"));
  KT_EXPECT_EQ(t, frees, 1);  // removed at once
  dev_coredumpm(failing, nullptr, kzalloc(8, GFP_KERNEL), 8, GFP_KERNEL, no_read, count_free);
  KT_EXPECT_EQ(t, frees, 2);  // no new dumps
}

const struct ktest_case devcd_cases[] = {
    KTEST_CASE(t_one_dump_per_device),
    KTEST_CASE(t_page_table_reads),
    KTEST_CASE(t_switch_off),
};

}  // namespace

KTEST_SUITE(devcoredump, devcd_cases);
