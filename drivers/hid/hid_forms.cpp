// Services of the HID core whose own code comes later, in their smallest
// forms: each does the least the core needs and says so.
#include "nolvo/kernel.h"
#include "nolvo/hid.h"

// Smallest form of the debug output: no reader ever opens, so the debug list stays empty.
void hid_dump_report(struct hid_dev *, unsigned int, const u8 *, int) {}
void hid_dump_input(struct hid_dev *, struct hid_usage *, s32) {}
void hid_debug_add_device(struct hid_dev *) {}
void hid_debug_remove_device(struct hid_dev *) {}
