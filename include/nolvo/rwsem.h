// Reader-writer sleeping locks, smallest form: one task runs, so a lock is a reader count and a writer flag and nothing waits.
#pragma once

struct rw_semaphore {
  int readers;
  bool writer;
};

#define RWSEM_INITIALIZER {0, false}

void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
