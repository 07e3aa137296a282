"""The About mascot's model (mascot-model.js): a budgie of voxels beside a speech bubble and a
page of transcript, built from a few solids so that the artwork is a program, not a binary.

    mascot_model.py OUT_FILE     (build_page.py calls render() itself)

Cells are one world unit; y is up and the ground is y = 0.
"""
import json
import sys

# Named colours; the rest of the 89 entries are a ramp, so the format's palette size holds.
COLOURS = {
    "plume": (108, 196, 245), "plume_dark": (62, 140, 200), "face": (246, 226, 92), "beak": (200, 90, 30),
    "eye": (16, 27, 51), "bar": (28, 40, 64), "cere": (70, 110, 210), "feet": (150, 140, 150),
    "paper": (250, 250, 246), "line": (150, 160, 180), "bubble": (255, 255, 255), "ink": (16, 27, 51),
    "ink2": (62, 140, 200), "wood": (170, 120, 80), "tail": (40, 90, 170), "cheek": (90, 60, 170),
}


def palette():
    pal = [(0, 0, 0)] + list(COLOURS.values())
    while len(pal) < 89:
        k = len(pal) / 89
        pal.append((round(60 + 180 * k), round(90 + 120 * k), round(140 + 100 * k)))
    return [list(c) for c in pal]


INDEX = {name: i + 1 for i, name in enumerate(COLOURS)}


class Grid:
    def __init__(self, o, d):
        self.o, self.d = o, d
        self.cells = bytearray(d[0] * d[1] * d[2])

    def put(self, x, y, z, colour):
        """Sets the cell at world (x, y, z), when it lies in the grid."""
        gx, gy, gz = x - self.o[0], y - self.o[1], z - self.o[2]
        if 0 <= gx < self.d[0] and 0 <= gy < self.d[1] and 0 <= gz < self.d[2]:
            self.cells[gx * self.d[1] * self.d[2] + gy * self.d[2] + gz] = INDEX[colour]

    def fill(self, test, colour):
        for gx in range(self.d[0]):
            for gy in range(self.d[1]):
                for gz in range(self.d[2]):
                    x, y, z = gx + self.o[0] + 0.5, gy + self.o[1] + 0.5, gz + self.o[2] + 0.5
                    if test(x, y, z):
                        self.cells[gx * self.d[1] * self.d[2] + gy * self.d[2] + gz] = INDEX[colour]

    def runs(self):
        out, i, n = [], 0, len(self.cells)
        while i < n:
            j = i
            while j < n and self.cells[j] == self.cells[i]:
                j += 1
            out += [j - i, self.cells[i]]
            i = j
        return out

    def chunk(self):
        return {"o": self.o, "d": self.d, "runs": self.runs()}


def ellipsoid(cx, cy, cz, rx, ry, rz):
    return lambda x, y, z: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 + ((z - cz) / rz) ** 2 <= 1


def box(x0, y0, z0, x1, y1, z1):
    return lambda x, y, z: x0 <= x < x1 and y0 <= y < y1 and z0 <= z < z1


def bird():
    g = Grid([-22, 0, -18], [44, 58, 36])
    g.fill(box(-8, 0, -4, 8, 4, 4), "wood")                       # the perch under the feet
    g.fill(box(-6, 4, -3, -2, 8, 3), "feet")
    g.fill(box(2, 4, -3, 6, 8, 3), "feet")
    g.fill(ellipsoid(0, 12, -11, 4, 10, 6), "tail")               # the long tail, down and back
    g.fill(ellipsoid(0, 22, 0, 13, 16, 12), "plume")               # body
    g.fill(ellipsoid(0, 16, 3, 9, 9, 9), "plume_dark")             # belly shade
    g.fill(ellipsoid(0, 39, 1, 11, 11, 11), "face")                # head
    g.fill(lambda x, y, z: ellipsoid(0, 39, 1, 11, 11, 11)(x, y, z) and (y > 43 or z < -2)
           and int(y) % 3 == 0, "bar")                             # barring on the crown and nape
    for side in (-1, 1):
        g.fill(ellipsoid(13 * side, 24, -2, 4, 12, 9), "plume_dark")  # wings
        g.fill(lambda x, y, z, s=side: ellipsoid(13 * s, 24, -2, 4, 12, 9)(x, y, z) and int(y) % 4 == 0, "bar")
        g.fill(ellipsoid(8 * side, 36, 9, 2.2, 2.2, 2.2), "cheek")
        g.fill(ellipsoid(6 * side, 42, 9, 2, 2.5, 2), "eye")
    g.fill(ellipsoid(0, 38, 12.5, 3, 4, 3), "beak")
    g.fill(ellipsoid(0, 42.5, 11, 2.5, 1.5, 1.5), "cere")
    return g


def props():
    g = Grid([24, 0, -20], [40, 52, 6])
    g.fill(lambda x, y, z: 26 <= x < 60 and 0 <= y < 46 and -16 <= z < -14 + (0 if y > 2 else 4), "paper")
    for row in range(6):
        y = 38 - row * 6
        g.fill(box(30, y, -14, 56 - (row % 3) * 6, y + 2, -13), "line")
    return g


BARS = 11


def bubble():
    g = Grid([16, 50, -4], [48, 30, 8])
    g.fill(lambda x, y, z: 20 <= x < 62 and 58 <= y < 78 and -2 <= z < 2
           and not ((x < 22 or x >= 60) and (y < 60 or y >= 76)), "bubble")
    g.fill(lambda x, y, z: 20 <= x < 28 and 50 + (x - 20) <= y < 58 and -2 <= z < 2, "bubble")  # the tail
    return g


def render():
    data = {
        "palette": palette(),
        "chunks": {"bird": bird().chunk(), "props": props().chunk(), "bubble": bubble().chunk()},
        "bars": {"x0": [25 + 3 * i for i in range(BARS)], "w": 2, "yc": 68, "z0": -3, "z1": 3,
                 "colors": [INDEX["ink"] if i % 2 else INDEX["ink2"] for i in range(BARS)],
                 "base": [4, 6, 9, 12, 8, 14, 10, 7, 11, 6, 4]},
        "pivot": [16, 36, -2],
        "rxz": 58,
        "ground": [12, -2, 48, 30],
    }
    return ("// Generated when the page is built: the About mascot's model.\n"
            "var MASCOT = " + json.dumps(data, separators=(",", ":")) + ";\n").encode("utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(render())
