/*
 * Checks ClipboardSave, which takes the names a clipboard owner offers and gives the indices to
 * ask for: text first, each name once, and never an unnamed atom or the owner's own TARGETS,
 * TIMESTAMP, MULTIPLE, SAVE_TARGETS or DELETE. Answers come in any order until complete(), or
 * until finish() is called when time is up. Answers count against a byte limit, and incremental
 * ones count while still under way; past the limit only the text is kept. A password-manager hint
 * is asked for first, and a secret mark drops everything. text_of then picks what a paster of text
 * gets from saved content.
 */
#include "desktop/clipboard_content.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Builds an answer as the owner would send it: the name is left empty and the format is 8.
// finish() is expected to fill the name in from the offered list, as the image/png check below
// shows.
ClipboardTarget answer(std::string type, std::string data) {
  return {"", std::move(type), 8, std::move(data)};
}

// to_ask() yields indices into the offered list, and name() turns them back into names, in the
// order they are asked.
std::vector<std::string> names_to_ask(const ClipboardSave& save) {
  std::vector<std::string> names;
  for (std::size_t index : save.to_ask()) names.push_back(save.name(index));
  return names;
}

// A save with nothing kept and one with no content both give an empty list here, so tests that
// care also check has_value().
std::vector<std::string> names_of(const std::optional<ClipboardContent>& content) {
  std::vector<std::string> names;
  if (content)
    for (const auto& target : content->targets) names.push_back(target.name);
  return names;
}

// Of the twelve offered names, five are asked: the duplicate UTF8_STRING once, the empty name
// never, and none of the five owner protocol targets.
TEST(ClipboardSave, AsksForEachTargetOnceTextFirstAndNeverForTheOwnersOwn) {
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
                                         "STRING",
                                         "chromium/x-source-url"};
  ClipboardSave save(offered);
  EXPECT_EQ(names_to_ask(save), (std::vector<std::string>{"UTF8_STRING", "STRING", "text/html", "image/png",
                                                          "chromium/x-source-url"}));
  // The answers come in any order; the saved targets keep the owner's.
  const auto to_ask = save.to_ask();
  // Answering from the last index to the first shows that arrival order does not matter, and that
  // complete() stays false until the fifth answer.
  for (auto it = to_ask.rbegin(); it != to_ask.rend(); ++it) {
    EXPECT_FALSE(save.complete());
    save.answered(*it, answer(offered[*it], "of " + offered[*it]));
  }
  EXPECT_TRUE(save.complete());
  EXPECT_FALSE(save.too_large());
  auto outcome = save.finish();
  // The kept targets follow the offered order, whatever the order of asking or answering:
  // text/html at offer 2, UTF8_STRING at 4, image/png at 7, STRING at 10 and the last name at 11.
  EXPECT_EQ(names_of(outcome.content), (std::vector<std::string>{"text/html", "UTF8_STRING", "image/png",
                                                                 "STRING", "chromium/x-source-url"}));
  // The saved target carries the offered name, although its answer came with an empty one.
  EXPECT_EQ(outcome.content->targets[2], (ClipboardTarget{"image/png", "image/png", 8, "of image/png"}));
  EXPECT_TRUE(outcome.not_saved.empty());
}

// Only an asked index takes an answer, and only its first one, so a refusal followed by a late
// answer stays a refusal.
TEST(ClipboardSave, ARefusedTargetIsLeftOutAndAnAnswerCountsOnce) {
  const std::vector<std::string> offered{"TARGETS", "text/html", "image/png", "UTF8_STRING"};
  ClipboardSave save(offered);
  // This refusal of image/png is final: the answer after it is dropped, and the image is not kept.
  save.answered(2, std::nullopt);
  save.answered(2, answer("image/png", "late"));
  save.answered(1, answer("text/html", "<b>x</b>"));
  save.answered(3, answer("UTF8_STRING", "x"));
  // Index 0 is TARGETS, which is never asked, so its answer changes nothing; complete() was
  // already true from the three asked.
  save.answered(0, answer("ATOM", "not asked"));
  EXPECT_TRUE(save.complete());
  auto outcome = save.finish();
  EXPECT_EQ(names_of(outcome.content), (std::vector<std::string>{"text/html", "UTF8_STRING"}));
  EXPECT_TRUE(outcome.not_saved.empty());

  // A save whose only target is refused yields no content at all, rather than an empty one.
  ClipboardSave refused({"image/png"});
  refused.answered(0, std::nullopt);
  EXPECT_TRUE(refused.complete());
  EXPECT_FALSE(refused.finish().content) << "nothing saved";
}

