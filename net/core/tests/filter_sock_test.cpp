// Socket program contexts and helpers: the access table of every socket
// context and pointer view (allowed and refused offsets and sizes by
// attach type), rewritten accesses run on real records (guarded reads of
// non-full sockets, address stores, the IPv6 words of an IPv4 lookup),
// the helpers' argument rules, and the socket-lookup run steering and
// refusing UDP lookups, and the message helpers on a ring of fragments.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netns_bpf.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/ktest.h"
#include "nolvo/nsfs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/user_namespace.h"
#include "nolvo/workqueue.h"

// These tests work on socket program contexts at three levels. The access table asks the verifier
// operations and pointer views about single accesses. The record tests pass short instruction
// arrays to load, which verifies them, and run the result on hand-built sockets and records. The
// helper tests fetch a helper by its number, for many of them through the functions declared here,
// and call it directly, mostly through call and addr. The UDP test attaches a native function as
// the program; it reads steer_target and steer_mode, so both must be set before a lookup, and
// closing the link must be followed by settle.
const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_lookup_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *cg_sock_addr_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog);
const struct helper_proto *sk_reuseport_func_proto(s32 id, const struct bpf_prog *prog);

namespace {

constexpr int R = ACCESS_READ, W = ACCESS_WRITE;

// One row is one question to an access check and the answer it must give. The attach type reaches
// only rows with ops, because the view checks take no program. Rows that expect a refusal leave
// the last two fields at 0 and REG_SCALAR, since neither is compared for them.
struct access_case {
  const char *what;
  const struct bpf_verifier_ops *ops;  // null: the pointer view named by view
  int view;                            // 1 socket, 2 socket-common, 3 TCP, 4 XDP socket
  u32 attach;
  s32 off;
  int size, kind;
  bool ok;
  s32 field_size;  // checked when ok and non-zero
  // Compared on every row that is expected to be allowed and is allowed. REG_SCALAR is also what
  // the info starts with, so a check that leaves the type alone matches it, while rows for sockets
  // and packet pointers need the check to set it.
  enum bpf_reg_type reg;
};

// Rows often come in pairs that differ in one property, so keep both halves. At attach 9 an 8-byte
// write is refused at offset 12 and allowed at 16, the one of the two that is a multiple of 8. The
// field size is that of the whole field, not of the access: a 2-byte read of the sock_addr port at
// 24 must report 4, whereas the socket view's port at 48 reports 2 for a 2-byte read and 4 for a
// 4-byte one.
const access_case access_cases[] = {
    {"sock_addr bind4 reads addr_ip4", &cg_sock_addr_verifier_ops, 0, 8, 4, 4, R, true, 4, REG_SCALAR},
    {"sock_addr bind4 writes addr_ip4", &cg_sock_addr_verifier_ops, 0, 8, 4, 4, W, true, 4, REG_SCALAR},
    {"sock_addr bind4 refused addr_ip6", &cg_sock_addr_verifier_ops, 0, 8, 8, 4, R, false, 0, REG_SCALAR},
    {"sock_addr sendmsg4 writes send_src_ip4", &cg_sock_addr_verifier_ops, 0, 14, 40, 4, W, true, 4, REG_SCALAR},
    {"sock_addr connect4 refused send_src_ip4", &cg_sock_addr_verifier_ops, 0, 10, 40, 4, R, false, 0, REG_SCALAR},
    {"sock_addr bind6 8-byte write at 12", &cg_sock_addr_verifier_ops, 0, 9, 12, 8, W, false, 0, REG_SCALAR},
    {"sock_addr bind6 8-byte write at 16", &cg_sock_addr_verifier_ops, 0, 9, 16, 8, W, true, 8, REG_SCALAR},
    {"sock_addr narrow port read", &cg_sock_addr_verifier_ops, 0, 10, 24, 2, R, true, 4, REG_SCALAR},
    {"sock_addr 2-byte port write", &cg_sock_addr_verifier_ops, 0, 10, 24, 2, W, false, 0, REG_SCALAR},
    {"sock_addr family narrow", &cg_sock_addr_verifier_ops, 0, 10, 0, 2, R, false, 0, REG_SCALAR},
    {"sock_addr family write", &cg_sock_addr_verifier_ops, 0, 10, 0, 4, W, false, 0, REG_SCALAR},
    {"sock_addr sock_ref", &cg_sock_addr_verifier_ops, 0, 10, 64, 8, R, true, 8, REG_SOCK},
    {"sock_addr beyond", &cg_sock_addr_verifier_ops, 0, 10, 72, 4, R, false, 0, REG_SCALAR},
    {"sock post_bind4 own_ip4", &cg_sock_verifier_ops, 0, 12, 24, 4, R, true, 4, REG_SCALAR},
    {"sock post_bind4 own_port", &cg_sock_verifier_ops, 0, 12, 44, 4, R, true, 4, REG_SCALAR},
    {"sock post_bind4 own_ip6", &cg_sock_verifier_ops, 0, 12, 28, 4, R, false, 0, REG_SCALAR},
    {"sock create writes mark", &cg_sock_verifier_ops, 0, 2, 16, 4, W, true, 4, REG_SCALAR},
    {"sock post_bind4 writes mark", &cg_sock_verifier_ops, 0, 12, 16, 4, W, false, 0, REG_SCALAR},
    {"sock create family write", &cg_sock_verifier_ops, 0, 2, 4, 4, W, false, 0, REG_SCALAR},
    {"sock family at its second byte", &cg_sock_verifier_ops, 0, 2, 5, 1, R, false, 0, REG_SCALAR},
    {"sock view bytes 50-51", nullptr, 1, 0, 50, 2, R, false, 0, REG_SCALAR},
    {"sock view byte 51", nullptr, 1, 0, 51, 1, R, false, 0, REG_SCALAR},
    {"sock view port 2 bytes", nullptr, 1, 0, 48, 2, R, true, 2, REG_SCALAR},
    {"sock view port 4 bytes", nullptr, 1, 0, 48, 4, R, true, 4, REG_SCALAR},
    {"sock view write", nullptr, 1, 0, 16, 4, W, false, 0, REG_SCALAR},
    {"sock view mark narrow", nullptr, 1, 0, 16, 2, R, false, 0, REG_SCALAR},
    {"sock view beyond", nullptr, 1, 0, 80, 4, R, false, 0, REG_SCALAR},
    {"sock-common view type", nullptr, 2, 0, 8, 4, R, false, 0, REG_SCALAR},
    {"sock-common view family", nullptr, 2, 0, 4, 4, R, true, 4, REG_SCALAR},
    {"tcp view bytes_received 8", nullptr, 3, 0, 80, 8, R, true, 8, REG_SCALAR},
    {"tcp view inside bytes_received", nullptr, 3, 0, 84, 4, R, false, 0, REG_SCALAR},
    {"tcp view cwnd narrow", nullptr, 3, 0, 0, 2, R, false, 0, REG_SCALAR},
    {"tcp view last field", nullptr, 3, 0, 108, 4, R, true, 4, REG_SCALAR},
    {"tcp view beyond", nullptr, 3, 0, 112, 4, R, false, 0, REG_SCALAR},
    {"xdp view queue", nullptr, 4, 0, 0, 4, R, true, 4, REG_SCALAR},
    {"xdp view narrow", nullptr, 4, 0, 0, 2, R, false, 0, REG_SCALAR},
    {"sock_ops reply write", &sock_ops_verifier_ops, 0, 0, 4, 4, W, true, 4, REG_SCALAR},
    {"sock_ops args write", &sock_ops_verifier_ops, 0, 0, 8, 4, W, false, 0, REG_SCALAR},
    {"sock_ops tx_hash write", &sock_ops_verifier_ops, 0, 0, 164, 4, W, true, 4, REG_SCALAR},
    {"sock_ops bytes_acked 8", &sock_ops_verifier_ops, 0, 0, 176, 8, R, true, 8, REG_SCALAR},
    {"sock_ops bytes_acked 4", &sock_ops_verifier_ops, 0, 0, 176, 4, R, false, 0, REG_SCALAR},
    {"sock_ops inside sock_ref", &sock_ops_verifier_ops, 0, 0, 188, 4, R, false, 0, REG_SCALAR},
    {"sock_ops sock_ref", &sock_ops_verifier_ops, 0, 0, 184, 8, R, true, 8, REG_SOCK_OR_NULL},
    {"sock_ops pkt_start", &sock_ops_verifier_ops, 0, 0, 192, 8, R, true, 8, REG_PKT},
    {"sock_ops tcp flags narrow", &sock_ops_verifier_ops, 0, 0, 212, 1, R, true, 4, REG_SCALAR},
    {"sock_ops cwnd narrow", &sock_ops_verifier_ops, 0, 0, 76, 2, R, false, 0, REG_SCALAR},
    {"sock_ops beyond", &sock_ops_verifier_ops, 0, 0, 216, 4, R, false, 0, REG_SCALAR},
    {"msg write", &sk_msg_verifier_ops, 0, 0, 68, 4, W, false, 0, REG_SCALAR},
    {"msg data", &sk_msg_verifier_ops, 0, 0, 0, 8, R, true, 8, REG_PKT},
    {"msg data_end", &sk_msg_verifier_ops, 0, 0, 8, 8, R, true, 8, REG_PKT_END},
    {"msg size", &sk_msg_verifier_ops, 0, 0, 68, 4, R, true, 4, REG_SCALAR},
    {"msg size narrow", &sk_msg_verifier_ops, 0, 0, 68, 2, R, false, 0, REG_SCALAR},
    {"reuseport protocol 1 byte", &sk_reuseport_verifier_ops, 0, 0, 20, 1, R, false, 0, REG_SCALAR},
    {"reuseport protocol 2 bytes", &sk_reuseport_verifier_ops, 0, 0, 20, 2, R, true, 4, REG_SCALAR},
    {"reuseport hash narrow", &sk_reuseport_verifier_ops, 0, 0, 32, 2, R, false, 0, REG_SCALAR},
    {"reuseport bind_inany narrow", &sk_reuseport_verifier_ops, 0, 0, 28, 1, R, true, 4, REG_SCALAR},
    {"reuseport beyond", &sk_reuseport_verifier_ops, 0, 0, 36, 4, R, false, 0, REG_SCALAR},
    {"lookup sock_ref", &sk_lookup_verifier_ops, 0, 0, 0, 8, R, true, 8, REG_SOCK_OR_NULL},
    {"lookup sock_ref 4 bytes", &sk_lookup_verifier_ops, 0, 0, 0, 4, R, false, 0, REG_SCALAR},
    {"lookup 4-7", &sk_lookup_verifier_ops, 0, 0, 4, 4, R, false, 0, REG_SCALAR},
    {"lookup port narrow", &sk_lookup_verifier_ops, 0, 0, 60, 2, R, true, 4, REG_SCALAR},
    {"lookup write", &sk_lookup_verifier_ops, 0, 0, 60, 4, W, false, 0, REG_SCALAR},
    {"lookup misaligned", &sk_lookup_verifier_ops, 0, 0, 62, 4, R, false, 0, REG_SCALAR},
};

void access_table(struct ktest *t) {
  // Static storage starts out zeroed and keeps the record off the stack. The rows share it, and
  // the loop sets expected_attach anew for each of them.
  static struct bpf_prog prog;
  for (const access_case &c : access_cases) {
    prog.expected_attach = c.attach;
    // Built afresh for each row, so a register type or field size reported for one access cannot
    // make the next row pass.
    struct ctx_access_info info = {REG_SCALAR, 0, nullptr};
    bool ok;
    if (c.ops) {
      ok = c.ops->ctx_access_ok(c.off, c.size, c.kind, &prog, &info);
    } else {
      // A row with null ops and a view other than 1, 2 or 3 falls through to the XDP check, so a
      // further view needs its own branch here.
      ok = c.view == 1   ? bpf_sock_view_check(c.off, c.size, c.kind, &info)
           : c.view == 2 ? bpf_sock_common_view_check(c.off, c.size, c.kind, &info)
           : c.view == 3 ? bpf_tcp_view_check(c.off, c.size, c.kind, &info)
                         : bpf_xdp_sock_view_check(c.off, c.size, c.kind, &info);
    }
    // The message gives the answer of the check, not the expected one: "refused" means that the
    // row wanted the access allowed.
    if (ok != c.ok) KT_FAIL(t, "%s: %s", c.what, ok ? "allowed" : "refused");
    // Size and type are compared only when the access was both expected and allowed; after a
    // refusal the info carries no answer to compare.
    if (ok && c.ok && c.field_size && info.ctx_field_size != c.field_size)
      KT_FAIL(t, "%s: field size %d", c.what, info.ctx_field_size);
    if (ok && c.ok && info.reg_type != c.reg) KT_FAIL(t, "%s: register type %u", c.what, (unsigned)info.reg_type);
  }
}

// ---- rewritten programs run on records ----------------------------------------------------------------

constexpr struct bpf_insn I(u8 code, int dst, int src, s16 off, s32 imm) {
  // The operand order is code, destination, source, offset, immediate. I(STXW, 1, 2, 24, 0)
  // therefore stores register 2 at the address in register 1 plus 24, and I(LDXW, 0, 1, 76, 0)
  // loads register 0 from register 1 plus 76. Register 1 holds the context on entry and register 0
  // the result at exit.
  struct bpf_insn i = {};
  i.code = code, i.dst_reg = (u8)dst, i.src_reg = (u8)src, i.off = off, i.imm = imm;
  return i;
}
// Each constant is a whole opcode byte, made by joining the class with a mode and a width, or with
// an operation and an operand source. Opcodes needed only once or twice are spelled out where they
// are used.
constexpr u8 LDXW = BPF_LDX | BPF_MEM | BPF_W, LDXH = BPF_LDX | BPF_MEM | BPF_H, LDXB = BPF_LDX | BPF_MEM | BPF_B,
             LDXDW = BPF_LDX | BPF_MEM | BPF_DW, STXW = BPF_STX | BPF_MEM | BPF_W,
             STXDW = BPF_STX | BPF_MEM | BPF_DW, MOV64X = BPF_ALU64 | BPF_MOV | BPF_X,
             MOV64K = BPF_ALU64 | BPF_MOV | BPF_K, EXIT = BPF_JMP | BPF_EXIT;

// Verifies the program with the type's operations and attach type and makes it runnable; null when
// refused.  The program carries no type, so the checks of return values leave it free to return what
// it read.
struct bpf_prog *load(struct ktest *t, const struct bpf_insn *insns, u32 n, u32 type, u32 attach,
                      const struct bpf_verifier_ops *ops) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return nullptr;
  // The length counts instruction slots. A 64-bit immediate load takes two of them, so the wide
  // program in sock_addr_stores, with four operations, is passed as 5.
  prog->len = n;
  (void)type;
  // This has to be set before verification, because the access checks depend on it: the table
  // allows a mark write at attach 2 and refuses the same write at attach 12.
  prog->expected_attach = attach;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  struct verify_attr attr = {};
  // The program goes in by address, so everything after this call must use prog as it stands then
  // and not a pointer saved earlier.
  int err = verify_program(&prog, &attr, ops);
  if (err) {
    KT_FAIL(t, "program of type %u refused: %d", type, err);
    // A refused program still belongs to this function and is freed here. One that is returned
    // belongs to the caller, which ends it with bpf_prog_free.
    bpf_prog_free_memory(prog);
    return nullptr;
  }
  prog = bpf_prog_select_runtime(prog, &err);
  if (err) {
    KT_FAIL(t, "no runtime: %d", err);
    return nullptr;
  }
  return prog;
}

// Gives a zeroed TCP socket with just the state, family, protocol and type filled in. It is bound
// to nothing and counted nowhere, so the tests change its fields freely and end it with a plain
// kfree, not with a socket release. Null means that the allocation failed.
struct tcp_sock *fake_tcp_sock(u8 state) {
  auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
  if (!tp) return nullptr;
  // This cast, like those in the callers, relies on the generic socket lying at the very start of
  // the TCP socket.
  struct sock *sk = (struct sock *)tp;
  sk->common.state = state;
  sk->common.family = 2;
  sk->protocol = 6;
  sk->type = 1;
  return tp;
}

// Runs the same three programs twice on one record, first with is_fullsock set and then with it
// clear, so the only difference between the rounds is whether the socket's own fields may be
// touched.
void sock_ops_guarded_reads(struct ktest *t) {
  struct tcp_sock *tp = fake_tcp_sock(TCP_ESTABLISHED);
  KT_ASSERT_TRUE(t, tp != nullptr);
  tp->snd_cwnd = 77;
  struct sock *sk = (struct sock *)tp;
  // cong_window read into the context register itself, then sock_ref into another register.
  const struct bpf_insn cwnd_same[] = {I(MOV64X, 6, 1, 0, 0), I(LDXW, 1, 1, 76, 0), I(MOV64X, 0, 1, 0, 0),
                                       I(EXIT, 0, 0, 0, 0)};
  // Turns the pointer into a result of 1 or 0: register 0 is set to 1, and the jump skips the next
  // instruction when register 2 is not zero. With a null pointer the jump is not taken and
  // register 0 becomes 0.
  const struct bpf_insn ref[] = {I(LDXDW, 2, 1, 184, 0), I(MOV64K, 0, 0, 0, 1),
                                 I(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 1, 0), I(MOV64K, 0, 0, 0, 0), I(EXIT, 0, 0, 0, 0)};
  const struct bpf_insn hash[] = {I(MOV64K, 2, 0, 0, 0x5151), I(STXW, 1, 2, 164, 0), I(MOV64K, 0, 0, 0, 1),
                                  I(EXIT, 0, 0, 0, 0)};
  // The 13 serves only the failure message, as load does not store the type. What makes this a
  // sock_ops program is the operations passed last.
  struct bpf_prog *p1 = load(t, cwnd_same, 4, 13, 0, &sock_ops_verifier_ops);
  struct bpf_prog *p2 = load(t, ref, 5, 13, 0, &sock_ops_verifier_ops);
  struct bpf_prog *p3 = load(t, hash, 4, 13, 0, &sock_ops_verifier_ops);
  if (p1 && p2 && p3) {
    struct tcp_event_record rec = {};
    rec.sk = sk;
    rec.is_fullsock = 1;
    KT_EXPECT_EQ(t, bpf_prog_run(p1, &rec), 77u);
    KT_EXPECT_EQ(t, bpf_prog_run(p2, &rec), 1u);
    KT_EXPECT_EQ(t, bpf_prog_run(p3, &rec), 1u);
    // The hash is looked up in the socket and not in the record, which shows that the context
    // store was redirected to the structure the record points at.
    KT_EXPECT_EQ(t, sk->tx_hash, 0x5151u);
    // A request or time-wait socket: reads give 0, the hash store does nothing.
    rec.is_fullsock = 0;
    // A value other than the 0x5151 the program stores, so a store that still went through would
    // show in the last check.
    sk->tx_hash = 9;
    // The second round starts with this field at zero, whatever the first runs left in it.
    rec.scratch = 0;
    KT_EXPECT_EQ(t, bpf_prog_run(p1, &rec), 0u);
    KT_EXPECT_EQ(t, bpf_prog_run(p2, &rec), 0u);
    KT_EXPECT_EQ(t, bpf_prog_run(p3, &rec), 1u);
    KT_EXPECT_EQ(t, sk->tx_hash, 9u);
  }
  if (p1) bpf_prog_free(p1);
  if (p2) bpf_prog_free(p2);
  if (p3) bpf_prog_free(p3);
  kfree(tp);
}

// The context of these programs is the socket itself, with no record around it, so the fake socket
// is passed straight to bpf_prog_run.
void sock_view_reads(struct ktest *t) {
  struct tcp_sock *tp = fake_tcp_sock(TCP_ESTABLISHED);
  KT_ASSERT_TRUE(t, tp != nullptr);
  struct sock *sk = (struct sock *)tp;
  sk->common.dest_port = (__be16)__builtin_bswap16(8080);
  // Type 9 at socket creation: rxq_binding, the peer port as two bytes, the mark written.
  const struct bpf_insn rxq[] = {I(LDXW, 0, 1, 76, 0), I(EXIT, 0, 0, 0, 0)};
  // A load of two bytes takes the port as it lies in memory, in network order. Port 8080 is
  // 0x1f90, so on a little-endian machine the program returns 0x901f, and the expected value is
  // swapped in the same way.
  const struct bpf_insn port[] = {I(LDXH, 0, 1, 48, 0), I(EXIT, 0, 0, 0, 0)};
  // Writes the mark and then reads one byte at offset 4, the first byte of the family field. The
  // result is 2, the family fake_tcp_sock sets. The access table refuses the same one-byte read at
  // offset 5.
  const struct bpf_insn mark[] = {I(MOV64K, 2, 0, 0, 0x77), I(STXW, 1, 2, 16, 0), I(LDXB, 0, 1, 4, 0),
                                  I(EXIT, 0, 0, 0, 0)};
  struct bpf_prog *p1 = load(t, rxq, 2, 9, 2, &cg_sock_verifier_ops);
  struct bpf_prog *p2 = load(t, port, 2, 9, 2, &cg_sock_verifier_ops);
  struct bpf_prog *p3 = load(t, mark, 4, 9, 2, &cg_sock_verifier_ops);
  // The fake socket is zeroed, yet all ones are expected. A plain copy of a stored field would
  // give 0, so this checks that the read translates the missing binding.
  if (p1) KT_EXPECT_EQ(t, bpf_prog_run(p1, sk), 0xffffffffu);
  if (p2) KT_EXPECT_EQ(t, bpf_prog_run(p2, sk), (unsigned)__builtin_bswap16(8080));
  if (p3) {
    KT_EXPECT_EQ(t, bpf_prog_run(p3, sk), 2u);
    KT_EXPECT_EQ(t, sk->mark, 0x77u);
  }
  if (p1) bpf_prog_free(p1);
  if (p2) bpf_prog_free(p2);
  if (p3) bpf_prog_free(p3);
  kfree(tp);
}

