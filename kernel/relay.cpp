// Relay channels: per-processor rings of sub-buffers filled by kernel
// writers without locks and read through the client's files.
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/dcache.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/relay.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/sprintf.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

static DEFINE_MUTEX(relay_channel_list_mutex);
static LIST_HEAD(relay_channels);

// ---- default callbacks ----

static int default_subbuf_begin(struct relay_buffer *buf, void *subbuf, void *prev, size_t prev_padding) {
  return !relay_buf_full(buf);
}
static void default_buffer_mapped(struct relay_buffer *buf, struct file *file) {}
static void default_buffer_unmapped(struct relay_buffer *buf, struct file *file) {}
static struct dentry *default_file_create(const char *name, struct dentry *parent, u16 mode, struct relay_buffer *buf,
                                          int *is_global) {
  return nullptr;
}
static int default_file_remove(struct dentry *file) { return -EINVAL; }

static const struct relay_callbacks relay_default_callbacks = {
    default_subbuf_begin, default_buffer_mapped, default_buffer_unmapped, default_file_create, default_file_remove,
};

// ---- buffers ----

static void relay_wake_readers(struct irq_work *work) {
  struct relay_buffer *buf = container_of(work, struct relay_buffer, wake_work);
  wake_up_interruptible(&buf->readers_wait);
}

static void *relay_alloc_region(struct relay_buffer *buf, size_t size) {
  unsigned int n = (unsigned int)(size >> PAGE_SHIFT);
  size_t array = n * sizeof(struct page *);
  buf->backing_pages = (struct page **)(array <= PAGE_SIZE ? kzalloc(array, GFP_KERNEL) : vzalloc(array));
  if (!buf->backing_pages) return nullptr;
  unsigned int i;
  for (i = 0; i < n; i++) {
    buf->backing_pages[i] = alloc_page(GFP_KERNEL);
    if (!buf->backing_pages[i]) goto fail;
    buf->backing_pages[i]->private_data = (unsigned long)buf;
  }
  {
    void *region = vmap(buf->backing_pages, n, 0, PAGE_KERNEL);
    if (!region) goto fail;
    memset(region, 0, size);
    buf->backing_page_count = n;
    return region;
  }
fail:
  while (i--) __free_page(buf->backing_pages[i]);
  kvfree(buf->backing_pages);
  buf->backing_pages = nullptr;
  return nullptr;
}

static void relay_destroy_buf(struct relay_buffer *buf) {
  struct relay_channel *chan = buf->channel;
  if (buf->region) {
    vunmap(buf->region);
    for (unsigned int i = 0; i < buf->backing_page_count; i++) __free_page(buf->backing_pages[i]);
    kvfree(buf->backing_pages);
  }
  if (chan->buffers[buf->owner_processor] == buf) chan->buffers[buf->owner_processor] = nullptr;
  kfree(buf->subbuf_padding);
  kfree(buf);
  if (refcount_dec_and_test(&chan->refs)) kfree(chan);
}

static void relay_buf_put(struct relay_buffer *buf) {
  if (refcount_dec_and_test(&buf->refs)) relay_destroy_buf(buf);
}

static void relay_reset_buf(struct relay_buffer *buf, bool init) {
  if (init) {
    init_waitqueue_head(&buf->readers_wait);
    init_irq_work(&buf->wake_work, relay_wake_readers);
  } else {
    irq_work_sync(&buf->wake_work);
  }
  buf->produced = buf->consumed = buf->read_offset = 0;
  buf->closing = 0;
  buf->write_base = buf->region;
  buf->write_offset = 0;
  for (size_t i = 0; i < buf->channel->sb_count; i++) buf->subbuf_padding[i] = 0;
  buf->channel->callbacks->subbuf_begin(buf, buf->write_base, nullptr, 0);
}

static void relay_set_file_size(struct relay_buffer *buf, u64 size) {
  struct inode *inode = buf->file ? d_inode(buf->file) : nullptr;
  if (inode) i_size_write(inode, (loff_t)size);
}

// Calls the client's file_create for processor `cpu`: the file or null.
static struct dentry *relay_make_file(struct relay_channel *chan, struct relay_buffer *buf, unsigned int cpu) {
  char name[RELAY_NAME_MAX + 1];
  snprintf(name, sizeof(name), "%s%u", chan->base_name, cpu);
  return chan->callbacks->file_create(name, chan->parent_dir, 0400, buf, &chan->global_buffer);
}

