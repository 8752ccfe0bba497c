// HID report processing: received reports cut into field values and
// delivered usage by usage to the driver, the input mapping and hiddev
// (hidraw gets the raw bytes first); field values packed back into output
// and feature reports; synchronous Get_Report and Set_Report requests.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/input.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/semaphore.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "hid_internal.h"

// ---- bits ---------------------------------------------------------------------------------------------

static u32 hid_extract_bits(const u8 *bytes, unsigned int offset, unsigned int n) {
  if (!n) return 0;
  unsigned int first = offset / 8, last = (offset + n - 1) / 8;
  u64 v = 0;
  for (unsigned int i = last + 1; i-- > first;) v = v << 8 | bytes[i];
  v >>= offset % 8;
  return n >= 32 ? (u32)v : (u32)v & ((1u << n) - 1);
}

u32 hid_field_extract(const struct hid_dev *hdev, const u8 *bytes, unsigned int offset, unsigned int n) {
  if (n > 32) {
    static bool warned;
    if (!warned) {
      warned = true;
      hid_warn(hdev, "%s() called with n (%d) > 32! (%s)\n", "hid_field_extract", (int)n, current_task->comm);
    }
    n = 32;
  }
  return hid_extract_bits(bytes, offset, n);
}

static void hid_implement(const struct hid_dev *hdev, u8 *bytes, unsigned int offset, unsigned int n, u32 value) {
  if (n > 32) {
    hid_warn(hdev, "%s() called with n (%d) > 32! (%s)\n", "implement", (int)n, current_task->comm);
    n = 32;
  } else if (n < 32) {
    u32 m = (1u << n) - 1;
    if (value > m) {
      hid_warn(hdev, "%s() called with too large value %d (n: %d)! (%s)\n", "implement", (int)value, (int)n,
               current_task->comm);
      WARN_ON(1);
      value &= m;
    }
  }
  while (n) {
    unsigned int bit = offset % 8, take = 8 - bit < n ? 8 - bit : n;
    u8 mask = (u8)(((1u << take) - 1) << bit);
    bytes[offset / 8] = (u8)((bytes[offset / 8] & ~mask) | ((value << bit) & mask));
    value = take < 32 ? value >> take : 0;
    offset += take;
    n -= take;
  }
}

// The value in n bits for output: out-of-range values clamp to the nearest end.
static u32 hid_s32_to_n(s32 value, unsigned int n) {
  if (!n) return 0;
  if (n >= 32) return (u32)value;
  s32 a = value >> (n - 1);
  if (a && a != -1) return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
  return (u32)value & ((1u << n) - 1);
}

// ---- sizes and buffers ------------------------------------------------------------------------------------

unsigned int hid_report_bytes(const struct hid_report *report) {
  return DIV_ROUND_UP(report->size, 8) + (report->id > 0 ? 1 : 0);
}

u8 *hid_alloc_report_buf(struct hid_report *report, unsigned int gfp) {
  // Seven spare bytes: packing may touch whole bytes past the last field.
  return (u8 *)kzalloc(hid_report_bytes(report) + 7, gfp);
}

struct hid_report *hid_get_report(struct hid_report_table *table, const u8 *bytes) {
  return table->by_id[table->numbered ? bytes[0] : 0];
}

// ---- receiving --------------------------------------------------------------------------------------------

static bool hid_match_report(const struct hid_dev *hdev, const struct hid_report *report) {
  const u32 *t = hdev->driver->report_table;
  if (!t) return true;
  for (; *t != HID_TERMINATOR; t++)
    if (*t == HID_ANY_ID || *t == report->kind) return true;
  return false;
}

static bool hid_match_usage(const struct hid_dev *hdev, const struct hid_usage *usage) {
  const struct hid_usage_id *id = hdev->driver->usage_table;
  if (!id) return true;
  for (; id->usage_hid != HID_TERMINATOR; id++)
    if ((id->usage_hid == HID_ANY_ID || id->usage_hid == usage->usage) &&
        (id->usage_type == HID_ANY_ID || id->usage_type == usage->type) &&
        (id->usage_code == HID_ANY_ID || id->usage_code == usage->code))
      return true;
  return false;
}

