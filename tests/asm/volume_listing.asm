; VOLLIST.COM: what a DOS sees on its current drive, one fact a line, so that
; two DOSes reading one volume can be compared line for line. First
; CONFIG.SYS byte for byte, then every directory entry from the root down
; (files, hidden and system ones, directories; no volume label) with its
; attributes, size and time stamp, and for a file a CRC-16 (CCITT, FFFFh
; first) of what reading it gives, with the count of bytes read.
bits 16
cpu 8086
org 100h

FIND_ATTRIBUTES equ 16h                 ; hidden, system and directories
DTA_SIZE        equ 48                  ; DOS uses 43 bytes of it
MAX_DEPTH       equ 8
BUFFER_SIZE     equ 4096
DTA_ATTRIBUTE   equ 15h
DTA_TIME        equ 16h
DTA_DATE        equ 18h
DTA_SIZE_LOW    equ 1Ah
DTA_NAME        equ 1Eh

start:
        mov     sp, stack_top
        cld
        call    print_config
        mov     byte [path], '\'
        mov     di, path + 1
        mov     bp, dtas
        call    list_directory
        mov     ax, 4C00h
        int     21h

; ---- CONFIG.SYS ------------------------------------------------------------
print_config:
        mov     dx, text_config
        call    print
        mov     ax, 3D00h
        mov     dx, config_name
        int     21h
        jc      print_error_line
        mov     bx, ax
        mov     word [block_routine], write_block
        call    read_blocks
        jnc     .close
        call    print_error_line
.close:
        mov     ah, 3Eh
        int     21h
        mov     dx, text_config_end
        jmp     print

; CX bytes at buffer to standard output.
write_block:
        mov     bx, 1
        mov     dx, buffer
        mov     ah, 40h
        int     21h
        ret

; Reads the file open as BX to its end, handing each block to the routine
; at block_routine: CX bytes (not 0) at buffer. Carry set with AX = the
; error when a read failed.
read_blocks:
        mov     ah, 3Fh
        mov     cx, BUFFER_SIZE
        mov     dx, buffer
        int     21h
        jc      .done
        or      ax, ax
        jz      .done
        mov     cx, ax
        push    bx
        call    [block_routine]
        pop     bx
        jmp     read_blocks
.done:
        ret

