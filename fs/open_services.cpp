// Services of the terminal layer and of leases that the open and
// attribute calls use, in their smallest forms.
#include "open_services.h"
#include "nolvo/fs.h"

// Smallest form: no task has a controlling terminal before the terminal core exists, so nothing is hung up.
void tty_vhangup_current(void) {}

// Smallest form: no delegation can be granted before leases exist; drops the reference and succeeds.
int break_deleg_wait(struct inode **delegated) {
  iput(*delegated);
  *delegated = nullptr;
  return 0;
}
