// The name tables of the HID debug output.
#pragma once

#include "nolvo/kernel.h"

struct hid_usage_entry {
  u16 id;
  const char *name;
};

struct hid_usage_page {
  u16 page;
  const char *name;
  const struct hid_usage_entry *usages;
  unsigned int count;
};

struct hid_code_table {
  const char *const *names;
  unsigned int count;
};

extern const struct hid_usage_page hid_usage_name_table[];
extern const unsigned int hid_usage_page_count;
// By input event type; a type without a table has count 0.
extern const struct hid_code_table hid_event_code_names[32];
