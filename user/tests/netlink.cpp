// Netlink sockets from user space: automatic port ids and binding again,
// unit 2 between two processes, refused ports, the group list of unit 0,
// the options, the acknowledgements and dumps of routing netlink, what an
// unprivileged process may and may not do, the uevent socket's check
// of messages user space sends it, group messages to listeners of other
// namespaces and past a member's trimming filter, and the forwarding-table
// lookup socket.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366,
  NR_GETSOCKNAME = 367, NR_SENDTO = 369, NR_RECVFROM = 371, NR_RECVMSG = 372, NR_SETRESUID = 208,
  NR_PIPE = 42, NR_UNSHARE = 310,
};
constexpr long CLONE_NEWNET = 0x40000000;
constexpr long AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3, SOL_NETLINK = 270, MSG_DONTWAIT = 0x40,
               MSG_TRUNC = 0x20;
constexpr long EPERM = 1, EAGAIN = 11, EINVAL = 22, ENOPROTOOPT = 92, EOPNOTSUPP = 95, EADDRINUSE = 98,
               ECONNREFUSED = 111;
constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_KOBJECT_UEVENT = 15;
constexpr int ADD_MEMBERSHIP = 1, PKTINFO = 3, NO_ENOBUFS = 5, LISTEN_ALL_NSID = 8, LIST_MEMBERSHIPS = 9,
              CAP_ACK = 10, EXT_ACK = 11;
constexpr unsigned short F_REQUEST = 1, F_MULTI = 2, F_ACK = 4, F_DUMP = 0x300, F_CAPPED = 0x100,
                         F_ACK_TLVS = 0x200;
constexpr unsigned short T_ERROR = 2, T_DONE = 3, RTM_NEWADDR = 20, RTM_GETADDR = 22;

struct sockaddr_nl {
  unsigned short family, pad;
  unsigned int port, groups;
};
struct nlmsghdr {
  unsigned int len;
  unsigned short type, flags;
  unsigned int seq, port;
};
struct iovec {
  void *base;
  unsigned long len;
};
struct msghdr {
  void *name;
  int namelen;
  iovec *iov;
  unsigned iovlen;
  void *control;
  unsigned controllen, flags;
};
static_assert(sizeof(sockaddr_nl) == 12 && sizeof(nlmsghdr) == 16);

long nl_socket(int unit, long type = SOCK_RAW) { return sys::call(NR_SOCKET, AF_NETLINK, type, unit); }
long nl_bind(long fd, unsigned port, unsigned groups = 0) {
  sockaddr_nl a = {(unsigned short)AF_NETLINK, 0, port, groups};
  return sys::call(NR_BIND, fd, (long)&a, sizeof(a));
}
sockaddr_nl nl_name(long fd) {
  sockaddr_nl a = {};
  int len = sizeof(a);
  sys::call(NR_GETSOCKNAME, fd, (long)&a, (long)&len);
  return a;
}
long nl_send(long fd, const void *buf, long len, unsigned port = 0, unsigned groups = 0) {
  sockaddr_nl a = {(unsigned short)AF_NETLINK, 0, port, groups};
  return sys::call6(NR_SENDTO, fd, (long)buf, len, 0, (long)&a, sizeof(a));
}
long nl_recv(long fd, void *buf, long len, long flags = MSG_DONTWAIT, sockaddr_nl *from = nullptr) {
  sockaddr_nl a = {};
  int alen = sizeof(a);
  long n = sys::call6(NR_RECVFROM, fd, (long)buf, len, flags, (long)&a, (long)&alen);
  if (from) *from = a;
  return n;
}
long set_int(long fd, int opt, int val, long level = SOL_NETLINK) {
  return sys::call(NR_SETSOCKOPT, fd, level, opt, (long)&val, sizeof(val));
}
long get_int(long fd, int opt, int *val) {
  int len = sizeof(*val);
  return sys::call(NR_GETSOCKOPT, fd, SOL_NETLINK, opt, (long)val, (long)&len);
}
// Gives up root and with it every capability.
bool drop_privileges() { return sys::call(NR_SETRESUID, 1000, 1000, 1000) == 0; }

// A request: header and payload bytes, several packed in one buffer.
struct request {
  alignas(4) unsigned char buf[256];
  unsigned len;
  nlmsghdr *add(unsigned short type, unsigned short flags, unsigned payload, unsigned seq = 1) {
    nlmsghdr *h = (nlmsghdr *)(buf + len);
    unsigned total = (16 + payload + 3) & ~3u;
    for (unsigned i = 0; i < total; i++) buf[len + i] = 0;
    h->len = 16 + payload;
    h->type = type;
    h->flags = flags;
    h->seq = seq;
    len += total;
    return h;
  }
};
// A routing request whose payload starts with the family byte.
long rtnl_send(long fd, unsigned short type, unsigned short flags, unsigned char family = 0) {
  request r = {};
  nlmsghdr *h = r.add(type, flags, 4);
  ((unsigned char *)(h + 1))[0] = family;
  return nl_send(fd, r.buf, r.len);
}

