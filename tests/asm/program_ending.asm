; A .COM for the machine's program runner: prints through 02h, 09h and 40h,
; then ends the way its command tail's first letter says:
;   X  INT 21h 4Ch with the exit code in the second letter ('0'..'9')
;   I  INT 20h
;   R  RET to the INT 20h at PSP:0000
;   H  takes every free block and keeps them, then 4Ch (DOS frees them)
;   F  an invalid opcode
bits 16
cpu 8086
org 100h

start:
        mov     ah, 02h
        mov     dl, '<'
        int     21h
        mov     ah, 09h
        mov     dx, text_dollar
        int     21h
        mov     ah, 40h
        mov     bx, 1
        mov     cx, text_handle_end - text_handle
        mov     dx, text_handle
        int     21h

        mov     al, [82h]               ; the letter after the tail's blank
        cmp     al, 'X'
        je      by_4c
        cmp     al, 'I'
        je      by_int20
        cmp     al, 'R'
        je      by_ret
        cmp     al, 'H'
        je      by_hoarding
        cmp     al, 'F'
        je      by_fault
        mov     ax, 4CFFh
        int     21h

by_4c:  mov     al, [83h]
        sub     al, '0'
        mov     ah, 4Ch
        int     21h

by_int20:
        int     20h

by_ret: ret

by_hoarding:
        mov     ah, 4Ah                 ; keep the PSP only
        mov     bx, 1000h
        int     21h
.next:  mov     ah, 48h
        mov     bx, 0FFFFh
        int     21h                     ; BX: the largest block
        test    bx, bx
        jz      .done
        mov     ah, 48h
        int     21h
        jnc     .next
.done:  mov     ax, 4C00h
        int     21h

by_fault:
        db      0Fh, 0FFh

text_dollar:    db      'dollar', '$', 'not this'
text_handle:    db      'handle>', 13, 10
text_handle_end:
