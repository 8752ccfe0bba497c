// Socket-local storage from the kernel side: the helpers' refusals (flags,
// sockets that are not full ones), charging against the option-memory
// limit, the copy-to-clone and release pair, and the socket-diagnostics
// request and reply (capabilities, refused maps, order, sizes, replies
// that do not fit).
#include "net/bpf_net.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bpf_map.h"
#include "nolvo/btf.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/socket.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"
#include "../sock_neighbours.h"

namespace {

constexpr unsigned long UADDR = 0x31400000;
u8 *ubase;

void close_fd(int fd) { __close_fd(current_task->files, (unsigned int)fd); }

void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

// A type description with one 32-bit integer (id 1).
int int_btf_fd() {
  static const u8 blob[] = {
      0x9f, 0xeb, 1, 0, 24, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0,
      1, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 32, 0, 0, 0, 0, 'i', 'n', 't', 0,
  };
  memcpy(ubase, blob, sizeof(blob));
  union bpf_call_attr attr = {};
  auto &a = *(bpf_attr_btf_load *)attr.raw;
  a.btf = UADDR;
  a.btf_size = sizeof(blob);
  return (int)bpf_cmd_btf_load(&attr, nullptr);
}

int map_create(u32 type, u32 value_size, u32 flags = 1) {
  int bfd = type == 24 ? int_btf_fd() : -1;
  union bpf_call_attr m = {};
  m.create.map_type = type;
  m.create.map_flags = type == 24 ? flags : 0;
  m.create.key_size = 4;
  m.create.value_size = value_size;
  m.create.max_entries = type == 24 ? 0 : 1;
  if (type == 24) {
    m.create.btf_fd = (u32)bfd;
    m.create.key_type_id = 1;
    m.create.value_type_id = 1;
  }
  int fd = (int)bpf_cmd_map_create(&m, nullptr);
  if (bfd >= 0) close_fd(bfd);
  return fd;
}

// A UDP socket with a descriptor.
struct sock_fd {
  struct socket *sock = nullptr;
  int fd = -1;
  bool open() {
    if (sock_create(AF_INET, SOCK_DGRAM, 0, &sock)) return false;
    struct file *f = sock_alloc_file(sock, 0, nullptr);
    if (IS_ERR(f)) return false;
    fd = get_unused_fd_flags(0);
    if (fd < 0) return false;
    fd_install((unsigned int)fd, f);
    return true;
  }
  struct sock *sk() const { return sock->sk; }
  void close() {
    if (fd >= 0) close_fd(fd);
    fd = -1;
  }
};

int store(int mfd, int sfd, const void *value, u64 flags = 0) {
  struct bpf_map *map = bpf_map_by_fd(mfd);
  if (IS_ERR(map)) return (int)PTR_ERR(map);
  u32 key = (u32)sfd;
  int err = map->ops->map_update_elem(map, &key, (void *)value, flags);
  bpf_map_put(map);
  return err;
}

u64 helper(const struct helper_proto &p, int mfd, struct sock *sk, u64 value, u64 flags) {
  struct bpf_map *map = bpf_map_by_fd(mfd);
  rcu_read_lock();
  u64 r = p.func((unsigned long)map, (unsigned long)sk, value, flags, 0);
  rcu_read_unlock();
  bpf_map_put(map);
  return r;
}

void helpers_refuse(struct ktest *t) {
  int mfd = map_create(24, 4);
  KT_ASSERT_GE(t, mfd, 0);
  sock_fd s;
  KT_ASSERT_TRUE(t, s.open());
  u32 v = 5;
  KT_EXPECT_EQ(t, store(mfd, s.fd, &v), 0);
  KT_EXPECT_TRUE(t, helper(sk_storage_get_proto, mfd, s.sk(), 0, 0) != 0);
  KT_EXPECT_EQ(t, helper(sk_storage_get_proto, mfd, s.sk(), 0, 2), 0ull);  // flags other than 0 and 1
  KT_EXPECT_EQ(t, helper(sk_storage_get_proto, mfd, nullptr, 0, 0), 0ull);
  KT_EXPECT_EQ(t, (s64)helper(sk_storage_delete_proto, mfd, nullptr, 0, 0), (s64)-EINVAL);
  // Time-wait and new-SYN-received sockets are no full sockets.
  u8 state = s.sk()->common.state;
  const u8 not_full[] = {6, 12};
  for (u8 st : not_full) {
    s.sk()->common.state = st;
    KT_EXPECT_EQ(t, helper(sk_storage_get_proto, mfd, s.sk(), 0, 1), 0ull);
    KT_EXPECT_EQ(t, (s64)helper(sk_storage_delete_proto, mfd, s.sk(), 0, 0), (s64)-EINVAL);
  }
  s.sk()->common.state = state;
  KT_EXPECT_EQ(t, (s64)helper(sk_storage_delete_proto, mfd, s.sk(), 0, 0), 0ll);
  KT_EXPECT_EQ(t, (s64)helper(sk_storage_delete_proto, mfd, s.sk(), 0, 0), (s64)-ENOENT);
  // Creation from the initial value.
  v = 0x77;
  u64 p = helper(sk_storage_get_proto, mfd, s.sk(), (unsigned long)&v, 1);
  KT_ASSERT_TRUE(t, p != 0);
  KT_EXPECT_EQ(t, *(u32 *)(unsigned long)p, 0x77u);
  s.close();
  close_fd(mfd);
  settle();
}

// Storage beyond the option-memory limit is refused and leaves the socket as it was.
void option_memory_charge(struct ktest *t) {
  int mfd = map_create(24, 4);
  KT_ASSERT_GE(t, mfd, 0);
  sock_fd s;
  KT_ASSERT_TRUE(t, s.open());
  int before = atomic_read(&s.sk()->option_mem);
  atomic_add(sysctl_optmem_max - before - 8, &s.sk()->option_mem);
  u32 v = 1;
  KT_EXPECT_EQ(t, store(mfd, s.fd, &v), -ENOMEM);
  KT_EXPECT_TRUE(t, s.sk()->bpf_storage == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&s.sk()->option_mem), sysctl_optmem_max - 8);
  atomic_set(&s.sk()->option_mem, before);
  KT_EXPECT_EQ(t, store(mfd, s.fd, &v), 0);
  KT_EXPECT_GT(t, atomic_read(&s.sk()->option_mem), before);
  sk_storage_release_all(s.sk());
  KT_EXPECT_TRUE(t, s.sk()->bpf_storage == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&s.sk()->option_mem), before);  // every charge returned
  s.close();
  close_fd(mfd);
  settle();
}

