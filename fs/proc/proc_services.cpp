// Services of /proc that other parts use before the proc filesystem is
// mounted: inode numbers for entries and namespace files, and the poll
// events of sysctl files.
#include "nolvo/kernel.h"
#include "nolvo/idr.h"
#include "nolvo/proc_ns.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"

#define PROC_DYNAMIC_FIRST 0xF0000000u

static DEFINE_IDA(proc_inum_ida);

int proc_inode_number_alloc(unsigned int *inum) {
  int i = ida_alloc_range(&proc_inum_ida, 0, 0xfffffff, GFP_KERNEL);
  if (i < 0) return i;
  *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
  return 0;
}

void proc_inode_number_free(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

void sysctl_poll_notify(struct sysctl_poll *poll) {
  if (!poll) return;
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}