alignas(4) unsigned char in[8192];
nlmsghdr *reply() { return (nlmsghdr *)in; }
int error_code() { return *(int *)(in + 16); }

// ---- ports -----------------------------------------------------------------------------------------

void autobind_and_rebind() {
  long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK, SOCK_DGRAM);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_GE(b, 0);
  TAP_EXPECT_EQ(nl_bind(a, 0), 0);
  sockaddr_nl n = nl_name(a);
  TAP_EXPECT_EQ(n.family, AF_NETLINK);
  TAP_EXPECT_EQ(n.port, (unsigned)sys::call(sys::NR_GETPID));
  // The process's id is taken: the next socket gets one from below -4096.
  TAP_EXPECT_EQ(nl_bind(b, 0), 0);
  TAP_EXPECT_TRUE((int)nl_name(b).port <= -4097);
  // The same port again only changes groups; another port is refused.
  TAP_EXPECT_EQ(nl_bind(a, n.port, 5), 0);
  TAP_EXPECT_EQ(nl_name(a).groups, 5u);
  TAP_EXPECT_EQ(nl_bind(a, n.port + 1), -EINVAL);
  TAP_EXPECT_EQ(nl_bind(a, n.port, 0), 0);
  TAP_EXPECT_EQ(nl_name(a).groups, 0u);
  long c = nl_socket(NETLINK_USERSOCK);
  TAP_EXPECT_EQ(nl_bind(c, n.port), -EADDRINUSE);
  // Short or foreign addresses, and units or types that do not exist.
  sockaddr_nl bad = {(unsigned short)AF_NETLINK, 0, 77, 0};
  TAP_EXPECT_EQ(sys::call(NR_BIND, c, (long)&bad, 8), -EINVAL);
  bad.family = 1;
  TAP_EXPECT_EQ(sys::call(NR_BIND, c, (long)&bad, sizeof(bad)), -EINVAL);
  TAP_EXPECT_EQ(nl_socket(32), -93);
  TAP_EXPECT_EQ(nl_socket(5), -93);
  TAP_EXPECT_EQ(sys::call(NR_SOCKET, AF_NETLINK, 1, 0), -94);
  sys::close((int)a);
  sys::close((int)b);
  sys::close((int)c);
}

// A message to a port nobody holds is refused.
void missing_port_refused() {
  long a = nl_socket(NETLINK_USERSOCK);
  TAP_EXPECT_EQ(nl_send(a, "hi", 2, 0x7ffff000), -ECONNREFUSED);
  // Unit 2 has no kernel socket.
  TAP_EXPECT_EQ(nl_send(a, "hi", 2, 0), -ECONNREFUSED);
  sys::close((int)a);
}

// Unit 2 carries messages between processes; joining its groups takes the
// network-administration capability.
int unprivileged_sender(void *arg) {
  unsigned port = *(unsigned *)arg;
  if (!drop_privileges()) return 10;
  long s = nl_socket(NETLINK_USERSOCK);
  if (s < 0) return 11;
  if (nl_send(s, "hello", 5, port) != 5) return 12;
  if (set_int(s, ADD_MEMBERSHIP, 1) != -EPERM) return 13;
  if (nl_bind(s, 0, 1) != -EPERM) return 14;
  return 0;
}

void usersock_between_processes() {
  long a = nl_socket(NETLINK_USERSOCK);
  TAP_EXPECT_EQ(nl_bind(a, 4242), 0);
  unsigned port = 4242;
  TAP_EXPECT_EQ(sys::run_child(unprivileged_sender, &port), 0);
  sockaddr_nl from;
  TAP_EXPECT_EQ(nl_recv(a, in, sizeof(in), MSG_DONTWAIT, &from), 5);
  TAP_EXPECT_TRUE(in[0] == 'h' && in[4] == 'o');
  TAP_EXPECT_EQ(from.family, AF_NETLINK);
  TAP_EXPECT_TRUE(from.port != 0 && from.port != 4242);
  TAP_EXPECT_EQ(from.groups, 0u);
  sys::close((int)a);
}

// Control messages: the packet-info group and the sender's credentials on
// receive; credentials named by the sender, and files refused, on send.
struct cmsg_hdr {
  unsigned len;
  int level, type;
};
struct ucred_rec {
  int pid;
  unsigned uid, gid;
};

long send_with_control(long fd, unsigned port, int type, const void *data, unsigned len) {
  alignas(4) unsigned char ctl[64] = {};
  cmsg_hdr h = {12 + len, 1, type};
  __builtin_memcpy(ctl, &h, 12);
  __builtin_memcpy(ctl + 12, data, len);
  sockaddr_nl to = {(unsigned short)AF_NETLINK, 0, port, 0};
  iovec iov = {(void *)"hi", 2};
  msghdr m = {&to, sizeof(to), &iov, 1, ctl, (12 + len + 3) & ~3u, 0};
  return sys::call(370, fd, (long)&m, 0);
}

