// Socket memory accounting: the protocol pools charged in 4096-byte units
// with their pressure limits, the per-sock prepaid reserve, the ownership
// destructors of receive, transmit and option buffers, option memory,
// blocking send allocation, the per-sock page fragment and the memory
// figures diagnostics report.
#include "net/sock.h"
#include "sock_neighbours.h"
#include "nolvo/errno.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Memory is charged at two levels. Protocol-wide totals count quanta and move through
// __sk_mem_raise_allocated and __sk_mem_reduce_allocated, while __sk_mem_schedule and
// __sk_mem_reclaim keep a sock's prepaid_mem, in bytes, in step with them. Buffers charge their
// true_size to one of the sock's own counters, and the destructor set along with the charge takes
// the same amount off. send_mem is also a reference count: the sock is freed when it reaches zero,
// so transmit buffers keep their sock alive.
struct static_key memalloc_socks_key = STATIC_KEY_INIT_FALSE;

// "high_order_alloc_disable": page fragments are single pages only.
bool net_high_order_alloc_disable = false;

// ---- protocol pools ---------------------------------------------------------------------------------------

namespace {

// Index 0 is the low limit, 1 the pressure limit and 2 the hard limit, all in quanta.
long sk_prot_mem_limits(const struct sock *sk, int index) { return READ_ONCE(sk->common.proto->sysctl_mem[index]); }

long sk_memory_allocated(const struct sock *sk) { return atomic_long_read(sk->common.proto->memory_allocated); }

bool sk_has_memory_pressure(const struct sock *sk) { return sk->common.proto->memory_pressure != nullptr; }

u64 sk_sockets_allocated_read_positive(const struct sock *sk) {
  atomic_long_t *count = sk->common.proto->sockets_allocated;
  long n = count ? atomic_long_read(count) : 0;
  // A negative reading is turned into 0, since as an unsigned factor in __sk_mem_raise_allocated
  // it would become enormous.
  return n > 0 ? (u64)n : 0;
}

bool memcg_charges(const struct sock *sk) { return READ_ONCE(memcg_sockets_enabled_key) && sk->memcg; }

} // namespace

bool sk_under_memory_pressure(const struct sock *sk) {
  // A protocol without a pressure flag reports no pressure, even when its memory control group is
  // short.
  if (!sk_has_memory_pressure(sk)) return false;
  if (memcg_charges(sk) && memcg_under_socket_pressure(sk->memcg)) return true;
  return READ_ONCE(*sk->common.proto->memory_pressure) != 0;
}

void sk_enter_memory_pressure(struct sock *sk) {
  if (sk->common.proto->enter_memory_pressure) sk->common.proto->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk) {
  struct proto *prot = sk->common.proto;
  if (prot->leave_memory_pressure) {
    prot->leave_memory_pressure(sk);
  } else if (prot->memory_pressure && READ_ONCE(*prot->memory_pressure)) {
    WRITE_ONCE(*prot->memory_pressure, 0);
  }
}

int sk_get_rmem0(const struct sock *sk, const struct proto *proto) {
  // A nonzero offset locates a per-namespace int inside struct net_namespace; zero selects the
  // protocol's global value.
  if (proto->sysctl_rmem_offset) return *(const int *)((const char *)sock_net(sk) + proto->sysctl_rmem_offset);
  return READ_ONCE(proto->sysctl_rmem[0]);
}

int sk_get_wmem0(const struct sock *sk, const struct proto *proto) {
  if (proto->sysctl_wmem_offset) return *(const int *)((const char *)sock_net(sk) + proto->sysctl_wmem_offset);
  return READ_ONCE(proto->sysctl_wmem[0]);
}

void sk_stream_moderate_sndbuf(struct sock *sk) {
  // A size the user chose is left alone.
  if (sk->user_locks & SOCK_SNDBUF_LOCK) return;
  u32 val = (u32)sk->send_buf;
  // Shrinks the limit to half of what is queued, but not below the minimum: with 40000 bytes
  // queued, a send_buf of 87040 becomes 20000.
  if ((u32)(sk->queued_send >> 1) < val) val = (u32)(sk->queued_send >> 1);
  if (val < (u32)SOCK_MIN_SNDBUF) val = SOCK_MIN_SNDBUF;
  WRITE_ONCE(sk->send_buf, (int)val);
}

