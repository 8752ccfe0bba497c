// Services of leases that the open and attribute calls use, in their
// smallest forms.
#include "open_services.h"
#include "nolvo/fs.h"

// Smallest form: no delegation can be granted before leases exist; drops the reference and succeeds.
int break_deleg_wait(struct inode **delegated) {
  iput(*delegated);
  *delegated = nullptr;
  return 0;
}
