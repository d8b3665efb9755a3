// The two host functions a plugin finds by the bytes at their entries and
// hooks there, and the two localisation key texts it finds and patches.
// The entry bytes are fixed: plugins search for them, so every byte of each
// prologue below is part of the contract. They are written with .byte so no
// assembler may pick another encoding; the .seh directives describe the same
// prologues for the Windows x64 unwinder.

        .intel_syntax noprefix
#if defined(HOSTSIM_NEXT_BUILD)
// The next version's linker lays these out behind all other code.
        .section .text$zz_next,"xr"
#else
        .text
#endif

// uint64_t continue_game(uint64_t game)
// Runs the game-load work for `game` and answers continue_game_answer(game).
#if defined(HOSTSIM_NEXT_BUILD)
// The next game version's build: the same function, compiled now that it
// takes a second argument (which it does not use yet), so its entry homes
// rdx before today's first instruction. Today's entry bytes follow, 5 bytes
// in: a signature of today's entry still matches once, inside the function.
// The unwind data begins at the new entry, as the compiler gives it.
#endif
        .globl  continue_game
        .def    continue_game; .scl 2; .type 32; .endef
        .p2align 4, 0xCC
        .seh_proc continue_game
continue_game:
#if defined(HOSTSIM_NEXT_BUILD)
        .byte 0x48, 0x89, 0x54, 0x24, 0x10      // mov  [rsp+0x10], rdx  (home slot)
#endif
        .byte 0x48, 0x89, 0x4C, 0x24, 0x08      // mov  [rsp+8], rcx  (home slot)
        .byte 0x55                              // push rbp
        .seh_pushreg rbp
        .byte 0x41, 0x55                        // push r13
        .seh_pushreg r13
        .byte 0x48, 0x8D, 0x6C, 0x24, 0xC8      // lea  rbp, [rsp-0x38]
        sub     rsp, 0x48                       // rbp = rsp + 0x10 from here on
        .seh_stackalloc 0x48
        .seh_setframe rbp, 0x10
        .seh_endprologue
        mov     r13, rcx
        call    hostsim_game_load
        mov     rax, [rbp+0x50]                 // the argument, from its home slot
        cmp     rax, r13
        jne     1f
        not     rax
#if defined(HOSTSIM_NEXT_BUILD)
// The next build's compiler shares the epilogue between both answers, which
// keeps more than 5 int3 of padding before log_info.
2:      lea     rsp, [rbp+0x38]
        pop     r13
        pop     rbp
        ret
1:      // the home slot was overwritten behind our back: answer 0, which
        // the caller reports as a wrong answer
        xor     eax, eax
        jmp     2b
#else
        lea     rsp, [rbp+0x38]
        pop     r13
        pop     rbp
        ret
1:      // the home slot was overwritten behind our back: answer 0, which
        // the caller reports as a wrong answer
        xor     eax, eax
        lea     rsp, [rbp+0x38]
        pop     r13
        pop     rbp
        ret
#endif
        .seh_endproc

// int log_info(const char* format, ...)
// Writes one console line: hostsim_console_write(1, format, va_list).
// Padded with int3 as the game's compiler pads between functions: log_info
// has more than 5 of them before it, after continue_game's last ret, while
// continue_game, the first code of this file, follows the code before it with
// the linker's fill, no int3. So an engine meets both kinds of entry here.
        .globl  log_info
        .def    log_info; .scl 2; .type 32; .endef
        .p2align 4, 0xCC
        .seh_proc log_info
log_info:
        .byte 0x48, 0x89, 0x4C, 0x24, 0x08      // mov  [rsp+0x08], rcx
        .byte 0x48, 0x89, 0x54, 0x24, 0x10      // mov  [rsp+0x10], rdx
        .byte 0x4C, 0x89, 0x44, 0x24, 0x18      // mov  [rsp+0x18], r8
        .byte 0x4C, 0x89, 0x4C, 0x24, 0x20      // mov  [rsp+0x20], r9
        .byte 0x48, 0x83, 0xEC, 0x28            // sub  rsp, 0x28
        .seh_stackalloc 0x28
        .seh_endprologue
        .byte 0x48, 0x8B, 0xD1                  // mov  rdx, rcx        (format)
        .byte 0x4C, 0x8D, 0x44, 0x24, 0x38      // lea  r8, [rsp+0x38]  (va_list: the slot after format)
        .byte 0xB9, 0x01, 0x00, 0x00, 0x00      // mov  ecx, 1          (console line type)
        call    hostsim_console_write
        add     rsp, 0x28
        ret
        .seh_endproc

// A page of its own between the code and the key texts, which the scenario
// can make no-access (as protected games have such pages in their image).
        .section .rdata,"dr"
        .p2align 12
        .globl  hostsim_noaccess_page
hostsim_noaccess_page:
        .space  4096

#if defined(HOSTSIM_NEXT_BUILD)
// Texts the next version adds ahead of the keys, so the keys move.
        .asciz  "txt.adv_range"
        .asciz  "txt.adv_consumption"
#endif

// The key texts: the only copy in the image. The HUD and the localisation
// reach them through these two symbols.
        .globl  hostsim_fuel_key
hostsim_fuel_key:
        .asciz  "txt.adv_fuel"
        .globl  hostsim_energy_key
hostsim_energy_key:
        .asciz  "txt.adv_energy"
