// The services the receive side calls whose own work comes later: closing a
// connection, TIME-WAIT and the metrics cache.
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

void tcp_done(struct sock *sk) {
  // Smallest form: the connection is closed and its timers cleared until closing brings tcp_done.
  tcp_set_state(sk, TCP_CLOSE);
  inet_csk_clear_xmit_timers(sk);
  WRITE_ONCE(sk->shutdown, (u8)(RCV_SHUTDOWN | SEND_SHUTDOWN));
  if (!sock_flag(sk, sk_flag::dead)) sk->state_change(sk);
}

void tcp_time_wait(struct sock *sk, int state, int timeo) {
  // Smallest form: the connection closes at once instead of lingering until mini sockets bring tcp_time_wait.
  (void)state;
  (void)timeo;
  tcp_done(sk);
}

int tcp_send_synack(struct sock *sk) {
  // Smallest form: no SYN-ACK is sent for a simultaneous open until control segments bring tcp_send_synack.
  (void)sk;
  return -EFAULT;
}

void tcp_update_metrics(struct sock *sk) {
  // Smallest form: nothing is saved until the TCP metrics cache brings tcp_update_metrics.
  (void)sk;
}
