// The block journal: the journal, transaction, handle and journal-head
// records, revoke tables and the journal's exported operations.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/buffer_head.h"
#include "nolvo/jbd2_format.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct bdev;
struct buffer_head;
struct crypto_shash;
struct inode;
struct proc_dir_entry;
struct task_struct;
struct jbd2_transaction;
struct jbd2_handle;
struct jbd2_inode;
struct jbd2_trigger_set;

typedef u32 tid_t;

// x is after y with wrap-around.
static inline bool tid_gt(tid_t x, tid_t y) { return (s32)(x - y) > 0; }
static inline bool tid_geq(tid_t x, tid_t y) { return (s32)(x - y) >= 0; }

// Journal flags (`j_state_flags`).
constexpr u32 JF_UNMOUNTING = 0x1;
constexpr u32 JF_ABORTED = 0x2;
constexpr u32 JF_ERROR_ACKED = 0x4;
constexpr u32 JF_FLUSHED = 0x8;
constexpr u32 JF_LOADED = 0x10;
constexpr u32 JF_BARRIER = 0x20;
constexpr u32 JF_ABORT_ON_DATA_ERROR = 0x40;
constexpr u32 JF_FAST_COMMIT_RUNNING = 0x100;
constexpr u32 JF_FULL_COMMIT_RUNNING = 0x200;

// Buffer state bits owned by the journal.
enum : unsigned {
  BH_JBD = 16,           // has a journal head (b_private)
  BH_JWrite = 17,        // being written to the log
  BH_Freed = 18,
  BH_Revoked = 19,
  BH_RevokeValid = 20,
  BH_JBDDirty = 21,
  BH_Shadow = 23,
  BH_Verified = 24,      // the journal superblock passed its checks
};

#define JBD2_BUFFER_FNS(bit, name)                                                                     \
  static inline bool buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); } \
  static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); }   \
  static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
  static inline bool test_set_buffer_##name(struct buffer_head *bh) { return test_and_set_bit(BH_##bit, &bh->b_state); } \
  static inline bool test_clear_buffer_##name(struct buffer_head *bh) { return test_and_clear_bit(BH_##bit, &bh->b_state); }
JBD2_BUFFER_FNS(JBD, jbd)
JBD2_BUFFER_FNS(JWrite, jwrite)
JBD2_BUFFER_FNS(Freed, freed)
JBD2_BUFFER_FNS(Revoked, revoked)
JBD2_BUFFER_FNS(RevokeValid, revokevalid)
JBD2_BUFFER_FNS(JBDDirty, jbddirty)
JBD2_BUFFER_FNS(Shadow, shadow)
JBD2_BUFFER_FNS(Verified, verified)
#undef JBD2_BUFFER_FNS

constexpr u32 JBD2_DEFAULT_MAX_COMMIT_AGE = 500;   // ticks
constexpr u32 JBD2_DEFAULT_MAX_BATCH_US = 15000;
constexpr int JBD2_REVOKE_DEFAULT_HASH = 256;
constexpr int JBD2_NR_BATCH = 64;
constexpr int JBD2_DEV_NAME_LEN = 56;

// Journal-head lists (`jlist`).
enum jbd2_jlist : u32 {
  JL_NONE = 0,
  JL_METADATA = 1,
  JL_FORGET = 2,
  JL_SHADOW = 3,
  JL_RESERVED = 4,
};

struct jbd2_journal_head {
  struct buffer_head *b_buffer;
  spinlock_t b_state_guard;
  s32 b_refcount;
  u32 jlist;
  u32 b_dirtied_in_tx;
  char *b_frozen_data;
  char *b_committed_data;
  struct jbd2_transaction *b_transaction;
  struct jbd2_transaction *b_next_transaction;
  struct jbd2_journal_head *b_tx_next, *b_tx_prev;
  struct jbd2_transaction *b_checkpoint_tx;
  struct jbd2_journal_head *b_cp_next, *b_cp_prev;
  struct jbd2_trigger_set *b_trigger_set;
  struct jbd2_trigger_set *b_frozen_trigger_set;
};

