#!/usr/bin/python3
"""Writes statements of account with ReportLab, as an office's own reporting
script would: each recipient's pages in a block, about 25 lines of text a
page in two fonts, the routing tag in the footer.
usage: statements.py OUT.pdf PAGES RECIPIENTS [small]
With "small", each page holds only a heading and the tag (a long run of
short notices)."""
import sys

from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas

FIRST = ["anna", "ben", "chloe", "dan", "eva", "farid", "greta", "hugo", "iris", "jonas"]
LAST = ["berg", "okafor", "martin", "ito", "novak", "silva", "kowal", "larsen", "moreau", "weber"]


def address(r):
    return "%s.%s%d@example.org" % (FIRST[r % 10], LAST[(r // 10) % 10], r)


def statement(c, r, sheet, seed):
    width, height = A4
    c.setFont("Helvetica-Bold", 14)
    c.drawString(50, height - 60, "ACME Supplies Ltd")
    c.setFont("Helvetica", 9)
    c.drawString(50, height - 74, "12 Harbour Road - Port Elliot - VAT GB 123 4567 89")
    c.setFont("Helvetica-Bold", 11)
    c.drawString(50, height - 110, "STATEMENT OF ACCOUNT")
    c.drawRightString(width - 50, height - 110, "Sheet %d" % sheet)
    c.setFont("Helvetica", 10)
    c.drawString(50, height - 128, "Customer: %s %s" % (FIRST[r % 10].title(), LAST[(r // 10) % 10].title()))
    c.drawString(50, height - 142, "Account number: %d" % (100000 + r))
    c.drawString(50, height - 156, "Statement date: 31 March 2026    Payment terms: 30 days net")
    y = height - 190
    c.setFont("Helvetica-Bold", 9)
    for x, text in ((50, "Date"), (120, "Reference"), (210, "Description"), (420, "Amount"), (490, "Balance")):
        c.drawString(x, y, text)
    c.setFont("Helvetica", 9)
    balance = 0
    for row in range(18):
        y -= 14
        amount = (seed * 7919 + row * 104729) % 250000 + 500
        balance += amount
        c.drawString(50, y, "2026-03-%02d" % (10 + row))
        c.drawString(120, y, "INV-%d" % (seed * 100 + row))
        c.drawString(210, y, "Office supplies, order %d" % (7000 + row))
        c.drawRightString(470, y, "%d.%02d" % (amount // 100, amount % 100))
        c.drawRightString(545, y, "%d.%02d" % (balance // 100, balance % 100))
    c.setFont("Helvetica-Bold", 10)
    c.drawString(50, y - 28, "Balance due: %d.%02d GBP" % (balance // 100, balance % 100))
    c.setFont("Helvetica", 8)
    c.drawString(50, 60, "Please quote your account number with every payment.")
    c.drawString(50, 46, "Delivery: xroute: " + address(r))


def notice(c, r, page):
    c.setFont("Helvetica", 10)
    c.drawString(50, 780, "Notice %d" % page)
    c.drawString(50, 60, "xroute: " + address(r))


def main():
    if len(sys.argv) not in (4, 5):
        sys.stderr.write(__doc__)
        return 64
    out, pages, recipients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    small = len(sys.argv) == 5 and sys.argv[4] == "small"
    c = canvas.Canvas(out, pagesize=A4, invariant=1)
    sheet, last = 0, -1
    for p in range(pages):
        r = p * recipients // pages
        sheet = sheet + 1 if r == last else 1
        last = r
        if small:
            notice(c, r, p + 1)
        else:
            statement(c, r, sheet, r * 31 + p)
        c.showPage()
    c.save()
    return 0


if __name__ == "__main__":
    sys.exit(main())
