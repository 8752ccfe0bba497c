// HID quirks: the quirk set of a device from a dynamic list (filled from the
// transport's parameter), else from the static tables and the ignore and
// special-driver lists; two device families are decided by rule first.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "hid_internal.h"

// ---- the tables (generated once from the device lists; group any) ----

// Quirks by device.
static const struct hid_id_entry hid_quirk_table[] = {
    {BUS_USB, 0, 0x1a2c, 0x0002, 0x00000008}, {BUS_USB, 0, 0x0557, 0x2204, 0x00000008},
    {BUS_USB, 0, 0x0557, 0x2208, 0x00000008},
    {BUS_USB, 0, 0x0557, 0x2205, 0x00000008}, {BUS_USB, 0, 0x0557, 0x2202, 0x00000008},
    {BUS_USB, 0, 0x0557, 0x2220, 0x00000008},
    {BUS_USB, 0, 0x0557, 0x2213, 0x00000008}, {BUS_USB, 0, 0x0557, 0x8021, 0x00000008},
    {BUS_USB, 0, 0x0557, 0x2004, 0x00000008},
    {BUS_USB, 0, 0x068e, 0x00d3, 0x00000008}, {BUS_USB, 0, 0x068e, 0x001c, 0x00000008},
    {BUS_USB, 0, 0x068e, 0x00f4, 0x00000008},
    {BUS_USB, 0, 0x068e, 0x00f3, 0x00000008}, {BUS_USB, 0, 0x068e, 0x0051, 0x00000008},
    {BUS_USB, 0, 0x068e, 0x00ff, 0x00000008},
    {BUS_USB, 0, 0x068e, 0x00f2, 0x00000008}, {BUS_USB, 0, 0x068e, 0x00f1, 0x00000008},
    {BUS_USB, 0, 0x041e, 0x322c, 0x00000008},
    {BUS_USB, 0, 0x0c0b, 0x5fab, 0x00000008}, {BUS_USB, 0, 0x04e7, 0x0020, 0x00000008},
    {BUS_USB, 0, 0x15a2, 0x004f, 0x00000008},
    {BUS_USB, 0, 0x046d, 0xc24d, 0x00000008}, {BUS_USB, 0, 0x046d, 0x0882, 0x00000008},
    {BUS_USB, 0, 0x14e1, 0x1610, 0x00000008},
    {BUS_USB, 0, 0x14e1, 0x1640, 0x00000008}, {BUS_USB, 0, 0x05af, 0x3062, 0x00000008},
    {BUS_USB, 0, 0x0408, 0x3001, 0x00000008},
    {BUS_USB, 0, 0x0408, 0x3003, 0x00000008}, {BUS_USB, 0, 0x0408, 0x3008, 0x00000008},
    {BUS_USB, 0, 0x1395, 0x002c, 0x00000008},
    {BUS_USB, 0, 0x066f, 0x3780, 0x00000008}, {BUS_USB, 0, 0x0457, 0x1030, 0x00000008},
    {BUS_USB, 0, 0x0457, 0x0817, 0x00000008},
    {BUS_USB, 0, 0x0457, 0x9200, 0x00000008}, {BUS_USB, 0, 0x0430, 0xcdab, 0x00000008},
    {BUS_USB, 0, 0x05e0, 0x0800, 0x00000008},
    {BUS_USB, 0, 0x05e0, 0x1300, 0x00000008}, {BUS_USB, 0, 0x25aa, 0x8882, 0x00000008},
    {BUS_USB, 0, 0x25aa, 0x8883, 0x00000008},
    {BUS_USB, 0, 0x062a, 0x0201, 0x00000008}, {BUS_USB, 0, 0x06d6, 0x0025, 0x00000020},
    {BUS_USB, 0, 0x06d6, 0x0026, 0x00000020},
    {BUS_USB, 0, 0x0433, 0x1101, 0x00000020}, {BUS_USB, 0, 0x05fe, 0x0014, 0x00000020},
    {BUS_USB, 0, 0x08b7, 0x0001, 0x00000020},
    {BUS_USB, 0, 0x073e, 0x0301, 0x00000020}, {BUS_USB, 0, 0x06a3, 0xff17, 0x00000020},
    {BUS_USB, 0, 0x0663, 0x0103, 0x00000020},
    {BUS_USB, 0, 0x04f2, 0xb19d, 0x00000040}, {BUS_USB, 0, 0x04f2, 0x0618, 0x00000040},
    {BUS_USB, 0, 0x289b, 0x0002, 0x00000040},
    {BUS_USB, 0, 0x289b, 0x0003, 0x00000040}, {BUS_USB, 0, 0x0079, 0x1803, 0x00000040},
    {BUS_USB, 0, 0x0079, 0x1843, 0x00000040},
    {BUS_USB, 0, 0x0079, 0x1846, 0x00000040}, {BUS_USB, 0, 0x0079, 0x1801, 0x00000040},
    {BUS_USB, 0, 0x0079, 0x1800, 0x00000040},
    {BUS_USB, 0, 0x2006, 0x0118, 0x00000040}, {BUS_USB, 0, 0x22b9, 0x2968, 0x00000040},
    {BUS_USB, 0, 0x22b9, 0x0006, 0x00000040},
    {BUS_USB, 0, 0x0e8f, 0x3010, 0x00000040}, {BUS_USB, 0, 0x0e8f, 0x3013, 0x00000040},
    {BUS_USB, 0, 0x1cb6, 0x6680, 0x00000040},
    {BUS_USB, 0, 0x1292, 0x4745, 0x00000040}, {BUS_USB, 0, 0x0458, 0x5013, 0x00000040},
    {BUS_USB, 0, 0x0458, 0x5011, 0x00000040},
    {BUS_USB, 0, 0x0458, 0x501a, 0x00000040}, {BUS_USB, 0, 0x0458, 0x5015, 0x00000040},
    {BUS_USB, 0, 0x0458, 0x5019, 0x00000040},
    {BUS_USB, 0, 0x16d0, 0x0bcc, 0x00000040}, {BUS_USB, 0, 0x8282, 0x3201, 0x00000040},
    {BUS_USB, 0, 0x1781, 0x0a9d, 0x00000040},
    {BUS_USB, 0, 0x1926, 0x0003, 0x00000040}, {BUS_USB, 0, 0x1bfd, 0x1688, 0x00000040},
    {BUS_USB, 0, 0x5543, 0x6001, 0x00000040},
    {BUS_USB, 0, 0x5543, 0x0064, 0x00000040}, {BUS_USB, 0, 0x2179, 0x0004, 0x00000040},
    {BUS_USB, 0, 0x172f, 0x0501, 0x00000040},
    {BUS_USB, 0, 0x172f, 0x0500, 0x00000040}, {BUS_USB, 0, 0x172f, 0x0502, 0x00000040},
    {BUS_USB, 0, 0x16c0, 0x05e1, 0x00000040},
    {BUS_USB, 0, 0x0eef, 0x0001, 0x00000048}, {BUS_USB, 0, 0x6677, 0x8802, 0x00000048},
    {BUS_USB, 0, 0x0925, 0x8800, 0x00000048},
    {BUS_USB, 0, 0x078b, 0x0010, 0x00000060}, {BUS_USB, 0, 0x078b, 0x0030, 0x00000060},
    {BUS_USB, 0, 0x078b, 0x0020, 0x00000060},
    {BUS_USB, 0, 0x05f3, 0x00ff, 0x00000080}, {BUS_USB, 0, 0x145f, 0x0212, 0x000000c0},
    {BUS_USB, 0, 0x046b, 0xff10, 0x00000400},
    {BUS_USB, 0, 0x04f2, 0x1053, 0x00000400}, {BUS_USB, 0, 0x04f2, 0x0939, 0x00000400},
    {BUS_USB, 0, 0x413c, 0x301a, 0x00000400},
    {BUS_USB, 0, 0x04f3, HID_ANY_ID, 0x00000400}, {BUS_USB, 0, 0x04d9, 0xa293, 0x00000400},
    {BUS_USB, 0, 0x03f0, 0x0a4a, 0x00000400},
    {BUS_USB, 0, 0x03f0, 0x0b4a, 0x00000400}, {BUS_USB, 0, 0x03f0, 0x134a, 0x00000400},
    {BUS_USB, 0, 0x03f0, 0x094a, 0x00000400},
    {BUS_USB, 0, 0x03f0, 0x0941, 0x00000400}, {BUS_USB, 0, 0x03f0, 0x0641, 0x00000400},
    {BUS_USB, 0, 0x03f0, 0x1f4a, 0x00000400},
    {BUS_USB, 0, 0x0458, 0x0137, 0x00000400}, {BUS_USB, 0, 0x17ef, 0x600e, 0x00000400},
    {BUS_USB, 0, 0x17ef, 0x608d, 0x00000400},
    {BUS_USB, 0, 0x17ef, 0x6019, 0x00000400}, {BUS_USB, 0, 0x17ef, 0x602e, 0x00000400},
    {BUS_USB, 0, 0x17ef, 0x6093, 0x00000400},
    {BUS_USB, 0, 0x046d, 0xc007, 0x00000400}, {BUS_USB, 0, 0x046d, 0xc077, 0x00000400},
    {BUS_USB, 0, 0x046d, 0xc01a, 0x00000400},
    {BUS_USB, 0, 0x046d, 0xc05a, 0x00000400}, {BUS_USB, 0, 0x046d, 0xc06a, 0x00000400},
    {BUS_USB, 0, 0x045e, 0x00cb, 0x00000400},
    {BUS_USB, 0, 0x093a, 0x2510, 0x00000400}, {BUS_USB, 0, 0x0461, 0x4d22, 0x00000400},
    {BUS_USB, 0, 0x0461, 0x4d0f, 0x00000400},
    {BUS_USB, 0, 0x0461, 0x4d65, 0x00000400}, {BUS_USB, 0, 0x0461, 0x4e22, 0x00000400},
    {BUS_USB, 0, 0x0810, 0x0001, 0x00010040},
    {BUS_USB, 0, 0x0079, 0x0006, 0x00100000}, {BUS_BLUETOOTH, 0, 0x27f8, 0x0bbe, 0x00100000},
    {BUS_USB, 0, 0x27f8, 0x0bbf, 0x00100000},
    {BUS_USB, 0, 0xf000, 0x0003, 0x00100000}, {BUS_USB, 0, 0xf000, 0x00f1, 0x00100000},
    {BUS_USB, 0, 0x06a3, 0x075c, 0x00100000},
    {BUS_USB, 0, 0x06a3, 0x0255, 0x00100000}, {BUS_USB, 0, 0x06a3, 0x0762, 0x00100000},
    {BUS_USB, 0, 0x06a3, 0x0b6a, 0x00100000},
    {BUS_USB, 0, 0x15a4, 0x9016, 0x10000000}, {BUS_USB, 0, 0x09e8, 0x0031, 0x20000000},
    {BUS_USB, 0, 0x2011, 0x0715, 0x20000000},
    {BUS_USB, 0, 0x1b1c, 0x1b17, 0x20000000}, {BUS_USB, 0, 0x1b1c, 0x1b13, 0x20000000},
    {BUS_USB, 0, 0x1b1c, 0x1b09, 0x20000000},
    {BUS_USB, 0, 0x1b1c, 0x1b12, 0x20000000}, {BUS_USB, 0, 0x147a, 0xe03e, 0x20000000},
    {BUS_USB, 0, 0x0547, 0x7000, 0x20000000},
    {BUS_USB, 0, 0x04d9, 0xa096, 0x20000000}, {BUS_USB, 0, 0x045e, 0x07da, 0x20000000},
    {BUS_USB, 0, 0x045e, 0x07de, 0x20000000},
    {BUS_USB, 0, 0x045e, 0x0799, 0x20000000}, {BUS_USB, 0, 0x045e, 0x07a7, 0x20000000},
    {BUS_USB, 0, 0x045e, 0x07a9, 0x20000000},
    {BUS_USB, 0, 0x1770, 0xff00, 0x20000000}, {BUS_USB, 0, 0x1870, 0x0110, 0x20000000},
    {BUS_USB, 0, 0x0603, 0x1602, 0x20000000},
    {BUS_USB, 0, 0x1b96, 0x1500, 0x20000000}, {BUS_USB, 0, 0x093a, 0x8002, 0x20000000},
    {BUS_USB, 0, 0x093a, 0x8003, 0x20000000},
    {BUS_USB, 0, 0x093a, 0x8001, 0x20000000}, {BUS_USB, 0, 0x0bda, 0x0152, 0x20000000},
    {BUS_USB, 0, 0x1a2c, 0x0027, 0x20000000},
    {BUS_USB, 0, 0x1a2c, 0x0023, 0x20000000}, {BUS_USB, 0, 0x1c4f, 0x0002, 0x20000000},
    {BUS_USB, 0, 0x0457, 0x1013, 0x20000000},
    {BUS_USB, 0, 0x06cb, 0x0ac3, 0x20000000}, {BUS_USB, 0, 0x06cb, 0x0af8, 0x20000000},
    {BUS_USB, 0, 0x06cb, 0x1d10, 0x20000000},
    {BUS_USB, 0, 0x06cb, 0x1ac3, 0x20000000}, {BUS_USB, 0, 0x06cb, 0x5710, 0x20000000},
    {BUS_USB, 0, 0x06cb, 0x2819, 0x20000000},
    {BUS_USB, 0, 0x1b1c, 0x1b39, 0x20000400}, {BUS_USB, 0, 0x1b1c, 0x1b38, 0x20000400},
    {BUS_USB, 0, 0x1b1c, 0x1b11, 0x20000400},
    {BUS_USB, 0, 0x1b1c, 0x1b34, 0x20000400}, {BUS_USB, 0, 0x1b1c, 0x1b3e, 0x20000400},
    {BUS_USB, 0, 0x1b1c, 0x1b15, 0x20000400},
    {},
};