// Transaction states, in the order a transaction passes through them.
enum jbd2_tx_state : u32 {
  TXS_OPEN = 0,
  TXS_CLOSING = 1,
  TXS_SWITCHING = 2,
  TXS_FLUSHING_DATA = 3,
  TXS_LOGGING = 4,
  TXS_WAIT_DATA_FLUSH = 5,
  TXS_WAIT_LOG_IO = 6,
  TXS_CALLBACKS = 7,
  TXS_DONE = 8,
};

struct jbd2_checkpoint_stats {
  u32 cs_chp_time;       // tick the checkpoint started; its duration once dropped
  u32 cs_forced_to_close;
  u32 cs_written;
  u32 cs_dropped;
};

struct jbd2_transaction {
  struct jbd2_journal *tx_journal;
  tid_t tx_tid;
  u32 tx_state;                                   // jbd2_tx_state
  u32 tx_log_start;
  s32 tx_metadata_count;
  struct jbd2_journal_head *tx_reserved_bufs;     // rings, by their first head
  struct jbd2_journal_head *tx_metadata_bufs;
  struct jbd2_journal_head *tx_forget_bufs;
  struct jbd2_journal_head *tx_checkpoint_bufs;
  struct jbd2_journal_head *tx_checkpoint_io_bufs;
  struct jbd2_journal_head *tx_shadow_bufs;
  struct list_head tx_inodes;
  spinlock_t tx_handle_guard;
  u32 tx_longest_wait;
  u32 tx_start_tick;
  u32 tx_request_tick;
  struct jbd2_checkpoint_stats tx_checkpoint_stats;
  atomic_t tx_active_handles;
  atomic_t tx_credits_outstanding;
  atomic_t tx_revokes_outstanding;
  atomic_t tx_handle_total;
  struct jbd2_transaction *tx_cp_next, *tx_cp_prev;
  u32 tx_expiry_tick;
  s64 tx_start_time_ns;
  u32 tx_sync_commit : 1;
  s32 tx_data_flush_needed;
  struct list_head tx_private;
};

struct jbd2_handle {
  union {
    struct jbd2_transaction *h_tx;
    struct jbd2_journal *h_journal;   // a reserved handle not yet started
  };
  struct jbd2_handle *h_reserve;
  s32 h_credits;
  s32 h_revokes_left;
  s32 h_revokes_asked;
  s32 h_nesting;
  s32 h_error;
  u32 h_is_sync : 1;
  u32 h_data_journal : 1;
  u32 h_is_reserved : 1;
  u32 h_is_aborted : 1;
  u32 h_type : 8;
  u32 h_line_no : 16;
  u32 h_start_tick;
  u32 h_asked_credits;
  u32 h_saved_nofs;
};
typedef struct jbd2_handle handle_t;

// One revoked block.
struct jbd2_revoke_record_s {
  struct list_head hash;
  tid_t sequence;       // the revoking tid; in recovery the latest one seen
  u64 blocknr;
};

struct jbd2_revoke_table_s {
  s32 hash_size;        // a power of two
  s32 hash_shift;
  struct list_head *hash_table;
};

// Totals over all commits (also the snapshot the "info" file shows).
struct jbd2_stats {
  u32 ts_tid;           // number of commits
  u32 ts_requested;
  u32 rs_wait, rs_request_delay, rs_running, rs_locked, rs_flushing, rs_logging;   // ticks
  u32 rs_handle_count, rs_blocks, rs_blocks_logged;
};

