// Overflows: throttling per tick, the refresh limit, the sample record in
// table order, the identity trailer of other records, and the throttle,
// unthrottle and lost-samples records.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/fcntl.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/perf_regs.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

namespace {

// Turns a counter overflow into records in the ring, and holds back events that interrupt too
// often. An overflow is first charged to the current tick and to the refresh limit, then goes to
// the event's handler. The sample writers work in two passes: sample_prepare gathers values and
// fixes the exact size, room is reserved, and sample_write emits the same fields. Both passes must
// agree on each field's size, because the header carries the size computed first. Apart from this,
// perf_sample_duration_report averages the time samples take and lowers the allowed rate when that
// average is too high.
enum : u16 { MISC_KERNEL = 1, MISC_USER = 2 };
constexpr u64 DATA_SRC_NA = 0x5080021;
// The first kernel address, and also the start of the direct mapping: phys_of subtracts it, so
// 0xc0100000 becomes 0x100000.
constexpr unsigned long USER_TOP = 0xc0000000ul;

u64 event_time(struct perf_event *event) { return event->clock ? event->clock() : perf_clock(); }

// Inherited events report their parent's id here, so that their records can be matched to the
// event user space opened.
u64 primary_id(const struct perf_event *event) { return event->parent ? event->parent->id : event->id; }

// Must match write_read_values byte for byte. A leader with 2 siblings, ids and both times takes 3
// * 16 for the members, 16 for the times and 8 for the member count, 72 bytes in all.
unsigned int read_values_size(struct perf_event *event) {
  u64 layout = event->attr.read_layout;
  unsigned int entry = (layout & perf_read_event_id) ? 16 : 8;
  unsigned int n = (layout & perf_read_as_group) ? 1 + (unsigned)event->group_leader->sibling_count : 1;
  unsigned int size = n * entry;
  if (layout & perf_read_time_enabled) size += 8;
  if (layout & perf_read_time_running) size += 8;
  if (layout & perf_read_as_group) size += 8;
  return size;
}

// The interrupt-registers field: the ABI word, and a value per mask bit
// when there are registers (the ABI is 0 without).
unsigned int intr_regs_size(const struct perf_event *event, const struct saved_regs *regs) {
  return 8 + (regs ? 8 * (unsigned)__builtin_popcountll(event->attr.intr_regs_mask) : 0);
}

// The branch-stack field: its number, the hardware index when asked
// (filter bit 17) and the entries; the number 0 alone without a stack.
unsigned int branch_stack_size(const struct perf_event *event, const struct perf_sample_info *info) {
  if (!info->br_entries) return 8;
  return 8 + ((event->attr.branch_filter & (1ull << 17)) ? 8 : 0) + 24 * (unsigned int)info->br_nr;
}

u64 count_of(struct perf_event *e) { return (u64)(atomic64_read(&e->count) + atomic64_read(&e->child_count)); }

void write_read_values(struct perf_output_cursor *c, struct perf_event *event) {
  u64 layout = event->attr.read_layout;
  u64 v[4];
  int n = 0;
  u64 enabled, running;
  perf_event_times_now(event, &enabled, &running);
  if (!(layout & perf_read_as_group)) {
    v[n++] = count_of(event);
    if (layout & perf_read_time_enabled) v[n++] = enabled;
    if (layout & perf_read_time_running) v[n++] = running;
    if (layout & perf_read_event_id) v[n++] = primary_id(event);
    perf_output_copy(c, v, (unsigned long)n * 8);
    return;
  }
  struct perf_event *leader = event->group_leader;
  v[n++] = 1 + (u64)leader->sibling_count;
  if (layout & perf_read_time_enabled) v[n++] = enabled;
  if (layout & perf_read_time_running) v[n++] = running;
  perf_output_copy(c, v, (unsigned long)n * 8);
  auto member = [&](struct perf_event *m) {
    // Other active members are refreshed from the hardware first, while the event itself is
    // reported with the count it has.
    if (m != event && m->state == PERF_STATE_ACTIVE && m->pmu->read) m->pmu->read(m);
    u64 w[2] = {count_of(m), primary_id(m)};
    perf_output_copy(c, w, (layout & perf_read_event_id) ? 16 : 8);
  };
  member(leader);
  struct perf_event *sib;
  list_for_each_entry(sib, &leader->sibling_list, sibling_entry) member(sib);
}

struct saved_regs *user_regs_of(struct saved_regs *regs) {
  // Registers from an interrupt in user mode serve directly. When the kernel was interrupted, the
  // user registers are those saved on entry to it, and a task without an address space has none.
  if (regs && user_mode(regs)) return regs;
  if (current_task && current_task->mm) return task_pt_regs(current_task);
  return nullptr;
}

// The physical address of a sample address: directly mapped kernel
// addresses outside the vmalloc range, and user pages present in the
// current address space (looked up without sleeping or faulting).
u64 phys_of(u64 addr) {
  if (!addr) return 0;
  if (addr >= USER_TOP) {
    unsigned long va = (unsigned long)addr;
    if (__virt_addr_valid(va) && !is_vmalloc_addr((const void *)va)) return addr - USER_TOP;
    return 0;
  }
  struct page *page;
  if (current_task && current_task->mm && get_user_pages_fast_only((unsigned long)addr, 1, 0, &page) == 1) {
    u64 phys = ((u64)page_to_pfn(page) << PAGE_SHIFT) + (addr & (PAGE_SIZE - 1));
    put_page(page);
    return phys;
  }
  return 0;
}

}  // namespace

void perf_sample_init(struct perf_sample_info *info, u64 addr, u64 period) {
  memset(info, 0, sizeof(*info));
  info->addr = addr;
  info->period = period;
  info->data_src = DATA_SRC_NA;
}

void perf_event_times_now(struct perf_event *event, u64 *enabled, u64 *running) {
  *enabled = event->time_enabled + (u64)atomic64_read(&event->child_time_enabled);
  *running = event->time_running + (u64)atomic64_read(&event->child_time_running);
  // Adds the time since the last stored stamp without storing anything back. An event without a
  // context has only its stored totals.
  if (!event->ctx) return;
  u64 delta = perf_ctx_time_now(event->ctx) - event->time_stamp;
  // A group whose leader is off, or in a lower state, does not run, so the leader's state
  // overrides the member's own. An inactive event gains enabled time only, an active one gains
  // both.
  int state = event->group_leader->state <= PERF_STATE_OFF ? event->group_leader->state : event->state;
  if (state >= PERF_STATE_INACTIVE) *enabled += delta;
  if (state == PERF_STATE_ACTIVE) *running += delta;
}


namespace {

// A task that has left its pid (released): its numbers are gone.
bool task_ids_gone(struct task_struct *task) {
  // Tasks on init_struct_pid are exempt, so an empty link does not mark them as released.
  return task->pid_ref != &init_struct_pid && list_empty(&task->pid_list_links[PIDTYPE_PID]);
}

u32 event_task_id(struct perf_event *event, struct task_struct *task, int type) {
  if (event->parent) event = event->parent;
  // -1 stands for a task that is missing or released. Otherwise the number is the one seen in the
  // pid namespace of the event, or of its parent if inherited.
  if (!task || task_ids_gone(task)) return (u32)-1;
  struct pid_namespace *ns = event->pid_ns ? event->pid_ns : &init_pid_ns;
  return (u32)__task_pid_nr_ns(task, type, ns);
}

}  // namespace

u32 perf_event_pid(struct perf_event *event, struct task_struct *task) {
  return event_task_id(event, task, PIDTYPE_TGID);
}
u32 perf_event_tid(struct perf_event *event, struct task_struct *task) {
  return event_task_id(event, task, PIDTYPE_PID);
}