void control_messages() {
  long a = nl_socket(NETLINK_USERSOCK), s = nl_socket(NETLINK_USERSOCK);
  TAP_EXPECT_EQ(nl_bind(a, 4243), 0);
  TAP_EXPECT_EQ(set_int(a, PKTINFO, 1), 0);
  TAP_EXPECT_EQ(set_int(a, 16, 1, 1), 0);  // SO_PASSCRED
  const struct {
    bool claim;
    int pid;
  } rows[] = {{false, (int)sys::call(sys::NR_GETPID)}, {true, 1}};
  for (auto &r : rows) {
    ucred_rec c = {r.pid, 0, 0};
    if (r.claim)
      TAP_EXPECT_EQ(send_with_control(s, 4243, 2, &c, sizeof(c)), 2);
    else
      TAP_EXPECT_EQ(nl_send(s, "hi", 2, 4243), 2);
    alignas(4) unsigned char ctl[64] = {};
    char data[8];
    iovec iov = {data, sizeof(data)};
    msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    TAP_EXPECT_EQ(sys::call(NR_RECVMSG, a, (long)&m, MSG_DONTWAIT), 2);
    bool saw_info = false, saw_cred = false;
    for (unsigned off = 0; off + 12 <= m.controllen;) {
      cmsg_hdr h;
      __builtin_memcpy(&h, ctl + off, 12);
      if (h.len < 12) break;
      if (h.level == SOL_NETLINK && h.type == PKTINFO && h.len == 16) saw_info = *(unsigned *)(ctl + off + 12) == 0;
      if (h.level == 1 && h.type == 2 && h.len == 24) {
        ucred_rec got;
        __builtin_memcpy(&got, ctl + off + 12, 12);
        saw_cred = got.pid == r.pid && got.uid == 0;
      }
      off += (h.len + 3) & ~3u;
    }
    TAP_EXPECT_TRUE(saw_info);
    TAP_EXPECT_TRUE(saw_cred);
  }
  int fd = 0;
  TAP_EXPECT_EQ(send_with_control(s, 4243, 1, &fd, sizeof(fd)), -EINVAL);
  sys::close((int)a);
  sys::close((int)s);
}

// ---- options -----------------------------------------------------------------------------------------

void unit0_group_list() {
  long s = nl_socket(NETLINK_ROUTE);
  // 33 groups: bind names 1-32, the option reaches 33.
  TAP_EXPECT_EQ(nl_bind(s, 0, 1), 0);
  TAP_EXPECT_EQ(set_int(s, ADD_MEMBERSHIP, 33), 0);
  TAP_EXPECT_EQ(set_int(s, ADD_MEMBERSHIP, 34), -EINVAL);
  unsigned words[4] = {9, 9, 9, 9};
  int len = sizeof(words);
  TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_NETLINK, LIST_MEMBERSHIPS, (long)words, (long)&len), 0);
  TAP_EXPECT_EQ(len, 8);
  TAP_EXPECT_EQ(words[0], 1u);
  TAP_EXPECT_EQ(words[1], 1u);
  TAP_EXPECT_EQ(words[2], 9u);
  // Room for one word: one word copied, the whole size reported.
  words[0] = words[1] = 9;
  len = 4;
  TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_NETLINK, LIST_MEMBERSHIPS, (long)words, (long)&len), 0);
  TAP_EXPECT_EQ(len, 8);
  TAP_EXPECT_EQ(words[1], 9u);
  sys::close((int)s);
}

void flag_options() {
  long s = nl_socket(NETLINK_ROUTE);
  const int flags[] = {PKTINFO, 4, NO_ENOBUFS, CAP_ACK, EXT_ACK, 12};
  for (int opt : flags) {
    int v = 7;
    TAP_EXPECT_EQ(get_int(s, opt, &v), 0);
    TAP_EXPECT_EQ(v, 0);
    TAP_EXPECT_EQ(set_int(s, opt, 42), 0);
    TAP_EXPECT_EQ(get_int(s, opt, &v), 0);
    TAP_EXPECT_EQ(v, 1);
  }
  int v;
  int small = 2;
  TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_NETLINK, PKTINFO, (long)&v, (long)&small), -EINVAL);
  TAP_EXPECT_EQ(get_int(s, ADD_MEMBERSHIP, &v), -ENOPROTOOPT);
  TAP_EXPECT_EQ(get_int(s, 77, &v), -ENOPROTOOPT);
  TAP_EXPECT_EQ(set_int(s, 77, 1), -ENOPROTOOPT);
  TAP_EXPECT_EQ(set_int(s, LISTEN_ALL_NSID, 1), 0);
  sys::close((int)s);
}

