// The firmware loader against files it writes under /lib/firmware: a direct
// load, two holders sharing one read, a caller's buffer too small, direct
// requests that never fall back, and the sysfs fallback driven through the
// "loading" and "data" files.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/firmware.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/delay.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/string.h"
#include "../firmware_internal.h"

namespace {

char capture_buf[2048];
struct ktest_capture capture_rec;
struct device *kt_dev_p;
#define kt_dev (*kt_dev_p)

bool write_file(const char *path, const char *text) {
  struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (IS_ERR(f)) return false;
  loff_t pos = 0;
  bool ok = kernel_write(f, text, strlen(text), &pos) == (ssize_t)strlen(text);
  // Closed at once: a close left to the deferred queue would still count
  // as a writer when the loader reads the file.
  __fput_sync(f);
  return ok;
}

bool set_up(void) {
  static bool done;
  if (!done) {
    kt_dev_p = root_device_register("kt-fw-dev");
    if (IS_ERR(kt_dev_p)) return false;
    init_mkdir("/lib", 0755);
    init_mkdir("/lib/firmware", 0755);
    done = true;
  }
  return write_file("/lib/firmware/kt-fw.bin", "hello");
}

void t_direct_and_shared(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  const struct firmware *a = nullptr, *b = nullptr;
  KT_ASSERT_EQ(t, request_firmware(&a, "kt-fw.bin", &kt_dev), 0);
  KT_EXPECT_EQ(t, a->size, 5u);
  KT_EXPECT_TRUE(t, !memcmp(a->data, "hello", 5));
  // While the first is held the second shares its bytes: the changed file is not read.
  KT_ASSERT_TRUE(t, write_file("/lib/firmware/kt-fw.bin", "HELLO!"));
  KT_ASSERT_EQ(t, request_firmware(&b, "kt-fw.bin", &kt_dev), 0);
  KT_EXPECT_TRUE(t, a->data == b->data);
  KT_EXPECT_EQ(t, b->size, 5u);
  release_firmware(a);
  release_firmware(b);
  KT_ASSERT_EQ(t, request_firmware(&a, "kt-fw.bin", &kt_dev), 0);
  KT_EXPECT_EQ(t, a->size, 6u);  // read anew once nobody held it
  release_firmware(a);
}

void t_buffer_too_small(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  unsigned int saved = ignore_sysfs_fallback;
  ignore_sysfs_fallback = 1;
  char small[3];
  const struct firmware *fw = (const struct firmware *)1;
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  int r = request_firmware_into_buf(&fw, "kt-fw.bin", &kt_dev, small, sizeof(small));
  ktest_capture_end(&capture_rec);
  ignore_sysfs_fallback = saved;
  KT_EXPECT_EQ(t, r, -EFBIG);
  KT_EXPECT_TRUE(t, fw == nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "loading /lib/firmware/kt-fw.bin failed with error -27\n") != nullptr);
  char big[16];
  KT_ASSERT_EQ(t, request_firmware_into_buf(&fw, "kt-fw.bin", &kt_dev, big, sizeof(big)), 0);
  KT_EXPECT_TRUE(t, fw->data == (const u8 *)big);
  release_firmware(fw);
  // A partial read takes the buffer's worth from the offset.
  KT_ASSERT_EQ(t, request_partial_firmware_into_buf(&fw, "kt-fw.bin", &kt_dev, small, sizeof(small), 1), 0);
  KT_EXPECT_EQ(t, fw->size, 3u);
  KT_EXPECT_TRUE(t, !memcmp(small, "ell", 3));
  release_firmware(fw);
}

// A file still open for writing is not read: the loader warns and the
// request fails; once the writer is gone the same request succeeds.
void t_file_being_written(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  unsigned int saved = ignore_sysfs_fallback;
  ignore_sysfs_fallback = 1;
  struct file *w = filp_open("/lib/firmware/kt-fw.bin", O_WRONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  const struct firmware *fw = nullptr;
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  int r = request_firmware(&fw, "kt-fw.bin", &kt_dev);
  ktest_capture_end(&capture_rec);
  __fput_sync(w);
  KT_EXPECT_EQ(t, r, -ETXTBSY);
  KT_EXPECT_TRUE(t, fw == nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "loading /lib/firmware/kt-fw.bin failed with error -26\n") != nullptr);
  KT_ASSERT_EQ(t, request_firmware(&fw, "kt-fw.bin", &kt_dev), 0);
  KT_EXPECT_EQ(t, fw->size, 5u);
  release_firmware(fw);
  ignore_sysfs_fallback = saved;
}

void t_direct_request_is_quiet(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  const struct firmware *fw = nullptr;
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-none.bin", &kt_dev), -ENOENT);
  KT_EXPECT_EQ(t, request_firmware(nullptr, "kt-none.bin", &kt_dev), -EINVAL);
  KT_EXPECT_EQ(t, request_firmware(&fw, "", &kt_dev), -EINVAL);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_EQ(t, capture_rec.len, 0u);
}

