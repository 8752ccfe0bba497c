// io_uring's records shared by its files: the ring context, the request,
// the per-task context, the submitter identity and the worker pool.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/completion.h"
#include "nolvo/fs.h"
#include "nolvo/hrtimer.h"
#include "nolvo/idr.h"
#include "nolvo/llist.h"
#include "nolvo/io_uring.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/pagemap.h"
#include "nolvo/poll.h"
#include "nolvo/spinlock.h"
#include "nolvo/task_work.h"
#include "nolvo/uio.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"

// Declares the state that the io_uring files share and the calls they make into each other. A
// request is one io_kiocb: preparation fills the view in its leading union that fits the opcode,
// issue runs it, and the embedded io_wq_work lets the worker pool queue it when it has to block.
// The ring context ties together the queues, the registered resources and their locks, and its
// count of users is wound down by ring_ref_kill. Registered files are followed by generations,
// which a request can pin instead of taking a file reference. Inline helpers hold the counting
// rules for rings, requests and generations.
struct cgroup_css;

struct cred;
struct eventfd_ctx;
struct fasync_entry;
struct files_table;
struct mm_struct;
struct nsproxy;
struct task_fs;
struct user_struct;
struct io_kiocb;
struct io_wq;
struct ring_ctx;
struct submit_state;

// ---- the worker pool (io_wq.cpp) ------------------------------------------------------------

#define WORK_CANCEL 0x1u
#define WORK_HASHED 0x2u
// For work that may block without limit; splice_prep sets it when the input is not a regular file.
#define WORK_UNBOUND 0x4u
// close_issue sets this once it has taken the file out of the descriptor table, since stopping
// halfway would lose the close.
#define WORK_NO_CANCEL 0x8u
#define WORK_CONCURRENT 0x10u
#define WORK_FILES 0x20u
#define WORK_FS 0x40u
#define WORK_MM 0x80u
#define WORK_CREDS 0x100u
#define WORK_BLKCG 0x200u
#define WORK_FSIZE 0x400u
// The top 8 bits of flags hold a hash value, so plain flags must stay below bit 24; the highest
// one above is bit 10.
#define WORK_HASH_SHIFT 24

// The submitter state a worker assumes.
struct work_identity {
  struct files_table *files;
  struct mm_struct *mm;
  struct cgroup_css *blkcg_css;   // the submitter's block-cgroup state
  const struct cred *creds;
  struct nsproxy *nsproxy;
  struct task_fs *fs;
  unsigned long fsize;
  atomic_t count;
};

// Embedded in each request, so the pool can chain and run work without knowing what a request is.
struct io_wq_work {
  struct io_wq_work *next;  // the next queued work
  // Meaningful only when the request has REQ_WORK_INITIALIZED set, which close_issue checks before
  // reading it.
  struct work_identity *identity;
  unsigned int flags;
};

// Gives 0 to 255: flags of 0x05000002 are WORK_HASHED with the value 5.
static inline unsigned int wq_work_hash_value(const struct io_wq_work *work) {
  return work->flags >> WORK_HASH_SHIFT;
}

typedef struct io_wq_work *(wq_do_work_fn)(struct io_wq_work *work);
typedef void(wq_free_work_fn)(struct io_wq_work *work);

struct wq_data {
  struct user_struct *user;
  wq_do_work_fn *do_work;
  wq_free_work_fn *free_work;
};

enum wq_cancel { CANCEL_OK = 0, CANCEL_RUNNING = 1, CANCEL_NOTFOUND = 2 };
typedef bool(wq_match_fn)(struct io_wq_work *work, void *data);

struct io_wq *wq_create(unsigned int bounded, const struct wq_data *data);
bool wq_get(struct io_wq *wq, const struct wq_data *data);
void wq_destroy(struct io_wq *wq);
void wq_enqueue(struct io_wq *wq, struct io_wq_work *work);
void wq_hash_work(struct io_wq_work *work, void *key);
enum wq_cancel wq_cancel_cb(struct io_wq *wq, wq_match_fn *match, void *data, bool all);
void wq_cancel_all(struct io_wq *wq);
struct task_struct *wq_get_task(struct io_wq *wq);
// Worker counts of the pool's part (tests): bounded and unbounded.
void wq_worker_counts(struct io_wq *wq, int *bounded, int *unbounded);

