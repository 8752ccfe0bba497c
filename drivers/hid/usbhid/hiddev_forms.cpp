// hiddev's hooks in their smallest forms.
#include "nolvo/kernel.h"
#include "nolvo/hid.h"
#include "usbhid.h"

// Smallest form of hiddev: it declines every device (no usage-level device files are made).
int hiddev_connect(struct hid_dev *, unsigned int) { return -1; }
void hiddev_disconnect(struct hid_dev *) {}
void hiddev_hid_event(struct hid_dev *, struct hid_field *, struct hid_usage *, s32) {}
void hiddev_report_event(struct hid_dev *, struct hid_report *) {}
