/*
 * Tests the two steps of reading a browser's form upload: taking the boundary out of the
 * Content-Type header, then splitting the body into named parts with it. Both parsers hand back a
 * result that tests false on refusal, so the tables of bad input check just that, while the good
 * cases compare the parsed text exactly.
 */
#include "webpanel/detail/multipart.h"

#include <gtest/gtest.h>

namespace kv::webpanel::detail {
namespace {

TEST(MultipartTest, BoundaryComesFromAFormContentType) {
  // An unquoted or quoted boundary is accepted, with backslash escapes undone. The 71-character
  // case is one past the 70 that RFC 2046 allows, and a repeated parameter is refused rather than
  // resolved.
  struct Case {
    std::string header;
    std::string boundary;  // "" when refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data; boundary=\"x\\\"y\"", "x\"y"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data; boundary=\"open", ""},
      {"multipart/form-data; boundary=a; boundary=b", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto b = formBoundary(c.header);
    if (c.boundary.empty()) {
      EXPECT_FALSE(b) << c.header;
    } else {
      ASSERT_TRUE(b) << c.header;
      EXPECT_EQ(*b, c.boundary) << c.header;
    }
  }
}

TEST(MultipartTest, PartsAreReadAsBrowsersSendThem) {
  // Three parts come out: the delimiter with trailing spaces still counts, and the line that
  // merely starts with --XyZ stays content. Just the last CRLF before a delimiter belongs to it,
  // so the image content keeps the CRLF ahead of that.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"my \\\"pic\\\".final.PNG\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--XyZnot-a-delimiter\r\n\r\n"
      "--XyZ--\r\nepilogue";
  auto parts = parseMultipart(body, "XyZ");
  ASSERT_TRUE(parts) << parts.error().What();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "title");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].content, "hello");
  // A file field left empty is not a file.
  const FormPart* file = formFile(*parts, "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->filename, "my \"pic\".final.PNG");
  EXPECT_EQ(file->content_type, "image/png");
  EXPECT_EQ(file->content, "\x89PNG\r\n--XyZnot-a-delimiter\r\n");
  EXPECT_EQ(formFile(*parts, "title"), nullptr);
}

TEST(MultipartTest, MalformedOrOversizedBodiesAreRefused) {
  auto part = [](const std::string& name) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\nv\r\n";
  };
  std::string many;
  // Parts f0 to f64 make 65, one more than the parser takes.
  for (int i = 0; i < 65; ++i) many += part("f" + std::to_string(i));
  struct Case {
    std::string label, body;
  } cases[] = {
      {"no delimiter", "just text"},
      {"no closing delimiter", part("a")},
      {"cut in the content", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b--"},
      {"header without colon", "--b\r\nbroken\r\n\r\nv\r\n--b--"},
      {"endless headers", "--b\r\nX: " + std::string(20000, 'h') + "\r\n\r\nv\r\n--b--"},
      {"too many parts", many + "--b--"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseMultipart(c.body, "b")) << c.label;
  // The same part with its closing delimiter parses, so the refusals above come from the defect in
  // each body.
  EXPECT_TRUE(parseMultipart(part("a") + "--b--", "b"));
  // What only looks like a delimiter is preamble.
  auto none = parseMultipart("--bjunk\r\nv\r\n--b--", "b");
  ASSERT_TRUE(none);
  // Success with no parts is distinct from a refusal: the closing delimiter is the first real one
  // here.
  EXPECT_TRUE(none->empty());
  // Searching from position 1 finds the second delimiter, so the first part is dropped and 64
  // remain, which is the largest accepted count.
  EXPECT_TRUE(parseMultipart(many.substr(many.find("--b", 1)) + "--b--", "b"));
}

}  // namespace
}  // namespace kv::webpanel::detail