// The generic level on a netlink socket: buffer sizes doubled, bounded
// below and by "wmem_max"; a time-out's microseconds checked; an option
// number the level does not know.
void generic_options() {
  long s = nl_socket(NETLINK_ROUTE);
  constexpr int SOL_SOCKET = 1, SO_SNDBUF = 7, SO_RCVBUF = 8, SO_RCVLOWAT = 18, SO_RCVTIMEO = 20;
  const struct {
    int opt, set, get;
  } sizes[] = {
      {SO_SNDBUF, 1000, 4480}, {SO_SNDBUF, 100000, 200000}, {SO_SNDBUF, 0x7fffffff, 360448},
      {SO_RCVBUF, -1, 360448}, {SO_RCVLOWAT, 0, 1}, {SO_RCVLOWAT, -1, 0x7fffffff},
  };
  for (const auto &c : sizes) {
    TAP_EXPECT_EQ(set_int(s, c.opt, c.set, SOL_SOCKET), 0);
    int v = 0, len = sizeof(v);
    TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_SOCKET, c.opt, (long)&v, (long)&len), 0);
    TAP_EXPECT_EQ(v, c.get);
  }
  int tv[2] = {0, 1000000};
  TAP_EXPECT_EQ(sys::call(NR_SETSOCKOPT, s, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv)), -33);
  tv[1] = 1;
  TAP_EXPECT_EQ(sys::call(NR_SETSOCKOPT, s, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv)), 0);
  int len = sizeof(tv);
  TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_SOCKET, SO_RCVTIMEO, (long)tv, (long)&len), 0);
  TAP_EXPECT_EQ(tv[1], 10000);  // one tick
  TAP_EXPECT_EQ(set_int(s, 22, 1, SOL_SOCKET), -ENOPROTOOPT);
  // A short length on an integer option: that many bytes, written back.
  short half = 0;
  len = 2;
  TAP_EXPECT_EQ(sys::call(NR_GETSOCKOPT, s, SOL_SOCKET, 3, (long)&half, (long)&len), 0);
  TAP_EXPECT_EQ(len, 2);
  TAP_EXPECT_EQ(half, SOCK_RAW);
  sys::close((int)s);
}

// ---- routing netlink ----------------------------------------------------------------------------------

void acknowledgements() {
  long s = nl_socket(NETLINK_ROUTE);
  // An unhandled type: the error echoes the whole request.
  TAP_EXPECT_EQ(rtnl_send(s, 112, F_REQUEST | F_ACK), 20);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 40);
  TAP_EXPECT_EQ(reply()->type, T_ERROR);
  TAP_EXPECT_EQ(reply()->flags, 0);
  TAP_EXPECT_EQ(reply()->port, nl_name(s).port);
  TAP_EXPECT_EQ(error_code(), -EOPNOTSUPP);
  TAP_EXPECT_EQ(((nlmsghdr *)(in + 20))->type, 112);
  TAP_EXPECT_EQ(rtnl_send(s, 116, F_REQUEST), 20);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 40);
  TAP_EXPECT_EQ(error_code(), -EOPNOTSUPP);
  // Capped: the request's header only.
  TAP_EXPECT_EQ(set_int(s, CAP_ACK, 1), 0);
  rtnl_send(s, 112, F_REQUEST);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 36);
  TAP_EXPECT_EQ(reply()->flags, F_CAPPED);
  TAP_EXPECT_EQ(error_code(), -EOPNOTSUPP);
  TAP_EXPECT_EQ(set_int(s, CAP_ACK, 0), 0);

  // Three requests, the second malformed: one answer, then silence.
  request r = {};
  r.add(112, F_REQUEST | F_ACK, 4, 1);
  nlmsghdr *bad = r.add(112, F_REQUEST | F_ACK, 4, 2);
  r.add(112, F_REQUEST | F_ACK, 4, 3);
  bad->len = 400;
  nl_send(s, r.buf, r.len);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 40);
  TAP_EXPECT_EQ(reply()->seq, 1u);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), -EAGAIN);

  // Not a request: acknowledged with 0, never handled.
  r = {};
  r.add(112, F_ACK, 4, 5);
  nl_send(s, r.buf, r.len);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 36);
  TAP_EXPECT_EQ(error_code(), 0);
  TAP_EXPECT_EQ(reply()->flags, F_CAPPED);

  // A dump answers instead of an acknowledgement; nothing to dump: the end alone.
  TAP_EXPECT_EQ(rtnl_send(s, RTM_GETADDR, F_REQUEST | F_DUMP | F_ACK), 20);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), 20);
  TAP_EXPECT_EQ(reply()->type, T_DONE);
  TAP_EXPECT_EQ(reply()->flags, F_MULTI);
  TAP_EXPECT_EQ(error_code(), 0);
  TAP_EXPECT_EQ(nl_recv(s, in, sizeof(in)), -EAGAIN);

  // A short buffer takes what fits; with MSG_TRUNC the whole length comes back.
  rtnl_send(s, 112, F_REQUEST);
  TAP_EXPECT_EQ(nl_recv(s, in, 8, MSG_DONTWAIT | MSG_TRUNC), 40);
  iovec iov = {in, 8};
  msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
  rtnl_send(s, 112, F_REQUEST);
  TAP_EXPECT_EQ(sys::call(NR_RECVMSG, s, (long)&m, MSG_DONTWAIT), 8);
  TAP_EXPECT_EQ(m.flags & MSG_TRUNC, MSG_TRUNC);
  sys::close((int)s);
}

