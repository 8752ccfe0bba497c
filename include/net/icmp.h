// ICMP for IPv4: the message header, the error-number table of
// destination-unreachable codes, the sending of errors and replies with
// their rate limits, and the per-namespace settings.
#pragma once

#include "net/skbuff.h"
#include "nolvo/types.h"

struct net_namespace;
struct ip_option_info;
struct sock;

struct icmp_header {
  u8 type;
  u8 code;
  __sum16 checksum;
  union {
    struct {
      __be16 id;
      __be16 sequence;
    } echo;
    __be32 gateway;
    struct {
      __be16 unused;
      __be16 mtu;
    } frag;
    u8 reserved[4];
  } un;
};
static_assert(sizeof(struct icmp_header) == 8, "wire format");

inline constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5,
                    ICMP_ECHO = 8, ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13,
                    ICMP_TIMESTAMPREPLY = 14, ICMP_ADDRESS = 17, ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18;
// Destination-unreachable codes.
inline constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
                    ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, ICMP_PKT_FILTERED = 13, NR_ICMP_UNREACH = 15;
// Time-exceeded and parameter-problem codes.
inline constexpr u8 ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

static inline struct icmp_header *icmp_hdr(const struct skbuff *skb) {
  return (struct icmp_header *)skb_transport_header(skb);
}

// The error a destination-unreachable code reports to a socket, and whether it is fatal.
struct icmp_err_entry {
  int errno_value;
  unsigned int fatal;
};
extern const struct icmp_err_entry icmp_err_convert[16];

// Whether a type is an error, as the receive table marks it (types above 18 are not).
bool icmp_is_err(int type);

// Sends an ICMP message of type and code about a received or locally built
// packet, or nothing when the rules or the rate limits forbid it.
void __icmp_send(struct skbuff *skb, int type, int code, __be32 info, const struct ip_option_info *opt);
// The same with the packet's own parsed options.
void icmp_send(struct skbuff *skb, int type, int code, __be32 info);
// For devices that could not transmit a packet.
void icmp_ndo_send(struct skbuff *skb, int type, int code, __be32 info);

// Whether one more rate-limited message may go out now (the global bucket).
bool icmp_global_allow(void);
// Whether a type and code is never rate limited under the namespace's mask.
bool icmp_type_exempt(struct net_namespace *net, int type, int code);
// Counts a sent message by its type, and OutMsgs.
void icmp_count_sent(struct net_namespace *net, int type);

// What ip_icmp_error_rfc4884 reports about an extension structure.
struct sock_ee_data_rfc4884 {
  u16 len;
  u16 flags;
};
inline constexpr u16 SO_EE_RFC4884_FLAG_INVALID = 1;
void ip_icmp_error_rfc4884(const struct skbuff *skb, struct sock_ee_data_rfc4884 *out, int thlen, int off);

// The namespace's ICMP settings, with their defaults.
struct icmp_net_settings {
  int echo_ignore_all;           // 0
  int echo_ignore_broadcasts;    // 1
  int ignore_bogus_error_responses;  // 1
  int ratelimit;                 // 100 ticks
  int ratemask;                  // 0x1818
  int errors_use_inbound_ifaddr; // 0
  int fwmark_reflect;            // 0
};
struct icmp_net_settings *icmp_settings(struct net_namespace *net);
// The system-wide bucket settings.
extern int sysctl_icmp_msgs_per_sec;   // 1000
extern int sysctl_icmp_msgs_burst;     // 50
// The global bucket, for the tests: its credit and the tick of its last refill.
struct icmp_bucket {
  u32 credit;
  u32 stamp;
};
extern struct icmp_bucket icmp_global_bucket;
// The namespace's control socket, or null.
struct sock *icmp_control_sock(struct net_namespace *net);
// The time-exceeded counter and the per-type counters of a namespace (in 0..255, out 256..511).
unsigned long icmp_type_count(struct net_namespace *net, unsigned int slot);
