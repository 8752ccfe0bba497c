// Helpers for drivers that build each segment's headers of a large TCP or
// UDP packet themselves, walking the payload without copying it.
#pragma once

#include "net/skbuff.h"
#include "nolvo/types.h"

struct tso_cursor {
  int next_frag_idx;  // the fragment after the current piece
  int size;           // bytes left in the current piece
  u8 *data;           // the current payload byte
  u16 ip_id;          // IPv4 id of the next segment
  u8 tlen;            // transport header length (8 for UDP)
  bool ipv6;
  u32 tcp_seq;        // sequence number of the next segment
};

// Descriptors a driver needs: header and first data piece per segment, one per fragment.
int tso_count_descs(const struct skbuff *skb);
// Starts the walk: the header bytes (up to the transport header's end).
int tso_start(struct skbuff *skb, struct tso_cursor *tso);
// Writes the headers of the next segment of `size` payload bytes into hdr.
void tso_build_hdr(const struct skbuff *skb, u8 *hdr, struct tso_cursor *tso, int size, bool is_last);
// Moves the walk on by `size` payload bytes.
void tso_build_data(const struct skbuff *skb, struct tso_cursor *tso, int size);
