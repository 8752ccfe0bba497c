// The program contexts of the device, sysctl and socket-option types: which
// accesses the verifier allows, how they are rewritten into accesses of the
// kernel records the hooks fill, and the helpers these types may call
// (among them the sysctl helpers and the local-storage helper).
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_core.h"
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/cgroup.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "cgroup_ctx.h"

namespace {

void *ptr_of(u64 v) { return (void *)(unsigned long)v; }

// ---- helpers common to the control-group types ------------------------------------------------

u64 get_current_uid_gid(u64, u64, u64, u64, u64) {
  // Without a running task there are no credentials to read; the negative error is sign-extended
  // to fill the 64-bit result.
  if (!current_task) return (u64)(s64)-EINVAL;
  const struct cred *cred = current_cred();
  // The group id takes the upper half and the user id the lower: gid 5 and uid 1000 give
  // 0x5000003e8. The cast comes before the shift, since a 32-bit value cannot be shifted by 32.
  return (u64)cred->gid << 32 | cred->uid;
}

u64 get_current_cgroup_id(u64, u64, u64, u64, u64) { return cgroup_id(task_dfl_cgroup(current_task)); }

// The value is found through the slot that the run loop filled for the current task, so the map
// argument merely selects the kind. That is enough because cgroup_storage_assign lets a program
// use one map of each kind.
u64 get_local_storage(u64 map, u64, u64, u64, u64) {
  enum cgroup_storage_kind kind = cgroup_storage_kind_of((const struct bpf_map *)ptr_of(map));
  return (unsigned long)cgroup_storage_value((struct bpf_cgroup_storage *)bpf_cgroup_storage_current(kind));
}

const struct helper_proto uid_gid_proto = make_helper_proto(get_current_uid_gid, 0, RET_SCALAR);
const struct helper_proto cgroup_id_proto = make_helper_proto(get_current_cgroup_id, 0, RET_SCALAR);
const struct helper_proto local_storage_proto =
    make_helper_proto(get_local_storage, 0, RET_MAP_VALUE, ARG_MAP_PTR, ARG_ANY);

// ---- sysctl helpers ----------------------------------------------------------------------------

// Copies with truncation: the length copied, or -E2BIG when src did not fit.
int copy_trunc(char *dst, const char *src, size_t size) {
  // A size of zero has no room even for the terminator, and size - 1 below would wrap around.
  if (!size) return -E2BIG;
  size_t len = strlen(src);
  // A string of exactly size characters does not fit, as its terminator needs a byte too: "abcd"
  // with size 4 stores "abc" and returns -E2BIG.
  if (len >= size) {
    memcpy(dst, src, size - 1);
    dst[size - 1] = 0;
    return -E2BIG;
  }
  // The terminator is copied but not counted, so a caller can append by advancing its pointer by
  // the result.
  memcpy(dst, src, len + 1);
  return (int)len;
}

// Writes the directory path from the top down by recursing into the parent before adding its own
// name and a slash. *buf and *len are moved on in place, so the next write lands right after the
// last slash. For ipv4 below net the buffer holds "net/ipv4/" and the result is 9.
int copy_dirs(const struct sysctl_dir *dir, char **buf, size_t *len) {
  // A directory without a parent is the root: it adds nothing to the path and ends the recursion.
  if (!dir || !dir->header.parent) return 0;
  int ret = copy_dirs(dir->header.parent, buf, len);
  if (ret < 0) return ret;
  int total = ret;
  // The first entry of a directory's header carries the directory's own name.
  ret = copy_trunc(*buf, dir->header.entries[0].name, *len);
  if (ret < 0) return ret;
  *buf += ret;
  *len -= (size_t)ret;
  total += ret;
  // The slash overwrites the terminator of the name, and the next name overwrites the terminator
  // written here.
  ret = copy_trunc(*buf, "/", *len);
  if (ret < 0) return ret;
  *buf += ret;
  *len -= (size_t)ret;
  return total + ret;
}

constexpr u64 SYSCTL_BASE_NAME = 1;

// Returns the length without the terminator. For an entry tcp_mem in net/ipv4 the full path
// "net/ipv4/tcp_mem" gives 16, and with SYSCTL_BASE_NAME the bare name gives 7. A name that does
// not fit leaves a truncated string and -E2BIG.
u64 sysctl_get_name(u64 c, u64 b, u64 size, u64 flags, u64) {
  auto *ctx = (struct bpf_sysctl_kern *)ptr_of(c);
  char *buf = (char *)ptr_of(b);
  size_t len = (size_t)size;
  if (!buf) return (u64)(s64)-EINVAL;
  int dirs = 0;
  if (!(flags & SYSCTL_BASE_NAME)) {
    // Only the full path needs the header; the base name comes from the table alone.
    if (!ctx->head) return (u64)(s64)-EINVAL;
    dirs = copy_dirs(ctx->head->parent, &buf, &len);
    if (dirs < 0) return (u64)(s64)dirs;
  }
  // copy_dirs has already moved buf and len past the directories, so the name is appended; with
  // the flag set, dirs is 0 and the name starts the buffer.
  int ret = copy_trunc(buf, ctx->table->name, len);
  return (u64)(s64)(ret < 0 ? ret : dirs + ret);
}

// Whenever dst has room, all of it is written, because the prototypes using this accept
// uninitialised memory. A 3-byte source in an 8-byte buffer is followed by 5 zero bytes and gives
// 3. In a 3-byte buffer it is cut to 2 bytes and a terminator and gives -E2BIG.
int copy_value(char *dst, size_t dst_len, const char *src, size_t src_len) {
  if (!dst) return -EINVAL;
  if (!dst_len) return -E2BIG;
  // An absent or empty source is an error, not a length of 0. The current value is in this state
  // when the hook could not read it.
  if (!src || !src_len) {
    memset(dst, 0, dst_len);
    return -EINVAL;
  }
  memcpy(dst, src, dst_len < src_len ? dst_len : src_len);
  if (dst_len > src_len) {
    memset(dst + src_len, 0, dst_len - src_len);
    return (int)src_len;
  }
  dst[dst_len - 1] = 0;
  return -E2BIG;
}

u64 sysctl_get_current_value(u64 c, u64 b, u64 size, u64, u64) {
  auto *ctx = (struct bpf_sysctl_kern *)ptr_of(c);
  return (u64)(s64)copy_value((char *)ptr_of(b), (size_t)size, (const char *)ctx->cur_val, ctx->cur_len);
}

u64 sysctl_get_new_value(u64 c, u64 b, u64 size, u64, u64) {
  auto *ctx = (struct bpf_sysctl_kern *)ptr_of(c);
  if (!ctx->write) {
    // A read access has no new value, yet the buffer is cleared before failing, as the prototype
    // lets the program pass uninitialised memory.
    if (b && size) memset(ptr_of(b), 0, (size_t)size);
    return (u64)(s64)-EINVAL;
  }
  return (u64)(s64)copy_value((char *)ptr_of(b), (size_t)size, (const char *)ctx->new_val, ctx->new_len);
}

// Overwrites the hook's private copy of the written value. new_updated then tells
// cgroup_bpf_run_sysctl to hand this copy on in place of the caller's buffer.
u64 sysctl_set_new_value(u64 c, u64 b, u64 size, u64, u64) {
  auto *ctx = (struct bpf_sysctl_kern *)ptr_of(c);
  if (!ctx->write || !ctx->new_val || !ctx->new_len || !b || !size) return (u64)(s64)-EINVAL;
  // The copy is 4096 bytes long and the hook stores a terminator at index new_len, so 4095 is the
  // largest length that leaves room for it.
  if (size > 4095) return (u64)(s64)-E2BIG;
  memcpy(ctx->new_val, ptr_of(b), (size_t)size);
  ctx->new_len = (size_t)size;
  ctx->new_updated = 1;
  return 0;
}

// The range covers codes 9 to 13: tab, newline, vertical tab, form feed and carriage return.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Parses an integer from at most size bytes: leading white space and a
// minus sign (reported in *negative) are skipped over the whole buffer, then
// at most 63 further bytes hold the digits.  The magnitude goes to *res; the
// result is the bytes consumed, or -EINVAL or -ERANGE.
int parse_integer(const char *buf, size_t size, u64 flags, u64 *res, bool *negative) {
  char tmp[64];
  if (!buf || !size) return -EINVAL;
  u32 base = (u32)(flags & 0x1f);
  // The low five bits of flags give the base, where 0 means detect it from the prefix. Bits above
  // them are refused.
  if ((flags & ~0x1full) || (base != 0 && base != 8 && base != 10 && base != 16)) return -EINVAL;
  size_t at = 0;
  while (at < size && is_blank(buf[at])) at++;
  *negative = at < size && buf[at] == '-';
  if (*negative) at++;
  // Nothing but white space, or a sign at the very end, is not a number.
  if (at == size) return -EINVAL;
  // One byte is kept for the terminator, which ends the digit loop and keeps the looks at p[1] and
  // p[2] inside tmp.
  size_t n = size - at < sizeof(tmp) - 1 ? size - at : sizeof(tmp) - 1;
  memcpy(tmp, buf + at, n);
  tmp[n] = 0;
  const char *p = tmp;
  if (!base) {
    base = 10;
    if (p[0] == '0') {
      base = 8;
      // With base 0, "0x" counts as a prefix only before a hexadecimal digit. "0x1f" is read in
      // base 16, while "0xg" is read in base 8 as 0 and consumes one byte.
      if ((p[1] | 0x20) == 'x' && ((p[2] >= '0' && p[2] <= '9') || ((p[2] | 0x20) >= 'a' && (p[2] | 0x20) <= 'f'))) {
        base = 16;
        p += 2;
      }
    }
  } else if (base == 16 && p[0] == '0' && (p[1] | 0x20) == 'x') {
    // With base 16 asked for, the prefix is skipped whatever follows, so a lone "0x" is left
    // without digits and gives -EINVAL.
    p += 2;
  }
  u64 v = 0;
  const char *digits = p;
  for (;; p++) {
    u32 d;
    if (*p >= '0' && *p <= '9') d = (u32)(*p - '0');
    else if ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f') d = (u32)((*p | 0x20) - 'a' + 10);
    else break;
    // A digit too large for the base ends the number without an error: "129" in base 8 gives 10
    // and consumes two bytes.
    if (d >= base) break;
    // The bound is rearranged so that the test itself cannot overflow: v * base + d fits in 64
    // bits exactly when v is at most (max - d) / base.
    if (v > (~0ull - d) / base) return -ERANGE;
    v = v * base + d;
  }
  if (p == digits) return -EINVAL;
  *res = v;
  // Text after the digits is left to the caller. For " -0x10," at is 2 and p is 4 bytes into tmp,
  // so 6 is returned.
  return (int)(at + (size_t)(p - tmp));
}

// A long is 32 bits here: the value is stored in the first 4 bytes of the
// 8-byte slot the verifier checked, and one that does not fit is -ERANGE.
u64 bpf_strtol(u64 b, u64 size, u64 flags, u64 res, u64) {
  u64 mag = 0;
  bool neg = false;
  int ret = parse_integer((const char *)ptr_of(b), (size_t)size, flags, &mag, &neg);
  if (ret < 0) return (u64)(s64)ret;
  // Negating in unsigned arithmetic is defined for every magnitude. The sign test after it catches
  // those beyond 64-bit range: minus 2^63 + 1 wraps to a positive value and gives -ERANGE.
  s64 v = neg ? (s64)(0 - mag) : (s64)mag;
  if (neg ? v > 0 : v < 0) return (u64)(s64)-ERANGE;
  if (v < -0x80000000ll || v > 0x7fffffffll) return (u64)(s64)-ERANGE;
  *(s32 *)ptr_of(res) = (s32)v;
  return (u64)(s64)ret;
}

u64 bpf_strtoul(u64 b, u64 size, u64 flags, u64 res, u64) {
  u64 v = 0;
  bool neg = false;
  int ret = parse_integer((const char *)ptr_of(b), (size_t)size, flags, &v, &neg);
  if (ret < 0) return (u64)(s64)ret;
  // The sign itself is refused, whatever the magnitude, so "-0" fails too.
  if (neg) return (u64)(s64)-EINVAL;
  if (v > 0xffffffffull) return (u64)(s64)-ERANGE;
  *(u32 *)ptr_of(res) = (u32)v;
  return (u64)(s64)ret;
}

const struct helper_proto sysctl_get_name_proto =
    make_helper_proto(sysctl_get_name, 0, RET_SCALAR, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
const struct helper_proto sysctl_get_current_value_proto =
    make_helper_proto(sysctl_get_current_value, 0, RET_SCALAR, ARG_CTX, ARG_MEM_UNINIT, ARG_SIZE);
const struct helper_proto sysctl_get_new_value_proto =
    make_helper_proto(sysctl_get_new_value, 0, RET_SCALAR, ARG_CTX, ARG_MEM_UNINIT, ARG_SIZE);
const struct helper_proto sysctl_set_new_value_proto =
    make_helper_proto(sysctl_set_new_value, 0, RET_SCALAR, ARG_CTX, ARG_MEM, ARG_SIZE);
const struct helper_proto strtol_proto =
    make_helper_proto(bpf_strtol, 0, RET_SCALAR, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_LONG);
const struct helper_proto strtoul_proto =
    make_helper_proto(bpf_strtoul, 0, RET_SCALAR, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_LONG);

// "bpf_perf_event_output": no Part turns BPF output into ring records, so it gives what bpf_event_output does.
u64 cgroup_perf_event_output(u64, u64, u64 flags, u64, u64) {
  if (flags >> 32) return (u64)(s64)-EINVAL;
  return (u64)(s64)bpf_event_output();
}
const struct helper_proto perf_event_output_proto = make_helper_proto(
    cgroup_perf_event_output, 0, RET_SCALAR, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE_OR_ZERO);

// The helpers common to control-group types are tried first and the generic ones after them; null
// from both means there is no prototype for this id.
const struct helper_proto *cgroup_base_proto(s32 id, const struct bpf_prog *prog) {
  const struct helper_proto *p = cgroup_common_func_proto(id, prog);
  return p ? p : bpf_generic_helper_proto(id);
}

const struct helper_proto *dev_func_proto(s32 id, const struct bpf_prog *prog) { return cgroup_base_proto(id, prog); }

// The case values are the helper numbers compiled into programs, so renumbering one would bind
// existing programs to another helper.
const struct helper_proto *sysctl_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 101: return &sysctl_get_name_proto;
  case 102: return &sysctl_get_current_value_proto;
  case 103: return &sysctl_get_new_value_proto;
  case 104: return &sysctl_set_new_value_proto;
  case 105: return &strtol_proto;
  case 106: return &strtoul_proto;
  default: return cgroup_base_proto(id, prog);
  }
}