// The record holds only pointers: a program's store to an address field has to land in the
// sockaddr behind uaddr. That is why the checks look at sin and sin6 and not at the record.
void sock_addr_stores(struct ktest *t) {
  struct tcp_sock *tp = fake_tcp_sock(TCP_CLOSE);
  KT_ASSERT_TRUE(t, tp != nullptr);
  // IPv4 connect: a 4-byte port store keeps the low 16 bits; the register borrowed survives.
  const struct bpf_insn port[] = {I(MOV64K, 9, 0, 0, 1234), I(MOV64K, 2, 0, 0, 0x12345678), I(STXW, 1, 2, 24, 0),
                                  I(MOV64X, 0, 9, 0, 0), I(EXIT, 0, 0, 0, 0)};
  struct bpf_prog *p1 = load(t, port, 5, 18, 10, &cg_sock_addr_verifier_ops);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  struct bpf_sock_addr_kern rec = {};
  rec.sk = (struct sock *)tp;
  rec.uaddr = (struct sockaddr *)&sin;
  if (p1) {
    KT_EXPECT_EQ(t, bpf_prog_run(p1, &rec), 1234u);
    // Of 0x12345678 the low half 0x5678 arrives, and it arrives without a byte swap, since the
    // program is expected to supply the port in network order. The result 1234 above came through
    // register 9, so the rewritten store must have left that register as it was.
    KT_EXPECT_EQ(t, (u32)sin.sin_port, 0x5678u);
    bpf_prog_free(p1);
  }
  // IPv6 bind: an 8-byte store at 16 writes the address's last two words.
  const struct bpf_insn wide[] = {I(BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, 0x11111111), I(0, 0, 0, 0, 0x22222222),
                                  I(STXDW, 1, 2, 16, 0), I(MOV64K, 0, 0, 0, 1), I(EXIT, 0, 0, 0, 0)};
  struct bpf_prog *p2 = load(t, wide, 5, 18, 9, &cg_sock_addr_verifier_ops);
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  // The record is reused with only the address exchanged, so the family now comes from sin6 and
  // the socket behind it stays the same.
  rec.uaddr = (struct sockaddr *)&sin6;
  if (p2) {
    KT_EXPECT_EQ(t, bpf_prog_run(p2, &rec), 1u);
    KT_EXPECT_EQ(t, sin6.sin6_addr.s6_addr32[0], 0u);
    // The address field starts at context offset 8, so offset 16 is its third word. The
    // immediate's low half 0x11111111 goes to word 2 and the high half 0x22222222 to word 3, while
    // word 0 must stay untouched.
    KT_EXPECT_EQ(t, sin6.sin6_addr.s6_addr32[2], 0x11111111u);
    KT_EXPECT_EQ(t, sin6.sin6_addr.s6_addr32[3], 0x22222222u);
    bpf_prog_free(p2);
  }
  kfree(tp);
}

// The first program joins one word of each IPv6 address with OR, so a single result tests both
// reads. The first run has null address pointers, which the rewritten reads must turn into 0
// without following them.
void sk_lookup_fields(struct ktest *t) {
  const struct bpf_insn ip6[] = {I(LDXW, 0, 1, 20, 0), I(LDXW, 2, 1, 56, 0), I(BPF_ALU64 | BPF_OR | BPF_X, 0, 2, 0, 0),
                                 I(EXIT, 0, 0, 0, 0)};
  const struct bpf_insn port[] = {I(LDXH, 0, 1, 60, 0), I(EXIT, 0, 0, 0, 0)};
  struct bpf_prog *p1 = load(t, ip6, 4, 30, 36, &sk_lookup_verifier_ops);
  struct bpf_prog *p2 = load(t, port, 2, 30, 36, &sk_lookup_verifier_ops);
  struct sk_lookup_record rec = {};
  rec.family = 2;
  rec.protocol = 17;
  rec.dport = 53;
  if (p1) KT_EXPECT_EQ(t, bpf_prog_run(p1, &rec), 0u);  // no IPv6 addresses for an IPv4 lookup
  // The record keeps this port in host order, so 53 is read back as 53 with no swap, unlike the
  // peer port of the socket view.
  if (p2) KT_EXPECT_EQ(t, bpf_prog_run(p2, &rec), 53u);
  u8 a6[16] = {}, b6[16] = {};
  a6[0] = 0x20;
  b6[15] = 1;
  rec.v6_saddr = a6;
  rec.v6_daddr = b6;
  // The byte 0x20 at the start of the source gives the word 0x00000020 on a little-endian machine,
  // and the 1 at the end of the destination gives 0x01000000. Joined they are 0x01000020, so a
  // wrong word on either side changes the result.
  if (p1) KT_EXPECT_EQ(t, bpf_prog_run(p1, &rec), 0x01000020u);
  if (p1) bpf_prog_free(p1);
  if (p2) bpf_prog_free(p2);
}

// A port-reuse program sees the hash, the packet length and the group's
// wildcard flag; passing without a choice leaves it to the hash, anything
// else refuses the packet.
void reuseport_prog_run(struct ktest *t) {
  constexpr u8 JNE = BPF_JMP | BPF_JNE | BPF_K;
  // Sets the result to 0 and raises it to 1 only if the hash is 0x1234; otherwise the jump skips
  // that one instruction.
  const struct bpf_insn by_hash[] = {I(LDXW, 2, 1, 32, 0), I(MOV64K, 0, 0, 0, 0), I(JNE, 2, 0, 1, 0x1234),
                                     I(MOV64K, 0, 0, 0, 1), I(EXIT, 0, 0, 0, 0)};
  // Passes only if both conditions hold. A length other than 28 skips the next two instructions
  // and a flag other than 1 skips one, so either way the final move to 1 is missed and the result
  // stays 0.
  const struct bpf_insn by_packet[] = {I(LDXW, 2, 1, 16, 0), I(LDXB, 3, 1, 28, 0), I(MOV64K, 0, 0, 0, 0),
                                       I(JNE, 2, 0, 2, 28),  I(JNE, 3, 0, 1, 1),    I(MOV64K, 0, 0, 0, 1),
                                       I(EXIT, 0, 0, 0, 0)};
  struct bpf_prog *p1 = load(t, by_hash, 5, 21, 0, &sk_reuseport_verifier_ops);
  struct bpf_prog *p2 = load(t, by_packet, 7, 21, 0, &sk_reuseport_verifier_ops);
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  static struct sock_reuseport_group g;
  struct tcp_sock *tp = fake_tcp_sock(TCP_CLOSE);
  if (p1 && p2 && skb && tp) {
    // Makes the packet 28 bytes long, the length by_packet compares with. Changing one of the two
    // numbers means changing the other.
    skb_put_zero(skb, 28);
    g.bind_any = 1;
    struct sock *sk = (struct sock *)tp;
    // The answer has three forms: a socket when one was chosen, null when the program passed
    // without choosing, and an error pointer when it returned 0. Null is therefore not a refusal
    // here.
    KT_EXPECT_TRUE(t, reuseport_select_by_prog(&g, sk, p1, skb, 0x1234) == nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(reuseport_select_by_prog(&g, sk, p1, skb, 0x9999)), -ECONNREFUSED);
    KT_EXPECT_TRUE(t, reuseport_select_by_prog(&g, sk, p2, skb, 0) == nullptr);
    g.bind_any = 0;
    KT_EXPECT_EQ(t, PTR_ERR(reuseport_select_by_prog(&g, sk, p2, skb, 0)), -ECONNREFUSED);
  } else {
    KT_FAIL(t, "no programs or packet");
  }
  if (skb) kfree_skb(skb);
  if (p1) bpf_prog_free(p1);
  if (p2) bpf_prog_free(p2);
  // Needs no check, because kfree accepts null; the other pointers are tested before they are
  // released.
  kfree(tp);
}

