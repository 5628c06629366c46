#!/usr/bin/env python3
"""Checks a stored model description data set by hand with Python's own
XML parser: every model's rows are numbered 0, 1, 2, ... without gaps,
each record's rows join into a fragment that parses to exactly one list
element, and the texts given on the command line come back unchanged.

    python3 test/e2e/data/check_store_xml.py LIB/KSTORE.csv [TEXT ...]

The end-to-end tests (store_xml_test.cpp) make the same checks with expat;
this script was run by hand on the members those tests write.
"""
import csv
import sys
import xml.etree.ElementTree as ET


def records(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    seq = {}
    out = []
    open_rec = None
    for r in rows:
        key = r["_Key_"]
        want = seq.get(key, 0)
        assert float(r["Sequence"]) == want, (key, r["Sequence"], want)
        seq[key] = want + 1
        value = r["Value"]
        if r["Continue"] == "1":
            value = value.ljust(1024)
        if open_rec is None:
            open_rec = {"key": key, "type": r["Type"], "subtype": r["Subtype"], "name": r["Name"], "text": ""}
            out.append(open_rec)
        open_rec["text"] += value
        if r["Continue"] != "1":
            open_rec = None
    return out


def main():
    recs = records(sys.argv[1])
    texts = []
    for rec in recs:
        root = ET.fromstring(rec["text"])
        assert root.tag == "L", rec
        for el in root.iter("S"):
            texts.append(el.text or "")
        print(rec["key"], rec["type"], rec["subtype"], rec["name"], len(rec["text"]))
    for want in sys.argv[2:]:
        assert want in texts, want
    print("ok:", len(recs), "records")


if __name__ == "__main__":
    main()