const struct helper_proto *sockopt_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 96: return &bpf_tcp_sock_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  default: return cgroup_base_proto(id, prog);
  }
}

// ---- context accesses --------------------------------------------------------------------------

bool aligned_inside(s32 off, int size, s32 ctx_size) { return off >= 0 && size > 0 && off + size <= ctx_size && !(off % size); }

// This type has no conversion function: offsets are those of bpf_cgroup_dev_ctx itself, and the
// record is read-only to programs.
bool dev_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (kind == ACCESS_WRITE || !aligned_inside(off, size, (s32)sizeof(bpf_cgroup_dev_ctx))) return false;
  if (off < 4) {  // the access type may be read in parts
    // An 8-byte read at offset 0 is aligned and inside the record, but it would take in major as
    // well.
    if (size == 8) return false;
    info->ctx_field_size = 4;
    return true;
  }
  return size == 4;
}

constexpr s32 SYSCTL_CTX_SIZE = 8, SYSCTL_WRITE = 0, SYSCTL_FILE_POS = 4;

// The write flag is read-only and may be read in 1, 2 or 4 bytes. The file position may be read
// and written, but only as 4 whole bytes.
bool sysctl_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  if (!aligned_inside(off, size, SYSCTL_CTX_SIZE)) return false;
  if (off < SYSCTL_FILE_POS) {
    if (kind == ACCESS_WRITE || size == 8) return false;
    info->ctx_field_size = 4;
    return true;
  }
  info->ctx_field_size = 4;
  return size == 4;
}