; ---- directories -----------------------------------------------------------
; Lists the directory whose path ends at DI (after its '\'), BP = the DTA of
; this level; then each subdirectory, a level further.
list_directory:
        mov     dx, bp
        mov     ah, 1Ah
        int     21h
        mov     word [di], '*.'
        mov     word [di + 2], '*'      ; and the zero
        mov     dx, path
        mov     cx, FIND_ATTRIBUTES
        mov     ah, 4Eh
        int     21h
.entry:
        jc      .done
        call    list_entry
        mov     dx, bp                  ; a subdirectory's search set its own
        mov     ah, 1Ah
        int     21h
        mov     ah, 4Fh
        int     21h
        jmp     .entry
.done:
        ret

; One line for the entry in the DTA at BP, and its subdirectory's lines.
list_entry:
        push    di
        lea     si, [bp + DTA_NAME]
.copy:
        lodsb
        stosb
        or      al, al
        jnz     .copy
        dec     di                      ; at the name's zero
        mov     si, path
        call    print_asciiz
        mov     dx, text_attributes
        call    print
        mov     al, [bp + DTA_ATTRIBUTE]
        call    print_hex2
        mov     dx, text_size
        call    print
        mov     ax, [bp + DTA_SIZE_LOW + 2]
        call    print_hex4
        mov     ax, [bp + DTA_SIZE_LOW]
        call    print_hex4
        call    print_stamp
        test    byte [bp + DTA_ATTRIBUTE], 10h
        jnz     .directory
        call    print_checksum
        call    newline
        jmp     .done
.directory:
        call    newline
        cmp     byte [bp + DTA_NAME], '.'
        je      .done
        cmp     bp, dtas + (MAX_DEPTH - 1) * DTA_SIZE
        jae     .too_deep
        mov     byte [di], '\'
        inc     di
        push    bp
        add     bp, DTA_SIZE
        call    list_directory
        pop     bp
        jmp     .done
.too_deep:
        mov     dx, text_too_deep
        call    print
.done:
        pop     di
        ret

; " YYYY-MM-DD HH:MM:SS" of the entry in the DTA at BP.
print_stamp:
        mov     al, ' '
        call    print_char
        mov     ax, [bp + DTA_DATE]
        mov     cl, 9
        shr     ax, cl
        add     ax, 1980
        mov     cx, 4
        call    print_decimal
        mov     al, '-'
        call    print_char
        mov     ax, [bp + DTA_DATE]
        mov     cl, 5
        shr     ax, cl
        and     ax, 0Fh
        call    print_two_digits
        mov     al, '-'
        call    print_char
        mov     ax, [bp + DTA_DATE]
        and     ax, 1Fh
        call    print_two_digits
        mov     al, ' '
        call    print_char
        mov     ax, [bp + DTA_TIME]
        mov     cl, 11
        shr     ax, cl
        call    print_two_digits
        mov     al, ':'
        call    print_char
        mov     ax, [bp + DTA_TIME]
        mov     cl, 5
        shr     ax, cl
        and     ax, 3Fh
        call    print_two_digits
        mov     al, ':'
        call    print_char
        mov     ax, [bp + DTA_TIME]
        and     ax, 1Fh
        shl     ax, 1
        jmp     print_two_digits

; " read XXXXXXXX crc XXXX" of the file whose path is at path, or the error
; that opening or reading it met.
print_checksum:
        mov     word [crc], 0FFFFh
        mov     word [bytes_read], 0
        mov     word [bytes_read + 2], 0
        mov     ax, 3D00h
        mov     dx, path
        int     21h
        jc      print_error
        mov     bx, ax
        mov     word [block_routine], checksum_block
        call    read_blocks
        jnc     .close
        call    print_error
.close:
        mov     ah, 3Eh
        int     21h
        mov     dx, text_read
        call    print
        mov     ax, [bytes_read + 2]
        call    print_hex4
        mov     ax, [bytes_read]
        call    print_hex4
        mov     dx, text_crc
        call    print
        mov     ax, [crc]
        jmp     print_hex4

; Counts and folds CX bytes at buffer into bytes_read and crc.
checksum_block:
        add     [bytes_read], cx
        adc     word [bytes_read + 2], 0
        mov     si, buffer
        ; falls through

; Folds CX (not 0) bytes at SI into crc.
crc_update:
        mov     dx, [crc]
.byte:
        lodsb
        xor     dh, al
        mov     ah, 8
.bit:
        shl     dx, 1
        jnc     .next_bit
        xor     dx, 1021h
.next_bit:
        dec     ah
        jnz     .bit
        loop    .byte
        mov     [crc], dx
        ret

; ---- output ----------------------------------------------------------------
; " error XXXX" of AX.
print_error:
        mov     dx, text_error
        call    print
        jmp     print_hex4

print_error_line:
        call    print_error
        jmp     newline

; DS:SI = a zero-terminated text.
print_asciiz:
        lodsb
        or      al, al
        jz      .done
        call    print_char
        jmp     print_asciiz
.done:
        ret

print_two_digits:
        mov     cx, 2
; AX in CX decimal digits.
print_decimal:
        mov     bx, 10
        mov     si, cx
.split:
        xor     dx, dx
        div     bx
        push    dx
        loop    .split
        mov     cx, si
.put:
        pop     ax
        call    print_digit
        loop    .put
        ret

%include "print.inc"

config_name:     db      '\CONFIG.SYS', 0
text_config:     db      '--- CONFIG.SYS', 13, 10, '$'
text_config_end: db      '--- end of CONFIG.SYS', 13, 10, '$'
text_attributes: db      ' attributes $'
text_size:       db      ' size $'
text_read:       db      ' read $'
text_crc:        db      ' crc $'
text_error:      db      ' error $'
text_too_deep:   db      ' too deep to list', 13, 10, '$'

section .bss
crc:            resw    1
bytes_read:     resw    2
block_routine:  resw    1
path:           resb    MAX_DEPTH * 13 + 8
dtas:           resb    MAX_DEPTH * DTA_SIZE
buffer:         resb    BUFFER_SIZE
                resb    512
stack_top:
