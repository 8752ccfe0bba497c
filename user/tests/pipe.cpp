// Pipes and FIFOs from user space: whole 4096-byte writes from two writers,
// packet mode, the bytes-available count, sizing, SIGPIPE, the FIFO open
// rules, and splice, tee and sendfile between pipes and files.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

// These are the 32-bit x86 system-call numbers, so a build for another ABI would reach different
// calls.
enum : long {
  NR_PIPE = 42, NR_IOCTL = 54, NR_FCNTL = 55, NR_MKNOD = 14, NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175,
  NR_SENDFILE = 187, NR_SPLICE = 313, NR_TEE = 315, NR_PIPE2 = 331, NR_POLL = 168, NR_RT_SIGPENDING = 176,
  NR_LSEEK = 19,
};
enum : long { F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032, FIONREAD = 0x541b };
constexpr long O_NONBLOCK = 0x800, O_DIRECT = 0x4000;
constexpr long SIGPIPE = 13;

// The field order is the one rt_sigaction reads from memory. With 4-byte longs the two mask words
// make up the 8 bytes passed as its last argument.
struct sigaction_rec {
  unsigned long handler, flags, restorer;
  unsigned long mask[2];
};

long make_pipe(int fds[2], long flags = 0) { return sys::call(NR_PIPE2, (long)fds, flags); }

// The descriptor travels inside the pointer argument and also picks the fill letter: descriptor 10
// gives 10 & 7 = 2, so 'c', and 11 gives 'd'. Blocks from the two writers can thus be told apart.
int writer(void *arg) {
  int fd = (int)(long)arg;
  static char block[4096];
  char mark = (char)('a' + (fd & 7));
  for (int i = 0; i < 4096; i++) block[i] = mark;
  for (int i = 0; i < 8; i++)
    if (sys::write(fd, block, sizeof(block)) != 4096) return 1;
  return 0;
}

// Two writers of 4096-byte blocks: each block comes out whole.
void page_writes_stay_whole() {
  int fds[2];
  if (!TAP_EXPECT_EQ(make_pipe(fds), 0)) return;
  long pids[2];
  for (int w = 0; w < 2; w++) {
    int dup_fd = (int)sys::call(NR_FCNTL, fds[1], 0, 10 + w);  // F_DUPFD: a distinct mark per writer
    pids[w] = sys::fork();
    // The child has to exit here; returning would send it on through the parent's loop and checks.
    if (pids[w] == 0) sys::exit(writer((void *)(long)dup_fd));
    sys::close(dup_fd);
  }
  // End of file comes only when no write end is open. If the parent kept this one, the read loop
  // below would wait forever after the last block.
  sys::close(fds[1]);
  static char buf[4096];
  int blocks = 0;
  bool whole = true;
  for (;;) {
    long got = 0;
    // A read may return less than asked, so the pieces are gathered until 4096 bytes are in. End
    // of file or an error stops the gathering early, and a partial block then fails the length
    // check below.
    while (got < 4096) {
      long n = sys::read(fds[0], buf + got, 4096 - got);
      if (n <= 0) break;
      got += n;
    }
    if (got == 0) break;
    for (int i = 1; i < got; i++) whole = whole && buf[i] == buf[0];
    whole = whole && got == 4096;
    blocks++;
  }
  TAP_EXPECT_TRUE(whole);
  // Two writers times eight blocks each.
  TAP_EXPECT_EQ(blocks, 16);
  for (long p : pids) {
    int status = -1;
    TAP_EXPECT_EQ(sys::wait4(p, &status, 0), p);
    TAP_EXPECT_EQ(status, 0);
  }
  sys::close(fds[0]);
}

