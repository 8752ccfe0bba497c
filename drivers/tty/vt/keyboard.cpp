// The console keyboard: an input handler that turns key events into bytes
// on the foreground VT's terminal through the keymaps, the sixteen keysym
// handlers, dead keys, numeric entry and Braille chords; the keyboard LEDs
// through LED triggers; tones and bells.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/capability.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/input.h"
#include "nolvo/jiffies.h"
#include "nolvo/keyboard.h"
#include "nolvo/leds.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk_safe.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/tty.h"
#include "nolvo/vt.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/unwind.h"

#undef MODULE_PARAM_PREFIX
// Gives the parameters the prefix "keyboard.", as in keyboard.brl_timeout.
#define MODULE_PARAM_PREFIX "keyboard."

extern bool poke_pending;
void reboot_on_ctrl_alt_del(void);

struct keyboard_state keyboard_states[MAX_NR_CONSOLES];
// Indexed by the mask of active modifiers; null where the combination has no map.
unsigned short *key_maps[NR_KEYMAPS];
// Counts the non-null slots of key_maps and is changed together with them.
unsigned int keymap_count;
// Pointers into the packed buffer func_buf, null for strings not set. They move when
// vt_do_kdskbsent shifts or replaces the buffer, so they may be used only under kbd_lock.
char *function_strings[MAX_FUNC_STRINGS];
struct kbdiacr_uni accent_table[MAX_DIACR];
unsigned int accent_count;
// When set, receives the bytes in place of the foreground terminal.
void (*keyboard_put_hook)(const unsigned char *bytes, unsigned int count);

// The process that gets the spawn-console signal, registered by the VT ioctls.
struct pid *spawn_console_pid;
int spawn_console_signal;

// Milliseconds after the first release in which further releases still belong to the same Braille
// chord. With 0 the first release ends the chord.
static unsigned int brl_timeout = 300;
module_param(brl_timeout, uint, 0644);
// How many chords are merged into one pattern. With 0 each chord becomes a dead key and adds to
// the following one.
static unsigned int brl_nbchords = 1;
module_param(brl_nbchords, uint, 0644);

namespace {

// kbd_event holds it through key_code and the handlers, so a handler must not call one of the
// services below that take it, such as scroll_lock.
DEFINE_SPINLOCK(kbd_lock);     // keymaps, accents, strings, the state below

#define NR_SHIFT 9
// Bit v is set while shift_counts[v] is not zero.
unsigned int shift_state;
// Counts rather than flags, so that with both Shift keys down, releasing one leaves Shift active.
u8 shift_counts[NR_SHIFT];
// One bit for each key code, kept in raw modes too, from which compute_shift_state can rebuild the
// modifiers.
unsigned long keys_down[BITS_TO_LONGS(INPUT_KEY_COUNT)];
// Set by key_code for each event; the handlers read it instead of taking the state as an argument.
struct keyboard_state *current_keyboard = &keyboard_states[0];
// The accent or Braille pattern waiting for its base, 0 when there is none.
u32 pending_dead;
bool compose_next;
bool numeric_active;
u32 numeric_value;
// One value for all VTs; whether a VT shows it is decided by its own led_mode.
unsigned int led_override;
// What led_update sent last. ~0u means nothing yet, and can't be a real state, as current_leds
// stays within 16 bits.
unsigned int shown_leds = ~0u;
bool auto_repeat;
// Braille chords.
unsigned int brl_pressed, brl_committing, brl_committed, brl_chords;
// Time in jiffies at which brl_committing was last captured, the start of the brl_timeout window.
unsigned long brl_release_start;
// The packed function-string buffer.
char *func_buf = function_buffer_builtin;
// Must follow func_buf: vt_do_kdskbsent checks it before writing in place.
unsigned int func_bufsize = 256;

struct notifier_block *notifier_head;

// Where put_bytes sends its output; set afresh for each event because the foreground VT may have
// changed.
struct vc_record *target_vc;

// ---- output ------------------------------------------------------------------------------------

void put_bytes(const unsigned char *b, unsigned int n) {
  if (keyboard_put_hook) {
    keyboard_put_hook(b, n);
    return;
  }
  if (!target_vc) return;
  // The whole sequence is queued before the single push, so an escape sequence is handed on in one
  // go.
  for (unsigned int i = 0; i < n; i++) tty_insert_flip_char(&target_vc->port, b[i], TTY_NORMAL);
  tty_flip_buffer_push(&target_vc->port);
}

// Sends just the low byte of c.
void put_queue(unsigned int c) {
  unsigned char b = (unsigned char)c;
  put_bytes(&b, 1);
}

void puts_queue(const char *s) {
  if (s) put_bytes((const unsigned char *)s, (unsigned int)strlen(s));
}

// 1..4 bytes of UTF-8; surrogates, U+FFFF and values from 0x110000 give nothing.
unsigned int to_utf8(u32 c, unsigned char *b) {
  if (c < 0x80) {
    b[0] = (unsigned char)c;
    return 1;
  }
  if (c < 0x800) {
    b[0] = (unsigned char)(0xc0 | (c >> 6));
    b[1] = (unsigned char)(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form. Returning 0 makes the
    // callers send nothing.
    if ((c >= 0xd800 && c < 0xe000) || c == 0xffff) return 0;
    // U+20AC gives e2 82 ac: 4 bits, then 6, then 6.
    b[0] = (unsigned char)(0xe0 | (c >> 12));
    b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
    b[2] = (unsigned char)(0x80 | (c & 0x3f));
    return 3;
  }
  if (c < 0x110000) {
    b[0] = (unsigned char)(0xf0 | (c >> 18));
    b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
    b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
    b[3] = (unsigned char)(0x80 | (c & 0x3f));
    return 4;
  }
  return 0;
}

bool kb_flag(const struct keyboard_state *kb, unsigned int bit) { return kb->mode_flags & (1u << bit); }
bool kb_led(const struct keyboard_state *kb, unsigned int bit) { return kb->led_flags & (1u << bit); }
void kb_led_set(struct keyboard_state *kb, unsigned int bit) { kb->led_flags |= (u8)(1u << bit); }
void kb_led_clear(struct keyboard_state *kb, unsigned int bit) { kb->led_flags &= (u8)~(1u << bit); }
void kb_led_toggle(struct keyboard_state *kb, unsigned int bit) { kb->led_flags ^= (u8)(1u << bit); }

// A code point as the current mode wants it: UTF-8, or its 8-bit code when it has one.
void put_code_point(u32 c) {
  if (current_keyboard->mode == VC_UNICODE) {
    unsigned char b[4];
    unsigned int n = to_utf8(c, b);
    if (n) put_bytes(b, n);
  } else {
    // A code point without a byte in the user map is dropped without a replacement character.
    int byte = code_to_byte(c);
    if (byte >= 0) put_queue((unsigned int)byte);
  }
}

// Calls the list in the order that registration keeps, highest priority first, until one asks to
// stop, and returns the last answer. It runs under kbd_lock, so a callback must neither sleep nor
// register notifiers.
int notify(unsigned long event, struct keyboard_notifier_param *param) {
  int ret = NOTIFY_DONE;
  for (struct notifier_block *nb = notifier_head; nb; nb = nb->next) {
    ret = nb->notifier_call(nb, event, param);
    if (ret & NOTIFY_STOP_MASK) break;
  }
  return ret;
}

// ---- shift state -------------------------------------------------------------------------------

void compute_shift_state(void) {
  // Starts from zero and counts the modifier keys that are down now, which repairs counts whose
  // press or release was not handled. The caller holds kbd_lock.
  shift_state = 0;
  memset(shift_counts, 0, sizeof(shift_counts));
  for (unsigned int k = 0; k < NR_KEYS; k++) {
    if (!test_bit(k, keys_down)) continue;
    // The plain map alone says which keys are modifiers, so the result does not depend on the
    // modifiers being computed.
    unsigned int sym = key_maps[0] ? key_maps[0][k] : K_HOLE;
    if (KTYP(sym) != KT_SHIFT && KTYP(sym) != KT_SLOCK) continue;
    // Values below 0xf000 are code points, and one of those could match the type test above by
    // chance.
    if (sym < 0xf000) continue;
    unsigned int v = KVAL(sym);
    // Counted as Shift, as k_shift does, or a later release would be taken from another counter.
    if (v == KG_CAPSSHIFT) v = KG_SHIFT;
    if (v >= NR_SHIFT) continue;
    shift_counts[v]++;
    shift_state |= 1u << v;
  }
}

// ---- dead keys and Unicode input ---------------------------------------------------------------

u32 combine_dead(u32 ch) {
  u32 d = pending_dead;
  // Cleared first, as each path below uses up the accent; k_deadunicode stores the result again if
  // it is to wait on.
  pending_dead = 0;
  // Two Braille patterns merge their dots: 0x2801 and 0x2802 give 0x2803.
  if ((d & ~0xffu) == 0x2800 && (ch & ~0xffu) == 0x2800) return d | ch;
  for (unsigned int i = 0; i < accent_count; i++)
    if (accent_table[i].accent == d && accent_table[i].base == ch) return accent_table[i].result;
  // A space, a blank pattern or the accent typed twice gives the accent alone.
  if (ch == ' ' || ch == 0x2800 || ch == d) return d;
  // No composition exists, so the accent is sent now and the character goes back to the caller to
  // be sent after it.
  put_code_point(d);
  return ch;
}

// The end of most character input. A waiting accent is applied before the compose flag is looked
// at; Compose, then c, then o makes c the accent and yields U+00A9 from the default table.
void k_unicode(u32 value, bool up) {
  if (up) return;
  if (pending_dead) value = combine_dead(value);
  if (compose_next) {
    compose_next = false;
    pending_dead = value;
    return;
  }
  put_code_point(value);
}

// Like k_unicode, but the result waits instead of being sent. A second dead key is thus combined
// with the first, which lets Braille chords add up.
void k_deadunicode(u32 value, bool up) {
  if (up) return;
  if (pending_dead) value = combine_dead(value);
  pending_dead = value;
}

// Up arrow gives ESC [ A, or ESC O A when app is set.
void applkey(unsigned int key, bool app) {
  char buf[4] = {0x1b, app ? 'O' : '[', (char)key, 0};
  puts_queue(buf);
}

// ---- special actions ---------------------------------------------------------------------------

void fn_null(struct vc_record *) { compute_shift_state(); }

// A waiting accent is sent on its own first, since Enter does not pass through combine_dead.
void fn_enter(struct vc_record *) {
  if (pending_dead) {
    put_code_point(pending_dead);
    pending_dead = 0;
  }
  put_queue(13);
  if (kb_flag(current_keyboard, VC_CRLF)) put_queue(10);
}

void fn_show_ptregs(struct vc_record *) {
  struct saved_regs *regs = get_irq_regs();
  if (regs) x86_show_registers(regs);
}

void fn_show_mem(struct vc_record *) { report_memory_totals(0, nullptr); }
void fn_show_state(struct vc_record *) { task_states_dump(0); }

// A break is a flag beside the byte, which the hook has no argument for, so the hook gets a plain
// NUL.
void fn_send_intr(struct vc_record *vc) {
  if (keyboard_put_hook) {
    put_queue(0);
    return;
  }
  tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
  tty_flip_buffer_push(&vc->port);
}

void fn_lastcons(struct vc_record *) { request_console_switch((unsigned int)previous_console); }

// Ignores repeats, or holding the key would make the lock flicker.
void fn_caps_toggle(struct vc_record *) {
  if (!auto_repeat) kb_led_toggle(current_keyboard, VC_CAPSLOCK);
}

void fn_caps_on(struct vc_record *) {
  if (!auto_repeat) kb_led_set(current_keyboard, VC_CAPSLOCK);
}

void fn_bare_num(struct vc_record *) {
  if (!auto_repeat) kb_led_toggle(current_keyboard, VC_NUMLOCK);
}

// In application keypad mode the key sends ESC O P and leaves the lock alone. fn_bare_num toggles
// the lock in either mode.
void fn_num(struct vc_record *vc) {
  if (kb_flag(current_keyboard, VC_APPLIC)) applkey('P', true);
  else fn_bare_num(vc);
}

// Each press stops or restarts terminal output; repeats are ignored, as they would undo it at
// once.
void fn_hold(struct vc_record *vc) {
  if (auto_repeat) return;
  struct tty *tty = vc->port.tty;
  if (!tty) return;
  if (tty->stopped) start_tty(tty);
  else stop_tty(tty);
}

void fn_scroll_forw(struct vc_record *vc) { scroll_forward(vc, (int)(vc->rows / 2)); }
void fn_scroll_back(struct vc_record *vc) { scroll_back_half(vc); }
void fn_boot_it(struct vc_record *) { reboot_on_ctrl_alt_del(); }
void fn_compose(struct vc_record *) { compose_next = true; }
// Leaves the work to a work item, which runs later and outside kbd_lock.
void fn_sak(struct vc_record *) { schedule_work(&vc_cons[fg_console].sak_work); }

void switch_step(int step) {
  int i = fg_console;
  for (int n = 0; n < MAX_NR_CONSOLES; n++) {
    // Adding MAX_NR_CONSOLES keeps the sum from going negative: from console 0, a step of -1 leads
    // to the last one. After a full round without a hit i is back at fg_console, and no switch is
    // asked for.
    i = (i + step + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
    if (vt_is_allocated((unsigned int)i)) break;
  }
  if (i != fg_console) request_console_switch((unsigned int)i);
}
void fn_dec_console(struct vc_record *) { switch_step(-1); }
void fn_inc_console(struct vc_record *) { switch_step(1); }

void fn_spawn_con(struct vc_record *) {
  // A non-zero result means that the signal was not delivered, so the reference to that process is
  // given up.
  if (spawn_console_pid && kill_pid(spawn_console_pid, spawn_console_signal, 1)) {
    put_pid(spawn_console_pid);
    spawn_console_pid = nullptr;
  }
}

// The position is the KT_SPEC value in the keymaps: 1 is Enter, 12 reboot, 15 fn_sak. The order
// can't change without changing defkeymap.cpp, k_spec and the limit of 19 in max_vals.
void (*const special_actions[20])(struct vc_record *) = {
    fn_null,        fn_enter,       fn_show_ptregs, fn_show_mem,    fn_show_state, fn_send_intr, fn_lastcons,
    fn_caps_toggle, fn_num,         fn_hold,        fn_scroll_forw, fn_scroll_back, fn_boot_it,  fn_caps_on,
    fn_compose,     fn_sak,         fn_dec_console, fn_inc_console, fn_spawn_con,  fn_bare_num,
};

// ---- the keysym handlers -----------------------------------------------------------------------

using key_handler = void (*)(struct vc_record *vc, unsigned int value, bool up);

// The byte becomes a code point through the user map, then takes the dead key and compose path of
// k_unicode.
void k_self(struct vc_record *, unsigned int value, bool up) { k_unicode(byte_to_code((unsigned char)value), up); }

void k_fn(struct vc_record *, unsigned int value, bool up) {
  if (up || value >= MAX_FUNC_STRINGS) return;
  if (function_strings[value]) puts_queue(function_strings[value]);
}

void k_spec(struct vc_record *vc, unsigned int value, bool up) {
  if (up || value >= ARRAY_SIZE(special_actions) || !vc) return;
  unsigned int mode = current_keyboard->mode;
  // While a program reads raw codes or the keyboard is off, special keys do nothing except value
  // 15, fn_sak.
  if ((mode == VC_RAW || mode == VC_MEDIUMRAW || mode == VC_OFF) && value != 15) return;
  special_actions[value](vc);
}

void k_cur(struct vc_record *, unsigned int value, bool up) {
  if (up || value > 3) return;
  // 0 to 3 are down, left, right and up.
  applkey((unsigned int)"BDCA"[value], kb_flag(current_keyboard, VC_CKMODE));
}

// Tries the application sequence first, then the cursor and editing keys when Num Lock is off, and
// last the character itself. The two strings are parallel, indexed by value.
void k_pad(struct vc_record *vc, unsigned int value, bool up) {
  static const char pad_chars[] = "0123456789+-*/\r,.?()#";
  static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
  if (up || value >= sizeof(pad_chars) - 1) return;
  // Holding Shift gets past application mode, so the keypad can still give digits or cursor keys.
  if (kb_flag(current_keyboard, VC_APPLIC) && !shift_counts[KG_SHIFT]) {
    applkey((unsigned int)app_map[value], true);
    return;
  }
  // The numbers are the function strings and cursor values of the separate keys: keypad 7 sends
  // string 20, like key 102. Values not listed, such as plus and Enter, fall through to their
  // character.
  if (!kb_led(current_keyboard, VC_NUMLOCK)) {
    switch (value) {
      case 15:
      case 16: k_fn(vc, 22, false); return;
      case 0: k_fn(vc, 21, false); return;
      case 1: k_fn(vc, 23, false); return;
      case 2: k_cur(vc, 0, false); return;
      case 3: k_fn(vc, 25, false); return;
      case 4: k_cur(vc, 1, false); return;
      case 5: applkey('G', kb_flag(current_keyboard, VC_APPLIC)); return;
      case 6: k_cur(vc, 2, false); return;
      case 7: k_fn(vc, 20, false); return;
      case 8: k_cur(vc, 3, false); return;
      case 9: k_fn(vc, 24, false); return;
    }
  }
  put_queue((unsigned int)pad_chars[value]);
  // Value 14 is the keypad Enter, which follows the same CR LF setting as fn_enter.
  if (value == 14 && kb_flag(current_keyboard, VC_CRLF)) put_queue(10);
}

// The value is a position among the 27 accents, so max_vals allows up to 26. k_dead2 takes the
// accent character itself instead.
void k_dead(struct vc_record *, unsigned int value, bool up) {
  static const char accents[] = "`'^~\",_U.*=cki#o!?+-)(:n;$@";
  if (value >= sizeof(accents) - 1) return;
  k_deadunicode((u32)(unsigned char)accents[value], up);
}

void k_dead2(struct vc_record *, unsigned int value, bool up) { k_deadunicode(value, up); }

void k_cons(struct vc_record *, unsigned int value, bool up) {
  if (!up) request_console_switch(value);
}

// Counts presses and releases. Repeats must be left out, as one release could not balance them.
void k_shift(struct vc_record *, unsigned int value, bool up) {
  if (auto_repeat) return;
  if (value == KG_CAPSSHIFT) {
    value = KG_SHIFT;
    // Pressing this kind of Shift also ends Caps Lock.
    if (!up) kb_led_clear(current_keyboard, VC_CAPSLOCK);
  }
  if (value >= NR_SHIFT) return;
  unsigned int old = shift_state;
  if (up) {
    // The count may already be 0 if keyboard_clear_transient ran while the key was held; going
    // below would wrap to 255 and leave the modifier stuck.
    if (shift_counts[value]) shift_counts[value]--;
  } else {
    shift_counts[value]++;
  }
  if (shift_counts[value]) shift_state |= 1u << value;
  else shift_state &= ~(1u << value);
  // Number entry ends when the last key of a modifier goes up: Alt with keypad 6 and 5 holds 65,
  // and releasing Alt sends 'A'. In other modes than Unicode the low byte is sent.
  if (up && shift_state != old && numeric_active) {
    if (current_keyboard->mode == VC_UNICODE) {
      unsigned char b[4];
      unsigned int n = to_utf8(numeric_value, b);
      if (n) put_bytes(b, n);
    } else {
      put_queue(numeric_value & 0xff);
    }
    numeric_active = false;
  }
}

void k_meta(struct vc_record *, unsigned int value, bool up) {
  if (up) return;
  // Alt+a gives ESC a with the flag set, else the single byte 0xe1.
  if (kb_flag(current_keyboard, VC_META)) {
    put_queue(0x1b);
    put_queue(value);
  } else {
    put_queue(value | 0x80);
  }
}

void k_ascii(struct vc_record *, unsigned int value, bool up) {
  if (up) return;
  unsigned int base = 10;
  // Values 0 to 9 are decimal digits, 10 to 25 are the hexadecimal digits 0 to 15.
  if (value >= 10) {
    value -= 10;
    base = 16;
  }
  if (numeric_active) {
    // Typing 6 and then 5 gives 6 * 10 + 5 = 65.
    numeric_value = numeric_value * base + value;
  } else {
    numeric_value = value;
    numeric_active = true;
  }
}

void k_lock(struct vc_record *, unsigned int value, bool up) {
  if (up || auto_repeat || value >= 8) return;
  // key_code applies the locks by exclusive or, so holding a modifier that is locked switches it
  // off for that key.
  current_keyboard->locks ^= (u8)(1u << value);
}

void k_lowercase(struct vc_record *, unsigned int, bool) {
  // key_code changes KT_LETTER to KT_LATIN before it calls a handler, so letters go to k_self and
  // not here.
  printk("\0013keyboard: k_lowercase was called - impossible\n");
}

// Works as a normal modifier while held, and also stays on for the next key. Pressing it twice
// takes the sticky bit off again.
void k_slock(struct vc_record *vc, unsigned int value, bool up) {
  k_shift(vc, value, up);
  if (up || auto_repeat || value >= 8) return;
  current_keyboard->sticky_locks ^= (u8)(1u << value);
  // If the combination has no keymap the next key would be lost, so the earlier sticky modifiers
  // are dropped and just this one is kept.
  if (!key_maps[current_keyboard->locks ^ current_keyboard->sticky_locks]) {
    current_keyboard->sticky_locks = 0;
    current_keyboard->sticky_locks ^= (u8)(1u << value);
  }
}

// Takes the finished chord in brl_committing; the caller clears that afterwards.
void brl_commit(void) {
  if (!brl_nbchords) {
    k_deadunicode(0x2800 | brl_committing, false);
  } else {
    brl_committed |= brl_committing;
    brl_chords++;
    // Not an equality test, because brl_nbchords can be lowered at run time while chords are being
    // collected.
    if (brl_chords >= brl_nbchords) {
      k_unicode(0x2800 | brl_committed, false);
      brl_committed = 0;
      brl_chords = 0;
    }
  }
}

// Dots 1 to 8 set bits 0 to 7 of a pattern from U+2800, so dots 1 and 2 give U+2803. Value 0 is
// the blank pattern and is sent at once.
void k_brl(struct vc_record *, unsigned int value, bool up) {
  if (current_keyboard->mode != VC_UNICODE) {
    if (!up) printk("\0014keyboard: keyboard mode must be unicode for braille patterns\n");
    return;
  }
  if (!value) {
    k_unicode(0x2800, up);
    return;
  }
  if (value > 8) return;
  if (!up) {
    brl_pressed |= 1u << (value - 1);
    // Without a time limit the chord is the set of dots down at the latest press, and the first
    // release sends it.
    if (!brl_timeout) brl_committing = brl_pressed;
  } else if (brl_timeout) {
    // The chord is captured at the first release, and again if the window has passed. With 300 ms
    // and dots 1 and 2 down, releasing dot 2 100 ms after dot 1 gives both dots; after 500 ms the
    // chord is taken anew and holds dot 2 alone.
    if (!brl_committing || time_after(jiffies, brl_release_start + __msecs_to_jiffies(brl_timeout))) {
      brl_committing = brl_pressed;
      brl_release_start = jiffies;
    }
    // Comes after the capture, which must still include the dot now going up.
    brl_pressed &= ~(1u << (value - 1));
    if (!brl_pressed && brl_committing) {
      brl_commit();
      brl_committing = 0;
    }
  } else {
    // Zero after the first release, so the remaining dots of the chord go up without sending it
    // again.
    if (brl_committing) {
      brl_commit();
      brl_committing = 0;
    }
    brl_pressed &= ~(1u << (value - 1));
  }
}

void k_ignore(struct vc_record *, unsigned int, bool) {}

// Indexed by the keysym type, in the same order as max_vals. Values that come from user space have
// been checked against that table; the handlers check again where they index an array.
const key_handler key_handlers[KT_TYPES] = {
    k_self, k_fn, k_spec, k_pad, k_dead, k_cons, k_cur, k_shift, k_meta, k_ascii, k_lock, k_lowercase,
    k_slock, k_dead2, k_brl, k_ignore,
};

// ---- raw and medium-raw output -----------------------------------------------------------------

// PC scan codes by key code: bit 8 asks for an 0xe0 prefix; 0 none.
constexpr u16 raw_code(unsigned int k) {
  // For these keys the code is the scan code itself.
  if (k >= 1 && k <= 84) return (u16)k;
  switch (k) {
    case 85: return 0x76;
    case 86: return 0x56;
    case 87: return 0x57;
    case 88: return 0x58;
    case 89: return 0x73;
    case 92: return 0x79;
    case 93: return 0x70;
    case 94: return 0x7b;
    case 95: return 0x5c;
    case 96: return 0x11c;
    case 97: return 0x11d;
    case 98: return 0x135;
    case 100: return 0x138;
    case 102: return 0x147;
    case 103: return 0x148;
    case 104: return 0x149;
    case 105: return 0x14b;
    case 106: return 0x14d;
    case 107: return 0x14f;
    case 108: return 0x150;
    case 109: return 0x151;
    case 110: return 0x152;
    case 111: return 0x153;
    case 113: return 0x120;
    case 114: return 0x12e;
    case 115: return 0x130;
    case 116: return 0x15e;
    case 117: return 0x59;
    case 121: return 0x7e;
    case 124: return 0x7d;
    case 125: return 0x15b;
    case 126: return 0x15c;
    case 127: return 0x15d;
    default: return 0;
  }
}
struct raw_table {
  u16 e[NR_KEYS];
};
// Evaluated at compile time, so emulate_raw needs just an array lookup for each event.
constexpr raw_table make_raw_table() {
  raw_table t{};
  for (unsigned int k = 0; k < NR_KEYS; k++) t.e[k] = raw_code(k);
  return t;
}
constexpr raw_table raw_emulation = make_raw_table();

// Sends the scan codes a PC keyboard would send for the key; r is 0x80 for a release and 0
// otherwise. Returns -1, with nothing sent, for a key that has no such code.
int emulate_raw(unsigned int keycode, unsigned int r) {
  switch (keycode) {
    // A press sends e1 1d 45, a release e1 9d c5.
    case KEY_PAUSE:
      put_queue(0xe1);
      put_queue(0x1d | r);
      put_queue(0x45 | r);
      return 0;
    case KEY_HANGEUL:
      // These two keys send a code when pressed and nothing when released.
      if (!r) put_queue(0xf2);
      return 0;
    case KEY_HANJA:
      if (!r) put_queue(0xf1);
      return 0;
    case KEY_SYSRQ:
      // With either Alt key down the key has a one-byte code of its own; without, it sends two
      // prefixed codes.
      if (test_bit(56, keys_down) || test_bit(100, keys_down)) {
        put_queue(0x54 | r);
      } else {
        put_queue(0xe0);
        put_queue(0x2a | r);
        put_queue(0xe0);
        put_queue(0x37 | r);
      }
      return 0;
  }
  if (keycode >= NR_KEYS) return -1;
  u16 code = raw_emulation.e[keycode];
  if (!code) return -1;
  // Key 96 has 0x11c: e0 1c when pressed, e0 9c when released.
  if (code & 0x100) put_queue(0xe0);
  put_queue((code & 0x7f) | r);
  return 0;
}

// Takes one key event through the whole path, under the kbd_lock of kbd_event: raw output, the
// record of held keys, the repeat filter, the keymap, the notifiers and the handler. down is 0 for
// a release, 1 for a press and 2 for a repeat.
void key_code(unsigned int keycode, int down, bool hw_raw) {
  struct vc_record *vc = vc_cons[fg_console].vc;
  target_vc = vc;
  // With a hook the event is still worth handling, as its bytes don't need a VT.
  if (!vc && !keyboard_put_hook) return;
  struct tty *tty = vc ? vc->port.tty : nullptr;
  if (tty && !tty->driver_data) tty->driver_data = vc;
  struct keyboard_state *kb = &keyboard_states[fg_console];
  current_keyboard = kb;
  auto_repeat = down == 2;
  unsigned int r = down ? 0 : 0x80;

  bool raw = kb->mode == VC_RAW;
  // A device with hw_raw set delivers its own scan codes through kbd_event, and emulating them
  // would send them twice.
  if (raw && !hw_raw) {
    if (emulate_raw(keycode, r) && keycode < NR_KEYS && __printk_ratelimit(__func__))
      printk("\0014keyboard: can't emulate rawmode for keycode %d\n", keycode);
  }
  if (kb->mode == VC_MEDIUMRAW) {
    // Codes below 128 fit in one byte with the release bit. Others take three: pressing key 300
    // sends 00 82 ac, where 2 * 128 + 44 = 300.
    if (keycode < 128) {
      put_queue(keycode | r);
    } else {
      put_queue(r);
      put_queue((keycode >> 7) | 0x80);
      put_queue((keycode & 0x7f) | 0x80);
    }
    // Treated like raw mode from here on, so that the key does not send its character as well.
    raw = true;
  }

  // Done before any early return below, since compute_shift_state relies on a complete record even
  // for filtered repeats and raw modes.
  if (down) set_bit(keycode, keys_down);
  else clear_bit(keycode, keys_down);

  // Drops repeats when the VT has them off, or when the terminal does not echo and still has
  // unread input, so a held key can't run far ahead of a slow program.
  if (auto_repeat &&
      (!kb_flag(kb, VC_REPEAT) || (tty && !(tty->termios.c_lflag & ECHO) && n_tty_unread(tty))))
    return;

  // Sticky modifiers count as held, and locks invert: Shift held while Shift is locked gives the
  // plain map.
  unsigned int shift = (shift_state | kb->sticky_locks) ^ kb->locks;
  // The mask leaves out bit 8, which the nine modifier counters allow for but the maps don't use.
  unsigned short *map = key_maps[shift & 0xff];
  struct keyboard_notifier_param param = {vc, down, (int)shift, kb->led_flags, keycode};
  int rc = notify(KBD_KEYCODE, &param);
  if (rc == NOTIFY_STOP || !map) {
    notify(KBD_UNBOUND_KEYCODE, &param);
    // The event may have been a modifier whose handler now won't run, so the counts are rebuilt
    // from keys_down.
    compute_shift_state();
    kb->sticky_locks = 0;
    return;
  }

  unsigned int sym;
  // The Braille dot keys lie beyond the maps and get a keysym made up here: dot 1 has value 1.
  // Other codes of that size do nothing more.
  if (keycode < NR_KEYS) sym = map[keycode];
  else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8) sym = K(KT_BRL, keycode - KEY_BRL_DOT1 + 1);
  else return;

  if (sym < 0xf000) {
    param.value = sym;
    rc = notify(KBD_UNICODE, &param);
    // Code points stand for characters, so they are sent on press and repeat, and not to a program
    // that reads raw codes.
    if (rc != NOTIFY_STOP && down && !raw) k_unicode(sym, !down);
    return;
  }
  unsigned int type = KTYP(sym);
  if (type == KT_LETTER) {
    type = KT_LATIN;
    // Caps Lock takes the letter from the map with Shift flipped: key 30 gives 'A', and with Shift
    // held 'a'. Both maps have to exist, else the first keysym stays.
    if (kb_led(kb, VC_CAPSLOCK)) {
      unsigned short *other = key_maps[(shift ^ (1u << KG_SHIFT)) & 0xff];
      if (other) sym = other[keycode];
    }
  }
  param.value = sym;
  if (notify(KBD_KEYSYM, &param) == NOTIFY_STOP) return;
  // Modifiers are tracked even in raw and off modes, and k_spec itself lets through just value 15
  // there.
  if ((raw || kb->mode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT) return;
  key_handlers[type](vc, KVAL(sym), !down);
  param.ledstate = kb->led_flags;
  notify(KBD_POST_KEYSYM, &param);
  // A sticky modifier is used up by the first other key that gets this far.
  if (type != KT_SLOCK) kb->sticky_locks = 0;
}

// ---- LEDs --------------------------------------------------------------------------------------

struct tasklet led_tasklet;

// The keyboard-LED triggers: an LED bound to one follows its lock state.
struct kbd_led_trigger {
  // kbd_led_activate is given a pointer to this member and finds the mask next to it through
  // container_of.
  struct led_trigger trigger;
  // The bits of current_leds this trigger follows: LED flags in the low byte, modifier locks from
  // bit 8.
  unsigned int mask;
};
int kbd_led_activate(struct led_device *led);
kbd_led_trigger led_triggers[12] = {
    {{"kbd-scrolllock", kbd_led_activate, nullptr}, 0x1},
    {{"kbd-numlock", kbd_led_activate, nullptr}, 0x2},
    {{"kbd-capslock", kbd_led_activate, nullptr}, 0x4},
    {{"kbd-kanalock", kbd_led_activate, nullptr}, 0x8},
    {{"kbd-shiftlock", kbd_led_activate, nullptr}, 0x100},
    {{"kbd-altgrlock", kbd_led_activate, nullptr}, 0x200},
    {{"kbd-ctrllock", kbd_led_activate, nullptr}, 0x400},
    {{"kbd-altlock", kbd_led_activate, nullptr}, 0x800},
    {{"kbd-shiftllock", kbd_led_activate, nullptr}, 0x1000},
    {{"kbd-shiftrlock", kbd_led_activate, nullptr}, 0x2000},
    {{"kbd-ctrlllock", kbd_led_activate, nullptr}, 0x4000},
    {{"kbd-ctrlrlock", kbd_led_activate, nullptr}, 0x8000},
};

// An LED bound to a keyboard trigger shows the lock state at once, when
// something was shown already; the update stays off meanwhile.
int kbd_led_activate(struct led_device *led) {
  kbd_led_trigger *t = container_of(led->trigger, kbd_led_trigger, trigger);
  // Keeps led_update from changing shown_leds between the test and the event, which would leave
  // the new LED with an old state.
  tasklet_disable(&led_tasklet);
  if (shown_leds != ~0u) led_trigger_event(&t->trigger, (shown_leds & t->mask) ? LED_FULL : LED_OFF);
  tasklet_enable(&led_tasklet);
  return 0;
}

unsigned int current_leds(void) {
  const struct keyboard_state *kb = &keyboard_states[fg_console];
  // With Num Lock on and Shift locked the result is 0x102, matching the masks 0x2 and 0x100 above.
  unsigned int leds = kb->led_mode ? led_override : kb->led_flags;
  return leds | (unsigned int)current_keyboard->locks << 8;
}

void led_update(unsigned long) {
  unsigned long flags;
  // The lock covers just the reading of the state; the triggers are called after it is released.
  spin_lock_irqsave(&kbd_lock, flags);
  unsigned int leds = current_leds();
  spin_unlock_irqrestore(&kbd_lock, flags);
  if (leds == shown_leds) return;
  for (auto &t : led_triggers)
    if ((leds ^ shown_leds) & t.mask) led_trigger_event(&t.trigger, (leds & t.mask) ? LED_FULL : LED_OFF);
  shown_leds = leds;
}

// ---- sound -------------------------------------------------------------------------------------

struct wheel_timer sound_timer;

int sound_to_handle(struct input_handle *handle, void *data) {
  unsigned int hz = *(unsigned int *)data;
  struct input_dev *dev = handle->dev;
  if (!test_bit(INPUT_SND, dev->ev_bits)) return 0;
  if (test_bit(SND_TONE, dev->snd_bits)) {
    input_inject_event(handle, INPUT_SND, SND_TONE, (int)hz);
    // A tone is enough when starting a sound. For hz 0 the code goes on, so that a bell is
    // switched off too. The result 0 lets the walk continue to the next device.
    if (hz) return 0;
  }
  if (test_bit(SND_BELL, dev->snd_bits)) input_inject_event(handle, INPUT_SND, SND_BELL, hz ? 1 : 0);
  return 0;
}

}  // namespace

struct input_handler kbd_handler;

static void sound_off(struct wheel_timer *) {
  unsigned int zero = 0;
  input_handler_for_each_handle(&kbd_handler, &zero, sound_to_handle);
}

// The tone goes to every input device that makes sounds; no input driver of
// this system makes tones or bells, so the bell finds none.
void kd_mksound(unsigned int hz, unsigned int ticks) {
  // Comes first, or the timer of an earlier sound would cut the new one short.
  del_timer(&sound_timer);
  input_handler_for_each_handle(&kbd_handler, &hz, sound_to_handle);
  // With ticks 0 no timer is set, and the sound lasts until another call.
  if (hz && ticks) mod_timer(&sound_timer, jiffies + ticks);
}

// ---- the input handler -------------------------------------------------------------------------

static bool hardware_raw(const struct input_dev *dev) {
  return test_bit(INPUT_MSC, dev->ev_bits) && test_bit(MSC_RAW, dev->msc_bits) && dev->id.bustype == BUS_I8042 &&
         dev->id.vendor == 1 && dev->id.product == 1;
}

// Receives the events of the connected devices. Raw bytes are passed on just for VC_RAW; key
// events of the same device still go through key_code, which keeps the modifiers right.
static void kbd_event(struct input_handle *handle, unsigned int type, unsigned int code, int value) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  bool hw_raw = hardware_raw(handle->dev);
  if (type == INPUT_MSC && code == MSC_RAW && hw_raw) {
    if (keyboard_states[fg_console].mode == VC_RAW) {
      // key_code, which normally sets this, is not called on this path.
      target_vc = vc_cons[fg_console].vc;
      put_queue((unsigned int)value);
    }
  } else if (type == INPUT_KEY && code < INPUT_KEY_COUNT) {
    key_code(code, value, hw_raw);
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  // The key may have changed a lock or the flags; led_update compares and sends what differs,
  // outside this call.
  tasklet_schedule(&led_tasklet);
  poke_pending = true;
  schedule_console_work();
}

// Accepts devices that can make sounds, for kd_mksound, and those with a key in the maps or a
// Braille dot. A device whose keys all lie elsewhere is refused.
static bool kbd_match(struct input_handler *, struct input_dev *dev) {
  if (test_bit(INPUT_SND, dev->ev_bits)) return true;
  if (!test_bit(INPUT_KEY, dev->ev_bits)) return false;
  for (unsigned int k = 0; k < NR_KEYS; k++)
    if (test_bit(k, dev->key_bits)) return true;
  for (unsigned int k = KEY_BRL_DOT1; k <= KEY_BRL_DOT10; k++)
    if (test_bit(k, dev->key_bits)) return true;
  return false;
}

// The labels undo the steps in reverse order. On success the handle lives until kbd_disconnect
// frees it.
static int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *handle = (struct input_handle *)kzalloc(sizeof(*handle), GFP_KERNEL);
  if (!handle) return -ENOMEM;
  handle->dev = dev;
  handle->handler = handler;
  handle->name = "kbd";
  int err = input_register_handle(handle);
  if (err) goto free;
  err = input_open_device(handle);
  if (err) goto unregister;
  return 0;
unregister:
  input_unregister_handle(handle);
free:
  kfree(handle);
  return err;
}

static void kbd_disconnect(struct input_handle *handle) {
  input_close_device(handle);
  input_unregister_handle(handle);
  kfree(handle);
}

static void kbd_start(struct input_handle *) {
  // Nothing has been shown yet, so there is no state to pass on.
  if (shown_leds == ~0u) return;
  // The device's LEDs follow the triggers, which keep the last word shown.
  for (auto &t : led_triggers) led_trigger_event(&t.trigger, (shown_leds & t.mask) ? LED_FULL : LED_OFF);
}

// A first selection by event type, keys or sounds, which kbd_match then narrows. The empty entry
// ends the list.
static const struct input_device_id kbd_ids[] = {
    {.flags = 0, .ev_bits = {BIT(INPUT_KEY)}, .driver_info = 1},
    {.flags = 0, .ev_bits = {BIT(INPUT_SND)}, .driver_info = 1},
    {},
};

// ---- services for the VTs ----------------------------------------------------------------------

int register_keyboard_notifier(struct notifier_block *nb) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  struct notifier_block **p = &notifier_head;
  // Keeps the list sorted from high to low priority and puts a newcomer behind others of equal
  // priority. A block already in the list is met on the way, as its own priority passes the test.
  while (*p && (*p)->priority >= nb->priority) {
    if (*p == nb) {
      spin_unlock_irqrestore(&kbd_lock, flags);
      return -EEXIST;
    }
    p = &(*p)->next;
  }
  nb->next = *p;
  *p = nb;
  spin_unlock_irqrestore(&kbd_lock, flags);
  return 0;
}

