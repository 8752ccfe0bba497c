// The test build's calls into the processor SSDT (tools/make-proc-ssdt.py),
// for boot tests that drive the firmware from user space: writing
// /sys/module/acpi_proc_test/parameters/ac runs \_SB.ADP1.SPSR (the AC
// adapter's state, then Notify 0x80), and .../tmp runs \_TZ.TZ00.STMP (the
// zone's temperature in tenths of a kelvin, then Notify 0x80).  Without
// that SSDT a write fails with -19.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/moduleparam.h"

#define MODULE_PARAM_PREFIX "acpi_proc_test."

namespace {

int call_with(const char *val, const struct kernel_param *kp, const char *method) {
  int ret = param_set_int(val, kp);
  if (ret < 0) return ret;
  acpi_handle h;
  if (acpi_get_handle(nullptr, method, &h)) return -ENODEV;
  return acpi_execute_simple_method(h, nullptr, (u64) * (int *)kp->arg) ? -EIO : 0;
}

int ac = 1;
int ac_set(const char *val, const struct kernel_param *kp) { return call_with(val, kp, "\\_SB.ADP1.SPSR"); }
const struct param_ops_table ac_ops = {.flags = 0, .set = ac_set, .get = param_get_int, .free = nullptr};
module_param_cb(ac, &ac_ops, &ac, 0644);

int tmp = 3032;
int tmp_set(const char *val, const struct kernel_param *kp) { return call_with(val, kp, "\\_TZ.TZ00.STMP"); }
const struct param_ops_table tmp_ops = {.flags = 0, .set = tmp_set, .get = param_get_int, .free = nullptr};
module_param_cb(tmp, &tmp_ops, &tmp, 0644);

}  // namespace
