// Classic socket filters and the interpreter beneath them: the program
// descriptor's copy, the checker's refusals, converted programs on built
// frames (tcpdump-made programs among them), ancillary loads, trimming and
// dropping on a socket (a paged packet too), the option-memory charge, the
// interpreter entries by stack depth with the sealed program pages, and
// extended instructions at their edges.
#include "filter_fixtures.h"
#include "../../ipv4/af_inet_internal.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"

namespace {

using ci = struct classic_insn;

// The offset is negative, so as a u32 it lies near the top of the range: AD + n in an
// instruction's k selects buffer metadata, where a small k selects a packet byte.
constexpr u32 AD = SKF_AD_OFF;

// On 0 the program belongs to the caller, who must destroy it or hand it to a socket. The count is
// narrowed to 16 bits, which the largest length used here, 4097, still fits.
int create(const ci *insns, unsigned int len, struct bpf_prog **out) {
  struct classic_prog_desc d = {(u16)len, (struct classic_insn *)insns};
  return bpf_prog_create(out, &d);
}

// An Ethernet frame with IPv4 and a UDP or TCP header (or an ARP body).
struct skbuff *frame(u16 ethertype, u8 proto, u16 dport, u8 tcp_flags, unsigned int len = 64) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, len);
  memset(p, 0, len);
  // The offsets follow from a 14-byte link header and a 20-byte IPv4 header: protocol at 14 + 9 =
  // 23, destination port at 14 + 20 + 2 = 36, TCP flags at 14 + 20 + 13 = 47. They are written for
  // ARP too, so len must be at least 48.
  p[12] = (u8)(ethertype >> 8), p[13] = (u8)ethertype;
  p[14] = 0x45;  // version 4, 20-byte header
  p[23] = proto;
  p[36] = (u8)(dport >> 8), p[37] = (u8)dport;
  p[47] = tcp_flags;
  return skb;
}

// Returns the program's verdict, with 0xdeadbeef standing for a program the checker refused. The
// buffer stays the caller's and is not trimmed; trimming belongs to sk_filter_trim_cap.
unsigned int run_on(const ci *insns, unsigned int len, struct skbuff *skb) {
  struct bpf_prog *prog;
  if (create(insns, len, &prog)) return 0xdeadbeef;
  unsigned int r = bpf_prog_run(prog, skb);
  bpf_prog_destroy(prog);
  return r;
}

// ---- the checker ------------------------------------------------------------------------------------------