int unregister_keyboard_notifier(struct notifier_block *nb) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  for (struct notifier_block **p = &notifier_head; *p; p = &(*p)->next) {
    if (*p == nb) {
      *p = nb->next;
      spin_unlock_irqrestore(&kbd_lock, flags);
      return 0;
    }
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  return -ENOENT;
}

void keyboard_schedule_leds(void) { tasklet_schedule(&led_tasklet); }

int vt_get_leds(unsigned int console, int flag) {
  // Out of range reads as "off", since the result has no room for an error.
  if (console >= MAX_NR_CONSOLES || flag < 0 || flag > 3) return 0;
  return (keyboard_states[console].led_flags >> flag) & 1;
}

void keyboard_set_led_override(struct keyboard_state *kb, unsigned int leds) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  // Values 0 to 7 are shown in place of the VT's own flags, and any larger value returns to the
  // flags.
  if (leds < 8) {
    led_override = leds;
    kb->led_mode = 1;
  } else {
    kb->led_mode = 0;
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  keyboard_schedule_leds();
}

void keyboard_set_led_state(unsigned int console, unsigned int leds) {
  if (console < MAX_NR_CONSOLES) keyboard_set_led_override(&keyboard_states[console], leds);
}

static void scroll_lock(unsigned int console, bool on) {
  if (console >= MAX_NR_CONSOLES) return;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  if (on) kb_led_set(&keyboard_states[console], VC_SCROLLOCK);
  else kb_led_clear(&keyboard_states[console], VC_SCROLLOCK);
  spin_unlock_irqrestore(&kbd_lock, flags);
  keyboard_schedule_leds();
}
void keyboard_scroll_lock_on(unsigned int console) { scroll_lock(console, true); }
void keyboard_scroll_lock_off(unsigned int console) { scroll_lock(console, false); }

void keyboard_reset(unsigned int console) {
  if (console >= MAX_NR_CONSOLES) return;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  struct keyboard_state *kb = &keyboard_states[console];
  // Turns repeat on and the cursor key, keypad and CR LF modes off. The meta setting is kept, and
  // so is the translation mode, which keyboard_reset_mode handles.
  kb->mode_flags = (u8)((kb->mode_flags | 1u << VC_REPEAT) & ~(1u << VC_CKMODE | 1u << VC_APPLIC | 1u << VC_CRLF));
  kb->locks = 0;
  kb->sticky_locks = 0;
  kb->led_mode = 0;
  kb->led_flags = kb->default_led_flags;
  spin_unlock_irqrestore(&kbd_lock, flags);
}

void keyboard_reset_mode(unsigned int console) {
  if (console < MAX_NR_CONSOLES) keyboard_states[console].mode = vt_default_utf8 ? VC_UNICODE : VC_XLATE;
}

int keyboard_mode_bit(unsigned int console, unsigned int bit) {
  return console < MAX_NR_CONSOLES && bit < 5 && kb_flag(&keyboard_states[console], bit);
}

static void mode_bit(unsigned int console, unsigned int bit, bool on) {
  // Ignores a bit that does not exist, which is what writer_bit relies on for names it doesn't
  // know.
  if (console >= MAX_NR_CONSOLES || bit >= 5) return;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  if (on) keyboard_states[console].mode_flags |= (u8)(1u << bit);
  else keyboard_states[console].mode_flags &= (u8)~(1u << bit);
  spin_unlock_irqrestore(&kbd_lock, flags);
}
void keyboard_set_mode_bit(unsigned int console, unsigned int bit) { mode_bit(console, bit, true); }
void keyboard_clear_mode_bit(unsigned int console, unsigned int bit) { mode_bit(console, bit, false); }

