/*
 * Answers JSON-RPC messages for a set of tools in two protocol styles: one that begins with
 * initialize, and a stateless one where each request carries its own version. Text goes through
 * handle, which parses it, handleMessage, which checks the envelope, and request, which picks the
 * style and the method; callTool then checks the arguments and runs the tool. Calls running on
 * stdio are kept in inFlight_, where notification and cancelAll find the signal to fire. A Reply
 * without a message means there is no answer to send.
 */
#include "mcp/protocol.h"

#include <algorithm>
#include <exception>

#include "api/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "mcp/schema.h"

namespace orvik::mcp {

// The versions told to clients. A handshake version must also be in handshakeVersions(): listed
// only here, it would be advertised, then taken for a stateless one and refused.
const std::vector<std::string>& supportedVersions() {
  static const std::vector<std::string> v{kStatelessVersion, "2025-11-25", "2025-06-18"};
  return v;
}

// The order matters: initializeResult offers the first entry when the client's own version is not
// in the list.
const std::vector<std::string>& handshakeVersions() {
  static const std::vector<std::string> v{"2025-11-25", "2025-06-18"};
  return v;
}

namespace {

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
// How long a client may keep the tool list and the discovery answer: the tools of a running
// program never change, a newer program may bring others.
constexpr int64_t kListTtlMs = 300000;
constexpr int64_t kDiscoverTtlMs = 3600000;

// Sent by both initialize and server/discover. The tool names are plain text, so renaming a tool
// means editing this too.
constexpr const char* kInstructions =
    "Drives remote devices (desktops and phones) of the Orvik Remote service. Start with open_session (device id "
    "and passcode); it returns a sid that every other tool takes. Look with screenshot; act with act (click a "
    "button by its name or text, type, press keys) or computer (coordinates); wait with wait_for instead of "
    "sleeping. Coordinates are in the pixels of the last screenshot returned for that session. Close the session "
    "with close_session when done.";

bool isHandshake(const std::string& v) {
  const auto& hs = handshakeVersions();
  return std::find(hs.begin(), hs.end(), v) != hs.end();
}

Json serverInfo() {
  Json j = Json::object();
  j["name"] = "orvik-remote-agent";
  j["title"] = "Orvik Remote for Agent";
  j["version"] = ORVIK_VERSION;  // the one version, from the build
  return j;
}

// The JSON-RPC envelope of an answer to `id`: its "result" or its "error".
Json reply(const Json& id, const char* member, Json value) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j[member] = std::move(value);
  return j;
}

// Without `data` the member is left out, not written as null. Callers pass a null id when the
// message had none that could be used.
Json errorReply(const Json& id, int code, const std::string& message, std::optional<Json> data = std::nullopt) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  if (data) e["data"] = std::move(*data);
  return reply(id, "error", std::move(e));
}

// A tool's failure as the model reads it: an English sentence of what happened and what to do,
// the stable name, then the program's own message. The structured copy carries the same and
// whatever the tool added (candidates of a target that was not found, for example).
Json failureResult(ToolOutcome out) {
  std::string line = api::errorSentence(out.code);
  // The full stop goes so that the code can follow inside the sentence: "It failed." with code "x"
  // and message "m" gives "It failed (x) — m".
  if (!line.empty() && line.back() == '.') line.pop_back();
  line += " (" + out.code + ") \u2014 " + out.message;
  // Anything but an object is replaced by an empty one, since members are added next; "error" and
  // "code" overwrite members of those names from the tool.
  Json structured = out.structured.is_object() ? std::move(out.structured) : Json::object();
  structured["error"] = line;
  structured["code"] = out.code;
  Json t = Json::object();
  t["type"] = "text";
  t["text"] = line;
  Json content = Json::array();
  content.push_back(std::move(t));
  Json r = Json::object();
  r["content"] = std::move(content);
  r["structuredContent"] = std::move(structured);
  r["isError"] = true;
  return r;
}

Json resultReply(const Json& id, Json result) { return reply(id, "result", std::move(result)); }

// A result of the stateless revision: its type and who answered.
Json stateless(Json result) {
  result["resultType"] = "complete";
  // Members already in "_meta" are kept beside the server's; a "_meta" that is no object is
  // replaced.
  Json meta = result.contains("_meta") && result["_meta"].is_object() ? result["_meta"] : Json::object();
  meta[kServerInfoKey] = serverInfo();
  result["_meta"] = std::move(meta);
  return result;
}

// Null, booleans and fractions such as 1.5 are refused.
bool validId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Gives null for a missing key and for a value that is no object, so lookups need no type check
// first. The pointer leads into `obj` and holds only while that is alive and unchanged.
const Json* find(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A header value as the body would carry it: "=?base64?...?=" is decoded.
std::optional<std::string> headerValue(const std::string& v) {
  // 11 is the 9 characters of the prefix plus the 2 of the suffix, so the two cannot overlap. In
  // "=?base64?YWJj?=" (15 characters) the 4 from position 9 are decoded, giving "abc".
  if (v.size() >= 11 && v.compare(0, 9, "=?base64?") == 0 && v.compare(v.size() - 2, 2, "?=") == 0)
    return b64Decode(std::string_view(v).substr(9, v.size() - 11));
  return v;
}

std::string mismatch(const char* header, const std::string& got, const std::string& want) {
  return strf("Header mismatch: %s header value %s does not match body value %s", header, goQuote(got).c_str(),
              goQuote(want).c_str());
}

}  // namespace

Core::Core(ToolSet& tools, Transport transport) : tools_(tools), transport_(transport) {}

// The id is null because a message that was not parsed has no known id. The HTTP route also uses
// this for a body over the size limit.
Json Core::parseErrorReply(const std::string& detail) { return errorReply(Json(), kParseError, "Parse error: " + detail); }

task<Reply> Core::handle(std::string_view text, const HttpHeaders* http, std::shared_ptr<OnceSignal> gone) {
  auto msg = parseStrict(text);
  if (!msg) co_return Reply{parseErrorReply(msg.err.msg), 400};
  co_return co_await handleMessage(std::move(*msg), http, std::move(gone));
}

// Checks the envelope from the outside in, so that each error can carry the id as soon as a valid
// one is known. Requests go on to request(); notifications and client responses end here with 202
// and no message.
task<Reply> Core::handleMessage(Json msg, const HttpHeaders* http, std::shared_ptr<OnceSignal> gone) {
  if (msg.is_array()) co_return Reply{errorReply(Json(), kInvalidRequest, "Invalid request: batches are not supported"), 400};
  if (!msg.is_object()) co_return Reply{errorReply(Json(), kInvalidRequest, "Invalid request: not a JSON-RPC message"), 400};
  // Two things are kept apart: `idp` tells whether an id is present at all, `id` is its value or
  // null when it is missing or of a wrong type.
  const Json* idp = find(msg, "id");
  Json id = idp && validId(*idp) ? *idp : Json();
  const Json* ver = find(msg, "jsonrpc");
  if (!ver || *ver != "2.0") co_return Reply{errorReply(id, kInvalidRequest, "Invalid request: jsonrpc must be \"2.0\""), 400};
  const Json* method = find(msg, "method");
  if (!method) {
    // A response from the client (this server sends no requests): nothing to do.
    if (find(msg, "result") || find(msg, "error")) co_return Reply{std::nullopt, 202};
    co_return Reply{errorReply(id, kInvalidRequest, "Invalid request: no method"), 400};
  }
  if (!method->is_string()) co_return Reply{errorReply(id, kInvalidRequest, "Invalid request: method must be a string"), 400};
  Json params = Json::object();
  // A null "params" counts as absent and becomes an empty object.
  if (const Json* p = find(msg, "params"); p && !p->is_null()) params = *p;
  // No id makes this a notification, which gets no error even for an unknown method or wrong
  // params. An id that is present but null is not one: it is refused below.
  if (!idp) {
    if (params.is_object()) notification(method->get<std::string>(), params);
    co_return Reply{std::nullopt, 202};
  }
  if (!validId(*idp))
    co_return Reply{errorReply(Json(), kInvalidRequest, "Invalid request: id must be a string or an integer"), 400};
  if (!params.is_object()) co_return Reply{errorReply(id, kInvalidParams, "Invalid params: params must be an object"), 400};
  co_return co_await request(std::move(id), method->get<std::string>(), std::move(params), http, std::move(gone));
}

void Core::notification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled") return;  // initialized and the rest need nothing
  // Over HTTP a call is cancelled by closing its connection; ids of different clients may be
  // equal there, so a notification could name someone else's call.
  if (transport_ != Transport::Stdio) return;
  const Json* rid = find(params, "requestId");
  if (!rid || !validId(*rid)) return;
  // The key is the id as compact JSON, the same as callTool stores, so the number 1 and the string
  // "1" stay different calls.
  auto it = inFlight_.find(dumpCompact(*rid));
  if (it == inFlight_.end()) return;
  // The entry is left in the map; callTool removes it once the tool has returned.
  it->second.cancelled = true;
  it->second.cancel->fire();
}

// Reaches the calls in inFlight_, which holds stdio calls alone. The entries stay for callTool to
// remove.
void Core::cancelAll() {
  for (auto& [key, c] : inFlight_) {
    c.cancelled = true;
    c.cancel->fire();
  }
}

// Decides first which style the request follows, then runs the method under that style's rules.
// The stateless branch returns on every path, so the code after it serves handshake clients only.
task<Reply> Core::request(Json id, std::string method, Json params, const HttpHeaders* http,
                          std::shared_ptr<OnceSignal> gone) {
  const Json* meta = find(params, "_meta");
  const Json* metaVersion = meta ? find(*meta, kVersionKey) : nullptr;
  // A handshake version in "_meta" outweighs the other signs: even server/discover then takes the
  // handshake path, where it is an unknown method.
  bool handshakeMeta = metaVersion && metaVersion->is_string() && isHandshake(metaVersion->get<std::string>());
  bool statelessOnly = method == "server/discover";
  // A header naming any other version than the handshake ones asks for the stateless style, even
  // when the body says nothing; initialize is exempt.
  bool headerAsks = http && http->protocolVersion && !isHandshake(*http->protocolVersion) && method != "initialize";
  // With neither a version in "_meta" nor such a header, tools/list is a handshake request. A
  // version of the wrong type still counts as present here, and is refused below.
  bool isStateless = !handshakeMeta && (metaVersion || statelessOnly || headerAsks);

  if (isStateless) {
    const Json* caps = meta ? find(*meta, kCapabilitiesKey) : nullptr;
    // Also catches requests that came here by header or method name alone, without any "_meta".
    if (!meta || !meta->is_object() || !metaVersion || !metaVersion->is_string() || !caps || !caps->is_object())
      co_return Reply{errorReply(id, kInvalidParams,
                                 std::string("Invalid params: _meta must carry ") + kVersionKey + " and " + kCapabilitiesKey),
                      400};
    const std::string version = metaVersion->get<std::string>();
    // `http` is null when the transport has no headers. Agreement is checked before support, so a
    // header that differs from the body is reported as a mismatch even if the body's version is
    // unknown.
    if (http) {
      // The headers mirror the body for the intermediaries that route on them; they must agree.
      if (!http->protocolVersion)
        co_return Reply{errorReply(id, kHeaderMismatch, "Header mismatch: MCP-Protocol-Version header is missing"), 400};
      if (*http->protocolVersion != version)
        co_return Reply{errorReply(id, kHeaderMismatch, mismatch("MCP-Protocol-Version", *http->protocolVersion, version)),
                        400};
      if (!http->method)
        co_return Reply{errorReply(id, kHeaderMismatch, "Header mismatch: Mcp-Method header is missing"), 400};
      if (*http->method != method)
        co_return Reply{errorReply(id, kHeaderMismatch, mismatch("Mcp-Method", *http->method, method)), 400};
      // Stays null for other methods, whose Mcp-Name is not looked at. A tools/call without a name
      // passes too, and callTool refuses it.
      const Json* bodyName = nullptr;
      if (method == "tools/call" || method == "prompts/get") bodyName = find(params, "name");
      if (method == "resources/read") bodyName = find(params, "uri");
      if (bodyName && bodyName->is_string()) {
        if (!http->name)
          co_return Reply{errorReply(id, kHeaderMismatch, "Header mismatch: Mcp-Name header is missing"), 400};
        // The decoded value is compared, but the error quotes the header as it was sent. A value
        // that cannot be decoded is a mismatch.
        auto v = headerValue(*http->name);
        if (!v || *v != bodyName->get<std::string>())
          co_return Reply{errorReply(id, kHeaderMismatch, mismatch("Mcp-Name", *http->name, bodyName->get<std::string>())),
                          400};
      }
    }
    if (version != kStatelessVersion) {
      Json data = Json::object();
      data["supported"] = supportedVersions();
      data["requested"] = version;
      co_return Reply{errorReply(id, kUnsupportedVersion, "Unsupported protocol version", std::move(data)), 400};
    }
    // initialize and ping belong to the handshake style, so here they end as unknown methods with
    // 404.
    if (method == "server/discover") co_return Reply{resultReply(id, stateless(discoverResult()))};
    if (method == "tools/list") co_return Reply{resultReply(id, stateless(listResult(true)))};
    if (method == "tools/call") co_return co_await callTool(id, params, true, std::move(gone));
    co_return Reply{errorReply(id, kMethodNotFound, "Method not found: " + method), 404};
  }

  // Since such a header alone leads to the stateless branch, this is reached only when "_meta"
  // names a handshake version and the header contradicts it.
  if (http && http->protocolVersion && method != "initialize" && !isHandshake(*http->protocolVersion)) {
    Json data = Json::object();
    data["supported"] = supportedVersions();
    data["requested"] = *http->protocolVersion;
    co_return Reply{errorReply(id, kInvalidRequest, "Unsupported protocol version", std::move(data)), 400};
  }
  if (method == "initialize") co_return Reply{resultReply(id, initializeResult(params))};
  if (method == "ping") co_return Reply{resultReply(id, Json::object())};
  if (method == "tools/list") co_return Reply{resultReply(id, listResult(false))};
  if (method == "tools/call") co_return co_await callTool(id, params, false, std::move(gone));
  co_return Reply{errorReply(id, kMethodNotFound, "Method not found: " + method)};
}

// A client asking for "2025-06-18" gets it; one asking for an unlisted version, or for none, gets
// "2025-11-25". The choice is not stored: later requests are judged by their own "_meta" and
// header.
Json Core::initializeResult(const Json& params) {
  std::string version = handshakeVersions().front();
  if (const Json* v = find(params, "protocolVersion"); v && v->is_string() && isHandshake(v->get<std::string>()))
    version = v->get<std::string>();
  Json caps = Json::object();
  caps["tools"] = Json::object({{"listChanged", false}});
  Json r = Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = serverInfo();
  r["instructions"] = kInstructions;
  return r;
}

// Has no "serverInfo" of its own because stateless() adds it under "_meta".
Json Core::discoverResult() const {
  Json caps = Json::object();
  caps["tools"] = Json::object({{"listChanged", false}});
  Json r = Json::object();
  r["supportedVersions"] = supportedVersions();
  r["capabilities"] = std::move(caps);
  r["instructions"] = kInstructions;
  r["ttlMs"] = kDiscoverTtlMs;
  r["cacheScope"] = "public";
  return r;
}

Json Core::listResult(bool isStateless) const {
  Json r = Json::object();
  r["tools"] = tools_.definitions();
  // The caching members go to stateless callers alone.
  if (isStateless) {
    r["ttlMs"] = kListTtlMs;
    r["cacheScope"] = "public";
  }
  return r;
}

// Checks name and arguments, runs the tool with a signal that can stop it, then turns the outcome
// into a reply. Bad params and unknown tools are protocol errors; arguments that break the schema
// and failures of the tool are results with "isError" set.
task<Reply> Core::callTool(const Json& id, const Json& params, bool isStateless, std::shared_ptr<OnceSignal> gone) {
  const Json* name = find(params, "name");
  if (!name || !name->is_string()) co_return Reply{errorReply(id, kInvalidParams, "Invalid params: tools/call needs a name")};
  const std::string tool = name->get<std::string>();
  Json args = Json::object();
  if (const Json* a = find(params, "arguments"); a && !a->is_null()) args = *a;
  if (!args.is_object()) co_return Reply{errorReply(id, kInvalidParams, "Invalid params: arguments must be an object")};
  const Json* def = nullptr;
  // The loop runs to the end, so the last of several definitions with the same name would be
  // taken.
  for (const auto& t : tools_.definitions())
    if (t.is_object() && t.value("name", "") == tool) def = &t;
  if (!def) co_return Reply{errorReply(id, kInvalidParams, "Unknown tool: " + tool)};
  if (const Json* schema = find(*def, "inputSchema")) {
    // A tool result, not a protocol error: clients show it to the model, which can correct the
    // call.
    if (auto why = checkSchema(*schema, args); !why.empty()) {
      ToolOutcome bad;
      bad.failed = true;
      // Depends on the wording of checkSchema: a reason containing this phrase gives
      // "missing_member", any other "bad_request". Changing that text changes the code clients
      // see.
      bad.code = why.find("missing required property") != std::string::npos ? "missing_member" : "bad_request";
      bad.message = "arguments of " + tool + ": " + why;
      co_return Reply{resultReply(id, isStateless ? stateless(failureResult(std::move(bad))) : failureResult(std::move(bad)))};
    }
  }

  // On stdio a call can be cancelled by its id; over HTTP by closing the connection.
  auto cancel = gone ? gone : std::make_shared<OnceSignal>();
  std::string key = dumpCompact(id);
  // A second call with an id still in flight runs untracked. A cancel by id then reaches the first
  // call, and the second one's end does not remove the first one's entry.
  bool tracked = transport_ == Transport::Stdio && !inFlight_.count(key);
  if (tracked) inFlight_[key] = Call{cancel, false};
  ToolOutcome out;
  bool crashed = false;
  std::string what;
  // The exception is only noted here, so that the entry is removed below for a crashed call as
  // well.
  try {
    out = co_await tools_.call(tool, std::move(args), cancel);
  } catch (const std::exception& e) {
    crashed = true;
    what = e.what();
  }
  bool cancelled = cancel->fired();
  if (tracked) {
    // Looked up again because other calls may have changed the map while the tool ran.
    auto it = inFlight_.find(key);
    if (it != inFlight_.end()) {
      cancelled = cancelled || it->second.cancelled;
      inFlight_.erase(it);
    }
  }
  // Comes before the crash check: an exception from a cancelled call is neither logged nor
  // answered.
  if (cancelled) co_return Reply{std::nullopt, 200};  // nobody waits for this answer any more
  if (crashed) {
    logLine("mcp: " + tool + ": " + what);
    co_return Reply{errorReply(id, kInternalError, "Internal error: " + what)};
  }

  Json result = Json::object();
  Json content = Json::array();
  if (out.failed) {
    result = failureResult(std::move(out));
  } else {
    Json t = Json::object();
    t["type"] = "text";
    // Must come before "structuredContent" is set, which moves the value away. The text block
    // repeats that value as compact JSON and stands ahead of the tool's own blocks.
    t["text"] = dumpCompact(out.structured);
    content.push_back(std::move(t));
    for (auto& b : out.blocks) content.push_back(std::move(b));
    result["content"] = std::move(content);
    result["structuredContent"] = std::move(out.structured);
    result["isError"] = false;
  }
  co_return Reply{resultReply(id, isStateless ? stateless(std::move(result)) : std::move(result))};
}

}  // namespace orvik::mcp
