#include "web/request_gate.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "web/payload_limit.h"

namespace ostral {
namespace {

constexpr char kReplyContentType[] = "text/plain; charset=utf-8";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
// A header value never holds a line feed, so no Origin can equal this.
constexpr char kBrowserWithoutOrigin[] = "\nSec-Fetch-Site";

enum class Route { PostCall, Preflight, GetCall };

struct RouteEntry {
  Route route;
  std::string_view method;
  std::string_view path;
};

constexpr std::array<RouteEntry, 6> kRoutes{{
    {Route::PostCall, "POST", "/ZELC"},
    {Route::Preflight, "OPTIONS", "/ZELC"},
    {Route::GetCall, "GET", "/ZELC"},
    {Route::PostCall, "POST", "/"},
    {Route::Preflight, "OPTIONS", "/"},
    {Route::GetCall, "GET", "/"},
}};

using SharedContext = std::shared_ptr<const GateContext>;

void Trace(const GateContext &context, const std::string &trace) {
  context.log.AppendToWindow(trace);
  context.log.WriteLogEntry(trace);
}

void AnswerCall(const GateContext &context, const httplib::Request &req, httplib::Response &res,
                const RequestContent &content) {
  Trace(context, TraceRequest(req, content, context.takesSecret));
  CallParams rawParams;
  if (!content.libraryParsed)
    httplib::detail::parse_query_text(content.body, rawParams);
  const std::string origin = req.get_header_value("Origin");
  const CallReply reply =
      context.parseCall(content.libraryParsed ? content.params : rawParams, CallerOrigin(req));
  if (const auto allowed = CallAllowOrigin(origin))
    res.set_header("Access-Control-Allow-Origin", *allowed);
  res.set_content(reply, kReplyContentType);
  Trace(context, TraceResponse(res));
}

// A refused body is not shown: the trace has the request's header part and
// the refusal. Query parameters past the parameter limit are left out too, so
// a refused request costs the log no more than its head.
void TraceRefused(const GateContext &context, const httplib::Request &req, const httplib::Response &res) {
  const bool showQuery = req.params.size() <= kMaxCallParameters;
  const RequestContent content{
      showQuery ? req.params : httplib::Params{}, showQuery && !req.params.empty(), {}};
  Trace(context, TraceRequest(req, content, context.takesSecret));
  Trace(context, TraceResponse(res));
}

// After an answer that leaves the rest of a body unread, the client must not
// send another request on the connection: the library would take those bytes
// for one. (It does not close the connection itself; its keep-alive timeout
// ends it.)
void CloseAfterAnswer(httplib::Response &res) {
  res.set_header("Connection", "close");
}

RequestContent QueryContent(const httplib::Request &req) {
  return RequestContent{req.params, !req.params.empty(), req.body};
}

// The pairs parse_query_text would make of text: its non-empty "&" pieces.
size_t QueryPairCount(std::string_view text) {
  size_t count = 0;
  for (size_t begin = 0; begin <= text.size();) {
    const size_t end = std::min(text.find('&', begin), text.size());
    count += end > begin ? 1 : 0;
    begin = end + 1;
  }
  return count;
}

// Counted before anything is parsed or traced: a body of millions of tiny
// pairs would otherwise cost far more memory and log than its own size.
bool WithinParameterLimit(const GateContext &context, const httplib::Request &req, std::string_view body,
                          bool bodyIsForm, httplib::Response &res) {
  const bool bodyParsed = bodyIsForm || req.params.empty();
  const size_t count = req.params.size() + (bodyParsed ? QueryPairCount(body) : 0);
  if (count <= kMaxCallParameters)
    return true;
  context.log.LogError("https 請求參數過多, 拒絕請求 : " + std::to_string(count));
  res.status = 413;
  CloseAfterAnswer(res);
  return false;
}

// POST bodies are read here rather than by the library, which refuses form
// bodies over 8 KiB; pages send whole documents in one parameter. The result
// is what the library itself would have parsed. A body past the payload limit
// once inflated is refused with 413, one that cannot be read with 400.
std::optional<RequestContent> ReadPostContent(const GateContext &context, const httplib::Request &req,
                                              const httplib::ContentReader &reader, httplib::Response &res) {
  RequestContent content{req.params, false, {}};
  size_t received = 0;
  const auto withinLimit = [&received](size_t size) {
    received += size;
    return received <= kPayloadLimit;
  };
  // Parts of a multipart body are never parameters: they are counted, not kept.
  const bool read = req.is_multipart_form_data()
                        ? reader([](const httplib::MultipartFormData &) { return true; },
                                 [&withinLimit](const char *, size_t size) { return withinLimit(size); })
                        : reader([&content, &withinLimit](const char *data, size_t size) {
                            if (!withinLimit(size))
                              return false;
                            content.body.append(data, size);
                            return true;
                          });
  if (!read) {
    const bool tooLarge =
        received > kPayloadLimit || req.get_header_value<uint64_t>("Content-Length") > kPayloadLimit;
    res.status = tooLarge ? 413 : 400;
    CloseAfterAnswer(res);
    return std::nullopt;
  }
  const bool form = req.get_header_value("Content-Type").starts_with(kFormContentType);
  if (!WithinParameterLimit(context, req, content.body, form, res))
    return std::nullopt;
  if (form)
    httplib::detail::parse_query_text(content.body, content.params);
  content.libraryParsed = !content.params.empty();
  return content;
}

void AnswerPreflight(const GateContext &context, const httplib::Request &req, httplib::Response &res) {
  Trace(context, TraceRequest(req, QueryContent(req), context.takesSecret));
  res.set_header("Access-Control-Allow-Origin", PreflightAllowOrigin(req.get_header_value("Origin")));
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  if (!method.empty())
    res.set_header("Access-Control-Allow-Methods", method);
  if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
    res.set_header("Access-Control-Allow-Private-Network", "true");
  res.status = 204;
  Trace(context, TraceResponse(res));
}

bool IsGateRoute(const httplib::Request &req) {
  return std::any_of(kRoutes.begin(), kRoutes.end(), [&req](const RouteEntry &entry) {
    return entry.method == req.method && entry.path == req.path;
  });
}

// The library reads the body of a request before it finds that no route
// takes it, and a chunked body without any bound; such a request gets the
// same "not found" answer with its body left unread. So does HEAD, which the
// library would otherwise run through the GET routes as a call.
httplib::Server::HandlerResponse RefuseOutsideRoutes(const httplib::Request &req, httplib::Response &res) {
  const bool chunked = strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
  if (req.method != "HEAD" && (!chunked || IsGateRoute(req)))
    return httplib::Server::HandlerResponse::Unhandled;
  res.status = 404;
  CloseAfterAnswer(res);
  return httplib::Server::HandlerResponse::Handled;
}

void AddRoute(httplib::Server &server, const RouteEntry &entry, const SharedContext &context) {
  const std::string path(entry.path);
  switch (entry.route) {
  case Route::PostCall:
    server.Post(path, [context](const httplib::Request &req, httplib::Response &res,
                                const httplib::ContentReader &reader) {
      if (const auto content = ReadPostContent(*context, req, reader, res))
        AnswerCall(*context, req, res, *content);
      else
        TraceRefused(*context, req, res);
    });
    break;
  case Route::Preflight:
    server.Options(path, [context](const httplib::Request &req, httplib::Response &res) {
      AnswerPreflight(*context, req, res);
    });
    break;
  case Route::GetCall:
    server.Get(path, [context](const httplib::Request &req, httplib::Response &res) {
      if (WithinParameterLimit(*context, req, req.body, false, res))
        AnswerCall(*context, req, res, QueryContent(req));
      else
        TraceRefused(*context, req, res);
    });
    break;
  }
}

} // namespace

std::optional<std::string> CallAllowOrigin(std::string_view origin) {
  if (origin.starts_with("http")) {
    std::string allowed(origin);
    const size_t scheme = allowed.find("://");
    if (scheme == std::string::npos)
      return std::nullopt;
    // The character right after "://" is never a cut point.
    const size_t pathStart = allowed.find('/', scheme + 4);
    if (pathStart != std::string::npos)
      allowed.resize(pathStart);
    return allowed;
  }
  if (origin == "null")
    return "*";
  return std::nullopt;
}

std::string CallerOrigin(const httplib::Request &req) {
  if (req.has_header("Origin"))
    return req.get_header_value("Origin");
  return req.has_header("Sec-Fetch-Site") ? kBrowserWithoutOrigin : "";
}

std::string PreflightAllowOrigin(std::string_view origin) {
  return origin.starts_with("http") ? std::string(origin) : "*";
}

void RegisterRoutes(httplib::Server &server, GateContext context) {
  const auto shared = std::make_shared<const GateContext>(std::move(context));
  server.set_pre_routing_handler(RefuseOutsideRoutes);
  for (const auto &entry : kRoutes)
    AddRoute(server, entry, shared);
}

} // namespace ostral
