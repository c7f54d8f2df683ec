// Reading a multipart/form-data request body that is already in memory (the route caps its
// size), with caps on the number of parts and the size of their headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::webpanel::detail {

struct FormPart {
  std::string name;                     // the form field
  std::optional<std::string> filename;  // set for a file
  std::string content_type;
  std::string_view content;  // into the body
};

struct MultipartLimits {
  size_t max_parts = 64;
  size_t max_header_bytes = 16 * 1024;  // of one part
};

// The boundary of a "multipart/form-data" Content-Type, or an error.
Result<std::string> formBoundary(std::string_view content_type);
// The parts of `body`, in order; they point into `body`. A body that does not end with the
// closing delimiter is an error.
Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary,
                                             const MultipartLimits& limits = {});
// The first part of field `name` that carries a file.
const FormPart* formFile(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace kv::webpanel::detail