struct jbd2_journal {
  u32 j_state_flags;
  s32 j_error;
  struct mutex j_abort_mutex;
  struct buffer_head *j_super_bh;
  struct jbd2_disk_super *j_super;
  s32 j_version;
  struct rwsem j_state_guard;
  s32 j_barrier_depth;
  struct mutex j_barrier;
  struct jbd2_transaction *j_running_transaction;
  struct jbd2_transaction *j_commit_transaction;
  struct jbd2_transaction *j_checkpoint_ring;
  struct wait_queue_head j_wait_transaction_locked;
  struct wait_queue_head j_wait_done_commit;
  struct wait_queue_head j_wait_commit;
  struct wait_queue_head j_wait_updates;
  struct wait_queue_head j_wait_reserved;
  struct wait_queue_head j_fc_wait;
  struct mutex j_checkpoint_mutex;
  struct buffer_head *j_checkpoint_batch[JBD2_NR_BATCH];
  u32 j_log_head;
  u32 j_log_tail;
  u32 j_log_free;
  u32 j_log_first;
  u32 j_log_end;
  u32 j_fc_first_block;
  u32 j_fc_next;
  u32 j_fc_end;
  struct bdev *j_device;
  s32 j_block_size;
  u64 j_super_block_nr;
  char j_dev_name[JBD2_DEV_NAME_LEN];
  struct bdev *j_fs_device;
  u32 j_length;
  atomic_t j_reserved_credit_count;
  spinlock_t j_lists_guard;
  struct inode *j_inode_ref;
  tid_t j_tail_tid;
  tid_t j_next_tid;
  tid_t j_committed_tid;
  tid_t j_requested_tid;
  u8 j_uuid16[16];
  struct task_struct *j_thread;
  s32 j_max_tx_blocks;
  s32 j_revokes_per_block;
  u32 j_commit_interval_ticks;
  struct wheel_timer j_commit_timer_rec;
  spinlock_t j_revoke_guard;
  struct jbd2_revoke_table_s *j_revoke_active;
  struct jbd2_revoke_table_s *j_revoke_tables[2];
  struct buffer_head **j_log_bufs;
  struct buffer_head **j_fc_bufs;
  s32 j_log_bufs_size;
  s32 j_fc_bufs_size;
  s32 j_last_sync_pid;
  u64 j_avg_commit_ns;
  u32 j_min_batch_us;
  u32 j_max_batch_us;
  void (*j_on_commit_done)(struct jbd2_journal *journal, struct jbd2_transaction *tx);
  int (*j_submit_inode_data)(struct jbd2_inode *jinode);
  int (*j_finish_inode_data)(struct jbd2_inode *jinode);
  spinlock_t j_stats_guard;
  struct proc_dir_entry *j_proc_dir;
  struct jbd2_stats j_run_stats;
  tid_t j_bad_commit_tid;
  void *j_owner;
  struct crypto_shash *j_crc32c;
  u32 j_crc_seed;
  void (*j_fc_cleanup)(struct jbd2_journal *journal, int full);
  int (*j_fc_replay)(struct jbd2_journal *journal, struct buffer_head *bh, int pass, int index, tid_t expected);
  struct jbd2_stats j_commit_stats;   // of the commit in progress (ts_tid: its lock start tick)
};
typedef struct jbd2_journal journal_t;

