// The keyboard side the VT writer uses: per-VT keyboard modes (new-line,
// cursor-key and keypad application modes, auto-repeat), the LED state and
// the bell.
#include "nolvo/kernel.h"
#include "nolvo/vt.h"

// Smallest form: no keyboard driver yet, so the modes and LED state are only
// kept, the LEDs are never lit and the bell is silent; the keyboard service
// brings the rest.
namespace {
struct vt_kbd_modes {
  unsigned int modes;
  unsigned int leds;
  bool scroll_lock;
};
vt_kbd_modes kbd_state[MAX_NR_CONSOLES];
} // namespace

void vt_kbd_set_mode(unsigned int index, unsigned int bit, bool on) {
  if (index >= MAX_NR_CONSOLES) return;
  if (on) kbd_state[index].modes |= bit;
  else kbd_state[index].modes &= ~bit;
}

bool vt_kbd_mode(unsigned int index, unsigned int bit) {
  return index < MAX_NR_CONSOLES && (kbd_state[index].modes & bit);
}

void vt_kbd_reset(unsigned int index) {
  if (index >= MAX_NR_CONSOLES) return;
  kbd_state[index].modes = VC_KBD_REPEAT;
  kbd_state[index].leds = 0;
}

void vt_kbd_set_leds(unsigned int index, unsigned int leds) {
  if (index < MAX_NR_CONSOLES) kbd_state[index].leds = leds;
}

unsigned int vt_kbd_leds(unsigned int index) { return index < MAX_NR_CONSOLES ? kbd_state[index].leds : 0; }

void vt_kbd_scroll_lock(unsigned int index, bool on) {
  if (index < MAX_NR_CONSOLES) kbd_state[index].scroll_lock = on;
}

void kd_mksound(unsigned int, unsigned int) {}