static struct relay_buffer *relay_open_buf(struct relay_channel *chan, unsigned int cpu) {
  if (chan->global_buffer && chan->buffers[0]) return chan->buffers[0];
  if (chan->sb_count > 0x100000) return nullptr;
  struct relay_buffer *buf = (struct relay_buffer *)kzalloc(sizeof(*buf), GFP_KERNEL);
  if (!buf) return nullptr;
  buf->subbuf_padding = (size_t *)kmalloc_array(chan->sb_count, sizeof(size_t), GFP_KERNEL);
  if (!buf->subbuf_padding) {
    kfree(buf);
    return nullptr;
  }
  buf->region = relay_alloc_region(buf, chan->total_size);
  if (!buf->region) {
    kfree(buf->subbuf_padding);
    kfree(buf);
    return nullptr;
  }
  buf->channel = chan;
  refcount_set(&buf->refs, 1);
  refcount_inc(&chan->refs);
  buf->owner_processor = cpu;
  if (chan->has_base_name) {
    struct dentry *file = relay_make_file(chan, buf, cpu);
    if (IS_ERR_OR_NULL(file)) goto free_buf;
    buf->file = file;
    relay_set_file_size(buf, buf->unfiled_bytes);
  } else {
    struct dentry *file = chan->callbacks->file_create(nullptr, nullptr, 0, buf, &chan->global_buffer);
    if (IS_ERR_OR_NULL(file)) goto free_buf;
  }
  relay_reset_buf(buf, true);
  if (chan->global_buffer) {
    buf->owner_processor = 0;
    cpu = 0;
  }
  chan->buffers[cpu] = buf;
  return buf;
free_buf:
  relay_destroy_buf(buf);
  return nullptr;
}

static void relay_close_buf(struct relay_buffer *buf) {
  buf->closing = 1;
  irq_work_sync(&buf->wake_work);
  buf->channel->callbacks->file_remove(buf->file);
  relay_buf_put(buf);
}

// ---- the channel ----

static void relay_fill_callbacks(struct relay_callbacks *out, const struct relay_callbacks *cb) {
  *out = relay_default_callbacks;
  if (!cb) return;
  if (cb->subbuf_begin) out->subbuf_begin = cb->subbuf_begin;
  if (cb->buffer_mapped) out->buffer_mapped = cb->buffer_mapped;
  if (cb->buffer_unmapped) out->buffer_unmapped = cb->buffer_unmapped;
  if (cb->file_create) out->file_create = cb->file_create;
  if (cb->file_remove) out->file_remove = cb->file_remove;
}

// The channel's own copy of the callbacks, with the defaults filled in,
// lives just behind it.
struct relay_channel_alloc {
  struct relay_channel chan;
  struct relay_callbacks cb;
};

