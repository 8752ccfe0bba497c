// Magic SysRq: the key table, the enable mask, /proc/sysrq-trigger, the
// keyboard filter that catches Alt+SysRq+key (and gives a lone Alt+SysRq
// back to the applications) and the held-keys reset sequence.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/dump_stack.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/input.h"
#include "nolvo/jiffies.h"
#include "nolvo/keyboard.h"
#include "nolvo/kstrtox.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mm_util.h"
#include "nolvo/oom.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rcupdate.h"
#include "nolvo/reboot.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/sysctl.h"
#include "nolvo/sysrq.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"
#include "nolvo/vt.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/traps.h"

#undef MODULE_PARAM_PREFIX
// Turns a key character into an emergency action through one shared table, whichever way the
// character arrives. Keyboard events pass through a filter with a state per connected device;
// while Alt+SysRq mode lasts it maps key codes to characters and calls __handle_sysrq with the
// mask checked, whereas a write to the proc file calls it with the mask bypassed. Outside that
// mode the same filter counts the held keys of the reset sequence and asks for a reboot when the
// set is complete. Handlers run inside an RCU read section, so several actions are handed to work
// items, and a table change waits for running handlers. Moving the mask between zero and nonzero
// registers or unregisters the filter.
#define MODULE_PARAM_PREFIX "sysrq."

// 0 turns the keys off and exactly 1 allows every operation. Another value is a set of bits
// compared with the enable_bits of the operation.
static int sysrq_enable_mask = 1;
// Overrides the mask while leaving its stored value alone. Once set, it stays set, and
// sysrq_toggle_support no longer adds or removes the keyboard filter.
static bool sysrq_always_enabled;

