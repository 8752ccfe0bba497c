// Trampolines: one per attach target, keyed by (target program id << 32) |
// BTF id, holding the fentry, fexit and fmod_ret programs or one extension
// program, and the image that would call them.  Building images and
// patching call sites are architecture steps this system lacks, so every
// update that has programs fails after its checks and leaves the
// trampoline as it was.
#include "nolvo/perf_event.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/btf.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate_trace.h"
#include "nolvo/sched_clock.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr unsigned int TABLE_BITS = 10;
constexpr unsigned long PAGE_BYTES = 4096;
constexpr u32 HASH_MUL = 0x61c88647;
constexpr u32 FLAG_RESTORE_REGS = 1, FLAG_CALL_ORIG = 2, FLAG_SKIP_FRAME = 4;

DEFINE_MUTEX(tramp_table_mutex);
struct hlist_head tramp_table[1u << TABLE_BITS];

u32 bucket_of(u64 key) {
  u32 lo = (u32)key, hi = (u32)(key >> 32);
  return ((lo ^ (hi * HASH_MUL)) * HASH_MUL) >> (32 - TABLE_BITS);
}

bool on_tramp_list(const struct bpf_prog *prog) {
  return !list_empty(&prog->aux->tramp_node);
}

// ---- images ----

void image_free(struct bpf_trampoline_image *im) {
  bpf_image_symbol_remove(&im->sym);
  bpf_jit_exec_free(im->image);
  bpf_jit_uncharge_pages(1);
  kfree(im);
}

void image_free_work(struct work_item *work) {
  struct bpf_trampoline_image *im = container_of(work, struct bpf_trampoline_image, work);
  synchronize_rcu();
  image_free(im);
}

// A live image may still have callers: wait for the trampoline flavours'
// grace periods and a normal one before the page goes.
void image_release(struct bpf_trampoline_image *im) {
  synchronize_rcu_tasks_trace();
  synchronize_rcu();
  INIT_WORK(&im->work, image_free_work);
  schedule_work(&im->work);
}

struct bpf_trampoline_image *image_alloc(u64 key, u64 selector, int *err) {
  *err = bpf_jit_charge_pages(1);
  if (*err) return nullptr;
  *err = -ENOMEM;
  struct bpf_trampoline_image *im = (struct bpf_trampoline_image *)kzalloc(sizeof(*im), GFP_KERNEL);
  if (!im) {
    bpf_jit_uncharge_pages(1);
    return nullptr;
  }
  im->image = bpf_exec_page_alloc();
  if (!im->image) {
    kfree(im);
    bpf_jit_uncharge_pages(1);
    return nullptr;
  }
  atomic_set(&im->users, 1);
  snprintf(im->sym.name, sizeof(im->sym.name), "bpf_trampoline_%llu_%u", (unsigned long long)key, (u32)selector);
  bpf_image_symbol_add(im->image, &im->sym);
  *err = 0;
  return im;
}

// Rebuilds the trampoline's image from its lists; on failure nothing changes.
int tramp_update(struct bpf_trampoline *tr) {
  struct bpf_prog **table = (struct bpf_prog **)kcalloc(TRAMP_KINDS * BPF_MAX_TRAMP_PROGS, sizeof(*table),
                                                        GFP_KERNEL);
  if (!table) return -ENOMEM;
  int counts[TRAMP_KINDS] = {}, total = 0;
  for (int k = 0; k < TRAMP_KINDS; k++) {
    struct bpf_prog_aux *aux;
    list_for_each_entry(aux, &tr->progs[k], tramp_node) {
      if (counts[k] < BPF_MAX_TRAMP_PROGS) table[k * BPF_MAX_TRAMP_PROGS + counts[k]++] = aux->prog;
    }
    total += counts[k];
  }
  int err = 0;
  if (!total) {
    if (tr->cur_image) {
      err = bpf_arch_patch_text(tr->func_addr, BPF_PATCH_CALL, tr->cur_image->image, nullptr);
      image_release(tr->cur_image);
      tr->cur_image = nullptr;
      tr->selector = 0;
    }
    kfree(table);
    return err;
  }
  struct bpf_trampoline_image *im = image_alloc(tr->key, tr->selector, &err);
  if (!im) {
    kfree(table);
    return err;
  }
  u32 flags = FLAG_RESTORE_REGS;
  if (counts[TRAMP_FEXIT] || counts[TRAMP_MODIFY_RETURN]) flags = FLAG_CALL_ORIG | FLAG_SKIP_FRAME;
  err = bpf_arch_prepare_trampoline(im, im->image, (u8 *)im->image + PAGE_BYTES, &tr->model, flags, table, counts,
                                    tr->func_addr);
  if (!err) {
    err = tr->cur_image ? bpf_arch_patch_text(tr->func_addr, BPF_PATCH_CALL, tr->cur_image->image, im->image)
                        : bpf_arch_patch_text(tr->func_addr, BPF_PATCH_CALL, nullptr, im->image);
  }
  kfree(table);
  if (err) {
    image_free(im);  // never live: no caller can be inside it
    return err;
  }
  if (tr->cur_image) image_release(tr->cur_image);
  tr->cur_image = im;
  tr->selector++;
  return 0;
}

}  // namespace

