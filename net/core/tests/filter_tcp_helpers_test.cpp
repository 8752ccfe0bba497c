// The TCP helpers of socket programs: the socket-option table on a real
// TCP socket, the SYN's headers and options read back from an event, the
// header-option store and reserve rules on a segment being built, the
// casts between socket views, packet lookups and steering, and the
// SYN-cookie argument rules.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/errno.h"
#include "nolvo/in.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Tests fetch a helper by numeric id from one of the three resolvers declared here and invoke its
// function pointer directly with 64-bit arguments, so no program has to be loaded or run. The
// context a program would receive is built by hand: a tcp_event_record for the sock_ops helpers,
// an skb or a socket for the tc ones. Results are read as a signed error code or as a pointer, and
// several tests then inspect the socket, record or buffer for side effects. Steps within a test
// share that state, so their order matters: later calls rely on options, values or space left by
// earlier ones. Each test creates its own sockets and buffers and releases them at its end.
const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *tc_func_proto(s32 id, const struct bpf_prog *prog);

namespace {

// A resolver that does not know the id returns null. The call then yields -1000, which no test
// expects, so a missing helper shows up as a failed comparison instead of a null dereference.
u64 call(const struct helper_proto *p, u64 a, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0) {
  return p ? p->func(a, b, c, d, e) : (u64)-1000;
}
// Helpers take and return pointers as u64. The same conversion is applied to expected sockets, so
// a null pointer compares equal to a helper result of 0.
u64 addr(const void *p) { return (u64)(unsigned long)p; }
// Static storage leaves this program zeroed. It only fills the second argument of the resolvers
// and is shared by all tests, so no test may modify it.
struct bpf_prog any_prog;

// ---- socket options -----------------------------------------------------------------------------

struct opt_case {
  // One call of the set helper. The size is what the helper is told, not the size of value, which
  // is always passed as an int; that lets a row claim 2 bytes and expect a refusal.
  const char *what;
  int level, name, value;
  u32 size;
  s64 result;
};

// Runs the rows in order against one socket, then checks the fields they left behind. Rows with an
// error usually follow a good row for the same option, so the final values also prove that a
// refused call changed nothing: the initial window is set to 3, 0 is refused, and snd_cwnd must
// still be 3.
void socket_option_table(struct ktest *t) {
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &sock), 0);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_event_record rec = {};
  rec.sk = sk;
  rec.is_fullsock = 1;
  const struct helper_proto *set = sock_ops_func_proto(49, &any_prog), *get = sock_ops_func_proto(57, &any_prog);
  static const opt_case cases[] = {
      {"keep-alive interval 0", 6, 5, 0, 4, -EINVAL},
      {"keep-alive interval 32767 s", 6, 5, 32767, 4, 0},
      {"send buffer 1000", 1, 7, 1000, 4, 0},
      {"send buffer, short value", 1, 7, 1000, 2, -EINVAL},
      {"priority", 1, 12, 6, 4, 0},
      {"maximum pacing rate", 1, 47, 5000, 4, 0},
      {"keep-alive on", 1, 9, 1, 4, 0},
      {"initial window before data", 6, 1001, 3, 4, 0},
      {"initial window 0", 6, 1001, 0, 4, -EINVAL},
      {"delayed-ACK maximum 20 ms", 6, 1003, 20000, 4, 0},
      {"delayed-ACK maximum below 2 ticks", 6, 1003, 1000, 4, -EINVAL},
      {"minimum RTO 200 ms", 6, 1004, 200000, 4, 0},
      {"minimum RTO above 20 ticks", 6, 1004, 300000, 4, -EINVAL},
      {"not-sent low mark", 6, 25, 1234, 4, 0},
      {"keep-alive idle 60 s", 6, 4, 60, 4, 0},
      {"keep-alive probes 128", 6, 6, 128, 4, -EINVAL},
      {"type of service -1", 0, 1, -1, 4, 0},
      {"type of service 256", 0, 1, 256, 4, -EINVAL},
      {"traffic class on IPv4", 41, 67, 5, 4, -EINVAL},
      {"unknown TCP name", 6, 9999, 1, 4, -EINVAL},
      {"unknown level", 99, 1, 1, 4, -EINVAL},
  };
  // The value is copied to a local because the helper takes its address. A failed comparison also
  // reports the row's text, as the numbers alone would not tell which row it was.
  for (const opt_case &c : cases) {
    int v = c.value;
    if (!KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), (u64)c.level, (u64)c.name, addr(&v), c.size), c.result))
      KT_FAIL(t, "%s", c.what);
  }
  // Times are stored in ticks of 10 ms. The interval of 32767 s becomes 32767 * 100 = 3276700, the
  // idle time of 60 s becomes 6000, a delayed ACK of 20000 us becomes 2 and a minimum RTO of
  // 200000 us becomes 20.
  KT_EXPECT_EQ(t, tp->keepalive_intvl, 3276700u);
  // The request for 1000 bytes is not stored as given: the socket ends up with 4480. The later row
  // with a 2-byte size must leave this value alone.
  KT_EXPECT_EQ(t, sk->send_buf, 4480);
  KT_EXPECT_EQ(t, sk->max_pacing_rate, 5000u);
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::keepalive));
  KT_EXPECT_EQ(t, tp->snd_cwnd, 3u);
  KT_EXPECT_EQ(t, tp->csk.delack_max, 2u);
  KT_EXPECT_EQ(t, tp->csk.rto_min, 20u);
  KT_EXPECT_EQ(t, tp->notsent_lowat, 1234u);
  KT_EXPECT_EQ(t, tp->keepalive_time, 6000u);
  // A type of service of -1 is accepted and means 0, while 256 does not fit the byte and is
  // refused. Both rows together must leave 0 here.
  KT_EXPECT_EQ(t, inet_sk(sk)->tos, 0);
  // The initial window only before data beyond the SYN's went out.
  tp->data_segs_out = 2;
  int v = 5;
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 1001, addr(&v), 4), -EINVAL);
  // Congestion control by name, read back truncated and terminated.
  char name[16] = "reno";
  // The length of 5 counts the terminator after the four letters.
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 13, addr(name), 5), 0);
  char out[16];
  // Filling the buffer with a non-zero letter makes sure that a terminator found later was written
  // by the helper and was not there before.
  memset(out, 'x', sizeof(out));
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, 13, addr(out), sizeof(out)), 0);
  KT_EXPECT_STREQ(t, out, "reno");
  // With room for 3 bytes the helper keeps two letters and uses the last byte for the terminator,
  // so "reno" comes back as "re" and the call still succeeds.
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, 13, addr(out), 3), 0);
  KT_EXPECT_STREQ(t, out, "re");
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 13, addr("nosuch"), 7), -ENOENT);
  // No saved SYN: name 28 fails with a zeroed buffer.
  memset(out, 'x', sizeof(out));
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, 28, addr(out), 8), -EINVAL);
  // The OR is 0 only if both bytes are, and they are the first and last of the 8 bytes passed. The
  // buffer held 'x' before, so the failing call must have cleared it.
  KT_EXPECT_EQ(t, out[0] | out[7], 0);
  sock_release(sock);
}

