// What the verifier asks BTF about a program's functions: whether the
// registers at a call match the callee's prototype, how a global
// function's arguments start out, and the size of a scalar type.  The
// kernel's own type description is absent, so a pointer argument is never
// known to be the program type's context record.
#include "nolvo/bpf_trampoline.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/string.h"

namespace {

// eBPF passes call arguments in R1 to R5, so a prototype with more parameters has no registers
// left to check or set up.
constexpr u32 MAX_ARGS = 5;

// Accepts null, so the result of btf_strip_modifiers can be passed in unchecked.
bool is_int_or_enum(const btf_type *t) {
  return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM);
}

// The FUNC record of subprogram s and its prototype, or an error.
int func_of(struct verify_env *env, int s, const btf_type **func, const btf_type **proto) {
  struct bpf_prog_aux *aux = env->prog->aux;
  u32 id = aux->func_info[s].type_id;
  // A type id of 0 means the entry names no function. Nothing has been written to the outputs at
  // this point, so callers may use func and proto only after a 0 return.
  if (!id) return -EFAULT;
  *func = btf_type_at(aux->btf, id);
  if (!*func || btf_kind(*func) != BTF_KIND_FUNC) {
    verbose(env, "BTF of func#%d doesn't point to KIND_FUNC\n", s);
    return -EFAULT;
  }
  *proto = btf_type_at(aux->btf, (*func)->size_or_type);
  // Success vouches for the FUNC record only. The prototype may still be null or of another kind,
  // and both callers test that themselves so that each can log its own message.
  return 0;
}

// Walks the parameters in order and stops at the first mismatch. It reads the register states and
// leaves their types unchanged. The prototype must already be known to be a FUNC_PROTO, since its
// vlen is taken as the parameter count.
int match_args(struct verify_env *env, int s, const btf_type *func, const btf_type *proto,
               struct tracked_reg *regs) {
  const struct btf *btf = env->prog->aux->btf;
  const char *name = btf_name_of(btf, func->name_off);
  u32 n = btf_vlen(proto);
  if (n > MAX_ARGS) {
    verbose(env, "Function %s has %d > 5 args\n", name, (int)n);
    return -EINVAL;
  }
  const btf_param *args = btf_params(proto);
  for (u32 i = 0; i < n; i++) {
    const btf_type *t = btf_strip_modifiers(btf, args[i].type, nullptr);
    // R0 holds the return value, so parameter i sits in register i + 1: arg#0 is R1 and arg#4 is
    // R5. Messages that say R%d use the register number, those that say arg#%d the parameter
    // index.
    struct tracked_reg *reg = &regs[i + 1];
    if (is_int_or_enum(t)) {
      if (reg->type == REG_SCALAR) continue;
      verbose(env, "R%d is not a scalar\n", (int)i + 1);
      return -EINVAL;
    }
    if (t && btf_kind(t) == BTF_KIND_PTR) {
      // A scalar can never satisfy a pointer parameter, so it is refused before the pointed-to
      // type is looked at.
      if (reg->type == REG_SCALAR) {
        verbose(env, "R%d is not a pointer\n", (int)i + 1);
        return -EINVAL;
      }
      if (!btf_prog_ctx_type(&env->log, btf, t, env->prog->type, (int)i)) {
        verbose(env, "Unrecognized arg#%d type %s\n", (int)i, btf_kind_name(t));
        return -EINVAL;
      }
      if (reg->type != REG_CTX) {
        verbose(env, "arg#%d expected pointer to ctx, but got %s\n", (int)i, btf_kind_name(t));
        return -EINVAL;
      }
      if (check_ctx_reg(env, i + 1)) return -EINVAL;
      continue;
    }
    verbose(env, "Unrecognized arg#%d type %s\n", (int)i, btf_kind_name(t));
    return -EINVAL;
  }
  (void)s;
  return 0;
}

}  // namespace

// Returns the size in bytes, or -EINVAL with the offending record stored in bad, which may be null
// if the caller doesn't need it for a message.
int btf_scalar_type_size(const struct btf *btf, u32 id, const btf_type **bad) {
  const btf_type *t = btf_strip_modifiers(btf, id, nullptr);
  // In a PTR record size_or_type holds the id of the pointed-to type, not a size, so the pointer
  // size has to be a constant.
  if (t && btf_kind(t) == BTF_KIND_PTR) return 4;
  if (is_int_or_enum(t)) return (int)t->size_or_type;
  // When stripping leaves no record, type 0, which is void in BTF, stands in so that the caller
  // has something to name.
  if (bad) *bad = t ? t : btf_type_at(btf, 0);
  return -EINVAL;
}

// The null result makes both match_args and btf_prepare_global_func refuse a pointer argument with
// -EINVAL. The log may be null.
const btf_type *btf_prog_ctx_type(struct verify_log *log, const struct btf *, const btf_type *, u32, int) {
  if (log) log_print(log, "btf_vmnolvo is malformed\n");
  return nullptr;
}

int btf_check_subprog_call(struct verify_env *env, int s, struct tracked_reg *regs) {
  struct bpf_prog_aux *aux = env->prog->aux;
  // This test must come first, because the next line indexes the array.
  if (!aux->func_info) return -EINVAL;
  if (!aux->func_info[s].type_id) return -EFAULT;
  // An earlier mismatch is remembered, so later calls to this subprogram fail here without
  // repeating the comparison or its messages.
  if (env->subprogs[s].unreliable) return -EINVAL;
  const btf_type *func, *proto;
  int err = func_of(env, s, &func, &proto);
  if (err) return err;
  if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
    verbose(env, "Invalid BTF of func %s\n", btf_name_of(aux->btf, func->name_off));
    return -EFAULT;
  }
  if (match_args(env, s, func, proto, regs)) {
    // The mark stays on the subprogram, not on this one call. btf_prepare_global_func treats a
    // marked function as an internal error and returns -EFAULT.
    env->subprogs[s].unreliable = true;
    return -EINVAL;
  }
  return 0;
}

// Sets the starting type of R1 onwards from the prototype. Only the type field is written, and
// registers handled before a failing argument keep their new type, so regs is usable only after a
// 0 return.
int btf_prepare_global_func(struct verify_env *env, int s, struct tracked_reg *regs) {
  struct bpf_prog_aux *aux = env->prog->aux;
  if (!aux->func_info || env->subprogs[s].linkage != BTF_FUNC_GLOBAL) {
    verbose(env, "Verifier bug\n");
    return -EFAULT;
  }
  if (!aux->func_info[s].type_id) {
    verbose(env, "Global functions need valid BTF\n");
    return -EFAULT;
  }
  const btf_type *func, *proto;
  int err = func_of(env, s, &func, &proto);
  if (err) return err;
  const char *name = btf_name_of(aux->btf, func->name_off);
  if (log_needed(&env->log)) verbose(env, "Validating %s() func#%d...\n", name, s);
  if (env->subprogs[s].unreliable) {
    verbose(env, "Verifier bug in function %s()\n", name);
    return -EFAULT;
  }
  if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
    verbose(env, "Invalid type of function %s()\n", name);
    return -EFAULT;
  }
  u32 n = btf_vlen(proto);
  if (n > MAX_ARGS) {
    verbose(env, "Global function %s() with %d > 5 args. Buggy compiler.\n", name, (int)n);
    return -EINVAL;
  }
  // A void return fails here as well, since it strips to neither an integer nor an enum.
  if (!is_int_or_enum(btf_strip_modifiers(aux->btf, proto->size_or_type, nullptr))) {
    verbose(env, "Global function %s() doesn't return scalar. Only those are supported.\n", name);
    return -EINVAL;
  }
  // An extension's pointer arguments are tested against its target's type.
  const struct bpf_prog *dst = aux->dst_prog;
  u32 ctx_type = env->prog->type == 28 && dst ? dst->type : env->prog->type;
  const btf_param *args = btf_params(proto);
  for (u32 i = 0; i < n; i++) {
    const btf_type *t = btf_strip_modifiers(aux->btf, args[i].type, nullptr);
    if (is_int_or_enum(t)) {
      regs[i + 1].type = REG_SCALAR;
      continue;
    }
    if (t && btf_kind(t) == BTF_KIND_PTR && btf_prog_ctx_type(&env->log, aux->btf, t, ctx_type, (int)i)) {
      regs[i + 1].type = REG_CTX;
      continue;
    }
    verbose(env, "Arg#%d type %s in %s() is not supported yet.\n", (int)i, btf_kind_name(t), name);
    return -EINVAL;
  }
  return 0;
}

