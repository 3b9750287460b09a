; Guest code for the machine's own tests, loaded at any segment, offset 0.
bits 16
org 0

; +0000: an INT 60h handler: asks the native INT 61h, then chains to the
; handler whose far address the test put at +0100 (pushf + far call), then
; adds one.
hooked:
        int     0x61
        pushf
        call    far [cs:chain]
        inc     ax
        iret

; +0020: a loop that never ends
        times   0x20-($-$$) db 0x90
runaway:
        jmp     runaway

; +0030: an invalid opcode, entered by far call
        times   0x30-($-$$) db 0x90
        db      0x0F, 0xFF
        retf

; +0040: returns by far call with AX + BX
        times   0x40-($-$$) db 0x90
        add     ax, bx
        retf

; +0050: a far jump with a 32-bit offset, far above the machine's memory
        times   0x50-($-$$) db 0x90
        jmp     dword 0x0000:0x00200000

        times   0x100-($-$$) db 0
chain:  dd      0
