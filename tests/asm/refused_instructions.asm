; Guest code with instructions the CPU refuses, each entered by far call at
; its offset; none may take the host down with it.
bits 16
org 0

; +0000: AAM with a zero base
        aam     0
        retf

; +0010: 16-bit IDIV whose quotient does not fit (8000_0000h / -1)
        times   0x10-($-$$) db 0x90
        mov     dx, 0x8000
        xor     ax, ax
        mov     cx, -1
        idiv    cx
        retf

; +0030: 32-bit IDIV whose quotient does not fit
        times   0x30-($-$$) db 0x90
        mov     edx, 0x80000000
        xor     eax, eax
        mov     ecx, -1
        idiv    ecx
        retf

; +0060: AAM with a segment prefix and a zero base
        times   0x60-($-$$) db 0x90
        db      0x2E, 0xD4, 0x00
        retf

; +0070: an instruction of 16 bytes, 15 of them prefixes
        times   0x70-($-$$) db 0x90
        times   15 db 0xF2
        nop
        retf

; +0090: an instruction of 15 bytes, 14 of them prefixes: allowed
        times   0x90-($-$$) db 0x90
        times   14 db 0x2E
        nop
        retf
