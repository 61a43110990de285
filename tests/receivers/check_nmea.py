#!/usr/bin/python3
"""Reads the receiver models' sentences with pynmea2, an NMEA parser of its
own: every checksum must hold, and the GGA, RMC and ZDA must carry the time,
date and position of the EXPECT line before them."""
import calendar
import datetime
import sys

import pynmea2


def main(path):
    expect = None
    checked = 0
    errors = []
    for raw in open(path, newline=""):
        line = raw.rstrip("\r\n")
        if not line:
            continue
        if line.startswith("EXPECT "):
            _, valid, lat, lon, unix = line.split()
            expect = (valid == "1", float(lat), float(lon), int(unix))
            continue
        if not raw.endswith("\r\n"):
            errors.append("no CR LF: %r" % raw)
        try:
            msg = pynmea2.parse(line, check=True)
        except pynmea2.ParseError as e:
            errors.append("%s: %s" % (line, e))
            continue
        checked += 1
        valid, lat, lon, unix = expect
        kind = getattr(msg, "sentence_type", "")
        when = None
        if kind == "RMC":
            if (msg.status == "A") != valid:
                errors.append("%s: status %s" % (line, msg.status))
            # Two digits of year: the century is the reader's guess.
            day = datetime.datetime.fromtimestamp(unix, datetime.timezone.utc)
            got = msg.datestamp
            if (got.year % 100, got.month, got.day) != (day.year % 100, day.month, day.day):
                errors.append("%s: date %s, not %s" % (line, got, day.date()))
        if kind == "ZDA":
            when = calendar.timegm(msg.datetime.timetuple())
        if kind == "GGA" and (int(msg.gps_qual) != 0) != valid:
            errors.append("%s: quality %s" % (line, msg.gps_qual))
        if kind in ("GGA", "RMC") and valid:
            if abs(msg.latitude - lat) > 2e-6 or abs(msg.longitude - lon) > 2e-6:
                errors.append("%s: at %f %f, not %f %f" % (line, msg.latitude, msg.longitude, lat, lon))
        if kind in ("GGA", "RMC", "ZDA"):
            t = msg.timestamp
            if (t.hour * 3600 + t.minute * 60 + t.second) != unix % 86400:
                errors.append("%s: time %s" % (line, t))
        if when is not None and when != unix:
            errors.append("%s: date and time %d, not %d" % (line, when, unix))
    for e in errors:
        print(e)
    print("checked %d sentences" % checked)
    return 1 if errors or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
