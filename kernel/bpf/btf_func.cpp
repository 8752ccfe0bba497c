// What the verifier asks BTF about a program's functions: whether the
// registers at a call match the callee's prototype, how a global
// function's arguments start out, and the size of a scalar type.  The
// kernel's own type description is absent, so a pointer argument is never
// known to be the program type's context record.
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"

namespace {

constexpr u32 MAX_ARGS = 5;

bool is_int_or_enum(const btf_type *t) {
  return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM);
}

// The FUNC record of subprogram s and its prototype, or an error.
int func_of(struct verify_env *env, int s, const btf_type **func, const btf_type **proto) {
  struct bpf_prog_aux *aux = env->prog->aux;
  u32 id = aux->func_info[s].type_id;
  if (!id) return -EFAULT;
  *func = btf_type_at(aux->btf, id);
  if (!*func || btf_kind(*func) != BTF_KIND_FUNC) {
    verbose(env, "BTF of func#%d doesn't point to KIND_FUNC\n", s);
    return -EFAULT;
  }
  *proto = btf_type_at(aux->btf, (*func)->size_or_type);
  return 0;
}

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
    struct tracked_reg *reg = &regs[i + 1];
    if (is_int_or_enum(t)) {
      if (reg->type == REG_SCALAR) continue;
      verbose(env, "R%d is not a scalar\n", (int)i + 1);
      return -EINVAL;
    }
    if (t && btf_kind(t) == BTF_KIND_PTR) {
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

int btf_scalar_type_size(const struct btf *btf, u32 id, const btf_type **bad) {
  const btf_type *t = btf_strip_modifiers(btf, id, nullptr);
  if (t && btf_kind(t) == BTF_KIND_PTR) return 4;
  if (is_int_or_enum(t)) return (int)t->size_or_type;
  if (bad) *bad = t ? t : btf_type_at(btf, 0);
  return -EINVAL;
}

const btf_type *btf_prog_ctx_type(struct verify_log *log, const struct btf *, const btf_type *, u32, int) {
  if (log) log_print(log, "btf_vmnolvo is malformed\n");
  return nullptr;
}

int btf_check_subprog_call(struct verify_env *env, int s, struct tracked_reg *regs) {
  struct bpf_prog_aux *aux = env->prog->aux;
  if (!aux->func_info) return -EINVAL;
  if (!aux->func_info[s].type_id) return -EFAULT;
  if (env->subprogs[s].unreliable) return -EINVAL;
  const btf_type *func, *proto;
  int err = func_of(env, s, &func, &proto);
  if (err) return err;
  if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
    verbose(env, "Invalid BTF of func %s\n", btf_name_of(aux->btf, func->name_off));
    return -EFAULT;
  }
  if (match_args(env, s, func, proto, regs)) {
    env->subprogs[s].unreliable = true;
    return -EINVAL;
  }
  return 0;
}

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
  if (!is_int_or_enum(btf_strip_modifiers(aux->btf, proto->size_or_type, nullptr))) {
    verbose(env, "Global function %s() doesn't return scalar. Only those are supported.\n", name);
    return -EINVAL;
  }
  // Extension programs would test against their target's type; none load here.
  const btf_param *args = btf_params(proto);
  for (u32 i = 0; i < n; i++) {
    const btf_type *t = btf_strip_modifiers(aux->btf, args[i].type, nullptr);
    if (is_int_or_enum(t)) {
      regs[i + 1].type = REG_SCALAR;
      continue;
    }
    if (t && btf_kind(t) == BTF_KIND_PTR && btf_prog_ctx_type(&env->log, aux->btf, t, env->prog->type, (int)i)) {
      regs[i + 1].type = REG_CTX;
      continue;
    }
    verbose(env, "Arg#%d type %s in %s() is not supported yet.\n", (int)i, btf_kind_name(t), name);
    return -EINVAL;
  }
  return 0;
}