// Past the limit the whole save is given up: the clipboard keeps its text
// alone, whatever the order in which the answers arrive.
TEST(ClipboardSave, TargetsPastTheLimitTogetherAreNotKept) {
  // The limit is inclusive. 40 + 55 + 5 is exactly 100, and all three targets stay. 40 + 56 + 5 =
  // 101 gives up everything but the text, whichever answer holds the extra byte, and so does one
  // answer of 101 alone.
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // of text/html, image/png, UTF8_STRING
    std::vector<std::size_t> order;  // of the answers
    bool too_large;
  } cases[] = {
      {"exactly the limit", {40, 55, 5}, {0, 1, 2}, false},
      {"one byte more, in the last answer", {40, 56, 5}, {2, 0, 1}, true},
      {"one byte more, in the text", {40, 55, 6}, {0, 1, 2}, true},
      {"one target alone", {101, 1, 1}, {0, 2, 1}, true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> offered{"text/html", "image/png", "UTF8_STRING"};
    ClipboardSave save(offered, /*limit=*/100);
    for (std::size_t index : c.order)
      save.answered(index, answer(offered[index], std::string(c.sizes[index], 'x')));
    EXPECT_EQ(save.too_large(), c.too_large) << c.name;
    EXPECT_TRUE(save.complete()) << c.name;
    auto outcome = save.finish();
    ASSERT_TRUE(outcome.content) << c.name;
    if (c.too_large) {
      // Given up, the content is exactly what of_text builds from the UTF8_STRING answer's bytes
      // (5, 6 or 1 of them here).
      EXPECT_EQ(*outcome.content, ClipboardContent::of_text(std::string(c.sizes[2], 'x'))) << c.name;
    } else {
      EXPECT_EQ(outcome.content->targets.size(), 3u) << c.name;
    }
  }
}

// Incremental answers announce their size first and then grow; together the
// answers under way can pass the limit before any has ended. Once too large,
// only the text is still waited for.
TEST(ClipboardSave, AnswersUnderWayCountAgainstTheLimit) {
  const std::vector<std::string> offered{"image/png", "text/html", "UTF8_STRING"};
  ClipboardSave save(offered, /*limit=*/100);
  save.receiving(0, 60);  // announced
  save.receiving(0, 30);  // its first chunk: the announced size still counts
  save.receiving(1, 40);
  // 60 announced for the image plus 40 for the page makes exactly the limit of 100, which is still
  // allowed; the image's 30-byte chunk did not add to its 60.
  EXPECT_FALSE(save.too_large());
  save.receiving(1, 41);
  // The page's larger report pushes the total past 100.
  EXPECT_TRUE(save.too_large());
  // From then on neither the image nor the page is wanted, only the text, and complete() waits for
  // the text alone.
  EXPECT_FALSE(save.wanted(0));
  EXPECT_FALSE(save.wanted(1));
  EXPECT_TRUE(save.wanted(2));
  EXPECT_FALSE(save.complete());
  save.answered(1, answer("text/html", std::string(41, 'h')));
  EXPECT_FALSE(save.complete());
  save.answered(2, answer("UTF8_STRING", "the text"));
  EXPECT_TRUE(save.complete());
  auto outcome = save.finish();
  // The page's answer that came after the limit is dropped as well, so the content is the text
  // alone.
  EXPECT_EQ(outcome.content, ClipboardContent::of_text("the text"));
  EXPECT_TRUE(outcome.not_saved.empty()) << "dropped for its size, not for want of time";

  // Without a limit argument, the default is 64 MiB and inclusive: 67108864 announced bytes are
  // allowed, and one more byte of text tips the save over.
  ClipboardSave by_default({"image/png", "UTF8_STRING"});
  by_default.receiving(0, std::size_t{64} << 20);
  EXPECT_FALSE(by_default.too_large());
  by_default.receiving(1, 1);
  EXPECT_TRUE(by_default.too_large());
}

