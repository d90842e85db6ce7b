// kivoctl: drives a running application through its automation endpoint.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/automation/client.h"
#include "kivo/automation/paths.h"
#include "kivo/p2p/device_identity.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text printed for --help (which then exits 0) and after every usage error; its exit statuses
// are the constants below, with 0 returned directly.
constexpr std::string_view kUsage = R"(usage: kivoctl [options] COMMAND [ARGUMENTS]

commands:
  resources [KIND]                   list resources and their actions (only those of
                                     KIND, e.g. remote.session for the live sessions)
  resource ID                        show one resource and its actions
  dispatch TYPE JSON                 dispatch an encoded action (e.g. a document edit)
  invoke RESOURCE ACTION [KEY=VALUE ...] [--wait]
                                     invoke an action; --wait follows a background
                                     operation until it finishes
  poll ID [--cancel]                 ask how a background operation is doing
  tree                               print the accessibility tree
  press ELEMENT [primary|focus|toggle|set-value TEXT|scroll]
                                     perform a semantic action (default primary)
  screenshot FILE                    write a PNG of the window
  journal [SINCE]                    list journalled document actions after SINCE
  device-id                          print this device's endpoint id (made on first use),
                                     which other devices store to reach this one

options:
  --app ID          application id (default io.kivo.remote)
  --socket PATH     endpoint socket (default from the application id)
  --json            print replies as JSON
  --timeout SECONDS how long --wait waits (default 120)

exit status: 0 success, 1 refused or failed, 2 usage, 3 endpoint unreachable
)";

// Exit statuses. kFailed is for a refusal or a local failure after contact. kUsageError is for bad
// arguments, or when no socket path can be derived from the app id. kUnreachable is for a socket
// that cannot be connected or a request that gets no reply.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kUnreachable = 3;
// kRequestTimeout is passed to each single request/reply exchange, apart from --timeout, which
// bounds the whole --wait loop; kPollInterval is the sleep between polls in wait_for.
constexpr auto kRequestTimeout = 30s;
constexpr auto kPollInterval = 100ms;

// The parsed command line. The flags are kept whatever command follows, and run reads only the
// ones that command uses.
struct Options {
  std::string app_id = "io.kivo.remote";
  std::optional<std::string> socket;
  bool json = false;
  double timeout_seconds = 120;
  bool wait = false;
  bool cancel = false;
  std::vector<std::string> words;  // the command and its arguments
};

