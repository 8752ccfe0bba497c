// Message chains: a message text of any length in a header of one page
// with the first 4072 bytes and a chain of page-sized segments for the
// rest, copied from and to user memory.
#include "nolvo/kernel.h"
#include "nolvo/ipc.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

// Builds, frees and copies out message chains whose text starts right behind each struct.
// ipc_message_copy_in allocates the whole chain before it reads user memory, so its failure paths
// can hand whatever exists to ipc_message_free. Both copy directions walk the segments in list
// order and work out each chunk from the length left, since no size is written to a segment.
static char *message_text(struct ipc_message *msg) { return (char *)(msg + 1); }
static const char *message_text(const struct ipc_message *msg) { return (const char *)(msg + 1); }
static char *segment_text(struct ipc_message_segment *seg) { return (char *)(seg + 1); }
static const char *segment_text(const struct ipc_message_segment *seg) { return (const char *)(seg + 1); }

void ipc_message_free(struct ipc_message *msg) {
  // The link is read before the header that holds it is freed; the loop does the same for each
  // segment.
  struct ipc_message_segment *seg = msg->next_segment;
  kfree(msg);
  while (seg) {
    struct ipc_message_segment *next = seg->next_segment;
    _cond_resched();
    kfree(seg);
    seg = next;
  }
}

struct ipc_message *ipc_message_copy_in(const void __user *src, size_t len) {
  // A length of 5000 gives first = 4072 and leaves 928 bytes for one segment; a length of 0 makes
  // a bare header.
  size_t first = min(len, (size_t)IPC_MESSAGE_TEXT);
  struct ipc_message *msg = (struct ipc_message *)kmalloc(sizeof(*msg) + first, GFP_KERNEL_ACCOUNT);
  if (!msg) return (struct ipc_message *)ERR_PTR(-ENOMEM);
  msg->next_segment = nullptr;
  msg->label = nullptr;
  struct ipc_message_segment **tail = &msg->next_segment;
  for (size_t left = len - first; left;) {
    _cond_resched();
    size_t chunk = min(left, (size_t)IPC_SEGMENT_TEXT);
    struct ipc_message_segment *seg =
        (struct ipc_message_segment *)kmalloc(sizeof(*seg) + chunk, GFP_KERNEL_ACCOUNT);
    if (!seg) {
      ipc_message_free(msg);
      return (struct ipc_message *)ERR_PTR(-ENOMEM);
    }
    // Ending the chain before linking the segment keeps it walkable if the next allocation fails.
    seg->next_segment = nullptr;
    *tail = seg;
    tail = &seg->next_segment;
    left -= chunk;
  }

  const char __user *from = (const char __user *)src;
  if (_copy_from_user(message_text(msg), from, first)) goto fault;
  from += first;
  {
    // The enclosing braces end the scope of left before the fault label, as C++ forbids a goto
    // past an initialised variable still in scope.
    size_t left = len - first;
    for (struct ipc_message_segment *seg = msg->next_segment; seg; seg = seg->next_segment) {
      size_t chunk = min(left, (size_t)IPC_SEGMENT_TEXT);
      if (_copy_from_user(segment_text(seg), from, chunk)) goto fault;
      from += chunk;
      left -= chunk;
    }
  }
  return msg;
fault:
  ipc_message_free(msg);
  return (struct ipc_message *)ERR_PTR(-EFAULT);
}

// len must not exceed the length the message was built with, because nothing here checks it
// against the chain. A shorter len copies zero bytes from the segments beyond it. Failure is a
// bare -1, not an errno value.
int ipc_message_copy_out(void __user *dst, const struct ipc_message *msg, size_t len) {
  size_t chunk = min(len, (size_t)IPC_MESSAGE_TEXT);
  char __user *to = (char __user *)dst;
  if (_copy_to_user(to, message_text(msg), chunk)) return -1;
  for (const struct ipc_message_segment *seg = msg->next_segment; seg; seg = seg->next_segment) {
    len -= chunk;
    to += chunk;
    chunk = min(len, (size_t)IPC_SEGMENT_TEXT);
    if (_copy_to_user(to, segment_text(seg), chunk)) return -1;
  }
  return 0;
}
