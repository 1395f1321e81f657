#!/usr/bin/python3
"""The tiles of a grid whose inside meets a shape's inside, counted with shapely.

    shape_cover.py SHAPE.geojson Z1 Z2 [--tiles] [--lines [--within D]] [--grid crs84]

SHAPE.geojson: a FeatureCollection in degrees. Polygons count as they are; with --lines, the
shape is the union of its LineStrings and the tiles are those the lines cross (a line has no
inside: a tile counts when the line meets it anywhere, or with --within when it lies within D
degrees of the lines). Prints "zoom Z: N" per zoom level,
with --tiles also "z/x/y" for every tile. Tile boxes come from the grid's own definition,
written out here: columns from 180 W, XYZ rows from 85.0511 N; with --grid crs84 those of
OGC's WorldCRS84Quad (2^(z+1) columns and 2^z rows of 180 / 2^z degrees from 180 W, 90 N).
"""
import json
import math
import sys

from shapely.geometry import box, shape
from shapely.ops import unary_union
from shapely.prepared import prep


def lon(x, n):
    return x / n * 360.0 - 180.0


def lat(y, n):
    return math.degrees(math.atan(math.sinh(math.pi * (1.0 - 2.0 * y / n))))


def geo_lat(y, n):
    return 90.0 - y * 180.0 / n


def main():
    path, z1, z2 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    tiles = "--tiles" in sys.argv
    lines = "--lines" in sys.argv
    within = float(sys.argv[sys.argv.index("--within") + 1]) if "--within" in sys.argv else 0.0
    crs84 = "--grid" in sys.argv and sys.argv[sys.argv.index("--grid") + 1] == "crs84"
    row_lat = geo_lat if crs84 else lat
    with open(path) as f:
        features = json.load(f)["features"]
    kinds = ("LineString", "MultiLineString") if lines else ("Polygon", "MultiPolygon")
    geom = unary_union([shape(f["geometry"]) for f in features if f["geometry"]["type"] in kinds])
    west, south, east, north = geom.bounds
    west, south, east, north = west - within, south - within, east + within, north + within
    prepared = prep(geom)
    for z in range(z1, z2 + 1):
        n = 2 ** z
        columns = 2 * n if crs84 else n
        x1 = max(0, int(math.floor((west + 180.0) / 360.0 * columns)) - 1)
        x2 = min(columns - 1, int(math.floor((east + 180.0) / 360.0 * columns)) + 1)
        count = 0
        found = []
        for y in range(n):
            north_edge, south_edge = row_lat(y, n), row_lat(y + 1, n)
            if south_edge > north or north_edge < south:
                continue
            for x in range(x1, x2 + 1):
                tile = box(lon(x, columns), south_edge, lon(x + 1, columns), north_edge)
                if within > 0:
                    if tile.distance(geom) > within:
                        continue
                elif not prepared.intersects(tile):
                    continue
                # Only touching along an edge or at a corner does not count for polygons.
                if not lines and not tile.relate_pattern(geom, "T********"):
                    continue
                count += 1
                if tiles:
                    found.append("%d/%d/%d" % (z, x, y))
        print("zoom %d: %d" % (z, count))
        for t in found:
            print(t)


main()
