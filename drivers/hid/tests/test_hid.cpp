// The test-build HID transport.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hidraw.h"
#include "nolvo/kdev_t.h"
#include "nolvo/string.h"
#include "test_hid.h"

// Stands in for HID hardware: the transport callbacks count their calls in the test's struct
// test_hid and return the results the test put there. test_hid_create ties that struct to a new
// device through driver_data, and th() finds it again inside the callbacks. Requests and output
// reports leave their bytes and length behind for the test to check. test_hidraw_node works from
// the user's side: it builds an inode and a file by hand and calls hidraw's file operations
// directly, so open or open_minor has to come before its other methods.
const u8 test_hid_keyboard[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0};

// Works only once test_hid_create has set driver_data. The struct must outlive the device, since
// the callbacks write to it.
static struct test_hid *th(struct hid_dev *hdev) { return (struct test_hid *)hdev->driver_data; }

static int t_start(struct hid_dev *hdev) {
  th(hdev)->starts++;
  return th(hdev)->start_result;
}
static void t_stop(struct hid_dev *hdev) { th(hdev)->stops++; }
static int t_open(struct hid_dev *hdev) {
  th(hdev)->opens++;
  return th(hdev)->open_result;
}
static void t_close(struct hid_dev *hdev) { th(hdev)->closes++; }
static int t_power(struct hid_dev *hdev, int level) {
  th(hdev)->powers++;
  th(hdev)->last_power = level;
  return th(hdev)->power_result;
}
static int t_parse(struct hid_dev *hdev) {
  struct test_hid *t = th(hdev);
  if (t->parse_result) return t->parse_result;
  return hid_parse_report(hdev, t->descriptor, t->descriptor_len);
}
static int t_raw_request(struct hid_dev *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned int kind,
                         int request) {
  struct test_hid *t = th(hdev);
  t->raw_requests++;
  t->last_reportnum = reportnum;
  t->last_kind = kind;
  t->last_request = request;
  t->last_len = len;
  // Recorded before an error is returned, so a refused request can still be checked. last_len
  // keeps the full length even when last_bytes holds only the first 64 bytes.
  memcpy(t->last_bytes, buf, len < sizeof(t->last_bytes) ? len : sizeof(t->last_bytes));
  if (t->answer_len < 0) return t->answer_len;
  if (request == HID_REQ_GET_REPORT) {
    // A get returns the shorter of answer and buffer: answer_len 3 gives 3 bytes with len 16, but
    // 2 with len 2.
    size_t n = (size_t)t->answer_len < len ? (size_t)t->answer_len : len;
    memcpy(buf, t->answer, n);
    return (int)n;
  }
  return (int)len;
}
static int t_output_report(struct hid_dev *hdev, u8 *buf, size_t len) {
  struct test_hid *t = th(hdev);
  t->outputs++;
  t->last_len = len;
  memcpy(t->last_bytes, buf, len < sizeof(t->last_bytes) ? len : sizeof(t->last_bytes));
  // A nonzero output_result replaces the length; 0 reports the whole buffer as sent.
  return t->output_result ? t->output_result : (int)len;
}

struct hid_transport_ops test_hid_ops = {
    .start = t_start,
    .stop = t_stop,
    .open = t_open,
    .close = t_close,
    .power = t_power,
    .parse = t_parse,
    .raw_request = t_raw_request,
    .output_report = t_output_report,
};

struct hid_transport_ops test_hid_ops_no_raw = {
    .start = t_start,
    .stop = t_stop,
    .parse = t_parse,
};

struct hid_dev *test_hid_create(struct test_hid *t, const u8 *descriptor, unsigned int len, u32 vendor, u32 product) {
  struct hid_dev *hdev = hid_allocate_device();
  if (IS_ERR(hdev)) return nullptr;
  t->hdev = hdev;
  t->descriptor = descriptor;
  t->descriptor_len = len;
  hdev->driver_data = t;
  hdev->transport = &test_hid_ops;
  hdev->bus = BUS_USB;
  hdev->vendor = vendor;
  hdev->product = product;
  hdev->version = 0x0111;
  strscpy(hdev->name, "Test HID device", sizeof(hdev->name));
  strscpy(hdev->phys, "test-hid/input0", sizeof(hdev->phys));
  return hdev;
}

int test_hid_parse(struct hid_dev *hdev, struct hid_driver *driver) {
  int ret = hdev->transport->parse(hdev);
  if (ret) return ret;
  hdev->driver = driver;
  return hid_open_report(hdev);
}

int test_hidraw_node::open_minor(unsigned int minor, unsigned int flags) {
  // Clears what an earlier open left behind, so a closed node can be opened again.
  memset(this, 0, sizeof(*this));
  inode.i_rdev = MKDEV(hidraw_major, minor);
  file.f_inode = &inode;
  file.f_flags = flags;
  return hidraw_ops.open(&inode, &file);
}
int test_hidraw_node::open(struct hid_dev *hdev, unsigned int flags) { return open_minor(hdev->hidraw->minor, flags); }
ssize_t test_hidraw_node::read(unsigned long ubuf, size_t n) { return hidraw_ops.read(&file, (char *)ubuf, n, nullptr); }
ssize_t test_hidraw_node::write(unsigned long ubuf, size_t n) {
  return hidraw_ops.write(&file, (const char *)ubuf, n, nullptr);
}
long test_hidraw_node::ioctl(unsigned int cmd, unsigned long arg) { return hidraw_ops.ioctl(&file, cmd, arg); }
unsigned int test_hidraw_node::poll() { return hidraw_ops.poll(&file, nullptr); }
void test_hidraw_node::close() { hidraw_ops.release(&inode, &file); }
