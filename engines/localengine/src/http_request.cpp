#include "http_request.h"

#include <cctype>

#include "request_parts.h"

namespace localengine {

namespace {

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool MakeRequest(const boost::beast::http::request_header<>& head, Request& out, Reply& error) {
  out.verb = std::string(head.method_string());
  out.target = std::string(head.target());
  std::string_view target(head.target().data(), head.target().size());
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  for (const auto& field : head) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});

  std::string decoded;
  PathDecoding decoding =
      rawPath.empty() || rawPath.front() != '/' ? PathDecoding::kMalformed : DecodePath(rawPath, decoded, true);
  if (decoding != PathDecoding::kDecoded) {
    error = Reply::Error(400, decoding == PathDecoding::kMalformed ? codes::kInvalidOperation : kInvalidName);
    return false;
  }
  if (decoded.size() == 3 && HasPrefixIgnoringCase(decoded, "/hv")) {
    out.path = "/";
  } else if (HasPrefixIgnoringCase(decoded, "/hv/")) {
    out.path = decoded.substr(3);
  } else {
    error = Reply::Error(404, codes::kEntryNotFound);
    return false;
  }
  return true;
}

bool HasXmlType(const Request& request) {
  std::optional<std::string_view> type = request.Header("Content-Type");
  if (!type) return false;
  std::string t(type->substr(0, type->find(';')));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t == "text/xml" || t == "application/xml";
}

std::string LoggableText(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x21 || u > 0x7E ? '?' : c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace localengine
