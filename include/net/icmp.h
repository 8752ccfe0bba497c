// ICMP as the other IPv4 layers use it: sending an error about a packet,
// and the error numbers destination-unreachable codes stand for.
#pragma once

#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/types.h"

inline constexpr u8 ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5, ICMP_TIME_EXCEEDED = 11,
                    ICMP_PARAMETERPROB = 12;
inline constexpr u8 ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3, ICMP_FRAG_NEEDED = 4;
inline constexpr u8 NR_ICMP_UNREACH = 15;

// Sends an ICMP message of type and code about a packet, or nothing when the rules forbid it.
void __icmp_send(struct skbuff *skb_in, int type, int code, __be32 info, const struct ip_option_info *opt);
// The same with the packet's own parsed options.
static inline void icmp_send(struct skbuff *skb_in, int type, int code, __be32 info) {
  __icmp_send(skb_in, type, code, info, &IPCB(skb_in)->options);
}

// The error and whether it is fatal, by destination-unreachable code 0..15.
struct icmp_err {
  int errno_value;
  unsigned int fatal;
};
extern const struct icmp_err icmp_err_convert[];