// A save whose time is up keeps what has come: the text, asked for first,
// comes first from an owner that answers in turn.
TEST(ClipboardSave, WhenTimeIsUpWhatHasComeIsKeptAndTheRestNamed) {
  // The asking order is UTF8_STRING, text/html, image/png, x-special/notes. In each case finish()
  // is called before every answer is in.
  const std::vector<std::string> offered{"text/html", "image/png", "x-special/notes", "UTF8_STRING"};
  const struct {
    const char* name;
    std::vector<std::size_t> answered;
    std::size_t limit;
    std::vector<std::string> kept;
    std::vector<std::string> not_saved;
  } cases[] = {
      {"nothing came", {}, 100, {}, {"UTF8_STRING", "text/html", "image/png", "x-special/notes"}},
      {"the text came", {3}, 100, {"UTF8_STRING"}, {"text/html", "image/png", "x-special/notes"}},
      {"all but the image", {3, 0, 2}, 100, {"text/html", "x-special/notes", "UTF8_STRING"}, {"image/png"}},
      {"too large, and the text never came", {0, 1}, 10, {}, {"UTF8_STRING"}},
  };
  for (const auto& c : cases) {
    ClipboardSave save(offered, c.limit);
    // Every answer is the 10 bytes of "some bytes", so with a limit of 10 the page and the image
    // together make 20, which is too large.
    for (std::size_t index : c.answered) save.answered(index, answer(offered[index], "some bytes"));
    // No case has every wanted answer in, so finish() here is the time-up path.
    EXPECT_FALSE(save.complete()) << c.name;
    auto outcome = save.finish();
    EXPECT_EQ(names_of(outcome.content), c.kept) << c.name;
    EXPECT_EQ(outcome.content.has_value(), !c.kept.empty()) << c.name;
    // not_saved names the unanswered targets in asking order, text first. Targets dropped for size
    // are left out of it, so the last case names only the text.
    EXPECT_EQ(outcome.not_saved, c.not_saved) << c.name;
  }
}

// A password manager's copy marked as a secret is kept not at all, whenever
// its mark comes, and tells of nothing it left; any other mark keeps it.
TEST(ClipboardSave, ASecretIsNotKept) {
  const std::vector<std::string> offered{"TARGETS", "text/plain", "UTF8_STRING", "x-kde-passwordManagerHint"};
  constexpr std::size_t kHint = 3;
  const struct {
    const char* name;
    std::vector<std::size_t> answered;  // in this order
    std::string hint;                   // its answer; "-" refuses it
    bool kept;
  } cases[] = {
      {"marked secret, the mark first", {kHint, 2, 1}, "secret", false},
      {"marked secret, the mark last", {2, 1, kHint}, "secret", false},
      {"marked secret, the text never came", {kHint}, "secret", false},
      {"the mark never came", {2, 1}, "", false},
      {"marked otherwise", {kHint, 2, 1}, "public", true},
      {"the mark refused", {2, 1, kHint}, "-", true},
  };
  for (const auto& c : cases) {
    ClipboardSave save(offered);
    EXPECT_EQ(names_to_ask(save),
              (std::vector<std::string>{"x-kde-passwordManagerHint", "UTF8_STRING", "text/plain"}))
        << c.name;
    // Every answer but the hint's is the same text. The hint's answer is the case's own, or a
    // refusal for "-".
    for (std::size_t index : c.answered) {
      if (index != kHint) {
        save.answered(index, answer(offered[index], "hunter2"));
      } else if (c.hint == "-") {
        save.answered(index, std::nullopt);
      } else {
        save.answered(index, answer(offered[index], c.hint));
      }
    }
    auto outcome = save.finish();
    // secret() is read after finish(). An unanswered hint, as in the case where the mark never
    // came, also counts as a secret; only a refusal or another answer keeps the copy.
    EXPECT_EQ(save.secret(), !c.kept) << c.name;
    EXPECT_EQ(outcome.content.has_value(), c.kept) << c.name;
    if (!c.kept) {
      // A secret leaves not_saved empty, even when the text is still unanswered.
      EXPECT_TRUE(outcome.not_saved.empty()) << c.name;
    }
    if (c.kept && c.hint != "-") {
      // A kept hint is saved like any other target: last, in the offered order, with its own
      // answer.
      EXPECT_EQ(outcome.content->targets.back(),
                (ClipboardTarget{offered[kHint], offered[kHint], 8, c.hint}));
    }
  }

  // Once marked, nothing more is waited for.
  ClipboardSave marked(offered);
  // The first answer marking a secret makes the save complete, and the text is no longer awaited.
  marked.answered(kHint, answer(offered[kHint], "secret"));
  EXPECT_TRUE(marked.complete());
  EXPECT_FALSE(marked.wanted(2));
}

// text_of prefers UTF8_STRING over STRING, wherever they stand. It takes text/plain with a UTF-8
// charset as it is and converts STRING from Latin-1 to UTF-8. It goes by a target's type, not its
// name, so a target named UTF8_STRING but of type image/png gives no text.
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
