// Interface identifiers: the 64 bits after an address's prefix, made from
// the device's hardware address (modified EUI-64 and its per-kind forms, the
// ISATAP form of an IPv4 address) or as a stable-privacy identifier, a
// keyed SHA-1 of secret, prefix, hardware address and a retry counter.
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/netdevice.h"
#include "nolvo/sha1.h"
#include "nolvo/spinlock.h"
#include "nolvo/err.h"
#include "nolvo/random.h"
#include "nolvo/string.h"

namespace {

// The hardware kinds identifiers are made for.
enum : u16 {
  HW_ETHER = 1,
  HW_ARCNET = 7,
  HW_IEEE1394 = 24,
  HW_INFINIBAND = 32,
  HW_RAWIP = 519,
  HW_TUNNEL = 768,
  HW_TUNNEL6 = 769,
  HW_SIT = 776,
  HW_IPGRE = 778,
  HW_FDDI = 774,
  HW_IP6GRE = 823,
  HW_6LOWPAN = 825,
};

// Bytes h0 h1 h2 ff fe h3 h4 h5 of a 6-byte address.
void eui48_to_64(u8 *id, const u8 *h) {
  id[0] = h[0];
  id[1] = h[1];
  id[2] = h[2];
  id[3] = 0xff;
  id[4] = 0xfe;
  id[5] = h[3];
  id[6] = h[4];
  id[7] = h[5];
}

// The block that is hashed, the chaining value and the work area are one set
// of buffers for the whole system, so they hold secrets only under this lock.
struct stable_id_block {
  u8 secret[16];
  u8 prefix[8];
  // A shorter hardware address leaves zeros behind it, and a longer one is cut at 32 bytes.
  u8 hwaddr[32];
  u8 dad_count;
  // Brings 16 + 8 + 32 + 1 up to 64 bytes, so a single transform takes in the whole input.
  u8 padding[7];
};
static_assert(sizeof(stable_id_block) == SHA1_BLOCK_SIZE, "the stable-privacy input is one SHA-1 block");

DEFINE_SPINLOCK(stable_id_lock);
stable_id_block stable_block;
u32 stable_digest[SHA1_DIGEST_WORDS];
u32 stable_work[SHA1_WORKSPACE_WORDS];

// A reserved identifier must not be given to a host: zeros belong to the subnet-router anycast
// address and the last range to other subnet anycast addresses. On true the caller hashes again
// with the next counter.
bool stable_id_reserved(const u8 *id) {
  static constexpr u8 zero[8] = {};
  if (!memcmp(id, zero, 8)) return true;
  // 0200:5eff:fe00:0 to 0200:5eff:ffff:ffff
  if (id[0] == 0x02 && id[1] == 0x00 && id[2] == 0x5e && id[3] == 0xff && (id[4] == 0xfe || id[4] == 0xff))
    return true;
  // fdff:ffff:ffff:ff80 to fdff:ffff:ffff:ffff
  static constexpr u8 anycast[7] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // After the seven fixed bytes a last byte of 0x7f passes, while 0x80 is reserved.
  return !memcmp(id, anycast, 7) && id[7] >= 0x80;
}

} // namespace

int ipv6_interface_id_from_ipv4(u8 *id, __be32 addr) {
  const u8 *o = (const u8 *)&addr;
  if (!o[0] && !o[1] && !o[2] && !o[3]) return -1;
  // The masks stand for ranges: second octet 16 to 31 after 172, 18 or 19 after 198, first octet
  // 224 to 239. Octets 10, 1, 2, 3 match, so the result is 00 00 5e fe 0a 01 02 03; an address
  // outside the ranges gives a first byte of 02.
  bool priv = o[0] == 127 || o[0] == 10 || (o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xf0) == 16) ||
              (o[0] == 192 && o[1] == 0 && o[2] == 2) || (o[0] == 192 && o[1] == 88 && o[2] == 99) ||
              (o[0] == 192 && o[1] == 168) || (o[0] == 198 && (o[1] & 0xfe) == 18) || (o[0] & 0xf0) == 224 ||
              (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255);
  id[0] = priv ? 0x00 : 0x02;
  id[1] = 0x00;
  id[2] = 0x5e;
  id[3] = 0xfe;
  memcpy(id + 4, o, 4);
  return 0;
}

