#!/usr/bin/env python3
"""Checks the Group Policy templates against the policy table.

    check_admx.py TOVI_ADMX DIR

TOVI_ADMX --table gives the table; DIR holds tovi.admx, en-US/tovi.adml and
zh-CN/tovi.adml. Each file must be well-formed (xmllint); every policy of
the table, and no other, must be in the ADMX under the table's key with the
value name, type, range and choices of its row; every string and
presentation the ADMX names must be in both ADMLs, each presentation's
control bound to its policy's element.
"""
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = "SOFTWARE\\Policies\\Tovi\\Update"
errors = []


def fail(msg):
    errors.append(msg)


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    table = {}
    for line in subprocess.run([tool, "--table"], check=True, capture_output=True, text=True).stdout.splitlines():
        name, kind, regtype, lo, hi, choices = line.split(" ")
        table[name] = (kind, regtype, int(lo), int(hi), [] if choices == "-" else choices.split(","))
    files = [folder + "/tovi.admx", folder + "/en-US/tovi.adml", folder + "/zh-CN/tovi.adml"]
    for f in files:
        r = subprocess.run(["xmllint", "--noout", f], capture_output=True, text=True)
        if r.returncode != 0:
            fail("%s is not well-formed: %s" % (f, r.stderr.strip()))
    if errors:
        return
    admx = ET.parse(files[0]).getroot()
    strings_used, presentations = set(), {}
    for el in admx.iter():
        for attr in ("displayName", "explainText"):
            v = el.get(attr, "")
            if v.startswith("$(string."):
                strings_used.add(v[9:-1])
    seen = set()
    for pol in admx.findall("p:policies/p:policy", NS):
        name = pol.get("name")
        seen.add(name)
        if name not in table:
            fail("ADMX policy %s is not in the table" % name)
            continue
        kind, regtype, lo, hi, choices = table[name]
        if pol.get("key") != KEY:
            fail("%s: key %s, not %s" % (name, pol.get("key"), KEY))
        if pol.get("class") != "Machine":
            fail("%s: not a machine policy" % name)
        elements = list(pol.find("p:elements", NS))
        if len(elements) != 1:
            fail("%s: %d elements, not one" % (name, len(elements)))
            continue
        el = elements[0]
        tag = el.tag.split("}")[1]
        want = {"choice": "enum", "number": "decimal", "text": "text"}[kind]
        if tag != want:
            fail("%s: a %s element, the table says %s" % (name, tag, want))
        if el.get("valueName") != name:
            fail("%s: value name %s" % (name, el.get("valueName")))
        if kind == "number" and (int(el.get("minValue", -1)) != lo or int(el.get("maxValue", -1)) != hi):
            fail("%s: range %s-%s, the table says %d-%d" % (name, el.get("minValue"), el.get("maxValue"), lo, hi))
        if kind == "choice":
            values = [i.find("p:value/p:string", NS).text for i in el.findall("p:item", NS)]
            if values != choices:
                fail("%s: choices %s, the table says %s" % (name, values, choices))
        presentations[pol.get("presentation")[15:-1]] = el.get("id")
    for name in table:
        if name not in seen:
            fail("table policy %s is not in the ADMX" % name)
    for f in files[1:]:
        root = ET.parse(f).getroot()
        ids = {s.get("id"): (s.text or "") for s in root.findall("p:resources/p:stringTable/p:string", NS)}
        for s in sorted(strings_used):
            if not ids.get(s, "").strip():
                fail("%s: no string %s" % (f, s))
        table_p = {p.get("id"): p for p in root.findall("p:resources/p:presentationTable/p:presentation", NS)}
        for pid, element in presentations.items():
            p = table_p.get(pid)
            if p is None:
                fail("%s: no presentation %s" % (f, pid))
                continue
            refs = [c.get("refId") for c in p]
            if refs != [element]:
                fail("%s: presentation %s binds %s, not %s" % (f, pid, refs, element))
        if "zh-CN" in f and not any(any(ord(ch) > 0x2E80 for ch in t) for t in ids.values()):
            fail("%s: no Chinese text" % f)


main()
for e in errors:
    print("FAIL: " + e)
print("ADMX/ADML check: %s" % ("%d problems" % len(errors) if errors else "sound"))
sys.exit(1 if errors else 0)
