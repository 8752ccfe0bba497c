// Frames for the RTL8139-family suites on QEMU's rtl8139 with user
// networking (eth0 at 52:54:00:12:34:56, 10.0.2.15; slirp's gateway at
// 10.0.2.2): the frames sent and the answers noted.
#pragma once

#include "nolvo/types.h"

struct ktest;
struct net_device;
struct skbuff;
struct rx_protocol_handler;

namespace rtl_frames {

extern const u8 our_mac[6];
extern const u8 slirp_mac[6];
extern const u8 bcast[6];
inline constexpr u32 OUR_IP = 0x0a00020f, GW_IP = 0x0a000202;

struct net_device *eth0();
// Polls `cond` every 10 ms, up to `tenths_of_ms` times.
bool wait_for(bool (*cond)(void), int tenths_of_ms = 300);

void put16(u8 *p, u16 v);
void put32(u8 *p, u32 v);
u16 get16(const u8 *p);
u32 get32(const u8 *p);
u16 ip_csum(const u8 *p, unsigned int len);

// A frame of `len` bytes after the Ethernet header, zeroed, headers left to the caller.
struct skbuff *frame(const u8 *dst, u16 proto, unsigned int len);
// IPv4 and UDP headers at the network header; returns the UDP payload.
u8 *ip_udp(struct skbuff *skb, u32 src, u32 dst, u16 sport, u16 dport, unsigned int payload);
struct skbuff *arp_request(u32 target);
struct skbuff *dhcp_discover(u32 xid);
// A UDP frame to the gateway's discard port carrying `text`.
struct skbuff *udp_marked(const char *text);
int xmit(struct skbuff *skb);

// What came back, noted by on_frame (the receive function of both handlers).
struct seen_frames {
  bool arp_reply;
  u8 arp_sender[6];
  bool dhcp_offer;
  u32 offered;
  u32 xid;
  int frames;
};
extern struct seen_frames seen;
int on_frame(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *, struct net_device *);
extern struct rx_protocol_handler arp_handler, ip_handler;
// Registers both handlers on `dev` (ARP and IPv4 frames go to on_frame).
void listen_on(struct net_device *dev);
bool arp_replied();
bool dhcp_offered();
// Asks for the gateway's address and waits for the answer.
bool arp_round_trip();
// A fresh `seen`, then the gateway's address asked for and a DHCP discover
// of `xid` sent: true when slirp offered our address (checked in `t`).
bool arp_and_dhcp(struct ktest *t, u32 xid);
// Opens `dev` and asks for the gateway's address with ARP alone listened
// to (the handler is removed again), checked in `t`.
void open_and_ask_gateway(struct ktest *t, struct net_device *dev);

}  // namespace rtl_frames