int ipv6_interface_id_from_hw(u8 *id, const struct net_device *dev) {
  const u8 *h = dev->address;
  // The kind decides which bytes are used and how the universal/local bit (0x02) is treated.
  // Nothing is written to id on a path that returns -1.
  switch (dev->type) {
  case HW_ETHER:
  case HW_FDDI:
    if (dev->addr_len != 6 || !h) return -1;
    eui48_to_64(id, h);
    // A non-zero dev_id takes the place of the ff fe in the middle, so devices that share one
    // hardware address still get different identifiers. A dev_id of 0x0102 puts 01 and 02 into
    // bytes 3 and 4, and the universal/local bit then stays as it is.
    if (dev->dev_id) {
      id[3] = (u8)(dev->dev_id >> 8);
      id[4] = (u8)dev->dev_id;
    } else {
      id[0] ^= 0x02;
    }
    return 0;
  case HW_ARCNET:
    if (dev->addr_len != 1 || !h) return -1;
    memset(id, 0, 8);
    id[7] = h[0];
    return 0;
  case HW_IEEE1394:
    if (dev->addr_len != 16 || !h) return -1;
    memcpy(id, h, 8);
    id[0] ^= 0x02;
    return 0;
  case HW_INFINIBAND:
    if (dev->addr_len != 20 || !h) return -1;
    // The last 8 of the 20 bytes are the port's GUID. The bit is set rather than flipped, so a
    // GUID that already has it keeps it.
    memcpy(id, h + 12, 8);
    id[0] |= 0x02;
    return 0;
  case HW_6LOWPAN:
    if (!h) return -1;
    if (dev->addr_len == 6) {
      eui48_to_64(id, h);
      return 0;
    }
    if (dev->addr_len == 8) {
      memcpy(id, h, 8);
      id[0] ^= 0x02;
      return 0;
    }
    return -1;
  case HW_RAWIP:
  case HW_TUNNEL6:
  case HW_IP6GRE:
    // These kinds use the permanent address, so neither h nor addr_len plays a part.
    eui48_to_64(id, dev->permanent_addr);
    id[0] ^= 0x02;
    return 0;
  case HW_SIT:
    // Only an IPv6-in-IPv4 tunnel in ISATAP mode; this system builds no
    // such tunnel kind, so no device carries the flag.
    if (!(dev->priv_flags & IFF_ISATAP)) return -1;
    [[fallthrough]];
  case HW_TUNNEL:
  case HW_IPGRE: {
    if (!h) return -1;
    __be32 v4;
    memcpy(&v4, h, 4);
    return ipv6_interface_id_from_ipv4(id, v4);
  }
  default:
    return -1;
  }
}

// The caller fills the first 8 bytes of addr beforehand, because the prefix is part of the hash.
// The identifier goes into the last 8 on success, and addr stays unchanged on -1. The device's own
// secret wins over the namespace default.
int ipv6_stable_interface_id(struct in6_addr *addr, u8 dad_count, const struct inet6_device *idev) {
  const struct net_device *dev = idev->dev;
  struct ipv6_netns_state *ns = ipv6_net(dev_net(dev));
  const u8 *secret;
  if (idev->cnf.stable_secret.initialized)
    secret = idev->cnf.stable_secret.secret;
  else if (ns->devconf_dflt && ns->devconf_dflt->stable_secret.initialized)
    secret = ns->devconf_dflt->stable_secret.secret;
  else
    return -1;
  unsigned int hwlen = dev->addr_len < sizeof(stable_block.hwaddr) ? dev->addr_len : sizeof(stable_block.hwaddr);
  // With dad_count 0 and idgen_retries 3 the counters 0, 1, 2 and 3 are tried. The limit is tested
  // after the body, so a higher dad_count still gets one try.
  int counter = dad_count;
  do {
    u8 id[8];
    spin_lock_bh(&stable_id_lock);
    // Leftover bytes would change the hash; zeroing keeps the result the same for the same inputs.
    memset(&stable_block, 0, sizeof(stable_block));
    memset(stable_work, 0, sizeof(stable_work));
    memcpy(stable_block.secret, secret, 16);
    memcpy(stable_block.prefix, addr->s6_addr, 8);
    if (dev->address) memcpy(stable_block.hwaddr, dev->address, hwlen);
    stable_block.dad_count = (u8)counter;
    sha1_init(stable_digest);
    sha1_transform(stable_digest, (const u8 *)&stable_block, stable_work);
    // Takes the low byte of a word first: 0x01020304 becomes 04 03 02 01.
    for (int w = 0; w < 2; w++)
      for (int b = 0; b < 4; b++) id[w * 4 + b] = (u8)(stable_digest[w] >> (8 * b));
    memset(&stable_block, 0, sizeof(stable_block));
    memset(stable_work, 0, sizeof(stable_work));
    memset(stable_digest, 0, sizeof(stable_digest));
    spin_unlock_bh(&stable_id_lock);
    if (!stable_id_reserved(id)) {
      memcpy(addr->s6_addr + 8, id, 8);
      return 0;
    }
  } while (++counter <= ns->idgen_retries);
  return -1;
}

