// Congestion control written as BPF programs: the checks and filling of
// a struct-ops value of tcp_congestion_ops, its registration, and what the
// verifier lets those programs read, write and call.
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

// Any flag bit outside this mask makes bpf_tcp_ca_init_member refuse the user's value.
constexpr u32 TCP_CONG_MASK = TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN;
constexpr int BPF_FUNC_sk_storage_get = 107, BPF_FUNC_sk_storage_delete = 108, BPF_FUNC_tcp_send_ack = 116;
constexpr int MAX_BPF_FUNC_ARGS = 12;
constexpr size_t BPF_OBJ_NAME_LEN = 16;

// How one slot of the ops table is treated: is_func marks a slot that holds a program, optional
// says whether it may stay empty, and offset locates it in tcp_congestion_ops.
struct member_info {
  bool is_func, optional;
  size_t offset;
};

#define CA_SLOT(f) __builtin_offsetof(struct tcp_congestion_ops, f)
// Indexed directly by enum bpf_tcp_ca_member, so the rows must keep the enum's order. The same
// goes for member_names below; a new member needs a row in both.
const struct member_info members[BPF_CA_MEMBERS] = {
    {true, true, CA_SLOT(init)},         {true, true, CA_SLOT(release)},       {true, false, CA_SLOT(ssthresh)},
    {true, false, CA_SLOT(cong_avoid)},  {true, true, CA_SLOT(set_state)},     {true, true, CA_SLOT(cwnd_event)},
    {true, true, CA_SLOT(in_ack_event)}, {true, false, CA_SLOT(undo_cwnd)},    {true, true, CA_SLOT(pkts_acked)},
    {true, true, CA_SLOT(min_tso_segs)}, {true, true, CA_SLOT(sndbuf_expand)}, {true, true, CA_SLOT(cong_control)},
    {true, false, CA_SLOT(get_info)},    {false, false, CA_SLOT(flags)},       {false, false, CA_SLOT(name)},
};
#undef CA_SLOT

// The program descriptor a user value holds in a function slot.
u32 slot_prog(const struct tcp_congestion_ops *v, size_t offset) {
  u32 fd;
  memcpy(&fd, (const u8 *)v + offset, sizeof(fd));
  return fd;
}

// Letters, digits, '_' and '.', terminated within 16 bytes, not empty.
bool obj_name_ok(const char *src, char *dst) {
  size_t i = 0;
  // The bound is tested before src[i], so an unterminated name is never read past byte 16. With
  // "my.cc" the loop stops at i = 5; sixteen valid characters stop it at i = 16, which is refused,
  // leaving 15 as the longest name.
  for (; i < BPF_OBJ_NAME_LEN && src[i]; i++) {
    char c = src[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
    dst[i] = c;
  }
  if (i == BPF_OBJ_NAME_LEN || i == 0) return false;
  // Zeroes the rest of dst, terminator included, so that the caller can copy all 16 bytes without
  // passing on stale stack contents. On failure dst may be partly written and must not be used.
  memset(dst + i, 0, BPF_OBJ_NAME_LEN - i);
  return true;
}

// The connection fields these programs may write: start and size.
struct writable_field {
  size_t off, size;
  // True lets a write begin anywhere inside the field; false demands that it begin exactly at off.
  bool any_part;
};
const struct writable_field writable[] = {
    {__builtin_offsetof(struct tcp_sock, csk.ack_state.ack_pending), sizeof(u8), false},
    {__builtin_offsetof(struct tcp_sock, csk.ca_private), sizeof(((struct connection_sock *)nullptr)->ca_private),
     true},
    {__builtin_offsetof(struct tcp_sock, ecn_flags), sizeof(u8), false},
    {__builtin_offsetof(struct tcp_sock, snd_ssthresh), sizeof(u32), false},
    {__builtin_offsetof(struct tcp_sock, snd_cwnd), sizeof(u32), false},
    {__builtin_offsetof(struct tcp_sock, snd_cwnd_cnt), sizeof(u32), false},
};

// ---- the struct-ops descriptor of "tcp_congestion_ops" ----

// The member names of the table, in the order of enum bpf_tcp_ca_member.
const char *const member_names[BPF_CA_MEMBERS] = {
    "init", "release", "ssthresh", "cong_avoid", "set_state", "cwnd_event", "in_ack_event", "undo_cwnd",
    "pkts_acked", "min_tso_segs", "sndbuf_expand", "cong_control", "get_info", "flags", "name",
};

const struct btf *ca_btf;  // the kernel type information the descriptor was set up with

// Maps a type-information member to its enum index by comparing names. BPF_CA_MEMBERS means not
// found, which is also the answer for every member while ca_btf is still null.
unsigned int member_of(const struct btf_member *m) {
  const char *name = ca_btf ? btf_string_at(ca_btf, m->name_off) : nullptr;
  for (unsigned int i = 0; name && i < BPF_CA_MEMBERS; i++)
    if (strcmp(name, member_names[i]) == 0) return i;
  return BPF_CA_MEMBERS;
}

int ops_init(const struct btf *btf) {
  // Stored first, since member_of can resolve no name without it.
  ca_btf = btf;
  return bpf_tcp_ca_init();
}
int ops_check_member(const struct btf_type *, const struct btf_member *m) {
  unsigned int i = member_of(m);
  return i < BPF_CA_MEMBERS ? bpf_tcp_ca_check_member(i) : -EINVAL;
}
int ops_init_member(const struct btf_type *, const struct btf_member *m, void *kdata, const void *udata) {
  // An unknown name arrives as BPF_CA_MEMBERS and is turned away by the range check in
  // bpf_tcp_ca_init_member.
  return bpf_tcp_ca_init_member(member_of(m), (struct tcp_congestion_ops *)kdata,
                                (const struct tcp_congestion_ops *)udata);
}
int ops_reg(void *kdata) { return bpf_tcp_ca_reg((struct tcp_congestion_ops *)kdata); }
void ops_unreg(void *kdata) { bpf_tcp_ca_unreg((struct tcp_congestion_ops *)kdata); }

bool ops_ctx_access_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *) {
  // Every kind other than ACCESS_WRITE is judged as a read.
  return bpf_tcp_ca_is_valid_access(off, size, kind == ACCESS_WRITE);
}
const struct bpf_verifier_ops tcp_ca_verifier_ops = {.ctx_access_ok = ops_ctx_access_ok};

} // namespace

struct bpf_struct_ops bpf_tcp_congestion_ops = {
    .verifier_ops = &tcp_ca_verifier_ops,
    .init = ops_init,
    .check_member = ops_check_member,
    .init_member = ops_init_member,
    .reg = ops_reg,
    .unreg = ops_unreg,
    .type = nullptr,
    .value_type = nullptr,
    .name = "tcp_congestion_ops",
    .func_models = {},
    .type_id = 0,
    .value_id = 0,
};

int bpf_tcp_ca_init(void) {
  // The "sock" and "tcp_sock" types come from the kernel's type information, which this kernel does not carry.
  return -EINVAL;
}

int bpf_tcp_ca_check_member(unsigned int member) { return member == BPF_CA_GET_INFO ? -ENOTSUPP : 0; }

// Returns 1 when the member has been validated and copied into kernel_record here, 0 when it was
// only checked and nothing was stored, and a negative error when the value is refused.
int bpf_tcp_ca_init_member(unsigned int member, struct tcp_congestion_ops *kernel_record,
                           const struct tcp_congestion_ops *user_value) {
  if (member >= BPF_CA_MEMBERS) return -EINVAL;
  switch (member) {
  case BPF_CA_FLAGS:
    if (user_value->flags & ~TCP_CONG_MASK) return -EINVAL;
    kernel_record->flags = user_value->flags;
    return 1;
  case BPF_CA_NAME: {
    char name[BPF_OBJ_NAME_LEN];
    if (!obj_name_ok(user_value->name, name)) return -EINVAL;
    // The lookup runs inside an RCU read section. Its result is only compared with null, so no
    // pointer to the found entry outlives the unlock.
    rcu_read_lock();
    bool taken = tcp_ca_find(name) != nullptr;
    rcu_read_unlock();
    if (taken) return -EEXIST;
    memcpy(kernel_record->name, name, sizeof(name));
    // Marks the record as BPF-owned, in the same step that gives it its name.
    kernel_record->owner = TCP_CA_OWNER_BPF;
    return 1;
  }
  default:
    break;
  }
  const struct member_info *m = &members[member];
  if (!m->is_func) return 0;
  // A required slot without a program is refused here; registration checks the usual rule again.
  if (!slot_prog(user_value, m->offset) && !m->optional && member != BPF_CA_GET_INFO) return -EINVAL;
  return 0;
}

int bpf_tcp_ca_reg(struct tcp_congestion_ops *ca) { return tcp_register_congestion_control(ca); }
void bpf_tcp_ca_unreg(struct tcp_congestion_ops *ca) { tcp_unregister_congestion_control(ca); }

bool bpf_tcp_ca_is_valid_access(int off, int size, bool write) {
  // The context is read as 12 eight-byte argument slots, so valid offsets run from 0 to 95.
  if (off < 0 || off >= (int)(sizeof(u64) * MAX_BPF_FUNC_ARGS)) return false;
  if (write) return false;
  // Rejecting sizes of zero or less first keeps the modulo from dividing by zero. The access must
  // be aligned to its own size: 8 bytes at 88 pass, 8 bytes at 92 do not, as 92 % 8 is 4.
  if (size <= 0 || off % size) return false;
  return true;
}

// Reads are all accepted here; a write must fall within one row of writable. Returns 0 or -EACCES,
// and log may be null, in which case the refusal is silent.
int bpf_tcp_ca_struct_access(struct verify_log *log, bool is_tcp_sock, int off, int size, bool write) {
  if (!write) return 0;
  if (!is_tcp_sock) {
    if (log) log_print(log, "only read is supported\n");
    return -EACCES;
  }
  for (const auto &f : writable) {
    // A negative off becomes a huge size_t and so matches no row.
    bool starts = f.any_part ? (size_t)off >= f.off && (size_t)off < f.off + f.size : (size_t)off == f.off;
    if (!starts) continue;
    size_t end = f.off + f.size;
    // The end is checked as well, so a write cannot spill into the next field. For an any_part
    // field at 100 with size 8, four bytes at 104 end at 108 and pass, while eight bytes there end
    // at 112 and are refused.
    if ((size_t)off + (size_t)size > end) {
      if (log)
        log_print(log, "write access at off %d with size %d beyond the member of tcp_sock ended at %zu\n", off, size,
                  end);
      return -EACCES;
    }
    return 0;
  }
  if (log) log_print(log, "no write support to tcp_sock at off %d\n", off);
  return -EACCES;
}

// An allow-list: any helper id not named here is refused.
bool bpf_tcp_ca_helper_allowed(int func_id) {
  return func_id == BPF_FUNC_tcp_send_ack || func_id == BPF_FUNC_sk_storage_get ||
         func_id == BPF_FUNC_sk_storage_delete;
}

long bpf_tcp_send_ack(struct tcp_sock *tp, u32 ack_seq) {
  __tcp_send_ack((struct sock *)tp, ack_seq);
  // The program gets 0 regardless of what became of the ACK.
  return 0;
}
