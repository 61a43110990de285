#!/usr/bin/python3
"""python3-protobuf reads what the terminal sent in the management scenarios.

scenario_peer.py SIM FLASHFS SCENARIO_DIR WORK_DIR

Runs every mgmt_*.scn with terminal-sim (a NAME.user.cfg put on the flash
first), the world's management client writing each topic-247 envelope it
read as "HEX TEXT". Each envelope must decode with python3-protobuf from
proto/ to the same fields that the client (Debian's libprotobuf) printed.
"""
import glob
import os
import subprocess
import sys

from google.protobuf import text_format

import Tallow_pb2


def run(sim, flashfs, scn, work):
    name = os.path.basename(scn)[:-4]
    state = os.path.join(work, "state-" + name)
    capture = os.path.join(work, name + ".capture")
    subprocess.run(["rm", "-rf", state], check=True)
    if os.path.exists(capture):
        os.remove(capture)
    cfg = scn[:-4] + ".user.cfg"
    if os.path.exists(cfg):
        empty = os.path.join(work, "empty.scn")
        open(empty, "w").close()
        subprocess.run([sim, "--state", state, "--script", empty], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([flashfs, "--state", state, "put", cfg, "/user.cfg"], check=True)
    env = dict(os.environ, ORBITA_MGMT_CAPTURE=capture)
    r = subprocess.run([sim, "--state", state, "--script", scn], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        print(r.stdout.decode(errors="replace"))
        raise SystemExit(name + ": scenario failed")
    with open(capture) as f:
        return name, [line.rstrip("\n").split(" ", 1) for line in f]


def main():
    sim, flashfs, scn_dir, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    total = 0
    faults = []
    for scn in sorted(glob.glob(os.path.join(scn_dir, "mgmt_*.scn"))):
        name, lines = run(sim, flashfs, scn, work)
        if not lines:
            faults.append(name + ": no envelope captured")
        for hexed, text in lines:
            got = Tallow_pb2.message_t.FromString(bytes.fromhex(hexed))
            want = text_format.Parse(text, Tallow_pb2.message_t())
            total += 1
            if got != want or not got.WhichOneof("payload"):
                faults.append("%s: %s\n  python3-protobuf: %s\n  libprotobuf:      %s" % (
                    name, hexed, text_format.MessageToString(got, as_one_line=True), text))
    print("%d envelopes decoded" % total)
    if faults:
        print("\n".join(faults))
        raise SystemExit(1)


main()
