// Flip buffers: received bytes and their flags queued per port by the
// driver, and handed to the port's client from a work item on the
// unbound system work queue.  One writer appends to the tail, one reader
// consumes from the head; release stores of `commit` and `next` publish.
#include "nolvo/tty.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "tty_internal.h"

// Carries received bytes from a driver to the port's receiver through a linked list of chunks.
// Insert calls copy into the tail and advance `used`; a push publishes that as `commit` and queues
// the work item, which hands the span from `read` to `commit` to receiver_ops and retires drained
// chunks. The list starts at a sentinel of size 0 inside the port, so the first insert has to link
// a real chunk. The worker and the flush serialize on buf.lock, which the insert path doesn't
// take.
#define MIN_TTYB_SIZE 256
#define TTYB_ALIGN_MASK 255

static unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs) { return tty_buffer_data(b) + ofs; }
// Flags lie `size` bytes after the data. A TTYB_NO_FLAGS chunk has none and uses that half for
// data too.
static unsigned char *flag_buf_ptr(struct tty_buffer *b, int ofs) { return tty_buffer_data(b) + b->size + ofs; }

void tty_buffer_lock_exclusive(struct tty_port *port) {
  // Raised before waiting for the lock, so that a running flush_to_ldisc stops after its current
  // span and releases the mutex.
  atomic_inc(&port->buf.exclusive_requests);
  mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port) {
  struct flip_queue *buf = &port->buf;
  // The worker may have quit because of the exclusive request and doesn't requeue itself, so
  // committed bytes still waiting need a new run.
  bool restart = buf->head->commit != buf->head->read;
  atomic_dec(&buf->exclusive_requests);
  mutex_unlock(&buf->lock);
  if (restart) queue_work(system_unbound_wq, &buf->work);
}

unsigned int tty_buffer_space_avail(struct tty_port *port) {
  // This can go negative, since tty_buffer_alloc tests the limit before it adds the new chunk.
  int space = port->buf.byte_limit - atomic_read(&port->buf.bytes_used);
  return space > 0 ? (unsigned int)space : 0;
}

static void tty_buffer_reset(struct tty_buffer *p, int size) {
  p->used = 0;
  p->size = size;
  p->next = nullptr;
  p->commit = 0;
  p->read = 0;
  p->flags = 0;
}

static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size) {
  // Rounds up to a multiple of 256, so 300 becomes 512. The allocation below holds twice that, but
  // bytes_used grows by 512 only.
  size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
  struct tty_buffer *p;
  if (size <= MIN_TTYB_SIZE) {
    // Recycled chunks all have the minimum size, and reusing one skips the limit check.
    struct llist_node *free = llist_del_first(&port->buf.recycled);
    if (free) {
      p = container_of(free, struct tty_buffer, free);
      goto found;
    }
  }
  if (atomic_read(&port->buf.bytes_used) > port->buf.byte_limit) return nullptr;
  p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
  if (!p) return nullptr;
found:
  tty_buffer_reset(p, (int)size);
  atomic_add((int)size, &port->buf.bytes_used);
  return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b) {
  struct flip_queue *buf = &port->buf;
  WARN_ON(atomic_sub_return(b->size, &buf->bytes_used) < 0);
  // Large chunks go back to the allocator and minimum ones to the recycled list. The sentinel,
  // with size 0, is part of the port and must get neither.
  if (b->size > MIN_TTYB_SIZE)
    kfree(b);
  else if (b->size > 0)
    llist_add(&b->free, &buf->recycled);
}

