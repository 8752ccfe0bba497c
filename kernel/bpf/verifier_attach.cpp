// The attach-target check: tracing (26), operations-table (27), extension
// (28) and security-hook (29) programs name their target by a BTF id at
// load.  This kernel carries no type description of its own, so the only
// targets are functions of loaded programs that have BTF; the check
// resolves one before the instructions are verified, records its shape and
// name, and gives fentry-style programs their trampoline.
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/errno.h"

namespace {

constexpr u32 TYPE_TRACING = 26, TYPE_STRUCT_OPS = 27, TYPE_EXT = 28, TYPE_LSM = 29;
constexpr u32 ATTACH_RAW_TP = 23, ATTACH_FENTRY = 24, ATTACH_FEXIT = 25, ATTACH_MODIFY_RETURN = 26,
              ATTACH_LSM_MAC = 27, ATTACH_ITER = 28;

// The security hooks that may sleep: their ids are the kernel's own, so none is known here.
bool sleepable_lsm_hook(u32) { return false; }

// The compiled entry of a program's subprogram: its first line's code address.
unsigned long subprog_entry(const struct bpf_prog *tgt, u32 subprog) {
  // Subprogram 0 is the program itself, so its entry needs no line table.
  if (!subprog) return (unsigned long)tgt->bpf_func;
  const struct bpf_prog_aux *aux = tgt->aux;
  // func_info gives the subprogram's first instruction, and the line record starting there gives
  // the machine address, since jited_linfo runs parallel to linfo. Without a matching record the
  // result is 0.
  u32 insn = aux->func_info[subprog].insn_off;
  for (u32 i = 0; aux->jited_linfo && i < aux->nr_linfo; i++)
    if (aux->linfo[i].insn_off == insn) return aux->jited_linfo[i];
  return 0;
}

}  // namespace

// Fills out with the target's entry address, name, function model and prototype. The BTF test also
// covers a null tgt, so tgt may be dereferenced after it. A late failure can leave the model
// already written, so out is meaningful only after a return of 0.
int resolve_attach_target(struct verify_log *log, const struct bpf_prog *prog, const struct bpf_prog *tgt, u32 id,
                          struct attach_target *out) {
  bool ext = prog->type == TYPE_EXT;
  if (!id) {
    log_print(log, "Tracing programs must provide btf_id\n");
    return -EINVAL;
  }
  const struct btf *btf = tgt ? tgt->aux->btf : nullptr;
  if (!btf) {
    log_print(log, "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n");
    return -EINVAL;
  }
  const btf_type *t = btf_type_at(btf, id);
  if (!t) {
    log_print(log, "attach_btf_id %u is invalid\n", id);
    return -EINVAL;
  }
  const char *name = btf_string_at(btf, t->name_off);
  if (!name || !*name) {
    log_print(log, "attach_btf_id %u doesn't have a name\n", id);
    return -EINVAL;
  }
  const struct bpf_prog_aux *taux = tgt->aux;
  // func_info is indexed by subprogram, so the position of the match is the subprogram number. A
  // separate found flag is needed because 0 is itself a valid match, the main program.
  u32 subprog = 0;
  bool found = false;
  for (u32 i = 0; taux->func_info && i < taux->func_info_cnt; i++) {
    if (taux->func_info[i].type_id == id) {
      subprog = i;
      found = true;
      break;
    }
  }
  if (!found) {
    log_print(log, "Subprog %s doesn't exist\n", name);
    return -EINVAL;
  }
  // A static function may be inlined or changed by the compiler: its shape is not to be relied on.
  bool unreliable = btf_kind(t) == BTF_KIND_FUNC && btf_vlen(t) == BTF_FUNC_STATIC;
  // An extension takes the target function's place and must match its shape, so a static target is
  // refused. Tracing programs may go on with one and merely lose its prototype below.
  if (ext) {
    if (unreliable) {
      log_print(log, "Cannot replace static functions\n");
      return -EINVAL;
    }
    if (!prog->jit_requested) {
      log_print(log, "Extension programs should be JITed\n");
      return -EINVAL;
    }
  }
  if (!tgt->jited) {
    log_print(log, "Can attach to only JITed progs\n");
    return -EINVAL;
  }
  // This keeps tracing programs off tracing programs and extensions off extensions.
  if (tgt->type == prog->type) {
    log_print(log, "Cannot recursively attach\n");
    return -EINVAL;
  }
  // The equal-type test alone would allow a loop of two: a fentry program attached to an extension
  // which in turn extends that fentry program.
  if (ext && tgt->type == TYPE_TRACING &&
      (tgt->expected_attach == ATTACH_FENTRY || tgt->expected_attach == ATTACH_FEXIT)) {
    log_print(log, "Cannot extend fentry/fexit\n");
    return -EINVAL;
  }

  u32 attach = prog->expected_attach;
  const btf_type *proto = nullptr;
  if (attach == ATTACH_RAW_TP) {
    log_print(log, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");
    return -EINVAL;
  }
  // The !ext test sends extensions to the next arm whatever their attach kind, apart from
  // ATTACH_RAW_TP, which has already failed.
  if (attach == ATTACH_ITER && !ext) {
    if (btf_kind(t) != BTF_KIND_FUNC) {
      log_print(log, "attach_btf_id %u is not a function\n", id);
      return -EINVAL;
    }
    proto = btf_type_at(btf, t->size_or_type);
    if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) return -EINVAL;
    int err = btf_make_func_model(log, btf, proto, name, &out->model);
    if (err) return err;
  } else if (ext || attach == ATTACH_FENTRY || attach == ATTACH_FEXIT || attach == ATTACH_MODIFY_RETURN ||
             attach == ATTACH_LSM_MAC) {
    if (btf_kind(t) != BTF_KIND_FUNC) {
      log_print(log, "attach_btf_id %u is not a function\n", id);
      return -EINVAL;
    }
    if (ext && btf_check_extension_match(log, prog, btf, &taux->func_info[subprog])) return -EINVAL;
    proto = btf_type_at(btf, t->size_or_type);
    if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) return -EINVAL;
    const struct bpf_prog_aux *aux = prog->aux;
    // check_attach stores the target's type and attach kind in these two fields. On a first
    // resolution both are zero and nothing is compared; once either is set, a new target must
    // agree with both, since the program was checked against the earlier one.
    if ((aux->saved_dst_prog_type || aux->saved_dst_attach_type) &&
        (tgt->type != aux->saved_dst_prog_type || tgt->expected_attach != aux->saved_dst_attach_type))
      return -EINVAL;
    // The null goes both to the model builder and out through target_proto, so a reader of
    // attach_func_proto must expect a missing prototype.
    if (unreliable) proto = nullptr;
    int err = btf_make_func_model(log, btf, proto, name, &out->model);
    if (err) return err;
    // With no hook known as sleepable, each sleepable program that gets here is refused.
    // ATTACH_MODIFY_RETURN fails on both sides of this test, with a different message.
    if (aux->sleepable) {
      bool ok = prog->type == TYPE_LSM && sleepable_lsm_hook(id);
      if (!ok) {
        log_print(log, "%s is not sleepable\n", name);
        return -EINVAL;
      }
    } else if (attach == ATTACH_MODIFY_RETURN) {
      log_print(log, "can't modify return codes of BPF programs\n");
      return -EINVAL;
    }
  } else {
    return -EINVAL;
  }
  out->address = subprog_entry(tgt, subprog);
  out->name = name;
  out->target_proto = proto;
  return 0;
}

