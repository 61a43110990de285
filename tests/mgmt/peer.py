#!/usr/bin/python3
"""python3-protobuf as a peer of the terminal's codec.

peer.py encode        reads an envelope in text format on stdin, writes its
                      bytes to stdout.
peer.py fields FILE   reads the envelope in FILE and an expected text on stdin;
                      prints "same" when they hold the same fields, else both.
"""
import sys

from google.protobuf import text_format

import Tallow_pb2


def main():
    if sys.argv[1] == "encode":
        msg = text_format.Parse(sys.stdin.read(), Tallow_pb2.message_t())
        sys.stdout.buffer.write(msg.SerializeToString())
        return
    with open(sys.argv[2], "rb") as f:
        got = Tallow_pb2.message_t.FromString(f.read())
    want = text_format.Parse(sys.stdin.read(), Tallow_pb2.message_t())
    if got == want:
        print("same")
    else:
        print("decoded:\n" + text_format.MessageToString(got))
        print("expected:\n" + text_format.MessageToString(want))


main()