// Changes need the network-administration capability, reading does not;
// the multicast-routing groups are for administrators too.
int unprivileged_routing(void *) {
  long s = nl_socket(NETLINK_ROUTE);
  if (s < 0) return 10;
  if (!drop_privileges()) return 11;
  rtnl_send(s, RTM_NEWADDR, F_REQUEST | F_ACK);
  if (nl_recv(s, in, sizeof(in)) != 40 || error_code() != -EPERM) return 12;
  rtnl_send(s, RTM_GETADDR, F_REQUEST | F_DUMP);
  if (nl_recv(s, in, sizeof(in)) != 20 || reply()->type != T_DONE) return 13;
  // The sends bound the socket: binding again names its port.
  if (nl_bind(s, nl_name(s).port, 1u << 29) != -EPERM) return 14;
  if (set_int(s, ADD_MEMBERSHIP, 31) != -EPERM) return 15;
  if (set_int(s, ADD_MEMBERSHIP, 1) != 0) return 16;
  if (set_int(s, LISTEN_ALL_NSID, 1) != -EPERM) return 17;
  return 0;
}

void unprivileged_requests() { TAP_EXPECT_EQ(sys::run_child(unprivileged_routing, nullptr), 0); }

// ---- uevent sockets ------------------------------------------------------------------------------------

// A message to the uevent socket needs CAP_SYS_ADMIN; the refusal says so.
int unprivileged_uevent(void *) {
  long s = nl_socket(NETLINK_KOBJECT_UEVENT, SOCK_DGRAM);
  if (s < 0) return 10;
  if (!drop_privileges()) return 11;
  if (set_int(s, EXT_ACK, 1) || set_int(s, CAP_ACK, 1)) return 12;
  request r = {};
  nlmsghdr *h = r.add(16, F_REQUEST, 4);
  ((char *)(h + 1))[0] = 'A';
  if (nl_send(s, r.buf, r.len) != 20) return 13;
  long n = nl_recv(s, in, sizeof(in));
  if (n <= 36 || error_code() != -EPERM || reply()->flags != (F_CAPPED | F_ACK_TLVS)) return 14;
  if (!text::find((const char *)in + 40, "missing CAP_SYS_ADMIN capability")) return 15;
  // Listening is open to all.
  if (nl_bind(s, nl_name(s).port, 1)) return 16;
  return 0;
}

void uevent_messages_need_admin() {
  TAP_EXPECT_EQ(sys::run_child(unprivileged_uevent, nullptr), 0);
  // An administrator's message goes out to the listeners with a sequence number.
  long l = nl_socket(NETLINK_KOBJECT_UEVENT), s = nl_socket(NETLINK_KOBJECT_UEVENT);
  TAP_EXPECT_EQ(nl_bind(l, 0, 1), 0);
  request r = {};
  nlmsghdr *h = r.add(16, F_REQUEST, 8);
  const char text[8] = {'X', '=', '1', 0, 'Y', '=', '2', 0};
  for (int i = 0; i < 8; i++) ((char *)(h + 1))[i] = text[i];
  TAP_EXPECT_EQ(nl_send(s, r.buf, r.len), 24);
  sockaddr_nl from;
  long n = nl_recv(l, in, sizeof(in), MSG_DONTWAIT, &from);
  TAP_EXPECT_GT(n, 8 + 8);
  TAP_EXPECT_TRUE(text::starts((const char *)in, "X=1") && text::starts((const char *)in + 4, "Y=2") &&
                  text::starts((const char *)in + 8, "SEQNUM="));
  TAP_EXPECT_EQ(in[n - 1], 0);
  TAP_EXPECT_EQ(from.port, 0u);
  TAP_EXPECT_EQ(from.groups, 1u);
  sys::close((int)l);
  sys::close((int)s);
}

// ---- listeners in other namespaces -------------------------------------------------------------------

// A namespace-id request: the family byte, then the id (-1: any) and a process naming the peer.
long send_newnsid(long fd, int pid) {
  request r = {};
  nlmsghdr *h = r.add(88, F_REQUEST, 4 + 8 + 8);
  int *a = (int *)(h + 1);
  a[1] = 8 | 1 << 16;  // NETNSA_NSID
  a[2] = -1;
  a[3] = 8 | 2 << 16;  // NETNSA_PID
  a[4] = pid;
  return nl_send(fd, r.buf, r.len);
}

// The next message on fd (0 when none is queued) and in *nsid the
// namespace id its control message of type LISTEN_ALL_NSID names, or
// NO_NSID when it has none.
constexpr int NO_NSID = -1000;
long recv_nsid(long fd, int *nsid) {
  alignas(4) unsigned char ctl[64] = {};
  iovec iov = {in, sizeof(in)};
  msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
  long n = sys::call(NR_RECVMSG, fd, (long)&m, MSG_DONTWAIT);
  *nsid = NO_NSID;
  for (unsigned off = 0; n > 0 && off + 12 <= m.controllen;) {
    cmsg_hdr h;
    __builtin_memcpy(&h, ctl + off, 12);
    if (h.len < 12) break;
    if (h.level == SOL_NETLINK && h.type == LISTEN_ALL_NSID && h.len == 16) __builtin_memcpy(nsid, ctl + off + 12, 4);
    off += (h.len + 3) & ~3u;
  }
  return n > 0 ? n : 0;
}

