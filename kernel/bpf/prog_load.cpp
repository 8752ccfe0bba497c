// Program load: the request's checks (flags, size limit, capabilities by
// program type, attach rules), the copy into a new program record with its
// locked-memory charge, verification, runtime selection, the id, the code
// symbols and the "bpf-prog" descriptor.
#include "nolvo/perf_event.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_struct.h"

namespace {

// Turns a user's load request into a verified, runnable program and returns a descriptor for it.
// The checks on the request come before any allocation, so their failures simply return. After
// that each stage adds something to undo: the record, then the page charge with its user
// reference, then whatever verification attaches. The error exits follow the same order, from a
// plain free through undo_charged to bpf_prog_discard, and a new step has to use the exit that
// matches its place.
constexpr u32 bit(u32 type) { return 1u << type; }

// Types every loader may use (behind the global gate of the bpf() call).
constexpr u32 UNPRIV_TYPES = bit(1) | bit(8);
// Types that also need CAP_NET_ADMIN or CAP_SYS_ADMIN.
constexpr u32 NET_ADMIN_TYPES = bit(3) | bit(4) | bit(6) | bit(9) | bit(10) | bit(11) | bit(12) | bit(13) |
                                bit(14) | bit(15) | bit(16) | bit(18) | bit(19) | bit(20) | bit(22) | bit(23) |
                                bit(25) | bit(28);
// Types that also need CAP_PERFMON or CAP_SYS_ADMIN.
constexpr u32 PERFMON_TYPES = bit(2) | bit(5) | bit(7) | bit(17) | bit(24) | bit(26) | bit(27) | bit(28) | bit(29);

int check_capabilities(u32 type) {
  // The type comes straight from the request, so each mask test is guarded by type < 32; a larger
  // shift would be undefined. An unknown type such as 40 passes here for a capable caller and is
  // refused later at the table lookup.
  if (type < 32 && (UNPRIV_TYPES & bit(type))) return 0;
  if (!bpf_capable()) return -EPERM;
  if (type < 32 && (NET_ADMIN_TYPES & bit(type)) && !capable(CAP_NET_ADMIN) && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  // Type 28 sits in both masks, so its loader must pass both tests: CAP_NET_ADMIN and CAP_PERFMON
  // together, or CAP_SYS_ADMIN alone, on top of bpf_capable().
  if (type < 32 && (PERFMON_TYPES & bit(type)) && !capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return 0;
}

bool attach_in(u32 value, const u8 *list, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (list[i] == value) return true;
  return false;
}

// The expected attach types a program type accepts.
bool expected_attach_ok(u32 type, u32 attach) {
  static constexpr u8 sock_types[] = {2, 12, 13, 34};
  static constexpr u8 sock_addr_types[] = {8, 9, 10, 11, 14, 15, 19, 20, 29, 30, 31, 32};
  switch (type) {
  case 8: return attach <= 1;
  case 9: return attach_in(attach, sock_types, sizeof(sock_types));
  case 18: return attach_in(attach, sock_addr_types, sizeof(sock_addr_types));
  case 25: return attach == 21 || attach == 22;
  case 28: return attach == 0;
  case 30: return attach == 36;
  default: return true;
  }
}

int check_attach(const bpf_attr_prog_load &a) {
  u32 type = a.prog_type;
  // Types 26 to 29 may name a BTF id of at most 0xfffff, but only 26 and 28 may also name a target
  // program; type 27 with a target descriptor is refused.
  bool btf_target = type >= 26 && type <= 29;
  if (a.attach_btf_id && (a.attach_btf_id > 0xfffff || !btf_target)) return -EINVAL;
  if (a.attach_prog_fd && type != 26 && type != 28) return -EINVAL;
  if (!expected_attach_ok(type, a.expected_attach)) return -EINVAL;
  return 0;
}

struct verify_attr verify_attr_of(const bpf_attr_prog_load &a, void __user *uattr) {
  struct verify_attr v = {};
  v.log_level = a.log_level;
  v.log_size = a.log_size;
  v.log_buf = a.log_buf;
  v.prog_flags = a.prog_flags;
  v.prog_btf_fd = a.prog_btf_fd;
  v.func_info_rec_size = a.func_info_rec_size;
  v.func_info_cnt = a.func_info_cnt;
  v.func_info = a.func_info;
  v.line_info_rec_size = a.line_info_rec_size;
  v.line_info_cnt = a.line_info_cnt;
  v.line_info = a.line_info;
  v.uattr = uattr;
  return v;
}

// Before verification nothing but the charge and the record exist.
long undo_charged(struct bpf_prog *prog, long err) {
  struct bpf_prog_aux *aux = prog->aux;
  // The charge and the user reference are reached through aux, so both are released before
  // bpf_prog_free, and both aux fields must already be set.
  bpf_prog_uncharge_pages(aux->user, aux->charged_pages);
  user_struct_put(aux->user);
  aux->user = nullptr;
  bpf_prog_free(prog);
  return err;
}

}  // namespace

long bpf_cmd_prog_load(union bpf_call_attr *attr, void __user *uattr) {
  bpf_attr_prog_load &a = *(bpf_attr_prog_load *)attr->raw;
  if (a.prog_flags & ~PROG_LOAD_FLAGS) return -EINVAL;
  u32 limit = bpf_capable() ? PROG_INSNS_PRIV : PROG_INSNS_UNPRIV;
  if (!a.insn_cnt || a.insn_cnt > limit) return -E2BIG;
  int err = check_capabilities(a.prog_type);
  if (err) return err;
  // Value 0 is not in sock_types, so check_attach would refuse it. The default is written into the
  // request itself, and later reads of a see 2.
  if (a.prog_type == 9 && a.expected_attach == 0) a.expected_attach = 2;
  err = check_attach(a);
  if (err) return err;

  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(a.insn_cnt), GFP_USER);
  if (!prog) return -ENOMEM;
  struct bpf_prog_aux *aux = prog->aux;
  prog->expected_attach = a.expected_attach;
  aux->attach_btf_id = a.attach_btf_id;
  if (a.attach_prog_fd) {
    struct bpf_prog *dst = bpf_prog_by_fd((int)a.attach_prog_fd);
    if (IS_ERR(dst)) {
      bpf_prog_free(prog);
      return PTR_ERR(dst);
    }
    aux->dst_prog = dst;
  }
  aux->offload_requested = a.prog_ifindex != 0;
  aux->sleepable = a.prog_flags & PROG_FLAG_SLEEPABLE;

  struct user_struct *user = user_struct_get(current_cred()->user);
  err = bpf_prog_charge_pages(user, prog->pages);
  // aux->user is not set yet, so undo_charged cannot be used and the reference is dropped by hand.
  if (err) {
    user_struct_put(user);
    bpf_prog_free(prog);
    return err;
  }
  aux->user = user;
  aux->charged_pages = prog->pages;

  prog->len = a.insn_cnt;
  if (_copy_from_user(prog->insnsi, (const void __user *)(unsigned long)a.insns,
                      (size_t)a.insn_cnt * sizeof(struct bpf_insn)))
    return undo_charged(prog, -EFAULT);
  prog->orig_prog = nullptr;
  prog->jited = 0;

  if (aux->offload_requested) {
    err = prog_offload_init(prog, &a);
    if (err) return undo_charged(prog, err);
  }

  const struct bpf_prog_type *type = a.prog_type <= PROG_TYPE_MAX ? bpf_prog_types[a.prog_type] : nullptr;
  // Types 26 and 29 can pass the attach checks but have no table entry, so they end here and the
  // charge is returned.
  if (!type) return undo_charged(prog, -EINVAL);
  aux->verifier_ops = type->verifier;
  aux->ops = aux->offload_requested ? &bpf_offload_prog_ops : type->ops;
  prog->type = a.prog_type;
  aux->load_time = ktime_get_boot_fast_ns();
  err = bpf_object_name_copy(aux->name, a.prog_name, sizeof(a.prog_name));
  if (err < 0) return undo_charged(prog, err);

  // From here the program may hold maps: the full teardown releases it.
  struct verify_attr v = verify_attr_of(a, uattr);
  // Verification gets the address of prog and runtime selection returns a pointer, so either may
  // leave a different record in prog. Use prog from here on, not the aux read from the first
  // record.
  err = verify_program(&prog, &v, type->verifier);
  if (!err) prog = bpf_prog_select_runtime(prog, &err);
  if (!err) err = bpf_prog_alloc_id(prog);
  if (err) {
    bpf_prog_discard(prog);  // never reported loaded: no unload record either
    return err;
  }
  bpf_prog_symbols_add(prog);
  perf_record_bpf_prog_event(prog, PERF_BPF_EVENT_PROG_LOAD, 0);
  int fd = bpf_prog_open_fd(prog);
  // The program already has its id and its load event, so a failed descriptor drops the reference
  // with bpf_prog_put instead of discarding the record.
  if (fd < 0) bpf_prog_put(prog);
  return fd;
}
