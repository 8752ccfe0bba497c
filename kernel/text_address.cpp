// Address classification over the image's section bounds, the loaded
// modules' address tree and compiled BPF code.
#include "nolvo/kernel.h"
#include "nolvo/bpf.h"
#include "nolvo/module.h"
#include "nolvo/startup.h"
#include "nolvo/text_address.h"

// Answers whether an address lies in kernel code or data, using half-open section ranges and
// widening step by step from core text to module text to compiled BPF code.
extern "C" char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

static bool between(unsigned long addr, const char *start, const char *end) {
  return addr >= (unsigned long)start && addr < (unsigned long)end;
}

bool init_text_contains(unsigned long addr) { return between(addr, _sinittext, _einittext); }

bool kernel_core_text_contains(unsigned long addr) {
  if (between(addr, _stext, _etext)) return true;
  // Init text counts as core text only until the system runs; after that its addresses no longer
  // pass this test.
  return READ_ONCE(system_state) < SYSTEM_RUNNING && init_text_contains(addr);
}

bool kernel_data_contains(unsigned long addr) { return between(addr, _sdata, _edata); }

bool kernel_or_module_text(unsigned long addr) {
  return kernel_core_text_contains(addr) || module_text_contains_address(addr);
}

bool kernel_text_address_check(unsigned long addr) {
  return kernel_or_module_text(addr) || bpf_jit_text_contains(addr);
}

// Skips the system state test, so init addresses match even after boot.
int kernel_text_or_init_address(unsigned long addr) {
  return init_text_contains(addr) || kernel_text_address_check(addr);
}