static int sysrq_always_enabled_setup(char *) {
  sysrq_always_enabled = true;
  pr_info("sysrq: sysrq always enabled.\n");
  // Returning 1 tells the boot option parser that the option has been consumed.
  return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

static bool sysrq_on(void) { return sysrq_enable_mask || sysrq_always_enabled; }

// Reports the effective mask, so a reader sees 1 under the override even if the stored mask is 0.
int sysrq_mask(void) { return sysrq_always_enabled ? 1 : sysrq_enable_mask; }

// ---- the actions ------------------------------------------------------------------------------------

static void sysrq_handle_loglevel(u8 key) {
  // __handle_sysrq has already put the old level back, so it is raised again here to let the
  // message reach the console. The key then decides the final level: '7' leaves 7, and nothing
  // restores the former one afterwards.
  console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
  pr_info("sysrq: Loglevel set to %d\n", key - '0');
  console_loglevel = key - '0';
}

static void sysrq_handle_reboot(u8) { emergency_restart(); }

static void sysrq_handle_crash(u8) { panic("sysrq triggered crash\n"); }

// Every process but init and the kernel threads gets the signal.
static void send_sig_all(int sig) {
  // The walk runs with interrupts off on this CPU, and the saved flags put back the caller's
  // state, since a key handler may be entered with them off already.
  unsigned long flags = arch_local_irq_save();
  struct task_struct *p;
  list_for_each_entry(p, &init_task.all_tasks_link, all_tasks_link) {
    if (p->flags & PF_KTHREAD) continue;
    if (task_tgid_vnr(p) == 1) continue;
    kill_pid(task_pid_ptr(p, PIDTYPE_TGID), sig, 1);
  }
  arch_local_irq_restore(flags);
  // Set after the signals are sent, and kept after the handler returns because __handle_sysrq
  // restored the saved level before calling it.
  console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static void sysrq_handle_term(u8) { send_sig_all(SIGTERM); }
static void sysrq_handle_kill(u8) { send_sig_all(SIGKILL); }

// The killer run by hand (order -1: it never panics), under the OOM lock.
static void moom_work_fn(struct work_item *) {
  struct oom_request req = {};
  req.alloc_flags = GFP_KERNEL;
  // An order below zero marks a request made by hand rather than by a failed allocation.
  req.order = -1;
  while (READ_ONCE(oom_lock_held)) schedule_timeout_uninterruptible(1);
  oom_lock_held = true;
  bool killed = oom_invoke_killer(&req);
  oom_lock_held = false;
  if (!killed) pr_info("sysrq: OOM request ignored. No task eligible\n");
}
static DECLARE_WORK(moom_work, moom_work_fn);
// The killer is run from a work item because moom_work_fn sleeps while it waits, which a key
// handler must not do.
static void sysrq_handle_moom(u8) { schedule_work(&moom_work); }

static void thaw_work_fn(struct work_item *) { super_emergency_thaw_all(); }
static DECLARE_WORK(thaw_work, thaw_work_fn);
static void sysrq_handle_thaw(u8) { schedule_work(&thaw_work); }

// The work item belongs to the console in the foreground at the time of the key, so a console
// switch before the work runs does not change the target.
static void sysrq_handle_sak(u8) { schedule_work(&vc_cons[fg_console].sak_work); }

static void sysrq_handle_showmem(u8) { report_memory_totals(0, nullptr); }

static void sysrq_handle_unrt(u8) { realtime_tasks_demote_all(); }

static void sysrq_handle_showregs(u8) {
  // Saved registers exist only when an interrupt was taken. From a write to the proc file, which
  // runs in process context, regs stays null and just the PMU registers are printed.
  struct saved_regs *regs = in_interrupt() ? get_irq_regs() : nullptr;
  if (regs) x86_show_regs_dump(regs, 0, KERN_INFO);
  x86_pmu_print_debug_registers();
}

static void sysrq_handle_showtimers(u8) { timer_list_print_all(); }

static void sysrq_handle_unraw(u8) { keyboard_reset_mode((unsigned int)fg_console); }

static void sysrq_handle_sync(u8) { emergency_sync_schedule(); }

static void sysrq_handle_showstate(u8) {
  task_states_dump(0);
  workqueue_busy_state_print();
}

static void remount_work_fn(struct work_item *) { super_emergency_remount_all(); }
static DECLARE_WORK(remount_work, remount_work_fn);
static void sysrq_handle_mountro(u8) { schedule_work(&remount_work); }

static void sysrq_handle_showblocked(u8) { task_states_dump(TASK_UNINTERRUPTIBLE); }

// 'o' powers off from the system workqueue: the key handler itself may run
// in interrupt context.
static void poweroff_work_fn(struct work_item *) { kernel_power_off(); }
static DECLARE_WORK(poweroff_work, poweroff_work_fn);
static void sysrq_handle_poweroff(u8) { schedule_work(&poweroff_work); }

// The last value of an operation is its enable bit, tested when the mask is neither 0 nor 1. With
// a mask of 0x40 the keys e, f, i and j run, while s, which needs 0x10, is reported as disabled.
static const struct sysrq_key_op op_loglevel = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel", 0x2};
static const struct sysrq_key_op op_reboot = {sysrq_handle_reboot, "reboot(b)", "Resetting", 0x80};
static const struct sysrq_key_op op_crash = {sysrq_handle_crash, "crash(c)", "Trigger a crash", 0x8};
static const struct sysrq_key_op op_term = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks", 0x40};
static const struct sysrq_key_op op_moom = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                            0x40};
static const struct sysrq_key_op op_kill = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", 0x40};
static const struct sysrq_key_op op_thaw = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                            "Emergency Thaw of all frozen filesystems", 0x40};
static const struct sysrq_key_op op_sak = {sysrq_handle_sak, "sak(k)", "SAK", 0x4};
static const struct sysrq_key_op op_showmem = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory", 0x8};
static const struct sysrq_key_op op_unrt = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks", 0x100};
static const struct sysrq_key_op op_showregs = {sysrq_handle_showregs, "show-registers(p)", "Show Regs", 0x8};
// With no enable bit, no partial mask can allow this key. It runs with a mask of exactly 1, with
// the boot override, or through a call that skips the mask check.
static const struct sysrq_key_op op_showtimers = {sysrq_handle_showtimers, "show-all-timers(q)",
                                                  "Show clockevent devices & pending hrtimers (no others)", 0};
static const struct sysrq_key_op op_unraw = {sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
                                             0x4};
