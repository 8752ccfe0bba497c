// Writes to kernel text: at boot by plain copies, while the system runs
// through a private address space, and for instructions that other code
// may be running through a temporary INT3 that the trap handler emulates.
#include "nolvo/x86/alternative.h"
#include "nolvo/perf_event.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"

#define KERNEL_TEXT_START 0xc1000000UL
#define INT3_INSN_OPCODE 0xcc
#define RET_INSN_OPCODE 0xc3
#define CALL_INSN_OPCODE 0xe8
#define JMP32_INSN_OPCODE 0xe9
#define JMP8_INSN_OPCODE 0xeb
#define POKE_QUEUE_MAX 256

DEFINE_MUTEX(kernel_text_lock);
struct mm_struct *poke_address_space;

// The one batch the INT3 handler reads.
static struct text_poke_vector poke_batch;
static struct text_poke_patch poke_queue[POKE_QUEUE_MAX];
static int poke_queue_len;

void serialize_this_cpu(void) {
  if (boot_cpu_has(X86_FEATURE_SERIALIZE)) {
    __asm__ __volatile__(".byte 0x0f, 0x01, 0xe8" ::: "memory");  // SERIALIZE
    return;
  }
  // An IRET to the next instruction.
  __asm__ __volatile__("pushfl\n"
                       "pushl %%cs\n"
                       "pushl $1f\n"
                       "iret\n"
                       "1:"
                       :
                       :
                       : "memory", "cc");
}

// One processor: the cross-call reaches this one only.
void text_poke_serialize_all(void) { serialize_this_cpu(); }

static bool booting(void) { return system_state == SYSTEM_BOOTING; }