// Recovery passes (also handed to `j_fc_replay`).
enum jbd2_pass : int { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

struct jbd2_recovery_info {
  tid_t start_transaction;
  tid_t end_transaction;
  u32 nr_replays;
  u32 nr_revokes;
  u32 nr_revoke_hits;
};

// --- format helpers ---
bool jbd2_has_feature_compat(const journal_t *j, u32 bit);
bool jbd2_has_feature_incompat(const journal_t *j, u32 bit);
// Block checksums in use: version 2, checksum v2 or v3, engine loaded.
bool jbd2_journal_has_csum_v2or3(const journal_t *j);
int jbd2_tag_size(const journal_t *j);
int jbd2_revokes_per_block(const journal_t *j);
// Tags per descriptor block for credit estimates.
int jbd2_tags_per_block(const journal_t *j);
u32 jbd2_chksum(const journal_t *j, u32 crc, const void *data, size_t len);
u32 jbd2_superblock_csum(const journal_t *j, const struct jbd2_disk_super *sb);
bool jbd2_descriptor_block_csum_verify(const journal_t *j, const void *buf);
void jbd2_descriptor_block_csum_set(const journal_t *j, struct buffer_head *bh);
bool jbd2_commit_block_csum_verify(const journal_t *j, const void *buf);
void jbd2_commit_block_csum_set(const journal_t *j, struct buffer_head *bh);
u32 jbd2_tag_csum(const journal_t *j, tid_t tid, const void *logged, size_t len);
bool jbd2_block_tag_csum_verify(const journal_t *j, const void *tag, const void *logged, tid_t tid);
void jbd2_block_tag_csum_set(const journal_t *j, void *tag, const void *logged, tid_t tid);
u64 jbd2_tag_block(const journal_t *j, const void *tag);
u16 jbd2_tag_flags(const journal_t *j, const void *tag);
// Log wrap: the block after b.
u32 jbd2_log_next(const journal_t *j, u32 b);

// --- lifecycle ---
journal_t *jbd2_journal_init_dev(struct bdev *bdev, struct bdev *fs_bdev, u64 start, u32 len, int blocksize);
journal_t *jbd2_journal_init_inode(struct inode *inode);
int jbd2_journal_load(journal_t *journal);
int jbd2_journal_wipe(journal_t *journal, int write);
int jbd2_journal_destroy(journal_t *journal);
int jbd2_journal_flush(journal_t *journal);
int jbd2_journal_bmap(journal_t *journal, u32 blocknr, u64 *retp);

void jbd2_journal_abort(journal_t *journal, int errnum);
int jbd2_journal_errno(journal_t *journal);
int jbd2_journal_clear_err(journal_t *journal);
void jbd2_journal_ack_err(journal_t *journal);
void jbd2_journal_update_sb_errno(journal_t *journal);
bool is_journal_aborted(const journal_t *journal);

int jbd2_write_super(journal_t *journal, unsigned int op_flags);   // superblock buffer locked by the caller
int jbd2_store_log_tail(journal_t *journal, tid_t tail_tid, u32 tail_block, unsigned int op_flags);
void jbd2_mark_log_clean(journal_t *journal, unsigned int op_flags);

int jbd2_journal_check_used_features(journal_t *journal, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_check_available_features(journal_t *journal, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_set_features(journal_t *journal, u32 compat, u32 ro, u32 incompat);
void jbd2_journal_clear_features(journal_t *journal, u32 compat, u32 ro, u32 incompat);

int jbd2_log_start_commit(journal_t *journal, tid_t target);
int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid);
int jbd2_log_wait_commit(journal_t *journal, tid_t tid);
int jbd2_journal_force_commit(journal_t *journal);
int jbd2_journal_force_commit_nested(journal_t *journal);
int jbd2_complete_transaction(journal_t *journal, tid_t tid);
int jbd2_transaction_committed(journal_t *journal, tid_t tid);
int jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid);
int jbd2_journal_blocks_per_page(struct inode *inode);

int jbd2_fc_begin_commit(journal_t *journal, tid_t tid);
int jbd2_fc_end_commit(journal_t *journal);
int jbd2_fc_end_commit_fallback(journal_t *journal);
int jbd2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out);
int jbd2_fc_wait_bufs(journal_t *journal, int count);
int jbd2_fc_release_bufs(journal_t *journal);

// Tick difference from a to a later b.
u32 jbd2_time_diff(u32 a, u32 b);

// The commit of the running transaction, run by the "jbd2/%s" thread (the
// commit's own file).
void jbd2_journal_commit_transaction(journal_t *journal);

// --- recovery ---
int jbd2_recover_log(journal_t *journal);
int jbd2_skip_log(journal_t *journal);
int jbd2_recovery_pass(journal_t *journal, struct jbd2_recovery_info *info, enum jbd2_pass pass);
struct buffer_head *jbd2_read_log_block(journal_t *journal, u32 offset);   // or an error pointer
int jbd2_count_tags(journal_t *journal, struct buffer_head *bh);

// --- revoke table ---
int jbd2_init_revoke(journal_t *journal, int hash_size);
void jbd2_destroy_revoke(journal_t *journal);
int jbd2_journal_revoke(struct jbd2_handle *handle, u64 blocknr, struct buffer_head *bh_in);
int jbd2_drop_revoke(struct jbd2_handle *handle, struct jbd2_journal_head *jh);
void jbd2_clear_revoked_flags(journal_t *journal);
void jbd2_switch_revoke_table(journal_t *journal);
void jbd2_write_revoke_blocks(struct jbd2_transaction *transaction, struct list_head *log_bufs);
int jbd2_note_revoke(journal_t *journal, u64 blocknr, tid_t sequence);
int jbd2_is_revoked(journal_t *journal, u64 blocknr, tid_t sequence);
void jbd2_clear_revoke_table(journal_t *journal);
struct jbd2_revoke_record_s *jbd2_find_revoke_record(journal_t *journal, u64 blocknr);