int bpf_arch_prepare_trampoline(struct bpf_trampoline_image *, void *, void *, const struct btf_func_model *, u32,
                                struct bpf_prog **, const int *, void *) {
  return -ENOTSUPP;
}
int bpf_arch_prepare_dispatcher(void *, const u64 *, int) { return -ENOTSUPP; }
int bpf_arch_patch_text(void *, int, void *, void *) { return -ENOTSUPP; }

void *bpf_exec_page_alloc(void) { return bpf_jit_exec_alloc(PAGE_BYTES); }

void bpf_image_symbol_add(void *image, struct bpf_symbol *sym) {
  sym->start = (unsigned long)image;
  sym->end = sym->start + PAGE_BYTES;
  bpf_symbol_add(sym);
  perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_BPF, sym->start, PAGE_BYTES, false, sym->name);
}
void bpf_image_symbol_remove(struct bpf_symbol *sym) {
  bpf_symbol_remove(sym);
  perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_BPF, sym->start, PAGE_BYTES, true, sym->name);
}

enum bpf_tramp_kind bpf_tramp_kind_of(const struct bpf_prog *prog) {
  switch (prog->expected_attach) {
  case 24: return TRAMP_FENTRY;
  case 25: return TRAMP_FEXIT;
  case 26: return TRAMP_MODIFY_RETURN;
  case 27: {
    const struct btf_type *proto = prog->aux->attach_func_proto;
    return proto && proto->size_or_type ? TRAMP_MODIFY_RETURN : TRAMP_FEXIT;
  }
  default: return TRAMP_REPLACE;
  }
}

struct bpf_trampoline *bpf_tramp_acquire(u64 key, const struct attach_target *tgt) {
  mutex_lock(&tramp_table_mutex);
  struct hlist_head *head = &tramp_table[bucket_of(key)];
  struct bpf_trampoline *tr = nullptr;
  for (struct hlist_node *n = head->first; n; n = n->next) {
    struct bpf_trampoline *e = hlist_entry(n, struct bpf_trampoline, hlist);
    if (e->key == key) {
      tr = e;
      refcount_inc(&tr->refs);
      break;
    }
  }
  if (!tr) {
    tr = (struct bpf_trampoline *)kzalloc(sizeof(*tr), GFP_KERNEL);
    if (!tr) {
      mutex_unlock(&tramp_table_mutex);
      return nullptr;
    }
    tr->key = key;
    hlist_add_head(&tr->hlist, head);
    refcount_set(&tr->refs, 1);
    mutex_init(&tr->mutex);
    for (int k = 0; k < TRAMP_KINDS; k++) INIT_LIST_HEAD(&tr->progs[k]);
  }
  mutex_unlock(&tramp_table_mutex);
  mutex_lock(&tr->mutex);
  if (!tr->func_addr && tgt) {
    tr->model = tgt->model;
    tr->func_addr = (void *)tgt->address;
  }
  mutex_unlock(&tr->mutex);
  return tr;
}

