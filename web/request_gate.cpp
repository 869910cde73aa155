#include "web/request_gate.h"

#include <array>
#include <memory>

namespace ostral {
namespace {

constexpr char kReplyContentType[] = "text/plain; charset=utf-8";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

enum class Route { PostCall, Preflight, GetCall };

struct RouteEntry {
  Route route;
  const char *path;
};

constexpr std::array<RouteEntry, 6> kRoutes{{
    {Route::PostCall, "/ZELC"},
    {Route::Preflight, "/ZELC"},
    {Route::GetCall, "/ZELC"},
    {Route::PostCall, "/"},
    {Route::Preflight, "/"},
    {Route::GetCall, "/"},
}};

using SharedContext = std::shared_ptr<const GateContext>;

void Trace(const GateContext &context, const std::u16string &trace) {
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
  const CallReply reply = context.parseCall(content.libraryParsed ? content.params : rawParams, origin);
  if (const auto allowed = CallAllowOrigin(origin))
    res.set_header("Access-Control-Allow-Origin", *allowed);
  res.set_content(reply, kReplyContentType);
  Trace(context, TraceResponse(res));
}

RequestContent QueryContent(const httplib::Request &req) {
  return RequestContent{req.params, !req.params.empty(), req.body};
}

// POST bodies are read here rather than by the library, which refuses form
// bodies over 8 KiB; pages send whole documents in one parameter. The result
// is what the library itself would have parsed.
std::optional<RequestContent> ReadPostContent(const httplib::Request &req,
                                              const httplib::ContentReader &reader) {
  RequestContent content{req.params, false, {}};
  const bool read =
      req.is_multipart_form_data()
          ? reader([](const httplib::MultipartFormData &) { return true; },
                   [](const char *, size_t) { return true; })
          : reader([&content](const char *data, size_t size) {
              content.body.append(data, size);
              return true;
            });
  if (!read)
    return std::nullopt;
  if (req.get_header_value("Content-Type").starts_with(kFormContentType))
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

void AddRoute(httplib::Server &server, const RouteEntry &entry, const SharedContext &context) {
  switch (entry.route) {
  case Route::PostCall:
    server.Post(entry.path, [context](const httplib::Request &req, httplib::Response &res,
                                      const httplib::ContentReader &reader) {
      const auto content = ReadPostContent(req, reader);
      if (!content) {
        res.status = 400;
        return;
      }
      AnswerCall(*context, req, res, *content);
    });
    break;
  case Route::Preflight:
    server.Options(entry.path, [context](const httplib::Request &req, httplib::Response &res) {
      AnswerPreflight(*context, req, res);
    });
    break;
  case Route::GetCall:
    server.Get(entry.path, [context](const httplib::Request &req, httplib::Response &res) {
      AnswerCall(*context, req, res, QueryContent(req));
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

std::string PreflightAllowOrigin(std::string_view origin) {
  return origin.starts_with("http") ? std::string(origin) : "*";
}

void RegisterRoutes(httplib::Server &server, GateContext context) {
  const auto shared = std::make_shared<const GateContext>(std::move(context));
  for (const auto &entry : kRoutes)
    AddRoute(server, entry, shared);
}

} // namespace ostral
