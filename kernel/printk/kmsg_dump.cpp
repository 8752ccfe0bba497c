// Kernel-log dumpers: registered clients that save the log at oops, panic
// and shutdown.  Their iterators read the records inside the log's
// interrupt-off section and work only while the client's dump runs.
#define MODULE_PARAM_PREFIX "printk."
#include "nolvo/kmsg_dump.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "printk_internal.h"

bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {
LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);
} // namespace

int kmsg_dump_register(struct kmsg_dump_client *dumper) {
  if (!dumper->dump) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  int err = -EBUSY;
  if (!dumper->registered) {
    dumper->registered = true;
    list_add_tail(&dumper->list, &dump_list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  return err;
}

int kmsg_dump_unregister(struct kmsg_dump_client *dumper) {
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  int err = -EINVAL;
  if (dumper->registered) {
    dumper->registered = false;
    list_del(&dumper->list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  synchronize_rcu();
  return err;
}

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason) {
  switch (reason) {
  case KMSG_DUMP_PANIC:
    return "Panic";
  case KMSG_DUMP_OOPS:
    return "Oops";
  case KMSG_DUMP_EMERG:
    return "Emergency";
  case KMSG_DUMP_SHUTDOWN:
    return "Shutdown";
  default:
    return "Unknown";
  }
}

void kmsg_dump_rewind_locked(struct kmsg_dump_client *dumper) {
  dumper->cur_seq = clear_seq;
  dumper->next_seq = prb_end_seq(prb);
}

void kmsg_dump_rewind(struct kmsg_dump_client *dumper) {
  unsigned long flags;
  local_irq_save(flags);
  kmsg_dump_rewind_locked(dumper);
  local_irq_restore(flags);
}

void kmsg_dump_run(enum kmsg_dump_reason reason) {
  rcu_read_lock();
  struct kmsg_dump_client *dumper;
  list_for_each_entry(dumper, &dump_list, list) {
    enum kmsg_dump_reason max = dumper->max_reason;
    if (max == KMSG_DUMP_UNDEF) max = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
    if (reason > max) continue;
    dumper->active = true;
    kmsg_dump_rewind(dumper);
    dumper->dump(dumper, reason);
    dumper->active = false;
  }
  rcu_read_unlock();
}

bool kmsg_dump_get_line_locked(struct kmsg_dump_client *dumper, bool syslog, char *line, size_t size, size_t *len) {
  struct printk_info info;
  size_t l = 0;
  bool ret = false;
  if (!dumper->active) goto out;
  if (line) {
    struct prb_record r = {&info, line, (u32)size};
    if (!prb_read_record(prb, dumper->cur_seq, &r)) goto out;
    l = record_format_lines(&r, syslog, printk_time);
  } else {
    unsigned int lines;
    if (!prb_read_info(prb, dumper->cur_seq, &info, &lines)) goto out;
    l = record_format_size(&info, lines, syslog, printk_time);
  }
  dumper->cur_seq = info.seq + 1;
  ret = true;
out:
  if (len) *len = l;
  return ret;
}

bool kmsg_dump_get_line(struct kmsg_dump_client *dumper, bool syslog, char *line, size_t size, size_t *len) {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = kmsg_dump_get_line_locked(dumper, syslog, line, size, len);
  local_irq_restore(flags);
  return ret;
}

// Chunks of the log from the newest back to the oldest: each call returns
// the newest records before the last chunk that fit together.
bool kmsg_dump_get_buffer(struct kmsg_dump_client *dumper, bool syslog, char *buf, size_t size, size_t *len_out) {
  struct printk_info info;
  unsigned int lines;
  size_t len = 0;
  bool ret = false;
  if (!dumper->active || !buf || !size) goto out;
  {
    unsigned long flags;
    local_irq_save(flags);
    if (prb_read_info(prb, dumper->cur_seq, &info, nullptr) && info.seq != dumper->cur_seq)
      dumper->cur_seq = info.seq;
    if (dumper->cur_seq >= dumper->next_seq) {
      local_irq_restore(flags);
      goto out;
    }
    bool time = printk_time;
    u64 seq;
    for (seq = dumper->cur_seq; prb_read_info(prb, seq, &info, &lines) && info.seq < dumper->next_seq;
         seq = info.seq + 1)
      len += record_format_size(&info, lines, syslog, time);
    seq = dumper->cur_seq;
    while (len >= size && prb_read_info(prb, seq, &info, &lines) && info.seq < dumper->next_seq) {
      len -= record_format_size(&info, lines, syslog, time);
      seq = info.seq + 1;
    }
    u64 first = seq;
    len = 0;
    struct prb_record r = {&info, buf, (u32)size};
    while (len < size && prb_read_record(prb, seq, &r) && info.seq < dumper->next_seq) {
      len += record_format_lines(&r, syslog, time);
      seq = info.seq + 1;
      r.text_buf = buf + len;
      r.text_buf_size = (u32)(size - len);
    }
    dumper->next_seq = first;
    ret = true;
    local_irq_restore(flags);
  }
out:
  if (len_out) *len_out = len;
  return ret;
}

EXPORT_SYMBOL(kmsg_dump_register);
EXPORT_SYMBOL(kmsg_dump_unregister);
EXPORT_SYMBOL(kmsg_dump_run);
EXPORT_SYMBOL(kmsg_dump_reason_str);
EXPORT_SYMBOL(kmsg_dump_get_line);
EXPORT_SYMBOL(kmsg_dump_get_line_locked);
EXPORT_SYMBOL(kmsg_dump_get_buffer);
EXPORT_SYMBOL(kmsg_dump_rewind);
EXPORT_SYMBOL(kmsg_dump_rewind_locked);
