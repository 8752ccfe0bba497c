// The ACPI embedded controller: the byte-level transaction machine, run
// from the EC's GPE and from a guarded polling loop; the EC address-space
// handler; queries that run the matching _Qxx method; the boot EC from the
// ECDT or the namespace; the "ec" driver and its "acpi.ec_" parameters.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_ec.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/bitops.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/io.h"

#undef MODULE_PARAM_PREFIX
// Must be defined before moduleparam.h is included, so that the parameters below are named
// "acpi.ec_delay" and so on, not after this file.
#define MODULE_PARAM_PREFIX "acpi."
#include "nolvo/moduleparam.h"

// Milliseconds one attempt of a transaction may take. ec_poll makes five attempts, so the default
// gives up after about 2.5 seconds.
static unsigned int ec_delay = 500;
module_param(ec_delay, uint, 0644);
// Limit of _Qxx methods running at once. It is read once, when acpi_ec_init creates the query
// workqueue, so a later write to the parameter changes nothing.
static unsigned int ec_max_queries = 16;
module_param(ec_max_queries, uint, 0644);
// This value and ec_polling_guard are copied into an EC when its event handler is installed; until
// then the EC is busy-polled with no guard. Later writes do not reach an EC that is already set
// up.
static bool ec_busy_polling;
module_param(ec_busy_polling, bool, 0644);
// Microseconds to leave between the last port access and the next polled step, so that the
// interrupt gets a chance to move the transaction first.
static unsigned int ec_polling_guard = 550;
module_param(ec_polling_guard, uint, 0644);
// Number of interrupts without progress, within one transaction, after which the EC's events are
// masked and polling carries on alone.
static unsigned int ec_storm_threshold = 8;
module_param(ec_storm_threshold, uint, 0644);
static bool ec_freeze_events;
module_param(ec_freeze_events, bool, 0644);
static bool ec_no_wakeup;
module_param(ec_no_wakeup, bool, 0644);

// Says when a pending query counts as answered, so that a new event may be queued: once the query
// command is written ("status"), once its value is read ("query"), or at a status read after that
// ("event"). advance_transaction acts on it at each of these points.
unsigned int ec_event_clearing = ACPI_EC_EVT_TIMING_QUERY;

static int param_set_event_clearing(const char *val, const struct kernel_param *) {
  // Comparing only the length of the word lets a value written with a trailing newline through.
  // Anything unknown is refused and the mode in use stays.
  if (!strncmp(val, "status", 6)) {
    ec_event_clearing = ACPI_EC_EVT_TIMING_STATUS;
    pr_info("ACPI: EC: Assuming SCI_EVT clearing on EC_SC accesses\n");
  } else if (!strncmp(val, "query", 5)) {
    ec_event_clearing = ACPI_EC_EVT_TIMING_QUERY;
    pr_info("ACPI: EC: Assuming SCI_EVT clearing on QR_EC writes\n");
  } else if (!strncmp(val, "event", 5)) {
    ec_event_clearing = ACPI_EC_EVT_TIMING_EVENT;
    pr_info("ACPI: EC: Assuming SCI_EVT clearing on event reads\n");
  } else {
    return -EINVAL;
  }
  return 0;
}

static int param_get_event_clearing(char *buffer, const struct kernel_param *) {
  // The names are indexed by the ACPI_EC_EVT_TIMING_ values and must keep their order.
  static const char *const names[] = {"status", "query", "event"};
  return sprintf(buffer, "%s\n", ec_event_clearing < 3 ? names[ec_event_clearing] : "invalid");
}

static const struct param_ops_table param_ops_event_clearing = {0, param_set_event_clearing,
                                                                param_get_event_clearing, nullptr};
module_param_cb(ec_event_clearing, &param_ops_event_clearing, nullptr, 0644);

// The EC behind ec_read, ec_write and ec_transaction: the first one whose setup succeeded.
struct acpi_ec *first_ec;
// The EC found before the driver binds. acpi_ec_add takes it over instead of building a second one
// for the same ports, and acpi_ec_remove does not free it.
struct acpi_ec *boot_ec;
static bool boot_ec_is_ecdt;
static bool ec_clear_on_resume;   // quirk: clear stale events on start
static bool ec_correct_ecdt;      // quirk: the ECDT's ports are swapped
static bool ec_honor_dsdt_gpe;    // quirk: trust the namespace _GPE
static struct workqueue *ec_wq;        // "kec"
static struct workqueue *ec_query_wq;  // "kec_query"

static u8 port_in(u16 port) { return inb(port); }
static void port_out(u8 value, u16 port) { outb(value, port); }
static const struct acpi_ec_port_access port_access = {port_in, port_out};
// Port accesses go through this pointer, so the state machine does not depend on inb and outb
// directly.
const struct acpi_ec_port_access *acpi_ec_io = &port_access;

// One queued _Qxx run.
struct acpi_ec_query {
  // Its rdata points at value in this same allocation, so the structure must outlive the
  // transaction.
  struct transaction transaction;
  // The number the EC returned; 0 means it had no event.
  u8 value;
  struct work_item work;
  // Holds a reference of its own, so the handler stays valid even if it is taken off the list
  // before the work runs. acpi_ec_event_processor drops it.
  struct acpi_ec_query_handler *handler;
  struct acpi_ec *ec;
};

// ---- port accesses ------------------------------------------------------------

static u8 acpi_ec_read_status(struct acpi_ec *ec) { return acpi_ec_io->in((u16)ec->command_addr); }

static u8 acpi_ec_read_data(struct acpi_ec *ec) {
  u8 x = acpi_ec_io->in((u16)ec->data_addr);
  // ec_guard measures its wait from the last data or command access. Status reads leave the
  // timestamp alone, otherwise polling would keep pushing the guard forward.
  ec->timestamp = jiffies;
  return x;
}

static void acpi_ec_write_cmd(struct acpi_ec *ec, u8 command) {
  acpi_ec_io->out(command, (u16)ec->command_addr);
  ec->timestamp = jiffies;
}

static void acpi_ec_write_data(struct acpi_ec *ec, u8 data) {
  acpi_ec_io->out(data, (u16)ec->data_addr);
  ec->timestamp = jiffies;
}

// ---- state ----------------------------------------------------------------------

static bool acpi_ec_started(struct acpi_ec *ec) {
  return test_bit(EC_FLAGS_STARTED, &ec->flags) && !test_bit(EC_FLAGS_STOPPED, &ec->flags);
}

static bool acpi_ec_event_enabled(struct acpi_ec *ec) {
  if (!test_bit(EC_FLAGS_QUERY_ENABLED, &ec->flags)) return false;
  // "acpi.ec_freeze_events" keeps events until the EC is fully stopped;
  // without it they end when the stop begins.
  return ec_freeze_events ? test_bit(EC_FLAGS_STARTED, &ec->flags) : acpi_ec_started(ec);
}

