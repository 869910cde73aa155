#include "web/request_trace.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "support/log_writer.h"
#include "support/text.h"

namespace ostral {
namespace {

// Longer values and bodies are cut to this many bytes in a trace.
constexpr size_t kTraceCut = 1000;
constexpr std::u16string_view kMaskedValue = u"******";
constexpr std::u16string_view kCutSkipText = u" ...跳過中文切割問題";
constexpr std::array<std::string_view, 9> kSecretSlots{"Param1", "Param2", "Param3", "Param4", "Param5",
                                                       "Param6", "Param7", "Param8", "Param9"};

bool IsSecretSlot(std::string_view name) {
  return std::find(kSecretSlots.begin(), kSecretSlots.end(), name) != kSecretSlots.end();
}

std::u16string Stamp() {
  return WidenBytes(FormatLogTimestamp(std::chrono::system_clock::now()));
}

void AddLine(std::u16string &trace, std::u16string_view line) {
  trace += line;
  trace += u'\n';
}

// Everything a request or an answer brings is shown with its control
// characters escaped, so that no field can add a line of its own.
std::u16string Shown(std::string_view bytes) {
  return EscapeControls(WidenBytes(bytes));
}

// Names and short texts are shown as UTF-8 when they are, byte by byte when not.
std::u16string DecodeOrWiden(std::string_view bytes) {
  std::u16string text;
  return EscapeControls(TryUtf8ToUtf16(bytes, text) ? text : WidenBytes(bytes));
}

std::u16string LengthSuffix(size_t length, bool cut) {
  return WidenBytes((cut ? " ... length = " : " , length = ") + std::to_string(length) + " bytes");
}

std::u16string ParamValueText(std::string_view value, bool masked) {
  const bool cut = value.size() > kTraceCut;
  if (masked)
    return std::u16string(kMaskedValue) + LengthSuffix(value.size(), cut);
  std::u16string text;
  if (!TryUtf8ToUtf16(value.substr(0, kTraceCut), text))
    return std::u16string(kCutSkipText);
  return EscapeControls(text) + LengthSuffix(value.size(), cut);
}

bool CallTakesSecret(const CallParams &params, const SecretPredicate &takesSecret) {
  if (!takesSecret)
    return false;
  const auto [first, last] = params.equal_range("ExecMethod");
  return std::any_of(first, last, [&](const auto &entry) { return takesSecret(entry.second); });
}

// A raw body is shown as it came, except that in a call to a secret-taking
// function each segment the query parser would read as ParamN loses its value.
std::string MaskRawBody(const std::string &body) {
  std::string masked;
  size_t begin = 0;
  while (begin <= body.size()) {
    const size_t end = std::min(body.find('&', begin), body.size());
    const std::string segment = body.substr(begin, end - begin);
    CallParams parsed;
    httplib::detail::parse_query_text(segment, parsed);
    const bool secret = !parsed.empty() && IsSecretSlot(parsed.begin()->first);
    masked += secret ? parsed.begin()->first + "=******" : segment;
    if (end < body.size())
      masked += '&';
    begin = end + 1;
  }
  return masked;
}

void AddParams(std::u16string &trace, const CallParams &params, bool masked) {
  AddLine(trace, u"- Body :");
  for (const auto &[name, value] : params)
    AddLine(trace, u"-- PARAM " + DecodeOrWiden(name) + u" = " +
                       ParamValueText(value, masked && IsSecretSlot(name)));
}

void AddRawBody(std::u16string &trace, const std::string &body, const SecretPredicate &takesSecret) {
  CallParams parsed;
  httplib::detail::parse_query_text(body, parsed);
  const std::string shown = CallTakesSecret(parsed, takesSecret) ? MaskRawBody(body) : body;
  std::u16string line = u"- Body : " + Shown(std::string_view(shown).substr(0, kTraceCut));
  if (body.size() > kTraceCut)
    line += LengthSuffix(body.size(), true);
  AddLine(trace, line);
}

void AddHeaders(std::u16string &trace, const httplib::Headers &headers) {
  AddLine(trace, u"- Headers : ");
  for (const auto &[name, value] : headers)
    AddLine(trace, u"-- " + Shown(name) + u" : " + Shown(value));
}

} // namespace

std::u16string TraceRequest(const httplib::Request &req, const RequestContent &content,
                            const SecretPredicate &takesSecret) {
  std::u16string trace;
  AddLine(trace, Stamp() + u" https Request begin");
  AddLine(trace, u"- Method : " + Shown(req.method));
  AddLine(trace, u"- Path : " + Shown(req.path));
  AddHeaders(trace, req.headers);
  if (content.libraryParsed)
    AddParams(trace, content.params, CallTakesSecret(content.params, takesSecret));
  else
    AddRawBody(trace, content.body, takesSecret);
  AddLine(trace, Stamp() + u" http Request end");
  return trace;
}

std::u16string TraceResponse(const httplib::Response &res) {
  std::u16string trace;
  AddLine(trace, Stamp() + u" https Response begin");
  AddHeaders(trace, res.headers);
  const std::string_view body = res.body;
  if (body.size() <= kTraceCut)
    AddLine(trace, u"- Body : " + DecodeOrWiden(body));
  else
    AddLine(trace, u"- Body : " + Shown(body.substr(0, kTraceCut)) + LengthSuffix(body.size(), true));
  AddLine(trace, u"- Body length : " + WidenBytes(std::to_string(body.size())));
  AddLine(trace, Stamp() + u" https Response end");
  return trace;
}

std::u16string TraceRefusedRequest(std::string_view reason) {
  std::u16string trace;
  AddLine(trace, Stamp() + u" https Request refused : " + WidenBytes(reason));
  return trace;
}

} // namespace ostral
