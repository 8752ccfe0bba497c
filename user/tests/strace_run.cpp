// Runs Debian's strace over busybox as the first program's child, with its
// trace written to /tmp/t, then copies the trace to the console and exits
// with strace's exit status.  The traced command is "/bin/busybox true",
// or the program's own arguments.
#include "../lib/sys.h"

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::call(sys::NR_MKDIR, (long)"/tmp", 0755);
  long pid = sys::fork();
  if (pid == 0) {
    const char *args[16] = {"strace", "-f", "-o", "/tmp/t", "/bin/busybox", "true", nullptr};
    for (int i = 1; i < argc && i < 12; i++) {
      args[3 + i] = argv[i];
      args[4 + i] = nullptr;
    }
    const char *env[] = {nullptr};
    sys::execve("/usr/bin/strace", args, env);
    sys::exit(127);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  int fd = (int)sys::open("/tmp/t", sys::O_RDONLY);
  char buf[512];
  long n;
  while (fd >= 0 && (n = sys::read(fd, buf, sizeof(buf))) > 0) sys::write(1, buf, (size_t)n);
  sys::exit(status < 0 ? 126 : (status & 0x7f) ? 125 : (status >> 8) & 0xff);
}
