; DOSAGREE.COM: BIOS disk, memory, vector and file services whose results
; any DOS must give alike, printed one per line. Results that depend on
; where DOS put things are printed relative to the program's own PSP.
; Expects BIOS disk 80h with 17 sectors, 4 heads and 100 cylinders, every
; sector filled with the low byte of its LBA, and a writable current drive.
; (Reads past the end and the disk type are left out: emulators differ there
; from a PC's BIOS.)
bits 16
cpu 8086
org 100h

start:
        mov     sp, stack_top
        mov     [psp], cs
        call    disk_tests
        call    memory_tests
        call    vector_tests
        call    file_tests
        mov     ax, 4C2Ah
        int     21h

; ---- BIOS disk 80h ---------------------------------------------------------
disk_tests:
        mov     ah, 08h
        mov     dl, 80h
        int     13h
        push    dx
        push    cx
        mov     dx, t_params
        call    print_carry_ah
        mov     dx, t_cx
        call    print
        pop     ax
        call    print_hex4
        mov     dx, t_dx
        call    print
        pop     ax
        call    print_hex4
        call    newline

        mov     cx, 0001h               ; cylinder 0, sector 1
        mov     dh, 0
        call    read_sector
        mov     cx, 0105h               ; cylinder 1, sector 5, head 2: LBA 106
        mov     dh, 2
        call    read_sector
        mov     cx, 6311h               ; the last sector: LBA 6799
        mov     dh, 3
        call    read_sector
        ret

; Reads one sector at CX/DH of disk 80h; prints the status and the buffer's
; first and last bytes.
read_sector:
        mov     byte [buffer], 0EEh
        mov     byte [buffer + 511], 0EEh
        push    ds
        pop     es
        mov     bx, buffer
        mov     dl, 80h
        mov     ax, 0201h
        int     13h
        mov     dx, t_read
        call    print_carry_ah
        mov     dx, t_bytes
        call    print
        mov     al, [buffer]
        call    print_hex2
        mov     al, ' '
        call    print_char
        mov     al, [buffer + 511]
        call    print_hex2
        jmp     newline

; ---- memory blocks ---------------------------------------------------------
memory_tests:
        mov     ah, 4Ah                 ; keep 4 KiB of the .COM's block
        mov     bx, 100h
        push    cs
        pop     es
        int     21h
        mov     dx, t_shrink
        call    print_status_line

        mov     ah, 48h
        mov     bx, 10h
        int     21h
        mov     [block_a], ax
        mov     dx, t_alloc_a
        call    print_carry_relative_line
        mov     ah, 48h
        mov     bx, 20h
        int     21h
        mov     [block_b], ax
        mov     dx, t_alloc_b
        call    print_carry_relative_line

        mov     dx, t_owner
        call    print
        mov     bx, [block_a]
        dec     bx
        mov     es, bx
        mov     ax, [es:1]
        sub     ax, [psp]
        call    print_hex4
        call    newline

        mov     ah, 49h
        mov     es, [block_a]
        int     21h
        mov     dx, t_free_a
        call    print_status_line
        mov     ah, 48h                 ; first fit: back into A's place
        mov     bx, 8
        int     21h
        mov     [block_c], ax
        mov     dx, t_alloc_c
        call    print_carry_relative_line

        mov     ah, 4Ah                 ; grow C into the rest of A's place
        mov     bx, 10h
        mov     es, [block_c]
        int     21h
        mov     dx, t_grow_fits
        call    print_status_line
        mov     ah, 4Ah                 ; one paragraph more meets B
        mov     bx, 11h
        mov     es, [block_c]
        int     21h
        mov     dx, t_grow_fails
        call    print_carry_ax
        mov     dx, t_bx
        call    print
        mov     ax, bx
        call    print_hex4
        call    newline

        mov     ax, [block_b]           ; not a block's start
        inc     ax
        mov     es, ax
        mov     ah, 49h
        int     21h
        mov     dx, t_free_bad
        call    print_status_line

        mov     ah, 49h
        mov     es, [block_b]
        int     21h
        mov     ah, 49h
        mov     es, [block_c]
        int     21h
        mov     ah, 48h                 ; all merged again behind the program
        mov     bx, 30h
        int     21h
        mov     dx, t_alloc_d
        call    print_carry_relative_line
        mov     es, ax
        mov     ah, 49h
        int     21h
        ret

; ---- vectors ---------------------------------------------------------------
vector_tests:
        mov     ax, 3560h
        int     21h
        mov     [old60], bx
        mov     [old60 + 2], es
        mov     ax, 2560h
        mov     dx, int60
        int     21h
        mov     ax, 3560h
        int     21h
        mov     dx, t_vector
        call    print
        mov     ax, es
        sub     ax, [psp]
        call    print_hex4
        mov     al, ':'
        call    print_char
        mov     ax, bx
        call    print_hex4
        mov     ax, 0
        int     60h
        mov     dx, t_int60
        call    print
        call    print_hex4
        call    newline
        push    ds
        lds     dx, [old60]
        mov     ax, 2560h
        int     21h
        pop     ds
        ret

int60:  mov     ax, 6060h
        iret

; ---- files on the current drive --------------------------------------------
file_tests:
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, file_name
        int     21h
        mov     [handle], ax
        mov     dx, t_create
        call    print_carry_ax_line
        mov     ah, 40h
        mov     bx, [handle]
        mov     cx, file_text_end - file_text
        mov     dx, file_text
        int     21h
        mov     dx, t_write
        call    print_carry_ax_line
        mov     ah, 3Eh
        mov     bx, [handle]
        int     21h
        mov     dx, t_close
        call    print_status_line
        mov     ah, 3Eh                 ; closed already
        mov     bx, [handle]
        int     21h
        mov     dx, t_close_again
        call    print_status_line

        mov     ax, 3D00h
        mov     dx, file_name
        int     21h
        mov     [handle], ax
        mov     dx, t_open
        call    print_carry_ax_line
        mov     ah, 3Fh
        mov     bx, [handle]
        mov     cx, 100
        mov     dx, buffer
        int     21h
        mov     dx, t_read_file
        call    print_carry_ax
        mov     al, ' '
        call    print_char
        mov     ah, 40h
        mov     bx, 1
        mov     cx, file_text_end - file_text - 2   ; the text without its line end
        mov     dx, buffer
        int     21h
        call    newline
        mov     ah, 3Fh                 ; at the end
        mov     bx, [handle]
        mov     cx, 100
        mov     dx, buffer
        int     21h
        mov     dx, t_read_end
        call    print_carry_ax_line
        mov     ah, 3Eh
        mov     bx, [handle]
        int     21h

        mov     ah, 41h
        mov     dx, file_name
        int     21h
        mov     dx, t_delete
        call    print_status_line
        mov     ax, 3D00h
        mov     dx, file_name
        int     21h
        mov     dx, t_open_gone
        call    print_carry_ax_line
        ret

; ---- printing --------------------------------------------------------------
; Prints the label at DX, then "CF=0", or "CF=1 AX=xxxx" (the error), and
; a new line.
print_status_line:
        jnc     .ok
        jmp     print_carry_ax_line
.ok:    call    print
        call    print_cf
        jmp     newline

; Prints the label at DX, then "CF=c AX=xxxx" and a new line.
print_carry_ax_line:
        call    print_carry_ax
        jmp     newline

; Prints the label at DX, then "CF=c AX=xxxx"; keeps BX.
print_carry_ax:
        pushf
        push    ax
        call    print
        pop     ax
        popf
        push    ax
        call    print_cf
        mov     dx, t_ax
        call    print
        pop     ax
        jmp     print_hex4

; Prints the label at DX, then "CF=c AH=xx".
print_carry_ah:
        pushf
        push    ax
        call    print
        pop     ax
        popf
        push    ax
        call    print_cf
        mov     dx, t_ah
        call    print
        pop     ax
        mov     al, ah
        jmp     print_hex2

; Prints the label at DX, then "CF=c" and, without carry, AX less the PSP.
print_carry_relative_line:
        pushf
        push    ax
        call    print
        pop     ax
        popf
        push    ax
        pushf
        call    print_cf
        popf
        pop     ax
        jc      .error
        push    ax
        mov     dx, t_psp_plus
        call    print
        pop     ax
        sub     ax, [psp]
        call    print_hex4
        jmp     newline
.error: push    ax
        mov     dx, t_ax
        call    print
        pop     ax
        call    print_hex4
        jmp     newline

; "CF=0" or "CF=1" from the carry flag.
print_cf:
        mov     dx, t_cf0
        jnc     print
        mov     dx, t_cf1
        jmp     print

%include "print.inc"

t_params:       db      '13h 08h 80h: $'
t_read:         db      '13h 02h 80h: $'
t_bytes:        db      ' bytes=$'
t_cx:           db      ' CX=$'
t_dx:           db      ' DX=$'
t_shrink:       db      '4Ah shrink own block: $'
t_alloc_a:      db      '48h A 10h: $'
t_alloc_b:      db      '48h B 20h: $'
t_owner:        db      'A owner-PSP=$'
t_free_a:       db      '49h A: $'
t_alloc_c:      db      '48h C 8: $'
t_grow_fits:    db      '4Ah C to 10h: $'
t_grow_fails:   db      '4Ah C to 11h: $'
t_free_bad:     db      '49h B+1: $'
t_alloc_d:      db      '48h D 30h after freeing: $'
t_vector:       db      '35h 60h after 25h: PSP+$'
t_int60:        db      ' INT 60h AX=$'
t_create:       db      '3Ch DOSAGREE.TMP: $'
t_write:        db      '40h file: $'
t_close:        db      '3Eh: $'
t_close_again:  db      '3Eh again: $'
t_open:         db      '3Dh: $'
t_read_file:    db      '3Fh: $'
t_read_end:     db      '3Fh at end: $'
t_delete:       db      '41h: $'
t_open_gone:    db      '3Dh after 41h: $'
t_psp_plus:     db      ' PSP+$'
t_cf0:          db      'CF=0$'
t_cf1:          db      'CF=1$'
t_ax:           db      ' AX=$'
t_ah:           db      ' AH=$'
t_bx:           db      ' BX=$'
file_name:      db      'DOSAGREE.TMP', 0
file_text:      db      'line one', 13, 10
file_text_end:

align 2
psp:            dw      0
handle:         dw      0
block_a:        dw      0
block_b:        dw      0
block_c:        dw      0
old60:          dd      0
buffer:         times 512 db 0
                times 256 db 0
stack_top:
