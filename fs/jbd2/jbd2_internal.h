// What the journal's own files share: the record caches made at start-up,
// the statistics file and the commit thread.
#pragma once

#include "nolvo/jbd2.h"

struct kmem_cache;

extern struct kmem_cache *jbd2_revoke_record_cache;
extern struct kmem_cache *jbd2_revoke_table_cache;
extern struct kmem_cache *jbd2_journal_head_cache;
extern struct kmem_cache *jbd2_handle_cache;
extern struct kmem_cache *jbd2_transaction_cache;

int jbd2_copy_cache_create(int size);
void jbd2_stats_proc_init(journal_t *journal);
void jbd2_stats_proc_exit(journal_t *journal);

void jbd2_commit_timer_init(journal_t *journal);
int jbd2_start_commit_thread(journal_t *journal);
void jbd2_stop_commit_thread(journal_t *journal);