static const struct sysrq_key_op op_sync = {sysrq_handle_sync, "sync(s)", "Emergency Sync", 0x10};
static const struct sysrq_key_op op_showstate = {sysrq_handle_showstate, "show-task-states(t)", "Show State", 0x8};
static const struct sysrq_key_op op_mountro = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O", 0x20};
static const struct sysrq_key_op op_showblocked = {sysrq_handle_showblocked, "show-blocked-tasks(w)",
                                                   "Show Blocked State", 0x8};
static const struct sysrq_key_op op_poweroff = {sysrq_handle_poweroff, "poweroff(o)", "Power Off", 0x80};

// ---- the key table ----------------------------------------------------------------------------------

static constexpr int SYSRQ_SLOTS = 62;
// Indexed by sysrq_slot: 0-9 for the digits, 10-35 for a-z and 36-61 for A-Z, 62 in total. The ten
// digits share one operation, which reads the digit from its key argument. Slots past the last
// initializer start out null and can be filled by register_sysrq_key.
static const struct sysrq_key_op *sysrq_table[SYSRQ_SLOTS] = {
    &op_loglevel, &op_loglevel, &op_loglevel, &op_loglevel, &op_loglevel, &op_loglevel, &op_loglevel,
    &op_loglevel, &op_loglevel, &op_loglevel,
    nullptr,        // a
    &op_reboot,     // b
    &op_crash,      // c
    nullptr,        // d
    &op_term,       // e
    &op_moom,       // f
    nullptr,        // g
    nullptr,        // h
    &op_kill,       // i
    &op_thaw,       // j
    &op_sak,        // k
    nullptr,        // l
    &op_showmem,    // m
    &op_unrt,       // n
    nullptr,        // o: the power-off key, registered at start-up
    &op_showregs,   // p
    &op_showtimers, // q
    &op_unraw,      // r
    &op_sync,       // s
    &op_showstate,  // t
    &op_mountro,    // u
    nullptr,        // v
    &op_showblocked,// w
};
// Serializes writers of the table. Readers take no lock and rely on RCU instead.
static DEFINE_SPINLOCK(sysrq_key_table_lock);

// The slot of a key, or -1.
static int sysrq_slot(int key) {
  if (key >= '0' && key <= '9') return key - '0';
  if (key >= 'a' && key <= 'z') return key - 'a' + 10;
  if (key >= 'A' && key <= 'Z') return key - 'A' + 36;
  return -1;
}

// The caller must be inside an RCU read section for as long as it uses the result, because an
// unregister may otherwise complete and let the owner free the operation.
static const struct sysrq_key_op *sysrq_op(int key) {
  int i = sysrq_slot(key);
  return i < 0 ? nullptr : rcu_dereference(sysrq_table[i]);
}

// Replaces a slot only if it still holds the expected operation, so a register cannot overwrite a
// key in use and an unregister cannot remove somebody else's. Both cases return -1. A key without
// a slot is treated as empty and stores nothing, giving 0 when null was expected and -1 otherwise.
static int sysrq_swap_slot(int key, const struct sysrq_key_op *expect, const struct sysrq_key_op *next) {
  int i = sysrq_slot(key);
  if (i < 0) return expect ? -1 : 0;
  int ret = -1;
  spin_lock(&sysrq_key_table_lock);
  if (sysrq_table[i] == expect) {
    rcu_assign_pointer(sysrq_table[i], next);
    ret = 0;
  }
  spin_unlock(&sysrq_key_table_lock);
  // Waits until handlers found through the old pointer have returned, after which the owner of a
  // removed operation may free it. The wait sleeps, so it comes after the unlock, and calling this
  // from inside a key handler would wait for itself.
  synchronize_rcu();
  return ret;
}

int register_sysrq_key(int key, const struct sysrq_key_op *op) { return sysrq_swap_slot(key, nullptr, op); }
int unregister_sysrq_key(int key, const struct sysrq_key_op *op) { return sysrq_swap_slot(key, op, nullptr); }

