; TROVATST.COM: loads TROVA.OVL from the current directory with Load
; Overlay, starts it, sends it requests for BIOS drive 80h, stops it and
; prints what it saw. Runs the same on any DOS, so its output can be
; compared line for line between machines.
bits 16
cpu 8086
org 100h

BLOCK_PARAGRAPHS equ 100h

start:
        mov     sp, stack_top
        mov     ah, 4Ah                         ; give back what a .COM holds
        mov     bx, (program_end - start + 100h + 15) / 16
        int     21h
        mov     ah, 48h
        mov     bx, BLOCK_PARAGRAPHS
        int     21h
        jc      fail_memory
        mov     [block], ax
        mov     [load_block], ax
        mov     [load_block + 2], ax

        mov     ax, 4B03h
        mov     dx, overlay_name
        push    ds
        pop     es
        mov     bx, load_block
        int     21h
        mov     dx, text_load
        call    print_carry_ax
        jc      finish

        call    find_header
        jc      finish
        mov     ax, 3513h
        int     21h
        mov     [bios13], bx
        mov     [bios13 + 2], es

        push    ds
        call    far [entry_start]
        pop     ds
        push    es
        push    bx
        mov     dx, text_started
        call    print
        pop     bx
        pop     es
        call    print_asciiz
        call    newline

        mov     byte [request], 05h
        call    send_request
        mov     dx, text_presence
        call    print_carry
        mov     ax, [answer_cx]
        call    print_hex4
        call    newline

        mov     byte [request], 09h
        mov     word [request + 2], 5678h
        mov     word [request + 4], 1234h
        call    send_request
        mov     byte [request], 0Ah
        call    send_request
        mov     dx, text_value
        call    print_carry
        mov     ax, [answer_dx]
        call    print_hex4
        mov     ax, [answer_bx]
        call    print_hex4
        call    newline

        mov     byte [request], 0Dh
        mov     word [request + 2], sector_buffer
        mov     [request + 4], ds
        mov     word [request + 8], 1           ; sector 1
        mov     byte [request + 12], 2          ; and 2
        mov     byte [request + 13], 02h
        call    send_request
        mov     dx, text_read
        call    print_carry
        mov     al, [answer_ax + 1]
        call    print_hex2
        mov     dl, ' '
        mov     ah, 02h
        int     21h
        mov     si, sector_buffer
        call    print_bytes
        mov     si, sector_buffer + 512
        call    print_bytes
        call    newline

        push    ds
        call    far [entry_stop]
        pop     ds
        mov     ax, 3513h
        int     21h
        mov     dx, text_restored_no
        cmp     bx, [bios13]
        jne     .said
        mov     ax, es
        cmp     ax, [bios13 + 2]
        jne     .said
        mov     dx, text_restored_yes
.said:
        call    print
finish:
        mov     es, [block]
        mov     ah, 49h
        int     21h
        mov     ax, 4C00h
        int     21h

fail_memory:
        mov     dx, text_no_memory
        call    print
        mov     ax, 4C01h
        int     21h

; Sends the request record for drive 80h. Out: carry, AX BX CX DX.
send_request:
        mov     ax, 0E000h
        mov     dx, 0080h
        push    ds
        pop     es
        mov     bx, request
        int     13h
        mov     [answer_ax], ax                 ; MOV leaves the carry alone
        mov     [answer_bx], bx
        mov     [answer_cx], cx
        mov     [answer_dx], dx
        ret

; Finds the overlay header in the block and notes its entries.
find_header:
        mov     es, [block]
        xor     di, di
.next:
        push    di
        mov     si, magic
        mov     cx, 15
        repe    cmpsb
        pop     di
        je      .found
        inc     di
        cmp     di, BLOCK_PARAGRAPHS * 16 - 29
        jb      .next
        mov     dx, text_no_header
        call    print
        stc
        ret
.found:
        mov     ax, [es:di + 15]
        mov     [entry_start], ax
        mov     ax, [es:di + 17]
        mov     [entry_start + 2], ax
        mov     ax, [es:di + 19]
        mov     [entry_stop], ax
        mov     ax, [es:di + 21]
        mov     [entry_stop + 2], ax
        mov     dx, text_header
        call    print
        mov     ax, [entry_start + 2]
        sub     ax, [block]                     ; relocated: 0
        call    print_hex4
        mov     al, [es:di + 23]
        call    print_hex2
        call    newline
        clc
        ret

; DX = a label ending in '$'; prints it, then " CF=0 " or " CF=1 " from
; the carry. Keeps AX and the flags.
print_carry:
        pushf
        push    ax
        sbb     al, al                          ; FFh when the carry is set
        mov     [carry_seen], al
        call    print
        mov     dx, text_cf1
        cmp     byte [carry_seen], 0
        jne     .put
        mov     dx, text_cf0
.put:
        call    print
        pop     ax
        popf
        ret

; As print_carry, then AX (the error code) when the carry is set, and a
; new line. Keeps the flags.
print_carry_ax:
        call    print_carry
        pushf
        jnc     .done
        call    print_hex4
.done:
        call    newline
        popf
        ret

; ES:BX = a zero-terminated text.
print_asciiz:
        mov     dl, [es:bx]
        or      dl, dl
        jz      .done
        mov     ah, 02h
        int     21h
        inc     bx
        jmp     print_asciiz
.done:
        ret

; Bytes 0-3 and 510-511 of the sector at DS:SI.
print_bytes:
        mov     cx, 4
.next:
        lodsb
        call    print_hex2
        loop    .next
        mov     al, [si + 506]
        call    print_hex2
        mov     al, [si + 507]
        call    print_hex2
        ret

%include "print.inc"

overlay_name:   db      'TROVA.OVL', 0
magic:          db      'QTXTROVAOVERLAY'
text_load:      db      'load$'
text_header:    db      'header found, start segment +$'
text_started:   db      'started: $'
text_presence:  db      'presence$'
text_value:     db      'value 80h$'
text_read:      db      'read sectors 1-2$'
text_restored_yes: db   'stopped, INT 13h restored', 13, 10, '$'
text_restored_no:  db   'stopped, INT 13h NOT restored', 13, 10, '$'
text_no_header: db      'no header', 13, 10, '$'
text_no_memory: db      'no memory', 13, 10, '$'
text_cf0:       db      ' CF=0 $'
text_cf1:       db      ' CF=1 $'

        align   2
block:          dw      0
carry_seen:     db      0
                db      0
answer_ax:      dw      0
answer_bx:      dw      0
answer_cx:      dw      0
answer_dx:      dw      0
load_block:     dw      0, 0
bios13:         dd      0
entry_start:    dd      0
entry_stop:     dd      0
request:        times 14 db 0
sector_buffer:  times 1024 db 0
                times 256 db 0
stack_top:
program_end:
