// Packet helpers: copying bytes in and out, checksum fixes, the checksum
// level, the packet type and hash, pulling, tail changes and VLAN tags;
// and the helper sets of the packet program types.
#include "net/bpf_net.h"

#include "net/flow_dissector.h"
#include "net/packet_type.h"
#include "net/skb_vlan.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

inline struct skbuff *skb_of(u64 r) { return (struct skbuff *)(unsigned long)r; }
inline void *ptr_of(u64 r) { return (void *)(unsigned long)r; }
inline u64 ret(long v) { return (u64)(s64)v; }

// The largest packet a growth helper may produce without segmentation.
constexpr u32 SKB_MAX_ALLOW = 16128;

// ---- bytes ----

u64 skb_load_bytes(u64 r1, u64 off, u64 to, u64 len, u64) {
  struct skbuff *skb = skb_of(r1);
  if (off <= 0x7fffffff) {
    if ((u32)off + (u32)len <= skb_headlen(skb) && (u32)off + (u32)len >= (u32)off) {
      memcpy(ptr_of(to), skb->data + (u32)off, (size_t)len);
      return 0;
    }
    if (!skb_copy_bits(skb, (int)off, ptr_of(to), (int)len)) return 0;
  }
  memset(ptr_of(to), 0, (size_t)len);
  return ret(-EFAULT);
}

u64 skb_load_bytes_relative(u64 r1, u64 off, u64 to, u64 len, u64 start) {
  struct skbuff *skb = skb_of(r1);
  const u8 *end = skb->data + skb_headlen(skb);
  const u8 *base = nullptr;
  if (off <= 0xffff) {
    if (start == 0 && skb_mac_header_was_set(skb)) base = skb->head + skb->mac_off;
    else if (start == 1) base = skb->head + skb->network_off;
  }
  if (base && base + off + len <= end && base + off >= skb->head) {
    memcpy(ptr_of(to), base + off, (size_t)len);
    return 0;
  }
  memset(ptr_of(to), 0, (size_t)len);
  return ret(-EFAULT);
}

constexpr u64 F_RECOMPUTE_CSUM = 1, F_INVALIDATE_HASH = 2;

u64 skb_store_bytes(u64 r1, u64 off, u64 from, u64 len, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  if (flags & ~(F_RECOMPUTE_CSUM | F_INVALIDATE_HASH)) return ret(-EINVAL);
  if (off > 0x7fffffff) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)(off + len))) return ret(-EFAULT);
  u8 *p = skb->data + off;
  if ((flags & F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_block_sub(skb->csum, csum_partial(p, (int)len, 0), (int)off);
  memcpy(p, ptr_of(from), (size_t)len);
  if (flags & F_RECOMPUTE_CSUM) {
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_block_add(skb->csum, csum_partial(p, (int)len, 0), (int)off);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_begin_off < skb->data)
      skb->ip_summed = CHECKSUM_NONE;
  }
  if (flags & F_INVALIDATE_HASH) {
    skb->hash = 0;
    skb->hash_is_sw = skb->hash_is_l4 = 0;
  }
  bpf_compute_data_pointers(skb);
  return 0;
}

u64 skb_pull_data(u64 r1, u64 len, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  int err = skb_ensure_writable(skb, len ? (int)len : (int)skb_headlen(skb));
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// ---- checksums ----

// The sum of the 16-bit field after from became to, both of the given size.
__sum16 sum_replace(__sum16 sum, u32 from, u32 to, u64 size) {
  __wsum s = ~csum_unfold(sum);
  if (size == 2) s = csum_add(csum_sub(s, (u16)from), (u16)to);
  else s = csum_add(csum_sub(s, from), to);
  return csum_fold(s);
}
__sum16 sum_add_diff(__sum16 sum, u32 diff) { return csum_fold(csum_add(~csum_unfold(sum), diff)); }

constexpr u64 CSUM_SIZE_MASK = 0xf, F_PSEUDO_HDR = 0x10, F_MARK_MANGLED_0 = 0x20, F_MARK_ENFORCE = 0x40;

u64 l3_csum_replace(u64 r1, u64 off, u64 from, u64 to, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  if (flags & ~CSUM_SIZE_MASK) return ret(-EINVAL);
  if (off > 0xffff || (off & 1)) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)off + 2)) return ret(-EFAULT);
  __sum16 *ptr = (__sum16 *)(skb->data + off);
  u64 size = flags & CSUM_SIZE_MASK;
  switch (size) {
  case 0:
    if (from) return ret(-EINVAL);
    *ptr = sum_add_diff(*ptr, (u32)to);
    break;
  case 2:
  case 4: *ptr = sum_replace(*ptr, (u32)from, (u32)to, size); break;
  default: return ret(-EINVAL);
  }
  return 0;
}