// ---- requests -------------------------------------------------------------------------------

#define REQ_FIXED_FILE 0x1u
#define REQ_IO_DRAIN 0x2u
#define REQ_LINK 0x4u
#define REQ_HARDLINK 0x8u
#define REQ_FORCE_ASYNC 0x10u
#define REQ_BUFFER_SELECT 0x20u
#define REQ_LINK_HEAD 0x40u
#define REQ_FAIL_LINK 0x80u
#define REQ_INFLIGHT 0x100u
#define REQ_CUR_POS 0x200u
#define REQ_NOWAIT 0x400u
#define REQ_LINK_TIMEOUT 0x800u
#define REQ_ISREG 0x1000u
// The request owns something beyond its file, such as a copied path or a splice input. Set only
// after that has been obtained, and cleared when it is released.
#define REQ_NEED_CLEANUP 0x2000u
#define REQ_POLL_ARMED 0x4000u  // an async poll was armed once (REQ_POLLED is the bio flag)
#define REQ_BUFFER_SELECTED 0x8000u
// Set by close_issue when the request moves to a worker with its file already taken from the
// table.
#define REQ_NO_FILE_TABLE 0x10000u
#define REQ_WORK_INITIALIZED 0x20000u
#define REQ_LTIMEOUT_ACTIVE 0x40000u

// One hook of a request on a file's wait queue.
struct poll_entry {
  // Must stay first: through req_poll it lies over the file pointer of io_kiocb.
  struct file *file;
  struct wait_queue_head *head;  // hooked on, or null
  u8 done;
  u8 canceled;
  u32 events;
  struct wait_entry wait;        // waiter = the request
};

struct async_poll_state {
  struct poll_entry poll;
  struct poll_entry *double_poll;
};

// The async state of reads and writes.
struct async_rw {
  struct iovec fast_iov[8];
  struct iovec *free_iovec;
  struct iov_iter iter;
  s32 bytes_done;
  struct page_waiter wpq;
};

// The timer is embedded, so a timer callback can find this record from the timer, and the request
// through req.
struct timeout_data {
  struct io_kiocb *req;
  struct hrtimer timer;
  s64 ts_sec;
  u32 ts_nsec;
  unsigned int mode;
};

struct req_rw {
  struct kiocb kiocb;  // ki_file first: the request's file
  u64 addr;
  u64 len;
};

struct req_poll {
  struct poll_entry entry;  // file first
};

struct req_timeout {
  struct file *file;
  struct list_head list;  // on timeout_list
  u32 off;
  u32 target_seq;
};

struct req_cancel {
  struct file *file;
  u64 addr;  // the target's user_data
};

// ---- registered files (files.cpp) ------------------------------------------------------------

#define FILE_TABLE_SHIFT 9
#define FILE_TABLE_SLOTS (1u << FILE_TABLE_SHIFT)
#define FILE_TABLE_MASK (FILE_TABLE_SLOTS - 1)
// At 512 slots a table, this makes at most 64 tables.
#define MAX_FIXED_FILES 32768u

// A count that can be killed (its base reference dropped) and brought back.
struct kill_ref {
  // Starts at 1, the base reference. A kill drops that one like any other, so zero is reached only
  // after both the kill and the last user's put.
  atomic_t count;
  // A mark beside the count, which does not stop new references. On the table data it makes
  // file_node_put run the release work without delay, and an interrupted unregister_files clears
  // it again.
  bool dying;
};

struct fixed_file_data;

// One generation of the table: the files an update removed are released
// once every request that took a file while it was current has finished.
struct fixed_file_node {
  struct kill_ref refs;
  struct list_head node;       // in ref_list
  // Filled by update_files while this generation is current, and emptied by file_put_work_fn once
  // it and all older ones have finished.
  struct list_head file_list;  // file_put_entry records
  struct fixed_file_data *file_data;
  struct llist_node llist;     // in the ring's file_put_llist
  // No references are left. The node still waits in ref_list while an older one is not done.
  bool done;
};

struct fixed_file_data {
  // Two levels, so no single allocation has to hold all the slots. Once registered, entries are
  // plain pointers whose references lie with the buffers on the ring socket.
  struct file ***table;        // tables of FILE_TABLE_SLOTS slots
  struct ring_ctx *ctx;
  struct fixed_file_node *node;  // current
  // One initial reference plus one for each generation not yet freed. With two generations live
  // the count is 3, and unregister_files waits until it is 0.
  struct kill_ref refs;
  struct completion done;
  struct list_head ref_list;
  // Guards ref_list and the done marks of the nodes, and is taken with interrupts disabled.
  spinlock_t lock;
};

// ---- registered buffers (register.cpp) ----------------------------------------------------------

struct fixed_buffer {
  u64 ubuf;
  u32 len;
  struct bio_vec *bvec;
  unsigned int nr_bvecs;
  unsigned long acct_pages;
};

// ---- provided buffers (kbuf.cpp) ---------------------------------------------------------------

struct provided_buffer {
  struct list_head list;
  u64 addr;
  u32 len;
  u16 bid;
};

struct req_rsrc {
  struct file *file;
  u64 arg;  // user array
  u32 nr_args;
  u32 offset;
};

struct req_provide_buf {
  struct file *file;
  u64 addr;
  s32 len;
  u32 bgid;
  u32 nbufs;
  u16 bid;
};

// ---- file, path and miscellaneous requests (fs_ops.cpp) ------------------------------------

struct filename;

// Shared by fsync, range sync and fallocate. The first two fill flags, the last fills mode, and
// the other of these two fields is left unset.
struct req_sync {
  struct file *file;
  s64 off;
  s64 len;
  u32 flags;
  int mode;
};

struct req_advise {
  struct file *file;
  u64 offset;  // or the address (memory advice)
  u32 len;
  u32 advice;
};

struct req_open {
  struct file *file;
  int dfd;
  // Set after a worker's open failed with -EOPNOTSUPP, so that the repeat in the submitting task
  // is not turned away again.
  bool ignore_nonblock;
  // A kernel copy owned by the request until fs_op_cleanup releases it and sets this to null.
  struct filename *filename;
  struct {
    u64 flags, mode, resolve;
  } how;
  unsigned long nofile;
};

struct req_close {
  struct file *file;
  int fd;
  // The file once its descriptor has been taken, null before. It carries the close over from the
  // first attempt to the worker.
  struct file *put_file;
};

// Both user addresses are kept as given and used only at issue, so the path and the buffer must
// stay valid until the request completes.
struct req_statx {
  struct file *file;
  int dfd;
  u32 mask;
  u32 flags;
  u64 filename;  // user pointer
  u64 buffer;    // user pointer
};

struct req_epoll {
  struct file *file;
  int epfd;
  int op;
  int fd;
  // Packing puts data at offset 4 and makes this 12 bytes. The two members are copied one by one,
  // so nothing relies on the layout matching struct epoll_event.
  struct {
    u32 events;
    u64 data;
  } __attribute__((packed)) event;
};

struct req_splice {
  struct file *file;  // the output
  struct file *file_in;
  // Tells splice_release_in how to let go of file_in: if set, this generation is put; if null, the
  // file itself is.
  struct fixed_file_node *in_node;  // when the input is a registered file
  // -1 means that no offset was given, so the file's own position is used; a tee sets both offsets
  // to -1.
  s64 off_in;
  s64 off_out;
  u64 len;
  u32 flags;
};

// ---- socket requests (net.cpp) -------------------------------------------------------------

struct req_sr_msg {
  struct file *file;
  u64 umsg;  // the user header or buffer
  int msg_flags;
  int bgid;
  size_t len;
};

