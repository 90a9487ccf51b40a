#!/usr/bin/env python3
# Prints the rows of the simple case folding table in dlna/base/dlna_casefold.cpp
# from the Unicode data of this Python: each code point that folds to one other
# code point (the C and S mappings of CaseFolding.txt), as runs of
# {first, last, delta, stride}: every stride-th code point from first to last
# folds to itself plus delta.
import unicodedata

folds = {}
for cp in range(0x80, 0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    full = c.casefold()
    if len(full) == 1 and full != c:
        folds[cp] = ord(full)
    elif len(full) > 1:
        # A full folding to several code points; the simple one is the
        # lower case letter, when there is a single one.
        lower = c.lower()
        if len(lower) == 1 and lower != c:
            folds[cp] = ord(lower)

points = sorted(folds)
rows = []
i = 0
while i < len(points):
    first = points[i]
    delta = folds[first] - first
    ends = {}
    for stride in (1, 2):
        j = i
        while (j + 1 < len(points) and points[j + 1] == points[j] + stride
               and folds[points[j + 1]] - points[j + 1] == delta):
            j += 1
        ends[stride] = j
    stride = 2 if ends[2] > ends[1] else 1
    rows.append((first, points[ends[stride]], delta, stride))
    i = ends[stride] + 1

print("// Unicode %s, %d code points in %d rows." % (unicodedata.unidata_version, len(folds), len(rows)))
for row in rows:
    print("    {0x%04X, 0x%04X, %d, %d}," % row)