// Devices with a dedicated driver.
static const struct hid_id_entry hid_special_drivers[] = {
    {BUS_USB, 0, 0x10c4, 0xea90, 0},
    {},
};

// Devices never handled.
static const struct hid_id_entry hid_ignore_list[] = {
    {BUS_USB, 0, 0x0460, 0x0004, 0}, {BUS_USB, 0, 0x0460, 0x0008, 0}, {BUS_USB, 0, 0x06e1, 0xa155, 0},
    {BUS_USB, 0, 0x08ca, 0x0001, 0}, {BUS_USB, 0, 0x08ca, 0x0010, 0}, {BUS_USB, 0, 0x08ca, 0x0020, 0},
    {BUS_USB, 0, 0x08ca, 0x0021, 0}, {BUS_USB, 0, 0x08ca, 0x0022, 0}, {BUS_USB, 0, 0x08ca, 0x0023, 0},
    {BUS_USB, 0, 0x08ca, 0x0024, 0}, {BUS_USB, 0, 0x16ca, 0x1502, 0}, {BUS_USB, 0, 0x058f, 0x9720, 0},
    {BUS_USB, 0, 0x0b05, 0x1726, 0}, {BUS_USB, 0, 0x0b05, 0x175b, 0}, {BUS_USB, 0, 0x07ca, 0xb800, 0},
    {BUS_USB, 0, 0x12cf, 0x7111, 0}, {BUS_USB, 0, 0x0c98, 0x1140, 0}, {BUS_USB, 0, 0x1677, 0x0103, 0},
    {BUS_USB, 0, 0x10c4, 0x818a, 0}, {BUS_USB, 0, 0x10c4, 0x8244, 0}, {BUS_USB, 0, 0x0d8c, 0x000e, 0},
    {BUS_USB, 0, 0x04b4, 0x5500, 0}, {BUS_USB, 0, 0x04b4, 0x7417, 0}, {BUS_USB, 0, 0x10c5, 0x819a, 0},
    {BUS_USB, 0, 0x1163, 0x0100, 0}, {BUS_USB, 0, 0x1163, 0x0200, 0}, {BUS_USB, 0, 0x0d7f, 0x0100, 0},
    {BUS_USB, 0, 0x0664, 0x0309, 0}, {BUS_USB, 0, 0x0664, 0x0306, 0}, {BUS_USB, 0, 0x0dfc, 0x0001, 0},
    {BUS_USB, 0, 0x0dfc, 0x0002, 0}, {BUS_USB, 0, 0x0dfc, 0x0004, 0}, {BUS_USB, 0, 0x08f2, 0x007f, 0},
    {BUS_USB, 0, 0x08f2, 0x00ce, 0}, {BUS_USB, 0, 0x08f2, 0x00f4, 0}, {BUS_USB, 0, 0x0971, 0x2005, 0},
    {BUS_USB, 0, 0x077d, 0x0410, 0}, {BUS_USB, 0, 0x077d, 0x04aa, 0}, {BUS_USB, 0, 0x077d, 0x627a, 0},
    {BUS_USB, 0, 0x078c, 0x0090, 0}, {BUS_USB, 0, 0x078c, 0x0100, 0}, {BUS_USB, 0, 0x078c, 0x0101, 0},
    {BUS_USB, 0, 0x078c, 0x0103, 0}, {BUS_USB, 0, 0x078c, 0x0104, 0}, {BUS_USB, 0, 0x078c, 0x0105, 0},
    {BUS_USB, 0, 0x078c, 0x0106, 0}, {BUS_USB, 0, 0x078c, 0x0107, 0}, {BUS_USB, 0, 0x078c, 0x0108, 0},
    {BUS_USB, 0, 0x078c, 0x0200, 0}, {BUS_USB, 0, 0x078c, 0x0201, 0}, {BUS_USB, 0, 0x078c, 0x0202, 0},
    {BUS_USB, 0, 0x078c, 0x0203, 0}, {BUS_USB, 0, 0x078c, 0x0204, 0}, {BUS_USB, 0, 0x078c, 0x0205, 0},
    {BUS_USB, 0, 0x078c, 0x0206, 0}, {BUS_USB, 0, 0x078c, 0x0207, 0}, {BUS_USB, 0, 0x078c, 0x0300, 0},
    {BUS_USB, 0, 0x078c, 0x0301, 0}, {BUS_USB, 0, 0x078c, 0x0302, 0}, {BUS_USB, 0, 0x078c, 0x0303, 0},
    {BUS_USB, 0, 0x078c, 0x0304, 0}, {BUS_USB, 0, 0x078c, 0x0305, 0}, {BUS_USB, 0, 0x078c, 0x0306, 0},
    {BUS_USB, 0, 0x078c, 0x0307, 0}, {BUS_USB, 0, 0x078c, 0x0308, 0}, {BUS_USB, 0, 0x078c, 0x0309, 0},
    {BUS_USB, 0, 0x078c, 0x0400, 0}, {BUS_USB, 0, 0x078c, 0x0401, 0}, {BUS_USB, 0, 0x078c, 0x0402, 0},
    {BUS_USB, 0, 0x078c, 0x0403, 0}, {BUS_USB, 0, 0x078c, 0x0404, 0}, {BUS_USB, 0, 0x078c, 0x0405, 0},
    {BUS_USB, 0, 0x078c, 0x0500, 0}, {BUS_USB, 0, 0x078c, 0x0501, 0}, {BUS_USB, 0, 0x078c, 0x0502, 0},
    {BUS_USB, 0, 0x078c, 0x0503, 0}, {BUS_USB, 0, 0x078c, 0x0504, 0}, {BUS_USB, 0, 0x078c, 0x1000, 0},
    {BUS_USB, 0, 0x078c, 0x1001, 0}, {BUS_USB, 0, 0x078c, 0x1002, 0}, {BUS_USB, 0, 0x078c, 0x1003, 0},
    {BUS_USB, 0, 0x078c, 0x1004, 0}, {BUS_USB, 0, 0x078c, 0x1005, 0}, {BUS_USB, 0, 0x078c, 0x1006, 0},
    {BUS_USB, 0, 0x078c, 0x1007, 0}, {BUS_USB, 0, 0x0718, 0xd000, 0}, {BUS_USB, 0, 0x0b0e, 0x9350, 0},
    {BUS_USB, 0, 0x084e, 0x1001, 0}, {BUS_USB, 0, 0x1b80, 0xd700, 0}, {BUS_USB, 0, 0x0458, 0x5003, 0},
    {BUS_BLUETOOTH, 0, 0x0458, 0x0058, 0}, {BUS_USB, 0, 0x0f11, 0x1000, 0}, {BUS_USB, 0, 0x0f11, 0x1001, 0},
    {BUS_USB, 0, 0x0f11, 0x1010, 0}, {BUS_USB, 0, 0x0f11, 0x1011, 0}, {BUS_USB, 0, 0x0f11, 0x1020, 0},
    {BUS_USB, 0, 0x0f11, 0x1021, 0}, {BUS_USB, 0, 0x0f11, 0x1031, 0}, {BUS_USB, 0, 0x0f11, 0x1032, 0},
    {BUS_USB, 0, 0x0f11, 0x1033, 0}, {BUS_USB, 0, 0x0f11, 0x1035, 0}, {BUS_USB, 0, 0x0f11, 0x1038, 0},
    {BUS_USB, 0, 0x0f11, 0x1040, 0}, {BUS_USB, 0, 0x0f11, 0x1042, 0}, {BUS_USB, 0, 0x0f11, 0x1043, 0},
    {BUS_USB, 0, 0x0f11, 0x1080, 0}, {BUS_USB, 0, 0x0f11, 0x1081, 0}, {BUS_USB, 0, 0x0f11, 0x1090, 0},
    {BUS_USB, 0, 0x0f11, 0x10a0, 0}, {BUS_USB, 0, 0x0f11, 0x10b0, 0}, {BUS_USB, 0, 0x0f11, 0x1100, 0},
    {BUS_USB, 0, 0x0f11, 0x1101, 0}, {BUS_USB, 0, 0x0f11, 0x1200, 0}, {BUS_USB, 0, 0x0f11, 0x1210, 0},
    {BUS_USB, 0, 0x0f11, 0x2000, 0}, {BUS_USB, 0, 0x0f11, 0x2010, 0}, {BUS_USB, 0, 0x0f11, 0x2020, 0},
    {BUS_USB, 0, 0x0f11, 0x2030, 0}, {BUS_USB, 0, 0x0f11, 0x2040, 0}, {BUS_USB, 0, 0x0f11, 0x2050, 0},
    {BUS_USB, 0, 0x0f11, 0x2051, 0}, {BUS_USB, 0, 0x0f11, 0x2060, 0}, {BUS_USB, 0, 0x0f11, 0x2070, 0},
    {BUS_USB, 0, 0x0f11, 0x2080, 0}, {BUS_USB, 0, 0x0f11, 0x2090, 0}, {BUS_USB, 0, 0x0f11, 0x20a0, 0},
    {BUS_USB, 0, 0x0738, 0x4540, 0}, {BUS_USB, 0, 0x09db, 0x0076, 0}, {BUS_USB, 0, 0x09db, 0x007a, 0},
    {BUS_USB, 0, 0x04d8, 0x0032, 0}, {BUS_USB, 0, 0x04d8, 0x0033, 0}, {BUS_USB, 0, 0x04d8, 0x0042, 0},
    {BUS_USB, 0, 0x04d8, 0xf2f7, 0}, {BUS_USB, 0, 0x0400, 0xc359, 0}, {BUS_USB, 0, 0x0a07, 0x0064, 0},
    {BUS_USB, 0, 0x0a07, 0x0078, 0}, {BUS_USB, 0, 0x0a07, 0x0082, 0}, {BUS_USB, 0, 0x0a07, 0x00c8, 0},
    {BUS_USB, 0, 0x0a07, 0x00d0, 0}, {BUS_USB, 0, 0x0a07, 0x00da, 0}, {BUS_USB, 0, 0x0a07, 0x012c, 0},
    {BUS_USB, 0, 0x0a07, 0x0190, 0}, {BUS_USB, 0, 0x0a07, 0x01f4, 0}, {BUS_USB, 0, 0x0a07, 0x0258, 0},
    {BUS_USB, 0, 0x134c, 0x0001, 0}, {BUS_USB, 0, 0x134c, 0x0002, 0}, {BUS_USB, 0, 0x134c, 0x0003, 0},
    {BUS_USB, 0, 0x134c, 0x0004, 0}, {BUS_USB, 0, 0x2122, 0x1234, 0}, {BUS_USB, 0, 0x0471, 0x0617, 0},
    {BUS_USB, 0, 0x0d9f, 0x0002, 0}, {BUS_USB, 0, 0x17dd, 0x5500, 0}, {BUS_USB, 0, 0x6993, 0xb001, 0},
    {},
};

