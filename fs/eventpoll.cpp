// Event-poll sets, in their smallest form until event polling exists.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/eventpoll.h"

// Smallest form: no event-poll set can be made yet, so no file is registered in one.
struct file *epoll_target_file_get(struct file *ep, int tfd, unsigned long toff) {
  return (struct file *)ERR_PTR(-ENOENT);
}