// ---- helpers --------------------------------------------------------------------------------------

u64 call(const struct helper_proto *p, u64 a, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0) {
  // A helper that is not offered yields -1000, a result none of the tests expects. The comparison
  // then fails and the run goes on, where a call through null would crash it.
  return p ? p->func(a, b, c, d, e) : (u64)-1000;
}
// Helper arguments are five 64-bit words, so a pointer is first turned into an integer of its own
// width and then widened.
u64 addr(const void *p) { return (u64)(unsigned long)p; }

void sock_ops_helpers(struct ktest *t) {
  static struct bpf_prog prog;
  struct tcp_sock *tp = fake_tcp_sock(TCP_ESTABLISHED);
  KT_ASSERT_TRUE(t, tp != nullptr);
  struct tcp_event_record rec = {};
  rec.sk = (struct sock *)tp;
  rec.is_fullsock = 1;
  const struct helper_proto *flags = sock_ops_func_proto(59, &prog), *set = sock_ops_func_proto(49, &prog),
                            *get = sock_ops_func_proto(57, &prog);
  // The helper keeps the bits it knows and returns the rest. 0x1ff splits into 0x7f, which is
  // stored in the socket, and 0x180, which comes back.
  KT_EXPECT_EQ(t, (s64)call(flags, addr(&rec), 0x1ff), 0x180);
  KT_EXPECT_EQ(t, tp->sock_ops_cb_flags, 0x7f);
  int v = 0;
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 5, addr(&v), 4), -EINVAL);  // interval 0
  v = 32767;
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 5, addr(&v), 4), 0);
  // The interval is stored in a finer unit than it is given in: 32767 becomes 3276700, a factor of
  // 100.
  KT_EXPECT_EQ(t, tp->keepalive_intvl, 3276700u);
  v = 1000;
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 1, 7, addr(&v), 4), 0);
  // A small request is raised and not stored as given: 1000 ends up as 4480.
  KT_EXPECT_EQ(t, ((struct sock *)tp)->send_buf, 4480);
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 1, 7, addr(&v), 2), -EINVAL);  // the size
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 9999, addr(&v), 4), -EINVAL);
  // Filled with non-zero values so that the later check can tell a cleared buffer from one the
  // failed call never touched.
  u32 out[2] = {7, 7};
  KT_EXPECT_EQ(t, (s64)call(get, addr(&rec), 6, 9999, addr(out), 8), -EINVAL);
  KT_EXPECT_EQ(t, out[0] | out[1], 0u);  // zero-filled
  rec.is_fullsock = 0;
  KT_EXPECT_EQ(t, (s64)call(flags, addr(&rec), 1), -EINVAL);
  // The same option with a valid value and size worked above, so the refusal can only come from
  // the cleared is_fullsock.
  KT_EXPECT_EQ(t, (s64)call(set, addr(&rec), 6, 5, addr(&v), 4), -EINVAL);
  kfree(tp);
}

// Checks the rules one at a time: before each refused call one property of a socket is wrong, and
// it is put right before the next. The order matters from the first success on, because the record
// then holds a choice and the later calls depend on it.
void sk_assign_rules(struct ktest *t) {
  static struct bpf_prog prog;
  const struct helper_proto *assign = sk_lookup_func_proto(124, &prog);
  struct tcp_sock *udp = fake_tcp_sock(TCP_CLOSE), *other = fake_tcp_sock(TCP_CLOSE), *v6 = fake_tcp_sock(TCP_CLOSE);
  KT_ASSERT_TRUE(t, udp && other && v6);
  struct sock *a = (struct sock *)udp, *b = (struct sock *)other, *c = (struct sock *)v6;
  a->protocol = b->protocol = c->protocol = 17;
  c->common.family = 10;
  // Only b and c get the flag. Socket a stays without it and exists just for the refusal of
  // sockets that are not reference-free.
  sock_set_flag(b, sk_flag::rcu_free);
  sock_set_flag(c, sk_flag::rcu_free);
  struct sk_lookup_record rec = {};
  rec.family = 2;
  rec.protocol = 17;
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(b), 4), -EINVAL);       // unknown flag
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(a), 0), -ESOCKTNOSUPPORT);  // not reference-free
  b->common.state = TCP_ESTABLISHED;
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(b), 0), -ESOCKTNOSUPPORT);  // connected
  b->common.state = TCP_CLOSE;
  b->protocol = 6;
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(b), 0), -EPROTOTYPE);
  b->protocol = 17;
  c->common.ipv6_only = 1;
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(c), 0), -EAFNOSUPPORT);
  c->common.ipv6_only = 0;
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(c), 0), 0);  // an IPv6 socket also serves IPv4
  KT_EXPECT_TRUE(t, rec.selected_sk == c);
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(b), 0), -EEXIST);
  // The 3 combines two flags: 1 allows an earlier choice to be replaced, and 2 sets no_reuseport.
  // Without the first, the call above got -EEXIST for the same socket.
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), addr(b), 3), 0);
  KT_EXPECT_TRUE(t, rec.selected_sk == b && rec.no_reuseport);
  KT_EXPECT_EQ(t, (s64)call(assign, addr(&rec), 0, 1), 0);  // null clears the choice
  KT_EXPECT_TRUE(t, rec.selected_sk == nullptr);
  kfree(udp);
  kfree(other);
  kfree(v6);
}

// ---- the socket-lookup run in the UDP lookup ---------------------------------------------------------

struct sock *steer_target;
// A global, because a program receives nothing but its context. A test sets it before the lookup
// it should affect.
int steer_mode;  // 0 select steer_target, 1 drop, 2 pass without a choice

// Stands in for compiled instructions: it has the calling convention of a program and ignores the
// instruction pointer. A return of 0 refuses the lookup and 1 lets it go on, with the socket
// assigned before, if there is one.
BPF_RUN_CC unsigned int steering_prog(const void *ctx, const struct bpf_insn *) {
  static struct bpf_prog prog;
  if (steer_mode == 1) return 0;
  // The result of the assignment is ignored. Should it fail, no socket is chosen and the lookup
  // falls back to the tables, which the comparison with the chosen socket would catch.
  if (steer_mode == 0) sk_lookup_func_proto(124, &prog)->func((u64)(unsigned long)ctx, addr(steer_target), 0, 0, 0);
  return 1;
}

// Closing a descriptor only schedules the final release of its file. This runs the pending task
// work, then the delayed file releases, and last the work items that such releases may have
// queued, so that effects of a close are complete on return.
void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