// USB mice never handled.
static const struct hid_id_entry hid_mouse_ignore_list[] = {
    {BUS_USB, 0, 0x05ac, 0x020e, 0}, {BUS_USB, 0, 0x05ac, 0x020f, 0}, {BUS_USB, 0, 0x05ac, 0x0214, 0},
    {BUS_USB, 0, 0x05ac, 0x0215, 0}, {BUS_USB, 0, 0x05ac, 0x0216, 0}, {BUS_USB, 0, 0x05ac, 0x0217, 0},
    {BUS_USB, 0, 0x05ac, 0x0218, 0}, {BUS_USB, 0, 0x05ac, 0x0219, 0}, {BUS_USB, 0, 0x05ac, 0x021a, 0},
    {BUS_USB, 0, 0x05ac, 0x021b, 0}, {BUS_USB, 0, 0x05ac, 0x021c, 0}, {BUS_USB, 0, 0x05ac, 0x0229, 0},
    {BUS_USB, 0, 0x05ac, 0x022a, 0}, {BUS_USB, 0, 0x05ac, 0x022b, 0}, {BUS_USB, 0, 0x05ac, 0x0223, 0},
    {BUS_USB, 0, 0x05ac, 0x0224, 0}, {BUS_USB, 0, 0x05ac, 0x0225, 0}, {BUS_USB, 0, 0x05ac, 0x0230, 0},
    {BUS_USB, 0, 0x05ac, 0x0231, 0}, {BUS_USB, 0, 0x05ac, 0x0232, 0}, {BUS_USB, 0, 0x05ac, 0x0236, 0},
    {BUS_USB, 0, 0x05ac, 0x0237, 0}, {BUS_USB, 0, 0x05ac, 0x0238, 0}, {BUS_USB, 0, 0x05ac, 0x023f, 0},
    {BUS_USB, 0, 0x05ac, 0x0240, 0}, {BUS_USB, 0, 0x05ac, 0x0241, 0}, {BUS_USB, 0, 0x05ac, 0x0242, 0},
    {BUS_USB, 0, 0x05ac, 0x0243, 0}, {BUS_USB, 0, 0x05ac, 0x0244, 0}, {BUS_USB, 0, 0x05ac, 0x0245, 0},
    {BUS_USB, 0, 0x05ac, 0x0246, 0}, {BUS_USB, 0, 0x05ac, 0x0247, 0}, {BUS_USB, 0, 0x05ac, 0x0252, 0},
    {BUS_USB, 0, 0x05ac, 0x0253, 0}, {BUS_USB, 0, 0x05ac, 0x0254, 0}, {BUS_USB, 0, 0x05ac, 0x024c, 0},
    {BUS_USB, 0, 0x05ac, 0x024d, 0}, {BUS_USB, 0, 0x05ac, 0x024e, 0}, {BUS_USB, 0, 0x05ac, 0x0249, 0},
    {BUS_USB, 0, 0x05ac, 0x024a, 0}, {BUS_USB, 0, 0x05ac, 0x024b, 0}, {BUS_USB, 0, 0x05ac, 0x0262, 0},
    {BUS_USB, 0, 0x05ac, 0x0263, 0}, {BUS_USB, 0, 0x05ac, 0x0264, 0}, {BUS_USB, 0, 0x05ac, 0x0259, 0},
    {BUS_USB, 0, 0x05ac, 0x025a, 0}, {BUS_USB, 0, 0x05ac, 0x025b, 0}, {BUS_USB, 0, 0x05ac, 0x0290, 0},
    {BUS_USB, 0, 0x05ac, 0x0291, 0}, {BUS_USB, 0, 0x05ac, 0x0292, 0}, {BUS_USB, 0, 0x05ac, 0x0272, 0},
    {BUS_USB, 0, 0x05ac, 0x0273, 0}, {BUS_USB, 0, 0x05ac, 0x0274, 0}, {BUS_USB, 0, 0x05ac, 0x030a, 0},
    {BUS_USB, 0, 0x05ac, 0x030b, 0},
    {},
};

