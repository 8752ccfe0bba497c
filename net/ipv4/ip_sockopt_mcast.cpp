// The IP-level multicast membership options (35..48): their lengths and
// address families are checked here and the decoded requests handed to the
// socket memberships.  Callers hold the routing-netlink and socket locks.
#include "net/igmp.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/socket.h"
#include "af_inet_internal.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// The group requests are decoded from byte buffers by offset. The filter head is 4 + 128 + 8 = 140
// bytes: interface at 0, group at 4, mode at 132, count at 136, and the sources from 140 on, 128
// bytes apart.
constexpr unsigned int SOCKADDR_STORAGE = 128;
constexpr unsigned int GROUP_REQ_LEN = 4 + SOCKADDR_STORAGE;            // interface, group
constexpr unsigned int GROUP_SOURCE_REQ_LEN = 4 + 2 * SOCKADDR_STORAGE;  // interface, group, source
constexpr unsigned int GROUP_FILTER_HEAD = 4 + SOCKADDR_STORAGE + 8;     // interface, group, mode, count

// Copied bytewise, since the address records need not be aligned within the buffer. The callers
// accept only 2, AF_INET.
u16 family_at(const u8 *ss) {
  u16 f;
  memcpy(&f, ss, 2);
  return f;
}
// The IPv4 address follows the two-byte family and the two-byte port.
__be32 address_at(const u8 *ss) {
  __be32 a;
  memcpy(&a, ss + 4, 4);
  return a;
}
int max_msf(struct sock *sk) { return inet_net_defaults(sock_net(sk))->igmp_max_msf; }

// 37..40 and 43, 44, 46, 47: the source options as (add, mode) pairs.
int source_change(struct sock *sk, int optname, const struct mc_source_request *sreq, int ifindex) {
  bool add = optname == 38 || optname == 39 || optname == 43 || optname == 46;
  int mode = (optname == 39 || optname == 40 || optname == 46 || optname == 47) ? IGMP_MODE_INCLUDE
                                                                                 : IGMP_MODE_EXCLUDE;
  if (optname == 39 || optname == 46) {
    struct mc_join_request req = {sreq->group, sreq->interface, ifindex};
    int err = ip_mc_join_source_group(sk, &req, IGMP_MODE_INCLUDE);
    // -EADDRINUSE means that the socket is already a member, the normal case when a further source
    // is added.
    if (err && err != -EADDRINUSE) return err;
  }
  return ip_mc_change_source(add, mode, sk, sreq, ifindex);
}

} // namespace