struct req_accept {
  struct file *file;
  u64 addr;
  u64 addr_len;  // user pointer
  int flags;
  unsigned long nofile;
};

struct req_connect {
  struct file *file;
  u64 addr;
  int addr_len;
};

// Every member of the union starts with the file pointer, so req->file can be read whichever view
// the opcode uses, and a new view must keep it first. Only one view is live at a time: writing the
// fields of one overwrites those of the others.
struct io_kiocb {
  union {
    struct file *file;
    struct req_rw rw;
    struct req_poll poll;
    struct req_timeout timeout;
    struct req_cancel cancel;
    struct req_rsrc rsrc;
    struct req_provide_buf pbuf;
    struct req_sync sync;
    struct req_advise advise;
    struct req_open open;
    struct req_close close;
    struct req_statx statx;
    struct req_epoll epoll;
    struct req_splice splice;
    struct req_sr_msg sr_msg;
    struct req_accept accept;
    struct req_connect connect;
  };
  void *async_data;
  u8 opcode;
  u8 iopoll_completed;
  u16 buf_index;
  s32 result;
  struct ring_ctx *ctx;
  unsigned int flags;
  atomic_t refs;
  struct task_struct *task;
  u64 user_data;
  struct list_head link_list;
  struct list_head inflight_entry;
  struct list_head iopoll_entry;
  struct task_work_item task_work;
  void (*task_work_fn)(struct io_kiocb *req);  // what task_work runs
  struct hlist_node hash_node;
  struct async_poll_state *apoll;
  struct fixed_file_node *fixed_file_refs;  // the table generation a registered file came from
  struct provided_buffer *kbuf;             // the provided buffer selected (REQ_BUFFER_SELECTED)
  struct io_wq_work work;
  struct {
    struct list_head list;
    u32 cflags;
  } cmpl;
};

// The per-task context.
struct ring_task_ctx {
  struct file **files;              // the ring files used, each with a reference
  unsigned int nr_files, cap_files;
  struct file *last;
  struct wait_queue_head wait;      // "&tctx->wait"
  s64 inflight;
  atomic_t in_idle;
  bool sqpoll;
  struct work_identity *identity;
  struct work_identity __identity;
};

// ---- the polling thread (sqpoll.cpp) --------------------------------------------------------------

struct sq_thread_data {
  atomic_t refs;                 // one per ring using it
  struct mutex lock;             // "&sqd->lock": held while the thread is parked for list changes
  struct list_head ctx_list;     // rings served
  struct list_head ctx_new_list; // rings added, not yet adopted
  struct mutex ctx_lock;         // "&sqd->ctx_lock"
  struct task_struct *thread;
  struct wait_queue_head wait;   // "&sqd->wait"
};

// ---- the ring context -------------------------------------------------------------------------

#define CANCEL_HASH_MAX_BITS 11

struct defer_entry {
  struct list_head list;
  struct io_kiocb *req;
  u32 seq;
};

struct ring_ctx {
  atomic_t refs;          // users; the last put completes ref_comp
  bool refs_dead;         // killed: no new references
  unsigned int flags;     // SETUP_*
  bool limit_mem, cq_overflow_flushed, drain_next, eventfd_async, sqo_dead;
  struct socket *ring_sock;  // the internal local socket that counts registered files in flight

  u32 *sq_array;
  u32 cached_sq_head, sq_entries, sq_mask, cached_sq_dropped, cached_cq_overflow;
  unsigned long sq_check_overflow;

  struct list_head defer_list, timeout_list, cq_overflow_list;
  struct ring_sqe *sq_sqes;
  struct ring_region *rings;
  unsigned int rings_order, sqes_order;
  struct io_wq *io_wq;

  struct task_struct *sqo_task;
  struct mm_struct *mm_account;
  struct cgroup_css *sqo_blkcg_css;  // the creator's block-cgroup state (a reference)
  struct wait_queue_head sqo_sq_wait;  // "&ctx->sqo_sq_wait"
  // nr_user_files bounds the slot indexes and also tells data_free how many tables to free, so it
  // has to change together with file_data.
  unsigned int nr_user_files, nr_user_bufs;
  struct user_struct *user;
  const struct cred *creds;
  struct completion ref_comp;
  struct io_kiocb *fallback_req;
  unsigned long fallback_in_use;

