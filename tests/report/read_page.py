"""Reads a report's HTML page with an HTML5 parser that refuses any parse error, checks what
an accessible page that stands alone must hold, and prints what it shows as JSON: the totals,
the folders' rows and the rows of the files that need a person.

usage: read_page.py PAGE.html"""
import json
import re
import sys

import html5lib

NS = "{http://www.w3.org/1999/xhtml}"
# Elements that would fetch or run something from elsewhere.
OUTSIDE = {"script", "link", "img", "iframe", "object", "embed", "source", "video", "audio",
           "picture", "svg", "base", "form"}
# Attributes that name something to fetch.
REFERENCES = {"src", "href", "srcset", "action", "data", "poster", "background", "formaction"}


def name(element):
    return element.tag[len(NS):] if element.tag.startswith(NS) else element.tag


def text(element):
    return "".join(element.itertext())


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1], "rb") as f:
        page = f.read()
    if not page.startswith(b"<!DOCTYPE html>"):
        fail("no HTML5 document type first")
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=True)
    try:
        root = parser.parse(page)
    except html5lib.html5parser.ParseError as err:
        fail("parse error: %s" % err)
    if not root.get("lang"):
        fail("no language")
    titles = [e for e in root.iter() if name(e) == "title"]
    if len(titles) != 1 or not text(titles[0]).strip():
        fail("no title")
    level = 0
    for e in root.iter():
        tag = name(e)
        if tag in OUTSIDE:
            fail("an element that refers outside: " + tag)
        for attribute in e.attrib:
            if attribute in REFERENCES or attribute.startswith("on"):
                fail("an attribute that refers outside or runs: " + attribute)
        if tag == "style" and re.search(r"url\(|@import", text(e)):
            fail("a style that fetches")
        if re.fullmatch(r"h[1-6]", tag):
            n = int(tag[1])
            if n > level + 1 or (level == 0 and n != 1):
                fail("headings out of order at " + tag)
            level = n
    tables = [e for e in root.iter() if name(e) == "table"]
    for table in tables:
        if not any(name(e) == "th" for e in table.iter()):
            fail("a table without headers")

    def rows(table):
        out = []
        for tr in table.iter(NS + "tr"):
            cells = [text(c) for c in tr if name(c) in ("th", "td")]
            if not any(name(c) == "th" and c.get("scope") == "col" for c in tr):
                out.append(cells)
        return out

    by_caption = {}
    for table in tables:
        caption = [text(c) for c in table if name(c) == "caption"]
        by_caption[caption[0] if caption else ""] = rows(table)
    totals = {}
    for cells in by_caption.get("Totals of all files", []):
        totals[cells[0]] = int(cells[1])
    folders = [r for c, t in by_caption.items() if c.startswith("How much") for r in t]
    needy = [r for c, t in by_caption.items() if c.endswith("to review, with the reason")
             for r in t]
    print(json.dumps({"totals": totals, "folders": folders, "needy": needy}))


main()