void text_poke_boot(void *address, const void *bytes, size_t length) {
  // A module's text is not executable until the module starts: a plain
  // copy will do.  Anything else may run: copied with interrupts off, then
  // the processor serialised.
  if (boot_cpu_has(X86_FEATURE_NX) && module_text_contains_address((unsigned long)address)) {
    memcpy(address, bytes, length);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  memcpy(address, bytes, length);
  local_irq_restore(flags);
  serialize_this_cpu();
}

// ---- the private address space --------------------------------------------------

void __init text_poke_area_init(void) {
  poke_address_space = mm_struct_alloc_for_current();
  BUG_ON(!poke_address_space);
  poke_address_space->owner = nullptr;
  // The page table of the poke address comes now, so that writes never
  // allocate.
  pgd_t *dir = mm_dir_entry(poke_address_space, POKE_ADDRESS);
  BUG_ON(!READ_ONCE(*dir) && pte_table_alloc(poke_address_space, dir));
  pte_t *pte = table_map_entry(*dir, POKE_ADDRESS);
  BUG_ON(!pte);
  table_unmap_entry(pte);
}

// The page behind a text address: the direct-mapped page of core kernel
// text, else the page of a vmalloc mapping (module text).
static struct page *text_page(const void *address) {
  if (kernel_text_or_init_address((unsigned long)address)) {
    struct page *page = virt_to_page(address);
    WARN_ON(!PageReserved(page));
    return page;
  }
  return vmalloc_to_page(address);
}

static void debug_registers_clear(void) {
  unsigned long zero = 0;
  __asm__ __volatile__("movl %0, %%db7\n"
                       "movl %0, %%db0\n"
                       "movl %0, %%db1\n"
                       "movl %0, %%db2\n"
                       "movl %0, %%db3\n"
                       :
                       : "r"(zero));
}

void *text_poke_live(void *address, const void *bytes, size_t length) {
  // Only once the boot allocator is retired.
  BUG_ON(!after_bootmem && memblock_live);
  unsigned long offset = (unsigned long)address & (PAGE_SIZE - 1);
  bool two_pages = offset + length > PAGE_SIZE;
  struct page *pages[2] = {text_page(address), nullptr};
  BUG_ON(!pages[0]);
  if (two_pages) {
    pages[1] = text_page((const u8 *)address + PAGE_SIZE);
    BUG_ON(!pages[1]);
  }
  u32 prot = (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY) & __supported_pte_mask;

  pgd_t *dir = mm_dir_entry(poke_address_space, POKE_ADDRESS);
  pte_t *pte = table_map_entry(*dir, POKE_ADDRESS);
  BUG_ON(!pte);
  unsigned long flags;
  local_irq_save(flags);
  WRITE_ONCE(pte[0], (pte_t)(page_to_pfn(pages[0]) << PAGE_SHIFT) | prot);
  if (two_pages) WRITE_ONCE(pte[1], (pte_t)(page_to_pfn(pages[1]) << PAGE_SHIFT) | prot);

  if (cpu_tlbstate.is_lazy) leave_mm(0);
  struct mm_struct *loaded = cpu_tlbstate.loaded_mm;
  x86_switch_address_space(loaded, poke_address_space, nullptr);
  bool breakpoints = cpu_dr7 & 0xaa;
  if (breakpoints) debug_registers_clear();

  memcpy((u8 *)POKE_ADDRESS + offset, bytes, length);

  WRITE_ONCE(pte[0], (pte_t)0);
  if (two_pages) WRITE_ONCE(pte[1], (pte_t)0);
  x86_switch_address_space(poke_address_space, loaded, nullptr);
  if (breakpoints) hw_breakpoint_restore();
  x86_flush_tlb_address_range(poke_address_space, POKE_ADDRESS, POKE_ADDRESS + (two_pages ? 2 : 1) * PAGE_SIZE,
                              PAGE_SHIFT, false);

  BUG_ON(memcmp(address, bytes, length));
  local_irq_restore(flags);
  table_unmap_entry(pte);
  return address;
}

void *text_poke_debugger(void *address, const void *bytes, size_t length) {
  return text_poke_live(address, bytes, length);
}

// ---- the INT3 method ----------------------------------------------------------

static void perf_event_text_poke(const void *address, const void *old_bytes, int old_len, const void *new_bytes,
                                 int new_len) {
  perf_record_text_poke(address, old_bytes, (u16)old_len, new_bytes, (u16)new_len);
}

static void *record_address(const struct text_poke_patch *p) {
  return (void *)(KERNEL_TEXT_START + (unsigned long)(long)p->rel_addr);
}

// Builds the record for writing `length` bytes at `address`; the
// instruction emulated meanwhile is `emulate`, or the new bytes.
void poke_record_init(struct text_poke_patch *p, void *address, const void *bytes, size_t length,
                      const void *emulate) {
  BUG_ON(length < 1 || length > 5);
  memcpy(p->new_bytes, bytes, length);
  struct insn_decoder d;
  int err = emulate ? insn_decode_full(&d, emulate, INSN_MAX_LENGTH, INSN_MODE_KERNEL)
                    : insn_decode_full(&d, bytes, (int)length, INSN_MODE_KERNEL);
  BUG_ON(err);
  p->rel_addr = (s32)((unsigned long)address - KERNEL_TEXT_START);
  p->len = (u8)length;
  p->opcode = d.opcode.bytes[0];
  p->disp = 0;
  p->old_first_byte = 0;

  // A no-operation of the chosen set becomes a jump to the next
  // instruction; some sets' 5-byte sequence is two instructions, which
  // the jump covers alike.
  const void *insn = emulate ? emulate : bytes;
  if ((length == 2 || length == 5) && !memcmp(insn, nop_table[length], length)) {
    p->opcode = length == 2 ? JMP8_INSN_OPCODE : JMP32_INSN_OPCODE;
    return;
  }

  switch (p->opcode) {
  case RET_INSN_OPCODE:
  case JMP32_INSN_OPCODE:
  case JMP8_INSN_OPCODE:
    for (size_t i = d.length; i < length; i++) BUG_ON(p->new_bytes[i] != INT3_INSN_OPCODE);
    break;
  default:
    BUG_ON(d.length != length);
  }

  switch (p->opcode) {
  case INT3_INSN_OPCODE:
  case RET_INSN_OPCODE:
    break;
  case CALL_INSN_OPCODE:
  case JMP32_INSN_OPCODE:
  case JMP8_INSN_OPCODE:
    p->disp = d.immediate.value;
    break;
  default:
    BUG();
  }
}

void text_poke_int3_batch(struct text_poke_patch *records, int count) {
  static const u8 int3 = INT3_INSN_OPCODE;
  poke_batch.patches = records;
  poke_batch.count = count;
  WRITE_ONCE(poke_batch.users, 1);
  barrier();
  WRITE_ONCE(text_poke_descriptor, &poke_batch);

  for (int i = 0; i < count; i++) {
    u8 *addr = (u8 *)record_address(&records[i]);
    records[i].old_first_byte = *addr;
    text_poke_live(addr, &int3, 1);
  }
  text_poke_serialize_all();

  int written = 0;
  for (int i = 0; i < count; i++) {
    struct text_poke_patch *p = &records[i];
    u8 *addr = (u8 *)record_address(p);
    u8 old[5];
    old[0] = p->old_first_byte;
    memcpy(old + 1, addr + 1, p->len - 1);
    if (p->len >= 2) {
      text_poke_live(addr + 1, p->new_bytes + 1, p->len - 1);
      written++;
    }
    perf_event_text_poke(addr, old, p->len, p->new_bytes, p->len);
  }
  if (written) text_poke_serialize_all();

  written = 0;
  for (int i = 0; i < count; i++) {
    struct text_poke_patch *p = &records[i];
    if (p->new_bytes[0] == INT3_INSN_OPCODE) continue;
    text_poke_live(record_address(p), p->new_bytes, 1);
    written++;
  }
  if (written || !count) text_poke_serialize_all();

  // One processor: a plain decrement; an INT3 handler still looking holds
  // its own count.
  __asm__ __volatile__("decl %0" : "+m"(poke_batch.users) : : "memory");
  while (READ_ONCE(poke_batch.users)) __asm__ __volatile__("pause" ::: "memory");
}

void text_poke_int3(void *address, const void *bytes, size_t length, const void *emulate) {
  if (booting()) {
    text_poke_boot(address, bytes, length);
    return;
  }
  struct text_poke_patch p;
  poke_record_init(&p, address, bytes, length, emulate);
  text_poke_int3_batch(&p, 1);
}

void text_poke_queue_flush(void) {
  if (!poke_queue_len) return;
  text_poke_int3_batch(poke_queue, poke_queue_len);
  poke_queue_len = 0;
}

void text_poke_enqueue(void *address, const void *bytes, size_t length, const void *emulate) {
  if (booting()) {
    text_poke_boot(address, bytes, length);
    return;
  }
  // The batch stays sorted by address.
  if (poke_queue_len == POKE_QUEUE_MAX ||
      (poke_queue_len && address < record_address(&poke_queue[poke_queue_len - 1])))
    text_poke_queue_flush();
  poke_record_init(&poke_queue[poke_queue_len++], address, bytes, length, emulate);
}

// The return thunk jumped to by returning static calls on processors that
// need one.
extern "C" void __x86_return_thunk(void);
__asm__(".pushsection .text, \"ax\"\n"
        ".globl __x86_return_thunk\n"
        "__x86_return_thunk:\n"
        "  ret\n"
        "  int3\n"
        ".popsection\n");

void static_call_rewrite(void *site, enum static_call_kind kind, const void *function, bool module_init) {
  u8 insn[5];
  const void *target = function;
  if (kind == STATIC_CALL_RET) {
    if (boot_cpu_has(X86_FEATURE_RETHUNK)) {
      target = (const void *)__x86_return_thunk;
    } else {
      insn[0] = RET_INSN_OPCODE;
      memset(insn + 1, INT3_INSN_OPCODE, 4);
      target = nullptr;
    }
  }
  if (target) {
    insn[0] = JMP32_INSN_OPCODE;
    s32 disp = (s32)((unsigned long)target - ((unsigned long)site + 5));
    memcpy(insn + 1, &disp, 4);
  }
  if (!memcmp(site, insn, 5)) return;
  if (booting() || module_init) text_poke_boot(site, insn, 5);
  else text_poke_int3(site, insn, 5, nullptr);
}
