# Sourced by setup.sh and test.sh.
#
# i386_machine: prints the machine that a 32-bit x86 program is told it runs
# on, or nothing when such a program does not run here.  The kernel itself
# reports its own 64-bit machine (x86_64) to it; qemu's user-mode emulator a
# 32-bit one (i686).
i386_machine() {
    local probe
    probe=$(mktemp)
    if printf '%s\n' '#include <stdio.h>' '#include <sys/utsname.h>' \
        'int main(void) { struct utsname u; return uname(&u) != 0 || puts(u.machine) < 0; }' |
        gcc -m32 -x c - -o "$probe" 2>/dev/null; then
        "$probe" 2>/dev/null || true
    fi
    rm -f "$probe"
}
