// TLB management: address-space switching with per-address-space TLB
// generations, the flush operations for user ranges, kernel ranges, single
// pages and whole TLBs, and the ceiling file that chooses between them.
// One processor: "every processor" is this one, and a cross-processor flush
// runs locally.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/read_write.h"
#include "nolvo/x86/kdebugfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tlbflush.h"

// ---- address-space contexts -------------------------------------------------

// The kernel's own address space.  Its record count holds the users'
// reference and the boot task's borrow (the boot task runs on it lazily).
struct mm_struct init_mm = {.mmap_lock = RWSEM_INITIALIZER(init_mm.mmap_lock),
                            .pgd = (unsigned long *)swapper_pg_dir,
                            .user_count = ATOMIC_INIT(1),
                            .ref_count = ATOMIC_INIT(2),
                            .user_ns = &init_user_ns};

// Context ids: 0 is never used by an address space (a cleared ASID slot
// holds 0); the kernel's own address space has 1.
static atomic64_t last_mm_ctx_id = ATOMIC64_INIT(1);
// The kernel's own address space keeps its TLB record here, not in its context field. Id 1 is
// taken at the start, so the counter above hands out 2 to the first user address space.
static struct x86_mm_context init_mm_context = {1, ATOMIC64_INIT(0), ATOMIC_INIT(0), 1};

namespace {
// A record set up without x86_init_new_context (a zeroed one) gets its id
// when first switched to.
struct x86_mm_context *context_of(struct mm_struct *mm) {
  if (mm == &init_mm) return &init_mm_context;
  struct x86_mm_context *ctx = &mm->context;
  // The id is drawn once and then stays with the record. A record left at 0 would match the
  // cleared ASID slots and be taken as still cached.
  if (unlikely(!ctx->ctx_id)) ctx->ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
  return ctx;
}
} // namespace

struct x86_mm_context *x86_mm_context_of(struct mm_struct *mm) { return context_of(mm); }

// A fresh id is drawn even when the record already has one, as a copied or reused record would.
// Slots still holding the old id then cannot match, which is why the generation can restart at 0.
// For a zeroed record context_of draws an id first, and that one is simply skipped.
void x86_init_new_context(struct mm_struct *mm) {
  struct x86_mm_context *ctx = context_of(mm);
  ctx->ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
  atomic64_set(&ctx->tlb_gen, 0);
  ctx->cpu_mask = 0;
  atomic_set(&ctx->perf_rdpmc_allowed, 0);
}

// ---- state --------------------------------------------------------------------

struct tlb_cpu_state cpu_tlbstate = {&init_mm, 1, 0, 1, false, false, 0, {}};

bool tlb_use_pcid;
bool tlb_pti;
bool tlb_has_invpcid;
bool tlb_has_invpcid_single;
int switch_mm_ibpb_mode;
atomic_t rdpmc_never;
atomic_t rdpmc_always;
// Counted in TLB entries, not bytes. A range of up to this many entries is flushed one by one, and
// a longer one by a full flush.
unsigned long tlb_single_page_flush_ceiling = 33;
struct tlb_flush_counts tlb_counts;

#define TIF_SPEC_IB 9
// Stored in bit 0 of an mm pointer, which is free because the structure is aligned.
#define LAST_USER_MM_IBPB 0x1UL
#define MSR_IA32_PRED_CMD 0x49
#define PRED_CMD_IBPB 1

static inline unsigned long irq_save(void) {
  unsigned long f = native_save_fl();
  local_irq_disable();
  return f;
}
static inline void irq_restore(unsigned long f) {
  // Bit 0x200 of the flags is the interrupt flag. Interrupts come back only if they were on at the
  // matching irq_save, so the pairs can nest.
  if (f & 0x200) local_irq_enable();
}

// CR4 through its shadow.
static void tlb_cr4_write(unsigned long v) {
  // Later code computes new CR4 values from the shadow, so a write that skipped it would be undone
  // by the next update.
  cr4_shadow = v;
  raw_write_cr4(v);
}

// The PCID sits in the low 12 bits of CR3, which are free because the directory is page aligned.
// Slot 0 becomes PCID 1, so PCID 0 is never given to a slot.
unsigned long x86_build_cr3(const pgd_t *pgd, u16 asid) {
  unsigned long cr3 = __pa(pgd);
  if (tlb_use_pcid) cr3 |= (unsigned long)(asid + 1);
  return cr3;
}

static void load_new_cr3(const pgd_t *pgd, u16 asid) {
  write_cr3(x86_build_cr3(pgd, asid));
  tlb_counts.full_local++;
}

