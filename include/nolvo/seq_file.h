// Sequential files: text files printed record by record into a buffer that
// reads copy out.  An owner supplies an iterator (start, stop, next, show);
// a read runs it from the index the previous read stopped at, and a seek
// replays it from the start.  The printing helpers append to the buffer or
// mark it overflowed (count = size), so that the reader prints the record
// again into a buffer of twice the size.  Buffers are whole pages, so a
// buffer always starts on a page boundary.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;
struct seq_file;

// The iterator of a file, in slot order.
struct seq_ops {
  // The record at *index, null at the end, or an error pointer.
  void *(*start)(struct seq_file *m, loff_t *index);
  void (*stop)(struct seq_file *m, void *v);
  // The next record (advancing *index), or null.
  void *(*next)(struct seq_file *m, void *v, loff_t *index);
  // 0, SEQ_SKIP (what this record printed is discarded) or a negative error.
  int (*show)(struct seq_file *m, void *v);
};
static_assert(__builtin_offsetof(struct seq_ops, show) == 3 * sizeof(void *));

#define SEQ_SKIP 1
// What single_open's start and the list helpers' *_head forms return for
// index 0: a token that is not a record.
#define SEQ_START_TOKEN ((void *)1)

struct seq_file {
  char *buf;
  u32 size;
  u32 read_from;  // the first byte not yet copied to the reader
  u32 count;      // bytes of text from read_from; size means overflowed
  u32 pad_to;
  s64 index;
  s64 file_pos;   // the file position the buffer state stands for
  struct mutex lock;  // "&p->lock": reads and seeks of this file
  const struct seq_ops *op;
  int poll_event;
  struct file *file;
  void *private_data;
};

static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }
static inline void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

// The free space after the text (its start in *bufp), or 0 when the
// buffer is full or overflowed; seq_commit then adds what was written
// there (a negative number marks overflow).
size_t seq_get_buf(struct seq_file *m, char **bufp);
void seq_commit(struct seq_file *m, int num);

// ---- opening and closing ------------------------------------------------------------------------

// 0 or -ENOMEM.  The file loses its positional-write capability.
int seq_open(struct file *file, const struct seq_ops *op);
// seq_open with a zeroed private area of `size` bytes: the area, or null.
void *__seq_open_private(struct file *file, const struct seq_ops *op, int size);
int seq_open_private(struct file *file, const struct seq_ops *op, int size);
// One record printed by one show call.
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
// The same with a buffer of `size` bytes made now: 0 or -ENOMEM.
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int seq_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);
int single_release(struct inode *inode, struct file *file);

// The read, read_iter and llseek slots.
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

// The buffer of a file (page aligned) and its release.
void *seq_buf_alloc(size_t size);
void seq_buf_free(void *buf, size_t size);

// ---- printing -----------------------------------------------------------------------------------

void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
// Appends the string, or marks the buffer overflowed when it would not fit
// with a byte to spare.
void seq_puts(struct seq_file *m, const char *s);
// Appends len bytes by the same rule: 0, or -1 on overflow.
int seq_write(struct seq_file *m, const void *data, size_t len);
// Appended while there is room, the last byte included; else nothing.
void seq_putc(struct seq_file *m, char c);
// Spaces up to pad_to, then c (unless 0).
void seq_pad(struct seq_file *m, char c);
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_to = (u32)(size + m->count); }
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
// The string with each character of `esc` as a backslash and three octal digits.
void seq_escape(struct seq_file *m, const char *s, const char *esc);
// The bytes with everything that is not printable ASCII escaped as \xhh.
void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);

// Paths, escaped with mangle_path: the length written, or -1 when nothing fit.
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
// The path from the dentry's filesystem root.
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
// The path seen from `root`: 0, SEQ_SKIP when it is not reachable from
// there, or an error (the buffer then overflowed).
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
// Copies the text at s (inside the same buffer, at or after p) to p with the
// characters of esc escaped: the end of the result, or null when the output
// would overtake the unread input.
char *mangle_path(char *p, const char *s, const char *esc);

// ---- list walking -------------------------------------------------------------------------------

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
// Per-processor heads: the one processor's list; *cpu ends past it.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);

// The "seq_file" cache (start-up).
void seq_file_setup(void);
