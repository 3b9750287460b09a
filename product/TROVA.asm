; output: TROVA.OVL
; check record: appended by the build, after the image the MZ header counts
;
; TROVA.OVL - the Halvik disk services overlay.
;
; An MZ file that HVPREP loads with DOS Load Overlay into a block of its own.
; HVPREP finds the overlay header below by its magic, calls the parameter
; entry, then the start entry, which hooks INT 13h and keeps the first part
; of the block resident; at the end of the run the stop entry unhooks it.
;
; While started, INT 13h function E0h (ES:BX the request record, DL the BIOS
; drive) serves these request codes:
;   00h  is a copy resident?  CX = paragraphs kept, ES:BX = message, DX = 0
;   05h  presence             CX = TROVA_PRESENCE
;   09h  set the drive's 32-bit value from record bytes 2-5
;   0Ah  report it            DX = high word, BX = low word
;   0Dh  read sectors         buffer at bytes 2-5, first sector at 8-11,
;                             count at 12; through the previous INT 13h
; Every other INT 13h call goes on to the previous handler. Success is the
; carry clear with AH = 0; failure the carry set with AH a BIOS status.

%ifndef TROVA_PRESENCE
  %error "TROVA_PRESENCE must be given by the build"
%endif

%include "overlay_header.inc"

bits 16
cpu 8086

HEADER_PARAGRAPHS equ 4
STACK_BYTES       equ 256
DRIVE_SLOTS       equ 16            ; BIOS drives 80h-8Fh
SECTOR_BYTES      equ 512

; ---------------------------------------------------------------------------
; MZ header. The far pointers of the overlay header are the fix-ups: Load
; Overlay adds the block's segment to each listed word.
section mzheader start=0 vstart=0

        db      'MZ'
        dw      file_bytes % 512                ; bytes in the last page
        dw      (file_bytes + 511) / 512        ; pages, the last one partial
        dw      (relocations_end - relocations) / 4
        dw      HEADER_PARAGRAPHS
        dw      STACK_BYTES / 16                ; minimum extra paragraphs
        dw      STACK_BYTES / 16                ; maximum extra paragraphs
        dw      image_paragraphs                ; SS, relative
        dw      STACK_BYTES                     ; SP
        dw      0                               ; checksum
        dw      not_a_program                   ; IP
        dw      0                               ; CS, relative
        dw      relocations                     ; relocation table offset
        dw      0                               ; overlay number
relocations:
        OVERLAY_RELOCATIONS overlay_header
relocations_end:
        times   HEADER_PARAGRAPHS * 16 - ($ - $$) db 0

; ---------------------------------------------------------------------------
; The load module: offset 0 is the start of the block.
section image follows=mzheader vstart=0

        OVERLAY_HEADER overlay_header, start_entry, stop_entry, parameter_entry, 3  ; 3: parameter entry valid

; --- resident part ---------------------------------------------------------

loaded_message:
        db      'TROVA disk services loaded.', 0

previous13:     dd      0                       ; the INT 13h handler we chain to
parameters:     dd      0                       ; the caller's parameter block
drive_values:   times DRIVE_SLOTS dd 0

; A read request, copied out of the caller's record.
read_drive:     db      0
read_count:     db      0
read_buffer:    dd      0                       ; offset, segment
read_sector:    dd      0
chs_sectors:    dw      0                       ; sectors per track
chs_heads:      dw      0

disk_address_packet:
.size:          db      10h, 0
.count:         dw      0
.buffer:        dd      0
.sector:        dd      0, 0

%macro CALL_PREVIOUS13 0
        pushf
        call    far [cs:previous13]
%endmacro

disk_interrupt:
        sti
        cmp     ah, 0E0h
        je      .service
        CALL_PREVIOUS13
        retf    2                               ; with the flags it returned
