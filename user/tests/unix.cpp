// Local sockets from user space: automatic, abstract and path names and
// their errors, a full datagram peer, a datagram socket leaving the peer
// connected back to it, broken pipes, peek offsets, peer
// credentials, files and credentials passed in control messages, the
// collector freeing unreachable sockets, the per-user limit of files in
// flight, /proc/net/unix, the three socket types, and classic filters
// (made by tcpdump) on a datagram receiver.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "filter_fixtures.h"

namespace {

using sys::call;

enum : long {
  NR_UNLINK = 10, NR_CHDIR = 12, NR_KILL = 37, NR_PIPE = 42, NR_IOCTL = 54, NR_FCNTL = 55, NR_SETRLIMIT = 75,
  NR_SETRESUID = 164, NR_POLL = 168, NR_SOCKET = 359, NR_SOCKETPAIR = 360, NR_BIND = 361, NR_CONNECT = 362,
  NR_LISTEN = 363, NR_ACCEPT4 = 364, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_GETSOCKNAME = 367,
  NR_SENDTO = 369, NR_SENDMSG = 370, NR_RECVFROM = 371, NR_RECVMSG = 372, NR_SHUTDOWN = 373,
};
enum : int {
  AF_UNIX = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5, SOCK_NONBLOCK = 0x800, SOL_SOCKET = 1,
  SO_PASSCRED = 16, SO_PEERCRED = 17, SO_PEEK_OFF = 42, SCM_RIGHTS = 1, SCM_CREDENTIALS = 2,
  MSG_PEEK = 2, MSG_CTRUNC = 8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000,
  POLLIN = 1, POLLOUT = 4, SIGPIPE = 13,
};

struct sockaddr_un {
  uint16_t family;
  char path[108];
};
struct iovec {
  void *base;
  size_t len;
};
struct msghdr {
  void *name;
  int namelen;
  iovec *iov;
  uint32_t iovlen;
  void *control;
  uint32_t controllen;
  uint32_t flags;
};
using sock::cmsghdr;
struct ucred {
  int pid;
  uint32_t uid, gid;
};
struct pollfd {
  int fd;
  short events, revents;
};

long sock(int type) { return call(NR_SOCKET, AF_UNIX, type, 0); }
long pair(int type, int sv[2]) { return call(NR_SOCKETPAIR, AF_UNIX, type, 0, (long)sv); }
long bind_to(int fd, const sockaddr_un &a, int len) { return call(NR_BIND, fd, (long)&a, len); }
long connect_to(int fd, const sockaddr_un &a, int len) { return call(NR_CONNECT, fd, (long)&a, len); }
long send_flags(int fd, const void *b, size_t n, int flags) {
  return sys::call6(NR_SENDTO, fd, (long)b, (long)n, flags, 0, 0);
}
long recv_flags(int fd, void *b, size_t n, int flags) { return sys::call6(NR_RECVFROM, fd, (long)b, (long)n, flags, 0, 0); }
long setopt(int fd, int name, int v) { return call(NR_SETSOCKOPT, fd, SOL_SOCKET, name, (long)&v, sizeof(v)); }
short poll_one(int fd, short events, int timeout = 0) {
  pollfd p = {fd, events, 0};
  call(NR_POLL, (long)&p, 1, timeout);
  return p.revents;
}
bool same(const void *a, const void *b, size_t n) {
  const char *x = (const char *)a, *y = (const char *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}
sockaddr_un abstract(const char *name, int *len) {
  sockaddr_un a = {};
  a.family = AF_UNIX;
  size_t n = sys::strlen(name);
  for (size_t i = 0; i < n; i++) a.path[1 + i] = name[i];
  *len = (int)(2 + 1 + n);
  return a;
}
sockaddr_un path_addr(const char *p, int *len) {
  sockaddr_un a = {};
  a.family = AF_UNIX;
  size_t n = sys::strlen(p);
  for (size_t i = 0; i < n; i++) a.path[i] = p[i];
  *len = (int)(2 + n + 1);
  return a;
}

// Sends data with up to eight descriptors (nfds) and optional credentials.
long send_fds(int fd, const int *fds, int nfds, const ucred *cred = nullptr, const char *data = "x") {
  alignas(4) static char ctl[12 + 4 * 260 + 24];
  iovec iov = {(void *)data, sys::strlen(data)};
  msghdr m = {nullptr, 0, &iov, 1, ctl, 0, 0};
  uint32_t off = 0;
  if (nfds) {
    cmsghdr h = {(uint32_t)(12 + 4 * nfds), SOL_SOCKET, SCM_RIGHTS};
    __builtin_memcpy(ctl, &h, 12);
    __builtin_memcpy(ctl + 12, fds, 4 * (size_t)nfds);
    off = (uint32_t)((12 + 4 * nfds + 3) & ~3);
  }
  if (cred) {
    cmsghdr h = {24, SOL_SOCKET, SCM_CREDENTIALS};
    __builtin_memcpy(ctl + off, &h, 12);
    __builtin_memcpy(ctl + off + 12, cred, 12);
    off += 24;
  }
  m.controllen = off;
  if (!off) m.control = nullptr;
  return call(NR_SENDMSG, fd, (long)&m, 0);
}

// The control buffer of the last receive.
alignas(4) char ctl[256];

struct received {
  long len;
  uint32_t flags;
  int nfds;
  int fds[8];
  bool have_cred;
  ucred cred;
  char data[64];
};

// Receives one message with a control buffer of ctl_room bytes (0: none).
received recv_fds(int fd, uint32_t ctl_room, int flags = 0) {
  received r = {};
  iovec iov = {r.data, sizeof(r.data)};
  msghdr m = {nullptr, 0, &iov, 1, ctl_room ? ctl : nullptr, ctl_room, 0};
  r.len = call(NR_RECVMSG, fd, (long)&m, flags);
  r.flags = m.flags;
  for (uint32_t off = 0; off + 12 <= m.controllen;) {
    cmsghdr h;
    __builtin_memcpy(&h, ctl + off, 12);
    if (h.len < 12) break;
    if (h.level == SOL_SOCKET && h.type == SCM_RIGHTS) {
      r.nfds = (int)(h.len - 12) / 4;
      __builtin_memcpy(r.fds, ctl + off + 12, 4 * (size_t)(r.nfds > 8 ? 8 : r.nfds));
    } else if (h.level == SOL_SOCKET && h.type == SCM_CREDENTIALS) {
      r.have_cred = true;
      __builtin_memcpy(&r.cred, ctl + off + 12, 12);
    }
    off += (h.len + 3) & ~3u;
  }
  return r;
}

// The "sockets" column of the UNIX line of /proc/net/protocols.
long unix_sockets_in_use() {
  static char buf[8192];
  long fd = sys::open("/proc/net/protocols", sys::O_RDONLY);
  if (fd < 0) return -1;
  long n = 0, r;
  while ((r = sys::read((int)fd, buf + n, sizeof(buf) - 1 - n)) > 0) n += r;
  sys::close((int)fd);
  buf[n] = 0;
  for (char *p = buf; *p; p++) {
    if ((p == buf || p[-1] == '\n') && p[0] == 'U' && p[1] == 'N' && p[2] == 'I' && p[3] == 'X' && p[4] == ' ') {
      p += 4;
      for (int field = 0; field < 2; field++) {
        while (*p == ' ') p++;
        char *start = p;
        while (*p && *p != ' ') p++;
        if (field == 1) {
          char save = *p;
          *p = 0;
          long v = sys::parse_long(start);
          *p = save;
          return v;
        }
      }
    }
  }
  return -1;
}

bool file_contains(const char *path, const char *needle) {
  static char buf[16384];
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return false;
  long n = 0, r;
  while ((r = sys::read((int)fd, buf + n, sizeof(buf) - 1 - n)) > 0) n += r;
  sys::close((int)fd);
  buf[n] = 0;
  size_t k = sys::strlen(needle);
  for (long i = 0; i + (long)k <= n; i++)
    if (same(buf + i, needle, k)) return true;
  return false;
}

// ---- names ------------------------------------------------------------------------------------------

void automatic_names() {
  int a = (int)sock(SOCK_DGRAM), b = (int)sock(SOCK_DGRAM);
  sockaddr_un only = {AF_UNIX, {}};
  TAP_EXPECT_EQ(bind_to(a, only, 2), 0);
  TAP_EXPECT_EQ(bind_to(b, only, 2), 0);
  sockaddr_un na = {}, nb = {};
  int la = sizeof(na), lb = sizeof(nb);
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, a, (long)&na, (long)&la), 0);
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, b, (long)&nb, (long)&lb), 0);
  TAP_EXPECT_EQ(la, 8);
  TAP_EXPECT_EQ(lb, 8);
  TAP_EXPECT_EQ(na.path[0], 0);
  long va = 0, vb = 0;
  bool hex = true;
  for (int i = 1; i <= 5; i++) {
    auto digit = [&](char c) -> long {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      hex = false;
      return 0;
    };
    va = va * 16 + digit(na.path[i]);
    vb = vb * 16 + digit(nb.path[i]);
  }
  TAP_EXPECT_TRUE(hex);
  TAP_EXPECT_EQ(vb, va + 1);
  // Binding again: an automatic name succeeds and keeps the name, a given one is refused.
  TAP_EXPECT_EQ(bind_to(a, only, 2), 0);
  sockaddr_un again = {};
  int lg = sizeof(again);
  call(NR_GETSOCKNAME, a, (long)&again, (long)&lg);
  TAP_EXPECT_TRUE(lg == 8 && same(&again, &na, 8));
  int len;
  sockaddr_un named = abstract("ut-rebind", &len);
  TAP_EXPECT_EQ(bind_to(a, named, len), -22);
}