// Returns 1 with the charge kept, or 0 with it undone. size is in bytes and amt in quanta.
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind) {
  struct proto *prot = sk->common.proto;
  // Charged before the limits are tested, so the total compared already includes this request and
  // concurrent requests see each other.
  long allocated = atomic_long_add_return(amt, prot->memory_allocated);
  bool memcg_charge = memcg_charges(sk);

  if (memcg_charge && !memcg_socket_charge(sk->memcg, (unsigned int)amt)) goto suppress_allocation;

  // Under the low limit.
  if (allocated <= sk_prot_mem_limits(sk, 0)) {
    sk_leave_memory_pressure(sk);
    return 1;
  }
  // Over the pressure limit.
  if (allocated > sk_prot_mem_limits(sk, 1)) sk_enter_memory_pressure(sk);
  // Over the hard limit.
  if (allocated > sk_prot_mem_limits(sk, 2)) goto suppress_allocation;

  // The guaranteed minimum per sock.
  if (kind == SK_MEM_RECV) {
    // A sock holding less than its minimum is served even under pressure, though not once the hard
    // limit is passed.
    if (atomic_read(&sk->backlog.recv_mem) < sk_get_rmem0(sk, prot)) return 1;
  } else {
    int wmem0 = sk_get_wmem0(sk, prot);
    if (sk->type == SOCK_STREAM) {
      // Streams are measured by their queued bytes, other types by the transmit buffers still
      // charged to send_mem.
      if (sk->queued_send < wmem0) return 1;
    } else if ((int)refcount_read(&sk->send_mem) < wmem0) {
      return 1;
    }
  }

  // A protocol without a pressure flag that is above the low limit and its own minimum falls
  // through to the refusal.
  if (sk_has_memory_pressure(sk)) {
    if (!sk_under_memory_pressure(sk)) return 1;
    u64 alloc = sk_sockets_allocated_read_positive(sk);
    u64 pages = (u64)(unsigned int)sk_mem_pages(sk->queued_send + atomic_read(&sk->backlog.recv_mem) + sk->prepaid_mem);
    // Grants the charge if all socks could hold as much as this one and stay below the hard limit.
    // With a limit of 1000 and 50 socks, 10 quanta each make 500 and pass, while 20 make 1000 and
    // do not.
    if ((u64)sk_prot_mem_limits(sk, 2) > alloc * pages) return 1;
  }

suppress_allocation:
  if (kind == SK_MEM_SEND && sk->type == SOCK_STREAM) {
    // Comes before the test below, which uses the lowered limit: with 40000 bytes queued and no
    // user lock, send_buf drops to at most 20000, or the minimum if larger, and the charge usually
    // goes through.
    sk_stream_moderate_sndbuf(sk);
    // A stream sender whose send buffer is already full waits on that
    // instead: its charge goes through.
    if (sk->queued_send + size >= sk->send_buf) return 1;
  }
  // Takes back exactly what was added at the top.
  atomic_long_sub(amt, prot->memory_allocated);
  if (memcg_charge) memcg_socket_uncharge(sk->memcg, (unsigned int)amt);
  return 0;
}

int __sk_mem_schedule(struct sock *sk, int size, int kind) {
  int amt = sk_mem_pages(size);
  // The reserve grows by whole quanta, so an amt of 2 adds 8192 bytes. It is raised before the
  // check, whose per-sock estimate therefore counts the new memory, and lowered again on refusal.
  sk->prepaid_mem += amt * SK_MEM_QUANTUM;
  int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
  if (!ret) sk->prepaid_mem -= amt * SK_MEM_QUANTUM;
  return ret;
}