// The id a namespace-id message carries.
int nsid_attr(const nlmsghdr *h) {
  for (unsigned at = 16 + 4; at + 8 <= h->len;) {
    const unsigned short *a = (const unsigned short *)((const unsigned char *)h + at);
    if (a[0] < 4) break;
    if (a[1] == 1) return *(const int *)(a + 2);  // NETNSA_NSID
    at += (a[0] + 3u) & ~3u;
  }
  return NO_NSID;
}

// Unshares its network namespace, says so, then waits for the word to
// give its namespace an id for the first process's one.  Its own listener
// of all namespaces, joined after the first process's, hears that with no
// id: its namespace has none for itself.
int other_namespace(void *arg) {
  int *p = (int *)arg;
  if (sys::call(NR_UNSHARE, CLONE_NEWNET)) return 10;
  char c = 'r';
  if (sys::write(p[1], &c, 1) != 1) return 11;
  if (sys::read(p[2], &c, 1) != 1) return 12;
  long near = nl_socket(NETLINK_ROUTE);
  if (nl_bind(near, 0, 1u << 27) || set_int(near, LISTEN_ALL_NSID, 1)) return 16;
  long s = nl_socket(NETLINK_ROUTE);
  if (send_newnsid(s, 1) != 36) return 13;
  int nsid;
  if (!recv_nsid(near, &nsid)) return 15;
  if (nsid != NO_NSID) return 14;
  return 0;
}

// Group messages of a namespace reach sockets elsewhere that listen to all
// namespaces, once their own namespace has an id for it, and name the
// sender's namespace by that id.
void listen_all_namespaces() {
  long all = nl_socket(NETLINK_ROUTE), own = nl_socket(NETLINK_ROUTE);
  TAP_EXPECT_EQ(nl_bind(all, 0, 1u << 27), 0);  // group 28: namespace ids
  TAP_EXPECT_EQ(nl_bind(own, 0, 1u << 27), 0);
  TAP_EXPECT_EQ(set_int(all, LISTEN_ALL_NSID, 1), 0);
  int up[2], go[2];
  sys::call(NR_PIPE, (long)up);
  sys::call(NR_PIPE, (long)go);
  int p[3] = {up[0], up[1], go[0]};
  long pid = sys::fork();
  if (pid == 0) sys::exit(other_namespace(p));
  char c;
  TAP_EXPECT_EQ(sys::read(up[0], &c, 1), 1);
  // Our namespace names the child's: both listeners hear it.
  long s = nl_socket(NETLINK_ROUTE);
  TAP_EXPECT_EQ(send_newnsid(s, (int)pid), 36);
  TAP_EXPECT_GT(nl_recv(all, in, sizeof(in)), 16);
  TAP_EXPECT_EQ(reply()->type, 88);
  int child_id = nsid_attr(reply());
  TAP_EXPECT_GE(child_id, 0);
  TAP_EXPECT_GT(nl_recv(own, in, sizeof(in)), 16);
  TAP_EXPECT_EQ(reply()->type, 88);
  // The child's namespace names ours: only the listener of all namespaces hears it.
  TAP_EXPECT_EQ(sys::write(go[1], "g", 1), 1);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  int nsid;
  TAP_EXPECT_GT(recv_nsid(all, &nsid), 16);
  TAP_EXPECT_EQ(reply()->type, 88);
  TAP_EXPECT_EQ(nsid, child_id);
  long n = nl_recv(own, in, sizeof(in));
  // The child's namespace ending takes its id away here: a deletion, not its message.
  TAP_EXPECT_TRUE(n == -EAGAIN || reply()->type == 89);
  sys::close((int)all);
  sys::close((int)own);
  sys::close((int)s);
}


// ---- link messages -------------------------------------------------------------------------------------

constexpr unsigned short RTM_NEWLINK = 16, RTM_GETLINK = 18;
constexpr unsigned IFF_UP = 0x1;
struct ifinfo {
  unsigned char family, pad;
  unsigned short type;
  int index;
  unsigned flags, change;
};
static_assert(sizeof(ifinfo) == 16);

// Whether the n bytes at p hold the text.
bool contains(const unsigned char *p, long n, const char *text) {
  long len = (long)text::length(text);
  for (long i = 0; i + len <= n; i++)
    if (text::starts((const char *)p + i, text)) return true;
  return false;
}

bool same(const char *a, const char *b) { return text::starts(a, b) && text::length(a) == text::length(b); }

// The payload of attribute `type` in the link message at h, or null.
const char *link_attr(const nlmsghdr *h, unsigned short type) {
  unsigned off = 32;
  while (off + 4 <= h->len) {
    const unsigned short *a = (const unsigned short *)((const char *)h + off);
    if (a[0] < 4) return nullptr;
    if ((a[1] & 0x3fff) == type) return (const char *)a + 4;
    off += (a[0] + 3u) & ~3u;
  }
  return nullptr;
}

long link_request(long s, unsigned short type, unsigned short flags, int index, unsigned ifflags, unsigned change) {
  request r = {};
  nlmsghdr *h = r.add(type, flags, sizeof(ifinfo));
  ifinfo *i = (ifinfo *)(h + 1);
  i->index = index;
  i->flags = ifflags;
  i->change = change;
  return nl_send(s, r.buf, r.len);
}

// In a new namespace: the dump shows "lo" alone (index 1, loopback, down,
// "noop"); bringing it up is acknowledged and announced to group 1, after
// which it is up and running with carrier on "noqueue".
int lo_comes_up(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWNET)) return 10;
  long s = nl_socket(NETLINK_ROUTE), mon = nl_socket(NETLINK_ROUTE);
  if (s < 0 || mon < 0 || nl_bind(mon, 0, 1)) return 11;
  // The one-byte header of older requesters still dumps.
  rtnl_send(s, RTM_GETLINK, F_REQUEST | F_DUMP);
  long got = nl_recv(s, in, sizeof(in));
  if (got <= 32 || reply()->type != RTM_NEWLINK || reply()->flags != F_MULTI) return 12;
  ifinfo *i = (ifinfo *)(reply() + 1);
  if (i->index != 1 || i->type != 772 || i->flags != 0x8) return 13;
  if (!link_attr(reply(), 3) || !same(link_attr(reply(), 3), "lo")) return 14;
  if (!link_attr(reply(), 6) || !same(link_attr(reply(), 6), "noop")) return 15;
  if (*(const unsigned *)link_attr(reply(), 4) != 65536) return 16;
  // Nothing but the end follows.
  nlmsghdr *next = (nlmsghdr *)(in + ((reply()->len + 3) & ~3u));
  if ((unsigned char *)next >= in + got) {
    if (nl_recv(s, in, sizeof(in)) != 20) return 17;
    next = reply();
  }
  if (next->type != T_DONE) return 17;

  if (link_request(s, RTM_NEWLINK, F_REQUEST | F_ACK, 1, IFF_UP, IFF_UP) != 32) return 18;
  if (nl_recv(s, in, sizeof(in)) != 36 || reply()->type != T_ERROR || error_code() != 0) return 19;
  long n = nl_recv(mon, in, sizeof(in));
  if (n <= 32 || reply()->type != RTM_NEWLINK || ((ifinfo *)(reply() + 1))->index != 1) return 20;

  if (link_request(s, RTM_GETLINK, F_REQUEST, 1, 0, 0) != 32) return 21;
  if (nl_recv(s, in, sizeof(in)) <= 32 || reply()->type != RTM_NEWLINK) return 22;
  i = (ifinfo *)(reply() + 1);
  if (i->flags != 0x10049) return 23;
  if (!link_attr(reply(), 6) || !same(link_attr(reply(), 6), "noqueue")) return 24;
  // Unknown devices and missing names.
  if (link_request(s, RTM_GETLINK, F_REQUEST, 7, 0, 0) != 32 || nl_recv(s, in, sizeof(in)) != 52 ||
      error_code() != -19)
    return 25;
  if (link_request(s, RTM_GETLINK, F_REQUEST, 0, 0, 0) != 32 || nl_recv(s, in, sizeof(in)) != 52 ||
      error_code() != -EINVAL)
    return 26;
  // Strict checking: a dump filtered by index is refused with its reason.
  if (set_int(s, 12, 1) || set_int(s, EXT_ACK, 1)) return 29;
  if (link_request(s, RTM_GETLINK, F_REQUEST | F_DUMP, 5, 0, 0) != 32) return 30;
  long got_err = nl_recv(s, in, sizeof(in));
  if (got_err <= 20 || error_code() != -EINVAL || !contains(in, got_err, "Filter by device index not supported for link dumps"))
    return 31;
  // Unprivileged, reading works and changing does not.
  if (!drop_privileges()) return 27;
  if (link_request(s, RTM_NEWLINK, F_REQUEST | F_ACK, 1, 0, IFF_UP) != 32 || nl_recv(s, in, sizeof(in)) <= 16 ||
      error_code() != -EPERM)
    return 28;
  return 0;
}

void link_messages() { TAP_EXPECT_EQ(sys::run_child(lo_comes_up, nullptr), 0); }

// In a new namespace, a group message reaches a member whole though the
// member before it has a socket filter that keeps 20 bytes of its copy.
int filtered_member_first(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWNET)) return 10;
  long cut = nl_socket(NETLINK_ROUTE), whole = nl_socket(NETLINK_ROUTE), s = nl_socket(NETLINK_ROUTE);
  if (cut < 0 || whole < 0 || s < 0) return 11;
  struct {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
  } ret20 = {0x06, 0, 0, 20};  // return 20
  struct {
    unsigned short len, pad;
    void *insns;
  } prog = {1, 0, &ret20};
  if (sys::call(NR_SETSOCKOPT, cut, 1, 26, (long)&prog, sizeof(prog))) return 12;  // SO_ATTACH_FILTER
  if (nl_bind(cut, 0, 1) || nl_bind(whole, 0, 1)) return 13;
  // lo comes up, announced to group 1.
  if (link_request(s, RTM_NEWLINK, F_REQUEST | F_ACK, 1, IFF_UP, IFF_UP) != 32) return 14;
  if (nl_recv(s, in, sizeof(in)) != 36 || error_code() != 0) return 15;
  if (nl_recv(cut, in, sizeof(in)) != 20) return 16;
  long n = nl_recv(whole, in, sizeof(in));
  if (n <= 32 || reply()->type != RTM_NEWLINK || reply()->len != (unsigned)n) return 17;
  if (!link_attr(reply(), 3) || !same(link_attr(reply(), 3), "lo")) return 18;
  return 0;
}

