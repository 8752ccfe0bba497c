// An anonymous-memory hog for the out-of-memory boot tests: maps and
// touches 1 MiB after 1 MiB until the kernel ends it.
//
// "hog pinned", run as the first program, hogs in a child that shares the
// first program's address space (clone with CLONE_VM): the kill of the
// child must leave the first program alone and unreaped.  It waits for the
// child, unmaps what the child mapped and reports.
#include "../lib/sys.h"

namespace {

constexpr long NR_MMAP2 = 192, NR_MUNMAP = 91;
constexpr long PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, CHUNK = 1 << 20;
constexpr unsigned long CLONE_VM = 0x100, SIGCHLD = 17;

// The child's chunks, seen by the first program through the shared space.
volatile long chunks[4096];
volatile long nr_chunks;

int hog(void *) {
  for (unsigned long total = 0;; total += 1) {
    long p = sys::call6(NR_MMAP2, 0, CHUNK, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if ((unsigned long)p >= 0xfffff001UL) {
      sys::print("hog: no more address space\n");
      return 1;
    }
    long n = nr_chunks;
    if (n < (long)(sizeof(chunks) / sizeof(chunks[0]))) {
      chunks[n] = p;
      nr_chunks = n + 1;
    }
    for (long off = 0; off < CHUNK; off += 4096) *(volatile char *)(p + off) = (char)total;
  }
}

alignas(16) char child_stack[16384];

int pinned() {
  long pid = thread_spawn(CLONE_VM | SIGCHLD, child_stack + sizeof(child_stack), hog, nullptr);
  if (pid < 0) {
    sys::print("hog: no child\n");
    return 1;
  }
  int status = 0;
  long r = sys::call(sys::NR_WAIT4, pid, (long)&status, 0, 0);
  for (long i = 0; i < nr_chunks; i++) sys::call(NR_MUNMAP, chunks[i], CHUNK);
  if (r != pid || status != 9) {
    sys::print("hog: the child did not end by SIGKILL\n");
    return 1;
  }
  sys::print("pinned hog killed, first program alive\n");
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc > 1 && !sys::strcmp(argv[1], "pinned")) return pinned();
  return hog(nullptr);
}