static bool acpi_ec_stopped(struct acpi_ec *ec) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  // A count of 1 is the driver's own reference from acpi_ec_start, so no transaction is in flight
  // any more.
  bool r = ec->reference_count == 1;
  spin_unlock_irqrestore(&ec->lock, flags);
  return r;
}

static void acpi_ec_enable_gpe(struct acpi_ec *ec, bool open);

static void acpi_ec_submit_request(struct acpi_ec *ec) {
  // The caller holds ec->lock. acpi_ec_start takes the first reference and each transaction one
  // more: 1 when idle, 2 during a transaction. The GPE is enabled on the step from 0 to 1,
  // provided its handler is installed.
  ec->reference_count++;
  if (test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags) && ec->gpe >= 0 && ec->reference_count == 1)
    acpi_ec_enable_gpe(ec, true);
}

static void acpi_ec_complete_request(struct acpi_ec *ec) {
  bool flushed = false;
  // The mirror of acpi_ec_submit_request, also under ec->lock. Falling to 0 disables the GPE;
  // falling to 1 wakes acpi_ec_stop, which waits for the last transaction to end.
  ec->reference_count--;
  if (test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags) && ec->gpe >= 0 && ec->reference_count == 0)
    acpi_disable_gpe(nullptr, (u32)ec->gpe);
  flushed = ec->reference_count == 1;
  if (flushed) wake_up(&ec->wait);
}

static void advance_transaction(struct acpi_ec *ec, bool interrupt);

static void acpi_ec_enable_gpe(struct acpi_ec *ec, bool open) {
  // The caller holds ec->lock, which advance_transaction below relies on. Enabling comes before
  // the status check, so an event arriving in between is not missed.
  acpi_enable_gpe(nullptr, (u32)ec->gpe);
  u32 status = 0;
  // A GPE already raised is handled at once.
  if (open && !acpi_get_gpe_status(nullptr, (u32)ec->gpe, &status) && (status & ACPI_EVENT_FLAG_STATUS_SET))
    advance_transaction(ec, false);
}

static void acpi_ec_mask_events(struct acpi_ec *ec) {
  // The flag makes repeated calls harmless. It matters for the IRQ, because disable_irq_nosync
  // nests: two disables would need two enables.
  if (test_bit(EC_FLAGS_EVENTS_MASKED, &ec->flags)) return;
  if (ec->gpe >= 0) acpi_set_gpe(nullptr, (u32)ec->gpe, ACPI_GPE_DISABLE);
  else if (ec->irq >= 0) disable_irq_nosync((unsigned int)ec->irq);
  set_bit(EC_FLAGS_EVENTS_MASKED, &ec->flags);
}

static void acpi_ec_unmask_events(struct acpi_ec *ec) {
  if (!test_bit(EC_FLAGS_EVENTS_MASKED, &ec->flags)) return;
  // Undoes exactly one acpi_ec_mask_events, and does nothing if the events are not masked.
  clear_bit(EC_FLAGS_EVENTS_MASKED, &ec->flags);
  if (ec->gpe >= 0) acpi_set_gpe(nullptr, (u32)ec->gpe, ACPI_GPE_ENABLE);
  else if (ec->irq >= 0) enable_irq((unsigned int)ec->irq);
}

static void acpi_ec_complete_query(struct acpi_ec *ec) {
  clear_bit(EC_FLAGS_QUERY_GUARDING, &ec->flags);
  // Clearing the pending bit allows the next SCI_EVT to queue work again. Events are unmasked only
  // if a query was really pending, so a call without one changes nothing there.
  if (test_and_clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) acpi_ec_unmask_events(ec);
}

static void acpi_ec_submit_query(struct acpi_ec *ec) {
  // Events are masked first, because the EC keeps SCI_EVT raised until the query is served.
  // acpi_ec_complete_query unmasks them.
  acpi_ec_mask_events(ec);
  if (!acpi_ec_event_enabled(ec)) return;
  // The pending bit lets several status reads that see the same event queue one query. The
  // counters are balanced in acpi_ec_event_handler.
  if (!test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) {
    ec->nr_pending_queries++;
    ec->events_in_progress++;
    queue_work(ec_wq, &ec->work);
  }
}

// Event guarding: in "event" clearing mode, while a query is pending and
// the current transaction is not the query itself.
static bool acpi_ec_guard_event(struct acpi_ec *ec) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  // The query itself is exempt, since holding it back would keep the event pending for good.
  bool guarded = ec_event_clearing == ACPI_EC_EVT_TIMING_EVENT && test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags) &&
                 (!ec->curr || ec->curr->command != ACPI_EC_COMMAND_QUERY);
  spin_unlock_irqrestore(&ec->lock, flags);
  return guarded;
}

static bool ec_transaction_flag(struct acpi_ec *ec, u8 flag) {
  unsigned long flags;
  // The lock keeps curr from being cleared, and its transaction from going away, between the test
  // and the read of its flags.
  spin_lock_irqsave(&ec->lock, flags);
  bool r = ec->curr && (ec->curr->flags & flag);
  spin_unlock_irqrestore(&ec->lock, flags);
  return r;
}

static bool ec_transaction_completed(struct acpi_ec *ec) { return ec_transaction_flag(ec, ACPI_EC_COMMAND_COMPLETE); }

// One step of the state machine, with interrupts disabled.
static void advance_transaction(struct acpi_ec *ec, bool interrupt) {
  // Cleared before the status is read. An event raised after the read then latches the GPE anew
  // and is not lost.
  if (ec->gpe >= 0) acpi_clear_gpe(nullptr, (u32)ec->gpe);
  u8 status = acpi_ec_read_status(ec);
  struct transaction *t = ec->curr;
  bool progress = true, wakeup = false;
  // Only in "event" mode: while no command is under way, this status read ends a query whose value
  // was read earlier (guarding), so an SCI_EVT still set below counts as a new event.
  if (!t || !(t->flags & ACPI_EC_COMMAND_POLL)) {
    if (ec_event_clearing == ACPI_EC_EVT_TIMING_EVENT &&
        (!test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags) || test_bit(EC_FLAGS_QUERY_GUARDING, &ec->flags)))
      acpi_ec_complete_query(ec);
  }
  if (!t) goto out;
  if (!(t->flags & ACPI_EC_COMMAND_POLL)) {
    // A full input buffer means the EC has not taken the previous byte, so nothing may be written
    // yet. The command is tried again at the next step.
    if (status & ACPI_EC_FLAG_IBF) {
      progress = false;
    } else {
      acpi_ec_write_cmd(ec, t->command);
      // From here on the command counts as sent: later steps move data bytes, and ec_guard starts
      // to wait between them.
      t->flags |= ACPI_EC_COMMAND_POLL;
      if (t->command == ACPI_EC_COMMAND_QUERY && ec_event_clearing == ACPI_EC_EVT_TIMING_STATUS)
        acpi_ec_complete_query(ec);
    }
  } else if (t->wi < t->wlen) {
    // One step moves at most one byte. Reading a register takes three steps with progress: the
    // command, the address, then the data, which also completes the transaction.
    if (status & ACPI_EC_FLAG_IBF) progress = false;
    else acpi_ec_write_data(ec, t->wdata[t->wi++]);
  } else if (t->ri < t->rlen) {
    if (!(status & ACPI_EC_FLAG_OBF)) {
      progress = false;
    } else {
      t->rdata[t->ri++] = acpi_ec_read_data(ec);
      // The last byte read ends the transaction, and no further step is needed.
      if (t->ri == t->rlen) {
        t->flags |= ACPI_EC_COMMAND_COMPLETE;
        wakeup = true;
        if (t->command == ACPI_EC_COMMAND_QUERY) {
          if (ec_event_clearing == ACPI_EC_EVT_TIMING_QUERY) acpi_ec_complete_query(ec);
          else if (ec_event_clearing == ACPI_EC_EVT_TIMING_EVENT) set_bit(EC_FLAGS_QUERY_GUARDING, &ec->flags);
        }
      }
    }
  } else if (!(t->flags & ACPI_EC_COMMAND_COMPLETE)) {
    // Reached when there are no bytes to read. The transaction is complete only once the EC has
    // emptied its input buffer, so a register write takes four steps: command, address, value and
    // this one.
    if (status & ACPI_EC_FLAG_IBF) {
      progress = false;
    } else {
      t->flags |= ACPI_EC_COMMAND_COMPLETE;
      wakeup = true;
    }
  }
  // Interrupts that move nothing along: a storm masks the EC's events
  // until the transaction ends.
  if (!progress && !(status & ACPI_EC_FLAG_SCI) && interrupt) {
    // The count stops at the threshold, which lets acpi_ec_transaction_unlocked recognize a storm
    // by equality. With the default, the eighth fruitless interrupt masks the events. t is not
    // null here, since the case without a transaction has left already.
    if (t->irq_count < ec_storm_threshold) t->irq_count++;
    if (t->irq_count == ec_storm_threshold) acpi_ec_mask_events(ec);
  }
out:
  // Checked at each step, with or without a transaction, so an event noticed while other work is
  // polled gets its query too.
  if (status & ACPI_EC_FLAG_SCI) acpi_ec_submit_query(ec);
  // A polling caller needs no wake-up, because its next ec_guard call sees the completed flag.
  if (wakeup && interrupt) wake_up(&ec->wait);
}

static void start_transaction(struct transaction *t) {
  t->irq_count = 0;
  // Also used for a retry, which repeats the transaction from the command byte on, whatever was
  // already sent or received.
  t->wi = t->ri = 0;
  t->flags = 0;
}

// Waits out the polling guard: 0 when the transaction completed, -ETIME
// when the guard passed (or, before the command is sent and without event
// guarding, at once).
static int ec_guard(struct acpi_ec *ec) {
  unsigned long guard = __usecs_to_jiffies(ec->polling_guard);
  // The time counts from the last port access, not from now, so a guard that has partly passed is
  // not waited out in full again. The loop body still runs once when the time is already over.
  unsigned long timeout = ec->timestamp + guard;
  do {
    if (ec->busy_polling) {
      if (ec_transaction_completed(ec)) return 0;
      __udelay(jiffies_to_usecs(guard));
    } else {
      // Before the command is sent there is nothing to wait for, so the caller may take its step
      // at once. The exception is a pending event that has to settle first.
      if (!ec_transaction_flag(ec, ACPI_EC_COMMAND_POLL) && !acpi_ec_guard_event(ec)) break;
      // Sleeps until an interrupt completes the transaction or the guard runs out, so this must
      // not be called with a spinlock held.
      if (wait_event_timeout(ec->wait, ec_transaction_completed(ec), (long)guard)) return 0;
    }
  } while (time_before(jiffies, timeout));
  return -ETIME;
}

static int ec_poll(struct acpi_ec *ec) {
  unsigned long flags;
  for (int repeat = 5; repeat--;) {
    unsigned long delay = jiffies + __msecs_to_jiffies(ec_delay);
    do {
      // Completion is noticed here, whether the last step came from the interrupt or from this
      // loop. Otherwise the guard has passed and the loop takes a step itself.
      if (!ec_guard(ec)) return 0;
      spin_lock_irqsave(&ec->lock, flags);
      advance_transaction(ec, false);
      spin_unlock_irqrestore(&ec->lock, flags);
    } while (time_before(jiffies, delay));
    pr_debug("ACPI: EC: controller reset, restart transaction\n");
    spin_lock_irqsave(&ec->lock, flags);
    // No answer within ec_delay: the transaction starts over. After the fifth attempt the result
    // is -ETIME.
    start_transaction(ec->curr);
    spin_unlock_irqrestore(&ec->lock, flags);
  }
  return -ETIME;
}

static int acpi_ec_transaction_unlocked(struct acpi_ec *ec, struct transaction *t) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  // Tested under the lock that acpi_ec_stop holds when it sets the stopped bit. A transaction is
  // therefore either refused, or counted before the stop begins to wait.
  if (!acpi_ec_started(ec)) {
    spin_unlock_irqrestore(&ec->lock, flags);
    return -EINVAL;
  }
  acpi_ec_submit_request(ec);
  ec->curr = t;
  start_transaction(t);
  spin_unlock_irqrestore(&ec->lock, flags);
  int ret = ec_poll(ec);
  spin_lock_irqsave(&ec->lock, flags);
  // A count at the threshold says that a storm masked the events during this transaction, so they
  // come back now.
  if (t->irq_count == ec_storm_threshold) acpi_ec_unmask_events(ec);
  // Cleared under the lock, so that an interrupt no longer touches t, which belongs to the caller
  // and may be on its stack.
  ec->curr = nullptr;
  acpi_ec_complete_request(ec);
  spin_unlock_irqrestore(&ec->lock, flags);
  return ret;
}

static int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t) {
  if (!ec || (t->wlen && !t->wdata) || (t->rlen && !t->rdata)) return -EINVAL;
  // A failed transaction leaves zeros, or the bytes received so far, instead of whatever the
  // caller's buffer held.
  if (t->rdata) memset(t->rdata, 0, t->rlen);
  // The mutex allows one transaction at a time, since ec->curr has room for one. The global lock
  // is taken inside it and only by ECs that ask for it; not getting it within 1000 ms gives
  // -ENODEV.
  mutex_lock(&ec->mutex);
  u32 glk = 0;
  int status;
  if (ec->global_lock && acpi_acquire_global_lock(1000, &glk)) {
    status = -ENODEV;
  } else {
    status = acpi_ec_transaction_unlocked(ec, t);
    if (ec->global_lock) acpi_release_global_lock(glk);
  }
  mutex_unlock(&ec->mutex);
  return status;
}

static int acpi_ec_burst_enable(struct acpi_ec *ec) {
  // The EC answers the burst command with one byte. It has to be read to complete the transaction,
  // but its value is not used.
  u8 d;
  struct transaction t = {nullptr, &d, 0, ACPI_EC_BURST_ENABLE, 0, 0, 0, 1, 0};
  return acpi_ec_transaction(ec, &t);
}

static int acpi_ec_burst_disable(struct acpi_ec *ec) {
  struct transaction t = {nullptr, nullptr, 0, ACPI_EC_BURST_DISABLE, 0, 0, 0, 0, 0};
  // The EC can leave burst mode by itself, so the command is sent only while the status still
  // shows the mode.
  return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

static int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data) {
  u8 b = address;
  struct transaction t = {&b, data, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
  return acpi_ec_transaction(ec, &t);
}

static int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data) {
  // The order is fixed by the write command: the address goes out first, the value second.
  u8 wdata[2] = {address, data};
  struct transaction t = {wdata, nullptr, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, 0};
  return acpi_ec_transaction(ec, &t);
}

// ---- exported operations -----------------------------------------------------------

int ec_read(u8 addr, u8 *val) {
  if (!first_ec) return -ENODEV;
  // Reading into a local leaves *val alone on failure. val may be null when just the result code
  // matters.
  u8 temp = 0;
  int err = acpi_ec_read(first_ec, addr, &temp);
  if (!err && val) *val = temp;
  return err;
}

int ec_write(u8 addr, u8 val) {
  if (!first_ec) return -ENODEV;
  return acpi_ec_write(first_ec, addr, val);
}

int ec_transaction(u8 command, const u8 *wdata, unsigned int wdata_len, u8 *rdata, unsigned int rdata_len) {
  if (!first_ec) return -ENODEV;
  // The lengths are stored in eight bits; 256 would turn into 0, so it is refused.
  if (wdata_len > 0xff || rdata_len > 0xff) return -EINVAL;
  struct transaction t = {wdata, rdata, 0, command, 0, 0, (u8)wdata_len, (u8)rdata_len, 0};
  return acpi_ec_transaction(first_ec, &t);
}

acpi_handle ec_get_handle(void) { return first_ec ? first_ec->handle : nullptr; }

// ---- start and stop ----------------------------------------------------------------

static void acpi_ec_start(struct acpi_ec *ec, bool resuming) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  // The bit makes a second start harmless: ec_install_handlers calls this again when the device of
  // a running boot EC binds, and no second reference may be taken then.
  if (!test_and_set_bit(EC_FLAGS_STARTED, &ec->flags)) {
    // The driver's reference (the GPE is enabled with it); a resume keeps the one it had.
    if (!resuming) acpi_ec_submit_request(ec);
    pr_info("ACPI: EC: EC started\n");
  }
  spin_unlock_irqrestore(&ec->lock, flags);
}

static void acpi_ec_disable_event(struct acpi_ec *ec) {
  if (test_and_clear_bit(EC_FLAGS_QUERY_ENABLED, &ec->flags)) pr_info("ACPI: EC: event blocked\n");
}

// Stops an EC and waits for its running transaction. On suspend the driver's reference is kept;
// otherwise it is dropped, the count falls to 0 and the GPE is disabled. An EC that is not started
// is left as it is.
static void acpi_ec_stop(struct acpi_ec *ec, bool suspending) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  if (acpi_ec_started(ec)) {
    // From here acpi_ec_started is false, so new transactions are refused while those already
    // counted can finish.
    set_bit(EC_FLAGS_STOPPED, &ec->flags);
    spin_unlock_irqrestore(&ec->lock, flags);
    // The lock has to be free during the wait, because the transactions need it to finish.
    wait_event(ec->wait, acpi_ec_stopped(ec));
    spin_lock_irqsave(&ec->lock, flags);
    if (!suspending) acpi_ec_complete_request(ec);
    else if (!ec_freeze_events) acpi_ec_disable_event(ec);
    clear_bit(EC_FLAGS_STARTED, &ec->flags);
    clear_bit(EC_FLAGS_STOPPED, &ec->flags);
    pr_info("ACPI: EC: EC stopped\n");
  }
  spin_unlock_irqrestore(&ec->lock, flags);
}

void acpi_ec_block_transactions(void) {
  struct acpi_ec *ec = first_ec;
  if (!ec) return;
  // Each transaction holds the mutex from start to end, so once it is obtained none is running and
  // the stop has nothing to wait for.
  mutex_lock(&ec->mutex);
  acpi_ec_stop(ec, true);
  mutex_unlock(&ec->mutex);
}

void acpi_ec_unblock_transactions(void) {
  // Starts the EC as a resume, which matches the suspending stop: that one kept the driver's
  // reference, so none is added.
  if (first_ec) acpi_ec_start(first_ec, true);
}

// ---- queries -------------------------------------------------------------------------

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func,
                              void *data) {
  struct acpi_ec_query_handler *h = (struct acpi_ec_query_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->query_bit = query_bit;
  h->handle = handle;
  h->func = func;
  h->data = data;
  // This first reference belongs to the list; each queued run takes another.
  atomic_set(&h->refs, 1);
  mutex_lock(&ec->mutex);
  // Several handlers may have the same query_bit. New ones go to the end and acpi_ec_query takes
  // the first match, so the earliest one added wins.
  list_add_tail(&h->node, &ec->list);
  mutex_unlock(&ec->mutex);
  return 0;
}

static void acpi_ec_put_query_handler(struct acpi_ec_query_handler *h) {
  if (atomic_dec_and_test(&h->refs)) kfree(h);
}

// Handlers are unlinked under the mutex and released after it. A run that is already queued has
// its own reference, so its handler is freed only when that run ends.
static void acpi_ec_remove_query_handlers(struct acpi_ec *ec, bool remove_all, u8 query_bit) {
  struct list_head gone;
  INIT_LIST_HEAD(&gone);
  struct acpi_ec_query_handler *h, *tmp;
  mutex_lock(&ec->mutex);
  list_for_each_entry_safe(h, tmp, &ec->list, node) {
    if (remove_all || h->query_bit == query_bit) {
      list_del(&h->node);
      // The handler's own list node is used again, so collecting the handlers needs no memory and
      // cannot fail.
      list_add(&h->node, &gone);
    }
  }
  mutex_unlock(&ec->mutex);
  list_for_each_entry_safe(h, tmp, &gone, node) acpi_ec_put_query_handler(h);
}

// Removes every handler with this query_bit, including one that stands for the firmware's _Qxx
// method.
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit) { acpi_ec_remove_query_handlers(ec, false, query_bit); }