// Two registers are excluded, so the search from r9 downwards ends at r7 at the latest.
u8 spare_reg(u8 a, u8 b) {
  u8 r = BPF_REG_9;
  while (r == a || r == b) r--;
  return r;
}

constexpr s16 field(size_t off) { return (s16)off; }

// Puts the replacement instructions in buf and returns how many there are. Pointers in the record
// are loaded as 4-byte words, which is their size here.
u32 sysctl_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  constexpr u8 LDX_W = BPF_LDX | BPF_MEM | BPF_W, STX_W = BPF_STX | BPF_MEM | BPF_W;
  constexpr u8 LDX_DW = BPF_LDX | BPF_MEM | BPF_DW, STX_DW = BPF_STX | BPF_MEM | BPF_DW;
  *target_size = 4;
  if (insn->off < SYSCTL_FILE_POS) {
    // The whole word is loaded even for a narrow read; *target_size reports the 4 bytes so that
    // the wanted part can be cut out.
    buf[0] = bpf_raw_insn(LDX_W, insn->dst_reg, insn->src_reg, field(__builtin_offsetof(bpf_sysctl_kern, write)), 0);
    return 1;
  }
  s16 ppos = field(__builtin_offsetof(bpf_sysctl_kern, ppos)), tmp = field(__builtin_offsetof(bpf_sysctl_kern, tmp_reg));
  if (kind == ACCESS_READ) {
    buf[0] = bpf_raw_insn(LDX_W, insn->dst_reg, insn->src_reg, ppos, 0);
    // The destination first holds the pointer and then the value, so a read needs no spare
    // register. It yields the first 4 bytes of the 8-byte position.
    buf[1] = bpf_raw_insn(LDX_W, insn->dst_reg, insn->dst_reg, 0, 0);
    return 2;
  }
  // A store through the position pointer needs a register of its own.
  u8 r = spare_reg(insn->dst_reg, insn->src_reg);
  // In a store dst_reg holds the context pointer. All 64 bits of r are parked in tmp_reg, r
  // carries the position pointer for the store, and the last instruction restores it through
  // dst_reg. This works only while r differs from both the context and the value register.
  buf[0] = bpf_raw_insn(STX_DW, insn->dst_reg, r, tmp, 0);
  buf[1] = bpf_raw_insn(LDX_W, r, insn->dst_reg, ppos, 0);
  buf[2] = bpf_raw_insn(STX_W, r, insn->src_reg, 0, 0);
  buf[3] = bpf_raw_insn(LDX_DW, r, insn->dst_reg, tmp, 0);
  return 4;
}

