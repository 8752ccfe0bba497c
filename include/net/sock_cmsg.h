// Socket-level control messages of receives and sends (besides the
// credentials and files of net/scm.h), the error-queue read and the last
// packet's time stamp.
#pragma once

#include "net/scm.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct sock;
struct skbuff;
struct socket;
struct sock_msg;

// What a send's control messages may set; the caller starts from the sock.
struct sock_send_params {
  u64 transmit_time;
  u32 mark;
  u16 tsflags;
};

void put_cmsg_scm_timestamping(struct sock_msg *msg, const s64 triple[3]);
void put_cmsg_scm_timestamping64(struct sock_msg *msg, const s64 triple[3]);
void __sock_recv_timestamp(struct sock_msg *msg, struct sock *sk, struct skbuff *skb);
void __sock_recv_wifi_status(struct sock_msg *msg, struct sock *sk, struct skbuff *skb);
void __sock_recv_ts_and_drops(struct sock_msg *msg, struct sock *sk, struct skbuff *skb);
// The receive stamps alone, for an error-queue read: its record fills the
// control block where a received packet keeps its drop count.
void sock_recv_stamps(struct sock_msg *msg, struct sock *sk, struct skbuff *skb);
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags);
int __sock_cmsg_send(struct sock *sk, struct sock_msg *msg, const struct cmsg_header *cmsg,
                     struct sock_send_params *params);
int sock_cmsg_send(struct sock *sk, struct sock_msg *msg, struct sock_send_params *params);
int sock_recv_errqueue(struct sock *sk, struct sock_msg *msg, int len, int level, int type);
int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
