#include "forms/format.h"

#include <gtest/gtest.h>

#include "cleanup/process_locale.h"

namespace velmora {
namespace {

FocusedField field(std::string name, std::string help = "", std::string id = "", std::string type = "edit") {
  FocusedField f;
  f.name = std::move(name);
  f.help_text = std::move(help);
  f.automation_id = std::move(id);
  f.control_type = std::move(type);
  return f;
}

class FormFields : public testing::ProcessLocaleTest {};

TEST_P(FormFields, DetectFieldKind) {
  const struct {
    FocusedField field;
    FieldKind kind;
  } cases[] = {
      {field("E-mail address"), FieldKind::Email},
      {field("", "", "user_email"), FieldKind::Email},
      {field("Phone number"), FieldKind::Phone},
      {field("Card number"), FieldKind::CreditCard},
      {field("", "Enter your credit card"), FieldKind::CreditCard},
      {field("Date of birth"), FieldKind::Date},
      {field("Year"), FieldKind::Number},
      {field("Number"), FieldKind::Number},
      {field("", "", "phone_number"), FieldKind::Phone},
      {field("Account number"), FieldKind::Number},
      {field("Numbers only"), FieldKind::Plain},
      // Keywords are whole words of the field, never parts of a word.
      {field("Message"), FieldKind::Plain},
      {field("", "", "message"), FieldKind::Plain},
      {field("Your message", "How can we help?", "contact-message"), FieldKind::Plain},
      {field("", "", "page_title"), FieldKind::Plain},
      {field("Language"), FieldKind::Plain},
      {field("Usage notes"), FieldKind::Plain},
      {field("Account manager"), FieldKind::Plain},
      {field("Hotel"), FieldKind::Plain},
      {field("Update"), FieldKind::Plain},
      {field("Age"), FieldKind::Number},
      {field("", "", "userAge"), FieldKind::Number},
      {field("", "", "user-age"), FieldKind::Number},
      {field("Your age (years)"), FieldKind::Number},
      {field("", "", "tel"), FieldKind::Phone},
      {field("", "", "contactPhone"), FieldKind::Phone},
      {field("", "Your phone, e.g. +44 20 7946 0958"), FieldKind::Phone},
      {field("", "", "cc-num"), FieldKind::CreditCard},
      {field("", "", "ccNum"), FieldKind::CreditCard},
      {field("", "", "cardNumber"), FieldKind::CreditCard},
      {field("", "you@example.com", "e_mail"), FieldKind::Email},
      {field("Link"), FieldKind::Url},
      {field("Your link"), FieldKind::Url},
      {field("Blink rate"), FieldKind::Plain},
      {field("Homepage"), FieldKind::Url},
      {field("Mobile"), FieldKind::Phone},
      {field("Automobile"), FieldKind::Plain},
      {field("ZIP / Postal code"), FieldKind::Zip},
      {field("Postcode", "", "", ""), FieldKind::Zip},
      {field("Full name"), FieldKind::Plain},
      {field("", "", "", ""), FieldKind::Plain},
      // Root-locale lower-casing: the Turkish rule would turn I into dotless i.
      {field("EMAIL"), FieldKind::Email},
      {field("QUANTITY"), FieldKind::Number},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_field_kind(c.field), c.kind) << ::testing::PrintToString(field_words(c.field));

  auto password = field("Phone number");
  password.is_password = true;
  EXPECT_EQ(detect_field_kind(password), FieldKind::Plain);
}

TEST_P(FormFields, FormatForField) {
  const struct {
    FieldKind kind;
    std::string_view in, out;
  } cases[] = {
      {FieldKind::Email, "John dot smith at example dot com.", "john.smith@example.com"},
      {FieldKind::Email, "first underscore name at mail dot org", "first_name@mail.org"},
      {FieldKind::Email, "me at-home dot net!?", "me@home.net"},
      {FieldKind::Email, "dot dot com", ".dotcom"},
      {FieldKind::Email, "a dot dot b", "a.dotb"},
      {FieldKind::Email, "user one at example dot com", "userone@example.com"},
      {FieldKind::Url, "Example dot com slash docs.", "example.com/docs"},
      {FieldKind::Url, "https colon slash slash site dot org", "httpscolon/slashsite.org"},
      {FieldKind::Url, "my hyphen site dash two dot com", "my-site-two.com"},
      {FieldKind::Url, "CAF\u00C9 DOT FR", "caf\u00E9.fr"},
      {FieldKind::Phone, "555 123 4567", "555-123-4567"},
      {FieldKind::Phone, "1 555 123 4567.", "1-555-123-4567"},
      {FieldKind::Phone, "five five five one two three four five six seven", "555-123-4567"},
      {FieldKind::Phone, "oh one two three four five six seven eight nine", "012-345-6789"},
      {FieldKind::Phone, "123456789", "123456789"},
      {FieldKind::Phone, "123456789012", "123456789012"},
      {FieldKind::Phone, "25551234567", "25551234567"},
      {FieldKind::Phone, "call me maybe", "call me maybe"},
      // An international number keeps its "+", said or written.
      {FieldKind::Phone, "plus nine one nine eight seven six five four three two one oh.", "+919876543210"},
      {FieldKind::Phone, "Plus 44 20 7946 0958", "+442079460958"},
      {FieldKind::Phone, "+91 98765 43210", "+919876543210"},
      {FieldKind::Phone, "plus one 555 123 4567", "+1-555-123-4567"},
      {FieldKind::Phone, "plus", "plus"},
      {FieldKind::Phone, "plus sized", "plus sized"},
      {FieldKind::Phone, "surplus 555 123 4567", "555-123-4567"},
      {FieldKind::Phone, "\u0661\u0662\u0663",
       "\u0661\u0662\u0663"},  // Arabic-Indic digits are not digits here
      {FieldKind::Date, "2026-03-05", "2026-03-05"},
      {FieldKind::Date, "03/05/2026.", "2026-03-05"},
      {FieldKind::Date, "13/05/2026", "2026-05-13"},
      {FieldKind::Date, "March 5, 2026.", "2026-03-05"},
      {FieldKind::Date, "5 March 2026", "2026-03-05"},
      {FieldKind::Date, "Mar 5, 2026", "2026-03-05"},
      {FieldKind::Date, "2026/3/5", "2026-03-05"},
      {FieldKind::Date, "02/30/2026.", "02/30/2026"},
      {FieldKind::Date, "March 5th, 2026.", "March 5th, 2026"},
      {FieldKind::Date, "1/2/26", "1/2/26"},
      {FieldKind::Date, "03/05/02026", "03/05/02026"},
      {FieldKind::Date, "2026-03-05 please", "2026-03-05 please"},
      {FieldKind::Date, "Mars 5, 2026", "Mars 5, 2026"},
      {FieldKind::Date, "Mart 5, 2026", "Mart 5, 2026"},  // the Turkish month name must not parse
      {FieldKind::Date, "tomorrow.", "tomorrow"},
      {FieldKind::Number, "12.5", "12.5"},
      {FieldKind::Number, "1.2.3", "1.23"},
      {FieldKind::Number, "-1,234 567", "1234567"},
      {FieldKind::Number, "twenty one", "201"},
      {FieldKind::Number, "two hundred.", "2100"},
      {FieldKind::Number, "Forty-two!", "Forty-two!"},  // one word, not a number word
      // No digit at all: the dictation stays as spoken, not a lone ".".
      {FieldKind::Number, "Hello there.", "Hello there."},
      {FieldKind::Number, "...", "..."},
      {FieldKind::Zip, "12345-6789", "12345"},
      {FieldKind::Zip, "one two three", "123"},
      {FieldKind::Zip, "no digits", "no digits"},
      {FieldKind::CreditCard, "4111 1111 1111 1111", "4111 1111 1111 1111"},
      {FieldKind::CreditCard, "378282246310005", "3782 8224 6310 005"},
      {FieldKind::CreditCard, "one two three four five", "1234 5"},
      {FieldKind::Plain, "  as spoken.  ", "as spoken."},
      {FieldKind::Email, " \t\u3000", ""},
      {FieldKind::Number, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_for_field(c.kind, c.in), c.out) << field_kind_text(c.kind) << ": " << c.in;
}

TEST_P(FormFields, Helpers) {
  EXPECT_EQ(replace_spoken_symbols("a underscore b hyphen c dash d slash e colon f dot g at h"),
            "a_b-c-d/e:f.g@h");
  EXPECT_EQ(replace_spoken_symbols("Dot"), "Dot");  // case-sensitive
  EXPECT_EQ(replace_spoken_symbols("  dot  "), ".");
  EXPECT_EQ(number_words_to_digits("(One), TWO!  three\tfour"), "1 2 3 4");
  EXPECT_EQ(number_words_to_digits("someone phone oh"), "someone phone 0");
  EXPECT_EQ(number_words_to_digits(""), "");
  EXPECT_EQ(extract_digits("call 555 one two"), "55512");
  EXPECT_TRUE(has_number_token("phone_number   edit"));
  EXPECT_TRUE(has_number_token("number"));
  EXPECT_FALSE(has_number_token("numbers"));
  EXPECT_FALSE(has_number_token("renumber"));
}

VELMORA_IN_BOTH_LOCALES(FormFields);

TEST(FormFields, KindTexts) {
  const struct {
    FieldKind kind;
    std::string_view text;
  } cases[] = {
      {FieldKind::Email, "email"},
      {FieldKind::Phone, "phone"},
      {FieldKind::Url, "url"},
      {FieldKind::Date, "date"},
      {FieldKind::Number, "number"},
      {FieldKind::Zip, "zip"},
      {FieldKind::CreditCard, "credit-card"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_kind_text(c.kind), c.text);
}

}  // namespace
}  // namespace velmora
