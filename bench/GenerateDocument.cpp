// Writes the benchmark's input documents and the bundled sample:
//   tessaro-bench-gen document OUT.pdf PAGES RECIPIENTS
//   tessaro-bench-gen cover OUT.pdf
//   tessaro-bench-gen sample SAMPLES_DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/PdfGen.h"

namespace {

namespace fs = std::filesystem;
using tessaro::testing::PageSpec;

// Ten names in each list: writeDocument picks the first name by r % 10 and the last by r / 10 %
// 10, so 100 recipients pass before a pair comes round again.
const std::vector<std::string> kFirstNames = {"anna",  "ben",   "chloe", "dan",  "eva",
                                              "farid", "greta", "hugo",  "iris", "jonas"};
const std::vector<std::string> kLastNames = {"berg",  "okafor", "martin", "ito",    "novak",
                                             "silva", "kowal",  "larsen", "moreau", "weber"};

// Works in whole cents, so no rounding creeps into the balance: 87609 gives "876.09", and %02ld
// keeps both zeros when 500 becomes "5.00".
std::string money(long cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld.%02ld", cents / 100, cents % 100);
    return text;
}

// One statement page: a letterhead, the customer, a table of invoices and the
// routing tag in the footer, about as much text as a real statement carries.
PageSpec statementPage(const std::string& customer, const std::string& address, int sheet,
                       long seed) {
    PageSpec page;
    page.lines = {
        "ACME Supplies Ltd - 12 Harbour Road - Port Elliot - VAT GB 123 4567 89",
        "STATEMENT OF ACCOUNT                                   Sheet " + std::to_string(sheet),
        "Customer: " + customer,
        "Account number: " + std::to_string(100000 + seed % 900000),
        "Statement date: 31 March 2026          Payment terms: 30 days net",
        "Date        Reference      Description                  Amount     Balance"};
    long balance = 0;
    for (int row = 0; row < 18; ++row) {
        // For a seed that isn't negative the amount lies between 500 and 250499 cents. With seed
        // 11, row 0 gives 87109 + 500 = 87609 and row 1 gives 191838 + 500 = 192338, so the
        // balance after row 1 is 279947, printed as 2799.47.
        long amount = (seed * 7919 + row * 104729) % 250000 + 500;
        balance += amount;
        // Eighteen rows keep the day between 10 and 27, inside March. As row stays below 100,
        // references made from different seeds can't clash.
        page.lines.push_back("2026-03-" + std::to_string(10 + row) + "  INV-" +
                             std::to_string(seed * 100 + row) + "      Office supplies, order " +
                             std::to_string(7000 + row) + "     " + money(amount) + "   " +
                             money(balance));
    }
    page.lines.push_back("Balance due: " + money(balance) + " GBP");
    page.lines.push_back("Please quote your account number with every payment.");
    // The callers' addresses hold no space, so each stands as a single word right after the tag.
    page.lines.push_back("Delivery: xroute: " + address);
    return page;
}

// None of these lines may contain the word "xroute:", or the page would count as tagged.
PageSpec termsPage() {
    return PageSpec{{"Terms and conditions of sale",
                     "1. Goods remain our property until paid for in full.",
                     "2. Claims for shortages must be made within seven days of delivery.",
                     "3. Interest is charged on overdue accounts at 2% a month.",
                     "This page carries no routing tag and is not sent to anyone."}};
}

PageSpec printPage(int number) {
    return PageSpec{{"ACME Supplies Ltd - archive copy " + std::to_string(number),
                     "Statements summary for the accounts office", "Route: xroute: print"}};
}

// Every 50th page (from the 18th) is untagged, every 100th (from the 43rd) is
// a print page; the others belong to the recipients in blocks of consecutive
// pages, each recipient keeping at least one page.
int writeDocument(const fs::path& out, int pages, int recipients) {
    std::vector<PageSpec> specs;
    specs.reserve(static_cast<size_t>(pages));
    int sheet = 0;
    int lastRecipient = -1;
    for (int p = 0; p < pages; ++p) {
        // Catches pages 17, 67, 117 and so on, counted from 0. Neither this branch nor the next
        // touches sheet or lastRecipient, so a recipient's sheet numbers run on across the
        // inserted page.
        if (p % 50 == 17) {
            specs.push_back(termsPage());
            continue;
        }
        if (p % 100 == 42) {
            specs.push_back(printPage(p));
            continue;
        }
        // Scales the page number to a recipient, in long so that the product doesn't overflow an
        // int. As p is below pages, r stays below recipients, and it never falls: 10 pages for 4
        // recipients give 0 0 0 1 1 2 2 2 3 3.
        int r = static_cast<int>(static_cast<long>(p) * recipients / pages);
        sheet = r == lastRecipient ? sheet + 1 : 1;
        lastRecipient = r;
        std::string first = kFirstNames[static_cast<size_t>(r) % kFirstNames.size()];
        std::string last = kLastNames[static_cast<size_t>(r / 10) % kLastNames.size()];
        // The number keeps addresses distinct once names repeat: recipient 23 is dan.martin23 and
        // recipient 123 is dan.martin123.
        std::string address = first + "." + last + std::to_string(r) + "@example.org";
        // r never falls and p rises, so each statement page gets a larger seed than the one
        // before, and with it invoice references of its own.
        specs.push_back(statementPage(first + " " + last, address, sheet, r * 31L + p));
    }
    tessaro::testing::writePdf(out, specs);
    return 0;
}

void writeCoverLetter(const fs::path& out) {
    tessaro::testing::writePdf(
        out, {PageSpec{{"ACME Supplies Ltd", "12 Harbour Road, Port Elliot", "",
                        "Your statement of account", "",
                        "Dear customer, your statement for March 2026 follows this page.",
                        "Questions? Call our accounts office on 01234 567890."}}});
}

// The bundled sample: a cover, and statements for four recipients with an
// untagged page and a print page.
int writeSample(const fs::path& dir) {
    // Creates dir as well as home, so it has to come before both PDFs are written; folders that
    // already exist are no error.
    fs::create_directories(dir / "home");
    writeCoverLetter(dir / "home" / "header.pdf");
    // Ben Okafor's two sheets are the third and the last page, so his statement can't be put
    // together from neighbouring pages alone. The seeds differ from page to page to vary the
    // invoices.
    std::vector<PageSpec> pages = {
        statementPage("Anna Berg", "anna.berg@example.org", 1, 11),
        statementPage("Anna Berg", "anna.berg@example.org", 2, 12),
        statementPage("Ben Okafor", "ben.okafor@example.com", 1, 21),
        termsPage(),
        statementPage("Chloe Martin", "chloe@example.net", 1, 31),
        printPage(1),
        statementPage("Dan Ito", "dan.ito@example.org", 1, 41),
        statementPage("Ben Okafor", "ben.okafor@example.com", 2, 22),
    };
    tessaro::testing::writePdf(dir / "statements.pdf", pages);
    return 0;
}

int usage() {
    std::cerr << "usage: tessaro-bench-gen document OUT.pdf PAGES RECIPIENTS\n"
                 "       tessaro-bench-gen cover OUT.pdf\n"
                 "       tessaro-bench-gen sample SAMPLES_DIR\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "document") {
        // atoi gives 0 for text that isn't a number, which the check below turns away.
        int pages = std::atoi(args[2].c_str());
        int recipients = std::atoi(args[3].c_str());
        // More recipients than pages would leave some without a page: 2 pages for 4 recipients
        // would reach only 0 and 2.
        if (pages < 1 || recipients < 1 || recipients > pages) {
            return usage();
        }
        return writeDocument(args[1], pages, recipients);
    }
    if (args.size() == 2 && args[0] == "cover") {
        writeCoverLetter(args[1]);
        return 0;
    }
    if (args.size() == 2 && args[0] == "sample") {
        return writeSample(args[1]);
    }
    return usage();
}