static void acpi_ec_event_processor(struct work_item *work) {
  struct acpi_ec_query *q = container_of(work, struct acpi_ec_query, work);
  struct acpi_ec_query_handler *h = q->handler;
  struct acpi_ec *ec = q->ec;
  // A function given by a driver comes before a method. Handlers for _Qxx methods have no
  // function, so the method is evaluated.
  if (h->func) h->func(h->data);
  else if (h->handle) acpi_evaluate_object(h->handle, nullptr, nullptr, nullptr);
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  ec->queries_in_progress--;
  spin_unlock_irqrestore(&ec->lock, flags);
  // The reference taken in acpi_ec_query is dropped after the handler has run. The query frees
  // itself, as nothing else keeps a pointer to it.
  acpi_ec_put_query_handler(h);
  kfree(q);
}

// Asks the EC for one event and queues its handler. -ENODATA covers two cases that *data tells
// apart: 0 means no event, any other value an event without a handler.
static int acpi_ec_query(struct acpi_ec *ec, u8 *data) {
  struct acpi_ec_query *q = (struct acpi_ec_query *)kzalloc(sizeof(*q), GFP_KERNEL);
  if (!q) return -ENOMEM;
  q->transaction.command = ACPI_EC_COMMAND_QUERY;
  q->transaction.rdata = &q->value;
  q->transaction.rlen = 1;
  q->ec = ec;
  int result = acpi_ec_transaction(ec, &q->transaction);
  if (!result && !q->value) result = -ENODATA;  // no event
  if (!result) {
    result = -ENODATA;
    struct acpi_ec_query_handler *h;
    // The transaction has released the mutex again, so taking it here cannot deadlock.
    mutex_lock(&ec->mutex);
    list_for_each_entry(h, &ec->list, node) {
      if (h->query_bit == q->value) {
        // The reference is taken while the mutex still protects the list; afterwards a removal
        // could free the handler.
        atomic_inc(&h->refs);
        q->handler = h;
        result = 0;
        break;
      }
    }
    mutex_unlock(&ec->mutex);
  }
  if (data) *data = q->value;
  if (result) {
    kfree(q);
    return result;
  }
  INIT_WORK(&q->work, acpi_ec_event_processor);
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  ec->queries_in_progress++;
  spin_unlock_irqrestore(&ec->lock, flags);
  // The method runs on a queue of its own because it may be slow and may access the EC itself. The
  // ordered event queue is thus free to ask for the next event.
  queue_work(ec_query_wq, &q->work);
  return 0;
}

static void acpi_ec_event_handler(struct work_item *work) {
  struct acpi_ec *ec = container_of(work, struct acpi_ec, work);
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  while (ec->nr_pending_queries) {
    // The query takes a mutex and sleeps, so the spinlock is dropped around it and the count is
    // read again afterwards.
    spin_unlock_irqrestore(&ec->lock, flags);
    acpi_ec_query(ec, nullptr);
    spin_lock_irqsave(&ec->lock, flags);
    // Counted down whatever the result, so a query that fails does not keep the loop going.
    ec->nr_pending_queries--;
    if (!ec->nr_pending_queries &&
        (ec_event_clearing == ACPI_EC_EVT_TIMING_STATUS || ec_event_clearing == ACPI_EC_EVT_TIMING_QUERY))
      acpi_ec_complete_query(ec);
  }
  spin_unlock_irqrestore(&ec->lock, flags);
  // "event" clearing: the status read after the guard tells whether the event is gone.
  if (ec_event_clearing == ACPI_EC_EVT_TIMING_EVENT && ec_guard(ec)) {
    spin_lock_irqsave(&ec->lock, flags);
    // A running transaction reads the status in its own steps. Only an idle EC needs this extra
    // step to end the query and to see whether another event waits.
    if (!ec->curr) advance_transaction(ec, false);
    spin_unlock_irqrestore(&ec->lock, flags);
  }
  spin_lock_irqsave(&ec->lock, flags);
  ec->events_in_progress--;
  spin_unlock_irqrestore(&ec->lock, flags);
}

void acpi_ec_flush_work(void) {
  // The event queue comes first because its work puts items on the query queue; the other way
  // round, some could be left.
  if (ec_wq) flush_workqueue(ec_wq);
  if (ec_query_wq) flush_workqueue(ec_query_wq);
}

u32 acpi_ec_gpe_handler(acpi_handle, u32, void *data) {
  struct acpi_ec *ec = (struct acpi_ec *)data;
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  advance_transaction(ec, true);
  spin_unlock_irqrestore(&ec->lock, flags);
  return ACPI_INTERRUPT_HANDLED;
}

// The GPIO interrupt of an EC without a GPE: the same step as the GPE's.
static irqreturn_t acpi_ec_irq_handler(int, void *data) {
  struct acpi_ec *ec = (struct acpi_ec *)data;
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  advance_transaction(ec, true);
  spin_unlock_irqrestore(&ec->lock, flags);
  return IRQ_CLAIMED;
}

// ---- the address-space handler ------------------------------------------------------

static acpi_status acpi_ec_space_handler(u32 function, u64 address, u32 bits, u64 *value64, void *handler_context,
                                         void *) {
  struct acpi_ec *ec = (struct acpi_ec *)handler_context;
  // An access may end at the last byte but not beyond it: 16 bits at 0xfe end at 0x100 and pass,
  // 32 bits there end at 0x102 and are refused. The first test below also keeps the sum from
  // overflowing.
  u32 bytes = bits / 8;
  // The register space has 256 bytes: an access running past its end would
  // wrap to address 0.
  if (address > 0xff || address + bytes > 0x100 || !value64 || !ec || function > ACPI_WRITE)
    return AE_BAD_PARAMETER;
  // The value is handled byte by byte, the lowest address at the lowest byte in memory. A read
  // changes only the bytes it covers.
  u8 *value = (u8 *)value64;
  // Burst mode is worth its own command for accesses of several bytes, where it keeps the EC
  // attentive between them. Its result is ignored, as the access works without it.
  bool burst = ec->busy_polling || bits > 8;
  if (burst) acpi_ec_burst_enable(ec);
  int result = 0;
  // The first failing byte ends the access, so a longer write may have been carried out in part.
  for (u32 i = 0; i < bytes && !result; i++, address++, value++)
    result = function == ACPI_READ ? acpi_ec_read(ec, (u8)address, value) : acpi_ec_write(ec, (u8)address, *value);
  if (burst) acpi_ec_burst_disable(ec);
  switch (result) {
  // The EC was not started or is stopping. The next two cases are a global lock that was not
  // obtained and a transaction that ran out of time.
  case -EINVAL: return AE_BAD_PARAMETER;
  case -ENODEV: return AE_NOT_FOUND;
  case -ETIME: return AE_TIME;
  default: return AE_OK;
  }
}