void t_checker_refusals(struct ktest *t) {
  // Each initialiser reads code, jt, jf, k; code 0x06 returns k and 0x16 returns A. This array
  // serves two rows: length 1 is valid, length 0 is an empty program.
  const ci ret0[] = {{0x06, 0, 0, 0}};
  const ci last_not_ret[] = {{0x06, 0, 0, 0}, {0x00, 0, 0, 1}};
  // A constant zero divisor is known before a run and is refused here. A zero in X shows up only
  // at run time and ends the program with 0, as div_x_zero in t_converted_runs shows.
  const ci div_by_zero[] = {{0x34, 0, 0, 0}, {0x16, 0, 0, 0}};
  // An ancillary offset must name an existing word: 64 does not, 2 falls between the words at 0
  // and 4, and 60, the VLAN protocol, is accepted.
  const ci ad_64[] = {{0x20, 0, 0, AD + 64}, {0x16, 0, 0, 0}};
  const ci ad_2[] = {{0x28, 0, 0, AD + 2}, {0x16, 0, 0, 0}};
  const ci ad_60[] = {{0x28, 0, 0, AD + 60}, {0x16, 0, 0, 0}};
  const ci ctx_load[] = {{0x21, 0, 0, 0}, {0x16, 0, 0, 0}};
  // Jumps count from the next instruction: index 0 with k = 1 lands on 0 + 1 + 1 = 2, one past the
  // end. jeq_out reaches the same place on its true branch alone, and one bad branch is enough.
  const ci ja_out[] = {{0x05, 0, 0, 1}, {0x16, 0, 0, 0}};
  const ci jeq_out[] = {{0x15, 1, 0, 0}, {0x16, 0, 0, 0}};
  const ci shift_32[] = {{0x64, 0, 0, 32}, {0x16, 0, 0, 0}};
  const ci slot_16[] = {{0x02, 0, 0, 16}, {0x16, 0, 0, 0}};
  // M[3] is stored on one branch only, then read after the join.
  const ci slot_one_branch[] = {{0x15, 0, 1, 0}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, {0x16, 0, 0, 0}};
  // Stored on both branches first: valid.
  const ci slot_both[] = {{0x15, 0, 2, 0}, {0x02, 0, 0, 3}, {0x05, 0, 0, 1}, {0x02, 0, 0, 3},
                          {0x60, 0, 0, 3}, {0x16, 0, 0, 0}};
  const struct {
    const ci *insns;
    unsigned int len;
    int want;
  } rows[] = {
      {ret0, 1, 0},
      {ret0, 0, -EINVAL},
      {last_not_ret, 2, -EINVAL},
      {div_by_zero, 2, -EINVAL},
      {ad_64, 2, -EINVAL},
      {ad_2, 2, -EINVAL},
      {ad_60, 2, 0},
      {ctx_load, 2, -EINVAL},
      {ja_out, 2, -EINVAL},
      {jeq_out, 2, -EINVAL},
      {shift_32, 2, -EINVAL},
      {slot_16, 2, -EINVAL},
      {slot_one_branch, 4, -EINVAL},
      {slot_both, 6, 0},
  };
  for (auto &r : rows) {
    struct bpf_prog *prog = nullptr;
    int err = create(r.insns, r.len, &prog);
    KT_EXPECT_EQ(t, err, r.want);
    if (!err) bpf_prog_destroy(prog);
  }
  // 4096 instructions are accepted, 4097 are not.
  ci *big = (ci *)kcalloc(4097, sizeof(ci), GFP_KERNEL);
  KT_ASSERT_TRUE(t, big);
  // As every instruction is a return, a prefix of any length is a valid program, and the count
  // alone decides between 4096 and 4097.
  for (int i = 0; i < 4097; i++) big[i] = {0x06, 0, 0, 0};
  struct bpf_prog *prog;
  KT_EXPECT_EQ(t, create(big, 4096, &prog), 0);
  bpf_prog_destroy(prog);
  KT_EXPECT_EQ(t, create(big, 4097, &prog), -EINVAL);
  kfree(big);
}

// The program descriptor from an option value: only its own 8 bytes, from
// kernel or user memory; an unmapped user source fails the copy.
void t_descriptor_copy(struct ktest *t) {
  ktest_user_window w(t, 0x30000000);
  KT_ASSERT_TRUE(t, (bool)w);
  // The descriptor ends on the window's last byte, so a copy that read past its own size would run
  // into the unmapped page and give -EFAULT instead of 0.
  auto &user_desc = w.obj<struct classic_prog_desc>(4096 - sizeof(struct classic_prog_desc));
  user_desc = {3, (struct classic_insn *)0x1234};
  struct classic_prog_desc kernel_desc = {5, (struct classic_insn *)0x5678};
  struct sockopt_value kv = {}, uv = {}, bad = {};
  kv.kernel = &kernel_desc;
  kv.is_kernel = true;
  uv.user = w.user_addr(&user_desc);
  bad.user = (void __user *)w.user(4096);  // the page after the window: unmapped
  const struct {
    struct sockopt_value src;
    int len, want;
    u16 count;
  } rows[] = {
      {kv, 8, 0, 5}, {uv, 8, 0, 3}, {kv, 7, -EINVAL, 0}, {kv, 9, -EINVAL, 0},
      {uv, 16, -EINVAL, 0}, {kv, -8, -EINVAL, 0}, {bad, 8, -EFAULT, 0},
  };
  for (auto &r : rows) {
    // Starting from zero makes d.len show whether a refused or failed copy wrote a count: those
    // rows expect 0.
    struct classic_prog_desc d = {};
    KT_EXPECT_EQ(t, copy_bpf_fprog_from_user(&d, r.src, r.len), r.want);
    KT_EXPECT_EQ(t, d.len, r.count);
  }
}

// ---- runs ---------------------------------------------------------------------------------------------

void t_converted_runs(struct ktest *t) {
  const ci div_x_zero[] = {{0x00, 0, 0, 10}, {0x01, 0, 0, 0}, {0x3c, 0, 0, 0}, {0x06, 0, 0, 7}};
  const ci mod_x[] = {{0x00, 0, 0, 10}, {0x01, 0, 0, 3}, {0x9c, 0, 0, 0}, {0x16, 0, 0, 0}};
  // A comparison with k = 2^31 stays unsigned.
  const ci top_bit[] = {{0x00, 0, 0, 0x80000001u}, {0x25, 0, 1, 0x80000000u}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}};
  // A is cleared between the store and the load, so the 7 can come back only through M[15], the
  // last slot.
  const ci slots[] = {{0x00, 0, 0, 7}, {0x02, 0, 0, 15}, {0x00, 0, 0, 0}, {0x60, 0, 0, 15}, {0x16, 0, 0, 0}};
  const ci length[] = {{0x80, 0, 0, 0}, {0x16, 0, 0, 0}};
  const ci indirect[] = {{0x01, 0, 0, 12}, {0x48, 0, 0, 0}, {0x16, 0, 0, 0}};
  const ci beyond[] = {{0x28, 0, 0, 2000}, {0x06, 0, 0, 5}};
  const ci beyond_ind[] = {{0x01, 0, 0, 2000}, {0x50, 0, 0, 0}, {0x06, 0, 0, 5}};
  // 40000 does not fit a signed 16-bit offset: squeezed into bpf_insn's off field it would become
  // 40000 - 65536 = -25536. The load must still count as past the end and give 0.
  const ci far_word[] = {{0x20, 0, 0, 40000}, {0x06, 0, 0, 5}};
  const ci ad_proto[] = {{0x28, 0, 0, AD + 0}, {0x16, 0, 0, 0}};
  const ci ad_type[] = {{0x30, 0, 0, AD + 4}, {0x16, 0, 0, 0}};
  const ci ad_vlan_present[] = {{0x30, 0, 0, AD + 48}, {0x16, 0, 0, 0}};
  const ci ad_vlan_proto[] = {{0x28, 0, 0, AD + 60}, {0x16, 0, 0, 0}};
  const ci ad_mark[] = {{0x20, 0, 0, AD + 20}, {0x16, 0, 0, 0}};
  // With no device the load ends the program, and the result is A as it stood, 9, neither 0 nor
  // the 1 of the last instruction.
  const ci ad_ifindex_nodev[] = {{0x00, 0, 0, 9}, {0x20, 0, 0, AD + 8}, {0x06, 0, 0, 1}};
  // X becomes four times the low nibble of byte 14: 0x45 gives 4 * 5 = 20, the IPv4 header length.
  const ci msh[] = {{0xb1, 0, 0, 14}, {0x87, 0, 0, 0}, {0x16, 0, 0, 0}};
  // The true branch has distance 0 and the false one skips an instruction. 2 & 2 is nonzero, so
  // the run falls through to the return of 1; a conversion that swapped the branches would give 2.
  const ci jset_jt0[] = {{0x00, 0, 0, 2}, {0x45, 0, 1, 2}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}};
  const ci jeq_jt0[] = {{0x00, 0, 0, 5}, {0x15, 0, 1, 5}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}};
  const struct {
    const char *what;
    const ci *insns;
    unsigned int len;
    unsigned int want;
  } rows[] = {
      {"div_x_zero", div_x_zero, 4, 0},
      {"mod_x", mod_x, 4, 1},
      {"top_bit", top_bit, 4, 1},
      {"slots", slots, 5, 7},
      {"length", length, 2, 64},
      {"indirect", indirect, 3, 0x0800},
      {"beyond", beyond, 2, 0},
      {"beyond_ind", beyond_ind, 3, 0},
      {"far_word", far_word, 2, 0},
      {"ad_proto", ad_proto, 2, 0x86dd},
      {"ad_type", ad_type, 2, 3},
      {"ad_vlan_present", ad_vlan_present, 2, 1},
      {"ad_vlan_proto", ad_vlan_proto, 2, 0x88a8},
      {"ad_mark", ad_mark, 2, 0x1234},
      {"ad_ifindex_nodev", ad_ifindex_nodev, 3, 9},
      {"msh", msh, 3, 20},
      {"jset_jt0", jset_jt0, 4, 1},
      {"jeq_jt0", jeq_jt0, 4, 1},
  };
  for (auto &r : rows) {
    struct skbuff *skb = frame(0x0800, 17, 53, 0);
    KT_ASSERT_TRUE(t, skb);
    // The metadata disagrees with the bytes: offset 12 holds 0x0800 while protocol says 0x86dd, so
    // ad_proto passes only if it reads the field and brings it to host order.
    skb->protocol = __builtin_bswap16(0x86dd);
    skb->pkttype = 3;
    skb->vlan_tag_present = 1;
    skb->vlan_tpid = __builtin_bswap16(0x88a8);
    skb->mark = 0x1234;
    skb->dev = nullptr;
    unsigned int got = run_on(r.insns, r.len, skb);
    if (got != r.want) KT_FAIL(t, "%s: got %u, want %u", r.what, got, r.want);
    kfree_skb(skb);
  }
}

