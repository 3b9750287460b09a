; An overlay for the loader's tests, in the MZ form the product uses. Its
; entries note what they were given at fixed offsets of the image, and its
; start entry returns a message of 90 characters without a zero, so a test
; sees exactly what the loader copies. Tests patch the level byte.
%include "overlay_header.inc"

bits 16

        OVERLAY_MZ_HEADER header

section image follows=mzheader vstart=0
; Some bytes before the header, which the loader must search past.
        db      'not the header'
        times   0x10 - ($ - $$) db 0
        OVERLAY_HEADER header, start_entry, stop_entry, parameter_entry, 3  ; +0010, level at +0027

        times   0x40 - ($ - $$) db 0
calls:          db      0, 0, 0, 0              ; +0040: 'P', 'S', 'T' in call order
call_count:     dw      0                       ; +0044
parameters:     dd      0                       ; +0046: ES:SI at the parameter entry

        times   0x60 - ($ - $$) db 0
message:                                        ; +0060: 90 characters, no zero
        times   90 db 'M'
        db      'tail'

note_call:                                      ; AL = the letter
        push    bx
        mov     bx, [cs:call_count]
        mov     [cs:calls + bx], al
        inc     word [cs:call_count]
        pop     bx
        ret

parameter_entry:
        mov     [cs:parameters], si
        mov     [cs:parameters + 2], es
        mov     al, 'P'
        call    note_call
        retf

start_entry:
        mov     al, 'S'
        call    note_call
        mov     cx, 0x20                        ; paragraphs to keep
        mov     bx, cs
        mov     es, bx
        mov     bx, message
        mov     dx, 0x1234
        retf

stop_entry:
        mov     al, 'T'
        call    note_call
        retf

        align   16
image_end:
file_bytes equ 64 + (image_end - header) + 0x10
