// Bridges over "tst%d" devices for the bridge suites: a bridge with ports
// of chosen addresses, frames received on a port, and a tap that keeps the
// frames a port sends.
#pragma once

#include "../../core/tests/dev_fixture.h"
#include "../br_private.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"

struct ktest;
struct socket;

namespace br_test {

inline constexpr unsigned int MAX_PORTS = 4;

struct rig {
  struct net_device *br_dev;
  struct br_bridge *br;
  struct net_device *port_dev[MAX_PORTS];
  unsigned int nports;
};

// A bridge "name" with n ports whose addresses end in 1..n (02:00:00:00:0b:0x),
// opened when `open`; false on failure (then nothing is left behind).
bool rig_make(struct rig *r, const char *name, unsigned int n, bool open);
void rig_destroy(struct rig *r);
struct br_port *rig_port(struct rig *r, unsigned int i);
// Port device i's transmit count.
unsigned int rig_sent(struct rig *r, unsigned int i);
// Receives an Ethernet frame (dest, src, type, payload of len bytes) on port i.
void rig_receive(struct rig *r, unsigned int i, const u8 *dest, const u8 *src, u16 type, unsigned int len);
// 02:00:00:00:0b:n.
void port_mac(u8 *mac, unsigned int n);

// Runs `calls` once under the routing-netlink lock, where nothing may warn,
// then twice without it: each unlocked place warns once, naming `where`.
template <typename Calls>
void expect_lock_warnings(struct ktest *t, Calls calls, const char *where, unsigned int places) {
  static ktest_capture_buffer<8192> cap;
  cap.start();
  rtnl_lock();
  calls();
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
  cap.start();
  calls();
  calls();
  cap.stop();
  KT_EXPECT_EQ(t, cap.count(where), places);
  KT_EXPECT_EQ(t, cap.count("RTNL: assertion failed"), places);
}

// Keeps a copy of the last frame sent on a device and counts them.
struct tap {
  struct rx_protocol_handler pt;
  u8 frame[128];
  unsigned int len;
  unsigned int count;
  // The bridge device's own membership reports (for the groups it joins as a snooper) leave
  // through every port at timer-chosen moments; a test about other traffic (or about queries)
  // skips them, and every report a tap sees.
  bool ignore_igmp;
  // With ignore_igmp: this device's own router and neighbour solicitations (its IPv6 link-local
  // address coming up) and its own ARP requests are skipped too.
  struct net_device *chatter_of;
  // When set, only frames of this type (behind up to two VLAN tags) are counted and kept: a case's
  // own frames, whatever else the stack sends at timer-chosen moments, tagged or not.
  u16 only_type;
  // When set, only frames from this link-layer source are counted and kept: a proxy's answer
  // sent on a neighbour's behalf, beside whatever the bridge device itself sends meanwhile.
  const u8 *only_src;
};
void tap_attach(struct tap *t, struct net_device *dev);
void tap_detach(struct tap *t);

// A kernel routing socket on port `port` listening to the VLAN notices (group 33), or null.
struct socket *vlan_listener(u32 port);
// One VLAN notice: its type, interface index and VLAN range (first 0: not compared).
struct notice {
  int type;
  int ifindex;
  u16 first, last;
};
// The notices waiting on the listener, in order; max + 1 when there are more.
unsigned int read_notices(struct socket *s, struct notice *out, unsigned int max);
// Expects exactly these notices to be waiting, and takes them.
void expect_notices(struct ktest *t, struct socket *s, const struct notice *want, unsigned int nwant);

} // namespace br_test