// The amount is in quanta, not bytes.
void __sk_mem_reduce_allocated(struct sock *sk, int amount) {
  atomic_long_sub(amount, sk->common.proto->memory_allocated);
  if (memcg_charges(sk)) memcg_socket_uncharge(sk->memcg, (unsigned int)amount);
  // Pressure ends only below the low limit, not just below the pressure limit, which keeps the
  // flag from flapping.
  if (sk_under_memory_pressure(sk) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
    sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock *sk, int amount) {
  // Only whole quanta go back: of 10000 bytes, 2 quanta or 8192 bytes are returned and 1808 stay
  // prepaid.
  amount >>= SK_MEM_QUANTUM_SHIFT;
  sk->prepaid_mem -= amount << SK_MEM_QUANTUM_SHIFT;
  __sk_mem_reduce_allocated(sk, amount);
}

// ---- buffer ownership ---------------------------------------------------------------------------------------

void skb_set_owner_r(struct skbuff *skb, struct sock *sk) {
  // Runs the previous destructor first, so that the old owner gets its charge back before the
  // fields are overwritten.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rfree;
  // The buffer takes no reference here, so the sock must outlive its receive buffers. true_size
  // must stay the same until sock_rfree subtracts it, unless the charges are adjusted too.
  atomic_add((int)skb->true_size, &sk->backlog.recv_mem);
  sk_mem_charge(sk, (int)skb->true_size);
}

void sock_rfree(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  int len = (int)skb->true_size;
  atomic_sub(len, &sk->backlog.recv_mem);
  sk_mem_uncharge(sk, len);
}

void skb_set_owner_w(struct skbuff *skb, struct sock *sk) {
  skb_orphan(skb);
  skb->sk = sk;
  // Records that are not full socks are held by an ordinary reference, which sock_edemux drops,
  // instead of a send_mem charge.
  if (unlikely(!sk_fullsock(sk))) {
    skb->destructor = sock_edemux;
    sock_hold(sk);
    return;
  }
  skb->destructor = sock_wfree;
  if (sk->tx_hash) {
    skb->hash = sk->tx_hash;
    skb->hash_is_l4 = 1;
    skb->hash_is_sw = 0;
  }
  // This charge also serves as the buffer's hold on the sock, so no separate reference is taken.
  refcount_add((int)skb->true_size, &sk->send_mem);
}

void sock_wfree(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  int len = (int)skb->true_size;
  if (!sock_flag(sk, sk_flag::use_write_queue)) {
    // The sock's own unit keeps it alive through write_space.
    WARN_ON(refcount_sub_and_test(len - 1, &sk->send_mem));
    sk->write_space(sk);
    // One unit of this buffer is held back until write_space has returned. If its 768 bytes are
    // all that is left in send_mem, 767 come off first, the callback runs at 1, and the last unit
    // then frees the sock.
    len = 1;
  }
  if (refcount_sub_and_test(len, &sk->send_mem)) sk_final_free(sk);
}

void sock_wfree_simple(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  // Drops the whole charge at once, without calling write_space.
  if (refcount_sub_and_test((int)skb->true_size, &sk->send_mem)) sk_final_free(sk);
}

void skb_orphan_partial(struct skbuff *skb) {
  // A pure TCP acknowledgement.
  if (skb->true_size == 2) return;
  if (skb->destructor == sock_wfree || skb->destructor == tcp_tx_buffer_free) {
    struct sock *sk = skb->sk;
    // Replaces the send_mem charge with a plain reference, so the buffer keeps its sock but no
    // longer fills the send budget. The reference must come before skb_orphan, which might
    // otherwise free the sock; if the count is already zero, the buffer loses its sock altogether.
    if (refcount_inc_not_zero(&sk->common.refcnt)) {
      skb_orphan(skb);
      skb->destructor = sock_efree;
      skb->sk = sk;
      return;
    }
  }
  skb_orphan(skb);
}

void sock_ofree(struct skbuff *skb) { atomic_sub((int)skb->true_size, &skb->sk->option_mem); }

struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority) {
  // The test looks at what is already charged, not at the new size, so one buffer may overshoot
  // the limit.
  if (force || refcount_read(&sk->send_mem) < (unsigned int)READ_ONCE(sk->send_buf)) {
    struct skbuff *skb = alloc_skb((unsigned int)size, priority);
    if (skb) {
      skb_set_owner_w(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

struct skbuff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority) {
  // Before allocation the cost is estimated as size plus fixed overhead; afterwards the real
  // true_size is charged.
  if ((unsigned long)atomic_read(&sk->option_mem) + size + SKB_TRUESIZE_EXTRA >
      (unsigned long)READ_ONCE(sysctl_optmem_max))
    return nullptr;
  struct skbuff *skb = alloc_skb((unsigned int)size, priority);
  if (!skb) return nullptr;
  atomic_add((int)skb->true_size, &sk->option_mem);
  skb->sk = sk;
  skb->destructor = sock_ofree;
  return skb;
}

// ---- option memory -----------------------------------------------------------------------------------------------

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority) {
  int optmem_max = READ_ONCE(sysctl_optmem_max);
  // The unsigned comparison also rejects negative sizes. The sum must stay strictly below the
  // limit: 20000 in use plus 480 is refused at a maximum of 20480.
  if ((unsigned int)size <= (unsigned int)optmem_max && atomic_read(&sk->option_mem) + size < optmem_max) {
    // Charged first, so concurrent requests see it.
    atomic_add(size, &sk->option_mem);
    void *mem = kmalloc((size_t)size, priority);
    if (mem) return mem;
    atomic_sub(size, &sk->option_mem);
  }
  return nullptr;
}

// size must be the value given to sock_kmalloc, since only the caller knows it; another value
// would leave option_mem wrong.
void sock_kfree_s(struct sock *sk, void *mem, int size) {
  if (WARN_ON_ONCE(!mem)) return;
  kfree(mem);
  atomic_sub(size, &sk->option_mem);
}

void sock_kzfree_s(struct sock *sk, void *mem, int size) {
  if (WARN_ON_ONCE(!mem)) return;
  // Clears the memory before freeing it, for contents such as keys.
  kfree_sensitive(mem);
  atomic_sub(size, &sk->option_mem);
}

// ---- blocking send allocation ----------------------------------------------------------------------------------

namespace {

void sk_set_async_bit(struct sock *sk, unsigned int nr) {
  if (sock_flag(sk, sk_flag::fasync) && sk->wait_record) set_bit(nr, &sk->wait_record->flags);
}
void sk_clear_async_bit(struct sock *sk, unsigned int nr) {
  if (sock_flag(sk, sk_flag::fasync) && sk->wait_record) clear_bit(nr, &sk->wait_record->flags);
}
void sk_set_nospace(struct sock *sk) {
  // A sock may have no socket attached, and then there is nothing to mark.
  if (sk->socket) set_bit(SOCK_NOSPACE, &sk->socket->flags);
}

// Waits until half the send buffer is free, the send side shuts, an error
// is pending, a signal arrives or the time runs out: the time left.
long sock_wait_for_wmem(struct sock *sk, long timeo) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  struct wait_queue_head *wq = sk_sleep(sk);
  sk_clear_async_bit(sk, SOCKWQ_ASYNC_NOSPACE);
  for (;;) {
    if (!timeo || task_signal_pending(current_task)) break;
    sk_set_nospace(sk);
    // Queued before the conditions are tested, so a wake-up arriving between the test and the
    // sleep is not lost.
    if (wq) prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
    // The wait ends as soon as send_mem is below send_buf.
    if (refcount_read(&sk->send_mem) < (unsigned int)READ_ONCE(sk->send_buf)) break;
    if (READ_ONCE(sk->shutdown) & SEND_SHUTDOWN) break;
    if (READ_ONCE(sk->pending_error)) break;
    timeo = schedule_timeout(timeo);
  }
  if (wq) finish_wait(wq, &wait);
  return timeo;
}

} // namespace

struct skbuff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                    int *errcode, int max_page_order) {
  long timeo = sock_sndtimeo(sk, noblock);
  int err;
  for (;;) {
    // Repeated on each round, because the error, the shutdown state or the free space may have
    // changed during the sleep.
    err = sock_error(sk);
    if (err) goto failure;
    err = -EPIPE;
    if (READ_ONCE(sk->shutdown) & SEND_SHUTDOWN) goto failure;
    if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->send_buf)) break;
    // Set before the -EAGAIN return, so that a non-blocking sender can be told when space appears.
    sk_set_async_bit(sk, SOCKWQ_ASYNC_NOSPACE);
    sk_set_nospace(sk);
    err = -EAGAIN;
    if (!timeo) goto failure;
    if (task_signal_pending(current_task)) {
      // An unlimited wait can be restarted after the signal; a limited one cannot, as a restart
      // would begin its full time again.
      err = timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
      goto failure;
    }
    timeo = sock_wait_for_wmem(sk, timeo);
  }
  {
    // On failure the allocator reports its own error through errcode.
    struct skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->allocation);
    if (skb) skb_set_owner_w(skb, sk);
    return skb;
  }