// ---- function models and extension matching ----

int btf_make_func_model(struct verify_log *log, const struct btf *btf, const btf_type *proto, const char *name,
                        struct btf_func_model *m) {
  // Without a prototype the model assumes the full eBPF convention: five argument registers and a
  // result, each 8 bytes wide.
  if (!proto) {
    m->ret_size = 8;
    m->nr_args = 5;
    for (u32 i = 0; i < 5; i++) m->arg_size[i] = 8;
    return 0;
  }
  u32 nargs = btf_vlen(proto);
  if (nargs > BPF_FUNC_MODEL_MAX_ARGS) {
    log_print(log, "The function %s has %d arguments. Too many.\n", name, (int)nargs);
    return -EINVAL;
  }
  const btf_type *bad = nullptr;
  int ret = 0;
  // A return type id of 0 is void and leaves the size at 0.
  if (proto->size_or_type) {
    ret = btf_scalar_type_size(btf, proto->size_or_type, &bad);
    if (ret < 0) {
      log_print(log, "The function %s return type %s is unsupported.\n", name, btf_kind_name(bad));
      return -EINVAL;
    }
  }
  m->ret_size = (u8)ret;
  const btf_param *p = btf_params(proto);
  u32 i = 0;
  for (; i < nargs; i++) {
    // BTF marks variable arguments by a last parameter of type 0. With three parameters, a zero
    // type at index 2 is reported here, while one at index 1 breaks out of the loop and is
    // reported as a malformed void argument.
    if (i == nargs - 1 && !p[i].type) {
      log_print(log, "The function %s with variable args is unsupported.\n", name);
      return -EINVAL;
    }
    if (!p[i].type) break;
    int size = btf_scalar_type_size(btf, p[i].type, &bad);
    if (size < 0) {
      log_print(log, "The function %s arg%d type %s is unsupported.\n", name, (int)i, btf_kind_name(bad));
      return -EINVAL;
    }
    if (!size) break;
    m->arg_size[i] = (u8)size;
  }
  // The loop reaches nargs only if each parameter had a nonzero size.
  if (i < nargs) {
    log_print(log, "The function %s has malformed void argument.\n", name);
    return -EINVAL;
  }
  // Written last. After an error ret_size and some arg_size entries may already be filled in, so
  // the model must not be used.
  m->nr_args = (u8)nargs;
  return 0;
}

namespace {

// The FUNC record, its name and prototype of a function-information entry, or -EFAULT.
int func_and_proto(const struct btf *btf, u32 type_id, const btf_type **func, const btf_type **proto) {
  if (!type_id) return -EFAULT;
  *func = btf_type_at(btf, type_id);
  if (!*func || btf_kind(*func) != BTF_KIND_FUNC) return -EFAULT;
  *proto = btf_type_at(btf, (*func)->size_or_type);
  if (!*proto || btf_kind(*proto) != BTF_KIND_FUNC_PROTO) return -EFAULT;
  return 0;
}

const btf_type *stripped(const struct btf *btf, u32 id) { return btf_strip_modifiers(btf, id, nullptr); }

// Tells whether size_or_type is a byte size rather than a type id. The record must not be null.
bool has_size(const btf_type *t) {
  u32 k = btf_kind(t);
  return k == BTF_KIND_INT || k == BTF_KIND_ENUM || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION;
}

const btf_type *ctx_struct(const struct btf *btf, const btf_type *ptr) {
  const btf_type *t = stripped(btf, ptr->size_or_type);
  return t && (btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION) ? t : nullptr;
}

}  // namespace

int btf_check_extension_match(struct verify_log *log, const struct bpf_prog *prog, const struct btf *btf2,
                              const struct bpf_func_info *tgt_info) {
  const struct bpf_prog_aux *aux = prog->aux;
  if (!aux->func_info || !aux->btf) {
    log_print(log, "Program extension requires BTF\n");
    return -EINVAL;
  }
  const struct btf *btf1 = aux->btf;
  const btf_type *f1, *p1, *f2, *p2;
  if (func_and_proto(btf1, aux->func_info[0].type_id, &f1, &p1)) return -EFAULT;
  if (func_and_proto(btf2, tgt_info->type_id, &f2, &p2)) return -EFAULT;
  const char *n1 = btf_name_of(btf1, f1->name_off), *n2 = btf_name_of(btf2, f2->name_off);
  // For a FUNC record the vlen bits hold the linkage, not a count.
  if (btf_vlen(f1) != BTF_FUNC_GLOBAL || btf_vlen(f2) != BTF_FUNC_GLOBAL) {
    log_print(log, "%s() is not a global function\n", btf_vlen(f1) != BTF_FUNC_GLOBAL ? n1 : n2);
    return -EINVAL;
  }
  u32 nargs = btf_vlen(p1);
  if (nargs != btf_vlen(p2)) {
    log_print(log, "%s() has %d args while %s() has %d args\n", n1, (int)nargs, n2, (int)btf_vlen(p2));
    return -EINVAL;
  }
  const btf_type *r1 = stripped(btf1, p1->size_or_type), *r2 = stripped(btf2, p2->size_or_type);
  if (!r1 || !r2 || r1->info != r2->info) {
    log_print(log, "Return type %s of %s() doesn't match type %s of %s()\n", btf_kind_name(r1 ? r1 : p1), n1,
              btf_kind_name(r2 ? r2 : p2), n2);
    return -EINVAL;
  }
  const btf_param *a1 = btf_params(p1), *a2 = btf_params(p2);
  for (u32 i = 0; i < nargs; i++) {
    const btf_type *t1 = stripped(btf1, a1[i].type), *t2 = stripped(btf2, a2[i].type);
    // The info word packs the kind together with vlen and the kind flag, so one comparison covers
    // them all.
    if (!t1 || !t2 || t1->info != t2->info) {
      log_print(log, "arg%d in %s() is %s while %s() has %s\n", (int)i, n1, t1 ? btf_kind_name(t1) : "?", n2,
                t2 ? btf_kind_name(t2) : "?");
      return -EINVAL;
    }
    // For pointers this field is a type id, and ids are local to each BTF: the same struct may be
    // 12 in one and 40 in the other. Pointers are therefore compared by struct name further down.
    if (has_size(t1) && t1->size_or_type != t2->size_or_type) {
      log_print(log, "arg%d in %s() has size %d while %s() has %d\n", (int)i, n1, (int)t1->size_or_type, n2,
                (int)t2->size_or_type);
      return -EINVAL;
    }
    u32 k = btf_kind(t1);
    if (k == BTF_KIND_INT || k == BTF_KIND_ENUM) continue;
    // Structs and unions passed by value get through the size test but are turned away here.
    if (k != BTF_KIND_PTR) {
      log_print(log, "arg%d in %s() has unrecognized type\n", (int)i, n1);
      return -EINVAL;
    }
    const btf_type *s1 = ctx_struct(btf1, t1), *s2 = ctx_struct(btf2, t2);
    if (!s1 || !s2) {
      log_print(log, "arg%d in %s() is not a pointer to context\n", (int)i, s1 ? n2 : n1);
      return -EINVAL;
    }
    const char *sn1 = btf_name_of(btf1, s1->name_off), *sn2 = btf_name_of(btf2, s2->name_off);
    // Only the names are compared, not the members or sizes of the two structs.
    if (strcmp(sn1, sn2) != 0) {
      log_print(log, "arg%d %s(struct %s *) doesn't match %s(struct %s *)\n", (int)i, n1, sn1, n2, sn2);
      return -EINVAL;
    }
  }
  return 0;
}