unsigned int keyboard_shift_state(void) { return shift_state; }

void keyboard_clear_transient(void) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  // Must precede compute_shift_state, which then finds no key down and clears the modifiers. The
  // rest forgets half-typed accents, numbers and chords.
  memset(keys_down, 0, sizeof(keys_down));
  compute_shift_state();
  pending_dead = 0;
  compose_next = false;
  numeric_active = false;
  brl_pressed = brl_committing = brl_committed = brl_chords = 0;
  spin_unlock_irqrestore(&kbd_lock, flags);
}

// The form for callers outside; compute_shift_state itself expects kbd_lock to be held.
void keyboard_recompute_shift_state(void) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  compute_shift_state();
  spin_unlock_irqrestore(&kbd_lock, flags);
}

// The writer's names for the mode bits.
static unsigned int writer_bit(unsigned int bit) {
  switch (bit) {
    case VC_KBD_CRLF: return VC_CRLF;
    case VC_KBD_CKMODE: return VC_CKMODE;
    case VC_KBD_APPLIC: return VC_APPLIC;
    case VC_KBD_REPEAT: return VC_REPEAT;
    // Outside the range that mode_bit and keyboard_mode_bit accept, so setting does nothing and
    // asking gives false.
    default: return 8;
  }
}
void vt_kbd_set_mode(unsigned int index, unsigned int bit, bool on) { mode_bit(index, writer_bit(bit), on); }
bool vt_kbd_mode(unsigned int index, unsigned int bit) { return keyboard_mode_bit(index, writer_bit(bit)); }
void vt_kbd_reset(unsigned int index) { keyboard_reset(index); }
void vt_kbd_set_leds(unsigned int index, unsigned int leds) { keyboard_set_led_state(index, leds); }
unsigned int vt_kbd_leds(unsigned int index) {
  return index < MAX_NR_CONSOLES ? keyboard_states[index].led_flags : 0;
}
void vt_kbd_scroll_lock(unsigned int index, bool on) { scroll_lock(index, on); }