struct relay_channel *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
                                 size_t n_subbufs, const struct relay_callbacks *cb, void *private_data) {
  if (!subbuf_size || !n_subbufs) return nullptr;
  if (subbuf_size > 0xffffffffu / n_subbufs) return nullptr;
  struct relay_channel_alloc *a = (struct relay_channel_alloc *)kzalloc(sizeof(*a), GFP_KERNEL);
  if (!a) return nullptr;
  struct relay_channel *chan = &a->chan;
  chan->format_version = 7;
  chan->sb_size = subbuf_size;
  chan->sb_count = n_subbufs;
  chan->total_size = (subbuf_size * n_subbufs + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
  chan->parent_dir = parent;
  chan->client_data = private_data;
  if (base_filename) {
    strscpy(chan->base_name, base_filename, sizeof(chan->base_name));
    chan->has_base_name = 1;
  }
  relay_fill_callbacks(&a->cb, cb);
  chan->callbacks = &a->cb;
  refcount_set(&chan->refs, 1);
  INIT_LIST_HEAD(&chan->link);

  mutex_lock(&relay_channel_list_mutex);
  for (unsigned int cpu = 0; cpu < RELAY_MAX_CPUS; cpu++) {
    if (!relay_open_buf(chan, cpu)) {
      for (unsigned int c = 0; c < RELAY_MAX_CPUS; c++)
        if (chan->buffers[c]) relay_close_buf(chan->buffers[c]);
      mutex_unlock(&relay_channel_list_mutex);
      if (refcount_dec_and_test(&chan->refs)) kfree(a);
      return nullptr;
    }
  }
  list_add(&chan->link, &relay_channels);
  mutex_unlock(&relay_channel_list_mutex);
  return chan;
}
EXPORT_SYMBOL(relay_open);

int relay_late_setup_files(struct relay_channel *chan, const char *base_filename, struct dentry *parent) {
  if (!chan || !base_filename) return -EINVAL;
  char name[RELAY_NAME_MAX + 1];
  strscpy(name, base_filename, sizeof(name));
  mutex_lock(&relay_channel_list_mutex);
  if (chan->has_base_name) {
    mutex_unlock(&relay_channel_list_mutex);
    return -EEXIST;
  }
  chan->has_base_name = 1;
  memcpy(chan->base_name, name, sizeof(name));
  chan->parent_dir = parent;
  int err = 0;
  for (unsigned int cpu = 0; cpu < (chan->global_buffer ? 1u : RELAY_MAX_CPUS); cpu++) {
    struct relay_buffer *buf = chan->buffers[cpu];
    if (WARN_ONCE(!buf, "CPU has no buffer!\n")) {
      err = -EINVAL;
      break;
    }
    struct dentry *file = relay_make_file(chan, buf, cpu);
    if (IS_ERR_OR_NULL(file)) {
      err = -EINVAL;
      break;
    }
    unsigned long flags;
    local_irq_save(flags);
    buf->file = file;
    relay_set_file_size(buf, buf->unfiled_bytes);
    local_irq_restore(flags);
  }
  mutex_unlock(&relay_channel_list_mutex);
  return err;
}
EXPORT_SYMBOL(relay_late_setup_files);

int relay_buf_full(struct relay_buffer *buf) {
  return buf->produced - buf->consumed >= buf->channel->sb_count;
}
EXPORT_SYMBOL(relay_buf_full);

size_t relay_switch_subbuf(struct relay_buffer *buf, size_t length) {
  struct relay_channel *chan = buf->channel;
  if (length > chan->sb_size) goto toobig;
  if (buf->write_offset != chan->sb_size + 1) {
    buf->last_padding = chan->sb_size - buf->write_offset;
    buf->subbuf_padding[buf->produced % chan->sb_count] = buf->last_padding;
    buf->produced++;
    if (buf->file) {
      struct inode *inode = d_inode(buf->file);
      if (inode) i_size_write(inode, i_size_read(inode) + (loff_t)(chan->sb_size - buf->last_padding));
    } else
      buf->unfiled_bytes += chan->sb_size - buf->last_padding;
    if (waitqueue_active(&buf->readers_wait)) irq_work_queue(&buf->wake_work);
  }
  {
    void *old = buf->write_base;
    size_t index = buf->produced % chan->sb_count;
    void *next = (char *)buf->region + index * chan->sb_size;
    buf->write_offset = 0;
    if (!chan->callbacks->subbuf_begin(buf, next, old, buf->last_padding)) {
      buf->write_offset = chan->sb_size + 1;
      return 0;
    }
    buf->write_base = next;
    buf->subbuf_padding[index] = 0;
  }
  if (buf->write_offset + length > chan->sb_size) goto toobig;
  return length;
toobig:
  chan->oversize_len = length;
  return 0;
}
EXPORT_SYMBOL(relay_switch_subbuf);

void relay_subbufs_consumed(struct relay_channel *chan, unsigned int cpu, size_t consumed) {
  if (!chan || cpu >= RELAY_MAX_CPUS) return;
  struct relay_buffer *buf = chan->buffers[cpu];
  if (!buf || consumed > chan->sb_count) return;
  if (consumed > buf->produced - buf->consumed)
    buf->consumed = buf->produced;
  else
    buf->consumed += consumed;
}
EXPORT_SYMBOL(relay_subbufs_consumed);

void relay_close(struct relay_channel *chan) {
  if (!chan) return;
  mutex_lock(&relay_channel_list_mutex);
  if (chan->global_buffer && chan->buffers[0]) {
    relay_close_buf(chan->buffers[0]);
  } else {
    for (unsigned int cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
      if (chan->buffers[cpu]) relay_close_buf(chan->buffers[cpu]);
  }
  if (chan->oversize_len)
    printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
           chan->oversize_len, chan->sb_size);
  list_del(&chan->link);
  if (refcount_dec_and_test(&chan->refs)) kfree(chan);
  mutex_unlock(&relay_channel_list_mutex);
}
EXPORT_SYMBOL(relay_close);

void relay_flush(struct relay_channel *chan) {
  if (!chan) return;
  if (chan->global_buffer && chan->buffers[0]) {
    relay_switch_subbuf(chan->buffers[0], 0);
    return;
  }
  mutex_lock(&relay_channel_list_mutex);
  for (unsigned int cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
    if (chan->buffers[cpu]) relay_switch_subbuf(chan->buffers[cpu], 0);
  mutex_unlock(&relay_channel_list_mutex);
}
EXPORT_SYMBOL(relay_flush);

void relay_reset(struct relay_channel *chan) {
  if (!chan) return;
  if (chan->global_buffer && chan->buffers[0]) {
    relay_reset_buf(chan->buffers[0], false);
    return;
  }
  mutex_lock(&relay_channel_list_mutex);
  for (unsigned int cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
    if (chan->buffers[cpu]) relay_reset_buf(chan->buffers[cpu], false);
  mutex_unlock(&relay_channel_list_mutex);
}
EXPORT_SYMBOL(relay_reset);

int relay_prepare_processor(unsigned int cpu) {
  int err = 0;
  mutex_lock(&relay_channel_list_mutex);
  struct relay_channel *chan;
  list_for_each_entry(chan, &relay_channels, link) {
    if (cpu >= RELAY_MAX_CPUS || chan->buffers[cpu]) continue;
    if (!relay_open_buf(chan, cpu)) {
      printk(KERN_ERR "relay: cpu %d buffer creation failed\n", cpu);
      err = -ENOMEM;
      break;
    }
  }
  mutex_unlock(&relay_channel_list_mutex);
  return err;
}

// ---- the files ----

// Gives back a finished sub-buffer after `bytes` more were read at
// `read_pos` (or, with no position, at the oldest unread sub-buffer).
static void relay_read_consume(struct relay_buffer *buf, size_t read_pos, size_t bytes, bool have_pos) {
  struct relay_channel *chan = buf->channel;
  if (buf->produced == buf->consumed && buf->write_offset == buf->read_offset) return;
  if (buf->read_offset + bytes > chan->sb_size) {
    relay_subbufs_consumed(chan, buf->owner_processor, 1);
    buf->read_offset = 0;
  }
  buf->read_offset += bytes;
  size_t sub = have_pos ? read_pos / chan->sb_size : buf->consumed % chan->sb_count;
  if (buf->read_offset + buf->subbuf_padding[sub] >= chan->sb_size) {
    if (sub == buf->produced % chan->sb_count && buf->write_offset == chan->sb_size) return;
    relay_subbufs_consumed(chan, buf->owner_processor, 1);
    buf->read_offset = 0;
  }
}

static bool relay_read_avail(struct relay_buffer *buf) {
  struct relay_channel *chan = buf->channel;
  relay_read_consume(buf, 0, 0, false);
  if (buf->write_offset > chan->sb_size) return buf->produced != buf->consumed;
  if (buf->produced - buf->consumed >= chan->sb_count) {
    buf->consumed = buf->produced - chan->sb_count + 1;
    buf->read_offset = 0;
  }
  size_t wpos = (buf->produced % chan->sb_count) * chan->sb_size + buf->write_offset;
  size_t rpos = (buf->consumed % chan->sb_count) * chan->sb_size + buf->read_offset;
  if (rpos > wpos) wpos += chan->sb_count * chan->sb_size;
  if (rpos == wpos) return buf->write_offset == chan->sb_size && buf->produced > buf->consumed;
  return true;
}

static size_t relay_read_start(struct relay_buffer *buf) {
  struct relay_channel *chan = buf->channel;
  size_t ring = chan->sb_count * chan->sb_size;
  size_t pos = ((buf->consumed % chan->sb_count) * chan->sb_size + buf->read_offset) % ring;
  size_t sub = pos / chan->sb_size;
  size_t pad_start = (sub + 1) * chan->sb_size - buf->subbuf_padding[sub];
  if (pos >= pad_start && pos < (sub + 1) * chan->sb_size) pos = ((sub + 1) % chan->sb_count) * chan->sb_size;
  return pos;
}

static size_t relay_read_subbuf_avail(struct relay_buffer *buf, size_t pos) {
  struct relay_channel *chan = buf->channel;
  size_t write_sub = (size_t)((char *)buf->write_base - (char *)buf->region) / chan->sb_size;
  size_t write_off = buf->write_offset > chan->sb_size ? chan->sb_size : buf->write_offset;
  size_t sub = pos / chan->sb_size, off = pos % chan->sb_size;
  size_t padding = buf->subbuf_padding[sub];
  if (sub == write_sub) return off + padding < write_off ? write_off - (off + padding) : 0;
  return chan->sb_size - padding - off;
}

static size_t relay_read_end(struct relay_buffer *buf, size_t pos, size_t count) {
  struct relay_channel *chan = buf->channel;
  size_t sub = pos / chan->sb_size;
  size_t end = pos % chan->sb_size + count + buf->subbuf_padding[sub] == chan->sb_size ? (sub + 1) * chan->sb_size
                                                                                      : pos + count;
  return end >= chan->sb_size * chan->sb_count ? 0 : end;
}

static ssize_t relay_file_read(struct file *file, char *ubuf, size_t count, loff_t *ppos) {
  struct relay_buffer *buf = (struct relay_buffer *)file->private_data;
  if (!count) return 0;
  struct inode *inode = file_inode(file);
  if (inode) inode_lock(inode);
  size_t done = 0;
  while (count && relay_read_avail(buf)) {
    size_t start = relay_read_start(buf);
    size_t avail = relay_read_subbuf_avail(buf, start);
    if (!avail) break;
    if (avail > count) avail = count;
    if (_copy_to_user(ubuf + done, (char *)buf->region + start, avail)) break;
    done += avail;
    count -= avail;
    relay_read_consume(buf, start, avail, true);
    *ppos = (loff_t)relay_read_end(buf, start, avail);
  }
  if (inode) inode_unlock(inode);
  return (ssize_t)done;
}

static unsigned int relay_file_poll(struct file *file, struct poll_table *wait) {
  struct relay_buffer *buf = (struct relay_buffer *)file->private_data;
  if (buf->closing) return POLLERR;
  unsigned int mask = 0;
  if (file->f_mode & FM_READ) {
    poll_wait(file, &buf->readers_wait, wait);
    if (buf->consumed != buf->produced) mask |= POLLIN | POLLRDNORM;
  }
  return mask;
}

// Mappings of the whole buffer: its pages are served on fault.
static unsigned int relay_buf_fault(struct fault_desc *desc) {
  struct relay_buffer *buf = (struct relay_buffer *)desc->area->private_data;
  if (!buf) return VM_FAULT_OOM;
  if (desc->file_index >= buf->backing_page_count) return VM_FAULT_BUS_ERROR;
  struct page *page = buf->backing_pages[desc->file_index];
  if (!page) return VM_FAULT_BUS_ERROR;
  get_page(page);
  desc->page = page;
  return 0;
}

static const struct vm_operations_struct relay_file_mmap_ops = {.fault = relay_buf_fault};

static int relay_file_mmap(struct file *file, struct vm_area_struct *area) {
  struct relay_buffer *buf = (struct relay_buffer *)file->private_data;
  if (!buf) return -EBADF;
  if (area->end - area->start != buf->channel->total_size) return -EINVAL;
  area->ops = &relay_file_mmap_ops;
  area->flags |= VM_DONTEXPAND;
  area->private_data = buf;
  buf->channel->callbacks->buffer_mapped(buf, file);
  return 0;
}

// Splicing into a pipe lends the buffer's pages; a slot given back counts
// its bytes (and, for the last piece of a sub-buffer, its padding) as read.
static void relay_consume_bytes(struct relay_buffer *buf, size_t bytes) {
  struct relay_channel *chan = buf->channel;
  buf->read_offset += bytes;
  if (buf->read_offset >= chan->sb_size) {
    relay_subbufs_consumed(chan, buf->owner_processor, 1);
    buf->read_offset -= chan->sb_size;
  }
}

static void relay_pipe_slot_release(struct pipe_info *pipe, struct pipe_slot *slot) {
  struct relay_buffer *buf = (struct relay_buffer *)slot->page->private_data;
  relay_consume_bytes(buf, slot->private_word);
  put_page(slot->page);
}

static bool relay_pipe_slot_get(struct pipe_info *pipe, struct pipe_slot *slot) {
  get_page(slot->page);
  return true;
}

static const struct pipe_slot_ops relay_pipe_slot_ops = {
    .ensure_valid = nullptr,
    .release = relay_pipe_slot_release,
    .try_steal = nullptr,
    .get = relay_pipe_slot_get,
};

static void relay_batch_release(struct page_batch *batch, unsigned int i) { put_page(batch->pages[i]); }

#define RELAY_SPLICE_PAGES 16

// One sub-buffer's worth: the bytes put into the pipe; *advance is how far
// the file position moves (the padding too, once the data before it went).
static ssize_t relay_splice_once(struct relay_buffer *buf, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                 size_t *advance) {
  *advance = 0;
  struct relay_channel *chan = buf->channel;
  if (buf->produced == buf->consumed) return 0;
  size_t read_start = (size_t)((u64)*ppos % chan->total_size);
  size_t sub = read_start / chan->sb_size;
  if (sub >= chan->sb_count) return 0;  // in the rounding after the last sub-buffer
  size_t padding = buf->subbuf_padding[sub];
  size_t pad_start = (sub + 1) * chan->sb_size - padding;
  size_t rest = (sub + 1) * chan->sb_size - read_start;
  // The sub-buffer being written holds data only up to the write offset.
  if ((char *)buf->region + sub * chan->sb_size == buf->write_base && buf->write_offset <= chan->sb_size) {
    size_t written = sub * chan->sb_size + buf->write_offset;
    if (read_start >= written) return 0;
    if (written - read_start < rest) rest = written - read_start;
  }
  if (len < rest) rest = len;
  struct page *pages[RELAY_SPLICE_PAGES];
  struct partial_page partial[RELAY_SPLICE_PAGES];
  struct page_batch batch = {pages, partial, 0, RELAY_SPLICE_PAGES, &relay_pipe_slot_ops, relay_batch_release};
  unsigned int max = buf->backing_page_count < RELAY_SPLICE_PAGES ? buf->backing_page_count : RELAY_SPLICE_PAGES;
  size_t pos = read_start, total = 0;
  bool reached_padding = false;
  while (rest && (unsigned int)batch.nr_pages < max) {
    size_t page_off = pos & (PAGE_SIZE - 1);
    size_t piece = PAGE_SIZE - page_off < rest ? PAGE_SIZE - page_off : rest;
    unsigned long counted = piece;
    if (pos + piece >= pad_start) {
      piece = pos < pad_start ? pad_start - pos : 0;
      counted = piece + padding;
      reached_padding = true;
    }
    if (piece) {
      struct page *page = buf->backing_pages[pos >> PAGE_SHIFT];
      get_page(page);
      pages[batch.nr_pages] = page;
      partial[batch.nr_pages] = {(unsigned int)page_off, (unsigned int)piece, counted};
      batch.nr_pages++;
      total += piece;
    }
    if (reached_padding) break;
    pos += piece;
    rest -= piece;
  }
  if (!batch.nr_pages) {
    // Only padding is left in this sub-buffer: it counts as read.
    if (reached_padding) {
      relay_consume_bytes(buf, padding);
      *advance = padding;
    }
    return 0;
  }
  ssize_t ret = splice_to_pipe(pipe, &batch);
  if (ret > 0) *advance = (size_t)ret + ((size_t)ret == total && reached_padding ? padding : 0);
  return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                      unsigned int flags) {
  struct relay_buffer *buf = (struct relay_buffer *)in->private_data;
  ssize_t spliced = 0, ret = 0;
  while (len && !spliced) {
    size_t advance;
    ret = relay_splice_once(buf, ppos, pipe, len, &advance);
    if (ret < 0) break;
    *ppos += (loff_t)advance;
    if (!ret) {
      if (advance) continue;  // skipped a padding-only rest
      if (flags & SPLICE_F_NONBLOCK) ret = -EAGAIN;
      break;
    }
    len -= (size_t)ret;
    spliced += ret;
  }
  return spliced ? spliced : ret;
}

static int relay_file_open(struct inode *inode, struct file *file) {
  struct relay_buffer *buf = (struct relay_buffer *)inode->i_private;
  refcount_inc(&buf->refs);
  file->private_data = buf;
  return nonseekable_open(inode, file);
}

static int relay_file_release(struct inode *inode, struct file *file) {
  relay_buf_put((struct relay_buffer *)file->private_data);
  return 0;
}

const struct file_ops relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL(relay_file_operations);
