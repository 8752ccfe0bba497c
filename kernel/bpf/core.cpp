// The BPF program core as far as the socket filters use it: program
// records in whole zeroed pages with a separate auxiliary record, growth,
// deferred freeing, runtime selection (the interpreter entry for the stack
// depth or the compiled image, the pages sealed read-only, the program-array
// check), the helpers' seedable random state, and the packet's
// negative-offset areas.
#include "nolvo/perf_event.h"
#include "net/skbuff.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/btf.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/user_struct.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/init.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/set_memory.h"

namespace {

constexpr unsigned int PAGE_BYTES = 4096;

unsigned int round_pages(unsigned int size) {
  if (size < sizeof(struct bpf_prog)) size = sizeof(struct bpf_prog);
  return (size + PAGE_BYTES - 1) / PAGE_BYTES;
}

struct rnd_state bpf_user_rnd_state;
bool bpf_user_rnd_seeded;

void bpf_prog_free_work_fn(struct work_item *work) {
  struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, free_work);
  if (aux->trampoline) bpf_tramp_prog_freed(aux->prog);
  if (aux->dst_prog) bpf_prog_put(aux->dst_prog);
  aux->dst_prog = nullptr;
  bpf_prog_release_used_maps(aux, aux->used_maps, aux->used_map_cnt);
  kfree(aux->used_maps);
  aux->used_maps = nullptr;
  aux->used_map_cnt = 0;
  if (aux->offload_requested) prog_offload_destroy(aux->prog);
  bpf_jit_prog_free(aux->prog);
}

void bpf_prog_put_rcu(struct rcu_entry *rcu) {
  struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);
  // The loader's charge goes back before the memory.
  if (aux->user) {
    bpf_prog_uncharge_pages(aux->user, aux->charged_pages);
    user_struct_put(aux->user);
    aux->user = nullptr;
  }
  // The same storage now carries the work item.
  INIT_WORK(&aux->free_work, bpf_prog_free_work_fn);
  schedule_work(&aux->free_work);
}

} // namespace

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t extra) {
  (void)extra;
  unsigned int pages = round_pages(size);
  auto *fp = (struct bpf_prog *)vzalloc((unsigned long)pages * PAGE_BYTES);
  if (!fp) return nullptr;
  struct bpf_prog_aux *aux = (struct bpf_prog_aux *)kzalloc(sizeof(*aux), GFP_KERNEL_ACCOUNT);
  if (!aux) {
    vfree(fp);
    return nullptr;
  }
  fp->pages = (u16)pages;
  fp->jit_requested = bpf_jit_enable != 0;
  fp->aux = aux;
  aux->prog = fp;
  mutex_init(&aux->used_maps_mutex);
  INIT_LIST_HEAD(&aux->ksym.lnode);
  INIT_LIST_HEAD(&aux->tramp_node);
  mutex_init(&aux->dst_mutex);
  atomic64_set(&aux->refs, 1);
  return fp;
}

struct bpf_prog *bpf_prog_grow(struct bpf_prog *fp_old, unsigned int size, gfp_t extra) {
  (void)extra;
  unsigned int pages = round_pages(size);
  if (pages <= fp_old->pages) return fp_old;
  // A loaded program's growth is charged to its loader like the rest.
  struct bpf_prog_aux *aux = fp_old->aux;
  u32 more = pages - fp_old->pages;
  if (aux->user && bpf_prog_charge_pages(aux->user, more)) return nullptr;
  auto *fp = (struct bpf_prog *)vzalloc((unsigned long)pages * PAGE_BYTES);
  if (!fp) {
    if (aux->user) bpf_prog_uncharge_pages(aux->user, more);
    return nullptr;
  }
  if (aux->user) aux->charged_pages += more;
  memcpy(fp, fp_old, (size_t)fp_old->pages * PAGE_BYTES);
  fp->pages = (u16)pages;
  fp->aux->prog = fp;
  fp_old->aux = nullptr;
  vfree(fp_old);
  return fp;
}

void bpf_prog_free_memory(struct bpf_prog *fp) {
  if (!fp) return;
  if (fp->aux) {
    if (fp->aux->callchain_buf) perf_callchain_buffers_put();
    kfree(fp->aux->jited_linfo);
    kvfree(fp->aux->linfo);
    kfree(fp->aux->poke_tab);
    kvfree(fp->aux->func_info);
    if (fp->aux->btf) btf_put(fp->aux->btf);
  }
  kfree(fp->aux);
  // A sealed program's area gives its pages their write permission back.
  vfree(fp);
}

