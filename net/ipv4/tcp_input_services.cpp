// The services the receive side calls whose own work comes later: closing a
// connection, the metrics cache and the congestion window after idle.
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

void tcp_done(struct sock *sk) {
  // Smallest form: the connection is closed and its timers cleared until closing brings tcp_done.
  tcp_set_state(sk, TCP_CLOSE);
  inet_csk_clear_xmit_timers(sk);
  WRITE_ONCE(sk->shutdown, (u8)(RCV_SHUTDOWN | SEND_SHUTDOWN));
  // An orphan has nobody left to tell: it goes now.
  if (!sock_flag(sk, sk_flag::dead))
    sk->state_change(sk);
  else
    inet_csk_destroy_sock(sk);
}

void tcp_update_metrics(struct sock *sk) {
  // Smallest form: nothing is saved until the TCP metrics cache brings tcp_update_metrics.
  (void)sk;
}
