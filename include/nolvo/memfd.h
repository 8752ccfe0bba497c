// Sealed anonymous memory files: the creating call (memfd_create) and the
// seal commands of the file-control call, which routes F_ADD_SEALS and
// F_GET_SEALS to memfd_fcntl (declared with the other commands in
// nolvo/fcntl.h): F_ADD_SEALS (arg: the seals) -> 0 or an error,
// F_GET_SEALS -> the seal word or -EINVAL, any other command -EINVAL.
#pragma once

#include "nolvo/fcntl.h"
#include "nolvo/types.h"

// Creation flags.
#define MFD_CLOEXEC 0x1u
#define MFD_ALLOW_SEALING 0x2u
#define MFD_HUGETLB 0x4u
#define MFD_ALL_FLAGS 0x7u
// With MFD_HUGETLB only a page-size code in bits 26-31 may join the flags.
#define MFD_HUGE_CODE_RESERVED 0x3fffff8u

// The descriptor of a new sealable memory file, or an error (uname: user memory).
long memfd_create_call(const char *uname, unsigned int flags);