// ---- installing handlers ------------------------------------------------------------

static acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32, void *context, void **) {
  struct acpi_ec *ec = (struct acpi_ec *)context;
  char name[4];
  // A namespace name is four characters without a terminator, so it is copied and looked at by
  // index.
  memcpy(name, &handle->name, 4);
  // AE_OK lets the walk go on to the next method.
  if (name[0] != '_' || name[1] != 'Q') return AE_OK;
  // "_Q%x": the hexadecimal digits that follow.
  u32 value = 0, digits = 0;
  for (int i = 2; i < 4; i++) {
    char c = name[i];
    u32 d;
    if (c >= '0' && c <= '9') d = (u32)(c - '0');
    else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
    else break;
    // For "_Q1A" value goes from 1 to 0x1a. A name with one digit is padded with an underscore,
    // which ends the loop, so "_Q5_" gives 5.
    value = value << 4 | d;
    digits++;
  }
  if (digits) acpi_ec_add_query_handler(ec, (u8)value, handle, nullptr, nullptr);
  return AE_OK;
}

static void acpi_ec_enable_event(struct acpi_ec *ec) {
  unsigned long flags;
  spin_lock_irqsave(&ec->lock, flags);
  if (acpi_ec_started(ec)) {
    if (!test_and_set_bit(EC_FLAGS_QUERY_ENABLED, &ec->flags)) pr_info("ACPI: EC: event unblocked\n");
    // An event raised before queries were enabled gives no new interrupt. This step reads the
    // status and queues its query.
    advance_transaction(ec, false);
  }
  spin_unlock_irqrestore(&ec->lock, flags);
  if (!ec_clear_on_resume) return;
  // Stale events are drained until the EC answers 0 (no event left), or
  // until a query cannot be run at all.  A value no handler takes was
  // still taken off the EC: it counts as cleared and the next is asked for.
  int i;
  // The limit keeps an EC that goes on reporting events from holding up the start for ever.
  for (i = 0; i < 100; i++) {
    u8 value = 0;
    int r = acpi_ec_query(ec, &value);
    if (r && !(r == -ENODATA && value)) break;
  }
  if (i == 100) pr_warn("ACPI: EC: Warning: Maximum of %d stale EC events cleared\n", 100);
  else pr_info("ACPI: EC: %d stale EC events cleared\n", i);
}

// Can run twice for one EC: early without a device, then with it. Each part is guarded by its own
// flag, so the second call adds just what is missing.
static int ec_install_handlers(struct acpi_ec *ec, struct acpi_device *device) {
  acpi_ec_start(ec, false);
  if (!test_bit(EC_FLAGS_EC_HANDLER_INSTALLED, &ec->flags)) {
    // Until an event handler is in place the EC is polled at once.
    ec->busy_polling = true;
    ec->polling_guard = 0;
    pr_info("ACPI: EC: interrupt blocked\n");
    if (acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler, nullptr, ec)) {
      // Undoes the start above, so the caller may free the EC after this failure.
      acpi_ec_stop(ec, false);
      return -ENODEV;
    }
    set_bit(EC_FLAGS_EC_HANDLER_INSTALLED, &ec->flags);
  }
  // Before the device is known just the address-space handler is in place, which is enough for
  // firmware to access the EC by polling.
  if (!device) return 0;
  if (ec->gpe < 0 && ec->irq < 0) {
    // The device's first GpioInt; without one the EC stays polled.
    int irq = acpi_dev_gpio_irq_get_by(device, nullptr, 0);
    // The GPIO controller is not ready yet. The error goes back so that the probe can be repeated;
    // other errors leave the EC polled.
    if (irq == -EPROBE_DEFER) return -EPROBE_DEFER;
    if (irq >= 0) ec->irq = irq;
  }
  if (!test_bit(EC_FLAGS_QUERY_METHODS_INSTALLED, &ec->flags)) {
    // Depth 1 visits just the methods directly below the EC.
    acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, nullptr, ec, nullptr);
    set_bit(EC_FLAGS_QUERY_METHODS_INSTALLED, &ec->flags);
  }
  if (!test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags) && (ec->gpe >= 0 || ec->irq >= 0)) {
    int ret = ec->gpe >= 0 ? (int)acpi_install_gpe_raw_handler(nullptr, (u32)ec->gpe, ACPI_GPE_EDGE_TRIGGERED,
                                                               acpi_ec_gpe_handler, ec)
                           : request_irq((unsigned int)ec->irq, acpi_ec_irq_handler, IRQ_REQ_SHARED, "ACPI EC", ec);
    // Failing to install the handler is not an error: the EC stays in the polling mode set above.
    if (!ret) {
      unsigned long flags;
      spin_lock_irqsave(&ec->lock, flags);
      set_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags);
      // The driver's reference was taken before this handler existed, so acpi_ec_submit_request
      // did not enable the GPE then. It is done now, under the same lock.
      if (ec->gpe >= 0 && test_bit(EC_FLAGS_STARTED, &ec->flags) && ec->reference_count >= 1)
        acpi_ec_enable_gpe(ec, true);
      ec->busy_polling = ec_busy_polling;
      ec->polling_guard = ec_polling_guard;
      spin_unlock_irqrestore(&ec->lock, flags);
      pr_info("ACPI: EC: interrupt unblocked\n");
    }
  }
  acpi_ec_enable_event(ec);
  return 0;
}

static int acpi_ec_setup(struct acpi_ec *ec, struct acpi_device *device) {
  int ret = ec_install_handlers(ec, device);
  if (ret) return ret;
  // Set after the handlers are in place, so ec_read and the like do not find an EC that failed to
  // set up.
  if (!first_ec) first_ec = ec;
  pr_info("ACPI: EC: EC_CMD/EC_SC=0x%lx, EC_DATA=0x%lx\n", ec->command_addr, ec->data_addr);
  if (test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags)) {
    if (ec->gpe >= 0) pr_info("ACPI: EC: GPE=0x%x\n", (unsigned int)ec->gpe);
    else pr_info("ACPI: EC: IRQ=%d\n", ec->irq);
  }
  return 0;
}

static void ec_remove_handlers(struct acpi_ec *ec) {
  // Firmware accesses are cut off first, then transactions are stopped, and the interrupt goes
  // last because a transaction in flight may still depend on it.
  if (test_bit(EC_FLAGS_EC_HANDLER_INSTALLED, &ec->flags)) {
    if (acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler))
      pr_err("ACPI: EC: failed to remove space handler\n");
    clear_bit(EC_FLAGS_EC_HANDLER_INSTALLED, &ec->flags);
  }
  acpi_ec_stop(ec, false);
  if (test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags)) {
    if (ec->gpe >= 0 && acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler))
      pr_err("ACPI: EC: failed to remove gpe handler\n");
    else if (ec->gpe < 0 && ec->irq >= 0)
      free_irq((unsigned int)ec->irq, ec);
    clear_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags);
  }
  // Every handler goes, the _Qxx methods' and those other drivers added.
  acpi_ec_remove_query_handlers(ec, true, 0);
  clear_bit(EC_FLAGS_QUERY_METHODS_INSTALLED, &ec->flags);
}

// ---- finding ECs -----------------------------------------------------------------------

static struct acpi_ec *acpi_ec_alloc(void) {
  struct acpi_ec *ec = (struct acpi_ec *)kzalloc(sizeof(*ec), GFP_KERNEL);
  if (!ec) return nullptr;
  mutex_init(&ec->mutex);
  init_waitqueue_head(&ec->wait);
  INIT_LIST_HEAD(&ec->list);
  spin_lock_init(&ec->lock);
  INIT_WORK(&ec->work, acpi_ec_event_handler);
  ec->timestamp = jiffies;
  // Polling with no guard is the starting mode, as there is no interrupt handler yet to move
  // transactions along.
  ec->busy_polling = true;
  ec->polling_guard = 0;
  // -1 stands for none, since 0 is a valid GPE number. The same holds for irq.
  ec->gpe = -1;
  ec->irq = -1;
  return ec;
}

static acpi_status ec_parse_io_ports(struct acpi_resource *res, void *context) {
  struct acpi_ec *ec = (struct acpi_ec *)context;
  if (res->type != ACPI_RESOURCE_TYPE_IO) return AE_OK;
  // The data port comes first, the command port second.
  if (!ec->data_addr) ec->data_addr = res->data.io.minimum;
  else if (!ec->command_addr) ec->command_addr = res->data.io.minimum;
  else return AE_CTRL_TERMINATE;
  return AE_OK;
}

static acpi_status ec_parse_device(acpi_handle handle, u32, void *context, void **) {
  struct acpi_ec *ec = (struct acpi_ec *)context;
  // The same structure is tried on one device after another, so ports left by a rejected one must
  // not mix with the next.
  ec->data_addr = ec->command_addr = 0;
  acpi_status s = acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, ec);
  if (s || !ec->data_addr || !ec->command_addr) return AE_OK;  // not this one
  u64 v;
  if (!acpi_evaluate_integer(handle, "_GPE", nullptr, &v)) ec->gpe = (int)v;
  // The global lock is needed only if _GLK exists and returns a value other than zero.
  ec->global_lock = !acpi_evaluate_integer(handle, "_GLK", nullptr, &v) && v;
  // Set only for a usable device. Callers look at the handle to see whether the search succeeded,
  // because the return value does not tell them.
  ec->handle = handle;
  return AE_CTRL_TERMINATE;
}

static int acpi_config_boot_ec(struct acpi_ec *ec, bool is_ecdt) {
  int ret = acpi_ec_setup(ec, nullptr);
  if (ret) return ret;
  // Recorded after the setup succeeded, so that both callers can free the EC on failure without
  // leaving a pointer behind.
  boot_ec = ec;
  boot_ec_is_ecdt = is_ecdt;
  if (is_ecdt) pr_info("ACPI: EC: Boot ECDT EC used to handle transactions\n");
  else acpi_handle_printk(KERN_INFO, ec->handle, "Boot DSDT EC used to handle transactions\n");
  return 0;
}

static int ec_correct_ecdt_quirk(const struct dmi_system_id *) {
  ec_correct_ecdt = true;
  return 0;
}
static int ec_honor_dsdt_gpe_quirk(const struct dmi_system_id *) {
  ec_honor_dsdt_gpe = true;
  return 0;
}
static int ec_clear_on_resume_quirk(const struct dmi_system_id *) {
  ec_clear_on_resume = true;
  // This quirk also changes the clearing mode, so a pending query already ends when its command is
  // written.
  ec_event_clearing = ACPI_EC_EVT_TIMING_STATUS;
  return 0;
}

// Each entry's callback sets its own quirk flag. acpi_ec_ecdt_probe runs the table before it reads
// the ECDT, because the meaning of the two port addresses depends on it. The empty entry ends the
// table.
static const struct dmi_system_id ec_dmi_table[] = {
    {ec_correct_ecdt_quirk, "MSI MS-171F", {DMI_MATCH(DMI_SYS_VENDOR, "Micro-Star"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-171F")},
     nullptr},
    {ec_honor_dsdt_gpe_quirk, "HP Pavilion Gaming Laptop 15-cx0xxx",
     {DMI_MATCH(DMI_SYS_VENDOR, "HP"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Pavilion Gaming Laptop 15-cx0xxx")}, nullptr},
    {ec_clear_on_resume_quirk, "Samsung hardware", {DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD.")},
     nullptr},
    {},
};

// The entries have no callback; acpi_ec_init only needs to know whether one of them matched.
static const struct dmi_system_id ec_no_wakeup_table[] = {
    {nullptr, "Thinkpad X1 Carbon 6th",
     {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_FAMILY, "Thinkpad X1 Carbon 6th")}, nullptr},
    {nullptr, "ThinkPad X1 Yoga 3rd",
     {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_FAMILY, "ThinkPad X1 Yoga 3rd")}, nullptr},
    {},
};

// The ECDT's fixed part, checked: null when the table is missing or too short.
static struct acpi_table_ecdt *ecdt_get(void) {
  struct acpi_table_header *h;
  if (acpi_get_table("ECDT", 1, &h)) return nullptr;
  if (h->length < sizeof(struct acpi_table_ecdt)) {
    // A table that is too short is given back here. A non-null result stays held, and the caller
    // must release it with acpi_put_table.
    acpi_put_table(h);
    return nullptr;
  }
  return (struct acpi_table_ecdt *)h;
}

void __init acpi_ec_ecdt_probe(void) {
  if (boot_ec) return;
  dmi_check_system(ec_dmi_table);
  struct acpi_table_ecdt *ecdt = ecdt_get();
  if (!ecdt) return;
  struct acpi_ec *ec = nullptr;
  // Both ports are in the I/O space.
  if (!ecdt->control.address || !ecdt->data.address || ecdt->control.address > 0xffff ||
      ecdt->data.address > 0xffff)
    goto out;
  ec = acpi_ec_alloc();
  if (!ec) goto out;
  if (ec_correct_ecdt) {
    ec->command_addr = (unsigned long)ecdt->data.address;
    ec->data_addr = (unsigned long)ecdt->control.address;
  } else {
    ec->command_addr = (unsigned long)ecdt->control.address;
    ec->data_addr = (unsigned long)ecdt->data.address;
  }
  // Hardware-reduced platforms have no GPEs, so gpe stays -1 and the interrupt, if there is one,
  // comes from the device's GpioInt.
  if (!(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED)) ec->gpe = ecdt->gpe;
  // The EC's own namespace object is not known yet. The root stands in for it, and acpi_ec_init
  // recognizes such an EC by this handle.
  ec->handle = acpi_gbl_root_node;
  if (acpi_config_boot_ec(ec, true)) kfree(ec);
out:
  acpi_put_table(&ecdt->header);
}

// Runs only if the ECDT gave no EC, and takes the first PNP0C09 device with both ports.
void __init acpi_ec_dsdt_probe(void) {
  if (boot_ec) return;
  struct acpi_ec *ec = acpi_ec_alloc();
  if (!ec) return;
  acpi_get_devices("PNP0C09", ec_parse_device, ec, nullptr);
  // Without a usable device the handle is still null, and the unused EC is freed.
  if (!ec->handle || acpi_config_boot_ec(ec, false)) kfree(ec);
}

// ---- the driver ---------------------------------------------------------------------

static int acpi_ec_add(struct acpi_device *device) {
  strcpy(device->pnp.device_name, "Embedded Controller");
  strcpy(device->pnp.device_class, "embedded_controller");
  struct acpi_ec *ec;
  // The boot EC is recognized by its namespace object or by the KRVEC id. It is already running
  // and is only completed here.
  if (boot_ec && (boot_ec->handle == device->handle || !strcmp(acpi_device_hid(device), "KRVEC"))) {
    ec = boot_ec;
  } else {
    ec = acpi_ec_alloc();
    if (!ec) return -ENOMEM;
    ec_parse_device(device->handle, 0, ec, nullptr);
    // ec_parse_device sets the handle only if _CRS gave both ports, so a mismatch means this
    // device cannot be driven.
    if (ec->handle != device->handle) {
      kfree(ec);
      return -EINVAL;
    }
    // The same two ports mean the same controller. The boot EC goes on with its own GPE, unless
    // the quirk prefers the namespace's _GPE; then the new EC is kept beside it.
    if (boot_ec && ec->command_addr == boot_ec->command_addr && ec->data_addr == boot_ec->data_addr &&
        !ec_honor_dsdt_gpe) {
      // The ECDT's EC, found in the namespace.
      boot_ec->handle = ec->handle;
      kfree(ec);
      ec = boot_ec;
    }
  }
  // For the boot EC this second setup adds the query methods and the event handler, which need the
  // device.
  int ret = acpi_ec_setup(ec, device);
  if (ret) {
    // A set-up that gave up (a GPIO controller not there yet) leaves no
    // handler behind on the EC it frees.
    if (ec != boot_ec) {
      ec_remove_handlers(ec);
      kfree(ec);
    }
    return ret;
  }
  if (ec == boot_ec)
    acpi_handle_printk(KERN_INFO, ec->handle, "Boot %s EC initialization complete\n",
                       boot_ec_is_ecdt ? "ECDT" : "DSDT");
  acpi_handle_printk(KERN_INFO, ec->handle, "EC: Used to handle transactions and events\n");
  device->driver_data = ec;
  // A region that is already taken just gives a warning; the EC works without the claim.
  if (!request_region(ec->data_addr, 1, "EC data"))
    pr_warn("ACPI: EC: Could not request EC data io port 0x%lx\n", ec->data_addr);
  if (!request_region(ec->command_addr, 1, "EC cmd"))
    pr_warn("ACPI: EC: Could not request EC cmd io port 0x%lx\n", ec->command_addr);
  acpi_walk_dep_device_list(ec->handle);
  return 0;
}

static void acpi_ec_remove(struct acpi_device *device) {
  struct acpi_ec *ec = (struct acpi_ec *)device->driver_data;
  if (!ec) return;
  release_region(ec->data_addr, 1);
  release_region(ec->command_addr, 1);
  device->driver_data = nullptr;
  // The boot EC keeps its handlers and memory, as firmware and the exported functions may still
  // use it after the driver has gone.
  if (ec == boot_ec) return;
  ec_remove_handlers(ec);
  // Event work queued before the stop, and the _Qxx runs it queued, still
  // point at the EC.
  flush_work(&ec->work);
  if (ec_query_wq) flush_workqueue(ec_query_wq);
  // Cleared before the memory is freed, so that ec_read and the like answer -ENODEV instead of
  // using it.
  if (ec == first_ec) first_ec = nullptr;
  kfree(ec);
}

static const struct acpi_device_id ec_device_ids[] = {
    {"PNP0C09", 0},
    {"KRVEC", 0},
    {"", 0},
};

static struct acpi_driver acpi_ec_driver = {
    "ec", "embedded_controller", ec_device_ids, 0, acpi_ec_add, acpi_ec_remove, nullptr, {}, nullptr,
};

int __init acpi_ec_init(void) {
  // Ordered, so the event handlers run one at a time and the queries go out in sequence. The _Qxx
  // methods they start run in parallel on the other queue.
  ec_wq = alloc_ordered_workqueue("kec", 0);
  ec_query_wq = alloc_workqueue("kec_query", 0, (int)ec_max_queries);
  // The two queues are needed together. If one is missing the other is destroyed, and the pointers
  // are cleared because acpi_ec_flush_work tests them.
  if (!ec_wq || !ec_query_wq) {
    if (ec_wq) destroy_workqueue(ec_wq);
    if (ec_query_wq) destroy_workqueue(ec_query_wq);
    ec_wq = ec_query_wq = nullptr;
    return -ENODEV;
  }
  if (dmi_check_system(ec_no_wakeup_table)) ec_no_wakeup = true;
  int ret = acpi_bus_register_driver(&acpi_ec_driver);
  if (ret) return ret;
  // The ECDT's EC, still known only from the table: its namespace object
  // from the table's id path, and a device of its own.
  if (!boot_ec || boot_ec->handle != acpi_gbl_root_node || !boot_ec_is_ecdt) return 0;
  struct acpi_table_ecdt *ecdt = ecdt_get();
  if (!ecdt) return 0;
  // The id path is NUL-terminated within the table.
  u32 idlen = ecdt->header.length - (u32)sizeof(*ecdt);
  acpi_handle h;
  // memchr finds the terminator within the idlen bytes of the table, so that the path lookup
  // cannot run past its end. A missing path leaves the EC working under the root handle.
  if (idlen && memchr(ecdt->id, 0, idlen) && !acpi_get_handle(nullptr, ecdt->id, &h)) {
    // Set before the device is registered, because acpi_ec_add looks for the _Qxx methods below
    // this handle.
    boot_ec->handle = h;
    acpi_bus_register_early_device(ACPI_BUS_TYPE_ECDT_EC);
  }
  acpi_put_table(&ecdt->header);
  return 0;
}
