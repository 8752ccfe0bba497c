// Tunnel metadata helpers of packet programs: reading the tunnel key and
// options a packet carries, and giving it this processor's metadata route
// with a key and options the program chose.
#include "net/bpf_net.h"

#include "net/dst_metadata.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/percpu.h"
#include "nolvo/string.h"

namespace {

// The record the program fills and reads (28 bytes).
struct tunnel_key_rec {
  u32 tunnel_id;
  // An IPv4 address uses the first 4 of these 16 bytes, so the later fields keep their offsets for
  // either family.
  union {
    u32 remote_ipv4;
    u32 remote_ipv6[4];
  };
  u8 tunnel_tos;
  u8 tunnel_ttl;
  // Must be zero when a key is set, and reads back as zero.
  u16 tunnel_ext;
  u32 tunnel_label;
};
// Programs are built against this layout, so a changed size or offset would make them read the
// wrong fields.
static_assert(sizeof(struct tunnel_key_rec) == 28, "user ABI record");
static_assert(__builtin_offsetof(tunnel_key_rec, tunnel_ext) == 22 &&
                  __builtin_offsetof(tunnel_key_rec, tunnel_label) == 24,
              "user ABI record");

constexpr u64 F_TUNINFO_IPV6 = 1, F_ZERO_CSUM_TX = 2, F_DONT_FRAGMENT = 4, F_SEQ_NUMBER = 8;
// The option length is stored in one byte, so this bound keeps it from being cut off. With the
// multiple-of-4 rule, the largest usable size is 252.
constexpr u32 TUNNEL_OPTS_MAX = 255;
constexpr u32 IPV6_FLOWLABEL_MASK = 0x000fffff;

// This processor's metadata route, made on first need.
struct metadata_dst *tunnel_md;

inline struct skbuff *skb_of(u64 r) { return (struct skbuff *)(unsigned long)r; }
inline u64 ret(long v) { return (u64)(s64)v; }

// Accepts the record sizes that end before a later field: 8, 22 and 24 bytes.
bool old_record_size(u64 size) {
  return size == __builtin_offsetof(tunnel_key_rec, remote_ipv6[1]) ||
         size == __builtin_offsetof(tunnel_key_rec, tunnel_ext) ||
         size == __builtin_offsetof(tunnel_key_rec, tunnel_label);
}

u64 get_tunnel_key(u64 r1, u64 to, u64 size, u64 flags, u64) {
  struct skbuff *skb = skb_of(r1);
  void *out = (void *)(unsigned long)to;
  const struct tunnel_metadata *info = skb_tunnel_info(skb);
  struct tunnel_key_rec key = {};
  int err = -EINVAL;
  if (flags & ~F_TUNINFO_IPV6) goto fail;
  // The oldest record (8 bytes) has room for an IPv4 address only.
  if (size != sizeof(key) && !(old_record_size(size) && (size != 8 || !(flags & F_TUNINFO_IPV6)))) goto fail;
  if (!info) goto fail;
  // The program must ask for the family the tunnel used; otherwise address bytes would be read as
  // the wrong kind.
  if (((flags & F_TUNINFO_IPV6) != 0) != ((info->mode & IP_TUNNEL_INFO_IPV6) != 0)) {
    err = -EPROTO;
    goto fail;
  }
  // The 64-bit big-endian id is swapped and only its low 32 bits are kept.
  key.tunnel_id = (u32)__builtin_bswap64(info->key.tun_id);
  if (flags & F_TUNINFO_IPV6) {
    // On reading, the remote end is the outer source address; on setting, it is the destination.
    // IPv6 addresses stay in network order, while IPv4 ones are converted to host order.
    memcpy(key.remote_ipv6, &info->key.u.ipv6.src, 16);
    key.tunnel_label = __builtin_bswap32(info->key.label);
  } else {
    key.remote_ipv4 = __builtin_bswap32(info->key.u.ipv4.src);
  }
  key.tunnel_tos = info->key.tos;
  key.tunnel_ttl = info->key.ttl;
  // An older, shorter record gets just the leading part of the key.
  memcpy(out, &key, (size_t)size);
  return 0;
fail:
  // The buffer may arrive uninitialized, so it is cleared on failure as well and the program never
  // reads stale memory.
  memset(out, 0, (size_t)size);
  return ret(err);
}

u64 set_tunnel_key(u64 r1, u64 from, u64 size, u64 flags, u64) {
  struct skbuff *skb = skb_of(r1);
  struct metadata_dst *md = this_cpu_ptr(tunnel_md);
  struct tunnel_key_rec key = {};
  if (flags & ~(F_TUNINFO_IPV6 | F_ZERO_CSUM_TX | F_DONT_FRAGMENT | F_SEQ_NUMBER)) return ret(-EINVAL);
  if (size != sizeof(key) && !old_record_size(size)) return ret(-EINVAL);
  // The key starts zeroed, so fields an older record lacks read as 0.
  memcpy(&key, (const void *)(unsigned long)from, (size_t)size);
  if (key.tunnel_ext || (key.tunnel_label && !(flags & F_TUNINFO_IPV6))) return ret(-EINVAL);
  // Every check comes before this point, so a refused call leaves the packet's route as it was.
  // The reference taken next belongs to the packet.
  skb_dst_drop(skb);
  dst_hold(&md->dst);
  skb_dst_set(skb, &md->dst);
  struct tunnel_metadata *info = &md->u.tun_info;
  // The metadata is shared by all packets given this route on the processor, so each call starts
  // it afresh. This also drops the options and their length, so options must be set after the key.
  memset(info, 0, sizeof(*info));
  info->mode = IP_TUNNEL_INFO_TX;
  u16 tflags = TUNNEL_KEY | TUNNEL_NOCACHE;
  // Checksums are on by default; the flag turns them off.
  if (!(flags & F_ZERO_CSUM_TX)) tflags |= TUNNEL_CSUM;
  if (flags & F_DONT_FRAGMENT) tflags |= TUNNEL_DONT_FRAGMENT;
  if (flags & F_SEQ_NUMBER) tflags |= TUNNEL_SEQ;
  info->key.tun_flags = tunnel_flag(tflags);
  info->key.tun_id = __builtin_bswap64((u64)key.tunnel_id);
  info->key.tos = key.tunnel_tos;
  info->key.ttl = key.tunnel_ttl;
  if (flags & F_TUNINFO_IPV6) {
    info->mode |= IP_TUNNEL_INFO_IPV6;
    memcpy(&info->key.u.ipv6.dst, key.remote_ipv6, 16);
    // The flow label has 20 bits: 0x12345678 is cut to 0x45678 before the swap.
    info->key.label = __builtin_bswap32(key.tunnel_label & IPV6_FLOWLABEL_MASK);
  } else {
    info->key.u.ipv4.dst = __builtin_bswap32(key.remote_ipv4);
  }
  return 0;
}

u64 get_tunnel_opt(u64 r1, u64 to, u64 size, u64, u64) {
  const struct tunnel_metadata *info = skb_tunnel_info(skb_of(r1));
  u8 *out = (u8 *)(unsigned long)to;
  int err = -ENOENT;
  if (info && (info->key.tun_flags & tunnel_flag(TUNNEL_OPTIONS_PRESENT))) {
    if (size < info->options_len) {
      err = -ENOMEM;
    } else {
      memcpy(out, ip_tunnel_info_opts(info), info->options_len);
      // With 8 bytes of options and a 64-byte buffer, the last 56 bytes are cleared and 8 is
      // returned.
      memset(out + info->options_len, 0, (size_t)(size - info->options_len));
      return info->options_len;
    }
  }
  memset(out, 0, (size_t)size);
  return ret(err);
}

u64 set_tunnel_opt(u64 r1, u64 from, u64 size, u64, u64) {
  struct skbuff *skb = skb_of(r1);
  struct metadata_dst *md = skb_metadata_dst(skb);
  // Options can be written only while the packet holds this processor's own route, which
  // set_tunnel_key attaches. Metadata from elsewhere, such as that of a received packet, is
  // refused.
  if (!md || md != this_cpu_ptr(tunnel_md) || (size & 3)) return ret(-EINVAL);
  if (size > TUNNEL_OPTS_MAX) return ret(-ENOMEM);
  struct tunnel_metadata *info = &md->u.tun_info;
  memcpy(ip_tunnel_info_opts(info), (const void *)(unsigned long)from, (size_t)size);
  info->options_len = (u8)size;
  // Size 0 removes the options by clearing the flag that get_tunnel_opt tests.
  if (size) info->key.tun_flags |= tunnel_flag(TUNNEL_OPTIONS_PRESENT);
  else info->key.tun_flags &= (__be16)~tunnel_flag(TUNNEL_OPTIONS_PRESENT);
  return 0;
}

const struct helper_proto get_tunnel_key_proto = {
    get_tunnel_key, 0, RET_SCALAR, {ARG_CTX, ARG_MEM_UNINIT, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto set_tunnel_key_proto = {
    set_tunnel_key, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto get_tunnel_opt_proto = {
    get_tunnel_opt, 0, RET_SCALAR, {ARG_CTX, ARG_MEM_UNINIT, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto set_tunnel_opt_proto = {
    set_tunnel_opt, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};

// The shared metadata route exists before the setting helpers are offered.
bool tunnel_md_ready(void) {
  if (READ_ONCE(tunnel_md)) return true;
  // This allocation may sleep, so it is done when the helper is looked up and not while a packet
  // is handled.
  struct metadata_dst *md = metadata_dst_alloc_percpu(TUNNEL_OPTS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);
  if (!md) return false;
  // Two callers may allocate at once. The exchange stores only over null; a non-null result means
  // another route is already in place, so this one is freed and the caller still succeeds.
  if (cmpxchg(&tunnel_md, (struct metadata_dst *)nullptr, md)) metadata_dst_free_percpu(md);
  return true;
}

} // namespace

// Only the setting helpers need the shared route. If it cannot be allocated they are reported as
// unknown, while the reading helpers remain available.
const struct helper_proto *bpf_tunnel_helper_proto(s32 id) {
  switch (id) {
  case 20: return &get_tunnel_key_proto;
  case 21: return tunnel_md_ready() ? &set_tunnel_key_proto : nullptr;
  case 29: return &get_tunnel_opt_proto;
  case 30: return tunnel_md_ready() ? &set_tunnel_opt_proto : nullptr;
  default: return nullptr;
  }
}
