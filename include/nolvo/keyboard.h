// The console keyboard: keysyms, the keymaps and accent table, per-VT
// keyboard state, the notifier chain and the back ends of the keyboard
// ioctls.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/notifier.h"

// ---- keysyms -------------------------------------------------------------------------------------
// Inside a keymap: below 0xf000 a Unicode code point, else 0xf000 | type << 8 | value.
enum : unsigned int {
  KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5, KT_CUR = 6, KT_SHIFT = 7,
  KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12, KT_DEAD2 = 13, KT_BRL = 14,
  KT_TYPES = 16,
};
constexpr unsigned int K(unsigned int type, unsigned int value) { return 0xf000u | type << 8 | value; }
constexpr unsigned int KTYP(unsigned int sym) { return (sym >> 8) & 0xf; }
constexpr unsigned int KVAL(unsigned int sym) { return sym & 0xff; }
#define K_HOLE 0xf200u
#define K_FREEABLE 0xf27eu   // entry 0 of a map allocated at run time
#define K_NOSUCHMAP 0xf27fu
#define K_SAK_SYM 0xf20fu

// Modifier numbers (bits of the shift state and of the lock sets).
enum : unsigned int {
  KG_SHIFT = 0, KG_ALTGR = 1, KG_CTRL = 2, KG_ALT = 3, KG_SHIFTL = 4, KG_SHIFTR = 5, KG_CTRLL = 6,
  KG_CTRLR = 7, KG_CAPSSHIFT = 8,
};

#define NR_KEYMAPS 256
#define NR_KEYS 256
#define MAX_FUNC_STRINGS 256
#define MAX_DIACR 256
#define KBD_FUNC_STRLEN 512

// ---- per-VT state --------------------------------------------------------------------------------
// Keyboard modes.
enum : unsigned int { VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3, VC_OFF = 4 };
// LED flag bits.
enum : unsigned int { VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2, VC_KANALOCK = 3 };
// Mode flag bits.
enum : unsigned int { VC_APPLIC = 0, VC_CKMODE = 1, VC_REPEAT = 2, VC_CRLF = 3, VC_META = 4 };

struct keyboard_state {
  u8 locks;
  u8 sticky_locks;
  u8 led_mode : 1;
  u8 led_flags : 4;
  u8 default_led_flags : 4;
  u8 mode : 3;
  u8 mode_flags : 5;
};
extern struct keyboard_state keyboard_states[];  // one per VT

// ---- keymaps, strings and accents ----------------------------------------------------------------
extern unsigned short *key_maps[NR_KEYMAPS];
extern unsigned int keymap_count;
extern char *function_strings[MAX_FUNC_STRINGS];
extern char function_buffer_builtin[];
struct kbdiacr_uni {
  u32 accent, base, result;
};
extern struct kbdiacr_uni accent_table[MAX_DIACR];
extern unsigned int accent_count;
// The built-in tables, installed at start-up.
void keyboard_default_tables(void);

// ---- notifier chain ------------------------------------------------------------------------------
enum : unsigned long { KBD_KEYCODE = 1, KBD_UNBOUND_KEYCODE = 2, KBD_UNICODE = 3, KBD_KEYSYM = 4, KBD_POST_KEYSYM = 5 };
struct keyboard_notifier_param {
  void *vc;
  int down;
  int shift;
  int ledstate;
  unsigned int value;
};
int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);

// The keyboard's start-up, run by the VTs' own: tables, per-VT state, LED
// triggers and the input handler.
int kbd_init(void);

// ---- services for the VTs ------------------------------------------------------------------------
void kd_mksound(unsigned int hz, unsigned int ticks);
int vt_get_leds(unsigned int console, int flag);
void keyboard_set_led_state(unsigned int console, unsigned int leds);
void keyboard_set_led_override(struct keyboard_state *kb, unsigned int leds);
void keyboard_scroll_lock_on(unsigned int console);
void keyboard_scroll_lock_off(unsigned int console);
void keyboard_reset(unsigned int console);
void keyboard_reset_mode(unsigned int console);
int keyboard_mode_bit(unsigned int console, unsigned int bit);
void keyboard_set_mode_bit(unsigned int console, unsigned int bit);
void keyboard_clear_mode_bit(unsigned int console, unsigned int bit);
unsigned int keyboard_shift_state(void);
void keyboard_schedule_leds(void);
// The queued bytes' destination when a test captures them: null for the VT's tty.
extern void (*keyboard_put_hook)(const unsigned char *bytes, unsigned int count);
// Forgets the keys held, the pending dead key and numeric entry (tests).
void keyboard_clear_transient(void);
// Recomputes the shift state from the keys held down, under the keyboard lock.
void keyboard_recompute_shift_state(void);

// ---- ioctl back ends (the caller copies the records in and out) ----------------------------------
struct kbentry {
  u8 kb_table;
  u8 kb_index;
  u16 kb_value;
};
static_assert(sizeof(struct kbentry) == 4);
struct kbsentry {
  u8 kb_func;
  u8 kb_string[KBD_FUNC_STRLEN];
};
static_assert(sizeof(struct kbsentry) == 513);
struct kbkeycode {
  u32 scancode, keycode;
};
static_assert(sizeof(struct kbkeycode) == 8);
struct kbdiacr {
  u8 diacr, base, result;
};
struct kbdiacrs {
  u32 kb_cnt;
  struct kbdiacr kbdiacr[MAX_DIACR];
};
static_assert(sizeof(struct kbdiacrs) == 4 + 3 * MAX_DIACR);
struct kbdiacrsuc {
  u32 kb_cnt;
  struct kbdiacr_uni kbdiacruc[MAX_DIACR];
};
static_assert(sizeof(struct kbdiacrsuc) == 4 + 12 * MAX_DIACR);
struct kbd_repeat {
  int delay, period;
};
static_assert(sizeof(struct kbd_repeat) == 8);

// User keyboard-mode values.
enum : int { K_RAW = 0, K_XLATE = 1, K_MEDIUMRAW = 2, K_UNICODE = 3, K_OFF = 4 };
enum : int { K_METABIT = 3, K_ESCPREFIX = 4 };

int vt_do_kdskbmode(unsigned int console, int mode);
int vt_do_kdgkbmode(unsigned int console);
int vt_do_kdskbmeta(unsigned int console, int meta);
int vt_do_kdgkbmeta(unsigned int console);
int vt_do_kdgkbent(unsigned int console, struct kbentry *entry);
int vt_do_kdskbent(unsigned int console, const struct kbentry *entry);
int vt_do_kdgkbsent(struct kbsentry *entry);
int vt_do_kdskbsent(const struct kbsentry *entry);
int vt_do_kdgkbdiacr(struct kbdiacrs *table);
int vt_do_kdskbdiacr(const struct kbdiacrs *table);
int vt_do_kdgkbdiacruc(struct kbdiacrsuc *table);
int vt_do_kdskbdiacruc(const struct kbdiacrsuc *table);
int vt_do_getkeycode(struct kbkeycode *record);
int vt_do_setkeycode(const struct kbkeycode *record);
int vt_do_kdgetled(void);
int vt_do_kdsetled(unsigned int console, unsigned int leds);
int vt_do_kdgkbled(unsigned int console);
int vt_do_kdskbled(unsigned int console, unsigned long flags);
int vt_do_kbkeycode_repeat(struct kbd_repeat *rate);
