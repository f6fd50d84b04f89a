/*
 * Tests how a Toast is written to JSON and read back. A toast with no action is written as a bare
 * string, and one with an action as an object with text and action members. read_toast accepts
 * either form. The table shows that an action missing a label or command, or that is not an
 * object, is dropped while the text is kept. Args that are not an object become an empty object,
 * and a payload with no string text reads as nothing.
 */
#include "base/toast.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ToastPayload, APlainToastStaysAStringAndAnActionTravelsAsAnObject) {
  EXPECT_EQ(toast_payload({"plain", std::nullopt}), Json("plain"));
  const Toast with_action{"Nothing was taken.",
                          ToastAction{"Copy text", "copy_unpasted_text", {{"paste", 2}}}};
  // The args map is written as a nested JSON object under action.
  const Json payload = toast_payload(with_action);
  EXPECT_EQ(payload, Json::parse(R"({"text":"Nothing was taken.","action":
                                   {"label":"Copy text","command":"copy_unpasted_text","args":{"paste":2}}})"));
  // Reading the written payload gives back an equal Toast, action included.
  EXPECT_EQ(read_toast(payload), with_action);
}

TEST(ToastPayload, WhatIsReadOfEachForm) {
  const Toast text_only{"words", std::nullopt};
  const struct {
    const char* json;
    std::optional<Toast> read;
  } cases[] = {
      {R"("words")", text_only},
      {R"({"text":"words"})", text_only},
      {R"({"text":"words","action":{"label":"","command":"retry_dictation"}})", text_only},
      {R"({"text":"words","action":{"label":"Try again"}})", text_only},
      {R"({"text":"words","action":"Try again"})", text_only},
      {R"({"text":"words","action":{"label":"Try again","command":"retry_dictation","args":[1]}})",
       Toast{"words", ToastAction{"Try again", "retry_dictation", Json::object()}}},
      {R"({"action":{"label":"Try again","command":"retry_dictation"}})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  // Each payload is parsed first, so the cases test read_toast alone and not the JSON parser.
  for (const auto& c : cases) EXPECT_EQ(read_toast(Json::parse(c.json)), c.read) << c.json;
}

}  // namespace
}  // namespace velmora
