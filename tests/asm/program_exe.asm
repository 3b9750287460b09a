; An MZ .EXE for the machine's program runner: its data segment comes from a
; relocation, its stack from the header. Prints the distances of CS, DS and SS
; from its PSP, and ends with exit code 3.
bits 16
cpu 8086

HEADER_BYTES equ 32
STACK_BYTES equ 100h
MODULE_BYTES equ module_end - start

section header start=0
        db      'MZ'
        dw      (HEADER_BYTES + MODULE_BYTES) % 512       ; bytes in the last page
        dw      (HEADER_BYTES + MODULE_BYTES + 511) / 512 ; pages
        dw      1                                       ; relocations
        dw      HEADER_BYTES / 16
        dw      STACK_BYTES / 16                        ; at least the stack
        dw      0FFFFh                                  ; all it can get
        dw      (stack_base - start) / 16              ; SS, from the module
        dw      STACK_BYTES                             ; SP
        dw      0
        dw      start                                   ; IP
        dw      0                                       ; CS
        dw      relocations
        dw      0
relocations:
        dw      data_fixup + 1, 0
        times   HEADER_BYTES - ($ - $$) db 0

section module follows=header vstart=0
start:
        mov     bx, ds                  ; the PSP, as DOS hands it over
data_fixup:
        mov     ax, 0                   ; DOS adds the load segment
        add     ax, (data_base - start) / 16
        mov     ds, ax
        mov     dx, text - data_base
        mov     ah, 09h
        int     21h
        mov     ax, cs
        call    print_distance
        mov     ax, ds
        call    print_distance
        mov     ax, ss
        call    print_distance
        mov     ax, 4C03h
        int     21h

; Prints " +" and AX less the PSP in BX as four hex digits.
print_distance:
        sub     ax, bx
        push    ax
        mov     dl, ' '
        mov     ah, 02h
        int     21h
        mov     dl, '+'
        int     21h
        pop     ax
        mov     cx, 4
.digit: push    cx
        mov     cl, 4
        rol     ax, cl
        push    ax
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     .print
        add     al, 7
.print: mov     dl, al
        mov     ah, 02h
        int     21h
        pop     ax
        pop     cx
        loop    .digit
        ret

        align   16
data_base:
text:   db      'exe$'
        align   16
stack_base:
module_end:
