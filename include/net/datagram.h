// Receiving datagrams: taking (or peeking at) the next buffer of a receive
// queue and waiting for one, copying buffers to and from iterators, freeing
// and dropping received buffers, the poll of datagram sockets, and pinning
// user pages as buffer fragments.
#pragma once

#include "nolvo/types.h"

struct file;
struct iov_iter;
struct poll_table;
struct skb_queue;
struct skbuff;
struct sock;
struct sock_msg;
struct socket;

// Receives from the sock's receive queue (no_wait adds MSG_DONTWAIT).
struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int no_wait, int *err);
// With MSG_PEEK and *off >= 0, peeks past *off bytes; *off keeps what is
// left of it in the returned buffer.  None with *err set on failure.
struct skbuff *__skb_recv_datagram(struct sock *sk, struct skb_queue *queue, unsigned int flags, int *off,
                                   int *err);
// One try: the buffer, or none with *err (-EAGAIN: the queue was empty);
// *last receives the queue's last buffer as seen.
struct skbuff *__skb_try_recv_datagram(struct sock *sk, struct skb_queue *queue, unsigned int flags, int *off,
                                       int *err, struct skbuff **last);
// 0: try again, 1: end of data (*err 0), or a negative error (also in *err).
int __skb_wait_for_more_packets(struct sock *sk, struct skb_queue *queue, int *err, long *timeo,
                                const struct skbuff *last);

void skb_free_datagram(struct sock *sk, struct skbuff *skb);
void __skb_free_datagram_locked(struct sock *sk, struct skbuff *skb, int len);
// 0, or -ENOENT when a peeked buffer was already taken off the queue.
int skb_kill_datagram(struct sock *sk, struct skbuff *skb, unsigned int flags);
int __sk_queue_drop_skb(struct sock *sk, struct skb_queue *queue, struct skbuff *skb, unsigned int flags,
                        void (*destructor)(struct sock *sk, struct skbuff *skb));

unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table *wait);

// A hash fed with the bytes a copy delivers.
struct datagram_hash_state {
  void (*update)(void *state, const void *data, size_t len);
  void *state;
};

// 0 or -EFAULT (the iterator rewound by what the call advanced it).
int skb_copy_datagram_iter(const struct skbuff *skb, int offset, struct iov_iter *to, int len);
int skb_copy_and_hash_datagram_iter(const struct skbuff *skb, int offset, struct iov_iter *to, int len,
                                    struct datagram_hash_state *hash);
int skb_copy_datagram_msg(const struct skbuff *skb, int offset, struct sock_msg *msg, int len);
// Copies after hlen bytes of header, checking the whole checksum:
// 0, -EINVAL for a bad checksum (the iterator where it started) or -EFAULT.
int skb_copy_and_csum_datagram_msg(struct skbuff *skb, int hlen, struct sock_msg *msg);
int skb_copy_datagram_from_iter(struct skbuff *skb, int offset, struct iov_iter *from, int len);

// 0, -EMSGSIZE (every fragment slot used) or -EFAULT.
int __zerocopy_sg_from_iter(struct sock *sk, struct skbuff *skb, struct iov_iter *from, size_t length);
int zerocopy_sg_from_iter(struct skbuff *skb, struct iov_iter *from);