#if FILTER_FIXTURES
// Programs made by tcpdump on frames that match and frames that do not.
void t_tcpdump_programs(struct ktest *t) {
  const ci udp53[] = {FIXTURE_UDP_PORT_53};
  const ci trim4[] = {FIXTURE_IP_TRIM_4};
  const ci syn[] = {FIXTURE_TCP_SYN};
  const ci arp[] = {FIXTURE_ARP};
  const struct {
    const char *what;
    const ci *insns;
    unsigned int len;
    u16 ethertype;
    u8 proto;
    u16 port;
    u8 flags;
    bool pass;
  } rows[] = {
      {"udp53 match", udp53, ARRAY_SIZE(udp53), 0x0800, 17, 53, 0, true},
      {"udp53 other port", udp53, ARRAY_SIZE(udp53), 0x0800, 17, 54, 0, false},
      {"udp53 tcp", udp53, ARRAY_SIZE(udp53), 0x0800, 6, 53, 0, false},
      {"trim4 ip", trim4, ARRAY_SIZE(trim4), 0x0800, 17, 1, 0, true},
      {"trim4 arp", trim4, ARRAY_SIZE(trim4), 0x0806, 0, 0, 0, false},
      {"syn set", syn, ARRAY_SIZE(syn), 0x0800, 6, 80, 0x02, true},
      {"syn clear", syn, ARRAY_SIZE(syn), 0x0800, 6, 80, 0x10, false},
      {"arp match", arp, ARRAY_SIZE(arp), 0x0806, 0, 0, 0, true},
      {"arp ip", arp, ARRAY_SIZE(arp), 0x0800, 17, 53, 0, false},
  };
  for (auto &r : rows) {
    struct skbuff *skb = frame(r.ethertype, r.proto, r.port, r.flags);
    KT_ASSERT_TRUE(t, skb);
    unsigned int got = run_on(r.insns, r.len, skb);
    // The verdict is a byte count to keep, so matching means nonzero. For trim4 the count itself
    // matters and must be 4.
    if ((got != 0) != r.pass) KT_FAIL(t, "%s: returned %u", r.what, got);
    if (r.insns == trim4 && r.pass) KT_EXPECT_EQ(t, got, 4u);
    kfree_skb(skb);
  }
}
#endif

// ---- a socket's filter ------------------------------------------------------------------------------------

struct socket *test_socket() {
  // Only the sk inside is of use, as a holder for the filter; no data is sent. The caller ends the
  // socket with sock_release.
  struct socket *s;
  return sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &s) ? nullptr : s;
}

// The verdict is the number of bytes to keep, and cap is a lower bound on it: with a verdict of 1,
// cap 0 leaves 1 byte, cap 100 leaves 100, and cap 2000 leaves the 1500-byte packet whole.
void t_trim_and_drop(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  const ci ret1[] = {{0x06, 0, 0, 1}};
  const ci ret0[] = {{0x06, 0, 0, 0}};
  struct bpf_prog *p1, *p0;
  KT_ASSERT_EQ(t, create(ret1, 1, &p1), 0);
  KT_ASSERT_EQ(t, create(ret0, 1, &p0), 0);
  // A successful install takes the program over, so neither p1 nor p0 is destroyed here: p1 goes
  // when p0 replaces it, p0 with the detach.
  KT_ASSERT_EQ(t, sock_filter_install(p1, s->sk), 0);
  const struct {
    unsigned int cap;
    unsigned int len_after;
  } rows[] = {{0, 1}, {2000, 1500}, {100, 100}};
  for (auto &r : rows) {
    struct skbuff *skb = frame(0x0800, 17, 53, 0, 1500);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, r.cap), 0);
    KT_EXPECT_EQ(t, skb->len, r.len_after);
    kfree_skb(skb);
  }
  // A packet from the emergency reserves on a socket not allowed them is
  // refused before the filter and counted as PFMemallocDrop.
  unsigned long *pfmemalloc_drops = &inet_net_defaults(sock_net(s->sk))->mib.ext[TCPEXT_PFMEMALLOCDROP];
  unsigned long drops_before = *pfmemalloc_drops;
  struct skbuff *reserve = frame(0x0800, 17, 53, 0, 1500);
  KT_ASSERT_TRUE(t, reserve);
  reserve->from_reserves = 1;
  KT_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, reserve, 0), -ENOMEM);
  // The installed filter would have cut the packet to 1 byte, so the full length shows that it did
  // not run.
  KT_EXPECT_EQ(t, reserve->len, 1500u);
  KT_EXPECT_EQ(t, *pfmemalloc_drops - drops_before, 1ul);
  kfree_skb(reserve);
  KT_ASSERT_EQ(t, sock_filter_install(p0, s->sk), 0);
  struct skbuff *skb = frame(0x0800, 17, 53, 0, 1500);
  KT_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 0), -EPERM);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, sk_detach_filter(s->sk), 0);
  KT_EXPECT_EQ(t, sk_detach_filter(s->sk), -ENOENT);
  // Replacing p1 and detaching p0 must both give back their charge, or this would not end at 0.
  KT_EXPECT_EQ(t, atomic_read(&s->sk->option_mem), 0);
  sock_release(s);
}

