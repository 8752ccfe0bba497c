// Network namespaces and their ids over routing netlink: a namespace's id
// for itself (refused without the capability, given once), a requested id
// already used, a peer named by a file of another kind, the id a dying
// peer had going out as a deletion, the id dump closed by its end message,
// and peeking at a message's full length with an empty buffer.
#include "../lib/netlink.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using namespace nl;

enum : long { NR_KILL = 37, NR_PIPE = 42, NR_SETRESUID = 208, NR_UNSHARE = 310, NR_NANOSLEEP = 162 };
enum : long { CLONE_NEWNET = 0x40000000, SIGKILL = 9 };
enum : int { MSG_PEEK = 2, MSG_TRUNC = 0x20 };
enum : unsigned short {
  RTM_NEWNSID = 88, RTM_DELNSID = 89, RTM_GETNSID = 90, NETNSA_NSID = 1, NETNSA_PID = 2, NETNSA_FD = 3,
};
constexpr int RTNLGRP_NSID = 28;

long getpid() { return call(sys::NR_GETPID); }
long call6(long nr, long a, long b, long c, long d, long e, long f) { return sys::call6(nr, a, b, c, d, e, f); }

// A namespace-id request: the one-byte family header and up to two 32-bit attributes.
struct nsid_request {
  nlmsghdr h;
  uint8_t family[4];
  struct {
    nlattr a;
    int32_t v;
  } attrs[2];
};

long nl_send(int fd, uint16_t type, uint16_t flags, uint32_t seq, int nattrs, uint16_t t1 = 0, int32_t v1 = 0,
             uint16_t t2 = 0, int32_t v2 = 0) {
  nsid_request r = {};
  r.h.len = (uint32_t)(sizeof(nlmsghdr) + 4 + nattrs * 8);
  r.h.type = type;
  r.h.flags = (uint16_t)(NLM_F_REQUEST | flags);
  r.h.seq = seq;
  r.attrs[0] = {{8, t1}, v1};
  r.attrs[1] = {{8, t2}, v2};
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return call6(NR_SENDTO, fd, (long)&r, r.h.len, 0, (long)&kernel, sizeof(kernel));
}

long nl_recv(int fd, void *buf, size_t size, int flags = 0) {
  if (!(flags & MSG_DONTWAIT) && !readable(fd)) return -110;
  return call6(NR_RECVFROM, fd, (long)buf, (long)size, flags, 0, 0);
}

// The answer to request seq: the acknowledgement's error, with its text in *msg.
int nl_ack(int fd, uint32_t seq, const char **msg = nullptr) {
  static uint8_t buf[4096];
  for (;;) {
    long n = nl_recv(fd, buf, sizeof(buf));
    if (n < (long)sizeof(nlmsghdr)) return -1000;
    for (uint32_t off = 0; off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      nlmsghdr *h = (nlmsghdr *)(buf + off);
      if (h->type == NLMSG_ERROR && h->seq == seq) {
        int err = *(int32_t *)(h + 1);
        if (msg) {
          const char *text = ack_text(h);
          *msg = text ? text : "";
        }
        return err;
      }
      if (h->len < sizeof(nlmsghdr)) break;
      off += align4(h->len);
    }
  }
}

// The id attribute of a namespace-id message, or -1000.
int nsid_of(const nlmsghdr *h) {
  for (uint32_t at = sizeof(nlmsghdr) + 4; at + 8 <= h->len;) {
    const nlattr *a = (const nlattr *)((const uint8_t *)h + at);
    if (a->len < sizeof(nlattr)) break;
    if (a->type == NETNSA_NSID) return *(const int32_t *)(a + 1);
    at += align4(a->len);
  }
  return -1000;
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

void fresh_namespace() {
  if (call(NR_UNSHARE, CLONE_NEWNET)) sys::print("unshare(CLONE_NEWNET) failed\n");
}

// A child in a network namespace of its own, until killed.
long spawn_in_new_namespace() {
  int ready[2];
  call(NR_PIPE, (long)ready);
  long pid = sys::fork();
  if (pid == 0) {
    call(NR_UNSHARE, CLONE_NEWNET);
    sys::write(ready[1], "x", 1);
    struct { long s, ns; } t = {60, 0};
    for (;;) call(NR_NANOSLEEP, (long)&t, 0);
  }
  char c;
  sys::read(ready[0], &c, 1);
  sys::close(ready[0]);
  sys::close(ready[1]);
  return pid;
}

void end_child(long pid) {
  call(NR_KILL, pid, SIGKILL);
  int st;
  sys::wait4(pid, &st, 0);
}

// ---- cases ----------------------------------------------------------------------------------------

// A namespace's id for itself: refused without the capability, given once,
// then "already assigned".
void own_pid_id() {
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETRESUID, 1000, 1000, 1000)) sys::exit(10);
    int fd = nl::open();
    if (fd < 0) sys::exit(11);
    nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)getpid());
    sys::exit(nl_ack(fd, 1) == -1 ? 0 : 12);
  }
  int st = -1;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(st, 0);

  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 2, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)getpid());
  TAP_EXPECT_EQ(nl_ack(fd, 2), 0);
  // The id reads back.
  nl_send(fd, RTM_GETNSID, 0, 3, 1, NETNSA_PID, (int32_t)getpid());
  static uint8_t buf[512];
  long n = nl_recv(fd, buf, sizeof(buf));
  TAP_EXPECT_GE(n, 16);
  const nlmsghdr *h = (const nlmsghdr *)buf;
  TAP_EXPECT_EQ(h->type, RTM_NEWNSID);
  TAP_EXPECT_EQ(h->seq, 3);
  TAP_EXPECT_EQ(nsid_of(h), 0);
  const char *msg = nullptr;
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 4, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)getpid());
  TAP_EXPECT_EQ(nl_ack(fd, 4, &msg), -17);
  TAP_EXPECT_TRUE(msg && same(msg, "Peer netns already has a nsid assigned"));
}