// Types that name no target pass with 0. The sleepable test stands before that early return, so it
// covers those types too.
int check_attach(struct verify_env *env) {
  struct bpf_prog *prog = env->prog;
  struct bpf_prog_aux *aux = prog->aux;
  u32 type = prog->type;
  if (aux->sleepable && type != TYPE_TRACING && type != TYPE_LSM) {
    verbose(env, "Only fentry/fexit/fmod_ret and lsm programs can be sleepable\n");
    return -EINVAL;
  }
  if (type == TYPE_STRUCT_OPS) {
    // The registry of operations tables stays empty without the kernel's type information.
    if (!bpf_struct_ops_by_type_id(aux->attach_btf_id)) {
      verbose(env, "attach_btf_id %u is not a supported struct\n", aux->attach_btf_id);
      return -ENOTSUPP;
    }
    return 0;
  }
  if (type != TYPE_TRACING && type != TYPE_EXT && type != TYPE_LSM) return 0;
  struct bpf_prog *tgt = aux->dst_prog;
  struct attach_target target = {};
  int err = resolve_attach_target(&env->log, prog, tgt, aux->attach_btf_id, &target);
  if (err) return err;
  // An extension is verified under the rules of the program it extends, so it takes over the
  // target's operations and attach kind. This has to follow resolve_attach_target, which reads the
  // extension's own attach kind, and precede the ATTACH_ITER test, which should see the inherited
  // one.
  if (type == TYPE_EXT) {
    const struct bpf_prog_type *tt = tgt->type <= PROG_TYPE_MAX ? bpf_prog_types[tgt->type] : nullptr;
    env->ops = tt ? tt->verifier : nullptr;
    prog->expected_attach = tgt->expected_attach;
  }
  aux->attach_func_proto = target.target_proto;
  aux->attach_func_name = target.name;
  aux->saved_dst_prog_type = tgt->type;
  aux->saved_dst_attach_type = tgt->expected_attach;
  // Iterators leave here, before a trampoline is acquired.
  if (prog->expected_attach == ATTACH_ITER) return bpf_iter_prog_matches_target(prog) ? 0 : -EINVAL;
  if (type == TYPE_LSM) return -EOPNOTSUPP;
  // The target's program id fills the upper half and the BTF id the lower: program 7 and type 12
  // give 0x70000000c. Programs aimed at the same function therefore ask for the same trampoline.
  u64 key = ((u64)tgt->aux->id << 32) | aux->attach_btf_id;
  struct bpf_trampoline *tr = bpf_tramp_acquire(key, &target);
  if (!tr) return -ENOMEM;
  aux->trampoline = tr;
  return 0;
}
