/*
 * Checks that detect_field_kind picks a field's kind from its label, help text, automation id and
 * control type, and that format_for_field rewrites dictated or typed text into the form that kind
 * expects. Tests build a FocusedField through field() and its two shorthands, then compare results
 * case by case, printing field_words or the kind's text on a mismatch. The TEST_P tests use the
 * FormFields fixture and run through VELMORA_IN_BOTH_LOCALES, so each expectation must hold under
 * every process locale it sets; the upper-case rows at the end of the kind table guard this.
 * KindTexts is a plain test and runs once.
 */
#include "forms/format.h"

#include <gtest/gtest.h>

#include "cleanup/process_locale.h"

namespace velmora {
namespace {

// Fills the four text parts that detection reads. The control type defaults to "edit", so a case
// that passes an empty type, such as the "Postcode" row, checks that a kind is still found without
// it. The all-empty field must come out Plain.
FocusedField field(std::string name, std::string help = "", std::string id = "", std::string type = "edit") {
  FocusedField f;
  f.name = std::move(name);
  f.help_text = std::move(help);
  f.automation_id = std::move(id);
  f.control_type = std::move(type);
  return f;
}

// Adds nothing to ProcessLocaleTest; it only gives the parameterized tests below a fixture to run
// on.
class FormFields : public testing::ProcessLocaleTest {};

// Label only: every other part is empty, so the kind must come from the visible name alone.
FocusedField labelled(std::string label) { return field(std::move(label)); }
// Automation id only, with an empty label, so the kind must come from the id. Ids mix camelCase,
// underscores, hyphens and run-together words such as "phonenumber".
FocusedField with_id(std::string id) { return field("", "", std::move(id)); }

// Fields as real pages name them, by their label, placeholder, id or
// autocomplete token, and the kind each must get: compounds written as one
// word keep their kind, and a keyword inside an ordinary word gives none.
TEST_P(FormFields, DetectFieldKind) {
  // Pairs each field with the kind it must get. The Plain rows hold words that contain a keyword,
  // such as "Message" with "age" or "Hotel" with "tel", and these must not match. Run-together ids
  // like "billingzip" and "totalamount" must still match.
  const struct {
    FocusedField field;
    FieldKind kind;
  } cases[] = {
      {labelled("Telephone"), FieldKind::Phone},
      {labelled("Telefon"), FieldKind::Phone},
      {labelled("Telefonnummer"), FieldKind::Phone},
      {labelled("T\u00E9l\u00E9phone"), FieldKind::Phone},
      {labelled("Phone number"), FieldKind::Phone},
      {labelled("Home phone"), FieldKind::Phone},
      {labelled("Mobile"), FieldKind::Phone},
      {labelled("Mobile number"), FieldKind::Phone},
      {with_id("telephone"), FieldKind::Phone},
      {with_id("phonenumber"), FieldKind::Phone},
      {with_id("phone_number"), FieldKind::Phone},
      {with_id("tel"), FieldKind::Phone},
      {with_id("tel-national"), FieldKind::Phone},
      {with_id("telno"), FieldKind::Phone},
      {with_id("homephone"), FieldKind::Phone},
      {with_id("cellphone"), FieldKind::Phone},
      {with_id("mobilePhone"), FieldKind::Phone},
      {with_id("mobile_number"), FieldKind::Phone},
      {with_id("contactPhone"), FieldKind::Phone},
      {with_id("phone2"), FieldKind::Phone},
      {field("", "Your phone, e.g. +44 20 7946 0958"), FieldKind::Phone},
      {labelled("ZIP / Postal code"), FieldKind::Zip},
      {labelled("ZIP code"), FieldKind::Zip},
      {labelled("Postal code"), FieldKind::Zip},
      {labelled("C\u00F3digo postal"), FieldKind::Zip},
      {field("Postcode", "", "", ""), FieldKind::Zip},
      {field("PLZ", "", "zipcode"), FieldKind::Zip},
      {with_id("zip"), FieldKind::Zip},
      {with_id("zip_code"), FieldKind::Zip},
      {with_id("ZIPCode"), FieldKind::Zip},
      {with_id("postalcode"), FieldKind::Zip},
      {with_id("postal-code"), FieldKind::Zip},
      {with_id("postcode"), FieldKind::Zip},
      {with_id("billingZip"), FieldKind::Zip},
      {with_id("billingzip"), FieldKind::Zip},
      {labelled("E-mail"), FieldKind::Email},
      {labelled("E-Mail address"), FieldKind::Email},
      {labelled("Email address"), FieldKind::Email},
      {labelled("Your email"), FieldKind::Email},
      {labelled("E-Mail-Adresse"), FieldKind::Email},
      {with_id("emailaddress"), FieldKind::Email},
      {with_id("email"), FieldKind::Email},
      {with_id("e-mail"), FieldKind::Email},
      {with_id("user_email"), FieldKind::Email},
      {with_id("useremail"), FieldKind::Email},
      {with_id("contactEmail"), FieldKind::Email},
      {with_id("email2"), FieldKind::Email},
      {field("", "you@example.com", "e_mail"), FieldKind::Email},
      {labelled("Website"), FieldKind::Url},
      {labelled("Homepage"), FieldKind::Url},
      {labelled("Your website URL"), FieldKind::Url},
      {labelled("Link"), FieldKind::Url},
      {labelled("Your link"), FieldKind::Url},
      {with_id("url"), FieldKind::Url},
      {with_id("website"), FieldKind::Url},
      {with_id("homepage"), FieldKind::Url},
      {with_id("websiteUrl"), FieldKind::Url},
      {with_id("profile_url"), FieldKind::Url},
      {with_id("imageurl"), FieldKind::Url},
      {labelled("Date of birth"), FieldKind::Date},
      {labelled("Birthday"), FieldKind::Date},
      {labelled("Start date"), FieldKind::Date},
      {labelled("Expiry date"), FieldKind::Date},
      {labelled("Deadline"), FieldKind::Date},
      {with_id("birthdate"), FieldKind::Date},
      {with_id("dob"), FieldKind::Date},
      {with_id("dateOfBirth"), FieldKind::Date},
      {with_id("dateofbirth"), FieldKind::Date},
      {with_id("start_date"), FieldKind::Date},
      {with_id("cardExpiry"), FieldKind::Date},
      {with_id("expiration_date"), FieldKind::Date},
      {labelled("Card number"), FieldKind::CreditCard},
      {labelled("Credit card number"), FieldKind::CreditCard},
      {field("", "Enter your credit card"), FieldKind::CreditCard},
      {with_id("ccnumber"), FieldKind::CreditCard},
      {with_id("cc-number"), FieldKind::CreditCard},
      {with_id("cardnumber"), FieldKind::CreditCard},
      {with_id("cardNumber"), FieldKind::CreditCard},
      {with_id("card_number"), FieldKind::CreditCard},
      {with_id("cc-num"), FieldKind::CreditCard},
      {with_id("ccNum"), FieldKind::CreditCard},
      {with_id("creditCardNumber"), FieldKind::CreditCard},
      {labelled("Age"), FieldKind::Number},
      {labelled("Your age (years)"), FieldKind::Number},
      {labelled("Quantity"), FieldKind::Number},
      {labelled("Amount"), FieldKind::Number},
      {labelled("Total amount"), FieldKind::Number},
      {labelled("Year"), FieldKind::Number},
      {labelled("Years of experience"), FieldKind::Number},
      {labelled("Number"), FieldKind::Number},
      {labelled("Account number"), FieldKind::Number},
      {with_id("age"), FieldKind::Number},
      {with_id("age_group"), FieldKind::Number},
      {with_id("userAge"), FieldKind::Number},
      {with_id("user-age"), FieldKind::Number},
      {with_id("amount"), FieldKind::Number},
      {with_id("totalamount"), FieldKind::Number},
      {with_id("totalAmount"), FieldKind::Number},
      {with_id("transaction-amount"), FieldKind::Number},
      {with_id("quantity"), FieldKind::Number},
      {with_id("qty"), FieldKind::Number},
      {with_id("itemQty"), FieldKind::Number},
      {with_id("cc-exp-year"), FieldKind::Number},
      {with_id("account_number"), FieldKind::Number},
      // A keyword inside an ordinary word.
      {labelled("Message"), FieldKind::Plain},
      {labelled("Your message"), FieldKind::Plain},
      {field("Your message", "How can we help?", "contact-message"), FieldKind::Plain},
      {labelled("Page title"), FieldKind::Plain},
      {labelled("Language"), FieldKind::Plain},
      {labelled("Usage notes"), FieldKind::Plain},
      {labelled("Image caption"), FieldKind::Plain},
      {labelled("Village"), FieldKind::Plain},
      {labelled("Agent"), FieldKind::Plain},
      {labelled("Agency name"), FieldKind::Plain},
      {labelled("Manager"), FieldKind::Plain},
      {labelled("Account manager"), FieldKind::Plain},
      {labelled("Hotel"), FieldKind::Plain},
      {labelled("Hotel name"), FieldKind::Plain},
      {labelled("Candidate name"), FieldKind::Plain},
      {labelled("Update"), FieldKind::Plain},
      {labelled("Updated by"), FieldKind::Plain},
      {labelled("Automobile make"), FieldKind::Plain},
      {labelled("Blink rate"), FieldKind::Plain},
      {with_id("message"), FieldKind::Plain},
      {with_id("page_title"), FieldKind::Plain},
      {with_id("language"), FieldKind::Plain},
      {with_id("manager"), FieldKind::Plain},
      {with_id("hotel"), FieldKind::Plain},
      {with_id("candidate"), FieldKind::Plain},
      {with_id("updated_by"), FieldKind::Plain},
      {with_id("lastUpdated"), FieldKind::Plain},
      {with_id("accnum"), FieldKind::Plain},
      {with_id("placeofbirth"), FieldKind::Plain},
      {with_id("cc-exp"), FieldKind::Plain},
      {with_id("cc-name"), FieldKind::Plain},
      // Fields without any keyword.
      {labelled("Comment"), FieldKind::Plain},
      {labelled("Subject"), FieldKind::Plain},
      {labelled("First name"), FieldKind::Plain},
      {labelled("Full name"), FieldKind::Plain},
      {labelled("Company"), FieldKind::Plain},
      {labelled("Street address"), FieldKind::Plain},
      {labelled("Numbers only"), FieldKind::Plain},
      {with_id("comment"), FieldKind::Plain},
      {with_id("subject"), FieldKind::Plain},
      {with_id("first_name"), FieldKind::Plain},
      {with_id("given-name"), FieldKind::Plain},
      {with_id("username"), FieldKind::Plain},
      {with_id("address-line1"), FieldKind::Plain},
      {with_id("country"), FieldKind::Plain},
      {field("", "", "", ""), FieldKind::Plain},
      // Root-locale lower-casing: the Turkish rule would turn I into dotless i.
      {labelled("EMAIL"), FieldKind::Email},
      {labelled("QUANTITY"), FieldKind::Number},
  };
  // On a mismatch, prints the words detection split the field into, which shows whether a keyword
  // was found or missed.
  for (const auto& c : cases)
    EXPECT_EQ(detect_field_kind(c.field), c.kind) << ::testing::PrintToString(field_words(c.field));

  // The same label gives Phone in the table above, so this case shows the password flag alone
  // forcing Plain.
  auto password = labelled("Phone number");
  password.is_password = true;
  EXPECT_EQ(detect_field_kind(password), FieldKind::Plain);
}

// Numbers said as people say them, in every kind that takes digits from words.
TEST_P(FormFields, SpokenNumbers) {
  // Each spoken phrase paired with the kind it is formatted for and the exact output expected.
  const struct {
    FieldKind kind;
    std::string_view said, out;
  } cases[] = {
      {FieldKind::Number, "Twenty five.", "25"},
      {FieldKind::Number, "Forty two", "42"},
      {FieldKind::Number, "Thirty-two.", "32"},
      {FieldKind::Number, "ten", "10"},
      {FieldKind::Number, "two hundred.", "200"},
      {FieldKind::Number, "One hundred and five.", "105"},
      {FieldKind::Number, "a hundred and five", "105"},
      {FieldKind::Number, "twenty five hundred", "2500"},
      {FieldKind::Number, "three thousand two hundred and ten", "3210"},
      {FieldKind::Number, "one hundred thousand", "100000"},
      {FieldKind::Number, "Two thousand and twenty four.", "2024"},
      {FieldKind::Number, "two thousand twenty four", "2024"},
      {FieldKind::Number, "Nineteen eighty four.", "1984"},
      {FieldKind::Number, "twenty twenty six", "2026"},
      {FieldKind::Number, "nineteen oh five", "1905"},
      {FieldKind::Number, "ninety eight seventy six", "9876"},
      {FieldKind::Number, "nine one one", "911"},
      {FieldKind::Number, "one hundred and", "100"},
      {FieldKind::Phone, "nine eight seven six five four three two one zero", "987-654-3210"},
      {FieldKind::Phone, "Nine eight seven, six five four, thirty two ten.", "987-654-3210"},
      {FieldKind::Phone, "nine one one", "911"},
      {FieldKind::Phone, "One eight hundred, five five five, one two one two.", "1-800-555-1212"},
      {FieldKind::Phone, "plus forty four twenty seventy nine four six oh nine five eight", "+442079460958"},
      {FieldKind::Phone, "plus one five five five one two three four five six seven", "+1-555-123-4567"},
      {FieldKind::Zip, "nine four one oh three", "94103"},
      {FieldKind::Zip, "ninety four one oh three.", "94103"},
      {FieldKind::Zip, "twelve three forty five", "12345"},
      {FieldKind::CreditCard, "four one one one one one one one one one one one one one one one",
       "4111 1111 1111 1111"},
      {FieldKind::CreditCard, "Forty one eleven, eleven eleven, eleven eleven, eleven eleven.",
       "4111 1111 1111 1111"},
  };
  // Runs each phrase through format_for_field for its kind. Pairs of tens are read as a year:
  // "Nineteen eighty four" gives 1984 and "nineteen oh five" gives 1905. A ten-digit phone is
  // grouped 3-3-4, and a leading "plus" is kept as "+", with "+1" numbers still grouped. Sixteen
  // card digits are grouped in fours. "one hundred and" drops its trailing "and" and gives 100.
  for (const auto& c : cases)
    EXPECT_EQ(format_for_field(c.kind, c.said), c.out) << field_kind_text(c.kind) << ": " << c.said;
}

// Covers written and spoken input for each kind. It includes inputs that cannot be read as the
// kind, which must come back as given, minus trailing punctuation.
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
      {FieldKind::Number, "2.5.", "2.5"},
      {FieldKind::Number, "1.2.3", "1.23"},
      // The sentence's full stop is no decimal point.
      {FieldKind::Number, "32.", "32"},
      {FieldKind::Number, "42 years.", "42"},
      {FieldKind::Number, ".5", "5"},
      {FieldKind::Number, "-1,234 567", "1234567"},
      {FieldKind::Number, "twenty one", "21"},
      {FieldKind::Number, "Forty-two!", "42"},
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
  // "03/05/2026" is read month first and gives 2026-03-05, while "13/05/2026" can only be day
  // first and gives 2026-05-13. An impossible date such as 02/30 stays as written, without its
  // full stop. Number keeps only the first decimal point ("1.2.3" gives 1.23) and drops signs and
  // grouping ("-1,234 567" gives 1234567). Phone groups ten digits, and eleven that start with 1,
  // but leaves 9 digits, 12 digits and "25551234567" bare. Card digits go in fours with the rest
  // at the end, so fifteen digits give 4+4+4+3.
  for (const auto& c : cases)
    EXPECT_EQ(format_for_field(c.kind, c.in), c.out) << field_kind_text(c.kind) << ": " << c.in;
}

// Exercises the helpers that format_for_field builds on, one call at a time.
TEST_P(FormFields, Helpers) {
  // Each spoken symbol word becomes its character, with the spaces around it removed.
  EXPECT_EQ(replace_spoken_symbols("a underscore b hyphen c dash d slash e colon f dot g at h"),
            "a_b-c-d/e:f.g@h");
  EXPECT_EQ(replace_spoken_symbols("Dot"), "Dot");  // case-sensitive
  // Surrounding spaces are dropped, so a lone symbol word comes back as the bare character.
  EXPECT_EQ(replace_spoken_symbols("  dot  "), ".");
  // Punctuation around a word ends its run; other words end it too.
  EXPECT_EQ(number_words_to_digits("(One), TWO!  three\tfour"), "1 2 34");
  // The comma ends the run, so "Twenty" and "five" give 20 and 5 rather than 25.
  EXPECT_EQ(number_words_to_digits("Twenty, five"), "20 5");
  // Only whole words convert: the "one" inside "someone" and "phone" stays, while "oh" on its own
  // becomes 0.
  EXPECT_EQ(number_words_to_digits("someone phone oh"), "someone phone 0");
  // "and" joins parts only inside a number. So "hundred and five" gives 105, but the "and" after
  // "apples" stays a word.
  EXPECT_EQ(number_words_to_digits("one hundred and five apples and two pears"), "105 apples and 2 pears");
  // "a" counts as one only before "hundred", giving 100; before "dog" it stays a word, and the
  // comma between them is dropped.
  EXPECT_EQ(number_words_to_digits("a hundred, a dog"), "100 a dog");
  // A hyphenated number with a word suffix is left whole. A trailing hyphen is dropped, so
  // "twenty-" gives 20.
  EXPECT_EQ(number_words_to_digits("forty-two-ish twenty-"), "forty-two-ish 20");
  EXPECT_EQ(number_words_to_digits(""), "");
  // Number words are converted before non-digits are dropped, so "555" and "one two" join into
  // 55512.
  EXPECT_EQ(extract_digits("call 555 one two"), "55512");
  // The token "number" must stand alone, split off by underscores or spaces. "numbers" and
  // "renumber" contain it but do not count.
  EXPECT_TRUE(has_number_token("phone_number   edit"));
  EXPECT_TRUE(has_number_token("number"));
  EXPECT_FALSE(has_number_token("numbers"));
  EXPECT_FALSE(has_number_token("renumber"));
}

// Instantiates the FormFields TEST_P tests above; a parameterized test does not run until its
// suite is instantiated.
VELMORA_IN_BOTH_LOCALES(FormFields);

// A plain test, so it runs once rather than once per locale. It checks the text each kind is named
// by, which the other tests print on failure; Plain has no row here.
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
  // The credit card kind is spelled with a hyphen, unlike the one-word names of the other kinds.
  for (const auto& c : cases) EXPECT_EQ(field_kind_text(c.kind), c.text);
}

}  // namespace
}  // namespace velmora