int ip_mc_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen) {
  switch (optname) {
  case 35: case 36: {  // join and leave a group
    if (inet_sk(sk)->is_conn_sock) return -EPROTO;
    if (optlen < 8) return -EINVAL;
    // Zeroed so that the 8-byte form, which has no interface index, leaves the index 0. Lengths
    // from 8 to 11 are read as that form.
    struct mc_join_request req = {};
    if (sockopt_copy_in(&req, optval, optlen >= 12 ? 12 : 8)) return -EFAULT;
    return optname == 35 ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
  }
  case 37: case 38: case 39: case 40: {  // unblock, block, add and drop a source
    if (optlen != 12) return -EINVAL;
    struct mc_source_request sreq;
    if (sockopt_copy_in(&sreq, optval, 12)) return -EFAULT;
    return source_change(sk, optname, &sreq, 0);
  }
  case 41: {  // the IPv4 full-state filter
    if (optlen < 16) return -EINVAL;
    // Bounds the kernel allocation below, whose size the caller chooses.
    if (optlen > (unsigned int)sysctl_optmem_max) return -ENOBUFS;
    struct ip_msfilter_head head;
    if (sockopt_copy_in(&head, optval, sizeof(head))) return -EFAULT;
    // The first limit keeps the size computed next within 32 bits: 0x3ffffffc sources would need
    // 0xfffffff0 + 16 bytes, which wraps to 0. The second is the namespace's limit on sources.
    if (head.numsrc >= 0x3ffffffcu || head.numsrc > (u32)max_msf(sk)) return -ENOBUFS;
    if (16 + 4 * head.numsrc > optlen) return -EINVAL;
    auto *buf = (u8 *)kmalloc(optlen, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int err = sockopt_copy_in(buf, optval, optlen);
    // The count comes from head, already checked against optlen, so the sources read stay inside
    // buf even if the user's memory changed between the two copies.
    if (!err) err = ip_mc_set_full_filter(sk, &head, (const __be32 *)(buf + 16), 0);
    kfree(buf);
    return err;
  }
  case 42: case 45: {  // protocol-independent join and leave
    if (optlen < GROUP_REQ_LEN) return -EINVAL;
    u8 buf[GROUP_REQ_LEN];
    if (sockopt_copy_in(buf, optval, sizeof(buf))) return -EFAULT;
    if (family_at(buf + 4) != 2) return -EINVAL;
    struct mc_join_request req = {address_at(buf + 4), 0, 0};
    memcpy(&req.ifindex, buf, 4);
    return optname == 42 ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
  }
  case 43: case 44: case 46: case 47: {  // protocol-independent source options
    // The length must match exactly here, while the join and leave requests above accept a longer
    // buffer.
    if (optlen != GROUP_SOURCE_REQ_LEN) return -EINVAL;
    u8 buf[GROUP_SOURCE_REQ_LEN];
    if (sockopt_copy_in(buf, optval, sizeof(buf))) return -EFAULT;
    const u8 *grp = buf + 4, *src = buf + 4 + SOCKADDR_STORAGE;
    if (family_at(grp) != 2 || family_at(src) != 2) return -EADDRNOTAVAIL;
    int ifindex;
    memcpy(&ifindex, buf, 4);
    // The interface address stays 0, as this form names the interface by index.
    struct mc_source_request sreq = {address_at(grp), 0, address_at(src)};
    return source_change(sk, optname, &sreq, ifindex);
  }
  case 48: {  // protocol-independent full-state filter
    if (optlen < GROUP_FILTER_HEAD) return -EINVAL;
    if (optlen > (unsigned int)sysctl_optmem_max) return -ENOBUFS;
    auto *buf = (u8 *)kmalloc(optlen, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int err = sockopt_copy_in(buf, optval, optlen);
    // From here a failure is carried in err and not returned, so that both buffers are freed in
    // one place.
    u32 fmode = 0, numsrc = 0;
    if (!err) {
      memcpy(&fmode, buf + 132, 4);
      memcpy(&numsrc, buf + 136, 4);
      // 0x1ffffff sources of 128 bytes plus the head would exceed 32 bits and wrap, so the count
      // is limited before the size is computed.
      if (numsrc >= 0x1ffffffu || numsrc > (u32)max_msf(sk)) err = -ENOBUFS;
      else if (GROUP_FILTER_HEAD + SOCKADDR_STORAGE * numsrc > optlen) err = -EINVAL;
    }
    __be32 *addrs = nullptr;
    // An empty source list is valid; addrs then stays null and kfree accepts that.
    if (!err && numsrc) {
      addrs = (__be32 *)kmalloc(4 * numsrc, GFP_KERNEL);
      if (!addrs) err = -ENOMEM;
    }
    if (!err && family_at(buf + 4) != 2) err = -EADDRNOTAVAIL;
    // Packs the 128-byte address records into the plain array of IPv4 addresses that option 41
    // passes directly. One record of another family rejects the whole filter.
    for (u32 i = 0; !err && i < numsrc; i++) {
      const u8 *ss = buf + GROUP_FILTER_HEAD + SOCKADDR_STORAGE * i;
      if (family_at(ss) != 2) err = -EADDRNOTAVAIL;
      else addrs[i] = address_at(ss);
    }
    if (!err) {
      struct ip_msfilter_head head = {address_at(buf + 4), 0, fmode, numsrc};
      int ifindex;
      memcpy(&ifindex, buf, 4);
      err = ip_mc_set_full_filter(sk, &head, addrs, ifindex);
    }
    kfree(addrs);
    kfree(buf);
    return err;
  }
  default: return -ENOPROTOOPT;
  }
}

// Reads a full-state filter back. The caller's buffer is both input, naming the group and the
// interface, and output.
int ip_mc_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, int len) {
  if (optname == 41) {
    if (len < 16) return -EINVAL;
    struct ip_msfilter_head head;
    if (_copy_from_user(&head, optval, sizeof(head))) return -EFAULT;
    // No more sources than the caller's buffer holds.
    u32 room = (u32)(len - 16) / 4;
    if (head.numsrc > room) head.numsrc = room;
    return ip_mc_get_full_filter(sk, &head, optval, optlen);
  }
  // 48: the protocol-independent filter.
  if (len < (int)GROUP_FILTER_HEAD) return -EINVAL;
  u8 head[GROUP_FILTER_HEAD];
  if (_copy_from_user(head, optval, sizeof(head))) return -EFAULT;
  int ifindex;
  u32 fmode, numsrc;
  memcpy(&ifindex, head, 4);
  memcpy(&numsrc, head + 136, 4);
  u32 room = (u32)(len - (int)GROUP_FILTER_HEAD) / SOCKADDR_STORAGE;
  if (numsrc > room) numsrc = room;  // no more sources than the caller's buffer holds
  // numsrc is passed in as the room available and may come back larger. With room for 2 and 5 in
  // the filter, two records are counted in the length, 140 + 256 = 396, while the head reports 5,
  // so the program can tell that its buffer was too small.
  u32 asked = numsrc;
  int err = ip_mc_get_group_filter(sk, ifindex, head + 4, &fmode, &numsrc, optval + GROUP_FILTER_HEAD);
  if (err) return err;
  u32 copied = asked < numsrc ? asked : numsrc;
  int out = (int)(GROUP_FILTER_HEAD + SOCKADDR_STORAGE * copied);
  memcpy(head + 132, &fmode, 4);
  memcpy(head + 136, &numsrc, 4);
  // The source records were written behind the head by the call above; the head follows with mode
  // and count filled in and interface and group unchanged.
  if (_copy_to_user(optlen, &out, 4) || _copy_to_user(optval, head, sizeof(head))) return -EFAULT;
  return 0;
}
