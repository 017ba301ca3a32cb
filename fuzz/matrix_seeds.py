#!/usr/bin/env python3
"""Writes fuzz/corpus/matrix_calc/: the matrix_calc fuzzer's seeds, in the byte form that
fuzz/matrix_calc_input.cpp reads, for the matrices the examples make: the objects as the
examples set them, their flock matrices into the render object. Keep the tables below in step
with that file when it changes, then run this again. FLOCK_ATTRS copies the matrix objects'
attribute table (plugins/common/param_faces.hpp); a regression test fails when they part."""
import math
import os
import struct

CLASSES = ["jit.flock3d", "jit.flock2d", "kelp.jit.flockrender"]
FLOCK_ATTRS = ["mode", "number", "neighbors", "flyrect", "minspeed", "maxspeed", "center",
               "attract", "match", "avoid", "repel", "edgedist", "speed", "inertia", "accel",
               "prefdist", "centerPt", "attractpt", "set_pos", "set_dir", "set_speed",
               "set_speedinv", "set"]
RENDER_ATTRS = ["scale", "normalize"]
NUMBERS = [0.0, -0.0, 1.0, -1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 9.0, 12.0, 100.0, 0.5, 0.25,
           1e-6, -5.0, 1e300, -1e300, 2147483647.0, -2147483648.0, 4294967296.0, 1e19, -1e19,
           math.inf, -math.inf, math.nan]
TYPES = ["float32", "float32", "float32", "char", "long", "float64", "float16", None]
DIM_COUNTS = [1, 2, 2, 2, 3, 0, -1, 32, 33]
DIMS = [0, 1, 2, 3, 4, 5, 7, 12, 13, -1, 100, 1000, 65536, 2147483647]
PLANES = [1, 2, 3, 4, 5, 6, 9, 0, -1, 32, 33]
CELL_VALUES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e38, -1e38, 3.4e38, 1e-45, 0.2, -0.25,
               math.inf, -math.inf, math.nan]
ELEMENT = {"char": 1, "long": 4, "float32": 4, "float64": 8}


class Writer:
    def __init__(self):
        self.bytes = bytearray()

    def pick(self, index, n):
        assert 0 <= index < n <= 256
        self.bytes.append(index)

    def word(self, value):
        self.bytes += struct.pack("<I", value)

    def range(self, value, lo, hi):
        assert lo <= value <= hi
        self.word(value - lo)

    def attr(self, names, name, values):
        self.pick(names.index(name), len(names))
        self.pick(len(values), 8)
        for v in values:
            if isinstance(v, int):
                self.pick(0, 6)
                self.range(v, -4, 40)
            elif v in NUMBERS:
                self.pick(4, 6)
                self.pick(NUMBERS.index(v), len(NUMBERS))
            else:
                self.pick(2, 6)
                self.bytes += struct.pack("<d", v)

    def attrs(self, render, settings):
        self.pick(len(settings), 6)
        for name, values in settings:
            self.attr(RENDER_ATTRS if render else FLOCK_ATTRS, name, values)
        if not render:
            self.pick(1, 8)  # no init or reset

    # A packed matrix of TYPE, PLANES planes and DIMS, its cells from CELLS (repeated).
    def matrix(self, type_, planes, dims, cells=(0.5,)):
        self.pick(6, 10)
        self.pick(TYPES.index(type_), len(TYPES))
        self.pick(1, 4)
        self.pick(DIM_COUNTS.index(len(dims)), len(DIM_COUNTS))
        for d in dims:
            self.pick(1, 3)
            self.pick(DIMS.index(d), len(DIMS))
        self.pick(1, 4)
        self.pick(PLANES.index(planes), len(PLANES))
        for _ in dims:
            self.pick(1, 2)  # no stride of its own
        self.pick(1, 4)  # cells from the table
        count = ELEMENT[type_] * planes * math.prod(dims) // 4
        for i in range(count):
            self.pick(CELL_VALUES.index(cells[i % len(cells)]), len(CELL_VALUES))
        self.range(0, -1, 2)  # unlocked

    def list(self, usual, matrices):
        if len(matrices) == usual:
            self.pick(1, 4)
        else:
            self.pick(0, 4)
            self.pick(len(matrices), 5)
        for m in matrices:
            self.matrix(*m)


def flock(cls, settings, outputs):
    w = Writer()
    w.pick(CLASSES.index(cls), len(CLASSES))
    w.attrs(False, settings)
    w.pick(len(outputs) - 1, 6)
    for out in outputs:
        w.pick(1, 3)  # no attributes between calls
        w.list(0, [])
        w.list(1, [out])
    return w.bytes


def render(settings, flock_matrix):
    w = Writer()
    w.pick(CLASSES.index("kelp.jit.flockrender"), len(CLASSES))
    w.attrs(True, settings)
    w.pick(0, 6)
    w.list(1, [flock_matrix])
    w.list(2, [("char", 1, [1, 1]), ("char", 1, [1, 1])])
    return w.bytes


# The adornment's first output matrix, as the host makes it: 1 x 1, one char plane.
NEW_OUTPUT = ("char", 1, [1, 1])
MOVES = (0.5, -0.25, 0.2, 0.0, 1.0, -1.0)
SEEDS = {
    "jit.flock3d-new": flock("jit.flock3d", [], [NEW_OUTPUT, NEW_OUTPUT]),
    "jit.flock2d-mode1": flock("jit.flock2d", [("number", [6]), ("mode", [1])],
                               [NEW_OUTPUT, NEW_OUTPUT]),
    "jit.flock3d-mode2": flock("jit.flock3d", [("number", [7]), ("mode", [2]),
                                               ("flyrect", [-2, 2, 1, -1, 0.5, -0.5])],
                               [NEW_OUTPUT, ("float32", 9, [7, 1])]),
    "render-flock3d": render([], ("float32", 3, [12, 1], MOVES)),
    "render-trails": render([("scale", [0.2, 0.5]), ("normalize", [1])],
                            ("float32", 6, [4, 1], MOVES)),
    "render-planar": render([], ("float32", 4, [5, 1], MOVES)),
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "matrix_calc")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
