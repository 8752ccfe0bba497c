// Tracing links: a tracing, extension or security-hook program joined to
// its trampoline, either the one the attach-target check prepared at load
// or one for a target program named now.  The trampoline refuses every
// program on this system, so no such link survives its creation.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

struct tracing_link {
  struct bpf_link link;
  u32 attach_type;
  struct bpf_trampoline *trampoline;
  struct bpf_prog *target;  // a reference, or null
};

tracing_link *tl_of(struct bpf_link *link) { return container_of(link, tracing_link, link); }

void tracing_release(struct bpf_link *link) {
  tracing_link *tl = tl_of(link);
  if (bpf_tramp_remove_prog(link->prog, tl->trampoline)) pr_warn("bpf: tracing link %u did not unlink\n", link->id);
  bpf_tramp_release(tl->trampoline);
  if (tl->target) bpf_prog_put(tl->target);
}

void tracing_dealloc(struct bpf_link *link) { kfree(tl_of(link)); }

const struct bpf_link_ops tracing_link_ops = {.release = tracing_release, .dealloc = tracing_dealloc};

bool attach_type_ok(const struct bpf_prog *prog) {
  switch (prog->type) {
  case 28: return prog->expected_attach == 0;
  case 29: return prog->expected_attach == 27;
  case 26: return prog->expected_attach >= 24 && prog->expected_attach <= 26;
  default: return false;
  }
}

}  // namespace

long bpf_tracing_attach(struct bpf_prog *prog, u32 target_fd, u32 btf_id) {
  if (!attach_type_ok(prog)) return -EINVAL;
  if (!target_fd != !btf_id) return -EINVAL;
  struct bpf_prog *tgt = nullptr;
  u64 key = 0;
  if (target_fd) {
    if (prog->type != 28) return -EINVAL;
    tgt = bpf_prog_by_fd((int)target_fd);
    if (IS_ERR(tgt)) return PTR_ERR(tgt);
    key = ((u64)tgt->aux->id << 32) | btf_id;
  }
  auto *tl = (tracing_link *)kzalloc(sizeof(tracing_link), GFP_USER);
  if (!tl) {
    if (tgt) bpf_prog_put(tgt);
    return -ENOMEM;
  }
  bpf_link_setup(&tl->link, LINK_TYPE_TRACING, &tracing_link_ops, prog);
  tl->attach_type = prog->expected_attach;

  struct bpf_prog_aux *aux = prog->aux;
  struct bpf_trampoline *tr = nullptr;
  bool taken = false;  // the trampoline was acquired here, not prepared at load
  long err = 0;
  mutex_lock(&aux->dst_mutex);
  if (!tgt && !aux->trampoline) {
    err = -ENOENT;
  } else if (tgt && (!aux->trampoline || aux->trampoline->key != key)) {
    struct attach_target target = {};
    err = resolve_attach_target(nullptr, prog, tgt, btf_id, &target);
    if (!err) {
      tr = bpf_tramp_acquire(key, &target);
      if (!tr) err = -ENOMEM;
      taken = tr != nullptr;
    }
  } else {
    tr = aux->trampoline;
    if (tgt) bpf_prog_put(tgt);  // the same target as the prepared one
    tgt = aux->dst_prog;
  }
  if (err) {
    mutex_unlock(&aux->dst_mutex);
    if (tgt) bpf_prog_put(tgt);
    kfree(tl);
    return err;
  }
  struct bpf_link_reservation res = {};
  err = bpf_link_reserve(&tl->link, &res);
  if (err) {
    kfree(tl);
  } else {
    err = bpf_tramp_add_prog(prog, tr);
    if (err) bpf_link_unreserve(&res);  // frees the link; the program stays the caller's
  }
  if (err) {
    if (taken) {
      bpf_tramp_release(tr);
      bpf_prog_put(tgt);
    }
    mutex_unlock(&aux->dst_mutex);
    return err;
  }
  // The link now owns the trampoline and the target.
  if (taken) {
    if (aux->dst_prog) bpf_prog_put(aux->dst_prog);
    if (aux->trampoline) bpf_tramp_release(aux->trampoline);
  }
  aux->dst_prog = nullptr;
  aux->trampoline = nullptr;
  tl->trampoline = tr;
  tl->target = tgt;
  mutex_unlock(&aux->dst_mutex);
  return bpf_link_publish(&res);
}
