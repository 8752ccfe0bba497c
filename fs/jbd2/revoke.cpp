// Revoke tables: a hash of revoked block numbers per table, two tables
// per journal used alternately by the running and the committing
// transaction; during recovery the active one collects the revoke records
// of the log with the latest revoking tid of each block.
#include "jbd2_internal.h"

#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/jbd2_format.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/slab.h"

// Records that a block must not be replayed from older log copies, and writes those records to the
// log. jbd2_journal_revoke adds a record to the active table and jbd2_drop_revoke takes it back
// when the block is journalled again. At commit the flags are cleared, the tables switch, and
// jbd2_write_revoke_blocks drains the table left behind, so new records never mix with those being
// written. Recovery uses the active table through jbd2_note_revoke, jbd2_is_revoked and
// jbd2_clear_revoke_table. Two buffer bits, revoked and revokevalid, save a table search when they
// are known.
static u32 revoke_hash(const struct jbd2_revoke_table_s *table, u64 block) {
  constexpr u32 golden = 0x61C88647u;
  u32 lo = (u32)block, hi = (u32)(block >> 32);
  // The multiplication mixes best into the high bits, so the bucket is taken from the top. With
  // 256 buckets, block 1 gives 0x61C88647 >> 24 = 0x61, bucket 97.
  u32 h = (lo ^ (hi * golden)) * golden;
  // A table of one bucket takes no bits of the hash (a shift by 32 is undefined).
  return table->hash_shift ? h >> (32 - table->hash_shift) : 0;
}

static struct list_head *bucket_of(const struct jbd2_revoke_table_s *table, u64 block) {
  return &table->hash_table[revoke_hash(table, block)];
}

// Adds without looking for an existing record of the block; callers that must not add duplicates
// search first. The allocation comes before the spinlock because it may sleep.
static int insert_revoke_record(journal_t *journal, u64 block, tid_t seq, gfp_t gfp) {
  struct jbd2_revoke_record_s *record =
      (struct jbd2_revoke_record_s *)kmem_cache_alloc(jbd2_revoke_record_cache, gfp);
  if (!record) return -ENOMEM;
  record->sequence = seq;
  record->blocknr = block;
  spin_lock(&journal->j_revoke_guard);
  list_add(&record->hash, bucket_of(journal->j_revoke_active, block));
  spin_unlock(&journal->j_revoke_guard);
  return 0;
}

// The lock covers only the walk. The result carries no reference, so it is valid only while the
// record stays in the table.
struct jbd2_revoke_record_s *jbd2_find_revoke_record(journal_t *journal, u64 block) {
  struct list_head *head = bucket_of(journal->j_revoke_active, block);
  struct jbd2_revoke_record_s *found = nullptr;
  spin_lock(&journal->j_revoke_guard);
  for (struct list_head *p = head->next; p != head; p = p->next) {
    struct jbd2_revoke_record_s *r = list_entry(p, struct jbd2_revoke_record_s, hash);
    if (r->blocknr == block) {
      found = r;
      break;
    }
  }
  spin_unlock(&journal->j_revoke_guard);
  return found;
}

static struct jbd2_revoke_table_s *revoke_table_create(int hash_size) {
  struct jbd2_revoke_table_s *table =
      (struct jbd2_revoke_table_s *)kmem_cache_zalloc(jbd2_revoke_table_cache, GFP_KERNEL);
  if (!table) return nullptr;
  // The smallest shift that reaches hash_size: 256 gives 8, 1 gives 0. It is exact only for powers
  // of two, which jbd2_init_revoke insists on.
  int shift = 0;
  while ((1 << shift) < hash_size) shift++;
  table->hash_size = hash_size;
  table->hash_shift = shift;
  table->hash_table = (struct list_head *)kmalloc_array((size_t)hash_size, sizeof(struct list_head), GFP_KERNEL);
  if (!table->hash_table) {
    kmem_cache_free(jbd2_revoke_table_cache, table);
    return nullptr;
  }
  // kmalloc_array does not clear memory, and an empty list head must point to itself anyway.
  for (int i = 0; i < hash_size; i++) INIT_LIST_HEAD(&table->hash_table[i]);
  return table;
}