u64 l4_csum_replace(u64 r1, u64 off, u64 from, u64 to, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  if (flags & ~(u64)0x7f) return ret(-EINVAL);
  if (off > 0xffff || (off & 1)) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)off + 2)) return ret(-EFAULT);
  __sum16 *ptr = (__sum16 *)(skb->data + off);
  bool mangled = flags & F_MARK_MANGLED_0, pseudo = flags & F_PSEUDO_HDR;
  u64 size = flags & CSUM_SIZE_MASK;
  if (mangled && !*ptr && !(flags & F_MARK_ENFORCE)) return 0;
  u32 diff;
  switch (size) {
  case 0:
    if (from) return ret(-EINVAL);
    diff = (u32)to;
    break;
  case 2: diff = csum_add(~(u32)(u16)from, (u16)to); break;
  case 4: diff = csum_add(~(u32)from, (u32)to); break;
  default: return ret(-EINVAL);
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The field holds the pseudo-header seed: only pseudo-header changes touch it.
    if (pseudo) *ptr = (__sum16)~sum_add_diff((__sum16)~*ptr, diff);
  } else {
    *ptr = sum_add_diff(*ptr, diff);
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudo) skb->csum = ~csum_add(diff, ~skb->csum);
  }
  if (mangled && !*ptr) *ptr = 0xffff;
  return 0;
}

u32 csum_scratch[128];

u64 csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed) {
  u64 diff_size = from_size + to_size;
  if ((from_size | to_size) & 3 || diff_size > sizeof(csum_scratch)) return ret(-EINVAL);
  const u32 *f = (const u32 *)ptr_of(from), *t = (const u32 *)ptr_of(to);
  u32 j = 0;
  for (u64 i = 0; i < from_size / 4; i++) csum_scratch[j++] = ~f[i];
  for (u64 i = 0; i < to_size / 4; i++) csum_scratch[j++] = t[i];
  return csum_partial(csum_scratch, (int)diff_size, (__wsum)seed);
}

u64 csum_update(u64 r1, u64 csum, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (skb->ip_summed != CHECKSUM_COMPLETE) return ret(-ENOTSUPP);
  skb->csum = csum_add(skb->csum, (__wsum)csum);
  return skb->csum;
}

constexpr u64 CSUM_LEVEL_QUERY = 0, CSUM_LEVEL_INC = 1, CSUM_LEVEL_DEC = 2, CSUM_LEVEL_RESET = 3;

u64 csum_level(u64 r1, u64 level, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  switch (level) {
  case CSUM_LEVEL_QUERY:
    return skb->ip_summed == CHECKSUM_UNNECESSARY ? skb->csum_level : ret(-EACCES);
  case CSUM_LEVEL_INC:
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
      if (skb->csum_level < 3) skb->csum_level++;
    } else if (skb->ip_summed == CHECKSUM_NONE) {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      skb->csum_level = 0;
    }
    return 0;
  case CSUM_LEVEL_DEC:
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
      if (skb->csum_level == 0) skb->ip_summed = CHECKSUM_NONE;
      else skb->csum_level--;
    }
    return 0;
  case CSUM_LEVEL_RESET:
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
      skb->ip_summed = CHECKSUM_NONE;
      skb->csum_level = 0;
    }
    return 0;
  default: return ret(-EINVAL);
  }
}

