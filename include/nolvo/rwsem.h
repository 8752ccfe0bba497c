// Reader-writer sleeping locks, smallest form: one task runs, so a lock is a reader count and a writer flag and nothing waits.
#pragma once

struct rw_semaphore {
  int readers;
  bool writer;
};

#define RWSEM_INITIALIZER {0, false}

// The name and key only name the lock's class.
static inline void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key) {
  (void)name;
  (void)key;
  sem->readers = 0;
  sem->writer = false;
}
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);

static inline bool rwsem_is_locked(const struct rw_semaphore *sem) { return sem->writer || sem->readers; }
