// Test runs of networking programs: the bpf() command runs a loaded program
// on data from user space, repeatedly if asked, and hands back its result,
// the mean run time and the output data (and context).  Packet programs run
// on a packet record owned by a socket made for the run; XDP programs on a
// frame in a page-sized buffer; flow-dissector programs dissect the data;
// socket-lookup programs see a lookup described by the context alone.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/flow_dissector.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/packet_type.h"
#include "net/etherdevice.h"
#include "net/xdp.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"

namespace {

// Each entry point checks the request, copies the user's data and context into kernel buffers with
// data_init and ctx_init, and builds what its program type expects to run on. The program then
// runs in a loop timed by timer_start and timer_continue; packet and XDP programs share run_loop,
// the other two have loops of their own. Results go back through finish and ctx_finish, which
// write into the caller's request record at fixed byte offsets. Every path after an allocation
// must release the buffers, since the entry point owns them.
struct test_attr {
  u32 prog_fd, retval, data_size_in, data_size_out;
  u64 data_in, data_out;
  u32 repeat, duration, ctx_size_in, ctx_size_out;
  u64 ctx_in, ctx_out;
  u32 flags, cpu;
};
// The layout is fixed: finish and ctx_finish write results at literal offsets 4, 12, 36 and 44,
// which are retval, data_size_out, duration and ctx_size_out.
static_assert(sizeof(test_attr) == 72, "user ABI record");

// Head and tail room come out of the 4096 bytes, so a packet can have at most 4096 - 64 - 256 =
// 3776 bytes of data.
constexpr u32 PKT_HEADROOM = 64, XDP_HEADROOM = 256, TEST_TAILROOM = 256, TEST_BUF = 4096;

const test_attr &attr_of(const union bpf_call_attr *attr) { return *(const test_attr *)attr->raw; }
void __user *uptr(u64 addr) { return (void __user *)(unsigned long)addr; }

// Returns a zeroed buffer with the user's bytes placed after the headroom, or an error pointer;
// the caller frees it. The size is rounded up to a multiple of 64: a packet of 100 bytes takes 64
// + 128 + 256 = 448. The largest sizes allowed are already multiples of 64, so the total never
// exceeds TEST_BUF.
u8 *data_init(const test_attr &a, u32 size, u32 headroom, u32 tailroom) {
  if (size < ETH_HLEN || size > TEST_BUF - headroom - tailroom) return (u8 *)ERR_PTR(-EINVAL);
  // Matters for XDP, which passes a fixed size; the other callers pass data_size_in itself.
  if (a.data_size_in > size) return (u8 *)ERR_PTR(-EMSGSIZE);
  auto *data = (u8 *)kzalloc(headroom + ((size + 63) & ~63u) + tailroom, GFP_USER);
  if (!data) return (u8 *)ERR_PTR(-ENOMEM);
  if (_copy_from_user(data + headroom, uptr(a.data_in), a.data_size_in)) {
    kfree(data);
    return (u8 *)ERR_PTR(-EFAULT);
  }
  return data;
}

// The context copy; null when the request names no context.
void *ctx_init(const test_attr &a, u32 max_size) {
  // Naming only an output context is enough to get one, filled with zeros.
  if (!a.ctx_in && !a.ctx_out) return nullptr;
  void *ctx = kzalloc(max_size, GFP_USER);
  if (!ctx) return ERR_PTR(-ENOMEM);
  if (a.ctx_in) {
    // Has to come before the copy, which clips a longer context to max_size and would otherwise
    // drop the extra bytes without notice.
    int err = bpf_user_tail_is_zero(uptr(a.ctx_in), max_size, a.ctx_size_in);
    if (err) {
      kfree(ctx);
      return ERR_PTR(err);
    }
    // A context shorter than the kernel's record is accepted; the fields it does not reach keep
    // the zeros from kzalloc.
    u32 n = a.ctx_size_in < max_size ? a.ctx_size_in : max_size;
    if (_copy_from_user(ctx, uptr(a.ctx_in), n)) {
      kfree(ctx);
      return ERR_PTR(-EFAULT);
    }
  }
  return ctx;
}

// Repeat count, start time and accumulated time of a run loop.
struct test_timer {
  // total adds up only the stretches between start and each stop, so time given away to other
  // tasks is left out.
  u32 runs, repeat;
  u64 start, total;
};

void timer_start(struct test_timer *t, u32 repeat) {
  t->runs = 0;
  // A repeat of 0 means one run.
  t->repeat = repeat ? repeat : 1;
  t->total = 0;
  t->start = ktime_get_mono_fast_ns();
}

// Counts one run: false when the loop ends (*err set on a signal, *duration after the last run).
bool timer_continue(struct test_timer *t, int *err, u32 *duration) {
  t->runs++;
  if (t->runs < t->repeat) {
    // Checked only between runs: a single run is never cut short by a signal, and the last run's
    // result is always delivered. On a signal the duration is left unwritten.
    if (task_signal_pending(current_task)) {
      *err = -EINTR;
      return false;
    }
    if (test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
      // The clock is stopped before yielding and restarted afterwards, so the mean covers the
      // program and not the wait for the CPU.
      t->total += ktime_get_mono_fast_ns() - t->start;
      _cond_resched();
      t->start = ktime_get_mono_fast_ns();
    }
    return true;
  }
  t->total += ktime_get_mono_fast_ns() - t->start;
  // Whole nanoseconds, rounded down: 1000 ns over 3 runs gives 333. A mean too large for the
  // 32-bit field is reported as its maximum.
  u64 mean = t->total / t->runs;
  *duration = mean > 0xffffffffull ? 0xffffffffu : (u32)mean;
  return false;
}

// Runs the program repeat times with storages of its own for the local-storage helper.
int run_loop(struct bpf_prog *prog, void *ctx, u32 repeat, u32 *retval, u32 *duration, bool xdp) {
  // All null at first, so the cleanup loop can walk every kind even if allocation stopped early.
  struct bpf_cgroup_storage *storage[CGROUP_STORAGE_KINDS] = {};
  int err = 0;
  for (u32 kind = 0; kind < CGROUP_STORAGE_KINDS; kind++) {
    storage[kind] = cgroup_storage_alloc(prog, (enum cgroup_storage_kind)kind);
    if (IS_ERR(storage[kind])) {
      err = (int)PTR_ERR(storage[kind]);
      // The error pointer is swapped for null so that cleanup does not try to free it.
      storage[kind] = nullptr;
      goto out;
    }
  }
  struct test_timer t;
  timer_start(&t, repeat);
  do {
    rcu_read_lock();
    // Published and withdrawn within each pass, inside the read section, because timer_continue
    // may yield the CPU between passes. The storages themselves last for the whole loop, so what
    // one run stores the next one sees. *retval ends up as the last run's result.
    err = bpf_cgroup_storage_publish(storage[CGROUP_STORAGE_SHARED], storage[CGROUP_STORAGE_PERCPU]);
    if (err) {
      rcu_read_unlock();
      break;
    }
    *retval = xdp ? bpf_prog_run_xdp(prog, (struct xdp_run_buf *)ctx) : bpf_prog_run(prog, ctx);
    bpf_cgroup_storage_withdraw();
    rcu_read_unlock();
  } while (timer_continue(&t, &err, duration));
out:
  for (u32 kind = 0; kind < CGROUP_STORAGE_KINDS; kind++) cgroup_storage_free(storage[kind]);
  return err;
}

// Reports the full size even if the user's buffer is smaller. With size 100 and data_size_out 60,
// 60 bytes are copied, 100 is written to data_size_out and -ENOSPC is returned, so the caller
// learns how much room it needs. A data_size_out of 0 means no limit was given. Null data skips
// the copy and still delivers the result and duration.
int finish(const test_attr &a, union bpf_call_attr __user *uattr, const void *data, u32 size, u32 retval,
           u32 duration) {
  auto *u = (u8 __user *)uattr;
  u32 copy = size;
  int err = -EFAULT;
  if (a.data_size_out && a.data_size_out < size) {
    copy = a.data_size_out;
    err = -ENOSPC;
  }
  if (data && a.data_out && _copy_to_user(uptr(a.data_out), data, copy)) return err;
  if (_copy_to_user(u + 12, &size, 4) || _copy_to_user(u + 4, &retval, 4) || _copy_to_user(u + 36, &duration, 4))
    return -EFAULT;
  return err == -ENOSPC ? -ENOSPC : 0;
}

// Unlike in finish, a ctx_size_out of 0 is a real limit here: nothing is copied, the needed size
// is reported and -ENOSPC comes back.
int ctx_finish(const test_attr &a, union bpf_call_attr __user *uattr, const void *ctx, u32 size) {
  if (!ctx || !a.ctx_out) return 0;
  int err = 0;
  u32 copy = size;
  if (a.ctx_size_out < size) {
    copy = a.ctx_size_out;
    err = -ENOSPC;
  }
  if (_copy_to_user(uptr(a.ctx_out), ctx, copy)) return -EFAULT;
  if (_copy_to_user((u8 __user *)uattr + 44, &size, 4)) return -EFAULT;
  return err;
}

// The output, then the context: truncated output (-ENOSPC) still hands
// back the context and keeps its result unless the context copy faults.
int finish_with_ctx(const test_attr &a, union bpf_call_attr __user *uattr, const void *data, u32 size, u32 retval,
                    u32 duration, const void *ctx, u32 ctx_size) {
  int err = finish(a, uattr, data, size, retval, duration);
  if (err && err != -ENOSPC) return err;
  int cerr = ctx_finish(a, uattr, ctx, ctx_size);
  // A context error replaces the first one unless both are truncations: -ENOSPC followed by
  // -EFAULT gives -EFAULT, and 0 followed by -ENOSPC gives -ENOSPC.
  return cerr && (cerr != -ENOSPC || !err) ? cerr : err;
}

// ---- packet programs ------------------------------------------------------------------------

struct proto test_run_proto = {};

// Covers from up to but not including to; an empty range counts as zero.
bool range_zero(const void *p, u32 from, u32 to) { return !memchr_inv((const u8 *)p + from, 0, to - from); }

// Only mark, priority, device index, scratch words, time stamp, wire
// length, segment count and size may be given.
int packet_ctx_check(const struct bpf_packet_ctx *c) {
  constexpr u32 MARK = __builtin_offsetof(bpf_packet_ctx, mark), PRIO = __builtin_offsetof(bpf_packet_ctx, priority),
                IFX = __builtin_offsetof(bpf_packet_ctx, ifindex), CB = __builtin_offsetof(bpf_packet_ctx, cb),
                HASH = __builtin_offsetof(bpf_packet_ctx, hash), TS = __builtin_offsetof(bpf_packet_ctx, tstamp),
                SK = __builtin_offsetof(bpf_packet_ctx, sk), GSZ = __builtin_offsetof(bpf_packet_ctx, gso_size);
  // The permitted fields are the gaps between these ranges: four bytes each after mark, priority,
  // ifindex and gso_size, then all from cb up to hash and from tstamp up to sk. A field added to
  // the record inside one of those gaps would be let in unchecked.
  if (!range_zero(c, 0, MARK) || !range_zero(c, MARK + 4, PRIO) || !range_zero(c, PRIO + 4, IFX) ||
      !range_zero(c, IFX + 4, CB) || !range_zero(c, HASH, TS) || !range_zero(c, SK, GSZ) ||
      !range_zero(c, GSZ + 4, sizeof(*c)))
    return -EINVAL;
  return 0;
}

// Without a context the packet keeps its defaults. The device index is not applied here, because
// the caller needs it earlier to choose the device.
int packet_ctx_in(struct skbuff *skb, const struct bpf_packet_ctx *c) {
  if (!c) return 0;
  int err = packet_ctx_check(c);
  if (err) return err;
  skb->mark = c->mark;
  skb->priority = c->priority;
  skb->timestamp = c->tstamp;
  struct bpf_pkt_cb *cb = bpf_pkt_cb_of(skb);
  memcpy(cb->scratch, c->cb, sizeof(cb->scratch));
  // 0 keeps the pkt_len the caller has already set. For a packet of 100 bytes, 60 is refused and
  // 1500 is accepted, since the wire length may not be below the actual length.
  if (c->wire_len) {
    if (c->wire_len < skb->len || c->wire_len > 65536) return -EINVAL;
    cb->pkt_len = c->wire_len;
  }
  // The packet stores this in 16 bits, so 65536 would turn into 0 without the check.
  if (c->gso_segs > 65535) return -EINVAL;
  skb_shinfo(skb)->gso_segs = (u16)c->gso_segs;
  skb_shinfo(skb)->gso_size = (u16)c->gso_size;
  return 0;
}

// Reads the packet as the program left it. gso_size is not written back, so the context returns
// the value the user gave.
void packet_ctx_out(const struct skbuff *skb, struct bpf_packet_ctx *c) {
  if (!c) return;
  c->mark = skb->mark;
  c->priority = skb->priority;
  c->ifindex = skb->dev ? (u32)skb->dev->ifindex : 0;
  c->tstamp = skb->timestamp;
  memcpy(c->cb, bpf_pkt_cb_of(const_cast<struct skbuff *>(skb))->scratch, sizeof(c->cb));
  c->wire_len = bpf_pkt_cb_of(const_cast<struct skbuff *>(skb))->pkt_len;
  c->gso_segs = skb_shinfo(skb)->gso_segs;
}

int test_run_packet_prog(struct bpf_prog *prog, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  const test_attr &a = attr_of(attr);
  if (a.flags || a.cpu) return -EINVAL;
  u32 size = a.data_size_in;
  u8 *data = data_init(a, size, PKT_HEADROOM, TEST_TAILROOM);
  if (IS_ERR(data)) return (int)PTR_ERR(data);
  auto *ctx = (struct bpf_packet_ctx *)ctx_init(a, sizeof(struct bpf_packet_ctx));
  if (IS_ERR(ctx)) {
    kfree(data);
    return (int)PTR_ERR(ctx);
  }
  // Classifier and action programs see the frame from its Ethernet header on; the other types
  // start at the network header.
  bool l2 = prog->type == BPF_PROG_TYPE_SCHED_CLS || prog->type == BPF_PROG_TYPE_SCHED_ACT;
  struct net_namespace *net = current_task->nsproxy->net_space;
  struct net_device *dev = net->loopback_dev, *held = nullptr;
  struct skbuff *skb = nullptr;
  // Stands for both allocation failures below, the socket's and the packet's.
  int err = -ENOMEM;
  u32 retval = 0, duration = 0;
  test_run_proto.obj_size = sizeof(struct sock);
  struct sock *sk = sk_alloc(net, 0, GFP_USER, &test_run_proto, 1);
  if (!sk) goto out;
  sock_init_data(nullptr, sk);
  skb = alloc_skb(PKT_HEADROOM + size + TEST_TAILROOM, GFP_USER);
  if (!skb) goto out;
  skb_reserve(skb, (int)PKT_HEADROOM);
  memcpy(skb_put(skb, size), data + PKT_HEADROOM, size);
  skb_set_owner_w(skb, sk);
  // Index 0 means none was given and 1 is loopback, so both keep the default device. held records
  // only a device looked up here, so cleanup drops just the reference this run took.
  if (ctx && ctx->ifindex > 1) {
    held = dev_get_by_index(net, (int)ctx->ifindex);
    if (!held) {
      err = -ENODEV;
      goto out;
    }
    dev = held;
  }
  // Also steps over the 14-byte Ethernet header: a frame of 60 bytes has a length of 46 from here
  // on. The network header can therefore be set at the current data position right after.
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  if (skb->protocol == eth_proto(ETH_P_IP)) {
    sk->common.family = 2;
    // The addresses are read only when a full minimal header is present, 20 bytes here and 40 for
    // IPv6; a shorter packet still runs, with no addresses copied to the socket. The packet's
    // source becomes the socket's bound address and its destination the peer's.
    if (skb_headlen(skb) >= 20) {
      const u8 *ip = skb->data;
      memcpy(&sk->common.bound_addr, ip + 12, 4);
      memcpy(&sk->common.dest_addr, ip + 16, 4);
    }
  } else if (skb->protocol == eth_proto(ETH_P_IPV6)) {
    sk->common.family = 10;
    if (skb_headlen(skb) >= 40) {
      const u8 *ip = skb->data;
      memcpy(sk->common.v6_bound_addr, ip + 8, 16);
      memcpy(sk->common.v6_dest_addr, ip + 24, 16);
    }
  }
  // Puts back the header eth_type_trans removed; it must precede the length check and the recorded
  // pkt_len, which would otherwise be 14 too small.
  if (l2) __skb_push(skb, ETH_HLEN);
  err = -EINVAL;
  // A frame of exactly 14 bytes has nothing left for a program that starts at the network header.
  if (!skb->len) goto out;
  bpf_pkt_cb_of(skb)->pkt_len = skb->len;
  err = packet_ctx_in(skb, ctx);
  if (err) goto out;
  // Comes after the last move of the data start, so the program gets pointers that match the
  // packet.
  bpf_compute_data_pointers(skb);
  err = run_loop(prog, skb, a.repeat, &retval, &duration, false);
  if (err) goto out;
  if (!l2) {
    // The program may have used up the headroom, so it is checked again before the push. The
    // output of these types starts with 14 zero bytes in place of the Ethernet header, and the
    // reported length includes them.
    if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, 16, 0, GFP_USER)) {
      err = -ENOMEM;
      goto out;
    }
    memset(__skb_push(skb, ETH_HLEN), 0, ETH_HLEN);
  }
  packet_ctx_out(skb, ctx);
  err = finish_with_ctx(a, uattr, skb->data, skb->len, retval, duration, ctx, sizeof(struct bpf_packet_ctx));
