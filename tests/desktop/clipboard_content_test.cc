#include "desktop/clipboard_content.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

ClipboardTarget answer(std::string type, std::string data) {
  return {"", std::move(type), 8, std::move(data)};
}

// Answers each target ClipboardSave asks for with `answers(name)`; returns
// the names asked for, in order.
template <typename Answers>
std::vector<std::string> run_save(ClipboardSave& save, const std::vector<std::string>& offered,
                                  Answers answers) {
  std::vector<std::string> asked;
  while (auto next = save.next()) {
    asked.push_back(offered.at(*next));
    save.answered(answers(offered[*next]));
  }
  return asked;
}

TEST(ClipboardSave, AsksForEachTargetOnceAndNeverForTheOwnersOwn) {
  const std::vector<std::string> offered{"TARGETS",
                                         "TIMESTAMP",
                                         "text/html",
                                         "MULTIPLE",
                                         "UTF8_STRING",
                                         "SAVE_TARGETS",
                                         "DELETE",
                                         "image/png",
                                         "UTF8_STRING",
                                         "",  // an atom the server could not name
                                         "chromium/x-source-url"};
  ClipboardSave save(offered);
  const auto asked =
      run_save(save, offered, [](const std::string& name) { return answer(name, "of " + name); });
  EXPECT_EQ(asked,
            (std::vector<std::string>{"text/html", "UTF8_STRING", "image/png", "chromium/x-source-url"}));
  EXPECT_FALSE(save.too_large());
  const auto saved = save.take_targets();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[2], (ClipboardTarget{"image/png", "image/png", 8, "of image/png"}));
}

TEST(ClipboardSave, ARefusedTargetIsLeftOut) {
  const std::vector<std::string> offered{"TARGETS", "text/html", "image/png", "UTF8_STRING"};
  ClipboardSave save(offered);
  run_save(save, offered, [](const std::string& name) -> std::optional<ClipboardTarget> {
    if (name == "image/png") return std::nullopt;
    return answer("UTF8_STRING", name);
  });
  const auto saved = save.take_targets();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].name, "text/html");
  EXPECT_EQ(saved[1].name, "UTF8_STRING");
}

// Past the limit the whole save is given up: the clipboard keeps its text alone.
TEST(ClipboardSave, TargetsPastTheLimitTogetherAreNotKept) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    bool too_large;
    std::size_t asked;
  } cases[] = {
      {"exactly the limit", {40, 60}, false, 3},
      {"one byte more, in the second", {40, 61, 5}, true, 2},
      {"one target alone", {101, 1, 1}, true, 1},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> offered{"text/html", "image/png", "UTF8_STRING"};
    ClipboardSave save(offered, /*limit=*/100);
    std::size_t asked = 0;
    while (auto next = save.next()) {
      const std::size_t size = *next < c.sizes.size() ? c.sizes[*next] : 0;
      save.answered(answer("t", std::string(size, 'x')));
      ++asked;
    }
    EXPECT_EQ(save.too_large(), c.too_large) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(save.take_targets().empty(), c.too_large) << c.name;
  }
}

// An incremental answer announces its size first; one that cannot fit is
// dropped on its way and ends the save.
TEST(ClipboardSave, AnnouncedSizesAndDroppedAnswers) {
  ClipboardSave save({"text/html", "image/png"}, /*limit=*/100);
  save.answered(answer("text/html", std::string(30, 'h')));
  EXPECT_TRUE(save.fits(70));
  EXPECT_FALSE(save.fits(71));
  save.exceeded();
  EXPECT_TRUE(save.too_large());
  EXPECT_FALSE(save.next());
  EXPECT_FALSE(save.fits(0));
  EXPECT_TRUE(save.take_targets().empty());

  ClipboardSave by_default({"image/png"});
  EXPECT_TRUE(by_default.fits(std::size_t{64} << 20));
  EXPECT_FALSE(by_default.fits((std::size_t{64} << 20) + 1));
}

TEST(ClipboardContent, TextOfTheTargetsAPasterOfTextGets) {
  const ClipboardTarget png{"image/png", "image/png", 8, "\x89PNG"};
  const struct {
    const char* name;
    ClipboardContent content;
    std::optional<std::string> text;
  } cases[] = {
      {"text alone", ClipboardContent::of_text("plain"), "plain"},
      {"UTF-8 first",
       {{png, {"STRING", "STRING", 8, "latin"}, {"UTF8_STRING", "UTF8_STRING", 8, "na\xc3\xafve"}}, {}},
       "na\xc3\xafve"},
      {"text/plain in UTF-8", {{{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "t"}}, {}}, "t"},
      {"Latin-1 only", {{{"STRING", "STRING", 8, "caf\xe9"}}, {}}, "caf\xc3\xa9"},
      {"an image only", {{png}, {}}, std::nullopt},
      {"a text target of another type", {{{"UTF8_STRING", "image/png", 8, "x"}}, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.content), c.text) << c.name;
}

}  // namespace
}  // namespace velmora
