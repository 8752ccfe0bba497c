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

// A call with a sixth argument, which goes in ebp (saved around the trap,
// as the compiler may use it for the frame).
inline long call6(long nr, long a, long b, long c, long d, long e, long f) {
  long ret;
  long first_and_sixth[2] = {a, f};
  asm volatile("push %%ebp\n\tpush %%ebx\n\tmovl 4(%%ebx), %%ebp\n\tmovl (%%ebx), %%ebx\n\tint $0x80\n\tpop %%ebx\n\tpop %%ebp"
               : "=a"(ret)
               : "a"(nr), "b"(first_and_sixth), "c"(b), "d"(c), "S"(d), "D"(e)
               : "memory");
  return ret;
}

enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_EXECVE = 11,
  NR_GETPID = 20, NR_GETUID = 24, NR_GETEUID = 49, NR_BRK = 45, NR_SETHOSTNAME = 74, NR_IOPERM = 101,
  NR_WAIT4 = 114, NR_SETDOMAINNAME = 121, NR_UNAME = 122, NR_PERSONALITY = 136, NR_PRCTL = 172,
  NR_MOUNT = 21, NR_MKDIR = 39, NR_OLDOLDUNAME = 59, NR_OLDUNAME = 109, NR_CLONE = 120, NR_NANOSLEEP = 162,
  NR_EXIT_GROUP = 252, NR_EXECVEAT = 358, NR_GETTID = 224,
};

// Open flags and the descriptor-relative names of the calls.
enum : long { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400, O_CLOEXEC = 0x80000 };
constexpr long AT_FDCWD = -100;

inline long write(int fd, const void *buf, size_t n) { return call(NR_WRITE, fd, (long)buf, (long)n); }
inline long close(int fd) { return call(NR_CLOSE, fd); }
inline long fork() { return call(NR_FORK); }
inline long wait4(long pid, int *status, int options) { return call(NR_WAIT4, pid, (long)status, options); }
inline long execve(const char *path, const char *const *argv, const char *const *envp) {
  return call(NR_EXECVE, (long)path, (long)argv, (long)envp);
}
inline long open(const char *path, long flags, long mode = 0) { return call(NR_OPEN, (long)path, flags, mode); }
// Makes the directory dir (with mode) and mounts a fresh filesystem of type
// there, its source named after the type; the test set-ups' usual start.
inline void mount_fresh(const char *type, const char *dir, long mode) {
  call(NR_MKDIR, (long)dir, mode);
  call(NR_MOUNT, (long)type, (long)dir, (long)type, 0, 0);
}
inline long read(int fd, void *buf, size_t n) { return call(NR_READ, fd, (long)buf, (long)n); }
inline long execveat(int dfd, const char *path, const char *const *argv, const char *const *envp, long flags) {
  return call(NR_EXECVEAT, dfd, (long)path, (long)argv, (long)envp, flags);
}
inline long prctl(long option, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  return call(NR_PRCTL, option, a2, a3, a4, a5);
}
inline long personality(unsigned long p) { return call(NR_PERSONALITY, (long)p); }
inline long brk(unsigned long addr) { return call(NR_BRK, (long)addr); }
inline long ioperm(unsigned long from, unsigned long num, int on) { return call(NR_IOPERM, (long)from, (long)num, on); }
[[noreturn]] inline void exit(int status) {
  for (;;) call(NR_EXIT_GROUP, status);
}

size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
// A zero-terminated decimal number (optionally negative).
long parse_long(const char *s);
// Forks, runs fn in the child (its result is the exit status) and returns
// the child's wait status, or -1.
int run_child(int (*fn)(void *), void *arg);
// Writes the text to descriptor 1 in one call.
long print(const char *text);
// The wall clock in microseconds (gettimeofday, slot 78).
long long now_us();

}  // namespace sys

// A thread of the caller's process running fn(arg) on stack_top: its id or an error.
extern "C" long thread_spawn(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg);
// The same with the clone call's child-id word and TLS record.
extern "C" long thread_spawn_tid(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg,
                                 volatile int *child_tid, void *tls);
// The registers _start found at entry (eax, ebx, ecx, edx, esi, edi, ebp) and its stack pointer.
extern "C" unsigned long entry_regs[7], entry_sp;
// The compiler may turn zeroing loops into calls of memset.
extern "C" void *memset(void *dst, int c, size_t n);