// --- journal heads (buffer access) ---
// The head of a buffer with bit BH_JBD set.
static inline struct jbd2_journal_head *bh2jh(struct buffer_head *bh) {
  return (struct jbd2_journal_head *)bh->b_owner_data;
}
static inline struct buffer_head *jh2bh(struct jbd2_journal_head *jh) { return jh->b_buffer; }
struct jbd2_journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh);
struct jbd2_journal_head *jbd2_attach_journal_head(struct buffer_head *bh);
void jbd2_journal_put_journal_head(struct jbd2_journal_head *jh);
// Access for the handle's transaction: 0, -EROFS for an aborted handle or journal.
int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh);
// 0, -EUCLEAN (no head), -EROFS, -ENOSPC (no credit left), -EINVAL.
int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh);
// The filesystem freed the block: 0, -EROFS or -EIO.
int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh);

// Callbacks of the filesystem on a journalled buffer: with the exact
// bytes about to be logged, and when an aborted commit drops the buffer.
struct jbd2_trigger_set {
  void (*frozen)(struct jbd2_trigger_set *type, struct buffer_head *bh, void *data, size_t size);
  void (*abort)(struct jbd2_trigger_set *type, struct buffer_head *bh);
};
void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_trigger_set *type);

// --- ordered file data ---
// `ji_flags`: a commit works on the record; its data must be written; waited for.
constexpr int JI_COMMIT_RUNNING_BIT = 0;
constexpr unsigned long JI_COMMIT_RUNNING = 0x1;
constexpr unsigned long JI_WRITE_DATA = 0x2;
constexpr unsigned long JI_WAIT_DATA = 0x4;

// A file whose data a transaction's commit writes before its metadata.
struct jbd2_inode {
  struct jbd2_transaction *ji_tx;       // whose commit writes the data, or none
  struct jbd2_transaction *ji_next_tx;  // the running one that added data while ji_tx commits
  struct list_head ji_link;             // in ji_tx's tx_inodes
  struct inode *ji_vfs_inode;
  unsigned long ji_flags;               // JI_*
  loff_t ji_dirty_start;                // the bytes concerned, inclusive
  loff_t ji_dirty_end;
};

// A record from the "jbd2_inode" cache (zero-filled), or null; and its release.
struct jbd2_inode *jbd2_alloc_inode(gfp_t gfp);
void jbd2_free_inode(struct jbd2_inode *jinode);
void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode);
// The range must be written and waited for (or only waited for) by the
// handle's commit: 0 or -EROFS.
int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start, loff_t length);
int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start, loff_t length);
void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode);
int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size);
int jbd2_submit_inode_data(struct jbd2_inode *jinode);
int jbd2_wait_inode_data(journal_t *journal, struct jbd2_inode *jinode);
// The page-cache write-out and wait the owner may install as j_submit_inode_data / j_finish_inode_data.
int jbd2_journal_submit_inode_data_buffers(struct jbd2_inode *jinode);
int jbd2_journal_finish_inode_data_buffers(struct jbd2_inode *jinode);
// A locked page's buffers invalidated (0 or -EBUSY: retry after the
// commit) or released (1 when they were freed).
struct page;
int jbd2_journal_invalidatepage(journal_t *journal, struct page *page, unsigned int offset, unsigned int length);
int jbd2_journal_try_to_free_buffers(journal_t *journal, struct page *page);

// --- transactions and handles ---
// A handle of `nblocks` credits plus those of its revoke records, with a
// reserved handle of `rsv_blocks` when above 0: the handle or an error
// pointer (-EROFS, -ENOMEM, -ENOSPC).
handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp,
                              unsigned int type, unsigned int line_no);
handle_t *jbd2_journal_start(journal_t *journal, int nblocks);
int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no);
void jbd2_journal_free_reserved(handle_t *handle);
// 0 extended, 1 cannot (restart instead), -EROFS.
int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records);
int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp);
int jbd2_journal_restart(handle_t *handle, int nblocks);
int jbd2_journal_stop(handle_t *handle);
// The update barrier: no ordinary handle attaches while it is up.
void jbd2_journal_lock_updates(journal_t *journal);
void jbd2_journal_unlock_updates(journal_t *journal);
// The running task's handle, or null.
handle_t *journal_current_handle(void);
bool is_handle_aborted(const handle_t *handle);
// Credits left for buffers: the handle's less those kept for revoke blocks.
int jbd2_handle_buffer_credits(const handle_t *handle);

// The cache of block copies for journals of `size`-byte blocks (below
// 4096; larger copies are whole pages), made by the first load.
struct kmem_cache *jbd2_copy_cache(int size);