// ---- the switch ------------------------------------------------------------

static void clear_asid_other(void) {
  // Clearing the id is enough to retire a slot: no address space has id 0, so the next search
  // misses it and asks for a flush. The loaded slot is left alone because its entries were already
  // flushed directly.
  for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
    if (asid == cpu_tlbstate.loaded_mm_asid) continue;
    cpu_tlbstate.ctxs[asid].ctx_id = 0;
  }
  cpu_tlbstate.invalidate_other = false;
}

// Finds the slot for the next address space. A slot with its id is reused, and needs a flush only
// if its generation is behind. Otherwise slots are handed out in turn, evicting the previous
// holder. Without PCIDs slot 0 serves everyone and a flush is always requested.
void x86_choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid, bool *need_flush) {
  if (!tlb_use_pcid) {
    *new_asid = 0;
    *need_flush = true;
    return;
  }
  // This must come before the search, or a slot holding stale kernel entries could be picked as up
  // to date.
  if (cpu_tlbstate.invalidate_other) clear_asid_other();
  u64 id = context_of(next)->ctx_id;
  for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
    if (cpu_tlbstate.ctxs[asid].ctx_id != id) continue;
    *new_asid = asid;
    *need_flush = cpu_tlbstate.ctxs[asid].tlb_gen < next_tlb_gen;
    return;
  }
  *new_asid = cpu_tlbstate.next_asid++;
  if (*new_asid >= TLB_NR_DYN_ASIDS) {
    *new_asid = 0;
    // Slot 0 has just been taken by the wrap, so the next newcomer gets slot 1.
    cpu_tlbstate.next_asid = 1;
  }
  *need_flush = true;
}

static void issue_ibpb(void) {
  u64 v = PRED_CMD_IBPB;
  msr_write_safe(MSR_IA32_PRED_CMD, &v);
}

static void cond_ibpb(struct task_struct *next) {
  // Kernel threads leave the last user record untouched, so going from a user task to a kernel
  // thread and back to the same task costs no barrier.
  if (!next || !next->mm) return;
  if (ibpb_conditional_on_switch) {
    unsigned long next_mm = (unsigned long)next->mm | ((next->thread_flags >> TIF_SPEC_IB) & 1);
    unsigned long prev_mm = cpu_tlbstate.last_user_mm_ibpb;
    // The task's flag is part of the compared value, so two threads of one mm with different flags
    // also differ. A barrier is issued if either side has the flag. Two different unflagged tasks
    // get none.
    if (next_mm != prev_mm && ((next_mm | prev_mm) & LAST_USER_MM_IBPB)) issue_ibpb();
    cpu_tlbstate.last_user_mm_ibpb = next_mm;
  }
  if (ibpb_always_on_switch) {
    if (cpu_tlbstate.last_user_mm_ibpb != (unsigned long)next->mm) {
      issue_ibpb();
      cpu_tlbstate.last_user_mm_ibpb = (unsigned long)next->mm;
    }
  }
}

static void cr4_update_pce_mm(struct mm_struct *mm) {
  bool on;
  // The order sets the priority: the global "always" wins over the global "never", and the per-mm
  // permission counts only when neither is set.
  if (atomic_read(&rdpmc_always)) on = true;
  else if (atomic_read(&rdpmc_never)) on = false;
  else on = mm && atomic_read(&context_of(mm)->perf_rdpmc_allowed) != 0;
  unsigned long cr4 = cr4_shadow;
  unsigned long want = on ? (cr4 | X86_CR4_PCE) : (cr4 & ~(unsigned long)X86_CR4_PCE);
  // CR4 writes are slow, so an unchanged value is not written.
  if (want != cr4) tlb_cr4_write(want);
}

void x86_cr4_update_pce(void) {
  unsigned long f = irq_save();
  cr4_update_pce_mm(cpu_tlbstate.loaded_mm);
  irq_restore(f);
}