// ---- the SYN's headers and options ----------------------------------------------------------------

// A saved SYN: a 20-byte network header, then a 32-byte TCP header whose
// options are an MSS, an experimental option with magic 0xeb9f and two NOPs.
struct saved_syn_record *make_saved_syn() {
  // The 52 extra bytes hold both headers, 20 + 32, behind the record. Zeroed memory leaves every
  // header field not set below at 0. The caller owns the result and frees it with kfree, or gets
  // null when memory runs out.
  auto *s = (struct saved_syn_record *)kzalloc(sizeof(struct saved_syn_record) + 52, GFP_KERNEL);
  if (!s) return nullptr;
  s->network_hdrlen = 20;
  s->tcp_hdrlen = 32;
  s->data[0] = 0x45;
  u8 *th = s->data + 20;
  // The upper four bits of byte 12 give the TCP header length in 32-bit words: 8 * 4 = 32 bytes,
  // which is 20 fixed bytes and 12 of options.
  th[12] = 8 << 4;
  th[13] = TCPHDR_SYN;
  // The lengths add up to 4 + 6 + 1 + 1 = 12. The MSS is 0x05b4 = 1460, and the experimental
  // option's length of 6 covers kind, length, two magic bytes and the payload "ab".
  static const u8 opts[12] = {2, 4, 0x05, 0xb4, 254, 6, 0xeb, 0x9f, 'a', 'b', 1, 1};
  memcpy(th + 20, opts, sizeof(opts));
  return s;
}

