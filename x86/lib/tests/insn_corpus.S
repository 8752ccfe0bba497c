// Instructions of every opcode map that the compiler does not emit (SSE to
// AVX2, BMI, x87, system and 16-bit forms), placed in the kernel's text so
// that the objdump comparison of the decoder covers them.  Never run.
	.text
	.code32
	.globl insn_corpus
insn_corpus:
	movups (%eax),%xmm1; movupd %xmm1,(%ebx); movss 4(%esp),%xmm2; movsd %xmm3,%xmm4
	movlps (%eax),%xmm1; movhlps %xmm2,%xmm1; movlpd (%eax),%xmm1; movsldup %xmm1,%xmm2; movddup %xmm1,%xmm2
	unpcklps %xmm1,%xmm2; unpckhpd (%eax),%xmm3; movhps (%eax),%xmm1; movshdup %xmm1,%xmm2
	prefetchnta (%eax); prefetcht0 (%eax); prefetchw (%eax); nopw 0x0(%eax,%eax,1)
	movaps %xmm1,%xmm2; movapd (%eax),%xmm1; cvtpi2ps %mm1,%xmm1; cvtsi2ss %eax,%xmm1; cvtsi2sd (%eax),%xmm2
	movntps %xmm1,(%eax); cvttps2pi %xmm1,%mm1; cvttsd2si %xmm1,%eax; cvtsd2si (%eax),%eax; ucomiss %xmm1,%xmm2; comisd %xmm1,%xmm2
	movmskps %xmm1,%eax; sqrtps %xmm1,%xmm2; sqrtsd %xmm1,%xmm2; rsqrtss %xmm1,%xmm2; rcpps %xmm1,%xmm2
	andps %xmm1,%xmm2; andnpd %xmm1,%xmm2; orps %xmm1,%xmm2; xorpd %xmm1,%xmm2; addps %xmm1,%xmm2; mulsd %xmm1,%xmm2
	cvtps2pd %xmm1,%xmm2; cvtdq2ps %xmm1,%xmm2; cvttps2dq %xmm1,%xmm2; subss %xmm1,%xmm2; minpd %xmm1,%xmm2; divsd %xmm1,%xmm2; maxss %xmm1,%xmm2
	punpcklbw %mm1,%mm2; punpcklbw %xmm1,%xmm2; packsswb %mm1,%mm2; pcmpgtb %xmm1,%xmm2; packuswb %xmm1,%xmm2
	punpckhbw %xmm1,%xmm2; packssdw %mm1,%mm2; punpcklqdq %xmm1,%xmm2; punpckhqdq %xmm1,%xmm2
	movd %eax,%mm1; movd %eax,%xmm1; movq (%eax),%mm1; movdqa (%eax),%xmm1; movdqu (%eax),%xmm1
	pshufw $1,%mm1,%mm2; pshufd $1,%xmm1,%xmm2; pshufhw $1,%xmm1,%xmm2; pshuflw $1,%xmm1,%xmm2
	psrlw $3,%mm1; psraw $3,%xmm1; psllw $3,%mm1; psrld $2,%xmm1; psrad $2,%mm1; pslld $2,%xmm1
	psrlq $1,%mm1; psrldq $1,%xmm1; psllq $1,%xmm1; pslldq $1,%xmm1
	pcmpeqb %mm1,%mm2; pcmpeqw %xmm1,%xmm2; pcmpeqd %xmm1,%xmm2; emms
	haddpd %xmm1,%xmm2; haddps %xmm1,%xmm2; hsubpd %xmm1,%xmm2; hsubps %xmm1,%xmm2
	movd %mm1,%eax; movd %xmm1,%eax; movq %xmm1,%xmm2; movq %mm1,(%eax); movdqa %xmm1,(%eax); movdqu %xmm1,(%eax)
	cmpps $1,%xmm1,%xmm2; cmpsd $2,%xmm1,%xmm2; movnti %eax,(%ebx); pinsrw $1,%eax,%mm1; pinsrw $1,%eax,%xmm1
	pextrw $1,%mm1,%eax; pextrw $1,%xmm1,%eax; shufps $1,%xmm1,%xmm2; shufpd $1,%xmm1,%xmm2
	addsubpd %xmm1,%xmm2; addsubps %xmm1,%xmm2; psrlw %mm1,%mm2; psrld %xmm1,%xmm2; paddq %xmm1,%xmm2; pmullw %mm1,%mm2
	movq %xmm1,(%eax); movq2dq %mm1,%xmm1; movdq2q %xmm1,%mm1; pmovmskb %mm1,%eax; pmovmskb %xmm1,%eax
	psubusb %xmm1,%xmm2; pminub %mm1,%mm2; pand %xmm1,%xmm2; paddusb %mm1,%mm2; pmaxub %xmm1,%xmm2; pandn %xmm1,%xmm2
	pavgb %mm1,%mm2; psraw %xmm1,%xmm2; pmulhuw %xmm1,%xmm2; cvttpd2dq %xmm1,%xmm2; cvtdq2pd %xmm1,%xmm2; cvtpd2dq %xmm1,%xmm2
	movntq %mm1,(%eax); movntdq %xmm1,(%eax); psubsb %xmm1,%xmm2; por %mm1,%mm2; pxor %xmm1,%xmm2
	lddqu (%eax),%xmm1; psllw %xmm1,%xmm2; pmuludq %mm1,%mm2; pmaddwd %xmm1,%xmm2; psadbw %mm1,%mm2; maskmovq %mm1,%mm2; maskmovdqu %xmm1,%xmm2
	psubb %xmm1,%xmm2; psubq %mm1,%mm2; paddb %xmm1,%xmm2; paddd %mm1,%mm2
	pshufb %mm1,%mm2; pshufb %xmm1,%xmm2; phaddw %xmm1,%xmm2; pmaddubsw %mm1,%mm2; pmulhrsw %xmm1,%xmm2; psignb %xmm1,%xmm2
	pblendvb %xmm0,%xmm1,%xmm2; blendvps %xmm0,%xmm1,%xmm2; ptest %xmm1,%xmm2; pabsb %mm1,%mm2; pabsd %xmm1,%xmm2
	pmovsxbw %xmm1,%xmm2; pmovzxdq (%eax),%xmm2; pmuldq %xmm1,%xmm2; pcmpeqq %xmm1,%xmm2; movntdqa (%eax),%xmm1; packusdw %xmm1,%xmm2
	pcmpgtq %xmm1,%xmm2; pminsb %xmm1,%xmm2; pmaxud %xmm1,%xmm2; pmulld %xmm1,%xmm2; phminposuw %xmm1,%xmm2
	aesimc %xmm1,%xmm2; aesenc %xmm1,%xmm2; aesenclast %xmm1,%xmm2; aesdec %xmm1,%xmm2; aesdeclast %xmm1,%xmm2
	movbe (%eax),%eax; movbe %eax,(%ebx); movbe (%eax),%ax; crc32b %al,%eax; crc32l (%eax),%eax
	sha1nexte %xmm1,%xmm2; sha256rnds2 %xmm0,%xmm1,%xmm2; sha1rnds4 $1,%xmm1,%xmm2
	roundps $1,%xmm1,%xmm2; roundsd $1,%xmm1,%xmm2; blendps $1,%xmm1,%xmm2; pblendw $1,%xmm1,%xmm2; palignr $1,%mm1,%mm2; palignr $1,%xmm1,%xmm2
	pextrb $1,%xmm1,%eax; pextrd $1,%xmm1,%eax; extractps $1,%xmm1,%eax; pinsrb $1,%eax,%xmm1; insertps $1,%xmm1,%xmm2; pinsrd $1,(%eax),%xmm1
	dpps $1,%xmm1,%xmm2; mpsadbw $1,%xmm1,%xmm2; pclmulqdq $1,%xmm1,%xmm2; pcmpestrm $1,%xmm1,%xmm2; pcmpistri $1,%xmm1,%xmm2; aeskeygenassist $1,%xmm1,%xmm2
	vzeroupper; vzeroall; vmovups (%eax),%ymm1; vmovupd %xmm1,%xmm2; vmovss %xmm1,%xmm2,%xmm3; vmovsd (%eax),%xmm1
	vaddps %ymm1,%ymm2,%ymm3; vmulsd %xmm1,%xmm2,%xmm3; vxorps %xmm1,%xmm2,%xmm3; vcvtsi2ss %eax,%xmm1,%xmm2
	vpshufb %xmm1,%xmm2,%xmm3; vpermilps %xmm1,%xmm2,%xmm3; vtestps %xmm1,%xmm2; vbroadcastss (%eax),%ymm1; vbroadcastsd (%eax),%ymm1
	vpermd %ymm1,%ymm2,%ymm3; vpbroadcastb %xmm1,%xmm2; vpmaskmovd (%eax),%xmm1,%xmm2; vpsllvd %xmm1,%xmm2,%xmm3
	vgatherdps %xmm1,(%eax,%xmm2,4),%xmm3; vfmadd132ps %xmm1,%xmm2,%xmm3; vfmadd231sd %xmm1,%xmm2,%xmm3; vfnmsub213ps %ymm1,%ymm2,%ymm3
	vpermq $1,%ymm1,%ymm2; vperm2i128 $1,%ymm1,%ymm2,%ymm3; vinsertf128 $1,%xmm1,%ymm2,%ymm3; vextracti128 $1,%ymm1,%xmm2
	vcvtph2ps %xmm1,%xmm2; vcvtps2ph $1,%xmm1,%xmm2; vblendvps %xmm1,%xmm2,%xmm3,%xmm4; vpblendd $1,%xmm1,%xmm2,%xmm3
	vpsrlw $3,%xmm1,%xmm2; vpsrldq $1,%xmm1,%xmm2; vpslld $2,%ymm1,%ymm2; vldmxcsr (%eax); vstmxcsr (%eax)
	vpextrw $1,%xmm1,%eax; vpinsrw $1,%eax,%xmm1,%xmm2; vshufps $1,%xmm1,%xmm2,%xmm3; vcmpps $1,%xmm1,%xmm2,%xmm3
	vmovd %eax,%xmm1; vmovq %xmm1,%xmm2; vmovdqa %ymm1,(%eax); vlddqu (%eax),%xmm1; vhaddps %xmm1,%xmm2,%xmm3
	andn %eax,%ebx,%ecx; blsr %eax,%ebx; blsmsk (%eax),%ebx; blsi %eax,%ebx; bzhi %eax,%ebx,%ecx; pdep %eax,%ebx,%ecx; pext %eax,%ebx,%ecx
	mulx %eax,%ebx,%ecx; bextr %eax,%ebx,%ecx; shlx %eax,%ebx,%ecx; sarx %eax,%ebx,%ecx; shrx %eax,%ebx,%ecx; rorx $3,%eax,%ebx
	adcx %eax,%ebx; adox %eax,%ebx; tzcnt %eax,%ebx; lzcnt %eax,%ebx; popcnt %eax,%ebx
	fld1; fldl (%eax); fstps 4(%esp); fiaddl (%eax); fcomip %st(1),%st; fnstsw %ax; fxch %st(2); fsin; fisttpl (%eax); frndint
	fxsave (%eax); fxrstor (%eax); ldmxcsr (%eax); stmxcsr (%eax); xsave (%eax); xrstor (%eax); xsaveopt (%eax); clflush (%eax)
	clflushopt (%eax); clwb (%eax); lfence; mfence; sfence; rdfsbase %eax; wrgsbase %eax; ptwrite %eax
	cmpxchg8b (%eax); xrstors (%eax); xsavec (%eax); xsaves (%eax); vmptrld (%eax); vmclear (%eax); vmxon (%eax); rdrand %eax; vmptrst (%eax); rdseed %eax; rdpid %eax
	sldt %eax; str %eax; lldt %ax; ltr %ax; verr %ax; verw %ax; sgdt (%eax); sidt (%eax); lgdt (%eax); lidt (%eax); smsw %eax; lmsw %ax; invlpg (%eax)
	vmcall; vmlaunch; vmresume; vmxoff; monitor; mwait; clac; stac; encls; xgetbv; xsetbv; vmfunc; xend; xtest; enclu; rdpkru; wrpkru; rdtscp; clzero
	lar %eax,%ebx; lsl (%eax),%ebx; clts; invd; wbinvd; ud2; ud1 (%eax),%eax; femms; syscall; sysret; sysenter; sysexit; getsec; rsm
	vmread %eax,%ebx; vmwrite %eax,%ebx; invept (%eax),%eax; invvpid (%eax),%eax; invpcid (%eax),%eax
	bt $3,%eax; btsl $3,(%eax); btr %eax,%ebx; btc $1,%ax; shld $3,%eax,%ebx; shrd %cl,%eax,%ebx; xadd %eax,(%ebx); cmpxchg %al,(%ebx)
	lss (%eax),%ebx; lfs (%eax),%ebx; lgs (%eax),%ebx; movzbw %al,%bx; movsbl (%eax),%ebx; bswap %eax; bsf %eax,%ebx; bsr (%eax),%ebx
	cmovo %eax,%ebx; seto %al; setnle (%eax); push %fs; pop %gs; cpuid; rdtsc; rdpmc; rdmsr; wrmsr; pause; endbr32; rdsspd %eax
	movl %cr0,%eax; movl %eax,%cr3; movl %dr7,%eax; movl %eax,%dr0
	les (%eax),%ebx; lds 8(%esi),%ecx; bound %eax,(%ebx); arpl %ax,%bx; enter $16,$1; leave; lret $8; lret; iret; into; int $0x80; int3; int1
	aam; aad $10; xlat; .byte 0xd6; jecxz .; loop .; loopne .; in $0x60,%al; out %al,$0x80; in (%dx),%eax; outsb; insl; movsb; cmpsw; stosl; lodsb; scasw
	lcall $0x60,$0x12345678; ljmp $0x60,$0x1234; lcallw $0x60,$0x1234; movw %ds,%ax; movw %ax,%es; pushw $0x1234; pushl $0x12345678; push $1
	imul $1000,%eax,%ebx; imul $10,(%eax),%ebx; imul %eax; mul %ebx; div %ecx; idivw (%eax); notb (%eax); negw %ax; testb $1,(%eax); testw $0x1234,%ax; testl $0x12345678,(%eax,%ebx,4)
	addr16 movl (%bx,%si),%eax; addr16 movl 0x1234,%eax; addr16 leal 8(%bp,%di),%eax; addr16 movw 0x10(%bp),%ax; movl 0x12345678,%eax; movl %eax,0x12345678
	movw $0x1234,%ax; movb $1,%al; movl $0x12345678,(%eax); movw $0x1234,(%eax); movb $1,0x10(%eax,%ebx,2)
	lock incl (%eax); rep movsb; repne scasb; cs jmp *(%eax); ds call *(%eax); fs movl (%eax),%eax; gs movl (%eax),%eax; ss movl (%eax),%eax; es movl (%eax),%eax
	xchg %ax,%ax; xchg %eax,%ebx; cbw; cwd; cwtl; cltd; sahf; lahf; pushf; popf; pusha; popa; fwait; hlt; cmc; clc; stc; cli; sti; cld; std
	incl (%eax); decw (%eax); call *(%eax); lcall *(%eax); jmp *%eax; ljmp *(%eax); pushl (%eax); popl (%eax); push %es; pop %ss; daa; das; aaa; aas
	rolb $1,(%eax); rcrl %cl,%eax; shlw $3,%ax; sarb %al; xbegin .; xabort $1
	ret