void packets_and_count() {
  int fds[2];
  if (!TAP_EXPECT_EQ(make_pipe(fds, O_DIRECT), 0)) return;
  static const char data[200] = {1};
  TAP_EXPECT_EQ(sys::write(fds[1], data, 100), 100);
  TAP_EXPECT_EQ(sys::write(fds[1], data, 100), 100);
  int avail = -1;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fds[0], FIONREAD, (long)&avail), 0);
  TAP_EXPECT_EQ(avail, 200);
  char buf[300];
  TAP_EXPECT_EQ(sys::read(fds[0], buf, sizeof(buf)), 100);  // one packet per read
  TAP_EXPECT_EQ(sys::read(fds[0], buf, 40), 40);            // the rest of a short read is dropped
  // The second read took 40 of 100 bytes; the other 60 no longer count, so the result is 0 and not
  // 60.
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fds[0], FIONREAD, (long)&avail), 0);
  TAP_EXPECT_EQ(avail, 0);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

void sizes() {
  int fds[2];
  if (!TAP_EXPECT_EQ(make_pipe(fds), 0)) return;
  // A request is rounded up to a power-of-two number of pages: 5000 bytes need two, hence 8192,
  // and 0 still gets one. The last row is above 2^31 and gets -EINVAL. Rows run in order on one
  // pipe, so the 65536 row sets the size read back afterwards.
  static const struct { long ask, result; } cases[] = {{5000, 8192}, {0, 4096}, {65536, 65536}, {(long)0x80000001UL, -22}};
  for (auto &c : cases) TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[1], F_SETPIPE_SZ, c.ask), c.result);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[0], F_GETPIPE_SZ), 65536);
  static char data[12288];
  TAP_EXPECT_EQ(sys::write(fds[1], data, sizeof(data)), (long)sizeof(data));
  // The 12288 bytes written fill three pages and 8192 has room for two, so the call returns -EBUSY
  // and the size stays as it was.
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[1], F_SETPIPE_SZ, 8192), -16);  // below the data held
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[1], F_GETPIPE_SZ), 65536);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

// Writing with no reader: SIGPIPE, and -EPIPE once it is ignored.
int write_without_reader(void *) {
  int fds[2];
  if (make_pipe(fds)) return 10;
  sys::close(fds[0]);
  sys::write(fds[1], "x", 1);
  return 11;  // not reached: SIGPIPE's default ends the process
}

void broken_pipe() {
  int status = sys::run_child(write_without_reader, nullptr);
  // The low seven bits hold the ending signal. A normal exit with 10 or 11 leaves them 0 and fails
  // this check.
  TAP_EXPECT_EQ(status & 0x7f, SIGPIPE);
  // Handler value 1 is SIG_IGN. The previous action is saved in old and put back at the end, since
  // the setting belongs to the whole process.
  sigaction_rec ign = {1, 0, 0, {0, 0}}, old;
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGACTION, SIGPIPE, (long)&ign, (long)&old, 8), 0);
  int fds[2];
  if (!TAP_EXPECT_EQ(make_pipe(fds), 0)) return;
  sys::close(fds[0]);
  TAP_EXPECT_EQ(sys::write(fds[1], "x", 1), -32);
  sys::close(fds[1]);
  sys::call(NR_RT_SIGACTION, SIGPIPE, (long)&old, 0, 8);
}

void fifo_rules() {
  // In the mode, 0010000 selects a FIFO and 0600 its permissions. mknod refuses a name that
  // exists, so /fifo must not be there beforehand.
  if (!TAP_EXPECT_EQ(sys::call(NR_MKNOD, (long)"/fifo", 0010600, 0), 0)) return;
  // This must come before any open that reads; the expected -ENXIO depends on the FIFO having no
  // reader.
  TAP_EXPECT_EQ(sys::open("/fifo", sys::O_WRONLY | O_NONBLOCK), -6);  // no reader
  long rw = sys::open("/fifo", sys::O_RDWR);                          // never waits
  TAP_EXPECT_TRUE(rw >= 0);
  long rd = sys::open("/fifo", sys::O_RDONLY | O_NONBLOCK);
  TAP_EXPECT_TRUE(rd >= 0);
  long wr = sys::open("/fifo", sys::O_WRONLY | O_NONBLOCK);  // a reader is there now
  TAP_EXPECT_TRUE(wr >= 0);
  TAP_EXPECT_EQ(sys::write((int)wr, "fifo", 4), 4);
  char buf[8];
  TAP_EXPECT_EQ(sys::read((int)rd, buf, sizeof(buf)), 4);
  sys::close((int)wr);
  sys::close((int)rw);
  sys::close((int)rd);
}

