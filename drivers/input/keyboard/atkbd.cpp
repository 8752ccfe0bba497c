// The AT and PS/2 keyboard: identifies the keyboard behind a serio port,
// chooses its scancode set, turns its byte stream into key codes through a
// 512-entry table and reports them as an input device; LED and repeat-rate
// changes go back to the keyboard from a work item.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/dmi.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/input.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libps2.h"
#include "nolvo/mm_types.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk_safe.h"
#include "nolvo/serio.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/workqueue.h"
#include "atkbd.h"

#undef MODULE_PARAM_PREFIX
// Decodes each received byte in atkbd_interrupt: libps2 gets it first as a possible command reply,
// then prefixes, release marks and controller translation are folded into an index of the
// keyboard's own key-code table. In the other direction atkbd_event only marks a request, and the
// event work sends the command, because commands sleep. Connecting probes the keyboard, selects a
// set, builds the table and fills in the input device, in that order, as each step uses the one
// before. The mutex serializes sysfs writes, the event work and reconnects, while the enabled flag
// keeps key bytes out during set-up.
#define MODULE_PARAM_PREFIX "atkbd."

// Module parameters with permission 0 have no file of their own. set, softrepeat, softraw, scroll
// and extra are starting values used at connect and can be changed later for each keyboard through
// its attributes; reset and terminal are read on every probe or set selection.
static int atkbd_set = 2;
module_param_named(set, atkbd_set, int, 0);
static bool atkbd_reset;
module_param_named(reset, atkbd_reset, bool, 0);
static bool atkbd_softrepeat;
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
static bool atkbd_softraw = true;
module_param_named(softraw, atkbd_softraw, bool, 0);
static bool atkbd_scroll;
module_param_named(scroll, atkbd_scroll, bool, 0);
static bool atkbd_extra;
module_param_named(extra, atkbd_extra, bool, 0);
static bool atkbd_terminal;
module_param_named(terminal, atkbd_terminal, bool, 0);

// ---- tables -----------------------------------------------------------------------------------------------

// Translated code (0..127) to its set 2 scancode.
static const unsigned char atkbd_unxlate_table[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

// Indexed by atkbd_compat_scancode: the low 7 bits of the byte, plus 0x80 after an E0 prefix, plus
// 0x100 when the byte itself had its top bit set. Byte 0x11 uses entry 0x11, E0 0x11 entry 0x91
// and byte 0x83 entry 0x103.
static const unsigned short atkbd_set2_keycode[512] = {
    0, 67, 65, 63, 61, 59, 60, 88, 0, 68, 66, 64, 62, 15, 41, 117,
    0, 56, 42, 93, 29, 16, 2, 0, 0, 0, 44, 31, 30, 17, 3, 0,
    0, 46, 45, 32, 18, 5, 4, 95, 0, 57, 47, 33, 20, 19, 6, 183,
    0, 49, 48, 35, 34, 21, 7, 184, 0, 0, 50, 36, 22, 8, 9, 185,
    0, 51, 37, 23, 24, 11, 10, 0, 0, 52, 53, 38, 39, 25, 12, 0,
    0, 89, 40, 0, 26, 13, 0, 0, 58, 54, 28, 27, 0, 43, 0, 85,
    0, 86, 91, 90, 92, 0, 14, 94, 0, 79, 124, 75, 71, 121, 0, 0,
    82, 83, 80, 76, 77, 72, 1, 69, 87, 78, 81, 74, 55, 73, 70, 99,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    217, 100, 255, 0, 97, 165, 0, 0, 156, 0, 0, 0, 0, 0, 0, 125,
    173, 114, 0, 113, 0, 0, 0, 126, 128, 0, 0, 140, 0, 0, 0, 127,
    159, 0, 115, 0, 164, 0, 0, 116, 158, 0, 172, 166, 0, 0, 0, 142,
    157, 0, 0, 0, 0, 0, 0, 0, 155, 0, 98, 0, 0, 163, 0, 0,
    226, 0, 0, 0, 0, 0, 0, 0, 0, 255, 96, 0, 0, 0, 143, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 107, 0, 105, 102, 0, 0, 112,
    110, 111, 108, 112, 106, 103, 0, 119, 0, 118, 109, 0, 99, 104, 119, 0,
    0, 0, 0, 65, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Here the byte is the index unchanged, so 0x83 uses entry 0x83, and a prefix adds 0x100 instead
// of 0x80.
static const unsigned short atkbd_set3_keycode[512] = {
    0, 0, 0, 0, 0, 0, 0, 59, 1, 138, 128, 129, 130, 15, 41, 60,
    131, 29, 42, 86, 58, 16, 2, 61, 133, 56, 44, 31, 30, 17, 3, 62,
    134, 46, 45, 32, 18, 5, 4, 63, 135, 57, 47, 33, 20, 19, 6, 64,
    136, 49, 48, 35, 34, 21, 7, 65, 137, 100, 50, 36, 22, 8, 9, 66,
    125, 51, 37, 23, 24, 11, 10, 67, 126, 52, 53, 38, 39, 25, 12, 68,
    113, 114, 40, 43, 26, 13, 87, 99, 97, 54, 28, 27, 43, 43, 88, 70,
    108, 105, 119, 103, 111, 107, 14, 110, 0, 79, 106, 75, 71, 109, 102, 104,
    82, 83, 80, 76, 77, 72, 69, 98, 0, 96, 81, 0, 78, 73, 55, 183,
    184, 185, 186, 187, 74, 94, 92, 93, 0, 0, 0, 125, 126, 127, 112, 0,
    0, 139, 172, 163, 165, 115, 152, 172, 166, 140, 160, 154, 113, 114, 167, 168,
    148, 149, 147, 140, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};


// The set2 field is a table index with the prefix already folded in: 0xc5 is E0 0x45.
// atkbd_set_keycode_table lays these over the normal keys while scroll is on.
static const struct {
  unsigned short keycode;
  unsigned char set2;
} atkbd_scroll_keys[] = {
    {ATKBD_SCR_1, 0xc5},     {ATKBD_SCR_2, 0x9d},    {ATKBD_SCR_4, 0xa4},     {ATKBD_SCR_8, 0x9b},
    {ATKBD_SCR_CLICK, 0xe0}, {ATKBD_SCR_LEFT, 0xcb}, {ATKBD_SCR_RIGHT, 0xd2},
};

// The six status codes a translating controller passes through, in the
// order of their xl_bit bits.
static const unsigned char atkbd_xl_codes[] = {ATKBD_RET_BAT, ATKBD_RET_ERR,   ATKBD_RET_ACK,
                                               ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL};

// ---- machine quirks ---------------------------------------------------------------------------------------

static void (*atkbd_platform_fixup)(struct atkbd *atkbd, const void *data);
// The quirk variables are shared by all keyboards. The DMI callbacks fill them in from atkbd_init
// before the driver is registered, so the first connect already sees them.
static const void *atkbd_platform_fixup_data;
static unsigned int (*atkbd_platform_scancode_fixup)(struct atkbd *atkbd, unsigned int code);
static bool atkbd_skip_deactivate;

// Scancodes whose keys never send a release (lists end with -1).
static const unsigned int atkbd_dell_laptop_forced_release_keys[] = {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a,
                                                                     0x8b, 0x8f, 0x93, ~0u};
// The values are indexes of the key-code table, not raw bytes: 0x94 is code 0x14 after an E0
// prefix.
static const unsigned int atkbd_hp_forced_release_keys[] = {0x94, ~0u};
static const unsigned int atkbd_volume_forced_release_keys[] = {0xae, 0xb0, ~0u};
static const unsigned int atkbd_samsung_forced_release_keys[] = {0x82, 0x83, 0x84, 0x86, 0x88,
                                                                 0x89, 0xb3, 0xf7, 0xf9, ~0u};
static const unsigned int atkbd_amilo_pi3525_forced_release_keys[] = {0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, ~0u};
static const unsigned int atkbd_amilo_xi3650_forced_release_keys[] = {0x67, 0xed, 0x90, 0xa2,
                                                                      0x99, 0xa4, 0xae, 0xb0, ~0u};
static const unsigned int atkdb_soltech_ta12_forced_release_keys[] = {0xa0, 0xae, 0xb0, ~0u};

static void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data) {
  // The lists use the index layout of set 2, which a translated keyboard shares. In set 3 the same
  // numbers would mark other keys.
  if (atkbd->set != 2) return;
  for (const unsigned int *key = (const unsigned int *)data; *key != ~0u; key++)
    __set_bit(*key, atkbd->force_release_mask);
}

// On a translated keyboard these three prefixed codes come as makes for breaks.
unsigned int atkbd_oqo_scancode_fixup(struct atkbd *atkbd, unsigned int code) {
  // Clearing the prefix and setting the top bit lets the normal translation see a plain break: E0
  // 0x65 becomes 0xe5, which atkbd_interrupt splits into release and code 0x65.
  if (atkbd->translated && atkbd->emul == 1 && (code == 0x64 || code == 0x65 || code == 0x66)) {
    atkbd->emul = 0;
    code |= 0x80;
  }
  return code;
}

static int atkbd_setup_forced_release(const struct dmi_system_id *id) {
  atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
  atkbd_platform_fixup_data = id->driver_data;
  // A nonzero result ends the table walk, so the first matching entry decides and later ones are
  // not tried.
  return 1;
}

static int atkbd_setup_scancode_fixup(const struct dmi_system_id *id) {
  // For this callback driver_data holds a function, not a key list; the type behind the pointer
  // depends on the callback in the same table entry.
  atkbd_platform_scancode_fixup = (unsigned int (*)(struct atkbd *, unsigned int))id->driver_data;
  return 1;
}

static int atkbd_deactivate_fixup(const struct dmi_system_id *) {
  atkbd_skip_deactivate = true;
  return 1;
}

// Both strings of a match have to fit the machine's DMI data for the entry's callback to run.
#define SYS(vendor, product) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}
#define DELL_LAPTOP(vendor) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_CHASSIS_TYPE, "8")}
#define RELEASE(match, keys) {atkbd_setup_forced_release, nullptr, match, (void *)(keys)}

static const struct dmi_system_id atkbd_dmi_quirk_table[] = {
    RELEASE(DELL_LAPTOP("Dell Inc."), atkbd_dell_laptop_forced_release_keys),
    RELEASE(DELL_LAPTOP("Dell Computer Corporation"), atkbd_dell_laptop_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "HP 2133"), atkbd_hp_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Pavilion ZV6100"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4000"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4100"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4200"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("INVENTEC", "SYMPHONY 6.0/7.0"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Pa 1510"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC10"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC20"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Pi 3525"), atkbd_amilo_pi3525_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Xi 3650"), atkbd_amilo_xi3650_forced_release_keys),
    RELEASE(SYS("Soltech Corporation", "TA12"), atkdb_soltech_ta12_forced_release_keys),
    {atkbd_setup_scancode_fixup, nullptr, SYS("OQO", "ZEPTO"), (void *)atkbd_oqo_scancode_fixup},
    {atkbd_deactivate_fixup, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "LG Electronics")}, nullptr},
    {},
};