// A requested id that is taken, the lowest free one, and peers named
// wrongly.
void requested_ids() {
  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  long a = spawn_in_new_namespace(), b = spawn_in_new_namespace();
  const char *msg = nullptr;
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, 5, NETNSA_PID, (int32_t)a);
  TAP_EXPECT_EQ(nl_ack(fd, 1), 0);
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 2, 2, NETNSA_NSID, 5, NETNSA_PID, (int32_t)b);
  TAP_EXPECT_EQ(nl_ack(fd, 2, &msg), -17);
  TAP_EXPECT_TRUE(msg && same(msg, "The specified nsid is already used"));
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 3, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)b);
  TAP_EXPECT_EQ(nl_ack(fd, 3), 0);
  nl_send(fd, RTM_GETNSID, 0, 4, 1, NETNSA_PID, (int32_t)b);
  static uint8_t buf[512];
  TAP_EXPECT_GE(nl_recv(fd, buf, sizeof(buf)), 16);
  TAP_EXPECT_EQ(nsid_of((const nlmsghdr *)buf), 0);
  // No id, no peer, a file of another kind.
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 5, 1, NETNSA_PID, (int32_t)b);
  TAP_EXPECT_EQ(nl_ack(fd, 5, &msg), -22);
  TAP_EXPECT_TRUE(msg && same(msg, "nsid is missing"));
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 6, 1, NETNSA_NSID, 7);
  TAP_EXPECT_EQ(nl_ack(fd, 6, &msg), -22);
  TAP_EXPECT_TRUE(msg && same(msg, "Peer netns reference is missing"));
  long uts = sys::open("/proc/self/ns/uts", sys::O_RDONLY);
  TAP_EXPECT_GE(uts, 0);
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 7, 2, NETNSA_NSID, 7, NETNSA_FD, (int32_t)uts);
  TAP_EXPECT_EQ(nl_ack(fd, 7, &msg), -22);
  TAP_EXPECT_TRUE(msg && same(msg, "Peer netns reference is invalid"));
  end_child(a);
  end_child(b);
}

// A listener of the id group sees the id given to a child's namespace and,
// when the child's namespace ends, its deletion.
void id_deleted_with_peer() {
  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  int group = RTNLGRP_NSID;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group)), 0);
  long child = spawn_in_new_namespace();
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, 3, NETNSA_PID, (int32_t)child);
  static uint8_t buf[512];
  long n = nl_recv(fd, buf, sizeof(buf));
  TAP_EXPECT_GE(n, 16);
  const nlmsghdr *h = (const nlmsghdr *)buf;
  TAP_EXPECT_EQ(h->type, RTM_NEWNSID);
  TAP_EXPECT_EQ(nsid_of(h), 3);
  TAP_EXPECT_EQ(nl_ack(fd, 1), 0);
  end_child(child);
  n = nl_recv(fd, buf, sizeof(buf));
  TAP_EXPECT_GE(n, 16);
  TAP_EXPECT_EQ(h->type, RTM_DELNSID);
  TAP_EXPECT_EQ(nsid_of(h), 3);
  TAP_EXPECT_EQ(h->port, 0);
}