static void sysrq_help(void) {
  char line[512];
  int n = snprintf(line, sizeof(line), "sysrq: HELP : ");
  for (int i = 0; i < SYSRQ_SLOTS; i++) {
    const struct sysrq_key_op *op = rcu_dereference(sysrq_table[i]);
    if (!op) continue;
    bool seen = false;
    // Looks back through the earlier slots so that an operation sharing several keys is listed
    // once: the digits give a single "loglevel(0-9)".
    for (int j = 0; j < i && !seen; j++) seen = rcu_dereference(sysrq_table[j]) == op;
    // snprintf returns the length it would have needed, so n can pass the end of the buffer once
    // the text is cut. The comparison then stops further appends before the remaining size could
    // wrap to a huge unsigned number.
    if (!seen && n < (int)sizeof(line)) n += snprintf(line + n, sizeof(line) - (size_t)n, "%s ", op->help_text);
  }
  printk(KERN_INFO "%s\n", line);
}

// Runs the operation of a key, or prints the help line if there is none. With check_mask false the
// enable mask is ignored, as for the proc file and the forced reboot of the reset sequence. The
// handler is called inside the RCU read section and must not sleep.
void __handle_sysrq(u8 key, bool check_mask) {
  int saved = console_loglevel;
  // Raised so that the heading or the refusal is visible on a quiet console.
  console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
  rcu_read_lock();
  const struct sysrq_key_op *op = sysrq_op(key);
  if (op) {
    // The mask is compared with 1 as a whole, not by its lowest bit: 0x41 is not 1, so it allows
    // just the operations whose enable bits overlap it.
    if (!check_mask || sysrq_always_enabled || sysrq_enable_mask == 1 || (sysrq_enable_mask & op->enable_bits)) {
      pr_info("sysrq: %s\n", op->action_text);
      // Restored before the handler rather than after it, because the loglevel and signal handlers
      // change the level and their change has to last.
      console_loglevel = saved;
      op->handler(key);
    } else {
      pr_info("sysrq: This sysrq operation is disabled.\n");
      console_loglevel = saved;
    }
  } else {
    sysrq_help();
    console_loglevel = saved;
  }
  rcu_read_unlock();
}

// Entry for callers outside the keyboard filter. It stays silent when the keys are off, without
// even the help line.
void handle_sysrq(u8 key) {
  if (sysrq_on()) __handle_sysrq(key, true);
}

// ---- the keyboard filter ------------------------------------------------------------------------------

enum : unsigned int { KEY_LEFTALT_CODE = 56, KEY_RIGHTALT_CODE = 100, KEY_LEFTSHIFT_CODE = 42, KEY_RIGHTSHIFT_CODE = 54 };
// Bound for key codes in the bitmaps and in the reset sequence. Larger codes skip the bitmap
// accesses, which would otherwise run past the arrays.
static constexpr unsigned int SYSRQ_KEY_CODES = 768;
static constexpr unsigned int SYSRQ_RESET_MAX = 20;

static unsigned short sysrq_reset_seq[SYSRQ_RESET_MAX];
static unsigned int sysrq_reset_seq_len;
// Starts at 1 while a new device state is zeroed, so the first event handled outside SysRq mode
// always parses the sequence, including one given at boot.
static unsigned int sysrq_reset_seq_version = 1;
// How long the complete sequence must be held, in milliseconds. 0 asks for the reboot at once.
static int sysrq_reset_downtime_ms;

// Key code to character: a US PC keyboard, F1-F12 as 0x81-0x8c.
static const unsigned char sysrq_xlate[128] = {
    0,    0x1b, '1', '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  '-',  '=',  0x7f, '\t',  // 0-15
    'q',  'w',  'e', 'r',  't',  'y',  'u',  'i',  'o',  'p',  '[',  ']',  '\r', 0,    'a',  's',   // 16-31
    'd',  'f',  'g', 'h',  'j',  'k',  'l',  ';',  '\'', '`',  0,    '\\', 'z',  'x',  'c',  'v',   // 32-47
    'b',  'n',  'm', ',',  '.',  '/',  0,    '*',  0,    ' ',  0,    0x81, 0x82, 0x83, 0x84, 0x85,  // 48-63
    0x86, 0x87, 0x88, 0x89, 0x8a, 0,   0,    '7',  '8',  '9',  '-',  '4',  '5',  '6',  '+',  '1',   // 64-79
    '2',  '3',  '0', '.',  0,    0,    0,    0x8b, 0x8c, 0,    0,    0,    0,    0,    0,    0,     // 80-95
    '\r', 0,    '/',                                                                               // 96-98
};