// The buckets should be empty by now: a leftover record only raises a warning, and freeing the
// array does not free the records.
static void revoke_table_destroy(struct jbd2_revoke_table_s *table) {
  for (int i = 0; i < table->hash_size; i++) WARN_ON(!list_empty(&table->hash_table[i]));
  kfree(table->hash_table);
  kmem_cache_free(jbd2_revoke_table_cache, table);
}

int jbd2_init_revoke(journal_t *journal, int hash_size) {
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4 and is refused.
  // A first table already in place means the journal was set up before.
  if (hash_size <= 0 || (hash_size & (hash_size - 1)) || journal->j_revoke_tables[0]) return -EINVAL;
  journal->j_revoke_tables[0] = revoke_table_create(hash_size);
  if (!journal->j_revoke_tables[0]) return -ENOMEM;
  journal->j_revoke_tables[1] = revoke_table_create(hash_size);
  if (!journal->j_revoke_tables[1]) {
    revoke_table_destroy(journal->j_revoke_tables[0]);
    // Back to null, or a later attempt would be refused as a second initialisation.
    journal->j_revoke_tables[0] = nullptr;
    return -ENOMEM;
  }
  journal->j_revoke_active = journal->j_revoke_tables[1];
  spin_lock_init(&journal->j_revoke_guard);
  return 0;
}

void jbd2_destroy_revoke(journal_t *journal) {
  journal->j_revoke_active = nullptr;
  // The loop variable is a reference, so the null lands in the journal itself. Null slots are
  // skipped, which lets this run on a journal without tables.
  for (auto &table : journal->j_revoke_tables) {
    if (table) revoke_table_destroy(table);
    table = nullptr;
  }
}

// Cancels a pending revoke in the running transaction's table when the block is journalled again;
// otherwise recovery would skip the new copy. Returns 1 if a record was removed, else 0.
int jbd2_drop_revoke(struct jbd2_handle *handle, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  journal_t *journal = handle->h_tx->tx_journal;
  // A trusted revoked bit says whether there is anything to cancel.
  bool need_cancel;
  // The test also sets revokevalid. If it was unset, the revoked bit proves nothing, since
  // jbd2_journal_revoke may have found no buffer to mark, and the table must be searched. On both
  // paths the buffer ends up valid and not revoked.
  if (test_set_buffer_revokevalid(bh)) {
    need_cancel = test_clear_buffer_revoked(bh);
  } else {
    need_cancel = true;
    clear_buffer_revoked(bh);
  }
  if (!need_cancel) return 0;
  int did_revoke = 0;
  struct jbd2_revoke_record_s *record = jbd2_find_revoke_record(journal, bh->b_blocknr);
  if (record) {
    spin_lock(&journal->j_revoke_guard);
    list_del(&record->hash);
    spin_unlock(&journal->j_revoke_guard);
    kmem_cache_free(jbd2_revoke_record_cache, record);
    did_revoke = 1;
  }
  // An alias of the same block in the cache loses its revoked bit too.
  struct buffer_head *alias = __find_get_block(bh->b_device, bh->b_blocknr, bh->b_size);
  if (alias) {
    if (alias != bh) clear_buffer_revoked(alias);
    __brelse(alias);
  }
  return did_revoke;
}

// Works on the active table, so it has to run before jbd2_switch_revoke_table to reach the records
// of the transaction being committed. Without it, a revoke of the same block in the next
// transaction would fail the revoked-bit check in jbd2_journal_revoke. The walk takes no lock, so
// the table must not change meanwhile.
void jbd2_clear_revoked_flags(journal_t *journal) {
  struct jbd2_revoke_table_s *table = journal->j_revoke_active;
  for (int i = 0; i < table->hash_size; i++) {
    struct list_head *head = &table->hash_table[i];
    for (struct list_head *p = head->next; p != head; p = p->next) {
      struct jbd2_revoke_record_s *r = list_entry(p, struct jbd2_revoke_record_s, hash);
      // Looks only in the buffer cache; a block without a cached buffer has no bit to clear.
      struct buffer_head *bh = __find_get_block(journal->j_fs_device, r->blocknr, (unsigned)journal->j_block_size);
      if (bh) {
        clear_buffer_revoked(bh);
        __brelse(bh);
      }
    }
  }
}

void jbd2_switch_revoke_table(journal_t *journal) {
  journal->j_revoke_active = journal->j_revoke_active == journal->j_revoke_tables[0] ? journal->j_revoke_tables[1]
                                                                                     : journal->j_revoke_tables[0];
  struct jbd2_revoke_table_s *table = journal->j_revoke_active;
  // Resets the heads without freeing anything, so the table must have been drained by
  // jbd2_write_revoke_blocks beforehand; records still linked would be lost.
  for (int i = 0; i < table->hash_size; i++) INIT_LIST_HEAD(&table->hash_table[i]);
}

// Keeps one record per block with the highest tid, whatever order the log yields them in: tids 5,
// 9, 7 leave 9.
int jbd2_note_revoke(journal_t *journal, u64 blocknr, tid_t sequence) {
  struct jbd2_revoke_record_s *record = jbd2_find_revoke_record(journal, blocknr);
  if (record) {
    if (tid_gt(sequence, record->sequence)) record->sequence = sequence;
    return 0;
  }
  return insert_revoke_record(journal, blocknr, sequence, GFP_NOFS | __GFP_NOFAIL);
}

// A revoke covers copies logged by its own transaction and earlier ones. With a record of tid 7,
// copies from 6 and 7 are skipped and one from 8 is replayed.
int jbd2_is_revoked(journal_t *journal, u64 blocknr, tid_t sequence) {
  struct jbd2_revoke_record_s *record = jbd2_find_revoke_record(journal, blocknr);
  return record && !tid_gt(sequence, record->sequence);
}

void jbd2_clear_revoke_table(journal_t *journal) {
  struct jbd2_revoke_table_s *table = journal->j_revoke_active;
  for (int i = 0; i < table->hash_size; i++) {
    struct list_head *head = &table->hash_table[i];
    // Always takes the first entry, so no pointer into a freed record is kept.
    while (!list_empty(head)) {
      struct jbd2_revoke_record_s *r = list_entry(head->next, struct jbd2_revoke_record_s, hash);
      list_del(&r->hash);
      kmem_cache_free(jbd2_revoke_record_cache, r);
    }
  }
}

// The buffer may come from the caller or from the cache lookup; only the looked-up reference is
// released here on failure. A block with no buffer still gets its record.
int jbd2_journal_revoke(struct jbd2_handle *handle, u64 blocknr, struct buffer_head *bh_in) {
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  if (!jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) return -EINVAL;
  struct buffer_head *bh = bh_in;
  if (!bh) bh = __find_get_block(journal->j_fs_device, blocknr, (unsigned)journal->j_block_size);
  // Checked before any bit or table changes, so a refused call leaves no half-made revoke.
  if (handle->h_revokes_left <= 0) {
    printk(KERN_WARNING "JBD2: %s: no revoke credit left in handle\n", "jbd2_journal_revoke");
    if (bh && !bh_in) __brelse(bh);
    return -EIO;
  }
  if (bh) {
    if (buffer_revoked(bh)) {
      // A block is not revoked twice without being journalled again in between.
      printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke", "!buffer_revoked(bh)");
      printk(KERN_ERR "inconsistent data on disk\n");
      if (!bh_in) __brelse(bh);
      return -EIO;
    }
    set_buffer_revoked(bh);
    set_buffer_revokevalid(bh);
    if (bh_in)
      jbd2_journal_forget(handle, bh_in);
    else
      __brelse(bh);
  }
  handle->h_revokes_left--;
  // GFP_NOFS keeps reclaim from re-entering the filesystem while a handle is open, and
  // __GFP_NOFAIL makes the allocator retry instead of failing after the bits are already set.
  return insert_revoke_record(journal, blocknr, tx->tx_tid, GFP_NOFS | __GFP_NOFAIL);
}

