// The swap suites' RAM test disks: a disk with a swap header written in
// either byte order and a device node in the case's directory, disks for
// the length of a case, and the reclaim of an area's swap-cache copies.
#pragma once

#include "nolvo/ktest.h"
#include "nolvo/swap.h"
#include "../../block/tests/test_disk.h"

namespace swap_fixture {

// What a test writes into page 0 of its disk.
struct header_spec {
  u32 last_slot;
  u32 bad_count;
  u32 bad[3];
  bool swapped = false;   // written by a machine of the other byte order
  u32 version = 1;
  bool signature = true;
};

void write_header(u8 *p, const header_spec &h);

// A test disk with a header and a device node in the case's directory
// (allocated: a test disk is too large for the stack).
struct swap_disk {
  struct test_disk td;
  char name[12];
  bool up;
};

// 0 or an error (reported on the case); a solid-state disk can discard.
int disk_make(struct ktest *t, struct swap_disk *d, const char *n, unsigned int pages, const header_spec &h,
              bool ssd = false);
void disk_drop(struct swap_disk *d);

// Disks for the length of a case.
class case_disks {
public:
  explicit case_disks(unsigned int n = 1);
  ~case_disks();
  case_disks(const case_disks &) = delete;
  case_disks &operator=(const case_disks &) = delete;
  explicit operator bool() const { return d_ != nullptr; }
  struct swap_disk *operator[](unsigned int i) const { return &d_[i]; }
  int make(struct ktest *t, const char *n, unsigned int pages, const header_spec &h, bool ssd = false) {
    return disk_make(t, d_, n, pages, h, ssd);
  }

private:
  unsigned int n_;
  struct swap_disk *d_;
};

// Reclaims the swap-cache copies of an area once their writes ended, so
// that the next access must read the disk.
void drop_swap_cache(struct swap_info *si);

} // namespace swap_fixture
