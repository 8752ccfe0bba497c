// XDP: the verdicts, the per-receive-queue record drivers register with its
// memory model, the frame while a program runs and once it is queued, the
// program-visible context, the frame-bounds helpers, the redirect state
// shared by XDP and traffic-control programs, and generic XDP on socket
// buffers.
#pragma once

#include "nolvo/filter.h"
#include "nolvo/types.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rhashtable.h"
#include "nolvo/filter.h"

struct net_device;
struct skbuff;
struct bpf_prog;
struct bpf_map;
struct bpf_insn;
struct page_pool;

// ---- verdicts ---------------------------------------------------------------------------------------

enum xdp_action : u32 { XDP_ABORTED = 0, XDP_DROP = 1, XDP_PASS = 2, XDP_TX = 3, XDP_REDIRECT = 4 };

// Headroom generic XDP gives every frame.
inline constexpr unsigned int XDP_PACKET_HEADROOM = 256;

// ---- memory models and receive queues -----------------------------------------------------------------

enum xdp_mem_type : u32 {
  MEM_TYPE_PAGE_SHARED = 0,  // page fragment
  MEM_TYPE_PAGE_ORDER0 = 1,  // order-0 page
  MEM_TYPE_PAGE_POOL = 2,    // page of a page pool
  MEM_TYPE_XSK_BUFF_POOL = 3,  // zero-copy buffer of a user ring: copied before it is queued
  MEM_TYPE_MAX = 4,
};

struct xdp_mem_model {
  u32 type;
  u32 id;
};
static_assert(sizeof(struct xdp_mem_model) == 8);

enum xdp_rxq_state : u32 { RXQ_STATE_NEW = 0, RXQ_STATE_REG = 1, RXQ_STATE_UNREG = 2, RXQ_STATE_UNUSED = 3 };

// One cache line each: the receive path of one queue touches no other's.
struct alignas(64) xdp_rxq_info {
  struct net_device *dev;
  u32 queue_index;
  u32 reg_state;
  struct xdp_mem_model mem;
};

// Registered memory models with an allocator, by id.
struct xdp_mem_pool_entry {
  struct xdp_mem_model mem;
  struct page_pool *pool;
  struct rhash_head node;
  struct rcu_entry rcu;
};

// Ids handed to memory models: 1..65533.
inline constexpr u32 XDP_MEM_ID_MIN = 1, XDP_MEM_ID_MAX = 65534;

int xdp_rxq_info_reg(struct xdp_rxq_info *rxq, struct net_device *dev, u32 queue_index);
void xdp_rxq_info_unreg(struct xdp_rxq_info *rxq);
void xdp_rxq_info_unused(struct xdp_rxq_info *rxq);
bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *rxq);
int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *rxq, u32 type, void *allocator);
void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *rxq);
// The registered model with this id, or null (under RCU).
struct xdp_mem_pool_entry *xdp_mem_lookup(u32 id);

// ---- frames -------------------------------------------------------------------------------------------

// A transmit queue as a program run on transmit sees it.
struct xdp_txq_info {
  struct net_device *dev;
};

// The frame while a program runs: pointers into one buffer.
struct xdp_run_buf {
  u8 *frame_start;
  u8 *frame_end;
  u8 *meta_start;   // frame_start + 1: the driver keeps no metadata
  u8 *buf_start;
  struct xdp_rxq_info *rx_queue;
  struct xdp_txq_info *tx_queue;
  u32 frame_sz;
};
static_assert(__builtin_offsetof(xdp_run_buf, frame_start) == 0 && __builtin_offsetof(xdp_run_buf, frame_end) == 4 &&
                  __builtin_offsetof(xdp_run_buf, meta_start) == 8 && __builtin_offsetof(xdp_run_buf, rx_queue) == 16 &&
                  __builtin_offsetof(xdp_run_buf, tx_queue) == 20,
              "the context rewrite loads these fields");

static inline bool xdp_meta_unsupported(const struct xdp_run_buf *xdp) {
  return xdp->meta_start > xdp->frame_start;
}