void bpf_prog_free(struct bpf_prog *fp) {
  INIT_WORK(&fp->aux->free_work, bpf_prog_free_work_fn);
  schedule_work(&fp->aux->free_work);
}

// The last reference frees the program after a grace period (readers run it under RCU).
void bpf_prog_put(struct bpf_prog *fp) {
  if (atomic64_sub_return(1, &fp->aux->refs) != 0) return;
  perf_record_bpf_prog_event(fp, PERF_BPF_EVENT_PROG_UNLOAD, 0);
  bpf_prog_remove_id(fp);
  bpf_prog_symbols_remove_all(fp);
  call_rcu(&fp->aux->rcu, bpf_prog_put_rcu);
}

void bpf_prog_discard(struct bpf_prog *fp) {
  bpf_prog_symbols_remove_all(fp);
  call_rcu(&fp->aux->rcu, bpf_prog_put_rcu);
}

void bpf_prog_release_used_maps(struct bpf_prog_aux *aux, struct bpf_map **maps, u32 count) {
  for (u32 i = 0; i < count; i++) {
    if (maps[i]->ops->map_poke_remove) maps[i]->ops->map_poke_remove(maps[i], aux);
    bpf_map_put(maps[i]);
  }
}

void bpf_prog_count_run(const struct bpf_prog *prog, u64 ns) {
  unsigned long flags;
  local_irq_save(flags);  // the pair is read together with interrupts off
  prog->aux->run_cnt++;
  prog->aux->run_time_ns += ns;
  local_irq_restore(flags);
}

unsigned int bpf_prog_run_counted(const struct bpf_prog *prog, const void *ctx) {
  u64 start = sched_clock();
  unsigned int ret = prog->bpf_func(ctx, prog->insnsi);
  bpf_prog_count_run(prog, sched_clock() - start);
  return ret;
}

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err) {
  *err = 0;
  if (!fp->bpf_func) {
    fp->bpf_func = bpf_interp_run_table[bpf_interp_index(fp->aux->stack_depth)];
    if (fp->aux->offload_requested) {
      *err = prog_offload_compile(fp);
      if (*err) return fp;
    } else {
      *err = bpf_prog_jited_linfo_alloc(fp);
      if (*err) return fp;
      fp = bpf_jit_compile_prog(fp);
      if (!fp->jited || (fp->aux->jited_linfo && !fp->aux->jited_linfo[0])) bpf_prog_jited_linfo_free(fp);
    }
  }
  if (!fp->jited) {
    struct kernel_vm_area *area = vmalloc_area_find((unsigned long)fp);
    if (area) area->flags |= KVA_FLUSH_RESET_PERMS;
    x86_pages_make_readonly((unsigned long)fp, fp->pages);
  }
  // A program array keeps to one program type and one kind of execution.
  struct bpf_prog_aux *aux = fp->aux;
  mutex_lock(&aux->used_maps_mutex);
  for (u32 i = 0; i < aux->used_map_cnt; i++) {
    struct bpf_map *map = aux->used_maps[i];
    if (map->map_type == MAP_PROG_ARRAY && !bpf_tail_call_map_accepts(map, fp)) {
      *err = -EINVAL;
      break;
    }
  }
  mutex_unlock(&aux->used_maps_mutex);
  return fp;
}

void bpf_random_state_seed_once(void) {
  if (__atomic_exchange_n(&bpf_user_rnd_seeded, true, __ATOMIC_ACQ_REL)) return;
  prandom_seed_full_state(&bpf_user_rnd_state);
}

u64 bpf_prog_random_u32(u64, u64, u64, u64, u64) { return prandom_u32_state(&bpf_user_rnd_state); }
u64 bpf_prog_processor_id(u64, u64, u64, u64, u64) { return 0; }

void *bpf_skb_negative_offset_ptr(const struct skbuff *skb, int k, unsigned int size) {
  u8 *ptr = nullptr;
  if (k >= SKF_NET_OFF)
    ptr = skb_network_header(skb) + k - SKF_NET_OFF;
  else if (k >= SKF_LL_OFF && skb_mac_header_was_set(skb))
    ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
  if (ptr && ptr >= skb->head && ptr + size <= skb->tail) return ptr;
  return nullptr;
}
