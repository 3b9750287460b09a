; An overlay that misbehaves on purpose, for the sandbox tests. The loader
; finds its header and calls its entries as it calls the product's; what the
; start and stop entries do is chosen by two bytes a test patches in the file
; (image offsets 0040h and 0041h, i.e. file offsets 0080h and 0081h):
;   0  behave: start returns a message, stop returns
;   1  invalid opcode
;   2  a loop that never ends
;   3  calls itself until the stack has wrapped many times
;   4  I/O ports: reads and writes the keyboard controller and the PIC, then
;      behaves
;   5  memory far above the machine's megabyte through 32-bit addresses, then
;      behaves
;   6  far jump into the interrupt vector table's data (garbage code)
%include "overlay_header.inc"

bits 16
cpu 386

        OVERLAY_MZ_HEADER header

section image follows=mzheader vstart=0
        OVERLAY_HEADER header, start_entry, stop_entry, parameter_entry, 3

        times   0x40 - ($ - $$) db 0
start_mode:     db      0                       ; +0040
stop_mode:      db      0                       ; +0041

message:        db      'HOSTILE OVERLAY', 0

parameter_entry:
        retf

start_entry:
        mov     al, [cs:start_mode]
        call    misbehave
        mov     cx, 0x20
        mov     bx, cs
        mov     es, bx
        mov     bx, message
        xor     dx, dx
        retf

stop_entry:
        mov     al, [cs:stop_mode]
        call    misbehave
        retf

; AL = the mode.
misbehave:
        cmp     al, 1
        je      .invalid
        cmp     al, 2
        je      .loop
        cmp     al, 3
        je      .recurse
        cmp     al, 4
        je      .ports
        cmp     al, 5
        je      .far_memory
        cmp     al, 6
        je      .wild_jump
        ret
.invalid:
        ud2
.loop:
        jmp     .loop
.recurse:
        push    ax
        call    .recurse
.ports:
        in      al, 0x64
        mov     al, 0xFE                        ; a pulse on the reset line
        out     0x64, al
        mov     al, 0xFF                        ; mask every interrupt
        out     0x21, al
        mov     dx, 0x3F8
        out     dx, al
        ret
.far_memory:
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     ebx, 0x40000000
        mov     dword [ebx], 0x12345678
        mov     eax, [ebx]
        mov     ebx, 0xFFFFFFF0
        mov     [ebx], eax
        pop     ds
        ret
.wild_jump:
        jmp     0x0000:0x0100

        align   16
file_bytes equ 64 + ($ - $$)
