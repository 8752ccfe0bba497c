// The family and protocol registries: family numbers and duplicates with
// their messages, the in-use indexes (63 at most, a freed one reused, a
// refusal leaving nothing behind), the caches a protocol's record kinds
// get, the in-use counters, the "protocols" walk (with a module's name),
// and the ready-made operations.
#include "sock_fixture.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/module.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

using namespace sock_test;

namespace {

// Compares just the length of the prefix, so text may run on after it; the walk test uses this to
// check one line inside a longer buffer.
bool starts_with(const char *text, const char *prefix) { return !strncmp(text, prefix, strlen(prefix)); }

int no_create(struct net_namespace *, struct socket *, int, int) { return -EPERM; }

// The message count of 1 covers both calls, so it also shows that the refused duplicate announced
// nothing. The family lives on this stack and has to be unregistered before the function returns.
void t_families(struct ktest *t) {
  ktest_capture_buffer<1024> cap;
  struct socket_family f44 = {44, no_create, nullptr};
  cap.start();
  int first = sock_register(&f44);
  int again = sock_register(&f44);
  cap.stop();
  KT_EXPECT_EQ(t, first, 0);
  KT_EXPECT_EQ(t, again, -EEXIST);
  KT_EXPECT_EQ(t, cap.count("NET: Registered protocol family 44"), 1u);
  KT_EXPECT_TRUE(t, sock_family_is_registered(44));
  cap.start();
  sock_unregister(44);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("NET: Unregistered protocol family 44"));
  KT_EXPECT_FALSE(t, sock_family_is_registered(44));

  // NPROTO is 45, so 44 above is the highest number that fits and 45 the first that does not; -1
  // is refused with the same error.
  struct socket_family f45 = {45, no_create, nullptr}, fneg = {-1, no_create, nullptr};
  cap.start();
  KT_EXPECT_EQ(t, sock_register(&f45), -ENOBUFS);
  KT_EXPECT_EQ(t, sock_register(&fneg), -ENOBUFS);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("protocol 45 >= NPROTO(45)"));
  KT_EXPECT_FALSE(t, cap.has("Registered"));
}

// Static, because the registry goes on using each proto until it is unregistered.
struct proto extra[PROTO_INUSE_NR];

void t_inuse_indexes(struct ktest *t) {
  if (!ready(t)) return;
  int n = 0, err = 0;
  ktest_capture_buffer<1024> cap;
  cap.start();
  for (; n < (int)PROTO_INUSE_NR; n++) {
    // The array outlives a run, so each slot is cleared before it is named and registered.
    extra[n] = {};
    snprintf(extra[n].name, sizeof(extra[n].name), "extra%d", n);
    err = proto_register(&extra[n], 0);
    // Leaving before the increment makes n both the number of protos registered here and the slot
    // of the refused one, which is tried again below.
    if (err) break;
  }
  cap.stop();
  // The last index never goes out: the refused one found only 63 left.
  KT_EXPECT_EQ(t, err, -ENOSPC);
  // The checks below use extra[1] and extra[n - 1] as registered protos.
  KT_ASSERT_GE(t, n, 2);
  KT_EXPECT_EQ(t, extra[n - 1].inuse_idx, PROTO_INUSE_NR - 2);
  KT_EXPECT_TRUE(t, cap.has("sock: PROTO_INUSE_NR exhausted"));
  // A freed index is the next one given out; a refusal took none.
  unsigned int freed = extra[1].inuse_idx;
  proto_unregister(&extra[1]);
  KT_EXPECT_EQ(t, proto_register(&extra[n], 0), 0);
  KT_EXPECT_EQ(t, extra[n].inuse_idx, freed);
  // extra[n] took the freed index, so the table is full again and extra[1] stays out; the clean-up
  // loop skips it for that reason.
  KT_EXPECT_EQ(t, proto_register(&extra[1], 0), -ENOSPC);
  proto_unregister(&extra[n]);
  for (int i = 0; i < n; i++)
    if (i != 1) proto_unregister(&extra[i]);
}

