/*
 * Checks how rectangles reported by a page become the part of the HUD window that counts as drawn.
 * The first tests call the plain functions on their own: a JSON payload is read into whole-pixel
 * rectangles, these are clipped to the window, and compositing and interactivity decide whether
 * they apply at all. The fixture tests then drive the same path through the app, where a page
 * event, a compositor change or a visibility change each may lead to a `drawn_area:` request that
 * the in-memory window records. The order of those calls matters, since the last accepted report
 * is kept and used again later.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fixture.hpp"
#include "tarn/shell/hud_shape.hpp"

namespace tarn::shell::testing {
namespace {

using platform::WindowRect;
using Rects = std::vector<WindowRect>;
using Requests = std::vector<std::string>;

Json rect_json(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
Json report(std::vector<Json> rects) { return Json{{"rects", Json(std::move(rects))}}; }

TEST(ReadDrawnArea, ReadsRectanglesGrownOutwardsToWholePixels) {
  // Both edges are rounded, not the size. In the second rectangle y 1.25 goes down to 1 and the
  // bottom edge 1.75 goes up to 2, so the height is 1. In the third, x runs from -3.5 to -3.5 and
  // becomes -4 to -3, which gives an empty rectangle a width of 1, while its whole-numbered y
  // keeps the height 0.
  auto read = read_drawn_area(report({rect_json(10, 20, 30, 40), rect_json(0.5, 1.25, 2.5, 0.5), rect_json(-3.5, 4, 0, 0)}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Rects{{10, 20, 30, 40}, {0, 1, 3, 1}, {-4, 4, 1, 0}}));
  auto empty = read_drawn_area(report({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReadDrawnArea, RefusesAnythingElseWithAnErrorNamingIt) {
  // One more than the limit; the expected text below also pins the limit itself to 64.
  std::vector<Json> too_many(kMaxDrawnRects + 1, rect_json(0, 0, 1, 1));
  Json missing = rect_json(0, 0, 1, 1);
  missing.erase("height");
  // `says` is only a part of the message. Where it names an index, that index counts from 0: the
  // entry without a height comes second and is reported as rectangle 1.
  const struct {
    const char* name;
    Json payload;
    const char* says;
  } cases[] = {
      {"null", Json(), "must be an object with a list `rects`"},
      {"a bare list", Json::array({rect_json(0, 0, 1, 1)}), "must be an object with a list `rects`"},
      {"rects not a list", Json{{"rects", "all"}}, "must be an object with a list `rects`"},
      {"too many", report(too_many), "65 rectangles, more than 64"},
      {"entry not an object", report({Json(5)}), "rectangle 0 of the drawn area is not an object"},
      {"member missing", report({rect_json(0, 0, 1, 1), missing}), "rectangle 1 of the drawn area has no number `height`"},
      {"member a text", report({Json{{"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}}}), "no number `x`"},
      {"negative size", report({rect_json(0, 0, -1, 5)}), "rectangle 0 of the drawn area has a negative size"},
      {"far out", report({rect_json(1e9, 0, 1, 1)}), "has `x` out of range"},
      {"huge size", report({rect_json(0, 0, 1, 1e12)}), "has `height` out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_drawn_area(c.payload);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
  }
  // Exactly the limit is fine.
  EXPECT_TRUE(read_drawn_area(report(std::vector<Json>(kMaxDrawnRects, rect_json(0, 0, 1, 1)))));
}

// Whether a pixel is covered by any of the rectangles.
bool covers(const Rects& rects, int x, int y) {
  for (const auto& r : rects)
    if (x >= r.x && y >= r.y && x < r.x + static_cast<int>(r.width) && y < r.y + static_cast<int>(r.height)) return true;
  return false;
}

TEST(ClipDrawnArea, CoversExactlyThePartOfTheWindowThatTheRectanglesCover) {
  const platform::LogicalSize window{100, 60};
  const Rects input = {
      {-10, -10, 30, 25},  // over the top-left corner
      {90, 50, 40, 40},    // over the bottom-right corner
      {5, 5, 5, 5},        // inside the first
      {40, 20, 20, 10},
      {40, 20, 20, 10},    // the same again
      {45, 22, 30, 5},     // overlaps without being inside
      {200, 10, 5, 5},     // wholly outside
      {30, 30, 0, 10},     // empty
  };
  const Rects clipped = clip_drawn_area(input, window);
  // The order of the input is kept. The first rectangle ends at x 20 and y 15, so cutting at 0
  // leaves 20 x 15. The one at 40,20 ends at x 60 and the one at 45,22 at x 75, so neither holds
  // the other and both stay, overlap included.
  EXPECT_EQ(clipped, (Rects{{0, 0, 20, 15}, {90, 50, 10, 10}, {40, 20, 20, 10}, {45, 22, 30, 5}}));
  // Compares pixel by pixel with the unclipped input, so a dropped rectangle is accepted only if
  // others cover its pixels. The sweep leaves the window on all sides and runs past x 205, where
  // the rectangle that is wholly outside ends.
  for (int y = -15; y < 75; ++y)
    for (int x = -15; x < 215; ++x) {
      const bool in_window = x >= 0 && y >= 0 && x < 100 && y < 60;
      ASSERT_EQ(covers(clipped, x, y), in_window && covers(input, x, y)) << x << "," << y;
    }
  // Size unknown: only the top and left edges cut.
  EXPECT_EQ(clip_drawn_area({{-5, 3, 10, 10}, {5000, 5000, 10, 10}}, std::nullopt), (Rects{{0, 3, 5, 10}, {5000, 5000, 10, 10}}));
}

// No value stands for the whole window, so the page's rectangles count only in the one case with
// neither a compositor nor interaction.
TEST(HudDrawnArea, IsTheWholeWindowWithACompositorOrWhileInteractive) {
  const Rects passive = {{1, 2, 3, 4}};
  const struct {
    bool compositing, interactive;
    std::optional<Rects> expected;
  } cases[] = {
      {true, false, std::nullopt},
      {true, true, std::nullopt},
      {false, true, std::nullopt},
      {false, false, passive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compositing " << c.compositing << ", interactive " << c.interactive);
    EXPECT_EQ(hud_drawn_area(c.compositing, c.interactive, passive), c.expected);
  }
  // An empty list is a real answer and must stay distinct from no value, which would mean the
  // whole window.
  EXPECT_EQ(hud_drawn_area(false, false, {}), Rects{}) << "a passive page that draws nothing: nothing drawn";
}

class HudShapeTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // Registered after the base set-up, so that the reports each test emits are checked and can be
    // refused through the result of `page_emits`.
    listen_for_hud_drawn_area(*app);
  }

  // Keeps only the shape requests, in order; the position, size and focus requests that the same
  // calls cause would otherwise break the comparisons.
  Requests shape_requests(platform::MemoryWindow& hud) {
    Requests out;
    for (auto& r : hud.requests())
      if (r.rfind("drawn_area:", 0) == 0) out.push_back(r);
    return out;
  }
};

TEST_F(HudShapeTest, FollowsTheCompositorTheHudStateAndThePagesReports) {
  auto hud = add_hud();
  fit_hud_to_monitor(*app, *hud);  // 1920 x 1080
  // A compositor runs: reports are kept but the window stays whole.
  ASSERT_TRUE(app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({rect_json(1678, 72, 260, 260)})));
  EXPECT_EQ(shape_requests(*hud), Requests{});

  // The report kept so far takes effect now, without the page sending it again. It is clipped to
  // the monitor-sized window: 1678 + 260 is 1938, so the width is cut to 1920 - 1678 = 242.
  hud_compositing_changed(*app, false);
  ASSERT_TRUE(app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({rect_json(1678, 72, 260, 260), rect_json(14, 872, 300, 200)})));
  // Opening makes the HUD interactive, so the whole window is asked for and the next report causes
  // no request until the HUD closes.
  update_hud_visibility(*app, true, true);
  ASSERT_TRUE(app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({rect_json(10, 10, 20, 20)})));  // kept for later
  update_hud_visibility(*app, false, true);
  hud_compositing_changed(*app, true);
  hud_compositing_changed(*app, true);  // no change: no request
  EXPECT_EQ(shape_requests(*hud), (Requests{"drawn_area:1678,72,242,260",
                                            "drawn_area:1678,72,242,260;14,872,300,200",
                                            "drawn_area:whole",
                                            "drawn_area:10,10,20,20",
                                            "drawn_area:whole"}));
  // The reports reached the pages as every event does.
  EXPECT_EQ(app->events_named(kHudDrawnAreaEvent).size(), 3u);
}

TEST_F(HudShapeTest, ABadReportIsRefusedAndLosesNothing) {
  auto hud = add_hud();
  fit_hud_to_monitor(*app, *hud);
  hud_compositing_changed(*app, false);
  ASSERT_TRUE(app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({rect_json(100, 100, 50, 50)})));
  // Drops the requests made by the good report, so that anything recorded from here on comes from
  // the refused ones.
  hud->clear_requests();

  auto bad = app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({rect_json(0, 0, -5, 5)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "rectangle 0 of the drawn area has a negative size");
  // The payload is valid here; the sender's label alone gets it refused.
  auto foreign = app->page_emits("debug", kHudDrawnAreaEvent, report({}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "only the HUD window reports its drawn area");
  EXPECT_EQ(shape_requests(*hud), Requests{});
  EXPECT_EQ(app->events_named(kHudDrawnAreaEvent).size(), 1u) << "refused reports are not passed on";

  // The last good report still holds when the state changes around it.
  update_hud_visibility(*app, true, true);
  // Closing brings back 100,100,50,50, which shows that neither the bad report nor the foreign one
  // replaced the stored area.
  update_hud_visibility(*app, false, true);
  EXPECT_EQ(shape_requests(*hud), (Requests{"drawn_area:whole", "drawn_area:100,100,50,50"}));
}

TEST_F(HudShapeTest, WithoutACompositorThePassiveHudDrawsNothingUntilThePageReports) {
  auto hud = add_hud();
  hud_compositing_changed(*app, false);
  // Nothing after the colon is the empty area, as opposed to `whole`.
  EXPECT_EQ(shape_requests(*hud), Requests{"drawn_area:"});
}

TEST_F(HudShapeTest, ARefusedShapeIsAskedForAgainAtTheNextChange) {
  auto hud = add_hud();
  hud->fail_requests = true;
  hud_compositing_changed(*app, false);
  hud->fail_requests = false;
  ASSERT_TRUE(app->page_emits(kHudLabel, kHudDrawnAreaEvent, report({})));
  // Both requests ask for the same empty area. An area already applied is not asked for twice, but
  // the first request failed, so it must not count as applied. The window records a request even
  // when it fails it.
  EXPECT_EQ(shape_requests(*hud), (Requests{"drawn_area:", "drawn_area:"}));
}

}  // namespace
}  // namespace tarn::shell::testing
