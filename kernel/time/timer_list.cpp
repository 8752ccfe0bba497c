// The timer list: every high-resolution timer queue, the tick emulation and
// the clock-event devices (tick and broadcast), as /proc/timer_list and,
// through the same printing, to the kernel log; and the histogram of how
// long the system stayed suspended.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/timekeeping.h"
#include "tick-internal.h"
#include "timekeeping_internal.h"

namespace {

struct timer_list_cursor {
  int cpu;           // -1: the header entries
  bool device_pass;  // false: the timers, true: the devices
  u64 now;
};

// Every line goes to the file, or to the kernel log without one.
__printf(2, 3) void tl_print(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (m)
    seq_vprintf(m, fmt, args);
  else
    vprintk(fmt, args);
  va_end(args);
}

void print_header(struct seq_file *m, u64 now) {
  tl_print(m, "Timer List Version: v0.8\n");
  tl_print(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
  tl_print(m, "now at %Ld nsecs\n", (long long)now);
  tl_print(m, "\n");
}

void print_active_timers(struct seq_file *m, struct hrt_base *base, u64 now) {
  // Each entry is looked up again from the start with interrupts off, and
  // printed with them on.
  for (int n = 0;; n++) {
    unsigned long flags = arch_local_irq_save();
    struct timerqueue_node *node = timerqueue_getnext(&base->queue);
    for (int i = 0; node && i < n; i++) node = timerqueue_iterate_next(node);
    if (!node) {
      arch_local_irq_restore(flags);
      return;
    }
    struct hrtimer *timer = container_of(node, struct hrtimer, queue_node);
    struct hrtimer copy = *timer;
    arch_local_irq_restore(flags);
    tl_print(m, " #%d: ", n);
    tl_print(m, "<%pK>", timer);
    tl_print(m, ", ");
    tl_print(m, "<%pK>", (void *)copy.callback);
    tl_print(m, ", S:%02x", copy.state);
    tl_print(m, "\n");
    s64 soft = copy.soft_expires, hard = copy.queue_node.expiry;
    tl_print(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)soft,
             (unsigned long long)hard, (long long)(soft - (s64)now), (long long)(hard - (s64)now));
  }
}

void print_ns(struct seq_file *m, const char *name, u64 v) { tl_print(m, "  .%-15s: %Lu nsecs\n", name, v); }
void print_val(struct seq_file *m, const char *name, u64 v) { tl_print(m, "  .%-15s: %Lu\n", name, v); }

void print_cpu(struct seq_file *m, int cpu, u64 now) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  tl_print(m, "cpu: %d\n", cpu);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    struct hrt_base *base = &cs->bases[i];
    tl_print(m, " clock %d:\n", i);
    tl_print(m, "  .base:       %pK\n", base);
    tl_print(m, "  .index:      %d\n", (int)base->index);
    tl_print(m, "  .resolution: %u nsecs\n", (unsigned)hrtimer_resolution);
    tl_print(m, "  .get_time:   ");
    tl_print(m, "<%pK>", (void *)base->get_time);
    tl_print(m, "\n");
    tl_print(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
    tl_print(m, "active timers:\n");
    print_active_timers(m, base, now + (u64)base->offset);
  }
  print_ns(m, "expires_next", (u64)cs->expires_next);
  print_val(m, "hres_active", cs->hres_active);
  print_val(m, "nr_events", cs->nr_events);
  print_val(m, "nr_retries", cs->nr_retries);
  print_val(m, "nr_hangs", cs->nr_hangs);
  print_val(m, "max_hang_time", cs->max_hang_time);

  // No tickless idle: the idle counters stay 0.
  const struct tick_emulation_state *ts = &tick_emulation;
  print_val(m, "nohz_mode", (u64)ts->nohz_mode);
  print_ns(m, "last_tick", 0);
  print_val(m, "tick_stopped", ts->tick_stopped);
  print_val(m, "idle_jiffies", 0);
  print_val(m, "idle_calls", 0);
  print_val(m, "idle_sleeps", 0);
  print_ns(m, "idle_entrytime", 0);
  print_ns(m, "idle_waketime", 0);
  print_ns(m, "idle_exittime", 0);
  print_ns(m, "idle_sleeptime", 0);
  print_ns(m, "iowait_sleeptime", 0);
  print_val(m, "last_jiffies", 0);
  print_val(m, "next_timer", 0);
  print_ns(m, "idle_expires", 0);
  tl_print(m, "jiffies: %Lu\n", (unsigned long long)jiffies_64);
  tl_print(m, "\n");
}

void print_tick_device(struct seq_file *m, struct tick_slot *td, int cpu) {
  tl_print(m, "Tick Device: mode:     %d\n", (int)td->mode);
  if (cpu < 0)
    tl_print(m, "Broadcast device\n");
  else
    tl_print(m, "Per CPU device: %d\n", cpu);
  tl_print(m, "Clock Event Device: ");
  struct clockevent_device *dev = td->device;
  if (!dev) {
    tl_print(m, "<NULL>\n");
    return;
  }
  tl_print(m, "%s\n", dev->name);
  tl_print(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
  tl_print(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
  tl_print(m, " mult:           %u\n", dev->mult);
  tl_print(m, " shift:          %u\n", dev->shift);
  tl_print(m, " mode:           %d\n", (int)dev->state);
  tl_print(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
  tl_print(m, " set_next_event: ");
  tl_print(m, "<%pK>", (void *)dev->set_next_event);
  tl_print(m, "\n");
  struct {
    const char *label;
    const void *fn;
  } const states[] = {
      {" shutdown: ", (const void *)dev->to_shutdown},
      {" periodic: ", (const void *)dev->to_periodic},
      {" oneshot:  ", (const void *)dev->to_oneshot},
      {" oneshot stopped: ", (const void *)dev->to_oneshot_stopped},
      {" resume:   ", (const void *)dev->on_tick_resume},
  };
  for (auto &s : states) {
    if (!s.fn) continue;
    tl_print(m, "%s", s.label);
    tl_print(m, "<%pK>", s.fn);
    tl_print(m, "\n");
  }
  tl_print(m, " event_handler:  ");
  tl_print(m, "<%pK>", (void *)dev->event_handler);
  tl_print(m, "\n");
  tl_print(m, " retries:        %lu\n", (unsigned long)dev->retries);
  tl_print(m, "\n");
}

void print_broadcast(struct seq_file *m) {
  print_tick_device(m, bc_get_device(), -1);
  tl_print(m, "tick_broadcast_mask: %*pb\n", 1, bc_get_mask());
  tl_print(m, "tick_broadcast_oneshot_mask: %*pb\n", 1, bc_get_oneshot_mask());
  tl_print(m, "\n");
}

// ---- the /proc file --------------------------------------------------------------------

// One step: the next processor, else the next pass; false at the end.
bool cursor_advance(struct timer_list_cursor *c) {
  if (c->cpu < 0) {
    c->cpu = 0;  // the only processor
    return true;
  }
  if (c->device_pass) return false;
  c->cpu = -1;
  c->device_pass = true;
  return true;
}

void *tl_start(struct seq_file *m, loff_t *pos) {
  auto *c = (struct timer_list_cursor *)m->private_data;
  if (!*pos) c->now = (u64)ktime_get();
  c->cpu = -1;
  c->device_pass = false;
  for (loff_t i = 0; i < *pos; i++)
    if (!cursor_advance(c)) return nullptr;
  return c;
}

void *tl_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return cursor_advance((struct timer_list_cursor *)v) ? v : nullptr;
}

void tl_stop(struct seq_file *, void *) {}

int tl_show(struct seq_file *m, void *v) {
  auto *c = (struct timer_list_cursor *)v;
  if (!c->device_pass) {
    if (c->cpu < 0)
      print_header(m, c->now);
    else
      print_cpu(m, c->cpu, c->now);
  } else if (c->cpu < 0) {
    print_broadcast(m);
  } else {
    print_tick_device(m, tick_slot_get(), c->cpu);
  }
  return 0;
}

const struct seq_ops timer_list_seq_ops = {tl_start, tl_stop, tl_next, tl_show};

// ---- suspended time ---------------------------------------------------------------------

u32 sleep_time_bins[32];

}  // namespace

void timer_list_print_all(void) {
  u64 now = (u64)ktime_get();
  print_header(nullptr, now);
  print_cpu(nullptr, 0, now);
  print_broadcast(nullptr);
  print_tick_device(nullptr, tick_slot_get(), 0);
}

static int __init timer_list_setup(void) {
  if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_seq_ops, sizeof(struct timer_list_cursor),
                               nullptr))
    return -ENOMEM;
  return 0;
}
device_initcall(timer_list_setup);

void sleep_time_record(const struct sec_nsec64 *slept) {
  u32 secs = (u32)slept->tv_sec;
  unsigned bin = secs ? 32 - __builtin_clz(secs) : 0;
  if (bin > 31) bin = 31;
  sleep_time_bins[bin]++;
}

// The histogram as the "sleep_time" file shows it.
int sleep_time_show(struct seq_file *m, void *) {
  seq_printf(m, "      time (secs)        count\n");
  seq_printf(m, "------------------------------\n");
  for (unsigned i = 0; i < 32; i++) {
    if (!sleep_time_bins[i]) continue;
    seq_printf(m, "%10u - %-10u %4u\n", i ? 1u << (i - 1) : 0u, 1u << i, sleep_time_bins[i]);
  }
  return 0;
}
static int sleep_time_open(struct inode *, struct file *file) { return single_open(file, sleep_time_show, nullptr); }
static const struct file_ops sleep_time_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sleep_time_open, .release = single_release};

static int __init sleep_time_file_setup(void) {
  debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &sleep_time_fops);
  return 0;
}
late_initcall(sleep_time_file_setup);
