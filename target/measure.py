#!/usr/bin/env python3
"""Links the MCU build of the firmware and writes its size report.

The platform (kernel, HAL, file system) is host code in this repository and is
not built for the target: every symbol the firmware, its dependencies and the
C library leave undefined must be declared by a platform header, and gets a
two-byte stub so that the image links. The image then holds the firmware,
json-c, nanopb, zlib, mbed TLS and newlib-nano as the linker keeps them
(--gc-sections), without the platform's own code.

Exits non-zero when a budget is exceeded or a symbol is missing that no
platform header declares.
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

TEXT_BUDGET = 1024 * 1024
RAM_BUDGET = 200 * 1024


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def read_inputs(path):
    parts = collections.defaultdict(list)
    key = None
    for line in open(path):
        line = line.strip()
        if re.fullmatch(r"\[\w+\]", line):
            key = line[1:-1]
        elif line:
            parts[key].extend(x for x in line.split(";") if x)
    return parts["objects"], parts["libs"], parts["flags"]


def tool(cxx, name):
    return cxx[: -len("g++")] + name if cxx.endswith("g++") else name


def platform_names(root):
    words = set()
    for sub in ("rtos", "hal", "lfs", "usb", "ble"):
        inc = os.path.join(root, "platform", sub, "include")
        for f in os.listdir(inc):
            if f.endswith(".h"):
                words.update(re.findall(r"[A-Za-z_]\w*", open(os.path.join(inc, f)).read()))
    return words


def declared_by(demangled, known):
    """True when the outermost qualifier (namespace, class) or the name itself is a platform word."""
    name = re.sub(r"<[^<>]*>", "", demangled.split("(")[0])
    parts = [p for p in re.split(r"::|\s", name) if p]
    return bool(parts) and (parts[0] in known or parts[-1] in known)


def link(args, objs, libs, flags, extra, out, mapfile=None):
    cmd = [args.cxx, *flags, "-Wl,-u,_printf_float", *objs, "-Wl,--start-group", *libs,
           "-Wl,--end-group", *extra, "-o", out]
    if mapfile:
        cmd.append("-Wl,-Map=" + mapfile)
    return subprocess.run(cmd, capture_output=True, text=True)


def make_stubs(args, objs, libs, flags):
    probe = os.path.join(args.build, "probe.elf")
    r = link(args, objs, libs, flags, ["-Wl,--warn-unresolved-symbols", "-Wl,--no-demangle"], probe)
    if r.returncode != 0:
        sys.exit("target link failed:\n" + r.stderr)
    missing = sorted(set(re.findall(r"undefined reference to `([^']+)'", r.stderr)))
    demangled = run([tool(args.cxx, "c++filt")], input="\n".join(missing)).splitlines() if missing else []
    known = platform_names(args.root)
    foreign = [d for d in demangled if not declared_by(d, known)]
    if foreign:
        sys.exit("target link: undefined outside the platform API:\n  " + "\n  ".join(foreign))
    asm = [".syntax unified", ".thumb"]
    for i, sym in enumerate(missing):
        asm += [f'.section .text.platform_stub{i},"ax",%progbits', f".global {sym}",
                f".type {sym}, %function", ".thumb_func", f"{sym}:", "bx lr"]
    src = os.path.join(args.build, "platform-stubs.s")
    with open(src, "w") as f:
        f.write("\n".join(asm) + "\n")
    obj = src[:-2] + ".o"
    run([args.cxx, *[x for x in flags if x.startswith("-m")], "-c", "-x", "assembler", src, "-o", obj])
    return obj, demangled


def module_of(path):
    m = re.search(r"/fw/([^/]+)/", path)
    if m:
        return "firmware/" + m.group(1)
    for key, name in (("dep_jsonc", "json-c"), ("dep_nanopb", "nanopb"), ("dep_zlib", "zlib"),
                      ("dep_mbedcrypto", "mbed TLS"), ("proto_gen", "proto (generated)"),
                      ("platform-stubs", "platform stubs")):
        if key in path:
            return name
    for pattern, name in ((r"/libc_nano\.a|/libg_nano\.a|/libc\.a", "newlib-nano (libc)"),
                          (r"/libm\.a", "newlib (libm)"), (r"/libgcc\.a", "libgcc"),
                          (r"/lib(stdc\+\+|supc\+\+)", "libstdc++"), (r"/libnosys\.a", "nosys calls"),
                          (r"/crt[^/]*\.o", "start-up (crt)")):
        if re.search(pattern, path):
            return name
    return "runtime (other)"


def section_kinds(readelf, elf):
    kinds = {}
    for line in run([readelf, "-SW", elf]).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+([A-Z]*)", line)
        if not m or "A" not in m.group(3):
            continue
        name, typ, fl = m.groups()
        kinds[name] = "bss" if typ == "NOBITS" else ("data" if "W" in fl else "text")
    return kinds


def parse_map(mapfile, kinds):
    """(module, kind) -> bytes, and address ranges -> module."""
    sizes = collections.Counter()
    ranges = []
    out_sec = None
    pending = None
    started = False
    for line in open(mapfile):
        line = line.rstrip("\n")
        if not started:
            started = line.startswith("Linker script and memory map")
            continue
        m = re.match(r"^(\.[^\s]+|[A-Za-z_][^\s]*)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?", line)
        if m and not line.startswith(" "):
            out_sec = m.group(1)
            pending = None
            continue
        m = re.match(r"^ (\S+)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and (m.group(1) or pending):
            name = m.group(1) or pending
            pending = None
            addr, size, path = int(m.group(2), 16), int(m.group(3), 16), m.group(4)
            kind = kinds.get(out_sec)
            if size == 0 or kind is None or name == "*fill*":
                continue
            mod = module_of(path)
            sizes[(mod, kind)] += size
            ranges.append((addr, addr + size, mod, kind))
        else:
            pending = None
    ranges.sort()
    return sizes, ranges


def largest_objects(nm, elf, ranges, count):
    starts = [r[0] for r in ranges]
    rows = []
    for line in run([nm, "-S", "-C", "--size-sort", elf]).splitlines():
        parts = line.split(None, 3)
        if len(parts) != 4 or parts[2] not in "bBdD":
            continue
        addr, size = int(parts[0], 16), int(parts[1], 16)
        i = bisect.bisect_right(starts, addr) - 1
        mod = ranges[i][2] if i >= 0 and addr < ranges[i][1] else "?"
        rows.append((size, parts[3], mod, "bss" if parts[2] in "bB" else "data"))
    rows.sort(reverse=True)
    return rows[:count]


# ---- stack use per task, from the compiler's call graphs ----

def read_callgraphs(build):
    frames, edges, indirect = {}, collections.defaultdict(set), set()
    for d, _, files in os.walk(build):
        for f in files:
            if not f.endswith(".ci"):
                continue
            for line in open(os.path.join(d, f), errors="replace"):
                m = re.match(r'node: \{ title: "([^"]+)" label: "([^"]*)"', line)
                if m:
                    b = re.search(r"\\n(\d+) bytes \((\w+)", m.group(2))
                    if b:
                        frames[m.group(1)] = (int(b.group(1)), b.group(2))
                    continue
                m = re.match(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', line)
                if m:
                    if m.group(2) == "__indirect_call":
                        indirect.add(m.group(1))
                    else:
                        edges[m.group(1)].add(m.group(2))
    return frames, edges, indirect


def binary_frames(objdump, elf):
    """Frame and direct callees of every function in the image, read from its
    prologue and its bl / tail-branch targets (for code without call graphs:
    newlib, libgcc, libstdc++)."""
    funcs, cur, prologue = {}, None, 0
    for line in run([objdump, "-d", "--no-show-raw-insn", elf]).splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            cur = m.group(1)
            funcs[cur] = [0, set(), False]
            prologue = 0
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if not m or cur is None:
            continue
        op, rest = m.groups()
        prologue += 1
        if prologue <= 8:
            regs = re.search(r"\{([^}]*)\}", rest)
            if op in ("push", "push.w") or (op == "stmdb" and rest.startswith("sp!")):
                funcs[cur][0] += 4 * reg_count(regs.group(1)) if regs else 0
            elif op in ("vpush", "vstmdb") and regs:
                n = reg_count(regs.group(1))
                funcs[cur][0] += n * (8 if regs.group(1).lstrip().startswith("d") else 4)
            elif op in ("sub", "sub.w", "subw") and rest.startswith("sp, "):
                k = re.search(r"#(\d+)", rest)
                if k:
                    funcs[cur][0] += int(k.group(1))
                else:
                    funcs[cur][2] = True  # a frame sized at run time
        t = re.match(r"[0-9a-f]+ <([^>+]+)>$", rest)
        if t and (op in ("bl", "blx") or (op in ("b", "b.w") and t.group(1) != cur)):
            funcs[cur][1].add(t.group(1))
    return funcs


def reg_count(text):
    n = 0
    for part in text.split(","):
        part = part.strip()
        r = re.fullmatch(r"[a-z]+(\d+)-[a-z]+(\d+)", part)
        n += int(r.group(2)) - int(r.group(1)) + 1 if r else (1 if part else 0)
    return n


def worst_path(entry, frames, edges, indirect, binary, stubs):
    """Deepest static chain from entry; notes what it could not count."""
    memo, notes = {}, {"recursion": set(), "indirect": False, "outside": set(), "dynamic": False}

    def visit(fn, stack):
        if fn in memo:
            return memo[fn]
        if fn in stack:
            notes["recursion"].add(fn.split(":")[-1])
            return 0
        if fn not in frames:
            # A callee in a static function's file is titled "file:name".
            local = [k for k in frames if k.endswith(":" + fn)]
            if len(local) == 1:
                return visit(local[0], stack)
            if fn in stubs or fn not in binary:
                notes["outside"].add(fn)
                return 0
            own, callees, dyn = binary[fn]
            notes["dynamic"] |= dyn
            stack.add(fn)
            deepest = max((visit(c, stack) for c in callees), default=0)
            stack.discard(fn)
            memo[fn] = own + deepest
            return memo[fn]
        own, how = frames[fn]
        if how != "static":
            notes["dynamic"] = True
        if fn in indirect:
            notes["indirect"] = True
        stack.add(fn)
        deepest = max((visit(c, stack) for c in edges.get(fn, ())), default=0)
        stack.discard(fn)
        memo[fn] = own + deepest
        return memo[fn]

    return visit(entry, set()), notes


def task_table(root):
    text = open(os.path.join(root, "firmware", "core", "task-map.h")).read()
    return re.findall(r'\.name\s*=\s*"([^"]+)",\s*\.entry\s*=\s*(\w+),\s*\.stackBytes\s*=\s*(\d+)', text)


def mangled_entry(name):
    return f"_Z{len(name)}{name}Pv"


def struct_sizes(args, flags):
    """name -> (target bytes, host bytes) for the structures in struct-sizes.cpp."""
    src = os.path.join(args.root, "target", "struct-sizes.cpp")
    jsonc = [d for d in os.listdir(os.path.join(args.root, "build-target", "src"))
             if d.startswith("json-c-") and os.path.isdir(os.path.join(args.root, "build-target", "src", d))]
    inc = ["-I" + os.path.join(args.root, p) for p in
           ("firmware", "platform/rtos/include", "platform/hal/include", "platform/lfs/include",
            "platform/usb/include")]
    inc.append("-I" + os.path.join(args.root, "build-target", "src", jsonc[0]))
    builds = {
        "target": [args.cxx, "-std=c++20", *[x for x in flags if x.startswith("-m")],
                   "-isystem", os.path.join(args.build, "include"),
                   "-I" + os.path.join(args.root, "target", "deps", "json-c")],
        "host": ["c++", "-std=c++20", "-I/usr/include/json-c"],
    }
    found = collections.defaultdict(dict)
    for where, cmd in builds.items():
        asm = subprocess.run([*cmd, *inc, "-O1", "-S", "-o", "-", src], capture_output=True, text=True)
        if asm.returncode != 0:
            sys.exit(f"struct sizes ({where}):\n" + asm.stderr)
        for name, n in re.findall(r"^size_(\w+):\s*\n\s*\.(?:word|long)\s+(\d+)", asm.stdout, re.M):
            found[name][where] = int(n)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    objs, libs, flags = read_inputs(args.inputs)

    stub_obj, stubbed = make_stubs(args, objs, libs, flags)
    elf = os.path.join(args.build, "firmware.elf")
    mapfile = os.path.join(args.build, "firmware.map")
    r = link(args, objs + [stub_obj], libs, flags, [], elf, mapfile)
    if r.returncode != 0:
        sys.exit("target link failed:\n" + r.stderr)

    size_line = run([tool(args.cxx, "size"), "-B", elf]).splitlines()[1].split()
    text, data, bss = (int(x) for x in size_line[:3])
    kinds = section_kinds(tool(args.cxx, "readelf"), elf)
    sizes, ranges = parse_map(mapfile, kinds)
    subs = [d for d in os.listdir(os.path.join(args.root, "firmware"))
            if os.path.isfile(os.path.join(args.root, "firmware", d, "CMakeLists.txt"))]
    always = ["firmware/" + d for d in subs] + ["json-c", "nanopb", "zlib", "mbed TLS", "proto (generated)"]
    modules = sorted({m for m, _ in sizes} | set(always),
                     key=lambda m: (not m.startswith("firmware/"), m not in always, m))

    lines = [f"text {text}", f"data {data}", f"bss {bss}", ""]
    lines.append("Image: the firmware with its dependencies and newlib-nano, linked with "
                 f"--gc-sections against stubs of {len(stubbed)} platform calls (platform not included).")
    lines.append(f"Budgets: text {text} of {TEXT_BUDGET} ({100 * text / TEXT_BUDGET:.1f}%), "
                 f"static RAM (data+bss) {data + bss} of {RAM_BUDGET} ({100 * (data + bss) / RAM_BUDGET:.1f}%)")
    lines += ["", f"{'module':<24}{'text':>9}{'data':>9}{'bss':>9}"]
    tot = collections.Counter()
    for m in modules:
        row = [sizes[(m, k)] for k in ("text", "data", "bss")]
        for k, v in zip(("text", "data", "bss"), row):
            tot[k] += v
        lines.append(f"{m:<24}{row[0]:>9}{row[1]:>9}{row[2]:>9}")
    other = [text - tot["text"], data - tot["data"], bss - tot["bss"]]
    lines.append(f"{'(merged strings, fill)':<24}{other[0]:>9}{other[1]:>9}{other[2]:>9}")
    lines.append(f"{'total':<24}{text:>9}{data:>9}{bss:>9}")

    lines += ["", "Largest static objects (RAM):", f"{'bytes':>8}  {'kind':<5} {'module':<22} object"]
    for size, name, mod, kind in largest_objects(tool(args.cxx, "nm"), elf, ranges, 15):
        lines.append(f"{size:>8}  {kind:<5} {mod:<22} {name}")

    lines += ["", "Structure sizes (bytes) where heap charges depend on them:",
              f"{'structure':<22}{'MCU':>6}{'host':>6}"]
    for name, where in struct_sizes(args, flags).items():
        lines.append(f"{name:<22}{where.get('target', 0):>6}{where.get('host', 0):>6}")

    frames, edges, indirect = read_callgraphs(args.build)
    binary = binary_frames(tool(args.cxx, "objdump"), elf)
    stub_names = set(open(os.path.join(args.build, "platform-stubs.s")).read().split(".global ")[1:])
    stub_names = {n.split("\n")[0] for n in stub_names}
    lines += ["", "Stack use per task (bytes): the deepest static call chain from the entry, from the",
              "compiler's call graphs (firmware, dependencies) and the image's prologues (C library).",
              "Not counted: the platform's own frames (kernel, HAL), the context saved on a switch,",
              "calls through pointers (noted), repeated rounds of recursion (noted).",
              f"{'task':<22}{'entry':<28}{'worst':>7}{'stack':>7}  notes"]
    over = []
    for name, entry, stack in task_table(args.root):
        worst, notes = worst_path(mangled_entry(entry), frames, edges, indirect, binary, stub_names)
        flags_txt = [k for k in ("indirect", "dynamic") if notes[k]]
        if notes["recursion"]:
            flags_txt.append("recursion in " + " ".join(sorted(notes["recursion"])))
        if notes["outside"]:
            flags_txt.append(f"{len(notes['outside'])} platform calls")
        lines.append(f"{name:<22}{entry:<28}{worst:>7}{stack:>7}  {', '.join(flags_txt)}")
        if worst > int(stack):
            over.append(name)

    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[:3]))
    failed = []
    if text > TEXT_BUDGET:
        failed.append(f"text {text} over {TEXT_BUDGET}")
    if data + bss > RAM_BUDGET:
        failed.append(f"static RAM {data + bss} over {RAM_BUDGET}")
    for t in over:
        failed.append(f"task {t}: stack use over its stack size")
    if failed:
        # size.txt stays for reading; without the image the next build measures again.
        os.remove(elf)
        sys.exit("target budgets exceeded: " + "; ".join(failed) + f" (see {args.out})")


if __name__ == "__main__":
    main()