void bpf_tramp_release(struct bpf_trampoline *tr) {
  if (!tr) return;
  mutex_lock(&tramp_table_mutex);
  if (!refcount_dec_and_test(&tr->refs)) {
    mutex_unlock(&tramp_table_mutex);
    return;
  }
  // A held mutex or a program still listed means someone still uses it: keep it.
  bool keep = false;
  if (WARN_ON(mutex_is_locked(&tr->mutex))) keep = true;
  for (int k = 0; k < TRAMP_KINDS; k++)
    if (WARN_ON(!list_empty(&tr->progs[k]))) keep = true;
  if (!keep) {
    hlist_del(&tr->hlist);
    kfree(tr);
  }
  mutex_unlock(&tramp_table_mutex);
}

int bpf_tramp_add_prog(struct bpf_prog *prog, struct bpf_trampoline *tr) {
  enum bpf_tramp_kind kind = bpf_tramp_kind_of(prog);
  int err = 0;
  mutex_lock(&tr->mutex);
  int total = tr->counts[TRAMP_FENTRY] + tr->counts[TRAMP_FEXIT] + tr->counts[TRAMP_MODIFY_RETURN];
  if (tr->extension_prog) {
    err = -EBUSY;
  } else if (kind == TRAMP_REPLACE) {
    if (total) {
      err = -EBUSY;
    } else {
      tr->extension_prog = prog;
      err = bpf_arch_patch_text(tr->func_addr, BPF_PATCH_JUMP, nullptr, (void *)prog->bpf_func);
      if (err) tr->extension_prog = nullptr;
    }
  } else if (total >= BPF_MAX_TRAMP_PROGS) {
    err = -E2BIG;
  } else if (on_tramp_list(prog)) {
    err = -EBUSY;
  } else {
    list_add(&prog->aux->tramp_node, &tr->progs[kind]);
    tr->counts[kind]++;
    err = tramp_update(tr);
    if (err) {
      list_del_init(&prog->aux->tramp_node);
      tr->counts[kind]--;
    }
  }
  mutex_unlock(&tr->mutex);
  return err;
}

int bpf_tramp_remove_prog(struct bpf_prog *prog, struct bpf_trampoline *tr) {
  enum bpf_tramp_kind kind = bpf_tramp_kind_of(prog);
  int err;
  mutex_lock(&tr->mutex);
  if (kind == TRAMP_REPLACE) {
    if (tr->extension_prog != prog) {
      err = -EINVAL;  // not the attached extension: nothing to unpatch
    } else {
      err = bpf_arch_patch_text(tr->func_addr, BPF_PATCH_JUMP, (void *)prog->bpf_func, nullptr);
      tr->extension_prog = nullptr;
    }
  } else if (!on_tramp_list(prog)) {
    err = -EINVAL;  // never linked here
  } else {
    list_del_init(&prog->aux->tramp_node);
    tr->counts[kind]--;
    err = tramp_update(tr);
  }
  mutex_unlock(&tr->mutex);
  return err;
}

void bpf_tramp_prog_freed(struct bpf_prog *prog) {
  struct bpf_trampoline *tr = prog->aux->trampoline;
  if (on_tramp_list(prog) || (bpf_tramp_kind_of(prog) == TRAMP_REPLACE && tr->extension_prog == prog))
    bpf_tramp_remove_prog(prog, tr);
  prog->aux->trampoline = nullptr;
  bpf_tramp_release(tr);
}

// ---- the steps an image calls around each program ----

u64 bpf_tramp_prog_enter(struct bpf_prog *) {
  rcu_read_lock();
  return static_key_enabled(&bpf_stats_enabled_key) ? sched_clock() : 0;
}

void bpf_tramp_prog_exit(struct bpf_prog *prog, u64 start) {
  if (start) bpf_prog_count_run(prog, sched_clock() - start);
  rcu_read_unlock();
}

u64 bpf_tramp_prog_enter_sleepable(struct bpf_prog *) {
  rcu_read_lock_trace();
  return static_key_enabled(&bpf_stats_enabled_key) ? sched_clock() : 0;
}

void bpf_tramp_prog_exit_sleepable(struct bpf_prog *prog, u64 start) {
  if (start) bpf_prog_count_run(prog, sched_clock() - start);
  rcu_read_unlock_trace();
}

void bpf_tramp_enter(struct bpf_trampoline_image *im) { atomic_inc(&im->users); }
void bpf_tramp_exit(struct bpf_trampoline_image *im) { atomic_dec(&im->users); }
