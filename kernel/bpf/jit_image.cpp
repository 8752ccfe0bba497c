// Memory for compiled BPF code and the names of that code: images from
// the module window behind a global page limit, the symbols of programs
// and trampolines in a latched pair of trees (lookups from any context
// never block and never see a half-changed tree), the kernel-text and
// symbol-listing queries, and the line-to-code address table.
#include "nolvo/bottom_half.h"
#include "nolvo/bpf_core.h"
#include "nolvo/btf.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/module.h"
#include "nolvo/x86/pgtable.h"

long bpf_jit_limit;
long bpf_jit_limit_max;
int bpf_jit_kallsyms;

namespace {

constexpr unsigned int PAGE_BYTES = 4096;

atomic_long_t jit_pages_in_use;

struct list_head bpf_symbols = LIST_HEAD_INIT(bpf_symbols);
struct rb_tree_root symbol_tree[2];
u32 symbol_seq;
DEFINE_SPINLOCK(symbol_lock);

int bpf_jit_limit_init() {
  unsigned long area = vmalloc_end() - vmalloc_start();
  bpf_jit_limit_max = (long)area;
  unsigned long quarter = ((area / 4) + PAGE_BYTES - 1) & ~(unsigned long)(PAGE_BYTES - 1);
  bpf_jit_limit = (long)(quarter > 0x7fffffffUL ? 0x7fffffffUL : quarter);
  return 0;
}
core_initcall(bpf_jit_limit_init);

struct bpf_symbol *sym_of(struct rb_tree_node *n, int t) {
  return t ? rb_entry(n, struct bpf_symbol, tnode[1]) : rb_entry(n, struct bpf_symbol, tnode[0]);
}

void tree_insert(struct bpf_symbol *sym, int t) {
  struct rb_tree_node **link = &symbol_tree[t].node, *parent = nullptr;
  while (*link) {
    parent = *link;
    auto *cur = sym_of(parent, t);
    link = sym->start < cur->start ? &parent->left : &parent->right;
  }
  rb_link_node(&sym->tnode[t], parent, link);
  rb_insert_color(&sym->tnode[t], &symbol_tree[t]);
}

// The counter is raised once before each tree changes: odd while tree 0
// changes (readers take tree 1), even while tree 1 does (readers take tree
// 0), so no reader, not even one interrupting the writer, walks the tree
// under change.
void latch_raise() {
  barrier();
  WRITE_ONCE(symbol_seq, symbol_seq + 1);
  barrier();
}

struct bpf_symbol *tree_find(unsigned long addr, int t) {
  struct rb_tree_node *n = READ_ONCE(symbol_tree[t].node);
  while (n) {
    auto *sym = sym_of(n, t);
    if (addr < sym->start)
      n = READ_ONCE(n->left);
    else if (addr >= sym->end)
      n = READ_ONCE(n->right);
    else
      return sym;
  }
  return nullptr;
}

} // namespace

long bpf_jit_pages_in_use(void) { return atomic_long_read(&jit_pages_in_use); }

int bpf_jit_charge_pages(u32 pages) {
  long total = atomic_long_fetch_add((long)pages, &jit_pages_in_use) + (long)pages;
  if (total > READ_ONCE(bpf_jit_limit) / (long)PAGE_BYTES && !capable(CAP_BPF) && !capable(CAP_SYS_ADMIN)) {
    atomic_long_sub((long)pages, &jit_pages_in_use);
    return -EPERM;
  }
  return 0;
}

void bpf_jit_uncharge_pages(u32 pages) { atomic_long_sub((long)pages, &jit_pages_in_use); }

void *bpf_jit_exec_alloc(unsigned long size) { return x86_module_area_alloc(size); }
void bpf_jit_exec_free(void *addr) { vfree(addr); }