// Every path after the context is set up ends here. The packet goes before the socket it is
// charged to, and the pointers start as null so that early exits skip what was never obtained.
out:
  if (skb) kfree_skb(skb);
  if (sk) sock_put(sk);
  if (held) dev_put(held);
  kfree(ctx);
  kfree(data);
  return err;
}

// ---- XDP programs ---------------------------------------------------------------------------

constexpr u32 XDP_ATTACH_DEVMAP = 33, XDP_ATTACH_CPUMAP = 35;

int test_run_xdp_prog(struct bpf_prog *prog, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  const test_attr &a = attr_of(attr);
  // Programs meant for a device map or CPU map entry are refused.
  if (prog->expected_attach == XDP_ATTACH_DEVMAP || prog->expected_attach == XDP_ATTACH_CPUMAP) return -EINVAL;
  if (a.ctx_in || a.ctx_out) return -EINVAL;
  u32 size = TEST_BUF - XDP_HEADROOM - TEST_TAILROOM;  // 3584 bytes of frame
  u8 *data = data_init(a, size, XDP_HEADROOM, TEST_TAILROOM);
  if (IS_ERR(data)) return (int)PTR_ERR(data);
  struct net_device *lo = current_task->nsproxy->net_space->loopback_dev;
  struct xdp_run_buf xdp = {};
  xdp.buf_start = data;
  // Equal starts mean the frame carries no metadata at first.
  xdp.frame_start = xdp.meta_start = data + XDP_HEADROOM;
  // The frame ends where the user's data ends; the rest of the page-sized buffer is room the
  // program can grow into.
  xdp.frame_end = xdp.frame_start + a.data_size_in;
  xdp.frame_sz = TEST_BUF;
  xdp.rx_queue = &lo->rx_queue_array[0].xdp_rxq;
  u8 *start = xdp.frame_start, *end = xdp.frame_end;
  u32 retval = 0, duration = 0;
  // Paired with the swap after the loop, which is reached on failure as well, because run_loop
  // reports errors by its return value.
  xdp_prog_swap_dispatch(nullptr, prog);
  int err = run_loop(prog, &xdp, a.repeat, &retval, &duration, true);
  xdp_prog_swap_dispatch(prog, nullptr);
  if (!err) {
    u32 out = a.data_size_in;
    // The program may move either end of the frame. If it moves the start of a 64-byte frame
    // forward by 14, 50 bytes are returned, beginning at the new start.
    if (xdp.frame_start != start || xdp.frame_end != end) out = (u32)(xdp.frame_end - xdp.frame_start);
    err = finish(a, uattr, xdp.frame_start, out, retval, duration);
  }
  kfree(data);
  return err;
}