// Fills only the identity fields the event asks for, for samples and for the trailers of other
// records. id is shared with the parent while stream_id is the event's own, so inherited copies
// can be told apart.
void perf_identity_fill(struct perf_sample_info *info, struct perf_event *event) {
  u64 kinds = event->attr.sample_kinds;
  struct task_struct *task = current_task;
  if (kinds & perf_sample_with_tid) {
    info->pid = task ? perf_event_pid(event, task) : 0;
    info->tid = task ? perf_event_tid(event, task) : 0;
  }
  if (kinds & perf_sample_with_time) info->time = event_time(event);
  if (kinds & (perf_sample_with_id | perf_sample_with_identifier)) info->id = primary_id(event);
  if (kinds & perf_sample_with_stream_id) info->stream_id = event->id;
  info->cpu = 0;
  info->cpu_reserved = 0;
}

// Appends the trailer, whose length callers have counted as id_header_size under the same flag.
// The identifier comes last here but first in a sample, so a reader can find it from the end of
// one and the start of the other.
void perf_identity_write(struct perf_output_cursor *c, struct perf_sample_info *info, struct perf_event *event) {
  if (!(event->attr.flags & perf_attr_id_on_all_records)) return;
  u64 kinds = event->attr.sample_kinds;
  if (kinds & perf_sample_with_tid) {
    u32 v[2] = {info->pid, info->tid};
    perf_output_copy(c, v, 8);
  }
  if (kinds & perf_sample_with_time) perf_output_copy(c, &info->time, 8);
  if (kinds & perf_sample_with_id) perf_output_copy(c, &info->id, 8);
  if (kinds & perf_sample_with_stream_id) perf_output_copy(c, &info->stream_id, 8);
  if (kinds & perf_sample_with_cpu) {
    u32 v[2] = {info->cpu, 0};
    perf_output_copy(c, v, 8);
  }
  if (kinds & perf_sample_with_identifier) perf_output_copy(c, &info->id, 8);
}