// State of one keyboard, allocated in sysrq_connect and freed in sysrq_disconnect. The handle,
// work item and timer are embedded, so their callbacks find the state from the address of the
// member or from handle.priv.
struct sysrq_state {
  struct input_handle handle;
  struct work_item reinject_work;
  // Keys pressed outside SysRq mode and not yet released. Keys first pressed during the mode are
  // not recorded, which is how their releases are told apart.
  unsigned long key_down[BITS_TO_LONGS(SYSRQ_KEY_CODES)];
  unsigned long reset_keybit[BITS_TO_LONGS(SYSRQ_KEY_CODES)];
  // alt and shift follow the keys now held, as key codes with 0 for none. alt_use and shift_use
  // are copies taken when SysRq goes down, and stay fixed while the mode lasts unless SysRq is
  // pressed again.
  unsigned int alt;
  unsigned int alt_use;
  unsigned int shift;
  unsigned int shift_use;
  bool active;
  // True while Alt+SysRq has been pressed with no command key after it, so the applications are
  // still owed the combination.
  bool need_reinject;
  bool reinjecting;
  bool reset_canceled;
  // Remembers that a reboot was already asked for. It is never cleared, so a later complete
  // sequence takes the immediate path.
  bool reset_requested;
  unsigned int reset_seq_len;
  unsigned int reset_seq_cnt;
  unsigned int reset_seq_version;
  struct wheel_timer keyreset_timer;
};

static void sysrq_orderly_reboot(void) { orderly_reboot(); }

static void sysrq_do_reset(struct wheel_timer *t) {
  struct sysrq_state *state = container_of(t, struct sysrq_state, keyreset_timer);
  state->reset_requested = true;
  sysrq_orderly_reboot();
}

// The first complete sequence asks for an orderly reboot, at once or after the hold time. If the
// keys are released and the sequence is completed again after that request, the machine is reset
// through 'b' whatever the mask says, which helps when the orderly way hangs.
static void sysrq_handle_reset_request(struct sysrq_state *state) {
  if (state->reset_requested) __handle_sysrq('b', false);
  if (sysrq_reset_downtime_ms)
    mod_timer(&state->keyreset_timer, jiffies + __msecs_to_jiffies((unsigned int)sysrq_reset_downtime_ms));
  else
    sysrq_do_reset(&state->keyreset_timer);
}

// A change of "sysrq.reset_seq" replaces the sequence whole: the old keys no
// longer count and the keys held are counted afresh.
static void sysrq_parse_reset_sequence(struct sysrq_state *state) {
  state->reset_seq_len = 0;
  state->reset_seq_cnt = 0;
  bitmap_zero(state->reset_keybit, SYSRQ_KEY_CODES);
  for (unsigned int i = 0; i < sysrq_reset_seq_len; i++) {
    unsigned short key = sysrq_reset_seq[i];
    // Key 0 ends the sequence early, so entries after it are not used.
    if (key == 0 || key >= SYSRQ_KEY_CODES) break;
    __set_bit(key, state->reset_keybit);
    state->reset_seq_len++;
    if (test_bit(key, state->key_down)) state->reset_seq_cnt++;
  }
  // Keys already held count and cancel the sequence until released.
  state->reset_canceled = state->reset_seq_cnt != 0;
  state->reset_seq_version = sysrq_reset_seq_version;
}