void syn_headers_and_options(struct ktest *t) {
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &sock), 0);
  struct saved_syn_record *saved = make_saved_syn();
  KT_ASSERT_TRUE(t, saved != nullptr);
  tcp_sk(sock->sk)->saved_syn = saved;
  struct tcp_event_record rec = {};
  rec.sk = sock->sk;
  rec.is_fullsock = 1;
  rec.op = TCP_EV_PASSIVE_ESTABLISHED;
  const struct helper_proto *get = sock_ops_func_proto(57, &any_prog), *load = sock_ops_func_proto(142, &any_prog);
  u8 buf[64];
  memset(buf, 0xee, sizeof(buf));
  // A buffer of 10 bytes is too short for the 32-byte TCP header. The call reports that, yet still
  // writes the buffer up to its last byte: byte 9 turns from 0xee to 0.
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, TCP_BPF_SYN, addr(buf), 10), -ENOSPC);
  KT_EXPECT_EQ(t, buf[9], 0u);
  KT_EXPECT_EQ(t, buf[10], 0xeeu);  // nothing beyond the buffer
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, TCP_BPF_SYN, addr(buf), 40), 32);
  // The experimental option starts at offset 24, after the 20 fixed bytes and the 4-byte MSS
  // option.
  KT_EXPECT_EQ(t, buf[24], 254u);
  KT_EXPECT_EQ(t, buf[32] | buf[39], 0u);  // the rest zeroed
  // Starting from the network header the copy is 20 + 32 = 52 bytes long and begins with that
  // header's first byte, 0x45. The saved bytes do not reach further back, so asking for the MAC
  // header finds nothing.
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, TCP_BPF_SYN_IP, addr(buf), 64), 52);
  KT_EXPECT_EQ(t, buf[0], 0x45u);
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, TCP_BPF_SYN_MAC, addr(buf), 64), -ENOENT);
  // Options of the SYN by kind, and by kind and magic.
  struct load_case {
    const char *what;
    // The search pattern: kind, length, then an optional magic. A plain kind is searched with
    // length 0, and kind 254 with length 4, which counts kind, length and two magic bytes. Lengths
    // of 5 for kind 254 or 4 for the MSS are refused.
    u8 want[4];
    u32 size;
    u64 flags;
    s64 result;
  };
  static const load_case cases[] = {
      {"experimental option by magic", {254, 4, 0xeb, 0x9f}, 8, 1, 6},
      {"another magic", {254, 4, 0x11, 0x22}, 8, 1, -ENOMSG},
      {"MSS by kind", {2, 0}, 4, 1, 4},
      {"MSS into 2 bytes", {2, 0}, 2, 1, -ENOSPC},
      {"absent kind", {8, 0}, 4, 1, -ENOMSG},
      {"unknown flag", {2, 0}, 4, 2, -EINVAL},
      {"kind 1", {1, 0}, 4, 1, -EINVAL},
      {"magic of 3 bytes", {254, 5, 0xeb, 0x9f}, 8, 1, -EINVAL},
      {"length for a plain kind", {2, 4}, 4, 1, -EINVAL},
      {"current packet without one", {2, 0}, 4, 0, -EPERM},
  };
  for (const load_case &c : cases) {
    // The buffer is both input and output: the helper reads the pattern from it and puts the
    // option it finds in its place. It is therefore rebuilt for each row, and the row that returns
    // 6 must show the payload behind the magic, at bytes 4 and 5.
    u8 w[8] = {};
    memcpy(w, c.want, 4);
    if (!KT_EXPECT_EQ(t, (s64)call(load, addr(&rec), addr(w), c.size, c.flags), c.result)) KT_FAIL(t, "%s", c.what);
    if (c.result == 6) KT_EXPECT_TRUE(t, w[4] == 'a' && w[5] == 'b');
  }
  // The test frees the record itself, so the socket must drop its pointer first; otherwise
  // sock_release would meet freed memory.
  tcp_sk(sock->sk)->saved_syn = nullptr;
  kfree(saved);
  sock_release(sock);
}