// ACPI names of the touchpads of vendor 0x04f3 (prefixes of the device name).
static const char *const hid_elan_acpi_names[] = {
    "ELAN0000", "ELAN0100", "ELAN0600", "ELAN0601", "ELAN0602", "ELAN0603",
    "ELAN0604", "ELAN0605", "ELAN0606", "ELAN0607", "ELAN0608", "ELAN0609",
    "ELAN060B", "ELAN060C", "ELAN060F", "ELAN0610", "ELAN0611", "ELAN0612",
    "ELAN0615", "ELAN0616", "ELAN0617", "ELAN0618", "ELAN0619", "ELAN061A",
    "ELAN061C", "ELAN061D", "ELAN061E", "ELAN061F", "ELAN0620", "ELAN0621",
    "ELAN0622", "ELAN0623", "ELAN0624", "ELAN0625", "ELAN0626", "ELAN0627",
    "ELAN0628", "ELAN0629", "ELAN062A", "ELAN062B", "ELAN062C", "ELAN062D",
    "ELAN062E", "ELAN062F", "ELAN0631", "ELAN0632", "ELAN0633", "ELAN0634",
    "ELAN0635", "ELAN0636", "ELAN0637", "ELAN1000",
};

// The product name by which one USB radio receiver of vendor 0x16c0 is known.
static const char hid_radio_receiver_name[] = "www.masterkit.ru MA901";
static_assert(sizeof(hid_radio_receiver_name) - 1 == 22);

// ---- the dynamic list -----------------------------------------------------------------------------

struct hid_quirk_entry {
  struct list_head node;
  struct hid_id_entry id;
};

static LIST_HEAD(dquirks_list);
static DEFINE_MUTEX(dquirks_lock);

static int hid_modify_dquirk(const struct hid_id_entry *id, u32 quirks) {
  struct hid_quirk_entry *e = (struct hid_quirk_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) return -ENOMEM;
  e->id = *id;
  e->id.group = HID_GROUP_ANY;
  e->id.driver_data = quirks;
  mutex_lock(&dquirks_lock);
  struct hid_quirk_entry *q;
  list_for_each_entry(q, &dquirks_list, node) {
    if (q->id.bus == id->bus && q->id.vendor == id->vendor && q->id.product == id->product) {
      list_replace(&q->node, &e->node);
      kfree(q);
      mutex_unlock(&dquirks_lock);
      return 0;
    }
  }
  list_add_tail(&e->node, &dquirks_list);
  mutex_unlock(&dquirks_lock);
  return 0;
}

int hid_quirks_init(char **texts, u16 bus, int count) {
  for (int n = 0; n < count && texts[n]; n++) {
    u16 vendor, product;
    u32 quirks;
    if (sscanf(texts[n], "0x%hx:0x%hx:0x%x", &vendor, &product, &quirks) != 3) {
      pr_warn("Could not parse HID quirk module param %s\n", texts[n]);
      continue;
    }
    struct hid_id_entry id = {bus, HID_GROUP_ANY, vendor, product, 0};
    if (hid_modify_dquirk(&id, quirks)) pr_warn("Could not parse HID quirk module param %s\n", texts[n]);
  }
  return 0;
}

