// A test-build HID transport: devices whose report descriptor, answers to
// requests and output path the test chooses, with the calls counted.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"

struct test_hid {
  struct hid_dev *hdev;
  const u8 *descriptor;
  unsigned int descriptor_len;
  int parse_result;
  int start_result, open_result, power_result, output_result;
  int starts, stops, opens, closes, powers, last_power;
  // raw_request: the last call and the answer given (bytes copied from `answer`)
  int raw_requests;
  unsigned char last_reportnum;
  unsigned int last_kind;
  int last_request;
  size_t last_len;
  u8 last_bytes[64];
  u8 answer[64];
  int answer_len;  // negative: the error returned
  int outputs;
};

// QEMU's USB keyboard's report descriptor (the boot keyboard's): 63 bytes.
extern const u8 test_hid_keyboard[63];

extern struct hid_transport_ops test_hid_ops;
// A transport lacking raw_request.
extern struct hid_transport_ops test_hid_ops_no_raw;

// Allocates a device of this transport (bus USB unless changed) with the
// descriptor: null when allocation failed.
struct hid_dev *test_hid_create(struct test_hid *t, const u8 *descriptor, unsigned int len, u32 vendor, u32 product);

// Parses the device's descriptor with `driver` recorded as bound (no bus involved).
int test_hid_parse(struct hid_dev *hdev, struct hid_driver *driver);

// An open file of a device's hidraw node, driven through hidraw's file operations.
struct test_hidraw_node {
  struct inode inode;
  struct file file;
  int open_minor(unsigned int minor, unsigned int flags = O_RDONLY);
  int open(struct hid_dev *hdev, unsigned int flags = O_RDONLY);
  ssize_t read(unsigned long ubuf, size_t n);
  ssize_t write(unsigned long ubuf, size_t n);
  long ioctl(unsigned int cmd, unsigned long arg);
  unsigned int poll();
  void close();
};