// Must run with interrupts off. The outgoing address space is taken from cpu_tlbstate and not from
// prev, because lazy mode can leave one loaded that the caller no longer knows about.
void x86_switch_address_space(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {
  (void)prev;
  struct tlb_cpu_state &s = cpu_tlbstate;
  struct mm_struct *real_prev = s.loaded_mm;
  u16 prev_asid = s.loaded_mm_asid;
  bool was_lazy = s.is_lazy;
  u16 new_asid;
  bool need_flush;
  u64 next_tlb_gen;
  struct x86_mm_context *nctx = context_of(next);

  s.is_lazy = false;
  if (real_prev == next) {
    if (next != &init_mm && !(nctx->cpu_mask & 1)) {
      WARN_ON_ONCE(1);
      nctx->cpu_mask |= 1;
    }
    // When not lazy, flushes for the loaded address space were applied as they were requested, so
    // there is nothing to catch up on. After lazy mode the generations are compared, and CR3 is
    // reloaded in the same slot only if they differ.
    if (!was_lazy) return;
    next_tlb_gen = (u64)atomic64_read(&nctx->tlb_gen);
    if (s.ctxs[prev_asid].tlb_gen == next_tlb_gen) return;
    new_asid = prev_asid;
    need_flush = true;
  } else {
    cond_ibpb(tsk);
    if (real_prev != &init_mm) context_of(real_prev)->cpu_mask &= ~1UL;
    if (next != &init_mm) nctx->cpu_mask |= 1;
    // Read before CR3 is loaded. A later flush raises the generation above this value and is
    // noticed, whereas reading it afterwards could record a flush that the slot never received.
    next_tlb_gen = (u64)atomic64_read(&nctx->tlb_gen);
    x86_choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
  }

  // While CR3 and the record disagree, loaded_mm matches no real address space, so a check such as
  // x86_nmi_user_access_ok answers no. The compiler barriers keep the marker and the final value
  // on either side of the load.
  s.loaded_mm = LOADED_MM_SWITCHING;
  barrier();
  // A slot that needs no flush already holds this id and a current generation.
  if (need_flush) {
    s.ctxs[new_asid].ctx_id = nctx->ctx_id;
    s.ctxs[new_asid].tlb_gen = next_tlb_gen;
  }
  load_new_cr3((const pgd_t *)next->pgd, new_asid);
  barrier();
  s.loaded_mm = next;
  s.loaded_mm_asid = new_asid;
  if (next != real_prev) cr4_update_pce_mm(next);
}

void x86_activate_address_space(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {
  unsigned long f = irq_save();
  x86_switch_address_space(prev, next, tsk);
  irq_restore(f);
}

// CR3 stays as it is, so returning to the same user task can be free. The next flush request that
// reaches x86_flush_tlb_func drops the borrowed address space instead of flushing it.
void x86_tlb_enter_lazy_mode(struct mm_struct *mm, struct task_struct *tsk) {
  (void)mm;
  (void)tsk;
  if (cpu_tlbstate.loaded_mm == &init_mm) return;
  cpu_tlbstate.is_lazy = true;
}

void leave_mm(int cpu) {
  (void)cpu;
  if (cpu_tlbstate.loaded_mm == &init_mm) return;
  // Leaving an address space that is in active use is reported, but the switch still happens.
  WARN_ON(!cpu_tlbstate.is_lazy);
  unsigned long f = irq_save();
  // With no task given, the switch issues no branch predictor barrier.
  x86_switch_address_space(nullptr, &init_mm, nullptr);
  irq_restore(f);
}

// ---- single entries and whole TLBs -------------------------------------------

static inline void invpcid(unsigned long type, unsigned long pcid, unsigned long addr) {
  // The instruction takes a 128-bit descriptor in memory, with the PCID in the first quadword and
  // the linear address in the second.
  struct {
    u64 d[2];
  } desc = {{pcid, addr}};
  __asm__ __volatile__(".byte 0x66, 0x0f, 0x38, 0x82, 0x01" ::"m"(desc), "a"(type), "c"(&desc) : "memory");
}

void x86_flush_tlb_one_user(unsigned long addr) {
  __invlpg(addr);
  tlb_counts.single_user++;
  if (tlb_pti && tlb_has_invpcid_single) invpcid(0, cpu_tlbstate.loaded_mm_asid + 1, addr);
}

void x86_flush_tlb_one_kernel(unsigned long addr) {
  __invlpg(addr);
  tlb_counts.single_kernel++;
  // INVLPG reaches only the current PCID and global entries. With page-table isolation other slots
  // may hold their own copy of this kernel mapping, so they are marked here and retired by the
  // next x86_choose_new_asid.
  if (tlb_pti) cpu_tlbstate.invalidate_other = true;
}

void x86_flush_tlb_local(void) {
  // Rewriting CR3 with its own value drops the non-global entries of the current context. Global
  // entries survive.
  write_cr3(read_cr3());
  tlb_counts.full_local++;
}

void x86_flush_tlb_global(void) {
  tlb_counts.full_global++;
  if (tlb_has_invpcid) {
    // Type 2 covers all contexts, global entries included, and ignores the descriptor's PCID and
    // address.
    invpcid(2, 0, 0);
    return;
  }
  unsigned long f = irq_save();
  unsigned long cr4 = cr4_shadow;
  // Changing CR4.PGE flushes the whole TLB, global entries included. The second write restores the
  // old value, so the shadow needs no update. Interrupts stay off so that no handler runs with the
  // bit flipped.
  raw_write_cr4(cr4 ^ X86_CR4_PGE);
  raw_write_cr4(cr4);
  irq_restore(f);
}

void __flush_tlb_all(void) {
  if (boot_cpu_has(X86_FEATURE_PGE) && (cr4_shadow & X86_CR4_PGE)) x86_flush_tlb_global();
  else x86_flush_tlb_local();
}

void x86_flush_tlb_all_cpus(void) { __flush_tlb_all(); }

// ---- generation-based flushes ---------------------------------------------------

void x86_flush_tlb_func(const struct tlb_flush_request *f) {
  struct tlb_cpu_state &s = cpu_tlbstate;
  struct mm_struct *loaded = s.loaded_mm;
  u16 asid = s.loaded_mm_asid;
  // The kernel's address space has no user entries to flush.
  if (loaded == &init_mm) return;
  if (s.is_lazy) {
    // A kernel thread runs on a borrowed address space: drop it instead.
    x86_switch_address_space(nullptr, &init_mm, nullptr);
    return;
  }
  struct x86_mm_context *ctx = context_of(loaded);
  u64 mm_gen = (u64)atomic64_read(&ctx->tlb_gen);
  u64 local_gen = s.ctxs[asid].tlb_gen;
  // An earlier flush already covered this request.
  if (local_gen == mm_gen) return;
  WARN_ON_ONCE(local_gen > mm_gen);
  WARN_ON_ONCE(f->new_tlb_gen > mm_gen);
  // Single entries suffice only if this request is the one step missing. With local 4, request 5
  // and mm 5, the range alone is flushed. With mm already at 6, another range is outstanding too,
  // so everything is flushed and 6 is recorded, and the request for 6 then returns early.
  if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_gen + 1 && f->new_tlb_gen == mm_gen) {
    for (unsigned long a = f->start; a < f->end; a += 1UL << f->stride_shift) x86_flush_tlb_one_user(a);
  } else {
    x86_flush_tlb_local();
  }
  s.ctxs[asid].tlb_gen = mm_gen;
}

void x86_flush_tlb_func_remote(const struct tlb_flush_request *f) {
  tlb_counts.remote_received++;
  // A request without an mm applies to whatever address space is loaded.
  if (!f->mm || f->mm == cpu_tlbstate.loaded_mm) x86_flush_tlb_func(f);
}

static struct tlb_flush_request flush_request;
static const struct tlb_flush_request full_flush_request = {nullptr, 0, TLB_FLUSH_ALL, 0, 12, false};

void x86_flush_tlb_address_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                                 unsigned int stride_shift, bool freed_tables) {
  // The length is counted in strides. With a shift of 12 and the default ceiling of 33, 0x21000
  // bytes are flushed page by page and 0x22000 bytes in full.
  if (end != TLB_FLUSH_ALL && ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
    start = 0;
    end = TLB_FLUSH_ALL;
  }
  // The generation rises even when mm is not loaded. Its slot then lags behind, and the next
  // switch to it requests the flush.
  u64 gen = (u64)atomic64_inc_return(&context_of(mm)->tlb_gen);
  flush_request.mm = mm;
  flush_request.start = start;
  flush_request.end = end;
  flush_request.new_tlb_gen = gen;
  flush_request.stride_shift = stride_shift;
  flush_request.freed_tables = freed_tables;
  if (mm == cpu_tlbstate.loaded_mm) {
    unsigned long fl = irq_save();
    x86_flush_tlb_func(&flush_request);
    irq_restore(fl);
  }
}