// ---- link-local addresses ----------------------------------------------------------------------------

int ipv6_interface_id_inherit(u8 *id, struct inet6_device *idev) {
  int err = -1;
  spin_lock_bh(&idev->lock);
  struct inet6_address *ifp;
  // From the end of the list: narrowest scopes first.
  list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
    if (ifp->scope > IPV6_ADDR_LINKLOCAL) break;
    // A tentative address may still prove to be a duplicate, so its identifier is not passed on.
    if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & IFA6_F_TENTATIVE)) {
      memcpy(id, ifp->addr.s6_addr + 8, 8);
      err = 0;
      break;
    }
  }
  spin_unlock_bh(&idev->lock);
  return err;
}

void addrconf_add_linklocal(struct inet6_device *idev, const struct in6_addr *addr, u32 flags) {
  struct inet6_address_config cfg = {};
  cfg.pfx = addr;
  cfg.plen = 64;
  cfg.ifa_flags = flags | IFA6_F_PERMANENT;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  cfg.scope = IPV6_ADDR_LINKLOCAL;
  struct inet6_address *ifp = inet6_address_create(idev, &cfg, true, nullptr);
  if (IS_ERR(ifp)) return;
  addrconf_prefix_route_add(&ifp->addr, (int)ifp->prefix_len, 0, idev->dev, 0, 0, GFP_ATOMIC);
  spin_lock_bh(&ifp->lock);
  // The address is already reachable by others here and may have been deleted meanwhile; a dead
  // one must not be brought back to life.
  if (ifp->state != INET6_IFADDR_STATE_DEAD) ifp->state = INET6_IFADDR_STATE_PREDAD;
  spin_unlock_bh(&ifp->lock);
  addrconf_dad_start(ifp);
  inet6_address_put(ifp);
}

void addrconf_link_local_generate(struct inet6_device *idev, bool prefix_route) {
  struct net_device *dev = idev->dev;
  if ((dev->flags & IFF_SLAVE) || netif_is_l3_master(dev)) return;
  struct in6_addr addr = {};
  addr.s6_addr[0] = 0xfe;
  addr.s6_addr[1] = 0x80;
  int mode = idev->cnf.addr_gen_mode;
  // Mode 3 draws a random secret once, keeps it in the device's settings and goes on as mode 2, so
  // later calls reuse the same secret. Modes other than 0, 2 and 3 add neither address nor route.
  if (mode == 3) {
    if (!idev->cnf.stable_secret.initialized) {
      get_random_bytes(idev->cnf.stable_secret.secret, sizeof(idev->cnf.stable_secret.secret));
      idev->cnf.stable_secret.initialized = 1;
    }
    mode = 2;
  }
  if (mode == 2) {
    if (!ipv6_stable_interface_id(&addr, 0, idev))
      addrconf_add_linklocal(idev, &addr, IFA6_F_STABLE_PRIVACY);
    else if (prefix_route)
      addrconf_prefix_route_add(&addr, 64, 0, dev, 0, 0, GFP_KERNEL);
  } else if (mode == 0) {
    if (!ipv6_interface_id_from_hw(addr.s6_addr + 8, dev))
      addrconf_add_linklocal(idev, &addr, 0);
    else if (prefix_route)
      addrconf_prefix_route_add(&addr, 64, 0, dev, 0, 0, GFP_KERNEL);
  }
}