// Walks argv once. Anything not starting with two dashes, and everything after a bare --, becomes
// a word, so options may come before, between or after the command's words. On failure it fills
// error and returns none. Example: `invoke r a --wait k=v` gives words [invoke, r, a, k=v] and
// wait=true.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options options;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the following argument as the option's value by advancing i, so the outer loop skips
    // it; an option at the very end has no value and is an error.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    // A one-character argument, or one starting with a single dash such as -x, is kept as a word,
    // because its first two characters are not --.
    if (only_words || arg.size() < 2 || arg.substr(0, 2) != "--") {
      options.words.emplace_back(arg);
    } else if (arg == "--") {
      // After a bare --, arguments starting with -- are kept as words, e.g. a KEY=VALUE or a
      // set-value TEXT that begins with dashes.
      only_words = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--wait") {
      options.wait = true;
    } else if (arg == "--cancel") {
      options.cancel = true;
    } else if (arg == "--app") {
      auto v = value();
      if (!v) return std::nullopt;
      options.app_id = *v;
    } else if (arg == "--socket") {
      auto v = value();
      if (!v) return std::nullopt;
      options.socket = *v;
    } else if (arg == "--timeout") {
      auto v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      // strtod must consume the whole value. NaN fails the > 0 test because any comparison with
      // NaN is false. The 86400 cap keeps the later duration conversion in range. Example: '1.5'
      // gives 1.5 s, while '0' or '2x' is rejected.
      options.timeout_seconds = std::strtod(v->c_str(), &end);
      if (end == v->c_str() || *end != '\0' || !(options.timeout_seconds > 0) || options.timeout_seconds > 86400) {
        error = "--timeout needs a number of seconds between 0 and 86400";
        return std::nullopt;
      }
    } else if (arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  // A command word is required even when only options were given.
  if (options.words.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  return options;
}

// Compact one-line JSON using the replace handler, so invalid UTF-8 in a reply string is
// substituted instead of making dump throw.
void print_json(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// Prints a refusal: the reply itself with --json, else its sentence on standard error.
int refused(const Options& options, const json& reply) {
  if (options.json) {
    print_json(reply);
    return kFailed;
  }
  std::string message = reply.value("error", std::string("the request failed"));
  if (reply.contains("unavailable") && reply["unavailable"].is_object()) {
    message += " (unavailable: " + reply["unavailable"].value("code", std::string()) + ")";
  } else if (reply.contains("code") && reply["code"].is_string()) {
    message += " (" + reply["code"].get<std::string>() + ")";
  }
  std::cerr << "kivoctl: " << message << '\n';
  return kFailed;
}

// Quotes and escapes a string for display, so labels with spaces or newlines, and empty labels,
// stay visible as "...".
std::string as_json_text(const json& text) { return text.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every resource of the tree, depth first, that `keep` accepts.
void collect(const json& resource, const std::function<bool(const json&)>& keep, std::vector<json>& out) {
  // The node is tested before its children, so a parent always precedes its descendants in out; a
  // node without a children array ends the recursion.
  if (keep(resource)) out.push_back(resource);
  for (const json& child : resource.value("children", json::array())) collect(child, keep, out);
}

// Prints one resource line (id, kind, quoted label), then one line per action with its risk name
// and optional details, then each child two spaces deeper. Missing string fields print as empty
// text.
void print_resource(const json& resource, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::cout << indent << resource.value("id", "") << "  (" << resource.value("kind", "") << ")  "
            << as_json_text(resource.value("label", "")) << '\n';
  for (const json& action : resource.value("actions", json::array())) {
    std::cout << indent << "  - " << action.value("name", "") << ": " << action.value("label", "") << "  ["
              << action.value("risk_name", "") << "]";
    // Argument keys are listed only when the action says it takes arguments. They come from
    // input_schema.properties, joined with commas in the object's iteration order.
    if (action.value("arguments", false) && action.contains("input_schema")) {
      std::string keys;
      const json properties = action["input_schema"].value("properties", json::object());
      for (const auto& [key, _] : properties.items()) keys += keys.empty() ? key : ", " + key;
      std::cout << "  arguments: " << keys;
    }
    if (action.value("destructive", false)) std::cout << "  destructive";
    if (action.contains("contract") && action["contract"].is_object()) {
      std::string tags;
      // Each capability is read as a string; "needs:" is printed even when the capabilities list
      // is empty.
      for (const auto& tag : action["contract"].value("capabilities", json::array())) {
        tags += (tags.empty() ? "" : ", ") + tag.get<std::string>();
      }
      std::cout << "  needs: " << tags;
    }
    if (action.contains("unavailable") && action["unavailable"].is_object()) {
      std::cout << "  unavailable (" << action["unavailable"].value("code", "")
                << "): " << action["unavailable"].value("reason", "");
    }
    std::cout << '\n';
    if (action.contains("description") && action["description"].is_string()) {
      std::cout << indent << "      " << action["description"].get<std::string>() << '\n';
    }
  }
  for (const json& child : resource.value("children", json::array())) print_resource(child, depth + 1);
}

// Prints one line per accessibility node: indented role, id or '-' when empty, quoted label,
// quoted value if non-empty, selected/focused flags and the action names in braces; then its
// children one level deeper.
void print_node(const json& node, int depth) {
  std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ') << node.value("role", "") << ' '
            << (node.value("id", "").empty() ? "-" : node.value("id", "")) << ' ' << as_json_text(node.value("label", ""));
  if (!node.value("value", "").empty()) std::cout << " = " << as_json_text(node.value("value", ""));
  if (node.value("selected", false)) std::cout << " [selected]";
  if (node.value("focused", false)) std::cout << " [focused]";
  const json actions = node.value("actions", json::array());
  if (!actions.empty()) {
    std::string names;
    for (const auto& a : actions) names += (names.empty() ? "" : ", ") + a.get<std::string>();
    std::cout << " {" << names << '}';
  }
  std::cout << '\n';
  for (const json& child : node.value("children", json::array())) print_node(child, depth + 1);
}

// Holds the connected client for the rest of run, so wait_for can send several polls over the same
// connection.
class Session {
 public:
  explicit Session(kivo::automation::Client client) : client_(std::move(client)) {}

  // The reply; none (after saying why) when there is none to be had.
  std::optional<json> request(json request) {
    // Each exchange is given kRequestTimeout. Any error the client returns is printed here, so
    // callers only need to map none to kUnreachable.
    auto reply = client_.request(request, kRequestTimeout);
    if (!reply) {
      std::cerr << "kivoctl: " << reply.error() << '\n';
      return std::nullopt;
    }
    return std::move(*reply);
  }

 private:
  kivo::automation::Client client_;
};

// Sent as the caller of dispatch and invoke requests; the journal listing prints a caller's
// app_name and app_id.
json caller() { return {{"app_id", "io.kivo.kivoctl"}, {"app_name", "kivoctl"}}; }

// Polls every kPollInterval until the operation finishes or the time is up; a timed-out
// operation is cancelled, so it does not hold the application's one background slot.
int wait_for(Session& session, const Options& options, const std::string& invocation) {
  // The seconds, held as a double, are converted to the clock's own duration; parse_options caps
  // them at 86400, so the sum stays in range.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(options.timeout_seconds));
  while (true) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    auto reply = session.request({{"command", "poll"}, {"invocation", invocation}, {"cancel", late}});
    if (!reply) return kUnreachable;
    if (!reply->value("ok", false)) return refused(options, *reply);
    const std::string outcome = reply->value("outcome", "");
    // Any outcome other than nothing_yet is final, including a cancellation after a late poll.
    // With --json the whole reply is printed, and the exit status still depends only on completed.
    if (outcome != "nothing_yet") {
      if (options.json) {
        print_json(*reply);
      } else if (outcome == "completed") {
        std::cout << "completed";
        if (reply->contains("resource")) std::cout << ' ' << reply->value("resource", "");
        std::cout << '\n';
      } else if (outcome == "failed") {
        std::cout << "failed " << reply->value("code", "") << ": " << reply->value("message", "") << '\n';
      } else {
        // Only a cancellation triggered by this loop's own late poll gets the timed-out prefix.
        if (late) std::cout << "timed out after " << options.timeout_seconds << " s; ";
        std::cout << outcome << ": " << reply->value("message", "") << '\n';
      }
      return outcome == "completed" ? 0 : kFailed;
    }
    if (late) {
      // The application could not cancel it; it goes on, and the id can still be polled.
      std::cerr << "kivoctl: timed out after " << options.timeout_seconds << " s; invocation " << invocation
                << " is still running\n";
      return kFailed;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Validates the words and builds one request before connecting, so usage errors return kUsageError
// without touching the endpoint. It then sends the request, turns a refusal into kFailed, and
// formats the reply for the command. Only invoke with --wait sends further requests.
int run(const Options& options) {
  const auto& words = options.words;
  const std::string& command = words[0];
  // True when the word count, command included, lies within [least, most]; e.g. resources accepts
  // 1 or 2 words.
  const auto arity = [&](std::size_t least, std::size_t most) { return words.size() >= least && words.size() <= most; };

  // Answered here, from this device's key file: no application needs to run.
  if (command == "device-id" && arity(1, 1)) {
    auto id = kivo::p2p::this_device_id();
    if (!id) {
      std::cerr << "kivoctl: " << id.error() << '\n';
      return kFailed;
    }
    // With --json the id is printed as a quoted JSON string.
    std::cout << (options.json ? json(id->to_string()).dump() : id->to_string()) << '\n';
    return 0;
  }

  json request;
  // Both commands fetch the whole resource list; filtering by KIND or ID happens locally once the
  // reply arrives.
  if ((command == "resources" && arity(1, 2)) || (command == "resource" && arity(2, 2))) {
    request = {{"command", "resources"}};
  } else if (command == "tree" && arity(1, 1)) {
    request = {{"command", "tree"}};
  } else if (command == "journal" && arity(1, 2)) {
    request = {{"command", "journal"}};
    if (words.size() == 2) {
      char* end = nullptr;
      errno = 0;
      // strtoull would wrap a negative number to a large value, so a leading '-' is rejected.
      // errno is cleared first because strtoull only sets it on overflow. Empty text and trailing
      // characters are rejected too.
      const unsigned long long since = std::strtoull(words[1].c_str(), &end, 10);
      if (words[1].empty() || *end != '\0' || words[1][0] == '-' || errno == ERANGE) {
        std::cerr << "kivoctl: SINCE must be a journal sequence number\n";
        return kUsageError;
      }
      request["since"] = since;
    }
  } else if (command == "dispatch" && arity(3, 3)) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    json payload = json::parse(words[2], nullptr, false);
    if (payload.is_discarded()) {
      std::cerr << "kivoctl: the payload is not valid JSON\n";
      return kUsageError;
    }
    request = {{"command", "dispatch"}, {"type", words[1]}, {"payload", std::move(payload)}, {"caller", caller()}};
  } else if (command == "invoke" && words.size() >= 3) {
    json arguments = json::object();
    for (std::size_t i = 3; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "kivoctl: invoke arguments are KEY=VALUE, not \"" << words[i] << "\"\n";
        return kUsageError;
      }
      // The split is at the first '=', so a value may itself contain '='; e.g. a=b=c gives key a
      // and value b=c. Every value is sent as a string, and a repeated key keeps its last value.
      arguments[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    request = {{"command", "invoke"},
               {"resource", words[1]},
               {"action", words[2]},
               {"arguments", std::move(arguments)},
               {"caller", caller()}};
  } else if (command == "poll" && arity(2, 2)) {
    // Only this command reads --cancel; wait_for sets its own cancel flag.
    request = {{"command", "poll"}, {"invocation", words[1]}, {"cancel", options.cancel}};
  } else if (command == "press" && arity(2, 4)) {
    // ELEMENT alone means the primary action. A third word names the action, and a fourth is
    // allowed only for set-value.
    const std::string action = words.size() >= 3 ? words[2] : "primary";
    request = {{"command", "semantic-action"}, {"element", words[1]}, {"action", action}};
    if (action == "set-value") {
      if (words.size() != 4) {
        std::cerr << "kivoctl: set-value needs the TEXT to set\n";
        return kUsageError;
      }
      request["value"] = words[3];
    } else if (words.size() == 4) {
      std::cerr << "kivoctl: only set-value takes a text\n";
      return kUsageError;
    }
  } else if (command == "screenshot" && arity(2, 2)) {
    // FILE is not sent; the image in the reply is written to it locally below.
    request = {{"command", "screenshot"}};
  } else {
    std::cerr << "kivoctl: unknown command or wrong arguments: " << command << "\n\n" << kUsage;
    return kUsageError;
  }

  // --socket overrides the path derived from the app id. Failing to derive a path counts as a
  // usage error; failing to connect counts as unreachable.
  std::filesystem::path socket;
  if (options.socket) {
    socket = *options.socket;
  } else {
    auto path = kivo::automation::socket_path(options.app_id);
    if (!path) {
      std::cerr << "kivoctl: " << path.error() << '\n';
      return kUsageError;
    }
    socket = *path;
  }
  auto client = kivo::automation::Client::connect(socket);
  if (!client) {
    std::cerr << "kivoctl: " << client.error() << " (is the application running with automation on?)\n";
    return kUnreachable;
  }
  Session session(std::move(*client));
  auto reply = session.request(request);
  if (!reply) return kUnreachable;
  // A reply without ok: true is a refusal for every command, checked before any command-specific
  // output.
  if (!reply->value("ok", false)) return refused(options, *reply);

  if (command == "screenshot") {
    // The PNG is decoded before the file is opened, so invalid base64 leaves FILE untouched.
    const auto png = kivo::automation::base64_decode(reply->value("png_base64", ""));
    if (!png) {
      std::cerr << "kivoctl: the screenshot is not valid base64\n";
      return kFailed;
    }
    // trunc replaces an existing file. The stream state is checked after close, so errors from
    // both write and close are caught.
    std::ofstream out(words[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    out.close();
    if (!out) {
      std::cerr << "kivoctl: cannot write " << words[1] << '\n';
      return kFailed;
    }
    // The bulky base64 field is dropped and the output path is added, so --json prints only the
    // image's metadata.
    reply->erase("png_base64");
    (*reply)["path"] = words[1];
    if (options.json) {
      print_json(*reply);
    } else {
      std::cout << "wrote " << words[1] << " (" << reply->value("width", 0) << " x " << reply->value("height", 0)
                << ")\n";
    }
    return 0;
  }
  // Only a started background operation is followed. An invoke that finishes at once, or one run
  // without --wait, falls through and prints its outcome, with the invocation id for a later poll.
  if (command == "invoke" && options.wait && reply->value("outcome", "") == "started") {
    return wait_for(session, options, reply->value("invocation", ""));
  }
  if (options.json) {
    print_json(*reply);
  } else if (command == "resources" && words.size() == 1) {
    for (const json& resource : reply->value("resources", json::array())) print_resource(resource, 0);
  } else if (command == "resources" || command == "resource") {
    // One kind (without what lies under each), or the one resource named.
    const std::string wanted = words[1];
    // resources KIND matches on kind, and resource ID matches on id. collect searches every depth,
    // so nested matches are found too.
    const std::string field = command == "resources" ? "kind" : "id";
    std::vector<json> found;
    for (const json& root : reply->value("resources", json::array())) {
      collect(root, [&](const json& r) { return r.value(field, "") == wanted; }, found);
    }
    // No match is a failure only for resource ID; resources KIND with no match prints nothing and
    // returns 0.
    if (command == "resource" && found.empty()) {
      std::cerr << "kivoctl: no resource \"" << wanted << "\"\n";
      return kFailed;
    }
    for (json& resource : found) {
      // Children are removed so each match prints alone, without its subtree; a match nested
      // inside another match is still printed as its own entry.
      resource.erase("children");
      print_resource(resource, 0);
    }
  } else if (command == "tree") {
    print_node(reply->value("tree", json::object()), 0);
  } else if (command == "journal") {
    for (const json& entry : reply->value("entries", json::array())) {
      std::cout << entry.value("sequence", 0) << "  " << entry.value("type_name", "");
      if (entry.contains("caller") && entry["caller"].is_object()) {
        const json& who = entry["caller"];
        std::cout << "  " << as_json_text(who.value("label", "")) << " by " << who.value("app_name", "") << " ("
                  << who.value("app_id", "") << ")";
      }
      std::cout << "  " << entry.value("payload", "") << '\n';
    }
  } else if (command == "dispatch" || (command == "invoke" && reply->value("route", "") == "document")) {
    std::cout << (reply->value("committed", false) ? "committed" : "nothing changed");
    if (reply->contains("journal_sequence") && (*reply)["journal_sequence"].is_number()) {
      std::cout << " (journal " << (*reply)["journal_sequence"].get<std::uint64_t>() << ")";
    }
    std::cout << '\n';
  } else if (command == "invoke") {
    const std::string outcome = reply->value("outcome", "");
    std::cout << outcome;
    // A started invoke prints its invocation id, which is the ID that poll takes.
    if (outcome == "started") std::cout << ' ' << reply->value("invocation", "");
    // What the operation opened or acted on (a connect names its session).
    if (reply->contains("resource")) std::cout << ' ' << reply->value("resource", "");
    std::cout << '\n';
  } else if (command == "poll") {
    const std::string outcome = reply->value("outcome", "");
    std::cout << outcome;
    if (outcome == "failed") std::cout << ' ' << reply->value("code", "") << ": " << reply->value("message", "");
    if (outcome == "cancelled") std::cout << ": " << reply->value("message", "");
    if (outcome == "completed" && reply->contains("resource")) std::cout << ' ' << reply->value("resource", "");
    std::cout << '\n';
  } else if (command == "press") {
    std::cout << (reply->value("handled", false) ? "handled" : "not handled") << '\n';
  }
  // Exit statuses besides refusals: press fails when the element did not handle the action, and
  // poll fails on failed or cancelled; every other outcome returns 0.
  if (command == "press" && !reply->value("handled", false)) return kFailed;
  if (command == "poll") {
    const std::string outcome = reply->value("outcome", "");
    if (outcome == "failed" || outcome == "cancelled") return kFailed;
  }
  return 0;
}

}  // namespace

// An option error prints the message and the usage, then returns kUsageError; everything else is
// decided by run.
int main(int argc, char** argv) {
  std::string error;
  const auto options = parse_options(argc, argv, error);
  if (!options) {
    std::cerr << "kivoctl: " << error << "\n\n" << kUsage;
    return kUsageError;
  }
  return run(*options);
}
