// Line disciplines: the registry and the default discipline's record, in
// their smallest form until the terminal layer exists.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

struct tty_ldisc_ops {
  const char *name;
  int num;
};

// Smallest form: the default discipline's record carries only its name and number.
extern const struct tty_ldisc_ops n_tty_ops = {"n_tty", 0};

namespace {
constexpr int nr_ldiscs = 30;
const struct tty_ldisc_ops *ldisc_table[nr_ldiscs];
} // namespace

// Smallest form: stores the record in the table of 30 disciplines; -EINVAL for a bad number.
int tty_register_ldisc(int disc, const struct tty_ldisc_ops *ops) {
  if (disc < 0 || disc >= nr_ldiscs) return -EINVAL;
  ldisc_table[disc] = ops;
  return 0;
}
