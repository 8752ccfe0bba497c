// A test iterator link on the "bpf_map" target, made at boot when the
// command line carries "bpf_iter_test": no program type of the bpf() call
// can carry an iterator, so boot tests get their link from here and pin it
// by id.  Its program is a native function that prints one line per live
// map ("<id> <name> <max_entries>") under a header line.
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/fdtable.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"

namespace {

BPF_RUN_CC unsigned int maps_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  auto *map = (const struct bpf_map *)(unsigned long)slot[1];
  if (!map) return 0;
  if (meta->seq_num == 0) seq_printf(meta->seq, "%6s %-16s %s\n", "id", "name", "max_entries");
  seq_printf(meta->seq, "%6u %-16s %u\n", map->id, map->name, map->max_entries);
  return 0;
}

bool at_boot;
int iter_test_switch(char *) {
  at_boot = true;
  return 1;
}
__setup("bpf_iter_test", iter_test_switch);

int iter_test_link(void) {
  if (!at_boot) return 0;
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (!prog) return -ENOMEM;
  prog->type = 26;
  prog->expected_attach = BPF_TRACE_ITER;
  prog->len = 1;
  prog->insnsi[0] = {0x95, 0, 0, 0, 0};  // exit: what the native code stands for
  prog->aux->attach_func_name = "bpf_iter_bpf_map";
  prog->aux->attach_btf_id = 1;
  strscpy(prog->aux->name, "dump_maps", sizeof(prog->aux->name));
  prog->bpf_func = maps_prog;
  int err = bpf_iter_prog_matches_target(prog) ? bpf_prog_alloc_id(prog) : -ENOENT;
  int fd = err;
  if (!err) {
    union bpf_call_attr attr = {};
    attr.words[2] = BPF_TRACE_ITER;
    fd = bpf_iter_attach_link(&attr, prog);
  }
  if (fd < 0) {
    pr_err("bpf_iter_test: no link: %d\n", fd);
    bpf_prog_put(prog);
    return 0;
  }
  // The link outlives the descriptor: this boot keeps a reference.
  struct bpf_link *link = bpf_link_by_fd(fd);
  __close_fd(current_task->files, (unsigned int)fd);
  if (IS_ERR(link)) return 0;
  pr_info("bpf_iter_test: link %u on bpf_map\n", link->id);
  return 0;
}
late_initcall(iter_test_link);

}  // namespace