// ---- type, hash ----

u64 skb_change_type(u64 r1, u64 type, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (skb->pkttype > PACKET_OTHERHOST || type > PACKET_OTHERHOST) return ret(-EINVAL);
  skb->pkttype = (u8)type;
  return 0;
}

u64 get_hash_recalc(u64 r1, u64, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (!skb->hash_is_sw && !skb->hash_is_l4) __skb_get_hash(skb);
  return skb->hash;
}
u64 set_hash_invalid(u64 r1, u64, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  skb->hash = 0;
  skb->hash_is_sw = skb->hash_is_l4 = 0;
  return 0;
}
u64 set_hash(u64 r1, u64 hash, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  skb->hash = (u32)hash;
  skb->hash_is_sw = skb->hash_is_l4 = 1;
  return 0;
}

// ---- size ----

u32 skb_min_len(const struct skbuff *skb) {
  u32 min_len = (u32)skb_network_offset(skb);
  if (skb->transport_off != SKB_OFFSET_UNSET) min_len = (u32)(skb->head + skb->transport_off - skb->data);
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    min_len = (u32)(skb->head + skb->csum_begin_off - skb->data) + skb->csum_field_off + 2;
  return min_len;
}

u64 skb_change_tail(u64 r1, u64 new_len, u64 flags, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (flags || new_len > SKB_MAX_ALLOW || new_len < skb_min_len(skb)) return ret(-EINVAL);
  if (skb->encapsulated) return ret(-ENOTSUPP);
  int err = skb_ensure_writable(skb, (int)skb->len);
  if (!err && skb_is_nonlinear(skb)) err = skb_linearize(skb);
  if (!err) {
    u32 len = skb->len;
    if (new_len > len) {
      if (skb_tailroom(skb) < (int)(new_len - len))
        err = pskb_expand_head(skb, 0, (int)(new_len - len) - skb_tailroom(skb), SKB_ATOMIC);
      if (!err) skb_put_zero(skb, (unsigned int)(new_len - len));
    } else if (new_len < len) {
      __skb_set_length_linear(skb, (unsigned int)new_len);
    }
    if (new_len != len && skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    if (!err && skb_shinfo(skb)->gso_size) {
      skb_shinfo(skb)->gso_size = 0;
      skb_shinfo(skb)->gso_segs = 0;
      skb_shinfo(skb)->gso_type = 0;
    }
  }
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// ---- VLAN ----

u64 skb_vlan_push_helper(u64 r1, u64 proto, u64 tci, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  __be16 p = (__be16)proto;
  if (p != eth_proto(ETH_P_8021Q) && p != eth_proto(ETH_P_8021AD)) p = eth_proto(ETH_P_8021Q);
  int err = skb_vlan_push(skb, p, (u16)tci);
  bpf_compute_data_pointers(skb);
  return ret(err);
}
u64 skb_vlan_pop_helper(u64 r1, u64, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  int err = skb_vlan_pop(skb);
  bpf_compute_data_pointers(skb);
  return ret(err);
}

#define PROTO(name, fn, ...) const struct helper_proto name = {fn, 0, RET_SCALAR, {__VA_ARGS__}, {}, nullptr, nullptr}

PROTO(load_bytes_proto, skb_load_bytes, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE);
PROTO(load_bytes_relative_proto, skb_load_bytes_relative, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE, ARG_ANY);
PROTO(store_bytes_proto, skb_store_bytes, ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_ANY);
PROTO(pull_data_proto, skb_pull_data, ARG_CTX, ARG_ANY);
PROTO(l3_csum_proto, l3_csum_replace, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
PROTO(l4_csum_proto, l4_csum_replace, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
PROTO(csum_update_proto, csum_update, ARG_CTX, ARG_ANY);
PROTO(csum_level_proto, csum_level, ARG_CTX, ARG_ANY);
PROTO(change_type_proto, skb_change_type, ARG_CTX, ARG_ANY);
PROTO(hash_recalc_proto, get_hash_recalc, ARG_CTX);
PROTO(hash_invalid_proto, set_hash_invalid, ARG_CTX);
PROTO(set_hash_proto, set_hash, ARG_CTX, ARG_ANY);
PROTO(change_tail_proto, skb_change_tail, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(vlan_push_proto, skb_vlan_push_helper, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(vlan_pop_proto, skb_vlan_pop_helper, ARG_CTX);

} // namespace

const struct helper_proto csum_diff_proto = {
    csum_diff, 1, RET_SCALAR, {ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_ANY}, {},
    nullptr, nullptr};

const struct helper_proto *bpf_pkt_helper_proto(s32 id) {
  switch (id) {
  case 9: return &store_bytes_proto;
  case 10: return &l3_csum_proto;
  case 11: return &l4_csum_proto;
  case 18: return &vlan_push_proto;
  case 19: return &vlan_pop_proto;
  case 26: return &load_bytes_proto;
  case 28: return &csum_diff_proto;
  case 32: return &change_type_proto;
  case 34: return &hash_recalc_proto;
  case 38: return &change_tail_proto;
  case 39: return &pull_data_proto;
  case 40: return &csum_update_proto;
  case 41: return &hash_invalid_proto;
  case 48: return &set_hash_proto;
  case 68: return &load_bytes_relative_proto;
  case 135: return &csum_level_proto;
  default: return nullptr;
  }
}

bool helper_changes_packet_data(bpf_helper_fn fn) {
  return fn == skb_store_bytes || fn == l3_csum_replace || fn == l4_csum_replace || fn == skb_vlan_push_helper ||
         fn == skb_vlan_pop_helper || fn == skb_change_tail || fn == skb_pull_data ||
         fn == xdp_adjust_head_helper || fn == xdp_adjust_meta_helper || fn == xdp_adjust_tail_helper;
}

// Smallest form: the socket-view casts are offered by no type until the socket program contexts are built.
const struct helper_proto *bpf_sock_base_proto(s32 id, const struct bpf_prog *) { return bpf_generic_helper_proto(id); }

namespace {
bool in_set(s32 id, const s32 *set, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (set[i] == id) return true;
  return false;
}
const struct helper_proto *from_set(s32 id, const struct bpf_prog *prog, const s32 *set, unsigned int n) {
  if (in_set(id, set, n)) {
    if (id == 8) return bpf_generic_helper_proto(id);
    if (id == 23) return &tc_redirect_proto;
    if (id == 152) return &tc_redirect_neigh_proto;
    if (id == 155) return &tc_redirect_peer_proto;
    const struct helper_proto *p = bpf_pkt_helper_proto(id);
    if (p) return p;
  }
  return bpf_sock_base_proto(id, prog);
}
#define SET_LOOKUP(name, ...)                                                     \
  const struct helper_proto *name(s32 id, const struct bpf_prog *prog) {          \
    static const s32 set[] = {__VA_ARGS__};                                       \
    return from_set(id, prog, set, sizeof(set) / sizeof(set[0]));                 \
  }
} // namespace

SET_LOOKUP(sk_filter_func_proto, 26, 68)
SET_LOOKUP(tc_func_proto, 8, 9, 10, 11, 18, 19, 23, 26, 28, 32, 34, 38, 39, 40, 41, 48, 68, 135, 152, 155)
SET_LOOKUP(cg_skb_func_proto, 26, 68)
SET_LOOKUP(lwt_in_func_proto, 8, 26, 28, 34, 39)
SET_LOOKUP(lwt_out_func_proto, 8, 26, 28, 34, 39)
SET_LOOKUP(lwt_seg6_func_proto, 8, 26, 28, 34, 39)
SET_LOOKUP(lwt_xmit_func_proto, 8, 26, 28, 34, 39, 9, 10, 11, 23, 38, 40, 41, 135)
SET_LOOKUP(sk_skb_func_proto, 9, 26, 38, 39)

const struct helper_proto *flow_func_proto(s32 id, const struct bpf_prog *prog) {
  return bpf_sock_base_proto(id, prog);
}
