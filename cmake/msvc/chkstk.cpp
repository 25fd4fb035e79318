// The stack probe that clang calls in Microsoft's 32-bit ABI before a frame
// of more than a page, with the frame's size in EAX: it touches each page
// from the current one down, so the stack's guard page moves along, then
// lowers ESP by EAX itself and returns. _alloca_probe is the same routine
// under its other name. An object of its own in msvcrt.lib: linked only
// where a frame needs it, into programs and DLLs alike.
asm(R"(
    .text
    .globl __chkstk
    .globl __alloca_probe
    .def __chkstk; .scl 2; .type 32; .endef
    .def __alloca_probe; .scl 2; .type 32; .endef
__chkstk:
__alloca_probe:
    pushl %ecx
    leal 4(%esp), %ecx          # the caller's ESP, less the return address slot
    subl %eax, %ecx             # the new top of the stack
    movl %esp, %eax
    andl $-4096, %eax           # the page ESP is in, touched already
1:  cmpl %eax, %ecx
    jae 2f
    subl $4096, %eax
    testl %eax, (%eax)          # touch the next page down
    jmp 1b
2:  movl %ecx, %eax
    popl %ecx
    xchgl %eax, %esp            # EAX: where the return address is
    movl (%eax), %eax
    movl %eax, (%esp)
    ret
)");