// ---- commands ---------------------------------------------------------------------------------------------

static void atkbd_enable(struct atkbd *atkbd) {
  // Pausing reception keeps atkbd_interrupt from running while the flag changes, so no byte is
  // handled half under the old value and half under the new.
  serio_pause_rx(atkbd->ps2dev.serio);
  atkbd->enabled = true;
  serio_continue_rx(atkbd->ps2dev.serio);
}

static void atkbd_disable(struct atkbd *atkbd) {
  serio_pause_rx(atkbd->ps2dev.serio);
  // Command replies still get through while this is false, because the interrupt handler tests it
  // after libps2 has seen the byte.
  atkbd->enabled = false;
  serio_continue_rx(atkbd->ps2dev.serio);
}

static void atkbd_activate(struct atkbd *atkbd) {
  struct serio *serio = atkbd->ps2dev.serio;
  // A failure is only logged, so set-up goes on even when the keyboard does not confirm the
  // command.
  if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_ENABLE))
    dev_err(&serio->dev, "Failed to enable keyboard on %s\n", serio->phys);
}

static void atkbd_deactivate(struct atkbd *atkbd) {
  struct serio *serio = atkbd->ps2dev.serio;
  // Keeps keystrokes from mixing with the replies to the set-up commands that follow;
  // atkbd_activate has to turn the keyboard on again afterwards.
  if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DIS))
    dev_err(&serio->dev, "Failed to deactivate keyboard on %s\n", serio->phys);
}

static int atkbd_set_leds(struct atkbd *atkbd) {
  struct input_dev *dev = atkbd->dev;
  unsigned char param[2];
  // One bit for each LED: NumLock and CapsLock lit together give 0x02 | 0x04 = 0x06.
  param[0] = (test_bit(LED_SCROLLL, dev->led_state) ? 0x01 : 0) | (test_bit(LED_NUML, dev->led_state) ? 0x02 : 0) |
             (test_bit(LED_CAPSL, dev->led_state) ? 0x04 : 0);
  if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS)) return -1;
  // The second command goes out only in extra mode, and its result is ignored: the standard LEDs
  // are already set by then.
  if (atkbd->extra) {
    param[0] = 0;
    param[1] = (test_bit(LED_COMPOSE, dev->led_state) ? 0x01 : 0) | (test_bit(LED_SLEEP, dev->led_state) ? 0x02 : 0) |
               (test_bit(LED_SUSPEND, dev->led_state) ? 0x04 : 0) | (test_bit(LED_MISC, dev->led_state) ? 0x10 : 0) |
               (test_bit(LED_MUTE, dev->led_state) ? 0x20 : 0);
    ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS);
  }
  return 0;
}

