#!/usr/bin/env python3
"""Straightforward reading of a calibration CSV into nested dictionaries with
the csv module: the baseline the C++ parser is compared with.
Usage: cali_baseline.py FILE BOARDS CHIPS CHANNELS -> prints seconds and peak KiB."""
import csv
import resource
import sys
import time


def upd(d, k, v):
    if k not in d or d[k] is None:
        d[k] = v
    elif isinstance(v, dict):
        d[k].update(v)
    else:
        raise ValueError(k)


def parse(path, nb, nc, nk):
    t = {}
    with open(path, newline="") as f:
        for row in csv.reader((line.replace("\0", "") for line in f)):
            if not row:
                continue
            k = row[0]
            if k in ("VER", "REALVER", "SN", "FCENTER"):
                upd(t, k, row[1])
            elif k == "DR":
                upd(t, "DR", {})
                upd(t["DR"], "RX", [float(row[1]), float(row[2])])
                upd(t["DR"], "TX", [float(row[3]), float(row[4])])
            elif k in ("OFFSET_TX", "OFFSET_RX"):
                m = k.split("_")[1]
                i = 1
                for b in range(1, nb + 1):
                    upd(t, "BOARD_%d" % b, {})
                    upd(t["BOARD_%d" % b], m, {})
                    for c in range(1, nc + 1):
                        mm = t["BOARD_%d" % b][m]
                        upd(mm, "OFFSET_CHIP_%d" % c, {})
                        for ch in range(1, nk + 1):
                            upd(mm["OFFSET_CHIP_%d" % c], "CHANNEL_%d" % ch, int(row[i]))
                            i += 1
            elif k in ("COMDR", "ELEDR"):
                b = "BOARD_" + row[3]
                upd(t, b, {})
                upd(t[b], row[1], {})
                upd(t[b][row[1]], k, [float(x) for x in row[5:] if x != ""])
            elif k == "TEMPADC":
                for m in ("TX", "RX"):
                    upd(t["BOARD_" + row[2]][m], "TEMPADC", row[4])
            elif k == "TC":
                upd(t["BOARD_" + row[2]]["TX"], "TC", [row[4], row[5]])
                upd(t["BOARD_" + row[2]]["RX"], "TC", [row[6], row[7]])
            elif k == "COMSTEPDR":
                mm = t["BOARD_" + row[3]][row[1]]
                upd(mm, "COMSTEPDR", {})
                upd(mm["COMSTEPDR"], "COM_" + row[6], [row[8], row[10]])
            elif k == "DATA":
                key = "%s_%d_%d" % (row[7], int(float(row[10]) * 10), int(row[12]))
                vals = [int(row[16]), int(row[17]), float(row[19]), float(row[20])]
                mm = t["BOARD_" + row[3]][row[1]]
                upd(mm, "DATA_CHIP_" + row[5], {})
                upd(mm["DATA_CHIP_" + row[5]], "COM_" + row[14], {})
                mm["DATA_CHIP_" + row[5]]["COM_" + row[14]][key] = vals
    return t


if __name__ == "__main__":
    path, nb, nc, nk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    t0 = time.perf_counter()
    parse(path, nb, nc, nk)
    dt = time.perf_counter() - t0
    print("%.6f %d" % (dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
