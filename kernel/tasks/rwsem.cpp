// Reader-writer sleeping locks, smallest form: one task runs, so a lock only counts readers and never waits.
#include "nolvo/bug.h"
#include "nolvo/rwsem.h"

void down_read(struct rw_semaphore *sem) {
  WARN_ON_ONCE(sem->writer);
  sem->readers++;
}

int down_read_trylock(struct rw_semaphore *sem) {
  if (sem->writer) return 0;
  sem->readers++;
  return 1;
}

void up_read(struct rw_semaphore *sem) {
  WARN_ON_ONCE(sem->readers <= 0);
  sem->readers--;
}

int down_write_trylock(struct rw_semaphore *sem) {
  if (sem->writer || sem->readers) return 0;
  sem->writer = true;
  return 1;
}
