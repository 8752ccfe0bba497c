// Shared DMA buffers: a buffer one driver (the exporter) shares with other
// devices and with user space as a file.  Its reservation object orders
// device access; importers attach and map it through the exporter's
// callbacks; the kernel and user space bracket CPU access so that device
// work still pending is waited for; polling the file reports the fences.
#pragma once

#include "nolvo/dma-fence.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dma-resv.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct device;
struct dma_buf;
struct dma_buf_attach_record;
struct file;
struct module;
struct sg_table;
struct vm_area_struct;

// ---- what user programs see ----

struct dma_buf_sync {
  u64 flags;
};
static_assert(sizeof(dma_buf_sync) == 8);

#define DMA_BUF_SYNC_READ 0x1ull
#define DMA_BUF_SYNC_WRITE 0x2ull
#define DMA_BUF_SYNC_RW (DMA_BUF_SYNC_READ | DMA_BUF_SYNC_WRITE)
#define DMA_BUF_SYNC_END 0x4ull
#define DMA_BUF_SYNC_VALID_FLAGS_MASK (DMA_BUF_SYNC_RW | DMA_BUF_SYNC_END)

#define DMA_BUF_IOCTL_SYNC 0x40086200u
#define DMA_BUF_SET_NAME_A 0x40046201u
#define DMA_BUF_SET_NAME_B 0x40086201u
#define DMA_BUF_NAME_LEN 32

#define DMA_BUF_MAGIC 0x444d4142u

// ---- exporters and importers ----

struct dma_buf_exporter_ops {
  bool caches_mapping;  // mappings are kept in the attachment
  int (*attach)(struct dma_buf *dmabuf, struct dma_buf_attach_record *attach);
  void (*detach)(struct dma_buf *dmabuf, struct dma_buf_attach_record *attach);
  int (*pin)(struct dma_buf_attach_record *attach);
  void (*unpin)(struct dma_buf_attach_record *attach);
  struct sg_table *(*map_attachment)(struct dma_buf_attach_record *attach, enum dma_direction dir);
  void (*unmap_attachment)(struct dma_buf_attach_record *attach, struct sg_table *table, enum dma_direction dir);
  void (*release)(struct dma_buf *dmabuf);
  int (*begin_cpu_access)(struct dma_buf *dmabuf, enum dma_direction dir);
  int (*end_cpu_access)(struct dma_buf *dmabuf, enum dma_direction dir);
  int (*mmap)(struct dma_buf *dmabuf, struct vm_area_struct *area);
  void *(*vmap)(struct dma_buf *dmabuf);
  void (*vunmap)(struct dma_buf *dmabuf, void *vaddr);
};

struct dma_buf_importer_ops {
  bool allows_peer_to_peer;
  void (*move_notify)(struct dma_buf_attach_record *attach);
};

struct dma_buf_export_args {
  const char *exp_name;
  struct module *owner;
  const struct dma_buf_exporter_ops *ops;
  size_t size;
  unsigned int flags;  // file flags
  struct dma_resv *resv;
  void *priv;
};

// One poll wait on a fence of the buffer: the events it will report.
struct dma_buf_poll_record {
  struct fence_callback cb;
  struct wait_queue_head *poll;
  unsigned int active;
  struct dma_fence *fence;  // the fence its callback waits on, with a reference
};

struct dma_buf {
  size_t size;
  struct file *file;
  struct list_head attachments;  // newest first
  const struct dma_buf_exporter_ops *ops;
  struct mutex lock;  // the kernel mapping
  unsigned int vmap_users;
  void *vmap_addr;
  const char *exp_name;
  char *name;  // set by user space
  struct module *owner;
  struct list_head list_link;
  void *priv;
  struct dma_resv *resv;
  struct wait_queue_head poll;
  struct dma_buf_poll_record excl_poll_cb, shared_poll_cb;
};

struct dma_buf_attach_record {
  struct dma_buf *dmabuf;
  struct device *dev;
  struct list_head node;
  struct sg_table *cached_table;
  enum dma_direction cached_dir;
  bool peer_to_peer;
  const struct dma_buf_importer_ops *importer_callbacks;
  void *importer_data;
  void *priv;
};

static inline bool dma_buf_is_dynamic(struct dma_buf *dmabuf) { return dmabuf->ops->pin != nullptr; }
static inline bool dma_buf_attachment_is_dynamic(struct dma_buf_attach_record *attach) {
  return attach->importer_callbacks != nullptr;
}

struct dma_buf *dma_buf_export(const struct dma_buf_export_args *info);
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);
bool is_dma_buf_file(struct file *file);

struct dma_buf_attach_record *dma_buf_dynamic_attach(struct dma_buf *dmabuf, struct device *dev,
                                                     const struct dma_buf_importer_ops *importer_ops,
                                                     void *importer_data);
struct dma_buf_attach_record *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attach_record *attach);
int dma_buf_pin(struct dma_buf_attach_record *attach);
void dma_buf_unpin(struct dma_buf_attach_record *attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attach_record *attach, enum dma_direction dir);
void dma_buf_unmap_attachment(struct dma_buf_attach_record *attach, struct sg_table *table, enum dma_direction dir);
void dma_buf_move_notify(struct dma_buf *dmabuf);

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, enum dma_direction dir);
int dma_buf_end_cpu_access(struct dma_buf *dmabuf, enum dma_direction dir);
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *area, unsigned long pgoff);
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);

// ---- seqno fences: a fence on a sequence value in a shared buffer ----

enum seqno_fence_condition { SEQNO_FENCE_WAIT_GEQUAL = 0, SEQNO_FENCE_WAIT_NONZERO = 1 };

struct seqno_fence {
  struct dma_fence base;
  const struct fence_ops_table *ops;  // the producer's table
  struct dma_buf *sync_buf;           // holds the value, referenced
  u32 seqno_ofs;
  enum seqno_fence_condition condition;
};

extern const struct fence_ops_table seqno_fence_ops;

static inline struct seqno_fence *to_seqno_fence(struct dma_fence *fence) {
  if (fence->ops != &seqno_fence_ops) return nullptr;
  return container_of(fence, struct seqno_fence, base);
}

// Takes a reference on `sync_buf`; `ops` is the producer's table.
void seqno_fence_init(struct seqno_fence *fence, spinlock_t *lock, struct dma_buf *sync_buf, u64 context,
                      u32 seqno_ofs, u32 seqno, enum seqno_fence_condition cond,
                      const struct fence_ops_table *ops);
