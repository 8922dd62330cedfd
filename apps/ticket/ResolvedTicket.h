// A ticket's settings once the rules have checked them, in the terms JDF writes them: what the
// resolving files fill in and JdfWriter writes, with no rule of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DocumentUri.h"
#include "TicketFinishing.h"
#include "TicketMedia.h"

namespace mervalox::apps::ticket {

// Everything the ticket says, checked and turned into JDF terms before a node is made.
struct Ticket {
  DocumentUri document;
  std::string mimeType;
  std::string pages;  // empty: every page
  std::string jobId;  // empty: one is made
  std::string descriptiveName;
  std::int32_t copies = 1;
  std::string sizeName;
  std::string dimension;
  const MediaKind* mediaKind = nullptr;
  std::string mediaTypeDetails;  // of a media type word that names no kind
  std::string weight;            // empty: unstated
  const char* sides = nullptr;
  const char* colorModel = nullptr;
  const char* collate = nullptr;
  std::string outputBin;
  std::optional<Stapling> stapling;  // empty: not stapled
  bool booklet = false;
  bool perfectBound = false;
  std::string spineWidth;                       // points; empty: left to the binder
  double sheetWidth = 0, sheetHeight = 0;       // of the job's sheets, in points: a book's page untrimmed
  std::string numberUp;                         // columns and rows; empty: one page a side
  const char* presentationDirection = nullptr;  // the order of the pages on a side
  // The trimmed product, width and height in points; empty: not trimmed.
  std::string finishedWidth, finishedHeight;
  // The document's pages reach past the finished size; its own boxes say how far.
  bool hasBleeds = false;
  // How many pages print, when page ranges name them all; empty: as many as the document has.
  std::optional<std::int64_t> printedPages;
  const char* holeType = nullptr;           // empty: no holes
  const char* holeOrientation = nullptr;    // of the sheets as they reach the punch
  const char* flatFold = nullptr;           // FoldCatalog of flat sheets; empty: not folded
  const char* foldOrientation = nullptr;    // of the sheets as they reach the folder
  std::string customerName, customerJobId;  // empty: unstated
  std::string deadline;                     // a JDF dateTime; empty: none
  std::string priority;                     // empty: the ordinary 50
  std::string operatorNote;
  StockTerms coverStock, insertStock;
  // The runs the press prints in order, when a cover takes blank pages beside the document's:
  // each either pages of the document (a JDF IntegerRangeList) or a count of blank pages.
  struct Run {
    const char* name;
    std::string pages;  // of the document; empty: blank pages
    int blankPages = 0;
  };
  std::vector<Run> runs;    // empty: the document as it is
  std::string coverPages;   // the cover's pages among those printed
  std::string insertPages;  // the inserts' pages among those printed
};

// Runs every rule on `settings` for the document `documentUrl` and gives what the ticket says;
// throws Refusal with the reason of the first rule broken.
Ticket Resolve(const std::string& documentUrl, const quorl::iface::pallondra::TicketSettings& settings);

}  // namespace mervalox::apps::ticket
