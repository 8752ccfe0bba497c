// One BPF instruction as a line of text, through the caller's printer.
#pragma once

#include "nolvo/filter.h"

struct insn_print_cbs {
  void (*print)(void *private_data, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  const char *(*call_name)(void *private_data, const struct bpf_insn *insn);
  const char *(*imm_name)(void *private_data, const struct bpf_insn *insn, u64 full_imm);
  void *private_data;
};

// A wide immediate load reads the next slot too.
void print_insn_text(const struct insn_print_cbs *cbs, const struct bpf_insn *insn, bool show_pointers);