// A packet whose bytes run on into a page: loads past the linear part go
// through the copying routine (a word across the boundary too), the length
// counts both parts, and a trim cuts into the page part.
void t_paged_packet(struct ktest *t) {
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  u8 *bytes = (u8 *)page_address(page);
  // Byte i holds (0x80 + i) mod 256, so a loaded value tells which page offset it came from.
  for (int i = 0; i < 4096; i++) bytes[i] = (u8)(0x80 + i);
  auto paged = [&]() {
    struct skbuff *skb = frame(0x0800, 17, 53, 0, 64);
    if (!skb) return skb;
    skb->data[62] = 0x11, skb->data[63] = 0x22;
    // The fragment needs a page reference of its own, which kfree_skb drops; the test's first one
    // lasts until put_page at the end. The packet is 64 linear bytes plus 1436 in the page, 1500
    // in total.
    get_page(page);
    skb_add_rx_frag(skb, 0, page, 0, 1436, 4096);
    return skb;
  };
  // From 64 on, packet offset n is page offset n - 64. Byte 100 is page byte 36, or 0xa4; the word
  // at 62 joins 0x11 0x22 with page bytes 0x80 0x81; half_ind reads 1000 + 498 = 1498, the last
  // two bytes, 0x1a and 0x1b.
  const ci byte_100[] = {{0x30, 0, 0, 100}, {0x16, 0, 0, 0}};
  const ci word_62[] = {{0x20, 0, 0, 62}, {0x16, 0, 0, 0}};
  const ci half_ind[] = {{0x01, 0, 0, 1000}, {0x48, 0, 0, 498}, {0x16, 0, 0, 0}};
  const ci length[] = {{0x80, 0, 0, 0}, {0x16, 0, 0, 0}};
  const ci past_end[] = {{0x30, 0, 0, 1500}, {0x06, 0, 0, 9}};
  const struct {
    const char *what;
    const ci *insns;
    unsigned int len, want;
  } rows[] = {
      {"byte_100", byte_100, 2, 0x80 + 36},
      {"word_62", word_62, 2, 0x11228081u},
      {"half_ind", half_ind, 3, (u32)(u8)(0x80 + 1434) << 8 | (u8)(0x80 + 1435)},
      {"length", length, 2, 1500},
      {"past_end", past_end, 2, 0},
  };
  for (auto &r : rows) {
    struct skbuff *skb = paged();
    KT_ASSERT_TRUE(t, skb);
    unsigned int got = run_on(r.insns, r.len, skb);
    if (got != r.want) KT_FAIL(t, "%s: got %#x, want %#x", r.what, got, r.want);
    kfree_skb(skb);
  }
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  const ci ret100[] = {{0x06, 0, 0, 100}};
  struct bpf_prog *p;
  KT_ASSERT_EQ(t, create(ret100, 1, &p), 0);
  KT_ASSERT_EQ(t, sock_filter_install(p, s->sk), 0);
  struct skbuff *skb = paged();
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 0), 0);
  KT_EXPECT_EQ(t, skb->len, 100u);
  // The page part is cut (and may then move into the head's tail room).
  KT_EXPECT_LE(t, skb->paged_len, 36u);
  u8 last;
  // skb_copy_bits finds the byte in either part, so the check holds wherever the kept bytes now
  // lie. Packet offset 99 is page offset 35, or 0xa3.
  KT_EXPECT_EQ(t, skb_copy_bits(skb, 99, &last, 1), 0);
  KT_EXPECT_EQ(t, last, (u8)(0x80 + 35));
  kfree_skb(skb);
  sock_release(s);
  put_page(page);
}

// A charge that does not fit is refused and the old filter stays.
void t_option_memory(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  const ci ret1[] = {{0x06, 0, 0, 1}};
  struct bpf_prog *a, *b;
  KT_ASSERT_EQ(t, create(ret1, 1, &a), 0);
  KT_ASSERT_EQ(t, create(ret1, 1, &b), 0);
  KT_ASSERT_EQ(t, sock_filter_install(a, s->sk), 0);
  struct sk_filter *old = s->sk->filter;
  int used = atomic_read(&s->sk->option_mem);
  // The charge is the size of the converted program, whose length is in a->len, not that of the
  // one classic instruction.
  KT_EXPECT_EQ(t, used, (int)bpf_prog_size(a->len));
  // This leaves 8 bytes of the allowance, less than b needs.
  atomic_set(&s->sk->option_mem, sysctl_optmem_max - 8);
  KT_EXPECT_EQ(t, sock_filter_install(b, s->sk), -ENOMEM);
  KT_EXPECT_TRUE(t, s->sk->filter == old);
  // The true count must be back before sock_release, which takes the old filter's charge off
  // again. The refused b still belongs to the test and is destroyed here.
  atomic_set(&s->sk->option_mem, used);
  bpf_prog_destroy(b);
  sock_release(s);
}

