// A datagram family for the socket tests (family 41, protocol "TESTPROTO"):
// socks bind to up to 14 name bytes, connect to a bound peer, and send
// each message as one buffer queued to the receiver with the generic
// receive queueing; the name "sink" takes and drops everything.  Its
// protocol accounts memory in a pool of its own.  The family's calls are
// logged, and a few knobs make its operations fail on purpose.
#pragma once

#include "net/sock.h"
#include "nolvo/ktest.h"

namespace sock_test {

constexpr int FAMILY = 41;

struct tsock {
  struct sock sk;
  u8 name[16];           // the address as bound (family first)
  int namelen;
  struct tsock *peer;
  int recv_error;        // returned by a receive that finds nothing, when set
  int getname_error;     // returned by getname, when set
};
static inline struct tsock *tsk(struct sock *sk) { return (struct tsock *)sk; }

// What the family was asked.
struct family_log {
  unsigned int creates, sends, recvs, releases, accepts;
  unsigned int last_send_flags, last_recv_flags;
  unsigned int send_flags[8];    // of the first sends
  int last_namelen;              // the name length a send was given
  size_t last_len;               // the byte count a send or receive was given
  size_t last_controllen;
  bool last_control_is_user;
  u8 last_control[64];           // the first bytes of the control block a send saw
  int last_backlog;
  int last_shutdown;
  unsigned int backlog_rcvs;     // packets the protocol's backlog_rcv took
  unsigned int release_cbs;
  unsigned int pressure_enters;
};
extern struct family_log flog;
void log_reset(void);

// The protocol's memory pool and limits (in 4096-byte units), its receive
// and send minimums, and its allocated-sockets counter.
extern atomic_long_t pool;
extern long pool_limits[3];
extern int rmem_limits[3], wmem_limits[3];
extern unsigned long pool_pressure;
extern atomic_long_t socks_allocated;

// While above 0, each packet the protocol's backlog_rcv takes queues one
// more through the receive path first (and counts this down).
extern int refill_on_backlog;

extern struct proto test_proto;
extern const struct proto_ops test_ops;

// Registers the family and the protocol once per boot.
bool ready(struct ktest *t);

// A socket of the family (kern 1 in the initial namespace), or null.
struct socket *make(struct ktest *t, int type = SOCK_DGRAM, int protocol = 0);
// Binds to a one-byte name.
int bind_to(struct socket *sock, char name);
// A family address with a one-byte name.
struct sockaddr_storage addr_of(char name, int *len);

}  // namespace sock_test
