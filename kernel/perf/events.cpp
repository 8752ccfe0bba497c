// Side-band records that other subsystems report: mappings, names, fork
// and exit, offered to the events of this CPU's side-band list and of the
// current task's contexts.
#include "perf_internal.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mm.h"
#include "nolvo/path.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bug.h"
#include "nolvo/cgroup.h"
#include "nolvo/filter.h"
#include "nolvo/ipc.h"
#include "nolvo/mount.h"
#include "nolvo/nsfs.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/pgtable.h"
#include "net/net_namespace.h"

// Builds side-band records and writes them into the rings of the events that asked for them.
// perf_side_band_account keeps one user counter per kind of interest and puts events without a
// task on sb_list. Several recorders return early when their counter is zero; otherwise they build
// the shared part of the record once and hand iterate_side_band a callback. That callback tests
// the event's own flags, fills in per-event fields such as the ids, and calls emit, which sizes
// the record and writes it. The AUX, ITRACE_START and READ recorders skip the walk and write to
// one given event.
atomic_t perf_sb_mmap_users, perf_sb_comm_users, perf_sb_task_users, perf_sb_text_poke_users;
atomic_t perf_sb_namespaces_users, perf_sb_switch_users, perf_sb_ksymbol_users, perf_sb_bpf_users;
static LIST_HEAD(sb_list);
// Guards sb_list. Both users hold it with interrupts off, so an interrupt on the CPU that holds it
// cannot try to take it again.
static DEFINE_SPINLOCK(sb_lock);

namespace {

// Flags that put an event without a task on sb_list; an event with none of them is counted but not
// listed.
constexpr u64 WANTS_SB = perf_attr_want_mmap | perf_attr_want_mmap_data | perf_attr_want_mmap2 | perf_attr_want_comm |
                         perf_attr_want_exec_comm | perf_attr_want_task | perf_attr_want_switch |
                         perf_attr_want_ksymbol | perf_attr_want_bpf_event | perf_attr_want_text_poke;
// Any one of these flags makes an event receive fork and exit records, so asking for names or
// mappings also brings task lifetimes.
constexpr u64 WANTS_TASK = perf_attr_want_comm | perf_attr_want_mmap | perf_attr_want_mmap2 |
                           perf_attr_want_mmap_data | perf_attr_want_task;

// Adding and removing must see the same attr.flags, or the counters drift and a recorder stops
// early or works for nobody. An event with both mmap flags counts once, since they share a
// counter.
void users_change(struct perf_event *event, int by) {
  u64 f = event->attr.flags;
  if (f & (perf_attr_want_mmap | perf_attr_want_mmap_data)) atomic_add(by, &perf_sb_mmap_users);
  if (f & perf_attr_want_comm) atomic_add(by, &perf_sb_comm_users);
  if (f & perf_attr_want_task) atomic_add(by, &perf_sb_task_users);
  if (f & perf_attr_want_text_poke) atomic_add(by, &perf_sb_text_poke_users);
  if (f & perf_attr_want_namespaces) atomic_add(by, &perf_sb_namespaces_users);
  if (f & perf_attr_want_switch) atomic_add(by, &perf_sb_switch_users);
  if (f & perf_attr_want_ksymbol) atomic_add(by, &perf_sb_ksymbol_users);
  if (f & perf_attr_want_bpf_event) atomic_add(by, &perf_sb_bpf_users);
}

bool pmu_accepts(struct perf_event *event) { return !event->pmu->event_filter || event->pmu->event_filter(event); }

// Inactive or active, bound to any or this CPU, and accepted by its PMU's
// filter, as are the members of a group it leads.
bool event_takes(struct perf_event *event) {
  if (event->state < PERF_STATE_INACTIVE) return false;
  if (event->cpu != -1 && event->cpu != 0) return false;
  if (!pmu_accepts(event)) return false;
  if (event->group_leader == event) {
    struct perf_event *s;
    list_for_each_entry(s, &event->sibling_list, sibling_entry) if (!pmu_accepts(s)) return false;
  }
  return true;
}

// Offers a record to every interested event: fn builds and writes it.
template <typename Fn>
void iterate_side_band(struct perf_ctx *task_ctx, Fn fn) {
  unsigned long flags;
  // Interrupts stay off for the whole walk, so fn must not sleep. Callers therefore do their
  // allocations and path lookups before they get here.
  local_irq_save(flags);
  // A given context limits the walk to that context's events; sb_list and the current task are
  // then left out.
  if (task_ctx) {
    struct perf_event *e;
    list_for_each_entry(e, &task_ctx->all_events, event_entry) if (event_takes(e)) fn(e);
    local_irq_restore(flags);
    return;
  }
  spin_lock(&sb_lock);
  struct perf_event *e;
  // An event can be listed while it has no context; it is passed over.
  list_for_each_entry(e, &sb_list, sb_entry) if (e->ctx && event_takes(e)) fn(e);
  spin_unlock(&sb_lock);
  struct task_struct *task = current_task;
  // Events bound to a task are kept off sb_list, so this second pass finds them without offering a
  // record twice. Empty context slots are skipped.
  for (int kind = 0; task && kind < perf_nr_task_contexts; kind++) {
    struct perf_ctx *ctx = task->perf_ctxs[kind];
    if (!ctx) continue;
    list_for_each_entry(e, &ctx->all_events, event_entry) if (event_takes(e)) fn(e);
  }
  local_irq_restore(flags);
}

// Bytes the identity trailer adds to a record: zero unless the event asked for ids on all records.
unsigned int id_size(struct perf_event *e) {
  return (e->attr.flags & perf_attr_id_on_all_records) ? e->id_header_size : 0;
}

// Writes header + body + tail bytes + the trailer into one event's ring.
void emit(struct perf_event *e, struct perf_record_header h, const void *body, unsigned int body_size,
          const void *tail, unsigned int tail_size) {
  struct perf_sample_info info;
  perf_sample_init(&info, 0, 0);
  perf_identity_fill(&info, e);
  // Callers leave the header size at 0 because it depends on the event's trailer. A 24-byte body
  // with no tail and no trailer gives 8 + 24 = 32.
  h.size = (u16)(8 + body_size + tail_size + id_size(e));
  struct perf_output_cursor c;
  // A nonzero result drops the record for this event alone; nothing was opened, so perf_output_end
  // is not called.
  if (perf_output_begin(&c, &info, e, h.size)) return;
  perf_output_copy(&c, &h, 8);
  perf_output_copy(&c, body, body_size);
  if (tail_size) perf_output_copy(&c, tail, tail_size);
  perf_identity_write(&c, &info, e);
  perf_output_end(&c);
}

// Shared by fork and exit. On fork the parent is the current task, so the call must come from the
// task that forks; on exit it is the task's natural_parent.
void task_record(struct task_struct *task, struct perf_ctx *task_ctx, bool fork) {
  if (!atomic_read(&perf_sb_comm_users) && !atomic_read(&perf_sb_mmap_users) && !atomic_read(&perf_sb_task_users))
    return;
  struct {
    u32 pid, ppid, tid, ptid;
    u64 time;
  } body;
  // The ids as each receiving event's pid namespace sees them.
  struct task_struct *parent = fork ? current_task : task->natural_parent;
  iterate_side_band(task_ctx, [&](struct perf_event *e) {
    if (!(e->attr.flags & WANTS_TASK)) return;
    // The one body is reused for all receivers, so these fields are rewritten for each event
    // before emit copies them out.
    body.pid = perf_event_pid(e, task);
    body.tid = perf_event_tid(e, task);
    body.ppid = perf_event_pid(e, parent);
    body.ptid = fork ? perf_event_tid(e, parent) : body.ppid;
    // An event with its own clock gets its time from that clock, others from perf_clock.
    body.time = e->clock ? e->clock() : perf_clock();
    emit(e, {fork ? PERF_RECORD_FORK : PERF_RECORD_EXIT, 0, 0}, &body, sizeof(body), nullptr, 0);
  });
}

}  // namespace

void perf_side_band_account(struct perf_event *event, bool add) {
  // An event with a parent is neither counted nor listed; the parent's entry stands for it.
  if (event->parent) return;
  users_change(event, add ? 1 : -1);
  // Events of a task are counted but not listed, because iterate_side_band reaches them through
  // the task's contexts.
  if (event->task || !(event->attr.flags & WANTS_SB)) return;
  unsigned long flags;
  spin_lock_irqsave(&sb_lock, flags);
  if (add) list_add_tail(&event->sb_entry, &sb_list);
  else list_del_init(&event->sb_entry);
  spin_unlock_irqrestore(&sb_lock, flags);
}

