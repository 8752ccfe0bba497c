// Socket buffers: the Internet checksum over a whole buffer, the checksum
// states of `ip_summed`, and checksum set-up for packets from untrusted
// sources.
#include "net/skbuff.h"
#include "skbuff_internal.h"
#include "skbuff_walk.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

// ---- checksum kinds ------------------------------------------------------------------------------

static __wsum inet_csum_update(const void *mem, int len, __wsum wsum) { return csum_partial(mem, len, wsum); }
static __wsum inet_csum_combine(__wsum csum, __wsum csum2, int offset, int len) {
  return csum_block_add(csum, csum2, offset);
}
const struct skb_checksum_ops skb_inet_csum_ops = {inet_csum_update, inet_csum_combine};

// No CRC32c implementation is built in.
static __wsum warn_crc32c_csum_update(const void *mem, int len, __wsum wsum) {
  if (net_ratelimit())
    printk(KERN_WARNING "skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
  return 0;
}
static __wsum warn_crc32c_csum_combine(__wsum csum, __wsum csum2, int offset, int len) {
  if (net_ratelimit())
    printk(KERN_WARNING "skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
  return 0;
}
const struct skb_checksum_ops skb_crc32c_csum_ops = {warn_crc32c_csum_update, warn_crc32c_csum_combine};

// ---- sums over buffers ---------------------------------------------------------------------------

__wsum __skb_checksum(const struct skbuff *skb, int offset, int len, __wsum csum,
                      const struct skb_checksum_ops *ops) {
  bool first = true;
  int left = skb_walk_range(
      skb, offset, len,
      [&](const u8 *p, unsigned int n, int pos) {
        if (first && pos == 0) {
          csum = ops->update(p, (int)n, csum);
        } else {
          csum = ops->combine(csum, ops->update(p, (int)n, 0), pos, (int)n);
        }
        first = false;
      },
      [&](const struct skbuff *it, int off, int n, int pos) {
        csum = ops->combine(csum, __skb_checksum(it, off, n, 0, ops), pos, n);
        first = false;
        return true;
      });
  WARN_ON(left);
  return csum;
}

__wsum skb_checksum(const struct skbuff *skb, int offset, int len, __wsum csum) {
  return __skb_checksum(skb, offset, len, csum, &skb_inet_csum_ops);
}

__wsum skb_copy_and_csum_bits(const struct skbuff *skb, int offset, u8 *to, int len) {
  __wsum csum = 0;
  int left = skb_walk_range(
      skb, offset, len,
      [&](const u8 *p, unsigned int n, int pos) {
        memcpy(to + pos, p, n);
        csum = csum_block_add(csum, csum_partial(to + pos, (int)n, 0), pos);
      },
      [&](const struct skbuff *it, int off, int n, int pos) {
        csum = csum_block_add(csum, skb_copy_and_csum_bits(it, off, to + pos, n), pos);
        return true;
      });
  WARN_ON(left);
  return csum;
}

// A zero result while the device claimed a complete sum means its sum was wrong.
static void skb_check_device_sum(struct skbuff *skb, __sum16 sum) {
  if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev, skb);
}

__sum16 __skb_checksum_complete(struct skbuff *skb) {
  __wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
  __sum16 sum = csum_fold(csum_add(skb->csum, csum));
  skb_check_device_sum(skb, sum);
  if (!skb_shared(skb)) {
    skb->csum = csum;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum_complete_sw = 1;
    skb->csum_verified = !sum;
  }
  return sum;
}

__sum16 __skb_checksum_complete_head(struct skbuff *skb, int len) {
  __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
  skb_check_device_sum(skb, sum);
  if (!skb_shared(skb)) skb->csum_verified = !sum;
  return sum;
}

void skb_copy_and_csum_dev(const struct skbuff *skb, u8 *to) {
  int csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : (int)skb_headlen(skb);
  BUG_ON(csstart > (int)skb_headlen(skb));
  memcpy(to, skb->data, (size_t)csstart);
  __wsum csum = 0;
  if (csstart != (int)skb->len) csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, (int)skb->len - csstart);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    __sum16 folded = csum_fold(csum);
    memcpy(to + csstart + skb->csum_field_off, &folded, sizeof(folded));
  }
}