struct fallback_request {
  const struct firmware *fw;
  int result;
  volatile bool done;
} req;

int requester(void *) {
  req.result = request_firmware(&req.fw, "kt-helper.bin", &kt_dev);
  req.done = true;
  return 0;
}

bool sysfs_write(const char *path, const char *text) {
  struct file *f = nullptr;
  for (int i = 0; i < 200; i++) {
    f = filp_open(path, O_WRONLY, 0);
    if (!IS_ERR(f)) break;
    msleep(10);
  }
  if (IS_ERR(f)) return false;
  loff_t pos = 0;
  bool ok = kernel_write(f, text, strlen(text), &pos) == (ssize_t)strlen(text);
  fput(f);
  return ok;
}

void t_sysfs_fallback(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  init_mkdir("/kt-sys", 0755);
  int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
  KT_ASSERT_TRUE(t, m == 0 || m == -EBUSY);
  struct {
    const char *loading_end;
    int result;
  } const cases[] = {{"0", 0}, {"2", -ENOENT}};
  for (auto &c : cases) {
    req = {};
    struct task_struct *k = kthread_run(requester, nullptr, "kt_fw_request");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    KT_EXPECT_TRUE(t, sysfs_write("/kt-sys/class/firmware/kt-helper.bin/loading", "1"));
    KT_EXPECT_TRUE(t, sysfs_write("/kt-sys/class/firmware/kt-helper.bin/data", "abc"));
    KT_EXPECT_TRUE(t, sysfs_write("/kt-sys/class/firmware/kt-helper.bin/loading", c.loading_end));
    for (int i = 0; i < 200 && !req.done; i++) msleep(10);
    KT_ASSERT_TRUE(t, req.done);
    KT_EXPECT_EQ(t, req.result, c.result);
    if (!req.result) {
      KT_EXPECT_EQ(t, req.fw->size, 3u);
      KT_EXPECT_TRUE(t, !memcmp(req.fw->data, "abc", 3));
    }
    release_firmware(req.fw);
  }
}

// A write to "data" whose end passes the top of a 32-bit offset must not
// wrap to a small end: it is refused with -ENOMEM and the request given up.
// Starts a request for kt-helper.bin that falls back to sysfs, and begins
// loading through its "loading" file.
bool start_fallback(struct ktest *t) {
  int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
  KT_EXPECT_TRUE(t, m == 0 || m == -EBUSY);
  req = {};
  struct task_struct *k = kthread_run(requester, nullptr, "kt_fw_request");
  KT_EXPECT_TRUE(t, !IS_ERR(k));
  return !IS_ERR(k) && sysfs_write("/kt-sys/class/firmware/kt-helper.bin/loading", "1");
}

void wait_request(void) {
  for (int i = 0; i < 3000 && !req.done; i++) msleep(10);
}

void t_fallback_data_end_wraps(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  KT_ASSERT_TRUE(t, start_fallback(t));
  struct file *f = filp_open("/kt-sys/class/firmware/kt-helper.bin/data", O_WRONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  static char bytes[32];
  memset(bytes, 'x', sizeof(bytes));
  loff_t pos = 0xfffffff0;
  KT_EXPECT_EQ(t, kernel_write(f, bytes, sizeof(bytes), &pos), (ssize_t)-ENOMEM);
  fput(f);
  // The refused write gave the request up: the requester wakes without any more from us.
  wait_request();
  KT_ASSERT_TRUE(t, req.done);
  KT_EXPECT_EQ(t, req.result, -ENOENT);
  KT_EXPECT_TRUE(t, req.fw == nullptr);
}

// Loading ended before any byte was written: the end is taken as such (no
// map failure), and the request fails with -ENOMEM for want of data.
void t_fallback_without_data(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  KT_ASSERT_TRUE(t, start_fallback(t));
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  bool ended = sysfs_write("/kt-sys/class/firmware/kt-helper.bin/loading", "0");
  wait_request();
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, ended);
  KT_ASSERT_TRUE(t, req.done);
  KT_EXPECT_EQ(t, req.result, -ENOMEM);
  KT_EXPECT_TRUE(t, req.fw == nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "map pages failed") == nullptr);
}

const struct ktest_case firmware_cases[] = {
    KTEST_CASE(t_direct_and_shared),
    KTEST_CASE(t_buffer_too_small),
    KTEST_CASE(t_file_being_written),
    KTEST_CASE(t_direct_request_is_quiet),
    KTEST_CASE(t_sysfs_fallback),
    KTEST_CASE(t_fallback_data_end_wraps),
    KTEST_CASE(t_fallback_without_data),
};

}  // namespace

KTEST_SUITE(firmware_loader, firmware_cases);
