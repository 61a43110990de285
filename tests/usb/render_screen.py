#!/usr/bin/env python3
"""Renders what the status port sent on an 80x24 terminal (pyte) and prints
the screen's 24 rows, then a last line "scrolled N" with how many times the
screen scrolled."""
import sys

import pyte


class Counting(pyte.Screen):
    scrolled = 0

    def index(self):
        if self.cursor.y == self.lines - 1:
            Counting.scrolled += 1
        super().index()


screen = Counting(80, 24)
stream = pyte.ByteStream(screen)
with open(sys.argv[1], "rb") as f:
    stream.feed(f.read())
for row in screen.display:
    print(row)
print("scrolled", Counting.scrolled)