static int atkbd_set_repeat_rate(struct atkbd *atkbd) {
  static const short period[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
                                   92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
                                   232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
  static const short delay[4] = {250, 500, 750, 1000};
  struct input_dev *dev = atkbd->dev;
  // Each request is rounded up to the next table value, or down to the last one if it lies beyond
  // the table. A period of 40 gives 42 at index 2 and a delay of 300 gives 500 at index 1, so the
  // parameter byte is 2 | 1 << 5 = 0x22.
  unsigned int i = 0, j = 0;
  while (i < ARRAY_SIZE(period) - 1 && period[i] < dev->rep[REPEAT_PERIOD]) i++;
  // The rounded value is written back, so readers of the repeat settings see the rate the keyboard
  // was asked for.
  dev->rep[REPEAT_PERIOD] = period[i];
  while (j < ARRAY_SIZE(delay) - 1 && delay[j] < dev->rep[REPEAT_DELAY]) j++;
  dev->rep[REPEAT_DELAY] = delay[j];
  unsigned char param = (unsigned char)(i | (j << 5));
  return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

static void atkbd_event_work(struct work_item *work) {
  struct atkbd *atkbd = container_of(to_delayed_work(work), struct atkbd, event_work);
  mutex_lock(&atkbd->mutex);
  // The request bits stay set while the work postpones itself, so a LED change made during a
  // reconnect is sent later and not lost.
  if (!atkbd->enabled) {
    // Not now: the keyboard is being set up or reconnected.
    schedule_delayed_work(&atkbd->event_work, __msecs_to_jiffies(100));
  } else {
    // The bit is cleared before the LED state is read. A change arriving during the command sets
    // it again and queues another run, which sends the newer state.
    if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask)) atkbd_set_leds(atkbd);
    if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask)) atkbd_set_repeat_rate(atkbd);
  }
  mutex_unlock(&atkbd->mutex);
}

// Requests come in bursts: the first after a quiet time goes at once, the
// rest are gathered for 50 ms.
static void atkbd_schedule_event_work(struct atkbd *atkbd, unsigned int bit) {
  unsigned long delay = __msecs_to_jiffies(50);
  // After a request at time 0, one at 20 ms waits 50 ms, while one at 80 ms goes out at once. Work
  // that is already pending keeps its earlier expiry.
  if (time_after(jiffies, atkbd->event_jiffies + delay)) delay = 0;
  atkbd->event_jiffies = jiffies;
  // The bit has to be set before the work is queued, or a run starting at once could find nothing
  // to do.
  set_bit(bit, &atkbd->event_mask);
  schedule_delayed_work(&atkbd->event_work, delay);
}

// The input core calls this with interrupts off, where a PS/2 command cannot wait for its reply,
// so it just schedules the work. Without a writable port every request is refused with -1.
static int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int) {
  struct atkbd *atkbd = (struct atkbd *)input_get_drvdata(dev);
  if (!atkbd->write) return -1;
  switch (type) {
  case INPUT_LED: atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT); return 0;
  case INPUT_REP:
    // With softrepeat the repeats do not come from the keyboard, so it has no rate to be told.
    if (!atkbd->softrepeat) atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
    return 0;
  default: return -1;
  }
}

// ---- the byte stream --------------------------------------------------------------------------------------

static bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code) {
  // Tells whether the top bit of a byte means release. The prefixes keep their value, and the six
  // status codes count as key breaks only after the matching make code was seen; any other byte is
  // translated.
  if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1) return false;
  for (unsigned int i = 0; i < ARRAY_SIZE(atkbd_xl_codes); i++)
    if (code == atkbd_xl_codes[i]) return test_bit(i, &xl_bit);
  return true;
}

// After the make code 0x2a the byte 0xaa is its break, not a self-test report.
static void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code) {
  if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1) return;
  for (unsigned int i = 0; i < ARRAY_SIZE(atkbd_xl_codes); i++) {
    // Comparing without the top bit matches both make and break. Make 0x2a sets bit 0, so the next
    // 0xaa is taken as a release, and that break clears the bit again; a later lone 0xaa is a
    // self-test report once more.
    if (!((code ^ atkbd_xl_codes[i]) & 0x7f)) {
      if (code & 0x80) __clear_bit(i, &atkbd->xl_bit);
      else __set_bit(i, &atkbd->xl_bit);
      break;
    }
  }
}

// A received code, with no prefix pending, as an index of the key-code table.
static unsigned int atkbd_unprefixed_scancode(const struct atkbd *atkbd, unsigned int code) {
  // Outside set 3 bit 7 moves up to bit 8, which leaves 0x80 free as the mark of an E0 prefix:
  // 0x83 becomes 0x103.
  return atkbd->set == 3 ? code : (code & 0x7f) | ((code & 0x80) << 1);
}

// A received code as an index of the key-code table.
static unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code) {
  code = atkbd_unprefixed_scancode(atkbd, code);
  // 0x11 after a prefix gives 0x91 in set 2 and 0x111 in set 3. Either way the result stays below
  // 0x200, inside the 512-entry table.
  if (atkbd->emul == 1) code |= atkbd->set == 3 ? 0x100 : 0x80;
  return code;
}

// Receives one byte per call, so a key made of several bytes is put together through emul, release
// and xl_bit, which live on between calls. Each path claims the byte.
irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int) {
  struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
  struct input_dev *dev = atkbd->dev;
  unsigned int code = data;
  int scroll = 0, hscroll = 0, click = -1;

  // Replies to commands have to be taken out first: a set-up command runs while the keyboard is
  // disabled, and its answer must not be thrown away or decoded as a key.
  if ((atkbd->ps2dev.flags & (1ul << PS2_FLAG_ACK)) && ps2_handle_ack(&atkbd->ps2dev, data)) return IRQ_CLAIMED;
  if ((atkbd->ps2dev.flags & (1ul << PS2_FLAG_CMD)) && ps2_handle_response(&atkbd->ps2dev, data))
    return IRQ_CLAIMED;
  if (!atkbd->enabled) return IRQ_CLAIMED;

  input_event(dev, INPUT_MSC, MSC_RAW, (int)code);
  // Only code is changed by the fixup; data keeps the received byte for the translation
  // bookkeeping below.
  if (atkbd_platform_scancode_fixup) code = atkbd_platform_scancode_fixup(atkbd, code);

  if (atkbd->translated) {
    // Behind a prefix a byte cannot be a status code, so it is translated without asking.
    if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, (unsigned char)code)) {
      atkbd->release = code >> 7;
      code &= 0x7f;
    }
    // Done after the test above, which must still see the state left by the make code; updating
    // first would clear the bit and turn a break into a status code.
    if (!atkbd->emul) atkbd_calculate_xl_bit(atkbd, data);
  }

  switch (code) {
  case ATKBD_RET_BAT:
    // The keyboard was reset behind our back: set it up again.
    atkbd->enabled = false;
    // Bytes are dropped from here on until atkbd_reconnect, which the serio core runs later
    // outside this handler, enables the keyboard again.
    serio_reconnect(atkbd->ps2dev.serio);
    return IRQ_CLAIMED;
  // emul counts the bytes still to come: one after the first prefix, two after the second.
  case ATKBD_RET_EMUL0: atkbd->emul = 1; return IRQ_CLAIMED;
  case ATKBD_RET_EMUL1: atkbd->emul = 2; return IRQ_CLAIMED;
  // Untranslated keyboards send the release mark as a byte of its own; it is remembered until the
  // key's last byte has been handled.
  case ATKBD_RET_RELEASE: atkbd->release = true; return IRQ_CLAIMED;
  case ATKBD_RET_ACK:
  case ATKBD_RET_NAK:
    if (__printk_ratelimit("atkbd_interrupt"))
      dev_warn(&serio->dev, "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
               data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
    return IRQ_CLAIMED;
  // Counted only; the total can be read from the err_count attribute.
  case ATKBD_RET_ERR: atkbd->err_count++; return IRQ_CLAIMED;
  }

  // Must come before the countdown, which would erase the prefix. After a two-byte prefix the
  // first byte brings emul from 2 to 1 and ends here; the second finds emul at 1, is looked up as
  // a prefixed code and goes on with 0.
  code = atkbd_compat_scancode(atkbd, code);
  if (atkbd->emul && --atkbd->emul) return IRQ_CLAIMED;

  unsigned int keycode = atkbd->keycode[code];
  // A forced-release key has already had its release reported right after the press, so the
  // scancode of a real release is left out.
  if (!(atkbd->release && test_bit(code, atkbd->force_release_mask)) && keycode != ATKBD_KEY_NULL)
    input_event(dev, INPUT_MSC, MSC_SCAN, (int)code);

  switch (keycode) {
  case ATKBD_KEY_NULL: break;
  case ATKBD_KEY_UNKNOWN:
    dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n", atkbd->release ? "released" : "pressed",
             atkbd->translated ? "translated" : "raw", atkbd->set, code, serio->phys);
    // Prints the code the way setkeycodes takes it: index 0x91 appears as e011.
    dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n", code & 0x80 ? "e0" : "",
             code & 0x7f);
    input_sync(dev);
    break;
  case ATKBD_SCR_1: scroll = 1; break;
  case ATKBD_SCR_2: scroll = 2; break;
  case ATKBD_SCR_4: scroll = 4; break;
  case ATKBD_SCR_8: scroll = 8; break;
  // click stays -1 for other keys, so a button release (0) can be told from no button event at
  // all.
  case ATKBD_SCR_CLICK: click = !atkbd->release; break;
  case ATKBD_SCR_LEFT: hscroll = -1; break;
  case ATKBD_SCR_RIGHT: hscroll = 1; break;
  default: {
    int value;
    if (atkbd->release) {
      value = KEY_RELEASED;
      // Forgets the last key, so the early-repeat test does not apply to the next press.
      atkbd->last = 0;
    } else if (!atkbd->softrepeat && test_bit(keycode, dev->key_state)) {
      // Some keyboards repeat a press too early: that one counts as a press.
      value = time_before(jiffies, atkbd->time) && atkbd->last == code ? KEY_PRESSED : KEY_REPEATED;
    } else {
      value = KEY_PRESSED;
      atkbd->last = code;
      // Half the repeat delay is the limit for an early repeat: with 250 ms, the same code coming
      // again within 125 ms is passed on as KEY_PRESSED and only later ones as KEY_REPEATED.
      atkbd->time = jiffies + __msecs_to_jiffies((unsigned int)dev->rep[REPEAT_DELAY]) / 2;
    }
    input_event(dev, INPUT_KEY, keycode, value);
    input_sync(dev);
    // The made-up release is a packet of its own with its scancode, after the sync that ended the
    // press. A real release that still arrives is sent without a scancode.
    if (value && test_bit(code, atkbd->force_release_mask)) {
      input_event(dev, INPUT_MSC, MSC_SCAN, (int)code);
      input_report_key(dev, keycode, 0);
      input_sync(dev);
    }
  }
  }

  if (atkbd->scroll) {
    if (click != -1) input_report_key(dev, BTN_MIDDLE, click);
    // The release mark gives the direction here: ATKBD_SCR_4 reports 4, and the same code marked
    // as a release reports -4.
    input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
    input_report_rel(dev, REL_HWHEEL, hscroll);
    input_sync(dev);
  }
  // Cleared only once a whole key is done. The early returns for prefixes leave it set, so a
  // release mark survives until the byte it belongs to.
  atkbd->release = false;
  return IRQ_CLAIMED;
}

// ---- identification and set-up ----------------------------------------------------------------------------

static int atkbd_probe(struct atkbd *atkbd) {
  struct ps2dev *ps2dev = &atkbd->ps2dev;
  struct serio *serio = ps2dev->serio;
  unsigned char param[2];
  // A failed reset only draws a warning, since the identification below decides whether a keyboard
  // is there.
  if (atkbd_reset && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
    dev_warn(&serio->dev, "keyboard reset failed on %s\n", serio->phys);
  // Values no keyboard answers with.
  param[0] = param[1] = 0xa5;
  if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
    // An old AT keyboard does not answer get ID but takes LED commands.
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS)) return -1;
    // Stands in for the identity of a keyboard that took the LED command but gave no ID.
    atkbd->id = 0xabba;
    return 0;
  }
  if (!ps2_is_keyboard_id(param[0])) return -1;
  // The first byte is the high one: replies 0xab, 0x83 give 0xab83.
  atkbd->id = (unsigned short)(param[0] << 8 | param[1]);
  // atkbd_select_set runs this keyboard in set 3, but on a translating port it always settles for
  // set 2, so the combination is turned down here.
  if (atkbd->id == 0xaca1 && atkbd->translated) {
    dev_err(&serio->dev, "NCD terminal keyboards are only supported on non-translating controllers. Use "
                         "i8042.direct=1 to disable translation.\n");
    return -1;
  }
  if (!atkbd_skip_deactivate) atkbd_deactivate(atkbd);
  return 0;
}