// The request nest: type-1 attributes, each a map descriptor.
struct nlattr *request(const int *fds, int n, bool with_junk = false) {
  static u8 buf[256];
  memset(buf, 0, sizeof(buf));
  auto *nest = (struct nlattr *)buf;
  u32 off = NLA_HDRLEN;
  auto put = [&](u16 type, u16 len, u32 v) {
    auto *a = (struct nlattr *)(buf + off);
    a->type = type;
    a->len = (u16)(NLA_HDRLEN + len);
    if (len >= 4) memcpy(buf + off + NLA_HDRLEN, &v, 4);
    off += (u32)nla_align(a->len);
  };
  if (with_junk) {
    put(7, 4, 0xffffffffu);  // another type: not a map
    put(1, 2, 0);            // too short to carry a descriptor
  }
  for (int i = 0; i < n; i++) put(1, 4, (u32)fds[i]);
  nest->type = 0x8000 | 2;
  nest->len = (u16)off;
  return nest;
}

long diag_err(struct storage_diag_req *d) { return IS_ERR(d) ? PTR_ERR(d) : 0; }

void diag_request(struct ktest *t) {
  int a = map_create(24, 4), b = map_create(24, 4), h = map_create(1, 4);
  KT_ASSERT_GE(t, a, 0);
  KT_ASSERT_GE(t, b, 0);
  KT_ASSERT_GE(t, h, 0);
  struct bpf_map *ma = bpf_map_by_fd(a);
  int refs = (int)atomic64_read(&ma->refs);
  struct {
    int fds[3];
    int n;
    long err;
  } rows[] = {
      {{a, b}, 2, 0},
      {{a, b, a}, 3, -EEXIST},
      {{a, h}, 2, -EINVAL},
      {{a, 999}, 2, -EBADF},
      {{}, 0, 0},
  };
  for (auto &r : rows) {
    struct storage_diag_req *d = bpf_sk_storage_diag_alloc(request(r.fds, r.n, true));
    KT_EXPECT_EQ(t, diag_err(d), r.err);
    if (!IS_ERR(d)) {
      KT_EXPECT_EQ(t, d->nr_maps, (u32)r.n);
      bpf_sk_storage_diag_free(d);
    }
    KT_EXPECT_EQ(t, (int)atomic64_read(&ma->refs), refs);  // every map taken is released
  }
  // Either capability will do; without both, -EPERM.
  const kernel_cap_t cap_sets[] = {cap_bit(CAP_BPF), cap_bit(CAP_SYS_ADMIN), 0};
  for (kernel_cap_t caps : cap_sets) {
    struct cred *c = prepare_creds();
    KT_ASSERT_TRUE(t, c != nullptr);
    c->caps_effective = caps;
    const struct cred *old = override_creds(c);
    struct storage_diag_req *d = bpf_sk_storage_diag_alloc(request(&a, 1));
    revert_creds(old);
    cred_put(c);
    KT_EXPECT_EQ(t, diag_err(d), caps ? 0l : (long)-EPERM);
    if (!IS_ERR(d)) bpf_sk_storage_diag_free(d);
  }
  bpf_map_put(ma);
  close_fd(a);
  close_fd(b);
  close_fd(h);
  settle();
}