// Abstract names are per type; path names take the filesystem entry.
void name_errors() {
  int len;
  sockaddr_un abc = abstract("ut-shared", &len);
  int s1 = (int)sock(SOCK_STREAM), d1 = (int)sock(SOCK_DGRAM), d2 = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(bind_to(s1, abc, len), 0);
  TAP_EXPECT_EQ(bind_to(d1, abc, len), 0);
  TAP_EXPECT_EQ(bind_to(d2, abc, len), -98);

  const struct {
    int type;
    const char *name;
    long want;
  } connects[] = {
      {SOCK_STREAM, "ut-nobody", -111},  // nobody bound
      {SOCK_STREAM, "ut-shared", -111},  // bound but not listening
      {SOCK_SEQPACKET, "ut-shared", -111},
  };
  for (auto &c : connects) {
    int fd = (int)sock(c.type);
    sockaddr_un a = abstract(c.name, &len);
    TAP_EXPECT_EQ(connect_to(fd, a, len), c.want);
    sys::close(fd);
  }

  sys::call(sys::NR_MKDIR, (long)"/tmp", 0777);
  TAP_EXPECT_EQ(call(NR_CHDIR, (long)"/tmp"), 0);
  sockaddr_un p = path_addr("ut-path", &len);
  int ls = (int)sock(SOCK_STREAM);
  TAP_EXPECT_EQ(bind_to(ls, p, len), 0);
  TAP_EXPECT_EQ(call(NR_LISTEN, ls, 4), 0);
  int again = (int)sock(SOCK_STREAM);
  TAP_EXPECT_EQ(bind_to(again, p, len), -98);
  // The bound socket's file opens by path (for the administrator); an unbound one has none.
  long pathfd = call(NR_IOCTL, ls, 0x89E0, 0);
  TAP_EXPECT_GE(pathfd, 0);
  TAP_EXPECT_EQ(call(NR_IOCTL, again, 0x89E0, 0), -2);
  int inq = -1;
  TAP_EXPECT_EQ(call(NR_IOCTL, ls, 0x541B, (long)&inq), -22);  // listening: no input queue
  int dg = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(connect_to(dg, p, len), -91);
  sockaddr_un file = path_addr("ut-file", &len);
  sys::close((int)sys::open("ut-file", sys::O_CREAT | sys::O_WRONLY, 0644));
  TAP_EXPECT_EQ(connect_to(again, file, len), -111);

  // 108 path bytes without a terminator: the used length is 111.
  sockaddr_un full = {};
  full.family = AF_UNIX;
  for (int i = 0; i < 108; i++) full.path[i] = (char)('a' + i % 26);
  int f = (int)sock(SOCK_DGRAM);
  // Too long for this filesystem's names (at most 255 is fine, so it binds).
  TAP_EXPECT_EQ(bind_to(f, full, 110), 0);
  sockaddr_un got = {};
  int glen = 120;
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, f, (long)&got, (long)&glen), 0);
  TAP_EXPECT_EQ(glen, 111);
  sockaddr_un bad = {};
  bad.family = 2;
  TAP_EXPECT_EQ(bind_to((int)sock(SOCK_DGRAM), bad, 5), -22);
  TAP_EXPECT_EQ(bind_to((int)sock(SOCK_DGRAM), full, 111), -22);
  TAP_EXPECT_EQ(bind_to((int)sock(SOCK_DGRAM), full, 1), -22);
}

// Listeners: the embryo waits in the queue; backlog 0 takes one.
void listen_and_accept() {
  int len;
  sockaddr_un a = abstract("ut-listen", &len);
  int ls = (int)sock(SOCK_STREAM);
  TAP_EXPECT_EQ(call(NR_LISTEN, ls, 0), -22);  // unbound
  TAP_EXPECT_EQ(bind_to(ls, a, len), 0);
  TAP_EXPECT_EQ(call(NR_LISTEN, ls, 0), 0);
  int c1 = (int)sock(SOCK_STREAM | SOCK_NONBLOCK), c2 = (int)sock(SOCK_STREAM | SOCK_NONBLOCK);
  TAP_EXPECT_EQ(connect_to(c1, a, len), 0);
  // The queue holds one embryo now (1 > 0): full.
  TAP_EXPECT_EQ(connect_to(c2, a, len), -11);
  TAP_EXPECT_EQ(send_flags(c1, "hi", 2, 0), 2);
  int srv = (int)call(NR_ACCEPT4, ls, 0, 0, 0);
  TAP_EXPECT_GE(srv, 0);
  TAP_EXPECT_EQ(connect_to(c1, a, len), -106);
  char b[8] = {};
  TAP_EXPECT_EQ(sys::read(srv, b, sizeof(b)), 2);
  TAP_EXPECT_TRUE(same(b, "hi", 2));
  // The accepted socket shares the listener's name.
  sockaddr_un n = {};
  int nl = sizeof(n);
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, srv, (long)&n, (long)&nl), 0);
  TAP_EXPECT_EQ(nl, len);
  // Closing the server side ends the client's stream.
  sys::close(srv);
  TAP_EXPECT_EQ(sys::read(c1, b, sizeof(b)), 0);
  call(NR_FCNTL, ls, 4, 0x800);  // F_SETFL O_NONBLOCK
  TAP_EXPECT_EQ(call(NR_ACCEPT4, ls, 0, 0, 0), -11);
  int dg = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(call(NR_LISTEN, dg, 1), -95);
}

// ---- data -----------------------------------------------------------------------------------------------