// Returns the set the keyboard ended up in, which can differ from target_set, so callers have to
// store or compare the result. It also rewrites atkbd->extra, and a caller that may need to go
// back must save both beforehand.
static int atkbd_select_set(struct atkbd *atkbd, int target_set, bool allow_extra) {
  struct ps2dev *ps2dev = &atkbd->ps2dev;
  unsigned char param[2];
  atkbd->extra = false;
  // The translating controller delivers set 2 codes in its own form, so no command is sent and
  // neither the wanted set nor extra has an effect.
  if (atkbd->translated) return 2;
  if (atkbd->id == 0xaca1) {
    param[0] = 3;
    ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
    return 3;
  }
  if (allow_extra) {
    param[0] = 0x71;
    // ps2_command returns 0 on success. Extra mode wins over a request for set 3 because it is
    // tried first and works in set 2.
    if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
      atkbd->extra = true;
      return 2;
    }
  }
  // Takes effect whatever target_set says, as it is tested first.
  if (atkbd_terminal) {
    ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
    return 3;
  }
  if (target_set != 3) return 2;
  // Success here yields a new ID and keeps the keyboard in set 2; only when the command fails is
  // the switch to set 3 tried.
  if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
    atkbd->id = (unsigned short)(param[0] << 8 | param[1]);
    return 2;
  }
  param[0] = 3;
  if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET)) return 2;
  // Reads the set back, because an acknowledged request does not prove that the keyboard switched.
  param[0] = 0;
  if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET)) return 2;
  if (param[0] != 3) {
    // The keyboard stayed in another set: put it in set 2 and decode that.
    param[0] = 2;
    ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
    return 2;
  }
  ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
  return 3;
}

static void atkbd_reset_state(struct atkbd *atkbd) {
  unsigned char param = 0;
  // A keyboard that fails the LED command is not sent the second one.
  if (ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETLEDS)) return;
  param = 0;
  // Parameter 0 selects the first entries of the repeat tables, 33 ms and 250 ms, the same values
  // atkbd_set_device_attrs gives the input device.
  ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

static void atkbd_parse_fwnode_data(struct atkbd *atkbd) {
  struct device *dev = &atkbd->ps2dev.serio->dev;
  // With no buffer the call returns the number of entries. A list longer than the array is ignored
  // as a whole; the count then stays 0 and hides the function_row_physmap attribute.
  int n = device_property_read_u32_array(dev, "function-row-physmap", nullptr, 0);
  if (n > 0 && n <= (int)ARRAY_SIZE(atkbd->function_row_physmap) &&
      !device_property_read_u32_array(dev, "function-row-physmap", atkbd->function_row_physmap, (size_t)n))
    atkbd->num_function_row_keys = n;
}

// A key map from the firmware: each entry is scancode << 16 | key code.
static bool atkbd_get_keymap_from_fwnode(struct atkbd *atkbd) {
  struct device *dev = &atkbd->ps2dev.serio->dev;
  int n = device_property_read_u32_array(dev, "nolvo,keymap", nullptr, 0);
  // Returning false, here or after a failed read, leaves the table untouched, and the caller then
  // falls back to a built-in map.
  if (n <= 0 || n > ATKBD_KEYMAP_SIZE) return false;
  u32 *map = (u32 *)kmalloc_array((size_t)n, sizeof(u32), GFP_KERNEL);
  if (!map) return false;
  bool ok = !device_property_read_u32_array(dev, "nolvo,keymap", map, (size_t)n);
  if (!ok) {
    dev_err(dev, "problem parsing FW keymap property\n");
  } else {
    // Scancodes past the table and key codes no input device can carry
    // (other than the scroll values) are dropped.
    for (int i = 0; i < n; i++) {
      // An entry of 0x003a001d maps scancode 0x3a to key code 0x1d.
      unsigned int scancode = map[i] >> 16, keycode = map[i] & 0xffff;
      if (scancode >= ATKBD_KEYMAP_SIZE || (keycode > INPUT_KEY_MAX && keycode < ATKBD_SPECIAL)) continue;
      atkbd->keycode[scancode] = (unsigned short)keycode;
    }
  }
  kfree(map);
  return ok;
}