// ---- partial checksums ------------------------------------------------------------------------------

bool skb_partial_csum_set(struct skbuff *skb, u16 start, u16 off) {
  u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
  u32 csum_start = skb_headroom(skb) + (u32)start;
  if (unlikely(csum_start > 0xffff || csum_end > skb_headlen(skb))) {
    if (net_ratelimit())
      printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off,
             skb_headroom(skb), skb_headlen(skb));
    return false;
  }
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)csum_start;
  skb->csum_field_off = off;
  skb->transport_off = (u16)csum_start;
  return true;
}

// Brings at least `len` (up to `max`, never more than the packet) bytes
// into the head.  An extension-header walk can need bytes beyond `max`:
// the pull then reaches them, so a head already longer than `max` is
// never asked to shrink.
static int skb_maybe_pull_tail(struct skbuff *skb, unsigned int len, unsigned int max) {
  if (skb_headlen(skb) >= len) return 0;
  if (max < len) max = len;
  if (max > skb->len) max = skb->len;
  if (!__pskb_pull_tail(skb, (int)(max - skb_headlen(skb)))) return -12;
  if (skb_headlen(skb) < len) return -71;
  return 0;
}

namespace {
constexpr u8 IPPROTO_TCP_NR = 6;
constexpr u8 IPPROTO_UDP_NR = 17;
constexpr unsigned int IPV4_HDR_MIN = 20, IPV4_HDR_PULL = 128;
constexpr unsigned int IPV6_HDR = 40, IPV6_HDR_PULL = 256;
constexpr unsigned int TCP_HDR_MIN = 20, TCP_HDR_MAX = 60, TCP_CHECK_OFF = 16;
constexpr unsigned int UDP_HDR = 8, UDP_CHECK_OFF = 6;
} // namespace

// The transport part: its header in the head and the partial checksum
// set.  Returns the checksum field's offset from `data`, or an error.
static int skb_checksum_setup_transport(struct skbuff *skb, u8 proto, unsigned int off) {
  int err;
  unsigned int field;
  switch (proto) {
  case IPPROTO_TCP_NR:
    err = skb_maybe_pull_tail(skb, off + TCP_HDR_MIN, off + TCP_HDR_MAX);
    field = TCP_CHECK_OFF;
    break;
  case IPPROTO_UDP_NR:
    err = skb_maybe_pull_tail(skb, off + UDP_HDR, off + UDP_HDR);
    field = UDP_CHECK_OFF;
    break;
  default:
    return -71;
  }
  if (err) return err;
  if (!skb_partial_csum_set(skb, (u16)off, (u16)field)) return -71;
  return (int)(off + field);
}

static void skb_store_sum16(struct skbuff *skb, int at, __sum16 v) { memcpy(skb->data + at, &v, sizeof(v)); }

static int skb_checksum_setup_ipv4(struct skbuff *skb, bool recalculate) {
  int err = skb_maybe_pull_tail(skb, IPV4_HDR_MIN, IPV4_HDR_PULL);
  if (err) return err;
  const u8 *ip = skb->data;
  u16 frag_off = (u16)(ip[6] << 8 | ip[7]);
  // More fragments, or a non-zero fragment offset.
  if (frag_off & 0x3fff) return -71;
  unsigned int off = (ip[0] & 0xf) * 4u;
  u8 proto = ip[9];
  int field = skb_checksum_setup_transport(skb, proto, off);
  if (field < 0) return field;
  if (recalculate) {
    __be32 saddr, daddr;
    memcpy(&saddr, skb->data + 12, 4);
    memcpy(&daddr, skb->data + 16, 4);
    skb_store_sum16(skb, field, (__sum16)~csum_tcpudp_magic(saddr, daddr, skb->len - off, proto, 0));
  }
  return 0;
}

