// The ELF format's core writer: a 32-bit ELF core file with a note header,
// one loadable header per memory area, the notes about the process and its
// threads (the dumper's status, process information, signal, auxiliary
// vector, mapped files and register sets, then each other thread's status
// and register sets) and then the memory itself.
#include "nolvo/coredump.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/cputime.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/path.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"

namespace {

struct elf32_ehdr {
  unsigned char e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(struct elf32_ehdr) == 52);

struct elf32_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(struct elf32_phdr) == 32);

struct elf32_shdr {
  u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(struct elf32_shdr) == 40);

struct elf32_nhdr {
  u32 n_namesz, n_descsz, n_type;
};

struct timeval32 {
  s32 sec, usec;
};

// The status record.
struct elf_prstatus {
  s32 si_signo, si_code, si_errno;
  s16 pr_cursig;
  u16 pad0;
  u32 pr_sigpend, pr_sighold;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  struct timeval32 pr_utime, pr_stime, pr_cutime, pr_cstime;
  u32 pr_reg[17];
  s32 pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);

// The process-information record.
struct elf_prpsinfo {
  char pr_state, pr_sname, pr_zomb, pr_nice;
  u32 pr_flag;
  u16 pr_uid, pr_gid;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16];
  char pr_psargs[80];
};
static_assert(sizeof(struct elf_prpsinfo) == 124);

enum : u32 {
  NT_PRSTATUS = 1,
  NT_PRFPREG = 2,
  NT_PRPSINFO = 3,
  NT_AUXV = 6,
  NT_SIGINFO = 0x53494749,
  NT_FILE = 0x46494c45,
};
constexpr int MAX_NOTES = 16;

struct memelfnote {
  const char *name;
  u32 type;
  u32 datasz;
  void *data;
  bool owned;
};

u32 note_size(const struct memelfnote *n) {
  return (u32)(sizeof(struct elf32_nhdr) + ((strlen(n->name) + 1 + 3) & ~3u) + ((n->datasz + 3) & ~3u));
}

int write_note(struct dump_params *cprm, const struct memelfnote *n) {
  struct elf32_nhdr hdr = {(u32)strlen(n->name) + 1, n->datasz, n->type};
  return dump_emit(cprm, &hdr, sizeof(hdr)) && dump_emit(cprm, n->name, (int)hdr.n_namesz) && dump_align(cprm, 4) &&
         dump_emit(cprm, n->data, (int)n->datasz) && dump_align(cprm, 4);
}

void timeval_of(u64 ns, struct timeval32 *tv) {
  tv->sec = (s32)(ns / 1000000000ull);
  tv->usec = (s32)((ns % 1000000000ull) / 1000);
}

int pid_of(struct task_struct *t, int type) {
  struct pid *p = task_pid_ptr(t, type);
  return p ? pid_vnr(p) : 0;
}

void fill_prstatus(struct elf_prstatus *st, struct task_struct *t, int signr) {
  *st = {};
  st->si_signo = signr;
  st->pr_cursig = (s16)signr;
  st->pr_sigpend = (u32)t->pending_signals;
  st->pr_sighold = (u32)t->blocked_set;
  st->pr_pid = task_pid_vnr(t);
  struct task_struct *parent = t->natural_parent;
  st->pr_ppid = parent ? task_tgid_vnr(parent) : 0;
  st->pr_pgrp = pid_of(t, PIDTYPE_PGID);
  st->pr_sid = pid_of(t, PIDTYPE_SID);
  u64 user, system;
  if (task_is_group_leader(t))
    thread_group_cpu_times_scaled(t, &user, &system);
  else
    task_cputime_adjusted(t, &user, &system);
  timeval_of(user, &st->pr_utime);
  timeval_of(system, &st->pr_stime);
  struct signal_group *sig = t->signal_group_ref;
  timeval_of(sig->reaped_children.user_time, &st->pr_cutime);
  timeval_of(sig->reaped_children.system_time, &st->pr_cstime);
}

