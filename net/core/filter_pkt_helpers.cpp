// Packet helpers: copying bytes in and out, checksum fixes, the checksum
// level, the packet type and hash, pulling, tail changes, VLAN tags and
// the packet's IPsec states;
// and the helper sets of the packet program types.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"

#include "net/flow_dissector.h"
#include "net/inet_proto_csum.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skb_ext.h"
#include "net/skb_vlan.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "net/xfrm.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_core.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

inline struct skbuff *skb_of(u64 r) { return (struct skbuff *)(unsigned long)r; }
inline void *ptr_of(u64 r) { return (void *)(unsigned long)r; }
// The cast through s64 sign-extends a negative error, so -1 fills all 64 bits of the return
// register and the program still sees a negative number.
inline u64 ret(long v) { return (u64)(s64)v; }

// The largest packet a growth helper may produce without segmentation.
constexpr u32 SKB_MAX_ALLOW = 16128;

// ---- bytes ----

u64 skb_load_bytes(u64 r1, u64 off, u64 to, u64 len, u64) {
  struct skbuff *skb = skb_of(r1);
  // The limit keeps off non-negative once it is cast to int for skb_copy_bits.
  if (off <= 0x7fffffff) {
    // The second test catches a 32-bit wrap: off 0x7fffffff with len 0x80000001 adds up to 0,
    // which would pass the first test alone.
    if ((u32)off + (u32)len <= skb_headlen(skb) && (u32)off + (u32)len >= (u32)off) {
      memcpy(ptr_of(to), skb->data + (u32)off, (size_t)len);
      return 0;
    }
    if (!skb_copy_bits(skb, (int)off, ptr_of(to), (int)len)) return 0;
  }
  // The prototype takes the buffer as ARG_MEM_UNINIT, so the program need not have set it. Zeroing
  // it on failure keeps the program from reading leftover memory as if it were packet data.
  memset(ptr_of(to), 0, (size_t)len);
  return ret(-EFAULT);
}

// Reads relative to a header instead of skb->data: start 0 counts from the link-layer header, if
// one was set, and start 1 from the network header. Any other start leaves base null and fails.
// Only the linear part is served; a range that runs into the fragments gives -EFAULT, unlike in
// skb_load_bytes.
u64 skb_load_bytes_relative(u64 r1, u64 off, u64 to, u64 len, u64 start) {
  struct skbuff *skb = skb_of(r1);
  const u8 *end = skb->data + skb_headlen(skb);
  const u8 *base = nullptr;
  if (off <= 0xffff) {
    if (start == 0 && skb_mac_header_was_set(skb)) base = skb->head + skb->mac_off;
    else if (start == 1) base = skb->head + skb->network_off;
  }
  // Header marks are offsets from skb->head and may lie before skb->data, so the lower bound is
  // the head of the buffer and not the start of the data.
  if (base && base + off + len <= end && base + off >= skb->head) {
    memcpy(ptr_of(to), base + off, (size_t)len);
    return 0;
  }
  memset(ptr_of(to), 0, (size_t)len);
  return ret(-EFAULT);
}

// The port-reuse variants read the packet of the selection record.
u64 reuseport_load_bytes(u64 ctx, u64 off, u64 to, u64 len, u64) {
  return skb_load_bytes((u64)(unsigned long)((struct reuseport_record *)ptr_of(ctx))->skb, off, to, len, 0);
}
u64 reuseport_load_bytes_relative(u64 ctx, u64 off, u64 to, u64 len, u64 start) {
  return skb_load_bytes_relative((u64)(unsigned long)((struct reuseport_record *)ptr_of(ctx))->skb, off, to, len,
                                 start);
}
// The flow-dissector variant reads the packet of the dissector record, when it has one.
u64 flow_load_bytes(u64 ctx, u64 off, u64 to, u64 len, u64) {
  // A dissector record may come without a packet; a null skb takes the same path as a failed copy,
  // with a zeroed buffer and -EFAULT.
  const struct skbuff *skb = ((struct bpf_flow_dissector *)ptr_of(ctx))->skb;
  if (off <= 0xffff && skb && !skb_copy_bits(skb, (int)off, ptr_of(to), (int)len)) return 0;
  memset(ptr_of(to), 0, (size_t)len);
  return ret(-EFAULT);
}

constexpr u64 F_RECOMPUTE_CSUM = 1, F_INVALIDATE_HASH = 2;