// ---- writing options --------------------------------------------------------------------------------

void option_writing(struct ktest *t) {
  // Walks one segment through two phases that share a record: while the length is being worked
  // out, space can be reserved but not written, and while the header is written it is the other
  // way round. Every successful call reduces remaining_opt_len, which later expectations depend
  // on.
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &sock), 0);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // A header of 40 bytes: an MSS option, then 16 reserved bytes.
  u8 *th = skb_put(skb, 40);
  skb_reset_transport_header(skb);
  memset(th, 0, 40);
  // A data offset of 10 words is 40 bytes: 20 fixed, 4 for the MSS option at offset 20 and 16 from
  // offset 24, which are filled with NOPs and where opt_pos starts.
  th[12] = 10 << 4;
  const u8 mss[4] = {2, 4, 0x05, 0xb4};
  memcpy(th + 20, mss, 4);
  memset(th + 24, 1, 16);
  struct tcp_event_record rec = {};
  rec.sk = sock->sk;
  rec.is_fullsock = 1;
  rec.skb = skb;
  rec.op = TCP_EV_HDR_OPT_LEN;
  rec.remaining_opt_len = 16;
  rec.opt_pos = th + 24;
  const struct helper_proto *store = sock_ops_func_proto(143, &any_prog),
                            *reserve = sock_ops_func_proto(144, &any_prog);
  // Both options have kind 254 and length 6 and differ in the last magic byte alone, so storing
  // both shows that the magic is part of what counts as a duplicate.
  const u8 exp_a[8] = {254, 6, 0xeb, 0x9f, 'N', 'v'}, exp_b[8] = {254, 6, 0xeb, 0x9e, 'N', 'v'};
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(exp_a), 6, 0), -EPERM);  // the space query
  // One byte cannot hold an option's kind and length, a flag of 1 is not accepted, and 17 is one
  // more than the 16 bytes available. None of these refusals may consume space, as the next
  // reservation of 6 has to leave 10.
  KT_EXPECT_EQ(t, (s64)call(reserve, addr(&rec), 1, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(reserve, addr(&rec), 8, 1), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(reserve, addr(&rec), 17, 0), -ENOSPC);
  KT_EXPECT_EQ(t, (s64)call(reserve, addr(&rec), 6, 0), 0);
  KT_EXPECT_EQ(t, rec.remaining_opt_len, 10u);
  rec.op = TCP_EV_WRITE_HDR_OPT;
  // The reservation above took 6 bytes from the count, so it is put back to the full 16 for the
  // writing phase.
  rec.remaining_opt_len = 16;
  KT_EXPECT_EQ(t, (s64)call(reserve, addr(&rec), 4, 0), -EPERM);
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(exp_a), 6, 0), 0);
  // Storing 6 bytes moves the position from offset 24 to 30 and leaves 16 - 6 = 10.
  KT_EXPECT_TRUE(t, rec.opt_pos == th + 30 && rec.remaining_opt_len == 10);
  KT_EXPECT_EQ(t, memcmp(th + 24, exp_a, 6), 0);
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(exp_a), 6, 0), -EEXIST);  // the same kind and magic
  // The MSS at offset 20 was not stored through the helper, so the duplicate check has to look at
  // the whole option area and not just at what was written from opt_pos on.
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(mss), 4, 0), -EEXIST);    // a kind already written
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(exp_b), 6, 0), 0);        // another magic
  KT_EXPECT_EQ(t, rec.remaining_opt_len, 4u);
  // Four bytes are left at this point. The first option needs 6 and does not fit, and passing it
  // with a size of 4 contradicts its own length byte. A length of 1 is less than kind and length
  // take, and kind 1 is a NOP, which cannot be stored.
  const u8 big[8] = {253, 6, 1, 2, 3, 4}, short_len[4] = {30, 1, 0, 0}, nop[4] = {1, 2, 0, 0};
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(big), 6, 0), -ENOSPC);
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(big), 4, 0), -EINVAL);   // longer than the buffer
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(short_len), 4, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(nop), 4, 0), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(exp_a), 6, 1), -EINVAL);  // flags
  // An end-of-options mark among the written options leaves no room.
  th[20] = 0;
  // This option is new and its 4 bytes would fit exactly into the 4 left, so the refusal can come
  // only from the end mark now standing in place of the MSS kind.
  const u8 other[4] = {30, 4, 7, 7};
  KT_EXPECT_EQ(t, (s64)call(store, addr(&rec), addr(other), 4, 0), -ENOSPC);
  kfree_skb(skb);
  sock_release(sock);
}