constexpr s32 SOCKOPT_CTX_SIZE = 40;

// The three pointers can only be read, whole, and each gets its register type. The option buffer
// is typed as packet data and packet end, so a program has to compare against the end before it
// touches the bytes.
bool sockopt_ctx_ok(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) {
  if (!aligned_inside(off, size, SOCKOPT_CTX_SIZE)) return false;
  bool write = kind == ACCESS_WRITE;
  switch (off) {
  case 0: case 8: case 16:
    if (write || size != 8) return false;
    info->ctx_field_size = 8;
    info->reg_type = off == 0 ? REG_SOCK : off == 8 ? REG_PKT : REG_PKT_END;
    return true;
  case 24: case 28:
    // Level and option name can be changed only by setsockopt programs, whose hook passes the new
    // values back to its caller.
    if (write && prog->expected_attach != CG_SETSOCKOPT) return false;
    break;
  case 32:
    break;
  case 36:
    // Only the getsockopt hook fills in a return value and looks at it afterwards.
    if (prog->expected_attach != CG_GETSOCKOPT) return false;
    break;
  // Offsets inside a pointer field, such as 4 with size 4, are aligned but end up here.
  default:
    return false;
  }
  info->ctx_field_size = 4;
  return size == 4;
}

u32 sockopt_convert(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  // The context's fields in order; pointers take 8 bytes there and 4 in the record.
  s32 index = insn->off < 24 ? insn->off / 8 : 3 + (insn->off - 24) / 4;
  // The option name at context offset 28 has index 4 and lies at record offset 16. This relies on
  // bpf_sockopt_kern keeping the same field order with 4 bytes for each field.
  s16 at = (s16)(index * 4);
  *target_size = 4;
  if (kind == ACCESS_READ)
    buf[0] = bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_W, insn->dst_reg, insn->src_reg, at, 0);
  else
    buf[0] = bpf_raw_insn(BPF_STX | BPF_MEM | BPF_W, insn->dst_reg, insn->src_reg, at, 0);
  return 1;
}

