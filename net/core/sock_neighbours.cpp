// Services of later parts of the system that the socket layer calls, in
// their smallest forms (each says what it stands for).
#include "sock_neighbours.h"
#include "net/dev_ioctl.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/errno.h"




// Smallest form: no BPF storage is attached to socks before BPF socket storage exists.
void socket_bpf_storage_free(struct sock *sk) { sk->bpf_storage = nullptr; }
// Smallest form: no BPF storage is attached to socks before BPF socket storage exists.
int socket_bpf_storage_clone(const struct sock *sk, struct sock *newsk) { return 0; }



// The destructor early demultiplexing gives a buffer: drops the socket reference it holds.
void sock_edemux(struct skbuff *skb) { sock_gen_put(skb->sk); }