static void atkbd_set_keycode_table(struct atkbd *atkbd) {
  // Every rebuild starts from nothing, so key codes changed from user space and a mask written to
  // force_release are replaced. The table depends on translated, set and scroll, and has to be
  // rebuilt whenever one of them changes.
  memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
  bitmap_zero(atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);
  if (atkbd_get_keymap_from_fwnode(atkbd)) {
    // The firmware's map stands alone.
  } else if (atkbd->translated) {
    // If the controller turns set 2 code s into i, then entry i is taken from s and its prefixed
    // form i | 0x80 from s | 0x80. Translated bytes can so be looked up directly, without
    // converting them on each interrupt.
    for (unsigned int i = 0; i < 128; i++) {
      unsigned int s = atkbd_unxlate_table[i];
      atkbd->keycode[i] = atkbd_set2_keycode[s];
      atkbd->keycode[i | 0x80] = atkbd_set2_keycode[s | 0x80];
      if (atkbd->scroll)
        for (const auto &k : atkbd_scroll_keys)
          if ((s | 0x80) == k.set2) atkbd->keycode[i | 0x80] = k.keycode;
    }
  } else if (atkbd->set == 3) {
    memcpy(atkbd->keycode, atkbd_set3_keycode, sizeof(atkbd->keycode));
  } else {
    memcpy(atkbd->keycode, atkbd_set2_keycode, sizeof(atkbd->keycode));
    if (atkbd->scroll)
      for (const auto &k : atkbd_scroll_keys) atkbd->keycode[k.set2] = k.keycode;
  }
  // Hangeul and Hanja send no release: one is made up after each press.
  // They come unprefixed, whatever prefix the byte stream last left pending.
  unsigned int s = atkbd_unprefixed_scancode(atkbd, ATKBD_RET_HANGEUL);
  // Written over whichever map was chosen, the firmware's included.
  atkbd->keycode[s] = KEY_HANGEUL;
  __set_bit(s, atkbd->force_release_mask);
  s = atkbd_unprefixed_scancode(atkbd, ATKBD_RET_HANJA);
  atkbd->keycode[s] = KEY_HANJA;
  __set_bit(s, atkbd->force_release_mask);
  // Comes last because the mask was cleared at the top; run earlier, the machine's list would be
  // wiped out.
  if (atkbd_platform_fixup) atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

// Fills in atkbd->dev from the current state. It has to run before the device is registered and
// after atkbd_set_keycode_table, since the advertised keys are read from the table.
static void atkbd_set_device_attrs(struct atkbd *atkbd) {
  struct input_dev *dev = atkbd->dev;
  if (atkbd->extra)
    snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
  else
    snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard", atkbd->translated ? "Translated" : "Raw",
             atkbd->set);
  snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);
  dev->name = atkbd->name;
  dev->phys = atkbd->phys;
  dev->id.bustype = BUS_I8042;
  dev->id.vendor = 0x0001;
  dev->id.product = atkbd->translated ? 1 : atkbd->set;
  dev->id.version = atkbd->id;
  dev->event_op = atkbd_event;
  dev->dev.parent = &atkbd->ps2dev.serio->dev;
  input_set_drvdata(dev, atkbd);

  // Plain assignment, not OR, so a second run on the same device also drops the capabilities of a
  // mode that was turned off.
  dev->ev_bits[0] = 1ul << INPUT_KEY | 1ul << INPUT_REP | 1ul << INPUT_MSC;
  if (atkbd->write) {
    dev->ev_bits[0] |= 1ul << INPUT_LED;
    dev->led_bits[0] = 1ul << LED_NUML | 1ul << LED_CAPSL | 1ul << LED_SCROLLL;
  }
  if (atkbd->extra)
    dev->led_bits[0] |= 1ul << LED_COMPOSE | 1ul << LED_SUSPEND | 1ul << LED_SLEEP | 1ul << LED_MUTE | 1ul << LED_MISC;
  // The input core starts its own repeat timer only if both values are 0 at registration. Setting
  // them leaves repeating to the keyboard.
  if (!atkbd->softrepeat) {
    dev->rep[REPEAT_DELAY] = 250;
    dev->rep[REPEAT_PERIOD] = 33;
  }
  dev->msc_bits[0] = atkbd->softraw ? 1ul << MSC_SCAN : 1ul << MSC_RAW | 1ul << MSC_SCAN;
  if (atkbd->scroll) {
    dev->ev_bits[0] |= 1ul << INPUT_REL;
    dev->rel_bits[0] = 1ul << REL_WHEEL | 1ul << REL_HWHEEL;
    __set_bit(BTN_MIDDLE, dev->key_bits);
  }
  // The device points at the driver's live table, so a key code changed through the input core is
  // used from the next byte on.
  dev->keycode_table = atkbd->keycode;
  dev->keycode_size = sizeof(unsigned short);
  dev->keycode_max = ATKBD_KEYMAP_SIZE;
  for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++) {
    unsigned int k = atkbd->keycode[i];
    // Null, unknown and the scroll values are markers for the interrupt handler, not keys a user
    // could receive.
    if (k != ATKBD_KEY_UNKNOWN && k != ATKBD_KEY_NULL && k < ATKBD_SPECIAL) __set_bit(k, dev->key_bits);
  }
}

// ---- sysfs ----------------------------------------------------------------------------------------------------

static struct atkbd *atkbd_of(struct device *dev) { return (struct atkbd *)serio_get_drvdata(to_serio_port(dev)); }

static ssize_t atkbd_attr_set_helper(struct device *dev, const char *buf, size_t count,
                                     ssize_t (*handler)(struct atkbd *, const char *, size_t)) {
  struct atkbd *atkbd = atkbd_of(dev);
  int error = mutex_lock_interruptible(&atkbd->mutex);
  if (error) return error;
  // The handler may rebuild the table or swap the input device, and no key byte may be decoded
  // halfway through that. Its own commands still get their replies.
  atkbd_disable(atkbd);
  ssize_t ret = handler(atkbd, buf, count);
  atkbd_enable(atkbd);
  mutex_unlock(&atkbd->mutex);
  return ret;
}

// A decimal flag, 0 or 1: anything else, out-of-range numbers too, is -EINVAL.
static int atkbd_parse_flag(const char *buf, unsigned int *value) {
  // kstrtouint can also fail with a range error; both kinds end up as -EINVAL.
  if (kstrtouint(buf, 10, value)) return -EINVAL;
  return *value > 1 ? -EINVAL : 0;
}

// Registers a fresh device for changed properties, then drops the old one;
// on failure `restore` undoes the change.
template <typename Restore>
static int atkbd_replace_device(struct atkbd *atkbd, struct input_dev *old_dev, struct input_dev *new_dev,
                                Restore restore) {
  // atkbd->dev is already new_dev here. Capabilities are fixed at registration, which is why a
  // changed property needs a new device instead of an edit to the old one.
  atkbd_set_device_attrs(atkbd);
  int error = input_register_device(atkbd->dev);
  if (error) {
    // The new device was never registered, so it is freed directly. restore() has to run before
    // the attributes are filled in again, because they are derived from the state it puts back.
    input_free_device(new_dev);
    atkbd->dev = old_dev;
    restore();
    atkbd_set_device_attrs(atkbd);
    return error;
  }
  // The old device goes last, so a failed registration leaves the user with a working keyboard.
  input_unregister_device(old_dev);
  return 0;
}

static ssize_t atkbd_set_extra(struct atkbd *atkbd, const char *buf, size_t count) {
  if (!atkbd->write) return -EIO;
  unsigned int value;
  int error = atkbd_parse_flag(buf, &value);
  if (error) return error;
  // Writing the present value succeeds without replacing the device, so its open users are not
  // disturbed.
  if (atkbd->extra == (bool)value) return (ssize_t)count;
  // Allocated before anything is sent, so running out of memory leaves the keyboard and its state
  // as they were.
  struct input_dev *old_dev = atkbd->dev, *new_dev = input_allocate_device();
  if (!new_dev) return -ENOMEM;
  bool old_extra = atkbd->extra;
  unsigned char old_set = atkbd->set;
  atkbd->dev = new_dev;
  // A keyboard that refuses extra mode leaves atkbd->extra false; the write still succeeds, and
  // reading the attribute shows the outcome.
  atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd->set, value);
  atkbd_reset_state(atkbd);
  atkbd_activate(atkbd);
  atkbd_set_keycode_table(atkbd);
  error = atkbd_replace_device(atkbd, old_dev, new_dev, [&] {
    atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, old_extra);
    atkbd_set_keycode_table(atkbd);
  });
  return error ? error : (ssize_t)count;
}