void fill_prpsinfo(struct elf_prpsinfo *ps, struct task_struct *p, struct mm_struct *mm) {
  *ps = {};
  unsigned long len = mm->arg_end > mm->arg_start ? mm->arg_end - mm->arg_start : 0;
  if (len >= sizeof(ps->pr_psargs)) len = sizeof(ps->pr_psargs) - 1;
  if (!_copy_from_user(ps->pr_psargs, (const void __user *)mm->arg_start, len)) {
    for (unsigned long i = 0; i < len; i++)
      if (!ps->pr_psargs[i]) ps->pr_psargs[i] = ' ';
    ps->pr_psargs[len] = 0;
  } else {
    memset(ps->pr_psargs, 0, sizeof(ps->pr_psargs));
  }
  ps->pr_pid = task_tgid_vnr(p);
  ps->pr_ppid = p->natural_parent ? task_tgid_vnr(p->natural_parent) : 0;
  ps->pr_pgrp = pid_of(p, PIDTYPE_PGID);
  ps->pr_sid = pid_of(p, PIDTYPE_SID);
  long state = READ_ONCE(p->state);
  int i = state ? __builtin_ctzl((unsigned long)state) + 1 : 0;
  ps->pr_state = (char)i;
  ps->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
  ps->pr_zomb = ps->pr_sname == 'Z';
  ps->pr_nice = (char)(p->nice_prio - 120);
  ps->pr_flag = p->flags;
  const struct cred *cred = p->objective_cred;
  u32 uid = from_kuid_munged(cred->userns, cred->uid), gid = from_kgid_munged(cred->userns, cred->gid);
  ps->pr_uid = uid > 0xffff ? (u16)overflowuid : (u16)uid;
  ps->pr_gid = gid > 0xffff ? (u16)overflowgid : (u16)gid;
  memcpy(ps->pr_fname, p->comm, sizeof(ps->pr_fname));
}

// The mapped-files note: count, page size, (start, end, offset) triples, then the names.
int fill_files_note(struct memelfnote *note, struct dump_params *cprm) {
  unsigned long count = (unsigned long)cprm->area_count;
  if (count > 67108863ul || count * 64 >= 0x400000ul) return -EINVAL;
  size_t size = (count * 64 + 4095) & ~4095ul;
  if (!size) size = 4096;
  while (true) {
    char *data = (char *)kvmalloc(size, GFP_KERNEL);
    if (!data) return -ENOMEM;
    u32 *words = (u32 *)data;
    u32 files = 0;
    for (int i = 0; i < cprm->area_count; i++)
      if (cprm->areas[i].file) files++;
    size_t names_at = 8 + (size_t)files * 12;
    size_t pos = names_at;
    u32 n = 0;
    bool fits = names_at <= size;
    for (int i = 0; fits && i < cprm->area_count; i++) {
      struct dump_area *a = &cprm->areas[i];
      if (!a->file) continue;
      char *name = d_path(&a->file->f_path, data + pos, (int)(size - pos));
      if (IS_ERR(name)) {
        if (PTR_ERR(name) == -ENAMETOOLONG) {
          fits = false;
          break;
        }
        continue;
      }
      size_t l = strlen(name) + 1;
      memmove(data + pos, name, l);
      pos += l;
      words[2 + n * 3] = (u32)a->start;
      words[2 + n * 3 + 1] = (u32)a->end;
      words[2 + n * 3 + 2] = (u32)a->file_page;
      n++;
    }
    if (!fits) {
      kvfree(data);
      size += size / 4;
      if (size >= 0x400000ul * 2) return -EINVAL;
      continue;
    }
    // Names of areas left out were never written; close the gap of unused triples.
    if (n < files) {
      size_t shift = (size_t)(files - n) * 12;
      memmove(data + names_at - shift, data + names_at, pos - names_at);
      pos -= shift;
    }
    words[0] = n;
    words[1] = 4096;
    note->name = "CORE";
    note->type = NT_FILE;
    note->datasz = (u32)pos;
    note->data = data;
    note->owned = true;
    return 0;
  }
}

}  // namespace