// Counts the sequence keys held. With a sequence of 30 and 48, pressing 30 gives 1 and pressing 48
// gives 2, which equals the length and starts the request. Auto-repeat of a sequence key, value 2,
// changes nothing. With an empty sequence no bit is set and the count stays 0, so no request is
// made.
static void sysrq_reset_detect(struct sysrq_state *state, unsigned int code, int value) {
  if (!test_bit(code, state->reset_keybit)) {
    if (value && state->reset_seq_cnt) {
      // A foreign key held or pressed along with sequence keys spoils the attempt. The flag stays
      // until the last sequence key is up, so letting go of the foreign key alone is not enough.
      state->reset_canceled = true;
      del_timer(&state->keyreset_timer);
    }
  } else if (value == 0) {
    // Releasing a sequence key before the hold time is over stops the pending reboot.
    del_timer(&state->keyreset_timer);
    if (state->reset_seq_cnt && --state->reset_seq_cnt == 0) state->reset_canceled = false;
  } else if (value == 1) {
    if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled)
      sysrq_handle_reset_request(state);
  }
}

// Plays a full press and release of Alt+SysRq to the other handlers after the user let go without
// choosing a command. It runs from a work item because the filter is itself in the middle of
// delivering an event.
static void sysrq_reinject_alt_sysrq(struct work_item *work) {
  struct sysrq_state *state = container_of(work, struct sysrq_state, reinject_work);
  struct input_handle *handle = &state->handle;
  unsigned int alt_code = state->alt_use;
  // Checked when the work runs: a command key clears the flag before the mode ends, and a new Alt
  // press can still withdraw the replay before it starts.
  if (!state->need_reinject) return;
  // Set around the injected events so that sysrq_filter lets them through. Without it the replayed
  // Alt+SysRq would start SysRq mode again and be swallowed.
  __atomic_store_n(&state->reinjecting, true, __ATOMIC_SEQ_CST);
  input_inject_event(handle, INPUT_KEY, alt_code, 1);
  input_inject_event(handle, INPUT_KEY, KEY_SYSRQ, 1);
  input_inject_event(handle, INPUT_SYN, SYNC_REPORT, 1);
  input_inject_event(handle, INPUT_KEY, KEY_SYSRQ, 0);
  input_inject_event(handle, INPUT_KEY, alt_code, 0);
  input_inject_event(handle, INPUT_SYN, SYNC_REPORT, 1);
  __atomic_store_n(&state->reinjecting, false, __ATOMIC_SEQ_CST);
}

// Updates the modifier state and the mode for one key event, and returns true if the event is to
// be hidden from other handlers. Values are 0 for release, 1 for press and 2 for auto-repeat. The
// Alt press goes through as usual, since the mode starts only with SysRq; the events after it are
// held back until that Alt is released.
static bool sysrq_handle_keypress(struct sysrq_state *state, unsigned int code, int value) {
  bool was_active = state->active;
  switch (code) {
    case KEY_LEFTALT_CODE:
    case KEY_RIGHTALT_CODE:
      if (!value) {
        // Only the Alt that started the mode ends it. Releasing the other one clears alt but
        // leaves the mode active.
        if (state->active && code == state->alt_use) state->active = false;
        state->alt = 0;
      } else if (value != 2) {
        state->alt = code;
        state->need_reinject = false;
      }
      break;
    case KEY_LEFTSHIFT_CODE:
    case KEY_RIGHTSHIFT_CODE:
      if (!value) state->shift = 0;
      else if (value != 2) state->shift = code;
      break;
    case KEY_SYSRQ:
      if (value == 1 && state->alt) {
        // Starts the mode. Shift is sampled here, so it must go down before SysRq to select an
        // upper-case key.
        state->active = true;
        state->alt_use = state->alt;
        state->shift_use = state->shift;
        state->need_reinject = true;
      }
      // While active the key stays up on the device, so its release is not
      // missed when SysRq mode ends.
      if (state->active) clear_bit(KEY_SYSRQ, state->handle.dev->key_state);
      break;
    default:
      if (state->active && value && value != 2) {
        state->need_reinject = false;
        // Codes beyond the translation table become 0 instead of reading past it.
        unsigned char c = code < sizeof(sysrq_xlate) ? sysrq_xlate[code] : 0;
        // With Shift, 'k' becomes 'K' and moves from slot 20 to slot 46, so upper-case keys can
        // have operations of their own.
        if (state->shift_use && c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        // A key without a character runs as key 0, which has no slot: the help line.
        __handle_sysrq(c, true);
      }
      break;
  }
  bool suppress = state->active;
  if (!state->active) {
    // Must come before key_down is updated. Parsing counts the keys already held, and
    // sysrq_reset_detect then counts this event; in the other order a sequence key pressed now
    // would be counted twice.
    if (state->reset_seq_version != sysrq_reset_seq_version) sysrq_parse_reset_sequence(state);
    if (code < SYSRQ_KEY_CODES) {
      if (value) __set_bit(code, state->key_down);
      else __clear_bit(code, state->key_down);
    }
    // The event that ended the mode is the release of Alt. The work is queued even if a command
    // ran, and need_reinject decides whether it replays anything.
    if (was_active) schedule_work(&state->reinject_work);
    if (code < SYSRQ_KEY_CODES) sysrq_reset_detect(state, code, value);
  } else if (value == 0 && code < SYSRQ_KEY_CODES && test_and_clear_bit(code, state->key_down)) {
    // A key held before SysRq mode started gets its release.
    suppress = false;
  }
  return suppress;
}

// Called for each input event of a connected keyboard; true stops the event here. Sync events
// always pass, key events are decided one by one, and other types are hidden for the duration of
// the mode.
static bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value) {
  struct sysrq_state *state = (struct sysrq_state *)handle->priv;
  if (__atomic_load_n(&state->reinjecting, __ATOMIC_SEQ_CST)) return false;
  switch (type) {
    case INPUT_SYN: return false;
    case INPUT_KEY: return sysrq_handle_keypress(state, code, value);
    default: return state->active;
  }
}