// The record in the headroom of a queued frame.
struct xdp_frame {
  void *data;
  u16 len;
  u16 headroom;
  u32 metasize : 8;
  u32 frame_sz : 24;
  struct xdp_mem_model mem;
  struct net_device *dev_rx;
};
static_assert(sizeof(struct xdp_frame) == 24);

void xdp_return_frame(struct xdp_frame *frame);
void xdp_return_frame_rx_napi(struct xdp_frame *frame);
void xdp_run_buf_return(struct xdp_run_buf *xdp);
void __xdp_release_frame(void *data, struct xdp_mem_model *mem);
struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_run_buf *xdp);
// Gives back memory of this model (napi_direct: may recycle into the
// pool's processor-local cache).
void xdp_return_mem(void *data, const struct xdp_mem_model *mem, bool napi_direct);

struct xdp_attachment_info {
  struct bpf_prog *prog;
  u32 flags;
};
void xdp_attachment_setup(struct xdp_attachment_info *info, struct bpf_prog *prog, u32 flags);

// "XDP_WARN: %s(line:%d): %s\n" and a kernel warning.
void xdp_warn(const char *msg, const char *func, int line);

// ---- the program-visible context ---------------------------------------------------------------------

struct xdp_md {
  u32 data;
  u32 data_end;
  u32 data_meta;
  u32 ingress_ifindex;
  u32 rx_queue_index;
  u32 egress_ifindex;
};
static_assert(sizeof(struct xdp_md) == 24, "user ABI record");

// ---- running programs ---------------------------------------------------------------------------------

// Every XDP program is called through this one entry.
unsigned int bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insns, bpf_run_fn entry);
unsigned int bpf_prog_run_xdp(const struct bpf_prog *prog, struct xdp_run_buf *xdp);
void xdp_prog_swap_dispatch(struct bpf_prog *old_prog, struct bpf_prog *new_prog);
// The first call only: "%s XDP return value %u, expect packet loss!\n".
void bpf_warn_invalid_xdp_action(u32 act);

// Frame-bounds helpers (also the helper entries).
int xdp_adjust_head(struct xdp_run_buf *xdp, int delta);
int xdp_adjust_meta(struct xdp_run_buf *xdp, int delta);
int xdp_adjust_tail(struct xdp_run_buf *xdp, int delta);

// ---- redirect -----------------------------------------------------------------------------------------

inline constexpr u32 BPF_F_INGRESS = 1;
// bpf_redirect_info flags.
inline constexpr u32 BPF_RI_F_INGRESS = 1, BPF_RI_F_NEIGH = 2, BPF_RI_F_PEER = 4, BPF_RI_F_NH = 8;
inline constexpr u32 BPF_RI_F_RF_NO_DIRECT = 1;

struct bpf_nh_params {
  u32 nh_family;
  u8 nh_addr[16];
};
static_assert(sizeof(struct bpf_nh_params) == 20, "user ABI record");

struct bpf_redirect_info {
  u32 flags;
  u32 tgt_index;
  void *tgt_value;
  struct bpf_map *map;
  u32 kern_flags;
  struct bpf_nh_params nh;
};
extern struct bpf_redirect_info bpf_redirect_info;

int xdp_do_redirect(struct net_device *dev, struct xdp_run_buf *xdp, struct bpf_prog *prog);
void xdp_do_flush(void);
int xdp_generic_redirect(struct net_device *dev, struct skbuff *skb, struct xdp_run_buf *xdp, struct bpf_prog *prog);
void xdp_forget_redirect_map(struct bpf_map *map);

// ---- generic XDP --------------------------------------------------------------------------------------

u32 generic_xdp_run(struct skbuff *skb, struct xdp_run_buf *xdp, struct bpf_prog *prog);
// 2 (pass) or 1 (the buffer was transmitted, redirected or freed).
int do_xdp_generic(struct bpf_prog *prog, struct skbuff *skb);
void xdp_generic_transmit(struct skbuff *skb, struct bpf_prog *prog);