namespace {

void sample_prepare(struct perf_sample_layout *l, struct perf_sample_info *info, struct perf_event *event,
                    struct saved_regs *regs) {
  u64 kinds = event->attr.sample_kinds;
  info->kinds = kinds;
  // The fixed fields and the read values: the sizes the event keeps.
  unsigned int size = 8 + event->header_size + event->id_header_size;
  l->header.type = PERF_RECORD_SAMPLE;
  l->header.misc = regs ? perf_misc_flags(regs) : (u16)MISC_KERNEL;
  // perf_identity_fill overwrites the time, so a time marked as preset is saved and put back.
  u64 preset_time = info->time;
  perf_identity_fill(info, event);
  if (info->preset & perf_sample_with_time) info->time = preset_time;
  if (kinds & perf_sample_with_ip) info->ip = regs ? perf_instruction_pointer(regs) : 0;
  // The raw field: u32 size, the pieces, zero bytes up to a multiple of 8
  // with the size word (8 bytes without raw data).
  unsigned int raw_total = 8;
  if ((kinds & perf_sample_with_raw) && info->raw) {
    u32 sum = 0;
    for (const struct perf_raw_frag *f = info->raw; f; f = f->next) sum += f->size;
    // Rounds the size word and the data up to a multiple of 8. For 10 data bytes, (10 + 4 + 7) &
    // ~7 is 16, so raw_size is 12 and raw_pad is 2.
    raw_total = (sum + 4 + 7) & ~7u;
    info->raw_size = raw_total - 4;
    info->raw_pad = info->raw_size - sum;
  }
  // Without the early flag the pointer is not taken over, and the chain is collected below once
  // its room is known.
  if (!(kinds & perf_sample_early_callchain)) info->callchain = nullptr;
  if (kinds & perf_sample_with_callchain) {
    // The record's size is a u16: the chain gets what the fields after it
    // leave of 65535 bytes at their least.
    unsigned int after = 0;
    if (kinds & perf_sample_with_raw) after += raw_total;
    if (kinds & perf_sample_with_branch_stack) after += branch_stack_size(event, info);
    if (kinds & perf_sample_with_user_regs) after += 8 + 8 * (unsigned)__builtin_popcountll(event->attr.user_regs_mask);
    if (kinds & perf_sample_with_user_stack) after += 8;
    if (kinds & perf_sample_with_intr_regs) after += intr_regs_size(event, regs);
    if (kinds & perf_sample_with_aux) after += 8;
    unsigned int used = size + after + 8;
    // 0xfff8 is the largest multiple of 8 a u16 can hold, and used already includes the chain's
    // count word. With 200 bytes used, (65528 - 200) / 8 leaves 8166 entries.
    u32 room = used < 0xfff8u ? (0xfff8u - used) / 8 : 0;
    if (!info->callchain) info->callchain = perf_sample_callchain(event, regs, room);
    else if (info->callchain->nr > room) info->callchain->nr = room;  // the driver's chain, cut to fit
    size += 8 * (1 + (unsigned int)info->callchain->nr);
  }
  if (kinds & perf_sample_with_raw) size += raw_total;
  if (kinds & perf_sample_with_branch_stack) size += branch_stack_size(event, info);
  l->uregs = nullptr;
  if (kinds & (perf_sample_with_user_regs | perf_sample_with_user_stack)) l->uregs = user_regs_of(regs);
  if (kinds & perf_sample_with_user_regs)
    size += 8 + (l->uregs ? 8 * (unsigned)__builtin_popcountll(event->attr.user_regs_mask) : 0);
  l->stack_size = 0;
  if (kinds & perf_sample_with_user_stack) {
    if (l->uregs) {
      unsigned long sp = l->uregs->sp;
      // The dump may not run past the end of user space, and a stack pointer that is null or in
      // the kernel half yields no dump.
      u64 limit = (!sp || sp >= USER_TOP) ? 0 : USER_TOP - sp;
      if (limit > 65535) limit = 65535;
      u64 s = event->attr.user_stack_bytes < limit ? event->attr.user_stack_bytes : limit;
      // What the fields after the stack leave of 65535 bytes.
      unsigned int later = (kinds & perf_sample_with_aux) ? 8 : 0;
      if (kinds & perf_sample_with_intr_regs) later += intr_regs_size(event, regs);
      // The 16 bytes are the size word before the dump and the copied length after it. With size
      // 1000, later 0 and s 65528 the sum is too large: used is 1024, s becomes 64512, and the
      // field then ends at 65528.
      if (size + later + 16 + s > 0xffff) {
        unsigned int used = size + later + 16 + 8;
        s = used <= 0xffff ? (0xffffu + 7 - used) & ~7u : 0;
      }
      l->stack_size = s;
    }
    size += l->stack_size ? 16 + (unsigned int)l->stack_size : 8;
  }
  if (kinds & perf_sample_with_intr_regs) size += intr_regs_size(event, regs);
  if (kinds & perf_sample_with_phys_addr) info->phys_addr = phys_of(info->addr);
  if (kinds & perf_sample_with_aux) {
    size += 8;
    u64 want = event->attr.aux_sample_bytes;
    // The AUX data comes last and gets what is left of the u16 size, rounded down to 8.
    // perf_aux_sample_size then settles the length that sample_write asks for.
    if (want > 65535 - size) want = 65535 - size;
    info->aux_size = perf_aux_sample_size(event, want & ~7ull);
    size += (unsigned int)info->aux_size;
  }
  // Headers in the ring stay 8-byte aligned only if record sizes are multiples of 8.
  WARN_ON_ONCE(size & 7);
  l->header.size = (u16)size;
}

void write_regs(struct perf_output_cursor *c, struct saved_regs *regs, u64 mask, const u64 *xmm = nullptr) {
  // Without registers the ABI word is 0 and no values follow, the case intr_regs_size counts as 8
  // bytes. Otherwise values follow in ascending bit order, so a reader can match them to the mask.
  u64 abi = regs ? PERF_SAMPLE_REGS_ABI_32 : 0;
  perf_output_copy(c, &abi, 8);
  if (!regs) return;
  for (int bit = 0; bit < 64; bit++) {
    if (!(mask & (1ull << bit))) continue;
    u64 v = x86_perf_reg_value(regs, bit, xmm);
    perf_output_copy(c, &v, 8);
  }
}

void sample_write(struct perf_output_cursor *c, struct perf_sample_layout *l, struct perf_sample_info *info,
                  struct perf_event *event) {
  u64 kinds = info->kinds;
  perf_output_copy(c, &l->header, 8);
  if (kinds & perf_sample_with_identifier) perf_output_copy(c, &info->id, 8);
  if (kinds & perf_sample_with_ip) perf_output_copy(c, &info->ip, 8);
  if (kinds & perf_sample_with_tid) {
    u32 v[2] = {info->pid, info->tid};
    perf_output_copy(c, v, 8);
  }
  if (kinds & perf_sample_with_time) perf_output_copy(c, &info->time, 8);
  if (kinds & perf_sample_with_addr) perf_output_copy(c, &info->addr, 8);
  if (kinds & perf_sample_with_id) perf_output_copy(c, &info->id, 8);
  if (kinds & perf_sample_with_stream_id) perf_output_copy(c, &info->stream_id, 8);
  if (kinds & perf_sample_with_cpu) {
    u32 v[2] = {info->cpu, 0};
    perf_output_copy(c, v, 8);
  }
  if (kinds & perf_sample_with_period) perf_output_copy(c, &info->period, 8);
  if (kinds & perf_sample_with_read) write_read_values(c, event);
  const u64 zero = 0;
  if (kinds & perf_sample_with_callchain) {
    if (info->callchain)
      perf_output_copy(c, info->callchain, 8 * (1 + (unsigned long)info->callchain->nr));
    else
      perf_output_copy(c, &zero, 8);
  }
  if (kinds & perf_sample_with_raw) {
    if (info->raw) {
      perf_output_copy(c, &info->raw_size, 4);
      for (const struct perf_raw_frag *f = info->raw; f; f = f->next) {
        if (!f->copy) {
          perf_output_copy(c, f->data, f->size);
          continue;
        }
        // Pieces with a copy callback pass through a small stack buffer, since the destination may
        // cross a ring page that the callback knows nothing of.
        char chunk[64];
        for (unsigned long off = 0; off < f->size; off += sizeof(chunk)) {
          unsigned long n = f->size - off < sizeof(chunk) ? f->size - off : sizeof(chunk);
          f->copy(chunk, f->data, off, n);
          perf_output_copy(c, chunk, n);
        }
      }
      const u64 pad = 0;
      if (info->raw_pad) perf_output_copy(c, &pad, info->raw_pad);
    } else {
      // An empty raw field still takes the 8 bytes counted for it: a size of 4 and four zero
      // bytes.
      u32 v[2] = {4, 0};
      perf_output_copy(c, v, 8);
    }
  }
  if (kinds & perf_sample_with_branch_stack) {
    if (info->br_entries) {
      perf_output_copy(c, &info->br_nr, 8);
      if (event->attr.branch_filter & (1ull << 17)) perf_output_copy(c, &info->br_hw_idx, 8);
      if (info->br_nr) perf_output_copy(c, info->br_entries, 24 * (unsigned long)info->br_nr);
    } else {
      perf_output_copy(c, &zero, 8);
    }
  }
  if (kinds & perf_sample_with_user_regs) write_regs(c, l->uregs, event->attr.user_regs_mask);
  if (kinds & perf_sample_with_user_stack) {
    perf_output_copy(c, &l->stack_size, 8);
    if (l->stack_size) {
      // Copied in pieces: a piece that faults is skipped, left as it was.
      u64 copied = 0, left = l->stack_size;
      unsigned long sp = l->uregs->sp;
      char chunk[64];
      bool failed = false;
      // After the first failed piece the rest is skipped too, so copied measures an unbroken start
      // of the stack. With 200 bytes and a fault in the third piece, 128 are copied and 72
      // skipped; the cursor must still cover all 200, because the header's size is fixed.
      while (left) {
        unsigned long n = left < sizeof(chunk) ? (unsigned long)left : sizeof(chunk);
        if (!failed && !copy_from_user_nofault(chunk, (const void __user *)sp, n)) {
          perf_output_copy(c, chunk, n);
          copied += n;
        } else {
          failed = true;
          perf_output_skip(c, n);
        }
        sp += n;
        left -= n;
      }
      perf_output_copy(c, &copied, 8);
    }
  }
  if (kinds & perf_sample_with_weight) perf_output_copy(c, &info->weight, 8);
  if (kinds & perf_sample_with_data_source) perf_output_copy(c, &info->data_src, 8);
  if (kinds & perf_sample_with_transaction) perf_output_copy(c, &info->txn, 8);
  if (kinds & perf_sample_with_intr_regs) write_regs(c, info->intr_regs, event->attr.intr_regs_mask, info->intr_xmm);
  if (kinds & perf_sample_with_phys_addr) perf_output_copy(c, &info->phys_addr, 8);
  if (kinds & perf_sample_with_cgroup) perf_output_copy(c, &zero, 8);
  if (kinds & perf_sample_with_aux) {
    perf_output_copy(c, &info->aux_size, 8);
    if (info->aux_size) perf_aux_sample_output(event, c, info->aux_size);
  }
  // Wake-ups by count of records.
  if (!(event->attr.flags & perf_attr_wakeup_by_bytes) && event->attr.wakeup_threshold) {
    struct perf_ring *ring = c->ring;
    // With a threshold of 3, the third record raises wakeup and takes 3 off the counter. This has
    // to happen before perf_output_end, where output_leave compares wakeup with the value the
    // cursor kept.
    if (++ring->events >= (long)event->attr.wakeup_threshold) {
      ring->events -= event->attr.wakeup_threshold;
      ring->wakeup++;
    }
  }
}

// The direction is backward below 0, forward above 0 and taken from the event at 0. Preparation
// comes first because the reservation needs the final size; if that fails, nothing is written and
// the error is returned.
int output_sample(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs, int dir) {
  struct perf_sample_layout l;
  info->intr_regs = regs;
  sample_prepare(&l, info, event, regs);
  struct perf_output_cursor c;
  int err = dir < 0   ? perf_output_begin_backward(&c, info, event, l.header.size)
            : dir > 0 ? perf_output_begin_forward(&c, info, event, l.header.size)
                      : perf_output_begin(&c, info, event, l.header.size);
  if (err) return err;
  sample_write(&c, &l, info, event);
  perf_output_end(&c);
  return 0;
}

}  // namespace