// ---- the interpreter --------------------------------------------------------------------------------------

bool page_writable(const void *addr) {
  unsigned int level;
  pte_t *pte = lookup_address((unsigned long)addr, &level);
  return pte && (*pte & _PAGE_RW);
}

void t_entries_and_sealing(struct ktest *t) {
  const ci no_stack[] = {{0x06, 0, 0, 1}};
  const ci slot7[] = {{0x02, 0, 0, 7}, {0x06, 0, 0, 1}};    // 32 bytes of stack
  const ci slot8[] = {{0x02, 0, 0, 8}, {0x06, 0, 0, 1}};    // 36: the 64-byte entry
  const struct {
    const ci *insns;
    unsigned int len;
    unsigned int entry;
  } rows[] = {{no_stack, 1, 0}, {slot7, 2, 0}, {slot8, 2, 1}};
  for (auto &r : rows) {
    struct bpf_prog *prog;
    KT_ASSERT_EQ(t, create(r.insns, r.len, &prog), 0);
    KT_EXPECT_TRUE(t, prog->bpf_func == bpf_interp_run_table[r.entry]);
    KT_EXPECT_FALSE(t, page_writable(prog));
    KT_EXPECT_FALSE(t, page_writable(prog->insnsi));
    bpf_prog_destroy(prog);
  }
  // The index is the depth rounded up to a multiple of 32, divided by 32, less one: 512 gives 16 -
  // 1 = 15, 481 also rounds to 512, and 33 rounds to 64, giving 1.
  KT_EXPECT_EQ(t, bpf_interp_index(512), 15u);
  KT_EXPECT_EQ(t, bpf_interp_index(481), 15u);
  KT_EXPECT_EQ(t, bpf_interp_index(33), 1u);
}

constexpr struct bpf_insn I(u8 code, int dst, int src, s16 off, s32 imm) {
  struct bpf_insn i = {};
  i.code = code, i.dst_reg = (u8)dst, i.src_reg = (u8)src, i.off = off, i.imm = imm;
  return i;
}

// Runs extended instructions directly: R0's low half.
unsigned int run_ext(const struct bpf_insn *insns, unsigned int n) {
  // This program is put together by hand and does not pass the classic checker, so a row must
  // itself end in an exit.
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return 0xdeadbeef;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  prog->len = n;
  // Set before the runtime is selected, because the interpreter entry is chosen by stack depth.
  // Eight bytes cover the one row that uses the stack, at R10 - 8.
  prog->aux->stack_depth = 8;
  int err;
  prog = bpf_prog_select_runtime(prog, &err);
  unsigned int r = bpf_prog_run(prog, nullptr);
  bpf_prog_free(prog);
  return r;
}