void hid_quirks_exit(u16 bus) {
  mutex_lock(&dquirks_lock);
  struct hid_quirk_entry *q, *n;
  list_for_each_entry_safe(q, n, &dquirks_list, node) {
    if (bus == HID_BUS_ANY || q->id.bus == bus) {
      list_del(&q->node);
      kfree(q);
    }
  }
  mutex_unlock(&dquirks_lock);
}

// ---- lookup ---------------------------------------------------------------------------------------

u32 hid_lookup_quirk(const struct hid_dev *hdev) {
  if (hdev->bus == BUS_USB) {
    if (hdev->vendor == 0x0404 && hdev->product >= 0x0300 && hdev->product <= 0x03ff) return HID_Q_NO_INIT_REPORTS;
    if (hdev->vendor == 0x0b0e && ((hdev->product == 0x0412 && hdev->version <= 0x0110) ||
                                   (hdev->product == 0x0420 && hdev->version <= 0x0213)))
      return HID_Q_IGNORE;
  }
  mutex_lock(&dquirks_lock);
  struct hid_quirk_entry *q;
  list_for_each_entry(q, &dquirks_list, node) {
    if (hid_match_one_id(hdev, &q->id)) {
      u32 quirks = q->id.driver_data;
      mutex_unlock(&dquirks_lock);
      if (hid_debug)
        printk(KERN_DEBUG "%s: Found dynamic quirk 0x%lx for HID device 0x%04x:0x%04x\n", HID_QUIRKS_SOURCE,
               (unsigned long)quirks, hdev->vendor, hdev->product);
      return quirks;
    }
  }
  mutex_unlock(&dquirks_lock);
  u32 quirks = 0;
  if (hid_match_id(hdev, hid_ignore_list)) quirks |= HID_Q_IGNORE;
  if (hid_match_id(hdev, hid_special_drivers)) quirks |= HID_Q_SPECIAL_DRIVER;
  if (const struct hid_id_entry *e = hid_match_id(hdev, hid_quirk_table)) quirks |= e->driver_data;
  if (quirks && hid_debug)
    printk(KERN_DEBUG "%s: Found squirk 0x%lx for HID device 0x%04x:0x%04x\n", HID_QUIRKS_SOURCE,
           (unsigned long)quirks, hdev->vendor, hdev->product);
  return quirks;
}

