// The console keyboard driven by a test keyboard registered with the input
// core: what each key sequence queues for the foreground VT.
#include "nolvo/kernel.h"
#include "nolvo/input.h"
#include "nolvo/kdev_t.h"
#include "nolvo/keyboard.h"
#include "nolvo/ktest.h"
#include "nolvo/leds.h"
#include "nolvo/softirq.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "../../tests/tty_fixture.h"

namespace {

// Drives the console keyboard through a registered fake input device and checks the bytes it
// queues, along with the calls that read and change its key maps, function strings, accents, modes
// and LEDs. Tests that press keys use kbd_fixture, which installs capture as the put hook; key
// events then fill queued, and QUEUED compares and empties it. The other tests call the keyboard
// functions directly. All of them work on live state, mostly that of the foreground VT, so what a
// test changes has to be put back at its end.
unsigned char queued[64];
unsigned int queued_count;

void capture(const unsigned char *b, unsigned int n) {
  // Bytes beyond the 64th are dropped, so a runaway repeat cannot write past the array.
  for (unsigned int i = 0; i < n && queued_count < sizeof(queued); i++) queued[queued_count++] = b[i];
}

// Key codes.
enum : unsigned int {
  KC_E = 18, KC_Q = 16, KC_X = 45, KC_ENTER = 28, KC_LEFTSHIFT = 42, KC_SPACE = 57, KC_CAPS = 58,
  KC_LEFTALT = 56, KC_KP2 = 80, KC_KP5 = 76, KC_APOSTROPHE = 40, KC_F2 = 60,
};

// Holds the test keyboard and the state to put back. set_up must succeed before keys are sent, and
// tear_down ends the test.
struct kbd_fixture {
  struct input_dev *dev = nullptr;
  struct keyboard_state saved;
  unsigned short saved_entry;

  bool set_up(struct ktest *t) {
    saved = keyboard_states[fg_console];
    // Saved because t_dead_keys rebinds this key in the map shared by the VTs; the keyboard_state
    // copy does not cover it.
    saved_entry = key_maps[0][KC_APOSTROPHE];
    dev = input_allocate_device();
    if (!dev) return false;
    dev->name = "kt keyboard";
    input_set_capability(dev, INPUT_KEY, 0);
    for (unsigned int k = 1; k < 256; k++) input_set_capability(dev, INPUT_KEY, k);
    // Code 300 lies outside the range declared by the loop and is the one t_raw_modes needs for
    // its multi-byte sequence.
    input_set_capability(dev, INPUT_KEY, 300);
    if (input_register_device(dev)) {
      input_free_device(dev);
      dev = nullptr;
      return false;
    }
    // Drops modifiers or a pending accent left by earlier input, so the first key of a test starts
    // from a clean state.
    keyboard_clear_transient();
    keyboard_put_hook = capture;
    queued_count = 0;
    // An empty list would mean that no handler attached to the device, and no key sent by the test
    // would reach the keyboard code.
    KT_EXPECT_TRUE(t, !list_empty(&dev->handle_list));
    return true;
  }

  void tear_down() {
    // The hook goes first, so nothing queued during the remaining steps lands in the test's
    // buffer.
    keyboard_put_hook = nullptr;
    key_maps[0][KC_APOSTROPHE] = saved_entry;
    keyboard_states[fg_console] = saved;
    if (dev) input_unregister_device(dev);
    keyboard_clear_transient();
  }