unsigned int perf_read_values_size(struct perf_event *event) { return read_values_size(event); }
void perf_output_read_values(struct perf_output_cursor *c, struct perf_event *event) { write_read_values(c, event); }

int perf_output_sample(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs) {
  return output_sample(event, info, regs, 0);
}
void perf_sample_prepare(struct perf_sample_layout *l, struct perf_sample_info *info, struct perf_event *event,
                         struct saved_regs *regs) {
  info->intr_regs = regs;
  sample_prepare(l, info, event, regs);
}
void perf_sample_write(struct perf_output_cursor *c, struct perf_sample_layout *l, struct perf_sample_info *info,
                       struct perf_event *event) {
  sample_write(c, l, info, event);
}
void perf_output_forward(struct perf_event *event, void *data, struct saved_regs *regs) {
  output_sample(event, (struct perf_sample_info *)data, regs, 1);
}
void perf_output_backward(struct perf_event *event, void *data, struct saved_regs *regs) {
  output_sample(event, (struct perf_sample_info *)data, regs, -1);
}

void perf_throttle_record(struct perf_event *event, bool unthrottle) {
  struct {
    struct perf_record_header header;
    u64 time, id, stream_id;
  } rec;
  struct perf_sample_info info;
  perf_sample_init(&info, 0, 0);
  // The same flag decides whether perf_identity_write emits the trailer, so the header's size and
  // the bytes written agree. Here that is 32 bytes plus the trailer.
  bool trailer = event->attr.flags & perf_attr_id_on_all_records;
  rec.header = {unthrottle ? PERF_RECORD_UNTHROTTLE : PERF_RECORD_THROTTLE, 0,
                (u16)(sizeof(rec) + (trailer ? event->id_header_size : 0))};
  rec.time = event_time(event);
  rec.id = primary_id(event);
  rec.stream_id = event->id;
  perf_identity_fill(&info, event);
  struct perf_output_cursor c;
  if (perf_output_begin(&c, &info, event, rec.header.size)) return;
  perf_output_copy(&c, &rec, sizeof(rec));
  perf_identity_write(&c, &info, event);
  perf_output_end(&c);
}

void perf_lost_samples_record(struct perf_event *event, u64 lost) {
  struct {
    struct perf_record_header header;
    u64 lost;
  } rec;
  struct perf_sample_info info;
  perf_sample_init(&info, 0, 0);
  bool trailer = event->attr.flags & perf_attr_id_on_all_records;
  rec.header = {PERF_RECORD_LOST_SAMPLES, 0, (u16)(sizeof(rec) + (trailer ? event->id_header_size : 0))};
  rec.lost = lost;
  perf_identity_fill(&info, event);
  struct perf_output_cursor c;
  if (perf_output_begin(&c, &info, event, rec.header.size)) return;
  perf_output_copy(&c, &rec, sizeof(rec));
  perf_identity_write(&c, &info, event);
  perf_output_end(&c);
}

// Counts one interrupt in this tick; 1 when the event is now throttled.
static int account_interrupt(struct perf_event *event, bool throttle) {
  int ret = 0;
  // The first interrupt in a new tick restarts the count at 1, which also clears the marker of an
  // earlier throttling.
  if (event->interrupts_seq != perf_throttle_seq) {
    event->interrupts_seq = perf_throttle_seq;
    event->interrupts = 1;
  } else if (event->interrupts != PERF_THROTTLED_MARKER) {
    event->interrupts++;
    // With a limit of 10 the tenth interrupt in a tick throttles. The marker then stops the
    // counting, so one tick yields a single throttle record and a single return of 1 for it.
    if (throttle && event->interrupts >= (u64)perf_max_samples_per_tick()) {
      perf_throttled_count++;
      event->interrupts = PERF_THROTTLED_MARKER;
      perf_throttle_record(event, false);
      ret = 1;
    }
  }
  if (event->attr.flags & perf_attr_use_frequency) {
    u64 now = perf_clock();
    s64 delta = (s64)(now - event->freq_stamp);
    event->freq_stamp = now;
    // Only a short positive gap tells something about the current rate; after a longer one just
    // the stamp is renewed.
    if (delta > 0 && delta < 20000000) perf_freq_adjust_period(event, (u64)delta, event->period_last, true);
  }
  return ret;
}

