// Dispatchers: the set of programs one hot call site could call directly.
// The set is kept (48 slots with user counts) and an image page is made at
// the first change; building the direct-call image is an architecture step
// this system lacks, so the call site keeps calling through `bpf_func`.
#include "nolvo/bpf_trampoline.h"
#include "nolvo/string.h"
#include "net/xdp.h"

namespace {

constexpr u32 HALF_PAGE = 2048;

struct bpf_dispatcher_slot *find_slot(struct bpf_dispatcher *d, struct bpf_prog *prog) {
  for (auto &s : d->progs)
    if (s.prog == prog) return &s;
  return nullptr;
}

// True when the set changed.
bool remove_prog(struct bpf_dispatcher *d, struct bpf_prog *prog) {
  if (!prog) return false;
  struct bpf_dispatcher_slot *s = find_slot(d, prog);
  if (!s) return false;
  if (--s->users) return false;
  s->prog = nullptr;
  bpf_prog_put(prog);
  d->num_progs--;
  return true;
}

bool add_prog(struct bpf_dispatcher *d, struct bpf_prog *prog) {
  if (!prog) return false;
  struct bpf_dispatcher_slot *s = find_slot(d, prog);
  if (s) {
    s->users++;
    return false;
  }
  s = find_slot(d, nullptr);
  if (!s) return false;  // all slots used: the program is simply not recorded
  s->prog = prog;
  s->users = 1;
  bpf_prog_inc(prog);
  d->num_progs++;
  return true;
}

void update(struct bpf_dispatcher *d, int prev_num_progs) {
  void *old = prev_num_progs ? (u8 *)d->image + d->image_off : nullptr;
  void *fresh = d->num_progs ? (u8 *)d->image + (d->image_off ^ HALF_PAGE) : nullptr;
  if (fresh) {
    u64 funcs[BPF_DISPATCHER_MAX];
    int n = 0;
    for (auto &s : d->progs)
      if (s.prog) funcs[n++] = (u64)(unsigned long)s.prog->bpf_func;
    if (bpf_arch_prepare_dispatcher(fresh, funcs, n)) return;
  }
  if (bpf_arch_patch_text(d->func, BPF_PATCH_JUMP, old, fresh)) return;
  if (fresh) d->image_off ^= HALF_PAGE;
}

}  // namespace

struct bpf_dispatcher bpf_dispatcher_xdp = {
    .mutex = __MUTEX_INITIALIZER(bpf_dispatcher_xdp.mutex),
    .func = (void *)&bpf_dispatcher_xdp_func,
    .name = "bpf_dispatcher_xdp",
    .progs = {},
    .num_progs = 0,
    .image = nullptr,
    .image_off = 0,
    .ksym = {},
};

void bpf_dispatcher_swap_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to) {
  if (from == to) return;
  mutex_lock(&d->mutex);
  if (!d->image) {
    d->image = bpf_exec_page_alloc();
    if (!d->image) {
      mutex_unlock(&d->mutex);
      return;
    }
    strscpy(d->ksym.name, d->name, sizeof(d->ksym.name));
    bpf_image_symbol_add(d->image, &d->ksym);
  }
  int prev = d->num_progs;
  bool changed = remove_prog(d, from);
  changed |= add_prog(d, to);
  if (changed) update(d, prev);
  mutex_unlock(&d->mutex);
}
