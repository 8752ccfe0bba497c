// The AT keyboard's record, commands and special values, shared with its tests.
#pragma once

#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/input.h"
#include "nolvo/libps2.h"
#include "nolvo/mutex.h"
#include "nolvo/workqueue.h"

// Holds what is kept for one AT keyboard and the byte values exchanged with it. A command word
// carries the byte to send in bits 0 to 7, the number of reply bytes in bits 8 to 11 and the
// number of parameter bytes in bits 12 to 15. The keymap size bounds both the key table and its
// mask of forced releases.
#define ATKBD_KEYMAP_SIZE 512

// Keyboard commands (PS/2 command words).
enum : unsigned int {
  ATKBD_CMD_SETLEDS = 0x10ed,
  ATKBD_CMD_EX_SETLEDS = 0x20eb,
  ATKBD_CMD_SETREP = 0x10f3,
  // Sends 0xf2 without a parameter and reads two reply bytes, the keyboard's id; 0x10ed above
  // sends 0xed with one parameter and reads nothing back.
  ATKBD_CMD_GETID = 0x02f2,
  ATKBD_CMD_OK_GETID = 0x02e8,
  ATKBD_CMD_SSCANSET = 0x10f0,
  ATKBD_CMD_GSCANSET = 0x11f0,
  ATKBD_CMD_EX_ENABLE = 0x10ea,
  ATKBD_CMD_SETALL_MB = 0x00f8,
  ATKBD_CMD_SETALL_MBR = 0x00fa,
  ATKBD_CMD_ENABLE = 0x00f4,
  ATKBD_CMD_RESET_DIS = 0x00f5,
  ATKBD_CMD_RESET_DEF = 0x00f6,
  ATKBD_CMD_RESET_BAT = 0x02ff,
};

// Bytes from the keyboard with a fixed meaning.
enum : unsigned char {
  ATKBD_RET_BAT = 0xaa,
  ATKBD_RET_EMUL0 = 0xe0,
  ATKBD_RET_EMUL1 = 0xe1,
  ATKBD_RET_RELEASE = 0xf0,
  ATKBD_RET_HANJA = 0xf1,
  ATKBD_RET_HANGEUL = 0xf2,
  ATKBD_RET_ACK = 0xfa,
  ATKBD_RET_NAK = 0xfe,
  ATKBD_RET_ERR = 0xff,
};

// Special table values.
enum : unsigned short {
  ATKBD_KEY_UNKNOWN = 0,
  ATKBD_KEY_NULL = 255,
  ATKBD_SCR_1 = 0xfffe,
  ATKBD_SCR_2 = 0xfffd,
  ATKBD_SCR_4 = 0xfffc,
  ATKBD_SCR_8 = 0xfffb,
  ATKBD_SCR_CLICK = 0xfffa,
  ATKBD_SCR_LEFT = 0xfff9,
  ATKBD_SCR_RIGHT = 0xfff8,
  // The lowest of the scroll codes, so the single comparison value >= ATKBD_SPECIAL covers 0xfff8
  // to 0xfffe.
  ATKBD_SPECIAL = ATKBD_SCR_RIGHT,
};

// Bits of event_mask.
enum : unsigned int { ATKBD_LED_EVENT_BIT = 0, ATKBD_REP_EVENT_BIT = 1 };

struct atkbd {
  struct ps2dev ps2dev;
  struct input_dev *dev;
  char name[64];
  char phys[32];
  unsigned short id;
  unsigned short keycode[ATKBD_KEYMAP_SIZE];
  DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
  unsigned char set;
  bool translated;
  bool extra;
  bool write;
  bool softrepeat;
  bool softraw;
  bool scroll;
  bool enabled;
  unsigned char emul;
  bool release;
  unsigned long xl_bit;
  unsigned int last;
  unsigned long time;
  unsigned long err_count;
  struct delayed_work_item event_work;
  unsigned long event_jiffies;
  unsigned long event_mask;
  struct mutex mutex;  // "&atkbd->mutex"
  u32 function_row_physmap[24];
  // How many leading entries of function_row_physmap are filled.
  int num_function_row_keys;
};

extern struct serio_port_driver atkbd_drv;
irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
