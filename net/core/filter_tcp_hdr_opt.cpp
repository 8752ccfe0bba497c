// TCP header options from TCP-event programs: the SYN's headers an event
// can read back, the search through a header's options, and the helpers
// that reserve option space on a segment being built, write options into
// it, and load options from the current segment or the SYN.
#include "net/bpf_sock_ctx.h"
#include "net/sock.h"
#include "net/skbuff.h"
#include "net/tcp.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// Lets TCP-event programs work on header options through the event record. A reserve call in the
// length event lowers the remaining option space, and a store call in the write event appends at
// the record's write position and lowers that space again. Store and load share one option walk,
// the first to refuse duplicates and the second to find a match. Loading from the SYN and reading
// back its headers both rely on one lookup that locates the SYN's link, network and TCP pieces.
template <typename T> T *ptr(u64 v) { return (T *)(unsigned long)v; }

constexpr u8 OPT_EOL = 0, OPT_NOP = 1, OPT_EXP_A = 253, OPT_EXP_B = 254;
constexpr u64 LOAD_SYN = 1;

// The SYN's headers: from the event's SYN packet, else the saved SYN of the
// connection or request. 0 with the three pieces, or -ENOENT.
struct syn_headers {
  const u8 *mac, *net, *tcp;
  u32 mac_len, net_len, tcp_len;
};

int find_syn(const struct tcp_event_record *rec, struct syn_headers *h) {
  *h = {};
  if (rec->syn_skb) {
    const struct skbuff *skb = rec->syn_skb;
    const struct tcp_header *th = tcp_hdr(skb);
    h->tcp = (const u8 *)th;
    h->tcp_len = tcp_doff(th) * 4;
    h->net = skb_network_header(skb);
    // The distance between the two headers counts IPv4 options or IPv6 extension headers too.
    h->net_len = (u32)(h->tcp - h->net);
    // An offset of 0xffff means no link-layer header was recorded; mac then stays null with length
    // 0.
    if (skb->mac_off != 0xffff && skb_mac_header(skb) < h->net) {
      h->mac = skb_mac_header(skb);
      h->mac_len = (u32)(h->net - h->mac);
    }
    return 0;
  }
  const struct sock *sk = rec->sk;
  const struct saved_syn_record *saved;
  // A request in this state is not a full socket, so its saved SYN is read through the request
  // type and never through tcp_sk.
  if (sk->common.state == TCP_NEW_SYN_RECV)
    saved = (const struct saved_syn_record *)((const struct request_sock *)sk)->req_saved_syn;
  else if (sk_fullsock(sk) && sk->protocol == IPPROTO_TCP_NUM)
    saved = (const struct saved_syn_record *)tcp_sk(sk)->saved_syn;
  else
    saved = nullptr;
  if (!saved) return -ENOENT;
  h->mac_len = saved->mac_hdrlen;
  h->net_len = saved->network_hdrlen;
  h->tcp_len = saved->tcp_hdrlen;
  h->mac = saved->mac_hdrlen ? saved->data : nullptr;
  // The saved pieces lie back to back: with lengths 14, 20 and 40, the network header starts at
  // byte 14 and the TCP header at 34.
  h->net = saved->data + saved->mac_hdrlen;
  h->tcp = h->net + saved->network_hdrlen;
  return 0;
}

// The option search over [start, end): 0 with *found, -ENOMSG at an
// end-of-options mark or the end, -EFAULT for a length that breaks the list.
// magic_len 0 matches on the kind alone.
int search_opt(const u8 *start, const u8 *end, u8 kind, const u8 *magic, u32 magic_len, const u8 **found,
               bool *saw_eol) {
  *saw_eol = false;
  const u8 *p = start;
  while (p < end) {
    if (*p == OPT_NOP) {
      p++;
      continue;
    }
    if (*p == OPT_EOL) {
      *saw_eol = true;
      return -ENOMSG;
    }
    // The room for two bytes is tested before the length byte is read. A length of 0 would keep
    // the walk in place forever, and one past the end would lead it out of the header.
    if (end - p < 2 || p[1] < 2 || p[1] > end - p) return -EFAULT;
    // With a magic, the option must be long enough to hold it before the bytes are compared; a
    // shorter one of the same kind is passed over.
    if (p[0] == kind && (!magic_len || (p[1] >= 2 + magic_len && !memcmp(p + 2, magic, magic_len)))) {
      *found = p;
      return 0;
    }
    p += p[1];
  }
  return -ENOMSG;
}

u64 reserve_hdr_opt(u64 ctx, u64 len, u64 flags, u64, u64) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  if (rec->op != TCP_EV_HDR_OPT_LEN) return (u64)-EPERM;
  if (flags || len < 2) return (u64)-EINVAL;
  // Comparing at full width first keeps the narrowing subtraction below from wrapping: 40 bytes
  // left and 12 reserved leave 28.
  if (len > rec->remaining_opt_len) return (u64)-ENOSPC;
  rec->remaining_opt_len = (u8)(rec->remaining_opt_len - len);
  return 0;
}

u64 store_hdr_opt(u64 ctx, u64 from, u64 len, u64 flags, u64) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  const u8 *opt = ptr<const u8>(from);
  if (rec->op != TCP_EV_WRITE_HDR_OPT || !rec->skb || !rec->opt_pos) return (u64)-EPERM;
  if (len < 2 || flags) return (u64)-EINVAL;
  u8 kind = opt[0], optlen = opt[1];
  // A length below 2 would break the option list for every reader.
  if (kind <= OPT_NOP || optlen < 2 || optlen > len) return (u64)-EINVAL;
  if (optlen > rec->remaining_opt_len) return (u64)-ENOSPC;
  u32 magic_len = 0;
  // Unrelated experiments share these two kinds, so the two bytes after the length identify the
  // option. That makes 4 bytes the shortest valid form.
  if (kind == OPT_EXP_A || kind == OPT_EXP_B) {
    if (optlen < 4) return (u64)-EINVAL;
    magic_len = 2;
  }
  const u8 *begin = (const u8 *)tcp_hdr(rec->skb) + sizeof(struct tcp_header);
  const u8 *found;
  bool eol;
  // Only the options already written, up to the write position, are searched for a duplicate.
  int err = search_opt(begin, rec->opt_pos, kind, opt + 2, magic_len, &found, &eol);
  if (!err) return (u64)-EEXIST;
  // Readers stop at an end-of-options mark, so an option placed after it would go unseen.
  if (eol) return (u64)-ENOSPC;
  if (err != -ENOMSG) return (u64)(s64)err;
  // The option's own length decides how much is copied; surplus bytes of the program's buffer are
  // ignored. Position and remaining space must move together, or the next store would overwrite
  // this option or run past the space.
  memcpy(rec->opt_pos, opt, optlen);
  rec->opt_pos += optlen;
  rec->remaining_opt_len = (u8)(rec->remaining_opt_len - optlen);
  return 0;
}

// The buffer is both question and answer: its first bytes name the wanted option, and the option
// found overwrites them. An ordinary kind is given with length 0; an experimental kind with length
// 4 or 6, for a magic of 2 or 4 bytes.
u64 load_hdr_opt(u64 ctx, u64 buf, u64 len, u64 flags, u64) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  u8 *want = ptr<u8>(buf);
  if (len < 2 || (flags & ~LOAD_SYN)) return (u64)-EINVAL;
  u8 kind = want[0], wlen = want[1];
  if (kind <= OPT_NOP || wlen > len) return (u64)-EINVAL;
  u32 magic_len = 0;
  if (kind == OPT_EXP_A || kind == OPT_EXP_B) {
    if (wlen != 4 && wlen != 6) return (u64)-EINVAL;
    magic_len = wlen - 2u;
  } else if (wlen) {
    return (u64)-EINVAL;
  }
  const u8 *begin, *end;
  if (flags & LOAD_SYN) {
    struct syn_headers h;
    if (find_syn(rec, &h)) return (u64)-ENOENT;
    // A shorter header would put the start of the options past their end.
    if (h.tcp_len < sizeof(struct tcp_header)) return (u64)-ENOMSG;
    begin = h.tcp + sizeof(struct tcp_header);
    end = h.tcp + h.tcp_len;
  } else {
    // The current segment is out of reach in the length event, but the SYN can still be loaded
    // there, as that path does not use this buffer.
    if (!rec->skb || rec->op == TCP_EV_HDR_OPT_LEN) return (u64)-EPERM;
    const struct tcp_header *th = tcp_hdr(rec->skb);
    begin = (const u8 *)th + sizeof(struct tcp_header);
    end = (const u8 *)th + tcp_doff(th) * 4;
  }
  u8 magic[4];
  memcpy(magic, want + 2, magic_len);
  const u8 *found;
  bool eol;
  int err = search_opt(begin, end, kind, magic, magic_len, &found, &eol);
  if (err) return (u64)(s64)err;
  u32 optlen = found[1];
  // The program gets the first len bytes along with the error. As len is at least 2, the true
  // length is in the second byte, and a retry can bring a larger buffer.
  if (optlen > len) {
    memcpy(want, found, len);
    return (u64)-ENOSPC;
  }
  memcpy(want, found, optlen);
  return optlen;
}

#define PROTO(name, ret, fn, ...) const struct helper_proto name = make_helper_proto(fn, 0, ret, __VA_ARGS__)
PROTO(reserve_hdr_opt_proto, RET_SCALAR, reserve_hdr_opt, ARG_CTX, ARG_ANY, ARG_ANY);
PROTO(store_hdr_opt_proto, RET_SCALAR, store_hdr_opt, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
// The buffer is declared as readable memory because the helper reads the wanted kind from it
// before writing.
PROTO(load_hdr_opt_proto, RET_SCALAR, load_hdr_opt, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);

}  // namespace

// The name picks the layer to start from, and the copy runs through to the end of the TCP header.
// This needs the pieces to be contiguous: 14, 20 and 40 bytes give 74 from the link layer, 60 from
// the network header. Names other than the first two start at the link layer.
int bpf_sock_ops_get_syn(const struct tcp_event_record *rec, int name, void *out, u32 size) {
  struct syn_headers h;
  if (find_syn(rec, &h)) return -ENOENT;
  const u8 *from;
  u32 n;
  if (name == TCP_BPF_SYN) {
    from = h.tcp, n = h.tcp_len;
  } else if (name == TCP_BPF_SYN_IP) {
    from = h.net, n = h.net_len + h.tcp_len;
  } else {
    if (!h.mac) return -ENOENT;
    from = h.mac, n = h.mac_len + h.net_len + h.tcp_len;
  }
  // A short buffer is still filled with the leading bytes; a larger one has its tail cleared
  // below.
  if (size < n) {
    memcpy(out, from, size);
    return -ENOSPC;
  }
  memcpy(out, from, n);
  memset((u8 *)out + n, 0, size - n);
  return (int)n;
}

const struct helper_proto *tcp_hdr_opt_proto(s32 id) {
  switch (id) {
  case 142: return &load_hdr_opt_proto;
  case 143: return &store_hdr_opt_proto;
  case 144: return &reserve_hdr_opt_proto;
  default: return nullptr;
  }
}