.service:
        mov     ah, [es:bx]
        cmp     ah, 00h
        je      request_resident
        cmp     ah, 05h
        je      request_presence
        cmp     ah, 09h
        je      request_set_value
        cmp     ah, 0Ah
        je      request_get_value
        cmp     ah, 0Dh
        je      request_read
        ; fall through: an unknown request code

answer_bad_request:
        mov     ah, 01h                         ; invalid function
answer_failure:
        stc
        retf    2

answer_success:
        xor     ah, ah
        clc
        retf    2

request_resident:
        mov     cx, resident_paragraphs
        mov     bx, cs
        mov     es, bx
        mov     bx, loaded_message
        xor     dx, dx
        jmp     answer_success

request_presence:
        mov     cx, TROVA_PRESENCE
        jmp     answer_success

; SI = the drive's slot in drive_values, or the carry set for a drive
; outside 80h-8Fh.
drive_slot:
        cmp     dl, 80h
        jb      .outside
        cmp     dl, 80h + DRIVE_SLOTS
        jae     .outside
        mov     si, dx
        and     si, 00FFh
        sub     si, 80h
        shl     si, 1
        shl     si, 1
        add     si, drive_values
        clc
        ret
.outside:
        stc
        ret

request_set_value:
        push    si
        push    ax
        call    drive_slot
        jc      .refused
        mov     ax, [es:bx + 2]
        mov     [cs:si], ax
        mov     ax, [es:bx + 4]
        mov     [cs:si + 2], ax
        pop     ax
        pop     si
        jmp     answer_success
.refused:
        pop     ax
        pop     si
        jmp     answer_bad_request

request_get_value:
        push    si
        call    drive_slot
        jc      .refused
        mov     bx, [cs:si]
        mov     dx, [cs:si + 2]
        pop     si
        jmp     answer_success
.refused:
        pop     si
        jmp     answer_bad_request

request_read:
        push    bx
        push    cx
        push    dx
        push    si
        push    di
        push    ds
        push    es
        mov     [cs:read_drive], dl
        mov     al, [es:bx + 12]
        mov     [cs:read_count], al
        mov     ax, [es:bx + 2]
        mov     [cs:read_buffer], ax
        mov     ax, [es:bx + 4]
        mov     [cs:read_buffer + 2], ax
        mov     ax, [es:bx + 8]
        mov     [cs:read_sector], ax
        mov     ax, [es:bx + 10]
        mov     [cs:read_sector + 2], ax
        call    read_extended
        jnc     .done
        cmp     ah, 01h                         ; no extended reads: by CHS
        je      .by_chs
        stc
        jmp     .done
.by_chs:
        call    read_chs
.done:
        pop     es
        pop     ds
        pop     di
        pop     si
        pop     dx
        pop     cx
        pop     bx
        jc      answer_failure
        jmp     answer_success

; Reads through function 42h when the previous handler offers it.
; Out: carry clear, or carry set with AH the status (01h: not offered).
read_extended:
        mov     ah, 41h
        mov     bx, 55AAh
        mov     dl, [cs:read_drive]
        CALL_PREVIOUS13
        jc      .not_offered
        cmp     bx, 0AA55h
        jne     .not_offered
        test    cl, 1                           ; packet access
        jz      .not_offered
        mov     al, [cs:read_count]
        xor     ah, ah
        mov     [cs:disk_address_packet.count], ax
        mov     ax, [cs:read_buffer]
        mov     [cs:disk_address_packet.buffer], ax
        mov     ax, [cs:read_buffer + 2]
        mov     [cs:disk_address_packet.buffer + 2], ax
        mov     ax, [cs:read_sector]
        mov     [cs:disk_address_packet.sector], ax
        mov     ax, [cs:read_sector + 2]
        mov     [cs:disk_address_packet.sector + 2], ax
        mov     ax, cs
        mov     ds, ax
        mov     si, disk_address_packet
        mov     ah, 42h
        mov     dl, [cs:read_drive]
        CALL_PREVIOUS13
        ret
