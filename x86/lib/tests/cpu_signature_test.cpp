// Tests of the processor-signature decoding.

#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/x86/cpu_signature.h"

namespace {

void t_decode(struct ktest *t) {
  static const struct {
    unsigned int sig, family, model, stepping;
  } cases[] = {
      {0x000306c3, 6, 0x3c, 3},      // extended model counts from family 6
      {0x00a20f10, 0x19, 0x21, 0},   // extended family counts for family 0xf
      {0x00010543, 5, 4, 3},         // family 5: the extended model is ignored
      {0x0ff00f29, 0xf + 0xff, 2, 9},
      {0x00000f29, 0xf, 2, 9},
      {0x00f00480, 4, 8, 0},         // extended family ignored below 0xf
      {0x000006fd, 6, 0xf, 0xd},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, x86_family(c.sig), c.family);
    KT_EXPECT_EQ(t, x86_model(c.sig), c.model);
    KT_EXPECT_EQ(t, x86_stepping(c.sig), c.stepping);
  }
}

void t_exported(struct ktest *t) {
  static const struct ktest_export syms[] = {
      KTEST_EXPORT(x86_family), KTEST_EXPORT(x86_model), KTEST_EXPORT(x86_stepping)};
  ktest_expect_exported(t, syms);
}

const struct ktest_case x86_cpusig_cases[] = {KTEST_CASE(t_decode), KTEST_CASE(t_exported)};

}  // namespace

KTEST_SUITE(x86_cpusig, x86_cpusig_cases);