// ---- casts, lookups, steering and cookies -----------------------------------------------------------

struct sock *fake_sock(u8 state, u8 protocol, u16 family) {
  // Allocated at the size of a full tcp_sock whatever the protocol, so that a cast to the larger
  // view stays within the memory. These sockets are never set up by the network stack and are
  // freed with kfree, not sock_release.
  auto *sk = (struct sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
  if (!sk) return nullptr;
  sk->common.state = state;
  sk->common.family = family;
  sk->protocol = protocol;
  sk->type = protocol == 6 ? 1 : 2;
  return sk;
}

void socket_casts(struct ktest *t) {
  struct sock *tcp4 = fake_sock(TCP_ESTABLISHED, 6, 2), *udp6 = fake_sock(TCP_CLOSE, 17, 10),
              *tw = fake_sock(TCP_TIME_WAIT, 6, 2), *req = fake_sock(TCP_NEW_SYN_RECV, 6, 2);
  KT_ASSERT_TRUE(t, tcp4 && udp6 && tw && req);
  // The time-wait and request sockets get the TCP operations table. The other two keep a null one,
  // and their casts must still succeed.
  tw->common.proto = req->common.proto = &tcp_prot;
  struct sock *socks[] = {tcp4, udp6, tw, req, nullptr};
  // Which sockets each cast (ids 136 to 140) lets through.
  struct sock *const expected[5][5] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr},  // TCP over IPv6
      {tcp4, nullptr, nullptr, nullptr, nullptr},     // TCP
      {nullptr, nullptr, tw, nullptr, nullptr},       // time-wait
      {nullptr, nullptr, nullptr, req, nullptr},      // request
      {nullptr, udp6, nullptr, nullptr, nullptr},     // UDP over IPv6
  };
  // Rows of the expected table are casts, counted from id 136, and columns are sockets. A cast
  // returns the same pointer when the socket qualifies and null otherwise; the fifth column passes
  // null itself.
  for (int id = 136; id <= 140; id++) {
    const struct helper_proto *cast = tc_func_proto(id, &any_prog);
    KT_ASSERT_TRUE(t, cast != nullptr);
    for (int i = 0; i < 5; i++)
      if (!KT_EXPECT_EQ(t, call(cast, addr(socks[i])), addr(expected[id - 136][i])))
        KT_FAIL(t, "cast %d of socket %d", id, i);
  }
  // Changing nothing but the family, from 2 to 10, makes the cast that refused this socket in the
  // table accept it.
  tcp4->common.family = 10;
  KT_EXPECT_EQ(t, call(tc_func_proto(136, &any_prog), addr(tcp4)), addr(tcp4));
  KT_EXPECT_TRUE(t, cg_sock_func_proto(137, &any_prog) == nullptr);  // no socket base set for type 9
  kfree(tcp4);
  kfree(udp6);
  kfree(tw);
  kfree(req);
}