namespace {

// One thread's notes: the status record first, then its other register sets.
struct thread_notes {
  struct task_struct *task;
  struct elf_prstatus *prstatus;
  int count;
  struct memelfnote notes[MAX_NOTES];
};

void free_notes(struct memelfnote *notes, int count) {
  for (int i = 0; i < count; i++) {
    if (!notes[i].owned) continue;
    if (notes[i].type == NT_FILE)
      kvfree(notes[i].data);
    else
      kfree(notes[i].data);
  }
}

// The status note and the register-set notes of a thread: false when its general registers
// cannot be read or memory runs out.
bool fill_thread_notes(struct thread_notes *tn, const struct user_regset_view *view, int signr) {
  struct task_struct *t = tn->task;
  tn->prstatus = (struct elf_prstatus *)kzalloc(sizeof(struct elf_prstatus), GFP_KERNEL);
  if (!tn->prstatus) return false;
  tn->notes[tn->count++] = {"CORE", NT_PRSTATUS, sizeof(struct elf_prstatus), tn->prstatus, true};
  fill_prstatus(tn->prstatus, t, signr);
  if (regset_get(t, &view->regsets[0], sizeof(tn->prstatus->pr_reg), tn->prstatus->pr_reg) < 0) return false;
  // The other register sets that have a note type, when active.
  for (unsigned int i = 1; i < view->n && tn->count < MAX_NOTES; i++) {
    const struct user_regset *rs = &view->regsets[i];
    if (!rs->core_note_type || !rs->get) continue;
    if (rs->active && rs->active(t, rs) <= 0) continue;
    void *data = nullptr;
    int size = regset_get_alloc(t, rs, rs->n * rs->size, &data);
    if (size <= 0) {
      kfree(data);  // a reader that gave nothing may still have allocated
      continue;
    }
    bool core_named = rs->core_note_type == NT_PRFPREG;
    tn->notes[tn->count++] = {core_named ? "CORE" : "NOLVO", rs->core_note_type, (u32)size, data, true};
    if (core_named) tn->prstatus->pr_fpvalid = 1;
  }
  return true;
}

}  // namespace

