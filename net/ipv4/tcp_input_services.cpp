// The services the receive side calls whose own work comes later: the
// metrics cache.
#include "nolvo/kernel.h"
#include "tcp_input_internal.h"

void tcp_update_metrics(struct sock *sk) {
  // Smallest form: nothing is saved until the TCP metrics cache brings tcp_update_metrics.
  (void)sk;
}