void packet_steering_and_cookies(struct ktest *t) {
  struct socket *udp = nullptr, *listener = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &udp), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &listener), 0);
  const __be32 lo = (__be32)__builtin_bswap32(0x7f000001);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = (__be16)__builtin_bswap16(47031);
  KT_ASSERT_EQ(t, kernel_bind(udp, (struct sockaddr *)&sin, sizeof(sin)), 0);
  sin.sin_port = (__be16)__builtin_bswap16(47032);
  KT_ASSERT_EQ(t, kernel_bind(listener, (struct sockaddr *)&sin, sizeof(sin)), 0);
  KT_ASSERT_EQ(t, kernel_listen(listener, 4), 0);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // A packet program's lookup: without a device, the initial namespace.
  struct {
    __be32 saddr, daddr;
    __be16 sport, dport;
  } tuple = {lo, lo, (__be16)__builtin_bswap16(999), (__be16)__builtin_bswap16(47031)};
  const struct helper_proto *udp_lookup = tc_func_proto(85, &any_prog), *tcp_lookup = tc_func_proto(84, &any_prog);
  KT_EXPECT_EQ(t, call(udp_lookup, addr(skb), addr(&tuple), 12, 0xffffffffu, 0), addr(udp->sk));
  // The tuple's length selects the address family. Twelve bytes are an IPv4 tuple, 4 + 4 + 2 + 2;
  // 13 matches no family, so even a tuple that was just found gives null.
  KT_EXPECT_EQ(t, call(udp_lookup, addr(skb), addr(&tuple), 13, 0xffffffffu, 0), 0u);
  tuple.dport = (__be16)__builtin_bswap16(47032);
  // The namespace argument differs from the one above but also has its top bit set, and it must
  // lead to the packet's own namespace in the same way.
  KT_EXPECT_EQ(t, call(tcp_lookup, addr(skb), addr(&tuple), 12, 0x80000000u, 0), addr(listener->sk));
  // Steering: flags, then a packet that is not at the ingress hook.
  const struct helper_proto *assign = tc_func_proto(124, &any_prog);
  // The same call without the flag gets a different error, which shows that flags are checked
  // before the hook.
  KT_EXPECT_EQ(t, (s64)call(assign, addr(skb), addr(udp->sk), 1), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(assign, addr(skb), addr(udp->sk), 0), -EOPNOTSUPP);
  // SYN cookies: the segment's flags and the header lengths.
  u8 iph[40] = {0x45}, th[20] = {};
  // Five words give a TCP header of 20 bytes without options. The length passed must agree with
  // this, which is why 24 is refused below.
  th[12] = 5 << 4;
  const struct helper_proto *gen = tc_func_proto(110, &any_prog), *check = tc_func_proto(100, &any_prog);
  th[13] = TCPHDR_SYN | TCPHDR_ACK;
  KT_EXPECT_EQ(t, (s64)call(gen, addr(listener->sk), addr(iph), 20, addr(th), 20), -EINVAL);  // a SYN-ACK
  th[13] = TCPHDR_SYN;
  KT_EXPECT_EQ(t, (s64)call(gen, addr(listener->sk), addr(iph), 20, addr(th), 24), -EINVAL);  // beyond the offset
  KT_EXPECT_EQ(t, (s64)call(gen, addr(udp->sk), addr(iph), 20, addr(th), 20), -EINVAL);       // not a listener
  KT_EXPECT_EQ(t, (s64)call(check, addr(listener->sk), addr(iph), 20, addr(th), 20), -ENOENT);  // not an ACK
  th[13] = TCPHDR_ACK;
  // Ten bytes cannot hold an IPv4 header of 20, and 19 is one short of the smallest TCP header.
  // The flag is now ACK, so these calls get past the flag check that gave -ENOENT.
  KT_EXPECT_EQ(t, (s64)call(check, addr(listener->sk), addr(iph), 10, addr(th), 20), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(check, addr(listener->sk), addr(iph), 20, addr(th), 19), -EINVAL);
  kfree_skb(skb);
  sock_release(listener);
  sock_release(udp);
}

