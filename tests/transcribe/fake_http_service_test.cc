// The scripted service itself, for the request shapes the engine never sends
// but other clients do: chunked bodies, an Expect handshake, quoted boundaries.
#include "support/fake_http_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/result_matchers.h"

namespace velmora::test {
namespace {

struct Upload {
  std::string_view data;
};

// Curl read callback: it copies at most 7 bytes per call and drops them from the front of the
// Upload, so returning 0 once the data is empty ends the upload. For example, a 40-byte body goes
// out as five 7-byte reads and one of 5.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // A few bytes at a time, so the body really arrives in several chunks.
  const std::size_t n = std::min({size * count, upload->data.size(), std::size_t{7}});
  std::memcpy(buffer, upload->data.data(), n);
  upload->data.remove_prefix(n);
  return n;
}

// Curl write callback: it appends each received piece, and returning the full size tells curl
// every byte was handled.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// POSTs `body` with the given extra header lines; returns the status and body.
std::pair<long, std::string> post(const std::string& url, std::string_view body,
                                  std::vector<std::string> lines) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
  Upload upload{body};
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns off any proxy set in the environment, so the request goes straight
  // to the local service.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  long status = 0;
  // The status stays 0 when the transfer fails, for example on the 5-second timeout.
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The header list has to outlive curl_easy_perform, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return {status, reply};
}

TEST(FakeHttpService, ChunkedBodyExpectHandshakeAndQuotedBoundary) {
  auto service = FakeHttpService::start();
  ASSERT_TRUE(service) << service.error();
  (*service)->on("/form", ScriptedReply{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "made"});
  // The boundary contains a space, so the header quotes it. The second part's body "\r\n-a b" has
  // only one dash before the boundary text, so it must stay body data and not be read as a
  // delimiter.
  const std::string body =
      "--a b\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "line one\r\nline two\r\n"
      "--a b\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"x;y.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\r\n-a b\r\n"
      "--a b--\r\n";
  const auto [status, reply] = post((*service)->url("/form?x=1"), body,
                                    {"Transfer-Encoding: chunked", "Expect: 100-continue",
                                     "Content-Type: multipart/form-data; boundary=\"a b\""});
  EXPECT_EQ(status, 201);
  EXPECT_EQ(reply, "made");

  const auto requests = (*service)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The service records the query in target but matches the script on path, so "/form?x=1" still
  // gets the /form reply.
  EXPECT_EQ(requests[0].target, "/form?x=1");
  EXPECT_EQ(requests[0].path, "/form");
  // The recorded body equals the sent one, so the chunk framing has been removed.
  EXPECT_EQ(requests[0].body, body);
  const auto parts = parse_multipart(requests[0]);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts->at(0).name, "note");
  // The CRLF before the next delimiter belongs to that delimiter, not to the part.
  EXPECT_EQ(parts->at(0).body, "line one\r\nline two");
  EXPECT_EQ(parts->at(0).filename, std::nullopt);
  EXPECT_EQ(parts->at(1).name, "upload");
  // The semicolon inside the quoted filename must not split the parameter.
  EXPECT_EQ(parts->at(1).filename, "x;y.bin");
  EXPECT_EQ(parts->at(1).content_type, "application/octet-stream");
  EXPECT_EQ(parts->at(1).body, "\r\n-a b");
}

TEST(FakeHttpService, UnscriptedPathsGet404AndMalformedFormsAreReported) {
  auto service = FakeHttpService::start();
  ASSERT_TRUE(service) << service.error();
  // No script covers /nowhere, so the reply is 404, but the request is still recorded.
  EXPECT_EQ(post((*service)->url("/nowhere"), "x", {}).first, 404);
  const auto request = (*service)->requests().at(0);
  EXPECT_THAT(parse_multipart(request), test::FailsWith("not a multipart/form-data request"));

  // A hand-built request tests the parser without any HTTP traffic.
  RecordedRequest unclosed;
  unclosed.headers = {{"content-type", "multipart/form-data; boundary=b"}};
  unclosed.body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end";
  // The body opens with "--b" but never reaches another delimiter or "--b--".
  EXPECT_THAT(parse_multipart(unclosed), test::FailsWith("part 1 has no closing boundary"));
}

}  // namespace
}  // namespace velmora::test
