// Bring-up placeholder: replaced by the 64-bit division routines.
#include <nolvo/types.h>
extern "C" u64 __udivmoddi4(u64 n, u64 d, u64 *rem) {
  u64 q = 0, r = 0;
  for (int i = 63; i >= 0; i--) { r = (r << 1) | ((n >> i) & 1); if (r >= d) { r -= d; q |= 1ULL << i; } }
  if (rem) *rem = r;
  return q;
}
extern "C" u64 __udivdi3(u64 n, u64 d) { return __udivmoddi4(n, d, nullptr); }
extern "C" u64 __umoddi3(u64 n, u64 d) { u64 r; __udivmoddi4(n, d, &r); return r; }
