// SysRq on a test keyboard: the keys taken while SysRq mode is on, the
// enable mask on the keyboard path, a lone Alt+SysRq given back to the
// handlers, and the key-slot registration rules.
#include "nolvo/kernel.h"
#include "nolvo/input.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysrq.h"
#include "nolvo/workqueue.h"

namespace {

constexpr unsigned int ALT = 56, SYSRQ = 99, KEY_W = 17, KEY_Q = 16;
constexpr unsigned int KEY_CTRL = 29;  // no character in the key table

// Holds the key events that reach the recorder, in order of arrival. seen_count never passes the
// array's 32 entries, so later events are dropped, and a test with more of them must reset the
// count in between.
struct input_event_value seen[32];
unsigned int seen_count;

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value) {
  if (type == INPUT_KEY && seen_count < ARRAY_SIZE(seen)) seen[seen_count++] = {(u16)type, (u16)code, value};
}
// Matching by name keeps the recorder off the system's other keyboards, whose keys would mix with
// the test's.
bool rec_match(struct input_handler *, struct input_dev *dev) { return dev->name && !strcmp(dev->name, "kt sysrq"); }
int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->dev = dev;
  h->handler = handler;
  h->name = "kt";
  int err = input_register_handle(h);
  if (!err) err = input_open_device(h);
  if (err) kfree(h);
  return err;
}
// Undoes rec_connect in reverse order; the handle must be closed and unregistered before its
// memory is freed.
void rec_disconnect(struct input_handle *h) {
  input_close_device(h);
  input_unregister_handle(h);
  kfree(h);
}
// With flags at 0, ev_bits and the nonzero driver_info set the first entry apart from the empty
// one that ends the table.
const struct input_device_id any_key[] = {{.flags = 0, .ev_bits = {BIT(INPUT_KEY)}, .driver_info = 1}, {}};
struct input_handler recorder = {};

// Static, so that 16 KiB stay off the kernel stack. The tests that read the log share it, so each
// result must be checked before the next capture begins.
char capture_buf[16384];
struct ktest_capture capture_rec;

// The handler is registered ahead of the device, so the recorder is already there to be connected
// when the device appears, and sees its first key.
struct input_dev *make_keyboard(void) {
  recorder.event = rec_event;
  recorder.match = rec_match;
  recorder.connect = rec_connect;
  recorder.disconnect = rec_disconnect;
  recorder.name = "kt-sysrq-recorder";
  recorder.id_table = any_key;
  seen_count = 0;
  if (input_register_handler(&recorder)) return nullptr;
  struct input_dev *dev = input_allocate_device();
  if (!dev) return nullptr;
  dev->name = "kt sysrq";
  static const unsigned int keys[] = {ALT, SYSRQ, KEY_W, KEY_Q, KEY_CTRL};
  // A key that a test presses must be in this list, as the input core drops events for codes the
  // device has not declared.
  for (unsigned int k : keys) input_set_capability(dev, INPUT_KEY, k);
  if (input_register_device(dev)) {
    input_free_device(dev);
    return nullptr;
  }
  return dev;
}

// No input_free_device follows, because unregistering a device also gives up the caller's hold on
// it.
void drop_keyboard(struct input_dev *dev) {
  input_unregister_device(dev);
  input_unregister_handler(&recorder);
}

// The sync closes the packet, so each press or release reaches the handlers on its own.
void key(struct input_dev *dev, unsigned int code, int value) {
  input_report_key(dev, code, value);
  input_sync(dev);
}

// Looks at presence only, from index `from` on. A test that cares about order has to read seen
// itself.
bool saw(unsigned int from, unsigned int code, int value) {
  for (unsigned int i = from; i < seen_count; i++)
    if (seen[i].code == code && seen[i].value == value) return true;
  return false;
}

void t_lone_alt_sysrq_reinjected(struct ktest *t) {
  struct input_dev *dev = make_keyboard();
  KT_ASSERT_TRUE(t, dev != nullptr);
  key(dev, ALT, 1);
  key(dev, SYSRQ, 1);
  key(dev, SYSRQ, 0);
  KT_EXPECT_FALSE(t, saw(0, SYSRQ, 1));  // taken while SysRq mode is on
  key(dev, ALT, 0);
  // The keys are given back by queued work, so the checks below have to wait for the queue to
  // empty.
  flush_workqueue(system_wq);
  // Given back whole: Alt, SysRq, their releases.
  KT_EXPECT_TRUE(t, saw(0, SYSRQ, 1));
  KT_EXPECT_TRUE(t, saw(0, SYSRQ, 0));
  KT_EXPECT_EQ(t, seen[seen_count - 1].code, ALT);
  KT_EXPECT_EQ(t, seen[seen_count - 1].value, 0);
  drop_keyboard(dev);
}