const struct bpf_prog_ops no_test_run = {nullptr};

}  // namespace

const struct helper_proto *cgroup_common_func_proto(s32 id, const struct bpf_prog *) {
  switch (id) {
  case 15: return &uid_gid_proto;
  case 25: return &perf_event_output_proto;
  case 80: return &cgroup_id_proto;
  case 81: return &local_storage_proto;
  default: return nullptr;
  }
}

const struct bpf_verifier_ops cg_dev_verifier_ops = {dev_func_proto, nullptr, dev_ctx_ok, nullptr, nullptr};
const struct bpf_verifier_ops cg_sysctl_verifier_ops = {sysctl_func_proto, nullptr, sysctl_ctx_ok, nullptr,
                                                        sysctl_convert};
const struct bpf_verifier_ops cg_sockopt_verifier_ops = {sockopt_func_proto, nullptr, sockopt_ctx_ok, nullptr,
                                                         sockopt_convert};

const struct bpf_prog_type cg_dev_prog_type = {&cg_dev_verifier_ops, &no_test_run};
const struct bpf_prog_type cg_sysctl_prog_type = {&cg_sysctl_verifier_ops, &no_test_run};
const struct bpf_prog_type cg_sockopt_prog_type = {&cg_sockopt_verifier_ops, &no_test_run};
