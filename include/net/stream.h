// Waits and helpers of stream protocols (the owner lock is held and
// released around each sleep).
#pragma once

struct sock;

int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeout);
// -EPIPE becomes the pending error when there is another one, and sends
// SIGPIPE unless MSG_NOSIGNAL; other errors pass unchanged.
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);
void stream_write_space(struct sock *sk);