// Gives a matching keyboard its own state. The work item and timer are set up before the device is
// opened, since events may use them from then on. On failure the steps already done are undone and
// the state is freed.
static int sysrq_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct sysrq_state *state = (struct sysrq_state *)kzalloc(sizeof(*state), GFP_KERNEL);
  if (!state) return -ENOMEM;
  INIT_WORK(&state->reinject_work, sysrq_reinject_alt_sysrq);
  state->handle.dev = dev;
  state->handle.handler = handler;
  state->handle.name = "sysrq";
  state->handle.priv = state;
  init_timer_key(&state->keyreset_timer, sysrq_do_reset, 0, "sysrq_reset", nullptr);
  int err = input_register_handle(&state->handle);
  if (err) {
    pr_err("sysrq: Failed to register input sysrq handler, error %d\n", err);
    goto free;
  }
  err = input_open_device(&state->handle);
  if (err) {
    pr_err("sysrq: Failed to open input device, error %d\n", err);
    input_unregister_handle(&state->handle);
    goto free;
  }
  return 0;
free:
  kfree(state);
  return err;
}

static void sysrq_disconnect(struct input_handle *handle) {
  struct sysrq_state *state = (struct sysrq_state *)handle->priv;
  input_close_device(handle);
  // Waits for a replay that is already running, because it uses the handle and the state released
  // below.
  cancel_work_sync(&state->reinject_work);
  del_timer(&state->keyreset_timer);
  input_unregister_handle(handle);
  kfree(state);
}

// Keyboards: devices with key events and a left Alt key.
static_assert(KEY_LEFTALT_CODE / BITS_PER_LONG == 1);
static const struct input_device_id sysrq_ids[] = {
    {.flags = 0, .ev_bits = {BIT(INPUT_KEY)}, .key_bits = {0, BIT(KEY_LEFTALT_CODE % BITS_PER_LONG)}, .driver_info = 1},
    {},
};

static struct input_handler sysrq_handler;
// Records a successful registration, so that turning the keys off after a failed one does not
// unregister a handler that was never added.
static bool sysrq_handler_registered;

static void sysrq_register_handler(void) {
  sysrq_handler.filter = sysrq_filter;
  sysrq_handler.connect = sysrq_connect;
  sysrq_handler.disconnect = sysrq_disconnect;
  sysrq_handler.name = "sysrq";
  sysrq_handler.id_table = sysrq_ids;
  int err = input_register_handler(&sysrq_handler);
  if (err) pr_err("sysrq: Failed to register input handler, error %d", err);
  else sysrq_handler_registered = true;
}