int perf_overflow_account(struct perf_event *event) { return account_interrupt(event, true); }

static int overflow(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs, bool throttle) {
  if (!perf_is_sampling(event)) return 0;
  int ret = account_interrupt(event, throttle);
  event->pending_sigcode = POLL_IN;
  // A limit of 0 means no limit. Otherwise each overflow uses up one, and the one that reaches 0
  // changes the signal code to POLL_HUP, asks for the event to be disabled and returns 1. Its
  // handler still runs, so the last sample is not missed.
  if (event->overflow_limit && !--event->overflow_limit) {
    event->pending_sigcode = POLL_HUP;
    ret = 1;
    perf_event_disable_deferred(event);
  }
  if (event->overflow_handler) event->overflow_handler(event, info, regs);
  // The signal registration is looked up on the parent, but the pending work is queued on the
  // event that overflowed.
  struct perf_event *owner = event->parent ? event->parent : event;
  if (owner->fasync && event->pending_sigcode) {
    event->pending_wakeup = true;
    irq_work_queue(&event->pending_work);
  }
  return ret;
}

int perf_overflow_report(struct perf_event *event, struct perf_sample_info *info, struct saved_regs *regs) {
  return overflow(event, info, regs, true);
}

int perf_event_overflow_at(struct perf_event *event, struct saved_regs *regs, bool throttle, u64 addr, u64 period) {
  struct perf_sample_info info;
  perf_sample_init(&info, addr, period);
  return overflow(event, &info, regs, throttle);
}

