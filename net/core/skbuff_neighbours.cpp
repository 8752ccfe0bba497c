// Services of later parts of the network core that the socket buffers
// call, in their smallest forms (each says what it stands for).
#include "net/dst.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/zerocopy.h"
#include "skbuff_internal.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

