#!/usr/bin/env python3
"""Writes a graticule as GeoJSON lines: meridians every 15 degrees, parallels every 15 degrees,
each with many vertices so that it stays straight or curved as the projection wants."""
import json

features = []
for lon in range(-180, 181, 15):
    coords = [[lon, lat / 2] for lat in range(-170, 171)]
    features.append({"type": "Feature", "properties": {"kind": "meridian"},
                     "geometry": {"type": "LineString", "coordinates": coords}})
for lat in range(-75, 76, 15):
    coords = [[lon, lat] for lon in range(-180, 181)]
    features.append({"type": "Feature", "properties": {"kind": "parallel"},
                     "geometry": {"type": "LineString", "coordinates": coords}})
print(json.dumps({"type": "FeatureCollection", "features": features}))