failure:
  *errcode = err;
  return nullptr;
}

// ---- page fragments --------------------------------------------------------------------------------------------

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp) {
  // The caller advances offset and takes page references for the parts it uses; sz must fit in a
  // single page.
  if (pfrag->page) {
    // Nobody else uses the page: start again at its beginning.
    if (page_ref_count(pfrag->page) == 1) {
      pfrag->offset = 0;
      return true;
    }
    // Other users still hold parts of the page, so only the space after offset may be handed out.
    if (pfrag->offset + sz <= pfrag->size) return true;
    put_page(pfrag->page);
  }
  pfrag->offset = 0;
  if (!READ_ONCE(net_high_order_alloc_disable)) {
    // Without direct reclaim, retries or warnings: fall back to one page.
    pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, 3);
    if (likely(pfrag->page)) {
      // Order 3 means eight pages, or 32768 bytes with 4096-byte pages.
      pfrag->size = PAGE_SIZE << 3;
      return true;
    }
  }
  pfrag->page = alloc_page(gfp);
  if (likely(pfrag->page)) {
    pfrag->size = PAGE_SIZE;
    return true;
  }
  // The page pointer is null here, so the next call starts afresh.
  return false;
}

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag) {
  if (likely(skb_page_frag_refill(32u, pfrag, sk->allocation))) return true;
  // Running out of page memory counts as protocol pressure, and the send buffer is cut to slow the
  // sender.
  sk_enter_memory_pressure(sk);
  sk_stream_moderate_sndbuf(sk);
  return false;
}

