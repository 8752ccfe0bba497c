// Decoding of the processor signature of CPUID leaf 1.

#include "nolvo/export.h"
#include "nolvo/x86/cpu_signature.h"

unsigned int x86_family(unsigned int sig) {
  unsigned int x86 = (sig >> 8) & 0xf;
  if (x86 == 0xf) x86 += (sig >> 20) & 0xff;
  return x86;
}
EXPORT_SYMBOL(x86_family);

unsigned int x86_model(unsigned int sig) {
  unsigned int fam = (sig >> 8) & 0xf;
  unsigned int model = (sig >> 4) & 0xf;
  if (fam >= 0x6) model += ((sig >> 16) & 0xf) << 4;
  return model;
}
EXPORT_SYMBOL(x86_model);

unsigned int x86_stepping(unsigned int sig) { return sig & 0xf; }
EXPORT_SYMBOL(x86_stepping);
