// What pipes call of asynchronous notification, in its smallest form.
#include "nolvo/file.h"
#include "pipe_internal.h"

// Smallest form: no descriptor can ask for SIGIO before file control's notification lists exist, so none is kept.
int fasync_helper(int fd, struct file *file, int on, struct fasync_entry **list) { return 0; }
// Smallest form: the lists are always empty before file control's notification lists exist.
void kill_fasync(struct fasync_entry **list, int sig, int band) {}
