// The kernel's release as a 32-bit version code: major << 16 | minor << 8 |
// patch level, for release UTS_RELEASE (nolvo/utsname.h).
#pragma once

#define NOLVO_VERSION_CODE ((0 << 16) | (1 << 8) | 0)