void x86_flush_kernel_tlb_range(unsigned long start, unsigned long end) {
  if (end == TLB_FLUSH_ALL || end - start > tlb_single_page_flush_ceiling * 4096) {
    __flush_tlb_all();
    return;
  }
  // Rounding the start down covers a range that begins inside a page: 0xf8000800 to 0xf8001800
  // flushes the pages at 0xf8000000 and 0xf8001000.
  for (unsigned long a = start & PTE_FRAME_MASK; a < end; a += 4096) x86_flush_tlb_one_kernel(a);
}

void x86_tlb_batch_flush(struct tlb_batch *batch) {
  if (batch->cpu_mask & 1) {
    unsigned long f = irq_save();
    // This flushes only if the loaded address space's generation is ahead of its slot, so the
    // generation must have been raised before the batch is flushed.
    x86_flush_tlb_func(&full_flush_request);
    irq_restore(f);
  }
  batch->cpu_mask = 0;
}

// ---- bring-up -------------------------------------------------------------------

void x86_initialize_tlb_state(void) {
  u64 gen = (u64)atomic64_read(&init_mm_context.tlb_gen);
  WARN_ON((read_cr3() & PTE_FRAME_MASK) != __pa(init_mm.pgd));
  if (tlb_use_pcid) WARN_ON(!(cr4_shadow & X86_CR4_PCIDE));
  // Reloaded with slot 0's PCID so that CR3 agrees with the state recorded below.
  write_cr3(x86_build_cr3((const pgd_t *)init_mm.pgd, 0));
  cpu_tlbstate.loaded_mm = &init_mm;
  // This value equals no tagged mm pointer and has the flag set, so in conditional mode the first
  // user task switched to gets a barrier.
  cpu_tlbstate.last_user_mm_ibpb = LAST_USER_MM_IBPB;
  cpu_tlbstate.loaded_mm_asid = 0;
  cpu_tlbstate.next_asid = 1;
  cpu_tlbstate.is_lazy = false;
  cpu_tlbstate.ctxs[0].ctx_id = init_mm_context.ctx_id;
  cpu_tlbstate.ctxs[0].tlb_gen = gen;
  for (unsigned int i = 1; i < TLB_NR_DYN_ASIDS; i++) cpu_tlbstate.ctxs[i].ctx_id = 0;
}

