// Splice: page references moved between pipes and files through pipe
// slots, and file-to-file transfer through a per-task internal pipe.
#pragma once

#include "nolvo/pipe_fs_i.h"
#include "nolvo/types.h"

struct file;
struct page;

// Splice flags; any other bit is refused.
#define SPLICE_F_MOVE 0x1u
#define SPLICE_F_NONBLOCK 0x2u
#define SPLICE_F_MORE 0x4u
#define SPLICE_F_GIFT 0x8u
#define SPLICE_F_ALL 0xfu

// The state of one transfer out of a pipe.
struct splice_state {
  unsigned int total_len;  // bytes still to move
  unsigned int len;        // of the current slot, offered to the actor
  unsigned int flags;
  union {
    struct file *file;
    void *data;
  } target;
  loff_t pos;
  loff_t *out_pos;         // direct splice: the output position
  unsigned int moved;
  bool wake_writers;
};

typedef int splice_actor(struct pipe_info *pipe, struct pipe_slot *slot, struct splice_state *sd);
typedef int splice_direct_actor(struct pipe_info *pipe, struct splice_state *sd);

// A batch of pages to put into a pipe.
struct partial_page {
  unsigned int offset, len;
  unsigned long private_word;
};
struct page_batch {
  struct page **pages;
  struct partial_page *partial;
  int nr_pages;
  unsigned int max_pages;
  const struct pipe_slot_ops *ops;
  void (*release)(struct page_batch *batch, unsigned int i);
};

extern const struct pipe_slot_ops nosteal_pipe_buf_ops;
// Slots of the pipe kind of I/O iterator: its own pages and lent page-cache pages.
extern const struct pipe_slot_ops default_pipe_buf_ops;
extern const struct pipe_slot_ops page_cache_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_info *pipe, struct page_batch *batch);
ssize_t add_to_pipe(struct pipe_info *pipe, struct pipe_slot *slot);

ssize_t __splice_from_pipe(struct pipe_info *pipe, struct splice_state *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor *actor);
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);

ssize_t splice_direct_to_actor(struct file *in, struct splice_state *sd, splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len, unsigned int flags);

// The cores of splice and tee (also for io_uring).
long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
