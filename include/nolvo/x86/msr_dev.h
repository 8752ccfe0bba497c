// The write filter of the MSR device: the value behind "msr.allow_writes".
#pragma once

enum msr_write_mode { MSR_WRITES_ON = 0, MSR_WRITES_OFF = 1, MSR_WRITES_DEFAULT = 2 };

extern int msr_allow_writes;