static ssize_t atkbd_set_force_release(struct atkbd *atkbd, const char *buf, size_t count) {
  DECLARE_BITMAP(mask, ATKBD_KEYMAP_SIZE);
  // Parsed into a local mask first, so a malformed list leaves the current one in force. The list
  // form is like 1-3,8 for bits 1, 2, 3 and 8.
  int error = bitmap_parselist(buf, mask, ATKBD_KEYMAP_SIZE);
  if (error) return error;
  memcpy(atkbd->force_release_mask, mask, sizeof(mask));
  return (ssize_t)count;
}

static ssize_t atkbd_set_scroll(struct atkbd *atkbd, const char *buf, size_t count) {
  unsigned int value;
  int error = atkbd_parse_flag(buf, &value);
  if (error) return error;
  if (atkbd->scroll == (bool)value) return (ssize_t)count;
  struct input_dev *old_dev = atkbd->dev, *new_dev = input_allocate_device();
  if (!new_dev) return -ENOMEM;
  bool old_scroll = atkbd->scroll;
  atkbd->dev = new_dev;
  atkbd->scroll = value;
  // Scroll only changes how codes are interpreted, so the table is rebuilt and no command is sent.
  atkbd_set_keycode_table(atkbd);
  error = atkbd_replace_device(atkbd, old_dev, new_dev, [&] {
    atkbd->scroll = old_scroll;
    atkbd_set_keycode_table(atkbd);
  });
  return error ? error : (ssize_t)count;
}

static ssize_t atkbd_set_set(struct atkbd *atkbd, const char *buf, size_t count) {
  if (!atkbd->write) return -EIO;
  unsigned int value;
  if (kstrtouint(buf, 10, &value) || (value != 2 && value != 3)) return -EINVAL;
  if (atkbd->set == value) return (ssize_t)count;
  struct input_dev *old_dev = atkbd->dev, *new_dev = input_allocate_device();
  if (!new_dev) return -ENOMEM;
  // Saved because atkbd_select_set clears extra before it tries anything.
  bool old_extra = atkbd->extra;
  unsigned char old_set = atkbd->set;
  atkbd->dev = new_dev;
  // Asking for 3 can still end in set 2 if the keyboard does not switch, or if extra mode is on
  // and accepted again.
  atkbd->set = (unsigned char)atkbd_select_set(atkbd, (int)value, atkbd->extra);
  atkbd_reset_state(atkbd);
  atkbd_activate(atkbd);
  atkbd_set_keycode_table(atkbd);
  int error = atkbd_replace_device(atkbd, old_dev, new_dev, [&] {
    atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, old_extra);
    atkbd_set_keycode_table(atkbd);
  });
  return error ? error : (ssize_t)count;
}

static ssize_t atkbd_set_softrepeat(struct atkbd *atkbd, const char *buf, size_t count) {
  if (!atkbd->write) return -EIO;
  unsigned int value;
  int error = atkbd_parse_flag(buf, &value);
  if (error) return error;
  if (atkbd->softrepeat == (bool)value) return (ssize_t)count;
  struct input_dev *old_dev = atkbd->dev, *new_dev = input_allocate_device();
  if (!new_dev) return -ENOMEM;
  bool old_softrepeat = atkbd->softrepeat, old_softraw = atkbd->softraw;
  atkbd->dev = new_dev;
  atkbd->softrepeat = value;
  // Software repeat brings softraw along, as at connect. Turning it off again does not bring back
  // the earlier softraw value; only a failed registration does.
  if (atkbd->softrepeat) atkbd->softraw = true;
  error = atkbd_replace_device(atkbd, old_dev, new_dev, [&] {
    atkbd->softrepeat = old_softrepeat;
    atkbd->softraw = old_softraw;
  });
  return error ? error : (ssize_t)count;
}

static ssize_t atkbd_set_softraw(struct atkbd *atkbd, const char *buf, size_t count) {
  unsigned int value;
  int error = atkbd_parse_flag(buf, &value);
  if (error) return error;
  if (atkbd->softraw == (bool)value) return (ssize_t)count;
  struct input_dev *old_dev = atkbd->dev, *new_dev = input_allocate_device();
  if (!new_dev) return -ENOMEM;
  bool old_softraw = atkbd->softraw;
  atkbd->dev = new_dev;
  atkbd->softraw = value;
  // softraw decides only whether MSC_RAW is advertised, so neither the table nor the keyboard is
  // involved.
  error = atkbd_replace_device(atkbd, old_dev, new_dev, [&] { atkbd->softraw = old_softraw; });
  return error ? error : (ssize_t)count;
}

// Builds show, store and the attribute from one name. The store calls atkbd_set_<name>, so a new
// attribute needs a handler of exactly that name, which then runs with the mutex held and the
// keyboard disabled.
#define ATKBD_FLAG_ATTR(name, expr)                                                                      \
  static ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {              \
    struct atkbd *atkbd = atkbd_of(dev);                                                                 \
    return scnprintf(buf, PAGE_SIZE, "%d\n", (int)(expr));                                               \
  }                                                                                                      \
  static ssize_t name##_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) { \
    return atkbd_attr_set_helper(dev, buf, count, atkbd_set_##name);                                     \
  }                                                                                                      \
  static struct device_attribute_file dev_attr_##name = {{#name, 0644}, name##_show, name##_store};
ATKBD_FLAG_ATTR(extra, atkbd->extra)
ATKBD_FLAG_ATTR(scroll, atkbd->scroll)
ATKBD_FLAG_ATTR(set, atkbd->set)
ATKBD_FLAG_ATTR(softrepeat, atkbd->softrepeat)
ATKBD_FLAG_ATTR(softraw, atkbd->softraw)

static ssize_t force_release_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // true selects the list form, the one force_release_store parses, so the output can be written
  // back.
  return bitmap_print_to_pagebuf(true, buf, atkbd_of(dev)->force_release_mask, ATKBD_KEYMAP_SIZE);
}
static ssize_t force_release_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                   size_t count) {
  return atkbd_attr_set_helper(dev, buf, count, atkbd_set_force_release);
}
static struct device_attribute_file dev_attr_force_release = {{"force_release", 0644}, force_release_show,
                                                              force_release_store};

static ssize_t err_count_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lu\n", atkbd_of(dev)->err_count);
}
static struct device_attribute_file dev_attr_err_count = {{"err_count", 0444}, err_count_show, nullptr};

static ssize_t function_row_physmap_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct atkbd *atkbd = atkbd_of(dev);
  ssize_t n = 0;
  for (int i = 0; i < atkbd->num_function_row_keys; i++)
    n += scnprintf(buf + n, PAGE_SIZE - (size_t)n, "%02X ", atkbd->function_row_physmap[i]);
  // scnprintf returns the number of characters really stored, so n cannot run past the page.
  n += scnprintf(buf + n, PAGE_SIZE - (size_t)n, "\n");
  return n;
}
static struct device_attribute_file dev_attr_function_row_physmap = {{"function_row_physmap", 0444},
                                                                     function_row_physmap_show, nullptr};

