// Relay channels: bulk data from kernel code to user space through a ring
// of fixed-size sub-buffers per processor.  A writer that cannot fit a
// record switches to the next sub-buffer, which records the unused end of
// the old one as padding.  The client makes each buffer's file through a
// callback and installs relay_file_operations on it.
#pragma once

#include "nolvo/irq_work.h"
#include "nolvo/list.h"
#include "nolvo/refcount.h"
#include "nolvo/string.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct dentry;
struct page;
struct relay_channel;
struct relay_buffer;

#define RELAY_MAX_CPUS 1
#define RELAY_NAME_MAX 255

struct relay_callbacks {
  // Whether writing may go on in the new sub-buffer (prev null on a reset).
  int (*subbuf_begin)(struct relay_buffer *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
  void (*buffer_mapped)(struct relay_buffer *buf, struct file *file);
  void (*buffer_unmapped)(struct relay_buffer *buf, struct file *file);
  // The buffer's file (null when none was made); *is_global set for one
  // buffer shared by all processors.
  struct dentry *(*file_create)(const char *name, struct dentry *parent, u16 mode, struct relay_buffer *buf,
                                int *is_global);
  int (*file_remove)(struct dentry *file);
};

struct relay_buffer {
  void *region;
  void *write_base;
  size_t write_offset;  // sb_size + 1: full, writing suspended
  size_t produced;
  size_t consumed;
  struct relay_channel *channel;
  struct wait_queue_head readers_wait;
  struct irq_work wake_work;
  unsigned int closing;
  struct page **backing_pages;
  unsigned int backing_page_count;
  struct dentry *file;
  refcount_t refs;
  size_t *subbuf_padding;
  size_t last_padding;
  size_t read_offset;
  unsigned int owner_processor;
  u64 unfiled_bytes;
};

struct relay_channel {
  int format_version;
  size_t sb_size;
  size_t sb_count;
  size_t total_size;
  const struct relay_callbacks *callbacks;
  refcount_t refs;
  void *client_data;
  size_t oversize_len;
  struct relay_buffer *buffers[RELAY_MAX_CPUS];
  int global_buffer;
  struct list_head link;
  struct dentry *parent_dir;
  int has_base_name;
  char base_name[RELAY_NAME_MAX + 1];
};

struct relay_channel *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
                                 size_t n_subbufs, const struct relay_callbacks *cb, void *private_data);
int relay_late_setup_files(struct relay_channel *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct relay_channel *chan);
void relay_flush(struct relay_channel *chan);
void relay_reset(struct relay_channel *chan);
void relay_subbufs_consumed(struct relay_channel *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(struct relay_buffer *buf);
// For a record of `length` bytes that does not fit: length when it may be
// written at the new sub-buffer's start, 0 when it is dropped.
size_t relay_switch_subbuf(struct relay_buffer *buf, size_t length);
int relay_prepare_processor(unsigned int cpu);

// Writes a record into this processor's buffer.
static inline void relay_write(struct relay_channel *chan, const void *data, size_t length) {
  struct relay_buffer *buf = chan->buffers[0];
  if (!buf) return;
  if (buf->write_offset + length > chan->sb_size) {
    length = relay_switch_subbuf(buf, length);
    if (!length) return;
  }
  memcpy((char *)buf->write_base + buf->write_offset, data, length);
  buf->write_offset += length;
}

extern const struct file_ops relay_file_operations;