// ---- ioctl back ends ---------------------------------------------------------------------------

int vt_do_kdskbmode(unsigned int console, int mode) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  struct keyboard_state *kb = &keyboard_states[console];
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&kbd_lock, flags);
  switch (mode) {
    case K_RAW: kb->mode = VC_RAW; break;
    case K_MEDIUMRAW: kb->mode = VC_MEDIUMRAW; break;
    case K_XLATE:
      kb->mode = VC_XLATE;
      // Takes the modifiers from the keys held at this moment, so translation starts from a
      // correct state.
      compute_shift_state();
      break;
    case K_UNICODE:
      kb->mode = VC_UNICODE;
      compute_shift_state();
      break;
    case K_OFF: kb->mode = VC_OFF; break;
    default: ret = -EINVAL;
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  return ret;
}

int vt_do_kdgkbmode(unsigned int console) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  switch (keyboard_states[console].mode) {
    case VC_RAW: return K_RAW;
    case VC_MEDIUMRAW: return K_MEDIUMRAW;
    case VC_UNICODE: return K_UNICODE;
    case VC_OFF: return K_OFF;
    default: return K_XLATE;
  }
}

int vt_do_kdskbmeta(unsigned int console, int meta) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  // Cleared means that Alt sets the top bit, set means an ESC prefix, as k_meta reads it.
  if (meta == K_METABIT) keyboard_clear_mode_bit(console, VC_META);
  else if (meta == K_ESCPREFIX) keyboard_set_mode_bit(console, VC_META);
  else return -EINVAL;
  return 0;
}

int vt_do_kdgkbmeta(unsigned int console) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  return keyboard_mode_bit(console, VC_META) ? K_ESCPREFIX : K_METABIT;
}

// User space sees keysyms with the top four bits flipped: 0xf061 reads as 0x0061 and code point
// 0x20ac as 0xd0ac. vt_do_kdskbent flips them back.
int vt_do_kdgkbent(unsigned int console, struct kbentry *e) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  unsigned short *map = key_maps[e->kb_table];
  unsigned int val;
  if (map) {
    val = map[e->kb_index] ^ 0xf000u;  // the user form
    // Outside Unicode mode a code point can't be sent as such, so the key is reported as a hole.
    if (keyboard_states[console].mode != VC_UNICODE && val >= 0x0f00) val = K_HOLE ^ 0xf000u;
  } else {
    // Index 0 tells whether the map exists at all; the other indices of an absent map read as
    // holes.
    val = e->kb_index ? (K_HOLE ^ 0xf000u) : (K_NOSUCHMAP ^ 0xf000u);
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  e->kb_value = (u16)val;
  return 0;
}

// The largest value allowed for each keysym type, in the order of key_handlers: 19 is the last
// special action and 26 the last accent.
static const u8 max_vals[KT_TYPES] = {255, 255, 19, 19, 26, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 0};

// Handles three requests: the value K_NOSUCHMAP at index 0 removes a map, other values at index 0
// change nothing, and the rest store a keysym, creating the map if needed.
int vt_do_kdskbent(unsigned int console, const struct kbentry *e) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  unsigned int table = e->kb_table, index = e->kb_index, value = e->kb_value;
  unsigned long flags;
  if (!index && value == (K_NOSUCHMAP ^ 0xf000u)) {
    if (!table) return 0;  // map 0 is never freed
    spin_lock_irqsave(&kbd_lock, flags);
    unsigned short *map = key_maps[table];
    if (map) {
      // The map is unhooked under the lock and freed after it, when no key event can reach it any
      // more.
      key_maps[table] = nullptr;
      keymap_count--;
    }
    spin_unlock_irqrestore(&kbd_lock, flags);
    // Entry 0 tells maps allocated below from the built-in ones, which are static and must not go
    // to kfree.
    if (map && map[0] == K_FREEABLE) kfree(map);
    return 0;
  }
  // Validate: typed keysyms up to their type's maximum, Unicode only in Unicode mode.
  if (value < 0x0f00) {
    unsigned int type = KTYP(value), v = KVAL(value);
    if (type >= KT_TYPES - 1 || v > max_vals[type]) return -EINVAL;
  } else if (keyboard_states[console].mode != VC_UNICODE) {
    return -EINVAL;
  }
  // Entry 0 carries that ownership mark, so it can't be set.
  if (!index) return 0;
  unsigned int sym = value ^ 0xf000u;

  // Allocate first, with interrupts on.
  unsigned short *fresh = nullptr;
  // Looked at without the lock, because GFP_KERNEL may sleep. The answer is therefore checked
  // again below.
  if (!key_maps[table]) {
    if (keymap_count >= NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) return -EPERM;
    fresh = (unsigned short *)kmalloc(NR_KEYS * sizeof(unsigned short), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    fresh[0] = K_FREEABLE;
    for (unsigned int i = 1; i < NR_KEYS; i++) fresh[i] = K_HOLE;
  }
  spin_lock_irqsave(&kbd_lock, flags);
  unsigned short *map = key_maps[table];
  // If another caller installed a map meanwhile, that one is used and the fresh one is freed at
  // the end.
  if (!map) {
    map = key_maps[table] = fresh;
    keymap_count++;
    fresh = nullptr;
  }
  unsigned int old = map[index];
  // Storing the value already there succeeds before the privilege test, so rewriting an unchanged
  // map works for anyone.
  if (old == sym) {
    spin_unlock_irqrestore(&kbd_lock, flags);
    kfree(fresh);
    return 0;
  }
  // Guards both directions: putting the key in and overwriting it.
  if ((old == K_SAK_SYM || sym == K_SAK_SYM) && !capable(CAP_SYS_ADMIN)) {
    spin_unlock_irqrestore(&kbd_lock, flags);
    kfree(fresh);
    return -EPERM;
  }
  map[index] = (unsigned short)sym;
  // compute_shift_state reads the plain map alone, so changes to other maps don't matter to it.
  if (!table && (KTYP(old) == KT_SHIFT || KTYP(sym) == KT_SHIFT)) compute_shift_state();
  spin_unlock_irqrestore(&kbd_lock, flags);
  kfree(fresh);
  return 0;
}

// The copy is made under the lock, since a string may move to another place or buffer at any other
// time. An unset string reads as empty.
int vt_do_kdgkbsent(struct kbsentry *e) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  const char *s = function_strings[e->kb_func];
  size_t n = s ? strnlen(s, KBD_FUNC_STRLEN - 1) : 0;
  if (n) memcpy(e->kb_string, s, n);
  e->kb_string[n] = 0;
  spin_unlock_irqrestore(&kbd_lock, flags);
  return 0;
}

// The strings lie packed in index order, so a new length means moving those behind it. If the
// buffer is too small, the loop drops the lock, allocates and starts over, as the strings may have
// changed by then.
int vt_do_kdskbsent(const struct kbsentry *e) {
  unsigned int i = e->kb_func;
  unsigned int len = (unsigned int)strnlen((const char *)e->kb_string, KBD_FUNC_STRLEN - 1);
  char *fresh = nullptr;
  unsigned long flags;
  for (;;) {
    spin_lock_irqsave(&kbd_lock, flags);
    char *q = function_strings[i];
    // The end of the used part: after the last string's NUL.
    char *end = func_buf;
    for (unsigned int k = 0; k < MAX_FUNC_STRINGS; k++)
      if (function_strings[k] && function_strings[k] + strlen(function_strings[k]) + 1 > end)
        end = function_strings[k] + strlen(function_strings[k]) + 1;
    unsigned int used = (unsigned int)(end - func_buf);
    // Replacing a string of 4 bytes by one of 6 needs 2 more; a new string needs its length plus
    // the NUL.
    int delta = q ? (int)len - (int)strlen(q) : (int)len + 1;
    // The insertion point: the string itself, or after the last earlier one.
    char *at = q;
    if (!at) {
      // Keeps the index order: the string goes right after the nearest earlier one, or to the
      // front.
      at = func_buf;
      for (unsigned int k = i; k-- > 0;)
        if (function_strings[k]) {
          at = function_strings[k] + strlen(function_strings[k]) + 1;
          break;
        }
    }
    char *after = q ? q + strlen(q) + 1 : at;  // the first byte that moves
    if ((int)used + delta <= (int)func_bufsize) {
      if (delta) {
        // The tail moves before the new string is written, which would otherwise overwrite a
        // longer string's neighbour.
        memmove(after + delta, after, (size_t)(end - after));
        for (unsigned int k = 0; k < MAX_FUNC_STRINGS; k++)
          if (function_strings[k] && function_strings[k] >= after) function_strings[k] += delta;
      }
      function_strings[i] = at;
      memcpy(at, e->kb_string, len);
      at[len] = 0;
      spin_unlock_irqrestore(&kbd_lock, flags);
      kfree(fresh);
      return 0;
    }
    // Doubles until it fits: 250 bytes used and 10 more ask for 512.
    unsigned int size = 256;
    while (size < used + (unsigned int)delta) size *= 2;
    // The buffer from the last round may have become too small if other strings grew meanwhile;
    // then it is replaced by a larger one.
    if (fresh && ksize(fresh) >= size) {
      // Move everything into the larger buffer, leaving the gap at the insertion point.
      unsigned int head = (unsigned int)(at - func_buf);
      memcpy(fresh, func_buf, head);
      // The tail lands behind a gap of len + 1 bytes, which the new string and its NUL then fill.
      memcpy(fresh + head + len + 1, after, (size_t)(end - after));
      for (unsigned int k = 0; k < MAX_FUNC_STRINGS; k++) {
        if (!function_strings[k] || k == i) continue;
        // Each pointer keeps its distance from the part it was copied with; this has to be done
        // while func_buf is still the old buffer.
        if (function_strings[k] < at) function_strings[k] = fresh + (function_strings[k] - func_buf);
        else function_strings[k] = fresh + head + len + 1 + (function_strings[k] - after);
      }
      memcpy(fresh + head, e->kb_string, len);
      fresh[head + len] = 0;
      function_strings[i] = fresh + head;
      char *old = func_buf;
      func_buf = fresh;
      func_bufsize = (unsigned int)ksize(fresh);
      spin_unlock_irqrestore(&kbd_lock, flags);
      // The first buffer is a static array and is not freed.
      if (old != function_buffer_builtin) kfree(old);
      return 0;
    }
    spin_unlock_irqrestore(&kbd_lock, flags);
    // Reached with the lock released, as the allocation may sleep.
    kfree(fresh);
    fresh = (char *)kmalloc(size, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
  }
}

int vt_do_kdgkbdiacr(struct kbdiacrs *t) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  unsigned int n = accent_count;
  for (unsigned int i = 0; i < n; i++) {
    // Converts to the 8-bit codes of the user map. A code point without one gives -1, which is
    // stored as 0xff.
    int a = code_to_byte(accent_table[i].accent), b = code_to_byte(accent_table[i].base),
        r = code_to_byte(accent_table[i].result);
    t->kbdiacr[i] = {(u8)a, (u8)b, (u8)r};
  }
  spin_unlock_irqrestore(&kbd_lock, flags);
  t->kb_cnt = n;
  return 0;
}