// Overwrites len bytes at off. A complete checksum follows the change only with F_RECOMPUTE_CSUM;
// without it skb->csum keeps the old sum, and the program can correct it through csum_update. With
// F_INVALIDATE_HASH the stored hash is dropped, for writes that touch the fields it was computed
// from.
u64 skb_store_bytes(u64 r1, u64 off, u64 from, u64 len, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  if (flags & ~(F_RECOMPUTE_CSUM | F_INVALIDATE_HASH)) return ret(-EINVAL);
  if (off > 0x7fffffff) return ret(-EFAULT);
  // This may replace the packet's buffer, so the pointer into the data is taken only afterwards.
  if (skb_ensure_writable(skb, (int)(off + len))) return ret(-EFAULT);
  u8 *p = skb->data + off;
  // The old bytes must leave the sum before the copy overwrites them. The offset goes along
  // because a block that starts at an odd offset enters the 16-bit sum with its bytes swapped.
  if ((flags & F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_block_sub(skb->csum, csum_partial(p, (int)len, 0), (int)off);
  memcpy(p, ptr_of(from), (size_t)len);
  // The new bytes join a complete sum here. A partial checksum whose start now lies before
  // skb->data can no longer be finished from the data, so its state drops to CHECKSUM_NONE.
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
  // The program reads the packet through data pointers kept with it; they must be refreshed after
  // a call that may have moved the buffer.
  bpf_compute_data_pointers(skb);
  return 0;
}

// Makes the first len bytes linear and writable. A len of 0 stands for the present linear part,
// which pulls nothing in but still gives the program a writable header. The data pointers are
// refreshed on failure too.
u64 skb_pull_data(u64 r1, u64 len, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  int err = skb_ensure_writable(skb, len ? (int)len : (int)skb_headlen(skb));
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// ---- checksums ----

// The sum of the 16-bit field after from became to, both of the given size.
__sum16 sum_replace(__sum16 sum, u32 from, u32 to, u64 size) {
  // The stored field is the complement of the sum, so it is inverted, adjusted and folded back,
  // which inverts it again. With sum 0x1234, from 1 and to 2, the inverted 0xedcb becomes 0xedcc
  // and the result is 0x1233.
  __wsum s = ~csum_unfold(sum);
  if (size == 2) s = csum_add(csum_sub(s, (u16)from), (u16)to);
  else s = csum_add(csum_sub(s, from), to);
  return csum_fold(s);
}
// Takes a difference worked out beforehand, such as the result of csum_diff, instead of an old and
// a new value.
__sum16 sum_add_diff(__sum16 sum, u32 diff) { return csum_fold(csum_add(~csum_unfold(sum), diff)); }

constexpr u64 CSUM_SIZE_MASK = 0xf, F_PSEUDO_HDR = 0x10, F_MARK_MANGLED_0 = 0x20, F_MARK_ENFORCE = 0x40;

// Fixes a 16-bit header checksum at off after a field changed from one value to another. The low
// four flag bits give the field size, 2 or 4, or 0 when to already holds a difference. skb->csum
// stays as it is, since in a header that carries its own checksum the field change and this
// correction cancel out.
u64 l3_csum_replace(u64 r1, u64 off, u64 from, u64 to, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  if (flags & ~CSUM_SIZE_MASK) return ret(-EINVAL);
  // The checksum is accessed as one 16-bit word, so an odd offset is refused.
  if (off > 0xffff || (off & 1)) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)off + 2)) return ret(-EFAULT);
  __sum16 *ptr = (__sum16 *)(skb->data + off);
  u64 size = flags & CSUM_SIZE_MASK;
  switch (size) {
  case 0:
    // With size 0 there is no old value to take out, so a non-zero from is an error.
    if (from) return ret(-EINVAL);
    *ptr = sum_add_diff(*ptr, (u32)to);
    break;
  case 2:
  case 4: *ptr = sum_replace(*ptr, (u32)from, (u32)to, size); break;
  default: return ret(-EINVAL);
  }
  return 0;
}

// Like l3_csum_replace, but it first reduces the change to one difference and lets
// inet_proto_csum_replace_by_diff apply it, because a transport checksum may still be partial or
// be covered by a complete sum in the packet.
u64 l4_csum_replace(u64 r1, u64 off, u64 from, u64 to, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  // 0x7f is the union of the size mask 0xf and the three flags 0x10, 0x20 and 0x40.
  if (flags & ~(u64)0x7f) return ret(-EINVAL);
  if (off > 0xffff || (off & 1)) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)off + 2)) return ret(-EFAULT);
  __sum16 *ptr = (__sum16 *)(skb->data + off);
  bool mangled = flags & F_MARK_MANGLED_0, pseudo = flags & F_PSEUDO_HDR;
  u64 size = flags & CSUM_SIZE_MASK;
  // In UDP a checksum of 0 means that none was sent. With F_MARK_MANGLED_0 such a field stays 0,
  // unless F_MARK_ENFORCE asks for an update all the same.
  if (mangled && !*ptr && !(flags & F_MARK_ENFORCE)) return 0;
  u32 diff;
  switch (size) {
  case 0:
    if (from) return ret(-EINVAL);
    diff = (u32)to;
    break;
  // Adding the complement subtracts in one's-complement arithmetic. Taking the plain values 80 and
  // 8080, ~0x50 + 0x1f90 wraps around to 0x1f40, which is 8000.
  case 2: diff = csum_add(~(u32)(u16)from, (u16)to); break;
  case 4: diff = csum_add(~(u32)from, (u32)to); break;
  default: return ret(-EINVAL);
  }
  // The pseudo flag says that the changed field belongs to the pseudo header, such as an IP
  // address, which affects partial and complete checksums differently from a change inside the
  // transport data.
  inet_proto_csum_replace_by_diff(ptr, skb, diff, pseudo);
  // A computed 0 would read as "no checksum", so it is written as 0xffff, the other form of zero
  // in one's-complement arithmetic.
  if (mangled && !*ptr) *ptr = 0xffff;
  return 0;
}

// Work space of 512 bytes for csum_diff alone, shared by its calls; the contents matter only from
// the filling loops to the sum that follows them.
u32 csum_scratch[128];

// Sums the complemented old words followed by the new words, which gives the change from one block
// to the other. The result suits the to argument of l3_csum_replace and l4_csum_replace with size
// 0, and the seed lets one call continue the sum of another. Old data alone gives a removal, new
// data alone an addition.
u64 csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed) {
  u64 diff_size = from_size + to_size;
  // Both sizes must be multiples of 4, and together they must fit the scratch buffer: 4 old and 16
  // new bytes fill 5 words and are summed as 20 bytes.
  if ((from_size | to_size) & 3 || diff_size > sizeof(csum_scratch)) return ret(-EINVAL);
  const u32 *f = (const u32 *)ptr_of(from), *t = (const u32 *)ptr_of(to);
  u32 j = 0;
  for (u64 i = 0; i < from_size / 4; i++) csum_scratch[j++] = ~f[i];
  for (u64 i = 0; i < to_size / 4; i++) csum_scratch[j++] = t[i];
  return csum_partial(csum_scratch, (int)diff_size, (__wsum)seed);
}

// Adds a difference to the packet's complete checksum and returns the new sum. In the other
// checksum states skb->csum holds no such sum, hence -ENOTSUPP.
u64 csum_update(u64 r1, u64 csum, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (skb->ip_summed != CHECKSUM_COMPLETE) return ret(-ENOTSUPP);
  skb->csum = csum_add(skb->csum, (__wsum)csum);
  return skb->csum;
}

constexpr u64 CSUM_LEVEL_QUERY = 0, CSUM_LEVEL_INC = 1, CSUM_LEVEL_DEC = 2, CSUM_LEVEL_RESET = 3;

