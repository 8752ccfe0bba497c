// The PTP classifier: a classic BPF program, built at start-up, that tells
// a frame's PTP event class from its link, network and UDP headers.
#include "net/ptp_classify.h"
#include "net/packet_type.h"
#include "nolvo/filter.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"

namespace {

struct bpf_prog *ptp_insns;

// Jump targets of the program, and the pseudo-code marking where one is.
enum target : int {
  NEXT = -1,
  IPV4, IPV4_DROP, IPV6, IPV6_DROP, L2, L2_DROP, VLAN, VLAN_L2, VLAN_L2_DROP, VLAN_IPV4, VLAN_IPV4_DROP,
  VLAN_IPV6, VLAN_IPV6_DROP, DROP, TARGETS
};
constexpr u16 MARK = 0xffff;

struct step {
  u16 code;
  u32 k;
  int jt, jf;
};

constexpr u16 LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS, LDH_X = BPF_LD | BPF_H | BPF_IND,
              LDB_X = BPF_LD | BPF_B | BPF_IND, LDX_IHL = BPF_LDX | BPF_B | BPF_MSH, JEQ = BPF_JMP | BPF_JEQ | BPF_K,
              JSET = BPF_JMP | BPF_JSET | BPF_K, AND = BPF_ALU | BPF_AND | BPF_K, OR = BPF_ALU | BPF_OR | BPF_K,
              RET_A = BPF_RET | BPF_A, RET_K = BPF_RET | BPF_K;

constexpr step at(target t) { return {MARK, (u32)t, NEXT, NEXT}; }
constexpr step op(u16 code, u32 k) { return {code, k, NEXT, NEXT}; }
constexpr step jump(u16 code, u32 k, int jt, int jf) { return {code, k, jt, jf}; }

// Offsets from the link header: Ethernet 14 bytes, a VLAN tag 4 more.
// The class is the PTP version (low nibble of the PTP header's second
// byte) with the transport bits.  Each class branch ends in a return of
// its own for the frames that fail its tests; the type dispatches share
// the last one.
const step program[] = {
    op(LDH, 12),
    jump(JEQ, 0x0800, IPV4, NEXT),
    jump(JEQ, 0x86dd, IPV6, NEXT),
    jump(JEQ, ETH_P_1588, L2, NEXT),
    jump(JEQ, 0x8100, VLAN, DROP),

    // IPv4: UDP, not a later fragment, to the event port.
    at(IPV4),
    op(LDB, 14 + 9),
    jump(JEQ, 17, NEXT, IPV4_DROP),
    op(LDH, 14 + 6),
    jump(JSET, 0x1fff, IPV4_DROP, NEXT),
    op(LDX_IHL, 14),
    op(LDH_X, 14 + 2),
    jump(JEQ, PTP_EV_PORT, NEXT, IPV4_DROP),
    op(LDB_X, 14 + 8 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_IPV4),
    op(RET_A, 0),
    at(IPV4_DROP),
    op(RET_K, PTP_CLASS_NONE),

    // IPv6: UDP directly behind the fixed header, to the event port.
    at(IPV6),
    op(LDB, 14 + 6),
    jump(JEQ, 17, NEXT, IPV6_DROP),
    op(LDH, 14 + 40 + 2),
    jump(JEQ, PTP_EV_PORT, NEXT, IPV6_DROP),
    op(LDB, 14 + 40 + 8 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_IPV6),
    op(RET_A, 0),
    at(IPV6_DROP),
    op(RET_K, PTP_CLASS_NONE),

    // PTP over Ethernet: event messages have bit 3 of the first byte clear.
    at(L2),
    op(LDB, 14),
    jump(JSET, 0x8, L2_DROP, NEXT),
    op(LDB, 14 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_L2),
    op(RET_A, 0),
    at(L2_DROP),
    op(RET_K, PTP_CLASS_NONE),

    // One VLAN tag: the encapsulated type decides, 4 bytes further on.
    at(VLAN),
    op(LDH, 16),
    jump(JEQ, ETH_P_1588, VLAN_L2, NEXT),
    jump(JEQ, 0x0800, VLAN_IPV4, NEXT),
    jump(JEQ, 0x86dd, VLAN_IPV6, DROP),

    at(VLAN_L2),
    op(LDB, 18),
    jump(JSET, 0x8, VLAN_L2_DROP, NEXT),
    op(LDB, 18 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_VLAN | PTP_CLASS_L2),
    op(RET_A, 0),
    at(VLAN_L2_DROP),
    op(RET_K, PTP_CLASS_NONE),

    at(VLAN_IPV4),
    op(LDB, 18 + 9),
    jump(JEQ, 17, NEXT, VLAN_IPV4_DROP),
    op(LDH, 18 + 6),
    jump(JSET, 0x1fff, VLAN_IPV4_DROP, NEXT),
    op(LDX_IHL, 18),
    op(LDH_X, 18 + 2),
    jump(JEQ, PTP_EV_PORT, NEXT, VLAN_IPV4_DROP),
    op(LDB_X, 18 + 8 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV4),
    op(RET_A, 0),
    at(VLAN_IPV4_DROP),
    op(RET_K, PTP_CLASS_NONE),

    at(VLAN_IPV6),
    op(LDB, 18 + 6),
    jump(JEQ, 17, NEXT, VLAN_IPV6_DROP),
    op(LDH, 18 + 40 + 2),
    jump(JEQ, PTP_EV_PORT, NEXT, VLAN_IPV6_DROP),
    op(LDB, 18 + 40 + 8 + 1),
    op(AND, PTP_CLASS_VMASK),
    op(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV6),
    op(RET_A, 0),
    at(VLAN_IPV6_DROP),
    op(RET_K, PTP_CLASS_NONE),

    at(DROP),
    op(RET_K, PTP_CLASS_NONE),
};

constexpr unsigned int count_insns() {
  unsigned int n = 0;
  for (const step &s : program)
    if (s.code != MARK) n++;
  return n;
}
constexpr unsigned int NINSNS = count_insns();
static_assert(NINSNS == 66, "the PTP classifier is a 66-instruction filter");
struct classic_insn insns[NINSNS];

// Resolves the targets into the classic program's relative jumps.
void assemble(void) {
  int pos[TARGETS] = {};
  int n = 0;
  for (const step &s : program) {
    if (s.code == MARK)
      pos[s.k] = n;
    else
      n++;
  }
  n = 0;
  for (const step &s : program) {
    if (s.code == MARK) continue;
    struct classic_insn &in = insns[n];
    in.code = s.code;
    in.k = s.k;
    in.jt = (u8)(s.jt == NEXT ? 0 : pos[s.jt] - (n + 1));
    in.jf = (u8)(s.jf == NEXT ? 0 : pos[s.jf] - (n + 1));
    n++;
  }
}

} // namespace

unsigned int ptp_classify_raw(const struct skbuff *skb) { return bpf_prog_run(ptp_insns, skb); }

struct ptp_header *ptp_parse_header(struct skbuff *skb, unsigned int type) {
  u8 *ptr = skb_mac_header(skb);
  if (type & PTP_CLASS_VLAN) ptr += 4;
  switch (type & PTP_CLASS_PMASK) {
  case PTP_CLASS_IPV4:
    ptr += (unsigned int)(ptr[14] & 0xf) * 4 + 8;
    break;
  case PTP_CLASS_IPV6:
    ptr += 40 + 8;
    break;
  case PTP_CLASS_L2:
    break;
  default:
    return nullptr;
  }
  ptr += 14;
  if (ptr + sizeof(struct ptp_header) > skb->data + skb->len) return nullptr;
  return (struct ptp_header *)ptr;
}

int ptp_classifier_init(void) {
  assemble();
  struct classic_prog_desc desc = {(u16)NINSNS, insns};
  if (bpf_prog_create(&ptp_insns, &desc)) panic("ptp: cannot create the PTP classifier program\n");
  return 0;
}