int vt_do_kdgkbdiacruc(struct kbdiacrsuc *t) {
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  t->kb_cnt = accent_count;
  memcpy(t->kbdiacruc, accent_table, accent_count * sizeof(accent_table[0]));
  spin_unlock_irqrestore(&kbd_lock, flags);
  return 0;
}

int vt_do_kdskbdiacr(const struct kbdiacrs *t) {
  if (t->kb_cnt >= MAX_DIACR) return -EINVAL;
  // The conversion is done in a scratch table, so that a key event finds either the old accents or
  // the new ones, not a mixture.
  struct kbdiacr_uni *fresh = (struct kbdiacr_uni *)kmalloc(sizeof(accent_table), GFP_KERNEL);
  if (!fresh) return -ENOMEM;
  for (unsigned int i = 0; i < t->kb_cnt; i++)
    fresh[i] = {byte_to_code(t->kbdiacr[i].diacr), byte_to_code(t->kbdiacr[i].base),
                byte_to_code(t->kbdiacr[i].result)};
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  memcpy(accent_table, fresh, t->kb_cnt * sizeof(accent_table[0]));
  accent_count = t->kb_cnt;
  spin_unlock_irqrestore(&kbd_lock, flags);
  kfree(fresh);
  return 0;
}

int vt_do_kdskbdiacruc(const struct kbdiacrsuc *t) {
  if (t->kb_cnt >= MAX_DIACR) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  memcpy(accent_table, t->kbdiacruc, t->kb_cnt * sizeof(accent_table[0]));
  accent_count = t->kb_cnt;
  spin_unlock_irqrestore(&kbd_lock, flags);
  return 0;
}

// Carries the request and its answer through the device walk, whose callback takes a single
// pointer.
struct keycode_query {
  struct input_keymap_entry entry;
  bool set;
  int result;
};

static int keycode_on_handle(struct input_handle *handle, void *data) {
  struct keycode_query *q = (struct keycode_query *)data;
  q->result = q->set ? input_set_keycode(handle->dev, &q->entry) : input_get_keycode(handle->dev, &q->entry);
  return q->result == 0;  // the first device that answers wins
}

static int keycode_query_run(struct keycode_query *q, u32 scancode) {
  q->entry.len = sizeof(scancode);
  memcpy(q->entry.scancode, &scancode, sizeof(scancode));
  // Stays as the answer when no device is connected.
  q->result = -ENODEV;
  input_handler_for_each_handle(&kbd_handler, q, keycode_on_handle);
  return q->result;
}

int vt_do_getkeycode(struct kbkeycode *rec) {
  struct keycode_query q = {};
  int err = keycode_query_run(&q, rec->scancode);
  if (err) return err;
  rec->keycode = q.entry.keycode;
  return 0;
}

int vt_do_setkeycode(const struct kbkeycode *rec) {
  struct keycode_query q = {};
  q.set = true;
  q.entry.keycode = rec->keycode;
  return keycode_query_run(&q, rec->scancode);
}

// The low byte holds the LED flags; the modifier locks above it are not reported.
int vt_do_kdgetled(void) { return (int)(shown_leds & 0xff); }

int vt_do_kdsetled(unsigned int console, unsigned int leds) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  keyboard_set_led_override(&keyboard_states[console], leds);
  return 0;
}

int vt_do_kdgkbled(unsigned int console) {
  if (console >= MAX_NR_CONSOLES) return -EINVAL;
  const struct keyboard_state *kb = &keyboard_states[console];
  // Current flags in the low bits, defaults four bits higher: Num Lock in both reads as 0x22.
  return kb->default_led_flags << 4 | kb->led_flags;
}

int vt_do_kdskbled(unsigned int console, unsigned long value) {
  // Three bits of flags and three of defaults may be set; anything else is refused before the
  // state is touched.
  if (console >= MAX_NR_CONSOLES || (value & ~0x77ul)) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&kbd_lock, flags);
  keyboard_states[console].led_flags = (u8)(value & 7);
  keyboard_states[console].default_led_flags = (u8)((value >> 4) & 7);
  spin_unlock_irqrestore(&kbd_lock, flags);
  keyboard_schedule_leds();
  return 0;
}

// rate[0] is the request and rate[1] the answer. Values of 0 or less leave the setting alone, and
// the answer is read from the device after the change; with several devices the last one is
// reported.
static int repeat_on_handle(struct input_handle *handle, void *data) {
  struct kbd_repeat *rate = (struct kbd_repeat *)data;
  struct input_dev *dev = handle->dev;
  if (!test_bit(INPUT_REP, dev->ev_bits)) return 0;
  if (rate[0].delay > 0) input_inject_event(handle, INPUT_REP, REPEAT_DELAY, rate[0].delay);
  if (rate[0].period > 0) input_inject_event(handle, INPUT_REP, REPEAT_PERIOD, rate[0].period);
  rate[1].delay = dev->rep[REPEAT_DELAY];
  rate[1].period = dev->rep[REPEAT_PERIOD];
  return 0;
}

int vt_do_kbkeycode_repeat(struct kbd_repeat *rate) {
  struct kbd_repeat both[2] = {*rate, {0, 0}};
  input_handler_for_each_handle(&kbd_handler, both, repeat_on_handle);
  *rate = both[1];
  return 0;
}

// ---- start-up ----------------------------------------------------------------------------------

int kbd_init(void) {
  // The tables have to be in place before the handler is registered, since key events may come
  // from then on.
  keyboard_default_tables();
  // Num Lock starts as the boot status has it, on all VTs and also as the default that
  // keyboard_reset returns to.
  u8 leds = (boot_block.kbd_status & 0x20) ? (u8)(1u << VC_NUMLOCK) : 0;
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct keyboard_state *kb = &keyboard_states[i];
    kb->locks = 0;
    kb->sticky_locks = 0;
    kb->led_mode = 0;
    kb->led_flags = leds;
    kb->default_led_flags = leds;
    kb->mode = vt_default_utf8 ? VC_UNICODE : VC_XLATE;
    kb->mode_flags = (u8)(1u << VC_REPEAT | 1u << VC_META);
  }
  tasklet_init(&led_tasklet, led_update, 0);
  // Holds LED updates back until the triggers and the handler are registered; the matching enable
  // is near the end.
  tasklet_disable(&led_tasklet);
  init_timer_key(&sound_timer, sound_off, 0, "kd_mksound", nullptr);
  for (auto &t : led_triggers) {
    int err = led_trigger_register(&t.trigger);
    // A trigger that fails to register is reported, and the keyboard goes on without it.
    if (err) printk("\0013keyboard: error %d while registering trigger %s\n", err, t.trigger.name);
  }
  kbd_handler.event = kbd_event;
  kbd_handler.match = kbd_match;
  kbd_handler.connect = kbd_connect;
  kbd_handler.disconnect = kbd_disconnect;
  kbd_handler.start = kbd_start;
  kbd_handler.name = "kbd";
  kbd_handler.id_table = kbd_ids;
  int err = input_register_handler(&kbd_handler);
  if (err) return err;
  tasklet_enable(&led_tasklet);
  // The first update, which shows the starting state without waiting for a key.
  tasklet_schedule(&led_tasklet);
  return 0;
}