void t_instruction_edges(struct ktest *t) {
  constexpr u8 ALU = BPF_ALU, ALU64 = BPF_ALU64, K = BPF_K, X_ = BPF_X;
  const struct bpf_insn exit_ = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  // run_ext returns the low half only; this shift brings the top half into view.
  const struct bpf_insn hi = I(ALU64 | BPF_RSH | K, 0, 0, 0, 32);   // R0 >>= 32
  // R0 = 0x1_0000_0000 by a wide immediate load (which skips both slots).
  const struct bpf_insn wide0 = I(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 0), wide1 = I(0, 0, 0, 0, 1);
  const struct {
    const char *what;
    // Immediates are sign-extended to 64 bits. As an unsigned divisor -1 is the largest value, so
    // 77 / -1 is 0, and 1 > -1 is false for JGT, which falls through to 2, but true for JSGT,
    // which keeps 1. The stored -1 fills 8 bytes, so the word at R10 - 4 is all ones.
    struct bpf_insn p[6];
    // A wide load counts as two instructions.
    unsigned int n;
    // Register shift counts are masked to the operand width: 64 & 63 and 32 & 31 are both 0, so 5
    // stays 5. Turning the low 16 bits of 0x11223344 to big endian gives 0x4433 and drops the
    // rest.
    unsigned int want;
  } rows[] = {
      {"alu32 add -1 clears the top", {wide0, wide1, I(ALU | BPF_ADD | K, 0, 0, 0, -1), hi, exit_}, 5, 0},
      {"alu32 add -1 low half", {wide0, wide1, I(ALU | BPF_ADD | K, 0, 0, 0, -1), exit_}, 4, 0xffffffffu},
      {"alu64 add -1", {wide0, wide1, I(ALU64 | BPF_ADD | K, 0, 0, 0, -1), hi, exit_}, 5, 0},
      {"alu64 add -1 low", {wide0, wide1, I(ALU64 | BPF_ADD | K, 0, 0, 0, -1), exit_}, 4, 0xffffffffu},
      {"alu32 move clears the top", {wide0, wide1, I(ALU | BPF_MOV | X_, 0, 0, 0, 0), hi, exit_}, 5, 0},
      {"alu32 shift by 0 clears the top", {wide0, wide1, I(ALU | BPF_LSH | K, 0, 0, 0, 0), hi, exit_}, 5, 0},
      {"to_le 64 keeps the top", {wide0, wide1, I(ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 64), hi, exit_}, 5, 1},
      {"to_be 16", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 0x11223344), I(ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16), exit_},
       3, 0x4433},
      {"div64 by -1", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 77), I(ALU64 | BPF_DIV | K, 0, 0, 0, -1), exit_}, 3, 0},
      {"shift64 by register 64", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 5), I(ALU64 | BPF_MOV | K, 1, 0, 0, 64),
                                  I(ALU64 | BPF_LSH | X_, 0, 1, 0, 0), exit_}, 4, 5},
      {"shift32 by register 32", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 5), I(ALU64 | BPF_MOV | K, 1, 0, 0, 32),
                                  I(ALU | BPF_LSH | X_, 0, 1, 0, 0), exit_}, 4, 5},
      {"jgt imm -1 unsigned", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 1), I(BPF_JMP | BPF_JGT | K, 0, 0, 1, -1),
                               I(ALU64 | BPF_MOV | K, 0, 0, 0, 2), exit_}, 4, 2},
      {"jsgt imm -1 signed", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 1), I(BPF_JMP | BPF_JSGT | K, 0, 0, 1, -1),
                              I(ALU64 | BPF_MOV | K, 0, 0, 0, 2), exit_}, 4, 1},
      {"store dw -1", {I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, -1), I(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -4, 0),
                       exit_}, 3, 0xffffffffu},
      {"mod64 by zero register keeps", {I(ALU64 | BPF_MOV | K, 0, 0, 0, 9), I(ALU64 | BPF_MOV | K, 1, 0, 0, 0),
                                        I(ALU64 | BPF_MOD | X_, 0, 1, 0, 0), exit_}, 4, 9},
  };
  for (auto &r : rows) {
    unsigned int got = run_ext(r.p, r.n);
    if (got != r.want) KT_FAIL(t, "%s: got %#x, want %#x", r.what, got, r.want);
  }
}

const struct ktest_case filter_cases[] = {
    KTEST_CASE(t_checker_refusals),
    KTEST_CASE(t_descriptor_copy),
    KTEST_CASE(t_converted_runs),
#if FILTER_FIXTURES
    KTEST_CASE(t_tcpdump_programs),
#endif
    KTEST_CASE(t_trim_and_drop),
    KTEST_CASE(t_paged_packet),
    KTEST_CASE(t_option_memory),
    KTEST_CASE(t_entries_and_sealing),
    KTEST_CASE(t_instruction_edges),
};

} // namespace

KTEST_SUITE(socket_filter, filter_cases);