struct page_frag *sk_page_frag(struct sock *sk) {
  // The task's fragment is shared by its socks, so it serves only allocations that may reclaim and
  // enter file systems and do not draw on reserves. Other socks use their own, which avoids
  // disturbing a fragment the interrupted or reclaiming task is still filling.
  if ((sk->allocation & (__GFP_DIRECT_RECLAIM | __GFP_MEMALLOC | __GFP_FS)) == (__GFP_DIRECT_RECLAIM | __GFP_FS))
    return &current_task->task_frag;
  return &sk->frag;
}

// The positions are fixed for user space, and mem needs room for nine values. They are read one by
// one without a lock, so they may not belong to the same instant.
void sock_memory_info_fill(const struct sock *sk, u32 *mem) {
  mem[0] = (u32)sk_rmem_alloc_get(sk);
  mem[1] = (u32)READ_ONCE(sk->recv_buf);
  mem[2] = (u32)sk_wmem_alloc_get(sk);
  mem[3] = (u32)READ_ONCE(sk->send_buf);
  mem[4] = (u32)sk->prepaid_mem;
  mem[5] = (u32)READ_ONCE(sk->queued_send);
  mem[6] = (u32)atomic_read(&sk->option_mem);
  mem[7] = (u32)READ_ONCE(sk->backlog.len);
  mem[8] = (u32)atomic_read(&sk->drops);
}
