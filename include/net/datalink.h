// Clients of the 802.2 and SNAP demultiplexers: a protocol identifier (the
// SAP byte, or SNAP's 5 bytes), its receive function and its send function.
#pragma once

#include "net/llc.h"

struct datalink_client {
  u8 type[8];
  struct llc_sap *sap;
  unsigned short header_length;
  llc_rcv_func rcvfunc;
  int (*request)(struct datalink_client *dl, struct skbuff *skb, const unsigned char *dest);
  struct list_head node;
};

// A client of the SAP `type`, or null (the SAP is open, or no memory).
struct datalink_client *register_8022_client(u8 type, llc_rcv_func func);
void unregister_8022_client(struct datalink_client *proto);

// A client of the 5-byte SNAP identifier, or null (already registered, or no memory).
struct datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc);
void unregister_snap_client(struct datalink_client *proto);