// A receiver holding more than max_dgram_qlen datagrams refuses more.
void full_datagram_peer() {
  int len;
  sockaddr_un a = abstract("ut-full", &len);
  int rx = (int)sock(SOCK_DGRAM), tx = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(bind_to(rx, a, len), 0);
  TAP_EXPECT_EQ(connect_to(tx, a, len), 0);
  int sent = 0;
  long r;
  while ((r = send_flags(tx, "d", 1, MSG_DONTWAIT)) == 1 && sent < 100) sent++;
  TAP_EXPECT_EQ(r, -11);
  TAP_EXPECT_EQ(sent, 11);
  TAP_EXPECT_EQ(poll_one(tx, POLLOUT) & POLLOUT, 0);
  char b;
  TAP_EXPECT_EQ(sys::read(rx, &b, 1), 1);
  TAP_EXPECT_EQ(poll_one(tx, POLLOUT) & POLLOUT, POLLOUT);
  TAP_EXPECT_EQ(send_flags(tx, "d", 1, MSG_DONTWAIT), 1);
  // Too large for the send buffer.
  static char big[300000];
  TAP_EXPECT_EQ(send_flags(tx, big, sizeof(big), MSG_DONTWAIT), -90);
  // Truncation reports the datagram's length with MSG_TRUNC.
  int p[2];
  pair(SOCK_DGRAM, p);
  send_flags(p[0], "abcdef", 6, 0);
  send_flags(p[0], "gh", 2, 0);
  int inq = 0, outq = -1;
  TAP_EXPECT_EQ(call(NR_IOCTL, p[1], 0x541B, (long)&inq), 0);
  TAP_EXPECT_EQ(inq, 6);  // the first datagram's length
  TAP_EXPECT_EQ(call(NR_IOCTL, p[0], 0x5411, (long)&outq), 0);
  TAP_EXPECT_GT(outq, 0);  // not yet read: still charged to the sender
  char s[3];
  TAP_EXPECT_EQ(recv_flags(p[1], s, 3, MSG_TRUNC), 6);
  TAP_EXPECT_TRUE(same(s, "abc", 3));
  TAP_EXPECT_EQ(recv_flags(p[1], s, 3, 0), 2);
  // A receiver asking for time stamps gets one with each datagram (SO_TIMESTAMP: type 29).
  TAP_EXPECT_EQ(setopt(p[1], 29, 1), 0);
  send_flags(p[0], "t", 1, 0);
  received stamped = recv_fds(p[1], 64);
  cmsghdr h;
  __builtin_memcpy(&h, ctl, 12);
  TAP_EXPECT_EQ(stamped.len, 1);
  TAP_EXPECT_TRUE(h.level == SOL_SOCKET && h.type == 29 && h.len == 20);
}

// A datagram socket that connects elsewhere leaves its old peer: its own
// queue is emptied, and the old peer, connected back to it, gets a
// connection reset, whether or not anything was waiting.
void datagram_peer_leaves() {
  const struct {
    bool queued;  // a datagram from the old peer waits when the socket moves
  } cases[] = {{false}, {true}};
  int len;
  sockaddr_un elsewhere = abstract("ut-elsewhere", &len);
  int other = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(bind_to(other, elsewhere, len), 0);
  for (auto &c : cases) {
    int p[2];
    TAP_EXPECT_EQ(pair(SOCK_DGRAM, p), 0);
    if (c.queued) TAP_EXPECT_EQ(send_flags(p[1], "q", 1, 0), 1);
    TAP_EXPECT_EQ(connect_to(p[0], elsewhere, len), 0);
    char b;
    TAP_EXPECT_EQ(recv_flags(p[0], &b, 1, MSG_DONTWAIT), -11);
    TAP_EXPECT_EQ(poll_one(p[1], POLLIN) & 8, 8);  // POLLERR
    int err = -1, elen = sizeof(err);
    TAP_EXPECT_EQ(call(NR_GETSOCKOPT, p[1], SOL_SOCKET, 4 /* SO_ERROR */, (long)&err, (long)&elen), 0);
    TAP_EXPECT_EQ(err, 104);
    sys::close(p[0]);
    sys::close(p[1]);
  }
  sys::close(other);
}

int write_to_closed(void *arg) {
  int flags = (int)(long)arg;
  int p[2];
  pair(SOCK_STREAM, p);
  sys::close(p[1]);
  long r = send_flags(p[0], "x", 1, flags);
  return r == -32 ? 0 : 1;
}

void broken_pipe() {
  int st = sys::run_child(write_to_closed, (void *)0);
  TAP_EXPECT_EQ(st & 0x7f, SIGPIPE);
  st = sys::run_child(write_to_closed, (void *)(long)MSG_NOSIGNAL);
  TAP_EXPECT_EQ(st, 0);
  // A seqpacket pair sees end of file after the peer shut its sending side.
  int p[2];
  pair(SOCK_SEQPACKET, p);
  TAP_EXPECT_EQ(call(NR_SHUTDOWN, p[0], 1), 0);
  char b[4];
  TAP_EXPECT_EQ(sys::read(p[1], b, sizeof(b)), 0);
  TAP_EXPECT_EQ(recv_flags((int)sock(SOCK_SEQPACKET), b, 4, 0), -107);
}

void peek_offsets() {
  const int types[] = {SOCK_STREAM, SOCK_DGRAM};
  for (int type : types) {
    int p[2];
    pair(type, p);
    TAP_EXPECT_EQ(setopt(p[1], SO_PEEK_OFF, 0), 0);
    send_flags(p[0], "abcdef", 6, 0);
    char b[8] = {};
    if (type == SOCK_STREAM) {
      TAP_EXPECT_EQ(recv_flags(p[1], b, 2, MSG_PEEK), 2);
      TAP_EXPECT_TRUE(same(b, "ab", 2));
      TAP_EXPECT_EQ(recv_flags(p[1], b, 2, MSG_PEEK), 2);
      TAP_EXPECT_TRUE(same(b, "cd", 2));
      TAP_EXPECT_EQ(recv_flags(p[1], b, 3, 0), 3);
      TAP_EXPECT_TRUE(same(b, "abc", 3));
      // The offset moved back by what was read: 4 - 3.
      TAP_EXPECT_EQ(recv_flags(p[1], b, 2, MSG_PEEK), 2);
      TAP_EXPECT_TRUE(same(b, "ef", 2));
    } else {
      send_flags(p[0], "gh", 2, 0);
      TAP_EXPECT_EQ(recv_flags(p[1], b, 8, MSG_PEEK), 6);
      TAP_EXPECT_EQ(recv_flags(p[1], b, 8, MSG_PEEK), 2);
      TAP_EXPECT_TRUE(same(b, "gh", 2));
      TAP_EXPECT_EQ(recv_flags(p[1], b, 8, 0), 6);
    }
  }
}