bool x86_nmi_user_access_ok(void) {
  return current_task && current_task->mm == cpu_tlbstate.loaded_mm;
}

// User space ends at 0xbfffffff, so 0xc0000000 is the first address accepted.
bool x86_kernel_read_addr_allowed(unsigned long addr, size_t) { return addr > 0xbfffffffUL; }

// ---- "tlb_single_page_flush_ceiling" -------------------------------------------

ssize_t tlb_ceiling_read(char *buf, size_t size, loff_t *pos) {
  char text[32];
  int len = scnprintf(text, sizeof(text), "%ld\n", (long)tlb_single_page_flush_ceiling);
  // A position at or past the end reads as end of file. For "33\n", position 2 returns one byte
  // and position 3 returns 0.
  if (*pos >= len) return 0;
  size_t n = min((size_t)(len - *pos), size);
  memcpy(buf, text + *pos, n);
  *pos += n;
  return (ssize_t)n;
}

// The text of a write (at most 31 characters used): an integer in any base.
ssize_t tlb_ceiling_store(const char *text, size_t count) {
  char buf[32];
  size_t len = min(count, sizeof(buf) - 1);
  memcpy(buf, text, len);
  buf[len] = '\0';
  long ceiling;
  if (kstrtol(buf, 0, &ceiling)) return -EINVAL;
  // Zero is accepted and makes even a one-page range take the full flush.
  if (ceiling < 0) return -EINVAL;
  tlb_single_page_flush_ceiling = (unsigned long)ceiling;
  return (ssize_t)count;
}

ssize_t tlb_ceiling_write(const char *user_buf, size_t count) {
  char buf[32];
  size_t len = min(count, sizeof(buf) - 1);
  if (_copy_from_user(buf, (const void __user *)user_buf, len)) return -EFAULT;
  ssize_t ret = tlb_ceiling_store(buf, len);
  // The whole count is reported as written, although only the first 31 characters are used, so the
  // caller does not send the rest as a second value.
  return ret < 0 ? ret : (ssize_t)count;
}

namespace {
ssize_t tlb_ceiling_file_read(struct file *, char *user_buf, size_t count, loff_t *pos) {
  char text[32];
  int len = scnprintf(text, sizeof(text), "%ld\n", (long)tlb_single_page_flush_ceiling);
  return simple_read_from_buffer((void __user *)user_buf, count, pos, text, (size_t)len);
}

ssize_t tlb_ceiling_file_write(struct file *, const char *user_buf, size_t count, loff_t *) {
  return tlb_ceiling_write(user_buf, count);
}

const struct file_ops tlb_ceiling_fops = {
    .llseek = default_llseek,
    .read = tlb_ceiling_file_read,
    .write = tlb_ceiling_file_write,
};

int __init tlb_ceiling_file_setup(void) {
  debugfs_create_file("tlb_single_page_flush_ceiling", 0600, arch_debugfs_dir, nullptr, &tlb_ceiling_fops);
  return 0;
}
late_initcall(tlb_ceiling_file_setup);
} // namespace
