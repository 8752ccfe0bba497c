// Debian's i386 programs as peers: the static busybox runs a table of
// command lines, the dynamic busybox runs through its program interpreter
// with the packaged C library, and the loader itself runs.  The harness
// sends each program's output to a file with open and dup2 (no shell
// redirection) and checks the output and the exit status.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

// Runs external programs and compares what they print and how they exit with tables of expected
// results. Each case is a table whose rows run in order, one forked child per row, with the output
// passing through the single file /w/out. Rows may depend on what earlier rows left in the file
// system or the kernel, so their order matters. The entry point creates /w and its two input files
// before any case starts, and an argument picks which set of cases runs.
constexpr long NR_DUP2 = 63, NR_UNLINK = 10, NR_CHDIR = 12;
// This is the whole environment the programs get. PATH lets chrt and the shell find programs given
// by bare name, such as the "sh" in a chrt row.
const char *const env[] = {"PATH=/bin", "HOME=/", "TZ=UTC", nullptr};

// Holds what one command left behind. Output beyond 4095 bytes is cut, because the last byte is
// kept for the terminating zero.
struct outcome {
  int status;  // the wait status
  char out[4096];
};

// Runs argv with descriptor 1 (and 2) on /w/out: the status and the output.
void run(const char *const *argv, outcome &o) {
  long pid = sys::fork();
  if (pid == 0) {
    // Truncating here keeps the output of the previous command out of this one's result.
    long fd = sys::open("/w/out", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
    sys::call(NR_DUP2, fd, 1);
    sys::call(NR_DUP2, fd, 2);
    sys::close((int)fd);
    sys::call(NR_CHDIR, (long)"/w");
    sys::execve(argv[0], argv, env);
    // Reached only when execve fails; the parent then sees status 127 << 8, which no row expects.
    sys::exit(127);
  }
  // Stays -1 if the wait fails, which cannot equal an expected status, since those are exit codes
  // shifted left by eight.
  o.status = -1;
  sys::wait4(pid, &o.status, 0);
  o.out[0] = 0;
  // A fresh open starts reading at offset 0, and it comes after the wait so that the program has
  // finished writing.
  long fd = sys::open("/w/out", sys::O_RDONLY);
  long n = fd >= 0 ? sys::read((int)fd, o.out, sizeof(o.out) - 1) : 0;
  o.out[n > 0 ? n : 0] = 0;
  sys::close((int)fd);
}

// Plain substring search. The inner loop cannot run past the end of s, because the terminating
// zero differs from every character of part before its end.
bool has(const char *s, const char *part) {
  size_t n = sys::strlen(part);
  for (; *s; s++) {
    size_t i = 0;
    while (i < n && s[i] == part[i]) i++;
    if (i == n) return true;
  }
  // Reached with a non-empty s only when nothing matched; for an empty s, an empty part still
  // counts as found.
  return !*part;
}

// One row of a table. Unset argv slots are null, and execve needs that terminator, so a row may
// hold at most 11 words.
struct command {
  const char *argv[12];
  const char *expect;  // the whole output, or with a leading '~' a part of it
  int exit_code;
  const char *also = nullptr;  // another part the output must hold
};

void check(const command &c) {
  // Static to keep the 4 KB buffer off the stack; each run overwrites it, so a result lasts only
  // until the next row.
  static outcome o;
  run(c.argv, o);
  // For example, "~differ" accepts any output containing "differ", while "3 /w/text\n" must match
  // to the last byte.
  bool exact = c.expect[0] != '~';
  bool ok_out = exact ? !sys::strcmp(o.out, c.expect) : has(o.out, c.expect + 1);
  if (c.also && !has(o.out, c.also)) ok_out = false;
  // A normal exit puts its code in bits 8 to 15 of the wait status, so code 3 is expected as 768.
  // A program killed by a signal has low bits set and fails here.
  bool ok_status = TAP_EXPECT_EQ(o.status, c.exit_code << 8);
  // The status was checked first and its result kept, so a row that is wrong in both ways reports
  // both before the command and its output are printed.
  if (!TAP_EXPECT_TRUE(ok_out) || !ok_status) {
    char line[160];
    tap::format(line, sizeof(line), "# %s %s: got \"", c.argv[1], c.argv[2] ? c.argv[2] : "");
    sys::print(line);
    sys::print(o.out);
    sys::print("\"\n");
  }
}

// Goes on after a failing row, so one run shows every mismatch in the table.
void run_table(const command *cmds, int n) {
  for (int i = 0; i < n; i++) check(cmds[i]);
}
#define RUN_TABLE(t) run_table(t, (int)(sizeof(t) / sizeof(t[0])))

#define BB "/bin/busybox"

void plain_programs() {
  static const command cmds[] = {
      {{BB, "true"}, "", 0},
      {{BB, "false"}, "", 1},
      {{BB, "echo", "hello", "peer"}, "hello peer\n", 0},
      {{BB, "seq", "3"}, "1\n2\n3\n", 0},
      {{BB, "expr", "6", "*", "7"}, "42\n", 0},
      {{BB, "expr", "1", "=", "2"}, "0\n", 1},
      {{BB, "uname", "-s"}, "Nolvo\n", 0},
      {{BB, "uname", "-n"}, "peerhost\n", 0},
      {{BB, "uname", "-m"}, "i686\n", 0},
      {{BB, "hostname"}, "peerhost\n", 0},
  };
  // The rows below read this name back, so it must be set first; 8 is its length without the
  // terminating zero.
  sys::call(sys::NR_SETHOSTNAME, (long)"peerhost", 8);
  RUN_TABLE(cmds);
}

// The clock discipline: read, set the tick and back, and a tick out of range.
void clock_tools() {
  static const command cmds[] = {
      {{BB, "adjtimex"}, "~10000", 0, "status:"},
      {{BB, "adjtimex", "-t", "9000"}, "~9000", 0},
      {{BB, "adjtimex", "-t", "8999"}, "~Invalid argument", 1},
      {{BB, "adjtimex", "-t", "10000"}, "~10000", 0},
  };
  // The tick belongs to the kernel and outlives this case's child, which is why the last row puts
  // 10000 back.
  RUN_TABLE(cmds);
}

void text_tools() {
  static const command cmds[] = {
      {{BB, "cat", "/w/text"}, "one\ntwo\nthree\n", 0},
      {{BB, "head", "-n", "2", "/w/text"}, "one\ntwo\n", 0},
      {{BB, "wc", "-l", "/w/text"}, "3 /w/text\n", 0},
      {{BB, "od", "-An", "-c", "/w/short"}, "   a   b  \\n\n", 0},
      {{BB, "cmp", "/w/text", "/w/text"}, "", 0},
      {{BB, "cmp", "/w/text", "/w/short"}, "~differ", 1},
      {{BB, "md5sum", "/w/short"}, "daa8075d6ac5ff8d0c6d4650adb4ef29  /w/short\n", 0},
      {{BB, "awk", "BEGIN{print 1/3}"}, "0.333333\n", 0},
  };
  RUN_TABLE(cmds);
}

// One continuous story under /w/a: later rows use the files made by earlier ones, and the last
// rows remove them. The sizes follow from the input: /w/text is 4 + 4 + 6 = 14 bytes, and dd
// copies 2 blocks of 4, giving 8.
void file_tools() {
  static const command cmds[] = {
      {{BB, "mkdir", "-p", "/w/a/b/c"}, "", 0},
      {{BB, "touch", "/w/a/b/c/f"}, "", 0},
      {{BB, "find", "/w/a"}, "/w/a\n/w/a/b\n/w/a/b/c\n/w/a/b/c/f\n", 0},
      {{BB, "ln", "-s", "c/f", "/w/a/b/l"}, "", 0},
      {{BB, "readlink", "/w/a/b/l"}, "c/f\n", 0},
      {{BB, "cp", "/w/text", "/w/a/copy"}, "", 0},
      {{BB, "cmp", "/w/text", "/w/a/copy"}, "", 0},
      {{BB, "mv", "/w/a/copy", "/w/a/moved"}, "", 0},
      {{BB, "chmod", "640", "/w/a/moved"}, "", 0},
      {{BB, "stat", "-c", "%a %s %F", "/w/a/moved"}, "640 14 regular file\n", 0},
      {{BB, "ls", "-l", "/w/a/moved"}, "~-rw-r-----    1 0        0               14 ", 0},
      {{BB, "dd", "if=/w/text", "of=/w/a/dd", "bs=4", "count=2"}, "~2+0 records in\n2+0 records out\n", 0},
      {{BB, "stat", "-c", "%s", "/w/a/dd"}, "8\n", 0},
      {{BB, "du", "-s", "/w/a/dd"}, "~/w/a/dd", 0},
      {{BB, "sync"}, "", 0},
      {{BB, "stat", "-f", "-c", "%t", "/w"}, "1021994\n", 0},  // the root is tmpfs
      {{BB, "rm", "/w/a/moved", "/w/a/dd", "/w/a/b/l", "/w/a/b/c/f"}, "", 0},
      {{BB, "rmdir", "/w/a/b/c", "/w/a/b", "/w/a"}, "", 0},
      {{BB, "ls", "/w/a"}, "~No such file or directory", 1},
  };
  RUN_TABLE(cmds);
}

// Checks that exit codes, a trapped signal and an inherited I/O priority come through the shell.
// In the last row the shell started by ionice asks for its own priority.
void shell() {
  static const command cmds[] = {
      {{BB, "sh", "-c", "/bin/busybox false; echo status $?"}, "status 1\n", 0},
      {{BB, "sh", "-c", "exit 3"}, "", 3},
      {{BB, "sh", "-c", "trap 'echo caught; exit 5' TERM; kill -TERM $$; echo not reached"}, "caught\n", 5},
      {{BB, "ionice", "-c", "2", "-n", "3", BB, "sh", "-c", BB " ionice -p $$"}, "best-effort: prio 3\n", 0},
  };
  RUN_TABLE(cmds);
}

void dynamic_programs() {
  static const command cmds[] = {
      {{"/dyn/busybox", "echo", "through", "the", "interpreter"}, "through the interpreter\n", 0},
      {{"/dyn/busybox", "uname", "-s"}, "Nolvo\n", 0},
      {{"/lib/ld-linux.so.2", "--version"}, "~ld.so (Debian GLIBC", 0},
  };
  RUN_TABLE(cmds);
}

// Debian's chrt and taskset (linked with the packaged C library)
// and busybox's renice and taskset on the scheduling calls.
void scheduling() {
  static const command cmds[] = {
      {{"/bin/chrt", "-m"},
       "SCHED_OTHER min/max priority\t: 0/0\nSCHED_FIFO min/max priority\t: 1/99\n"
       "SCHED_RR min/max priority\t: 1/99\nSCHED_BATCH min/max priority\t: 0/0\n"
       "SCHED_IDLE min/max priority\t: 0/0\nSCHED_DEADLINE min/max priority\t: 0/0\n",
       0},
      {{"/bin/chrt", "-f", "10", "sh", "-c", "chrt -p $$"}, "~current scheduling policy: SCHED_FIFO\n", 0,
       "current scheduling priority: 10\n"},
      {{"/bin/chrt", "-p", "1"}, "~current scheduling policy: SCHED_OTHER\n", 0, "current scheduling priority: 0\n"},
      {{BB, "sh", "-c", "sleep 10 & chrt -r -p 5 $!; chrt -p $!; kill $!"}, "~current scheduling policy: SCHED_RR\n",
       0, "current scheduling priority: 5\n"},
      {{"/bin/chrt", "-d", "--sched-runtime", "10000000", "--sched-deadline", "30000000", "--sched-period",
        "100000000", "0", "true"},
       "", 0},
      {{"/bin/chrt", "-f", "0", "true"}, "~unsupported priority value for the policy: 0", 1},
      {{BB, "sh", "-c", "taskset -p 1 $$"}, "~current affinity mask: 1\n", 0, "new affinity mask: 1\n"},
      {{BB, "sh", "-c", "renice -n 5 -p $$ && chrt -p $$"}, "~SCHED_OTHER", 0},
      {{BB, "sh", "-c", "busybox taskset -p 2 $$"}, "~Invalid argument", 1},
  };
  // Rows with a second expected part check two lines of output whose surrounding text, such as a
  // pid, varies. The last row needs a machine without CPU 1, the only one that mask 2 names.
  RUN_TABLE(cmds);
}

const tap::test_case sched_cases[] = {
    {"scheduling", scheduling},
};

// The cases share /w, since a forked child isolates memory but not files.
const tap::test_case cases[] = {
    {"plain_programs", plain_programs},
    {"text_tools", text_tools},
    {"clock_tools", clock_tools},
    {"file_tools", file_tools},
    {"shell", shell},
    {"dynamic_programs", dynamic_programs},
};

void write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  // The result is not looked at, so a /w that already exists does no harm.
  sys::call(sys::NR_MKDIR, (long)"/w", 0755);
  write_file("/w/text", "one\ntwo\nthree\n");
  write_file("/w/short", "ab\n");
  // "sched": the scheduling tools' archive, with Debian's chrt and taskset.
  if (argc > 1 && !sys::strcmp(argv[1], "sched"))
    tap::run("peers", sched_cases, sizeof(sched_cases) / sizeof(sched_cases[0]));
  else
    tap::run("peers", cases, sizeof(cases) / sizeof(cases[0]));
}
