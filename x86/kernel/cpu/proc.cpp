// The text of /proc/cpuinfo: one block per processor record.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/x86/cpufeature.h"

// Formats a processor record into a caller's fixed buffer as the text of /proc/cpuinfo. The start
// and next calls yield the boot record once, and the show call appends its lines through this
// printer, which moves the count forward. A piece fits only if its terminator does too: with 4
// bytes left, 3 characters are kept, while 4 set the count to the size. From then on every print
// is ignored, so the show call needs no checks of its own and its 0 result does not tell whether
// the text was complete.
void cpuinfo_seq_printf(struct cpuinfo_seq *m, const char *fmt, ...) {
  if (m->count >= m->size) return;
  va_list args;
  va_start(args, fmt);
  size_t room = m->size - m->count;
  int len = vsnprintf(m->buf + m->count, room, fmt, args);
  va_end(args);
  // Output that does not fit marks the buffer full, as a sequential file's
  // buffer does, so that the reader retries with a larger one.
  if (len >= 0 && (size_t)len < room) m->count += (size_t)len;
  else m->count = m->size;
}

// Passing the text as an argument keeps percent signs in it from being read as formats.
void cpuinfo_seq_puts(struct cpuinfo_seq *m, const char *s) { cpuinfo_seq_printf(m, "%s", s); }

// One processor: position 0 is the boot record, nothing follows it.
void *cpuinfo_start(long long *pos) { return *pos == 0 ? &boot_cpu_data : nullptr; }

// The position must advance even though nothing follows, or the next start call would yield the
// boot record again.
void *cpuinfo_next(void *v, long long *pos) {
  ++*pos;
  return nullptr;
}

void cpuinfo_stop(void *v) {}

static const char *yes_no(bool v) { return v ? "yes" : "no"; }

int cpuinfo_show(struct cpuinfo_seq *m, const struct cpu_data *c) {
  unsigned int cpu = c->cpu_index;
  cpuinfo_seq_printf(m,
                     "processor\t: %u\n"
                     "vendor_id\t: %s\n"
                     "cpu family\t: %d\n"
                     "model\t\t: %u\n"
                     "model name\t: %s\n",
                     cpu, c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
                     c->model_id[0] ? c->model_id : "unknown");
  // Without CPUID a stepping of 0 means it was never learned; a non-zero one is known and still
  // printed.
  if (c->stepping || c->cpuid_level >= 0) cpuinfo_seq_printf(m, "stepping\t: %d\n", c->stepping);
  else cpuinfo_seq_puts(m, "stepping\t: unknown\n");
  if (c->microcode) cpuinfo_seq_printf(m, "microcode\t: 0x%x\n", c->microcode);

  if (cpu_has(c, X86_FEATURE_TSC)) {
    unsigned int khz = aperfmperf_cpu_khz_now((int)cpu);
    // Each source is tried only when the one before gave 0: the measured frequency, the cpufreq
    // value, then the boot-time figure. If all are 0 the line reads 0.000; 2394560 kHz reads
    // 2394.560.
    if (!khz) khz = cpufreq_quick_get(cpu);
    if (!khz) khz = cpu_khz;
    cpuinfo_seq_printf(m, "cpu MHz\t\t: %u.%03u\n", khz / 1000, khz % 1000);
  }
  if (c->cache_size_kb) cpuinfo_seq_printf(m, "cache size\t: %u KB\n", c->cache_size_kb);

  // The three bug answers come from the boot processor, not from the record passed in.
  cpuinfo_seq_printf(m,
                     "fdiv_bug\t: %s\n"
                     "f00f_bug\t: %s\n"
                     "coma_bug\t: %s\n"
                     "fpu\t\t: %s\n"
                     "fpu_exception\t: %s\n"
                     "cpuid level\t: %d\n"
                     "wp\t\t: yes\n",
                     yes_no(boot_cpu_has_bug(X86_BUG_FDIV)), yes_no(boot_cpu_has_bug(X86_BUG_F00F)),
                     yes_no(boot_cpu_has_bug(X86_BUG_COMA)), "yes", "yes", c->cpuid_level);

  cpuinfo_seq_puts(m, "flags\t\t:");
  for (unsigned int i = 0; i < NCAPFEATURES; i++)
    if (cpu_has(c, i) && cpu_feature_names[i]) cpuinfo_seq_printf(m, " %s", cpu_feature_names[i]);

  // The flags line is still open here, so this heading starts with the newline that ends it. The
  // bugs heading does the same for whichever line came last.
  if (cpu_has(c, X86_FEATURE_VMX) && c->vmx_words[0]) {
    cpuinfo_seq_puts(m, "\nvmx flags\t:");
    // The 96 bits span three 32-bit words: number 64 is bit 0 of word 2.
    for (unsigned int i = 0; i < 96; i++)
      if (((c->vmx_words[i / 32] >> (i % 32)) & 1) && vmx_feature_names[i])
        cpuinfo_seq_printf(m, " %s", vmx_feature_names[i]);
  }

  cpuinfo_seq_puts(m, "\nbugs\t\t:");
  // Erratum bits are stored right after the feature bits, hence the offset, while their names are
  // indexed from 0.
  for (unsigned int i = 0; i < 32; i++)
    if (cpu_has(c, NCAPFEATURES + i) && cpu_bug_names[i]) cpuinfo_seq_printf(m, " %s", cpu_bug_names[i]);

  unsigned long lpj = c->loops_per_jiffy;
  // With HZ at 100, a value of 123456 gives 123456 / 5000 = 24 and 123456 / 50 = 2469, whose last
  // two digits make 24.69.
  cpuinfo_seq_printf(m, "\nbogomips\t: %lu.%02lu\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100);
  cpuinfo_seq_printf(m, "clflush size\t: %u\n", c->clflush_size);
  cpuinfo_seq_printf(m, "cache_alignment\t: %d\n", c->cache_alignment);
  cpuinfo_seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->phys_addr_bits,
                     c->virt_addr_bits);

  cpuinfo_seq_puts(m, "power management:");
  for (unsigned int i = 0; i < 32; i++) {
    if (!(c->power_flags & (1u << i))) continue;
    const char *name = cpu_power_flag_names[i];
    // A null name prints the bit number, such as [13], while an empty name hides the bit on
    // purpose.
    if (!name) cpuinfo_seq_printf(m, " [%u]", i);
    else if (name[0]) cpuinfo_seq_printf(m, " %s", name);
  }
  // The first newline ends the power line and the second leaves the blank line that closes the
  // block.
  cpuinfo_seq_puts(m, "\n\n");
  return 0;
}