// A packet that came through a device enslaved to an L3 master finds the
// sockets bound to that device: the lookups take the secondary interface
// from the packet's IPv4 or IPv6 control block when it is flagged so.
void packet_lookup_secondary_interface(struct ktest *t) {
  constexpr int SLAVE = 4077;  // a bound index no packet device has
  const struct {
    const char *what;
    int family, type, proto;
    u16 port;
  } cases[] = {
      {"UDP over IPv4", AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, 47041},
      {"TCP over IPv4", AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, 47042},
      {"UDP over IPv6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP_NUM, 47043},
      {"TCP over IPv6", AF_INET6, SOCK_STREAM, IPPROTO_TCP_NUM, 47044},
  };
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  for (auto &c : cases) {
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, c.family, c.type, c.proto, &sock), 0);
    // A socket bound to an interface matches only traffic of that interface. This makes the plain
    // packet miss it and the flagged one find it.
    sock->sk->common.bound_ifindex = SLAVE;
    struct sockaddr_in6 sin6 = {};
    struct sockaddr_in sin = {};
    int err;
    if (c.family == AF_INET) {
      sin.sin_family = AF_INET;
      sin.sin_port = (__be16)__builtin_bswap16(c.port);
      err = kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
    } else {
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = (__be16)__builtin_bswap16(c.port);
      err = kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6));
    }
    KT_ASSERT_EQ(t, err, 0);
    // No connection exists here, so a listening socket is what the TCP lookup can find.
    if (c.type == SOCK_STREAM) KT_ASSERT_EQ(t, kernel_listen(sock, 4), 0);
    struct {
      __be32 saddr, daddr;
      __be16 sport, dport;
    } tuple4 = {(__be32)__builtin_bswap32(0x7f000001), (__be32)__builtin_bswap32(0x7f000001),
                (__be16)__builtin_bswap16(999), (__be16)__builtin_bswap16(c.port)};
    struct {
      struct in6_addr saddr, daddr;
      __be16 sport, dport;
    } tuple6 = {};
    tuple6.saddr.s6_addr[15] = tuple6.daddr.s6_addr[15] = 1;
    tuple6.sport = tuple4.sport;
    tuple6.dport = tuple4.dport;
    const bool v6 = c.family != AF_INET;
    // The IPv6 tuple is 16 + 16 + 2 + 2 = 36 bytes and the IPv4 one 12, and this length tells the
    // helper which of the two it was given.
    const u64 tuple = v6 ? addr(&tuple6) : addr(&tuple4), len = v6 ? sizeof(tuple6) : sizeof(tuple4);
    const struct helper_proto *lookup = tc_func_proto(c.proto == IPPROTO_TCP_NUM ? 84 : 85, &any_prog);
    for (int flagged = 0; flagged < 2; flagged++) {
      // One skb serves all cases, and the IPv4 and IPv6 layouts lie over the same bytes. Without
      // clearing, a flag and index from the previous pass would leak into the unflagged lookup.
      memset(skb->control_block, 0, sizeof(skb->control_block));
      if (flagged && v6) {
        auto *cb = (struct ipv6_skb_cb *)skb->control_block;
        cb->flags = IP6SKB_L3SLAVE;
        cb->iif = SLAVE;
      } else if (flagged) {
        IPCB(skb)->cb_flags = IPCB_L3_SLAVE;
        IPCB(skb)->input_ifindex = SLAVE;
      }
      // The first pass must return null and the second the socket, so the control block is the one
      // thing that makes the difference.
      const u64 want = flagged ? addr(sock->sk) : 0;
      if (!KT_EXPECT_EQ(t, call(lookup, addr(skb), tuple, len, 0xffffffffu, 0), want))
        KT_FAIL(t, "%s, %s", c.what, flagged ? "through the slave" : "unflagged");
    }
    sock_release(sock);
  }
  kfree_skb(skb);
}

// The suite below takes its tests from this array, so a new test function has to be listed here to
// run.
const struct ktest_case cases[] = {
    KTEST_CASE(socket_option_table),
    KTEST_CASE(syn_headers_and_options),
    KTEST_CASE(option_writing),
    KTEST_CASE(socket_casts),
    KTEST_CASE(packet_steering_and_cookies),
    KTEST_CASE(packet_lookup_secondary_interface),
};

}  // namespace

KTEST_SUITE(bpf_tcp_helpers, cases);