// Takes no lock, so the caller must have stopped both the writer and the work item.
void tty_buffer_free_all(struct tty_port *port) {
  struct flip_queue *buf = &port->buf;
  struct tty_buffer *p;
  int freed = 0;
  while ((p = buf->head) != nullptr) {
    buf->head = p->next;
    freed += p->size;
    if (p->size > 0) kfree(p);
  }
  // Recycled chunks left bytes_used when they were retired, so they don't count towards `freed`.
  struct llist_node *llist = llist_del_all(&buf->recycled);
  while (llist) {
    struct llist_node *n = llist->next;
    kfree(container_of(llist, struct tty_buffer, free));
    llist = n;
  }
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  int still_used = atomic_xchg(&buf->bytes_used, 0);
  WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

// Room in the tail for `size` bytes, linking a new chunk when needed.
static int __tty_buffer_request_room(struct tty_port *port, size_t size, int no_flags) {
  struct flip_queue *buf = &port->buf;
  struct tty_buffer *b = buf->tail;
  int left = 0;
  // Nothing asked, nothing linked: a chunk allocated for no bytes would
  // round to size 0 and be kept forever as if it were the sentinel.
  if (!size) return 0;
  // A chunk without flags can't take flagged bytes, because data may already fill its flag area.
  // The reverse works: normal bytes in a flagged chunk get TTY_NORMAL flags.
  bool change = (b->flags & TTYB_NO_FLAGS) && !no_flags;
  // A chunk of size 256 holds 512 bytes without flags, or 256 with them.
  if (!change) left = (b->flags & TTYB_NO_FLAGS) ? 2 * b->size - b->used : b->size - b->used;
  if (change || left < (int)size) {
    struct tty_buffer *n = tty_buffer_alloc(port, size);
    // Without a new chunk the caller gets what the tail still has, possibly 0. After a change of
    // kind the tail is unusable, so the answer is 0.
    if (!n) return change ? 0 : left;
    n->flags = no_flags ? TTYB_NO_FLAGS : 0;
    buf->tail = n;
    // The reader must see the final commit before the link.
    smp_store_release(&b->commit, b->used);
    smp_store_release(&b->next, n);
    return (int)size;
  }
  return (int)size;
}

int tty_buffer_request_room(struct tty_port *port, size_t size) { return __tty_buffer_request_room(port, size, 0); }

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size) {
  size_t copied = 0;
  do {
    // Goals of at most TTY_BUFFER_PAGE bound each atomic allocation. A partial grant still copies
    // and loops, and only a grant of 0 ends the insert early.
    size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
    int space = __tty_buffer_request_room(port, goal, flag == TTY_NORMAL);
    if (space <= 0) break;
    struct tty_buffer *tb = port->buf.tail;
    memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
    if (~tb->flags & TTYB_NO_FLAGS) memset(flag_buf_ptr(tb, tb->used), flag, (size_t)space);
    tb->used += space;
    copied += (size_t)space;
    chars += space;
  } while (copied < size);
  return (int)copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size) {
  size_t copied = 0;
  do {
    size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
    int space = tty_buffer_request_room(port, goal);
    if (space <= 0) break;
    struct tty_buffer *tb = port->buf.tail;
    memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
    memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
    tb->used += space;
    copied += (size_t)space;
    chars += space;
    flags += space;
  } while (copied < size);
  return (int)copied;
}

int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag) {
  int flags = flag == TTY_NORMAL ? TTYB_NO_FLAGS : 0;
  if (!__tty_buffer_request_room(port, 1, flags)) return 0;
  struct tty_buffer *tb = port->buf.tail;
  if (~tb->flags & TTYB_NO_FLAGS) *flag_buf_ptr(tb, tb->used) = (unsigned char)flag;
  *char_buf_ptr(tb, tb->used++) = ch;
  return 1;
}

// Reserves room that the caller fills in place. `used` already covers it, so the bytes must be
// written before the next push. The result may be less than `size`, and `chars` is set only when
// it is positive.
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size) {
  int space = __tty_buffer_request_room(port, size, TTYB_NO_FLAGS);
  if (space > 0) {
    struct tty_buffer *tb = port->buf.tail;
    *chars = char_buf_ptr(tb, tb->used);
    if (~tb->flags & TTYB_NO_FLAGS) memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
    tb->used += space;
  }
  return space;
}

int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count) {
  if (ld->ops->receive_counted) return ld->ops->receive_counted(ld->tty, p, f, count);
  // Plain receive_buf reports no count, so the amount is cut to the discipline's room beforehand;
  // receive_counted decides for itself.
  if (ld->tty->ldisc_room < count) count = ld->tty->ldisc_room;
  if (count && ld->ops->receive_buf) ld->ops->receive_buf(ld->tty, p, f, count);
  return count;
}

static int receive_buf(struct tty_port *port, struct tty_buffer *head, int count) {
  unsigned char *p = char_buf_ptr(head, head->read);
  const unsigned char *f = nullptr;
  if (~head->flags & TTYB_NO_FLAGS) f = flag_buf_ptr(head, head->read);
  int n = port->receiver_ops->receive_buf(port, p, f, (size_t)count);
  // Clears consumed input, so typed data doesn't linger in a chunk that is later freed or
  // recycled.
  if (n > 0) memset(p, 0, (size_t)n);
  return n;
}

static void flush_to_ldisc(struct work_item *work) {
  struct flip_queue *buf = container_of(work, struct flip_queue, work);
  struct tty_port *port = container_of(buf, struct tty_port, buf);
  mutex_lock(&buf->lock);
  for (;;) {
    if (atomic_read(&buf->exclusive_requests)) break;
    struct tty_buffer *head = buf->head;
    // `next` must be loaded before `commit`. Once `next` is set the writer is done with this
    // chunk, so the commit read after it is final. In the other order the chunk could look drained
    // and be freed with its last bytes undelivered.
    struct tty_buffer *next = smp_load_acquire(&head->next);
    int count = smp_load_acquire(&head->commit) - head->read;
    if (!count) {
      if (!next) break;
      buf->head = next;
      tty_buffer_free(port, head);
      continue;
    }
    int rcvd = receive_buf(port, head, count);
    head->read += rcvd;
    // The receiver took nothing. Delivery resumes when the work is queued again, by a push or by
    // tty_buffer_restart_work.
    if (!rcvd) break;
    _cond_resched();
  }
  mutex_unlock(&buf->lock);
}

static void tty_flip_buffer_commit(struct tty_buffer *tail) { smp_store_release(&tail->commit, tail->used); }

void tty_flip_buffer_push(struct tty_port *port) {
  tty_flip_buffer_commit(port->buf.tail);
  queue_work(system_unbound_wq, &port->buf.work);
}

int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const unsigned char *chars, size_t size) {
  int size_r = tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
  if (size_r) tty_flip_buffer_commit(port->buf.tail);
  queue_work(system_unbound_wq, &port->buf.work);
  return size_r;
}

void tty_buffer_flush(struct tty *tty, struct tty_ldisc *ld) {
  struct tty_port *port = tty->port;
  if (!port) {
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    return;
  }
  struct flip_queue *buf = &port->buf;
  atomic_inc(&buf->exclusive_requests);
  mutex_lock(&buf->lock);
  struct tty_buffer *next;
  while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
    tty_buffer_free(port, buf->head);
    buf->head = next;
  }
  // The last chunk stays linked because the writer may be appending to it. Only committed bytes
  // are dropped; those inserted but not yet pushed survive.
  buf->head->read = buf->head->commit;
  if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
  atomic_dec(&buf->exclusive_requests);
  mutex_unlock(&buf->lock);
}

void tty_buffer_init(struct tty_port *port) {
  struct flip_queue *buf = &port->buf;
  __mutex_init(&buf->lock, "&buf->lock", nullptr);
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  init_llist_head(&buf->recycled);
  atomic_set(&buf->bytes_used, 0);
  atomic_set(&buf->exclusive_requests, 0);
  INIT_WORK(&buf->work, flush_to_ldisc);
  buf->byte_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit) {
  if (limit < MIN_TTYB_SIZE) return -EINVAL;
  port->buf.byte_limit = limit;
  return 0;
}

bool tty_buffer_restart_work(struct tty_port *port) {
  return port ? queue_work(system_unbound_wq, &port->buf.work) : false;
}

// Waits for a running flush_to_ldisc, which takes buf.lock, so the caller must not hold that
// mutex. The same goes for tty_buffer_flush_work.
bool tty_buffer_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(struct tty_port *port) { flush_work(&port->buf.work); }