// Callback for open_related_ns. It answers with the namespace it was given, so the descriptor
// refers to init_net itself, and it takes the reference that the opened file will hold.
struct namespace_header *take_net(struct namespace_header *ns) {
  get_net(container_of(ns, struct net_namespace, ns));
  return ns;
}

// The address is expected in network order and the port in host order, because only the port is
// swapped here. An address of 0 binds to all local addresses.
int bind_udp(struct socket *sock, __be32 a, u16 port) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = a;
  sin.sin_port = (__be16)__builtin_bswap16(port);
  return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

void udp_lookup_steered(struct ktest *t) {
  struct socket *bound = nullptr, *chosen = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &bound), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &chosen), 0);
  const __be32 lo = (__be32)__builtin_bswap32(0x7f000001), peer = (__be32)__builtin_bswap32(0x7f000002);
  KT_ASSERT_EQ(t, bind_udp(bound, 0, 47001), 0);
  KT_ASSERT_EQ(t, bind_udp(chosen, 0, 47002), 0);
  // Fixes everything but the destination port, so the results below differ only by port and by
  // what the program decides.
  auto lookup = [&](u16 port) {
    return __udp4_lib_lookup(&init_net, peer, (__be16)__builtin_bswap16(999), lo, (__be16)__builtin_bswap16(port), 1,
                             0, &udp_table, nullptr);
  };
  KT_EXPECT_TRUE(t, lookup(47001) == bound->sk);

  // Room for one instruction that is never filled in, since bpf_func is pointed at the native
  // function and load is not involved. Type and attach type must therefore be set by hand.
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = 30;
  prog->expected_attach = ATTACH_SK_LOOKUP;
  prog->bpf_func = steering_prog;
  int netfd = open_related_ns(&init_net.ns, take_net);
  KT_ASSERT_GE(t, netfd, 0);
  union bpf_call_attr a = {};
  a.words[1] = (u32)netfd;
  a.words[2] = ATTACH_SK_LOOKUP;
  // The link takes over one reference. The extra one keeps the program alive for the test, which
  // drops its own at the end, after the link is gone.
  bpf_prog_inc(prog);
  int link = netns_bpf_link_create(&a, prog);
  KT_ASSERT_GE(t, link, 0);

  steer_target = chosen->sk;
  steer_mode = 0;
  KT_EXPECT_TRUE(t, lookup(47001) == chosen->sk);  // steered away from the bound socket
  KT_EXPECT_TRUE(t, lookup(47999) == chosen->sk);  // and from a port nobody has
  steer_mode = 1;
  KT_EXPECT_TRUE(t, lookup(47001) == nullptr);  // refused
  steer_mode = 2;
  KT_EXPECT_TRUE(t, lookup(47001) == bound->sk);  // passed: the tables decide
  KT_EXPECT_TRUE(t, lookup(47999) == nullptr);

  // The link has no other holder, so closing its descriptor is what detaches the program. The
  // detachment is certain only after settle, which has to come before the next lookup.
  __close_fd(current_task->files, (unsigned int)link);
  __close_fd(current_task->files, (unsigned int)netfd);
  settle();
  // Back to steering on purpose: a program still attached would now send the lookup to the chosen
  // socket, so getting the bound one proves that it is detached.
  steer_mode = 0;
  KT_EXPECT_TRUE(t, lookup(47001) == bound->sk);  // detached
  bpf_prog_put(prog);
  sock_release(bound);
  sock_release(chosen);
}

// Lookups by tuple from a socket-address program: the tuple's size picks
// the family, a negative namespace id means the caller's, flags refuse.
void sock_addr_lookups(struct ktest *t) {
  static struct bpf_prog prog;
  struct socket *bound = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &bound), 0);
  const __be32 lo = (__be32)__builtin_bswap32(0x7f000001);
  KT_ASSERT_EQ(t, bind_udp(bound, 0, 47011), 0);
  struct bpf_sock_addr_kern rec = {};
  rec.sk = bound->sk;
  const struct helper_proto *udp = cg_sock_addr_func_proto(85, &prog), *release = cg_sock_addr_func_proto(86, &prog);
  // The IPv4 tuple is two addresses and two ports, 4 + 4 + 2 + 2 = 12 bytes. The extra byte keeps
  // the call with size 13 inside the object.
  struct {
    __be32 saddr, daddr;
    __be16 sport, dport;
    u8 extra;
  } tuple = {lo, lo, (__be16)__builtin_bswap16(999), (__be16)__builtin_bswap16(47011), 0};
  // The value is positive as a 64-bit argument and negative only when its low 32 bits are read as
  // a signed number, so the helper must look at just those. The next call passes -1 in all 64 bits
  // and must behave the same.
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 12, 0x80000000u, 0), addr(bound->sk));
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 12, ~0ull, 0), addr(bound->sk));
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 13, 0x80000000u, 0), 0u);  // neither family's size
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 12, 0x80000000u, 1), 0u);  // flags
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 12, 0x7ffffff0u, 0), 0u);  // no such peer namespace
  // From here on the tuple names a port without a socket, so the valid size, namespace and flags
  // must still give 0.
  tuple.dport = (__be16)__builtin_bswap16(47012);
  KT_EXPECT_EQ(t, call(udp, addr(&rec), addr(&tuple), 12, 0x80000000u, 0), 0u);
  KT_EXPECT_EQ(t, call(release, addr(bound->sk)), 0u);  // reference-free: nothing to drop
  sock_release(bound);
}