static void hid_deliver_event(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value,
                              int interrupt) {
  struct hid_driver *hdrv = hdev->driver;
  if (!list_empty(&hdev->debug_list)) hid_dump_input(hdev, usage, value);
  if (hdrv && hdrv->event && hid_match_usage(hdev, usage)) {
    int ret = hdrv->event(hdev, field, usage, value);
    if (ret) {
      if (ret < 0) hid_err(hdev, "%s's event failed with %d\n", hdrv->name, ret);
      return;
    }
  }
  if (hdev->claimed & HID_CLAIM_INPUT) hidinput_hid_event(hdev, field, usage, value);
  if ((hdev->claimed & HID_CLAIM_HIDDEV) && interrupt && hdev->hiddev_event_op)
    hdev->hiddev_event_op(hdev, field, usage, value);
}

static bool hid_array_has(const s32 *values, unsigned int count, s32 v) {
  for (unsigned int i = 0; i < count; i++)
    if (values[i] == v) return true;
  return false;
}

// The usage an array value selects, or null when it selects none.
static struct hid_usage *hid_array_usage(struct hid_field *f, s32 v) {
  if (v < f->logical_minimum || v > f->logical_maximum) return nullptr;
  s64 idx = (s64)v - f->logical_minimum;
  if (idx >= f->usage_count) return nullptr;
  return &f->usages[idx];
}

static void hid_input_field(struct hid_dev *hdev, struct hid_field *field, const u8 *data, int interrupt) {
  unsigned int count = field->value_count, size = field->value_bits;
  if (!count) return;
  s32 *value = (s32 *)kmalloc(count * sizeof(s32), GFP_ATOMIC);
  if (!value) return;
  bool array = !(field->flags & HID_MAIN_ITEM_VARIABLE);
  for (unsigned int n = 0; n < count; n++) {
    u32 raw = hid_field_extract(hdev, data, field->bit_offset + n * size, size);
    value[n] = field->logical_minimum < 0 ? hid_snto32(raw, size) : (s32)raw;
    if (array) {
      struct hid_usage *u = hid_array_usage(field, value[n]);
      // ErrorRollOver: the keys already pressed stay as they were.
      if (u && u->usage == HID_KB_ERROR_ROLLOVER) goto exit;
    }
  }
  for (unsigned int n = 0; n < count; n++) {
    if (!array) {
      hid_deliver_event(hdev, field, &field->usages[n], value[n], interrupt);
      continue;
    }
    struct hid_usage *u = hid_array_usage(field, field->values[n]);
    if (u && u->usage && !hid_array_has(value, count, field->values[n]))
      hid_deliver_event(hdev, field, u, 0, interrupt);
    u = hid_array_usage(field, value[n]);
    if (u && u->usage && !hid_array_has(field->values, count, value[n]))
      hid_deliver_event(hdev, field, u, 1, interrupt);
  }
  memcpy(field->values, value, count * sizeof(s32));
exit:
  kfree(value);
}

int hid_report_raw_event(struct hid_dev *hdev, unsigned int kind, u8 *bytes, u32 size, int interrupt) {
  if (kind >= HID_REPORT_TYPES || !size) return 0;
  struct hid_report_table *table = &hdev->reports[kind];
  struct hid_report *report = hid_get_report(table, bytes);
  if (!report) {
    if (hid_debug) printk(KERN_DEBUG "%s: undefined report_id %u received\n", HID_CORE_SOURCE, (unsigned)bytes[0]);
    return 0;
  }
  u8 *cdata = bytes;
  u32 csize = size;
  if (table->numbered) {
    cdata++;
    csize--;
  }
  if (report->size) {
    u32 rsize = DIV_ROUND_UP(report->size, 8);
    u32 cap = table->numbered ? HID_BUFFER_MAX - 1 : HID_BUFFER_MAX;
    if (rsize > cap) rsize = cap;
    if (csize < rsize) {
      if (hid_debug)
        printk(KERN_DEBUG "%s: report %d is too short, (%d < %d)\n", HID_CORE_SOURCE, (int)report->id, (int)csize,
               (int)rsize);
      memset(cdata + csize, 0, rsize - csize);
    }
  }
  if ((hdev->claimed & HID_CLAIM_HIDDEV) && hdev->hiddev_report_op) hdev->hiddev_report_op(hdev, report);
  if (hdev->claimed & HID_CLAIM_HIDRAW) {
    int ret = hidraw_report_event(hdev, bytes, (int)size);
    if (ret) return ret;
  }
  if (hdev->claimed != HID_CLAIM_HIDRAW && report->field_count) {
    for (unsigned int i = 0; i < report->field_count; i++) hid_input_field(hdev, report->fields[i], cdata, interrupt);
    if (hdev->driver && hdev->driver->report) hdev->driver->report(hdev, report);
  }
  if ((hdev->claimed & HID_CLAIM_INPUT) && !(hdev->quirks & HID_Q_NO_SYNC)) hidinput_report_event(hdev, report);
  return 0;
}

int hid_input_report(struct hid_dev *hdev, unsigned int kind, u8 *bytes, u32 size, int interrupt) {
  if (!hdev) return -ENODEV;
  if (down_trylock(&hdev->input_lock)) return -EBUSY;
  int ret;
  struct hid_report *report;
  if (!hdev->driver) {
    ret = -ENODEV;
    goto unlock;
  }
  if (kind >= HID_REPORT_TYPES) {
    ret = -EINVAL;
    goto unlock;
  }
  if (!size) {
    hid_dbg_core("%s: empty report\n");
    ret = -1;
    goto unlock;
  }
  if (!list_empty(&hdev->debug_list)) hid_dump_report(hdev, kind, bytes, (int)size);
  report = hid_get_report(&hdev->reports[kind], bytes);
  if (!report) {
    if (hid_debug) printk(KERN_DEBUG "%s: undefined report_id %u received\n", HID_CORE_SOURCE, (unsigned)bytes[0]);
    ret = -1;
    goto unlock;
  }
  if (hdev->driver->raw_event && hid_match_report(hdev, report)) {
    ret = hdev->driver->raw_event(hdev, report, bytes, (int)size);
    if (ret < 0) goto unlock;
  }
  ret = hid_report_raw_event(hdev, kind, bytes, size, interrupt);
unlock:
  up(&hdev->input_lock);
  return ret;
}

// ---- sending ----------------------------------------------------------------------------------------------

int hid_set_field(struct hid_field *field, unsigned int offset, s32 value) {
  if (!field) return -1;
  struct hid_dev *hdev = field->report->hdev;
  if (offset < field->usage_count && !list_empty(&hdev->debug_list))
    hid_dump_input(hdev, &field->usages[offset], value);
  if (offset >= field->value_count) {
    hid_err(hdev, "offset (%d) exceeds report_count (%d)\n", (int)offset, (int)field->value_count);
    return -1;
  }
  if (field->logical_minimum < 0 && hid_snto32(hid_s32_to_n(value, field->value_bits), field->value_bits) != value) {
    hid_err(hdev, "value %d is out of range\n", value);
    return -1;
  }
  field->values[offset] = value;
  return 0;
}

void hid_output_report(struct hid_report *report, u8 *buffer) {
  if (report->id > 0) *buffer++ = (u8)report->id;
  memset(buffer, 0, DIV_ROUND_UP(report->size, 8));
  for (unsigned int i = 0; i < report->field_count; i++) {
    struct hid_field *f = report->fields[i];
    for (unsigned int n = 0; n < f->value_count; n++) {
      u32 v = f->logical_minimum < 0 ? hid_s32_to_n(f->values[n], f->value_bits) : (u32)f->values[n];
      hid_implement(report->hdev, buffer, f->bit_offset + n * f->value_bits, f->value_bits, v);
    }
  }
}

int __hid_request(struct hid_dev *hdev, struct hid_report *report, int request) {
  u8 *buf = hid_alloc_report_buf(report, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  unsigned int len = hid_report_bytes(report);
  if (request == HID_REQ_SET_REPORT) hid_output_report(report, buf);
  int ret = hdev->transport->raw_request(hdev, (unsigned char)report->id, buf, len, report->kind, request);
  if (ret < 0) {
    if (hid_debug) printk(KERN_DEBUG "%s: unable to complete request: %d\n", HID_CORE_SOURCE, ret);
    kfree(buf);
    return ret;
  }
  if (request == HID_REQ_GET_REPORT) {
    u32 count = (u32)ret < len ? (u32)ret : len;
    hid_input_report(hdev, report->kind, buf, count, 0);
  }
  kfree(buf);
  return 0;
}

int hid_check_keys_pressed(struct hid_dev *hdev) {
  if (!(hdev->claimed & HID_CLAIM_INPUT)) return 0;
  struct hidinput_record *hi;
  list_for_each_entry(hi, &hdev->inputs, list) {
    for (unsigned int i = 0; i < ARRAY_SIZE(hi->input->key_state); i++)
      if (hi->input->key_state[i]) return 1;
  }
  return 0;
}