static struct sysfs_attribute *atkbd_attributes[] = {
    &dev_attr_extra.attr,      &dev_attr_force_release.attr, &dev_attr_scroll.attr,
    &dev_attr_set.attr,        &dev_attr_softrepeat.attr,    &dev_attr_softraw.attr,
    &dev_attr_err_count.attr,  &dev_attr_function_row_physmap.attr, nullptr};

static u16 atkbd_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  if (attr == &dev_attr_function_row_physmap.attr) {
    struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(to_serio_port(kobj_to_dev(kobj)));
    // Evaluated when the group is created, which is why atkbd_connect reads the firmware data
    // before that.
    if (!atkbd->num_function_row_keys) return 0;
  }
  return attr->mode;
}

static const struct sysfs_attribute_group atkbd_attribute_group = {.attr_visible = atkbd_attr_visible,
                                                                   .attrs = atkbd_attributes};

// ---- the serio driver -------------------------------------------------------------------------------------------

static int atkbd_connect(struct serio *serio, struct serio_port_driver *drv) {
  struct atkbd *atkbd = (struct atkbd *)kzalloc(sizeof(*atkbd), GFP_KERNEL);
  struct input_dev *dev = input_allocate_device();
  int error = -ENOMEM;
  if (!atkbd || !dev) goto fail_free;
  atkbd->dev = dev;
  ps2_init(&atkbd->ps2dev, serio);
  INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
  __mutex_init(&atkbd->mutex, "&atkbd->mutex", nullptr);
  // Other port types, such as the serial adapter, leave write false, so they are neither probed
  // nor sent LED or repeat commands.
  switch (serio->id.type) {
  case SERIO_8042_XL:
    atkbd->translated = true;
    [[fallthrough]];
  case SERIO_8042:
    if (serio->write) atkbd->write = true;
    break;
  }
  atkbd->softraw = atkbd_softraw;
  atkbd->softrepeat = atkbd_softrepeat;
  atkbd->scroll = atkbd_scroll;
  if (atkbd->softrepeat) atkbd->softraw = true;
  // Set before the port is opened, since from then on a byte can reach the interrupt handler,
  // which looks the keyboard up here. enabled is still false, so such a byte is not decoded.
  serio_set_drvdata(serio, atkbd);

  error = serio_open(serio, drv);
  if (error) goto fail_drvdata;
  if (atkbd->write) {
    if (atkbd_probe(atkbd)) {
      error = -ENODEV;
      goto fail_close;
    }
    atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
    atkbd_reset_state(atkbd);
  } else {
    // A keyboard that cannot be asked is taken to be in set 2 with a fixed ID.
    atkbd->set = 2;
    atkbd->id = 0xab00;
  }
  atkbd_parse_fwnode_data(atkbd);
  atkbd_set_keycode_table(atkbd);
  atkbd_set_device_attrs(atkbd);
  error = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
  if (error) goto fail_close;
  atkbd_enable(atkbd);
  // Tests the port's own write operation rather than atkbd->write, so a serial adapter that can
  // transmit is activated too.
  if (serio->write) atkbd_activate(atkbd);
  error = input_register_device(atkbd->dev);
  if (error) goto fail_group;
  return 0;

// The labels undo the set-up in reverse and fall through, so each failure enters at the last step
// that succeeded.
fail_group:
  sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
fail_close:
  serio_close(serio);
fail_drvdata:
  serio_set_drvdata(serio, nullptr);
fail_free:
  input_free_device(dev);
  kfree(atkbd);
  return error;
}

static int atkbd_reconnect(struct serio *serio) {
  struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
  if (!atkbd || !serio->drv) return -1;
  int ret = -1;
  mutex_lock(&atkbd->mutex);
  atkbd_disable(atkbd);
  if (atkbd->write) {
    if (atkbd_probe(atkbd)) goto out;
    // The table and the registered device were built for one set. A keyboard that comes back in
    // another one cannot go on with them, so the reconnect fails and reception stays disabled.
    if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra)) goto out;
    // The keyboard may have lost its settings in a reset, so LEDs and repeat rate are sent again
    // from what the input device remembers.
    atkbd_set_leds(atkbd);
    if (!atkbd->softrepeat) atkbd_set_repeat_rate(atkbd);
  }
  // A reconnect in the middle of a prefixed code leaves no state behind.
  atkbd->xl_bit = 0;
  atkbd->emul = 0;
  atkbd_enable(atkbd);
  if (atkbd->write) atkbd_activate(atkbd);
  ret = 0;
out:
  mutex_unlock(&atkbd->mutex);
  return ret;
}

static void atkbd_disconnect(struct serio *serio) {
  struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
  sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
  // Disabled before the input device goes away, so neither the interrupt handler nor the event
  // work touches it afterwards; the work then does no more than postpone itself.
  atkbd_disable(atkbd);
  input_unregister_device(atkbd->dev);
  // Only after unregistering, when no new LED or repeat request can queue the work again. It has
  // to finish before the port is closed and atkbd is freed.
  cancel_delayed_work_sync(&atkbd->event_work);
  serio_close(serio);
  serio_set_drvdata(serio, nullptr);
  kfree(atkbd);
}

static void atkbd_cleanup(struct serio *serio) {
  struct atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
  atkbd_disable(atkbd);
  // Leaves the keyboard in its default state; nothing is freed here, that is left to
  // atkbd_disconnect.
  ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DEF);
}

// Serial ports are taken only when they carry SERIO_PS2SER; the all-zero entry ends the list.
static const struct serio_device_id atkbd_serio_ids[] = {
    {SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
    {0, 0, 0, 0},
};

struct serio_port_driver atkbd_drv = {
    .description = "AT and PS/2 keyboard driver",
    .id_table = atkbd_serio_ids,
    .interrupt = atkbd_interrupt,
    .connect = atkbd_connect,
    .reconnect = atkbd_reconnect,
    .disconnect = atkbd_disconnect,
    .cleanup = atkbd_cleanup,
    .driver = {.name = "atkbd"},
};

static int atkbd_init(void) {
  // Must precede the registration, which may connect keyboards that already depend on the quirks.
  // Finding no match is normal, so the result is not looked at.
  dmi_check_system(atkbd_dmi_quirk_table);
  return serio_register_driver(&atkbd_drv);
}
device_initcall(atkbd_init);
