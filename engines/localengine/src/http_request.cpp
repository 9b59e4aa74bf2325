/*
 * Turns a Beast request head into the engine's Request and provides the XML type check and the
 * log-text helpers. MakeRequest copies verb, target, query and headers before it judges the path,
 * so a refused request still has them filled in.
 */
#include "http_request.h"

#include <cctype>

#include "request_parts.h"

namespace localengine {

namespace {

// The prefix must be given in lower case, since only the text is lowered. The cast matters because
// tolower is undefined for negative char values.
bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool MakeRequest(const boost::beast::http::request_header<>& head, Request& out, Reply& error) {
  // Assigned, not built: a Request used again (a connection's) keeps the
  // room its strings had, and the next request's texts need no
  // allocation.
  out.verb.assign(head.method_string().data(), head.method_string().size());
  out.target.assign(head.target().data(), head.target().size());
  std::string_view target(head.target().data(), head.target().size());
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q == std::string_view::npos)
    out.query.clear();
  else
    out.query.assign(target.substr(q + 1));
  size_t fields = 0;
  for (auto it = head.begin(); it != head.end(); ++it) ++fields;
  // Resizing keeps the existing fields' strings for reuse.
  out.headers.resize(fields);
  size_t at = 0;
  for (const auto& field : head) {
    HeaderField& h = out.headers[at++];
    h.name.assign(field.name_string().data(), field.name_string().size());
    h.value.assign(field.value().data(), field.value().size());
  }

  // A refused target names no path (the log shows none).
  out.path.clear();
  thread_local std::string decoded;
  PathDecoding decoding =
      rawPath.empty() || rawPath.front() != '/' ? PathDecoding::kMalformed : DecodePath(rawPath, decoded, true);
  if (decoding != PathDecoding::kDecoded) {
    error = Reply::Error(400, decoding == PathDecoding::kMalformed ? codes::kInvalidOperation : kInvalidName);
    return false;
  }
  // Exactly "/hv" becomes "/"; "/hvx" fits neither branch and gets 404.
  if (decoded.size() == 3 && HasPrefixIgnoringCase(decoded, "/hv")) {
    out.path.assign("/");
  } else if (HasPrefixIgnoringCase(decoded, "/hv/")) {
    // Keeps the slash: "/hv/+HV/vol" becomes "/+HV/vol".
    out.path.assign(decoded, 3);
  } else {
    error = Reply::Error(404, codes::kEntryNotFound);
    return false;
  }
  return true;
}

bool HasXmlType(const Request& request) {
  std::optional<std::string_view> type = request.Header("Content-Type");
  if (!type) return false;
  // "text/xml ; charset=utf-8" is cut to "text/xml ", then loses its trailing blank.
  std::string_view t = type->substr(0, type->find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  auto is = [&](std::string_view lower) { return t.size() == lower.size() && HasPrefixIgnoringCase(t, lower); };
  return is("text/xml") || is("application/xml");
}

std::string LoggableText(std::string_view text, size_t limit) {
  std::string out;
  AppendLoggableText(out, text, limit);
  return out;
}

void AppendLoggableText(std::string& out, std::string_view text, size_t limit) {
  for (char c : text.substr(0, limit)) {
    unsigned char u = static_cast<unsigned char>(c);
    // A space (0x20) is replaced too.
    out.push_back(u < 0x21 || u > 0x7E ? '?' : c);
  }
  // The dots come on top of the limit: 300 bytes at limit 200 append 203.
  if (text.size() > limit) out += "...";
}

}  // namespace localengine