void t_keyboard_obeys_mask(struct ktest *t) {
  struct input_dev *dev = make_keyboard();
  KT_ASSERT_TRUE(t, dev != nullptr);
  int saved = sysrq_mask();
  // The first two masks differ only in bit 0x8: 0x10 & 0x8 is 0, so 'w' is refused, while 0x18 &
  // 0x8 is 8, so it runs.
  struct {
    int mask;
    const char *logged;
  } const cases[] = {
      {0x10, "sysrq: This sysrq operation is disabled.\n"},  // 'w' needs 0x8
      {0x18, "sysrq: Show Blocked State\n"},
      {1, "sysrq: Show Blocked State\n"},  // 1 allows everything
  };
  for (auto &c : cases) {
    sysrq_toggle_support(c.mask);
    // Starts each round empty, so that saw(0, ...) cannot find a key from an earlier mask.
    seen_count = 0;
    ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
    key(dev, ALT, 1);
    key(dev, SYSRQ, 1);
    key(dev, KEY_W, 1);
    key(dev, KEY_W, 0);
    key(dev, SYSRQ, 0);
    key(dev, ALT, 0);
    flush_workqueue(system_wq);
    ktest_capture_end(&capture_rec);
    KT_EXPECT_TRUE(t, strstr(capture_buf, c.logged) != nullptr);
    KT_EXPECT_FALSE(t, saw(0, KEY_W, 1));  // the action key never reaches the handlers
  }
  // The mask is system-wide, so the value found at the start is put back for whatever runs next.
  sysrq_toggle_support(saved);
  drop_keyboard(dev);
}

// 'q' prints the timer list; 'f' runs the out-of-memory killer by hand,
// which finds no process to end while only kernel threads run.
void t_timer_and_memory_keys(struct ktest *t) {
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  // Passing false skips the enable mask, so the outcome does not depend on the current setting.
  __handle_sysrq('q', false);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "Timer List Version: v0.8") != nullptr);
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  __handle_sysrq('f', false);
  // 'f' leaves its work to the queue, which must finish before the capture ends or its messages
  // would be missed.
  flush_workqueue(system_wq);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "Manual OOM execution") != nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "Out of memory and no killable processes...") != nullptr);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "sysrq: OOM request ignored. No task eligible\n") != nullptr);
}

// A key with no character, and a character with no operation, print the
// help line, each operation once.
void t_help_line(struct ktest *t) {
  struct input_dev *dev = make_keyboard();
  KT_ASSERT_TRUE(t, dev != nullptr);
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  key(dev, ALT, 1);
  key(dev, SYSRQ, 1);
  key(dev, KEY_CTRL, 1);
  key(dev, KEY_CTRL, 0);
  key(dev, SYSRQ, 0);
  key(dev, ALT, 0);
  flush_workqueue(system_wq);
  ktest_capture_end(&capture_rec);
  const char *help = strstr(capture_buf, "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) ");
  KT_EXPECT_TRUE(t, help != nullptr);
  // sizeof counts the closing null, so the search starts at offset 23, just past the first
  // "loglevel(". One operation serves the ten digit keys, and a second match would mean it was
  // printed once per slot.
  KT_EXPECT_TRUE(t, help && !strstr(help + sizeof("sysrq: HELP : loglevel"), "loglevel"));
  KT_EXPECT_FALSE(t, saw(0, KEY_CTRL, 1));
  drop_keyboard(dev);
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  // Relies on the 'a' slot being empty; t_slot_registration, listed earlier in sysrq_cases, frees
  // it again.
  __handle_sysrq('a', false);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) ") != nullptr);
}

void noop(u8) {}
// Two separate objects, because a slot is given up only to the operation that holds it, compared
// by address.
const struct sysrq_key_op kt_op = {noop, "kt(a)", "kt action", 0};
const struct sysrq_key_op kt_other = {noop, "kt2(a)", "kt action 2", 0};

void t_slot_registration(struct ktest *t) {
  KT_EXPECT_EQ(t, register_sysrq_key('a', &kt_op), 0);
  KT_EXPECT_EQ(t, register_sysrq_key('a', &kt_other), -1);  // taken
  KT_EXPECT_EQ(t, unregister_sysrq_key('a', &kt_other), -1);
  KT_EXPECT_EQ(t, unregister_sysrq_key('a', &kt_op), 0);
  KT_EXPECT_EQ(t, register_sysrq_key('t', &kt_op), -1);  // 't' is built in
  // Keys outside 0-9, a-z, A-Z have no slot.
  KT_EXPECT_EQ(t, register_sysrq_key('!', &kt_op), 0);
  // The registration above returned 0 but stored nothing. A key without a slot reads as null, so
  // naming kt_op as its holder fails, while naming null matches.
  KT_EXPECT_EQ(t, unregister_sysrq_key('!', &kt_op), -1);
  KT_EXPECT_EQ(t, unregister_sysrq_key('!', nullptr), 0);
}

const struct ktest_case sysrq_cases[] = {
    KTEST_CASE(t_lone_alt_sysrq_reinjected),
    KTEST_CASE(t_keyboard_obeys_mask),
    KTEST_CASE(t_slot_registration),
    KTEST_CASE(t_timer_and_memory_keys),
    KTEST_CASE(t_help_line),
};

}  // namespace

KTEST_SUITE(sysrq, sysrq_cases);