void peer_credentials() {
  int p[2];
  pair(SOCK_STREAM, p);
  ucred c = {};
  int len = sizeof(c);
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, p[0], SOL_SOCKET, SO_PEERCRED, (long)&c, (long)&len), 0);
  TAP_EXPECT_EQ(c.pid, call(sys::NR_GETPID));
  TAP_EXPECT_EQ(c.uid, 0);
  TAP_EXPECT_EQ(len, 12);
}

// With credentials passed, one read never joins the data of two senders.
void senders_not_merged() {
  int p[2], hold[2];
  pair(SOCK_STREAM, p);
  call(NR_PIPE, (long)hold);
  TAP_EXPECT_EQ(setopt(p[1], SO_PASSCRED, 1), 0);
  long pid = sys::fork();
  if (pid == 0) {
    // Stays until the reader is done, so that its pid is still its own.
    char c;
    sys::close(hold[1]);
    long ok = send_flags(p[0], "AA", 2, 0) == 2;
    sys::read(hold[0], &c, 1);
    sys::exit(ok ? 0 : 1);
  }
  TAP_EXPECT_EQ(poll_one(p[1], POLLIN, -1) & POLLIN, POLLIN);
  send_flags(p[0], "BB", 2, 0);
  received r = recv_fds(p[1], 64);
  TAP_EXPECT_EQ(r.len, 2);
  TAP_EXPECT_TRUE(r.have_cred);
  TAP_EXPECT_EQ(r.cred.pid, pid);
  r = recv_fds(p[1], 64);
  TAP_EXPECT_EQ(r.len, 2);
  TAP_EXPECT_EQ(r.cred.pid, call(sys::NR_GETPID));
  sys::close(hold[1]);
  int st;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(st, 0);
}

// ---- control messages ----------------------------------------------------------------------------------

void pass_descriptors() {
  int sp[2], pp[2];
  pair(SOCK_DGRAM, sp);
  call(NR_PIPE, (long)pp);
  TAP_EXPECT_EQ(send_fds(sp[0], &pp[1], 1), 1);
  received r = recv_fds(sp[1], 64);
  TAP_EXPECT_EQ(r.len, 1);
  TAP_EXPECT_EQ(r.nfds, 1);
  TAP_EXPECT_EQ(r.flags & MSG_CTRUNC, 0);
  TAP_EXPECT_EQ(sys::write(r.fds[0], "via", 3), 3);
  char b[4] = {};
  TAP_EXPECT_EQ(sys::read(pp[0], b, 3), 3);
  TAP_EXPECT_TRUE(same(b, "via", 3));

  // Peeking installs copies; the read installs them again.
  TAP_EXPECT_EQ(send_fds(sp[0], &pp[1], 1), 1);
  received peeked = recv_fds(sp[1], 64, MSG_PEEK);
  received taken = recv_fds(sp[1], 64);
  TAP_EXPECT_EQ(peeked.nfds, 1);
  TAP_EXPECT_EQ(taken.nfds, 1);
  TAP_EXPECT_TRUE(peeked.fds[0] != taken.fds[0]);

  // Five files into room for three: three arrive, MSG_CTRUNC.
  int five[5] = {pp[1], pp[1], pp[1], pp[1], pp[1]};
  TAP_EXPECT_EQ(send_fds(sp[0], five, 5), 1);
  r = recv_fds(sp[1], 12 + 12);
  TAP_EXPECT_EQ(r.nfds, 3);
  TAP_EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC);

  // No control buffer: the files are closed and MSG_CTRUNC is set.
  int qp[2];
  call(NR_PIPE, (long)qp);
  TAP_EXPECT_EQ(send_fds(sp[0], &qp[1], 1), 1);
  sys::close(qp[1]);
  r = recv_fds(sp[1], 0);
  TAP_EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC);
  TAP_EXPECT_EQ(sys::read(qp[0], b, 1), 0);  // the last writer went with the message

  // 254 descriptors are refused; a closed one in the middle is -EBADF.
  static int many[254];
  for (int i = 0; i < 254; i++) many[i] = pp[0];
  TAP_EXPECT_EQ(send_fds(sp[0], many, 254), -22);
  int holes[3] = {pp[0], 900, pp[0]};
  TAP_EXPECT_EQ(send_fds(sp[0], holes, 3), -9);
  // Files only travel on local sockets... and the stream reader stops after them.
  int st[2];
  pair(SOCK_STREAM, st);
  send_fds(st[0], &pp[1], 1, nullptr, "ab");
  send_flags(st[0], "cd", 2, 0);
  r = recv_fds(st[1], 64);
  TAP_EXPECT_EQ(r.len, 2);
  TAP_EXPECT_EQ(r.nfds, 1);
}

// A file opened by one process arrives open in another.
void descriptors_between_processes() {
  int sp[2];
  pair(SOCK_STREAM, sp);
  long pid = sys::fork();
  if (pid == 0) {
    long fd = sys::open("/ut-passed", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
    sys::write((int)fd, "from-child", 10);
    int f = (int)fd;
    sys::exit(send_fds(sp[0], &f, 1) == 1 ? 0 : 1);
  }
  int st;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(st, 0);
  received r = recv_fds(sp[1], 64);
  TAP_EXPECT_EQ(r.nfds, 1);
  char b[16] = {};
  TAP_EXPECT_EQ(call(19, r.fds[0], 0, 0), 0);  // lseek to the start
  TAP_EXPECT_EQ(sys::read(r.fds[0], b, sizeof(b)), 10);
  TAP_EXPECT_TRUE(same(b, "from-child", 10));
}

int credentials_as_user(void *arg) {
  int fd = (int)(long)arg;
  if (call(NR_SETRESUID, 1000, 1000, 1000)) return 10;
  ucred other_pid = {1, 1000, 0};
  if (send_fds(fd, nullptr, 0, &other_pid) != -1) return 11;
  ucred other_uid = {(int)call(sys::NR_GETPID), 0, 0};
  if (send_fds(fd, nullptr, 0, &other_uid) != -1) return 12;
  return 0;
}

void pass_credentials() {
  int sp[2];
  pair(SOCK_DGRAM, sp);
  TAP_EXPECT_EQ(setopt(sp[1], SO_PASSCRED, 1), 0);
  long me = call(sys::NR_GETPID);
  ucred mine = {(int)me, 0, 0};
  TAP_EXPECT_EQ(send_fds(sp[0], nullptr, 0, &mine), 1);
  received r = recv_fds(sp[1], 64);
  TAP_EXPECT_TRUE(r.have_cred);
  TAP_EXPECT_EQ(r.cred.pid, me);
  TAP_EXPECT_EQ(r.cred.uid, 0);
  // Root may name another process; without credentials, the sender's own.
  ucred init_pid = {1, 0, 0};
  TAP_EXPECT_EQ(send_fds(sp[0], nullptr, 0, &init_pid), 1);
  r = recv_fds(sp[1], 64);
  TAP_EXPECT_EQ(r.cred.pid, 1);
  TAP_EXPECT_EQ(send_flags(sp[0], "y", 1, 0), 1);
  r = recv_fds(sp[1], 64);
  TAP_EXPECT_EQ(r.cred.pid, me);
  // An unprivileged sender can claim only its own ids.
  TAP_EXPECT_EQ(sys::run_child(credentials_as_user, (void *)(long)sp[0]), 0);
  // A control buffer too short for the message gets what fits and MSG_CTRUNC.
  TAP_EXPECT_EQ(send_flags(sp[0], "w", 1, 0), 1);
  r = recv_fds(sp[1], 20);
  cmsghdr cut;
  __builtin_memcpy(&cut, ctl, 12);
  TAP_EXPECT_EQ(cut.len, 20);
  TAP_EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC);
  // A bad length is refused.
  alignas(4) char ctl[20] = {};
  cmsghdr h = {20, SOL_SOCKET, SCM_CREDENTIALS};
  __builtin_memcpy(ctl, &h, 12);
  iovec iov = {(void *)"z", 1};
  msghdr m = {nullptr, 0, &iov, 1, ctl, 20, 0};
  TAP_EXPECT_EQ(call(NR_SENDMSG, sp[0], (long)&m, 0), -22);
}

void close_a_pair() {
  int t[2];
  pair(SOCK_DGRAM, t);
  sys::close(t[0]);
  sys::close(t[1]);
}

// Sockets only reachable through their own queues are freed by the
// collector that the next release of a local socket runs.
void collector_cycles() {
  long before = unix_sockets_in_use();
  TAP_EXPECT_GE(before, 0);
  // A socket holding its own descriptor.
  int s[2];
  pair(SOCK_DGRAM, s);
  TAP_EXPECT_EQ(send_fds(s[0], &s[1], 1), 1);
  // Two sockets each holding the other.
  int a[2];
  pair(SOCK_STREAM, a);
  TAP_EXPECT_EQ(send_fds(a[1], &a[1], 1), 1);
  TAP_EXPECT_EQ(send_fds(a[0], &a[0], 1), 1);
  // One whose descriptor this process still holds.
  int c[2];
  pair(SOCK_DGRAM, c);
  TAP_EXPECT_EQ(send_fds(c[0], &c[1], 1), 1);
  // Each close of a socket not in flight runs the collector; the last
  // of these finds nothing yet.  The peers of the datagram pairs stay
  // with the sockets that name them.
  const int order[] = {c[0], s[0], s[1], a[0], a[1]};
  for (int fd : order) sys::close(fd);
  TAP_EXPECT_EQ(unix_sockets_in_use(), before + 6);
  close_a_pair();
  TAP_EXPECT_EQ(unix_sockets_in_use(), before + 2);
  // Its queued message is still there to read.
  received r = recv_fds(c[1], 64);
  TAP_EXPECT_EQ(r.nfds, 1);
  // Its peer is gone: -ECONNREFUSED once, then no peer at all.
  TAP_EXPECT_EQ(send_fds(c[1], &c[1], 1), -111);
  TAP_EXPECT_EQ(send_fds(c[1], &c[1], 1), -107);
  sys::close(r.fds[0]);
  sys::close(c[1]);
  TAP_EXPECT_EQ(unix_sockets_in_use(), before);
}

int over_the_limit(void *) {
  int sp[2], pp[2];
  pair(SOCK_DGRAM, sp);
  call(NR_PIPE, (long)pp);
  if (call(NR_SETRESUID, 1000, 1000, 1000)) return 10;
  unsigned long lim[2] = {16, 16};
  if (call(NR_SETRLIMIT, 7, (long)lim)) return 11;
  long r = 0;
  int sent = 0;
  while (sent < 20 && (r = send_fds(sp[0], &pp[0], 1)) == 1) sent++;
  if (r != -109) return 12;
  if (sent != 17) return 13;
  // Receiving brings the count down again.
  received got = recv_fds(sp[1], 64);
  sys::close(got.fds[0]);
  return send_fds(sp[0], &pp[0], 1) == 1 ? 0 : 14;
}

void inflight_limit() { TAP_EXPECT_EQ(sys::run_child(over_the_limit, nullptr), 0); }

void proc_net_unix() {
  int len;
  sockaddr_un a = abstract("abc", &len);
  int fd = (int)sock(SOCK_DGRAM);
  TAP_EXPECT_EQ(bind_to(fd, a, len), 0);
  TAP_EXPECT_TRUE(file_contains("/proc/net/unix", "Num       RefCount Protocol Flags    Type St Inode Path\n"));
  TAP_EXPECT_TRUE(file_contains("/proc/net/unix", " @abc\n"));
  long v = sys::open("/proc/sys/net/unix/max_dgram_qlen", sys::O_RDONLY);
  char b[8] = {};
  TAP_EXPECT_GE(v, 0);
  TAP_EXPECT_EQ(sys::read((int)v, b, sizeof(b)), 3);
  TAP_EXPECT_TRUE(same(b, "10\n", 3));
}

void seqpacket_boundaries() {
  int p[2];
  pair(SOCK_SEQPACKET, p);
  send_flags(p[0], "one", 3, 0);
  send_flags(p[0], "three", 5, 0);
  char b[16];
  TAP_EXPECT_EQ(sys::read(p[1], b, sizeof(b)), 3);
  TAP_EXPECT_EQ(sys::read(p[1], b, sizeof(b)), 5);
  // A stream of 1 MiB arrives whole through several buffers.
  int s[2];
  pair(SOCK_STREAM, s);
  long pid = sys::fork();
  if (pid == 0) {
    static char chunk[65536];
    for (int i = 0; i < 65536; i++) chunk[i] = (char)i;
    for (int i = 0; i < 16; i++)
      if (sys::write(s[0], chunk, sizeof(chunk)) != (long)sizeof(chunk)) sys::exit(1);
    sys::exit(0);
  }
  sys::close(s[0]);
  static char in[70000];
  long total = 0, n;
  bool ok = true;
  while ((n = sys::read(s[1], in, sizeof(in))) > 0) {
    for (long i = 0; i < n; i++) ok = ok && in[i] == (char)(total + i);
    total += n;
  }
  int st;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(total, 1 << 20);
  TAP_EXPECT_TRUE(ok);
  TAP_EXPECT_EQ(st, 0);
}

// ---- filters -------------------------------------------------------------------------------------------

using sock::sock_filter;
using sock::sock_fprog;
enum : int { SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_LOCK_FILTER = 44, SO_ATTACH_BPF = 50,
             SO_ATTACH_REUSEPORT_CBPF = 51, SO_ATTACH_REUSEPORT_EBPF = 52 };

long attach(int fd, int opt, const sock_filter *f, int n) {
  sock_fprog p = {(uint16_t)n, f};
  return call(NR_SETSOCKOPT, fd, SOL_SOCKET, opt, (long)&p, sizeof(p));
}

// An Ethernet, IPv4 and UDP header as a datagram's first bytes.
void fake_frame(char *b, int len, int dport) {
  for (int i = 0; i < len; i++) b[i] = 0;
  b[12] = 0x08, b[14] = 0x45, b[23] = 17;
  b[36] = (char)(dport >> 8), b[37] = (char)dport;
}

