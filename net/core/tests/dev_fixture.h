// A test network driver, "tst%d": it records the frames it is given, or
// forwards them to another device, or loops them back through netif_rx,
// or answers busy, or frees them and answers dropped; tests give it NAPI
// instances of their own.
#pragma once

#include "net/napi.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"

namespace dev_test {

enum class tst_mode { record, busy, forward, loopback, reenter, drop };

struct tst_priv {
  tst_mode mode;
  struct net_device *next;    // forward: the device frames go on to
  int forward_rc;             // forward: what dev_queue_xmit of the next device gave
  unsigned int xmit_count;
  // When set, frames this device's own stack sends at timer-chosen moments
  // (membership reports, router and neighbour solicitations) with that
  // device's address as source are dropped uncounted and unrecorded.
  const struct net_device *skip_chatter_of;
  // Listener messages are dropped uncounted too, unless a case that sends
  // them itself sets this.
  bool keep_listener_messages;
  unsigned int init_calls, uninit_calls, open_calls, stop_calls, rx_flags_calls;
  int last_rx_flags;
  // record: what the last frame looked like.
  u32 last_cb0;
  u32 last_len;
  __be16 last_protocol;
  u8 last_head[16];
  u16 last_tc_index;
  // The tunnel id of the frame's tunnel metadata, when it had any.
  bool last_had_tunnel;
  __be64 last_tunnel_id;
};

static inline struct tst_priv *tst(struct net_device *dev) { return (struct tst_priv *)netdev_priv(dev); }

extern const struct netdev_driver_ops tst_ops;

// An Ethernet frame carrying an IGMP report or leave, or an ICMPv6 listener
// report or done message (with solicitations too when `solicits`).
bool is_stack_chatter(const u8 *frame, unsigned int len, bool solicits);

// The set-up of a "tst%d" device, for tests that allocate and register one themselves.
void tst_setup(struct net_device *dev);
// A registered "tst%d" device (an explicit name or index when given), or null.
struct net_device *tst_create(const char *name = "tst%d", int ifindex = 0, tst_mode mode = tst_mode::record);
// Unregisters and frees it.
void tst_destroy(struct net_device *dev);
// Opens it under the lock.
int tst_open(struct net_device *dev);
// A frame of len bytes with protocol proto on dev.
struct skbuff *tst_frame(struct net_device *dev, u16 proto, unsigned int len);
// Runs pending softirqs until the backlog is empty (bounded).
void tst_drain(void);

} // namespace dev_test
