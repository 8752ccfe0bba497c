/* The linked shared system-call image, a whole page in read-only data. */
	.section .rodata.gate_image,"a"
	.balign	4096
	.globl	gate_image_bytes
gate_image_bytes:
	.incbin	GATE_IMAGE_PATH
	.balign	4096, 0
	.globl	gate_image_bytes_end
gate_image_bytes_end:
