// The TRB decoder of the xHCI debugfs ring files: links, events with
// their completion codes, transfer TRBs with their flag letters, and
// commands.
#include "../xhci.h"

#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

void t_trb_decoding(struct ktest *t) {
  struct {
    u32 f[4];
    const char *text;
  } cases[] = {
      {{0x1000, 0, 0, TRB_TYPE(TRB_LINK) | LINK_TOGGLE | TRB_CYCLE},
       "LINK 0000000000001000 intr 0 type 'Link' flags i:c:T:C"},
      {{0x2040, 0, (COMP_SHORT_PACKET << 24) | 5, TRB_TYPE(TRB_TRANSFER) | SLOT_ID_FOR_TRB(2) | EP_ID_FOR_TRB(2) | 1},
       "TRB 0000000000002040 status 'Short Packet' len 5 slot 2 ep 3 type 'Transfer Event' flags e:C"},
      {{0, 0, 40u << 24, TRB_TYPE(TRB_COMPLETION)},
       "TRB 0000000000000000 status 'Unknown!!' len 0 slot 0 ep 0 type 'Command Completion Event' flags e:c"},
      {{0x01000680, 0x00120000, 8, TRB_TYPE(TRB_SETUP) | TRB_IDT | 1},
       "bRequestType 80 bRequest 06 wValue 0100 wIndex 0000 wLength 18 length 8 TD size 0 intr 0 type 'Setup "
       "Stage' flags I:i:C"},
      {{0x3000, 0, 512 | (2u << 17), TRB_TYPE(TRB_NORMAL) | TRB_ISP | TRB_CHAIN},
       "Buffer 0000000000003000 length 512 TD size 2 intr 0 type 'Normal' flags b:i:i:C:s:I:e:c"},
      {{0x4000, 0, 0, TRB_TYPE(TRB_ADDR_DEV) | TRB_BSR | SLOT_ID_FOR_TRB(3) | 1},
       "Address Device Command: ctx 0000000000004000 slot 3 flags B:C"},
      {{0, 0, 0, TRB_TYPE(TRB_STOP_RING) | SLOT_ID_FOR_TRB(1) | EP_ID_FOR_TRB(0) | TRB_SUSPEND},
       "Stop Ring Command: slot 1 sp 1 ep 1 flags c"},
      {{1, 2, 3, TRB_TYPE(45)}, "type 'UNKNOWN' -> raw 00000001 00000002 00000003 0000b400"},
  };
  char buf[256];
  for (auto &c : cases) {
    xhci_decode_trb(buf, sizeof(buf), c.f[0], c.f[1], c.f[2], c.f[3]);
    if (strcmp(buf, c.text)) KT_FAIL(t, "got \"%s\", expected \"%s\"", buf, c.text);
  }
}

struct ktest_case cases[] = {
    KTEST_CASE(t_trb_decoding),
};

}  // namespace

KTEST_SUITE(xhci_debugfs, cases);