// The dump lists every id in order, each part of a multi-part answer, and
// ends with the end-of-dump message.
void id_dump() {
  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  long a = spawn_in_new_namespace(), b = spawn_in_new_namespace();
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, 4, NETNSA_PID, (int32_t)b);
  TAP_EXPECT_EQ(nl_ack(fd, 1), 0);
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 2, 2, NETNSA_NSID, 2, NETNSA_PID, (int32_t)a);
  TAP_EXPECT_EQ(nl_ack(fd, 2), 0);
  nl_send(fd, RTM_GETNSID, NLM_F_DUMP, 3, 0);
  int ids[4], count = 0;
  bool done = false;
  static uint8_t buf[4096];
  while (!done) {
    long n = nl_recv(fd, buf, sizeof(buf));
    if (!TAP_EXPECT_GE(n, 16)) break;
    for (uint32_t off = 0; off + sizeof(nlmsghdr) <= (uint32_t)n && !done;) {
      const nlmsghdr *h = (const nlmsghdr *)(buf + off);
      TAP_EXPECT_EQ(h->seq, 3);
      if (h->type == NLMSG_DONE) {
        done = true;
      } else {
        TAP_EXPECT_EQ(h->type, RTM_NEWNSID);
        TAP_EXPECT_EQ(h->flags & NLM_F_MULTI, NLM_F_MULTI);
        if (count < 4) ids[count] = nsid_of(h);
        count++;
      }
      if (h->len < sizeof(nlmsghdr)) break;
      off += align4(h->len);
    }
  }
  TAP_EXPECT_TRUE(done);
  TAP_EXPECT_EQ(count, 2);
  TAP_EXPECT_EQ(ids[0], 2);
  TAP_EXPECT_EQ(ids[1], 4);
  end_child(a);
  end_child(b);
}

// The ids a dump lists, up to max of them in ids; the count, or -1 when
// the dump did not end.
int dump_ids(int fd, uint32_t seq, int *ids, int max) {
  nl_send(fd, RTM_GETNSID, NLM_F_DUMP, seq, 0);
  static uint8_t buf[4096];
  int count = 0;
  for (;;) {
    long n = nl_recv(fd, buf, sizeof(buf));
    if (n < (long)sizeof(nlmsghdr)) return -1;
    for (uint32_t off = 0; off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      const nlmsghdr *h = (const nlmsghdr *)(buf + off);
      if (h->seq == seq && h->type == NLMSG_DONE) return count;
      if (h->seq == seq && h->type == RTM_NEWNSID) {
        if (count < max) ids[count] = nsid_of(h);
        count++;
      }
      if (h->len < sizeof(nlmsghdr)) break;
      off += align4(h->len);
    }
  }
}

// The largest id, 2147483647, is an id like the others: it reads back, its
// peer takes no second one, and it goes out as a deletion when the peer's
// namespace ends, leaving nothing for the dump.
void largest_id() {
  constexpr int32_t LARGEST = 0x7fffffff;
  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  int group = RTNLGRP_NSID;
  TAP_EXPECT_EQ(call(NR_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group)), 0);
  long child = spawn_in_new_namespace();
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, LARGEST, NETNSA_PID, (int32_t)child);
  TAP_EXPECT_EQ(nl_ack(fd, 1), 0);  // after its announcement
  nl_send(fd, RTM_GETNSID, 0, 2, 1, NETNSA_PID, (int32_t)child);
  static uint8_t buf[512];
  TAP_EXPECT_GE(nl_recv(fd, buf, sizeof(buf)), 16);
  const nlmsghdr *h = (const nlmsghdr *)buf;
  TAP_EXPECT_EQ(h->seq, 2);
  TAP_EXPECT_EQ(nsid_of(h), LARGEST);
  const char *msg = nullptr;
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 3, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)child);
  TAP_EXPECT_EQ(nl_ack(fd, 3, &msg), -17);
  TAP_EXPECT_TRUE(msg && same(msg, "Peer netns already has a nsid assigned"));
  int ids[2] = {0, 0};
  TAP_EXPECT_EQ(dump_ids(fd, 4, ids, 2), 1);
  TAP_EXPECT_EQ(ids[0], LARGEST);
  end_child(child);
  TAP_EXPECT_GE(nl_recv(fd, buf, sizeof(buf)), 16);
  TAP_EXPECT_EQ(h->type, RTM_DELNSID);
  TAP_EXPECT_EQ(nsid_of(h), LARGEST);
  TAP_EXPECT_EQ(dump_ids(fd, 5, ids, 2), 0);
}

// A peek with MSG_TRUNC and no room gives the waiting message's full length
// and leaves it queued.
void peek_full_length() {
  int fd = nl::open();
  TAP_EXPECT_GE(fd, 0);
  nl_send(fd, RTM_NEWNSID, NLM_F_ACK, 1, 2, NETNSA_NSID, -1, NETNSA_PID, (int32_t)getpid());
  TAP_EXPECT_EQ(nl_ack(fd, 1), 0);
  nl_send(fd, RTM_GETNSID, 0, 2, 1, NETNSA_PID, (int32_t)getpid());
  TAP_EXPECT_TRUE(readable(fd));
  long full = call6(NR_RECVFROM, fd, 0, 0, MSG_PEEK | MSG_TRUNC, 0, 0);
  TAP_EXPECT_EQ(full, 28);  // header, family, one id attribute
  static uint8_t buf[256];
  TAP_EXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), full);
}

const tap::test_case cases[] = {
    {"own_pid_id", own_pid_id},
    {"requested_ids", requested_ids},
    {"id_deleted_with_peer", id_deleted_with_peer},
    {"id_dump", id_dump},
    {"largest_id", largest_id},
    {"peek_full_length", peek_full_length},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::before_each = fresh_namespace;
  tap::run("netns", cases, sizeof(cases) / sizeof(cases[0]));
}