static int skb_checksum_setup_ipv6(struct skbuff *skb, bool recalculate) {
  unsigned int off = IPV6_HDR;
  int err = skb_maybe_pull_tail(skb, off, IPV6_HDR_PULL);
  if (err) return err;
  u8 nexthdr = skb->data[6];
  unsigned int len = IPV6_HDR + (unsigned int)(skb->data[4] << 8 | skb->data[5]);
  bool fragment = false, done = false;
  while (off <= len && !done) {
    switch (nexthdr) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 60:   // destination options
      if ((err = skb_maybe_pull_tail(skb, off + 2, IPV6_HDR_PULL))) return err;
      nexthdr = skb->data[off];
      off += (skb->data[off + 1] + 1u) * 8;
      break;
    case 51:   // authentication
      if ((err = skb_maybe_pull_tail(skb, off + 2, IPV6_HDR_PULL))) return err;
      nexthdr = skb->data[off];
      off += (skb->data[off + 1] + 2u) * 4;
      break;
    case 44:   // fragment: offset or more-fragments set
      if ((err = skb_maybe_pull_tail(skb, off + 8, IPV6_HDR_PULL))) return err;
      if ((skb->data[off + 2] << 8 | skb->data[off + 3]) & 0xfff9) fragment = true;
      nexthdr = skb->data[off];
      off += 8;
      break;
    default:
      done = true;
      break;
    }
  }
  if (!done || fragment) return -71;
  int field = skb_checksum_setup_transport(skb, nexthdr, off);
  if (field < 0) return field;
  if (recalculate)
    skb_store_sum16(skb, field,
                    (__sum16)~csum_ipv6_magic(skb->data + 8, skb->data + 24, skb->len - off, nexthdr, 0));
  return 0;
}

int skb_checksum_setup(struct skbuff *skb, bool recalculate) {
  switch (__builtin_bswap16(skb->protocol)) {
  case 0x0800:
    return skb_checksum_setup_ipv4(skb, recalculate);
  case 0x86dd:
    return skb_checksum_setup_ipv6(skb, recalculate);
  default:
    return -71;
  }
}

// ---- checksum-keeping pulls and trims ---------------------------------------------------------------------

int pskb_trim_rcsum_slow(struct skbuff *skb, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    int delta = (int)(skb->len - len);
    skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta, 0), (int)len);
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int hdlen = len > skb_headlen(skb) ? (int)skb_headlen(skb) : (int)len;
    int offset = skb_checksum_start_offset(skb) + skb->csum_field_off;
    if (offset + (int)sizeof(__sum16) > hdlen) return -22;
  }
  if (skb_is_nonlinear(skb)) return ___pskb_trim(skb, len);
  __skb_set_length_linear(skb, len);
  return 0;
}

u8 *skb_pull_rcsum(struct skbuff *skb, unsigned int count) {
  u8 *start = skb->data;
  BUG_ON(count > skb->len);
  __skb_pull(skb, count);
  BUG_ON(skb->len < skb->paged_len);
  skb_postpull_rcsum(skb, start, count);
  if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0) skb->ip_summed = CHECKSUM_NONE;
  return skb->data;
}

static void skb_push_rcsum(struct skbuff *skb, unsigned int count) {
  skb_push(skb, count);
  skb_postpush_rcsum(skb, skb->data, count);
}

struct skbuff *skb_checksum_trimmed(struct skbuff *skb, unsigned int transport_len,
                                    __sum16 (*skb_chkf)(struct skbuff *skb)) {
  unsigned int offset = (unsigned int)skb_transport_offset(skb);
  unsigned int len = offset + transport_len;
  struct skbuff *chk;
  if (skb->len < len) return nullptr;
  if (skb->len == len) {
    chk = skb;
  } else {
    chk = skb_clone(skb, SKB_ATOMIC);
    if (!chk) return nullptr;
    if (pskb_trim_rcsum_slow(chk, len)) goto fail;
  }
  if (!pskb_may_pull(chk, offset)) goto fail;
  skb_pull_rcsum(chk, offset);
  {
    __sum16 ret = skb_chkf(chk);
    skb_push_rcsum(chk, offset);
    if (ret) goto fail;
  }
  return chk;
fail:
  if (chk != skb) kfree_skb(chk);
  return nullptr;
}
