// The system area's routes: thin relays to the agent's firewall, network,
// host, service, time, resolver, power and process actions.
#include <charconv>
#include <map>

#include "agent/call.h"
#include "base/identity.h"
#include "stats/stats.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/sysinfo.h"

namespace web {
namespace {

namespace json = base::json;

// The agent's data as it came: no charset, no caching header of our own.
void rawReply(Response& w, const json::Raw& data) {
  // The type is set before the body is written. Empty data goes out as null, so the client still
  // receives valid JSON.
  w.header().set("Content-Type", "application/json");
  (void)w.write(data.empty() ? std::string_view("null") : std::string_view(data.text));
}

// Decoded here and encoded again for the agent, so the request passes on these two members and
// nothing else.
struct ExtraIPsBody {
  std::string Iface;
  std::vector<std::string> Addrs;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("iface", &ExtraIPsBody::Iface), json::field("addrs", &ExtraIPsBody::Addrs)};
  }
};

// The key is spelled "Op" with a capital both when read from the client and when the handler sends
// it to the agent.
struct PowerBody {
  std::string Op;
  static constexpr auto jsonFields() { return std::tuple{json::field("Op", &PowerBody::Op)}; }
};

struct KillBody {
  std::string Signal;
  static constexpr auto jsonFields() { return std::tuple{json::field("Signal", &KillBody::Signal)}; }
};

// What the agent receives: the pid comes from the route, the signal from KillBody. The client's
// key is "Signal", the agent's is "signal", hence two types.
struct KillParams {
  int64_t PID = 0;
  std::string Signal;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("pid", &KillParams::PID), json::field("signal", &KillParams::Signal)};
  }
};

// Converts the whole text or nothing: "42" and "+42" give 42, while "", "12x" and a number beyond
// int64_t give 0.
int64_t decimal(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (v.starts_with("+")) v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing stops quietly at the first foreign character; comparing end with the end of the text
  // is what turns "12x" into 0 instead of 12.
  return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : 0;
}

// Every op other than the two named gets the text for a cancelled action. The power handler calls
// this only after the agent has accepted the op, so a refused one is never described.
const char* powerText(const std::string& op) {
  if (op == "reboot") return "Server-Neustart in 1 Minute angesetzt";
  if (op == "poweroff") return "Herunterfahren in 1 Minute angesetzt";
  return "Neustart/Herunterfahren abgebrochen";
}

}  // namespace

// Relays the request's JSON to the agent unchanged and returns the agent's raw data. The handler
// runs long after this function has returned, so action and text are captured by value. Both an
// unreadable body and a refusal by the agent answer 400.
Handler Server::proxyAct(const std::string& action, const std::string& text) {
  return [this, action, text](Request& r, Response& w) {
    json::Raw params;
    if (base::Error e = readJSON(r, params)) {
      fail(w, 400, e.text());
      return;
    }
    json::Raw data;
    if (base::Error e = agent::CallRaw(action, &params, &data)) {
      fail(w, 400, e.text());
      return;
    }
    // Logged only once the agent has accepted the action; a failed call leaves no activity entry.
    LogAct(CurrentUser(r), text);
    rawReply(w, data);
  };
}

