// The destructor of buffers that early demultiplexing gave a socket.
#include "sock_neighbours.h"
#include "net/dev_ioctl.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/errno.h"

// The destructor early demultiplexing gives a buffer: drops the socket reference it holds.
void sock_edemux(struct skbuff *skb) { sock_gen_put(skb->sk); }