.not_offered:
        mov     ah, 01h
        stc
        ret

; Reads sector by sector with function 02h, after the geometry from 08h.
; Out: carry clear, or carry set with AH the status.
read_chs:
        mov     ah, 08h
        mov     dl, [cs:read_drive]
        CALL_PREVIOUS13                         ; ES:DI change for diskettes only
        jc      .failed
        and     cl, 3Fh
        jz      .no_geometry
        xor     ch, ch
        mov     [cs:chs_sectors], cx
        mov     al, dh
        xor     ah, ah
        inc     ax
        mov     [cs:chs_heads], ax
.next:
        cmp     byte [cs:read_count], 0
        je      .done
        call    sector_to_chs
        jc      .no_geometry
        les     bx, [cs:read_buffer]
        mov     dl, [cs:read_drive]
        mov     ax, 0201h
        CALL_PREVIOUS13
        jc      .failed
        add     word [cs:read_buffer + 2], SECTOR_BYTES / 16
        add     word [cs:read_sector], 1
        adc     word [cs:read_sector + 2], 0
        dec     byte [cs:read_count]
        jmp     .next
.done:
        clc
        ret
.no_geometry:
        mov     ah, 04h                         ; sector not found
.failed:
        stc
        ret

; read_sector as CH/CL/DH for function 02h; the carry set when it lies
; beyond cylinder 1023.
sector_to_chs:
        xor     dx, dx
        mov     ax, [cs:read_sector + 2]
        div     word [cs:chs_sectors]
        mov     di, ax                          ; track number, high word
        mov     ax, [cs:read_sector]
        div     word [cs:chs_sectors]
        inc     dx
        mov     cl, dl                          ; sector, from 1
        cmp     di, [cs:chs_heads]              ; the division would overflow
        jae     .too_far
        mov     dx, di
        div     word [cs:chs_heads]
        mov     dh, dl                          ; head
        cmp     ax, 1023
        ja      .too_far
        mov     ch, al                          ; cylinder, low bits
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        or      cl, ah                          ; cylinder, bits 8-9
        clc
        ret
.too_far:
        stc
        ret

; Far-called by the loader; puts the previous INT 13h handler back.
stop_entry:
        push    ds
        push    dx
        push    ax
        lds     dx, [cs:previous13]
        mov     ax, 2513h
        int     21h
        pop     ax
        pop     dx
        pop     ds
        retf

; Far-called by the loader before the start entry, ES:SI = its parameter
; block, which this version only keeps.
parameter_entry:
        mov     [cs:parameters], si
        mov     [cs:parameters + 2], es
        retf

        align   16
resident_end:

; --- transient part: gone once the block is shrunk -------------------------

; Far-called by the loader. Hooks INT 13h; returns CX = paragraphs to keep,
; ES:BX = the message, DX = 0.
start_entry:
        push    ds
        mov     ax, 3513h
        int     21h
        mov     [cs:previous13], bx
        mov     [cs:previous13 + 2], es
        mov     ax, cs
        mov     ds, ax
        mov     dx, disk_interrupt
        mov     ax, 2513h
        int     21h
        pop     ds
        mov     cx, resident_paragraphs
        mov     ax, cs
        mov     es, ax
        mov     bx, loaded_message
        xor     dx, dx
        retf

; The MZ entry point, for someone who runs the file.
not_a_program:
        mov     ax, cs
        mov     ds, ax
        mov     dx, not_a_program_message
        mov     ah, 09h
        int     21h
        mov     ax, 4C01h
        int     21h

not_a_program_message:
        db      'TROVA.OVL is not a program. It is loaded by HVPREP.', 13, 10, '$'

        align   16
image_end:

; Differences of labels, which NASM treats as plain numbers.
resident_paragraphs equ (resident_end - overlay_header) / 16
image_paragraphs    equ (image_end - overlay_header) / 16
file_bytes          equ HEADER_PARAGRAPHS * 16 + (image_end - overlay_header)