// ---- the sample-duration limiter ----

int sysctl_perf_cpu_time_max_percent = 25;
int perf_max_samples_per_tick(void);
u64 perf_sample_allowed_ns = 2500;
u64 perf_sample_period_ns = 10000;
static int max_samples_per_tick_now = 1000;
// A decaying sum worth 128 times the average duration, so shifting it right by 7 gives the
// average.
static u64 running_sample_sum;
static u64 report_avg, report_allowed;
static int report_rate;

static DEFINE_RATELIMIT_RECORD(limiter_report_rs, 5 * HZ, 10);

static void limiter_report(struct work_item *) {
  if (!___ratelimit(&limiter_report_rs, "perf_duration_warn")) return;
  pr_info("perf: interrupt took too long (%lld > %lld), lowering kernel.perf_event_max_sample_rate to %d\n",
          (long long)report_avg, (long long)report_allowed, report_rate);
}
static DECLARE_WORK(limiter_report_work, limiter_report);

// The derived values after a change of either setting.
void perf_sample_limits_update(void) {
  int rate = sysctl_perf_event_max_sample_rate;
  // Rounded up over 100 ticks a second, so a low rate still allows one sample per tick. A rate of
  // 100000 gives 1000 per tick and a period of 10000 ns, of which 25 percent is 2500 ns. The rate
  // must be above 0, as it is a divisor.
  max_samples_per_tick_now = (rate + 99) / 100;
  perf_sample_period_ns = 1000000000ull / (u64)rate;
  int percent = sysctl_perf_cpu_time_max_percent;
  u64 allowed = perf_sample_period_ns * (u64)percent / 100;
  if (!allowed) allowed = 1;
  // 0 switches the limiter off in perf_sample_duration_report, so a computed share that rounds
  // down to 0 was raised to 1 above.
  perf_sample_allowed_ns = (percent == 0 || percent == 100) ? 0 : allowed;
}

void perf_sample_duration_report(u64 ns) {
  u64 allowed = READ_ONCE(perf_sample_allowed_ns);
  if (!allowed) return;
  // Each report replaces 1/128 of the sum. At a steady 3000 ns the sum settles near 384000, so a
  // single slow sample moves the average only a little.
  running_sample_sum = running_sample_sum - (running_sample_sum >> 7) + ns;
  u64 avg = running_sample_sum >> 7;
  if (avg <= allowed) return;
  report_avg = avg;
  report_allowed = allowed;
  // The new allowance is the average plus a quarter, which keeps the next report of the same
  // length from lowering the rate again: 3000 ns gives 3000 + 750 = 3750.
  u64 new_allowed = (running_sample_sum >> 7) + (running_sample_sum >> 9);
  // One percent of a 10 ms tick is 100000 ns. At 25 percent, 2500000 / 3750 allows 666 samples per
  // tick, a rate of 66600. If even one sample exceeds the share, one per tick remains.
  u64 max = 100000ull * (u64)sysctl_perf_cpu_time_max_percent;
  max = new_allowed < max ? max / new_allowed : 1;
  WRITE_ONCE(perf_sample_allowed_ns, new_allowed);
  max_samples_per_tick_now = (int)max;
  sysctl_perf_event_max_sample_rate = (int)max * 100;
  perf_sample_period_ns = 1000000000ull / (u64)sysctl_perf_event_max_sample_rate;
  report_rate = sysctl_perf_event_max_sample_rate;
  if (!schedule_work(&limiter_report_work))
    early_console_printf("perf: interrupt took too long (%lld > %lld), lowering kernel.perf_event_max_sample_rate to %d\n",
                         (long long)avg, (long long)allowed, report_rate);
}

int perf_max_samples_per_tick(void) { return max_samples_per_tick_now; }