// Tells the stack how many nested checksums count as verified. Under CHECKSUM_UNNECESSARY a
// csum_level of n covers n + 1 of them, so CHECKSUM_NONE is the step below level 0. From
// CHECKSUM_NONE, two increments give level 0 and then 1; two decrements give level 0 and then
// CHECKSUM_NONE again. Packets in the complete or partial state are left unchanged.
u64 csum_level(u64 r1, u64 level, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  switch (level) {
  case CSUM_LEVEL_QUERY:
    return skb->ip_summed == CHECKSUM_UNNECESSARY ? skb->csum_level : ret(-EACCES);
  case CSUM_LEVEL_INC:
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
      // The level stops at 3; a further increment still returns 0.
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
  // Both the present and the wanted type must lie in the range up to PACKET_OTHERHOST, so a packet
  // that already has a higher type keeps it.
  if (skb->pkttype > PACKET_OTHERHOST || type > PACKET_OTHERHOST) return ret(-EINVAL);
  skb->pkttype = (u8)type;
  return 0;
}

// Computes a hash only when neither flag marks the stored one as usable. A value from set_hash
// therefore survives, while set_hash_invalid makes the next call compute a fresh one.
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
  // Both flags are set so that get_hash_recalc takes this value as final, even when it is 0.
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

// Sets the packet length by cutting the tail or adding zero bytes. The packet is first made
// private and linear, so that both cases work on a single buffer.
u64 skb_change_tail(u64 r1, u64 new_len, u64 flags, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (flags || new_len > SKB_MAX_ALLOW || new_len < skb_min_len(skb)) return ret(-EINVAL);
  if (skb->encapsulated) return ret(-ENOTSUPP);
  int err = skb_ensure_writable(skb, (int)skb->len);
  if (!err && skb_is_nonlinear(skb)) err = skb_linearize(skb);
  if (!err) {
    u32 len = skb->len;
    if (new_len > len) {
      // Only the shortfall is added: growing by 160 bytes with 100 bytes of tail room enlarges the
      // buffer by 60.
      if (skb_tailroom(skb) < (int)(new_len - len))
        err = pskb_expand_head(skb, 0, (int)(new_len - len) - skb_tailroom(skb), SKB_ATOMIC);
      if (!err) skb_put_zero(skb, (unsigned int)(new_len - len));
    } else if (new_len < len) {
      __skb_set_length_linear(skb, (unsigned int)new_len);
    }
    // A complete sum covered the old length and is not recomputed here, so it is given up.
    if (new_len != len && skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    // The old segment size and count no longer describe the resized packet; clearing them makes it
    // an ordinary packet without segmentation.
    if (!err && skb_shinfo(skb)->gso_size) {
      skb_shinfo(skb)->gso_size = 0;
      skb_shinfo(skb)->gso_segs = 0;
      skb_shinfo(skb)->gso_type = 0;
    }
  }
  // Runs on failure as well, since an earlier step may already have moved the buffer.
  bpf_compute_data_pointers(skb);
  return ret(err);
}


// ---- layout ----

u32 mac_len_of(const struct skbuff *skb) { return (u32)(skb->network_off - skb->mac_off); }

}  // namespace

// Grows the data at its start by len bytes after the first off bytes,
// which move to the new start; the new bytes are zero.
void bpf_generic_push(struct skbuff *skb, u32 off, u32 len) {
  // The caller must have made head room with bpf_ensure_headroom. The marks count from skb->head,
  // so they move down with the bytes. With link header at 64, network header at 78, off 14 and len
  // 20, the marks become 44 and 58 and the gap is 58 to 77. A transport mark equal to the network
  // mark moves along; any other stays, because the bytes behind the gap do not move.
  bool transport_follows = skb->transport_off == skb->network_off;
  __skb_push(skb, len);
  memmove(skb->data, skb->data + len, off);
  memset(skb->data + off, 0, len);
  skb->mac_off = (u16)(skb->mac_off - len);
  skb->network_off = (u16)(skb->network_off - len);
  if (transport_follows) skb->transport_off = skb->network_off;
}

// Removes len bytes after the first off bytes.
int bpf_generic_pop(struct skbuff *skb, u32 off, u32 len) {
  // The moved and the removed bytes must both be linear, since the code below works on skb->data
  // directly.
  if (!pskb_may_pull(skb, off + len)) return -ENOMEM;
  // The bytes have to leave the sum before the move overwrites them.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_block_sub(skb->csum, csum_partial(skb->data + off, (int)len, 0), (int)off);
  // With off 14 and len 20, bytes 0 to 13 go to 20 to 33 and the start advances by 20. The ranges
  // overlap when off is larger than len, hence memmove. The payload stays in place, so the
  // transport mark needs no change.
  memmove(skb->data + len, skb->data, off);
  __skb_pull(skb, len);
  skb->mac_off = (u16)(skb->mac_off + len);
  skb->network_off = (u16)(skb->network_off + len);
  return 0;
}

// Headroom for len more bytes, enlarged in whole 64-byte steps.
int bpf_ensure_headroom(struct skbuff *skb, u32 len) {
  u32 have = skb_headroom(skb);
  // Room alone is not enough: with a shared header the expansion below still runs, with a growth
  // of 0, to obtain a private copy.
  if (have >= len && !skb_header_cloned(skb)) return 0;
  // With 10 bytes available and 20 needed, the 10 missing bytes round up to a growth of 64.
  u32 grow = have >= len ? 0 : (len - have + 63) & ~63u;
  return pskb_expand_head(skb, (int)grow, 0, SKB_ATOMIC) ? -ENOMEM : 0;
}

namespace {

bool is_gso(const struct skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }
bool gso_tcp(const struct skbuff *skb) { return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6); }
// Marks the segmentation data as unverified and clears the segment count, so that the stack checks
// the packet and counts its segments again before relying on them.
void gso_reset(struct skbuff *skb) {
  skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
  skb_shinfo(skb)->gso_segs = 0;
}

// Adds zeroed bytes in front of the packet for a link-layer header, for instance on a packet that
// starts at its network header.
u64 skb_change_head(u64 r1, u64 head_room, u64 flags, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  u32 new_len = skb->len + (u32)head_room;
  // A packet with segmentation data may exceed SKB_MAX_ALLOW, because it is split before it is
  // sent.
  if (flags || new_len < skb->len || (!is_gso(skb) && new_len > SKB_MAX_ALLOW)) return ret(-EINVAL);
  int err = bpf_ensure_headroom(skb, (u32)head_room);
  if (!err) {
    __skb_push(skb, (u32)head_room);
    memset(skb->data, 0, (size_t)head_room);
    // The link header mark moves to the new start while the network mark stays, so the link header
    // length grows with the added room: from 0 to 14 for a packet that had no link header.
    skb_reset_mac_header(skb);
    skb->link_hdr_len = (u16)mac_len_of(skb);
  }
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// The growth is the difference between the two fixed header sizes, 40 - 20.
constexpr u32 IPV4_HLEN = 20, IPV6_HLEN = 40, V4_TO_V6_GROWTH = 20;

// Opens 20 bytes behind the link header so that an IPv4 header without options has room to become
// an IPv6 header. Only the space and the packet's metadata change; writing the new header is left
// to the program. Of the packets with segmentation data only TCP over IPv4 is accepted, as its
// type has a direct IPv6 counterpart.
int change_proto_6(struct skbuff *skb) {
  if (is_gso(skb) && !(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4)) return -ENOTSUPP;
  int err = bpf_ensure_headroom(skb, V4_TO_V6_GROWTH);
  if (err) return err;
  bpf_generic_push(skb, mac_len_of(skb), V4_TO_V6_GROWTH);
  if (is_gso(skb)) {
    skb_shinfo(skb)->gso_type = (skb_shinfo(skb)->gso_type & ~SKB_GSO_TCPV4) | SKB_GSO_TCPV6;
    gso_reset(skb);
  }
  skb->protocol = eth_proto(ETH_P_IPV6);
  // The stored hash belongs to the old header and must not outlive it.
  skb->hash = 0;
  skb->hash_is_sw = skb->hash_is_l4 = 0;
  return 0;
}

// The reverse of change_proto_6: takes 20 bytes out behind the link header, which leaves the last
// 20 bytes of the IPv6 header as space for the program's IPv4 header.
int change_proto_4(struct skbuff *skb) {
  if (is_gso(skb) && !(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6)) return -ENOTSUPP;
  // The removal moves bytes in place, so a cloned packet needs its own copy first.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return -ENOMEM;
  int err = bpf_generic_pop(skb, mac_len_of(skb), V4_TO_V6_GROWTH);
  if (err) return err;
  if (is_gso(skb)) {
    skb_shinfo(skb)->gso_type = (skb_shinfo(skb)->gso_type & ~SKB_GSO_TCPV6) | SKB_GSO_TCPV4;
    gso_reset(skb);
  }
  skb->protocol = eth_proto(ETH_P_IP);
  skb->hash = 0;
  skb->hash_is_sw = skb->hash_is_l4 = 0;
  return 0;
}

// Accepts only the two changes between IPv4 and IPv6; any other pair, including a change to the
// present protocol, gives -ENOTSUPP.
u64 skb_change_proto(u64 r1, u64 proto, u64 flags, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  if (flags) return ret(-EINVAL);
  int err = -ENOTSUPP;
  if (skb->protocol == eth_proto(ETH_P_IP) && (__be16)proto == eth_proto(ETH_P_IPV6)) err = change_proto_6(skb);
  else if (skb->protocol == eth_proto(ETH_P_IPV6) && (__be16)proto == eth_proto(ETH_P_IP)) err = change_proto_4(skb);
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// Flags of the room adjustment.
constexpr u64 ADJ_FIXED_GSO = 1, ADJ_ENCAP_L3_IPV4 = 2, ADJ_ENCAP_L3_IPV6 = 4, ADJ_ENCAP_L4_GRE = 8,
              ADJ_ENCAP_L4_UDP = 16, ADJ_NO_CSUM_RESET = 32;
constexpr u64 ADJ_ENCAP_L3 = ADJ_ENCAP_L3_IPV4 | ADJ_ENCAP_L3_IPV6;
constexpr u32 ADJ_ROOM_MAX = 0xfff;

// Opens len_diff zero bytes at off and, when an outer IP family is given, records the old headers
// as the inner ones. The program fills in the new headers itself. The checks come before the head
// room is enlarged, so a refused call leaves the packet unchanged.
int adjust_grow(struct skbuff *skb, u32 off, u32 len_diff, u64 flags) {
  bool encap = flags & ADJ_ENCAP_L3;
  // The top byte of the flags carries the length of an inner link header, 0 when the inner packet
  // starts at its IP header.
  u32 inner_mac_len = (u32)(flags >> 56);
  // Segmentation must still work after the change: TCP is accepted, and UDP segments only when
  // their size is to stay fixed.
  if (is_gso(skb) && !gso_tcp(skb) && !((skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && (flags & ADJ_FIXED_GSO)))
    return -ENOTSUPP;
  // The outer header has one IP family and at most one of GRE and UDP. A packet already marked as
  // encapsulated is refused, since there is only one set of inner marks, and the inner link header
  // must fit into the new room.
  if (encap) {
    if ((flags & ADJ_ENCAP_L3) == ADJ_ENCAP_L3 ||
        (flags & (ADJ_ENCAP_L4_GRE | ADJ_ENCAP_L4_UDP)) == (ADJ_ENCAP_L4_GRE | ADJ_ENCAP_L4_UDP))
      return -EINVAL;
    if (skb->encapsulated) return -EALREADY;
    if (inner_mac_len > len_diff) return -EINVAL;
  }
  int err = bpf_ensure_headroom(skb, len_diff);
  if (err) return err;
  // The push shifts the network mark and possibly the transport mark, so the inner positions are
  // saved first.
  u16 old_network = skb->network_off, old_transport = skb->transport_off;
  __be16 old_proto = skb->protocol;
  bpf_generic_push(skb, off, len_diff);
  if (encap) {
    u32 nh_len = (flags & ADJ_ENCAP_L3_IPV6) ? IPV6_HLEN : IPV4_HLEN;
    // Example with room added right behind the link header: network mark 78, 28 new bytes for IPv4
    // and UDP. The push puts the outer network mark at 50 and the outer transport mark becomes 50
    // + 20 = 70, while the inner network mark stays 78.
    skb->encapsulated = 1;
    skb->inner_proto = old_proto;
    skb->inner_network_off = (u16)(old_network);
    skb->inner_transport_off = old_transport;
    skb->inner_mac_off = (u16)(old_network - inner_mac_len);
    // The outer network header starts right after the link-layer header, where the push left the mark.
    if (flags & (ADJ_ENCAP_L4_GRE | ADJ_ENCAP_L4_UDP)) skb->transport_off = (u16)(skb->network_off + nh_len);
    u32 gso_bits = 0;
    // The tunnel type goes by the outermost choice that applies, with UDP and GRE ahead of plain
    // IP in IP; it is recorded only for packets with segmentation data.
    if (flags & ADJ_ENCAP_L4_UDP) gso_bits = SKB_GSO_UDP_TUNNEL;
    else if (flags & ADJ_ENCAP_L4_GRE) gso_bits = SKB_GSO_GRE;
    else if (flags & ADJ_ENCAP_L3_IPV6) gso_bits = SKB_GSO_IPXIP6;
    else gso_bits = SKB_GSO_IPXIP4;
    if (is_gso(skb)) skb_shinfo(skb)->gso_type |= gso_bits;
    // The packet's protocol describes the outer header, so it changes when the two families
    // differ.
    if (skb->protocol == eth_proto(ETH_P_IP) && (flags & ADJ_ENCAP_L3_IPV6)) skb->protocol = eth_proto(ETH_P_IPV6);
    else if (skb->protocol == eth_proto(ETH_P_IPV6) && (flags & ADJ_ENCAP_L3_IPV4)) skb->protocol = eth_proto(ETH_P_IP);
  }
  if (is_gso(skb)) {
    // Each segment will carry the new headers too, so its payload shrinks by the same amount: 1448
    // with 20 new bytes becomes 1428. ADJ_FIXED_GSO keeps the size.
    if (!(flags & ADJ_FIXED_GSO)) skb_shinfo(skb)->gso_size = (u16)(skb_shinfo(skb)->gso_size - len_diff);
    gso_reset(skb);
  }
  return 0;
}

// Removes len_diff bytes at off. The encapsulation flags have no meaning here and are refused.
int adjust_shrink(struct skbuff *skb, u32 off, u32 len_diff, u64 flags) {
  if (flags & ~(ADJ_FIXED_GSO | ADJ_NO_CSUM_RESET)) return -EINVAL;
  if (is_gso(skb) && !gso_tcp(skb) && !((skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && (flags & ADJ_FIXED_GSO)))
    return -ENOTSUPP;
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return -ENOMEM;
  int err = bpf_generic_pop(skb, off, len_diff);
  if (err) return err;
  if (is_gso(skb)) {
    // The counterpart of the growth case: shorter headers leave more room for payload in each
    // segment.
    if (!(flags & ADJ_FIXED_GSO)) skb_shinfo(skb)->gso_size = (u16)(skb_shinfo(skb)->gso_size + len_diff);
    gso_reset(skb);
  }
  return 0;
}

// The sign of diff selects growing or shrinking. A difference of 0 takes the growing path, so its
// flags are still checked and applied.
u64 skb_adjust_room(u64 r1, u64 diff, u64 mode, u64 flags, u64) {
  struct skbuff *skb = skb_of(r1);
  s32 len_diff = (s32)diff;
  // The low half holds six flag bits, at most 63 together. Bits 32 to 55 must be zero, and the top
  // byte is the inner link header length that adjust_grow reads.
  if ((u32)flags > 63 || (flags >> 32) & 0x00ffffff) return ret(-EINVAL);
  if (len_diff > (s32)ADJ_ROOM_MAX || len_diff < -(s32)ADJ_ROOM_MAX) return ret(-EFAULT);
  u32 min_len;
  if (skb->protocol == eth_proto(ETH_P_IP)) min_len = IPV4_HLEN;
  else if (skb->protocol == eth_proto(ETH_P_IPV6)) min_len = IPV6_HLEN;
  else return ret(-ENOTSUPP);
  u32 off = mac_len_of(skb);
  // Mode 0 works behind the fixed network header and mode 1 directly behind the link header. For
  // IPv4 behind a 14-byte link header these are offsets 34 and 14.
  if (mode == 0) off += min_len;
  else if (mode != 1) return ret(-ENOTSUPP);
  int err;
  if (len_diff < 0) {
    u32 shrink = (u32)-len_diff;
    u32 net_len = skb->len - (u32)(skb->head + skb->network_off - skb->data);
    // The fixed network header must remain: an IPv4 packet of 60 bytes from its network header on
    // can lose 40 bytes but not 41.
    if (net_len <= shrink || net_len - shrink < min_len) return ret(-ENOTSUPP);
    err = adjust_shrink(skb, off, shrink, flags);
  } else {
    if (!is_gso(skb) && skb->len + (u32)len_diff > SKB_MAX_ALLOW) return ret(-ENOTSUPP);
    err = adjust_grow(skb, off, (u32)len_diff, flags);
  }
  // The verified state was reached for the old layout, so it is dropped unless the program asks to
  // keep it.
  if (!err && !(flags & ADJ_NO_CSUM_RESET) && skb->ip_summed == CHECKSUM_UNNECESSARY) {
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum_level = 0;
  }
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// ---- ECN ----

u64 skb_ecn_set_ce(u64 r1, u64, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  __be16 proto = skb->protocol;
  u8 *nh = skb->head + skb->network_off;
  // Look through in-band VLAN headers for the network protocol.
  for (int depth = 0; depth < 7 && eth_type_vlan(proto); depth++) {
    // Each tag contributes four bytes here: two of tag data, then the protocol of what follows. A
    // tag that runs past the linear part ends the attempt.
    if (nh + 4 > skb->data + skb_headlen(skb)) return 0;
    proto = (__be16)(nh[2] | nh[3] << 8);
    nh += 4;
  }
  u32 need = proto == eth_proto(ETH_P_IP) ? IPV4_HLEN : proto == eth_proto(ETH_P_IPV6) ? IPV6_HLEN : 0;
  if (!need || nh + need > skb->data + skb_headlen(skb)) return 0;
  // A shared packet is written in place only where its header is its own:
  // a payload-only clone owns no more than the head room it was cut with.
  const int write_len = (int)(nh + need - skb->data);
  if (skb_cloned(skb) &&
      (skb_header_cloned(skb) || (int)skb_headroom(skb) + write_len > (int)skb->clone_hdr_len))
    return 0;
  if (need == IPV4_HLEN) {
    // The low two bits of the second IPv4 byte hold the ECN field. 3 is the congestion mark
    // itself, and 0 means the sender does not support ECN, so such a packet must not be marked.
    u8 ecn = nh[1] & 3;
    if (ecn == 3) return 1;
    if (ecn == 0) return 0;
    // The checksum works on whole 16-bit words, so the changed byte is taken with its neighbour:
    // 0x45 followed by 0x02 gives 0x0245, which becomes 0x0345.
    u16 old_word = (u16)(nh[0] | nh[1] << 8);
    nh[1] |= 3;
    u16 new_word = (u16)(nh[0] | nh[1] << 8);
    __sum16 *check = (__sum16 *)(nh + 10);
    *check = sum_replace(*check, old_word, new_word, 2);
    return 1;
  }
  // The IPv6 traffic class spans the first two bytes, which puts the ECN field in bits 4 and 5 of
  // the second byte: 0x20 there becomes 0x30.
  u8 ecn = (nh[1] >> 4) & 3;
  if (ecn == 3) return 1;
  if (ecn == 0) return 0;
  u32 from;
  memcpy(&from, nh, 4);
  nh[1] |= 0x30;
  u32 to;
  memcpy(&to, nh, 4);
  // IPv6 has no header checksum to cancel the change, so a complete sum has to follow it. The IPv4
  // branch needs no such step, because its corrected check field offsets the changed byte.
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(csum_sub(skb->csum, from), to);
  return 1;
}

// ---- IPsec ----

// The record bpf_skb_get_xfrm_state fills: one state of the packet's security path.
struct xfrm_state_rec {
  u32 reqid;
  __be32 spi;
  u16 family;
  u16 ext;  // zero
  // An IPv6 address fills all four words; otherwise the first word holds the IPv4 address and the
  // rest stay zero.
  __be32 remote[4];
};
static_assert(sizeof(xfrm_state_rec) == 28, "the IPsec state record is 28 bytes");

u64 skb_get_xfrm_state(u64 r1, u64 index, u64 to, u64 size, u64 flags) {
  struct skbuff *skb = skb_of(r1);
  auto *sp = (const struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  auto *out = (struct xfrm_state_rec *)ptr_of(to);
  // The index counts from 0 up to len - 1. The size must match the record exactly, and on refusal
  // the program's buffer is zeroed, as it may not have been set before the call.
  if (!sp || index >= (u64)sp->len || flags || size != sizeof(xfrm_state_rec)) {
    memset(ptr_of(to), 0, (size_t)size);
    return ret(-EINVAL);
  }
  const struct xfrm_state *x = sp->xvec[(u32)index];
  // Clearing the record first leaves ext and the unused address words at zero.
  memset(out, 0, sizeof(*out));
  out->reqid = x->props.reqid;
  out->spi = x->id.spi;
  out->family = x->props.family;
  if (x->props.family == XFRM_AF_INET6) memcpy(out->remote, x->props.saddr.a6, sizeof(out->remote));
  else out->remote[0] = x->props.saddr.a4;
  return 0;
}

// ---- event output ----

// The upper half of the flags: bits 0-19 the count of packet bytes to add
// to the event, bits 20-31 reserved.
constexpr u64 EVENT_CTXLEN_MASK = 0xfffffull << 32, EVENT_UPPER_RESERVED = 0xfff00000ull << 32;

// The event-output service behind both variants writes no events in this
// system (bpf_event_output), so once the flags and the packet byte count
// pass the variants return what it gives.
u64 skb_event_output(u64 r1, u64, u64 flags, u64, u64) {
  if (flags & EVENT_UPPER_RESERVED) return ret(-EINVAL);
  // The count is compared with the whole packet length, fragments included; a request for 64 bytes
  // is 64 << 32 in the flags.
  if (((flags & EVENT_CTXLEN_MASK) >> 32) > skb_of(r1)->len) return ret(-EFAULT);
  return ret(bpf_event_output());
}
u64 xdp_event_output(u64 r1, u64, u64 flags, u64, u64) {
  const auto *xdp = (const struct xdp_run_buf *)ptr_of(r1);
  if (flags & EVENT_UPPER_RESERVED) return ret(-EINVAL);
  if (((flags & EVENT_CTXLEN_MASK) >> 32) > (u64)(xdp->frame_end - xdp->frame_start)) return ret(-EFAULT);
  return ret(bpf_event_output());
}

// ---- VLAN ----

// A packet received at the traffic-control ingress hook has a complete
// checksum starting at its network header, while the tag moves work on the
// link header: the link header joins the checksum for the move and leaves
// it afterwards (with the link header's length after the move).
void mac_rcsum_push(struct skbuff *skb) {
  if (skb->at_tc_ingress) skb_postpush_rcsum(skb, skb_mac_header(skb), skb->link_hdr_len);
}
void mac_rcsum_pull(struct skbuff *skb) {
  if (skb->at_tc_ingress) skb_postpull_rcsum(skb, skb_mac_header(skb), skb->link_hdr_len);
}

u64 skb_vlan_push_helper(u64 r1, u64 proto, u64 tci, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  __be16 p = (__be16)proto;
  // Any protocol other than the two VLAN types is taken as 802.1Q instead of being refused.
  if (p != eth_proto(ETH_P_8021Q) && p != eth_proto(ETH_P_8021AD)) p = eth_proto(ETH_P_8021Q);
  mac_rcsum_push(skb);
  int err = skb_vlan_push(skb, p, (u16)tci);
  // Runs whether or not the push succeeded, so the link header that mac_rcsum_push added to the
  // checksum leaves it again.
  mac_rcsum_pull(skb);
  bpf_compute_data_pointers(skb);
  return ret(err);
}
u64 skb_vlan_pop_helper(u64 r1, u64, u64, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  mac_rcsum_push(skb);
  int err = skb_vlan_pop(skb);
  mac_rcsum_pull(skb);
  bpf_compute_data_pointers(skb);
  return ret(err);
}

// The argument kinds are listed in register order, from r1 on, and must match how the function
// reads its parameters; a size kind describes the memory argument just before it.
#define PROTO(name, fn, ...) const struct helper_proto name = {fn, 0, RET_SCALAR, {__VA_ARGS__}, {}, nullptr, nullptr}

PROTO(load_bytes_proto, skb_load_bytes, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE);
PROTO(load_bytes_relative_proto, skb_load_bytes_relative, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE, ARG_ANY);
PROTO(flow_load_bytes_proto, flow_load_bytes, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE);
// The source buffer is ARG_MEM, so the program must have set it, unlike the ARG_MEM_UNINIT buffers
// that the load helpers fill.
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
PROTO(change_head_proto, skb_change_head, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(change_proto_proto, skb_change_proto, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(adjust_room_proto, skb_adjust_room, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);
PROTO(ecn_set_ce_proto, skb_ecn_set_ce, ARG_CTX);
PROTO(xfrm_state_proto, skb_get_xfrm_state, ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE, ARG_ANY);

// The stream-verdict variants of the helpers that may move the data: the
// same work, then the stream data end follows.
#define STREAM_VARIANT(name, base)                                \
  u64 name(u64 r1, u64 a, u64 b, u64 c, u64 d) {                  \
    u64 r = base(r1, a, b, c, d);                                 \
    bpf_compute_stream_data_end(skb_of(r1));                      \
    return r;                                                     \
  }
// The base helper runs first and sets the ordinary data pointers, and the stream data end is
// computed last so that it holds. Each variant is a function of its own, so
// helper_changes_packet_data has to list it besides its base.
STREAM_VARIANT(sk_skb_store_bytes, skb_store_bytes)
STREAM_VARIANT(sk_skb_pull_data, skb_pull_data)
STREAM_VARIANT(sk_skb_change_tail, skb_change_tail)
STREAM_VARIANT(sk_skb_change_head, skb_change_head)
#undef STREAM_VARIANT

// The stream type's room adjustment knows no headers: it takes bytes off
// the very start or puts zeroed ones there.  The full message length a
// stream parser keeps would follow the difference, but no upper-layer
// protocol here gives a socket a receive context, so there is none.
u64 sk_skb_adjust_room(u64 r1, u64 diff, u64 mode, u64 flags, u64) {
  struct skbuff *skb = skb_of(r1);
  s32 len_diff = (s32)diff;
  if (mode || flags) return ret(-EINVAL);
  if (len_diff > (s32)ADJ_ROOM_MAX || len_diff < -(s32)ADJ_ROOM_MAX) return ret(-EFAULT);
  int err = 0;
  if (len_diff < 0) {
    // The bytes to drop must be linear first; asking for more than the packet holds fails here
    // with -ENOMEM and leaves the length as it was.
    if (!pskb_may_pull(skb, (u32)-len_diff)) err = -ENOMEM;
    else __skb_pull(skb, (u32)-len_diff);
  } else if (len_diff > 0) {
    err = bpf_ensure_headroom(skb, (u32)len_diff);
    // __skb_push returns the new start of the data, so exactly the added bytes are cleared.
    if (!err) memset(__skb_push(skb, (u32)len_diff), 0, (size_t)len_diff);
  }
  bpf_compute_stream_data_end(skb);
  return ret(err);
}

PROTO(sk_skb_store_bytes_proto, sk_skb_store_bytes, ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_ANY);
PROTO(sk_skb_pull_data_proto, sk_skb_pull_data, ARG_CTX, ARG_ANY);
PROTO(sk_skb_change_tail_proto, sk_skb_change_tail, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(sk_skb_change_head_proto, sk_skb_change_head, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(sk_skb_adjust_room_proto, sk_skb_adjust_room, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);

} // namespace

const struct helper_proto skb_event_output_proto = {
    skb_event_output, 0, RET_SCALAR, {ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO}, {}, nullptr,
    nullptr};
const struct helper_proto xdp_event_output_proto = {
    xdp_event_output, 0, RET_SCALAR, {ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO}, {}, nullptr,
    nullptr};

// "bpf_skb_output" and "bpf_xdp_output": the same outputs for programs that
// hold a typed pointer to a packet or an XDP buffer instead of a context.
// The kernel type ids stay 0: this system carries no description of its own
// types, so only the tracing program types, which do not load here, could
// offer them.
namespace {
u32 skb_output_btf_id, xdp_output_btf_id;
}
const struct helper_proto skb_output_proto = {
    skb_event_output, 0, RET_SCALAR, {ARG_BTF_ID, ARG_MAP_PTR, ARG_ANY, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO},
    {&skb_output_btf_id}, nullptr, nullptr};
const struct helper_proto xdp_output_proto = {
    xdp_event_output, 0, RET_SCALAR, {ARG_BTF_ID, ARG_MAP_PTR, ARG_ANY, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO},
    {&xdp_output_btf_id}, nullptr, nullptr};

const struct helper_proto reuseport_load_bytes_proto = {
    reuseport_load_bytes, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto reuseport_load_bytes_relative_proto = {
    reuseport_load_bytes_relative, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM_UNINIT, ARG_SIZE, ARG_ANY}, {}, nullptr,
    nullptr};

// Either block may be null with size 0, which is how a program asks csum_diff for a pure addition
// or a pure removal.
const struct helper_proto csum_diff_proto = {
    csum_diff, 1, RET_SCALAR, {ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_ANY}, {},
    nullptr, nullptr};

// The ids are the helper numbers compiled into BPF programs, so an existing one must not be given
// to another helper. A null result lets from_set go on to the tunnel helpers.
const struct helper_proto *bpf_pkt_helper_proto(s32 id) {
  switch (id) {
  case 9: return &store_bytes_proto;
  case 10: return &l3_csum_proto;
  case 11: return &l4_csum_proto;
  case 18: return &vlan_push_proto;
  case 19: return &vlan_pop_proto;
  case 26: return &load_bytes_proto;
  case 28: return &csum_diff_proto;
  case 31: return &change_proto_proto;
  case 32: return &change_type_proto;
  case 34: return &hash_recalc_proto;
  case 38: return &change_tail_proto;
  case 39: return &pull_data_proto;
  case 40: return &csum_update_proto;
  case 41: return &hash_invalid_proto;
  case 43: return &change_head_proto;
  case 48: return &set_hash_proto;
  case 50: return &adjust_room_proto;
  case 66: return &xfrm_state_proto;
  case 68: return &load_bytes_relative_proto;
  case 97: return &ecn_set_ce_proto;
  case 135: return &csum_level_proto;
  default: return nullptr;
  }
}

// After a call to one of these functions the verifier must discard the packet pointers the program
// has checked, because the data may have moved. A new helper that can reallocate or shift packet
// data has to be added here, or programs could go on using stale pointers. The comparison is by
// function, so it holds for every prototype that shares one.
bool helper_changes_packet_data(bpf_helper_fn fn) {
  return fn == skb_store_bytes || fn == l3_csum_replace || fn == l4_csum_replace || fn == skb_vlan_push_helper ||
         fn == skb_vlan_pop_helper || fn == skb_change_tail || fn == skb_pull_data ||
         fn == skb_change_head || fn == skb_change_proto || fn == skb_adjust_room || helper_is_clone_redirect(fn) ||
         fn == sk_skb_store_bytes || fn == sk_skb_pull_data || fn == sk_skb_change_tail || fn == sk_skb_change_head ||
         fn == sk_skb_adjust_room ||
         fn == xdp_adjust_head_helper || fn == xdp_adjust_meta_helper || fn == xdp_adjust_tail_helper ||
         seg6_helper_changes_packet_data(fn) || fn == tcp_hdr_opt_proto(143)->func ||
         msg_helper_changes_packet_data(fn);
}

// The casts between socket views go to tasks that may read kernel memory.
const struct helper_proto *bpf_sock_base_proto(s32 id, const struct bpf_prog *) {
  if (id >= 136 && id <= 140) return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN) ? bpf_skc_cast_proto(id) : nullptr;
  return bpf_generic_helper_proto(id);
}

namespace {
bool in_set(s32 id, const s32 *set, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (set[i] == id) return true;
  return false;
}
// An id in the set is looked up in several sources, and the first that knows it wins. Ids outside
// the set, and listed ids that no source knows, fall through to the base helpers. The set
// therefore limits the packet helpers but not the base ones.
const struct helper_proto *from_set(s32 id, const struct bpf_prog *prog, const s32 *set, unsigned int n, bool tc) {
  if (in_set(id, set, n)) {
    if (const struct helper_proto *p = bpf_skb_sock_proto(id, tc)) return p;
    if (const struct helper_proto *p = bpf_skb_identity_proto(id)) return p;
    if (id == 81) return cgroup_common_func_proto(id, prog);
    if (id == 8) return bpf_generic_helper_proto(id);
    if (id == 25) return &skb_event_output_proto;
    if (id == 23) return &tc_redirect_proto;
    if (id == 13) return &tc_clone_redirect_proto;
    if (id == 152) return &tc_redirect_neigh_proto;
    if (id == 155) return &tc_redirect_peer_proto;
    if (id == 69) return &skb_fib_lookup_proto;
    if (id == 107) return &sk_storage_get_proto;
    if (id == 108) return &sk_storage_delete_proto;
    if (id == 74) return &seg6_store_bytes_proto;
    if (id == 75) return &seg6_adjust_srh_proto;
    if (id == 76) return &seg6_action_proto;
    // Transmit programs get their own encapsulation helper; other types, and a call without a
    // program, get the input variant.
    if (id == 73)
      return prog && prog->type == BPF_PROG_TYPE_LWT_XMIT ? &lwt_xmit_push_encap_proto : &lwt_in_push_encap_proto;
    const struct helper_proto *p = bpf_pkt_helper_proto(id);
    if (!p) p = bpf_tunnel_helper_proto(id);
    if (p) return p;
  }
  return bpf_sock_base_proto(id, prog);
}
// Each use defines a lookup function with its own id list, and the element count comes from the
// array, so an id can be added without further change.
#define SET_LOOKUP_OF(name, tc, ...)                                              \
  const struct helper_proto *name(s32 id, const struct bpf_prog *prog) {          \
    static const s32 set[] = {__VA_ARGS__};                                       \
    return from_set(id, prog, set, sizeof(set) / sizeof(set[0]), tc);             \
  }
#define SET_LOOKUP(name, ...) SET_LOOKUP_OF(name, false, __VA_ARGS__)
} // namespace

// The socket filter list offers byte loads (26, 68) and event output (25) but none of the ids here
// that write or resize a packet.
SET_LOOKUP(sk_filter_func_proto, 25, 26, 46, 47, 68)
SET_LOOKUP_OF(tc_func_proto, true, 8, 9, 10, 11, 13, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 30, 31, 32, 33, 34,
              38, 39, 40, 41, 43, 46, 47, 48, 50, 66, 68, 69, 79, 83, 84, 85, 86, 95, 96, 97, 98, 99, 100, 107, 108, 110,
              124, 135, 151, 152, 155)
SET_LOOKUP(cg_skb_func_proto, 25, 26, 46, 47, 68, 79, 81, 83, 84, 85, 86, 95, 96, 97, 98, 99, 107, 108, 128, 129)
SET_LOOKUP(lwt_in_func_proto, 8, 17, 24, 25, 26, 28, 33, 34, 39, 73)
SET_LOOKUP(lwt_out_func_proto, 8, 17, 24, 25, 26, 28, 33, 34, 39)
SET_LOOKUP(lwt_seg6_func_proto, 8, 17, 24, 25, 26, 28, 33, 34, 39, 74, 75, 76)
SET_LOOKUP(lwt_xmit_func_proto, 8, 17, 24, 25, 26, 28, 33, 34, 39, 73, 9, 10, 11, 13, 20, 21, 23, 29, 30, 38, 40, 41,
           43, 135)
namespace {
const struct helper_proto *sk_skb_set_proto(s32 id, const struct bpf_prog *prog);
SET_LOOKUP_OF(sk_skb_set_proto, false, 25, 26, 46, 47, 84, 85, 86, 99)
} // namespace

// The stream-verdict set, whose helpers that move the data keep the
// stream data end.
const struct helper_proto *sk_skb_func_proto(s32 id, const struct bpf_prog *prog) {
  // These ids must be caught before the set lookup: the set does not list them, and their ordinary
  // versions would leave the stream data end out of date.
  switch (id) {
  case 9: return &sk_skb_store_bytes_proto;
  case 38: return &sk_skb_change_tail_proto;
  case 39: return &sk_skb_pull_data_proto;
  case 43: return &sk_skb_change_head_proto;
  case 50: return &sk_skb_adjust_room_proto;
  default: return sk_skb_set_proto(id, prog);
  }
}

const struct helper_proto *flow_func_proto(s32 id, const struct bpf_prog *prog) {
  // The context of this program type is a dissector record and not a packet, so id 26 needs the
  // variant that takes the packet out of the record.
  if (id == 26) return &flow_load_bytes_proto;
  return bpf_sock_base_proto(id, prog);
}
