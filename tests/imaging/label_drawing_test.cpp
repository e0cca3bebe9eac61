/*
 * Checks the path from a print job's text to drawn pixels. find_label_pictures walks the job and
 * returns the labels with something to draw, carrying settings from label to label; draw_label
 * turns one of them into a grey image plus a list of problems. The helpers here render that image
 * as text art, so a case can state its expected dots outright.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/zpl_labels.h"

namespace brimtrace {
namespace {

using namespace std::string_literals;

// What a label draws, row by row: '#' black, '.' white, cut to the drawn region.
std::vector<std::string> art(const DrawnLabel& drawn) {
  std::vector<std::string> rows;
  // The drawn region sits in the middle of a larger image, so half the difference is the margin:
  // an image 38 wide with 6 drawn columns has a margin of 16.
  const int margin_x = (drawn.image.width - drawn.content_width) / 2;
  const int margin_y = (drawn.image.height - drawn.content_height) / 2;
  for (int y = 0; y < drawn.content_height; ++y) {
    std::string row;
    for (int x = 0; x < drawn.content_width; ++x) {
      row += drawn.image.row(y + margin_y)[x + margin_x] == GreyImage::kBlack ? '#' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> draw_only_label(const std::string& job) {
  const std::vector<LabelPicture> labels = find_label_pictures(job);
  if (labels.size() != 1) {
    // ASSERT macros work in void functions only, so the failure is recorded here and an empty
    // result returned; labels.front() is not reached without a label.
    ADD_FAILURE() << labels.size() << " labels";
    return {};
  }
  const DrawnLabel drawn = draw_label(labels.front());
  EXPECT_TRUE(drawn.problems.empty());
  return art(drawn);
}

struct DrawCase {
  const char* name;
  std::string job;
  std::vector<std::string> expected;
};

// A dot at the label's top-left corner pins the drawn region to the origin, so that the art
// shows absolute positions.
const std::string kOrigin = "^FO0,0^GB1,1^FS";

TEST(LabelDrawing, BoxesGraphicsAndPositions) {
  // Positions can be worked out from the commands: home 2,1 plus ^FO1,1 puts a box at column 3,
  // row 2; ^FT2,4 with height 2 covers rows 2 and 3; a right-justified box 2 wide at 5 covers
  // columns 3 and 4. A graphic counts with its full width, so the single black dot of 80 is
  // followed by seven white ones.
  const DrawCase cases[] = {
      {"outlined box",
       "^XA^FO0,0^GB6,5,1^FS^XZ",
       {"######", "#....#", "#....#", "#....#", "######"}},
      {"thick border",
       "^XA^FO0,0^GB8,6,2^FS^XZ",
       {"########", "########", "##....##", "##....##", "########", "########"}},
      {"border of half the short side fills the box",
       "^XA^FO0,0^GB6,5,3^FS^XZ",
       {"######", "######", "######", "######", "######"}},
      {"sizes default to the thickness",
       "^XA^FO0,0^GB4^FS^FO0,2^GB,,2^FS^XZ",
       {"####", "....", "##..", "##.."}},
      {"label home moves later fields",
       "^XA" + kOrigin + "^LH2,1^FO1,1^GB2,1^FS^XZ",
       {"#....", ".....", "...##"}},
      {"typeset origin is the bottom edge",
       "^XA" + kOrigin + "^FT2,4^GB2,2,2^FS^XZ",
       {"#...", "....", "..##", "..##"}},
      {"right-justified origin is the right edge",
       "^XA" + kOrigin + "^FO5,0,1^GB2,1^FS^XZ",
       {"#..##"}},
      {"field reverse turns what is under it, for one field",
       "^XA^FO0,0^GB4,1^FS^FO1,0^FR^GB2,1^FS^FO0,1^GB4,1^FS^XZ",
       {"#..#", "####"}},
      {"white box erases", "^XA^FO0,0^GB4,1^FS^FO1,0^GB2,1,1,W^FS^XZ", {"#..#"}},
      {"label reverse applies to every field",
       "^XA^LRY^FO0,0^GB4,2,2^FS^FO1,0^GB2,2,2^FS^XZ",
       {"#..#", "#..#"}},
      {"graphic in hex",
       "^XA" + kOrigin + "^FO2,1^GFA,2,2,1,C080^FS^XZ",
       {"#.........", "..##......", "..#......."}},
      {"binary graphic may hold a caret",
       "^XA^FO0,0^GFB,2,2,1,\x5E\xFF^FS" + kOrigin + "^XZ",
       {"##.####.", "########"}},
      {"reversed graphic", "^XA^FO0,0^GB8,1^FS^FO0,0^FR^GFA,1,1,1,F0^FS^XZ", {"....####"}},
      {"stored graphic recalled with magnification",
       "~DGR:BAR.GRF,1,1,C0^XA^FO0,0^XGR:BAR.GRF,2,2^FS^XZ",
       {"####............", "####............"}},
      {"stored graphic by its bare name", "~DGR:BAR.GRF,1,1,80^XA^FO0,0^IMBAR^FS^XZ", {"#......."}},
      {"label size cuts what is drawn", "^XA^PW3^LL2^FO0,0^GB10,10,10^FS^XZ", {"###", "###"}},
      {"a tilde in field text is text", "^XA" + kOrigin + "^FO0,0^FD~GB9,9,9^FS^XZ", {"#"}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw_only_label(c.job), c.expected);
  }
}

TEST(LabelDrawing, LabelsAndWhatCarriesOver) {
  const std::string job =
      "^XA^FO0,0^FDtext only^FS^XZ\n"                // 1: nothing drawn
      "^XA^PW400^LL300^LH10,20^FO0,0^GB5,5^FS^XZ\n"  // 2: sets size and home
      "^FO0,0^GB9,9^FS\n"                            // outside a label: not drawn
      "^XA^FO1,1^XGR:ELSEWHERE.GRF^FS^XZ\n"          // 3: a graphic this job never sent
      "^XA^FO0,0^GB7,7^FS";                          // 4: no ^XZ at the end of the job
  const std::vector<LabelPicture> labels = find_label_pictures(job);
  // Labels 1 and 3 use up a number although they draw nothing. Label 4 sets no size or home
  // itself: 400, 300 and 10,20 come from label 2. ASSERT guards the indexing below.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].number, 2);
  EXPECT_EQ(labels[1].number, 4);
  for (const LabelPicture& label : labels) {
    EXPECT_EQ(label.width, 400);
    EXPECT_EQ(label.length, 300);
    ASSERT_EQ(label.drawings.size(), 1u);
    // std::get throws if the drawing is something other than a box.
    const auto& box = std::get<LabelBox>(label.drawings.front());
    EXPECT_EQ(box.x, 10);
    EXPECT_EQ(box.y, 20);
  }
}

TEST(LabelDrawing, UndecodableGraphicIsReportedAndTheRestDrawn) {
  const std::vector<LabelPicture> labels =
      find_label_pictures("^XA^FO0,0^GB2,1^FS^FO0,1^GFA,10,8,1,:Z64:eJw=:0000^FS^XZ");
  ASSERT_EQ(labels.size(), 1u);
  const DrawnLabel drawn = draw_label(labels.front());
  EXPECT_EQ(drawn.problems, std::vector<std::string>{":Z64: graphic data fails its CRC check"});
  // The box is 2 dots wide, yet the row has 8: the graphic that failed still claims its declared
  // byte per row in the drawn region.
  EXPECT_EQ(art(drawn).front(), "##......");
}

TEST(LabelDrawing, QuickTestForPictures) {
  // Command letters inside ^FD text must not count, and a job that ends right after ^G has no
  // second letter to look at.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"^XA^FO10,10^BCN,100^FD123^FS^XZ", false},
      {"^XA^FO10,10^GB100,2,2^FS^XZ", true},
      {"^XA^FO10,10^GFA,1,1,1,FF^FS^XZ", true},
      {"~DGR:A.GRF,1,1,FF^XA^XGR:A.GRF^FS^XZ", true},
      {"^XA^FO10,10^IMR:A.GRF^FS^XZ", true},
      {"^XA^FDGB and GF in text^FS^XZ", false},
      {"^XA^G", false},
  };
  for (const auto& [job, expected] : cases) {
    SCOPED_TRACE(job);
    EXPECT_EQ(has_label_pictures(job), expected);
  }
}

}  // namespace
}  // namespace brimtrace
