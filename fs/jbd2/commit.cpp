// The commit of the running transaction to the log.
#include "jbd2_internal.h"

#include "nolvo/wait.h"

void jbd2_journal_commit_transaction(journal_t *journal) {
  // Smallest form: no handle can start a transaction yet, so a requested
  // commit has nothing to log; it only completes the request.
  down_write(&journal->j_state_guard);
  journal->j_committed_tid = journal->j_requested_tid;
  up_write(&journal->j_state_guard);
  wake_up_all(&journal->j_wait_done_commit);
}