  u32 cached_cq_tail, cq_entries, cq_mask, cq_timeouts, cq_last_tm_flush;
  unsigned long cq_check_overflow;
  struct wait_queue_head cq_wait;  // "&ctx->cq_wait"
  struct fasync_entry *cq_fasync;
  struct eventfd_ctx *cq_ev_fd;

  // files_update_issue holds it around update_files, where the slots of the file table are changed
  // with no other lock covering them.
  struct mutex uring_lock;         // "&ctx->uring_lock"
  struct wait_queue_head wait;     // "&ctx->wait"

  spinlock_t completion_lock;
  bool poll_multi_file;
  struct list_head iopoll_list;
  struct hlist_head *cancel_hash;
  unsigned int cancel_hash_bits;

  spinlock_t inflight_lock;
  struct list_head inflight_list;

  struct work_item exit_work;
  unsigned long ring_pages;  // charged at set-up

  // Registered resources.
  struct fixed_file_data *file_data;
  struct fixed_buffer *user_bufs;
  struct idr personalities;
  struct xa_array io_buffers;  // provided-buffer groups by group id
  // Generations ready to be released: file_node_put adds them in order of age, and
  // file_put_work_fn takes the whole list at once.
  struct llist_head file_put_llist;
  struct delayed_work_item file_put_work;
  struct {
    // One bit for each opcode, so opcode 5 is 1 << 5 and 63 is the highest that fits.
    u64 register_op;  // bits of the permitted register opcodes
    u64 sqe_op;       // bits of the permitted request opcodes
    u8 sqe_flags_allowed, sqe_flags_required;
    bool registered;
  } restrictions;
  bool restricted;

  // The polling thread.
  struct sq_thread_data *sq_data;
  struct wait_entry sqo_wait_entry;
  struct list_head sqd_list;
  unsigned long sq_thread_idle;  // jiffies
  struct completion sq_thread_comp;
};

// ---- shared helpers ---------------------------------------------------------------------------

extern const struct file_ops ring_fops;

// Fails once the ring is killed, and is meant for a new user that holds no reference yet.
// ring_ref_get_many does not look at refs_dead, so its caller must already be sure that the ring
// stays alive.
static inline bool ring_ref_tryget(struct ring_ctx *ctx) {
  if (READ_ONCE(ctx->refs_dead)) return false;
  atomic_inc(&ctx->refs);
  return true;
}
static inline void ring_ref_get_many(struct ring_ctx *ctx, int n) { atomic_add(n, &ctx->refs); }
// Gives back n references at once: with 5 held, putting 5 completes ref_comp, while putting 4
// leaves one user. A waiter on ref_comp may go on to free the ring, so ctx must not be touched
// after giving up one's last reference.
static inline void ring_ref_put_many(struct ring_ctx *ctx, int n) {
  if (atomic_sub_and_test(n, &ctx->refs)) complete(&ctx->ref_comp);
}
static inline void ring_ref_put(struct ring_ctx *ctx) { ring_ref_put_many(ctx, 1); }
// To be called once: a second call would drop a reference that belongs to someone else. The flag
// is set before the put, so ring_ref_tryget already refuses by the time the count can reach zero.
static inline void ring_ref_kill(struct ring_ctx *ctx) {
  WRITE_ONCE(ctx->refs_dead, true);
  ring_ref_put(ctx);
}

// True for the last put only; that caller is then the one to dispose of the request.
static inline bool req_ref_put_and_test(struct io_kiocb *req) { return atomic_dec_and_test(&req->refs); }
static inline void req_ref_get(struct io_kiocb *req) { atomic_inc(&req->refs); }

// The completion batch of one submission (up to 32 entries).
struct comp_state {
  struct list_head list;
  unsigned int nr;
  struct ring_ctx *ctx;
};
#define COMP_BATCH_MAX 32