namespace {

void finish_revoke_block(journal_t *journal, struct buffer_head *bh, int offset) {
  if (is_journal_aborted(journal)) return;
  struct jbd2_disk_revoke_header *h = (struct jbd2_disk_revoke_header *)bh->b_bytes;
  // The count is in bytes and includes the header, because offset starts at the header's size. It
  // must be stored before the checksum is computed over the block.
  h->r_count = jbd2_be32((u32)offset);
  jbd2_descriptor_block_csum_set(journal, bh);
  set_bit(BH_JWrite, &bh->b_state);
  lock_buffer(bh);
  // This block is submitted right here, so it must not look dirty to ordinary writeback as well.
  clear_buffer_dirty(bh);
  set_buffer_uptodate(bh);
  bh->b_done = jbd2_end_log_write;
  submit_bh(REQ_OP_WRITE, REQ_SYNC_IO, bh);
}

}  // namespace

// Must follow the table switch. New records then go to the other table, which is why this one is
// emptied without the lock.
void jbd2_write_revoke_blocks(struct jbd2_transaction *transaction, struct list_head *log_bufs) {
  journal_t *journal = transaction->tx_journal;
  // The table the commit switched away from holds this transaction's records.
  struct jbd2_revoke_table_s *table = journal->j_revoke_active == journal->j_revoke_tables[0]
                                          ? journal->j_revoke_tables[1]
                                          : journal->j_revoke_tables[0];
  const int record_size = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT) ? 8 : 4;
  const int tail = jbd2_journal_has_csum_v2or3(journal) ? (int)sizeof(struct jbd2_disk_tail) : 0;
  // Room for the checksum tail is kept free at the end of the block.
  const int limit = journal->j_block_size - tail;
  struct buffer_head *bh = nullptr;
  int offset = 0;
  for (int i = 0; i < table->hash_size; i++) {
    struct list_head *head = &table->hash_table[i];
    while (!list_empty(head)) {
      struct jbd2_revoke_record_s *r = list_entry(head->next, struct jbd2_revoke_record_s, hash);
      // After an abort nothing more is written, but the loop goes on freeing records so that the
      // table is empty for its next turn.
      if (!is_journal_aborted(journal)) {
        // A record may end exactly at the limit. With 4096-byte blocks, a 4-byte tail and 8-byte
        // records, offset 4080 still fits (4088) while 4088 would reach 4096, past 4092.
        if (bh && offset + record_size > limit) {
          finish_revoke_block(journal, bh, offset);
          bh = nullptr;
        }
        if (!bh) {
          bh = jbd2_get_log_descriptor(transaction, JBD2_REVOKE_BLOCK);
          if (bh) {
            list_add_tail(&bh->b_assoc_link, log_bufs);
            offset = (int)sizeof(struct jbd2_disk_revoke_header);
          }
        }
        if (bh) {
          char *p = bh->b_bytes + offset;
          if (record_size == 8) {
            u64 be = jbd2_be64(r->blocknr);
            memcpy(p, &be, 8);
          } else {
            u32 be = jbd2_be32((u32)r->blocknr);
            memcpy(p, &be, 4);
          }
          offset += record_size;
        }
      }
      list_del(&r->hash);
      kmem_cache_free(jbd2_revoke_record_cache, r);
    }
  }
  // The last block is usually only partly filled and is sent here; with no records, no block was
  // ever taken.
  if (bh) finish_revoke_block(journal, bh, offset);
}