// ---- flow-dissector programs -----------------------------------------------------------------

int test_run_flow_dissector_prog(struct bpf_prog *prog, const union bpf_call_attr *attr,
                                 union bpf_call_attr __user *uattr) {
  const test_attr &a = attr_of(attr);
  if (prog->type != BPF_PROG_TYPE_FLOW_DISSECTOR || a.flags || a.cpu || a.data_size_in < ETH_HLEN) return -EINVAL;
  u8 *data = data_init(a, a.data_size_in, 0, 0);
  if (IS_ERR(data)) return (int)PTR_ERR(data);
  auto *ctx = (struct bpf_flow_keys *)ctx_init(a, sizeof(struct bpf_flow_keys));
  if (IS_ERR(ctx)) {
    kfree(data);
    return (int)PTR_ERR(ctx);
  }
  // Only the flags may be given.
  if (ctx && (!range_zero(ctx, 0, __builtin_offsetof(bpf_flow_keys, flags)) ||
              !range_zero(ctx, __builtin_offsetof(bpf_flow_keys, flow_label), sizeof(*ctx)))) {
    kfree(ctx);
    kfree(data);
    return -EINVAL;
  }
  u32 flags = ctx ? ctx->flags : 0;
  // The Ethernet type is kept in network order: bytes 08 00 load as 0x0008 on a little-endian
  // machine. The minimum length of 14 guarantees both bytes are there.
  __be16 proto = (__be16)(data[12] | data[13] << 8);
  struct bpf_flow_keys keys;
  struct test_timer t;
  u32 retval = 0, duration = 0;
  int err = 0;
  timer_start(&t, a.repeat);
  do {
    rcu_read_lock();
    // The result is 1 when the dissector returns 0, and 0 otherwise.
    retval = flow_dissect_with_prog(prog, nullptr, data, proto, ETH_HLEN, (int)a.data_size_in, &keys, flags) == 0;
    rcu_read_unlock();
  } while (timer_continue(&t, &err, &duration));
  // The keys are the output data and, if a context was given, the output context too; ctx itself
  // served only as input for the flags.
  if (!err) err = finish_with_ctx(a, uattr, &keys, sizeof(keys), retval, duration, ctx ? &keys : nullptr, sizeof(keys));
  kfree(ctx);
  kfree(data);
  return err;
}

