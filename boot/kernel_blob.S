/* The kernel image, packed into the loader after its own code, data and stack. */
	.section .kernel_blob, "a"
	.balign 4096
	.globl kernel_blob_start
kernel_blob_start:
	.incbin KERNEL_BIN
	.globl kernel_blob_end
kernel_blob_end:
