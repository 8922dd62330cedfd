// The ticket module's refusals that tests and programs name, word for word: settings that
// contradict each other, and identifiers that would read or store otherwise than they are.
#pragma once

#include <string_view>

namespace mervalox::apps {

// Refusals of settings that contradict each other, word for word.
inline constexpr std::string_view kStapledUncollated =
    "stapling needs collated copies: uncollated copies come out as stacks of one page, which a staple "
    "would bind together; collate them or leave out the staple";
// Raised by Resolve only for more than one copy: two uncollated copies of a booklet are refused,
// while one copy passes and its collation is then set to "Sheet".
inline constexpr std::string_view kBookletUncollated =
    "a booklet needs collated copies: each copy is a set of sheets folded together; collate them";
// A staple position other than None counts. With uncollated copies as well, Resolve reports
// kStapledUncollated first, since that check comes before the booklet ones.
inline constexpr std::string_view kBookletStapled =
    "a booklet is stitched in its fold, so it takes no staple position; leave out the staple";
// The booklet's own layout already puts two pages side by side on each side, four to a sheet,
// which is also why Resolve wants a page count that divides by 4.
inline constexpr std::string_view kNumberUpBooklet =
    "a booklet lays out its own pages, two to a side, so it takes no number up; leave out the number up";
// CheckNumbers runs first in Resolve, so a bleed outside its limits is refused with its range and
// this text is left for the bad combination.
inline constexpr std::string_view kBleedWithoutFinishedSize =
    "a bleed reaches past the finished size, but no finished size is given; give the finished width and "
    "height, or leave out the bleed";
inline constexpr std::string_view kHalfAFinishedSize =
    "a finished size needs both a width and a height; give both, or neither to leave the product untrimmed";
inline constexpr std::string_view kNumberUpTrimmed =
    "pages set several to a side are cut apart, not trimmed to one finished size; leave out the number up "
    "or the finished size";
// Cutting away an edge that holds a fold separates the panels the fold joined.
inline constexpr std::string_view kFoldTrimmed =
    "trimming comes after folding and would cut a folded sheet open; leave out the fold or the finished "
    "size";
// Resolve sets the ticket's booklet flag before it calls ResolveHoles and ResolveFold, so a check
// in either can read it.
inline constexpr std::string_view kHolesBooklet =
    "a booklet is stitched and folded in its spine, where holes would go through the stitches; leave out the "
    "holes or the booklet";
inline constexpr std::string_view kHolesFolded =
    "holes go along the binding edge of flat sheets, and a folded sheet is filed by no edge; leave out the "
    "holes or the fold";
inline constexpr std::string_view kFoldBooklet =
    "a booklet is folded in its spine, so it takes no other fold; leave out the fold or the booklet";
// On a 210 x 297 mm sheet the folds run along the 210 mm direction and meet the 297 mm edges, so
// two staples along such an edge can end up on different panels.
inline constexpr std::string_view kFoldAcrossStaples =
    "the folds run parallel to the sheet's short edges, across two staples along a long edge; staple in a "
    "corner or along a short edge, or leave out the fold";
// Resolve calls ResolveCoverAndInserts after the staple, booklet and perfect binding steps; called
// sooner, it would get a ticket whose binding is not settled yet.
inline constexpr std::string_view kCoverUnbound =
    "a cover wraps a booklet, a stapled set or a perfect-bound book, and this job is none of them; make it "
    "one, or leave out the cover";
// Printed one-sided, the last sheet would carry its page on the face turned inward and leave the
// outside of the set blank.
inline constexpr std::string_view kCoverOneSided =
    "a cover's back faces out at the end of a stapled set, so the set must be printed on both sides; "
    "choose two-sided, or leave out the cover";
// At two pages to a side, page 1 shares its side with page 2, so the cover could not take page 1
// alone.
inline constexpr std::string_view kCoverNumberUp =
    "a cover takes the first and last pages of the job, which pages several to a side would share with "
    "others; leave out the number up or the cover";
inline constexpr std::string_view kCoverPageRanges =
    "a cover takes the document's first and last pages, which page ranges would choose otherwise; leave "
    "out the page ranges or the cover";
inline constexpr std::string_view kCoverStockWithoutCover =
    "a cover stock is given but no cover; choose how the cover is printed, or leave out its stock";
inline constexpr std::string_view kInsertStockWithoutPages =
    "an insert stock is given but no insert pages; name the pages, or leave out the insert stock";
// In an 8-page booklet the outer sheet carries pages 8, 1, 2 and 7, so another stock for page 2
// would change the other three too.
inline constexpr std::string_view kInsertsInBooklet =
    "a booklet sheet carries four pages, so a page of a booklet cannot go on a stock of its own; leave out "
    "the insert pages or the booklet";
inline constexpr std::string_view kInsertsNumberUp =
    "pages several to a side share their sheet, so one of them cannot go on a stock of its own; leave out "
    "the number up or the insert pages";
// ZeroBasedPages turns "10-" into "9 ~ -1", where -1 is the document's last page, the very page a
// back cover takes.
inline constexpr std::string_view kInsertsIntoTheCover =
    "insert pages that run to the end would reach into the back cover; name their last page";
// The rest of a sentence, hence the leading comma: the text naming the pages goes in front.
// Two-sided from page 1, pages 3 and 4 share a sheet, so page 3 cannot be an insert without page
// 4.
inline constexpr std::string_view kInsertsNotWholeSheets =
    ", one after the other; name the inserts as whole sheets, or print one-sided";
// Also a sentence ending; the leading space separates it from the page named in front.
inline constexpr std::string_view kInsertOnTheCover =
    " is on the cover, so it cannot be an insert too; leave it out of the insert pages";
// Said of the sides a user chose outright for a booklet, which the settings cannot tell from the
// default: the command line and the ticket file refuse it.
inline constexpr std::string_view kBookletOneSided =
    "a booklet is printed on both sides of its sheets, turned on the short edge; leave out the sides or "
    "choose two-sided-short-edge";
// Resolve raises this one itself. One-sided passes there, and the booklet's sides are then
// overwritten with "TwoSidedFlipY".
inline constexpr std::string_view kBookletLongEdge =
    "a booklet turns its sheets on the short edge, across the fold; leave out two-sided-long-edge";

// Refusals of what cannot be perfect-bound, word for word.
inline constexpr std::string_view kPerfectBoundSaddle =
    "a book is perfect-bound or saddle-stitched, not both; choose the binding or the booklet";
// A staple on uncollated copies never gets this far: Resolve refuses it as kStapledUncollated
// before it calls ResolvePerfectBinding.
inline constexpr std::string_view kPerfectBoundStapled =
    "a perfect-bound book is glued along its spine, so it takes no staple; leave out the staple";
inline constexpr std::string_view kPerfectBoundFolded =
    "a perfect-bound book is a block of flat sheets glued at the spine, which a fold would break; leave "
    "out the fold";
inline constexpr std::string_view kPerfectBoundHoles =
    "holes along the binding edge would go through a perfect-bound book's glued spine; leave out the holes";
inline constexpr std::string_view kPerfectBoundNumberUp =
    "a perfect-bound book's pages are its sheets, one to a side, so it takes no number up; leave out the "
    "number up";
inline constexpr std::string_view kPerfectBoundOneSided =
    "a perfect-bound book is printed on both sides of its sheets; choose two-sided";
inline constexpr std::string_view kPerfectBoundWithoutCover =
    "a perfect-bound book's cover wraps its glued spine; choose how the cover is printed (outside, "
    "both-sides or blank)";
// The width has already passed its own limit in CheckNumbers, so this is about the missing binding
// and not about the number.
inline constexpr std::string_view kSpineWithoutPerfectBinding =
    "a spine width is given but the job is not perfect-bound; make it perfect-bound, or leave out the "
    "spine width";

// Refusals of identifiers that would read or store otherwise than they are, word for word.
inline constexpr std::string_view kJobIdNotAToken =
    "the job id must be one word of ASCII letters, digits, '-', '_' and '.', beginning with a letter or "
    "digit: front ends use it in file names and on screens";
// Follows "the job name holds the bidirectional control U+202E (at byte 6), ".
inline constexpr std::string_view kBidiControlInName =
    "which can make a name show on screens otherwise than it reads; remove it";

}  // namespace mervalox::apps
