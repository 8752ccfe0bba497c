// Recognising Precision Time Protocol event messages, so that drivers can
// time-stamp them, and finding their PTP header.
#pragma once

#include "net/skbuff.h"
#include "nolvo/types.h"

// Classes: the PTP version in the low nibble, the transport above it.
inline constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
inline constexpr unsigned int PTP_CLASS_IPV4 = 0x10, PTP_CLASS_IPV6 = 0x20, PTP_CLASS_L2 = 0x40,
                              PTP_CLASS_VLAN = 0x80;
inline constexpr unsigned int PTP_CLASS_PMASK = 0x70;
inline constexpr unsigned int PTP_CLASS_NONE = 0;
inline constexpr unsigned int PTP_EV_PORT = 319;
inline constexpr u16 ETH_P_1588 = 0x88f7;

struct ptp_header {
  u8 tsmt;           // transport specific and message type
  u8 ver;            // reserved and PTP version
  __be16 message_length;
  u8 domain_number;
  u8 reserved1;
  u8 flag_field[2];
  __be64 correction;
  __be32 reserved2;
  u8 source_port_identity[10];
  __be16 sequence_id;
  u8 control;
  u8 log_message_interval;
} __attribute__((packed));
static_assert(sizeof(struct ptp_header) == 34, "wire format");

// The frame's class (data at its link header), 0 when it is no PTP event message.
unsigned int ptp_classify_raw(const struct skbuff *skb);
// The PTP header of a frame of that class, or null when it is not all there.
struct ptp_header *ptp_parse_header(struct skbuff *skb, unsigned int type);
// Builds the classifier program at start-up.
int ptp_classifier_init(void);
