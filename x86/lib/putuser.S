/*
 * Single-value writes to user space.
 *
 * In:  %eax = value (low word for 8 bytes), %edx = high word (8 bytes
 *      only), %ecx = user address.
 * Out: %eax = 0 or -EFAULT.  Nothing else but the flags changes.
 *
 * The checked entry accepts an address below USER_SPACE_LIMIT - (N - 1)
 * and falls into the "nocheck" entry, whose caller checked the address.  A
 * faulting store resumes at the shared recovery point.  These are leaf
 * routines without stack frames.
 */
#include "nolvo/errno.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/uaccess.h"

	.text

#define PUT_USER(n, limit)						\
	.globl	__put_user_##n;						\
	.type	__put_user_##n, @function;				\
	.p2align 4;							\
__put_user_##n:								\
	cmpl	$(limit), %ecx;						\
	jae	.Lbad_put_user;						\
	.globl	__put_user_nocheck_##n;					\
	.type	__put_user_nocheck_##n, @function;			\
__put_user_nocheck_##n:							\
	ASM_STAC

	PUT_USER(1, USER_SPACE_LIMIT)
1:	movb	%al, (%ecx)
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_put_user_clac)
	.size	__put_user_1, . - __put_user_1
	.size	__put_user_nocheck_1, . - __put_user_nocheck_1

	PUT_USER(2, USER_SPACE_LIMIT - 1)
1:	movw	%ax, (%ecx)
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_put_user_clac)
	.size	__put_user_2, . - __put_user_2
	.size	__put_user_nocheck_2, . - __put_user_nocheck_2

	PUT_USER(4, USER_SPACE_LIMIT - 3)
1:	movl	%eax, (%ecx)
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_put_user_clac)
	.size	__put_user_4, . - __put_user_4
	.size	__put_user_nocheck_4, . - __put_user_nocheck_4

/* Eight bytes: the low word first, then the high word. */
	PUT_USER(8, USER_SPACE_LIMIT - 7)
1:	movl	%eax, (%ecx)
2:	movl	%edx, 4(%ecx)
	xorl	%eax, %eax
	ASM_CLAC
	ret
	EXTABLE_UACCESS(1b, .Lbad_put_user_clac)
	EXTABLE_UACCESS(2b, .Lbad_put_user_clac)
	.size	__put_user_8, . - __put_user_8
	.size	__put_user_nocheck_8, . - __put_user_nocheck_8

/*
 * Failure exit: a faulting store resumes here with the window open; a
 * failed range check arrives without having opened it.
 */
	.p2align 4
.Lbad_put_user_clac:
	ASM_CLAC
.Lbad_put_user:
	movl	$-EFAULT, %eax
	ret
