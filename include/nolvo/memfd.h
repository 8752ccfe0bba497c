// Sealed anonymous memory files: the creating call (memfd_create) and the
// seal commands of the file-control call, which routes F_ADD_SEALS and
// F_GET_SEALS to memfd_fcntl.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct file;

// File-control commands.
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034

// Creation flags.
#define MFD_CLOEXEC 0x1u
#define MFD_ALLOW_SEALING 0x2u
#define MFD_HUGETLB 0x4u
#define MFD_ALL_FLAGS 0x7u
// With MFD_HUGETLB only a page-size code in bits 26-31 may join the flags.
#define MFD_HUGE_CODE_RESERVED 0x3fffff8u

// F_ADD_SEALS (arg: the seals) -> 0 or an error; F_GET_SEALS -> the seal
// word or -EINVAL; any other command -EINVAL.
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
// The descriptor of a new sealable memory file, or an error.
long memfd_create_call(const char *uname, unsigned int flags);  // uname: user memory
