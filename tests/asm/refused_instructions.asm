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

; +00A0: AAM with a zero base at CS:IP 1000:00B0 but EIP 000100B0h (a 32-bit
; far jump): it runs at 200B0h, this segment's +00B0
        times   0xA0-($-$$) db 0x90
        jmp     dword 0x1000:0x000100B0
        times   0xB0-($-$$) db 0x90
        aam     0
        retf

; +00C0: AAM at offset FFFFh of segment 100Dh (linear 200CFh, +00CF here):
; its base byte is fetched from 100D:0000 (zero memory), not from the next
; byte of this segment
        times   0xC0-($-$$) db 0x90
        jmp     0x100D:0xFFFF
        times   0xCF-($-$$) db 0x90
        db      0xD4
        db      0x0A