// submit.cpp
int submit_sqes(struct ring_ctx *ctx, unsigned int nr);
int add_task_file(struct ring_ctx *ctx, struct file *file);
void queue_async_work(struct io_kiocb *req);
void queue_inline(struct io_kiocb *req, const struct ring_sqe *sqe, struct comp_state *cs);
void req_init_async(struct io_kiocb *req);
void req_drop_files(struct io_kiocb *req);
void req_clean_work(struct io_kiocb *req);
int issue_sqe(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
bool run_task_work(void);
struct io_wq_work *wq_submit_work(struct io_wq_work *work);
void wq_free_work(struct io_wq_work *work);
struct io_kiocb *prep_linked_timeout(struct io_kiocb *req);
void queue_linked_timeout(struct io_kiocb *req);
void req_task_work_add_fallback(struct io_kiocb *req);
int req_task_work_add(struct io_kiocb *req);

// complete.cpp
bool fill_cqe(struct io_kiocb *req, s32 res, u32 cflags);
void commit_cq_ring(struct ring_ctx *ctx);
void cq_events_posted(struct ring_ctx *ctx);
void req_complete(struct io_kiocb *req, s32 res, u32 cflags, struct comp_state *cs);
void comp_flush(struct comp_state *cs);
void put_req(struct io_kiocb *req);
void put_req_deferred(struct io_kiocb *req, int refs);
struct io_kiocb *put_req_find_next(struct io_kiocb *req);
void req_free(struct io_kiocb *req);
void req_task_queue(struct io_kiocb *req);
void req_task_cancel(struct io_kiocb *req);
void req_task_submit(struct io_kiocb *req);
void req_task_cancel_err(struct io_kiocb *req, int err);
bool op_pollin(u8 op);
bool op_pollout(u8 op);
void req_fail_links(struct io_kiocb *req);
// Marks only a plain link: flags with REQ_LINK (0x4) alone get REQ_FAIL_LINK, while 0xc, which
// includes REQ_HARDLINK, stays as it is, so a hard link survives the failure.
static inline void req_set_fail_links(struct io_kiocb *req) {
  if ((req->flags & (REQ_LINK | REQ_HARDLINK)) == REQ_LINK) req->flags |= REQ_FAIL_LINK;
}
bool cqring_overflow_flush(struct ring_ctx *ctx, bool force, struct task_struct *task, struct files_table *files);
int cqring_wait(struct ring_ctx *ctx, int min_events, const void *sig, size_t sigsz);
u32 cqring_events(struct ring_ctx *ctx);
bool match_task(struct io_kiocb *head, struct task_struct *task, struct files_table *files);
struct io_kiocb *req_alloc_one(struct ring_ctx *ctx, bool allow_fallback);
void req_return(struct io_kiocb *req);
void req_dismantle(struct io_kiocb *req);

// rw.cpp
int rw_prep(struct io_kiocb *req, const struct ring_sqe *sqe, bool write);
int read_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
int write_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
int rw_prep_async(struct io_kiocb *req, bool write);
void rw_cleanup(struct io_kiocb *req);
int iopoll_check(struct ring_ctx *ctx, unsigned int min);
void iopoll_try_reap(struct ring_ctx *ctx);
void iopoll_req_issued(struct io_kiocb *req);
bool file_supports_async(struct file *file, bool write);

// poll.cpp
int poll_add_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int poll_add_issue(struct io_kiocb *req);
int poll_remove_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int poll_remove_issue(struct io_kiocb *req);
bool arm_async_poll(struct io_kiocb *req);
int poll_cancel(struct ring_ctx *ctx, u64 user_data);
bool poll_remove_all(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files);
void poll_remove_double(struct io_kiocb *req);

// timeout.cpp
int timeout_prep(struct io_kiocb *req, const struct ring_sqe *sqe, bool is_link);
int timeout_issue(struct io_kiocb *req);
int timeout_remove_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int timeout_remove_issue(struct io_kiocb *req);
int async_cancel_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int async_cancel_issue(struct io_kiocb *req);
int timeout_cancel(struct ring_ctx *ctx, u64 user_data);
bool kill_timeouts(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files);
void flush_timeouts(struct ring_ctx *ctx);
void kill_linked_timeout(struct io_kiocb *req);

// cancel.cpp
void ring_teardown(struct ring_ctx *ctx);
void ring_ctx_free(struct ring_ctx *ctx);
void uring_cancel_task_requests(struct ring_ctx *ctx, struct files_table *files);
void ring_unaccount_mem(struct ring_ctx *ctx);
struct seq_file;
int ring_flush_file(struct file *file, void *owner);
int ring_release(struct inode *inode, struct file *file);
void ring_show_fdinfo(struct seq_file *m, struct file *file);

// register.cpp
void unregister_buffers(struct ring_ctx *ctx);
void unregister_personalities(struct ring_ctx *ctx);
void identity_init_current(struct work_identity *id);
int import_fixed(struct io_kiocb *req, int rw, struct iov_iter *iter);
void show_registered(struct seq_file *m, struct ring_ctx *ctx);

// files.cpp
struct file *file_at(struct ring_ctx *ctx, unsigned int index);
int register_files(struct ring_ctx *ctx, const void __user *arg, unsigned int nr);
// A signal can end the wait early, and the table then stays registered with an error returned.
int unregister_files(struct ring_ctx *ctx);
int register_files_update(struct ring_ctx *ctx, const void __user *arg, unsigned int nr);
int files_update_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int files_update_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
void file_node_put(struct fixed_file_node *node);
void file_put_work_fn(struct work_item *work);
// Pins the current generation for a request; file_node_put gives it back. Needs a registered
// table, and no update may come between file_at and this call: after a switch it would pin the new
// generation, while a file removed by that update hangs on the old one and could be released while
// still in use.
static inline struct fixed_file_node *file_node_get_current(struct ring_ctx *ctx) {
  struct fixed_file_node *node = ctx->file_data->node;
  atomic_inc(&node->refs.count);
  return node;
}

// kbuf.cpp
int provide_buffers_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int provide_buffers_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
int remove_buffers_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int remove_buffers_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
struct provided_buffer *select_buffer(struct io_kiocb *req, size_t *len, u16 bgid, bool needs_lock);
u32 put_kbuf(struct io_kiocb *req);
void destroy_buffers(struct ring_ctx *ctx);

// fs_ops.cpp
int fs_op_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
// Returns -EAGAIN from a non-blocking attempt to ask for one that may block. 0 means the result
// has been posted or, for an open sent back to its task, is still to come. Another negative value
// is an error not yet posted, such as -EBADF for closing a descriptor that is not open.
int fs_op_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
void fs_op_cleanup(struct io_kiocb *req);
bool is_fs_op(u8 op);

// net.cpp
bool is_net_op(u8 op);
size_t net_async_size(u8 op);
int net_op_prep(struct io_kiocb *req, const struct ring_sqe *sqe);
int net_op_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs);
void net_op_cleanup(struct io_kiocb *req);

// sqpoll.cpp
int sq_thread_setup(struct ring_ctx *ctx, const struct ring_params *p);
void sq_thread_start(struct ring_ctx *ctx);
void sq_thread_stop(struct ring_ctx *ctx);
void disable_sqo_submit(struct ring_ctx *ctx);
void sq_thread_park_ring(struct ring_ctx *ctx);
void sq_thread_unpark_ring(struct ring_ctx *ctx);
void sq_thread_wake(struct ring_ctx *ctx);
int sq_thread_wait_room(struct ring_ctx *ctx);
int sq_thread_acquire_mm(struct ring_ctx *ctx);
void sq_thread_drop_mm(void);  // a polling thread gives the borrowed address space back
int task_ctx_alloc(struct task_struct *task);

// setup.cpp
extern struct kmem_cache *req_cachep;
struct ring_ctx *ring_ctx_of(struct file *file);