static void sysrq_unregister_handler(void) {
  if (!sysrq_handler_registered) return;
  input_unregister_handler(&sysrq_handler);
  sysrq_handler_registered = false;
}

// Stores the new mask and adds or removes the keyboard filter only when the on/off state changes.
// Going from 1 to 0x40 keeps the filter, while going to 0 removes it.
int sysrq_toggle_support(int enable_mask) {
  bool was_on = sysrq_on();
  sysrq_enable_mask = enable_mask;
  if (was_on != sysrq_on() && !sysrq_always_enabled) {
    if (sysrq_on()) sysrq_register_handler();
    else sysrq_unregister_handler();
  }
  return 0;
}

// ---- parameters ---------------------------------------------------------------------------------------

// One key code of "sysrq.reset_seq": below 768; a change is noticed by the
// filters through the version.
static int sysrq_reset_seq_param_set(const char *val, const struct kernel_param *kp) {
  unsigned long v;
  int err = kstrtoul(val, 0, &v);
  if (err) return err;
  if (v >= SYSRQ_KEY_CODES) return -EINVAL;
  *(unsigned short *)kp->arg = (unsigned short)v;
  // Each state compares this with its own copy at its next event outside SysRq mode, so no list of
  // devices has to be walked here.
  sysrq_reset_seq_version++;
  return 0;
}
static const struct param_ops_table param_ops_sysrq_reset_seq = {0, sysrq_reset_seq_param_set, param_get_ushort,
                                                                 nullptr};
// Ties the array to its element setter: up to 20 codes, with the number given stored in
// sysrq_reset_seq_len.
static const struct kparam_array sysrq_reset_seq_array = {SYSRQ_RESET_MAX, sizeof(sysrq_reset_seq[0]),
                                                          &sysrq_reset_seq_len, &param_ops_sysrq_reset_seq,
                                                          sysrq_reset_seq};
__module_param_call(MODULE_PARAM_PREFIX, reset_seq, &param_array_ops, &sysrq_reset_seq_array, 0644, -1, 0);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// "kernel.sysrq": the enable mask.
static int sysrq_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int value = sysrq_mask();
  // The parser works on a copy of the entry that points to a local value. A write therefore
  // reaches the mask only through sysrq_toggle_support, which also registers or removes the
  // filter, and failed input changes nothing.
  struct sysctl_table copy = *entry;
  copy.data = &value;
  int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  return sysrq_toggle_support(value);
}
static struct sysctl_table sysrq_sysctls[] = {
    {.name = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .handler = sysrq_sysctl_handler},
    {},
};

// ---- /proc/sysrq-trigger ------------------------------------------------------------------------------

static ssize_t sysrq_trigger_write(struct file *, const char *buf, size_t count, loff_t *) {
  if (!count) return 0;
  char c;
  if (get_user(c, (const char __user *)buf)) return -EFAULT;
  // Only the first byte counts, and the mask is not consulted. Writing "s" and a newline runs 's'
  // once and reports 2 bytes, so the writer does not send the newline again as a second key.
  __handle_sysrq((u8)c, false);
  return (ssize_t)count;
}

static const struct proc_entry_ops sysrq_trigger_ops = {
    .proc_flags = 0,
    .proc_open = nullptr,
    .proc_read = nullptr,
    .proc_read_iter = nullptr,
    .proc_write = sysrq_trigger_write,
    .proc_lseek = nullptr,
    .proc_release = nullptr,
    .proc_poll = nullptr,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

// A missing proc file is logged but does not stop the rest, so the sysctl and the keyboard still
// work. The power-off key is in the table before the filter can deliver keys.
static int sysrq_init(void) {
  if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_ops))
    pr_err("sysrq: Failed to register proc interface\n");
  register_sysctl("kernel", sysrq_sysctls);
  register_sysrq_key('o', &op_poweroff);
  if (sysrq_on()) sysrq_register_handler();
  return 0;
}
device_initcall(sysrq_init);
