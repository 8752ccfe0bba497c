// Raw system calls through int 0x80 and the few calls the test programs use.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sys {

inline long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long ret;
  asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return ret;
}

enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_EXECVE = 11,
  NR_GETPID = 20, NR_IOPERM = 101, NR_WAIT4 = 114, NR_UNAME = 122, NR_PRCTL = 172, NR_EXIT_GROUP = 252,
};

inline long write(int fd, const void *buf, size_t n) { return call(NR_WRITE, fd, (long)buf, (long)n); }
inline long close(int fd) { return call(NR_CLOSE, fd); }
inline long fork() { return call(NR_FORK); }
inline long wait4(long pid, int *status, int options) { return call(NR_WAIT4, pid, (long)status, options); }
inline long execve(const char *path, const char *const *argv, const char *const *envp) {
  return call(NR_EXECVE, (long)path, (long)argv, (long)envp);
}
inline long ioperm(unsigned long from, unsigned long num, int on) { return call(NR_IOPERM, (long)from, (long)num, on); }
[[noreturn]] inline void exit(int status) {
  for (;;) call(NR_EXIT_GROUP, status);
}

size_t strlen(const char *s);
// Writes the text to descriptor 1 in one call.
long print(const char *text);

}  // namespace sys