void socket_filters() {
#if FILTER_FIXTURES
  static const sock_filter udp53[] = {FIXTURE_UDP_PORT_53};
  static const sock_filter trim4[] = {FIXTURE_IP_TRIM_4};
  const int n53 = sizeof(udp53) / sizeof(udp53[0]);
  int p[2];
  pair(SOCK_DGRAM, p);
  TAP_EXPECT_EQ(attach(p[1], SO_ATTACH_FILTER, udp53, n53), 0);
  // Only the datagram the filter matches arrives; the other is dropped silently.
  char f[64], in[64];
  fake_frame(f, 64, 54);
  TAP_EXPECT_EQ(send_flags(p[0], f, 64, 0), 64);
  fake_frame(f, 64, 53);
  TAP_EXPECT_EQ(send_flags(p[0], f, 64, 0), 64);
  TAP_EXPECT_EQ(recv_flags(p[1], in, 64, MSG_DONTWAIT), 64);
  TAP_EXPECT_EQ(in[37], 53);
  TAP_EXPECT_EQ(recv_flags(p[1], in, 64, MSG_DONTWAIT), -11);
  // The program reads back as it was given; a length of 0 asks for the count.
  static sock_filter back[64];
  int len = 0;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, p[1], SOL_SOCKET, SO_ATTACH_FILTER, (long)back, (long)&len), 0);
  TAP_EXPECT_EQ(len, n53);
  len = 2;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, p[1], SOL_SOCKET, SO_ATTACH_FILTER, (long)back, (long)&len), -22);
  len = 64;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, p[1], SOL_SOCKET, SO_ATTACH_FILTER, (long)back, (long)&len), 0);
  TAP_EXPECT_EQ(len, n53);
  TAP_EXPECT_TRUE(same(back, udp53, sizeof(udp53)));
  // "ret #4" keeps four bytes of each matching datagram.
  TAP_EXPECT_EQ(attach(p[1], SO_ATTACH_FILTER, trim4, 4), 0);
  TAP_EXPECT_EQ(send_flags(p[0], f, 64, 0), 64);
  TAP_EXPECT_EQ(recv_flags(p[1], in, 64, MSG_DONTWAIT), 4);
  // A locked filter stays.
  TAP_EXPECT_EQ(setopt(p[1], SO_LOCK_FILTER, 1), 0);
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, p[1], SOL_SOCKET, SO_DETACH_FILTER, (long)&len, sizeof(len)), -1);
  TAP_EXPECT_EQ(attach(p[1], SO_ATTACH_FILTER, udp53, n53), -1);
  TAP_EXPECT_EQ(setopt(p[1], SO_LOCK_FILTER, 0), -1);
#endif
  // Refusals: bad programs, a descriptor that names no program, no port-reuse group.
  int q[2];
  pair(SOCK_DGRAM, q);
  static const sock_filter no_ret[] = {{0x00, 0, 0, 1}};
  TAP_EXPECT_EQ(attach(q[0], SO_ATTACH_FILTER, no_ret, 1), -22);
  TAP_EXPECT_EQ(attach(q[0], SO_ATTACH_FILTER, no_ret, 0), -22);
  static const sock_filter ret1[] = {{0x06, 0, 0, 1}};
  TAP_EXPECT_EQ(attach(q[0], SO_ATTACH_REUSEPORT_CBPF, ret1, 1), -22);
  sock_fprog short_desc = {1, ret1};
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, q[0], SOL_SOCKET, SO_ATTACH_FILTER, (long)&short_desc, 6), -22);
  int pp[2];
  call(NR_PIPE, (long)pp);
  const int by_fd[] = {SO_ATTACH_BPF, SO_ATTACH_REUSEPORT_EBPF};
  for (int opt : by_fd) {
    TAP_EXPECT_EQ(setopt(q[0], opt, 900), -9);
    TAP_EXPECT_EQ(setopt(q[0], opt, pp[0]), -22);
  }
  int len2 = 0;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, q[0], SOL_SOCKET, SO_DETACH_FILTER, (long)&len2, sizeof(len2)), -2);
}

// Pages go to a stream peer by sendfile, and come out of one by splice.
void page_transfers() {
  int s[2], pp[2];
  pair(SOCK_STREAM, s);
  call(NR_PIPE, (long)pp);
  long fd = sys::open("/ut-pages", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  static char block[8192];
  for (int i = 0; i < 8192; i++) block[i] = (char)('a' + i % 26);
  TAP_EXPECT_EQ(sys::write((int)fd, block, sizeof(block)), 8192);
  long off = 0;
  TAP_EXPECT_EQ(sys::call(187, s[0], fd, (long)&off, 8192), 8192);  // sendfile
  static char in[8192];
  long got = 0, n;
  while (got < 8192 && (n = sys::read(s[1], in + got, sizeof(in) - got)) > 0) got += n;
  TAP_EXPECT_EQ(got, 8192);
  TAP_EXPECT_TRUE(same(in, block, 8192));
  // Out of the socket into a pipe.
  TAP_EXPECT_EQ(send_flags(s[0], "spliced", 7, 0), 7);
  TAP_EXPECT_EQ(sys::call6(313, s[1], 0, pp[1], 0, 7, 0), 7);
  char b[8] = {};
  TAP_EXPECT_EQ(sys::read(pp[0], b, 7), 7);
  TAP_EXPECT_TRUE(same(b, "spliced", 7));
}

const tap::test_case cases[] = {
    {"automatic_names", automatic_names},
    {"name_errors", name_errors},
    {"listen_and_accept", listen_and_accept},
    {"full_datagram_peer", full_datagram_peer},
    {"datagram_peer_leaves", datagram_peer_leaves},
    {"broken_pipe", broken_pipe},
    {"peek_offsets", peek_offsets},
    {"peer_credentials", peer_credentials},
    {"senders_not_merged", senders_not_merged},
    {"pass_descriptors", pass_descriptors},
    {"descriptors_between_processes", descriptors_between_processes},
    {"pass_credentials", pass_credentials},
    {"collector_cycles", collector_cycles},
    {"inflight_limit", inflight_limit},
    {"proc_net_unix", proc_net_unix},
    {"seqpacket_boundaries", seqpacket_boundaries},
    {"socket_filters", socket_filters},
    {"page_transfers", page_transfers},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  tap::run("unix", cases, sizeof(cases) / sizeof(cases[0]));
}
