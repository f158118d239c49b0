#!/usr/bin/env python3
"""Baseline for the surface pattern benchmark: the focusing-pattern formulas
written with numpy (array variant) and with plain Python lists and math
(plain variant).

  surface_patterns_numpy.py patterns CONFIG.json [array|plain]
      prints the patterns of one configuration as JSON (for cross-checks);
  surface_patterns_numpy.py compare BENCH_BINARY
      runs the C++ benchmark program and times the same cases here, in the
      same run, and prints the time of each and the ratio Python / C++
      (numpy against the array variant, plain Python against the plain one).
"""
import json
import math
import subprocess
import sys
import timeit

import numpy as np

LIGHT_SPEED = 3e8


def r5(v):
    # Python's own round: it rounds the exact binary value to five decimals,
    # ties to even, as the formulas being compared do, at the cost of one
    # call (a decimal type gives the same values several times slower).
    return round(v, 5)


def read_inputs(cfg):
    wave_len = LIGHT_SPEED / cfg["freq_hz"]
    d_inc = cfg["incident"]["distance"]
    d_ref = cfg["reflection"]["distance"]
    dx, dy = cfg["element_spacing"]
    mn = cfg["module_mn"]
    rows, cols = cfg["antenna_size"]
    gap = cfg["edge_gap_size"]
    t_inc, p_inc = cfg["incident"]["angle"]
    t_ref, p_ref = cfg["reflection"]["angle"]
    return wave_len, d_inc, d_ref, dx, dy, mn, rows, cols, gap, t_inc, p_inc, t_ref, p_ref


def grid(rows, cols, dx, dy):
    x_shift = (cols - 1) / 2 * dx
    y_shift = (rows - 1) / 2 * dy
    pos = []
    for m in range(1, cols + 1):
        for n in range(1, rows + 1):
            pos.append((r5((m - 1) * dx - x_shift), r5((n - 1) * dy - y_shift), 0))
    return sorted(pos, key=lambda p: (-p[1], p[0]))


def focal(d, theta, phi):
    t, p = math.radians(theta), math.radians(phi)
    return (r5(d * math.sin(t) * math.cos(p)), r5(d * math.sin(t) * math.sin(p)), r5(d * math.cos(t)))


def calc_array(cfg):
    wave_len, d_inc, d_ref, dx, dy, mn, rows, cols, gap, t_inc, p_inc, t_ref, p_ref = read_inputs(cfg)
    sub = np.array(grid(rows, cols, dx, dy), dtype=float)
    h = (sub[:, 0].max() - sub[:, 0].min()) + (gap[0] + gap[1]) / 2
    v = (sub[:, 1].max() - sub[:, 1].min()) + (gap[2] + gap[3]) / 2
    ch, cv = (mn[0] - 1) / 2, (mn[1] - 1) / 2
    blocks = []
    for i in range(mn[1]):
        for j in range(mn[0]):
            blocks.append(sub + np.array([(j - ch) * h, (cv - i) * v, 0.0]))
    position = np.concatenate(blocks) * 0.001
    fi = np.array(focal(d_inc, t_inc, p_inc))
    fr = np.array(focal(d_ref, t_ref, p_ref))
    ph_i = np.sqrt(np.sum((fi - position) ** 2, axis=1)) / wave_len * 360
    ph_r = np.sqrt(np.sum((fr - position) ** 2, axis=1)) / wave_len * 360
    ph_i -= ph_i.max()
    ph_r -= ph_r.max()
    delay = np.mod(ph_i + ph_r, 360)
    state = ((delay > 90) & (delay <= 270)).astype(int)
    n = rows * cols
    return [state[k * n:(k + 1) * n].reshape(rows, cols).tolist() for k in range(mn[0] * mn[1])]


def calc_plain(cfg):
    wave_len, d_inc, d_ref, dx, dy, mn, rows, cols, gap, t_inc, p_inc, t_ref, p_ref = read_inputs(cfg)
    sub = grid(rows, cols, dx, dy)
    h = (cols - 1) * dx + r5((gap[0] + gap[1]) / 2)
    v = (rows - 1) * dy + r5((gap[2] + gap[3]) / 2)
    ch, cv = (mn[0] - 1) / 2, (mn[1] - 1) / 2
    position = []
    for i in range(mn[1]):
        for j in range(mn[0]):
            xo, yo = (j - ch) * h, (cv - i) * v
            for x, y, z in sub:
                position.append((r5((x + xo) * 0.001), r5((y + yo) * 0.001), r5(z * 0.001)))
    fi = focal(d_inc, t_inc, p_inc)
    fr = focal(d_ref, t_ref, p_ref)

    def dist(f, p):
        return math.sqrt(sum(r5(f[k] - p[k]) ** 2 for k in range(3)))

    ph_i = [dist(fi, p) / wave_len * 360 for p in position]
    ph_r = [dist(fr, p) / wave_len * 360 for p in position]
    mi, mr = max(ph_i), max(ph_r)
    state = []
    for a, b in zip(ph_i, ph_r):
        d = ((a - mi) + (b - mr)) % 360
        state.append(1 if 90 < d <= 270 else 0)
    n = rows * cols
    out = []
    for k in range(mn[0] * mn[1]):
        chunk = state[k * n:(k + 1) * n]
        out.append([chunk[r * cols:(r + 1) * cols] for r in range(rows)][::-1])
    return out


def bench_config(m, n):
    return {
        "freq_hz": 28e9, "element_spacing": [5.4, 5.4], "antenna_size": [32, 32], "module_mn": [m, n],
        "edge_gap_size": [49.8, 49.8, 49.73, 49.87],
        "incident": {"angle": [30, 20], "distance": 0.5}, "reflection": {"angle": [10, 45], "distance": 1.0},
    }


def seconds_per_call(fn, cfg):
    timer = timeit.Timer(lambda: fn(cfg))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number


def compare(binary):
    run = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True)
    cpp = {b["name"]: b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
           for b in json.loads(run.stdout)["benchmarks"]}
    print(f"{'case':<26}{'C++ s/call':>14}{'Python s/call':>16}{'Python/C++':>12}")
    for m, n in ((1, 1), (2, 3), (8, 8)):
        cfg = bench_config(m, n)
        for variant, fn, label in (("Array", calc_array, "numpy"), ("Plain", calc_plain, "plain python")):
            name = f"BM_Calc{variant}/{m}/{n}"
            if name not in cpp:
                continue
            py = seconds_per_call(fn, cfg)
            print(f"{name:<26}{cpp[name]:>14.3e}{py:>16.3e}{py / cpp[name]:>12.1f}  ({label})")


def main(argv):
    if len(argv) >= 3 and argv[1] == "patterns":
        with open(argv[2]) as f:
            cfg = json.load(f)
        fn = calc_plain if len(argv) > 3 and argv[3] == "plain" else calc_array
        print(json.dumps(fn(cfg)))
        return 0
    if len(argv) == 3 and argv[1] == "compare":
        compare(argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