// Describes one mapping. The name and the fields common to all receivers are prepared first, since
// the GFP_KERNEL allocation may sleep and the walk runs with interrupts off.
void perf_record_mmap_region(struct vm_area_struct *area) {
  if (!atomic_read(&perf_sb_mmap_users)) return;
  bool exec = area->flags & VM_EXEC;
  if (exec) perf_addr_filters_adjust(area);
  struct {
    u32 pid, tid;
    u64 start, len, pgoff;
  } body;
  struct {
    u32 major, minor;
    u64 ino, gen;
    u32 prot, flags;
  } extra = {};
  static_assert(sizeof(extra) == 32);
  body.start = area->start;
  body.len = area->end - area->start;
  // Turns a page offset into bytes: page 3 becomes 12288.
  body.pgoff = (u64)area->file_pgoff << 12;
  extra.prot = ((area->flags & VM_READ) ? 1 : 0) | ((area->flags & VM_WRITE) ? 2 : 0) | (exec ? 4 : 0);
  extra.flags = (area->flags & VM_MAYSHARE) ? 1 : 2;
  if (area->flags & VM_DENYWRITE) extra.flags |= 0x800;
  if (area->flags & VM_MAYEXEC) extra.flags |= 0x1000;
  if (area->flags & VM_LOCKED) extra.flags |= 0x2000;
  char small[16] = {};
  char *buf = nullptr;
  const char *name = small;
  if (area->file) {
    buf = (char *)kmalloc(4096, GFP_KERNEL);
    if (!buf) {
      name = "//enomem";
    } else {
      // Holding back 8 bytes leaves room for the zero padding: the longest path, 4087 characters,
      // pads to 4088 and still fits in buf.
      char *p = d_path(&area->file->f_path, buf, 4096 - 8);
      name = IS_ERR(p) ? "//toolong" : p;
    }
    struct inode *inode = file_inode(area->file);
    dev_t dev = inode->i_sb ? inode->i_sb->s_dev : 0;
    extra.major = MAJOR(dev);
    extra.minor = MINOR(dev);
    extra.ino = inode->i_ino;
    extra.gen = inode->i_generation;
  } else {
    const char *n = nullptr;
    // The first source that yields a name wins: the area's own ops, the special x86 areas, heap,
    // stack, then the anonymous fallback.
    if (area->ops && area->ops->name) n = area->ops->name(area);
    if (!n) n = x86_vma_special_name(area);
    struct mm_struct *mm = area->owner_mm;
    // The area must cover the whole heap range to get this name, while the stack test below needs
    // it to contain just stack_start.
    if (!n && mm && area->start <= mm->heap_start && area->end >= mm->heap_end) n = "[heap]";
    if (!n && mm && area->start <= mm->stack_start && area->end > mm->stack_start) n = "[stack]";
    if (!n) n = "//anon";
    // Names longer than 15 characters are cut to fit small.
    strscpy(small, n, sizeof(small));
  }
  unsigned int len = (unsigned int)strlen(name);
  // Rounds up to a multiple of 8 that always exceeds len: 6 characters take 8 bytes, and 8
  // characters take 16.
  unsigned int name_size = (len + 8) & ~7u;  // at least one zero byte
  char *padded = buf ? buf : small;
  if (buf) {
    // d_path returns a pointer inside buf, so source and target can overlap and memcpy would not
    // do. An error literal is copied in the same way.
    memmove(buf, name, len);
  } else if (name != small) {
    strscpy(small, name, sizeof(small));
    len = (unsigned int)strlen(small);
    name_size = (len + 8) & ~7u;
  }
  memset(padded + len, 0, name_size - len);
  u16 misc = 2 | (exec ? 0 : 0x2000);
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    u64 f = e->attr.flags;
    // Executable mappings go to events with the mmap flag, the others to events with the mmap_data
    // flag; mmap2 merely selects the longer record form.
    if (!(exec ? (f & perf_attr_want_mmap) : (f & perf_attr_want_mmap_data))) return;
    body.pid = perf_event_pid(e, current_task);
    body.tid = perf_event_tid(e, current_task);
    if (f & perf_attr_want_mmap2) {
      struct {
        decltype(body) b;
        decltype(extra) x;
      } both = {body, extra};
      // Joins the two parts after the ids are set, so the copy carries this event's view of them.
      emit(e, {PERF_RECORD_MMAP2, misc, 0}, &both, sizeof(both), padded, name_size);
    } else {
      emit(e, {PERF_RECORD_MMAP, misc, 0}, &body, sizeof(body), padded, name_size);
    }
  });
  kfree(buf);
}

void perf_record_comm(struct task_struct *task, bool exec) {
  if (!atomic_read(&perf_sb_comm_users)) return;
  struct {
    u32 pid, tid;
    char name[16];
  } body = {};
  strscpy(body.name, task->comm, sizeof(body.name));
  unsigned int len = (unsigned int)strlen(body.name);
  // Sends just the used part of the name, zero-padded to 8 bytes: "bash" gives 8 + 8 = 16, and a
  // 15-character name gives the full 24.
  unsigned int size = 8 + ((len + 8) & ~7u);
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_comm)) return;
    body.pid = perf_event_pid(e, task);
    body.tid = perf_event_tid(e, task);
    emit(e, {PERF_RECORD_COMM, (u16)(exec ? 0x2000 : 0), 0}, &body, size, nullptr, 0);
  });
}

void perf_record_fork(struct task_struct *task) {
  // The fork record goes out before the namespaces record, so a reader knows the new task before
  // its namespaces arrive.
  task_record(task, nullptr, true);
  perf_record_task_namespaces(task);
}

void perf_record_task_namespaces(struct task_struct *task) {
  if (!atomic_read(&perf_sb_namespaces_users)) return;
  struct link {
    u64 dev, ino;
  };
  struct {
    u32 pid, tid;
    u64 nr;
    struct link links[7];
  } body = {};
  static_assert(sizeof(body) == 128);
  body.nr = 7;
  // The position in this array is the index of the link in the record, so reordering it changes
  // what readers see.
  const struct ns_kind_ops *kinds[7] = {&netns_kind_ops,  &utsns_kind_ops,   &ipcns_kind_ops,  &pidns_kind_ops,
                                        &userns_kind_ops, &mntns_kind_ops, &cgroupns_kind_ops};
  for (int i = 0; i < 7; i++) {
    struct path p;
    // A failed lookup leaves its slot zeroed instead of closing the gap, and holds no path to put.
    if (ns_get_path_for_task(&p, task, kinds[i])) continue;  // unreachable: {0, 0}
    struct inode *inode = p.dentry->d_inode;
    dev_t dev = inode->i_sb ? inode->i_sb->s_dev : 0;
    u32 major = MAJOR(dev), minor = MINOR(dev);
    // Packs the device number with the low 8 minor bits at the bottom, the major above them and
    // the remaining minor bits from bit 20 up. Major 8, minor 257 gives 0x100801.
    body.links[i].dev = (minor & 0xff) | (major << 8) | ((u64)(minor & ~0xffu) << 12);
    body.links[i].ino = inode->i_ino;
    path_put(&p);
  }
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_namespaces)) return;
    body.pid = perf_event_pid(e, task);
    body.tid = perf_event_tid(e, task);
    emit(e, {PERF_RECORD_NAMESPACES, 0, 0}, &body, sizeof(body), nullptr, 0);
  });
}

void perf_record_switch(struct task_struct *task, struct task_struct *other, bool out) {
  // A task switched out while still runnable carries both bits, 0x6000; one that blocks carries
  // 0x2000, and a switch in carries 0.
  u16 misc = out ? (u16)(0x2000 | (task->state == TASK_RUNNING ? 0x4000 : 0)) : 0;
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_switch)) return;
    u32 body[2] = {perf_event_pid(e, other), perf_event_tid(e, other)};
    // Events of a CPU context also learn the ids of the other task; events of a task context get a
    // bare header without them.
    if (e->ctx && e->ctx->is_cpu_ctx)
      emit(e, {PERF_RECORD_SWITCH_CPU_WIDE, misc, 0}, body, sizeof(body), nullptr, 0);
    else
      emit(e, {PERF_RECORD_SWITCH, misc, 0}, nullptr, 0, nullptr, 0);
  });
}

void perf_event_ksymbol(u16 kind, u64 address, u32 length, bool unregister, const char *name) {
  if (!atomic_read(&perf_sb_ksymbol_users)) return;
  // Valid kinds run from 1 to PERF_RECORD_KSYMBOL_TYPE_OOL; others warn once and write nothing.
  if (kind == 0 || kind > PERF_RECORD_KSYMBOL_TYPE_OOL) {
    WARN_ONCE(1, "%s: Invalid KSYMBOL type 0x%x\n", "perf_event_ksymbol", kind);
    return;
  }
  struct {
    u64 address;
    u32 length;
    u16 kind, flags;
    char name[128];
  } body = {};
  body.address = address;
  body.length = length;
  body.kind = kind;
  body.flags = unregister ? 1 : 0;
  strscpy(body.name, name ? name : "", sizeof(body.name));
  // The name is cut to 127 characters, so its padded size never exceeds the 128-byte field. The 16
  // added below covers the fixed fields before it.
  unsigned int name_size = ((unsigned int)strlen(body.name) + 8) & ~7u;
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_ksymbol)) return;
    emit(e, {PERF_RECORD_KSYMBOL, 0, 0}, &body, 16 + name_size, nullptr, 0);
  });
}