void splice_tee_sendfile() {
  long file = sys::open("/spliced", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  if (!TAP_EXPECT_TRUE(file >= 0)) return;
  TAP_EXPECT_EQ(sys::write((int)file, "0123456789", 10), 10);
  int a[2], b[2];
  if (!TAP_EXPECT_EQ(make_pipe(a), 0)) return;
  if (!TAP_EXPECT_EQ(make_pipe(b), 0)) return;
  // splice takes a 64-bit offset, unlike the sendfile call below, which takes a long.
  long long off = 2;
  // Five bytes from offset 2 put "23456" into the first pipe and move off to 7.
  TAP_EXPECT_EQ(sys::call6(NR_SPLICE, file, (long)&off, a[1], 0, 5, 0), 5);
  TAP_EXPECT_EQ(off, 7);
  TAP_EXPECT_EQ(sys::call6(NR_SPLICE, a[0], 0, b[1], 0, 0, 0), 0);      // length 0
  TAP_EXPECT_EQ(sys::call6(NR_SPLICE, a[0], 0, b[1], 0, 5, 0x10), -22);  // unknown flag
  // The two splice calls above moved nothing, so all five bytes are still here to duplicate.
  TAP_EXPECT_EQ(sys::call(NR_TEE, a[0], b[1], 5, 0), 5);
  char buf[16];
  TAP_EXPECT_EQ(sys::read(a[0], buf, sizeof(buf)), 5);  // tee left its input
  TAP_EXPECT_EQ(buf[0], '2');
  TAP_EXPECT_EQ(sys::read(b[0], buf, sizeof(buf)), 5);
  // The fifth byte copied is the one at file offset 2 + 4.
  TAP_EXPECT_EQ(buf[4], '6');
  long off32 = 0;
  // The first pipe was drained by the read above, so the next read sees exactly these ten bytes.
  TAP_EXPECT_EQ(sys::call(NR_SENDFILE, a[1], file, (long)&off32, 10), 10);  // file to pipe
  TAP_EXPECT_EQ(off32, 10);
  TAP_EXPECT_EQ(sys::read(a[0], buf, sizeof(buf)), 10);
  TAP_EXPECT_EQ(sys::call(NR_SENDFILE, file, a[0], 0, 10), -22);  // a pipe as input
  long copy = sys::open("/copy", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  off32 = 3;
  // Ten bytes in the file less the starting offset 3 leaves 7, however much is asked for.
  TAP_EXPECT_EQ(sys::call(NR_SENDFILE, copy, file, (long)&off32, 100), 7);  // file to file, to the end
  // sendfile moved the position of copy to 7; without the rewind the read would find end of file.
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, copy, 0, 0), 0);
  TAP_EXPECT_EQ(sys::read((int)copy, buf, sizeof(buf)), 7);
  TAP_EXPECT_EQ(buf[0], '3');
  const int opened[] = {a[0], a[1], b[0], b[1], (int)file, (int)copy};
  for (int fd : opened) sys::close(fd);
}

// A new case runs only once it has a row here; main derives the count from the array's size.
const tap::test_case cases[] = {
    {"page_writes_stay_whole", page_writes_stay_whole},
    {"packets_and_count", packets_and_count},
    {"sizes", sizes},
    {"broken_pipe", broken_pipe},
    {"fifo_rules", fifo_rules},
    {"splice_tee_sendfile", splice_tee_sendfile},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("pipe", cases, sizeof(cases) / sizeof(cases[0]));
}
