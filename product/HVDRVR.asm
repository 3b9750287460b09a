; output: HVDRVR.BIN
;
; HVDRVR.BIN - the Halvik Device Driver, loaded by DEVICE=HVDRVR.BIN in
; CONFIG.SYS. A character device: its initialisation announces it and keeps
; the driver resident; it accepts no other command.

bits 16
cpu 8086
org 0

STATUS_DONE            equ 0100h
STATUS_UNKNOWN_COMMAND equ 8103h        ; error, done, code 03h

; Request header fields
REQUEST_COMMAND        equ 2
REQUEST_STATUS         equ 3
REQUEST_BREAK_ADDRESS  equ 14

device_header:
        dd      -1                      ; next driver: the last in this file
        dw      8000h                   ; character device
        dw      strategy
        dw      interrupt
        db      'HALVIK$ '

request:        dd      0

; DOS hands over the request header in ES:BX.
strategy:
        mov     [cs:request], bx
        mov     [cs:request + 2], es
        retf

interrupt:
        push    ax
        push    bx
        push    dx
        push    ds
        lds     bx, [cs:request]
        mov     word [bx + REQUEST_STATUS], STATUS_UNKNOWN_COMMAND
        cmp     byte [bx + REQUEST_COMMAND], 0
        jne     .done
        call    initialise
.done:
        pop     ds
        pop     dx
        pop     bx
        pop     ax
        retf

resident_end:

; --- used once, at initialisation; DOS reclaims it --------------------------

; DS:BX = the request header.
initialise:
        mov     word [bx + REQUEST_BREAK_ADDRESS], resident_end
        mov     [bx + REQUEST_BREAK_ADDRESS + 2], cs
        mov     word [bx + REQUEST_STATUS], STATUS_DONE
        push    ds
        mov     ax, cs
        mov     ds, ax
        mov     dx, installed_message
        mov     ah, 09h
        int     21h
        pop     ds
        ret

installed_message:
        db      'Halvik Device Driver installed.', 13, 10, '$'
