/*
 * Single-value reads from user space.
 *
 * In:  %eax = user address.
 * Out: %eax = 0 or -EFAULT; %edx = value (zero-extended for 1 and 2 bytes,
 *      low word for 8); %ecx = high word (8 bytes only).  The value is 0
 *      on failure.  Nothing else but the flags changes.
 *
 * The checked entries accept an address below USER_SPACE_LIMIT - (N - 1).
 * The comparison that tests it also yields an all-ones mask (address
 * passed) or all-zeros mask, and the address is ANDed with it, so that a
 * mispredicted branch loads from address 0 instead of a kernel address.
 * The "nocheck" entries take an address the caller checked and use a
 * speculation barrier instead.  Both share the load, the normal exit and
 * the recovery point that a faulting load resumes at.
 *
 * These are leaf routines without stack frames.
 */
#include "nolvo/errno.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/uaccess.h"

	.text

#define GET_USER(n, limit, bad)					\
	.globl	__get_user_nocheck_##n;					\
	.type	__get_user_nocheck_##n, @function;			\
	.p2align 4;							\
__get_user_nocheck_##n:							\
	ASM_STAC;							\
	ASM_BARRIER_NOSPEC;						\
	jmp	.Lget_##n;						\
	.size	__get_user_nocheck_##n, . - __get_user_nocheck_##n;	\
									\
	.globl	__get_user_##n;						\
	.type	__get_user_##n, @function;				\
	.p2align 4;							\
__get_user_##n:								\
	cmpl	$(limit), %eax;						\
	jae	bad;							\
	sbbl	%edx, %edx;	/* all ones: the address passed */	\
	andl	%edx, %eax;						\
	ASM_STAC;							\
.Lget_##n:

/* One-, two- and four-byte reads. */
	GET_USER(1, USER_SPACE_LIMIT, .Lbad_get_user)
1:	movzbl	(%eax), %edx
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_get_user_clac)
	.size	__get_user_1, . - __get_user_1

	GET_USER(2, USER_SPACE_LIMIT - 1, .Lbad_get_user)
1:	movzwl	(%eax), %edx
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_get_user_clac)
	.size	__get_user_2, . - __get_user_2

	GET_USER(4, USER_SPACE_LIMIT - 3, .Lbad_get_user)
1:	movl	(%eax), %edx
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_get_user_clac)
	.size	__get_user_4, . - __get_user_4

/* Eight bytes: two loads, low word first. */
	GET_USER(8, USER_SPACE_LIMIT - 7, .Lbad_get_user_8)
1:	movl	(%eax), %edx
2:	movl	4(%eax), %ecx
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_get_user_8_clac)
	EXTABLE_UACCESS(2b, .Lbad_get_user_8_clac)
	.size	__get_user_8, . - __get_user_8

/*
 * Failure exits: a faulting load resumes here with the window open; a
 * failed range check arrives without having opened it (closing it again
 * is harmless).
 */
	.p2align 4
.Lbad_get_user_clac:
	ASM_CLAC
.Lbad_get_user:
	xorl	%edx, %edx
	movl	$-EFAULT, %eax
	ret

.Lbad_get_user_8_clac:
	ASM_CLAC
.Lbad_get_user_8:
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	movl	$-EFAULT, %eax
	ret