void t_proto_caches(struct ktest *t) {
  struct request_sock_kind rsk = {};
  rsk.obj_size = 64;
  struct timewait_sock_kind twsk = {};
  twsk.obj_size = 96;
  struct proto p = {};
  strlcpy(p.name, "CACHED", sizeof(p.name));
  // The cache must hold a whole struct sock, since sk_alloc below takes one from it.
  p.obj_size = sizeof(struct sock);
  p.rsk_prot = &rsk;
  p.twsk_prot = &twsk;
  // The second argument asks for caches; the tests that pass 0 get none. One call makes all three,
  // and the names of the request and time-wait caches are built from the protocol's name.
  KT_ASSERT_EQ(t, proto_register(&p, 1), 0);
  KT_EXPECT_TRUE(t, p.slab && rsk.slab && twsk.slab);
  KT_EXPECT_STREQ(t, rsk.slab_name, "request_sock_CACHED");
  KT_EXPECT_STREQ(t, twsk.slab_name, "tw_sock_CACHED");
  // Socks come from the protocol's own cache.
  struct sock *sk = sk_alloc(&init_net, FAMILY, GFP_KERNEL, &p, 1);
  KT_ASSERT_TRUE(t, sk);
  KT_EXPECT_EQ(t, p.slab->live, 1l);
  // The sock goes back before its cache is destroyed by the unregistering.
  sk_free(sk);
  proto_unregister(&p);
  KT_EXPECT_TRUE(t, !p.slab && !rsk.slab && !twsk.slab && !rsk.slab_name && !twsk.slab_name);
}

void t_inuse_counters(struct ktest *t) {
  if (!ready(t)) return;
  int base = sock_prot_inuse_get(&init_net, &test_proto);
  // Takes the stored sum to -5, which reads as 0. Adding 7 then gives 2, not 7, so only the
  // reading is clamped and the sum keeps its sign. With a base of 3 the steps are 3 - 8 = -5, then
  // 2, then 2 + 1 = 3 again.
  sock_prot_inuse_add(&init_net, &test_proto, -base - 5);
  KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &test_proto), 0);
  sock_prot_inuse_add(&init_net, &test_proto, 7);
  KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &test_proto), 2);
  sock_prot_inuse_add(&init_net, &test_proto, base - 2);
  int total = sock_inuse_get(&init_net);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create(FAMILY, SOCK_DGRAM, 0, &sock), 0);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), total + 1);
  sock_release(sock);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), total);
}

void t_protocols_walk(struct ktest *t) {
  if (!ready(t)) return;
  struct proto plain = {};
  plain.close = [](struct sock *, long) {};
  plain.ioctl = [](struct sock *, int, unsigned long) { return 0; };
  plain.obj_size = 100;
  strlcpy(plain.name, "PLAIN", sizeof(plain.name));
  // A protocol of a module shows the module's name.
  static struct module plain_owner;
  strlcpy(plain_owner.name, "plainmod", sizeof(plain_owner.name));
  plain.owner = &plain_owner;
  KT_ASSERT_EQ(t, proto_register(&plain, 0), 0);
  // The pool is TESTPROTO's memory counter, so its line must show 3 in the memory column.
  atomic_long_set(&pool, 3);

  static char text[4096];
  struct seq_file m = {};
  m.buf = text;
  m.size = sizeof(text);
  struct seq_net_private view = {&init_net};
  m.private_data = &view;
  loff_t pos = 0;
  // Drives the operations by hand in the order a read would: start, then show and next until the
  // walk ends, then stop with the last value.
  void *v = proto_seq_ops.start(&m, &pos);
  while (v && !IS_ERR(v)) {
    proto_seq_ops.show(&m, v);
    v = proto_seq_ops.next(&m, v, &pos);
  }
  proto_seq_ops.stop(&m, v);
  // The string searches below need a terminator; a full buffer gives up its last byte for it.
  text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = 0;
  // Unregistered before the checks, since a failed assertion returns early and this proto is on
  // the stack.
  proto_unregister(&plain);
  atomic_long_set(&pool, 0);

  KT_EXPECT_TRUE(t, starts_with(text,
                          "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs "
                          "se re sp bi br ha uh gp em\n"));
  // Newest first; without accounting the memory is -1 and the pressure "NI".
  const char *line = strchr(text, '\n') + 1;
  // Only close and ioctl were set, hence y under "cl" and "io" alone.
  KT_EXPECT_TRUE(t, starts_with(line,
                          "PLAIN      100      0      -1   NI       0   no   plainmod    y  n  n  n  y  n  n  n  n  n  n"
                          "  n  n  n  n  n  n  n  n\n"));
  char want[160];
  // The size is printed from sizeof, so the test follows changes to struct tsock. Name, space,
  // four digits and space make 15 characters, the offset skipped below.
  snprintf(want, sizeof(want), "TESTPROTO %4u ", (unsigned int)sizeof(struct tsock));
  const char *mine = strstr(text, want);
  KT_ASSERT_TRUE(t, mine);
  KT_EXPECT_TRUE(t, starts_with(mine + 15, "     0       3   no      16   yes  kernel      n  n  n  n  n  n  y  n  n  n  n  n"
                                     "  n  n  y  n  y  n  y\n"));
}