static bool hid_name_has_prefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

static bool hid_in(u32 v, u32 lo, u32 hi) { return v >= lo && v <= hi; }

bool hid_ignore(struct hid_dev *hdev) {
  if (hdev->quirks & HID_Q_NEVER_IGNORE) return false;
  if (hdev->quirks & HID_Q_IGNORE) return true;
  u32 p = hdev->product;
  switch (hdev->vendor) {
    case 0x046d:
      if (hid_in(p, 0xc110, 0xc14f)) return true;
      if (p == 0x0a0e && !strcmp(hdev->name, "HOLTEK  B-LINK USB Audio  ")) return true;
      break;
    case 0x04f3:
      if (p == 0x0400 || p == 0x0401)
        for (const char *n : hid_elan_acpi_names)
          if (hid_name_has_prefix(hdev->name, n)) return true;
      break;
    case 0x07c0:
      if (hid_in(p, 0x1500, 0x15ff)) return true;
      break;
    case 0x0b57:
      if (hid_in(p, 0x5000, 0x8fff)) return true;
      break;
    case 0x0c45:
      if (p == 0x1010 && hdev->dev_kind == HID_KIND_USBNONE) return true;
      break;
    case 0x10cf:
      if (hid_in(p, 0x5500, 0x5503) || hid_in(p, 0x8061, 0x8068)) return true;
      break;
    case 0x15c2:
      if (hid_in(p, 0x0034, 0x0046)) return true;
      break;
    case 0x16c0:
      if (p == 0x05df && hdev->bus == BUS_USB && hid_name_has_prefix(hdev->name, hid_radio_receiver_name))
        return true;
      break;
    default: break;
  }
  if (hdev->dev_kind == HID_KIND_USBMOUSE && hid_match_id(hdev, hid_mouse_ignore_list)) return true;
  return hid_match_id(hdev, hid_ignore_list) != nullptr;
}