void filtered_member() { TAP_EXPECT_EQ(sys::run_child(filtered_member_first, nullptr), 0); }

// The lookup socket (unit 10) in a new namespace: a route added over routing
// netlink is found with its prefix, type and scope; a missing route, a missing
// table and a short request.
struct fib_lookup_msg {
  unsigned addr, mark;
  unsigned char tos, scope, table_in, table_out, prefix_len, path_index, type, res_scope;
  int err;
};
static_assert(sizeof(fib_lookup_msg) == 20);
constexpr unsigned be32(unsigned a, unsigned b, unsigned c, unsigned d) { return a | (b << 8) | (c << 16) | (d << 24); }

int lookups(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWNET)) return 10;
  long s = nl_socket(NETLINK_ROUTE), q = nl_socket(10);
  if (s < 0 || q < 0) return 11;
  if (link_request(s, RTM_NEWLINK, F_REQUEST | F_ACK, 1, IFF_UP, IFF_UP) != 32) return 12;
  if (nl_recv(s, in, sizeof(in)) != 36 || error_code() != 0) return 13;
  // 198.51.100.0/24 dev lo.
  request r = {};
  nlmsghdr *h = r.add(24, F_REQUEST | F_ACK | 0x600, 28);
  unsigned char *p = (unsigned char *)(h + 1);
  const unsigned char rtm[12] = {2, 24, 0, 0, 254, 3, 253, 1};
  for (int i = 0; i < 12; i++) p[i] = rtm[i];
  unsigned short *a = (unsigned short *)(p + 12);
  a[0] = 8, a[1] = 1, *(unsigned *)(p + 16) = be32(198, 51, 100, 0);
  a = (unsigned short *)(p + 20);
  a[0] = 8, a[1] = 4, *(unsigned *)(p + 24) = 1;
  if (nl_send(s, r.buf, r.len) != (long)r.len) return 14;
  if (nl_recv(s, in, sizeof(in)) != 36 || error_code() != 0) return 15;

  const struct { unsigned addr; unsigned char table; int err; unsigned char out, plen, type, scope; } cases[] = {
      {be32(198, 51, 100, 7), 0, 0, 254, 24, 1, 253},
      {be32(198, 51, 100, 7), 254, 0, 254, 24, 1, 253},
      {be32(203, 0, 113, 1), 0, -11, 254, 0, 0, 0},
      {be32(198, 51, 100, 7), 77, -2, 0, 0, 0, 0},
  };
  int code = 20;
  for (auto &c : cases) {
    request l = {};
    fib_lookup_msg *m = (fib_lookup_msg *)(l.add(0x10, F_REQUEST, sizeof(fib_lookup_msg)) + 1);
    m->addr = c.addr;
    m->table_in = c.table;
    if (nl_send(q, l.buf, l.len) != 36) return code;
    if (nl_recv(q, in, sizeof(in)) != 36) return code + 1;
    const fib_lookup_msg *ans = (const fib_lookup_msg *)(reply() + 1);
    if (ans->addr != c.addr || ans->err != c.err || ans->table_out != c.out) return code + 2;
    if (ans->prefix_len != c.plen || ans->type != c.type || ans->res_scope != c.scope || ans->path_index) return code + 3;
    code += 4;
  }
  // A request shorter than the lookup record gets no answer.
  request shortq = {};
  shortq.add(0x10, F_REQUEST, 10);
  if (nl_send(q, shortq.buf, shortq.len) != 28) return 40;
  if (nl_recv(q, in, sizeof(in)) != -EAGAIN) return 41;
  return 0;
}

void lookup_socket() { TAP_EXPECT_EQ(sys::run_child(lookups, nullptr), 0); }

const tap::test_case cases[] = {
    {"control_messages", control_messages},
    {"autobind_and_rebind", autobind_and_rebind},
    {"missing_port_refused", missing_port_refused},
    {"usersock_between_processes", usersock_between_processes},
    {"unit0_group_list", unit0_group_list},
    {"flag_options", flag_options},
    {"generic_options", generic_options},
    {"acknowledgements", acknowledgements},
    {"unprivileged_requests", unprivileged_requests},
    {"uevent_messages_need_admin", uevent_messages_need_admin},
    {"listen_all_namespaces", listen_all_namespaces},
    {"link_messages", link_messages},
    {"filtered_member", filtered_member},
    {"lookup_socket", lookup_socket},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("netlink", cases, sizeof(cases) / sizeof(cases[0]));
}