void perf_record_bpf_prog_event(struct bpf_prog *prog, u16 kind, u16 flags) {
  if (kind != PERF_BPF_EVENT_PROG_LOAD && kind != PERF_BPF_EVENT_PROG_UNLOAD) return;
  // The symbol record has its own counter and goes out even when nobody asked for BPF events. An
  // unload is reported as an unregister.
  if (atomic_read(&perf_sb_ksymbol_users))
    perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_BPF, (u64)(unsigned long)prog->bpf_func, prog->jited_len,
                       kind == PERF_BPF_EVENT_PROG_UNLOAD, prog->aux->ksym.name);
  if (!atomic_read(&perf_sb_bpf_users)) return;
  struct {
    u16 kind, flags;
    u32 id;
    u8 tag[8];
  } body;
  static_assert(sizeof(body) == 16);
  body.kind = kind;
  body.flags = flags;
  body.id = prog->aux->id;
  memcpy(body.tag, prog->tag, sizeof(body.tag));
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_bpf_event)) return;
    emit(e, {PERF_RECORD_BPF_EVENT, 0, 0}, &body, sizeof(body), nullptr, 0);
  });
}

void perf_record_exit(struct task_struct *task, struct perf_ctx *task_ctx) { task_record(task, task_ctx, false); }

void perf_record_text_poke(const void *address, const void *old_bytes, u16 old_len, const void *new_bytes,
                           u16 new_len) {
  if (!atomic_read(&perf_sb_text_poke_users)) return;
  // Counts the two length fields with the bytes so that the rounding covers both. Old and new
  // lengths of 5 give 14, padded to 16, and a 24-byte body.
  unsigned int total = 2u + old_len + 2u + new_len;
  unsigned int padded = (total + 7) & ~7u;
  // Body: u64 address, u16 old length, u16 new length, the bytes, the padding.
  unsigned int body_size = 8 + 4 + (padded - 4);
  // The zeroed allocation supplies the padding after the new bytes. If it fails, the record is
  // dropped.
  u8 *body = (u8 *)kzalloc(body_size, GFP_ATOMIC);
  if (!body) return;
  u64 addr = (u64)(unsigned long)address;
  memcpy(body, &addr, 8);
  memcpy(body + 8, &old_len, 2);
  memcpy(body + 10, &new_len, 2);
  memcpy(body + 12, old_bytes, old_len);
  memcpy(body + 12 + old_len, new_bytes, new_len);
  iterate_side_band(nullptr, [&](struct perf_event *e) {
    if (!(e->attr.flags & perf_attr_want_text_poke)) return;
    emit(e, {PERF_RECORD_TEXT_POKE, 1, 0}, body, body_size, nullptr, 0);
  });
  kfree(body);
}

void perf_record_aux(struct perf_event *event, u64 offset, u64 size, u64 flags) {
  struct {
    u64 offset, size, flags;
  } body = {offset, size, flags};
  emit(event, {PERF_RECORD_AUX, 0, 0}, &body, sizeof(body), nullptr, 0);
}

void perf_itrace_mark_started(struct perf_event *event) { event->attach_flags |= PERF_ATTACH_ITRACE; }

void perf_record_itrace_start(struct perf_event *event) {
  // For an inherited event both the started flag and the record belong to the parent, so its
  // children together produce one start record.
  if (event->parent) event = event->parent;
  if (!(event->pmu->capabilities & PERF_PMU_CAP_ITRACE) || (event->attach_flags & PERF_ATTACH_ITRACE)) return;
  // Set before the write, so a record that finds no room in the ring is not tried again while the
  // flag stays set.
  event->attach_flags |= PERF_ATTACH_ITRACE;
  u32 body[2] = {perf_event_pid(event, current_task), perf_event_tid(event, current_task)};
  emit(event, {PERF_RECORD_ITRACE_START, 0, 0}, body, sizeof(body), nullptr, 0);
}

void perf_record_read(struct perf_event *event, struct task_struct *task) {
  struct perf_sample_info info;
  perf_sample_init(&info, 0, 0);
  perf_identity_fill(&info, event);
  // 16 is the 8-byte header plus the two ids. The same size is reserved and stored in the header,
  // so it must match what is copied below; emit is not used because the counter values are written
  // straight to the cursor.
  unsigned int size = 16 + perf_read_values_size(event) + id_size(event);
  struct perf_record_header h = {PERF_RECORD_READ, 0, (u16)size};
  u32 ids[2] = {perf_event_pid(event, task), perf_event_tid(event, task)};
  struct perf_output_cursor c;
  if (perf_output_begin(&c, &info, event, size)) return;
  perf_output_copy(&c, &h, 8);
  perf_output_copy(&c, ids, 8);
  perf_output_read_values(&c, event);
  perf_identity_write(&c, &info, event);
  perf_output_end(&c);
}
