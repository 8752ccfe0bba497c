// A program interpreter that runs nothing: it reports what the loader told
// it through its exit status.  Bit 0: the program's entry lies within its
// offset in the file (one page) of the first MiB above 0x400000, the most
// the randomised base moves (255 pages); bit 1: AT_BASE is this interpreter's own load
// address (non-zero and at or below its entry); bit 2: the program's headers
// lie in the page at 0x400000 (its base without randomisation).
	.text
	.globl _start
_start:
	movl (%esp), %eax
	leal 8(%esp,%eax,4), %edx      // envp
1:	cmpl $0, (%edx)
	leal 4(%edx), %edx
	jne 1b                         // edx: auxv
	xorl %ebx, %ebx
	xorl %esi, %esi                // AT_ENTRY
	xorl %edi, %edi                // AT_BASE
	xorl %ebp, %ebp                // AT_PHDR
2:	movl (%edx), %eax
	testl %eax, %eax
	jz 4f
	cmpl $9, %eax
	jne 3f
	movl 4(%edx), %esi
3:	cmpl $7, %eax
	jne 9f
	movl 4(%edx), %edi
9:	cmpl $3, %eax
	jne 5f
	movl 4(%edx), %ebp
5:	addl $8, %edx
	jmp 2b
4:	andl $0xfffff000, %ebp
	cmpl $0x400000, %ebp
	jne 10f
	orl $4, %ebx
10:	subl $0x401000, %esi
	cmpl $0x100000, %esi
	jae 6f
	orl $1, %ebx
6:	call 7f
7:	popl %eax                      // an address inside this interpreter
	testl %edi, %edi
	jz 8f
	cmpl %eax, %edi
	ja 8f
	orl $2, %ebx
8:	movl $252, %eax
	int $0x80
	.section .note.GNU-stack, "", @progbits