  // The value is 1 for a press, 2 for auto-repeat and 0 for a release. The sync closes each event
  // as a packet of its own.
  void key(unsigned int code, int value) {
    input_event(dev, INPUT_KEY, code, value);
    input_sync(dev);
  }
  void tap(unsigned int code) {
    key(code, 1);
    key(code, 0);
  }
  void mode(unsigned int m) { keyboard_states[fg_console].mode = (u8)m; }
};

// Checks the bytes queued since the last use, then empties the buffer. The length is compared
// first and the contents only over the shorter of the two, so a missing byte shows as a count
// mismatch. With no bytes listed it checks that nothing was queued.
#define QUEUED(t, ...)                                                    \
  do {                                                                    \
    static const unsigned char want[] = {__VA_ARGS__};                    \
    KT_EXPECT_EQ(t, queued_count, (unsigned int)sizeof(want));            \
    KT_EXPECT_MEMEQ(t, queued, want, sizeof(want) < queued_count ? sizeof(want) : queued_count); \
    queued_count = 0;                                                     \
  } while (0)

void t_caps_lock_and_shift(struct ktest *t) {
  kbd_fixture f;
  KT_ASSERT_TRUE(t, f.set_up(t));
  f.mode(VC_XLATE);
  f.tap(KC_Q);
  QUEUED(t, 'q');
  f.tap(KC_CAPS);
  KT_EXPECT_TRUE(t, keyboard_states[fg_console].led_flags & (1u << VC_CAPSLOCK));
  f.tap(KC_Q);
  QUEUED(t, 'Q');
  // Shift undoes Caps Lock for letters, so the result is lower case again.
  f.key(KC_LEFTSHIFT, 1);
  f.tap(KC_Q);
  f.key(KC_LEFTSHIFT, 0);
  QUEUED(t, 'q');
  // Caps Lock does not follow auto-repeat of its key.
  f.key(KC_CAPS, 1);
  // Caps Lock is on at this point and the press turns it off. If the repeat counted as well, it
  // would be on again and the check below would fail.
  f.key(KC_CAPS, 2);
  f.key(KC_CAPS, 0);
  KT_EXPECT_FALSE(t, keyboard_states[fg_console].led_flags & (1u << VC_CAPSLOCK));
  // A second press of a held key is dropped by the core: one character.
  f.key(KC_Q, 1);
  f.key(KC_Q, 1);
  f.key(KC_Q, 0);
  QUEUED(t, 'q');
  f.tear_down();
}

void t_dead_keys(struct ktest *t) {
  kbd_fixture f;
  KT_ASSERT_TRUE(t, f.set_up(t));
  f.mode(VC_XLATE);
  // The apostrophe key becomes a dead acute accent (dead key 1).
  struct kbentry e = {0, KC_APOSTROPHE, (u16)(KT_DEAD << 8 | 1)};
  // Goes through the same call that changes key bindings at run time; tear_down puts the old entry
  // back.
  KT_ASSERT_EQ(t, vt_do_kdskbent((unsigned int)fg_console, &e), 0);
  f.tap(KC_APOSTROPHE);
  QUEUED(t);
  // The accent key alone queued nothing. It is held until the next key, and with 'e' it yields the
  // single byte 0xe9.
  f.tap(KC_E);
  QUEUED(t, 0xe9);
  f.tap(KC_APOSTROPHE);
  // There is no accented x, so the accent and the letter come out separately. A space after the
  // accent yields the accent alone.
  f.tap(KC_X);
  QUEUED(t, '\'', 'x');
  f.tap(KC_APOSTROPHE);
  f.tap(KC_SPACE);
  QUEUED(t, '\'');
  // Enter flushes a pending accent.
  f.tap(KC_APOSTROPHE);
  f.tap(KC_ENTER);
  QUEUED(t, '\'', '\r');
  // In Unicode mode the composed letter goes out as UTF-8.
  f.mode(VC_UNICODE);
  f.tap(KC_APOSTROPHE);
  f.tap(KC_E);
  // 0xe9 as UTF-8 is 0xc3 0xa9.
  QUEUED(t, 0xc3, 0xa9);
  f.tear_down();
}

// Digits typed on the keypad while Alt is held build a decimal code that is sent when Alt is
// released. Here 2, 5, 5 gives 255, which goes out as 0xff, or as 0xc3 0xbf in Unicode mode.
void t_alt_keypad_codes(struct ktest *t) {
  static const struct {
    unsigned int mode;
    unsigned int count;
    unsigned char bytes[2];
  } cases[] = {{VC_XLATE, 1, {0xff}}, {VC_UNICODE, 2, {0xc3, 0xbf}}};
  for (const auto &c : cases) {
    kbd_fixture f;
    KT_ASSERT_TRUE(t, f.set_up(t));
    f.mode(c.mode);
    f.key(KC_LEFTALT, 1);
    f.tap(KC_KP2);
    f.tap(KC_KP5);
    f.tap(KC_KP5);
    // Nothing may appear before Alt is released, neither the digits nor a partial code.
    KT_EXPECT_EQ(t, queued_count, 0u);
    f.key(KC_LEFTALT, 0);
    KT_EXPECT_EQ(t, queued_count, c.count);
    KT_EXPECT_MEMEQ(t, queued, c.bytes, c.count);
    f.tear_down();
  }
}

void t_raw_modes(struct ktest *t) {
  kbd_fixture f;
  KT_ASSERT_TRUE(t, f.set_up(t));
  f.mode(VC_MEDIUMRAW);
  f.key(300, 1);
  // Codes above 127 take three bytes in medium raw mode: a zero, the high bits and the low seven
  // bits, the last two with 0x80 set. For 300 that is 300 >> 7 = 2, giving 0x82, and 300 & 0x7f =
  // 0x2c, giving 0xac. On release the first byte is 0x80.
  QUEUED(t, 0x00, 0x82, 0xac);
  f.key(300, 0);
  QUEUED(t, 0x80, 0x82, 0xac);
  f.tap(KC_Q);
  QUEUED(t, KC_Q, KC_Q | 0x80);
  f.mode(VC_RAW);
  f.key(KEY_PAUSE, 1);
  // Pause has a three-byte sequence of its own in raw mode. The release repeats it with 0x80 added
  // to the second and third bytes: 0x1d becomes 0x9d and 0x45 becomes 0xc5.
  QUEUED(t, 0xe1, 0x1d, 0x45);
  f.key(KEY_PAUSE, 0);
  QUEUED(t, 0xe1, 0x9d, 0xc5);
  // Modifiers still count in raw mode; characters are not queued.
  f.key(KC_LEFTSHIFT, 1);
  KT_EXPECT_EQ(t, keyboard_shift_state() & 1u, 1u);
  QUEUED(t, KC_LEFTSHIFT);
  f.key(KC_LEFTSHIFT, 0);
  QUEUED(t, KC_LEFTSHIFT | 0x80);
  f.tear_down();
}

void t_auto_repeat_mode(struct ktest *t) {
  kbd_fixture f;
  KT_ASSERT_TRUE(t, f.set_up(t));
  f.mode(VC_XLATE);
  f.key(KC_Q, 1);
  f.key(KC_Q, 2);
  // Press and first repeat give two characters; the repeat sent after this call must give none.
  // tear_down restores the cleared bit with the rest of the saved state.
  keyboard_clear_mode_bit((unsigned int)fg_console, VC_REPEAT);
  f.key(KC_Q, 2);
  f.key(KC_Q, 0);
  QUEUED(t, 'q', 'q');
  f.tear_down();
}

// A reader that does not echo and has not caught up gets no repeats; the
// first press still arrives, and echoing lets repeats through again.
void t_repeat_held_back_by_unread_input(struct ktest *t) {
  kbd_fixture f;
  KT_ASSERT_TRUE(t, f.set_up(t));
  f.mode(VC_XLATE);
  tty_test::tty_file tf;
  // fg_console counts from 0 while the VT minors start at 1, hence the + 1. O_NOCTTY keeps the
  // open from giving the test a controlling terminal.
  KT_ASSERT_EQ(t, tf.open(MKDEV(TTY_MAJOR, (unsigned int)fg_console + 1), O_RDWR | O_NOCTTY), 0);
  struct tty *tty = file_tty(&tf.file);
  struct ktermios saved = tty->termios, k = tty->termios;
  k.c_lflag &= ~ECHO;
  tty_set_termios(tty, &k);
  struct tty_port *port = &vc_cons[fg_console].vc->port;
  tty_insert_flip_char(port, 'x', TTY_NORMAL);
  tty_flip_buffer_push(port);
  // The pushed character is processed by deferred work. Flushing it makes sure the byte is counted
  // as unread before the first key is sent.
  tty_buffer_flush_work(port);
  KT_EXPECT_EQ(t, n_tty_unread(tty), (size_t)1);
  f.key(KC_Q, 1);
  f.key(KC_Q, 2);
  QUEUED(t, 'q');
  k.c_lflag |= ECHO;
  tty_set_termios(tty, &k);
  // The key is still held and the 'x' is still unread; only ECHO has changed, so this repeat
  // passes because of it.
  f.key(KC_Q, 2);
  f.key(KC_Q, 0);
  QUEUED(t, 'q');
  tty_set_termios(tty, &saved);
  tf.release();
  f.tear_down();
}

void t_key_entries(struct ktest *t) {
  unsigned int con = (unsigned int)fg_console;
  // This test does without the fixture, so it saves the state itself and writes it back as its
  // last step.
  struct keyboard_state saved = keyboard_states[con];
  keyboard_states[con].mode = VC_XLATE;
  struct kbentry e = {0, KC_Q, 0};
  KT_ASSERT_EQ(t, vt_do_kdgkbent(con, &e), 0);
  KT_EXPECT_EQ(t, e.kb_value, (u16)0x0b71);  // the letter q
  // Pairs around the limits of each type: dead key 26 is accepted and 27 is not. The entry read
  // back afterwards must hold the one accepted value, which shows that the rejected writes left it
  // alone.
  static const struct {
    u16 value;
    int result;
  } sets[] = {
      {(u16)(KT_DEAD << 8 | 27), -EINVAL}, {(u16)(KT_DEAD << 8 | 26), 0}, {(u16)(KT_SPEC << 8 | 20), -EINVAL},
      {(u16)(KT_CUR << 8 | 4), -EINVAL},   {(u16)(0xf000 ^ 0x20ac), -EINVAL},  // Unicode outside Unicode mode
  };
  for (const auto &s : sets) {
    struct kbentry w = {0, KC_X, s.value};
    KT_EXPECT_EQ(t, vt_do_kdskbent(con, &w), s.result);
  }
  struct kbentry back = {0, KC_X, 0};
  vt_do_kdgkbent(con, &back);
  KT_EXPECT_EQ(t, back.kb_value, (u16)(KT_DEAD << 8 | 26));
  // The test left a dead key on this entry, so the letter x is written back.
  struct kbentry restore = {0, KC_X, 0x0b78};
  KT_EXPECT_EQ(t, vt_do_kdskbent(con, &restore), 0);
  // A missing map reads as none at index 0 and as a hole elsewhere; a map
  // made on demand is freed again.
  struct kbentry none = {3, 0, 0}, hole = {3, 5, 0};
  vt_do_kdgkbent(con, &none);
  vt_do_kdgkbent(con, &hole);
  KT_EXPECT_EQ(t, none.kb_value, (u16)0x027f);
  KT_EXPECT_EQ(t, hole.kb_value, (u16)0x0200);
  unsigned int maps = keymap_count;
  // Writing an entry into map 3 creates the map, which the count shows. Storing 0x027f at index 0,
  // the value a missing map reads as, removes it again.
  struct kbentry make = {3, KC_Q, 0x0b61};
  KT_EXPECT_EQ(t, vt_do_kdskbent(con, &make), 0);
  KT_EXPECT_EQ(t, keymap_count, maps + 1);
  struct kbentry drop = {3, 0, 0x027f};
  KT_EXPECT_EQ(t, vt_do_kdskbent(con, &drop), 0);
  KT_EXPECT_EQ(t, keymap_count, maps);
  // Mode values.
  KT_EXPECT_EQ(t, vt_do_kdskbmode(con, 5), -EINVAL);
  KT_EXPECT_EQ(t, vt_do_kdskbmode(con, K_MEDIUMRAW), 0);
  KT_EXPECT_EQ(t, vt_do_kdgkbmode(con), K_MEDIUMRAW);
  KT_EXPECT_EQ(t, vt_do_kdskbmeta(con, 2), -EINVAL);
  // Bit 3 is refused, while 0x21, bits 0 and 5, is accepted and reads back unchanged.
  KT_EXPECT_EQ(t, vt_do_kdskbled(con, 0x08), -EINVAL);
  KT_EXPECT_EQ(t, vt_do_kdskbled(con, 0x21), 0);
  KT_EXPECT_EQ(t, vt_do_kdgkbled(con), 0x21);
  keyboard_states[con] = saved;
}

void t_function_strings(struct ktest *t) {
  // Static because each record carries a whole string buffer, too much for a kernel stack.
  static struct kbsentry e, back;
  e.kb_func = 0;
  KT_ASSERT_EQ(t, vt_do_kdgkbsent(&e), 0);
  KT_EXPECT_STREQ(t, (const char *)e.kb_string, "\033[[A");
  back.kb_func = 22;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_STREQ(t, (const char *)back.kb_string, "\033[3~");
  // A long string for an empty entry grows the buffer; the others survive.
  struct kbsentry saved = {};
  saved.kb_func = 200;
  // The string is filled to its end without a terminator. The entry must read back one character
  // shorter than the buffer, leaving room for the terminator.
  memset(e.kb_string, 'x', sizeof(e.kb_string));
  e.kb_func = 200;
  KT_ASSERT_EQ(t, vt_do_kdskbsent(&e), 0);
  back.kb_func = 200;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_EQ(t, strlen((const char *)back.kb_string), (size_t)(KBD_FUNC_STRLEN - 1));
  // Entries 29 and 0 were not written, so they show whether growing the buffer kept the other
  // strings intact.
  back.kb_func = 29;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_STREQ(t, (const char *)back.kb_string, "\033[P");
  back.kb_func = 0;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_STREQ(t, (const char *)back.kb_string, "\033[[A");
  // Shrinking in place moves the later strings down.
  strcpy((char *)e.kb_string, "ab");
  e.kb_func = 5;
  KT_ASSERT_EQ(t, vt_do_kdskbsent(&e), 0);
  back.kb_func = 6;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_STREQ(t, (const char *)back.kb_string, "\033[18~");
  back.kb_func = 5;
  vt_do_kdgkbsent(&back);
  KT_EXPECT_STREQ(t, (const char *)back.kb_string, "ab");
  // e still names entry 5, so this puts its own string back. The write after it empties entry 200
  // again.
  strcpy((char *)e.kb_string, "\033[17~");
  vt_do_kdskbsent(&e);
  vt_do_kdskbsent(&saved);
}

void t_accent_tables(struct ktest *t) {
  static struct kbdiacrsuc uc, saved;
  KT_ASSERT_EQ(t, vt_do_kdgkbdiacruc(&saved), 0);
  KT_EXPECT_EQ(t, saved.kb_cnt, 68u);
  uc = saved;
  // One more than the 255 that is still allowed would be refused; the count checked afterwards
  // shows the table was not touched.
  uc.kb_cnt = 256;
  KT_EXPECT_EQ(t, vt_do_kdskbdiacruc(&uc), -EINVAL);
  KT_EXPECT_EQ(t, accent_count, 68u);
  static struct kbdiacrs bytes;
  KT_ASSERT_EQ(t, vt_do_kdgkbdiacr(&bytes), 0);
  KT_EXPECT_EQ(t, bytes.kb_cnt, 68u);
  bool found = false;
  // The byte form of the table must hold the same accents as the Unicode form. The pair '"' and
  // 'y' is looked up because its result, 0xff, is the highest value a byte can carry.
  for (unsigned int i = 0; i < bytes.kb_cnt; i++)
    if (bytes.kbdiacr[i].diacr == '"' && bytes.kbdiacr[i].base == 'y') found = bytes.kbdiacr[i].result == 0xff;
  KT_EXPECT_TRUE(t, found);
}

void t_repeat_rate(struct ktest *t) {
  // The AT keyboard reports its rate; without it (and the test keyboard
  // has no repeat) the record reads zeros.
  struct kbd_repeat rate = {0, 0};
  KT_EXPECT_EQ(t, vt_do_kbkeycode_repeat(&rate), 0);
  if (strstr(saved_cmdline, "i8042.nokbd")) {
    KT_EXPECT_EQ(t, rate.delay, 0);
    KT_EXPECT_EQ(t, rate.period, 0);
  } else {
    KT_EXPECT_GT(t, rate.delay, 0);
    KT_EXPECT_GT(t, rate.period, 0);
  }
}

// Fake LED that counts how often its brightness was set and keeps the last value. The callback
// receives only the embedded led_device and gets back to this struct with container_of.
struct kt_led {
  struct led_device led;
  unsigned int sets, level;
};
void kt_led_set(struct led_device *led, unsigned int level) {
  kt_led *l = container_of(led, kt_led, led);
  l->sets++;
  l->level = level;
}

// An LED bound to a keyboard trigger shows the lock state at once, not only
// at the next change.
void t_led_trigger_bound_late(struct ktest *t) {
  unsigned int con = (unsigned int)fg_console;
  struct keyboard_state saved = keyboard_states[con];
  keyboard_states[con].led_mode = 0;
  keyboard_states[con].led_flags = (u8)(1u << VC_CAPSLOCK);
  keyboard_schedule_leds();
  // LED updates are deferred, so the pending softirq has to run before the new lock state can be
  // seen.
  softirq_run_pending_now();
  static kt_led caps, num;
  static const struct {
    kt_led *l;
    const char *name, *trigger;
    unsigned int level;
  } cases[] = {{&caps, "kt::capslock", "kbd-capslock", LED_FULL}, {&num, "kt::numlock", "kbd-numlock", LED_OFF}};
  for (const auto &c : cases) {
    memset(c.l, 0, sizeof(*c.l));
    c.l->led.name = c.name;
    c.l->led.default_trigger = c.trigger;
    c.l->led.brightness_set = kt_led_set;
    c.l->led.max_brightness = LED_FULL;
    // A marker that is neither on nor off. If registration did not set the brightness, it would
    // still be here and the level check would fail, for the LED expected to be off as well.
    c.l->level = 77;
    KT_ASSERT_EQ(t, led_classdev_register(nullptr, &c.l->led), 0);
    KT_EXPECT_TRUE(t, c.l->led.trigger != nullptr);
    KT_EXPECT_EQ(t, c.l->level, c.level);
  }
  // And it follows the next change.
  keyboard_states[con].led_flags = (u8)(1u << VC_NUMLOCK);
  keyboard_schedule_leds();
  softirq_run_pending_now();
  KT_EXPECT_EQ(t, caps.level, (unsigned int)LED_OFF);
  KT_EXPECT_EQ(t, num.level, (unsigned int)LED_FULL);
  // The LEDs are unregistered before the saved state is restored, so the last update no longer
  // reaches them.
  for (const auto &c : cases) led_classdev_unregister(&c.l->led);
  keyboard_states[con] = saved;
  keyboard_schedule_leds();
  softirq_run_pending_now();
}

const struct ktest_case keyboard_cases[] = {
    KTEST_CASE(t_caps_lock_and_shift),
    KTEST_CASE(t_dead_keys),
    KTEST_CASE(t_alt_keypad_codes),
    KTEST_CASE(t_raw_modes),
    KTEST_CASE(t_auto_repeat_mode),
    KTEST_CASE(t_repeat_held_back_by_unread_input),
    KTEST_CASE(t_key_entries),
    KTEST_CASE(t_function_strings),
    KTEST_CASE(t_accent_tables),
    KTEST_CASE(t_repeat_rate),
    KTEST_CASE(t_led_trigger_bound_late),
};

}  // namespace

KTEST_SUITE(vt_keyboard, keyboard_cases);
// The last argument is the text t_repeat_rate looks for in saved_cmdline to choose between
// expecting zeros and expecting a real rate.
KTEST_CONFIG(vt_keyboard, "nokbd", "", "i8042.nokbd");