void Server::systemRoutes(Router& r) {
  // Relay for reads: no parameters go to the agent and nothing is logged. With no client input
  // involved, a failed call answers 502, where the relays that pass on input answer 400.
  auto proxyGet = [](const std::string& action) -> Handler {
    return [action](Request&, Response& w) {
      json::Raw data;
      if (base::Error e = agent::CallRaw(action, nullptr, &data)) {
        fail(w, 502, e.text());
        return;
      }
      rawReply(w, data);
    };
  };
  // Like proxyAct, but the body is decoded into a map first, so it has to be a JSON object. The
  // values stay raw and reach the agent as the client wrote them; the keys are sorted by the map.
  auto proxyObject = [this](const std::string& action, const std::string& text) -> Handler {
    return [this, action, text](Request& r, Response& w) {
      std::map<std::string, json::Raw> body;
      if (base::Error e = readJSON(r, body)) {
        fail(w, 400, e.text());
        return;
      }
      json::Raw params = json::ToRaw(body), data;
      if (base::Error e = agent::CallRaw(action, &params, &data)) {
        fail(w, 400, e.text());
        return;
      }
      // An empty text means no activity entry, as for the fw.enable route below.
      if (!text.empty()) LogAct(CurrentUser(r), text);
      rawReply(w, data);
    };
  };

  r.handle("GET /api/firewall", auth(proxyGet("fw.status")));
  r.handle("POST /api/firewall/enable", auth(proxyObject("fw.enable", "")));
  r.handle("POST /api/firewall/rules", auth(proxyObject("fw.add", "Firewall-Regel hinzugefügt")));
  r.handle("POST /api/firewall/rules/delete", auth(proxyObject("fw.delete", "Firewall-Regel gelöscht")));
  r.handle("GET /api/system/ips", auth(proxyGet("net.list")));
  r.handle("POST /api/system/ips", auth([this](Request& r, Response& w) {
             ExtraIPsBody body;
             // The client gets a fixed message here, not the decoder's own text as in the relays
             // above.
             if (readJSON(r, body)) {
               fail(w, 400, "ungültige Anfrage");
               return;
             }
             json::Raw data;
             json::Raw params = json::ToRaw(body);
             if (base::Error e = agent::CallRaw("net.extra", &params, &data)) {
               fail(w, 400, e.text());
               return;
             }
             LogAct(CurrentUser(r), "Zusätzliche IP-Adressen auf " + body.Iface + " gespeichert");
             rawReply(w, data);
           }));
  r.handle("GET /api/system/info", auth([](Request&, Response& w) {
             std::map<std::string, json::Raw> info;
             // Asked before the local snapshot is taken, so a failing agent is reported without
             // waiting for the processor window.
             if (base::Error e = agent::CallResult("system.info", info)) {
               fail(w, 502, e.text());
               return;
             }
             // The agent's members stay at the top level of the reply, and the web side adds "sys"
             // and "panel" beside them. An agent member with one of these two names would be
             // replaced.
             info["sys"] = json::ToRaw(readSysInfo());
             info["panel"] = json::ToRaw(json::Object()
                                             .set("name", std::string(base::ProductName))
                                             .set("version", std::string(base::BuildVersion))
                                             .set("level", std::string(base::BuildLevel)));
             writeJSON(w, 200, info);
           }));
  r.handle("GET /api/system/components", auth(proxyGet("system.components")));
  r.handle("GET /api/system/timezones", auth(proxyGet("system.timezones")));
  r.handle("GET /api/services/{name}", auth([](Request& r, Response& w) {
             // The name from the route is encoded as a JSON value, so quotes or backslashes in it
             // cannot break the parameters.
             json::Raw params = json::ToRaw(json::Object().set("name", r.param("name"))), data;
             if (base::Error e = agent::CallRaw("service.detail", &params, &data)) {
               fail(w, 400, e.text());
               return;
             }
             rawReply(w, data);
           }));
  r.handle("POST /api/system/time", auth(proxyAct("system.time", "Systemzeit geändert")));
  r.handle("POST /api/system/dns", auth(proxyAct("system.dns", "DNS-Server geändert")));
  r.handle("POST /api/system/power", auth([this](Request& r, Response& w) {
             PowerBody body;
             if (readJSON(r, body)) {
               fail(w, 400, "ungültige Anfrage");
               return;
             }
             std::map<std::string, json::Raw> state;
             // Only Op is forwarded, whatever else the body held. The agent's answer is decoded
             // into a map so that it can be returned through writeJSON.
             if (base::Error e = agent::Call("system.power", json::Object().set("Op", body.Op), state)) {
               fail(w, 400, e.text());
               return;
             }
             LogAct(CurrentUser(r), powerText(body.Op));
             writeJSON(w, 200, state);
           }));
  r.handle("GET /api/tasks", auth([](Request&, Response& w) {
             // The same source as topProcs uses, with a far higher limit for the full task list.
             writeJSON(w, 200, json::Object().set("procs", stats::Top(100000)));
           }));
  r.handle("POST /api/tasks/{pid}/kill", auth([this](Request& r, Response& w) {
             KillParams p;
             p.PID = decimal(r.param("pid"));
             KillBody body;
             // The body is optional: if it is missing or unreadable, Signal stays empty and the
             // request still goes to the agent.
             if (!readJSON(r, body)) p.Signal = body.Signal;
             if (base::Error e = agent::Call("task.kill", p)) {
               fail(w, 400, e.text());
               return;
             }
             // An empty signal is recorded as TERM; only the exact text "KILL" is recorded as
             // KILL.
             LogAct(CurrentUser(r), "Prozess " + std::to_string(p.PID) + " beendet (" +
                                        (p.Signal == "KILL" ? "KILL" : "TERM") + ")");
             writeJSON(w, 200, json::Object().set("ok", true));
           }));
}

}  // namespace web