// Which program types get the identity helpers, the option and bind helpers
// of socket-address programs only at the connect hooks, and what the packet
// identity helpers read from a packet with and without a socket.
void identity_helpers(struct ktest *t) {
  static struct bpf_prog prog;
  // A row says whether a program type, at an attach type, is offered a helper number. Type 18
  // shows why the attach type is needed: helper 64 is refused at attach 8 and offered at attach
  // 10.
  const struct {
    u32 type, attach;
    s32 id;
    bool offered;
  } rows[] = {
      {1, 0, 46, true},  {1, 0, 47, true},  {1, 0, 24, false}, {3, 0, 17, true},  {3, 0, 24, true},
      {3, 0, 33, true},  {3, 0, 79, true},  {3, 0, 83, true},  {3, 0, 151, true}, {3, 0, 128, false},
      {8, 0, 47, true},  {8, 0, 81, true},  {8, 0, 128, true}, {8, 0, 129, true}, {10, 0, 24, true},
      {12, 0, 33, true}, {14, 0, 46, true}, {14, 0, 24, false}, {9, 2, 15, true}, {9, 2, 17, true},
      {9, 2, 80, true},  {13, 0, 81, true}, {18, 8, 64, false}, {18, 8, 49, false}, {18, 8, 57, false},
      {18, 10, 64, true}, {18, 11, 49, true}, {18, 14, 57, false}, {18, 8, 80, true}, {21, 0, 26, true},
      {21, 0, 68, true}, {21, 0, 9, false}, {22, 0, 26, true},
  };
  for (const auto &r : rows) {
    prog.expected_attach = r.attach;
    // Four types are asked through their own functions and the others through the table of
    // operations by type. A row with a type the table does not know would follow a null pointer,
    // so add only known types.
    const struct helper_proto *fn = r.type == 9    ? cg_sock_func_proto(r.id, &prog)
                                    : r.type == 13 ? sock_ops_func_proto(r.id, &prog)
                                    : r.type == 18 ? cg_sock_addr_func_proto(r.id, &prog)
                                    : r.type == 21 ? sk_reuseport_func_proto(r.id, &prog)
                                                   : bpf_net_verifier_ops(r.type)->get_func_proto(r.id, &prog);
    if ((fn != nullptr) != r.offered) KT_FAIL(t, "type %u attach %u helper %d", r.type, r.attach, r.id);
  }
  prog.expected_attach = 0;
  const struct bpf_verifier_ops *tc = bpf_net_verifier_ops(3);
  // Calls the helper without testing for null, so it may be used only with numbers that type 3
  // offers.
  auto tc_call = [&](s32 id, struct skbuff *skb, u64 arg = 0) {
    return tc->get_func_proto(id, &prog)->func(addr(skb), arg, 0, 0, 0);
  };
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  // The 60 bytes are not cleared. Only byte 20 is given a value, which is why the loads of two
  // bytes check just the first one.
  skb_put(skb, 60);
  // Without a socket: cookie 0, the overflow user, no group, no realm.
  KT_EXPECT_EQ(t, tc_call(46, skb), 0u);
  KT_EXPECT_EQ(t, tc_call(47, skb), (u64)(u32)overflowuid);
  KT_EXPECT_EQ(t, tc_call(79, skb), 0u);
  KT_EXPECT_EQ(t, tc_call(24, skb), 0u);
  KT_EXPECT_EQ(t, (s64)tc_call(33, skb), (s64)-ENOENT);
  // The byte loads of the port-reuse and flow-dissector records read their packet.
  skb->data[20] = 0x5a;
  u8 got[2] = {0xcc, 0xcc};
  struct reuseport_record sel = {};
  sel.skb = skb;
  KT_EXPECT_EQ(t, sk_reuseport_func_proto(26, &prog)->func(addr(&sel), 20, addr(got), 2, 0), 0u);
  KT_EXPECT_EQ(t, got[0], 0x5a);
  struct bpf_flow_dissector flow = {nullptr, nullptr, skb->data, skb->data + skb->len};
  const struct helper_proto *flow_load = bpf_net_verifier_ops(22)->get_func_proto(26, &prog);
  KT_EXPECT_EQ(t, (s64)flow_load->func(addr(&flow), 20, addr(got), 2, 0), (s64)-EFAULT);  // no packet
  // The buffer still held 0x5a from the load before, so the zero shows that a failed load clears
  // it.
  KT_EXPECT_EQ(t, got[0], 0);
  flow.skb = skb;
  KT_EXPECT_EQ(t, flow_load->func(addr(&flow), 20, addr(got), 2, 0), 0u);
  KT_EXPECT_EQ(t, got[0], 0x5a);
  KT_EXPECT_EQ(t, (s64)flow_load->func(addr(&flow), 0x10000, addr(got), 2, 0), (s64)-EFAULT);
  struct socket *s = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &s), 0);
  // The socket is lent to the packet without a reference. It has to be taken back before
  // kfree_skb, so that freeing the packet leaves the socket alone.
  skb->sk = s->sk;
  KT_EXPECT_EQ(t, tc_call(46, skb), sock_cookie_get_or_assign(s->sk));
  KT_EXPECT_TRUE(t, tc_call(46, skb) != 0);
  KT_EXPECT_EQ(t, tc_call(47, skb), (u64)from_kuid_munged(init_net.user_ns, s->sk->uid));
  struct cgroup *cgrp = sock_cgroup_ptr(s->sk);
  KT_EXPECT_EQ(t, tc_call(79, skb), cgroup_id(cgrp));
  KT_EXPECT_EQ(t, tc_call(83, skb, 0), cgrp->ancestor_id_path[0]);
  // Levels run from 0, the root, to the group's own. One beyond that has no ancestor and gives 0,
  // not an error.
  KT_EXPECT_EQ(t, tc_call(83, skb, (u64)cgrp->level + 1), 0u);
  KT_EXPECT_EQ(t, bpf_net_verifier_ops(8)->get_func_proto(128, &prog)->func(addr(s->sk), 0, 0, 0, 0), cgroup_id(cgrp));
  skb->sk = nullptr;
  kfree_skb(skb);
  sock_release(s);
}

// ---- message helpers ---------------------------------------------------------------------------

// A message of fragments of the given lengths from ring slot first on, each
// on a page of its own, whose byte at message offset n holds n.
void msg_build(struct msg_record *m, const u32 *lengths, u32 n, u32 first = 0) {
  *m = {};
  u32 at = 0;
  for (u32 i = 0; i < n; i++) {
    struct page *pg = alloc_pages(GFP_KERNEL, 0);
    u8 *p = (u8 *)page_address(pg);
    // The data starts 8 bytes into the page, so code that forgets a fragment's offset reads the
    // wrong bytes. The value is cut to one byte, which keeps positions distinct for messages of up
    // to 256 bytes.
    for (u32 k = 0; k < lengths[i]; k++) p[8 + k] = (u8)(at + k);
    m->frags[(first + i) % MSG_FRAG_SLOTS] = {pg, 8, lengths[i]};
    at += lengths[i];
  }
  m->start = first;
  // The end is the slot after the last fragment and wraps round. Equal start and end mean an empty
  // message, so even a full ring leaves one slot unused.
  m->end = (first + n) % MSG_FRAG_SLOTS;
  m->size = at;
}
// Drops one page reference for each fragment now in the ring, not for each one that was built. Two
// fragments cut from the same page must therefore each hold a reference of their own.
void msg_free(struct msg_record *m) {
  for (u32 i = m->start; i != m->end; i = (i + 1) % MSG_FRAG_SLOTS) put_page(m->frags[i].page);
}
// The slot count is added before the subtraction because the end may lie below the start once the
// ring has wrapped, and the difference is unsigned.
u32 msg_frags(const struct msg_record *m) { return (m->end + MSG_FRAG_SLOTS - m->start) % MSG_FRAG_SLOTS; }
// The message's bytes in order, at most cap of them; the count.
u32 msg_bytes(const struct msg_record *m, u8 *out, u32 cap) {
  u32 n = 0;
  for (u32 i = m->start; i != m->end; i = (i + 1) % MSG_FRAG_SLOTS)
    for (u32 k = 0; k < m->frags[i].length && n < cap; k++)
      out[n++] = ((const u8 *)page_address(m->frags[i].page))[m->frags[i].offset + k];
  return n;
}
// Whether the message reads as the bytes of want.
bool msg_is(const struct msg_record *m, const u8 *want, u32 n) {
  // Large enough for the messages here, the longest being 37 bytes. The comparison is reached only
  // when the recorded size and the bytes counted both equal n, so size and fragments are checked
  // against each other too.
  u8 got[96];
  return m->size == n && msg_bytes(m, got, sizeof(got)) == n && !memcmp(got, want, n);
}