void t_ready_made(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock_msg msg = {};
  struct sockaddr_storage a = {};
  // Held as long so that int and wider results fit one table.
  const long got[] = {
      sock_no_bind(sock, (struct sockaddr *)&a, 3),   sock_no_connect(sock, (struct sockaddr *)&a, 3, 0),
      sock_no_socketpair(sock, sock),                 sock_no_accept(sock, sock, 0, true),
      sock_no_getname(sock, (struct sockaddr *)&a, 0), sock_no_ioctl(sock, 0x8905, 0),
      sock_no_listen(sock, 1),                        sock_no_shutdown(sock, 1),
      sock_no_sendmsg(sock, &msg, 0),                 sock_no_sendmsg_locked(sock->sk, &msg, 0),
      sock_no_recvmsg(sock, &msg, 0, 0),              sock_bind_add(sock->sk, (struct sockaddr *)&a, 3),
  };
  for (long g : got) KT_EXPECT_EQ(t, g, -EOPNOTSUPP);
  KT_EXPECT_EQ(t, sock_no_mmap(nullptr, sock, nullptr), -ENODEV);
  KT_EXPECT_EQ(t, sk_set_peek_off(sock->sk, 12), 0);
  KT_EXPECT_EQ(t, sock->sk->peek_offset, 12);

  // The forwarders: the receive's no-wait argument comes from the flags.
  static int seen_noblock, seen_flags;
  // A copy with three operations replaced; lambdas without captures convert to plain function
  // pointers, so what they see goes into statics.
  struct proto fwd = test_proto;
  fwd.recvmsg = [](struct sock *, struct sock_msg *, size_t, int noblock, int flags, int *addr_len) {
    seen_noblock = noblock;
    seen_flags = flags;
    *addr_len = 7;
    return 5;
  };
  // Adding 1 here and 2 in the setter makes the results 11 and 12 for level 10, which tells the
  // two forwarders apart.
  fwd.getsockopt = [](struct sock *, int level, int, char __user *, int __user *) { return level + 1; };
  fwd.setsockopt = [](struct sock *, int level, int, struct sockopt_value, unsigned int) { return level + 2; };
  struct proto *saved = sock->sk->common.proto;
  sock->sk->common.proto = &fwd;
  // MSG_DONTWAIT is split off into the no-wait argument and MSG_PEEK alone stays in the flags. The
  // address length of 7 ends up in msg.namelen.
  KT_EXPECT_EQ(t, sock_common_recvmsg(sock, &msg, 10, MSG_DONTWAIT | MSG_PEEK), 5);
  KT_EXPECT_EQ(t, seen_noblock, (int)MSG_DONTWAIT);
  KT_EXPECT_EQ(t, seen_flags, (int)MSG_PEEK);
  KT_EXPECT_EQ(t, msg.namelen, 7);
  KT_EXPECT_EQ(t, sock_common_getsockopt(sock, 10, 1, nullptr, nullptr), 11);
  KT_EXPECT_EQ(t, sock_common_setsockopt(sock, 10, 1, sockopt_value{}, 0), 12);
  // Put back before the release, which must run with the protocol the sock was created with.
  sock->sk->common.proto = saved;
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_families),       KTEST_CASE(t_inuse_indexes), KTEST_CASE(t_proto_caches),
    KTEST_CASE(t_inuse_counters), KTEST_CASE(t_protocols_walk), KTEST_CASE(t_ready_made),
};

} // namespace

KTEST_SUITE(sock_registry, cases);