// ---- socket-lookup programs -------------------------------------------------------------------

constexpr u32 SK_LOOKUP_PROG_TYPE = 30, FAMILY_INET = 2, FAMILY_INET6 = 10;

// No packet: the context alone describes the lookup; the program runs as
// the only entry of the hook's program list, and a socket it selects comes
// back as its cookie in the context's socket field.
int test_run_sk_lookup_prog(struct bpf_prog *prog, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  const test_attr &a = attr_of(attr);
  if (prog->type != SK_LOOKUP_PROG_TYPE || a.flags || a.cpu) return -EINVAL;
  if (a.data_in || a.data_size_in || a.data_out || a.data_size_out) return -EINVAL;
  auto *ctx = (struct sk_lookup_prog_ctx *)ctx_init(a, sizeof(struct sk_lookup_prog_ctx));
  if (IS_ERR(ctx)) return (int)PTR_ERR(ctx);
  // Required here, as nothing else describes the lookup.
  if (!ctx) return -EINVAL;
  struct sk_lookup_record rec = {};
  struct bpf_prog_list_array *array = nullptr;
  struct test_timer t;
  u32 retval = 0, duration = 0;
  u64 cookie = 0;
  bool in_group = false;
  int err = -EINVAL;
  // The field is for output, so it must come in as zero.
  if (ctx->sock_ref) goto out;
  err = -ERANGE;
  // The context's port fields are wider than the record's 16 bits, so larger values are refused
  // before the casts would cut them: 65616 would become 80.
  if (ctx->peer_port > 0xffff || ctx->own_port > 0xffff) goto out;
  rec.family = (u16)ctx->sock_family;
  rec.protocol = (u16)ctx->sock_protocol;
  rec.sport = (__be16)ctx->peer_port;  // network order as given
  rec.dport = (u16)ctx->own_port;
  if (ctx->sock_family == FAMILY_INET) {
    rec.v4_saddr = ctx->peer_ip4;
    rec.v4_daddr = ctx->own_ip4;
  } else if (ctx->sock_family == FAMILY_INET6) {
    // The record points into ctx here instead of copying as for IPv4, so ctx must stay allocated
    // until the loop is over.
    rec.v6_saddr = (const u8 *)ctx + __builtin_offsetof(sk_lookup_prog_ctx, peer_ip6);
    rec.v6_daddr = (const u8 *)ctx + __builtin_offsetof(sk_lookup_prog_ctx, own_ip6);
  } else {
    err = -EAFNOSUPPORT;
    goto out;
  }
  err = -ENOMEM;
  array = bpf_prog_list_array_alloc(1, GFP_USER);
  if (!array) goto out;
  array->items[0].prog = prog;
  err = 0;
  timer_start(&t, a.repeat);
  do {
    struct sock *selected;
    bool no_reuseport;
    rcu_read_lock();
    enum sk_lookup_verdict verdict = bpf_sk_lookup_run_array(array, &rec, &selected, &no_reuseport);
    retval = verdict == SK_LOOKUP_DROP ? 0 : 1;
    // Reset on every pass so that the values describe the last run and not an earlier choice.
    cookie = 0;
    in_group = false;
    if (selected) {
      // The socket is examined inside the read section that found it; what leaves the section is
      // the cookie and the flag, not the pointer.
      in_group = !no_reuseport && __atomic_load_n(&selected->reuseport_group, __ATOMIC_ACQUIRE);
      if (!in_group) cookie = sock_cookie_get_or_assign(selected);
    }
    rcu_read_unlock();
  } while (timer_continue(&t, &err, &duration));
  if (err) goto out;
  // A port-reuse group's choice needs a packet this run does not have.
  err = -EOPNOTSUPP;
  if (in_group) goto out;
  ctx->sock_ref = cookie;
  // No data and size 0, so only the result, the duration and a zero data size are written; the
  // cookie travels in the context.
  err = finish(a, uattr, nullptr, 0, retval, duration);
  if (!err) err = ctx_finish(a, uattr, ctx, sizeof(*ctx));
out:
  if (array) bpf_prog_list_array_free(array);
  kfree(ctx);
  return err;
}

}  // namespace

// These four records are the way in for the bpf() command, one for each kind of program; the
// functions behind them are local.
const struct bpf_prog_ops packet_test_run_ops = {test_run_packet_prog};
const struct bpf_prog_ops xdp_test_run_ops = {test_run_xdp_prog};
const struct bpf_prog_ops flow_dissector_test_run_ops = {test_run_flow_dissector_prog};
const struct bpf_prog_ops sk_lookup_test_run_ops = {test_run_sk_lookup_prog};