// Pull, push and pop of socket-message programs on a ring of fragments:
// their argument rules, a pull inside one fragment that only moves the
// pointers, a pull across fragments joined in one block, pushes that cut a
// fragment, go in front of one or rebuild one in a full ring, and pops
// inside, across and of whole fragments.
void msg_helpers(struct ktest *t) {
  static struct bpf_prog prog;
  const struct bpf_verifier_ops *ops = bpf_net_verifier_ops(16);
  KT_ASSERT_TRUE(t, ops != nullptr);
  const struct helper_proto *pull = ops->get_func_proto(63, &prog), *push = ops->get_func_proto(90, &prog),
                            *pop = ops->get_func_proto(91, &prog);
  KT_ASSERT_TRUE(t, pull && push && pop);
  // The verifier uses this mark to drop packet pointers held across the call. These helpers can
  // replace or move the data, so a program must read its pointers again afterwards.
  KT_EXPECT_TRUE(t, helper_changes_packet_data(pull->func) && helper_changes_packet_data(push->func) &&
                        helper_changes_packet_data(pop->func));
  u8 want[64];
  struct msg_record m;
  const u32 three[] = {10, 10, 10};
  msg_build(&m, three, 3);
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 10, 10), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 0, 5, 1), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 25, 31), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 30, 31), -EINVAL);
  // Bytes 12 to 14 lie inside the second fragment, which covers 10 to 19. Nothing needs joining,
  // so three fragments remain and only the data pointers move.
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 12, 15), 0);
  KT_EXPECT_EQ(t, msg_frags(&m), 3u);
  KT_EXPECT_EQ(t, *(u8 *)m.data, 12);
  KT_EXPECT_EQ(t, (u8 *)m.data_end - (u8 *)m.data, 3);
  // Bytes 5 to 14 span the first two fragments, which become one of 20 bytes. The pointers cover
  // just the 10 bytes asked for and not the whole block.
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 5, 15), 0);
  KT_EXPECT_EQ(t, msg_frags(&m), 2u);
  KT_EXPECT_EQ(t, m.frags[0].length, 20u);
  KT_EXPECT_EQ(t, *(u8 *)m.data, 5);
  KT_EXPECT_EQ(t, (u8 *)m.data_end - (u8 *)m.data, 10);
  for (u32 k = 0; k < 30; k++) want[k] = (u8)k;
  KT_EXPECT_TRUE(t, msg_is(&m, want, 30));

  // Push 4 zero bytes at 3: the first fragment is cut around a new block.
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 3, 4, 1), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 30, 4), -EINVAL);
  // A length of zero succeeds and changes nothing, as the fragment count after the next push
  // confirms.
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 3, 0), 0);
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 3, 4), 0);
  // The joined fragment of 20 bytes is cut into 3 and 17 with the new 4 between them, and the
  // untouched 10 follow: four fragments, 34 bytes.
  KT_EXPECT_EQ(t, msg_frags(&m), 4u);
  u8 pushed[34];
  for (u32 k = 0; k < 34; k++) pushed[k] = k < 3 ? (u8)k : k < 7 ? 0 : (u8)(k - 4);
  KT_EXPECT_TRUE(t, msg_is(&m, pushed, 34));
  KT_EXPECT_EQ(t, (u8 *)m.data_end - (u8 *)m.data, 3);  // the first fragment
  // Pop them again: the block is a whole fragment and goes.
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 3, 4, 1), -EINVAL);
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 30, 4), -EINVAL);  // would take the last byte
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 3, 4), 0);
  KT_EXPECT_EQ(t, msg_frags(&m), 3u);
  KT_EXPECT_TRUE(t, msg_is(&m, want, 30));
  // Pop 2 bytes inside a fragment: it is cut in two on the same page.
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 12, 2), 0);
  // The fragments were 3, 17 and 10 bytes long. Removing positions 12 and 13 splits the middle one
  // into 9 and 6, which makes four.
  KT_EXPECT_EQ(t, msg_frags(&m), 4u);
  u8 popped[28];
  for (u32 k = 0; k < 28; k++) popped[k] = (u8)(k < 12 ? k : k + 2);
  KT_EXPECT_TRUE(t, msg_is(&m, popped, 28));
  // Pop from inside one fragment across the next ones: 1..20 of what is left.
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 1, 20), 0);
  // Position 0 stays and positions 1 to 20 go. Position 21 held 23, because two bytes had been
  // removed before it, so the rest runs from 23 to 29.
  const u8 left[] = {0, 23, 24, 25, 26, 27, 28, 29};
  KT_EXPECT_TRUE(t, msg_is(&m, left, 8));
  // Push 2 bytes at the very start: a block in front of the first fragment.
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 0, 2), 0);
  const u8 front[] = {0, 0, 0, 23, 24, 25, 26, 27, 28, 29};
  KT_EXPECT_TRUE(t, msg_is(&m, front, 10));
  KT_EXPECT_EQ(t, (u8 *)m.data_end - (u8 *)m.data, 2);
  // A first fragment that must be copied hides the data.
  m.copy |= 1u << m.start;
  // The first fragment has two bytes and loses one, so it survives and is still marked for
  // copying. The pointers must then be null, since a program could otherwise write to memory it
  // may not change.
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 0, 1), 0);
  KT_EXPECT_TRUE(t, m.data == nullptr && m.data_end == nullptr);
  // ...until a pull copies it.
  KT_EXPECT_EQ(t, (s64)call(pull, addr(&m), 0, 1), 0);
  KT_EXPECT_TRUE(t, m.data != nullptr);
  msg_free(&m);

  // A full ring (17 fragments, starting late so it wraps): a push inside a
  // fragment rebuilds it, and a pop inside one copies it, in place.
  u32 ones[17];
  for (u32 &l : ones) l = 2;
  // Starting at slot 10 makes the 17 fragments run past the last slot, so the helpers must handle
  // wrapped positions as well as a ring without room.
  msg_build(&m, ones, 17, 10);
  // Offset 5 is the second byte of the third fragment. Cutting it would need two more slots, so
  // its 2 bytes and the 3 new ones are put into one fragment of 5 and the count stays at 17.
  KT_EXPECT_EQ(t, (s64)call(push, addr(&m), 5, 3), 0);
  KT_EXPECT_EQ(t, msg_frags(&m), 17u);
  u8 full[37];
  for (u32 k = 0; k < 37; k++) full[k] = k < 5 ? (u8)k : k < 8 ? 0 : (u8)(k - 3);
  KT_EXPECT_TRUE(t, msg_is(&m, full, 37));
  // Takes the zeros out of the middle of that fragment. A split would again need a slot, so the
  // count must not grow, and the message is back to its first 34 bytes.
  KT_EXPECT_EQ(t, (s64)call(pop, addr(&m), 5, 3), 0);
  KT_EXPECT_EQ(t, msg_frags(&m), 17u);
  for (u32 k = 0; k < 34; k++) want[k] = (u8)k;
  KT_EXPECT_TRUE(t, msg_is(&m, want, 34));
  msg_free(&m);
}

// A test runs only through its entry here, so a new function has to be added to the list as well.
const struct ktest_case cases[] = {
    KTEST_CASE(access_table),
    KTEST_CASE(sock_ops_guarded_reads),
    KTEST_CASE(sock_view_reads),
    KTEST_CASE(sock_addr_stores),
    KTEST_CASE(sk_lookup_fields),
    KTEST_CASE(reuseport_prog_run),
    KTEST_CASE(sock_ops_helpers),
    KTEST_CASE(sk_assign_rules),
    KTEST_CASE(udp_lookup_steered),
    KTEST_CASE(sock_addr_lookups),
    KTEST_CASE(identity_helpers),
    KTEST_CASE(msg_helpers),
};

}  // namespace

KTEST_SUITE(bpf_sock, cases);