int elf_core_dump(void *params) {
  struct dump_params *cprm = (struct dump_params *)params;
  struct task_struct *cur = current_task;
  struct mm_struct *mm = cur->mm;
  struct memelfnote notes[MAX_NOTES] = {};  // the process notes
  int nnotes = 0;
  int signr = cprm->signal_info->signo;
  const struct user_regset_view *view = task_user_regset_view(cur);

  // The threads of the core state: the dumper first, then those waiting in the order they
  // arrived (each arrival went to the front of the core state's list, so the list is walked
  // into the table from its end).
  int nthreads = 1;
  const struct core_thread *first = mm->core_state ? mm->core_state->dumper.next : nullptr;
  for (const struct core_thread *ct = first; ct; ct = ct->next) nthreads++;
  auto *threads = (struct thread_notes *)kcalloc((size_t)nthreads, sizeof(struct thread_notes), GFP_KERNEL);
  auto *psinfo = (struct elf_prpsinfo *)kzalloc(sizeof(struct elf_prpsinfo), GFP_KERNEL);
  unsigned char *siginfo = (unsigned char *)kzalloc(128, GFP_KERNEL);
  bool collected = threads && psinfo && siginfo;
  if (collected) {
    threads[0].task = cur;
    int n = nthreads;
    for (const struct core_thread *ct = first; ct; ct = ct->next) threads[--n].task = ct->task;
    for (int i = 0; collected && i < nthreads; i++) collected = fill_thread_notes(&threads[i], view, signr);
  }
  if (!collected) {
    for (int i = 0; threads && i < nthreads; i++) free_notes(threads[i].notes, threads[i].count);
    kfree(threads);
    kfree(psinfo);
    kfree(siginfo);
    return 0;
  }
  fill_prpsinfo(psinfo, cur->process_leader ? cur->process_leader : cur, mm);
  notes[nnotes++] = {"CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo, true};
  memcpy(siginfo, cprm->signal_info, 32);
  notes[nnotes++] = {"CORE", NT_SIGINFO, 128, siginfo, true};
  unsigned int auxv_words = 0;
  while (auxv_words + 2 <= MM_SAVED_AUXV_WORDS) {
    auxv_words += 2;
    if (mm->saved_auxv[auxv_words - 2] == 0) break;
  }
  notes[nnotes++] = {"CORE", NT_AUXV, (u32)(auxv_words * sizeof(unsigned long)), mm->saved_auxv, false};
  struct memelfnote files_note = {};
  if (!fill_files_note(&files_note, cprm)) notes[nnotes++] = files_note;

  u32 notes_size = 0;
  for (int i = 0; i < nnotes; i++) notes_size += note_size(&notes[i]);
  for (int t = 0; t < nthreads; t++)
    for (int i = 0; i < threads[t].count; i++) notes_size += note_size(&threads[t].notes[i]);
  u32 segs = (u32)cprm->area_count + 1;
  bool extended = segs > 0xffff;
  u32 offset = (u32)sizeof(struct elf32_ehdr) + segs * (u32)sizeof(struct elf32_phdr);
  u32 data_start = (offset + notes_size + 4095) & ~4095u;

  struct elf32_ehdr eh = {};
  memcpy(eh.e_ident, "\177ELF\1\1\1", 7);
  eh.e_type = 4;
  eh.e_machine = 3;
  eh.e_version = 1;
  eh.e_phoff = sizeof(struct elf32_ehdr);
  eh.e_ehsize = sizeof(struct elf32_ehdr);
  eh.e_phentsize = sizeof(struct elf32_phdr);
  eh.e_phnum = extended ? 0xffff : (u16)segs;
  if (extended) {
    eh.e_shoff = data_start + (u32)cprm->area_bytes;
    eh.e_shentsize = sizeof(struct elf32_shdr);
    eh.e_shnum = 1;
  }
  bool ok = dump_emit(cprm, &eh, sizeof(eh));
  struct elf32_phdr note_ph = {4, offset, 0, 0, notes_size, 0, 0, 0};
  ok = ok && dump_emit(cprm, &note_ph, sizeof(note_ph));
  u32 running = data_start;
  for (int i = 0; ok && i < cprm->area_count; i++) {
    struct dump_area *a = &cprm->areas[i];
    u32 flags = ((a->flags & VM_READ) ? 4 : 0) | ((a->flags & VM_WRITE) ? 2 : 0) | ((a->flags & VM_EXEC) ? 1 : 0);
    struct elf32_phdr ph = {1, running, (u32)a->start, 0, (u32)a->dump_bytes, (u32)(a->end - a->start), flags, 4096};
    ok = dump_emit(cprm, &ph, sizeof(ph));
    running += (u32)a->dump_bytes;
  }
  // The dumper's status, the process notes, the dumper's register sets; then each other thread's.
  ok = ok && write_note(cprm, &threads[0].notes[0]);
  for (int i = 0; ok && i < nnotes; i++) ok = write_note(cprm, &notes[i]);
  for (int i = 1; ok && i < threads[0].count; i++) ok = write_note(cprm, &threads[0].notes[i]);
  for (int t = 1; t < nthreads; t++)
    for (int i = 0; ok && i < threads[t].count; i++) ok = write_note(cprm, &threads[t].notes[i]);
  ok = ok && dump_skip(cprm, data_start - (u32)cprm->pos);
  for (int i = 0; ok && i < cprm->area_count; i++)
    ok = dump_user_range(cprm, cprm->areas[i].start, cprm->areas[i].dump_bytes);
  if (ok) dump_truncate(cprm);
  if (ok && extended) {
    struct elf32_shdr sh = {};
    sh.sh_size = 1;
    sh.sh_info = segs;
    dump_emit(cprm, &sh, sizeof(sh));
  }
  free_notes(notes, nnotes);
  for (int t = 0; t < nthreads; t++) free_notes(threads[t].notes, threads[t].count);
  kfree(threads);
  return 1;
}