// Walks the reply's array nest: the map ids and first value words in order.
int reply_walk(const struct nlattr *array, u32 *ids, u32 *vals, int max) {
  const struct nlattr *stg;
  int rem, n = 0;
  nla_for_each_nested(stg, array, rem) {
    if (stg->type != 0x8001 || n == max) return -1;
    const struct nlattr *x;
    int r2;
    nla_for_each_nested(x, stg, r2) {
      if (nla_type(x) == 2) ids[n] = nla_get_u32(x);
      if (nla_type(x) == 3) vals[n] = *(const u32 *)nla_data(x);
    }
    n++;
  }
  return n;
}

void diag_reply(struct ktest *t) {
  int a = map_create(24, 4), b = map_create(24, 4), c = map_create(24, 4);
  KT_ASSERT_GE(t, a, 0);
  KT_ASSERT_GE(t, b, 0);
  KT_ASSERT_GE(t, c, 0);
  sock_fd s;
  KT_ASSERT_TRUE(t, s.open());
  struct storage_diag_req *all = bpf_sk_storage_diag_alloc(request(nullptr, 0));
  int ba[2] = {b, a};
  struct storage_diag_req *two = bpf_sk_storage_diag_alloc(request(ba, 2));
  struct storage_diag_req *onlyc = bpf_sk_storage_diag_alloc(request(&c, 1));
  KT_ASSERT_TRUE(t, !IS_ERR(all) && !IS_ERR(two) && !IS_ERR(onlyc));
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int size = 77;
  // No storage yet: nothing written, size 0.
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(all, s.sk(), skb, 5, &size), 0);
  KT_EXPECT_EQ(t, size, 0u);
  KT_EXPECT_EQ(t, skb->len, 0u);
  u32 va = 0xa, vb = 0xb;
  KT_ASSERT_EQ(t, store(a, s.fd, &va), 0);
  KT_ASSERT_EQ(t, store(b, s.fd, &vb), 0);
  struct bpf_map *ma = bpf_map_by_fd(a), *mb = bpf_map_by_fd(b);
  const u32 need = 4 + 2 * (12 + 8);  // the array nest, then per value 12 + the value's attribute
  u32 ids[4] = {}, vals[4] = {};
  // The request's order.
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(two, s.sk(), skb, 5, &size), 0);
  KT_EXPECT_EQ(t, size, need);
  KT_EXPECT_EQ(t, skb->len, need);
  auto *array = (struct nlattr *)skb->data;
  KT_EXPECT_EQ(t, array->type, (u16)(0x8000 | 5));
  KT_EXPECT_EQ(t, reply_walk(array, ids, vals, 4), 2);
  KT_EXPECT_EQ(t, ids[0], mb->id);
  KT_EXPECT_EQ(t, vals[0], 0xbu);
  KT_EXPECT_EQ(t, ids[1], ma->id);
  KT_EXPECT_EQ(t, vals[1], 0xau);
  // Without maps: every value, in the socket's list order (newest first).
  skb_trim(skb, 0);
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(all, s.sk(), skb, 5, &size), 0);
  KT_EXPECT_EQ(t, size, need);
  KT_EXPECT_EQ(t, reply_walk((struct nlattr *)skb->data, ids, vals, 4), 2);
  KT_EXPECT_EQ(t, ids[0], mb->id);
  // A map the socket has no value in: the empty array nest is removed again.
  skb_trim(skb, 0);
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(onlyc, s.sk(), skb, 5, &size), 0);
  KT_EXPECT_EQ(t, size, 0u);
  KT_EXPECT_EQ(t, skb->len, 0u);
  // Room for the nest and the first value only: -EMSGSIZE with the full size.
  struct skbuff *small = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, small != nullptr);
  skb_put(small, skb_tailroom(small) - (4 + 20 + 8));
  u32 head = small->len;
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(two, s.sk(), small, 5, &size), -EMSGSIZE);
  KT_EXPECT_EQ(t, size, need);
  KT_EXPECT_EQ(t, small->len, head + 4 + 20);  // the first value went in; the second did not fit
  // No room even for the array nest: nothing written, sizes still counted.
  skb_put(small, skb_tailroom(small));
  head = small->len;
  KT_EXPECT_EQ(t, bpf_sk_storage_diag_put(two, s.sk(), small, 5, &size), -EMSGSIZE);
  KT_EXPECT_EQ(t, size, need);
  KT_EXPECT_EQ(t, small->len, head);
  kfree_skb(small);
  kfree_skb(skb);
  bpf_map_put(ma);
  bpf_map_put(mb);
  bpf_sk_storage_diag_free(all);
  bpf_sk_storage_diag_free(two);
  bpf_sk_storage_diag_free(onlyc);
  s.close();
  close_fd(a);
  close_fd(b);
  close_fd(c);
  settle();
}

int suite_init(void) {
  ubase = (u8 *)ktest_user_map(UADDR, 1);
  return ubase ? 0 : -ENOMEM;
}
void suite_exit(void) { ktest_user_unmap(UADDR, 1); }

const struct ktest_case cases[] = {
    KTEST_CASE(helpers_refuse),
    KTEST_CASE(option_memory_charge),
    KTEST_CASE(diag_request),
    KTEST_CASE(diag_reply),
};

}  // namespace

KTEST_SUITE_SETUP(bpf_sk_storage, cases, suite_init, suite_exit);
