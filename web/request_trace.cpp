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
constexpr std::string_view kMaskedValue = "******";
constexpr std::string_view kCutSkipText = " ...跳過中文切割問題";
constexpr std::array<std::string_view, 9> kSecretSlots{"Param1", "Param2", "Param3", "Param4", "Param5",
                                                       "Param6", "Param7", "Param8", "Param9"};

bool IsSecretSlot(std::string_view name) {
  return std::find(kSecretSlots.begin(), kSecretSlots.end(), name) != kSecretSlots.end();
}

// A trace is built in UTF-8, the form it is written to the file in; texts
// widened byte by byte become the UTF-8 of those characters. Whatever the
// request brought shows its control characters escaped, so that it can
// neither forge a log line nor drive a terminal.
void AddStampLine(std::string &trace, std::string_view what) {
  trace += FormatLogTimestamp(std::chrono::system_clock::now());
  trace += what;
  trace += '\n';
}

void AddWidened(std::string &trace, std::string_view bytes) {
  AppendWidenedEscapedUtf8(trace, bytes);
}

// Names and short texts are shown as UTF-8 when they are, byte by byte when not.
void AddDecodedOrWidened(std::string &trace, std::string_view bytes) {
  if (IsValidUtf8(bytes))
    AppendEscapedUtf8(trace, bytes);
  else
    AddWidened(trace, bytes);
}

void AddLengthSuffix(std::string &trace, size_t length, bool cut) {
  trace += cut ? " ... length = " : " , length = ";
  trace += std::to_string(length);
  trace += " bytes";
}

void AddParamValueText(std::string &trace, std::string_view value, bool masked) {
  const bool cut = value.size() > kTraceCut;
  if (masked) {
    trace += kMaskedValue;
  } else {
    const std::string_view shown = value.substr(0, kTraceCut);
    if (!IsValidUtf8(shown)) {
      trace += kCutSkipText;
      return;
    }
    AppendEscapedUtf8(trace, shown);
  }
  AddLengthSuffix(trace, value.size(), cut);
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

void AddParams(std::string &trace, const CallParams &params, bool masked) {
  trace += "- Body :\n";
  for (const auto &[name, value] : params) {
    trace += "-- PARAM ";
    AddDecodedOrWidened(trace, name);
    trace += " = ";
    AddParamValueText(trace, value, masked && IsSecretSlot(name));
    trace += '\n';
  }
}

void AddRawBody(std::string &trace, const std::string &body, const SecretPredicate &takesSecret) {
  CallParams parsed;
  httplib::detail::parse_query_text(body, parsed);
  const std::string shown = CallTakesSecret(parsed, takesSecret) ? MaskRawBody(body) : body;
  trace += "- Body : ";
  AddWidened(trace, std::string_view(shown).substr(0, kTraceCut));
  if (body.size() > kTraceCut)
    AddLengthSuffix(trace, body.size(), true);
  trace += '\n';
}

void AddHeaders(std::string &trace, const httplib::Headers &headers) {
  trace += "- Headers : \n";
  for (const auto &[name, value] : headers) {
    trace += "-- ";
    AddWidened(trace, name);
    trace += " : ";
    AddWidened(trace, value);
    trace += '\n';
  }
}

// Room for a typical trace, so that it is built without regrowing.
constexpr size_t kTraceReserve = 1024;

} // namespace

std::string TraceRequest(const httplib::Request &req, const RequestContent &content,
                         const SecretPredicate &takesSecret) {
  std::string trace;
  trace.reserve(kTraceReserve);
  AddStampLine(trace, " https Request begin");
  trace += "- Method : ";
  AddWidened(trace, req.method);
  trace += "\n- Path : ";
  AddWidened(trace, req.path);
  trace += '\n';
  AddHeaders(trace, req.headers);
  if (content.libraryParsed)
    AddParams(trace, content.params, CallTakesSecret(content.params, takesSecret));
  else
    AddRawBody(trace, content.body, takesSecret);
  AddStampLine(trace, " http Request end");
  return trace;
}

std::string TraceResponse(const httplib::Response &res) {
  std::string trace;
  trace.reserve(kTraceReserve);
  AddStampLine(trace, " https Response begin");
  AddHeaders(trace, res.headers);
  const std::string_view body = res.body;
  trace += "- Body : ";
  if (body.size() <= kTraceCut) {
    AddDecodedOrWidened(trace, body);
  } else {
    AddWidened(trace, body.substr(0, kTraceCut));
    AddLengthSuffix(trace, body.size(), true);
  }
  trace += "\n- Body length : ";
  trace += std::to_string(body.size());
  trace += '\n';
  AddStampLine(trace, " https Response end");
  return trace;
}

std::string TraceRefusedRequest(std::string_view reason) {
  std::string trace;
  AddStampLine(trace, " https Request refused : " + std::string(reason));
  return trace;
}

} // namespace ostral