struct bpf_jit_image *bpf_jit_image_alloc(unsigned int code_len, u8 **code, unsigned int align, bpf_jit_fill_fn fill) {
  if (align == 0 || align > 8 || (align & (align - 1))) {
    pr_warn("bpf: image alignment %u is not a power of two up to 8\n", align);
    return nullptr;
  }
  unsigned int size = (code_len + (unsigned int)sizeof(struct bpf_jit_image) + 128 + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
  u32 pages = size / PAGE_BYTES;
  if (bpf_jit_charge_pages(pages)) return nullptr;
  auto *hdr = (struct bpf_jit_image *)bpf_jit_exec_alloc(size);
  if (!hdr) {
    bpf_jit_uncharge_pages(pages);
    return nullptr;
  }
  fill(hdr, size);
  hdr->pages = pages;
  unsigned int hole = size - code_len - (unsigned int)sizeof(struct bpf_jit_image);
  if (hole > PAGE_BYTES - sizeof(struct bpf_jit_image)) hole = PAGE_BYTES - sizeof(struct bpf_jit_image);
  unsigned int start = (get_random_u32() % hole) & ~(align - 1);
  *code = &hdr->image[start];
  return hdr;
}

void bpf_jit_image_free(struct bpf_jit_image *hdr) {
  u32 pages = hdr->pages;
  bpf_jit_exec_free(hdr);
  bpf_jit_uncharge_pages(pages);
}

void bpf_symbol_add(struct bpf_symbol *sym) {
  local_bh_disable();
  spin_lock(&symbol_lock);
  if (sym->lnode.next && !list_empty(&sym->lnode)) {
    pr_warn("bpf: symbol %s added twice\n", sym->name);
  } else {
    list_add_tail(&sym->lnode, &bpf_symbols);
    for (int t = 0; t < 2; t++) {
      latch_raise();
      tree_insert(sym, t);
    }
  }
  spin_unlock(&symbol_lock);
  local_bh_enable();
}

void bpf_symbol_remove(struct bpf_symbol *sym) {
  local_bh_disable();
  spin_lock(&symbol_lock);
  if (sym->lnode.next && !list_empty(&sym->lnode)) {
    for (int t = 0; t < 2; t++) {
      latch_raise();
      rb_erase(&sym->tnode[t], &symbol_tree[t]);
    }
    list_del_init(&sym->lnode);
  }
  spin_unlock(&symbol_lock);
  local_bh_enable();
}

// The counter's low bit tells which tree a writer is not changing.
struct bpf_symbol *bpf_symbol_find(unsigned long addr) {
  struct bpf_symbol *sym;
  u32 seq;
  do {
    seq = READ_ONCE(symbol_seq);
    barrier();
    sym = tree_find(addr, (int)(seq & 1));
  } while (seqcount_read_retry(&symbol_seq, seq));
  return sym;
}

void bpf_prog_symbols_add(struct bpf_prog *prog) {
  if (!prog->jited || prog->type == BPF_PROG_TYPE_UNSPEC) return;
  if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN)) return;
  struct bpf_symbol *sym = &prog->aux->ksym;
  auto *hdr = (struct bpf_jit_image *)((unsigned long)prog->bpf_func & ~(unsigned long)(PAGE_BYTES - 1));
  sym->start = (unsigned long)prog->bpf_func;
  sym->end = (unsigned long)hdr + (unsigned long)hdr->pages * PAGE_BYTES;
  int n = snprintf(sym->name, sizeof(sym->name), "bpf_prog_%02x%02x%02x%02x%02x%02x%02x%02x", prog->tag[0],
                   prog->tag[1], prog->tag[2], prog->tag[3], prog->tag[4], prog->tag[5], prog->tag[6], prog->tag[7]);
  // A program described by BTF is named after its function's type, others
  // after the name they were loaded with.
  const char *suffix = nullptr;
  int suffix_len = (int)sizeof(sym->name);
  struct bpf_prog_aux *aux = prog->aux;
  if (aux->btf && aux->func_info && aux->func_info_cnt) {
    const btf_type *type = btf_type_at(aux->btf, aux->func_info[0].type_id);
    suffix = type ? btf_string_at(aux->btf, type->name_off) : nullptr;
    if (!suffix) suffix = "";
  } else if (aux->name[0]) {
    suffix = aux->name;
    suffix_len = (int)sizeof(aux->name);
  }
  if (suffix && n < (int)sizeof(sym->name))
    snprintf(sym->name + n, sizeof(sym->name) - (size_t)n, "_%.*s", suffix_len, suffix);
  sym->prog = true;
  bpf_symbol_add(sym);
}

void bpf_prog_symbol_remove(struct bpf_prog *prog) {
  if (!prog->jited || prog->type == BPF_PROG_TYPE_UNSPEC) return;
  bpf_symbol_remove(&prog->aux->ksym);
}

// Programs made of several functions list each function's symbol.
void bpf_prog_symbols_remove_all(struct bpf_prog *prog) { bpf_prog_symbol_remove(prog); }

void bpf_jit_prog_free(struct bpf_prog *prog) {
  if (prog->jited) {
    auto *hdr = (struct bpf_jit_image *)((unsigned long)prog->bpf_func & ~(unsigned long)(PAGE_BYTES - 1));
    bpf_jit_image_free(hdr);
    if (prog->aux->ksym.lnode.next && !list_empty(&prog->aux->ksym.lnode))
      pr_warn("bpf: freed program %s is still listed\n", prog->aux->ksym.name);
  }
  bpf_prog_free_memory(prog);
}

int bpf_jit_poke_register(struct bpf_prog *prog, const struct bpf_jit_poke *poke) {
  struct bpf_prog_aux *aux = prog->aux;
  u32 slot = aux->size_poke_tab;
  if (slot + 1 > 1024) return -ENOSPC;
  // The instruction index is the registrant's; the patch addresses belong to the compiler.
  if (!poke->map || poke->tailcall_target || poke->tailcall_bypass || poke->bypass_addr || poke->aux ||
      poke->tailcall_target_stable || poke->adj_off || poke->reserved)
    return -EINVAL;
  auto *tab = (struct bpf_jit_poke *)kmalloc((slot + 1) * sizeof(struct bpf_jit_poke), GFP_KERNEL);
  if (!tab) return -ENOMEM;
  if (slot) memcpy(tab, aux->poke_tab, slot * sizeof(struct bpf_jit_poke));
  tab[slot] = *poke;
  kfree(aux->poke_tab);
  aux->poke_tab = tab;
  aux->size_poke_tab = slot + 1;
  return (int)slot;
}

int bpf_jit_call_target(const struct bpf_prog *prog, const struct bpf_insn *insn, bool final_pass, u64 *addr,
                        bool *fixed) {
  if (insn->src_reg != 1) {
    *fixed = true;
    *addr = (u64)((unsigned long)__bpf_call_base + (unsigned long)(long)insn->imm);
    return 0;
  }
  *fixed = false;
  *addr = 0;
  if (!final_pass) return 0;
  // Programs are compiled whole until functions are compiled one by one.
  (void)prog;
  return -EINVAL;
}

bool bpf_addr_in_jit_image(unsigned long addr) { return bpf_symbol_find(addr) != nullptr; }
bool bpf_jit_text_contains(unsigned long addr) { return bpf_addr_in_jit_image(addr); }

const char *bpf_symbol_lookup_name(unsigned long addr, unsigned long *size, unsigned long *off, char *name) {
  struct bpf_symbol *sym = bpf_symbol_find(addr);
  if (!sym) return nullptr;
  strscpy(name, sym->name, sizeof(sym->name));
  if (size) *size = sym->end - sym->start;
  if (off) *off = addr - sym->start;
  return name;
}

int bpf_symbol_enumerate(unsigned int index, unsigned long *value, char *type, char *name) {
  int ret = -ERANGE;
  // Hardened systems and systems that do not list compiled code show no addresses.
  if (READ_ONCE(bpf_jit_harden) || READ_ONCE(bpf_jit_kallsyms) != 1) return ret;
  unsigned int i = 0;
  local_bh_disable();
  spin_lock(&symbol_lock);
  struct bpf_symbol *sym;
  list_for_each_entry(sym, &bpf_symbols, lnode) {
    if (i++ != index) continue;
    *value = sym->start;
    *type = 't';
    strscpy(name, sym->name, sizeof(sym->name));
    ret = 0;
    break;
  }
  spin_unlock(&symbol_lock);
  local_bh_enable();
  return ret;
}

int bpf_prog_jited_linfo_alloc(struct bpf_prog *prog) {
  struct bpf_prog_aux *aux = prog->aux;
  if (!aux->nr_linfo || !prog->jit_requested) return 0;
  aux->jited_linfo = (unsigned long *)kcalloc(aux->nr_linfo, sizeof(unsigned long), GFP_KERNEL);
  return aux->jited_linfo ? 0 : -ENOMEM;
}

void bpf_prog_jited_linfo_free(struct bpf_prog *prog) {
  kfree(prog->aux->jited_linfo);
  prog->aux->jited_linfo = nullptr;
}

void bpf_prog_jited_linfo_trim(struct bpf_prog *prog) {
  if (prog->aux->jited_linfo && !prog->aux->jited_linfo[0]) bpf_prog_jited_linfo_free(prog);
}

// Each line record's code address: the compiled code's start plus the
// offset of the instruction before the record's first one.
void bpf_prog_jited_linfo_fill(struct bpf_prog *prog, const u32 *insn_to_code) {
  struct bpf_prog_aux *aux = prog->aux;
  if (!aux->jited_linfo) return;
  for (u32 i = 0; i < aux->nr_linfo; i++) {
    u32 insn = aux->linfo[i].insn_off;
    aux->jited_linfo[i] = (unsigned long)prog->bpf_func + (insn ? insn_to_code[insn - 1] : 0);
  }
}

void bpf_prog_linfo_free(struct bpf_prog *prog) {
  bpf_prog_jited_linfo_free(prog);
  kvfree(prog->aux->linfo);
  prog->aux->linfo = nullptr;
  prog->aux->nr_linfo = 0;
}
