// The console registry: "console=" parsing and the table of wanted
// consoles, which console is enabled and preferred, replay of the log to a
// new console, and the hand-over from boot consoles to the real console.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mm_util.h"
#include "nolvo/panic.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/slab.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/poll.h"
#include "nolvo/sysfs.h"
#include "console_capture.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

// Keeps the time stamps out of captured text.
struct untimed {
  // Member initializers run before the constructor body, so this holds the setting from before the
  // body clears it. The destructor puts it back when the scope ends.
  bool time = printk_time;
  untimed() { printk_time = false; }
  ~untimed() { printk_time = time; }
};

void t_console_option_words(struct ktest *t) {
  struct word_case {
    const char *value;
    const char *name;
    int index;
    const char *options;  // null: none
  };
  // Trailing digits become the index and text after the first comma the options, so "lp12,x,y"
  // gives lp, 12 and "x,y". A word that is all digits is a ttyS index. A long name is cut to 15
  // characters, as the alphabet row shows.
  static const word_case cases[] = {
      {"ttyS0,115200n8", "ttyS", 0, "115200n8"},
      {"1", "ttyS", 1, nullptr},
      {"tty", "tty", 0, nullptr},
      {"tty0", "tty", 0, nullptr},
      {"", "ttynull", 0, nullptr},
      {"null", "ttynull", 0, nullptr},
      {"lp12,x,y", "lp", 12, "x,y"},
      {"ttyS,9600", "ttyS", 0, "9600"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno", 0, nullptr},
      {"12345", "ttyS", 12345, nullptr},
  };
  registry_saved saved;
  registry_isolate(&saved);
  for (const word_case &c : cases) {
    // The checks below look at slot 0, so each row needs an emptied table. Without this, the entry
    // for "1" would land in slot 1 behind the ttyS entry of the row before.
    memset(preferred_console_table, 0, sizeof(preferred_console_table));
    console_preferred_index = -1;
    // The setup function takes a non-const char pointer, so it gets a copy of the literal on the
    // stack.
    char value[64];
    strscpy(value, c.value, sizeof(value));
    KT_EXPECT_EQ(t, console_option_setup(value), 1);
    KT_EXPECT_STREQ(t, preferred_console_table[0].name, c.name);
    KT_EXPECT_EQ(t, preferred_console_table[0].index, c.index);
    KT_EXPECT_STREQ(t, preferred_console_table[0].options, c.options);
    KT_EXPECT_TRUE(t, preferred_console_table[0].user_specified);
    KT_EXPECT_EQ(t, console_preferred_index, 0);
    KT_EXPECT_EQ(t, preferred_console_table[1].name[0], '\0');
  }
  KT_EXPECT_EQ(t, console_set_on_cmdline, 1);
  registry_restore(&saved);
}

// Fills the table slot by slot while following console_preferred_index: an add moves it to the
// slot the entry was put in or found in, whether or not the entry came from the user.
void t_preferred_table(struct ktest *t) {
  registry_saved saved;
  registry_isolate(&saved);
  char opt[] = "o";
  KT_EXPECT_EQ(t, preferred_console_add_default("ttyS", 0, opt), 0);
  KT_EXPECT_FALSE(t, preferred_console_table[0].user_specified);
  KT_EXPECT_EQ(t, preferred_console_add("tty", 0, nullptr, true), 0);
  KT_EXPECT_EQ(t, console_preferred_index, 1);
  // The same name and index again: re-made preferred, marked user-given,
  // its options kept.
  KT_EXPECT_EQ(t, preferred_console_add("ttyS", 0, nullptr, true), 0);
  KT_EXPECT_EQ(t, console_preferred_index, 0);
  KT_EXPECT_TRUE(t, preferred_console_table[0].user_specified);
  KT_EXPECT_STREQ(t, preferred_console_table[0].options, "o");
  char name[8];
  // c2 to c7 take slots 2 to 7 behind ttyS and tty. That makes eight entries, so the next new name
  // gets -E2BIG and leaves the preferred index at 7.
  for (int i = 2; i < 8; i++) {
    snprintf(name, sizeof(name), "c%d", i);
    KT_EXPECT_EQ(t, preferred_console_add(name, i, nullptr, false), 0);
  }
  KT_EXPECT_EQ(t, preferred_console_add("full", 0, nullptr, true), -E2BIG);
  KT_EXPECT_EQ(t, console_preferred_index, 7);
  KT_EXPECT_EQ(t, preferred_console_add("c5", 5, nullptr, false), 0);  // existing: still fine
  KT_EXPECT_EQ(t, console_preferred_index, 5);
  // The "console=" word still counts when the table is full.
  char value[] = "ttyS9";
  // Cleared by hand so that the check after the parse proves that this word set it. ttyS9 is a new
  // entry (index 9, not 0) and finds no free slot.
  console_set_on_cmdline = 0;
  KT_EXPECT_EQ(t, console_option_setup(value), 1);
  KT_EXPECT_EQ(t, console_set_on_cmdline, 1);
  registry_restore(&saved);
}

// Fake virtual-terminal and serial consoles: named like the real ones,
// with a device operation, capturing their output.
struct tty_driver *fake_device(struct console *con, int *index) {
  *index = con->index;
  // The capture's address stands in for a driver pointer. The tests compare it to tell which
  // console answered a lookup and never use it as a driver.
  return (struct tty_driver *)con->data;
}
// Shared by all fake consoles: it holds what the most recent setup call was given, so the order of
// registration decides which console a check is about.
char *last_setup_options;
int fake_setup(struct console *, char *options) {
  last_setup_options = options;
  return 0;
}

char vt_text[2048], serial_text[2048];
capture vt_cap = {vt_text, sizeof(vt_text), 0};
capture serial_cap = {serial_text, sizeof(serial_text), 0};

// Builds a console from scratch with no index yet (-1); registering it fills the index in. Callers
// keep these consoles on their stack, so each must be off the registry before the case returns,
// which registry_restore sees to.
void fake_init(struct console *con, const char *name, capture *cap, short flags) {
  *con = {};
  strscpy(con->name, name, sizeof(con->name));
  con->write = capture_write;
  con->setup = fake_setup;
  con->device = fake_device;
  con->flags = flags;
  con->index = -1;
  con->data = cap;
  capture_reset(cap);
}

bool listed(const struct console *con) {
  for (const struct console *c = console_drivers; c; c = c->next)
    if (c == con) return true;
  return false;
}

// The two words fill slots 0 (ttyS) and 1 (tty), and the later one is preferred. The consoles are
// then registered in the other order, to show that the words and not the registration order pick
// the head of the list.
void t_serial_and_vt_words(struct ktest *t) {
  untimed quiet;
  registry_saved saved;
  registry_isolate(&saved);
  char w1[] = "ttyS0,115200n8", w2[] = "tty0";
  console_option_setup(w1);
  console_option_setup(w2);
  KT_EXPECT_EQ(t, console_preferred_index, 1);

  struct console vt, serial;
  fake_init(&vt, "tty", &vt_cap, 0);
  fake_init(&serial, "ttyS", &serial_cap, CON_ANYTIME);
  register_console(&vt);
  // Registered second, so the options seen by fake_setup below are the serial ones. It is enabled
  // by its table entry but goes behind the preferred vt and gets no CON_CONSDEV.
  register_console(&serial);
  KT_EXPECT_TRUE(t, listed(&vt) && listed(&serial));
  KT_EXPECT_TRUE(t, console_drivers == &vt);  // the last "console=" is /dev/console
  KT_EXPECT_TRUE(t, (vt.flags & (CON_ENABLED | CON_CONSDEV)) == (CON_ENABLED | CON_CONSDEV));
  KT_EXPECT_EQ(t, serial.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED);
  KT_EXPECT_EQ(t, vt.index, 0);
  KT_EXPECT_EQ(t, serial.index, 0);
  KT_EXPECT_STREQ(t, last_setup_options, "115200n8");
  int index = -1;
  // The lookup goes through the device operation of the preferred console, so it yields vt's
  // capture address and overwrites the -1 in index.
  KT_EXPECT_TRUE(t, console_tty_driver_lookup(&index) == (struct tty_driver *)&vt_cap);
  KT_EXPECT_EQ(t, index, 0);
  // Both print.
  capture_reset(&vt_cap);
  capture_reset(&serial_cap);
  // Both captures were emptied just before, because the registration messages went to them too and
  // the comparisons below are for the exact text.
  printk(KERN_ERR "to both\n");
  KT_EXPECT_STREQ(t, vt_text, "to both\n");
  KT_EXPECT_STREQ(t, serial_text, "to both\n");
  // The preferred console going away makes the next one preferred.
  KT_EXPECT_EQ(t, unregister_console(&vt), 0);
  // The serial console moves to the head and gains CON_CONSDEV, which it lacked while vt was
  // registered.
  KT_EXPECT_TRUE(t, console_drivers == &serial && (serial.flags & CON_CONSDEV));
  KT_EXPECT_FALSE(t, vt.flags & CON_ENABLED);
  // A console that is no longer on the list is refused with -ENODEV and nothing else changes.
  KT_EXPECT_EQ(t, unregister_console(&vt), -ENODEV);
  registry_restore(&saved);
}

// With an empty table the first console that has a device operation is taken as the preferred one,
// gets index 0, and its setup is called with null options.
void t_first_console_without_words(struct ktest *t) {
  untimed quiet;
  registry_saved saved;
  registry_isolate(&saved);
  struct console vt, serial;
  fake_init(&vt, "tty", &vt_cap, 0);
  fake_init(&serial, "ttyS", &serial_cap, CON_PRINTBUFFER | CON_ANYTIME);
  register_console(&vt);
  KT_EXPECT_TRUE(t, listed(&vt));
  KT_EXPECT_TRUE(t, (vt.flags & (CON_ENABLED | CON_CONSDEV)) == (CON_ENABLED | CON_CONSDEV));
  KT_EXPECT_EQ(t, vt.index, 0);
  KT_EXPECT_TRUE(t, last_setup_options == nullptr);
  register_console(&serial);  // matches nothing: stays out
  KT_EXPECT_FALSE(t, listed(&serial));
  // The serial console asked for a replay with CON_PRINTBUFFER, but one that is turned away gets
  // no text at all.
  KT_EXPECT_STREQ(t, serial_text, "");
  registry_restore(&saved);
}

// Once a word has been given, the fallback to the first console no longer applies: vt does not
// match the table entry, so it stays out and the registry stays empty.
void t_null_console_word(struct ktest *t) {
  untimed quiet;
  registry_saved saved;
  registry_isolate(&saved);
  char empty[] = "";
  console_option_setup(empty);
  struct console vt;
  fake_init(&vt, "tty", &vt_cap, 0);
  register_console(&vt);
  KT_EXPECT_FALSE(t, listed(&vt));
  KT_EXPECT_TRUE(t, console_drivers == nullptr);
  // The log is still stored.
  u64 end = prb_end_seq(prb);
  printk(KERN_ERR "stored only\n");
  KT_EXPECT_EQ(t, prb_end_seq(prb), end + 1);
  registry_restore(&saved);
}

char reg_text[4096];
capture reg_cap = {reg_text, sizeof(reg_text), 0};
// Shared by the cases that add a console beside the system's own. Its index starts at -1 and
// becomes 0 at the first registration, hence "ktreg0" in the messages.
struct console reg_console = CAPTURE_CONSOLE("ktreg", reg_cap, 0);

void t_register_twice(struct ktest *t) {
  untimed quiet;
  // The second registration raises a kernel warning, which taints the kernel. The bits are put
  // back at the end so that the provoked warning leaves no mark on the run.
  unsigned long taint = taint_bits;
  register_capture_console(&reg_console);
  capture_reset(&reg_cap);
  // The link and flags as the first registration left them. The refused second one must change
  // neither, or the list would be damaged for the consoles behind this one.
  struct console *next = reg_console.next;
  short flags = reg_console.flags;
  register_capture_console(&reg_console);
  KT_EXPECT_EQ(t, count_of(reg_text, "console 'ktreg0' already registered"), 1u);
  KT_EXPECT_EQ(t, count_of(reg_text, "WARNING: CPU: 0"), 1u);
  KT_EXPECT_TRUE(t, reg_console.next == next);
  KT_EXPECT_EQ(t, reg_console.flags, flags);
  unsigned int n = 0;
  for (struct console *c = console_drivers; c; c = c->next) n += c == &reg_console;
  KT_EXPECT_EQ(t, n, 1u);
  unregister_console(&reg_console);
  taint_bits = taint;
}

// A large capture: a replay brings the whole stored log.  Its buffer is
// allocated by the case and freed once the console is gone.
constexpr size_t replay_size = 192 * 1024;
// Has no buffer until the case gives it one, and capture_write stores through buf, so
// replay_console must not be registered before that.
capture replay_cap = {nullptr, 0, 0};
struct console replay_console = CAPTURE_CONSOLE("ktrep", replay_cap, CON_PRINTBUFFER);
char other_text[4096];
capture other_cap = {other_text, sizeof(other_text), 0};
struct console other_console = CAPTURE_CONSOLE("ktoth", other_cap, 0);

void t_replay_to_new_console(struct ktest *t) {
  // Must be large enough for the whole stored log: capture_write drops what does not fit, and the
  // lines checked below come last.
  char *replay_text = (char *)kvzalloc(replay_size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, replay_text != nullptr);
  replay_cap = {replay_text, replay_size, 0};
  untimed quiet;
  register_capture_console(&other_console);
  printk(KERN_ERR "before the replay\n");
  // A task holding the console lock (a printer another message woke) prints
  // the line when it lets go: taking the lock waits for that.
  console_lock();
  console_unlock();
  // Emptied after the lock was taken and released, so "before the replay" has already reached this
  // capture and is wiped. If it shows up again later, the replay went to the wrong console.
  capture_reset(&other_cap);
  capture_reset(&replay_cap);
  register_capture_console(&replay_console);
  printk(KERN_ERR "after the replay\n");
  // Both consoles are taken out before their text is examined, so nothing is added during the
  // checks and the replay buffer has no writer left when it is freed.
  unregister_console(&replay_console);
  unregister_console(&other_console);

  // The new console got the stored log once, from its oldest record.
  if (prb_oldest_seq(prb) == 0) {
    // The banner is the first thing logged, so it can be expected only while record 0 is still in
    // the ring. On a log that has wrapped this part is skipped.
    KT_EXPECT_EQ(t, strncmp(replay_text, "Nolvo version ", 14), 0);
    KT_EXPECT_EQ(t, count_of(replay_text, "Nolvo version "), 1u);
  }
  KT_EXPECT_EQ(t, count_of(replay_text, "before the replay\n"), 1u);
  KT_EXPECT_EQ(t, count_of(replay_text, "printk: console [ktrep0] enabled\n"), 1u);
  KT_EXPECT_EQ(t, count_of(replay_text, "after the replay\n"), 1u);
  KT_EXPECT_TRUE(t, strstr(replay_text, "before the replay\n") < strstr(replay_text, "after the replay\n"));
  // The others did not see it again, only what came after it.  Messages
  // from elsewhere (a timer's, on a loaded host) may fall between the lines.
  KT_EXPECT_EQ(t, count_of(other_text, "before the replay"), 0u);
  KT_EXPECT_EQ(t, count_of(other_text, "printk: console [ktoth0] enabled"), 0u);
  KT_EXPECT_EQ(t, count_of(other_text, "printk: console [ktrep0] enabled\n"), 1u);
  KT_EXPECT_EQ(t, count_of(other_text, "after the replay\n"), 1u);
  KT_EXPECT_TRUE(t, strstr(other_text, "printk: console [ktrep0] enabled\n") <
                        strstr(other_text, "after the replay\n"));
  // The capture outlives the case, so its pointer is dropped before the buffer behind it is freed.
  replay_cap = {nullptr, 0, 0};
  kvfree(replay_text);
}

char boot_text[4096], real_text[4096];
capture boot_cap = {boot_text, sizeof(boot_text), 0};
capture real_cap = {real_text, sizeof(real_text), 0};

// Runs the hand-over twice: with keep 0 the boot console is removed when the real one arrives,
// with keep 1 both stay. The registry is isolated and restored in each pass.
void t_boot_console_handover(struct ktest *t) {
  untimed quiet;
  for (int keep = 0; keep < 2; keep++) {
    registry_saved saved;
    registry_isolate(&saved);
    // Set after registry_isolate, which clears the flag. registry_restore brings back the system's
    // own value.
    keep_bootcon = keep;
    struct console boot = CAPTURE_CONSOLE("ktboot", boot_cap, CON_BOOT | CON_PRINTBUFFER);
    struct console real;
    // It asks for a replay, yet "handover before" must not reach it, because the boot console has
    // already shown that line. The last check of the loop holds this.
    fake_init(&real, "ktreal", &real_cap, CON_PRINTBUFFER);
    real.setup = nullptr;
    register_console(&boot);
    KT_ASSERT_TRUE(t, listed(&boot));
    printk(KERN_ERR "handover before\n");
    capture_reset(&boot_cap);
    register_console(&real);  // the first console with a device: preferred
    KT_EXPECT_TRUE(t, console_drivers == &real);
    KT_EXPECT_EQ(t, listed(&boot), keep == 1);
    printk(KERN_ERR "handover after\n");
    struct console late = CAPTURE_CONSOLE("ktlate", other_cap, CON_BOOT);
    register_console(&late);
    // Boot consoles are refused once a real console is registered. This one never gets an index,
    // so the message names it "ktlate-1", the name followed by -1.
    KT_EXPECT_FALSE(t, listed(&late));
    // Done before the texts are compared, since the farewell messages are part of what is
    // expected. It unregisters from the head: the real console first, then the boot console if it
    // was kept.
    registry_restore(&saved);

    // No line lost, none repeated: the boot console saw everything up to
    // its own farewell, the real one everything from its welcome on.
    if (keep) {
      KT_EXPECT_STREQ(t, boot_text,
                      "printk: console [ktreal0] enabled\n"
                      "handover after\n"
                      "printk: Too late to register bootconsole ktlate-1\n"
                      "printk: console [ktreal0] disabled\n"
                      "printk: bootconsole [ktboot0] disabled\n");
      KT_EXPECT_STREQ(t, real_text,
                      "printk: console [ktreal0] enabled\n"
                      "handover after\n"
                      "printk: Too late to register bootconsole ktlate-1\n"
                      "printk: console [ktreal0] disabled\n");
    } else {
      // The real console is enabled before the boot console is dropped, so there is no gap between
      // them: the boot console still prints the welcome and then its own farewell.
      KT_EXPECT_STREQ(t, boot_text,
                      "printk: console [ktreal0] enabled\n"
                      "printk: bootconsole [ktboot0] disabled\n");
      KT_EXPECT_STREQ(t, real_text,
                      "printk: console [ktreal0] enabled\n"
                      "printk: bootconsole [ktboot0] disabled\n"
                      "handover after\n"
                      "printk: Too late to register bootconsole ktlate-1\n"
                      "printk: console [ktreal0] disabled\n");
    }
    KT_EXPECT_EQ(t, count_of(real_text, "handover before"), 0u);
  }
}

// A line logged while a console is stopped is skipped for that console, not held back and
// delivered at the restart.
void t_stop_and_start(struct ktest *t) {
  untimed quiet;
  register_capture_console(&reg_console);
  capture_reset(&reg_cap);
  console_stop(&reg_console);
  printk(KERN_ERR "while stopped\n");
  console_start(&reg_console);
  printk(KERN_ERR "after start\n");
  unregister_console(&reg_console);
  // Compares the start only, 12 characters, because the unregistration adds its own message behind
  // this line.
  KT_EXPECT_EQ(t, strncmp(reg_text, "after start\n", 12), 0);
  KT_EXPECT_EQ(t, count_of(reg_text, "while stopped"), 0u);
}

// Registering and unregistering a console wakes the pollers of the console
// device's "active" file: poll reports the change until the file is read.
void t_active_file_notified(struct ktest *t) {
  untimed quiet;
  struct mount *mnt = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct file *f = kernfs_fixture::open(mnt, "class/tty/console/active", O_RDONLY);
  // The failure is recorded first, then the mount is released by hand before leaving the case.
  if (IS_ERR(f)) {
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    kernfs_fixture::unmount(mnt);
    return;
  }
  constexpr unsigned int changed = POLLERR | POLLPRI;
  char text[256];
  // Reading marks the current state as seen. Without this first read, the poll below could report
  // a change from before the case.
  kernfs_fixture::read_at(f, text, sizeof(text), 0);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & changed, 0u);
  register_capture_console(&reg_console);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & changed, changed);
  // The change stays pending until the file is read again, so this read is what lets the next poll
  // return to 0 and the unregistration show up as a new change.
  kernfs_fixture::read_at(f, text, sizeof(text), 0);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & changed, 0u);
  unregister_console(&reg_console);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & changed, changed);
  // The open file belongs to the mount, so it is closed first.
  kernfs_fixture::close(f);
  kernfs_fixture::unmount(mnt);
}



// Modules register consoles of their own.
void t_registry_exported(struct ktest *t) {
  // Two functions and two variables: modules walk the list and read the command-line flag
  // directly.
  static const struct ktest_export cases[] = {
      KTEST_EXPORT(register_console),
      KTEST_EXPORT(unregister_console),
      KTEST_EXPORT(console_drivers),
      KTEST_EXPORT(console_set_on_cmdline),
  };
  ktest_expect_exported(t, cases);
}

const struct ktest_case console_cases[] = {
    KTEST_CASE(t_console_option_words),
    KTEST_CASE(t_preferred_table),
    KTEST_CASE(t_serial_and_vt_words),
    KTEST_CASE(t_first_console_without_words),
    KTEST_CASE(t_null_console_word),
    KTEST_CASE(t_register_twice),
    KTEST_CASE(t_replay_to_new_console),
    KTEST_CASE(t_boot_console_handover),
    KTEST_CASE(t_stop_and_start),
    KTEST_CASE(t_active_file_notified),
    KTEST_CASE(t_registry_exported),
};

} // namespace

KTEST_SUITE(console, console_cases);
