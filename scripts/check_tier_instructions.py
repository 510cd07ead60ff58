#!/usr/bin/env python3
"""Fails when a binary's own code uses an instruction beyond the processor tier it may run on.

Disassembles each binary given (objdump -d, names demangled) and checks every function by
its name: a function of the namespace vorpex::tier_avx512 may use anything; one of
vorpex::tier_avx2 anything but AVX-512; every other function only x86-64's baseline, since
it runs on any processor before and after the tier is chosen. Such a function with a wider
instruction is how one tier's copy of a shared inline function would reach the callers of
another (the linker keeps one copy of each name). The compiled loops' code is assembled at
run time, into data, and is not in the binaries.

Binaries need their full symbol tables (the build tree's, not a stripped installed copy,
where objdump names local functions after the nearest exported one). Given the object
files of the tiered sources as well, the check also finds a function that one of them
emits outside its tier's namespace, whichever copy the linker kept.

Usage: check_tier_instructions.py BINARY...; prints each offending function with its first
instruction beyond its tier, and exits 1 if there is any.
"""

import re
import subprocess
import sys

# Registers beyond SSE2's: the wider vectors, AVX-512's extra vector and mask registers.
WIDE_REGISTERS = re.compile(r"%ymm|%zmm|%k[0-7]\b|%xmm(1[6-9]|2[0-9]|3[01])\b")
AVX512_REGISTERS = re.compile(r"%zmm|%k[0-7]\b|%[xy]mm(1[6-9]|2[0-9]|3[01])\b|\{%k[0-7]\}")

# Instructions beyond the baseline that do not start with "v" (every VEX and EVEX
# encoding does): SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, LZCNT, BMI1, BMI2, ADX, MOVBE.
# tzcnt is absent: objdump shows GCC's "rep bsf" as tzcnt, the same bytes, which a
# processor without BMI1 runs as bsf, for the non-zero operands that the compiler emits
# it for.
BEYOND_BASELINE = set(
    """
    addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup fisttp
    pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw pshufb
    psignb psignw psignd
    blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb
    pblendw pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud pmaxuw
    pminsb pminsd pminud pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd
    pmovzxbq pmovzxwd pmovzxwq pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss
    pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq crc32 popcnt lzcnt
    andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx adcx adox movbe
    """.split()
)

# AVX-512 instructions that need no AVX-512 register to show (with EVEX on xmm0-15/ymm0-15).
AVX512_ONLY = re.compile(
    r"^v(pternlog|perm[it]2|cvtt?pd2u?qq|cvtu?qq2p|cvtt?sd2usi|cvtusi2|pmovu?s?[qdw][bwd]\b|pmovm2|pmov[bwdq]2m|"
    r"p?compress|p?expand|fixupimm|getexp|getmant|rndscale|reduce|range|scalef|rcp14|rsqrt14|pmullq|"
    r"pm(ax|in)[su]q|pabsq|psra[v]?q|pro[lr]|pconflict|plzcnt|dbpsadbw|align[dq]|shuf[if](32x4|64x2)|"
    r"insert[if](32x4|64x2|32x8|64x4)|extract[if](32x4|64x2|32x8|64x4)|broadcast[if](32x2|32x4|64x2|32x8|64x4)|"
    r"fpclass|pcmpu?[bwdq]\b|pcmp(eq|gt|ge|le|lt|neq|nlt|nle)u?[bwdq]\b.*%k)"
)

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(?:(?:rep[a-z]*|lock|notrack|bnd|data16|cs|ds|\{[a-z0-9]+\})\s+)*([a-z0-9.]+)\s*(.*)$")


def tier_of(function):
    """The tier whose instructions a function of this name may use."""
    if "vorpex::tier_avx512::" in function:
        return "avx512"
    if "vorpex::tier_avx2::" in function:
        return "avx2"
    return "baseline"


def beyond(tier, mnemonic, operands):
    """Whether the instruction needs more than the tier."""
    if tier == "avx512":
        return False
    if tier == "avx2":
        return bool(AVX512_REGISTERS.search(operands) or AVX512_ONLY.match(mnemonic + " " + operands))
    vex = mnemonic.startswith("v") and mnemonic not in ("verr", "verw")
    return vex or mnemonic in BEYOND_BASELINE or bool(WIDE_REGISTERS.search(operands))


def offenders(binary):
    """(function, tier, instruction) for each function of binary with an instruction beyond its tier."""
    disassembly = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", "-C", "-w", binary], capture_output=True, text=True, check=True
    ).stdout
    found = []
    function, tier, reported = None, "baseline", False
    for line in disassembly.splitlines():
        header = FUNCTION.match(line)
        if header:
            function, tier, reported = header.group(1), tier_of(header.group(1)), False
            continue
        instruction = INSTRUCTION.match(line)
        if function is None or reported or instruction is None:
            continue
        mnemonic, operands = instruction.groups()
        if beyond(tier, mnemonic, operands):
            found.append((function, tier, f"{mnemonic} {operands}".strip()))
            reported = True
    return found


def main(binaries):
    failed = False
    for binary in binaries:
        for function, tier, instruction in offenders(binary):
            print(f"{binary}: {function} ({tier}): {instruction}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
